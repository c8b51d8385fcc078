"""Lengths, coordinates, angles and magnifications that are not finite (or do not fit the database
coordinate range) are refused with a ValueError before anything is built or changed."""
import numpy as np
import pytest

import kelvara.extension as k

LENGTH = "Coordinates and lengths must be finite numbers within the coordinate range."
ANGLE = "Angles and magnifications must be finite numbers."
CAPS = "Cap extensions must be finite numbers."
FRACTION = "Argument 'euler_fraction' must be between 0 and 1."

nan = float("nan")
inf = float("inf")
# 1e15 user units are 1e20 database units: beyond the int64 coordinate range.
huge = 1e15


def raises(message, call):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


# ---- constructors ----

CONSTRUCTORS = [
    (LENGTH, lambda: k.Rectangle((nan, 0), (1, 1))),
    (LENGTH, lambda: k.Rectangle((0, 0), (1, inf))),
    (LENGTH, lambda: k.Rectangle(center=(nan, 0), size=(1, 1))),
    (LENGTH, lambda: k.Rectangle(center=(0, 0), size=(huge, 1))),
    (LENGTH, lambda: k.Rectangle(corner1=(0, 0), size=(1, -inf))),
    (ANGLE, lambda: k.Rectangle((0, 0), (1, 1), rotation=nan)),
    (LENGTH, lambda: k.Circle(nan)),
    (LENGTH, lambda: k.Circle((1, inf))),
    (LENGTH, lambda: k.Circle(1, center=(nan, 0))),
    (LENGTH, lambda: k.Circle(2, inner_radius=nan)),
    (LENGTH, lambda: k.Circle(huge)),
    (ANGLE, lambda: k.Circle(1, sector=(0, nan))),
    (ANGLE, lambda: k.Circle(1, rotation=inf)),
    (LENGTH, lambda: k.Polygon([(0, 0), (1, inf), (0, 1)])),
    (LENGTH, lambda: k.Polygon(np.array([[0, 0], [1, 0], [nan, 1]]))),
    (LENGTH, lambda: k.Polygon([(0, 0), (huge, 0), (0, 1)])),
    (LENGTH, lambda: k.Polygon([(0, 0), (4, 0), (0, 4)], holes=[[(1, 1), (2, 1), (1, nan)]])),
    (LENGTH, lambda: k.Path((nan, 0), 1)),
    (LENGTH, lambda: k.Path((0, 0), nan)),
    (LENGTH, lambda: k.Path((0, 0), inf)),
    (LENGTH, lambda: k.Path((0, 0), 1, offset=-inf)),
    (CAPS, lambda: k.Path((0, 0), 1, caps=nan)),
    (CAPS, lambda: k.Path((0, 0), 1, caps=(0, inf))),
    (LENGTH, lambda: k.Label("a", origin=(nan, 0))),
    (LENGTH, lambda: k.Label("a", origin=(0, huge))),
    (ANGLE, lambda: k.Label("a", rotation=nan)),
    (ANGLE, lambda: k.Label("a", scaling=inf)),
]


@pytest.mark.parametrize("message, build", CONSTRUCTORS)
def test_constructor_refuses(message, build):
    raises(message, build)


def test_coordinate_range_edge():
    # 9.2e13 user units still fit an int64 in database units; 9.3e13 do not.
    assert k.Rectangle((0, 0), (9.2e13, 1)).x_max == pytest.approx(9.2e13)
    raises(LENGTH, lambda: k.Rectangle((0, 0), (9.3e13, 1)))
    raises(LENGTH, lambda: k.Rectangle((0, 0), (-9.3e13, 1)))


# ---- setters and in-place methods: the object is left as it was ----

def rectangle():
    return k.Rectangle((0, 0), (2, 1), rotation=10)


def circle():
    return k.Circle((2, 1), center=(1, 1), inner_radius=0.5, sector=(0, 90))


def polygon():
    return k.Polygon([(0, 0), (4, 0), (4, 4), (0, 4)], holes=[[(1, 1), (2, 1), (1, 2)]])


def path():
    return k.Path((0, 0), 0.5, caps=(0.5, "round")).segment((3, 0)).arc(-90, 0, 2)


