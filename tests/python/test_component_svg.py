import collections
import xml.etree.ElementTree as ET

import pytest
from kelvara import extension as ke

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")

SVG = "{http://www.w3.org/2000/svg}"


def placements(root):
    """The use elements that place components (port and connection symbols carry no transform)."""
    return [use for use in root.iter(SVG + "use") if "transform" in use.attrib]


def defined_ids(root):
    return collections.Counter(g.get("id") for g in root.iter(SVG + "g") if g.get("id") is not None)


def check_definitions(text):
    """Parses a picture; every placed id must be defined exactly once."""
    root = ET.fromstring(text)
    ids = defined_ids(root)
    for use in placements(root):
        assert use.get("href").startswith("#")
        assert ids[use.get("href")[1:]] == 1, use.get("href")
    assert all(n == 1 for n in ids.values())
    return root


@pytest.fixture
def parts():
    """top places middle twice and leaf once; middle places a 2 x 3 array of leaf."""
    leaf = ke.Component("leaf")
    leaf.add((1, 0), ke.Rectangle((0, 0), (1, 1)))
    middle = ke.Component("middle")
    middle.add_reference(ke.Reference(leaf, columns=2, rows=3, spacing=(2, 2)))
    top = ke.Component("top")
    top.add_reference(ke.Reference(middle))
    top.add_reference(ke.Reference(middle, (20, 0), rotation=90, x_reflection=True))
    top.add_reference(ke.Reference(leaf, (0, -5)))
    return top, middle, leaf


@pytest.fixture
def hierarchy(parts):
    return parts[0]


def test_each_component_is_defined_once_and_placed_by_use_elements(hierarchy):
    root = check_definitions(hierarchy._repr_svg_())
    assert len(placements(root)) == 2 + 1 + 6
    names = collections.Counter(g.get("data-name") for g in root.iter(SVG + "g") if g.get("id"))
    assert names == {"top": 1, "middle": 1, "leaf": 1}
    middle = next(g for g in root.iter(SVG + "g") if g.get("data-name") == "middle")
    # Columns fastest.
    assert [use.get("transform") for use in placements(middle)] == [
        f"translate({x:.6f} {y:.6f})" for y in (0, 2, 4) for x in (0, 2)]


@pytest.mark.parametrize("depth, uses, boxes, definitions", [
    (-1, 9, 0, 3),
    (0, 0, 3, 1),
    (1, 3, 6, 3),
    (2, 9, 0, 4),  # leaf is reached with one level left and with none
])
def test_reference_depth(hierarchy, monkeypatch, depth, uses, boxes, definitions):
    monkeypatch.setattr(ke.config, "svg_reference_depth", depth)
    root = check_definitions(hierarchy._repr_svg_())
    assert len(placements(root)) == uses
    assert len([r for r in root.iter(SVG + "rect") if r.get("class") == "reference"]) == boxes
    assert len(defined_ids(root)) == definitions


def test_names_are_escaped(monkeypatch):
    name = "a<b&c>'d\""
    leaf = ke.Component(name)
    leaf.add((1, 0), ke.Rectangle((0, 0), (1, 1)))
    top = ke.Component(name)
    top.add_reference(ke.Reference(leaf))
    root = check_definitions(top._repr_svg_())
    assert [g.get("data-name") for g in root.iter(SVG + "g") if g.get("id")] == [name, name]

    monkeypatch.setattr(ke.config, "svg_reference_depth", 0)
    monkeypatch.setattr(ke.config, "svg_reference_names", True)
    root = check_definitions(top._repr_svg_())
    assert [t.text for t in root.iter(SVG + "text")] == [name]


def test_partial_pictures_name_components_by_pda_id(parts):
    top, middle, leaf = parts
    with pytest.raises(RuntimeError, match="^Missing PDA id for partial SVG in top$"):
        top._repr_svg_(partial=True)
    top._pda_id = "P<1>"
    middle._pda_id = "M&1"
    root = ET.fromstring(top._repr_svg_(True))
    # Nothing is defined: the picture is assembled elsewhere.
    assert [g.get("id") for g in root.iter(SVG + "g") if g.get("id")] == ["P<1>"]
    hrefs = [use.get("href") for use in placements(root)]
    assert hrefs[:2] == ["#M&1", "#M&1"] and len(hrefs) == 3 and hrefs[2] not in ("#M&1", "#P<1>")


def test_light_page_is_a_keyword(hierarchy):
    assert ET.fromstring(hierarchy._repr_svg_(light_page=True)) is not None
    with pytest.raises(TypeError):
        hierarchy._repr_svg_(dark=True)


def test_reference_pictures(hierarchy):
    leaf = ke.Component("leaf")
    leaf.add((1, 0), ke.Rectangle((0, 0), (1, 1)))
    reference = ke.Reference(leaf, (1, 0), columns=3, rows=2, spacing=(2, 2))
    root = check_definitions(reference._repr_svg_())
    assert len(placements(root)) == 6
    assert ke.Reference(leaf, columns=0)._repr_svg_() == ""
    deep = check_definitions(ke.Reference(hierarchy, rotation=30)._repr_svg_())
    assert len(placements(deep)) == 1 + 9


@pytest.mark.parametrize("seed", range(4))
def test_net_trees_of_unconnected_terminals_are_minimal(seed):
    csgraph = pytest.importorskip("scipy.sparse.csgraph")
    import numpy as np

    rng = np.random.default_rng(seed)
    points = np.unique(rng.integers(-100, 101, size=(12, 2)), axis=0).astype(float)
    c = ke.Component("net")
    for i, (x, y) in enumerate(points):
        c.add_terminal(ke.Terminal((1, 0), ke.Rectangle((x - 0.5, y - 0.5), (x + 0.5, y + 0.5))), f"T{i}")
    c.add_virtual_net([f"T{i}" for i in range(len(points))])
    root = ET.fromstring(c._repr_svg_())
    (tree,) = [p.get("d") for p in root.iter(SVG + "path") if p.get("class") == "virtual-connection dashed"]
    segments = [s.split(" L ") for s in tree.removeprefix("M ").split(" M ")]
    assert len(segments) == len(points) - 1
    total = sum(np.hypot(*np.subtract([float(v) for v in b.split(",")], [float(v) for v in a.split(",")]))
                for a, b in segments)
    distances = np.hypot(*(points[:, None, :] - points[None, :, :]).transpose(2, 0, 1))
    assert total == pytest.approx(csgraph.minimum_spanning_tree(distances).sum(), rel=1e-9)
