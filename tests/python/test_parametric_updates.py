import warnings

import pytest

from kelvara import Component, LumpedModel, Model, Rectangle, Reference
from kelvara import extension as ext


class ArmModel(Model):
    def __init__(self, *, gain=1):
        super().__init__(gain=gain)

    def start(self, component, frequencies, **kwargs):
        raise NotImplementedError


class Builds:
    """A registered component function that records its calls."""

    def __init__(self, name, technology=None, models=("A",), active="A"):
        self.name = name
        self.technology = technology or ext.basic_technology()
        self.models = models
        self.active = active
        self.calls = []
        self.children = []

    def __call__(self, *args, width=1, name="pc", use_parametric_cache=True, **extra):
        self.calls.append((args, dict(width=width, name=name, use_parametric_cache=use_parametric_cache, **extra)))
        c = Component(name, technology=self.technology)
        c.add((1, 0), Rectangle((0, 0), (width, 1)))
        for child in self.children:
            c.add(Reference(child))
        for model in self.models:
            c.add_model(ArmModel(), model, set_active=model == self.active)
        c.parametric_function = self.name
        c.parametric_kwargs = dict(width=width, name=name, **extra)
        return c


@pytest.fixture
def registry(monkeypatch):
    def register(name, **kwargs):
        function = Builds(name, **kwargs)
        monkeypatch.setitem(ext._component_registry, name, function)
        return function

    return register


def test_update_rebuilds_in_place_and_keeps_identity(registry):
    build = registry("test.pc")
    c = build(width=1)
    c._pda_id = "pda-1"
    identity, object_id = id(c), c._id
    holder = Component("holder", technology=c.technology)
    holder.add(Reference(c))
    assert c.update(width=3, use_parametric_cache=True) is c
    assert id(c) == identity and c._id == object_id and c._pda_id == "pda-1"
    assert build.calls[-1] == ((), {"width": 3, "name": "pc", "use_parametric_cache": False})
    assert c.parametric_kwargs == {"width": 3, "name": "pc"}
    assert c.bounds()[1][0] == pytest.approx(3)
    assert holder.references[0].component is c
    c.update(7)
    assert build.calls[-1][0] == (7,)


@pytest.mark.parametrize("models, built_active, expected", [
    (("A", "B"), "B", "A"),
    (("B",), "B", "B"),
    (("A", "B"), None, "A"),
])
def test_update_restores_the_active_names_that_still_name_models(registry, models, built_active, expected):
    build = registry("test.pc", models=("A",), active="A")
    c = build()
    build.models, build.active = models, built_active
    c.update()
    assert c.select_active_model("optical") is c.models[expected]


def test_update_errors_leave_the_component_unchanged(registry, monkeypatch):
    with pytest.raises(RuntimeError, match=r"^Missing parametric data in component\.$"):
        Component("plain", technology=ext.basic_technology()).update()
    build = registry("test.pc")
    c = build(width=2)
    for result, error, message in [
        (3, TypeError, r"^Updated object returned by parametric function 'test.pc' is not a 'Component' "
                       r"instance\.$"),
        (ZeroDivisionError, ZeroDivisionError, "division by zero"),
    ]:
        def broken(**kwargs):
            if result is ZeroDivisionError:
                return 1 / 0
            return result

        monkeypatch.setitem(ext._component_registry, "test.pc", broken)
        with pytest.raises(error, match=message):
            c.update(width=5)
        assert c.parametric_kwargs == {"width": 2, "name": "pc"} and c.bounds()[1][0] == pytest.approx(2)
    del ext._component_registry["test.pc"]
    with pytest.raises(RuntimeError, match=r"^Parametric component function not found in component registry\.$"):
        c.update()


def test_update_uses_the_module_registry_even_when_the_attribute_is_rebound(registry, monkeypatch):
    build = registry("test.pc")
    c = build()
    monkeypatch.setattr(ext, "_component_registry", {})
    c.update(width=4)
    assert c.parametric_kwargs["width"] == 4


