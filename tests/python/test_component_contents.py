import numpy as np
import pytest
from kelvara import extension as ke

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")

PROCESS = ("Argument {} cannot be processed: arguments must be 2D structures, labels, references, "
           "components, layer tuples, or layer names from this component's technology.")
ITEM = ("Arguments must be 2D structures, labels, references, components, layer tuples, or layer names "
        "from this component's technology.")


def rect(x0, y0, x1, y1):
    return ke.Rectangle((x0, y0), (x1, y1))


def box(component):
    """The bounding box of a component, measured through a reference placed at the origin."""
    low, high = ke.Reference(component).bounds()
    return (*low, *high)


def layer_boxes(component, layers):
    """The box of each layer, measured on filtered copies."""
    result = {}
    for layer in layers:
        copy = component.copy(deep=True)
        copy.filter_layers([layer], True, True)
        copy.filter_label_layers([], True, True)
        result[layer] = box(copy)
    return result


def test_add_walks_layers_and_resets_each_call():
    metal = ke.Component().technology  # the basic technology names a layer "METAL"
    c = ke.Component("c")
    r1, r2, r3, r4 = rect(0, 0, 1, 1), rect(2, 0, 3, 1), rect(4, 0, 5, 1), rect(6, 0, 7, 1)
    assert c.add((1, 0), r1, r2, "METAL", r3) is c
    c.add(r4)
    assert c.structure_count() == 4
    boxes = layer_boxes(c, [(1, 0), (0, 0)])
    assert boxes[(1, 0)] == (0, 0, 3, 1)
    assert boxes[(0, 0)] == (6, 0, 7, 1)
    assert metal is not None


@pytest.mark.parametrize("arguments, text, added", [
    (lambda r: ([r, r],), PROCESS.format(0), 0),
    (lambda r: (r, "NOT A LAYER"), PROCESS.format(1), 1),
    (lambda r: (r, (1, -1)), PROCESS.format(1), 1),
    (lambda r: (r, (2**70, 0)), PROCESS.format(1), 1),
    (lambda r: (r, 3.5), PROCESS.format(1), 1),
    (lambda r: (r, iter([r, 7])), ITEM, 2),
    (lambda r: (r, iter([r, "NOT A LAYER"])), ITEM, 2),
])
def test_add_errors_keep_earlier_arguments(arguments, text, added):
    c = ke.Component("c")
    r = rect(0, 0, 1, 1)
    with pytest.raises(TypeError) as info:
        c.add(*arguments(r))
    assert str(info.value) == text
    assert c.structure_count() == added
    # a conversion error met by the quiet layer test gives way to the caller's own
    assert info.value.__context__ is None


def test_add_keeps_earlier_arguments_exactly():
    c = ke.Component("c")
    r = rect(0, 0, 1, 1)
    with pytest.raises(TypeError):
        c.add(r, iter([r, 7]), r)
    assert c.structure_count() == 2


def test_add_iterators_and_generator_errors():
    c = ke.Component("c")
    r1, r2 = rect(0, 0, 1, 1), rect(1, 1, 2, 2)
    c.add(iter([(3, 0), r1]), r2)
    assert c.structure_count() == 2
    # a layer item changes the layer for the following arguments too
    assert layer_boxes(c, [(3, 0)])[(3, 0)] == (0, 0, 2, 2)

    def failing():
        yield r1
        raise KeyError("stop")

    with pytest.raises(KeyError):
        c.add(failing())
    assert c.structure_count() == 3


@pytest.mark.parametrize("at_end", [False, True])
def test_add_survives_an_iterator_that_empties_the_layer(at_end):
    # The generator drops the layer's list that the argument before it filled, then the list
    # that its own item filled, before its next item or as it ends, before the arguments after it.
    c = ke.Component("c")
    r1, r2, r3, r4 = rect(0, 0, 1, 1), rect(2, 0, 3, 1), rect(4, 0, 5, 1), rect(6, 0, 7, 1)

    def emptying():
        c.remove(r1)
        yield r2
        c.remove(r2)
        if not at_end:
            yield r3

    c.add(r1, emptying(), r4, r4)
    assert c.structure_count() == (2 if at_end else 3)
    assert box(c) == ((6 if at_end else 4), 0, 7, 1)


