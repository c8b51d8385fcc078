import json
import os
import re
import tempfile
import warnings
import struct

import pytest

import kelvara
from kelvara import extension as ext


@pytest.fixture(autouse=True)
def restore_config():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        saved = (kelvara.config.grid, kelvara.config.tolerance, kelvara.config.default_technology,
                 kelvara.config.default_mesh_refinement)
    yield
    kelvara.config.grid, kelvara.config.tolerance = saved[:2]
    kelvara.config.default_technology, kelvara.config.default_mesh_refinement = saved[2:]


def test_stream_write_and_read(tmp_path):
    path = tmp_path / "a.kvx"
    technology = kelvara.basic_technology()
    stream = kelvara.KvxStream(path, "w")
    assert repr(stream) == "KvxStream(..., 'w')"
    assert str(stream) == "KvxStream in write mode"
    assert stream.write() is stream
    stream.properties = kelvara.Properties(note="root")
    stream.write(technology, {"t": technology}, kelvara.Properties(x=1))
    with pytest.raises(RuntimeError, match="KvxStream not opened in read mode. Contents unavailable."):
        stream.contents()
    stream.close()
    assert stream.close() is None

    reader = kelvara.KvxStream(path)
    assert reader.properties == kelvara.Properties(note="root")
    assert reader.contents() == {"components": set(), "technologies": {(technology.name, technology.version)}}
    first = reader.load_technology()
    assert reader.load_technology() == first
    assert reader.load_technology()[0] is first[0]
    assert reader.load_technology(version="nope") == []
    data = reader.data()
    assert data[0] is first[0]
    assert data[1] == {"t": technology}
    assert data[1]["t"] is first[0]
    with pytest.raises(RuntimeError, match="KvxStream must be opened in write mode."):
        reader.write(1)
    reader.close()
    assert str(reader) == "KvxStream closed"
    assert repr(reader) == "KvxStream(...)"
    for call in (reader.contents, reader.load_technology, reader.data, lambda: reader.properties,
                 lambda: reader._id, lambda: reader.write(1)):
        with pytest.raises(RuntimeError, match="KvxStream instance already closed."):
            call()
    again = kelvara.KvxStream(path)
    assert again.load_technology()[0] is not first[0]


@pytest.mark.parametrize("mode", ["rw", "", "x"])
def test_bad_modes(tmp_path, mode):
    with pytest.raises(ValueError, match="Argument 'mode' must be one of 'r' or 'w'."):
        kelvara.KvxStream(tmp_path / "m.kvx", mode)


def test_failed_open_leaves_the_stream_closed(tmp_path):
    stream = kelvara.KvxStream.__new__(kelvara.KvxStream)
    missing = tmp_path / "missing.kvx"
    with pytest.raises(RuntimeError, match="Unable to open '"):
        stream.__init__(missing)
    assert str(stream) == "KvxStream closed"
    with pytest.raises(TypeError, match="Value must be an instance of 'Properties'."):
        kelvara.KvxStream(tmp_path / "p.kvx", "w").properties = 1


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda b: b[:25], "Invalid header size for kvx stream."),
        (lambda b: b"X" + b[1:], "Invalid identifier in kvx stream header."),
        (lambda b: b[:8] + b"\x08" + b[9:], "This kvx file was created with a more recent version"),
        (lambda b: b + b"\x00", "Invalid kvx stream size."),
    ],
)
def test_stream_errors(tmp_path, change, message):
    path = tmp_path / "e.kvx"
    kelvara.write_kvx(path, 1)
    path.write_bytes(change(path.read_bytes()))
    for call in (lambda: kelvara.KvxStream(path), lambda: kelvara.load_full_kvx(path),
                 lambda: kelvara.load_kvx(path)):
        with pytest.raises(RuntimeError, match=message):
            call()


def test_version_7_reader_refuses_legacy_versions(tmp_path):
    path = tmp_path / "e.kvx"
    kelvara.write_kvx(path, 1)
    data = path.read_bytes()
    path.write_bytes(data[:8] + b"\x06" + data[9:])
    with pytest.raises(RuntimeError, match="This kvx file does not support this function."):
        kelvara.load_full_kvx(path)


def test_write_kvx_and_content_repr(tmp_path):
    with pytest.raises(TypeError, match=r"write_kvx\(\) missing required argument 'filename' \(pos 1\)"):
        kelvara.write_kvx()
    for kwargs in ({"other": 1}, {"include_config": True, "other": 1}):
        with pytest.raises(RuntimeError, match="Only 'include_config' accepted as keyword argument."):
            ext._content_repr(1, **kwargs)
    assert ext._content_repr(1, 2) == ext._content_repr(1, 2)
    assert len(ext._content_repr(1)) > len(ext._content_repr(1, include_config=False))
    path = tmp_path / "w.kvx"
    kelvara.write_kvx(path, kelvara.basic_technology(), "text")
    loaded = kelvara.load_kvx(path)
    assert [t.name for t in loaded["technologies"]] == [kelvara.basic_technology().name]
    assert kelvara.load_full_kvx(path)[1] == "text"


