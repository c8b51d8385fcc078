"""What the four planar structure types share: docstrings, centring attributes and type slots."""

import numpy as np
import pytest
import zentrel

import kelvara
from kelvara import extension as ext

STRUCTURE_TYPES = [ext.Circle, ext.Polygon, ext.Rectangle, ext.Path]

SHARED_SIGNATURES = [
    ("copy", "copy(self)"),
    ("area", "area(self)"),
    ("perimeter", "perimeter(self)"),
    ("bounds", "bounds(self)"),
    ("transform", "transform(self, translation=(0, 0), rotation=0, scaling=1, x_reflection=False)"),
    ("translate", "translate(self, translation)"),
    ("rotate", "rotate(self, rotation,  center=(0, 0))"),
    ("scale", "scale(self, scaling, center=(0, 0))"),
    ("mirror", "mirror(self, axis_endpoint=(1, 0), axis_origin=(0, 0))"),
    ("_repr_svg_", "_repr_svg_(self)"),
    ("to_polygon", "to_polygon(self)"),
    ("add_gds_property", "add_gds_property(attribute, value)"),
]

PATH_QUERY_SIGNATURES = [
    ("spine", "spine(self)"),
    ("center", "center(self)"),
    ("left_vertices", "left_vertices(self)"),
    ("right_vertices", "right_vertices(self)"),
    ("interpolate", 'interpolate(self, distances, include_offset=True, output="all")'),
]


@pytest.mark.parametrize("kind", STRUCTURE_TYPES, ids=lambda kind: kind.__name__)
@pytest.mark.parametrize("method, signature", SHARED_SIGNATURES, ids=[m for m, _ in SHARED_SIGNATURES])
def test_shared_method_docstrings_begin_with_the_signature(kind, method, signature):
    assert getattr(kind, method).__doc__.split("\n")[0] == signature


@pytest.mark.parametrize("method, signature", PATH_QUERY_SIGNATURES, ids=[m for m, _ in PATH_QUERY_SIGNATURES])
def test_path_query_docstrings_begin_with_the_signature(method, signature):
    assert getattr(ext.Path, method).__doc__.split("\n")[0] == signature


pytestmark = pytest.mark.usefixtures("default_grid")


# Each shape with its middle as read: a circle and a rectangle report their center, also when the
# bounds are elsewhere (a sector, a rotation); a polygon and a path report the middle of the bounds.
MIDDLES = [
    (lambda: ext.Circle(10, center=(-3, 4), sector=(0, 90)), (-3, 4)),
    (lambda: ext.Circle((4, 2), center=(1, 5)), (1, 5)),
    (lambda: ext.Rectangle(center=(1, 2), size=(3, 4), rotation=30), (1, 2)),
    (lambda: ext.Polygon([(-1, 0), (3, 0), (3, 2), (-1, 2)]), (1, 1)),
    (lambda: ext.Polygon([(0, 0), (4, 0), (0, 3)]), (2, 1.5)),
    (lambda: ext.Path((0, 0), 2).segment((10, 0)), (5, 0)),
]


@pytest.mark.parametrize("make, middle", MIDDLES)
def test_mid_attributes_read_and_move(make, middle):
    shape = make()
    assert (shape.x_mid, shape.y_mid) == middle
    before = shape.bounds()
    shape.x_mid = middle[0] + 2.5
    shape.y_mid = middle[1] - 1
    assert (shape.x_mid, shape.y_mid) == (middle[0] + 2.5, middle[1] - 1)
    after = shape.bounds()
    for corner in range(2):
        assert after[corner].tolist() == pytest.approx((before[corner] + [2.5, -1]).tolist())


def test_mid_of_bounds_beyond_half_the_coordinate_range():
    # min + max exceeds the int64 range in database units; the middle is still between them.
    polygon = ext.Polygon([(5e13, 0), (6e13, 0), (6e13, 1)])
    assert polygon.x_mid == 5.5e13
    polygon.x_mid = 0
    assert [corner[0] for corner in polygon.bounds()] == [-5e12, 5e12]


def test_circle_mid_is_its_center_not_the_bounds_middle():
    circle = ext.Circle(10, center=(-3, 4), sector=(0, 90))
    low, high = circle.bounds()
    assert circle.x_mid != (low[0] + high[0]) / 2
    circle.x_mid = 1
    assert circle.center.tolist() == [1, 4]


@pytest.mark.parametrize("make", [make for make, _ in MIDDLES])
@pytest.mark.parametrize("attribute", ["x_mid", "y_mid"])
@pytest.mark.parametrize("value", ["a", None, [1]])
def test_mid_setters_refuse_what_is_not_a_number(make, attribute, value):
    shape = make()
    before = shape.bounds()
    with pytest.raises(TypeError, match=f"^'{attribute}' must be a number.$"):
        setattr(shape, attribute, value)
    with pytest.raises(TypeError, match=f"^'{attribute}' must be a number.$"):
        delattr(shape, attribute)
    after = shape.bounds()
    assert [a.tolist() for a in after] == [b.tolist() for b in before]


