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


# Sample plans -------------------------------------------------------------------------------------


class Draws:
    """The sampler's draws rewritten over raw generator outputs from numpy."""

    def __init__(self, seed):
        raw = numpy.random.RandomState(seed).randint(0, 2**32, size=4096, dtype=numpy.uint32)
        self.outputs = iter(int(x) for x in raw)

    def integer(self, i):
        m = i + 1
        product = next(self.outputs) * m
        if product % 2**32 < m:
            threshold = (2**32 - m) % m
            while product % 2**32 < threshold:
                product = next(self.outputs) * m
        return product >> 32

    def double(self):
        first, second = next(self.outputs), next(self.outputs)
        return min(float(first + second * 2**32) * 2.0**-64, 0.9999999999999999)

    def stratified(self, dimensions, count):
        strata = [list(range(count)) for _ in range(dimensions)]
        for left in reversed(range(count)):
            point = []
            for places in strata:
                k = places[0]
                if left > 0:
                    j = self.integer(left)
                    k, places[j] = places[j], places[left]
                point.append((self.double() + k) * (1.0 / count))
            yield point


def test_raw_outputs_match_the_reference_generator():
    raw = numpy.random.RandomState(5489).randint(0, 2**32, size=10000, dtype=numpy.uint32)
    assert raw[0] == 3499211612 and raw[9999] == 4123659995


@pytest.mark.parametrize("seed, corners, samples", [(5, 0, 7), (12345, 3, 5), (2**31 + 9, 2, 1)])
def test_stratified_rows_follow_the_generator(recorder, seed, corners, samples):
    rows = values(sweep(plain_component(), uniform("a"), uniform("b"), uniform("c"), random_samples=samples,
                        corner_samples=corners, random_seed=seed)[1])
    draws = Draws(seed)
    expected = [[0.0 if x < 0.5 else 1.0 for x in point] for point in draws.stratified(3, corners)]
    expected += list(draws.stratified(3, samples))
    assert rows == expected


def test_every_corner_in_binary_order_with_normal_corners_at_the_coverage(recorder):
    normal = ("n", "model", {"value": 1.0, "stdev": 0.5})
    listed, results = sweep(plain_component(), uniform("a"), normal, uniform("c"), corner_samples=-1,
                            corner_coverage=0.9)
    low, high = (1.0 + 0.5 * statistics.NormalDist().inv_cdf(p) for p in (0.05, 0.95))
    assert len(results) == 8
    for i, (a, n, c) in enumerate(values(results)):
        assert (a, c) == (i & 1, (i >> 2) & 1)
        assert n == pytest.approx(high if i & 2 else low, rel=1e-12)
    assert len(sweep(plain_component(), uniform("a"), uniform("b"), corner_samples=100)[1]) == 4


@pytest.mark.parametrize("random_samples, corner_samples", [(-1, 0), (4, 2), (0, -1)])
def test_discrete_variables_enumerate_their_combinations(recorder, random_samples, corner_samples):
    rows = values(sweep(plain_component(), ("a", "model", {"values": ["x", "y"]}),
                        ("b", "model", {"values": [1, 2, 3]}), random_samples=random_samples,
                        corner_samples=corner_samples)[1])
    if corner_samples == -1:
        assert rows == [["x", 1], ["y", 1], ["x", 3], ["y", 3]]
    else:
        assert rows == [[a, b] for b in (1, 2, 3) for a in ("x", "y")]


def test_plan_sizes(recorder):
    c = plain_component()
    assert len(sweep(c, ("f", "model", {"value": 3}), random_samples=5)[1]) == 1
    assert len(sweep(c, random_samples=5)[1]) == 1
    assert sweep(c, ("f", "model", {"value": 3}))[1] == []
    tenths = values(sweep(c, uniform("a"), random_samples=10)[1], 0)
    assert sorted(int(x * 10) for x in tenths) == list(range(10))
    with pytest.raises(OverflowError, match=r"^Number of random variables is above the maximum allowed: 62\.$"):
        sweep(c, *(uniform(f"v{i}") for i in range(63)))


@pytest.mark.parametrize("count, kwargs", [(40, {"corner_samples": -1}), (1, {"random_samples": 2**63 - 1}),
                                           (2, {"random_samples": 2**62, "corner_samples": 2**62})])
def test_plans_too_large_to_hold_are_refused(recorder, count, kwargs):
    c = plain_component()
    with pytest.raises(MemoryError, match=r"^Sample plan is too large to be held in memory"):
        sweep(c, *(uniform(f"v{i}") for i in range(count)), **kwargs)
    assert recorder.log == []


