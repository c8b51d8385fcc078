import pytest
from kelvara import extension
from kelvara.extension import Component, Port, Rectangle, Terminal

TECHNOLOGY = extension.basic_technology()
NOT_A_PORT = "Argument 'port' must be an instance of one of the port classes, or a sequence or dictionary of ports."
NOT_A_TERMINAL = "Argument 'terminal' must be a Terminal instance, or a sequence or dictionary of terminals."


@pytest.fixture(autouse=True)
def default_technology(restore_config):
    restore_config.default_technology = TECHNOLOGY
    yield


def optical(x=0):
    return Port((x, 0), 0, "Strip")


def electrical(x=0):
    return Port((x, 0), 0, "CPW")


def terminal(layer=(1, 0)):
    return Terminal(layer, Rectangle((0, 0), (1, 1)))


def test_automatic_port_names():
    component = Component("c")
    assert component.add_port(optical()) == "P0"
    assert component.add_port([optical(), optical()]) == ["P1", "P2"]
    assert component.add_port(electrical()) == "E0"
    # Four optical ports: counting starts at 4, and the taken name is skipped.
    assert component.add_port(optical(), "P4") == "P4"
    assert component.add_port(optical()) == "P5"
    assert component.add_port(electrical(), "E1") == "E1"
    assert component.add_port(electrical()) == "E2"


def test_automatic_names_count_3d_ports_with_optical_ones():
    component = Component("c")
    component.add_port([optical(), optical()])
    assert component.add_port(optical()) == "P2"
    assert component.add_port(electrical()) == "E0"
    beam = extension.GaussianPort((0, 0, 0), (1, 0, 0), 1)
    assert component.add_port(beam) == "P3"
    assert component["P3"] is beam
    # An explicit name replaces a port of either kind: one name space.
    assert component.add_port(optical(), "P3") == "P3"
    assert isinstance(component["P3"], Port)


def test_add_port_forms():
    component = Component("c")
    p, q = optical(), optical(1)
    assert component.add_port([p, q], "out") == ["out0", "out1"]
    assert component.add_port((p,), port_name="in") == ["in0"]
    key = "a"
    names = component.add_port({key: p, "b": q})
    assert names == ["a", "b"] and names[0] is key
    assert component.add_port([]) == []
    assert component.add_port({}) == []
    assert component["out1"] is q and component["a"] is p and component["in0"] is p


@pytest.mark.parametrize("argument, message", [
    ("ab", r"Object 'port\[0\]' is not an instance of a port class."),
    (None, NOT_A_PORT),
    (5, NOT_A_PORT),
    ({1: "x"}, "Dictionary keys must be strings, because they will be used as port names."),
    ({"x": 1}, "Dictionary values must be instances of one of the port classes."),
])
def test_add_port_errors(argument, message):
    component = Component("c")
    with pytest.raises(TypeError, match=message):
        component.add_port(argument)
    assert component["P0"] == []


def test_ports_stored_before_an_error_stay():
    component = Component("c")
    p = optical()
    with pytest.raises(TypeError, match=r"Object 'port\[1\]' is not an instance of a port class."):
        component.add_port([p, "x", optical()])
    assert component["P0"] is p
    assert component["P1"] == []
    with pytest.raises(TypeError, match="Dictionary values"):
        component.add_port({"k": p, "l": 3})
    assert component["k"] is p


def test_explicit_name_replaces():
    component = Component("c")
    first, second = optical(), optical(1)
    component.add_port(first, "x")
    component.add_port(second, "x")
    assert component["x"] is second


def test_subscript():
    component = Component("c")
    p, t = optical(), terminal()
    component.add_port(p, "a")
    component.add_terminal(t, "a")
    component.add_terminal(terminal(), "only")
    assert component["a"] == [p, t]
    assert component["a"][0] is p and component["a"][1] is t
    assert isinstance(component["only"], Terminal)
    assert component["missing"] == []
    with pytest.raises(TypeError, match="Indexing key must be a port or terminal name string."):
        component[0]
    with pytest.raises(TypeError):
        component["a"] = p


