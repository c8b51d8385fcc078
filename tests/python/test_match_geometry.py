"""Path-length matching of built route components through _match_geometry."""
import itertools
import math

import pytest

from kelvara import extension as ext
from route_fixtures import SPEC, TECHNOLOGY, bend90

R = 5.0
BEND = bend90(R)
NAMES = itertools.count()
CORE_WIDTH, _, CORE_LAYER = SPEC.path_profiles[0]


def _straight(a, b):
    angle = math.degrees(math.atan2(b[1] - a[1], b[0] - a[0]))
    c = ext.Component(f"straight{next(NAMES)}", technology=TECHNOLOGY)
    for width, offset, layer in SPEC.path_profiles:
        c.add(layer, ext.Path(a, width, offset).segment(b))
    c.add_port(ext.Port(a, angle, SPEC))
    c.add_port(ext.Port(b, angle + 180, SPEC))
    return c


def _corners(points):
    """The points of a Manhattan polyline with collinear and repeated points dropped."""
    out = []
    for p in points:
        p = (float(p[0]), float(p[1]))
        if out and math.dist(out[-1], p) < 1e-9:
            continue
        if len(out) >= 2:
            a, b = out[-2], out[-1]
            if (abs(a[0] - b[0]) < 1e-9 and abs(b[0] - p[0]) < 1e-9) or (
                    abs(a[1] - b[1]) < 1e-9 and abs(b[1] - p[1]) < 1e-9):
                out[-1] = p
                continue
        out.append(p)
    return out


def _fill(component, points):
    """Straights and radius-R bends along a Manhattan polyline, as references of `component`."""
    pts = _corners(points)
    start = pts[0]
    for i in range(1, len(pts)):
        a, b = pts[i - 1], pts[i]
        d = ((b[0] - a[0]) / math.dist(a, b), (b[1] - a[1]) / math.dist(a, b))
        end = b
        if i + 1 < len(pts):
            c = pts[i + 1]
            e = ((c[0] - b[0]) / math.dist(b, c), (c[1] - b[1]) / math.dist(b, c))
            end = (b[0] - d[0] * R, b[1] - d[1] * R)
            left = d[0] * e[1] - d[1] * e[0] > 0
            component.add_reference(ext.Reference(BEND, end, rotation=math.degrees(math.atan2(d[1], d[0])),
                                                  x_reflection=not left))
        if math.dist(start, end) > 1e-9:
            component.add_reference(ext.Reference(_straight(start, end)))
        if i + 1 < len(pts):
            start = (b[0] + e[0] * R, b[1] + e[1] * R)


def manhattan(points, parametric=False):
    route = ext.Component(f"route{next(NAMES)}", technology=TECHNOLOGY)
    pts = _corners(points)
    first = math.degrees(math.atan2(pts[1][1] - pts[0][1], pts[1][0] - pts[0][0]))
    last = math.degrees(math.atan2(pts[-1][1] - pts[-2][1], pts[-1][0] - pts[-2][0]))
    route.add_port(ext.Port(pts[0], first, SPEC), "P0")
    route.add_port(ext.Port(pts[-1], last + 180, SPEC), "P1")
    _fill(route, pts)
    if parametric:
        route.parametric_function = "route"
    return route


def through(start, waypoints, end):
    """The Manhattan polyline from `start` through segment midpoints to `end`."""
    points = [tuple(start)]
    along_x = None
    for q in [tuple(w) for w in waypoints] + [tuple(end)]:
        p = points[-1]
        if abs(p[1] - q[1]) < 1e-9:
            along_x = True
        elif abs(p[0] - q[0]) < 1e-9:
            along_x = False
        else:
            points.append((q[0], p[1]) if along_x in (True, None) else (p[0], q[1]))
            along_x = not along_x if along_x is not None else False
        points.append(q)
    return points


def measure(component):
    return ext._route_length(component, None, SPEC)


