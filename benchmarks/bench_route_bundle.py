"""Automatic routing at the scale of a chip, each row printed beside its goal.

- Two rows of 8, 32 and 128 ports facing each other, the far row shifted sideways, no obstacles:
  `kelvara.route_auto` against gdsfactory's `route_bundle` on the same ports (time, total length of the
  routes' cores and route pairs whose cores overlap, both measured the same way). Goal: at most 2x
  the peer's time, no collision, total length within 5% of the peer's.
- 1000 nets between two port rows around 50 obstacles, crossings allowed: time, peak memory and
  routed nets. Goal: under 60 s, under 2 GB, all routed.

Each case of ours runs in a child process under a time limit (ROUTE_BUNDLE_LIMIT_S, 120 s); a case
that does not end in time is stopped and printed as "not finished". On both sides a first call
loads what routing needs once per process; each row size prints its first round (gdsfactory
builds and caches the cells a size needs then) and the best of 3 rounds.
gdsfactory pins its own releases of klayout and numpy, so it is installed into a virtual
environment under the build folder (made once, with the system's packages visible) and runs there
as a child process; the interpreter of the package never imports it.

    PYTHONPATH=python python3 benchmarks/bench_route_bundle.py
"""

import json
import os
import re
import resource
import subprocess
import sys
import time
from pathlib import Path

import shapely
from shapely.geometry import Polygon

import kelvara as kr
from kelvara import extension as ext

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))
from route_fixtures import SPEC, TECHNOLOGY, crossing, device  # noqa: E402

PITCH = 4.0
RADIUS = 5.0
SIZES = (8, 32, 128)
CORE = (2, 0)
CORE_WIDTH = next(w for w, _, layer in SPEC.path_profiles if tuple(layer) == CORE)
LARGE_NETS = 1000
LARGE_LIMIT_S = float(os.environ.get("ROUTE_BUNDLE_LIMIT_S", "120"))
ROUNDS = 3  # rounds of each size, on both sides; the best is kept
VENV = HERE.parent / "build" / "gdsfactory-venv"

# Runs in the peer's environment: routes each size on the ports given and prints one JSON list.
PEER_DRIVER = r"""
import json, sys, time
import gdsfactory as gf
import kfactory as kf

spec = json.loads(sys.argv[1])
gf.gpdk.PDK.activate()
try:
    from loguru import logger
    logger.remove()
except ImportError:
    pass


def bundle(n):
    c = gf.Component()
    a = [c.add_port(name=f"a{i}", center=tuple(p), width=spec["width"], orientation=90, layer=(1, 0))
         for i, p in enumerate(spec["sources"][str(n)])]
    b = [c.add_port(name=f"b{i}", center=tuple(p), width=spec["width"], orientation=270, layer=(1, 0))
         for i, p in enumerate(spec["targets"][str(n)])]
    start = time.perf_counter()
    routes = gf.routing.route_bundle(c, a, b, cross_section="strip", bend="bend_circular", radius=spec["radius"],
                                     separation=spec["pitch"], on_collision=None)
    return c, routes, time.perf_counter() - start


bundle(spec["sizes"][0])  # the first call loads the cells' code
out = []
for n in spec["sizes"]:
    runs = [bundle(n) for _ in range(spec["rounds"])]
    c, routes, _ = runs[-1]
    first, seconds = runs[0][2], min(run[2] for run in runs)
    li = c.kcl.layer(1, 0)
    regions = []
    for r in routes:
        region = kf.kdb.Region()
        for inst in r.instances:
            piece = kf.kdb.Region(inst.cell.begin_shapes_rec(li))
            piece.transform(inst.instance.cplx_trans)
            region += piece
        regions.append(region.merged())
    collisions = sum(1 for i in range(len(regions)) for j in range(i + 1, len(regions))
                     if regions[i].bbox().overlaps(regions[j].bbox()) and (regions[i] & regions[j]).area() > 0)
    area = sum(r.area() for r in regions) * c.kcl.dbu ** 2
    out.append({"nets": n, "first": first, "seconds": seconds, "routes": len(routes), "length": area / spec["width"],
                "collisions": collisions})
print(json.dumps(out))
"""


