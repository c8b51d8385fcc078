"""Components keep their box between bounds queries: after any change anywhere in the hierarchy a
query answers what a fresh walk of the same hierarchy answers."""

import threading

import pytest

from kelvara import extension as ext

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")

# Every layer the tower and its changes use: a query filtered by them walks afresh and counts
# the same structures and labels as the unfiltered one.
LAYERS = [(layer, 0) for layer in range(1, 8)]
FLAGS = [(True, True), (True, False), (False, True), (False, False)]


def kept_measures(top):
    """Center, size and bounds for each combination of flags, the center asked first: after a
    change it is the query that must measure afresh, the others answering from its box."""
    return {flags: (top.center(*flags).tolist(), top.size(*flags).tolist(), [a.tolist() for a in top.bounds(*flags)])
            for flags in FLAGS}


def fresh_boxes(top):
    return {flags: [a.tolist() for a in top.bounds(*flags, layers=LAYERS)] for flags in FLAGS}


def assert_kept_is_fresh(*components):
    """The kept measures of every component are those of a fresh walk; all are asked before any
    fresh walk, since a filtered query counts as a possible change and drops every kept box."""
    kept = [kept_measures(component) for component in components]
    fresh = [fresh_boxes(component) for component in components]
    for measures, boxes in zip(kept, fresh):
        for flags, (center, size, box) in measures.items():
            assert box == boxes[flags]
            # The center is rounded to the database unit (1e-5).
            assert center == pytest.approx([(a + b) / 2 for a, b in zip(*box)], rel=0, abs=1e-5)
            assert size == pytest.approx([b - a for a, b in zip(*box)], rel=0, abs=1e-9)
    return fresh


def bar(width=1.0, use_parametric_cache=True):
    """A parametric component: one rectangle of the given width."""
    component = ext.Component("bar")
    component.add((6, 0), ext.Rectangle((0, 0), (width, 1)))
    component.parametric_function = "kept_bounds_bar"
    component.parametric_kwargs = {"width": width}
    return component


@pytest.fixture
def tower():
    """leaf -> middle -> top, placed at quarter turns, 30 degrees and arrays, with labels, a path,
    a turned rectangle (whose box lies on the grid), a parametric component and ports at each
    level."""
    ext._component_registry["kept_bounds_bar"] = bar
    spec = ext.PortSpec("p", 2, (0, 1))
    leaf = ext.Component("leaf")
    leaf.add((1, 0), ext.Polygon([(0, 0), (4, 0), (4, 1), (1, 9)]), (2, 0), ext.Rectangle((5, 5), (6, 7)))
    leaf.add((3, 0), ext.Label("a", (-2, 1)))
    leaf_path = ext.Path((0, -3), 0.5).segment((6, -3))
    leaf.add((2, 0), leaf_path, ext.Rectangle(center=(9.31, 0.37), size=(5.17, 2.71), rotation=33))
    leaf.add_port(ext.Port((0, 0), 0, spec))
    parametric = bar()
    parametric_reference = ext.Reference(parametric, (-5, -8))
    leaf.add_reference(parametric_reference)
    middle = ext.Component("middle")
    middle.add_reference(ext.Reference(leaf, (10, 0), rotation=30))
    middle.add_reference(ext.Reference(leaf, (-10, 5), rotation=90, columns=2, rows=3, spacing=(8, 9)))
    middle.add((1, 0), ext.Rectangle((0, 0), (1, 1)))
    top = ext.Component("top")
    top.add_reference(ext.Reference(middle, (100, 0), rotation=45, x_reflection=True))
    top.add_reference(ext.Reference(middle, (0, 40)))
    top.add((4, 0), ext.Label("t", (3, -20)))
    port = ext.Port((-30, 0), 90, spec)
    top.add_port(port)
    far = ext.Component("far")
    far.add((1, 0), ext.Rectangle((0, 0), (1, 1)))
    parts = {"far": far, "leaf": leaf, "middle": middle, "top": top, "spec": spec, "port": port, "path": leaf_path,
             "polygon": leaf.structures[(1, 0)][0], "label": leaf.labels[(3, 0)][0],
             "turned": middle.references[0], "array": middle.references[1], "reflected": top.references[0],
             "parametric": parametric, "parametric reference": parametric_reference}
    yield parts
    del ext._component_registry["kept_bounds_bar"]


def replace_leaf_component(parts):
    other = ext.Component("other")
    other.add((5, 0), ext.Rectangle((0, 0), (50, 2)))
    parts["turned"].component = other


