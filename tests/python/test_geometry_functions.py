"""Module functions for text, triangulation, rectangle packing and the grid."""
import math
import warnings

import numpy as np
import pytest
import shapely.geometry

import kelvara.extension as k

UNSUPPORTED = "Text must be ASCII encoded and contain only printable characters in ranges 9-13 and 33-126."


def lower_left(polygon):
    return tuple(np.round(polygon.bounds()[0], 9))


# ---- text ----

def test_text_places_glyphs_by_their_own_advance():
    result = k.text("Hi!", 1)
    assert len(result) == 5
    assert [lower_left(p)[0] for p in result] == [0.0, 0.59, 0.59, 0.83, 0.83]


@pytest.mark.parametrize("text, expected", [
    ("A\nB", (0.0, -0.9)),
    ("A\r\nB", (0.0, -0.9)),
    ("AB\rC", (0.0, 0.2)),
    ("A\vB", (0.0, -4.2)),
])
def test_text_line_breaks(text, expected):
    assert lower_left(k.text(text, 1)[-1]) == expected


def test_text_size_origin_and_typefaces():
    a, b = k.text("A B", 2, origin=(1, 1))
    assert lower_left(b) == (1 + 2.3, 1 + 0.4)
    (o0,), (o1,) = k.text("O", 1, typeface=0), k.text("O", 1, typeface=1)
    assert len(o0.holes) == 0 and len(o1.holes) == 1
    assert np.array_equal(o0.bounds(), o1.bounds())
    assert shapely.geometry.Polygon(o1.vertices, o1.holes).area == pytest.approx(o1.area())


def test_text_polygons_are_independent_polygons_held_once():
    import sys
    polygons = k.text("Ag", 10)
    first = polygons[0]
    del polygons
    assert type(first) is k.Polygon and sys.getrefcount(first) == 2
    # Each polygon is its own object: changing one leaves the next call's alone.
    first.translate((5, 0))
    first.add_gds_property(1, "x")
    again = k.text("Ag", 10)[0]
    assert np.array_equal(np.asarray(again.vertices) + (5, 0), first.vertices)
    assert again == k.Polygon(again.vertices, again.holes) and again != first


@pytest.mark.parametrize("typeface", [2, -1])
def test_text_typeface_range(typeface):
    with pytest.raises(ValueError, match=r"^'typeface' must be in range 0 to 1\.$"):
        k.text("A", 1, typeface=typeface)


@pytest.mark.parametrize("call, error, message", [
    (lambda: k.text(), TypeError, "text() missing required argument 'text_string' (pos 1)"),
    (lambda: k.text(5, "x"), TypeError, "text() argument 1 must be str, not int"),
    (lambda: k.text(text_string=None, size=1), TypeError, "text() argument 1 must be str, not None"),
    (lambda: k.text("A\x00", 1), ValueError, "embedded null character"),
    (lambda: k.text("A", "x"), TypeError, "must be real number, not str"),
    (lambda: k.text("A", 1, typeface=2**31), OverflowError, "signed integer is greater than maximum"),
    (lambda: k.text("A", 1, typeface=-2**31 - 1), OverflowError, "signed integer is less than minimum"),
    (lambda: k.text("A", 1, typeface=1.0), TypeError, "'float' object cannot be interpreted as an integer"),
    (lambda: k.text("A", 1, (0, 0), origin=(1, 1)), TypeError,
     "argument for text() given by name ('origin') and position (3)"),
    (lambda: k.text("A", 1, bogus=1), TypeError, "'bogus' is an invalid keyword argument for text()"),
    (lambda: k.text("A", 1, 2, 3, 4, 5, 6), TypeError, "text() takes at most 6 arguments (7 given)"),
])
def test_text_argument_errors(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value) == message


def test_text_refused_origin():
    with pytest.raises(TypeError):
        k.text("A", 1, origin="abc")


def test_text_unsupported_characters_warn_once():
    with pytest.warns(RuntimeWarning, match="ASCII encoded") as record:
        assert k.text("\u00e9", 1) == []
    assert [str(w.message) for w in record] == [UNSUPPORTED]
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        a, b = k.text("a\x01b\x02", 1)
    assert len(record) == 1
    assert lower_left(b)[0] == pytest.approx(0.54)


def test_text_whitespace_only_is_empty():
    assert k.text(" \t\n\r\x0b\x0c", 3) == []


# ---- _triangulate ----

def triangles_area(t):
    a, b, c = t[:, 0], t[:, 1], t[:, 2]
    return 0.5 * ((b[:, 0] - a[:, 0]) * (c[:, 1] - a[:, 1]) - (b[:, 1] - a[:, 1]) * (c[:, 0] - a[:, 0]))


