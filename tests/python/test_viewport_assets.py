"""Assets packets of viewport scenes, decoded field by field and checked against the scenes'
records and shapely."""

import math
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from shapely.geometry import LineString
from shapely.geometry import Polygon as ShapelyPolygon
from shapely.ops import unary_union

from kelvara import extension as ext
from test_viewport_open import gds_bytes
from test_viewport_scene import build_hierarchy, outline_shape
from viewport_packets import decode_assets

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")

Scene = ext._ViewportScene


@pytest.fixture(scope="module")
def hierarchy():
    """build_hierarchy's scene, with a cell of 4,100 rectangles that gets no geometry slot."""
    top = build_hierarchy()
    many = ext.Component("many")
    for k in range(4100):
        many.add((1, 0) if k % 3 else (2, 0), ext.Rectangle((k, 0), (k + 0.5, 1 + k % 2)))
    top.add(ext.Reference(many, (0, -30)))
    scene = Scene.from_component(top)
    return scene, decode_assets(scene.assets(generation=7))


def corners(cell):
    (x0, y0), (x1, y1) = cell["bounds"]
    return x0, y0, x1, y1


def centre(cell):
    x0, y0, x1, y1 = corners(cell)
    return ((x0 + x1) / 2, (y0 + y1) / 2) if cell["bounds_valid"] else (0.0, 0.0)


def layer_runs(records, cell):
    """(layer index, triangle vertices, edge vertices) of each run of a cell's records."""
    first, count = cell["geometry_range"]
    runs = []
    for record in records[first:first + count]:
        t, e = 3 * record["triangle_range"][1], 2 * record["edge_range"][1]
        if runs and runs[-1][0] == record["layer"]:
            runs[-1] = (record["layer"], runs[-1][1] + t, runs[-1][2] + e)
        else:
            runs.append((record["layer"], t, e))
    return runs


def test_meshes_cover_each_resident_cell(hierarchy):
    scene, (head, sections) = hierarchy
    assert head["generation"] == 7
    cells, layers, geometry = scene.cells(), scene.layers(), scene.geometry()
    records = geometry["records"]
    resident = [c for c in cells if c["geometry_slot"] >= 0]
    assert [c["geometry_slot"] for c in resident] == list(range(len(resident)))
    assert len(sections["meshes"]) == len(resident) and len(resident) < len(cells)
    for cell, slot in zip(resident, sections["meshes"]):
        cx, cy = centre(cell)
        assert (slot["cx"], slot["cy"]) == pytest.approx((cx, cy), abs=1e-12)
        x0, y0, x1, y1 = corners(cell)
        assert (slot["x0"], slot["y0"], slot["x1"], slot["y1"]) == pytest.approx(
            (x0 - cx, y0 - cy, x1 - cx, y1 - cy), abs=1e-5)
        assert slot["half"] == 0.5
        runs = layer_runs(records, cell)
        assert [(r["layer"], r["datatype"], r["triangle_vertices"], r["edge_vertices"]) for r in slot["runs"]] == [
            (*layers[i]["layer"], t, e) for i, t, e in runs]
        assert [slot["r"], slot["g"], slot["b"]] == pytest.approx(np.array(layers[runs[0][0]]["color"][:3]) / 255)
        t_at = e_at = 0
        for index, t, e in runs:
            colour = np.array(layers[index]["color"][:3], dtype=np.float32) / np.float32(255)
            assert (slot["triangle_colours"][t_at:t_at + t] == colour).all()
            assert (slot["edge_colours"][e_at:e_at + e] == colour).all()
            t_at, e_at = t_at + t, e_at + e
        first, count = cell["geometry_range"]
        expected = unary_union([outline_shape(geometry, r) for r in records[first:first + count]])
        triangles = slot["triangles"].astype(float).reshape(-1, 3, 2) + (cx, cy)
        covered = unary_union([ShapelyPolygon(t) for t in triangles])
        assert covered.symmetric_difference(expected).area == pytest.approx(0, abs=1e-6)
        lines = [LineString(e) for e in slot["edges"].astype(float).reshape(-1, 2, 2) + (cx, cy)]
        rings = sum(outline_shape(geometry, r).boundary.length for r in records[first:first + count])
        assert sum(line.length for line in lines) == pytest.approx(rings, rel=1e-6)


