"""Electrical routing mesh and track graph against shapely peers.

Runs the native program (build it with -DKELVARA_BENCHMARKS=ON) and reports, from one run:
- mesh build time and cell count for 1000 and 10000 obstacles with 100 targets at depths 8 and 16,
  against building a shapely STRtree over the same obstacles;
- box clearance queries over 10000 obstacles against shapely STRtree queries plus `distance` on
  the same obstacles and boxes;
- the track graph of a mesh with about 10^5 tracks: time and resident memory per track.

    python3 benchmarks/electrical_mesh.py [path/to/benchmark_electrical_mesh]
"""

import subprocess
import sys
import time
from pathlib import Path

import shapely
from sequence import Sequence

MICRON = 100000


def random_obstacles(count):
    s = Sequence(20261217)
    result = []
    for _ in range(count):
        x, y = s.next(2000) * MICRON, s.next(2000) * MICRON
        w, h = (2 + s.next(19)) * MICRON, (2 + s.next(19)) * MICRON
        result.append(shapely.box(x, y, x + w, y + h))
    return result


def random_queries(count):
    s = Sequence(7)
    result = []
    for _ in range(count):
        x, y = s.next(2000) * MICRON, s.next(2000) * MICRON
        result.append(shapely.box(x, y, x + MICRON, y + MICRON))
    return result


def native(program, part):
    output = subprocess.run([str(program), part], check=True, capture_output=True, text=True).stdout
    values = {}
    for line in output.splitlines():
        key, value = line.split(",")
        values[key] = float(value)
    return values


def main():
    default = Path(__file__).resolve().parent.parent / "build" / "benchmark_electrical_mesh"
    program = Path(sys.argv[1]) if len(sys.argv) > 1 else default
    mesh = native(program, "mesh")
    queries = native(program, "queries")
    tracks = native(program, "tracks")

    for count in (1000, 10000):
        obstacles = random_obstacles(count)
        start = time.perf_counter()
        shapely.STRtree(obstacles)
        peer = time.perf_counter() - start
        for depth in (8, 16):
            own = mesh[f"mesh_{count}_{depth}_seconds"]
            cells = int(mesh[f"mesh_{count}_{depth}_cells"])
            print(f"mesh {count} obstacles depth {depth}: {own:.4f} s, {cells} cells, "
                  f"{own / peer:.2f} x STRtree build")

    obstacles = random_obstacles(10000)
    tree = shapely.STRtree(obstacles)
    boxes = random_queries(100000)
    spacing = MICRON
    start = time.perf_counter()
    clear = 0
    for box in boxes:
        near = tree.query(box, predicate="dwithin", distance=spacing)
        clear += all(obstacles[i].distance(box) >= spacing for i in near)
    peer = time.perf_counter() - start
    own = queries["queries_seconds"]
    print(f"box_clear 100000 queries: {own:.4f} s ({int(queries['queries_clear'])} clear), "
          f"shapely {peer:.4f} s ({clear} clear), ratio {own / peer:.3f}")

    print(f"track graph: {int(tracks['tracks'])} tracks in {tracks['tracks_seconds']:.4f} s, "
          f"{tracks['tracks_seconds'] / max(tracks['tracks'], 1) * 1e9:.0f} ns and "
          f"{tracks['tracks_bytes_per_track']:.0f} bytes per track")


if __name__ == "__main__":
    main()
