#!/usr/bin/env python3
"""route_auto under several values of one keyword over a battery of ordinary layouts.

Usage:
    PYTHONPATH=<tree>/python compare_route_defaults.py run out.jsonl [--jobs 4] [--keyword bend_cost]
        [--values 3,5,7,10] [--only PREFIX] [--radius R] [--bend45]
    compare_route_defaults.py table out.jsonl[,more.jsonl...] [--base 10]

`run` routes every layout of the battery once per value of the keyword (every other keyword at
its default but those the layout sets) and writes one JSON line per (layout, value): nets routed,
total length of the routed nets, 90-degree bends and S-bends per routed net, pairs of nets whose
drawn cores overlap, pairs whose drawn outlines on the port specification's other layers overlap,
and nets whose core overlaps an obstacle (shapely on the polygons), whether the matching group ended matched, and the router's time.
Layouts: two rows of ports facing each other (8 to 32 nets, 64 in a few, pitches 5, 10 and 20,
the far row shifted along and across, no block, one block under the bundle or three blocks), fans from a row
of one pitch to a row of another, radii 5, 10 and 20, grids 0.5, 1 and 2, and length-matching groups
"free", "equal" and "equal_added" over all nets. --only keeps the layouts whose name starts with
PREFIX, --radius those routed at that radius; --bend45 routes with a 45-degree bend of the layout's
radius as well.

`table` prints, per family of layouts and per value: layouts fully routed, nets routed, layouts
where the value routes fewer nets than the best value, the total length and the bends per net over
the layouts every value routes fully, overlaps, groups matched and the summed and median router
time, each time also as a ratio to the --base value's on the same layouts.
"""
import argparse
import json
import multiprocessing
import statistics
import sys
import time
import warnings

kr = TECH = SPEC = None


def _start():
    global kr, TECH, SPEC
    warnings.simplefilter("ignore")
    import kelvara
    kr = kelvara
    TECH = kr.basic_technology()
    SPEC = TECH.ports["Strip"]


# ---------------------------------------------------------------------------------------------
# Layouts


def _pad():
    pad = kr.Component("pad", technology=TECH)
    pad.add((1, 0), kr.Rectangle((-2, -1), (0, 1)))
    pad.add_port(kr.Port((0, 0), 180, SPEC), "P0")
    return pad


def two_rows(n, pitch, dx, dy, end_pitch=None):
    """n ports at x = 0 facing left and n at x = dx facing right, the far row shifted up by dy."""
    end_pitch = pitch if end_pitch is None else end_pitch
    top = kr.Component("top", technology=TECH)
    pad = _pad()
    left = [top.add_reference(kr.Reference(pad, (0, i * pitch))) for i in range(n)]
    right = [top.add_reference(kr.Reference(pad, (dx, dy + i * end_pitch), rotation=180)) for i in range(n)]
    return top, [((a, "P0"), (b, "P0")) for a, b in zip(left, right)]


def blocks(kind, n, pitch, dx, dy, end_pitch=None):
    """No block, one block reaching into the bundle from below half way along (as in the issue's
    layout), or that block, one reaching down into it from above a third of the way along and a
    small island in the bundle two thirds of the way along."""
    end_pitch = pitch if end_pitch is None else end_pitch
    if kind == "none":
        return []
    low = min(0.0, dy)
    high = max((n - 1) * pitch, dy + (n - 1) * end_pitch)
    made = [((dx / 2 - 5, low - 30), (dx / 2 + 5, low + 10))]
    if kind == "three":
        made.append(((dx / 3 - 5, high - 10), (dx / 3 + 5, high + 30)))
        middle = (low + high) / 2
        made.append(((2 * dx / 3 - 3, middle - 3), (2 * dx / 3 + 3, middle + 3)))
    return made


