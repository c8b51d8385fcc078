import math
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import kelvara
from kelvara import extension as ext


pytestmark = pytest.mark.usefixtures("default_grid")


def test_cross_and_taper():
    c = ext.cross(0.01, 0.002)
    assert isinstance(c, ext.Polygon) and len(c.vertices) == 12
    assert c.vertices[0].tolist() == pytest.approx([-0.01, -0.001])
    assert ext.cross(1, 0) is None
    assert np.allclose(ext.linear_taper(10, 0.5).vertices, [[0, -0.25], [10, -0.25], [10, 0.25], [0, 0.25]])
    assert ext.linear_taper(10, (0.5, 2)).bounds()[1].tolist() == pytest.approx([10, 1])
    assert ext.linear_taper(10, (0, 0)) is None
    with pytest.raises(TypeError, match="'widths' cannot be 'None'."):
        ext.linear_taper(10, None)
    with pytest.raises(ValueError, match="Lengths must be finite numbers within the coordinate range."):
        ext.cross(float("nan"), 1)
    with pytest.raises(ValueError, match="Lengths must be finite"):
        ext.linear_taper(float("inf"), 1)


def test_ruler_and_vernier():
    markers = ext.ruler(1, 2, 0.5)
    assert len(markers) == 11 and all(isinstance(m, ext.Rectangle) for m in markers)
    assert [m.size[1] for m in markers] == pytest.approx([4, 2, 2, 2, 2, 3, 2, 2, 2, 2, 4])
    assert [m.center[0] for m in markers] == pytest.approx(list(range(11)))
    assert ext.ruler(1, 2, 0.00001) == []
    main, secondary = ext.vernier_scale(1, 2, 0.2)
    assert len(main) == len(secondary) == 11
    assert [m.center[0] for m in secondary] == pytest.approx([0.9 * i for i in range(11)])
    assert ext.vernier_scale(1, 2, 0.2, divider=1) == ([], [])
    triangles = ext.ruler(1, 2, 0.5, triangular_marker=True)
    assert all(isinstance(m, ext.Polygon) and len(m.vertices) == 3 for m in triangles)


def test_mmi():
    structures = ext.mmi(10, 5, 2, 1, 0.5, tapered_width=1)
    assert len(structures) == 5
    assert isinstance(structures[0], ext.Rectangle) and structures[0].size.tolist() == pytest.approx([10, 5])
    left = structures[1].vertices
    assert np.allclose(left, [[-6, -1.5], [-5, -1.75], [-5, -0.75], [-6, -1]])
    straight = ext.mmi(10, 5, 2, 1, 0.5)
    assert straight[1].center.tolist() == pytest.approx([-5.5, -1.25])
    assert straight[4].center.tolist() == pytest.approx([5.5, 1.25])
    uneven = ext.mmi(10, 4, (1, 2), 2, 0.5)
    assert len(uneven) == 4
    with pytest.raises(TypeError, match="'num_ports' must be a sequence of 2 numbers."):
        ext.mmi(10, 4, "a", 2, 0.5)
    with pytest.raises(RuntimeError, match=r"Error parsing item 'num_ports\[1\]'."):
        ext.mmi(10, 4, (1, "x"), 2, 0.5)


@pytest.mark.parametrize("num_ports, counts", [
    (2, (2, 2)),
    ((1, 2), (1, 2)),
    (np.array([3, 1]), (3, 1)),
    (np.int64(2), (2, 2)),
])
def test_mmi_port_counts(num_ports, counts):
    structures = ext.mmi(10, 6, num_ports, 1, 0.5)
    assert len(structures) == 1 + sum(counts)
    assert sum(s.center[0] < 0 for s in structures[1:]) == counts[0]


@pytest.mark.parametrize("num_ports", [1 + 2j, 2.5])
def test_mmi_port_count_numbers_that_are_no_integers(num_ports):
    # A number goes the scalar way, as in the float readers: a complex number is not a pair.
    with pytest.raises(RuntimeError, match="Unable to get value from 'num_ports'."):
        ext.mmi(10, 4, num_ports, 2, 0.5)


