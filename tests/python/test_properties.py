import copy
import re

import numpy as np
import pytest
from kelvara import extension
from kelvara.extension import Properties

KEY_ERROR = "Key not found in properties."
UNSUPPORTED = ("Only objects of type int, float, str, bytes, or sequences of those can be set as "
               "properties.")


def test_empty_bag():
    p = Properties()
    assert len(p) == 0
    assert repr(p) == "Properties()"
    assert str(p) == "Properties with 0 values"
    assert list(p) == []


def test_keyword_construction_and_deletion():
    p = Properties(a=1, b=b"x")
    del p.a
    assert list(p.keys()) == ["b"]
    assert repr(p) == 'Properties(**{"b": b"x"})'
    with pytest.raises(RuntimeError, match="Only keyword arguments are allowed in initializer."):
        Properties(1)


@pytest.mark.parametrize("assigned, read_back", [
    (5, 5),
    (True, 1),
    (2.5, 2.5),
    (np.float64(2.5), 2.5),
    (np.int64(3), 3.0),
    ("héllo", "héllo".encode()),
    ("a\0b", b"a"),
    (b"a\0b", b"a\0b"),
    ([5], 5),
    ([], ()),
    ((), ()),
    ([1, 2.5, "a"], (1, 2.5, b"a")),
    ([1, [2, "x"]], (1, (2, b"x"))),
    ([[1]], (1,)),
    (bytearray(b"\x01\x02"), (1, 2)),
    (bytearray(b"\x07"), 7),
    (np.array([[1, 2], [3, 4]]), ((1.0, 2.0), (3.0, 4.0))),
    (np.str_("ab"), b"ab"),
])
def test_conversion_table(assigned, read_back):
    p = Properties()
    p["k"] = assigned
    value = p["k"]
    assert value == read_back
    assert type(value) is type(read_back)
    if isinstance(read_back, tuple):
        assert [type(v) for v in value] == [type(v) for v in read_back]


@pytest.mark.parametrize("assigned, error", [
    (None, TypeError),
    ({"a": 1}, TypeError),
    ({1, 2}, TypeError),
    (1 + 2j, TypeError),
    ([[[1]]], TypeError),
    ([1, None], TypeError),
    ([2**63, 1], OverflowError),
    (2**63, OverflowError),
    ("\ud800", UnicodeEncodeError),
])
def test_refused_values_leave_the_bag_unchanged(assigned, error):
    p = Properties(k=7)
    with pytest.raises(error) as raised:
        p["k"] = assigned
    if error is TypeError:
        assert str(raised.value) == UNSUPPORTED
    assert p["k"] == 7


@pytest.mark.parametrize("assigned, error", [
    (None, TypeError),
    ([1, None], TypeError),
    (2**63, OverflowError),
])
def test_refused_keyword_values_make_no_bag(assigned, error):
    with pytest.raises(error) as raised:
        Properties(a=1, k=assigned)
    if error is TypeError:
        assert str(raised.value) == UNSUPPORTED


def test_sequence_reporting_length_zero_is_empty():
    class Odd:
        def __len__(self):
            return 0

        def __getitem__(self, index):
            return 1

    p = Properties()
    p["k"] = Odd()
    assert p["k"] == ()


def test_lookups_and_attribute_rules():
    p = Properties(a=1)
    with pytest.raises(KeyError, match=KEY_ERROR):
        p["missing"]
    # A missing attribute is an AttributeError, so hasattr and getattr with a default work.
    with pytest.raises(AttributeError, match="missing"):
        p.missing
    assert not hasattr(p, "x") and getattr(p, "x", 5) == 5 and hasattr(p, "a")
    assert p.get("missing") is None
    assert p.get("missing", 3) == 3
    assert p.get(key="a") == 1
    with pytest.raises(AttributeError):  # no _id of its own: it is looked up as a property
        p._id
    with pytest.raises(TypeError, match="Property keys must be of type 'str'."):
        p[1]
    with pytest.raises(TypeError, match="Property keys must be of type 'str'."):
        p[1] = 2
    del p["absent"]
    del p.absent
    assert "a" in p and "b" not in p


@pytest.mark.parametrize("name", [1, None, b"a", ("a",)])
def test_attribute_names_must_be_str(name):
    p = Properties(a=1)
    message = f"attribute name must be string, not '{type(name).__name__}'"
    for call in (lambda: p.__getattribute__(name), lambda: getattr(p, name),
                 lambda: p.__setattr__(name, 2), lambda: p.__delattr__(name)):
        with pytest.raises(TypeError, match=re.escape(message)):
            call()
    assert p == Properties(a=1)


def test_property_shadows_method_but_iteration_still_works():
    p = Properties()
    p.keys = 1
    assert p.keys == 1
    assert list(iter(p)) == ["keys"]


def test_iterator_is_a_snapshot():
    p = Properties(a=1, b=2)
    iterator = p.keys()
    p["c"] = 3
    del p["a"]
    assert sorted(iterator) == ["a", "b"]
    assert repr(iterator) == str(iterator) == "Iterator"
    fresh = extension._Iterator(1, x=2)
    assert list(fresh) == []


def test_equality_and_hashing():
    a = Properties(x=1, y=2.0)
    b = Properties(y=2.0, x=1)
    assert a == b and not a != b
    assert a != Properties(x=1)
    assert (a == 1) is False
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(TypeError):
        hash(a)
    assert Properties(v=3.0) != Properties(v=3)
    nan = Properties(v=float("nan"))
    assert nan != nan.copy()


def test_copies_are_independent():
    p = Properties(a=[1, 2])
    for duplicate in (p.copy(), copy.copy(p), copy.deepcopy(p), p.__deepcopy__({}, extra=1)):
        assert duplicate == p and duplicate is not p
        duplicate["a"] = 5
        assert p["a"] == (1, 2)


def test_gds_properties():
    p = Properties()
    assert p.add_gds_property(1, "v") is p
    assert p.add_gds_property(attribute=1, value=b"v") is p
    assert p["S_GDS_PROPERTY"] == ((1, b"v"), (1, b"v"))
    with pytest.raises(ValueError, match="Argument 'attribute' cannot be negative."):
        p.add_gds_property(-1, "v")
    with pytest.raises(TypeError, match="Argument 'value' must be a str or bytes instance."):
        p.add_gds_property(1, 2)
    with pytest.raises(TypeError):
        p.add_gds_property("1", "v")


def test_repr_escapes_bytes():
    p = Properties()
    p['q"\\'] = "é\n"
    assert repr(p) == 'Properties(**{"q\\"\\\\": b"\\xc3\\xa9\\x0a"})'


def test_uninitialised_bag_gets_an_empty_core():
    p = Properties.__new__(Properties)
    assert len(p) == 0
    p["a"] = 1
    assert p["a"] == 1


def test_not_subclassable():
    with pytest.raises(TypeError):
        type("Sub", (Properties,), {})


@pytest.mark.parametrize("stored", ["1e300", "-1e19", "18446744073709551615"])
def test_stored_integer_property_out_of_range_is_refused(stored):
    rectangle = extension.Rectangle((0, 0), (1, 1))
    rectangle.properties.x = 5
    document = extension._export(rectangle)[1].decode()
    damaged = document.replace('{"value":5,', '{"value":' + stored + ",").encode()
    with pytest.raises(RuntimeError, match="^Number out of range for an integer coordinate.$"):
        extension._import(byte_repr=damaged, set_config=False)
