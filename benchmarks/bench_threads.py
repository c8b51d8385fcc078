"""Core work on several Python threads against one: 12 unions of 2x2k dense pentagons.

The unions run without the interpreter lock, so 4 threads should finish the 12 calls at least 3x
sooner than 1 thread does (on a machine with 4 free cores). Every result is checked against the
serial one by total area.
"""

from concurrent.futures import ThreadPoolExecutor

import numpy as np

from kelvara import extension as ext
from timing import best_of

GOAL = 3.0


def pentagons(rng, count):
    side = np.sqrt(count) * 2
    base = np.array([(0, 0), (1, 0), (1.3, 0.8), (0.5, 1.2), (-0.2, 0.7)])
    return [ext.Polygon(np.round(c + base * rng.uniform(1, 5), 3)) for c in rng.uniform(0, side, (count, 2))]


def total_area(polygons):
    return sum(p.area() for p in polygons)


def main():
    rng = np.random.default_rng(7)
    operands = [(pentagons(rng, 2000), pentagons(rng, 2000)) for _ in range(12)]

    def one(pair):
        return ext.boolean(pair[0], pair[1], "+")

    expected = [total_area(one(pair)) for pair in operands]

    def run(threads):
        with ThreadPoolExecutor(threads) as pool:
            results = list(pool.map(one, operands))
        assert [total_area(r) for r in results] == expected
        return results

    serial = best_of(lambda: run(1))
    parallel = best_of(lambda: run(4))
    ratio = serial / parallel
    print(f"12 unions of 2x2k pentagons   1 thread {serial * 1e3:8.1f} ms   4 threads {parallel * 1e3:8.1f} ms"
          f"   speed-up {ratio:4.2f}x (goal >= {GOAL:.0f}x)")


if __name__ == "__main__":
    main()