def battery():
    """(name, layout arguments, route_auto keywords) for every layout."""
    cases = []
    # Two rows: sizes, pitches, shifts and blocks at radius 5 on a 1 um grid; the layout
    # (pitch 10, shifted 200 along and 40 across) also with half a micrometre of clearance.
    for n in (8, 16, 32):
        for pitch in (5, 10, 20):
            for dx, dy in ((200, 40), (200, 0), (300, -60), (150, 100)):
                for block in ("none", "one", "three"):
                    for offset in ((0.0, 0.5) if (pitch, dx, dy) == (10, 200, 40) else (0.0,)):
                        cases.append((f"rows/{block}", dict(kind="rows", n=n, pitch=pitch, dx=dx, dy=dy, block=block),
                                      dict(radius=5, grid_size=1, collision_offset=offset)))
    for dx, dy in ((200, 40), (300, -60)):
        for block in ("none", "one"):
            cases.append(("rows64", dict(kind="rows", n=64, pitch=10, dx=dx, dy=dy, block=block),
                          dict(radius=5, grid_size=1, collision_offset=0.5)))
    # Radius 10 and grids 0.5 and 2.
    for n in (8, 16, 32):
        for pitch in (10, 20):
            for dx, dy in ((200, 40), (300, -60)):
                for block in ("none", "one"):
                    cases.append(("rows/radius10", dict(kind="rows", n=n, pitch=pitch, dx=dx, dy=dy, block=block),
                                  dict(radius=10, grid_size=1)))
                    for grid in (0.5, 2):
                        cases.append((f"rows/grid{grid}", dict(kind="rows", n=n, pitch=pitch, dx=dx, dy=dy,
                                                               block=block), dict(radius=5, grid_size=grid)))
    # Bends larger than 10 grid steps.
    for n in (8, 16):
        for pitch in (20, 40):
            for dx, dy in ((400, 0), (400, 100)):
                for block in ("none", "one"):
                    cases.append(("rows/radius20", dict(kind="rows", n=n, pitch=pitch, dx=dx, dy=dy, block=block),
                                  dict(radius=20, grid_size=1)))
    # Fans from one pitch to another, as in the routing tests.
    for n in (8, 16, 32):
        for pitch, end_pitch, length in ((10, 16, 150), (10, 30, 200), (5, 10, 150), (20, 10, 200), (10, 10, 150)):
            for block in ("none", "one"):
                for radius in (5, 10):
                    cases.append((f"fan/{block}", dict(kind="fan", n=n, pitch=pitch, end_pitch=end_pitch, dx=length,
                                                       dy=0, block=block), dict(radius=radius, grid_size=1)))
    # Length matching over all nets.
    for bends in ("free", "equal", "equal_added"):
        for min_gap in (None, 2.0):
            for n in (8, 16, 32):
                for block in ("none", "one"):
                    cases.append((f"match/{bends}", dict(kind="rows", n=n, pitch=10, dx=200, dy=40, block=block,
                                                         matching=bends, min_gap=min_gap),
                                  dict(radius=5, grid_size=1, collision_offset=0.5)))
            for n in (8, 16):
                for end_pitch, length in ((16, 150), (30, 200)):
                    cases.append((f"match/{bends}", dict(kind="fan", n=n, pitch=10, end_pitch=end_pitch, dx=length,
                                                         dy=0, block="none", matching=bends, min_gap=min_gap),
                                  dict(radius=5, grid_size=1, collision_offset=0.5 if min_gap is None else 1.0)))
    return cases


# ---------------------------------------------------------------------------------------------
# One run


def overlaps(routes, obstacles):
    """Per layer of the port specification (the core first), the pairs of nets whose drawn
    polygons overlap; and the nets whose core overlaps an obstacle."""
    import shapely
    from shapely.geometry import Polygon
    layers = list(dict.fromkeys(tuple(layer) for _, _, layer in SPEC.path_profiles))
    blocked = shapely.union_all([shapely.box(*a, *b) for a, b in obstacles]) if obstacles else None
    counts, hits = [], 0
    for layer in layers:
        shapes = [shapely.union_all([Polygon(s.to_polygon().vertices).buffer(0)
                                     for r in pieces for s in r.get_structures(layer, depth=-1)])
                  for pieces in routes]
        tree = shapely.STRtree(shapes)
        pairs = 0
        for i, shape in enumerate(shapes):
            if shape.is_empty:
                continue
            pairs += sum(int(j) > i and shape.intersection(shapes[j]).area > 1e-6 for j in tree.query(shape))
        counts.append(pairs)
        if blocked is not None and layer == layers[0]:
            hits += sum(shape.intersection(blocked).area > 1e-6 for shape in shapes)
    return counts, hits


def run_case(job):
    name, layout, keywords, keyword, value, bend45 = job
    if kr is None:
        _start()
    if layout["kind"] == "rows":
        top, nets = two_rows(layout["n"], layout["pitch"], layout["dx"], layout["dy"])
        placed = blocks(layout["block"], layout["n"], layout["pitch"], layout["dx"], layout["dy"])
    else:
        top, nets = two_rows(layout["n"], layout["pitch"], layout["dx"], 0, layout["end_pitch"])
        placed = blocks(layout["block"], layout["n"], layout["pitch"], layout["dx"], 0, layout["end_pitch"])
    kwargs = dict(keywords)
    kwargs[keyword] = value
    if bend45:
        kwargs["bend45"] = kr.bend_section(port_spec=SPEC, angle=45, radius=kwargs["radius"])
    if placed:
        kwargs["obstacles"] = [kr.Rectangle(a, b) for a, b in placed]
    if layout.get("matching"):
        kwargs["matching"] = [kr.PathLengthMatching(bends=layout["matching"], min_gap=layout["min_gap"])]
    start = time.perf_counter()
    try:
        report = kr.route_auto(top, nets, **kwargs)
    except Exception as e:  # noqa: BLE001 - a failing call is a result too
        return dict(name=name, layout=layout, keywords=keywords, value=value, error=f"{type(e).__name__}: {e}")
    wall = time.perf_counter() - start
    lengths, bends, s_bends = [], [], []
    for net, pieces in zip(report.nets, report.routes):
        if not net["success"]:
            continue
        lengths.append(sum(kr.extension._route_length(r.component, None, SPEC) for r in pieces))
        names = [p.component.name for r in pieces for p in r.component.references]
        bends.append(names.count("bend"))
        s_bends.append(names.count("s_bend"))
    pairs, hits = overlaps(report.routes, placed)
    result = dict(name=name, layout=layout, keywords=keywords, value=value, n=len(nets), routed=report.routed,
                  length=sum(lengths), bends=sum(bends), s_bends=sum(s_bends), core_overlaps=pairs[0],
                  outline_overlaps=sum(pairs[1:]), obstacle_hits=hits,
                  seconds=report.seconds, wall=wall)
    if report.matching:
        result["matched"] = bool(report.matching[0]["handled"])
    return result


