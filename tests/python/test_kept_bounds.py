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


class Measuring:
    """A number whose conversion measures `components` first: Python code run while a call reads
    its arguments, after the call has found the object it changes (as a slow conversion lets
    another thread measure)."""

    def __init__(self, components, value):
        self.components, self.value = components, value

    def measure(self):
        for component in self.components:
            kept_measures(component)

    def __float__(self):
        self.measure()
        return float(self.value)

    def __index__(self):
        self.measure()
        return int(self.value)


@pytest.fixture
def placed():
    """A leaf of each structure kind with a label and a port, placed once in a top component."""
    spec = ext.PortSpec("p", 2, (0, 1))
    leaf = ext.Component("leaf")
    parts = {"polygon": ext.Polygon([(0, 0), (1, 0), (1, 1)]), "rectangle": ext.Rectangle((0, 0), (1, 1)),
             "circle": ext.Circle(1, (0, 0)), "path": ext.Path((0, 0), 1).segment((3, 0))}
    leaf.add((1, 0), *parts.values())
    parts["label"] = ext.Label("a", (0, 0))
    leaf.add((2, 0), parts["label"])
    parts["port"] = ext.Port((0, 0), 0, spec)
    leaf.add_port(parts["port"])
    top = ext.Component("top")
    parts["reference"] = ext.Reference(leaf)
    top.add_reference(parts["reference"])
    parts.update(spec=spec, leaf=leaf, top=top)
    return parts


def measuring(p, value):
    return Measuring((p["leaf"], p["top"]), value)


def measuring_items(p, items):
    """The items, then a measure as the iteration ends (after the last item was read)."""
    yield from items
    Measuring((p["leaf"], p["top"]), 0).measure()


MEASURING_CHANGES = {
    "polygon vertices": lambda p: setattr(p["polygon"], "vertices", [(0, 0), (measuring(p, 50), 0), (50, 50)]),
    "rectangle center": lambda p: setattr(p["rectangle"], "center", (measuring(p, 40), 0)),
    "rectangle size": lambda p: setattr(p["rectangle"], "size", (measuring(p, 40), 1)),
    "rectangle x_min": lambda p: setattr(p["rectangle"], "x_min", measuring(p, 40)),
    "rectangle x_mid": lambda p: setattr(p["rectangle"], "x_mid", measuring(p, 40)),
    "circle radius": lambda p: setattr(p["circle"], "radius", measuring(p, 40)),
    "circle center": lambda p: setattr(p["circle"], "center", (measuring(p, 40), 0)),
    "circle sector": lambda p: setattr(p["circle"], "sector", (measuring(p, 0), 90)),
    "path segment": lambda p: p["path"].segment((measuring(p, 40), 0)),
    "path origin": lambda p: setattr(p["path"], "origin", (measuring(p, 40), 0)),
    "label origin": lambda p: setattr(p["label"], "origin", (measuring(p, 40), 0)),
    "port center": lambda p: setattr(p["port"], "center", (measuring(p, 40), 0)),
    "port spec width": lambda p: setattr(p["spec"], "width", measuring(p, 40)),
    "reference origin": lambda p: setattr(p["reference"], "origin", (measuring(p, 40), 0)),
    "reference rotation": lambda p: setattr(p["reference"], "rotation", measuring(p, 45)),
    "reference scaling": lambda p: setattr(p["reference"], "scaling", measuring(p, 4)),
    "reference columns": lambda p: (setattr(p["reference"], "spacing", (10, 0)),
                                    setattr(p["reference"], "columns", measuring(p, 4))),
    "reference spacing": lambda p: (setattr(p["reference"], "columns", 2),
                                    setattr(p["reference"], "spacing", (measuring(p, 40), 0))),
    "reference translated": lambda p: p["reference"].translate((measuring(p, 40), 0)),
    "reference mirrored": lambda p: p["reference"].mirror((measuring(p, 40), 1), (40, 0)),
    "path caps": lambda p: setattr(p["path"], "caps", (measuring(p, 2), 0)),
    "component clipped": lambda p: p["leaf"].set_bounds([(measuring(p, -0.5), -1), (0.5, 1)]),
    "component layers filtered": lambda p: p["leaf"].filter_layers(measuring_items(p, [(2, 0)]), True),
    "component contents removed": lambda p: p["leaf"].remove(measuring_items(p, [p["path"]])),
}


@pytest.mark.parametrize("name", MEASURING_CHANGES)
def test_a_box_measured_while_a_change_reads_its_value_is_not_kept(placed, name):
    # The boxes are kept during the value's conversion, after the object was found and before it
    # changed; the change must still reach the next queries.
    levels = placed["leaf"], placed["top"]
    before = assert_kept_is_fresh(*levels)
    for component in levels:
        kept_measures(component)
    MEASURING_CHANGES[name](placed)
    assert assert_kept_is_fresh(*levels) != before


