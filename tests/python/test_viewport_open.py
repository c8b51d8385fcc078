"""Viewport scenes opened from GDSII and OASIS files, checked against the klayout module's reading
of the same files, shapely areas and scenes built from the loaded components."""

import os
import subprocess
import sys
import warnings

import gdstk
import numpy as np
import pytest
from shapely.geometry import Polygon as ShapelyPolygon
from shapely.ops import unary_union

from kelvara import extension as ext

import gdsii_records

try:
    import klayout.db as klayout_db
except ImportError:  # pragma: no cover - the setup installs it
    klayout_db = None

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")

Scene = ext._ViewportScene


def gdstk_library(repeated_elements):
    """A library exercising every path end, polygons, rectangles, circles, labels, arrays and
    references with repetitions; repeated elements only when asked (OASIS keeps them)."""
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    leaf = lib.new_cell("LEAF")
    leaf.add(gdstk.rectangle((0, 0), (2, 1), layer=1))
    leaf.add(gdstk.Polygon([(0, 0), (3, 0), (3, 1), (1, 1), (1, 3), (0, 3)], layer=2, datatype=3))
    leaf.add(gdstk.ellipse((5, 5), 1.5, tolerance=1e-3, layer=3))
    for k, ends in enumerate(["flush", "round", "extended", (0.2, 0.4)]):
        leaf.add(gdstk.FlexPath([(0, 10 + 2 * k), (4, 10 + 2 * k), (4, 11 + 2 * k)], 0.4, ends=ends,
                                simple_path=True, layer=4, datatype=k))
    leaf.add(gdstk.Label("leaf", (1, 1), layer=5, texttype=2))
    mid = lib.new_cell("MID")
    mid.add(gdstk.Reference(leaf, (10, 0), rotation=np.pi / 2, x_reflection=True))
    mid.add(gdstk.rectangle((-1, -1), (0, 0), layer=1))
    top = lib.new_cell("TOP")
    top.add(gdstk.Reference(mid, (0, 0), columns=3, rows=2, spacing=(40, 30)))
    top.add(gdstk.Reference(leaf, (-50, 5), rotation=np.pi, magnification=2))
    if repeated_elements:
        square = gdstk.rectangle((100, 0), (101, 1), layer=6)
        square.repetition = gdstk.Repetition(4, 3, spacing=(3, 2))
        top.add(square)
        listed = gdstk.Reference(leaf, (0, 100))
        listed.repetition = gdstk.Repetition(offsets=[(20, 5), (47, -3)])  # (0, 0) is implied
        top.add(listed)
    lib.new_cell("UNUSED").add(gdstk.rectangle((0, 0), (1, 1), layer=9))
    lib.new_cell("AAA_UNUSED_CHILD")
    lib.cells[-2].add(gdstk.Reference(lib.cells[-1]))
    return lib


def klayout_reading(path, top_name):
    layout = klayout_db.Layout()
    layout.read(str(path))
    top = layout.cell(top_name)
    counts, areas = {}, {}
    for index in layout.layer_indexes():
        info = layout.get_info(index)
        shapes = klayout_db.RecursiveShapeIterator(layout, top, index)
        n = 0
        while not shapes.at_end():
            n += 1
            shapes.next()
        if n:
            key = (info.layer, info.datatype)
            counts[key] = n
            region = klayout_db.Region(klayout_db.RecursiveShapeIterator(layout, top, index))
            areas[key] = region.merged().area() * layout.dbu ** 2
    reachable = {layout.cell(i).name for i in top.called_cells()} | {top_name}
    box = top.dbbox()
    return reachable, counts, areas, (box.left, box.bottom, box.right, box.top)


def own_layer_areas(scene, name):
    """Per-layer merged area of one cell's own geometry (user units squared)."""
    geometry = scene.geometry()
    layers = [tuple(layer["layer"]) for layer in scene.layers()]
    (cell,) = [c["id"] for c in scene.cells() if c["name"] == name]
    pieces = {}
    for record in geometry["records"]:
        if record["cell"] != cell:
            continue
        first, count = record["coordinate_range"]
        outline = ShapelyPolygon(geometry["coordinates"][first:first + count]).buffer(0)
        pieces.setdefault(layers[record["layer"]], []).append(outline)
    return {key: unary_union(polygons).area for key, polygons in pieces.items()}


