"""OASIS export through write_layout, read back by the klayout module and by gdstk: geometry
equal to our GDSII export of the same hierarchy, labels, placements and arrays, circles, paths,
properties, compressed cell bodies, and the argument and content errors."""

import math
import os
import zlib

import gdstk
import klayout.db as kdb
import pytest
from kelvara import extension as ke

LEVELS = (0, 9)
TECHNOLOGY = ke.basic_technology()


@pytest.fixture(autouse=True)
def default_technology(restore_config):
    restore_config.default_technology = TECHNOLOGY
    restore_config.grid = 0.001
    yield


def varint(data, position):
    value = shift = 0
    while True:
        byte = data[position]
        position += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, position


def read_klayout(path):
    options = kdb.LoadLayoutOptions()
    options.oasis_expect_strict_mode = 1
    layout = kdb.Layout()
    layout.read(str(path), options)
    return layout


def flat_regions(layout, cell_name):
    """Merged area per (layer, datatype) of a cell with its hierarchy flattened."""
    cell = layout.cell(cell_name)
    regions = {}
    for index in layout.layer_indexes():
        info = layout.get_info(index)
        region = kdb.Region(cell.begin_shapes_rec(index)).merged()
        if not region.is_empty():
            regions[(info.layer, info.datatype)] = region
    return regions


def instances(layout, cell_name):
    """Every placed instance of a cell as (child, x, y, angle, mirror, magnification)."""
    out = []
    for inst in layout.cell(cell_name).each_inst():
        child = layout.cell(inst.cell_index).name
        array = inst.cell_inst
        a, b = (array.a, array.b) if array.is_regular_array() else (kdb.Vector(), kdb.Vector())
        na, nb = (array.na, array.nb) if array.is_regular_array() else (1, 1)
        trans = array.cplx_trans
        for i in range(na):
            for j in range(nb):
                d = trans.disp + a * i + b * j
                out.append((child, round(d.x), round(d.y), round(trans.angle, 9), trans.is_mirror(),
                            round(trans.mag, 9)))
    return sorted(out)


def hierarchy():
    leaf = ke.Component("leaf")
    leaf.add((1, 0), ke.Rectangle((0, 0), (2, 1)), ke.Polygon([(0, 2), (3, 2), (0, 5)]))
    leaf.add((2, 0), ke.Polygon([(0, 0), (6, 0), (6, 6), (0, 6)], holes=[[(2, 2), (4, 2), (4, 4), (2, 4)]]))
    leaf.add((1, 0), ke.Polygon([(7, 0), (9, 0), (8, 1.5)]))
    # A slanted edge whose midpoint is off the grid: the hole's triangles must use the rings' own
    # vertices to cover exactly this outline.
    leaf.add((2, 0), ke.Polygon([(10, 0), (40.001, 10.003), (40, 12), (10, 2)],
                                holes=[[(20, 4), (30, 7.5), (30, 8), (20, 4.5)]]))
    leaf.add((3, 1), ke.Label("pin", (1, 1)), ke.Label("pin", (2, 1)), ke.Label("", (0, 0)))
    top = ke.Component("top")
    top.add((5, 0), ke.Rectangle((-10, -10), (-5, -4)))
    placements = [
        ke.Reference(leaf, (0, 0)),
        ke.Reference(leaf, (20, 0), rotation=90),
        ke.Reference(leaf, (40, 0), rotation=-90, x_reflection=True),
        ke.Reference(leaf, (60, 0), rotation=45),
        ke.Reference(leaf, (80, 0), scaling=2),
        ke.Reference(leaf, (100, 0), rotation=30, scaling=0.5, x_reflection=True),
        ke.Reference(leaf, (0, 50), columns=3, spacing=(10, 0)),           # type 2
        ke.Reference(leaf, (0, 100), rows=4, spacing=(0, 10)),             # type 3
        ke.Reference(leaf, (50, 100), columns=2, rows=3, spacing=(10, 20)),  # type 1
        ke.Reference(leaf, (0, 200), columns=3, spacing=(-10, 0)),         # type 9
        ke.Reference(leaf, (0, 250), rows=2, spacing=(0, -15)),            # type 9
        ke.Reference(leaf, (100, 200), columns=2, rows=2, spacing=(-10, 20)),  # type 8
    ]
    for reference in placements:
        top.add(reference)
    return top, leaf


