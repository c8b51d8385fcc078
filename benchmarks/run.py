"""Runs every Python benchmark of this folder, one after the other, each against its peers."""

import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).resolve().parent
scripts = sorted(p for p in here.glob("*.py") if p.name not in ("run.py", "timing.py"))
failed = []
for script in scripts:
    print(f"== {script.name}", flush=True)
    if subprocess.call([sys.executable, str(script)]) != 0:
        failed.append(script.name)
# Core benchmarks without a Python driver of their own.
programs = [p for name in ("benchmark_expression*", "benchmark_mask_specs", "benchmark_hierarchy_walks",
                                 "benchmark_hierarchy_operations", "benchmark_netlist_keys") for p in (here.parent / "build").glob(name)]
for program in sorted(programs):
    print(f"== {program.name}", flush=True)
    if subprocess.call([str(program)]) != 0:
        failed.append(program.name)
# Core benchmarks run for some parts only: the single pass over 200 nets of electrical routing and
# the pass where half the nets are walled in.
for name, part in (("benchmark_electrical_routing", "pass"), ("benchmark_electrical_routing", "walled")):
    program = here.parent / "build" / name
    if not program.exists():
        continue
    print(f"== {name} {part}", flush=True)
    if subprocess.call([str(program), part]) != 0:
        failed.append(name)
if failed:
    sys.exit(f"benchmarks that failed: {', '.join(failed)}")
