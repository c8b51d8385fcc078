import copy
import json
import warnings

import numpy as np
import pytest
from scipy import interpolate

import kelvara
from kelvara import Interpolator, Properties
from kelvara import extension as ext


def test_linear_single_output():
    f = Interpolator([0, 1, 2], [-1, 1, 1])
    result = f([0, 1.5])
    assert result.dtype == np.float64 and result.tolist() == [-1.0, 1.0]
    value = f(0.5)
    assert type(value) is float and value == 0.0
    assert f(np.float32(0.25)) == -0.5
    assert f(np.array(0.25)) == -0.5


def test_linear_several_outputs():
    f = Interpolator([0, 1, 2], [[-1, 1, 1], [0, -1, -2]])
    result = f([0.5, 1, 3])
    assert result.shape == (2, 3)
    assert result.tolist() == [[0, 1, 1], [-0.5, -1, -3]]
    assert f(0.5).tolist() == [0.0, -0.5]


def test_output_axis_follows_the_form_of_y():
    assert Interpolator([0, 1, 2], [[1, 2, 3]])([0.5, 1.5]).shape == (1, 2)
    assert Interpolator([0, 1, 2], [1, 2, 3])([0.5, 1.5]).shape == (2,)


@pytest.mark.parametrize("seed", range(4))
def test_linear_against_numpy_interp(seed):
    rng = np.random.default_rng(seed)
    xs = np.sort(rng.uniform(-5, 5, 40))
    ys = rng.normal(size=40)
    queries = rng.uniform(-7, 7, 500)
    inside = queries[(queries >= xs[0]) & (queries <= xs[-1])]
    np.testing.assert_allclose(Interpolator(xs, ys)(inside), np.interp(inside, xs, ys), rtol=1e-12, atol=1e-12)
    constant = Interpolator(xs, ys, extrapolation="constant")
    np.testing.assert_allclose(constant(queries), np.interp(queries, xs, ys), rtol=1e-12, atol=1e-12)


def test_equal_samples_are_refused_by_scipy():
    # The spline built for every method refuses repeated coordinates with its own error.
    with pytest.raises(ValueError, match="duplicates"):
        Interpolator([0, 1, 1], [0, 1, 5])


def test_unsorted_samples_are_ordered():
    f = Interpolator([2, 0, 1], [20, 0, 10])
    assert f.x.tolist() == [0, 1, 2]
    assert f.y.tolist() == [0, 10, 20]
    g = Interpolator([1, 0, 2, 0.5], [[1, 2, 3, 4], [1j, 2j, 3j, 4j]])
    assert g.x.tolist() == [0, 0.5, 1, 2]
    assert g.y[0].tolist() == [2, 4, 1, 3]
    assert g.y[1].tolist() == [2j, 4j, 1j, 3j]
    assert g(0.75).tolist() == [2.5, 2.5j]


@pytest.mark.parametrize("x, expected", [(5.0, [4.0, 5.0, 6.0]), (0.0, [0.0, 0.5, 1.0]), (-5.0, [-6.0, -5.0, -4.0])])
def test_single_sample_expansion(x, expected):
    f = Interpolator([x], [7.0])
    np.testing.assert_allclose(f.x, expected)
    assert f.y.tolist() == [7.0, 7.0, 7.0]
    assert f(123.0) == 7.0 and f(-1e9) == 7.0


def test_single_sample_with_two_parameters():
    # The three expanded samples are collinear, which the triangulation behind the
    # multi-parameter interpolation refuses.
    with pytest.raises(Exception, match="Qhull|simplex"):
        Interpolator([[1.0, 0.0]], [3.0])


def test_complex_outputs():
    mag_phase = Interpolator([0, 2], [1 + 0j, -1 + 0j], coords="mag_phase")
    value = mag_phase(1)
    assert isinstance(value, complex)
    assert value == pytest.approx(1j, abs=1e-12)
    assert Interpolator([0, 2], [1 + 0j, -1 + 0j])(1) == 0j
    several = Interpolator([0, 1], [[1, 2], [1j, 2j]])
    result = several([0.5, 1.0])
    assert result.dtype == np.complex128 and result.shape == (2, 2)
    np.testing.assert_allclose(result, [[1.5, 2], [1.5j, 2j]])
    assert several(0.5).tolist() == [1.5, 1.5j]
    scalar = Interpolator([0, 1, 2], [1j, 2, 3j])
    np.testing.assert_allclose(scalar([0.5, 1.5]), [1 + 0.5j, 1 + 1.5j])
    assert scalar.y.dtype == np.complex128


