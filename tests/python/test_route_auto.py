import math
import re

import pytest
import shapely
from shapely.geometry import Point as ShapelyPoint
from shapely.geometry import Polygon as ShapelyPolygon

from kelvara import extension as ext
from route_fixtures import SPEC, TECHNOLOGY, Factories, bend90, crossing, device, route_args


def two_devices(first=((0, 0), 0), second=((40, 3), 180)):
    top = ext.Component("top", technology=TECHNOLOGY)
    return top, device(top, *first), device(top, *second)


def bad(index, value):
    def change(args):
        args[index] = value
    return change


LENGTH_MESSAGE = "Lengths must be finite numbers within the coordinate range."


@pytest.mark.parametrize("changes, error, message", [
    ([bad(0, 1), bad(1, 2)], TypeError, "Argument 'component' must be a Component instance."),
    # A component never initialised is refused with the same TypeError.
    ([bad(0, ext.Component.__new__(ext.Component))], TypeError, "Argument 'component' must be a Component instance."),
    ([bad(1, 3)], TypeError, "'nets' must be a sequence."),
    ([bad(1, [(1,)]), bad(2, None)], TypeError, "'nets[0]' must be a tuple with 2 reference ports."),
    ([bad(1, [((None, "P0", 0), None)])], TypeError,
     "'nets[0][0][0]' must be a Reference instance."),
    ([lambda a: a.__setitem__(1, [((a[1][0][0][0], "P0", 0), (a[1][0][1][0], "P0", -1))])], ValueError,
     "'nets[0][1][2]' may not be negative."),
    ([lambda a: a.__setitem__(1, [((a[1][0][0][0], 5, 0), None)])], TypeError,
     "'nets[0][0][1]' must be a port name string."),
    ([lambda a: a.__setitem__(1, [((a[1][0][0][0], "P0"), None)])], TypeError,
     "'nets[0][0]' must be a tuple with a Reference, port name, and repetition index."),
    ([bad(2, None)], TypeError, "Argument 'bend' must be a Component instance."),
    ([bad(3, 1)], TypeError, "Argument 'bend45' must be None or a Component."),
    ([bad(3, ext.Component.__new__(ext.Component))], TypeError, "Argument 'bend45' must be None or a Component."),
    ([bad(4, 1)], TypeError, "Argument 'crossing' must be None or a Component."),
    ([bad(5, 1)], TypeError, "Argument 'straight_fn' must be callable."),
    ([bad(6, [])], TypeError, "Argument 'straight_kwargs' must be a dictionary."),
    ([bad(7, 1)], TypeError, "Argument 's_bend_fn' must be callable."),
    ([bad(8, None)], TypeError, "Argument 's_bend_kwargs' must be a dictionary."),
    ([bad(9, "Strip")], TypeError, "Argument 'route_spec' must be a PortSpec instance."),
    ([bad(23, [(1, 0), 3.5]), bad(10, [1])], TypeError, "'collision_layers[1]' must be"),
    ([bad(23, 5)], TypeError, "'collision_layers' must be a sequence."),
    ([bad(24, -0.1), bad(10, [1])], ValueError, "Argument 'collision_offset' may not be negative."),
    ([bad(24, math.nan), bad(10, [1])], ValueError, LENGTH_MESSAGE),
    ([bad(10, 1)], TypeError, "'obstacles' must be a sequence."),
    ([bad(10, [ext.Rectangle((0, 0), (1, 1)), "x"]), bad(13, 0)], TypeError,
     "'obstacles[1]' must be a 2D structure, Component, or Reference."),
    ([bad(13, 0.000004)], ValueError, "Argument 'radius' must be positive."),
    ([bad(13, math.inf)], ValueError, LENGTH_MESSAGE),
    ([bad(13, 1e300)], ValueError, LENGTH_MESSAGE),
    ([bad(14, 0), bad(16, "x")], ValueError, "Argument 'grid_size' must be positive."),
    ([bad(14, math.nan)], ValueError, LENGTH_MESSAGE),
    ([bad(16, "x"), bad(20, "y"), bad(25, 1)], TypeError, None),
    ([bad(25, 1)], TypeError, "Argument 'inner_model' must be None or a Model."),
    ([bad(26, -math.inf)], ValueError, LENGTH_MESSAGE),
    ([bad(27, -1)], ValueError, "Argument 'max_reroute_rounds' must be between 0 and 2147483647."),
    ([bad(27, 2147483648), bad(28, -1)], ValueError,
     "Argument 'max_reroute_rounds' must be between 0 and 2147483647."),
    ([bad(28, -1.0)], ValueError, "Argument 'reroute_history_cost' may not be negative."),
    ([bad(32, 3)], TypeError, "'matching' must be a sequence."),
    ([bad(32, [(0, 1, 1.0, len)])], TypeError, "Matching groups must be 'PathLengthMatching' instances."),
])
def test_argument_errors(changes, error, message):
    top, a, b = two_devices()
    f = Factories()
    args = route_args(top, [((a, "P0", 0), (b, "P0", 0))], f)
    for change in changes:
        change(args)
    with pytest.raises(error, match=None if message is None else re.escape(message)):
        ext._route_auto(*args)
    assert f.straight_calls == [] and f.s_bend_calls == []
    assert [r.component.name for r in top.references] == ["device", "device"]


