"""TimeSeries against numpy: a series of 64 keys x 10^6 complex samples built from numpy arrays,
its `values` and `_raw_data` read, and two such series joined, against the numpy operations that
give the same data (np.stack of the arrays, copies of its columns, a copy of the stacked matrix,
np.concatenate of two stacked matrices).

Each operation runs in a fresh interpreter (this script with --run SIDE OPERATION), which makes the
inputs first; the time is the operation alone (best of 3) and the peak memory is the growth of the
peak resident size during its first run. Ratios are ours / numpy: 1 means on par, above 1 slower or larger.
KELVARA_BENCH_TIME_SERIES_SCALE (default 1) scales the number of samples, for quick runs.
"""

import json
import os
import subprocess
import sys
import time

import numpy as np

from timing import peak_growth, start_peak

KEYS = 64
SAMPLES = max(1, int(1_000_000 * float(os.environ.get("KELVARA_BENCH_TIME_SERIES_SCALE", "1"))))
OPERATIONS = ("build", "values", "raw_data", "join")


def arrays(seed):
    random = np.random.default_rng(seed)
    return {f"P{i}@0": random.normal(size=SAMPLES) + 1j * random.normal(size=SAMPLES) for i in range(KEYS)}


def prepare(side, operation):
    """The operation as a function without arguments, its inputs made."""
    first = arrays(1)
    if side == "ours":
        from kelvara import TimeSeries

        if operation == "build":
            return lambda: TimeSeries(first, 1e-12)
        series = TimeSeries(first, 1e-12)
        if operation == "values":
            return lambda: series.values
        if operation == "raw_data":
            return lambda: series._raw_data
        second = TimeSeries(arrays(2), 1e-12, SAMPLES)
        return lambda: series + second
    keys = sorted(first)
    if operation == "build":
        return lambda: np.stack([first[k] for k in keys], axis=1)
    matrix = np.stack([first[k] for k in keys], axis=1)
    if operation == "values":
        return lambda: {k: matrix[:, i].copy() for i, k in enumerate(keys)}
    if operation == "raw_data":
        return lambda: (list(keys), matrix.copy())
    second_arrays = arrays(2)
    other = np.stack([second_arrays[k] for k in keys], axis=1)
    return lambda: np.concatenate([matrix, other])


def run(side, operation):
    function = prepare(side, operation)
    # Peak memory of the first run: the growth of the peak resident size over the size before it.
    before = start_peak()
    start = time.perf_counter()
    result = function()
    best = time.perf_counter() - start
    peak = peak_growth(before)
    del result
    for _ in range(2):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
        del result
    print(json.dumps({"seconds": best, "peak": peak}))


def measure(side, operation):
    result = subprocess.run([sys.executable, __file__, "--run", side, operation], capture_output=True, text=True)
    if result.returncode != 0:
        print(result.stderr, file=sys.stderr)
        return None
    return json.loads(result.stdout.strip().splitlines()[-1])


def main():
    print(f"TimeSeries of {KEYS} keys x {SAMPLES} samples against numpy", flush=True)
    failed = False
    for operation in OPERATIONS:
        ours, peer = measure("ours", operation), measure("numpy", operation)
        if ours is None or peer is None:
            failed = True
            continue
        time_ratio = ours["seconds"] / peer["seconds"] if peer["seconds"] else float("inf")
        memory_ratio = ours["peak"] / peer["peak"] if peer["peak"] else float("nan")
        print(f"{operation:<9} ours {ours['seconds'] * 1e3:9.1f} ms {ours['peak'] / 1e6:8.1f} MB peak   "
              f"numpy {peer['seconds'] * 1e3:9.1f} ms {peer['peak'] / 1e6:8.1f} MB peak   "
              f"time ratio {time_ratio:5.2f}   memory ratio {memory_ratio:5.2f}", flush=True)
    if failed:
        sys.exit("an operation failed")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--run":
        run(sys.argv[2], sys.argv[3])
    else:
        main()
