import copy
import math

import numpy as np
import pytest

from kelvara import MNAMatrix, Rectangle, Terminal, YMatrix, ZMatrix

TYPES = [(YMatrix, "Y matrix"), (ZMatrix, "Z matrix"), (MNAMatrix, "MNA matrix")]
MATRIX_TYPES = [t for t, _ in TYPES]


@pytest.mark.parametrize("matrix_type, noun", TYPES)
def test_text_forms_of_empty_and_single_terminal_matrices(matrix_type, noun):
    name = matrix_type.__name__
    empty = matrix_type([], {})
    assert repr(empty) == f"{name}(frequencies=[], elements={{}}, terminals={{}})"
    assert str(empty) == f"{noun} with 0 terminals"
    single = matrix_type([1e9], {}, {"x": None})
    assert str(single) == f"{noun} with 1 terminals"
    assert repr(single) == f"{name}(frequencies=[1e+09], elements={{}}, terminals={{'x': None}})"
    assert single.elements == {}
    np.testing.assert_array_equal(single["x", "x"], [0j])


def test_long_form_example():
    matrix = YMatrix([1e9, 2e9], {("in", "in"): [0.01, 0.01], ("in", "out"): [-0.01, -0.01 + 0.0001j]})
    assert repr(matrix) == (
        "YMatrix(frequencies=[1e+09, 2e+09], elements={('in', 'in'): [0.01+0j, 0.01+0j], "
        "('in', 'out'): [-0.01+0j, -0.01+0.0001j]}, terminals={'in': None, 'out': None})")
    assert str(matrix) == "Y matrix with 2 terminals"


@pytest.mark.parametrize("value, text", [
    (0j, "0j"), (complex(-0.0, 3.0), "3j"), (complex(2.0, -0.0), "2+0j"), (2 - 3j, "2-3j"),
    (complex(1.0, math.nan), "1-nanj"),
])
def test_complex_values_in_repr(value, text):
    assert repr(ZMatrix([1.0], {("a", "b"): [value]})) == (
        f"ZMatrix(frequencies=[1], elements={{('a', 'b'): [{text}]}}, terminals={{'a': None, 'b': None}})")


def test_terminals_are_ordered_by_bytes_and_include_names_without_elements():
    matrix = MNAMatrix([1.0], {("b", "a2"): [1]}, {"a10": None, "B": None})
    assert list(matrix.terminals) == ["B", "a10", "a2", "b"]
    assert repr(matrix).endswith("terminals={'B': None, 'a10': None, 'a2': None, 'b': None})")


def bad_terminal():
    return Terminal((1, 0), Rectangle((0, 0), (1, 1)))


@pytest.mark.parametrize("arguments, error, message", [
    (([1.0], {}, []), TypeError, "Argument 'terminals' must be a mapping of terminal names to terminal instances."),
    (([1.0], 5, {1: None}), TypeError, "Keys in 'terminals' must be strings."),
    (([1.0], 5, {"t": 5}), TypeError, "'terminals[t]' must be a Terminal instance or None."),
    (([1.0], [], None), TypeError, "Argument 'elements' must be a mapping of terminal tuples to value arrays."),
    (([1.0], {5: [1]}), TypeError, "Keys in 'elements' must be sequences of 2 strings: terminal1, terminal2."),
    (([1.0], {("a", "b", "c"): [1]}), TypeError,
     "Keys in 'elements' must be sequences of 2 strings: terminal1, terminal2."),
    (([1.0, 2.0], {("a", "b"): [1]}), ValueError,
     "{} elements['a', 'b'] has length 1, but 'frequencies' has length 2: same size expected."),
    ((None, {}), TypeError, None),
])
@pytest.mark.parametrize("matrix_type", MATRIX_TYPES)
def test_constructor_errors(matrix_type, arguments, error, message):
    with pytest.raises(error) as caught:
        matrix_type(*arguments)
    if message is not None:
        assert str(caught.value) == message.format(matrix_type.__name__)


def test_constructor_keeps_the_first_values_of_a_repeated_key():
    matrix = YMatrix([1.0], {("a", "b"): [1], "ab": [2]})
    assert matrix.elements.keys() == {("a", "b")}
    np.testing.assert_array_equal(matrix["a", "b"], [1])


def test_terminal_objects_are_kept_and_names_from_keys_added():
    terminal = bad_terminal()
    matrix = ZMatrix([1.0], {("t", "u"): [1]}, {"t": terminal})
    assert matrix.terminals == {"t": terminal, "u": None}
    assert matrix.terminals["t"] is terminal


def test_failed_second_init_keeps_the_old_content():
    matrix = YMatrix([1e9, 2e9], {("a", "b"): [1, 2j]})
    before = repr(matrix)
    with pytest.raises(ValueError):
        matrix.__init__([1.0], {("c", "c"): [1], ("c", "d"): [1, 2]})
    with pytest.raises(TypeError):
        matrix.__init__([1.0], {("c", "c"): [1]}, {"t": 5})
    assert repr(matrix) == before
    matrix.__init__([3.0], {("c", "c"): [1]})
    assert list(matrix.terminals) == ["c"]
    np.testing.assert_array_equal(matrix.frequencies, [3.0])


