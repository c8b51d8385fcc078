"""Python values held by legacy records: the update dictionaries of references and the parametric
data of components and technologies load equal to the same values built in memory, and a value that
cannot be read ends the load with its own error."""

import re
import subprocess
import sys

import pytest
import zentrel

import kelvara
from kelvara import extension

import kvx6_record_writers as w
from kvx6_fixtures import add_component
from kvx6_record_writers import Raw, tagged, uvarint

UPDATE_NAMES = ("technology_updates", "component_updates", "model_updates", "s_matrix_kwargs")


def technology():
    return kelvara.Technology("T", "1", {}, [], {}, zentrel.Medium(permittivity=1.0))


def load(f, kind, location, version=6):
    """The record of `kind` at `location` reached through a stored value in a legacy byte string."""
    return extension._kvx6_from_bytes(w.object_bytes(w.under_empty_key(w.stored_object(kind, location)), version, f=f))


def listed_technology(f, tech, version=6, parametric_data=None):
    location = w.technology(f, tech, version, parametric_data)
    f.technology(location, tech.name, tech.version, explicit=False)
    return location


def file_with_reference(updates, version=6):
    """A legacy file whose component "top" places "leaf" once, as a 2 × 3 array, with the update
    record `updates`; returns the writer and the location of "top"."""
    f = w.LegacyFile(version)
    tech = listed_technology(f, technology(), version)
    leaf = add_component(f, "leaf", tech, explicit=False)
    reference = w.reference(f, leaf, version, (1, 2), repetition=(2, 3, (4, 5)), updates=updates)
    return f, add_component(f, "top", tech, explicit=False, references=[reference])


@pytest.mark.parametrize("updates", [
    {},
    {"technology_updates": {"width": 0.5, "layers": {"core": (1, 0)}}},
    # Keys naming single instances of the array sit beside plain keys.
    {"component_updates": {"w": 1, ("w", 2): [0.5, "x"], ("gap", 0): {"a": (1, 2j)}}},
    {"model_updates": {"m": {"n": [None, True, b"\x00"]}}, "s_matrix_kwargs": {"f": (1e14, -2)}},
    # Empty dictionaries are stored, which differs from unset ones.
    {"technology_updates": {}, "s_matrix_kwargs": {}},
    dict(zip(UPDATE_NAMES, ({"a": 1}, {("b", 5): 2}, {"c": {"d": [3]}}, {"e": 4.5}))),
])
@pytest.mark.parametrize("version", [2, 6])
def test_reference_update_dictionaries_load_equal(version, updates):
    leaf = kelvara.Component("leaf", technology=technology())
    expected = kelvara.Component("top", technology=leaf.technology)
    expected.add(kelvara.Reference(leaf, (1, 2), columns=2, rows=3, spacing=(4, 5), **updates))
    record = w.update_kwargs(*(updates.get(name) for name in UPDATE_NAMES))
    f, top = file_with_reference(record, version)

    loaded = load(f, 13, top, version)
    assert loaded == expected
    (reference,) = loaded.references
    for name in UPDATE_NAMES:
        assert getattr(reference, name) == updates.get(name, {})
    assert reference.time_stepper_kwargs == {}


def test_unset_and_empty_update_dictionaries_differ():
    f, top = file_with_reference(w.update_kwargs({}))
    with_empty = load(f, 13, top)
    f, top = file_with_reference(w.update_kwargs())
    assert load(f, 13, top) != with_empty


def label_record(f):
    return f.add(12, b"\x00" + w.string("a") + w.svarint(w.db(1)) + w.svarint(w.db(-2)) + w.object_header(6))


def solver_value(medium):
    data = kelvara._zentrel_to_bytes(medium)
    return Raw(b"\x0b" + uvarint(len(data)) + data)


def random_variable_value(kind, name, spec, value):
    return Raw(b"\x0c" + bytes([kind]) + tagged(name) + tagged(spec) + tagged(value))


def tagged_dict(items):
    """A tagged dict whose values may be Raw tagged bytes."""
    return Raw(b"\x07" + uvarint(len(items)) + b"".join(
        tagged(k) + (v if isinstance(v, Raw) else tagged(v)) for k, v in items.items()))


