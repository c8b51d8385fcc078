"""The viewer at the scale it exists for: layouts of 50 thousand and 5 million shapes (2,000
rectangles, triangles and paths per leaf cell, the leaf cells placed by one top cell), written as
OASIS by gdstk into a temporary folder, against the klayout module on the same file.

Usage: python bench_viewport_scale.py [--before PYTHONDIR] [--rounds N] [SHAPES ...]   (SHAPES like 50K
or 5M; default 50K 5M)

Every measure runs in a fresh interpreter (this script with --step ...). With --before, each of
ours runs a second time with PYTHONDIR first on the path (another build of the package), and the
two columns are printed side by side, measured in the same run. With --rounds N, the cold open
and klayout's read run N times, the variants in turn within each round, and their medians (and
ranges) are printed. Measures, with their goals:
- cold open (building the sidecar): time and its cost per shape, the CPU time of the opening
  thread and of all other threads (staging and writer threads), the growth of the peak resident
  size above the resident size before the open, against
  klayout's Layout.read of the file (goal: at most 1.5x its time, at most 0.25x its peak; the cost
  per shape at 5M within 1.3x of that at 50K);
- warm open (mapping the sidecar): time (goal under 50 ms), and the first full-view query after it
  in that process (which holds no other scene);
- query p95 at full view (1920 x 1080, min_cell_pixels 4), over 1/20 of the extent and over a
  100 um window, file-backed and in memory (goals: full view under 100 ms, zoomed under 16 ms,
  file-backed within 1.5x of in memory), each scene queried once untimed first (the two results held
  together), so that both are timed in an allocator that has held two results of the window;
- raster 1024 x 1024 filled at full view, against klayout's LayoutView.get_pixels(1024, 1024) of
  the same view (goal no slower, and complete: no walk-limit status);
- pick p50 / p95 at 200 random points (goals under 1 ms / 5 ms).
"""

import json
import os
import random
import resource
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import warnings

from bench_viewport_query import percentiles
from bench_viewport_sidecar import add_leaf_shapes
from peers import gdstk, kdb

try:
    import klayout.lay as klay
except ImportError:  # pragma: no cover - optional peer
    klay = None

PER_CELL = 2000
VIEWPORT = (1920, 1080)
RASTER = 1024
TILE = RASTER // 2
REPEATS = 40
PICKS = 200


def parse_count(text):
    scale = {"K": 1e3, "M": 1e6, "G": 1e9}.get(text[-1].upper(), 1)
    return int(float(text[:-1] if scale != 1 else text) * scale)


