import math
import warnings

import numpy as np
import pytest

from kelvara import PoleResidueMatrix, SMatrix, pole_residue_fit

TWO_PI = 2 * math.pi


def response(poles, residues, frequencies, constant=0.0):
    """Rational response in the s = -i 2 pi f convention."""
    s = -1j * TWO_PI * np.asarray(frequencies, dtype=float)
    return constant + sum(r / (s - p) for p, r in zip(poles, residues))


# Four conjugate pairs and one real pole between 100 MHz and 10 GHz.
PAIR_POLES = [TWO_PI * complex(-0.05 * w, -w) for w in (3e8, 1e9, 2.5e9, 6e9)]
REAL_POLES = [TWO_PI * -2e9]


def real_poles_and_residues(pairs, reals, scale):
    poles, residues = [], []
    for i, p in enumerate(PAIR_POLES[:pairs]):
        r = abs(p) * scale * complex(0.3 + 0.1 * i, 0.05 * i - 0.1)
        poles += [p, p.conjugate()]
        residues += [r, r.conjugate()]
    for p in REAL_POLES[:reals]:
        poles.append(p)
        residues.append(abs(p) * scale * 0.4)
    return poles, residues


def real_s_matrix(pairs=4, reals=0, frequencies=None, constant=0.0):
    if frequencies is None:
        frequencies = np.geomspace(1e8, 1e10, 200)
    elements = {}
    for n, key in enumerate([("P0@0", "P0@0"), ("P0@0", "P1@0"), ("P1@0", "P0@0"), ("P1@0", "P1@0")]):
        poles, residues = real_poles_and_residues(pairs, reals, 0.1 + 0.05 * n)
        elements[key] = response(poles, residues, frequencies, constant * (n + 1))
    return SMatrix(frequencies, elements)


def sorted_poles(poles):
    return sorted(np.asarray(poles), key=lambda p: (round(p.imag, 3), p.real))


def scaled_back(model):
    return np.asarray(model.poles) * TWO_PI / model.frequency_scaling


