"""The Calibre ASCII results database reader: its edge cases, its messages for damaged files, and
a comparison with KLayout's own reader of the same files."""
import os
import pathlib
import re
import sys

import pytest
from kelvara import extension as ke

LAUNCHER = pathlib.Path(__file__).resolve().parents[1] / "tools" / "klayout_launcher.py"

DATABASE = """// written by a test
TOP 1000

width.
3 3 4 Dec 17 09:00:00 2026
Rule File Pathname: /decks/rules.svrf
min width 0.2
// a comment line the reader skips
\x20
  second line\t
p 1 4
0 0
1234 0
1234 -500
0 -500
e 2 2
CN sub c 1 0 0 1 5000 -2500
0 0 100 0
0 100 100 100
p 3 3
CN inv 0 1 -1 0 1000 2000
1000 2000
1000 3000
0 2000
space
2 2 0
e 1 3
CN TOP c 1 0 0 1 7 7
0 0 10 0
10 0 10 10
10 10 0 10
e 2 1
CN mir -1 0 0 1 3000 0
3000 0 2000 0
"""


def load(tmp_path, text, **kwargs):
    path = tmp_path / "old.db"
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return ke.load_drc_results(path, engine="calibre", show_progress=False, **kwargs)


def test_reads_every_record_kind(tmp_path, restore_config):
    ke.config.calibre_executable = str(tmp_path / "no_calibre_needed")
    results = load(tmp_path, DATABASE)
    assert results.categories == [{"name": "width", "description": "min width 0.2\n\nsecond line"},
                                  {"name": "space", "description": ""}]
    assert results.cells == [
        {"name": "TOP", "variant": "", "references": []},
        {"name": "sub", "variant": "", "references": [
            {"parent": "TOP", "x": 5.0, "y": -2.5, "rotation": 0.0, "mirror": False, "scale": 1.0}]},
        {"name": "inv", "variant": "", "references": [
            {"parent": "TOP", "x": 1.0, "y": 2.0, "rotation": 90.0, "mirror": False, "scale": 1.0}]},
        {"name": "mir", "variant": "", "references": [
            {"parent": "TOP", "x": 3.0, "y": 0.0, "rotation": 180.0, "mirror": True, "scale": 1.0}]},
    ]
    m = results.markers
    assert results.total == 7 and len(m) == 7
    assert m[0]["hull"] == [[0.0, 0.0], [1.234, 0.0], [1.234, -0.5], [0.0, -0.5]] and m[0]["cell"] == "TOP"
    assert m[1]["edges"] == [[[0.0, 0.0], [0.1, 0.0]], [[0.0, 0.1], [0.1, 0.1]]] and m[1]["cell"] == "sub"
    # Mapped back through a placement rotated by 90 degrees at (1, 2).
    assert m[2] == {"kind": "polygon", "hull": [[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]], "holes": [],
                    "category": "width", "cell": "inv"}
    assert [x["edge"] for x in m[3:6]] == [[[0.0, 0.0], [0.01, 0.0]], [[0.01, 0.0], [0.01, 0.01]],
                                          [[0.01, 0.01], [0.0, 0.01]]]
    assert all(x["cell"] == "TOP" and x["category"] == "space" for x in m[3:6])
    assert m[6] == {"kind": "edge", "edge": [[0.0, 0.0], [1.0, 0.0]], "category": "space", "cell": "mir"}
    limited = load(tmp_path, DATABASE, max_results=5)
    assert limited.total == 7 and limited.markers == m[:5]


