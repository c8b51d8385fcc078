import json
import os
import pathlib
import re
import shutil
import stat
import sys
import tempfile
import textwrap

import pytest
from kelvara import extension as ke

LAUNCHER = pathlib.Path(__file__).resolve().parents[1] / "tools" / "klayout_launcher.py"


@pytest.fixture
def settings():
    """The verification settings, put back as they were after the test."""
    config = ke.config
    names = ("klayout_executable", "calibre_executable", "default_drc_lvs_engine")
    saved = {name: getattr(config, name) for name in names}
    yield config
    for name, value in saved.items():
        setattr(config, name, value)


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """A temporary directory of the test's own for the working directories."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setenv("TMPDIR", str(folder))
    return folder


def make_program(path, body):
    path.write_text(f"#!{sys.executable}\n" + textwrap.dedent(body))
    path.chmod(0o755)
    return str(path)


# A KLayout stand-in driven by a JSON file next to it: it records every argument list, answers
# the version query, plays the runset and plays the dump macro.
FAKE_KLAYOUT = """
import json, os, pathlib, sys, time
here = pathlib.Path(__file__).parent
plan = json.loads((here / "plan.json").read_text())
with open(here / "calls.jsonl", "a") as log:
    log.write(json.dumps(sys.argv[1:]) + "\\n")
args = sys.argv[1:]
values = dict(a.split("=", 1) for a in args[4:] if "=" in a)
if args == ["-b", "-v"]:
    print(plan.get("version", "KLayout 0.30.1"))
    sys.exit(plan.get("version_exit", 0))
if args[2].endswith(".py"):
    pathlib.Path(here / "macro_dir").write_text(os.path.dirname(args[2]))
    mode = oct(os.stat(os.path.dirname(args[2])).st_mode & 0o777)
    pathlib.Path(here / "macro_mode").write_text(mode)
    if plan.get("dump_exit", 0) == 0:
        pathlib.Path(values["output"]).write_text(plan.get("json", '{"markers": [], "total": 0}'))
    sys.exit(plan.get("dump_exit", 0))
time.sleep(plan.get("sleep", 0))
sys.stdout.write(plan.get("output", "ran\\n"))
if plan.get("database", True):
    pathlib.Path(values[plan.get("results_name", "resultsfile")]).write_text("db")
