from . import base, geometry, simulation

__all__ = ["base", "geometry", "simulation"]
