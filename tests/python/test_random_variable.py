import copy
import gc
import json
import statistics
import struct

import pytest
import zentrel

import kelvara
from kelvara import extension as ext
from kelvara.monte_carlo import RandomVariable


def test_fixed_variable():
    v = RandomVariable("w", value=0.5)
    assert v.type == "fixed"
    assert v.value == 0.5
    assert v.size() == 1
    assert v.value_spec == {"value": 0.5}
    assert v.set_by_cdf(0.3) == 0.5
    assert str(v) == "Fixed random variable 'w'"
    assert repr(v) == "RandomVariable('w', **{'value': 0.5})"
    assert type(v).__name__ == "RandomVariable"
    assert type(v).__module__ == "kelvara.monte_carlo"
    assert kelvara.RandomVariable is RandomVariable


@pytest.mark.parametrize("stdev", [0, 0.0, 0j, False, None])
def test_zero_deviation_is_fixed(stdev):
    assert RandomVariable("w", value=0.5, stdev=stdev).type == "fixed"


def test_normal_variable():
    v = RandomVariable("w", value=0.5, stdev=0.01)
    assert v.type == "normal"
    assert v.value is None
    assert v.size() is None
    assert v.value_spec == {"value": 0.5, "stdev": 0.01}
    assert str(v) == "Normal random variable 'w'"
    assert repr(v) == "RandomVariable('w', **{'value': 0.5, 'stdev': 0.01})"


def test_normal_set_by_cdf_matches_normal_distribution():
    v = RandomVariable("n", value=1.0, stdev=2.0)
    reference = statistics.NormalDist(1.0, 2.0)
    assert v.set_by_cdf(0.5) == 1.0
    for p in [1e-12, 1e-6, 0.001, 0.02, 0.1, 0.3, 0.425, 0.6, 0.9, 0.975, 0.999999]:
        assert v.set_by_cdf(p) == pytest.approx(reference.inv_cdf(p), rel=1e-13, abs=1e-13)
        assert v.value == v.set_by_cdf(p)
    low, high = v.set_by_cdf(0.0), v.set_by_cdf(1.0)
    assert low == pytest.approx(reference.inv_cdf(1e-16), rel=1e-12)
    assert high == pytest.approx(reference.inv_cdf(0.9999999999999999), rel=1e-9)


@pytest.mark.parametrize("cdf", [1.5, -0.1, float("nan")])
def test_cdf_out_of_range(cdf):
    v = RandomVariable("n", value=1.0, stdev=2.0)
    v.set_by_cdf(0.5)
    with pytest.raises(ValueError, match=r"^CDF value out of range 0 - 1\.$"):
        v.set_by_cdf(cdf)
    assert v.value == 1.0


def test_uniform_variable():
    v = RandomVariable("u", value_range=(2, 4))
    assert v.type == "uniform"
    assert v.set_by_cdf(0.25) == 2.5
    assert v.size() is None
    assert repr(RandomVariable("a", value_range=[0, 1])) == "RandomVariable('a', **{'value_range': (0, 1)})"
    with pytest.raises(TypeError, match=r"^'value_range' must be a sequence with length 2\.$"):
        RandomVariable("u", value_range=(2, 4, 6))


def test_uniform_arithmetic_failures():
    v = RandomVariable("u", value_range=("a", 1))
    with pytest.raises(TypeError):
        v.set_by_cdf(0.5)
    assert v.value is None
    w = RandomVariable("u", value_range=(1, 2j))
    assert w.set_by_cdf(0.5) == 0.5 + 1j