sys.exit(plan.get("exit", 0))
"""


class FakeKLayout:
    def __init__(self, folder):
        self.folder = folder
        self.path = make_program(folder / "klayout", FAKE_KLAYOUT)
        self.plan({})

    def plan(self, plan):
        (self.folder / "plan.json").write_text(json.dumps(plan))

    def calls(self):
        log = self.folder / "calls.jsonl"
        return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []


@pytest.fixture
def fake(tmp_path, settings, private_tmp):
    folder = tmp_path / "fake"
    folder.mkdir()
    klayout = FakeKLayout(folder)
    settings.klayout_executable = klayout.path
    settings.default_drc_lvs_engine = None
    return klayout


@pytest.fixture
def inputs(tmp_path):
    (tmp_path / "layout.gds").write_bytes(b"gds")
    (tmp_path / "rules.drc").write_text("report('x', $resultsfile)\n")
    (tmp_path / "rules.lvs").write_text("report_lvs($resultsfile)\n")
    (tmp_path / "schematic.cir").write_text(".SUBCKT A\n.ENDS\n")
    return tmp_path


def test_drc_run_argument_lists_and_results(fake, inputs, private_tmp, capsys):
    fake.plan({"json": '{"markers": [{"kind": "edge"}], "total": 7}', "output": "runset said\n"})
    results = ke.drc_check(str(inputs / "layout.gds"), inputs / "rules.drc", args={"$size": 1.5, "cell": "TOP"},
                           max_results=3, timeout=30)
    assert isinstance(results, __import__("kelvara.verification").verification.DRCResults)
    assert results.markers == [{"kind": "edge"}] and results.total == 7
    assert results.log == "runset said\n" and results.exit_code == 0
    calls = fake.calls()
    work = (fake.folder / "macro_dir").read_text()
    assert calls == [
        ["-b", "-v"],
        ["-b", "-r", str(inputs / "rules.drc"), "-rd", f"gdsfile={inputs / 'layout.gds'}",
         "-rd", f"resultsfile={work}/results.lyrdb", "-rd", "size=1.5", "-rd", "cell=TOP"],
        ["-b", "-r", f"{work}/dump_drc.py", "-rd", f"input={work}/results.lyrdb",
         "-rd", f"output={work}/results.json", "-rd", "max_results=3"],
    ]
    assert re.fullmatch(r"kelvara_verify_\d+_\d+", os.path.basename(work))
    assert os.path.dirname(work) == str(private_tmp)
    assert (fake.folder / "macro_mode").read_text() == "0o700"
    assert not os.path.exists(work)
    assert re.fullmatch("Starting\u2026\r\rKLayout DRC finished in \\d+ s\n", capsys.readouterr().out)


OUTCOMES = [
    # (plan, check, message or None when read back, exit code reaching the results)
    ({}, "drc", None, 0),
    ({"database": False}, "drc", "KLayout DRC wrote no results file. KLayout writes it only when the runset "
                                 "calls report(...) with $resultsfile;", None),
    ({"exit": 1}, "drc", "KLayout DRC exited with code 1: the runset ended in an error before its end, so "
                         "its results are incomplete.\nKLayout's output:\nran", None),
    ({"exit": 2, "database": False}, "drc", "KLayout DRC exited with code 2: the runset ended in an error and "
                                            "wrote no results.", None),
    ({"exit": 1}, "lvs", None, 1),
    ({"exit": 3, "database": False}, "lvs", "KLayout LVS exited with code 3: the runset ended in an error "
                                            "before compare, and wrote no results.", None),
    ({"database": False}, "lvs", "KLayout LVS wrote no results file. KLayout writes it only when the runset "
                                 "calls report_lvs(...)", None),
    ({"dump_exit": 4}, "drc", "Reading the KLayout DRC results failed (exit code 4).", None),
    ({"json": '{"a": 1} trailing'}, "lvs", "The KLayout LVS results could not be decoded.", None),
    ({"json": '{"a": '}, "drc", "The KLayout DRC results could not be decoded.", None),
    ({"version": "KLayout 0.29.11"}, "drc", "KLayout 0.29.11 at '", None),
    ({"version": "KLayout 0.30.1", "version_exit": 1}, "drc", "Unable to read the KLayout version from '", None),
]


@pytest.mark.parametrize("plan, check, message, exit_code", OUTCOMES)
def test_outcomes(fake, inputs, private_tmp, plan, check, message, exit_code):
    fake.plan(plan)
    if check == "drc":
        run = lambda: ke.drc_check(inputs / "layout.gds", inputs / "rules.drc", show_progress=False)  # noqa: E731
    else:
        run = lambda: ke.lvs_check(inputs / "layout.gds", inputs / "rules.lvs",  # noqa: E731
                                   schematic=inputs / "schematic.cir", show_progress=False)
    if message is None:
        assert run().exit_code == exit_code
    else:
        with pytest.raises(RuntimeError) as error:
            run()
        assert str(error.value).startswith(message)
    assert list(private_tmp.iterdir()) == []


# DRC results are built from the macro's JSON text as the parsed document would give them: each
# object's keys in sorted order with the last of equal keys kept, keys cut at a NUL character,
# integers beyond 64 bits as floats; nesting deeper than the interpreter allows raises
# RecursionError after the run, whose working directory is removed all the same, unless a later
# value of the same key replaces the deep one.
@pytest.mark.parametrize("text, expected", [
    ('{"b": 1, "a": [1.5, -0.0, 18446744073709551615, -9223372036854775808, 18446744073709551616], '
     '"a": {"z": null, "y": true, "x": "\\u00e9"}}',
     {"a": {"x": "\u00e9", "y": True, "z": None}, "b": 1}),
    ('{"k\\u0000x": 1, "k": 2, "": [{}, []]}', {"": [{}, []], "k": 1}),
    ("[" * 100000 + "]" * 100000, RecursionError),
    ('{"a": ' + "[" * 5000 + "]" * 5000 + ', "a": 1}', {"a": 1}),
    (" 5 ", 5),
], ids=["duplicates", "nul_keys", "deep", "deep_replaced", "scalar"])
def test_drc_results_from_json_text(fake, inputs, private_tmp, text, expected):
    fake.plan({"json": text})
    run = lambda: ke.drc_check(inputs / "layout.gds", inputs / "rules.drc", show_progress=False)  # noqa: E731
    if expected is RecursionError:
        with pytest.raises(RecursionError, match="while converting JSON"):
            run()
    else:
        data = run().data
        assert data == expected and repr(data) == repr(expected)
    assert list(private_tmp.iterdir()) == []


@pytest.mark.parametrize("lines, header", [(50, "KLayout's output:\n"),
                                           (51, "KLayout's output, last 50 of 51 lines:\n")])
def test_output_tail(fake, inputs, lines, header):
    fake.plan({"exit": 1, "output": "".join(f"line {i}\n" for i in range(1, lines + 1))})
    with pytest.raises(RuntimeError) as error:
        ke.drc_check(inputs / "layout.gds", inputs / "rules.drc", show_progress=False)
    shown = range(lines - 49, lines + 1)
    assert str(error.value).endswith(header + "\n".join(f"line {i}" for i in shown))


def test_timeout_raises_and_cleans_up(fake, inputs, private_tmp, capsys):
    fake.plan({"sleep": 30})
    with pytest.raises(TimeoutError):
        ke.drc_check(inputs / "layout.gds", inputs / "rules.drc", timeout=0.5)
    assert list(private_tmp.iterdir()) == []
    assert capsys.readouterr().out == "Starting\u2026\r\n"


def test_kept_results_and_loading(fake, inputs, tmp_path):
    kept = tmp_path / "kept.lyrdb"
    ke.drc_check(inputs / "layout.gds", inputs / "rules.drc", results_file=kept, show_progress=False)
    assert kept.read_text() == "db"
    assert fake.calls()[1][6].endswith("/database_kept.lyrdb")
    fake.plan({"json": '{"total": 2}'})
    loaded = ke.load_drc_results(kept, max_results=2, show_progress=False)
    assert loaded.total == 2 and loaded.exit_code == 0 and loaded.log == ""
    assert fake.calls()[-1][-1] == "max_results=2"
    lvs = ke.load_lvs_results(str(kept), load_shapes=False, show_progress=False)
    assert fake.calls()[-1][-1] == "load_shapes=0" and fake.calls()[-1][2].endswith("/dump_lvs.py")
    assert lvs.exit_code == 0
    with pytest.raises(RuntimeError, match="^Results database '.*missing.lyrdb' not found.$"):
        ke.load_drc_results(tmp_path / "missing.lyrdb", show_progress=False)
    with pytest.raises(RuntimeError, match="' is an input.$"):
        ke.drc_check(inputs / "layout.gds", inputs / "rules.drc", results_file=inputs / "layout.gds")


@pytest.mark.parametrize("kwargs, error, message", [
    ({"engine": 1}, TypeError, "'engine' must be a str or None."),
    ({"engine": "KLayout"}, ValueError, "Unknown verification engine 'KLayout'. Expected 'klayout' or 'calibre'."),
    ({"top_level": "TOP"}, ValueError, "'top_level' sets Calibre's LAYOUT PRIMARY."),
    ({"top_level": 3}, TypeError, "'top_level' must be a str or None."),
    ({"args": ["-x"]}, TypeError, "'args' must be a dict with str keys."),
    ({"args": {1: 2}}, TypeError, "'args' must be a dict with str keys."),
    ({"variable_names": []}, TypeError, "'variable_names' must be a dict with str keys."),
    ({"timeout": 0}, ValueError, "'timeout' must be positive."),
    ({"timeout": -1}, ValueError, "'timeout' must be positive."),
    ({"max_results": 0}, ValueError, "'max_results' must be a positive integer."),
    ({"pre_export_function": 3}, TypeError, "'pre_export_function' must be callable."),
    ({"variable_names": {"gdsfile": "1x"}}, RuntimeError,
     "Runset variable name '1x' for 'gdsfile' is not a valid identifier."),
    ({"args": {"gdsfile": "x"}}, RuntimeError, "Argument 'gdsfile' names a file variable of the runset."),
])
def test_argument_errors(fake, inputs, private_tmp, kwargs, error, message):
    with pytest.raises(error) as raised:
        ke.drc_check(inputs / "layout.gds", inputs / "rules.drc", show_progress=False, **kwargs)
    assert str(raised.value).startswith(message)
    assert list(private_tmp.iterdir()) == []


def test_engine_choice(settings, fake, inputs, private_tmp, monkeypatch):
    with pytest.raises(ValueError, match="^Calibre runs DRC only; use engine='klayout' for lvs_check.$"):
        ke.lvs_check(inputs / "layout.gds", inputs / "rules.lvs", engine="calibre")
    # A Calibre default does not reach LVS.
    settings.default_drc_lvs_engine = "calibre"
    ke.lvs_check(inputs / "layout.gds", inputs / "rules.lvs", schematic=inputs / "schematic.cir",
                 show_progress=False)
    settings.default_drc_lvs_engine = None
    # A file source needs a schematic; the working directory is gone all the same.
    with pytest.raises(TypeError, match="^'schematic' is required when 'source' is a file.$"):
        ke.lvs_check(inputs / "layout.gds", inputs / "rules.lvs")
    assert list(private_tmp.iterdir()) == []

    missing = str(inputs / "no_klayout")
    settings.klayout_executable = missing
    with pytest.raises(RuntimeError, match=re.escape(
            f"KLayout executable '{missing}' (the 'klayout_executable' setting) does not exist.")):
        ke.drc_check(inputs / "layout.gds", inputs / "rules.drc")
    settings.klayout_executable = None
    monkeypatch.setenv("PATH", str(inputs))
    monkeypatch.setenv("HOME", str(inputs))
    monkeypatch.delenv("CALIBRE_HOME", raising=False)
    monkeypatch.delenv("MGC_HOME", raising=False)
    if not any(os.path.isfile(p) for p in ("/usr/bin/klayout", "/usr/local/bin/klayout", "/snap/bin/klayout",
                                           "/opt/klayout/klayout")):
        with pytest.raises(RuntimeError, match="^No DRC engine found. Install KLayout or Calibre"):
            ke.drc_check(inputs / "layout.gds", inputs / "rules.drc")
        with pytest.raises(RuntimeError, match="^No LVS engine found. Install KLayout and add it to PATH"):
            ke.lvs_check(inputs / "layout.gds", inputs / "rules.lvs")
        with pytest.raises(RuntimeError, match="^KLayout not found."):
            ke._find_klayout()
    with pytest.raises(RuntimeError, match="^Calibre not found."):
        ke._find_calibre()
    calibre = make_program(inputs / "calibre", "")
    assert ke._find_calibre() == calibre


@pytest.mark.parametrize("output, code, expected", [
    ("KLayout 0.29.12\n", 0, "0.29.12"),
    ("KLayout 1.0\n", 0, "1.0.0"),
    ("KLayout 0.28.17\n", 0, "KLayout 0.28.17 at '"),
    ("KLayout 0.30.1\n", 1, "Unable to read the KLayout version from '"),
    ("KLayout x.1\n", 0, "Unable to read the KLayout version from '"),
])
def test_klayout_version(tmp_path, output, code, expected):
    program = make_program(tmp_path / "klayout", f"import sys\nsys.stdout.write({output!r})\nsys.exit({code})\n")
    if "." in expected and expected[0].isdigit():
        assert ke._klayout_version(program) == expected
    else:
        with pytest.raises(RuntimeError) as error:
            ke._klayout_version(program)
        assert str(error.value).startswith(expected)


def test_klayout_version_of_no_program(tmp_path):
    with pytest.raises(RuntimeError, match=re.escape(f"'{tmp_path}' could not be run.")):
        ke._klayout_version(tmp_path)


def small_hierarchy(name="top"):
    technology = ke.basic_technology()
    leaf = ke.Component("leaf", technology)
    leaf.add((1, 0), ke.Rectangle((0, 0), (1, 1)))
    leaf.add_terminal(ke.Terminal((1, 0), ke.Rectangle((0, 0), (1, 1))), "T")
    top = ke.Component(name, technology)
    top.add(ke.Reference(leaf), ke.Reference(leaf, (5, 0)))
    return top


@pytest.mark.filterwarnings("ignore:Setting default technology")
def test_component_sources_are_exported_once(fake, inputs, capsys):
    seen = []
    ke.lvs_check(small_hierarchy(), inputs / "rules.lvs", pre_export_function=lambda c: seen.append(c.name),
                 show_progress=False)
    assert sorted(seen) == ["leaf", "top"]
    runset = fake.calls()[1]
    assert runset[4].startswith("gdsfile=") and runset[4].endswith("/layout.gds")
    assert runset[8].startswith("schematicfile=") and runset[8].endswith("/schematic.cir")
    seen.clear()
    ke.lvs_check(small_hierarchy(), inputs / "rules.lvs", schematic=small_hierarchy("other"),
                 pre_export_function=lambda c: seen.append(c.name), show_progress=False)
    assert sorted(seen) == ["leaf", "leaf", "other", "top"]
    assert capsys.readouterr().out == ""


def test_calibre_argument_checks(settings, fake, inputs, tmp_path):
    settings.calibre_executable = make_program(tmp_path / "calibre", "")
    with pytest.raises(TypeError, match="^Calibre's 'args' must be a sequence of command-line arguments"):
        ke.drc_check(inputs / "layout.gds", inputs / "rules.svrf", engine="calibre", args="-hier")
    with pytest.raises(TypeError, match="^Calibre's 'args' must be a sequence"):
        ke.drc_check(inputs / "layout.gds", inputs / "rules.svrf", engine="calibre", args={"a": 1})
    with pytest.raises(ValueError, match="^'variable_names' applies to KLayout runsets."):
        ke.drc_check(inputs / "layout.gds", inputs / "rules.svrf", engine="calibre", args=("-hier", 4),
                     variable_names={"gdsfile": "x"})
    with pytest.raises(TypeError, match="^'args' must be a dict with str keys.$"):
        ke.drc_check(inputs / "layout.gds", inputs / "rules.drc", engine="klayout", args=("-hier",))
    settings.calibre_executable = str(tmp_path / "missing_calibre")
    with pytest.raises(RuntimeError, match="the 'calibre_executable' setting\\) does not exist.$"):
        ke.drc_check(inputs / "layout.gds", inputs / "rules.svrf", engine="calibre")
