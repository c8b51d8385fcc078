"""Stand-in for the electromagnetic solver package.

It offers the classes, factories and attributes that kelvara uses, with plain data semantics:
each object records the keyword arguments it was made with and refuses any other keyword.
Where the real package is installed, that one is used instead.
"""

from types import MappingProxyType as _MappingProxyType

from . import components, config, exceptions, plugins
from .components.base import LossyMetalMedium, Medium, PECMedium, ZentrelBaseModel
from .components.geometry.base import (
    Box,
    ClipOperation,
    Cylinder,
    GeometryGroup,
    PolySlab,
    Transformed,
    TriangleMesh,
)
from .components.simulation import (
    AxisAlignedCurrentIntegral,
    AxisAlignedVoltageIntegral,
    BoundarySpec,
    CornerFinderSpec,
    Custom2DCurrentIntegral,
    Custom2DVoltageIntegral,
    GaussianBeam,
    GaussianOverlapMonitor,
    GaussianPulse,
    GridRefinement,
    GridSpec,
    ImpedanceCalculator,
    LayerRefinementSpec,
    MeshOverrideStructure,
    ModeMonitor,
    ModeSortSpec,
    ModeSource,
    ModeSpec,
    Periodic,
    Simulation,
    Structure,
)

PEC = PECMedium(name="PEC")

# Materials by name, each a mapping from variant name to a medium.
material_library = _MappingProxyType({
    "cSi": _MappingProxyType({"room_temperature": Medium(permittivity=12.085, name="cSi")}),
    "SiO2": _MappingProxyType({"low_loss": Medium(permittivity=2.085, name="SiO2")}),
    "Si3N4": _MappingProxyType({"default": Medium(permittivity=3.96, name="Si3N4")}),
    "Cu": _MappingProxyType({"default": LossyMetalMedium(conductivity=5.8e7, name="Cu")}),
})
