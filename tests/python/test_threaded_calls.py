"""Long core calls run without the interpreter lock: other Python threads run meanwhile, and calls
made on several threads at once give exactly what one caller gets."""

import sys
import threading
import time
import warnings

import numpy as np
import pytest

from kelvara import PoleResidueMatrix
from kelvara import extension as ext


@pytest.fixture(scope="module")
def technology():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return ext.basic_technology()


def tower(technology, levels=4, fan_out=8):
    """A leaf of two rectangles and a parametric path placed `fan_out` times per level."""
    component = ext.Component("leaf", technology)
    path = ext.Path((0, 0), 0.5).parametric(("3 * u", "u^2"), (0.5, "0.2 * u"))
    component.add((1, 0), ext.Rectangle((0, 0), (0.8, 0.5)), ext.Rectangle((1, 0), (1.6, 0.9)), path)
    for level in range(levels):
        parent = ext.Component(f"level{level}", technology)
        step = 4.0 * 5.0 ** level
        for i in range(fan_out):
            parent.add(ext.Reference(component, (step * (i % 4), step * (i // 4)), 30.0 * (i % 3)))
        component = parent
    return component


def without_gds_timestamps(data):
    """GDSII bytes with the dates of BGNLIB and BGNSTR zeroed: writes a second apart differ there."""
    data = bytearray(data)
    at = 0
    while at + 4 <= len(data):
        size = int.from_bytes(data[at:at + 2], "big")
        if data[at + 2:at + 4] in (b"\x01\x02", b"\x05\x02"):
            data[at + 4:at + size] = bytes(size - 4)
        at += max(size, 4)
    return bytes(data)


def shapes_of(component):
    return sorted((tuple(layer), s.to_polygon().vertices.tobytes())
                  for layer, structures in component.get_structures().items() for s in structures)


class Spinner:
    """A Python thread that counts while it holds the interpreter lock."""

    def __init__(self):
        self.count = 0
        self.stop = False
        self.started = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        self.started.set()
        while not self.stop:
            self.count += 1

    def __enter__(self):
        self.interval = sys.getswitchinterval()
        # Long slices: while the caller runs Python code the spinner hardly ever gets the lock, so
        # only a call that releases it lets the spinner count.
        sys.setswitchinterval(0.05)
        self.thread.start()
        self.started.wait()
        return self

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join()
        sys.setswitchinterval(self.interval)


def passive_candidate():
    # H(s) = 2 / (s + 1) at s = -j h f: above 1 between h f = -sqrt(3) and sqrt(3).
    return PoleResidueMatrix([-1], {("a@0", "b@0"): [2, 0]}, 1.0)


@pytest.mark.parametrize("name", ["flatten", "bounds", "filtered_bounds", "convex_hull", "get_structures",
                                  "reference_bounds", "write_gds", "write_oas", "path_outline", "enforce_passivity",
                                  "viewport_scene"])
def test_long_calls_let_other_threads_run(name, technology, tmp_path):
    top = tower(technology)
    # Long enough (tens of milliseconds) that a loaded machine still lets the spinner in.
    long_path = ext.Path((0, 0), 0.5)
    for i in range(2000):
        long_path.arc(0, 180, 5 + i % 7) if i % 2 else long_path.segment((i, 2 * i))
    calls = {
        "flatten": lambda: tower(technology).flatten(),
        # A change through the API (a placement moved by nothing) drops the kept box, so the
        # query walks again.
        "bounds": lambda: (top.references[0].translate((0, 0)), top.bounds()),
        "filtered_bounds": lambda: top.bounds(layers=[(1, 0)]),
        "convex_hull": lambda: top.convex_hull(),
        "get_structures": lambda: top.get_structures(),
        "reference_bounds": lambda: ext.Reference(top, (0, 0), 45.0).bounds(),
        "write_gds": lambda: top.write_gds(str(tmp_path / "tower.gds")),
        "write_oas": lambda: top.write_oas(str(tmp_path / "tower.oas")),
        "path_outline": lambda: long_path.to_polygon(),
        "enforce_passivity": lambda: passive_candidate().enforce_passivity(np.linspace(-5, 5, 2001)),
        "viewport_scene": lambda: ext._ViewportScene.from_component(top),
    }
    if name == "enforce_passivity":
        pytest.importorskip("osqp")
    call = calls[name]
    with Spinner() as spinner:
        for _ in range(20):
            before = spinner.count
            call()
            if spinner.count > before:
                break
        else:
            pytest.fail(f"{name} kept the interpreter lock in 20 calls")


def run_on_threads(call, threads=4, repeats=3):
    """`call()` run `repeats` times on each of `threads` threads started together: the results."""
    results = [[] for _ in range(threads)]
    start = threading.Barrier(threads)

    def run(worker):
        start.wait()
        for _ in range(repeats):
            results[worker].append(call())

    workers = [threading.Thread(target=run, args=(worker,)) for worker in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return [result for per_thread in results for result in per_thread]


def test_concurrent_hierarchy_calls_give_the_serial_results(technology, tmp_path):
    # Every thread walks the same shared cells, whose parametric paths evaluate one shared
    # expression each: a walk must see nothing of another's evaluation.
    top = tower(technology)
    counter = iter(range(10**6))

    def flattened():
        copy = ext.Component("top", technology)
        copy.add(*top.references)
        copy.flatten()
        return shapes_of(copy)

    def written():
        name = tmp_path / f"tower{next(counter)}.gds"
        top.write_gds(str(name))
        return without_gds_timestamps(name.read_bytes())

    def oasis_written():
        name = tmp_path / f"tower{next(counter)}.oas"
        ext.write_layout(str(name), top)
        return name.read_bytes()

    for call in (flattened, lambda: shapes_of(top), lambda: tuple(map(tuple, top.bounds())), written,
                 oasis_written):
        expected = call()
        assert run_on_threads(call) == [expected] * 12


def test_pre_export_function_runs_with_the_lock_while_writing(technology, tmp_path):
    # The function is Python: it runs with the lock held, and its exception still wins.
    top = tower(technology, levels=2)
    seen = []

    def mark(component):
        seen.append(component.name)
        component.add((2, 0), ext.Rectangle((0, 0), (1, 1)))

    for write in (lambda name: top.write_gds(str(name), pre_export_function=mark),
                  lambda name: ext.write_layout(str(name), top, pre_export_function=mark)):
        seen.clear()
        results = run_on_threads(lambda: write(tmp_path / f"{threading.get_ident()}.oas") or len(seen))
        assert len(results) == 12 and sorted(set(seen)) == ["leaf", "level0", "level1"]

    def fail(component):
        raise KeyError("from the pre-export function")

    with pytest.raises(KeyError, match="from the pre-export function"):
        top.write_oas(str(tmp_path / "failed.oas"), pre_export_function=fail)
    assert not (tmp_path / "failed.oas").exists()


@pytest.mark.parametrize("shape", ["path", "circle", "polygon"])
def test_shared_structures_fill_their_caches_once_across_threads(shape, technology):
    # A structure keeps its outline and box once measured; threads measuring tops that share the
    # cell that holds it all measure it at once, each round a fresh structure.
    angles = np.linspace(0, 2 * np.pi, 5000, endpoint=False)
    ring = np.c_[-7 + 30 * np.cos(angles), 11 + 20 * np.sin(angles)]

    def fresh():
        if shape == "path":
            return ext.Path((0, 0), 0.5).arc(0, 270, 20).segment((40, 40)).parametric(("u", "3 * u^2"), (1, "6 * u"))
        if shape == "circle":
            return ext.Circle(20, (0, 0), inner_radius=5, sector=(10, 300))
        return ext.Polygon(ring)

    expected = tuple(map(tuple, fresh().bounds()))
    for _ in range(25):
        cell = ext.Component("cell", technology)
        cell.add((1, 0), fresh())
        tops = []
        for i in range(4):
            top = ext.Component(f"top{i}", technology)
            top.add(ext.Reference(cell))
            tops.append(top)
        start = threading.Barrier(4)
        boxes = [None] * 4

        def measure(i):
            start.wait()
            boxes[i] = tuple(map(tuple, tops[i].bounds()))

        workers = [threading.Thread(target=measure, args=(i,)) for i in range(4)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        assert boxes == [expected] * 4


def routed_fan(bend, cross, fail=False, count=8):
    """A bundle of `count` nets whose ends shift sideways (S-bends) and whose two outer nets swap
    sides, some sources in arrays with per-repetition updates, routed by `_route_auto` with
    Python factories: the statistics without their timings and the route pieces placed."""
    from route_fixtures import TECHNOLOGY, Factories, device, route_args

    top = ext.Component("top", technology=TECHNOLOGY)
    nets = []
    for i in range(count):
        source = device(top, (0, 8 * i), 0)
        if i % 3 == 0:
            source.rows, source.spacing = 2, (0, 200)
            source.component_updates = {"width": 1, ("width", 1): 2}
        end = {0: count - 1, count - 1: 0}.get(i, i)
        nets.append(((source, "P0", 0), (device(top, (60, 8 * end + 2 * (i % 2)), 180), "P0", 0)))
    factories = Factories()
    if fail:
        def s_bend(**kwargs):
            raise KeyError("no S-bends here")
        factories.s_bend = s_bend
    statistics = ext._route_auto(*route_args(top, nets, factories, bend=bend, crossing_component=cross))
    timeless = {k: v for k, v in statistics.items() if not k.endswith("_time_us")}
    timeless["routes"] = [{k: v for k, v in net.items() if not k.endswith("_time_us")} for net in statistics["routes"]]
    pieces = sorted((r.component.name, tuple(r.origin), r.rotation, shapes_of(r.component))
                    for r in top.references if r.component.name.startswith("route_auto_"))
    return timeless, pieces


class Ticker(Spinner):
    """A spinner that notes the time every few milliseconds while it runs."""

    def run(self):
        self.ticks = []
        self.started.set()
        last = 0.0
        while not self.stop:
            now = time.monotonic()
            if now - last > 0.005:
                self.ticks.append(now)
                last = now


def test_route_auto_searches_let_other_threads_run():
    # One net to a port walled in: the search fails after its iteration limit, so no factory runs
    # Python code while it lasts. The ticker runs while the search does, not only at the end.
    from route_fixtures import TECHNOLOGY, Factories, device, route_args

    top = ext.Component("top", technology=TECHNOLOGY)
    nets = [((device(top, (0, 0), 0), "P0", 0), (device(top, (300, 0), 180), "P0", 0))]
    walls = [ext.Rectangle((280, -20), (320, -18)), ext.Rectangle((280, 18), (320, 20)),
             ext.Rectangle((280, -20), (282, 20)), ext.Rectangle((318, -20), (320, 20))]
    args = route_args(top, nets, Factories(), obstacles=walls, s_bends=False, max_rounds=0)
    args[15] = 300000
    with Ticker() as ticker:
        start = time.monotonic()
        statistics = ext._route_auto(*args)
        end = time.monotonic()
    assert not statistics["routes"][0]["success"]
    # In the first half of the call, while the search runs.
    assert any(start + 0.05 < tick < (start + end) / 2 for tick in ticker.ticks)


def test_route_auto_on_threads_gives_the_serial_results():
    # The threads share the bend and crossing cells and the S-bends their factories make; each
    # routes its own component.
    from route_fixtures import bend90, crossing

    bend, cross = bend90(), crossing()
    expected = routed_fan(bend, cross, count=5)
    assert expected[0]["successful_nets"] == 5 and expected[1]
    assert run_on_threads(lambda: routed_fan(bend, cross, count=5), repeats=2) == [expected] * 8


def test_route_auto_factory_error_on_a_thread_ends_only_that_call():
    from route_fixtures import bend90, crossing

    bend, cross = bend90(), crossing()
    expected = routed_fan(bend, cross, count=3)
    counter = iter(range(10**6))

    def call():
        if next(counter) % 2:
            with pytest.raises(KeyError, match="no S-bends here"):
                routed_fan(bend, cross, fail=True, count=2)
            return "raised"
        return routed_fan(bend, cross, count=3)

    results = run_on_threads(call)
    assert sorted(map(str, results)) == sorted(["raised"] * 6 + [str(expected)] * 6)