def label():
    return k.Label("text", origin=(1, 2), rotation=30, scaling=2)


def assign(name, value):
    return lambda obj: setattr(obj, name, value)


def call(name, *args, **kwargs):
    return lambda obj: getattr(obj, name)(*args, **kwargs)


# Changes every planar structure and a label accept.
SHARED_CHANGES = [
    (LENGTH, call("transform", translation=(nan, 0))),
    (LENGTH, call("transform", translation=(0, huge))),
    (ANGLE, call("transform", rotation=nan)),
    (ANGLE, call("transform", scaling=inf)),
    (LENGTH, call("translate", (0, inf))),
    (LENGTH, call("translate", (nan, nan))),
    (ANGLE, call("rotate", nan)),
    (LENGTH, call("rotate", 45, center=(nan, 0))),
    (ANGLE, call("scale", -inf)),
    (LENGTH, call("scale", 2, center=(inf, 0))),
    (LENGTH, call("mirror", (nan, 1))),
    (LENGTH, call("mirror", (1, 0), (0, huge))),
]

# Bounding-box attributes of the planar structures.
BOUND_CHANGES = [
    (LENGTH, assign("x_min", nan)),
    (LENGTH, assign("y_min", inf)),
    (LENGTH, assign("x_max", -inf)),
    (LENGTH, assign("y_max", huge)),
    (LENGTH, assign("x_mid", nan)),
    (LENGTH, assign("y_mid", inf)),
]

CHANGES = (
    [(rectangle, m, c) for m, c in SHARED_CHANGES + BOUND_CHANGES]
    + [(circle, m, c) for m, c in SHARED_CHANGES + BOUND_CHANGES]
    + [(polygon, m, c) for m, c in SHARED_CHANGES + BOUND_CHANGES]
    + [(path, m, c) for m, c in SHARED_CHANGES + BOUND_CHANGES]
    + [(label, m, c) for m, c in SHARED_CHANGES]
    + [
        (rectangle, LENGTH, assign("center", (nan, 0))),
        (rectangle, LENGTH, assign("size", (1, inf))),
        (rectangle, LENGTH, assign("size", (huge, 1))),
        (rectangle, ANGLE, assign("rotation", nan)),
        (circle, LENGTH, assign("radius", nan)),
        (circle, LENGTH, assign("radius", (3, inf))),
        (circle, LENGTH, assign("inner_radius", -inf)),
        (circle, LENGTH, assign("center", (0, nan))),
        (circle, ANGLE, assign("sector", (nan, 90))),
        (circle, ANGLE, assign("rotation", inf)),
        (polygon, LENGTH, assign("vertices", [(0, 0), (nan, 0), (0, 1)])),
        (polygon, LENGTH, assign("vertices", np.array([[0, 0], [huge, 0], [0, 1]]))),
        (polygon, LENGTH, assign("holes", [[(1, 1), (2, 1), (1, inf)]])),
        (polygon, LENGTH, call("fillet", nan)),
        (polygon, LENGTH, call("fillet", inf)),
        (path, LENGTH, assign("origin", (nan, 0))),
        (path, CAPS, assign("caps", (0, nan))),
        (path, CAPS, assign("caps", (inf, "round"))),
        (path, LENGTH, call("segment", (nan, 1))),
        (path, LENGTH, call("segment", [(4, 0), (inf, 1)])),
        (path, LENGTH, call("segment", (4, 0), width=nan)),
        (path, LENGTH, call("segment", (4, 0), width=(1, inf, "linear"))),
        (path, LENGTH, call("segment", (4, 0), offset=(nan, "smooth"))),
        (path, LENGTH, call("segment", (4, 0), offset=(huge, "constant"))),
        (path, LENGTH, call("arc", 0, 90, radius=nan)),
        (path, LENGTH, call("arc", 0, 90, radius=(1, inf))),
        (path, LENGTH, call("arc", 0, 90, radius=1, endpoint=(nan, 0))),
        (path, LENGTH, call("arc", 0, 90, radius=1, width=nan)),
        (path, ANGLE, call("arc", 0, nan, radius=1)),
        (path, ANGLE, call("arc", inf, 90, radius=1)),
        (path, ANGLE, call("arc", 0, 90, radius=(1, 2), rotation=nan)),
        (path, FRACTION, call("arc", 0, 90, radius=1, euler_fraction=nan)),
        (path, "Interpolator 'width' value cannot be parsed as a float.", call("segment", (4, 0), width=1j)),
        (path, LENGTH, call("turn", 90, radius=nan)),
        (path, LENGTH, call("turn", 90, radius=huge)),
        (path, LENGTH, call("turn", 90, radius=1, endpoint=(inf, 0))),
        (path, LENGTH, call("turn", 90, radius=1, offset=inf)),
        (path, ANGLE, call("turn", nan, radius=1)),
        (path, LENGTH, call("s_bend", (nan, 1))),
        (path, LENGTH, call("s_bend", (5, 1), width=nan)),
        (path, LENGTH, call("bezier", [(1, 0), (nan, 1)])),
        (path, LENGTH, call("bezier", [(1, 0), (2, 1)], offset=(0, -inf, "linear"))),
        (path, LENGTH, call("updated_copy", nan)),
        (path, LENGTH, call("updated_copy", 1, inf)),
        (label, LENGTH, assign("origin", (nan, 0))),
        (label, LENGTH, assign("origin", (0, huge))),
        (label, ANGLE, assign("rotation", nan)),
        (label, ANGLE, assign("scaling", inf)),
    ]
)


