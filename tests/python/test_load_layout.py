import gzip
import math
import random
import warnings

import numpy
import pytest

import kelvara as k
from gdsii_records import (
    ANGLE, AREF, DATATYPE, MAG, PATH, STRANS, WIDTH, library_start, ENDLIB, COLROW, LATIN1_NAME, LAYER, PRESENTATION,
    SNAME, SQUARE, TEXT, TEXTTYPE, XY, boundary, element,
    int16, int32, library, peer_library, real, record, record_offsets, sample_library, sref, structure, text,
)

gdstk = pytest.importorskip("gdstk")
shapely = pytest.importorskip("shapely")
from shapely.geometry import Polygon as ShapelyPolygon  # noqa: E402
from shapely.ops import unary_union  # noqa: E402


def shapely_of(points, holes=()):
    return ShapelyPolygon(numpy.asarray(points), [numpy.asarray(h) for h in holes]).buffer(0)


def our_layers(component):
    """Flattened geometry of a loaded component: layer -> shapely union."""
    result = {}
    for layer, structures in k.Reference(component).get_structures().items():
        shapes = []
        for s in structures:
            polygon = s.to_polygon()
            shapes.append(shapely_of(polygon.vertices, polygon.holes))
        result[tuple(layer)] = unary_union(shapes)
    return {key: value for key, value in result.items() if not value.is_empty}


def our_labels(component):
    labels = []
    for layer, items in k.Reference(component).get_labels().items():
        for label in items:
            x, y = label.origin
            labels.append((tuple(layer), label.text, round(label.rotation, 6), round(label.scaling, 6),
                           label.x_reflection, label.anchor, x, y))
    return sorted(labels)


def assert_same_labels(ours, theirs):
    """Equal labels; positions within 1 nm (placements off the file grid are rounded differently)."""
    assert len(ours) == len(theirs)
    for a, b in zip(ours, theirs):
        assert a[:-2] == b[:-2]
        assert abs(a[-2] - b[-2]) <= 1e-3 and abs(a[-1] - b[-1]) <= 1e-3, (a, b)


def assert_same_geometry(ours, theirs, tolerance):
    assert set(ours) == set(theirs)
    for layer in theirs:
        difference = ours[layer].symmetric_difference(theirs[layer]).area
        assert difference <= tolerance * max(theirs[layer].area, 1e-12), (layer, difference)


def load(path, **kwargs):
    """Loads with a technology of its own and no warning allowed."""
    kwargs.setdefault("technology", TECHNOLOGY)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return k.extension.load_layout(str(path), **kwargs)


TECHNOLOGY = k.basic_technology()


# ---------------------------------------------------------------------------------------------
# Files written by gdstk, compared with gdstk's own reading


GDSTK_ANCHORS = {"nw": "NW", "n": "N", "ne": "NE", "w": "W", "o": "O", "e": "E", "sw": "SW", "s": "S", "se": "SE"}


@pytest.fixture(scope="module")
def gdstk_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("gdstk") / "peer.gds"
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    child = gdstk.Cell("CHILD")
    child.add(gdstk.rectangle((0, 0), (2, 1), layer=1, datatype=0))
    triangle = gdstk.Polygon([(0, 0), (3, 0), (0, 4)], layer=2, datatype=3)
    triangle.set_gds_property(1, "first")
    triangle.set_gds_property(7, "seventh")
    child.add(triangle)
    child.add(gdstk.Label("pin", (1, 0.5), anchor="s", rotation=math.pi / 2, magnification=2, x_reflection=True,
                          layer=20, texttype=1))
    paths = gdstk.Cell("PATHS")
    for layer, ends in ((10, "flush"), (11, "round"), (12, "extended"), (13, (0.25, 0.5))):
        paths.add(gdstk.FlexPath([(0, 0), (5, 0), (5, 5)], 0.5, ends=ends, simple_path=True, layer=layer))
    for index, anchor in enumerate(GDSTK_ANCHORS):
        paths.add(gdstk.Label(anchor, (index, -1), anchor=anchor, layer=21))
    top = gdstk.Cell("TOP")
    top.add(gdstk.Reference(child, (10, 0), rotation=math.pi / 2, magnification=2, x_reflection=True))
    top.add(gdstk.Reference(child, (0, 20), columns=3, rows=2, spacing=(5, 4)))
    top.add(gdstk.Reference(child, (40, 0), rotation=math.pi / 2, columns=3, rows=2, spacing=(5, 4)))
    top.add(gdstk.Reference(child, (-40, 0), rotation=math.pi / 4, columns=2, rows=2, spacing=(6, 6)))
    top.add(gdstk.Reference(paths, (0, -30)))
    first = gdstk.Cell("DUP")
    first.add(gdstk.rectangle((0, 0), (1, 1), layer=5))
    second = gdstk.Cell("DUP")
    second.add(gdstk.rectangle((0, 0), (2, 2), layer=6))
    lib.add(top, child, paths, first, second)
    lib.write_gds(str(path))
    return path