@pytest.mark.parametrize("key, expected", [
    (("a", "b"), [1, 2j]), (["a", "b"], [1, 2j]), ("ab", [1, 2j]), (("b", "a"), [0, 0]), (("a", "a"), [0, 0]),
])
def test_subscript(key, expected):
    matrix = YMatrix([1e9, 2e9], {("a", "b"): [1, 2j]})
    value = matrix[key]
    assert value.dtype == np.complex128
    np.testing.assert_array_equal(value, expected)


@pytest.mark.parametrize("key, error, message", [
    (("a", "c"), KeyError, "'c' is not a valid terminal name."),
    (("x", "c"), KeyError, "'x' is not a valid terminal name."),
    ("a", TypeError, "Keys in 'elements' must be sequences of 2 strings: terminal1, terminal2."),
    (5, TypeError, "Keys in 'elements' must be sequences of 2 strings: terminal1, terminal2."),
])
def test_subscript_errors(key, error, message):
    matrix = YMatrix([1e9, 2e9], {("a", "b"): [1, 2j]})
    with pytest.raises(error) as caught:
        matrix[key]
    assert caught.value.args[0] == message


def test_attributes_are_new_arrays_and_dicts():
    matrix = ZMatrix([0.0, 2.99792458e14], {("a", "b"): [1, 2]})
    assert matrix.frequencies is not matrix.frequencies
    np.testing.assert_array_equal(matrix.wavelengths, [math.inf, 1.0])
    elements = matrix.elements
    elements[("a", "b")][0] = 7
    np.testing.assert_array_equal(matrix["a", "b"], [1, 2])
    with pytest.raises(AttributeError):
        matrix.frequencies = [1.0]
    with pytest.raises(TypeError):
        len(matrix)


@pytest.mark.parametrize("matrix_type", MATRIX_TYPES)
def test_equality_copies_and_other_types(matrix_type):
    terminal = bad_terminal()
    matrix = matrix_type([1e9], {("a", "b"): [1 + 1j]}, {"a": terminal})
    matrix.properties.note = 1
    same = matrix_type([1e9], {("a", "b"): [1 + 1j]}, {"a": bad_terminal()})
    assert matrix == same and not matrix != same
    for duplicate in (matrix.copy(), copy.copy(matrix), copy.deepcopy(matrix)):
        assert type(duplicate) is matrix_type
        assert duplicate == matrix and duplicate is not matrix and duplicate._id != matrix._id
        assert duplicate.terminals["a"] is terminal
        assert duplicate.properties.note == 1
    assert matrix != matrix_type([1e9], {("a", "b"): [1 + 1j]})  # None against a terminal
    assert matrix != matrix_type([1e9], {("a", "b"): [1 + 1j]},
                                 {"a": Terminal((2, 0), Rectangle((0, 0), (1, 1)))})
    assert matrix != matrix_type([1e9], {("a", "b"): [1 + 2j]}, {"a": terminal})
    with pytest.raises(TypeError):
        matrix < same
    other_type = next(t for t in MATRIX_TYPES if t is not matrix_type)
    assert matrix != other_type([1e9], {("a", "b"): [1 + 1j]}, {"a": terminal})
    assert matrix.__eq__(other_type([], {})) is NotImplemented


def test_nan_frequency_equals_itself_only():
    matrix = YMatrix([math.nan], {})
    assert matrix == matrix
    assert matrix != YMatrix([math.nan], {})


@pytest.mark.parametrize("elements, expected", [
    ({("a", "b"): [1, 2]}, {("a", "b"): [1, 2], ("b", "a"): [1, 2]}),
    ({("a", "b"): [1, 2], ("b", "a"): [3, 6], ("a", "a"): [5, 7]},
     {("a", "a"): [5, 7], ("a", "b"): [2, 4], ("b", "a"): [2, 4]}),
    ({("a", "B"): [1, 1], ("B", "a"): [3, 3]}, {("B", "a"): [2, 2], ("a", "B"): [2, 2]}),
    ({("a", "b"): [1, 1], ("B", "a"): [3, 3]},
     {("B", "a"): [3, 3], ("a", "B"): [3, 3], ("a", "b"): [1, 1], ("b", "a"): [1, 1]}),
])
def test_force_symmetric(elements, expected):
    matrix = MNAMatrix([1.0, 2.0], elements)
    assert matrix.force_symmetric() is matrix
    result = matrix.elements
    assert list(result) == sorted(expected)
    for key, values in expected.items():
        np.testing.assert_array_equal(result[key], values)
    again = repr(matrix)
    assert repr(matrix.force_symmetric()) == again


def test_uninitialized_matrix_raises_and_types_are_final():
    matrix = ZMatrix.__new__(ZMatrix)
    with pytest.raises(RuntimeError):
        matrix.frequencies
    with pytest.raises(RuntimeError):
        matrix.copy()
    for matrix_type in MATRIX_TYPES:
        with pytest.raises(TypeError):
            type("Sub", (matrix_type,), {})
        assert matrix_type.__module__ == "kelvara"
