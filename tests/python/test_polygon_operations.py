import random

import numpy as np
import pytest
import scipy.spatial
import shapely
import shapely.geometry as sg

import kelvara
from kelvara import extension as ext



pytestmark = pytest.mark.usefixtures("default_grid")


def box(x0, y0, x1, y1):
    return ext.Polygon([(x0, y0), (x1, y0), (x1, y1), (x0, y1)])


def centred_square(cx, cy, size=2):
    h = size / 2
    return box(cx - h, cy - h, cx + h, cy + h)


def cross():
    return [box(-5.5, -1, 5.5, 1), box(-1, -5.5, 1, 5.5)]


def ring(outer=5, inner=3):
    shape = sg.Point(0, 0).buffer(outer, 64).difference(sg.Point(0, 0).buffer(inner, 64))
    return to_polygon(shape)


def to_polygon(shape):
    shape = shapely.geometry.polygon.orient(shape)
    return ext.Polygon(np.array(shape.exterior.coords)[:-1], [np.array(h.coords)[:-1] for h in shape.interiors])


def to_shapely(polygons):
    shapes = [sg.Polygon(p.vertices, [h for h in p.holes]) for p in polygons]
    return shapely.union_all(shapes) if shapes else sg.Polygon()


def random_rectilinear(rng, count=6, span=20):
    """Random union of axis-aligned boxes on the integer grid (only right angles)."""
    boxes = []
    for _ in range(count):
        x, y = rng.randint(0, span), rng.randint(0, span)
        boxes.append(box(x, y, x + rng.randint(1, 8), y + rng.randint(1, 8)))
    return boxes


def perimeter(shape):
    return shape.length


# --- boolean ---------------------------------------------------------------------------------


def test_boolean_ring_and_cross():
    union = ext.boolean(ring(), cross(), "+")
    assert len(union) == 1
    assert all(isinstance(p, ext.Polygon) for p in union)
    difference = ext.boolean(ring(), cross(), "-")
    assert len(difference) == 4
    expected = to_shapely([ring()]).difference(to_shapely(cross()))
    got = to_shapely(difference)
    # Grid rounding moves each vertex by at most half a grid step diagonally.
    assert got.symmetric_difference(expected).area < perimeter(expected) * 0.001


@pytest.mark.parametrize("operation, reference", [("+", "union"), ("*", "intersection"), ("-", "difference"),
                                                  ("^", "symmetric_difference")])
def test_boolean_matches_shapely_on_random_sets(operation, reference):
    rng = random.Random(11)
    for _ in range(10):
        a, b = random_rectilinear(rng), random_rectilinear(rng)
        result = to_shapely(ext.boolean(a, b, operation))
        expected = getattr(to_shapely(a), reference)(to_shapely(b))
        assert result.symmetric_difference(expected).area < 1e-9


def random_holed_box(rng, span=20):
    """Axis-aligned box on the integer grid with one box-shaped hole strictly inside."""
    x, y = rng.randint(0, span), rng.randint(0, span)
    w, h = rng.randint(3, 9), rng.randint(3, 9)
    hx, hy = x + rng.randint(1, w - 2), y + rng.randint(1, h - 2)
    hw, hh = rng.randint(1, x + w - hx - 1), rng.randint(1, y + h - hy - 1)
    hole = [(hx, hy), (hx + hw, hy), (hx + hw, hy + hh), (hx, hy + hh)]
    # Either orientation of the hole ring is accepted and normalised.
    return ext.Polygon([(x, y), (x + w, y), (x + w, y + h), (x, y + h)], [hole if rng.random() < 0.5 else hole[::-1]])


def jittered_star(rng, cx, cy, r_min, r_max, n):
    """Star-shaped ring with vertices on the 0.001 grid; each angular gap is below 2 / n turns."""
    angles = (np.arange(n) + rng.uniform(0, 0.8, n)) * 2 * np.pi / n
    radii = rng.uniform(r_min, r_max, n)
    return np.round(np.column_stack((cx + radii * np.cos(angles), cy + radii * np.sin(angles))), 3)


