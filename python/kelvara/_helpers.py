"""Helper objects the extension fetches from the package on first use."""

from collections.abc import Mapping, Sequence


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
    import html  # only notebooks show technologies as HTML; the import costs start-up 2 ms

    return "<p>" + html.escape(str(technology)) + "</p>"


def _zentrel_to_bytes(obj):
    return obj.to_bytes()


def _zentrel_from_bytes(data):
    # The solver package is imported when first needed: its import costs start-up several ms.
    from zentrel.components.base import ZentrelBaseModel

    return ZentrelBaseModel.from_bytes(data)


def _zentrel_to_str(obj):
    return repr(obj)