def quiet_fit(*args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return pole_residue_fit(*args, **kwargs)


@pytest.mark.parametrize("real", [False, True])
@pytest.mark.parametrize("feedthrough", [False, True])
def test_search_fits_a_rational_response(real, feedthrough):
    data = real_s_matrix(pairs=4, reals=1, constant=0.2 if feedthrough else 0.0)
    model, error = pole_residue_fit(data, max_poles=12, real=real, feedthrough=feedthrough, passive=False,
                                    rms_error_tolerance=1e-9)
    assert isinstance(model, PoleResidueMatrix)
    assert error < 1e-9
    assert error == pytest.approx(model.get_rms_error(data), rel=1e-6, abs=1e-14)
    # The search stops at the first pole count within the tolerance: the data's own nine poles.
    assert len(model.poles) == 9
    expected, _ = real_poles_and_residues(4, 1, 1)
    np.testing.assert_allclose(sorted_poles(scaled_back(model)), sorted_poles(expected), rtol=1e-6)
    assert model.frequency_scaling == pytest.approx(1e-8)
    assert len(model.ports) == 0 and model.delays == {}
    for values in model.residues.values():
        assert len(values) == 10
        if not feedthrough:
            assert values[-1] == 0


def test_no_relocation_returns_the_scaled_initial_poles():
    data = real_s_matrix(frequencies=np.linspace(1e9, 3e9, 41))
    initial = [-TWO_PI * complex(1e6, 1e9), -TWO_PI * complex(2e6, 2e9), -TWO_PI * complex(3e6, 3e9)]
    model, _ = quiet_fit(data, initial_poles=initial, max_iterations=0, passive=False)
    assert model.frequency_scaling == pytest.approx(1e-9)
    np.testing.assert_allclose(sorted(model.poles, key=abs), [-1e-3 - 1j, -2e-3 - 2j, -3e-3 - 3j], rtol=1e-12)


# Frequencies whose smallest value is 1/2π: h = 2π, so unrelocated poles come back unscaled.
UNIT_FREQUENCIES = np.arange(1, 21) / TWO_PI
REFLECTED = "Initial poles with positive real part are anti-causal"
COMPLETED = "If 'real=True', 'initial_poles' must come in conjugate pairs. Adding conjugates of provided ones."


@pytest.mark.parametrize(
    "initial, real, stable, expected, messages",
    [
        ([1 + 2j], False, True, [-1 + 2j], [REFLECTED]),
        ([1 + 2j], False, False, [1 + 2j], []),
        ([-1 + 2j], True, True, [-1 + 2j, -1 - 2j], [COMPLETED]),
        ([-1 + 2j, -1 - 2j], True, True, [-1 + 2j, -1 - 2j], []),
        ([1 + 2j, -1 - 2j, -3], True, True, [-1 + 2j, -1 - 2j, -3], []),
        ([1 + 2j, -3 + 0j], True, True, [-1 + 2j, -1 - 2j, -3], [REFLECTED, COMPLETED]),
        ([-2 + 0j, -3 + 0j], True, True, [-2, -3], []),
    ],
)
def test_given_poles(initial, real, stable, expected, messages):
    data = SMatrix(UNIT_FREQUENCIES, {("a@0", "b@0"): response([-1 + 2j], [1], UNIT_FREQUENCIES)})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model, _ = pole_residue_fit(data, initial_poles=initial, max_iterations=0, real=real, stable=stable,
                                    passive=False, rms_error_tolerance=1e300)
    assert len(caught) == len(messages)
    assert all(str(w.message).startswith(m) for w, m in zip(caught, messages))
    assert all(w.category is RuntimeWarning for w in caught)
    assert model.frequency_scaling == pytest.approx(TWO_PI)
    np.testing.assert_allclose(sorted_poles(model.poles), sorted_poles(expected), rtol=1e-14)


@pytest.mark.parametrize(
    "real, feedthrough, limit", [(False, False, 5), (False, True, 4), (True, False, 8), (True, True, 8)]
)
def test_pole_limits(real, feedthrough, limit):
    frequencies = np.linspace(1e9, 2e9, 10)
    data = SMatrix(frequencies, {("a@0", "b@0"): response([-1e9 - 8e9j], [1e9], frequencies)})
    options = dict(real=real, feedthrough=feedthrough, passive=False, rms_error_tolerance=0.0)
    with pytest.warns(RuntimeWarning) as caught:
        model, _ = pole_residue_fit(data, min_poles=40, max_poles=50, max_iterations=2, **options)
    assert str(caught[0].message) == f"'max_poles' can be at most {limit} due to the number of frequencies (10)."
    assert len(model.poles) == limit
    poles = [complex(-1 - n, 1 + n) for n in range(limit // 2)] * 2
    poles = [p if i < limit // 2 else p.conjugate() for i, p in enumerate(poles)]
    model, _ = quiet_fit(data, initial_poles=poles + [-50.0] * (limit % 2), max_iterations=0, **options)
    assert len(model.poles) == limit
    with pytest.raises(RuntimeError, match=rf"^The number of poles \({limit + 2}\) must be at most {limit} for 10 "
                                           r"frequencies\.$"):
        quiet_fit(data, initial_poles=poles + [-50.0, -60.0] + [-50.0] * (limit % 2), **options)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="'max_poles' can be at most"):
            pole_residue_fit(data, max_poles=50, **options)
        pole_residue_fit(data, max_poles=50, silence_warnings=True, **options)


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (dict(s_matrix=[1]), TypeError, "Argument 's_matrix' must be an SMatrix instance."),
        (dict(min_poles=-1), ValueError,
         "Arguments 'min_poles', 'max_poles', 'max_iterations', and 'max_stale_iterations' cannot be negative."),
        (dict(max_stale_iterations=-1, delays="bad"), ValueError, "cannot be negative."),
        (dict(initial_poles=None), TypeError, "'initial_poles' cannot be 'None'."),
        (dict(delays=None), TypeError,
         "Argument 'delays' must be a mapping of port tuples to values, a single number, or 'auto'."),
        (dict(delays="manual"), TypeError, "Argument 'delays' must be a mapping"),
        (dict(delays=[1e-9]), TypeError, "Argument 'delays' must be a mapping"),
        (dict(delays=-1e-9), ValueError, "Delays cannot be negative."),
        (dict(delays={("a@0", "b@0"): "x"}), RuntimeError, "Error parsing item 'delays['a@0', 'b@0']'."),
        (dict(delays={("a@0", "b@0"): -1.0}), ValueError,
         "Delays cannot be negative (negative value in 'delays['a@0', 'b@0']')."),
        (dict(delays={("a@0",): 1.0}), TypeError, "Keys in 'elements' must be sequences of 2 strings: input, output."),
        (dict(min_poles=3, max_poles=2, frequencies=[1e9]), TypeError, "'min_poles' cannot be greater than 'max_poles'."),
        (dict(frequencies=[1e9]), ValueError, "At least 2 frequencies are required."),
        (dict(frequencies=[1e9], initial_poles=[-1 + 2j]), RuntimeError,
         "The number of poles (1) must be at most 0 for 1 frequencies."),
        (dict(elements={}), RuntimeError, "Cannot fit an S matrix without elements."),
    ],
)
def test_argument_errors(arguments, error, message):
    frequencies = arguments.pop("frequencies", [1e9, 2e9, 3e9, 4e9])
    elements = arguments.pop("elements", {("a@0", "b@0"): np.ones(len(frequencies))})
    s_matrix = arguments.pop("s_matrix", SMatrix(frequencies, elements))
    with pytest.raises(error) as info:
        pole_residue_fit(s_matrix, passive=False, silence_warnings=True, **arguments)
    assert message in str(info.value)


def test_delays():
    frequencies = np.geomspace(1e8, 1e10, 60)
    delay = 2e-10
    poles, residues = real_poles_and_residues(2, 1, 0.2)
    base = response(poles, residues, frequencies)
    data = SMatrix(frequencies, {("a@0", "b@0"): base * np.exp(2j * math.pi * frequencies * delay),
                                 ("b@0", "a@0"): base})
    options = dict(passive=False, real=True, min_poles=5, max_poles=5, rms_error_tolerance=0.0)
    for omitted in ({}, {"delays": 0}, {"delays": 0.0}):
        assert quiet_fit(data, **options, **omitted)[0].delays == {}
    model, error = quiet_fit(data, delays={("a@0", "b@0"): delay, ("x@0", "y@0"): 1.0}, **options)
    assert model.delays == {("a@0", "b@0"): delay, ("x@0", "y@0"): 1.0}
    assert error < 1e-10
    assert model.get_rms_error(data) < 1e-10
    model, _ = quiet_fit(data, delays=1e-12, **options)
    assert model.delays == {("a@0", "b@0"): 1e-12, ("b@0", "a@0"): 1e-12}
    model, _ = quiet_fit(data, delays="auto", **options)
    assert model.delays == pytest.approx(data.estimate_delays(lossless=True))


# Faults mended: a search in which no fit is ever accepted used to return an empty model as a
# result, silently with silence_warnings.
@pytest.mark.parametrize("silence", [False, True])
def test_search_without_an_accepted_fit_raises(silence):
    frequencies = np.linspace(1e9, 2e9, 10)
    values = np.ones(10, dtype=complex)
    values[3] = np.nan
    data = SMatrix(frequencies, {("a@0", "b@0"): values})
    with pytest.raises(RuntimeError, match="no attempted fit had a finite RMS error"):
        pole_residue_fit(data, passive=False, max_poles=3, silence_warnings=silence)
    clean = SMatrix(frequencies, {("a@0", "b@0"): np.ones(10)})
    with pytest.raises(RuntimeError, match="'rms_error_tolerance' must be below the largest finite number"):
        pole_residue_fit(clean, passive=False, max_poles=3, rms_error_tolerance=math.inf, silence_warnings=silence)


def test_tolerance_warning():
    frequencies = np.linspace(1e9, 2e9, 10)
    data = SMatrix(frequencies, {("a@0", "b@0"): np.cos(frequencies / 1e8)})
    with pytest.warns(RuntimeWarning, match=r"^Desired RMS error tolerance not reached: [0-9.e-]+\.$"):
        _, error = pole_residue_fit(data, passive=False, max_poles=1, rms_error_tolerance=1e-12)
    assert error > 1e-12
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pole_residue_fit(data, passive=False, max_poles=1, rms_error_tolerance=1e-12, silence_warnings=True)


# Independent check: the same data and the same numbers of real and complex poles fitted by
# scikit-rf, which uses exp(+i omega t) and so is fed the conjugate of our samples.
@pytest.mark.parametrize("pairs, reals", [(4, 0), (3, 1)])
def test_against_scikit_rf(pairs, reals):
    skrf = pytest.importorskip("skrf")
    from skrf.vectorFitting import VectorFitting

    frequencies = np.geomspace(1e8, 1e10, 200)
    data = real_s_matrix(pairs=pairs, reals=reals, frequencies=frequencies, constant=0.1)
    count = 2 * pairs + reals
    model, ours = pole_residue_fit(data, min_poles=count, max_poles=count, real=True, feedthrough=True,
                                   passive=False, rms_error_tolerance=0.0, silence_warnings=True)

    dense = np.zeros((len(frequencies), 2, 2), dtype=complex)
    for (a, b), values in data.elements.items():
        dense[:, int(b[1]), int(a[1])] = np.conj(values)
    network = skrf.Network(frequency=skrf.Frequency.from_f(frequencies, unit="hz"), s=dense)
    peer = VectorFitting(network)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        peer.vector_fit(n_poles_real=reals, n_poles_cmplx=pairs, init_pole_spacing="log", fit_constant=True)
    theirs = peer.get_rms_error()
    print(f"RMS error: ours {ours:.3e}, scikit-rf {theirs:.3e}")
    assert ours < 1e-10 or ours < 10 * theirs, (ours, theirs)
    # Their poles are the conjugates of ours: the same set, of which they keep one member per pair.
    mine = [p for p in scaled_back(model) if p.imag >= 0]
    np.testing.assert_allclose(sorted_poles(mine), sorted_poles(peer.poles), rtol=1e-6)


@pytest.mark.parametrize("gain, real", [(0.15, True), (0.15, False), (3.0, True)])
def test_passivity_is_enforced_by_default(gain, real):
    data = real_s_matrix(pairs=4, reals=1)
    data = SMatrix(data.frequencies, {key: gain * values for key, values in data.elements.items()})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model, error = pole_residue_fit(data, real=real, max_poles=12)
        given, given_error = pole_residue_fit(data, initial_poles=PAIR_POLES[:2], real=real, silence_warnings=True)
    assert model.is_passive() and given.is_passive()
    # The error reported is that of the enforced model.
    assert error == model.get_rms_error(data)
    assert given_error == given.get_rms_error(data)
    messages = [str(w.message) for w in caught]
    if gain < 1:
        assert error < 1e-4 and messages == []
    else:
        # Data with gain cannot be matched by a passive model.
        assert error > 0.1
        assert messages == [f"Desired RMS error tolerance not reached: {error!r}."]


def test_concurrent_fits_give_the_serial_results():
    # The fitting kernel runs without the interpreter lock on a copy of the data: four threads
    # fitting at once get exactly the serial models, and a kernel error still raises its message.
    import threading

    data = real_s_matrix(pairs=3, frequencies=np.geomspace(1e8, 1e10, 60))
    empty = SMatrix([1e9, 2e9], {})
    calls = [
        lambda: pole_residue_fit(data, min_poles=4, max_poles=8, real=True, passive=False, silence_warnings=True),
        lambda: pole_residue_fit(data, initial_poles=PAIR_POLES[:2], passive=False, silence_warnings=True),
        lambda: pole_residue_fit(empty, min_poles=1, max_poles=1, passive=False, silence_warnings=True),
    ]

    def outcome(call):
        try:
            model, error = call()
        except RuntimeError as failure:
            return str(failure)
        return (np.asarray(model.poles).tolist(), {k: np.asarray(v).tolist() for k, v in model.residues.items()},
                model.frequency_scaling, error)

    expected = [outcome(call) for call in calls]
    assert expected[2] == "Cannot fit an S matrix without elements."
    results = [None] * 4
    start = threading.Barrier(4)

    def run(worker):
        start.wait()
        results[worker] = [outcome(call) for _ in range(2) for call in calls][-len(calls):]

    workers = [threading.Thread(target=run, args=(worker,)) for worker in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert results == [expected] * 4
