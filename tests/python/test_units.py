"""User lengths become 64-bit database units (1e-5 user units) by one rounding per kind of entry,
and every database value comes back as the nearest double to value / 100000."""
import math

import numpy as np
import pytest

import kelvara.extension as k

LENGTH = "Coordinates and lengths must be finite numbers within the coordinate range."
GENERATOR = "Lengths must be finite numbers within the coordinate range."
CONFIG = "Length value must be a finite number within range."


def user(database):
    """The nearest double to database / 100000 (Python divides integers exactly, then rounds)."""
    return database / 100000


# (user value, nearest with halves away from zero, value × 100000 + 0.5 truncated toward zero)
HALVES = [
    (0.000005, 1, 1),
    (-0.000005, -1, 0),
    (0.000015, 2, 2),
    (-0.000015, -2, -1),
    (0.000025, 3, 3),
    (-0.000025, -3, -2),
    (0.000035, 3, 3),  # 3.4999999999999996 after scaling
    (-0.000035, -3, -2),
    (1.234565, 123456, 123456),  # 123456.49999999999 after scaling
    (-1.234565, -123456, -123455),
    (-7.5, -750000, -750000),
    (0.0, 0, 0),
]

# The largest user value whose scaled value fits an int64, and the next double above it.
LARGEST = 92233720368547.75
FIRST_REFUSED = 92233720368547.77
# The config setters stop below 9.2e18 database units.
CONFIG_LARGEST = 91999999999999.98
CONFIG_FIRST_REFUSED = 92000000000000.0


# ---- every entry kind, with its own rounding ----

def label_origin(value):
    return k.Label("a", origin=(value, -value)).origin.tolist()


def rectangle_x_min(value):
    rectangle = k.Rectangle((0, 0), (1, 1))
    rectangle.x_min = value
    return rectangle.x_min


def path_offset(value):
    return k.Path((0, 0), 1, offset=value).at(0, "offset")


def updated_width(value):
    return k.Path((0, 0), 1).updated_copy(value).at(0, "width")


def grating_tooth_center(value):
    # One tooth 1 wide after a gap of `value`: its center is the gap plus 50000 database units.
    (tooth,) = k.apodized_grating(value, 1, 1)
    return tooth.center[0]


@pytest.mark.parametrize("value, nearest, truncated", HALVES)
def test_nearest_rule_of_structures_and_generators(value, nearest, truncated):
    assert label_origin(value) == [user(nearest), user(-nearest)]
    assert rectangle_x_min(value) == user(nearest)
    assert path_offset(value) == user(nearest)
    assert grating_tooth_center(value) == user(nearest + 50000)
    if value >= 0:
        assert updated_width(value) == user(nearest)


@pytest.mark.parametrize("value, nearest, truncated", [h for h in HALVES if h[0] >= 0])
def test_path_width_adds_a_half_and_truncates(value, nearest, truncated):
    assert k.Path((0, 0), value).at(0, "width") == user(truncated)


@pytest.mark.parametrize("value, nearest, truncated", [h for h in HALVES if h[0] > 0])
def test_config_setters_add_a_half_and_truncate(restore_config, value, nearest, truncated):
    restore_config.tolerance = value
    assert restore_config.tolerance == user(truncated)


def test_config_setter_negative_half_truncates_toward_zero(restore_config):
    # -0.000005 becomes -0.5 + 0.5 = 0 database units: no positive tolerance.
    restore_config.tolerance = 0.002
    with pytest.raises(ValueError, match="Tolerance must be a positive number after conversion."):
        restore_config.tolerance = -0.000005
    assert restore_config.tolerance == 0.002


# ---- the int64 limits ----

@pytest.mark.parametrize("sign", [1, -1])
def test_structure_coordinate_limits(sign):
    value = sign * LARGEST
    assert k.Label("a", origin=(value, 0)).origin[0] == value * 100000 / 100000
    assert k.Path((0, 0), 1, offset=value).at(0, "offset") == value * 100000 / 100000
    with pytest.raises(ValueError) as info:
        k.Label("a", origin=(sign * FIRST_REFUSED, 0))
    assert str(info.value) == LENGTH


def test_path_width_limits():
    assert k.Path((0, 0), LARGEST).at(0, "width") == LARGEST * 100000 / 100000
    with pytest.raises(ValueError) as info:
        k.Path((0, 0), FIRST_REFUSED)
    assert str(info.value) == LENGTH


def test_generator_length_limits():
    (start, end) = sorted(set(k.linear_taper(LARGEST, 1).vertices[:, 0]))
    assert (start, end) == (0.0, LARGEST * 100000 / 100000)
    for value in (FIRST_REFUSED, -FIRST_REFUSED):
        with pytest.raises(ValueError) as info:
            k.linear_taper(value, 1)
        assert str(info.value) == GENERATOR


@pytest.mark.parametrize("name", ["grid", "tolerance"])
def test_config_length_limits(restore_config, name):
    setattr(restore_config, name, CONFIG_LARGEST)
    assert getattr(restore_config, name) == CONFIG_LARGEST * 100000 / 100000
    setattr(restore_config, name, 0.002)
    for value in (CONFIG_FIRST_REFUSED, -CONFIG_FIRST_REFUSED):
        with pytest.raises(ValueError) as info:
            setattr(restore_config, name, value)
        assert str(info.value) == CONFIG
        assert getattr(restore_config, name) == 0.002


