"""Viewport scenes built from components: time and peak resident memory of
`_ViewportScene.from_component`, and the mesh cost per polygon against the klayout module.

Cases:
- hierarchies of 10^3, 10^4 and 10^5 distinct components (a binary tree of cells, each with one
  rectangle and one polygon): the time and memory must grow linearly with the components;
- a flat cell of 10^6 structures (half rectangles, half five-point polygons), which also gets the
  direct field;
- the mesh cost per polygon: the same 10^5 five-point polygons triangulated by a scene build and by
  the klayout module's Region.delaunay, in the same run.

Each build runs in a fresh interpreter (this script with --case NAME), so that the peak resident
memory (ru_maxrss) belongs to that case alone.
"""

import resource
import subprocess
import sys
import time
import warnings

from kelvara import extension as ext
from peers import kdb

HIERARCHY_SIZES = (1_000, 10_000, 100_000)
FLAT_STRUCTURES = 1_000_000
MESH_POLYGONS = 100_000


def pentagon(x, y):
    return [(x, y), (x + 4, y), (x + 5, y + 3), (x + 2, y + 5), (x - 1, y + 3)]


def hierarchy(size):
    """A binary tree of `size` components: component k places components 2k + 1 and 2k + 2."""
    cells = []
    for k in range(size):
        cell = ext.Component(f"c{k}")
        cell.add((1 + k % 3, 0), ext.Rectangle((0, 0), (2, 1)), ext.Polygon(pentagon(3, 0)))
        cells.append(cell)
    for k in range(size):
        for child in (2 * k + 1, 2 * k + 2):
            if child < size:
                origin = (10 * (child % 7), 10 * (child % 5))
                cells[k].add(ext.Reference(cells[child], origin, rotation=90 * (child % 4)))
    return cells[0]


def flat(count):
    cell = ext.Component("flat")
    shapes = []
    for k in range(count // 2):
        x, y = 10 * (k % 1000), 10 * (k // 1000)
        shapes.append(ext.Rectangle((x, y), (x + 3, y + 2)))
        shapes.append(ext.Polygon(pentagon(x + 4, y)))
    cell.add((1, 0), *shapes)
    return cell


def polygons(count):
    cell = ext.Component("polygons")
    cell.add((1, 0), *(ext.Polygon(pentagon(10 * (k % 1000), 10 * (k // 1000))) for k in range(count)))
    return cell


def run_case(name):
    if name.startswith("hierarchy"):
        component = hierarchy(int(name.split("_")[1]))
    elif name == "flat":
        component = flat(FLAT_STRUCTURES)
    else:
        component = polygons(MESH_POLYGONS)
    start = time.perf_counter()
    scene = ext._ViewportScene.from_component(component)
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    meta = scene.metadata()
    print(f"{seconds} {peak} {meta['geometry_count']} {meta['direct_field_width']}")


def measure(name):
    output = subprocess.run([sys.executable, __file__, "--case", name], check=True, capture_output=True,
                            text=True).stdout.split()
    return float(output[0]), int(output[1]), int(output[2]), int(output[3])


def klayout_delaunay_seconds(count):
    region = kdb.Region()
    for k in range(count):
        region.insert(kdb.Polygon([kdb.Point(round(x * 1000), round(y * 1000))
                                   for x, y in pentagon(10 * (k % 1000), 10 * (k // 1000))]))
    start = time.perf_counter()
    region.delaunay()
    return time.perf_counter() - start


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--case":
        warnings.simplefilter("ignore")
        run_case(sys.argv[2])
        return
    for size in HIERARCHY_SIZES:
        seconds, peak, records, _ = measure(f"hierarchy_{size}")
        print(f"hierarchy of {size:>7} components   {seconds * 1e3:10.1f} ms   {seconds / size * 1e6:8.2f} us/component"
              f"   peak {peak / 2**20:8.1f} MiB   {records} records", flush=True)
    seconds, peak, records, field = measure("flat")
    print(f"flat cell of {FLAT_STRUCTURES} structures   {seconds * 1e3:10.1f} ms   peak {peak / 2**20:8.1f} MiB"
          f"   direct field width {field}", flush=True)
    seconds, _, _, _ = measure("polygons")
    per_polygon = seconds / MESH_POLYGONS
    text = f"mesh per polygon ({MESH_POLYGONS} pentagons)   ours {per_polygon * 1e6:8.2f} us"
    if kdb is not None:
        peer = klayout_delaunay_seconds(MESH_POLYGONS) / MESH_POLYGONS
        text += f"   klayout Region.delaunay {peer * 1e6:8.2f} us (ratio {peer / per_polygon:6.2f})"
    print(text, flush=True)


if __name__ == "__main__":
    main()
