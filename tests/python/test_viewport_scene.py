"""Viewport scenes built from components: records, hierarchy tree and occurrence boxes, checked
against a brute-force expansion of the hierarchy, shapely and the klayout module."""

import json
import math
import subprocess
import sys

import numpy as np
import pytest
import zentrel
from shapely.geometry import LineString
from shapely.geometry import Polygon as ShapelyPolygon
from shapely.ops import unary_union

from kelvara import extension as ext

try:
    import klayout.db as klayout_db
except ImportError:  # pragma: no cover - the setup installs it
    klayout_db = None

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")

Scene = ext._ViewportScene


def technology(*layers):
    """A technology naming the given (name, (layer, datatype), description, colour, pattern) layers."""
    specs = {name: ext.LayerSpec(layer, description, color, pattern)
             for name, layer, description, color, pattern in layers}
    return ext.Technology("T", "1", specs, [], {}, zentrel.Medium(permittivity=1.0))


def build_hierarchy():
    """top places mid in a reflected 3 x 2 lattice and again rotated, and leaf magnified and
    turned; mid places leaf reflected and turned, so leaf is shared. Only leaf draws on (1, 0)."""
    spec = ext.PortSpec("p", 0.5, (0, 1))
    leaf = ext.Component("leaf")
    leaf.add((1, 0), ext.Rectangle((0, 0), (2, 1)))
    leaf.add((2, 0), ext.Polygon([(0.5, 0.2), (1.5, 0.2), (1, 0.8)]),
             ext.Polygon([(0.2, 0.2), (0.4, 0.2), (0.3, 0.4)]))
    leaf.add_port(ext.Port((0.5, 0.5), 90, spec), "P0")
    leaf.add_port(ext.GaussianPort((1, 0.5, 0), (1, 0, 0), 1), "G")
    mid = ext.Component("mid")
    mid.add((3, 0), ext.Circle(0.75, (6, 6)))
    mid.add((3, 0), ext.Label("mid", (6, 6)))
    mid.add(ext.Reference(leaf, (5, 0), rotation=90, x_reflection=True))
    top = ext.Component("top")
    lattice = ext.Reference(mid, (0, 0), rotation=0, scaling=1.0, x_reflection=True, columns=3, rows=2,
                            spacing=(20, 15))
    turned = ext.Reference(mid, (-40, 10), rotation=180)
    scaled = ext.Reference(leaf, (-10, -10), rotation=30, scaling=2.0)
    top.add(lattice, turned, scaled)
    top.add_virtual_connection(scaled, "P0", scaled, "G")
    top.add_virtual_connection(scaled, "P0", scaled, "P0", 7, 0)  # no such repetition: left out
    top.add_virtual_connection(scaled, "G", scaled, "P0")
    return top


def matrix(rotation, scaling, reflected, x, y):
    c, s = math.cos(math.radians(rotation)), math.sin(math.radians(rotation))
    f = -1.0 if reflected else 1.0
    return np.array([[c * scaling, -s * scaling * f, x], [s * scaling, c * scaling * f, y], [0, 0, 1]])


