import math
import subprocess
import sys
import warnings

import pytest
from kelvara import extension

GRID_WARNING = "Grid value too small. Resetting to minimal value."


def test_defaults_after_import():
    config = extension.config
    assert config.grid == 0.001
    assert config.tolerance == 0.005
    assert config.default_mesh_refinement == 20.0
    assert config.svg_reference_depth == -1
    assert config.svg_label_scaling == -1.0
    assert (config.svg_ports, config.svg_port_names, config.svg_labels,
            config.svg_virtual_connections) == (True, True, True, True)
    assert (config.svg_reference_names, config.svg_reference_ports,
            config.svg_reference_port_names, config.svg_reference_labels) == (False,) * 4
    assert config.default_kwargs == {} and config.default_time_steppers == {}


@pytest.mark.parametrize("value, stored, warns", [
    (0.00004, 0.00004, False),
    (0.00003, 0.00004, True),
    (-1, 0.00004, True),
    (0.0012345, 0.00123, False),
    (0.002, 0.002, False),
])
def test_grid_setter(restore_config, value, stored, warns):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        restore_config.grid = value
    assert restore_config.grid == pytest.approx(stored, abs=1e-12)
    assert [str(w.message) for w in caught] == ([GRID_WARNING] if warns else [])
    assert all(w.category is RuntimeWarning for w in caught)


def test_grid_warning_as_error_leaves_grid_unchanged(restore_config):
    before = restore_config.grid
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match=GRID_WARNING):
            restore_config.grid = 0
    assert restore_config.grid == before


@pytest.mark.parametrize("value, stored", [(0.000005, 0.00001), (0.01, 0.01)])
def test_tolerance_setter(restore_config, value, stored):
    restore_config.tolerance = value
    assert restore_config.tolerance == pytest.approx(stored)


@pytest.mark.parametrize("value", [0.000004, 0, -1])
def test_tolerance_must_stay_positive(restore_config, value):
    with pytest.raises(ValueError, match="Tolerance must be a positive number after conversion. "
                                         "Please increase the desired value."):
        restore_config.tolerance = value
    assert restore_config.tolerance == 0.005


@pytest.mark.parametrize("name", ["grid", "tolerance"])
@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, 1e300])
def test_lengths_must_be_finite(restore_config, name, value):
    before = getattr(restore_config, name)
    with pytest.raises(ValueError):
        setattr(restore_config, name, value)
    assert getattr(restore_config, name) == before


@pytest.mark.parametrize("name", ["grid", "tolerance"])
def test_lengths_cannot_be_deleted(restore_config, name):
    before = getattr(restore_config, name)
    with pytest.raises(TypeError, match="^Cannot delete this attribute.$"):
        delattr(restore_config, name)
    assert getattr(restore_config, name) == before


def test_length_setters_use_float_conversion(restore_config):
    with pytest.raises(TypeError):
        restore_config.grid = "0.01"


def test_mesh_refinement(restore_config):
    restore_config.default_mesh_refinement = 5
    assert restore_config.default_mesh_refinement == 5.0
    for bad in (0, -2):
        with pytest.raises(RuntimeError, match="The default mesh_refinement must be positive."):
            restore_config.default_mesh_refinement = bad
    restore_config.default_mesh_refinement = math.nan
    assert math.isnan(restore_config.default_mesh_refinement)


@pytest.mark.parametrize("value, stored", [(0, -1.0), (-0.0, -1.0), (2.5, 2.5), (-3, -3.0)])
def test_label_scaling(restore_config, value, stored):
    restore_config.svg_label_scaling = value
    assert restore_config.svg_label_scaling == stored


def test_reference_depth(restore_config):
    restore_config.svg_reference_depth = 3
    assert restore_config.svg_reference_depth == 3
    with pytest.raises(OverflowError):
        restore_config.svg_reference_depth = 2**64


@pytest.mark.parametrize("name", ["svg_ports", "svg_labels", "use_local_mode_solver"])
@pytest.mark.parametrize("value", [1, 0, None, "True"])
def test_switches_take_only_true_or_false(restore_config, name, value):
    with pytest.raises(RuntimeError, match="Expected 'True' or 'False'."):
        setattr(restore_config, name, value)


def test_switches_and_settings_round_trip(restore_config):
    restore_config.svg_ports = False
    assert restore_config.svg_ports is False
    restore_config.use_local_mode_solver = True
    try:
        assert restore_config.use_local_mode_solver is True
        assert "- use local mode solver: True" in str(restore_config)
    finally:
        restore_config.use_local_mode_solver = False


