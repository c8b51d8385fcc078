import copy
import gc
import json
import re
import sys

import pytest
import zentrel

from kelvara import extension as ext


def variable(name, **kwargs):
    return ext.RandomVariable(name, value=1.0, **kwargs)


# Owner types that carry parametric data (the others join as they come).
OWNERS = [ext.Component, ext.Technology]

# A new instance of each owner type without parametric data.
TECHNOLOGY = ext.basic_technology()
MAKE = {
    ext.Component: lambda: ext.Component("owner", technology=TECHNOLOGY),
    ext.Technology: lambda: ext.Technology("", "", {}, [], {}, zentrel.Medium()),
}


@pytest.fixture(params=OWNERS)
def owner(request):
    return MAKE[request.param]()


def test_reading_the_attributes_changes_nothing_written(owner, tmp_path):
    path = tmp_path / "owner.kvx"
    ext.write_kvx(path, owner)
    before = path.read_bytes()
    assert owner.parametric_function is None
    assert owner.parametric_kwargs == {}
    assert owner.random_variables == []
    ext.write_kvx(path, owner)
    assert path.read_bytes() == before


def test_function_name(owner):
    owner.parametric_function = "make"
    assert owner.parametric_function == "make"
    with pytest.raises(TypeError, match=re.escape("'parametric_function' must be a string or None.")):
        owner.parametric_function = 3
    assert owner.parametric_function == "make"  # a refused name keeps the old one
    owner.parametric_function = None
    assert owner.parametric_function is None


def test_kwargs_alias_and_refusal(owner):
    absent = owner.parametric_kwargs
    absent["lost"] = 1
    assert owner.parametric_kwargs == {}  # the dict handed out while absent is not stored
    assert owner.parametric_kwargs is not owner.parametric_kwargs

    kwargs = {"width": 0.5}
    owner.parametric_kwargs = kwargs
    assert owner.parametric_kwargs is kwargs
    owner.parametric_kwargs["length"] = 2
    assert kwargs == {"width": 0.5, "length": 2}

    with pytest.raises(TypeError, match=re.escape("Value assigned to 'parametric_kwargs' must be a dictionary.")):
        owner.parametric_kwargs = [("width", 1)]
    assert owner.parametric_kwargs == {}  # a refused value leaves them absent
    owner.parametric_kwargs = kwargs
    owner.parametric_kwargs = None
    assert owner.parametric_kwargs == {}


def test_random_variables_parents(owner):
    other = MAKE[ext.Technology]()
    a, b = variable("a", parent=other), variable("b")
    owner.random_variables = (a, b)
    assert a.parent is None  # setting clears the parents
    stored = owner.random_variables
    assert type(stored) is list and stored == [a, b]
    assert stored[0] is a and stored[1] is b
    assert a.parent is owner and b.parent is owner
    assert owner.random_variables is stored

    owner.random_variables = []
    first = owner.random_variables
    assert first == [] and first is not owner.random_variables

    owner.random_variables = iter([a])
    assert owner.random_variables == [a]


@pytest.mark.parametrize(
    "value, text",
    [
        (3, "Value assigned to 'random_variables' must be an iterable of RandomVariable instances."),
        ([variable("a"), "b"], "Items in 'random_variables' must be instances of RandomVariable."),
    ],
)
def test_random_variables_refused(owner, value, text):
    owner.random_variables = [variable("kept")]
    with pytest.raises(TypeError, match=re.escape(text)):
        owner.random_variables = value
    assert owner.random_variables == []  # refused values leave them absent


def test_stored_list_with_foreign_item(owner):
    a = variable("a")
    owner.random_variables = [a]
    owner.random_variables.append("b")
    with pytest.raises(TypeError, match=re.escape("Item 'random_variables[1]' is not a RandomVariable instance.")):
        owner.random_variables
    assert a.parent is owner  # items before the bad one were re-parented


@pytest.mark.parametrize("name", ["parametric_function", "parametric_kwargs", "random_variables"])
def test_attributes_cannot_be_deleted(owner, name):
    with pytest.raises(TypeError, match=re.escape(f"Cannot delete the '{name}' attribute.")):
        delattr(owner, name)


@pytest.mark.parametrize("owner_type", OWNERS)
def test_uninitialised_owner(owner_type):
    owner = owner_type.__new__(owner_type)
    with pytest.raises(RuntimeError, match="not initialized"):
        owner.parametric_kwargs


@pytest.mark.parametrize(
    "owner_type, docs",
    [
        (ext.Component, ("str | None: Function used to update a parametric component.",
                         "dict[str, object]: Keyword arguments used to update a parametric component.",
                         "list[RandomVariable]: Random variables associated to this component's parameters.")),
        (ext.Technology, ("str: Function used to update a parametric technology.",
                          "dict[str, object]: Keyword arguments used to update a parametric technology.",
                          "list[RandomVariable]: Random variables associated to this technology's parameters.")),
    ],
)
def test_docstrings(owner_type, docs):
    names = ("parametric_function", "parametric_kwargs", "random_variables")
    assert tuple(getattr(owner_type, name).__doc__ for name in names) == docs


