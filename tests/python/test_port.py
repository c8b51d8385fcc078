import copy
import math

import numpy as np
import pytest
from kelvara import extension
from kelvara.extension import Port

TECHNOLOGY = extension.basic_technology()
GRID = 100  # default grid in database units
RANGE = "Coordinates and lengths must be finite numbers within the coordinate range."


@pytest.fixture(autouse=True)
def default_technology(restore_config):
    restore_config.default_technology = TECHNOLOGY
    yield


def snap(value, step):
    """Independent form of the grid rule: nearest multiple of `step`, ties toward +infinity."""
    k = step // 2
    numerator = value + k if value > 0 else value - k + 1
    return step * int(numerator / step)


def on_axis(direction, target):
    remainder = math.fmod(abs(direction - target), 180.0)
    return remainder < 1e-16 or 180.0 - remainder < 1e-16


def expected_center(x, y, direction):
    half = GRID // 2
    if on_axis(direction, 0):
        return snap(x, GRID), snap(y, half)
    if on_axis(direction, 90):
        return snap(x, half), snap(y, GRID)
    return snap(x, half), snap(y, half)


@pytest.mark.parametrize("direction", [0, 90, 45, 360, 270, 90 + 1e-7, -180])
@pytest.mark.parametrize("value", [-51, -50, -49, -26, -25, 24, 25, 49, 50, 51, 126])
def test_centre_snapping(direction, value):
    port = Port((value / 1e5, -value / 1e5), direction, "Strip")
    x, y = expected_center(value, -value, direction)
    assert list(port.center) == [x / 100000, y / 100000]
    assert port.input_direction == direction


def test_snapping_examples():
    assert list(Port((0.00126, 0.00126), 0, "Strip").center) == [0.001, 0.0015]
    assert list(Port((0.00126, 0.00126), 90, "Strip").center) == [0.0015, 0.001]
    assert list(Port((0.00126, 0.00126), 45, "Strip").center) == [0.0015, 0.0015]
    assert list(Port((0, -0.00025), 0, "Strip").center) == [0, 0]
    assert list(Port((0, -0.00026), 0, "Strip").center) == [0, -0.0005]
    assert Port((0, 0), 360, "Strip").input_direction == 360


def test_direction_setter_keeps_centre_and_centre_setter_snaps_by_current_direction():
    port = Port((0.00126, 0.00126), 0, "Strip")
    port.input_direction = 90
    assert list(port.center) == [0.001, 0.0015]
    port.center = (0.00126, 0.00126)
    assert list(port.center) == [0.0015, 0.001]
    port.center = 0.00126 + 0.00126j
    assert list(port.center) == [0.0015, 0.001]


@pytest.mark.parametrize("given, stored", [(0.000025, 3), (-0.000025, -3), (0.000015, 2), (2.5, 250000)])
def test_bend_radius_rounds_halves_away_from_zero(given, stored):
    port = Port((0, 0), 0, "Strip", bend_radius=given)
    assert port.bend_radius == stored / 100000
    port.bend_radius = -given
    assert port.bend_radius == -stored / 100000


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, 1e15])
def test_non_finite_and_out_of_range_lengths_are_refused(value):
    with pytest.raises(ValueError, match=RANGE):
        Port((value, 0), 0, "Strip")
    with pytest.raises(ValueError, match=RANGE):
        Port((0, 0), 0, "Strip", bend_radius=value)
    port = Port((1, 2), 0, "Strip", bend_radius=1)
    with pytest.raises(ValueError, match=RANGE):
        port.center = (0, value)
    with pytest.raises(ValueError, match=RANGE):
        port.bend_radius = value
    assert list(port.center) == [1, 2]
    assert port.bend_radius == 1


@pytest.mark.parametrize("args, error, message", [
    ((None, 0, "Strip"), TypeError, "'center' cannot be 'None'."),
    (((1, 2, 3), 0, "Strip"), TypeError, "'center' must be a sequence of 2 numbers."),
    ((("a", 0), 0, "Strip"), RuntimeError, r"Error parsing item 'center\[0\]'."),
    (((0, 0), 0, "Nope"), ValueError, "Port specification name not found in technology."),
    (((0, 0), 0, 5), TypeError, "Argument 'spec' must be a PortSpec instance or name."),
])
def test_construction_errors(args, error, message):
    with pytest.raises(error, match=message):
        Port(*args)


