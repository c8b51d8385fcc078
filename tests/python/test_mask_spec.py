import copy
import math

import numpy as np
import pytest
import shapely
from shapely import affinity

import kelvara
from kelvara import MaskSpec

COORDINATES = "Coordinates and lengths must be finite numbers within the coordinate range."
A, B, C = MaskSpec((1, 0)), MaskSpec((2, 0)), MaskSpec((3, 0))
BOUNDS_REPR = "MaskSpec(operand1=[], operand2=[], operation='+')"

# Parsing reads quoted names in the default technology, made on first use.
pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")


@pytest.mark.parametrize("build, text, representation", [
    (lambda: A + B, "(1, 0) + (2, 0)",
     "MaskSpec(operand1=[MaskSpec((1, 0)), MaskSpec((2, 0))], operand2=[], operation='+')"),
    (lambda: A * B, "(1, 0) * (2, 0)",
     "MaskSpec(operand1=[MaskSpec((1, 0))], operand2=[MaskSpec((2, 0))], operation='*')"),
    (lambda: A ^ B, "(1, 0) ^ (2, 0)",
     "MaskSpec(operand1=[MaskSpec((1, 0))], operand2=[MaskSpec((2, 0))], operation='^')"),
    (lambda: A - B - C, "(1, 0) - ((2, 0) + (3, 0))",
     "MaskSpec(operand1=[MaskSpec((1, 0))], operand2=[MaskSpec((2, 0)), MaskSpec((3, 0))], operation='-')"),
    (lambda: (1, 0) - B, "(1, 0) - (2, 0)",
     "MaskSpec(operand1=[MaskSpec((1, 0))], operand2=[MaskSpec((2, 0))], operation='-')"),
    (lambda: [2, 0] * A, "(2, 0) * (1, 0)",
     "MaskSpec(operand1=[MaskSpec((2, 0))], operand2=[MaskSpec((1, 0))], operation='*')"),
    (lambda: A + A, "(1, 0)", "MaskSpec((1, 0))"),
    (lambda: A ** 0.1, "(1, 0)**0.1", "MaskSpec((1, 0), dilation=0.1)"),
    (lambda: A ** -0.1, "(1, 0)**(-0.1)", "MaskSpec((1, 0), dilation=-0.1)"),
    (lambda: A ** 0.1 ** 1, "(1, 0)**0.1", "MaskSpec((1, 0), dilation=0.1)"),
    (lambda: (A ** 0.1) ** 0.2, "(1, 0)**0.3", "MaskSpec((1, 0), dilation=0.3)"),
    (lambda: (A ** 0.1) ** -0.2, "((1, 0)**0.1)**(-0.2)",
     "MaskSpec(operand1=[MaskSpec((1, 0), dilation=0.1)], operand2=[], operation='+', dilation=-0.2)"),
    (lambda: A - B ** 0.1, "(1, 0) - (2, 0)**0.1",
     "MaskSpec(operand1=[MaskSpec((1, 0))], operand2=[MaskSpec((2, 0), dilation=0.1)], operation='-')"),
    (lambda: -A, "() - (1, 0)",
     f"MaskSpec(operand1=[{BOUNDS_REPR}], operand2=[MaskSpec((1, 0))], operation='-')"),
    (lambda: -(-A), "(1, 0)", "MaskSpec((1, 0))"),
    (lambda: -(A ** 0.5), "() - (1, 0)**0.5",
     f"MaskSpec(operand1=[{BOUNDS_REPR}], operand2=[MaskSpec((1, 0), dilation=0.5)], operation='-')"),
    (lambda: -(A * B), "() - ((1, 0) * (2, 0))",
     f"MaskSpec(operand1=[{BOUNDS_REPR}], operand2=[MaskSpec(operand1=[MaskSpec((1, 0))], "
     "operand2=[MaskSpec((2, 0))], operation='*')], operation='-')"),
    (lambda: -(A - B - C), "() - ((1, 0) - ((2, 0) + (3, 0)))", None),
    (lambda: -MaskSpec([MaskSpec()], [A, B], "-", 0.25), "((1, 0) + (2, 0))**(-0.25)",
     "MaskSpec(operand1=[MaskSpec((1, 0)), MaskSpec((2, 0))], operand2=[], operation='+', dilation=-0.25)"),
    (lambda: A + B + C, "((1, 0) + (2, 0)) + (3, 0)", None),
    (lambda: (A - B) ** 0.5 + C, "((1, 0) - (2, 0))**0.5 + (3, 0)", None),
    (lambda: MaskSpec(A, translation=(1, 2)), "(1, 0)@(1, 2)", "MaskSpec((1, 0), translation=(1, 2))"),
    (lambda: MaskSpec([A, B], [C], "*", -0.25, (0.5, -1)), "(((1, 0) + (2, 0)) * (3, 0))**(-0.25)@(0.5, -1)",
     "MaskSpec(operand1=[MaskSpec((1, 0)), MaskSpec((2, 0))], operand2=[MaskSpec((3, 0))], operation='*', "
     "dilation=-0.25, translation=(0.5, -1))"),
])
def test_operator_texts(build, text, representation):
    mask = build()
    assert str(mask) == text
    if representation is not None:
        assert repr(mask) == representation
    # The parser keeps the structure, except that it flattens nested unions.
    if not text.startswith("((1, 0) + (2, 0)) +"):
        assert MaskSpec.parse(text) == mask


