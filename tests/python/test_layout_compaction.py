"""Compacted layout loads: lattices of placements become array references, lattices of equal
shapes shared composite cells, with the geometry of the uncompacted load and no temporary file
left behind."""
import os
import random
import re
import stat
import warnings

import pytest

import kelvara as k

gdstk = pytest.importorskip("gdstk")
kdb = pytest.importorskip("klayout.db")

TECHNOLOGY = k.basic_technology()
# Origins kept in memory before the load spills them to files.
MEMORY_ORIGINS = 65536


def load(path, **kwargs):
    kwargs.setdefault("technology", TECHNOLOGY)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return k.extension.load_layout(str(path), **kwargs)


def spill_files(directory):
    return [name for name in os.listdir(directory) if re.fullmatch(r"kelvara_\d+_\d+\.tmp", name)]


def write_library(path, *cells):
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    lib.add(*cells)
    lib.write_gds(str(path))
    return path


def child_cell():
    child = gdstk.Cell("CHILD")
    child.add(gdstk.rectangle((0, 0), (1, 1), layer=1))
    return child


def grid_of_references(child, columns, rows, pitch=(10, 20), name="TOP"):
    top = gdstk.Cell(name)
    for i in range(columns):
        for j in range(rows):
            top.add(gdstk.Reference(child, (pitch[0] * i, pitch[1] * j)))
    return top


def gdstk_cells(components, path):
    """Our components written by our GDSII writer and read back by gdstk, by name."""
    k.write_layout(str(path), *components.values())
    return {cell.name: cell for cell in gdstk.read_gds(str(path)).cells}


@pytest.mark.parametrize("columns, rows", [(4, 4), (300, 300)])
def test_placement_grids_become_one_array(tmp_path, columns, rows):
    path = write_library(tmp_path / "grid.gds", child := child_cell(), grid_of_references(child, columns, rows))
    components = load(path, compact=True, temp_dir=str(tmp_path))
    assert set(components) == {"TOP", "CHILD"}
    cells = gdstk_cells(components, tmp_path / "ours.gds")
    (reference,) = cells["TOP"].references
    assert reference.origin == (0, 0)
    repetition = reference.repetition
    assert (repetition.columns, repetition.rows) == (columns, rows)
    assert repetition.spacing == pytest.approx((10, 20))
    assert spill_files(tmp_path) == []


def test_equal_rectangles_become_one_composite(tmp_path):
    shapes = gdstk.Cell("SHAPES")
    for i in range(4):
        for j in range(4):
            shapes.add(gdstk.rectangle((5 * i, 5 * j), (5 * i + 2, 5 * j + 2), layer=3))
    components = load(write_library(tmp_path / "shapes.gds", shapes), compact=True)
    (composite,) = [name for name in components if name != "SHAPES"]
    assert re.fullmatch(r"_KELVARA_COMPACT_[0-9a-f]{16}", composite)
    assert components["SHAPES"].structure_count() == 0
    assert components[composite].structure_count() == 1
    cells = gdstk_cells(components, tmp_path / "ours.gds")
    (reference,) = cells["SHAPES"].references
    assert (reference.repetition.columns, reference.repetition.rows) == (4, 4)


def random_layout(path, seed, placements):
    """Lattices, duplicates and scattered copies of a cell and of two shapes."""
    rng = random.Random(seed)
    child = gdstk.Cell("CHILD")
    child.add(gdstk.Polygon([(0, 0), (3, 0), (0, 2)], layer=1))
    top = gdstk.Cell("TOP")
    count = 0
    while count < placements:
        x0, y0 = rng.randrange(-500, 500), rng.randrange(-500, 500)
        sx, sy = rng.randrange(1, 8), rng.randrange(1, 8)
        columns, rows = rng.randrange(1, 40), rng.randrange(1, 40)
        for i in range(columns):
            for j in range(rows):
                top.add(gdstk.Reference(child, (x0 + i * sx, y0 + j * sy)))
        for _ in range(rng.randrange(0, 20)):
            top.add(gdstk.Reference(child, (rng.randrange(-600, 600), rng.randrange(-600, 600))))
        count += columns * rows
    for _ in range(200):
        x, y = rng.randrange(-300, 300), rng.randrange(-300, 300)
        top.add(gdstk.rectangle((x, y), (x + 2, y + 4), layer=2))
        if rng.random() < 0.2:
            top.add(gdstk.rectangle((x, y), (x + 2, y + 4), layer=2))  # a duplicate
    for i in range(12):
        for j in range(5):
            top.add(gdstk.rectangle((1000 + 6 * i, 8 * j), (1003 + 6 * i, 8 * j + 2), layer=2))
            top.add(gdstk.Polygon([(2000 + 9 * i, 7 * j), (2004 + 9 * i, 7 * j), (2000 + 9 * i, 7 * j + 3)], layer=3))
    return write_library(path, child, top)


