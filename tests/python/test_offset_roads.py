"""Insets of convex rings and offsets of combs, against shapely's buffers."""

import numpy as np
import pytest
import shapely
import shapely.geometry as sg

from kelvara import extension as ext

pytestmark = pytest.mark.usefixtures("default_grid")


def to_shapely(polygons):
    shapes = [sg.Polygon(p.vertices, [h for h in p.holes]) for p in polygons]
    return shapely.union_all(shapes) if shapes else sg.Polygon()


def half_plane_inset(vertices, distance):
    """The exact inset of a counter-clockwise convex ring: its edges' half-planes moved inward."""
    region = sg.Polygon(vertices)
    far = 1e6
    for a, b in zip(vertices, np.roll(vertices, -1, axis=0)):
        along = (b - a) / np.hypot(*(b - a))
        inward = np.array([-along[1], along[0]])
        q = a + inward * distance
        region = region.intersection(sg.Polygon([q - along * far, q + along * far,
                                                 q + (along + inward) * far, q + (inward - along) * far]))
    return region


@pytest.mark.parametrize("radius, fraction", [(30.0, 0.3), (30.0, 0.97), (300.0, 0.5), (300.0, 0.9999)])
@pytest.mark.parametrize("round_joins", [False, True])
def test_circle_insets_match_shapely(radius, fraction, round_joins):
    circle = ext.Circle(radius, (3.5, -2.25)).to_polygon()
    distance = round(radius * fraction, 3)
    ours = to_shapely(ext.offset(circle, -distance, round_joins=round_joins))
    exact = half_plane_inset(circle.vertices, distance)
    # The grid (0.001) moves every vertex by up to half a grid step.
    assert ours.symmetric_difference(exact).area <= 1e-3 * exact.length + 1e-9
    # shapely's own buffer simplifies curved rings a little first (by 1 % of the distance).
    buffered = sg.Polygon(circle.vertices).buffer(-distance, join_style="mitre", mitre_limit=100)
    assert abs(ours.area - buffered.area) <= 0.01 * distance * exact.length + 1e-3


def test_circle_inset_to_its_radius_leaves_nothing():
    circle = ext.Circle(42949.67296, (42949.67296, 42949.67296)).to_polygon()
    assert len(circle.vertices) > 6000
    assert ext.offset(circle, -42949.67296, round_joins=True) == []
    left = ext.offset(circle, -42940, round_joins=True)
    assert len(left) == 1
    assert left[0].area() == pytest.approx(np.pi * 9.67**2, rel=2e-3)


def comb(teeth, turns):
    points = [(0, 0)]
    for i in range(teeth):
        points += [(2 * i, 1), (2 * i, 10), (2 * i + 1, 10), (2 * i + 1, 1)]
    points += [(2 * teeth, 1), (2 * teeth, 0)]
    points = np.array(points, dtype=float)
    for _ in range(turns):
        points = np.c_[-points[:, 1], points[:, 0]]
    return points


@pytest.mark.parametrize("turns", range(4))
@pytest.mark.parametrize("distance, round_joins", [(0.1, False), (0.1, True), (-0.3, False), (-0.2, True)])
def test_comb_offsets_match_shapely_in_every_direction(turns, distance, round_joins):
    points = comb(700, turns)
    ours = to_shapely(ext.offset(ext.Polygon(points), distance, round_joins=round_joins))
    if round_joins:
        theirs = sg.Polygon(points).buffer(distance, quad_segs=32)
        tolerance = 0.005 * theirs.length
    else:
        theirs = sg.Polygon(points).buffer(distance, join_style="mitre", mitre_limit=5)
        tolerance = 1e-9
    assert ours.symmetric_difference(theirs).area <= tolerance



@pytest.mark.parametrize("ell_y", [-900.0, 0.0, 600.0])
@pytest.mark.parametrize("ell_first", [False, True])
def test_inset_pieces_come_in_the_order_of_the_outset(ell_y, ell_first):
    # Sloped walls join the offsets of one set piece by piece: a circle of many vertices inset by its
    # own road still takes its place among the other pieces as the outward offset gives it.
    disc = ext.Circle(300.0, (0, 0)).to_polygon()
    assert len(disc.vertices) >= 512
    ell = ext.Polygon([(500, ell_y), (700, ell_y), (700, ell_y + 100), (600, ell_y + 100),
                       (600, ell_y + 200), (500, ell_y + 200)])
    polygons = [ell, disc] if ell_first else [disc, ell]
    disc_first = []
    for distance in (10.0, -10.0):
        result = ext.offset(polygons, distance)
        assert len(result) == 2
        disc_first.append(len(result[0].vertices) > len(result[1].vertices))
    assert disc_first[0] == disc_first[1]