def test_operators_do_not_change_operands():
    left = MaskSpec((1, 0), dilation=0.1)
    before = repr(left)
    for result in (left + B, left - B, left * B, left ^ B, left ** 0.2, -left):
        assert isinstance(result, MaskSpec) and result is not left
    chain = left - B
    chain - C
    assert repr(left) == before and str(chain) == "(1, 0)**0.1 - (2, 0)"
    difference = A - B
    longer = difference - C
    assert str(difference) == "(1, 0) - (2, 0)" and str(longer) == "(1, 0) - ((2, 0) + (3, 0))"
    accumulated = MaskSpec((1, 0))
    accumulated += B
    assert str(accumulated) == "(1, 0) + (2, 0)"


@pytest.mark.parametrize("operation", [
    lambda: A + 1, lambda: A * "NO_SUCH_LAYER", lambda: (1, -1) - A, lambda: A ^ None, lambda: A + [1, 2, 3],
])
def test_operator_errors(operation):
    with pytest.raises(RuntimeError, match=r"^Operation can only be performed between MaskSpec instances and layers\.$"):
        operation()


@pytest.mark.parametrize("operation", [lambda: A ** "x", lambda: A ** None, lambda: 2 ** A])
def test_dilation_operator_errors(operation):
    with pytest.raises(RuntimeError,
                       match=r"^Dilation operation can only be performed between MaskSpec instances and a number\.$"):
        operation()


@pytest.mark.parametrize("amount", [math.nan, math.inf, 1e15])
def test_dilation_operator_refuses_non_finite(amount):
    with pytest.raises(ValueError, match=COORDINATES):
        A ** amount


def test_constructor_forms():
    layer = MaskSpec((1, 0))
    assert layer.layer == (1, 0) and layer.operand1 == [] and layer.operation == "+"
    assert MaskSpec([1, 0]) == layer
    for bounds in (MaskSpec(), MaskSpec(None, None, "-", 1.0, (1, 2)), MaskSpec(None, None, "-", math.nan, "not read")):
        assert repr(bounds) == BOUNDS_REPR and bounds.layer is None
    kept = MaskSpec([], translation=(1, 2))
    assert repr(kept) == "MaskSpec(operand1=[], operand2=[], operation='+', translation=(1, 2))"
    assert MaskSpec(operand2=(1, 0)) == layer and MaskSpec(operand2=(1, 0), operation="-") == layer
    assert repr(MaskSpec(operand2=(1, 0), operation="-")) == "MaskSpec((1, 0))"
    listed = MaskSpec([(1, 0), A], (2, 0), "-")
    assert str(listed) == "(1, 0) - (2, 0)"
    generated = MaskSpec((m for m in (A, B)), operation="*")
    assert str(generated) == "(1, 0) + (2, 0)"


@pytest.mark.parametrize("dilation", [
    lambda: MaskSpec(A, dilation=0.29),
    lambda: A ** 0.29,
    lambda: MaskSpec.parse("(1, 0)**0.29"),
])
def test_dilation_rounds_half_away_from_zero(dilation):
    mask = dilation()
    assert mask.dilation == 0.29
    assert str(mask) == "(1, 0)**0.29"
    mask.dilation = 0.29
    assert mask.dilation == 0.29
    assert str(MaskSpec(A, dilation=0.000005)) == "(1, 0)**1e-05"
    assert str(MaskSpec(A, dilation=-0.000005)) == "(1, 0)**(-1e-05)"


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(operand1=None, operand2=(1, 0)), TypeError,
     "Operands must be either a layer, a MaskSpec, or an iterable of those."),
    (dict(operand1=(1, 0), operand2=None), TypeError,
     "Operands must be either a layer, a MaskSpec, or an iterable of those."),
    (dict(operand1=5), TypeError, "Operands must be either a layer, a MaskSpec, or an iterable of those."),
    (dict(operand1=[A, 5]), TypeError, "All items in 'operands' must be MaskSpec instances or layers."),
    (dict(operand1=[A, (1, -1)]), TypeError, "All items in 'operands' must be MaskSpec instances or layers."),
    (dict(operand1=A, operation="**"), ValueError, "Argument 'operation' must be one of '+', '*', '-', or '^'."),
    (dict(operand1=None, operation=""), ValueError, "Argument 'operation' must be one of '+', '*', '-', or '^'."),
    (dict(operand1=A, operation="+\0"), ValueError, "Argument 'operation' must be one of '+', '*', '-', or '^'."),
    (dict(operand1=A, translation=3), TypeError, "'translation' must be a sequence of 2 numbers."),
    (dict(operand1=A, translation=(0, math.nan)), ValueError, COORDINATES),
    (dict(operand1=A, dilation=math.nan), ValueError, COORDINATES),
    (dict(operand1=A, dilation=math.inf), ValueError, COORDINATES),
    (dict(operand1=A, translation=(1e15, 0)), ValueError, COORDINATES),
])
def test_constructor_errors(kwargs, error, message):
    mask = MaskSpec(B, dilation=0.5)
    with pytest.raises(error) as info:
        mask.__init__(**kwargs)
    assert str(info.value) == message
    assert repr(mask) == "MaskSpec((2, 0), dilation=0.5)"


