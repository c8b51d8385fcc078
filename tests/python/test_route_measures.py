import gc
import math
import random

import pytest
import shapely
from shapely.geometry import Polygon as ShapelyPolygon

from kelvara import extension as ext
from route_fixtures import SPEC, TECHNOLOGY, Factories, bend90, route_args

klayout_db = pytest.importorskip("klayout.db")


def route(points, width=0.5, layer=(2, 0), name="route"):
    c = ext.Component(name, technology=TECHNOLOGY)
    path = ext.Path(points[0], width)
    for p in points[1:]:
        path.segment(p)
    c.add(layer, path)
    return c


@pytest.mark.parametrize("radius", [10.0, 25.0, 60.0])
def test_arc_length(radius):
    assert ext._route_length(bend90(radius), None, None) == pytest.approx(math.pi * radius / 2, rel=1e-4)


def test_nested_references_sum_their_paths():
    inner = route([(0, 0), (10, 0)], name="inner")
    middle = ext.Component("middle", technology=TECHNOLOGY)
    middle.add_reference(ext.Reference(inner, (0, 0)))
    middle.add((2, 0), ext.Path((10, 0), 0.5).segment((10, 7)))
    top = ext.Component("top", technology=TECHNOLOGY)
    top.add_reference(ext.Reference(middle, (5, 5), rotation=90))
    top.add((2, 0), ext.Path((-2, 15), 0.5).segment((-2, 20)))
    assert ext._route_length(top, (2, 0), None) == pytest.approx(22.0, rel=1e-9)


def test_layer_wins_over_port_spec():
    c = route([(0, 0), (12, 0)])
    c.add((1, 0), ext.Path((0, 0), 2.5).segment((30, 0)))
    assert ext._route_length(c, (2, 0), "not a port spec") == pytest.approx(12.0)
    assert ext._route_length(c, None, SPEC) == pytest.approx(12.0)  # central layer (2, 0)
    with pytest.raises(TypeError, match=r"^Argument 'port_spec' must be a PortSpec instance\.$"):
        ext._route_length(c, None, "Strip")
    with pytest.raises(TypeError, match=r"^Argument 'component' must be a Component instance\.$"):
        ext._route_length(SPEC, None, None)
    with pytest.raises(RuntimeError, match=r"^'kelvara.Component' object is not initialized\.$"):
        ext._route_length(ext.Component.__new__(ext.Component), None, None)


def test_without_two_ports_the_longest_layer_counts():
    c = route([(0, 0), (12, 0)])
    c.add((1, 0), ext.Path((0, 0), 2.5).segment((30, 0)))
    for x in (0, 5, 9):
        c.add_port(ext.Port((x, 0), 0, SPEC))
    assert ext._route_length(c, None, None) == pytest.approx(30.0)
    two = route([(0, 0), (12, 0)])
    two.add((1, 0), ext.Path((0, 0), 2.5).segment((30, 0)))
    two.add_port([ext.Port((0, 0), 0, SPEC), ext.Port((12, 0), 180, SPEC)])
    assert ext._route_length(two, None, None) == pytest.approx(12.0)


def shapely_of(polygons):
    return shapely.union_all([ShapelyPolygon(p.vertices).buffer(0) for p in polygons])


def klayout_region(polygons):
    region = klayout_db.Region()
    for p in polygons:
        region.insert(klayout_db.Polygon([klayout_db.Point(round(x * 1e5), round(y * 1e5)) for x, y in p.vertices]))
    return region


def region_area(region):
    return region.area() / 1e10


@pytest.mark.parametrize("seed", range(4))
def test_collisions_against_shapely_and_klayout(seed):
    rng = random.Random(seed)
    routes, obstacles = [], []
    for i in range(3):
        x, y = rng.uniform(0, 20), rng.uniform(0, 20)
        points = [(x, y), (x + rng.uniform(5, 20), y)]
        points.append((points[-1][0], y + rng.uniform(5, 20)))
        routes.append(route(points, name=f"r{i}"))
    for _ in range(3):
        x, y = rng.uniform(0, 30), rng.uniform(0, 30)
        obstacles.append(ext.Rectangle((x, y), (x + rng.uniform(1, 8), y + rng.uniform(1, 8))))
    clearance = rng.choice([0.0, 0.5, 1.25])
    hits, meets = ext._route_collisions(routes, obstacles, [(2, 0)], clearance)
    grown = []
    for r in routes:
        geometry = shapely_of([s.to_polygon() for s in r.get_structures((2, 0))])
        grown.append(geometry.buffer(clearance, join_style="mitre", mitre_limit=10) if clearance else geometry)
    obstacle_union = shapely_of([o.to_polygon() for o in obstacles])
    expected = shapely.union_all([g.intersection(obstacle_union) for g in grown])
    # Growing in database units rounds each vertex by up to 1e-5.
    round_off = 1e-5 * sum(g.length for g in grown)
    assert shapely_of(hits).symmetric_difference(expected).area < round_off
    # The same with KLayout's boolean AND of each grown route and the obstacles.
    total = klayout_db.Region()
    obstacle_region = klayout_region([o.to_polygon() for o in obstacles])
    for r in routes:
        region = klayout_region([s.to_polygon() for s in r.get_structures((2, 0))]).merged()
        if clearance:
            d = round(clearance * 1e5)
            region = region.sized(d, d, 2)
        total += region & obstacle_region
    assert region_area(total.merged()) == pytest.approx(shapely_of(hits).area, rel=1e-6, abs=1e-6)
    # Route-route regions lie on the earlier route and inside the later route's grown area.
    for poly in meets:
        assert ShapelyPolygon(poly.vertices).buffer(0).area > 0


