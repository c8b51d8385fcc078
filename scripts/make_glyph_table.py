#!/usr/bin/env python3
"""Builds the glyph table of the built-in typefaces from its drawings.

Usage: make_glyph_table.py [--check]

Reads data/glyph_drawings.txt and writes data/glyph_table.json (the form that
scripts/check_glyph_table.py checks) and src/geometry/glyph_table_data.cpp (the C++ table).
With --check nothing is written; the script fails when either output is out of date or the
table breaks a rule.

Drawing format. "glyph C y=Y [w=W]" starts the cell drawing of character C: the rows that follow
(top row first) are cells of 5000 x 5000 design units whose bottom row starts at height Y; W, when
given, moves the right edge of the last column. Cells: "." empty, "#" full, "n" full in typeface 1
and empty in typeface 0 (the notch that opens a counter), and the half cells "J" (lower right
half), "L" (lower left), "F" (upper left) and "7" (upper right). "shape C [face]" starts a glyph
given as rings: lines "P x,y x,y ..." (exterior, counter-clockwise) and "H x,y ..." (hole of
the preceding exterior), coordinates in hundreds of design units; face 0 or 1 limits the shape to
that typeface. Blank lines and lines starting with "%%" are ignored.
"""
import json
import pathlib
import sys
from fractions import Fraction

import check_glyph_table as rules

ROOT = pathlib.Path(__file__).resolve().parents[1]
DRAWINGS = ROOT / "data" / "glyph_drawings.txt"
TABLE = ROOT / "data" / "glyph_table.json"
SOURCE = ROOT / "src" / "geometry" / "glyph_table_data.cpp"
CELL = 5000


def parse_drawings(text):
    """Returns {char: ["cells", y, w, rows] or {face: [polygons]}}."""
    glyphs = {}
    current = None
    for raw in text.splitlines():
        line = raw.rstrip()
        if not line or line.startswith("%%"):
            continue
        words = line.split()
        if words[0] == "glyph":
            opts = dict(w.split("=") for w in words[2:])
            current = ["cells", int(opts["y"]), int(opts["w"]) if "w" in opts else None, []]
            glyphs[words[1]] = current
        elif words[0] == "shape":
            faces = [int(words[2])] if len(words) > 2 else [0, 1]
            entry = glyphs.setdefault(words[1], {})
            current = []
            for f in faces:
                entry[f] = current
        elif current and current[0] == "cells":
            current[3].append(line)
        elif words[0] in ("P", "H"):
            ring = [[int(Fraction(v) * 100) for v in p.split(",")] for p in words[1:]]
            if words[0] == "P":
                current.append({"exterior": ring, "holes": []})
            else:
                current[-1]["holes"].append(ring)
        else:
            raise SystemExit(f"unexpected line: {line}")
    return glyphs


def cell_triangles(ch, x0, y0, x1, y1):
    bl, br, tr, tl = (x0, y0), (x1, y0), (x1, y1), (x0, y1)
    return {
        "#": [[bl, br, tr, tl]],
        "n": [[bl, br, tr, tl]],
        "J": [[bl, br, tr]],
        "L": [[bl, br, tl]],
        "F": [[bl, tr, tl]],
        "7": [[br, tr, tl]],
    }.get(ch, [])


def area2(ring):
    return rules.area2(ring)


def cross(o, a, b):
    return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0])


