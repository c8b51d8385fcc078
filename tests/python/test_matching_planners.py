import math
import random

import pytest
import shapely

import kelvara
from kelvara import extension as ext

COORDINATES = "Coordinates and lengths must be finite numbers within the coordinate range."


@pytest.fixture
def grid():
    saved = kelvara.config.grid
    yield saved
    kelvara.config.grid = saved


def added_closed_form(kind, count, bend, radius, scale, depth):
    """Insert value: each of the straight runs across the leg plus what each bend adds beyond its stubs."""
    excess = bend - 2 * scale * radius
    if kind == "staircase":
        return 4 * abs(depth) * scale + 6 * excess
    loops = max(count, 1)
    return 2 * loops * abs(depth) * scale + 4 * loops * excess


@pytest.mark.parametrize("kind, count, depth", [
    ("trombone", 0, 7.5), ("trombone", -3, -7.5), ("trombone", 3, 12), ("staircase", 5, 4), ("staircase", 0, -4),
])
def test_insert_value(kind, count, depth):
    expected = added_closed_form(kind, count, 8.2, 5, 1.5, depth)
    assert ext._match_insert(kind, "delta", depth, count, 8.2, 5, 1.5) == pytest.approx(expected, rel=1e-12)


def test_insert_depth_inverts_the_value():
    rng = random.Random(73)
    for _ in range(60):
        kind = rng.choice(["trombone", "staircase"])
        count = rng.randint(-1, 6)
        radius = rng.uniform(0.5, 20)
        scale = rng.uniform(0.5, 4)
        bend = rng.uniform(0.5, 2) * math.pi / 2 * radius * scale
        depth = 2 * radius + rng.uniform(0, 100)
        delta = ext._match_insert(kind, "delta", depth, count, bend, radius, scale)
        back = ext._match_insert(kind, "depth", delta, count, bend, radius, scale)
        assert back == pytest.approx(depth, rel=1e-9, abs=1e-9)


@pytest.mark.parametrize("delta", [0.0, -50.0, float("nan")])
def test_insert_depth_floor(delta):
    assert ext._match_insert("trombone", "depth", delta, 2, 8, 5, 1) == 10.0
    assert ext._match_insert("staircase", "depth", delta, 2, 8, 5, 1) == 10.0


