import numpy as np
import pytest
import skrf
from skrf.circuit import Circuit
from scipy import signal

import kelvara
from kelvara import (CircuitModel, CircuitTimeStepper, Component, Model, Port, PortSpec, Reference, SMatrix,
                     TimeSeries, TimeStepper)
from kelvara import extension as ext

TECHNOLOGY = ext.basic_technology()
SPEC = PortSpec("wg", 1.0, (-1, 1), path_profiles=[(0.5, 0, (1, 0))])
C0 = 299792458.0


class MatrixModel(Model):
    """Frequency-independent S matrix `matrix[output][input]` over `ports`, or a waveguide whose
    transmission is `gain` times a phase of `length` (in wavelengths at 200 THz)."""

    def __init__(self, *, ports, matrix=None, length=None, gain=1.0, stepper=None):
        super().__init__(ports=ports, matrix=matrix, length=length, gain=gain, stepper=stepper)
        self.ports, self.matrix, self.length, self.gain = ports, matrix, length, gain
        if stepper is not None:
            self.time_stepper = stepper
        self.calls = 0

    def array(self, frequencies):
        f = np.asarray(frequencies)
        if self.length is None:
            return np.broadcast_to(np.asarray(self.matrix, complex), (len(f), len(self.ports), len(self.ports)))
        t = self.gain * np.exp(-2j * np.pi * self.length * f / 2e14)
        out = np.zeros((len(f), 2, 2), complex)
        out[:, 0, 1] = out[:, 1, 0] = t
        return out

    def start(self, component, frequencies, **kwargs):
        self.calls += 1
        self.received = kwargs
        s = self.array(frequencies) * kwargs.get("scale", 1.0)
        ports = self.ports
        elements = {(f"{a}@0", f"{b}@0"): s[:, j, i] for i, a in enumerate(ports) for j, b in enumerate(ports)}
        return SMatrix(list(frequencies), elements)


def part(name, ports, **model):
    """A component with ports at x = 0 (facing +x) and x = 10 (facing -x), one on each row."""
    component = Component(name, technology=TECHNOLOGY)
    for index, port in enumerate(ports):
        x, direction = (0, 0) if port.endswith(("0", "1")) and index < len(ports) // 2 else (10, 180)
        component.add_port(Port((x, 3 * index), direction, SPEC), port)
    component.add_model(MatrixModel(ports=ports, **model), "m")
    return component


def splitter(name="splitter"):
    r = 2 ** -0.5
    return part(name, ["P0", "P1", "P2"], matrix=[[0, r, r], [r, 0, 0], [r, 0, 0]])


def place(top, component, origin):
    reference = Reference(component, origin)
    top.add(reference)
    return reference


def expose(top, reference, port, name):
    p = reference.get_ports(port)[0]
    top.add_port(Port(p.center, p.input_direction, SPEC), name)


def mzi(lengths=(3.0, 5.25), name="mzi", first=None, second=None, arms=None):
    """Two splitters joined by two arms through virtual connections."""
    top = Component(name, technology=TECHNOLOGY)
    first = first or splitter()
    second = second or first
    s1 = place(top, first, (0, 0))
    s2 = place(top, second, (100, 0))
    arms = arms or [part(f"arm{i}", ["P0", "P1"], length=length) for i, length in enumerate(lengths)]
    a1 = place(top, arms[0], (30, 0))
    a2 = place(top, arms[1], (60, 0))
    top.add_virtual_connection(s1, "P1", a1, "P0")
    top.add_virtual_connection(s1, "P2", a2, "P0")
    top.add_virtual_connection(a1, "P1", s2, "P1")
    top.add_virtual_connection(a2, "P1", s2, "P2")
    expose(top, s1, "P0", "in")
    expose(top, s2, "P0", "out")
    top.add_model(CircuitModel(), "circuit")
    return top


FREQUENCIES = np.linspace(1.9e14, 2.0e14, 1001)


def network(model, name, frequencies=FREQUENCIES):
    s = np.array(model.array(frequencies))
    return skrf.Network(frequency=skrf.Frequency.from_f(frequencies, unit="Hz"), s=s, z0=50, name=name)


def skrf_circuit(parts, links, frequencies=FREQUENCIES):
    """S matrix of `parts` (name to model) joined by `links` ((name, port), (name, port)) and exposed
    through the ports "in" and "out", by scikit-rf's Circuit."""
    frequency = skrf.Frequency.from_f(frequencies, unit="Hz")
    networks = {name: network(model, name, frequencies) for name, model in parts.items()}
    networks["in"] = Circuit.Port(frequency, "in", z0=50)
    networks["out"] = Circuit.Port(frequency, "out", z0=50)
    connections = [[(networks[a], i), (networks[b], j)] for (a, i), (b, j) in links]
    return Circuit(connections).network.s


