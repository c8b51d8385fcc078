"""The public routing functions: section factories, route, route_auto, route_metal, match_path_lengths."""
import doctest
import math
import pathlib
import re

import pytest
import shapely
from shapely.geometry import Point as ShapelyPoint
from shapely.geometry import Polygon as ShapelyPolygon

import kelvara as kr
import kelvara.routing
from kelvara import extension as ext
from route_fixtures import route_regions

klayout_db = pytest.importorskip("klayout.db")

pytestmark = pytest.mark.filterwarnings("ignore:The following components have been renamed")

TECH = kr.basic_technology()
SPEC = TECH.ports["Strip"]
CORE = (2, 0)


def test_docstring_examples():
    result = doctest.testmod(kelvara.routing, extraglobs={"kr": kr}, optionflags=doctest.ELLIPSIS)
    assert result.attempted >= 7 and result.failed == 0


def region(structures):
    polygons = [ShapelyPolygon(s.to_polygon().vertices).buffer(0) for s in structures]
    return shapely.union_all(polygons) if polygons else shapely.Polygon()


def layer_regions(component):
    return {layer: region(component.get_structures(layer)) for layer in component.layers()}


def same_geometry(a, b):
    ra, rb = layer_regions(a), layer_regions(b)
    assert set(ra) == set(rb)
    for layer in ra:
        assert ra[layer].symmetric_difference(rb[layer]).area < 1e-6, layer


# ---------------------------------------------------------------------------------------------
# Section factories


@pytest.mark.parametrize("make, end, direction", [
    (lambda: kr.straight_section(port_spec=SPEC, length=12.5), (12.5, 0), 180),
    (lambda: kr.bend_section(port_spec=SPEC, angle=90, radius=5), (5, 5), 270),
    (lambda: kr.bend_section(port_spec=SPEC, angle=-90, radius=5), (5, -5), 90),
    (lambda: kr.bend_section(port_spec=SPEC, angle=30, radius=10), (5, 10 - 10 * math.cos(math.radians(30))), 210),
    (lambda: kr.bend_section(port_spec=SPEC, angle=90, radius=10, euler_fraction=0.5), (10, 10), 270),
    (lambda: kr.s_bend_section(port_spec=SPEC, length=20, offset=-4), (20, -4), 180),
])
def test_sections_have_two_connectable_ports(make, end, direction):
    c = make()
    assert sorted(c.ports) == ["P0", "P1"]
    assert tuple(c.ports["P0"].center) == (0, 0) and c.ports["P0"].input_direction == 0
    assert tuple(c.ports["P1"].center) == pytest.approx(end, abs=1e-3)
    assert c.ports["P1"].input_direction % 360 == pytest.approx(direction)
    # Every path profile is drawn, and the core strip is one piece from port to port.
    assert {tuple(layer) for _, _, layer in SPEC.path_profiles} <= set(c.layers())
    core = region(c.get_structures(CORE))
    assert core.geom_type == "Polygon"
    for name in ("P0", "P1"):  # within the snapping of the port to the grid
        assert core.distance(ShapelyPoint(tuple(c.ports[name].center))) < 1e-3


def test_euler_bend_differs_from_the_circular_one():
    circular = region(kr.bend_section(port_spec=SPEC, angle=90, radius=10).get_structures(CORE))
    euler = region(kr.bend_section(port_spec=SPEC, angle=90, radius=10, euler_fraction=0.5).get_structures(CORE))
    assert circular.symmetric_difference(euler).area > 0.1


def test_default_radius_comes_from_the_port_spec():
    spec = kr.PortSpec("wide", 2.0, (-1, 1), default_radius=7, path_profiles=[(0.5, 0, (2, 0))])
    c = kr.bend_section(port_spec=spec, angle=90)
    assert tuple(c.ports["P1"].center) == pytest.approx((7, 7))
    route = kr.route(kr.Port((0, 0), 180, spec), kr.Port((30, 30), 270, spec))
    ends = {tuple(r.component.ports["P1"].center) for r in route.references if r.component.name == "bend"}
    assert ends == {(7, 7)}
    assert SPEC.default_radius == 0
    with pytest.raises(ValueError, match="^Argument 'radius' is needed: the port specification has no default"):
        kr.route(kr.Port((0, 0), 180, SPEC), kr.Port((30, 30), 270, SPEC))


# ---------------------------------------------------------------------------------------------
# route


def private_route(start, end, radius, waypoints=()):
    """The same route through the private function with the default sections."""
    sections = kelvara.routing._Sections(SPEC, radius, TECH, None, None, None)
    c = kr.Component("route", technology=TECH)
    c.add_port(kelvara.routing._reversed(start), "P0")
    c.add_port(kelvara.routing._reversed(end), "P1")
    return ext._route(c, radius, [(x, y, -1.0) for x, y in waypoints], sections.route_straight, {},
                      sections.route_bend, {}, sections.route_s_bend, {})


ROUTE_CASES = [
    (((0, 0), 0), ((60, 0), 180), ()),
    (((0, 0), 0), ((60, 3), 180), ()),
    (((0, 0), 0), ((40, 30), 270), ()),
    (((0, 0), 0), ((-30, 40), 0), ()),
    (((0, 0), 0), ((100, 40), 180), ((50, 20),)),
    (((0, 0), 90), ((60, 60), 90), ()),
]


@pytest.mark.parametrize("a, b, waypoints", ROUTE_CASES)
def test_route_matches_the_private_route_and_either_order(a, b, waypoints):
    start, end = kr.Port(*a, SPEC), kr.Port(*b, SPEC)
    forward = kr.route(start, end, radius=5, waypoints=waypoints)
    if tuple(a[0]) <= tuple(b[0]):
        same_geometry(forward, private_route(start, end, 5, waypoints))
    backward = kr.route(end, start, radius=5, waypoints=waypoints[::-1])
    same_geometry(forward, backward)
    # P0 sits on the first port given, and both ends connect to the ports they were asked to.
    assert forward.ports["P0"].is_connected_to(start) and forward.ports["P1"].is_connected_to(end)
    assert backward.ports["P0"].is_connected_to(end) and backward.ports["P1"].is_connected_to(start)
    core = region(forward.get_structures(CORE))
    assert core.geom_type == "Polygon"
    assert core.distance(ShapelyPoint(a[0])) < 1e-6 and core.distance(ShapelyPoint(b[0])) < 1e-6


