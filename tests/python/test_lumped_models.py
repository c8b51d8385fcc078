import copy

import numpy
import pytest

from kelvara import Component, LumpedModel, MNAMatrix, Model, Port, PortSpec, Rectangle, Reference, Terminal
from kelvara import extension as ext

TECHNOLOGY = ext.basic_technology()
GS = "\x1d"
R, C, Z0 = 20.0, 1e-12, 50.0
FREQUENCIES = [1e8, 1e9, 5e9, 2e10]
SECTIONS = 3


def ladder_stamp(frequencies, sections=SECTIONS, r=R, c=C):
    """Series R, shunt C sections between nodes n0 … nN (capacitor admittance -iωC)."""
    frequencies = numpy.asarray(frequencies, dtype=float)
    elements = {}

    def add(a, b, values):
        key = (a, b)
        elements[key] = elements.get(key, 0) + values

    g = numpy.full(frequencies.size, 1 / r, dtype=complex)
    for k in range(1, sections + 1):
        a, b = f"n{k - 1}", f"n{k}"
        add(a, a, g)
        add(b, b, g)
        add(a, b, -g)
        add(b, a, -g)
        add(b, b, -2j * numpy.pi * frequencies * c)
    elements = {key: list(value) for key, value in elements.items()}
    return MNAMatrix(list(frequencies), elements, {f"n{k}": None for k in range(sections + 1)})


def analytic_ladder(frequencies, sections=SECTIONS):
    """The two-port S matrix from the Kron-reduced nodal admittance, ports at n0 and nN."""
    result = []
    for f in frequencies:
        n = sections + 1
        y = numpy.zeros((n, n), dtype=complex)
        for k in range(1, n):
            y[k - 1, k - 1] += 1 / R
            y[k, k] += 1 / R
            y[k - 1, k] -= 1 / R
            y[k, k - 1] -= 1 / R
            y[k, k] += -2j * numpy.pi * f * C
        ports, inner = [0, n - 1], list(range(1, n - 1))
        yr = y[numpy.ix_(ports, ports)]
        if inner:
            yr -= y[numpy.ix_(ports, inner)] @ numpy.linalg.solve(y[numpy.ix_(inner, inner)], y[numpy.ix_(inner, ports)])
        eye = numpy.eye(2)
        result.append((eye - Z0 * yr) @ numpy.linalg.inv(eye + Z0 * yr))
    return numpy.array(result)


def skrf_ladder(frequencies, sections=SECTIONS):
    skrf = pytest.importorskip("skrf")
    freq = skrf.Frequency.from_f(numpy.asarray(frequencies), unit="Hz")
    media = skrf.media.DefinedGammaZ0(frequency=freq, z0_port=Z0)
    port1 = skrf.circuit.Circuit.Port(freq, "port1", z0=Z0)
    port2 = skrf.circuit.Circuit.Port(freq, "port2", z0=Z0)
    ground = skrf.circuit.Circuit.Ground(freq, "gnd", z0=Z0)
    resistors = [media.resistor(R, name=f"R{k}") for k in range(sections)]
    capacitors = [media.capacitor(C, name=f"C{k}") for k in range(sections)]
    connections = [[(port1, 0), (resistors[0], 0)]]
    for k in range(sections):
        node = [(resistors[k], 1), (capacitors[k], 0)]
        node.append((resistors[k + 1], 0) if k + 1 < sections else (port2, 0))
        connections.append(node)
    connections.append([(cap, 1) for cap in capacitors] + [(ground, 0)])
    # The other time convention: the network's S matrix is the conjugate.
    return numpy.conj(skrf.circuit.Circuit(connections).s_external)


PORT_MAP = {"P0": ("n0", Z0), "P1": (f"n{SECTIONS}", Z0)}


class LadderLumpedModel(LumpedModel):
    def __init__(self, *, sections=SECTIONS, port_map=None):
        super().__init__(sections=sections, port_map=port_map)
        self.sections = sections

    def start_mna(self, component, frequencies, **kwargs):
        return ladder_stamp(frequencies, self.sections)


def component(name="c"):
    return Component(name, technology=TECHNOLOGY)


