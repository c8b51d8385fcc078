"""Planar structures, expressions, interpolators and random variables inside stored values."""

import numpy as np

import kelvara
from kelvara import extension as ext


def sample_objects():
    return [
        ext.Polygon([(0, 0), (2, 0), (1, 1.5)]),
        ext.Rectangle(center=(1, 2), size=(3, 4), rotation=30),
        ext.Circle(2, center=(1, -1), inner_radius=1, sector=(0, 90)),
        ext.Label("chip", origin=(1, 1)),
        ext.Path((0, 0), 0.5).segment((5, 0)).arc(0, 90, 3),
        ext.Expression("u", [("y", "2 * u + 1")]),
        ext.Interpolator([0, 1, 2], [0, 10, 20]),
    ]


def test_native_stream_round_trip(tmp_path):
    objects = sample_objects()
    path = tmp_path / "values.kvx"
    stream = kelvara.KvxStream(path, "w")
    stream.write({"shapes": objects[:5], "functions": tuple(objects[5:])}, objects[0])
    stream.close()
    value, first = kelvara.KvxStream(path).data()
    assert value["shapes"] == objects[:5]
    assert value["shapes"][0] is first  # one object, one record, one wrapper
    expression, interpolator = value["functions"]
    assert expression(3) == 7
    assert np.allclose(interpolator([0.5, 1.5]), [5, 15])


def test_store_document_round_trip():
    objects = sample_objects()
    _, data = ext._export(objects, filename=None)
    (back,), _ = ext._import(byte_repr=data)
    assert back[:5] == objects[:5]
    assert back[5](1) == 3


def test_random_variable_in_a_native_stream(tmp_path):
    variable = ext.RandomVariable("thickness", value=0.22)
    path = tmp_path / "variable.kvx"
    stream = kelvara.KvxStream(path, "w")
    stream.write([variable])
    stream.close()
    (back,) = kelvara.KvxStream(path).data()
    assert back[0].name == "thickness"
    assert back[0].value == 0.22


def test_top_level_objects_of_every_kind():
    objects = sample_objects()
    _, data = ext._export(*objects, filename=None)
    back, _ = ext._import(byte_repr=data)
    assert back[:5] == objects[:5]
    assert [type(obj) for obj in back] == [type(obj) for obj in objects]
