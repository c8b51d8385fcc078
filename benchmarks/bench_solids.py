"""Solids against trimesh on the same machine, in one run.

The closedness test of closed meshes of 1e5 and 1e6 triangles against trimesh's is_watertight
(on a fresh mesh each time, so that nothing is cached), ASCII PLY writing of 1e6 triangles against
trimesh's PLY export, and the angled extrusion of 1e3 rectangles (levels and lofted meshes per
polygon). Runs the native program (build it with -DKELVARA_BENCHMARKS=ON); ratios are trimesh
time / ours.

    python3 benchmarks/bench_solids.py [path/to/benchmark_solids]
"""

import csv
import io
import math
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

from timing import best_of

try:
    import trimesh
except ImportError:  # benchmark-only dependency
    trimesh = None


def torus(m, n):
    """The torus of benchmarks/solids.cpp: m by n quads, two triangles each."""
    u = 2 * math.pi * np.arange(m) / m
    v = 2 * math.pi * np.arange(n) / n
    r = 1e6 + 3e5 * np.cos(v)
    x = np.round(np.outer(np.cos(u), r))
    y = np.round(np.outer(np.sin(u), r))
    z = np.round(np.broadcast_to(3e5 * np.sin(v), (m, n)))
    vertices = np.stack([x.ravel(), y.ravel(), z.ravel()], axis=1) / 1e5
    i, j = np.meshgrid(np.arange(m), np.arange(n), indexing="ij")
    a = i * n + j
    b = ((i + 1) % m) * n + j
    c = ((i + 1) % m) * n + (j + 1) % n
    d = i * n + (j + 1) % n
    faces = np.stack([np.stack([a, b, c], -1), np.stack([a, c, d], -1)], axis=2).reshape(-1, 3)
    return vertices, faces


def main() -> int:
    default = Path(__file__).resolve().parent.parent / "build" / "benchmark_solids"
    program = Path(sys.argv[1]) if len(sys.argv) > 1 else default
    if not program.exists():
        print(f"benchmark program not found: {program}", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as folder:
        output = subprocess.run([str(program), folder], check=True, capture_output=True, text=True).stdout
        rows = list(csv.DictReader(io.StringIO(output)))
        ours = {(row["task"], int(row["size"])): float(row["seconds"]) for row in rows}
        for row in rows:
            print(f"{row['task']:10} {row['size']:>8} {float(row['seconds']):10.4f} s  {row['note']}")
        if trimesh is None:
            print("trimesh: skipped (not installed)")
            return 0
        for m, n in ((250, 200), (1000, 500)):
            vertices, faces = torus(m, n)
            peer = best_of(lambda: trimesh.Trimesh(vertices, faces, process=False).is_watertight)
            build = best_of(lambda: trimesh.Trimesh(vertices, faces, process=False))
            size = len(faces)
            print(f"is_closed {size:>8}: trimesh is_watertight {peer - build:.4f} s, "
                  f"ratio {(peer - build) / ours[('is_closed', size)]:.1f}")
        vertices, faces = torus(1000, 500)
        mesh = trimesh.Trimesh(vertices, faces, process=False)
        path = Path(folder) / "trimesh.ply"
        peer = best_of(lambda: path.write_bytes(trimesh.exchange.ply.export_ply(mesh, encoding="ascii")), 1)
        print(f"write_ply {len(faces):>8}: trimesh ASCII export {peer:.4f} s, "
              f"ratio {peer / ours[('write_ply', len(faces))]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
