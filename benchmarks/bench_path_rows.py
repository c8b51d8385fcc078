"""The two path rows of bench_peers.py alone, for quick loops: building 1k paths of 10 sections and
converting them, and the conversion of already built paths. Ours and gdstk run alternately, each
round timing both, and the best of the rounds is kept, so that load on the machine weighs on both.
Prints the ratios ours / gdstk (lower is better) beside the goal, and checks that both outlines
cover the same area (within 1e-3 relative: the two sample their curves to different tolerances)
with the vertex counts of each, so that the comparison is fair.
"""

import sys
import time

from bench_path import COUNT, ours as our_path
from bench_peers import conversion_only, peer_path
from peers import gdstk


def build_and_convert(make, convert):
    start = time.perf_counter()
    for i in range(COUNT):
        convert(make(i))
    return time.perf_counter() - start


def outline_check():
    """Total area and vertex count of the 1k outlines of each; the message of a mismatch or ''."""
    ours = [our_path(i).to_polygon() for i in range(COUNT)]
    peer = [p for i in range(COUNT) for p in peer_path(i).to_polygons()]
    area = sum(p.area() for p in ours), sum(p.area() for p in peer)
    vertices = sum(len(p.vertices) for p in ours), sum(len(p.points) for p in peer)
    print(f"outlines: area ours {area[0]:.4f} | gdstk {area[1]:.4f}; vertices ours {vertices[0]} | "
          f"gdstk {vertices[1]}; polygons ours {len(ours)} | gdstk {len(peer)}")
    if len(ours) != len(peer) or abs(area[0] - area[1]) > 1e-3 * area[1]:
        return "the outlines differ: the comparison is not fair"
    return ""


def main(rounds=7):
    if gdstk is None:
        print("gdstk not installed: no comparison")
        return 1
    mismatch = outline_check()
    ours_convert = lambda p: p.to_polygon()
    peer_convert = lambda p: p.to_polygons()
    best = {key: float("inf") for key in ("ours", "peer", "ours alone", "peer alone")}
    for _ in range(rounds):
        best["ours"] = min(best["ours"], build_and_convert(our_path, ours_convert))
        best["peer"] = min(best["peer"], build_and_convert(peer_path, peer_convert))
        best["ours alone"] = min(best["ours alone"], conversion_only(our_path, ours_convert, COUNT, repeat=1))
        best["peer alone"] = min(best["peer alone"], conversion_only(peer_path, peer_convert, COUNT, repeat=1))
    # Converting fresh paths alone has a looser goal: ours samples every curve to the configured
    # tolerance with end-gradient checks, which takes more evaluations than gdstk's sampling.
    for label, ours, peer, goal in (("build + to_polygon", "ours", "peer", 1.0),
                                    ("to_polygon alone", "ours alone", "peer alone", 1.5)):
        ratio = best[ours] / best[peer]
        print(f"{COUNT} paths x 10 sections, {label:<20} ours {best[ours] * 1e3:7.2f} ms | "
              f"gdstk {best[peer] * 1e3:7.2f} ms | ratio {ratio:5.2f} "
              f"(goal <= {goal}: {'met' if ratio <= goal else 'NOT met'})")
    if mismatch:
        print(mismatch)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