@pytest.fixture
def written(tmp_path):
    top, _ = hierarchy()
    paths = {"gds": tmp_path / "ref.gds"}
    ke.write_layout(str(paths["gds"]), top)
    for level in LEVELS:
        paths[level] = tmp_path / f"out{level}.oas"
        ke.write_layout(str(paths[level]), top, compression_level=level)
    return paths


@pytest.mark.parametrize("level", LEVELS)
def test_klayout_reads_the_same_geometry_as_our_gdsii(written, level):
    oasis, gds = read_klayout(written[level]), read_klayout(written["gds"])
    assert sorted(c.name for c in oasis.each_cell()) == ["leaf", "top"]
    assert oasis.dbu == pytest.approx(0.001)
    ours, theirs = flat_regions(oasis, "top"), flat_regions(gds, "top")
    assert sorted(ours) == sorted(theirs) == [(1, 0), (2, 0), (5, 0)]
    for key in ours:
        assert (ours[key] ^ theirs[key]).is_empty(), key
    assert instances(oasis, "top") == instances(gds, "top")
    assert len(instances(oasis, "top")) == 6 + 3 + 4 + 6 + 3 + 2 + 4
    shapes = oasis.cell("leaf").shapes(oasis.layer(3, 1)).each()
    texts = sorted((s.text.string, s.text.x, s.text.y) for s in shapes if s.is_text())
    assert texts == [("", 0, 0), ("pin", 1000, 1000), ("pin", 2000, 1000)]


@pytest.mark.parametrize("level", LEVELS)
def test_gdstk_reads_cells_placements_and_labels(written, level):
    library = gdstk.read_oas(str(written[level]), unit=1e-9)
    cells = {cell.name: cell for cell in library.cells}
    assert sorted(cells) == ["leaf", "top"]
    reference = gdstk.read_gds(str(written["gds"]), unit=1e-9)
    expected = {cell.name: cell for cell in reference.cells}

    def placed(cell):
        out = []
        for ref in cell.references:
            offsets = ref.repetition.get_offsets() if ref.repetition.size > 1 else [(0, 0)]
            for dx, dy in offsets:
                out.append((round(ref.origin[0] + dx), round(ref.origin[1] + dy),
                            round(math.degrees(ref.rotation)) % 360, ref.x_reflection, round(ref.magnification, 9)))
        return sorted(out)

    assert placed(cells["top"]) == placed(expected["top"])
    labels = cells["leaf"].labels
    assert sorted((lab.text, tuple(round(v) for v in lab.origin), lab.layer, lab.texttype) for lab in labels) == [
        ("", (0, 0), 3, 1), ("pin", (1000, 1000), 3, 1), ("pin", (2000, 1000), 3, 1)]


def test_compressed_blocks_inflate_to_their_declared_sizes(written):
    data = written[9].read_bytes()
    assert data[:13] == b"%SEMI-OASIS\r\n"
    assert data[13:22] == bytes.fromhex("01 03 31 2e 30 00 e8 07 01")
    position, blocks = 22, 0
    while data[position] == 13:
        _, position = varint(data, position + 1)
        if data[position] != 34:
            continue
        assert data[position + 1] == 0
        size, position = varint(data, position + 2)
        packed, position = varint(data, position)
        inflater = zlib.decompressobj(wbits=-15)
        body = inflater.decompress(data[position:position + packed]) + inflater.flush()
        assert len(body) == size and inflater.eof and not inflater.unused_data
        position += packed
        blocks += 1
    assert blocks == 2
    assert data[position] == 4  # the CELLNAME records follow the cells
    assert data[-256:-254] == b"\x02\x01" and data[-1] == 0
    # No CBLOCK at level 0.
    raw = written[0].read_bytes()
    assert raw[22] == 13 and raw[24] != 34
    assert gdstk.oas_validate(str(written[9]))[0] is None
    assert gdstk.oas_validate(str(written[0]))[0] is None