def test_route_from_reference_ports_and_directed_waypoints():
    pad = kr.Component("pad", technology=TECH)
    pad.add_port(kr.Port((0, 0), 180, SPEC), "out")
    a = kr.Reference(pad, (0, 0))
    b = kr.Reference(pad, (80, 40), rotation=180)
    r = kr.route((a, "out"), (b, "out", 0), radius=5, waypoints=[(40, 20, 90)])
    assert r.ports["P0"].is_connected_to(a.get_ports("out")[0])
    assert r.ports["P1"].is_connected_to(b.get_ports("out")[0])


def test_route_with_own_factories_of_any_port_names():
    calls = []

    def straight(*, port_spec, length):
        calls.append(("straight", length))
        c = kr.Component("s", technology=TECH)
        c.add(CORE, kr.Path((0, 0), 0.5).segment((length, 0)))
        c.add_port(kr.Port((0, 0), 0, port_spec), "in")
        c.add_port(kr.Port((length, 0), 180, port_spec), "out")
        return c

    r = kr.route(kr.Port((0, 0), 180, SPEC), kr.Port((30, 0), 0, SPEC), radius=5, straight=straight)
    assert calls == [("straight", 30.0)]
    assert region(r.get_structures(CORE)).length == pytest.approx(2 * 30 + 1, abs=1e-6)


# ---------------------------------------------------------------------------------------------
# route_auto


def rows(n, pitch=10.0, dx=200.0, dy=40.0):
    """Two rows of n pad ports facing each other, the right row shifted up by dy."""
    top = kr.Component("top", technology=TECH)
    pad = kr.Component("pad", technology=TECH)
    pad.add((1, 0), kr.Rectangle((-2, -1), (0, 1)))
    pad.add_port(kr.Port((0, 0), 180, SPEC), "P0")
    left = [top.add_reference(kr.Reference(pad, (0, i * pitch))) for i in range(n)]
    right = [top.add_reference(kr.Reference(pad, (dx, dy + i * pitch), rotation=180)) for i in range(n)]
    return top, [((a, "P0"), (b, "P0")) for a, b in zip(left, right)]



@pytest.mark.parametrize("n, bends, offset, gap", [
    # Half a micrometre of clearance on each route keeps the cores 2 apart at least.
    (8, "equal", 0.5, 2.0),
    # Every net takes a trombone: one nest on the legs after the risers, which the router laid
    # closer than the gap between the claddings (not the cores).
    (8, "equal_added", 0.5, 2.0),
    (16, "equal_added", 0.5, 2.0),
    # At the router's own clearance the risers of all 32 nets fit between the block and the ports
    # (their cores 1.5 apart).
    (32, "equal", 0.0, 1.5),
])
def test_rows_with_an_obstacle_route_and_match(tmp_path, n, bends, offset, gap):
    top, nets = rows(n)
    block = kr.Rectangle((95, -30), (105, 10))
    group = kr.PathLengthMatching(bends=bends, min_gap=2.0)
    report = kr.route_auto(top, nets, radius=5, grid_size=1, obstacles=[block], matching=[group],
                           collision_offset=offset)
    assert report.routed == n and report.crossings == 0, report.failed
    (matched,) = report.matching
    assert matched["handled"], matched["notes"]
    assert max(matched["lengths"]) - min(matched["lengths"]) <= group.tolerance
    if bends == "equal_added":
        assert matched["added_bends"] == [4] * n
    # shapely on the written polygons: one strip per net, ends on its ports, nothing overlaps.
    cores = []
    for (a, b), pieces in zip(nets, report.routes):
        core = region([s for r in pieces for s in r.get_structures(CORE)])
        assert core.geom_type == "Polygon"
        for end in (a, b):
            assert core.distance(ShapelyPoint(tuple(end[0].get_ports("P0")[0].center))) < 1e-5
        cores.append(core)
    outline = ShapelyPolygon([(95, -30), (105, -30), (105, 10), (95, 10)])
    for i, core in enumerate(cores):
        assert not core.intersects(outline)
        for other in cores[i + 1:]:
            assert core.distance(other) >= gap - 1e-6
    # klayout on the GDSII: no overlap between nets and the asked spacing between their cores.
    dbu, regions = route_regions(top, tmp_path, (CORE, (1, 0)))
    per_net = [regions[(CORE, k)] for k in range(n)]
    for i, core in enumerate(per_net):
        assert core.count() == 1
        for other in per_net[i + 1:]:
            assert (core & other).is_empty()
            assert core.separation_check(other, round(gap / dbu)).is_empty()
    for (a, b), core in zip(nets, per_net):
        for end in (a, b):
            x, y = end[0].get_ports("P0")[0].center
            probe = klayout_db.Region(klayout_db.Box(round(x / dbu) - 1, round(y / dbu) - 1,
                                                     round(x / dbu) + 1, round(y / dbu) + 1))
            assert not (core & probe).is_empty()


def fan(n, pitch=10.0, end_pitch=16.0, length=150.0):
    """n nets spreading from a row of pitch `pitch` to a row of pitch `end_pitch`, `length` further on."""
    top = kr.Component("top", technology=TECH)
    pad = kr.Component("pad", technology=TECH)
    pad.add((1, 0), kr.Rectangle((-2, -1), (0, 1)))
    pad.add_port(kr.Port((0, 0), 180, SPEC), "P0")
    left = [top.add_reference(kr.Reference(pad, (0, i * pitch))) for i in range(n)]
    right = [top.add_reference(kr.Reference(pad, (length, i * end_pitch), rotation=180)) for i in range(n)]
    return top, [((a, "P0"), (b, "P0")) for a, b in zip(left, right)]


def net_cores(nets, routes):
    """Per net the merged core of its route pieces, checked to be one strip ending on both ports."""
    cores = []
    for (a, b), pieces in zip(nets, routes):
        core = region([s for r in pieces for s in r.get_structures(CORE)])
        assert core.geom_type == "Polygon"
        for end in (a, b):
            assert core.distance(ShapelyPoint(tuple(end[0].get_ports("P0")[0].center))) < 1e-5
        cores.append(core)
    return cores


