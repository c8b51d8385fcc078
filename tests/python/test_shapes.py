import copy
import math
import sys
import xml.etree.ElementTree as ET

import numpy as np
import pytest
import shapely.geometry as sg

import kelvara
from kelvara import extension as ext


@pytest.fixture(autouse=True)
def default_settings(default_grid):
    scaling = default_grid.svg_label_scaling
    yield
    default_grid.svg_label_scaling = scaling


def shapely_of(polygon):
    return sg.Polygon(polygon.vertices, [h for h in polygon.holes])


def xor_area(a, b):
    return shapely_of(a).symmetric_difference(shapely_of(b)).area


# ---------------------------------------------------------------- Rectangle

@pytest.mark.parametrize("kwargs, center, size", [
    (dict(corner1=(0, 0), corner2=(2, 1)), [1, 0.5], [2, 1]),
    (dict(center=(1, 0.5), size=(2, 1)), [1, 0.5], [2, 1]),
    (dict(corner1=(2, 1), corner2=(0, 0)), [1, 0.5], [2, 1]),
    (dict(corner1=(1, 1)), [0, 0], [2, 2]),
    (dict(corner1=(0, 0)), [0, 0], [0, 0]),
    (dict(corner1=(0, 0), corner2=(5, 5), size=(1, 1)), [0.5, 0.5], [1, 1]),
    (dict(corner1=(0, 0), size=(-2, 1)), [1, 0.5], [2, 1]),
    (dict(corner2=(0, 0), size=(2, 1), center=(9, 9)), [-1, -0.5], [2, 1]),
    (dict(center=(0.00005, 0), size=(0.00001, 0.00002)), [4e-5, 0], [1e-5, 2e-5]),
])
def test_rectangle_construction(kwargs, center, size):
    r = ext.Rectangle(**kwargs)
    assert r.center.tolist() == pytest.approx(center, abs=1e-12)
    assert r.size.tolist() == pytest.approx(size, abs=1e-12)


@pytest.mark.parametrize("kwargs", [{}, dict(center=(1, 1))])
def test_rectangle_not_enough_arguments(kwargs):
    with pytest.raises(ValueError, match="Not enough arguments for 'Rectangle': please provide at least one corner"):
        ext.Rectangle(**kwargs)


def test_rectangle_attributes_and_errors():
    r = ext.Rectangle((0, 0), (3, 1))
    assert repr(r) == "Rectangle(center=(1.5, 0.5), size=(3, 1), rotation=0)"
    assert str(r) == "Rectangle at (1.5, 0.5)"
    assert ext.Rectangle.__doc__.startswith("Rectangle(corner1=None, corner2=None, center=None, size=None, rotation=0)")
    r.size = (-3, 2)
    assert r.size.tolist() == pytest.approx([3, 2])
    r.rotation = 400
    assert r.rotation == 400
    with pytest.raises(TypeError, match="'rotation' must be a number."):
        r.rotation = "a"
    with pytest.raises(TypeError, match="'center' cannot be 'None'."):
        r.center = None
    with pytest.raises(TypeError, match="'x_mid' must be a number."):
        r.x_mid = "a"
    assert r.rotation == 400 and r.center.tolist() == pytest.approx([1.5, 0.5])
    r.rotation = 90
    r.x_mid = 5
    assert r.center.tolist() == pytest.approx([5, 0.5]) and r.size.tolist() == pytest.approx([3, 2])
    assert (r.x_min, r.x_max, r.y_min, r.y_max) == (4, 6, -1, 2)
    r.x_min = 0
    assert r.x_mid == 1
    assert r.area() == 6 and r.perimeter() == 10
    assert r.translate((1, 1)) is r
    assert r.center.tolist() == pytest.approx([2, 1.5])


def test_rectangle_equality():
    a = ext.Rectangle(center=(0, 0), size=(2, 1))
    assert a == ext.Rectangle(center=(0, 0), size=(2, 1), rotation=180)
    assert a != ext.Rectangle(center=(0, 0), size=(1, 2), rotation=90)
    assert (a == 5) is False
    assert a != ext.Polygon(a.to_polygon().vertices)
    with pytest.raises(TypeError):
        a < a
    with pytest.raises(TypeError):
        hash(a)


