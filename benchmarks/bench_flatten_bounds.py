"""Flattening and bounds of deep hierarchies against gdstk and the klayout module, each printed as
the ratio ours / peer (lower is better) beside its goal.

Cases:
- `Component.flatten` of 2,000,000 placed rectangles: a leaf of 2 rectangles placed 10 times per
  level over 6 levels, at 0 and 90 degrees; each run flattens a freshly built top (the build is not
  timed). Checked: the count of flattened shapes and their bounding box agree with each peer's.
- bounds of a fresh hierarchy 6 levels deep with 10 placements per level at 0, 30, 45 and 90
  degrees (10^6 placements of the leaf); each run builds the hierarchy anew (not timed), so no
  cache of an earlier run can answer. Checked: the box agrees with gdstk's within a database unit
  (the klayout module bounds the child's box turned, a looser box, so only its time is shown).
- repeated bounds of one such hierarchy, built once and measured once before timing: components
  keep their box while nothing changes, as the klayout module keeps its cell boxes (gdstk walks
  again each time). Time per query, best of rounds of many queries.
"""

import math
import time
import warnings

from kelvara import extension as ext
from peers import gdstk, kdb

LEVELS = 6
FAN_OUT = 10
FLAT_RECTANGLES = [((0.0, 0.0), (0.8, 0.5)), ((1.0, 0.0), (1.6, 0.9))]
LEAF_SHAPES = [[(0, 0), (2, 0), (2, 1)], [(3, 3), (5, 3), (4, 6), (3, 5)], [(0, 4), (1, 4), (1, 5), (0, 5)]]
FLATTEN_GOAL = 1.0
BOUNDS_GOAL = 1.0
REPEATED_BOUNDS_GOAL = 2.0
REPEATED_QUERIES = 2000


def timed(build, run, repeat=3):
    """Best time of `run(built)` over fresh results of `build()`, and the last run's result."""
    best = float("inf")
    result = None
    for _ in range(repeat):
        built = build()
        start = time.perf_counter()
        result = run(built)
        best = min(best, time.perf_counter() - start)
    return best, result


def report(name, ours, peers, goal):
    text = f"{name:<44} ours {ours * 1e3:10.4f} ms"
    for peer_name, peer in peers:
        if peer is None:
            text += f"   {peer_name} n/a"
        else:
            ratio = ours / peer
            mark = "meets" if ratio <= goal else "misses"
            text += f"   {peer_name} {peer * 1e3:10.4f} ms (ratio {ratio:5.2f}, goal <= {goal:.1f}, {mark})"
    print(text, flush=True)


