"""The planar core against gdstk, shapely and the klayout module, every case in one run.

Each row prints the best time of ours and of each peer, the ratio ours / peer (lower is better)
and the goal for it. Results are checked against the peers so that the comparison is fair: the
total area and the number of polygons of each result must agree (areas within 1e-4 relative, as
the libraries round crossing points differently). Peers that are not installed are skipped.
"""

import math
import subprocess
import sys
import time

import numpy as np

from kelvara import extension as ext
from peers import gdstk, shapely, kdb
from timing import best_of


DBU = 1e-3  # klayout works on integers: coordinates of 3 decimals are exact in nanometre units
failures = []


def shapely_result(geometry):
    parts = list(getattr(geometry, "geoms", [geometry]))
    parts = [g for g in parts if g.geom_type == "Polygon" and not g.is_empty]
    return sum(g.area for g in parts), len(parts)


def klayout_result(region):
    region = region.merged() if not region.is_merged() else region
    return region.area() * DBU * DBU, region.count()


def ours_result(polygons):
    return sum(p.area() for p in polygons), len(polygons)


def gdstk_result(polygons):
    return sum(p.area() for p in polygons), len(polygons)


def klayout_region(shapes):
    region = kdb.Region()
    for shape in shapes:
        region.insert(kdb.Polygon([kdb.Point(round(x / DBU), round(y / DBU)) for x, y in shape]))
    return region


def verdict(value, goal, unit=""):
    return f"(goal <= {goal}{unit}: {'met' if value <= goal else 'NOT met'})"


def row(name, goals, ours, peers, check=None):
    """goals: {peer: goal ratio}; ours: (seconds, result); peers: {name: (seconds, result) or None};
    check: compare results. Each ratio ours / peer is printed with its goal beside it."""
    seconds, result = ours
    text = f"{name:<44} ours {seconds * 1e3:9.2f} ms"
    for peer, measured in peers.items():
        if measured is None:
            text += f" | {peer}: not installed"
            continue
        peer_seconds, peer_result = measured
        ratio = seconds / peer_seconds
        text += f" | {peer} {peer_seconds * 1e3:9.2f} ms ratio {ratio:6.2f}"
        if peer in goals:
            text += " " + verdict(ratio, goals[peer])
        if check and peer_result is not None and result is not None:
            problem = check(result, peer_result)
            if problem:
                text += f" [{problem}]"
                failures.append(f"{name} vs {peer}: {problem}")
    print(text)


def same_area_and_count(ours, peer):
    (area, count), (peer_area, peer_count) = ours, peer
    problems = []
    if abs(area - peer_area) > 1e-4 * max(abs(peer_area), 1e-12):
        problems.append(f"area {area:.6g} vs {peer_area:.6g}")
    if count != peer_count:
        problems.append(f"count {count} vs {peer_count}")
    return ", ".join(problems)


def same_area(ours, peer):
    return same_area_and_count((ours[0], 0), (peer[0], 0))


def timed(function, repeat=3):
    result = function()
    return best_of(function, repeat), result


def boolean_rows(name, set_a, set_b, goal, shapely_goal=None, operations=("+", "*"), repeat=3):
    ours_a, ours_b = [ext.Polygon(s) for s in set_a], [ext.Polygon(s) for s in set_b]
    peer_a = [gdstk.Polygon(s) for s in set_a] if gdstk else None
    peer_b = [gdstk.Polygon(s) for s in set_b] if gdstk else None
    shapes_a = shapely.polygons(set_a) if shapely else None
    shapes_b = shapely.polygons(set_b) if shapely else None
    region_a = klayout_region(set_a) if kdb else None
    region_b = klayout_region(set_b) if kdb else None
    for operation in operations:
        union = operation == "+"
        seconds, polygons = timed(lambda: ext.boolean(ours_a, ours_b, operation), repeat)
        ours = (seconds, ours_result(polygons))
        peers = {}
        if gdstk:
            s, r = timed(lambda: gdstk.boolean(peer_a, peer_b, "or" if union else "and"), repeat)
            peers["gdstk"] = (s, gdstk_result(r))
        else:
            peers["gdstk"] = None
        if shapely:
            if union:
                s, r = timed(lambda: shapely.union_all(np.concatenate([shapes_a, shapes_b])), repeat)
            else:
                s, r = timed(lambda: shapely.intersection(shapely.union_all(shapes_a), shapely.union_all(shapes_b)),
                             repeat)
            peers["shapely"] = (s, shapely_result(r))
        else:
            peers["shapely"] = None
        if kdb:
            s, r = timed(lambda: (region_a | region_b) if union else (region_a & region_b), repeat)
            peers["klayout"] = (s, klayout_result(r))
        else:
            peers["klayout"] = None
        label = f"{name} {'union' if union else 'intersection'}"
        goals = {"gdstk": goal} if shapely_goal is None else {"gdstk": goal, "shapely": shapely_goal}
        row(label, goals, ours, peers, same_area_and_count)