def test_phase_unwrapping_against_numpy():
    angles = np.linspace(0, 12, 30)
    values = 2 * np.exp(1j * angles)
    f = Interpolator(np.arange(30.0), values, coords="mag_phase")
    middle = f(np.arange(29) + 0.5)
    unwrapped = np.unwrap(np.angle(values))
    expected = 2 * np.exp(1j * (unwrapped[:-1] + unwrapped[1:]) / 2)
    np.testing.assert_allclose(middle, expected, atol=1e-12)


def test_two_parameters():
    f = Interpolator([(0, 0), (1, -1), (2, 0)], [10, 20, 30])
    assert f([0.5, -0.5]) == 15.0
    assert f([[0, 0], [1.5, 0]]).tolist() == [10.0, 25.0]
    assert f.x.shape == (3, 2)
    g = Interpolator([(0, 0), (1, -1), (2, 0)], [[10, 20, 30], [1, 2, 3]])
    assert g([0.5, -0.5]).tolist() == [15.0, 1.5]
    assert g([[0, 0], [1.5, 0]]).shape == (2, 2)
    for bad, error, message in [
        (5, TypeError, "'x' must be a sequence."),
        ([], RuntimeError, "'x' must be a non-empty sequence."),
        ([1, 2, 3], RuntimeError, "'x' must have length 2."),
        ([[1, 2, 3]], RuntimeError, "All items in 'x' must have length 2."),
        (["a", "b"], RuntimeError, "All items in 'x' must have length 2."),
    ]:
        with pytest.raises(error) as info:
            f(bad)
        assert str(info.value) == message


def test_constant_extrapolation():
    f = Interpolator([0, 1, 2], [1, 2, 3], extrapolation="constant")
    assert f([-5, 5]).tolist() == [1, 3]
    with pytest.warns(RuntimeWarning, match="Constant extrapolation is only supported for single-parameter"):
        g = Interpolator([(0, 0), (1, -1), (2, 0)], [1, 2, 3], extrapolation="constant")
    assert g.extrapolation == "extrapolate"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            Interpolator([(0, 0), (1, -1), (2, 0)], [1, 2, 3], extrapolation="constant")


SCIPY_METHODS = {
    "barycentric": lambda x, y: interpolate.BarycentricInterpolator(x, y, axis=0),
    "cubicspline": lambda x, y: interpolate.CubicSpline(x, y, axis=0, extrapolate=True),
    "pchip": lambda x, y: interpolate.PchipInterpolator(x, y, axis=0, extrapolate=True),
    "akima": lambda x, y: interpolate.Akima1DInterpolator(x, y, axis=0, method="akima", extrapolate=True),
    "makima": lambda x, y: interpolate.Akima1DInterpolator(x, y, axis=0, method="makima", extrapolate=True),
    "linear": lambda x, y: interpolate.make_interp_spline(x, y, axis=0, k=1),
}


@pytest.mark.parametrize("method", sorted(SCIPY_METHODS))
def test_scipy_methods(method):
    xs = np.linspace(0, 3, 9)
    ys = np.sin(xs) + xs**2
    queries = np.linspace(-0.5, 3.5, 37)
    reference = SCIPY_METHODS[method](xs, ys)(queries)
    f = Interpolator(xs, ys, method=method)
    assert f.method == method
    np.testing.assert_allclose(f(queries), reference, rtol=1e-12, atol=1e-12)
    assert f(1.3) == pytest.approx(float(SCIPY_METHODS[method](xs, ys)(1.3)), rel=1e-12)
    clipped = Interpolator(xs, ys, method=method, extrapolation="constant")
    np.testing.assert_allclose(clipped(queries), SCIPY_METHODS[method](xs, ys)(np.clip(queries, 0, 3)), atol=1e-12)
    complex_values = ys * np.exp(0.3j * xs)
    g = Interpolator(xs, [complex_values, ys], method=method)
    table = np.column_stack([complex_values.real, complex_values.imag, ys])
    expected = SCIPY_METHODS[method](xs, table)(queries)
    result = g(queries)
    np.testing.assert_allclose(result[0], expected[:, 0] + 1j * expected[:, 1], atol=1e-12)
    np.testing.assert_allclose(result[1], expected[:, 2], atol=1e-12)