def gdstk_layers(cell):
    shapes = {}
    for polygon in cell.get_polygons(apply_repetitions=True, include_paths=True, depth=None):
        shapes.setdefault((polygon.layer, polygon.datatype), []).append(shapely_of(polygon.points))
    return {layer: unary_union(items) for layer, items in shapes.items()}


def gdstk_labels(cell):
    labels = []
    for label in cell.get_labels(apply_repetitions=True, depth=None):
        x, y = label.origin
        labels.append(((label.layer, label.texttype), label.text, round(math.degrees(label.rotation), 6),
                       round(label.magnification, 6), label.x_reflection, GDSTK_ANCHORS[label.anchor], x, y))
    return sorted(labels)


def test_gdstk_files_read_as_gdstk_reads_them(gdstk_file):
    components = load(gdstk_file)
    theirs = gdstk.read_gds(str(gdstk_file)).cells
    assert sorted(components) == ["CHILD", "DUP", "DUP_DUPLICATE_1", "PATHS", "TOP"]
    names = {}
    for cell in theirs:
        name = cell.name if cell.name not in names else cell.name + "_DUPLICATE_1"
        names[cell.name] = name
        # Round caps are polygonised by each tool with its own tolerance.
        tolerance = 2e-3 if cell.name in ("PATHS", "TOP") else 1e-9
        assert_same_geometry(our_layers(components[name]), gdstk_layers(cell), tolerance)
        assert_same_labels(our_labels(components[name]), gdstk_labels(cell))
    assert components["DUP"].structure_count() == 1
    assert our_layers(components["DUP_DUPLICATE_1"]).keys() == {(6, 0)}


def test_gdstk_paths_keep_their_form(gdstk_file):
    paths = load(gdstk_file)["PATHS"]
    structures = k.Reference(paths).get_structures(depth=0)
    kinds = {layer: type(items[0]).__name__ for layer, items in structures.items()}
    assert kinds == {(10, 0): "Path", (11, 0): "Path", (12, 0): "Path", (13, 0): "Path"}
    caps = {layer: tuple(items[0].caps) for layer, items in structures.items()}
    assert caps[(12, 0)] == (0.5, 0.5)
    assert caps[(13, 0)] == (0.5, 1.0)


def test_changing_a_loaded_path_leaves_the_others_alone(tmp_path):
    """Mirroring and scaling some loaded paths changes them as it changes their copies, and no
    other path."""
    random = numpy.random.default_rng(5)
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    cell = lib.new_cell("TOP")
    for i in range(12):
        points = numpy.cumsum(random.uniform(-5, 5, (int(random.integers(2, 6)), 2)), axis=0).round(3)
        ends = ("flush", "round", "extended", (0.25, 0.5))[i % 4]
        cell.add(gdstk.FlexPath(points, 0.5 + 0.25 * (i % 3), ends=ends, simple_path=True, layer=1))
    lib.write_gds(str(tmp_path / "paths.gds"))
    paths = load(tmp_path / "paths.gds")["TOP"].structures[(1, 0)]
    outlines = [p.to_polygon().vertices.tolist() for p in paths]
    for i, path in enumerate(paths[::2]):
        copy = path.copy()
        for p in (path, copy):
            p.mirror((0, 0), (1, 2 + i))
            p.scale(1.5)
        assert path.to_polygon().vertices.tolist() == copy.to_polygon().vertices.tolist()
    for path, outline in zip(paths[1::2], outlines[1::2]):
        assert path.to_polygon().vertices.tolist() == outline


