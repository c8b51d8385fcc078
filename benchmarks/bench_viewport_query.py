"""Level-of-detail queries and picks of viewport scenes built from components.

Usage: python bench_viewport_query.py [--file SIZE]   (SIZE like 100M or 1G)

Cases (scenes held in memory):
- a 1,000 x 1,000 lattice of a small cell, and the same lattice rotated by 30 degrees;
- a flat cell of 10^6 structures, which gets a direct field.
With --file, the scene is instead the file-backed scene of the sidecar benchmark's generated OASIS
file of about SIZE bytes (mapped from its sidecar), and klayout reads the same file.

For each: `query` p50 / p95 at full zoom-out (window = top bounds, 1920 x 1080, min_cell_pixels 4),
at mid zoom and at deep zoom (about 100 um), reported against the 16 ms frame budget and against
the klayout module rendering the same window at the same size (klayout.lay.LayoutView, when it is
available); `pick` p50 / p95 at random points zoomed out, against klayout's
begin_shapes_rec_overlapping with a one-unit box; and the throughput of 1, 2, 4 and 8 threads
querying one scene.
"""

import random
import statistics
import sys
import tempfile
import time
import warnings
from concurrent.futures import ThreadPoolExecutor

from bench_viewport_open import parse_size
from bench_viewport_sidecar import file_backed_scene
from kelvara import extension as ext
from peers import kdb

try:
    import klayout.lay as klay
except ImportError:  # pragma: no cover - optional peer
    klay = None

FRAME_SECONDS = 0.016
VIEWPORT = (1920, 1080)
REPEATS = 30


def lattice(rotation=0.0):
    leaf = ext.Component("leaf")
    leaf.add((1, 0), ext.Rectangle((0, 0), (3, 2)), (2, 0), ext.Polygon([(0, 0), (2, 0), (1, 3)]))
    top = ext.Component("top")
    top.add(ext.Reference(leaf, (0, 0), rotation=rotation, columns=1000, rows=1000, spacing=(5, 5)))
    return top


def flat(count=1_000_000):
    cell = ext.Component("flat")
    cell.add((1, 0), *(ext.Rectangle((5 * (k % 1000), 5 * (k // 1000)), (5 * (k % 1000) + 3, 5 * (k // 1000) + 2))
                       for k in range(count)))
    return cell


def percentiles(samples):
    ordered = sorted(samples)
    return statistics.median(ordered), ordered[min(len(ordered) - 1, int(0.95 * len(ordered)))]


def timed(call, repeats=REPEATS):
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        samples.append(time.perf_counter() - start)
    return percentiles(samples)


def windows(bounds):
    (x0, y0), (x1, y1) = bounds
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    mid = max(x1 - x0, y1 - y0) / 20
    return {"zoomed out": (x0, y0, x1, y1), "mid": (cx - mid, cy - mid, cx + mid, cy + mid),
            "deep": (cx - 50, cy - 50, cx + 50, cy + 50)}


def klayout_peer(component):
    """The layout of the component as the klayout module reads it back, or None."""
    if kdb is None:
        return None
    with tempfile.NamedTemporaryFile(suffix=".gds") as handle:
        component.write_gds(handle.name)
        layout = kdb.Layout()
        layout.read(handle.name)
    return layout


def klayout_render_seconds(layout, window):
    if klay is None or layout is None:
        return None
    view = klay.LayoutView()
    index = view.show_layout(layout.dup(), False)
    view.max_hier()
    view.zoom_box(kdb.DBox(*window))
    return timed(lambda: view.get_pixels(*VIEWPORT), 5)[0] if index >= 0 else None


def bench_scene(name, scene, layout):
    bounds = scene.metadata()["bounds"]
    for label, window in windows(bounds).items():
        p50, p95 = timed(lambda: scene.query(*window, viewport_width=VIEWPORT[0], viewport_height=VIEWPORT[1],
                                             min_cell_pixels=4))
        text = (f"{name:>16} query {label:>10}   p50 {p50 * 1e3:8.2f} ms   p95 {p95 * 1e3:8.2f} ms"
                f"   p95 / frame {p95 / FRAME_SECONDS:6.2f}")
        peer = klayout_render_seconds(layout, window)
        if peer is not None:
            text += f"   klayout render {peer * 1e3:8.2f} ms"
        print(text, flush=True)
    rng = random.Random(1)
    (x0, y0), (x1, y1) = bounds
    points = [(rng.uniform(x0, x1), rng.uniform(y0, y1)) for _ in range(200)]
    samples = []
    for x, y in points:
        start = time.perf_counter()
        scene.pick(x, y)
        samples.append(time.perf_counter() - start)
    p50, p95 = percentiles(samples)
    text = f"{name:>16} pick at random points   p50 {p50 * 1e6:8.2f} us   p95 {p95 * 1e6:8.2f} us"
    if layout is not None:
        top = layout.top_cell()
        peer = []
        for x, y in points:
            start = time.perf_counter()
            it = top.begin_shapes_rec_overlapping(0, kdb.Box(round(x / layout.dbu), round(y / layout.dbu),
                                                            round(x / layout.dbu) + 1, round(y / layout.dbu) + 1))
            while not it.at_end():
                it.next()
            peer.append(time.perf_counter() - start)
        q50, q95 = percentiles(peer)
        text += f"   klayout p50 {q50 * 1e6:8.2f} us   p95 {q95 * 1e6:8.2f} us"
    print(text, flush=True)
    return scene


def bench_threads(scene):
    window = windows(scene.metadata()["bounds"])["mid"]

    def one(_):
        return scene.query(*window, viewport_width=VIEWPORT[0], viewport_height=VIEWPORT[1], min_cell_pixels=4)

    for threads in (1, 2, 4, 8):
        count = 16 * threads
        start = time.perf_counter()
        with ThreadPoolExecutor(threads) as pool:
            list(pool.map(one, range(count)))
        seconds = time.perf_counter() - start
        print(f"{threads} threads   {count / seconds:10.1f} queries/s", flush=True)


def component_case(name, component):
    return bench_scene(name, ext._ViewportScene.from_component(component), klayout_peer(component))


def file_case(size):
    with tempfile.TemporaryDirectory() as folder:
        scene, path = file_backed_scene(folder, size)
        layout = None
        if kdb is not None:
            layout = kdb.Layout()
            layout.read(path)
        bench_scene("file-backed", scene, layout)
        bench_threads(scene)


def main(argv):
    warnings.simplefilter("ignore")
    if len(argv) == 2 and argv[0] == "--file":
        file_case(parse_size(argv[1]))
        return
    scene = component_case("lattice", lattice())
    component_case("rotated lattice", lattice(30.0))
    component_case("flat 10^6", flat())
    bench_threads(scene)


if __name__ == "__main__":
    main(sys.argv[1:])