def assert_apart(nets, cores):
    """No core overlaps another net's core or reaches another net's port ends (the port's mouth,
    a core width across it)."""
    half = SPEC.path_profiles[0][0] / 2
    for i, core in enumerate(cores):
        for j, ((a, b), other) in enumerate(zip(nets, cores)):
            if j == i:
                continue
            assert core.intersection(other).area < 1e-9, (i, j)
            for end in (a, b):
                port = end[0].get_ports("P0")[0]
                (x, y), angle = port.center, math.radians(port.input_direction)
                dx, dy = -math.sin(angle) * half, math.cos(angle) * half
                mouth = shapely.LineString([(x - dx, y - dy), (x + dx, y + dy)])
                assert core.distance(mouth) > 0, (i, j)


@pytest.mark.parametrize("radius", [15, 20])
def test_45_degree_bends_off_the_grid_join_their_diagonals(radius):
    # The bends' diagonal ends fall between grid points: the straights between them run exactly
    # from one to the next.
    top, nets = fan(4, pitch=20, end_pitch=40, length=300)
    bend45 = kr.bend_section(port_spec=SPEC, angle=45, radius=radius, technology=TECH)
    report = kr.route_auto(top, nets, radius=radius, grid_size=1, bend45=bend45)
    assert report.routed == 4, report.failed
    assert sum(net["num_bends_45"] for net in report.nets) > 0
    assert_apart(nets, net_cores(nets, report.routes))


def straight_along_x(*, port_spec, length):
    return kr.straight_section(port_spec=port_spec, length=length, technology=TECH)


@pytest.mark.parametrize("layout, radius", [
    (lambda: rows(1, pitch=20, dx=400, dy=67), 5),
    (lambda: fan(2, pitch=20, end_pitch=60, length=150), 15),
])
def test_users_straight_turned_onto_a_diagonal_joins_the_45_degree_bends(layout, radius):
    # The user's straight is drawn along +x: turned by 45 degrees its end port snaps to a grid
    # point next to the following bend's port. The route is the one the default straights make.
    bend45 = kr.bend_section(port_spec=SPEC, angle=45, radius=radius, technology=TECH)
    cores = []
    for straight in (None, straight_along_x):
        top, nets = layout()
        report = kr.route_auto(top, nets, radius=radius, grid_size=1, bend45=bend45, straight=straight)
        assert report.routed == len(nets), report.failed
        assert sum(net["num_bends_45"] for net in report.nets) > 0
        cores.append(net_cores(nets, report.routes))
    for default, user in zip(*cores):
        assert default.symmetric_difference(user).area < 1e-6


def test_users_straight_of_another_length_on_a_diagonal_is_refused():
    # Two grid steps too long on the diagonals alone (the only lengths off the grid here).
    def longer(*, port_spec, length):
        if abs(length * 1000 - round(length * 1000)) > 1e-6:
            length += 0.002
        return kr.straight_section(port_spec=port_spec, length=length, technology=TECH)

    top, nets = rows(1, pitch=20, dx=400, dy=67)
    bend45 = kr.bend_section(port_spec=SPEC, angle=45, radius=5, technology=TECH)
    before = list(top.references)
    with pytest.raises(RuntimeError, match="are not connected"):
        kr.route_auto(top, nets, radius=5, grid_size=1, bend45=bend45, straight=longer)
    assert top.references == before


def test_no_core_is_laid_over_another_nets_port():
    # The far row shifted down: routes loop round the bundle along the near row's port column,
    # where each port is its own routing point and must still be kept for its net.
    top, nets = rows(6, pitch=20.0, dx=200.0, dy=-60.0)
    report = kr.route_auto(top, nets, radius=5, grid_size=1)
    assert report.routed == 6
    assert_apart(nets, net_cores(nets, report.routes))


FAN_BLOCK = [(40, -60), (110, -60), (110, -40), (40, -40)]


@pytest.mark.parametrize("n, bends, min_gap, block", [
    (8, "free", None, True), (8, "equal_added", None, True), (8, "equal", None, True),
    # A spacing floor between the outlines; the router keeps the same clearance.
    (8, "free", 2.5, True), (8, "equal_added", 2.5, True),
    # Too many for a nest at the loop pitch: the arms' centre lines a gap plus a cladding apart.
    (12, "equal_added", 2.5, False),
    # One nest of sixteen is too wide for the legs: two nests, below and above the bundle.
    (16, "equal_added", None, False),
])
def test_dense_fan_matches_under_every_bend_contract(n, bends, min_gap, block):
    # Nets 10 um apart: the short ones can only grow as nests of trombones.
    top, nets = fan(n)
    group = kr.PathLengthMatching(bends=bends, min_gap=min_gap)
    # Half a micrometre of clearance on each route keeps the cores 2 apart at least.
    offset = 0.5 if min_gap is None else min_gap / 2
    report = kr.route_auto(top, nets, radius=5, grid_size=1, matching=[group],
                           obstacles=[kr.Polygon(FAN_BLOCK)] if block else None, collision_offset=offset)
    assert report.routed == n and report.crossings == 0, report.failed
    (matched,) = report.matching
    assert matched["handled"], matched["notes"]
    (target,) = set(matched["targets"])
    assert all(abs(length - target) <= group.tolerance for length in matched["lengths"])
    if bends == "equal":
        assert len({tuple(sorted(c.items())) for c in matched["bend_census"]}) == 1
    elif bends == "equal_added":
        assert len(set(matched["added_bends"])) == 1 and matched["added_bends"][0] >= 4
    cores = net_cores(nets, report.routes)
    # A strip's area over its width is its centre-line length (to the arcs' polygon error, well
    # below the smallest insert): the lengths agree on the drawing too.
    drawn = [core.area / SPEC.path_profiles[0][0] for core in cores]
    assert max(drawn) - min(drawn) < 0.2
    assert drawn == pytest.approx(matched["lengths"], abs=0.2)
    obstacle = ShapelyPolygon(FAN_BLOCK)
    # The spacing floor holds between the cores, which the routes' collisions are taken on.
    floor = 2.0 if min_gap is None else min_gap
    for i, core in enumerate(cores):
        assert not (block and core.intersects(obstacle))
        for other in cores[i + 1:]:
            assert core.distance(other) >= floor - 1e-6