@pytest.mark.parametrize("text, check", [
    ("TOP 1\n", lambda r: r.categories == [] and r.total == 0 and r.markers == [] and
     r.cells == [{"name": "TOP", "variant": "", "references": []}]),
    ("TOP 1\nc\n1 1 0\np 1 0\n", lambda r: r.markers[0]["hull"] == [] and r.total == 1),
    ("TOP 1\nc\n1 1 0\ne 2 -1\n", lambda r: r.markers == [] and r.total == 0),
    # A record line begins with a letter, so after a result without coordinates it is read as a property.
    ("TOP 1\nc\n2 2 0\ne 1 0\ne 2 1\n", None),
    # A singular placement is taken as the identity: no point is mapped and nothing becomes NaN.
    ("TOP 1\nc\n1 1 0\np 1 1\nCN s 0 0 0 0 5 5\n3 4\n",
     lambda r: r.markers[0]["hull"] == [[3.0, 4.0]] and r.cells[1]["references"][0]["x"] == 0.0),
    ("TOP 1\nc\n1 1 0\np 1 1\nCN s 1 0 0 1 x 5\n3 4\n", lambda r: r.markers[0]["hull"] == [[3.0, 4.0]]),
    ("TOP 1\nc\n2 2 0\np 1 1\nCN s c 1 0 0 1 5 5\n3 4\np 2 1\nCN s 0 1 -1 0 9 9\n3 4\n",
     lambda r: len(r.cells) == 2 and r.cells[1]["references"][0]["x"] == 5.0 and
     r.markers[1]["hull"] == [[-5.0, 6.0]]),
    ("TOP 3\nc\n1 1 0\np 1 1\n1 2\n", lambda r: r.markers[0]["hull"] == [[0.333333333, 0.666666667]]),
    # Names that are not UTF-8 read with replacement characters wherever they appear.
    (b"T\xffP 1\nc\xfe\n1 1 0\np 1 1\nCN s\xfd c 1 0 0 1 0 0\n3 4\n",
     lambda r: r.data["top_cell"] == r.cells[1]["references"][0]["parent"] == "T\ufffdP" and
     r.categories[0]["name"] == r.markers[0]["category"] == "c\ufffd" and
     r.cells[1]["name"] == r.markers[0]["cell"] == "s\ufffd"),
    # Huge placement numbers: no NaN or infinity from the mapping or the rounding.
    ("TOP 1\nc\n1 1 0\np 1 1\nCN s 1e300 0 0 1e300 0 0\n1000000000 4\n",
     lambda r: r.markers[0]["hull"] == [[1e9, 4.0]] and r.cells[1]["references"][0]["scale"] == 1.0),
    ("TOP 1\nc\n1 1 0\np 1 1\nCN s 1e200 1e200 0 1e-200 -1e300 0\n1000000000 4\n",
     lambda r: r.markers[0]["hull"] == [[1e9, 4.0]] and r.cells[1]["references"][0]["x"] == -1e300 and
     r.cells[1]["references"][0]["scale"] == pytest.approx(2 ** 0.5 * 1e200)),
])
def test_edge_cases(tmp_path, text, check):
    if check is None:
        with pytest.raises(RuntimeError, match="line 5: ended where a 'p' or 'e' record was expected.$"):
            load(tmp_path, text)
    else:
        assert check(load(tmp_path, text))


DAMAGED = [
    ("", 0, "ended where '<primary cell> <precision>' was expected."),
    ("TOP\n", 1, "expected '<primary cell> <precision>'."),
    ("TOP 1.5\n", 1, "precision must be an integer."),
    ("TOP 0\n", 1, "precision must be positive."),
    ("TOP 1\n.\n", 2, "expected a check name."),
    ("TOP 1\na b\n", 2, "expected a check name."),
    ("TOP 1\nc\n1 1\n", 3, "expected 3 integers ('<results> <original results> <comment lines> <date>')."),
    ("TOP 1\nc\n1 1 x 0\n", 3, "expected 3 integers ('<results> <original results> <comment lines> <date>')."),
    ("TOP 1\nc\n1 1 1\n", 3, "ended where a comment line was expected."),
    ("TOP 1\nc\n1 1 0\nq 1 1\n", 4, "expected a 'p' or 'e' record."),
    ("TOP 1\nc\n1 1 0\n p 1 1\n", 4, "expected '<index> <count>' after 'p'."),
    ("TOP 1\nc\n1 1 0\ne1\n", 4, "expected a 'p' or 'e' record."),
    ("TOP 1\nc\n1 1 0\ne 1\n", 4, "expected '<index> <count>' after 'e'."),
    ("TOP 1\nc\n1 1 0\np 1 2\n1 2\n1 z\n", 6, "expected 2 integers ('x y')."),
    ("TOP 1\nc\n1 1 0\ne 1 1\n1 2 3\n", 5, "expected 4 integers ('x1 y1 x2 y2')."),
    ("TOP 1\nc\n1 1 0\np 1 1\n99999999999999999999 0\n", 5, "expected 2 integers ('x y')."),
    ("TOP 1\nc\n5 5 0\np 1 1\n1 2\n", 5, "ended where a 'p' or 'e' record was expected."),
    ("TOP 1\nc\n1 1 0\np 1 4000000000000\n1 2\n", 5, "ended where 'x y' was expected."),
    ("TOP 1\nc\n9223372036854775807 1 0\n", 3, "ended where a 'p' or 'e' record was expected."),
]


@pytest.mark.parametrize("text, line, message", DAMAGED)
def test_damaged_databases(tmp_path, text, line, message):
    with pytest.raises(RuntimeError) as error:
        load(tmp_path, text)
    assert str(error.value) == f"Calibre results database '{tmp_path / 'old.db'}', line {line}: {message}"


def test_cut_at_every_line(tmp_path):
    lines = DATABASE.splitlines(keepends=True)
    complete = []
    for count in range(len(lines)):
        try:
            load(tmp_path, "".join(lines[:count]))
            complete.append(count)
        except RuntimeError as error:
            assert re.fullmatch(f"Calibre results database '{re.escape(str(tmp_path / 'old.db'))}', line "
                                f"{count}: ended where .* was expected\\.", str(error))
    # Only the cuts after the header and at the end of the first check leave a whole database.
    assert complete == [2, 3, 24]


def test_missing_database(tmp_path):
    with pytest.raises(RuntimeError) as error:
        ke.load_drc_results(tmp_path / "missing.db", engine="calibre", show_progress=False)
    assert str(error.value) == f"Calibre results database '{tmp_path / 'missing.db'}' not found."


def fifo(tmp_path):
    path = tmp_path / "pipe.db"
    os.mkfifo(path)
    return path


