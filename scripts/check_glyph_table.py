#!/usr/bin/env python3
"""Checks a glyph table against the rules the built-in typefaces must meet.

Usage: check_glyph_table.py TABLE.json

The table is a JSON object {"typefaces": [T0, T1]}; each typeface is a list of 94 glyphs
(character codes 33 to 126 in order), each glyph a list of polygons {"exterior": [[x, y], ...],
"holes": [[[x, y], ...], ...]} in design units (100000 per user unit). Exits with status 1 and
one line per violation when a rule is broken.
"""
import json
import math
import sys

SPACING = 14000
LINE_HEIGHT = 110000

WIDTHS = {
    10000: "! ' , . : ; ` i |",
    20000: "[ ] j l",
    25000: "( ) { }",
    30000: '" / 1 I \\ f t',
    35000: "J n u v y",
    40000: "% 4 < > E F L a b c d e g h k o p q r s x z",
    42500: "D",
    45000: "0 2 3 5 6 7 8 9 A B C G H K O P R S U V X Y",
    47500: "?",
    50000: "$ * + - = N Q T Z ^ _ m w ~",
    52500: "&",
    55000: "@",
    60000: "M W",
    65000: "#",
}

EXTENTS = {
    (0, 65000): "g p q",
    (0, 75000): "j",
    (10000, 30000): ",",
    (10000, 55000): ";",
    (10000, 65000): "y",
    (10000, 85000): "Q",
    (10000, 95000): "$ ( ) / [ \\ ] { | }",
    (20000, 30000): ". _",
    (20000, 55000): ":",
    (20000, 65000): "a c e m n o r s u v w x z",
    (20000, 75000): "i",
    (20000, 85000): "! # % & 0 1 2 3 4 5 6 7 8 9 ? @ A B C D E F G H I J K L M N O P "
                    "R S T U V W X Y Z b d f h k l t",
    (25000, 75000): "+ < >",
    (35000, 55000): "~",
    (35000, 65000): "=",
    (35000, 85000): "*",
    (45000, 55000): "-",
    (46300, 77500): "^",
    (60000, 90000): "\" '",
    (70000, 95000): "`",
}

TWO_POLYGONS = set('!":;=?ij')
HOLE_GLYPHS = set("#$&0689ABDOPQRabdegopq")
TWO_HOLES = set("$&8B")

TELLING = {
    (None, "!"): [
        {"exterior": [[0, 30000], [0, 20000], [10000, 20000], [10000, 30000]], "holes": []},
        {"exterior": [[0, 85000], [0, 40000], [10000, 40000], [10000, 85000]], "holes": []},
    ],
    (None, "-"): [{"exterior": [[0, 55000], [0, 45000], [50000, 45000], [50000, 55000]], "holes": []}],
    (1, "O"): [{
        "exterior": [[32500, 85000], [12500, 85000], [0, 72500], [0, 32500], [12500, 20000],
                     [32500, 20000], [45000, 32500], [45000, 72500]],
        "holes": [[[35000, 37500], [27500, 30000], [17500, 30000], [10000, 37500], [10000, 67500],
                   [17500, 75000], [27500, 75000], [35000, 67500]]],
    }],
    (0, "O"): [{
        "exterior": [[27500, 20000], [32500, 20000], [45000, 32500], [45000, 72500], [32500, 85000],
                     [12500, 85000], [0, 72500], [0, 32500], [12500, 20000], [17500, 20000],
                     [17500, 30000], [10000, 37500], [10000, 67500], [17500, 75000], [27500, 75000],
                     [35000, 67500], [35000, 37500], [27500, 30000]],
        "holes": [],
    }],
}

TOTALS = {0: {"polygons": 105, "vertices": 1389, "with_holes": 0, "holes": 0},
          1: {"polygons": 104, "vertices": 1314, "with_holes": 22, "holes": 26}}


def table_of(spec):
    out = {}
    for key, chars in spec.items():
        for c in chars.split():
            out[c] = key
    return out


def area2(ring):
    return sum(ring[i][0] * ring[(i + 1) % len(ring)][1] - ring[(i + 1) % len(ring)][0] * ring[i][1]
               for i in range(len(ring)))


def snap(v, g=100):
    return math.floor(v / g + 0.5) * g


# The only design coordinates allowed off the 1250 lattice, and the glyph allowed to use them.
OFF_LATTICE = {"3": (16750, 30500)}


