import copy
import random
import xml.etree.ElementTree as ET

import numpy as np
import pytest
import shapely.geometry as sg

import kelvara
from kelvara import extension as ext


pytestmark = pytest.mark.usefixtures("default_grid")


def square(x0, y0, x1, y1):
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]


def test_construction_and_text_forms():
    p = ext.Polygon([(0, 0), (1, 0), (0, 1)])
    assert repr(p) == "Polygon(vertices=[(0, 0), (1, 0), (0, 1)], holes=[])"
    assert str(p) == "Polygon with 3 vertices and 0 holes"
    assert ext.Polygon([(0.0004, 0.0006), (1, 0), (1, 1)]).vertices[0].tolist() == [0.0, 0.001]
    docs = ext.Polygon([(0, 0), (2, 0), (3, 1), (0, 2)])
    assert docs.vertices.shape == (4, 2)
    holed = ext.Polygon([(-1, -2), (3, -2), (3, 2), (-1, 2)], [[(0, -1), (1, -1), (0, 1)], [(2, 1), (1, 1), (2, -1)]])
    assert len(holed.holes) == 2
    assert ext.Polygon.__doc__.startswith("Polygon(vertices, holes=None)")
    for holes in (None, []):
        assert ext.Polygon(square(0, 0, 1, 1), holes).holes == ()
    assert ext.Polygon(np.array([[0, 0], [1, 0], [0, 1]])).vertices.tolist() == [[0, 0], [1, 0], [0, 1]]
    assert ext.Polygon([0j, 1 + 0j, 1j]).vertices.tolist() == [[0, 0], [1, 0], [0, 1]]


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((None,), TypeError, "'vertices' cannot be 'None'."),
        ((5,), TypeError, "'vertices' must be a sequence."),
        (([(0, 0), "ab", (1, 1)],), RuntimeError, "Error parsing item 'vertices[1]'."),
        ((np.zeros((3, 3)),), RuntimeError, "Error parsing item 'vertices[0]'."),
        ((square(0, 0, 1, 1), 5), TypeError, "'holes' must be a sequence type object."),
        ((square(0, 0, 1, 1), [[(0, 0)], 7]), RuntimeError, "Error parsing item 'holes[1]'."),
        (
            (square(0, 0, 1, 1), [square(-1, 0.4, 2, 0.6)]),
            RuntimeError,
            "Created polygon is invalid. Make sure the exterior boundary and holes are non-degenerate and "
            "that all holes are inside the exterior boundary.",
        ),
        (([(0, 0), (1, 0), (2, 0)],), RuntimeError, "Created polygon is invalid."),
    ],
)
def test_constructor_errors(args, error, message):
    with pytest.raises(error) as info:
        ext.Polygon(*args)
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("hole", [square(2, 2, 3, 3), square(0.5, 0.5, 1.5, 1.5)])
def test_holes_reaching_outside_are_refused_not_dropped(hole):
    with pytest.raises(RuntimeError, match="Created polygon is invalid."):
        ext.Polygon(square(0, 0, 1, 1), [hole])
    p = ext.Polygon(square(0, 0, 1, 1))
    with pytest.raises(RuntimeError, match="Polygon is invalid."):
        p.holes = [hole]


def test_setters():
    p = ext.Polygon(square(0, 0, 1, 1))
    with pytest.raises(RuntimeError, match="^Polygon is invalid. Make sure"):
        p.vertices = [(0, 0), (1, 0), (2, 0)]
    assert p.vertices.tolist() == [[0, 0], [1, 0], [2, 0]]
    p.vertices = square(0, 0, 2, 2)
    p.holes = [square(0.5, 0.5, 1, 1)]
    assert len(p.holes) == 1 and p.area() == pytest.approx(3.75)
    p.holes = None
    assert p.holes == ()
    with pytest.raises(TypeError, match="'vertices' cannot be 'None'."):
        p.vertices = None
    v = p.vertices
    v[0] = (9, 9)
    assert p.vertices[0].tolist() != [9, 9]