def tagged_list(items):
    return Raw(b"\x09" + uvarint(len(items)) + b"".join(items))


PLAIN_KWARGS = {"none": None, "flag": True, "count": -7, "width": 0.45, "z": 1 - 2j, "name": "ring é",
                "raw": b"\x00\xff", "nested": {"a": [1, (2, 3)], 4: None}, "pair": (1.5, "x"), "items": [1, [2]]}


def every_value_kind(f, tech_location):
    """The tagged kwargs of every value tag but expressions, and the same values in memory."""
    sub = add_component(f, "sub", tech_location, explicit=False)
    matrix = kelvara.SMatrix([1e14], {("a", "b"): [0.5j]})
    medium = zentrel.Medium(permittivity=2.25, name="m")
    record = dict(PLAIN_KWARGS, sub=Raw(w.stored_object(13, sub)),
                  tech=Raw(w.stored_object(3, tech_location)),
                  label=Raw(w.stored_object(12, label_record(f))),
                  matrix=Raw(w.stored_object(15, w.s_matrix(f, matrix, 6, ports3d=matrix.ports))),
                  medium=solver_value(medium),
                  variable=random_variable_value(0, "v", None, 2.5),
                  pattern=Raw(b"\x0e" + uvarint(2) + tagged("a+b") + tagged(re.IGNORECASE)))
    tech = technology()
    expected = dict(PLAIN_KWARGS, sub=kelvara.Component("sub", technology=tech), tech=tech,
                    label=kelvara.Label("a", (1, -2)), matrix=matrix, medium=medium,
                    variable=kelvara.RandomVariable("v", value=2.5),
                    pattern=re.compile("a+b", re.IGNORECASE))
    return tagged_dict(record), expected


VARIABLES = [
    (random_variable_value(0, "a", None, 1.5), kelvara.RandomVariable("a", value=1.5)),
    (random_variable_value(1, "b", (1.0, 0.1), None), kelvara.RandomVariable("b", value=1.0, stdev=0.1)),
    (random_variable_value(3, "c", (1, 2, 3), None), kelvara.RandomVariable("c", values=[1, 2, 3])),
]


def check_parametric_data(loaded, kwargs):
    assert loaded.parametric_function == "build"
    assert loaded.parametric_kwargs == kwargs
    assert list(loaded.parametric_kwargs) == list(kwargs)
    assert loaded.random_variables == [variable for _, variable in VARIABLES]
    assert all(variable.parent is loaded for variable in loaded.random_variables)


def test_component_parametric_data_of_every_value_kind_loads_equal():
    f = w.LegacyFile()
    tech = listed_technology(f, technology())
    record, kwargs = every_value_kind(f, tech)
    variables = tagged_list([raw for raw, _ in VARIABLES])
    top = add_component(f, "top", tech, explicit=False, parametric_data=w.parametric("build", record, variables))

    loaded = load(f, 13, top)
    check_parametric_data(loaded, kwargs)
    # The component itself, built in memory with the same data, is equal.
    expected = kelvara.Component("top", technology=technology())
    expected.parametric_function = "build"
    expected.parametric_kwargs = kwargs
    expected.random_variables = [variable for _, variable in VARIABLES]
    assert loaded == expected


def test_technology_parametric_data_loads_equal():
    f = w.LegacyFile()
    tech = listed_technology(f, technology())
    record, kwargs = every_value_kind(f, tech)
    variables = tagged_list([raw for raw, _ in VARIABLES])
    location = listed_technology(f, technology(), parametric_data=w.parametric("build", record, variables))
    loaded = load(f, 3, location)
    check_parametric_data(loaded, kwargs)


def test_a_component_used_twice_in_kwargs_loads_as_one_object():
    f = w.LegacyFile()
    tech = listed_technology(f, technology())
    sub = add_component(f, "sub", tech, explicit=False)
    record = Raw(b"\x07" + uvarint(2) + tagged("a") + w.stored_object(13, sub) + tagged("b")
                 + tagged_list([w.stored_object(13, sub)]))
    top = add_component(f, "top", tech, explicit=False, parametric_data=w.parametric("f", record))
    kwargs = load(f, 13, top).parametric_kwargs
    assert kwargs["a"] is kwargs["b"][0]