def test_rectangle_svg_parses():
    r = ext.Rectangle(center=(1, 0.5), size=(2, 1), rotation=30)
    root = ET.fromstring(r._repr_svg_())
    rect = root.find(".//{http://www.w3.org/2000/svg}rect")
    assert rect.get("width") == "2.000000"
    assert rect.get("transform") == "translate(1.000000 0.500000) rotate(30.000000) translate(-1.000000 -0.500000)"


# ---------------------------------------------------------------- Circle

def test_circle_construction():
    c = ext.Circle(10, (-3, 4))
    assert c.radius == 10.0 and isinstance(c.radius, float)
    assert c.center.tolist() == pytest.approx([-3, 4]) and c.inner_radius == 0.0
    assert c.sector.tolist() == pytest.approx([0, 0]) and c.rotation == 0.0 and c.min_evals == 0
    e = ext.Circle(radius=(10, 8), inner_radius=(8, 6))
    assert e.radius.tolist() == pytest.approx([10, 8]) and e.inner_radius.tolist() == pytest.approx([8, 6])
    assert ext.Circle(radius=(5, 5)).radius == 5.0
    assert ext.Circle(1, sector=(90, 30)).sector.tolist() == pytest.approx([30, 90])
    assert ext.Circle(1, min_evals=-5).min_evals == 0
    assert ext.Circle(-1, inner_radius=-2).radius == -1
    assert ext.Circle(1, inner_radius=None).inner_radius == 0
    assert ext.Circle(1.000005).radius == 1.00001
    assert ext.Circle(-1.000005, inner_radius=-2).radius == -1.00001
    assert ext.Circle(1, (2.5e-05, 0)).center[0] == pytest.approx(3e-5)
    assert repr(ext.Circle(1)) == (
        "Circle(radius=(1, 1), inner_radius=(0, 0), center=(0, 0), sector=(0, 0), rotation=0, min_evals=0)")
    assert str(ext.Circle(1, (1, 2))) == "Circle at (1, 2)"


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((5,), dict(inner_radius=5), ValueError, "Inner radius larger or equal to outer radius."),
    ((0,), {}, ValueError, "Inner radius larger or equal to outer radius."),
    ((None,), {}, TypeError, "'radius' cannot be 'None'."),
    ((1,), dict(center=(1, 2, 3)), TypeError, "'center' must be a sequence of 2 numbers."),
])
def test_circle_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        ext.Circle(*args, **kwargs)


def test_circle_setters():
    c = ext.Circle(1, (5, 5))
    c.to_polygon()
    with pytest.raises(TypeError, match="'inner_radius' cannot be 'None'."):
        c.inner_radius = None
    with pytest.raises(ValueError, match="Inner radius larger or equal"):
        c.inner_radius = 1
    with pytest.raises(ValueError, match="Inner radius larger or equal"):
        ext.Circle(2, inner_radius=1).radius = 1
    with pytest.raises(TypeError):
        c.rotation = 1j
    assert c.rotation == 0
    c.min_evals = -3
    assert c.min_evals == 0
    c.x_min = 0
    assert c.center.tolist() == pytest.approx([1, 5]) and c.x_mid == 1
    c.radius = (2, 1)
    assert c.bounds()[1].tolist() == pytest.approx([3, 6])
    c.sector = (90, 0)
    assert c.sector.tolist() == pytest.approx([0, 90])


def test_circle_equality_and_gds_property():
    assert ext.Circle(1) == ext.Circle(1, rotation=30)
    assert ext.Circle((2, 1)) != ext.Circle((2, 1), rotation=90)
    assert ext.Circle((2, 1)) == ext.Circle((2, 1), rotation=180)
    assert ext.Circle(1, sector=(0, 90)) == ext.Circle(1, sector=(0, 90), rotation=360)
    assert ext.Circle(1, sector=(0, 90)) != ext.Circle(1, sector=(0, 90), rotation=90)
    assert (ext.Circle(1) == 5) is False
    with pytest.raises(TypeError):
        ext.Circle(1) < ext.Circle(2)
    c = ext.Circle(1)
    c.add_gds_property(1, "a")
    c.add_gds_property(1, "b")
    with pytest.raises(TypeError):
        c.add_gds_property("x", "a")


