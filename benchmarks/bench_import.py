"""`import kelvara` with numpy already loaded, against `import gdstk`, each in fresh interpreters.

Every round starts one interpreter per package, in turn, that imports numpy, then times the
package's import; the medians over the rounds are printed beside the goal (at most 10 ms). The
slowest imports below the package are listed from `-X importtime`, to show where the time goes.
The package's modules are compiled to bytecode first, as an installed package's are: where
PYTHONDONTWRITEBYTECODE is set nothing else writes it, and every import would time the compiler.
"""

import compileall
import importlib.util
import os
import statistics
import subprocess
import sys

GOAL_MS = 10.0
ROUNDS = 15
PROBE = ("import time, numpy; start = time.perf_counter(); import {name}; "
         "print((time.perf_counter() - start) * 1e3)")


def import_ms(name):
    result = subprocess.run([sys.executable, "-c", PROBE.format(name=name)], capture_output=True, text=True,
                            env=os.environ)
    if result.returncode != 0:
        return None
    return float(result.stdout.strip().splitlines()[-1])


def slowest_imports(name, count=8):
    """The modules with the largest own import times when `name` is imported after numpy."""
    result = subprocess.run([sys.executable, "-X", "importtime", "-c", f"import numpy; import {name}"],
                            capture_output=True, text=True, env=os.environ)
    lines = [line for line in result.stderr.splitlines() if line.startswith("import time:") and "|" in line]
    # Only what the package import adds: everything after numpy's own line.
    after = [line for i, line in enumerate(lines) if i > max(j for j, l in enumerate(lines) if l.rstrip().endswith("| numpy"))]
    rows = []
    for line in after:
        own, cumulative, module = line.split(":", 1)[1].split("|")
        rows.append((int(own), int(cumulative), module.rstrip()))
    return sorted(rows, reverse=True)[:count]


def compile_package(name):
    """Bytecode for every module of the package, found without importing it."""
    spec = importlib.util.find_spec(name)
    if spec is not None and spec.submodule_search_locations:
        for folder in spec.submodule_search_locations:
            compileall.compile_dir(folder, quiet=1)


def main():
    compile_package("kelvara")
    times = {"kelvara": [], "gdstk": []}
    for _ in range(ROUNDS):
        for name in times:
            value = import_ms(name)
            if value is not None:
                times[name].append(value)
    ours = statistics.median(times["kelvara"])
    text = f"import kelvara (numpy loaded)  ours {ours:6.2f} ms (goal <= {GOAL_MS:.0f} ms, " \
           f"{'meets' if ours <= GOAL_MS else 'misses'})"
    if times["gdstk"]:
        peer = statistics.median(times["gdstk"])
        text += f"   gdstk {peer:6.2f} ms (ratio {ours / peer:5.1f})"
    print(text, flush=True)
    print("  largest own import times (us):", flush=True)
    for own, cumulative, module in slowest_imports("kelvara"):
        print(f"    {own:8d} own {cumulative:8d} total  {module.strip()}", flush=True)


if __name__ == "__main__":
    main()
