"""Route building and the route collision measure against gdstk and shapely.

Runs the native program (build it with -DKELVARA_BENCHMARKS=ON) with "dump" and reports, for 100
and 1000 routed nets, from one run:
- building and refining the routes (`add_routes` with refinement) against gdstk FlexPath drawing
  the same centre lines (straight runs joined by bends of the same radius) and converting them to
  polygons; wall times and their ratio, and the CPU times of both (under load the wall times
  swing with the waiting, the CPU times much less);
- `find_route_collisions` over the built routes and the obstacles against shapely: each route's
  union grown by the clearance with mitred joins, STRtree queries of the obstacles and of the
  earlier routes, and `intersection`; times, region counts and the ratio.

    python3 benchmarks/route_building.py [path/to/benchmark_route_building]
"""

import subprocess
import sys
import time
from collections import defaultdict
from pathlib import Path

import gdstk
import shapely
from shapely.geometry import Polygon

WIDTH = 100
RADIUS = 500
CLEARANCE = 200
UNIT = 1e-5  # user units per database unit


def run(program, sizes):
    """Measures by (name, nets), centre lines and route polygons per size, obstacles per size."""
    output = subprocess.run([str(program), "dump", *map(str, sizes)], check=True, capture_output=True,
                            text=True).stdout
    measures, centres, obstacles = {}, defaultdict(list), defaultdict(list)
    routes = defaultdict(lambda: defaultdict(list))
    size = None
    for line in output.splitlines():
        name, key, value = line.split(",", 2)
        if name == "centre":
            numbers = [int(v) for v in value.split()]
            centres[int(key)].append(list(zip(numbers[0::2], numbers[1::2])))
        elif name == "polygon":
            numbers = [int(v) for v in value.split()]
            routes[size][int(key)].append(Polygon(list(zip(numbers[0::2], numbers[1::2]))))
        elif name == "obstacle":
            numbers = [int(v) for v in value.split()]
            obstacles[int(key)].append(Polygon(list(zip(numbers[0::2], numbers[1::2]))))
        else:
            size = int(key)
            measures[(name, size)] = int(value)
    return measures, centres, routes, obstacles


def flexpaths(lines):
    cpu_start = time.thread_time()
    start = time.perf_counter()
    polygons = []
    for points in lines:
        path = gdstk.FlexPath([(x * UNIT, y * UNIT) for x, y in points], WIDTH * UNIT, bend_radius=RADIUS * UNIT,
                              tolerance=5e-3 * UNIT * 100)
        polygons.extend(path.to_polygons())
    return time.perf_counter() - start, time.thread_time() - cpu_start, len(polygons)


def shapely_collisions(routes, obstacles):
    start = time.perf_counter()
    obstacle_tree = shapely.STRtree(obstacles)
    with_obstacles, between = [], []
    grown_routes, own = [], []
    for polygons in routes:
        union = shapely.union_all(polygons)
        grown = union.buffer(CLEARANCE, join_style="mitre", mitre_limit=5.0)
        for k in obstacle_tree.query(grown):
            piece = grown.intersection(obstacles[k])
            if not piece.is_empty:
                with_obstacles.append(piece)
        if own:
            tree = shapely.STRtree(own)
            for k in tree.query(grown):
                piece = grown.intersection(own[k])
                if not piece.is_empty:
                    between.append(piece)
        grown_routes.append(grown)
        own.append(union)
    return time.perf_counter() - start, len(with_obstacles), len(between)


def main() -> int:
    default = Path(__file__).resolve().parent.parent / "build" / "benchmark_route_building"
    program = Path(sys.argv[1]) if len(sys.argv) > 1 else default
    if not program.exists():
        print(f"benchmark program not found: {program}", file=sys.stderr)
        return 1
    sizes = (100, 1000)
    measures, centres, routes, obstacles = run(program, sizes)
    for n in sizes:
        ours_build = measures[("build_refine_us", n)] * 1e-6
        peer_build, peer_cpu, drawn = flexpaths(centres[n])
        print(f"{n:5d} nets  build+refine {ours_build * 1e3:9.2f} ms ({measures[('refined_routes', n)]} refined)   "
              f"gdstk FlexPath {peer_build * 1e3:9.2f} ms ({drawn} polygons)   ratio {ours_build / peer_build:7.2f} "
              f"(goal <= 3)")
        if ("build_refine_cpu_us", n) in measures:
            ours_cpu = measures[("build_refine_cpu_us", n)] * 1e-6
            print(f"{n:5d} nets  build+refine CPU {ours_cpu * 1e3:9.2f} ms   gdstk FlexPath CPU {peer_cpu * 1e3:9.2f} ms"
                  f"   ratio {ours_cpu / peer_cpu:7.2f}")
        route_list = [routes[n][k] for k in sorted(routes[n])]
        ours_collisions = measures[("collisions_us", n)] * 1e-6
        peer, peer_obstacles, peer_between = shapely_collisions(route_list, obstacles[n])
        print(f"{n:5d} nets  find_route_collisions {ours_collisions * 1e3:9.2f} ms "
              f"({measures[('obstacle_regions', n)]} / {measures[('route_regions', n)]} regions)   "
              f"shapely {peer * 1e3:9.2f} ms ({peer_obstacles} / {peer_between})   "
              f"ratio {ours_collisions / peer:7.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