def test_add_shares_and_labels():
    c = ke.Component("c")
    r = rect(0, 0, 1, 1)
    label = ke.Label("x", (5, 5))
    c.add(r, r, label)
    assert c.structure_count() == 2 and c.label_count() == 1
    r.translate((10, 0))  # shared, not copied
    assert box(c) == (5, 0, 11, 5)
    c.remove(r)
    assert c.structure_count() == 0


def test_cycles_are_refused():
    c = ke.Component("c")
    parent = ke.Component("parent")
    parent.add(c)
    grand = ke.Component("grand").add(parent)
    ref = ke.Reference(grand)
    for placed, text in ((c, "Adding this component would create a dependency cycle."),
                         (grand, "Adding this component would create a dependency cycle."),
                         (ref, "Adding this reference would create a dependency cycle.")):
        with pytest.raises(RuntimeError) as info:
            c.add(placed)
        assert str(info.value) == text
    with pytest.raises(RuntimeError, match="^Adding component would create a dependency cycle.$"):
        c.add(iter([grand]))
    with pytest.raises(RuntimeError, match="^Adding reference would create a dependency cycle.$"):
        c.add(iter([ref]))
    with pytest.raises(RuntimeError, match="^Adding this reference would create a dependency cycle.$"):
        c.add_reference(ref)
    assert box(c) == (0, 0, 0, 0)


def test_add_reference():
    c, leaf = ke.Component("c"), ke.Component("leaf")
    leaf.add(rect(0, 0, 1, 1))
    made = c.add_reference(leaf)
    assert isinstance(made, ke.Reference) and made.component is leaf
    assert np.array_equal(made.origin, [0, 0]) and made.scaling == 1
    # a reference made from a component carries no update dictionaries
    assert made != ke.Reference(leaf)
    ref = ke.Reference(leaf, (5, 0))
    assert c.add_reference(ref) is ref
    assert box(c) == (0, 0, 6, 1)
    with pytest.raises(TypeError, match=r"^'reference' must be an instance of Reference or Component.$"):
        c.add_reference(rect(0, 0, 1, 1))


def test_reference_component_setter_refuses_a_cycle():
    leaf, parent = ke.Component("leaf"), ke.Component("parent")
    ref = parent.add_reference(leaf)
    grand = ke.Component("grand").add(parent)
    for placed in (parent, grand):
        with pytest.raises(RuntimeError, match="^Adding this reference would create a dependency cycle.$"):
            ref.component = placed
        assert ref.component is leaf
    box(grand)  # the hierarchy can still be walked


def test_remove():
    c = ke.Component("c")
    p = rect(0, 0, 1, 1)
    leaf = ke.Component("leaf").add(rect(0, 0, 1, 1))
    c.add((1, 0), p)
    ref = c.add_reference(leaf)
    ref.origin = (10, 10)
    assert c.remove(p, layer=(2, 0)) is c
    assert c.structure_count() == 1
    c.remove(p, ref, layer=(1, 0))  # references go whatever the layer
    assert c.structure_count() == 0 and box(c) == (0, 0, 0, 0)
    c.add(p, p)
    c.remove(iter([p]))
    assert c.structure_count() == 0
    assert c.remove() is c


@pytest.mark.parametrize("args, kwargs, text", [
    ((), {"x": 1}, "'remove()' expects only 'layer' keyword argument."),
    ((), {"layer": None, "x": 1}, "'remove()' expects only 1 keyword argument."),
    (("component",), {}, "Argument 1 cannot be removed from a 2D component."),
    ((iter([3]),), {}, "Object cannot be removed from a 2D component."),
])
def test_remove_errors_remove_nothing(args, kwargs, text):
    c = ke.Component("c")
    p = rect(0, 0, 1, 1)
    c.add(p)
    args = tuple(c if a == "component" else a for a in args)
    with pytest.raises(TypeError) as info:
        c.remove(p, *args, **kwargs)
    assert str(info.value) == text
    assert c.structure_count() == 1


def test_remove_layer_errors():
    c = ke.Component("c").add(rect(0, 0, 1, 1))
    with pytest.raises(ValueError, match="not found"):
        c.remove(layer="NOT A LAYER")
    with pytest.raises(TypeError, match="'layer'"):
        c.remove(layer=1.5)


