"""Calibre DRC against a stand-in program: prepared rule decks, the command line, the diagnosis of
failed runs and the ASCII results database reader."""
import json
import os
import pathlib
import re
import sys
import textwrap

import pytest
from kelvara import extension as ke

# A Calibre stand-in: it logs its argument list, current directory and the deck it was given, plays
# the scenario passed as "scenario=<json>" in 'args' and writes its results database where the
# deck's DRC RESULTS DATABASE statement says (and summary.rep when a summary report is declared).
FAKE_CALIBRE = r'''
import json, os, pathlib, re, sys, time
here = pathlib.Path(__file__).resolve().parent
deck = pathlib.Path(sys.argv[-1])
text = deck.read_bytes().decode("latin-1")
plan = {}
for argument in sys.argv[1:]:
    if argument.startswith("scenario="):
        plan = json.loads(argument[len("scenario="):])
def target(keyword):
    for line in text.splitlines():
        found = re.match(r"\s*" + keyword + r'\s+"([^"]*)"', line, re.I)
        if found:
            return found.group(1)
summary = target("DRC SUMMARY REPORT")
with open(here / "calls.jsonl", "a") as log:
    log.write(json.dumps({"argv": sys.argv, "cwd": os.getcwd(), "deck": text, "summary": summary}) + "\n")
sys.stdout.write(plan.get("output", ""))
sys.stdout.flush()
time.sleep(plan.get("sleep", 0))
if plan.get("write", True):
    pathlib.Path(target("DRC RESULTS DATABASE")).write_text(plan.get("database", "TOP 1000\n"))
    if summary:
        pathlib.Path(summary).write_text("summary\n")
sys.exit(plan.get("exit", 0))
'''

DATABASE = """TOP 1000
width.
2 2 3 Dec 17 09:00:00 2026
Rule File Pathname: /decks/rules.svrf
min width 0.2
\x20
p 1 4
0 0
1234 0
1234 500
0 500
e 2 2
CN sub c 1 0 0 1 5000 0
0 0 100 0
0 100 100 100
space
1 1 0
e 1 3
CN sub 0 -1 1 0 10000 2000
0 0 10 0
10 0 10 10
10 10 0 10
"""


def make_program(path, body):
    path.write_text(f"#!{sys.executable}\n" + textwrap.dedent(body))
    path.chmod(0o755)
    return str(path)


class FakeCalibre:
    def __init__(self, folder):
        self.folder = folder
        self.path = make_program(folder / "calibre", FAKE_CALIBRE)

    def calls(self):
        log = self.folder / "calls.jsonl"
        return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []


def scenario(**plan):
    return "scenario=" + json.dumps(plan)


@pytest.fixture
def settings():
    config = ke.config
    names = ("klayout_executable", "calibre_executable", "default_drc_lvs_engine")
    saved = {name: getattr(config, name) for name in names}
    yield config
    for name, value in saved.items():
        setattr(config, name, value)


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setenv("TMPDIR", str(folder))
    return folder


@pytest.fixture
def fake(tmp_path, settings, private_tmp):
    folder = tmp_path / "fake"
    folder.mkdir()
    calibre = FakeCalibre(folder)
    settings.calibre_executable = calibre.path
    settings.default_drc_lvs_engine = None
    return calibre


@pytest.fixture
def inputs(tmp_path):
    (tmp_path / "layout.gds").write_bytes(b"gds")
    (tmp_path / "rules.svrf").write_text('LAYOUT PATH "old.gds"\nwidth { INT m1 < 0.2 }\n')
    return tmp_path


