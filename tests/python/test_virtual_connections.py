import warnings

import pytest
import zentrel
from kelvara import extension as ke

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")

WG = ke.PortSpec("wg", 1.0, (-1, 1))
TWO_MODES = ke.PortSpec("wg2", 1.0, (-1, 1), num_modes=2)
ELECTRICAL = ke.PortSpec("cpw", 10.0, (-1, 1), path_profiles={"signal": (2, 0, (1, 0)), "ground": (2, 4, (1, 0))},
                         voltage_path=[(0, 0), (4, 0)], current_path=[(-1, -1), (1, -1), (1, 1), (-1, 1)])


def part(name="part", spec=WG):
    c = ke.Component(name)
    c.add_port(ke.Port((0, 0), 0, spec), "P0")
    c.add_port(ke.Port((10, 0), 180, spec), "P1")
    return c


@pytest.fixture
def three():
    """A component with three instances: a 1 x 2 array and a single placement."""
    top = ke.Component("top")
    array = ke.Reference(part(), columns=2, spacing=(0, 20))
    single = ke.Reference(part("other"), (0, 50))
    top.add(array, single)
    return top, array, single


def test_connections_by_reference(three):
    top, array, single = three
    assert top.add_virtual_connection(array, "P1", single, "P0", repetition_index0=1) is top
    top.add_virtual_connection(array, "P1", single, "P0", 1)
    top.add_virtual_connection(array, "missing", single, "P1")
    assert top.virtual_connections == [((array, "P1", 1), (single, "P0", 0))] * 2 + [
        ((array, "missing", 0), (single, "P1", 0))]
    assert top.virtual_connections_by_instance == [((1, "P1"), (2, "P0"))] * 2 + [((0, "missing"), (2, "P1"))]
    assert top.invalid_virtual_connections() == [((array, "missing", 0), (single, "P1", 0))]
    # One removal on either end removes both copies; a second finds nothing.
    assert top.remove_virtual_connection(single, "P0") is True
    assert top.remove_virtual_connection(single, "P0") is False
    assert top.remove_virtual_connection(array, "missing", 1) is False
    assert top.remove_virtual_connection_by_instance(0, "missing") is True
    assert top.virtual_connections == []


def test_invalid_connections_and_later_fixes(three):
    top, array, single = three
    outside = ke.Reference(part("outside"))
    top.add_virtual_connection(outside, "P0", single, "P0")
    mixed = ke.Reference(part("mixed", TWO_MODES), (30, 0))
    top.add(mixed)
    top.add_virtual_connection(mixed, "P0", single, "P1")
    top.add_virtual_connection(single, "P2", array, "P0")
    assert top.virtual_connections_by_instance == [((3, "P0"), (2, "P1")), ((2, "P2"), (0, "P0"))]
    assert len(top.invalid_virtual_connections()) == 3
    single.component.add_port(ke.Port((5, 5), 90, WG), "P2")
    assert top.invalid_virtual_connections() == [((outside, "P0", 0), (single, "P0", 0)),
                                                 ((mixed, "P0", 0), (single, "P1", 0))]


def test_netlist_warnings_of_unusable_connections(three):
    top, array, single = three
    mixed = ke.Reference(part("mixed", TWO_MODES), (30, 0))
    top.add(mixed)
    top.add_virtual_connection(array, "none", single, "P0", 1)
    top.add_virtual_connection(mixed, "P0", array, "P1", 0, 1)
    top.add_virtual_connection(ke.Reference(part("gone")), "P0", single, "P1")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        top.get_netlist(suppress_warnings=True)
    assert [str(w.message) for w in caught] == [
        "Virtual connection to reference #1 to 'part' at port 'none' ignored (port not found).",
        "Virtual connection between reference to 'mixed' at port 'P0' and reference #1 to 'part' at port 'P1' "
        "ignored (ports with different numbers of modes).",
        "Virtual connection to reference to 'gone' ignored (invalid reference).",
    ]


