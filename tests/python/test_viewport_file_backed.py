"""Scenes served from the sidecar cache against scenes of the same file held in memory: query,
pick, raster and assets answers byte for byte over gdstk- and klayout-written layouts, on the open
that builds the sidecar and on the one that maps it; and a very deep chain drawn from a mapped
scene."""

import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from kelvara import extension as ext
from test_viewport_open import gds_bytes, sref
from test_viewport_sidecar import assert_same, klayout_db, write_gdstk

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")

Scene = ext._ViewportScene


def write_klayout(path):
    """Two leaf cells on several layers with texts, placed by arrays and by rotated, mirrored and
    magnified single placements, written by the klayout module as GDSII or OASIS."""
    layout = klayout_db.Layout()
    layout.dbu = 0.001
    leaf = layout.create_cell("LEAF")
    pad = layout.create_cell("PAD")
    top = layout.create_cell("TOP")
    layers = [layout.layer(1, 0), layout.layer(2, 5), layout.layer(7, 1)]
    text_layer = layout.layer(10, 0)
    for i in range(5):
        for j in range(3):
            x, y = i * 500, j * 400
            leaf.shapes(layers[0]).insert(klayout_db.Box(x, y, x + 200, y + 100))
            leaf.shapes(layers[1]).insert(klayout_db.Polygon([klayout_db.Point(x, y), klayout_db.Point(x + 300, y),
                                                              klayout_db.Point(x, y + 250)]))
    leaf.shapes(layers[2]).insert(klayout_db.Path([klayout_db.Point(0, 1500), klayout_db.Point(2000, 1500),
                                                   klayout_db.Point(2000, 2500)], 120))
    leaf.shapes(text_layer).insert(klayout_db.Text("in", klayout_db.Trans(klayout_db.Point(100, 50))))
    pad.shapes(layers[0]).insert(klayout_db.Box(0, 0, 800, 800))
    pad.shapes(layers[2]).insert(klayout_db.Polygon(klayout_db.Box(100, 100, 700, 700)).round_corners(0, 200, 32))
    pad.shapes(text_layer).insert(klayout_db.Text("pad", klayout_db.Trans(klayout_db.Point(400, 400))))
    point, vector = klayout_db.Point, klayout_db.Vector
    top.insert(klayout_db.CellInstArray(leaf.cell_index(), klayout_db.Trans(point(0, 0)), vector(3000, 0),
                                        vector(0, 3000), 4, 3))
    top.insert(klayout_db.CellInstArray(leaf.cell_index(), klayout_db.Trans(klayout_db.Trans.R90, point(-2000, 0)),
                                        vector(0, 4000), vector(-3000, 500), 3, 2))
    top.insert(klayout_db.CellInstArray(pad.cell_index(), klayout_db.Trans(klayout_db.Trans.M45, point(15000, 1000))))
    top.insert(klayout_db.CellInstArray(pad.cell_index(),
                                        klayout_db.CplxTrans(1.5, 30.0, True, klayout_db.DVector(0.0, -3000.0))))
    top.shapes(layers[1]).insert(klayout_db.Box(-500, -500, 14000, 9000))
    top.shapes(text_layer).insert(klayout_db.Text("top", klayout_db.Trans(point(7000, 4000))))
    options = klayout_db.SaveLayoutOptions()
    if str(path).endswith(".oas"):
        options.format = "OASIS"
        options.oasis_write_cblocks = True
    else:
        options.format = "GDS2"
    layout.write(str(path), options)
    return path


LAYOUTS = [("gdstk.gds", write_gdstk), ("gdstk.oas", lambda p: write_gdstk(p, repeated_elements=True)),
           ("klayout.gds", write_klayout), ("klayout.oas", write_klayout)]


@pytest.fixture(scope="module", params=[name for name, _ in LAYOUTS])
def scenes(request, tmp_path_factory):
    """The in-memory scene of a file, then the file-backed scenes of the miss and of the hit."""
    if request.param.startswith("klayout") and klayout_db is None:
        pytest.skip("the klayout module is not installed")
    folder = tmp_path_factory.mktemp("file_backed")
    path = dict(LAYOUTS)[request.param](folder / request.param)
    cache = folder / "cache"
    cache.mkdir()
    memory = Scene.open(path, cache_dir="")
    missed = Scene.open(path, cache_dir=str(cache))
    hit = Scene.open(path, cache_dir=str(cache))
    assert memory.metadata()["file_backed"] is False
    assert [(s.metadata()["file_backed"], s.metadata()["cache_hit"]) for s in (missed, hit)] == \
        [(True, False), (True, True)]
    return memory, missed, hit


def windows(scene):
    """The top bounds, a quarter off the edge, a small window inside and one outside everything."""
    (x0, y0), (x1, y1) = np.asarray(scene.metadata()["bounds"], dtype=float)
    w, h = x1 - x0, y1 - y0
    cx, cy = x0 + 0.37 * w, y0 + 0.41 * h
    return [(x0, y0, x1, y1), (x0 - w / 4, y0 - h / 4, x0 + w / 2, y0 + h / 2),
            (cx - w / 40, cy - h / 40, cx + w / 40, cy + h / 40), (x1 + w, y1 + h, x1 + 2 * w, y1 + 2 * h)]


def filters(scene):
    cells = scene.cells()
    layers = [layer["layer"] for layer in scene.layers()]
    return [{}, {"hidden_layers": layers[:2]}, {"hidden_cells": [len(cells) - 1]},
            {"hidden_references": [[0]]}, {"max_depth": 1}]


QUERY_VIEWS = [  # (viewport width, height, min_cell_pixels, max_instances): levels 0 to 3 and a budget
    (640, 480, 0, 200000), (1920, 1080, 4, 200000), (200, 150, 20, 200000), (64, 64, 300, 200000),
    (800, 600, 2, 3)]


