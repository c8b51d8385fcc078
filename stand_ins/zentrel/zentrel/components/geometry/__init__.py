from . import base, polyslab

__all__ = ["base", "polyslab"]
