import gc
import re
import sys

import pytest
import zentrel

from kelvara import extension as ext


def variable(name, **kwargs):
    return ext.RandomVariable(name, value=1.0, **kwargs)


# Owner types that carry parametric data (the others join as they come).
OWNERS = [ext.Technology]

# A new instance of each owner type without parametric data.
MAKE = {ext.Technology: lambda: ext.Technology("", "", {}, [], {}, zentrel.Medium())}


@pytest.fixture(params=OWNERS)
def owner(request):
    return MAKE[request.param]()


def test_first_read_installs_empty_data(owner):
    assert owner.parametric_function is None
    assert owner.parametric_kwargs == {}
    assert owner.random_variables == []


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


def test_uninitialised_owner():
    owner = ext.Technology.__new__(ext.Technology)
    with pytest.raises(RuntimeError, match="not initialized"):
        owner.parametric_kwargs


@pytest.mark.parametrize(
    "owner_type, docs",
    [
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
