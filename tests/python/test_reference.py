import copy
import gc
import math

import numpy as np
import pytest
import kelvara
from kelvara import extension as ke

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")


@pytest.fixture
def leaf():
    return ke.Component("leaf")


def test_defaults_and_text_forms(leaf):
    ref = ke.Reference(leaf)
    assert ref.component is leaf
    assert ref.component_name == "leaf"
    assert np.array_equal(ref.origin, [0, 0]) and ref.origin.dtype == np.float64
    assert (ref.rotation, ref.scaling, ref.x_reflection, ref.columns, ref.rows) == (0.0, 1.0, False, 1, 1)
    assert np.array_equal(ref.spacing, [0, 0])
    assert str(ref) == 'Reference to "leaf" at (0, 0)'
    array = ke.Reference(leaf, (1, 2), columns=2, rows=3, spacing=(4, 5))
    assert str(array) == 'Reference to "leaf" at (1, 2) in a 2x3 repetition'
    assert repr(array) == ('Reference(component="leaf", origin=(1, 2), rotation=0, scaling=1, '
                           'x_reflection=False, repetition=Repetition(columns=2, rows=3, spacing=(4, 5)))')
    with pytest.raises(TypeError):
        hash(ref)
    with pytest.raises(TypeError):
        type("Sub", (ke.Reference,), {})


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((None,), {}, TypeError, "Argument 'component' must be a Component instance."),
    (("leaf",), {}, TypeError, "Argument 'component' must be a Component instance."),
    ((), {"origin": "x"}, TypeError, None),
    ((), {"columns": -1}, ValueError, "Number of columns and rows may not be negative."),
    ((), {"rows": -2}, ValueError, "Number of columns and rows may not be negative."),
    ((), {"columns": 2**40}, OverflowError, None),
    ((), {"origin": (1e300, 0)}, ValueError, None),
    ((), {"technology_updates": None}, TypeError,
     "Value assigned to 'technology_updates' must be a dictionary."),
    ((), {"time_stepper_kwargs": [1]}, TypeError,
     "Value assigned to 'time_stepper_kwargs' must be a dictionary."),
])
def test_constructor_errors(leaf, args, kwargs, error, text):
    with pytest.raises(error) as info:
        ke.Reference(*(args or (leaf,)), **kwargs)
    if text:
        assert str(info.value) == text


def test_constructor_check_order(leaf):
    # component first, then origin, spacing, counts and the dictionaries in keyword order
    with pytest.raises(TypeError, match="Component instance"):
        ke.Reference(1, origin="x", columns=-1)
    with pytest.raises(ValueError, match="may not be negative"):
        ke.Reference(leaf, columns=-1, technology_updates=None)
    with pytest.raises(TypeError, match="'component_updates'"):
        ke.Reference(leaf, component_updates=1, model_updates=2)


def test_reinit_keeps_wrapper_on_failure(leaf):
    ref = ke.Reference(leaf, (3, 4))
    with pytest.raises(ValueError):
        ref.__init__(leaf, columns=-1)
    assert np.array_equal(ref.origin, [3, 4])
    other = ke.Component("other")
    ref.__init__(other)
    assert ref.component is other and np.array_equal(ref.origin, [0, 0])


def test_uninitialised_wrapper_refuses(leaf):
    ref = ke.Reference.__new__(ke.Reference)
    with pytest.raises(RuntimeError):
        ref.origin
    with pytest.raises(RuntimeError):
        ref.bounds()


@pytest.mark.parametrize("name, value, error, text", [
    ("origin", None, TypeError, "'origin' cannot be 'None'."),
    ("spacing", None, TypeError, "'spacing' cannot be 'None'."),
    ("origin", (1, 2, 3), TypeError, None),
    ("rotation", "x", TypeError, None),
    ("scaling", "x", TypeError, None),
    ("columns", -1, ValueError, "Value outside range."),
    ("columns", 4294967296, ValueError, "Value outside range."),
    ("rows", 2**70, ValueError, "Value outside range."),
    ("rows", 1.5, TypeError, None),
    ("component", "leaf", TypeError, "Argument 'component' must be a Component instance."),
    ("properties", 1, TypeError, "Value must be an instance of 'Properties'."),
    ("x_min", "1", TypeError, "'x_min' must be a number."),
    ("y_mid", None, TypeError, "'y_mid' must be a number."),
    ("x_max", 1j, TypeError, None),
    ("y_max", 1e300, ValueError, None),
])
def test_setter_errors_leave_reference_unchanged(leaf, name, value, error, text):
    ref = ke.Reference(leaf, (1, 2), 30, 2, True, 3, 4, (5, 6))
    before = ref.copy()
    with pytest.raises(error) as info:
        setattr(ref, name, value)
    if text:
        assert str(info.value) == text
    assert ref == before
    assert ref.component is leaf
    with pytest.raises(TypeError):
        delattr(ref, name)


