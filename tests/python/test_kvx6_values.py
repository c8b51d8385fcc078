"""Legacy tagged Python values, the legacy byte-string decoder and legacy model records."""

import re

import pytest

import kelvara
from kelvara import extension

import kvx6_record_writers as w
from kvx6_record_writers import Raw, object_bytes, raw_varint, tagged, under_empty_key, uvarint

decode = extension._kvx6_from_bytes


def value_bytes(payload, version=6, f=None):
    """A legacy byte string whose one technology stores `payload` (tagged bytes) under ''."""
    return object_bytes(under_empty_key(payload), version, f=f)


@pytest.mark.parametrize("value", [
    None, True, False, 0, 1, -1, 2**62, -(2**63 - 1), 1.5, float("inf"), 2 - 3j, "", "text é",
    b"\x00\xff", {}, {"a": [1, (2, 3)], 4: None}, (), [1, "x", [2.5]],
])
def test_plain_values_decode(value):
    assert decode(value_bytes(tagged(value))) == value


@pytest.mark.parametrize("payload, expected", [
    (b"\x02\x01", 0), (b"\x02\x02", 1), (b"\x02\x03", -1), (b"\x02\x80\x01", 64),
    (b"\x01\x07", True),
    # Counts are doubled: the low bit is ignored.
    (b"\x09\x05" + tagged(1) + tagged(2), [1, 2]),
    (b"\x09\x00", []), (b"\x09\x01", []), (b"\x08\x01", ()), (b"\x07\x01", {}),
    (b"\x05\x07abc", "abc"),
    (b"\x0e\x04" + tagged("a+") + tagged(2), re.compile("a+", 2)),
])
def test_payload_encodings(payload, expected):
    assert decode(value_bytes(payload)) == expected


@pytest.mark.parametrize("payload, error, message", [
    (b"\x0f", RuntimeError, "Unrecognized parametric component data type: invalid or corrupted file."),
    (b"\x0a\x11" + uvarint(10), TypeError, "Unrecognized object type: invalid or corrupted file."),
    (b"\x0a\x00" + uvarint(10), TypeError, "Unrecognized object type: invalid or corrupted file."),
    (b"\x0a\x14" + uvarint(10), TypeError, "Unrecognized object type: invalid or corrupted file."),
    # A dict whose second value fails gives that value's error, and no dict.
    (b"\x07\x04" + tagged("a") + tagged(1) + tagged("b") + b"\x0f", RuntimeError,
     "Unrecognized parametric component data type"),
    (b"\x07\x02" + tagged([1]) + tagged(1), TypeError, "unhashable"),
    (b"\x05\x04\xff\xfe", UnicodeDecodeError, "utf-8"),
    (b"\x0e\x02" + tagged(5), TypeError, "string"),
    # Groups nested deeper than the pattern compiler can follow.
    pytest.param(b"\x0e\x02" + tagged("(" * 5000 + ")" * 5000), RuntimeError,
                 "Values nested too deeply: invalid or corrupted file.", id="deep-groups"),
])
def test_value_refusals(payload, error, message):
    with pytest.raises(error, match=re.escape(message)):
        decode(value_bytes(payload))


@pytest.mark.parametrize("payload", [
    b"\x09" + raw_varint(2**41) + tagged(1),  # a count far beyond the data
    b"\x05" + raw_varint(2**31),  # a length far beyond the data
    b"\x03\x00\x00",  # a real cut short
    pytest.param(b"\x09\x02" * 100000 + b"\x00", id="deep-lists"),  # a hundred thousand nested lists
])
def test_damaged_values_fail_cleanly(payload):
    with pytest.raises(RuntimeError):
        decode(value_bytes(payload))


def test_strings_cut_at_every_byte_fail_cleanly():
    # Every plain tag, a random variable and a compiled pattern inside nested containers.
    payload = (b"\x09" + uvarint(6) + tagged({"a": [1, (2.5, 3j)], 4: None, b"k": "\u00e9"})
               + b"\x0c\x01" + tagged("w") + tagged({"mean": 1.0, "deviation": 0.1}) + tagged(1.0)
               + b"\x0e\x04" + tagged("a+") + tagged(2) + tagged(True) + tagged(-7) + tagged(b"zz"))
    data = value_bytes(payload)
    value = decode(data)
    assert value[0] == {"a": [1, (2.5, 3j)], 4: None, b"k": "\u00e9"} and value[2] == re.compile("a+", 2)
    for cut in range(len(data)):
        with pytest.raises(RuntimeError):
            decode(data[:cut])


