"""GDSII import against gdstk and the klayout module: time and peak resident memory of reading one
large file (written by gdstk) with load_layout, gdstk.read_gds and klayout's Layout.read.

The file holds about KELVARA_BENCH_GDS_MB megabytes (default 100): a leaf cell of polygons and
paths placed by single references and arrays, and a top cell of many polygons, paths and labels.
Each reader runs in a fresh interpreter (this script with --read ours|gdstk|klayout FILE), so its
peak resident memory is its own. Prints each time and peak memory and the ratios peer / ours (above
1 means ours is faster or smaller).
"""

import os
import resource
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

from peers import gdstk, kdb

SIZE_MB = float(os.environ.get("KELVARA_BENCH_GDS_MB", "100"))
# Bytes of one 4-point BOUNDARY element as gdstk writes it.
POLYGON_BYTES = 64


def write_file(path):
    rng = np.random.default_rng(35)
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    leaf = gdstk.Cell("LEAF")
    for i in range(200):
        x, y = rng.uniform(0, 50, 2)
        leaf.add(gdstk.rectangle((x, y), (x + 1.5, y + 0.8), layer=i % 4))
    leaf.add(gdstk.FlexPath([(0, 0), (20, 0), (20, 20)], 0.5, simple_path=True, layer=5))
    top = gdstk.Cell("TOP")
    top.add(gdstk.Reference(leaf, (0, 0), columns=100, rows=100, spacing=(60, 60)))
    count = int(SIZE_MB * 1e6 / POLYGON_BYTES)
    origins = rng.uniform(-5000, 5000, (count, 2))
    shape = np.array([(0, 0), (1.2, 0), (1.5, 0.7), (0.1, 1.1)])
    for i, (x, y) in enumerate(origins):
        if i % 50 == 0:
            top.add(gdstk.FlexPath([(x, y), (x + 5, y), (x + 5, y + 5)], 0.2, simple_path=True, layer=7))
        elif i % 97 == 0:
            top.add(gdstk.Label(f"L{i}", (x, y), layer=9))
        elif i % 13 == 0:
            top.add(gdstk.Reference(leaf, (x, y), rotation=np.pi / 2 * (i % 4)))
        else:
            top.add(gdstk.Polygon(shape + (x, y), layer=i % 6))
    lib.add(top, leaf)
    lib.write_gds(path)


def read(kind, path):
    start = time.perf_counter()
    if kind == "ours":
        from kelvara import extension as ext

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            components = ext.load_layout(path, compact=False)
        count = len(components)
    elif kind == "gdstk":
        count = len(gdstk.read_gds(path).cells)
    else:
        layout = kdb.Layout()
        layout.read(path)
        count = layout.cells()
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(f"{seconds} {peak} {count}")


def measure(kind, path):
    output = subprocess.run([sys.executable, __file__, "--read", kind, path], check=True, capture_output=True,
                            text=True).stdout.split()
    return float(output[0]), int(output[1])


def main():
    if gdstk is None:
        print("gdstk is not installed: no file to read")
        return
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "import.gds")
        write_file(path)
        print(f"file of {os.path.getsize(path) / 1e6:.1f} MB", flush=True)
        ours = measure("ours", path)
        print(f"{'load_layout':<22} {ours[0]:8.3f} s {ours[1] / 1e6:9.1f} MB peak", flush=True)
        for name, kind, available in (("gdstk.read_gds", "gdstk", gdstk), ("klayout Layout.read", "klayout", kdb)):
            if available is None:
                print(f"{name:<22} n/a")
                continue
            peer = measure(kind, path)
            print(f"{name:<22} {peer[0]:8.3f} s {peer[1] / 1e6:9.1f} MB peak   "
                  f"time ratio {peer[0] / ours[0]:6.2f}   memory ratio {peer[1] / ours[1]:6.2f}", flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--read":
        read(sys.argv[2], sys.argv[3])
    else:
        main()
