"""Reference measures, placed structures and flattening against gdstk.

One leaf is placed 10^4 times: 100 parents each place it 100 times, and a top component places the
100 parents. Prints the time of each case and the ratio (peer time / ours; above 1 means faster than
the peer). The parents place the leaf with quarter turns and general rotations alike.
"""

import math
import warnings

from kelvara import extension as ext
from peers import gdstk
from timing import best_of

PARENTS = 100
PLACEMENTS = 100
LEAF_SHAPES = [[(0, 0), (2, 0), (2, 1)], [(3, 3), (5, 3), (4, 6), (3, 5)], [(0, 4), (1, 4), (1, 5), (0, 5)]]


def report(name, ours, peer):
    if peer is None:
        print(f"{name:<44} ours {ours * 1e3:9.3f} ms   gdstk not available")
        return
    print(f"{name:<44} ours {ours * 1e3:9.3f} ms   gdstk {peer * 1e3:9.3f} ms   ratio {peer / ours:6.2f}")


def placement(i):
    return (10.0 * (i % 10), 10.0 * (i // 10)), 15.0 * (i % 24)


def build_ours(technology):
    leaf = ext.Component("leaf", technology)
    for points in LEAF_SHAPES:
        leaf.add((1, 0), ext.Polygon(points))
    top = ext.Component("top", technology)
    for p in range(PARENTS):
        parent = ext.Component(f"parent{p}", technology)
        for i in range(PLACEMENTS):
            origin, rotation = placement(i)
            parent.add(ext.Reference(leaf, origin, rotation))
        top.add(ext.Reference(parent, (200.0 * (p % 10), 200.0 * (p // 10))))
    return top


def build_theirs():
    leaf = gdstk.Cell("leaf")
    for points in LEAF_SHAPES:
        leaf.add(gdstk.Polygon(points, layer=1))
    top = gdstk.Cell("top")
    cells = [leaf, top]
    for p in range(PARENTS):
        parent = gdstk.Cell(f"parent{p}")
        for i in range(PLACEMENTS):
            origin, rotation = placement(i)
            parent.add(gdstk.Reference(leaf, origin, math.radians(rotation)))
        top.add(gdstk.Reference(parent, (200.0 * (p % 10), 200.0 * (p // 10))))
        cells.append(parent)
    return top, cells


def main():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        technology = ext.basic_technology()
    top = build_ours(technology)
    reference = ext.Reference(top)
    their_top = their_reference = None
    if gdstk:
        their_top, cells = build_theirs()
        their_reference = gdstk.Reference(their_top)

    count = len(reference.get_structures((1, 0)))
    print(f"{PARENTS * PLACEMENTS} placements of the leaf, {count} placed polygons")

    ours = best_of(reference.bounds)
    # gdstk caches bounding boxes inside a cell; a fresh reference each run keeps the work the same.
    peer = best_of(lambda: gdstk.Reference(their_top).bounding_box()) if gdstk else None
    report("Reference.bounds / bounding_box", ours, peer)

    ours = best_of(lambda: reference.get_structures((1, 0)))
    peer = best_of(lambda: their_reference.get_polygons(layer=1, datatype=0)) if gdstk else None
    report("get_structures(layer) / get_polygons", ours, peer)

    ours = best_of(lambda: top.copy(deep=True).flatten(), repeat=1)
    peer = best_of(lambda: their_top.copy("copy", deep_copy=True).flatten(), repeat=1) if gdstk else None
    report("deep copy + Component.flatten / Cell.flatten", ours, peer)


if __name__ == "__main__":
    main()