def test_connections_by_instance(three):
    top, array, single = three
    assert top.add_virtual_connection_by_instance(0, "P0", 2, "P1") is top
    assert top.virtual_connections == [((array, "P0", 0), (single, "P1", 0))]
    with pytest.warns(RuntimeWarning) as caught:
        assert top.add_virtual_connection_by_instance(5, "P0", 1, "P1") is top
    assert [str(w.message) for w in caught] == [
        "Virtual connection between instances 5 and 1 is invalid for component with 3 valid instances."]
    assert len(top.virtual_connections) == 1
    assert top.remove_virtual_connection_by_instance(5, "P0") is False
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            top.add_virtual_connection_by_instance(3, "P0", 0, "P1")


@pytest.mark.parametrize("method, args, error, text", [
    ("add_virtual_connection", ("x", "P0", None, "P1"), TypeError, "Argument 'reference0' is not a 'Reference' instance."),
    ("add_virtual_connection", ("ref", "P0", 1, "P1"), TypeError, "Argument 'reference1' is not a 'Reference' instance."),
    ("add_virtual_connection", ("ref", "P0", "ref", "P1", -1), ValueError,
     "Argument 'repetition_index0' may not be negative."),
    ("add_virtual_connection", ("ref", "P0", "ref", "P1", 0, -1), ValueError,
     "Argument 'repetition_index1' may not be negative."),
    ("add_virtual_connection_by_instance", (-1, "P0", -1, "P1"), ValueError,
     "Argument 'instance_index0' may not be negative."),
    ("add_virtual_connection_by_instance", (0, "P0", -1, "P1"), ValueError,
     "Argument 'instance_index1' may not be negative."),
    ("remove_virtual_connection", (None, "P0"), TypeError, "Argument 'reference' is not a 'Reference' instance."),
    ("remove_virtual_connection", ("ref", "P0", -2), ValueError, "Argument 'repetition_index' may not be negative."),
    ("remove_virtual_connection_by_instance", (-1, "P0"), ValueError, "Argument 'instance_index' may not be negative."),
    ("add_virtual_net", (5,), TypeError, "Argument 'terminals' must be a sequence of (reference, terminal) tuples."),
    ("add_virtual_net", (["A"],), ValueError, "A net must join at least two terminals."),
    ("add_virtual_net", (["A", "A"],), ValueError, "A net may not contain duplicate terminals."),
    ("add_virtual_net", (["A", 3],), TypeError, "Each net member must be a '(reference, terminal[, repetition_index])' "
                                                "tuple, or a string naming a component boundary terminal."),
    ("add_virtual_net", (["A", ("x", "T")],), TypeError,
     "Each terminal must be a '(Reference | None, terminal[, repetition_index])' tuple."),
    ("add_virtual_net", (["A", ("outside", "T")],), ValueError,
     "Each Reference in a net must already be added to this component."),
    ("add_virtual_net", (["A", ("ref", "T", 2)],), ValueError, "A net terminal repetition index is out of range."),
    ("add_virtual_net", (["A", ("ref", "T", -1)],), ValueError, "A repetition index may not be negative."),
    ("add_virtual_net", (["A", (None, "B", 1)],), ValueError,
     "A component boundary terminal cannot have a repetition index."),
    ("add_virtual_net", (["A", "B\x1dC"],), ValueError,
     "A boundary terminal name may not contain the group separator control character (\\x1d)."),
    ("add_virtual_net", (["A", ""],), ValueError, "A terminal name may not be empty."),
    ("add_virtual_net", (["A", ("ref", b"T")],), TypeError,
     "A terminal must be a terminal name or a '(port_name, terminal_name)' tuple."),
    ("add_virtual_net", (["A", ("ref", ("E0",))],), TypeError,
     "A terminal must be a terminal name or a '(port_name, terminal_name)' tuple."),
    ("add_virtual_net", (["A", ("ref", ("", "signal"))],), TypeError,
     "A port terminal must be a '(port_name, terminal_name)' tuple of non-empty strings."),
    ("add_virtual_net", (["A", ("ref", ("E0", 1))],), TypeError,
     "A port terminal must be a '(port_name, terminal_name)' tuple of non-empty strings."),
    ("add_virtual_net", (["A", ("ref", ("E0", ""))],), ValueError, "A terminal name may not be empty."),
    ("add_virtual_net", (["A", ("ref", ("E9", "signal"))],), ValueError, "Component 'pads' has no port 'E9'."),
    ("add_virtual_net", (["A", ("ref", ("E0", "drain"))],), ValueError, "Port 'E0' has no terminal 'drain'."),
    ("add_virtual_net", (["A", (None, ("E0", "signal"))],), ValueError, "Component 'top' has no port 'E0'."),
    ("remove_virtual_net", ("ref",), TypeError, "A single argument must be a string naming a component boundary "
                                                "terminal."),
    ("remove_virtual_net", ("A", None), TypeError,
     "A terminal must be a terminal name or a '(port_name, terminal_name)' tuple."),
    ("remove_virtual_net", (None, "A", -1), ValueError, "Argument 'repetition_index' may not be negative."),
    ("remove_virtual_net", (None, "A", 1), ValueError, "A component boundary terminal cannot have a repetition index."),
    ("remove_virtual_net", (3, "A"), TypeError, "Argument 'reference' must be a 'Reference' instance or None."),
    ("remove_virtual_net_member", ("B", "A"), TypeError,
     "Argument 'reference' must be a 'Reference' instance, a string, or None."),
    ("remove_virtual_net_by_instance", (-1, ""), ValueError, "A terminal name may not be empty."),
    ("remove_virtual_net_by_instance", (-1, "A"), ValueError, "Argument 'instance_index' may not be negative."),
])
def test_argument_refusals(method, args, error, text):
    pads = ke.Component("pads")
    pads.add_port(ke.Port((0, 0), 0, ELECTRICAL), "E0")
    top = ke.Component("top")
    ref = ke.Reference(pads)
    top.add(ref)
    named = {"ref": ref, "outside": ke.Reference(pads)}

    def resolve(value):
        if isinstance(value, str) and value in named:
            return named[value]
        if isinstance(value, list):
            return [tuple(resolve(v) for v in item) if isinstance(item, tuple) else item for item in value]
        return value

    with pytest.raises(error) as info:
        getattr(top, method)(*[resolve(a) for a in args])
    assert str(info.value) == text
    assert top.virtual_nets == [] and top.virtual_connections == []


