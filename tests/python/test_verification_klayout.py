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
    with pytest.raises(RuntimeError, match=r"^KLayout 0\.28\.\d+ at '/usr/bin/klayout' is older than 0\.29\.12") as refusal:
        ke._klayout_version(DEBIAN_KLAYOUT)
    # The refusal says where a program new enough comes from, and that the Python package is not one.
    assert "https://www.klayout.de/build.html" in str(refusal.value)
    assert "'pip install klayout' installs only the Python module" in str(refusal.value)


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
def test_lvs_matches_its_own_schematic(launcher, tmp_path):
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


@needs_runsets
def test_lvs_reports_a_broken_connection(launcher, tmp_path):
    rules = tmp_path / "rules.lvs"
    rules.write_text(LVS_RULES)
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


def test_drc_macro_on_a_database_of_every_value_kind(launcher, tmp_path):
    database = pya.ReportDatabase("kept")
    database.description = "checks"
    database.generator = "tests"
    database.top_cell_name = "TOP"
    a = database.create_category("A")
    a.description = "outer"
    b = database.create_category(a, "B")
    other = database.create_category("C")
    top = database.create_cell("TOP")
    sub = database.create_cell("SUB", "1")
    sub.add_reference(pya.RdbReference(pya.DCplxTrans(1, 90, True, 1.5, 2.25), top.rdb_id()))
    values = [
        pya.DEdgePair(pya.DEdge(0, 0, 1, 0), pya.DEdge(0, 1, 1, 1.0000000001)),
        pya.DEdge(0, 0, 0, 2),
        pya.DPolygon([pya.DPoint(0, 0), pya.DPoint(0, 4), pya.DPoint(4, 4), pya.DPoint(4, 0)]),
        pya.DBox(0, 0, 1, 2),
        pya.DPath([pya.DPoint(0, 0), pya.DPoint(2, 0)], 1),
        pya.DText("hi", 3, 4),
        2.5,
        None,
    ]
    for value in values:
        item = database.create_item(top.rdb_id(), b.rdb_id())
        if value is not None:
            item.add_value(value)
    database.create_item(sub.rdb_id(), other.rdb_id()).add_value("note")
    path = tmp_path / "kept.lyrdb"
    database.save(str(path))

    results = ke.load_drc_results(path, show_progress=False)
    data = results.data
    assert (data["description"], data["generator"], data["top_cell"]) == ("checks", "tests", "TOP")
    assert results.categories == [{"name": "A", "description": "outer"}, {"name": "A.B", "description": ""},
                                  {"name": "C", "description": ""}]
    assert results.cells == [
        {"name": "TOP", "variant": "", "references": []},
        {"name": "SUB", "variant": "1", "references": [
            {"parent": "TOP", "x": 1.5, "y": 2.25, "rotation": 90.0, "mirror": True, "scale": 1.0}]}]
    m = results.markers
    assert results.total == 9 and len(m) == 9
    assert m[0] == {"kind": "edge_pair", "edges": [[[0.0, 0.0], [1.0, 0.0]], [[0.0, 1.0], [1.0, 1.0]]],
                    "symmetric": False, "category": "A.B", "cell": "TOP"}
    assert m[1]["kind"] == "edge" and m[1]["edge"] == [[0.0, 0.0], [0.0, 2.0]]
    assert m[2]["kind"] == "polygon" and len(m[2]["hull"]) == 4 and m[2]["holes"] == []
    assert m[3] == {"kind": "polygon", "hull": [[0.0, 0.0], [0.0, 2.0], [1.0, 2.0], [1.0, 0.0]], "holes": [],
                    "category": "A.B", "cell": "TOP"}
    assert m[4]["kind"] == "polygon" and sorted(map(tuple, m[4]["hull"])) == [
        (0.0, -0.5), (0.0, 0.5), (2.0, -0.5), (2.0, 0.5)]
    assert m[5] == {"kind": "text", "text": "hi", "position": [3.0, 4.0], "category": "A.B", "cell": "TOP"}
    assert m[6]["kind"] == "value" and m[6]["value"] == "float: 2.5"
    assert m[7] == {"kind": "value", "value": "", "category": "A.B", "cell": "TOP"}
    assert m[8] == {"kind": "value", "value": "text: note", "category": "C", "cell": "SUB:1"}

    limited = ke.load_drc_results(path, max_results=5, show_progress=False)
    assert limited.total == 9 and limited.markers == m[:5]


MOS_RULES = """
source($gdsfile)
schematic($schematicfile)
report_lvs($resultsfile)
deep
active = input(1, 0)
poly = input(2, 0)
m1 = input(3, 0)
m1_lbl = labels(3, 1)
cont = input(4, 0)
sd = active - poly
gate = active & poly
extract_devices(mos3("NMOS"), { "SD" => sd, "G" => gate, "tS" => sd, "tD" => sd, "tG" => poly })
connect(sd, cont)
connect(poly, poly)
connect(cont, m1)
connect(m1, m1_lbl)
netlist.make_top_level_pins
compare
"""


