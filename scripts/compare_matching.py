#!/usr/bin/env python3
"""Matching results of one build over a table of fans and bundles, and the comparison of two builds.

Usage:
    PYTHONPATH=<tree A>/python compare_matching.py run a.jsonl [PART PARTS]
    PYTHONPATH=<tree B>/python compare_matching.py run b.jsonl [PART PARTS]
    compare_matching.py compare a.jsonl[,a2.jsonl...] b.jsonl[,b2.jsonl...]

`run` writes one JSON line per case (route_auto on fans of 4 to 16 nets and on two rows of ports
offset across the bundle, match_path_lengths on built routes) with the group's handled flag, lengths, bends and notes (and, for a matched fan,
what shapely finds on its drawn cores, printed for newly matched groups but not compared); PART of PARTS runs every
PARTS-th case only, so that a few processes can share the table. `compare` reads the lines of
each side (several files joined by commas) and exits with status 1 when a group that matched in A
gives other lengths, bends or notes in B, or a case fails in either; the counts of groups newly
matched and still unmatched are printed beside.
"""
import json
import sys
import warnings

TECH = SPEC = kr = None


def fan(n, pitch, end_pitch, length, shift=0):
    top = kr.Component("top", technology=TECH)
    pad = kr.Component("pad", technology=TECH)
    pad.add((1, 0), kr.Rectangle((-2, -1), (0, 1)))
    pad.add_port(kr.Port((0, 0), 180, SPEC), "P0")
    left = [top.add_reference(kr.Reference(pad, (0, i * pitch))) for i in range(n)]
    right = [top.add_reference(kr.Reference(pad, (length, shift + i * end_pitch), rotation=180)) for i in range(n)]
    return top, [((a, "P0"), (b, "P0")) for a, b in zip(left, right)]


def rounded(v):
    return [round(x, 3) for x in v]


def auto_cases():
    for n in (4, 8, 12, 16):
        for pitch, end_pitch in ((10, 16), (10, 10), (15, 25), (10, 30)):
            for length in (150, 200, 300):
                for bends in ("free", "equal_added", "equal"):
                    for extra in ("plain", "block", "gap"):
                        if n == 16 and length == 300 and extra != "plain":
                            continue
                        yield ("auto", n, pitch, end_pitch, length, bends, extra)


def rows_cases():
    # Two rows of ports, the far row shifted across the bundle, with and without a block under it.
    for n in (8, 16):
        for bends in ("free", "equal_added", "equal"):
            for min_gap in (None, 2.0):
                for block in (True, False):
                    yield ("rows", n, bends, min_gap, block)


def run_rows(case):
    _, n, bends, min_gap, block = case
    top, nets = fan(n, 10, 10, 200, shift=40)
    group = kr.PathLengthMatching(bends=bends, min_gap=min_gap)
    obstacles = [kr.Rectangle((95, -30), (105, 10))] if block else None
    report = kr.route_auto(top, nets, radius=5, grid_size=1, obstacles=obstacles, matching=[group],
                           collision_offset=0.5)
    return auto_result(report)


def auto_result(report):
    (m,) = report.matching
    result = dict(handled=m["handled"], lengths=rounded(m["lengths"]), added=list(m["added_bends"]),
                  census=[sorted(c.items()) for c in m["bend_census"]], notes=m["notes"], routed=report.routed)
    if m["handled"]:
        result["check"] = drawn_check(report.routes, m["lengths"])
    return result


def run_auto(case):
    _, n, pitch, end_pitch, length, bends, extra = case
    top, nets = fan(n, pitch, end_pitch, length)
    group = kr.PathLengthMatching(bends=bends, min_gap=2.5 if extra == "gap" else None)
    kwargs = dict(radius=5, grid_size=1, matching=[group])
    if extra == "block":
        kwargs["obstacles"] = [kr.Polygon([(40, -60), (110, -60), (110, -40), (40, -40)])]
        kwargs["collision_offset"] = 0.5
    if extra == "gap":
        kwargs["collision_offset"] = 1.25
    return auto_result(kr.route_auto(top, nets, **kwargs))


