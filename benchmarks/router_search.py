"""One-net searches of the optical router against networkx astar_path on the same state graph.

Runs the native program (build it with -DKELVARA_BENCHMARKS=ON) and reports, from one run:
- one net across empty grids of 256, 1024 and 4096 cells a side and through a 256-cell maze, with
  diagonal moves and S bends off and on: node expansions per second and wall time; for the plain
  256-cell cases also networkx astar_path over the same (cell, direction) graph (straight steps
  and the router's own 90-degree bend cells), its time and the ratio;
- one straight route of 1000, 5000 and 20000 cells: time per cell (a walk over all ancestors per
  expansion would show as a time per cell growing with the length);
- resident memory per recorded search state.

    python3 benchmarks/router_search.py [path/to/benchmark_router_search]
"""

import subprocess
import sys
import time
from pathlib import Path

import networkx as nx


def run(program, part, walls=None):
    """The program's measures by name; "wall" lines go to `walls`."""
    output = subprocess.run([str(program), part], check=True, capture_output=True, text=True).stdout
    values = {}
    for line in output.splitlines():
        name, value = line.split(",", 1)
        if name == "wall":
            walls.append(tuple(int(v) for v in value.split()))
        else:
            values[name] = value
    return values


def state_graph(n, footprints, walls):
    """The router's plain state graph over an n x n grid: straight steps cost 1, bends 11."""
    blocked = set()
    for x0, y0, x1, y1 in walls:
        for x in range(x0, x1 + 1):
            for y in range(y0, y1 + 1):
                blocked.add((x, y))

    def free(x, y):
        return 0 <= x < n and 0 <= y < n and (x, y) not in blocked

    steps = {0: (1, 0), 90: (0, 1), 180: (-1, 0), 270: (0, -1)}
    graph = nx.DiGraph()
    for x in range(n):
        for y in range(n):
            if (x, y) in blocked:
                continue
            for d, (sx, sy) in steps.items():
                if free(x + sx, y + sy):
                    graph.add_edge((x, y, d), (x + sx, y + sy, d), weight=1.0)
                for turn, (exit_offset, cells) in footprints[d].items():
                    if all(free(x + cx, y + cy) for cx, cy in cells):
                        nd = (d + (90 if turn else 270)) % 360
                        graph.add_edge((x, y, d), (x + exit_offset[0], y + exit_offset[1], nd), weight=11.0)
    return graph


def main() -> int:
    default = Path(__file__).resolve().parent.parent / "build" / "benchmark_router_search"
    program = Path(sys.argv[1]) if len(sys.argv) > 1 else default
    if not program.exists():
        print(f"benchmark program not found: {program}", file=sys.stderr)
        return 1
    walls = []
    ours = run(program, "grids", walls)
    ours.update(run(program, "long"))
    ours.update(run(program, "memory"))

    footprints = {d: {} for d in (0, 90, 180, 270)}
    for name, value in ours.items():
        if name.startswith("footprint_"):
            _, d, turn = name.split("_")
            numbers = [int(v) for v in value.split()]
            cells = list(zip(numbers[2::2], numbers[3::2]))
            footprints[int(d)][int(turn)] = ((numbers[0], numbers[1]), cells)

    print(f"{'case':32} {'expansions':>10} {'time ms':>10} {'expansions/s':>14}")
    for name in [k[:-2] for k in ours if k.endswith("_s") and not k.startswith("straight")]:
        seconds = float(ours[name + "_s"])
        expansions = int(ours[name + "_expansions"])
        ok = "" if ours[name + "_success"] == "1" else "  (no route)"
        print(f"{name:32} {expansions:10d} {seconds * 1e3:10.2f} {expansions / max(seconds, 1e-9):14.0f}{ok}")

    # The empty grid's two corner cells are obstacles of the native run too.
    for name, n, source, target, walls_used in (
            ("empty_256", 256, (0, 128, 0), (255, 144, 0), [(0, 0, 0, 0), (255, 255, 255, 255)]),
            ("maze_256", 256, (0, 0, 0), (255, 0, 0), walls)):
        graph = state_graph(n, footprints, walls_used)
        tx, ty, _ = target

        def estimate(a, b):
            return abs(a[0] - tx) + abs(a[1] - ty)

        start = time.perf_counter()
        path = nx.astar_path(graph, source, target, heuristic=estimate, weight="weight")
        peer = time.perf_counter() - start
        cost = nx.path_weight(graph, path, "weight")
        seconds = float(ours[name + "_s"])
        print(f"networkx astar_path {name:12} {peer * 1e3:10.2f} ms  cost {cost:.0f} "
              f"(ours {float(ours[name + '_cost']):.0f})   time ratio ours/networkx {seconds / peer:.4f}")

    for n in (1000, 5000, 20000):
        seconds = float(ours[f"straight_{n}_s"])
        print(f"straight route of {n:5d} cells   {seconds * 1e3:10.2f} ms   {seconds / n * 1e6:8.3f} us per cell")
    states, memory = int(ours["memory_states"]), int(ours["memory_bytes"])
    print(f"memory per recorded state      {memory / max(states, 1):8.1f} bytes   ({states} states)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
