"""Pick on viewport scenes built from components, checked against a brute-force walk of the
scene's own records with shapely, and the visibility filter arguments."""

import math
import random
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from shapely.geometry import Point
from shapely.geometry import Polygon as ShapelyPolygon

from kelvara import extension as ext

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")

Scene = ext._ViewportScene


def build_overlapping():
    """Overlapping shapes on several layers in a three-level hierarchy with lattices, rotations,
    reflections and a magnification, so that draw order decides most hits."""
    leaf = ext.Component("leaf")
    leaf.add((1, 0), ext.Rectangle((0, 0), (3, 2)))
    leaf.add((2, 0), ext.Polygon([(0.5, 0.5), (2.5, 0.5), (2.5, 1.5), (1.5, 1.5), (1.5, 3), (0.5, 3)]))
    leaf.add((3, 0), ext.Polygon([(0, 0), (3, 0), (3, 3), (0, 3)], [[(1, 1), (2, 1), (2, 2), (1, 2)]]))
    mid = ext.Component("mid")
    mid.add((1, 0), ext.Circle(2, (4, 4)))
    mid.add(ext.Reference(leaf, (3, 1), rotation=90, x_reflection=True))
    mid.add(ext.Reference(leaf, (2, 3)))
    top = ext.Component("top")
    top.add((4, 0), ext.Rectangle((-5, -5), (30, 25)))
    top.add(ext.Reference(mid, (0, 0), x_reflection=True, columns=3, rows=2, spacing=(7, 9)))
    top.add(ext.Reference(mid, (20, 10), rotation=180))
    top.add(ext.Reference(leaf, (12, -3), rotation=30, scaling=2.0))
    top.add(ext.Reference(leaf, (8, 8), columns=2, rows=2, spacing=(1.5, 1)))
    return top


def element_matrix(placement, column, row):
    """The placement of one lattice element: the placement's linear part at the element origin."""
    c, s = math.cos(math.radians(placement["rotation"])), math.sin(math.radians(placement["rotation"]))
    k = placement["scaling"]
    f = -1.0 if placement["x_reflection"] else 1.0
    x = placement["origin"][0] + column * placement["spacing"][0]
    y = placement["origin"][1] + row * placement["spacing"][1]
    return np.array([[c * k, -s * k * f, x], [s * k, c * k * f, y], [0.0, 0.0, 1.0]])


class BruteForce:
    """Every occurrence of the scene in pick order (children before own geometry, placements and
    elements from the last, records from the largest index), tested with shapely's covers."""

    def __init__(self, scene):
        self.cells = scene.cells()
        self.placements = scene.placements()
        self.layers = scene.layers()
        geometry = scene.geometry()
        coordinates, ends = geometry["coordinates"], geometry["ring_ends"]
        self.records = geometry["records"]
        self.shapes = []
        for record in self.records:
            first, count = record["ring_range"]
            start = record["coordinate_range"][0]
            rings = []
            for end in ends[first:first + count]:
                rings.append(coordinates[start:end])
                start = end
            self.shapes.append(ShapelyPolygon(rings[0], rings[1:]))

    def pick(self, x, y, max_depth=0, hidden_layers=(), hidden_cells=(), hidden_references=()):
        hidden_layers = {tuple(p) for p in hidden_layers}
        hidden_paths = {tuple(p) for p in hidden_references}
        top = 0
        return self._walk(top, np.eye(3), 0, (), (), x, y, max_depth, hidden_layers, set(hidden_cells),
                          hidden_paths)

    def _walk(self, cell, transform, depth, path, repetition, x, y, max_depth, layers, cells, paths):
        if cell in cells:
            return None
        record = self.cells[cell]
        if max_depth == 0 or depth + 1 < max_depth:
            first, count = record["placement_range"]
            for p in reversed(range(first, first + count)):
                if path + (p,) in paths:
                    continue
                placement = self.placements[p]
                columns, rows = placement["columns"], placement["rows"]
                for row in reversed(range(rows)):
                    for column in reversed(range(columns)):
                        hit = self._walk(placement["child_cell"], transform @ element_matrix(placement, column, row),
                                         depth + 1, path + (p,), repetition + (column + row * columns,), x, y,
                                         max_depth, layers, cells, paths)
                        if hit:
                            return hit
        local = np.linalg.solve(transform, np.array([x, y, 1.0]))
        first, count = record["geometry_range"]
        for g in reversed(range(first, first + count)):
            layer = self.layers[self.records[g]["layer"]]["layer"]
            if layer in layers:
                continue
            if self.shapes[g].covers(Point(local[0], local[1])):
                return cell, g, depth, list(path), list(repetition)
        return None


