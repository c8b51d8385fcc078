"""GaussianPort.fields against the same closed-form beam vectorised in numpy.

One tilted beam evaluated at 1e6 random points and 10 frequencies. The row prints the best time
of ours and of numpy and the ratio ours / numpy (lower is better); the amplitudes must agree.

Run: PYTHONPATH=python python3 benchmarks/bench_gaussian_fields.py
"""

import numpy as np

from kelvara import extension as ext
from timing import best_of

POINTS = 1_000_000
FREQUENCIES = np.linspace(1.8e14, 2.2e14, 10)


def numpy_beam(port, points, frequencies):
    w0, zw = port.waist_radius, port.waist_position
    d = points - np.asarray(port.center)
    axial = d @ np.asarray(port.input_vector)
    radial2 = np.maximum((d * d).sum(axis=1) - axial**2, 0)[:, None]
    k = 2 * np.pi * frequencies[None, :] / 2.99792458e14
    rayleigh = k * w0**2 / 2
    delta = axial[:, None] - zw
    w2 = w0**2 * (1 + (delta / rayleigh) ** 2)
    phase = k * (axial[:, None] + radial2 * delta / (2 * (delta**2 + rayleigh**2)))
    phase -= np.arctan(delta / rayleigh) + np.arctan(zw / rayleigh)
    return np.sqrt(w0**2 / w2) * np.exp(-radial2 / w2) * np.exp(1j * phase)


def main():
    rng = np.random.default_rng(3)
    points = rng.uniform(-10, 10, size=(POINTS, 3))
    port = ext.GaussianPort((0.5, -0.3, 0), (0.2, 0.1, 1), 2.5, waist_position=4)
    x, y, z = (np.ascontiguousarray(points[:, i]) for i in range(3))
    ours = port.fields(x, y, z, FREQUENCIES)[0]
    reference = numpy_beam(port, points, FREQUENCIES)
    assert np.allclose(ours, reference, rtol=1e-9, atol=1e-12)
    ours_time = best_of(lambda: port.fields(x, y, z, FREQUENCIES))
    numpy_time = best_of(lambda: numpy_beam(port, points, FREQUENCIES))
    print(f"{'points x frequencies':<22} {'ours (s)':>10} {'numpy (s)':>10} {'ratio':>8}")
    print(f"{POINTS:>8} x {len(FREQUENCIES):<11} {ours_time:10.3f} {numpy_time:10.3f} {ours_time / numpy_time:8.2f}")


if __name__ == "__main__":
    main()