def dense(s_matrix, frequencies):
    keys = ["P0@0", "P1@0"]
    out = numpy.zeros((len(frequencies), 2, 2), dtype=complex)
    elements = s_matrix.elements
    for i, a in enumerate(keys):
        for j, b in enumerate(keys):
            out[:, j, i] = elements[(a, b)]
    return out


def test_ladder_matches_analytic_and_circuit_references():
    expected = analytic_ladder(FREQUENCIES)
    numpy.testing.assert_allclose(skrf_ladder(FREQUENCIES), expected, atol=1e-10)
    direct = dense(ext._mna_to_s(ladder_stamp(FREQUENCIES), PORT_MAP), FREQUENCIES)
    numpy.testing.assert_allclose(direct, expected, atol=1e-10)
    model = LadderLumpedModel(port_map=PORT_MAP)
    through_model = model.s_matrix(component(), FREQUENCIES, show_progress=False)
    numpy.testing.assert_allclose(dense(through_model, FREQUENCIES), expected, atol=1e-10)
    runner = model.start(component(), FREQUENCIES)
    assert runner.status == {"message": "success", "progress": 100.0}
    numpy.testing.assert_allclose(dense(runner.s_matrix, FREQUENCIES), expected, atol=1e-10)
    assert runner.s_matrix is runner.s_matrix


def test_runner_converts_with_the_port_map_of_its_first_read():
    model = LadderLumpedModel(port_map=PORT_MAP)
    target = component()
    target.add_port(Port((0, 0), 0, PortSpec("p", 1.0, (0, 1))), "P0")
    early, late = model.start(target, FREQUENCIES), model.start(target, FREQUENCIES)
    first = early.s_matrix
    model.port_map = {"P0": ("n0", Z0)}
    # The first result stays; a runner read later converts with the map of that moment.
    assert early.s_matrix is first and list(first.ports) == ["P0", "P1"]
    assert list(late.s_matrix.ports) == ["P0"]
    # Ports of the component are attached by name.
    assert first.ports["P0"] is target.ports["P0"] and first.ports["P1"] is None


def test_lumped_models_are_models_with_their_own_names():
    assert issubclass(LumpedModel, Model)
    assert not hasattr(ext, "LumpedModelRunner")
    runner_type = type(LadderLumpedModel(port_map=PORT_MAP).start(component(), FREQUENCIES))
    with pytest.raises(TypeError):
        runner_type()
    with pytest.raises(TypeError):
        type("Sub", (runner_type,), {})



@pytest.mark.parametrize(
    "port_map, error, text",
    [
        ([("P0", ("a", 50))], TypeError, "'port_map' must be a dict."),
        ({1: ("a", 50)}, TypeError, "'port_map' keys must be strings (port names)."),
        ({"P0": ["a", 50]}, TypeError, "'port_map' values must be tuples of (signal_terminal, impedance) or "
         "(signal_terminal, reference_terminal, impedance)."),
        ({"P0": ("a",)}, TypeError, "'port_map' values must be tuples"),
        ({"P0": (1, 50)}, TypeError, "'port_map' signal terminal must be a string."),
        ({"P0": ("a", None, 50)}, TypeError,
         "Differential port_map entries must use a non-empty reference terminal string."),
        ({"P0": ("a", 2, 50)}, TypeError, "'port_map' reference terminal must be a string or None."),
        ({"P0": ("a", "50")}, TypeError, "'port_map' impedance must be a number (float or complex)."),
        ({"P0": ("a", "a", 50)}, ValueError,
         "A differential port_map entry must use distinct signal and reference terminals."),
        ({"P0": ("a", 50), "P1": ("b", "b", 50)}, ValueError,
         "A differential port_map entry must use distinct signal and reference terminals."),
    ],
)
def test_port_map_errors_leave_the_map_unchanged(port_map, error, text):
    model = LadderLumpedModel(port_map=PORT_MAP)
    with pytest.raises(error) as info:
        model.port_map = port_map
    assert str(info.value).startswith(text)
    assert model.port_map == PORT_MAP
    with pytest.raises(error):
        LadderLumpedModel(port_map=port_map)


