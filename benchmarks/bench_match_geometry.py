"""Geometric path-length matching of built routes: _match_geometry on bundles of 16 and 64 routes.

Two roads: parallel straight routes with staggered targets (one cluster of nested trombones), and
a fan of Z-shaped routes under equal bend counts (private bus tracks). For each bundle it prints
the wall time, the largest length error after matching measured independently from the exported
GDSII polygons (gdstk: core area over core width) and the Python calls per route (measure,
build_route, reroute and restore) against the bound of 36 trials of two calls each.

No peer figures are printed: `kfactory`'s path-length matching works on its own route objects,
and the script only reports whether it is installed.

Run: PYTHONPATH=python python3 benchmarks/bench_match_geometry.py
"""

import math
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

import test_match_geometry as fixtures  # noqa: E402
from kelvara import extension as ext  # noqa: E402

TRIAL_BOUND_CALLS = 36 * 2


class CountingCallbacks(fixtures.Callbacks):
    def __init__(self, routes):
        super().__init__(routes)
        self.measures = 0

    def measure(self, component):
        self.measures += 1
        return fixtures.measure(component)


def cluster_bundle(n):
    length = 400.0 + 10.0 * n
    routes = [fixtures.manhattan([(0, 10.0 * i), (length, 10.0 * i)]) for i in range(n)]
    targets = [length + 20.0 + 2.0 * i for i in range(n)]
    return routes, targets, 0


def fan_bundle(n):
    routes = [fixtures.manhattan([(0, 10.0 * i), (300, 10.0 * i), (300, 10.0 * i + 200), (900, 10.0 * i + 200)])
              for i in range(n)]
    return routes, [0.0] * n, 2


def gds_error(routes, targets):
    import gdstk

    worst = 0.0
    with tempfile.TemporaryDirectory() as folder:
        top = ext.Component("bench_top", technology=fixtures.TECHNOLOGY)
        for route in routes:
            top.add_reference(ext.Reference(route))
        path = pathlib.Path(folder) / "bundle.gds"
        top.write_gds(str(path))
        library = gdstk.read_gds(str(path))
        cells = {cell.name: cell for cell in library.cells}
        layer, datatype = fixtures.CORE_LAYER
        for reference, target in zip(cells["bench_top"].references, targets):
            polygons = reference.cell.get_polygons(layer=layer, datatype=datatype)
            merged = gdstk.boolean(polygons, [], "or")
            worst = max(worst, abs(sum(p.area() for p in merged) / fixtures.CORE_WIDTH - target))
    return worst


def run(name, make, n):
    routes, targets, bends = make(n)
    callbacks = CountingCallbacks(routes)
    start = time.perf_counter()
    result = ext._match_geometry(routes, targets, [fixtures.R] * n, None, None, [], callbacks.measure,
                                 callbacks.build_route, callbacks.reroute, callbacks.restore, 0.01, 1.0, 4.0, bends,
                                 1.0, 0.0)
    seconds = time.perf_counter() - start
    final = result["targets"] if result["handled"] else targets
    error = gds_error(routes, final) if result["handled"] else math.nan
    calls = (callbacks.calls + callbacks.measures) / n
    print(f"{name:8s} n={n:3d}  handled={result['handled']!s:5s}  {seconds * 1e3:9.1f} ms  "
          f"max GDSII length error {error:.4f}  Python calls/route {calls:.1f} (bound {TRIAL_BOUND_CALLS})")
    if not result["handled"]:
        print("          notes:", result["notes"][:200])


def main():
    for n in (16, 64):
        run("cluster", cluster_bundle, n)
        run("fan", fan_bundle, n)
    try:
        import kfactory  # noqa: F401
    except ImportError:
        print("kfactory is not installed: no peer figures.")
        return
    print("kfactory is installed, but its matching needs its own route objects; not compared here.")


if __name__ == "__main__":
    main()
