"""Native files of versions 1 to 6 through KvxStream and load_kvx, and components of version 7."""

import pytest
import zentrel

import kelvara
import kvx6_record_writers as w
from kvx6_fixtures import COMPONENT, LABEL, TECHNOLOGY, Kvx6Writer, add_component, unsigned


def legacy_file(tmp_path, writer, name="old.kvx"):
    return writer.write(tmp_path / name)


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda b: b[:25], "Invalid header size for kvx stream."),
        (lambda b: b"X" + b[1:], "Invalid identifier in kvx stream header."),
        (lambda b: b[:8] + b"\x00" + b[9:], "This kvx file was created with a beta version of kelvara"),
        (lambda b: b + b"\x00", "Invalid kvx stream size."),
        (lambda b: b[:18] + b"\xff" + b[19:], "Unable to read header from kvx stream."),
    ],
)
def test_legacy_header_errors(tmp_path, change, message):
    path = tmp_path / "e.kvx"
    path.write_bytes(change(Kvx6Writer(5).finish()))
    for call in (lambda: kelvara.KvxStream(path), lambda: kelvara.load_kvx(path)):
        with pytest.raises(RuntimeError, match=message):
            call()


@pytest.mark.parametrize("grid, kept", [(1, 4), (4, 4), (5, 5), (250, 250)])
def test_legacy_configuration_in_user_units(tmp_path, restore_config, grid, kept):
    path = legacy_file(tmp_path, Kvx6Writer(4, grid=grid, tolerance=700))
    before = (restore_config.grid, restore_config.tolerance)
    expected = {"grid": kept / 100000.0, "tolerance": 700 / 100000.0}
    assert kelvara.KvxStream(path, set_config=False).config == expected
    assert kelvara.load_kvx(path, set_config=False) == {"components": [], "technologies": []}
    assert (restore_config.grid, restore_config.tolerance) == before
    assert kelvara.KvxStream(path).config == expected
    assert (restore_config.grid, restore_config.tolerance) == pytest.approx((kept / 1e5, 7e-3))
    restore_config.grid, restore_config.tolerance = before
    kelvara.load_kvx(path)
    assert (restore_config.grid, restore_config.tolerance) == pytest.approx((kept / 1e5, 7e-3))


def test_legacy_contents_and_refusals(tmp_path):
    writer = Kvx6Writer(6)
    writer.list_component(100, "A")
    writer.list_component(200, "A", explicit=False)
    writer.list_component(300, "B", explicit=False)
    writer.list_technology(400, "T", "1")
    writer.list_technology(500, "T", "", explicit=False)
    path = legacy_file(tmp_path, writer)
    stream = kelvara.KvxStream(path)
    assert repr(stream) == "KvxStream(..., 'r')"
    assert str(stream) == "KvxStream in read mode"
    assert stream.contents() == {"components": {"A"}, "technologies": {("T", "1")}}
    assert stream.contents(only_explicit=False) == {"components": {"A", "B"},
                                                    "technologies": {("T", "1"), ("T", "")}}
    assert stream.load_component("missing") == []
    assert stream.load_technology("T", "2") == []
    assert stream.properties == kelvara.Properties()
    with pytest.raises(RuntimeError, match="KvxStream instance already closed."):
        stream.write(1)
    with pytest.raises(RuntimeError, match="This KvxStream uses a older version of the kvx format. "
                                           "It does not support this function."):
        stream.data()
    with pytest.raises(RuntimeError, match="This kvx file does not support this function."):
        kelvara.load_full_kvx(path)
    stream.close()
    with pytest.raises(RuntimeError, match="KvxStream instance already closed."):
        stream.load_component()


def test_legacy_root_properties(tmp_path):
    writer = Kvx6Writer(6)
    writer.root_properties = {"note": ["old", 3, 0.5, [1, "x"]]}
    stream = kelvara.KvxStream(legacy_file(tmp_path, writer))
    assert stream.properties == kelvara.Properties(note=["old", 3, 0.5, [1, "x"]])


@pytest.mark.parametrize(
    "build, message",
    [
        # The technology reference points at a label record.
        (lambda w: add_component(w, "A", w.record(LABEL, b"")), "Unexpected object type: invalid or corrupted file."),
        # The technology reference points at a technology record the tables do not list.
        (lambda w: add_component(w, "A", w.record(TECHNOLOGY, b"")),
         "Object not found in file table: invalid or corrupted file."),
        # The component's name is longer than the data.
        (lambda w: w.list_component(w.record(COMPONENT, unsigned(1 << 20)), "A"), "File input error."),
    ],
)
def test_unreadable_component_records(tmp_path, build, message):
    writer = Kvx6Writer(6)
    build(writer)
    path = legacy_file(tmp_path, writer)
    for call in (lambda: kelvara.load_kvx(path), lambda: kelvara.KvxStream(path).load_component("A"),
                 lambda: kelvara.KvxStream(path).load_component()):
        with pytest.raises(RuntimeError, match=message):
            call()


def test_version_7_components(tmp_path):
    technology = kelvara.basic_technology()
    leaf = kelvara.Component("leaf", technology=technology)
    top = kelvara.Component("top", technology=technology)
    top.add(kelvara.Reference(leaf))
    twin = kelvara.Component("leaf", technology=technology)
    path = tmp_path / "c.kvx"
    stream = kelvara.KvxStream(path, "w")
    stream.write(top, twin)
    stream.close()

    loaded = kelvara.load_kvx(path)
    assert sorted(c.name for c in loaded["components"]) == ["leaf", "top"]
    assert [t.name for t in loaded["technologies"]] == []
    everything = kelvara.load_kvx(path, only_explicit=False)
    assert sorted(c.name for c in everything["components"]) == ["leaf", "leaf", "top"]

    reader = kelvara.KvxStream(path)
    assert reader.contents() == {"components": {"leaf", "top"}, "technologies": set()}
    leaves = reader.load_component("leaf")
    assert len(leaves) == 2 and all(c == leaf for c in leaves)
    again = reader.load_component("leaf")
    assert {id(c) for c in again} == {id(c) for c in leaves}
    (loaded_top,) = reader.load_component("top")
    assert loaded_top == top
    assert loaded_top.references[0].component in leaves
    assert {c.name for c in reader.load_component()} == {"leaf", "top"}


def test_objects_already_read_are_served_after_a_damaged_record(tmp_path):
    """A record that fails the byte stream does not take away the objects read before it."""
    technology = kelvara.Technology("T", "1", {}, [], {}, zentrel.Medium(permittivity=1.0))
    writer = w.LegacyFile(6)
    technology_location = w.technology(writer, technology, 6)
    writer.technology(technology_location, "T", "1")
    add_component(writer, "good", technology_location)
    # The name announces more bytes than the file holds.
    writer.list_component(writer.record(COMPONENT, unsigned(1 << 20)), "bad")
    stream = kelvara.KvxStream(writer.write(tmp_path / "damaged.kvx"))
    good = stream.load_component("good")
    loaded_technology = stream.load_technology("T", "1")
    assert good == [kelvara.Component("good", technology=technology)]
    with pytest.raises(RuntimeError, match="File input error."):
        stream.load_component("bad")
    again = stream.load_component("good")
    assert len(again) == 1 and again[0] is good[0]
    assert stream.load_technology("T", "1")[0] is loaded_technology[0]