def test_mid_and_bound_attributes():
    p = ext.Polygon([(-1, 0), (3, 0), (3, 2), (-1, 2)])
    assert (p.x_min, p.y_min, p.x_max, p.y_max, p.x_mid, p.y_mid) == (-1, 0, 3, 2, 1, 1)
    p.x_min = 1
    assert p.x_min == 1 and p.x_max == 5
    with pytest.raises(TypeError, match="'x_min' must be a number."):
        p.x_min = "a"
    with pytest.raises(TypeError):
        p.x_min = 1j
    assert p.x_min == 1
    p.y_mid = 0
    assert (p.y_min, p.y_max) == (-1, 1)
    with pytest.raises(TypeError, match="'x_mid' must be a number."):
        p.x_mid = "a"
    kelvara.config.grid = 0.00004
    q = ext.Polygon([(4e-5, 0), (16e-5, 0), (16e-5, 4e-5)])
    assert q.x_mid == pytest.approx(10e-5)
    q.x_mid = 0
    assert q.x_min == pytest.approx(-4e-5)  # -6 is a tie on grid 4 and goes toward +infinity


def test_shared_methods():
    p = ext.Polygon(square(0, 0, 2, 1))
    assert p.area() == 2.0 and p.perimeter() == 6.0
    lo, hi = p.bounds()
    assert lo.tolist() == [0, 0] and hi.tolist() == [2, 1]
    assert p.transform() is p and p.vertices.tolist() == [[0, 0], [2, 0], [2, 1], [0, 1]]
    assert p.transform(translation=None) is p
    assert p.translate((1, 1)) is p and p.x_min == 1
    with pytest.raises(TypeError, match="'translation' cannot be 'None'."):
        p.translate(None)
    with pytest.raises(TypeError, match="'axis_endpoint' cannot be 'None'."):
        p.mirror(None)
    with pytest.raises(TypeError, match=r"'center' must be a sequence of 2 numbers."):
        p.rotate(90, center=5)
    assert p.mirror() is p
    assert (p.y_min, p.y_max) == (-2, -1) and p.area() == 2.0
    assert p.rotate(90, (1, -1)) is p
    assert p.scale(2) is p and p.area() == pytest.approx(8)
    c = p.copy()
    assert c == p and c is not p and c._id != p._id
    assert copy.copy(p) == p and copy.deepcopy(p) == p and p.__deepcopy__({}) == p
    t = p.to_polygon()
    assert t == p and t is not p
    with pytest.raises(TypeError):
        hash(p)
    p.add_gds_property(3, "hello")
    with pytest.raises(TypeError, match="set_property"):
        p.add_gds_property(1, "y", 3)
    assert ext.Polygon(square(0, 0, 1, 1)) != ext.Polygon([(1, 0), (1, 1), (0, 1), (0, 0)])


def test_uninitialised_object():
    p = ext.Polygon.__new__(ext.Polygon)
    with pytest.raises(RuntimeError, match="Unrecognized structure type."):
        p.area()


@pytest.mark.parametrize(
    "rotation, scaling, reflection",
    [(90, 1, False), (-90, 1, False), (90.0000001, 1, False), (0, 1, True), (0, 2, True), (0, -1, False),
     (0, -2, True), (33, -1.5, False)],
)
def test_transform_keeps_orientation_unless_reflected(rotation, scaling, reflection):
    p = ext.Polygon(square(0, 0, 1, 2), [square(0.25, 0.25, 0.5, 0.5)])
    area = p.area()
    p.transform((0.3, 0.7), rotation, scaling, reflection)
    assert p.area() == pytest.approx(area * scaling * scaling, rel=1e-4)
    assert sg.Polygon(p.vertices).exterior.is_ccw
    assert not sg.Polygon(p.holes[0]).exterior.is_ccw


def test_exact_quarter_turn():
    p = ext.Polygon([(0.001, 0.002), (0.003, 0.002), (0.003, 0.004)])
    p.transform((0.01, 0.02), 90)
    assert p.vertices.tolist()[0] == pytest.approx([0.01 - 0.002, 0.02 + 0.001])


def test_mirror_vertical_axis_exact():
    p = ext.Polygon([(0.005, 0.003), (0.006, 0.003), (0.006, 0.004)])
    p.mirror((0.002, 0.001), (0.002, 0))
    assert [-0.001, 0.003] in np.round(p.vertices, 9).tolist()


def test_fillet_and_remove_collinear():
    p = ext.Polygon([(0, 0), (5, 0), (10, 0), (10, 10), (0, 10)])
    assert p.remove_collinear() is p and len(p.vertices) == 4
    assert p.fillet(1) is p
    assert len(p.vertices) == 4 * 8
    assert p.area() == pytest.approx(100 - (4 - np.pi), rel=1e-3)


