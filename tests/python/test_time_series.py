import copy
import json
import struct
import warnings

import numpy as np
import pytest

import kelvara
from kelvara import TimeSeries
from kelvara import extension as ext

INT64_MAX = 2**63 - 1


def worked_series():
    return TimeSeries({"P0@0": [0, 1, 2, 3], "T1": [-1, -2, -3]}, 1e-10, time_index=5)


# The worked examples: (what is done to the series, expected result or (exception, message)).
WORKED = [
    (lambda s: s["T1"].tolist(), [-1, -2, -3, 0]),
    (lambda s: s["T1"].dtype, np.complex128),
    (lambda s: s[6], {"P0@0": 1 + 0j, "T1": -2 + 0j}),
    (lambda s: list(s[6]), ["P0@0", "T1"]),
    (lambda s: s[True + 5], {"P0@0": 1 + 0j, "T1": -2 + 0j}),
    (lambda s: s[np.int64(8)], {"P0@0": 3 + 0j, "T1": 0j}),
    (lambda s: len(s), 4),
    (lambda s: s.times.tolist(), [5e-10, 6e-10, 7.000000000000001e-10, 8e-10]),
    (lambda s: s.time_step, 1e-10),
    (lambda s: s.time_index, 5),
    (lambda s: list(s.values), ["P0@0", "T1"]),
    (lambda s: s._raw_data[0], ["P0@0", "T1"]),
    (lambda s: s._raw_data[1].tolist(), [[0, -1], [1, -2], [2, -3], [3, 0]]),
    (lambda s: str(s), "Time series with 2 values of length 4"),
    (lambda s: repr(s), 'TimeSeries(values={"P0@0": [0j, 1+0j, 2+0j, 3+0j], "T1": [-1+0j, -2+0j, -3+0j, 0j]}, '
                        "time_step=1e-10, time_index=5)"),
    (lambda s: s[4], (IndexError, "TimeSeries index out of range (index >= 5 and index < 9).")),
    (lambda s: s[9], (IndexError, "TimeSeries index out of range (index >= 5 and index < 9).")),
    (lambda s: s[2**70], (TypeError, "TimeSeries keys must be strings or integers.")),
    (lambda s: s[5.0], (TypeError, "TimeSeries keys must be strings or integers.")),
    (lambda s: s["X"], (TypeError, "Key not found in TimeSeries.")),
    (lambda s: s + 1, (RuntimeError, "Operation can only be performed between TimeSeries objects.")),
    (lambda s: 2 + s, (RuntimeError, "Operation can only be performed between TimeSeries objects.")),
    (lambda s: s + "a", (RuntimeError, "Operation can only be performed between TimeSeries objects.")),
    (lambda s: s + TimeSeries({}, 1.0000000000000002e-10),
     (RuntimeError, "Operation can only be performed between TimeSeries with equal 'time_step'.")),
    (lambda s: s < s, (TypeError, "'<' not supported")),
    (lambda s: hash(s), (TypeError, "unhashable type")),
    (lambda s: s == 3, False),
    (lambda s: s != 3, True),
    (lambda s: setattr(s, "properties", 1), (TypeError, "Value must be an instance of 'Properties'.")),
    (lambda s: setattr(s, "_id", "12345678-1234123412341234abcd"), (RuntimeError, "invalid uuid string")),
    (lambda s: setattr(s, "time_index", "1"), (TypeError, "")),
    (lambda s: delattr(s, "time_index"), (TypeError, "")),
    (lambda s: delattr(s, "properties"), (TypeError, "")),
    (lambda s: delattr(s, "_id"), (TypeError, "")),
    (lambda s: setattr(s, "values", {}), (AttributeError, "")),
]


@pytest.mark.parametrize("action, expected", WORKED)
def test_worked_examples(action, expected):
    series = worked_series()
    if isinstance(expected, tuple) and isinstance(expected[0], type) and issubclass(expected[0], Exception):
        error, message = expected
        with pytest.raises(error) as caught:
            action(series)
        assert message in str(caught.value)
        if error in (IndexError, RuntimeError) and message:
            assert str(caught.value) == message
    else:
        assert action(series) == expected


