"""Component.write_gds, Component.write_oas and Component.bounds against gdstk (write_gds,
write_oas, bounding_box), in one run.

Cases:
- a hierarchy of 10^5 polygons: 10 leaf components of 10 000 random hexagons each, placed by a
  top component once and as 3 x 3 arrays, written as GDSII and as OASIS (compression level 9 for
  both writers: our default, above gdstk's default of 6);
- the bounds of a deep hierarchy: a chain of 300 levels, each placing the level below twice
  (rotated and shifted), over one leaf of 1 000 polygons.

Times are the best of three runs; ratios are gdstk / ours (above 1 means we are faster).
KELVARA_BENCH_EXPORT_SCALE (default 1) scales the number of polygons, for quick runs.
"""

import os
import tempfile

import numpy as np

from peers import gdstk
from timing import best_of

SCALE = float(os.environ.get("KELVARA_BENCH_EXPORT_SCALE", "1"))
LEAVES = 10
POLYGONS = max(1, int(10_000 * SCALE))
DEPTH = 300


def hexagons(seed, count):
    random = np.random.default_rng(seed)
    centres = random.uniform(0, 500, size=(count, 2))
    angles = np.arange(6) * np.pi / 3
    ring = np.stack([np.cos(angles), np.sin(angles)], axis=1)
    return [centre + ring for centre in centres]


def build_ours():
    from kelvara import extension as ext
    top = ext.Component("top")
    for leaf in range(LEAVES):
        component = ext.Component(f"leaf{leaf}")
        for points in hexagons(leaf, POLYGONS):
            component.add((1, leaf), ext.Polygon(points))
        top.add(ext.Reference(component, (600.0 * leaf, 0), columns=1 + 2 * (leaf % 2), rows=1 + 2 * (leaf % 2),
                              spacing=(700, 700)))
    return top


def build_gdstk():
    library = gdstk.Library()
    top = library.new_cell("top")
    for leaf in range(LEAVES):
        cell = library.new_cell(f"leaf{leaf}")
        for points in hexagons(leaf, POLYGONS):
            cell.add(gdstk.Polygon(points, layer=1, datatype=leaf))
        size = 1 + 2 * (leaf % 2)
        top.add(gdstk.Reference(cell, (600.0 * leaf, 0), columns=size, rows=size, spacing=(700, 700)))
    return library, top


def deep_ours():
    from kelvara import extension as ext
    below = ext.Component("level0")
    for points in hexagons(99, 1000):
        below.add((1, 0), ext.Polygon(points))
    for level in range(1, DEPTH):
        component = ext.Component(f"level{level}")
        component.add(ext.Reference(below), ext.Reference(below, (3, 1), rotation=1))
        below = component
    return below


def deep_gdstk():
    library = gdstk.Library()
    below = library.new_cell("level0")
    for points in hexagons(99, 1000):
        below.add(gdstk.Polygon(points, layer=1))
    for level in range(1, DEPTH):
        cell = library.new_cell(f"level{level}")
        cell.add(gdstk.Reference(below), gdstk.Reference(below, (3, 1), rotation=np.radians(1)))
        below = cell
    return below


def line(name, ours, theirs):
    text = f"{name:<28} ours {ours:8.4f} s"
    if theirs is not None:
        text += f"   gdstk {theirs:8.4f} s (ratio {theirs / ours:5.2f})"
    print(text, flush=True)


def main():
    top = build_ours()
    peer = build_gdstk() if gdstk else None
    with tempfile.TemporaryDirectory() as folder:
        gds, oas = os.path.join(folder, "ours.gds"), os.path.join(folder, "ours.oas")
        line(f"write_gds {LEAVES * POLYGONS} polygons", best_of(lambda: top.write_gds(gds)),
             best_of(lambda: peer[0].write_gds(os.path.join(folder, "peer.gds"))) if peer else None)
        line(f"write_oas {LEAVES * POLYGONS} polygons", best_of(lambda: top.write_oas(oas)),
             best_of(lambda: peer[0].write_oas(os.path.join(folder, "peer.oas"), compression_level=9)) if peer else None)
    deep = deep_ours()
    line(f"bounds, {DEPTH} levels", best_of(deep.bounds), best_of(deep_gdstk().bounding_box) if gdstk else None)


if __name__ == "__main__":
    main()
