import copy
import math

import numpy as np
import pytest

import kelvara
from kelvara import Expression, Properties
from kelvara import extension as ext


def test_single_expression():
    e = Expression("u", "2 * u")
    result = e(1.5)
    assert type(result) is float and result == 3.0
    assert e.expressions == [("unnamed_0", "2 * u")]
    assert e.parameters == ["u"]


def test_named_and_constant_entries():
    e = Expression("u", [("a", 2), ("b", "u^(a - 1)"), "a * b"])
    result = e(3)
    assert isinstance(result, np.ndarray) and result.dtype == np.float64
    assert result.tolist() == [2.0, 3.0, 6.0]
    assert e.expressions == [("a", 2.0), ("b", "u^(a - 1)"), ("unnamed_2", "a * b")]
    assert type(e.expressions[0][1]) is float
    assert str(e) == "a = 2\nb = u^(a - 1)\nunnamed_2 = a * b"
    assert repr(e) == 'Expression(parameter=u, expression=[("a", 2), ("b", "u^(a - 1)"), ("unnamed_2", "a * b")])'


@pytest.mark.parametrize("call", [lambda e: e(1, -1), lambda e: e(1, y=-1), lambda e: e(y=-1, x=1)])
def test_call_forms(call):
    e = Expression(["x", "y"], ["sqrt(x^2 + y^2)", "atan2(y, x)"])
    assert call(e).tolist() == [1.4142135623730951, -0.7853981633974483]


def test_call_errors():
    e = Expression(["x", "y"], "x + y")
    with pytest.raises(KeyError) as info:
        e(1, x=2)
    assert info.value.args[0] == "Parameter 'x' is already set."
    with pytest.raises(KeyError) as info:
        e(z=1)
    assert info.value.args[0] == "'z' is not a valid parameter name."
    with pytest.raises(RuntimeError, match=r"^Expression has only 2 parameters, but 3 arguments were provided\.$"):
        e(1, 2, 3)
    with pytest.raises(TypeError, match=r"^Keyword argument values must be floats\.$"):
        e(x="a")
    with pytest.raises(TypeError):
        e("a")
    assert e(5) == 5.0
    assert e() == 0.0


def test_failed_call_keeps_values():
    e = Expression(["x", "y"], ["x", "y"])
    e(1, 2)
    with pytest.raises(KeyError):
        e(3, q=1)
    assert e.expressions == [("unnamed_0", "x"), ("unnamed_1", "y")]
    assert e(y=7).tolist() == [0.0, 7.0]


def test_no_parameters():
    e = Expression([], "pi")
    assert e() == math.pi
    assert e.parameters == []
    with pytest.raises(KeyError):
        e(x=1)


def test_empty_expression_list():
    e = Expression("x", [])
    result = e(1)
    assert isinstance(result, np.ndarray) and result.shape == (0,)


@pytest.mark.parametrize(
    "parameter, expression, message",
    [
        ("u", ("a", "b", "c"), "Argument 'expression' must be a string, a 2-tuple or a list of those."),
        ("u", [["a"]], "Argument 'expression' must be a string, a 2-tuple or a list of those."),
        ("u", 5, "Argument 'expression' must be a string, a 2-tuple or a list of those."),
        ("u", (1, "u"), "Expression tuples must contain a name string as first item."),
        ("u", ("a", None), "Expression tuples must contain an expression string or float value as second item."),
        (b"u", "u", "Item 'parameter[0]' is not a string."),
        (["u", 3], "u", "Item 'parameter[1]' is not a string."),
        (5, "u", "Argument 'parameter' must be a string or sequence of strings."),
    ],
)
def test_constructor_type_errors(parameter, expression, message):
    with pytest.raises(TypeError) as info:
        Expression(parameter, expression)
    assert str(info.value) == message


def test_tuple_of_two_texts_is_one_named_expression():
    e = Expression("u", ("2*u", "u + 1"))
    assert e.expressions == [("2*u", "u + 1")]


def test_compile_error_keeps_previous_state():
    e = Expression("u", "u + 1")
    with pytest.raises(RuntimeError, match=r'^Compilation error near position 3 in expression "2 \*"\.$'):
        e.__init__("u", "2 *")
    assert e(1) == 2.0
    with pytest.raises(RuntimeError, match="position 1"):
        Expression("u", [("b", "b + 1")])


def test_empty_texts_are_zero_constants():
    e = Expression("u", ["", ("a", "")])
    assert e(4).tolist() == [0.0, 0.0]


def test_equality():
    a = Expression("u", [("a", 2), "a * u"])
    b = Expression("u", [("a", 2), "a * u"])
    assert a == b and not (a != b)
    assert Expression("u", ("a", 2)) != Expression("u", ("a", "2"))
    assert Expression("u", ("a", float("nan"))) != Expression("u", ("a", float("nan")))
    b(3)
    assert a == b  # values of texts take no part
    assert a != Expression("v", [("a", 2), "a * v"])
    assert a.__eq__(1) is NotImplemented
    with pytest.raises(TypeError):
        a < b


def test_copies_are_independent():
    e = Expression("u", [("a", 2), ("b", "u^(a - 1)")])
    e.properties["k"] = 5
    e(3)
    for c in (e.copy(), copy.copy(e), copy.deepcopy(e)):
        assert c == e and c is not e
        assert c._id != e._id
        assert c.properties.k == 5
        assert c(4).tolist() == [2.0, 4.0]
        assert e.expressions == [("a", 2.0), ("b", "u^(a - 1)")]


def test_read_only_attributes():
    e = Expression("u", "u")
    with pytest.raises(AttributeError):
        e.parameters = ["v"]
    with pytest.raises(AttributeError):
        e.expressions = []
    with pytest.raises(TypeError):
        del e.properties
    with pytest.raises(TypeError, match="Value must be an instance of 'Properties'."):
        e.properties = 1
    e.properties = Properties(x=1)
    assert e.properties.x == 1


def test_uninitialised_object():
    e = Expression.__new__(Expression)
    with pytest.raises(RuntimeError):
        e(1)
    with pytest.raises(RuntimeError):
        e.parameters
    with pytest.raises(RuntimeError):
        e.copy()


def test_cannot_subclass():
    with pytest.raises(TypeError):
        type("Sub", (Expression,), {})


def test_deep_nesting_is_a_compile_error():
    with pytest.raises(RuntimeError, match="Compilation error near position"):
        Expression("u", "(" * 100000 + "u")


def test_records_round_trip(tmp_path):
    e = Expression("u", [("a", 2), ("b", "u^(a - 1)"), "a * b"])
    e.properties = Properties(k=1)
    e(3)
    path = tmp_path / "expressions.kvx"
    stream = kelvara.KvxStream(path, "w")
    stream.write(e)
    stream.close()
    (from_stream,) = kelvara.KvxStream(path).data()
    _, data = ext._export(e, filename=None)
    (from_store,), _ = ext._import(byte_repr=data)
    for read in (from_stream, from_store):
        assert read == e and read is not e
        assert read.properties.k == 1
        assert read(4).tolist() == [2.0, 4.0, 8.0]
    assert e(3).tolist() == [2.0, 3.0, 6.0]


def test_not_a_number_entry_survives_the_json_store():
    # The JSON library writes NaN as null; the reader takes null back as NaN.
    expression = kelvara.Expression("x", [("a", float("nan")), "a + x"])
    (back,) = ext._import(byte_repr=ext._export(expression)[1])[0]
    assert math.isnan(back.expressions[0][1])
