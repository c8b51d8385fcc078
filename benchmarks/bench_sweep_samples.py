"""The cost of one sample of an S-matrix sweep against one Model.s_matrix call.

A model whose start returns its SMatrix at once is swept over 1000 samples of one uniform variable
(the model is rebuilt with the variable's value for every sample, then started and collected), with
no limit on the runs in flight and with one at a time. The rows print the time per sample, the time
of one Model.s_matrix call of the same model and their ratio (lower is better); no sample may sleep,
so the ratio stays a small factor.

Run: PYTHONPATH=python python3 benchmarks/bench_sweep_samples.py
"""

import kelvara
from kelvara import extension as ext
from bench_model_run import FREQUENCIES, DirectModel
from timing import best_of

SAMPLES = 1000


def main():
    technology = ext.basic_technology()
    technology.random_variables = []
    component = ext.Component("c", technology=technology)
    model = DirectModel(gain=1.0)
    component.add_model(model, "M")

    def single():
        for _ in range(SAMPLES):
            model.s_matrix(component, FREQUENCIES, show_progress=False)

    call = best_of(single) / SAMPLES
    print(f"{'parallel_jobs':>13} {'per sample (us)':>16} {'s_matrix call (us)':>19} {'ratio':>7}")
    for jobs in (0, 1):
        def sweep():
            kelvara.s_matrix(component, FREQUENCIES, ("gain", "model", {"value_range": (0, 1)}),
                             random_samples=SAMPLES, parallel_jobs=jobs, random_seed=1, show_progress=False)

        per_sample = best_of(sweep) / SAMPLES
        print(f"{jobs:>13} {per_sample * 1e6:>16.1f} {call * 1e6:>19.1f} {per_sample / call:>7.2f}")


if __name__ == "__main__":
    main()