def drawn_check(routes, lengths, **depth):
    """What shapely finds on the drawn cores of a matched group: overlapping pairs, the closest two
    cores, and the largest difference between a drawn centre line (area over width) and the
    reported length. Kept beside the result, not compared."""
    import shapely
    from shapely.geometry import Polygon
    layer = tuple(SPEC.path_profiles[0][2])
    cores = [shapely.union_all([Polygon(s.to_polygon().vertices).buffer(0)
                                for r in pieces for s in r.get_structures(layer, **depth)]) for pieces in routes]
    pairs = [(a, b) for i, a in enumerate(cores) for b in cores[i + 1:]]
    return dict(overlaps=sum(a.intersection(b).area > 1e-9 for a, b in pairs),
                closest=round(min((a.distance(b) for a, b in pairs), default=0.0), 3),
                length_error=round(max(abs(c.area / SPEC.path_profiles[0][0] - v) for c, v in zip(cores, lengths)), 3))


def geometry_cases():
    for n in (3, 4, 8, 16):
        for pitch in (10, 15, 30):
            for bends in ("free", "equal_added", "equal"):
                yield ("geometry", n, pitch, bends)
    # Straight routes whose ends step out along the bundle, with and without a block below it.
    for n in (8, 12, 16):
        for step in (4, 6):
            for bends in ("free", "equal_added", "equal"):
                for extra in ("plain", "block"):
                    yield ("geometry", n, 10, bends, step, extra)


def run_geometry(case):
    _, n, pitch, bends = case[:4]
    step, extra = case[4:] if len(case) > 4 else (None, "plain")
    routes = []
    for i in range(n):
        y = i * pitch
        if step is None:
            end = (300, y + 4 * i)
        else:
            end = (200 + step * i, y)
        routes.append(kr.route(kr.Port((0, y), 180, SPEC), kr.Port(end, 0, SPEC), radius=5))
    group = kr.PathLengthMatching(bends=bends)
    obstacles = [kr.Polygon([(60, -60), (140, -60), (140, -40), (60, -40)])] if extra == "block" else ()
    report = kr.match_path_lengths(routes, group, radius=5, obstacles=obstacles)
    lengths = [kr.extension._route_length(r, None, SPEC) for r in routes]
    result = dict(handled=report["handled"], lengths=rounded(lengths), notes=report.get("notes", ""))
    if report["handled"]:
        result["check"] = drawn_check([[r] for r in routes], lengths, depth=-1)
    return result


def run(path, part, parts):
    global kr, TECH, SPEC
    warnings.simplefilter("ignore")
    import kelvara
    kr = kelvara
    TECH = kr.basic_technology()
    SPEC = TECH.ports["Strip"]
    cases = list(auto_cases()) + list(geometry_cases()) + list(rows_cases())
    with open(path, "w") as out:
        for k, case in enumerate(cases):
            if k % parts != part:
                continue
            try:
                result = dict(auto=run_auto, geometry=run_geometry, rows=run_rows)[case[0]](case)
            except Exception as e:  # noqa: BLE001 - a failing case is a result too
                result = dict(error=f"{type(e).__name__}: {e}")
            out.write(json.dumps(dict(case=case, result=result)) + "\n")
            out.flush()


def load(paths):
    results = {}
    for path in paths:
        with open(path) as lines:
            for line in lines:
                record = json.loads(line)
                results[tuple(record["case"])] = record["result"]
    return results


def compare(base_path, new_path):
    base, new = load(base_path.split(",")), load(new_path.split(","))
    counts = dict(matched_same=0, matched_changed=0, newly_matched=0, still_unmatched=0, errors=0, missing=0)
    for case, before in base.items():
        after = new.get(case)
        if after is None:
            counts["missing"] += 1
        elif "error" in before or "error" in after:
            counts["errors"] += 1
            print("error", case, before.get("error"), after.get("error"))
        elif before["handled"]:
            same = {k: v for k, v in after.items() if k != "check"} == {k: v for k, v in before.items() if k != "check"}
            counts["matched_same" if same else "matched_changed"] += 1
            if not same:
                print("changed", case, before, after)
        elif after["handled"]:
            counts["newly_matched"] += 1
            print("newly matched", case, after.get("check", ""))
        else:
            counts["still_unmatched"] += 1
    print(len(base), "cases:", counts)
    return counts["matched_changed"] == 0 and counts["errors"] == 0


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "run":
        run(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 0, int(sys.argv[4]) if len(sys.argv) > 4 else 1)
    elif len(sys.argv) == 4 and sys.argv[1] == "compare":
        sys.exit(0 if compare(sys.argv[2], sys.argv[3]) else 1)
    else:
        sys.exit(__doc__)
