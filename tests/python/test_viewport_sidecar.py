"""Viewport scenes served from the sidecar cache: the published file read back by an independent
reader written from the format, file-backed scenes against in-memory ones byte for byte, damaged,
truncated and stale caches, cache directory safety and concurrent opens."""

import os
import shutil
import stat
import struct
import subprocess
import sys
import textwrap
import threading

import gdstk
import numpy as np
import pytest

from kelvara import extension as ext

try:
    import klayout.db as klayout_db
except ImportError:  # pragma: no cover - the setup installs it
    klayout_db = None

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")

Scene = ext._ViewportScene
FAILED = r"^Viewport scene sidecar validation failed\.$"
MASK = (1 << 64) - 1
EAGER = (1, 2, 3, 4, 7, 8, 16)
ENTRY_SIZES = {5: 144, 6: 160, 9: 16, 10: 8, 11: 16, 12: 24, 13: 16, 14: 16}
MAPPING_KEYS = {"file_backed", "cache_hit", "sidecar_path", "direct_field_path", "direct_field_cache_hit",
                "mapped_geometry_bytes", "retained_geometry_bytes", "mapped_placement_bytes",
                "retained_placement_bytes", "mapped_direct_field_bytes", "retained_direct_field_bytes"}


def fnv(data, state=0xCBF29CE484222325):
    for byte in data:
        state = ((state ^ byte) * 0x100000001B3) & MASK
    return state


# ---- an independent reader of the sidecar format ----

def read_sidecar(path, chunk_digests=True):
    data = open(path, "rb").read()
    magic, version, revision, order, count, directory, size, digest = struct.unpack_from("<4sHHIIQQQ", data, 0)
    assert (magic, version, revision, order, count, directory) == (b"QXVS", 1, 1, 0x01020304, 16, 40)
    assert size == len(data)
    sections, offset = {}, 424
    for k in range(16):
        number, reserved, start, length = struct.unpack_from("<IIQQ", data, 40 + 24 * k)
        assert (number, reserved, start) == (k + 1, 0, offset)
        sections[k + 1] = data[start:start + length]
        offset += length
    assert offset == len(data)
    assert fnv(b"".join([data[40:424]] + [sections[k] for k in EAGER])) == digest

    source = sections[1]
    at = 0

    def string():
        nonlocal at
        (n,) = struct.unpack_from("<Q", source, at)
        at += 8 + n
        return source[at - n:at]

    path_bytes = string()
    file_size, modified, requested = struct.unpack_from("<QqQ", source, at)
    at += 24
    top_request, top_name = string(), string()
    (technology_key,) = struct.unpack_from("<Q", source, at)
    assert at + 8 == len(source)

    index = sections[16]
    head = struct.unpack_from("<4sHHIIII19Q", index, 0)
    assert head[:7] == (b"QXVM", 1, 1, 0, 176, 136, 144)
    names = ("chunks", "cells", "lists", "geometry", "placements", "coordinates", "stored_coordinates",
             "ring_ends", "stored_ring_ends", "mesh_vertices", "stored_mesh_vertices", "triangles",
             "stored_triangles", "edges", "stored_edges", "offsets", "buckets", "nodes", "implicit")
    counts = dict(zip(names, head[7:]))
    i = counts["implicit"]
    for name, k in (("coordinates", 4), ("ring_ends", 1), ("mesh_vertices", 4), ("triangles", 2), ("edges", 4)):
        assert counts["stored_" + name] == counts[name] - k * i
    table = 176 + 136 * counts["cells"] + 8 * counts["lists"]
    assert len(index) == table + 144 * counts["chunks"]
    chunks = [struct.unpack_from("<IIQQQQ6Q6QQ", index, table + 144 * k) for k in range(counts["chunks"])]
    covered = {}
    for section, tab, start, length, first, n, *values in chunks:
        digest_value = values[-1]
        assert 1 <= length <= 4194304
        assert not chunk_digests or fnv(sections[section][start:start + length]) == digest_value
        covered[section] = covered.get(section, 0) + length
    for section, entry in ENTRY_SIZES.items():
        assert covered.get(section, 0) == len(sections[section])
    assert covered.get(15, 0) == len(sections[15]) == 8 * counts["buckets"] + 16 * counts["nodes"]
    return {"data": data, "sections": sections, "counts": counts, "chunks": chunks, "digest": digest,
            "path": path_bytes, "size": file_size, "modified": modified, "requested": requested,
            "top_request": top_request, "top_name": top_name, "technology_key": technology_key,
            "directory": [struct.unpack_from("<IIQQ", data, 40 + 24 * k) for k in range(16)]}


