"""Identity, lifetime, ids and comparisons shared by the Component, Port and Terminal wrappers."""

import copy
import gc
import uuid

import pytest
from kelvara import extension
from kelvara.extension import Component, Port, Rectangle, Terminal

TECHNOLOGY = extension.basic_technology()


@pytest.fixture(autouse=True)
def default_technology(restore_config):
    restore_config.default_technology = TECHNOLOGY
    yield


def make_component():
    return Component("c", TECHNOLOGY)


def make_port():
    return Port((1, 2), 0, "Strip")


def make_terminal():
    return Terminal((1, 0), Rectangle((0, 0), (1, 1)))


FACTORIES = [make_component, make_port, make_terminal]
TYPES = [Component, Port, Terminal]

UUID_TEXT = "0123abcd-4567-89ef-0123-456789abcdef"
ACCEPTED_IDS = [
    UUID_TEXT,
    UUID_TEXT.upper(),
    "{" + UUID_TEXT + "}",
    UUID_TEXT.replace("-", ""),
    "{" + UUID_TEXT.replace("-", "").upper() + "}",
]
REFUSED_IDS = [
    "",
    UUID_TEXT[:-1],
    UUID_TEXT + "0",
    UUID_TEXT.replace("a", "g"),
    UUID_TEXT.replace("-", "", 1),  # first dash missing, the later ones present
    "{" + UUID_TEXT,
    UUID_TEXT[:8] + UUID_TEXT[9:13] + "-" + UUID_TEXT[14:],  # dashes decided after digit 8
    UUID_TEXT + "\0",
    UUID_TEXT[:-1] + "\ud800",  # a str that has no UTF-8 form
]


@pytest.mark.parametrize("factory", FACTORIES)
@pytest.mark.parametrize("text", ACCEPTED_IDS)
def test_id_setter_reads_the_uuid_grammar(factory, text):
    item = factory()
    item._id = text
    assert uuid.UUID(item._id).bytes == uuid.UUID(text).bytes
    assert item._id == str(uuid.UUID(text))


@pytest.mark.parametrize("factory", FACTORIES)
@pytest.mark.parametrize("text", REFUSED_IDS)
def test_id_setter_refuses_other_texts(factory, text):
    item = factory()
    before = item._id
    with pytest.raises(RuntimeError, match="^invalid uuid string$"):
        item._id = text
    assert item._id == before


@pytest.mark.parametrize("factory", FACTORIES)
def test_generated_ids_are_random_version_4(factory):
    item = factory()
    text = item._id
    assert text == item._id
    value = uuid.UUID(text)
    assert value.version == 4
    assert value.variant == uuid.RFC_4122
    assert factory()._id != text


@pytest.mark.parametrize("kind", TYPES)
def test_types_are_final_untracked_and_unhashable(kind):
    assert not kind.__flags__ & (1 << 10)  # no base-type flag
    assert not kind.__flags__ & (1 << 14)  # no garbage-collector support
    with pytest.raises(TypeError):
        type("Derived", (kind,), {})


@pytest.mark.parametrize("factory", FACTORIES)
def test_comparisons(factory):
    item = factory()
    with pytest.raises(TypeError):
        hash(item)
    assert item == item
    assert (item == 1) is False
    assert item != "x"
    assert item.__eq__(1) is NotImplemented
    assert item.__lt__(item) is NotImplemented
    with pytest.raises(TypeError):
        item < item
    assert item == copy.copy(item)


@pytest.mark.parametrize("kind, name", [(Component, "name"), (Port, "center"), (Terminal, "routing_layer")])
def test_wrapper_made_by_new_alone_refuses_members(kind, name):
    bare = kind.__new__(kind)
    with pytest.raises(RuntimeError, match="not initialized"):
        getattr(bare, name)
    with pytest.raises(RuntimeError, match="not initialized"):
        bare._id
    with pytest.raises(RuntimeError, match="not initialized"):
        str(bare)
    with pytest.raises(RuntimeError, match="not initialized"):
        bare.copy()
    with pytest.raises(RuntimeError, match="not initialized"):
        bare == kind.__new__(kind)


@pytest.mark.parametrize("factory, names", [
    (make_component, ["name", "_pda_id", "technology", "properties", "_id"]),
    (make_port, ["center", "input_direction", "spec", "extended", "inverted", "bend_radius", "properties"]),
    (make_terminal, ["routing_layer", "structure", "x_min", "x_mid", "properties", "_id"]),
])
def test_deleting_a_property_is_refused(factory, names):
    item = factory()
    for name in names:
        before = repr(item)
        with pytest.raises(TypeError):
            delattr(item, name)
        assert repr(item) == before


def test_the_same_core_object_gives_the_same_wrapper():
    component = make_component()
    port = make_port()
    component.add_port(port, "a")
    assert component["a"] is port
    port_id = port._id
    del port
    gc.collect()
    first = component["a"]
    assert first is component["a"]
    assert first._id == port_id


def test_second_init_releases_the_old_core_object():
    component = make_component()
    port = Port((1, 0), 0, "Strip")
    component.add_port(port, "a")
    port.__init__((5, 5), 90, "Rib")
    # The component still holds the first port; asking for it gives a new wrapper, not the
    # re-initialised one.
    held = component["a"]
    assert held is not port
    assert list(held.center) == [1, 0]
    assert list(port.center) == [5, 5]
    assert component["a"] is held
    del held
    gc.collect()
    assert list(component["a"].center) == [1, 0]


def test_failed_second_init_keeps_the_held_object():
    terminal = make_terminal()
    with pytest.raises(TypeError, match="Argument 'structure' must be a 2D structure."):
        terminal.__init__((2, 0), 5)
    assert terminal.routing_layer == (1, 0)
    component = make_component()
    with pytest.raises(TypeError, match="Argument 'technology' must be a Technology instance or None."):
        component.__init__("other", 3)
    assert component.name == "c"


@pytest.mark.parametrize("factory", FACTORIES)
def test_properties_are_shared_views_and_assignment_copies(factory):
    item = factory()
    own = item.properties
    own.a = 1
    assert item.properties.a == 1
    item.properties = own
    assert item.properties.a == 1
    other = extension.Properties(b=2)
    item.properties = other
    other.b = 3
    assert item.properties.b == 2
    with pytest.raises(TypeError, match="Value must be an instance of 'Properties'."):
        item.properties = {"b": 2}