def test_setters(leaf):
    ref = ke.Reference(leaf)
    ref.origin = (1.5, -2)
    ref.spacing = 3 + 4j
    ref.rotation = 45
    ref.scaling = 2
    ref.x_reflection = [1]
    ref.columns = 4294967295
    ref.rows = 0
    assert np.array_equal(ref.origin, [1.5, -2]) and np.array_equal(ref.spacing, [3, 4])
    assert (ref.rotation, ref.scaling, ref.x_reflection) == (45.0, 2.0, True)
    assert (ref.columns, ref.rows) == (4294967295, 0)
    other = ke.Component("other")
    ref.component = other
    assert ref.component is other and ref.component_name == "other"


def test_transforms(leaf):
    ref = ke.Reference(leaf, (1, 2), rotation=30)
    assert ref.mirror() is ref
    assert np.allclose(ref.origin, [1, -2]) and ref.rotation == -30 and ref.x_reflection
    ref = ke.Reference(leaf, (2, 0))
    assert ref.rotate(90, center=(1, 0)) is ref
    assert np.allclose(ref.origin, [1, 1]) and ref.rotation == 90
    ref = ke.Reference(leaf, (2, 1))
    ref.scale(3, (1, 1))
    assert np.allclose(ref.origin, [4, 1]) and ref.scaling == 3
    ref = ke.Reference(leaf, (1, 0))
    ref.transform((1, 1), 90, 2, True)
    assert np.allclose(ref.origin, [1, 3])
    assert (ref.rotation, ref.scaling, ref.x_reflection) == (90, 2, True)
    ref.translate((1, -1))
    assert np.allclose(ref.origin, [2, 2])
    # the default endpoint is one database unit along x, so the axis here runs from (0, 5)
    # almost straight down
    ref = ke.Reference(leaf, (0, 0))
    ref.mirror(axis_origin=(0, 5))
    angle = math.atan2(-5, 0.00001)
    x0, y0 = 0, -5
    c, s = math.cos(2 * angle), math.sin(2 * angle)
    expected = [c * x0 + s * y0, s * x0 - c * y0 + 5]
    assert np.allclose(ref.origin, expected, atol=1e-5)
    # equal points change nothing
    ref = ke.Reference(leaf, (1, 1))
    ref.mirror((2, 2), (2, 2))
    assert np.array_equal(ref.origin, [1, 1]) and not ref.x_reflection


@pytest.mark.parametrize("method, args, error, text", [
    ("translate", (None,), TypeError, "'translation' cannot be 'None'."),
    ("mirror", (None,), TypeError, "'axis_endpoint' cannot be 'None'."),
    ("rotate", ("x",), TypeError, None),
    ("rotate", (math.nan,), ValueError, None),
    ("scale", (math.inf,), ValueError, None),
    ("transform", ((1e300, 0),), ValueError, None),
    ("translate", ((9e13, 0),), ValueError, None),
    ("rotate", (90, (-9e13, 0)), ValueError, None),
    ("scale", (2, (-9e13, 0)), ValueError, None),
])
def test_transform_errors_leave_reference(leaf, method, args, error, text):
    ref = ke.Reference(leaf, (1e13, 2))
    before = ref.copy()
    with pytest.raises(error) as info:
        getattr(ref, method)(*args)
    if text:
        assert str(info.value) == text
    assert ref == before


def test_add_gds_property_parses_as_set_property(leaf):
    ref = ke.Reference(leaf)
    with pytest.raises(TypeError, match="integer"):
        ref.add_gds_property("a", "b")
    with pytest.raises(TypeError, match="set_property"):
        ref.add_gds_property(1)
    assert ref.add_gds_property(attribute=3, value="x") is None
    assert ref.properties is not None


def test_empty_reference_bounds(leaf):
    ref = ke.Reference(leaf, (1, 1))
    low, high = ref.bounds()
    assert np.array_equal(low, [0, 0]) and np.array_equal(high, [0, 0])
    assert np.array_equal(ref.center(), [0, 0]) and np.array_equal(ref.size(False), [0, 0])
    assert ref.convex_hull().shape[1:] in ((2,), ())
    ref.x_min = 5
    assert np.allclose(ref.origin, [6, 1])


def test_equality_and_copies(leaf):
    ref = ke.Reference(leaf, (1, 2), 0, columns=2, component_updates={"a": [1]})
    assert ref == ref.copy() == copy.copy(ref) == copy.deepcopy(ref)
    assert ke.Reference(leaf, rotation=0) == ke.Reference(leaf, rotation=360)
    assert ke.Reference(leaf) != ke.Reference(leaf, (1, 0))
    assert (ref == 1) is False and (ref != 1) is True
    with pytest.raises(TypeError):
        ref < ref
    shallow = ref.copy()
    assert shallow.component is leaf
    # the update dictionaries are always copied deeply
    assert shallow.component_updates == {"a": [1]}
    assert shallow.component_updates is not ref.component_updates
    assert shallow.component_updates["a"] is not ref.component_updates["a"]
    deep = ref.copy(deep=True)
    assert deep.component is not leaf and deep.component == leaf
    assert deep._id != ref._id
    memo = {}
    twice = copy.deepcopy([ref, ref], memo)
    assert twice[0] is twice[1]
    with pytest.raises(TypeError, match="Deepcopy memo must be a dictionary."):
        ref.__deepcopy__([])


