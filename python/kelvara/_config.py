"""Settings of the package kept outside the extension's configuration record.

Values live in memory for the running process. Their persistent keys are
"plugins.kelvara." followed by the setting name.
"""

_DEFAULTS = {
    "use_local_mode_solver": False,
    "compile_circuit_time_steppers": False,
    "klayout_executable": None,
    "calibre_executable": None,
    "default_drc_lvs_engine": None,
}

_settings = dict(_DEFAULTS)


def get_setting(name):
    """Current value of a setting."""
    if name not in _DEFAULTS:
        raise KeyError(f"Unknown setting {name!r}.")
    return _settings[name]


def set_setting(name, value):
    """Changes a setting for the running process."""
    if name not in _DEFAULTS:
        raise KeyError(f"Unknown setting {name!r}.")
    _settings[name] = value


def persistent_key(name):
    return "plugins.kelvara." + name
