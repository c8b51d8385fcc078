"""Sampling cost per output vertex of path sections, and how the vertex count scales.

Runs the native benchmark program (build it with -DKELVARA_BENCHMARKS=ON) and fits the
exponent of vertex count against 1/tolerance for each section kind: the chord-height formula
predicts 0.5 (vertex count ~ sqrt(1/tolerance)).

    python3 benchmarks/path_sampling.py [path/to/benchmark_path_sampling]
"""

import csv
import io
import math
import subprocess
import sys
from pathlib import Path


def main() -> int:
    default = Path(__file__).resolve().parent.parent / "build" / "benchmark_path_sampling"
    program = Path(sys.argv[1]) if len(sys.argv) > 1 else default
    if not program.exists():
        print(f"benchmark program not found: {program}", file=sys.stderr)
        return 1
    output = subprocess.run([str(program)], check=True, capture_output=True, text=True).stdout
    rows = list(csv.DictReader(io.StringIO(output)))
    print(f"{'kind':8} {'tolerance':>10} {'vertices':>9} {'ns/vertex':>10}")
    for row in rows:
        print(f"{row['kind']:8} {float(row['tolerance']):>10.0e} {row['vertices']:>9} {row['ns_per_vertex']:>10}")
    status = 0
    for kind in sorted({row["kind"] for row in rows}):
        points = [(math.log(1 / float(r["tolerance"])), math.log(float(r["vertices"])))
                  for r in rows if r["kind"] == kind and r["vertices"] != "error"]
        n = len(points)
        mx = sum(x for x, _ in points) / n
        my = sum(y for _, y in points) / n
        slope = sum((x - mx) * (y - my) for x, y in points) / sum((x - mx) ** 2 for x, _ in points)
        verdict = "ok" if 0.4 <= slope <= 0.6 else "UNEXPECTED"
        if verdict != "ok":
            status = 1
        print(f"{kind}: vertex count ~ (1/tolerance)^{slope:.3f} ({verdict}; expected 0.5)")
    return status


if __name__ == "__main__":
    sys.exit(main())
