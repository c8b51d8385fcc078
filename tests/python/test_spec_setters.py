"""A failing assignment leaves every technology specification as it was."""
import math

import numpy as np
import pytest
from zentrel.components.base import Medium

from kelvara import ExtrusionSpec, LayerSpec, MaskSpec, PortSpec


def layer_spec():
    return LayerSpec((1, 0), "layer", "#102030", "x", min_width=0.5, min_spacing=0.25)


def port_spec():
    return PortSpec("port", 1.5, (-1, 1), num_modes=2, polarization="TM", target_neff=2.0,
                    path_profiles={"core": (0.5, 0, (1, 0))}, default_radius=3)


def electrical_spec():
    return PortSpec("cpw", 10, (-2, 2), num_modes=2, voltage_path=[(1, 0), (2, 0)], current_path=[(0, 1)],
                    impedance=50)


def mask_spec():
    return MaskSpec([(1, 0), (2, 0)], (3, 0), "-", 0.25, (1, 2))


def extrusion_spec():
    return ExtrusionSpec(MaskSpec((1, 0)), Medium(permittivity=4.0), (0, 0.25), 8, 0.1)


def snapshot(obj):
    """Every readable member, with arrays as lists."""
    values = {}
    for name in dir(obj):
        if name.startswith("_") or callable(getattr(obj, name)):
            continue
        value = getattr(obj, name)
        if isinstance(value, np.ndarray):
            value = value.tolist()
        elif isinstance(value, (MaskSpec, PortSpec, LayerSpec)) or name == "impedance":
            value = repr(value)
        values[name] = value
    return values, repr(obj)


@pytest.mark.parametrize("make, name, value, error", [
    (layer_spec, "layer", (1, -1), RuntimeError),
    (layer_spec, "layer", None, TypeError),
    (layer_spec, "description", 5, TypeError),
    (layer_spec, "color", "#12", ValueError),
    (layer_spec, "color", (1, 2, 256), ValueError),
    (layer_spec, "color", None, ValueError),
    (layer_spec, "pattern", "", ValueError),
    (layer_spec, "min_width", math.nan, ValueError),
    (layer_spec, "min_spacing", -1, ValueError),
    (layer_spec, "min_spacing", "wide", TypeError),
    (layer_spec, "properties", 5, TypeError),
    (port_spec, "description", None, TypeError),
    (port_spec, "width", 0, ValueError),
    (port_spec, "width", math.nan, ValueError),
    (port_spec, "width", math.inf, ValueError),
    (port_spec, "default_radius", -1, ValueError),
    (port_spec, "limits", None, TypeError),
    (port_spec, "limits", (0, math.nan), ValueError),
    (port_spec, "num_modes", 0, ValueError),
    (port_spec, "num_modes", 1.5, TypeError),
    (port_spec, "added_solver_modes", -1, ValueError),
    (port_spec, "polarization", "Te", ValueError),
    (port_spec, "target_neff", "high", TypeError),
    (port_spec, "path_profiles", None, TypeError),
    (port_spec, "path_profiles", [(1, 0, (1, 0)), (0, 0, (1, 0))], ValueError),
    (port_spec, "voltage_path", [(0, 0)], RuntimeError),
    (port_spec, "impedance", 50, RuntimeError),
    (port_spec, "classification", "electrical", AttributeError),
    (electrical_spec, "voltage_path", None, TypeError),
    (electrical_spec, "current_path", [(0, math.nan)], ValueError),
    (electrical_spec, "impedance", "fifty", TypeError),
    (mask_spec, "operand1", 5, TypeError),
    (mask_spec, "operand2", [(3, 0), "NO_SUCH_LAYER"], TypeError),
    (mask_spec, "operation", "/", ValueError),
    (mask_spec, "dilation", math.nan, ValueError),
    (mask_spec, "dilation", "wide", TypeError),
    (mask_spec, "translation", None, TypeError),
    (mask_spec, "translation", (math.inf, 0), ValueError),
    (mask_spec, "layer", (1, 0), AttributeError),
    (extrusion_spec, "mask_spec", 5, TypeError),
    (extrusion_spec, "medium", None, TypeError),
    (extrusion_spec, "medium", {"optical": 5}, TypeError),
    (extrusion_spec, "limits", (0, math.nan), ValueError),
    (extrusion_spec, "limits", "low", TypeError),
    (extrusion_spec, "sidewall_angle", "steep", TypeError),
    (extrusion_spec, "reference", "side", ValueError),
    (extrusion_spec, "reference", math.nan, ValueError),
])
@pytest.mark.filterwarnings("ignore:Setting default technology")
def test_failed_assignment_changes_nothing(make, name, value, error):
    obj = make()
    before = snapshot(obj)
    with pytest.raises(error):
        setattr(obj, name, value)
    assert snapshot(obj) == before


@pytest.mark.parametrize("make", [layer_spec, port_spec, mask_spec, extrusion_spec])
def test_deleting_members_is_refused(make):
    obj = make()
    before = snapshot(obj)
    for name in before[0]:
        if name in ("min_width", "min_spacing"):  # deleting a minimum clears it
            continue
        with pytest.raises((TypeError, AttributeError)):
            delattr(obj, name)
    assert snapshot(obj) == before


@pytest.mark.parametrize("kind", [LayerSpec, MaskSpec, ExtrusionSpec, PortSpec])
def test_uninitialised_instances_refuse_cleanly(kind):
    arguments = {"__deepcopy__": ({},), "get_medium": ("optical",), "combined_with": (port_spec(),),
                 "profile_matches": (port_spec(),), "get_paths": ((0, 0),), "path_profile_for": ((1, 0),)}
    obj = kind.__new__(kind)
    for name in dir(kind):
        if (name.startswith("__") and name not in arguments and name != "__copy__") or name == "parse":
            continue
        attribute = getattr(kind, name)
        with pytest.raises(RuntimeError, match="object is not initialized"):
            value = getattr(obj, name)
            if callable(attribute):
                value(*arguments.get(name, ()))
    for text in (str, repr):
        with pytest.raises(RuntimeError):
            text(obj)
    with pytest.raises(RuntimeError):
        obj == make_any(kind)


def make_any(kind):
    return {LayerSpec: layer_spec, MaskSpec: mask_spec, ExtrusionSpec: extrusion_spec, PortSpec: port_spec}[kind]()