def run(path, jobs, keyword, values, only, radius, bend45):
    cases = [c for c in battery() if c[0].startswith(only or "") and radius in (None, c[2]["radius"])]
    work = [(name, layout, keywords, keyword, value, bend45) for name, layout, keywords in cases for value in values]
    # Small layouts first: a run cut short still holds every value of the small ones.
    work.sort(key=lambda j: j[1]["n"])
    with multiprocessing.Pool(jobs, initializer=_start) as pool, open(path, "w") as out:
        for done, result in enumerate(pool.imap_unordered(run_case, work), 1):
            out.write(json.dumps(result) + "\n")
            out.flush()
            if done % 50 == 0:
                print(f"{done} of {len(work)}", file=sys.stderr)


# ---------------------------------------------------------------------------------------------
# Table


def _key(result):
    return json.dumps([result["layout"], result["keywords"]], sort_keys=True)


def table(paths, base):
    results = [json.loads(line) for path in paths.split(",") for line in open(path)]
    errors = [r for r in results if "error" in r]
    for r in errors:
        print("error", r["name"], r["layout"], r["value"], r["error"])
    results = [r for r in results if "error" not in r]
    values = sorted({r["value"] for r in results}, key=lambda v: (v is None, v or 0))
    by_layout = {}
    for r in results:
        by_layout.setdefault(_key(r), {})[r["value"]] = r
    for r in results:
        # Layouts at another radius than 5 are a family of their own.
        if r["keywords"]["radius"] != 5 and "radius" not in r["name"]:
            r["name"] += f"/r{r['keywords']['radius']:g}"
    families = sorted({r["name"] for r in results})
    header = ("family", "value", "layouts", "full", "nets", "fewer", "more", "length", "bends/net", "s-bends/net",
              "core overlaps", "outline overlaps", "hits", "matched", "time s", "time ratio", "median ms")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for family in families + ["all"]:
        layouts = [v for v in by_layout.values() if family == "all" or next(iter(v.values()))["name"] == family]
        layouts = [v for v in layouts if set(v) == set(values)]
        if not layouts:
            continue
        # Lengths and bends only where every value routes every net: the same routes are compared.
        common = [v for v in layouts if all(r["routed"] == r["n"] for r in v.values())]
        base_length = sum(v[base]["length"] for v in common) or 1.0
        base_time = sum(v[base]["seconds"] for v in layouts) or 1.0
        for value in values:
            mine = [v[value] for v in layouts]
            best = [max(r["routed"] for r in v.values()) for v in layouts]
            nets_common = sum(v[value]["n"] for v in common) or 1
            matched = [r["matched"] for r in mine if "matched" in r]
            row = (family, value, len(mine), sum(r["routed"] == r["n"] for r in mine),
                   f"{sum(r['routed'] for r in mine)}/{sum(r['n'] for r in mine)}",
                   sum(r["routed"] < b for r, b in zip(mine, best)),
                   sum(r["routed"] > v[base]["routed"] for r, v in zip(mine, layouts)),
                   f"{sum(v[value]['length'] for v in common) / base_length:.4f}",
                   f"{sum(v[value]['bends'] for v in common) / nets_common:.2f}",
                   f"{sum(v[value]['s_bends'] for v in common) / nets_common:.2f}",
                   sum(r["core_overlaps"] for r in mine), sum(r["outline_overlaps"] for r in mine),
                   sum(r["obstacle_hits"] for r in mine),
                   f"{sum(matched)}/{len(matched)}" if matched else "-",
                   f"{sum(r['seconds'] for r in mine):.1f}",
                   f"{sum(r['seconds'] for r in mine) / base_time:.2f}",
                   f"{1000 * statistics.median(r['seconds'] for r in mine):.1f}")
            print("| " + " | ".join(str(x) for x in row) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    run_parser = sub.add_parser("run")
    run_parser.add_argument("out")
    run_parser.add_argument("--jobs", type=int, default=4)
    run_parser.add_argument("--keyword", default="bend_cost")
    run_parser.add_argument("--values", default="3,5,7,10")
    run_parser.add_argument("--only", default="")
    run_parser.add_argument("--radius", type=float, default=None)
    run_parser.add_argument("--bend45", action="store_true")
    table_parser = sub.add_parser("table")
    table_parser.add_argument("path")
    table_parser.add_argument("--base", default="10")
    args = parser.parse_args()
    if args.command == "run":
        values = [json.loads(v) for v in args.values.split(",")]
        run(args.out, args.jobs, args.keyword, values, args.only, args.radius, args.bend45)
    else:
        table(args.path, json.loads(args.base))


if __name__ == "__main__":
    main()
