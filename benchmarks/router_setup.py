"""Optical router set-up against vectorised numpy/shapely peers.

Runs the native program (build it with -DKELVARA_BENCHMARKS=ON) and reports, from one run:
- stamp set-up of 90-degree bends of 20 x 20 and 100 x 100 cells, and how it scales;
- rasterising 1000 random obstacles against shapely.contains_xy over the cell centres of each
  obstacle's box (numpy);
- resident memory of a router over 10 mm x 10 mm at a 1 um grid with 100 sparse obstacles and with
  one obstacle covering everything, against a dense numpy uint16 grid of the same area.

    python3 benchmarks/router_setup.py [path/to/benchmark_router_setup]
"""

import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import shapely
from sequence import Sequence

MICRON = 100000


def random_obstacles(count):
    s = Sequence(20261217)
    result = []
    for i in range(count):
        x, y = s.next(2000) * MICRON, s.next(2000) * MICRON
        w, h = (5 + s.next(46)) * MICRON, (5 + s.next(46)) * MICRON
        if i % 2 == 0:
            result.append(shapely.Polygon([(x, y), (x + w, y), (x + w, y + h), (x, y + h)]))
        else:
            result.append(shapely.Polygon([(x, y), (x + w, y), (x + w // 3, y + h)]))
    return result


def peer_raster(obstacles, grid):
    start = time.perf_counter()
    cells = 0
    for polygon in obstacles:
        x0, y0, x1, y1 = polygon.bounds
        xs = np.arange(np.floor((x0 + grid // 2) / grid), np.floor((x1 + grid // 2) / grid) + 1) * grid
        ys = np.arange(np.floor((y0 + grid // 2) / grid), np.floor((y1 + grid // 2) / grid) + 1) * grid
        gx, gy = np.meshgrid(xs, ys)
        cells += int(np.count_nonzero(shapely.contains_xy(polygon, gx, gy)))
    return time.perf_counter() - start, cells


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def main() -> int:
    default = Path(__file__).resolve().parent.parent / "build" / "benchmark_router_setup"
    program = Path(sys.argv[1]) if len(sys.argv) > 1 else default
    if not program.exists():
        print(f"benchmark program not found: {program}", file=sys.stderr)
        return 1
    ours = {}
    for part in ("stamps", "raster", "sparse", "large"):
        output = subprocess.run([str(program), part], check=True, capture_output=True, text=True).stdout
        ours.update({name: float(value) for name, value in (line.split(",") for line in output.split())})

    small, large = ours["stamp_setup_20x20_s"], ours["stamp_setup_100x100_s"]
    print(f"stamp set-up 20 x 20 cells     {small * 1e3:10.3f} ms")
    print(f"stamp set-up 100 x 100 cells   {large * 1e3:10.3f} ms   ({large / small:.1f}x the 20 x 20 stamp)")

    peer_time, peer_cells = peer_raster(random_obstacles(1000), MICRON)
    raster = ours["raster_1000_obstacles_s"]
    print(f"1000 obstacles rasterised      {raster * 1e3:10.3f} ms   ({int(ours['raster_1000_obstacles_cells'])} cells)")
    print(f"  shapely/numpy cell centres   {peer_time * 1e3:10.3f} ms   ({peer_cells} cells)   ratio {raster / peer_time:.2f}")

    before = resident_bytes()
    dense = np.ones((10000, 10000), dtype=np.uint16)
    dense_bytes = resident_bytes() - before
    del dense
    for name, label in (("memory_100_sparse_bytes", "100 sparse obstacles"),
                        ("memory_one_large_bytes", "one 10 mm obstacle")):
        print(f"router memory, {label:21} {ours[name] / 2**20:9.1f} MiB   "
              f"ratio to a dense uint16 grid ({dense_bytes / 2**20:.0f} MiB) {ours[name] / dense_bytes:.3f}")
    print(f"one 10 mm obstacle stamped     {ours['one_large_obstacle_s']:10.3f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