def test_fillet_warning_leaves_polygon_unchanged():
    p = ext.Polygon(square(0, 0, 10, 10), [[(0.01, 0.6), (0.016, 0.6), (0.6, 0.016), (0.6, 0.01)]])
    vertices, holes = p.vertices, p.holes
    with pytest.warns(RuntimeWarning, match="Fillet radius invalidated polygon holes; polygon unchanged."):
        assert p.fillet(1) is p
    assert np.array_equal(p.vertices, vertices) and np.array_equal(p.holes[0], holes[0])


def test_svg_page_parses_and_matches():
    p = ext.Polygon(square(0, 0, 2, 1))
    page = p._repr_svg_()
    root = ET.fromstring(page.encode())
    assert root.tag == "{http://www.w3.org/2000/svg}svg"
    assert root.attrib["viewBox"] == "-0.100000 -1.100000 2.200000 1.200000"
    path = root.find("{http://www.w3.org/2000/svg}g/{http://www.w3.org/2000/svg}path")
    assert path.attrib["d"] == "M 0.000000,0.000000 2.000000,0.000000 2.000000,1.000000 0.000000,1.000000 z"
    s = "0.012000"
    expected = (
        '<?xml version="1.0" encoding="UTF-8"?><svg xmlns="http://www.w3.org/2000/svg" '
        'xmlns:xlink="http://www.w3.org/1999/xlink" height="10.000000rem" viewBox="-0.100000 -1.100000 '
        '2.200000 1.200000"><style>'
        f"path{{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:{s};}}"
        f"rect{{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:{s};}}"
        f"circle{{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:{s};}}"
        f"ellipse{{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:{s};}}"
        ".reference{fill:none;stroke:#221f20;stroke-width:0.008400;}"
        ".label{transform:scale(1,-1);fill:#221f20;font-weight:bold;font-size:0.096000px;}"
        f".terminal{{fill:none;stroke:#805080;stroke-width:{s};}}"
        ".dashed{stroke-dasharray:0.060000,0.036000;}"
        ".port{fill:none;stroke:#805080;stroke-width:0.024000;}"
        ".virtual-connection{fill:none;stroke:#907090;stroke-width:0.018000;}"
        '</style><defs><path id="port-symbol" class="port" d="M 0,-0.048000 L 0.072000,0 0,0.048000" />'
        '<path id="ref-port-symbol" class="port" style="stroke-opacity:0.33;" d="M 0,-0.036000 C '
        '0.048000,-0.036000 0.048000,0.036000 0,0.036000" />'
        '<circle id="port-bend-symbol" style="stroke-width:0;stroke:none;fill:#805080;fill-opacity:1;" '
        'cx="0" cy="0" r="0.021600" />'
        '<circle id="connection-symbol" style="stroke-width:0;stroke:none;fill:#907090;fill-opacity:1;" '
        'cx="0" cy="0" r="0.025200" />'
        '</defs><g transform="scale(1 -1)"><path class="" d="M 0.000000,0.000000 2.000000,0.000000 '
        '2.000000,1.000000 0.000000,1.000000 z" /></g></svg>'
    )
    assert page == expected


def random_star(rng, cx, cy, r_min, r_max, n):
    angles = np.sort(rng.uniform(0, 2 * np.pi, n))
    radii = rng.uniform(r_min, r_max, n)
    points = np.column_stack((cx + radii * np.cos(angles), cy + radii * np.sin(angles)))
    return np.round(points, 3)


@pytest.mark.parametrize("seed", range(25))
def test_random_polygons_against_shapely(seed):
    rng = np.random.default_rng(seed)
    outer = random_star(rng, 0, 0, 5, 10, int(rng.integers(3, 30)))
    reference = sg.Polygon(outer)
    if not reference.is_valid or reference.area == 0:
        pytest.skip("degenerate sample")
    holes = []
    if seed % 2:
        for k in range(int(rng.integers(1, 4))):
            angle = 2 * np.pi * k / 3
            hole = random_star(rng, 3 * np.cos(angle), 3 * np.sin(angle), 0.3, 1.2, int(rng.integers(3, 10)))
            hole = hole[::-1] if k % 2 else hole
            # A hole is kept only where it stays inside the outline and clear of the others.
            if sg.Polygon(hole).is_valid and sg.Polygon(hole).area > 0 and sg.Polygon(outer, holes + [hole]).is_valid:
                holes.append(hole)
        reference = sg.Polygon(outer, holes)
    p = ext.Polygon(outer, holes)
    assert p.area() == pytest.approx(reference.area, rel=1e-12, abs=1e-12)
    assert p.perimeter() == pytest.approx(reference.length, abs=1e-5 * (1 + len(holes) + len(outer)))
    ours = sg.Polygon(p.vertices, list(p.holes))
    assert ours.symmetric_difference(reference).area == pytest.approx(0, abs=1e-9)
    assert ours.exterior.is_ccw and all(not sg.LinearRing(h).is_ccw for h in p.holes)


