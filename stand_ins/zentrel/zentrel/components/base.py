"""Base class of every solver object: recorded keyword fields, equality by content, JSON bytes."""

import copy as _copy
import json

import numpy as _np

# Serialised objects begin with two zero bytes; JSON text follows.
_PREFIX = b"\x00\x00"
# The classes bytes may name, by class name: filled as the package defines them.
_REGISTRY = {}
_MAX_DEPTH = 64


class ZentrelBaseModel:
    """Solver object whose fields are the keyword arguments it was made with.

    A class lists its keywords in `_fields` (with defaults in `_defaults`); any other keyword is
    refused, so callers can compare what they passed with what was recorded.
    """

    _fields = ()
    _defaults = {}

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        # Only the package's own classes can be rebuilt from bytes, never one named by the data
        # that some other module happens to define.
        if cls.__module__.split(".")[0] == "zentrel":
            _REGISTRY[cls.__name__] = cls

    def __init__(self, **fields):
        unknown = [name for name in fields if name not in self._fields]
        if unknown:
            raise TypeError(f"{type(self).__name__} got unexpected keyword arguments: "
                            + ", ".join(sorted(unknown)))
        for name in self._fields:
            if name in fields:
                value = fields[name]
            elif name in self._defaults:
                value = _copy.deepcopy(self._defaults[name])
            else:
                continue
            object.__setattr__(self, name, value)

    def _items(self):
        return {name: getattr(self, name) for name in self._fields if hasattr(self, name)}

    def __eq__(self, other):
        if type(self) is not type(other):
            return NotImplemented
        a, b = self._items(), other._items()
        if a.keys() != b.keys():
            return False
        return all(_same(a[k], b[k]) for k in a)

    __hash__ = None

    def __repr__(self):
        inner = ", ".join(f"{k}={v!r}" for k, v in self._items().items())
        return f"{type(self).__name__}({inner})"

    def copy(self, deep=False):
        return _copy.deepcopy(self) if deep else _copy.copy(self)

    def updated_copy(self, **fields):
        values = self._items()
        values.update(fields)
        return type(self)(**values)

    def to_bytes(self):
        """Two zero bytes, then the object as JSON text."""
        return _PREFIX + json.dumps(_encode(self, 0), allow_nan=False, separators=(",", ":")).encode("utf-8")

    @staticmethod
    def from_bytes(data):
        """Rebuilds an object from `to_bytes` output; only the package's own classes are made."""
        data = bytes(data)
        if not data.startswith(_PREFIX):
            raise ValueError("Solver object bytes must begin with two zero bytes.")
        result = _decode(json.loads(data[2:].decode("utf-8")), 0)
        if not isinstance(result, ZentrelBaseModel):
            raise ValueError("Solver object bytes do not describe a solver object.")
        return result


def _same(a, b):
    if isinstance(a, _np.ndarray) or isinstance(b, _np.ndarray):
        return _np.array_equal(_np.asarray(a), _np.asarray(b))
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    return a == b


def _encode(value, depth):
    if depth > _MAX_DEPTH:
        raise ValueError("Solver object nested too deeply.")
    if isinstance(value, ZentrelBaseModel):
        return {"__class__": type(value).__name__,
                "fields": {k: _encode(v, depth + 1) for k, v in value._items().items()}}
    if isinstance(value, _np.ndarray):
        return {"__array__": _encode(value.tolist(), depth + 1), "dtype": value.dtype.str}
    if isinstance(value, tuple):
        return {"__tuple__": [_encode(v, depth + 1) for v in value]}
    if isinstance(value, list):
        return [_encode(v, depth + 1) for v in value]
    if isinstance(value, dict):
        if not all(isinstance(k, str) for k in value):
            raise TypeError("Solver object dictionaries must have string keys.")
        return {"__dict__": {k: _encode(v, depth + 1) for k, v in value.items()}}
    if isinstance(value, complex):
        return {"__complex__": [value.real, value.imag]}
    if isinstance(value, _np.generic):
        return _encode(value.item(), depth)
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    raise TypeError(f"Cannot serialise a value of type {type(value).__name__}.")


_ALLOWED_DTYPES = {"<f8", "<f4", "<i8", "<i4", "<u8", "<u4", "|b1", "<c16"}


def _decode(value, depth):
    if depth > _MAX_DEPTH:
        raise ValueError("Solver object nested too deeply.")
    if isinstance(value, list):
        return [_decode(v, depth + 1) for v in value]
    if not isinstance(value, dict):
        return value
    if "__class__" in value:
        cls = _REGISTRY.get(value["__class__"])
        if cls is None:
            raise ValueError(f"Unknown solver object type {value['__class__']!r}.")
        fields = value.get("fields", {})
        if not isinstance(fields, dict):
            raise ValueError("Solver object fields must be an object.")
        return cls(**{k: _decode(v, depth + 1) for k, v in fields.items()})
    if "__array__" in value:
        dtype = value.get("dtype")
        if dtype not in _ALLOWED_DTYPES:
            raise ValueError(f"Unsupported array type {dtype!r}.")
        return _np.array(_decode(value["__array__"], depth + 1), dtype=_np.dtype(dtype))
    if "__tuple__" in value:
        return tuple(_decode(v, depth + 1) for v in value["__tuple__"])
    if "__dict__" in value:
        return {k: _decode(v, depth + 1) for k, v in value["__dict__"].items()}
    if "__complex__" in value:
        real, imag = value["__complex__"]
        return complex(float(real), float(imag))
    raise ValueError("Unrecognised value in solver object bytes.")


class AbstractMedium(ZentrelBaseModel):
    """Medium of the solver: relative permittivity as a function of frequency."""

    @property
    def is_pec(self):
        return False

    def eps_model(self, frequency):
        return complex(1.0)

    def eps_comp(self, row, col, frequency):
        """Component (row, col) of the permittivity tensor at a frequency in hertz."""
        return self.eps_model(frequency) if row == col else 0j

    def eps_diagonal_numerical(self, frequency):
        eps = self.eps_model(frequency)
        return (eps, eps, eps)


_EPSILON_0 = 8.8541878128e-12


class Medium(AbstractMedium):
    """Isotropic medium with a constant permittivity and conductivity."""

    _fields = ("permittivity", "conductivity", "name", "frequency_range")
    _defaults = {"permittivity": 1.0, "conductivity": 0.0, "name": None}

    def eps_model(self, frequency):
        """Complex permittivity at one frequency, or an array of them for an array of frequencies."""
        if _np.ndim(frequency) > 0:
            return _np.array([self.eps_model(f) for f in _np.asarray(frequency, dtype=float).ravel()])
        eps = complex(self.permittivity)
        if self.conductivity and frequency:
            eps += 1j * self.conductivity / (2 * 3.141592653589793 * frequency * _EPSILON_0)
        return eps


class LossyMetalMedium(Medium):
    """Metal described by its conductivity."""

    _defaults = {"permittivity": 1.0, "conductivity": 5.8e7, "name": None}


class PECMedium(AbstractMedium):
    """Perfect electric conductor."""

    _fields = ("name",)

    @property
    def is_pec(self):
        return True

    def eps_model(self, frequency):
        return complex(1e12)
