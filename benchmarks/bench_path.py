"""Paths against gdstk FlexPath and RobustPath on the same machine, in one run.

Speed: building 1k paths of 10 sections each (segments, turns and an S bend) and converting them to
polygons (ratio gdstk time / ours; above 1 means faster than gdstk). Memory: bytes per straight
segment and per arc section while a batch of paths is alive (traced Python allocations plus the
growth of the resident size, divided by the number of sections), and the resident growth per live
path of 10 sections (a segment of a new width, then a turn, five times) over 10^5 paths, each
library in a fresh interpreter (this script with --memory ours|gdstk), against the goal of staying
below gdstk.
"""

import gc
import math
import resource
import subprocess
import sys
import tracemalloc

from kelvara import extension as ext
from peers import gdstk
from timing import best_of


COUNT = 1000


def resident_kib():
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[1])
    return pages * resource.getpagesize() / 1024


def bytes_per_section(make, sections, count=2000):
    gc.collect()
    before = resident_kib()
    tracemalloc.start()
    objects = [make(i) for i in range(count)]
    traced = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    grown = (resident_kib() - before) * 1024
    del objects
    return max(traced, grown) / (count * sections)


def ours(i):
    path = ext.Path((0, i), 0.5)
    for _ in range(3):
        path.segment((5, 0), relative=True, width=0.6).turn(90, 2).segment((0, 5), relative=True).turn(-90, 2)
    path.s_bend((10, 3), relative=True)
    return path


def ours_polygons():
    for i in range(COUNT):
        ours(i).to_polygon()


def flexpath(i):
    path = gdstk.FlexPath((0, i), 0.5, tolerance=0.005)
    for _ in range(3):
        path.segment((5, 0), width=0.6, relative=True).turn(2, 3.141592653589793 / 2)
        path.segment((0, 5), relative=True).turn(2, -3.141592653589793 / 2)
    path.segment((10, 3), relative=True)
    return path


def robustpath(i):
    path = gdstk.RobustPath((0, i), 0.5, tolerance=0.005)
    for _ in range(3):
        path.segment((5, 0), width=0.6, relative=True).turn(2, 3.141592653589793 / 2)
        path.segment((0, 5), relative=True).turn(2, -3.141592653589793 / 2)
    path.segment((10, 3), relative=True)
    return path


def peer_polygons(make):
    def run():
        for i in range(COUNT):
            make(i).to_polygons()

    return run


LIVE_PATHS = 100_000


def ten_sections(i):
    path = ext.Path((0, i), 0.5)
    for k in range(5):
        path.segment((5, 0), relative=True, width=0.6).turn(90 if k % 2 == 0 else -90, 2)
    return path


def flexpath_ten_sections(i):
    path = gdstk.FlexPath((0, i), 0.5, tolerance=0.005)
    for k in range(5):
        path.segment((5, 0), width=0.6, relative=True).turn(2, math.pi / 2 if k % 2 == 0 else -math.pi / 2)
    return path


def live_paths_memory(which):
    """Resident growth per live path; run in a fresh interpreter so freed heap from other cases
    does not hide the growth."""
    make = ten_sections if which == "ours" else flexpath_ten_sections
    gc.collect()
    before = resident_kib()
    paths = [make(i) for i in range(LIVE_PATHS)]
    gc.collect()
    print((resident_kib() - before) * 1024 / len(paths))


def memory_per_path():
    def measure(which):
        result = subprocess.run([sys.executable, __file__, "--memory", which], capture_output=True, text=True)
        return float(result.stdout.strip()) if result.returncode == 0 else None

    ours = measure("ours")
    text = f"{'resident bytes per Path of 10 sections (1e5)':<46} ours {ours:8.1f}"
    peer = measure("gdstk") if gdstk else None
    if peer is not None:
        ratio = ours / peer
        text += (f"   gdstk {peer:8.1f}   ratio ours/gdstk {ratio:5.2f} "
                 f"(goal < 1.0: {'met' if ratio < 1.0 else 'NOT met'})")
    print(text, flush=True)


def main():
    memory_per_path()
    time_ours = best_of(ours_polygons)
    print(f"build + polygon, 1k paths x 10 sections: {time_ours * 1e3:.1f} ms")
    segment_memory = bytes_per_section(lambda i: ext.Path((0, i), 0.5).segment([(k + 1, 0) for k in range(10)]), 1)
    arc_memory = bytes_per_section(
        lambda i: ext.Path((0, i), 0.5).turn(90, 2).turn(-90, 2).turn(90, 2).turn(-90, 2), 4
    )
    print(f"memory: {segment_memory:.0f} B per segment section, {arc_memory:.0f} B per arc")
    if gdstk is None:
        print("gdstk not installed: no comparison")
        return
    for name, make in (("FlexPath", flexpath), ("RobustPath", robustpath)):
        peer = best_of(peer_polygons(make))
        print(f"  {name}: {peer * 1e3:.1f} ms, ratio {peer / time_ours:.2f}")
    peer_segment = bytes_per_section(lambda i: gdstk.FlexPath((0, i), 0.5).segment([(k + 1, 0) for k in range(10)]), 1)
    peer_arc = bytes_per_section(
        lambda i: gdstk.RobustPath((0, i), 0.5).turn(2, 1.5708).turn(2, -1.5708).turn(2, 1.5708).turn(2, -1.5708), 4
    )
    print(f"  gdstk memory: {peer_segment:.0f} B per FlexPath segment, {peer_arc:.0f} B per RobustPath arc")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--memory"]:
        live_paths_memory(sys.argv[2])
    else:
        main()