def occurrences(component, transform=None):
    """(component, world transform) of every occurrence below `component`, depth first in
    placement order, lattices row by row."""
    transform = np.eye(3) if transform is None else transform
    yield component, transform
    for reference in component.references:
        columns, rows = reference.columns, reference.rows
        for index in range(columns * rows):
            dx, dy = (index % columns) * reference.spacing[0], (index // columns) * reference.spacing[1]
            placed = transform @ matrix(reference.rotation, reference.scaling, reference.x_reflection,
                                        reference.origin[0] + dx, reference.origin[1] + dy)
            yield from occurrences(reference.component, placed)


def structure_count(component):
    return sum(len(items) for items in component.structures.values())


def world_box(transform, bounds):
    (x0, y0), (x1, y1) = bounds
    corners = transform @ np.array([[x0, x0, x1, x1], [y0, y1, y0, y1], [1, 1, 1, 1]])
    return (corners[0].min(), corners[1].min(), corners[0].max(), corners[1].max())


@pytest.fixture(scope="module")
def scene():
    top = build_hierarchy()
    return top, Scene.from_component(top)


def test_type_has_no_constructor_and_reads_as_a_snapshot(scene):
    top, made = scene
    assert Scene.__name__ == "_ViewportScene"
    assert Scene.__module__ == "extension"
    assert Scene.__doc__ == "Immutable native viewport scene."
    with pytest.raises(TypeError):
        Scene()
    assert repr(made) == str(made) == "_ViewportScene(name='top', cells=3)"
    assert Scene.from_component.__doc__ == "Build an immutable native viewport snapshot from a Component."
    assert Scene.metadata.__text_signature__ == "(self)"
    methods = [name for name in vars(Scene) if not name.startswith("_")]
    assert methods == ["open", "from_component", "assets", "query", "raster", "pick", "tree", "cell_bboxes",
                       "metadata", "cells", "layers", "geometry", "placements", "labels", "ports", "connections"]


def test_metadata_counts_match_the_expansion(scene):
    top, made = scene
    meta = made.metadata()
    assert list(meta) == [
        "name", "bounds", "bounds_valid", "file_backed", "cache_hit", "sidecar_path", "top_cell", "cell_count",
        "hierarchy_depth", "layer_count", "geometry_count", "placement_count", "instance_count",
        "effective_geometry_count", "coordinate_count", "mesh_vertex_count", "triangle_count", "edge_count",
        "mapped_geometry_bytes", "retained_geometry_bytes", "mapped_placement_bytes", "retained_placement_bytes",
        "direct_field_path", "direct_field_cache_hit", "direct_field_width", "direct_field_height",
        "direct_field_plane_count", "mapped_direct_field_bytes", "retained_direct_field_bytes", "label_count",
        "port_count", "connection_count"]
    expanded = list(occurrences(top))
    assert meta["effective_geometry_count"] == sum(structure_count(c) for c, _ in expanded)
    assert meta["instance_count"] == 6 + 1 + 1 + 1  # the lattice, two single references, and mid's leaf
    assert meta["hierarchy_depth"] == 2
    assert (meta["cell_count"], meta["geometry_count"], meta["placement_count"]) == (3, 4, 4)
    assert (meta["label_count"], meta["port_count"], meta["connection_count"]) == (1, 2, 2)
    assert np.array(meta["bounds"]) == pytest.approx(np.array(top.bounds()), abs=1e-9)
    assert meta["direct_field_width"] == 0 and meta["direct_field_path"] == ""
    assert meta["file_backed"] is False and meta["mapped_geometry_bytes"] == 0
    assert meta["retained_geometry_bytes"] > 0


def test_cells_are_breadth_first_with_effective_counts(scene):
    top, made = scene
    cells = made.cells()
    assert [c["name"] for c in cells] == ["top", "mid", "leaf"]
    assert list(cells[0]) == ["id", "name", "bounds", "bounds_valid", "geometry_slot", "geometry_range",
                              "placement_range", "label_range", "port_range", "connection_range",
                              "effective_geometry_count", "effective_instance_count"]
    by_name = {c.name: c for c, _ in occurrences(top)}
    for cell in cells:
        expanded = list(occurrences(by_name[cell["name"]]))
        assert cell["effective_geometry_count"] == sum(structure_count(c) for c, _ in expanded)
        assert cell["effective_instance_count"] == sum(1 for c, _ in expanded if structure_count(c))
    assert [c["geometry_slot"] for c in cells] == [-1, 0, 1]
    assert cells[2]["geometry_range"] == (1, 3)
    assert cells[0]["placement_range"] == (0, 3) and cells[1]["placement_range"] == (3, 1)


def test_cell_bboxes_match_the_expansion(scene):
    top, made = scene
    cells = made.cells()
    for cell in cells:
        expected = [world_box(t, cell["bounds"]) for c, t in occurrences(top) if c.name == cell["name"]]
        assert np.array(made.cell_bboxes(cell["id"])) == pytest.approx(np.array(expected), abs=1e-9)
    with pytest.raises(ValueError, match=r"^'cell_id' is out of range\.$"):
        made.cell_bboxes(3)


@pytest.mark.skipif(klayout_db is None, reason="needs klayout")
def test_leaf_occurrences_match_klayout(scene, tmp_path):
    top, made = scene
    path = tmp_path / "top.gds"
    top.write_gds(str(path))
    layout = klayout_db.Layout()
    layout.read(str(path))
    (top_cell,) = list(layout.top_cells())
    boxes = []
    shapes = klayout_db.RecursiveShapeIterator(layout, top_cell, layout.layer(1, 0))
    while not shapes.at_end():
        box = shapes.shape().dbbox().transformed(shapes.dtrans())
        boxes.append((box.left, box.bottom, box.right, box.top))
        shapes.next()
    ours = made.cell_bboxes(2)
    assert np.array(sorted(ours)) == pytest.approx(np.array(sorted(boxes)), abs=2e-5)
    instances = sum(inst.cell_inst.size() for cell in layout.each_cell() for inst in cell.each_inst())
    assert made.metadata()["instance_count"] == instances


def test_records_of_placements_labels_ports_and_connections(scene):
    top, made = scene
    first = made.placements()[0]
    assert first == {"id": 0, "parent_cell": 0, "child_cell": 1, "origin": (0.0, 0.0), "rotation": 0.0,
                     "scaling": 1.0, "x_reflection": True, "columns": 3, "rows": 2, "spacing": (20.0, 15.0)}
    (label,) = made.labels()
    assert label == {"id": 0, "cell": 1, "layer": 2, "text": "mid", "origin": (6.0, 6.0), "rotation": 0.0,
                     "scaling": 1.0, "anchor": "NW", "x_reflection": False}
    planar, gaussian = made.ports()
    assert planar["kind"] == "planar" and gaussian["kind"] == "gaussian"
    assert planar["input_vector"] == (math.cos(math.pi / 2), 1.0, 0.0)
    assert planar["input_direction"] == pytest.approx(90.0)
    assert planar["width"] == 0.5 and planar["center"] == (0.5, 0.5, 0.0)
    first, second = made.connections()
    assert first["definition_id"] == 0 and second["definition_id"] == 2
    assert first["endpoint_names"] == ("P0", "G")
    scaled_port = top.references[2].get_ports("P0")[0]
    assert first["centers"][0] == pytest.approx(tuple(scaled_port.center))
    assert second["normals"][0] == pytest.approx((math.cos(math.radians(30)), math.sin(math.radians(30))))


def test_layers_name_technology_entries():
    component = ext.Component("c")
    for layer in [(1, 0), (1, 1), (7, 2), (0, 5)]:
        component.add(layer, ext.Rectangle((0, 0), (1, 1)))
    named = technology(("b", (1, 0), "second", (1, 2, 3, 4), "xx"), ("a", (1, 0), "first", (5, 6, 7, 8), "+"))
    records = Scene.from_component(component, named).layers()
    assert [r["layer"] for r in records] == [(0, 5), (1, 0), (1, 1), (7, 2)]
    assert (records[1]["name"], records[1]["description"], records[1]["color"], records[1]["pattern"]) == (
        "a", "first", (5, 6, 7, 8), "+")
    assert records[2]["name"] == "" and records[2]["pattern"] == "\\"
    # The component's own technology, not the configured default, when none is given.
    component.technology = named
    assert Scene.from_component(component).layers()[1]["name"] == "a"
    bare = Scene.from_component(component, technology()).layers()
    assert [r["pattern"] for r in bare] == ["||", "\\\\", "\\", "||"]  # 2 + |layer - datatype| mod 14


def outline_shape(geometry, record):
    """The shapely polygon of a record's outline rings (first exterior, then holes)."""
    coordinates, ends = geometry["coordinates"], geometry["ring_ends"]
    first, count = record["ring_range"]
    start = record["coordinate_range"][0]
    rings = []
    for end in ends[first:first + count]:
        rings.append(coordinates[start:end])
        start = end
    return ShapelyPolygon(rings[0], rings[1:]).buffer(0)


@pytest.mark.parametrize("outline, holes", [
    ([(0, 0), (4, 0), (4, 2), (0, 2)], []),
    ([(0, 0), (3, 0), (5, 2), (2, 4), (-1, 2)], [[(1, 1), (2, 1), (2, 2), (1, 2)]]),
    # Self-touching outline: the ring passes twice through (2, 0).
    ([(0, 0), (2, 0), (3, -1), (4, 0), (2, 0), (2, 2), (0, 2)], []),
    # A hole touching the exterior.
    ([(0, 0), (4, 0), (4, 4), (0, 4)], [[(0, 2), (2, 1), (2, 3)]]),
])
def test_meshes_cover_their_polygons(outline, holes):
    component = ext.Component("c")
    component.add((1, 0), ext.Polygon(outline, holes), (2, 0), ext.Circle(1, (10, 10)))
    geometry = Scene.from_component(component).geometry()
    vertices, triangles, edges = geometry["mesh_vertices"], geometry["triangles"], geometry["edges"]
    assert vertices.dtype == np.float64 and triangles.dtype == np.uint64 and edges.shape[1] == 2
    polygon_record, circle_record = geometry["records"]
    assert outline_shape(geometry, polygon_record).equals(ShapelyPolygon(outline, holes).buffer(0))
    for record in geometry["records"]:
        expected = outline_shape(geometry, record)
        first, count = record["triangle_range"]
        pieces = [ShapelyPolygon(vertices[t]) for t in triangles[first:first + count]]
        assert sum(p.area for p in pieces) == pytest.approx(expected.area, rel=1e-9)
        assert unary_union(pieces).symmetric_difference(expected).area == pytest.approx(0, abs=1e-9)
        first, count = record["edge_range"]
        lines = [LineString(vertices[e]) for e in edges[first:first + count]]
        assert sum(line.length for line in lines) == pytest.approx(expected.boundary.length, rel=1e-9)
        assert all(expected.boundary.distance(line) < 1e-9 for line in lines)


# Needle teeth a few database units wide and up to 5e8 um tall: every midpoint added to conform
# to one flank encroaches on the next, and the splitting once ran until the stack overflowed.
NEEDLE_TEETH = [
    (0, 0), (5e-05, 239518505.21387), (0.00015, 136711773.72331), (0.00024, 288088477.14193), (0.0003, 0),
    (0.00036, 457852606.62968), (0.0004, 0), (0.00045, 46461789.88208), (0.00045, 196326298.01686),
    (0.00066, 379148026.23025), (0.0007, 0), (0.00145, 465240686.37058), (0.00165, 76460461.87355),
    (0.00166, 411609481.68155), (0.0017, 0), (0.00265, 499646879.0941), (0.0029, -10000000)]

MESH_IN_CHILD = """
import json, sys, warnings
warnings.simplefilter("ignore")
from kelvara import extension as ext
outline = [(x, y * float(sys.argv[1])) for x, y in json.loads(sys.argv[2])]
component = ext.Component("c").add((1, 0), ext.Polygon(outline))
geometry = ext._ViewportScene.from_component(component).geometry()
print(json.dumps({key: geometry[key].tolist() for key in ("mesh_vertices", "triangles", "coordinates")}))
"""


@pytest.mark.parametrize("y_scale", [1.0, 0.1, -0.37])
def test_needle_teeth_mesh_in_bounded_work(y_scale):
    # In a child process, so that a crash fails this test rather than the suite.
    done = subprocess.run([sys.executable, "-c", MESH_IN_CHILD, repr(y_scale), json.dumps(NEEDLE_TEETH)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    mesh = json.loads(done.stdout)
    vertices, triangles = np.array(mesh["mesh_vertices"]), np.array(mesh["triangles"], dtype=np.int64)
    # The points added while conforming stay within a budget proportional to the input.
    assert 0 < len(vertices) <= 64 * 2 * len(NEEDLE_TEETH) + len(NEEDLE_TEETH)
    a, b, c = (vertices[triangles[:, k]] for k in range(3))
    doubled = (b[:, 0] - a[:, 0]) * (c[:, 1] - a[:, 1]) - (b[:, 1] - a[:, 1]) * (c[:, 0] - a[:, 0])
    # The flanks are 1 to 3 database units apart and the added points are rounded to whole
    # units (which can flatten a sliver), so the mesh covers the outline's union only to a part
    # in a thousand.
    (union,) = ext.boolean([ext.Polygon(mesh["coordinates"])], [], "+")
    assert doubled.sum() / 2 == pytest.approx(union.area(), rel=1e-3)


def test_rectangle_meshes_on_its_corners():
    component = ext.Component("c").add((1, 0), ext.Rectangle((1, 2), (3, 5)))
    geometry = Scene.from_component(component).geometry()
    assert sorted(map(tuple, geometry["mesh_vertices"])) == [(1, 2), (1, 5), (3, 2), (3, 5)]
    assert geometry["triangles"].shape == (2, 3) and geometry["edges"].shape == (4, 2)
    assert sorted(map(tuple, geometry["coordinates"])) == [(1, 2), (1, 5), (3, 2), (3, 5)]
    assert geometry["ring_ends"].tolist() == [4]
    assert geometry["records"][0]["source_type"] == "rectangle"


def test_tree_pages_and_caps():
    leaf = ext.Component("leaf").add((1, 0), ext.Rectangle((0, 0), (1, 1)))
    top = ext.Component("top")
    for k in range(5):
        top.add(ext.Reference(leaf, (2 * k, 0)))
    made = Scene.from_component(top)
    root = made.tree(max_nodes=1)
    (placeholder,) = root["references"]
    assert list(placeholder) == ["child"]
    assert placeholder["child"] == {
        "name": "... +5 more references (not shown)", "shared": False, "geometry_count": 0,
        "effective_geometry_count": 0, "placeholder": True, "offset": 0, "truncated": True, "references": []}
    assert root["truncated"] is True
    paged = made.tree(offset=2)
    assert [r["reference_index"] for r in paged["references"]] == [2, 3, 4]
    assert [r["child"]["shared"] for r in paged["references"]] == [False, True, True]
    full = made.tree(by_reference=True)
    assert list(full) == ["cell_id", "name", "shared", "geometry_count", "effective_geometry_count", "bboxes",
                          "bboxes_truncated", "references", "truncated"]
    assert [r["child"]["bboxes"] for r in full["references"]] == [[(2.0 * k, 0.0, 2.0 * k + 1, 1.0)] for k in range(5)]
    assert full["bboxes"] == [(0.0, 0.0, 9.0, 1.0)] and full["bboxes_truncated"] is False
    limited = made.tree(by_reference=True, max_depth=1)
    assert all(r["child"]["references"] == [] and r["child"]["truncated"] is False for r in limited["references"])
    child = made.tree(path=[3])
    assert child["name"] == "leaf" and child["references"] == []


def test_tree_and_boxes_of_a_large_array():
    leaf = ext.Component("leaf").add((1, 0), ext.Rectangle((0, 0), (1, 1)))
    top = ext.Component("top").add(ext.Reference(leaf, columns=100, rows=100, spacing=(2, 2)))
    made = Scene.from_component(top)
    assert len(made.cell_bboxes(1)) == 2000
    (reference,) = made.tree(by_reference=True)["references"]
    assert reference["child"]["bboxes_truncated"] is True
    assert len(reference["child"]["bboxes"]) == 2000
    assert (reference["columns"], reference["rows"]) == (100, 100)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"max_nodes": 0}, ValueError, r"^'max_nodes' must be greater than zero\.$"),
    ({"offset": -1}, ValueError, r"^'offset' must not be negative\.$"),
    ({"max_depth": 13}, ValueError, r"^'max_depth' exceeds the tree depth limit\.$"),
    ({"path": 5}, TypeError, r"^'path' must be a sequence of placement IDs\.$"),
    ({"path": [2]}, ValueError, r"^Tree path does not belong to the current cell\.$"),
    ({"offset": 3}, ValueError, r"^'offset' exceeds the cell's placement count\.$"),
])
def test_tree_argument_errors(kwargs, error, message):
    leaf = ext.Component("leaf")
    mid = ext.Component("mid").add(ext.Reference(leaf))
    top = ext.Component("top").add(ext.Reference(mid), ext.Reference(leaf))
    with pytest.raises(error, match=message):
        Scene.from_component(top).tree(**kwargs)


def test_cell_bboxes_of_unreachable_or_empty_cells():
    leaf = ext.Component("leaf")
    top = ext.Component("top").add(ext.Reference(leaf, columns=0))
    made = Scene.from_component(top)
    assert made.cell_bboxes(1) == []
    assert made.cells()[0]["bounds_valid"] is False
    assert made.metadata()["hierarchy_depth"] == 1


@pytest.mark.parametrize("arguments, message", [
    ((None,), r"^Argument 'component' must be a Component instance\.$"),
    ((ext.Component("c"), 1), r"^Argument 'technology' must be a Technology instance or None\.$"),
])
def test_from_component_argument_errors(arguments, message):
    with pytest.raises(TypeError, match=message):
        Scene.from_component(*arguments)
