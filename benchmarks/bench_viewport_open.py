"""Opening a layout file as a viewport scene against reading it whole: time, peak memory and the
bytes written to the temporary directory while `_ViewportScene.open(path, cache_dir="")` streams a
generated GDSII or OASIS file, next to load_layout, gdstk.read_gds / read_oas and klayout's
Layout.read on the same file.

Usage: python bench_viewport_open.py [SIZE ...]   (SIZE like 100M or 1G; default 100M)

Each reader runs in a fresh interpreter (this script with --read KIND FILE). The peak memory is the
growth of the peak resident size during the read. The temporary bytes are the largest drop of free
space on the temporary directory's file system while the read runs (staging files are anonymous,
so they are seen only as used space); the file system type is printed with them, since staging on
a tmpfs is memory too.
"""

import os
import subprocess
import sys
import tempfile
import threading
import time
import warnings

from peers import gdstk, kdb
from timing import peak_growth, start_peak


def free_bytes(folder):
    stats = os.statvfs(folder)
    return stats.f_bavail * stats.f_frsize


def filesystem_type(folder):
    best, kind = "", "unknown"
    folder = os.path.realpath(folder)
    with open("/proc/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            if len(fields) > 2 and folder.startswith(fields[1]) and len(fields[1]) > len(best):
                best, kind = fields[1], fields[2]
    return kind


def parse_size(text):
    scale = {"K": 1e3, "M": 1e6, "G": 1e9}.get(text[-1].upper(), 1)
    return int(float(text[:-1] if scale != 1 else text) * scale)


def build_file(path, size):
    """A library of leaf cells with rectangles, polygons and paths, placed singly and in arrays by a
    top cell, with as many leaf shapes as make about `size` bytes."""
    lib = gdstk.Library()
    per_cell = 2000
    # About 60 bytes per GDSII shape, about 20 per OASIS shape.
    shapes = max(size // (60 if path.endswith(".gds") else 20), per_cell)
    top = lib.new_cell("TOP")
    for k in range(max(shapes // per_cell, 1)):
        cell = lib.new_cell(f"LEAF{k}")
        for j in range(per_cell):
            x, y = (j % 50) * 3.0, (j // 50) * 3.0
            if j % 3 == 0:
                cell.add(gdstk.rectangle((x, y), (x + 2, y + 1), layer=1 + k % 4))
            elif j % 3 == 1:
                cell.add(gdstk.Polygon([(x, y), (x + 2, y), (x + 1, y + 2)], layer=5))
            else:
                cell.add(gdstk.FlexPath([(x, y), (x + 2, y), (x + 2, y + 2)], 0.2, simple_path=True, layer=6))
        top.add(gdstk.Reference(cell, (k * 200.0, 0), columns=2, rows=2, spacing=(150, 150)))
    if path.endswith(".gds"):
        lib.write_gds(path)
    else:
        lib.write_oas(path)


def read(kind, path):
    folder = tempfile.gettempdir()
    if kind in ("open", "load_layout"):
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
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if kind == "open":
            count = ext._ViewportScene.open(path, cache_dir="").metadata()["cell_count"]
        elif kind == "load_layout":
            count = len(ext.load_layout(path))
        elif kind == "gdstk":
            library = gdstk.read_gds(path) if path.endswith(".gds") else gdstk.read_oas(path)
            count = len(library.cells)
        else:
            layout = kdb.Layout()
            layout.read(path)
            count = layout.cells()
    seconds = time.perf_counter() - start
    done.set()
    watcher.join()
    print(f"{seconds} {peak_growth(before)} {max(before_free - lowest[0], 0)} {count}")


def measure(kind, path):
    output = subprocess.run([sys.executable, __file__, "--read", kind, path], check=True, capture_output=True,
                            text=True).stdout.split()
    return float(output[0]), int(output[1]), int(output[2])


def main(sizes):
    if gdstk is None:
        print("gdstk is not installed: no file to read")
        return
    print(f"temporary directory {tempfile.gettempdir()} on {filesystem_type(tempfile.gettempdir())}")
    for size in sizes:
        for suffix in (".gds", ".oas"):
            with tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "layout" + suffix)
                build_file(path, size)
                print(f"{suffix[1:]} file of {os.path.getsize(path) / 1e6:.1f} MB", flush=True)
                for name, kind, available in (("_ViewportScene.open", "open", True),
                                              ("load_layout", "load_layout", True),
                                              ("gdstk", "gdstk", gdstk), ("klayout Layout.read", "klayout", kdb)):
                    if available is None:
                        print(f"  {name:<22} n/a")
                        continue
                    seconds, memory, staged = measure(kind, path)
                    print(f"  {name:<22} {seconds:8.3f} s {memory / 1e6:9.1f} MB peak growth "
                          f"{staged / 1e6:9.1f} MB temporary", flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--read":
        read(sys.argv[2], sys.argv[3])
    else:
        main([parse_size(s) for s in sys.argv[1:]] or [parse_size("100M")])