def write_layout(path, shapes):
    lib = gdstk.Library()
    top = lib.new_cell("TOP")
    cells = max(shapes // PER_CELL, 1)
    columns = max(int(cells ** 0.5), 1)
    for k in range(cells):
        cell = lib.new_cell(f"LEAF{k}")
        add_leaf_shapes(cell, k, PER_CELL)
        top.add(gdstk.Reference(cell, ((k % columns) * 160.0, (k // columns) * 130.0)))
    lib.write_oas(path, compression_level=6)


def memory_status(field):
    """A size of /proc/self/status in bytes: "VmHWM" the peak resident size so far (unlike ru_maxrss,
    not carried over from the parent through the fork and exec that started this interpreter),
    "VmRSS" the resident size now."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def peak_growth(resident_before):
    """How far the peak resident size rose above the resident size before a read."""
    return max(memory_status("VmHWM") - resident_before, 0)


def timed(call, repeats=REPEATS):
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        samples.append(time.perf_counter() - start)
    return percentiles(samples), result


def raster_status(packet):
    return struct.unpack_from("<I", packet, 56 + 68)[0]


def windows_of(bounds):
    (x0, y0), (x1, y1) = bounds
    w, h = x1 - x0, y1 - y0
    cx, cy = x0 + w / 2, y0 + h / 2
    return {"full view": (x0, y0, x1, y1),
            "1/20": (cx - w / 40, cy - h / 40, cx + w / 40, cy + h / 40),
            "100 um": (cx - 50, cy - 50, cx + 50, cy + 50)}


def step(kind, path, cache):
    """One measure in this fresh interpreter; prints a JSON object."""
    out = {}
    warnings.simplefilter("ignore")
    if kind in ("cold", "warm", "requests"):
        from kelvara import extension as ext
        resident = memory_status("VmRSS")
        usage = resource.getrusage(resource.RUSAGE_SELF)
        main_cpu = time.thread_time()
        start = time.perf_counter()
        scene = ext._ViewportScene.open(path, cache_dir=cache)
        out["seconds"] = time.perf_counter() - start
        out["main cpu"] = time.thread_time() - main_cpu
        after = resource.getrusage(resource.RUSAGE_SELF)
        process_cpu = after.ru_utime + after.ru_stime - usage.ru_utime - usage.ru_stime
        out["other cpu"] = max(process_cpu - out["main cpu"], 0.0)
        out["peak"] = peak_growth(resident)
        meta = scene.metadata()
        assert meta["cache_hit"] is (kind != "cold"), meta["cache_hit"]
        if kind == "warm":
            # The first full view after the warm open, in a process that holds nothing else: what a
            # viewer of the file sees first. The p95 below leaves it out (the largest of its samples).
            start = time.perf_counter()
            scene.query(*windows_of(meta["bounds"])["full view"], viewport_width=VIEWPORT[0],
                        viewport_height=VIEWPORT[1], min_cell_pixels=4)
            out["first query"] = time.perf_counter() - start
        if kind == "requests":
            memory = ext._ViewportScene.open(path, cache_dir="")
            for name, window in windows_of(meta["bounds"]).items():
                # One untimed query of each scene, both results held as the timed loops hold the
                # last one: the process's allocator then has room for two results of the window
                # before either scene is timed. Without it the scene timed first paid for the heap
                # growing under its first two results (tens of milliseconds at full view, a fault
                # per fresh page) and the other was timed in the heap it left.
                warm = [subject.query(*window, viewport_width=VIEWPORT[0], viewport_height=VIEWPORT[1],
                                      min_cell_pixels=4) for subject in (scene, memory)]
                del warm
                for label, subject in (("file", scene), ("memory", memory)):
                    (_, p95), last = timed(lambda: subject.query(*window, viewport_width=VIEWPORT[0],
                                                                 viewport_height=VIEWPORT[1], min_cell_pixels=4))
                    del last  # not held while the other scene is timed
                    out[f"query {name} {label}"] = p95
            window = windows_of(meta["bounds"])["full view"]

            def tiles():
                # A raster packet holds at most 512 x 512 content pixels: the view is four tiles.
                return [scene.raster(*window, generation=0, content_width=TILE, content_height=TILE,
                                     viewport_width=RASTER, viewport_height=RASTER, viewport_pixel_x=x,
                                     viewport_pixel_y=y, effective_dpr=1.0, display_mode="filled", max_depth=0,
                                     hidden_layers=None)
                        for x in (0, TILE) for y in (0, TILE)]

            (p50, _), packets = timed(tiles, 5)
            out["raster"] = p50
            statuses = {raster_status(p) for p in packets}
            out["raster status"] = max(statuses) if len(statuses) == 1 else sorted(statuses)
            (x0, y0), (x1, y1) = meta["bounds"]
            rng = random.Random(5)
            points = [(rng.uniform(x0, x1), rng.uniform(y0, y1)) for _ in range(PICKS)]
            samples = []
            for x, y in points:
                start = time.perf_counter()
                scene.pick(x, y)
                samples.append(time.perf_counter() - start)
            out["pick p50"], out["pick p95"] = percentiles(samples)
    elif kind == "klayout":
        resident = memory_status("VmRSS")
        start = time.perf_counter()
        layout = kdb.Layout()
        layout.read(path)
        out["seconds"] = time.perf_counter() - start
        out["peak"] = peak_growth(resident)
        if klay is not None:
            view = klay.LayoutView()
            view.load_layout(path, True)
            view.max_hier()
            top = layout.top_cell().dbbox()
            view.zoom_box(top)
            samples = []
            for _ in range(5):
                start = time.perf_counter()
                view.get_pixels(RASTER, RASTER)
                samples.append(time.perf_counter() - start)
            out["raster"] = statistics.median(samples)
    print(json.dumps(out))


def measure(kind, path, cache, python_dir=None):
    environment = dict(os.environ)
    if python_dir:
        environment["PYTHONPATH"] = os.pathsep.join([python_dir] + [p for p in [environment.get("PYTHONPATH")] if p])
    result = subprocess.run([sys.executable, __file__, "--step", kind, path, cache], env=environment,
                            capture_output=True, text=True, check=False)
    if result.returncode != 0:
        print(result.stderr.strip().splitlines()[-1:], flush=True)
        return None
    return json.loads(result.stdout.strip().splitlines()[-1])


def main(arguments):
    before, rounds = None, 1
    while arguments[:1] in (["--before"], ["--rounds"]):
        if arguments[0] == "--before":
            before = arguments[1]
        else:
            rounds = max(int(arguments[1]), 1)
        arguments = arguments[2:]
    if gdstk is None:
        print("gdstk is not installed: no layout to read")
        return
    variants = [("before", before)] if before else []
    variants.append(("now", None))
    costs = {}
    for shapes in [parse_count(a) for a in arguments] or [50_000, 5_000_000]:
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "layout.oas")
            write_layout(path, shapes)
            print(f"== {shapes:,} shapes, OASIS file of {os.path.getsize(path) / 1e6:.1f} MB", flush=True)
            peers, colds = [], {name: [] for name, _ in variants}
            # The cold opens of the rounds, the variants in turn, each into a cache of its own; the
            # last round's cache serves the warm open and the requests.
            for _ in range(rounds):
                if kdb is not None:
                    peers.append(measure("klayout", path, folder))
                for name, python_dir in variants:
                    cache = os.path.join(folder, f"cache-{name}")
                    shutil.rmtree(cache, ignore_errors=True)
                    colds[name].append(measure("cold", path, cache, python_dir))
            peer = median_of(peers)
            rows = {}
            for name, python_dir in variants:
                cache = os.path.join(folder, f"cache-{name}")
                cold = median_of(colds[name])
                warm = measure("warm", path, cache, python_dir)
                requests = measure("requests", path, cache, python_dir)
                rows[name] = (cold, warm, requests)
                if cold:
                    costs.setdefault(name, []).append(cold["seconds"] / shapes)
            report(rows, peer, shapes)
            if rounds > 1:
                print_rounds(colds, peers)
    for name, values in costs.items():
        if len(values) > 1:
            print(f"{name}: cost per shape at the largest size / at the smallest {values[-1] / values[0]:.2f} "
                  f"(goal at most 1.3)")


def median_of(results):
    """The median of each number over the measures that ran (None when none did)."""
    results = [r for r in results if r]
    if not results:
        return None
    return {key: statistics.median(r[key] for r in results) if isinstance(results[0][key], (int, float))
            else results[0][key] for key in results[0]}


def print_rounds(colds, peers):
    """Each round's cold-open times and their ratios to klayout's read in the same round."""
    for name, results in colds.items():
        cells = []
        for result, peer in zip(results, peers + [None] * len(results)):
            if result:
                ratio = f" ({result['seconds'] / peer['seconds']:.2f}x)" if peer else ""
                cells.append(f"{result['seconds']:.2f} s{ratio} cpu {result['main cpu']:.2f} + "
                             f"{result['other cpu']:.1f}")
        print(f"  rounds, {name}: " + "; ".join(cells), flush=True)


def report(rows, peer, shapes):
    names = list(rows)

    def line(label, values, unit, goal=""):
        cells = "".join(f"{v * (1e3 if unit == 'ms' else 1):>14.2f}" if isinstance(v, float) else f"{str(v):>14}"
                        for v in values)
        print(f"  {label:<34}{cells}  {unit:<3} {goal}", flush=True)

    print(f"  {'':<34}" + "".join(f"{n:>14}" for n in names))
    get = lambda which, key: [(rows[n][which] or {}).get(key, "-") for n in names]
    peer_seconds = peer["seconds"] if peer else None
    line("cold open", get(0, "seconds"), "s",
         f"klayout Layout.read {peer_seconds:.2f} s; goal <= 1.5x" if peer else "")
    line("cold open per shape", [v / shapes * 1e6 if isinstance(v, float) else v for v in get(0, "seconds")], "us")
    line("cold open CPU, opening thread", get(0, "main cpu"), "s")
    line("cold open CPU, other threads", get(0, "other cpu"), "s")
    line("cold open peak growth", [v / 1e6 if isinstance(v, (int, float)) else v for v in get(0, "peak")], "MB",
         f"klayout {peer['peak'] / 1e6:.0f} MB; goal <= 0.25x" if peer else "")
    line("warm open", get(1, "seconds"), "ms", "goal < 50 ms")
    line("first full view after warm open", get(1, "first query"), "ms", "file-backed, nothing else held")
    for window in ("full view", "1/20", "100 um"):
        goal = "goal < 100 ms" if window == "full view" else "goal < 16 ms"
        line(f"query p95 {window}, file-backed", get(2, f"query {window} file"), "ms", goal)
        line(f"query p95 {window}, in memory", get(2, f"query {window} memory"), "ms",
             "file-backed within 1.5x")
    line("raster 1024 filled, full view", get(2, "raster"), "ms",
         f"klayout get_pixels {peer['raster'] * 1e3:.2f} ms" if peer and "raster" in peer else "")
    line("raster status", [hex(v) if isinstance(v, int) else v for v in get(2, "raster status")], "",
         "complete: no 0x8")
    line("pick p50", get(2, "pick p50"), "ms", "goal < 1 ms")
    line("pick p95", get(2, "pick p95"), "ms", "goal < 5 ms")


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--step":
        step(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        main(sys.argv[1:])