def test_reference_update_without_dictionaries_changes_nothing(registry):
    c = registry("test.pc")()
    assert Reference(c).update() == []


@pytest.mark.parametrize("kwargs, error, message", [
    ({"component_updates": None}, TypeError, r"^Argument 'component_updates' must be a dictionary\.$"),
    ({"technology_updates": 1, "model_updates": 2}, TypeError,
     r"^Argument 'technology_updates' must be a dictionary\.$"),
    ({"classification": "Optical"}, ValueError,
     r"^Argument 'classification' must be one of 'electrical' or 'optical'\.$"),
])
def test_reference_update_argument_errors(registry, kwargs, error, message):
    with pytest.raises(error, match=message):
        Reference(registry("test.pc")()).update(**kwargs)


def test_reference_update_argument_values_win_in_all_three_steps(registry):
    build = registry("test.pc")
    c = build()
    technology = c.technology
    before_technology = technology.parametric_kwargs
    reference = Reference(c, technology_updates={"core_thickness": 0.2, "cpw_gap": 2},
                          component_updates={"width": 2, "name": "stored"},
                          model_updates={"A": {"gain": 2}})
    before_component = c.parametric_kwargs
    results = reference.update(technology_updates={"core_thickness": 0.3},
                               component_updates={"width": 5},
                               model_updates={"A": {"gain": 9}}, chain_technology_updates=False)
    model = c.models["A"]
    assert [pair[0] for pair in results] == [technology, c, model]
    assert results[0][1] is before_technology and results[1][1] is before_component
    assert technology.parametric_kwargs["core_thickness"] == 0.3 and technology.parametric_kwargs["cpw_gap"] == 2
    assert c.parametric_kwargs == {"width": 5, "name": "stored"}
    assert model.parametric_kwargs == {"gain": 9}


@pytest.mark.parametrize("model_updates, updated", [
    ({"A": {"gain": 3}, "B": {"gain": 4}}, True),
    ({"B": {"gain": 4}}, False),
    ({"gain": 3}, True),
    ({}, False),
])
def test_reference_model_updates_per_model_or_flat(registry, model_updates, updated):
    c = registry("test.pc", models=("A", "B"), active="A")()
    results = Reference(c).update(model_updates=model_updates)
    assert [pair[0] for pair in results] == ([c.models["A"]] if updated else [])
    assert c.models["B"].parametric_kwargs == {"gain": 1}


def test_reference_model_update_needs_an_active_model(registry):
    c = registry("test.pc", models=("A",), active=None)()
    with pytest.raises(RuntimeError, match=r"^Component 'pc' has no active model after update\.$"):
        Reference(c).update(model_updates={"gain": 2})


def test_technology_chain_rebuilds_unmodified_dependents_children_first(registry):
    technology = ext.basic_technology()
    leaf_build = registry("test.leaf", technology=technology)
    leaf = leaf_build(name="leaf")
    edited_build = registry("test.edited", technology=technology)
    edited = edited_build(name="edited")
    edited.add((1, 0), Rectangle((5, 5), (6, 6)))
    other = registry("test.other")(name="other")  # another technology object
    middle_build = registry("test.middle", technology=technology)
    middle_build.children = [leaf]
    middle = middle_build(name="middle")
    top_build = registry("test.top", technology=technology)
    top_build.children = [middle, edited, edited, other]
    top = top_build(name="top")
    top_kwargs = top.parametric_kwargs
    leaf_calls = len(leaf_build.calls)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        results = Reference(top).update(technology_updates={"core_thickness": 0.3})
    messages = [str(w.message) for w in caught]
    assert messages == ["Component 'edited' will not be updated because it has been modified after creation."]
    assert [pair[0] for pair in results] == [technology, leaf, middle, top]
    assert results[1][1] == {} and results[2][1] == {} and results[3][1] is top_kwargs
    assert len(leaf_build.calls) > leaf_calls
    assert technology.parametric_kwargs["core_thickness"] == 0.3


