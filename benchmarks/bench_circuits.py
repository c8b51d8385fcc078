"""Circuits from their parts: S matrices and time-domain runs of components built from references.

Cases, in one run:
- an MZI lattice of 64 instances (16 stages of two splitters and two arms) over 1001 frequencies:
  `Component.s_matrix` through `CircuitModel` against scikit-rf's `Circuit` on the same networks
  (results checked equal); goal: ours at most 0.5 of scikit-rf's time;
- a chain of 100 native direct-form filters stepped for 10^5 samples through `CircuitTimeStepper`
  (the whole circuit on the kernel's block entry, each filter over a block of samples at a time)
  against 100 chained `scipy.signal.lfilter` calls (outputs checked equal); goal: ours at most 2x
  lfilter's time.

Times are the best of three runs; ratios are ours / peer (lower is better).
KELVARA_BENCH_CIRCUIT_SCALE (default 1) scales the number of samples, for quick runs.

Run: PYTHONPATH=python python3 benchmarks/bench_circuits.py
"""

import os
import warnings

# Both sides run on one core: the dense solves of scikit-rf would otherwise race the other jobs of
# a shared machine for BLAS threads.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402
import skrf  # noqa: E402
from scipy import signal  # noqa: E402
from skrf.circuit import Circuit  # noqa: E402

import kelvara  # noqa: E402
from kelvara import (CircuitModel, Component, Model, Port, PortSpec, Reference, SMatrix, TimeSeries,  # noqa: E402
                     TimeStepper)
from timing import best_of  # noqa: E402

SCALE = float(os.environ.get("KELVARA_BENCH_CIRCUIT_SCALE", "1"))
TECHNOLOGY = kelvara.basic_technology()
SPEC = PortSpec("wg", 1.0, (-1, 1), path_profiles=[(0.5, 0, (1, 0))])
FREQUENCIES = np.linspace(1.9e14, 2.0e14, 1001)
STAGES = 16
FILTERS = 100
SAMPLES = max(100, int(1e5 * SCALE))
B, A = [0.5, 0.2], [1.0, -0.3]


class Part(Model):
    """Splitter (3 ports) or arm (2 ports, a phase of `length` wavelengths at 200 THz)."""

    def __init__(self, *, length=None):
        super().__init__(length=length)
        self.length = length

    def array(self, f):
        if self.length is None:
            r = 2 ** -0.5
            return np.broadcast_to(np.array([[0, r, r], [r, 0, 0], [r, 0, 0]], complex), (len(f), 3, 3))
        out = np.zeros((len(f), 2, 2), complex)
        out[:, 0, 1] = out[:, 1, 0] = np.exp(-2j * np.pi * self.length * np.asarray(f) / 2e14)
        return out

    def start(self, component, frequencies, **kwargs):
        s = self.array(frequencies)
        n = s.shape[1]
        return SMatrix(list(frequencies), {(f"P{i}@0", f"P{o}@0"): s[:, o, i] for i in range(n) for o in range(n)})


class Filter(TimeStepper):
    def __init__(self):
        super().__init__()

    def setup_state(self, **kwargs):
        state = np.zeros(10 + 2 * len(B) - 1 + 2 * (len(A) - 1))
        state[[0, 1, 7, 8]] = (1, 1, len(B), len(A) - 1)
        state[10:10 + len(B) + len(A) - 1] = B + A[1:]
        self.bind_native("filter", ("P0@0", "P1@0"), state=state)
        self.path_delays = {("P0@0", "P1@0"): 0}
        self.output_activations = {"P0@0": (), "P1@0": ("P0@0",)}


def part(name, ports, model):
    c = Component(name, technology=TECHNOLOGY)
    for i in range(ports):
        c.add_port(Port((0, 0) if i == 0 else (10, 3 * i), 0 if i == 0 else 180, SPEC), f"P{i}")
    c.add_model(model, "m")
    return c


def expose(top, reference, port, name):
    p = reference.get_ports(port)[0]
    top.add_port(Port(p.center, p.input_direction, SPEC), name)


