import copy
import json

import numpy as np
import pytest

import kelvara
from kelvara import Interpolator, PathLengthMatching, Properties
from kelvara import extension as ext

NAN = float("nan")
INF = float("inf")
PHASE_NEEDS = ("Objective 'phase' requires 'index' -- an interpolator over curvature holding n_eff values -- "
               "or 'frequency', to mode-solve one from the route's own cross-section.")
DELAY_NEEDS = PHASE_NEEDS.replace("'phase'", "'group_delay'").replace("n_eff", "n_group")


def index_table(values=(2.4, 2.35)):
    return Interpolator([0, 0.1], list(values))


@pytest.mark.parametrize("kwargs, error, message", [
    ({"nets": (0, 1, 0)}, ValueError, "Net index 0 repeated in 'nets'."),
    ({"nets": (1, -1, 1), "objective": "phase"}, ValueError, "Net indices in 'nets' must be non-negative."),
    ({"objective": "phase", "frequency": -1}, ValueError, "'frequency' cannot be negative."),
    ({"objective": "phase"}, ValueError, PHASE_NEEDS),
    ({"objective": "group_delay", "tolerance": -1}, ValueError, DELAY_NEEDS),
    ({"index": "index", "frequency": 1e14}, ValueError, "'index' is only used by the optical objectives."),
    ({"frequency": 1e14, "tolerance": -1}, ValueError, "'frequency' is only used by the optical objectives."),
    ({"tolerance": -1, "min_gap": -1}, ValueError, "'tolerance' cannot be negative."),
    ({"min_gap": -1}, ValueError, "'min_gap' cannot be negative."),
    ({"nets": (0, 1, 2), "target": (1, 2), "offsets": (1,)}, ValueError,
     "'target' must be a single value or one value per net (3), not 2."),
    ({"nets": (0, 1, 2), "offsets": (1,)}, ValueError, "'offsets' must have one value per net (3), not 1."),
    ({"frequency": NAN}, ValueError, "Argument 'frequency' must be a finite number."),
    ({"tolerance": INF}, ValueError, "Argument 'tolerance' must be a finite number."),
    ({"min_gap": INF}, ValueError, "Argument 'min_gap' must be a finite number."),
    ({"target": (1, NAN)}, ValueError, "Argument 'target' must be a finite number."),
    ({"offsets": -INF}, ValueError, "Argument 'offsets' must be a finite number."),
    ({"objective": "speed"}, ValueError, "Argument 'objective' must be 'length', 'phase', or 'group_delay'."),
    ({"bends": "same"}, ValueError, "Argument 'bends' must be 'free', 'equal_added', or 'equal'."),
    ({"index": 3}, TypeError, "Argument 'index' must be an Interpolator or None."),
    ({"frequency": "1"}, TypeError, "Argument 'frequency' must be a number or None."),
    ({"nets": 5}, TypeError, "'nets' must be a sequence of numbers."),
    ({"nets": [1, "a"]}, RuntimeError, "Error parsing item 'nets[1]'."),
])
def test_construction_refusals(kwargs, error, message):
    if kwargs.get("index") == "index":
        kwargs = dict(kwargs, index=index_table())
    with pytest.raises(error) as info:
        PathLengthMatching(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("kwargs", [
    {"nets": (), "target": (1, 2), "offsets": (1,)},
    {"objective": "phase", "frequency": 1.9e14},
    {"objective": "group_delay", "index": index_table()},
    {"nets": np.array([2, 0]), "target": 4, "offsets": [1, 2]},
])
def test_valid_groups(kwargs):
    PathLengthMatching(**kwargs)


@pytest.mark.parametrize("kwargs, text", [
    ({"nets": (3,), "target": 5, "offsets": (1,), "objective": "phase", "frequency": 1.9e14, "tolerance": 0.005,
      "bends": "free", "min_gap": 2, "strict": True},
     'PathLengthMatching(nets=(3,), target=5, offsets=(1,), objective="phase", frequency=1.9e+14, tolerance=0.005, '
     'bends="free", min_gap=2, strict=True)'),
    ({}, 'PathLengthMatching(nets=(), target=None, objective="length", tolerance=0.001, bends="free")'),
    ({"nets": (0, 1, 2), "target": (1.5, 2, 1234567), "objective": "group_delay", "index": index_table(),
      "bends": "equal", "tolerance": 1e-5},
     'PathLengthMatching(nets=(0, 1, 2), target=(1.5, 2, 1.23457e+06), objective="group_delay", tolerance=1e-05, '
     'bends="equal")'),
    ({"nets": [4, 2], "offsets": [0.25, -3], "bends": "equal_added", "objective": "phase", "frequency": 2e14},
     'PathLengthMatching(nets=(4, 2), target=None, offsets=(0.25, -3), objective="phase", frequency=2e+14, '
     'tolerance=0.005, bends="equal_added")'),
])
def test_text_forms(kwargs, text):
    group = PathLengthMatching(**kwargs)
    assert repr(group) == text
    assert str(group) == f"PathLengthMatching {len(group.nets)} net(s), {group.objective}"


def test_defaults_getters_and_setters():
    group = PathLengthMatching()
    assert (group.nets, group.target, group.offsets, group.objective, group.index, group.frequency,
            group.tolerance, group.bends, group.min_gap, group.strict) == (
        (), None, None, "length", None, None, 0.001, "free", None, False)

    group = PathLengthMatching(objective="phase", frequency=1.9e14)
    assert group.tolerance == 0.005
    group.tolerance = 0.02
    assert group.tolerance == 0.02
    group.tolerance = None
    assert group.tolerance == 0.005
    group.objective = "group_delay"
    assert group.tolerance == 0.01
    with pytest.raises(ValueError, match="^Argument 'frequency' cannot be negative.$"):
        group.frequency = -1
    assert group.frequency == 1.9e14
    group.frequency = 0
    assert group.frequency is None
    for name in ("frequency", "tolerance", "min_gap"):
        with pytest.raises(ValueError, match=f"^Argument '{name}' must be a finite number.$"):
            setattr(group, name, NAN)
        with pytest.raises(TypeError, match=f"^Argument '{name}' must be a number or None.$"):
            setattr(group, name, "2")

    group.target = 5
    assert group.target == 5.0
    group.target = [5]
    assert group.target == 5.0
    group.target = (1, 2)
    assert group.target == (1.0, 2.0)
    with pytest.raises(ValueError, match="^Argument 'target' must be a finite number.$"):
        group.target = [1, INF]
    assert group.target == (1.0, 2.0)
    del group.target
    assert group.target is None
    group.offsets = [5]
    assert group.offsets == (5.0,)
    group.offsets = None
    assert group.offsets is None

    group.nets = np.array([3, 1], dtype=np.int32)
    assert group.nets == (3, 1)
    group.nets = np.array([1.7, 2.2])
    assert group.nets == (1, 2)
    group.nets = [3, 1]
    assert group.nets == (3, 1)
    group.nets = (1, 1)  # setters do not validate the whole group
    assert group.nets == (1, 1)
    with pytest.raises(RuntimeError, match=r"^Error parsing item 'nets\[0\]'.$"):
        group.nets = ["x"]
    assert group.nets == (1, 1)
    del group.nets
    assert group.nets == ()

    index = index_table()
    group.index = index
    assert group.index is index
    with pytest.raises(TypeError, match="^Argument 'index' must be an Interpolator or None.$"):
        group.index = 1.0
    assert group.index is index
    group.index = None
    assert group.index is None

    with pytest.raises(ValueError, match="^Argument 'bends' must be 'free', 'equal_added', or 'equal'.$"):
        group.bends = "some"
    group.bends = "equal"
    group.min_gap = 2.5
    group.strict = 1
    assert (group.bends, group.min_gap, group.strict) == ("equal", 2.5, True)


def test_construction_can_be_repeated():
    group = PathLengthMatching(nets=(1, 2))
    group.__init__(nets=(4,), min_gap=1)
    assert (group.nets, group.min_gap) == ((4,), 1.0)
    with pytest.raises(ValueError):
        group.__init__(min_gap=-1)
    assert (group.nets, group.min_gap) == ((4,), 1.0)


def test_equality_and_copies():
    a = PathLengthMatching(nets=(0, 1), target=(3, 4), objective="phase", index=index_table(), min_gap=1)
    b = PathLengthMatching(nets=(0, 1), target=(3, 4), objective="phase", index=index_table(), min_gap=1)
    b.properties = Properties(note="other")
    assert a == b and not (a != b)
    assert (a == 1) is False and a != "a"
    with pytest.raises(TypeError):
        a < b
    b.index = index_table((2.4, 2.3))
    assert a != b
    b.index = a.index
    b.strict = True
    assert a != b

    for made in (a.copy(), copy.copy(a), copy.deepcopy(a, {})):
        assert made == a and made is not a
        assert made._id != a._id
        assert made.index == a.index and made.index is not a.index


def round_trip_kvx(tmp_path, *objects):
    path = tmp_path / "groups.kvx"
    kelvara.write_kvx(path, *objects)
    return kelvara.load_full_kvx(path, set_config=False)


def round_trip_store(*objects):
    _, data = ext._export(*objects, filename=None)
    return tuple(ext._import(byte_repr=data)[0])


@pytest.mark.parametrize("trip", ["kvx", "store", "stream"])
def test_stored_forms(tmp_path, trip):
    shared = index_table()
    groups = (
        PathLengthMatching(nets=(3,), target=5, offsets=(1,), objective="phase", frequency=1.9e14, tolerance=0.005,
                           min_gap=2, strict=True),
        PathLengthMatching(nets=(0, 1, 2), target=(1, 2, 3), objective="group_delay", index=shared, bends="equal"),
        PathLengthMatching(objective="phase", index=shared),
        PathLengthMatching(),
    )
    groups[0].properties = Properties(note="kept")
    if trip == "kvx":
        read = round_trip_kvx(tmp_path, *groups)
    elif trip == "store":
        read = round_trip_store(*groups)
    else:
        path = tmp_path / "stream.kvx"
        stream = kelvara.KvxStream(path, "w")
        stream.write(*groups)
        stream.close()
        read = kelvara.KvxStream(path, set_config=False).data()
    assert len(read) == len(groups)
    for a, b in zip(read, groups):
        assert type(a) is PathLengthMatching
        assert a == b and repr(a) == repr(b)
    assert read[0].properties == Properties(note="kept")
    if trip != "store":  # native records keep one index record for both groups
        assert read[1].index is read[2].index


def test_store_document_reader():
    _, data = ext._export(PathLengthMatching(nets=(0,), objective="phase", frequency=1e14), filename=None)
    document = json.loads(data)
    (record,) = [value for value in document["data"].values() if value["type"] == 36]
    assert record["target"] == [] and record["nets"] == [0] and record["strict"] is False
    record["objective"] = "speed"
    record["bends"] = "tidy"
    (read,), _ = ext._import(byte_repr=json.dumps(document).encode())
    assert (read.objective, read.bends) == ("length", "free")

    del record["min_gap"]
    with pytest.raises(RuntimeError, match="key 'min_gap' not found"):
        ext._import(byte_repr=json.dumps(document).encode())
