import math
import re
import time

import numpy as np
import pytest
import shapely
from scipy import integrate

from kelvara import extension as kx
from kelvara.extension import Expression, Path

TOLERANCE = 0.005  # the configured sampling tolerance, in user units


def area_check(path, line, width, **kwargs):
    """Outline against a shapely buffer of the analytic centre line."""
    outline = shapely.Polygon(path.to_polygon().vertices)
    reference = line.buffer(width / 2, cap_style="flat", **kwargs)
    assert outline.is_valid
    assert outline.symmetric_difference(reference).area < 4 * TOLERANCE * line.length
    return outline


# Construction and attributes


def test_defaults_and_text():
    path = Path((0, 0), 0.5)
    assert np.array_equal(path.origin, [0.0, 0.0])
    assert path.caps == (0.0, 0.0)
    assert path.scale_profile is True
    assert path.size == 0
    position, width, offset, gradient = path.at(0)
    assert np.array_equal(position, [0, 0]) and width == 0.5 and offset == 0.0
    assert np.array_equal(gradient, [0, 0])
    assert repr(path) == "Path(origin=(0, 0), width=0.5, offset=0, scale_profile=True)"
    assert str(path) == "Path with size 0 from (0, 0) to (0, 0)"
    assert np.array_equal(Path(origin=1 + 2j, width=1).origin, [1.0, 2.0])
    Path((0, 0), 0, offset=-1)
    with pytest.raises(ValueError, match="^Path width cannot be negative.$"):
        Path((0, 0), -0.1)


@pytest.mark.parametrize(
    "caps, expected",
    [("round", ("round", "round")), (0.5, (0.5, 0.5)), ((0.2, "round"), (0.2, "round"))],
)
def test_caps(caps, expected):
    assert Path((0, 0), 1, caps=caps).caps == expected


@pytest.mark.parametrize(
    "caps, message",
    [
        ("flat", "Argument 'caps' must be a float, 'round', or a sequence with 2 values."),
        ([1, 2, 3], "Argument 'caps' must be a float, 'round', or a sequence with 2 values."),
        ((0.2, "flat"), "Argument 'caps[1]' must be a float or 'round'."),
    ],
)
def test_caps_errors(caps, message):
    with pytest.raises(ValueError) as info:
        Path((0, 0), 1, caps=caps)
    assert str(info.value) == message


def test_caps_setter():
    path = Path((0, 0), 1)
    with pytest.raises(ValueError, match=r"^'caps' must be a tuple with 2 values.$"):
        path.caps = 0.5
    with pytest.raises(ValueError, match=r"^'caps\[0\]' must be a float or 'round'.$"):
        path.caps = "ab"
    path.segment((10, 0))
    area = path.area()
    path.caps = (0.5, "round")
    assert path.caps == (0.5, "round")
    assert path.area() > area  # the cached outline was dropped


def test_moving_by_attributes():
    path = Path((0, 0), 2).segment((10, 0))
    path.origin = (10, 0)
    assert np.allclose(path.spine(), [[10, 0], [20, 0]])
    path.x_min = 0
    assert path.x_min == 0
    assert path.bounds()[0][0] == 0
    path.y_mid = 3
    assert path.y_mid == 3
    with pytest.raises(TypeError, match="^'x_mid' must be a number.$"):
        path.x_mid = "a"


def test_size_and_at():
    path = Path((0, 0), 1).segment([(1, 0), (1, 1)])
    assert path.size == 2
    assert np.allclose(path.at(2, "position"), [1, 1])
    with pytest.raises(RuntimeError, match=r"^Invalid path position: outside range \[0, 2\].$"):
        path.at(2.5)
    with pytest.raises(ValueError, match="^Argument 'output' must be one of"):
        path.at(0.5, "Width")


def test_equality_and_copies():
    assert Path((0, 0), 1) == Path((0, 0), 1)
    assert (Path((0, 0), 1) == 5) is False
    with pytest.raises(TypeError):
        Path((0, 0), 1) < Path((0, 0), 1)
    path = Path((0, 0), 1).segment((5, 0)).turn(90, 2)
    copy = path.updated_copy(1.0)
    assert copy is not path and copy == path
    wider = path.updated_copy(2.0)
    assert wider.at(0, "width") == 2.0 and path.at(0, "width") == 1.0
    assert path.copy() == path


