"""Timing shared by the benchmarks: the best of several runs, in seconds."""

import time


def best_of(function, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best
