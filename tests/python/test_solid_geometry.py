"""Solver geometry of 3D structures, recorded by the solver package stand-in."""

import math

import numpy as np
import pytest
import trimesh
import zentrel
from zentrel.components.geometry.polyslab import ComplexPolySlabBase

from kelvara import extension as ext

MEDIUM = zentrel.Medium(permittivity=4.0)
PI = 3.141592653589793


def translation(x, y, z):
    m = np.eye(4)
    m[:3, 3] = (x, y, z)
    return m


def rotation(degrees, axis):
    angle = degrees / 180 * PI
    m = np.eye(4)
    i, j = (axis + 1) % 3, (axis + 2) % 3
    m[i, i], m[i, j], m[j, i], m[j, j] = math.cos(angle), -math.sin(angle), math.sin(angle), math.cos(angle)
    return m


def scale(x, y, z):
    return np.diag([x, y, z, 1.0])


def extruded(face, limits=(0, 2), dilations=(0, 0), axis="z"):
    return ext.Extruded(MEDIUM, face, limits, dilations, axis)


def geometry(solid):
    structure = solid.to_zentrel()
    assert isinstance(structure, zentrel.Structure) and structure.medium is solid.medium
    return structure.geometry


def square_with_holes(count, size=0.2, pitch=0.5):
    holes = [[(x, y), (x, y + size), (x + size, y + size), (x + size, y)]
             for i in range(count) for x, y in [((i % 10) * pitch + 0.1, (i // 10) * pitch + 0.1)]]
    side = pitch * 10
    return ext.Polygon([(0, 0), (side, 0), (side, side), (0, side)], holes)


def mesh_of(geometry_object):
    assert isinstance(geometry_object, zentrel.TriangleMesh)
    return trimesh.Trimesh(**trimesh.triangles.to_kwargs(geometry_object.mesh_dataset))


def expected_box(center, size):
    return zentrel.Box(center=center, size=size)


def expected_cylinder(center, radius, length, angle=0.0, axis=2):
    return zentrel.Cylinder(center=center, radius=radius, length=length, sidewall_angle=angle, axis=axis,
                            reference_plane="top")


def transformed(shape, *matrices):
    total = np.eye(4)
    for m in matrices:
        total = m @ total
    return zentrel.Transformed(geometry=shape, transform=total)


def same(a, b):
    if isinstance(a, zentrel.Transformed) and isinstance(b, zentrel.Transformed):
        return same(a.geometry, b.geometry) and np.allclose(a.transform, b.transform)
    if isinstance(a, zentrel.ClipOperation) and isinstance(b, zentrel.ClipOperation):
        return a.operation == b.operation and same(a.geometry_a, b.geometry_a) and same(a.geometry_b, b.geometry_b)
    if isinstance(a, zentrel.ZentrelBaseModel) and type(a) is type(b):
        x, y = a._items(), b._items()
        return x.keys() == y.keys() and all(np.allclose(x[k], y[k]) if isinstance(x[k], (tuple, float))
                                            else x[k] == y[k] for k in x)
    return a == b


CONVERSIONS = [
    ("box", extruded(ext.Rectangle((0, 0), (2, 1))), expected_box((1, 0.5, 1), (2, 1, 2))),
    ("box-dilated", extruded(ext.Rectangle((0, 0), (2, 1)), dilations=(0.25, 0.25)),
     expected_box((1, 0.5, 1), (2.5, 1.5, 2))),
    ("box-axis-x", extruded(ext.Rectangle((0, 0), (2, 1)), (0, 3), axis="x"), expected_box((1.5, 1, 0.5), (3, 2, 1))),
    ("box-axis-y", extruded(ext.Rectangle((0, 0), (2, 1)), (0, 3), axis="y"), expected_box((0.5, 1.5, 1), (1, 3, 2))),
    ("box-rotated", extruded(ext.Rectangle(center=(1, 2), size=(2, 1), rotation=30), (0, 1)),
     transformed(expected_box((0, 0, 0), (2, 1, 1)), rotation(30, 2), translation(1, 2, 0.5))),
    ("circle", extruded(ext.Circle(1, (2, 3))), expected_cylinder((2, 3, 1), 1, 2)),
    ("circle-axis-x", extruded(ext.Circle(1, (2, 3)), axis="x"), expected_cylinder((1, 2, 3), 1, 2, axis=0)),
    # An ellipse is scaled about the origin, so it is made there and moved afterwards.
    ("ellipse", extruded(ext.Circle((2, 1), (2, 3))),
     transformed(expected_cylinder((0, 0, 0), 2, 2), scale(1, 0.5, 1), translation(2, 3, 1))),
    ("ellipse-rotated", extruded(ext.Circle((2, 1), (2, 3), rotation=45)),
     transformed(expected_cylinder((0, 0, 0), 2, 2), scale(1, 0.5, 1), rotation(45, 2), translation(2, 3, 1))),
    ("ring", extruded(ext.Circle(2, inner_radius=1), dilations=(0.5, 0)),
     zentrel.ClipOperation(operation="difference",
                           geometry_a=expected_cylinder((0, 0, 1), 2, 2, math.atan(0.25)),
                           geometry_b=expected_cylinder((0, 0, 1), 1, 2, -math.atan(0.25)))),
    ("ring-closed", extruded(ext.Circle(2, inner_radius=1), dilations=(1, 1)), expected_cylinder((0, 0, 1), 3, 2)),
]


@pytest.mark.parametrize("solid, expected", [c[1:] for c in CONVERSIONS], ids=[c[0] for c in CONVERSIONS])
def test_analytic_shapes(solid, expected):
    assert same(geometry(solid), expected)


def slab(solid):
    result = geometry(solid)
    assert isinstance(result, ComplexPolySlabBase)
    return result


@pytest.mark.parametrize("face, dilations", [
    (ext.Circle(1, sector=(0, 90)), (0, 0)),
    (ext.Circle((2, 1)), (0.1, 0)),
], ids=["sector", "dilated-ellipse"])
def test_sectors_and_dilated_ellipses_become_slabs(face, dilations):
    result = slab(extruded(face, dilations=dilations))
    assert result.reference_plane == "top" and result.slab_bounds == (0.0, 2.0)


def test_tapered_rectangle_slab():
    result = slab(extruded(ext.Rectangle((0, 0), (2, 1)), (1, 3), dilations=(0.5, 0.1)))
    assert result.sidewall_angle == pytest.approx(math.atan(0.4 / 2))
    assert result.dilation == pytest.approx(0.1) and result.axis == 2 and result.slab_bounds == (1.0, 3.0)
    assert sorted(map(tuple, result.vertices.tolist())) == [(0, 0), (0, 1), (2, 0), (2, 1)]


@pytest.mark.parametrize("axis, expected", [
    ("x", [(0, 0), (2, 0), (0, 1)]),
    ("y", [(0, 0), (0, 2), (1, 0)]),
    ("z", [(0, 0), (2, 0), (0, 1)]),
])
def test_polygon_axes(axis, expected):
    result = slab(extruded(ext.Polygon([(0, 0), (2, 0), (0, 1)]), axis=axis))
    assert result.axis == "xyz".index(axis)
    assert sorted(map(tuple, result.vertices.tolist())) == sorted(expected)


def test_hole_closing_at_one_limit_keeps_the_hole():
    result = geometry(extruded(ext.Circle(2, inner_radius=1), dilations=(0, 1.5)))
    assert isinstance(result, zentrel.ClipOperation) and result.operation == "difference"
    assert isinstance(result.geometry_a, ComplexPolySlabBase) and isinstance(result.geometry_b, ComplexPolySlabBase)
    assert result.geometry_b.dilation == pytest.approx(-1.5)


@pytest.mark.parametrize("holes, kind", [(1, ComplexPolySlabBase), (2, zentrel.GeometryGroup),
                                         (99, zentrel.GeometryGroup)])
def test_slabs_with_holes(holes, kind):
    result = geometry(extruded(square_with_holes(holes)))
    assert isinstance(result, zentrel.ClipOperation) and result.operation == "difference"
    assert isinstance(result.geometry_a, ComplexPolySlabBase) and isinstance(result.geometry_b, kind)
    if kind is zentrel.GeometryGroup:
        assert len(result.geometry_b.geometries) == holes


@pytest.mark.parametrize("axis", ["x", "y", "z"])
def test_hundred_holes_give_a_closed_mesh(axis):
    face = square_with_holes(100)
    mesh = mesh_of(geometry(extruded(face, (0, 2), axis=axis)))
    assert mesh.is_watertight and mesh.is_winding_consistent
    assert mesh.volume == pytest.approx((25 - 100 * 0.04) * 2)
    low, high = mesh.bounds
    expected_high = [5, 5, 5]
    expected_high["xyz".index(axis)] = 2
    assert np.allclose(low, 0) and np.allclose(high, expected_high)


def test_solver_logging_level_is_restored():
    zentrel.config.logging.level = "INFO"
    geometry(extruded(ext.Polygon([(0, 0), (2, 0), (0, 1)])))
    assert zentrel.config.logging.level == "INFO"


def test_fallback_lofts_when_slabs_fail(monkeypatch):
    seen = []

    def refuse(self, **fields):
        seen.append(zentrel.config.logging.level)
        raise ValueError("refused")

    monkeypatch.setattr(ComplexPolySlabBase, "__init__", refuse)
    solid = extruded(ext.Rectangle((0, 0), (4, 2)), (0, 1), dilations=(0.5, -0.25))
    mesh = mesh_of(geometry(solid))
    assert seen == ["CRITICAL"]
    assert mesh.is_watertight and mesh.is_winding_consistent
    # Prismatoid: 5 x 3 at the bottom, 3.5 x 1.5 at the top, height 1.
    assert mesh.volume == pytest.approx((15 + 5.25 + 4 * 4.25 * 2.25) / 6)


def test_polyhedron_and_degenerate_retry():
    vertices = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1), (0, 0, 1)]
    tetra = ext.Polyhedron(MEDIUM, vertices[:4], [(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3)])
    assert mesh_of(geometry(tetra)).volume == pytest.approx(1 / 6)
    # Two slivers of zero area joining the twin vertices 3 and 4.
    slivered = ext.Polyhedron(MEDIUM, vertices, [(0, 2, 1), (0, 1, 3), (0, 4, 2), (1, 2, 4), (0, 3, 4), (3, 1, 4)])
    result = geometry(slivered)
    assert len(result.mesh_dataset) == 4


class TestConstructiveSolids:
    a = extruded(ext.Rectangle((0, 0), (1, 1)))
    b = extruded(ext.Rectangle((1, 0), (2, 1)))
    far = extruded(ext.Rectangle((5, 5), (6, 6)))

    @pytest.mark.parametrize("operand1, operand2, operation", [
        ("a", "", "*"), ("", "a", "*"), ("", "a", "-"), ("a", "far", "*"),
    ])
    def test_empty_results(self, operand1, operand2, operation):
        solid = ext.ConstructiveSolid([getattr(self, n) for n in operand1.split()],
                                      [getattr(self, n) for n in operand2.split()], operation)
        with pytest.raises(RuntimeError, match="Empty ConstructiveSolid cannot be converted to a Zentrel geometry."):
            solid.to_zentrel()

    def test_groups_and_clips(self):
        a, b = self.a, self.b
        ga, gb = geometry(a), geometry(b)
        assert geometry(ext.ConstructiveSolid(a, [], "-")) == ga
        assert geometry(ext.ConstructiveSolid([], a, "^")) == ga
        assert geometry(ext.ConstructiveSolid([], a, "+")) == ga
        union = geometry(ext.ConstructiveSolid(a, b, "+"))
        assert isinstance(union, zentrel.GeometryGroup) and sorted(map(repr, union.geometries)) == sorted(
            [repr(ga), repr(gb)])
        for op, name in [("*", "intersection"), ("-", "difference"), ("^", "symmetric_difference")]:
            # Touching boxes overlap.
            clipped = geometry(ext.ConstructiveSolid(a, b, op))
            assert clipped == zentrel.ClipOperation(operation=name, geometry_a=ga, geometry_b=gb)

    def test_medium_is_required(self):
        solid = ext.ConstructiveSolid(self.a, [], "+")
        solid.medium = None
        assert solid.to_zentrel().medium is None
        del solid.medium
        with pytest.raises(RuntimeError, match="Missing base model."):
            solid.to_zentrel()


@pytest.mark.parametrize("attribute, good, bad, allowed", [
    ("axis", "x", "w", "'x', 'y', or 'z'"),
    ("operation", "*", "/", "'\\+', '\\*', '-', or '\\^'"),
])
def test_text_attributes_of_solids(attribute, good, bad, allowed):
    extruded = ext.Extruded(MEDIUM, ext.Rectangle((0, 0), (1, 1)), (0, 1))
    solid = extruded if attribute == "axis" else ext.ConstructiveSolid([extruded], [], "+")
    setattr(solid, attribute, good)
    assert getattr(solid, attribute) == good
    with pytest.raises(ValueError, match=f"^Argument '{attribute}' must be one of {allowed}.$"):
        setattr(solid, attribute, bad)
    with pytest.raises(TypeError, match=f"^'{attribute}' must be a string.$"):
        setattr(solid, attribute, 3)
    with pytest.raises(TypeError, match=f"^Cannot delete the '{attribute}' attribute.$"):
        delattr(solid, attribute)
    assert getattr(solid, attribute) == good
    # An uninitialised solid reports that before it refuses the deletion.
    with pytest.raises(RuntimeError, match="object is not initialized"):
        delattr(type(solid).__new__(type(solid)), attribute)