@pytest.fixture(scope="module")
def scene():
    return Scene.from_component(build_overlapping())


@pytest.fixture(scope="module")
def brute(scene):
    return BruteForce(scene)


FILTERS = [
    {},
    {"hidden_layers": [(4, 0)]},
    {"hidden_layers": [(4, 0), (1, 0)]},
    {"hidden_cells": [2]},
    {"hidden_cells": [1], "hidden_layers": [(3, 0)]},
    {"hidden_references": [[0], [1, 4]]},
    {"hidden_references": [[3]], "hidden_layers": [(4, 0)]},
    {"max_depth": 1},
    {"max_depth": 2, "hidden_layers": [(4, 0)]},
]


@pytest.mark.parametrize("options", FILTERS)
def test_pick_matches_brute_force(scene, brute, options):
    rng = random.Random(84)
    compared = hits = 0
    for _ in range(150):
        x, y = rng.uniform(-6, 31), rng.uniform(-6, 26)
        expected = brute.pick(x, y, **options)
        got = scene.pick(x, y, **options)
        compared += 1
        if expected is None:
            assert got is None, (x, y)
            continue
        hits += 1
        cell, geometry, depth, path, repetition = expected
        assert got is not None, (x, y)
        assert (got["cell_id"], got["geometry_id"], got["depth"]) == (cell, geometry, depth), (x, y)
        assert (got["placement_path"], got["repetition_path"]) == (path, repetition), (x, y)
    assert hits > 0


def test_pick_result_record(scene):
    hit = scene.pick(27.0, 20.0)
    assert list(hit) == ["cell_id", "cell_name", "geometry_id", "layer_id", "layer", "layer_name", "depth", "aabb",
                         "placement_path", "repetition_path"]
    assert hit["cell_name"] == "top" and hit["layer"] == (4, 0) and hit["depth"] == 0
    assert hit["aabb"] == pytest.approx([-5.0, -5.0, 30.0, 25.0])
    assert hit["placement_path"] == [] and hit["repetition_path"] == []
    assert scene.pick(100.0, 100.0) is None
    assert scene.pick(27.0, 20.0, hidden_cells=[0]) is None
    assert Scene.pick.__doc__ == "Pick indexed geometry at a world position."


def test_pick_world_box_of_a_rotated_record(scene, brute):
    # Somewhere on the magnified, turned leaf: its rectangle's world box is the corner box.
    hit = scene.pick(12.0 + 2.0 * (1.5 * math.cos(math.radians(30)) - 1.0 * math.sin(math.radians(30))),
                     -3.0 + 2.0 * (1.5 * math.sin(math.radians(30)) + 1.0 * math.cos(math.radians(30))),
                     hidden_layers=[(2, 0), (3, 0)])
    assert hit["cell_name"] == "leaf" and hit["layer"] == (1, 0)
    corners = [(12 + 2 * (u * math.cos(math.pi / 6) - v * math.sin(math.pi / 6)),
                -3 + 2 * (u * math.sin(math.pi / 6) + v * math.cos(math.pi / 6))) for u in (0, 3) for v in (0, 2)]
    xs, ys = zip(*corners)
    assert hit["aabb"] == pytest.approx([min(xs), min(ys), max(xs), max(ys)], abs=1e-9)


