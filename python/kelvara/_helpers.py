"""Helper objects the extension fetches from the package on first use."""

import html

import zentrel.components.base as _zentrel_base


class _Tree:
    """Text tree of a component hierarchy: one branch per placed component, or per reference
    with `by_reference`. `interactive` is accepted for notebook front ends; the text is the same."""

    def __init__(self, component, by_reference=False, interactive=False):
        self.component = component
        self.by_reference = bool(by_reference)
        self.interactive = bool(interactive)

    def _lines(self, component, prefix, path):
        yield prefix + str(component)
        if id(component) in path:  # a cycle read from a file: stop here
            return
        references = list(getattr(component, "references", ()))
        if self.by_reference:
            children = [(str(r), r.component) for r in references]
        else:
            seen, children = set(), []
            for r in references:
                if r.component is not None and id(r.component) not in seen:
                    seen.add(id(r.component))
                    children.append((None, r.component))
        for label, child in children:
            if label is not None:
                yield prefix + "  " + label
            if child is not None:
                yield from self._lines(child, prefix + ("    " if label is not None else "  "),
                                       path | {id(component)})

    def __str__(self):
        return "\n".join(self._lines(self.component, "", frozenset()))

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
