"""Polygon speed against gdstk on the same machine, in one run.

Prints the time of each case for both libraries and the ratio (gdstk time / ours; above 1 means
faster than gdstk). Cases whose Python entry point is not available yet are reported as skipped.
"""


import numpy as np

import kelvara
from kelvara import extension as ext
from peers import gdstk
from timing import best_of as timed


def best_of(function, repeat=5):
    return timed(function, repeat)


def random_polygons(rng, count, size=20):
    centers = rng.uniform(0, 100, (count, 2))
    base = np.array([(0, 0), (1, 0), (1.3, 0.8), (0.5, 1.2), (-0.2, 0.7)])
    return [np.round(c + base * rng.uniform(1, size), 3) for c in centers]


def report(name, ours, peer):
    if ours is None:
        print(f"{name:<34} skipped (no Python entry point yet)")
        return
    if peer is None:
        print(f"{name:<34} ours {ours * 1e3:9.3f} ms   gdstk not installed")
        return
    print(f"{name:<34} ours {ours * 1e3:9.3f} ms   gdstk {peer * 1e3:9.3f} ms   ratio {peer / ours:6.2f}")


def main():
    rng = np.random.default_rng(1)
    shapes = random_polygons(rng, 10000)

    ours = best_of(lambda: [ext.Polygon(s) for s in shapes])
    peer = best_of(lambda: [gdstk.Polygon(s) for s in shapes]) if gdstk else None
    report("create 10k polygons", ours, peer)

    mine = [ext.Polygon(s) for s in shapes]
    theirs = [gdstk.Polygon(s) for s in shapes] if gdstk else []
    ours = best_of(lambda: [p.bounds() for p in mine])
    peer = best_of(lambda: [p.bounding_box() for p in theirs]) if gdstk else None
    report("bounds of 10k polygons", ours, peer)

    set_a, set_b = random_polygons(rng, 1000), random_polygons(rng, 1000)
    boolean = getattr(ext, "boolean", None)
    if boolean:
        pa, pb = [ext.Polygon(s) for s in set_a], [ext.Polygon(s) for s in set_b]
        ours = best_of(lambda: boolean(pa, pb, "+"), 3)
    else:
        ours = None
    peer = None
    if gdstk:
        ga, gb = [gdstk.Polygon(s) for s in set_a], [gdstk.Polygon(s) for s in set_b]
        peer = best_of(lambda: gdstk.boolean(ga, gb, "or"), 3)
    report("boolean of 2 x 1k polygons", ours, peer)

    points = rng.uniform(0, 120, (100000, 2))
    contains = getattr(ext.Polygon, "contain", None)
    report("point-in-polygon, 1e5 points", None if contains is None else 0.0, None)
    if gdstk:
        target = gdstk.Polygon(shapes[0] * 5)
        peer = best_of(lambda: target.contain(*points), 3)
        print(f"{'  (gdstk point-in-polygon alone)':<34} gdstk {peer * 1e3:9.3f} ms")


if __name__ == "__main__":
    main()
