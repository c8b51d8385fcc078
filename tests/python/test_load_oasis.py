"""OASIS files read by load_layout: files of gdstk and of the klayout module compared with their
own reading, validation signatures, the rare records built byte by byte and compared with
klayout's reading of the same bytes, names defined after their use, properties, and every
refusal of a damaged file as one RuntimeError."""

import math
import os
import random
import re
import struct
import warnings
import zlib

import pytest

import kelvara as k
from oasis_records import (
    LAST_PROPERTY, MAGIC, PAD, XYABSOLUTE, XYRELATIVE, cblock, cell, cell_ref, cellname, circle, ctrapezoid,
    end_record, g_delta, oasis, octangular, path, placement, placement18, point_list, polygon, prop,
    propname, propstring, rectangle, repetition_bytes, sint, start, string, text, textstring, three_delta,
    trapezoid, two_delta, uint, value_double, value_propstring, value_real, value_signed, value_string,
    value_unsigned,
)

gdstk = pytest.importorskip("gdstk")
kdb = pytest.importorskip("klayout.db")

TECHNOLOGY = k.basic_technology()


def load(path, **kwargs):
    kwargs.setdefault("technology", TECHNOLOGY)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return k.extension.load_layout(str(path), **kwargs)


def write(tmp_path, data, name="fixture.oas"):
    path = tmp_path / name
    path.write_bytes(data)
    return path


def load_error(tmp_path, data):
    path = write(tmp_path, data)
    with pytest.raises(RuntimeError) as caught:
        k.extension.load_layout(str(path), technology=TECHNOLOGY)
    text = str(caught.value)
    assert text.startswith(f"{path}: ")
    return text[len(str(path)) + 2:]


def our_regions(component, dbu=0.001):
    """Flattened geometry per layer as klayout regions in integer units of `dbu` micrometres."""
    regions = {}
    for layer, structures in k.Reference(component).get_structures().items():
        region = regions.setdefault(tuple(layer), kdb.Region())
        for structure in structures:
            polygon = structure.to_polygon()
            hull = [kdb.Point(round(x / dbu), round(y / dbu)) for x, y in polygon.vertices]
            shape = kdb.Polygon(hull, True)
            for hole in polygon.holes:
                shape.insert_hole([kdb.Point(round(x / dbu), round(y / dbu)) for x, y in hole], True)
            region.insert(shape)
    return {layer: region.merged() for layer, region in regions.items() if not region.is_empty()}


def klayout_regions(path, cell_name=None):
    layout = kdb.Layout()
    layout.read(str(path))
    cell = layout.cell(cell_name) if cell_name else layout.top_cell()
    regions = {}
    for index in layout.layer_indexes():
        info = layout.get_info(index)
        iterator = cell.begin_shapes_rec(index)
        iterator.shape_flags = kdb.Shapes.SBoxes | kdb.Shapes.SPolygons | kdb.Shapes.SPaths
        region = kdb.Region(iterator)
        if not region.is_empty():
            regions[(info.layer, info.datatype)] = region.merged()
    return layout, regions


def assert_regions_equal(ours, theirs, tolerance=0.0):
    assert set(ours) == set(theirs)
    for layer in theirs:
        difference = (ours[layer] ^ theirs[layer]).area()
        assert difference <= tolerance * theirs[layer].area(), (layer, difference)


def our_texts(component):
    out = []
    for layer, labels in k.Reference(component).get_labels().items():
        for label in labels:
            out.append((tuple(layer), label.text, round(label.origin[0], 6), round(label.origin[1], 6)))
    return sorted(out)


# ---------------------------------------------------------------------------------------------
# Files written by gdstk, with both validation schemes


@pytest.fixture(scope="module")
def gdstk_library():
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    child = lib.new_cell("CHILD")
    child.add(gdstk.rectangle((0, 0), (2, 1), layer=1))
    triangle = gdstk.Polygon([(0, 0), (3, 0), (0, 4)], layer=2, datatype=3)
    triangle.set_property("note", ["first", 7, 2.5])
    child.add(triangle)
    child.add(gdstk.ellipse((5, 5), 2, layer=4, tolerance=1e-4))
    child.add(gdstk.FlexPath([(0, 0), (5, 0), (5, 5)], 0.5, ends="extended", simple_path=True, layer=3))
    child.add(gdstk.Label("pin", (1, 0.5), layer=20, texttype=1))
    child.set_property("owner", "child")
    top = lib.new_cell("TOP")
    top.add(gdstk.Reference(child, (10, 0), rotation=math.pi / 2, x_reflection=True))
    top.add(gdstk.Reference(child, (0, 20), columns=3, rows=2, spacing=(7, 9)))
    top.add(gdstk.Polygon([(0, 0), (3, 0), (1, 2)], layer=5))
    repeated = gdstk.rectangle((0, -10), (1, -9), layer=6)
    repeated.repetition = gdstk.Repetition(x_offsets=[0, 2, 7, 11])
    top.add(repeated)
    lib.set_property("library", 1)
    return lib


@pytest.mark.parametrize("validation", ["crc32", "checksum32", None])
@pytest.mark.parametrize("level", [0, 9])
def test_gdstk_files_read_as_gdstk_reads_them(tmp_path, gdstk_library, validation, level):
    path = tmp_path / "peer.oas"
    gdstk_library.write_oas(str(path), compression_level=level, validation=validation)
    if validation:
        assert gdstk.oas_validate(str(path))[0]
    components, properties = load(path, library_properties=True)
    assert sorted(components) == ["CHILD", "TOP"]
    _, theirs = klayout_regions(path, "TOP")
    for name in ("CHILD", "TOP"):
        _, theirs = klayout_regions(path, name)
        # Circles are drawn as polygons by each tool with its own tolerance.
        assert_regions_equal(our_regions(components[name]), theirs, 1e-4)
        cell = {c.name: c for c in gdstk.read_oas(str(path)).cells}[name]
        labels = sorted(((l.layer, l.texttype), l.text, round(l.origin[0], 6), round(l.origin[1], 6))
                        for l in cell.get_labels(depth=None))
        assert our_texts(components[name]) == labels
    child = components["CHILD"]
    assert child.properties.owner.rstrip(b"\0") == b"child"
    triangle = k.Reference(child).get_structures((2, 3))[0]
    assert triangle.properties.note[0].rstrip(b"\0") == b"first" and triangle.properties.note[1:] == (7, 2.5)
    assert properties.library == 1
    circle_shape = k.Reference(child).get_structures((4, 0), depth=0)[0]
    assert isinstance(circle_shape, k.Circle)


# ---------------------------------------------------------------------------------------------
# Files written by the klayout module: compressed blocks, strict mode, arrays, trapezoids


