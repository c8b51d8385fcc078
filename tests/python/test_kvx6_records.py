"""Legacy records of technologies, media, references, S matrices and pole-residue matrices load
equal to the same objects built in memory."""

import json

import numpy
import pytest
import zentrel

import kelvara
from kelvara import extension

import kvx6_record_writers as w
from kvx6_fixtures import add_component

VERSIONS = [2, 3, 5, 6]


def medium(permittivity):
    return zentrel.Medium(permittivity=permittivity)


def technology_in_memory(version):
    """A technology with every kind of specification; what a file of `version` can hold."""
    core = kelvara.LayerSpec((1, 0), "Core", (10, 20, 30, 40), "/")
    slab = kelvara.LayerSpec((2, 5), "Slab", (1, 2, 3, 255), "xx")
    mask = kelvara.MaskSpec([(1, 0), (2, 5)], operation="+", dilation=0.1, translation=(0.5, -1))
    extrusions = [
        kelvara.ExtrusionSpec(mask, medium(12.0), (0, 0.22), 10, 0.1),
        kelvara.ExtrusionSpec(kelvara.MaskSpec((2, 5)), medium(11.0), (-0.5, 0.07)),
    ]
    profiles = {"a": (0.5, 0, (1, 0)), "b": (1.5, 0.2, (2, 5))}
    if version < 3:
        profiles = {"T0": profiles["a"], "T1": profiles["b"]}
    ports = {
        "strip": kelvara.PortSpec("Strip", 1.5, (-1, 1.22), num_modes=2, polarization="TE", target_neff=2.1,
                                  path_profiles=profiles, added_solver_modes=1, default_radius=3),
        "cpw": kelvara.PortSpec("CPW", 10, (-2, 3), path_profiles=profiles,
                                voltage_path=[(0, 0), (1, 1)], current_path=[(0, 0), (1, 0), (1, 1)]),
    }
    background = {"optical": medium(1.44), "electrical": medium(3.9)} if version >= 3 else medium(1.44)
    connections = [((2, 5), (1, 0)), ((3, 0), (3, 1))] if version >= 3 else []
    technology = kelvara.Technology("Legacy", "1.0", {"core": core, "slab": slab}, extrusions, ports,
                                    background, connections)
    technology.parametric_function = "legacy_technology"
    technology.parametric_kwargs = {"width": 0.5, "names": ["a", "b"]}
    return technology


def load_technology(f, location, version):
    """The technology record at `location`, listed in the file (not explicitly) and reached
    through a stored value."""
    f.technology(location, "T", "1", explicit=False)
    value = w.under_empty_key(w.stored_object(3, location))
    return extension._kvx6_from_bytes(w.object_bytes(value, version, f=f))


@pytest.mark.parametrize("version", VERSIONS)
def test_technology_with_every_specification_loads_equal(version):
    expected = technology_in_memory(version)
    f = w.LegacyFile()
    parametric_data = w.parametric("legacy_technology", {"width": 0.5, "names": ["a", "b"]})
    technology = load_technology(f, w.technology(f, expected, version, parametric_data), version)
    assert technology == expected
    assert technology.parametric_function == "legacy_technology"
    assert technology.parametric_kwargs == {"width": 0.5, "names": ["a", "b"]}
    assert list(technology.ports["strip"].path_profiles) == list(expected.ports["strip"].path_profiles)
    # Specifications shared by location are one object.
    assert technology.extrusion_specs[0].mask_spec == expected.extrusion_specs[0].mask_spec


def bare_technology(f, version, background=None, ports=(), layers=(), connections=(), parametric_data=None):
    """A Technology record written by hand: named layer and port locations, raw connections."""
    body = w.string("T") + w.string("1")
    body += w.uvarint(len(layers)) + b"".join(w.string(n) + w.uvarint(loc) for n, loc in layers)
    body += w.uvarint(0)
    body += w.uvarint(len(ports)) + b"".join(w.string(n) + w.uvarint(loc) for n, loc in ports)
    if version >= 3:
        body += w.uvarint(len(connections)) + b"".join(w.layer(*a) + w.layer(*b) for a, b in connections)
    body += background if background is not None else (b"\x00" if version >= 3 else b"")
    body += parametric_data if parametric_data is not None else w.parametric()
    return f.add(3, body + w.object_header(version))


