import copy
import sys
import types
import warnings

import pytest
import zentrel
import kelvara
from kelvara import extension
from kelvara.extension import Component, Port, PortSpec, RandomVariable, Rectangle, Technology, Terminal

TECHNOLOGY = extension.basic_technology()


@pytest.fixture(autouse=True)
def default_technology(restore_config):
    restore_config.default_technology = TECHNOLOGY
    yield


def test_construction_and_text_forms():
    component = Component()
    assert component.name == ""
    assert str(component) == "Unnamed Component"
    assert repr(component).startswith('Component(name="", technology=')
    assert component.technology is TECHNOLOGY
    assert Component("x", None).technology is TECHNOLOGY
    named = Component(name='a "b"', technology=TECHNOLOGY)
    assert str(named) == 'Component "a "b""'
    # The component's text holds the technology's one-line core form, not its multi-line repr.
    assert repr(named).startswith('Component(name="a "b"", technology=Technology(name="Basic Technology", '
                                  'version="2.0.0", layers={"METAL": LayerSpec(')
    with pytest.raises(TypeError, match="Argument 'technology' must be a Technology instance or None."):
        Component("x", 5)
    with pytest.raises(TypeError):
        Component(5)


def test_name_pda_id_and_technology():
    component = Component("a")
    component.name = "héllo"
    component._pda_id = "pda-7"
    assert (component.name, component._pda_id) == ("héllo", "pda-7")
    with pytest.raises(TypeError):
        component.name = 3
    with pytest.raises(TypeError):
        component._pda_id = None
    assert (component.name, component._pda_id) == ("héllo", "pda-7")
    other = Technology("", "", {}, [], {}, zentrel.Medium())
    component.technology = other
    assert component.technology is other
    with pytest.raises(TypeError, match="Value must be an instance of Technology."):
        component.technology = "basic"
    assert component.technology is other


def test_copies():
    component = Component("top")
    component.add_port(Port((0, 0), 0, "Strip"))
    component.add_terminal(Terminal((1, 0), Rectangle((0, 0), (1, 1))), add_structure=True)
    component.properties.size = 3
    for result in (component.copy(), copy.copy(component), component.copy(True, True),
                   copy.deepcopy(component), component.__deepcopy__(None), component.__deepcopy__(memo={})):
        assert result == component
        assert result is not component
        assert result._id != component._id
        assert result.properties.size == 3
    assert component.copy().technology is component.technology
    assert component.copy(copy_technology=True).technology is not component.technology
    assert copy.deepcopy(component).technology == component.technology
    assert copy.deepcopy(component).technology is not component.technology


def test_copies_and_equality_with_port_spec_objects():
    spec = PortSpec("Offset core", 0.5, (0, 0.22), path_profiles={"core": (0.5, 0.2, (1, 0))})
    component = Component("top")
    component.add_port([Port((0, 0), 0, spec), Port((5, 0), 180, spec)])
    for result in (copy.copy(component), copy.deepcopy(component), component.copy(deep=True)):
        assert result == component
        first, second = result["P0"], result["P1"]
        assert first is not component["P0"]
        # The copied ports share one copy of the specification they shared.
        assert first.spec is second.spec
        assert first.spec is not spec and first.spec == spec
    same = Component("top")
    same.add_port({"P0": Port((0, 0), 0, spec.copy()), "P1": Port((5, 0), 180, spec.copy())})
    assert same == component
    mirrored = PortSpec("Offset core", 0.5, (0, 0.22), path_profiles={"core": (0.5, -0.2, (1, 0))})
    same["P1"].spec = mirrored
    assert same != component and not (same == component)


def test_deepcopy_memo_must_be_a_dict():
    component = Component("top")
    with pytest.raises(TypeError, match="Deepcopy memo must be a dictionary."):
        component.__deepcopy__([])
    with pytest.raises(TypeError, match="Deepcopy memo must be a dictionary."):
        component.__deepcopy__(memo=5)


def test_failed_deepcopy_drops_the_memo_entry():
    component = Component("top")
    component.parametric_kwargs = {"bad": Uncopyable()}
    memo = {id(component): "stale"}
    with pytest.raises(ValueError, match="no copies"):
        component.__deepcopy__(memo)
    assert id(component) not in memo


def test_deep_copies_find_the_component_and_technology_copies_in_the_memo():
    component = Component("top")
    component.parametric_kwargs = {"self": component, "nested": [component], "value": [1]}
    for result in (copy.deepcopy(component), component.copy(deep=True)):
        kwargs = result.parametric_kwargs
        assert kwargs["self"] is result
        assert kwargs["nested"][0] is result
        assert kwargs["value"] == [1]
        assert kwargs["value"] is not component.parametric_kwargs["value"]
    # A shallow copy shares the keyword arguments, which still name the source.
    assert component.copy().parametric_kwargs["self"] is component

    # The caller's memo receives the component and technology copies, so a later deep copy in the
    # same call reuses them.
    component.parametric_kwargs = {"self": component, "technology": component.technology}
    memo = {}
    result, technology = copy.deepcopy([component, component.technology], memo)
    assert memo[id(component)] is result
    assert technology is result.technology
    assert technology is not component.technology
    assert result.parametric_kwargs["technology"] is technology