def test_gdstk_properties(gdstk_file):
    child = load(gdstk_file)["CHILD"]
    triangle = k.Reference(child).get_structures((2, 3))[0]
    values = sorted((attribute, value.encode() if isinstance(value, str) else value)
                    for attribute, value in triangle.properties.S_GDS_PROPERTY)
    assert values == [(1, b"first\0"), (7, b"seventh\0")]


# ---------------------------------------------------------------------------------------------
# Files written by the klayout module, compared with klayout's own reading


@pytest.fixture(scope="module")
def klayout_file(tmp_path_factory):
    db = pytest.importorskip("klayout.db")
    path = tmp_path_factory.mktemp("klayout") / "peer.gds"
    layout = db.Layout()
    layout.dbu = 0.001
    l1 = layout.layer(1, 0)
    l2 = layout.layer(2, 5)
    l3 = layout.layer(3, 0)
    child = layout.create_cell("CHILD")
    child.shapes(l1).insert(db.Box(0, 0, 2000, 1000))
    child.shapes(l2).insert(db.Polygon([db.Point(0, 0), db.Point(3000, 0), db.Point(0, 4000)]))
    child.shapes(l2).insert(db.Polygon(db.Box(-5000, -5000, 5000, 5000)).insert_hole(
        [db.Point(-1000, -1000), db.Point(-1000, 1000), db.Point(1000, 1000), db.Point(1000, -1000)]))
    child.shapes(l3).insert(db.Path([db.Point(0, 0), db.Point(4000, 0), db.Point(4000, 3000)], 400, 200, 100))
    child.shapes(l3).insert(db.Path([db.Point(0, 10000), db.Point(4000, 10000)], 400))
    child.shapes(layout.layer(9, 1)).insert(db.Text("note", db.Trans(db.Trans.R90, db.Vector(100, 200))))
    top = layout.create_cell("TOP")
    top.insert(db.CellInstArray(child.cell_index(), db.Trans(db.Vector(10000, 0))))
    top.insert(db.CellInstArray(child.cell_index(), db.Trans(db.Trans.M45, db.Vector(0, 30000))))
    top.insert(db.CellInstArray(child.cell_index(), db.Trans(db.Vector(0, -50000)), db.Vector(7000, 0),
                                db.Vector(0, 9000), 4, 3))
    top.insert(db.CellInstArray(child.cell_index(), db.Trans(db.Trans.R90, db.Vector(50000, 0)),
                                db.Vector(0, 7000), db.Vector(-9000, 0), 2, 3))
    top.insert(db.CellInstArray(child.cell_index(), db.ICplxTrans(1.5, 30, False, 80000, 0), db.Vector(10000, 0),
                                db.Vector(0, 10000), 2, 2))
    layout.write(str(path))
    return path


def test_klayout_files_read_as_klayout_reads_them(klayout_file):
    db = pytest.importorskip("klayout.db")
    components = load(klayout_file)
    layout = db.Layout()
    layout.read(str(klayout_file))
    for cell in layout.each_cell():
        ours = our_layers(components[cell.name])
        theirs = {}
        for index in layout.layer_indexes():
            info = layout.get_info(index)
            region = db.Region(cell.begin_shapes_rec(index))
            region.merge()
            if region.is_empty():
                continue
            parts = []
            for polygon in region.each():
                outer = [(p.x * layout.dbu, p.y * layout.dbu) for p in polygon.each_point_hull()]
                holes = [[(p.x * layout.dbu, p.y * layout.dbu) for p in polygon.each_point_hole(h)]
                         for h in range(polygon.holes())]
                parts.append(shapely_of(outer, holes))
            theirs[(info.layer, info.datatype)] = unary_union(parts)
        # Placements turned by 30 degrees are rounded to the grid by each tool in its own way.
        assert_same_geometry(ours, theirs, 1e-4)
        texts = []
        iterator = cell.begin_shapes_rec(layout.layer(9, 1))
        while not iterator.at_end():
            text_shape = iterator.shape().text.transformed(iterator.trans())
            texts.append((text_shape.string, text_shape.x * layout.dbu, text_shape.y * layout.dbu))
            iterator.next()
        labels = sorted((t, x, y) for (_, t, *_, x, y) in our_labels(components[cell.name]))
        assert len(labels) == len(texts)
        for ours, theirs in zip(labels, sorted(texts)):
            assert ours[0] == theirs[0] and numpy.allclose(ours[1:], theirs[1:], atol=1e-3)


