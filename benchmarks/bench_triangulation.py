"""Triangulation speed against mapbox-earcut and triangle on the same machine, in one run.

Polygon sets of about 1e3, 1e4 and 1e5 vertices: a star-shaped exterior with a grid of square
holes. Prints the best time of each library per size, the time per n log n (which should stay
roughly flat as n grows) and the ratio to each peer (peer time / ours). Peers that are not
installed (pip install mapbox-earcut triangle) are reported as skipped.
"""

import math

import numpy as np

from kelvara import extension as ext
from timing import best_of

try:
    import mapbox_earcut
except ImportError:  # benchmark-only dependency
    mapbox_earcut = None
try:
    import triangle
except ImportError:  # benchmark-only dependency
    triangle = None


def polygon_set(n):
    """Exterior of about n/2 vertices and about n/8 square holes; integer coordinates."""
    m = max(8, n // 2)
    angles = np.linspace(0, 2 * math.pi, m, endpoint=False)
    radius = 1e6 * (1 + 0.05 * np.sin(7 * angles))
    exterior = np.round(np.stack([radius * np.cos(angles), radius * np.sin(angles)], axis=1))
    k = max(1, int(math.sqrt(n / 8)))
    holes = []
    step = 1.2e6 / k
    for i in range(k):
        for j in range(k):
            x, y = -0.6e6 + (i + 0.25) * step, -0.6e6 + (j + 0.25) * step
            s = 0.4 * step
            holes.append(np.round([[x, y], [x, y + s], [x + s, y + s], [x + s, y]]))
    rings = [exterior] + holes
    vertices = np.concatenate(rings)
    ends = np.cumsum([len(r) for r in rings]).astype(np.uint64)
    return vertices, ends


def main():
    for n in (1000, 10000, 100000):
        vertices, ends = polygon_set(n)
        total = len(vertices)
        ours = best_of(lambda: ext._triangulate(vertices, ends))
        line = f"n={total:>7}  ours {ours * 1e3:9.2f} ms  per n log n {ours / (total * math.log(total)) * 1e9:6.2f} ns"
        if mapbox_earcut is not None:
            t = best_of(lambda: mapbox_earcut.triangulate_float64(vertices, ends.astype(np.uint32)))
            line += f"  earcut {t * 1e3:9.2f} ms (x{t / ours:.2f})"
        else:
            line += "  earcut skipped"
        if triangle is not None:
            segments = []
            start = 0
            for end in ends:
                idx = np.arange(start, int(end))
                segments.append(np.stack([idx, np.roll(idx, -1)], axis=1))
                start = int(end)
            holes = [vertices[int(e0):int(e1)].mean(axis=0) for e0, e1 in zip(ends[:-1], ends[1:])]
            data = {"vertices": vertices, "segments": np.concatenate(segments), "holes": np.array(holes)}
            t = best_of(lambda: triangle.triangulate(data, "p"))
            line += f"  triangle {t * 1e3:9.2f} ms (x{t / ours:.2f})"
        else:
            line += "  triangle skipped"
        print(line)


if __name__ == "__main__":
    main()
