"""Path-length matching inside automatic routing, on fans of 16 and 64 nets with staggered ends.

The fan spreads: sources 4 apart on a column, targets 6 apart on a column further east and higher,
matched with equal bend counts (every net over a bus track of its own).

For each fan, from one run: the time of `_route_auto` without and with one matching group over
all nets, the calls of the group's measure, whether the group was matched, and the largest length
error after matching, max |length - target|, measured independently on the written GDSII (klayout:
half the perimeter of each route's core strip, less its ends). When `kfactory` is importable, its
`route_bundle` with a `PathLengthMatch` constraint runs on the same ports for comparison (time and
the spread of its route lengths, read back the same way).

Then, through the public `kelvara.route_auto`, a dense fan: 8, 16 and 32 nets 10 apart spreading to
16 apart over 150, matched under each bend contract; per case the time with matching, whether
the group was matched, the spread of the matched lengths and the first note (why a group that
does not fit was left as routed). Last, `kelvara.match_path_lengths` on built straight routes 10
apart, each 6 longer than the one below (4, 8 and 16 routes), under each bend contract.

    PYTHONPATH=python python3 benchmarks/bench_route_matching.py
"""

import functools
import itertools
import re
import sys
import tempfile
import time
import warnings
from pathlib import Path

from kelvara import extension as ext

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from route_fixtures import TECHNOLOGY, Factories, device, route_args  # noqa: E402

PITCH = 4.0
CORE = (2, 0)
PEER_CELLS = itertools.count()
CORE_WIDTH = 0.5


def fan_ends(n):
    """Sources on a column facing east; targets on a wider column further east and higher, so the
    route lengths differ by their rise."""
    return [((0.0, i * PITCH), (40.0 + 14.0 * n, 30.0 + i * PITCH * 1.5)) for i in range(n)]


def fan(n):
    top = ext.Component("top", technology=TECHNOLOGY)
    nets = [((device(top, a, 0), "P0", 0), (device(top, b, 180), "P0", 0)) for a, b in fan_ends(n)]
    return top, nets


def gds_lengths(top):
    """Route lengths by net key from the written layout, read back with klayout."""
    import klayout.db as kdb

    with tempfile.TemporaryDirectory() as folder:
        path = str(Path(folder) / "fan.gds")
        top.write_gds(path)
        layout = kdb.Layout()
        layout.read(path)
    layer = layout.layer(*CORE)
    regions = {}
    for instance in layout.top_cell().each_inst():
        found = re.fullmatch(r"route_auto_(\d+)(_\d+)?", instance.cell.name)
        if found:
            piece = kdb.Region(layout.begin_shapes(instance.cell_index, layer)).transformed(instance.cplx_trans)
            regions.setdefault(int(found.group(1)), kdb.Region()).insert(piece)
    return {key: r.merged().perimeter() * layout.dbu / 2 - CORE_WIDTH * r.merged().count()
            for key, r in regions.items()}


def ours(n):
    top, nets = fan(n)
    start = time.perf_counter()
    ext._route_auto(*route_args(top, nets, Factories()))
    plain = time.perf_counter() - start

    top, nets = fan(n)
    calls = []

    def measure(component):
        calls.append(component)
        return ext._route_length(component, CORE, None)

    start = time.perf_counter()
    stats = ext._route_auto(*route_args(top, nets, Factories(),
                                        matching=[(0, ext.PathLengthMatching(bends="equal"), 1.0,
                                                    measure)]))
    matched = time.perf_counter() - start
    (report,) = stats["matching"]
    measured = gds_lengths(top)
    error = max(abs(measured[k] - t) for k, t in enumerate(report["targets"]))
    print(f"{n:3d} nets  _route_auto {plain * 1e3:9.1f} ms, with matching {matched * 1e3:9.1f} ms  "
          f"measure calls {len(calls)}  handled {report['handled']}  "
          f"max |length - target| {error:.4f} (GDSII)  notes: {report['notes'][:60] or '-'}")


def peer(n):
    try:
        import kfactory as kf
    except ImportError:
        print(f"{n:3d} nets  kfactory not installed: peer skipped")
        return
    try:
        from loguru import logger  # the peer's log: its warnings would fill the report

        logger.remove()
    except ImportError:
        pass
    try:
        seconds, spread = peer_route(kf, n)
    except Exception as exc:  # the peer's interface differs between its releases
        print(f"{n:3d} nets  kfactory {kf.__version__}: {type(exc).__name__}: {exc}"[:160])
        return
    print(f"{n:3d} nets  kfactory {kf.__version__} route_bundle + PathLengthMatch {seconds * 1e3:9.1f} ms  "
          f"max |length - longest| {spread:.4f} (GDSII)")