def test_overlay_definitions_match_the_records(hierarchy):
    scene, (_, sections) = hierarchy
    overlay = sections["overlay"]
    cells = scene.cells()
    assert [c["name"] for c in overlay["cells"]] == [c["name"] for c in cells]
    for record, cell in zip(overlay["cells"], cells):
        assert (record["label_first"], record["label_count"]) == cell["label_range"]
        assert (record["port_first"], record["port_count"]) == cell["port_range"]
        assert (record["connection_first"], record["connection_count"]) == cell["connection_range"]
        assert record["slot"] == (cell["geometry_slot"] if cell["geometry_slot"] >= 0 else 0xFFFFFFFF)
    anchors = {"NW": 0, "N": 1, "NE": 2, "W": 4, "O": 5, "E": 6, "SW": 8, "S": 9, "SE": 10}
    for record, label in zip(overlay["labels"], scene.labels(), strict=True):
        assert (record["cell"], record["layer"], record["text"], record["x_reflection"]) == (
            label["cell"], label["layer"], label["text"], label["x_reflection"])
        assert ((record["x"], record["y"]), record["rotation"], record["scaling"]) == (
            label["origin"], label["rotation"], label["scaling"])
        assert record["anchor"] == anchors[label["anchor"]] and record["zero"] == 0
    kinds = {"planar": 0, "gaussian": 1, "fiber": 2}
    for record, port in zip(overlay["ports"], scene.ports(), strict=True):
        flags = port["electrical"] | port["extended"] << 1 | port["inverted"] << 2
        assert (record["cell"], record["name"], record["kind"], record["flags"]) == (
            port["cell"], port["name"], kinds[port["kind"]], flags)
        assert (record["x"], record["y"], record["z"]) == port["center"]
        assert (record["vx"], record["vy"], record["vz"]) == port["input_vector"]
        assert (record["width"], record["bend_radius"]) == (port["width"], port["bend_radius"])
    for record, connection in zip(overlay["connections"], scene.connections(), strict=True):
        (a, b), (na, nb) = connection["centers"], connection["normals"]
        assert (record["cell"], record["definition_id"], record["name0"], record["name1"]) == (
            connection["cell"], connection["definition_id"], *connection["endpoint_names"])
        assert (record["x0"], record["y0"], record["nx0"], record["ny0"]) == (*a, *na)
        assert (record["x1"], record["y1"], record["nx1"], record["ny1"]) == (*b, *nb)
        assert record["coincident"] == (a == b)
    # Strings are interned once, cell names first.
    strings = overlay["strings"]
    assert len(set(strings)) == len(strings) and strings[0] == cells[0]["name"]


