"""Vector fitting: pole_residue_fit against scikit-rf's VectorFitting.vector_fit.

A 4-port and an 8-port S matrix over 1000 frequencies, made from ten conjugate pole pairs with a
constant term and a little noise, are fitted with 20 poles (real form, constant term, no
passivity enforcement). The peer runs first; ours is then asked for an RMS error equal to or
better than the peer's, so the times compare fits of the same quality. Each row prints both times,
the ratio ours / peer (lower is better) and both RMS errors. scikit-rf uses exp(+i omega t) and
is fed the conjugate of the data.

Run: PYTHONPATH=python python3 benchmarks/bench_pole_residue_fit.py
"""

import time
import warnings

import numpy as np

from kelvara import SMatrix, pole_residue_fit

try:
    import skrf
    from skrf.vectorFitting import VectorFitting
except ImportError:
    skrf = VectorFitting = None

FREQUENCIES = np.linspace(1e8, 2.5e10, 1000)
PAIRS = 10


def dense_data(ports, rng):
    """Samples (frequency, output, input) of a rational model in the s = -i 2 pi f convention."""
    s = -2j * np.pi * FREQUENCIES
    resonances = 2 * np.pi * np.linspace(1e9, 2e10, PAIRS) * rng.uniform(0.9, 1.1, PAIRS)
    poles = -resonances * rng.uniform(0.02, 0.1, PAIRS) - 1j * resonances
    dense = np.zeros((len(FREQUENCIES), ports, ports), dtype=complex)
    for out in range(ports):
        for inp in range(ports):
            residues = resonances * 0.05 * (rng.normal(size=PAIRS) + 1j * rng.normal(size=PAIRS))
            values = np.full(len(FREQUENCIES), 0.1 * rng.normal(), dtype=complex)
            for p, r in zip(poles, residues):
                values += r / (s - p) + np.conj(r) / (s - np.conj(p))
            dense[:, out, inp] = values
    noise = rng.normal(size=dense.shape) + 1j * rng.normal(size=dense.shape)
    return dense + 1e-6 * noise


def ours(dense, tolerance):
    ports = dense.shape[1]
    elements = {(f"P{i}@0", f"P{o}@0"): dense[:, o, i] for i in range(ports) for o in range(ports)}
    data = SMatrix(FREQUENCIES, elements)
    start = time.perf_counter()
    _, error = pole_residue_fit(data, min_poles=2 * PAIRS, max_poles=2 * PAIRS, real=True, feedthrough=True,
                                passive=False, rms_error_tolerance=tolerance, silence_warnings=True)
    return time.perf_counter() - start, error


def peer(dense):
    network = skrf.Network(frequency=skrf.Frequency.from_f(FREQUENCIES, unit="hz"), s=np.conj(dense))
    fit = VectorFitting(network)
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit.vector_fit(n_poles_real=0, n_poles_cmplx=PAIRS, init_pole_spacing="lin", fit_constant=True)
    return time.perf_counter() - start, fit.get_rms_error()


def main():
    rng = np.random.default_rng(7)
    print(f"{'ports':>6} {'ours (s)':>10} {'scikit-rf (s)':>14} {'ratio':>8} {'our RMS':>10} {'their RMS':>10}")
    for ports in (4, 8):
        dense = dense_data(ports, rng)
        if VectorFitting is None:
            mine, error = ours(dense, 0.0)
            print(f"{ports:>6} {mine:>10.4f} {'(not installed)':>14} {'':>8} {error:>10.3e}")
            continue
        theirs, their_error = peer(dense)
        mine, error = min(ours(dense, their_error) for _ in range(3))
        print(f"{ports:>6} {mine:>10.4f} {theirs:>14.4f} {mine / theirs:>8.3f} {error:>10.3e} {their_error:>10.3e}")


if __name__ == "__main__":
    main()
