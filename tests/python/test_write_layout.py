import datetime
import math
import os
import re
import struct
import subprocess
import sys

import gdstk
import klayout.db as kdb
import pytest
from kelvara import extension as ke

TECHNOLOGY = ke.basic_technology()


@pytest.fixture(autouse=True)
def default_technology(restore_config):
    restore_config.default_technology = TECHNOLOGY
    restore_config.grid = 0.001
    yield


def records(data):
    """The (type, data type, payload) records of a GDSII byte string."""
    out = []
    at = 0
    while at < len(data):
        length, kind, data_type = struct.unpack(">HBB", data[at:at + 4])
        out.append((kind, data_type, data[at + 4:at + length]))
        at += length
    return out


def kinds(data):
    return [kind for kind, _, _ in records(data)]


def read_gdstk(path):
    """gdstk's reading of a file, in nanometres."""
    return gdstk.read_gds(str(path), unit=1e-9)


def write(tmp_path, *components, name="out.gds", **options):
    path = tmp_path / name
    ke.write_layout(str(path), *components, **options)
    return path


def klayout_region(path, cell_name, layer, datatype):
    """The merged area of one layer of a cell, its hierarchy flattened."""
    layout = kdb.Layout()
    layout.read(str(path))
    cell = layout.cell(cell_name)
    index = layout.find_layer(layer, datatype)
    if index is None:
        return kdb.Region()
    return kdb.Region(cell.begin_shapes_rec(index)).merged()


def region_of(*polygons):
    """A klayout region from (exterior, [holes]) in nanometres (the file's database units)."""
    region = kdb.Region()
    for exterior, holes in polygons:
        polygon = kdb.Polygon([kdb.Point(*p) for p in exterior])
        for hole in holes:
            polygon.insert_hole([kdb.Point(*p) for p in hole])
        region.insert(polygon)
    return region.merged()


# ---- arguments ----

@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, r"write_layout\(\) missing required argument 'filename' \(pos 1\)"),
    (("x.gds", None), {}, TypeError, r"Argument in positin 2 is not an instance of 'Component'\."),
    (("x.gds", "COMPONENT", 3), {}, TypeError, r"Argument in positin 3 is not an instance of 'Component'\."),
    (("x.gds",), {"pre_export_function": 5}, TypeError, r"'pre_export_function' must be callable\."),
    (("x.gds",), {"library_properties": 5}, TypeError, r"'library_properties' must be a Properties instance\."),
    (("x.gds",), {"compression_level": 256}, OverflowError, None),
    (("x.gds",), {"unknown": 1}, TypeError, "unknown"),
    ((5,), {}, TypeError, None),
])
def test_argument_errors(tmp_path, monkeypatch, args, kwargs, error, message):
    monkeypatch.chdir(tmp_path)
    if len(args) > 2:
        args = (args[0], ke.Component("c")) + args[2:]
    with pytest.raises(error, match=message):
        ke.write_layout(*args, **kwargs)
    assert os.listdir(tmp_path) == []


def test_checks_in_order(tmp_path):
    # The component check comes before the option checks.
    with pytest.raises(TypeError, match="positin 2"):
        ke.write_layout(str(tmp_path / "x.gds"), 1, pre_export_function=5, library_properties=5)
    with pytest.raises(TypeError, match="pre_export_function"):
        ke.write_layout(str(tmp_path / "x.gds"), pre_export_function=5, library_properties=5)


# ---- bytes ----