def write_config_block(path, grid, tolerance, refinement):
    """A native file whose configuration block holds the given numbers (small varints)."""
    kelvara.config.grid, kelvara.config.tolerance = 0.001, 0.005
    kelvara.write_kvx(path)
    data = path.read_bytes()
    # grid 100 and tolerance 500 as signed varints, then the mesh refinement 20.0.
    default = bytes.fromhex("88 01 a8 0d") + struct.pack("<d", 20.0)
    start = data.rindex(default)
    rest = data[start + len(default):]  # the three locations
    assert data[start - 1] == len(default) + len(rest)
    # No default technology: its location becomes 0.
    rest = b"\x00" + rest[1 if rest[0] < 0x80 else 2:]

    def signed(v):
        return bytes([2 * v if v >= 0 else 2 * -v + 1])

    block = signed(grid) + signed(tolerance) + struct.pack("<d", refinement) + rest
    data = bytearray(data[:start - 1] + bytes([len(block)]) + block)
    data[10:18] = len(data).to_bytes(8, "little")
    path.write_bytes(bytes(data))


def test_kvx_config_corrections(tmp_path):
    path = tmp_path / "c.kvx"
    write_config_block(path, 2, -7, 0.0)
    stream = kelvara.KvxStream(path, set_config=False)
    assert stream.config["grid"] == pytest.approx(4e-5)
    assert stream.config["tolerance"] == pytest.approx(0.005)
    assert stream.config["mesh_refinement"] == 20.0
    assert stream.config["default_technology"] is None
    technology = kelvara.basic_technology()
    kelvara.config.default_technology = technology
    kelvara.KvxStream(path, set_config=True).close()
    assert kelvara.config.grid == pytest.approx(4e-5)
    assert kelvara.config.default_technology is technology


def store_document(config):
    return json.dumps({"config": config, "data": {}, "properties": None, "top_content": [],
                       "type": 1, "type_version": "0.0"}).encode()


def test_store_config_import():
    objects, config = ext._import(byte_repr=store_document(None))
    assert (objects, config) == ([], {})
    _, config = ext._import(byte_repr=store_document({"grid": 2, "tolerance": -7,
                                                       "mesh_refinement": 0}))
    assert config == {"grid": pytest.approx(4e-5), "tolerance": pytest.approx(0.005),
                      "mesh_refinement": 20.0}
    with pytest.raises(RuntimeError, match="type must be number, but is "):
        ext._import(byte_repr=store_document({"grid": "x"}))
    bad = {"grid": 300, "tolerance": 600, "mesh_refinement": 7.0,
           "default_time_steppers": {"type": "dict", "values": []}, "default_kwargs": []}
    grid = kelvara.config.grid
    with pytest.raises(RuntimeError, match="'default_kwargs' must be a dictionary."):
        ext._import(byte_repr=store_document(bad), set_config=True)
    assert kelvara.config.grid == grid  # a refused document changes nothing


def test_store_functions(tmp_path):
    assert ext._store_type("Component") == 26
    assert ext._store_type(26) == "Component"
    assert ext._store_type("Store") == 1
    assert ext._store_type(True) == "Store"
    for bad in (0, 37, 258, "Void", "component"):
        with pytest.raises(ValueError, match="Invalid 'type_id'."):
            ext._store_type(bad)
    with pytest.raises(TypeError, match="Expected str or int type."):
        ext._store_type(1.0)
    for kwargs in ({}, {"filename": "x", "byte_repr": b"{}"}):
        with pytest.raises(RuntimeError, match=r"One \(and only one\)"):
            ext._import(**kwargs)
    with pytest.raises(TypeError, match="Argument 'byte_repr' must be a bytes instance."):
        ext._import(byte_repr="{}")
    with pytest.raises(RuntimeError, match="Only 'filename' is accepted as a keyword argument."):
        ext._export(1, filename=None, other=2)
    saved, data = ext._export()
    document = json.loads(data)
    # Only what the configuration saved: its default technology.
    assert list(saved) == list(document["data"]) == [document["config"]["default_technology"]]
    assert document["top_content"] == [] and document["properties"] is None
    technology = kelvara.basic_technology()
    values = (technology, kelvara.Properties(a=1), {"k": [1, 2]}, technology)
    saved, data = ext._export(*values, filename=None)
    # Values without a class of their own are wrapped afresh on each call; the rest keep their ids.
    dependencies = ext._dependencies(*values)
    kept = {key for key, value in saved.items() if not isinstance(value, dict)}
    assert kept == {key for key, value in dependencies.items() if not isinstance(value, dict)}
    assert technology._id in kept
    objects, _ = ext._import(byte_repr=data)
    assert objects == list(values)
    assert objects[0] is objects[3]
    path = tmp_path / "s.json"
    assert kept <= set(ext._export(*values, filename=path))
    assert ext._import(filename=path)[0] == list(values)
    with pytest.raises(RuntimeError, match="Expected type 'KelvaraStore', found 'Technology'."):
        ext._import(byte_repr=json.dumps({"type": 11}).encode())