def klayout_own_areas(path, name):
    layout = klayout_db.Layout()
    layout.read(str(path))
    cell = layout.cell(name)
    areas = {}
    for index in layout.layer_indexes():
        region = klayout_db.Region(cell.shapes(index))
        if not region.is_empty():
            info = layout.get_info(index)
            areas[(info.layer, info.datatype)] = region.merged().area() * layout.dbu ** 2
    return areas


@pytest.fixture(params=["gds", "oas"])
def written(request, tmp_path):
    path = tmp_path / f"lib.{request.param}"
    lib = gdstk_library(repeated_elements=request.param == "oas")
    if request.param == "gds":
        lib.write_gds(str(path))
    else:
        lib.write_oas(str(path))
    return path


def expanded_layer_counts(scene):
    """Shapes and labels per layer of the top cell with every placement expanded."""
    layers = [tuple(layer["layer"]) for layer in scene.layers()]
    cells = scene.cells()
    placements = scene.placements()
    own = {}
    for record in scene.geometry()["records"]:
        key = layers[record["layer"]]
        own.setdefault(record["cell"], {})[key] = own.get(record["cell"], {}).get(key, 0) + 1
    for label in scene.labels():
        key = layers[label["layer"]]
        own.setdefault(label["cell"], {})[key] = own.get(label["cell"], {}).get(key, 0) + 1
    memo = {}

    def expand(cell):
        if cell not in memo:
            total = dict(own.get(cell, {}))
            first, count = cells[cell]["placement_range"]
            for p in placements[first:first + count]:
                n = p["columns"] * p["rows"]  # an explicit list counts its offsets as columns
                for key, m in expand(p["child_cell"]).items():
                    total[key] = total.get(key, 0) + n * m
            memo[cell] = total
        return memo[cell]

    return expand(0)


def assert_matches_klayout(scene, path, top_name, own_area_cells, round_layers=()):
    meta = scene.metadata()
    assert meta["name"] == top_name
    reachable, counts, areas, box = klayout_reading(path, top_name)
    names = {cell["name"] for cell in scene.cells()}
    assert {n for n in names if not n.startswith("_KELVARA_VIEWPORT_")} == reachable
    assert np.ravel(meta["bounds"]) == pytest.approx(np.array(box), abs=1e-3)
    assert expanded_layer_counts(scene) == counts
    for name in own_area_cells:
        ours, theirs = own_layer_areas(scene, name), klayout_own_areas(path, name)
        assert set(ours) == set(theirs)
        for key, area in theirs.items():
            # Round path ends are approximated differently by each reader.
            tolerance = 1e-2 if key in round_layers else 1e-9
            assert ours[key] == pytest.approx(area, rel=tolerance), key


@pytest.mark.skipif(klayout_db is None, reason="needs klayout")
def test_opened_files_match_klayout(written):
    scene = Scene.open(str(written), cache_dir="")
    assert scene.metadata()["file_backed"] is False
    # AAA_UNUSED_CHILD is referenced, and TOP is smaller than UNUSED.
    assert_matches_klayout(scene, written, "TOP", ("LEAF", "MID"), round_layers=((4, 1),))


@pytest.mark.skipif(klayout_db is None, reason="needs klayout")
def test_klayout_oasis_with_cblocks_and_shape_arrays(tmp_path):
    layout = klayout_db.Layout()
    layout.dbu = 0.001
    leaf = layout.create_cell("LEAF")
    top = layout.create_cell("TOP")
    one, two = layout.layer(1, 0), layout.layer(2, 5)
    for i in range(12):
        for j in range(7):
            leaf.shapes(one).insert(klayout_db.Box(i * 500, j * 400, i * 500 + 200, j * 400 + 100))
            leaf.shapes(two).insert(klayout_db.Polygon([klayout_db.Point(i * 500, j * 400),
                                                        klayout_db.Point(i * 500 + 300, j * 400),
                                                        klayout_db.Point(i * 500, j * 400 + 250)]))
    leaf.shapes(layout.layer(3, 0)).insert(klayout_db.Path([klayout_db.Point(0, 0), klayout_db.Point(4000, 0),
                                                            klayout_db.Point(4000, 3000)], 200))
    top.insert(klayout_db.CellInstArray(leaf.cell_index(), klayout_db.Trans(klayout_db.Point(0, 0)),
                                        klayout_db.Vector(7000, 0), klayout_db.Vector(0, 5000), 3, 2))
    top.insert(klayout_db.CellInstArray(leaf.cell_index(), klayout_db.Trans(1, True, klayout_db.Point(-9000, 0))))
    options = klayout_db.SaveLayoutOptions()
    options.format = "OASIS"
    options.oasis_compression_level = 10
    options.oasis_write_cblocks = True
    path = tmp_path / "klayout.oas"
    layout.write(str(path), options)
    scene = Scene.open(path, cache_dir="")
    assert_matches_klayout(scene, path, "TOP", ())
    # The shape arrays became builder-made cells placed with their repetitions.
    assert any(c["name"].startswith("_KELVARA_VIEWPORT_") for c in scene.cells())


