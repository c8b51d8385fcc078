"""The run protocol's cost per call: Model.s_matrix against calling start directly.

A model whose start returns its SMatrix at once is asked 1000 times through Model.s_matrix (start,
status, collection and wrapping, no progress output) and 1000 times through start alone. The row
prints the best time of each and the ratio protocol / direct (lower is better); the protocol must
not sleep, so the ratio stays a small factor rather than hundreds of milliseconds per call.

Run: PYTHONPATH=python python3 benchmarks/bench_model_run.py
"""

from kelvara import extension as ext
from timing import best_of

CALLS = 1000
FREQUENCIES = [1e14, 2e14, 3e14]


class DirectModel(ext.Model):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.result = ext.SMatrix(FREQUENCIES, {("P0@0", "P1@0"): [0.5j] * len(FREQUENCIES)})

    def start(self, component, frequencies, **kwargs):
        return self.result


def main():
    model = DirectModel(coeff=1)
    component = ext.Component("c", technology=ext.basic_technology())

    def protocol():
        for _ in range(CALLS):
            model.s_matrix(component, FREQUENCIES, show_progress=False)

    def direct():
        for _ in range(CALLS):
            model.start(component, FREQUENCIES)

    ours, peer = best_of(protocol), best_of(direct)
    print(f"{'calls':>6} {'s_matrix (s)':>13} {'start (s)':>10} {'ratio':>8}")
    print(f"{CALLS:>6} {ours:>13.4f} {peer:>10.4f} {ours / peer:>8.2f}")


if __name__ == "__main__":
    main()
