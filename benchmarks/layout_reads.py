"""One read of a layout file in a fresh interpreter, for the GDSII and OASIS import benchmarks.

`measure(kind, path)` runs this file as `python layout_reads.py KIND FILE`: the reading process
imports only the reader's own package (the other peers' libraries would count in its peak) and
prints the time of the read alone, the growth of the peak resident size during the read, the peak
resident size of the whole process, the resident size once the read is done (the loaded layout)
and the number of cells read. KIND is ours, ours-compact (load_layout with compact=False / True),
gdstk (read_oas for a file ending in .oas, read_gds otherwise) or klayout (Layout.read). Run
without arguments, as `benchmarks/run.py` runs every script here, it does nothing.
"""

import resource
import subprocess
import sys
import time
import warnings

from timing import memory_status, peak_growth, start_peak


def peak_bytes():
    """The peak resident size of this process (its own: ru_maxrss starts from the parent's peak at
    the fork)."""
    return memory_status("VmHWM") or resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def read(kind, path):
    if kind in ("ours", "ours-compact"):
        from kelvara import extension as ext

        technology = ext.basic_technology()
    elif kind == "gdstk":
        import gdstk
    elif kind == "klayout":
        import klayout.db as kdb
    else:
        raise ValueError(f"unknown reader {kind!r}")
    before = start_peak()
    start = time.perf_counter()
    if kind in ("ours", "ours-compact"):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            components = ext.load_layout(path, technology=technology, compact=kind == "ours-compact")
        count = len(components)
    elif kind == "gdstk":
        count = len((gdstk.read_oas if path.endswith(".oas") else gdstk.read_gds)(path).cells)
    else:
        layout = kdb.Layout()
        layout.read(path)
        count = layout.cells()
    seconds = time.perf_counter() - start
    print(f"{seconds} {peak_growth(before)} {peak_bytes()} {memory_status('VmRSS') or 0} {count}")


def measure(kind, path):
    """Seconds, peak growth, process peak and resident size after of one read by `kind` (bytes)."""
    output = subprocess.run([sys.executable, __file__, kind, path], check=True, capture_output=True,
                            text=True).stdout.split()
    return float(output[0]), int(output[1]), int(output[2]), int(output[3])


if __name__ == "__main__" and len(sys.argv) == 3:
    read(sys.argv[1], sys.argv[2])
