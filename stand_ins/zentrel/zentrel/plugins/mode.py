from ..components.base import ZentrelBaseModel


class ModeSolver(ZentrelBaseModel):
    """Mode solver description."""