@pytest.fixture(scope="module")
def klayout_layout():
    layout = kdb.Layout()
    layout.dbu = 0.001
    child = layout.create_cell("CHILD")
    child.shapes(layout.layer(1, 0)).insert(kdb.Box(0, 0, 2000, 1000)).set_property("kind", "box")
    child.set_property("owner", 7)
    child.shapes(layout.layer(2, 5)).insert(kdb.Polygon([kdb.Point(0, 0), kdb.Point(3000, 0), kdb.Point(0, 4000)]))
    trapezoids = layout.layer(7, 0)
    for i in range(4):
        child.shapes(trapezoids).insert(kdb.Polygon([kdb.Point(10000 * i, 0), kdb.Point(10000 * i + 5000, 0),
                                                     kdb.Point(10000 * i + 4000 - i * 500, 2000),
                                                     kdb.Point(10000 * i + 1000 + i * 200, 2000)]))
        child.shapes(trapezoids).insert(kdb.Polygon([kdb.Point(0, 10000 * i), kdb.Point(3000, 10000 * i),
                                                     kdb.Point(0, 10000 * i + 3000)]))
    child.shapes(layout.layer(2, 5)).insert(kdb.Polygon(kdb.Box(-5000, -5000, 5000, 5000)).insert_hole(
        [kdb.Point(-1000, -1000), kdb.Point(-1000, 1000), kdb.Point(1000, 1000), kdb.Point(1000, -1000)]))
    child.shapes(layout.layer(3, 0)).insert(kdb.Path([kdb.Point(0, 0), kdb.Point(4000, 0), kdb.Point(4000, 3000)],
                                                     400, 200, 100))
    child.shapes(layout.layer(9, 1)).insert(kdb.Text("note", kdb.Trans(kdb.Vector(100, 200))))
    grid = layout.layer(8, 0)
    for i in range(12):
        child.shapes(grid).insert(kdb.Box(i * 3000, 50000, i * 3000 + 1000, 51000))
        child.shapes(grid).insert(kdb.Box(i * i * 1000, 60000, i * i * 1000 + 500, 60500))
    top = layout.create_cell("TOP")
    top.insert(kdb.CellInstArray(child.cell_index(), kdb.Trans(kdb.Vector(10000, 0))))
    top.insert(kdb.CellInstArray(child.cell_index(), kdb.Trans(kdb.Trans.M45, kdb.Vector(0, 30000))))
    top.insert(kdb.CellInstArray(child.cell_index(), kdb.Trans(kdb.Vector(0, -50000)), kdb.Vector(7000, 0),
                                 kdb.Vector(0, 9000), 4, 3))
    top.insert(kdb.CellInstArray(child.cell_index(), kdb.Trans(kdb.Trans.R90, kdb.Vector(50000, 0)),
                                 kdb.Vector(3000, 7000), kdb.Vector(-9000, 1000), 2, 3))
    for x in (0, 1000, 5000, 6000, 20000):
        top.insert(kdb.CellInstArray(child.cell_index(), kdb.Trans(kdb.Vector(x, 200000))))
    return layout


@pytest.mark.parametrize("compressed", [False, True])
@pytest.mark.parametrize("strict", [False, True])
@pytest.mark.parametrize("level", [0, 2])
def test_klayout_files_read_as_klayout_reads_them(tmp_path, klayout_layout, compressed, strict, level):
    path = tmp_path / "peer.oas"
    options = kdb.SaveLayoutOptions()
    options.format = "OASIS"
    options.oasis_compression_level = level
    options.oasis_write_cblocks = compressed
    options.oasis_strict_mode = strict
    klayout_layout.write(str(path), options)
    components = load(path)
    assert sorted(components) == ["CHILD", "TOP"]
    for name in ("CHILD", "TOP"):
        _, theirs = klayout_regions(path, name)
        assert_regions_equal(our_regions(components[name]), theirs)
    assert [t[1:] for t in our_texts(components["CHILD"])] == [("note", 0.1, 0.2)]
    assert len(k.Reference(components["TOP"]).get_structures((1, 0))) == 1 + 1 + 12 + 6 + 5
    box = k.Reference(components["CHILD"]).get_structures((1, 0))[0]
    assert box.properties.kind == b"box"


# ---------------------------------------------------------------------------------------------
# Our own writer


def test_names_other_writers_put_in_oasis(tmp_path):
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    child = gdstk.Cell("a b")
    child.add(gdstk.rectangle((0, 0), (2, 1), layer=1))
    top = gdstk.Cell("T\u00e9P")
    top.add(gdstk.Reference(child, (10, 0)))
    lib.add(top, child)
    path = tmp_path / "peer.oas"
    lib.write_oas(str(path))
    with pytest.warns(RuntimeWarning) as caught:
        components = k.extension.load_layout(str(path), technology=TECHNOLOGY)
    assert len(caught) == 1 and "printable ASCII" in str(caught[0].message)
    assert sorted(components) == ["TéP", "a b"]
    assert components["TéP"].references[0].component is components["a b"]
    # Read back through GDSII, the names stay; OASIS cannot hold them and says which cell.
    gds = tmp_path / "back.gds"
    k.extension.write_layout(str(gds), components["TéP"])
    assert sorted(c.name for c in gdstk.read_gds(str(gds)).cells) == ["TéP", "a b"]
    again = tmp_path / "back.oas"
    with pytest.raises(RuntimeError, match=r"^Component name '(a b|T\\xc3\\xa9P)' cannot be written to OASIS"):
        k.extension.write_layout(str(again), components["TéP"])
    assert not again.exists()


def test_property_names_of_other_bytes_read_as_latin1(tmp_path):
    data = oasis(cell("TOP"), rectangle(1, 0, 0, 0, 5, 5), prop(b"n\xe9 x", value_string("v")))
    with pytest.warns(RuntimeWarning, match="printable ASCII"):
        components = k.extension.load_layout(str(write(tmp_path, data)), technology=TECHNOLOGY)
    (shape,) = k.Reference(components["TOP"]).get_structures((1, 0))
    assert list(shape.properties.keys()) == ["n\xe9 x"]


def test_round_trip_of_our_writer(tmp_path):
    child = k.Component("CHILD", technology=TECHNOLOGY)
    child.add((1, 0), k.Rectangle((0, 0), (2, 1)), k.Polygon([(0, 0), (3, 0), (1, 4)]))
    child.add((2, 0), k.Path((0, 0), 0.5).segment([(5, 0), (5, 5)]))
    child.add((4, 0), k.Label("pin", (1, 0.5)))
    child.properties = k.Properties(kind="cell", values=[1, 2.5, "x"])
    top = k.Component("TOP", technology=TECHNOLOGY)
    top.add(k.Reference(child, (10, 0), rotation=90, x_reflection=True))
    top.add(k.Reference(child, (0, 20), columns=3, rows=2, spacing=(7, 9)))
    top.add((5, 0), k.Polygon([(0, 0), (10, 0), (10, 10), (5, 3), (0, 10)]))
    path = tmp_path / "ours.oas"
    k.extension.write_layout(str(path), top)
    components = load(path)
    assert sorted(components) == ["CHILD", "TOP"]
    for name, original in (("CHILD", child), ("TOP", top)):
        assert_regions_equal(our_regions(components[name]), our_regions(original))
        assert our_texts(components[name]) == our_texts(original)
    assert components["CHILD"].properties.kind == child.properties.kind
    assert components["CHILD"].properties.values == child.properties.values


# ---------------------------------------------------------------------------------------------
# Validation signatures


def signed_file(scheme):
    payload = cblock(rectangle(1, 0, 0, 0, 10, 10), text("abc", 2, 0, 1, 1), level=0)
    return oasis(cell("TOP"), rectangle(3, 0, 5, 5, 20, 20), payload, prop("p", value_string("name")), scheme=scheme)


@pytest.mark.parametrize("scheme", [1, 2])
def test_signatures_cover_magic_through_scheme(tmp_path, scheme):
    data = signed_file(scheme)
    path = write(tmp_path, data)
    assert gdstk.oas_validate(str(path))[0]
    covered = data[:-4]
    expected = zlib.crc32(covered) if scheme == 1 else sum(covered) % 2**32
    assert struct.unpack("<I", data[-4:])[0] == expected
    assert sorted(load(path)) == ["TOP"]
    # Bytes that change a value but not the structure: a coordinate, a stored byte inside the
    # compressed block, a string, the END padding, and the signature itself.
    flips = [HEAD + len(cell("TOP")) + 6, data.index(b"\x03abc") + 1, data.index(b"\x04name") + 1,
             len(data) - 20, len(data) - 2]
    end = len(data) - 256
    for offset in flips:
        changed = bytearray(data)
        changed[offset] ^= 0x01
        assert load_error(tmp_path, bytes(changed)) == f"END record 2 at byte {end}: validation signature mismatch"


def test_unsigned_byte_sum(tmp_path):
    data = oasis(cell("TOP"), rectangle(1, 0, 0, 0, 200, 300), prop("p", value_string(bytes([0xFF, 0x80]), 11)),
                 scheme=2)
    assert sorted(load(write(tmp_path, data))) == ["TOP"]


# ---------------------------------------------------------------------------------------------
# Rare records, compared with klayout's reading of the same bytes


def geometry_file(*records):
    return oasis(cell("TOP"), *records)


