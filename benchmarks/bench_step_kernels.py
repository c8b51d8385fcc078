"""Built-in native step kernels through the step loop, against vectorised peers, in one run.

Cases (10^5 samples each, nanoseconds per sample; ratios are ours / peer time, below 1 means we are
faster, and a vectorised peer is expected to win since the kernels step sample by sample):
- "ring" with a round trip of 100 samples against scipy.signal.lfilter with the equivalent comb
  IIR coefficients (the ring's continuous-wave transfer function);
- "filter" of the direct form (8 numerator and 8 denominator taps) against scipy.signal.lfilter;
  goal: at most 2x lfilter's time;
- "photodiode" without noise against numpy (responsivity times |E|^2); goal: at most 3x numpy's
  time (the kernel's smoothed current is a serial recurrence, three dependent operations a sample,
  and its result holds the reflected field beside the current: four times the peer's bytes);
- "analytic_waveguide" with 4 sections and 16 dispersion taps, and "dm_laser" with 8 substeps,
  reported as samples per second.
KELVARA_BENCH_KERNEL_SCALE (default 1) scales the number of samples, for quick runs.
"""

import os

import numpy as np
from scipy import signal

from kelvara import TimeSeries, TimeStepper
from timing import best_of

SCALE = float(os.environ.get("KELVARA_BENCH_KERNEL_SCALE", "1"))
SAMPLES = max(1, int(100_000 * SCALE))


class Kernel(TimeStepper):
    pass


def bound(name, keys, state, cstate=None):
    stepper = Kernel()
    stepper.bind_native(name, keys, state=state, cstate=cstate)
    return stepper


def timed_run(stepper, series):
    def run():
        stepper.reset()
        stepper.step(series, show_progress=False)

    return best_of(run)


def report(name, ours, peers, goal=None):
    text = f"{name}: ours {ours / SAMPLES * 1e9:.1f} ns/sample"
    for peer, seconds in peers.items():
        text += f", {peer} {seconds / SAMPLES * 1e9:.1f} ns/sample (ratio {ours / seconds:.2f}"
        text += f", goal <= {goal})" if goal is not None else ")"
    print(text)


def ring_case(x):
    m, kappa, t, loss, phase = 100, 0.3, np.sqrt(1 - 0.09), 1e-3, 0.01
    state = np.zeros(39)
    state[[5, 8, 9]] = (m, phase, loss)
    cstate = np.zeros(4 + 2 * m, complex)
    cstate[:4] = (1j * kappa, t, 0, 1)
    stepper = bound("ring", ("in", "out"), state, cstate)
    ours = timed_run(stepper, TimeSeries({"in": x}, 1.0))
    fm = np.exp(m * (-loss + 1j * phase))
    b = np.zeros(m + 1, complex)
    a = np.zeros(m + 1, complex)
    b[0], b[m] = t, -fm
    a[0], a[m] = 1, -t * fm
    report("ring (m = 100)", ours, {"lfilter": best_of(lambda: signal.lfilter(b, a, x))})


def filter_case(x):
    random = np.random.default_rng(2)
    b = list(random.normal(size=8) * 0.2)
    a = list(random.normal(size=8) * 0.05)
    state = np.zeros(10 + 2 * 8 - 1 + 2 * 8)
    state[[0, 1, 7, 8]] = (1, 1, 8, 8)
    state[10:26] = b + a
    ours = timed_run(bound("filter", ("in", "out"), state), TimeSeries({"in": x.real}, 1.0))
    report("filter (direct form, 8 + 8 taps)", ours,
           {"lfilter": best_of(lambda: signal.lfilter(b, [1] + a, x.real))}, goal=2)


def photodiode_case(x):
    state = np.zeros(26)
    state[[0, 1, 2, 9]] = (1, 0.8, 1, 1)
    ours = timed_run(bound("photodiode", ("in", "out"), state, np.zeros(1, complex)), TimeSeries({"in": x}, 1.0))
    report("photodiode (no noise)", ours, {"numpy": best_of(lambda: 0.8 * (x.real**2 + x.imag**2))}, goal=3)


def waveguide_case(x):
    sections, taps = 4, 16
    state = np.zeros(12 + 4 * sections + 4 * 5)
    state[:12] = (1, 1e-3, 0.1, 0.01, 0.01, 0.01, sections, 1, taps, 0, 0, 0)
    state[12:12 + sections] = np.arange(sections)
    for table in range(4):
        state[12 + 4 * sections + 5 * table:12 + 4 * sections + 5 * table + 5] = (1, 0, 0, 0.01, 0.001)
    cstate = np.zeros(2 * sections + taps + sections * 2 * taps, complex)
    cstate[2 * sections:2 * sections + taps] = np.hanning(taps) / np.hanning(taps).sum()
    stepper = bound("analytic_waveguide", ("a", "b"), state, cstate)
    ours = timed_run(stepper, TimeSeries({"a": x, "b": x[::-1].copy()}, 1.0))
    print(f"analytic_waveguide (4 sections, 16 taps): {SAMPLES / ours:.3g} samples/s")


def dm_laser_case(x):
    state = np.zeros(35)
    state[:12] = (1, 0.2, 1, 1, 0.8, 0.2, 3, 0.5, 1e-2, 1, 1, 2)
    state[23:27] = (8, 0.3, 1.2, 0.0)
    drive = 3 + 0.5 * np.sign(np.sin(np.arange(SAMPLES) * 0.05))
    ours = timed_run(bound("dm_laser", ("o", "e"), state, np.zeros(1, complex)), TimeSeries({"e": drive}, 1.0))
    print(f"dm_laser (8 substeps): {SAMPLES / ours:.3g} samples/s")


def main():
    random = np.random.default_rng(1)
    x = random.normal(size=SAMPLES) + 1j * random.normal(size=SAMPLES)
    ring_case(x)
    filter_case(x)
    photodiode_case(x)
    waveguide_case(x)
    dm_laser_case(x)


if __name__ == "__main__":
    main()