def test_spacing_floor_on_the_cores_alone_nests_the_arms_a_gap_plus_a_core_apart():
    # Collisions and the floor taken on the cores only: the claddings may overlap, so a nest too
    # wide for the legs at the loop pitch fits with its arms' centre lines a gap plus a core apart.
    top, nets = fan(12, length=100.0)
    group = kr.PathLengthMatching(bends="equal_added", min_gap=2.5)
    report = kr.route_auto(top, nets, radius=5, grid_size=1, matching=[group], collision_layers=[CORE],
                           collision_offset=1.25)
    assert report.routed == 12 and report.crossings == 0, report.failed
    (matched,) = report.matching
    assert matched["handled"], matched["notes"]
    assert matched["added_bends"] == [4] * 12
    cores = net_cores(nets, report.routes)
    assert [core.area / SPEC.path_profiles[0][0] for core in cores] == pytest.approx(matched["lengths"], abs=0.2)
    for i, core in enumerate(cores):
        for other in cores[i + 1:]:
            assert core.distance(other) >= 2.5 - 1e-6


@pytest.fixture(scope="module")
def packed_closest():
    """The distance between the closest two cores of a fan as the router packs it without matching,
    once per fan for the module. The router lays the nets one after another from the lowest, each
    against those below it, and a fan's higher nets take the longest searches: the lower half of
    the fan, routed alone, is laid as in the whole fan, where its jogs are already packed as close
    as the router packs them. Its closest two cores are two of the whole fan's, so a bound taken
    from them is never looser than the whole fan's."""
    closest = {}

    def of(n, end_pitch, length):
        if (n, end_pitch, length) not in closest:
            top, nets = fan(n // 2, end_pitch=end_pitch, length=length)
            routed = net_cores(nets, kr.route_auto(top, nets, radius=5, grid_size=1).routes)
            closest[n, end_pitch, length] = min(a.distance(b) for i, a in enumerate(routed) for b in routed[i + 1:])
        return closest[n, end_pitch, length]

    return of


@pytest.mark.parametrize("n, end_pitch, length, bends, added", [
    # The longest net is the target and the next one is short by less than a trombone, right above
    # the upper nest: it rides over that nest on a wide shallow dip.
    (16, 16.0, 150.0, "free", [4] * 14 + [0, 0]),
    # The upper nets' longest legs are their jogs: the nests take the legs along the bundle.
    (12, 30.0, 200.0, "free", None),
    (12, 30.0, 200.0, "equal_added", [4] * 12),
])
def test_dense_fan_matches_past_the_one_nest_window(packed_closest, n, end_pitch, length, bends, added):
    # Nets as the router packs them, with no spacing floor asked: their jogs 1.5 apart between the cores.
    top, nets = fan(n, end_pitch=end_pitch, length=length)
    group = kr.PathLengthMatching(bends=bends)
    report = kr.route_auto(top, nets, radius=5, grid_size=1, matching=[group])
    assert report.routed == n and report.crossings == 0, report.failed
    (matched,) = report.matching
    assert matched["handled"], matched["notes"]
    (target,) = set(matched["targets"])
    assert all(abs(length - target) <= group.tolerance for length in matched["lengths"])
    if added is not None:
        assert matched["added_bends"] == added
    cores = net_cores(nets, report.routes)
    assert [core.area / SPEC.path_profiles[0][0] for core in cores] == pytest.approx(matched["lengths"], abs=0.2)
    closest = packed_closest(n, end_pitch, length)
    # Nothing overlaps, and no two cores come closer than the router put them.
    for i, core in enumerate(cores):
        for other in cores[i + 1:]:
            assert core.distance(other) >= closest - 1e-6


# Nested trombones on a leg: the innermost 2r + gap wide and each of the m - 1 others two gaps
# wider, plus r + 2 clear at both ends (r = 5, gap 5): 2 (m - 1) 5 + 15 + 14 um for m members.
# Split in two nests, the lower one reaching down crosses the nets below it that take other bends
# (the census plan gives the straight ones a staircase), and only a bus could even their census.
@pytest.mark.parametrize("n, grid, bends, notes", [
    (16, 1, "equal", "ride_bus: x budget exhausted (riser blocks overlap); "
                  "window: 14 nested trombones need a leg span of 159.0, the legs share 107.0; "
                  "window: two nests reverted (collision), blocked by r0, r1 beyond the nested legs"),
    # The upper nets' longest legs are their jogs; on the legs along the bundle two nests of
    # fifteen would need about 169 um each, on a 150 um fan.
    (32, 2, "free", "window: the group's legs do not share an axis"),
])
def test_fan_too_dense_to_match_says_why_and_keeps_the_routes(n, grid, bends, notes):
    top, nets = fan(n)
    group = kr.PathLengthMatching(bends=bends)
    report = kr.route_auto(top, nets, radius=5, grid_size=grid, matching=[group])
    assert report.routed == n and report.crossings == 0, report.failed
    (matched,) = report.matching
    assert not matched["handled"]
    assert matched["notes"].startswith(notes + "; ")
    assert matched["added_bends"] == [0] * n
    # Put back as routed: the first net runs straight, the last one is the longest.
    assert matched["lengths"][0] == pytest.approx(150.0)
    assert max(matched["lengths"]) == pytest.approx(matched["lengths"][-1])
    cores = net_cores(nets, report.routes)
    for i, core in enumerate(cores):
        assert core.area / SPEC.path_profiles[0][0] == pytest.approx(matched["lengths"][i], abs=0.2)
        for other in cores[i + 1:i + 3]:
            assert not core.intersects(other)


def private_route_auto(top, nets, radius, grid, matching=None, bend_cost=10.0):
    sections = kelvara.routing._Sections(SPEC, radius, TECH, None, None, None)
    bend = kr.bend_section(port_spec=SPEC, angle=90, radius=radius)
    layers = list(dict.fromkeys(tuple(layer) for _, _, layer in SPEC.path_profiles))
    groups = None if matching is None else [
        (i, g, 1.0, lambda c: ext._route_length(c, None, SPEC)) for i, g in enumerate(matching)]
    nets = [((a[0], a[1], 0), (b[0], b[1], 0)) for a, b in nets]
    return ext._route_auto(top, nets, bend, None, None, sections.auto_straight, {}, sections.auto_s_bend, {},
                           SPEC, [], -1, False, radius, grid, 1000000, 1.0, bend_cost, 10.0, 50.0, 0.0, 0, 0.0,
                           layers, 0.0, None, -1.0, 5, 1.0, True, True, False, groups)


@pytest.mark.parametrize("n, dy, matching, radius, grid, bend_cost", [
    (3, 20.0, None, 5, 1, 10.0),
    (4, -30.0, None, 5, 1, 10.0),
    (4, 40.0, [kr.PathLengthMatching()], 5, 1, 10.0),
    # A bend of 16 grid steps: the default bend cost is that of 16 steps.
    (3, 40.0, None, 8, 0.5, 16.0),
])
def test_route_auto_matches_the_private_call(n, dy, matching, radius, grid, bend_cost):
    top, nets = rows(n, dy=dy)
    report = kr.route_auto(top, nets, radius=radius, grid_size=grid, matching=matching)
    other, other_nets = rows(n, dy=dy)
    statistics = private_route_auto(other, other_nets, radius, grid, matching, bend_cost)
    mine = {k: v for k, v in report.statistics.items() if not k.endswith("_us") and k != "routes"}
    theirs = {k: v for k, v in statistics.items() if not k.endswith("_us") and k != "routes"}
    assert mine == theirs
    same_geometry(top, other)


@pytest.mark.parametrize("radius, grid", [(20, 1), (10, 0.5), (5, 0.25)])
def test_default_bend_cost_keeps_facing_ports_on_a_straight_line(radius, grid):
    # A bend spans radius / grid steps along and across: past 10 steps, four bends at a fixed cost
    # of 10 cost less than the straight steps they span, and each net zigzags along its line.
    top, nets = rows(2, pitch=50.0, dx=400.0, dy=0.0)
    report = kr.route_auto(top, nets, radius=radius, grid_size=grid)
    assert report.routed == 2
    for pieces in report.routes:
        assert [p.component.name for r in pieces for p in r.component.references] == ["straight"]
        assert ext._route_length(pieces[0].component, None, SPEC) == pytest.approx(400.0)
    top, nets = rows(2, pitch=50.0, dx=400.0, dy=0.0)
    zigzag = kr.route_auto(top, nets, radius=radius, grid_size=grid, bend_cost=10)
    assert all(net["num_bends_90"] >= 8 for net in zigzag.nets)


@pytest.mark.parametrize("radius, grid", [(5, 1), (24, 1), (10, 0.5), (40, 1)])
def test_default_bend45_cost_keeps_facing_ports_on_a_straight_line(radius, grid):
    # A 45-degree bend spans radius * sin 45 / grid steps along: past 14 steps, four of them at a
    # fixed cost of 10 would zigzag along the line.
    top, nets = rows(2, pitch=50.0, dx=400.0, dy=0.0)
    bend45 = kr.bend_section(port_spec=SPEC, angle=45, radius=radius)
    report = kr.route_auto(top, nets, radius=radius, grid_size=grid, bend45=bend45)
    assert report.routed == 2
    for pieces in report.routes:
        assert [p.component.name for r in pieces for p in r.component.references] == ["straight"]
    if radius / grid > 20:
        top, nets = rows(2, pitch=50.0, dx=400.0, dy=0.0)
        zigzag = kr.route_auto(top, nets, radius=radius, grid_size=grid, bend45=bend45, bend45_cost=10)
        assert all(net["num_bends_45"] >= 8 for net in zigzag.nets)


def test_route_auto_takes_ports_in_either_order_and_as_port_objects():
    top, nets = rows(3)
    flipped = [(b[0].get_ports("P0")[0], a) for a, b in nets]
    report = kr.route_auto(top, flipped, radius=5, grid_size=1)
    assert report.routed == 3 and all(report.routes)
    assert "3 of 3 nets routed" in repr(report)


# ---------------------------------------------------------------------------------------------
# match_path_lengths


def straight_routes(levels=(0.0, 20.0, 40.0), length=300.0):
    return [kr.route(kr.Port((0, y), 180, SPEC), kr.Port((length, y), 0, SPEC), radius=5) for y in levels]


def sub_route(a, b, radius):
    """A piece to splice into a route, marked as a sub-route as match_path_lengths marks its own."""
    made = kr.route(a, b, radius=radius)
    made.parametric_function = kelvara.routing._SUB_ROUTE_FUNCTION
    return made


@pytest.mark.parametrize("bends", ["free", "equal_added"])
def test_match_path_lengths_matches_the_private_call(bends):
    targets = [330.0, 340.0, 350.0]
    mine = straight_routes()
    report = kr.match_path_lengths(mine, kr.PathLengthMatching(target=targets, bends=bends, tolerance=0.01),
                                   radius=5)
    theirs = straight_routes()
    saved = [list(r.references) for r in theirs]
    sections = kelvara.routing._Sections(SPEC, 5, TECH, None, None, None)

    def reroute(component, waypoints):
        component.remove(*component.references)
        ext._route(component, 5, [(x, y, -1.0) for x, y in waypoints], sections.route_straight, {},
                   sections.route_bend, {}, sections.route_s_bend, {})
        return True

    def restore(net):
        theirs[net].remove(*theirs[net].references)
        for reference in saved[net]:
            theirs[net].add_reference(reference)
        return True

    private = ext._match_geometry(
        theirs, targets, [5.0] * 3, [1] * 3, None, [], lambda c: ext._route_length(c, None, None),
        sub_route, reroute, restore, 0.01, 1.0, 2 * SPEC.width,
        {"free": 0, "equal_added": 1}[bends], 1.0, 0.0)
    assert {k: v for k, v in report.items() if k != "lengths"} == private
    assert report["lengths"] == pytest.approx([ext._route_length(r, None, None) for r in theirs])
    for a, b in zip(mine, theirs):
        same_geometry(a, b)
    if report["handled"]:
        assert [ext._route_length(r, None, None) for r in mine] == pytest.approx(report["targets"], abs=0.01)


BUNDLE_BLOCK = [(60, -60), (140, -60), (140, -40), (60, -40)]


@pytest.mark.parametrize("n, bends", [(n, bends) for n in (4, 8, 16) for bends in ("free", "equal_added", "equal")])
def test_match_path_lengths_on_a_dense_bundle(n, bends):
    # Straight routes 10 um apart, each 6 um longer than the one below: the short ones can only
    # grow as one nest of trombones, whatever the bend contract.
    routes = [kr.route(kr.Port((0, 10 * k), 180, SPEC), kr.Port((200 + 6 * k, 10 * k), 0, SPEC), radius=5)
              for k in range(n)]
    ends = [[tuple(r.ports[name].center) for name in ("P0", "P1")] for r in routes]
    group = kr.PathLengthMatching(bends=bends)
    report = kr.match_path_lengths(routes, group, radius=5, obstacles=[kr.Polygon(BUNDLE_BLOCK)])
    assert report["handled"], report["notes"]
    (target,) = set(report["targets"])
    assert all(abs(length - target) <= group.tolerance for length in report["lengths"])
    added = report["added_bends"]
    if bends == "free":
        assert added[-1] == 0 and all(a % 4 == 0 and a > 0 for a in added[:-2])
    else:
        assert set(added) == {4}
        if bends == "equal":
            assert len({tuple(sorted(c.items())) for c in report["bend_census"]}) == 1
    cores = []
    for route_component, end in zip(routes, ends):
        core = region(route_component.get_structures(CORE, depth=-1))
        assert core.geom_type == "Polygon"
        assert [tuple(route_component.ports[name].center) for name in ("P0", "P1")] == end
        for point in end:
            assert core.distance(ShapelyPoint(point)) < 1e-5
        # Area over width: the drawn centre line agrees with the reported length.
        assert core.area / SPEC.path_profiles[0][0] == pytest.approx(
            report["lengths"][len(cores)], abs=0.2)
        cores.append(core)
    block = ShapelyPolygon(BUNDLE_BLOCK)
    for i, core in enumerate(cores):
        assert not core.intersects(block)
        for other in cores[i + 1:]:
            assert core.distance(other) >= 2.0


def test_match_path_lengths_leaves_a_bundle_too_short_for_two_nests_as_it_was():
    # Sixteen straight routes 90 um long: the cluster finds room neither as one nest nor as two.
    routes = [kr.route(kr.Port((0, 10 * k), 180, SPEC), kr.Port((90 + 4 * k, 10 * k), 0, SPEC), radius=5)
              for k in range(16)]
    before = [list(r.references) for r in routes]
    lengths = [ext._route_length(r, None, SPEC) for r in routes]
    report = kr.match_path_lengths(routes, kr.PathLengthMatching(), radius=5)
    assert not report["handled"] and report["notes"].endswith("REVERTED (group incomplete)")
    assert [list(r.references) for r in routes] == before
    assert [ext._route_length(r, None, SPEC) for r in routes] == lengths == report["lengths"]


def test_match_path_lengths_keeps_equal_added_bends_across_two_nests():
    # Sixteen routes 170 um long between two blocks: as two nests the lower one only fits with two
    # loops a member, the upper one with one. Free bends take that; equal added bends may not.
    routes = [kr.route(kr.Port((0, 10 * k), 180, SPEC), kr.Port((170 + 4 * k, 10 * k), 0, SPEC), radius=5)
              for k in range(16)]
    blocks = [kr.Polygon([(0, -55), (170, -55), (170, -35), (0, -35)]),
              kr.Polygon([(0, 190), (170, 190), (170, 210), (0, 210)])]
    free = kr.match_path_lengths(routes, kr.PathLengthMatching(), radius=5, obstacles=blocks)
    assert free["handled"] and set(free["added_bends"]) == {0, 4, 8}, free["notes"]
    routes = [kr.route(kr.Port((0, 10 * k), 180, SPEC), kr.Port((170 + 4 * k, 10 * k), 0, SPEC), radius=5)
              for k in range(16)]
    before = [list(r.references) for r in routes]
    report = kr.match_path_lengths(routes, kr.PathLengthMatching(bends="equal_added"), radius=5, obstacles=blocks)
    assert not report["handled"] and set(report["added_bends"]) == {0}
    assert [list(r.references) for r in routes] == before


def test_matched_pieces_carry_no_parametric_data(recwarn):
    # The inserts are counted in the report, but once matched they are plain pieces like the rest
    # of the route: a technology update through the design rebuilds nothing and warns about
    # nothing, and update() on a piece says it has no parametric data, as for any other piece.
    # A technology of its own: the update below changes it in place.
    technology = kr.basic_technology()
    spec = technology.ports["Strip"]
    routes = [kr.route(kr.Port((0, 10 * k), 180, spec), kr.Port((200 + 6 * k, 10 * k), 0, spec), radius=5,
                       technology=technology) for k in range(4)]
    report = kr.match_path_lengths(routes, kr.PathLengthMatching(bends="equal"), radius=5)
    assert report["handled"] and set(report["added_bends"]) == {4}, report["notes"]
    pieces = [ref.component for r in routes for ref in r.references]
    assert all(piece.parametric_function is None for piece in pieces)
    with pytest.raises(RuntimeError, match="^Missing parametric data in component.$"):
        pieces[0].update()
    chip = kr.Component("chip", technology=technology)
    for r in routes:
        chip.add_reference(kr.Reference(r))
    top = kr.Component("top", technology=technology)
    top.add_reference(kr.Reference(chip)).update(technology_updates={"strip_width": 0.5})
    assert [str(w.message) for w in recwarn if "modified after creation" in str(w.message)] == []


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(radius=-1), ValueError, r"^Argument 'radius' must be positive\.$"),
    (dict(group=kr.PathLengthMatching(nets=[3])), ValueError, r"^Argument 'group' names net 3, but there are 3"),
    (dict(measure=lambda c: "long"), TypeError, r"^Argument 'measure' must return a number, not str\.$"),
    (dict(straight=lambda **kwargs: None), TypeError, r"^The 'straight' factory must return a Component"),
])
def test_match_path_lengths_bad_input_names_the_argument_and_keeps_the_routes(kwargs, error, message):
    routes = straight_routes()
    before = [list(r.references) for r in routes]
    kwargs = {"group": kr.PathLengthMatching(target=340), "radius": 5, **kwargs}
    with pytest.raises(error, match=message):
        kr.match_path_lengths(routes, **kwargs)
    assert [list(r.references) for r in routes] == before