@pytest.mark.parametrize("count", [0, 32, 34])
def test_argument_count(count):
    with pytest.raises(RuntimeError, match="^Expected 33 arguments.$"):
        ext._route_auto(*([None] * count))


@pytest.mark.parametrize("index, value", [
    (13, 0.000005), (27, 0), (27, 2147483647), (28, 0.0), (28, math.nan), (32, []), (32, None), (32, ()),
])
def test_accepted_edge_values(index, value):
    top = ext.Component("top", technology=TECHNOLOGY)
    args = route_args(top, [], Factories())
    args[index] = value
    stats = ext._route_auto(*args)
    assert stats["routes"] == [] and stats["total_nets"] == 0 and "matching" not in stats
    assert list(stats) == ["total_nets", "successful_nets", "failed_nets", "total_crossings", "total_cost",
                           "worst_net_cost", "route_all_time_us", "prepare_time_us", "initial_route_time_us",
                           "reroute_time_us", "cleanup_time_us", "routes"]


@pytest.mark.parametrize("entry, error, message", [
    ((0, ext.PathLengthMatching(), ("a", 1), len), TypeError,
     "A straight index must be a number or a pair of numbers (x, y)."),
    ((0, ext.PathLengthMatching(), 1.0, 3), TypeError, "Matching group measures must be callable."),
    ((0, ext.PathLengthMatching(), 1.0), TypeError, None),
    ((-1, ext.PathLengthMatching(), 2, len), OverflowError, None),
])
def test_matching_entry_errors(entry, error, message):
    args = route_args(ext.Component("top", technology=TECHNOLOGY), [], Factories())
    args[32] = [entry]
    with pytest.raises(error, match=None if message is None else re.escape(message)):
        ext._route_auto(*args)


def shapes(structures):
    return shapely.union_all([ShapelyPolygon(s.to_polygon().vertices).buffer(0) for s in structures])


def net_parts(top, key):
    pattern = re.compile(f"route_auto_{key}(_\\d+)?")
    return [r for r in top.references if pattern.fullmatch(r.component.name)]


def crossing_layout():
    """Two nets that must cross: west-east along y = 0 and south-north along x = 30."""
    top = ext.Component("top", technology=TECHNOLOGY)
    ends = [((0, 0), 180), ((60, 0), 0), ((30, -30), 270), ((30, 30), 90)]
    refs = [device(top, c, d) for c, d in ends]
    nets = [((refs[0], "P0", 0), (refs[1], "P0", 0)), ((refs[2], "P0", 0), (refs[3], "P0", 0))]
    return top, nets, ends


def placed_ports(ref):
    return [port for ports in ref.get_ports().values() for port in ports]


def check_routes(top, stats, ends, factories, shared=None):
    geometry = {}
    # Every port of a route piece is connected to a port of another placed piece or device.
    all_refs = list(top.references)
    for ref in all_refs:
        if not ref.component.name.startswith("route_auto_"):
            continue
        mine = placed_ports(ref)
        assert len(mine) == 2
        others = [q for other in all_refs if other is not ref for q in placed_ports(other)]
        for port in mine:
            assert sum(port.is_connected_to(q) for q in others) == 1, (ref.component.name, port)
    for net in stats["routes"]:
        assert net["success"], net["failure_message"]
        key = net["net_key"]
        parts = net_parts(top, key)
        assert parts, key
        bends = sum(1 for r in parts for sub in r.component.references if sub.component.name == "bend")
        assert bends <= net["num_bends_90"]
        piece = shapes([s for r in parts for s in r.get_structures((2, 0))])
        if shared is not None and piece.geom_type != "Polygon":  # split at a crossing
            piece = piece.union(shared)
        assert piece.geom_type == "Polygon", key  # one connected piece
        for center, _ in ends[2 * key:2 * key + 2]:
            assert piece.distance(ShapelyPoint(center)) < 1e-6
        geometry[key] = piece
        assert net["candidates_generated"] == sum(
            net[k] for k in net if k.startswith("candidate_") and k != "candidates_generated")
        assert net["candidates_accepted"] == sum(
            net[k] for k in net if k.startswith("accepted_") and k != "candidates_accepted")
        assert len(net) == 34
    assert stats["successful_nets"] == sum(n["success"] for n in stats["routes"])
    assert stats["total_nets"] == len(stats["routes"])
    # Distinct requests: each made once.
    for calls in (factories.straight_calls, factories.s_bend_calls):
        keys = [tuple(sorted((k, id(v) if k == "port_spec" else v) for k, v in c.items())) for c in calls]
        assert len(keys) == len(set(keys))
    return geometry