@pytest.mark.parametrize("kind", STRUCTURE_TYPES, ids=lambda kind: kind.__name__)
def test_mid_of_an_uninitialised_structure_is_refused(kind):
    shape = kind.__new__(kind)
    with pytest.raises(RuntimeError, match="not initialized"):
        shape.x_mid
    with pytest.raises(RuntimeError, match="not initialized"):
        shape.y_mid = 1


@pytest.mark.parametrize("make, attribute, message", [
    (lambda: ext.Circle(1), "radius", "Cannot delete this attribute."),
    (lambda: ext.Rectangle(center=(0, 0), size=(1, 1)), "size", "Cannot delete this attribute."),
    (lambda: ext.Polygon([(0, 0), (1, 0), (0, 1)]), "vertices", "Cannot delete this attribute."),
    (lambda: ext.Label("a"), "origin", "Cannot delete this attribute."),
    (lambda: ext.Path((0, 0), 1), "caps", "Cannot delete this attribute."),
    (lambda: ext.Technology("", "", {}, [], {}, zentrel.Medium()), "_id", "Cannot delete the '_id' attribute."),
    (lambda: ext.Technology("", "", {}, [], {}, zentrel.Medium()), "properties", "Cannot delete the 'properties' attribute."),
])
def test_deleting_attributes_is_refused(make, attribute, message):
    shape = make()
    before = getattr(shape, attribute)
    with pytest.raises(TypeError, match=f"^{message}$"):
        delattr(shape, attribute)
    assert str(getattr(shape, attribute)) == str(before)


# Type objects built by the one builder: which instances hash (those without equality) and which
# types Python code may subclass.
@pytest.mark.parametrize("kind, hashable, subclassable", [
    (ext.Circle, False, False),
    (ext.Polygon, False, False),
    (ext.Rectangle, False, False),
    (ext.Path, False, False),
    (ext.Label, False, False),
    (ext.Expression, False, False),
    (ext.Interpolator, False, False),
    (ext.Properties, False, False),
    (ext.Technology, False, False),
    (ext.RandomVariable, False, True),
    (ext.KvxStream, True, False),
    (ext._Iterator, True, False),
    (type(ext.config), True, False),
], ids=lambda value: getattr(value, "__name__", None))
def test_type_slots(kind, hashable, subclassable):
    assert (kind.__hash__ is not None) == hashable
    if subclassable:
        type("Sub", (kind,), {})
    else:
        with pytest.raises(TypeError):
            type("Sub", (kind,), {})


def test_config_cannot_be_instantiated():
    with pytest.raises(TypeError):
        type(ext.config)()


# Stored-member attributes of the wrapper types: deleting names the attribute and keeps the value;
# an uninitialised object refuses reading and writing; a value that does not parse keeps the old one.
def _terminal():
    return ext.Terminal((1, 0), ext.Rectangle((0, 0), (1, 1)))


def _fiber_port():
    return ext.FiberPort((0, 0, 0), (0, 0, 1), (10, 5), (-1, 1))


def _port_spec():
    return ext.PortSpec("Strip", 1, (0, 0.22))


def _layer_spec():
    return ext.LayerSpec((1, 0), "Core")


def _reference():
    return ext.Reference(ext.Component("leaf"))


STORED_MEMBERS = [
    (lambda: ext.Port((0, 0), 0, ext.PortSpec("Strip", 1, (0, 0.22))), attribute, good, bad)
    for attribute, good, bad in [("input_direction", 90.0, "north"), ("bend_radius", 2.0, "far"),
                                 ("extended", False, None), ("inverted", True, None)]
] + [
    (_terminal, "routing_layer", (2, 0), "no such layer"),
    (_terminal, "structure", None, 3),
    (_fiber_port, "cross_section", None, 3),
    (_fiber_port, "target_neff", 2.5, "high"),
    (_reference, "x_reflection", True, None),
    (lambda: ext.Technology("", "", {}, [], {}, zentrel.Medium()), "ports", {}, 3),
    (_port_spec, "description", "Rib", 3),
    (_port_spec, "target_neff", 2.5, "high"),
    (_port_spec, "added_solver_modes", 3, -1),
    (lambda: ext.MaskSpec((1, 0)), "dilation", 0.5, "wide"),
    (_layer_spec, "layer", (3, 1), "no such layer"),
    (_layer_spec, "description", "Metal", 3),
    (lambda: ext.ExtrusionSpec(ext.MaskSpec((1, 0)), zentrel.Medium(), (0, 1)), "sidewall_angle", 10.0, "steep"),
]