def random_star_with_holes(rng, cx, cy):
    """Exterior radii 4 to 8 around (cx, cy) hold the disk of radius 2; holes stay inside it."""
    while True:
        outer = jittered_star(rng, cx, cy, 4, 8, int(rng.integers(6, 16)))
        holes = []
        for side in (-1, 1)[: int(rng.integers(1, 3))]:
            hole = jittered_star(rng, cx + 0.9 * side, cy, 0.3, 0.8, int(rng.integers(3, 8)))
            holes.append(hole[::-1] if rng.random() < 0.5 else hole)
        if sg.Polygon(outer, holes).is_valid:
            return ext.Polygon(outer, holes)


def region(polygons):
    # A hole that touches its exterior at one vertex comes back inside a ring that touches itself
    # there; the region is the same, but shapely wants it repaired before overlays.
    return shapely.union_all([shapely.make_valid(sg.Polygon(p.vertices, list(p.holes))) for p in polygons])


def test_boolean_of_holed_rectilinear_sets_is_exact():
    # Every crossing of axis-aligned edges with integer coordinates lies on the grid: nothing is
    # rounded, so the result and the reference agree exactly (empty symmetric difference).
    rng = random.Random(21)
    references = {"+": "union", "*": "intersection", "-": "difference", "^": "symmetric_difference"}
    for _ in range(12):
        a = [random_holed_box(rng) for _ in range(3)] + random_rectilinear(rng, count=2)
        b = [random_holed_box(rng) for _ in range(2)] + random_rectilinear(rng, count=3)
        for operation, reference in references.items():
            result = ext.boolean(a, b, operation)
            expected = getattr(to_shapely(a), reference)(to_shapely(b))
            assert region(result).symmetric_difference(expected).area < 1e-9
            assert sum(abs(p.area()) for p in result) == pytest.approx(expected.area, abs=1e-9)
        assert ext.boolean(a, a, "^") == []


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("operation, reference", [("+", "union"), ("*", "intersection"), ("-", "difference"),
                                                  ("^", "symmetric_difference")])
def test_boolean_of_random_polygons_with_holes_matches_shapely(seed, operation, reference):
    rng = np.random.default_rng(seed)
    a = [random_star_with_holes(rng, 0, 0), ext.Polygon(jittered_star(rng, 7, 2, 2, 4, 7))]
    b = [random_star_with_holes(rng, 3.5, -1.5), ext.Polygon(jittered_star(rng, -5, 4, 2, 4, 9))]
    expected = getattr(to_shapely(a), reference)(to_shapely(b))
    result = ext.boolean(a, b, operation)
    got = region(result)
    # Crossings of slanted edges round to the grid: every result vertex moves by at most half a grid
    # step along each axis, so the two regions differ by at most a thin band along the boundary.
    grid = kelvara.config.grid
    difference = got.symmetric_difference(expected).area
    assert difference < grid * (expected.length + got.length)
    assert got.area == pytest.approx(expected.area, abs=grid * (expected.length + got.length))
    # Hole rings survive as holes wherever the reference keeps them.
    assert sum(len(p.holes) for p in result) == sum(
        len(part.interiors) for part in getattr(expected, "geoms", [expected]) if part.geom_type == "Polygon")


# Operands may use the whole coordinate range the constructors accept (about +-9.2e13).
FAR = 4e13


@pytest.mark.parametrize("far", [FAR, 9.1e13])
@pytest.mark.parametrize("operation, reference", [("+", "union"), ("*", "intersection"), ("-", "difference"),
                                                  ("^", "symmetric_difference")])
