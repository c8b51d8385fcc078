import warnings

import pytest

from kelvara import extension


@pytest.fixture
def restore_config():
    """Restores the configuration settings a test changes."""
    config = extension.config
    saved = {name: getattr(config, name) for name in (
        "grid", "tolerance", "default_mesh_refinement", "svg_reference_depth", "svg_label_scaling",
        "svg_ports", "svg_labels", "default_kwargs", "default_time_steppers")}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield config
    for name, value in saved.items():
        setattr(config, name, value)