SQUARE = [(0, 0), (10, 0), (10, 10), (0, 10)]
HOLE = [(2, 2), (3, 2), (3, 3)]


@pytest.mark.parametrize(
    "call",
    [
        lambda lying: ext.Polygon(SQUARE, holes=lying([HOLE])),
        lambda lying: setattr(ext.Polygon(SQUARE), "holes", lying([HOLE])),
    ],
    ids=["constructor", "setter"],
)
def test_holes_with_a_false_length_end_in_a_clear_error(call, claims_huge_length):
    with pytest.raises(RuntimeError, match=r"Error parsing item 'holes\[1\]'\."):
        call(claims_huge_length)


@pytest.mark.parametrize(
    "points",
    [
        [(0, 0), (2.5, 0), (1, 3)],
        [[0, 0], [2.5, 0], [1, 3]],
        [(0, 0), [2.5, 0.0], (1.0, 3)],
        [(np.float64(0), 0), (2.5, np.int32(0)), (True, 3)],
        [(0, 0), 2.5 + 0j, (1, 3)],
        [(-123456.000004, 7), (2**40, -0.000005), (1, 3)],
    ],
)
def test_points_of_any_form_give_the_vertices_of_the_array(points):
    values = [(p.real, p.imag) if isinstance(p, complex) else tuple(float(v) for v in p) for p in points]
    assert np.array_equal(ext.Polygon(points).vertices, ext.Polygon(np.array(values)).vertices)


@pytest.mark.parametrize(
    "bad, error, message",
    [
        ((10**400, 0), RuntimeError, "Error parsing item 'vertices[1]'."),
        ((1e300, 0), ValueError, "Coordinates and lengths must be finite numbers within the coordinate range."),
        (("a", 0), RuntimeError, "Error parsing item 'vertices[1]'."),
        ((1, 2, 3), RuntimeError, "Error parsing item 'vertices[1]'."),
    ],
)
def test_points_that_cannot_be_read_are_reported(bad, error, message):
    with pytest.raises(error) as info:
        ext.Polygon([(0, 0), bad, (1, 1)])
    assert str(info.value) == message


class FloatSubclass(float):
    def __float__(self):
        return 7.0


class TupleSubclass(tuple):
    pass


class ListSubclass(list):
    pass


@pytest.mark.parametrize("outer", [list, tuple, ListSubclass], ids=["list", "tuple", "list-subclass"])
@pytest.mark.parametrize(
    "point, expected",
    [
        ((True, False), (1, 0)),
        ((2**40 + 1, -(2**41)), (float(2**40 + 1), float(-(2**41)))),
        ((FloatSubclass(2.5), 0), (2.5, 0)),
        (TupleSubclass((2.5, 1)), (2.5, 1)),
        ([2.5, 1], (2.5, 1)),
        ((np.float32(0.1), np.int64(3)), (float(np.float32(0.1)), 3.0)),
    ],
)
def test_point_items_read_alike_in_every_container(outer, point, expected):
    ring = outer([(0, 0), point, (-1, 5)])
    assert np.array_equal(ext.Polygon(ring).vertices, ext.Polygon(np.array([(0, 0), expected, (-1, 5)])).vertices)


@pytest.mark.parametrize("outer", [list, tuple])
@pytest.mark.parametrize(
    "bad, error, message",
    [
        ((float("nan"), 0), ValueError, "Coordinates and lengths must be finite numbers within the coordinate range."),
        ((0, float("inf")), ValueError, "Coordinates and lengths must be finite numbers within the coordinate range."),
        ((2**53 + 1, 0), ValueError, "Coordinates and lengths must be finite numbers within the coordinate range."),
        ((2**1024, 0), RuntimeError, "Error parsing item 'vertices[1]'."),
        ((1,), RuntimeError, "Error parsing item 'vertices[1]'."),
    ],
)
def test_unreadable_points_fail_alike_in_lists_and_tuples(outer, bad, error, message):
    with pytest.raises(error) as info:
        ext.Polygon(outer([(0, 0), bad, (1, 1)]))
    assert str(info.value) == message