def klayout_region(path):
    layout = kdb.Layout()
    layout.read(str(path))
    top = layout.cell("TOP")
    regions = {}
    for index in layout.layer_indexes():
        info = layout.get_info(index)
        regions[(info.layer, info.datatype)] = kdb.Region(top.begin_shapes_rec(index))
    return regions


@pytest.mark.parametrize("placements", [2000, MEMORY_ORIGINS + 1000], ids=["memory", "spilled"])
def test_compacted_geometry_equals_the_plain_load(tmp_path, placements):
    path = random_layout(tmp_path / "random.gds", placements, placements)
    plain = load(path, compact=False)
    compacted = load(path, compact=True, temp_dir=str(tmp_path))
    assert spill_files(tmp_path) == []
    assert len(compacted) > 2  # composites were made
    k.write_layout(str(tmp_path / "plain.gds"), *plain.values())
    k.write_layout(str(tmp_path / "compacted.gds"), *compacted.values())
    ours, theirs = klayout_region(tmp_path / "compacted.gds"), klayout_region(tmp_path / "plain.gds")
    assert set(ours) == set(theirs)
    for layer in theirs:
        assert (ours[layer] ^ theirs[layer]).is_empty(), layer
        # Every placement and shape is there exactly once: no region merges duplicates away.
        assert ours[layer].count() == theirs[layer].count(), layer


def test_spill_files_go_away_after_a_failing_load(tmp_path):
    path = write_library(tmp_path / "grid.gds", child := child_cell(), grid_of_references(child, 300, 300))
    data = path.read_bytes()
    damaged = tmp_path / "damaged.gds"
    damaged.write_bytes(data[: len(data) - 200])  # cut after more origins than fit in memory
    with pytest.raises(RuntimeError):
        load(damaged, compact=True, temp_dir=str(tmp_path))
    assert spill_files(tmp_path) == []


def test_missing_temporary_directory(tmp_path):
    path = write_library(tmp_path / "grid.gds", child := child_cell(), grid_of_references(child, 300, 300))
    with pytest.raises(RuntimeError, match="Unable to create compact-layout spill file: No such file or directory"):
        load(path, compact=True, temp_dir=str(tmp_path / "missing"))


def test_spill_files_are_private(tmp_path, monkeypatch):
    # The spill file of a load is watched from a second thread while it exists.
    import threading

    path = write_library(tmp_path / "grid.gds", child := child_cell(), grid_of_references(child, 300, 300))
    modes = set()
    done = threading.Event()

    def watch():
        while not done.is_set():
            for name in spill_files(tmp_path):
                try:
                    modes.add(stat.S_IMODE(os.stat(tmp_path / name).st_mode))
                except FileNotFoundError:
                    pass

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        for _ in range(3):
            load(path, compact=True, temp_dir=str(tmp_path))
    finally:
        done.set()
        watcher.join()
    assert modes == {0o600}


@pytest.mark.parametrize("side", [2, 300], ids=["memory", "spilled"])
def test_oasis_placements_by_number_before_their_name_merge_with_named_ones(tmp_path, side):
    # Half the grid names CHILD by reference number before its CELLNAME record, half by name: once
    # the name is known the two placement keys are one, and the grid one array reference.
    from oasis_records import cell, cellname, oasis, placement, rectangle

    records = [cell("TOP")]
    for j in range(side):
        for i in range(side):
            named = j % 2 == 1
            records.append(placement("CHILD" if named else None, 10000 * i, 20000 * j, reference=None if named else 1))
    records += [cell("CHILD"), rectangle(1, 0, 0, 0, 1, 1), cellname("CHILD", 1)]
    path = tmp_path / "grid.oas"
    path.write_bytes(oasis(*records))
    components = load(path, compact=True, temp_dir=str(tmp_path))
    assert set(components) == {"TOP", "CHILD"}
    assert spill_files(tmp_path) == []
    cells = gdstk_cells(components, tmp_path / "ours.gds")
    (reference,) = cells["TOP"].references
    assert reference.origin == (0, 0)
    assert (reference.repetition.columns, reference.repetition.rows) == (side, side)
    assert reference.repetition.spacing == pytest.approx((10, 20))