def test_executable_and_engine_settings():
    config = extension.config
    config.klayout_executable = "/opt/klayout"
    assert config.klayout_executable == "/opt/klayout"
    config.klayout_executable = None
    with pytest.raises(TypeError, match="Expected a string or 'None'."):
        config.calibre_executable = 3
    config.default_drc_lvs_engine = "calibre"
    assert config.default_drc_lvs_engine == "calibre"
    config.default_drc_lvs_engine = None
    with pytest.raises(ValueError, match=r"Unknown verification engine 'KLayout'\. "
                                         r"Expected 'klayout' or 'calibre'\."):
        config.default_drc_lvs_engine = "KLayout"
    with pytest.raises(TypeError, match="Expected an engine name or 'None'."):
        config.default_drc_lvs_engine = 1
    # The whole text counts: a NUL character does not cut it down to a known name.
    with pytest.raises(ValueError, match="Unknown verification engine 'klayout\x00x'."):
        config.default_drc_lvs_engine = "klayout\0x"
    assert config.default_drc_lvs_engine is None


def test_dictionaries_are_shared_not_copied(restore_config):
    kwargs = restore_config.default_kwargs
    kwargs["Path"] = {"radius": 5}
    assert restore_config.default_kwargs is kwargs
    assert restore_config.default_kwargs["Path"] == {"radius": 5}
    mine = {"a": 1}
    restore_config.default_time_steppers = mine
    assert restore_config.default_time_steppers is mine

    class Sub(dict):
        pass

    for name in ("default_kwargs", "default_time_steppers"):
        with pytest.raises(RuntimeError, match=f"'{name}' must be a dictionary."):
            setattr(restore_config, name, Sub())
        with pytest.raises(RuntimeError, match=f"'{name}' must be a dictionary."):
            delattr(restore_config, name)


def test_text_form():
    text = str(extension.config)
    lines = text.split("\n")
    assert lines[0] == "Current configuration:"
    assert lines[1:4] == ["- grid: 0.001", "- tolerance: 0.005", "- default mesh refinement: 20"]
    assert lines[-1] == "- compile circuit time steppers: False"
    assert repr(extension.config) == text


def test_text_form_ignores_the_locale(restore_config):
    import locale
    saved = locale.setlocale(locale.LC_ALL)
    for name in ("de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8"):
        try:
            locale.setlocale(locale.LC_ALL, name)
            break
        except locale.Error:
            continue
    try:
        restore_config.grid = 0.0015
        assert "- grid: 0.0015" in str(restore_config)
    finally:
        locale.setlocale(locale.LC_ALL, saved)


def test_documentation_texts():
    config_type = type(extension.config)
    # "Config()" and the "--" line form the signature the interpreter takes off the text.
    assert config_type.__text_signature__ == "()"
    assert "not to be instantiated" in config_type.__doc__
    assert config_type.grid.__doc__ == "float: Grid for snapping vertices from 2D structures."
    assert config_type.default_kwargs.__doc__ == (
        "dict[str, object]: Default kwargs for internal parametric components.")


# The first use of an unset default technology is process-wide state that any test using the
# default technology ends, so this runs in a fresh interpreter.
DEFAULT_TECHNOLOGY_SCRIPT = """
import warnings

import pytest
from kelvara import extension

config = extension.config
with pytest.raises(TypeError, match="The default technology must be an instance of the "
                                    "Technology class."):
    config.default_technology = "tech"
assert "- default technology: (unset)" in str(config)
with warnings.catch_warnings():
    warnings.simplefilter("error")
    with pytest.raises(RuntimeWarning, match="Setting default technology to a basic default."):
        config.default_technology
assert "- default technology: (unset)" in str(config)
with pytest.warns(RuntimeWarning, match="Set 'kelvara.config.default_technology' to the "
                                        "desired technology."):
    first = config.default_technology
with warnings.catch_warnings():
    warnings.simplefilter("error")
    assert config.default_technology is first
assert "- default technology: Basic Technology 2.0.0" in str(config)
mine = extension.Technology("Mine", "", {}, [], {}, __import__("zentrel").Medium())
config.default_technology = mine
assert config.default_technology is mine
mine.version = "1"
assert "- default technology: Mine 1" in str(config)
"""


def test_default_technology():
    run = subprocess.run([sys.executable, "-c", DEFAULT_TECHNOLOGY_SCRIPT], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr


def store_document(config):
    import json
    return json.dumps({"config": config, "data": {}, "properties": None, "top_content": [],
                       "type": 1, "type_version": "0.0"}).encode()


@pytest.mark.parametrize("config, text", [
    ({"grid": "x"}, "type must be number, but is string"),
    ({"mesh_refinement": [1]}, "type must be number, but is array"),
    ({"default_technology": 5}, "type must be string, but is number"),
    ({"tolerance": 5.01e47}, "Number out of range for an integer coordinate."),
    ({"grid": -1e300}, "Number out of range for an integer coordinate."),
])
def test_store_configuration_of_the_wrong_json_type(restore_config, config, text):
    before = restore_config.grid
    with pytest.raises(RuntimeError, match=text):
        extension._import(byte_repr=store_document(config), set_config=True)
    assert restore_config.grid == before