def rectangles(rng, count):
    corners = np.round(rng.uniform(0, 1000, (count, 2)), 3)
    sizes = np.round(rng.uniform(1, 30, (count, 2)), 3)
    return [np.array([c, (c[0] + s[0], c[1]), c + s, (c[0], c[1] + s[1])]) for c, s in zip(corners, sizes)]


def stars(rng, count, points=10):
    angles = np.arange(2 * points) * np.pi / points
    radii = np.where(np.arange(2 * points) % 2 == 0, 1.0, 0.45)
    unit = np.stack([radii * np.cos(angles), radii * np.sin(angles)], axis=1)
    centers = rng.uniform(0, 700, (count, 2))
    return [np.round(c + unit * rng.uniform(5, 20), 3) for c in centers]


def pentagons(rng, count, size=20):
    # The densely overlapping case of bench_polygon.py.
    centers = rng.uniform(0, 100, (count, 2))
    base = np.array([(0, 0), (1, 0), (1.3, 0.8), (0.5, 1.2), (-0.2, 0.7)])
    return [np.round(c + base * rng.uniform(1, size), 3) for c in centers]


def peer_path(i):
    # The same sections as bench_path.ours, the S bend as the cubic it is.
    path = gdstk.FlexPath((0, i), 0.5, tolerance=0.005)
    for _ in range(3):
        path.segment((5, 0), width=0.6, relative=True).turn(2, math.pi / 2)
        path.segment((0, 5), relative=True).turn(2, -math.pi / 2)
    path.bezier([(5, 0), (5, 3), (10, 3)], relative=True)
    return path


def conversion_only(make, convert, count, repeat=3):
    """Best time of converting freshly built paths (outlines are cached once made)."""
    best = float("inf")
    for _ in range(repeat):
        paths = [make(i) for i in range(count)]
        start = time.perf_counter()
        for path in paths:
            convert(path)
        best = min(best, time.perf_counter() - start)
    return best


def path_rows():
    from bench_path import COUNT, ours as our_path

    ours = timed(lambda: [our_path(i).to_polygon() for i in range(COUNT)])
    alone = conversion_only(our_path, lambda p: p.to_polygon(), COUNT)
    peers = {"gdstk": None}
    peer_alone = None
    if gdstk:
        peers["gdstk"] = timed(lambda: [peer_path(i).to_polygons() for i in range(COUNT)])
        peer_alone = (conversion_only(peer_path, lambda p: p.to_polygons(), COUNT), None)
    area = lambda polygons: sum(p.area() for p in polygons)
    peer_area = lambda outlines: sum(p.area() for polygons in outlines for p in polygons)
    row(f"{COUNT} paths x 10 sections, build + to_polygon", {"gdstk": 1.0},
        (ours[0], (area(ours[1]), 0)), {k: v and (v[0], (peer_area(v[1]), 0)) for k, v in peers.items()},
        lambda a, b: same_area(a, b) if abs(a[0] - b[0]) > 1e-3 * b[0] else "")
    row(f"{COUNT} paths, to_polygon alone", {"gdstk": 1.5}, (alone, None), {"gdstk": peer_alone})


def text_row():
    strings = [f"Text {i:05d}" for i in range(1000)]
    ours = timed(lambda: [ext.text(s, 10, (0, i * 12)) for i, s in enumerate(strings)])
    peers = {"gdstk": None, "klayout": None}
    if gdstk:
        peers["gdstk"] = timed(lambda: [gdstk.text(s, 10, (0, i * 12)) for i, s in enumerate(strings)])
    if kdb:
        generator = kdb.TextGenerator.default_generator()
        peers["klayout"] = timed(
            lambda: [generator.text(s, DBU, 1.0).moved(0, round(i * 12 / DBU)) for i, s in enumerate(strings)])
    # Typefaces differ between the libraries: no area check.
    row("text, 1k strings of 10 characters", {"gdstk": 1.0}, (ours[0], None),
        {k: v and (v[0], None) for k, v in peers.items()})