def test_empty_component_golden_bytes(tmp_path):
    path = write(tmp_path, ke.Component("EMPTY"), library_name="LIBRARY")
    data = path.read_bytes()
    year = datetime.datetime.now().year - 1900
    # HEADER 600, then BGNLIB with 12 values: modification and access time, the same twice.
    assert data[:10] == bytes.fromhex("000600020258 001C0102".replace(" ", ""))
    bgnlib = struct.unpack(">12h", data[10:34])
    assert bgnlib[0] in (year, year + 1) and 1 <= bgnlib[1] <= 12 and bgnlib[:6] == bgnlib[6:]
    rest = data[34:]
    # LIBNAME padded with one zero byte; UNITS 0.001 and 1e-9; BGNSTR with the same time.
    assert rest[:12] == b"\x00\x0c\x02\x06LIBRARY\x00"
    assert rest[12:32] == bytes.fromhex("00140305 3E4189374BC6A7F0 3944B82FA09B5A53".replace(" ", ""))
    assert rest[32:36] == bytes.fromhex("001C0502")
    assert struct.unpack(">12h", rest[36:60]) == bgnlib
    # STRNAME, ENDSTR, ENDLIB.
    assert rest[60:] == b"\x00\x0a\x06\x06EMPTY\x00" + bytes.fromhex("00040700 00040400".replace(" ", ""))


def test_units_follow_the_grid(tmp_path, restore_config):
    restore_config.grid = 0.005
    path = write(tmp_path, ke.Component("C").add((1, 0), ke.Rectangle((0, 0), (1, 1))))
    library = gdstk.read_gds(str(path))
    # The user unit stays the micrometre; one database unit is one 5 nm grid step.
    assert library.unit == pytest.approx(1e-6)
    assert library.precision == pytest.approx(5e-9)
    (polygon,) = library.cells[0].polygons
    assert sorted(map(tuple, polygon.points.round(6).tolist())) == [(0, 0), (0, 1), (1, 0), (1, 1)]
    layout = kdb.Layout()
    layout.read(str(path))
    assert layout.dbu == pytest.approx(0.005)
    (shape,) = list(layout.top_cell().shapes(layout.find_layer(1, 0)).each())
    assert shape.bbox() == kdb.Box(0, 0, 200, 200)


@pytest.mark.parametrize("name, oasis", [
    ("a.gds", False), ("a.Oas", False), ("a.oasis.gds", False), ("noextension", False), ("oas", False),
])
def test_gdsii_chosen_by_name(tmp_path, name, oasis):
    path = write(tmp_path, ke.Component("C"), name=name)
    assert path.read_bytes()[:4] == bytes.fromhex("00060002")