def test_random_variable_decodes_with_its_fields():
    variable = decode(value_bytes(b"\x0c\x01" + tagged("w") + tagged({"mean": 1.0, "deviation": 0.1}) + tagged(1.0)))
    assert isinstance(variable, kelvara.RandomVariable)
    assert variable.name == "w" and variable.value == 1.0 and variable.parent is None


@pytest.mark.parametrize("args, error, message", [
    ((), RuntimeError, "Exactly 1 positional argument expected."),
    ((b"", b""), RuntimeError, "Exactly 1 positional argument expected."),
    (("text",), TypeError, "Object to convert must be a bytes instance."),
    ((b"x" * 10,), RuntimeError, "Invalid header size for kvx stream."),
])
def test_decoder_argument_refusals(args, error, message):
    with pytest.raises(error, match=re.escape(message)):
        decode(*args)


@pytest.mark.parametrize("make", [
    lambda: object_bytes({"": 1}, technologies=2),
    lambda: object_bytes(None),
    lambda: object_bytes([1]),
    lambda: object_bytes({"x": 1}),
])
def test_strings_that_encode_no_object(make):
    with pytest.raises(RuntimeError, match="Invalid byte-representation for Python object."):
        decode(make())


def test_decoder_accepts_bytes_subclasses():
    class Data(bytes):
        pass
    assert decode(Data(value_bytes(tagged(7)))) == 7


def stored(kind, write, version=6):
    """Decodes a value that refers to the record `write(f)` adds, as legacy kind `kind`."""
    f = w.LegacyFile()
    location = write(f)
    return decode(value_bytes(w.stored_object(kind, location), version, f=f))


@pytest.mark.parametrize("version", [2, 5, 6])
def test_s_matrix_record_loads_equal(version):
    expected = kelvara.SMatrix([1e14, 2e14], {("P0@0", "P1@0"): [0.5 + 1j, -0.25j], ("P1@0", "P1@0"): [1, 2]})
    loaded = stored(15, lambda f: w.s_matrix(f, expected, version, ports={"P0": None}), version)
    assert plain(loaded.elements) == plain(expected.elements)
    assert list(loaded.frequencies) == [1e14, 2e14]
    assert loaded.ports == {"P0": None}


def plain(elements):
    return {key: list(values) for key, values in elements.items()}


def element(a, b, *values):
    return w.string(a) + w.string(b) + b"".join(w.double(v.real) + w.double(v.imag) for v in map(complex, values))


def test_repeated_keys_in_matrix_records():
    """Elements and residues keep the last values; delays and port names keep the first."""
    s_body = (w.uvarint(1) + w.double(1e14) + w.uvarint(2) + element("a", "b", 1) + element("a", "b", 3 + 4j)
              + w.uvarint(2) + w.string("a") + b"\x00" + w.string("a") + b"\x00" + w.uvarint(0) + w.object_header(6))
    s = stored(15, lambda f: f.add(15, s_body))
    assert plain(s.elements) == {("a", "b"): [3 + 4j]} and s.ports == {"a": None}
    p_body = (w.uvarint(1) + w.double(-1) + w.double(0) + w.uvarint(2) + element("a", "b", 1, 2)
              + element("a", "b", 5, 6) + w.uvarint(2) + w.string("a") + w.string("b") + w.double(1e-12)
              + w.string("a") + w.string("b") + w.double(2e-12) + w.uvarint(0) + w.uvarint(0) + w.double(1.0)
              + w.object_header(6))
    p = stored(16, lambda f: f.add(16, p_body))
    assert plain(p.residues) == {("a", "b"): [5, 6]} and p.delays == {("a", "b"): 1e-12}


