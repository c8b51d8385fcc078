"""Electrical routing from Python: the routing mesh of a component and the routes of metal nets."""
import math
import re
import os
import pathlib
import subprocess
import sys
import warnings

import pytest
import shapely
from shapely.geometry import LineString, Polygon as ShapelyPolygon

from kelvara import extension as ext

COORDINATE_MESSAGE = "Coordinates and lengths must be finite numbers within the coordinate range."
RULES = [((1, 0), 1.0, 1.0)]
BLOCK = ext.Rectangle((10, -2), (14, 10))
BOUNDS = ((-10, -20), (40, 30))


def net(start, end, start_layer=0, end_layer=0, metal=(), start_conductors=None, end_conductors=None, length=0.0):
    return (start, start_layer, end, end_layer, metal, start_conductors, end_conductors, length)


def route(rules=RULES, obstacles=None, vias=(), nets=(), bounds=BOUNDS, depth=6, iterations=4, bundle=0,
          router_option=0, option_a=0, option_b=0):
    if obstacles is None:
        obstacles = [[] for _ in rules] if isinstance(rules, list) else []
    return ext._electrical_route(rules, obstacles, vias, nets, bounds, depth, iterations, bundle,
                                 router_option, option_a, option_b)


BLOCKED_NETS = [net((0, y), (25, y)) for y in (0, 4, 8)]


def wire_shapes(routes, width):
    """The metal of every wire as a shapely geometry, per net."""
    shapes = []
    for _, wires, _ in routes:
        pieces = [LineString(points).buffer(width / 2, cap_style="square", join_style="mitre")
                  for _, points in wires if len(points) > 1]
        shapes.append(shapely.union_all(pieces))
    return shapes


def test_wires_keep_clear_of_obstacles_and_each_other():
    routes = route(obstacles=[[BLOCK]], nets=BLOCKED_NETS)
    assert [position for position, _, _ in routes] == [0, 1, 2]
    block = ShapelyPolygon([(10, -2), (14, -2), (14, 10), (10, 10)])
    shapes = wire_shapes(routes, 1.0)
    for (position, wires, vias), shape in zip(routes, shapes):
        start, end = BLOCKED_NETS[position][0], BLOCKED_NETS[position][2]
        assert wires[0][1][0] == pytest.approx(start) and wires[-1][1][-1] == pytest.approx(end)
        assert shape.distance(block) >= 1.0 - 1e-9
    for i in range(len(shapes)):
        for j in range(i + 1, len(shapes)):
            assert shapes[i].distance(shapes[j]) >= 1.0 - 1e-9


def test_bundle_and_passes_give_one_entry_per_net():
    nets = [net((0, y), (20, y)) for y in (0, 4, 8)]
    for bundle in (0, 1):
        routes = route(nets=nets, bundle=bundle)
        assert sorted(p for p, _, _ in routes) == [0, 1, 2]
        for position, wires, vias in routes:
            assert wires[0][0] == 0 and vias == []


def test_vias_join_routing_layers():
    rules = [((1, 0), 1.0, 1.0), ((2, 0), 1.0, 1.0)]
    wall = ext.Rectangle((8, -15), (12, 25))
    routes = route(rules=rules, obstacles=[[wall], []], vias=[([0, 1], [0, 1], 0.5, 0.5)],
                   nets=[net((0, 0), (20, 0))])
    (position, wires, vias), = routes
    assert {layer for layer, _ in wires} == {0, 1}
    assert vias and all(index == 0 for _, index in vias)


def test_own_metal_is_cut_out_of_obstacles():
    pad = ext.Rectangle((-3, -3), (3, 3))
    with pytest.raises(RuntimeError, match="cannot be reached"):
        route(obstacles=[[pad]], nets=[net((0, 0), (30, 0))])
    (position, wires, _), = route(obstacles=[[pad]], nets=[net((0, 0), (30, 0), metal=[(0, pad)])])
    assert wires[0][1][0] == pytest.approx((0, 0))


def test_conductors_on_another_layer_are_dropped_silently():
    pad = ext.Rectangle((-3, -3), (3, 3))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        routes = route(nets=[net((0, 0), (30, 0), start_conductors=[((7, 0), pad)], end_conductors=[])])
    assert len(routes) == 1