def test_members():
    difference = MaskSpec([A, B], C, "-", 0.25, (1, 2))
    operands = difference.operand1
    assert [str(m) for m in operands] == ["(1, 0)", "(2, 0)"]
    operands[0].dilation = 5
    assert str(difference.operand1[0]) == "(1, 0)"
    assert difference.translation.tolist() == [1, 2] and difference.dilation == 0.25
    difference.operand2 = [(4, 0), (5, 0)]
    assert [m.layer for m in difference.operand2] == [(4, 0), (5, 0)]
    difference.operation = "^"
    assert difference.operation == "^"
    difference.translation = 3j
    assert difference.translation.tolist() == [0, 3]
    union = MaskSpec([A, C])
    union.operand2 = B
    assert str(union) == "(1, 0) + (3, 0) + (2, 0)" and union.operand2 == []
    single = MaskSpec([A, B])
    single.operand1 = [C]
    assert repr(single) == "MaskSpec((3, 0))"
    single = MaskSpec([A, B], dilation=0.5)
    single.operand1 = A ** 0.25
    assert repr(single) == "MaskSpec((1, 0), dilation=0.75)"


def test_layers_and_translation_queries():
    assert (-A).get_layers() == {(1, 0)}
    assert (A - B - C ** 0.5).get_layers() == {(1, 0), (2, 0), (3, 0)}
    assert MaskSpec().get_layers() == set()
    translated = MaskSpec([MaskSpec(A, translation=(1, 0)), B])
    assert translated.uses_translation()
    assert not (A + B).uses_translation()
    assert MaskSpec(A, translation=(0, 1)).uses_translation()


def test_format_with_layer_names():
    mask = MaskSpec((0, 0)) * (1, 0)
    assert mask.format({(0, 0): "A"}) == "'A' * (1, 0)"
    assert mask.format({(0, 0): "A", (1, 0): "B"}) == "'A' * 'B'"
    assert mask.format({(0, 0): "it's"}) == "\"it's\" * (1, 0)"
    assert mask.format({}, technology=5) == "(0, 0) * (1, 0)"
    assert mask.format(layer_names={}) == str(mask)


def test_format_with_names_that_change_while_read(clears_when_read):
    class Key(clears_when_read):
        __hash__ = object.__hash__

    names = {}
    names[Key(names, (0, 0))] = "A"
    assert (MaskSpec((0, 0)) * (1, 0)).format(names) == "'A' * (1, 0)"


@pytest.mark.parametrize("names, error, message", [
    ([((0, 0), "A")], TypeError, "Argument 'layer_names' must be a dictionary."),
    ({(0, 0, 0): "A"}, TypeError, "Argument 'layer_names' must be a dictionary mapping layer tuples to strings."),
    ({(0, 0): 1}, TypeError, "Argument 'layer_names' must be a dictionary mapping layer tuples to strings."),
    ({5: "A"}, TypeError, "Argument 'layer_names' must be a dictionary mapping layer tuples to strings."),
    ({(0, -1): "A"}, RuntimeError, "Error converting item 1 from layer sequence to positive integer."),
    ({("x", 0): "A"}, RuntimeError, "Error converting item 0 from layer sequence to positive integer."),
])
def test_format_errors(names, error, message):
    with pytest.raises(error) as info:
        A.format(names)
    assert str(info.value) == message


