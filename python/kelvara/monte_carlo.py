"""Random variables for Monte Carlo and corner sweeps."""

from .extension import RandomVariable  # noqa: F401

__all__ = ["RandomVariable"]