def test_discrete_variable():
    v = RandomVariable("d", values=[10, 20, 30])
    assert v.type == "discrete"
    assert v.size() == 3
    assert [v.set_by_cdf(x) for x in (0.0, 0.34, 1.0, 0.6666)] == [10, 20, 30, 20]
    assert v.value_spec == {"values": (10, 20, 30)}
    single = RandomVariable("d", values=[7])
    assert single.type == "fixed" and single.value == 7
    with pytest.raises(TypeError, match=r"^'values' must be a sequence with length greater than 0\.$"):
        RandomVariable("d", values=[])
    with pytest.raises(TypeError, match="'values' must be a sequence"):
        RandomVariable("d", values=5)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (("w",), {}, RuntimeError, "One of 'value', 'values', or 'value_range' must be specified."),
        (("w",), {"values": [1, 2], "stdev": 1}, RuntimeError, "Argument 'stdev' can only be specified with 'value'."),
        (("w",), {"values": [1, 2], "value_range": [1, 2]}, RuntimeError,
         "Only one of 'value', 'values', or 'value_range' can be specified."),
        (("w",), {"value": 1, "values": [1, 2]}, RuntimeError,
         "Only one of 'value', 'values', or 'value_range' can be specified."),
        ((1,), {"value": 0}, TypeError, "Argument 'name' must be a string."),
        (("w", 5), {"value": 0}, TypeError,
         "Argument 'parent' must be None, or a Component, Technology, or Model instance."),
    ],
)
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        RandomVariable(*args, **kwargs)
    assert str(info.value) == message


def test_value_is_keyword_only():
    with pytest.raises(TypeError):
        RandomVariable("w", None, 1.0)


def test_setters():
    v = RandomVariable("w", value=1)
    v.name = "z"
    assert v.name == "z"
    with pytest.raises(TypeError, match=r"^'name' must be a string\.$"):
        v.name = 3
    with pytest.raises(TypeError):
        del v.name
    technology = kelvara.Technology("", "", {}, [], {}, zentrel.Medium())
    v.parent = technology
    assert v.parent is technology
    v.parent = None
    assert v.parent is None
    with pytest.raises(TypeError, match=r"^'parent' must be None, or a Component, Technology, or Model instance\.$"):
        v.parent = 3
    with pytest.raises(TypeError):
        del v.parent
    assert RandomVariable("w", technology, value=1).parent is technology


def test_equality():
    t = kelvara.Technology("", "", {}, [], {}, zentrel.Medium())
    a = RandomVariable("w", value=1.0, stdev=0.1)
    b = RandomVariable("w", t, value=1.0, stdev=0.1)
    assert a == b and not (a != b)
    b.set_by_cdf(0.5)
    assert a != b
    assert RandomVariable("w", value=1) != RandomVariable("v", value=1)
    assert not (a == 3)
    assert a.__eq__(3) is NotImplemented
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        a < b


def test_copies():
    v = RandomVariable("w", value=[1.0], stdev=0.1)
    v.properties["k"] = 1
    shallow = copy.copy(v)
    deep = copy.deepcopy(v)
    assert shallow == v and deep == v
    assert shallow.value_spec["value"] is v.value_spec["value"]
    assert deep.value_spec["value"] is not v.value_spec["value"]
    assert len(shallow.properties) == 0 and len(deep.properties) == 0
    assert shallow is not v and shallow._id != v._id


def test_properties_and_id():
    v = RandomVariable("w", value=1)
    v.properties = kelvara.Properties(a=1)
    assert v.properties.a == 1
    with pytest.raises(TypeError, match=r"^Value must be an instance of 'Properties'\.$"):
        v.properties = {}
    text = v._id
    assert len(text) == 36
    v._id = "12345678-1234-4234-8234-123456789abc"
    assert v._id == "12345678-1234-4234-8234-123456789abc"


def test_content_survives_the_wrapper(tmp_path):
    # A stream that has read a variable keeps its core object; the wrapper made for it may die
    # and a new one made later still finds the name, specification and value.
    path = tmp_path / "variable.kvx"
    stream = kelvara.KvxStream(path, "w")
    stream.write(RandomVariable("w", value=1.0, stdev=0.5), RandomVariable("f", value=[2.5]))
    stream.close()
    reader = kelvara.KvxStream(path)
    first = reader.data()
    ids = [v._id for v in first]
    del first
    gc.collect()
    normal, fixed = reader.data()
    assert [normal._id, fixed._id] == ids
    assert (normal.name, normal.value_spec, normal.value) == ("w", {"value": 1.0, "stdev": 0.5}, None)
    assert (fixed.name, fixed.value) == ("f", [2.5])