@needs_runsets
def test_lvs_macro_on_a_mos3_extraction(launcher, tmp_path):
    layout = pya.Layout()
    layout.dbu = 0.001
    top = layout.create_cell("TOP")
    shapes = {key: top.shapes(layout.layer(*key)) for key in ((1, 0), (2, 0), (3, 0), (3, 1), (4, 0))}
    shapes[1, 0].insert(pya.Box(0, 0, 3000, 1000))
    shapes[2, 0].insert(pya.Box(1300, -500, 1700, 1500))
    for x in (200, 2400):
        shapes[4, 0].insert(pya.Box(x, 200, x + 400, 600))
    shapes[3, 0].insert(pya.Box(0, 0, 800, 800))
    shapes[3, 0].insert(pya.Box(2200, 0, 3000, 800))
    shapes[3, 1].insert(pya.Text("S", 400, 400))
    shapes[3, 1].insert(pya.Text("D", 2600, 400))
    layout.write(str(tmp_path / "mos.gds"))
    (tmp_path / "rules.lvs").write_text(MOS_RULES)
    (tmp_path / "mos.cir").write_text(".SUBCKT TOP S D\nM1 S G D S NMOS W=1 L=0.4\n.ENDS\n")

    results = ke.lvs_check(tmp_path / "mos.gds", tmp_path / "rules.lvs", schematic=tmp_path / "mos.cir",
                           show_progress=False)
    data = results.data
    assert data["unit"] == 0.001
    extracted = data["layout"]
    assert extracted["top_circuit"] == "TOP"
    assert extracted["device_classes"][0]["name"] == "NMOS" and extracted["device_classes"][0]["template"] == "MOS3"
    assert data["schematic"]["device_classes"][0]["template"] == "MOS4"
    abstract = extracted["device_abstracts"][0]
    assert abstract["device_class"] == "NMOS"
    assert abstract["terminal_shapes"]["G"] == {
        next(iter(abstract["terminal_shapes"]["G"])): [[[-0.2, -0.5], [-0.2, 0.5], [0.2, 0.5], [0.2, -0.5]]]}
    circuit = extracted["circuits"][0]
    device = circuit["devices"][0]
    assert device["placement"] == {"x": 1.5, "y": 0.5, "rotation": 0.0, "mirror": False, "scale": 1.0}
    assert device["parameters"]["L"] == pytest.approx(0.4) and device["parameters"]["W"] == pytest.approx(1.0)
    by_name = {n["name"]: n for n in circuit["nets"]}
    assert device["terminals"]["S"] == by_name["S"]["id"] and device["terminals"]["D"] == by_name["D"]["id"]
    assert by_name["S"]["labels"][0]["text"] == "S" and by_name["S"]["labels"][0]["position"] == [0.4, 0.4]
    assert by_name["S"]["shapes"]
    # Schematic nets are numbered 1, 2, 3 in net order.
    assert [n["id"] for n in data["schematic"]["circuits"][0]["nets"]] == [1, 2, 3]
    comparison = data["comparisons"][0]
    assert (comparison["layout"], comparison["schematic"], comparison["status"]) == ("TOP", "TOP", "nomatch")
    assert comparison["messages"] and all(m["severity"] == "error" for m in comparison["messages"])
    assert all(len(entry) == 4 and entry[3] is None for entry in comparison["nets"])
    assert results.exit_code == 0


def test_lvs_macro_keeps_unnamed_schematic_nets_apart(launcher, tmp_path):
    # A reference netlist whose gate and drain nets have no names: each still gets its own
    # identifier, in net order, and the device terminals and net pairs name the right one.
    seed = pathlib.Path(__file__).resolve().parents[2] / "fuzz" / "seeds" / "py_lvs_database" / "mos3.lvsdb"
    text = seed.read_text().replace("N(2 I(D))", "N(2)").replace("N(3 I(G))", "N(3)")
    path = tmp_path / "unnamed.lvsdb"
    path.write_text(text)
    data = ke.load_lvs_results(path, show_progress=False).data
    circuit = data["schematic"]["circuits"][0]
    assert [(n["id"], n["name"]) for n in circuit["nets"]] == [(1, "S"), (2, None), (3, None)]
    assert circuit["devices"][0]["terminals"] == {"S": 1, "G": 3, "D": 2, "B": 1}
    schematic_ids = sorted(entry[1] for entry in data["comparisons"][0]["nets"] if entry[1] is not None)
    assert schematic_ids == [1, 2, 3]
