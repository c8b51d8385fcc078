"""Compacted layout loads of generated GDSII files with 1, 10 and (with --large) 100 million
origins: lattices of placements and of shapes plus scattered copies; and a file of 1 million
quadrilaterals that differ in shape, where compaction finds nothing and only holds its keys.

For each size, in a fresh process each: load_layout with compact=True (temporary files in a
directory of its own), with compact=False, and the klayout module reading the same file. Prints
the time, the peak resident memory and the peak temporary disk use of each, and the ratios
against the compacted load (above 1 means the compacted load is faster or smaller). With
compaction, memory beyond the result stays near 1 MiB of origins, one 16 MiB sort run and the
merge buffers, whatever the size; the uncompacted load holds one object per origin.
Cases that do not fit the machine's memory are reported as failed and the others go on.

Usage: bench_layout_compaction.py [--large]
       bench_layout_compaction.py --case ours-compact|ours-plain|klayout FILE TEMP_DIR
"""

import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

SIZES = (1_000_000, 10_000_000)
LARGE = 100_000_000


def record(kind, data_type, payload=b""):
    return struct.pack(">HBB", len(payload) + 4, kind, data_type) + payload


def int16(kind, *values):
    return record(kind, 2, struct.pack(f">{len(values)}h", *values))


def int32(kind, *values):
    return record(kind, 3, struct.pack(f">{len(values)}i", *values))


def name(kind, text):
    data = text.encode()
    return record(kind, 6, data + b"\0" * (len(data) % 2))


def generate(path, origins):
    """A cell CHILD with one triangle and a cell TOP holding `origins` placements and squares:
    square lattices of 100 x 100 placements and of 50 x 50 squares, every tenth origin moved off
    its lattice."""
    header = int16(0, 600) + int16(1, *([0] * 12)) + name(2, "LIB")
    header += record(3, 5, struct.pack(">QQ", 0x3E4189374BC6A7F0, 0x3944B82FA09B5A53))
    child = int16(5, *([0] * 12)) + name(6, "CHILD") + record(8, 0) + int16(13, 1) + int16(14, 0)
    child += int32(16, 0, 0, 300, 0, 0, 200, 0, 0) + record(17, 0) + record(7, 0)
    sref_head = record(10, 0) + name(18, "CHILD")
    square_head = record(8, 0) + int16(13, 2) + int16(14, 0)
    with open(path, "wb") as out:
        out.write(header + child + int16(5, *([0] * 12)) + name(6, "TOP"))
        written = 0
        block = 0
        while written < origins:
            chunk = []
            placements = block % 2 == 0
            side = 100 if placements else 50
            x0, y0 = (block % 100) * 100_000, (block // 100) * 100_000
            for i in range(side):
                for j in range(side):
                    if written >= origins:
                        break
                    x, y = x0 + 500 * i, y0 + 700 * j
                    if (i * side + j) % 10 == 3:
                        x += 37  # a scattered copy
                    if placements:
                        chunk.append(sref_head + int32(16, x, y) + record(17, 0))
                    else:
                        chunk.append(square_head + int32(16, x, y, x + 100, y, x + 100, y + 100, x, y + 100, x, y)
                                     + record(17, 0))
                    written += 1
            out.write(b"".join(chunk))
            block += 1
        out.write(record(7, 0) + record(4, 0))


def generate_distinct(path, shapes, cells=10):
    """`cells` cells of `shapes / cells` quadrilaterals each, no two of a cell alike up to translation."""
    header = int16(0, 600) + int16(1, *([0] * 12)) + name(2, "LIB")
    header += record(3, 5, struct.pack(">QQ", 0x3E4189374BC6A7F0, 0x3944B82FA09B5A53))
    head = record(8, 0) + int16(13, 1) + int16(14, 0)
    per_cell = shapes // cells
    with open(path, "wb") as out:
        out.write(header)
        for cell in range(cells):
            chunk = [int16(5, *([0] * 12)) + name(6, f"Q{cell}")]
            for k in range(per_cell):
                x, y = (k % 1000) * 1000, (k // 1000) * 1000
                a, b, c, d = 100 + k % 97, 3 + k % 89, 10 + k % 83, 100 + k % 79
                chunk.append(head + int32(16, x, y, x + a, y + b, x + a - c, y + b + d, x - 7, y + d, x, y)
                             + record(17, 0))
            chunk.append(record(7, 0))
            out.write(b"".join(chunk))
        out.write(record(4, 0))


def directory_bytes(path):
    total = 0
    for entry in os.scandir(path):
        try:
            total += entry.stat().st_size
        except FileNotFoundError:
            pass
    return total


def run_case(case, path, temp_dir):
    """One measurement in this process; prints seconds, peak RSS bytes and peak temp bytes."""
    peak_disk = 0
    done = threading.Event()

    def watch():
        nonlocal peak_disk
        while not done.wait(0.05):
            peak_disk = max(peak_disk, directory_bytes(temp_dir))

    watcher = threading.Thread(target=watch)
    watcher.start()
    start = time.perf_counter()
    try:
        if case == "klayout":
            import klayout.db as kdb

            layout = kdb.Layout()
            layout.read(path)
        else:
            import warnings

            from kelvara import extension as ext

            warnings.simplefilter("ignore")
            ext.load_layout(path, technology=ext.basic_technology(), compact=case == "ours-compact",
                            temp_dir=temp_dir)
        seconds = time.perf_counter() - start
    finally:
        done.set()
        watcher.join()
    peak_rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(seconds, peak_rss, peak_disk)


def measure(case, path):
    temp_dir = tempfile.mkdtemp(prefix="compaction_bench_")
    try:
        result = subprocess.run([sys.executable, __file__, "--case", case, path, temp_dir], capture_output=True,
                                text=True)
        if result.returncode != 0:
            return None
        seconds, rss, disk = result.stdout.split()
        return float(seconds), int(rss), int(disk)
    finally:
        shutil.rmtree(temp_dir, ignore_errors=True)


def main():
    if sys.argv[1:2] == ["--case"]:
        run_case(*sys.argv[2:5])
        return
    sizes = SIZES + ((LARGE,) if "--large" in sys.argv[1:] else ())
    files = [(f"{origins:>11,} origins ", origins, generate) for origins in sizes]
    files.append((f"{1_000_000:>11,} distinct", 1_000_000, generate_distinct))
    work = tempfile.mkdtemp(prefix="compaction_bench_files_")
    try:
        for title, origins, write in files:
            path = os.path.join(work, f"origins_{origins}.gds")
            write(path, origins)
            results = {case: measure(case, path) for case in ("ours-compact", "ours-plain", "klayout")}
            os.remove(path)
            ours = results["ours-compact"]
            for case, value in results.items():
                if value is None:
                    print(f"{title} {case:<13} failed (out of memory or error)", flush=True)
                    continue
                seconds, rss, disk = value
                text = (f"{title} {case:<13} {seconds:9.2f} s  peak RSS {rss / 2**20:9.1f} MiB  "
                        f"temp {disk / 2**20:8.1f} MiB")
                if ours is not None and case != "ours-compact":
                    text += f"  (time ratio {seconds / ours[0]:6.2f}, memory ratio {rss / ours[1]:6.2f})"
                if ours is not None and case == "ours-plain":
                    text += f"  compacted peak / this {ours[1] / rss:5.2f} (goal <= 2)"
                print(text, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