def klayout_xor_is_empty(first, second):
    db = pytest.importorskip("klayout.db")
    layouts = []
    for path in (first, second):
        layout = db.Layout()
        layout.read(str(path))
        layouts.append(layout)
    a, b = layouts
    for index in a.layer_indexes():
        info = a.get_info(index)
        other = b.find_layer(info)
        theirs = db.Region() if other is None else db.Region(b.top_cell().begin_shapes_rec(other))
        if not (db.Region(a.top_cell().begin_shapes_rec(index)) ^ theirs).is_empty():
            return False
    return True


def test_klayout_records_load_and_write_back(tmp_path):
    db = pytest.importorskip("klayout.db")
    layout = db.Layout()
    layout.dbu = 0.001
    child = layout.create_cell("CHILD")
    child.shapes(layout.layer(1, 0)).insert(db.Box(0, 0, 2000, 1000))
    child.shapes(layout.layer(3, 0)).insert(db.Path([db.Point(0, 0), db.Point(4000, 0), db.Point(4000, 3000),
                                                     db.Point(9000, 3000)], 400))
    top = layout.create_cell("TOP")
    # Magnified and not turned: the angle is written as a zero with an exponent.
    top.insert(db.CellInstArray(child.cell_index(), db.ICplxTrans(2, 0, False, 10000, 0)))
    source = tmp_path / "klayout.gds"
    layout.write(str(source))
    components = load(source)
    written = tmp_path / "back.gds"
    k.extension.write_layout(str(written), components["TOP"], paths_to_polygons=False)
    assert klayout_xor_is_empty(source, written)
    # The loaded path stays a path, as it does for paths built here.
    (cell,) = [c for c in gdstk.read_gds(str(written)).cells if c.name == "CHILD"]
    assert len(cell.paths) == 1 and len(cell.polygons) == 1


def test_records_of_other_writers(tmp_path):
    source = write(tmp_path, peer_library())
    with pytest.warns(RuntimeWarning) as caught:
        components = k.extension.load_layout(str(source), technology=TECHNOLOGY)
    messages = [str(w.message) for w in caught]
    assert len(messages) == 2
    assert "NODE" in messages[0] and "skipped" in messages[0]
    assert messages[1] == "2 names or texts are not valid UTF-8 and shown as Latin-1 text."
    name = LATIN1_NAME.decode("latin-1")
    assert sorted(components) == ["TOP", name] and components[name].name == name
    child = components[name]
    # No label is made of the NODE: the only label is the TEXT.
    assert [label[1] for label in our_labels(child)] == ["caf\xe9"]
    (reference,) = components["TOP"].references
    assert reference.scaling == 2 and reference.rotation == 0
    written = tmp_path / "back.gds"
    k.extension.write_layout(str(written), components["TOP"], paths_to_polygons=False)
    data = written.read_bytes()
    assert data.count(LATIN1_NAME) == 2  # the name and the reference to it, as the file had them
    assert klayout_xor_is_empty(source, written)
    # gdstk reads the cells (it does not decode Latin-1 names): the child keeps its path and label.
    (cell,) = [c for c in gdstk.read_gds(str(written)).cells if not c.references]
    assert len(cell.paths) == 1 and len(cell.labels) == 1


# ---------------------------------------------------------------------------------------------
# Our own files