def test_names_of_the_technology():
    technology = kelvara.basic_technology()
    text = MaskSpec.parse("('WG_CORE' + 'WG_CLAD') ** -0.1", technology)
    assert text.dilation == -0.1
    assert text.format(technology=technology) == "('WG_CORE' + 'WG_CLAD')**(-0.1)"
    with pytest.raises(RuntimeError):
        MaskSpec.parse("'NO_SUCH_LAYER'", technology)
    complement = MaskSpec.parse("-(0, 0) * (10, 0)")
    assert complement == (-MaskSpec((0, 0))) * (10, 0)
    with pytest.raises(RuntimeError, match=r"^Failed parsing expression <\(1, 0\) \+> at position"):
        MaskSpec.parse("(1, 0) +")
    with pytest.raises(TypeError, match="Argument 'technology' must be a Technology instance or None."):
        MaskSpec.parse("(1, 0)", 5)
    with pytest.raises(TypeError, match="Argument 'technology' must be a Technology instance or None."):
        A.format(technology=5)


def test_equality_copies_and_hash():
    assert A + B == B + A
    assert A * B != B * A
    assert (A == (1, 0)) is False and A != "x"
    with pytest.raises(TypeError):
        hash(A)
    mask = MaskSpec([A, B], C, "-", 0.25)
    mask.properties.note = 1
    for duplicate in (mask.copy(), copy.copy(mask), copy.deepcopy(mask)):
        assert duplicate == mask and duplicate is not mask and duplicate._id != mask._id
    with pytest.raises(TypeError):
        type("Sub", (MaskSpec,), {})


# ---- Parsing the text of random masks gives the same region ----

def region(mask, layout, bounds):
    """The region of a mask over a layout, built independently with shapely."""
    if mask.layer is not None:
        shape = layout.get(mask.layer, shapely.Polygon())
    else:
        first = [region(m, layout, bounds) for m in mask.operand1]
        second = [region(m, layout, bounds) for m in mask.operand2]
        if not first and not second:
            shape = bounds
        elif not second or not first:
            shape = shapely.union_all(first or second)
        else:
            a, b = shapely.union_all(first), shapely.union_all(second)
            shape = {"+": a.union, "*": a.intersection, "-": a.difference, "^": a.symmetric_difference}[
                mask.operation](b)
    if mask.dilation:
        shape = shape.buffer(mask.dilation, join_style="mitre", mitre_limit=10)
    dx, dy = mask.translation
    return affinity.translate(shape, dx, dy) if dx or dy else shape


def random_mask(rng, depth):
    if depth == 0 or rng.random() < 0.25:
        return MaskSpec((int(rng.integers(1, 4)), 0))
    choice = int(rng.integers(7))
    first = random_mask(rng, depth - 1)
    if choice == 5:
        return -first
    if choice == 6:
        return first ** float(rng.choice([0.1, 0.25, 0.5]))
    second = random_mask(rng, depth - 1)
    return [first + second, first * second, first - second, first ^ second, first - second - first][choice]


def random_layout(rng):
    layout = {}
    for layer in (1, 2, 3):
        boxes = [shapely.box(*(lambda x, y: (x, y, x + rng.integers(1, 6), y + rng.integers(1, 6)))(
            *rng.integers(0, 10, 2))) for _ in range(3)]
        layout[(layer, 0)] = shapely.union_all(boxes)
    return layout


@pytest.mark.parametrize("seed", range(40))
def test_parse_of_text_gives_the_same_region(seed):
    rng = np.random.default_rng(seed)
    mask = random_mask(rng, 4)
    parsed = MaskSpec.parse(str(mask))
    assert str(MaskSpec.parse(str(parsed))) == str(parsed)
    for _ in range(2):
        layout = random_layout(rng)
        bounds = shapely.box(*shapely.union_all(list(layout.values())).bounds)
        expected = region(mask, layout, bounds)
        found = region(parsed, layout, bounds)
        assert expected.symmetric_difference(found).area < 1e-9, str(mask)


def test_masks_nested_past_the_shared_bound_are_refused():
    # Every walk over a mask (copies, comparison, text, records) follows a thousand levels: masks
    # built from Python stay within them, by operators, the constructor and the operand setters.
    message = "^Mask specification nested too deeply: more than 1000 levels.$"
    mask = MaskSpec((1, 0))
    for i in range(999):
        mask = mask * (i + 2, 0) if i % 2 else mask - (i + 2, 0)
    assert copy.deepcopy(mask) == mask and repr(mask).count("MaskSpec(") == 1999
    with pytest.raises(ValueError, match=message):
        mask * (5000, 0)
    with pytest.raises(ValueError, match=message):
        MaskSpec([mask], [(1, 0)], "*")
    outer = MaskSpec([(1, 0)], [(2, 0)], "*")
    with pytest.raises(ValueError, match=message):
        outer.operand1 = [mask]
    assert outer.operand1 == [MaskSpec((1, 0))]