def test_crossing_routes_meet():
    a = route([(0, 0), (20, 0)])
    b = route([(10, -10), (10, 10)])
    hits, meets = ext._route_collisions([a, b], [], None, 0.0)
    assert hits == [] and len(meets) == 1
    assert shapely_of(meets).area == pytest.approx(0.25)


def test_collision_arguments():
    a = route([(0, 0), (20, 0)])
    with pytest.raises(TypeError, match=r"^'routes' must be a sequence of components\.$"):
        ext._route_collisions(a, [], None, 0.0)
    with pytest.raises(TypeError, match=r"^'collision_layers' must be a sequence\.$"):
        ext._route_collisions([a], [], 3, 0.0)
    # Layers come before the routes: a bad layer wins over a bad route.
    with pytest.raises(TypeError, match="collision_layers"):
        ext._route_collisions([1], [], [3.5], 0.0)
    with pytest.raises(TypeError, match=r"^Each route must be a Component instance\.$"):
        ext._route_collisions([a, 1], [], [(2, 0)], 0.0)
    with pytest.raises(RuntimeError, match=r"^'kelvara.Component' object is not initialized\.$"):
        ext._route_collisions([a, ext.Component.__new__(ext.Component)], [], [(2, 0)], 0.0)
    with pytest.raises(Exception):  # a layer name looked up in the empty technology
        ext._route_collisions([], [], ["Si"], 0.0)
    for clearance in (math.nan, math.inf, 1e300):
        with pytest.raises(ValueError, match="^Lengths must be finite numbers within the coordinate range.$"):
            ext._route_collisions([a], [], None, clearance)


def test_obstacle_collection():
    a = route([(0, 0), (20, 0)])
    block = ext.Component("block", technology=TECHNOLOGY)
    block.add((2, 0), ext.Rectangle((4, -1), (6, 1)))
    ref = ext.Reference(block, (10, 0))
    nested = [ext.Rectangle((0, -1), (1, 1)), [block, (ref,)]]
    hits, _ = ext._route_collisions([a], nested, [(2, 0)], 0.0)
    assert shapely_of(hits).area == pytest.approx(0.5 + 1.0 + 1.0)
    assert ext._route_collisions([a], [], [(2, 0)], 0.0) == ([], [])
    for bad in ("abc", b"ab", [ext.Rectangle((0, 0), (1, 1)), 3]):
        with pytest.raises(TypeError, match="^Obstacles must be 2D structures, components, references, or "
                                            "sequences of those.$"):
            ext._route_collisions([a], bad, None, 0.0)
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        ext._route_collisions([a], loop, None, 0.0)


class _FreshRoutes:
    """A sequence that hands out a new route component on each access, kept by nothing else."""

    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i >= 1:
            raise IndexError
        return route([(0, 0), (20, 0)], name=f"fresh{i}")


class _RetechnologyLayers:
    """Layer names whose reading gives `component` a new technology (of the same layer names)."""

    def __init__(self, component, names):
        self.component, self.names = component, names

    def __len__(self):
        return len(self.names)

    def __getitem__(self, i):
        if i >= len(self.names):
            raise IndexError
        self.component.technology = ext.basic_technology()
        gc.collect()
        return self.names[i]


def test_layer_names_resolve_in_a_technology_kept_alive():
    name = next(n for n in TECHNOLOGY.layers if TECHNOLOGY.layers[n].layer == (2, 0))
    hits, meets = ext._route_collisions(_FreshRoutes(), [ext.Rectangle((5, -1), (6, 1))], [name] * 3, 0.0)
    assert meets == [] and shapely_of(hits).area == pytest.approx(0.5)
    top = ext.Component("top", technology=ext.basic_technology())
    args = route_args(top, [], Factories())
    args[23] = _RetechnologyLayers(top, [name] * 3)
    assert ext._route_auto(*args)["total_nets"] == 0