def test_uninitialised_object_is_refused():
    path = Path.__new__(Path)
    with pytest.raises(RuntimeError):
        path.length()


# Section builders


def test_interpolation_specifications():
    def end_width(spec):
        return Path((0, 0), 0.5).segment((3, 0), width=spec).at(1, "width")

    assert end_width(1) == 1.0
    assert end_width((1, "linear")) == 1.0
    assert end_width((0.5, 1, "smooth")) == 1.0
    assert end_width((1, "constant")) == 1.0
    assert end_width(("0.5 + 0.5 * u^2", "u")) == 1.0
    expression = Expression("s", [("a", "2 * s"), ("w", "0.5 + 0.5 * s^2"), ("dw", "s")])
    assert end_width(expression) == 1.0
    # The middle of a smooth change lies half way.
    smooth = Path((0, 0), 0.5).segment((3, 0), width=(0.5, 1, "smooth"))
    assert smooth.at(0.5, "width") == 0.75


@pytest.mark.parametrize(
    "spec, error, message",
    [
        ((1, 2, "constant"), ValueError, "Constant interpolator 'width' must have a single value."),
        (("u", 1, "linear"), TypeError, "Expression tuple must have only 2 items, not 3."),
        (("u", 0.5), TypeError, "Second item in interpolator 'width' must be a string."),
        ((1, 2), TypeError, "Last item in interpolator 'width' must be a string."),
        ([1, "linear"], TypeError,
         "Argument 'width' is not an interpolation specification. It must be a number or a tuple."),
        ((1, "cubic"), ValueError,
         "Last item in interpolator 'width' must be one of 'constant', 'linear', or 'smooth'."),
        ((1,), TypeError, "Interpolator 'width' must have length 2 or 3."),
        ((1, "a", "linear"), ValueError, "Interpolator 'width' value 1 cannot be parsed as a float."),
    ],
)
def test_interpolation_specification_errors(spec, error, message):
    path = Path((0, 0), 0.5)
    with pytest.raises(error) as info:
        path.segment((3, 0), width=spec)
    assert str(info.value) == message
    assert path.size == 0


def test_syntax_error_appends_nothing():
    path = Path((0, 0), 0.5)
    with pytest.raises(RuntimeError, match="Compilation error"):
        path.segment((3, 0), width=("0.5 +* u", "u"))
    assert path.size == 0


def test_segment_arguments():
    path = Path((0, 0), 1)
    with pytest.raises(ValueError, match="^Argument 'endpoint' must have at least 2 point.$"):
        path.segment([])
    assert Path((0, 0), 1).segment((3, 4)).size == 1
    assert Path((0, 0), 1).segment([(3, 4), (3, 8)]).size == 2
    assert Path((0, 0), 1).segment(3 + 4j).size == 1
    with pytest.raises(ValueError, match="^Argument 'join_limit' must be a float or 'round'.$"):
        path.segment((1, 0), join_limit=None)
    path.segment([(1, 0), (1, 1)], join_limit="round")
    with pytest.raises(ValueError, match="^'min_evals' value is out of range.$"):
        path.segment((5, 5), min_evals=-1)
    with pytest.raises(ValueError, match="^'max_evals' value is out of range.$"):
        path.segment((5, 5), max_evals=4294967296)
    path.segment((5, 5), max_evals=5)


def test_largest_evaluation_counts_stop_with_an_error():
    # The counts a file may store (up to 2^32 - 1) cannot make one outline ask for billions of
    # points: the walk stops after a bounded number of evaluations with its usual error.
    path = Path((0, 0), 1).arc(0, 90, 1000, min_evals=2**32 - 1, max_evals=2**32 - 1)
    with pytest.raises(RuntimeError, match="^Maximal number of path evaluations performed around"):
        path.to_polygon()


@pytest.mark.parametrize("kwargs, stored", [({}, 2), ({"min_evals": 7}, 7)])
def test_segment_minimum_evaluations(kwargs, stored):
    # The minimum defaults to 0, so a two-point segment keeps its own count of 2.
    path = Path((0, 0), 1).segment((5, 0), **kwargs)
    document = kx._export(path)[1].decode()
    assert re.findall(r'"min_evals":(\d+)', document) == [str(stored)]