def random_hierarchy(rng):
    """Four levels, each placing the two below it once or twice (so that lower components are
    shared by several parents), with structures of every kind, labels and ports."""
    spec = ext.PortSpec("p", 2, (0, 1))
    components = []
    for level in range(4):
        component = ext.Component(f"c{level}")
        for _ in range(rng.randint(0, 2)):
            x, y = rng.uniform(-20, 20), rng.uniform(-20, 20)
            component.add((rng.randint(1, 4), 0), rng.choice([
                lambda: ext.Rectangle((x, y), (x + rng.uniform(0.5, 5), y + 2)),
                lambda: ext.Polygon([(x, y), (x + 3, y), (x, y + 4)]),
                lambda: ext.Circle(rng.uniform(0.5, 3), (x, y)),
                lambda: ext.Path((x, y), 0.5).segment((x + 5, y + 1))])())
        if rng.random() < 0.5:
            component.add((5, 0), ext.Label("l", (rng.uniform(-30, 30), 0)))
        if rng.random() < 0.5:
            component.add_port(ext.Port((rng.uniform(-30, 30), 0), 90, spec))
        for below in components[-2:]:
            for _ in range(rng.randint(1, 2)):
                component.add_reference(ext.Reference(
                    below, (rng.uniform(-50, 50), rng.uniform(-50, 50)), rotation=rng.choice([0, 90, 30, 45]),
                    x_reflection=rng.random() < 0.3, columns=rng.randint(1, 2), rows=rng.randint(1, 2),
                    spacing=(7, 9)))
        components.append(component)
    return components, spec


def random_change(rng, components, spec):
    """One change somewhere in the hierarchy: a structure, reference, port or terminal edited in
    place, contents added or removed, or layers remapped, filtered or flattened."""
    point = (rng.uniform(-40, 40), rng.uniform(-40, 40))
    component = rng.choice(components)
    structures = [s for c in components for items in c.structures.values() for s in items]
    references = [r for c in components for r in c.references]
    ports = [p for c in components for p in c.ports.values()]
    terminals = [t for c in components for t in c.terminals.values()]
    kind = rng.randrange(9)
    if kind == 0 and structures:
        structure = rng.choice(structures)
        rng.choice([lambda: structure.translate(point), lambda: structure.rotate(rng.uniform(0, 360), point),
                    lambda: structure.scale(rng.uniform(0.5, 2)), lambda: structure.mirror(point),
                    lambda: setattr(structure, "x_min", point[0])])()
    elif kind == 1 and structures:
        structure = rng.choice(structures)
        if isinstance(structure, ext.Polygon):
            structure.vertices = [point, (0, 0), (point[0], 0)]
        elif isinstance(structure, ext.Rectangle):
            structure.rotation = rng.uniform(0, 90)
        elif isinstance(structure, ext.Circle):
            structure.radius = rng.uniform(1, 9)
        else:
            structure.segment(point)
    elif kind == 2 and references:
        reference = rng.choice(references)
        owner = next(c for c in components if any(r is reference for r in c.references))
        name, value = rng.choice([
            ("origin", point), ("rotation", rng.uniform(0, 360)), ("scaling", rng.uniform(0.5, 2)),
            ("x_reflection", rng.random() < 0.5), ("columns", rng.randint(0, 3)), ("rows", rng.randint(1, 3)),
            ("spacing", point), ("x_max", point[0]),
            ("component", rng.choice(components[:components.index(owner)]))])
        setattr(reference, name, value)
    elif kind == 3:
        rng.choice([lambda: component.add((rng.randint(1, 4), 0), ext.Rectangle(point, (50, 50))),
                    lambda: component.add((6, 0), ext.Label("x", point)),
                    lambda: component.add_port(ext.Port(point, 0, spec)),
                    lambda: component.add_terminal(ext.Terminal((7, 0), ext.Rectangle(point, (60, 60))))])()
        index = components.index(component)
        if index > 0:
            component.add_reference(ext.Reference(rng.choice(components[:index]), point, rotation=10))
    elif kind == 4:
        contents = ([s for items in component.structures.values() for s in items] + component.references +
                    [label for items in component.labels.values() for label in items])
        if contents:
            component.remove(rng.choice(contents))
        if component.ports:
            component.remove_port(rng.choice(list(component.ports)))
        if component.terminals:
            component.remove_terminal(rng.choice(list(component.terminals)))
    elif kind == 5 and ports:
        port = rng.choice(ports)
        port.center = point
        port.input_direction = rng.uniform(0, 360)
    elif kind == 6:
        spec.width = rng.uniform(1, 30)
    elif kind == 7 and terminals:
        rng.choice(terminals).x_mid = point[0]
    else:
        rng.choice([lambda: component.remap_layers({(rng.randint(1, 4), 0): (rng.randint(1, 4), 0)}),
                    lambda: component.filter_layers([(rng.randint(1, 4), 0)], rng.random() < 0.5, True),
                    lambda: component.remap_label_layers({(5, 0): (7, 0)}),
                    component.flatten])()


@pytest.mark.parametrize("seed", range(6))
def test_random_changes_reach_every_kept_box(seed):
    import copy
    import random

    rng = random.Random(seed)
    components, spec = random_hierarchy(rng)
    for _ in range(20):
        for component in components:
            kept_measures(component)
        random_change(rng, components, spec)
        fresh = assert_kept_is_fresh(*components)
        # A copy measures everything anew.
        assert fresh == [fresh_boxes(copy.deepcopy(component)) for component in components]