def test_multidimensional_needs_linear():
    with pytest.raises(ValueError, match=r"^Multidimensional interpolation is only available with 'linear' method\.$"):
        Interpolator([(0, 0), (1, -1), (2, 0)], [1, 2, 3], method="cubicspline")


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (([0, 1], [0, 1]), {"method": "spline"}, ValueError, "Invalid method"),
        (([0, 1], [0, 1]), {"coords": "polar"}, ValueError, "Invalid coords"),
        (([0, 1], [0, 1]), {"extrapolation": "none"}, ValueError, "Invalid extrapolation"),
        (([], [1]), {}, RuntimeError, "Independent variable 'x' cannot be empty."),
        ((5, [1]), {}, TypeError, "'x' must be a sequence."),
        (([[]], [1]), {}, RuntimeError, "Independent variable 'x' must have at least 1 dimension."),
        (([[0, 1], [2]], [1, 2]), {}, RuntimeError, "All samples in 'x' must have the same dimension."),
        (([0, 1], [1, 2, 3]), {}, RuntimeError, "'x' and 'y' must have the same length."),
        (([0, 1], [[1, 2], [1, 2, 3]]), {}, RuntimeError, "Each 'y' value sequence must have the same size as 'x'."),
        (([0, 1], 5), {}, TypeError, "'y' must be a sequence."),
        (([0, 1], [1, 2]), {"parameter_names": 5}, TypeError, "'parameter_names' must be a sequence or None."),
        (([0, 1], [1, 2]), {"parameter_names": ["a", "b"]}, ValueError,
         "'parameter_names' length (2) must match the number of parameters (1)."),
        (([0, 1], [1, 2]), {"parameter_names": [1]}, TypeError, "All items in 'parameter_names' must be strings."),
    ],
)
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        Interpolator(*args, **kwargs)
    assert str(info.value) == message


def test_call_arguments():
    f = Interpolator([0, 1, 2], [1, 2, 3])
    assert f(x=0.5) == 1.5
    for call in (lambda: f(), lambda: f(1, 2), lambda: f(y=1), lambda: f(1, x=2)):
        with pytest.raises(TypeError, match=r"^__call__\(\) takes exactly one argument 'x'\.$"):
            call()
    with pytest.raises(TypeError, match=r"^'x' must be a number or sequence\.$"):
        f(None)
    assert f([]).shape == (0,)


def test_attributes():
    f = Interpolator([0, 1], [[1, 2], [1j, 2j]], method="pchip", coords="mag_phase", parameter_names=["t"])
    assert f.x.tolist() == [0, 1]
    assert isinstance(f.y, list) and f.y[0].dtype == np.float64 and f.y[1].dtype == np.complex128
    assert (f.method, f.coords, f.extrapolation) == ("pchip", "mag_phase", "extrapolate")
    assert f.parameter_names == ("t",)
    f.parameter_names = None
    assert f.parameter_names is None
    f.parameter_names = "u"
    assert f.parameter_names == ("u",)
    f.parameter_names = []
    assert f.parameter_names is None
    for name in ("x", "y", "method", "coords", "extrapolation"):
        with pytest.raises(AttributeError):
            setattr(f, name, None)
    with pytest.raises(TypeError):
        del f.parameter_names
    g = Interpolator([(0, 0), (1, 1), (2, 0)], [1, 2, 3], parameter_names=("a", "b"))
    with pytest.raises(ValueError, match=r"length \(1\) must match the number of parameters \(2\)"):
        g.parameter_names = ("a",)
    assert g.parameter_names == ("a", "b")


def test_text_forms():
    f = Interpolator([0, 1, 2], [[1, 2, 3]])
    assert repr(f) == (
        'Interpolator(x=[0, 1, 2], y=[[1, 2, 3]], method="linear", coords="real_imag", '
        'extrapolation="extrapolate", parameter_names=())'
    )
    assert str(f) == "Interpolator for 1 value with 3 samples"
    assert "y=[1, 2, 3]," in repr(Interpolator([0, 1, 2], [1, 2, 3]))
    g = Interpolator([(0, 1), (2, 3), (4, 0), (6, 7)], [[1, 2, 3, 4], [1j, 2, 3, 4]], parameter_names=["a", "b"])
    assert str(g) == "Interpolator for 2 values with 4 samples and 2 parameters"
    assert repr(g).startswith("Interpolator(x=[[0, 1], [2, 3], [4, 0], [6, 7]], y=[[1, 2, 3, 4], [1j, 2+0j,")
    assert repr(g).endswith('parameter_names=("a", "b"))')