@pytest.mark.parametrize("radius", [0.05, 1, 25])
def test_circle_edges_within_tolerance(radius):
    grid = kelvara.config.grid
    tolerance = kelvara.config.tolerance
    vertices = ext.Circle(radius, (0.3, -0.7)).to_polygon().vertices
    edges = np.roll(vertices, -1, axis=0) - vertices
    chords = np.hypot(edges[:, 0], edges[:, 1])
    sagitta = radius - np.sqrt(radius ** 2 - chords ** 2 / 4)
    assert sagitta.max() <= tolerance + grid * math.sqrt(2) / 2
    assert shapely_of(ext.Circle(radius).to_polygon()).area == pytest.approx(
        math.pi * radius ** 2, abs=2 * math.pi * radius * (tolerance + grid))


def test_circle_measures_match_shapely():
    ring = ext.Circle(5, inner_radius=3, sector=(20, 150), rotation=10)
    polygon = ring.to_polygon()
    assert len(polygon.holes) == 0
    assert ring.area() == pytest.approx(shapely_of(polygon).area, rel=1e-3)
    full = ext.Circle((4, 2), inner_radius=(1, 1))
    assert len(full.to_polygon().holes) == 1
    assert full.area() == pytest.approx(shapely_of(full.to_polygon()).area, rel=5e-3)


def test_circle_svg_parses():
    for circle, tag in [(ext.Circle(1, rotation=30), "circle"), (ext.Circle((2, 1)), "ellipse"),
                        (ext.Circle(1, inner_radius=0.5), "path"), (ext.Circle(1, sector=(0, 90)), "path")]:
        root = ET.fromstring(circle._repr_svg_())
        assert root.find(f".//{{http://www.w3.org/2000/svg}}{tag}") is not None


# ---------------------------------------------- constructor call forms

SQUARE = [(0, 0), (4, 0), (4, 4), (0, 4)]
HOLE = [(1, 1), (2, 1), (2, 2), (1, 2)]


@pytest.mark.parametrize("cls, forms", [
    (ext.Circle, [((1.5, (1, 2), 0.5, (0, 90)), {}),
                  ((1.5, (1, 2)), dict(inner_radius=0.5, sector=(0, 90))),
                  ((), dict(radius=1.5, center=(1, 2), inner_radius=0.5, sector=(0, 90))),
                  ((1.5, [1, 2], 0.5, (0, 90), 0.0, 0), {})]),
    (ext.Circle, [((np.float64(2),), {}), ((2, None, None, None), {}), ((), dict(radius=2.0))]),
    (ext.Polygon, [((SQUARE, [HOLE]), {}), ((SQUARE,), dict(holes=[HOLE])), ((), dict(vertices=SQUARE, holes=[HOLE]))]),
    (ext.Polygon, [((SQUARE,), {}), ((SQUARE, None), {}), ((), dict(vertices=SQUARE)), ((tuple(SQUARE),), {})]),
])
def test_every_call_form_builds_the_same_structure(cls, forms):
    made = [cls(*args, **kwargs) for args, kwargs in forms]
    polygons = [m.to_polygon() for m in made]
    for m, p in zip(made, polygons):
        assert repr(m) == repr(made[0])
        assert p.vertices.tolist() == polygons[0].vertices.tolist()
        assert [h.tolist() for h in p.holes] == [h.tolist() for h in polygons[0].holes]


