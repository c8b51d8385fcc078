"""Polygon slabs with angled side walls."""

import numpy as _np

from .base import Geometry


class ComplexPolySlabBase(Geometry):
    """A polygon extruded between two bounds, possibly with leaning walls."""

    _fields = ("axis", "sidewall_angle", "reference_plane", "slab_bounds", "dilation", "vertices")
    _defaults = {"sidewall_angle": 0.0, "reference_plane": "bottom", "dilation": 0.0}

    def __init__(self, **fields):
        super().__init__(**fields)
        vertices = _np.asarray(getattr(self, "vertices", None), dtype=float)
        if vertices.ndim != 2 or vertices.shape[1] != 2 or len(vertices) < 3:
            raise ValueError("Polygon slab vertices must be an array of at least 3 points (n, 2).")
