"""drc_check against KLayout run directly on the same runset and the same GDSII.

A generated layout of 20,000 rectangles on one layer, checked by a width and a space rule and laid
out so that the width check flags every one (20,000 markers), goes through drc_check, whose time holds the export, the
version query, the runset, the second KLayout start with the dump macro, the JSON and the Python
results; the peer is one `klayout -b -r` of the same runset on the file drc_check exported. The
ratio ours / peer is our overhead (above 1: slower than the runset alone), with and without
max_results; the goal is an overhead of at most 1.2. Peak memory is the growth of this process's peak
resident size during drc_check. Below each row, where drc_check's time went: each outside program
it started (timed around the package's process runner) and the rest (export, JSON, results).

KLayout: the `klayout_executable` setting, else the test launcher of tests/tools (which joins
Debian's klayout for runsets with the PyPI module for the dump macros). KELVARA_BENCH_DRC_SCALE
(default 1) scales the number of shapes, for quick runs.

Run: PYTHONPATH=python python3 benchmarks/bench_drc_check.py
"""

import os
import pathlib
import subprocess
import sys
import tempfile
import time

import kelvara
import kelvara.verification as verification
from kelvara import extension as ke
from timing import peak_growth, start_peak

SCALE = float(os.environ.get("KELVARA_BENCH_DRC_SCALE", "1"))
SHAPES = max(100, int(2e4 * SCALE))
GOAL = 1.2
ROOT = pathlib.Path(__file__).resolve().parents[1]
RULES = """
source($gdsfile)
report("bench", $resultsfile)
input(1, 0).width(0.5).output("width", "width below 0.5 um")
input(1, 0).space(0.5).output("space", "space below 0.5 um")
"""


def layout():
    technology = ke.basic_technology()
    component = ke.Component("bench", technology)
    side = int(SHAPES ** 0.5) + 1
    for i in range(SHAPES):
        x, y = 2.0 * (i % side), 3.0 * (i // side)
        component.add((1, 0), ke.Rectangle((x, y), (x + 0.3, y + 1)))  # narrower than the rule
    return component


def klayout_program(folder):
    configured = ke.config.klayout_executable
    if configured:
        return configured
    program = pathlib.Path(folder) / "klayout"
    program.write_text(f'#!/bin/sh\nexec "{sys.executable}" "{ROOT / "tests/tools/klayout_launcher.py"}" "$@"\n')
    program.chmod(0o755)
    return str(program)


def timed_runs(log):
    """The package's process runner, recording (label, seconds) of every program it runs in `log`."""
    run = verification._run_process

    def timed(args, label, *rest):
        start = time.perf_counter()
        try:
            return run(args, label, *rest)
        finally:
            log.append((label, time.perf_counter() - start))
    return timed


def main():
    runs = []
    verification._run_process = timed_runs(runs)
    with tempfile.TemporaryDirectory() as folder:
        program = klayout_program(folder)
        ke.config.klayout_executable = program
        rules = pathlib.Path(folder) / "rules.drc"
        rules.write_text(RULES)
        component = layout()
        kept = pathlib.Path(folder) / "kept.lyrdb"
        for limit in (None, 100):
            runs.clear()
            before = start_peak()
            start = time.perf_counter()
            results = ke.drc_check(component, rules, max_results=limit, results_file=kept, show_progress=False)
            ours = time.perf_counter() - start
            peak = peak_growth(before)
            gds = pathlib.Path(folder) / "bench.gds"
            ke.write_layout(str(gds), component)
            start = time.perf_counter()
            subprocess.run([program, "-b", "-r", str(rules), "-rd", f"gdsfile={gds}",
                            "-rd", f"resultsfile={pathlib.Path(folder) / 'peer.lyrdb'}"],
                           check=True, capture_output=True)
            peer = time.perf_counter() - start
            label = "all markers" if limit is None else f"max_results={limit}"
            print(f"drc_check {SHAPES} shapes, {results.total} markers ({label}): ours {ours:.2f} s, "
                  f"klayout -b -r {peer:.2f} s, overhead x{ours / peer:.2f}{f' (goal <= {GOAL})' if limit is None else ''}, "
                  f"peak {peak / 1e6:.0f} MB")
            print("  " + ", ".join(f"{label} {seconds:.2f} s" for label, seconds in runs) +
                  f", the rest {ours - sum(seconds for _, seconds in runs):.2f} s")


if __name__ == "__main__":
    main()