CHANGES = {
    "leaf polygon added": lambda p: p["leaf"].add((6, 0), ext.Polygon([(0, 0), (90, 0), (90, 1)])),
    "leaf polygon translated": lambda p: p["polygon"].translate((-40, 3)),
    "leaf polygon vertices set": lambda p: setattr(p["polygon"], "vertices", [(0, 0), (30, 0), (0, -30)]),
    "leaf polygon rotated": lambda p: p["polygon"].rotate(77, (0, 30)),
    "leaf path extended": lambda p: p["path"].segment((6, 60)),
    "leaf structure removed": lambda p: p["leaf"].remove(p["polygon"]),
    "leaf label moved": lambda p: setattr(p["label"], "origin", (-70, 80)),
    "leaf label added": lambda p: p["leaf"].add((7, 0), ext.Label("b", (200, 0))),
    "leaf reference added": lambda p: p["leaf"].add_reference(ext.Reference(p["far"], (500, 500))),
    "leaf parametric component rebuilt": lambda p: p["parametric"].update(width=40),
    "leaf reference updates its component": lambda p: p["parametric reference"].update(component_updates={"width": 60}),
    "leaf port moved": lambda p: setattr(p["leaf"].ports["P0"], "center", (-90, 0)),
    "middle reference moved": lambda p: setattr(p["turned"], "origin", (-60, 20)),
    "middle reference turned": lambda p: setattr(p["turned"], "rotation", 61),
    "middle reference reflected": lambda p: setattr(p["turned"], "x_reflection", True),
    "middle reference scaled": lambda p: setattr(p["array"], "scaling", 3.5),
    "middle array widened": lambda p: setattr(p["array"], "columns", 7),
    "middle array spacing": lambda p: setattr(p["array"], "spacing", (-30, 40)),
    "middle reference component replaced": replace_leaf_component,
    "middle reference method": lambda p: p["turned"].rotate(15, (0, 0)),
    "middle reference removed": lambda p: p["middle"].remove(p["array"]),
    "middle flattened": lambda p: p["middle"].flatten(),
    "top reference x_min set": lambda p: setattr(p["reflected"], "x_min", 300),
    "top port moved": lambda p: setattr(p["port"], "center", (-300, 0)),
    "top port spec widened": lambda p: setattr(p["spec"], "width", 400),
    "top port added": lambda p: p["top"].add_port(ext.Port((0, 900), 0, p["spec"])),
    "top port removed": lambda p: p["top"].remove_port("P0"),
    "top layers remapped": lambda p: p["top"].remap_layers({(4, 0): (5, 0)}),
    "layers filtered through the hierarchy": lambda p: p["top"].filter_layers([(1, 0)], True, True),
    "top flattened": lambda p: p["top"].flatten(),
    "grid coarsened": lambda p: setattr(ext.config, "grid", 0.1),
}


LEVELS = ("leaf", "middle", "top")
# Changes after which every level's box is what it was (each other change moves some box).
SAME_BOX = {"top layers remapped"}


@pytest.mark.parametrize("name", CHANGES)
def test_query_after_a_change_matches_a_fresh_walk(tower, name, restore_config):
    # Every level keeps boxes of its own; a change at the leaf must reach the levels above.
    levels = [tower[level] for level in LEVELS]
    before = assert_kept_is_fresh(*levels)
    # Boxes kept again after the fresh walks, so that only the change can drop them.
    for component in levels:
        kept_measures(component)
    CHANGES[name](tower)
    assert (assert_kept_is_fresh(*levels) == before) == (name in SAME_BOX)
    for component in levels:
        kept_measures(component)
    tower["polygon"].translate((1000, -1000))
    assert_kept_is_fresh(*levels)


def test_changes_on_other_threads_reach_the_kept_box(tower):
    top, polygon = tower["top"], tower["polygon"]
    stop = threading.Event()

    def query():
        while not stop.is_set():
            top.bounds()

    readers = [threading.Thread(target=query) for _ in range(3)]
    for reader in readers:
        reader.start()
    try:
        # Changes that move and turn in place: one that rebuilds a component's lists (a flatten)
        # would free what a reader walking without the interpreter lock is reading.
        for step in range(200):
            polygon.translate((step % 7 - 3, 1))
            tower["turned"].rotation = step
    finally:
        stop.set()
        for reader in readers:
            reader.join()
    assert_kept_is_fresh(top)