def test_triangulate_square_and_hole_against_shapely():
    t = k._triangulate([[0, 0], [1, 0], [1, 1], [0, 1]], [4])
    assert t.shape == (2, 3, 2) and t.dtype == np.float64
    assert np.all(triangles_area(t) > 0)
    outer = [(0, 0), (10, 0), (10, 8), (4, 12), (0, 8)]
    hole = [(2, 2), (2, 5), (6, 5), (7, 2)]
    t = k._triangulate(np.array(outer + hole, dtype=float), [5, 9])
    assert np.all(triangles_area(t) > 0)
    assert triangles_area(t).sum() == pytest.approx(shapely.geometry.Polygon(outer, [hole]).area)
    inside = shapely.geometry.Polygon(outer, [hole]).buffer(1e-9)
    assert all(inside.contains(shapely.geometry.Polygon(tri)) for tri in t)


@pytest.mark.parametrize("vertices, ends, error, message", [
    ([[0, 0], [1, 0], [1, 1], [0, 1]], [3], RuntimeError, "Ring ends must terminate at the vertex count."),
    ([[0, 0, 0]] * 4, [4], ValueError, "'vertices' must have shape (N, 2)."),
    ([[0, 0], [1, 0], [1, 1], [0, 1]], [[4]], ValueError, "'ring_ends' must be one-dimensional."),
    ([[0, 0], [1, 1], [2, 2]], [3], RuntimeError, "Triangulation rings must have nonzero area."),
])
def test_triangulate_errors(vertices, ends, error, message):
    with pytest.raises(error) as info:
        k._triangulate(vertices, ends)
    assert str(info.value) == message


def test_triangulate_crossing_rings():
    with pytest.raises(RuntimeError, match="^Unable to triangulate polygon: "):
        k._triangulate([[0, 0], [4, 0], [4, 4], [0, 4], [3, 1], [5, 1], [5, 3], [3, 3]], [4, 8])