def test_deep_copy_holds_parametric_values_that_python_code_replaces_meanwhile():
    component = Component("top")

    class Replacing:
        def __deepcopy__(self, memo):
            component.random_variables = []
            component.parametric_kwargs = {}
            garbage = [[i] * 3 for i in range(1000)]  # reuses freed memory
            return garbage and Replacing()

    variables = [RandomVariable("x", value=1.0) for _ in range(3)]
    component.random_variables = list(variables)
    component.parametric_kwargs = {"r": Replacing()}
    del variables
    result = copy.deepcopy(component)
    # The copy holds the values as they stood when it started.
    assert [v.name for v in result.random_variables] == ["x"] * 3
    assert list(result.parametric_kwargs) == ["r"]
    assert component.random_variables == [] and component.parametric_kwargs == {}


class Uncopyable:
    def __deepcopy__(self, memo):
        raise ValueError("no copies")


def test_counts():
    component = Component("top")
    assert (component.structure_count(), component.label_count()) == (0, 0)
    component.add_terminal([Terminal((1, 0), Rectangle((0, 0), (1, 1))),
                            Terminal((2, 0), Rectangle((0, 0), (1, 1)))], add_structure=True)
    assert (component.structure_count(), component.label_count()) == (2, 0)


def test_replace_technology_by_identity():
    first = extension.basic_technology()
    equal_but_distinct = extension.basic_technology()
    assert first == equal_but_distinct
    replacement = Technology("", "", {}, [], {}, zentrel.Medium())
    component = Component("top", first)
    assert component.replace_technology(replacement, equal_but_distinct) is component
    assert component.technology is first
    component.replace_technology(replacement, old_technology=first)
    assert component.technology is replacement
    component.replace_technology(first)
    assert component.technology is first
    with pytest.raises(TypeError, match="Argument 'new_technology' must be a Technology."):
        component.replace_technology(5, 6)
    with pytest.raises(TypeError, match="Argument 'old_technology' must be a Technology or None."):
        component.replace_technology(replacement, 6)
    assert component.technology is first


def test_tree_view_calls_the_package_helper():
    component = Component("top")
    tree = component.tree_view()
    assert isinstance(tree, kelvara._Tree)
    assert tree.component is component and str(tree) == 'Component "top"'
    # The caller's arguments reach the helper unchanged, the documented keywords included.
    tree = component.tree_view(True, interactive=True)
    assert tree.by_reference and tree.interactive
    with pytest.raises(TypeError):
        component.tree_view(unknown=1)


def install_notebook(monkeypatch, bundle):
    package = types.ModuleType("kelvara._live_viewer")
    package.__path__ = []
    notebook = types.ModuleType("kelvara._live_viewer.notebook")
    notebook.notebook_bundle = bundle
    monkeypatch.setitem(sys.modules, "kelvara._live_viewer", package)
    monkeypatch.setitem(sys.modules, "kelvara._live_viewer.notebook", notebook)


def test_mimebundle_without_the_notebook_module_is_none():
    assert Component("top")._repr_mimebundle_() is None
    assert Component("top")._repr_mimebundle_(include=["a"], exclude=None) is None


def raise_value_error(component):
    raise ValueError("drawing failed")


def raise_interrupt(component):
    raise KeyboardInterrupt


def raise_exit(component):
    raise SystemExit(3)


def test_mimebundle_calls_the_notebook_helper(monkeypatch):
    seen = []
    install_notebook(monkeypatch, lambda component: seen.append(component) or {"text/plain": "x"})
    component = Component("top")
    assert component._repr_mimebundle_(1, 2, x=3) == {"text/plain": "x"}
    assert seen == [component]
    install_notebook(monkeypatch, raise_value_error)
    assert component._repr_mimebundle_() is None
    install_notebook(monkeypatch, 5)
    assert component._repr_mimebundle_() is None


@pytest.mark.parametrize("bundle, error", [(raise_interrupt, KeyboardInterrupt), (raise_exit, SystemExit)])
def test_mimebundle_lets_interrupts_through(monkeypatch, bundle, error):
    install_notebook(monkeypatch, bundle)
    with pytest.raises(error):
        Component("top")._repr_mimebundle_()


def test_parametric_attributes():
    component = Component("top")
    component.parametric_function = "make"
    component.parametric_kwargs = {"width": 1}
    assert component.parametric_function == "make"
    assert component.parametric_kwargs == {"width": 1}