@pytest.mark.parametrize("make, message, change", CHANGES)
def test_change_refused_and_object_unchanged(make, message, change):
    obj = make()
    before = obj.copy()
    raises(message, lambda: change(obj))
    assert obj == before


def test_finite_changes_still_apply():
    obj = rectangle()
    obj.translate((1, 2))
    assert obj.center.tolist() == pytest.approx([2, 2.5])
    p = path()
    before = p.copy()
    p.segment((5, 0), width=(0.5, 1, "linear"))
    assert p != before


# ---- module functions ----

def square():
    return k.Rectangle((0, 0), (1, 1))


FUNCTIONS = [
    (LENGTH, lambda: k.offset(square(), nan)),
    (LENGTH, lambda: k.offset([square()], huge)),
    (LENGTH, lambda: k.heal(square(), inf)),
    (LENGTH, lambda: k.envelope(square(), nan)),
    (LENGTH, lambda: k.envelope(square(), inf)),
    (LENGTH, lambda: k.text("A", 1, origin=(nan, 0))),
    (LENGTH, lambda: k.text("A", 1, origin=(0, huge))),
    (ANGLE, lambda: k.text("A", nan)),
    (ANGLE, lambda: k.text("A", 1, rotation=inf)),
    (LENGTH, lambda: k._pack_rectangles([(1, nan)], "bl", (0, 0), 0, 0, False, False)),
    (LENGTH, lambda: k._pack_rectangles([(1, 1)], "bl", (inf, 0), 0, 0, False, False)),
    (LENGTH, lambda: k.grid_floor(nan)),
    (LENGTH, lambda: k.grid_ceil([1, inf])),
    (LENGTH, lambda: k.grid_floor([(0, 1), (nan, 1)])),
    (LENGTH, lambda: k.snap_to_grid(nan)),
    (LENGTH, lambda: k.snap_to_grid([(0, -inf)])),
    (LENGTH, lambda: k.snap_to_grid(huge)),
    (LENGTH, lambda: k.grid_floor(1, grid=nan)),
    (LENGTH, lambda: k.snap_to_grid(1, grid=inf)),
    (LENGTH, lambda: k.s_bend_length(nan, 1)),
    (LENGTH, lambda: k.s_bend_length(1, inf)),
    (LENGTH, lambda: k.s_bend_length(huge, 1)),
]


@pytest.mark.parametrize("message, function", FUNCTIONS)
def test_function_refuses(message, function):
    raises(message, function)


def test_grid_rounding_keeps_large_finite_values():
    # Rounding down or up stays in floating point, so finite values beyond the coordinate range
    # are still rounded.
    assert k.grid_floor(1e20) == pytest.approx(1e20)
    assert k.grid_ceil(-1e20) == pytest.approx(-1e20)