def test_boolean_of_shapes_spanning_the_coordinate_range_matches_shapely(operation, reference, far):
    rng = np.random.default_rng(5)
    for _ in range(4):
        a = [ext.Polygon(jittered_star(rng, 0, 0, 0.3 * far, far, 7))]
        b = [ext.Polygon(jittered_star(rng, 0.2 * far, -0.1 * far, 0.3 * far, 0.8 * far, 9)),
             ext.Polygon(jittered_star(rng, -0.9 * far, 0.9 * far, 0.01 * far, 0.1 * far, 5))]
        expected = getattr(to_shapely(a), reference)(to_shapely(b))
        got = region(ext.boolean(a, b, operation))
        assert got.symmetric_difference(expected).area < 1e-9 * to_shapely(a + b).area


@pytest.mark.parametrize("operation", ["+", "*", "-", "^"])
def test_boolean_far_from_the_origin_is_the_translated_result(operation):
    # Moving both operands by a grid multiple moves the result by exactly that much.
    rng = np.random.default_rng(3)
    a = [random_star_with_holes(rng, 0, 0)]
    b = [random_star_with_holes(rng, 3.5, -1.5)]
    near = ext.boolean(a, b, operation)
    for dx, dy in [(FAR, -FAR), (-FAR, 0), (0, 9e13)]:
        moved = ext.boolean([p.copy().translate((dx, dy)) for p in a], [p.copy().translate((dx, dy)) for p in b],
                            operation)
        assert sorted(p.area() for p in moved) == sorted(p.area() for p in near)
        assert [len(p.holes) for p in moved] == [len(p.holes) for p in near]


def test_boolean_reproducers_at_large_coordinates():
    square = ext.Rectangle((0, 0), (50, 50))
    triangle = [(161910, 161910), (630, 40960), (0, 0)]
    union = ext.boolean(ext.Polygon(triangle), square, "+")
    expected = sg.Polygon(triangle).union(sg.box(0, 0, 50, 50))
    assert len(union) == 1
    assert region(union).symmetric_difference(expected).area < 1e-9 * expected.area

    sliver = [(-FAR, 0), (-25.757, 23.233), (-27.172, 24.648), (-FAR, 0), (-10, 0)]
    xor = ext.boolean(ext.Polygon(sliver), ext.Rectangle((0, 0), (5, 5)), "^")
    expected = shapely.make_valid(sg.Polygon(sliver)).symmetric_difference(sg.box(0, 0, 5, 5))
    assert sum(p.area() for p in xor) == pytest.approx(expected.area, rel=1e-12)

    crossing = [(50, 227860), (-18050, 81300), (-231860, 10), (10, 20), (100, 300000), (-10000, 10)]
    product = ext.boolean(ext.Polygon(crossing), square, "*")
    expected = shapely.make_valid(sg.Polygon(crossing)).intersection(sg.box(0, 0, 50, 50))
    assert region(product).symmetric_difference(expected).area < kelvara.config.grid * expected.length


@pytest.mark.parametrize("half_width, half_height", [(11000, 11000), (12377.229, 11516.808), (10700, 10700),
                                                     (21000, 500)])
@pytest.mark.parametrize("operation", ["+", "*", "-", "^"])
def test_rectangles_of_reticle_size(half_width, half_height, operation):
    # Rectangles reaching more than 2^30 database units from their centre once came out empty.
    corners = [(-half_width, -half_height), (half_width, -half_height), (half_width, half_height),
               (-half_width, half_height)]
    inner = ext.Rectangle((-1, -1), (1, 1))
    result = ext.boolean(ext.Polygon(corners), inner, operation)
    big, small = sg.Polygon(corners), sg.box(-1, -1, 1, 1)
    expected = {"+": big.union(small), "*": big.intersection(small), "-": big.difference(small),
                "^": big.symmetric_difference(small)}[operation]
    assert sum(p.area() for p in result) == pytest.approx(expected.area, rel=1e-12)
    assert region(result).symmetric_difference(expected).area < 1e-9 * expected.area
    alone = ext.boolean([ext.Polygon(corners)], [], "+")
    assert len(alone) == 1 and sorted(map(tuple, alone[0].vertices.tolist())) == sorted(corners)