@pytest.mark.parametrize("owner_type", OWNERS)
def test_dropped_kwargs_release_their_dict(owner_type):
    owner = MAKE[owner_type]()
    kwargs = {"a": [1, 2]}
    baseline = sys.getrefcount(kwargs)
    owner.parametric_kwargs = kwargs
    assert sys.getrefcount(kwargs) > baseline
    del owner
    gc.collect()
    assert sys.getrefcount(kwargs) == baseline


# Records ---------------------------------------------------------------------------------------

UNRECOGNIZED = "Unrecognized serialized data type: invalid or corrupted file."


@pytest.fixture
def technology(restore_config):
    technology = ext.basic_technology()
    restore_config.default_technology = technology
    return technology


def parametric_design(technology):
    """A component whose keyword arguments hold a value of every kind, a sub-component used twice
    and the reference placing it; with random variables."""
    sub = ext.Component("sub-part", technology=technology)
    top = ext.Component("top", technology=technology)
    reference = top.add_reference(ext.Reference(sub))
    top.parametric_function = "make_top"
    top.parametric_kwargs = {
        "none": None, "flag": True, "count": -5, "width": 2.5, "phase": 1 - 2j, "text": "t",
        "raw": b"\x00\xff", "table": {1: "a"}, "pair": (1, [2]), "pattern": re.compile("x"),
        "properties": ext.Properties(k="v"), "technology": technology,
        "sub": sub, "again": [sub], "reference": reference,
    }
    top.random_variables = [variable("a"), ext.RandomVariable("b", value_range=(0, 1))]
    return top


def check_parametric_design(top):
    kwargs = top.parametric_kwargs
    assert top.parametric_function == "make_top"
    assert list(kwargs) == ["none", "flag", "count", "width", "phase", "text", "raw", "table", "pair",
                            "pattern", "properties", "technology", "sub", "again", "reference"]
    assert kwargs["count"] == -5 and type(kwargs["count"]) is int
    assert kwargs["pair"] == (1, [2]) and kwargs["pattern"] == re.compile("x")
    assert kwargs["technology"] is top.technology
    # The sub-component is one object, the one the reference places.
    assert kwargs["sub"] is kwargs["again"][0] is kwargs["reference"].component
    assert kwargs["sub"].name == "sub-part"
    assert [v.name for v in top.random_variables] == ["a", "b"]
    assert all(v.parent is top for v in top.random_variables)


def test_kvx_round_trip(tmp_path, technology):
    top = parametric_design(technology)
    path = tmp_path / "design.kvx"
    ext.write_kvx(path, top)
    assert path.read_bytes().count(b"sub-part") == 1  # the sub-component's record is written once
    (back,) = ext.load_full_kvx(path)
    check_parametric_design(back)
    assert back == top


def test_json_round_trip(technology):
    top = parametric_design(technology)
    _, data = ext._export(top)
    document = json.loads(data)
    (record,) = [r for r in document["data"].values() if r.get("name") == "top"]
    form = record["parametric_data"]
    assert form["function"] == "make_top"
    assert [pair[0] for pair in form["kwargs"]][:3] == ["none", "flag", "count"]
    assert form["kwargs"][12][1] == {"type": "kelvara_ref", "id": top.parametric_kwargs["sub"]._id}
    assert len(form["random_variables"]) == 2
    assert sum(1 for r in document["data"].values() if r.get("name") == "sub-part") == 1
    (back,), _ = ext._import(byte_repr=data)
    check_parametric_design(back)

    # "kwargs" is also read from an object.
    record_id = next(key for key, r in document["data"].items() if r.get("name") == "top")
    document["data"][record_id]["parametric_data"]["kwargs"] = {"b": 1.0, "a": [2.0]}
    (back,), _ = ext._import(byte_repr=json.dumps(document).encode())
    assert back.parametric_kwargs == {"b": 1.0, "a": [2.0]}


def test_equality_follows_the_records(technology):
    a, b = ext.Component("c"), ext.Component("c")
    a.parametric_kwargs = {"x": 1, "y": 2}
    b.parametric_kwargs = {"y": 2, "x": 1}
    assert a != b  # the same items in another order make another record
    b.parametric_kwargs = {"x": 1, "y": 2}
    assert a == b
    a.parametric_function, b.parametric_function = "f", "g"
    assert a != b


def refused_kwargs(component):
    component.parametric_kwargs = {1: "key"}


def refused_variables(component):
    component.random_variables = [variable("a")]
    component.random_variables.append(3)


@pytest.mark.parametrize("change", [refused_kwargs, refused_variables])
def test_json_refusals(technology, change):
    component = ext.Component("c")
    change(component)
    with pytest.raises(RuntimeError, match=re.escape("Error serializing component parametric data.")):
        ext._export(component)