def test_gratings():
    teeth = ext.grating(1, 3, 0.5)
    assert np.allclose([t.center for t in teeth], [[0.75, 0], [1.75, 0], [2.75, 0]])
    assert all(t.size.tolist() == pytest.approx([0.5, 0.5]) for t in teeth)
    varying = ext.grating(0.6, 10, 2, fill_factor="0.3 + 0.4 * u")
    assert varying[0].size[0] == pytest.approx(0.18) and varying[-1].size[0] == pytest.approx(0.42)
    expression = ext.Expression("u", [("f", "u / 2")])
    assert len(ext.grating(1, 3, 0.5, fill_factor=expression)) == 2
    with pytest.raises(RuntimeError, match="Expression 'fill_factor' must have a single parameter."):
        ext.grating(1, 3, 0.5, fill_factor=ext.Expression(["u", "v"], [("f", "u")]))
    with pytest.raises(TypeError, match="'fill_factor' cannot be 'None'."):
        ext.grating(1, 3, 0.5, fill_factor=None)
    with_taper = ext.grating(1, 2, 0.5, taper_length=2, taper_width=0.1)
    assert isinstance(with_taper[0], ext.Polygon) and with_taper[1].center[0] == pytest.approx(2.75)

    apodized = ext.apodized_grating([0.2, 0.3], 0.4, 1)
    assert [t.center[0] for t in apodized] == pytest.approx([0.4, 1.1])
    with pytest.raises(RuntimeError, match="Length of teeth spacings must be > 0."):
        ext.apodized_grating([], 0.4, 1)
    with pytest.raises(RuntimeError, match="Length of teeth widths must be > 0."):
        ext.apodized_grating([1], [], 1)


@pytest.mark.parametrize("gap, center", [
    (2.5e-05, 50003), (-2.5e-05, 49997), (1.5e-05, 50002), (-1.5e-05, 49998), (1e-05, 50001), (-4e-05, 49996),
])
def test_lengths_round_halves_away_from_zero(gap, center):
    # A tooth 1 wide after the gap: its center is the converted gap plus 50000 database units. The
    # config setters' rule (x * 100000 + 0.5 truncated) would give 49998 for -2.5e-05.
    (tooth,) = ext.apodized_grating(gap, 1, 1)
    assert round(tooth.center[0] * 1e5) == center


@pytest.mark.parametrize("kwargs, message", [
    (dict(), "One of 'width' and 'angle' must be defined."),
    (dict(width=1, angle=2), "Only one of 'width' and 'angle' can be defined."),
])
def test_focused_grating_width_or_angle(kwargs, message):
    with pytest.raises(ValueError, match=message):
        ext.focused_grating(1.55, 0.6, 0, 10, 5, **kwargs)
    with pytest.raises(ValueError, match=message):
        ext.apodized_focused_grating(1, 0.5, 3, 0, 10, **kwargs)


@pytest.mark.parametrize("args, message", [
    ((0, 0.5, 0, 10, 2), "'wavelength' must be positive."),
    ((1.55, 0, 0, 10, 2), "'period' must be positive."),
    ((1.55, 0.5, 0, -1, 2), "'focal_length' must be non-negative."),
    ((1.55, 0.5, 0, 10, -2), "'grating_length' must be non-negative."),
    ((1.55, 0.5, -3, 10, 2), "Effective index must be larger than the magnitude of 'n_sin'."),
])
def test_focused_grating_checks(args, message):
    with pytest.raises(RuntimeError, match=message):
        ext.focused_grating(*args, angle=30)