def test_polygon_with_holes_at_the_range_edge():
    outer = [(-FAR, -FAR), (FAR, -FAR), (FAR, FAR), (-FAR, FAR)]
    hole = [(-1, -1), (1, -1), (0, 1)]
    polygon = ext.Polygon(outer, [hole])
    assert len(polygon.holes) == 1
    assert sorted(map(tuple, polygon.holes[0].tolist())) == sorted(hole)
    assert sorted(map(tuple, polygon.vertices.tolist())) == sorted(outer)


# --- offset ----------------------------------------------------------------------------------


def test_offset_crossing_rectangles():
    assert len(ext.offset(cross(), 1, round_joins=True)) == 1
    assert len(ext.offset(cross(), -0.5)) == 1
    grown = to_shapely(ext.offset(cross(), 1))
    expected = to_shapely(cross()).buffer(1, join_style="mitre", mitre_limit=5)
    assert grown.symmetric_difference(expected).area < 1e-9


@pytest.mark.parametrize("distance", [0.5, 1.25, -0.5, -1])
def test_offset_matches_shapely_buffers(distance):
    rng = random.Random(5)
    tolerance = kelvara.config.tolerance
    for _ in range(8):
        shapes = random_rectilinear(rng)
        source = to_shapely(shapes)
        # Right angles only: mitred corners stay below the miter limit, so they are exact.
        mitred = to_shapely(ext.offset(shapes, distance))
        expected = source.buffer(distance, join_style="mitre", mitre_limit=5)
        assert mitred.symmetric_difference(expected).area < 1e-9
        rounded = to_shapely(ext.offset(shapes, distance, round_joins=True))
        expected = source.buffer(distance, quad_segs=64)
        bound = (tolerance + kelvara.config.grid) * max(perimeter(expected), perimeter(source))
        assert rounded.symmetric_difference(expected).area < bound


def test_offset_trims():
    square = centred_square(0, 0)
    trimmed = ext.offset(square, 1, trim_x_min=True)
    assert len(trimmed) == 1
    assert trimmed[0].x_min == pytest.approx(square.x_min)
    assert trimmed[0].x_max == pytest.approx(2)
    both = ext.offset(square, 1, trim_x_max=True, trim_y_min=True, trim_y_max=True)[0]
    assert (both.x_min, both.x_max, both.y_min, both.y_max) == pytest.approx((-2, 1, -1, 1))
    shrunk = ext.offset(square, -0.5, trim_x_min=True, trim_x_max=True)[0]
    assert (shrunk.x_min, shrunk.x_max) == pytest.approx((-0.5, 0.5))


# --- heal ------------------------------------------------------------------------------------


def test_heal_zero_is_the_union():
    healed = ext.heal(cross(), 0)
    assert len(healed) == 1
    assert to_shapely(healed).symmetric_difference(to_shapely(cross())).area < 1e-9


@pytest.mark.parametrize("size", [1.5, 2.5, -1.5])
def test_heal_matches_three_shapely_buffers(size):
    rng = random.Random(3)
    for _ in range(8):
        shapes = random_rectilinear(rng, count=8)
        healed = to_shapely(ext.heal(shapes, size))
        buffers = [sg.Polygon(p.vertices, list(p.holes)) for p in shapes]
        expected = shapely.union_all([b.buffer(-size / 2, join_style="mitre", mitre_limit=5) for b in buffers])
        expected = expected.buffer(size, join_style="mitre", mitre_limit=5)
        expected = expected.buffer(-size / 2, join_style="mitre", mitre_limit=5)
        # Corners where shapes meet diagonally may differ by a cell of the healing radius.
        assert healed.symmetric_difference(expected).area <= 4 * (size / 2) ** 2


# --- envelope --------------------------------------------------------------------------------