@pytest.mark.parametrize("origin", [(0, 0), (0, -1012)])
def test_match_path_lengths_keeps_clear_of_the_containers_references_where_they_are_placed(origin):
    # A block just below the bundle, drawn there and placed as it is, or drawn far off and placed
    # there: either way the routes match as with the block given as an obstacle, clear of it.
    def bundle():
        return [kr.route(kr.Port((0, 10 * k), 180, SPEC), kr.Port((200 + 6 * k, 10 * k), 0, SPEC), radius=5)
                for k in range(4)]

    expected = kr.match_path_lengths(bundle(), kr.PathLengthMatching(), radius=5,
                                     obstacles=[kr.Rectangle((0, -22), (200, -12))])
    routes = bundle()
    chip = kr.Component("chip", technology=TECH)
    for r in routes:
        chip.add_reference(kr.Reference(r))
    block = kr.Component("block", technology=TECH)
    y = -22 - origin[1]
    block.add(CORE, kr.Rectangle((0, y), (200, y + 10)))
    chip.add_reference(kr.Reference(block, origin))
    report = kr.match_path_lengths(routes, kr.PathLengthMatching(), radius=5, container=chip)
    assert report == expected
    placed = ShapelyPolygon([(0, -22), (200, -22), (200, -12), (0, -12)])
    assert all(region(r.get_structures(CORE, depth=-1)).intersection(placed).area == 0 for r in routes)