class Callbacks:
    """build_route, reroute and restore over plain path sections, counting the calls."""

    def __init__(self, routes):
        self.routes = routes
        self.saved = [list(r.references) for r in routes]
        self.calls = 0

    def build_route(self, a, b, radius):
        self.calls += 1
        mid = (a.center[0] + b.center[0]) / 2
        return manhattan([a.center, (mid, a.center[1]), (mid, b.center[1]), b.center], parametric=True)

    def reroute(self, component, waypoints):
        self.calls += 1
        component.remove(*component.references)
        _fill(component, through(component.ports["P0"].center, waypoints, component.ports["P1"].center))
        return True

    def restore(self, net):
        self.calls += 1
        route = self.routes[net]
        route.remove(*route.references)
        for reference in self.saved[net]:
            route.add_reference(reference)
        return True


def match(routes, targets, callbacks, *, radii=R, parametric=None, obstacles=(), container=None, bends=0,
          spacing=4.0, min_gap=0.0, tolerance=0.01, measure_function=measure):
    radii = None if radii is None else [radii] * len(routes)
    return ext._match_geometry(routes, targets, radii, parametric, container, list(obstacles), measure_function,
                               callbacks.build_route, callbacks.reroute, callbacks.restore, tolerance, 1.0, spacing,
                               bends, 1.0, min_gap)


def snapshot(routes):
    """Each route's references (kept alive, so the same core objects give the same wrappers) and length."""
    return [(list(route.references), measure(route)) for route in routes]


def unchanged(before, routes):
    after = snapshot(routes)
    return all(len(a) == len(b) and all(x is y for x, y in zip(a, b)) and la == pytest.approx(lb)
               for (a, la), (b, lb) in zip(before, after))


def parallel_routes(levels=(0.0, 10.0, 20.0), length=300.0):
    return [manhattan([(0, y), (length, y)]) for y in levels]


def gds_lengths(routes, tmp_path):
    """Route lengths from the exported polygons: area over width (independent of our measure)."""
    gdstk = pytest.importorskip("gdstk")
    lengths = []
    for i, route in enumerate(routes):
        top = ext.Component(f"top{i}", technology=TECHNOLOGY)
        top.add_reference(ext.Reference(route))
        path = tmp_path / f"r{i}.gds"
        top.write_gds(str(path))
        library = gdstk.read_gds(str(path))
        cell = [c for c in library.top_level() if c.name == f"top{i}"][0]
        layer, datatype = CORE_LAYER
        polygons = cell.get_polygons(layer=layer, datatype=datatype)
        merged = gdstk.boolean(polygons, [], "or")
        lengths.append(sum(p.area() for p in merged) / CORE_WIDTH)
    return lengths


def test_arguments_are_checked():
    routes = parallel_routes()
    callbacks = Callbacks(routes)
    args = [routes, [1, 2, 3], None, None, None, [], measure, callbacks.build_route, callbacks.reroute,
            callbacks.restore, 0.01, 1.0, 2.0, 0, 1.0, 0.0]
    for count in (15, 17):
        with pytest.raises(RuntimeError, match=r"^Expected 16 arguments\.$"):
            ext._match_geometry(*(args + [0.0])[:count])
    cases = [
        (0, [routes[0], ext.Port((0, 0), 0, SPEC)], TypeError, r"^Each route must be a Component instance\.$"),
        (0, [routes[0], ext.Component.__new__(ext.Component)], RuntimeError,
         r"^'kelvara.Component' object is not initialized\.$"),
        (0, 3, TypeError, r"^'routes' must be a sequence of components\.$"),
        (11, (1, 2, 3), TypeError, r"^A straight index must be a number or a pair of numbers \(x, y\)\.$"),
        (14, "1", TypeError, r"^A straight index must be a number"),
        (14, 1 + 2j, TypeError, r"^A straight index must be a number"),
        (5, "box", TypeError, r"^Obstacles must be 2D structures, components, references, or sequences of those\.$"),
    ]
    for index, value, error, message in cases:
        bad = list(args)
        bad[index] = value
        with pytest.raises(error, match=message):
            ext._match_geometry(*bad)
    assert callbacks.calls == 0