def test_virtual_nets():
    pads = ke.Component("pads")
    pads.add_port(ke.Port((0, 0), 0, ELECTRICAL), "E0")
    top = ke.Component("top")
    ref = ke.Reference(pads, columns=3)
    top.add(ref)
    assert top.add_virtual_net(["VDD", (ref, ("E0", "signal"))]) is top
    assert top.virtual_nets == [[(None, "VDD", 0), (ref, ("E0", "signal"), 0)]]
    # Plain terminal names of references are not looked up; 0x1D is fine inside them; iterables work.
    top.add_virtual_net(iter([(ref, "T\x1d", 1), (ref, "T", 2), (None, "VDD")]))
    top.add_virtual_net([(ref, "T", 2), (ref, "U", 0)])
    assert len(top.virtual_nets) == 3
    # A member of two nets of three leaves two nets of two; one more removal drops a net.
    assert top.remove_virtual_net_member(None, "VDD") is True
    assert top.virtual_nets == [[(ref, "T\x1d", 1), (ref, "T", 2)], [(ref, "T", 2), (ref, "U", 0)]]
    assert top.remove_virtual_net_member(ref, "U") is True
    assert top.remove_virtual_net_member(ref, "U") is False
    assert top.virtual_nets == [[(ref, "T\x1d", 1), (ref, "T", 2)]]
    # remove_virtual_net with one string means a boundary terminal.
    top.add_virtual_net(["VDD", "GND", (ref, "T", 2)])
    assert top.remove_virtual_net("VDD") is True
    assert top.remove_virtual_net("VDD") is False
    assert top.remove_virtual_net_by_instance(3, "T") is False
    assert top.remove_virtual_net_by_instance(2, "T") is True
    assert top.virtual_nets == []
    top.add_virtual_net(["A", (ref, ("E0", "ground"), 1)])
    assert top.remove_virtual_net_by_instance(1, ("E0", "ground")) is True
