import copy
import math
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest
import zentrel

import kelvara
from kelvara import extension as ext
from kelvara.extension import ExtrusionSpec, LayerSpec, MaskSpec, PortSpec, Technology


def db(value):
    """User units to database units, as the stored values round."""
    return round(value * 100000)


def layer_spec(layer=(1, 0), description=""):
    return LayerSpec(layer, description)


def extrusion(layer=(1, 0), limits=(0, 1)):
    return ExtrusionSpec(MaskSpec(layer), zentrel.Medium(), limits)


def port_spec(description="p"):
    return PortSpec(description, 1, (0, 1))


def technology(layers=None, extrusions=(), ports=None, connected=None, name="T", version="1"):
    args = [name, version, layers or {}, list(extrusions), ports or {}, zentrel.Medium()]
    if connected is not None:
        args.append(connected)
    return Technology(*args)


# ---- basic_technology: golden values ----

LAYERS = {
    "WG_CLAD": ((1, 0), "Waveguide clad", (157, 166, 162, 24), ".", False, None, None),
    "WG_CORE": ((2, 0), "Waveguide core", (109, 181, 221, 24), "/", False, None, None),
    "SLAB": ((3, 0), "Slab region", (136, 81, 173, 24), ":", False, None, None),
    "TRENCH": ((4, 0), "Deep-etched trench for chip facets", (83, 94, 89, 24), "+", False, None, None),
    "METAL": ((5, 0), "Metal layer", (184, 161, 139, 24), "\\", True, 2.0, 1.0),
}

Z = 2e7
# Default media as (optical medium name, electrical permittivity or "PEC").
CORE, CLAD, TRENCH, METAL = ("cSi", 12.3), ("SiO2", 4.2), (None, 1.0), ("Cu", "PEC")
BOUNDS = "()"
# (mask text, media, limits, sidewall angle, reference text)
EXTRUSIONS = [
    (BOUNDS, CORE, (-Z, 0), 0, "top"),
    (BOUNDS, CLAD, (-2.0, 1.72), 0, "0.0"),
    ("(2, 0)", CORE, (0, 0.22), 0, "top"),
    ("(3, 0)", CORE, (0, 0.07), 0, "top"),
    ("(5, 0)", METAL, (1.72, 2.22), 0, "top"),
    ("(4, 0)", TRENCH, (-Z, Z), 0, "top"),
]
EXTRUSIONS_CORE_FILL = EXTRUSIONS[:2] + [
    (BOUNDS, CORE, (0, 0.22), 0, "top"),
    ("((1, 0) + (3, 0)) - (2, 0)", CLAD, (0.07, 0.22), 0, "top"),
    ("(1, 0) - ((2, 0) + (3, 0))", CLAD, (0, 0.22), 0, "top"),
] + EXTRUSIONS[4:]


