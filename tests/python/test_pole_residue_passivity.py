import os
import sys
import warnings

import numpy as np
import pytest

from kelvara import PoleResidueMatrix, SMatrix, pole_residue_fit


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
    if enforced:
        assert model.enforce_passivity([0.0, 1.0], feedthrough=feedthrough)
    else:
        with pytest.warns(RuntimeWarning, match=r"largest singular value reached: 1\)"):
            assert not model.enforce_passivity([0.0, 1.0], feedthrough=feedthrough)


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
    with pytest.warns(RuntimeWarning, match="Passivity enforcement failed"):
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


@pytest.mark.parametrize("scale", [1, 1e3, 1e6, 1e9, 1e12])
def test_same_result_at_every_frequency_scale(scale):
    # One model in units apart by `scale` (poles, residues and frequencies scaled together): the
    # same correction in normalised units, and a passive result by the check at that unit.
    def enforced(unit, **options):
        model = PoleResidueMatrix([(-1 + 5j) * unit, (-1 - 5j) * unit], {("a@0", "a@0"): [1.5 * unit, 1.5 * unit, 0]})
        assert not model.is_passive()
        assert model.enforce_passivity(np.linspace(-10, 10, 101) * unit, max_iterations=50, **options)
        assert model.is_passive()
        assert largest_singular_value(model, np.linspace(-10, 10, 4001) * unit) < 1
        return model.residues[("a@0", "a@0")] / [unit, unit, 1]

    for options in ({}, {"real": True, "feedthrough": True}):
        np.testing.assert_allclose(enforced(scale, **options), enforced(1, **options), rtol=1e-6, atol=1e-9)


def measured(name):
    """S parameters (frequency, output, input) of one of scikit-rf's measured files, conjugated
    into our exp(-i 2 pi f t) convention, and the frequencies; "4-port" joins two of them."""
    skrf = pytest.importorskip("skrf")
    import skrf.data

    if name == "4-port":
        (a, f), (b, _) = measured("ring slot.s2p"), measured("line.s2p")
        s = np.zeros((len(f), 4, 4), dtype=complex)
        s[:, :2, :2], s[:, 2:, 2:] = a, b
        return s, f
    network = skrf.Network(os.path.join(os.path.dirname(skrf.data.__file__), name))
    return np.conj(network.s), network.f


def fitted(name, poles, **options):
    s, f = measured(name)
    ports = [f"P{k}@0" for k in range(s.shape[1])]
    data = SMatrix(f, {(i, o): s[:, b, a] for a, i in enumerate(ports) for b, o in enumerate(ports)})
    model, error = pole_residue_fit(data, min_poles=poles, max_poles=poles, real=True, feedthrough=True,
                                    rms_error_tolerance=0, silence_warnings=True, **options)
    return model, error, data


def skrf_bands(model, ports):
    """scikit-rf's passivity test of our model: its exp(+j omega t) model with the conjugate
    response (poles and residues conjugated, the poles with Im >= 0 kept, h = 2 pi)."""
    from skrf.vectorFitting import VectorFitting
    import skrf

    names = [f"P{k}@0" for k in range(ports)]
    factor = 2 * np.pi / model.frequency_scaling
    keep = model.poles.imag <= 0
    fit = VectorFitting(skrf.Network(frequency=skrf.Frequency.from_f([1, 2], unit="hz"),
                                     s=np.zeros((2, ports, ports))))
    fit.poles = np.conj(model.poles[keep]) * factor
    residues = model.residues
    fit.residues = np.array([np.conj(residues[(names[j], names[i])][:-1][keep]) * factor
                             for i in range(ports) for j in range(ports)])
    fit.constant_coeff = np.array([residues[(names[j], names[i])][-1].real for i in range(ports) for j in range(ports)])
    fit.proportional_coeff = np.zeros(ports * ports)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return len(fit.passivity_test())


# Pole counts that leave the fit not passive (all but the ring slot's), kept small for the time.
MEASURED = [("ring slot.s2p", 12), ("ntwk1.s2p", 8), ("tee.s3p", 10), ("line.s2p", 20), ("open.s2p", 4),
            ("4-port", 12)]


@pytest.mark.parametrize("name, poles", MEASURED)
def test_measured_files_are_made_passive(name, poles):
    model, error, data = fitted(name, poles, passive=False)
    f = data.frequencies
    ports = len({key[0] for key in data.elements})
    peak_before = largest_singular_value(model, np.linspace(0, 2 * f[-1], 2001))
    enforced = model.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # success gives no warning
        assert enforced.enforce_passivity(f, real=True, feedthrough=True)
    assert enforced.is_passive()
    assert skrf_bands(enforced, ports) == 0
    assert largest_singular_value(enforced, np.linspace(0, 2 * f[-1], 2001)) <= min(1, max(peak_before, 1 - 1e-4))
    # The change is the smallest that makes the model passive: measured against the data it
    # stays within the violation it removes (the largest singular value above one) plus the
    # margins, and a passive model is not changed at all.
    growth = enforced.get_rms_error(data) - error
    assert growth <= max(peak_before - 1, 0) + 1e-3
    if model.is_passive():
        # Only D is rebuilt from its singular value decomposition.
        for key, values in model.residues.items():
            np.testing.assert_allclose(enforced.residues[key], values, rtol=1e-12, atol=1e-14)

    # The fitting function with enforcement: never a larger singular value than without.
    passive, passive_error, _ = fitted(name, poles, passive=True)
    assert passive.is_passive()
    assert passive == enforced and passive_error == enforced.get_rms_error(data)
    assert largest_singular_value(passive, np.linspace(0, 2 * f[-1], 2001)) <= max(peak_before, 1)