def rows(n):
    """Sources along y = 0 facing north; targets further north facing south, shifted east by half
    the row, with room between the rows for the whole bundle to turn."""
    rise = 60.0 + 2 * n * PITCH
    sources = [(i * PITCH, 0.0) for i in range(n)]
    targets = [(n * PITCH / 2 + 20.0 + i * PITCH, rise) for i in range(n)]
    return sources, targets


def peer_python():
    """The peer environment's interpreter, made on first use; None when it cannot be had."""
    python = VENV / "bin" / "python"
    if not python.exists():
        try:
            subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(VENV)], check=True,
                           capture_output=True, timeout=300)
        except (OSError, subprocess.SubprocessError) as exc:
            print(f"  peer environment not made: {exc}")
            return None
    check = subprocess.run([str(python), "-c", "import gdsfactory"], capture_output=True)
    if check.returncode != 0:
        install = subprocess.run([str(python), "-m", "pip", "install", "-q", "gdsfactory"], capture_output=True,
                                 text=True, timeout=1800)
        if install.returncode != 0:
            print(f"  gdsfactory not installed: {install.stderr.strip().splitlines()[-1:]}")
            return None
    return python


def peer_results():
    python = peer_python()
    if python is None:
        return {}
    spec = {"sizes": list(SIZES), "width": CORE_WIDTH, "radius": RADIUS, "pitch": PITCH, "sources": {},
            "targets": {}, "rounds": ROUNDS}
    for n in SIZES:
        spec["sources"][str(n)], spec["targets"][str(n)] = rows(n)
    done = subprocess.run([str(python), "-c", PEER_DRIVER, json.dumps(spec)], capture_output=True, text=True,
                          timeout=1800)
    if done.returncode != 0:
        print(f"  gdsfactory route_bundle failed: {done.stderr.strip()[-300:]}")
        return {}
    return {entry["nets"]: entry for entry in json.loads(done.stdout.strip().splitlines()[-1])}


def route_cores(top):
    """The merged core of every route by net key."""
    pieces = {}
    for ref in top.references:
        found = re.fullmatch(r"route_auto_(\d+)(_\d+)?", ref.component.name)
        if found:
            pieces.setdefault(int(found.group(1)), []).extend(
                Polygon(s.to_polygon().vertices).buffer(0) for s in ref.get_structures(CORE))
    return {key: shapely.union_all(p) for key, p in pieces.items()}


def collisions(cores):
    shapes = list(cores.values())
    tree = shapely.STRtree(shapes)
    return sum(1 for i, shape in enumerate(shapes) for j in tree.query(shape)
               if j > i and shape.intersection(shapes[j]).area > 1e-9)


def routed_rows(n):
    """A fresh component with the two rows of n ports, routed: the component, the statistics and
    the router's time."""
    top = ext.Component("top", technology=TECHNOLOGY)
    sources, targets = rows(n)
    nets = [((device(top, a, 90), "P0"), (device(top, b, 270), "P0")) for a, b in zip(sources, targets)]
    start = time.perf_counter()
    stats = kr.route_auto(top, nets, radius=RADIUS, grid_size=1.0).statistics
    return top, stats, time.perf_counter() - start


def ours(n):
    # As for the peer: a first call loads what the router needs once per process, and each size
    # keeps the best of its rounds (one round only when a call takes longer than a few seconds).
    routed_rows(2)
    runs = [routed_rows(n)]
    while len(runs) < ROUNDS and runs[0][2] < 5.0:
        runs.append(routed_rows(n))
    top, stats, _ = runs[-1]
    first, seconds = runs[0][2], min(run[2] for run in runs)
    cores = route_cores(top)
    length = sum(shape.area for shape in cores.values()) / CORE_WIDTH
    return {"first": first, "seconds": seconds, "routed": stats["successful_nets"], "length": length,
            "collisions": collisions(cores)}