def test_run_end_to_end(fake, inputs, private_tmp, tmp_path, capsys):
    kept = tmp_path / "kept.db"
    deck_before = (inputs / "rules.svrf").read_bytes()
    results = ke.drc_check(inputs / "layout.gds", inputs / "rules.svrf", engine="calibre",
                           args=("-hier", scenario(output="Calibre said\n", database=DATABASE)),
                           top_level="TOP", results_file=kept, max_results=2, timeout=30)
    (call,) = fake.calls()
    work = call["cwd"]
    assert call["argv"] == [fake.path, "-drc", "-hier", scenario(output="Calibre said\n", database=DATABASE),
                            f"{work}/rules.prepared.svrf"]
    assert os.path.dirname(work) == str(private_tmp) and not os.path.exists(work)
    assert (inputs / "rules.svrf").read_bytes() == deck_before
    assert kept.read_text() == DATABASE
    assert results.log == "Calibre said\n" and results.exit_code == 0
    assert results.total == 5 and len(results.markers) == 2
    assert results.data["generator"] == "Calibre" and results.data["top_cell"] == "TOP"
    assert results.categories == [{"name": "width", "description": "min width 0.2\n"},
                                  {"name": "space", "description": ""}]
    assert results.markers[0] == {"kind": "polygon", "hull": [[0.0, 0.0], [1.234, 0.0], [1.234, 0.5], [0.0, 0.5]],
                                  "holes": [], "category": "width", "cell": "TOP"}
    assert results.markers[1] == {"kind": "edge_pair", "edges": [[[0.0, 0.0], [0.1, 0.0]], [[0.0, 0.1], [0.1, 0.1]]],
                                  "symmetric": None, "category": "width", "cell": "sub"}
    assert results.cells == [
        {"name": "TOP", "variant": "", "references": []},
        {"name": "sub", "variant": "", "references": [
            {"parent": "TOP", "x": 5.0, "y": 0.0, "rotation": 0.0, "mirror": False, "scale": 1.0}]},
    ]
    assert re.fullmatch("Starting\u2026\r\rCalibre DRC finished in \\d+ s\n", capsys.readouterr().out)
    # The database kept from the run reads back the same without Calibre.
    fake_settings_gone = ke.config
    fake_settings_gone.calibre_executable = None
    loaded = ke.load_drc_results(kept, engine="calibre", max_results=2, show_progress=False)
    assert loaded.data == results.data and loaded.log == "" and loaded.exit_code == 0


def test_mapped_back_edges(fake, inputs):
    results = ke.drc_check(inputs / "layout.gds", inputs / "rules.svrf", engine="calibre",
                           args=(scenario(database=DATABASE),), show_progress=False)
    # Rotated by 90 degrees and moved to (10, 2): the edges come back into the cell.
    assert [m["edge"] for m in results.markers[2:]] == [
        [[2.0, -10.0], [2.0, -9.99]], [[2.0, -9.99], [1.99, -9.99]], [[1.99, -9.99], [1.99, -10.0]]]
    assert all(m["kind"] == "edge" and m["category"] == "space" and m["cell"] == "sub"
               for m in results.markers[2:])
    assert results.total == 5


GOLDEN = [
    # (deck, top_level, prepared copy); {deck}, {layout} and {work} stand for the absolute paths.
    ("// my deck\n  layout   path  \"old.gds\"  // the chip\nLAYOUT SYSTEM GDSII\n"
     "DRC RESULTS DATABASE \"old.db\" ASCII\nwidth { INT m1 < 0.2 }\n", None,
     "// Prepared by Kelvara from '{deck}'.\nLAYOUT PRIMARY \"*\"\nDRC CELL NAME YES CELL SPACE XFORM\n"
     "// my deck\n  LAYOUT PATH \"{layout}\"  // the chip\nLAYOUT SYSTEM GDSII\n"
     "DRC RESULTS DATABASE \"{work}/results.db\" ASCII\nwidth { INT m1 < 0.2 }\n"),
    ("LAYOUT PRIMARY chip\r\nDRC CELL NAME NO\r\n/* LAYOUT PATH \"a\"\r\n  LAYOUT SYSTEM OASIS */\r\nx", None,
     "// Prepared by Kelvara from '{deck}'.\nLAYOUT PATH \"{layout}\"\nLAYOUT SYSTEM GDSII\n"
     "DRC RESULTS DATABASE \"{work}/results.db\" ASCII\n"
     "LAYOUT PRIMARY chip\r\nDRC CELL NAME NO\r\n/* LAYOUT PATH \"a\"\r\n  LAYOUT SYSTEM OASIS */\r\nx"),
    ("\tLAYOUT PRIMARY chip /* top */\nDRC SUMMARY REPORT \"old.rep\" HIER\n", "TOP",
     "// Prepared by Kelvara from '{deck}'.\nLAYOUT PATH \"{layout}\"\nLAYOUT SYSTEM GDSII\n"
     "DRC RESULTS DATABASE \"{work}/results.db\" ASCII\nDRC CELL NAME YES CELL SPACE XFORM\n"
     "\tLAYOUT PRIMARY \"TOP\" /* top */\nDRC SUMMARY REPORT \"{work}/summary.rep\"\n"),
    ("VARIABLE lay ENVIRONMENT // set by the flow\nLAYOUT PATH lay\n", None,
     "// Prepared by Kelvara from '{deck}'.\nLAYOUT SYSTEM GDSII\nLAYOUT PRIMARY \"*\"\n"
     "DRC RESULTS DATABASE \"{work}/results.db\" ASCII\nDRC CELL NAME YES CELL SPACE XFORM\n"
     "VARIABLE lay \"{layout}\" // set by the flow\nLAYOUT PATH \"{layout}\"\n"),
    ("#DECRYPT abc\nLAYOUT PATH \"hidden.gds\"\n#ENDCRYPT\nINCLUDE \"inc/common.svrf\" // shared\n", None,
     "// Prepared by Kelvara from '{deck}'.\nLAYOUT PATH \"{layout}\"\nLAYOUT SYSTEM GDSII\nLAYOUT PRIMARY \"*\"\n"
     "DRC RESULTS DATABASE \"{work}/results.db\" ASCII\nDRC CELL NAME YES CELL SPACE XFORM\n"
     "#DECRYPT abc\nLAYOUT PATH \"hidden.gds\"\n#ENDCRYPT\nINCLUDE \"{folder}/inc/common.svrf\" // shared\n"),
]


