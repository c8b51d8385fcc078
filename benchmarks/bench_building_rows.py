"""Building and measuring rows against gdstk alone, for quick loops: adding 1e5 rectangles to a
component, text of 1k strings of 10 characters, 1k circles to polygons, the bounds, areas and
rotation of 10k polygons, and the miter offset shrinking 1k pentagons by 0.2.
Ours and gdstk run alternately, each round timing both (the two take turns at going first), and the
best of the rounds is kept, so that load on the machine and the allocator's state weigh on both.
Prints the ratios ours / gdstk (lower is better) beside the goal, with a check of counts, areas or
bounds so that both sides do the same work.
"""

import math
import sys
import time
import warnings

import numpy as np

from kelvara import extension as ext
from bench_peers import pentagons
from peers import gdstk

RECTANGLES = 100_000
failures = []


def seconds(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def close(a, b, relative=1e-9):
    return abs(a - b) <= relative * max(abs(a), abs(b), 1e-12)


def cases(technology, rng):
    """name -> (ours, peer, check): ours and peer return a result; check(ours, peer) returns a problem
    text or an empty one."""
    corners = rng.uniform(0, 1000, (RECTANGLES, 2))
    our_rectangles = [ext.Rectangle(c, c + 1) for c in corners]
    peer_rectangles = [gdstk.rectangle(c, c + 1) for c in corners]

    def add_ours():
        component = ext.Component("bench", technology)
        component.add(*our_rectangles)
        return component

    def add_peer():
        cell = gdstk.Cell("bench")
        cell.add(*peer_rectangles)
        return cell

    def added(ours, peer):
        count, peer_count = ours.structure_count(), len(peer.polygons)
        return "" if count == peer_count == RECTANGLES else f"count {count} vs {peer_count}"

    strings = [f"Text {i:05d}" for i in range(1000)]
    text_ours = lambda: [ext.text(s, 10, (0, i * 12)) for i, s in enumerate(strings)]
    text_peer = lambda: [gdstk.text(s, 10, (0, i * 12)) for i, s in enumerate(strings)]
    # The typefaces differ: only the number of strings is compared.
    texts = lambda ours, peer: "" if len(ours) == len(peer) == len(strings) else "count differs"

    circles_ours = lambda: [ext.Circle(1 + i * 0.001, (i * 0.01, 0)).to_polygon() for i in range(1000)]
    circles_peer = lambda: [gdstk.ellipse((i * 0.01, 0), 1 + i * 0.001, tolerance=0.005) for i in range(1000)]

    def circle_areas(ours, peer):
        area, peer_area = sum(p.area() for p in ours), sum(p.area() for p in peer)
        return "" if close(area, peer_area, 1e-3) else f"area {area:.6g} vs {peer_area:.6g}"

    shapes = pentagons(rng, 10_000)
    our_polygons = [ext.Polygon(s) for s in shapes]
    peer_polygons = [gdstk.Polygon(s) for s in shapes]

    def same_bounds(ours, peer):
        for (low, high), (peer_low, peer_high) in zip(ours, peer):
            if not (np.allclose(low, peer_low, atol=1e-9) and np.allclose(high, peer_high, atol=1e-9)):
                return f"bounds {low} {high} vs {peer_low} {peer_high}"
        return "" if len(ours) == len(peer) else "count differs"

    def same_areas(ours, peer):
        area, peer_area = sum(ours), sum(peer)
        return "" if close(area, peer_area) and len(ours) == len(peer) else f"area {area:.9g} vs {peer_area:.9g}"

    # Both sides turn their own polygons by the same angle every round; the check compares the
    # bounds after each round: ours are snapped to the grid at every turn, so they may drift from
    # gdstk's by up to a grid unit per turn.
    turned_ours = [ext.Polygon(s) for s in shapes]
    turned_peer = [gdstk.Polygon(s) for s in shapes]
    angle = 10.0
    turns = [0]

    def rotate_ours():
        turns[0] += 1
        for p in turned_ours:
            p.rotate(angle)
        return turned_ours

    def rotate_peer():
        for p in turned_peer:
            p.rotate(math.radians(angle))
        return turned_peer

    def turned_bounds(ours, peer):
        for mine, theirs in zip(ours, peer):
            (low, high), (peer_low, peer_high) = mine.bounds(), theirs.bounding_box()
            drift = 1e-3 * turns[0] + 1e-9
            if not (np.allclose(low, peer_low, atol=drift) and np.allclose(high, peer_high, atol=drift)):
                return f"bounds {low} {high} vs {peer_low} {peer_high}"
        return ""

    # 1k pentagons of random sizes on a grid, apart from each other, each shrunk on its own with
    # miter joins (a limit of 5 for gdstk, whose corners are all far below it).
    base = np.array([(0, 0), (1, 0), (1.3, 0.8), (0.5, 1.2), (-0.2, 0.7)])
    sparse = [np.round(np.array([5.0 * (i % 32), 5.0 * (i // 32)]) + base * rng.uniform(1, 3), 3)
              for i in range(1000)]
    shrink_ours = [ext.Polygon(s) for s in sparse]
    shrink_peer = [gdstk.Polygon(s) for s in sparse]

    def shrunk_areas(ours, peer):
        area, peer_area = sum(p.area() for p in ours), sum(p.area() for p in peer)
        if len(ours) != len(peer):
            return f"count {len(ours)} vs {len(peer)}"
        return "" if close(area, peer_area, 1e-3) else f"area {area:.9g} vs {peer_area:.9g}"

    return {
        f"adding {RECTANGLES} rectangles to a component": (add_ours, add_peer, added),
        "text, 1k strings of 10 characters": (text_ours, text_peer, texts),
        "1k circles to polygons": (circles_ours, circles_peer, circle_areas),
        "bounds of 10k polygons": (lambda: [p.bounds() for p in our_polygons],
                                   lambda: [p.bounding_box() for p in peer_polygons], same_bounds),
        "area of 10k polygons": (lambda: [p.area() for p in our_polygons],
                                 lambda: [p.area() for p in peer_polygons], same_areas),
        "rotate 10k polygons": (rotate_ours, rotate_peer, turned_bounds),
        "offset shrink -0.2 miter, 1k pentagons": (lambda: ext.offset(shrink_ours, -0.2),
                                                   lambda: gdstk.offset(shrink_peer, -0.2, join="miter", tolerance=5),
                                                   shrunk_areas),
    }


def main(rounds=7):
    if gdstk is None:
        print("gdstk not installed: no comparison")
        return 1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        technology = ext.basic_technology()
    rows = cases(technology, np.random.default_rng(5))
    for name, (ours, peer, check) in rows.items():
        best, best_peer = float("inf"), float("inf")
        problem = ""
        for turn in range(rounds):
            # The side that runs first after both results were freed pays the allocator's sorting
            # of both sides' freed blocks: the sides take turns at going first.
            if turn % 2 == 0:
                mine, our_result = seconds(ours)
                theirs, peer_result = seconds(peer)
            else:
                theirs, peer_result = seconds(peer)
                mine, our_result = seconds(ours)
            best, best_peer = min(best, mine), min(best_peer, theirs)
            problem = problem or check(our_result, peer_result)
            del our_result, peer_result
        ratio = best / best_peer
        line = (f"{name:<44} ours {best * 1e3:8.2f} ms | gdstk {best_peer * 1e3:8.2f} ms | ratio {ratio:5.2f} "
                f"(goal <= 1.0: {'met' if ratio <= 1.0 else 'NOT met'})")
        if problem:
            line += f" [{problem}]"
            failures.append(f"{name}: {problem}")
        print(line, flush=True)
    if failures:
        print("results that differ from gdstk:")
        for failure in failures:
            print(f"  {failure}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