def test_port_map_round_trip_update_and_copies():
    port_map = {"in": ("in", 50.0), "d": ("sig", "ref", 50 + 1j), "e": ("x", "", 25)}
    model = LadderLumpedModel(sections=2, port_map=port_map)
    assert model.port_map == {"in": ("in", 50.0), "d": ("sig", "ref", 50 + 1j), "e": ("x", "", 25.0)}
    assert type(model.port_map["e"][2]) is float and type(model.port_map["d"][2]) is complex
    assert model.parametric_kwargs == {"sections": 2}
    assert repr(model) == f"LadderLumpedModel(sections=2, port_map={model.port_map!r})"
    assert str(model) == "LadderLumpedModel"
    model.update(sections=3)
    assert model.sections == 3 and model.port_map == LadderLumpedModel(port_map=port_map).port_map
    for clone in (copy.copy(model), copy.deepcopy(model)):
        assert clone.port_map == model.port_map and clone.sections == 3
        assert clone == model
    model.port_map = None
    assert model.port_map is None
    assert repr(model) == "LadderLumpedModel(sections=3)"


def test_a_model_never_equals_a_lumped_model():
    class Plain(Model):
        def __init__(self, *, sections=SECTIONS):
            super().__init__(sections=sections)

    assert Plain() != LadderLumpedModel()
    assert LadderLumpedModel() != Plain()
    assert LadderLumpedModel() == LadderLumpedModel()


class Inner:
    def __init__(self, statuses, **attributes):
        self.statuses = list(statuses)
        self.__dict__.update(attributes)

    @property
    def status(self):
        return self.statuses.pop(0) if len(self.statuses) > 1 else self.statuses[0]


class RunnerLumpedModel(LumpedModel):
    def __init__(self, *, case=0, port_map=None):
        super().__init__(case=case, port_map=port_map)
        self.case = case

    def start_mna(self, component, frequencies, **kwargs):
        return CASES[self.case]()


SUCCESS = {"message": "success", "progress": 100}
CASES = [
    lambda: Inner([SUCCESS]),
    lambda: Inner([{"message": "error", "progress": 0, "error": "boom"}]),
    lambda: Inner([{"message": "error", "progress": 0, "tasks": {"t": {"error": "x"}}}]),
    lambda: Inner(["nope"]),
    lambda: Inner([{"message": "done", "progress": 0}]),
    lambda: Inner([{"message": "running", "progress": 5}, dict(SUCCESS)], mna_matrix=ladder_stamp([1e9])),
    lambda: Inner([{"message": "success"}]),
    lambda: Inner([{"message": "success", "progress": "x"}]),
]


def test_runner_without_mna_matrix_gives_none():
    runner = RunnerLumpedModel(port_map=PORT_MAP).start(component(), [1e9])
    assert runner.status == SUCCESS
    assert runner.mna_matrix is None and runner.s_matrix is None


RUN_FAILURES = [
    (0, RuntimeError, "start_mna() must return an MNAMatrix or a runner with an 'mna_matrix' attribute."),
    (1, RuntimeError, "LumpedModel run resulted in error: boom"),
    (2, RuntimeError, "LumpedModel run resulted in error."),
    (3, TypeError, "LumpedModel status must be a dictionary."),
    (4, RuntimeError, "LumpedModel status 'message' must be one of 'success', 'error', or 'running' (found 'done')."),
    (6, RuntimeError, "LumpedModel status dictionary must contain keys 'message' and 'progress'."),
    (7, TypeError, "LumpedModel status 'progress' must be a number in the range 0-100."),
]


@pytest.mark.parametrize("case, error, text", RUN_FAILURES)
def test_run_failures(case, error, text):
    model = RunnerLumpedModel(case=case, port_map=PORT_MAP)
    with pytest.raises((RuntimeError, TypeError)) as info:
        model.s_matrix(component(), [1e9], show_progress=False)
    # The core reports a stamp that never came in place of the Python exception.
    assert str(info.value) in (text, "LumpedModel::mna_matrix returned a null MNA matrix.")
    if case == 0:
        assert str(info.value) == text


@pytest.mark.parametrize("case, error, text", RUN_FAILURES)
def test_run_failures_stand_in_component_assembly(case, error, text):
    # Component assembly lets the run's own exception through, so its exact type and text show.
    child = component("child")
    child.add_model(RunnerLumpedModel(case=case, port_map=PORT_MAP))
    top = component("top")
    top.add(Reference(child))
    with pytest.raises(error) as info:
        ext._assemble_component_mna(top, [1e9])
    assert type(info.value) is error and str(info.value) == text