def test_properties_and_text_forms():
    port = Port((1, -2), 30, "Strip", extended=False, inverted=True, bend_radius=5)
    assert port.classification == "optical"
    assert Port((0, 0), 0, "CPW").classification == "electrical"
    assert (port.extended, port.inverted, port.bend_radius) == (False, True, 5.0)
    assert port.num_modes == 1 and port.added_solver_modes == 0
    assert str(port) == 'Port at (1, -2) at 30 deg with spec "Strip waveguide"'
    assert repr(port).startswith("Port(center=(1, -2), input_direction=30, spec=PortSpec(")
    assert repr(port).endswith(", extended=False, inverted=True, bend_radius=5)")
    port.extended = []
    port.inverted = "yes"
    assert (port.extended, port.inverted) == (False, True)
    for name in ("classification", "num_modes", "added_solver_modes"):
        with pytest.raises(AttributeError):
            setattr(port, name, 1)
    with pytest.raises(TypeError):
        port.input_direction = "north"
    assert port.input_direction == 30


def test_spec_setter_keeps_the_classification():
    optical = Port((0, 0), 0, "Strip")
    electrical = Port((0, 0), 0, "CPW")
    rib = Port((0, 0), 0, "Rib").spec
    optical.spec = rib
    assert optical.spec is rib
    with pytest.raises(TypeError, match="'spec' cannot be an electrical port specification."):
        optical.spec = electrical.spec
    with pytest.raises(TypeError, match="'spec' must be an electrical port specification."):
        electrical.spec = rib
    with pytest.raises(TypeError, match="Argument 'spec' must be an instance of PortSpec."):
        optical.spec = "Strip"
    assert optical.spec is rib
    assert electrical.classification == "electrical"


# Specifications made here rather than taken by name from the technology.
ASYMMETRIC = extension.PortSpec("Offset core", 1, (0, 0.22), path_profiles={"core": (0.5, 0.2, (1, 0))})
ELECTRICAL = extension.PortSpec("Line", 5, (0, 1), impedance=50)


def test_port_made_with_a_port_spec_object_shares_it():
    optical = Port((0, 0), 0, ASYMMETRIC)
    electrical = Port((0, 0), 90, spec=ELECTRICAL)
    assert optical.spec is ASYMMETRIC and electrical.spec is ELECTRICAL
    assert (optical.classification, electrical.classification) == ("optical", "electrical")
    assert list(optical.terminals()) == ["core"]
    assert 'spec "Offset core"' in str(optical)
    assert optical == Port((0, 0), 0, ASYMMETRIC.copy())


def test_spec_setter_with_port_spec_objects():
    optical = Port((0, 0), 0, "Strip")
    electrical = Port((0, 0), 0, "CPW")
    optical.spec = ASYMMETRIC
    electrical.spec = ELECTRICAL
    assert optical.spec is ASYMMETRIC and electrical.spec is ELECTRICAL
    with pytest.raises(TypeError, match="'spec' cannot be an electrical port specification."):
        optical.spec = ELECTRICAL
    with pytest.raises(TypeError, match="'spec' must be an electrical port specification."):
        electrical.spec = ASYMMETRIC
    assert optical.spec is ASYMMETRIC and electrical.spec is ELECTRICAL


def test_uninitialised_port_spec_is_refused():
    bare = extension.PortSpec.__new__(extension.PortSpec)
    with pytest.raises(RuntimeError, match="not initialized"):
        Port((0, 0), 0, bare)
    port = Port((0, 0), 0, ASYMMETRIC)
    with pytest.raises(RuntimeError, match="not initialized"):
        port.spec = bare
    assert port.spec is ASYMMETRIC


# An asymmetric profile tells the inverted-flag rules of the three tests apart:
# (B's direction, B inverted, matches, is_connected_to, can_connect_to) against A at 0 degrees.
@pytest.mark.parametrize("direction, inverted, matches, connected, connectable", [
    (0, False, True, False, False),
    (0, True, False, False, True),
    (180, False, False, False, False),
    (180, True, False, True, True),
])
def test_compatibility_of_an_asymmetric_specification(direction, inverted, matches, connected, connectable):
    assert not ASYMMETRIC.symmetric()
    first = Port((0, 0), 0, ASYMMETRIC)
    second = Port((0, 0), direction, ASYMMETRIC.copy(), inverted=inverted)
    assert first.matches(second) is matches
    assert first.is_connected_to(second) is connected
    assert first.can_connect_to(second) is connectable