def test_polygon_rules(tmp_path):
    ten_thousand = [(100 * math.cos(2 * math.pi * k / 10000), 100 * math.sin(2 * math.pi * k / 10000))
                    for k in range(10000)]
    hexagon = [(math.cos(k * math.pi / 3), math.sin(k * math.pi / 3)) for k in range(6)]
    pentagon = [(10 + math.cos(k * 2 * math.pi / 5), math.sin(k * 2 * math.pi / 5)) for k in range(5)]
    component = ke.Component("C").add(
        (1, 0), ke.Polygon(ten_thousand),
        (2, 0), ke.Polygon(hexagon), ke.Polygon(pentagon),
        (3, 0), ke.Polygon([(0, 0), (1, 0), (0, 1)]))
    data = write(tmp_path, component, fracture_limit=5).read_bytes()
    elements = records(data)
    xy_sizes = [len(payload) // 8 for kind, _, payload in elements if kind == 0x10]
    # The big ring exceeds the limit: fractured. Limit 5: hexagon fractured (4 triangles), pentagon whole.
    assert xy_sizes.count(6) == 1 and xy_sizes.count(4) > 9000
    unlimited = write(tmp_path, component, name="b.gds").read_bytes()
    xy_sizes = [len(payload) // 8 for kind, _, payload in records(unlimited) if kind == 0x10]
    assert xy_sizes[:2] == [8191, 1810]
    assert sorted(xy_sizes[2:]) == [4, 6, 7]
    for path in (tmp_path / "out.gds", tmp_path / "b.gds"):
        assert (klayout_region(path, "C", 1, 0) ^ klayout_region(tmp_path / "b.gds", "C", 1, 0)).is_empty()
        assert (klayout_region(path, "C", 2, 0) ^ klayout_region(tmp_path / "b.gds", "C", 2, 0)).is_empty()
    library = read_gdstk(tmp_path / "b.gds")
    assert max(len(p.points) for p in library.cells[0].polygons) == 10000


def test_holes_are_opened_or_fractured(tmp_path):
    square = ke.Polygon([(0, 0), (3, 0), (3, 3), (0, 3)], [[(1, 1), (2, 1), (2, 2), (1, 2)]])
    square.add_gds_property(7, "square")
    path = write(tmp_path, ke.Component("C").add((1, 2), square))
    expected = region_of(([(0, 0), (3000, 0), (3000, 3000), (0, 3000)],
                          [[(1000, 1000), (2000, 1000), (2000, 2000), (1000, 2000)]]))
    assert (klayout_region(path, "C", 1, 2) ^ expected).is_empty()
    library = read_gdstk(path)
    polygons = library.cells[0].polygons
    assert len(polygons) > 1 and all(len(p.points) == 3 for p in polygons)
    # gdstk hands string values back with a terminating zero byte.
    assert all(p.get_gds_property(7) == "square\0" for p in polygons)
    assert sum(p.area() for p in polygons) == pytest.approx(8e6)


def test_paths(tmp_path):
    def path(caps, scale_profile=True):
        return ke.Path((0, 0), 2, caps=caps, scale_profile=scale_profile).segment([(10, 0), (10, 10)])

    component = ke.Component("C").add(
        (1, 0), path("round"), (2, 0), path(0), (3, 0), path(0.5), (4, 0), path((0.25, 0)),
        (5, 0), path(0, scale_profile=False), (6, 0), ke.Path((3, 3), 1),
        (7, 0), ke.Path((0, 0), 1).segment((5, 0), width=2))
    gds = write(tmp_path, component, paths_to_polygons=False)
    polygons_only = write(tmp_path, component, name="polygons.gds")
    assert 0x09 not in kinds(polygons_only.read_bytes())

    library = read_gdstk(gds)
    paths = {p.layers[0]: p for p in library.cells[0].paths}
    assert sorted(paths) == [1, 2, 3, 4, 5]
    assert paths[1].ends == ("round",)
    assert paths[2].ends == ("flush",)
    assert paths[3].ends == ("extended",)
    assert paths[4].ends == ((500, 0),)
    for layer in range(1, 6):
        assert paths[layer].widths()[0][0] == pytest.approx(2000)
        assert paths[layer].spine().tolist() == [[0, 0], [10000, 0], [10000, 10000]]
    records_by_layer = {}
    layer = None
    for kind, _, payload in records(gds.read_bytes()):
        if kind == 0x0D:
            layer = struct.unpack(">h", payload)[0]
        if kind in (0x21, 0x0F, 0x30, 0x31):
            records_by_layer.setdefault(layer, {})[kind] = struct.unpack(">h" if kind == 0x21 else ">i", payload)[0]
    assert records_by_layer[4] == {0x21: 4, 0x0F: 2000, 0x30: 500, 0x31: 0}
    assert records_by_layer[5][0x0F] == -2000
    assert records_by_layer[1][0x21] == 1 and records_by_layer[3][0x21] == 2
    # A one-point path and a tapered path become polygons; every layer covers the same area (round
    # ends up to the reader's own arc approximation).
    assert 6 not in paths and 7 not in paths
    for layer in range(2, 8):
        assert (klayout_region(gds, "C", layer, 0) ^ klayout_region(polygons_only, "C", layer, 0)).is_empty()
    round_ends = klayout_region(gds, "C", 1, 0)
    assert (round_ends ^ klayout_region(polygons_only, "C", 1, 0)).area() < 0.002 * round_ends.area()


def test_labels(tmp_path):
    label = ke.Label("hello", (1, 2), anchor="SE", rotation=90, scaling=2, x_reflection=True)
    label.add_gds_property(3, "odd")
    component = ke.Component("C").add((5, 6), label, ke.Label("plain", (0, 0)))
    path = write(tmp_path, component)
    library = read_gdstk(path)
    labels = {l.text: l for l in library.cells[0].labels}
    hello = labels["hello"]
    assert (hello.layer, hello.texttype) == (5, 6)
    assert hello.origin == (1000, 2000)
    assert hello.anchor == "se"
    assert hello.rotation == pytest.approx(math.pi / 2)
    assert hello.magnification == 2
    assert hello.x_reflection
    # gdstk reads an odd value with its padding byte.
    assert hello.get_gds_property(3) == "odd\0"
    data = path.read_bytes()
    presentation = [payload for kind, _, payload in records(data) if kind == 0x17]
    assert presentation == [b"\x00\x0a", b"\x00\x00"]
    # The plain label has no STRANS: one STRANS in the file.
    assert kinds(data).count(0x1A) == 1
    layout = kdb.Layout()
    layout.read(str(path))
    texts = {shape.text.string: shape.text for shape in layout.cell("C").shapes(layout.find_layer(5, 6)).each()}
    assert texts["hello"].trans == kdb.Trans(1, True, 1000, 2000)


def test_references_and_arrays(tmp_path):
    leaf = ke.Component("leaf").add((1, 0), ke.Rectangle((0, 0), (1, 1)))
    references = [
        ke.Reference(leaf, (0, 0), columns=3, rows=2, spacing=(10, 20)),
        ke.Reference(leaf, (100, 0), rotation=90, columns=3, rows=2, spacing=(10, 20)),
        ke.Reference(leaf, (200, 0), rotation=45, columns=3, rows=2, spacing=(10, 20)),
        ke.Reference(leaf, (300, 0), rotation=-270, scaling=2, x_reflection=True),
        ke.Reference(leaf, (400, 0), columns=0, rows=2),
    ]
    references[0].add_gds_property(1, "array")
    top = ke.Component("top").add(*references)
    path = write(tmp_path, top)
    data = path.read_bytes()
    arefs = [k for k in kinds(data) if k == 0x0B]
    srefs = [k for k in kinds(data) if k == 0x0A]
    assert len(arefs) == 2 and len(srefs) == 7
    colrows = [struct.unpack(">hh", payload) for kind, _, payload in records(data) if kind == 0x13]
    assert colrows == [(3, 2), (2, 3)]

    library = read_gdstk(path)
    cells = {cell.name: cell for cell in library.cells}
    assert sorted(cells) == ["leaf", "top"]
    placed = sorted(tuple(round(v) for v in origin) for ref in cells["top"].references
                    for origin in ([ref.origin] if ref.repetition.size == 0
                                   else [ref.origin + offset for offset in ref.repetition.get_offsets()]))
    expected = sorted([(c * 10000, r * 20000) for r in range(2) for c in range(3)] +
                      [(100000 + c * 10000, r * 20000) for r in range(2) for c in range(3)] +
                      [(200000 + c * 10000, r * 20000) for r in range(2) for c in range(3)] +
                      [(300000, 0)])
    assert placed == expected
    first = [ref for ref in cells["top"].references if ref.origin[0] == 0 and ref.repetition.size][0]
    assert first.get_gds_property(1) == "array\0"

    # Flattened areas agree with klayout's reading of the same file.
    layout = kdb.Layout()
    layout.read(str(path))
    flat = kdb.Region(layout.cell("top").begin_shapes_rec(layout.find_layer(1, 0)))
    boxes = sorted((box.left, box.bottom, box.right, box.top) for box in (p.bbox() for p in flat.each()))
    assert len(boxes) == 19
    assert (0, 0, 1000, 1000) in boxes and (110000, 20000, 111000, 21000) not in boxes
    # 90°: the unit square lands to the left of each lattice point.
    assert (99000, 0, 100000, 1000) in boxes and (119000, 20000, 120000, 21000) in boxes
    # -270° with reflection and scaling 2 places the square at x 300..302, y 0..2.
    assert (300000, 0, 302000, 2000) in boxes


def test_large_array_limits(tmp_path):
    leaf = ke.Component("leaf").add((1, 0), ke.Rectangle((0, 0), (1, 1)))
    straight = ke.Component("top").add(ke.Reference(leaf, columns=70000, rows=1, spacing=(2, 0)))
    target = tmp_path / "out.gds"
    with pytest.raises(RuntimeError, match="^GDSII array reference exceeds 65535 columns or rows$"):
        ke.write_layout(str(target), straight)
    assert not target.exists() and os.listdir(tmp_path) == []
    turned = ke.Component("top").add(ke.Reference(leaf, rotation=45, columns=70000, rows=1, spacing=(2, 0)))
    data = write(tmp_path, turned).read_bytes()
    assert kinds(data).count(0x0A) == 70000


def test_big_layer_numbers(tmp_path):
    component = ke.Component("C").add((70000, 65536), ke.Rectangle((0, 0), (1, 1)),
                                      (70000, 1), ke.Label("t", (0, 0)))
    path = write(tmp_path, component)
    data = path.read_bytes()
    assert bytes.fromhex("00080D0300011170") in data
    library = read_gdstk(path)
    assert library.cells[0].polygons[0].layer == 70000
    assert library.cells[0].polygons[0].datatype == 65536
    assert (library.cells[0].labels[0].layer, library.cells[0].labels[0].texttype) == (70000, 1)


def test_pre_export_function_and_unique_names(tmp_path):
    a = ke.Component("same").add((1, 0), ke.Rectangle((0, 0), (1, 1)))
    b = ke.Component("same").add((2, 0), ke.Rectangle((0, 0), (2, 2)))
    seen = []

    def add_label(component):
        seen.append(component.name)
        component.add((9, 0), ke.Label("copy", (0, 0)))

    with pytest.warns(RuntimeWarning):
        path = write(tmp_path, ke.Component("top").add(ke.Reference(a), ke.Reference(b)),
                     pre_export_function=add_label)
    library = read_gdstk(path)
    assert sorted(cell.name for cell in library.cells) == ["same", "same_1", "top"]
    assert all(len(cell.labels) == 1 for cell in library.cells)
    # The user's components keep their names and contents.
    assert a.name == b.name == "same" and len(seen) == 3
    assert a.label_count() == b.label_count() == 0


def test_exception_in_pre_export_function_leaves_existing_file(tmp_path):
    target = tmp_path / "chip.gds"
    target.write_bytes(b"previous")

    def fail(component):
        raise ValueError("stop here")

    with pytest.raises(ValueError, match="stop here"):
        ke.write_layout(str(target), ke.Component("C"), pre_export_function=fail)
    assert target.read_bytes() == b"previous"
    assert os.listdir(tmp_path) == ["chip.gds"]


def test_failed_write_leaves_existing_file(tmp_path):
    target = tmp_path / "chip.gds"
    target.write_bytes(b"previous")
    rectangle = ke.Rectangle((0, 0), (1, 1))
    rectangle.add_gds_property(70000, "bad")
    with pytest.raises(RuntimeError, match="^GDSII property attribute exceeds the 16-bit unsigned range$"):
        ke.write_layout(str(target), ke.Component("C").add(rectangle))
    assert target.read_bytes() == b"previous"
    assert os.listdir(tmp_path) == ["chip.gds"]
    # A successful write replaces it.
    ke.write_layout(str(target), ke.Component("C"))
    assert target.read_bytes()[:4] == bytes.fromhex("00060002")
    assert os.listdir(tmp_path) == ["chip.gds"]


def test_errors_name_the_file(tmp_path):
    missing = tmp_path / "missing" / "chip.gds"
    with pytest.raises(RuntimeError, match=f"^layout file {missing} at byte 0: No such file or directory$"):
        ke.write_layout(str(missing), ke.Component("C"))


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
def test_full_device_fails_at_close():
    with pytest.raises(RuntimeError, match=r"^layout file /dev/full at byte \d+: No space left on device$"):
        ke.write_layout("/dev/full", ke.Component("C"))


def test_coordinates_beyond_32_bits(tmp_path):
    far = ke.Component("C").add(ke.Rectangle((0, 0), (3e6, 1)))
    with pytest.raises(RuntimeError, match="^GDSII coordinate exceeds the 32-bit coordinate range$"):
        write(tmp_path, far)
    assert os.listdir(tmp_path) == []


def many_elements(bad_index=None):
    """A cell with enough elements of every kind, on two layers, to be encoded on threads; with
    `bad_index`, the element there carries a property GDSII cannot hold."""
    cell = ke.Component("many")
    for i in range(6000):
        x = 3.0 * (i % 100)
        y = 3.0 * (i // 100)
        kind = i % 5
        if kind == 0:
            shape = ke.Polygon([(x, y), (x + 2, y), (x + 2, y + 2), (x, y + 2)],
                               [[(x + 0.5, y + 0.5), (x + 1.5, y + 0.5), (x + 1.5, y + 1.5), (x + 0.5, y + 1.5)]])
        elif kind == 1:
            shape = ke.Path((x, y), 0.2).segment([(x + 1, y), (x + 1, y + 1.0005)])
        elif kind == 2:
            shape = ke.Circle(0.7, (x + 1, y + 1))
        elif kind == 3:
            shape = ke.Rectangle((x, y), (x + 1.0004, y + 2), rotation=30)
        else:
            shape = ke.Polygon([(x, y), (x + 2.0003, y), (x + 1, y + 1.5), (x + 1, y + 1.5)])
        if i == bad_index:
            shape.add_gds_property(70000, "bad")
        elif i % 7 == 0:
            shape.add_gds_property(i % 300, f"element {i}")
        cell.add((1 + i % 2, 0), shape)
    return ke.Component("top").add(ke.Reference(cell, (0, 0)), ke.Label("top", (1, 1)))


def write_on_one_core(write):
    """`write()` with this process bound to one core, where elements are encoded in turn."""
    cores = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cores)})
    try:
        return write()
    finally:
        os.sched_setaffinity(0, cores)


