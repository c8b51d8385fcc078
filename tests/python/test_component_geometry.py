"""Component measures and content views, checked against shapely and scipy where a geometric
answer exists."""

import math
import random

import numpy as np
import pytest
import zentrel
from scipy.spatial import ConvexHull
from shapely import affinity
from shapely.geometry import LineString, MultiPoint
from shapely.geometry import Polygon as ShapelyPolygon
from shapely.ops import unary_union

import kelvara
from kelvara import extension as ext

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")

LAYER_ERROR = r"^All items in 'layers' must be sequences of 2 non-negative integers or existing layer names\.$"


def polygon(points, layer):
    return layer, ext.Polygon(points)


def random_polygon(rng, cx, cy):
    """A star-shaped polygon around (cx, cy) on a 0.001 grid."""
    count = rng.randint(3, 8)
    angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(count))
    return [(round(cx + r * math.cos(a), 3), round(cy + r * math.sin(a), 3))
            for a, r in ((a, rng.uniform(0.5, 3)) for a in angles)]


@pytest.fixture
def hierarchy():
    """A top component with polygons on two layers placing a leaf rotated, reflected and arrayed;
    with the shapely geometry of every placed polygon by layer."""
    rng = random.Random(7)
    leaf = ext.Component("leaf")
    top = ext.Component("top")
    expected = {(1, 0): [], (2, 0): []}
    leaf_shapes = []
    for i in range(4):
        points = random_polygon(rng, rng.uniform(-5, 5), rng.uniform(-5, 5))
        layer = (1 + i % 2, 0)
        leaf.add(layer, ext.Polygon(points))
        leaf_shapes.append((layer, ShapelyPolygon(points)))
    for i in range(3):
        points = random_polygon(rng, rng.uniform(20, 30), rng.uniform(-10, 0))
        layer = (1 + i % 2, 0)
        top.add(layer, ext.Polygon(points))
        expected[layer].append(ShapelyPolygon(points))
    top.add_reference(ext.Reference(leaf, (40, 5), rotation=30, x_reflection=True, columns=2, rows=2,
                                    spacing=(15, 12)))
    for layer, shape in leaf_shapes:
        for column in range(2):
            for row in range(2):
                # Reflected, rotated, then placed; the array steps are in the parent's frame.
                placed = affinity.scale(shape, 1, -1, origin=(0, 0))
                placed = affinity.rotate(placed, 30, origin=(0, 0))
                expected[layer].append(affinity.translate(placed, 40 + 15 * column, 5 + 12 * row))
    return top, leaf, expected


def test_empty_component():
    c = ext.Component("empty")
    low, high = c.bounds()
    assert isinstance(low, np.ndarray) and low.tolist() == [0, 0] and high.tolist() == [0, 0]
    assert c.size().tolist() == [0, 0] and c.center().tolist() == [0, 0]
    assert c.convex_hull().shape == (0, 2)
    assert c.layers() == set() and c.dependencies() == [] and c.detect_dependency_cycle() is None


@pytest.mark.parametrize("layers", [None, [(1, 0)], [(2, 0), "WG_CORE"], [(1, 0), (2, 0), (1, 0)]])
def test_bounds_and_hull_against_shapely(hierarchy, layers):
    top, _, expected = hierarchy
    top.technology = kelvara.basic_technology()
    selected = {(2, 0) if item == "WG_CORE" else item for item in (layers or expected)}
    shapes = [shape for layer in selected for shape in expected[layer]]
    union = unary_union(shapes)
    low, high = top.bounds(layers=layers)
    assert np.allclose([*low, *high], union.bounds, atol=2e-5)
    hull = top.convex_hull(layers=layers)
    assert hull.shape[1] == 2
    reference = union.convex_hull
    assert ShapelyPolygon(hull).symmetric_difference(reference).area < 1e-3
    points = np.array([p for shape in shapes for p in shape.exterior.coords])
    assert len(hull) == len(ConvexHull(points).vertices)


def test_center_and_size_follow_the_integer_box():
    c = ext.Component()
    c.add((1, 0), ext.Label("a", (-3e-5, 0)), ext.Label("b", (0, 7e-5)))
    assert c.bounds()[0].tolist() == [-3e-5, 0]
    # (-3 + 0) / 2 truncates toward zero; (0 + 7) / 2 as well.
    assert c.center().tolist() == [-1e-5, 3e-5]
    assert c.size().tolist() == [3e-5, 7e-5]


def test_size_of_a_box_wider_than_int64():
    # x spans 1.8e19 database units, beyond the largest 64-bit integer.
    c = ext.Component()
    c.add((1, 0), ext.Rectangle((-9e13, 0), (-9e13 + 1, 1)), ext.Rectangle((9e13 - 1, 0), (9e13, 1)))
    assert c.size().tolist() == [1.8e14, 1]
    assert c.center().tolist() == [0, 0.5]


