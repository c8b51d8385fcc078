"""Helper objects the extension fetches from the package on first use."""

import html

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


class _SpecTable(dict):
    """Read-only view over a technology's named specifications."""

    kind = "Specifications"

    def __repr__(self):
        return f"{self.kind}({dict.__repr__(self)})"


class LayerTable(_SpecTable):
    kind = "LayerTable"


class ExtrusionTable(list):
    """Ordered extrusion specifications of a technology."""

    def __repr__(self):
        return f"ExtrusionTable({list.__repr__(self)})"


class PortSpecTable(_SpecTable):
    kind = "PortSpecTable"


def _technology_html(technology):
    """HTML summary of a technology."""
    return "<p>" + html.escape(str(technology)) + "</p>"


def _zentrel_to_bytes(obj):
    return obj.to_bytes()


def _zentrel_from_bytes(data):
    return _zentrel_base.ZentrelBaseModel.from_bytes(data)


def _zentrel_to_str(obj):
    return repr(obj)