RARE_RECORDS = {
    "point list 0": polygon(1, 0, point_list(0, [sint(10), sint(5), sint(-4), sint(7)]), 3, 4),
    "point list 0 on axis": polygon(1, 0, point_list(0, [sint(10), sint(5), sint(-10), sint(-5)]), 0, 0),
    "point list 1": polygon(1, 0, point_list(1, [sint(4), sint(-4)]), 0, 0),
    "point list 2": polygon(1, 0, point_list(2, [two_delta(0, 10), two_delta(1, 6), two_delta(2, 4), two_delta(1, 3), two_delta(2, 6)]), 0, 0),
    "point list 3": polygon(1, 0, point_list(3, [three_delta(0, 10), three_delta(5, 3), three_delta(2, 4)]), 0, 0),
    "point list 4": polygon(1, 0, point_list(4, [g_delta(7, 1), octangular(1, 5), g_delta(-9, 2)]), 0, 0),
    "point list 5": polygon(1, 0, point_list(5, [g_delta(1, 0), g_delta(1, 0), g_delta(0, 3)]), 0, 0),
    "repetition 1": rectangle(1, 0, 0, 0, 5, 5, repetition_bytes(1, uint(2), uint(0), uint(100), uint(50))),
    "repetition 2": rectangle(1, 0, 0, 0, 5, 5, repetition_bytes(2, uint(3), uint(20))),
    "repetition 3": rectangle(1, 0, 0, 0, 5, 5, repetition_bytes(3, uint(1), uint(20))),
    "repetition 4": rectangle(1, 0, 0, 0, 5, 5, repetition_bytes(4, uint(1), uint(10), uint(20))),
    "repetition 5": rectangle(1, 0, 0, 0, 5, 5, repetition_bytes(5, uint(1), uint(3), uint(10), uint(20))),
    "repetition 6": rectangle(1, 0, 0, 0, 5, 5, repetition_bytes(6, uint(2), uint(10), uint(20), uint(7))),
    "repetition 7": rectangle(1, 0, 0, 0, 5, 5, repetition_bytes(7, uint(0), uint(4), uint(10))),
    "repetition 8": rectangle(1, 0, 0, 0, 5, 5, repetition_bytes(8, uint(1), uint(0), g_delta(30, 5), g_delta(-4, 40))),
    "repetition 9": rectangle(1, 0, 0, 0, 5, 5, repetition_bytes(9, uint(2), g_delta(12, 12))),
    "repetition 10": rectangle(1, 0, 0, 0, 5, 5, repetition_bytes(10, uint(1), g_delta(10, 3), g_delta(-30, 8))),
    "repetition 11": rectangle(1, 0, 0, 0, 5, 5, repetition_bytes(11, uint(1), uint(2), g_delta(10, 3), g_delta(-30, 8))),
    "repetition 0": rectangle(1, 0, 0, 0, 5, 5, repetition_bytes(10, uint(0), g_delta(10, 3)))
    + rectangle(2, 0, 100, 0, 5, 5, repetition_bytes(0)),
    "trapezoid 23": trapezoid(23, 1, 0, 100, 50, 0, 0, a=20, b=-30),
    "trapezoid 24": trapezoid(24, 1, 0, 10, 5, 0, 0, a=3),
    "trapezoid 25 vertical": trapezoid(25, 1, 0, 40, 100, 0, 0, b=-10, vertical=True),
    "trapezoid 23 vertical": trapezoid(23, 1, 0, 40, 100, 0, 0, a=-15, b=25, vertical=True),
    "ctrapezoids": b"".join(
        ctrapezoid(1, kind, kind, (kind % 6) * 100, (kind // 6) * 100,
                   w=None if kind in (20, 21) else (20 if 8 <= kind <= 23 or kind == 25 else 40),
                   h=None if kind in (16, 17, 18, 19, 22, 23, 25) else (40 if 8 <= kind <= 15 else 20))
        for kind in range(26)),
    "paths": path(1, 0, 5, point_list(2, [two_delta(0, 50), two_delta(1, 30)]), 0, 0, scheme=0b1010)
    + path(2, 0, 5, point_list(2, [two_delta(0, 50)]), 0, 100, scheme=0b1111, extensions=(3, 7))
    + path(3, 0, 5, point_list(2, [two_delta(1, 50)]), 100, 0, scheme=0b0101),
    "relative xy": XYRELATIVE + rectangle(1, 0, 10, 0, 5, 5) + rectangle(1, 0, 5, 20, 5, 5) + XYABSOLUTE
    + rectangle(1, 0, 100, 100, 5, 5),
    "pads and blocks": PAD + rectangle(1, 0, 0, 0, 5, 5) + PAD + cblock(PAD, rectangle(1, 0, 50, 0, 5, 5), PAD) + PAD,
}


@pytest.mark.parametrize("records", RARE_RECORDS.values(), ids=RARE_RECORDS.keys())
def test_rare_records_read_as_klayout_reads_them(tmp_path, records):
    path = write(tmp_path, geometry_file(records))
    components = load(path)
    _, theirs = klayout_regions(path, "TOP")
    assert_regions_equal(our_regions(components["TOP"]), theirs)


def test_ctrapezoid_shapes(tmp_path):
    components = load(write(tmp_path, geometry_file(
        ctrapezoid(1, 0, 20, 0, 0, h=3), ctrapezoid(2, 0, 25, 0, 0, w=4), ctrapezoid(3, 0, 4, 0, 0, w=6, h=3))))
    structures = k.Reference(components["TOP"]).get_structures()
    triangle = structures[(1, 0)][0].to_polygon().vertices
    assert sorted(map(tuple, (triangle * 1000).round().astype(int).tolist())) == [(0, 0), (3, 3), (6, 0)]
    assert isinstance(structures[(2, 0)][0], k.Rectangle)


# ---------------------------------------------------------------------------------------------
# Names after their use, properties


def test_forward_references_and_properties(tmp_path):
    data = oasis(
        prop("lib", value_unsigned(3)),
        cell_ref(0),
        prop("p", value_unsigned(2)),
        placement(None, 100, 0, reference=1),
        prop("where", value_propstring(4), reference=7),
        text(None, 5, 0, 1, 2, reference=0),
        rectangle(1, 0, 0, 0, 10, 10),
        prop("a", value_unsigned(5)),
        prop("a", value_unsigned(1), value_unsigned(2)),
        prop(None, value_unsigned(5)),
        LAST_PROPERTY,
        prop("reals", value_real(1, 3), value_double(2.5), value_signed(-4)),
        prop(None, value_propstring(4), reference=7),
        cell("CHILD"),
        rectangle(2, 0, 0, 0, 4, 4),
        cellname("TOP", 0),
        prop("p", value_unsigned(1)),
        cellname("CHILD", 1),
        textstring("label", 0),
        propname("named", 7),
        propstring("far away", 4),
    )
    path = write(tmp_path, data)
    components, library = load(path, library_properties=True)
    assert sorted(components) == ["CHILD", "TOP"]
    _, theirs = klayout_regions(path, "TOP")
    assert_regions_equal(our_regions(components["TOP"]), theirs)
    assert library.lib == 3
    top = components["TOP"]
    # The CELL's own value first, then the CELLNAME's: file order.
    assert top.properties.p == (2, 1)
    assert our_texts(top) == [((5, 0), "label", 0.001, 0.002)]
    square = k.Reference(top).get_structures((1, 0), depth=0)[0]
    assert square.properties.a == (5, (1, 2), 5, 5)
    assert square.properties.reals == (1 / 3, 2.5, -4)
    assert square.properties.named == b"far away"
    assert len(k.Reference(top).get_structures((2, 0))) == 1


def test_properties_attach_to_the_path_or_shape_before_them(tmp_path):
    data = geometry_file(
        path(1, 0, 5, point_list(2, [two_delta(0, 50)]), 0, 0, scheme=0b1010),
        prop("w", value_unsigned(1)),
        path(2, 0, 5, point_list(2, [two_delta(1, 50)]), 100, 0, scheme=0b0101),
        rectangle(3, 0, 0, 0, 10, 10),
        prop("r", value_unsigned(2)),
        path(4, 0, 5, point_list(2, [two_delta(0, 20)]), 0, 200, scheme=0b1010),
    )
    top = load(write(tmp_path, data))["TOP"]
    structures = k.Reference(top).get_structures(depth=0)
    values = {layer: [{key: s.properties.get(key) for key in s.properties.keys()} for s in found]
              for layer, found in structures.items()}
    assert values == {(1, 0): [{"w": 1}], (2, 0): [{}], (3, 0): [{"r": 2}], (4, 0): [{}]}


@pytest.mark.parametrize(
    "records, message",
    [
        ((cellname("TOP", 0), cellname("X")), "CELLNAME record 3 at byte {}: CELLNAME table mixes implicit and explicit records"),
        ((cellname("A", 0), cellname("A", 1)), "CELLNAME record 4 at byte {}: CELLNAME table assigns one value to multiple references"),
        ((cellname("A", 0), cellname("B", 0)), "CELLNAME record 4 at byte {}: CELLNAME table repeats reference 0"),
        ((cell("TOP"), placement(None, 0, 0, reference=5)), "END record 2 at byte {}: CELLNAME reference 5 has no name-table entry"),
        ((cell("TOP"), text(None, 1, 0, 0, 0, reference=2)), "END record 2 at byte {}: TEXTSTRING reference 2 has no name-table entry"),
        ((cell("TOP"), rectangle(1, 0, 0, 0, 1, 1), prop("x", value_propstring(2, 15)), propstring("a b", 2)),
         "END record 2 at byte {}: PROPSTRING contains invalid characters for its reference type"),
        ((cell("TOP"), rectangle(1, 0, 0, 0, 1, 1), prop("x", value_propstring(2, 15)), propstring("", 2)),
         "END record 2 at byte {}: PROPSTRING used as an n-string is empty"),
        ((cell("A"), placement("B", 0, 0), cell("B"), placement("A", 0, 0)), "END record 2 at byte {}: reference cycle detected"),
        ((cellname("TOP"), prop("S_BOUNDING_BOX", value_unsigned(1)), prop("S_BOUNDING_BOX", value_unsigned(2)), cell("TOP")),
         "END record 2 at byte {}: CELLNAME has duplicate S_CELL_OFFSET or S_BOUNDING_BOX properties"),
    ],
    ids=["mixed", "one value twice", "repeated", "cell", "text", "propstring chars", "propstring empty", "cycle",
         "bounding box"],
)
def test_name_table_errors(tmp_path, records, message):
    data = oasis(*records)
    position = len(MAGIC + start()) + sum(len(r) for r in records[:-1]) if "END" not in message else len(data) - 256
    assert load_error(tmp_path, data) == message.format(position)


def test_ignored_metadata_warns(tmp_path):
    layername = uint(11) + string("METAL") + uint(4) + uint(3) + uint(7) + uint(0)
    xname = uint(30) + uint(2) + string("abc")
    data = oasis(layername, xname, uint(30) + uint(3) + string("d"), textstring("t"), prop("p", value_unsigned(1)),
                 cell("TOP"), rectangle(1, 0, 0, 0, 2, 2))
    with pytest.warns(RuntimeWarning) as caught:
        components = k.extension.load_layout(str(write(tmp_path, data)), technology=TECHNOLOGY)
    assert sorted(components) == ["TOP"]
    _, theirs = klayout_regions(tmp_path / "fixture.oas", "TOP")
    assert_regions_equal(our_regions(components["TOP"]), theirs)
    assert [str(w.message) for w in caught] == [
        "LAYERNAME metadata was ignored; XNAME metadata was ignored; "
        "unsupported name-table property metadata was ignored"]


# ---------------------------------------------------------------------------------------------
# Refusals: one RuntimeError headed by the path, the record, its id and byte


HEAD = len(MAGIC + start())


def in_cell(*records):
    return (cell("TOP"),) + records


REFUSALS = [
    (in_cell(rectangle(1, 0, 0, 0, 1, 1), uint(28) + bytes([0x14]) + string("p") + uint(16)),
     "PROPERTY record 28 at byte {r2}: property value type exceeds 15"),
    (in_cell(rectangle(1, 0, 0, 0, 1, 1), prop("p", value_unsigned(2**63))),
     "PROPERTY record 28 at byte {r2}: unsigned property value exceeds INT64_MAX"),
    (in_cell(rectangle(1, 0, 0, 0, 1, 1), uint(28) + bytes([0x14]) + string("p") + uint(9) + b"\xff" * 9 + b"\x7f"),
     "PROPERTY record 28 at byte {r2}: OASIS signed property value at byte {r2+5}: integer overflow"),
    (in_cell(XYABSOLUTE, prop("p", value_unsigned(1))), "PROPERTY record 28 at byte {r2}: PROPERTY has no associable preceding record"),
    (in_cell(rectangle(1, 0, 0, 0, 1, 1), uint(28) + bytes([0x1C]) + string("p")),
     "PROPERTY record 28 at byte {r2}: PROPERTY value reuse has a nonzero UUUU field"),
    (in_cell(rectangle(1, 0, 0, 0, 1, 1), LAST_PROPERTY), "LAST_PROPERTY record 29 at byte {r2}: undefined OASIS modal variable last-property-name"),
    (in_cell(rectangle(1, 0, 0, 0, 1, 1), prop("p", value_real(1, 0))),
     "PROPERTY record 28 at byte {r2}: OASIS property ratio has a zero denominator"),
    ((rectangle(1, 0, 0, 0, 1, 1),), "RECTANGLE record 20 at byte {r0}: RECTANGLE appears outside a cell"),
    ((XYRELATIVE,), "XYRELATIVE record 16 at byte {r0}: XY mode record appears outside a cell"),
    (in_cell(uint(20) + bytes([0xA0])), "RECTANGLE record 20 at byte {r1}: square RECTANGLE explicitly supplies a height"),
    (in_cell(uint(20) + bytes([0x7A]) + uint(0) + uint(1) + uint(1) + sint(0) + sint(0)),
     "RECTANGLE record 20 at byte {r1}: undefined OASIS modal variable layer"),
    (in_cell(uint(21) + bytes([0x40])), "POLYGON record 21 at byte {r1}: POLYGON has reserved info bits set"),
    (in_cell(uint(21) + bytes([0x03]) + uint(1) + uint(0)), "POLYGON record 21 at byte {r1}: undefined OASIS modal variable polygon-point-list"),
    (in_cell(polygon(1, 0, point_list(2, [two_delta(0, 3), two_delta(1, 4), two_delta(0, 5)]), 0, 0)),
     "POLYGON record 21 at byte {r1}: OASIS point list at byte {r1+4}: polygon closing delta is not Manhattan"),
    (in_cell(polygon(1, 0, point_list(3, [three_delta(0, 3), three_delta(1, 4)]), 0, 0)),
     "POLYGON record 21 at byte {r1}: OASIS point list at byte {r1+4}: polygon closing delta is not octangular"),
    (in_cell(polygon(1, 0, point_list(0, [sint(3)]), 0, 0)),
     "POLYGON record 21 at byte {r1}: OASIS point list at byte {r1+4}: implicit Manhattan polygon count must be even"),
    (in_cell(polygon(1, 0, uint(6) + uint(0), 0, 0)), "POLYGON record 21 at byte {r1}: OASIS point list at byte {r1+4}: invalid point-list type"),
    (in_cell(polygon(1, 0, uint(4) + uint(2**24), 0, 0)),
     "POLYGON record 21 at byte {r1}: OASIS point list at byte {r1+4}: point count exceeds configured bound"),
    (in_cell(rectangle(1, 0, 0, 0, 1, 1, repetition_bytes(12))), "RECTANGLE record 20 at byte {r1}: OASIS repetition type exceeds 11"),
    (in_cell(rectangle(1, 0, 0, 0, 1, 1, repetition_bytes(0))), "RECTANGLE record 20 at byte {r1}: undefined OASIS modal variable repetition"),
    (in_cell(rectangle(1, 0, 0, 0, 1, 1, repetition_bytes(2, uint(16777215), uint(1)))),
     "RECTANGLE record 20 at byte {r1}: OASIS repetition dimension exceeds the configured bound"),
    (in_cell(rectangle(1, 0, 0, 0, 1, 1, repetition_bytes(8, uint(4095), uint(4094), g_delta(1, 0), g_delta(0, 1)))),
     "RECTANGLE record 20 at byte {r1}: OASIS repetition expansion exceeds the configured bound"),
    (in_cell(rectangle(1, 0, 0, 0, 1, 1, repetition_bytes(1, uint(2), uint(0), uint(2**62), uint(1)))),
     "RECTANGLE record 20 at byte {r1}: OASIS repetition x offset exceeds the supported coordinate range"),
    (in_cell(rectangle(1, 0, 2**63 - 1, 0, 1, 1)), "RECTANGLE record 20 at byte {r1}: OASIS rectangle x exceeds the supported coordinate range"),
    (in_cell(path(1, 0, 5, point_list(2, [two_delta(0, 5)]), 0, 0, scheme=16)),
     "PATH record 22 at byte {r1}: PATH extension scheme has reserved bits set"),
    (in_cell(path(1, 0, 2**62, point_list(2, [two_delta(0, 5)]), 0, 0, scheme=5)),
     "PATH record 22 at byte {r1}: PATH width exceeds the supported range"),
    (in_cell(path(1, 0, 1, point_list(2, [two_delta(0, 5)]), 0, 0, scheme=5,
                  repetition=repetition_bytes(8, uint(4094), uint(4094), g_delta(9, 0), g_delta(0, 9)))),
     "PATH record 22 at byte {r1}: expanded PATH point count exceeds the configured bound"),
    (in_cell(trapezoid(24, 1, 0, 10, 5, 0, 0, a=11)), "TRAPEZOID record 24 at byte {r1}: TRAPEZOID deltas do not fit within its bounding box"),
    (in_cell(ctrapezoid(1, 0, 26, 0, 0, w=1, h=1)), "CTRAPEZOID record 26 at byte {r1}: CTRAPEZOID type exceeds 25"),
    (in_cell(ctrapezoid(1, 0, 16, 0, 0, w=1, h=1)), "CTRAPEZOID record 26 at byte {r1}: CTRAPEZOID type forbids an explicit height"),
    (in_cell(ctrapezoid(1, 0, 20, 0, 0, w=1, h=1)), "CTRAPEZOID record 26 at byte {r1}: CTRAPEZOID type forbids an explicit width"),
    (in_cell(ctrapezoid(1, 0, 20, 0, 0, h=2**63)), "CTRAPEZOID record 26 at byte {r1}: CTRAPEZOID derived width overflows"),
    (in_cell(ctrapezoid(1, 0, 22, 0, 0, w=2**63)), "CTRAPEZOID record 26 at byte {r1}: CTRAPEZOID derived height overflows"),
    (in_cell(ctrapezoid(1, 0, 0, 0, 0, w=1, h=2)), "CTRAPEZOID record 26 at byte {r1}: CTRAPEZOID width is smaller than its height"),
    (in_cell(ctrapezoid(1, 0, 4, 0, 0, w=5, h=3)), "CTRAPEZOID record 26 at byte {r1}: CTRAPEZOID width is smaller than twice its height"),
    (in_cell(ctrapezoid(1, 0, 8, 0, 0, w=2, h=1)), "CTRAPEZOID record 26 at byte {r1}: CTRAPEZOID height is smaller than its width"),
    (in_cell(ctrapezoid(1, 0, 12, 0, 0, w=3, h=5)), "CTRAPEZOID record 26 at byte {r1}: CTRAPEZOID height is smaller than twice its width"),
    (in_cell(uint(27) + bytes([0x40])), "CIRCLE record 27 at byte {r1}: CIRCLE has reserved info bits set"),
    (in_cell(uint(27) + bytes([0x03]) + uint(1) + uint(0)), "CIRCLE record 27 at byte {r1}: undefined OASIS modal variable circle-radius"),
    (in_cell(uint(19) + bytes([0x80])), "TEXT record 19 at byte {r1}: TEXT has a reserved info bit set"),
    (in_cell(uint(17) + bytes([0x00]) + sint(0)), "PLACEMENT record 17 at byte {r1}: undefined OASIS modal variable placement-cell"),
    (in_cell(placement18("A", 0, 0, magnification=0)), "PLACEMENT record 18 at byte {r1}: placement magnification must be positive and finite"),
    (in_cell(placement18("A", 0, 0, magnification=-2)), "PLACEMENT record 18 at byte {r1}: placement magnification must be positive and finite"),
    # A magnification that takes every coordinate of the placed cell out of the coordinate range.
    (in_cell(placement18("A", 0, 0, magnification=1e300)),
     "PLACEMENT record 18 at byte {r1}: placement magnification places the cell outside the coordinate range"),
    # A magnification below that bound which still takes the placed cell out of the range.
    ((cell("A"), rectangle(1, 0, 0, 0, 1000, 1000)) + in_cell(placement18("A", 0, 0, magnification=1e15)),
     "PLACEMENT record at byte {r3}: the placed cell 'A' reaches outside the coordinate range"),
    (in_cell(placement18("A", 0, 0, angle=float("inf"))), "PLACEMENT record 18 at byte {r1}: OASIS real at byte {r1+4}: nonfinite IEEE value"),
    (in_cell(rectangle(1, 0, 0, 0, 1, 1), uint(28) + bytes([0xF4]) + string("p") + uint(2**24 + 1)),
     "PROPERTY record 28 at byte {r2}: property values exceed the configured bound"),
    (in_cell(path(1, 0, 2**63, point_list(2, [two_delta(0, 5)]), 0, 0, scheme=0b1010)),
     "PATH record 22 at byte {r1}: PATH half-width exceeds the supported range"),
    (in_cell(XYRELATIVE, rectangle(1, 0, 2**63 - 2, 0, 1, 1), rectangle(1, 0, 5, 0, 1, 1)),
     "RECTANGLE record 20 at byte {r3}: OASIS x coordinate exceeds the supported coordinate range"),
    (in_cell(polygon(1, 0, point_list(0, [sint(10), sint(5)]), 2**63 - 5, 0)),
     "POLYGON record 21 at byte {r1}: OASIS translated x coordinate exceeds the supported coordinate range"),
    (in_cell(path(1, 0, 1, point_list(2, [two_delta(3, 5)]), 0, -2**63 + 2, scheme=5)),
     "PATH record 22 at byte {r1}: OASIS translated y coordinate exceeds the supported coordinate range"),
    (in_cell(uint(21) + bytes([0x20]) + uint(0) + uint(2) + sint(10) + sint(5)),
     "POLYGON record 21 at byte {r1}: undefined OASIS modal variable layer"),
    ((uint(1),), "START record 1 at byte {r0}: START is not the first record"),
    (in_cell(cblock(cell("X"))), "CELL record 14 at byte {r1} (CBLOCK at byte {r1}, decompressed byte 0): CELL is forbidden inside CBLOCK"),
    (in_cell(cblock(uint(2))), "END record 2 at byte {r1} (CBLOCK at byte {r1}, decompressed byte 0): END is forbidden inside CBLOCK"),
    (in_cell(cblock(cblock(PAD))), "CBLOCK record 34 at byte {r1} (CBLOCK at byte {r1}, decompressed byte 0): nested CBLOCK is forbidden"),
    (in_cell(cblock(rectangle(1, 0, 0, 0, 1, 1), uint(20) + bytes([0xA0]))),
     "RECTANGLE record 20 at byte {r1} (CBLOCK at byte {r1}, decompressed byte 8): square RECTANGLE explicitly supplies a height"),
    (in_cell(uint(34) + uint(1) + uint(1) + uint(1) + b"\0"), "CBLOCK record 34 at byte {r1}: unsupported CBLOCK compression type"),
    (in_cell(uint(34) + uint(0) + uint(0) + uint(1) + b"\0"), "CBLOCK record 34 at byte {r1}: CBLOCK contains no decompressed records"),
    (in_cell(uint(34) + uint(0) + uint(2**29 + 1) + uint(1) + b"\0"), "CBLOCK record 34 at byte {r1}: CBLOCK exceeds the configured byte/work bound"),
    (in_cell(uint(32)), "XELEMENT record 32 at byte {r1}: XELEMENT is unsupported"),
    (in_cell(uint(33)), "XGEOMETRY record 33 at byte {r1}: XGEOMETRY is unsupported"),
    (in_cell(uint(35)), "UNKNOWN record 35 at byte {r1}: record ID exceeds 34"),
    ((uint(11) + string("L") + uint(4) + uint(7) + uint(3),),
     "LAYERNAME record 11 at byte {r0}: OASIS LAYERNAME bounded interval is reversed"),
    ((uint(11) + string("L") + uint(5),), "LAYERNAME record 11 at byte {r0}: OASIS LAYERNAME interval type exceeds 4"),
    ((cellname(""),), "CELLNAME record 3 at byte {r0}: OASIS CELLNAME string is an empty n-string"),
    ((uint(14) + uint(2**26 + 1),), "CELL record 14 at byte {r0}: OASIS CELL name at byte {r0+1}: length exceeds configured bound"),
    (in_cell(uint(20) + bytes([0x01]) + uint(2**32)), "RECTANGLE record 20 at byte {r1}: OASIS geometry layer exceeds uint32 range"),
]


def refusal_text(records, message):
    """The message with {rN} (the offset of record N) and {rN+M} filled in."""
    offsets = [HEAD]
    for record in records:
        offsets.append(offsets[-1] + len(record))

    def offset(match):
        return str(offsets[int(match.group(1))] + int(match.group(2) or 0))

    return re.sub(r"\{r(\d+)\+?(\d+)?\}", offset, message)


@pytest.mark.parametrize("records, message", REFUSALS, ids=[m.split(": ")[-1] + f" {i}" for i, (_, m) in enumerate(REFUSALS)])
def test_refusals(tmp_path, records, message):
    assert load_error(tmp_path, oasis(*records)) == refusal_text(records, message)


# The greatest file coordinate (nanometres) whose scaled value is within the coordinate range.
FILE_LIMIT = (2**63 - 1) // 100


@pytest.mark.parametrize("compact", [False, True])
@pytest.mark.parametrize("x, rotation, refused", [
    # The cell's own box stays in range although a shape of another cell, placed as far, would not.
    (FILE_LIMIT - 5000, 0, False),
    (FILE_LIMIT - 500, 0, True),
    # A quarter turn keeps the same placement in range.
    (FILE_LIMIT - 500, 1, False),
])
def test_placed_range_is_the_placed_cells_own(tmp_path, compact, x, rotation, refused):
    # Cell B holds a rectangle near the edge of the range; the placement of cell A is judged by
    # A's rectangle alone, whatever else the file holds.
    records = (cell("A"), rectangle(1, 0, 0, 0, 1000, 1000), cell("B"), rectangle(1, 0, FILE_LIMIT - 2000, 0, 1000, 1000),
               cell("TOP"), placement("A", x, 0, rotation=rotation))
    data = oasis(*records)
    if refused:
        with pytest.raises(RuntimeError) as caught:
            load(write(tmp_path, data), compact=compact)
        assert str(caught.value).endswith(f"PLACEMENT record at byte {data.index(records[-1])}: the placed cell 'A' "
                                          "reaches outside the coordinate range")
        return
    top = load(write(tmp_path, data), compact=compact)["TOP"]
    (reference,) = top.references
    assert (reference.component.name, reference.rotation) == ("A", 90.0 * rotation)
    assert reference.origin[0] == pytest.approx(x * 1e-3)


# Coordinates of every encoded length: up to 62 bits the integer is held in at most 9 bytes, from
# 2^62 on it takes 10; beyond the int64 range it is refused where it is read.
COORDINATE_LIMITS = [
    (2**40, None),
    (2**62 - 1, "GDSII area coordinate: scaled value is outside the coordinate range"),
    (-(2**62 - 1), "GDSII area coordinate: scaled value is outside the coordinate range"),
    (2**62, "GDSII area coordinate: scaled value is outside the coordinate range"),
    (-(2**63), "GDSII area coordinate at byte 0: scaled value is outside the output range"),
    (2**63, "OASIS x coordinate at byte {r1+6}: positive value exceeds int64 range"),
    (-(2**63) - 1, "OASIS x coordinate at byte {r1+6}: negative value exceeds int64 range"),
]


@pytest.mark.parametrize("x, message", COORDINATE_LIMITS, ids=[str(x) for x, _ in COORDINATE_LIMITS])
def test_signed_coordinates_of_every_length(tmp_path, x, message):
    records = in_cell(rectangle(1, 0, x, 0, 2, 2))
    if message is None:
        shape = load(write(tmp_path, oasis(*records)))["TOP"].structures[(1, 0)][0]
        assert shape.bounds()[0][0] == pytest.approx(x * 1e-3)
        return
    assert load_error(tmp_path, oasis(*records)) == refusal_text(records, "RECTANGLE record 20 at byte {r1}: " + message)


@pytest.mark.parametrize("compressed", [False, True])
def test_rectangles_of_cells_and_layers_in_order(tmp_path, compressed):
    # Rectangles of several sizes moving between layers, in cells of plain records and of
    # compressed blocks (a file this small is read in order, on this thread): each layer of each
    # cell keeps its own rectangles, in file order, with their corners.
    shapes = [(1, 0, 0, 2, 2), (1, 10, 0, 3, 2), (2, 20, 0, 2, 4), (1, 30, 0, 5, 7), (3, 40, 0, 1, 1), (2, 50, 0, 4, 4)]
    cells = []
    for index, name in enumerate(("A", "B", "C")):
        body = [rectangle(layer, 0, x, y + index, w, h) for layer, x, y, w, h in shapes]
        cells += [cell(name), cblock(*body)] if compressed else [cell(name), *body]
    loaded = load(write(tmp_path, oasis(*cells)))
    for index, name in enumerate(("A", "B", "C")):
        expected = {}
        for layer, x, y, w, h in shapes:
            box = ((x * 1e-3, (y + index) * 1e-3), ((x + w) * 1e-3, (y + index + h) * 1e-3))
            expected.setdefault((layer, 0), []).append(box)
        found = loaded[name].structures
        assert sorted(found) == sorted(expected)
        for layer, boxes in expected.items():
            assert [type(s).__name__ for s in found[layer]] == ["Rectangle"] * len(boxes)
            corners = [float(v) for s in found[layer] for corner in s.bounds() for v in corner]
            assert corners == pytest.approx([v for box in boxes for corner in box for v in corner])


def test_cblock_input_errors(tmp_path):
    body = rectangle(1, 0, 0, 0, 5, 5) + rectangle(1, 0, 10, 0, 5, 5)
    packer = zlib.compressobj(6, zlib.DEFLATED, -15)
    payload = packer.compress(body) + packer.flush()
    at = HEAD + len(cell("TOP"))

    def block(declared, compressed_payload, declared_compressed=None):
        size = len(compressed_payload) if declared_compressed is None else declared_compressed
        return uint(34) + uint(0) + uint(declared) + uint(size) + compressed_payload

    head = f"CBLOCK record 34 at byte {at}: "
    cases = [
        (block(len(body) - 1, payload), head + "decompressed byte count exceeds the declared count"),
        (block(len(body) + 1, payload), head + "decompressed byte count does not match the declared count"),
        (block(len(body), payload + b"\0", len(payload) + 1), head + "raw DEFLATE stream has extra compressed payload"),
        (block(len(body), b"\xff" * 8), head + "invalid raw DEFLATE stream"),
        (block(len(body), payload[:4]), head + "truncated raw DEFLATE stream"),
    ]
    for record, expected in cases:
        message = load_error(tmp_path, oasis(cell("TOP"), record))
        assert expected in message, (expected, message)


@pytest.mark.parametrize(
    "declared, flush, extra, message",
    [(1, zlib.Z_FINISH, b"", "decompressed byte count does not match the declared count"),
     (0, zlib.Z_FINISH, b"\0", "raw DEFLATE stream has extra compressed payload"),
     (0, zlib.Z_SYNC_FLUSH, b"\x07", "invalid raw DEFLATE stream")],
    ids=["count", "extra", "block type"],
)
def test_cblock_faults_after_the_data_fail_the_read_of_the_last_byte(tmp_path, declared, flush, extra, message):
    # The end of the stream, or a bad block header (a final block of the reserved type 3) right
    # after the data, is met while the last byte is inflated, so the record that reads that byte
    # fails and carries both heads; a PAD read last fails at the record boundary.
    first = rectangle(1, 0, 0, 0, 5, 5)
    at = HEAD + len(cell("TOP"))
    for body, record in [(first + rectangle(1, 0, 10, 0, 5, 5), f"RECTANGLE record 20 at byte {at} "
                          f"(CBLOCK at byte {at}, decompressed byte {len(first)}): "), (first + PAD, "")]:
        packer = zlib.compressobj(6, zlib.DEFLATED, -15)
        payload = packer.compress(body) + packer.flush(flush) + extra
        block = uint(34) + uint(0) + uint(len(body) + declared) + uint(len(payload)) + payload
        path = write(tmp_path, oasis(cell("TOP"), block))
        expected = f"{record}{path}: CBLOCK record 34 at byte {at}: {message}" if record else \
            f"CBLOCK record 34 at byte {at}: {message}"
        assert load_error(tmp_path, oasis(cell("TOP"), block)) == expected


@pytest.mark.parametrize("compact", [False, True])
def test_modal_reuse_of_a_repetition_is_bounded_per_file(tmp_path, compact):
    # A rectangle repeated 128 x 128 times, then reused by three-byte modal records: each record
    # stays within every bound, but the file as a whole may not create so many shapes.
    repeated = rectangle(1, 0, 0, 0, 1, 1, repetition_bytes(1, uint(126), uint(126), uint(2), uint(2)))
    reuse = uint(20) + bytes([0x04]) + repetition_bytes(0)
    alone = k.extension.load_layout(str(write(tmp_path, oasis(cell("TOP"), repeated), "alone.oas")),
                                    technology=TECHNOLOGY, compact=compact)
    if not compact:
        assert len(alone["TOP"].structures[(1, 0)]) == 128 * 128
    data = oasis(cell("TOP"), repeated, *[reuse] * 39)
    assert len(data) < 600
    path = write(tmp_path, data)
    with pytest.raises(RuntimeError, match="RECTANGLE record 20 at byte .*: layout file would create more than"):
        k.extension.load_layout(str(path), technology=TECHNOLOGY, compact=compact)


# A rectangle whose right edge lies 7 database units (0.07 file units) inside the coordinate range,
# reached by placements that flatten exactly: doubles would round that edge onto the limit.
LAST = (2**63 - 1) // 100 - 1000
PLACED_AT_THE_EDGE = [
    (rectangle(1, 0, LAST, 0, 1000, 1000), placement("A", 0, 0)),
    (rectangle(1, 0, -LAST - 1000, -1000, 1000, 1000), placement("A", 0, 0, rotation=2)),
    (rectangle(1, 0, 0, LAST, 1000, 1000), placement("A", 0, 0, rotation=1, flip=True)),
    (rectangle(1, 0, LAST - 10**6, 0, 1000, 1000), placement("A", 0, 0, repetition=repetition_bytes(2, uint(0), uint(10**6)))),
]


@pytest.mark.parametrize("compact", [False, True])
@pytest.mark.parametrize("shape, placed", PLACED_AT_THE_EDGE, ids=["identity", "half turn", "mirrored quarter turn", "array"])
def test_placements_reaching_the_last_coordinate_load(tmp_path, compact, shape, placed):
    direct = load(write(tmp_path, oasis(cell("TOP"), rectangle(1, 0, LAST, 0, 1000, 1000)), "direct.oas"))["TOP"]
    top = load(write(tmp_path, oasis(cell("A"), shape, cell("TOP"), placed)), compact=compact)["TOP"]
    last = max(item.bounds()[1][0] for item in top.flatten().structures[(1, 0)])
    assert last == direct.structures[(1, 0)][0].bounds()[1][0]


def test_cblock_bound_counts_all_blocks(tmp_path):
    # Each block alone fits the bound; the second is refused because both together do not.
    small = cblock(rectangle(1, 0, 0, 0, 1, 1))
    data = oasis(cell("TOP"), small, uint(34) + uint(0) + uint(2**29 - 20) + uint(100) + b"\0")
    at = HEAD + len(cell("TOP")) + len(small)
    assert load_error(tmp_path, data) == f"CBLOCK record 34 at byte {at}: CBLOCK exceeds the configured byte/work bound"


@pytest.mark.parametrize(
    "data, message",
    [
        (b"%SEMI-OASIS\r\n" + uint(3) + string("A"), "CELLNAME record 3 at byte 13: expected START as the first record"),
        (MAGIC + uint(1) + string("1.1"), "START record 1 at byte 13: unsupported OASIS version"),
        (MAGIC + uint(1) + string("1.0") + uint(0) + uint(0), "START record 1 at byte 13: OASIS unit must be positive"),
        # A unit so fine that every coordinate would collapse to zero.
        (oasis(cell("TOP"), rectangle(1, 0, 0, 0, 5, 5), unit=1e308),
         "START record 1 at byte 13: OASIS unit is so large that every coordinate rounds to zero"),
        (MAGIC + uint(1) + string("1.0") + uint(0) + uint(1) + uint(2), "START record 1 at byte 13: offset flag must be 0 or 1"),
        (MAGIC + uint(1) + string("1.0") + uint(0) + uint(1) + uint(0) + uint(2) + uint(0),
         "START record 1 at byte 13: OASIS table strict-mode flag must be 0 or 1"),
        (MAGIC + start(), f"END record 2 at byte {len(MAGIC + start())}: missing END record"),
    ],
    ids=["not start", "version", "unit", "huge unit", "offset flag", "strict flag", "no end"],
)
def test_start_refusals(tmp_path, data, message):
    assert load_error(tmp_path, data) == message


def test_end_refusals(tmp_path):
    prefix = MAGIC + start() + cell("TOP")
    end_at = len(prefix)
    for size in (255, 257):
        data = prefix + end_record(prefix, 1, size=size)
        assert load_error(tmp_path, data) == f"END record 2 at byte {end_at}: END record is not exactly 256 bytes"
    valid = oasis(cell("TOP"), scheme=1)
    assert load_error(tmp_path, valid + b"\0") == f"END record 2 at byte {end_at}: trailing bytes follow END"
    data = prefix + uint(2) + string(b"\0" * 250) + uint(3)
    assert load_error(tmp_path, data) == f"END record 2 at byte {end_at}: validation scheme exceeds 2"
    # Table offsets in END: one equal to the file length lies outside it.
    body = MAGIC + start(offsets_in_end=True) + cell("TOP")
    length = len(body) + 256
    head = uint(2) + uint(0) + uint(length) + uint(0) * 10
    data = body + head + string(b"\0" * (256 - len(head) - 3)) + uint(0)
    assert load_error(tmp_path, data) == f"END record 2 at byte {len(body)}: table offset lies outside the file"
    assert sorted(load(write(tmp_path, oasis(cell("TOP"), offsets_in_end=True)))) == ["TOP"]


def test_units_scale_coordinates(tmp_path):
    for unit, size in ((1000, 0.01), (1, 10.0), (4, 2.5)):
        data = oasis(cell("TOP"), rectangle(1, 0, 0, 0, 10, 10), unit=unit)
        rectangle_shape = k.Reference(load(write(tmp_path, data))["TOP"]).get_structures((1, 0))[0]
        assert rectangle_shape.size[0] == pytest.approx(size)


# ---------------------------------------------------------------------------------------------
# Damaged files fail cleanly


SAMPLE_RECORDS = [
    prop("lib", value_string("x")),
    cellname("CHILD", 1),
    cell("TOP"),
    placement(None, 10, 20, rotation=1, reference=1, repetition=repetition_bytes(1, uint(1), uint(1), uint(30), uint(40))),
    prop("p", value_unsigned(1), value_real(1, 3)),
    rectangle(1, 0, 0, 0, 10, 10, repetition_bytes(10, uint(1), g_delta(5, 5), g_delta(-7, 3))),
    cblock(polygon(2, 0, point_list(3, [three_delta(0, 10), three_delta(5, 5), three_delta(2, 5)]), 1, 1),
           text("label", 3, 0, 4, 4), path(4, 0, 2, point_list(4, [g_delta(10, 10)]), 0, 0, scheme=0b1010)),
    trapezoid(23, 5, 0, 10, 5, 0, 0, a=2, b=-2),
    cell_ref(1),
    ctrapezoid(6, 0, 7, 0, 0, w=10, h=5),
    circle(7, 0, 50, 100, 100),
]


def test_every_cut_fails_cleanly(tmp_path):
    data = oasis(*SAMPLE_RECORDS, scheme=1)
    assert sorted(load(write(tmp_path, data))) == ["CHILD", "TOP"]
    offset = HEAD
    cuts = [13, HEAD]
    for record in SAMPLE_RECORDS:
        offset += len(record)
        cuts.append(offset)
    cuts += [len(data) - 1, len(data) - 5]
    for end in cuts:
        with pytest.raises(RuntimeError):
            k.extension.load_layout(str(write(tmp_path, data[:end])), technology=TECHNOLOGY)


def test_random_flips_fail_cleanly(tmp_path):
    data = oasis(*SAMPLE_RECORDS)
    generator = random.Random(36)
    path = tmp_path / "flipped.oas"
    for _ in range(400):
        changed = bytearray(data)
        for _ in range(generator.randint(1, 4)):
            changed[generator.randrange(len(changed))] = generator.randrange(256)
        path.write_bytes(bytes(changed))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                k.extension.load_layout(str(path), technology=TECHNOLOGY)
            except (RuntimeError, UnicodeDecodeError):
                pass


def test_properties_attach_across_pads_and_blocks(tmp_path):
    data = oasis(cell("TOP"), cblock(rectangle(1, 0, 0, 0, 10, 10), prop("inside", value_unsigned(1))), PAD,
                 prop("outside", value_unsigned(2)), rectangle(2, 0, 0, 0, 10, 10), PAD, cblock(prop("later", value_unsigned(3))))
    structures = k.Reference(load(write(tmp_path, data))["TOP"]).get_structures()
    first, second = structures[(1, 0)][0], structures[(2, 0)][0]
    assert (first.properties.inside, first.properties.outside) == (1, 2)
    assert second.properties.later == 3


def assert_fifth_record_refused(tmp_path, records, compact):
    """Loading the records fails on the placement of cell 'A' that is the fifth record, named by its byte."""
    path = write(tmp_path, oasis(*records))
    with pytest.raises(RuntimeError) as caught:
        k.extension.load_layout(str(path), technology=TECHNOLOGY, compact=compact)
    expected = refusal_text(records, "PLACEMENT record at byte {r4}: the placed cell 'A' reaches outside the "
                                     "coordinate range")
    assert str(caught.value) == f"{path}: {expected}"


@pytest.mark.parametrize("compact", [False, True])
@pytest.mark.parametrize("make", [
    lambda x: placement("A", x, 0),
    lambda x: placement18("A", x, 0, angle=30.0),
], ids=["quarter turn", "turned"])
@pytest.mark.parametrize("sign", [1, -1])
def test_refused_placement_is_named_by_its_own_record(tmp_path, compact, make, sign):
    # A placement that leaves the range after a valid one of the same cell and transform: with
    # compaction both share one key, and the message still names the byte of the refused record.
    far = sign * (2**63 // 100 - 100)
    records = (cell("A"), rectangle(1, 0, -1000, -1000, 2000, 2000), cell("TOP"), make(0), make(far))
    assert_fifth_record_refused(tmp_path, records, compact)


@pytest.mark.parametrize("compact", [False, True])
@pytest.mark.parametrize("sign", [1, -1])
def test_refused_placement_is_named_when_its_cell_was_named_later(tmp_path, compact, sign):
    # The first placement names its cell by number, defined only at the end: its key merges with
    # the later key by name, and the message still names the byte of the refused record.
    far = sign * (2**63 // 100 - 100)
    records = (cell("A"), rectangle(1, 0, -1000, -1000, 2000, 2000), cell("TOP"), placement(None, 0, 0, reference=1),
               placement("A", far, 0), cellname("A", 1))
    assert_fifth_record_refused(tmp_path, records, compact)


@pytest.mark.parametrize("compact", [False, True])
@pytest.mark.parametrize("axis", [0, 1])
def test_refused_placement_just_below_the_range_is_named_by_its_own_record(tmp_path, compact, axis):
    # The placed corner is 92 units below the least coordinate, which a double rounds onto it: the
    # edge crossed is still found, so the refused record is named, not the first of its key.
    low = -(2**63 // 100 + 1) + 1000
    assert -(2**63) - 1024 < 100 * (low - 1000) < -(2**63)
    origin = (low, 0) if axis == 0 else (0, low)
    records = (cell("A"), rectangle(1, 0, -1000, -1000, 2000, 2000), cell("TOP"), placement("A", 0, 0),
               placement("A", *origin))
    assert_fifth_record_refused(tmp_path, records, compact)


def large_cells_file():
    """Over 1 MiB of cells in compressed blocks (their cells are read on threads), with a cell
    whose placements name cells by number, one with a property inside its block, one followed by
    a property and reader and builder warnings."""
    rng = random.Random(17)
    records = []
    for index in range(40):
        shapes = [rectangle(1 + index % 3, 0, rng.randrange(-10**6, 10**6), rng.randrange(-10**6, 10**6),
                            rng.randrange(1, 5000), rng.randrange(1, 5000)) for _ in range(3000)]
        shapes.append(text(f"t{index}", 5, 0, index, -index))
        if index % 7 == 3:
            shapes.append(polygon(2, 0, point_list(2, [two_delta(0, 10)]), 0, 0))  # too few vertices
        if index % 9 == 4:
            shapes.insert(5, prop("inside", value_unsigned(index)))
        records.append(cell(f"c{index}") + cblock(*shapes))
        if index % 11 == 6:
            records.append(prop("after", value_unsigned(index)))
    records.append(cell("n\xe9") + cblock(rectangle(1, 0, 0, 0, 10, 10)))
    records.append(cell_ref(0) + cblock(*[placement(None, 100 * i, 0, reference=i % 5 + 1) for i in range(20)],
                                        placement("n\xe9", 0, 0)))
    records += [cellname("TOP", 0)] + [cellname(f"c{i}", i + 1) for i in range(5)]
    return oasis(*records)


def load_dump(path):
    """What a load gives, as text: its error or its warnings and every component's content."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            components = k.extension.load_layout(str(path), technology=TECHNOLOGY)
        except RuntimeError as error:
            return f"error {error}"
    lines = [str(w.message) for w in caught]
    for name in sorted(components):
        component = components[name]
        lines.append(f"{name} {component.properties!r}")
        for layer, items in sorted(component.structures.items()):
            lines += [f"{layer} {item!r}" for item in items]
        for layer, items in sorted(component.labels.items()):
            lines += [f"{layer} {item!r}" for item in items]
        lines += [repr(reference) for reference in component.references]
    return "\n".join(lines)


def test_cells_read_on_threads_load_and_fail_as_on_one_core(tmp_path):
    data = large_cells_file()
    assert len(data) > 2**20
    cores = os.sched_getaffinity(0)
    files = [write(tmp_path, data), write(tmp_path, data[: len(data) * 2 // 3], "cut.oas")]
    damaged = bytearray(data)
    damaged[len(data) // 2] ^= 0x5A
    files.append(write(tmp_path, bytes(damaged), "damaged.oas"))
    threaded = [load_dump(f) for f in files]
    os.sched_setaffinity(0, {min(cores)})
    try:
        alone = [load_dump(f) for f in files]
    finally:
        os.sched_setaffinity(0, cores)
    assert "too few" in threaded[0] or "fewer than three" in threaded[0]
    assert threaded[1].startswith("error") and threaded[2].startswith("error")
    assert threaded == alone