@pytest.mark.parametrize("deck, top_level, expected", GOLDEN)
def test_prepared_deck(fake, inputs, deck, top_level, expected):
    (inputs / "inc").mkdir()
    (inputs / "inc" / "common.svrf").write_text("VARIABLE other ENVIRONMENT\n")
    (inputs / "rules.svrf").write_bytes(deck.encode())
    ke.drc_check(inputs / "layout.gds", inputs / "rules.svrf", engine="calibre", top_level=top_level,
                 show_progress=False)
    (call,) = fake.calls()
    for name, value in (("{deck}", inputs / "rules.svrf"), ("{layout}", inputs / "layout.gds"),
                        ("{work}", call["cwd"]), ("{folder}", inputs)):
        expected = expected.replace(name, str(value))
    assert call["deck"] == expected
    assert call["summary"] == (f"{call['cwd']}/summary.rep" if "SUMMARY" in deck else None)


def test_prepared_deck_name_without_extension(fake, inputs):
    (inputs / "deck").write_text("")
    ke.drc_check(inputs / "layout.gds", inputs / "deck", engine="calibre", show_progress=False)
    assert fake.calls()[0]["argv"][-1].endswith("/deck.prepared")


@pytest.mark.parametrize("include, message", [
    ("LAYOUT PATH \"x.gds\"\n", "The rule deck sets LAYOUT PATH in '{inc}' (line 2)"),
    ("VARIABLE LAY ENVIRONMENT\n", "The rule deck sets LAYOUT PATH in '{inc}' (line 2)"),
])
def test_statements_in_included_files_are_refused(fake, inputs, include, message):
    (inputs / "inc.svrf").write_text("// shared\n" + include)
    (inputs / "rules.svrf").write_text("INCLUDE inc.svrf\nLAYOUT PATH lay\n")
    with pytest.raises(RuntimeError) as error:
        ke.drc_check(inputs / "layout.gds", inputs / "rules.svrf", engine="calibre", show_progress=False)
    assert str(error.value) == message.format(inc=inputs / "inc.svrf") + (
        ", an included file Kelvara cannot change in its copy of 'rules.svrf'. Declare the statement in the deck "
        "itself.")
    assert fake.calls() == []


