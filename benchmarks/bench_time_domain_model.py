"""TimeDomainModel.step against scipy, and the step loop's three paths, in one run.

Cases:
- a model of 8 keys x 20 real poles (every key to every key, 64 paths) over 10^5 samples, and one
  of 16 keys x 64 poles over 10^4 samples, against scipy.signal.lsim on the equivalent real
  state-space system (first-order hold) and against scipy.signal.lfilter per path and pole (the
  same recursion, one filter call each);
- the step loop on a trivial stepper (one key passed through) over 10^5 samples: the Python
  `step_single`, the native per-sample entry (a model's own entry bound with `bind_native`) and a
  block entry compiled here with the system C compiler (skipped without one), each with progress
  on and off. Printed as samples per second and as ratios to the block path.

Times are the best of three runs; ratios are peer time / ours (above 1 means we are faster).
KELVARA_BENCH_TDM_SCALE (default 1) scales the number of samples, for quick runs.
"""

import contextlib
import ctypes
import io
import os
import shutil
import subprocess
import tempfile

import numpy as np
from scipy import signal

from kelvara import PoleResidueMatrix, TimeDomainModel, TimeSeries, TimeStepper
from timing import best_of

SCALE = float(os.environ.get("KELVARA_BENCH_TDM_SCALE", "1"))
TWO_PI = 6.283185307179586
STEP = 1e-12


def model_case(keys, poles, seed):
    random = np.random.default_rng(seed)
    names = [f"P{i}" for i in range(keys)]
    pole_values = -random.uniform(1e10, 1e12, size=poles)
    residues = {(a, b): list(random.normal(size=poles) * 1e10) + [random.normal()] for a in names for b in names}
    return PoleResidueMatrix(list(pole_values), residues, frequency_scaling=TWO_PI), names, pole_values


def lsim_system(matrix, names, poles):
    keys, count = len(names), len(poles)
    a = np.kron(np.eye(keys), np.diag(poles))
    b = np.kron(np.eye(keys), np.ones((count, 1)))
    c = np.zeros((keys, keys * count))
    d = np.zeros((keys, keys))
    residues = matrix.residues
    for i, a_name in enumerate(names):
        for o, b_name in enumerate(names):
            values = np.asarray(residues[(a_name, b_name)])
            c[o, i * count:(i + 1) * count] = values[:-1].real
            d[o, i] = values[-1].real
    return signal.StateSpace(a, b, c, d)


def compare_model(keys, poles, samples):
    matrix, names, pole_values = model_case(keys, poles, keys + poles)
    u = np.random.default_rng(1).normal(size=(keys, samples))
    series = TimeSeries({name: u[i] for i, name in enumerate(names)}, STEP)
    model = TimeDomainModel(matrix, STEP)

    def ours():
        model.reset()
        model.step(series, show_progress=False)

    system = lsim_system(matrix, names, pole_values)
    t = np.arange(samples) * STEP

    def lsim():
        signal.lsim(system, u.T, t, interp=True)

    z = pole_values * STEP
    a_coefficient = np.exp(z)
    b_coefficient = STEP * (a_coefficient - 1 - z) / z**2
    c_coefficient = STEP * ((z - 1) * a_coefficient + 1) / z**2

    def lfilter():
        residues = matrix.residues
        for i, a_name in enumerate(names):
            states = [signal.lfilter([b_coefficient[j], c_coefficient[j]], [1, -a_coefficient[j]], u[i])
                      for j in range(poles)]
            for b_name in names:
                values = np.asarray(residues[(a_name, b_name)]).real
                sum(values[j] * states[j] for j in range(poles)) + values[-1] * u[i]

    mine = best_of(ours)
    peers = {"lsim": best_of(lsim, 1), "lfilter": best_of(lfilter, 1)}
    print(f"{keys} keys x {poles} poles x {samples} samples: ours {mine:.3f} s, "
          + ", ".join(f"{name} {value:.3f} s (ratio {value / mine:.1f})" for name, value in peers.items()))


BLOCK_SOURCE = r"""
#include <stdint.h>
#include <stdbool.h>
int64_t pass_block(const double* inputs, double* outputs, int64_t count, int64_t time_index, bool shutdown,
                   void* context, double* state, double* cstate, int64_t* error_offset) {
    for (int64_t i = 0; i < 2 * count; ++i) outputs[i] = inputs[i];
    return 0;
}
"""


def compiled_block(folder):
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if not compiler:
        return None
    source = os.path.join(folder, "block.c")
    library = os.path.join(folder, "block.so")
    with open(source, "w") as out:
        out.write(BLOCK_SOURCE)
    subprocess.run([compiler, "-O2", "-shared", "-fPIC", source, "-o", library], check=True)
    return ctypes.CDLL(library)


class PythonPass(TimeStepper):
    keys = ("a",)

    def step_single(self, inputs, outputs, time_index, update_state, shutdown):
        outputs[0] = inputs[0]


class NativePass(TimeStepper):
    pass


class BlockPass(TimeStepper):
    _native_series = None


def compare_loop(samples):
    series = TimeSeries({"a": np.ones(samples)}, STEP)
    native = NativePass()
    model = TimeDomainModel(PoleResidueMatrix([], {("a", "a"): [1.0]}), STEP)
    native.bind_native(model._native_step[0], ("a",), context=model)
    steppers = {"python": PythonPass(), "native": native}
    with tempfile.TemporaryDirectory() as folder:
        library = compiled_block(folder)
        if library is not None:
            block = BlockPass()
            block.keys = ("a",)
            block._native_series = (ctypes.cast(library.pass_block, ctypes.c_void_p).value, 0, None, None)
            steppers["block"] = block
        for progress in (False, True):
            rates = {}
            for name, stepper in steppers.items():
                with contextlib.redirect_stdout(io.StringIO()):
                    rates[name] = samples / best_of(lambda: stepper.step(series, show_progress=progress))
            reference = rates.get("block", rates["native"])
            print(f"step loop, progress {'on' if progress else 'off'}: "
                  + ", ".join(f"{name} {rate:.3g} samples/s ({rate / reference:.3f} of block)"
                              for name, rate in rates.items()))


def main():
    compare_model(8, 20, max(1, int(100_000 * SCALE)))
    compare_model(16, 64, max(1, int(10_000 * SCALE)))
    compare_loop(max(1, int(100_000 * SCALE)))


if __name__ == "__main__":
    main()
