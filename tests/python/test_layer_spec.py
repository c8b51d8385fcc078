import copy
import math

import numpy as np
import pytest

import kelvara
from kelvara import LayerSpec, Properties


def color_of(value, layer=(1, 0)):
    return LayerSpec(layer, "layer", value).color.tolist()


# Expected components worked out by hand with int(text, 16).
@pytest.mark.parametrize("value, expected", [
    ("#abc", [int("aa", 16), int("bb", 16), int("cc", 16), 255]),
    ("abcd", [int("aa", 16), int("bb", 16), int("cc", 16), int("dd", 16)]),
    ("#0a0B0c", [int("0a", 16), int("0b", 16), int("0c", 16), 255]),
    ("0a0b0c80", [int("0a", 16), int("0b", 16), int("0c", 16), int("80", 16)]),
    ("#FfF", [255, 255, 255, 255]),
    ("#00000000", [0, 0, 0, 0]),
    ((1, 2, 3), [1, 2, 3, 255]),
    ([1, 2, 3, 4], [1, 2, 3, 4]),
    (np.array([0, 255, 7], dtype=np.uint8), [0, 255, 7, 255]),
])
def test_color_values(value, expected):
    assert color_of(value) == expected
    spec = LayerSpec((1, 0), "layer")
    spec.color = value
    assert spec.color.tolist() == expected
    assert spec.color.dtype == np.uint8


@pytest.mark.parametrize("value, message", [
    ("#12345", "String length invalid: 'color' format must match one of 'RGB', 'RGBA', 'RRGGBB', or "
               "'RRGGBBAA' (3, 4, 6 or 8 hexadecimal digits) with an optional '#' prefix."),
    ("123456789", "String length invalid"),
    ("##abc", "Character 'color[0]' is not a valid hexadecimal digit"),
    ("", "String length invalid"),
    ("12g", "Character 'color[2]' is not a valid hexadecimal digit (0-9, a-f, A-F)."),
    ("#1g2", "Character 'color[1]' is not a valid hexadecimal digit"),
    ("ab\u00e9", "Character 'color[2]' is not a valid hexadecimal digit"),
    ((1, 2), "Tuple 'color' must have 3 (RGB) of 4 (RGBA) color components."),
    ((1, 2, 3, 4, 5), "Tuple 'color' must have 3 (RGB) of 4 (RGBA) color components."),
    ((1, 2, 300), "Component 'color[2]' outside valid range [0-255]."),
    ((1, -2, 3), "Component 'color[1]' outside valid range [0-255]."),
    ((1, 2, "3"), "Component 'color[2]' outside valid range [0-255]."),
    ((1.5, 2, 3), "Component 'color[0]' outside valid range [0-255]."),
    (12, "Argument 'color' must be a color string or tuple."),
])
def test_color_errors(value, message):
    with pytest.raises(ValueError) as info:
        LayerSpec((1, 0), "layer", value)
    assert str(info.value).startswith(message)
    spec = LayerSpec((1, 0), "layer", "#010203")
    with pytest.raises(ValueError) as info:
        spec.color = value
    assert str(info.value).startswith(message)
    assert spec.color.tolist() == [1, 2, 3, 255]


def test_base_color_names_only_in_constructor():
    red = LayerSpec((3, 1), "layer", "red")
    assert red.color[3] == 24
    assert red.color.tolist() != LayerSpec((3, 1), "layer").color.tolist()
    assert LayerSpec((3, 1), "layer", "grey").color.tolist() == LayerSpec((3, 1), "layer", "gray").color.tolist()
    with pytest.raises(ValueError, match=r"^Character 'color\[0\]' is not a valid hexadecimal digit"):
        red.color = "red"
    with pytest.raises(ValueError, match=r"^Argument 'color' must be a color string or tuple\.$"):
        red.color = None
    # Names are exact: another case is colour text.
    with pytest.raises(ValueError, match=r"color\[0\]"):
        LayerSpec((3, 1), "layer", "Red")


# Pattern names by index: 2 is one backslash, 3 two.
@pytest.mark.parametrize("layer, expected", [
    ((1, 0), "\\\\"),
    ((5, 5), "\\"),
    ((0, 20), "-"),
    ((20, 0), "-"),
    ((0, 14), "\\"),
    ((4294967295, 0), "//"),  # 4294967295 mod 14 is 3
    ((0, 4294967295), "//"),
])
def test_default_pattern(layer, expected):
    assert LayerSpec(layer, "layer").pattern == expected


@pytest.mark.parametrize("name", ["solid", "hollow", "\\", "\\\\", "/", "//", "|", "||", "-", "=", "x", "xx",
                                  "+", "++", ".", ":"])
def test_pattern_names(name):
    spec = LayerSpec((1, 0), "layer", pattern=name)
    assert spec.pattern == name
    spec.pattern = "solid"
    spec.pattern = name
    assert spec.pattern == name


def test_pattern_errors():
    with pytest.raises(ValueError) as info:
        LayerSpec((1, 0), "layer", pattern="dots")
    assert str(info.value) == ("Argument 'pattern' must be one of 'solid', 'hollow', '', '\\', '/', '//', '|', "
                               "'||', '-', '=', 'x', 'xx', '+', '++', '.', or ':'.")
    spec = LayerSpec((1, 0), "layer", pattern="x")
    for value in ("", "dots", None, "x\0"):
        with pytest.raises(ValueError) as info:
            spec.pattern = value
        assert str(info.value) == ("Argument 'pattern' must be one of 'solid', 'hollow', '\\', '\\\\', '/', '//', "
                                   "'-', '=', 'x', 'xx', '+', '++', '.', or ':'.")
    assert spec.pattern == "x"