def test_round_trip_of_our_writer(tmp_path):
    child = k.Component("CHILD", technology=TECHNOLOGY)
    child.add((1, 0), k.Rectangle((0, 0), (2, 1)), k.Polygon([(0, 0), (3, 0), (1, 4)]))
    child.add((2, 0), k.Path((0, 0), 0.5).segment([(5, 0), (5, 5)]))
    child.add((3, 0), k.Circle(2, (10, 10)))
    child.add((4, 0), k.Label("pin", (1, 0.5), anchor="S", rotation=90))
    top = k.Component("TOP", technology=TECHNOLOGY)
    top.add(k.Reference(child, (10, 0), rotation=90, x_reflection=True))
    top.add(k.Reference(child, (0, 20), columns=3, rows=2, spacing=(7, 9)))
    top.add((5, 0), k.Polygon([(0, 0), (10, 0), (10, 10), (5, 3), (0, 10)]))
    path = tmp_path / "ours.gds"
    k.extension.write_layout(str(path), top)
    components = load(path)
    assert sorted(components) == ["CHILD", "TOP"]
    for name, original in (("CHILD", child), ("TOP", top)):
        ours, theirs = our_layers(components[name]), our_layers(original)
        # The circle is written as its polygon and recognised again: the same circle, drawn anew.
        circles = ours.pop((3, 0)), theirs.pop((3, 0))
        assert circles[0].symmetric_difference(circles[1]).area <= 1e-3 * circles[1].area
        assert_same_geometry(ours, theirs, 1e-9)
        assert_same_labels(our_labels(components[name]), our_labels(original))
    circle = k.Reference(components["CHILD"]).get_structures((3, 0), depth=0)[0]
    assert isinstance(circle, k.Circle)


# ---------------------------------------------------------------------------------------------
# Byte fixtures


def write(tmp_path, data, name="fixture.gds"):
    path = tmp_path / name
    path.write_bytes(data)
    return path


def test_units_coordinates_and_arrays(tmp_path):
    child = structure("CHILD", boundary(1, 0, SQUARE))
    top = structure("TOP", element(AREF, text(SNAME, "CHILD"), int16(COLROW, 3, 2), int32(XY, 0, 0, 30, 0, 0, 20))
                    + element(AREF, text(SNAME, "CHILD"), int16(COLROW, 3, 2), int32(XY, 0, 0, 31, 0, 0, 20)))
    components = load(write(tmp_path, library(child, top)))
    square = k.Reference(components["CHILD"]).get_structures((1, 0))
    assert len(square) == 1
    assert numpy.allclose(square[0].bounds(), [(0, 0), (1, 1)])
    # 3 x 2 copies of each array, the second expanded at rounded positions.
    assert len(k.Reference(components["TOP"]).get_structures((1, 0))) == 12


def test_harmless_defects_give_one_warning(tmp_path):
    label = element(TEXT, int16(LAYER, 1), int16(TEXTTYPE, 0), record(PRESENTATION, 1, b"\x00\x0f"),
                    int32(XY, 0, 0, 5, 5))
    data = library(structure("TOP", label + sref("GONE", 0, 0)))
    with pytest.warns(RuntimeWarning) as caught:
        components = k.extension.load_layout(str(write(tmp_path, data)), technology=TECHNOLOGY)
    assert len(caught) == 1
    message = str(caught[0].message)
    parts = message.split("; ")
    assert parts[0].endswith("element with several points became one label per point")
    assert "element without a STRING was kept empty" in parts[1]
    assert "out-of-range presentation anchor subfield was clamped" in parts[2]
    assert parts[3] == "cell 'GONE' missing in layout"
    assert len(k.Reference(components["TOP"]).get_labels((1, 0))) == 2


def test_cycles_warn_and_leave_an_acyclic_hierarchy(tmp_path):
    data = library(structure("A", sref("B", 0, 0) + boundary(1, 0, SQUARE)), structure("B", sref("A", 10, 0)))
    with pytest.warns(RuntimeWarning, match="reference cycle detected: the reference to 'A' in 'B' was left out"):
        components = k.extension.load_layout(str(write(tmp_path, data)), technology=TECHNOLOGY)
    assert len(k.Reference(components["A"]).get_structures((1, 0))) == 1


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "layout format at byte 0: unrecognized content signature"),
        (b"%SEMI", "layout format at byte 0: truncated OASIS magic"),
        (gzip.compress(b"data", mtime=0), "layout format at byte 0: gzip input is not supported yet"),
        (b"%SEMI-OASIS\r\n\x01", "START record 1 at byte 13: OASIS version string length at byte 14: truncated input"),
        (library(structure("TOP", boundary(1, 0, SQUARE[:-1]))), "BOUNDARY record at byte 98 in area element: polygon is not closed"),
        (int16(0, 600), "GDSII record header at byte 6: truncated input"),
    ],
    ids=["empty", "oasis magic", "gzip", "oasis", "not closed", "truncated"],
)
def test_load_errors(tmp_path, data, message):
    path = write(tmp_path, data)
    with pytest.raises(RuntimeError) as caught:
        k.extension.load_layout(str(path), technology=TECHNOLOGY)
    assert str(caught.value).endswith(message)