def test_flatten():
    leaf = ke.Component("leaf").add(rect(0, 0, 1, 1), (2, 0), ke.Label("t", (0, 0)))
    mid = ke.Component("mid")
    mid.add(ke.Reference(leaf, (10, 0), columns=2, spacing=(3, 0)))
    top = ke.Component("top").add(ke.Reference(mid, (0, 5)))
    before = box(top)
    assert top.flatten() is top
    assert box(top) == before
    assert top.structure_count() == 2 and top.label_count() == 2
    assert leaf.structure_count() == 1


@pytest.mark.parametrize("item", [ke.Label("far", (9e13, 0)), rect(9e13, 0, 9e13 + 1, 1)])
def test_flatten_refuses_placements_leaving_the_coordinate_range(item):
    # A label (or shape) whose placed position leaves the coordinate range is refused, not kept
    # where it was, and the component keeps its references and contents.
    leaf = ke.Component("leaf").add((1, 0), rect(0, 0, 1, 1), (2, 0), item)
    top = ke.Component("top").add(ke.Reference(leaf, (-1, 0)), ke.Reference(leaf, (5e12, 0)))
    message = "^The transformed coordinates are outside the coordinate range.$"
    with pytest.raises(RuntimeError, match=message):
        top.flatten()
    assert len(top.references) == 2 and top.structure_count() == 0 and top.label_count() == 0
    with pytest.raises(RuntimeError, match=message):
        top.references[1].transformed_component("placed")
    # In range it flattens as before.
    top.references[1].origin = (-5e12, 0)
    top.flatten()
    assert top.structure_count() + top.label_count() == 4 and not top.references
    if isinstance(item, ke.Label):
        assert sorted(label.origin[0] for label in top.labels[(2, 0)]) == pytest.approx([8.5e13, 9e13 - 1])


def test_remap_and_filter_layers():
    leaf = ke.Component("leaf").add((1, 0), rect(0, 0, 1, 1), (2, 0), rect(5, 5, 6, 6))
    top = ke.Component("top").add((1, 0), rect(10, 10, 11, 11), leaf, ke.Reference(leaf, (20, 0)))
    top.remap_layers({(1, 0): (2, 0), (2, 0): (1, 0)}, include_dependencies=True)
    # placed twice, the leaf is still remapped once, so its layers stay exchanged
    assert layer_boxes(leaf, [(1, 0), (2, 0)]) == {(1, 0): (5, 5, 6, 6), (2, 0): (0, 0, 1, 1)}
    assert layer_boxes(top, [(2, 0)])[(2, 0)] == (0, 0, 21, 11)
    top.remap_layers({(2, 0): (7, 0), (1, 0): (7, 0)})
    top.filter_layers([(7, 0)], False)
    assert top.structure_count() == 0
    leaf.filter_layers([(1, 0)], True)
    assert layer_boxes(leaf, [(1, 0)])[(1, 0)] == (5, 5, 6, 6) and leaf.structure_count() == 1


@pytest.mark.parametrize("call, error, text", [
    (lambda c: c.remap_layers([]), TypeError, "Argument 'layer_map' must be a dictionary."),
    (lambda c: c.remap_layers({(1, 0): "NOPE"}), ValueError, None),
    (lambda c: c.remap_layers({1: (2, 0)}), TypeError, "layer_map keys"),
    (lambda c: c.remap_label_layers({(1, 0): 1}), TypeError, r"layer_map\[\.\.\.\]"),
    (lambda c: c.filter_layers(1, True), TypeError, "Argument 'layers' must be an iterable of layers."),
    (lambda c: c.filter_layers([(1, 0), "NOPE"], True), RuntimeError,
     "All items in 'layers' must be sequences of 2 non-negative integers or existing layer names."),
    (lambda c: c.filter_label_layers([(-1, 0)], False), RuntimeError, "All items in 'layers'"),
])
def test_layer_map_and_filter_errors_change_nothing(call, error, text):
    c = ke.Component("c").add((1, 0), rect(0, 0, 1, 1))
    with pytest.raises(error, match=text):
        call(c)
    assert layer_boxes(c, [(1, 0)])[(1, 0)] == (0, 0, 1, 1)