def creation_rows(rng):
    shapes = [[tuple(p) for p in s.tolist()] for s in pentagons(rng, 10000)]
    ours = timed(lambda: [ext.Polygon(s) for s in shapes], 5)
    peers = {"gdstk": None, "shapely": None, "klayout": None}
    if gdstk:
        peers["gdstk"] = timed(lambda: [gdstk.Polygon(s) for s in shapes], 5)
    if shapely:
        peers["shapely"] = timed(lambda: [shapely.Polygon(s) for s in shapes], 5)
    if kdb:
        peers["klayout"] = timed(lambda: [kdb.DPolygon([kdb.DPoint(x, y) for x, y in s]) for s in shapes], 5)
    row("10k polygons from lists of tuples", {"gdstk": 1.0}, (ours[0], None),
        {k: v and (v[0], None) for k, v in peers.items()})

    ours = timed(lambda: [ext.Circle(1 + i * 0.001, (i * 0.01, 0)).to_polygon() for i in range(1000)], 5)
    peers = {"gdstk": None}
    if gdstk:
        peers["gdstk"] = timed(lambda: [gdstk.ellipse((i * 0.01, 0), 1 + i * 0.001, tolerance=0.005)
                                        for i in range(1000)], 5)
    row("1k circles to polygons", {"gdstk": 1.0}, (ours[0], (sum(p.area() for p in ours[1]), 0)),
        {k: v and (v[0], (sum(p.area() for p in v[1]), 0)) for k, v in peers.items()},
        lambda a, b: same_area(a, b) if abs(a[0] - b[0]) > 1e-3 * b[0] else "")


def import_seconds(module):
    code = ("import numpy, time\nstart = time.perf_counter()\nimport " + module +
            "\nprint(time.perf_counter() - start)")
    runs = [subprocess.run([sys.executable, "-c", code], capture_output=True, text=True) for _ in range(3)]
    times = [float(r.stdout) for r in runs if r.returncode == 0]
    return min(times) if times else None


def import_row():
    ours = import_seconds("kelvara")
    peers = {}
    for name, module, present in (("gdstk", "gdstk", gdstk), ("klayout", "klayout.db", kdb)):
        seconds = import_seconds(module) if present else None
        peers[name] = None if seconds is None else (seconds, None)
    print(f"{'import with numpy loaded':<44} ours {ours * 1e3:9.2f} ms {verdict(ours * 1e3, 100, ' ms')} | " +
          " | ".join(f"{k} {v[0] * 1e3:9.2f} ms" if v else f"{k}: not installed" for k, v in peers.items()))


MEMORY_CODE = """
import gc, resource, sys
{imports}
def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()
count = 200000
squares = [[(i, 0), (i + 1, 0), (i + 1, 1), (i, 1)] for i in range(count)]
gc.collect()
before = resident()
objects = [{make} for s in squares]
print((resident() - before) / count)
"""


def bytes_per_polygon(imports, make):
    """Resident growth per live polygon, each library in a fresh process."""
    code = MEMORY_CODE.format(imports=imports, make=make)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    return float(result.stdout) if result.returncode == 0 else None


def memory_row():
    ours = bytes_per_polygon("from kelvara import extension as ext", "ext.Polygon(s)")
    text = f"{'memory per live 4-vertex Polygon':<44} ours {ours:9.0f} B {verdict(ours, 227, ' B')}"
    if gdstk:
        text += f" | gdstk {bytes_per_polygon('import gdstk', 'gdstk.Polygon(s)'):9.0f} B"
    if kdb:
        peer = bytes_per_polygon("import klayout.db as kdb", "kdb.DPolygon([kdb.DPoint(*p) for p in s])")
        text += f" | klayout {peer:9.0f} B"
    print(text)


def main():
    rng = np.random.default_rng(1)
    boolean_rows("2 x 1k rectangles", rectangles(rng, 1000), rectangles(rng, 1000), 0.8)
    boolean_rows("2 x 500 20-vertex stars", stars(rng, 500), stars(rng, 500), 1.0)
    boolean_rows("2 x 1k dense pentagons", pentagons(rng, 1000), pentagons(rng, 1000), 1.0, shapely_goal=3,
                 operations=("+",), repeat=1)
    path_rows()
    text_row()
    creation_rows(rng)
    import_row()
    memory_row()
    if failures:
        print("results that differ from a peer:")
        for failure in failures:
            print(f"  {failure}")


if __name__ == "__main__":
    main()