def test_cluster_of_parallel_routes(tmp_path):
    routes = parallel_routes()
    targets = [330.0, 340.0, 350.0]
    callbacks = Callbacks(routes)
    result = match(routes, targets, callbacks)
    assert list(result) == ["handled", "notes", "targets", "added_bends", "bend_census", "changed"]
    assert result["handled"], result["notes"]
    assert result["notes"] == "cluster[3] axis0 - @ 150"
    assert result["changed"] == [True, True, True]
    assert result["targets"] == targets
    assert result["added_bends"] == [4, 4, 4]
    for route, target in zip(routes, targets):
        assert measure(route) == pytest.approx(target, abs=0.01)
    for length, target in zip(gds_lengths(routes, tmp_path), targets):
        assert length == pytest.approx(target, abs=0.1)  # arcs are drawn as chords
    assert ext._route_collisions(routes, [], None, 0.0) == ([], [])


def test_cluster_passes_klayout_overlap_and_space_checks(tmp_path):
    db = pytest.importorskip("klayout.db")
    routes = parallel_routes()
    result = match(routes, [330.0, 340.0, 350.0], Callbacks(routes), min_gap=1.0)
    assert result["handled"], result["notes"]
    top = ext.Component("top", technology=TECHNOLOGY)
    for route in routes:
        top.add_reference(ext.Reference(route))
    path = tmp_path / "top.gds"
    top.write_gds(str(path))
    layout = db.Layout()
    layout.read(str(path))
    cell = layout.top_cell()
    layer = layout.find_layer(*CORE_LAYER)
    regions = []
    for inst in cell.each_inst():
        region = db.Region(layout.cell(inst.cell_index).begin_shapes_rec(layer))
        region.transform(inst.trans)
        regions.append(region.merged())
    for i in range(len(regions)):
        for j in range(i + 1, len(regions)):
            assert (regions[i] & regions[j]).is_empty()
            gap = regions[i].separation_check(regions[j], int(round(1.0 / layout.dbu)))
            assert gap.is_empty()


def test_u_shift_of_a_parametric_route():
    route = manhattan([(0, 0), (0, 40), (60, 40), (60, 0)], parametric=True)
    before = measure(route)
    callbacks = Callbacks([route])
    result = match([route], [before + 20], callbacks, parametric=[1], spacing=100.0)
    assert result["handled"], result["notes"]
    assert result["notes"] == "r0: u-shift"
    assert result["changed"] == [True]
    assert measure(route) == pytest.approx(before + 20, abs=0.01)
    assert result["added_bends"] == [0]


def test_equal_bends_fan_rides_private_buses():
    routes = [manhattan([(0, y0), (200, y0), (200, y1), (400, y1)]) for y0, y1 in ((0, 30), (10, 40), (20, 50))]
    callbacks = Callbacks(routes)
    result = match(routes, [0.0, 0.0, 0.0], callbacks, bends=2)
    assert result["handled"], result["notes"]
    assert result["notes"].startswith("ride_bus T=") and result["notes"].endswith(" up=3 down=0")
    target = result["targets"][0]
    assert result["targets"] == [target] * 3
    assert result["changed"] == [True] * 3
    assert result["bend_census"] == [{"bend90_r5": 4}] * 3
    for route in routes:
        assert measure(route) == pytest.approx(target, abs=0.01)


def test_group_put_back_when_one_route_is_too_long():
    routes = parallel_routes()
    before = snapshot(routes)
    callbacks = Callbacks(routes)
    result = match(routes, [330.0, 299.0, 350.0], callbacks)
    assert not result["handled"]
    assert "r1: target below current length" in result["notes"]
    assert result["notes"].endswith("REVERTED (group incomplete)")
    assert result["changed"] == [False] * 3
    assert result["added_bends"] == [0] * 3
    assert unchanged(before, routes)


