"""Geometries: shapes that can be moved, turned and scaled."""

import math

import numpy as _np

from ..base import ZentrelBaseModel


def _matrix_translation(dx, dy, dz):
    m = _np.eye(4)
    m[:3, 3] = (dx, dy, dz)
    return m


def _matrix_rotation(angle, axis):
    m = _np.eye(4)
    c, s = math.cos(angle), math.sin(angle)
    i, j = (axis + 1) % 3, (axis + 2) % 3
    m[i, i], m[i, j], m[j, i], m[j, j] = c, -s, s, c
    return m


def _matrix_scale(sx, sy, sz):
    return _np.diag([sx, sy, sz, 1.0])


class Geometry(ZentrelBaseModel):
    """Base of every geometry: transforms give Transformed geometries."""

    def translated(self, x, y, z):
        return Transformed(geometry=self, transform=_matrix_translation(x, y, z))

    def rotated(self, angle, axis):
        if axis not in (0, 1, 2):
            raise ValueError("'axis' must be 0, 1 or 2.")
        return Transformed(geometry=self, transform=_matrix_rotation(angle, axis))

    def scaled(self, x=1.0, y=1.0, z=1.0):
        if 0 in (x, y, z):
            raise ValueError("Scale factors cannot be 0.")
        return Transformed(geometry=self, transform=_matrix_scale(x, y, z))


class Transformed(Geometry):
    """A geometry under a 4x4 affine transform."""

    _fields = ("geometry", "transform")

    def translated(self, x, y, z):
        return Transformed(geometry=self.geometry, transform=_matrix_translation(x, y, z) @ self.transform)

    def rotated(self, angle, axis):
        if axis not in (0, 1, 2):
            raise ValueError("'axis' must be 0, 1 or 2.")
        return Transformed(geometry=self.geometry, transform=_matrix_rotation(angle, axis) @ self.transform)

    def scaled(self, x=1.0, y=1.0, z=1.0):
        if 0 in (x, y, z):
            raise ValueError("Scale factors cannot be 0.")
        return Transformed(geometry=self.geometry, transform=_matrix_scale(x, y, z) @ self.transform)


class Box(Geometry):
    _fields = ("center", "size")
    _defaults = {"center": (0.0, 0.0, 0.0)}


class Cylinder(Geometry):
    _fields = ("center", "radius", "length", "sidewall_angle", "axis", "reference_plane")
    _defaults = {"center": (0.0, 0.0, 0.0), "sidewall_angle": 0.0, "axis": 2, "reference_plane": "middle"}


class PolySlab(Geometry):
    _fields = ("vertices", "axis", "slab_bounds", "dilation", "sidewall_angle", "reference_plane")
    _defaults = {"axis": 2, "dilation": 0.0, "sidewall_angle": 0.0, "reference_plane": "bottom"}


class TriangleMesh(Geometry):
    """Closed surface of triangles, an array of shape (m, 3, 3)."""

    _fields = ("mesh_dataset",)

    @classmethod
    def from_triangles(cls, triangles):
        triangles = _np.asarray(triangles, dtype=float)
        if triangles.ndim != 3 or triangles.shape[1:] != (3, 3):
            raise ValueError("Triangles must be an array of shape (m, 3, 3).")
        if len(triangles) == 0:
            raise ValueError("A triangle mesh needs at least one triangle.")
        areas = _np.linalg.norm(_np.cross(triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0]),
                                axis=1)
        if _np.any(areas <= 0):
            raise ValueError("Triangle mesh has degenerate faces.")
        return cls(mesh_dataset=triangles)


class GeometryGroup(Geometry):
    _fields = ("geometries",)


class ClipOperation(Geometry):
    _fields = ("operation", "geometry_a", "geometry_b")

    def __init__(self, **fields):
        super().__init__(**fields)
        if getattr(self, "operation", None) not in ("union", "intersection", "difference",
                                                    "symmetric_difference"):
            raise ValueError("Unknown clip operation.")