@pytest.mark.parametrize("version", [5, 6])
def test_pole_residue_matrix_record_loads_equal(version):
    delays = {("a", "b"): 1e-12} if version >= 6 else None
    expected = kelvara.PoleResidueMatrix([-1 + 2j, -0.5], {("a", "b"): [1, 2j, 0.5], ("b", "b"): [0, 0, 1]},
                                         frequency_scaling=2.5, ports={"a": None}, delays=delays)
    ports = dict.fromkeys(expected.ports)
    # Legacy files hold ports known by name only with the 3D ports; they read back as name-only ports.
    loaded = stored(16, lambda f: w.pole_residue_matrix(f, expected, version, ports3d=ports), version)
    assert loaded == expected


class LegacyModel(kelvara.Model):
    def __init__(self, *, coeff=1):
        super().__init__(coeff=coeff)

    def start(self, component, frequencies, **kwargs):
        return kelvara.SMatrix(list(frequencies), {("P0@0", "P1@0"): [self.parametric_kwargs["coeff"]] * len(frequencies)})

    @classmethod
    def _from_kvx6_bytes(cls, data):
        return cls(**decode(data))


class NotCallable(LegacyModel):
    _from_kvx6_bytes = 3


class WrongResult(LegacyModel):
    @classmethod
    def _from_kvx6_bytes(cls, data):
        return 1


class Uninitialized(LegacyModel):
    @classmethod
    def _from_kvx6_bytes(cls, data):
        return cls.__new__(cls)


class NoMethod(kelvara.Model):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)


@pytest.fixture
def registry(registry):
    for cls in (LegacyModel, NotCallable, WrongResult, Uninitialized, NoMethod):
        kelvara.register_model_class(cls)
    return registry


def model_value(class_name, data, parametric_data=None):
    def write(f):
        pd = parametric_data if parametric_data is not None else w.parametric(None, {"coeff": 3}, None)
        return w.model(f, class_name, data, 6, pd)
    return stored(1, write)


def test_model_class_round_trip_through_its_legacy_bytes(registry):
    expected = LegacyModel(coeff=3)
    data = object_bytes({"": {"coeff": 3}})
    parametric_data = w.parametric(expected.parametric_function, expected.parametric_kwargs, None)
    loaded = model_value("LegacyModel", data, parametric_data)
    assert type(loaded) is LegacyModel
    assert loaded == expected
    assert loaded.parametric_kwargs == {"coeff": 3}


@pytest.mark.parametrize("class_name, error, message", [
    ("Missing", RuntimeError, "Model class 'Missing' not found in register: use the 'register_model_class' "
     "function to register the class before loading a kvx file."),
    ("NoMethod", AttributeError, "Unable to get method '_from_kvx6_bytes' from class 'NoMethod'."),
    ("NotCallable", AttributeError, "Attribute '_from_kvx6_bytes' from class 'NotCallable' must be callable."),
    ("WrongResult", RuntimeError, "Object created by 'WrongResult._from_kvx6_bytes' must be an instance of 'Model'."),
    ("Uninitialized", RuntimeError, "Unable to build model from byte representation for class 'Uninitialized'."),
])
def test_legacy_model_refusals(registry, class_name, error, message):
    with pytest.raises(error, match=re.escape(message)):
        model_value(class_name, object_bytes({"": {}}))


ANCHORS = {"NW": 0, "N": 1, "NE": 2, "W": 4, "O": 5, "E": 6, "SW": 8, "S": 9, "SE": 10}


def label_body(flags, text, origin, tail=b""):
    return bytes([flags]) + w.string(text) + w.svarint(w.db(origin[0])) + w.svarint(w.db(origin[1])) + tail


