import copy
import math

import numpy as np
import pytest

import kelvara
from kelvara import SMatrix
from kelvara import extension as ext

C0 = 299792458000000.0


def one_element(value, frequencies=(1e14,)):
    return SMatrix(list(frequencies), {("A@0", "B@0"): [value] * len(frequencies)})


@pytest.mark.parametrize(
    "value, text",
    [
        (0, "0j"),
        (complex(-0.0, 0.0), "0j"),
        (2j, "2j"),
        (-2j, "-2j"),
        (complex(-0.0, 1.0), "1j"),
        (complex(1.0, -0.0), "1+0j"),
        (0.5 + 0.25j, "0.5+0.25j"),
        (1 - 1j, "1-1j"),
        (complex(1.0, math.nan), "1-nanj"),
        (complex(math.nan, 1.0), "nan+1j"),
        (complex(math.inf, -math.inf), "inf-infj"),
        (123456789 + 1e-7j, "1.23457e+08+1e-07j"),
    ],
)
def test_complex_values_in_repr(value, text):
    assert repr(one_element(value)) == (
        "SMatrix(frequencies=[1e+14], elements={('A@0', 'B@0'): [" + text + "]}, "
        "ports={'A': None, 'B': None})")


@pytest.mark.parametrize(
    "frequencies, elements, expected_repr, expected_str",
    [
        ([], {}, "SMatrix(frequencies=[], elements={}, ports={})", "S matrix with 0 ports"),
        ([2e14], {("P0@0", "P0@0"): [0], ("P0@0", "P1@0"): [1j]},
         "SMatrix(frequencies=[2e+14], elements={('P0@0', 'P0@0'): [0j], ('P0@0', 'P1@0'): [1j]}, "
         "ports={'P0': None, 'P1': None})", "S matrix with 2 ports"),
        ([0.5, 1], {("P@0", "P@0"): [1, 2]},
         "SMatrix(frequencies=[0.5, 1], elements={('P@0', 'P@0'): [1+0j, 2+0j]}, ports={'P': None})",
         "S matrix with 1 ports"),
        ([], {("a", "b"): []}, "SMatrix(frequencies=[], elements={('a', 'b'): []}, "
         "ports={'a': None, 'b': None})", "S matrix with 2 ports"),
    ],
)
def test_text_forms(frequencies, elements, expected_repr, expected_str):
    matrix = SMatrix(frequencies, elements)
    assert repr(matrix) == expected_repr
    assert str(matrix) == expected_str


@pytest.mark.parametrize(
    "name, port",
    [
        ("P0@0", "P0"),
        ("P1@10", "P1"),
        ("a@b@12", "a@b"),
        ("a@0@1", "a@0"),
        ("P@@3", "P@"),
        ("@00", "@00"),
        ("@12", "@12"),
        ("P0@", "P0@"),
        ("P0@x", "P0@x"),
        ("A@B", "A@B"),
        ("Q@1x", "Q@1x"),
        ("P1@-1", "P1@-1"),
        ("P@1@", "P@1@"),
        ("P@ 1", "P@ 1"),
        ("ab", "ab"),
        ("P@18446744073709551615", "P"),
        ("P@18446744073709551616", "P@18446744073709551616"),
        ("P@000018446744073709551615", "P"),
    ],
)
def test_element_keys_name_their_ports(name, port):
    matrix = SMatrix([1.0], {(name, name): [1]})
    assert matrix.ports == {port: None}
    assert matrix[name, name].tolist() == [1]


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ((None, {}), TypeError, "'frequencies' cannot be 'None'."),
        (([1j], {}), RuntimeError, "Expected real values. 'frequencies[0]' is complex."),
        (([1], {}, 5), TypeError, "Argument 'ports' must be a mapping of port names to port instances."),
        (([1], 5, 5), TypeError, "Argument 'ports' must be a mapping of port names to port instances."),
        (([1], {}, {1: None}), TypeError, "Keys in 'ports' must be strings."),
        (([1], 5, {"p": 5}), TypeError, "'ports[p]' must be a port instance or None."),
        (([1], [], {"p": None}), TypeError,
         "Argument 'elements' must be a mapping of port tuples to value arrays."),
        (([1], {5: [1]}), TypeError, "Keys in 'elements' must be sequences of 2 strings: input, output."),
        (([1], {("a", "b", "c"): [1]}), TypeError,
         "Keys in 'elements' must be sequences of 2 strings: input, output."),
        (([1], {("a", 1): [1]}), TypeError, "Keys in 'elements' must be sequences of 2 strings: input, output."),
        (([1], {("a", "b"): None}), TypeError, "'elements['a', 'b']' cannot be 'None'."),
        (([1], {("a", "b"): 5}), TypeError, "'elements['a', 'b']' must be a sequence of numbers."),
        (([1], {("a", "b"): ["x"]}), RuntimeError, "Error parsing item 'elements['a', 'b'][0]'."),
        (([1], {("P0@0", "P1@0"): [1, 2]}), ValueError,
         "elements['P0@0', 'P1@0'] has length 2, but 'frequencies' has length 1: same size expected."),
        (([], {("a", "b"): [1]}), ValueError,
         "elements['a', 'b'] has length 1, but 'frequencies' has length 0: same size expected."),
    ],
)
def test_constructor_errors_in_order(arguments, error, message):
    with pytest.raises(error) as info:
        SMatrix(*arguments)
    assert str(info.value) == message
    # A failed call on an existing matrix leaves its contents as they were.
    matrix = one_element(1j)
    before = repr(matrix)
    with pytest.raises(error):
        matrix.__init__(*arguments)
    assert repr(matrix) == before