BAD_VALUES = [
    (b"\x0f", RuntimeError, "Unrecognized parametric component data type: invalid or corrupted file."),
    (b"\x0a\x11" + uvarint(10), TypeError, "Unrecognized object type: invalid or corrupted file."),
    (b"\x07\x04" + tagged("a") + tagged(1) + tagged([1]) + tagged(2), TypeError, "unhashable"),
    (b"\x09\x04" + tagged(1) + b"\x05\x04\xff\xfe", UnicodeDecodeError, "utf-8"),
    (b"\x0c\x00" + tagged("v") + tagged(None) + b"\x0f", RuntimeError,
     "Unrecognized parametric component data type: invalid or corrupted file."),
    (b"\x0e\x02" + tagged("("), re.error, "missing )"),
]


def bad_component(f, tech, payload):
    return add_component(f, "top", tech, explicit=False, parametric_data=w.parametric("f", Raw(payload)))


def bad_technology(f, tech, payload):
    return listed_technology(f, technology(), parametric_data=w.parametric("f", Raw(payload)))


def bad_reference(f, tech, payload):
    leaf = add_component(f, "leaf", tech, explicit=False)
    reference = w.reference(f, leaf, 6, updates=tagged({"a": 1}) + payload + tagged(None) * 2)
    return add_component(f, "top", tech, explicit=False, references=[reference])


def nested_component(f, tech, payload):
    """A component whose kwargs hold a sub-component whose own kwargs fail."""
    inner = add_component(f, "inner", tech, explicit=False, parametric_data=w.parametric("f", Raw(payload)))
    outer = w.parametric("g", Raw(b"\x07" + uvarint(1) + tagged("sub") + w.stored_object(13, inner)))
    return add_component(f, "outer", tech, explicit=False, parametric_data=outer)


@pytest.mark.parametrize("payload, error, message", BAD_VALUES)
@pytest.mark.parametrize("kind, write", [
    (13, bad_component), (3, bad_technology), (13, bad_reference), (13, nested_component),
])
def test_a_value_that_cannot_be_read_ends_the_load(kind, write, payload, error, message):
    f = w.LegacyFile()
    tech = listed_technology(f, technology())
    with pytest.raises(error, match=re.escape(message)):
        load(f, kind, write(f, tech, payload))


def test_a_bad_value_in_a_component_file_ends_load_kvx(tmp_path):
    f = w.LegacyFile()
    tech = listed_technology(f, technology())
    add_component(f, "bad", tech, parametric_data=w.parametric("f", Raw(b"\x0f")))
    path = tmp_path / "bad.kvx"
    path.write_bytes(f.bytes(6))
    for call in (lambda: kelvara.load_kvx(path), lambda: kelvara.KvxStream(path).load_component("bad")):
        with pytest.raises(RuntimeError, match="Unrecognized parametric component data type"):
            call()


def test_values_nested_through_a_chain_of_stored_objects_fail_cleanly(tmp_path):
    """Each component's kwargs nest lists deeply around the component before it: the nesting counts
    across the chain, so the load ends in an error instead of overrunning the stack."""
    f = w.LegacyFile()
    tech = listed_technology(f, technology())
    location = add_component(f, "c0", tech, explicit=False)
    for i in range(1, 200):
        kwargs = Raw(b"\x07" + uvarint(1) + tagged("k") + b"\x09\x02" * 250 + w.stored_object(13, location))
        location = add_component(f, f"c{i}", tech, explicit=False, parametric_data=w.parametric("f", kwargs))
    path = tmp_path / "deep.bin"
    path.write_bytes(w.object_bytes(w.under_empty_key(w.stored_object(13, location)), 6, f=f))
    script = ("import sys\nfrom kelvara import extension\n"
              "try:\n    extension._kvx6_from_bytes(open(sys.argv[1], 'rb').read())\n"
              "except RuntimeError as error:\n    print(error)\n")
    done = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "nested too deeply: invalid or corrupted file." in done.stdout
