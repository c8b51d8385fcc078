"""DRC and LVS run for real: runsets in Debian's KLayout, dump macros in the PyPI module's `pya`,
joined by the test launcher (tests/tools/klayout_launcher.py) named as `klayout_executable`."""
import gzip
import os
import pathlib
import shutil
import subprocess
import sys

import pytest
import zentrel
from kelvara import extension as ke

pya = pytest.importorskip("pya", reason="the PyPI klayout module runs the dump macros")

DEBIAN_KLAYOUT = "/usr/bin/klayout"
LAUNCHER = pathlib.Path(__file__).resolve().parents[1] / "tools" / "klayout_launcher.py"

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")


def debian_klayout_runs():
    if not os.path.isfile(DEBIAN_KLAYOUT):
        return False
    try:
        return subprocess.run([DEBIAN_KLAYOUT, "-b", "-v"], capture_output=True, timeout=20).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


needs_runsets = pytest.mark.skipif(not debian_klayout_runs(), reason="Debian's klayout package is not installed")

METAL = ke.LayerSpec((1, 0), "m1", conductive=True)
TECHNOLOGY = ke.Technology("T", "1", {"m1": METAL, "via": ke.LayerSpec((2, 0), "via")}, [], {},
                           zentrel.Medium())


@pytest.fixture
def launcher(tmp_path, restore_config):
    """A KLayout executable that joins the two KLayouts, set as `klayout_executable`."""
    program = tmp_path / "klayout"
    program.write_text(f'#!/bin/sh\nexec "{sys.executable}" "{LAUNCHER}" "$@"\n')
    program.chmod(0o755)
    config = ke.config
    saved = (config.klayout_executable, config.default_drc_lvs_engine)
    config.klayout_executable = str(program)
    config.default_drc_lvs_engine = None
    yield str(program)
    config.klayout_executable, config.default_drc_lvs_engine = saved


@needs_runsets
def test_debian_klayout_is_refused_by_the_version_gate():
    with pytest.raises(RuntimeError, match=r"^KLayout 0\.28\.\d+ at '/usr/bin/klayout' is older than 0\.29\.12"):
        ke._klayout_version(DEBIAN_KLAYOUT)


def test_launcher_reports_the_module_version(launcher):
    import klayout
    assert ke._klayout_version(launcher) == ".".join(klayout.__version__.split(".")[:3])


DRC_RULES = """
source($gdsfile)
report("kelvara checks", $resultsfile)
m1 = input(1, 0)
via = input(2, 0)
m1.width(0.5).output("width", "M1 width below 0.5 um")
m1.space(0.5).output("space", "M1 space below 0.5 um")
m1.enclosing(via, 0.2).output("enclosure", "M1 enclosure of via below 0.2 um")
"""


def drc_component():
    c = ke.Component("drc_top", TECHNOLOGY)
    c.add((1, 0), ke.Rectangle((0, 0), (0.3, 5)))        # too narrow
    c.add((1, 0), ke.Rectangle((2, 0), (4, 5)))
    c.add((1, 0), ke.Rectangle((4.3, 0), (6, 5)))        # 0.3 from the one before
    c.add((2, 0), ke.Rectangle((2.1, 2), (2.6, 2.5)))    # 0.1 inside the metal's edge
    return c


@needs_runsets
def test_drc_finds_the_planted_violations(launcher, tmp_path):
    rules = tmp_path / "rules.drc"
    rules.write_text(DRC_RULES)
    kept = tmp_path / "kept.lyrdb"
    results = ke.drc_check(drc_component(), rules, results_file=kept, show_progress=False)
    assert [c["name"] for c in results.categories] == ["width", "space", "enclosure"]
    by_category = {}
    for marker in results.markers:
        assert marker["kind"] == "edge_pair" and marker["cell"] == "drc_top"
        by_category.setdefault(marker["category"], []).append(marker)
    assert set(by_category) == {"width", "space", "enclosure"}
    space = by_category["space"][0]["edges"]
    assert sorted({round(p[0], 6) for edge in space for p in edge}) == [4.0, 4.3]
    enclosure = by_category["enclosure"][0]["edges"]
    assert sorted({round(p[0], 6) for edge in enclosure for p in edge}) == [2.0, 2.1]
    width = by_category["width"][0]["edges"]
    assert sorted({round(p[0], 6) for edge in width for p in edge}) == [0.0, 0.3]
    assert results.total == len(results.markers)

    limited = ke.load_drc_results(kept, max_results=1, show_progress=False)
    assert limited.total == results.total and len(limited.markers) == 1
    assert limited.markers[0] == results.markers[0]


LVS_RULES = """
source($gdsfile)
schematic($schematicfile)
report_lvs($resultsfile)
deep
m1 = input(1, 0)
connect(m1, m1)
compare
"""