def test_copies():
    port = Port((1, 0), 0, "Strip")
    port.properties.note = 7
    for shallow in (port.copy(), copy.copy(port), port.copy(deep=False)):
        assert shallow == port and shallow is not port
        assert shallow.spec is port.spec
        assert shallow._id != port._id
        assert shallow.properties.note == 7
    for deep in (port.copy(True), copy.deepcopy(port), port.__deepcopy__("not a memo", 1, x=2)):
        assert deep == port and deep is not port
        assert deep.spec is not port.spec
        assert deep.spec == port.spec


@pytest.mark.parametrize("changed, value", [
    ("center", (1, 0.5)), ("bend_radius", 1), ("extended", False), ("inverted", True),
    ("input_direction", 180),
])
def test_equality_takes_each_field(changed, value):
    port = Port((1, 0), 0, "Strip")
    other = port.copy()
    setattr(other, changed, value)
    assert port != other
    assert Port((1, 0), 360, "Strip") == Port((1, 0), 0, "Strip")


def test_terminals():
    optical = Port((0, 0), 0, "Strip")
    assert optical.terminals() == {}
    assert optical.terminals("missing") is None
    electrical = Port((0, 0), 90, "CPW")
    terminals = electrical.terminals()
    assert sorted(terminals) == ["gnd0", "gnd1", "signal"]
    signal = electrical.terminals(name="signal")
    assert signal == terminals["signal"]
    assert signal is not terminals["signal"]
    assert electrical.terminals(None).keys() == terminals.keys()


# (A, B, matches, is_connected_to, can_connect_to)
COMPATIBILITY = [
    (((0, 0), 0, "Strip"), ((0, 0), 0, "Strip"), True, False, True),
    (((0, 0), 0, "Strip"), ((0, 0), 360, "Strip", True, True), True, False, True),
    (((0, 0), 0, "Strip"), ((0, 0), 180, "Strip"), False, True, True),
    (((0, 0), 90, "Strip"), ((0, 0), -90, "Strip", True, True), False, True, True),
    (((0, 0), 0, "Strip"), ((1, 0), 180, "Strip"), False, False, True),
    (((0, 0), 0, "Strip"), ((0, 0), 0, "Rib"), False, False, False),
    (((0, 0), 0, "Strip"), ((0, 0), 180, "Rib"), False, False, False),
    (((0, 0), 0, "Strip"), ((0, 0), 0, "CPW"), False, False, False),
    (((0, 0), 0, "CPW"), ((0, 0), 180, "CPW"), False, True, True),
    (((0, 0), 0, "CPW"), ((0, 0), 180, "CPW", True, True), False, True, True),
    (((0, 0), 0, "Strip", True, False, 3), ((0, 0), 0, "Strip"), True, False, True),
]


@pytest.mark.parametrize("a, b, matches, connected, connectable", COMPATIBILITY)
def test_compatibility_table(a, b, matches, connected, connectable):
    first, second = Port(*a), Port(*b)
    assert first.matches(second) is matches
    assert first.is_connected_to(port=second) is connected
    assert first.can_connect_to(second) is connectable


@pytest.mark.parametrize("method", ["matches", "is_connected_to", "can_connect_to"])
def test_compatibility_with_a_non_port(method):
    port = Port((0, 0), 0, "Strip")
    with pytest.raises(TypeError, match="Argument 'port' must be an instance of one of the port classes."):
        getattr(port, method)(3)


@pytest.mark.parametrize("method", ["matches", "is_connected_to", "can_connect_to"])
def test_compatibility_with_a_3d_port_is_false(method):
    port = Port((0, 0), 0, "Strip")
    beam = extension.GaussianPort((0, 0, 0), (1, 0, 0), 1)
    assert getattr(port, method)(beam) is False