def peer_route(kf, n):
    import klayout.db as kdb

    layer = kdb.LayerInfo(2, 0)
    kcl = kf.kcl
    c = kf.KCell(f"fan_{n}_{next(PEER_CELLS)}")
    bend = kf.cells.circular.bend_circular(width=CORE_WIDTH, radius=5, layer=layer)
    ports_a, ports_b = [], []
    for i, (a, b) in enumerate(fan_ends(n)):
        ports_a.append(c.create_port(name=f"a{i}", trans=kdb.Trans(0, False, kcl.to_dbu(a[0]), kcl.to_dbu(a[1])),
                                     width=kcl.to_dbu(CORE_WIDTH), layer_info=layer))
        ports_b.append(c.create_port(name=f"b{i}", trans=kdb.Trans(2, False, kcl.to_dbu(b[0]), kcl.to_dbu(b[1])),
                                     width=kcl.to_dbu(CORE_WIDTH), layer_info=layer))
    straight = functools.partial(kf.factories.straight.straight_dbu_factory(kcl), layer=layer)
    # Releases before 3 take the matching as a configuration of route_bundle, later ones as a
    # constraint on a named bundle.
    if hasattr(kf, "PathLengthMatch"):
        matching = {"route_name": "fan", "constraints": [kf.PathLengthMatch(route_name="fan")]}
    else:
        matching = {"path_length_matching_config": {}}
    start = time.perf_counter()
    kf.routing.optical.route_bundle(c, ports_a, ports_b, separation=kcl.to_dbu(PITCH / 2),
                                    straight_factory=straight, bend90_cell=bend, **matching)
    seconds = time.perf_counter() - start
    with tempfile.TemporaryDirectory() as folder:
        path = str(Path(folder) / "peer.gds")
        c.write(path)
        layout = kdb.Layout()
        layout.read(path)
    region = kdb.Region(layout.top_cell().begin_shapes_rec(layout.layer(2, 0))).merged()
    lengths = [p.perimeter() * layout.dbu / 2 - CORE_WIDTH for p in region.each()]
    return seconds, max(lengths) - min(lengths)


def dense_fan(n, bends):
    import kelvara as kr

    spec = TECHNOLOGY.ports["Strip"]
    top = kr.Component("top", technology=TECHNOLOGY)
    pad = kr.Component("pad", technology=TECHNOLOGY)
    pad.add((1, 0), kr.Rectangle((-2, -1), (0, 1)))
    pad.add_port(kr.Port((0, 0), 180, spec), "P0")
    left = [top.add_reference(kr.Reference(pad, (0, i * 10.0))) for i in range(n)]
    right = [top.add_reference(kr.Reference(pad, (150.0, i * 16.0), rotation=180)) for i in range(n)]
    nets = [((a, "P0"), (b, "P0")) for a, b in zip(left, right)]
    start = time.perf_counter()
    report = kr.route_auto(top, nets, radius=5, grid_size=1, matching=[kr.PathLengthMatching(bends=bends)])
    seconds = time.perf_counter() - start
    (matched,) = report.matching
    lengths = matched["lengths"]
    print(f"{n:3d} nets  dense fan, bends {bends:<11s} {seconds * 1e3:9.1f} ms  handled {matched['handled']!s:5s} "
          f"spread {max(lengths) - min(lengths):8.4f}  notes: {matched['notes'].split('; ')[0] or '-'}")


def dense_straights(n, bends):
    import kelvara as kr

    spec = TECHNOLOGY.ports["Strip"]
    routes = [kr.route(kr.Port((0, 10 * k), 180, spec), kr.Port((200 + 6 * k, 10 * k), 0, spec), radius=5)
              for k in range(n)]
    start = time.perf_counter()
    report = kr.match_path_lengths(routes, kr.PathLengthMatching(bends=bends), radius=5)
    seconds = time.perf_counter() - start
    lengths = report["lengths"]
    print(f"{n:3d} routes match_path_lengths, bends {bends:<11s} {seconds * 1e3:9.1f} ms  "
          f"handled {report['handled']!s:5s} spread {max(lengths) - min(lengths):8.4f}  "
          f"added bends {sorted(set(report['added_bends']))}  notes: {report['notes'].split('; ')[0]}")


def main() -> int:
    warnings.filterwarnings("ignore", "The following components have been renamed")
    for n in sys.argv[1:] and map(int, sys.argv[1:]) or (16, 64):
        ours(n)
        peer(n)
    for n in (8, 16, 32):
        for bends in ("free", "equal_added", "equal"):
            dense_fan(n, bends)
    for n in (4, 8, 16):
        for bends in ("free", "equal_added", "equal"):
            dense_straights(n, bends)
    return 0


if __name__ == "__main__":
    sys.exit(main())