def test_polled_run_prints_the_lumped_start_line(capfd):
    model = RunnerLumpedModel(case=5, port_map={"P0": ("n0", 50.0)})
    result = model.s_matrix(component(), [1e9])
    assert ("P0@0", "P0@0") in result.elements
    out = capfd.readouterr().out
    assert out.startswith("Starting...\r") and out.endswith("Progress: 100% \n")


def test_lumped_model_argument_errors():
    with pytest.raises(RuntimeError, match=r"^'LumpedModel.__init__\(\)' takes no positional arguments"):
        LumpedModel(1)
    with pytest.raises(NotImplementedError, match="must implement a 'start_mna' method"):
        LumpedModel(port_map=PORT_MAP).start(component(), [1e9])
    with pytest.raises(RuntimeError, match=r"^LumpedModel.start\(\) requires a non-empty port_map.$"):
        LadderLumpedModel().start(component(), [1e9])

    class Uninitialized(LumpedModel):
        def __init__(self):
            pass

    with pytest.raises(RuntimeError, match=r"^LumpedModel instance is not initialized in 'port_map'"):
        Uninitialized().port_map
    with pytest.raises(TypeError, match=r"^Argument 'mna' must be an 'MNAMatrix' instance.$"):
        ext._mna_to_s(None, PORT_MAP)


def test_port_map_is_never_set_on_a_plain_model_core():
    # Model.__init__ gives a lumped model's object a plain model core, which has no port map.
    class Mixed(LumpedModel):
        def __init__(self):
            Model.__init__(self, kind="plain")
            LumpedModel.__init__(self, port_map=PORT_MAP)

    with pytest.raises(RuntimeError, match=r"^LumpedModel instance is not initialized in '__init__'\. "):
        Mixed()
    mixed = Mixed.__new__(Mixed)
    Model.__init__(mixed, kind="plain")
    with pytest.raises(RuntimeError, match=r"^LumpedModel instance is not initialized in '__init__'\. "):
        LumpedModel.__init__(mixed, port_map=PORT_MAP)
    # The failed call leaves the stored keyword arguments as they were.
    assert mixed.parametric_kwargs == {"kind": "plain"}


def stamp(terminals, frequencies=(1.0,), value=1.0):
    return MNAMatrix(list(frequencies), {(t, t): [value] * len(frequencies) for t in terminals},
                     {t: None for t in terminals})


def names(matrix):
    return sorted(matrix.terminals)


def test_node_names():
    matrix, nodes = ext._assemble_mna([stamp(["p"]), stamp(["p"])], [])
    assert names(matrix) == ["0" + GS + "p", "1" + GS + "p"]
    matrix, nodes = ext._assemble_mna([stamp(["b"]), stamp(["a"])], [[[1, "a"], (0, "b")]])
    assert names(matrix) == ["0" + GS + "b"]
    assert matrix.elements[("0" + GS + "b",) * 2].tolist() == [2]
    matrix, nodes = ext._assemble_mna([stamp(["p"]), stamp(["q"])], [[(0, "p"), (None, "out"), (None, "IN")]])
    current = GS + "Iout"
    assert names(matrix) == sorted(["IN", "out", current, "1" + GS + "q"])
    elements = matrix.elements
    assert elements[("out", current)].tolist() == [1] and elements[(current, "out")].tolist() == [1]
    assert elements[("IN", current)].tolist() == [-1] and elements[(current, "IN")].tolist() == [-1]
    assert list(nodes.items()) == [((0, "p"), "IN"), ((1, "q"), "1" + GS + "q"), ((None, "IN"), "IN"),
                                   ((None, "out"), "out")]