def test_circles_and_paths(tmp_path):
    cell = ke.Component("shapes")
    cell.add((1, 0), ke.Circle(2, (10, 10)), ke.Circle((2, 1), (20, 10)))
    for k, caps in enumerate([(0.5, 0.5), (0, 0), (0.5, 0)]):
        cell.add((2, k), ke.Path((0, 5 * k), 1, caps=caps).segment([(10, 5 * k), (10, 5 * k + 3)]))
    path = tmp_path / "shapes.oas"
    ke.write_layout(str(path), cell, paths_to_polygons=False)
    layout = read_klayout(path)
    top = layout.cell("shapes")
    extensions = []
    for k in range(3):
        shapes = [s for s in top.shapes(layout.layer(2, k)).each()]
        assert len(shapes) == 1 and shapes[0].is_path()
        p = shapes[0].path
        assert p.width == 1000 and [(q.x, q.y) for q in p.each_point()] == [(0, 5000 * k), (10000, 5000 * k),
                                                                             (10000, 5000 * k + 3000)]
        extensions.append((p.bgn_ext, p.end_ext))
    assert extensions == [(500, 500), (0, 0), (500, 0)]
    library = gdstk.read_oas(str(path), unit=1e-9)
    polygons = library.cells[0].get_polygons(layer=1, datatype=0)
    boxes = sorted(tuple(map(tuple, poly.bounding_box())) for poly in polygons)
    assert [c for corner in boxes[0] for c in corner] == pytest.approx([8000, 8000, 12000, 12000], abs=50)
    assert [c for corner in boxes[1] for c in corner] == pytest.approx([18000, 9000, 22000, 11000], abs=50)


def test_properties_reach_both_readers(tmp_path):
    cell = ke.Component("props")
    polygon = ke.Rectangle((0, 0), (1, 1))
    polygon.properties.add_gds_property(3, "gds value")
    polygon.properties["width"] = 2.5
    cell.add((1, 0), polygon)
    cell.properties["S_TOP_CELL"] = "kept"
    library = ke.Properties()
    library["S_TOP_CELL"] = "dropped"
    # A list holds one PROPERTY record per value; a nested list is one record with its items.
    library["design"] = ["v1", [7, -2]]
    path = tmp_path / "props.oas"
    ke.write_layout(str(path), cell, library_properties=library)
    read = gdstk.read_oas(str(path), unit=1e-9)
    shape = read.cells[0].polygons[0]
    assert shape.get_gds_property(3) == "gds value"
    assert shape.get_property("width") == [2.5]
    assert [p for p in read.properties if p[0] == "design"] == [["design", b"v1"], ["design", 7, -2]]
    assert read.get_property("S_TOP_CELL") is None
    assert read.cells[0].get_property("S_TOP_CELL") == [b"kept"]
    layout = read_klayout(path)
    (shape,) = layout.cell("props").shapes(layout.layer(1, 0)).each()
    assert shape.property(3) == "gds value"
    assert gdstk.oas_validate(str(path))[0] is None


def test_cycles_are_refused_before_writing(tmp_path):
    # Components refuse cycles when they are built, so the check is exercised in the C++ tests;
    # here a deep chain is written and read back.
    chain = [ke.Component(f"c{i}") for i in range(200)]
    for parent, child in zip(chain, chain[1:]):
        parent.add(ke.Reference(child))
    chain[-1].add((1, 0), ke.Rectangle((0, 0), (1, 1)))
    path = tmp_path / "chain.oas"
    ke.write_layout(str(path), chain[0])
    assert len(list(read_klayout(path).each_cell())) == 200