def test_ports_and_labels_in_bounds():
    c = ext.Component()
    c.add_port(ext.Port((0, 0), 0, ext.PortSpec("p", 2, (0, 1))))
    assert [a.tolist() for a in c.bounds()] == [[0, -1], [0, 1]]
    assert [a.tolist() for a in c.bounds(include_ports=False)] == [[0, 0], [0, 0]]
    c.add((1, 0), ext.Rectangle((1, 1), (2, 2)), (3, 0), ext.Label("x", (5, 5)))
    # An empty filter leaves out every structure and label but still counts the port.
    assert [a.tolist() for a in c.bounds(layers=[])] == [[0, -1], [0, 1]]
    assert [a.tolist() for a in c.bounds(layers=[(3, 0)])] == [[0, -1], [5, 5]]
    assert [a.tolist() for a in c.bounds(include_labels=False)] == [[0, -1], [2, 2]]
    assert c.size(include_ports=False).tolist() == [4, 4]


@pytest.mark.parametrize("layers, error, message", [
    (["NO_SUCH_LAYER"], RuntimeError, LAYER_ERROR),
    ([(1, -1)], RuntimeError, LAYER_ERROR),
    (3, TypeError, r"^Argument 'layers' must be an iterable of layers or None\.$"),
])
def test_layer_filter_refusals(layers, error, message):
    c = ext.Component()
    for method in (c.bounds, c.convex_hull):
        with pytest.raises(error, match=message):
            method(layers=layers)


def test_layer_filter_passes_iteration_errors():
    def broken():
        yield (1, 0)
        raise KeyError("inside")

    with pytest.raises(KeyError, match="inside"):
        ext.Component().bounds(layers=broken())


@pytest.fixture
def nested():
    """top -> mid (twice, once as a 1 x 2 array) -> leaf, each with one rectangle on (1, 0)."""
    leaf = ext.Component("leaf")
    leaf.add((1, 0), ext.Rectangle((0, 0), (1, 1)), ext.Label("leaf", (0, 0)))
    mid = ext.Component("mid")
    mid.add((1, 0), ext.Rectangle((0, 0), (2, 2)), (2, 0), ext.Rectangle((0, 0), (3, 3)))
    mid.add_reference(ext.Reference(leaf, (10, 0)))
    top = ext.Component("top")
    top.add((1, 0), ext.Rectangle((0, 0), (4, 4)))
    top.add_reference(ext.Reference(mid, (0, 20)))
    top.add_reference(ext.Reference(mid, (0, 40), columns=1, rows=2, spacing=(0, 10)))
    return top, mid, leaf


@pytest.mark.parametrize("depth, skip, count", [
    (-1, (), 1 + 3 * 2),
    (0, (), 1),
    (1, (), 1 + 3),
    (2 ** 40, (), 7),      # clamped to the largest 32-bit depth, not wrapped to 0
    (-(2 ** 40), (), 7),   # clamped to a negative depth: no limit
    (-1, ["mid"], 1 + 3),  # the skipped component's own structures go, its references' stay
    (-1, "MID", 1 + 3),    # the same by the Component itself
    (-1, "mid", 7),        # a str is an iterable of one-letter names
    (-1, {"top", "leaf"}, 3),
])
def test_get_structures_by_layer(nested, depth, skip, count):
    top, mid, _ = nested
    skip = [mid] if skip == "MID" else skip
    found = top.get_structures((1, 0), depth=depth, skip_components=skip)
    assert isinstance(found, list) and len(found) == count


def test_get_structures_and_labels_dict_and_copies(nested):
    top, mid, _ = nested
    everything = top.get_structures()
    assert list(everything) == [(1, 0), (2, 0)]
    assert len(everything[(2, 0)]) == 3
    labels = top.get_labels()
    assert list(labels) == [(1, 0)] and [label.origin.tolist() for label in labels[(1, 0)]] == [
        [10, 20], [10, 40], [10, 50]]
    assert top.get_labels((1, 0), depth=0) == []
    # Copies: editing one leaves the component as it was; the views share.
    copy = top.get_structures((1, 0), depth=0)[0]
    copy.translate((100, 0))
    assert top.bounds()[1].tolist() == [11, 53]
    own = top.structures[(1, 0)][0]
    own.translate((100, 0))
    assert top.bounds()[1].tolist() == [104, 53]


@pytest.mark.parametrize("skip, message", [
    ([1], r"^All 'skip_components' items must be a Component instance or a string\.$"),
    (None, r"^Argument 'skip_components' must be an iterable of components or names\.$"),
    (5, r"^Argument 'skip_components' must be an iterable of components or names\.$"),
])
def test_skip_list_refusals(nested, skip, message):
    for method in (nested[0].get_structures, nested[0].get_labels):
        with pytest.raises(TypeError, match=message):
            method((1, 0), skip_components=skip)


