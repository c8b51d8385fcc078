"""The circuit kernel: a chain of native low-pass instances against scipy.signal, and its other paths.

Cases, in one run:
- a chain of 100 native first-order low-pass instances (one-pole time-domain models, each bound by
  its own native entry) stepped for 10^5 samples through the kernel's native entry in the step
  loop, against the same response from scipy.signal.lfilter applied 100 times and from
  scipy.signal.dlsim on the equivalent 100-state discrete system (all outputs checked equal);
- the same chain through the kernel's block entry, the path a circuit stepper of native parts takes;
- the same chain with fusion off, and through the kernel's `step` method called from Python;
- rings of 8, 16, 17 and 64 loop edges (the dense/sparse crossover lies between 16 and 17);
- plan time for chains of 10^3 and 10^4 instances.

Times are the best of three runs; ratios are peer time / ours (above 1 means we are faster), and
the chain's row also gives ours / lfilter beside its goal.
KELVARA_BENCH_CIRCUIT_SCALE (default 1) scales the number of samples, for quick runs.

Run: PYTHONPATH=python python3 benchmarks/bench_circuit_kernel.py
"""

import os

import numpy as np
from scipy import signal

import kelvara
from kelvara import PoleResidueMatrix, TimeDomainModel, TimeSeries, TimeStepper
from timing import best_of

SCALE = float(os.environ.get("KELVARA_BENCH_CIRCUIT_SCALE", "1"))
STAGES = 100
SAMPLES = max(100, int(1e5 * SCALE))
TIME_STEP = 1e-12


def lowpass():
    return TimeDomainModel(PoleResidueMatrix([complex(-2e11, 0)], {("a", "a"): [2e11, 0.0]}), TIME_STEP)


def lowpass_coefficients():
    """(b0, b1, a) of y[k] = a y[k-1] + b0 x[k] + b1 x[k-1], read from the model's impulse response."""
    model, out, response = lowpass(), np.zeros(1, complex), []
    for k in range(3):
        model.step_single(np.array([1.0 if k == 0 else 0.0], complex), out, k, True, False)
        response.append(out[0].real)
    a = response[2] / response[1]
    return response[0], response[1] - a * response[0], a


def chain_kernel(models, fuse=True):
    count = len(models)
    return kelvara._CircuitKernel([(m.step_single, m._native_step, 1, None) for m in models], [],
                                  [(i, 0, i + 1, 0) for i in range(count - 1)], [(0, 0, 0)],
                                  [(1, count - 1, 0, True)], 2, 1e-12, 1e-12, 20, fuse=fuse)


class Bound(TimeStepper):
    def __init__(self):
        super().__init__()


class BlockBound(Bound):
    """Offers the kernel's block entry beside its bound native step, as the circuit stepper does."""

    @property
    def _native_series(self):
        return self.series_kernel._native_series


def native_run(fuse, series, block=False):
    models = [lowpass() for _ in range(STAGES)]
    kernel = chain_kernel(models, fuse)
    stepper = BlockBound() if block else Bound()
    stepper.series_kernel = kernel
    entry, context, _, _ = kernel._native_step
    stepper.bind_native(entry, ("in", "out"), context=context)
    result = {}

    def go():
        kernel.reset()
        for m in models:
            m.reset()
        result["out"] = stepper.step(series, show_progress=False)["out"]

    return best_of(go), result["out"]


def python_step_run(samples, values):
    models = [lowpass() for _ in range(STAGES)]
    kernel = chain_kernel(models)
    outputs = np.zeros(2, complex)
    inputs = np.zeros(2, complex)
    result = np.zeros(samples, complex)

    def go():
        kernel.reset()
        for m in models:
            m.reset()
        for k in range(samples):
            inputs[0] = values[k]
            kernel.step(inputs, outputs, k, True, False)
            result[k] = outputs[1]

    return best_of(go), result


def lfilter_peer(values, coefficients):
    b0, b1, a = coefficients

    def go():
        y = values
        for _ in range(STAGES):
            y = signal.lfilter([b0, b1], [1.0, -a], y)
        return y

    return best_of(go), go()


