"""Passivity of pole-residue models: PoleResidueMatrix.is_passive against scikit-rf's passivity_test.

Reciprocal real models of 4 and 8 ports with 60 poles (30 conjugate pairs) are checked by both;
each row prints the best time of ours and of the peer and the ratio ours / peer (lower is better),
and the answers must agree. Then one full enforcement of a 4-port model, its time split between
the quadratic programs (the solver's setup and solve) and the rest (mostly the Hamiltonian
eigenvalues and the band search), as fractions of the whole.

Run: PYTHONPATH=python python3 benchmarks/bench_pole_residue_passivity.py
"""

import time
import warnings

import numpy as np
import osqp

from kelvara import PoleResidueMatrix
from peers import SkrfFrequency, SkrfNetwork
from skrf.vectorFitting import VectorFitting
from timing import best_of

PAIRS = 30


def reciprocal_model(rng, ports, scale):
    """Poles with Im > 0, residues (ports, ports, pairs) symmetric in the ports, constant term."""
    poles = -rng.uniform(0.05, 0.5, PAIRS) + 1j * rng.uniform(0.5, 20.0, PAIRS)
    residues = scale * (rng.normal(size=(ports, ports, PAIRS)) + 1j * rng.normal(size=(ports, ports, PAIRS)))
    residues = (residues + residues.transpose(1, 0, 2)) / 2
    constant = 0.05 * rng.normal(size=(ports, ports))
    return poles, residues, (constant + constant.T) / 2


def ours(ports, poles, residues, constant):
    all_poles = np.concatenate([poles, poles.conj()])
    values = {(f"P{i}@0", f"P{o}@0"): np.concatenate([residues[o, i], residues[o, i].conj(), [constant[o, i]]])
              for o in range(ports) for i in range(ports)}
    return PoleResidueMatrix(all_poles, values, 2 * np.pi)


def peer(ports, poles, residues, constant):
    # Its models use exp(+jωt): at the same poles and residues the response is the conjugate of
    # ours, with the same singular values.
    frequency = SkrfFrequency(1, 10, 5, unit="Hz")
    fit = VectorFitting(SkrfNetwork(frequency=frequency, s=np.zeros((5, ports, ports))))
    fit.poles = poles * 2 * np.pi
    fit.residues = np.array([residues[i, j] * 2 * np.pi for i in range(ports) for j in range(ports)])
    fit.constant_coeff = np.array([constant[i, j] for i in range(ports) for j in range(ports)])
    fit.proportional_coeff = np.zeros(ports * ports)
    return fit


def peer_is_passive(fit):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return len(fit.passivity_test()) == 0


class TimedSolver(osqp.OSQP):
    """The solver class the enforcement imports, with its setup and solve timed."""

    seconds = 0.0
    programs = 0

    def setup(self, *args, **kwargs):
        start = time.perf_counter()
        try:
            return super().setup(*args, **kwargs)
        finally:
            TimedSolver.seconds += time.perf_counter() - start

    def solve(self, *args, **kwargs):
        start = time.perf_counter()
        try:
            return super().solve(*args, **kwargs)
        finally:
            TimedSolver.seconds += time.perf_counter() - start
            TimedSolver.programs += 1


def main():
    rng = np.random.default_rng(2)
    print(f"{'ports':>6} {'poles':>6} {'ours (s)':>10} {'scikit-rf (s)':>14} {'ratio':>8} {'passive':>8}")
    for ports in (4, 8):
        data = reciprocal_model(rng, ports, 0.02)
        model, fit = ours(ports, *data), peer(ports, *data)
        answer = model.is_passive()
        if answer != peer_is_passive(fit):
            raise SystemExit("the passivity answers differ")
        repeat = 3 if ports == 4 else 1
        mine = best_of(model.is_passive, repeat)
        theirs = best_of(lambda: peer_is_passive(fit), repeat)
        print(f"{ports:>6} {2 * PAIRS:>6} {mine:>10.3f} {theirs:>14.3f} {mine / theirs:>8.2f} {answer!s:>8}")

    model = ours(4, *reciprocal_model(rng, 4, 0.05))
    if model.is_passive():
        raise SystemExit("the enforcement model is already passive")
    original = osqp.OSQP
    osqp.OSQP = TimedSolver
    try:
        start = time.perf_counter()
        passive = model.enforce_passivity(np.linspace(0, 25, 500), real=True)
        total = time.perf_counter() - start
    finally:
        osqp.OSQP = original
    programs = TimedSolver.seconds / total
    print(f"enforcement of 4 ports, {2 * PAIRS} poles: passive {passive}, {TimedSolver.programs} programs, "
          f"quadratic programs {programs:.2f} and the rest {1 - programs:.2f} of the time")


if __name__ == "__main__":
    main()
