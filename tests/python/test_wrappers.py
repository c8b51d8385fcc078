import gc
import uuid
import warnings

import pytest
import zentrel
from kelvara import extension
from kelvara.extension import Properties, Technology


def empty_technology():
    return Technology("", "", {}, [], {}, zentrel.Medium())


def test_id_is_a_random_version_4_uuid():
    tech = empty_technology()
    text = tech._id
    assert text == tech._id
    parsed = uuid.UUID(text)
    assert parsed.version == 4 and parsed.variant == uuid.RFC_4122
    assert str(parsed) == text
    assert empty_technology()._id != text


@pytest.mark.parametrize("given, read", [
    ("{0123ABCD-89EF-4123-8456-0123456789AB}", "0123abcd-89ef-4123-8456-0123456789ab"),
    ("0123abcd89ef412384560123456789ab", "0123abcd-89ef-4123-8456-0123456789ab"),
    ("00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"),
])
def test_id_setter_accepts(given, read):
    tech = empty_technology()
    tech._id = given
    assert tech._id == read


@pytest.mark.parametrize("given", [
    "0123abcd-89ef4123-8456-0123456789ab",
    "0123abcd-89ef-4123-8456-0123456789ab ",
    "0123abcd89ef412384560123456789a",
    "{0123abcd-89ef-4123-8456-0123456789ab",
    "",
    "0123abcd89ef-4123-8456-0123456789ab",
    "g123abcd-89ef-4123-8456-0123456789ab",
])
def test_id_setter_refuses(given):
    tech = empty_technology()
    before = tech._id
    with pytest.raises(RuntimeError, match="invalid uuid string"):
        tech._id = given
    assert tech._id == before
    with pytest.raises(TypeError):
        tech._id = 5


def test_get_or_create_wrapping_keeps_identity():
    tech = empty_technology()
    first = tech.properties
    assert tech.properties is first
    first["a"] = 1
    identity = id(first)
    del first
    gc.collect()
    again = tech.properties
    assert again["a"] == 1
    assert again == Properties(a=1)
    del identity


def test_properties_assignment_copies_entries():
    tech = empty_technology()
    view = tech.properties
    other = Properties(a=1)
    tech.properties = other
    other["a"] = 2
    assert tech.properties["a"] == 1
    assert view["a"] == 1 and tech.properties is view
    tech.properties = tech.properties
    assert view["a"] == 1
    with pytest.raises(TypeError, match="Value must be an instance of 'Properties'."):
        tech.properties = {"a": 1}


def test_reinitialising_a_view_detaches_it():
    tech = empty_technology()
    tech.properties["x"] = 1
    view = tech.properties
    view.__init__(a=5)
    assert view["a"] == 5
    assert tech.properties is not view
    assert list(tech.properties) == ["x"]


def test_equality_falls_back_for_other_types():
    tech = empty_technology()
    assert (tech == 1) is False
    assert tech != "x"
    with pytest.raises(TypeError):
        tech < empty_technology()


def test_uninitialised_wrapper_is_refused():
    tech = Technology.__new__(Technology)
    with pytest.raises(RuntimeError, match="not initialized"):
        tech._id
    with pytest.raises(RuntimeError, match="not initialized"):
        str(tech)


def test_a_core_object_wrapped_again_keeps_its_id():
    config = extension.config
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        previous = config.default_technology
    try:
        tech = empty_technology()
        config.default_technology = tech
        assert config.default_technology is tech
        text = tech._id
        del tech
        gc.collect()
        again = config.default_technology
        assert type(again) is Technology
        assert again._id == text
    finally:
        config.default_technology = previous
