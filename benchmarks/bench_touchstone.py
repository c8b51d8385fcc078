"""Touchstone files: reading and writing a 4-port file of 1e5 frequencies against scikit-rf.

Reading: `load_snp` against `skrf.Network(filename)` on the same file, written by scikit-rf in
version 1.0 and in version 2.0. Writing: `SMatrix.write_snp` (always version 2.0) against
`Network.write_touchstone` in both versions. Each row prints the best time of ours and of the peer
and the ratio ours / peer (lower is better); the values read must agree. Last, the peak memory of
one read (in a fresh process, from the peak resident size) against the size of the arrays it
returns.

Run: PYTHONPATH=python python3 benchmarks/bench_touchstone.py
"""

import os
import subprocess
import sys
import tempfile

import numpy as np

import kelvara
from kelvara import extension as ext
from peers import SkrfFrequency, SkrfNetwork
from timing import best_of

FREQUENCIES = 100_000
PORTS = 4

# The peak resident size is reset after the imports (Linux: "5" to clear_refs), so that only the
# read counts.
PEAK = """
import sys
from kelvara import extension as ext
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS:")
s, f = ext.load_snp(sys.argv[1])
print(status("VmHWM:") - before, s.nbytes + f.nbytes)
"""


def main():
    if SkrfNetwork is None:
        print("scikit-rf is not installed: nothing to compare against")
        return
    rng = np.random.default_rng(3)
    f = np.linspace(1e9, 100e9, FREQUENCIES)
    s = rng.uniform(-1, 1, (FREQUENCIES, PORTS, PORTS)) + 1j * rng.uniform(-1, 1, (FREQUENCIES, PORTS, PORTS))
    network = SkrfNetwork(frequency=SkrfFrequency.from_f(f, unit="Hz"), s=s)
    names = [f"P{i}@0" for i in range(PORTS)]
    matrix = kelvara.SMatrix(f, {(names[c], names[r]): s[:, r, c] for r in range(PORTS) for c in range(PORTS)})

    with tempfile.TemporaryDirectory() as folder:
        print(f"{'case':<24} {'ours (s)':>10} {'scikit-rf (s)':>14} {'ratio':>8}")
        for version in ("1.0", "2.0"):
            path = os.path.join(folder, f"v{version}.s4p")
            network.write_touchstone(path, version=version)
            values, frequencies = ext.load_snp(path)
            peer = SkrfNetwork(path)
            assert np.allclose(values, peer.s) and np.allclose(frequencies, peer.f)
            ours = best_of(lambda: ext.load_snp(path))
            theirs = best_of(lambda: SkrfNetwork(path))
            print(f"{'read v' + version:<24} {ours:>10.3f} {theirs:>14.3f} {ours / theirs:>8.3f}")
        ours = best_of(lambda: matrix.write_snp(os.path.join(folder, "ours.s4p")))
        for version in ("1.0", "2.0"):
            target = os.path.join(folder, f"peer{version}.s4p")
            theirs = best_of(lambda: network.write_touchstone(target, version=version))
            print(f"{'write (peer v' + version + ')':<24} {ours:>10.3f} {theirs:>14.3f} {ours / theirs:>8.3f}")

        for version in ("1.0", "2.0"):
            path = os.path.join(folder, f"v{version}.s4p")
            result = subprocess.run([sys.executable, "-c", PEAK, path], capture_output=True, text=True, check=True)
            peak, arrays = (int(x) for x in result.stdout.split())
            print(f"peak memory of a v{version} read / size of its arrays: {peak / arrays:.2f}")


if __name__ == "__main__":
    main()