def test_technology_chain_off_updates_only_the_technology(registry):
    build = registry("test.pc")
    c = build()
    calls = len(build.calls)
    results = Reference(c).update(technology_updates={"core_thickness": 0.3}, chain_technology_updates=False)
    assert [pair[0] for pair in results] == [c.technology] and len(build.calls) == calls


def test_edited_referenced_component_is_warned_about_unless_updated_explicitly(registry):
    build = registry("test.pc")
    c = build()
    c.add((1, 0), Rectangle((5, 5), (6, 6)))
    with pytest.warns(RuntimeWarning, match="Component 'pc' will not be updated"):
        results = Reference(c).update(technology_updates={"core_thickness": 0.3})
    assert len(results) == 1
    results = Reference(c).update(component_updates={"width": 2})
    assert [pair[0] for pair in results] == [c] and c.parametric_kwargs["width"] == 2


def test_as_built_check_with_a_failing_function_warns_without_a_pending_error(registry, monkeypatch):
    build = registry("test.pc")
    c = build()

    def failing(**kwargs):
        raise ValueError("no")

    monkeypatch.setitem(ext._component_registry, "test.pc", failing)
    with pytest.warns(RuntimeWarning, match="Component 'pc' will not be updated"):
        results = Reference(c).update(technology_updates={"core_thickness": 0.3})
    assert len(results) == 1


def test_as_built_check_that_cannot_compare_warns_without_a_pending_error(registry, monkeypatch):
    # The rebuilt model holds a parameter that the comparison cannot write.
    build = registry("test.pc")
    c = build()

    def unwritable(**kwargs):
        result = build(**kwargs)
        result.add_model(ArmModel(gain=object()), "A")
        return result

    monkeypatch.setitem(ext._component_registry, "test.pc", unwritable)
    with pytest.warns(RuntimeWarning, match="Component 'pc' will not be updated"):
        results = Reference(c).update(technology_updates={"core_thickness": 0.3})
    assert len(results) == 1 and c.models["A"].parametric_kwargs == {"gain": 1}


class OwnUpdateModel(Model):
    def __init__(self, *, gain=1):
        super().__init__(gain=gain)

    def update(self, *args, **kwargs):
        raise AssertionError("the model's own update method is not the one called")


class OwnUpdateLumpedModel(LumpedModel):
    def __init__(self, *, gain=1, port_map=None):
        super().__init__(gain=gain, port_map=port_map)

    def update(self, *args, **kwargs):
        raise AssertionError("the model's own update method is not the one called")


@pytest.mark.parametrize("model_class", [OwnUpdateModel, OwnUpdateLumpedModel])
def test_reference_model_update_calls_the_update_binding(model_class):
    c = Component("c", technology=ext.basic_technology())
    model = model_class()
    c.add_model(model, "A")
    results = Reference(c).update(model_updates={"gain": 5})
    assert [pair[0] for pair in results] == [model] and results[0][1]["gain"] == 1
    assert model.parametric_kwargs["gain"] == 5


def test_technology_chain_refuses_a_reference_cycle(registry, monkeypatch):
    # A rebuild may bring in a reference to the rebuilt component itself.
    build = registry("test.pc")
    c = build()

    def placing_itself(**kwargs):
        result = build(**kwargs)
        result.add(Reference(c))
        return result

    monkeypatch.setitem(ext._component_registry, "test.pc", placing_itself)
    c.update()
    assert c.references[0].component is c
    try:
        with pytest.raises(RuntimeError, match=r"^Reference cycle through component 'pc'\.$"):
            Reference(c).update(technology_updates={"core_thickness": 0.3})
    finally:
        monkeypatch.setitem(ext._component_registry, "test.pc", build)
        c.update()
    assert c.references == []