def test_connections_are_ordered_deduplicated_and_self_pairs_dropped():
    f = w.LegacyFile()
    location = bare_technology(f, 6, connections=[((2, 0), (1, 5)), ((3, 1), (3, 0)), ((4, 4), (4, 4)), ((1, 5), (2, 0))])
    technology = load_technology(f, location, 6)
    assert sorted(technology.connected_layers) == [((1, 5), (2, 0)), ((3, 0), (3, 1))]


def test_repeated_names_keep_the_first_specification():
    f = w.LegacyFile()
    first = kelvara.LayerSpec((1, 0), "first")
    second = kelvara.LayerSpec((2, 0), "second")
    layers = [("a", w.layer_spec(f, first, 6)), ("a", w.layer_spec(f, second, 6))]
    technology = load_technology(f, bare_technology(f, 6, layers=layers), 6)
    assert technology.layers == {"a": first}


@pytest.mark.parametrize("version, presence, expected", [
    (2, None, {"optical"}),
    (3, 2, {"electrical"}),
    (3, 0, set()),
    (4, 3, {"optical", "electrical"}),
])
def test_media_pairs_by_version(version, presence, expected):
    f = w.LegacyFile()
    optical, electrical = medium(2.0), medium(3.0)
    slots = {"optical": optical, "electrical": electrical}
    background = b"" if presence is None else bytes([presence])
    for bit, name in enumerate(slots):
        if presence is None and name == "optical" or presence is not None and presence & (1 << bit):
            background += w.uvarint(w.medium(f, slots[name], version))
    technology = load_technology(f, bare_technology(f, version, background=background), version)
    held = technology.background_medium
    held = held if isinstance(held, dict) else {"optical": held}
    assert {name for name, value in held.items() if value is not None} == expected
    for name in expected:
        assert held[name] == slots[name]


@pytest.mark.parametrize("value", [
    {"permittivity": 2.25, "conductivity": 0.5, "name": "oxide"},
    {"permittivity": 12, "conductivity": 0, "name": None},
])
def test_bjdata_media_decode_equal(value):
    bjdata = pytest.importorskip("bjdata")
    expected = zentrel.Medium(**value)
    f = w.LegacyFile()
    data = bjdata.dumpb(json.loads(kelvara._zentrel_to_bytes(expected)[2:]))
    background = b"\x01" + w.uvarint(f.add(2, w.uvarint(len(data)) + data))
    assert load_technology(f, bare_technology(f, 3, background=background), 3).background_medium == expected


@pytest.mark.parametrize("version, data", [
    (4, b"\xff\xfenot a medium"),
    (3, b"not bjdata"),
])
def test_undecodable_medium_fails_the_load(version, data):
    """Medium bytes the decoder refuses end the load with an error and leave nothing pending."""
    f = w.LegacyFile()
    background = b"\x01" + w.uvarint(f.add(2, w.uvarint(len(data)) + data))
    with pytest.raises(RuntimeError):
        load_technology(f, bare_technology(f, version, background=background), version)
    assert kelvara.LayerSpec((1, 0), "x").description == "x"


@pytest.mark.parametrize("change, message", [
    ({"polarization": 3}, "Unexpected polarization: invalid or corrupted file."),
    # A count beyond 32 bits is refused, not cut to 1.
    ({"num_modes": 2**32 + 1}, "Number of modes out of range: invalid or corrupted file."),
])
def test_out_of_range_port_spec_values_fail_the_record(change, message):
    f = w.LegacyFile()
    location = w.port_spec(f, kelvara.PortSpec("p", 1, (0, 1)), 6, **change)
    with pytest.raises(RuntimeError, match=message):
        load_technology(f, bare_technology(f, 6, ports=[("p", location)]), 6)


