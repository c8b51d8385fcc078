"""Saving and loading a hierarchy: kvx files and store documents against gdstk's GDSII.

10^4 components and about 10^5 references: 100 leaves with one polygon each, 9 900 cells that
each place 10 leaves, and a top component that places every cell. Prints the time of each case,
the size of the result and the time and size per reference; the ratio is peer time / ours (above
1 means faster than the peer).
"""

import os
import tempfile

from kelvara import extension as ext
from peers import gdstk
from timing import best_of

LEAVES = 100
CELLS = 9900
PLACEMENTS = 10
REFERENCES = CELLS * PLACEMENTS + CELLS
TRIANGLE = [(0, 0), (2, 0), (2, 1)]


def build_ours(technology):
    leaves = []
    for i in range(LEAVES):
        leaf = ext.Component(f"leaf{i}", technology)
        leaf.add((1, 0), ext.Polygon(TRIANGLE))
        leaves.append(leaf)
    top = ext.Component("top", technology)
    for c in range(CELLS):
        cell = ext.Component(f"cell{c}", technology)
        for k in range(PLACEMENTS):
            cell.add(ext.Reference(leaves[(c + 7 * k) % LEAVES], (3.0 * k, 0), 90.0 * (k % 4)))
        top.add(ext.Reference(cell, (10.0 * (c % 100), 10.0 * (c // 100))))
    return top


def build_theirs():
    leaves = []
    for i in range(LEAVES):
        leaf = gdstk.Cell(f"leaf{i}")
        leaf.add(gdstk.Polygon(TRIANGLE, layer=1))
        leaves.append(leaf)
    top = gdstk.Cell("top")
    library = gdstk.Library()
    library.add(top, *leaves)
    for c in range(CELLS):
        cell = gdstk.Cell(f"cell{c}")
        for k in range(PLACEMENTS):
            cell.add(gdstk.Reference(leaves[(c + 7 * k) % LEAVES], (3.0 * k, 0), 1.5707963267948966 * (k % 4)))
        top.add(gdstk.Reference(cell, (10.0 * (c % 100), 10.0 * (c // 100))))
        library.add(cell)
    return library


def report(name, seconds, size, peer=None):
    line = (f"{name:<30} {seconds * 1e3:9.1f} ms  {size / 1e6:7.2f} MB  "
            f"{seconds / REFERENCES * 1e9:7.0f} ns/ref  {size / REFERENCES:6.1f} B/ref")
    if peer is not None:
        line += f"   ratio {peer / seconds:5.2f}"
    print(line)


def main():
    top = build_ours(ext.basic_technology())
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "design.kvx")
        gds = os.path.join(folder, "design.gds")
        library = build_theirs() if gdstk else None
        peer_write = best_of(lambda: library.write_gds(gds)) if library else None
        peer_read = best_of(lambda: gdstk.read_gds(gds)) if library else None

        write = best_of(lambda: ext.write_kvx(path, top))
        report("kvx write", write, os.path.getsize(path), peer_write)
        read = best_of(lambda: ext.load_full_kvx(path))
        report("kvx read", read, os.path.getsize(path), peer_read)

        data = ext._export(top)[1]
        write = best_of(lambda: ext._export(top))
        report("store document write", write, len(data), peer_write)
        read = best_of(lambda: ext._import(byte_repr=data))
        report("store document read", read, len(data), peer_read)

        if library:
            report("gdstk GDSII write", peer_write, os.path.getsize(gds))
            report("gdstk GDSII read", peer_read, os.path.getsize(gds))


if __name__ == "__main__":
    main()