@pytest.mark.parametrize("values, error, message", [
    ([1, 2], TypeError, "'values' must be a dictionary mapping port names to sequences of values."),
    ({1: [1]}, TypeError, "Keys in 'values' must be strings."),
    ({"a": None}, TypeError, "'values['a']' cannot be 'None'."),
    ({"a": 3}, TypeError, "'values['a']' must be a sequence of numbers."),
    ({"a": [1, "x"]}, RuntimeError, "Error parsing item 'values['a'][1]'."),
    ({"a": [np.zeros(2)]}, RuntimeError, "Cannot convert array 'values['a'][0]' to complex number."),
])
def test_construction_errors_leave_the_series_unchanged(values, error, message):
    series = TimeSeries({"k": [1]}, 1.0)
    with pytest.raises(error) as caught:
        series.__init__(values, 2.0)
    assert str(caught.value) == message
    assert series.time_step == 1.0 and list(series.values) == ["k"]


def test_construction_forms():
    empty = TimeSeries({}, 1.0)
    assert len(empty) == 1 and empty.values == {} and empty[0] == {}
    keys, matrix = empty._raw_data
    assert keys == [] and matrix.shape == (1, 0) and matrix.dtype == np.complex128
    padded = TimeSeries({"b": [1], "a": np.array([1, 2], dtype=np.int8)}, 1.0)
    assert padded._raw_data[0] == ["a", "b"] and padded["b"].tolist() == [1, 0]
    assert len(TimeSeries({"a": [], "b": []}, 1.0)) == 1

    class Mapping(dict):
        pass

    assert len(TimeSeries(Mapping(a=[1, 2, 3]), 1.0, -2)) == 3
    with pytest.raises(TypeError):
        class Derived(TimeSeries):
            pass


def test_uninitialized_series_refuses_every_use():
    series = TimeSeries.__new__(TimeSeries)
    for use in (len, repr, str, lambda s: s["a"], lambda s: s[0], lambda s: s.values, lambda s: s._raw_data,
                lambda s: s.times, lambda s: s.time_step, lambda s: s.time_index, lambda s: s.properties,
                lambda s: s._id, lambda s: s.copy(), lambda s: s + s, lambda s: s + 0, lambda s: 0 + s,
                lambda s: sum([s]), lambda s: s == s,
                lambda s: setattr(s, "time_index", 1)):
        with pytest.raises(RuntimeError, match="not initialized"):
            use(series)


def test_time_index_arithmetic_does_not_overflow():
    series = TimeSeries({"a": [1, 2, 3]}, 2.0, INT64_MAX - 1)
    assert series[INT64_MAX]["a"] == 2
    with pytest.raises(IndexError) as caught:
        series[-(2**63)]
    assert str(caught.value) == (f"TimeSeries index out of range (index >= {INT64_MAX - 1} and index < "
                                 f"{INT64_MAX + 2}).")
    assert series.times.tolist() == [float(INT64_MAX - 1) * 2, float(INT64_MAX) * 2, float(INT64_MAX + 1) * 2]
    low = TimeSeries({"a": [1]}, 1.0, -(2**63))
    with pytest.raises(IndexError):
        low[INT64_MAX]
    series.time_index = -3
    assert series[-1] == {"a": 3 + 0j} and series.times.tolist() == [-6.0, -4.0, -2.0]
    with pytest.raises(OverflowError):
        series.time_index = 2**63
    assert series.time_index == -3


def test_equality_and_concatenation_against_numpy():
    rng = np.random.default_rng(7)
    a = {k: rng.normal(size=5) + 1j * rng.normal(size=5) for k in ("x", "y")}
    b = {k: rng.normal(size=3) + 1j * rng.normal(size=3) for k in ("y", "z")}
    s1, s2 = TimeSeries(a, 0.5, 10), TimeSeries(b, 0.5, 15)
    joined = s1 + s2
    for key in ("x", "y", "z"):
        first = a.get(key, np.zeros(5))
        second = b.get(key, np.zeros(3))
        assert np.array_equal(joined[key], np.concatenate([first, second]))
    assert np.array_equal(joined._raw_data[1], np.stack([joined[k] for k in ("x", "y", "z")], axis=1))
    assert sum([s1, s2]) == joined and 0 + s1 is s1 and s1 + 0 is s1 and s1 + False is s1
    assert joined.time_index == 10 and len(joined) == 8
    nudged = {k: v + 1e-17 for k, v in a.items()}
    assert TimeSeries(nudged, 0.5, 10) == s1
    moved = {k: v.copy() for k, v in a.items()}
    moved["x"][2] += 2e-16
    assert TimeSeries(moved, 0.5, 10) != s1
    assert TimeSeries(a, 0.5, 11) != s1
    nan = TimeSeries({"a": [np.nan]}, 1.0)
    assert nan == nan and not (nan != nan) and nan != TimeSeries({"a": [np.nan]}, 1.0)