def test_large_array_answers_the_element_index():
    leaf = ext.Component("leaf").add((1, 0), ext.Rectangle((0, 0), (1, 1)))
    top = ext.Component("top")
    top.add(ext.Reference(leaf, (0, 0), columns=1000, rows=1000, spacing=(2, 3)))
    top.add(ext.Reference(leaf, (0, -5000), rotation=30, columns=1000, rows=1000, spacing=(2, 3)))
    scene = Scene.from_component(top)
    hit = scene.pick(2 * 417 + 0.5, 3 * 903 + 0.5)
    assert hit["placement_path"] == [0] and hit["repetition_path"] == [417 + 903 * 1000]
    assert scene.pick(2 * 417 + 1.5, 3 * 903 + 0.5) is None
    c, s = math.cos(math.radians(30)), math.sin(math.radians(30))
    x, y = 2 * 12 + (0.5 * c - 0.5 * s), -5000 + 3 * 700 + (0.5 * s + 0.5 * c)
    hit = scene.pick(x, y)
    assert hit["placement_path"] == [1] and hit["repetition_path"] == [12 + 700 * 1000]


def test_pick_from_many_threads(scene, brute):
    rng = random.Random(7)
    points = [(rng.uniform(-6, 31), rng.uniform(-6, 26)) for _ in range(200)]
    alone = [scene.pick(x, y, hidden_cells=[1]) for x, y in points]
    with ThreadPoolExecutor(4) as pool:
        together = list(pool.map(lambda p: scene.pick(p[0], p[1], hidden_cells=[1]), points))
    assert together == alone


@pytest.mark.parametrize("kwargs, error, message", [
    ({"x": math.nan, "y": 0.0}, ValueError, "Viewport pick position must be finite."),
    ({"x": 0.0, "y": math.inf}, ValueError, "Viewport pick position must be finite."),
    ({"x": 0.0, "y": 0.0, "hidden_layers": [(1, 2, 3)]}, TypeError, "Each hidden layer must contain 2 integers."),
    ({"x": 0.0, "y": 0.0, "hidden_layers": [5]}, TypeError, "Each hidden layer must contain 2 integers."),
    ({"x": 0.0, "y": 0.0, "hidden_layers": [(1, 4294967296)]}, ValueError, "Hidden layer values must fit uint32."),
    ({"x": 0.0, "y": 0.0, "hidden_cells": "abc"}, TypeError,
     "Hidden cells must be a sequence of unsigned integers."),
    ({"x": 0.0, "y": 0.0, "hidden_cells": list(range(1025))}, ValueError,
     "Hidden cells must not contain more than 1024 items."),
    ({"x": 0.0, "y": 0.0, "hidden_references": b"ab"}, TypeError,
     "Hidden references must be a sequence of placement paths."),
    ({"x": 0.0, "y": 0.0, "hidden_references": [[0]] * 1025}, ValueError,
     "Hidden references must not contain more than 1024 paths."),
    ({"x": 0.0, "y": 0.0, "hidden_references": [[0] * 1025]}, ValueError,
     "Hidden reference paths must not contain more than 1024 items."),
    ({"x": 0.0, "y": 0.0, "hidden_references": ["ab"]}, TypeError,
     "Hidden reference paths must be a sequence of unsigned integers."),
    ({"x": 0.0, "y": 0.0, "hidden_references": [[0] * 1024] * 65}, ValueError,
     "Hidden references must not contain more than 65536 total IDs."),
    ({"x": 0.0, "y": 0.0, "hidden_cells": [9]}, RuntimeError, "Viewport visibility contains an invalid cell ID."),
    ({"x": 0.0, "y": 0.0, "hidden_references": [[]]}, RuntimeError,
     "Viewport visibility contains an empty reference path."),
    ({"x": 0.0, "y": 0.0, "hidden_references": [[0, 0]]}, RuntimeError,
     "Viewport visibility contains an invalid reference path."),
    ({"x": 0.0, "y": 0.0, "hidden_references": [[0] * 1024] * 64}, RuntimeError,
     "Viewport visibility contains an invalid reference path."),
])
def test_pick_argument_errors(scene, kwargs, error, message):
    with pytest.raises(error, match="^" + message.replace(".", r"\.") + "$"):
        scene.pick(**kwargs)


def test_pick_options_are_keyword_only(scene):
    with pytest.raises(TypeError, match=r"^Viewport pick options are keyword-only\.$"):
        scene.pick(0.0, 0.0, 0)
    assert scene.pick(0.0, 0.0, max_depth=0) == scene.pick(0.0, 0.0)
    with pytest.raises(OverflowError):
        scene.pick(0.0, 0.0, hidden_cells=[-1])