def test_results_outside_the_coordinate_range_are_refused(tmp_path):
    child = structure("CHILD", boundary(1, 0, SQUARE))
    # The largest GDSII real (about 7.2e75) as the magnification of a reference.
    mag = real(MAG, 0x7FFFFFFFFFFFFFFF)
    data = library(child, structure("TOP", sref("CHILD", 0, 0, record(STRANS, 1, b"\0\0"), mag)))
    with pytest.raises(RuntimeError) as caught:
        k.extension.load_layout(str(write(tmp_path, data)), technology=TECHNOLOGY)
    assert str(caught.value).endswith(f"MAG record at byte {data.index(mag)} in transform: magnification places the "
                                      "referenced cell outside the coordinate range")
    # Database units of about 1e-65 m and 1e-25 m: every coordinate, which GDSII holds in 32 bits,
    # would round to zero.
    for tiny in (0x0B00000000000000 | (0x1 << 52), 0x2C1EF2D0F5DA7DD9):
        head = library_start(meters=tiny)
        data = head + child + record(ENDLIB, 0)
        with pytest.raises(RuntimeError) as caught:
            k.extension.load_layout(str(write(tmp_path, data)), technology=TECHNOLOGY)
        assert str(caught.value).endswith(f"UNITS record at byte {len(head) - 20} in library UNITS: database unit is "
                                          "so small that every coordinate rounds to zero")
    # A large magnification that keeps the cell in range still loads.
    large = real(MAG, 0x4B10000000000000)
    fine = library(child, structure("TOP", sref("CHILD", 0, 0, record(STRANS, 1, b"\0\0"), large)))
    (reference,) = load(write(tmp_path, fine))["TOP"].references
    assert reference.scaling == 2**40


def gdsii_real_word(value):
    """The 8-byte excess-64 word of a positive value."""
    exponent = 0
    while value >= 16 ** exponent:
        exponent += 1
    return ((exponent + 64) << 56) | round(value / 16.0**exponent * 2**56)


@pytest.mark.parametrize("compact", [False, True])
def test_placements_reaching_outside_the_coordinate_range_are_refused(tmp_path, compact):
    # A magnification far below 2^63 still takes a 1 um cell beyond the range, turned or not: the
    # load refuses the placement instead of handing out bounds clamped to the range.
    child = structure("CHILD", boundary(1, 0, SQUARE))
    for angle in ((), (real(ANGLE, 0x422D000000000000),)):
        placed = sref("CHILD", 5, 0, record(STRANS, 1, b"\0\0"), real(MAG, gdsii_real_word(1e15)), *angle)
        data = library(child, structure("TOP", placed))
        with pytest.raises(RuntimeError) as caught:
            k.extension.load_layout(str(write(tmp_path, data)), technology=TECHNOLOGY, compact=compact)
        assert str(caught.value).endswith(f"SREF record at byte {data.index(placed)}: the placed cell 'CHILD' "
                                          "reaches outside the coordinate range")
    # The box of a diamond turned by 45 degrees leaves the range where the diamond stays in it:
    # the placement loads and flattens.
    diamond = structure("CHILD", boundary(1, 0, [(-1000, 0), (0, -1000), (1000, 0), (0, 1000), (-1000, 0)]))
    placed = sref("CHILD", 0, 0, record(STRANS, 1, b"\0\0"), real(MAG, gdsii_real_word(9e13)),
                  real(ANGLE, 0x422D000000000000))
    top = k.extension.load_layout(str(write(tmp_path, library(diamond, structure("TOP", placed)))),
                                  technology=TECHNOLOGY, compact=compact)["TOP"]
    (flat,) = top.flatten().structures[(1, 0)]
    assert numpy.allclose(flat.bounds(), [[-9e13 / 2**0.5] * 2, [9e13 / 2**0.5] * 2], rtol=1e-9)