def test_negative_random_samples_need_discrete_variables(recorder):
    c = plain_component()
    with pytest.warns(RuntimeWarning, match=r"^Argument 'random_samples' ignored: negative value is only "
                                            r"meaningful when all variables are discrete\.$"):
        assert sweep(c, uniform("a"), random_samples=-1, corner_samples=2)[1][0][0] in (0.0, 1.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            sweep(c, uniform("a"), random_samples=-1)


# Runs and progress ------------------------------------------------------------------------------


@pytest.mark.parametrize("parallel_jobs, order", [(1, [1, -1, 2, -2, 3, -3]), (0, [1, 2, 3, -1, -2, -3]),
                                                  (-4, [1, 2, 3, -1, -2, -3])])
def test_progress_lines(recorder, capfd, parallel_jobs, order):
    capfd.readouterr()
    sweep(plain_component(), uniform("a"), random_samples=3, parallel_jobs=parallel_jobs, show_progress=True)
    lines = [f"Starting sample {i} of 3\u2026" if i > 0 else f"Sample {-i} done." for i in order]
    assert capfd.readouterr().out == "\n".join(lines + ["All samples done!"]) + "\n"
    sweep(plain_component(), show_progress=True)
    sweep(plain_component(), uniform("a"), random_samples=2)
    assert capfd.readouterr().out == ""


class Runner:
    """Reports "running" for `polls` polls, then success; `active` holds the runners not yet done."""

    def __init__(self, active, polls=1, final=None):
        self.active = active
        self.polls = polls
        self.final = final or {"message": "success", "progress": 100}
        self.s_matrix = matrix()
        active.append(self)

    @property
    def status(self):
        if self.polls > 0:
            self.polls -= 1
            return {"message": "running", "progress": 50}
        if self in self.active:
            self.active.remove(self)
        return self.final


def test_parallel_jobs_bound_the_runs_in_flight(recorder, capfd):
    active, most = [], []

    def start():
        most.append(len(active))
        return Runner(active)

    recorder.runners = start
    listed, results = sweep(plain_component(), uniform("a"), random_samples=4, parallel_jobs=2)
    assert max(most) == 1 and len(most) == 4 and active == []
    assert all(isinstance(result[1], SMatrix) for result in results)


@pytest.mark.parametrize("final, message", [
    ({"message": "error", "progress": 0, "error": "boom"}, r"^Model run resulted in error: boom$"),
    ({"message": "paused", "progress": 0},
     r"^Model status 'message' must be one of 'success', 'error', or 'running' \(found 'paused'\)\.$"),
])
def test_failed_runs_end_the_sweep_without_reset(recorder, builders, final, message):
    c = builders("test.main")()
    recorder.runners = lambda: Runner([], polls=0, final=final)
    with pytest.raises(RuntimeError, match=message):
        sweep(c, ("width", "component", {"value_range": (2, 3)}), random_samples=2)
    assert c.parametric_kwargs["width"] != 1.0


# Updates and reset ------------------------------------------------------------------------------


def test_owners_are_restored_after_success_and_keep_the_failing_sample(recorder, builders):
    technology = quiet_technology()
    c = builders("test.main", technology=technology)()
    model = c.models["M"]
    before = (technology.parametric_kwargs, c.parametric_kwargs, model.parametric_kwargs)
    variables = [("core_thickness", "technology", {"value_range": (0.2, 0.3)}),
                 ("width", "component", {"value_range": (2, 3)}), ("gain", "model", {"values": [5, 6]})]
    listed, results = sweep(c, *variables, random_samples=3)
    assert (technology.parametric_kwargs, c.parametric_kwargs, c.models["M"].parametric_kwargs) == before
    for row, (component, _, model_kwargs) in zip(values(results), recorder.log):
        assert component is c and model_kwargs == {"gain": row[2]}
    assert [width for _, width in builders.updates[:3]] == values(results, 1)

    seen = []

    def callback(component, variables):
        seen.append([v.value for v in variables])
        if len(seen) == 3:
            raise ZeroDivisionError("third")

    with pytest.raises(ZeroDivisionError):
        sweep(c, *variables, random_samples=5, callback_fn=callback)
    assert technology.parametric_kwargs["core_thickness"] == seen[2][0]
    assert c.parametric_kwargs == {"width": seen[2][1]}
    assert c.models["M"].parametric_kwargs == {"gain": seen[2][2]}


def test_a_failed_reset_keeps_the_last_arguments_and_warns(recorder, builders):
    build = builders("test.main")
    c = build()
    build.fail_on = 1.0
    with pytest.warns(RuntimeWarning) as caught:
        listed, results = sweep(c, ("width", "component", {"value_range": (2, 3)}), random_samples=2)
    assert [str(w.message) for w in caught] == [
        "Component 'test.main' could not be reset after run. This can be caused by using positional arguments "
        "instead of keyword arguments when creating the parametric component (used kwargs: {'width': 1.0})."]
    assert c.parametric_kwargs == {"width": results[-1][0]}
    c.update()
    assert c.bounds()[1][0] == pytest.approx(results[-1][0], abs=1e-4)
    build.fail_on = c.parametric_kwargs["width"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="could not be reset"):
            sweep(c, ("width", "component", {"value_range": (2, 3)}), random_samples=1)


class Picky(Recorder):
    refused = None

    def __init__(self, **kwargs):
        if kwargs.get("gain") == Picky.refused:
            raise ValueError("refused gain")
        super().__init__(**kwargs)


def test_a_failed_model_reset_keeps_the_last_arguments_and_warns(recorder, monkeypatch):
    model = Picky(gain=1.0)
    c = plain_component(model=model)
    monkeypatch.setattr(Picky, "refused", 1.0)
    with pytest.warns(RuntimeWarning) as caught:
        listed, results = sweep(c, ("gain", "model", {"value_range": (2, 3)}), random_samples=2)
    assert [str(w.message) for w in caught] == [
        f"Model '{model}' could not be reset after run. This can be caused by using positional arguments instead "
        "of keyword arguments when creating the parametric model (used kwargs: {'gain': 1.0})."]
    assert model.parametric_kwargs == {"gain": results[-1][0]}


class Unprintable(Recorder):
    def __str__(self):
        raise ValueError("no text")


def test_a_model_reset_that_succeeds_does_not_need_the_models_text(recorder):
    model = Unprintable(gain=1.0)
    c = plain_component(model=model)
    listed, results = sweep(c, ("gain", "model", {"value_range": (2, 3)}), random_samples=2)
    assert len(results) == 2 and model.parametric_kwargs == {"gain": 1.0}


@pytest.mark.parametrize("chain, modified, expected", [
    (True, False, ["test.sub", "test.main"]),
    (False, False, ["test.sub"]),
    (True, True, ["test.sub"]),
])
def test_component_updates_chain_to_their_parents(recorder, builders, chain, modified, expected):
    sub = builders("test.sub")()
    main_build = builders("test.main", children=[sub])
    c = main_build()
    if modified:
        c.add((2, 0), Rectangle((5, 5), (6, 6)))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        listed, results = sweep(c, ("width", sub, {"value_range": (2, 3)}), random_samples=1,
                                chain_component_updates=chain)
    messages = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    assert messages == (["Component 'test.main' will not be updated because it has been modified after creation."]
                        if modified else [])
    assert [name for name, _ in builders.updates[:len(expected)]] == expected
    assert sub.parametric_kwargs == {"width": 1.0}


def test_technology_updates_chain_to_the_components_using_it(recorder, builders):
    technology = quiet_technology()
    leaf = builders("test.leaf", technology=technology)()
    other = builders("test.other")()
    c = builders("test.main", technology=technology, children=[leaf, other])()
    listed, results = sweep(c, ("core_thickness", technology, {"value_range": (0.2, 0.3)}), random_samples=2)
    names = [name for name, _ in builders.updates]
    assert names[:4] == ["test.leaf", "test.main", "test.leaf", "test.main"]
    assert "test.other" not in names


def test_unreachable_components_are_updated_first(recorder, builders):
    c = builders("test.main")()
    apart = builders("test.apart")()
    sweep(c, ("width", apart, {"value_range": (2, 3)}), ("width", "component", {"value_range": (4, 5)}),
          random_samples=1)
    assert [name for name, _ in builders.updates[:2]] == ["test.apart", "test.main"]


def test_component_function_makes_the_main_component_for_every_sample(recorder):
    calls, seen = [], []
    technology = quiet_technology()

    def make(prefix, width=1.0, extra=0):
        calls.append((prefix, width, extra))
        c = Component(f"{prefix}{len(calls)}", technology=technology)
        c.add((1, 0), Rectangle((0, 0), (width, 1)))
        c.add_model(Recorder(gain=1.0), "M")
        return c

    listed, results = sweep(make, ("width", "component", {"value_range": (2, 3)}), random_samples=3,
                            component_args=("f",), component_kwargs={"width": 9.0, "extra": 1},
                            callback_fn=lambda component, variables: seen.append((component, variables)))
    assert [call[1:] for call in calls] == [(9.0, 1)] + [(row[0], 1) for row in values(results)] + [(9.0, 1)]
    assert len({id(component) for component, _ in seen}) == 3
    for (component, variables), row in zip(seen, values(results)):
        assert all(v is w for v, w in zip(variables, listed)) and len(variables) == 1
        assert component.bounds()[1][0] == pytest.approx(row[0], abs=1e-4)
    assert listed[0].parent.name == "f1"


def test_main_component_without_an_active_model_after_update(recorder):
    technology = quiet_technology()
    count = []

    def make(width=1.0):
        count.append(width)
        c = Component("made", technology=technology)
        if len(count) < 3:
            c.add_model(Recorder(gain=1.0), "M")
        return c

    with pytest.raises(RuntimeError, match=r"^Component 'made' has no active optical model after update\.$"):
        sweep(make, ("width", "component", {"value_range": (2, 3)}), random_samples=3)
    assert len(recorder.log) == 1


def test_an_owner_without_parametric_data_at_reset_ends_the_call(recorder):
    technology = quiet_technology()
    plain = Technology("plain", "1", {}, [], {}, zentrel.Medium())
    count = []

    def make(width=1.0):
        count.append(width)
        c = Component("made", technology=plain if len(count) == 3 else technology)
        c.add_model(Recorder(gain=1.0), "M")
        return c

    with pytest.raises(RuntimeError, match=r"^Technology 'plain 1' has no parametric data to reset after run\.$"):
        sweep(make, ("core_thickness", "technology", {"value_range": (0.2, 0.3)}),
              ("width", "component", {"value_range": (2, 3)}), random_samples=2)
