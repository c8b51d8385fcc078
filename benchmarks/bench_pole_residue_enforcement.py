"""Passivity enforcement: PoleResidueMatrix.enforce_passivity against scikit-rf's passivity_enforce.

Models are fitted (real form, constant term, no enforcement) to scikit-rf's measured files and to
a 4-port made of two of them; each model, given to both, is made passive by both. Each row prints
the best time of ours and of the peer with the ratio ours / peer, and the RMS error against the data
after the enforcement of both with the ratio ours / peer (lower is better for both ratios), and
whether each result passes both passivity tests (ours: our check / scikit-rf's check). The ratios
compare only where the peer's result is passive too; where the peer raises, its row says "failed".
scikit-rf uses exp(+j omega t): it is given the conjugate of the data and of our model, which has
the same singular values.

Run: PYTHONPATH=python python3 benchmarks/bench_pole_residue_enforcement.py
"""

import os
import time
import warnings

import numpy as np

from kelvara import SMatrix, pole_residue_fit

try:
    import skrf
    import skrf.data
    from skrf.vectorFitting import VectorFitting
except ImportError:
    skrf = VectorFitting = None

CASES = [("ring slot.s2p", 12), ("ntwk1.s2p", 16), ("tee.s3p", 10), ("line.s2p", 20), ("open.s2p", 4),
         ("4-port", 12)]


def measured(name):
    """The file's S parameters (frequency, output, input) in our convention, and the frequencies."""
    if name == "4-port":
        (a, f), (b, _) = measured("ring slot.s2p"), measured("line.s2p")
        s = np.zeros((len(f), 4, 4), dtype=complex)
        s[:, :2, :2], s[:, 2:, 2:] = a, b
        return s, f
    network = skrf.Network(os.path.join(os.path.dirname(skrf.data.__file__), name))
    return np.conj(network.s), network.f


def names(ports):
    return [f"P{k}@0" for k in range(ports)]


def to_s_matrix(s, f):
    ports = names(s.shape[1])
    return SMatrix(f, {(i, o): s[:, b, a] for a, i in enumerate(ports) for b, o in enumerate(ports)})


def to_peer(model, s, f):
    """scikit-rf's model with the conjugate response of ours: poles conj(2 pi p / h) with Im >= 0."""
    ports = names(s.shape[1])
    factor = 2 * np.pi / model.frequency_scaling
    poles = model.poles
    keep = [k for k, p in enumerate(poles) if p.imag <= 0]
    fit = VectorFitting(skrf.Network(frequency=skrf.Frequency.from_f(f, unit="hz"), s=np.conj(s)))
    fit.poles = np.conj(poles[keep]) * factor
    residues = model.residues
    fit.residues = np.array([np.conj(residues[(ports[j], ports[i])][keep]) * factor
                             for i in range(len(ports)) for j in range(len(ports))])
    fit.constant_coeff = np.array([residues[(ports[j], ports[i])][-1].real
                                   for i in range(len(ports)) for j in range(len(ports))])
    fit.proportional_coeff = np.zeros(len(ports) ** 2)
    return fit


def peer_rms(fit, s, f):
    ports = s.shape[1]
    error = [np.conj(fit.get_model_response(i, j, f)) - s[:, i, j] for i in range(ports) for j in range(ports)]
    return float(np.sqrt(np.mean(np.abs(np.array(error)) ** 2)))


def peer_passive(fit):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return len(fit.passivity_test()) == 0
        except np.linalg.LinAlgError:  # its test inverts D + I, singular for some models
            return "error"


def main():
    if VectorFitting is None:
        print("scikit-rf is not installed")
        return
    print(f"{'file':>14} {'poles':>5} {'ours (s)':>9} {'peer (s)':>9} {'ratio':>6} {'our RMS':>9} {'peer RMS':>9} "
          f"{'ratio':>6} {'fit RMS':>9} {'passive (ours, peer)':>21}")
    for name, poles in CASES:
        s, f = measured(name)
        data = to_s_matrix(s, f)
        model, fit_rms = pole_residue_fit(data, min_poles=poles, max_poles=poles, real=True, feedthrough=True,
                                          passive=False, rms_error_tolerance=0, silence_warnings=True)
        mine = theirs = np.inf
        failed = False
        for _ in range(3):
            ours = model.copy()
            start = time.perf_counter()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                ours.enforce_passivity(f, real=True, feedthrough=True)
            mine = min(mine, time.perf_counter() - start)
            peer = to_peer(model, s, f)
            start = time.perf_counter()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                try:
                    peer.passivity_enforce()
                except np.linalg.LinAlgError:  # the peer gives up on some models
                    failed = True
            theirs = min(theirs, time.perf_counter() - start)
        our_rms, their_rms = ours.get_rms_error(data), peer_rms(peer, s, f)
        ours_ok = f"{ours.is_passive()}/{peer_passive(to_peer(ours, s, f))}"
        if failed:
            print(f"{name:>14} {poles:>5} {mine:>9.4f} {'failed':>9} {'':>6} {our_rms:>9.2e} {'':>9} {'':>6} "
                  f"{fit_rms:>9.2e} {ours_ok:>11} {'failed':>9}")
            continue
        print(f"{name:>14} {poles:>5} {mine:>9.4f} {theirs:>9.4f} {mine / theirs:>6.2f} {our_rms:>9.2e} "
              f"{their_rms:>9.2e} {our_rms / their_rms:>6.2f} {fit_rms:>9.2e} {ours_ok:>11} {peer_passive(peer)!s:>9}")


if __name__ == "__main__":
    main()