def pad():
    c = ke.Component("pad", TECHNOLOGY)
    c.add((1, 0), ke.Rectangle((0, 0), (2, 2)))
    c.add_terminal(ke.Terminal((1, 0), ke.Rectangle((0.5, 0.5), (1.5, 1.5))), "T")
    return c


def lvs_component(connected=True):
    top = ke.Component("lvs_top", TECHNOLOGY)
    p = pad()
    top.add(ke.Reference(p), ke.Reference(p, (10, 0)))
    if connected:
        top.add((1, 0), ke.Rectangle((1, 0.5), (11, 1.5)))
    return top


@needs_runsets
def test_lvs_matches_and_reports_a_broken_connection(launcher, tmp_path):
    rules = tmp_path / "rules.lvs"
    rules.write_text(LVS_RULES)
    kept = tmp_path / "kept.lvsdb"
    results = ke.lvs_check(lvs_component(), rules, results_file=kept, show_progress=False)
    statuses = {(c["layout"], c["schematic"]): c["status"] for c in results.comparisons}
    assert statuses.get(("LVS_TOP", "LVS_TOP"), statuses.get(("lvs_top", "LVS_TOP"))) == "match", statuses
    top = next(c for c in results.schematic["circuits"] if c["name"].upper() == "LVS_TOP")
    placements = sorted(s["placement"]["x"] for s in top["subcircuits"])
    assert placements == [0.0, 10.0]
    assert all(n["shapes"] for n in next(c for c in results.layout["circuits"]
                                         if c["name"].upper() == "LVS_TOP")["nets"])

    # Shapes left out, and a gzip-compressed database read like a plain one.
    packed = tmp_path / "kept.lvsdb.gz"
    packed.write_bytes(gzip.compress(kept.read_bytes()))
    plain = ke.load_lvs_results(packed, load_shapes=False, show_progress=False)
    assert all(not n["shapes"] and not n["labels"] for c in plain.layout["circuits"] for n in c["nets"])
    assert [c["status"] for c in plain.comparisons] == [c["status"] for c in results.comparisons]

    broken = ke.lvs_check(lvs_component(connected=False), rules, schematic=lvs_component(), show_progress=False)
    assert any(c["status"] in ("nomatch", "mismatch") for c in broken.comparisons)


def test_schematic_read_by_klayouts_spice_reader(tmp_path, monkeypatch, restore_config):
    """schematic.cir as KLayout's own SPICE reader sees it (written by an LVS run of a fake engine
    that keeps a copy)."""
    program = tmp_path / "klayout"
    program.write_text(
        f"#!{sys.executable}\n"
        "import pathlib, shutil, sys\n"
        "args = sys.argv[1:]\n"
        "if args == ['-b', '-v']: print('KLayout 0.30.0'); sys.exit(0)\n"
        "values = dict(a.split('=', 1) for a in args if '=' in a)\n"
        "if 'schematicfile' in values:\n"
        f"    shutil.copy(values['schematicfile'], {str(tmp_path / 'copy.cir')!r})\n"
        "    pathlib.Path(values['resultsfile']).write_text('db')\n"
        "else:\n"
        "    pathlib.Path(values['output']).write_text('{}')\n")
    program.chmod(0o755)
    ke.config.klayout_executable = str(program)
    try:
        odd = ke.Component("ring-1", TECHNOLOGY)
        odd.add_terminal(ke.Terminal((1, 0), ke.Rectangle((0, 0), (1, 1))), "A")
        odd.add_terminal(ke.Terminal((1, 0), ke.Rectangle((3, 0), (4, 1))), "B")
        top = lvs_component()
        top.add(ke.Reference(odd, (0, 20)))
        rules = tmp_path / "rules.lvs"
        rules.write_text("")
        ke.lvs_check(top, rules, show_progress=False)
    finally:
        ke.config.klayout_executable = None
    text = (tmp_path / "copy.cir").read_text()
    assert '.SUBCKT "ring-1" A B\n' in text
    netlist = pya.Netlist()
    netlist.read(str(tmp_path / "copy.cir"), pya.NetlistSpiceReader())
    circuits = {c.name: c for c in netlist.each_circuit()}
    assert set(circuits) == {"PAD", "RING-1", "LVS_TOP"}
    assert circuits["PAD"].pin_count() == 1 and circuits["RING-1"].pin_count() == 2
    top_circuit = circuits["LVS_TOP"]
    subcircuits = list(top_circuit.each_subcircuit())
    assert len(subcircuits) == 3
    pads = [s for s in subcircuits if s.circuit_ref().name == "PAD"]
    assert pads[0].net_for_pin(0).name == pads[1].net_for_pin(0).name