def test_envelope_forms():
    hull = ext.envelope(cross(), 0.5)
    assert isinstance(hull, ext.Polygon)
    expected = shapely.convex_hull(to_shapely(cross())).buffer(0.5, join_style="mitre", mitre_limit=5)
    # The 45 degree mitres leave the grid: each vertex rounds by at most half a grid step.
    assert to_shapely([hull]).symmetric_difference(expected).area < expected.length * kelvara.config.grid
    rounded = ext.envelope(cross(), 0.5, round_joins=True, use_box=True)
    assert isinstance(rounded, ext.Polygon)
    assert (rounded.x_min, rounded.x_max) == pytest.approx((-6, 6))
    trimmed = ext.envelope(cross(), 1, trim_y_max=True)
    assert (trimmed.y_min, trimmed.y_max) == pytest.approx((-6.5, 5.5))


@pytest.mark.skipif(not hasattr(ext, "Rectangle"), reason="needs the Rectangle type")
def test_envelope_box_form():
    box_form = ext.envelope(cross(), use_box=True)
    assert isinstance(box_form, ext.Rectangle)
    assert np.asarray(box_form.bounds()) == pytest.approx(np.array([(-5.5, -5.5), (5.5, 5.5)]))
    trimmed = ext.envelope(cross(), 1, use_box=True, trim_x_max=True)
    assert np.asarray(trimmed.bounds()) == pytest.approx(np.array([(-6.5, -6.5), (5.5, 6.5)]))


def test_envelope_matches_scipy_convex_hull():
    rng = np.random.default_rng(4)
    for _ in range(10):
        points = rng.integers(-1000, 1000, (12, 2)) * 0.001
        polygons = [ext.Polygon(points[i : i + 3]) for i in range(0, 12, 3)
                    if sg.Polygon(points[i : i + 3]).area > 1e-9]
        hull = ext.envelope(polygons)
        corners = np.concatenate([p.vertices for p in polygons])
        reference = scipy.spatial.ConvexHull(corners)
        expected = corners[reference.vertices]
        assert len(hull.vertices) == len(expected)
        assert sorted(map(tuple, np.round(hull.vertices, 6))) == sorted(map(tuple, np.round(expected, 6)))
        assert sg.Polygon(hull.vertices).exterior.is_ccw


@pytest.mark.skipif(not hasattr(ext, "Rectangle"), reason="needs the Rectangle type")
@pytest.mark.parametrize("round_joins", [False, True])
def test_envelope_of_a_segment_grows_into_one_polygon(round_joins):
    # Collinear operand points give a two-point hull; the margin widens it around the segment.
    segment = ext.Rectangle((0, 0), (0, 2))
    grown = ext.envelope(segment, 0.5, round_joins=round_joins)
    assert isinstance(grown, ext.Polygon)
    box = np.array([(-0.5, -0.5), (0.5, 2.5)])
    assert np.asarray(grown.bounds()) == pytest.approx(box, abs=kelvara.config.tolerance if round_joins else 1e-9)
    expected = sg.LineString([(0, 0), (0, 2)]).buffer(0.5, cap_style="round" if round_joins else "square")
    bound = (kelvara.config.tolerance + kelvara.config.grid) * expected.length
    assert to_shapely([grown]).symmetric_difference(expected).area < bound


# --- intersects ------------------------------------------------------------------------------


def test_intersects_edges_and_holes():
    square = centred_square(0, 0)
    assert ext.intersects(square, centred_square(2, 0))
    assert not ext.intersects(square, centred_square(3, 0))
    holed = ext.Polygon([(-10, -10), (10, -10), (10, 10), (-10, 10)], [[(-5, -5), (-5, 5), (5, 5), (5, -5)]])
    assert not ext.intersects(holed, square)
    assert not ext.intersects([square], [holed])
    assert ext.intersects(holed, centred_square(4, 0))
    assert not ext.intersects([], [square])


def random_polygon(rng, scale, offset):
    while True:
        points = [(rng.randint(-6, 6) * scale + offset[0], rng.randint(-6, 6) * scale + offset[1]) for _ in range(5)]
        shape = sg.Polygon(points)
        if shape.is_valid and shape.area > 0:
            return shape