def test_routes_cross_and_connect():
    top, nets, ends = crossing_layout()
    f = Factories()
    straight_kwargs, s_bend_kwargs = {"extra": 1, "length": "replaced"}, {"tag": "s"}
    stats = ext._route_auto(*route_args(top, nets, f, crossing_component=crossing(),
                                        straight_kwargs=straight_kwargs, s_bend_kwargs=s_bend_kwargs))
    assert straight_kwargs == {"extra": 1, "length": "replaced"} and s_bend_kwargs == {"tag": "s"}
    assert stats["total_crossings"] >= 1
    crossing_refs = [r for r in top.references if r.component.name == "crossing"]
    assert len(crossing_refs) == 1
    shared = shapes(crossing_refs[0].get_structures((2, 0)))
    geometry = check_routes(top, stats, ends, f, shared)
    # The two nets meet only inside the shared crossing.
    overlap = geometry[0].intersection(geometry[1])
    assert overlap.difference(shared.buffer(1e-6)).area < 1e-9
    # Away from the crossing the nets keep their distance.
    away = shared.buffer(3)
    assert geometry[0].difference(away).distance(geometry[1].difference(away)) >= 0.5
    for call in f.straight_calls:
        assert set(call) == {"extra", "length", "endpoint", "port_spec"} and call["length"] == "replaced"
        assert isinstance(call["endpoint"], tuple) and call["port_spec"] is f.straight_calls[0]["port_spec"]
    for call in f.s_bend_calls:
        assert set(call) == {"tag", "length", "offset", "port_spec"}


def test_routes_avoid_obstacles():
    top = ext.Component("top", technology=TECHNOLOGY)
    ends = [((0, 0), 180), ((60, 0), 0)]
    refs = [device(top, c, d) for c, d in ends]
    wall = ext.Rectangle((25, -10), (35, 10))
    f = Factories()
    stats = ext._route_auto(*route_args(top, [((refs[0], "P0", 0), (refs[1], "P0", 0))], f, obstacles=[wall],
                                        offset=1.0))
    geometry = check_routes(top, stats, ends, f)
    assert geometry[0].intersection(ShapelyPolygon(wall.to_polygon().vertices)).area == 0
    assert stats["routes"][0]["num_bends_90"] >= 4


@pytest.mark.parametrize("offset, expected", [(5, 13.229), (-5, 13.229)])
def test_router_s_bend_length(offset, expected):
    top, a, b = two_devices(((0, 0), 0), ((60, offset), 180))
    f = Factories()
    ext._route_auto(*route_args(top, [((a, "P0", 0), (b, "P0", 0))], f, radius=10.0))
    router_calls = [c for c in f.s_bend_calls if abs(c["offset"]) == abs(offset)]
    assert router_calls and router_calls[0]["length"] == pytest.approx(expected, abs=1e-9)


def test_failing_factory_ends_the_call_without_further_calls():
    top, nets, _ = crossing_layout()
    calls = []

    def straight(**kwargs):
        calls.append(kwargs)
        raise ValueError("no straights today")

    f = Factories()
    f.straight = straight
    with pytest.raises(ValueError, match="no straights today"):
        ext._route_auto(*route_args(top, nets, f, crossing_component=crossing()))
    assert len(calls) == 1


def test_factory_error_stays_raised_while_the_search_asks_on():
    # A search limited to one iteration goes on asking for links after the first S-bend request
    # failed: that error ends the call, and the factory is not called again.
    top = ext.Component("top", technology=TECHNOLOGY)
    nets = [((device(top, (0, -19.109), 0), "P0", 0), (device(top, (77, -32.732), 90), "P0", 0))]
    f = Factories()
    made = f.s_bend

    def s_bend(**kwargs):
        if not f.s_bend_calls:
            f.s_bend_calls.append(kwargs)
            raise KeyError("first S-bend")
        return made(**kwargs)

    f.s_bend = s_bend
    args = route_args(top, nets, f, max_rounds=1)
    args[15] = 1
    with pytest.raises(KeyError, match="first S-bend"):
        ext._route_auto(*args)
    assert len(f.s_bend_calls) == 1


