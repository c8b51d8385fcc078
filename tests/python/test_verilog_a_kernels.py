import re

import numpy as np
import pytest

from kelvara import Component, TimeStepper
from kelvara import extension as ext

from test_step_kernels import KERNELS, layout_of

openvaf_py = pytest.importorskip("openvaf_py")

TECHNOLOGY = ext.basic_technology()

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

    def __init__(self, *, name, state=None, cstate=None):
        super().__init__(name=name, state=state, cstate=cstate)

    def setup_state(self, **kwargs):
        name = self.parametric_kwargs["name"]
        keys, state, cstate, context = layout_of(name)
        if self.parametric_kwargs["state"] is not None:
            state = np.array(self.parametric_kwargs["state"], float)
        if self.parametric_kwargs["cstate"] is not None:
            cstate = np.array(self.parametric_kwargs["cstate"], complex)
        self.context = context
        self.bind_native(name, [f"k{i}" for i in range(keys)], state=state, cstate=cstate, context=context)


def configured(name, **kwargs):
    return Bound(name=name, **kwargs).setup(component(name), 1e-12, carrier_frequency=1.9e14 if name in OPTICAL else 0,
                                            show_progress=False)


@pytest.mark.parametrize("name", KERNELS)
def test_every_kernel_exports_a_module_that_compiles(tmp_path, name):
    path = configured(name).write_verilog_a(tmp_path / "dut.va")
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


def module_outputs(path, incident, z0=50.0):
    """Outgoing waves of the module's terminals for the incident waves (one per key, complex for
    light), evaluated by openvaf-py at that operating point of its travelling-wave ports.

    The terminal pair of light carries the real part and the negated imaginary part of a wave.
    """
    module = openvaf_py.compile_va(str(path))[0]
    scale = 2 * z0 ** 0.5
    terminals = []
    for key, value in enumerate(incident):
        parts = ("re", "im") if isinstance(value, complex) else (None,)
        for part in parts:
            name = f"k{key}_0" + (f"_{part}" if part else "")
            terminals.append((name, value.real if part != "im" else -value.imag))
    params = {name: 0.0 for name in module.param_names}
    params["mfactor"] = 1.0
    for name, value in terminals:
        params[f"V({name},gnd)"] = scale * value
    residuals = module.evaluate(params)["residuals"]
    # A terminal whose incident wave the module reads has a branch of its own, which carries its
    # contribution; the contribution of any other terminal lands on its node.
    rows = {}
    for row, node in enumerate(module.nodes):
        match = re.fullmatch(r"br\[Unnamed \{ hi: node(\d+), lo: .*", node)
        if match:
            rows[int(match.group(1))] = row
    waves = [(scale * value - z0 * residuals[rows.get(i, i)][0]) / scale for i, (_, value) in enumerate(terminals)]
    result, position = [], 0
    for value in incident:
        if isinstance(value, complex):
            result.append(complex(waves[position], -waves[position + 1]))
            position += 2
        else:
            result.append(waves[position])
            position += 1
    return np.array(result, complex)


def steady_output(stepper, incident, samples=200):
    """The kernel's own output for a constant input, after its smoothing has settled."""
    from test_step_kernels import call

    for t in range(samples):
        out = call(stepper, incident, t)
    return out


PHOTODIODE = np.zeros(29)
PHOTODIODE[[0, 1, 2, 3, 4, 5, 9]] = (2.0, 0.8, 1.5, 3.0, 1.0, 2.0, 1.0)  # no noise, no output filter
PHASE_MOD = np.zeros(13)
PHASE_MOD[[0, 2, 3, 4, 5, 7, 8]] = (1.0, 0.3, 0.05, 0.5, -0.2, -0.1, 0.01)  # no smoothing, no delay ring
ABSORPTION = np.zeros(18)
ABSORPTION[[0, 1, 2, 4, 5, 11]] = (0.9, 0.3, 0.1, 0.5, 2.0, 3)
ABSORPTION[12:18] = (-1.0, 0.0, 2.0, 0.2, 0.5, 1.5)  # absorption table, without smoothing or delay ring
CW_LASER = np.zeros(13)
CW_LASER[[0, 8]] = (2.0, 0.4)  # mean power and phase, without noise or sweep

TERMINATED = np.zeros(11)
TERMINATED[[0, 1, 2, 3, 4, 5, 6, 9, 10]] = (1.5, 0.2, 0.1, 0.5, 0.1, -0.05, 0.9, 1, 0.8)  # one tap, no delay ring
JONES = [0.6 + 0.1j, 0.2j, -0.3, 0.7 - 0.2j, 0, 0, 0, 0]  # one tap, with its ring of one slot
THROUGH = [0.5j, 0.866, 0.3j, 0.95]  # couplers of a ring without storage: through terms only

# The operating points are evaluated without a transient, where absdelay has no meaning to the
# evaluator: the filter is taken with its present-sample tap alone.
GAIN = np.zeros(11)
GAIN[[0, 1, 7, 8, 10]] = (1, 2.5, 1, 0, 0.4)


@pytest.mark.parametrize("name, state, cstate, points", [
    ("terminated_mod", TERMINATED, None, [[0.3 - 0.2j, 0.5 + 0.1j, 0.7], [1j, -0.4 + 0j, -1.3]]),
    ("polarization_mode_dispersion", [1, 0], JONES, [[0.3 - 0.2j, 0.5 + 0.1j, 1j, -0.4 + 0.2j]]),
    ("ring", np.eye(1, 43, 4)[0], THROUGH, [[0.3 - 0.2j, 0.5 + 0.1j, 1j, -0.4 + 0.2j, 0.0]]),
    ("mzm", None, None, [[0.3 - 0.2j, 0.5 + 0.1j, 0.7], [1j, -0.4 + 0j, -1.3], [0.2 + 0j, 0.9 - 0.3j, 2.0]]),
    ("phase_mod", PHASE_MOD, None, [[0.3 - 0.2j, 0.5 + 0.1j, 0.7], [1j, -0.4 + 0j, -1.3]]),
    ("electro_absorption_mod", ABSORPTION, None, [[0.3 - 0.2j, 0.5 + 0.1j, 0.2], [1j, -0.4 + 0j, -1.3], [0.1, 0.2, 3.0]]),
    ("photodiode", PHOTODIODE, None, [[0.5 + 0.5j, 0.0], [1.2 - 0.3j, 0.0], [0.1 + 0j, 0.0]]),
    ("filter", GAIN, None, [[0.4, 0.0], [-1.5, 0.0], [3.0, 0.0]]),
    ("cw_laser", CW_LASER, None, [[0j], [0.3 - 0.1j]]),
])
def test_module_at_operating_points_matches_the_kernel(tmp_path, name, state, cstate, points):
    stepper = configured(name, state=None if state is None else list(state), cstate=cstate)
    path = stepper.write_verilog_a(tmp_path / "dut.va")
    for point in points:
        stepper.reset()
        expected = steady_output(stepper, point)
        incident = [complex(v) if i < OPTICAL.get(name, 0) else float(np.real(v)) for i, v in enumerate(point)]
        np.testing.assert_allclose(module_outputs(path, incident), expected, rtol=1e-9, atol=1e-12)
