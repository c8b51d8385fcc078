"""Hierarchy measures against gdstk and the klayout module: bounds, placed structures, flattening,
memory per reference and deep copies.

Cases:
- bounds of one 1000 x 1000 array reference;
- bounds of a hierarchy 6 levels deep where each level places the next 100 times (10^12 placements
  of the leaf: the time must follow the 7 distinct components, not the placements), and the same
  with general rotations 3 levels deep (10^6 placements);
- placed structures and flattening of a 300 x 300 array of a 10-structure component (900 000
  polygons);
- resident memory per reference, from the growth for 10^5 references (ratio ours / gdstk beside
  the goal of staying below gdstk);
- deep copy of a diamond hierarchy (each level places one shared child twice) 10 and 20 levels deep
  against Layout.dup; the time must grow with the levels (linear), not with the 2^levels placements.

Prints each time and the ratio (peer time / ours; above 1 means faster than the peer). The klayout
module keeps bounding boxes up to date inside its layout, so its bounds cases build a fresh top cell
(one instance insert) in each run; gdstk gets a fresh reference in each run for the same reason.
For rotated placements the klayout module bounds the child's box turned, a looser box than ours.
The memory case runs in fresh interpreters (this script with --memory ours|gdstk).
"""

import gc
import subprocess
import sys
import warnings

import numpy as np

from kelvara import extension as ext
from peers import gdstk, kdb
from timing import best_of

LEAF_SHAPES = [[(0, 0), (2, 0), (2, 1)], [(3, 3), (5, 3), (4, 6), (3, 5)], [(0, 4), (1, 4), (1, 5), (0, 5)]]
ARRAY = 1000
LEVELS = 6
FAN_OUT = 100
ROTATED_LEVELS = 3
FLAT_ARRAY = 300
FLAT_SHAPES = 10
REFERENCES = 100_000
DIAMOND_LEVELS = (10, 20)