def test_concurrent_triangulations_give_the_serial_results():
    # Triangulation runs without the interpreter lock: four threads at once get the serial
    # triangles, and a failure inside still raises its message.
    import threading

    angles = np.linspace(0, 2 * np.pi, 400, endpoint=False)
    outer = np.c_[50 * np.cos(angles), 50 * np.sin(angles)]
    holes = [c + np.array([(0, 0), (0, 3), (3, 3), (3, 0)]) for c in np.mgrid[-20:20:8, -20:20:8].reshape(2, -1).T]
    vertices = np.vstack([outer] + holes)
    ends = np.cumsum([len(outer)] + [4] * len(holes))
    crossing = [[0, 0], [4, 0], [4, 4], [0, 4], [3, 1], [5, 1], [5, 3], [3, 3]]

    def outcome():
        try:
            k._triangulate(crossing, [4, 8])
        except RuntimeError as error:
            return k._triangulate(vertices, ends).tolist(), str(error)

    expected = outcome()
    assert expected[1].startswith("Unable to triangulate polygon: ")
    results = [None] * 4
    start = threading.Barrier(4)

    def run(worker):
        start.wait()
        results[worker] = [outcome() for _ in range(3)]

    workers = [threading.Thread(target=run, args=(worker,)) for worker in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert results == [[expected] * 3] * 4

# ---- _pack_rectangles ----

def check_packing(sizes, result, allow_rotation):
    boxes = []
    for index, position, rotated in result:
        w, h = sizes[index]
        if rotated:
            assert allow_rotation
            w, h = h, w
        boxes.append((position[0], position[1], w, h))
    for i, a in enumerate(boxes):
        for b in boxes[i + 1:]:
            overlap = a[0] < b[0] + b[2] - 1e-9 and b[0] < a[0] + a[2] - 1e-9 and \
                a[1] < b[1] + b[3] - 1e-9 and b[1] < a[1] + a[3] - 1e-9
            assert not overlap
    return boxes


def test_pack_four_squares_bottom_left():
    result = k._pack_rectangles([(1, 1)] * 4, "bl", (0, 0), 0, 0, False, False)
    assert [(i, tuple(p), r) for i, p, r in result] == [
        (0, (0, 0), False), (1, (1, 0), False), (2, (0, 1), False), (3, (1, 1), False)]


@pytest.mark.parametrize("method", ["bssf", "blsf", "baf", "bl", "cp"])
@pytest.mark.parametrize("keep_order", [False, True])
def test_pack_random_sizes_without_overlap(method, keep_order):
    rng = np.random.default_rng(7)
    sizes = [tuple(s) for s in rng.integers(1, 30, size=(25, 2)) / 10]
    result = k._pack_rectangles(sizes, method, (0, 0), 1.5, 1.2, keep_order, True)
    assert sorted(i for i, _, _ in result) == list(range(len(sizes)))
    if keep_order:
        assert [i for i, _, _ in result] == list(range(len(sizes)))
    check_packing(sizes, result, True)


def test_pack_argument_errors():
    with pytest.raises(RuntimeError, match=r"^Expected 7 positional arguments\.$"):
        k._pack_rectangles([(1, 1)], "bl", (0, 0), 0, 0, False)
    for method in ("BL", b"bl"):
        with pytest.raises(TypeError, match="^Argument 'method' must be one of"):
            k._pack_rectangles([(1, 1)], method, (0, 0), 0, 0, False, False)
    with pytest.raises(RuntimeError, match=r"^Sizes must all be positive for packing\.$"):
        k._pack_rectangles([(1, 1), (0, 1)], "bl", (0, 0), 0, 0, False, False)
    assert k._pack_rectangles([], "bl", (0, 0), 0, 0, False, False) == []


def test_pack_growth_factor_barely_above_one_finishes():
    result = k._pack_rectangles([(0.00001, 0.004)], "bl", (0, 0), 1, 1 + 1e-12, False, False)
    assert len(result) == 1


# ---- grid functions ----

@pytest.mark.parametrize("function, args, kwargs, expected", [
    (k.grid_floor, (0.0019,), {}, 0.001),
    (k.grid_ceil, (0.0011,), {}, 0.002),
    (k.grid_floor, (-0.0001,), {}, -0.001),
    (k.grid_floor, (0.0019,), {"multiple": 2}, 0.0),
    (k.snap_to_grid, (0.0015,), {}, 0.002),
    (k.snap_to_grid, (-0.0015,), {}, -0.001),
    (k.snap_to_grid, (0.00149,), {}, 0.001),
    (k.snap_to_grid, (0.00003,), {"grid": 0.00005}, 0.00005),
    (k.snap_to_grid, (-0.00003,), {"grid": 0.00005}, -0.00005),
    (k.snap_to_grid, (-0.00002,), {"grid": 0.00005}, 0.0),
    (k.grid_ceil, (1.2345,), {"grid": 0.5}, 1.5),
])
def test_grid_scalars(function, args, kwargs, expected):
    result = function(*args, **kwargs)
    assert isinstance(result, float)
    assert result == pytest.approx(expected, abs=1e-15)


def test_grid_sequences_and_points():
    points = k.snap_to_grid([[0.0004, 0.0016]])
    assert points.shape == (1, 2) and np.allclose(points, [[0.0, 0.002]])
    values = k.snap_to_grid([0.0004, 0.0016])
    assert values.shape == (2,) and np.allclose(values, [0.0, 0.002])
    assert np.allclose(k.grid_floor((1.5, 2.5), 1), [1, 2])
    for function in (k.grid_floor, k.grid_ceil, k.snap_to_grid):
        empty = function([])
        assert empty.shape == (0, 2) and empty.dtype == np.float64


@pytest.mark.parametrize("kwargs, message", [
    ({"grid": 0}, "'grid' must be greater than 0."),
    ({"grid": 0.000004}, "'grid' must be greater than 0."),
    ({"multiple": 0}, "'multiple' must be greater than 0."),
])
def test_grid_argument_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        k.grid_floor(1.0, **kwargs)
    assert str(info.value) == message


def test_grid_value_form_error():
    with pytest.raises(TypeError, match=r"^Argument 'value' must be a scalar, sequence of scalars, or sequence"):
        k.grid_floor("a")


# ---- s_bend_length ----

@pytest.mark.parametrize("offset, meander, expected", [
    (2, True, 6.0), (-2, True, 6.0), (12, False, 10.0), (12, True, 9.798), (25, True, 10.0), (25, False, 10.0),
])
def test_s_bend_length(offset, meander, expected):
    assert k.s_bend_length(offset, 5, meander) == pytest.approx(expected, abs=1e-12)
    if offset == 12 and meander:
        assert math.sqrt((20 - 12) * 12) < expected


def test_s_bend_length_with_huge_radius_stays_positive():
    # A radius near the largest database length: 4b does not fit 64 bits, the length must not wrap.
    b = 9.2e13
    assert k.s_bend_length(1, b) == pytest.approx(math.sqrt((4 * b - 1) * 1), rel=1e-9)
    assert k.s_bend_length(b, b) == pytest.approx(math.sqrt(3) * b, rel=1e-9)
    # Beyond the coordinate range the lengths are refused rather than saturated.
    with pytest.raises(ValueError, match="within the coordinate range"):
        k.s_bend_length(1, 1e15)


def test_s_bend_radius_errors():
    with pytest.raises(ValueError, match=r"^Arc radius must be positive\.$"):
        k.s_bend_length(1, 0)