@pytest.mark.parametrize("args, message", [
    (("spiral", "volume", 1, 1, 1, 1, 1), "Argument 'kind' must be 'trombone' or 'staircase'."),
    (("trombone", "volume", 1, 1, 1, 1, 1), "Argument 'quantity' must be 'depth' or 'delta'."),
])
def test_insert_refusals(args, message):
    with pytest.raises(ValueError) as info:
        ext._match_insert(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("lengths, target, offsets, expected", [
    ([10, 12, 11], None, None, (12.0, 12.0, 12.0)),
    ([10, 12, 11], None, [0, 0, 3], (14.0, 14.0, 11.0)),
    ([10, 12], 20, [1, 0], (19.0, 20.0)),
    ([10, 12], (20,), None, (20.0, 20.0)),
    ([10, 12], [20, 30], [1, 2], (19.0, 28.0)),
    ([], 5, None, ()),
])
def test_resolve_targets(lengths, target, offsets, expected):
    result = ext._match_resolve_targets(lengths, target, offsets)
    assert type(result) is tuple and result == expected


@pytest.mark.parametrize("lengths, target, offsets, message", [
    ([10, 12, 11], [1, 2], None, "Matching targets must be a single value or one value per net."),
    ([10, 12], [1, 2, 3], [1, 2, 3], "Matching offsets must have one value per net."),
    ([], None, [1], "Matching offsets must have one value per net."),
    ([], [1, 2], None, "Matching targets must be a single value or one value per net."),
])
def test_resolve_target_refusals(lengths, target, offsets, message):
    with pytest.raises(ValueError) as info:
        ext._match_resolve_targets(lengths, target, offsets)
    assert str(info.value) == message


def corners(kind, start, end, center, width, depth, axis=0, count=1, gap=2.0):
    return ext._match_corners(kind, start, end, center, width, depth, axis, count, gap)


@pytest.mark.parametrize("kind, axis, count, depth", [
    ("trombone", 0, 1, 7.5), ("trombone", 0, 3, 4.25), ("trombone", 1, 2, -6), ("trombone", 0, 4, 2.0004),
    ("staircase", 0, 1, 5), ("staircase", 1, 1, -3.5),
])
def test_corners_are_a_simple_manhattan_detour(kind, axis, count, depth):
    start, end = ((0.12345, 1.5), (80.5, 1.5)) if axis == 0 else ((-2.5, 60), (-2.5, 0.25))
    points = corners(kind, start, end, 40, 30, depth, axis, count)
    assert points[0] == start and points[-1] == end
    assert all(type(p) is tuple and len(p) == 2 for p in points)
    assert len(points) == (8 if kind == "staircase" else 4 * count + 2)
    for a, b in zip(points, points[1:]):
        assert a[0] == b[0] or a[1] == b[1]
    line = shapely.LineString(points)
    assert line.is_simple
    # Sharp corners (bend value 2 * radius * scale) add nothing of their own: the added length is
    # the model's value at the depth the grid allows.
    grid = kelvara.config.grid
    loops = 1 if kind == "staircase" else count
    snapped = round(loops * abs(depth) / grid) * grid / loops
    if kind == "staircase":
        snapped = round(2 * abs(depth) / grid) * grid / 2
    added = line.length - math.dist(start, end)
    assert added == pytest.approx(added_closed_form(kind, count, 2 * 3 * 1.0, 3, 1.0, snapped), abs=1e-9)


def test_staircase_steps_round_separately(grid):
    kelvara.config.grid = 0.001
    points = corners("staircase", (0, 0), (10, 0), 5, 4, 0.0015)
    levels = [p[1] for p in points]
    assert levels == [0, 0, 0.002, 0.002, 0.003, 0.003, 0, 0]
    assert [p[0] for p in points] == [0, 3, 3, 5, 5, 7, 7, 10]


def test_trombone_loop_layout():
    points = corners("trombone", (0, 0), (100, 0), 50, 30, 5, 0, 3, 2)
    width = (30 - 4) / 3
    pitch = width + 2
    starts = [points[1 + 4 * j][0] for j in range(3)]
    ends = [points[3 + 4 * j][0] for j in range(3)]
    for j, c in enumerate((50 - pitch, 50, 50 + pitch)):
        assert starts[j] == pytest.approx(c - width / 2, abs=1e-5)
        assert ends[j] == pytest.approx(c + width / 2, abs=1e-5)
    # Running backwards along the axis, the loops run backwards too.
    back = corners("trombone", (100, 0), (0, 0), 50, 30, 5, 0, 3, 2)
    assert back[1][0] == pytest.approx(50 + pitch + width / 2, abs=1e-5)


def test_trombone_loop_depths_sum_to_the_snapped_total(grid):
    kelvara.config.grid = 0.01
    points = corners("trombone", (0, 0), (100, 0), 50, 60, 0.333, 0, 3, 1)
    depths = [points[2 + 4 * j][1] for j in range(3)]
    assert sum(depths) == pytest.approx(1.0, abs=1e-12)
    assert all(round(d / 0.01) * 0.01 == pytest.approx(d, abs=1e-12) for d in depths)


def test_staircase_ignores_count_and_gap():
    expected = corners("staircase", (0, 0), (10, 0), 5, 4, 1)
    assert corners("staircase", (0, 0), (10, 0), 5, 4, 1, 0, 9, float("nan")) == expected


def test_leg_with_one_along_coordinate_uses_the_start_level():
    points = corners("staircase", (0, 2), (0, 7), 10, 4, 1)
    assert [p[1] for p in points[1:-1]] == [2, 3, 3, 4, 4, 2]


@pytest.mark.parametrize("args, error, message", [
    (("spiral", (0, 0), (1, 0), 0, 1, 1, 2, 1, 1), ValueError, "Argument 'axis' must be 0 or 1."),
    (("spiral", (0, 0), (1, 0), 0, 1, 1, 0, 1, 1), ValueError, "Argument 'kind' must be 'trombone' or 'staircase'."),
    (("trombone", (float("nan"), 0), (1, 0), 0, 1, 1, 2, 1, 1), ValueError, COORDINATES),
    (("trombone", (0, 0), (1e300, 0), 0, 1, 1, 0, 1, 1), ValueError, COORDINATES),
    (("trombone", (0, 0), (1, 0), 0, 1, float("inf"), 0, 1, 1), ValueError, COORDINATES),
    (("staircase", (0, 0), (1, 0), float("nan"), 1, 1, 0, 1, 1), ValueError, COORDINATES),
    (("trombone", (0, 0), (1, 0), 0.5, 1, 1, 0, 2, float("nan")), ValueError, COORDINATES),
    (("trombone", 5, (1, 0), 0, 1, 1, 0, 1, 1), TypeError, "'from' must be a sequence of 2 numbers."),
])
def test_corner_refusals(args, error, message):
    with pytest.raises(error) as info:
        ext._match_corners(*args)
    assert str(info.value) == message


def up_fan(count=3, length=200.0, spacing=10.0):
    return [((0, k * spacing), (length, 5 + k * 2 * spacing)) for k in range(count)]


@pytest.mark.parametrize("nets", [
    up_fan(2),
    [((0, 0), (100, 0)), ((0, 10), (100, 20)), ((0, 20), (100, 10))],
    [((0, 0), (100, 0)), ((0.002, 10), (100, 20)), ((0, 20), (100, 40))],
    [((100, 0), (0, 0)), ((100, 10), (0, 20)), ((100, 20), (0, 40))],
    [((0, 0), (100, 0)), ((0, 0), (100, 20)), ((0, 20), (100, 40))],
])
def test_not_a_fan(nets):
    assert ext._match_ride_bus(nets, 0, 5, 8, 5) is None


def least_bus_target(nets, gap, bend, radius, scale, axis=0):
    across = [(s[1 - axis], e[1 - axis]) for s, e in nets]
    hi = max(max(pair) for pair in across)
    length = nets[0][1][axis] - nets[0][0][axis]
    c4 = 4 * (bend - 2 * scale * radius)
    return max(0, max((length + max(2 * (gap + hi + 1) - (s + e), 2 * gap)) * scale + c4 for s, e in across))


@pytest.mark.parametrize("floor, scale", [(0, 1.0), (900, 1.0), (0, 2.5)])
def test_fan_plan(floor, scale, grid):
    nets = up_fan(4)
    plan = ext._match_ride_bus(nets, floor, 5, 8, 5, scale)
    assert list(plan) == ["handled", "notes", "target", "axis", "source", "goal", "source_levels", "goal_levels",
                          "rides", "source_risers", "goal_risers"]
    assert plan["handled"] is True and plan["notes"] == ""
    assert (plan["axis"], plan["source"], plan["goal"]) == (0, 0.0, 200.0)
    assert plan["source_levels"] == (0.0, 10.0, 20.0, 30.0)
    assert plan["goal_levels"] == (5.0, 25.0, 45.0, 65.0)

    g = kelvara.config.grid
    base = max(least_bus_target(nets, 5, 8, 5, scale), floor) + 0.05
    steps = (plan["target"] - base) / (g / 8)
    assert 0 <= steps <= 15 + 1e-6 and steps == pytest.approx(round(steps), abs=1e-6)
    c4 = 4 * (8 - 2 * scale * 5)
    for (s, e), bus in zip(zip(plan["source_levels"], plan["goal_levels"]), plan["rides"]):
        assert bus > 65 + 5
        assert (200 + 2 * bus - s - e) * scale + c4 == pytest.approx(plan["target"], abs=1e-9)
    # The outermost bus gets the outermost riser and faller, one gap plus 1.5 apart.
    order = sorted(range(4), key=lambda k: -plan["rides"][k])
    assert [plan["source_risers"][k] for k in order] == pytest.approx([7 + 6.5 * k for k in range(4)])
    assert [plan["goal_risers"][k] for k in order] == pytest.approx([193 - 6.5 * k for k in range(4)])


def test_fan_along_y_and_zero_gap():
    nets = [((s, 0), (e, 300)) for s, e in ((0, 0), (10, 15), (20.0005, 30))]
    plan = ext._match_ride_bus(nets, 0, 0, 8, 5)
    assert plan["axis"] == 1 and plan["handled"]
    assert plan == ext._match_ride_bus(nets, 0, 5.0, 8, 5)


@pytest.mark.parametrize("nets, notes", [
    ([((0, 0), (100, 5)), ((0, 10), (100, 8)), ((0, 20), (100, 30))],
     "ride_bus: up/down groups share a transverse band"),
    (up_fan(5, length=30), "ride_bus: x budget exhausted (riser blocks overlap)"),
])
def test_fan_plan_refusals(nets, notes):
    plan = ext._match_ride_bus(nets, 0, 5, 8, 5)
    assert plan["handled"] is False and plan["notes"] == notes
    assert plan["rides"] == plan["source_risers"] == plan["goal_risers"] == ()


def test_fan_with_up_and_down_nets():
    nets = [((0, 0), (100, -5)), ((0, 10), (100, 8)), ((0, 20), (100, 30)), ((0, 25), (100, 40))]
    plan = ext._match_ride_bus(nets, 0, 5, 8, 5)
    assert plan["handled"]
    rides = plan["rides"]
    assert rides[0] < -5 and rides[1] < -5 and rides[2] > 40 and rides[3] > 40


@pytest.mark.parametrize("nets, error, message", [
    (5, TypeError, "'nets' must be a sequence."),
    ([((0, 0), (1, 0)), ((0, float("inf")), (1, 0)), ((0, 2), (1, 2))], ValueError, COORDINATES),
    ([((0, 0), (1, 0)), ((0, 1), (1e300, 1)), ((0, 2), (1, 2))], ValueError, COORDINATES),
    ([((0, 0), (1, 0)), ((0, 1), 7), ((0, 2), (1, 2))], TypeError, "'goal' must be a sequence of 2 numbers."),
])
def test_ride_bus_refusals(nets, error, message):
    with pytest.raises(error) as info:
        ext._match_ride_bus(nets, 0, 5, 8, 5)
    assert str(info.value) == message


def ladder_target(lengths, added, bend, radius, scale):
    def least(bends):
        if bends == 0:
            return 0.0
        if bends % 4 == 0:
            return added_closed_form("trombone", bends // 4, bend, radius, scale, 2 * radius)
        return added_closed_form("staircase", 1, bend, radius, scale, 2 * radius)

    return max(v + least(a) for v, a in zip(lengths, added)) + (0.05 if any(added) else 0)


@pytest.mark.parametrize("lengths, counts, tolerance, k, added", [
    ([100, 100.0005, 100], [2, 2, 2], 0.001, 2, (0, 0, 0)),
    ([100, 100], [2, 4], 0, 8, (6, 4)),
    ([100, 50], [2, 2], 0.001, 6, (4, 4)),
    ([140, 120, 100], [3, 5, 7], 0, 11, (8, 6, 4)),
])
def test_census_plan(lengths, counts, tolerance, k, added):
    bend = math.pi / 2 * 5
    plan = ext._match_census_plan(lengths, counts, bend, 5, 1.0, tolerance)
    assert list(plan) == ["handled", "notes", "bend_count", "target", "added_bends"]
    target = ladder_target(lengths, added, bend, 5, 1.0)
    assert plan["handled"] is True
    assert (plan["bend_count"], plan["added_bends"]) == (k, added)
    assert plan["target"] == pytest.approx(target, abs=1e-12)
    assert plan["notes"] == f"bend_count K={k} T={plan['target']:g}"


@pytest.mark.parametrize("lengths, counts, notes", [
    ([], [], "bend_count: empty group"),
    ([1, 2], [1, 2], "bend_count: mixed 90-parity group needs 45-degree movers (S-jog/wedge/corner-cut)"),
    ([1, 2, 3, 4], [12, 10, 2, 8], "bend_count: no representable K ladder rung"),
])
def test_census_plan_failures(lengths, counts, notes):
    plan = ext._match_census_plan(lengths, counts, 8, 5, 1.0, 0.001)
    assert plan == {"handled": False, "notes": notes, "bend_count": 0, "target": 0.0, "added_bends": ()}


def test_census_plan_refusals():
    with pytest.raises(ValueError, match="^'lengths' and 'bend_counts' must have the same size.$"):
        ext._match_census_plan([1, 2, 3], [2, 2], 8, 5, 1.0, 0)
    with pytest.raises(TypeError, match="^'bend_counts' cannot be 'None'.$"):
        ext._match_census_plan([1], None, 8, 5, 1.0, 0)


@pytest.mark.parametrize("name", ["_match_insert", "_match_resolve_targets", "_match_corners", "_match_ride_bus",
                                  "_match_census_plan"])
def test_planner_documentation(name):
    assert getattr(ext, name).__doc__ == f"{name}(*args)\n\nInternal use."
