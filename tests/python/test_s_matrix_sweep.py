import copy
import math
import statistics
import warnings

import numpy
import pytest
import zentrel

import kelvara
from kelvara import Component, Model, RandomVariable, Rectangle, Reference, SMatrix, Technology
from kelvara import extension as ext

FREQUENCIES = [1e14]


def matrix(frequencies=FREQUENCIES):
    return SMatrix(list(frequencies), {("P0@0", "P1@0"): [0.5j] * len(frequencies)})


class Recorder(Model):
    """Returns its S matrix at once, or the runner `runners` hands out; `log` records each start."""

    log = []
    runners = None

    def __init__(self, **kwargs):
        super().__init__(**kwargs)

    def start(self, component, frequencies, **kwargs):
        type(self).log.append((component, copy.deepcopy(kwargs), dict(self.parametric_kwargs)))
        return type(self).runners() if type(self).runners else matrix(frequencies)


@pytest.fixture
def recorder(monkeypatch):
    monkeypatch.setattr(Recorder, "log", [])
    monkeypatch.setattr(Recorder, "runners", None)
    return Recorder


def quiet_technology():
    """The default technology without the random variables of its own."""
    technology = ext.basic_technology()
    technology.random_variables = []
    return technology


def plain_component(name="c", technology=None, model=None):
    c = Component(name, technology=technology or quiet_technology())
    c.add_model(model or Recorder(gain=1.0), "M")
    return c


class Builder:
    """A registered component function; `updates` lists the (name, width) of every rebuild."""

    def __init__(self, name, updates, technology=None, children=()):
        self.name = name
        self.updates = updates
        self.technology = technology or quiet_technology()
        self.children = list(children)
        self.fail_on = None

    def __call__(self, width=1.0, use_parametric_cache=True, **extra):
        if width == self.fail_on:
            raise ValueError("refused width")
        if not use_parametric_cache:
            self.updates.append((self.name, width))
        c = Component(self.name, technology=self.technology)
        c.add((1, 0), Rectangle((0, 0), (width, 1)))
        for child in self.children:
            c.add(Reference(child))
        c.add_model(Recorder(gain=1.0), "M")
        c.parametric_function = self.name
        c.parametric_kwargs = dict(width=width, **extra)
        return c


@pytest.fixture
def builders(monkeypatch):
    updates = []

    def make(name, **kwargs):
        builder = Builder(name, updates, **kwargs)
        monkeypatch.setitem(ext._component_registry, name, builder)
        return builder

    make.updates = updates
    return make


def sweep(component, *variables, **kwargs):
    kwargs.setdefault("show_progress", False)
    return kelvara.s_matrix(component, FREQUENCIES, *variables, **kwargs)


def uniform(name, owner="model"):
    return (name, owner, {"value_range": (0, 1)})


def values(results, column=None):
    rows = [list(result[:-1]) for result in results]
    return rows if column is None else [row[column] for row in rows]


# Arguments ------------------------------------------------------------------------------------


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, r"^'s_matrix' expects at least 2 positional arguments: component and frequencies\.$"),
    (("c",), {}, TypeError, r"^'s_matrix' expects at least 2 positional arguments"),
    (("c", None), {}, TypeError, r"^'frequencies' cannot be 'None'\.$"),
    (("c", FREQUENCIES), {"corner_coverage": 1.0}, ValueError,
     r"^Argument 'corner_coverage' must be strictly between 0 and 1\.$"),
    (("c", FREQUENCIES), {"corner_coverage": 0.0, "component_args": []}, ValueError, r"^Argument 'corner_coverage'"),
    (("c", FREQUENCIES), {"corner_coverage": math.nan}, ValueError, r"^Argument 'corner_coverage'"),
    (("c", FREQUENCIES), {"component_args": [], "model_kwargs": None}, TypeError,
     r"^Argument 'component_args' must be a tuple\.$"),
    (("c", FREQUENCIES), {"component_kwargs": None}, TypeError, r"^Argument 'component_kwargs' must be a dict\.$"),
    (("c", FREQUENCIES), {"model_kwargs": None}, TypeError, r"^Argument 'model_kwargs' must be a dict\.$"),
    (("c", FREQUENCIES), {"callback_fn": 3}, TypeError, r"^Argument 'callback_fn' must be callable\.$"),
    (("c", FREQUENCIES), {"random_seed": 1.5}, TypeError, r"^Argument 'random_seed' must be an integer\.$"),
    (("c", FREQUENCIES), {"random_seed": 2**64}, OverflowError, None),
    (("c", FREQUENCIES), {"random_samples": "3"}, TypeError, None),
    (("c", FREQUENCIES), {"unknown": 1}, TypeError, "unknown"),
    (("c", FREQUENCIES), {}, TypeError,
     r"^Argument 'component' must be a Component instance or a callable that returns a Component instance\.$"),
    ((lambda: 3, FREQUENCIES), {}, TypeError,
     r"^Return object from 'component' function must be a Component instance\.$"),
])
def test_argument_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        kelvara.s_matrix(*args, **kwargs)


