"""Every Python type that a stored value may hold, alone and nested, through native streams and
store documents."""

import numpy as np
import pytest
import zentrel

import kelvara
from kelvara import extension as ext


def medium():
    return zentrel.Medium(permittivity=2.25)


def rectangle():
    return ext.Rectangle((0, 0), (2, 1))


def extruded():
    return ext.Extruded(medium(), rectangle(), (0, 0.5))


def polyhedron():
    return ext.Polyhedron(medium(), [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)],
                          [[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]])


def port_spec():
    return ext.PortSpec("strip", 1.5, (-1, 1), num_modes=2, target_neff=2.4)


def mask_spec():
    return ext.MaskSpec((1, 0)) + ext.MaskSpec((2, 0), dilation=0.1)


def component():
    c = ext.Component("stored")
    c.add(rectangle())
    return c


class StoredModel(ext.Model):
    def __init__(self, gain=1.0):
        super().__init__(gain=gain)


class StoredStepper(ext.TimeStepper):
    def __init__(self, *, gain=1.0):
        super().__init__(gain=gain)


# The Python types of stored values, in the order the value encoders test them, each with a
# sample. A type the module does not offer yet is skipped.
STORED_TYPES = {
    "Properties": lambda: ext.Properties(note="n", count=2),
    "Expression": lambda: ext.Expression("u", [("y", "2 * u + 1")]),
    "LayerSpec": lambda: ext.LayerSpec((2, 1), "waveguide", "#ff000080", "/", min_width=0.2),
    "MaskSpec": mask_spec,
    "ExtrusionSpec": lambda: ext.ExtrusionSpec(mask_spec(), medium(), (0, 0.22), sidewall_angle=5),
    "PortSpec": port_spec,
    "Technology": lambda: kelvara.basic_technology(),
    "Rectangle": rectangle,
    "Circle": lambda: ext.Circle(2, center=(1, -1)),
    "Polygon": lambda: ext.Polygon([(0, 0), (2, 0), (1, 1.5)]),
    "Path": lambda: ext.Path((0, 0), 0.5).segment((5, 0)),
    "Polyhedron": polyhedron,
    "Extruded": extruded,
    "ConstructiveSolid": lambda: ext.ConstructiveSolid([extruded()], [polyhedron()], "-"),
    "Label": lambda: ext.Label("chip", origin=(1, 1)),
    "Port": lambda: ext.Port((1, 2), 90, port_spec(), inverted=True),
    "FiberPort": lambda: ext.FiberPort((0, 0, 1), (0, 0, -1), (10, 5), (-1, 1)),
    "GaussianPort": lambda: ext.GaussianPort((0, 0, 1), (0, 0, -1), 5),
    "Terminal": lambda: ext.Terminal((1, 0), rectangle()),
    "Reference": lambda: ext.Reference(component(), (3, 4)),
    "Component": component,
    "SMatrix": lambda: ext.SMatrix([1e14], {("a@0", "b@0"): [0.5j]}),
    "PoleResidueMatrix": lambda: ext.PoleResidueMatrix([-1 + 2j], {("a", "b"): [1, 0.5]}),
    "TimeDomainModel": lambda: ext.TimeDomainModel(ext.PoleResidueMatrix([-1e11], {("a", "b"): [1e11, 0]}), 1e-12),
    "TimeSeries": lambda: ext.TimeSeries({"a": [1, 2j]}, 1e-12),
    "Interpolator": lambda: ext.Interpolator([0, 1, 2], [0, 10, 20]),
    "YMatrix": lambda: ext.YMatrix([1e9], {("a", "a"): [2.0]}),
    "ZMatrix": lambda: ext.ZMatrix([1e9], {("a", "a"): [3.0]}),
    "MNAMatrix": lambda: ext.MNAMatrix([1e9], {("a", "a"): [4.0]}),
    "PathLengthMatching": lambda: ext.PathLengthMatching(nets=(0, 2), target=5, objective="length"),
    "Model": lambda: StoredModel(gain=2.0),
    "TimeStepper": lambda: StoredStepper(gain=3.0),
    "RandomVariable": lambda: ext.RandomVariable("thickness", value=0.22),
}


@pytest.fixture(autouse=True)
def registered_classes():
    models, steppers = dict(ext._model_registry), dict(ext._time_stepper_registry)
    ext.register_model_class(StoredModel)
    ext.register_time_stepper_class(StoredStepper)
    yield
    for registry, saved in ((ext._model_registry, models), (ext._time_stepper_registry, steppers)):
        registry.clear()
        registry.update(saved)


def sample(name):
    if not hasattr(ext, name):
        pytest.skip(f"{name} is not offered by this build")
    value = STORED_TYPES[name]()
    assert type(value).__name__ == name or isinstance(value, getattr(ext, name))
    return value


def same(a, b):
    # Constructive solids compare their operands by identity: values read back compare by the
    # operation and the operands' texts (operand sets have no order).
    if isinstance(a, ext.ConstructiveSolid):
        return (type(a) is type(b) and a.operation == b.operation and
                all(sorted(map(repr, getattr(a, n))) == sorted(map(repr, getattr(b, n)))
                    for n in ("operand1", "operand2")))
    return a == b


def kvx_round_trip(tmp_path, *values):
    path = tmp_path / "values.kvx"
    stream = kelvara.KvxStream(path, "w")
    stream.write(*values)
    stream.close()
    return kelvara.KvxStream(path).data()


def json_round_trip(*values):
    _, data = ext._export(*values, filename=None)
    objects, _ = ext._import(byte_repr=data)
    return objects


@pytest.mark.parametrize("name", list(STORED_TYPES))
def test_every_type_is_stored_alone_and_nested(tmp_path, name):
    value = sample(name)
    nested = [value, {"key": (value,)}]
    alone, back = kvx_round_trip(tmp_path, value, nested)
    assert same(alone, value)
    assert back[0] is alone and back[1]["key"][0] is alone  # one record, one object
    alone, back = json_round_trip(value, nested)
    assert same(alone, value) and same(back[0], value) and same(back[1]["key"][0], value)


@pytest.mark.parametrize("name", ["LayerSpec", "MaskSpec", "ExtrusionSpec", "PortSpec", "Polyhedron",
                                  "Extruded", "ConstructiveSolid", "Port", "Terminal"])
def test_parametric_keyword_arguments_hold_every_type(tmp_path, name):
    value = sample(name)
    c = component()
    c.parametric_function = "make"
    c.parametric_kwargs = {"spec": value, "more": [value]}
    path = tmp_path / "parametric.kvx"
    ext.write_kvx(path, c)
    (loaded,) = ext.load_kvx(path)["components"]
    kwargs = loaded.parametric_kwargs
    assert same(kwargs["spec"], value) and kwargs["more"][0] is kwargs["spec"]
    (stored,) = json_round_trip(c)
    assert same(stored.parametric_kwargs["spec"], value)