def test_equality_and_copies():
    a = Interpolator([0, 1, 2], [1, 2, 3], parameter_names=["t"])
    b = Interpolator([0, 1, 2], [1, 2, 3], parameter_names=["t"])
    assert a == b and not (a != b)
    assert a != Interpolator([0, 1, 2], [1, 2, 3])
    assert Interpolator([0, 1], [1j, 2]) != Interpolator([0, 1], [1j, 2], coords="mag_phase")
    assert Interpolator([0, 1], [[1, 2]]) != Interpolator([0, 1], [1, 2])
    nan = float("nan")
    assert Interpolator([0, 1], [1, nan], method="barycentric") != Interpolator([0, 1], [1, nan], method="barycentric")
    assert a.__eq__(3) is NotImplemented
    a.properties = Properties(k=1)
    for c in (a.copy(), copy.copy(a), copy.deepcopy(a)):
        assert c == a and c is not a and c._id != a._id
        assert c.properties.k == 1
        assert c(0.5) == 1.5
    cubic = Interpolator([0, 1, 2, 3], [0, 1, 8, 27], method="cubicspline")
    assert cubic.copy()(1.5) == cubic(1.5)


def test_reinitialisation():
    f = Interpolator([0, 1], [0, 1])
    with pytest.raises(ValueError):
        f.__init__([0, 1], [0, 1], method="nope")
    assert f(0.5) == 0.5
    f.__init__([0, 1], [0, 2])
    assert f(0.5) == 1.0


def test_uninitialised_object():
    f = Interpolator.__new__(Interpolator)
    for action in (lambda: f(1), lambda: f.x, lambda: f.copy(), lambda: repr(f)):
        with pytest.raises(RuntimeError):
            action()


def test_cannot_subclass():
    with pytest.raises(TypeError):
        type("Sub", (Interpolator,), {})


def stored_interpolators():
    return [
        Interpolator([0, 1, 2], [1, 2, 3], parameter_names=["t"]),
        Interpolator([0, 1, 3], [[1, 2, 3], [1j, -2, 3 + 1j]], method="pchip", coords="mag_phase",
                     extrapolation="constant"),
        Interpolator([(0, 0), (1, -1), (2, 0)], [10, 20, 30], parameter_names=("a", "b")),
    ]


def test_records_round_trip(tmp_path):
    originals = stored_interpolators()
    originals[0].properties = Properties(k=1)
    path = tmp_path / "interpolators.kvx"
    stream = kelvara.KvxStream(path, "w")
    stream.write(originals)
    stream.close()
    (from_stream,) = kelvara.KvxStream(path).data()
    _, data = ext._export(*originals, filename=None)
    from_store, _ = ext._import(byte_repr=data)
    for read in (from_stream, from_store):
        assert read == originals
        assert read[0].properties.k == 1
        np.testing.assert_allclose(read[1]([0.5, 2, 5]), originals[1]([0.5, 2, 5]))
        assert read[2]([0.5, -0.5]) == 15.0


def test_equal_end_samples_from_a_record_stay_finite():
    # Stored samples are taken as they are: equal coordinates at either end make an empty end
    # interval, beyond which the nearer sample holds.
    _, data = ext._export(Interpolator([0, 1, 2], [1, 2, 3]), filename=None)
    document = json.loads(data)
    (stored,) = [item for item in document["data"].values() if item["type"] == 32]
    for x, y, queries, expected in [
        ([[0], [1], [1]], [[1, 2, 3]], [-1, 0.5, 1, 3], [0, 1.5, 3, 3]),
        ([[0], [0], [1]], [[1, 2, 3]], [-1, 0, 0.5, 2], [1, 2, 2.5, 4]),
        ([[1], [1], [1]], [[1, 2, 3]], [0, 1, 2], [1, 3, 3]),
    ]:
        stored["x"], stored["y"] = x, y
        ((read,), _) = ext._import(byte_repr=json.dumps(document).encode())
        assert read(queries).tolist() == expected


def test_samples_with_a_false_length_end_in_a_clear_error(claims_huge_length):
    with pytest.raises(IndexError):
        Interpolator(claims_huge_length([[0.0], [1.0]]), [1.0, 2.0])