@pytest.mark.parametrize("frequencies, classification", [([1e12, 2e14], "electrical"), ([2e14], "optical"),
                                                         ([], "optical")])
def test_frequencies_select_the_active_model(recorder, frequencies, classification):
    c = plain_component()
    c.add_model(Recorder(gain=2.0), "E", set_active="electrical")
    sweep_result = kelvara.s_matrix(c, frequencies, show_progress=False, random_samples=1, callback_fn=None)
    assert sweep_result[0] == [] and len(sweep_result[1]) == 1
    assert recorder.log[0][2] == {"gain": 2.0 if classification == "electrical" else 1.0}
    bare = Component("bare", technology=c.technology)
    with pytest.raises(RuntimeError, match=rf"^Component 'bare' has no active {classification} model\.$"):
        kelvara.s_matrix(bare, frequencies)


def test_seed_takes_the_low_32_bits(recorder):
    c = plain_component()
    variables = [uniform("a"), uniform("b")]

    def run(seed):
        return values(sweep(c, *variables, random_samples=4, random_seed=seed)[1])

    assert run(5) == run(2**32 + 5) != run(6)
    assert run(-1) == run(4294967295)
    assert run(True) == run(1)


# Variables --------------------------------------------------------------------------------------


@pytest.mark.parametrize("argument, error, message", [
    (3, TypeError, r"^Arguments must be RandomVariable instances or tuples of length 2 or 3 with "
                   r"'\(parameter_name, object\)', '\(parameter_name, object, random_variable_kwargs\)', or "
                   r"'\(ref_spec, updates\)'\.$"),
    (("a", "model", {}, 4), TypeError, r"^Arguments must be RandomVariable instances"),
    (("a", "models"), TypeError, r"^'object' string can only be 'component', 'model', or 'technology'\.$"),
    (("a", 5), TypeError, r"^'object' must be a string or an instance of 'Technology', 'Component', or 'Model'\.$"),
    (("a", "model", {"value": 1, "values": [1, 2]}), RuntimeError,
     r"^Only one of 'value', 'values', or 'value_range' can be specified\.$"),
    ((3, "component"), TypeError,
     r"^In tuple '\(ref_spec, updates\)', 'ref_spec' must be a tuple, and 'updates' a dictionary\.$"),
    (((None, "D"), []), TypeError, r"^In tuple '\(ref_spec, updates\)'"),
    (((None, "D"), {"model_updates": 3}), TypeError,
     r"^'updates\[\"model_updates\"\]' be a sequence of 'RandomVariable' instances\.$"),
    (((None, "D"), {"technology_updates": [RandomVariable("x", value=1), 2]}), TypeError,
     r"^'updates\[\"technology_updates\"\]\[1\]' is not a 'RandomVariable' instance\.$"),
])
def test_variable_argument_errors(recorder, argument, error, message):
    with pytest.raises(error, match=message):
        sweep(plain_component(), argument)