@pytest.mark.parametrize("version", [2, 6])
def test_references_with_virtual_connections_load_equal(version):
    technology = kelvara.Technology("T", "1", {}, [], {}, medium(1.0))
    leaf = kelvara.Component("leaf", technology=technology)
    top = kelvara.Component("top", technology=technology)
    first = kelvara.Reference(leaf, (1, 2), 90, 2.0, True, 2, 3, (4, 5), model_updates={"x": 1})
    second = kelvara.Reference(leaf, (10, 0))
    top.add(first, second)
    top.add_virtual_connection(first, "a", first, "b", 1, 0)
    top.add_virtual_connection(second, "c", first, "a", 0, 5)

    f = w.LegacyFile(version)
    tech_location = w.technology(f, technology, version)
    f.technology(tech_location, "T", "1", explicit=False)
    leaf_location = add_component(f, "leaf", tech_location, explicit=False)
    first_location = w.reference(f, leaf_location, version, (1, 2), 90, 2.0, True, (2, 3, (4, 5)),
                                 connections=[(None, "a", 1, "b", 0)],
                                 updates=w.update_kwargs(model={"x": 1}))
    second_location = w.reference(f, leaf_location, version, (10, 0),
                                  connections=[(first_location, "c", 0, "a", 5)])
    top_location = add_component(f, "top", tech_location, explicit=False,
                                 references=[first_location, second_location])
    value = w.under_empty_key(w.stored_object(13, top_location))
    loaded = extension._kvx6_from_bytes(w.object_bytes(value, version, f=f))

    assert loaded == top
    a, b = loaded.references
    assert a.component is b.component
    assert loaded.virtual_connections == [((a, "a", 1), (a, "b", 0)), ((b, "c", 0), (a, "a", 5))]
    assert a.model_updates == {"x": 1} and b.model_updates == {}


def test_damaged_technology_files_fail_cleanly():
    """Seeded byte flips inside the records of a full technology file end in a value or an
    exception, never a crash."""
    import random
    expected = technology_in_memory(6)
    f = w.LegacyFile()
    location = w.technology(f, expected, 6, w.parametric("t", {"k": [1, 2.5, "x"]}))
    f.technology(location, "T", "1", explicit=False)
    data = bytearray(w.object_bytes(w.under_empty_key(w.stored_object(3, location)), 6, f=f))
    start, end = 26 + len(w.uvarint(100) + w.uvarint(500)), len(f.data)
    generator = random.Random(39)
    for _ in range(300):
        damaged = bytearray(data)
        for _ in range(generator.randint(1, 3)):
            damaged[generator.randrange(start, end)] = generator.randrange(256)
        try:
            extension._kvx6_from_bytes(bytes(damaged))
        except Exception:
            pass


def test_technology_file_loads_through_the_stream(tmp_path):
    expected = technology_in_memory(5)
    f = w.LegacyFile(5)
    parametric_data = w.parametric("legacy_technology", {"width": 0.5, "names": ["a", "b"]})
    f.technology(w.technology(f, expected, 5, parametric_data), "Legacy", "1.0")
    path = tmp_path / "legacy.kvx"
    path.write_bytes(f.bytes(5))
    loaded = kelvara.KvxStream(path).load_technology("Legacy", "1.0")
    assert loaded == [expected]
    assert loaded[0].parametric_kwargs == {"width": 0.5, "names": ["a", "b"]}


def test_record_without_an_object_fails_the_load(tmp_path):
    """A layer record whose leading byte says it holds no layer ends the technology's load with a
    message instead of dropping the technology."""
    f = w.LegacyFile()
    f.technology(bare_technology(f, 6, layers=[("a", f.add(4, b"\x01"))]), "T", "1")
    path = tmp_path / "empty.kvx"
    path.write_bytes(f.bytes(6))
    for call in (lambda: kelvara.load_kvx(path), lambda: kelvara.KvxStream(path).load_technology("T", "1")):
        with pytest.raises(RuntimeError, match="Unexpected empty object: invalid or corrupted file."):
            call()
