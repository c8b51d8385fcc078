"""Automatic routing from Python on bundles of 16 and 64 nets.

For each bundle, from one run: the total time of `_route_auto`, the time spent inside the Python
straight and S-bend factories, and the factory calls against the distinct sections they made.

    PYTHONPATH=python python3 benchmarks/bench_route_auto.py
"""

import math
import sys
import time
from pathlib import Path

from kelvara import extension as ext

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from route_fixtures import SPEC, TECHNOLOGY, Factories, bend90, device, route_args  # noqa: E402

PITCH = 4.0


class TimedFactories(Factories):
    def __init__(self):
        super().__init__()
        self.seconds = 0.0

    def straight(self, **kwargs):
        start = time.perf_counter()
        try:
            return super().straight(**kwargs)
        finally:
            self.seconds += time.perf_counter() - start

    def s_bend(self, **kwargs):
        start = time.perf_counter()
        try:
            return super().s_bend(**kwargs)
        finally:
            self.seconds += time.perf_counter() - start


def bundle(n):
    """n sources on a column facing east, n targets on a column further east and higher, facing west."""
    top = ext.Component("top", technology=TECHNOLOGY)
    nets = []
    for i in range(n):
        a = device(top, (0, i * PITCH), 0)
        b = device(top, (40 + 2 * n, 30 + i * PITCH * 1.5), 180)
        nets.append(((a, "P0", 0), (b, "P0", 0)))
    return top, nets


def distinct(calls):
    return len({tuple(sorted((k, id(v) if k == "port_spec" else v) for k, v in c.items())) for c in calls})


def main() -> int:
    for n in (16, 64):
        top, nets = bundle(n)
        f = TimedFactories()
        start = time.perf_counter()
        stats = ext._route_auto(*route_args(top, nets, f, grid=1.0))
        total = time.perf_counter() - start
        calls = len(f.straight_calls) + len(f.s_bend_calls)
        made = distinct(f.straight_calls) + distinct(f.s_bend_calls)
        print(f"{n:3d} nets  _route_auto {total * 1e3:9.2f} ms  factories {f.seconds * 1e3:8.2f} ms "
              f"({f.seconds / total:5.1%})  calls {calls} for {made} distinct sections  "
              f"routed {stats['successful_nets']}/{stats['total_nets']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
