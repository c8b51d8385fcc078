"""Core work on several Python threads against one.

Each row runs 12 calls on 1 thread and on 4 threads. The calls run without the interpreter lock,
so 4 threads should finish them at least 3x sooner than 1 thread does (on a machine with 4 free
cores). Every result is checked against the serial one, outside the timing: total area for the
unions, the exact values for the triangulations, the network conversions and the fits, the shape
counts and boxes for the loads and the flattened hierarchies. Under each row: where a call's time
went on 1 and on 4 threads.
"""

import os
import sys
import tempfile
import time
import warnings
from concurrent.futures import ThreadPoolExecutor

try:
    import resource
except ImportError:  # not on every system
    resource = None

import numpy as np

from kelvara import SMatrix, YMatrix
from kelvara import extension as ext

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from route_fixtures import Factories, bend90, route_args  # noqa: E402
from bench_route_auto import bundle  # noqa: E402

GOAL = 3.0


def pentagons(rng, count):
    side = np.sqrt(count) * 2
    base = np.array([(0, 0), (1, 0), (1.3, 0.8), (0.5, 1.2), (-0.2, 0.7)])
    return [ext.Polygon(np.round(c + base * rng.uniform(1, 5), 3)) for c in rng.uniform(0, side, (count, 2))]


def total_area(polygons):
    return sum(p.area() for p in polygons)


def dense_elements(rng, ports, frequencies, scale, suffix=""):
    values = scale * (rng.standard_normal((frequencies, ports, ports)) + 1j * rng.standard_normal(
        (frequencies, ports, ports)))
    return {(f"t{r}{suffix}", f"t{c}{suffix}"): values[:, r, c] for r in range(ports) for c in range(ports)}


def waited_for_core():
    """Seconds this thread has waited, runnable, for a core (Linux; 0 elsewhere)."""
    try:
        with open("/proc/thread-self/schedstat") as stats:
            return int(stats.read().split()[1]) * 1e-9
    except (OSError, IndexError, ValueError):
        return 0.0


def thread_usage():
    """CPU seconds of this thread so far, the share spent in the system, and its minor page faults
    (the last two where the system tells them, else 0)."""
    if resource is not None and hasattr(resource, "RUSAGE_THREAD"):
        usage = resource.getrusage(resource.RUSAGE_THREAD)
        return usage.ru_utime + usage.ru_stime, usage.ru_stime, usage.ru_minflt
    return time.thread_time(), 0.0, 0


def timed(one, log):
    """`one` that appends (wall, CPU, system, waiting for a core) seconds and the page faults of
    each call to `log`."""
    def call(operand):
        wall, usage, queued = time.perf_counter(), thread_usage(), waited_for_core()
        result = one(operand)
        after = thread_usage()
        log.append((time.perf_counter() - wall, after[0] - usage[0], after[1] - usage[1], waited_for_core() - queued,
                    after[2] - usage[2]))
        return result
    return call


def row(label, one, operands, measure, fresh=None):
    """`fresh`, when given, makes new operands for every run (untimed), for calls that change them.

    Below the speed-up it prints where a call's time went on 1 and on 4 threads (means over the
    best run): CPU time (and its share in the system: page faults, memory given back and taken
    again), time waiting for a core (other processes, or more threads than cores) and the rest,
    time blocked (the interpreter lock, other locks, the disk, the call's own worker threads). A
    call whose CPU time grows on 4 threads is slowed by what the threads share (memory, the
    allocator, page faults); one that is blocked is serialised by a lock or waits for its own
    workers."""
    expected = [measure(one(operand)) for operand in (fresh() if fresh else operands)]

    # The best of 3 runs; each run's results are checked after its timing, so the checks take no
    # share of it and no run's results outlive the next.
    def best_run(threads):
        nonlocal operands
        best, shares = float("inf"), None
        for _ in range(3):
            if fresh:
                operands = fresh()
            log = []
            start = time.perf_counter()
            with ThreadPoolExecutor(threads) as pool:
                results = list(pool.map(timed(one, log), operands))
            elapsed = time.perf_counter() - start
            if elapsed < best:
                wall, cpu, system, queued, faults = (sum(column) / len(log) for column in zip(*log))
                best, shares = elapsed, (cpu, system, queued, max(wall - cpu - queued, 0.0), faults)
            assert [measure(r) for r in results] == expected
            del results
        return best, shares

    (serial, one_thread), (parallel, four_threads) = best_run(1), best_run(4)
    ratio = serial / parallel
    print(f"{label:<34} 1 thread {serial * 1e3:8.1f} ms   4 threads {parallel * 1e3:8.1f} ms"
          f"   speed-up {ratio:4.2f}x (goal >= {GOAL:.0f}x)")
    for name, (cpu, system, queued, blocked, faults) in (("1 thread", one_thread), ("4 threads", four_threads)):
        print(f"{'':<34}   a call on {name:<9}: CPU {cpu * 1e3:6.1f} ms (system {system * 1e3:5.1f}), core wait"
              f" {queued * 1e3:5.1f} ms, blocked {blocked * 1e3:5.1f} ms, {faults:6.0f} page faults")


