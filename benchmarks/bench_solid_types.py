"""3D structure types from Python and their solver export.

Polyhedron from numpy arrays (1e5 vertices, 2e5 triangles) against trimesh.Trimesh built from the
same arrays (and asked whether the mesh is closed, as the constructor does); sum() of 1e3 and 1e4 extruded solids (each step
appends to the member list it shares with the previous sum, so the time per solid stays flat: a ratio near 1); to_zentrel of 1k
extruded polygons with 99 holes (slabs) and with 100 holes (lofted meshes). Ratios in the output; nothing is asserted.

    python3 benchmarks/bench_solid_types.py
"""

import trimesh
import zentrel

from kelvara import extension as ext
from bench_solids import torus
from timing import best_of


def holed_square(count, pitch=0.5, size=0.2):
    holes = [[(x, y), (x, y + size), (x + size, y + size), (x + size, y)]
             for k in range(count) for x, y in [((k % 10) * pitch + 0.1, (k // 10) * pitch + 0.1)]]
    side = pitch * 10
    return ext.Polygon([(0, 0), (side, 0), (side, side), (0, side)], holes)


def main():
    medium = zentrel.Medium(permittivity=2.0)
    vertices, faces = torus(400, 250)  # 1e5 vertices, 2e5 triangles
    ours = best_of(lambda: ext.Polyhedron(medium, vertices, faces))
    # trimesh builds lazily: the peer also answers the closed-mesh question the constructor asks.
    peer = best_of(lambda: trimesh.Trimesh(vertices, faces, process=False).is_watertight)
    print(f"Polyhedron {len(vertices)} vertices {len(faces)} triangles: {ours:.4f} s, "
          f"trimesh.Trimesh with is_watertight {peer:.4f} s, ratio trimesh/ours {peer / ours:.2f}")

    face = ext.Rectangle((0, 0), (1, 1))
    per_solid = {}
    for count in (1000, 10000):
        # Distinct limits: solids that compare equal would give back the left operand instead.
        solids = [ext.Extruded(medium, face, (k, k + 1)) for k in range(count)]
        seconds = best_of(lambda: sum(solids))
        per_solid[count] = seconds / count
        print(f"sum of {count} solids: {seconds:.4f} s ({per_solid[count] * 1e6:.2f} us per solid)")
    print(f"time per solid, 1e4 / 1e3: {per_solid[10000] / per_solid[1000]:.2f} (1 for linear)")

    for holes in (99, 100):
        polygon = holed_square(holes)
        solids = [ext.Extruded(medium, polygon, (0, 1)) for _ in range(1000)]
        seconds = best_of(lambda: [s.to_zentrel() for s in solids], repeat=1)
        print(f"to_zentrel of 1000 polygons with {holes} holes: {seconds:.3f} s")


if __name__ == "__main__":
    main()
