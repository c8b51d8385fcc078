"""Base class of every solver object: keyword fields, equality by content, JSON bytes."""

import json


class ZentrelBaseModel:
    """Solver object with named fields given as keyword arguments."""

    def __init__(self, **fields):
        self.__dict__.update(fields)

    def _fields(self):
        return dict(self.__dict__)

    def __eq__(self, other):
        return type(self) is type(other) and self._fields() == other._fields()

    def __repr__(self):
        inner = ", ".join(f"{k}={v!r}" for k, v in sorted(self._fields().items()))
        return f"{type(self).__name__}({inner})"

    def to_bytes(self):
        """Serialised form: the class name and the fields as JSON."""
        return json.dumps({"type": type(self).__name__, "fields": self._fields()},
                          sort_keys=True).encode("utf-8")

    @staticmethod
    def from_bytes(data):
        """Rebuilds an object from `to_bytes` output; only registered classes are accepted."""
        document = json.loads(bytes(data).decode("utf-8"))
        cls = _REGISTRY.get(document.get("type"))
        if cls is None:
            raise ValueError(f"Unknown solver object type {document.get('type')!r}.")
        return cls(**document.get("fields", {}))


class Medium(ZentrelBaseModel):
    """Optical or electrical medium with a constant permittivity."""

    def __init__(self, permittivity=1.0, conductivity=0.0, name=None, **fields):
        super().__init__(permittivity=permittivity, conductivity=conductivity, name=name, **fields)


_REGISTRY = {cls.__name__: cls for cls in (ZentrelBaseModel, Medium)}