def named_cell_layer_areas(scene):
    """Per cell name and layer, the merged area of the cell's own geometry, with the builder-made
    cells it places (axis-aligned lattices) drawn in place, as a loader expanding element
    repetitions would hold them."""
    geometry = scene.geometry()
    layers = [tuple(layer["layer"]) for layer in scene.layers()]
    cells = scene.cells()
    placements = scene.placements()
    own = {}
    for record in geometry["records"]:
        first, count = record["coordinate_range"]
        outline = ShapelyPolygon(geometry["coordinates"][first:first + count]).buffer(0)
        own.setdefault(record["cell"], {}).setdefault(layers[record["layer"]], []).append(outline)
    result = {}
    for cell in cells:
        if cell["name"].startswith("_KELVARA_VIEWPORT_"):
            continue
        pieces = {key: list(polygons) for key, polygons in own.get(cell["id"], {}).items()}
        first, count = cell["placement_range"]
        for p in placements[first:first + count]:
            if not cells[p["child_cell"]]["name"].startswith("_KELVARA_VIEWPORT_"):
                continue
            assert (p["rotation"], p["scaling"], p["x_reflection"]) == (0.0, 1.0, False)
            assert p["columns"] * p["rows"] == 1 or p["spacing"] != (0.0, 0.0)
            for key, polygons in own.get(p["child_cell"], {}).items():
                for i in range(p["columns"]):
                    for j in range(p["rows"]):
                        dx = p["origin"][0] + i * p["spacing"][0]
                        dy = p["origin"][1] + j * p["spacing"][1]
                        pieces.setdefault(key, []).extend(
                            ShapelyPolygon([(x + dx, y + dy) for x, y in q.exterior.coords]) for q in polygons)
        result[cell["name"]] = {key: unary_union(polygons).area for key, polygons in pieces.items()}
    return result


def test_open_matches_scene_of_loaded_components(written):
    scene = Scene.open(str(written), cache_dir="")
    loaded = ext.load_layout(str(written))
    reference = Scene.from_component(loaded["TOP"])
    a, b = scene.metadata(), reference.metadata()
    assert a["effective_geometry_count"] == b["effective_geometry_count"]
    assert np.ravel(a["bounds"]) == pytest.approx(np.ravel(b["bounds"]), abs=1e-3)
    assert a["label_count"] >= 1
    ours = {tuple(layer["layer"]) for layer in scene.layers()}
    theirs = {tuple(layer["layer"]) for layer in reference.layers()}
    assert theirs <= ours  # every layer of the file is a scene layer, used or not
    if written.suffix == ".gds":
        assert (a["cell_count"], a["instance_count"]) == (b["cell_count"], b["instance_count"])
    # Geometry per layer: expanded counts of the top cell and the merged area of every cell's own
    # geometry, layers compared by key. The loader turns the ellipse on (3, 0) into a circle drawn
    # with its own vertices, where the streamed scene keeps the file's outline.
    assert expanded_layer_counts(scene) == expanded_layer_counts(reference)
    ours, theirs = named_cell_layer_areas(scene), named_cell_layer_areas(reference)
    assert set(ours) == set(theirs)
    for name, areas in theirs.items():
        assert set(ours[name]) == set(areas), name
        for key, area in areas.items():
            tolerance = 1e-3 if key == (3, 0) else 1e-9
            assert ours[name][key] == pytest.approx(area, rel=tolerance, abs=1e-12), (name, key)


