"""Offsets of shapes that cost the clipping library quadratic time taken as they come: a circle of
many vertices inset by nearly its radius, and combs of upright teeth grown and shrunk.

Each row prints the best time of ours and of each peer (gdstk offset, shapely buffer, klayout
sized region) and the ratio peer time / ours (above 1 means faster than the peer). The areas are
compared and a difference noted: shapely simplifies curved rings a little before it buffers them,
and klayout's sizing cuts corners its own way. gdstk sits out the largest comb, where it needs
minutes.
"""

import numpy as np

from kelvara import extension as ext
from peers import gdstk, kdb, shapely
from timing import best_of

DBU = 1e-3


def comb(teeth):
    points = [(0, 0)]
    for i in range(teeth):
        points += [(2 * i, 1), (2 * i, 10), (2 * i + 1, 10), (2 * i + 1, 1)]
    points += [(2 * teeth, 1), (2 * teeth, 0)]
    return np.array(points, dtype=float)


def report(name, ours, peers):
    seconds, area = ours
    text = f"{name:<40} ours {seconds * 1e3:9.2f} ms"
    for peer, measured in peers:
        if measured is None:
            text += f"   {peer}: not installed"
            continue
        their_seconds, their_area = measured
        same = abs(their_area - area) <= 1e-3 * max(abs(area), 1e-9) + 1e-6
        text += f"   {peer} {their_seconds * 1e3:9.2f} ms ({their_seconds / seconds:7.2f}x{'' if same else ', area differs'})"
    print(text, flush=True)


def timed(function, area, repeat):
    result = None

    def run():
        nonlocal result
        result = function()

    seconds = best_of(run, repeat)
    return seconds, area(result)


def row(name, points, distance, round_joins, repeat=3, slow_peers=True):
    ours = timed(lambda: ext.offset(ext.Polygon(points), distance, round_joins=round_joins),
                 lambda r: sum(p.area() for p in r), repeat)
    peers = []
    if gdstk and slow_peers:
        join = "round" if round_joins else "miter"
        polygon = gdstk.Polygon(points)
        peers.append(("gdstk", timed(lambda: gdstk.offset(polygon, distance, join=join, tolerance=5 if not round_joins else 0.005),
                                     lambda r: sum(p.area() for p in r), repeat)))
    elif slow_peers:
        peers.append(("gdstk", None))
    if shapely:
        shape = shapely.Polygon(points)
        style = {"quad_segs": 16} if round_joins else {"join_style": "mitre", "mitre_limit": 5}
        peers.append(("shapely", timed(lambda: shape.buffer(distance, **style), lambda r: r.area, repeat)))
    else:
        peers.append(("shapely", None))
    if kdb:
        region = kdb.Region(kdb.Polygon([kdb.Point(round(x / DBU), round(y / DBU)) for x, y in points]))
        mode = 2 if round_joins else 4
        steps = round(distance / DBU)
        peers.append(("klayout", timed(lambda: region.sized(steps, steps, mode),
                                       lambda r: r.area() * DBU * DBU, repeat)))
    else:
        peers.append(("klayout", None))
    report(name, ours, peers)


def main():
    circle = ext.Circle(4000.0, (0, 0)).to_polygon().vertices
    row(f"circle {len(circle)} pts inset 0.99 r", circle, -3960.0, False)
    row(f"circle {len(circle)} pts inset 0.9999 r", circle, -3999.6, True)
    for teeth in (4000, 20000):
        points = comb(teeth)
        slow = teeth < 10000
        row(f"comb {len(points)} pts grown 0.1", points, 0.1, False, repeat=1, slow_peers=slow)
        row(f"comb {len(points)} pts grown 0.1, round", points, 0.1, True, repeat=1, slow_peers=slow)
        row(f"comb {len(points)} pts shrunk 0.3", points, -0.3, False, repeat=1, slow_peers=slow)


if __name__ == "__main__":
    main()