LICENCE = "// Unable to acquire initial license for calibredrc"
DIAGNOSES = [
    # (plan, message start); None when the run succeeds.
    ({"output": "ERROR: Unknown layer m9 in line 12\n", "exit": 1},
     "Calibre refused the rule deck:\n  Unknown layer m9 in line 12\nLine numbers count the 5 lines Kelvara added "
     "at the top of its copy.\nCalibre's output:\nERROR: Unknown layer m9"),
    ({"output": "   error:   indented\r\n", "exit": 0}, None),
    ({"output": "  ERROR:\tindented  \r\n", "exit": 0},
     "Calibre refused the rule deck:\n  indented\nLine numbers"),
    ({"output": "error: x\nERROR:x\nfoo ERROR: x\n", "exit": 0}, None),
    ({"output": "error: x\nERROR:x\nfoo ERROR: x\n", "exit": 3}, "Calibre DRC exited with code 3.\nCalibre's output:\n"),
    ({"output": f"{LICENCE}\nERROR: y\n", "exit": 0},
     f"The license server turned this Calibre run away:\n  {LICENCE}\nInstallations are seat-limited, and a "
     "hierarchical run checks out two features. Try again when a seat frees up, or pass '-wait <minutes>' in 'args' "
     "to wait for one.\nCalibre's output:\n"),
    ({"output": " could not be licensed sufficiently \n  All licenses for feature calhier are in use\n"},
     "The license server turned this Calibre run away:\n  could not be licensed sufficiently\n  All licenses for "
     "feature calhier are in use\n"),
    ({"output": "all licenses for feature two words are in use\n"}, None),
    ({"write": False}, "Calibre wrote no results database, so there is nothing to read back: this is not a clean "
                       "layout.\nCalibre's output: (none)"),
]


@pytest.mark.parametrize("plan, message", DIAGNOSES)
def test_diagnosis(fake, inputs, private_tmp, plan, message):
    run = lambda: ke.drc_check(inputs / "layout.gds", inputs / "rules.svrf", engine="calibre",  # noqa: E731
                               args=(scenario(**plan),), show_progress=False)
    if message is None:
        assert run().exit_code == plan.get("exit", 0)
    else:
        with pytest.raises(RuntimeError) as error:
            run()
        assert str(error.value).startswith(message)
    assert list(private_tmp.iterdir()) == []


def test_superfluous_statement_in_an_encrypted_block(fake, inputs):
    (inputs / "rules.svrf").write_text("#DECRYPT\nLAYOUT PATH x\n#ENDCRYPT\n")
    output = "ERROR: SPC1 superfluous LAYOUT PATH statement\n"
    with pytest.raises(RuntimeError) as error:
        ke.drc_check(inputs / "layout.gds", inputs / "rules.svrf", engine="calibre",
                     args=(scenario(output=output, exit=1),), show_progress=False)
    assert str(error.value).startswith(
        "Calibre refused the rule deck:\n  SPC1 superfluous LAYOUT PATH statement\nLine numbers count the 6 lines "
        "Kelvara added at the top of its copy. A statement inside an encrypted block cannot be inspected, so a deck "
        "that declares one there is reported as superfluous (SPC1).\nCalibre's output:\n")


def test_long_output_tail_and_timeout(fake, inputs, private_tmp, capsys):
    output = "".join(f"line {i}\n" for i in range(1, 61))
    with pytest.raises(RuntimeError) as error:
        ke.drc_check(inputs / "layout.gds", inputs / "rules.svrf", engine="calibre",
                     args=(scenario(output=output, exit=2),), show_progress=False)
    assert str(error.value).endswith("Calibre's output, last 50 of 60 lines:\n" +
                                     "\n".join(f"line {i}" for i in range(11, 61)))
    with pytest.raises(TimeoutError):
        ke.drc_check(inputs / "layout.gds", inputs / "rules.svrf", engine="calibre",
                     args=(scenario(sleep=30),), timeout=0.5)
    assert capsys.readouterr().out == "Starting\u2026\r\n"
    assert list(private_tmp.iterdir()) == []


@pytest.mark.parametrize("where", ["top_level", "layout"])
@pytest.mark.parametrize("bad", ['a"b', "a\nLAYOUT PATH x", "a\rb", "a\tb"])
def test_values_that_would_break_the_deck_are_refused(fake, inputs, where, bad):
    layout = inputs / "layout.gds"
    top_level = "TOP"
    if where == "layout":
        layout = inputs / (bad + ".gds")
        layout.write_bytes(b"gds")
    else:
        top_level = bad
    shown = str(layout) if where == "layout" else bad
    with pytest.raises(RuntimeError) as error:
        ke.drc_check(layout, inputs / "rules.svrf", engine="calibre", top_level=top_level, show_progress=False)
    assert str(error.value) == ("Calibre rule decks cannot take a value holding a double quote or a line break: '" +
                                shown + "'.")
    assert fake.calls() == []