def test_a_point_that_empties_its_list_while_read_gives_an_error():
    ring = [(0, 0)]

    class Emptying:
        def __len__(self):
            ring.clear()
            return 2

        def __getitem__(self, index):
            return 1.0

    ring += [Emptying(), (1, 1), (0, 1)]
    with pytest.raises(RuntimeError, match=r"^Error parsing item 'vertices\[2\]'\.$"):
        ext.Polygon(ring)


INT_RING = [[0, 0], [3, 0], [2**40 + 1, 5]]


@pytest.mark.parametrize(
    "array",
    [
        np.array(INT_RING, dtype=np.int64),
        np.array(INT_RING, dtype=">i8"),
        np.array([p + [9] for p in INT_RING], dtype=np.int64)[:, :2],
        np.asfortranarray(np.array(INT_RING, dtype=np.int64)),
        np.array(INT_RING[::-1], dtype=np.int64)[::-1],
    ],
    ids=["contiguous", "big-endian", "strided", "fortran", "negative-strides"],
)
def test_int64_arrays_of_any_layout_give_the_same_vertices(array):
    expected = ext.Polygon([(float(x), float(y)) for x, y in INT_RING]).vertices
    assert np.array_equal(ext.Polygon(array).vertices, expected)
    assert np.array_equal(ext.Polygon(array.astype(np.float64)).vertices, expected)


def test_int64_arrays_out_of_range_are_refused():
    with pytest.raises(ValueError, match="^Coordinates and lengths must be finite numbers within the coordinate range"):
        ext.Polygon(np.array([[0, 0], [2**62, 0], [0, 1]], dtype=np.int64))


def test_a_polygon_made_with_empty_keywords_matches_the_positional_one():
    assert ext.Polygon(square(0, 0, 1, 1), **{}) == ext.Polygon(vertices=square(0, 0, 1, 1))


# Area and bounds are answered from the polygon's cached measures once they are known: every change
# must make them stale.
@pytest.mark.parametrize("change, area, bounds", [
    (lambda p: p.scale(2), 8, ([0, 0], [4, 2])),
    (lambda p: p.translate((1, 1)), 2, ([1, 1], [3, 2])),
    (lambda p: p.rotate(90), 2, ([-1, 0], [0, 2])),
    (lambda p: p.mirror(), 2, ([0, -1], [2, 0])),
    (lambda p: setattr(p, "x_min", 5), 2, ([5, 0], [7, 1])),
    (lambda p: setattr(p, "vertices", square(0, 0, 1, 1)), 1, ([0, 0], [1, 1])),
    (lambda p: setattr(p, "holes", [square(0.5, 0.25, 1, 0.75)]), 1.75, ([0, 0], [2, 1])),
    (lambda p: p.fillet(0.2), None, ([0, 0], [2, 1])),
])
def test_cached_measures_follow_changes(change, area, bounds):
    p = ext.Polygon(square(0, 0, 2, 1))
    assert p.area() == 2 and [c.tolist() for c in p.bounds()] == [[0, 0], [2, 1]]
    change(p)
    fresh = ext.Polygon(p.vertices, p.holes)
    assert p.area() == fresh.area() and (area is None or p.area() == pytest.approx(area))
    assert [c.tolist() for c in p.bounds()] == [c.tolist() for c in fresh.bounds()] == list(bounds)


def test_uninitialised_polygon_measures():
    for measure in ("area", "bounds"):
        with pytest.raises(RuntimeError):
            getattr(ext.Polygon.__new__(ext.Polygon), measure)()


@pytest.mark.parametrize("shape", [
    ext.Polygon(square(0, 0, 2, 1)),
    ext.Rectangle((0, 0), (2, 1)),
    ext.Path((0, 0.5), 1).segment((2, 0.5)),
])
def test_bounds_corners_are_ordinary_arrays_of_their_own(shape):
    low, high = shape.bounds()
    for corner in (low, high):
        assert corner.dtype == np.float64 and corner.shape == (2,) and corner.base is None
        assert corner.flags.owndata and corner.flags.writeable and corner.flags.c_contiguous
    assert (low.tolist(), high.tolist()) == ([0, 0], [2, 1])
    low += 1  # each corner is a buffer of its own, also apart from the shape's measure
    assert high.tolist() == [2, 1] and [c.tolist() for c in shape.bounds()] == [[0, 0], [2, 1]]
    low.resize(5, refcheck=False)
    assert low.tolist() == [1, 1, 0, 0, 0]
    low.resize(1, refcheck=False)
    assert low.tolist() == [1]
    copied = copy.deepcopy(high)
    assert copied.tolist() == [2, 1] and copied.flags.owndata
    del low, high, copied
