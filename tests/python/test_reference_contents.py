import numpy as np
import pytest
from kelvara import extension as ke

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")


def spec():
    return ke.PortSpec("wg", 1.0, (-1, 1))


@pytest.fixture
def leaf():
    c = ke.Component("leaf")
    c.add((1, 0), ke.Rectangle((0, 0), (1, 1)), (2, 0), ke.Rectangle((0, 0), (2, 2)), ke.Label("t", (1, 1)))
    c.add_port(ke.Port((0, 0.5), 0, spec()), "P")
    c.add_terminal(ke.Terminal((1, 0), ke.Rectangle((0, 0), (1, 1))), "P")
    c.add_terminal(ke.Terminal((1, 0), ke.Rectangle((0, 0), (0.5, 0.5))), "T")
    return c


def test_repetitions(leaf):
    ref = ke.Reference(leaf, (1, 1), columns=2, rows=3, spacing=(10, 20), s_matrix_kwargs={"a": 1, ("b", 4): 2})
    reps = ref.get_repetition()
    assert len(reps) == 6
    assert all(r.columns == 1 and r.rows == 1 and np.array_equal(r.spacing, [0, 0]) for r in reps)
    assert np.array_equal(reps[4].origin, [1, 41]) and np.array_equal(reps[5].origin, [11, 41])
    assert reps[4].component is leaf
    assert reps[4].s_matrix_kwargs == {"a": 1, "b": 2} and reps[3].s_matrix_kwargs == {"a": 1}
    single = ref.get_repetition(5)
    assert single == reps[5] and single is not reps[5]
    with pytest.raises(RuntimeError, match="^Index larger than the maximum repetition index"):
        ref.get_repetition(6)


@pytest.mark.parametrize("entries, index, expected", [
    ([("width", 0.5), (("width", 1), 0.6)], 0, {"width": 0.5}),
    ([("width", 0.5), (("width", 1), 0.6)], 1, {"width": 0.6}),
    ([(("width", 1), 0.6), ("width", 0.5)], 1, {"width": 0.5}),
    ([(("width", -1), 0.6)], 1, {}),
    ([(("width", 2**80), 0.6)], 1, {}),
])
def test_select_per_instance(leaf, entries, index, expected):
    ref = ke.Reference(leaf, columns=2, component_updates=dict(entries))
    assert ref.get_repetition(index).component_updates == expected


@pytest.mark.parametrize("bad_key", [3, ("width", "1"), ("width", 1, 2), (1, 1)])
def test_select_warns_about_invalid_keys(leaf, bad_key):
    ref = ke.Reference(leaf, columns=2, model_updates={bad_key: 1, "ok": 2})
    with pytest.warns(UserWarning, match="^Invalid key for reference updates or kwargs dictionary: " +
                      repr(bad_key).replace("(", r"\(").replace(")", r"\)") + r"\. Keys must be"):
        single = ref.get_repetition(1)
    assert single.model_updates == {"ok": 2}


def test_select_never_fails_when_warnings_are_errors(leaf):
    import warnings
    ref = ke.Reference(leaf, columns=2, model_updates={3: 1, "ok": 2})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        reps = ref.get_repetition()
    assert [r.model_updates for r in reps] == [{"ok": 2}, {"ok": 2}]


def test_structures_and_labels(leaf):
    mid = ke.Component("mid").add(ke.Reference(leaf, (5, 0)), (1, 0), ke.Rectangle((0, 0), (3, 3)))
    ref = ke.Reference(mid, (0, 10), columns=2, spacing=(100, 0))
    everything = ref.get_structures()
    assert sorted(everything) == [(1, 0), (2, 0)]
    assert len(everything[(1, 0)]) == 4 and len(everything[(2, 0)]) == 2
    assert len(ref.get_structures((1, 0), depth=0)) == 2
    first = ref.get_structures((2, 0))[0]
    assert np.allclose(first.bounds(), [(5, 10), (7, 12)])
    first.translate((1, 1))  # a copy: the component is unchanged
    assert np.allclose(ref.get_structures((2, 0))[0].bounds(), [(5, 10), (7, 12)])
    labels = ref.get_labels()
    assert list(labels) == [(2, 0)] and len(labels[(2, 0)]) == 2
    assert np.allclose(labels[(2, 0)][1].origin, [106, 11])
    assert ref.get_labels((2, 0), 0) == []
    with pytest.raises(ValueError):
        ref.get_structures("NOT A LAYER")