def database_units(value):
    return int(round(value * 100000))


def sidecar_name(path, top_cell, technology_key):
    """The file name recomputed from a sidecar's source section and the configuration."""
    key_bytes = path + b"\xff" + struct.pack("<Q", 1 if top_cell is not None else 0)
    if top_cell is not None:
        key_bytes += top_cell + b"\xff"
    key_bytes += struct.pack("<Qqq", technology_key, database_units(ext.config.grid),
                             database_units(ext.config.tolerance))
    return f"{fnv(key_bytes):x}.qxvs"


def read_field_file(path, sidecar_digest):
    data = open(path, "rb").read()
    magic, version, second, order, header, size, owner, digest = struct.unpack_from("<4sHHIIQQQ", data, 0)
    assert (magic, version, second, order, header, size, owner) == (b"QXVL", 1, 1, 0x01020304, 112, len(data),
                                                                     sidecar_digest)
    assert fnv(data[40:]) == digest
    width, height, planes, kind, table, values = struct.unpack_from("<IIIIQQ", data, 80)
    assert (kind, table, values) == (1, 112, 112 + 16 * planes)
    assert size == values + 4 * width * height * planes
    return width, height, planes


# ---- layouts ----

def gdstk_library(repeated_elements):
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    leaf = lib.new_cell("LEAF")
    leaf.add(gdstk.rectangle((0, 0), (2, 1), layer=1))
    leaf.add(gdstk.Polygon([(0, 0), (3, 0), (3, 1), (1, 1), (1, 3), (0, 3)], layer=2, datatype=3))
    leaf.add(gdstk.ellipse((5, 5), 1.5, tolerance=1e-3, layer=3))
    leaf.add(gdstk.FlexPath([(0, 10), (4, 10), (4, 11)], 0.4, ends="round", simple_path=True, layer=4))
    leaf.add(gdstk.Label("leaf", (1, 1), layer=5, texttype=2))
    top = lib.new_cell("TOP")
    top.add(gdstk.Reference(leaf, (0, 0), columns=3, rows=2, spacing=(40, 30)))
    top.add(gdstk.Reference(leaf, (-50, 5), rotation=np.pi, magnification=2, x_reflection=True))
    if repeated_elements:
        square = gdstk.rectangle((100, 0), (101, 1), layer=6)
        square.repetition = gdstk.Repetition(4, 3, spacing=(3, 2))
        top.add(square)
        listed = gdstk.Reference(leaf, (0, 100))
        listed.repetition = gdstk.Repetition(offsets=[(20, 5), (47, -3)])
        top.add(listed)
    return lib


def write_gdstk(path, repeated_elements=False):
    lib = gdstk_library(repeated_elements)
    if str(path).endswith(".gds"):
        lib.write_gds(str(path))
    else:
        lib.write_oas(str(path))
    return path


def write_klayout_oasis(path):
    layout = klayout_db.Layout()
    layout.dbu = 0.001
    leaf = layout.create_cell("LEAF")
    top = layout.create_cell("TOP")
    one, two = layout.layer(1, 0), layout.layer(2, 5)
    for i in range(6):
        for j in range(4):
            leaf.shapes(one).insert(klayout_db.Box(i * 500, j * 400, i * 500 + 200, j * 400 + 100))
            leaf.shapes(two).insert(klayout_db.Polygon([klayout_db.Point(i * 500, j * 400),
                                                        klayout_db.Point(i * 500 + 300, j * 400),
                                                        klayout_db.Point(i * 500, j * 400 + 250)]))
    top.insert(klayout_db.CellInstArray(leaf.cell_index(), klayout_db.Trans(klayout_db.Point(0, 0)),
                                        klayout_db.Vector(7000, 0), klayout_db.Vector(0, 5000), 3, 2))
    options = klayout_db.SaveLayoutOptions()
    options.format = "OASIS"
    options.oasis_write_cblocks = True
    layout.write(str(path), options)
    return path


@pytest.fixture
def source(tmp_path):
    return write_gdstk(tmp_path / "lib.oas", repeated_elements=True)