def varint(value):
    """The stream's prefix varint: n leading one-bits count the bytes after the first."""
    bias = 0
    for n in range(9):
        capacity = 1 << (7 + 7 * n)
        if value < bias + capacity:
            d = value - bias
            first = ((0xFF00 >> n) & 0xFF) | (d & ((1 << (7 - n)) - 1))
            return bytes([first]) + (d >> (7 - n)).to_bytes(n, "little")
        bias += capacity
    raise ValueError(value)


def damaged_kvx(tmp_path, length, damage):
    """A kvx file of a component whose keyword argument "k" is a text of `length` characters,
    whose text record is overwritten from its tag on by `damage(record_length)`."""
    component = ext.Component("c")
    component.parametric_kwargs = {"k": "Q" * length}
    path = tmp_path / "damaged.kvx"
    ext.write_kvx(path, component)
    data = bytearray(path.read_bytes())
    record = b"\x06" + varint(length) + b"Q" * length
    start = data.index(record)
    replacement = damage(len(record))
    assert len(replacement) <= len(record)
    data[start:start + len(replacement)] = replacement
    path.write_bytes(bytes(data))
    return path


@pytest.mark.parametrize(
    "length, damage",
    [
        (8, lambda size: b"\x0f"),  # an unknown value tag
        (8, lambda size: b"\x0e" + varint(1 << 30)),  # a record location outside the file
        (8, lambda size: b"\x0a" + varint(1 << 40) + b"\x00" * 3),  # a count far past the end
        # A million nested lists.
        (2_000_002, lambda size: b"\x0a\x01" * 1_000_000 + b"\x00"),
    ],
    ids=["tag", "location", "count", "nesting"],
)
def test_damaged_kvx_records(tmp_path, technology, length, damage):
    path = damaged_kvx(tmp_path, length, damage)
    with pytest.raises(RuntimeError, match=re.escape(UNRECOGNIZED)):
        ext.load_full_kvx(path)


def test_deeply_nested_json_kwargs(technology):
    _, data = ext._export(ext.Component("c"))
    text = data.decode()
    form = '{"function": null, "kwargs": [["k", ' + "[" * 1_000_000 + "]" * 1_000_000 + ']], "random_variables": []}'
    text = text.replace('"parametric_data":null', '"parametric_data":' + form)
    assert form in text
    with pytest.raises(RuntimeError, match="nested too deeply"):
        ext._import(byte_repr=text.encode())


# Deep copies -----------------------------------------------------------------------------------


def test_deep_copy_redirects_kwargs_to_the_copied_sub_component(technology):
    sub = ext.Component("sub")
    top = ext.Component("top")
    reference = top.add_reference(ext.Reference(sub))
    top.parametric_kwargs = {"sub": sub, "subs": [sub, sub], "reference": reference, "n": [1]}
    for memo in (None, {}):
        result = copy.deepcopy(top) if memo is None else copy.deepcopy(top, memo)
        kwargs = result.parametric_kwargs
        assert kwargs["sub"] is not sub and kwargs["sub"] == sub
        assert kwargs["sub"] is kwargs["subs"][0] is kwargs["subs"][1]
        assert kwargs["reference"] is not reference
        # The keyword arguments name the sub-component that the copied reference places.
        assert kwargs["reference"].component is kwargs["sub"]
        assert kwargs["n"] == [1] and kwargs["n"] is not top.parametric_kwargs["n"]
    # The caller's memo gains the mirrored copies, keyed by the sources' ids.
    assert memo[id(top)] is result
    assert memo[id(sub)] is kwargs["sub"]
    assert memo[id(reference)] is kwargs["reference"]
    assert memo[id(top.technology)] is result.technology


def test_failed_deep_copy_of_a_sub_component_leaves_no_entry(technology):
    class Uncopyable:
        def __deepcopy__(self, memo):
            raise ValueError("no copies")

    sub = ext.Component("sub")
    top = ext.Component("top")
    top.add_reference(ext.Reference(sub))
    top.parametric_kwargs = {"sub": sub}
    sub.parametric_kwargs = {"bad": Uncopyable()}  # fails inside the copy of the sub-component
    memo = {}
    with pytest.raises(ValueError, match="no copies"):
        copy.deepcopy(top, memo)
    assert id(top) not in memo


@pytest.mark.parametrize("owner_type", OWNERS)
def test_deepcopy_memo_argument(owner_type):
    owner = MAKE[owner_type]()
    owner.parametric_kwargs = {"x": [1]}
    for result in (owner.__deepcopy__(None), owner.__deepcopy__(memo=None), owner.__deepcopy__()):
        assert result.parametric_kwargs == {"x": [1]}
        assert result.parametric_kwargs["x"] is not owner.parametric_kwargs["x"]
    with pytest.raises(TypeError, match=re.escape("Deepcopy memo must be a dictionary.")):
        owner.__deepcopy__([])
