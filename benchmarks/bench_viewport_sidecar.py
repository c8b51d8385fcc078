"""The sidecar cache of viewport scenes: the first `_ViewportScene.open(path, cache_dir=...)` of a
generated OASIS file (written by gdstk) streams it into a sidecar; the second maps it. Next to them,
klayout's Layout.read and gdstk.read_oas of the same file.

Usage: python bench_viewport_sidecar.py [SIZE ...]   (SIZE like 100M or 1G; default 1G, or less
where making the file would take more than a tenth of the memory available: gdstk holds the whole
library while it writes, about 350 bytes a shape, so 24 GB make a file of some 7 million shapes)

For each size the OASIS file is written twice, with compressed blocks and without. Each step runs
in a fresh interpreter (this script with --step KIND FILE CACHE):
- cold: the open that builds and publishes the sidecar: time, peak resident growth, the largest
  drop of free space on the temporary directory (staging and grid scratch files), sidecar bytes;
- hit: the open that maps it: time and the resident size right after the open, then the first
  touch of one 4 MiB chunk (a pick at the top cell's corner, minus the same pick again) and a full
  materialisation of the geometry records (`geometry()`);
- klayout and gdstk: read time and peak resident growth.
The query, raster and assets benchmarks use `file_backed_scene` for their file-backed runs.
The peak of the cold open should follow the number of cells, not the amount of geometry.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import warnings

from bench_viewport_open import filesystem_type, free_bytes, parse_size
from peers import gdstk, kdb
from timing import available_memory, peak_growth, start_peak


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def step(kind, path, cache):
    folder = tempfile.gettempdir()
    if kind in ("cold", "hit"):
        from kelvara import extension as ext
    before_free = free_bytes(folder)
    lowest = [before_free]
    done = threading.Event()

    def watch():
        while not done.wait(0.01):
            lowest[0] = min(lowest[0], free_bytes(folder))

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    before = start_peak()
    start = time.perf_counter()
    extra = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if kind in ("cold", "hit"):
            scene = ext._ViewportScene.open(path, cache_dir=cache)
            seconds = time.perf_counter() - start
            meta = scene.metadata()
            assert meta["cache_hit"] is (kind == "hit")
            extra.append(resident_bytes())
            if kind == "hit":
                x0, y0 = meta["bounds"][0]
                touch = time.perf_counter()
                scene.pick(x0, y0)
                first = time.perf_counter() - touch
                touch = time.perf_counter()
                scene.pick(x0, y0)
                extra.append(first - (time.perf_counter() - touch))
                touch = time.perf_counter()
                scene.geometry()
                extra.append(time.perf_counter() - touch)
        elif kind == "gdstk":
            gdstk.read_oas(path)
            seconds = time.perf_counter() - start
        else:
            layout = kdb.Layout()
            layout.read(path)
            seconds = time.perf_counter() - start
    done.set()
    watcher.join()
    print(seconds, peak_growth(before), max(before_free - lowest[0], 0), *extra)


def measure(kind, path, cache):
    output = subprocess.run([sys.executable, __file__, "--step", kind, path, cache], check=True,
                            capture_output=True, text=True).stdout.split()
    return [float(v) for v in output]


def add_leaf_shapes(cell, k, count):
    """Fills leaf cell number `k` with `count` rectangles, triangles and paths in a grid."""
    for j in range(count):
        # Irregular positions keep the writer from folding shapes into repetitions.
        x, y = (j % 50) * 3.0 + (j * 7 % 13) * 0.01, (j // 50) * 3.0 + (k % 17) * 0.01
        if j % 3 == 0:
            cell.add(gdstk.rectangle((x, y), (x + 2, y + 1), layer=1 + k % 4))
        elif j % 3 == 1:
            cell.add(gdstk.Polygon([(x, y), (x + 2, y), (x + 1, y + 2)], layer=5))
        else:
            cell.add(gdstk.FlexPath([(x, y), (x + 2, y), (x + 2, y + 2)], 0.2, simple_path=True, layer=6))


# Resident bytes gdstk takes a generated leaf shape while the library is built and written (5 million
# shapes: 1.7 GB), and the bytes of OASIS a shape makes with compressed cells (see write_oasis).
GENERATOR_BYTES_PER_SHAPE = 350
COMPRESSED_BYTES_PER_SHAPE = 4


def default_size(wanted):
    """`wanted`, or the largest size whose file gdstk makes in a tenth of the available memory."""
    memory = available_memory()
    if memory is None:
        return wanted
    fitting = memory // 10 // GENERATOR_BYTES_PER_SHAPE * COMPRESSED_BYTES_PER_SHAPE
    return min(wanted, max(fitting, parse_size("10M")))


def write_oasis(path, size, cblocks):
    """Leaf cells of rectangles, triangles and paths placed singly and in arrays by a top cell, with
    as many leaf shapes as make about `size` bytes of OASIS (cells compressed or not)."""
    lib = gdstk.Library()
    per_cell = 2000
    # About 4 bytes per shape with compressed cells, about 11 without.
    shapes = max(size // (COMPRESSED_BYTES_PER_SHAPE if cblocks else 11), per_cell)
    top = lib.new_cell("TOP")
    for k in range(max(shapes // per_cell, 1)):
        cell = lib.new_cell(f"LEAF{k}")
        add_leaf_shapes(cell, k, per_cell)
        top.add(gdstk.Reference(cell, (k * 200.0, 0), columns=2, rows=2, spacing=(150, 150)))
    lib.write_oas(path, compression_level=6 if cblocks else 0)


def file_backed_scene(folder, size):
    """A scene mapped from the sidecar of a generated OASIS file of about `size` bytes (compressed
    cells) in `folder`: the file is written, opened once to build the sidecar and opened again to
    map it. Returns (scene, file path)."""
    from kelvara import extension as ext
    path = os.path.join(folder, "layout.oas")
    cache = os.path.join(folder, "cache")
    write_oasis(path, size, True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for expected_hit in (False, True):
            start = time.perf_counter()
            scene = ext._ViewportScene.open(path, cache_dir=cache)
            seconds = time.perf_counter() - start
            assert scene.metadata()["cache_hit"] is expected_hit
            print(f"OASIS file of {os.path.getsize(path) / 1e6:.1f} MB: {'mapped' if expected_hit else 'built'} "
                  f"its sidecar in {seconds:.3f} s", flush=True)
    return scene, path


def main(sizes):
    if gdstk is None:
        print("gdstk is not installed: no file to read")
        return
    print(f"temporary directory {tempfile.gettempdir()} on {filesystem_type(tempfile.gettempdir())}")
    for size in sizes:
        for cblocks in (True, False):
            with tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "layout.oas")
                cache = os.path.join(folder, "cache")
                write_oasis(path, size, cblocks)
                print(f"OASIS file of {os.path.getsize(path) / 1e6:.1f} MB, compressed blocks "
                      f"{'on' if cblocks else 'off'}", flush=True)
                seconds, peak, staged, _ = measure("cold", path, cache)
                sidecar = sum(os.path.getsize(os.path.join(cache, n)) for n in os.listdir(cache))
                print(f"  cold open   {seconds:8.3f} s {peak / 1e6:9.1f} MB peak growth {staged / 1e6:9.1f} MB "
                      f"temporary {sidecar / 1e6:9.1f} MB sidecar", flush=True)
                seconds, _, _, resident, chunk, whole = measure("hit", path, cache)
                print(f"  cache hit   {seconds:8.3f} s {resident / 1e6:9.1f} MB resident after the open; first "
                      f"chunk touch {chunk * 1e3:.2f} ms, geometry() {whole:.3f} s", flush=True)
                for name, kind, available in (("gdstk", "gdstk", gdstk), ("klayout", "klayout", kdb)):
                    if available is None:
                        print(f"  {name:<11} n/a")
                        continue
                    seconds, peak, _ = measure(kind, path, cache)
                    print(f"  {name:<11} {seconds:8.3f} s {peak / 1e6:9.1f} MB peak growth", flush=True)
                shutil.rmtree(cache, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--step":
        step(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sizes = [parse_size(s) for s in sys.argv[1:]]
        if not sizes:
            sizes = [default_size(parse_size("1G"))]
            print(f"file size {sizes[0] / 1e6:.0f} MB (1 GB unless the memory available holds less)", flush=True)
        main(sizes)