@pytest.fixture
def cache(tmp_path):
    folder = tmp_path / "cache"
    folder.mkdir()
    return folder


# ---- comparison of whole answers ----

def assert_same(a, b, where="answer"):
    assert type(a) is type(b), where
    if isinstance(a, dict):
        assert list(a) == list(b), where
        for key in a:
            assert_same(a[key], b[key], f"{where}[{key!r}]")
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b), where
        for k, (x, y) in enumerate(zip(a, b)):
            assert_same(x, y, f"{where}[{k}]")
    elif isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and a.shape == b.shape, where
        assert a.tobytes() == b.tobytes(), where
    elif isinstance(a, float):
        assert struct.pack("<d", a) == struct.pack("<d", b), where
    else:
        assert a == b, where


def answers(scene):
    meta = scene.metadata()
    x0, y0, x1, y1 = np.ravel(meta["bounds"])
    out = {"metadata": {k: v for k, v in meta.items() if k not in MAPPING_KEYS}}
    for name in ("cells", "layers", "geometry", "placements", "labels", "ports", "connections", "tree"):
        out[name] = getattr(scene, name)()
    out["cell_bboxes"] = [scene.cell_bboxes(k) for k in range(meta["cell_count"])]
    out["query"] = scene.query(x0, y0, x1, y1, viewport_width=640, viewport_height=480)
    out["pick"] = scene.pick(0.5, 0.5)
    return out


def touch_everything(scene):
    scene.geometry()
    scene.placements()
    meta = scene.metadata()
    x0, y0, x1, y1 = np.ravel(meta["bounds"])
    scene.query(x0, y0, x1, y1, viewport_width=640, viewport_height=480)
    scene.pick(0.5, 0.5)  # walks the grid lists


# ---- tests ----

def test_published_file_reads_back_with_an_independent_reader(source, cache):
    scene = Scene.open(source, cache_dir=str(cache))
    meta = scene.metadata()
    assert meta["file_backed"] is True and meta["cache_hit"] is False
    assert sorted(os.listdir(cache)) == [os.path.basename(meta["sidecar_path"])]
    sidecar = read_sidecar(meta["sidecar_path"])
    info = os.stat(source)
    assert sidecar["path"] == os.fsencode(os.path.realpath(source))
    assert sidecar["size"] == info.st_size
    assert sidecar["requested"] == 0 and sidecar["top_request"] == b"" and sidecar["top_name"] == b"TOP"
    assert os.path.basename(meta["sidecar_path"]) == sidecar_name(sidecar["path"], None, sidecar["technology_key"])
    counts = sidecar["counts"]
    memory = Scene.open(source, cache_dir="").metadata()
    for name in ("cell_count", "geometry_count", "placement_count", "coordinate_count", "mesh_vertex_count",
                 "triangle_count", "edge_count"):
        assert meta[name] == memory[name], name
    assert counts["cells"] == meta["cell_count"]
    assert counts["geometry"] == meta["geometry_count"]
    assert counts["placements"] == meta["placement_count"]
    assert (counts["coordinates"], counts["mesh_vertices"]) == (meta["coordinate_count"], meta["mesh_vertex_count"])
    assert (counts["triangles"], counts["edges"]) == (meta["triangle_count"], meta["edge_count"])
    assert counts["implicit"] > 0
    assert stat.S_IMODE(os.stat(meta["sidecar_path"]).st_mode) == 0o600
    # A requested top cell names another sidecar.
    other = Scene.open(source, top_cell="LEAF", cache_dir=str(cache)).metadata()
    assert other["sidecar_path"] != meta["sidecar_path"]
    requested = read_sidecar(other["sidecar_path"])
    assert (requested["requested"], requested["top_request"]) == (1, b"LEAF")
    assert os.path.basename(other["sidecar_path"]) == sidecar_name(requested["path"], b"LEAF",
                                                                   requested["technology_key"])


def layout_files(tmp_path):
    files = [write_gdstk(tmp_path / "a.gds"), write_gdstk(tmp_path / "b.oas", repeated_elements=True)]
    if klayout_db is not None:
        files.append(write_klayout_oasis(tmp_path / "k.oas"))
    return files