MZI_LINKS = [(("s1", 1), ("a1", 0)), (("s1", 2), ("a2", 0)), (("a1", 1), ("s2", 1)), (("a2", 1), ("s2", 2))]


def skrf_mzi(split, arm1, arm2):
    parts = {"s1": split, "s2": split, "a1": arm1, "a2": arm2}
    return skrf_circuit(parts, [(("in", 0), ("s1", 0))] + MZI_LINKS + [(("s2", 0), ("out", 0))])


def as_array(s_matrix, ports):
    elements = s_matrix.elements
    return np.stack([np.stack([elements.get((f"{a}@0", f"{b}@0"), np.zeros(len(s_matrix.frequencies)))
                               for a in ports]) for b in ports]).transpose(2, 0, 1)


def test_mzi_matches_scikit_rf():
    top = mzi()
    s = top.s_matrix(FREQUENCIES, show_progress=False)
    assert set(s.elements) == {(a, b) for a in ("in@0", "out@0") for b in ("in@0", "out@0")}
    refs = [r.component.active_model for r in top.references]
    expected = skrf_mzi(refs[0], refs[2], refs[3])
    np.testing.assert_allclose(as_array(s, ["in", "out"]), expected, rtol=0, atol=1e-12)
    # Both placements of the splitter share one computation.
    assert refs[0].calls == 1


def test_circuit_of_circuits_equals_the_flat_lattice():
    inner = mzi(name="inner")
    top = Component("lattice", technology=TECHNOLOGY)
    m1 = place(top, inner, (0, 0))
    m2 = place(top, inner, (200, 0))
    arm = part("mid", ["P0", "P1"], length=1.5)
    mid = place(top, arm, (150, 0))
    top.add_virtual_connection(m1, "out", mid, "P0")
    top.add_virtual_connection(mid, "P1", m2, "in")
    expose(top, m1, "in", "in")
    expose(top, m2, "out", "out")
    top.add_model(CircuitModel(), "circuit")
    nested = top.s_matrix(FREQUENCIES, show_progress=False)

    split = splitter().active_model
    arm1, arm2 = (r.component.active_model for r in inner.references[2:])
    parts = {"s1": split, "s2": split, "a1": arm1, "a2": arm2, "mid": arm.active_model,
             "t1": split, "t2": split, "b1": arm1, "b2": arm2}
    second = [((f"{a}".replace("s", "t").replace("a", "b"), i), (f"{b}".replace("s", "t").replace("a", "b"), j))
              for (a, i), (b, j) in MZI_LINKS]
    links = [(("in", 0), ("s1", 0))] + MZI_LINKS + [(("s2", 0), ("mid", 0)), (("mid", 1), ("t1", 0))] + second + [
        (("t2", 0), ("out", 0))]
    np.testing.assert_allclose(as_array(nested, ["in", "out"]), skrf_circuit(parts, links), rtol=0, atol=1e-12)


@pytest.mark.parametrize("exposed", [False, True])
def test_unconnected_inner_port_is_a_port_only_when_exposed(exposed):
    top = Component("open", technology=TECHNOLOGY)
    s1 = place(top, splitter(), (0, 0))
    arm = place(top, part("arm", ["P0", "P1"], length=1.0), (30, 0))
    top.add_virtual_connection(s1, "P1", arm, "P0")
    expose(top, s1, "P0", "in")
    if exposed:
        expose(top, s1, "P2", "tap")
    top.add_model(CircuitModel(), "circuit")
    with pytest.warns(RuntimeWarning, match="not connected"):
        s = top.s_matrix([2e14], show_progress=False)
    names = {key.split("@")[0] for pair in s.elements for key in pair}
    assert names == ({"in", "tap"} if exposed else {"in"})
    if exposed:
        assert s.elements[("in@0", "tap@0")][0] == pytest.approx(2 ** -0.5)


def test_reference_without_model_names_reference_and_component():
    top = Component("top", technology=TECHNOLOGY)
    place(top, splitter(), (0, 0))
    bare = Component("bare", technology=TECHNOLOGY)
    bare.add_port(Port((0, 0), 0, SPEC), "P0")
    place(top, bare, (50, 0))
    top.add_model(CircuitModel(), "circuit")
    with pytest.raises(RuntimeError, match="^Reference 1 to component 'bare' in circuit 'top' has no active optical "
                                           "model.$"):
        top.s_matrix([2e14], show_progress=False)