def test_constructor_keeps_the_first_values_of_a_repeated_key_and_replaces_on_init():
    matrix = SMatrix([1], {"ab": [1], ("a", "b"): [2]}, ports={"c": None})
    assert matrix.elements.keys() == {("a", "b")}
    assert matrix["a", "b"].tolist() == [1]
    assert list(matrix.ports) == ["a", "b", "c"]
    matrix.__init__([1, 2], {("x@0", "y@0"): np.array([1, 2], dtype=np.int8)})
    assert matrix.frequencies.tolist() == [1, 2]
    assert matrix.elements[("x@0", "y@0")].dtype == np.complex128
    assert list(matrix.ports) == ["x", "y"]


@pytest.mark.parametrize(
    "key, expected",
    [
        (("P0@0", "P1@0"), [1j]),
        (["P0@0", "P1@0"], [1j]),
        (("P1@0", "P0@0"), [0j]),
        (("P0@3", "P0@0"), [0j]),
        (("P0", "P1"), [0j]),
        (("X@0", "P0@0"), KeyError("'X' is not a valid port name.")),
        (("P0@0", "Y@1"), KeyError("'Y' is not a valid port name.")),
        (("X@0", "Y@1"), KeyError("'X' is not a valid port name.")),
        ("ab", KeyError("'a' is not a valid port name.")),
        (5, TypeError("Keys in 'elements' must be sequences of 2 strings: input, output.")),
        (("P0@0",), TypeError("Keys in 'elements' must be sequences of 2 strings: input, output.")),
        ({"P0@0": 1, "P1@0": 2}, TypeError("Keys in 'elements' must be sequences of 2 strings: input, output.")),
    ],
)
def test_subscript(key, expected):
    matrix = SMatrix([1e14], {("P0@0", "P1@0"): [1j]})
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as info:
            matrix[key]
        assert info.value.args == expected.args
    else:
        result = matrix[key]
        assert result.dtype == np.complex128 and result.tolist() == expected


def test_attributes_are_new_objects():
    matrix = SMatrix([C0 / 1.55, 0.0], {("P0@0", "P1@0"): [1j, 2]})
    assert matrix.wavelengths[0] == pytest.approx(1.55, rel=1e-15)
    assert matrix.wavelengths[1] == math.inf
    assert matrix.frequencies.dtype == np.float64
    matrix.frequencies[0] = 0
    matrix.elements[("P0@0", "P1@0")][0] = 0
    assert matrix.frequencies[0] == C0 / 1.55
    assert matrix["P0@0", "P1@0"][0] == 1j
    assert matrix.elements is not matrix.elements
    for name in ("frequencies", "wavelengths", "elements", "ports"):
        with pytest.raises(AttributeError):
            setattr(matrix, name, None)
    with pytest.raises(TypeError):
        len(matrix)
    with pytest.raises(TypeError):
        iter(matrix)


