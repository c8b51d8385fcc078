"""OASIS export against gdstk (Library.write_oas) and the klayout module (Layout.write with
oasis_write_cblocks), at compression levels 0 and 9.

The content is the generated layout of the GDSII export benchmark (bench_gds_export.py: leaf cells
of octagons and three-point paths placed by a top cell as single references and arrays), built by
that benchmark's own builders. Each writer runs in a fresh interpreter (this script with --run
WRITER LEVEL), which builds the content, then writes it; the time is the write alone and the peak
memory is the growth of the peak resident size during the write. Ratios are peer / ours: above 1
means we are faster, smaller in memory or smaller on disk. KELVARA_BENCH_GDS_SCALE (default 1)
scales the number of elements, for quick runs.

Then the small design of the thread benchmark (60 cells of 400 rectangles and 400 triangles, each
placed 3 times by a top cell) written as OASIS and as GDSII by write_layout and by gdstk (the
library gdstk read from our GDSII), in this process, best of interleaved rounds: ours / gdstk beside
the goal (below 1 means we are faster), with the file sizes and a check that both files load to the
same shape counts.
"""

import json
import os
import subprocess
import sys
import tempfile
import time

import bench_gds_export as content
from peers import gdstk, kdb
from timing import peak_growth, start_peak

LEVELS = (0, 9)


def writer_of(name, level):
    """A function writing the generated content as OASIS at the compression level."""
    write = content.BUILDERS[name](False)
    if name == "ours":
        from kelvara import extension as ext
        plain = ext.write_layout

        def ours(path):
            # The GDSII benchmark's writer calls write_layout; the level is added to its options.
            ext.write_layout = lambda *args, **options: plain(*args, compression_level=level, **options)
            try:
                write(path)
            finally:
                ext.write_layout = plain
        return ours
    if name == "gdstk":
        library = write.__self__
        return lambda path: library.write_oas(path, compression_level=level)
    layout = write.__self__
    options = kdb.SaveLayoutOptions()
    options.format = "OASIS"
    options.oasis_write_cblocks = level > 0
    # klayout's own level searches for repetitions among shapes, which our writer does not do.
    options.oasis_compression_level = 0
    return lambda path: layout.write(path, options)


def run(name, level):
    write = writer_of(name, level)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bench.oas")
        before = start_peak()
        start = time.perf_counter()
        write(path)
        seconds = time.perf_counter() - start
        peak = peak_growth(before)
        size = os.path.getsize(path)
    print(json.dumps({"seconds": seconds, "peak": peak, "size": size}))


def measure(name, level):
    if name != "ours" and {"gdstk": gdstk, "klayout": kdb}[name] is None:
        return None
    result = subprocess.run([sys.executable, __file__, "--run", name, str(level)], capture_output=True, text=True)
    if result.returncode != 0:
        print(result.stderr, file=sys.stderr)
        return None
    return json.loads(result.stdout.strip().splitlines()[-1])


def design_writes(rounds=15):
    from kelvara import extension as ext
    from bench_threads import design_through_gdstk
    if gdstk is None:
        print("design of 60 cells x 800 shapes: gdstk is not installed")
        return
    with tempfile.TemporaryDirectory() as folder:
        technology, top, library = design_through_gdstk(folder, gdstk)
        files = {kind: (os.path.join(folder, f"ours.{kind}"), os.path.join(folder, f"gdstk.{kind}"))
                 for kind in ("oas", "gds")}
        writers = {("oas", "ours"): lambda: ext.write_layout(files["oas"][0], top),
                   ("oas", "gdstk"): lambda: library.write_oas(files["oas"][1]),
                   ("gds", "ours"): lambda: ext.write_layout(files["gds"][0], top),
                   ("gds", "gdstk"): lambda: library.write_gds(files["gds"][1])}
        best = dict.fromkeys(writers, float("inf"))
        for _ in range(rounds):
            for key, write in writers.items():
                start = time.perf_counter()
                write()
                best[key] = min(best[key], time.perf_counter() - start)
        for kind, label in (("oas", "OASIS"), ("gds", "GDSII")):
            ours, theirs = best[(kind, "ours")], best[(kind, "gdstk")]
            counts = [sum(c.structure_count() for c in ext.load_layout(path, technology).values())
                      for path in files[kind]]
            check = "" if counts[0] == counts[1] else f"   SHAPE COUNTS DIFFER {counts}"
            print(f"write {label} of 60 cells x 800 shapes  ours {ours * 1e3:7.2f} ms  gdstk {theirs * 1e3:7.2f} ms"
                  f"  ratio {ours / theirs:5.2f} (goal <= 1.0: {'met' if ours <= theirs else 'NOT met'})"
                  f"   sizes {os.path.getsize(files[kind][0]):,} / {os.path.getsize(files[kind][1]):,} bytes{check}",
                  flush=True)


def main():
    design_writes()
    for level in LEVELS:
        ours = measure("ours", level)
        if ours is None:
            sys.exit(f"our writer failed at level {level}")
        text = (f"OASIS export level {level} {ours['size'] / 1e6:7.1f} MB  ours {ours['seconds']:7.3f} s "
                f"{ours['peak'] / 1e6:8.1f} MB peak")
        for peer in ("gdstk", "klayout"):
            theirs = measure(peer, level)
            if theirs is None:
                text += f"   {peer} n/a"
                continue
            memory = theirs["peak"] / ours["peak"] if ours["peak"] else float("inf")
            text += (f"   {peer} {theirs['seconds']:7.3f} s (ratio {theirs['seconds'] / ours['seconds']:5.2f}),"
                     f" {theirs['peak'] / 1e6:8.1f} MB peak (ratio {memory:5.2f}),"
                     f" {theirs['size'] / 1e6:7.1f} MB (ratio {theirs['size'] / ours['size']:5.2f})")
        print(text, flush=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--run"]:
        run(sys.argv[2], int(sys.argv[3]))
    else:
        main()
