"""Reading a Calibre ASCII results database: load_drc_results(engine="calibre") against KLayout's
own reader (`pya.ReportDatabase.load` of the PyPI klayout module) on the same generated file.

The database holds 50,000 markers (KELVARA_BENCH_CALIBRE_SCALE scales it) in a few checks: boxes as
"p" results, edge pairs and single edges as "e" results, part of them in a placed cell. Each
reader runs in a fresh interpreter, which reports its time and the growth of its peak resident
size; the ratios ours / KLayout are printed with and without max_results (KLayout's reader has no
limit, so its figures stay those of the whole file). The goal for the whole file is a time ratio of at
most 1.5. The readers take turns over ROUNDS rounds and each keeps its best round, so that load on the
machine weighs on both alike.

Run: PYTHONPATH=python python3 benchmarks/bench_calibre_results.py
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile

SCALE = float(os.environ.get("KELVARA_BENCH_CALIBRE_SCALE", "1"))
MARKERS = max(100, int(5e4 * SCALE))
GOAL = 1.5
ROUNDS = 3

MEASURE = r"""
import json, resource, sys, time
reader, path, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
if reader == "ours":
    from kelvara import extension as ke
    start = time.perf_counter()
    results = ke.load_drc_results(path, engine="calibre", max_results=limit or None, show_progress=False)
    seconds, count = time.perf_counter() - start, results.total
else:
    import pya
    start = time.perf_counter()
    database = pya.ReportDatabase("")
    database.load(path)
    seconds, count = time.perf_counter() - start, database.num_items()
peak = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
print(json.dumps({"seconds": seconds, "peak": peak, "markers": count}))
"""


def write_database(path):
    checks = ("width", "space", "enclosure", "density")
    per_check = MARKERS // len(checks)
    with open(path, "w") as file:
        file.write("TOP 1000\n")
        for number, check in enumerate(checks):
            count = per_check if number < len(checks) - 1 else MARKERS - per_check * (len(checks) - 1)
            file.write(f"{check}\n{count} {count} 2 Dec 17 09:00:00 2026\n")
            file.write("Rule File Pathname: /decks/rules.svrf\n{check} rule\n")
            lines = []
            for i in range(count):
                x, y = 1000 * (i % 1000), 1000 * (i // 1000)
                if number % 2 == 0:
                    lines.append(f"p {i + 1} 4\n")
                    if i % 10 == 0:
                        lines.append("CN cell c 1 0 0 1 500000 0\n")
                    lines.append(f"{x} {y}\n{x + 300} {y}\n{x + 300} {y + 700}\n{x} {y + 700}\n")
                else:
                    edges = 2 if i % 2 else 1
                    lines.append(f"e {i + 1} {edges}\n{x} {y} {x + 300} {y}\n")
                    if edges == 2:
                        lines.append(f"{x} {y + 200} {x + 300} {y + 200}\n")
                if len(lines) > 10000:
                    file.write("".join(lines))
                    lines.clear()
            file.write("".join(lines))


def measure(reader, path, limit):
    output = subprocess.run([sys.executable, "-c", MEASURE, reader, str(path), str(limit)], check=True,
                            capture_output=True, text=True, env=os.environ).stdout
    return json.loads(output.strip().splitlines()[-1])


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "results.db"
        write_database(path)
        size = path.stat().st_size
        runs = {"klayout": [], 0: [], 100: []}
        for _ in range(ROUNDS):
            runs["klayout"].append(measure("klayout", path, 0))
            for limit in (0, 100):
                runs[limit].append(measure("ours", path, limit))
        best = {key: min(values, key=lambda run: run["seconds"]) for key, values in runs.items()}
        theirs = best["klayout"]
        for limit in (0, 100):
            ours = best[limit]
            label = "all markers" if limit == 0 else f"max_results={limit}"
            print(f"Calibre database of {ours['markers']} markers ({size / 1e6:.0f} MB, {label}): ours "
                  f"{ours['seconds']:.2f} s / {ours['peak'] / 1e6:.0f} MB, KLayout {theirs['seconds']:.2f} s / "
                  f"{theirs['peak'] / 1e6:.0f} MB; time x{ours['seconds'] / theirs['seconds']:.2f}"
                  f"{f' (goal <= {GOAL})' if limit == 0 else ''}, memory x{ours['peak'] / max(theirs['peak'], 1):.2f}")


if __name__ == "__main__":
    main()
