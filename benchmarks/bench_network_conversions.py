"""S/Y/Z conversions: the module's four impedance conversions against scikit-rf's s2z, z2s, s2y and y2s.

10 000 frequencies × 8 ports at 50 ohms, the same arrays for both. Building the inputs (the
SMatrix, YMatrix and ZMatrix objects from numpy arrays) is timed apart and not part of the ratio.
Each row prints the best time of ours and of the peer and the ratio ours / peer (lower is better);
the results must agree.

Run: PYTHONPATH=python python3 benchmarks/bench_network_conversions.py
"""

import numpy as np

from kelvara import SMatrix, YMatrix, ZMatrix
from kelvara import extension as ext
from timing import best_of

try:
    import skrf.network as skrf_network
except ImportError:  # the peer is optional
    skrf_network = None

FREQUENCIES = 10_000
PORTS = 8
NAMES = [f"p{i}" for i in range(PORTS)]


def terminal_elements(dense):
    return {(NAMES[r], NAMES[c]): dense[:, r, c] for r in range(PORTS) for c in range(PORTS)}


def s_elements(dense):
    return {(NAMES[c] + "@0", NAMES[r] + "@0"): dense[:, r, c] for r in range(PORTS) for c in range(PORTS)}


def main():
    rng = np.random.default_rng(5)
    frequencies = np.linspace(1e9, 1e11, FREQUENCIES)

    def noise(scale):
        return scale * (rng.normal(size=(FREQUENCIES, PORTS, PORTS)) + 1j * rng.normal(size=(FREQUENCIES, PORTS, PORTS)))

    z = noise(20.0) + np.eye(PORTS) * 200
    y = noise(0.002) + np.eye(PORTS) * 0.05
    s = noise(0.1)
    build = best_of(lambda: (ZMatrix(frequencies, terminal_elements(z)), YMatrix(frequencies, terminal_elements(y)),
                             SMatrix(frequencies, s_elements(s))))
    z_matrix = ZMatrix(frequencies, terminal_elements(z))
    y_matrix = YMatrix(frequencies, terminal_elements(y))
    s_matrix = SMatrix(frequencies, s_elements(s))
    print(f"building the three input matrices: {build:.4f} s (not in the ratios)")

    def dense_terminal(matrix):
        return np.stack([np.stack([matrix[a, b] for b in NAMES], -1) for a in NAMES], -2)

    def dense_s(matrix):
        return np.stack([np.stack([matrix[b + "@0", a + "@0"] for b in NAMES], -1) for a in NAMES], -2)

    rows = [
        ("s_to_z_matrix", lambda: ext.s_to_z_matrix(s_matrix, 50.0), dense_terminal, "s2z", s),
        ("z_to_s_matrix", lambda: ext.z_to_s_matrix(z_matrix, 50.0), dense_s, "z2s", z),
        ("s_to_y_matrix", lambda: ext.s_to_y_matrix(s_matrix, 50.0), dense_terminal, "s2y", s),
        ("y_to_s_matrix", lambda: ext.y_to_s_matrix(y_matrix, 50.0), dense_s, "y2s", y),
    ]
    print(f"{'conversion':>14} {'ours (s)':>10} {'scikit-rf (s)':>14} {'ratio':>8}")
    for name, ours, dense, peer_name, data in rows:
        mine = best_of(ours)
        if skrf_network is None:
            print(f"{name:>14} {mine:>10.4f} {'(not installed)':>14}")
            continue
        peer = getattr(skrf_network, peer_name)
        expected = peer(data, 50.0)
        assert np.allclose(dense(ours()), expected, rtol=1e-9, atol=1e-12)
        theirs = best_of(lambda: peer(data, 50.0))
        print(f"{name:>14} {mine:>10.4f} {theirs:>14.4f} {mine / theirs:>8.3f}")


if __name__ == "__main__":
    main()