@pytest.mark.parametrize("call, message", [
    (lambda: ext.Circle(), "Circle() missing required argument 'radius' (pos 1)"),
    (lambda: ext.Circle(1, (0, 0), None, None, 0, 0, 7), "Circle() takes at most 6 arguments (7 given)"),
    (lambda: ext.Circle(1, radius=2), "argument for Circle() given by name ('radius') and position (1)"),
    (lambda: ext.Circle(1, colour=2), "'colour' is an invalid keyword argument for Circle()"),
    (lambda: ext.Circle(1, (0, 0), None, None, "a"), "must be real number, not str"),
    (lambda: ext.Circle((1, 2, 3)), "'radius' must be a sequence of 2 numbers."),
    (lambda: ext.Polygon(), "Polygon() missing required argument 'vertices' (pos 1)"),
    (lambda: ext.Polygon(SQUARE, None, 3), "Polygon() takes at most 2 arguments (3 given)"),
    (lambda: ext.Polygon(SQUARE, vertices=SQUARE), "argument for Polygon() given by name ('vertices') and position (1)"),
])
def test_constructor_argument_errors_are_the_parsers(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_init_called_again_rebuilds_the_structure():
    c = ext.Circle(1)
    c.__init__(2, (1, 1))
    assert repr(c) == repr(ext.Circle(2, (1, 1)))
    p = ext.Polygon(SQUARE)
    p.__init__(HOLE)
    assert p.vertices.tolist() == ext.Polygon(HOLE).vertices.tolist()


def test_constructor_calls_give_back_every_argument_reference():
    # Each road of a constructor call: taken by position, handed to the initialiser with keywords or
    # extra arguments, and failing on either road.
    vertices, holes, center, junk = list(SQUARE), [list(HOLE)], (1, 2), object()
    calls = [
        lambda: ext.Polygon(vertices), lambda: ext.Polygon(vertices, holes), lambda: ext.Polygon(vertices, holes=holes),
        lambda: ext.Polygon(junk), lambda: ext.Polygon(vertices, junk), lambda: ext.Polygon(vertices, vertices=junk),
        lambda: ext.Circle(1.5, center), lambda: ext.Circle(1.5, center, rotation=10), lambda: ext.Circle(junk),
        lambda: ext.Circle(1.5, center, junk), lambda: ext.Circle(1.5, center=center, junk=junk),
    ]
    watched = (vertices, holes, center, junk)
    before = [sys.getrefcount(o) for o in watched]
    for call in calls:
        for _ in range(20):
            try:
                call()
            except TypeError:
                pass
    assert [sys.getrefcount(o) for o in watched] == before


# ------------------------------------------------- transform then polygon

TRANSFORMS = [
    dict(translation=(0.3, -0.5), rotation=90),
    dict(x_reflection=True),
    dict(translation=(0.1, 0.2), scaling=-1),
    dict(rotation=180, scaling=-1, x_reflection=True),
    dict(translation=(1, 0), rotation=-90, x_reflection=True),
    dict(scaling=-2),
    dict(translation=(0.5, 0.7), rotation=33),
    dict(rotation=71, scaling=-1.5, x_reflection=True),
]

SHAPES = [
    lambda: ext.Rectangle(center=(1, 2), size=(4, 1)),
    lambda: ext.Rectangle(center=(1, 2), size=(4, 1), rotation=90),
    lambda: ext.Rectangle(center=(-3, 0.5), size=(6, 2), rotation=30),
    lambda: ext.Circle(1, (1, 2)),
    lambda: ext.Circle((3, 1), (-2, 0), inner_radius=(1, 0.5), rotation=90),
    lambda: ext.Circle(2, sector=(10, 100)),
    lambda: ext.Circle((3, 1), (0.5, -1), inner_radius=(1, 0.5), sector=(-30, 120)),
    lambda: ext.Circle((3, 1), (0.5, -1), sector=(20, 200), rotation=30),
]


@pytest.mark.parametrize("transform", TRANSFORMS)
@pytest.mark.parametrize("make", SHAPES)
def test_transform_commutes_with_polygon(make, transform):
    shape = make()
    before = shape.to_polygon().transform(**transform)
    after = shape.transform(**transform).to_polygon()
    exact = transform.get("rotation", 0) % 90 == 0 and shape.rotation % 90 == 0 and abs(transform.get("scaling", 1)) == 1
    difference = xor_area(before, after)
    if exact:
        assert difference == 0
    else:
        perimeter = shapely_of(after).length
        assert difference <= perimeter * (kelvara.config.grid + kelvara.config.tolerance) * 2
    assert shapely_of(after).area == pytest.approx(shapely_of(before).area, rel=0.02)


# ---------------------------------------------------------------- Label

def test_label_defaults_and_attributes():
    label = ext.Label()
    assert label.text == "" and label.origin.tolist() == pytest.approx([0, 0]) and label.anchor == "NW"
    assert label.rotation == 0 and label.scaling == 1 and label.x_reflection is False
    assert ext.Label("a", anchor="se").anchor == "SE"
    for bad in ("X", "NWW", "", "nn"):
        with pytest.raises(ValueError, match=r"Argument 'anchor' must be one of 'NW', 'N', 'NE', 'W', 'O', 'E', "):
            ext.Label("a", anchor=bad)
    with pytest.raises(ValueError):
        ext.Label("a\0b")
    for not_text in (b"a", None, 5):
        with pytest.raises(TypeError):
            ext.Label(not_text)
    label.rotation = 10
    with pytest.raises(TypeError):
        label.rotation = "a"
    with pytest.raises(TypeError, match="'origin' cannot be 'None'."):
        label.origin = None
    assert label.rotation == 10
    label.text = "ü"
    assert label.text == "ü"
    label.x_reflection = [1]
    assert label.x_reflection is True
    label.anchor = "o"
    assert label.anchor == "O"
    assert repr(ext.Label("Hi", (1, 2))) == (
        'Label(text="Hi", origin=(1, 2), anchor=NW, rotation=0, scaling=1, x_reflection=False)')
    assert str(ext.Label("Hi", (1, 2))) == 'Label "Hi" at (1, 2)'


def test_label_transformations():
    label = ext.Label("a", (0.5, 0.5))
    assert label.translate((1, 2)) is label
    assert label.origin.tolist() == pytest.approx([1.5, 2.5])
    with pytest.raises(TypeError):
        label.translate(None)
    rotated = ext.Label("a", (2, 0)).rotate(90, center=(1, 0))
    assert rotated.origin.tolist() == pytest.approx([1, 1]) and rotated.rotation == 90
    scaled = ext.Label("a", (1, 1), scaling=1.5).scale(2)
    assert scaled.origin.tolist() == pytest.approx([2, 2]) and scaled.scaling == 3
    reflected = ext.Label("a", (1, 2), rotation=30).transform(x_reflection=True)
    assert reflected.origin.tolist() == pytest.approx([1, -2]) and reflected.rotation == -30 and reflected.x_reflection
    mirrored = ext.Label("a", (1, 2), rotation=30).mirror()
    assert mirrored.origin.tolist() == pytest.approx([1, -2]) and mirrored.rotation == -30 and mirrored.x_reflection
    same = ext.Label("a", (1, 2))
    assert same.mirror((3, 3), (3, 3)) == ext.Label("a", (1, 2))
    near_vertical = ext.Label("a", (1, 2)).mirror(axis_origin=(0, 5))
    assert near_vertical.origin[0] == pytest.approx(-1, abs=1e-4)


def test_label_equality_and_copies():
    assert ext.Label("a", rotation=10) == ext.Label("a", rotation=370)
    tagged = ext.Label("a")
    tagged.add_gds_property(1, "x")
    assert tagged == ext.Label("a")
    assert (tagged == "a") is False
    for duplicate in (tagged.copy(), copy.copy(tagged), copy.deepcopy(tagged)):
        assert duplicate == tagged and duplicate is not tagged
        assert duplicate._id != tagged._id


# ---------------------------------------------------------- records round trip

def test_records_round_trip_through_native_values():
    # The shapes as Python values: the text forms stay stable through copies.
    for shape in (ext.Rectangle(center=(1, 2), size=(3, 4), rotation=30),
                  ext.Circle((3, 2), (1, 1), inner_radius=1, sector=(0, 45), rotation=12, min_evals=9)):
        duplicate = copy.deepcopy(shape)
        assert duplicate == shape and repr(duplicate) == repr(shape)