def test_file_backed_scenes_answer_like_in_memory_scenes(tmp_path, cache):
    for path in layout_files(tmp_path):
        memory = answers(Scene.open(path, cache_dir=""))
        missed = Scene.open(path, cache_dir=str(cache))
        hit = Scene.open(path, cache_dir=str(cache))
        assert (missed.metadata()["cache_hit"], hit.metadata()["cache_hit"]) == (False, True)
        assert_same(answers(missed), memory, path.name)
        assert_same(answers(hit), memory, path.name)


def test_changed_configuration_and_touched_source_rebuild(source, cache, restore_config):
    first = Scene.open(source, cache_dir=str(cache)).metadata()["sidecar_path"]
    assert Scene.open(source, cache_dir=str(cache)).metadata()["cache_hit"] is True
    os.utime(source, ns=(os.stat(source).st_atime_ns, os.stat(source).st_mtime_ns + 10**9))
    touched = Scene.open(source, cache_dir=str(cache)).metadata()
    assert (touched["cache_hit"], touched["sidecar_path"]) == (False, first)
    assert read_sidecar(first)["modified"] != 0
    # Another grid snaps the geometry differently: another sidecar, never the old scene.
    restore_config.grid = 0.01
    coarse = Scene.open(source, cache_dir=str(cache))
    assert coarse.metadata()["cache_hit"] is False and coarse.metadata()["sidecar_path"] != first
    assert_same(answers(coarse), answers(Scene.open(source, cache_dir="")))
    restore_config.tolerance = 0.01
    assert Scene.open(source, cache_dir=str(cache)).metadata()["cache_hit"] is False
    # An explicit technology writes nothing, nor does a top cell that is not there.
    before = sorted(os.listdir(cache))
    with pytest.raises(RuntimeError, match=r"^Viewport top cell 'NOPE' was not found in the layout\.$"):
        Scene.open(source, top_cell="NOPE", cache_dir=str(cache))
    scene = Scene.open(source, technology=ext.basic_technology(), cache_dir=str(cache))
    assert scene.metadata()["file_backed"] is False
    assert sorted(os.listdir(cache)) == before


def flip(path, offset):
    data = bytearray(open(path, "rb").read())
    data[offset] ^= 0x5A
    open(path, "wb").write(bytes(data))


def rewrite(path, edit):
    data = bytearray(open(path, "rb").read())
    edit(data)
    open(path, "wb").write(bytes(data))


def match_digests(sidecar, data, section):
    """Makes the digests of the first chunk of `section` and of the file match the edited bytes."""
    directory = sidecar["directory"]
    start, index = directory[section - 1][2], directory[15]
    counts = sidecar["counts"]
    table = index[2] + 176 + 136 * counts["cells"] + 8 * counts["lists"]
    for k, chunk in enumerate(sidecar["chunks"]):
        if chunk[0] == section and chunk[2] == 0:
            digest = fnv(data[start:start + chunk[3]])
            struct.pack_into("<Q", data, table + 144 * k + 136, digest)
    eager = b"".join([bytes(data[40:424])] + [bytes(data[d[2]:d[2] + d[3]]) for d in directory
                                              if d[0] in EAGER])
    struct.pack_into("<Q", data, 32, fnv(eager))


def smuggle_cycle(sidecar):
    """Makes the first placement place its own parent, with every digest made to match."""
    def edit(data):
        start = sidecar["directory"][5][2]
        parent = struct.unpack_from("<Q", data, start)[0]
        struct.pack_into("<Q", data, start + 8, parent)
        match_digests(sidecar, data, 6)
    return edit


def corruption_cases():
    cases = [(f"section {k}", k) for k in range(1, 17)]
    return cases + [("one byte short", "short"), ("one byte long", "long"), ("empty", "empty"),
                    ("version 2", "version"), ("cycle in placements", "cycle")]


