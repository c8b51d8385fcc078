import enum
import fractions
import math
import re
import struct

import pytest

import kelvara
from kelvara import extension as ext
from kelvara.monte_carlo import RandomVariable
import zentrel

UNRECOGNIZED = "Unrecognized serialized data type: invalid or corrupted file."
DESERIALIZATION = "Error in native object deserialization."


def value_bytes(value):
    """The value record of `value` alone (the stream holds the 1-tuple of the arguments)."""
    data = ext._content_repr(value, include_config=False)
    # header (26), record type 05, tuple tag 09, count 01
    assert data[26:29] == b"\x05\x09\x01"
    return data[29:]


def kvx_round_trip(tmp_path, *values):
    path = tmp_path / "values.kvx"
    kelvara.write_kvx(path, *values)
    return kelvara.load_full_kvx(path)


@pytest.mark.parametrize(
    "value, encoded",
    [
        (True, "02"),
        (False, "01"),
        (None, "00"),
        (1, "03 02"),
        (-1, "03 03"),
        (64, "03 80 00"),
        ({}, "08 00"),
        ([], "0a 00"),
        (range(3), "0a 03 03 00 03 02 03 04"),
        ("a\x00b", "06 01 61"),
        (fractions.Fraction(1, 2), None),
    ],
)
def test_value_record_bytes(value, encoded):
    data = value_bytes(value)
    if encoded is None:  # the fraction one half is written as the complex 0.5+0j
        assert data[0] == 5 and len(data) == 17
        return
    assert data.hex(" ") == encoded


@pytest.mark.parametrize(
    "value",
    [
        {"a": (1, 2.5, None), "b": [True, b"\x00\xff"]},
        {1, 2, 3},
        [[1, 2], (3,), {"x": {"y": [None]}}],
        2**63 - 1,
        -(2**63 - 1),
        1.5 + 2j,
        "text \u00e9\u4e2d",
        b"",
        re.compile("a+b", re.IGNORECASE),
    ],
)
def test_kvx_round_trip(tmp_path, value):
    (back,) = kvx_round_trip(tmp_path, value)
    assert back == value
    assert type(back) is type(value)


def test_kvx_conversions(tmp_path):
    back = kvx_round_trip(tmp_path, range(3), [range(2)], "a\x00b", fractions.Fraction(1, 2),
                          bytearray(b"\x01\x02"))
    assert back == ([0, 1, 2], [[0, 1]], "a", 0.5 + 0j, [1, 2])


class NumberWithoutInt:
    """A number-like object whose float() works but whose int() raises."""

    def __float__(self):
        return math.nan

    def __int__(self):
        raise ValueError("no int")


def test_float_only_number_is_written_as_float():
    data = value_bytes(NumberWithoutInt())
    assert data[0] == 4