def test_focused_grating_geometry():
    teeth = ext.focused_grating(1.55, 0.5, 0, 10, 2, angle=30)
    assert len(teeth) == 5 and all(isinstance(t, ext.Circle) for t in teeth)
    assert teeth[0].inner_radius == pytest.approx(10) and teeth[0].radius == pytest.approx(10.25)
    assert teeth[0].sector.tolist() == pytest.approx([-15, 15])
    wide = ext.focused_grating(1.55, 0.5, 0, 10, 2, width=100)
    assert all(t.sector.tolist() == pytest.approx([-90, 90]) for t in wide)
    tapered = ext.focused_grating(1.55, 0.5, 0, 10, 2, angle=30, input_width=0.5)
    assert isinstance(tapered[0], ext.Polygon) and len(tapered) == 6
    vertices = tapered[0].vertices.tolist()
    assert [0, 0.25] in vertices and [0, -0.25] in vertices
    assert isinstance(ext.focused_grating(1.55, 0.5, 0, 0.2, 2, angle=30, input_width=0.5)[0], ext.Circle)
    with pytest.raises(RuntimeError, match="'input_width' must be non-negative."):
        ext.focused_grating(1.55, 0.5, 0, 10, 2, angle=30, input_width=-1)
    with pytest.raises(RuntimeError, match="'width' and 'angle' must be positive."):
        ext.focused_grating(1.55, 0.5, 0, 10, 2, width=0)


@pytest.mark.parametrize("n_sin, fill", [(0.0, 0.5), (0.35, 0.5), (-0.4, 0.3), (0.2, -0.4)])
def test_focused_grating_phase_condition(n_sin, fill):
    # Every vertex of a tooth lies on one of its two arcs, and the arcs are the level curves
    # q * wavelength = n * r - x * n_sin of tooth indices m + min(f, 0) and m + max(f, 0).
    wavelength, period = 1.55, 0.6
    n = wavelength / period + n_sin
    teeth = ext.focused_grating(wavelength, period, n_sin, 12, 3, angle=40, fill_factor=fill)
    grid = kelvara.config.grid
    first = round(12 / period)
    assert len(teeth) == round(15 / period) - first + 1
    s = n_sin / n
    # The tooth Circle's ellipses share the mean of the two level centres, which moves each
    # outline by half the difference of the centres along x.
    shift = abs(s * abs(fill) * wavelength / n / (1 - s * s)) / 2
    bound = (n + abs(n_sin)) * (shift + grid)
    for k, tooth in enumerate(teeth):
        levels = [(first + k + min(fill, 0)) * wavelength, (first + k + max(fill, 0)) * wavelength]
        for x, y in tooth.to_polygon().vertices:
            phase = n * math.hypot(x, y) - x * n_sin
            assert min(abs(phase - level) for level in levels) <= bound


def test_apodized_focused_grating():
    teeth = ext.apodized_focused_grating([1, 1], [0.5, 0.5], [3, 3], 0, 10, angle=30)
    assert [(t.inner_radius, t.radius) for t in teeth] == pytest.approx([(10, 10.5), (11.5, 12)])
    repeated = ext.apodized_focused_grating(1, [0.5, 0.5, 0.5], [3, 2.5], 0, 10, angle=30)
    assert len(repeated) == 3
    with pytest.raises(RuntimeError, match="'n_eff' must be a positive value."):
        ext.apodized_focused_grating([1, 1], [0.5, 0.5], [2.8, 0], 0, 10, angle=30)
    with pytest.raises(RuntimeError, match="Length of n_eff must be > 0."):
        ext.apodized_focused_grating([1], [0.5], [], 0, 10, angle=30)
    with pytest.raises(RuntimeError, match="Effective index must be larger than the magnitude of 'n_sin'."):
        ext.apodized_focused_grating([1], [0.5], [1.2], 1.5, 10, angle=30)


def test_structures_draw_as_svg():
    for structure in ext.mmi(10, 5, 2, 1, 0.5, tapered_width=1) + ext.focused_grating(1.55, 0.5, 0, 10, 1, angle=30):
        ET.fromstring(structure._repr_svg_())