def test_nets_kept_apart_or_dropped_with_one_warning():
    nets = [net((0, 0), (20, 0)), net((10, -10), (10, 10))]
    with pytest.raises(RuntimeError, match=r"^Electrical routing could not keep 1 pair\(s\) of nets apart in its "
                                           r"best of 2 passes: nets 0 and 1 near \(10, 0\)\.$"):
        route(nets=nets, iterations=2)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        routes = route(nets=nets, iterations=2, option_a=1)
    assert [str(w.message) for w in caught] == [
        "Net 0: could not be kept apart from net 1 near (10, 0) in the best of 2 passes."]
    assert [position for position, _, _ in routes] == [1]


THREE_RULES = [((1, 0), 1.0, 1.0), ((2, 0), 1.0, 1.0), ((3, 0), 1.0, 1.0)]


@pytest.mark.parametrize("kwargs,error,message", [
    (dict(rules=5), TypeError, "'rules' must be a sequence."),
    (dict(rules=[("METAL", 1.0, 1.0)]), ValueError, "Layer name not found in technology."),
    (dict(rules=[((1, 0), math.nan, 1.0)]), ValueError, COORDINATE_MESSAGE),
    (dict(rules=[((1, 0), 1.0, -1.0)]), RuntimeError, "Routing spacing may not be negative."),
    (dict(nets=5), TypeError, "'nets' must be a sequence."),
    (dict(nets=[net((0, math.inf), (1, 1))]), ValueError, COORDINATE_MESSAGE),
    (dict(nets=[net((0, 0), (1, 1), metal=5)]), TypeError,
     "A net's own metal must be a sequence of (layer, structure) pairs."),
    (dict(nets=[net((0, 0), (1, 1), metal=[(1, BLOCK)])]), ValueError, "A net's own metal names a layer out of range."),
    (dict(nets=[net((0, 0), (1, 1), metal=[(0, "pad")])]), TypeError, "A net's own metal must be given as structures."),
    (dict(nets=[net((0, 0), (1, 1), start_conductors=3)]), TypeError,
     "Joinable conductor must be a sequence of (layer, polygon) pairs."),
    (dict(nets=[net((0, 0), (1, 1), end_conductors=[((1, 0), 3)])]), TypeError,
     "Joinable conductor must be given as polygons."),
    (dict(nets=[net((0, 0), (1, 1), length=1e300)]), ValueError, COORDINATE_MESSAGE),
    (dict(bounds=((0, 0), (math.nan, 1))), ValueError, COORDINATE_MESSAGE),
    (dict(depth=25), RuntimeError, "Mesh depth must be between 0 and 24."),
    (dict(obstacles=5), TypeError, "'obstacles' must be a sequence."),
    (dict(rules=THREE_RULES[:2], obstacles=[[]]), ValueError, "'obstacles' must hold one entry per routing rule."),
    (dict(obstacles=[["wall"]]), TypeError,
     "Obstacles must be 2D structures, components, references, or sequences of those."),
    (dict(vias=5), TypeError, "'vias' must be a sequence."),
    (dict(rules=THREE_RULES, vias=[(5, [0], 0.5, 0.5)]), TypeError, "Via layers must be a sequence."),
    (dict(rules=THREE_RULES, vias=[([0, 3], [0, 1, 2], 0.5, 0.5)]), ValueError, "Via layer index is out of range."),
    (dict(rules=THREE_RULES, vias=[([0, 1.0], [0, 1, 2], 0.5, 0.5)]), ValueError, "Via layer index is out of range."),
    (dict(rules=THREE_RULES, vias=[([0, 2], [0, 1], 0.5, 0.5)]), RuntimeError,
     "A via's metal layers must include the layers it joins."),
    (dict(rules=THREE_RULES, vias=[([0, 2], [0, 2], -0.5, 0.5)]), RuntimeError, "Via footprint may not be negative."),
    (dict(rules=THREE_RULES, vias=[([0, 2], [0, 2], math.inf, 0.5)]), ValueError, COORDINATE_MESSAGE),
    # Lists where tuples are expected: the interpreter's tuple parser would raise SystemError.
    (dict(rules=[[(1, 0), 1.0, 1.0]]), TypeError, "Items of 'rules' must be tuples."),
    (dict(nets=[list(net((0, 0), (1, 1)))]), TypeError, "Items of 'nets' must be tuples."),
    (dict(nets=[net((0, 0), (1, 1), metal=[[0, BLOCK]])]), TypeError,
     "A net's own metal must be a sequence of (layer, structure) pairs."),
    (dict(nets=[net((0, 0), (1, 1), end_conductors=[[(1, 0), 3]])]), TypeError,
     "Joinable conductor must be a sequence of (layer, polygon) pairs."),
    (dict(bounds=[(0, 0), (1, 1)]), TypeError, "'bounds' must be a tuple."),
    (dict(rules=THREE_RULES, vias=[[[0, 2], [0, 2], 0.5, 0.5]]), TypeError, "Items of 'vias' must be tuples."),
    (dict(nets=[net((0, 0), (20, 0))], iterations=0), RuntimeError, "Electrical routing needs at least one iteration."),
    (dict(nets=[net((0, 0), (99, 0))]), RuntimeError, "Routing target (99, 0) lies outside the routing bounds."),
])
def test_route_errors(kwargs, error, message):
    with pytest.raises(error) as caught:
        route(**kwargs)
    assert str(caught.value) == message