def test_atlas_and_nonresident_sections(hierarchy):
    scene, (_, sections) = hierarchy
    cells, layers, geometry = scene.cells(), scene.layers(), scene.geometry()
    atlas = sections["atlas"]
    assert len(atlas["cells"]) == len(cells)
    for record, cell in zip(atlas["cells"], cells):
        box = corners(cell) if cell["bounds_valid"] else (0.0, 0.0, 0.0, 0.0)
        # Boxes are the database values times 1e-5, the records' divided by 100,000.
        assert (record["x0"], record["y0"], record["x1"], record["y1"]) == pytest.approx(box, rel=1e-15)
        count = cell["geometry_range"][1]
        assert record["geometry_count"] == count
        assert record["flags"] & 7 == (cell["bounds_valid"] | (count > 0) << 1 | (cell["geometry_slot"] >= 0) << 2)
        assert 0.0 <= record["coverage"] <= 1.0
    # Every planned cell lists its own placements, in order.
    placements = scene.placements()
    listed = []
    for record, cell in zip(atlas["cells"], cells):
        if record["flags"] & 16 and record["count"]:
            assert (record["first"], record["count"]) == (len(listed), cell["placement_range"][1])
            first = cell["placement_range"][0]
            listed += placements[first:first + record["count"]]
    assert len(atlas["placements"]) == len(listed) > 0
    for record, placement in zip(atlas["placements"], listed):
        c, s = math.cos(math.radians(placement["rotation"])), math.sin(math.radians(placement["rotation"]))
        k = placement["scaling"]
        e = -k if placement["x_reflection"] else k
        assert (record["child"], record["kind"], record["availability"], record["offset_count"]) == (
            placement["child_cell"], 0, 1, 0)
        assert (record["columns"], record["rows"], (record["x"], record["y"])) == (
            placement["columns"], placement["rows"], placement["origin"])
        assert (record["cx"], record["ry"]) == placement["spacing"]
        assert [record["m00"], record["m10"], record["m01"], record["m11"]] == pytest.approx(
            [c * k, s * k, -s * e, c * e], abs=1e-12)
    # The 4,100-rectangle cell is nonresident and sampled; its outline travels in section 10.
    (many,) = [k for k, c in enumerate(cells) if c["name"] == "many"]
    assert atlas["cells"][many]["flags"] & 12 == 8 and atlas["cells"][many]["coverage"] == 1.0
    edges = sections["edges"]
    assert [c["cell"] for c in edges["cells"]] == [many]
    (record,) = edges["cells"]
    assert (record["cx"], record["cy"]) == pytest.approx(centre(cells[many]), abs=1e-12)
    assert record["edge_count"] == len(edges["edges"]) == 4 * 4100
    runs = layer_runs(geometry["records"], cells[many])
    assert len(edges["runs"]) == len(runs)
    for run, (index, _, e) in zip(edges["runs"], runs):
        r, g, b, _ = layers[index]["color"]
        assert (run["layer"], run["datatype"], run["edge_count"], run["colour"]) == (
            *layers[index]["layer"], e // 2, r | g << 8 | b << 16)
    segments = edges["edges"].astype(float).reshape(-1, 2, 2) + (record["cx"], record["cy"])
    lengths = np.linalg.norm(segments[:, 1] - segments[:, 0], axis=1)
    assert lengths.sum() == pytest.approx(sum(2 * (0.5 + 1 + k % 2) for k in range(4100)), rel=1e-6)


def text_element(raw, x):
    def record(kind, data_type, payload=b""):
        return (len(payload) + 4).to_bytes(2, "big") + bytes([kind, data_type]) + payload
    padded = raw + (b"\0" if len(raw) % 2 else b"")
    return (record(0x0C, 0) + record(0x0D, 2, (1).to_bytes(2, "big")) + record(0x16, 2, bytes(2)) +
            record(0x10, 3, x.to_bytes(4, "big", signed=True) + bytes(4)) + record(0x19, 6, padded) +
            record(0x11, 0))


def test_invalid_utf8_names_are_replaced(tmp_path):
    texts = [b"\xc0\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"caf\xe9", b"\xf4\x8f\xbf\xbf", b"plain \xe2\x82\xac"]
    body = b"".join(text_element(raw, 1000 * k) for k, raw in enumerate(texts))
    path = tmp_path / "names.gds"
    path.write_bytes(gds_bytes([("TOP", body)]).replace(b"TOP", b"T\xd6P", 1))
    scene = Scene.open(path, cache_dir="")
    _, sections = decode_assets(scene.assets())
    overlay = sections["overlay"]
    assert overlay["cells"][0]["name"] == "T\ufffdP"
    assert [label["text"] for label in overlay["labels"]] == [raw.decode("utf-8", "replace") for raw in texts]
    assert overlay["labels"][4]["text"] == "\U0010ffff"
    assert [label["text"] for label in scene.labels()] == [label["text"] for label in overlay["labels"]]


def test_generation_arguments_docstring_and_threads():
    scene = Scene.from_component(ext.Component("c").add((1, 0), ext.Rectangle((0, 0), (1, 1))))
    with ThreadPoolExecutor(4) as pool:
        assert len(set(pool.map(lambda g: scene.assets(generation=5), range(8)))) == 1
    assert decode_assets(scene.assets())[0]["generation"] == 0
    assert decode_assets(scene.assets(2**64 - 1))[0]["generation"] == 2**64 - 1
    assert Scene.assets.__doc__ == "Return the versioned resident-cell asset packet."
    with pytest.raises(TypeError):
        scene.assets("x")
    with pytest.raises(TypeError):
        scene.assets(1, 2)