@pytest.mark.parametrize(
    "scale, offset",
    [(1, (0, 0)),
     # Near +-2^62 database units: user coordinates 2^45 + 16 k stay exact through the scaling.
     (16, (2.0**45, -(2.0**45))),
     (16, (-(2.0**45), 2.0**45))],
)
def test_intersects_matches_shapely(scale, offset):
    rng = random.Random(8)
    touching = 0
    for _ in range(300):
        a, b = random_polygon(rng, scale, offset), random_polygon(rng, scale, offset)
        expected = shapely.intersects(a, b)
        touching += expected and shapely.touches(a, b)
        pa, pb = to_polygon(a), to_polygon(b)
        assert ext.intersects(pa, pb) == expected
        assert ext.intersects([pb], pa) == expected
    assert touching > 0


# --- faults and messages ---------------------------------------------------------------------


def test_out_of_range_offset_is_an_error_not_an_empty_result():
    far = box(2.0**46, 0, 2.0**46 + 16, 16)
    for function, args in ((ext.offset, (1,)), (ext.heal, (1,))):
        with pytest.raises(RuntimeError, match="coordinates outside the allowed range"):
            function(far, *args)
    with pytest.raises(RuntimeError, match="coordinates outside the allowed range"):
        ext.envelope(box(0, 0, 1, 1), 2.0**46)


OPERAND_TYPE = "'{}' must be an instance of Polygon, Path, Reference, Component, or an iterable of those."


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: ext.boolean(5, 6, ""), ValueError, "Argument 'operation' must be one of '+', '*', '-', or '^'."),
        (lambda: ext.boolean(5, 6, "++"), ValueError, "Argument 'operation' must be one of '+', '*', '-', or '^'."),
        (lambda: ext.boolean(5, 6, "/"), ValueError, "Argument 'operation' must be one of '+', '*', '-', or '^'."),
        (lambda: ext.boolean(None, [], "+"), TypeError, "'operand1' cannot be 'None'."),
        (lambda: ext.boolean([], 5, "*"), TypeError, OPERAND_TYPE.format("operand2")),
        (lambda: ext.offset(5, 1), TypeError, OPERAND_TYPE.format("operand")),
        (lambda: ext.heal(None, 1), TypeError, "'operand' cannot be 'None'."),
        (lambda: ext.envelope(5, -1), ValueError, "The envelope 'offset' cannot be negative."),
        (lambda: ext.envelope([]), RuntimeError, "No valid operands found."),
        (lambda: ext.intersects([], None), TypeError, "'operand2' cannot be 'None'."),
    ],
)
def test_messages(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


# --- concurrent callers ----------------------------------------------------------------------


def outlines(polygons):
    if isinstance(polygons, ext.Polygon):
        polygons = [polygons]
    return [(p.vertices.tolist(), [h.tolist() for h in p.holes]) for p in polygons]


def test_concurrent_calls_give_the_serial_results():
    # The operations run without the interpreter lock: four threads calling them at once on
    # shared operands must get exactly what one caller gets.
    import threading

    rng = np.random.default_rng(5)
    base = np.array([(0, 0), (1, 0), (1.3, 0.8), (0.5, 1.2), (-0.2, 0.7)])
    shapes = [ext.Polygon(np.round(c + base * rng.uniform(1, 3), 3)) for c in rng.uniform(0, 12, (60, 2))]
    first, second = shapes[:30], shapes[30:]
    calls = [
        lambda: ext.boolean(first, second, "+"),
        lambda: ext.boolean(first, second, "^"),
        lambda: ext.offset(shapes, 0.4, round_joins=True, trim_x_min=True),
        lambda: ext.offset(shapes, -0.3),
        lambda: ext.heal(shapes, 0.5),
        lambda: ext.envelope(shapes, 0.5),
    ]
    expected = [outlines(call()) for call in calls]
    results = [[None] * len(calls) for _ in range(4)]
    start = threading.Barrier(4)

    def run(worker):
        start.wait()
        for repeat in range(3):
            for i, call in enumerate(calls):
                results[worker][i] = outlines(call())

    threads = [threading.Thread(target=run, args=(worker,)) for worker in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [expected] * 4