def test_argument_refusals(fake, inputs):
    with pytest.raises(RuntimeError, match="^Calibre's 'args' must not contain '-drc': Kelvara passes it.$"):
        ke.drc_check(inputs / "layout.gds", inputs / "rules.svrf", engine="calibre", args=("-drc",))
    (inputs / "chip.gds.gz").write_bytes(b"")
    with pytest.raises(RuntimeError, match=r"^Calibre reads GDSII \(.gds, .gdsii\) or OASIS \(.oas, .oasis\) "
                                           "layouts, not 'chip.gds.gz'.$"):
        ke.drc_check(inputs / "chip.gds.gz", inputs / "rules.svrf", engine="calibre")
    (inputs / "chip.Gds").write_bytes(b"")
    ke.drc_check(inputs / "chip.Gds", inputs / "rules.svrf", engine="calibre", show_progress=False)
    assert "LAYOUT SYSTEM GDSII\n" in fake.calls()[-1]["deck"]
    (inputs / "chip.OASIS").write_bytes(b"")
    ke.drc_check(inputs / "chip.OASIS", inputs / "rules.svrf", engine="calibre", show_progress=False)
    assert "LAYOUT SYSTEM OASIS\n" in fake.calls()[-1]["deck"]
    assert fake.calls()[-1]["argv"][1:] == ["-drc", fake.calls()[-1]["argv"][-1]]


@pytest.mark.parametrize("how", ["PATH", "CALIBRE_HOME", "MGC_HOME"])
def test_calibre_found_without_a_setting(fake, inputs, settings, monkeypatch, how):
    settings.calibre_executable = None
    folder = fake.folder / "bin"
    folder.mkdir()
    os.symlink(fake.path, folder / "calibre")
    monkeypatch.delenv("CALIBRE_HOME", raising=False)
    monkeypatch.delenv("MGC_HOME", raising=False)
    if how == "PATH":
        monkeypatch.setenv("PATH", f"{folder}{os.pathsep}{os.environ.get('PATH', '')}")
    else:
        monkeypatch.setenv(how, str(fake.folder))
    ke.drc_check(inputs / "layout.gds", inputs / "rules.svrf", engine="calibre", show_progress=False)
    assert fake.calls()[0]["argv"][0] == str(folder / "calibre")


def test_unreadable_include_is_a_warning(fake, inputs):
    (inputs / "rules.svrf").write_text("INCLUDE missing.svrf\n")
    with pytest.warns(Warning) as caught:
        ke.drc_check(inputs / "layout.gds", inputs / "rules.svrf", engine="calibre", show_progress=False)
    assert [str(w.message) for w in caught] == [
        f"Unable to read '{inputs / 'missing.svrf'}' while inspecting the rule deck."]
    assert f'INCLUDE "{inputs / "missing.svrf"}"\n' in fake.calls()[0]["deck"]


@pytest.mark.parametrize("where", ["include", "work directory"])
def test_quoted_folders_are_refused(fake, inputs, private_tmp, monkeypatch, where):
    folder = (inputs / "in\"side") if where == "include" else (private_tmp / "a\"b")
    folder.mkdir()
    if where == "include":
        (inputs / "rules.svrf").write_text("INCLUDE in\"side/x.svrf\n")
        shown = str(folder / "x.svrf")
    else:
        monkeypatch.setenv("TMPDIR", str(folder))
    with pytest.raises(RuntimeError) as error:
        ke.drc_check(inputs / "layout.gds", inputs / "rules.svrf", engine="calibre", show_progress=False)
    message = str(error.value)
    assert message.startswith("Calibre rule decks cannot take a value holding a double quote or a line break: '")
    if where == "include":
        assert message.endswith(f"'{shown}'.")
    else:
        assert message.endswith("/results.db'.") and str(folder) in message
    assert fake.calls() == []