def without_dates(data):
    """GDSII bytes with the dates of BGNLIB and BGNSTR zeroed (two writes may cross a second)."""
    out = bytearray(data)
    at = 0
    while at < len(out):
        length, kind = struct.unpack(">HB", out[at:at + 3])
        if kind in (0x01, 0x05):
            out[at + 4:at + length] = bytes(length - 4)
        at += length
    return bytes(out)


def shared_elements():
    """A cell holding a few structures many times over: threads convert the same objects at once."""
    cell = ke.Component("many")
    shapes = [ke.Path((0, 0), 0.2).segment([(1, 0), (1, 1.0005)]), ke.Circle(0.7, (1, 1)),
              ke.Rectangle((0, 0), (1.0004, 2), rotation=30), ke.Polygon([(0, 0), (2, 0), (1, 1)], [])]
    for i in range(6000):
        cell.add((1 + i % 3, 0), shapes[i % len(shapes)])
    return ke.Component("top").add(ke.Reference(cell, (0, 0)))


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one core")
@pytest.mark.parametrize("make", [many_elements, shared_elements], ids=["distinct", "shared"])
def test_elements_encoded_on_threads_match_elements_encoded_in_turn(tmp_path, make):
    design = make()
    in_turn = tmp_path / "in_turn.gds"
    write_on_one_core(lambda: ke.write_layout(str(in_turn), design))
    expected = without_dates(in_turn.read_bytes())
    # Fresh copies each round, so that lazily made outlines are first made by threads at once.
    for round in range(3):
        threaded = tmp_path / f"threaded{round}.gds"
        ke.write_layout(str(threaded), make() if round else design)
        assert without_dates(threaded.read_bytes()) == expected
    elements = kinds(threaded.read_bytes())
    assert elements.count(0x08) + elements.count(0x09) >= 6000  # BOUNDARY and PATH records
    assert len(read_gdstk(threaded)["many"].polygons) >= 4500