def test_joined_layers_make_a_mask():
    # [0, 2] is the mask 5: accepted with the metal of layers 0 and 2, and the route may use it.
    wall = ext.Rectangle((8, -15), (12, 25))
    routes = route(rules=THREE_RULES, obstacles=[[wall], [wall], []], vias=[([0, 2], [0, 2], 0.5, 0.5)],
                   nets=[net((0, 0), (20, 0))])
    assert {layer for layer, _ in routes[0][1]} == {0, 2}


def test_mesh_of_a_component():
    technology = ext.basic_technology()
    c = ext.Component("pads", technology=technology)
    c.add("METAL", ext.Rectangle((0, 0), (4, 4)), ext.Rectangle((10, 10), (12, 12)))
    cells = ext._electrical_mesh(c, [("METAL", 0.5, 0.5)], [], 3)
    xs = [x for cell in cells for x in (cell["bounds"][0][0], cell["bounds"][1][0])]
    ys = [y for cell in cells for y in (cell["bounds"][0][1], cell["bounds"][1][1])]
    assert min(xs) == 0 and min(ys) == 0 and max(xs) >= 12 and max(ys) >= 12
    assert all(set(cell) == {"bounds", "depth", "target"} and cell["target"] is False for cell in cells)
    grown = ext._electrical_mesh(c, [("METAL", 0.5, 0.5)], [(-20, 5)], 3)
    assert min(x for cell in grown for x in (cell["bounds"][0][0], cell["bounds"][1][0])) == -20
    assert any(cell["target"] for cell in grown)
    with pytest.raises(ValueError, match=r"^Layer name not found in technology\.$"):
        route(rules=[("METAL", 0.5, 0.5)])


@pytest.mark.parametrize("args,error,message", [
    (("c", RULES, [], 2), TypeError, "Argument 'component' must be a Component instance."),
    ((ext.Component.__new__(ext.Component), RULES, [], 2), TypeError,
     "Argument 'component' must be a Component instance."),
    ((None, RULES, 5, 2), TypeError, "'targets' must be a sequence."),
    ((None, RULES, [(math.nan, 0)], 2), ValueError, COORDINATE_MESSAGE),
    ((None, [], [], 2), RuntimeError, "Electrical routing requires at least one routing layer."),
])
def test_mesh_errors(args, error, message):
    c = ext.Component("pad", technology=ext.basic_technology())
    c.add((1, 0), ext.Rectangle((0, 0), (4, 4)))
    args = (c if args[0] is None else args[0],) + args[1:]
    with pytest.raises(error) as caught:
        ext._electrical_mesh(*args)
    assert str(caught.value) == message


DEBIAN_KLAYOUT = "/usr/bin/klayout"
LAUNCHER = pathlib.Path(__file__).resolve().parents[1] / "tools" / "klayout_launcher.py"


