"""Placement of references checked against an independent layout library."""
import math

import numpy as np
import pytest
from kelvara import extension as ke

gdstk = pytest.importorskip("gdstk")

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")

SHAPES = [[(0, 0), (2, 0), (2, 1)], [(3, 3), (5, 3), (4, 6), (3, 5)]]


def leaves():
    ours = ke.Component("leaf")
    theirs = gdstk.Cell("leaf")
    for points in SHAPES:
        ours.add((1, 0), ke.Polygon(points))
        theirs.add(gdstk.Polygon(points, layer=1))
    return ours, theirs


def same_polygon(a, b, tolerance=2e-3):
    """The same vertices (in any order) within the tolerance; coordinates here snap to a 0.001 grid."""
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    if a.shape != b.shape:
        return False
    distances = np.linalg.norm(a[:, None, :] - b[None, :, :], axis=2)
    return bool((distances.min(axis=1) <= tolerance).all() and (distances.min(axis=0) <= tolerance).all())


def assert_same_polygons(ours, theirs):
    assert len(ours) == len(theirs)
    unmatched = list(theirs)
    for polygon in ours:
        match = next((i for i, other in enumerate(unmatched) if same_polygon(polygon, other)), None)
        assert match is not None, f"no counterpart for {np.asarray(polygon).tolist()}"
        unmatched.pop(match)


PLACEMENTS = [
    dict(origin=(0, 0)),
    dict(origin=(3, -2)),
    dict(origin=(1, 1), rotation=30),
    dict(origin=(1, 1), rotation=90),
    dict(origin=(-4, 2), rotation=-135, scaling=2.5),
    dict(origin=(0, 1), x_reflection=True),
    dict(origin=(2, 7), rotation=45, scaling=0.5, x_reflection=True),
    dict(origin=(1, 2), columns=3, rows=2, spacing=(10, 20)),
    dict(origin=(1, 2), rotation=60, x_reflection=True, columns=2, rows=2, spacing=(-7, 9)),
]


def their_polygons(cell, origin=(0, 0), rotation=0, scaling=1, x_reflection=False, columns=1, rows=1,
                   spacing=(0, 0)):
    """The placed polygons, one single placement per repetition: the array spacing here lies in the
    parent's frame and does not turn with the placement."""
    polygons = []
    for row in range(rows):
        for column in range(columns):
            at = (origin[0] + column * spacing[0], origin[1] + row * spacing[1])
            single = gdstk.Reference(cell, at, math.radians(rotation), scaling, x_reflection)
            polygons.extend(single.get_polygons())
    return polygons


def union_box(polygons):
    boxes = np.array([p.bounding_box() for p in polygons])
    return [boxes[:, 0].min(axis=0), boxes[:, 1].max(axis=0)]


@pytest.mark.parametrize("placement", PLACEMENTS)
def test_placement_matches(placement):
    ours, theirs = leaves()
    ref = ke.Reference(ours, **placement)
    polygons = their_polygons(theirs, **placement)
    assert_same_polygons([p.vertices for p in ref.get_structures((1, 0))], [p.points for p in polygons])
    assert np.allclose(ref.bounds(), union_box(polygons), atol=2e-3)


def test_sequences_of_edits_match():
    ours, theirs = leaves()
    ref = ke.Reference(ours, (1, 2), columns=2, spacing=(5, 0))
    ref.transform((1, -1), 30, 1.5, True)
    ref.rotate(45, center=(2, 3))
    ref.mirror((1, 1), (0, 3))
    ref.scale(2, center=(-1, 0))
    ref.translate((3, 4))
    ref.mirror()
    # the same edits on the placed polygons; the array spacing stays in the parent frame, so
    # the edits apply to the first placement and the rest follow by the spacing
    polygons = their_polygons(theirs, (1, 2))
    for p in polygons:
        p.scale(1.5).mirror((1, 0), (0, 0)).rotate(math.radians(30)).translate(1, -1)
        p.rotate(math.radians(45), (2, 3)).mirror((1, 1), (0, 3)).scale(2, 2, (-1, 0)).translate(3, 4)
        p.mirror((1e-5, 0), (0, 0))
    expected = polygons + [p.copy().translate(5, 0) for p in polygons]
    assert_same_polygons([p.vertices for p in ref.get_structures((1, 0))], [p.points for p in expected])
    assert np.allclose(ref.bounds(), union_box(expected), atol=2e-3)


@pytest.mark.parametrize("target_direction", [0, 90, 200])
def test_connect_matches_a_turn_and_a_move(target_direction):
    ours, theirs = leaves()
    ours.add_port(ke.Port((0, 0.5), 0, ke.PortSpec("wg", 1.0, (-1, 1))), "P")
    ref = ke.Reference(ours, (3, 4), rotation=20)
    ref.connect("P", ke.Port((20, 30), target_direction, ke.PortSpec("wg", 1.0, (-1, 1))))
    polygons = their_polygons(theirs, ref.origin, ref.rotation, ref.scaling, ref.x_reflection)
    assert_same_polygons([p.vertices for p in ref.get_structures((1, 0))], [p.points for p in polygons])
    assert np.allclose(ref.get_ports("P")[0].center, [20, 30])