def test_records_carry_source_offsets_and_kinds(written):
    scene = Scene.open(written, cache_dir=b"")
    kinds = {record["source_type"] for record in scene.geometry()["records"]}
    assert {"rectangle", "polygon", "path"} <= kinds
    assert "circle" in kinds  # the ellipse outline is recognised as a circle
    assert scene.metadata()["hierarchy_depth"] == 2


def gds_bytes(structures, meters_word=0x3944B82FA09B5A53):
    """A GDSII library from (name, body bytes) structures; database unit 1 nm by default."""
    def record(kind, data_type, payload=b""):
        return (len(payload) + 4).to_bytes(2, "big") + bytes([kind, data_type]) + payload

    def text(kind, value):
        raw = value.encode()
        return record(kind, 6, raw + (b"\0" if len(raw) % 2 else b""))

    out = [record(0x00, 2, (600).to_bytes(2, "big")), record(0x01, 2, bytes(24)), text(0x02, "LIB"),
           record(0x03, 5, (0x3E4189374BC6A7F0).to_bytes(8, "big") + meters_word.to_bytes(8, "big"))]
    for name, body in structures:
        out += [record(0x05, 2, bytes(24)), text(0x06, name), body, record(0x07, 0)]
    return b"".join(out + [record(0x04, 0)])


def sref(name):
    def record(kind, data_type, payload=b""):
        return (len(payload) + 4).to_bytes(2, "big") + bytes([kind, data_type]) + payload
    raw = name.encode() + (b"\0" if len(name) % 2 else b"")
    return record(0x0A, 0) + record(0x12, 6, raw) + record(0x10, 3, bytes(8)) + record(0x11, 0)