def offset(i, level):
    # Each level spreads its placements wider than the child's extent so nothing coincides.
    step = 3.0 * 6.0 ** level
    return (step * (i % 5), step * (i // 5))


# The same tower for each library: a leaf on layer (1, 0) placed FAN_OUT times per level, turned by
# `rotation(i)` degrees, over LEVELS levels.
def our_tower(technology, leaf_shapes, rotation):
    component = ext.Component("leaf", technology)
    component.add((1, 0), *leaf_shapes)
    for level in range(LEVELS):
        parent = ext.Component(f"level{level}", technology)
        for i in range(FAN_OUT):
            parent.add(ext.Reference(component, offset(i, level), rotation(i)))
        component = parent
    return component


def their_tower(leaf_shapes, rotation):
    component = gdstk.Cell("leaf")
    component.add(*leaf_shapes)
    for level in range(LEVELS):
        parent = gdstk.Cell(f"level{level}")
        for i in range(FAN_OUT):
            parent.add(gdstk.Reference(component, offset(i, level), math.radians(rotation(i))))
        component = parent
    return component


def kdb_tower(leaf_shapes, rotation):
    layout = kdb.Layout()
    layout.dbu = 0.001
    component = layout.create_cell("leaf")
    layer = layout.layer(1, 0)
    for shape in leaf_shapes:
        component.shapes(layer).insert(shape)
    for level in range(LEVELS):
        parent = layout.create_cell(f"level{level}")
        for i in range(FAN_OUT):
            x, y = offset(i, level)
            parent.insert(kdb.DCellInstArray(component.cell_index(), kdb.DCplxTrans(1.0, rotation(i), False, x, y)))
        component = parent
    return layout, component


# --- flatten --------------------------------------------------------------------------------------

def flat_rotation(i):
    return 90.0 * (i % 2)


def our_flat_tower(technology):
    return our_tower(technology, [ext.Rectangle(c0, c1) for c0, c1 in FLAT_RECTANGLES], flat_rotation)


def their_flat_tower():
    return their_tower([gdstk.rectangle(c0, c1, layer=1) for c0, c1 in FLAT_RECTANGLES], flat_rotation)


def kdb_flat_tower():
    return kdb_tower([kdb.DBox(c0[0], c0[1], c1[0], c1[1]) for c0, c1 in FLAT_RECTANGLES], flat_rotation)


def flatten_row(technology):
    def ours_run(top):
        top.flatten()
        return top.structure_count(), tuple(map(tuple, top.bounds()))

    ours, (count, box) = timed(lambda: our_flat_tower(technology), ours_run)
    print(f"flatten: {count} rectangles placed over {LEVELS} levels, box {box}", flush=True)
    peers = []
    if gdstk:
        def their_run(top):
            top.flatten()
            return len(top.polygons), tuple(map(tuple, top.bounding_box()))

        peer, (their_count, their_box) = timed(their_flat_tower, their_run)
        if their_count != count or any(abs(a - b) > 1e-5 for p, q in zip(box, their_box) for a, b in zip(p, q)):
            print(f"  gdstk flattened {their_count} polygons in box {their_box}: not the same work")
        peers.append(("gdstk", peer))
    if kdb:
        def kdb_run(built):
            layout, top = built
            top.flatten(-1, True)
            return top.shapes(layout.layer(1, 0)).size(), top.dbbox()

        klayout, (kdb_count, kdb_box) = timed(kdb_flat_tower, kdb_run)
        kdb_corners = ((kdb_box.left, kdb_box.bottom), (kdb_box.right, kdb_box.top))
        if kdb_count != count or any(abs(a - b) > 1e-5 for p, q in zip(box, kdb_corners) for a, b in zip(p, q)):
            print(f"  klayout flattened {kdb_count} shapes in box {kdb_corners}: not the same work")
        peers.append(("klayout", klayout))
    report(f"Component.flatten, {count} rectangles", ours, peers, FLATTEN_GOAL)


# --- bounds ---------------------------------------------------------------------------------------

def bounds_rotation(i):
    return (0.0, 30.0, 45.0, 90.0)[i % 4]


def our_bounds_tower(technology):
    return our_tower(technology, [ext.Polygon(points) for points in LEAF_SHAPES], bounds_rotation)


def their_bounds_tower():
    return their_tower([gdstk.Polygon(points, layer=1) for points in LEAF_SHAPES], bounds_rotation)


def kdb_bounds_tower():
    return kdb_tower([kdb.DPolygon([kdb.DPoint(x, y) for x, y in points]) for points in LEAF_SHAPES], bounds_rotation)


def bounds_row(technology):
    ours, box = timed(lambda: our_bounds_tower(technology), lambda top: tuple(map(tuple, top.bounds())), repeat=7)
    print(f"bounds: {FAN_OUT ** LEVELS} placements over {LEVELS} levels, box {box}", flush=True)
    peers = []
    if gdstk:
        peer, their_box = timed(their_bounds_tower, lambda top: tuple(map(tuple, top.bounding_box())), repeat=7)
        if any(abs(a - b) > 1e-5 for p, q in zip(box, their_box) for a, b in zip(p, q)):
            print(f"  gdstk box {their_box} differs")
        peers.append(("gdstk", peer))
    if kdb:
        klayout, _ = timed(kdb_bounds_tower, lambda built: built[1].dbbox(), repeat=7)
        peers.append(("klayout", klayout))
    report(f"bounds, {LEVELS} levels x {FAN_OUT} placements 0/30/45/90", ours, peers, BOUNDS_GOAL)


def per_query(query, rounds=5):
    """Best time of one `query()` over rounds of REPEATED_QUERIES calls, after one untimed call."""
    query()
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(REPEATED_QUERIES):
            query()
        best = min(best, (time.perf_counter() - start) / REPEATED_QUERIES)
    return best


def repeated_bounds_row(technology):
    top = our_bounds_tower(technology)
    ours = per_query(top.bounds)
    peers = []
    if gdstk:
        peers.append(("gdstk", per_query(their_bounds_tower().bounding_box)))
    if kdb:
        layout, kdb_top = kdb_bounds_tower()
        peers.append(("klayout", per_query(kdb_top.dbbox)))
    report("bounds again, same hierarchy unchanged", ours, peers, REPEATED_BOUNDS_GOAL)


def main():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        technology = ext.basic_technology()
    flatten_row(technology)
    bounds_row(technology)
    repeated_bounds_row(technology)


if __name__ == "__main__":
    main()
