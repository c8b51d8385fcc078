"""The sample plan of an S-matrix sweep against scipy's Latin hypercube.

s_matrix draws its whole plan (here 1e5 stratified samples over 20 uniform variables) before the
first sample; a callback that stops the sweep at that first sample leaves the set-up and the plan
to be timed. The peer is scipy.stats.qmc.LatinHypercube(d=20).random(100000). The row prints the
best time of each and the ratio sweep set-up / peer (lower is better).

Run: PYTHONPATH=python python3 benchmarks/bench_sweep_plan.py
"""

from scipy.stats import qmc

import kelvara
from kelvara import extension as ext
from bench_model_run import FREQUENCIES, DirectModel
from timing import best_of

SAMPLES = 100_000
DIMENSIONS = 20


class Stop(Exception):
    pass


def stop(component, variables):
    raise Stop


def main():
    technology = ext.basic_technology()
    technology.random_variables = []
    component = ext.Component("c", technology=technology)
    component.add_model(DirectModel(), "M")
    variables = [(f"v{i}", "model", {"value_range": (0, 1)}) for i in range(DIMENSIONS)]

    def plan():
        try:
            kelvara.s_matrix(component, FREQUENCIES, *variables, random_samples=SAMPLES, random_seed=1,
                             show_progress=False, callback_fn=stop)
        except Stop:
            pass

    def peer():
        qmc.LatinHypercube(d=DIMENSIONS, seed=1).random(SAMPLES)

    ours, theirs = best_of(plan), best_of(peer)
    print(f"{'samples':>8} {'variables':>9} {'s_matrix plan (s)':>18} {'LatinHypercube (s)':>19} {'ratio':>7}")
    print(f"{SAMPLES:>8} {DIMENSIONS:>9} {ours:>18.4f} {theirs:>19.4f} {ours / theirs:>7.2f}")


if __name__ == "__main__":
    main()
