import sys
import warnings

import numpy as np
import pytest

from kelvara import PoleResidueMatrix


def dense_response(model, frequencies):
    """The model's S matrix at every frequency as an array (frequency, output, input)."""
    s = model(frequencies)
    inputs = sorted({key[0] for key in s.elements})
    outputs = sorted({key[1] for key in s.elements})
    h = np.zeros((len(frequencies), len(outputs), len(inputs)), dtype=complex)
    for (i, o), values in s.elements.items():
        h[:, outputs.index(o), inputs.index(i)] = values
    return h


def largest_singular_value(model, frequencies):
    return np.linalg.svd(dense_response(model, frequencies), compute_uv=False).max()


def random_model(rng, ports, pairs, real_poles, scale, constant=0.1, symmetric=False):
    """A real model: conjugate pole pairs and real poles, with conjugate residues."""
    upper = -rng.uniform(0.2, 1.0, pairs) + 1j * rng.uniform(0.5, 5.0, pairs)
    half = np.concatenate([-rng.uniform(0.2, 2.0, real_poles) + 0j, upper])
    residues = np.zeros((ports, ports, len(half)), dtype=complex)
    d = np.zeros((ports, ports))
    for o in range(ports):
        for i in range(ports):
            if symmetric and i < o:
                residues[o, i], d[o, i] = residues[i, o], d[i, o]
                continue
            r = (rng.normal(size=len(half)) + 1j * rng.normal(size=len(half))) * scale
            r[:real_poles] = r[:real_poles].real
            residues[o, i], d[o, i] = r, rng.normal() * constant
    complex_poles = np.imag(half) > 0
    poles = np.concatenate([half, half[complex_poles].conj()])
    values = {(f"P{i}@0", f"P{o}@0"): np.concatenate(
        [residues[o, i], residues[o, i][complex_poles].conj(), [d[o, i]]])
        for o in range(ports) for i in range(ports)}
    return PoleResidueMatrix(poles, values, 2 * np.pi), (half, residues, d)


SWEEP = np.linspace(-8, 8, 8001)


def test_single_element_with_two_crossings():
    # H(s) = 2 / (s + 1) at s = −j·h·f: |H| = 1 at h·f = ±√3, above 1 between.
    model = PoleResidueMatrix([-1], {("a@0", "b@0"): [2, 0]}, 1.0)
    assert not model.is_passive()
    assert model.enforce_passivity(np.linspace(-5, 5, 51))
    assert model.is_passive()
    assert largest_singular_value(model, np.linspace(-50, 50, 20001)) <= 1 + 1e-9


def test_check_agrees_with_a_dense_sweep():
    rng = np.random.default_rng(11)
    compared = 0
    for trial in range(40):
        model, _ = random_model(rng, ports=int(rng.integers(1, 4)), pairs=2, real_poles=1,
                                scale=rng.uniform(0.02, 0.6))
        sigma = largest_singular_value(model, SWEEP)
        if abs(sigma - 1) < 0.05:
            continue  # too near the margin for a sampled sweep
        assert model.is_passive() == (sigma < 1), (trial, sigma)
        compared += 1
    assert compared > 20


@pytest.mark.parametrize(
    "poles, feedthrough, passive_before, enforced",
    [
        ([], False, True, True),
        ([], True, True, True),
        ([-1 + 0j], False, False, False),
        ([-1 + 0j], True, False, True),
    ],
)
def test_constant_term_with_unit_singular_value(poles, feedthrough, passive_before, enforced):
    # D = [[0, 1], [1, 0]] has both singular values exactly 1; the pole residues are zero.
    zeros = [0] * len(poles)
    residues = {("a@0", "b@0"): zeros + [1], ("b@0", "a@0"): zeros + [1]}
    model = PoleResidueMatrix(poles, residues, 1.0)
    assert model.is_passive() is passive_before
    assert model.enforce_passivity([0.0, 1.0], feedthrough=feedthrough) is enforced


@pytest.mark.parametrize("real, feedthrough", [(False, False), (False, True), (True, False), (True, True)])
def test_enforcement_makes_random_models_passive(real, feedthrough):
    rng = np.random.default_rng(5)
    model, _ = random_model(rng, ports=3, pairs=2, real_poles=1, scale=0.4)
    assert not model.is_passive()
    original = model.copy()
    assert model.enforce_passivity(np.linspace(-6, 6, 301), real=real, feedthrough=feedthrough)
    assert model.is_passive()
    assert largest_singular_value(model, SWEEP) <= 1 + 1e-9
    assert np.array_equal(model.poles, original.poles)
    if real:
        # Conjugate poles keep conjugate residues; real poles keep real residues.
        for key, values in model.residues.items():
            np.testing.assert_array_equal(values[3:5], np.conj(values[1:3]))
            assert values[0].imag == 0 and (not feedthrough or values[-1].imag == 0)
    if not feedthrough:
        for key, values in model.residues.items():
            assert values[-1] == original.residues[key][-1]