@pytest.mark.parametrize(
    "matrices, connections, error, text",
    [
        (None, [], TypeError, "Argument 'matrices' must be a sequence."),
        ([1], [], TypeError, "Argument 'matrices' must contain 'MNAMatrix' items."),
        ([stamp("a")], None, TypeError, "Argument 'connections' must be a sequence."),
        ([stamp("a")], [1], TypeError, "Each connection must be a sequence."),
        ([stamp("a")], [[(0, "a", 1)]], TypeError, "Each connection member must be a '(index, terminal_name)' sequence."),
        ([stamp("a")], [[(0, 1)]], TypeError, "Terminal names must be strings."),
        ([stamp("a")], [[(None, "x" + GS)]], ValueError,
         "A boundary terminal name may not contain the group separator control character (\\x1d)."),
        ([stamp("a")], [[(1, "a")]], IndexError, "Connection refers to an invalid instance."),
        ([stamp("a")], [[(-1, "a")]], IndexError, "Connection refers to an invalid instance."),
        ([stamp("a")], [[(0, "z")]], RuntimeError, "A net references terminal 'z' on reference 0, which has no such terminal."),
        ([], [], RuntimeError, "Cannot assemble an MNA matrix from zero instances."),
        ([stamp("a"), stamp("b", (2.0,))], [], RuntimeError,
         "Instance 1 frequencies differ from instance 0; all instances must share a grid."),
    ],
)
def test_assemble_mna_errors(matrices, connections, error, text):
    with pytest.raises(error) as info:
        ext._assemble_mna(matrices, connections)
    assert str(info.value) == text


def test_assemble_mna_sums_and_prunes():
    first = MNAMatrix([1.0, 2.0], {("a", "a"): [1, 2]}, {"a": None, "unused": None})
    matrix, nodes = ext._assemble_mna([first, first], [[(0, "a"), (1, "a"), (0, "a")]])
    assert matrix.elements[("0" + GS + "a",) * 2].tolist() == [2, 4]
    assert names(matrix) == ["0" + GS + "a"]
    assert nodes[(1, "unused")] == "1" + GS + "unused"


def test_assemble_mna_holds_members_while_reading_them():
    # A member whose length check empties its own connection stays alive until it has been read.
    connection = []
    reads = []

    class Member:
        alive = True

        def __len__(self):
            connection.clear()
            return 2

        def __getitem__(self, index):
            reads.append(Member.alive)
            return (0, "a")[index]

        def __del__(self):
            Member.alive = False

    connection.append(Member())
    matrix, nodes = ext._assemble_mna([stamp("a")], [connection])
    assert reads == [True, True]
    assert nodes == {(0, "a"): "0" + GS + "a"}


def test_assemble_component_mna_argument_errors():
    with pytest.raises(TypeError, match="^Argument 'component' must be a 'Component' instance.$"):
        ext._assemble_component_mna(None, [1e9])

    class Kwargs(dict):
        pass

    with pytest.raises(TypeError, match="^Argument 'kwargs' must be a dict or None.$"):
        ext._assemble_component_mna(component(), [1e9], Kwargs())


def test_assemble_component_mna_without_lumped_models():
    with pytest.raises(RuntimeError, match="^Cannot assemble an MNA matrix from zero instances.$"):
        ext._assemble_component_mna(component("empty"), FREQUENCIES)
    child = component("child")
    child.add_terminal(Terminal((0, 0), Rectangle((0, 0), (1, 1))), "t")
    parent = component("parent")
    parent.add_reference(child)
    parent.add_reference(child)
    # Terminals of references without an active model are nodes without stamps: none remain.
    matrix = ext._assemble_component_mna(parent, [], None)
    assert matrix.terminals == {} and matrix.elements == {}


# ---- components whose references carry lumped models ----

class TwoTerminalLumpedModel(LumpedModel):
    """A resistor ("r", ohms) or a capacitor ("c", farads) between the terminals a and b."""

    def __init__(self, *, kind="r", value=R, port_map=None):
        super().__init__(kind=kind, value=value, port_map=port_map)
        self.kind, self.value = kind, value
        self.calls = []

    def start_mna(self, component, frequencies, **kwargs):
        self.calls.append((component.name, kwargs))
        f = numpy.asarray(frequencies, dtype=float)
        y = numpy.full(f.size, 1 / self.value, dtype=complex) if self.kind == "r" else -2j * numpy.pi * f * self.value
        elements = {("a", "a"): y, ("b", "b"): y, ("a", "b"): -y, ("b", "a"): -y}
        return MNAMatrix(list(f), {key: list(value) for key, value in elements.items()}, {"a": None, "b": None})


