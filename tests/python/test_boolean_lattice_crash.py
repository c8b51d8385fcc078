"""Booleans of small self-crossing polygons on a coarse lattice: the polygon formation must not take
the process down, and the results must agree with each other as areas of regions do. Each case runs
in a child process, so that a crash fails the test alone."""

import json
import os
import subprocess
import sys

import pytest

# Areas of the four operations, of the union of each operand alone and of each polygon alone.
CHILD = """
import json, sys
from kelvara import extension as ext
a, b = eval(sys.stdin.read())[:2]
a, b = [ext.Polygon(p) for p in a], [ext.Polygon(p) for p in b]
area = lambda polygons: sum(p.area() for p in polygons)
areas = {op: area(ext.boolean(a, b, op)) for op in "+*-^"}
areas.update(a=area(ext.boolean(a, [], "+")), b=area(ext.boolean(b, [], "+")))
areas["single"] = max(area(ext.boolean([p], [], "+")) for p in a + b)
print(json.dumps(areas))
"""

# Every crossing of these edges rounds to the grid near other crossings and edges.
DROPPED_EDGE = (
    [[(0, 0), (666.67, 666.67), (333.33, 833.33), (500, 0), (166.67, 666.67)],
     [(833.333, 166.667), (333.333, 500), (0, 0)],
     [(666.667, 166.667), (166.667, 666.667), (166.667, 0)],
     [(833, 0), (333, 667), (0, 667)]],
    [[(166.67, 666.67), (166.67, 166.67), (333.33, 166.67)],
     [(0, 333.33), (833.33, 666.67), (166.67, 666.67)],
     [(333.333, 833.333), (0, 0), (166.667, 0), (333.333, 333.333)],
     [(166.7, 666.7), (833.3, 333.3), (666.7, 666.7)],
     [(166.7, 833.3), (0, 333.3), (666.7, 166.7)],
     [(833.33, 833.33), (0, 833.33), (333.33, 166.67)],
     [(333.333, 333.333), (333.333, 833.333), (166.667, 666.667)],
     [(666.667, 833.333), (500, 500), (666.667, 833.333), (0, 833.333), (500, 333.333), (666.667, 666.667)]],
    "^",
)

# The same in a union.
UNION_DROPPED_EDGE = (
    [[(500, 667), (0, 667), (167, 167), (667, 833), (833, 0)],
     [(833.333, 0), (833.333, 833.333), (166.667, 333.333)],
     [(166.7, 666.7), (833.3, 0), (666.7, 333.3)],
     [(333.333, 666.667), (166.667, 333.333), (666.667, 666.667)],
     [(833, 833), (333, 333), (833, 500)]],
    [[(949.6, 341.3), (488.8, 932.9), (873.3, 631.7), (251.7, 405)],
     [(947.81, 742.4), (60.96, 528.72), (666.85, 272.77)]],
    "+",
)

# A union of one operand that came out all but empty.
COLLAPSED_UNION = (
    [[(166.67, 500), (666.67, 166.67), (0, 833.33), (666.67, 166.67), (166.67, 666.67)],
     [(333.333, 666.667), (166.667, 0), (666.667, 833.333), (0, 500), (0, 666.667)],
     [(0, 333.333), (833.333, 166.667), (833.333, 0), (666.667, 666.667), (333.333, 666.667), (0, 0)],
     [(167, 833), (0, 833), (833, 0)],
     [(166.667, 0), (833.333, 0), (166.667, 500), (0, 0), (333.333, 166.667)],
     [(333, 833), (833, 333), (667, 833)],
     [(833.3, 500), (666.7, 666.7), (0, 666.7)],
     [(333.3, 333.3), (0, 0), (833.3, 333.3)],
     [(0, 833.33), (333.33, 166.67), (833.33, 166.67), (500, 833.33)],
     [(0, 666.667), (833.333, 0), (666.667, 333.333)],
     [(333.333, 500), (0, 833.333), (166.667, 833.333), (666.667, 0), (666.667, 500), (666.667, 666.667)],
     [(0, 666.67), (500, 333.33), (833.33, 500)],
     [(0, 833.33), (500, 666.67), (833.33, 166.67), (666.67, 833.33), (500, 833.33), (166.67, 500)],
     [(167, 667), (667, 667), (0, 0), (833, 333)],
     [(666.7, 833.3), (833.3, 166.7), (833.3, 666.7)],
     [(166.67, 500), (0, 500), (500, 0), (166.67, 500), (666.67, 333.33)]],
    [],
)

# Crashes in the library's own scan (without our faster search); must keep working.
LIBRARY_SCAN = (
    [[(333.333, 500), (833.333, 166.667), (666.667, 833.333)], [(833, 0), (333, 667), (167, 333)]],
    [[(0, 0), (833.333, 666.667), (166.667, 333.333)],
     [(333.333, 333.333), (500, 500), (166.667, 833.333)],
     [(166.67, 333.33), (833.33, 666.67), (666.67, 666.67)],
     [(333.333, 166.667), (833.333, 500), (166.667, 833.333)],
     [(166.667, 666.667), (166.667, 0), (666.667, 833.333), (833.333, 500), (166.667, 166.667), (666.667, 333.333)]],
    "^",
)


@pytest.mark.parametrize(
    "operands",
    [DROPPED_EDGE, UNION_DROPPED_EDGE, COLLAPSED_UNION, LIBRARY_SCAN],
    ids=["xor-dropped-edge", "union-dropped-edge", "collapsed-union", "xor-library-scan"],
)
def test_boolean_of_crossing_lattice_polygons(operands):
    child = subprocess.run(
        [sys.executable, "-c", CHILD], input=repr(operands), capture_output=True, text=True, env=os.environ, timeout=60
    )
    assert child.returncode == 0, child.stderr[-2000:]
    areas = json.loads(child.stdout)
    tolerance = 1e-5 * (areas["a"] + areas["b"])
    # Union, intersection, difference and exclusive or of the same two regions.
    assert areas["+"] == pytest.approx(areas["a"] + areas["b"] - areas["*"], abs=tolerance)
    assert areas["^"] == pytest.approx(areas["+"] - areas["*"], abs=tolerance)
    assert areas["-"] == pytest.approx(areas["+"] - areas["b"], abs=tolerance)
    # A union covers each of its polygons.
    assert max(areas["a"], areas["b"]) >= areas["single"] - tolerance
