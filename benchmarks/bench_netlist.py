"""Netlists and connectivity reports through the connectivity caches, in one run.

A 100 x 100 array of a pad with a wire and two ports (10^4 instances), and a flat layout of 10^5
rectangles on one metal layer with 1000 terminals. Each is timed cold (first call on the
hierarchy), warm (the same call again, answered by the caches) and after _clear_netlist_caches;
the ratios are cold / warm. Then the process memory after 64 distinct netlists of a flat layout
of 10^4 rectangles (each differs in one terminal, so each has its own keys) with the default
capacity of 64 entries per cache. Key lengths come from build/benchmark_netlist_keys.

    python3 benchmarks/bench_netlist.py
"""

import os
import subprocess
import sys
import time
import warnings
from pathlib import Path

import zentrel
from kelvara import extension as ke

WG = ke.PortSpec("wg", 1.0, (-1, 1), path_profiles=[(0.5, 0, (5, 0))])


def technology():
    layers = {"m1": ke.LayerSpec((1, 0), "m1", conductive=True)}
    return ke.Technology("bench", "1", layers, [], {"wg": WG}, zentrel.Medium())


def array_layout(tech):
    leaf = ke.Component("cell", tech)
    leaf.add((1, 0), ke.Rectangle((0, 0), (5, 5)), (5, 0), ke.Rectangle((5, 2.25), (10, 2.75)))
    leaf.add_terminal(ke.Terminal((1, 0), ke.Rectangle((1, 1), (2, 2))), "T")
    leaf.add_port(ke.Port((5, 2.5), 0, WG), "P0")
    leaf.add_port(ke.Port((10, 2.5), 180, WG), "P1")
    top = ke.Component("array", tech)
    top.add(ke.Reference(leaf, columns=100, rows=100, spacing=(5, 10)))
    return top


def flat_layout(tech, count, terminals, shift=0.0, name="flat"):
    top = ke.Component(name, tech)
    side = int(count ** 0.5)
    shapes = []
    for i in range(count):
        x, y = (i % side) * 3.0, (i // side) * 3.0
        shapes += [(1, 0), ke.Rectangle((x, y), (x + 2.5 + (i % 2), y + 2))]
    top.add(*shapes)
    for k in range(terminals):
        x, y = (k % side) * 3.0 + shift, (k // side) * 3.0
        top.add_terminal(ke.Terminal((1, 0), ke.Rectangle((x, y), (x + 0.5, y + 0.5))), f"T{k}")
    return top


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def measure(name, component, call):
    ke._clear_netlist_caches()
    cold = timed(call)
    warm = min(timed(call) for _ in range(3))
    ke._clear_netlist_caches()
    cleared = timed(call)
    print(f"{name:34} cold {cold:8.4f} s  warm {warm:8.4f} s  after clear {cleared:8.4f} s  "
          f"cold / warm {cold / warm:8.1f}")


def resident_megabytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def main() -> int:
    warnings.simplefilter("ignore")
    tech = technology()
    array = array_layout(tech)
    measure("get_netlist, 10^4 instances", array, lambda: array.get_netlist(suppress_warnings=True))
    measure("extract_connectivity, 10^4 inst.", array, array.extract_connectivity)
    flat = flat_layout(tech, 100_000, 1000)
    measure("get_netlist, 10^5 shapes", flat, lambda: flat.get_netlist(suppress_warnings=True))
    measure("extract_connectivity, 10^5 shapes", flat, flat.extract_connectivity)

    ke._clear_netlist_caches()
    layouts = [flat_layout(tech, 10_000, 10, shift=0.01 * i, name=f"v{i}") for i in range(64)]
    before = resident_megabytes()
    for layout in layouts:
        layout.get_netlist(suppress_warnings=True)
    after = resident_megabytes()
    print(f"64 distinct netlists of 10^4 shapes: caches {ke._netlist_cache_sizes()}, "
          f"resident memory +{after - before:.1f} MiB")
    ke._clear_netlist_caches()
    print(f"after _clear_netlist_caches: resident memory +{resident_megabytes() - before:.1f} MiB")

    program = Path(__file__).resolve().parent.parent / "build" / "benchmark_netlist_keys"
    if program.exists():
        sys.stdout.flush()
        subprocess.run([str(program)], check=True)
    else:
        print("key lengths: build with -DKELVARA_BENCHMARKS=ON for build/benchmark_netlist_keys")
    return 0


if __name__ == "__main__":
    sys.exit(main())