def test_failed_enforcement_leaves_the_model_unchanged():
    # One iteration cannot make the line's 20-pole fit passive: False, a warning naming the
    # largest singular value reached, and the model as it was, unstable poles included.
    model, error, data = fitted("line.s2p", 20, passive=False)
    poles = model.poles.copy()
    poles[0] = -poles[0].conj()  # an unstable pole, reflected inside the call
    model = PoleResidueMatrix(poles, model.residues, model.frequency_scaling)
    original = model.copy()
    with pytest.warns(RuntimeWarning) as record:
        assert not model.enforce_passivity(data.frequencies, max_iterations=1, real=True, feedthrough=True)
    message = str(record[-1].message)
    assert message.startswith("Passivity enforcement failed: result is not passive (largest singular value reached: ")
    assert float(message.split("reached: ")[1].split(")")[0]) > 1
    assert model == original and np.array_equal(model.poles, poles)


def install_solver(monkeypatch, solve):
    """Replaces the `osqp` package by a stand-in whose programs end as `solve` says."""

    class Program:
        def setup(self, *args, **kwargs):
            self.variables = args[0].shape[0]

        def solve(self, raise_error=True):
            return solve(self.variables)

    stand_in = type(sys)("osqp")
    stand_in.OSQP = Program
    monkeypatch.setitem(sys.modules, "osqp", stand_in)


def infeasible(variables):
    """What the solver answers for an infeasible program: status 3 and placeholder values."""
    info = type("Info", (), {"status_val": 3})()
    return type("Result", (), {"info": info, "x": np.full(variables, np.nan)})()


def not_passive_data():
    """Data of the model 2 / (s + 1) (scaled to hertz), which no passive model matches."""
    f = np.linspace(0, 2, 41)
    return SMatrix(f, {("a@0", "b@0"): 2 / (1 - 1j * f)})


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError])
def test_solver_interruption_propagates(monkeypatch, error):
    def solve(variables):
        raise error("stopped inside the solver")

    install_solver(monkeypatch, solve)
    data = not_passive_data()
    # The interruption comes out of the fit (with given poles and while searching pole counts) as
    # it is, never as a SystemError.
    for options in ({"initial_poles": [-1.0]}, {"min_poles": 1, "max_poles": 2}):
        with pytest.raises(error, match="stopped inside the solver"):
            pole_residue_fit(data, **options)
    # The method's model is left as it was, its unstable pole included.
    model = PoleResidueMatrix([1.0], {("a@0", "b@0"): [2, 0]}, 1.0)
    original = model.copy()
    with pytest.raises(error, match="stopped inside the solver"):
        model.enforce_passivity([0.0, 1.0])
    assert model == original and list(model.poles) == [1.0]


def test_solver_failure_returns_the_unenforced_fit(monkeypatch):
    install_solver(monkeypatch, infeasible)
    data = not_passive_data()
    for options in ({"initial_poles": [-1.0]}, {"min_poles": 1, "max_poles": 1}):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            enforced, enforced_error = pole_residue_fit(data, rms_error_tolerance=0, passive=True, **options)
            plain, plain_error = pole_residue_fit(data, rms_error_tolerance=0, passive=False, **options)
        messages = [str(w.message) for w in caught if "tolerance not reached" not in str(w.message)]
        assert messages == ["Passivity enforcement failed: result is not passive."]
        assert enforced == plain and enforced_error == plain_error
        assert not enforced.is_passive()
    # The method: False, a warning, the model as it was.
    model = PoleResidueMatrix([1.0], {("a@0", "b@0"): [2, 0]}, 1.0)
    original = model.copy()
    with pytest.warns(RuntimeWarning, match="Passivity enforcement failed: result is not passive"):
        assert not model.enforce_passivity([0.0, 1.0])
    assert model == original and list(model.poles) == [1.0]


def test_failure_is_reported_although_the_unstable_model_passes_the_check(monkeypatch):
    # The check ignores stability: the model with its unstable pole passes it, while the
    # reflected model (where the two resonances add up) is not passive. A failed enforcement
    # leaves the unstable model, and the failure is what counts, not the check.
    install_solver(monkeypatch, infeasible)
    model = PoleResidueMatrix([0.1 + 1j, -0.1 + 1j], {("a@0", "b@0"): [0.08, 0.08, 0]})
    original = model.copy()
    assert model.is_passive()
    with pytest.warns(RuntimeWarning, match="Passivity enforcement failed: result is not passive"):
        assert not model.enforce_passivity(np.linspace(-1, 1, 41), max_iterations=1)
    assert model == original