def test_open_messages_and_warnings(tmp_path):
    path = tmp_path / "a.gds"
    path.write_bytes(gds_bytes([("TOP", sref("MISSING") + sref("MISSING"))]))
    with pytest.warns(RuntimeWarning, match=r"^cell 'MISSING' missing in layout$"):
        scene = Scene.open(path, cache_dir="")
    assert scene.metadata()["placement_count"] == 0
    with pytest.raises(RuntimeError, match=r"^Viewport top cell 'X' was not found in the layout\.$"):
        Scene.open(path, top_cell="X", cache_dir="")
    empty = tmp_path / "empty.gds"
    empty.write_bytes(gds_bytes([]))
    with pytest.raises(RuntimeError, match=r"^Viewport layout contains no cells\.$"):
        Scene.open(empty, cache_dir="")
    cycle = tmp_path / "cycle.gds"
    cycle.write_bytes(gds_bytes([("A", sref("B")), ("B", sref("A"))]))
    with pytest.raises(RuntimeError, match=r"^Viewport scene component hierarchy contains a cycle\.$"):
        Scene.open(cycle, cache_dir="")
    with pytest.raises(RuntimeError):
        Scene.open(tmp_path / "absent.gds", cache_dir="")
    whole = gds_bytes([("TOP", sref("CHILD")), ("CHILD", b"")])
    for cut in (len(whole) // 3, len(whole) - 3):
        truncated = tmp_path / f"cut{cut}.gds"
        truncated.write_bytes(whole[:cut])
        with pytest.raises(RuntimeError):
            Scene.open(truncated, cache_dir="")


# A ring that no triangulation of the viewer takes (it crosses itself several times).
UNMESHABLE = [(33490, 6010), (31900, 4490), (30970, 6050), (32440, 6460), (30070, 4720), (31150, 6920),
              (30060, 5570), (30610, 7130), (33490, 6010)]


@pytest.mark.parametrize("failing", [0, 2500, 5999])
def test_a_shape_that_cannot_be_staged_is_named_at_its_record(tmp_path, failing):
    # Converted on other threads, the failure is found after the reader has moved on (or once the
    # file has ended): the message still names the failing record, every time.
    body = []
    start = len(gdsii_records.library_start() + gdsii_records.int16(gdsii_records.BGNSTR, *([0] * 12))
                + gdsii_records.text(gdsii_records.STRNAME, "TOP"))
    position = start
    for i in range(6000):
        x, y = (i % 80) * 20, (i // 80) * 20
        ring = UNMESHABLE if i == failing else [(x, y), (x + 10, y), (x + 10, y + 10), (x, y + 10), (x, y)]
        element = gdsii_records.boundary(1, 0, ring)
        if i == failing:
            at = position
        position += len(element)
        body.append(element)
    path = tmp_path / "unmeshable.gds"
    path.write_bytes(gdsii_records.library(gdsii_records.structure("TOP", b"".join(body))))
    expected = (f"{path}: BOUNDARY record at byte {at} in element conversion: "
                "Unable to triangulate viewport polygon.")
    for _ in range(3):
        with pytest.raises(RuntimeError) as raised:
            Scene.open(path, cache_dir="")
        assert str(raised.value) == expected


@pytest.mark.parametrize("compression", [0, 6])
def test_an_oasis_shape_that_cannot_be_staged_is_named_as_on_one_core(tmp_path, compression):
    # The place kept for a shape converted on another thread names its record as the reading in
    # turn does, within a CBLOCK too (its position and the record's decompressed offset).
    cores = os.sched_getaffinity(0)
    if len(cores) < 2:
        pytest.skip("one usable core: shapes are converted in turn")
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    top = lib.new_cell("TOP")
    for i in range(6000):
        x, y = (i % 80) * 0.02, (i // 80) * 0.02
        ring = ([(a / 1000, b / 1000) for a, b in UNMESHABLE[:-1]] if i == 4100
                else [(x, y), (x + 0.01, y), (x + 0.01, y + 0.01), (x, y + 0.005), (x, y + 0.01)])
        top.add(gdstk.Polygon(ring, layer=1))
    path = tmp_path / "unmeshable.oas"
    lib.write_oas(str(path), compression_level=compression)

    def message():
        with pytest.raises(RuntimeError) as raised:
            Scene.open(path, cache_dir="")
        return str(raised.value)

    os.sched_setaffinity(0, {min(cores)})
    try:
        in_turn = message()
    finally:
        os.sched_setaffinity(0, cores)
    assert in_turn.endswith("Unable to triangulate viewport polygon.")
    assert ("(CBLOCK at byte " in in_turn) == (compression != 0)
    for _ in range(3):
        assert message() == in_turn


def test_requested_and_duplicate_top_cells(tmp_path):
    path = tmp_path / "dup.gds"
    path.write_bytes(gds_bytes([("A", b""), ("A", b""), ("B", sref("A"))]))
    # B places the first A; the unreferenced A_DUPLICATE_1 is byte-wise smaller than B.
    assert Scene.open(path, cache_dir="").metadata()["name"] == "A_DUPLICATE_1"
    assert [c["name"] for c in Scene.open(path, top_cell="B", cache_dir="").cells()] == ["B", "A"]


@pytest.mark.parametrize("arguments, error, message", [
    ({"path": 5}, TypeError, None),
    ({"path": "x.gds", "technology": 3}, TypeError, r"^Argument 'technology' must be a Technology instance or None\.$"),
    ({"path": "x.gds", "top_cell": 3}, TypeError, r"^Argument 'top_cell' must be a string or None\.$"),
])
def test_open_argument_errors(arguments, error, message):
    with pytest.raises(error, match=message):
        Scene.open(**arguments)


def test_open_docstring_and_method_order():
    assert Scene.open.__doc__.splitlines() == [
        "Open a GDSII or OASIS layout as an immutable native viewport snapshot.", "",
        "The default cache directory follows XDG_CACHE_HOME or HOME. Pass an empty",
        "cache_dir to disable caching. An explicit Technology also disables caching."]
    assert Scene.open.__text_signature__ == "(path, technology=None, top_cell=None, cache_dir=None)"


def test_deep_chain_opens_in_a_subprocess(tmp_path):
    depth = 200000
    structures = [(f"C{k}", sref(f"C{k + 1}") if k + 1 < depth else b"") for k in range(depth)]
    path = tmp_path / "chain.gds"
    path.write_bytes(gds_bytes(structures))
    script = ("import sys; from kelvara import extension as ext; "
              "s = ext._ViewportScene.open(sys.argv[1], cache_dir=''); "
              "m = s.metadata(); print(m['cell_count'], m['hierarchy_depth'])")
    result = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True,
                            timeout=120, check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [str(depth), str(depth - 1)]
