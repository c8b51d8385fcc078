"""SVG pictures of a shared hierarchy against gdstk's Cell.write_svg.

The hierarchy is a binary tree of shared components: level 0 holds a few polygons and each level
places the one below twice, so 12 levels make 13 distinct components and 4096 placements of the
leaf. Our picture defines each component once and places it by use elements, so its size and time
must grow with the distinct components (linearly in the levels), not with the placements (which
double with every level). The growth from 6 to 12 levels is printed for both.
"""

import os
import tempfile
import warnings

from kelvara import extension as ext
from peers import gdstk
from timing import best_of

LEAF_SHAPES = [[(0, 0), (2, 0), (2, 1)], [(3, 3), (5, 3), (4, 6), (3, 5)], [(0, 4), (1, 4), (1, 5), (0, 5)]]
LEVELS = (6, 12)


def our_tree(technology, levels):
    cell = ext.Component("level0", technology)
    for points in LEAF_SHAPES:
        cell.add((1, 0), ext.Polygon(points))
    for level in range(1, levels + 1):
        parent = ext.Component(f"level{level}", technology)
        step = 6.0 * 2 ** ((level - 1) // 2)
        offset = (step, 0.0) if level % 2 else (0.0, step)
        parent.add_reference(ext.Reference(cell))
        parent.add_reference(ext.Reference(cell, offset))
        cell = parent
    return cell


def their_tree(levels):
    cell = gdstk.Cell("level0")
    for points in LEAF_SHAPES:
        cell.add(gdstk.Polygon(points, layer=1))
    for level in range(1, levels + 1):
        parent = gdstk.Cell(f"level{level}")
        step = 6.0 * 2 ** ((level - 1) // 2)
        offset = (step, 0.0) if level % 2 else (0.0, step)
        parent.add(gdstk.Reference(cell), gdstk.Reference(cell, offset))
        cell = parent
    return cell


def their_picture(cell, directory):
    path = os.path.join(directory, "tree.svg")
    cell.write_svg(path)
    return os.path.getsize(path)


def main():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        technology = ext.basic_technology()
    results = {}
    with tempfile.TemporaryDirectory() as directory:
        for levels in LEVELS:
            top = our_tree(technology, levels)
            size = len(top._repr_svg_().encode())
            ours = best_of(top._repr_svg_, repeat=5)
            peer = peer_size = None
            if gdstk:
                their_top = their_tree(levels)
                peer_size = their_picture(their_top, directory)
                peer = best_of(lambda: their_picture(their_top, directory), repeat=5)
            results[levels] = (ours, size, peer, peer_size)
            text = (f"SVG of a binary tree, {levels:2d} levels ({levels + 1} cells, {2 ** levels:5d} leaves): "
                    f"ours {ours * 1e3:9.3f} ms {size:9d} bytes")
            if peer is not None:
                text += f"   gdstk {peer * 1e3:9.3f} ms {peer_size:9d} bytes (ratio {peer / ours:7.2f})"
            print(text, flush=True)
    low, high = LEVELS
    ours_low, size_low, peer_low, peer_size_low = results[low]
    ours_high, size_high, peer_high, peer_size_high = results[high]
    print(f"growth {low} -> {high} levels: distinct cells x{(high + 1) / (low + 1):.2f}, "
          f"placements x{2.0 ** (high - low):.0f}; ours: size x{size_high / size_low:.2f}, "
          f"time x{ours_high / ours_low:.2f}", end="")
    if peer_high is not None:
        print(f"; gdstk: size x{peer_size_high / peer_size_low:.2f}, time x{peer_high / peer_low:.2f}", end="")
    print(flush=True)
    if size_high / size_low > 2.0 ** (high - low) / 8:
        raise SystemExit("the picture grows with the placements instead of the distinct components")


if __name__ == "__main__":
    main()