def large_case():
    """1000 nets from a row at the bottom to a shifted row at the top, 50 obstacles between."""
    top = ext.Component("top", technology=TECHNOLOGY)
    n, pitch = LARGE_NETS, 6.0
    nets = [((device(top, (i * pitch, 0.0), 90), "P0"),
             (device(top, (300.0 + i * pitch, 900.0), 270), "P0")) for i in range(n)]
    obstacles = []
    for k in range(50):
        x, y = 100.0 + (k % 10) * (n * pitch / 10), 250.0 + (k // 10) * 100.0
        obstacles.append(ext.Rectangle((x, y), (x + 20.0, y + 20.0)))
    return top, nets, obstacles


def run_large():
    """In a child process: prints seconds and routed nets."""
    top, nets, obstacles = large_case()
    start = time.perf_counter()
    stats = kr.route_auto(top, nets, radius=RADIUS, grid_size=1.0, crossing=crossing(), obstacles=obstacles).statistics
    print(json.dumps({"seconds": time.perf_counter() - start, "routed": stats["successful_nets"]}))


def child(*args):
    """Runs this script with `args` in a child process under the time limit: its JSON result with
    the peak memory of the children so far, or None."""
    try:
        done = subprocess.run([sys.executable, __file__, *args], capture_output=True, text=True,
                              timeout=LARGE_LIMIT_S)
    except subprocess.TimeoutExpired:
        return None
    if done.returncode != 0:
        print(f"  {' '.join(args)} failed: {done.stderr.strip()[-300:]}")
        return None
    result = json.loads(done.stdout.strip().splitlines()[-1])
    result["peak_gb"] = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 2**20
    return result


def main() -> int:
    peers = peer_results()
    for n in SIZES:
        mine = child("--rows", str(n))
        peer = peers.get(n)
        if mine is None:
            line = f"{n:4d} nets, two rows  route_auto not finished in {LARGE_LIMIT_S:.0f} s"
            if peer:
                line += f"   gdsfactory route_bundle first {peer['first'] * 1e3:8.1f} ms, best {peer['seconds'] * 1e3:8.1f} ms"
            print(line + "  (goal <= 2x gdsfactory)", flush=True)
            continue
        line = (f"{n:4d} nets, two rows  route_auto first {mine['first'] * 1e3:8.1f} ms, best {mine['seconds'] * 1e3:8.1f} ms  "
                f"routed {mine['routed']}/{n}  length {mine['length']:10.1f}  collisions {mine['collisions']}")
        if peer and peer["length"] > 0:
            line += (f"   gdsfactory route_bundle first {peer['first'] * 1e3:8.1f} ms, best {peer['seconds'] * 1e3:8.1f} ms  "
                     f"length {peer['length']:10.1f}  collisions {peer['collisions']}   time ratio first "
                     f"{mine['first'] / peer['first']:6.2f}, best {mine['seconds'] / peer['seconds']:6.2f} "
                     f"(goal <= 2)  length ratio {mine['length'] / peer['length']:5.3f} (goal 0.95..1.05)")
        else:
            line += "   gdsfactory not available"
        print(line + "  collisions goal 0", flush=True)
    result = child("--large")
    if result is None:
        print(f"{LARGE_NETS} nets, 50 obstacles  not finished in {LARGE_LIMIT_S:.0f} s  (goal < 60 s, < 2 GB, all routed)")
    else:
        print(f"{LARGE_NETS} nets, 50 obstacles  {result['seconds']:8.1f} s  peak {result['peak_gb']:5.2f} GB  "
              f"routed {result['routed']}/{LARGE_NETS}  (goal < 60 s, < 2 GB, all routed)")
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--large"]:
        run_large()
        sys.exit(0)
    if sys.argv[1:2] == ["--rows"]:
        print(json.dumps(ours(int(sys.argv[2]))))
        sys.exit(0)
    sys.exit(main())