class WholeNumber:
    """A number-like object whose float() and int() agree."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return float(self.value)

    def __int__(self):
        return self.value


@pytest.mark.parametrize("value, tag", [(-(2**63 - 1), 3), (-(2**63), 4), (2**63, 4)])
def test_whole_number_like_values(value, tag):
    # A whole value without an integer code is written as its float, as beyond 64 bits.
    assert value_bytes(WholeNumber(value))[0] == tag


def test_most_negative_integer_code_reads_back(tmp_path):
    # The code FF FF..FF is the code of -(2**63 - 1) and keeps reading back as that value.
    assert value_bytes(-(2**63 - 1)) == b"\x03" + b"\xff" * 9
    assert kvx_round_trip(tmp_path, -(2**63 - 1)) == (-(2**63 - 1),)


@pytest.mark.parametrize(
    "value, error, text",
    [
        (frozenset({1}), TypeError, "Parameter type not supported for serialization"),
        (object(), TypeError, "Parameter type not supported for serialization"),
        (2**63, OverflowError, None),
        # -2**63 has no code of its own: writing it as the code of -(2**63 - 1) would change it.
        (-(2**63), OverflowError, None),
        ([1, -(2**63)], OverflowError, None),
        (re.compile(b"bytes"), TypeError, None),
    ],
)
def test_unsupported_values(tmp_path, value, error, text):
    with pytest.raises(error) as info:
        ext._content_repr(value)
    if text:
        assert text in str(info.value)


def test_self_containing_list_is_refused():
    value = []
    value.append(value)
    with pytest.raises(RecursionError):
        ext._content_repr(value)


def test_core_objects_in_values_are_shared(tmp_path):
    technology = kelvara.basic_technology()
    properties = kelvara.Properties(key=1)
    value = {"t1": technology, "t2": technology, "p": properties, "empty": kelvara.Properties()}
    data = ext._content_repr(value, include_config=False)
    # The technology record is written once.
    assert data.count(b"Basic Technology") == 1
    (back,) = kvx_round_trip(tmp_path, value)
    assert back["t1"] is back["t2"]
    assert back["t1"] == technology
    assert back["p"] == properties
    assert back["empty"] == kelvara.Properties()


def test_solver_objects_round_trip(tmp_path):
    medium = zentrel.components.base.Medium(permittivity=2.25, name="glass")
    (back,) = kvx_round_trip(tmp_path, {"m": medium})
    assert back == {"m": medium}
    (alone,) = kvx_round_trip(tmp_path, medium)
    assert alone == medium
    exported, data = ext._export(medium)
    objects, _ = ext._import(byte_repr=data)
    assert objects == [medium]


def damaged_value(tmp_path, record):
    """A stream whose only explicit object is a native value with the given record body."""
    path = tmp_path / "damaged.kvx"
    kelvara.write_kvx(path, "x")
    data = bytearray(path.read_bytes())
    # The native record of "x": 05 <props 00> 06 01 78 at location 26.
    assert data[26:31] == b"\x05\x00\x06\x01x"
    data[28:31] = record.ljust(3, b"\x00")[:3]
    path.write_bytes(bytes(data))
    return path


# Text and bytes lengths run past the end of the file: at least 24672 bytes ("\xc0\xff" and the
# next byte), more than the file holds even with the default technology in its configuration.
@pytest.mark.parametrize(
    "record",
    [b"\x0f", b"\x0e\x7f", b"\x0e\x00", b"\x09\xff\xff", b"\x08\xc0\xff", b"\x06\xc0\xff", b"\x06\x01\xff"],
)
def test_damaged_value_records(tmp_path, record):
    path = damaged_value(tmp_path, record)
    with pytest.raises(RuntimeError, match=re.escape(UNRECOGNIZED)):
        kelvara.load_full_kvx(path)


@pytest.mark.parametrize(
    "value, stored, patched, expected",
    [
        ("abc", b"\x06\x03abc", b"\x06\x03a\x00\xff", "a"),
        (RandomVariable("qzq", value=1.0), b"qzq", b"q\x00\xff", "Fixed random variable 'q'"),
    ],
    ids=["native-text", "random-variable-name"],
)
def test_stored_text_ends_at_its_first_nul(tmp_path, value, stored, patched, expected):
    # Written by another tool: the bytes after the NUL, not UTF-8 here, are never decoded.
    path = tmp_path / "text.kvx"
    kelvara.write_kvx(path, value)
    data = path.read_bytes()
    assert data.count(stored) == 1
    path.write_bytes(data.replace(stored, patched))
    (back,) = kelvara.load_full_kvx(path)
    assert str(back) == expected


def test_deeply_nested_damage_is_bounded(tmp_path):
    path = tmp_path / "deep.kvx"
    kelvara.write_kvx(path, "x" * 10001)
    data = bytearray(path.read_bytes())
    assert data[26:29] == b"\x05\x00\x06"
    # Overwrite the text record in place with lists nested 5000 deep.
    nested = b"\x0a\x01" * 5000 + b"\x00"
    data[28:28 + len(nested)] = nested
    path.write_bytes(bytes(data))
    with pytest.raises(RuntimeError, match=re.escape(UNRECOGNIZED)):
        kelvara.load_full_kvx(path)


def _varint(v):
    for n, (bias, limit) in enumerate(((0, 0x80), (0x80, 0x4080), (0x4080, 0x204080))):
        if v < limit:
            d = v - bias
            first = ((0xFF00 >> n) & 0xFF) | (d & ((1 << (7 - n)) - 1))
            return bytes([first]) + (d >> (7 - n)).to_bytes(n, "little")
    raise ValueError(v)


def chain_file(path, depth):
    """Native records each holding a reference to the one before it."""
    body = bytearray()
    locations = []
    for i in range(depth):
        locations.append(26 + len(body))
        body += b"\x05\x00" + (b"\x00" if i == 0 else b"\x0e" + _varint(locations[-2]))
    # The configuration's two dictionaries: one empty dictionary record.
    settings = 26 + len(body)
    body += b"\x05\x00\x08\x00"
    trailer = b"\x00\x24" + bytes(36)
    trailer += _varint(depth + 1) + b"".join(_varint(loc) + b"\x05" for loc in locations + [settings])
    trailer += b"\x01" + _varint(locations[-1]) + b"\x05"
    block = bytes.fromhex("88 01 a8 0d") + struct.pack("<d", 20.0) + b"\x00" + _varint(settings) * 2
    trailer += _varint(len(block)) + block
    data = bytearray(b"DORNKVX\x00\x07\x00" + bytes(16) + body + trailer)
    data[10:18] = len(data).to_bytes(8, "little")
    data[18:26] = (26 + len(body)).to_bytes(8, "little")
    path.write_bytes(bytes(data))


def test_record_chains_are_bounded(tmp_path):
    path = tmp_path / "chain.kvx"
    chain_file(path, 300)
    assert kelvara.load_full_kvx(path, set_config=False) == (None,)
    chain_file(path, 5000)
    with pytest.raises(RuntimeError, match="invalid or corrupted file"):
        kelvara.load_full_kvx(path, set_config=False)


# JSON forms -------------------------------------------------------------------------------------


def export_value(value):
    import json

    _, data = ext._export(value)
    document = json.loads(data)
    (entry,) = [v for v in document["data"].values() if v["type"] == 5]
    return entry["data"], document


class Color(enum.IntEnum):
    RED = 1


@pytest.mark.parametrize(
    "value, form",
    [
        (True, {"type": "bool", "value": 1}),
        (False, {"type": "bool", "value": 0}),
        (1, {"type": "integer", "value": 1}),
        (Color.RED, {"type": "integer", "value": 1}),
        (-(2**63 - 1), {"type": "integer", "value": -(2**63 - 1)}),
        (1.0, 1.0),
        (b"", {"type": "b64encoded", "value": ""}),
        (b"abc", {"type": "b64encoded", "value": "YWJj"}),
        ({1: "a"}, {"type": "dict", "values": [[{"type": "integer", "value": 1}, "a"]]}),
        ({}, {"type": "dict", "values": []}),
        ((), {"type": "tuple", "values": []}),
        ([], []),
        (range(2), [{"type": "integer", "value": 0}, {"type": "integer", "value": 1}]),
        ("a\x00b", "a"),
        (re.compile("x", re.I), {"type": "regex", "pattern": "x", "flags": int(re.I | re.U)}),
    ],
)
def test_json_forms(value, form):
    written, _ = export_value(value)
    assert written == form


@pytest.mark.parametrize("value", [{1, 2}, 2**63, re.compile(b"x"), [frozenset()]])
def test_json_refusals(value):
    with pytest.raises(RuntimeError, match="Error in native object serialization."):
        ext._export(value)


def test_json_round_trip_and_component_references():
    technology = kelvara.basic_technology()
    value = {"a": (1, 2.5, None), "b": [True, b"\x00\xff"], "t": technology, "u": [technology],
             "p": kelvara.Properties(k="v"), "c": 1 - 2j}
    written, document = export_value(value)
    references = {item[1]["id"] for item in written["values"]
                  if isinstance(item[1], dict) and item[1].get("type") == "kelvara_ref"}
    assert references == {technology._id}
    assert document["data"][technology._id]["type"] == 11
    objects, _ = ext._import(byte_repr=ext._export(value)[1])
    (back,) = objects
    assert back == value
    assert back["t"] is back["u"][0]


def import_native(form):
    import json

    document = {
        "config": {},
        "data": {"v": {"type": 5, "type_version": "0.0", "data": form}},
        "properties": None,
        "top_content": [["v", 5]],
        "type": 1,
        "type_version": "0.0",
    }
    objects, _ = ext._import(byte_repr=json.dumps(document).encode())
    return objects[0]


@pytest.mark.parametrize(
    "form, expected",
    [
        (3, 3.0),
        ({"type": "integer", "value": True}, 1),
        ({"type": "integer", "value": 2.7}, 2),
        ({"type": "integer", "value": 2**63 - 1}, 2**63 - 1),
        ({"type": "integer", "value": -(2**63)}, -(2**63)),
        ({"type": "integer", "value": -9.223372036854775808e18}, -(2**63)),
        ({"type": "b64encoded", "value": "YWJjZ"}, b""),
        ({"type": "b64encoded", "value": "YW J"}, b""),
        ({"type": "tuple", "values": {"b": 2, "a": 1}}, (1.0, 2.0)),
        ({"type": "tuple", "values": None}, ()),
        ({"type": "dict", "values": [[{"type": "tuple", "values": [1]}, 2]]}, {(1.0,): 2.0}),
        # A text, and a dict's text key, end at the first NUL character.
        ("a\x00b", "a"),
        ({"type": "dict", "values": [["a\x00b", "c\x00d"]]}, {"a": "c"}),
    ],
)
def test_json_reading(form, expected):
    value = import_native(form)
    assert value == expected
    assert type(value) is type(expected)


@pytest.mark.parametrize(
    "form, error, text",
    [
        (True, RuntimeError,
         "Boolean native values must be encoded as {'type': 'bool', 'value': 0|1}."),
        ({"type": "bool", "value": 2}, RuntimeError, "Native bool value must be integer 0 or 1."),
        ({"type": "bool", "value": -1}, RuntimeError, "Native bool value must be integer 0 or 1."),
        ({"type": "bool", "value": 1.0}, RuntimeError, "Native bool value must be integer 0 or 1."),
        # Values that give nothing end in the store's envelope message.
        ({"type": "dict", "values": [[[1], 2]]}, RuntimeError, DESERIALIZATION),
        ({"type": "kelvara", "data": {"type": 26}}, RuntimeError, DESERIALIZATION),
        ({"type": "nothing"}, RuntimeError, DESERIALIZATION),
        ({"type": "kelvara_ref", "id": "missing"}, RuntimeError, DESERIALIZATION),
        ({"type": "complex", "real": "x", "imag": 0}, RuntimeError, "type must be number, but is "),
        ({"values": []}, RuntimeError, "key 'type' not found"),
        # Integers outside the signed 64-bit range are refused, never wrapped.
        ({"type": "integer", "value": 1e19}, RuntimeError,
         "Native integer value 1e+19 is outside the signed 64-bit range."),
        ({"type": "integer", "value": 2**64 - 1}, RuntimeError,
         "Native integer value 18446744073709551615 is outside the signed 64-bit range."),
        ({"type": "integer", "value": 2**63}, RuntimeError, "is outside the signed 64-bit range."),
        ({"type": "integer", "value": -1e300}, RuntimeError, "is outside the signed 64-bit range."),
    ],
)
def test_json_reading_errors(form, error, text):
    with pytest.raises(error) as info:
        import_native(form)
    assert text in str(info.value)


def test_deep_json_is_refused():
    form = []
    for _ in range(3000):
        form = [form]
    with pytest.raises(RuntimeError):
        import_native(form)


def test_refused_values_keep_their_error_with_a_default_technology(tmp_path):
    # Closing a byte stream writes the configuration, whose technology holds solver media; that
    # write must not run behind a refused value and swallow its error.
    import subprocess
    import sys
    script = (
        "import warnings, kelvara\n"
        "from kelvara import extension as ext\n"
        "warnings.simplefilter('ignore')\n"
        "kelvara.config.default_technology\n"
        "for value in (object(), frozenset({1}), 2**63):\n"
        "    try:\n"
        "        ext._content_repr(value)\n"
        "    except (TypeError, OverflowError) as error:\n"
        "        print(type(error).__name__)\n"
        "for value in ({1, 2}, 2**63):\n"
        "    try:\n"
        "        ext._export(value)\n"
        "    except RuntimeError as error:\n"
        "        print(str(error).replace(' ', '_'))\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert result.stdout.split() == ["TypeError", "TypeError", "OverflowError"] + [
        "Error_in_native_object_serialization."] * 2