def trace(rows, y, w, face):
    """Outlines of the filled cells: rings with the filled region on the left."""
    n = len(rows)
    cols = max(len(r) for r in rows)
    xs = [c * CELL for c in range(cols + 1)]
    if w is not None:
        xs[-1] = w
    edges = {}
    for r, row in enumerate(rows):
        yb = y + (n - 1 - r) * CELL
        for c, ch in enumerate(row):
            if ch == "n" and face == 0:
                continue
            for poly in cell_triangles(ch, xs[c], yb, xs[c + 1], yb + CELL):
                for i in range(len(poly)):
                    a, b = poly[i], poly[(i + 1) % len(poly)]
                    if (b, a) in edges:
                        del edges[(b, a)]
                    else:
                        edges[(a, b)] = True
    # Split every edge at the vertices lying on it, so that matching edges cancel.
    points = {p for e in edges for p in e}
    changed = True
    while changed:
        changed = False
        for (a, b) in list(edges):
            for p in points:
                if p != a and p != b and cross(a, b, p) == 0 and \
                        min(a[0], b[0]) <= p[0] <= max(a[0], b[0]) and min(a[1], b[1]) <= p[1] <= max(a[1], b[1]):
                    del edges[(a, b)]
                    for e in ((a, p), (p, b)):
                        if (e[1], e[0]) in edges:
                            del edges[(e[1], e[0])]
                        else:
                            edges[e] = True
                    changed = True
                    break
    out = {}
    for a, b in edges:
        out.setdefault(a, []).append(b)
    rings = []
    while out:
        start = next(iter(out))
        ring = [start]
        prev, cur = None, start
        while True:
            choices = out[cur]
            if prev is None or len(choices) == 1:
                nxt = choices[0]
            else:
                # Leftmost turn keeps rings that touch at a corner apart.
                din = (cur[0] - prev[0], cur[1] - prev[1])

                def key(q):
                    import math
                    d = (q[0] - cur[0], q[1] - cur[1])
                    return math.atan2(din[0] * d[1] - din[1] * d[0], din[0] * d[0] + din[1] * d[1])
                nxt = max(choices, key=key)
            choices.remove(nxt)
            if not choices:
                del out[cur]
            prev, cur = cur, nxt
            if cur == start:
                break
            ring.append(cur)
        rings.append(simplify(ring))
    return rings


def simplify(ring):
    changed = True
    while changed and len(ring) > 3:
        changed = False
        for i in range(len(ring)):
            p, q, r = ring[i - 1], ring[i], ring[(i + 1) % len(ring)]
            dot = (q[0] - p[0]) * (r[0] - q[0]) + (q[1] - p[1]) * (r[1] - q[1])
            if cross(p, q, r) == 0 and dot > 0:
                del ring[i]
                changed = True
                break
    return ring


def canonical(ring):
    k = min(range(len(ring)), key=lambda i: (ring[i][0], -ring[i][1]))
    return [list(p) for p in ring[k:] + ring[:k]]


def inside(p, ring):
    """Even-odd test of a point not on the ring."""
    result = False
    n = len(ring)
    for i in range(n):
        a, b = ring[i], ring[(i + 1) % n]
        if (a[1] > p[1]) != (b[1] > p[1]):
            x = a[0] + Fraction(p[1] - a[1]) * (b[0] - a[0]) / (b[1] - a[1])
            if p[0] < x:
                result = not result
    return result


def assemble(rings):
    exteriors = [r for r in rings if area2(r) > 0]
    holes = [r for r in rings if area2(r) < 0]
    polys = [{"exterior": canonical(e), "holes": []} for e in exteriors]
    for h in holes:
        a, b = h[0], h[1]
        # A point just right of the first edge lies in the hole's open region.
        mid = (Fraction(a[0] + b[0], 2) + Fraction(b[1] - a[1], 1000), Fraction(a[1] + b[1], 2) - Fraction(b[0] - a[0], 1000))
        owners = [i for i, e in enumerate(exteriors) if inside(mid, e)]
        owner = min(owners, key=lambda i: area2(exteriors[i]))
        polys[owner]["holes"].append(canonical(h))
    for p in polys:
        p["holes"].sort(key=lambda h: (-max(v[1] for v in h), min(v[0] for v in h)))
    polys.sort(key=lambda p: (min(v[0] for v in p["exterior"]), min(v[1] for v in p["exterior"])))
    return polys


def build_glyph(entry, face):
    if isinstance(entry, dict):
        return json.loads(json.dumps(entry[face]))
    _, y, w, rows = entry
    return assemble(trace(rows, y, w, face))