@pytest.mark.parametrize("name, damage", corruption_cases(), ids=[c[0] for c in corruption_cases()])
def test_damaged_sidecars_rebuild_or_fail_requests(source, cache, name, damage):
    path = Scene.open(source, cache_dir=str(cache)).metadata()["sidecar_path"]
    sidecar = read_sidecar(path)
    if isinstance(damage, int):
        number, _, start, length = sidecar["directory"][damage - 1]
        if length == 0:
            pytest.skip("section empty in this layout")
        flip(path, start + length // 2)
        bulk = damage not in EAGER
    else:
        bulk = damage == "cycle"
        edits = {"short": lambda d: d.__delitem__(slice(len(d) - 1, None)), "long": lambda d: d.append(0),
                 "empty": lambda d: d.clear(), "version": lambda d: d.__setitem__(4, 2),
                 "cycle": smuggle_cycle(sidecar)}
        rewrite(path, edits[damage])
    reopened = Scene.open(source, cache_dir=str(cache))
    assert reopened.metadata()["cache_hit"] is bulk
    if not bulk:
        read_sidecar(path)  # rebuilt whole
        assert_same(answers(reopened), answers(Scene.open(source, cache_dir="")))
        return
    with pytest.raises(RuntimeError, match=FAILED):
        touch_everything(reopened)
    # The failure sticks to this scene, and the damaged file is gone: the next open rebuilds.
    with pytest.raises(RuntimeError, match=FAILED):
        reopened.metadata()
    assert not os.path.exists(path)
    rebuilt = Scene.open(source, cache_dir=str(cache))
    assert rebuilt.metadata()["cache_hit"] is False
    touch_everything(rebuilt)


@pytest.mark.parametrize("points, width", [([(48, -41), (85, -41), (85, -39)], 0), ([(0.047, 0.039)], 3)],
                         ids=["zero width", "one point"])
def test_a_path_whose_outline_has_no_point_validates(tmp_path, cache, points, width):
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    top = lib.new_cell("TOP")
    top.add(gdstk.FlexPath(points, width, simple_path=True))
    top.add(gdstk.Polygon([(0, 0), (3, 0), (0, 2)]))
    source = tmp_path / "empty_outline.gds"
    lib.write_gds(str(source))
    for hit in (False, True):
        scene = Scene.open(source, cache_dir=str(cache))
        assert scene.metadata()["cache_hit"] is hit
        touch_everything(scene)
        geometry = scene.geometry()
        assert [r["coordinate_range"] for r in geometry["records"]] == [(0, 3), (3, 0)]
        assert geometry["ring_ends"].tolist() == [3, 3]
    # An empty ring is accepted only for an outline without points: the triangle's ring end moved
    # back onto its start fails, though every digest matches.
    path = scene.metadata()["sidecar_path"]
    sidecar = read_sidecar(path)

    def empty_the_triangle_ring(data):
        struct.pack_into("<Q", data, sidecar["directory"][9][2], 0)
        match_digests(sidecar, data, 10)
    rewrite(path, empty_the_triangle_ring)
    with pytest.raises(RuntimeError, match=FAILED):
        Scene.open(source, cache_dir=str(cache)).geometry()


@pytest.mark.parametrize("damaged", [None, 11, 12], ids=["sound", "mesh vertices", "triangles"])
def test_pick_touching_mesh_chunks_first(source, cache, damaged):
    # A pick checks a record's triangle and mesh vertex chunks in one pass on first touch: sound
    # chunks give the in-memory answers, a damaged one of either fails the pick.
    path = Scene.open(source, cache_dir=str(cache)).metadata()["sidecar_path"]
    if damaged is not None:
        _, _, start, length = read_sidecar(path)["directory"][damaged - 1]
        flip(path, start + length // 2)
    memory = Scene.open(source, cache_dir="")
    (x0, y0), (x1, y1) = np.asarray(memory.metadata()["bounds"], dtype=float)
    rng = np.random.default_rng(85)
    points = [(x, y) for x, y in zip(rng.uniform(x0, x1, 400), rng.uniform(y0, y1, 400))
              if memory.pick(x, y) is not None]
    assert points
    scene = Scene.open(source, cache_dir=str(cache))
    if damaged is None:
        for x, y in points:
            assert_same(scene.pick(x, y), memory.pick(x, y), f"pick({x}, {y})")
        return
    with pytest.raises(RuntimeError, match=FAILED):
        for x, y in points:
            scene.pick(x, y)


def test_random_flips_rebuild_or_fail_cleanly(source, cache):
    path = Scene.open(source, cache_dir=str(cache)).metadata()["sidecar_path"]
    original = open(path, "rb").read()
    expected = answers(Scene.open(source, cache_dir=""))
    rng = np.random.default_rng(83)
    for offset in rng.integers(0, len(original), 12):
        data = bytearray(original)
        data[offset] ^= 1 << int(rng.integers(0, 8))
        open(path, "wb").write(bytes(data))
        scene = Scene.open(source, cache_dir=str(cache))
        if scene.metadata()["cache_hit"]:
            # Every byte is under a digest: a hit can only be a damaged bulk chunk.
            with pytest.raises(RuntimeError, match=FAILED):
                answers(scene)
            scene = Scene.open(source, cache_dir=str(cache))
        assert_same(answers(scene), expected, f"flip at {offset}")
        del scene  # unmapped before the file is rewritten in place


def flat_field_layout(path):
    """A flat top cell on two layers with enough mesh to get a direct field."""
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    top = lib.new_cell("TOP")
    for k in range(72000):
        x, y = (k % 600) * 2.0, (k // 600) * 2.0
        top.add(gdstk.rectangle((x, y), (x + 1, y + 1), layer=1 + k % 2))
    lib.write_oas(str(path))
    return path


def test_direct_field_file_is_reused_and_recomputed_when_damaged(tmp_path, cache):
    source = flat_field_layout(tmp_path / "flat.oas")
    first = Scene.open(source, cache_dir=str(cache)).metadata()
    field = first["direct_field_path"]
    assert field == first["sidecar_path"][:-len(".qxvs")] + ".qxvl" and first["direct_field_cache_hit"] is False
    digest = read_sidecar(first["sidecar_path"], chunk_digests=False)["digest"]
    assert read_field_file(field, digest) == (first["direct_field_width"], first["direct_field_height"], 2)
    assert Scene.open(source, cache_dir=str(cache)).metadata()["direct_field_cache_hit"] is True
    written = open(field, "rb").read()
    flip(field, len(written) - 3)
    recomputed = Scene.open(source, cache_dir=str(cache)).metadata()
    assert recomputed["direct_field_cache_hit"] is False
    assert open(field, "rb").read() == written


def test_concurrent_opens_leave_one_sidecar(source, cache):
    results, errors = [], []
    barrier = threading.Barrier(8)

    def open_once():
        try:
            barrier.wait()
            results.append(Scene.open(source, cache_dir=str(cache)).metadata()["sidecar_path"])
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=open_once) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == [] and len(set(results)) == 1
    script = ("import sys; from kelvara import extension as ext; "
              "print(ext._ViewportScene.open(sys.argv[1], cache_dir=sys.argv[2]).metadata()['sidecar_path'])")
    fresh = cache / "processes"
    processes = [subprocess.Popen([sys.executable, "-c", script, str(source), str(fresh)], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=child_environment()) for _ in range(4)]
    outputs = [p.communicate(timeout=60) for p in processes]
    assert [p.returncode for p in processes] == [0] * 4, [o[1] for o in outputs]
    assert len({o[0] for o in outputs}) == 1
    for folder in (cache, fresh):
        names = os.listdir(folder)
        assert len([n for n in names if n.endswith(".qxvs")]) == 1
        assert not [n for n in names if ".tmp." in n]


def test_many_threads_reading_one_unchecked_scene_agree(source, cache):
    Scene.open(source, cache_dir=str(cache))
    hit = Scene.open(source, cache_dir=str(cache))
    meta = hit.metadata()
    x0, y0, x1, y1 = np.ravel(meta["bounds"])
    packets = [None] * 16
    barrier = threading.Barrier(16)

    def read(k):
        barrier.wait()
        packets[k] = hit.query(x0, y0, x1, y1, viewport_width=640, viewport_height=480)

    threads = [threading.Thread(target=read, args=(k,)) for k in range(16)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(set(packets)) == 1 and packets[0] is not None
    assert packets[0] == Scene.open(source, cache_dir="").query(x0, y0, x1, y1, viewport_width=640,
                                                               viewport_height=480)


def test_links_and_special_files_at_the_sidecar_name_are_misses(source, cache, tmp_path):
    path = Scene.open(source, cache_dir=str(cache)).metadata()["sidecar_path"]
    elsewhere = tmp_path / "elsewhere.qxvs"
    shutil.move(path, elsewhere)
    os.symlink(elsewhere, path)
    scene = Scene.open(source, cache_dir=str(cache))
    assert scene.metadata()["cache_hit"] is False
    assert not os.path.islink(path) and os.path.isfile(path)
    assert read_sidecar(elsewhere)["size"] == os.path.getsize(source)  # the link's target is untouched
    os.unlink(path)
    os.mkfifo(path)
    assert Scene.open(source, cache_dir=str(cache)).metadata()["cache_hit"] is False
    assert stat.S_ISREG(os.lstat(path).st_mode)


def child_environment(**changes):
    """This interpreter's environment and import path for a child process, with `changes` (None
    removes a variable)."""
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    for name, value in changes.items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    return environment


def open_in_environment(source, environment):
    script = ("import sys; from kelvara import extension as ext; "
              "m = ext._ViewportScene.open(sys.argv[1]).metadata(); print(m['file_backed'], m['sidecar_path'])")
    result = subprocess.run([sys.executable, "-c", script, str(source)], env=environment, capture_output=True,
                            text=True, timeout=60, check=False)
    assert result.returncode == 0, result.stderr
    backed, _, sidecar = result.stdout.strip().partition(" ")
    return backed == "True", sidecar


def test_default_cache_directories_and_the_shared_temporary_fallback(source, tmp_path):
    base = {k: v for k, v in child_environment().items() if k not in ("XDG_CACHE_HOME", "HOME", "TMPDIR")}
    home = tmp_path / "home"
    backed, sidecar = open_in_environment(source, {**base, "XDG_CACHE_HOME": "", "HOME": str(home)})
    assert backed and sidecar.startswith(str(home / ".cache" / "kelvara" / "live-viewer") + os.sep)
    for folder in (home / ".cache" / "kelvara", home / ".cache" / "kelvara" / "live-viewer"):
        assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    xdg = tmp_path / "xdg"
    backed, sidecar = open_in_environment(source, {**base, "XDG_CACHE_HOME": str(xdg), "HOME": str(home)})
    assert backed and sidecar.startswith(str(xdg / "kelvara" / "live-viewer") + os.sep)

    # Without either variable the cache lives under the temporary directory, in a directory of
    # our own: one that is shared, someone else's or a link turns caching off.
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    root = temporary / f"kelvara-{os.geteuid()}"
    environment = {**base, "TMPDIR": str(temporary)}
    backed, sidecar = open_in_environment(source, environment)
    assert backed and sidecar.startswith(str(root / "live-viewer") + os.sep)
    assert stat.S_IMODE(os.stat(root).st_mode) == 0o700
    shutil.rmtree(root)
    root.mkdir(mode=0o700)
    os.chmod(root, 0o777)
    assert open_in_environment(source, environment) == (False, "")
    assert os.listdir(root) == []
    os.rmdir(root)
    planted = tmp_path / "planted"
    planted.mkdir(mode=0o700)
    os.symlink(planted, root)
    assert open_in_environment(source, environment) == (False, "")
    assert os.listdir(planted) == []


def test_a_directory_at_the_sidecar_name_keeps_the_scene_in_memory(source, cache):
    path = Scene.open(source, cache_dir=str(cache)).metadata()["sidecar_path"]
    os.unlink(path)
    os.mkdir(path)
    with pytest.warns(RuntimeWarning, match=r"^Viewport sidecar path '.*' is a directory; the scene is kept in "
                                           r"memory\.$"):
        scene = Scene.open(source, cache_dir=str(cache))
    meta = scene.metadata()
    assert (meta["file_backed"], meta["cache_hit"], meta["sidecar_path"]) == (False, False, "")
    assert_same(answers(scene), answers(Scene.open(source, cache_dir="")))
    assert os.path.isdir(path) and os.listdir(path) == []


TRUNCATED = "Viewport sidecar file was truncated while in use."


@pytest.mark.parametrize("hit", [False, True], ids=["published", "mapped"])
def test_a_sidecar_truncated_while_in_use_fails_requests_instead_of_crashing(source, cache, hit):
    # Pages past the new end of a shrunk mapped file raise SIGBUS when read: the child process
    # would die on it, so each request must refuse the scene first.
    script = textwrap.dedent("""
        import os, sys, warnings
        from kelvara import extension as ext
        warnings.simplefilter("ignore")
        source, cache, hit = sys.argv[1], sys.argv[2], sys.argv[3] == "True"
        if hit:
            ext._ViewportScene.open(source, cache_dir=cache)
        scene = ext._ViewportScene.open(source, cache_dir=cache)
        meta = scene.metadata()
        assert meta["cache_hit"] is hit
        os.truncate(meta["sidecar_path"], 4096)
        x0, y0 = meta["bounds"][0]
        x1, y1 = meta["bounds"][1]
        requests = [scene.geometry, scene.placements, scene.metadata, scene.tree, lambda: scene.cell_bboxes(0),
                    lambda: scene.query(x0, y0, x1, y1, viewport_width=64, viewport_height=64),
                    lambda: scene.pick(0.5, 0.5), lambda: scene.assets(generation=1),
                    lambda: scene.raster(x0, y0, x1, y1, generation=1, content_width=16, content_height=16,
                                         viewport_width=16, viewport_height=16, viewport_pixel_x=0,
                                         viewport_pixel_y=0, effective_dpr=1.0, display_mode="filled",
                                         max_depth=0, hidden_layers=None)]
        for request in requests:
            try:
                request()
            except RuntimeError as error:
                print(error)
            else:
                print("answered")
        reopened = ext._ViewportScene.open(source, cache_dir=cache).metadata()
        print(reopened["cache_hit"], reopened["file_backed"])
    """)
    result = subprocess.run([sys.executable, "-c", script, str(source), str(cache), str(hit)],
                            capture_output=True, text=True, timeout=120, check=False)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    # The first request names the cause; the scene is failed from then on.
    assert lines[0] == TRUNCATED
    assert all(line in (TRUNCATED, "Viewport scene sidecar validation failed.") for line in lines[1:-1])
    assert len(lines) == 10
    # The shrunk file is no valid sidecar: the next open rebuilds it.
    assert lines[-1] == "False True"


def many_shape_layout(path):
    """Several thousand shapes of every kind over a few cells, more than one batch of conversions."""
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    top = lib.new_cell("TOP")
    for k in range(3):
        leaf = lib.new_cell(f"LEAF{k}")
        for j in range(1200):
            x, y = (j % 40) * 4.0 + k * 0.01, (j // 40) * 4.0
            kind = (j + k) % 5
            if kind == 0:
                leaf.add(gdstk.rectangle((x, y), (x + 2, y + 1), layer=1 + k))
            elif kind == 1:
                leaf.add(gdstk.Polygon([(x, y), (x + 2, y), (x + 1, y + 2)], layer=5))
            elif kind == 2:
                leaf.add(gdstk.FlexPath([(x, y), (x + 2, y), (x + 2, y + 2)], 0.2, ends="round" if j % 2 else "flush",
                                        simple_path=True, layer=6))
            elif kind == 3:
                leaf.add(gdstk.ellipse((x + 1, y + 1), 0.9, inner_radius=0.3 if j % 2 else 0, tolerance=1e-3,
                                       layer=7))
            else:
                leaf.add(gdstk.Polygon([(x, y), (x + 3, y), (x + 3, y + 1), (x + 1, y + 1), (x + 1, y + 3),
                                        (x, y + 3)], layer=8))
        square = gdstk.rectangle((0, -5), (1, -4), layer=9)
        square.repetition = gdstk.Repetition(5, 2, spacing=(3, 2))
        leaf.add(square)
        top.add(gdstk.Reference(leaf, (k * 200.0, 0), rotation=np.pi / 2 * k, x_reflection=k == 2))
    lib.write_oas(str(path))
    return path


def test_sidecars_built_on_one_core_and_on_many_are_identical(tmp_path):
    """Shapes are converted on worker threads where more than one core is usable: the sidecar must
    be the one the conversion in turn writes, byte for byte."""
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("one usable core: both opens convert in turn")
    source = many_shape_layout(tmp_path / "many.oas")
    sidecars = []
    for name, cores in (("one", "{0}"), ("many", "os.sched_getaffinity(0)")):
        folder = tmp_path / name
        folder.mkdir()
        script = (f"import os, sys; os.sched_setaffinity(0, {cores}); from kelvara import extension as ext; "
                  "print(ext._ViewportScene.open(sys.argv[1], cache_dir=sys.argv[2]).metadata()['sidecar_path'])")
        result = subprocess.run([sys.executable, "-W", "ignore", "-c", script, str(source), str(folder)],
                                env=child_environment(), capture_output=True, text=True, timeout=120, check=False)
        assert result.returncode == 0, result.stderr
        sidecars.append(open(result.stdout.strip(), "rb").read())
    assert sidecars[0] == sidecars[1]
    copy = tmp_path / "copy.qxvs"
    copy.write_bytes(sidecars[1])
    read_sidecar(copy)