def test_model_kwargs_reach_leaves_and_reference_updates_apply_per_instance():
    top = mzi()
    arm = top.references[2]
    arm.model_updates = {"gain": 0.5}
    s = top.s_matrix([2e14], show_progress=False, model_kwargs={"scale": 1.0})
    model = arm.component.active_model
    assert model.received == {"scale": 1.0} and model.gain == 1.0  # restored after the computation
    gains = (0.5, 1.0)
    expected = 0.5 * sum(g * np.exp(-2j * np.pi * length) for g, length in zip(gains, (3.0, 5.25)))
    assert s.elements[("in@0", "out@0")][0] == pytest.approx(expected, abs=1e-12)
    assert CircuitModel().__class__.__name__ == "CircuitModel"
    assert Component("c").add_model(CircuitModel()) == "Circuit"


# ---- time domain ----

class GainStepper(TimeStepper):
    """outputs = matrix @ inputs over the component's ports, each output delayed by `delay` samples."""

    def __init__(self, *, matrix, delay=0):
        super().__init__(matrix=matrix, delay=delay)
        self.matrix = np.asarray(matrix, complex)
        self.delay = delay
        self.calls = 0

    def setup_state(self, *, component, **kwargs):
        self.keys = tuple(f"{name}@0" for name in component.ports)
        if self.delay:
            self.output_delay_steps = {key: self.delay for key in self.keys}
        nonzero = np.argwhere(self.matrix != 0)
        self.path_delays = {(self.keys[i], self.keys[o]): self.delay for o, i in nonzero}
        self.output_activations = {key: tuple(self.keys[i] for o, i in nonzero if o == out)
                                   for out, key in enumerate(self.keys)}

    def step_single(self, inputs, outputs, time_index, update_state, shutdown):
        self.calls += 1
        outputs[:] = self.matrix @ inputs


def coupler(t, k):
    return [[0, 0, t, 1j * k], [0, 0, 1j * k, t], [t, 1j * k, 0, 0], [1j * k, t, 0, 0]]


def ring_component(delay, t=0.8, loss=0.9):
    k = (1 - t * t) ** 0.5
    top = Component("ring", technology=TECHNOLOGY)
    c = part("coupler", ["P0", "P1", "P2", "P3"], matrix=coupler(t, k), stepper=GainStepper(matrix=coupler(t, k)))
    wg_matrix = [[0, loss], [loss, 0]]
    w = part("loop", ["P0", "P1"], matrix=wg_matrix, stepper=GainStepper(matrix=wg_matrix, delay=delay))
    rc = place(top, c, (0, 0))
    rw = place(top, w, (40, 0))
    top.add_virtual_connection(rc, "P3", rw, "P0")
    top.add_virtual_connection(rw, "P1", rc, "P1")
    expose(top, rc, "P0", "in")
    expose(top, rc, "P2", "out")
    top.add_model(CircuitModel(), "circuit")
    return top, t, k, loss


@pytest.mark.parametrize("delay", [0, 3])
def test_ring_matches_closed_loop_recursion(delay):
    top, t, k, a = ring_component(delay)
    stepper = top.setup_time_stepper(1e-14, carrier_frequency=2e14, show_progress=False)
    assert isinstance(stepper, CircuitTimeStepper) and stepper.keys == ("in@0", "out@0")
    if delay == 0:
        assert len(stepper.kernel.loops) >= 1
    x = np.random.default_rng(1).normal(size=10000) + 1j * np.random.default_rng(2).normal(size=10000)
    out = stepper.step(TimeSeries({"in@0": x}, time_step=1e-14), show_progress=False)
    # b[n] = a (jk x[n-D] + t b[n-D]) and y[n] = t x[n] + jk b[n]
    numerator = np.zeros(delay + 1, complex)
    denominator = np.zeros(delay + 1, complex)
    numerator[0], denominator[0] = t, 1
    numerator[delay] += a * ((1j * k) ** 2 - t * t)
    denominator[delay] -= a * t
    expected = signal.lfilter(numerator, denominator, x)
    y = out["out@0"]
    np.testing.assert_allclose(y, expected, rtol=1e-9, atol=1e-9 * np.abs(expected).max())


class NativeFilter(TimeStepper):
    """The built-in direct-form filter between ports P0 (input) and P1 (output)."""

    def __init__(self, *, b, a):
        super().__init__(b=b, a=a)
        self.b, self.a = list(b), list(a)

    def setup_state(self, **kwargs):
        nb, na = len(self.b), len(self.a)
        state = np.zeros(10 + 2 * nb - 1 + 2 * na)
        state[[0, 1, 7, 8]] = (1, 1, nb, na)
        state[10:10 + nb + na] = self.b + self.a
        self.bind_native("filter", ("P0@0", "P1@0"), state=state)
        self.path_delays = {("P0@0", "P1@0"): 0}
        self.output_activations = {"P0@0": (), "P1@0": ("P0@0",)}


