from . import mode

__all__ = ["mode"]
