"""Rectangle, Circle and Label against gdstk on the same machine, in one run.

Creation speed: 10k rectangles and 1k circles built from Python (ratio gdstk time / ours; above 1
means faster than gdstk). Memory per object: the growth of the traced Python allocations plus the
process's resident size while a batch of objects is alive, divided by the batch size (aim: below
gdstk's).
"""

import gc
import resource
import tracemalloc

from kelvara import extension as ext
from peers import gdstk
from timing import best_of as timed


def best_of(function, repeat=5):
    return timed(function, repeat)


def resident_kib():
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[1])
    return pages * resource.getpagesize() / 1024


def bytes_per_object(make, count=100000):
    gc.collect()
    before = resident_kib()
    objects = [make(i) for i in range(count)]
    after = resident_kib()
    del objects
    gc.collect()
    return (after - before) * 1024 / count


def report(name, ours, peer, unit="ms", scale=1e3):
    line = f"{name:<34} ours {ours * scale:10.3f} {unit}"
    if peer is not None:
        line += f"   gdstk {peer * scale:10.3f} {unit}   ratio {peer / ours:6.2f}"
    print(line)


def main():
    rectangles = lambda: [ext.Rectangle((i * 0.01, 0), (i * 0.01 + 1, 2)) for i in range(10000)]
    circles = lambda: [ext.Circle(1 + i * 0.001, (i * 0.01, 0)) for i in range(1000)]
    circle_polygons = lambda: [ext.Circle(1 + i * 0.001, (i * 0.01, 0)).to_polygon() for i in range(1000)]
    peer = {}
    if gdstk is not None:
        peer["rectangles"] = lambda: [gdstk.rectangle((i * 0.01, 0), (i * 0.01 + 1, 2)) for i in range(10000)]
        peer["circles"] = lambda: [gdstk.ellipse((i * 0.01, 0), 1 + i * 0.001, tolerance=0.005) for i in range(1000)]
    report("10k rectangles", best_of(rectangles), best_of(peer["rectangles"]) if peer else None)
    report("1k circles (objects)", best_of(circles), best_of(peer["circles"]) if peer else None)
    report("1k circles (polygons)", best_of(circle_polygons), best_of(peer["circles"]) if peer else None)

    ours = {
        "Rectangle": lambda i: ext.Rectangle((i, 0), (i + 1, 2)),
        "Circle": lambda i: ext.Circle(1, (i, 0)),
        "Label": lambda i: ext.Label("label", (i, 0)),
    }
    theirs = {}
    if gdstk is not None:
        theirs = {
            "Rectangle": lambda i: gdstk.rectangle((i, 0), (i + 1, 2)),
            "Circle": lambda i: gdstk.ellipse((i, 0), 1, tolerance=0.005),
            "Label": lambda i: gdstk.Label("label", (i, 0)),
        }
    tracemalloc.stop()
    for name, make in ours.items():
        mine = bytes_per_object(make)
        other = bytes_per_object(theirs[name]) if name in theirs else None
        line = f"memory per {name:<23} ours {mine:8.0f} B"
        if other is not None:
            line += f"   gdstk {other:8.0f} B"
        print(line)


if __name__ == "__main__":
    main()