def chain(count, python_at=None):
    top = Component("chain", technology=TECHNOLOGY)
    references = []
    for i in range(count):
        stepper = GainStepper(matrix=[[0, 0], [0.5, 0]]) if i == python_at else NativeFilter(b=[0.5, 0.2], a=[-0.3])
        c = part(f"f{i}", ["P0", "P1"], matrix=[[0, 0], [1, 0]], stepper=stepper)
        references.append(place(top, c, (20 * i, 0)))
    for r0, r1 in zip(references, references[1:]):
        top.add_virtual_connection(r0, "P1", r1, "P0")
    expose(top, references[0], "P0", "in")
    expose(top, references[-1], "P1", "out")
    top.add_model(CircuitModel(), "circuit")
    return top


@pytest.mark.parametrize("python_at", [None, 3])
def test_native_chain_runs_through_the_native_entry(python_at):
    stepper = chain(20, python_at).setup_time_stepper(1e-12, carrier_frequency=2e14, show_progress=False)
    x = np.random.default_rng(3).normal(size=200)
    out = stepper.step(TimeSeries({"in@0": x}, time_step=1e-12), show_progress=False)
    expected = x
    for i in range(20):
        expected = 0.5 * expected if i == python_at else signal.lfilter([0.5, 0.2], [1, -0.3], expected)
    y = out["out@0"]
    np.testing.assert_allclose(y.real, expected, rtol=1e-12, atol=1e-12)
    if python_at is None:
        assert stepper._native_step is not None and kelvara.extension._native_entry(stepper) is not None
        assert stepper._native_series[1] == stepper._native_step[1]
    else:
        assert stepper._native_step is None and stepper._native_series is None
        assert stepper.parts[python_at].calls == 200
    assert stepper.kernel.plan["commit_pass"] == ()


def delayed_mzi(name, delays, gains):
    """An MZI whose arms delay by `delays` samples and scale by `gains`."""
    r = 2 ** -0.5
    split = [[0, r, r], [r, 0, 0], [r, 0, 0]]
    first = part(f"{name}_split", ["P0", "P1", "P2"], matrix=split, stepper=GainStepper(matrix=split))
    arms = [part(f"{name}_arm{i}", ["P0", "P1"], length=1.0, stepper=GainStepper(matrix=[[0, g], [g, 0]], delay=d))
            for i, (d, g) in enumerate(zip(delays, gains))]
    return mzi(name=name, first=first, arms=arms)


@pytest.mark.parametrize("compile_setting", [False, True])
def test_circuit_of_circuits_steps_as_one_flat_circuit(restore_config, compile_setting):
    kelvara.config.compile_circuit_time_steppers = compile_setting
    inner = delayed_mzi("inner", (1, 4), (0.9, 0.7))
    top = Component("pair", technology=TECHNOLOGY)
    m1 = place(top, inner, (0, 0))
    m2 = place(top, inner, (200, 0))
    top.add_virtual_connection(m1, "out", m2, "in")
    expose(top, m1, "in", "in")
    expose(top, m2, "out", "out")
    top.add_model(CircuitModel(), "circuit")
    stepper = top.setup_time_stepper(1e-14, carrier_frequency=2e14, show_progress=False)
    assert len(stepper.parts) == 8 and stepper.path_delays[("in@0", "out@0")] == 2
    x = np.random.default_rng(5).normal(size=300) + 0j
    y = stepper.step(TimeSeries({"in@0": x}, time_step=1e-14), show_progress=False)["out@0"]
    once = 0.5 * (0.9 * np.concatenate([[0], x[:-1]]) + 0.7 * np.concatenate([np.zeros(4), x[:-4]]))
    twice = 0.5 * (0.9 * np.concatenate([[0], once[:-1]]) + 0.7 * np.concatenate([np.zeros(4), once[:-4]]))
    np.testing.assert_allclose(y, twice, atol=1e-12)
    stepper.reset()
    again = stepper.step(TimeSeries({"in@0": x}, time_step=1e-14), show_progress=False)["out@0"]
    np.testing.assert_allclose(again, y, atol=0)


def test_circuit_model_reads_back_from_a_kvx_file(tmp_path):
    c = Component("c", technology=TECHNOLOGY)
    c.add_model(CircuitModel(show_progress=False, include_virtual_connections=False))
    kelvara.write_kvx(tmp_path / "c.kvx", c)
    model = kelvara.load_kvx(tmp_path / "c.kvx")["components"][0].active_model
    assert isinstance(model, CircuitModel) and model == c.active_model
    assert isinstance(model.time_stepper, CircuitTimeStepper)
    assert model.time_stepper.parametric_kwargs["include_virtual_connections"] is False