@pytest.mark.parametrize("value, stored", [
    (None, None),
    (0, None),
    (0.000001, None),
    (0.000005, 0.00001),
    (0.25, 0.25),
    (1.000004, 1.0),
])
def test_minimum_lengths(value, stored):
    spec = LayerSpec((1, 0), "layer", min_width=value, min_spacing=value)
    assert spec.min_width == stored and spec.min_spacing == stored
    spec = LayerSpec((1, 0), "layer", min_width=1, min_spacing=1)
    spec.min_width = value
    spec.min_spacing = value
    assert spec.min_width == stored and spec.min_spacing == stored


@pytest.mark.parametrize("value", [-1, math.nan, math.inf, -math.inf, 1e14, -0.000001])
@pytest.mark.parametrize("name", ["min_width", "min_spacing"])
def test_minimum_length_errors(name, value):
    message = f"^Argument '{name}' must be a finite, non-negative length\\.$"
    with pytest.raises(ValueError, match=message):
        LayerSpec((1, 0), "layer", **{name: value})
    spec = LayerSpec((1, 0), "layer", **{name: 0.5})
    with pytest.raises(ValueError, match=message):
        setattr(spec, name, value)
    assert getattr(spec, name) == 0.5
    del spec.min_width, spec.min_spacing
    assert spec.min_width is None and spec.min_spacing is None


def test_constructor_fields_and_keywords():
    spec = LayerSpec(layer=(4, 2), description="Metal", color=(1, 2, 3, 4), pattern="xx", conductive=True,
                     device_marker=1, min_width=0.5, min_spacing=0.75)
    assert spec.layer == (4, 2)
    assert spec.description == "Metal"
    assert spec.conductive is True and spec.device_marker is True
    assert (spec.min_width, spec.min_spacing) == (0.5, 0.75)
    with pytest.raises(TypeError):
        LayerSpec((1, 0), "layer", None, "", True)  # flags are keyword-only
    with pytest.raises(TypeError):
        LayerSpec((1, 0))
    spec.conductive = []
    spec.device_marker = "yes"
    assert spec.conductive is False and spec.device_marker is True
    spec.description = "a\0b"
    assert spec.description == "a"


@pytest.mark.filterwarnings("ignore:Setting default technology")
def test_layer_names_come_from_the_default_technology():
    config = kelvara.config
    saved = config.default_technology
    config.default_technology = kelvara.basic_technology()
    try:
        spec = LayerSpec("WG_CORE", "core")
        assert LayerSpec("WG_CLAD", "clad").layer != spec.layer
        assert isinstance(spec.layer, tuple) and len(spec.layer) == 2
        with pytest.raises(ValueError, match="Layer name not found in technology."):
            LayerSpec("NO_SUCH_LAYER", "core")
    finally:
        config.default_technology = saved


def test_constructor_order_and_failure_keeps_the_old_specification():
    spec = LayerSpec((1, 0), "first", "#010203")
    # min_width is read before the layer and the colour.
    with pytest.raises(ValueError, match="min_width"):
        spec.__init__(None, "second", "bzd", min_width=-1)
    with pytest.raises(TypeError, match="'layer' cannot be 'None'."):
        spec.__init__(None, "second", "bzd")
    with pytest.raises(ValueError, match=r"color\[1\]"):
        spec.__init__((2, 0), "second", "bzd", pattern="dots")
    with pytest.raises(ValueError, match="Argument 'pattern'"):
        spec.__init__((2, 0), "second", "abc", pattern="dots")
    assert (spec.layer, spec.description, spec.color.tolist()) == ((1, 0), "first", [1, 2, 3, 255])


def test_equality_ignores_properties_and_ids():
    a = LayerSpec((1, 0), "layer", "#abc", min_width=0.5)
    b = LayerSpec((1, 0), "layer", "#abc", min_width=0.5)
    b.properties.note = "x"
    assert a == b and not (a != b)
    b.min_spacing = 0.1
    assert a != b
    assert (a == 1) is False and a != "layer"
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        a < b


def test_copies_and_wrapping():
    spec = LayerSpec((1, 0), "layer", "#abc", pattern="x", conductive=True, min_spacing=0.2)
    spec.properties.note = 3
    for duplicate in (spec.copy(), copy.copy(spec), copy.deepcopy(spec)):
        assert duplicate == spec and duplicate is not spec
        assert duplicate._id != spec._id
        assert duplicate.properties.note == 3
    assert str(spec) and repr(spec).startswith("LayerSpec(")


def test_type_is_final():
    with pytest.raises(TypeError):
        type("Sub", (LayerSpec,), {})


def test_uninitialised_instance_fails_cleanly():
    spec = LayerSpec.__new__(LayerSpec)
    with pytest.raises(RuntimeError):
        spec.layer
    with pytest.raises(RuntimeError):
        spec.color = "#abc"
    with pytest.raises(RuntimeError):
        spec.copy()
    assert isinstance(Properties(), Properties)
    assert kelvara.LayerSpec is LayerSpec