@pytest.mark.parametrize("make, attribute, good, bad", STORED_MEMBERS,
                         ids=[f"{attribute}-{index}" for index, (_, attribute, _, _) in enumerate(STORED_MEMBERS)])
def test_stored_member_attributes(restore_config, make, attribute, good, bad):
    saved = restore_config.default_technology
    restore_config.default_technology = ext.basic_technology()
    try:
        check_stored_member(make(), attribute, good, bad)
    finally:
        restore_config.default_technology = saved


def check_stored_member(item, attribute, good, bad):
    before = str(getattr(item, attribute))
    with pytest.raises(TypeError, match=f"^Cannot delete the '{attribute}' attribute.$"):
        delattr(item, attribute)
    assert str(getattr(item, attribute)) == before
    if bad is not None:
        with pytest.raises((TypeError, ValueError)):
            setattr(item, attribute, bad)
        assert str(getattr(item, attribute)) == before
    if good is not None:
        setattr(item, attribute, good)
        assert getattr(item, attribute) == good
    blank = type(item).__new__(type(item))
    with pytest.raises(RuntimeError, match="not initialized"):
        getattr(blank, attribute)
    with pytest.raises(RuntimeError, match="not initialized"):
        setattr(blank, attribute, getattr(item, attribute))


# Geometry attributes stored as read: deleting is refused without the name, a value that does not
# parse (or an angle or magnification that is not finite) keeps the old one, and an uninitialised
# shape refuses reading and writing.
GEOMETRY_MEMBERS = [
    (lambda: ext.Circle(2), "center", (1, 2), "ab", RuntimeError),
    (lambda: ext.Circle(2), "rotation", 30.0, "x", TypeError),
    (lambda: ext.Circle(2), "rotation", 30.0, float("inf"), ValueError),
    (lambda: ext.Circle(2), "min_evals", 7, "x", TypeError),
    (lambda: ext.Rectangle((0, 0), (1, 1)), "center", (1, 2), [1], TypeError),
    (lambda: ext.Rectangle((0, 0), (1, 1)), "size", (3, 4), "ab", RuntimeError),
    (lambda: ext.Rectangle((0, 0), (1, 1)), "rotation", 45.0, None, TypeError),
    (lambda: ext.Label("a"), "origin", (1, 2), "ab", RuntimeError),
    (lambda: ext.Label("a"), "rotation", 10.0, "x", TypeError),
    (lambda: ext.Label("a"), "scaling", 2.0, float("nan"), ValueError),
    (lambda: ext.Path((0, 0), 1), "scale_profile", False, None, None),
]


@pytest.mark.parametrize("make, attribute, good, bad, error", GEOMETRY_MEMBERS,
                         ids=[f"{attribute}-{index}" for index, (_, attribute, *_) in enumerate(GEOMETRY_MEMBERS)])
def test_geometry_member_attributes(make, attribute, good, bad, error):
    shape = make()
    before = str(getattr(shape, attribute))
    with pytest.raises(TypeError, match="^Cannot delete this attribute.$"):
        delattr(shape, attribute)
    if error:
        with pytest.raises(error):
            setattr(shape, attribute, bad)
    assert str(getattr(shape, attribute)) == before
    setattr(shape, attribute, good)
    assert np.array_equal(getattr(shape, attribute), good)
    blank = type(shape).__new__(type(shape))
    for access in (lambda: getattr(blank, attribute), lambda: setattr(blank, attribute, good)):
        with pytest.raises(RuntimeError, match="not initialized"):
            access()


def test_circle_evaluation_counts_wrap_as_stored():
    circle = ext.Circle(2)
    circle.min_evals = -4
    assert circle.min_evals == 0
    circle.min_evals = 2**33 + 7
    assert circle.min_evals == 7


@pytest.mark.parametrize("attribute, value, bad, error", [
    ("center", (3, 4), "ab", RuntimeError),
    ("rotation", 30.0, float("nan"), ValueError),
    ("min_evals", 400, "x", TypeError),
])
def test_circle_outline_follows_its_stored_attributes(attribute, value, bad, error):
    def outline(**changes):
        return ext.Circle((2, 1), **{"sector": (0, 90), **changes}).to_polygon().vertices

    circle = ext.Circle((2, 1), sector=(0, 90))
    before = circle.to_polygon().vertices
    with pytest.raises(error):
        setattr(circle, attribute, bad)
    assert np.array_equal(circle.to_polygon().vertices, before)
    setattr(circle, attribute, value)
    after = circle.to_polygon().vertices
    assert not np.array_equal(after, before) and np.array_equal(after, outline(**{attribute: value}))