def test_remove_and_rename_ports():
    component = Component("c")
    p0, p1 = optical(), optical(1)
    component.add_port([p0, p1])
    assert component.rename_port("P0", "P1") is component
    assert component["P0"] is p1 and component["P1"] is p0
    component.rename_port("none", "P1")
    assert component["P1"] is p0 and component["none"] == []
    component.rename_port("P1", "Q")
    assert component["Q"] is p0 and component["P1"] == []
    assert component.remove_port("Q") is p0
    assert component["Q"] == []
    assert component.remove_port("missing") is None
    with pytest.raises(TypeError):
        component.remove_port(3)


def test_terminal_names_and_forms():
    component = Component("c")
    a, b, c = terminal(), terminal(), terminal()
    assert component.add_terminal(a) == "T0"
    assert component.add_terminal([b, c]) == ["T1", "T2"]
    assert component.add_terminal([a, b], "pad") == ["pad0", "pad1"]
    assert component.add_terminal({"x": c}) == ["x"]
    assert component.add_terminal([]) == [] and component.add_terminal({}) == []
    assert component["T2"] is c and component["pad1"] is b


@pytest.mark.parametrize("argument, message", [
    ("ab", r"Object 'terminal\[0\]' is not a Terminal instance."),
    (None, NOT_A_TERMINAL),
    (Rectangle((0, 0), (1, 1)), NOT_A_TERMINAL),
    ({1: terminal()}, "Dictionary keys must be strings, because they will be used as terminal names."),
    ({"x": 1}, "Dictionary values must be Terminal instances."),
])
def test_add_terminal_errors(argument, message):
    component = Component("c")
    with pytest.raises(TypeError, match=message):
        component.add_terminal(argument)
    assert component["T0"] == []


def test_terminal_structures():
    component = Component("c")
    t = terminal()
    assert component.add_terminal(t, add_structure=True) == "T0"
    assert component.structure_count() == 1
    assert component.remove_terminal("T0", False) is t
    assert component.structure_count() == 1
    component.add_terminal(terminal(), "pad", True)
    assert component.structure_count() == 2
    # Replacing a terminal under the same name takes its structure away first.
    component.add_terminal(terminal(), "pad", add_structure=True)
    assert component.structure_count() == 2
    removed = component["pad"]
    assert component.remove_terminal("pad") is removed
    assert component.structure_count() == 1
    assert component.remove_terminal("missing") is None


def test_structure_layer():
    on_terminal_layer = Component("c")
    on_terminal_layer.add_terminal(terminal((3, 0)), "t", True)
    on_given_layer = Component("c")
    on_given_layer.add_terminal(terminal((3, 0)), "t", True, structure_layer=(3, 0))
    assert on_terminal_layer == on_given_layer
    on_other_layer = Component("c")
    on_other_layer.add_terminal(terminal((3, 0)), "t", True, structure_layer="METAL")
    assert on_other_layer != on_given_layer
    with pytest.raises(ValueError, match="Layer name not found in technology."):
        on_other_layer.add_terminal(terminal(), "u", structure_layer="NOPE")
    assert on_other_layer["u"] == []


def test_rename_terminal_and_model():
    component = Component("c")
    a, b = terminal(), terminal()
    component.add_terminal([a, b])
    assert component.rename_terminal("T0", "T1") is component
    assert component["T0"] is b and component["T1"] is a
    component.rename_terminal("none", "T1")
    assert component["T1"] is a
    assert component.rename_model("old", "new") is component
    with pytest.raises(TypeError):
        component.rename_model("old")


def test_shared_not_copied():
    component = Component("c")
    p = optical()
    component.add_port(p, "a")
    p.center = (5, 0)
    assert list(component["a"].center) == [5, 0]