# ---- values that are not numbers of the coordinate range: the documented error, nothing changed ----

def rectangle_center_set(value):
    rectangle = k.Rectangle(center=(1, 2), size=(1, 1))
    try:
        rectangle.center = (value, 0)
    finally:
        assert rectangle.center.tolist() == [1.0, 2.0]


def config_tolerance_set(value):
    config = k.config
    before = config.tolerance
    try:
        config.tolerance = value
    finally:
        assert config.tolerance == before


NOT_FINITE_ENTRIES = [
    (LENGTH, rectangle_center_set),
    (LENGTH, lambda value: k.Path((0, 0), abs(value))),
    (LENGTH, lambda value: k.Path((0, 0), 1, offset=value)),
    (LENGTH, lambda value: k.Path((0, 0), 1).updated_copy(value)),
    (GENERATOR, lambda value: k.linear_taper(value, 1)),
    (GENERATOR, lambda value: k.apodized_grating([0.1, value], 0.2, 1)),
    (CONFIG, config_tolerance_set),
]


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("message, enter", NOT_FINITE_ENTRIES)
def test_not_finite_values_are_refused(message, enter, value):
    with pytest.raises(ValueError) as info:
        enter(value)
    assert str(info.value) == message


def test_malformed_point_is_reported_before_a_value_out_of_range():
    with pytest.raises(RuntimeError, match=r"^Error parsing item 'vertices\[2\]'\.$"):
        k.Polygon([(math.nan, 0), (1, 0), "x"])
    with pytest.raises(ValueError) as info:
        k.Polygon([(math.nan, 0), (1, 0), (0, 1)])
    assert str(info.value) == LENGTH
    with pytest.raises(RuntimeError, match=r"^Error parsing item 'holes\[1\]'\.$"):
        k.Polygon([(0, 0), (4, 0), (0, 4)], holes=[[(1, 1), (2, 1), (1, 2)], 5])


# ---- reading back: the nearest double to value / 100000 ----

def test_values_read_back_exactly():
    assert k.Circle(10, (-3, 4)).center.tolist() == [-3.0, 4.0]
    rectangle = k.Rectangle((-3, 0.7), (2.9, 4.1))
    assert [b.tolist() for b in rectangle.bounds()] == [[-3.0, 0.7], [2.9, 4.1]]
    assert rectangle.size.tolist() == [5.9, 3.4]
    assert (rectangle.x_min, rectangle.y_max) == (-3.0, 4.1)
    assert k.Rectangle((0, 0), (3, 0.1)).perimeter() == 6.2
    assert k.Circle((3, 0.7)).radius.tolist() == [3.0, 0.7]
    assert k.Circle(0.7).radius == 0.7
    path = k.Path((-3, 0.7), 0.3, offset=0.7).segment((2.9, 0.7))
    assert path.origin.tolist() == [-3.0, 0.7]
    position, width, offset, _ = path.at(1)
    assert (position.tolist(), width, offset) == ([2.9, 0.7], 0.3, 0.7)
    assert path.length(include_offset=False) == 5.9
    positions, widths, offsets, _ = path.interpolate([0, 5.9], include_offset=False)
    assert positions.tolist() == [[-3.0, 0.7], [2.9, 0.7]]
    assert (widths.tolist(), offsets.tolist()) == ([0.3, 0.3], [0.7, 0.7])
    assert k.Polygon([(-3, 0.7), (2.9, 0.7), (2.9, 4.1)]).vertices.tolist() == [
        [-3.0, 0.7], [2.9, 0.7], [2.9, 4.1]]
    assert k.snap_to_grid([(0.7, -3.0004)]).tolist() == [[0.7, -3.0]]
    assert k.snap_to_grid(-2.9004) == -2.9


@pytest.fixture(scope="module")
def grid_points():
    # 10,000 points on the 0.001 grid within ±1000, sorted by angle so that they bound a polygon.
    points = np.random.default_rng(2026).integers(-10**6, 10**6 + 1, size=(10000, 2)) / 1000
    return points[np.argsort(np.arctan2(points[:, 1], points[:, 0]))]


def test_grid_points_round_trip_polygon_vertices(grid_points):
    assert np.array_equal(k.Polygon(grid_points).vertices, grid_points)
    assert np.array_equal(k.Polygon(grid_points.tolist()).vertices, grid_points)


def test_grid_points_round_trip_path_spine(grid_points):
    path = k.Path(tuple(grid_points[0]), 0.5).segment(grid_points[1:])
    assert np.array_equal(path.spine(), grid_points)
    _, positions, *_ = path._integration_points()
    assert set(map(tuple, positions.tolist())) <= set(map(tuple, grid_points.tolist()))


def test_grid_points_round_trip_centers_and_origins(grid_points):
    for x, y in grid_points.tolist():
        assert k.Rectangle(center=(x, y), size=(0.002, 0.004)).center.tolist() == [x, y]
        assert k.Circle(1, (x, y)).center.tolist() == [x, y]
        assert k.Label("a", origin=(x, y)).origin.tolist() == [x, y]
