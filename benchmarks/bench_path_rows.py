"""The two path rows of bench_peers.py alone, for quick loops: building 1k paths of 10 sections and
converting them, and the conversion of already built paths. Ours and gdstk run alternately, each
round timing both, and the best of the rounds is kept, so that load on the machine weighs on both.
Prints the ratios ours / gdstk (lower is better).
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


def main(rounds=7):
    if gdstk is None:
        print("gdstk not installed: no comparison")
        return 1
    ours_convert = lambda p: p.to_polygon()
    peer_convert = lambda p: p.to_polygons()
    best = {key: float("inf") for key in ("ours", "peer", "ours alone", "peer alone")}
    for _ in range(rounds):
        best["ours"] = min(best["ours"], build_and_convert(our_path, ours_convert))
        best["peer"] = min(best["peer"], build_and_convert(peer_path, peer_convert))
        best["ours alone"] = min(best["ours alone"], conversion_only(our_path, ours_convert, COUNT, repeat=1))
        best["peer alone"] = min(best["peer alone"], conversion_only(peer_path, peer_convert, COUNT, repeat=1))
    for label, ours, peer in (("build + to_polygon", "ours", "peer"), ("to_polygon alone", "ours alone", "peer alone")):
        print(f"{COUNT} paths x 10 sections, {label:<20} ours {best[ours] * 1e3:7.2f} ms | "
              f"gdstk {best[peer] * 1e3:7.2f} ms | ratio {best[ours] / best[peer]:5.2f} (goal <= 1.0)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
