"""Component layout files (read back with gdstk and klayout), extrusion, masks and clipping."""

import collections
import math
import pathlib

import pytest
import zentrel

from kelvara import extension as ext

try:
    import gdstk
    import klayout.db as klayout_db
except ImportError:  # the file checks need both readers; the rest runs without them
    gdstk = klayout_db = None
needs_readers = pytest.mark.skipif(gdstk is None or klayout_db is None, reason="needs gdstk and klayout")

pytestmark = [pytest.mark.filterwarnings("ignore:Setting default technology"),
              pytest.mark.filterwarnings("ignore:The following components have been renamed")]
RENAMED = "^The following components have been renamed in the layout because all names must be non-empty and unique: "

MEDIUM = zentrel.Medium(permittivity=2)
OTHER = zentrel.Medium(permittivity=5)


def hierarchy():
    """top places two different components both named "cell", one of them in a 3 x 2 array."""
    first = ext.Component("cell")
    first.add((1, 0), ext.Rectangle((0, 0), (1, 1)))
    second = ext.Component("cell")
    second.add((3, 0), ext.Rectangle((0, 0), (2, 1)), (3, 0), ext.Circle(0.5, (5, 5)))
    top = ext.Component("top")
    top.add((1, 0), ext.Polygon([(-10, -10), (-5, -10), (-7, -4)]), (1, 0), ext.Rectangle((30, 0), (31, 40)))
    top.add((2, 0), ext.Path((0, -20), 0.5).segment((20, -20)))
    top.add_reference(ext.Reference(first, (10, 0), rotation=90))
    top.add_reference(ext.Reference(second, (0, 10), columns=3, rows=2, spacing=(8, 8)))
    return top


EXPECTED_COUNTS = {"top": {(1, 0): 2, (2, 0): 1}, "cell": {(1, 0): 1}, "cell_other": {(3, 0): 2}}


def counts_by_layer(polygons):
    return dict(collections.Counter((p.layer, p.datatype) for p in polygons))


def check_gdstk(library, top):
    names = sorted(cell.name for cell in library.cells)
    assert len(names) == 3 and len(set(names)) == 3 and "top" in names
    (top_cell,) = library.top_level()
    assert top_cell.name == "top"
    by_counts = sorted(counts_by_layer(cell.polygons + cell.paths).items() for cell in library.cells)
    assert by_counts == sorted(c.items() for c in EXPECTED_COUNTS.values())
    low, high = top.bounds(include_ports=False)
    (x0, y0), (x1, y1) = top_cell.bounding_box()
    assert (x0, y0, x1, y1) == pytest.approx((*low, *high), abs=1e-5)


def check_klayout(path, top):
    layout = klayout_db.Layout()
    layout.read(str(path))
    names = sorted(cell.name for cell in layout.each_cell())
    assert len(names) == 3 and len(set(names)) == 3
    (top_cell,) = list(layout.top_cells())
    assert top_cell.name == "top"
    found = []
    for cell in layout.each_cell():
        counts = {}
        for index in layout.layer_indexes():
            info = layout.get_info(index)
            shapes = sum(1 for _ in cell.shapes(index).each())
            if shapes:
                counts[(info.layer, info.datatype)] = shapes
        found.append(sorted(counts.items()))
    assert sorted(found) == sorted(sorted(c.items()) for c in EXPECTED_COUNTS.values())
    box = top_cell.dbbox()
    low, high = top.bounds(include_ports=False)
    assert (box.left, box.bottom, box.right, box.top) == pytest.approx((*low, *high), abs=1e-5)


@needs_readers
@pytest.mark.parametrize("name_form", [str, pathlib.Path, lambda p: str(p).encode()])
def test_write_gds_reads_back(tmp_path, name_form):
    top = hierarchy()
    path = tmp_path / "chip.gds"
    with pytest.warns(RuntimeWarning, match=RENAMED + "'cell_1'.$"):
        assert top.write_gds(name_form(path)) is top
    check_gdstk(gdstk.read_gds(path), top)
    check_klayout(path, top)
    # The component itself keeps its names.
    assert [r.component.name for r in top.references] == ["cell", "cell"]


@needs_readers
@pytest.mark.parametrize("level", [0, 9])
def test_write_oas_reads_back(tmp_path, level):
    top = hierarchy()
    path = tmp_path / "chip.oas"
    with pytest.warns(RuntimeWarning, match=RENAMED + "'cell_1'.$"):
        assert top.write_oas(path, compression_level=level) is top
    check_gdstk(gdstk.read_oas(path), top)
    check_klayout(path, top)


