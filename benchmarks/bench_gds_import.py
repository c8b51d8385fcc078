"""GDSII import against gdstk and the klayout module: time and peak memory of reading the file of
the GDSII export benchmark (written by gdstk, about 100 MB) with load_layout, gdstk.read_gds and
klayout's Layout.read, with the rate of each in MB/s of file, and load_layout with compact=True
against itself with compact=False (a file with nothing to compact should cost little more).

Each reader runs in a fresh interpreter (this script with --read ours|gdstk|klayout FILE) that
imports only its own package; the time is the read alone, the peak memory is the growth of the
peak resident size during the read, the process peak is the peak resident size of the whole
reading process and the resident size after is what the process holds once the read is done (the
loaded layout: the peak less this is what the read held only while it ran). Ratios are peer /
ours: above 1 means we are faster or smaller; beside klayout's, ours / klayout's time and process
peak are printed against their goals, and beside the compacted load its peak growth against the
load without compaction. KELVARA_BENCH_GDS_SCALE (default 1) scales the number of elements, as in
the export benchmark, for quick runs.
"""

import os
import resource
import subprocess
import sys
import tempfile
import time
import warnings


def status_bytes(field):
    """A size field of /proc/self/status (VmHWM, VmRSS) in bytes, or None where there is none."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def peak_bytes():
    """The peak resident size of this process. On Linux the high-water mark of its own memory:
    ru_maxrss starts from the parent's peak at the fork, so in a reader started by a parent that
    built a large layout it hides the growth of the read."""
    peak = status_bytes("VmHWM")
    return peak if peak is not None else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def resident_bytes():
    """The resident size of this process now (0 where it cannot be read)."""
    return status_bytes("VmRSS") or 0


def read(kind, path):
    # Only the reader's own package is imported: the other peers' libraries would count in this
    # process's peak.
    if kind in ("ours", "ours-compact"):
        from kelvara import extension as ext

        technology = ext.basic_technology()
    elif kind == "gdstk":
        import gdstk
    else:
        import klayout.db as kdb
    before = peak_bytes()
    start = time.perf_counter()
    if kind in ("ours", "ours-compact"):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            components = ext.load_layout(path, technology=technology, compact=kind == "ours-compact")
        count = len(components)
    elif kind == "gdstk":
        count = len(gdstk.read_gds(path).cells)
    else:
        layout = kdb.Layout()
        layout.read(path)
        count = layout.cells()
    seconds = time.perf_counter() - start
    print(f"{seconds} {max(peak_bytes() - before, 0)} {peak_bytes()} {resident_bytes()} {count}")


def measure(kind, path):
    output = subprocess.run([sys.executable, __file__, "--read", kind, path], check=True, capture_output=True,
                            text=True).stdout.split()
    return float(output[0]), int(output[1]), int(output[2]), int(output[3])


def main():
    import bench_gds_export
    from peers import gdstk, kdb

    if gdstk is None:
        print("gdstk is not installed: no file to read")
        return
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "import.gds")
        bench_gds_export.build_gdstk(False)(path)
        megabytes = os.path.getsize(path) / 1e6
        print(f"file of {megabytes:.1f} MB", flush=True)
        ours = measure("ours", path)
        print(f"{'load_layout':<22} {ours[0]:8.3f} s {ours[1] / 1e6:9.1f} MB peak growth "
              f"{megabytes / ours[0]:7.1f} MB/s   process peak {ours[2] / 1e6:7.1f} MB, "
              f"resident after {ours[3] / 1e6:7.1f} MB", flush=True)
        compacting = measure("ours-compact", path)
        print(f"{'load_layout compact':<22} {compacting[0]:8.3f} s {compacting[1] / 1e6:9.1f} MB peak growth "
              f"{megabytes / compacting[0]:7.1f} MB/s   against compact=False {compacting[0] / ours[0]:5.2f}x "
              f"(goal <= 1.5x), peak growth {compacting[1] / max(ours[1], 1):5.2f}x (goal <= 2x)", flush=True)
        for name, kind, available in (("gdstk.read_gds", "gdstk", gdstk), ("klayout Layout.read", "klayout", kdb)):
            if available is None:
                print(f"{name:<22} n/a")
                continue
            peer = measure(kind, path)
            print(f"{name:<22} {peer[0]:8.3f} s {peer[1] / 1e6:9.1f} MB peak growth "
                  f"{megabytes / peer[0]:7.1f} MB/s   "
                  f"time ratio {peer[0] / ours[0]:6.2f}   memory ratio {peer[1] / max(ours[1], 1):6.2f}", flush=True)
            if kind == "klayout":
                print(f"{'':<22} ours / klayout: time {ours[0] / peer[0]:5.2f} (goal <= 1.0), process peak "
                      f"{ours[2] / 1e6:.0f} / {peer[2] / 1e6:.0f} MB = {ours[2] / peer[2]:5.2f} (goal <= 1.5), "
                      f"resident after {ours[3] / 1e6:.0f} / {peer[3] / 1e6:.0f} MB", flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--read":
        read(sys.argv[2], sys.argv[3])
    else:
        main()