@pytest.mark.parametrize("where", [lambda tmp_path: pathlib.Path("/dev/zero"), fifo, lambda tmp_path: tmp_path],
                         ids=["device", "fifo", "directory"])
def test_only_regular_files_are_read(tmp_path, where):
    path = where(tmp_path)
    with pytest.raises(RuntimeError) as error:
        ke.load_drc_results(path, engine="calibre", show_progress=False)
    assert str(error.value) == f"Calibre results database '{path}' not found."


def test_results_list_keys_in_order_and_keep_number_kinds(tmp_path):
    """Every dict of the results lists its keys in sorted order, as results data always has; point
    coordinates and placement numbers are floats, the total an int, mirror a bool."""
    data = load(tmp_path, DATABASE).data

    def walk(value):
        if isinstance(value, dict):
            assert list(value) == sorted(value)
            for item in value.values():
                walk(item)
        elif isinstance(value, list):
            for item in value:
                walk(item)

    walk(data)
    assert type(data["total"]) is int
    points = [p for m in data["markers"] for p in m.get("hull", []) + sum(m.get("edges", []), m.get("edge", []))]
    assert len(points) == 19 and all(type(v) is float for p in points for v in p)
    references = [r for c in data["cells"] for r in c["references"]]
    assert all(type(r["mirror"]) is bool and all(type(r[k]) is float for k in ("x", "y", "rotation", "scale"))
               for r in references)
    assert data["markers"][1]["symmetric"] is None


def test_crlf_lines_read_alike(tmp_path):
    assert load(tmp_path, DATABASE.replace("\n", "\r\n")).data == load(tmp_path, DATABASE).data


@pytest.fixture
def launcher(tmp_path, restore_config):
    pytest.importorskip("pya", reason="the PyPI klayout module runs the dump macros")
    program = tmp_path / "klayout"
    program.write_text(f'#!/bin/sh\nexec "{sys.executable}" "{LAUNCHER}" "$@"\n')
    program.chmod(0o755)
    ke.config.klayout_executable = str(program)
    return str(program)


# Read alike by both readers. KLayout's reader differs from ours on "e" results of more than two
# edges (it keeps one edge) and on CN placements without "c" (it takes the inverse placement), so
# the shared form leaves those out.
SHARED = """TOP 1000
width.
3 3 3 Dec 17 09:00:00 2026
Rule File Pathname: /decks/rules.svrf
min width 0.2
  second line\t
p 1 4
0 0
1234 0
1234 -500
0 -500
e 2 2
CN sub c 1 0 0 1 5000 -2500
0 0 100 0
0 100 100 100
p 3 3
CN rot c 0 1 -1 0 1000 2000
1000 2000
1000 3000
0 2000
space
2 2 0
e 1 1
CN TOP c 1 0 0 1 7 7
0 0 10 0
e 2 1
CN mir c -1 0 0 1 3000 0
3000 0 2000 0
"""


def comparable(marker):
    if marker.get("kind") == "polygon":
        # KLayout starts and orients polygons its own way.
        marker["hull"] = sorted(marker["hull"])
    marker.pop("symmetric", None)
    return marker


def test_same_as_klayout_reader(launcher, tmp_path):
    ours = load(tmp_path, SHARED).data
    theirs = ke.load_drc_results(tmp_path / "old.db", engine="klayout", show_progress=False).data
    for category in theirs["categories"]:
        # KLayout keeps "Rule File Pathname:" lines and the lines' own white space.
        category["description"] = "\n".join(
            line.strip(" \t") for line in category["description"].split("\n")
            if not line.startswith("Rule File Pathname:"))
    assert ours["categories"] == theirs["categories"]
    assert ours["cells"] == theirs["cells"]
    assert [comparable(m) for m in ours["markers"]] == [
        comparable(m) for m in theirs["markers"]]
    assert ours["total"] == theirs["total"] == 5 and ours["top_cell"] == theirs["top_cell"]
    assert (ours["generator"], theirs["generator"]) == ("Calibre", "")


@pytest.mark.parametrize("collecting", [True, False])
def test_large_results_share_texts_and_leave_the_collector_as_it_was(tmp_path, collecting):
    """Results are converted with the cyclic collector paused and repeated texts decoded once:
    the collector's state is the caller's afterwards, and shared texts are ordinary strings."""
    import gc

    markers = "".join(f"p {i + 1} 4\n0 0\n10 0\n10 10\n0 10\n" for i in range(300))
    text = f"TOP 1000\nwidth\n300 300 0\n{markers}space\n1 1 0\ne 1 1\n0 0 5 0\n"
    was = gc.isenabled()
    (gc.enable if collecting else gc.disable)()
    try:
        results = load(tmp_path, text)
        assert gc.isenabled() == collecting
    finally:
        (gc.enable if was else gc.disable)()
    assert len(results.markers) == 301
    assert {m["category"] for m in results.markers} == {"width", "space"}
    first, last = results.markers[0], results.markers[299]
    assert first["category"] is last["category"] and list(first) == list(last)
    assert results.markers[300] == {"category": "space", "cell": "TOP", "edge": [[0.0, 0.0], [0.005, 0.0]],
                                    "kind": "edge"}