def check_ring(name, ring, errors, off_lattice=()):
    n = len(ring)
    if n < 3:
        errors.append(f"{name}: fewer than 3 vertices")
        return
    for i in range(n):
        p, q, r = ring[i - 1], ring[i], ring[(i + 1) % n]
        for v in q:
            if v % 250:
                errors.append(f"{name}: coordinate {v} not a multiple of 250")
            elif v % 1250 and v not in off_lattice:
                errors.append(f"{name}: coordinate {v} not a multiple of 1250")
        if q == r:
            errors.append(f"{name}: repeated vertex {q}")
            continue
        if math.dist(q, r) < 2500:
            errors.append(f"{name}: edge {q}-{r} shorter than 2500")
        ax, ay = q[0] - p[0], q[1] - p[1]
        bx, by = r[0] - q[0], r[1] - q[1]
        if (ax, ay) != (0, 0) and (bx, by) != (0, 0):
            turn = math.degrees(abs(math.atan2(ax * by - ay * bx, ax * bx + ay * by)))
            if turn > 90.0 * 1.01:
                errors.append(f"{name}: turning angle {turn:.1f} at {q}")


def check(table):
    errors = []
    widths, extents = table_of(WIDTHS), table_of(EXTENTS)
    faces = table["typefaces"]
    if len(faces) != 2:
        return ["expected 2 typefaces"]
    for f, glyphs in enumerate(faces):
        if len(glyphs) != 94:
            errors.append(f"typeface {f}: {len(glyphs)} glyphs")
            continue
        totals = {"polygons": 0, "vertices": 0, "with_holes": 0, "holes": 0}
        for i, polygons in enumerate(glyphs):
            c = chr(33 + i)
            name = f"typeface {f} glyph {c!r}"
            expected = 3 if c == "%" else 2 if c in TWO_POLYGONS or (f == 0 and c == "0") else 1
            if len(polygons) != expected:
                errors.append(f"{name}: {len(polygons)} polygons, expected {expected}")
            xs, ys = [], []
            for k, poly in enumerate(polygons):
                ext, holes = poly["exterior"], poly.get("holes", [])
                allowed = OFF_LATTICE.get(c, ())
                check_ring(f"{name} polygon {k}", ext, errors, allowed)
                if area2(ext) <= 0:
                    errors.append(f"{name} polygon {k}: exterior not counter-clockwise")
                for h in holes:
                    check_ring(f"{name} polygon {k} hole", h, errors, allowed)
                    if area2(h) >= 0:
                        errors.append(f"{name} polygon {k}: hole not clockwise")
                for ring in [ext] + holes:
                    for x, y in ring:
                        xs.append(snap(x))
                        ys.append(snap(y))
                totals["polygons"] += 1
                totals["vertices"] += len(ext) + sum(len(h) for h in holes)
                totals["with_holes"] += 1 if holes else 0
                totals["holes"] += len(holes)
            n_holes = sum(len(p.get("holes", [])) for p in polygons)
            want_holes = 0 if f == 0 or c not in HOLE_GLYPHS else (2 if c in TWO_HOLES else 1)
            if n_holes != want_holes:
                errors.append(f"{name}: {n_holes} holes, expected {want_holes}")
            if xs:
                if min(xs) != 0 or max(xs) != widths[c]:
                    errors.append(f"{name}: x range {min(xs)}..{max(xs)}, expected 0..{widths[c]}")
                if (min(ys), max(ys)) != extents[c]:
                    errors.append(f"{name}: y range {min(ys)}..{max(ys)}, expected {extents[c]}")
            for key in ((f, c), (None, c)):
                if key in TELLING and polygons != TELLING[key]:
                    errors.append(f"{name}: differs from its fixed drawing")
        for key, want in TOTALS[f].items():
            if totals[key] != want:
                errors.append(f"typeface {f}: {key} {totals[key]}, expected {want}")
    if any(len(glyphs) != 94 for glyphs in faces):
        return errors
    # Glyphs without counters are the same in both typefaces.
    for i in range(94):
        c = chr(33 + i)
        if c not in HOLE_GLYPHS and faces[0][i] != faces[1][i]:
            errors.append(f"glyph {c!r} differs between the typefaces")
    return errors


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip())
        return 2
    with open(sys.argv[1]) as f:
        errors = check(json.load(f))
    for e in errors:
        print(e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