def test_arc_arguments(monkeypatch):
    Path((0, 0), 1).arc(0, 90, 10, euler_fraction=0.5)
    Path((0, 0), 1).arc(270, 90, (10, 6))
    with pytest.raises(RuntimeError, match="^Argument 'euler_fraction' must be 0 for elliptical arcs.$"):
        Path((0, 0), 1).arc(270, 90, (10, 6), euler_fraction=0.5)
    with pytest.warns(RuntimeWarning, match="'rotation' is ignored"):
        path = Path((0, 0), 1).arc(0, 90, 10, rotation=30, euler_fraction=0.5)
    assert path.size == 1
    for radius in (0, (10, 0)):
        with pytest.raises(ValueError, match="^Arc radius must be positive.$"):
            Path((0, 0), 1).arc(0, 90, radius)
    with pytest.raises(TypeError):
        Path((0, 0), 1).turn(90, (5, 5))
    with pytest.raises(ValueError, match="^Argument 'euler_fraction' must be between 0 and 1.$"):
        Path((0, 0), 1).turn(90, 5, euler_fraction=1.5)


def test_default_kwargs():
    saved = dict(kx.config.default_kwargs)
    try:
        kx.config.default_kwargs = {}
        with pytest.raises(RuntimeError, match="default_kwargs"):
            Path((0, 0), 1).arc(0, 90)
        kx.config.default_kwargs = {"Path": {"radius": 5}}
        path = Path((0, 0), 1).turn(90)
        assert np.allclose(path.at(1, "position"), [5, 5], atol=1e-3)
    finally:
        kx.config.default_kwargs = saved


def test_s_bend_and_bezier_and_parametric_arguments():
    # The width is checked before the fraction.
    with pytest.raises(TypeError, match="^Argument 'width' is not an interpolation specification"):
        Path((0, 0), 1).s_bend((10, 2), euler_fraction=2, width=[1])
    with pytest.raises(ValueError, match="^Argument 'euler_fraction' must be between 0 and 1.$"):
        Path((0, 0), 1).s_bend((10, 2), euler_fraction=2)
    with pytest.raises(RuntimeError, match="^Invalid S bend endpoint.$"):
        Path((0, 0), 1).s_bend((0, 5))
    with pytest.raises(ValueError, match="with a single control point.$"):
        Path((0, 0), 1).bezier((10, 0))
    Path((0, 0), 1).bezier([(10, 0), (10, 5), (0, 10)])
    Path((0, 0), 1).parametric(("-5 * u", "5 * u^2"), (-5, "10 * u"))
    with pytest.raises(TypeError, match="^Argument 'gradient' must be a tuple with size 2.$"):
        Path((0, 0), 1).parametric(("-5 * u", "5 * u^2"))
    expression = Expression("u", [("x", "u"), ("y", "0"), ("dx", "1"), ("dy", "0")])
    with pytest.raises(TypeError, match="^Argument 'gradient' must be None when 'position' is an Expression.$"):
        Path((0, 0), 1).parametric(expression, (1, 0))
    with pytest.raises(TypeError, match="^Argument 'position' must be a tuple with size 2.$"):
        Path((0, 0), 1).parametric(["u", "0"], (1, 0))
    assert np.allclose(Path((1, 0), 1).parametric(expression).at(1, "position"), [2, 0])


# Geometry against independent references


def test_straight_outline():
    path = Path((0, 0), 2).segment((10, 0))
    assert np.allclose(path.spine(), [[0, 0], [10, 0]])
    assert np.allclose(path.left_vertices(), [[0, 1], [10, 1]])
    assert np.allclose(path.right_vertices(), [[0, -1], [10, -1]])
    assert path.area() == pytest.approx(20)
    area_check(path, shapely.LineString([(0, 0), (10, 0)]), 2)
    position, width, offset, gradient = path.interpolate(5)
    assert np.allclose(position, [[5, 0]]) and np.allclose(width, [2]) and np.allclose(gradient, [[1, 0]])
    assert np.allclose(path.interpolate([-1, 100], output="position"), [[0, 0], [10, 0]])
    empty = path.interpolate([])
    assert empty[0].shape == (0, 2) and empty[3].shape == (0, 2) and empty[1].shape == (0,)
    with pytest.raises(ValueError):
        path.interpolate(1, output="widths")