def test_concatenation_gap_warns_once():
    s1 = TimeSeries({"a": [1, 2, 3]}, 1.0, 0)
    s2 = TimeSeries({"a": [4]}, 1.0, 7)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        joined = s1 + s2
    assert [str(w.message) for w in caught] == [
        "'time_index' of second operand (7) does not match the end index of the first (3)."]
    assert caught[0].category is RuntimeWarning and joined["a"].tolist() == [1, 2, 3, 4]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            s1 + s2
    with pytest.warns(RuntimeWarning):
        joined += s1
    assert len(joined) == 7


def test_copies_properties_and_ids():
    series = worked_series()
    series.properties = kelvara.Properties(note="x")
    for made in (series.copy(), copy.copy(series), copy.deepcopy(series), series.__deepcopy__({}, 1, x=2)):
        assert made == series and made is not series and made._id != series._id
        assert made.properties == series.properties and made.properties is not series.properties
    for text in ("0123456789abcdef0123456789ABCDEF", "01234567-89ab-cdef-0123-456789abcdef",
                 "{01234567-89ab-cdef-0123-456789abcdef}"):
        series._id = text
        assert series._id == "01234567-89ab-cdef-0123-456789abcdef"
    series.properties = series.properties
    assert series.properties == kelvara.Properties(note="x")


@pytest.mark.parametrize("series", [
    TimeSeries({}, 1.0),
    TimeSeries({"a": [1, 2j], "b": [np.nan, -0.0]}, 1e-12, -7),
    TimeSeries({"é": [1]}, 0.5, 2**53 + 1),
    TimeSeries({"a": [1]}, 1.0, INT64_MAX - 1),
])
def test_json_and_native_round_trips(series, tmp_path):
    series.properties = kelvara.Properties(tag="s")
    _, data = ext._export(series)
    document = json.loads(data)
    (stored,) = [v for v in document["data"].values() if v.get("type") == 30]
    assert stored["type_version"] == "0.0"
    assert stored["shape"] == [len(series.values), len(series), 2]
    raw = series._raw_data[1]
    expected = np.stack([raw.real, raw.imag], axis=-1).ravel()
    assert np.array_equal(np.array(stored["values"], dtype=float), expected, equal_nan=True)
    assert stored["time_index"] == series.time_index
    (loaded,) = ext._import(byte_repr=data)[0]
    assert loaded is not series and loaded.time_index == series.time_index
    assert np.array_equal(loaded._raw_data[1], raw, equal_nan=True) and loaded.properties == series.properties

    path = tmp_path / "series.kvx"
    stream = kelvara.KvxStream(path, "w")
    stream.write(series, {"again": series})
    stream.close()
    reader = kelvara.KvxStream(path)
    first, mapping = reader.data()
    reader.close()
    assert mapping["again"] is first
    # The native index passes through a float64: 2^53 + 1 comes back as 2^53, and INT64_MAX - 1 (whose
    # nearest float64, 2^63, is outside the range) as the largest float64 below 2^63.
    assert first.time_index == min(int(float(series.time_index)), 2**63 - 1024)
    assert np.array_equal(first._raw_data[1], raw, equal_nan=True) and first.properties == series.properties


