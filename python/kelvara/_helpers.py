"""Helper objects the extension fetches from the package on first use."""

import html
from collections.abc import Mapping, Sequence

import zentrel.components.base as _zentrel_base


class _Tree:
    """Text tree of a component hierarchy."""

    def __init__(self, name, children=()):
        self.name = name
        self.children = list(children)

    def _lines(self, prefix=""):
        yield prefix + str(self.name)
        for child in self.children:
            yield from child._lines(prefix + "  ")

    def __str__(self):
        return "\n".join(self._lines())

    __repr__ = __str__


class _SpecTable(Mapping):
    """Read-only view over a technology's named specifications."""

    kind = "Specifications"
    source = None

    def __init__(self, technology):
        self.technology = technology

    def _items(self):
        return getattr(self.technology, self.source)

    def __getitem__(self, name):
        return self._items()[name]

    def __iter__(self):
        return iter(self._items())

    def __len__(self):
        return len(self._items())

    def __repr__(self):
        return f"{self.kind}({self._items()!r})"


class LayerTable(_SpecTable):
    kind = "LayerTable"
    source = "_layers"


class ExtrusionTable(Sequence):
    """Read-only view over a technology's ordered extrusion specifications."""

    def __init__(self, technology):
        self.technology = technology

    def __getitem__(self, index):
        return self.technology._extrusion_specs[index]

    def __len__(self):
        return len(self.technology._extrusion_specs)

    def __repr__(self):
        return f"ExtrusionTable({self.technology._extrusion_specs!r})"


class PortSpecTable(_SpecTable):
    kind = "PortSpecTable"
    source = "_ports"


def _technology_html(technology):
    """HTML summary of a technology."""
    return "<p>" + html.escape(str(technology)) + "</p>"


def _zentrel_to_bytes(obj):
    return obj.to_bytes()


def _zentrel_from_bytes(data):
    return _zentrel_base.ZentrelBaseModel.from_bytes(data)


def _zentrel_to_str(obj):
    return repr(obj)