def two_terminal(name, model, set_active=True):
    part = component(name)
    for x, terminal in enumerate("ab"):
        part.add_terminal(Terminal((0, 0), Rectangle((2 * x, 0), (2 * x + 1, 1))), terminal)
    if model is not None:
        part.add_model(model, set_active=set_active)
    return part


def lumped_ladder(kind_of_resistor=TwoTerminalLumpedModel):
    """The ladder of the references as components: instances R0, C0, R1, C1, … in that order."""
    resistor, capacitor = kind_of_resistor(kind="r", value=R), TwoTerminalLumpedModel(kind="c", value=C)
    res, cap = two_terminal("res", resistor), two_terminal("cap", capacitor)
    top = component("top")
    top.add_terminal(Terminal((0, 0), Rectangle((100, 0), (101, 1))), "IN")
    rs = [Reference(res, (0, 10 * k)) for k in range(SECTIONS)]
    cs = [Reference(cap, (50, 10 * k)) for k in range(SECTIONS)]
    for r, c in zip(rs, cs):
        top.add(r)
        top.add(c)
    top.add_virtual_net([(rs[0], "a"), "IN"])
    for k in range(SECTIONS):
        top.add_virtual_net([(rs[k], "b"), (cs[k], "a"), (rs[k + 1], "a") if k + 1 < SECTIONS else "OUT"])
    top.add_virtual_net([(c, "b") for c in cs] + ["GND"])
    return top, resistor, capacitor


def test_component_assembly_matches_the_ladder_references():
    top, resistor, capacitor = lumped_ladder()
    matrix = ext._assemble_component_mna(top, FREQUENCIES, {"x": 1})
    # Inner nodes are named by their smallest member: (0, b) and (2, b).
    assert names(matrix) == sorted(["GND", "IN", "OUT", "0" + GS + "b", "2" + GS + "b"])
    # Boundary nodes carry the component's own terminal object, or none.
    assert matrix.terminals["IN"] is top.terminals["IN"]
    assert matrix.terminals["OUT"] is None and matrix.terminals["GND"] is None
    assert resistor.calls == [("res", {"x": 1})] * SECTIONS and capacitor.calls == [("cap", {"x": 1})] * SECTIONS
    s_matrix = ext._mna_to_s(matrix, {"P0": ("IN", "GND", Z0), "P1": ("OUT", "GND", Z0)})
    numpy.testing.assert_allclose(dense(s_matrix, FREQUENCIES), analytic_ladder(FREQUENCIES), atol=1e-10)
    numpy.testing.assert_allclose(dense(s_matrix, FREQUENCIES), skrf_ladder(FREQUENCIES), atol=1e-10)
    ext._assemble_component_mna(top, FREQUENCIES)
    assert resistor.calls[-1] == ("res", {})


def test_component_assembly_sweep_class():
    # Lumped models active for electrical sweeps only: one frequency below 6e12 Hz makes the sweep
    # electrical; an optical sweep leaves stamp-less nodes, which are dropped.
    child = two_terminal("child", TwoTerminalLumpedModel(), set_active="electrical")
    top = component("top")
    top.add(Reference(child))
    assert names(ext._assemble_component_mna(top, [5.9e12, 7e12])) == ["0" + GS + "a", "0" + GS + "b"]
    optical = ext._assemble_component_mna(top, [6e12, 7e12])
    assert optical.terminals == {} and optical.elements == {}


class Plain(Model):
    def __init__(self):
        super().__init__()


class NoStampLumpedModel(TwoTerminalLumpedModel):
    def start_mna(self, component, frequencies, **kwargs):
        return MNAMatrix.__new__(MNAMatrix)


class OneTerminalLumpedModel(TwoTerminalLumpedModel):
    def start_mna(self, component, frequencies, **kwargs):
        return MNAMatrix(list(frequencies), {("a", "a"): [1.0] * len(frequencies)}, {"a": None})


class FailingLumpedModel(TwoTerminalLumpedModel):
    def start_mna(self, component, frequencies, **kwargs):
        raise KeyError("broken stamp")