def pad_candidates(glyph):
    """Edges that can take one more collinear vertex: (ring, index, midpoint)."""
    best = None
    for poly in glyph:
        for ring in [poly["exterior"]] + poly["holes"]:
            for i in range(len(ring)):
                a, b = ring[i], ring[(i + 1) % len(ring)]
                if a[0] == b[0] or a[1] == b[1]:
                    length = abs(a[0] - b[0]) + abs(a[1] - b[1])
                    if length >= 10000 and (best is None or length > best[0]):
                        k = 0 if a[1] == b[1] else 1
                        m = (a[k] + b[k]) // 2 // 2500 * 2500
                        mid = list(a)
                        mid[k] = m
                        best = (length, ring, i, mid)
    return best


def pad(glyphs, count):
    """Adds count collinear vertices, one per glyph per round, on the longest straight edges."""
    while count > 0:
        progress = False
        for g in glyphs:
            if count == 0:
                break
            c = pad_candidates(g)
            if c is None:
                continue
            _, ring, i, mid = c
            ring.insert(i + 1, mid)
            count -= 1
            progress = True
        if not progress:
            raise SystemExit("no edge left for padding")


def vertex_count(glyph):
    return sum(len(p["exterior"]) + sum(len(h) for h in p["holes"]) for p in glyph)


def build_table():
    drawings = parse_drawings(DRAWINGS.read_text())
    missing = [chr(c) for c in range(33, 127) if chr(c) not in drawings]
    if missing:
        raise SystemExit("no drawing for " + " ".join(missing))
    fixed = {c for (_, c) in rules.TELLING}
    faces = [[build_glyph(drawings[chr(33 + i)], f) for i in range(94)] for f in (0, 1)]
    common = [i for i in range(94) if chr(33 + i) not in rules.HOLE_GLYPHS]
    special = [i for i in range(94) if chr(33 + i) in rules.HOLE_GLYPHS]
    raw = [sum(vertex_count(g) for g in face) for face in faces]
    need = [rules.TOTALS[f]["vertices"] - raw[f] for f in (0, 1)]
    shared = max(0, min(need))
    pad([faces[0][i] for i in common if chr(33 + i) not in fixed], shared)
    for i in common:
        faces[1][i] = json.loads(json.dumps(faces[0][i]))
    for f in (0, 1):
        pad([faces[f][i] for i in special if chr(33 + i) not in fixed], need[f] - shared)
    return {"typefaces": faces}, raw


def cpp_source(table):
    lines = [
        "// Generated by scripts/make_glyph_table.py from data/glyph_drawings.txt; do not edit.",
        "// Per typeface and glyph (codes 33 to 126): polygon count; per polygon: ring count (the",
        "// exterior, then the holes); per ring: point count, then x, y pairs in design units.",
        '#include "geometry/glyph_table.h"',
        "",
        "namespace velt {",
        "",
        "const int32_t glyph_table_data[] = {",
    ]
    for f, face in enumerate(table["typefaces"]):
        lines.append(f"    // typeface {f}")
        for i, glyph in enumerate(face):
            vals = [len(glyph)]
            for poly in glyph:
                rings = [poly["exterior"]] + poly["holes"]
                vals.append(len(rings))
                for ring in rings:
                    vals.append(len(ring))
                    for x, y in ring:
                        vals += [x, y]
            c = chr(33 + i)
            name = {"\\": "backslash"}.get(c, c)
            lines.append(f"    /* {name} */ " + ", ".join(str(v) for v in vals) + ",")
    lines += ["};", "", "const size_t glyph_table_size = sizeof(glyph_table_data) / sizeof(glyph_table_data[0]);",
              "", "}  // namespace velt", ""]
    return "\n".join(lines)


def main():
    check_only = "--check" in sys.argv[1:]
    table, raw = build_table()
    errors = rules.check(table)
    for e in errors:
        print(e)
    text = json.dumps(table, separators=(",", ":")) + "\n"
    source = cpp_source(table)
    if check_only:
        stale = [p.name for p, t in ((TABLE, text), (SOURCE, source)) if not p.exists() or p.read_text() != t]
        for name in stale:
            print(f"{name} is out of date; run scripts/make_glyph_table.py")
        return 1 if errors or stale else 0
    print(f"drawn vertices: typeface 0 {raw[0]}, typeface 1 {raw[1]}")
    if errors:
        return 1
    TABLE.write_text(text)
    SOURCE.write_text(source)
    return 0


if __name__ == "__main__":
    sys.exit(main())