def test_match_path_lengths_takes_nested_obstacles_as_the_flat_list():
    def bundle():
        return [kr.route(kr.Port((0, 10 * k), 180, SPEC), kr.Port((200 + 6 * k, 10 * k), 0, SPEC), radius=5)
                for k in range(4)]

    below, above = kr.Rectangle((0, -32), (200, -22)), kr.Rectangle((0, 90), (200, 100))
    flat = kr.match_path_lengths(bundle(), kr.PathLengthMatching(), radius=5, obstacles=[below, above])
    assert flat["handled"], flat["notes"]
    assert kr.match_path_lengths(bundle(), kr.PathLengthMatching(), radius=5, obstacles=[[below], (above,)]) == flat


# The modal index over curvature: 2.4 on a straight, more in tight bends.
CURVATURE_INDEX = kr.Interpolator([0.0, 0.2], [2.4, 2.6])


@pytest.mark.parametrize("objective", ["phase", "group_delay"])
def test_optical_objectives_are_effective_lengths_of_the_straight_index(objective):
    # Phase and group delay are the index at curvature 0 times the length, in um of effective
    # length, so that the group's tolerance (in um) means what it says.
    group = kr.PathLengthMatching(objective=objective, index=CURVATURE_INDEX, frequency=1.9e14)
    routes = straight_routes(length=300.0)
    routes[0] = kr.route(kr.Port((0, 0), 180, SPEC), kr.Port((280, 0), 0, SPEC), radius=5)
    report = kr.match_path_lengths(routes, group, radius=5)
    assert report["handled"], report["notes"]
    assert report["targets"] == pytest.approx([2.4 * 300.0] * 3)
    assert [ext._route_length(r, None, None) for r in routes] == pytest.approx([300.0] * 3, abs=0.01)
    top, nets = rows(4)
    report = kr.route_auto(top, nets, radius=5, grid_size=1, matching=[group])
    lengths = [ext._route_length(pieces[0].component, None, SPEC) for pieces in report.routes]
    assert report.matching[0]["lengths"] == pytest.approx([2.4 * length for length in lengths])


