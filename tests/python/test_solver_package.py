"""The solver package as the extension uses it: recorded keywords and safe byte forms."""

import collections.abc
import json

import numpy as np
import pytest
import zentrel

import kelvara


def test_objects_record_their_keywords_and_refuse_others():
    box = zentrel.Box(center=(1, 2, 3), size=(1, 1, 1))
    assert box.center == (1, 2, 3) and box.size == (1, 1, 1)
    with pytest.raises(TypeError, match="unexpected keyword"):
        zentrel.Box(centre=(0, 0, 0))
    copied = box.copy(deep=True)
    assert copied == box and copied is not box


def test_media_and_library():
    assert zentrel.PEC.is_pec is True and zentrel.Medium().is_pec is False
    medium = zentrel.Medium(permittivity=2.25)
    assert medium.eps_comp(0, 0, 1e14) == 2.25 and medium.eps_diagonal_numerical(1e14) == (2.25,) * 3
    library = zentrel.material_library
    assert isinstance(library, collections.abc.Mapping)
    assert all(isinstance(item, collections.abc.Mapping) for item in library.values())


def test_bytes_are_two_zero_bytes_and_json():
    structure = zentrel.Structure(
        geometry=zentrel.ClipOperation(operation="difference", geometry_a=zentrel.Box(center=(0, 0, 0), size=(2, 2, 2)),
                                       geometry_b=zentrel.TriangleMesh(mesh_dataset=np.zeros((1, 3, 3)))),
        medium=zentrel.Medium(permittivity=4.0, name="ε"))
    data = kelvara._zentrel_to_bytes(structure)
    assert data[:2] == b"\x00\x00"
    document = json.loads(data[2:].decode("utf-8"))
    assert document["__class__"] == "Structure"
    back = kelvara._zentrel_from_bytes(data)
    assert back == structure and isinstance(back.geometry.geometry_b.mesh_dataset, np.ndarray)


@pytest.mark.parametrize("data", [
    b'{"__class__": "Medium", "fields": {}}',  # no zero bytes
    b'\x00\x00{"__class__": "Popen", "fields": {}}',
    b'\x00\x00{"__class__": "Medium", "fields": {"permittivity": {"__array__": [1], "dtype": "|O"}}}',
    b'\x00\x00[1, 2]',
    b"\x00\x00\x80\x04\x95",  # pickle data
], ids=["no-prefix", "unknown-class", "object-array", "not-an-object", "pickle"])
def test_bytes_rebuild_only_known_classes(data):
    with pytest.raises(ValueError):
        kelvara._zentrel_from_bytes(data)


def test_classes_defined_elsewhere_are_not_rebuilt():
    class Outside(zentrel.Medium):
        pass

    data = kelvara._zentrel_to_bytes(Outside())
    with pytest.raises(ValueError, match="Unknown solver object type 'Outside'."):
        kelvara._zentrel_from_bytes(data)
