"""Level-of-detail queries of viewport scenes built from components, read back through a packet
decoder and checked against the klayout module's flattened regions."""

import math
import struct
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from shapely.geometry import Polygon as ShapelyPolygon
from shapely.geometry import box as shapely_box
from shapely.ops import unary_union

from kelvara import extension as ext

try:
    import klayout.db as klayout_db
except ImportError:  # pragma: no cover - the setup installs it
    klayout_db = None

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")

Scene = ext._ViewportScene


def decode(packet):
    """The header fields and the section bodies of a viewer packet, by section ID."""
    magic, version, reserved, kind, flags, count, generation, size = struct.unpack_from("<4sHHHHIQQ", packet)
    assert (magic, version, reserved, size) == (b"QXLV", 1, 0, len(packet))
    sections = {}
    expected_offset = 32 + 24 * count
    for k in range(count):
        section, zero, offset, length = struct.unpack_from("<IIQQ", packet, 32 + 24 * k)
        assert zero == 0 and offset == expected_offset
        expected_offset += length
        sections[section] = packet[offset:offset + length]
    assert expected_offset == len(packet)
    return {"kind": kind, "flags": flags, "generation": generation, "order": list(sections), "sections": sections}


def transform_of(values):
    m00, m10, m01, m11, tx, ty = values
    return np.array([[m00, m01, tx], [m10, m11, ty], [0, 0, 1]])


def decode_query(packet):
    head = decode(packet)
    assert head["kind"] == 2 and head["order"] == [2, 3, 5, 7, 8, 9]
    body = head["sections"][2]
    zero, slots, proxies, tally, ox, oy = struct.unpack_from("<IIIIdd", body)
    assert zero == 0
    at = 32
    table = [struct.unpack_from("<II", body, at + 8 * k) for k in range(slots)]
    at += 8 * slots
    instances = {}
    for slot, count in table:
        instances[slot] = [transform_of(struct.unpack_from("<6f", body, at + 24 * k)) for k in range(count)]
        at += 24 * count
    boxes = []
    for k in range(proxies):
        source, flag, x0, y0, w, h, *colour = struct.unpack_from("<II4f4f", body, at)
        boxes.append({"source": source, "flag": flag, "box": (x0 + ox, y0 + oy, x0 + ox + w, y0 + oy + h)})
        at += 40
    assert at == len(body)
    inline = head["sections"][3]
    vt, ve, runs, zero, iox, ioy = struct.unpack_from("<IIIIdd", inline)
    assert (iox, ioy) == (ox, oy)
    at = 32
    triangles = np.frombuffer(inline, "<f4", 2 * vt, at).reshape(-1, 2).astype(float) + (ox, oy)
    at += 8 * vt + 12 * vt + 8 * ve + 12 * ve
    run_records = [struct.unpack_from("<6I4f", inline, at + 40 * k) for k in range(runs)]
    assert at + 40 * runs == len(inline)
    assert sum(r[3] for r in run_records) == vt and sum(r[4] for r in run_records) == ve
    atlas = head["sections"][7]
    aox, aoy, proxies_a, blocks_a, size_p, size_b, z0, z1 = struct.unpack_from("<ddIIIIII", atlas)
    assert (size_p, size_b, z0, z1) == (40, 64, 0, 0) and len(atlas) == 40 + 40 * proxies_a + 64 * blocks_a
    atlas_proxies = [struct.unpack_from("<4I6f", atlas, 40 + 40 * k) for k in range(proxies_a)]
    at = 40 + 40 * proxies_a
    atlas_blocks = [struct.unpack_from("<6I6f4f", atlas, at + 64 * k) for k in range(blocks_a)]
    density = head["sections"][8]
    image = None
    if density:
        x0, y0, x1, y1, w, h, fmt, stride = struct.unpack_from("<4d4I", density)
        assert fmt == 1 and stride == 4 * w and len(density) == 48 + w * h * 4
        image = (w, h)
    overlay = head["sections"][5]
    assert struct.unpack_from("<dd", overlay) == (ox, oy)
    return {"flags": head["flags"], "generation": head["generation"], "origin": (ox, oy), "tally": tally,
            "instances": instances, "proxies": boxes, "triangles": triangles, "runs": run_records,
            "atlas_proxies": atlas_proxies, "atlas_blocks": atlas_blocks, "density": image,
            "direct_field": head["sections"][9]}