def test_turn_outline_and_length():
    radius, width = 10.0, 1.0
    path = Path((0, 0), width).turn(90, radius)
    theta = np.linspace(-np.pi / 2, 0, 400)
    line = shapely.LineString(np.column_stack([radius * np.cos(theta), radius + radius * np.sin(theta)]))
    area_check(path, line, width)
    assert path.area() == pytest.approx(width * math.pi * radius / 2, rel=1e-3)
    assert path.length() == pytest.approx(math.pi * radius / 2, rel=2e-4)


def test_offset_path_outline_and_integration_points():
    radius, offset = 10.0, 1.5
    path = Path((0, 0), 1, offset=offset).turn(90, radius)
    assert path.length() == pytest.approx(math.pi * (radius - offset) / 2, rel=2e-4)
    assert path.length(False) == pytest.approx(math.pi * radius / 2, rel=2e-4)
    lengths, positions, directions, curvatures, widths, offsets = path._integration_points()
    assert np.allclose(curvatures, 1 / (radius - offset))
    assert positions.shape == directions.shape == (len(lengths), 2)
    theta = np.linspace(-np.pi / 2, 0, 400)
    r = radius - offset
    line = shapely.LineString(np.column_stack([r * np.cos(theta), radius + r * np.sin(theta)]))
    area_check(path, line, 1)


def test_taper_area():
    path = Path((0, 0), 1).segment((10, 0), width=3)
    assert path.area() == pytest.approx(20, abs=1e-3)
    reference = shapely.Polygon([(0, -0.5), (10, -1.5), (10, 1.5), (0, 0.5)])
    outline = shapely.Polygon(path.to_polygon().vertices)
    assert outline.symmetric_difference(reference).area < 1e-3


@pytest.mark.parametrize("width", [1e10, 1e6])
def test_section_join_search_is_bounded(width):
    # Edges this far apart never meet within the tolerance; the search gives up within its budget.
    path = Path((0, 0), 1).segment((0, 5))
    path.parametric(("10*u", "3*sin(pi*u)"), ("10", "3*pi*cos(pi*u)"), width=(width, "constant"))
    start = time.perf_counter()
    with pytest.raises(RuntimeError, match=r"^Unable to find intersection between path sections around \(-0\.5, 5\) and "):
        path.area()
    assert time.perf_counter() - start < 1


def test_s_bend_outline():
    path = Path((0, 0), 1).s_bend((40, 10))
    assert path.size == 2
    assert np.allclose(path.at(2, "position"), [40, 10])
    # Two arcs of radius R meeting at the midpoint: R = L / (2 |sin 2 theta|).
    theta = math.atan2(10, 40)
    R = 40 / (2 * abs(math.sin(2 * theta)))
    angle = np.linspace(0, 2 * theta, 300)
    first = np.column_stack([R * np.sin(angle), R - R * np.cos(angle)])
    second = np.array([40, 10]) - first[::-1]
    line = shapely.LineString(np.vstack([first, second[1:]]))
    area_check(path, line, 1)
    assert path.length() == pytest.approx(line.length, rel=2e-4)


def euler_bend_length(r_eff, fraction, angle):
    """Length of a symmetric bend of clothoids (curvature growing linearly) around a circular middle."""
    theta_s = fraction * angle / 2  # angle turned by each spiral
    ls = math.sqrt(2 * theta_s)  # spiral length for curvature s (unit clothoid parameter)
    r_min = 1 / ls
    x = integrate.quad(lambda s: math.cos(s * s / 2), 0, ls)[0]
    y = integrate.quad(lambda s: math.sin(s * s / 2), 0, ls)[0]
    # Continue on the circular part up to the middle of the bend.
    middle = angle / 2
    cx, cy = x - r_min * math.sin(theta_s), y + r_min * math.cos(theta_s)
    mx, my = cx + r_min * math.sin(middle), cy - r_min * math.cos(middle)
    chord = 2 * (mx * math.cos(middle) + my * math.sin(middle))
    scale = r_eff / (chord / (2 * math.sin(middle)))
    return scale * (2 * ls + r_min * (angle - 2 * theta_s))


@pytest.mark.parametrize("fraction", [0.3, 0.7, 1.0])
def test_euler_bend_length(fraction):
    radius = 10.0
    path = Path((0, 0), 1).turn(90, radius, euler_fraction=fraction)
    assert np.allclose(path.at(1, "position"), [radius, radius], atol=1e-3)
    assert path.length() == pytest.approx(euler_bend_length(radius, fraction, math.pi / 2), rel=2e-4)


