"""GDSII import against gdstk and the klayout module: time and peak memory of reading the file of
the GDSII export benchmark (written by gdstk, about 100 MB) with load_layout, gdstk.read_gds and
klayout's Layout.read, with the rate of each in MB/s of file, and load_layout with compact=True
against itself with compact=False (a file with nothing to compact should cost little more).

Each reader runs in a fresh interpreter (layout_reads.py) that imports only its own package; the
time is the read alone, the peak memory is the growth of the peak resident size during the read,
the process peak is the peak resident size of the whole reading process and the resident size
after is what the process holds once the read is done (the loaded layout: the peak less this is
what the read held only while it ran). Ratios are peer / ours: above 1 means we are faster or
smaller; beside klayout's, ours / klayout's time and process peak are printed against their goals,
and beside the compacted load its peak growth against the load without compaction.
KELVARA_BENCH_GDS_SCALE (default 1) scales the number of elements, as in the export benchmark, for
quick runs.
"""

import os
import tempfile

import bench_gds_export
from layout_reads import measure
from peers import gdstk, kdb


def main():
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
    main()