def axis_aligned_reference(x, y, direction, width, limits):
    c, s = math.cos(math.radians(direction)), math.sin(math.radians(direction))
    axis = 0 if abs(c) + 1e-8 >= abs(s) else 1
    sign = "+" if (c if axis == 0 else s) > 0 else "-"
    a = direction - 90 * (axis + (2 if sign == "-" else 0))
    while a > 180:
        a -= 360
    while a < -180:
        a += 360
    size = [0.0, 0.0, abs(limits[1] - limits[0])]
    size[1 - axis] = float(np.rint(width / math.cos(math.radians(a))))
    if axis == 0:
        phi = 0.0 if a >= 0 else 180.0
    else:
        phi = 180.0 if a >= 0 else 0.0
    center = [x, y, int((limits[0] + limits[1] + 1) / 2)]
    return np.array(center) / 1e5, np.array(size) / 1e5, sign, abs(a), phi


@pytest.mark.parametrize("direction", [0, 30, 44, 46, 90, 135, 180, 200, 270, 315, -30])
def test_axis_aligned_properties(direction):
    port = Port((1, 2), direction, "Strip")
    center, size, sign, theta, phi = port._axis_aligned_properties()
    x, y = (round(v * 1e5) for v in port.center)
    expected = axis_aligned_reference(x, y, direction, 225000, (-100000, 122000))
    np.testing.assert_allclose(center, expected[0], rtol=0, atol=1e-12)
    np.testing.assert_allclose(size, expected[1], rtol=0, atol=2e-5)
    assert sign == expected[2]
    assert theta == pytest.approx(expected[3], abs=1e-9)
    assert phi == expected[4]
    assert center.dtype == np.float64 and center.shape == (3,)


def test_placements_leaving_the_coordinate_range_raise():
    # Near the top of the range, a placement that moves or magnifies a port past it raises the
    # structures' error instead of clamping the centre; nothing placed is returned.
    leaf = extension.Component("leaf")
    leaf.add_port(Port((9e13, 9e13), 180, "Strip"), "P")
    message = "^The transformed coordinates are outside the coordinate range.$"
    for placed in (extension.Reference(leaf, (5e12, 0)), extension.Reference(leaf, scaling=2),
                   extension.Reference(leaf, rotation=45)):
        top = extension.Component("top").add(placed)
        before = (tuple(placed.origin), placed.rotation, placed.scaling, placed.x_reflection)
        for call in (lambda: placed.get_ports("P"), placed.get_ports, lambda: placed["P"],
                     lambda: top.query("leaf", "P"), lambda: placed.transformed_component("moved"),
                     lambda: placed.connect("P", Port((0, 0), 0, "Strip"))):
            with pytest.raises(RuntimeError, match=message):
                call()
        # A refused connection leaves the reference where it was.
        assert (tuple(placed.origin), placed.rotation, placed.scaling, placed.x_reflection) == before
    # In range it still places as before.
    (port,) = extension.Reference(leaf, (-5e12, 0)).get_ports("P")
    assert port.center[0] == pytest.approx(8.5e13)


def test_reference_ports_that_cannot_be_placed_are_not_added():
    # The refused instance adds no port standing where its component holds it; the instance
    # placed in range still gives its ports, at their placed centres.
    leaf = extension.Component("leaf")
    leaf.add_port(Port((9e13, 9e13), 180, "Strip"), "P")
    top = extension.Component("top").add(extension.Reference(leaf, (-5e12, 0)), extension.Reference(leaf, (5e12, 0)))
    message = "^The transformed coordinates are outside the coordinate range.$"
    with pytest.raises(RuntimeError, match=message):
        top.add_reference_ports()
    assert [tuple(port.center) for port in top.ports.values()] == [pytest.approx((8.5e13, 9e13))]


@pytest.mark.parametrize("rotation", [0, 30])
def test_connection_moving_the_reference_outside_the_coordinate_range_is_refused(rotation):
    # The move onto a target across the range would clamp the origin and leave the port short of
    # the target: it raises instead, and the reference stays where it was.
    leaf = extension.Component("leaf")
    leaf.add_port(Port((-9e13, 0), 0, "Strip"), "P")
    placed = extension.Reference(leaf, (1, 2), rotation=rotation)
    with pytest.raises(RuntimeError, match="^The transformed coordinates are outside the coordinate range.$"):
        placed.connect("P", Port((9e13, 0), 180, "Strip"))
    assert (tuple(placed.origin), placed.rotation, placed.x_reflection) == ((1, 2), rotation, False)
    placed.connect("P", Port((0, 0), 180, "Strip"))
    assert placed["P"].center == pytest.approx((0, 0), abs=0.1)  # the turn about a far pivot rounds
