import copy
import math

import numpy as np
import pytest
import shapely
from shapely import affinity, geometry
from kelvara import extension
from kelvara.extension import Circle, Polygon, Rectangle, Terminal

TECHNOLOGY = extension.basic_technology()
RANGE = "Coordinates and lengths must be finite numbers within the coordinate range."


@pytest.fixture(autouse=True)
def default_technology(restore_config):
    restore_config.default_technology = TECHNOLOGY
    yield


def box_of(terminal):
    low, high = terminal.bounds()
    return (*low, *high)


def test_construction_shares_the_structure():
    rectangle = Rectangle((0, 0), (1, 1))
    terminal = Terminal((1, 0), rectangle)
    assert terminal.routing_layer == (1, 0)
    assert terminal.structure is rectangle
    rectangle.translate((2, 0))
    assert box_of(terminal) == (2, 0, 3, 1)
    assert str(terminal) == "Terminal at (2.5, 0.5)"
    assert repr(terminal) == ("Terminal(routing_layer=(1, 0), structure=Rectangle(center=(2.5, 0.5), "
                              "size=(1, 1), rotation=0))")


@pytest.mark.parametrize("layer, structure, error, message", [
    ("NO SUCH LAYER", Rectangle((0, 0), (1, 1)), ValueError, "Layer name not found in technology."),
    ((1, -1), Rectangle((0, 0), (1, 1)), RuntimeError,
     r"Error converting 'routing_layer\[1\]' to positive integer."),
    (5, Rectangle((0, 0), (1, 1)), TypeError,
     "'routing_layer' must be a sequence of 2 non-negative integers or layer name."),
    (None, Rectangle((0, 0), (1, 1)), TypeError, "'routing_layer' cannot be 'None'."),
    ((1, 0), 5, TypeError, "Argument 'structure' must be a 2D structure."),
])
def test_construction_errors(layer, structure, error, message):
    with pytest.raises(error, match=message):
        Terminal(layer, structure)


def test_layer_names_come_from_the_default_technology():
    terminal = Terminal("METAL", Rectangle((0, 0), (1, 1)))
    assert terminal.routing_layer == (5, 0)
    terminal.routing_layer = "WG_CORE"
    assert terminal.routing_layer != (5, 0)


def test_setters():
    terminal = Terminal((1, 0), Rectangle((0, 0), (1, 1)))
    terminal.routing_layer = (3, 4)
    assert terminal.routing_layer == (3, 4)
    with pytest.raises(TypeError):
        terminal.routing_layer = 5
    assert terminal.routing_layer == (3, 4)
    circle = Circle(1, (0, 0))
    terminal.structure = circle
    assert terminal.structure is circle
    with pytest.raises(TypeError, match="'structure' must be a 2D structure."):
        terminal.structure = "circle"
    assert terminal.structure is circle


@pytest.mark.parametrize("name, value, expected", [
    ("x_min", 2, (2, 0, 3, 2)),
    ("y_min", -1, (0, -1, 1, 1)),
    ("x_max", 2, (1, 0, 2, 2)),
    ("y_max", 5, (0, 3, 1, 5)),
    ("x_mid", 2, (1.5, 0, 2.5, 2)),
    ("y_mid", 0, (0, -1, 1, 1)),
])
def test_bound_setters_move_the_structure(name, value, expected):
    terminal = Terminal((1, 0), Rectangle((0, 0), (1, 2)))
    setattr(terminal, name, value)
    assert getattr(terminal, name) == value
    assert box_of(terminal) == expected
    assert list(terminal.size()) == [1, 2]


def test_mid_halving_is_exact_while_centre_truncates():
    terminal = Terminal((1, 0), Rectangle((0, 0), (0.00003, 0.00001)))
    terminal.x_min = 0
    terminal.y_min = 0
    assert box_of(terminal) == (0, 0, 0.00003, 0.00001)
    assert terminal.x_mid == 0.000015
    assert list(terminal.center()) == [0.00001, 0]


@pytest.mark.parametrize("name", ["x_min", "y_min", "x_max", "y_max", "x_mid", "y_mid"])
@pytest.mark.parametrize("value, error, message", [
    ("a", TypeError, "'{name}' must be a number."),
    (1j, TypeError, None),
    (math.nan, ValueError, RANGE),
    (math.inf, ValueError, RANGE),
    (1e15, ValueError, RANGE),
])
def test_bound_setters_refuse_bad_values(name, value, error, message):
    terminal = Terminal((1, 0), Rectangle((0, 0), (1, 2)))
    with pytest.raises(error, match=message.format(name=name) if message else None):
        setattr(terminal, name, value)
    assert box_of(terminal) == (0, 0, 1, 2)


def test_geometric_methods():
    terminal = Terminal((1, 0), Rectangle((0, 1), (1, 2)))
    assert terminal.mirror() is terminal
    assert box_of(terminal) == (0, -2, 1, -1)
    terminal.translate((1, 1))
    assert box_of(terminal) == (1, -1, 2, 0)
    terminal.rotate(90, center=None)
    assert np.allclose(box_of(terminal), (0, 1, 1, 2))
    terminal.scale(2, (0, 0))
    assert np.allclose(box_of(terminal), (0, 2, 2, 4))
    terminal.transform((1, 0), 0, 1, True)
    assert np.allclose(box_of(terminal), (1, -4, 3, -2))
    with pytest.raises(TypeError, match="'translation' cannot be 'None'."):
        terminal.translate(None)
    with pytest.raises(TypeError, match="'axis_origin' cannot be 'None'."):
        terminal.mirror((1, 0), None)
    with pytest.raises(ValueError, match=RANGE):
        terminal.translate((math.inf, 0))
    assert np.allclose(box_of(terminal), (1, -4, 3, -2))
    assert terminal._repr_svg_().startswith("<")


@pytest.mark.parametrize("points, rotation", [
    ([(0, 0), (3, 1), (1, 4), (-2, 2)], 0),
    ([(0.5, -1), (2.25, 0.125), (0.75, 3)], 0),
    ([(0, 0), (2, 0), (2, 1), (0, 1)], 30),
])
def test_bounds_agree_with_shapely(points, rotation):
    terminal = Terminal((1, 0), Polygon(points))
    terminal.rotate(rotation, (0, 0))
    # Exactly the bounds of the vertices held, which lie within half a grid step of the rotated ones.
    assert box_of(terminal) == geometry.Polygon(terminal.structure.vertices).bounds
    reference = affinity.rotate(geometry.Polygon(points), rotation, origin=(0, 0))
    np.testing.assert_allclose(box_of(terminal), reference.bounds, atol=0.0005)
    assert shapely.box(*box_of(terminal)).contains(reference.buffer(-0.001))


def test_equality_and_copies():
    a = Terminal((1, 0), Rectangle((0, 0), (1, 1)))
    assert a == Terminal((1, 0), Rectangle((0, 0), (1, 1)))
    assert a != Terminal((2, 0), Rectangle((0, 0), (1, 1)))
    assert a != Terminal((1, 0), Rectangle((0, 0), (1, 2)))
    for shallow in (a.copy(), copy.copy(a)):
        assert shallow == a and shallow is not a
        assert shallow.structure is a.structure
    for deep in (a.copy(deep=True), copy.deepcopy(a), a.__deepcopy__([], 1)):
        assert deep == a and deep is not a
        assert deep.structure is not a.structure