def cpw(width=3.6, gap=1.0, metal=0.5, z0=1.72):
    """The coplanar waveguide port recomputed in database units."""
    w, g, t, z = db(width), db(gap), db(metal), db(z0)
    s = math.trunc(g ** 0.3 * w ** 0.6)
    return s, w + 2 * g + 20 * s - min(g, w, t), (z - 12 * s, z + 2 * (t // 2) + 12 * s)


def media_kind(medium):
    """The optical medium's name and the electrical permittivity (or "PEC") of a media pair."""
    electrical = medium["electrical"]
    return medium["optical"].name, "PEC" if electrical is zentrel.PEC else electrical.permittivity


@pytest.mark.parametrize("core_fill, table", [(False, EXTRUSIONS), (True, EXTRUSIONS_CORE_FILL)])
def test_basic_technology_golden_values(core_fill, table):
    tech = ext.basic_technology(core_fill=core_fill)
    assert (tech.name, tech.version, tech._pda_id) == ("Basic Technology", "2.0.0", "")
    assert tech.connected_layers == []
    assert list(tech._layers) == sorted(LAYERS)
    for name, (layer, description, color, pattern, conductive, min_width, min_spacing) in LAYERS.items():
        spec = tech._layers[name]
        assert (spec.layer, spec.description, tuple(spec.color), spec.pattern) == (layer, description, color, pattern)
        assert (spec.conductive, spec.device_marker, spec.min_width, spec.min_spacing) == (
            conductive, False, min_width, min_spacing)

    specs = tech._extrusion_specs
    assert len(specs) == len(table) == (7 if core_fill else 6)
    for spec, (mask, medium, limits, angle, reference) in zip(specs, table):
        assert str(spec.mask_spec) == mask
        assert [db(x) for x in spec.limits] == [db(x) for x in limits]
        assert spec.sidewall_angle == angle
        assert str(spec.reference) == reference
        assert media_kind(spec.medium) == medium

    ports = tech._ports
    assert list(ports) == ["CPW", "Rib", "Strip"]
    strip, rib, line = ports["Strip"], ports["Rib"], ports["CPW"]
    assert (strip.description, db(strip.width), [db(x) for x in strip.limits]) == (
        "Strip waveguide", 225000, [-100000, 122000])
    assert strip.path_profiles == [(0.5, 0, (2, 0)), (2.5, 0, (1, 0))]
    assert (rib.description, db(rib.width), [db(x) for x in rib.limits]) == (
        "Rib waveguide", 216000, [-100000, 122000])
    assert rib.path_profiles == [(0.4, 0, (2, 0)), (2.4, 0, (3, 0)), (2.4, 0, (1, 0))]
    for spec in (strip, rib, line):
        assert (spec.num_modes, spec.added_solver_modes, spec.default_radius, spec.target_neff) == (1, 0, 0, None)
        assert spec.polarization == ""
    s, width, limits = cpw()
    assert (s, width, limits) == (68199, 1873980, (-646388, 1040388))
    assert line.description == "CPW transmission line"
    assert db(line.width) == width and [db(x) for x in line.limits] == list(limits)
    assert line.path_profiles == {"signal": (3.6, 0, (5, 0)), "gnd0": (6.8199, -6.20995, (5, 0)),
                                  "gnd1": (6.8199, 6.20995, (5, 0))}
    np.testing.assert_allclose(line.voltage_path, [(2.8, 1.97), (1.8, 1.97)])
    np.testing.assert_allclose(line.current_path, [(2.3, 2.72), (-2.3, 2.72), (-2.3, 1.22), (2.3, 1.22)])
    assert line.impedance is None and line.classification == "electrical"


def test_basic_technology_arguments_reach_the_records():
    tech = ext.basic_technology(mask_dilation=-0.0123, sidewall_angle=80, core_fill=True, cpw_width=5, cpw_gap=2,
                                metal_thickness=0, core_layer=(7, 1), min_metal_width=0)
    specs = tech._extrusion_specs
    assert db(specs[3].mask_spec.dilation) == 1230 and db(specs[4].mask_spec.dilation) == 1230
    assert specs[3].sidewall_angle == -80 and specs[4].sidewall_angle == -80
    assert str(specs[3].mask_spec) == "(((1, 0) + (3, 0)) - (7, 1))**0.0123"
    assert tech._layers["WG_CORE"].layer == (7, 1) and tech._layers["METAL"].min_width is None
    s, width, limits = cpw(width=5, gap=2, metal=0)
    assert db(tech._ports["CPW"].width) == width and [db(x) for x in tech._ports["CPW"].limits] == list(limits)
    plain = ext.basic_technology(mask_dilation=-0.0123, sidewall_angle=80)._extrusion_specs
    assert db(plain[2].mask_spec.dilation) == -1230 and plain[2].sidewall_angle == 80
    # Rounding: lengths as trunc(x * 1e5 + 0.5), the dilation half away from zero.
    assert db(ext.basic_technology(strip_width=0.000015)._ports["Strip"].path_profiles[0][0]) == 2
    assert db(ext.basic_technology(mask_dilation=-0.000015)._extrusion_specs[2].mask_spec.dilation) == -2


def test_basic_technology_stored_arguments_and_variables():
    clad = zentrel.Medium(permittivity=2.0)
    tech = ext.basic_technology(clad_medium={"optical": clad}, core_thickness=0.3, core_thickness_stdev=0,
                                trench_layer=[9, 2])
    kwargs = tech.parametric_kwargs
    assert tech.parametric_function == "kelvara.basic_technology"
    assert list(kwargs) == [
        "core_medium", "clad_medium", "trench_medium", "metal_medium", "top_medium", "substrate_medium",
        "core_thickness", "slab_thickness", "metal_thickness", "metal_separation", "clad_thickness",
        "box_thickness", "port_z_gap", "core_layer", "slab_layer", "clad_layer", "trench_layer", "metal_layer",
        "strip_width", "rib_width", "clad_width", "cpw_width", "cpw_gap", "min_metal_width", "min_metal_spacing",
        "mask_dilation", "sidewall_angle", "core_fill", "core_thickness_stdev", "slab_thickness_stdev",
        "clad_thickness_stdev", "box_thickness_stdev", "mask_dilation_stdev", "sidewall_angle_stdev"]
    assert kwargs["clad_medium"] is clad  # a lone optical medium is stored as itself
    assert kwargs["core_thickness"] == 0.3 and kwargs["trench_layer"] == (9, 2) and kwargs["core_fill"] is False
    assert all(type(kwargs[k]) is float for k in ("cpw_gap", "mask_dilation", "sidewall_angle_stdev"))
    assert tech._extrusion_specs[1].medium is clad
    names = [v.name for v in tech.random_variables]
    assert names == ["core_thickness", "slab_thickness", "clad_thickness", "box_thickness", "mask_dilation",
                     "sidewall_angle"]
    first, second = tech.random_variables[:2]
    assert first.value == 0.3 and first.value_spec == {"value": 0.3}  # fixed: standard deviation 0
    assert second.value_spec == {"value": 0.07, "stdev": 0.005}


def test_basic_technology_media_objects():
    first, second = ext.basic_technology(), ext.basic_technology()
    a, b = first.parametric_kwargs, second.parametric_kwargs
    # Permittivity media are made per call; the argument-less Medium and PEC are shared.
    assert a["core_medium"]["electrical"] is not b["core_medium"]["electrical"]
    assert a["core_medium"]["electrical"] is not a["substrate_medium"]["electrical"]
    for key in ("trench_medium", "top_medium"):
        assert a[key]["optical"] is b[key]["optical"] is a[key]["electrical"] is a["top_medium"]["optical"]
    assert a["metal_medium"]["electrical"] is zentrel.PEC is b["metal_medium"]["electrical"]
    assert first.get_background_medium("electrical") is a["top_medium"]["optical"]
    assert a["core_medium"]["electrical"].permittivity == 12.3
    assert a["clad_medium"]["electrical"].permittivity == 4.2
    assert a["core_medium"]["optical"].name == "cSi" and a["clad_medium"]["optical"].name == "SiO2"
    assert a["metal_medium"]["optical"].name == "Cu"


@pytest.mark.parametrize("kwargs, error, message", [
    ({"core_thickness": 0}, ValueError, "'core_thickness' must be positive."),
    ({"slab_thickness": -1}, ValueError, "'slab_thickness' must be positive."),
    ({"metal_thickness": -0.1}, ValueError, "'metal_thickness' may not be negative."),
    ({"metal_separation": -1}, ValueError, "'metal_separation' may not be negative."),
    ({"clad_thickness": 0, "box_thickness": 0}, ValueError, "'clad_thickness' must be positive."),
    ({"box_thickness": 0}, ValueError, "'box_thickness' must be positive."),
    ({"port_z_gap": 0}, ValueError, "'port_z_gap' must be positive."),
    ({"strip_width": 0}, ValueError, "'strip_width' must be positive."),
    ({"rib_width": 0}, ValueError, "'rib_width' must be positive."),
    ({"clad_width": 0}, ValueError, "'clad_width' must be positive."),
    ({"cpw_width": 0}, ValueError, "'cpw_width' must be positive."),
    ({"cpw_gap": 0}, ValueError, "'cpw_gap' must be positive."),
    ({"min_metal_width": -1}, ValueError, "'min_metal_width' may not be negative."),
    ({"min_metal_spacing": -1}, ValueError, "'min_metal_spacing' may not be negative."),
    # Values that are not numbers must not slip past the sign checks.
    ({"core_thickness": math.nan}, ValueError, "'core_thickness' must be positive."),
    ({"metal_thickness": math.nan}, ValueError, "'metal_thickness' may not be negative."),
    ({"min_metal_spacing": -math.inf}, ValueError, "'min_metal_spacing' may not be negative."),
    ({"clad_width": math.inf}, ValueError, "Coordinates and lengths must be finite numbers within the coordinate range."),
    ({"box_thickness": 1e20}, ValueError, "Coordinates and lengths must be finite numbers within the coordinate range."),
    # Every sign check comes before any conversion to database units.
    ({"core_thickness": 1e20, "slab_thickness": 0}, ValueError, "'slab_thickness' must be positive."),
    ({"strip_width": math.inf, "min_metal_spacing": -1}, ValueError, "'min_metal_spacing' may not be negative."),
    ({"mask_dilation": math.nan}, ValueError, "Coordinates and lengths must be finite numbers within the coordinate range."),
    ({"mask_dilation": -math.inf}, ValueError, "Coordinates and lengths must be finite numbers within the coordinate range."),
    ({"sidewall_angle": math.inf}, ValueError, "Angles and magnifications must be finite numbers."),
    ({"sidewall_angle": math.nan}, ValueError, "Angles and magnifications must be finite numbers."),
    ({"core_layer": "nowhere"}, ValueError, "Layer name not found in technology."),
    ({"metal_layer": 5}, TypeError, "'metal_layer' must be a sequence of 2 non-negative integers or layer name."),
    ({"core_medium": 3}, TypeError, "Argument 'core_medium' is expected to be a Zentrel base model or a dictionary."),
    ({"top_medium": {"optical": 3}}, TypeError, "Dictionary value 'top_medium['optical']' is expected to be a Zentrel base model."),
    ({"core_fill": 1.5, "cpw_gap": "x"}, TypeError, None),
    ({"bogus": 1}, TypeError, None),
])
def test_basic_technology_refusals(kwargs, error, message):
    with pytest.raises(error, match=None if message is None else f"^{re.escape(message)}$"):
        ext.basic_technology(**kwargs)


def test_basic_technology_takes_keywords_only_and_warns_about_the_cache():
    with pytest.raises(TypeError):
        ext.basic_technology(None)
    with pytest.warns(RuntimeWarning, match=r"^Basic technology never uses parametric cache\.$") as record:
        cached = ext.basic_technology(use_parametric_cache=True)
    assert len(record) == 1
    assert cached == ext.basic_technology()
    assert "use_parametric_cache" not in cached.parametric_kwargs
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            ext.basic_technology(use_parametric_cache=True)


def test_basic_technology_layer_names_use_the_default_technology(restore_config):
    previous = restore_config.default_technology
    try:
        restore_config.default_technology = ext.basic_technology(core_layer=(8, 3))
        assert ext.basic_technology(slab_layer="WG_CORE")._layers["SLAB"].layer == (8, 3)
    finally:
        restore_config.default_technology = previous


# ---- The default technology ----

DEFAULT_SCRIPT = """
import warnings
from kelvara import extension
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    tech = extension.config.default_technology
assert [str(w.message) for w in caught] == [
    "Setting default technology to a basic default. Set 'kelvara.config.default_technology' to the "
    "desired technology."], caught
assert caught[0].category is RuntimeWarning
assert tech == extension.basic_technology() and tech.parametric_function == "kelvara.basic_technology"
assert len(tech.parametric_kwargs) == 34 and len(tech.random_variables) == 6
"""


def test_default_technology_warns_and_is_the_basic_one():
    run = subprocess.run([sys.executable, "-c", DEFAULT_SCRIPT], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr


# ---- Technology: construction, members and methods ----

def test_constructor_holds_the_given_objects():
    core, clad = layer_spec((2, 0)), layer_spec((1, 0))
    spec, strip = extrusion(), port_spec()
    medium = {"optical": zentrel.Medium(permittivity=2.0), "electrical": zentrel.Medium()}
    tech = Technology("T", "v", {"b": core, "a": clad, "B": core}, (spec, spec), {"s": strip}, medium,
                      [("a", (5, 0)), ((2, 1), (2, 0)), ((2, 0), (2, 1))])
    assert list(tech._layers) == ["B", "a", "b"]
    assert tech._layers["b"] is core and tech._layers["B"] is core
    assert tech._extrusion_specs == [spec, spec] and tech._extrusion_specs[1] is spec
    assert tech._ports["s"] is strip
    assert tech.connected_layers == [((1, 0), (5, 0)), ((2, 0), (2, 1))]
    assert tech.background_medium == medium
    assert tech.get_background_medium("optical") is medium["optical"]
    assert tech.get_background_medium("electrical") is medium["electrical"]
    assert tech.parametric_function is None
    core.description = "changed"
    assert tech._layers["b"].description == "changed"
    # A new constructor call replaces the held technology.
    tech.__init__("U", "2", {}, [], {}, zentrel.Medium())
    assert (tech.name, tech._layers, tech.connected_layers) == ("U", {}, [])


BAD = object()


@pytest.mark.parametrize("args, error, message", [
    (("T", "1", [1], [], {}, zentrel.Medium()), TypeError,
     "Argument 'layers' must be a dictionary of layer names and specifications."),
    (("T", "1", 5, [], {}, zentrel.Medium()), TypeError,
     "Argument 'layers' must be a dictionary of layer names and specifications."),
    (("T", "1", {"a": LayerSpec((1, 0), ""), "b": LayerSpec((1, 0), ""), 3: LayerSpec((1, 0), "")}, [], {}, zentrel.Medium()), TypeError,
     "Key 2 from 'layers' is not a string instance."),
    (("T", "1", {"a": LayerSpec((1, 0), ""), "b": 3}, [], {}, zentrel.Medium()), TypeError,
     "Value 1 from 'layers' is not a LayerSpec instance."),
    (("T", "1", {}, 5, {}, zentrel.Medium()), TypeError,
     "Argument 'extrusion_specs' must be an iterable of ExtrusionSpec instances."),
    (("T", "1", {}, [LayerSpec((1, 0), "")], {}, zentrel.Medium()), TypeError,
     "All objects in 'extrusion_specs' must be ExtrusionSpec instances."),
    (("T", "1", {}, [], None, zentrel.Medium()), TypeError,
     "Argument 'ports' must be a dictionary of port names and specifications."),
    (("T", "1", {}, [], {(1,): PortSpec("p", 1, (0, 1))}, zentrel.Medium()), TypeError, "Key 0 from 'ports' is not a string instance."),
    (("T", "1", {}, [], {"p": LayerSpec((1, 0), "")}, zentrel.Medium()), TypeError,
     "Value 0 from 'ports' is not a PortSpec instance."),
    (("T", "1", {}, [], {}, zentrel.Medium(), 5), TypeError,
     "Argument 'connected_layers' must be an iterable of layer pairs."),
    (("T", "1", {}, [], {}, zentrel.Medium(), [((1, 0),)]), TypeError,
     "All objects in 'connected_layers' must be sequences with 2 layers."),
    (("T", "1", {}, [], {}, zentrel.Medium(), [((1, 0), 7)]), TypeError,
     "'layer[1]' must be a sequence of 2 non-negative integers or layer name."),
    (("T", "1", {}, [], {}, zentrel.Medium(), [("a", (1, 0))]), ValueError, "Layer name not found in technology."),
    (("T", "1", {"a": LayerSpec((1, 0), "")}, [], {}, zentrel.Medium(), [("a", (1, 0))]), ValueError,
     "A layer cannot be connected to itself. Set 'LayerSpec.conductive' instead."),
    (("T", "1", {}, [], {}, None), TypeError, "'background_medium' cannot be 'None'."),
    (("T", "1", {}, [], {}, 3), TypeError,
     "Argument 'background_medium' is expected to be a Zentrel base model or a dictionary."),
    (("T", "1", {}, [], {}), TypeError, None),
    ((1, "1", {}, [], {}, zentrel.Medium()), TypeError, None),
])
def test_constructor_refusals_keep_the_old_technology(args, error, message):
    tech = technology(name="Old")
    with pytest.raises(error, match=None if message is None else f"^{re.escape(message)}$"):
        tech.__init__(*args)
    assert tech.name == "Old"
    with pytest.raises(error):
        Technology(*args)


@pytest.mark.parametrize("attribute, value, error, message", [
    ("name", 3, TypeError, "'name' must be a str."),
    ("version", None, TypeError, "'version' must be a str."),
    ("_pda_id", b"x", TypeError, "'_pda_id' must be a str."),
    ("layers", {"a": LayerSpec((1, 0), ""), "b": LayerSpec((1, 0), ""), 2: LayerSpec((1, 0), "")}, TypeError,
     "Key 2 from 'layers' is not a string instance."),
    ("_layers", [], TypeError, "Argument 'layers' must be a dictionary of layer names and specifications."),
    ("extrusion_specs", [3], TypeError, "All objects in 'extrusion_specs' must be ExtrusionSpec instances."),
    ("_extrusion_specs", 3, TypeError, "Argument 'extrusion_specs' must be an iterable of ExtrusionSpec instances."),
    ("ports", {"p": 3}, TypeError, "Value 0 from 'ports' is not a PortSpec instance."),
    ("_ports", {1: PortSpec("p", 1, (0, 1))}, TypeError, "Key 0 from 'ports' is not a string instance."),
    ("connected_layers", [((1, 0), (1, 0))], ValueError,
     "A layer cannot be connected to itself. Set 'LayerSpec.conductive' instead."),
    ("connected_layers", [("missing", (1, 0))], ValueError, "Layer name not found in technology."),
    ("background_medium", None, TypeError, "'background_medium' cannot be 'None'."),
    ("background_medium", {"optical": 1}, TypeError,
     "Dictionary value 'background_medium['optical']' is expected to be a Zentrel base model."),
    ("properties", {}, TypeError, "Value must be an instance of 'Properties'."),
])
def test_setter_refusals_leave_the_member(attribute, value, error, message):
    tech = technology({"L": layer_spec()}, [extrusion()], {"P": port_spec()}, [((1, 0), (2, 0))])
    # The views are read through the plain containers they show.
    plain = "_" + attribute.lstrip("_") if attribute.lstrip("_") in ("layers", "extrusion_specs", "ports") else attribute
    before = getattr(tech, plain)
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        setattr(tech, attribute, value)
    assert getattr(tech, plain) == before
    with pytest.raises(TypeError):
        delattr(tech, attribute)


def test_setters_and_views():
    tech = technology()
    core, spec, strip = layer_spec((2, 0)), extrusion(), port_spec()
    tech.name, tech.version, tech._pda_id = "N\0rest", "V", "pda\0"
    assert (tech.name, tech.version, tech._pda_id) == ("N", "V", "pda")
    assert str(tech) == "N V"
    tech.layers = {"b": core, "a": core}
    tech.extrusion_specs = (spec for _ in range(2))
    tech.ports = {"s": strip}
    # Names in the new pairs resolve in this technology.
    tech.connected_layers = [("a", (7, 0))]
    assert tech.connected_layers == [((2, 0), (7, 0))]
    assert core.conductive is False  # setting pairs leaves the layer specifications alone
    layers, extrusions, ports = tech.layers, tech.extrusion_specs, tech.ports
    assert isinstance(layers, kelvara.LayerTable) and dict(layers) == {"a": core, "b": core}
    assert isinstance(extrusions, kelvara.ExtrusionTable) and list(extrusions) == [spec, spec]
    assert isinstance(ports, kelvara.PortSpecTable) and ports["s"] is strip
    tech.add_layer("c", layer_spec((3, 0)))
    assert list(layers) == ["a", "b", "c"]  # the views follow the technology
    medium = zentrel.Medium(permittivity=3.0)
    tech.background_medium = {"optical": medium}
    assert tech.background_medium is medium
    assert tech.get_background_medium("electrical") is medium
    assert "<p>" in tech._repr_html_()


def test_repr_text():
    tech = technology({"A": LayerSpec((2, 0), "core")}, [], {}, [((2, 1), (2, 0))], name="Repr", version="3")
    medium = tech.get_background_medium("optical")
    expected = ("Name: Repr\nVersion: 3\n\nLayers:\n" + repr(tech.layers) + "\n\nExtrusion Specs:\n" +
                repr(tech.extrusion_specs) + "\n\nPorts:\n" + repr(tech.ports) +
                f"\n\nBackground medium:\n- Optical: {medium!r}\n- Electrical: {medium!r}" +
                "\n\nConnected layers: [((2, 0), (2, 1))]")
    assert repr(tech) == expected
    electrical = zentrel.Medium(permittivity=5.0)
    tech.background_medium = {"optical": medium, "electrical": electrical}
    tech.connected_layers = []
    assert repr(tech).endswith(f"- Optical: {medium!r}\n- Electrical: {electrical!r}\n\nConnected layers: []")
    tech.background_medium = {}
    assert "- Optical: None\n- Electrical: None" in repr(tech)
    with pytest.raises(RuntimeError, match="^Medium for classification 'optical' is not available.$"):
        tech.get_background_medium("optical")
    assert repr(Technology("", "", {}, [], {}, medium)).startswith("Name: \nVersion: \n\n")
    assert str(Technology("", "", {}, [], {}, medium)) == "Unnamed technology"


def test_layer_and_port_methods():
    tech = technology()
    first, second = layer_spec((1, 0)), layer_spec((2, 0))
    assert tech.add_layer("A", first) is tech
    tech.add_layer("A", second)
    assert tech._layers == {"A": second} and tech._layers["A"] is second
    for name in ("b", "a", "B"):
        tech.add_layer(name, first)
    assert list(tech._layers) == ["A", "B", "a", "b"]
    assert tech.remove_layer("missing") is tech
    tech.remove_layer("A")
    assert list(tech._layers) == ["B", "a", "b"]
    strip = port_spec()
    assert tech.add_port(port_name="P", port_spec=strip) is tech and tech._ports["P"] is strip
    assert tech.remove_port("P") is tech and tech.remove_port("P") is tech and tech._ports == {}


def test_extrusion_spec_methods():
    a, b, new = extrusion(limits=(0, 1)), extrusion(limits=(1, 2)), extrusion(limits=(2, 3))
    for index, order in [(100, [a, b, new]), (-1, [a, new, b]), (-5, [new, a, b]), (1, [a, new, b]),
                         (2, [a, b, new]), (0, [new, a, b])]:
        tech = technology(extrusions=[a, b])
        assert tech.insert_extrusion_spec(index, new) is tech
        assert [id(x) for x in tech._extrusion_specs] == [id(x) for x in order], index
    tech = technology(extrusions=[a, b])
    assert tech.pop_extrusion_spec(-2) is a and tech._extrusion_specs == [b]
    assert tech.pop_extrusion_spec() is b
    for index in ((), (0,), (-1,)):
        with pytest.raises(IndexError, match=r"^Index out of range\.$"):
            tech.pop_extrusion_spec(*index)
    tech = technology(extrusions=[a, b])
    for index in (2, -3, 2**62):
        with pytest.raises(IndexError, match=r"^Index out of range\.$"):
            tech.pop_extrusion_spec(index)
    assert len(tech._extrusion_specs) == 2


def test_connections():
    on_1, on_0, other = layer_spec((2, 1)), layer_spec((2, 0)), layer_spec((3, 0))
    tech = technology({"x": on_1, "y": on_0, "z": other})
    assert tech.add_connection((2, 1), (2, 0)) is tech
    tech.add_connection("y", "x")
    assert tech.connected_layers == [((2, 0), (2, 1))]
    assert (on_1.conductive, on_0.conductive, other.conductive) == (True, True, False)
    assert tech.remove_connection("x", (2, 0)) is tech and tech.connected_layers == []
    assert on_1.conductive and on_0.conductive  # removal does not clear the flag
    tech.add_connection((2, 0), (2, 1))
    tech.remove_connection(layer1=(2, 0), layer2=(2, 1))
    assert tech.connected_layers == []
    assert tech.remove_connection((8, 0), (9, 0)) is tech


@pytest.mark.parametrize("call, error, message", [
    (lambda t: t.add_layer("a", 3), TypeError, "Argument 'layer_spec' must be an instance of LayerSpec."),
    (lambda t: t.add_layer(3, LayerSpec((1, 0), "")), TypeError, None),
    (lambda t: t.add_port("a", LayerSpec((1, 0), "")), TypeError, "Argument 'port_spec' must be an instance of PortSpec."),
    (lambda t: t.insert_extrusion_spec(0, PortSpec("p", 1, (0, 1))), TypeError,
     "Argument 'extrusion_spec' must be an instance of ExtrusionSpec."),
    (lambda t: t.insert_extrusion_spec("0", extrusion()), TypeError, None),
    (lambda t: t.add_connection((1, 0), (1, 0)), ValueError,
     "A layer cannot be connected to itself. Set 'LayerSpec.conductive' instead."),
    (lambda t: t.add_connection("L", (1, 0)), ValueError,
     "A layer cannot be connected to itself. Set 'LayerSpec.conductive' instead."),
    (lambda t: t.add_connection("nope", (1, 0)), ValueError, "Layer name not found in technology."),
    (lambda t: t.add_connection((1, 0), None), TypeError, "'layer2' cannot be 'None'."),
    (lambda t: t.remove_connection(5, (1, 0)), TypeError,
     "'layer1' must be a sequence of 2 non-negative integers or layer name."),
    (lambda t: t.get_background_medium("thermal"), ValueError,
     "Argument 'classification' must be one of 'electrical' or 'optical'."),
    (lambda t: t.update(), RuntimeError, "Missing parametric data in technology."),
    (lambda t: t.copy(1, 2), TypeError, None),
    (lambda t: t.__deepcopy__(3), TypeError, "Deepcopy memo must be a dictionary."),
])
def test_method_refusals_change_nothing(call, error, message):
    tech = technology({"L": layer_spec()}, [extrusion()], {"P": port_spec()})
    before = tech.copy(deep=True)
    with pytest.raises(error, match=None if message is None else f"^{re.escape(message)}$"):
        call(tech)
    assert tech == before and tech.connected_layers == []
    assert not tech._layers["L"].conductive


def test_extrusion_layers():
    union = MaskSpec([MaskSpec((1, 0)), MaskSpec((2, 0))], MaskSpec((3, 1)), "-")
    tech = technology(extrusions=[ExtrusionSpec(MaskSpec(), zentrel.Medium(), (0, 1)),
                                  ExtrusionSpec(union, zentrel.Medium(), (0, 1)), extrusion((1, 0))])
    assert tech.extrusion_layers() == {(1, 0), (2, 0), (3, 1)}
    assert technology().extrusion_layers() == set()
    assert ext.basic_technology().extrusion_layers() == {(2, 0), (3, 0), (4, 0), (5, 0)}


def test_uninitialised_instance_fails_cleanly():
    tech = Technology.__new__(Technology)
    for call in (lambda: tech.name, lambda: tech.layers, lambda: tech._layers, lambda: repr(tech),
                 lambda: tech.add_layer("a", LayerSpec((1, 0), "")), lambda: tech.copy(), lambda: tech.update(),
                 lambda: tech.extrusion_layers(), lambda: tech._repr_html_()):
        with pytest.raises(RuntimeError, match="not initialized"):
            call()
    with pytest.raises(RuntimeError, match="not initialized"):
        technology().add_layer("a", LayerSpec.__new__(LayerSpec))
    with pytest.raises(RuntimeError, match="not initialized"):
        technology(layers={"a": LayerSpec.__new__(LayerSpec)})


def test_comparison():
    tech = technology({"L": layer_spec()})
    assert tech == technology({"L": layer_spec()}) and not (tech != technology({"L": layer_spec()}))
    assert tech != technology({"L": layer_spec((2, 0))})
    assert (tech == 3) is False and tech != "x"
    with pytest.raises(TypeError):
        tech < tech
    with pytest.raises(TypeError):
        hash(tech)


# ---- update ----

def test_update_rebuilds_in_place():
    tech = ext.basic_technology(cpw_gap=2)
    layer, strip, first_extrusion = tech._layers["WG_CORE"], tech._ports["Strip"], tech._extrusion_specs[0]
    stored = tech.parametric_kwargs
    assert tech.update(core_thickness=0.3) is tech
    assert tech._layers["WG_CORE"] is layer and tech._ports["Strip"] is strip
    assert tech._extrusion_specs[0] is first_extrusion
    assert [db(x) for x in tech._extrusion_specs[2].limits] == [0, 30000]
    assert tech.parametric_kwargs["core_thickness"] == 0.3 and tech.parametric_kwargs["cpw_gap"] == 2
    assert stored["core_thickness"] == 0.22  # the stored dictionary was copied, not changed
    assert "use_parametric_cache" not in tech.parametric_kwargs
    assert tech.random_variables[0].value_spec["value"] == 0.3
    assert tech == ext.basic_technology(cpw_gap=2, core_thickness=0.3)
    tech.update(core_fill=True)
    assert len(tech._extrusion_specs) == 7 and tech.parametric_kwargs["core_thickness"] == 0.3


def test_update_calls_the_registered_function(monkeypatch):
    calls = []

    def maker(*args, **kwargs):
        calls.append((args, kwargs))
        result = technology(name=kwargs.get("name", "made"))
        result.parametric_function = "test.maker"
        result.parametric_kwargs = {k: v for k, v in kwargs.items() if k != "use_parametric_cache"}
        return result

    monkeypatch.setitem(ext._technology_registry, "test.maker", maker)
    tech = maker(name="first")
    calls.clear()
    assert tech.update(1, 2, name="second") is tech
    assert calls == [((1, 2), {"name": "second", "use_parametric_cache": False})]
    assert tech.name == "second" and tech.parametric_kwargs == {"name": "second"}
    tech.update()
    assert calls[-1] == ((), {"name": "second", "use_parametric_cache": False})

    monkeypatch.setitem(ext._technology_registry, "test.maker", lambda **kwargs: 3)
    with pytest.raises(TypeError, match=r"^Updated object returned by parametric function 'test\.maker' is not a "
                                        r"'Technology' instance\.$"):
        tech.update()
    monkeypatch.setitem(ext._technology_registry, "test.maker", lambda **kwargs: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        tech.update()
    assert tech.name == "second"
    tech.parametric_function = "test.missing"
    with pytest.raises(RuntimeError, match=r"^Parametric technology function not found in technology registry\.$"):
        tech.update()
    tech.parametric_function = None
    with pytest.raises(RuntimeError, match=r"^Missing parametric data in technology\.$"):
        tech.update()
    tech.parametric_function = "test.maker"
    tech.parametric_kwargs = None
    with pytest.raises(RuntimeError, match=r"^Missing parametric data in technology\.$"):
        tech.update()


def test_update_names_an_undecodable_function(monkeypatch):
    name = "bad\udc80"
    monkeypatch.setitem(ext._technology_registry, name, lambda **kwargs: None)
    tech = technology()
    tech.parametric_function = name
    tech.parametric_kwargs = {}
    with pytest.raises(TypeError, match=r"^Updated object returned by parametric function '\?\?\?' is not"):
        tech.update()


# ---- copies ----

def test_shallow_copy_shares_specifications_and_media():
    tech = ext.basic_technology()
    tech._pda_id = "pda"
    tech.properties["x"] = 5
    for shallow in (tech.copy(), copy.copy(tech), tech.__copy__()):
        assert shallow is not tech and shallow == tech
        assert shallow._id != tech._id and shallow._pda_id == "pda"
        assert shallow._layers["SLAB"] is tech._layers["SLAB"]
        assert shallow._extrusion_specs[0] is tech._extrusion_specs[0]
        assert shallow._ports["CPW"] is tech._ports["CPW"]
        assert shallow.get_background_medium("optical") is tech.get_background_medium("optical")
        assert shallow.parametric_kwargs == tech.parametric_kwargs
        assert shallow.parametric_kwargs is not tech.parametric_kwargs
        assert shallow.random_variables[0] is not tech.random_variables[0]
        assert shallow.properties["x"] == 5
        shallow.remove_layer("SLAB")
        assert "SLAB" in tech._layers
    tech.copy()._layers["METAL"].description = "edited"
    assert tech._layers["METAL"].description == "edited"


@pytest.mark.parametrize("make", [lambda t: t.copy(True), lambda t: copy.deepcopy(t),
                                  lambda t: t.__deepcopy__(None), lambda t: t.__deepcopy__({})])
def test_deep_copy_copies_everything(make):
    tech = ext.basic_technology()
    shared = tech._layers["SLAB"]
    tech.add_layer("SLAB2", shared)
    deep = make(tech)
    assert deep == tech and deep is not tech
    assert deep._layers["SLAB"] is not shared and deep._layers["SLAB"] is deep._layers["SLAB2"]
    assert deep._extrusion_specs[0] is not tech._extrusion_specs[0]
    assert deep.parametric_kwargs == tech.parametric_kwargs
    assert deep.random_variables[0] is not tech.random_variables[0]


def test_deepcopy_shares_the_copy_within_one_run():
    tech = ext.basic_technology()
    first, second = copy.deepcopy([tech, tech])
    assert first is second and first is not tech
    memo = {}
    copied = tech.__deepcopy__(memo)
    assert memo[id(tech)] is copied


def test_failed_deepcopy_drops_its_memo_entry():
    class Refuses:
        def __deepcopy__(self, memo):
            raise ValueError("no copies")

    tech = ext.basic_technology()
    tech.parametric_kwargs = {"x": Refuses()}
    memo = {}
    with pytest.raises(ValueError, match="no copies"):
        tech.__deepcopy__(memo)
    assert id(tech) not in memo
    with pytest.raises(ValueError, match="no copies"):
        tech.copy()  # the shallow copy deep-copies the parametric data too


def test_deep_copy_fails_when_a_background_medium_cannot_be_copied():
    class Uncopyable(zentrel.Medium):
        def copy(self, deep=False):
            raise ValueError("medium refuses")

    tech = technology()
    tech.background_medium = Uncopyable()
    memo = {}
    # The error surfaces instead of a copy that silently lacks its background medium.
    with pytest.raises(ValueError, match="medium refuses"):
        tech.__deepcopy__(memo)
    assert memo == {}
    with pytest.raises(ValueError, match="medium refuses"):
        tech.copy(deep=True)
    assert tech.copy().get_background_medium("optical") is tech.get_background_medium("optical")


# ---- media equality ----

COUNT_SCRIPT = """
import collections
import kelvara
original = kelvara._zentrel_to_bytes
calls = collections.Counter()
def counting(obj):
    calls[id(obj)] += 1
    return original(obj)
kelvara._zentrel_to_bytes = counting
from kelvara import extension
first, second = extension.basic_technology(), extension.basic_technology()
# The stored keyword arguments hold the same solver objects as the media and are compared too.
assert first.parametric_kwargs and second.parametric_kwargs
assert first == second
after_one = sum(calls.values())
for _ in range(50):
    assert first == second and not (first != second)
assert sum(calls.values()) == after_one, (after_one, sum(calls.values()))
# At most one call per held medium: six pairs in each of the two technologies.
assert 0 < after_one <= 24, after_one
"""


def test_media_bytes_are_computed_once_per_medium():
    run = subprocess.run([sys.executable, "-c", COUNT_SCRIPT], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr


def test_solver_objects_are_written_afresh_after_a_comparison():
    # Comparisons reuse the bytes cached in the media; a stored value must still show the object
    # as it is now, changed after the medium's bytes were taken.
    clad = zentrel.Medium(permittivity=2.0)
    first, second = ext.basic_technology(clad_medium=clad), ext.basic_technology(clad_medium=clad)
    assert first == second
    clad.permittivity = 3.0
    _, data = ext._export(clad)
    assert ext._import(byte_repr=data)[0][0].permittivity == 3.0
