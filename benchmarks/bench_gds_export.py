"""GDSII export against gdstk (Library.write_gds) and the klayout module (Layout.write).

Cases, each on the same generated content for the three writers:
- a small hierarchy of about 1.5 million boundaries and paths (about 100 MB of GDSII): 20 leaf
  cells, each with 60 000 polygons of 8 vertices and 15 000 three-point paths, placed by a top
  cell as single references and 4 x 4 arrays;
- the same with 10% of the polygons holding a square hole (opened by the union or fractured by
  us, cut into keyhole polygons by the peers).

Each writer runs in a fresh interpreter (this script with --run WRITER CASE), which builds the
content, then writes it; the time is the write alone and the peak memory is the growth of the
peak resident size during the write. Ratios are peer / ours: above 1 means we are faster or
smaller. KELVARA_BENCH_GDS_SCALE (default 1) scales the number of elements, for quick runs.
"""

import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from peers import gdstk, kdb
from timing import peak_growth, start_peak

SCALE = float(os.environ.get("KELVARA_BENCH_GDS_SCALE", "1"))
LEAVES = 20
POLYGONS = max(1, int(60_000 * SCALE))
PATHS = max(1, int(15_000 * SCALE))
CASES = ("plain", "holes")


def shapes(leaf, holes):
    """Octagons (some with a square hole) and three-point paths of one leaf, in micrometres."""
    random = np.random.default_rng(leaf)
    centres = random.uniform(0, 1000, size=(POLYGONS, 2))
    angles = np.arange(8) * np.pi / 4
    ring = np.stack([np.cos(angles), np.sin(angles)], axis=1) * 2.0
    polygons = []
    for k, centre in enumerate(centres):
        outer = centre + ring
        hole = centre + np.array([(-0.5, -0.5), (0.5, -0.5), (0.5, 0.5), (-0.5, 0.5)]) if holes and k % 10 == 0 else None
        polygons.append((outer, hole))
    starts = random.uniform(0, 1000, size=(PATHS, 2))
    paths = [start + np.array([(0, 0), (5, 0), (5, 5)]) for start in starts]
    return polygons, paths


def placements():
    """(leaf index, origin, columns, rows) of the top cell."""
    out = []
    for leaf in range(LEAVES):
        origin = (2000.0 * (leaf % 5), 2000.0 * (leaf // 5))
        out.append((leaf, origin, 1, 1) if leaf % 2 else (leaf, origin, 4, 4))
    return out


def build_ours(holes):
    from kelvara import extension as ext
    leaves = []
    for leaf in range(LEAVES):
        component = ext.Component(f"leaf{leaf}")
        polygons, paths = shapes(leaf, holes)
        for outer, hole in polygons:
            component.add((1, 0), ext.Polygon(outer, [] if hole is None else [hole]))
        for points in paths:
            component.add((2, 0), ext.Path(points[0], 0.5).segment(points[1:]))
        leaves.append(component)
    top = ext.Component("top")
    for leaf, origin, columns, rows in placements():
        top.add(ext.Reference(leaves[leaf], origin, columns=columns, rows=rows, spacing=(1100, 1100)))
    return lambda path: ext.write_layout(path, top, paths_to_polygons=False)


def build_gdstk(holes):
    library = gdstk.Library()
    leaves = []
    for leaf in range(LEAVES):
        cell = library.new_cell(f"leaf{leaf}")
        polygons, paths = shapes(leaf, holes)
        for outer, hole in polygons:
            if hole is None:
                cell.add(gdstk.Polygon(outer, layer=1))
            else:
                cell.add(*gdstk.boolean(gdstk.Polygon(outer), gdstk.Polygon(hole), "not", layer=1))
        for points in paths:
            cell.add(gdstk.FlexPath(points, 0.5, simple_path=True, layer=2))
        leaves.append(cell)
    top = library.new_cell("top")
    for leaf, origin, columns, rows in placements():
        top.add(gdstk.Reference(leaves[leaf], origin, columns=columns, rows=rows, spacing=(1100, 1100)))
    return library.write_gds


def build_klayout(holes):
    layout = kdb.Layout()
    layout.dbu = 0.001
    polygon_layer, path_layer = layout.layer(1, 0), layout.layer(2, 0)
    leaves = []
    for leaf in range(LEAVES):
        cell = layout.create_cell(f"leaf{leaf}")
        polygons, paths = shapes(leaf, holes)
        for outer, hole in polygons:
            polygon = kdb.DPolygon([kdb.DPoint(*p) for p in outer])
            if hole is not None:
                polygon.insert_hole([kdb.DPoint(*p) for p in hole])
            cell.shapes(polygon_layer).insert(polygon)
        for points in paths:
            cell.shapes(path_layer).insert(kdb.DPath([kdb.DPoint(*p) for p in points], 0.5))
        leaves.append(cell)
    top = layout.create_cell("top")
    for leaf, origin, columns, rows in placements():
        trans = kdb.DCplxTrans(1, 0, False, *origin)
        if columns * rows == 1:
            top.insert(kdb.DCellInstArray(leaves[leaf].cell_index(), trans))
        else:
            top.insert(kdb.DCellInstArray(leaves[leaf].cell_index(), trans, kdb.DVector(1100, 0),
                                          kdb.DVector(0, 1100), columns, rows))
    return layout.write


BUILDERS = {"ours": build_ours, "gdstk": build_gdstk, "klayout": build_klayout}


def run(writer, case):
    write = BUILDERS[writer](case == "holes")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bench.gds")
        before = start_peak()
        start = time.perf_counter()
        write(path)
        seconds = time.perf_counter() - start
        peak = peak_growth(before)
        size = os.path.getsize(path)
    print(json.dumps({"seconds": seconds, "peak": peak, "size": size}))


def measure(writer, case):
    if writer != "ours" and {"gdstk": gdstk, "klayout": kdb}[writer] is None:
        return None
    result = subprocess.run([sys.executable, __file__, "--run", writer, case], capture_output=True, text=True)
    if result.returncode != 0:
        print(result.stderr, file=sys.stderr)
        return None
    return json.loads(result.stdout.strip().splitlines()[-1])


def main():
    for case in CASES:
        ours = measure("ours", case)
        if ours is None:
            sys.exit(f"our writer failed on case {case}")
        text = (f"GDSII export {case:<6} {ours['size'] / 1e6:7.1f} MB  ours {ours['seconds']:7.3f} s "
                f"{ours['peak'] / 1e6:8.1f} MB peak")
        for peer in ("gdstk", "klayout"):
            theirs = measure(peer, case)
            if theirs is None:
                text += f"   {peer} n/a"
                continue
            memory = theirs["peak"] / ours["peak"] if ours["peak"] else float("inf")
            goal = ", goal >= 1.00" if peer == "gdstk" else ""
            text += (f"   {peer} {theirs['seconds']:7.3f} s (ratio {theirs['seconds'] / ours['seconds']:5.2f}{goal}),"
                     f" {theirs['peak'] / 1e6:8.1f} MB peak (ratio {memory:5.2f})")
        print(text, flush=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--run"]:
        run(sys.argv[2], sys.argv[3])
    else:
        main()