def test_equality_copies_and_other_types():
    matrix = SMatrix([math.nan], {("a", "b"): [1]})
    assert matrix == matrix
    assert matrix != SMatrix([math.nan], {("a", "b"): [1]})
    source = SMatrix([1, 2], {("a", "b"): [1, 2j]}, ports={"c": None})
    for duplicate in (source.copy(), copy.copy(source), copy.deepcopy(source), source.__deepcopy__({})):
        assert duplicate == source and not duplicate != source
        assert duplicate is not source and duplicate._id != source._id
    assert source != SMatrix([1, 2], {("a", "b"): [1, 2j]})
    assert source != SMatrix([1, 2], {("a", "b"): [1, 2j + 1e-16]}, ports={"c": None})
    assert source != SMatrix([1, 3], {("a", "b"): [1, 2j]}, ports={"c": None})
    assert source != SMatrix([1, 2], {("a", "c"): [1, 2j]}, ports={"b": None})
    assert source.__eq__(5) is NotImplemented
    assert (source == 5) is False
    with pytest.raises(TypeError):
        source < source.copy()
    with pytest.raises(TypeError):
        hash(source)


def test_properties_are_copied():
    source = one_element(1)
    source.properties.gain = 1.5
    duplicate = source.copy()
    assert duplicate.properties.gain == 1.5
    duplicate.properties.gain = 2.5
    assert source.properties.gain == 1.5


def test_force_symmetric_mirrors_averages_and_keeps_diagonals():
    matrix = SMatrix([1, 2], {("A@0", "B@0"): [1, 2j], ("A@0", "A@0"): [3, 4], ("B@0", "C@0"): [1, 1],
                              ("C@0", "B@0"): [3, 3j]})
    assert matrix.force_symmetric() is matrix
    elements = matrix.elements
    assert elements[("B@0", "A@0")].tolist() == [1, 2j]
    assert elements[("A@0", "A@0")].tolist() == [3, 4]
    assert elements[("B@0", "C@0")].tolist() == elements[("C@0", "B@0")].tolist() == [2, 0.5 + 1.5j]
    assert len(elements) == 5


def test_apply_time_delay():
    frequencies = np.linspace(1e14, 2e14, 5)
    values = np.exp(1j * np.arange(5))
    matrix = SMatrix(frequencies, {("a", "b"): values})
    assert matrix.apply_time_delay(0) is matrix
    assert matrix["a", "b"].tolist() == values.tolist()
    matrix.apply_time_delay(delay=1e-13)
    expected = values * np.exp(1j * (1e-13 * frequencies) * 2 * np.pi)
    assert np.allclose(matrix["a", "b"], expected, rtol=0, atol=1e-14)
    matrix.apply_time_delay(-1e-13)
    assert np.allclose(matrix["a", "b"], values, rtol=0, atol=1e-14)
    # Full complex multiplication: infinities keep their direction.
    infinite = SMatrix([1.0], {("a", "b"): [complex(math.inf, math.inf)]}).apply_time_delay(0.0)
    assert infinite["a", "b"][0] == complex(math.inf, math.inf)
    empty = SMatrix([], {("a", "b"): []})
    assert empty.apply_time_delay(1.0) is empty
    with pytest.raises(TypeError):
        matrix.apply_time_delay()
    with pytest.raises(TypeError):
        matrix.apply_time_delay("1")


def test_uninitialized_matrix_raises():
    matrix = SMatrix.__new__(SMatrix)
    with pytest.raises(RuntimeError):
        matrix.frequencies
    with pytest.raises(RuntimeError):
        repr(matrix)


def test_type_cannot_be_subclassed():
    with pytest.raises(TypeError):
        type("Sub", (SMatrix,), {})
    assert SMatrix.__module__ == "kelvara" and "SMatrix" in dir(ext)


