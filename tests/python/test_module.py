import subprocess
import sys

import kelvara
import kelvara.monte_carlo
import pytest
from kelvara import extension


def test_start_up_facts():
    assert extension.__version__ == "2.0.0"
    assert extension.__doc__ == "Design, simulation and verification of optical components."
    assert extension.__name__ == "kelvara.extension"
    assert extension.Z_MAX == 1e7 and extension.Z_INF == 2 * extension.Z_MAX
    assert kelvara.C_0 == extension.C_0 == 299792458000000.0
    assert extension._local_zentrel_solver is False
    assert extension._technology_registry == {"kelvara.basic_technology": extension.basic_technology}
    # The package registers only its own circuit classes, so that stored circuits read back.
    assert extension._model_registry == {"CircuitModel": kelvara.CircuitModel}
    assert extension._time_stepper_registry == {"CircuitTimeStepper": kelvara.CircuitTimeStepper}
    assert extension._component_registry == {}
    assert kelvara.config is extension.config


def test_config_is_the_only_instance():
    config_type = type(extension.config)
    assert config_type.__name__ == "Config"
    assert not hasattr(extension, "Config")
    with pytest.raises(TypeError):
        config_type()
    with pytest.raises(RuntimeError, match="The config class cannot be instantiated"):
        extension.config.__init__()


def test_type_names_follow_the_module_table():
    assert extension.Properties.__module__ == "kelvara"
    assert extension._Iterator.__qualname__ == "_Iterator"
    assert extension.Technology.__name__ == "Technology"


def test_every_object_id_attribute_is_documented():
    owners = [value for value in vars(extension).values() if isinstance(value, type) and "_id" in vars(value)]
    assert len(owners) > 20
    assert {owner.__name__: vars(owner)["_id"].__doc__ for owner in owners} == {
        owner.__name__: "Internal object ID." for owner in owners}


def test_netlist_cache_functions():
    # Earlier tests in this process may have filled the caches.
    assert extension._clear_netlist_caches() is None
    assert extension._netlist_cache_sizes() == (0, 0)
    try:
        assert extension._set_netlist_cache_capacity(10) is None
        assert extension._clear_netlist_caches() is None
        assert extension._netlist_cache_sizes() == (0, 0)
    finally:
        extension._set_netlist_cache_capacity(64)  # the capacity at load
    with pytest.raises(TypeError):
        extension._set_netlist_cache_capacity("x")


def test_random_variable_is_exported_under_its_package_name():
    assert extension.RandomVariable.__module__ == "kelvara.monte_carlo"
    assert extension.RandomVariable.__name__ == "RandomVariable"
    assert kelvara.monte_carlo.RandomVariable is extension.RandomVariable


def test_start_up_types_are_exported_in_table_order():
    table = ["Circle", "Component", "ConstructiveSolid", "Extruded", "ExtrusionSpec", "FiberPort",
             "GaussianPort", "_Iterator", "Label", "LayerSpec", "MaskSpec", "Model", "Path",
             "PathLengthMatching", "KvxStream", "Expression", "PoleResidueMatrix", "Polygon",
             "Polyhedron", "Port", "PortSpec", "Properties", "RandomVariable", "Rectangle",
             "Reference", "SMatrix", "Technology", "Terminal", "_CircuitKernel", "TimeDomainModel",
             "TimeSeries", "TimeStepper", "Interpolator", "ZMatrix", "YMatrix", "MNAMatrix",
             "LumpedModel", "_ViewportScene", "_VerilogABuilder"]
    exported = [name for name, value in vars(extension).items()
                if isinstance(value, type) and name in table]
    assert exported == [name for name in table if hasattr(extension, name)]
    assert {"Properties", "_Iterator", "RandomVariable", "Technology"} <= set(exported)


def test_package_helpers_are_exported():
    for name in ("_Tree", "LayerTable", "ExtrusionTable", "PortSpecTable", "_technology_html",
                 "_zentrel_from_bytes", "_zentrel_to_bytes", "_zentrel_to_str"):
        assert hasattr(kelvara, name)


HIDE_SITE_PACKAGES = """
import sys, numpy, zentrel, zentrel.components.base, zentrel.plugins.mode, zentrel.exceptions
sys.path[:] = [p for p in sys.path if "site-packages" not in p]
try:
    import kelvara
except ModuleNotFoundError as error:
    print(type(error).__name__, error.name, error)
"""


HIDE_SOLVER_PACKAGE = """
import sys, numpy
sys.path[:] = [p for p in sys.path if "zentrel" not in p]
try:
    import kelvara
except ModuleNotFoundError as error:
    print(type(error).__name__, error.name, error)
"""

# A solver object made before the extension has used the package: it is still recognised.
SOLVER_OBJECT_FIRST = """
import sys, kelvara, zentrel
medium = zentrel.Medium(permittivity=2.25)
technology = kelvara.basic_technology(core_medium=medium)
print(any(spec.medium == medium for spec in technology.extrusion_specs))
"""


@pytest.mark.parametrize(
    "code, expected",
    [
        # trimesh and the solver package are only looked up at start-up and imported where used.
        ("import sys, kelvara; print('trimesh' in sys.modules, 'zentrel' in sys.modules)", "False False"),
        ("import sys, kelvara; kelvara.basic_technology(); print('zentrel' in sys.modules)", "True"),
        (SOLVER_OBJECT_FIRST, "True"),
        # A missing package still fails the import as importing it would.
        (HIDE_SITE_PACKAGES, "ModuleNotFoundError trimesh No module named 'trimesh'"),
        (HIDE_SOLVER_PACKAGE, "ModuleNotFoundError zentrel No module named 'zentrel'"),
    ],
    ids=["not-imported", "first-use", "solver-object-first", "missing-trimesh", "missing-solver"],
)
def test_packages_are_found_at_start_up_and_imported_on_use(code, expected):
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.stdout.strip() == expected, result.stderr