def test_named_variables_are_looked_up_in_their_owner(recorder, builders):
    c = builders("test.main")()
    width = RandomVariable("width", value_range=(2, 3))
    c.random_variables = [width]
    other = plain_component("other")
    width.parent = other
    with pytest.raises(KeyError) as caught:
        sweep(c, ("width", other))
    assert caught.value.args[0] == f"{other} does not have a random variable 'width'."
    uninitialized = Recorder.__new__(Recorder)
    with pytest.raises(KeyError, match="does not have a random variable 'g'"):
        sweep(c, ("g", uninitialized))
    with pytest.raises(RuntimeError, match=r"^Model instance is not initialized\.$"):
        sweep(c, RandomVariable("g", uninitialized, value=1))
    listed, results = sweep(c, ("width", "component"), random_samples=1)
    assert listed[0] is width and width.parent is c
    assert builders.updates[0] == ("test.main", results[0][0])


def test_variables_get_their_parents_and_later_names_win(recorder, builders):
    c = builders("test.main")()
    model = c.models["M"]
    bare = RandomVariable("width", value_range=(2, 3))
    first = RandomVariable("gain", model, value=7)
    later = RandomVariable("gain", model, values=[4, 5])
    made = ("offset", "model", {"value": 0.5, "stdev": 0.01})
    listed, results = sweep(c, bare, first, later, made, random_samples=2)
    assert bare.parent is c
    assert [v.name for v in listed] == ["width", "gain", "offset"]
    assert listed[1] is later and listed[2].parent is model and listed[2].type == "normal"
    for row, (component, _, model_kwargs) in zip(values(results), recorder.log):
        assert 2 <= row[0] <= 3 and row[1] in (4, 5)
        assert model_kwargs == {"gain": row[1], "offset": row[2]}


def test_without_variable_arguments_the_owners_lists_are_swept(recorder, builders):
    technology = ext.basic_technology()
    c = builders("test.main", technology=technology)()
    a = RandomVariable("width", value_range=(2, 3))
    b = RandomVariable("height", values=[1, 2])
    t = RandomVariable("core_thickness", value_range=(0.2, 0.3))
    c.random_variables = [a, b]
    technology.random_variables = [t]
    listed, results = sweep(c, random_samples=3)
    assert listed == [t, a, b] and all(x is y for x, y in zip(listed, [t, a, b]))
    assert a.parent is c and t.parent is technology
    assert [len(result) for result in results] == [4, 4, 4]
    assert all(isinstance(result[-1], SMatrix) for result in results)


def test_reference_updates_reach_the_model(recorder):
    c = plain_component()
    delay = RandomVariable("delay", value_range=(0, 1))
    gain = ("gain", "model", {"value_range": (1, 2)})
    listed, results = sweep(c, ((None, "DELAY"), {"model_updates": [delay]}), gain, random_samples=3,
                            model_kwargs={"extra": 1, "updates": "replaced"})
    assert [v.name for v in listed] == ["gain", "delay"]
    for row, (_, kwargs, _) in zip(values(results), recorder.log):
        assert kwargs == {"extra": 1, "updates": {(None, "DELAY"): {"model_updates": {"delay": row[1]}}}}
    recorder.log.clear()
    listed, results = sweep(c, ((None, "DELAY"), {"other": [delay]}), random_samples=2)
    assert listed == [] and len(results) == 1 and recorder.log[0][1] == {"updates": {}}


def test_equal_ref_specs_must_fill_the_same_kinds(recorder):
    c = plain_component()
    a = RandomVariable("a", value_range=(0, 1))
    b = RandomVariable("b", value_range=(0, 1))
    with pytest.raises(ValueError, match=r"'model_updates' is missing from the last"):
        sweep(c, ((None, "D"), {"model_updates": [a]}), ((None, "D"), {"component_updates": [b]}), random_samples=1)
    listed, _ = sweep(c, ((None, "D"), {"model_updates": [a]}), ((None, "D"), {"model_updates": [b]}),
                      random_samples=1)
    assert recorder.log[-1][1]["updates"] == {(None, "D"): {"model_updates": {"a": a.value, "b": b.value}}}
    assert listed == [a, b]