def debian_klayout_runs():
    if not os.path.isfile(DEBIAN_KLAYOUT):
        return False
    try:
        return subprocess.run([DEBIAN_KLAYOUT, "-b", "-v"], capture_output=True, timeout=20).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


@pytest.mark.skipif(not debian_klayout_runs(), reason="Debian's klayout package is not installed")
@pytest.mark.filterwarnings("ignore:Setting default technology")
def test_routed_metal_passes_width_and_space_checks(tmp_path, restore_config):
    pytest.importorskip("pya", reason="the PyPI klayout module runs the dump macros")
    program = tmp_path / "klayout"
    program.write_text(f'#!/bin/sh\nexec "{sys.executable}" "{LAUNCHER}" "$@"\n')
    program.chmod(0o755)
    ext.config.klayout_executable = str(program)
    ext.config.default_drc_lvs_engine = None

    routes = route(obstacles=[[BLOCK]], nets=BLOCKED_NETS)
    c = ext.Component("routed", technology=ext.basic_technology())
    c.add((1, 0), ext.Rectangle((10, -2), (14, 10)))
    for _, wires, _ in routes:
        for _, points in wires:
            path = ext.Path(points[0], 1.0)
            for p in points[1:]:
                path.segment(p)
            c.add((1, 0), path)
    rules = tmp_path / "rules.drc"
    rules.write_text('source($gdsfile)\nreport("metal", $resultsfile)\nm = input(1, 0)\n'
                     'm.width(1.0).output("width", "width")\nm.space(1.0).output("space", "space")\n')
    results = ext.drc_check(c, rules, show_progress=False)
    assert results.markers == []


def test_interrupt_stops_routing_between_searches(interrupt_later):
    """120 nets on one layer that must all cross, 40 passes: about 20 s of work; a SIGINT from
    another process ends the call within a second with the signal's exception."""
    import time

    count = 120
    nets = [net((0, 3 * i), (120, 3 * (count - 1 - i))) for i in range(count)]
    with interrupt_later(1.0) as sent:
        with warnings.catch_warnings(), pytest.raises(interrupt_later.Interrupted):
            warnings.simplefilter("ignore", RuntimeWarning)
            route(nets=nets, bounds=((-10, -10), (130, 3 * count + 10)), iterations=40, option_a=1)
        stopped = time.monotonic()
        assert stopped - sent() < 1.0


# Run in a child whose address space may grow by only 1.5 GB, so that the case stays small in memory
# and time whatever the machine has.
HUGE_GRAPH_CHILD = """
import resource
from kelvara import extension as ext

held = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (held + 1_500_000_000, resource.getrlimit(resource.RLIMIT_AS)[1]))
rules = [((1, 0), 1.0, 1.0)]
nets = [((10, 10), 0, (60, 40), 0, (), None, None, 0.0)]
for bundle in (0, 1):
    try:
        ext._electrical_route(rules, [[]], (), nets, ((0, 0), (92000, 92000)), 6, 4, bundle, 0, 0, 0)
    except MemoryError as error:
        print(error)
    routes = ext._electrical_route(rules, [[]], (), nets, ((0, 0), (100, 100)), 6, 4, bundle, 0, 0, 0)
    print(len(routes))
"""


def test_a_track_graph_too_large_for_memory_is_refused():
    """92 mm at a 2 um track pitch: the coarse cells hold tens of thousands of tracks each way that
    would join at billions of crossings (hundreds of GB). The call is refused with a MemoryError
    before the graph takes the memory, and the next call routes as before."""
    done = subprocess.run([sys.executable, "-c", HUGE_GRAPH_CHILD], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    refused = (r"The track graph of the electrical routing, \d+ tracks joined at their crossings, would take more "
               r"than the [0-9.]+ [kMG]B of memory this process may use: refused to protect memory\. A cell holds "
               r"a track at every track pitch and a junction at every crossing of its tracks: a wider pitch or a "
               r"smaller routing area needs less\.")
    lines = done.stdout.splitlines()
    assert len(lines) == 4
    for message, count in (lines[0:2], lines[2:4]):
        assert re.fullmatch(refused, message)
        assert count == "1"