@pytest.mark.parametrize("change, message", [
    (lambda v: v.update(type=29), "Expected type 'TimeSeries', found 'TimeDomainModel'."),
    (lambda v: v.update(type=99), "Expected type 'TimeSeries', found ''."),
    (lambda v: v.update(type="TimeSeries"), "type must be number"),
    (lambda v: v.update(shape=[1, 2, 2]), "Invalid TimeSeries data."),
    (lambda v: v.update(shape=[2, 2, 3]), "Invalid TimeSeries data."),
    (lambda v: v.update(shape=[2, 2**40, 2]), "Invalid TimeSeries data."),
    (lambda v: v.update(time_index=2**64), "Invalid TimeSeries data."),
    (lambda v: v.update(time_index=1e30), "Invalid TimeSeries data."),
    (lambda v: v.update(time_index=2**63), "Invalid TimeSeries data."),
    (lambda v: v.update(time_index=-(2**63) - 1), "Invalid TimeSeries data."),
    (lambda v: v.update(keys=["a", "a"]), "Invalid TimeSeries data."),
    (lambda v: v.update(shape=[0, 2**62, 2], values=[], keys=[]), "Invalid TimeSeries data."),
    (lambda v: v.update(shape=[0, 2, 2], values=[], keys=[]), "Invalid TimeSeries data."),
    (lambda v: v.update(shape=[0, 0, 2], values=[], keys=[]), "Invalid TimeSeries data."),
    (lambda v: v.pop("properties"), "properties"),
    (lambda v: v.update(keys=[1, 2]), "type must be string"),
])
def test_damaged_json_records_are_refused(change, message):
    _, data = ext._export(TimeSeries({"a": [1, 2], "b": [3]}, 1.0))
    document = json.loads(data)
    (stored,) = [v for v in document["data"].values() if v.get("type") == 30]
    change(stored)
    with pytest.raises(RuntimeError) as caught:
        ext._import(byte_repr=json.dumps(document).encode())
    assert message in str(caught.value)


def test_json_time_index_edges_load():
    _, data = ext._export(TimeSeries({"a": [1]}, 1.0))
    for index in (-(2**63), INT64_MAX):
        document = json.loads(data)
        (stored,) = [v for v in document["data"].values() if v.get("type") == 30]
        stored["time_index"] = index
        (series,) = ext._import(byte_repr=json.dumps(document).encode())[0]
        assert series.time_index == index


def series_file(tmp_path, series):
    path = tmp_path / "series.kvx"
    kelvara.write_kvx(path, series)
    return path, path.read_bytes()


def stored_objects(path):
    reader = kelvara.KvxStream(path)
    try:
        return reader.data()
    finally:
        reader.close()


def patched(data, old, new):
    assert data.count(old) == 1 and len(old) == len(new)
    return data.replace(old, new)


# Native records changed in place, field by field: (series, bytes found, bytes put instead).
DAMAGED_RECORDS = {
    # rows 0, columns 1, time step 0.5: the column count raised to 2 and lowered to 0.
    "keyless, 2 columns": (TimeSeries({}, 0.5), b"\x00\x01" + struct.pack("<d", 0.5),
                           b"\x00\x02" + struct.pack("<d", 0.5)),
    "keyless, no columns": (TimeSeries({}, 0.5), b"\x00\x01" + struct.pack("<d", 0.5),
                            b"\x00\x00" + struct.pack("<d", 0.5)),
    "keys repeated": (TimeSeries({"a": [1], "b": [2]}, 0.5), b"\x01a\x01b", b"\x01a\x01a"),
    "index 2^63": (TimeSeries({"a": [1]}, 0.5, 12345), struct.pack("<d", 12345.0), struct.pack("<d", 2.0**63)),
}


@pytest.mark.parametrize("name", DAMAGED_RECORDS)
def test_damaged_native_records_are_refused(name, tmp_path):
    series, old, new = DAMAGED_RECORDS[name]
    path, data = series_file(tmp_path, series)
    assert len(stored_objects(path)) == 1
    path.write_bytes(patched(data, old, new))
    with pytest.raises(RuntimeError, match="Invalid TimeSeries data."):
        stored_objects(path)


def test_native_index_limits(tmp_path):
    path, data = series_file(tmp_path, TimeSeries({"a": [1]}, 0.5, 12345))
    for stored in (-(2.0**63), 2.0**63 - 1024):
        path.write_bytes(patched(data, struct.pack("<d", 12345.0), struct.pack("<d", stored)))
        (series,) = stored_objects(path)
        assert series.time_index == int(stored)


def test_series_inside_python_values(tmp_path):
    series = TimeSeries({"a": [1, 2]}, 1.0, 3)
    component = kelvara.Component("c", technology=ext.basic_technology())
    component.properties = kelvara.Properties(signal=1)
    path = tmp_path / "values.kvx"
    stream = kelvara.KvxStream(path, "w")
    stream.write([series, (series, {"s": series})])
    stream.close()
    reader = kelvara.KvxStream(path)
    (value,) = reader.data()
    reader.close()
    assert value[0] == series and value[1][0] is value[0] and value[1][1]["s"] is value[0]