@needs_readers
def test_oasis_compression_shrinks_repeated_content(tmp_path):
    top = ext.Component("top")
    for i in range(300):
        top.add((1, 0), ext.Polygon([(i, 0), (i + 0.5, 0), (i + 0.25, 1 + i % 7)]))
    top.write_oas(tmp_path / "plain.oas", compression_level=0)
    top.write_oas(tmp_path / "packed.oas", compression_level=9)
    assert (tmp_path / "packed.oas").stat().st_size < (tmp_path / "plain.oas").stat().st_size
    for name in ("plain.oas", "packed.oas"):
        assert len(gdstk.read_oas(tmp_path / name).cells[0].polygons) == 300


@pytest.mark.parametrize("name, method, expected", [
    ("a/b:c", "write_gds", "abc.gds"),
    ("", "write_gds", "component.gds"),
    ("/:\\\t\u00e9", "write_gds", "component.gds"),
    ("top", "write_oas", "top.oas"),
    ("a\\b.c~", "write_oas", "ab.c~.oas"),
    ("a b", "write_gds", "a b.gds"),
])
def test_derived_file_names(tmp_path, monkeypatch, name, method, expected):
    monkeypatch.chdir(tmp_path)
    c = ext.Component(name)
    c.add((1, 0), ext.Rectangle((0, 0), (1, 1)))
    getattr(c, method)()
    assert [p.name for p in tmp_path.iterdir()] == [expected]


@needs_readers
@pytest.mark.parametrize("method", ["write_gds", "write_oas"])
def test_pre_export_function_works_on_copies(tmp_path, method):
    top = hierarchy()
    seen = []

    def mark(component):
        seen.append(component.name)
        component.add((9, 0), ext.Rectangle((0, 0), (0.5, 0.5)))
        return "ignored"

    path = tmp_path / ("chip.gds" if method == "write_gds" else "chip.oas")
    getattr(top, method)(path, pre_export_function=mark)
    assert sorted(seen) == ["cell", "cell", "top"]
    library = gdstk.read_gds(path) if method == "write_gds" else gdstk.read_oas(path)
    assert all((9, 0) in counts_by_layer(cell.polygons) for cell in library.cells)
    assert top.layers(include_dependencies=True) == {(1, 0), (2, 0), (3, 0)}


@pytest.mark.parametrize("method", ["write_gds", "write_oas"])
def test_pre_export_function_errors(tmp_path, method):
    top = hierarchy()
    path = tmp_path / "chip"

    def fail(component):
        raise ValueError("refused " + component.name)

    with pytest.raises(ValueError, match="^refused "):
        getattr(top, method)(path, pre_export_function=fail)
    # Its exception wins over the writer's own failure.
    with pytest.raises(ValueError, match="^refused "):
        getattr(top, method)(tmp_path / "missing" / "chip", pre_export_function=fail)
    with pytest.raises(TypeError, match=r"^'pre_export_function' must be callable\.$"):
        getattr(top, method)(path, pre_export_function=1)
    assert not path.exists()


def test_write_oas_argument_checks(tmp_path):
    top = hierarchy()
    path = tmp_path / "chip.oas"
    with pytest.raises(RuntimeError, match="^OASIS compression level must be between 0 and 9$"):
        top.write_oas(path, compression_level=10)
    with pytest.raises(OverflowError):
        top.write_oas(path, compression_level=256)
    with pytest.raises(OverflowError):
        top.write_oas(path, compression_level=-1)
    with pytest.raises(TypeError, match=r"^'library_properties' must be a Properties instance\.$"):
        top.write_oas(path, library_properties={}, pre_export_function=1)
    assert not path.exists()
    top.write_oas(path, library_properties=ext.Properties())
    assert path.exists()


def test_write_failure_is_an_error(tmp_path):
    with pytest.raises(RuntimeError, match="No such file or directory"):
        hierarchy().write_gds(tmp_path / "missing" / "chip.gds")


# ---- extrusion ----

def two_blocks(tolerance_technology=None):
    """Two blocks 0.008 apart: healing by more than that joins them."""
    technology = ext.Technology("T", "1", {}, [ext.ExtrusionSpec(ext.MaskSpec((1, 0)), {
        "optical": MEDIUM, "electrical": OTHER}, (0, 1))], {}, MEDIUM)
    c = ext.Component("blocks", technology)
    c.add((1, 0), ext.Rectangle((0, 0), (1, 1)), ext.Rectangle((1.008, 0), (2, 1)))
    return c


class NoTruth:
    def __bool__(self):
        raise ValueError("no truth")