def test_ports_terminals_and_subscript(leaf):
    ref = ke.Reference(leaf, (10, 0), rotation=90)
    port = ref["P"]
    assert isinstance(port, list) and len(port) == 2  # the port first, then the terminal
    assert isinstance(port[0], ke.Port) and isinstance(port[1], ke.Terminal)
    assert np.allclose(port[0].center, [9.5, 0]) and port[0].input_direction == 90
    assert isinstance(ref["T"], ke.Terminal)
    assert ref["missing"] == []
    with pytest.raises(TypeError, match="^Indexing key must be a port or terminal name string.$"):
        ref[0]
    ports = ref.get_ports("P")
    assert len(ports) == 1 and ports[0] == port[0]
    ports[0].center = (0, 0)  # a copy
    assert np.allclose(ref.get_ports("P")[0].center, [9.5, 0])
    assert ref.get_ports("nope") == [] and list(ref.get_ports()) == ["P"]
    assert sorted(ref.get_terminals()) == ["P", "T"] and len(ref.get_terminals("T")) == 1
    array = ke.Reference(leaf, columns=2, rows=3, spacing=(5, 5))
    assert len(array.get_ports("P")) == 6
    assert isinstance(array["T"], list) and len(array["T"]) == 6


@pytest.mark.parametrize("target_direction, turned", [(0, 180), (90, 270), (180, 0), (270, 90)])
def test_connect(leaf, target_direction, turned):
    ref = ke.Reference(leaf, (3, 4))
    target = ke.Port((20, 30), target_direction, spec())
    assert ref.connect("P", target) is ref
    assert ref.rotation % 360 == turned
    assert np.allclose(ref.get_ports("P")[0].center, [20, 30])


def test_connect_errors(leaf):
    ref = ke.Reference(leaf, columns=2)
    target = ke.Port((20, 30), 0, spec())
    with pytest.raises(TypeError) as info:
        ref.connect("P", ke.Component())
    assert str(info.value) == "'to_port' must be an instance of Port"
    for index in (2, -1):
        with pytest.raises(RuntimeError, match="^Index larger than the number of repetitions in this reference.$"):
            ref.connect("P", target, index)
    with pytest.raises(RuntimeError, match=r"^Port not found in this reference's component \(3D ports"):
        ref.connect("T", target)
    assert np.array_equal(ref.origin, [0, 0]) and ref.rotation == 0


def test_connect_warnings_come_after_the_move(leaf):
    import warnings
    ref = ke.Reference(leaf)
    other = ke.Port((20, 30), 0, ke.PortSpec("other", 3.0, (-1, 1), path_profiles=[(1.0, 0, (1, 0))]))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="incompatible specifications"):
            ref.connect("P", other)
    assert np.allclose(ref.get_ports("P")[0].center, [20, 30])


def test_transformed_component(leaf):
    ref = ke.Reference(leaf, (1, 2), columns=2, spacing=(10, 0))
    made = ref.transformed_component("X", repetition_index=1)
    assert isinstance(made, ke.Component) and made.name == "X"
    assert np.allclose(ke.Reference(made).bounds(), [(11, 2), (13, 4)])
    with pytest.raises(ValueError, match="^'repetition_index' cannot be negative.$"):
        ref.transformed_component("X", repetition_index=-1)


@pytest.mark.parametrize("held", [{}, {"model_updates": {"kept": 1}}], ids=["none", "some"])
def test_transformed_component_placements_keep_their_own_dictionaries(leaf, held):
    # The placements of the new component start with the dictionaries of the originals; an
    # assignment to either side afterwards reaches only that side.
    middle = ke.Component("middle")
    original = ke.Reference(leaf, **held)
    middle.add(original)
    placed = ke.Reference(middle, (5, 5)).transformed_component("moved").references[0]
    assert placed.model_updates == original.model_updates
    placed.component_updates = {"placed": 1}
    placed.model_updates = {"placed": 2}
    original.s_matrix_kwargs = {"original": 3}
    assert original.component_updates == {} and original.model_updates == held.get("model_updates", {})
    assert placed.s_matrix_kwargs == {} and placed.component_updates == {"placed": 1}
