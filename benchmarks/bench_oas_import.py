"""OASIS import against gdstk and the klayout module.

0. The small design of the thread benchmark (60 cells of 400 rectangles and 400 triangles, each
   placed 3 times by a top cell) written by us as GDSII, read by gdstk and written by gdstk's
   write_oas (its default compression): load_layout against gdstk.read_oas, both in this process
   (the file is small: a fresh interpreter per read would time start-up), best of interleaved
   rounds, printed as ours / gdstk beside the goal.
1. The layout of the GDSII export benchmark written as OASIS by gdstk (compression level 9) and
   by klayout (compressed blocks), read with load_layout, gdstk.read_oas and klayout's
   Layout.read: time and peak memory, as ratios peer / ours (above 1: we are faster or smaller).
2. A large generated OASIS file (rows of rectangles in many cells placed by one top cell; its size
   in bytes is the first command-line argument, default 1 GB): peak memory of load_layout with
   compact=True and compact=False against klayout, and peak memory over file size.
3. One compressed block inflating to about 400 MiB (mostly padding records, a few rectangles):
   the peak memory of its import stays far below the block, which is never held whole.

Each reader runs in a fresh interpreter (layout_reads.py) that imports only its own package; the
time is the read alone and the memory the growth of the peak resident size during the read.
KELVARA_BENCH_GDS_SCALE scales the first layout, as in the export benchmark.
"""

import os
import sys
import tempfile
import zlib

import bench_gds_export
from layout_reads import measure
from timing import best_of
from peers import gdstk, kdb

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import oasis_records as oas  # noqa: E402


def compare(path, peers):
    ours = measure("ours", path)
    print(f"  {'load_layout':<22} {ours[0]:8.3f} s {ours[1] / 1e6:9.1f} MB peak growth", flush=True)
    for name, kind, available in peers:
        if available is None:
            print(f"  {name:<22} n/a")
            continue
        peer = measure(kind, path)
        print(f"  {name:<22} {peer[0]:8.3f} s {peer[1] / 1e6:9.1f} MB peak growth   "
              f"time ratio {peer[0] / ours[0]:6.2f}   memory ratio {peer[1] / max(ours[1], 1):6.2f}", flush=True)


def export_layout(folder):
    """The export benchmark's layout as OASIS files of gdstk and klayout."""
    files = []
    if gdstk is not None:
        path = os.path.join(folder, "gdstk.oas")
        writer = bench_gds_export.build_gdstk(False).__self__
        writer.write_oas(path, compression_level=9)
        files.append(("gdstk write_oas", path))
    if kdb is not None:
        path = os.path.join(folder, "klayout.oas")
        options = kdb.SaveLayoutOptions()
        options.format = "OASIS"
        options.oasis_write_cblocks = True
        options.oasis_compression_level = 2
        bench_gds_export.build_klayout(False).__self__.write(path, options)
        files.append(("klayout cblocks", path))
    return files


SMALL_GOAL = 1.0


def small_design(folder, rounds=7):
    """Row 0: the thread benchmark's design as gdstk writes it in OASIS, read by us and by gdstk."""
    if gdstk is None:
        print("small design: gdstk n/a", flush=True)
        return
    from bench_threads import design_through_gdstk
    from kelvara import extension as ext

    path = os.path.join(folder, "small.oas")
    technology, _, library = design_through_gdstk(folder, gdstk)
    library.write_oas(path)
    ours = gdstk_time = float("inf")
    for _ in range(rounds):
        ours = min(ours, best_of(lambda: ext.load_layout(path, technology), 3))
        gdstk_time = min(gdstk_time, best_of(lambda: gdstk.read_oas(path), 3))
    print(f"read OASIS (60 cells x 800 shapes, written by gdstk), {os.path.getsize(path) / 1e3:.0f} KB: "
          f"load_layout {ours * 1e3:7.2f} ms, gdstk.read_oas {gdstk_time * 1e3:7.2f} ms   "
          f"ours / gdstk {ours / gdstk_time:5.2f} (goal <= {SMALL_GOAL})", flush=True)
    os.remove(path)


def write_large(path, size):
    """Rows of 10,000 rectangles, one row per cell, until the file holds `size` bytes."""
    step = oas.sint(1500)
    row = oas.XYRELATIVE + oas.rectangle(1, 0, 0, 0, 1000, 500) + (oas.uint(20) + bytes([0x10]) + step) * 9999
    cells = 0
    with open(path, "wb") as out:
        out.write(oas.MAGIC + oas.start())
        written = out.tell()
        while written < size:
            record = oas.cell(f"row{cells}") + row
            out.write(record)
            written += len(record)
            cells += 1
        out.write(oas.cell("top"))
        for index in range(cells):
            out.write(oas.placement(f"row{index}", 0, index * 1000))
        # No signature, so the END record does not depend on the bytes before it.
        out.write(oas.end_record(b""))


def write_block(path, inflated=400 * 2**20):
    """One cell whose records sit in one compressed block of about `inflated` bytes."""
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    chunk = oas.PAD * (2**20 - 16) + oas.rectangle(1, 0, 0, 0, 100, 100)
    count = inflated // len(chunk)
    payload = b"".join(packer.compress(chunk) for _ in range(count)) + packer.flush()
    block = oas.uint(34) + oas.uint(0) + oas.uint(len(chunk) * count) + oas.uint(len(payload)) + payload
    with open(path, "wb") as out:
        out.write(oas.oasis(oas.cell("top"), block))


PLAIN_LOAD_LIMIT = 2 * 10**8


def main(size):
    peers = (("gdstk.read_oas", "gdstk", gdstk), ("klayout Layout.read", "klayout", kdb))
    with tempfile.TemporaryDirectory() as folder:
        small_design(folder)
        for name, path in export_layout(folder):
            print(f"export layout written by {name}: {os.path.getsize(path) / 1e6:.1f} MB", flush=True)
            compare(path, peers)
            os.remove(path)

        path = os.path.join(folder, "large.oas")
        write_large(path, size)
        file_size = os.path.getsize(path)
        print(f"generated file of {file_size / 1e6:.1f} MB", flush=True)
        kinds = ["ours-compact", "ours", "klayout"] if kdb else ["ours-compact", "ours"]
        if file_size > PLAIN_LOAD_LIMIT:
            # Uncompacted, every shape of the file becomes an object: about 32 bytes of memory per
            # byte of this file, more than the machine holds at the default size.
            kinds.remove("ours")
            print(f"  compact=False skipped above {PLAIN_LOAD_LIMIT / 1e6:.0f} MB", flush=True)
        results = {kind: measure(kind, path) for kind in kinds}
        for kind, (seconds, peak, *_) in results.items():
            line = f"  {kind:<22} {seconds:8.3f} s {peak / 1e6:9.1f} MB peak growth   RSS / file {peak / file_size:6.2f}"
            if "klayout" in results and kind != "klayout":
                line += f"   klayout memory ratio {results['klayout'][1] / max(peak, 1):6.2f}"
            print(line, flush=True)
        os.remove(path)

        path = os.path.join(folder, "block.oas")
        write_block(path)
        seconds, peak, *_ = measure("ours", path)
        print(f"one block inflating to 400 MiB: {seconds:8.3f} s {peak / 1e6:9.1f} MB peak growth   "
              f"block / peak {400 * 2**20 / max(peak, 1):8.1f}", flush=True)


if __name__ == "__main__":
    main(int(float(sys.argv[1])) if len(sys.argv) > 1 else 10**9)
