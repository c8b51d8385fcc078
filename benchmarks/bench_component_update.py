"""Parametric rebuilds in place: Component.update of a component with N structures, for N = 10 and
N = 100000, less the registered function's own time.

The registered function hands out components built beforehand (and keeps them, so that the old
contents moved into them are not freed inside the timed call); what remains is the cost of the
update itself, which exchanges member handles and copies no geometry. Prints both costs and their
ratio (near 1: independent of the size).
"""

import time
import warnings

from kelvara import extension as ext

SIZES = (10, 100000)
CALLS = 20


def build(count, technology, index):
    component = ext.Component("c", technology)
    component.add((1, 0), *[ext.Rectangle((i, index), (i + 0.5, index + 0.5)) for i in range(count)])
    component.parametric_function = "bench.update"
    component.parametric_kwargs = {"index": index}
    return component


def seconds_per_call(count, technology):
    """Best per-call time of update, less that of the registered function alone."""
    pool = [build(count, technology, i) for i in range(2 * CALLS + 1)]
    handed = []

    def function(index=0, use_parametric_cache=True):
        component = pool.pop()
        handed.append(component)
        return component

    ext._component_registry["bench.update"] = function
    target = build(count, technology, -1)
    start = time.perf_counter()
    for _ in range(CALLS):
        target.update()
    update = time.perf_counter() - start
    start = time.perf_counter()
    for _ in range(CALLS):
        function()
    alone = time.perf_counter() - start
    del ext._component_registry["bench.update"]
    return max(update - alone, 0.0) / CALLS


def main():
    warnings.simplefilter("ignore")
    technology = ext.basic_technology()
    costs = {}
    for count in SIZES:
        costs[count] = seconds_per_call(count, technology)
        print(f"update of a component with {count:6d} structures   {costs[count] * 1e6:10.2f} us per call", flush=True)
    small, large = SIZES
    print(f"update cost, N = {large} against N = {small}: ratio {costs[large] / max(costs[small], 1e-9):.2f}",
          flush=True)


if __name__ == "__main__":
    main()