def test_optical_objective_without_an_index_names_the_argument():
    group = kr.PathLengthMatching(objective="phase", frequency=1.9e14)
    with pytest.raises(ValueError, match=r"^Argument 'group': objective 'phase' needs an index"):
        kr.match_path_lengths(straight_routes(), group, radius=5)
    top, nets = rows(2)
    with pytest.raises(ValueError, match=r"^'matching\[0\]': objective 'phase' needs an index"):
        kr.route_auto(top, nets, radius=5, grid_size=1, matching=[group])


def test_match_path_lengths_of_no_routes_is_a_handled_empty_report():
    report = kr.match_path_lengths([], kr.PathLengthMatching())
    assert report["handled"] and report["targets"] == [] and report["lengths"] == []


def test_match_path_lengths_selects_the_group_nets():
    routes = straight_routes()
    before = [list(r.references) for r in routes]
    report = kr.match_path_lengths(routes, kr.PathLengthMatching(nets=[0, 2], target=320), radius=5)
    assert len(report["targets"]) == 2 and report["handled"]
    assert routes[1].references == before[1]


# ---------------------------------------------------------------------------------------------
# route_metal


def test_route_metal_matches_the_private_call_and_draws_the_wires():
    top = kr.Component("top", technology=TECH)
    nets = [((0, 0), (30, 12)), ((0, 4), ((30, 20), (3, 0)))]
    block = kr.Rectangle((10, -5), (14, 30))
    result = kr.route_metal(top, nets, layers=[(1, 0), (3, 0)], width=1.0, spacing=1.0,
                            vias=[((1, 0), (3, 0), 1.0)], obstacles=[block], bounds=((-10, -10), (40, 40)))
    private = ext._electrical_route([((1, 0), 1.0, 1.0), ((3, 0), 1.0, 1.0)], [[block], [block]],
                                    [([0, 1], [0, 1], 0.5, 0.5)],
                                    [((0, 0), 0, (30, 12), 0, [], None, None, 0.0),
                                     ((0, 4), 0, (30, 20), 1, [], None, None, 0.0)],
                                    ((-10, -10), (40, 40)), 6, 4, 0, 0, 0, 0)
    by_net = {position: (wires, vias) for position, wires, vias in private}
    for position, entry in enumerate(result):
        wires, vias = by_net[position]
        assert [(layer, [tuple(p) for p in points]) for layer, points in entry["wires"]] == [
            ((1, 0) if i == 0 else (3, 0), [tuple(p) for p in points]) for i, points in wires]
        assert entry["vias"] == [(tuple(p), k) for p, k in vias]
    wires = [region(top.get_structures(layer)) for layer in ((1, 0), (3, 0))]
    obstacle = ShapelyPolygon([(10, -5), (14, -5), (14, 30), (10, 30)])
    assert wires[0].intersection(obstacle).area < 1e-9
    assert wires[0].distance(ShapelyPoint(0, 0)) < 1e-9 and wires[1].distance(ShapelyPoint(30, 20)) < 1e-9