def test_query_packets_are_identical(scenes):
    memory, missed, hit = scenes
    for window in windows(memory):
        for width, height, pixels, budget in QUERY_VIEWS:
            for options in filters(memory):
                arguments = dict(generation=5, viewport_width=width, viewport_height=height,
                                 min_cell_pixels=pixels, max_instances=budget, **options)
                expected = memory.query(*window, **arguments)
                for scene in (missed, hit):
                    assert scene.query(*window, **arguments) == expected, (window, arguments)


def test_pick_results_are_identical(scenes):
    memory, missed, hit = scenes
    (x0, y0), (x1, y1) = np.asarray(memory.metadata()["bounds"], dtype=float)
    rng = random.Random(84)
    # Half of the points over the whole layout, half where the first placements put their shapes.
    points = [(rng.uniform(x0, x1), rng.uniform(y0, y1)) for _ in range(40)]
    points += [(rng.uniform(-1, 6), rng.uniform(-1, 12)) for _ in range(40)]
    hits = 0
    for options in filters(memory):
        for x, y in points:
            expected = memory.pick(x, y, **options)
            hits += expected is not None
            for scene in (missed, hit):
                assert_same(scene.pick(x, y, **options), expected, f"pick({x}, {y}, {options})")
    assert hits > 0


RASTER_VIEWS = [  # (content size, viewport size, pixel offset, device pixel ratio)
    ((96, 64), (96, 64), (0, 0), 1.0), ((40, 40), (120, 90), (30, 20), 2.0), ((7, 5), (7, 5), (0, 0), 1.0)]


@pytest.mark.parametrize("mode", ["outline", "filled", "hatched"])
def test_raster_packets_are_identical(scenes, mode):
    memory, missed, hit = scenes
    drawn = 0
    for window in windows(memory)[:3]:
        for (cw, ch), (vw, vh), (px, py), dpr in RASTER_VIEWS:
            for options in filters(memory):
                arguments = dict(generation=3, content_width=cw, content_height=ch, viewport_width=vw,
                                 viewport_height=vh, viewport_pixel_x=px, viewport_pixel_y=py, effective_dpr=dpr,
                                 display_mode=mode, max_depth=options.get("max_depth", 0),
                                 hidden_layers=options.get("hidden_layers"),
                                 hidden_cells=options.get("hidden_cells"),
                                 hidden_references=options.get("hidden_references"))
                expected = memory.raster(*window, **arguments)
                drawn += len(expected) > 136
                for scene in (missed, hit):
                    assert scene.raster(*window, **arguments) == expected, (window, arguments)
    assert drawn > 0


def test_assets_packets_are_identical(scenes):
    memory, missed, hit = scenes
    for generation in (0, 9):
        expected = memory.assets(generation=generation)
        assert missed.assets(generation=generation) == expected
        assert hit.assets(generation=generation) == expected


def boundary(x0, y0, x1, y1, layer=1):
    def record(kind, data_type, payload=b""):
        return (len(payload) + 4).to_bytes(2, "big") + bytes([kind, data_type]) + payload
    points = [(x0, y0), (x1, y0), (x1, y1), (x0, y1), (x0, y0)]
    xy = b"".join(x.to_bytes(4, "big", signed=True) + y.to_bytes(4, "big", signed=True) for x, y in points)
    return (record(0x08, 0) + record(0x0D, 2, layer.to_bytes(2, "big")) + record(0x0E, 2, bytes(2)) +
            record(0x10, 3, xy) + record(0x11, 0))


def test_deep_chain_draws_from_a_file_backed_scene(tmp_path):
    # Each cell places the next one and holds a square, so every level has something to draw. The
    # scene is opened twice (building the sidecar, then mapping it) in a child process, so that a
    # walk that runs out of stack fails this test only. The depth keeps the test short under the
    # sanitizers; the walks hold no native stack per level, so deeper chains take longer only.
    depth = 15000
    structures = [(f"C{k}", (sref(f"C{k + 1}") if k + 1 < depth else b"") + boundary(0, 0, 1000, 1000))
                  for k in range(depth)]
    path = tmp_path / "chain.gds"
    path.write_bytes(gds_bytes(structures))
    script = textwrap.dedent("""
        import sys, struct
        from kelvara import extension as ext
        for expected_hit in (False, True):
            scene = ext._ViewportScene.open(sys.argv[1], cache_dir=sys.argv[2])
            meta = scene.metadata()
            assert (meta["file_backed"], meta["cache_hit"]) == (True, expected_hit)
            packet = scene.raster(-0.5, -0.5, 1.5, 1.5, generation=1, content_width=16, content_height=16,
                                  viewport_width=16, viewport_height=16, viewport_pixel_x=0, viewport_pixel_y=0,
                                  effective_dpr=1.0, display_mode="filled", max_depth=0, hidden_layers=None)
            hit = scene.pick(0.5, 0.5)
            print(meta["hierarchy_depth"], struct.unpack_from("<I", packet, 56 + 68)[0], hit["cell_name"], hit["depth"])
        query = scene.query(-0.5, -0.5, 1.5, 1.5, viewport_width=64, viewport_height=64, min_cell_pixels=0)
        print(struct.unpack_from("<I", query, 12)[0])
    """)
    result = subprocess.run([sys.executable, "-c", script, str(path), str(tmp_path / "cache")],
                            capture_output=True, text=True, timeout=120, check=False)
    assert result.returncode == 0, result.stderr
    # The status says drawn; the deepest square is drawn last along the chain, so pick answers it.
    line = [str(depth - 1), "1", f"C{depth - 1}", str(depth - 1)]
    assert result.stdout.split() == line + line + ["6"]
