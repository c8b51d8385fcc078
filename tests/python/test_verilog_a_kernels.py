import numpy as np
import pytest

from kelvara import Component, TimeStepper
from kelvara import extension as ext

from test_step_kernels import KERNELS, layout_of

openvaf_py = pytest.importorskip("openvaf_py")

TECHNOLOGY = ext.basic_technology()

# Kernels written as modules; the others raise NotImplementedError naming the kernel.
EXPORTED = ["differential", "integral", "expression", "optical_noise", "optical_amplifier", "electrical_amplifier",
            "phase_mod", "amplitude_mod", "mzm", "photodiode", "avalanche_photodiode", "filter"]


# Ports of each kernel that carry light; the others are electrical.
OPTICAL = {"cw_laser": 1, "optical_noise": 1, "optical_amplifier": 2, "phase_mod": 2, "amplitude_mod": 2, "mzm": 2,
           "terminated_mod": 2, "photodiode": 1, "avalanche_photodiode": 1, "analytic_waveguide": 2,
           "polarization_mode_dispersion": 4, "ring": 4, "semiconductor_amplifier": 2, "electro_absorption_mod": 2,
           "optical_pulse": 1, "dm_laser": 1}


def component(name):
    """A component whose ports k0, k1, ... are the kernel's keys."""
    c = Component("dut", technology=TECHNOLOGY)
    rf = ext.PortSpec("rf", 10, (0, 1), impedance=50)
    for i in range(layout_of(name)[0]):
        c.add_port(ext.Port((10 * i, 0), 0, TECHNOLOGY.ports["Strip"] if i < OPTICAL.get(name, 0) else rf), f"k{i}")
    return c


class Bound(TimeStepper):
    """A built-in kernel bound in set-up from one of the minimal layouts of the kernel tests."""

    def __init__(self, *, name, state=None):
        super().__init__(name=name, state=state)

    def setup_state(self, **kwargs):
        name = self.parametric_kwargs["name"]
        keys, state, cstate, context = layout_of(name)
        if self.parametric_kwargs["state"] is not None:
            state = np.array(self.parametric_kwargs["state"], float)
        self.context = context
        self.bind_native(name, [f"k{i}" for i in range(keys)], state=state, cstate=cstate, context=context)


def configured(name, **kwargs):
    return Bound(name=name, **kwargs).setup(component(name), 1e-12, carrier_frequency=1.9e14 if name in OPTICAL else 0,
                                            show_progress=False)


@pytest.mark.parametrize("name", KERNELS)
def test_every_kernel_exports_or_names_itself(tmp_path, name):
    stepper = configured(name)
    if name not in EXPORTED:
        with pytest.raises(NotImplementedError, match=f"^Native step kernel '{name}' has no Verilog-A form.$"):
            stepper.write_verilog_a(tmp_path / "dut.va")
        return
    path = stepper.write_verilog_a(tmp_path / "dut.va")
    modules = openvaf_py.compile_va(str(path))
    assert [m.name for m in modules] == ["dut"]
    assert path.read_bytes().isascii()


@pytest.mark.parametrize("b, a", [([0.5], []), ([0.2, 0.3, 0.1], [-0.5, 0.1])])
def test_direct_form_filter_module_compiles_with_its_taps(tmp_path, b, a):
    nb, na = len(b), len(a)
    state = np.zeros(10 + 2 * nb - 1 + 2 * na)
    state[[0, 1, 7, 8]] = (1, 2.5, nb, na)
    state[10:10 + nb + na] = b + a
    path = configured("filter", state=list(state)).write_verilog_a(tmp_path / "f.va")
    text = path.read_text()
    assert text.count("absdelay") == (nb - 1) + na
    assert [m.name for m in openvaf_py.compile_va(str(path))] == ["f"]