UPDATE_NAMES = ["technology_updates", "component_updates", "model_updates", "s_matrix_kwargs",
                "time_stepper_kwargs"]


@pytest.mark.parametrize("name", UPDATE_NAMES)
def test_update_dictionary_attributes(leaf, name):
    ref = ke.Reference(leaf)
    assert getattr(ref, name) == {}
    getattr(ref, name)["lost"] = 1  # a throw-away dict
    assert getattr(ref, name) == {}
    stored = {"a": 1}
    setattr(ref, name, stored)
    assert getattr(ref, name) is stored
    getattr(ref, name)["b"] = 2
    assert getattr(ref, name) == {"a": 1, "b": 2}
    # a refused value raises and keeps what was stored
    for value in (None, [("a", 1)], "x"):
        with pytest.raises(TypeError, match=f"^Value assigned to '{name}' must be a dictionary.$"):
            setattr(ref, name, value)
        assert getattr(ref, name) is stored
    setattr(ref, name, {})
    assert getattr(ref, name) == {}


def test_update_dictionaries_in_equality(leaf):
    given_empty = ke.Reference(leaf, model_updates={})
    never_set = ke.Reference(leaf)
    assigned_empty = ke.Reference(leaf)
    assigned_empty.model_updates = {}
    # the constructor stores an empty dict as set; an assignment of one leaves the slot unset
    assert assigned_empty == never_set
    assert given_empty != never_set
    assert ke.Reference(leaf, s_matrix_kwargs={"x": 1}) == ke.Reference(leaf, s_matrix_kwargs={"x": 1.0})
    assert ke.Reference(leaf, s_matrix_kwargs={"x": 1}) != ke.Reference(leaf, s_matrix_kwargs={"x": 2})

    class Odd:
        def __eq__(self, other):
            raise ValueError("no")

    assert (ke.Reference(leaf, component_updates={"k": Odd()})
            != ke.Reference(leaf, component_updates={"k": Odd()}))

    class Truthy(dict):
        def __eq__(self, other):
            return 1  # true, but not exactly True

    assert (ke.Reference(leaf, component_updates=Truthy(k=1))
            != ke.Reference(leaf, component_updates=Truthy(k=1)))


def test_deep_copy_survives_its_component_being_replaced_meanwhile(leaf):
    # The component's copy runs host code, which here replaces what the reference places and
    # drops the last share of the component being copied.
    holder = {}

    class Replaces:
        def __deepcopy__(self, memo):
            holder["reference"].component = ke.Component("other", technology=leaf.technology)
            gc.collect()
            return Replaces()

    placed = ke.Component("placed", technology=leaf.technology)
    placed.parametric_kwargs = {"x": Replaces()}
    holder["reference"] = reference = ke.Reference(placed)
    del placed
    copied = reference.copy(deep=True)
    assert copied.component.name == "placed" and reference.component.name == "other"


def kvx_round_trip(tmp_path, reference):
    path = tmp_path / "reference.kvx"
    kelvara.write_kvx(path, reference)
    return kelvara.load_full_kvx(path)[0]


def store_round_trip(reference):
    _, data = ke._export(reference)
    return ke._import(byte_repr=data)[0][0]


@pytest.mark.parametrize("make", [
    lambda ref, tmp_path: ke.Reference(ref.component),
    lambda ref, tmp_path: ref.copy(),
    lambda ref, tmp_path: copy.deepcopy(ref),
    lambda ref, tmp_path: kvx_round_trip(tmp_path, ref),
    lambda ref, tmp_path: store_round_trip(ref),
], ids=["constructed", "copy", "deepcopy", "kvx", "store"])
def test_dictionaries_set_on_one_reference_stay_its_own(leaf, tmp_path, make):
    # References without update dictionaries are many; whatever they hold in common, an
    # assignment to one of them reaches no other.
    first = ke.Reference(leaf)
    second = make(first, tmp_path)
    for slot, name in enumerate(UPDATE_NAMES):
        setattr(second, name, {"slot": slot})
        assert getattr(first, name) == {}
        setattr(first, name, {"first": slot})
        assert getattr(second, name) == {"slot": slot}
    third = ke.Reference(leaf)
    assert all(getattr(third, name) == {} for name in UPDATE_NAMES)
    assert third == ke.Reference(leaf) != first