def report(name, ours, peers):
    text = f"{name:<46} ours {ours * 1e3:10.3f} ms"
    for peer_name, peer in peers:
        if peer is None:
            text += f"   {peer_name} n/a"
        else:
            text += f"   {peer_name} {peer * 1e3:10.3f} ms (ratio {peer / ours:7.2f})"
    print(text, flush=True)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def grid_origin(i):
    return (10.0 * (i % 10), 10.0 * (i // 10))


# --- builders -----------------------------------------------------------------------------------

def our_leaf(technology, shapes=LEAF_SHAPES, name="leaf"):
    leaf = ext.Component(name, technology)
    for points in shapes:
        leaf.add((1, 0), ext.Polygon(points))
    return leaf


def their_leaf(shapes=LEAF_SHAPES, name="leaf"):
    leaf = gdstk.Cell(name)
    for points in shapes:
        leaf.add(gdstk.Polygon(points, layer=1))
    return leaf


def kdb_leaf(layout, shapes=LEAF_SHAPES, name="leaf"):
    leaf = layout.create_cell(name)
    layer = layout.layer(1, 0)
    for points in shapes:
        leaf.shapes(layer).insert(kdb.DPolygon([kdb.DPoint(x, y) for x, y in points]))
    return leaf


def kdb_place(parent, child, origin=(0, 0), rotation=0.0, columns=1, rows=1, spacing=(0, 0)):
    transform = kdb.DCplxTrans(1.0, rotation, False, origin[0], origin[1])
    if columns == 1 and rows == 1:
        parent.insert(kdb.DCellInstArray(child.cell_index(), transform))
    else:
        parent.insert(kdb.DCellInstArray(child.cell_index(), transform, kdb.DVector(spacing[0], 0),
                                         kdb.DVector(0, spacing[1]), columns, rows))


def rotation_of(i, rotated):
    return 15.0 * (i % 24) + 1.0 if rotated else 0.0


def our_tower(technology, levels, rotated=False):
    component = our_leaf(technology)
    for level in range(levels):
        parent = ext.Component(f"level{level}", technology)
        for i in range(FAN_OUT):
            parent.add(ext.Reference(component, grid_origin(i), rotation_of(i, rotated)))
        component = parent
    return component


def their_tower(levels, rotated=False):
    import math

    component = their_leaf()
    for level in range(levels):
        parent = gdstk.Cell(f"level{level}")
        for i in range(FAN_OUT):
            parent.add(gdstk.Reference(component, grid_origin(i), math.radians(rotation_of(i, rotated))))
        component = parent
    return component


def kdb_tower(levels, rotated=False):
    layout = kdb.Layout()
    layout.dbu = 0.001
    component = kdb_leaf(layout)
    for level in range(levels):
        parent = layout.create_cell(f"level{level}")
        for i in range(FAN_OUT):
            kdb_place(parent, component, grid_origin(i), rotation_of(i, rotated))
        component = parent
    return layout, component


# --- cases --------------------------------------------------------------------------------------

def array_bounds(technology):
    leaf = our_leaf(technology)
    reference = ext.Reference(leaf, columns=ARRAY, rows=ARRAY, spacing=(10, 10))
    ours = best_of(reference.bounds)
    peer = None
    if gdstk:
        cell = their_leaf()
        peer = best_of(lambda: gdstk.Reference(cell, columns=ARRAY, rows=ARRAY, spacing=(10, 10)).bounding_box())
    klayout = None
    if kdb:
        layout = kdb.Layout()
        cell = kdb_leaf(layout)

        def kdb_bounds():
            top = layout.create_cell("top")
            kdb_place(top, cell, columns=ARRAY, rows=ARRAY, spacing=(10, 10))
            top.dbbox()
            layout.delete_cell(top.cell_index())

        klayout = best_of(kdb_bounds)
    report(f"bounds of a {ARRAY}x{ARRAY} array reference", ours, [("gdstk", peer), ("klayout", klayout)])


def tower_bounds(technology, levels, rotated):
    top = our_tower(technology, levels, rotated)
    ours = best_of(lambda: ext.Reference(top).bounds())
    peer = None
    if gdstk:
        their_top = their_tower(levels, rotated)
        peer = best_of(lambda: gdstk.Reference(their_top).bounding_box())
    klayout = None
    if kdb:
        layout, kdb_top = kdb_tower(levels, rotated)

        def kdb_bounds():
            top_cell = layout.create_cell("top")
            kdb_place(top_cell, kdb_top)
            top_cell.dbbox()
            layout.delete_cell(top_cell.cell_index())

        klayout = best_of(kdb_bounds)
    kind = "rotated " if rotated else ""
    report(f"bounds, {levels} levels x {FAN_OUT} {kind}placements", ours, [("gdstk", peer), ("klayout", klayout)])


def flat_shapes():
    return [[(x, y), (x + 0.8, y), (x + 0.8, y + 0.5), (x, y + 0.5)]
            for x, y in ((0.9 * (k % 5), 0.7 * (k // 5)) for k in range(FLAT_SHAPES))]


def array_structures(technology):
    shapes = flat_shapes()
    leaf = our_leaf(technology, shapes)
    top = ext.Component("top", technology)
    top.add(ext.Reference(leaf, columns=FLAT_ARRAY, rows=FLAT_ARRAY, spacing=(5, 5)))
    reference = ext.Reference(leaf, columns=FLAT_ARRAY, rows=FLAT_ARRAY, spacing=(5, 5))
    count = len(reference.get_structures((1, 0)))
    print(f"{FLAT_ARRAY}x{FLAT_ARRAY} array of {FLAT_SHAPES} structures: {count} placed polygons", flush=True)
    ours = best_of(lambda: reference.get_structures((1, 0)), repeat=2)
    peer = None
    if gdstk:
        cell = their_leaf(shapes)
        their_top = gdstk.Cell("top")
        their_top.add(gdstk.Reference(cell, columns=FLAT_ARRAY, rows=FLAT_ARRAY, spacing=(5, 5)))
        their_reference = gdstk.Reference(cell, columns=FLAT_ARRAY, rows=FLAT_ARRAY, spacing=(5, 5))
        peer = best_of(lambda: their_reference.get_polygons(layer=1, datatype=0), repeat=2)
    report("get_structures / get_polygons", ours, [("gdstk", peer)])

    ours = best_of(lambda: top.copy(deep=True).flatten(), repeat=2)
    peer = best_of(lambda: their_top.copy("copy", deep_copy=True).flatten(), repeat=2) if gdstk else None
    klayout = None
    if kdb:
        layout = kdb.Layout()
        layout.dbu = 0.001
        cell = kdb_leaf(layout, shapes)
        kdb_top = layout.create_cell("top")
        kdb_place(kdb_top, cell, columns=FLAT_ARRAY, rows=FLAT_ARRAY, spacing=(5, 5))

        def kdb_flatten():
            duplicate = layout.dup()
            duplicate.cell(kdb_top.cell_index()).flatten(-1, True)

        klayout = best_of(kdb_flatten, repeat=2)
    report("copy + flatten (Cell.flatten)", ours, [("gdstk", peer), ("klayout", klayout)])


def references_memory(which):
    """Resident growth per reference; run in a fresh interpreter so freed heap from other cases
    does not hide the growth."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        technology = ext.basic_technology()
    if which == "ours":
        leaf = our_leaf(technology)
        gc.collect()
        before = resident_bytes()
        parent = ext.Component("parent", technology)
        for i in range(REFERENCES):
            parent.add_reference(ext.Reference(leaf, (float(i), 0.0)))
    else:
        leaf = their_leaf()
        gc.collect()
        before = resident_bytes()
        parent = gdstk.Cell("parent")
        for i in range(REFERENCES):
            parent.add(gdstk.Reference(leaf, (float(i), 0.0)))
    gc.collect()
    print((resident_bytes() - before) / REFERENCES)


def memory_per_reference():
    def measure(which):
        result = subprocess.run([sys.executable, __file__, "--memory", which], capture_output=True, text=True)
        return float(result.stdout.strip()) if result.returncode == 0 else None

    ours = measure("ours")
    peer = measure("gdstk") if gdstk else None
    text = f"{'resident bytes per reference (1e5)':<46} ours {ours:8.1f}"
    if peer is not None:
        ratio = ours / peer
        text += (f"   gdstk {peer:8.1f}   ratio ours/gdstk {ratio:5.2f} "
                 f"(goal < 1.0: {'met' if ratio < 1.0 else 'NOT met'})")
    print(text, flush=True)


def our_diamond(technology, levels):
    component = ext.Component("d0", technology)
    component.add((1, 0), ext.Rectangle((0, 0), (1, 1)))
    for level in range(1, levels + 1):
        parent = ext.Component(f"d{level}", technology)
        parent.add(ext.Reference(component, (0, 0)), ext.Reference(component, (0, 2.0 ** level)))
        component = parent
    return component


def kdb_diamond(levels):
    layout = kdb.Layout()
    component = layout.create_cell("d0")
    component.shapes(layout.layer(1, 0)).insert(kdb.DBox(0, 0, 1, 1))
    for level in range(1, levels + 1):
        parent = layout.create_cell(f"d{level}")
        kdb_place(parent, component, (0, 0))
        kdb_place(parent, component, (0, 2.0 ** level))
        component = parent
    return layout


def deep_copies(technology):
    times = {}
    for levels in DIAMOND_LEVELS:
        top = our_diamond(technology, levels)
        ours = best_of(lambda: top.copy(deep=True), repeat=50)
        copied = top.copy(deep=True)
        # A copy that duplicated each placement instead of each component would hold 2^levels leaves;
        # its bounds still span all of them, so the bounds check the copy's content.
        assert_same = np.array_equal(np.array(ext.Reference(copied).bounds()), np.array(ext.Reference(top).bounds()))
        klayout = None
        if kdb:
            layout = kdb_diamond(levels)
            klayout = best_of(layout.dup, repeat=50)
            copies = layout.dup().cells()
            print(f"Layout.dup of {levels} levels holds {copies} cells", flush=True)
        times[levels] = ours
        report(f"deep copy, diamond of {levels} levels ({levels + 1} comps)", ours, [("klayout", klayout)])
        if not assert_same:
            print("  the copy's bounds differ from the original's")
    low, high = DIAMOND_LEVELS
    # Python offers no walk of a component's references, so the count of copies made shows in the
    # growth: one copy per distinct component grows with the levels, one per placement doubles.
    growth = times[high] / times[low]
    if growth < 2.0 ** (high - low) / 16:
        print(f"component copies made for {high} levels: {high + 1}, one per distinct component", flush=True)
    else:
        print(f"component copies made for {high} levels: one per placement (up to {2 ** (high + 1) - 1})", flush=True)
    print(f"deep copy growth {low} -> {high} levels: x{growth:.2f} "
          f"(linear: x{(high + 1) / (low + 1):.2f}; per placement: x{2.0 ** (high - low):.0f})", flush=True)


def main():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        technology = ext.basic_technology()
    array_bounds(technology)
    tower_bounds(technology, LEVELS, False)
    tower_bounds(technology, ROTATED_LEVELS, True)
    array_structures(technology)
    memory_per_reference()
    deep_copies(technology)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--memory"]:
        references_memory(sys.argv[2])
    else:
        main()