def lattice():
    """The lattice component and, per instance, its model and its links for scikit-rf."""
    top = Component("lattice", technology=TECHNOLOGY)
    splitter = part("splitter", 3, Part())
    refs, models, links = [], [], []
    for stage in range(STAGES):
        arms = [part(f"arm{stage}_{i}", 2, Part(length=3.0 + stage + 2.25 * i)) for i in range(2)]
        stage_refs = [Reference(c, (400 * stage + 100 * i, 0)) for i, c in enumerate((splitter, *arms, splitter))]
        for r in stage_refs:
            top.add(r)
        s1, a1, a2, s2 = stage_refs
        top.add_virtual_connection(s1, "P1", a1, "P0")
        top.add_virtual_connection(s1, "P2", a2, "P0")
        top.add_virtual_connection(a1, "P1", s2, "P1")
        top.add_virtual_connection(a2, "P1", s2, "P2")
        base = len(models)
        links += [((base, 1), (base + 1, 0)), ((base, 2), (base + 2, 0)), ((base + 1, 1), (base + 3, 1)),
                  ((base + 2, 1), (base + 3, 2))]
        if stage:
            top.add_virtual_connection(refs[-1], "P0", s1, "P0")
            links.append(((base - 1, 0), (base, 0)))
        refs += stage_refs
        models += [r.component.active_model for r in stage_refs]
    expose(top, refs[0], "P0", "in")
    # The last splitter's P0 is joined to nothing: expose it.
    expose(top, refs[-1], "P0", "out")
    top.add_model(CircuitModel(show_progress=False), "circuit")
    return top, models, links


def scikit_rf(models, links):
    frequency = skrf.Frequency.from_f(FREQUENCIES, unit="Hz")
    nets = [skrf.Network(frequency=frequency, s=np.array(m.array(FREQUENCIES)), z0=50, name=f"n{i}")
            for i, m in enumerate(models)]
    ports = [Circuit.Port(frequency, "in", z0=50), Circuit.Port(frequency, "out", z0=50)]
    connections = [[(ports[0], 0), (nets[0], 0)], [(ports[1], 0), (nets[-1], 0)]]
    connections += [[(nets[a], i), (nets[b], j)] for (a, i), (b, j) in links]
    return Circuit(connections).network.s


def chain():
    top = Component("chain", technology=TECHNOLOGY)
    refs = []
    for i in range(FILTERS):
        c = part(f"f{i}", 2, Part(length=1.0))
        c.active_model.time_stepper = Filter()
        refs.append(Reference(c, (20 * i, 0)))
        top.add(refs[-1])
    for r0, r1 in zip(refs, refs[1:]):
        top.add_virtual_connection(r0, "P1", r1, "P0")
    expose(top, refs[0], "P0", "in")
    expose(top, refs[-1], "P1", "out")
    top.add_model(CircuitModel(show_progress=False), "circuit")
    return top


def main():
    top, models, links = lattice()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ours = top.s_matrix(FREQUENCIES, show_progress=False)
        expected = scikit_rf(models, links)
        np.testing.assert_allclose(ours.elements[("in@0", "out@0")], expected[:, 1, 0], atol=1e-10)
        t_ours = best_of(lambda: top.s_matrix(FREQUENCIES, show_progress=False))
        t_peer = best_of(lambda: scikit_rf(models, links))
    print(f"MZI lattice, {len(models)} instances x {len(FREQUENCIES)} frequencies: ours {t_ours:.4f} s, "
          f"scikit-rf Circuit {t_peer:.4f} s, ratio {t_ours / t_peer:.3f} (goal <= 0.5)")

    stepper = chain().setup_time_stepper(1e-12, carrier_frequency=2e14, show_progress=False)
    assert stepper._native_step is not None
    x = np.random.default_rng(1).normal(size=SAMPLES)
    series = TimeSeries({"in@0": x}, time_step=1e-12)

    def run():
        stepper.reset()
        return stepper.step(series, show_progress=False)

    def peer():
        y = x
        for _ in range(FILTERS):
            y = signal.lfilter(B, A, y)
        return y

    np.testing.assert_allclose(run()["out@0"].real, peer(), rtol=1e-9, atol=1e-12)
    t_ours, t_peer = best_of(run), best_of(peer)
    print(f"native chain, {FILTERS} instances x {SAMPLES} samples: ours {t_ours:.4f} s, "
          f"{FILTERS} chained lfilter {t_peer:.4f} s, ratio {t_ours / t_peer:.2f} (goal <= 2)")


if __name__ == "__main__":
    main()
