"""The assets packet of a viewport scene whose geometry slots fill the 24 MiB mesh budget: build
time, section sizes and peak memory of `assets`, against the klayout module iterating the shapes of
the same resident cells.

Usage: python bench_viewport_assets.py [LAYOUT_FILE | --file SIZE]   (SIZE like 100M or 1G)

Without an argument the scene is built from components (120 cells of 1,000 rectangles and
triangles, more than the slot budget holds). With a GDSII or OASIS file the scene is opened with
the default cache, so a second run measures the cache-backed scene. With --file, the scene is the
file-backed scene of the sidecar benchmark's generated OASIS file of about SIZE bytes (mapped from
its sidecar).
"""

import os
import struct
import sys
import tempfile
import time
import warnings

from bench_viewport_open import parse_size
from bench_viewport_sidecar import file_backed_scene
from kelvara import extension as ext
from peers import kdb
from timing import peak_growth, start_peak

REPEATS = 5


def component_scene():
    top = ext.Component("top")
    for k in range(120):
        cell = ext.Component(f"leaf{k}")
        for j in range(1000):
            x, y = (j % 40) * 3.0, (j // 40) * 3.0
            if j % 2:
                cell.add((1 + k % 3, 0), ext.Rectangle((x, y), (x + 2, y + 1)))
            else:
                cell.add((4, 0), ext.Polygon([(x, y), (x + 2, y), (x + 1, y + 2)]))
        top.add(ext.Reference(cell, (k * 150.0, 0)))
    with tempfile.NamedTemporaryFile(suffix=".gds", delete=False) as handle:
        path = handle.name
    try:
        top.write_gds(path)
        return ext._ViewportScene.from_component(top), path
    except BaseException:
        os.unlink(path)
        raise


def section_sizes(packet):
    count = struct.unpack_from("<I", packet, 12)[0]
    sizes = {}
    for k in range(count):
        section, _, _, length = struct.unpack_from("<IIQQ", packet, 32 + 24 * k)
        sizes[section] = length
    return sizes


def klayout_iteration_seconds(path, names):
    if kdb is None:
        return None
    layout = kdb.Layout()
    layout.read(path)
    cells = [layout.cell(name) for name in names if layout.cell(name) is not None]
    layers = list(layout.layer_indexes())
    start = time.perf_counter()
    shapes = 0
    for cell in cells:
        for layer in layers:
            for shape in cell.shapes(layer).each():
                shape.polygon
                shapes += 1
    return time.perf_counter() - start, shapes


def measure(scene, path):
    resident = [c["name"] for c in scene.cells() if c["geometry_slot"] >= 0]
    before = start_peak()
    samples = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        packet = scene.assets()
        samples.append(time.perf_counter() - start)
    sizes = section_sizes(packet)
    print(f"assets   best {min(samples) * 1e3:9.2f} ms   {len(resident)} resident cells   peak growth "
          f"{peak_growth(before) / 2**20:8.1f} MiB")
    print("sections " + "   ".join(f"{k}: {v / 2**20:8.3f} MiB" for k, v in sizes.items()))
    peer = klayout_iteration_seconds(path, resident)
    if peer is not None:
        print(f"klayout shape iteration of the same cells {peer[0] * 1e3:9.2f} ms   {peer[1]} shapes")


def main():
    warnings.simplefilter("ignore")
    if len(sys.argv) == 3 and sys.argv[1] == "--file":
        with tempfile.TemporaryDirectory() as folder:
            scene, path = file_backed_scene(folder, parse_size(sys.argv[2]))
            measure(scene, path)
    elif len(sys.argv) > 1:
        path = sys.argv[1]
        start = time.perf_counter()
        scene = ext._ViewportScene.open(path)
        print(f"open {time.perf_counter() - start:8.3f} s   cache hit {scene.metadata().get('cache_hit')}")
        measure(scene, path)
    else:
        scene, path = component_scene()
        try:
            measure(scene, path)
        finally:
            os.unlink(path)


if __name__ == "__main__":
    main()