@pytest.mark.parametrize("heal, joined", [
    (False, False),
    (True, True),        # the configured tolerance, 0.01 here
    (2, True),           # an int is a flag here
    (0, False),
    (0.005, False),      # a float is a distance
    (0.009, True),
    ("yes", True),
    (None, False),
])
def test_extrude_heal_types(restore_config, heal, joined):
    restore_config.tolerance = 0.01
    solids = two_blocks().extrude(heal=heal)
    assert len(solids) == (1 if joined else 2)


def test_extrude_arguments_and_results(restore_config):
    c = two_blocks()
    used = []
    solids = c.extrude(used_extrusions=used)
    assert [type(s) for s in solids] == [ext.Extruded, ext.Extruded]
    assert all(s.medium == MEDIUM for s in solids)
    assert used == [c.technology.extrusion_specs[0]]
    assert all(s.medium == OTHER for s in c.extrude(classification="electrical"))
    ignored = ()
    c.extrude(used_extrusions=ignored, extrusion_tolerance=-1)
    c.extrude(used_extrusions=None, extrusion_tolerance=0)
    with pytest.raises(ValueError, match=r"^Argument 'classification' must be one of 'electrical' or 'optical'\.$"):
        c.extrude(classification="Optical")
    with pytest.raises(RuntimeError, match=r"^Unable to get truth value from 'heal'\.$"):
        c.extrude(heal=NoTruth())
    for keyword in ("port_extension", "extrusion_tolerance", "heal"):
        with pytest.raises(ValueError):
            c.extrude(**{keyword: math.inf})


def test_extrude_warns_about_another_technology():
    top = two_blocks()
    other = ext.Component("foreign", ext.Technology("U", "1", {}, [], {}, OTHER))
    other.add((1, 0), ext.Rectangle((5, 5), (6, 6)))
    top.add_reference(other)
    with pytest.warns(RuntimeWarning, match="^Technology for component foreign differs from this component's. "
                                            "Extrusion might lead to unexpected results.$"):
        top.extrude()


# ---- masks and clipping ----

@pytest.mark.parametrize("heal, count", [
    (False, 2),
    (True, 1),       # the configured tolerance
    (0.005, 2),      # a length
    (1, 0),          # an int is a length too: 1e5 database units removes everything
    (0, 2),
])
def test_build_mask_heal(restore_config, heal, count):
    restore_config.tolerance = 0.01
    assert len(two_blocks().build_mask((1, 0), heal=heal)) == count


def test_build_mask_specifications():
    c = two_blocks()
    c.add((2, 0), ext.Rectangle((0, 5), (1, 6)))
    polygons = c.build_mask((2, 0))
    assert [type(p) for p in polygons] == [ext.Polygon] and polygons[0].bounds()[1].tolist() == [1, 6]
    mask = ext.MaskSpec((1, 0)) + ext.MaskSpec((2, 0))
    before = repr(mask)
    assert len(c.build_mask(mask)) == 3 and repr(mask) == before
    c.technology = ext.Technology("T", "1", {"WG": ext.LayerSpec((2, 0), "waveguide")}, [], {}, MEDIUM)
    assert len(c.build_mask("WG")) == 1
    for bad in ("NOPE", 3, (1, -1)):
        with pytest.raises(TypeError, match=r"^Argument 'mask_spec' must be an instance of MaskSpec or layer\.$"):
            c.build_mask(bad)
    with pytest.raises(TypeError):
        c.build_mask((1, 0), heal=None)
    with pytest.raises(ValueError):
        c.build_mask((1, 0), heal=math.nan)


@pytest.mark.parametrize("corners", [[(0.5, -1), (3, 0.5)], [(3, 0.5), (0.5, -1)], [(0.5, 0.5), (3, -1)]])
def test_set_bounds_takes_any_two_opposite_corners(corners):
    c = two_blocks()
    assert c.set_bounds(corners) is c
    assert [a.tolist() for a in c.bounds()] == [[0.5, 0], [2, 0.5]]


@pytest.mark.parametrize("bounds, error, message", [
    ([(0, 0), (1, 1), (2, 2)], TypeError, r"^'bounds' must be a sequence of exactly 2 points, 3 found\.$"),
    ([(0, 0)], TypeError, r"^'bounds' must be a sequence of exactly 2 points, 1 found\.$"),
    (None, TypeError, r"^'bounds' cannot be 'None'\.$"),
    ([(0, 0), (math.inf, 1)], ValueError, ""),
])
def test_set_bounds_refusals(bounds, error, message):
    c = two_blocks()
    with pytest.raises(error, match=message or None):
        c.set_bounds(bounds)
    assert len(c.structures[(1, 0)]) == 2