def elements_key(matrix):
    return {key: np.asarray(values).tobytes() for key, values in matrix.elements.items()}


def model_key(model):
    return np.asarray(model.poles).tobytes(), {key: np.asarray(v).tobytes() for key, v in model.residues.items()}


def fit_key(result):
    model, error = result
    return np.asarray(model.poles).tobytes(), error


def design(technology, cells=60, shapes=800):
    """`cells` cells of `shapes` rectangles and triangles each, placed 3 times each under one top."""
    rng = np.random.default_rng(3)
    top = ext.Component("top", technology)
    for c in range(cells):
        cell = ext.Component(f"cell{c}", technology)
        corners = np.round(rng.uniform(0, 200, (shapes, 2)), 3)
        cell.add((1, 0), *[ext.Rectangle(tuple(p), tuple(p + 1.5)) for p in corners[: shapes // 2]])
        cell.add((2, 0), *[ext.Polygon([p, p + (2, 0), p + (1, 2)]) for p in corners[shapes // 2:]])
        for i in range(3):
            top.add(ext.Reference(cell, (250.0 * c, 250.0 * i)))
    return top


def quiet_technology():
    """The basic technology, without the warnings its making gives."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return ext.basic_technology()


def design_through_gdstk(folder, gdstk):
    """The design, its technology and gdstk's library read from the GDSII we write of it into
    `folder` (the file is removed again)."""
    technology = quiet_technology()
    top = design(technology)
    path = os.path.join(folder, "design_for_gdstk.gds")
    ext.write_layout(path, top)
    library = gdstk.read_gds(path)
    os.remove(path)
    return technology, top, library


def tower(technology, levels=5, fan_out=10):
    """Two rectangles placed `fan_out` times per level at 0 and 90 degrees over `levels` levels."""
    component = ext.Component("leaf", technology)
    component.add((1, 0), ext.Rectangle((0, 0), (0.8, 0.5)), ext.Rectangle((1, 0), (1.6, 0.9)))
    for level in range(levels):
        parent = ext.Component(f"level{level}", technology)
        step = 3.0 * 6.0 ** level
        for i in range(fan_out):
            parent.add(ext.Reference(component, (step * (i % 5), step * (i // 5)), 90.0 * (i % 2)))
        component = parent
    return component


def loaded_key(components):
    top = components["top"]
    return len(components), sum(c.structure_count() for c in components.values()), tuple(map(tuple, top.bounds()))


def flat_key(component):
    return component.structure_count(), tuple(map(tuple, component.bounds()))


def route_key(routed):
    """The routing statistics without their timings and the placed route pieces."""
    statistics, top = routed
    counts = tuple(statistics[k] for k in ("total_nets", "successful_nets", "failed_nets", "total_crossings"))
    nets = [(n["net_key"], n["success"], n["iterations"], n["total_cost"], n["num_bends_90"])
            for n in statistics["routes"]]
    pieces = sorted((r.component.name, tuple(r.origin), r.rotation, len(r.component.references))
                    for r in top.references if r.component.name.startswith("route_auto_"))
    return counts, statistics["total_cost"], nets, pieces


def main():
    technology = quiet_technology()
    with tempfile.TemporaryDirectory() as folder:
        top = design(technology)
        files = {}
        for suffix in ("gds", "oas"):
            files[suffix] = os.path.join(folder, f"design.{suffix}")
            ext.write_layout(files[suffix], top)
        for suffix, label in (("gds", "GDSII"), ("oas", "OASIS")):
            row(f"12 {label} loads, 60 cells x 800", lambda name: ext.load_layout(name, technology),
                [files[suffix]] * 12, loaded_key)
    # Each call routes an 8-net bundle of the routing benchmark into its own component, with Python
    # factories and one shared bend cell.
    bend = bend90()
    row("12 route_auto calls, 8-net bundles",
        lambda layout: (ext._route_auto(*route_args(layout[0], layout[1], Factories(), bend=bend)), layout[0]), None,
        route_key, fresh=lambda: [bundle(8) for _ in range(12)])
    row("12 flattens, 10^5 rectangles", lambda component: component.flatten(), None, flat_key,
        fresh=lambda: [tower(technology) for _ in range(12)])

    rng = np.random.default_rng(7)
    operands = [(pentagons(rng, 2000), pentagons(rng, 2000)) for _ in range(12)]
    row("12 unions of 2x2k pentagons", lambda pair: ext.boolean(pair[0], pair[1], "+"), operands, total_area)

    # A 10k-vertex polygon with 625 holes: a 7,500-vertex circle around a 25x25 grid of squares.
    angles = np.linspace(0, 2 * np.pi, 7500, endpoint=False)
    outer = np.c_[200 * np.cos(angles), 200 * np.sin(angles)]
    corners = np.mgrid[-100:100:8, -100:100:8].reshape(2, -1).T
    holes = [c + rng.uniform(0, 1) + np.array([(0, 0), (0, 3), (3, 3), (3, 0)]) for c in corners]
    rings = [(np.vstack([outer] + holes), np.cumsum([len(outer)] + [4] * len(holes)))] * 12
    row("12 triangulations, 10k vertices", lambda ring: ext._triangulate(*ring), rings, lambda t: t.tobytes())

    frequencies = np.linspace(1e9, 1e10, 400)
    s_matrices = [SMatrix(frequencies, dense_elements(rng, 24, 400, 0.2, "@0")) for _ in range(12)]
    y_matrices = [YMatrix(frequencies, dense_elements(rng, 24, 400, 0.01)) for _ in range(12)]
    row("12 s_to_z_matrix, 24 ports x 400 f", ext.s_to_z_matrix, s_matrices, elements_key)
    row("12 y_to_s_matrix, 24 ports x 400 f", ext.y_to_s_matrix, y_matrices, elements_key)
    row("12 y_to_z_matrix, 24 ports x 400 f", ext.y_to_z_matrix, y_matrices, elements_key)

    fit_frequencies = np.geomspace(1e8, 1e10, 1000)
    s = -2j * np.pi * fit_frequencies
    fit_data = []
    for _ in range(12):
        poles = 2 * np.pi * -np.abs(rng.uniform(1e8, 8e9, 6)) * (0.05 + 1j * rng.choice([-1, 1], 6))
        fit_data.append(SMatrix(fit_frequencies, {
            (f"P{a}@0", f"P{b}@0"): sum(rng.uniform(0.1, 0.5) * abs(p) / (s - p) for p in poles)
            for a in range(6) for b in range(6)}))
    row("12 pole_residue_fit, 36 elements", lambda data: ext.pole_residue_fit(
        data, min_poles=8, max_poles=16, passive=False, silence_warnings=True), fit_data, fit_key)

    # Models of 3 ports fitted without enforcement are not passive: each run enforces on fresh copies.
    passive_frequencies = np.geomspace(1e8, 1e10, 300)
    s = -2j * np.pi * passive_frequencies
    models = []
    for _ in range(12):
        poles = 2 * np.pi * -np.abs(rng.uniform(1e8, 8e9, 6)) * (0.05 + 1j * rng.choice([-1, 1], 6))
        data = SMatrix(passive_frequencies, {
            (f"P{a}@0", f"P{b}@0"): sum(rng.uniform(0.1, 0.5) * abs(p) / (s - p) for p in poles)
            for a in range(3) for b in range(3)})
        models.append(ext.pole_residue_fit(data, min_poles=8, max_poles=8, passive=False, silence_warnings=True)[0])

    def enforce(model):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model.enforce_passivity(passive_frequencies)
        return model

    row("12 enforce_passivity, 3 ports", enforce, None, model_key, fresh=lambda: [m.copy() for m in models])


if __name__ == "__main__":
    main()