def test_layer_argument_errors_come_before_the_skip_list(nested):
    with pytest.raises(TypeError, match="'layer' must be a sequence of 2 non-negative integers or layer name."):
        nested[0].get_structures(3.5, skip_components=None)
    with pytest.raises(ValueError, match="Layer name not found in technology."):
        nested[0].get_labels("NOWHERE")


def test_layers_dependencies_and_views(nested):
    top, mid, leaf = nested
    assert top.layers() == {(1, 0)}
    assert top.layers(include_dependencies=True) == {(1, 0), (2, 0)}
    assert top.layers(include_dependencies=True, include_structures=False) == {(1, 0)}
    assert top.layers(include_structures=False, include_labels=False) == set()
    assert {c.name for c in top.dependencies()} == {"mid", "leaf"}
    assert all(c is mid or c is leaf for c in top.dependencies())
    assert top.detect_dependency_cycle() is None
    assert [r.component is mid for r in top.references] == [True, True]
    assert top.references[0] is top.references[0]
    assert list(leaf.labels) == [(1, 0)] and leaf.labels[(1, 0)][0].text == "leaf"
    assert top.references is not top.references  # a new list on every read
    for name in ("structures", "labels", "ports", "terminals", "references"):
        with pytest.raises(AttributeError):
            setattr(top, name, {})


def test_ports_list_planar_before_3d_ones():
    c = ext.Component()
    fiber = ext.FiberPort(center=(0, 0, 1), input_vector=(0, 0, -1), size=(2, 2), extrusion_limits=(-1, 1),
                          cross_section=[(ext.Rectangle((-1, -1), (1, 1)), zentrel.Medium(permittivity=2))])
    planar = ext.Port((0, 0), 0, ext.PortSpec("p", 1, (0, 1)))
    c.add_port(fiber, "A")
    c.add_port(planar, "B")
    c.add_port(ext.Port((0, 0), 0, ext.PortSpec("p", 1, (0, 1))), "C")
    ports = c.ports
    assert list(ports) == ["B", "C", "A"]
    assert ports["B"] is planar and ports["A"] is fiber
    terminal = ext.Terminal((1, 0), ext.Rectangle((0, 0), (1, 1)))
    c.add_terminal(terminal, "T")
    assert c.terminals == {"T": terminal} and c.terminals["T"] is terminal


def straight_waveguide():
    c = ext.Component("wg")
    c.add((2, 0), ext.Rectangle((-5, -0.25), (5, 0.25)), (1, 0), ext.Rectangle((-5, -1.5), (5, 1.5)),
          (1, 0), ext.Polygon([(2, 4), (6, 4), (4, 7)]))
    return c


@pytest.mark.parametrize("axis, center, length", [
    ("x", 0.5 + 0j, None),
    ("x", (4, 0), None),
    ("x", (4, 3), 6),
    ("y", (0, 0), None),
    ("y", (1, 5), 2.5),
])
def test_slice_profile_against_shapely(axis, center, length):
    c = straight_waveguide()
    cx, cy = (center.real, center.imag) if isinstance(center, complex) else center
    half = 1e6 if length is None else length / 2
    line = LineString([(cx, cy - half), (cx, cy + half)] if axis == "x" else [(cx - half, cy), (cx + half, cy)])
    expected = []
    for layer, structures in c.structures.items():
        for structure in structures:
            piece = line.intersection(ShapelyPolygon(structure.to_polygon().vertices))
            if piece.length > 0:
                middle = piece.centroid.y - cy if axis == "x" else piece.centroid.x - cx
                expected.append((piece.length, middle, layer))
    found = c.slice_profile(axis, center, length)
    assert sorted((round(w, 6), round(o, 6), l) for w, o, l in found) == sorted(
        (round(w, 6), round(o, 6), l) for w, o, l in expected)


def test_slice_profile_of_a_waveguide_centred_on_the_axis():
    found = straight_waveguide().slice_profile("x", 0.5 + 0j)
    assert sorted(found) == [(0.5, 0.0, (2, 0)), (3.0, 0.0, (1, 0))]


@pytest.mark.parametrize("axis", ["z", "xy", ""])
def test_slice_profile_axis(axis):
    with pytest.raises(ValueError, match=r"^Argument 'axis' must be one of 'x' or 'y'\.$"):
        ext.Component().slice_profile(axis, (0, 0))


@pytest.mark.parametrize("center, length, error", [
    ((math.nan, 0), None, ValueError),
    ((0, 0), math.inf, ValueError),
    ((0, 0), "long", TypeError),
    (None, None, TypeError),
    ((1, 2, 3), None, TypeError),
])
def test_slice_profile_refusals(center, length, error):
    with pytest.raises(error):
        ext.Component().slice_profile("x", center, length)