@pytest.mark.parametrize("kind, body, expected", [
    (12, label_body(0, "a", (1, -2)) + w.object_header(6), kelvara.Label("a", (1, -2))),
    (12, label_body(1, "b", (0, 0)) + w.object_header(2), kelvara.Label("b", x_reflection=True)),
    (12, label_body(14, "c", (3, 4), w.double(90) + w.double(2.5) + bytes([ANCHORS["SE"]])) + w.object_header(6),
     kelvara.Label("c", (3, 4), "SE", 90, 2.5)),
    # A layer mask, and an operation mask: flags 3 read the dilation before the translation.
    (6, b"\x00\x01" + w.layer(3, 0) + w.object_header(6), kelvara.MaskSpec((3, 0))),
    (6, b"\x03\x00" + w.svarint(100) + w.svarint(200) + w.svarint(-300) + b"\x02" + w.uvarint(1) + b"\x00\x01"
     + w.layer(1, 0) + w.uvarint(1) + b"\x00\x01" + w.layer(2, 0) + w.object_header(6),
     kelvara.MaskSpec((1, 0), (2, 0), "-", 0.001, (0.002, -0.003))),
    (4, b"\x00" + w.layer(7, 2) + w.string("Metal") + bytes([1, 2, 3, 4, 3]) + w.object_header(6),
     kelvara.LayerSpec((7, 2), "Metal", (1, 2, 3, 4), "\\\\")),
])
def test_small_records_load_equal(kind, body, expected):
    assert stored(kind, lambda f: f.add(kind, body)) == expected


@pytest.mark.parametrize("body, message", [
    (b"\x00\x02" + w.object_header(6), "Unexpected MaskSpec type: invalid or corrupted file."),
    (b"\x00\x00\x07" + w.uvarint(0) + w.uvarint(0) + w.object_header(6),
     "Unexpected MaskSpec operation: invalid or corrupted file."),
    # Operand lists nested far beyond any real mask.
    pytest.param((b"\x00\x00\x00" + w.uvarint(1)) * 300 + b"\x00\x01" + w.layer(1, 0) + (w.uvarint(0)) * 300,
                 "nested too deeply: invalid or corrupted file.", id="deep-operands"),
])
def test_damaged_mask_records(body, message):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        stored(6, lambda f: f.add(6, body))


def test_layer_spec_record_without_an_object_is_reported():
    with pytest.raises(RuntimeError, match="Unexpected empty object: invalid or corrupted file."):
        stored(4, lambda f: f.add(4, b"\x01"))


@pytest.mark.parametrize("version", [3, 6])
def test_solver_objects_decode_from_their_bytes_or_bjdata(version):
    import zentrel
    expected = zentrel.Medium(permittivity=4.5, name="x")
    data = kelvara._zentrel_to_bytes(expected)
    if version < 4:
        bjdata = pytest.importorskip("bjdata")
        data = bjdata.dumpb(__import__("json").loads(data[2:]))
    assert decode(value_bytes(b"\x0b" + uvarint(len(data)) + data, version)) == expected
    # A stored medium record gives its solver object too.
    assert stored(2, lambda f: w.medium(f, expected, version), version) == expected


def test_time_domain_model_records_load_without_history():
    matrix = kelvara.PoleResidueMatrix([-1], {("a", "b"): [1, 0]})

    def write(f):
        location = w.pole_residue_matrix(f, matrix, 6)
        return f.add(19, uvarint(location) + w.double(1e-12) + w.object_header(6))

    loaded = stored(19, write)
    assert isinstance(loaded, kelvara.TimeDomainModel)
    assert loaded.time_step == 1e-12 and loaded.keys == ("a", "b")
    assert loaded == kelvara.TimeDomainModel(loaded.pole_residue_matrix.copy(), 1e-12)


def expression_payload(parameters, entries):
    return b"\x0d" + w.uvarint(len(parameters)) + b"".join(w.string(p) for p in parameters) + w.uvarint(
        len(entries)) + b"".join(w.string(n) + w.string(t) + w.double(v) for n, t, v in entries)


def test_expression_values_decode_equal():
    payload = expression_payload(["u"], [("a", "2", 2.0), ("b", "u^(a - 1)", 0.0)])
    loaded = decode(value_bytes(payload))
    assert isinstance(loaded, kelvara.Expression)
    assert loaded == kelvara.Expression("u", [("a", "2"), ("b", "u^(a - 1)")])
    assert decode(value_bytes(b"\x09" + uvarint(2) + payload + payload)) == [loaded, loaded]


@pytest.mark.parametrize("payload, message", [
    (expression_payload(["u"], [("a", "u +", 0.0)]), 'Compilation error near position 3 in expression "u +".'),
    # An entry count far beyond the data.
    (b"\x0d" + uvarint(1) + w.string("u") + raw_varint(2**41), "File input error."),
])
def test_expression_value_refusals(payload, message):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        decode(value_bytes(payload))
