"""Native linear interpolation of Interpolator against numpy.interp.

1e6 queries over N = 1e2, 1e4 and 1e6 samples; the cost per query should grow like log N
(one bisection and one blend per query), as it does for numpy.interp.

Run: PYTHONPATH=python python3 benchmarks/interpolator_linear.py
"""


import numpy as np

from kelvara import Interpolator
from timing import best_of as timed


def best_of(function, repeat=5):
    return timed(function, repeat)


def main():
    rng = np.random.default_rng(1)
    queries = rng.uniform(0.0, 1.0, 1_000_000)
    print(f"{'samples':>10} {'Interpolator':>14} {'numpy.interp':>14}   (ns per query)")
    for n in (100, 10_000, 1_000_000):
        xs = np.linspace(0.0, 1.0, n)
        ys = np.sin(7 * xs)
        f = Interpolator(xs, ys)
        f(queries[:10])  # builds the sample table
        ours = best_of(lambda: f(queries))
        peer = best_of(lambda: np.interp(queries, xs, ys))
        print(f"{n:>10} {ours / len(queries) * 1e9:>14.1f} {peer / len(queries) * 1e9:>14.1f}")


if __name__ == "__main__":
    main()
