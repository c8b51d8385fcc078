from ..components.base import ZentrelBaseModel


class ModeSolver(ZentrelBaseModel):
    """Mode solver description."""

    _fields = ("simulation", "plane", "freqs", "mode_spec", "direction")