@pytest.mark.parametrize("build, options, error, message", [
    (lambda: ke.Component("top"), {"compression_level": 10}, RuntimeError,
     "^OASIS compression level must be between 0 and 9$"),
    (lambda: ke.Component("top"), {"compression_level": 256}, OverflowError, None),
    (lambda: ke.Component("a b"), {}, RuntimeError,
     "^Component name 'a b' cannot be written to OASIS: cell names must be non-empty and hold only printable "
     "ASCII characters other than space[.]$"),
    (lambda: ke.Component("top").add((1, 0), ke.Label("tab\there", (0, 0))), {}, RuntimeError,
     "^OASIS text contains characters outside the OASIS a-string range$"),
])
def test_errors_leave_no_file(tmp_path, build, options, error, message):
    target = tmp_path / "out.oas"
    target.write_bytes(b"previous")
    with pytest.raises(error, match=message):
        ke.write_layout(str(target), build(), **options)
    assert target.read_bytes() == b"previous"
    assert [p.name for p in tmp_path.iterdir()] == ["out.oas"]


@pytest.mark.parametrize("name", ["a.oas", "a.OAS", "a.oasis", "b.OASIS", ".oas"])
def test_oasis_chosen_by_name(tmp_path, name):
    path = tmp_path / name
    ke.write_layout(str(path), ke.Component("C"))
    assert path.read_bytes()[:13] == b"%SEMI-OASIS\r\n"


def many_cells(bad_cell=None):
    """A top placing 40 cells in turn empty, small and large, and optionally one whose label
    cannot be written."""
    top = ke.Component("top")
    for i in range(40):
        cell = ke.Component(f"cell{i}")
        for j in range((0, 3, 400)[i % 3]):
            cell.add((1 + i % 2, 0), ke.Rectangle((j, i), (j + 0.5, i + 0.25)))
        if i == bad_cell:
            cell.add((1, 0), ke.Label("tab\there", (0, 0)))
        top.add(ke.Reference(cell, (0, 10 * i)))
    return top


@pytest.mark.parametrize("level", [0, 1, 9])
def test_many_cells_written_in_order_with_their_contents(tmp_path, level):
    path = tmp_path / "many.oas"
    # Empty cells come last, after the cells written in full.
    spares = [ke.Component(f"spare{i}") for i in range(100)]
    ke.write_layout(str(path), many_cells(), *spares, compression_level=level)
    layout = read_klayout(path)
    counts = {cell.name: sum(cell.shapes(index).size() for index in layout.layer_indexes())
              for cell in layout.each_cell()}
    assert counts == {"top": 0, **{c.name: 0 for c in spares}, **{f"cell{i}": (0, 3, 400)[i % 3] for i in range(40)}}
    assert sorted(cell.name for cell in gdstk.read_oas(str(path)).cells) == sorted(counts)
    loaded = {c.name: c.structure_count() for c in ke.load_layout(str(path)).values()}
    assert loaded == counts


@pytest.mark.parametrize("level", [0, 9])
def test_a_late_cell_error_stops_the_export(tmp_path, level):
    target = tmp_path / "out.oas"
    with pytest.raises(RuntimeError, match="^OASIS text contains characters outside the OASIS a-string range$"):
        ke.write_layout(str(target), many_cells(bad_cell=31), compression_level=level)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("level", [1, 9])
def test_cells_compressed_on_threads_match_cells_compressed_in_turn(tmp_path, level):
    design = many_cells()
    threaded, in_turn = tmp_path / "threaded.oas", tmp_path / "in_turn.oas"
    ke.write_layout(str(threaded), design, compression_level=level)
    # On one core the cells are compressed in turn on the calling thread.
    cores = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cores)})
    try:
        ke.write_layout(str(in_turn), design, compression_level=level)
    finally:
        os.sched_setaffinity(0, cores)
    assert threaded.read_bytes() == in_turn.read_bytes()