@pytest.mark.parametrize("fail_at", [2, 5])  # while measuring; inside the second insert's search
def test_raising_measure_stops_and_puts_routes_back(fail_at):
    routes = parallel_routes()
    before = snapshot(routes)
    callbacks = Callbacks(routes)
    calls = {"n": 0, "others": None}

    def failing(component):
        calls["n"] += 1
        if calls["n"] == fail_at:
            calls["others"] = callbacks.calls
            raise ValueError("measure broke")
        return measure(component)

    with pytest.raises(ValueError, match="^measure broke$"):
        match(routes, [330.0, 340.0, 350.0], callbacks, measure_function=failing)
    # Nothing called Python while the exception was pending.
    assert calls["n"] == fail_at
    assert callbacks.calls == calls["others"]
    assert unchanged(before, routes)


def test_raising_measure_still_restores_a_shifted_route():
    # Route 0 is u-shifted first; measuring route 1 for its own shift then raises.
    routes = [manhattan([(x, 0), (x, 40), (x + 60, 40), (x + 60, 0)], parametric=True) for x in (0, 200)]
    before = snapshot(routes)
    targets = [measure(route) + 20 for route in routes]
    calls = {"n": 0}

    def failing(component):
        if component.name == routes[1].name:
            calls["n"] += 1
            if calls["n"] == 2:
                raise ValueError("measure broke")
        return measure(component)

    with pytest.raises(ValueError, match="^measure broke$"):
        match(routes, targets, Callbacks(routes), parametric=[1, 1], spacing=100.0, measure_function=failing)
    assert unchanged(before, routes)


def test_equal_added_targets_and_untouched_group():
    routes = parallel_routes(levels=(0.0, 50.0))
    result = match(routes, [100.0, 102.0], Callbacks(routes), radii=None, bends=1, tolerance=1e9)
    assert result["targets"] == pytest.approx([126.5, 128.5])
    assert result["handled"] and result["notes"] == "ok"
    assert result["changed"] == [False, False]
    assert result["bend_census"] == [{}, {}]


def test_census_gives_each_route_one_insert():
    routes = [manhattan([(0, 0), (150, 0), (150, 30), (400, 30)]), manhattan([(0, -60), (400, -60)])]
    result = match(routes, [0.0, 0.0], Callbacks(routes), bends=2)
    assert result["handled"], result["notes"]
    assert result["notes"].startswith("bend_count K=6 T=")
    assert result["notes"].endswith("; r0: +4 bends (trombone); r1: +6 bends (staircase)")
    assert result["added_bends"] == [4, 6]
    assert result["bend_census"] == [{"bend90_r5": 6}] * 2
    target = result["targets"][0]
    assert result["targets"] == [target] * 2
    for route in routes:
        assert measure(route) == pytest.approx(target, abs=0.01)


def _below():
    return ext.Rectangle((100, -60), (200, -5))


def _holder():
    """A container placing, 500 to the right, a device whose own box lies below the routes."""
    device = ext.Component("device", technology=TECHNOLOGY)
    device.add((9, 0), _below())
    holder = ext.Component("holder", technology=TECHNOLOGY)
    holder.add_reference(ext.Reference(device, (500, 0)))
    return holder


@pytest.mark.parametrize("obstacles, container, notes", [
    ([_below()], None, "cluster[3] axis0 + @ 150"),
    ([], _holder(), "cluster[3] axis0 + @ 150"),  # boxes in the device's own coordinates
    ([], "not a component", "cluster[3] axis0 - @ 150"),
    # A nested obstacle is collided with but gives no box: the inserts go into it and are taken back.
    ([[_below()]], None, "cluster[3] axis0 - @ 150; r0: REVERTED (collision); r1: REVERTED (collision); "
                         "r2: REVERTED (collision); REVERTED (group incomplete)"),
])
def test_obstacle_boxes_steer_the_inserts(obstacles, container, notes):
    routes = parallel_routes()
    before = snapshot(routes)
    result = match(routes, [330.0, 340.0, 350.0], Callbacks(routes), obstacles=obstacles, container=container)
    assert result["notes"] == notes
    assert result["handled"] == ("REVERTED" not in notes)
    if not result["handled"]:
        assert unchanged(before, routes)