# ---------------------------------------------------------------------------------------------
# Bad input: a clear error naming the argument, and the component as it was.


def bad_calls():
    top, nets = rows(2)
    (a, b), _ = nets
    stranger = kr.Reference(a[0].component, (500, 500))
    nan_port = kr.Port((0, 0), 0, SPEC)

    def wrong_factory(**kwargs):
        return "not a component"

    cases = [
        ("route_auto", dict(nets=[(a,)]), TypeError, r"'nets\[0\]' must be a pair of ports"),
        ("route_auto", dict(nets=[(a, (b[0], "nope"))]), ValueError, r"'nets\[0\]\[1\]': port 'nope'"),
        ("route_auto", dict(nets=[(a, (stranger, "P0"))]), ValueError, r"'nets\[0\]\[1\]' is a port of a reference"),
        ("route_auto", dict(nets=[(a, kr.Port((7, 7), 0, SPEC))]), ValueError, r"'nets\[0\]\[1\]' is not a port"),
        ("route_auto", dict(nets=3), TypeError, r"'nets' must be a sequence"),
        ("route_auto", dict(radius=-5), ValueError, r"'radius' must be positive"),
        ("route_auto", dict(radius="5"), TypeError, r"'radius' must be a number"),
        ("route_auto", dict(grid_size=math.nan), ValueError, r"'grid_size' must be a finite number"),
        ("route_auto", dict(bend=5), TypeError, r"'bend' must be a Component"),
        ("route_auto", dict(matching=[5]), TypeError, r"'matching\[0\]' must be a PathLengthMatching"),
        ("route_auto", dict(collision_layers=["no such layer"]), ValueError,
         r"'collision_layers\[0\]': layer 'no such layer' is not in the technology"),
        ("route_auto", dict(port_spec="no such spec"), ValueError, r"'port_spec'.*'no such spec'"),
        ("route_auto", dict(max_reroute_rounds=-1), ValueError, r"'max_reroute_rounds' must be between"),
        ("route_auto", dict(s_bend=wrong_factory, nets=[(a, b)], grid_size=1.0), TypeError,
         r"'s_bend' factory must return a Component"),
        ("route_auto", dict(collision_offset=-1), ValueError, r"'collision_offset' cannot be negative"),
        # Positions past the nets are refused before anything is routed.
        ("route_auto", dict(matching=[kr.PathLengthMatching(nets=[0, 5])]), ValueError,
         r"^'matching\[0\]' names net 5, but there are 2 nets\.$"),
        ("route", dict(port1=(a[0], "P0"), port2=nan_port, radius=5, waypoints=[(math.nan, 0)]), ValueError,
         r"'waypoints\[0\]\[0\]' must be a finite number"),
        ("route", dict(port1=a, port2=b, radius=-1), ValueError, r"'radius' must be positive"),
        ("route", dict(port1=a, port2=b, radius=5, waypoints=[(1, 2, 3, 4)]), TypeError,
         r"'waypoints\[0\]' must be a point"),
        ("route", dict(port1="P0", port2=b), TypeError, r"'port1' must be a Port"),
        ("route", dict(port1=a, port2=b, straight=wrong_factory, radius=5), TypeError,
         r"'straight' factory must return a Component"),
        ("route_metal", dict(nets=[((0, 0), (10, 0))], layers=["no such layer"], width=1, spacing=1), ValueError,
         r"'layers\[0\]': layer 'no such layer'"),
        ("route_metal", dict(nets=[((0, 0), (10, math.nan))], layers=[(1, 0)], width=1, spacing=1), ValueError,
         r"'nets\[0\]\[1\]\[1\]' must be a finite number"),
        ("route_metal", dict(nets=[((0, 0), (10, 0))], layers=[(1, 0)], width=-1, spacing=1), ValueError,
         r"'width' must be positive"),
        ("route_metal", dict(nets=[((0, 0), (10, 0))], layers=[(1, 0)], width=1, spacing=1, obstacles=[5]),
         TypeError, r"'obstacles\[0\]' must be a 2D structure"),
        ("route_metal", dict(nets=[((0, 0), (10, 0))], layers=[(1, 0)], width=1, spacing=1,
                             obstacles=[[kr.Rectangle((0, 0), (1, 1)), "block"]]), TypeError,
         r"'obstacles\[0\]\[1\]' must be a 2D structure, a Component, a Reference or a sequence"),
        # The router takes no nested obstacle lists.
        ("route_auto", dict(obstacles=[[kr.Rectangle((0, 0), (1, 1))]]), TypeError,
         r"'obstacles\[0\]' must be a 2D structure, a Component or a Reference, not list"),
    ]
    return top, nets, cases


@pytest.mark.parametrize("case", range(len(bad_calls()[2])))
def test_bad_input_names_the_argument_and_changes_nothing(case):
    top, nets, cases = bad_calls()
    function, kwargs, error, message = cases[case]
    before = (len(top.references), [tuple(map(tuple, s.to_polygon().vertices)) for s in top.get_structures((1, 0))])
    with pytest.raises(error, match=message):
        if function == "route":
            kr.route(**kwargs)
        elif function == "route_auto":
            kwargs = {"nets": nets, "radius": 5, **kwargs}
            kr.route_auto(top, **kwargs)
        else:
            kr.route_metal(top, **kwargs)
    after = (len(top.references), [tuple(map(tuple, s.to_polygon().vertices)) for s in top.get_structures((1, 0))])
    assert after == before


def test_readme_routing_section_runs(capsys):
    text = (pathlib.Path(__file__).parents[2] / "README.md").read_text()
    section = text.split("\n### Routing\n", 1)[1].split("\n### ", 1)[0]
    (code,) = re.findall(r"```python\n(.*?)```", section, re.S)
    scope = {}
    exec(compile(code, "README.md", "exec"), scope)
    report = scope["report"]
    assert report.routed == 8 and report.matched
    assert all(w["wires"] for w in scope["wires"])
    assert "8 of 8 nets routed" in capsys.readouterr().out