# ---- Estimates ----

def delayed_matrix(frequencies, delay):
    return SMatrix(frequencies, {("a@0", "b@0"): np.exp(2j * np.pi * frequencies * delay)})


@pytest.mark.parametrize("lossless", [False, True])
@pytest.mark.parametrize(
    "frequencies",
    [np.linspace(190e12, 200e12, 201), np.linspace(0, 2e11, 101), np.linspace(-1e11, 1e11, 101)],
    ids=["optical", "from-zero", "both-sides"],
)
def test_delay_of_a_pure_delay(frequencies, lossless):
    d = 3e-12
    delays = delayed_matrix(frequencies, d).estimate_delays(lossless=lossless)
    assert list(delays) == [("a@0", "b@0")]
    assert delays["a@0", "b@0"] == pytest.approx(d, rel=1e-9)
    advance = delayed_matrix(frequencies, -d).estimate_delays(lossless=lossless)
    assert advance["a@0", "b@0"] == 0.0


def test_delay_of_a_single_frequency_is_nan_and_of_no_elements_empty():
    delays = SMatrix([1e14], {("a", "b"): [1j]}).estimate_delays()
    assert math.isnan(delays["a", "b"])
    assert SMatrix([1, 2], {}).estimate_delays(lossless=True) == {}
    with pytest.raises(TypeError):
        SMatrix([1, 2], {}).estimate_delays(lossless=True, delay=1)


def test_estimated_phase_of_a_first_order_low_pass():
    fc = 1e9
    f = np.logspace(7, 11, 201)
    values = 1 / (1 - 1j * f / fc)
    source = SMatrix(f, {("a@0", "b@0"): values * np.exp(-1j * 0.3)})
    estimate = source.estimate_phase()
    assert estimate is not source
    assert source["a@0", "b@0"].tolist() == (values * np.exp(-1j * 0.3)).tolist()
    result = estimate["a@0", "b@0"]
    assert np.allclose(np.abs(result), np.abs(values), rtol=1e-12)
    # The measured phase of the lowest sample is kept, the rest follows the amplitudes.
    phase = np.angle(result) + 0.3 - np.angle(values[0])
    middle = (f > 1e8) & (f < 1e10)
    assert np.max(np.abs(phase[middle] - np.arctan(f[middle] / fc))) < 0.02


def test_estimated_phase_keeps_single_samples_and_zero_frequency():
    source = SMatrix([-2.0, 0.0, 3.0], {("a", "b"): [1 + 1j, 2j, -3]})
    assert source.estimate_phase()["a", "b"] == pytest.approx([1 + 1j, 2j, -3], abs=1e-15)


def test_subscript_reads_the_current_matrix_when_the_key_reinitialises_it():
    matrix = SMatrix([1e9, 2e9], {("a@0", "b@0"): [1, 2j]})

    class Key:
        def __len__(self):
            return 2

        def __getitem__(self, index):
            if index == 0:
                matrix.__init__([5.0], {("a@0", "b@0"): [7]})
            return ("a@0", "b@0")[index]

    np.testing.assert_array_equal(matrix[Key()], [7])


def test_name_only_ports_compare_equal_on_every_road(tmp_path):
    converted = ext.y_to_s_matrix(ext.YMatrix([1e9], {("a", "a"): [0.02]}))
    values = converted["a@0", "a@0"]
    built = ext.SMatrix([1e9], {("a@0", "a@0"): values}, {"a": None})
    implied = ext.SMatrix([1e9], {("a@0", "a@0"): values})
    assert built == converted and implied == converted
    fitted = ext.PoleResidueMatrix([-1], {("a@0", "a@0"): [1, 0]}, ports={"a": None})
    for matrix in (built, implied, fitted):
        _, data = ext._export(matrix, filename=None)
        (back,), _ = ext._import(byte_repr=data)
        assert back == matrix
        path = tmp_path / "matrix.kvx"
        kelvara.KvxStream(path, "w").write(matrix).close()
        (again,) = kelvara.KvxStream(path).data()
        assert again == matrix