def dlsim_peer(values, coefficients):
    b0, b1, a = coefficients
    c = b1 + a * b0
    # Stage i: s_i' = a s_i + x_i, y_i = c s_i + b0 x_i, with x_{i+1} = y_i.
    A = np.zeros((STAGES, STAGES))
    B = np.zeros((STAGES, 1))
    for i in range(STAGES):
        A[i, i] = a
        for j in range(i):
            A[i, j] = c * b0 ** (i - 1 - j)
        B[i, 0] = b0 ** i
    C = np.array([[c * b0 ** (STAGES - 1 - j) for j in range(STAGES)]])
    D = np.array([[b0 ** STAGES]])
    system = (A, B, C, D, TIME_STEP)

    def go():
        return signal.dlsim(system, values, t=np.arange(values.size) * TIME_STEP)[1][:, 0]

    return best_of(go), go()


def ring_kernel(edges):
    matrix = [[0, 0], [1, 0.5]]

    def step(inputs, outputs, time_index, update_state, shutdown):
        outputs[1] = inputs[0] + 0.5 * inputs[1]

    instances = [(step, None, 2, None) for _ in range(edges)]
    return kelvara._CircuitKernel(instances, [], [(i, 1, (i + 1) % edges, 1) for i in range(edges)], [(0, 0, 0)],
                                  [(1, 0, 1, True)], 2, 1e-12, 1e-12, 20,
                                  directs=[(i, matrix) for i in range(edges)])


def ring_time(edges, samples):
    kernel = ring_kernel(edges)
    outputs = np.zeros(2, complex)
    inputs = np.ones(2, complex)

    def go():
        for k in range(samples):
            kernel.step(inputs, outputs, k, True, False)

    sparse = kernel.plan["schedule"][0][3]["use_sparse"]
    return best_of(go) / samples, sparse


def plan_time(count):
    def noop(inputs, outputs, time_index, update_state, shutdown):
        pass

    instances = [(noop, None, 1, None)] * count
    connections = [(i, 0, i + 1, 0) for i in range(count - 1)]

    def go():
        kelvara._CircuitKernel(instances, [], connections, [(0, 0, 0)], [(1, count - 1, 0, True)], 2, 1e-12,
                               1e-12, 20)

    return best_of(go)


def main():
    rng = np.random.default_rng(11)
    values = rng.normal(size=SAMPLES)
    series = TimeSeries({"in": values}, TIME_STEP)
    coefficients = lowpass_coefficients()

    fused_time, fused_out = native_run(True, series)
    plain_time, plain_out = native_run(False, series)
    block_time, block_out = native_run(True, series, block=True)
    lfilter_time, lfilter_out = lfilter_peer(values, coefficients)
    dlsim_time, dlsim_out = dlsim_peer(values, coefficients)
    scale = np.abs(lfilter_out).max()
    for name, other in (("unfused", plain_out), ("block entry", block_out), ("lfilter", lfilter_out),
                        ("dlsim", dlsim_out)):
        error = np.abs(fused_out - other).max() / scale
        assert error < 1e-9, f"{name} differs by {error:g}"
    print(f"chain of {STAGES} low-pass instances, {SAMPLES} samples, native entry in the step loop")
    print(f"  fused:   {fused_time:.4f} s   unfused: {plain_time:.4f} s   (unfused / fused {plain_time / fused_time:.2f})")
    print(f"  lfilter x {STAGES}: {lfilter_time:.4f} s   ratio {lfilter_time / fused_time:.2f}   "
          f"ours / lfilter {fused_time / lfilter_time:.2f} (goal <= 2)")
    print(f"  dlsim {STAGES} states: {dlsim_time:.4f} s   ratio {dlsim_time / fused_time:.2f}")
    print(f"  block entry (the path of a circuit stepper of native parts): {block_time:.4f} s   "
          f"ours / lfilter {block_time / lfilter_time:.2f} (goal <= 2)")

    samples = max(100, SAMPLES // 10)
    step_time, step_out = python_step_run(samples, values)
    assert np.abs(step_out - fused_out[:samples]).max() / scale < 1e-9
    per_native = fused_time / SAMPLES
    print(f"  step() from Python: {step_time / samples * 1e6:.2f} us per sample "
          f"({step_time / samples / per_native:.1f} x the native entry)")

    print("zero-delay rings (linear loops, Python members)")
    for edges in (8, 16, 17, 64):
        per_sample, sparse = ring_time(edges, max(20, int(2000 * SCALE)))
        print(f"  {edges:3d} edges: {per_sample * 1e6:8.2f} us per sample ({'sparse' if sparse else 'dense'})")

    print("planning")
    for count in (1000, 10000):
        print(f"  {count:6d} instances: {plan_time(count) * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