def with_references(*models):
    top = component("top")
    references = [Reference(two_terminal(f"child{k}", model)) for k, model in enumerate(models)]
    for reference in references:
        top.add(reference)
    return top, references


def port_connected():
    top, (first, second) = with_references(None, None)
    for reference in (first, second):
        reference.component.add_port(Port((0, 0), 0, PortSpec("p", 1.0, (0, 1))), "P0")
    top.add_virtual_connection(first, "P0", second, "P0")
    return top


def mapped_to_missing_terminal():
    top, (reference,) = with_references(OneTerminalLumpedModel())
    top.add_virtual_net([(reference, "b"), "OUT"])
    return top


def no_stamp():
    top, _ = with_references(None, NoStampLumpedModel())
    return top


def plain_model():
    top, _ = with_references(TwoTerminalLumpedModel(), Plain())
    return top


def plain_model_after_an_array():
    # Instances are counted after the repetitions are expanded.
    top = component("top")
    top.add(Reference(two_terminal("array", TwoTerminalLumpedModel()), columns=2, spacing=(10, 0)))
    top.add(Reference(two_terminal("plain", Plain())))
    return top


def failing():
    top, _ = with_references(FailingLumpedModel(), TwoTerminalLumpedModel())
    return top


@pytest.mark.parametrize(
    "build, error, text",
    [
        (port_connected, RuntimeError, "Component 'top' contains physical, butt-coupled, or virtual wave port "
                                       "connections that cannot be assembled into one MNA block."),
        (plain_model, RuntimeError, "Reference 1 has no active lumped model for the frequency sweep."),
        (plain_model_after_an_array, RuntimeError, "Reference 2 has no active lumped model for the frequency sweep."),
        (no_stamp, RuntimeError, "Reference 1 produced no MNA matrix."),
        (mapped_to_missing_terminal, RuntimeError,
         "A net references terminal 'b' on reference 0, which has no such terminal."),
        (failing, KeyError, "'broken stamp'"),
    ],
)
def test_component_assembly_failures(build, error, text):
    with pytest.raises(error) as info:
        ext._assemble_component_mna(build(), [1e9])
    assert str(info.value) == text


# ---- records ----

@pytest.mark.parametrize("form", ["kvx", "json"])
@pytest.mark.parametrize("port_map", [
    None,
    {"in": ("in", 50.0), "d": ("sig", "ref", 50 + 1j), "e": ("x", "", 25)},
])
def test_lumped_models_round_trip(registry, tmp_path, form, port_map):
    from kelvara import register_model_class

    register_model_class(LadderLumpedModel)
    model = LadderLumpedModel(sections=2, port_map=port_map)
    holder = component("holder")
    holder.add_model(model, "ladder")
    if form == "kvx":
        path = tmp_path / "lumped.kvx"
        ext.write_kvx(str(path), model, holder)
        loaded, loaded_holder = ext.load_full_kvx(str(path))
    else:
        _, data = ext._export(model, holder)
        (loaded, loaded_holder), _ = ext._import(byte_repr=data)
    for copy_ in (loaded, loaded_holder.models["ladder"]):
        assert type(copy_) is LadderLumpedModel and copy_ is not model
        assert copy_ == model and copy_.port_map == model.port_map
        assert copy_.parametric_kwargs == {"sections": 2} and copy_.sections == 2
    # The stored port map takes part in equality.
    loaded.port_map = {"in": ("in", 25.0)}
    assert loaded != model


# ---- class names ----

@pytest.mark.parametrize("base, name, expected", [
    (LumpedModel, "RCFilterLumpedModel", "RCFilter"),
    (LumpedModel, "RCFilterModel", "RCFilterModel"),
    (LumpedModel, "LumpedModel", "LumpedModel"),
    (LumpedModel, "XLumpedModel", "X"),
    (LumpedModel, "", "LumpedModel"),
    (Model, "RCFilterModel", "RCFilter"),
])
def test_automatic_model_names_drop_the_base_name(base, name, expected):
    cls = type("Named", (base,), {"__init__": lambda self: base.__init__(self)})
    cls.__name__ = name
    holder = component()
    assert holder.add_model(cls()) == expected
    assert holder.add_model(cls()) == expected + "1"