def test_enforcement_effects_on_the_model():
    # Unstable poles are reflected even when the model is passive; the result is passive.
    model = PoleResidueMatrix([0.5 + 1j, -2], {("a@0", "x@0"): [0.01, 0.01, 0.1]}, 1.0)
    assert model.enforce_passivity([1.0])
    assert list(model.poles) == [-0.5 + 1j, -2]
    # Keys (a, x) and (b, y) are written back as the full grid.
    model = PoleResidueMatrix([-1], {("a@0", "x@0"): [0.1, 0], ("b@0", "y@0"): [0.1, 0]}, 1.0)
    assert model.enforce_passivity([1.0])
    assert list(model.residues) == [("a@0", "x@0"), ("a@0", "y@0"), ("b@0", "x@0"), ("b@0", "y@0")]
    assert list(model.residues[("a@0", "y@0")]) == [0, 0]
    # Without residues nothing changes, poles included.
    model = PoleResidueMatrix([1 + 1j], {})
    assert model.is_passive()
    assert model.enforce_passivity([1.0])
    assert list(model.poles) == [1 + 1j]
    # Delays play no part.
    model = PoleResidueMatrix([-1], {("a@0", "b@0"): [2, 0]}, 1.0, delays=1e-3)
    assert not model.is_passive()


def test_real_model_with_unpaired_pole_is_refused():
    residues = {("a@0", "b@0"): [2, 0.5j, 0]}
    model = PoleResidueMatrix([-1 + 1j, -1], residues, 1.0)
    assert not model.enforce_passivity([0.0, 1.0], real=True)
    assert np.array_equal(model.residues[("a@0", "b@0")], residues[("a@0", "b@0")])


@pytest.mark.parametrize(
    "args, error, message",
    [
        (([],), RuntimeError, "Argument 'frequencies' cannot be empty."),
        (([], 0), RuntimeError, "Argument 'frequencies' cannot be empty."),
        (([1.0], 0), ValueError, "Argument 'max_iterations' must be positive."),
        (([1.0], -3), ValueError, "Argument 'max_iterations' must be positive."),
        ((None,), TypeError, "'frequencies' cannot be 'None'."),
    ],
)
def test_enforce_passivity_argument_errors(args, error, message):
    model = PoleResidueMatrix([-1], {("a@0", "b@0"): [2, 0]}, 1.0)
    with pytest.raises(error) as info:
        model.enforce_passivity(*args)
    assert str(info.value) == message


def test_missing_solver_package_raises(monkeypatch):
    monkeypatch.setitem(sys.modules, "osqp", None)
    model = PoleResidueMatrix([-1], {("a@0", "b@0"): [2, 0]}, 1.0)
    with pytest.raises(ImportError):
        model.enforce_passivity([0.0, 1.0])
    # A passive model needs no program and no solver.
    assert PoleResidueMatrix([-1], {("a@0", "b@0"): [0.5, 0]}, 1.0).enforce_passivity([1.0])


def test_check_agrees_with_scikit_rf():
    skrf = pytest.importorskip("skrf")
    from skrf.vectorFitting import VectorFitting

    rng = np.random.default_rng(3)
    frequency = skrf.Frequency.from_f(np.linspace(1, 10, 5), unit="hz")
    outcomes = set()
    for trial in range(10):
        ports = 2 + trial % 2
        model, (half, residues, d) = random_model(rng, ports, pairs=2, real_poles=1,
                                                  scale=0.03 * (trial + 1), symmetric=True)
        # Its model uses exp(+jωt) and stores the poles with Im ≥ 0: at the same poles and
        # residues its response is the conjugate of ours, with the same singular values.
        fit = VectorFitting(skrf.Network(frequency=frequency, s=np.zeros((5, ports, ports))))
        fit.poles = half * 2 * np.pi
        fit.residues = np.array([residues[i, j] * 2 * np.pi for i in range(ports) for j in range(ports)])
        fit.constant_coeff = np.array([d[i, j] for i in range(ports) for j in range(ports)])
        fit.proportional_coeff = np.zeros(ports * ports)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            bands = fit.passivity_test()
        assert model.is_passive() == (len(bands) == 0), trial
        outcomes.add(model.is_passive())
    assert outcomes == {True, False}