@pytest.mark.parametrize("width, refused", [(200, True), (100, False)])
def test_placed_range_uses_the_outlines_of_many_paths(tmp_path, width, refused):
    # Among many paths of a cell (whose boxes are worked out together), only the width of one
    # takes it beyond the range when the cell is magnified: its outline decides, not its points.
    filler = b"".join(element(PATH, int16(LAYER, 1), int16(DATATYPE, 0), int32(WIDTH, 2),
                              int32(XY, i % 7, 0, i % 7, 4, i % 7 + 3, 4)) for i in range(1500))
    wide = element(PATH, int16(LAYER, 2), int16(DATATYPE, 0), int32(WIDTH, width), int32(XY, 0, 0, 10, 0))
    placed = sref("CHILD", 0, 0, record(STRANS, 1, b"\0\0"), real(MAG, gdsii_real_word(1e15)))
    data = library(structure("CHILD", filler[: len(filler) // 2] + wide + filler[len(filler) // 2:]),
                   structure("TOP", placed))
    path = write(tmp_path, data)
    if not refused:
        (reference,) = load(path)["TOP"].references
        assert numpy.allclose(reference.component.bounds(), [(-0.001, -0.05), (0.01, 0.05)])
        return
    with pytest.raises(RuntimeError) as caught:
        load(path)
    assert str(caught.value).endswith(f"SREF record at byte {data.index(placed)}: the placed cell 'CHILD' "
                                      "reaches outside the coordinate range")


def test_arrays_stay_arrays_and_expansions_are_bounded_per_file(tmp_path):
    # A right-angle array of a billion copies stays one array reference; the same array turned by
    # 45 degrees must be expanded, and a file of a few hundred bytes may not ask for millions of
    # references.
    child = structure("CHILD", boundary(1, 0, SQUARE))
    square = element(AREF, text(SNAME, "CHILD"), int16(COLROW, 32767, 32767),
                      int32(XY, 0, 0, 32767000, 0, 0, 32767000))
    components = load(write(tmp_path, library(child, structure("TOP", square))))
    (reference,) = components["TOP"].references
    assert (reference.columns, reference.rows) == (32767, 32767)

    turned = element(AREF, text(SNAME, "CHILD"), int16(COLROW, 2048, 2048), real(ANGLE, 0x422D000000000000),
                     int32(XY, 0, 0, 2048000, 2048000, -2048000, 2048000))
    data = library(child, structure("TOP", turned))
    assert len(data) < 400
    with pytest.raises(RuntimeError) as caught:
        k.extension.load_layout(str(write(tmp_path, data)), technology=TECHNOLOGY)
    limit = 2**20 + 64 * len(data)
    assert str(caught.value).endswith(
        f"layout file would create more than {limit} shapes, references and points (the limit for {len(data)} bytes read)")


def test_missing_file(tmp_path):
    path = tmp_path / "missing.gds"
    with pytest.raises(RuntimeError, match=f"layout file {path} at byte 0: No such file or directory"):
        k.extension.load_layout(str(path), technology=TECHNOLOGY)


def test_every_cut_fails_cleanly(tmp_path):
    data = sample_library()
    offsets = record_offsets(data)
    for end in offsets[:-1]:
        with pytest.raises(RuntimeError):
            k.extension.load_layout(str(write(tmp_path, data[:end])), technology=TECHNOLOGY)
    with pytest.warns(RuntimeWarning, match="reference cycle detected"):
        components = k.extension.load_layout(str(write(tmp_path, data)), technology=TECHNOLOGY)
    assert sorted(components) == ["CHILD", "LOOP", "TOP"]


def test_random_flips_fail_cleanly(tmp_path):
    data = sample_library()
    generator = random.Random(35)
    path = tmp_path / "flipped.gds"
    for _ in range(300):
        changed = bytearray(data)
        for _ in range(generator.randint(1, 4)):
            changed[generator.randrange(len(changed))] = generator.randrange(256)
        path.write_bytes(bytes(changed))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                k.extension.load_layout(str(path), technology=TECHNOLOGY)
            except (RuntimeError, UnicodeDecodeError):
                # A flipped cell name may not be UTF-8 text: the name cannot become a key.
                pass


# ---------------------------------------------------------------------------------------------
# Options


@pytest.fixture
def two_cells(tmp_path):
    data = library(structure("TOP", sref("A", 0, 0) + boundary(1, 0, SQUARE) + boundary(2, 0, SQUARE)),
                   structure("A", boundary(1, 0, SQUARE)), structure("OTHER", boundary(3, 0, SQUARE)))
    return write(tmp_path, data)


def test_layer_filter_and_cell_selection(two_cells):
    filtered = load(two_cells, layers=[(2, 0), (3, 0)])
    assert our_layers(filtered["TOP"]).keys() == {(2, 0)}
    assert filtered["A"].structure_count() == 0
    selected = load(two_cells, cell_names=["TOP", "UNKNOWN"])
    assert sorted(selected) == ["A", "TOP"]
    assert sorted(load(two_cells, layers=[], cell_names=[])) == ["A", "OTHER", "TOP"]
    assert load(two_cells, cell_names=["UNKNOWN"]) == {}


def test_library_properties_and_post_load(two_cells):
    seen = []
    components, properties = load(two_cells, library_properties=True, post_load_function=seen.append,
                                  compact=False)
    assert isinstance(properties, k.Properties)
    assert len(seen) == 3 and all(any(c is s for s in seen) for c in components.values())

    calls = []

    def failing(component):
        calls.append(component)
        if len(calls) == 2:
            raise KeyError("stop")

    with pytest.raises(KeyError):
        load(two_cells, post_load_function=failing)
    assert len(calls) == 2


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"compact": 1}, ValueError, "'compact' must be True, False, or 'auto'."),
        ({"compact": None}, ValueError, "'compact' must be True, False, or 'auto'."),
        ({"compact": "AUTO"}, ValueError, "'compact' must be True, False, or 'auto'."),
        ({"post_load_function": 3}, TypeError, "'post_load_function' must be callable."),
        ({"layers": 3}, TypeError, "Unable to get iterator from argument 'layers'."),
        ({"layers": ["NO SUCH LAYER"]}, RuntimeError, "Unable to get layer from 'layers'."),
        ({"layers": [(1, 2, 3)]}, RuntimeError, "Unable to get layer from 'layers'."),
        ({"cell_names": 3}, TypeError, "Unable to get iterator from argument 'cell_names'."),
        ({"cell_names": [b"TOP"]}, TypeError, "Items in 'cell_names' must be strings."),
    ],
)
def test_argument_errors(two_cells, kwargs, error, message):
    with pytest.raises(error, match=f"^{message}$".replace("(", r"\(").replace(")", r"\)")):
        k.extension.load_layout(str(two_cells), **{"technology": TECHNOLOGY, **kwargs})