def build_mixed():
    """Slot cells (small leaves) in lattices and single placements under a top cell with its own
    geometry, some of it overlapping; a big cell without a slot is drawn inline."""
    leaf = ext.Component("leaf")
    leaf.add((1, 0), ext.Rectangle((0, 0), (2, 1)), (2, 0), ext.Polygon([(0, 0), (1, 0), (0.5, 1.5)]))
    big = ext.Component("big")
    for k in range(5000):
        big.add((3, 0), ext.Rectangle((k % 100 * 0.5, k // 100 * 0.5), (k % 100 * 0.5 + 0.3, k // 100 * 0.5 + 0.3)))
    top = ext.Component("top")
    top.add((4, 0), ext.Polygon([(-5, -5), (40, -5), (40, 0), (-5, 30)]))
    top.add(ext.Reference(leaf, (0, 0), columns=6, rows=4, spacing=(3, 4)))
    top.add(ext.Reference(leaf, (25, 5), rotation=30, x_reflection=True))
    top.add(ext.Reference(big, (0, 20)))
    return top


@pytest.fixture(scope="module")
def mixed():
    top = build_mixed()
    return top, Scene.from_component(top)


def drawn_shapes(scene, decoded):
    """The union of the inline triangles and the slot cells' meshes placed by their transforms."""
    geometry = scene.geometry()
    vertices, triangles = geometry["mesh_vertices"], geometry["triangles"]
    cells = scene.cells()
    pieces = [ShapelyPolygon(decoded["triangles"][3 * k:3 * k + 3]) for k in range(len(decoded["triangles"]) // 3)]
    ox, oy = decoded["origin"]
    for cell in cells:
        slot = cell["geometry_slot"]
        if slot < 0 or slot not in decoded["instances"]:
            continue
        (x0, y0), (x1, y1) = cell["bounds"]
        cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
        first, count = cell["geometry_range"]
        local = []
        for record in geometry["records"][first:first + count]:
            t0, tn = record["triangle_range"]
            local.extend(vertices[t] for t in triangles[t0:t0 + tn])
        for m in decoded["instances"][slot]:
            m = m.copy()
            m[0, 2] += ox - (m[0, 0] * cx + m[0, 1] * cy)
            m[1, 2] += oy - (m[1, 0] * cx + m[1, 1] * cy)
            for tri in local:
                placed = (m @ np.vstack([tri.T, np.ones(3)]))[:2].T
                pieces.append(ShapelyPolygon(placed))
    return unary_union([p for p in pieces if p.area > 0])


@pytest.mark.skipif(klayout_db is None, reason="needs klayout")
@pytest.mark.parametrize("window", [(-10, -10, 50, 50), (2, 1, 14, 9), (20, 0, 30, 25)])
def test_level_zero_draws_the_klayout_region(mixed, tmp_path, window):
    top, scene = mixed
    decoded = decode_query(scene.query(*window, viewport_width=800, viewport_height=600))
    assert decoded["proxies"] == [] and decoded["atlas_blocks"] == [] and decoded["flags"] == 0
    path = tmp_path / "mixed.gds"
    top.write_gds(str(path))
    layout = klayout_db.Layout()
    layout.read(str(path))
    (top_cell,) = list(layout.top_cells())
    region = klayout_db.Region()
    for index in layout.layer_indexes():
        region += klayout_db.Region(top_cell.begin_shapes_rec(index))
    x0, y0, x1, y1 = window
    clip = klayout_db.Region(klayout_db.Box(round(x0 / layout.dbu), round(y0 / layout.dbu), round(x1 / layout.dbu),
                                            round(y1 / layout.dbu)))
    region = (region & clip).merged()
    expected = unary_union([
        ShapelyPolygon([(p.x * layout.dbu, p.y * layout.dbu) for p in polygon.each_point_hull()],
                       [[(p.x * layout.dbu, p.y * layout.dbu) for p in polygon.each_point_hole(h)]
                        for h in range(polygon.holes())])
        for polygon in region.each()])
    drawn = drawn_shapes(scene, decoded).intersection(shapely_box(*window))
    assert expected.area > 0
    assert drawn.symmetric_difference(expected).area == pytest.approx(0, abs=1e-4 * expected.area + 1e-6)


def lattice_scene(columns=10, rows=10):
    leaf = ext.Component("leaf").add((1, 0), ext.Rectangle((0, 0), (1, 1)))
    top = ext.Component("top").add(ext.Reference(leaf, (0, 0), columns=columns, rows=rows, spacing=(10, 10)))
    return Scene.from_component(top)


@pytest.mark.parametrize("viewport, min_pixels, level", [
    (400, 4, 0),   # 4 pixels: detail
    (200, 4, 1),   # 2 x 2 pixels
    (100, 4, 2),   # 1 x 1 pixel
    (30, 4, 3),    # 0.3 x 0.3 pixels
    (50, 1, 2),    # 0.5 x 0.5 with a threshold of 1
    (30, 0, 0),    # no threshold: always detail
])
def test_levels_choose_the_drawing(viewport, min_pixels, level):
    scene = lattice_scene()
    decoded = decode_query(scene.query(0, 0, 100, 100, viewport_width=viewport, viewport_height=viewport,
                                       min_cell_pixels=min_pixels))
    assert decoded["tally"] == 100
    if level == 0:
        assert sum(len(v) for v in decoded["instances"].values()) == 100
    elif level in (1, 2):
        (block,) = decoded["atlas_blocks"]
        assert block[1] == level and block[4:6] == (10, 10)
        assert block[3] == (1 if level == 1 else 0)
        assert block[12:16] == pytest.approx((10, 0, 0, 10))
    else:
        assert decoded["density"] is not None and decoded["instances"] == {}


@pytest.mark.parametrize("viewport, size", [((1000, 500), (256, 128)), ((0.4, 0.4), (1, 1)), ((30, 20), (30, 20))])
def test_density_image_sizes(viewport, size):
    scene = lattice_scene(100, 100)
    decoded = decode_query(scene.query(0, 0, 10000, 10000, viewport_width=viewport[0], viewport_height=viewport[1],
                                       min_cell_pixels=4))
    assert decoded["density"] == size


def test_budgets_become_proxies_and_flags():
    scene = lattice_scene()
    # Without budget the whole visible range becomes one proxy box standing for its instances.
    none = decode_query(scene.query(0, 0, 100, 100, max_instances=0))
    assert none["instances"] == {} and none["flags"] & 1 and none["tally"] == 100
    assert none["proxies"] == [{"source": 1, "flag": 1, "box": (0.0, 0.0, 91.0, 91.0)}]
    # A window over 3 x 3 elements fits a budget of 30; the whole lattice does not.
    few = decode_query(scene.query(0, 0, 25, 25, max_instances=30))
    assert sum(len(v) for v in few["instances"].values()) == 9 and few["proxies"] == []
    over = decode_query(scene.query(0, 0, 100, 100, max_instances=30))
    assert over["instances"] == {} and len(over["proxies"]) == 1
    huge = lattice_scene(65536, 65536)
    decoded = decode_query(huge.query(0, 0, 655360, 655360, viewport_width=100, viewport_height=100,
                                      min_cell_pixels=4))
    assert decoded["tally"] == 0xFFFFFFFF and decoded["flags"] & 2
    # A deep window into it walks only the elements it meets.
    deep = decode_query(huge.query(5000, 5000, 5095, 5095, viewport_width=100, viewport_height=100,
                                   min_cell_pixels=0.5))
    assert sum(len(v) for v in deep["instances"].values()) == 100


def test_hidden_layers_cells_and_references():
    scene = lattice_scene()
    base = dict(viewport_width=100, viewport_height=100, min_cell_pixels=4)
    hidden_layer = decode_query(scene.query(0, 0, 100, 100, hidden_layers=[(1, 0)], **base))
    assert hidden_layer["atlas_blocks"] == [] and hidden_layer["density"] is None
    hidden_cell = decode_query(scene.query(0, 0, 100, 100, hidden_cells=[1], **base))
    assert hidden_cell["instances"] == {} and hidden_cell["tally"] == 0
    hidden_reference = decode_query(scene.query(0, 0, 100, 100, hidden_references=[[0]], **base))
    assert hidden_reference["tally"] == 0


def test_generation_window_order_and_threads():
    scene = lattice_scene(40, 40)
    kwargs = dict(viewport_width=300, viewport_height=200, min_cell_pixels=2)
    packet = scene.query(0, 0, 400, 400, generation=2**64 - 1, **kwargs)
    assert decode(packet)["generation"] == 2**64 - 1
    assert scene.query(400, 400, 0, 0, generation=2**64 - 1, **kwargs) == packet
    windows = [(k, k, 400 - k, 400 - 2 * k) for k in range(0, 100, 7)]
    alone = [scene.query(*w, **kwargs) for w in windows]
    with ThreadPoolExecutor(4) as pool:
        together = list(pool.map(lambda w: scene.query(*w, **kwargs), windows))
    assert together == alone


def test_inline_vertices_are_each_querys_own(mixed):
    """A query's inline meshes are the same whatever the scene drew before or draws meanwhile on
    other threads (a smaller window after a larger one, many at once)."""
    top, scene = mixed
    kwargs = dict(viewport_width=1920, viewport_height=1080)
    windows = [(-5, -5, 50, 50), (0, 20, 10, 30), (1, 21, 2, 22), (-5, -5, 50, 50)]
    fresh = [Scene.from_component(top).query(*w, **kwargs) for w in windows]
    assert all(struct.unpack_from("<II", decode(p)["sections"][3]) > (0, 0) for p in fresh)
    assert [scene.query(*w, **kwargs) for w in windows] == fresh
    with ThreadPoolExecutor(4) as pool:
        assert list(pool.map(lambda w: scene.query(*w, **kwargs), windows * 6)) == fresh * 6


def test_empty_query_writes_every_section():
    scene = lattice_scene()
    head = decode(scene.query(500, 500, 600, 600))
    lengths = [len(head["sections"][k]) for k in (2, 3, 5, 7, 8, 9)]
    assert lengths == [32, 32, 32, 40, 0, 0] and head["flags"] == 0


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((0, 0, 1, 1, 0), {}, TypeError, "Viewport query options are keyword-only."),
    ((0, math.nan, 1, 1), {}, ValueError, "Viewport query bounds must be finite."),
    ((0, 0, 1, 1), {"viewport_width": -1.0}, ValueError,
     "Viewport dimensions and minimum cell pixels must be finite and non-negative."),
    ((0, 0, 1, 1), {"min_cell_pixels": math.inf}, ValueError,
     "Viewport dimensions and minimum cell pixels must be finite and non-negative."),
    ((0, 0, 1, 1), {"max_instances": 2**32}, RuntimeError, "Viewport query instance budget exceeds the packet limit."),
    ((0, 0, 1, 1), {"hidden_cells": [2]}, RuntimeError, "Viewport visibility contains an invalid cell ID."),
    ((0, 0, 1, 1), {"hidden_layers": [(1, 2, 3)]}, TypeError, "Each hidden layer must contain 2 integers."),
    # One pixel per unit over a window 2e39 wide: the lattice's block lies 1e39 from the origin.
    ((-1e39, -1e39, 1e39, 1e39), {"viewport_width": 2e39, "viewport_height": 2e39, "min_cell_pixels": 4},
     RuntimeError, "Viewport atlas block exceeds the float32 range."),
])
def test_query_argument_errors(args, kwargs, error, message):
    scene = lattice_scene()
    with pytest.raises(error, match="^" + message.replace(".", r"\.") + "$"):
        scene.query(*args, **kwargs)
    assert decode(scene.query(0, 0, 1, 1, generation=0))["kind"] == 2


def overlay_section(packet):
    body = decode(packet)["sections"][5]
    ox, oy, cells, total, z0, z1 = struct.unpack_from("<ddIIII", body)
    table = [struct.unpack_from("<III", body, 32 + 12 * k) for k in range(cells)]
    at = 32 + 12 * cells
    transforms = [struct.unpack_from("<6f", body, at + 24 * k) for k in range(total)]
    assert at + 24 * total == len(body) and (z0, z1) == (0, 0)
    return table, [(t[4] + ox, t[5] + oy) for t in transforms]


def test_overlay_instances_in_the_window():
    leaf = ext.Component("leaf").add((1, 0), ext.Rectangle((0, 0), (1, 1)))
    leaf.add((2, 0), ext.Label("x", (0.5, 0.5)))
    top = ext.Component("top").add(ext.Reference(leaf, (0, 0), columns=10, rows=10, spacing=(10, 10)))
    scene = Scene.from_component(top)
    table, origins = overlay_section(scene.query(0, 0, 25, 25))
    assert table == [(1, 0, 9)]
    assert sorted(origins) == sorted((10.0 * c, 10.0 * r) for r in range(3) for c in range(3))
    # The overlay budget is the instance budget: its end sets flag bit 2.
    packet = scene.query(0, 0, 25, 25, max_instances=5)
    assert decode(packet)["flags"] & 4
    assert overlay_section(packet)[0] == [(1, 0, 5)]
    # A hidden label layer leaves no overlay.
    assert overlay_section(scene.query(0, 0, 25, 25, hidden_layers=[(2, 0)]))[0] == []


def test_flat_cell_beyond_the_inline_budget_sends_its_direct_field():
    top = ext.Component("flat")
    top.add((1, 0), *[ext.Rectangle((k % 300 * 1.0, k // 300 * 1.0), (k % 300 * 1.0 + 0.5, k // 300 * 1.0 + 0.5))
                      for k in range(75000)])
    scene = Scene.from_component(top)
    assert scene.metadata()["direct_field_width"] > 0
    packet = scene.query(0, 0, 300, 250, viewport_width=1920, viewport_height=1080, min_cell_pixels=4)
    decoded = decode_query(packet)
    assert decoded["flags"] & 8 and len(decoded["triangles"]) == 0
    body = decoded["direct_field"]
    x0, y0, x1, y1, w, h, fmt, stride = struct.unpack_from("<4d4I", body)
    assert (x0, y0) == (0.0, 0.0) and x1 == pytest.approx(299.5) and y1 == pytest.approx(249.5)
    # r = min(1, 1024 / 1920, 768 / 1080): 1024 x 576 pixels scaled to the clipped window.
    assert (w, h, fmt, stride) == (1022, 575, 1, 4 * 1022) and len(body) == 48 + w * h * 4
    pixels = np.frombuffer(body, np.uint8, offset=48).reshape(h, w, 4)
    assert pixels[..., 3].max() > 0
    # Zoomed in, the rectangles under the window are sent inline.
    close = decode_query(scene.query(0, 0, 10, 10, viewport_width=1920, viewport_height=1080, min_cell_pixels=4))
    assert close["flags"] == 0 and close["direct_field"] == b"" and len(close["triangles"]) == 6 * 11 * 11


def test_proxy_list_limit_aggregates_or_stops_in_strict_mode():
    leaf = ext.Component("leaf").add((1, 0), ext.Rectangle((0, 0), (1, 1)))
    other = ext.Component("other").add((1, 0), ext.Rectangle((0, 0), (1, 1)))
    top = ext.Component("top")
    top.add(*[ext.Reference(leaf, (2 * (k % 300), 2 * (k // 300))) for k in range(70000)])
    top.add(ext.Reference(other, (-10, -10)))
    scene = Scene.from_component(top)
    other_id = next(c["id"] for c in scene.cells() if c["name"] == "other")
    window = (-20, -20, 700, 500)
    loose = decode_query(scene.query(*window, max_instances=0))
    assert len(loose["proxies"]) == 65536 and loose["flags"] & 1 and not loose["flags"] & 16
    assert loose["proxies"][-1]["source"] == 0xFFFFFFFF and loose["proxies"][-1]["flag"] == 1
    assert loose["proxies"][-1]["box"][2:] == (599.0, 467.0)
    strict = decode_query(scene.query(*window, max_instances=0, hidden_cells=[other_id]))
    assert len(strict["proxies"]) == 65536 and strict["flags"] & 16
    assert all(p["source"] != 0xFFFFFFFF for p in strict["proxies"])