def test_reinitialisation_makes_a_new_variable():
    v = RandomVariable("w", value=1)
    old = v._id
    v.__init__("z", values=[1, 2])
    assert v.name == "z" and v.type == "discrete" and v._id != old
    with pytest.raises(RuntimeError):
        v.__init__("z")
    assert v.name == "z"


def test_uninitialised_object_refuses_use():
    v = RandomVariable.__new__(RandomVariable)
    with pytest.raises(RuntimeError):
        v.name
    with pytest.raises(RuntimeError):
        v.set_by_cdf(0.5)


def test_references_are_released_with_the_variable():
    import sys

    name, value = "a_name_" + str(id(object())), object()
    before = sys.getrefcount(value), sys.getrefcount(name)
    v = RandomVariable(name, value=value)
    assert sys.getrefcount(value) == before[0] + 1
    del v
    gc.collect()
    assert (sys.getrefcount(value), sys.getrefcount(name)) == before


def record_variables():
    normal = RandomVariable("n", value=0.5, stdev=0.01)
    normal.set_by_cdf(0.3)
    normal.properties["k"] = 1
    return [
        RandomVariable("x", value=1.5),
        normal,
        RandomVariable("u", value_range=(1, 2j)),
        RandomVariable("d", values=["a", b"b", None, (1, [2])]),
        RandomVariable("f", values=[{"k": -3}]),
    ]


def check_read_back(originals, read):
    assert len(read) == len(originals)
    for original, back in zip(originals, read):
        assert back is not original and back.parent is None
        assert (back.type, back.name, back.value_spec) == (original.type, original.name, original.value_spec)
        # Only a fixed variable stores its current value.
        assert back.value == (original.value if original.type == "fixed" else None)
        assert dict(back.properties) == dict(original.properties)


def test_native_records_round_trip(tmp_path):
    variables = record_variables()
    path = tmp_path / "variables.kvx"
    stream = kelvara.KvxStream(path, "w")
    stream.write(variables)
    stream.close()
    (read,) = kelvara.KvxStream(path).data()
    check_read_back(variables, read)
    # The fields of the fixed variable: kind 0, the name as a one-byte length and its byte, then
    # the tagged float.
    assert b"\x00\x01x\x04" + struct.pack("<d", 1.5) in path.read_bytes()


def test_json_records_round_trip():
    variables = record_variables()
    _, data = ext._export(variables, filename=None)
    (read,), _ = ext._import(byte_repr=data)
    check_read_back(variables, read)
    (stored,) = [item for item in json.loads(data)["data"].values() if item["type"] == 5]
    forms = [item["data"] for item in stored["data"]]
    assert forms[0] == {"type": 3, "type_version": "0.0", "properties": None, "variant": "Fixed",
                        "name": "x", "value_spec": 1.5}
    assert forms[1]["variant"] == "Normal" and forms[1]["value_spec"] == {"type": "tuple", "values": [0.5, 0.01]}
    assert forms[1]["properties"] is not None
    assert [f["variant"] for f in forms[2:]] == ["Uniform", "Discrete", "Fixed"]
    # Variables saved on their own load back as top-level objects.
    _, data = ext._export(*variables, filename=None)
    read, _ = ext._import(byte_repr=data)
    check_read_back(variables, read)


def test_unserialisable_values_are_refused(tmp_path):
    variable = RandomVariable("z", value_range=(object(), 1))
    stream = kelvara.KvxStream(tmp_path / "z.kvx", "w")
    with pytest.raises(TypeError, match="Parameter type not supported for serialization"):
        stream.write(variable)
    with pytest.raises(RuntimeError):
        ext._export(variable, filename=None)