def test_two_objects_with_one_id_are_refused(tmp_path):
    first = kelvara.basic_technology()
    second = kelvara.basic_technology()
    second._id = first._id
    message = re.escape(f"Two different objects share the id '{first._id}'.")
    stream = kelvara.KvxStream(tmp_path / "a.kvx", "w")
    stream.write(first, first)  # the same object twice is fine
    with pytest.raises(RuntimeError, match=message):
        stream.write(second)
    stream.close()
    with pytest.raises(RuntimeError, match=message):
        kelvara.write_kvx(tmp_path / "b.kvx", first, second)
    with pytest.raises(RuntimeError, match=message):
        ext._export(first, [second], filename=None)
    saved, _ = ext._export(first, first, filename=None)
    assert first._id in saved


def test_stored_path_sections_too_short_are_dropped_with_a_warning():
    path = kelvara.Path((0, 0), 1).segment((3, 0))
    _, data = ext._export(path, filename=None)
    document = json.loads(data)
    document["data"][path._id]["path_sections"][0]["vertices"] = [0, 0, 100]
    with pytest.warns(RuntimeWarning) as caught:
        objects, _ = ext._import(byte_repr=json.dumps(document).encode())
    assert [str(w.message) for w in caught] == [
        f"A segment section of path '{path._id}' has fewer than 2 distinct vertices and was dropped."]
    assert objects[0].size == 0


def test_a_dropped_section_of_a_nested_path_names_the_stored_object_holding_it():
    # A path inside another stored value has no id of its own in the document.
    path = kelvara.Path((0, 0), 1).segment((3, 0))
    _, data = ext._export([path], filename=None)
    document = json.loads(data)
    ((holder, _),) = document["top_content"]
    document["data"][holder]["data"][0]["data"]["path_sections"][0]["vertices"] = [5, 5, 5, 5]
    with pytest.warns(RuntimeWarning) as caught:
        objects, _ = ext._import(byte_repr=json.dumps(document).encode())
    assert [str(w.message) for w in caught] == [
        f"A segment section of a path in stored object '{holder}' has fewer than 2 distinct vertices and "
        "was dropped."]
    assert objects[0][0].size == 0


def write_with_kvx_stream(path, *values):
    kelvara.KvxStream(path, "w").write(*values).close()


FILE_WRITERS = {
    "write_kvx": ext.write_kvx,
    "_export": lambda path, *values: ext._export(*values, filename=path),
    "KvxStream": write_with_kvx_stream,
}


@pytest.mark.parametrize("writer", list(FILE_WRITERS))
def test_a_failed_write_keeps_the_old_file(tmp_path, writer):
    write = FILE_WRITERS[writer]
    path = tmp_path / "design.kvx"
    write(path, ext.Component("old"))
    before = path.read_bytes()
    with pytest.raises((TypeError, RuntimeError)):
        write(path, ext.Component("new"), {"value": object()})
    assert path.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == ["design.kvx"]
    write(path, ext.Component("new"))
    assert path.read_bytes() != before


@pytest.mark.parametrize("writer", list(FILE_WRITERS))
def test_a_write_to_a_full_device_fails(writer):
    big = ext.Component("big")
    big.add(*[ext.Rectangle((i, 0), (i + 1, 1)) for i in range(20000)])
    with pytest.raises(RuntimeError):
        FILE_WRITERS[writer]("/dev/full", big)


def write_protection_binds():
    """Whether file permissions bind this process (not for one that may override them, as root)."""
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o500)
        try:
            open(os.path.join(folder, "probe"), "x").close()
        except PermissionError:
            return True
        finally:
            os.chmod(folder, 0o700)
    return False


@pytest.mark.skipif(not write_protection_binds(), reason="permissions do not bind this process")
@pytest.mark.parametrize("writer", list(FILE_WRITERS))
def test_a_read_only_folder_keeps_the_old_file_on_failure(tmp_path, writer):
    write = FILE_WRITERS[writer]
    path = tmp_path / "design.kvx"
    write(path, ext.Component("old"))
    before = path.read_bytes()
    tmp_path.chmod(0o500)
    try:
        with pytest.raises((TypeError, RuntimeError)):
            write(path, ext.Component("new"), {"value": object()})
        assert path.read_bytes() == before
        write(path, ext.Component("new"))
        assert path.read_bytes() != before
    finally:
        tmp_path.chmod(0o700)


# Past the readers' former bound; the 20,000-level chain is written and read in the C++ suite
# (building it here, one add at a time, costs minutes under the sanitizers).
@pytest.mark.parametrize("levels", [600])
def test_deep_hierarchies_read_back(tmp_path, levels):
    current = ext.Component("leaf")
    current.add(ext.Rectangle((0, 0), (1, 1)))
    for level in range(levels):
        parent = ext.Component(f"c{level}")
        parent.add(ext.Reference(current))
        current = parent
    path = tmp_path / "deep.kvx"
    ext.write_kvx(path, current)
    (top,) = ext.load_kvx(path)["components"]
    depth = 0
    while top.references:
        assert top.name == f"c{levels - 1 - depth}"
        (reference,) = top.references
        top, depth = reference.component, depth + 1
    assert depth == levels and top.name == "leaf"
