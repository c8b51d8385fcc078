"""RC ladder: MNA stamp assembly plus the stamp-to-S conversion against a scikit-rf Circuit.

30 sections of series R and shunt C at 200 frequencies, ports at both ends at 50 ohms. Ours
stacks one stamp per section with `_assemble_mna` and converts with `_mna_to_s`; the peer builds
the same ladder as a `Circuit` of `DefinedGammaZ0` resistors and capacitors and reads `Circuit.s`.
Prints the best time of each and the ratio ours / peer (lower is better); the results must agree
(up to the conjugate of the other time convention).

Run: PYTHONPATH=python python3 benchmarks/bench_lumped_ladder.py
"""

import numpy as np

from kelvara import MNAMatrix
from kelvara import extension as ext
from timing import best_of

try:
    import skrf
except ImportError:  # the peer is optional
    skrf = None

SECTIONS = 30
FREQUENCIES = 200
R, C, Z0 = 5.0, 1e-13, 50.0


def section_stamp(frequencies):
    g = np.full(frequencies.size, 1 / R, dtype=complex)
    yc = -2j * np.pi * frequencies * C
    elements = {("a", "a"): g, ("b", "b"): g + yc, ("a", "b"): -g, ("b", "a"): -g}
    return MNAMatrix(frequencies, elements, {"a": None, "b": None})


def ours(frequencies):
    stamps = [section_stamp(frequencies) for _ in range(SECTIONS)]
    connections = [[(k, "b"), (k + 1, "a")] for k in range(SECTIONS - 1)]
    connections += [[(0, "a"), (None, "in")], [(SECTIONS - 1, "b"), (None, "out")]]
    matrix, _ = ext._assemble_mna(stamps, connections)
    result = ext._mna_to_s(matrix, {"P0": ("in", Z0), "P1": ("out", Z0)})
    return np.stack([np.stack([result[(a, b)] for a in ("P0@0", "P1@0")], -1) for b in ("P0@0", "P1@0")], -2)


def peer(frequencies):
    freq = skrf.Frequency.from_f(frequencies, unit="Hz")
    media = skrf.media.DefinedGammaZ0(frequency=freq, z0_port=Z0)
    port1, port2 = skrf.circuit.Circuit.Port(freq, "port1", z0=Z0), skrf.circuit.Circuit.Port(freq, "port2", z0=Z0)
    ground = skrf.circuit.Circuit.Ground(freq, "gnd", z0=Z0)
    resistors = [media.resistor(R, name=f"R{k}") for k in range(SECTIONS)]
    capacitors = [media.capacitor(C, name=f"C{k}") for k in range(SECTIONS)]
    connections = [[(port1, 0), (resistors[0], 0)]]
    for k in range(SECTIONS):
        connections.append([(resistors[k], 1), (capacitors[k], 0),
                            (resistors[k + 1], 0) if k + 1 < SECTIONS else (port2, 0)])
    connections.append([(c, 1) for c in capacitors] + [(ground, 0)])
    return skrf.circuit.Circuit(connections).s_external


def main():
    frequencies = np.linspace(1e8, 2e10, FREQUENCIES)
    mine = best_of(lambda: ours(frequencies))
    print(f"ours (assembly + _mna_to_s): {mine:.4f} s")
    if skrf is None:
        print("scikit-rf not installed: no ratio")
        return
    theirs = best_of(lambda: peer(frequencies), repeat=1)
    difference = np.max(np.abs(ours(frequencies) - np.conj(peer(frequencies))))
    if difference > 1e-8:
        raise SystemExit(f"results differ by {difference:g}")
    print(f"peer (Circuit.s_external): {theirs:.4f} s; ratio ours / peer: {mine / theirs:.3f}")


if __name__ == "__main__":
    main()