@pytest.mark.parametrize("returned", ["not a component", ext.Component.__new__(ext.Component)])
def test_factory_must_return_a_component(returned):
    top, a, b = two_devices()
    f = Factories()
    f.straight = lambda **kwargs: returned
    with pytest.raises(TypeError, match="^Route section factory must return a Component instance.$"):
        ext._route_auto(*route_args(top, [((a, "P0", 0), (b, "P0", 0))], f))


def test_progress_line(capfd):
    top, a, b = two_devices()
    ext._route_auto(*route_args(top, [((a, "P0", 0), (b, "P0", 0))], Factories(), show_progress=True))
    assert capfd.readouterr().out == ""  # a run under one second prints nothing
    top, a, b = two_devices()
    ext._route_auto(*route_args(top, [((a, "P0", 0), (b, "P0", 0))], Factories(slow=1.05), show_progress=True))
    out = capfd.readouterr().out
    lines = out.split("\r")[1:]
    assert lines and out.endswith(" remaining)  \n")
    for line in lines[:-1]:
        assert re.fullmatch(r"Routing: round \d+, \d/\d nets \(\d remaining\) [-\\|/]", line), line
    assert re.fullmatch(r"Routing: round \d+, 1/1 nets \(0 remaining\)  \n", lines[-1])


def test_no_progress_without_show_progress(capfd):
    top, a, b = two_devices()
    ext._route_auto(*route_args(top, [((a, "P0", 0), (b, "P0", 0))], Factories(slow=1.05)))
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("layers, avoided", [([(1, 0)], False), ([], True), ([(3, 0), (1, 0)], True)])
def test_component_obstacles_on_collision_layers(layers, avoided):
    top, a, b = two_devices(((0, 0), 0), ((60, 0), 180))
    block = ext.Component("block", technology=TECHNOLOGY)
    block.add((3, 0), ext.Rectangle((25, -10), (35, 10)))
    f = Factories()
    obstacle = ext.Reference(block, (0, 0)) if avoided else block
    stats = ext._route_auto(*route_args(top, [((a, "P0", 0), (b, "P0", 0))], f, obstacles=[obstacle],
                                        layers=layers))
    net = stats["routes"][0]
    assert net["success"]
    assert (net["num_bends_90"] > 0) == avoided


def test_interrupt_stops_routing_and_leaves_the_component(interrupt_later):
    """50 nets that must all cross each other, without a crossing: every search but the first fails
    over the whole area, minutes of work; a SIGINT from another process ends the call within a
    second."""
    import time

    top = ext.Component("top", technology=TECHNOLOGY)
    nets = [((device(top, (0, 4 * i), 0), "P0", 0), (device(top, (150, 4 * (49 - i)), 180), "P0", 0))
            for i in range(50)]
    references, ports = len(top.references), dict(top.ports)
    with interrupt_later(1.0) as sent:
        with pytest.raises(interrupt_later.Interrupted):
            ext._route_auto(*route_args(top, nets, Factories(), max_rounds=2))
        stopped = time.monotonic()
        assert stopped - sent() < 1.0
    assert len(top.references) == references and dict(top.ports) == ports


class GrowingStraights(Factories):
    """Straights whose first one gains a larger square on the collision layer at every later call."""

    def __init__(self):
        super().__init__()
        self.first = None

    def straight(self, **kwargs):
        made = super().straight(**kwargs)
        if self.first is None:
            self.first = made
        else:
            size = float(len(self.straight_calls))
            self.first.add((1, 0), ext.Rectangle((0, -size), (size, size)))
        return made


@pytest.mark.parametrize("factories, keeps_s_bend", [(Factories, False), (GrowingStraights, True)])
def test_refinement_sees_sections_a_factory_changed(factories, keeps_s_bend):
    # Dropping the S bend at the end of the first route asks for new straights, whose calls grow
    # the first straight until the slide collides: refinement must measure the grown one and keep
    # the S bend, which it drops where the straights stay as made.
    top = ext.Component("top", technology=TECHNOLOGY)
    nets = []
    for start, end in (((0, 117), (94, 119.5)), ((0, 99.5), (97, 101.5))):
        a, b = device(top, start, 180), device(top, end, 0)
        nets.append(((a, "P0", 0), (b, "P0", 0)))
    ext._route_auto(*route_args(top, nets, factories()))
    first_route = next(r.component for r in top.references if r.component.name == "route_auto_0")
    assert any(s.component.name == "s_bend" for s in first_route.references) == keeps_s_bend