def failure_message(write):
    with pytest.raises(RuntimeError) as failure:
        write()
    return str(failure.value)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one core")
def test_a_late_element_error_on_threads_is_the_error_in_turn(tmp_path):
    design = many_elements(bad_index=5003)
    path = str(tmp_path / "out.gds")
    threaded = failure_message(lambda: ke.write_layout(path, design))
    in_turn = write_on_one_core(lambda: failure_message(lambda: ke.write_layout(path, design)))
    assert threaded == in_turn == "GDSII property attribute exceeds the 16-bit unsigned range"
    assert list(tmp_path.iterdir()) == []


# Writes past a file size limit fail at the buffer that crosses it: the byte named is where that
# buffer starts, the same on threads as in turn only when the buffers are cut at the same bytes.
SIZE_LIMITED_WRITES = """
import os, resource, signal, sys
sys.path.insert(0, {tests!r})
import test_write_layout as t
from kelvara import extension as ke
ke.config.default_technology = t.TECHNOLOGY
design = t.many_elements()
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (300_000, resource.RLIM_INFINITY))
for path in ({first!r}, {second!r}):
    try:
        if path.endswith("in_turn.gds"):
            t.write_on_one_core(lambda: ke.write_layout(path, design))
        else:
            ke.write_layout(path, design)
    except RuntimeError as error:
        print(str(error).replace(path, "FILE"))
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one core")
def test_a_write_failure_on_threads_names_the_byte_in_turn(tmp_path):
    code = SIZE_LIMITED_WRITES.format(tests=os.path.dirname(__file__), first=str(tmp_path / "threaded.gds"),
                                      second=str(tmp_path / "in_turn.gds"))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    messages = result.stdout.splitlines()
    assert len(messages) == 2, result.stderr
    assert messages[0] == messages[1]
    assert re.match(r"^layout file FILE at byte [1-9]\d*: File too large$", messages[0])
    assert list(tmp_path.iterdir()) == []


# A coordinate out of range in the XY record that crosses the first buffer's end: in turn, the
# values before it are put and the buffer flushed before the coordinate fails, so past a file size
# limit the write failure is reported; on threads it must be the same.
STRADDLED_FAILURE = """
import os, resource, signal, sys
sys.path.insert(0, {tests!r})
import test_write_layout as t
from kelvara import extension as ke
ke.config.default_technology = t.TECHNOLOGY
ke.config.grid = 0.001