def test_transformations():
    path = Path((0, 0), 1, offset=0.5).segment((10, 0))
    path.mirror((0, 0), (0, 0))
    assert path.at(0, "offset") == -0.5
    path.scale(2)
    assert path.at(0, "width") == 2
    path.rotate(90)
    assert np.allclose(path.at(1, "position"), [0, 20])
    path.translate((1, 1))
    assert np.allclose(path.origin, [1, 1])
    svg = path._repr_svg_()
    assert "<svg" in svg and "<path" in svg


def test_builders_chain_and_return_self():
    path = Path((0, 0), 0.5)
    assert path.segment((1, 0)) is path
    assert path.arc(-90, 0, 2) is path
    assert path.turn(-90, 2) is path
    assert path.s_bend((20, 5)) is path
    assert path.bezier([(1, 0), (2, 1)], relative=True) is path
    assert path.parametric(("u", "0"), ("1", "0")) is path
    assert shapely.Polygon(path.to_polygon().vertices).is_valid


@pytest.mark.parametrize(
    "method, signature",
    [
        ("segment", "segment(self, endpoint, width=None, offset=None, join_limit=-1.0, relative=False, "
         "min_evals=0, max_evals=10000)"),
        ("arc", "arc(self, initial_angle, final_angle, radius=None, rotation=0, euler_fraction=None, "
         "endpoint=None, width=None, offset=None, min_evals=0, max_evals=10000)"),
        ("turn", "turn(self, angle, radius=None, euler_fraction=None, endpoint=None, width=None, offset=None, "
         "min_evals=0, max_evals=10000)"),
        ("s_bend", "s_bend(self, endpoint, euler_fraction=None, direction=None, width=None, offset=None, "
         "relative=False, min_evals=0, max_evals=10000)"),
        ("bezier", "bezier(self, controls, width=None, offset=None, relative=False, min_evals=0, max_evals=10000)"),
        ("parametric", "parametric(self, position, gradient=None, width=None, offset=None, relative=True, "
         "min_evals=0, max_evals=10000)"),
    ],
)
def test_builder_docstring_signatures(method, signature):
    assert getattr(Path, method).__doc__.split("\n")[0] == signature


def test_euler_fraction_defaults_from_config():
    saved = dict(kx.config.default_kwargs)
    try:
        kx.config.default_kwargs = {}
        circular_end = Path((0, 0), 1).arc(-90, 0, 10).at(0.5, "position")
        circular_turn = Path((0, 0), 1).turn(90, 10).at(0.5, "position")
        circular_bend = Path((0, 0), 1).s_bend((20, 4)).spine()
        for settings in ({"euler_fraction": 0.8}, {"Path": {"euler_fraction": 0.8}, "euler_fraction": 0}):
            kx.config.default_kwargs = settings
            # A configured fraction makes Euler bends of circular arcs, turns and S bends...
            assert not np.allclose(Path((0, 0), 1).arc(-90, 0, 10).at(0.5, "position"), circular_end)
            assert not np.allclose(Path((0, 0), 1).turn(90, 10).at(0.5, "position"), circular_turn)
            bend = Path((0, 0), 1).s_bend((20, 4)).spine()
            assert bend.shape != circular_bend.shape or not np.allclose(bend, circular_bend)
            # ... an explicit fraction wins, and elliptical arcs take none.
            assert np.allclose(Path((0, 0), 1).arc(-90, 0, 10, euler_fraction=0).at(0.5, "position"), circular_end)
            assert Path((0, 0), 1).arc(270, 90, (10, 6)).size == 1
    finally:
        kx.config.default_kwargs = saved


@pytest.mark.parametrize("call, message", [
    (lambda p: p.segment((1, 0), width=Expression(["u", "v"], [("a", "u"), ("b", "v")])),
     "Expression has 2 paramteres, 1 expected."),
    (lambda p: p.segment((1, 0), width=Expression("u", [("a", "u")])),
     "Expression has 1 expression, at least 2 are expected."),
    (lambda p: p.parametric(Expression("u", [("a", "u")])),
     "Expression has 1 expression, at least 4 are expected."),
])
def test_expressions_driving_paths_are_checked(call, message):
    path = Path((0, 0), 1)
    with pytest.raises(TypeError) as info:
        call(path)
    assert str(info.value) == message
    assert path.length() == 0
