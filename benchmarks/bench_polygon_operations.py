"""Offset and boolean speed against gdstk (offset, boolean) and shapely (buffer, union_all).

One run on 1k and 10k random polygons; prints the best time of each case and the ratio
peer time / ours (above 1 means faster than the peer).
"""


import numpy as np

from kelvara import extension as ext
from peers import gdstk, shapely
from timing import best_of


def random_points(rng, count, size=5):
    side = np.sqrt(count) * size
    centers = rng.uniform(0, side, (count, 2))
    base = np.array([(0, 0), (1, 0), (1.3, 0.8), (0.5, 1.2), (-0.2, 0.7)])
    return [np.round(c + base * rng.uniform(1, size), 3) for c in centers]


def report(name, ours, peers):
    text = f"{name:<28} ours {ours * 1e3:9.2f} ms"
    for peer, seconds in peers:
        if seconds is None:
            text += f"   {peer}: not installed"
        else:
            text += f"   {peer} {seconds * 1e3:9.2f} ms ({seconds / ours:5.2f}x)"
    print(text)


def main():
    rng = np.random.default_rng(1)
    for count in (1000, 10000):
        points = random_points(rng, count)
        ours = [ext.Polygon(p) for p in points]
        half = count // 2
        theirs = [gdstk.Polygon(p) for p in points] if gdstk else None
        shapes = [shapely.Polygon(p) for p in points] if shapely else None

        report(
            f"offset miter {count}",
            best_of(lambda: ext.offset(ours, 0.5)),
            [("gdstk", best_of(lambda: gdstk.offset(theirs, 0.5, join="miter", tolerance=5)) if gdstk else None),
             ("shapely", best_of(lambda: shapely.union_all(shapely.buffer(shapes, 0.5, join_style="mitre",
                                                                           mitre_limit=5))) if shapely else None)],
        )
        report(
            f"offset round {count}",
            best_of(lambda: ext.offset(ours, 0.5, round_joins=True)),
            [("gdstk", best_of(lambda: gdstk.offset(theirs, 0.5, join="round", tolerance=0.005)) if gdstk else None),
             ("shapely", best_of(lambda: shapely.union_all(shapely.buffer(shapes, 0.5))) if shapely else None)],
        )
        report(
            f"boolean union {count}",
            best_of(lambda: ext.boolean(ours[:half], ours[half:], "+")),
            [("gdstk", best_of(lambda: gdstk.boolean(theirs[:half], theirs[half:], "or")) if gdstk else None),
             ("shapely", best_of(lambda: shapely.union_all(shapes)) if shapely else None)],
        )
        report(
            f"boolean intersection {count}",
            best_of(lambda: ext.boolean(ours[:half], ours[half:], "*")),
            [("gdstk", best_of(lambda: gdstk.boolean(theirs[:half], theirs[half:], "and")) if gdstk else None),
             ("shapely", best_of(lambda: shapely.intersection(shapely.union_all(shapes[:half]),
                                                               shapely.union_all(shapes[half:])))
              if shapely else None)],
        )


if __name__ == "__main__":
    main()
