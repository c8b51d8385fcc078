"""Triangulation speed against mapbox-earcut and triangle on the same machine, in one run.

Polygon sets of about 1e3, 1e4 and 1e5 vertices, and one of 1e4 vertices with 625 holes: a
star-shaped exterior with a grid of square holes. Prints the best time of each library per size,
the time per n log n (which should stay roughly flat as n grows) and the ratio to each peer
(ours / peer, lower is better) beside its goal. The comparison is checked for fairness: every
peer's triangles must cover the same area as ours (their counts are printed too; earcut's may be
lower, as it leaves vertices that lie on a triangle's edge out of that triangle). Peers that are
not installed (pip install mapbox-earcut triangle) are reported as skipped.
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


GOAL = 1.0  # ours / peer, against each peer


def polygon_set(n, k=None):
    """Exterior of about n/2 vertices and about n/8 square holes, or of n - 4 k^2 vertices and
    k x k square holes; integer coordinates."""
    if k is None:
        m = max(8, n // 2)
        k = max(1, int(math.sqrt(n / 8)))
    else:
        m = max(8, n - 4 * k * k)
    angles = np.linspace(0, 2 * math.pi, m, endpoint=False)
    radius = 1e6 * (1 + 0.05 * np.sin(7 * angles))
    exterior = np.round(np.stack([radius * np.cos(angles), radius * np.sin(angles)], axis=1))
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


def triangle_area(corners):
    """Count and total area of triangles given as an array of shape (T, 3, 2)."""
    a, b, c = corners[:, 0], corners[:, 1], corners[:, 2]
    cross = (b[:, 0] - a[:, 0]) * (c[:, 1] - a[:, 1]) - (b[:, 1] - a[:, 1]) * (c[:, 0] - a[:, 0])
    return len(corners), float(np.abs(cross).sum() / 2)


def compared(name, t, ours, check, our_check):
    """The peer's time as a ratio beside the goal, and whether its result matches ours."""
    ratio = ours / t
    mark = "meets" if ratio <= GOAL else "misses"
    text = f"  {name} {t * 1e3:9.2f} ms (ratio {ratio:5.2f}, goal <= {GOAL:.1f}, {mark}, {check[0]} triangles)"
    if abs(check[1] - our_check[1]) > 1e-9 * our_check[1]:
        text += f" UNFAIR: area {check[1]:.9g} against ours {our_check[1]:.9g}"
    return text


def main():
    for n, k in ((1000, None), (10000, None), (10000, 25), (100000, None)):
        vertices, ends = polygon_set(n, k)
        total = len(vertices)
        ours = best_of(lambda: ext._triangulate(vertices, ends))
        our_check = triangle_area(ext._triangulate(vertices, ends))
        line = (
            f"n={total:>7} holes {len(ends) - 1:>5}  ours {ours * 1e3:9.2f} ms  "
            f"per n log n {ours / (total * math.log(total)) * 1e9:6.2f} ns  "
            f"({our_check[0]} triangles, area {our_check[1]:.6g})"
        )
        if mapbox_earcut is not None:
            t = best_of(lambda: mapbox_earcut.triangulate_float64(vertices, ends.astype(np.uint32)))
            indices = mapbox_earcut.triangulate_float64(vertices, ends.astype(np.uint32))
            check = triangle_area(vertices[np.asarray(indices, dtype=np.int64).reshape(-1, 3)])
            line += compared("earcut", t, ours, check, our_check)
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
            result = triangle.triangulate(data, "p")
            check = triangle_area(result["vertices"][result["triangles"]])
            line += compared("triangle", t, ours, check, our_check)
        else:
            line += "  triangle skipped"
        print(line)


if __name__ == "__main__":
    main()
