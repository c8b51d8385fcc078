"""Stand-in for the electromagnetic solver package.

It offers the classes, factories and attributes that kelvara uses, with plain data semantics.
Where the real package is installed, that one is used instead.
"""

from . import components, exceptions, plugins
from .components.base import ZentrelBaseModel

__all__ = ["ZentrelBaseModel", "components", "exceptions", "plugins"]