def design(bad=None):
    cell = ke.Component("many")
    for i in range(6000):
        x, y = (i % 100) * 3.0, (30000000.0 if i == bad else (i // 100) * 3.0)
        cell.add((1, 0), ke.Polygon([(x, y), (x + 2, y), (x + 1, y + 1.5)]))
    return ke.Component("top").add(ke.Reference(cell, (0, 0)))

path = {path!r}
good = design()
for length in range(2, 40, 2):
    ke.write_layout(path, good, library_name="L" * length)
    at, element, bad = 0, -1, None
    for kind, _, payload in t.records(open(path, "rb").read()):
        element += kind == 0x08
        if kind == 0x10 and at < 65536 < at + 4 + len(payload):
            bad = element
            break
        at += 4 + len(payload)
    if bad is not None:
        break
os.remove(path)
failing = design(bad)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (1000, resource.RLIM_INFINITY))
for write in (lambda: ke.write_layout(path, failing, library_name="L" * length),
              lambda: t.write_on_one_core(lambda: ke.write_layout(path, failing, library_name="L" * length))):
    try:
        write()
    except RuntimeError as error:
        print(str(error).replace(path, "FILE"))
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one core")
def test_a_coordinate_failure_across_a_flush_on_threads_is_the_failure_in_turn(tmp_path):
    code = STRADDLED_FAILURE.format(tests=os.path.dirname(__file__), path=str(tmp_path / "out.gds"))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.stdout.splitlines() == ["layout file FILE at byte 0: File too large"] * 2, result.stderr
    assert list(tmp_path.iterdir()) == []