def test_path_like_names_and_layer_names(two_cells):
    technology = k.basic_technology()
    name = next(iter(technology.layers))
    layer = tuple(technology.layers[name].layer)
    components = load(two_cells, technology=technology, layers=[name], compact="auto", temp_dir=two_cells.parent)
    for component in components.values():
        assert component.technology is technology
        assert set(our_layers(component)) <= {layer}


@pytest.mark.parametrize("suffix", ["gds", "oas"])
def test_loads_and_writes_on_several_threads_match_one_at_a_time(tmp_path, suffix):
    # Calls made from several threads at once share the cores out among them: each library loaded
    # and written back on 4 threads at once has the bytes of one loaded and written alone (written
    # as OASIS, which carries no timestamp).
    from concurrent.futures import ThreadPoolExecutor

    rng = numpy.random.default_rng(5)
    top = k.Component("TOP", TECHNOLOGY)
    for c in range(24):
        cell = k.Component(f"CELL{c}", TECHNOLOGY)
        corners = numpy.round(rng.uniform(0, 100, (400, 2)), 3)
        cell.add((1, 0), *[k.Rectangle(tuple(p), tuple(p + 1.5)) for p in corners[:200]])
        cell.add((2, 0), *[k.Polygon([p, p + (2, 0), p + (1, 2)]) for p in corners[200:]])
        top.add(k.Reference(cell, (150.0 * c, 0.0)))
    source = tmp_path / f"design.{suffix}"
    k.extension.write_layout(str(source), top)

    def round_trip(index):
        written = tmp_path / f"back{index}.oas"
        components = k.extension.load_layout(str(source), technology=TECHNOLOGY)
        k.extension.write_layout(str(written), components["TOP"])
        return written.read_bytes()

    alone = round_trip("alone")
    with ThreadPoolExecutor(4) as pool:
        together = list(pool.map(round_trip, range(8)))
    assert all(data == alone for data in together)
