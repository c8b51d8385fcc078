import copy
import math

import numpy as np
import pytest

from kelvara import Interpolator, Path, Polygon, PortSpec, Rectangle

COORDINATES = "Coordinates and lengths must be finite numbers within the coordinate range."


def optical(**kwargs):
    arguments = dict(description="Strip", width=1.5, limits=(-1, 1.22), num_modes=2, polarization="TE",
                     path_profiles=[(0.5, 0, (1, 0)), (2.5, 0, (2, 0))])
    arguments.update(kwargs)
    return PortSpec(**arguments)


def electrical(**kwargs):
    arguments = dict(description="CPW", width=10, limits=(-3, 3), voltage_path=[(1, 0), (2, 0)],
                     current_path=[(0, -1), (0, 1)], impedance=50)
    arguments.update(kwargs)
    return PortSpec(**arguments)


def test_constructor_fields():
    spec = optical(target_neff=2.5, added_solver_modes=1, default_radius=4.000004)
    assert spec.description == "Strip"
    assert spec.width == 1.5
    assert spec.limits.tolist() == [-1, 1.22]
    assert spec.num_modes == 2 and spec.added_solver_modes == 1
    assert spec.polarization == "TE"
    assert spec.target_neff == 2.5
    assert spec.default_radius == 4.0
    assert spec.classification == "optical"
    assert spec.voltage_path is None and spec.current_path is None and spec.impedance is None
    assert spec.path_profiles == [(0.5, 0.0, (1, 0)), (2.5, 0.0, (2, 0))]
    assert repr(spec).startswith("PortSpec(description=") and str(spec) == 'PortSpec "Strip"'


def test_limits_are_sorted_and_1d_detected():
    spec = optical(limits=(0.75, -0.5))
    assert spec.limits.tolist() == [-0.5, 0.75]
    assert not spec._is_1D()
    spec.limits = 0.2 + 0.2j
    assert spec.limits.tolist() == [0.2, 0.2] and spec._is_1D()


@pytest.mark.parametrize("value, expected", [
    (None, ""), ("", ""), ("None", ""), ("TE", "TE"), ("te", "TE"), ("TM", "TM"), ("tm", "TM"),
])
def test_polarization(value, expected):
    assert optical(polarization=value).polarization == expected
    spec = optical()
    spec.polarization = value
    assert spec.polarization == expected


@pytest.mark.parametrize("value", ["Te", "tE", "TEM", "x", 1])
def test_polarization_errors(value):
    message = r"^Argument 'polarization' must be 'TE', 'TM', or None\.$"
    if isinstance(value, str):
        with pytest.raises(ValueError, match=message):
            optical(polarization=value)
    spec = optical()
    with pytest.raises(ValueError, match=message):
        spec.polarization = value
    assert spec.polarization == "TE"


@pytest.mark.parametrize("value", [None, 0, 0.0])
def test_target_neff_unset(value):
    assert optical(target_neff=value).target_neff is None
    spec = optical(target_neff=3)
    spec.target_neff = value
    assert spec.target_neff is None


def test_width_and_radius_rounding():
    spec = optical(width=0.000005, default_radius=0.000004)
    assert spec.width == 0.00001 and spec.default_radius == 0.0
    spec.width = 2.000006
    spec.default_radius = 0
    assert spec.width == 2.00001 and spec.default_radius == 0


# Each check in the constructor's order: the earlier failure wins.
@pytest.mark.parametrize("kwargs, error, message", [
    (dict(target_neff="x", width=0), TypeError, "must be real number"),
    (dict(width=0, default_radius=-1), ValueError, "Argument 'width' must be positive."),
    (dict(width=-1), ValueError, "Argument 'width' must be positive."),
    (dict(width=math.nan), ValueError, "Argument 'width' must be positive."),
    (dict(default_radius=-1, limits=None), ValueError, "Argument 'default_radius' cannot be negative."),
    (dict(default_radius=math.nan), ValueError, "Argument 'default_radius' cannot be negative."),
    (dict(limits=None, num_modes=0), TypeError, "'limits' cannot be 'None'."),
    (dict(limits=(0, math.nan)), ValueError, COORDINATES),
    (dict(limits=(0, 1e20)), ValueError, COORDINATES),
    (dict(num_modes=0, added_solver_modes=-1), ValueError, "Argument 'num_modes' must be positive."),
    (dict(added_solver_modes=-1, polarization="x"), ValueError, "Argument 'added_solver_modes' cannot be negative."),
    (dict(polarization="x", path_profiles=5), ValueError, "Argument 'polarization' must be 'TE', 'TM', or None."),
    (dict(path_profiles=5, voltage_path=5), TypeError, "Argument 'path_profiles' must be iterable."),
    (dict(voltage_path=5), TypeError, "'voltage_path' must be a sequence."),
    (dict(voltage_path=[(0, math.inf)]), ValueError, COORDINATES),
    (dict(current_path=[(0, 0), 3]), RuntimeError, "Error parsing item 'current_path[1]'."),
    (dict(impedance="x"), TypeError, "must be real number"),
    (dict(width=math.inf), ValueError, COORDINATES),
    (dict(default_radius=1e15), ValueError, COORDINATES),
])
def test_constructor_errors(kwargs, error, message):
    spec = optical()
    before = repr(spec)
    with pytest.raises(error) as info:
        spec.__init__(**dict(dict(description="Strip", width=1.5, limits=(-1, 1)), **kwargs))
    assert message in str(info.value)
    assert repr(spec) == before


def test_profile_order_of_unnamed_profiles():
    for count, order in [(1, [0]), (2, [0, 1]), (12, [0, 1, 10, 11, 2, 3, 4, 5, 6, 7, 8, 9])]:
        profiles = [(i + 1, 0, (i, 0)) for i in range(count)]
        spec = optical(path_profiles=profiles)
        assert spec.path_profiles == [profiles[i] for i in order]
        assert spec.path_profiles_list() == [profiles[i] for i in order]
    # Any iterable reads as positions.
    assert optical(path_profiles=iter([(1, 0, (1, 0))])).path_profiles == [(1, 0, (1, 0))]
    assert optical(path_profiles=[]).path_profiles == []


def test_named_profiles():
    spec = optical(path_profiles={"wg": (0.5, 0, (1, 0)), "Slab": (3, 0.25, (2, 0)), "\u00e9": (1, 0, (3, 0))})
    # Names in byte order: upper case first, non-ASCII last.
    assert list(spec.path_profiles) == ["Slab", "wg", "\u00e9"]
    assert spec.path_profiles["Slab"] == (3, 0.25, (2, 0))
    assert spec.path_profiles_list()[0] == (3, 0.25, (2, 0))
    assert optical(path_profiles={"a": (1, 0, (1, 0))}).path_profiles == {"a": (1, 0, (1, 0))}
    spec.path_profiles = [(1, 0, (5, 0))]
    assert spec.path_profiles == [(1, 0, (5, 0))]


@pytest.mark.parametrize("profiles, error, message", [
    ([(1, 0, (1, 0), 4)], TypeError, "'path_profiles[0]' must be a sequence of length 3."),
    ([(1, 0, (1, 0)), None], TypeError, "'path_profiles[1]' cannot be 'None'."),
    ([(0, 0, (1, 0))], ValueError, "Width must be positive."),
    ([(math.nan, 0, (1, 0))], ValueError, "Width must be positive."),
    ([(1, math.nan, (1, 0))], ValueError, COORDINATES),
    ([(math.inf, 0, (1, 0))], ValueError, COORDINATES),
    ([(1, 0, (-1, 0))], RuntimeError, "Error converting '[0]' to positive integer."),
    ({1: (1, 0, (1, 0))}, TypeError, "Keys in 'path_profiles' must be strings."),
    ({"a": 5}, TypeError, "'a' must be a sequence of length 3."),
    (3, TypeError, "Argument 'path_profiles' must be iterable."),
])
def test_profile_errors(profiles, error, message):
    with pytest.raises(error) as info:
        optical(path_profiles=profiles)
    assert str(info.value) == message
    spec = optical()
    with pytest.raises(error):
        spec.path_profiles = profiles
    assert len(spec.path_profiles) == 2


def test_duplicate_name_keeps_first_profile():
    class Pairs(dict):
        pass
    spec = optical(path_profiles=Pairs(a=(1, 0, (1, 0))))
    assert spec.path_profiles == {"a": (1, 0, (1, 0))}
    with pytest.raises(TypeError, match="^'path_profiles' cannot be 'None'.$"):
        spec.path_profiles = None


def test_profiles_that_empty_their_dictionary_while_read(clears_when_read):
    profiles = {}
    profiles["a"] = clears_when_read(profiles, (0.5, 0.25, (1, 0)))
    spec = optical(path_profiles=profiles)
    assert spec.path_profiles == {"a": (0.5, 0.25, (1, 0))}
    profiles["b"] = clears_when_read(profiles, (0.5, 0.25, (1, 0)))
    spec.path_profiles = profiles
    assert spec.path_profiles == {"b": (0.5, 0.25, (1, 0))}


def impedance_values(spec, x=0.5):
    return np.atleast_1d(spec.impedance(x)).tolist()


@pytest.mark.parametrize("impedance, num_modes, expected", [
    (50, 1, [50]),
    (50, 2, [50, 50]),
    (25 - 1j, 3, [25 - 1j] * 3),
    (Interpolator([0, 1], [40, 60]), 1, [50]),
    (Interpolator([0, 1], [40, 60]), 3, [50, 50, 50]),
    (Interpolator([0, 1], [[40, 60], [0, 2]]), 2, [50, 1]),
])
def test_impedance_columns(impedance, num_modes, expected):
    spec = electrical(impedance=impedance, num_modes=num_modes)
    assert spec.classification == "electrical"
    assert len(spec.impedance.y) == num_modes
    assert impedance_values(spec) == pytest.approx(expected)
    if isinstance(impedance, Interpolator):
        assert spec.impedance is not impedance and len(impedance.y) in (1, 2)
    spec.impedance = impedance
    assert impedance_values(spec) == pytest.approx(expected)


def test_impedance_with_wrong_column_count():
    message = "^'impedance' interpolator must have a single value or one value per mode.$"
    three = Interpolator([0, 1], [[1, 2], [3, 4], [5, 6]])
    with pytest.raises(RuntimeError, match=message):
        electrical(impedance=three, num_modes=2)
    spec = electrical(num_modes=2)
    with pytest.raises(RuntimeError, match=message):
        spec.impedance = three
    assert impedance_values(spec) == [50, 50]
    spec.impedance = None
    assert spec.impedance is None and spec.classification == "electrical"


def test_num_modes_resizes_the_impedance():
    spec = electrical(impedance=Interpolator([0, 1], [[40, 60], [0, 2]]), num_modes=2)
    spec.impedance(0.25)  # the sample table is built and kept by the interpolator
    spec.num_modes = 3
    assert impedance_values(spec) == pytest.approx([50, 1, 1])
    spec.num_modes = 1
    assert impedance_values(spec) == pytest.approx([50])
    spec.num_modes = 2
    assert impedance_values(spec, 0) == pytest.approx([40, 40])
    assert spec.num_modes == 2


@pytest.mark.parametrize("name, value", [
    ("num_modes", 0), ("num_modes", 4294967296), ("num_modes", -1),
    ("added_solver_modes", -1), ("added_solver_modes", 2147483648),
])
def test_count_setters_range(name, value):
    spec = optical()
    with pytest.raises(ValueError, match=r"^Value out of range\.$"):
        setattr(spec, name, value)
    assert (spec.num_modes, spec.added_solver_modes) == (2, 0)
    spec.num_modes = 4294967295
    spec.added_solver_modes = 2147483647
    assert (spec.num_modes, spec.added_solver_modes) == (4294967295, 2147483647)


def test_electrical_paths():
    spec = electrical(voltage_path=[], current_path=Rectangle((0, 0), (1, 2)))
    assert spec.voltage_path.shape == (0, 2)
    assert sorted(map(tuple, spec.current_path.tolist())) == [(0, 0), (0, 2), (1, 0), (1, 2)]
    spec.voltage_path = np.array([[0.000004, 1], [2, 3]])
    assert spec.voltage_path.tolist() == [[0, 1], [2, 3]]
    with pytest.raises(TypeError, match="'current_path' must be a sequence."):
        spec.current_path = Rectangle((0, 0), (1, 1))
    holed = Polygon([(0, 0), (4, 0), (4, 4), (0, 4)])
    from kelvara import boolean
    with_hole = boolean(holed, Rectangle((1, 1), (2, 2)), "-")[0]
    with pytest.raises(RuntimeError, match="^Structures used as current paths cannot contain holes.$"):
        electrical(current_path=with_hole)
    assert electrical(voltage_path=None, current_path=None, impedance=50).voltage_path.shape == (0, 2)
    assert electrical(impedance=None, voltage_path=[]).impedance is None


@pytest.mark.parametrize("name", ["voltage_path", "current_path", "impedance"])
def test_electrical_members_on_optical_spec(name):
    spec = optical()
    with pytest.raises(RuntimeError, match=f"^'{name}' can only be set on electrical port specs.$"):
        setattr(spec, name, [(0, 0)] if name != "impedance" else 50)
    assert getattr(spec, name) is None


def test_symmetry_inversion_and_combination():
    symmetric = optical(path_profiles=[(1, 0.5, (1, 0)), (1, -0.5, (1, 0)), (3, 0, (2, 0))])
    assert symmetric.symmetric()
    assert symmetric.inverted() is symmetric
    lopsided = optical(path_profiles={"a": (1, 0.5, (1, 0))})
    assert not lopsided.symmetric()
    inverted = lopsided.inverted()
    assert inverted is not lopsided and inverted.path_profiles == {"a": (1, -0.5, (1, 0))}
    combined = lopsided.combined_with(symmetric, 2)
    assert combined.path_profiles == [(1, 0.5, (1, 0)), (1, 2.5, (1, 0)), (1, 1.5, (1, 0)), (3, 2, (2, 0))]
    assert combined.num_modes == lopsided.num_modes
    for method in (lopsided.combined_with, lopsided.profile_matches):
        with pytest.raises(TypeError, match="^'port_spec' must be a PortSpec instance.$"):
            method(object())
    with pytest.raises(ValueError, match=COORDINATES):
        lopsided.combined_with(symmetric, math.nan)
    assert symmetric.profile_matches(symmetric.copy())
    assert not symmetric.profile_matches(lopsided)


@pytest.mark.parametrize("origin, expected", [
    ((0, 0), [0, 0]),
    ((0.0012, -0.0012), [0.001, -0.001]),
    ((0.00025, -0.00025), [0.0005, 0.0]),  # halves go up
    (1 + 2j, [1, 2]),
])
def test_get_paths(origin, expected, default_grid):
    spec = optical(path_profiles={"b": (2, 1, (2, 0)), "a": (0.5, -0.25, (1, 0))})
    paths = spec.get_paths(origin)
    assert [layer for layer, _ in paths] == [(1, 0), (2, 0)]
    assert all(isinstance(path, Path) for _, path in paths)
    assert paths[0][1].origin.tolist() == pytest.approx(expected)
    assert spec.get_paths(origin, scale_width=False)[1][1].scale_profile is False
    with pytest.raises(ValueError, match=COORDINATES):
        spec.get_paths((math.nan, 0))
    with pytest.raises(TypeError, match="'origin' cannot be 'None'."):
        spec.get_paths(None)


@pytest.mark.filterwarnings("ignore:Setting default technology")
def test_path_profile_for():
    spec = optical(path_profiles=[(1, 0.5, (1, 0)), (2, -0.5, (1, 0)), (3, 0, (2, 0))])
    assert spec.path_profile_for((3, 0)) is None
    assert spec.path_profile_for((2, 0)) == (3, 0)
    assert spec.path_profile_for([1, 0]) == ([1, 2], [0.5, -0.5])
    with pytest.raises(TypeError, match="Argument 'technology' must be a Technology instance or None."):
        spec.path_profile_for((1, 0), technology=5)


def test_equality_copies_and_identity():
    spec = electrical(num_modes=2)
    spec.properties.note = 1
    for duplicate in (spec.copy(), copy.copy(spec), copy.deepcopy(spec)):
        assert duplicate == spec and duplicate is not spec
        assert duplicate.impedance is not spec.impedance
    other = electrical(num_modes=2)
    other.default_radius = 1
    assert other != spec
    assert spec != optical() and (spec == 3) is False
    with pytest.raises(TypeError):
        hash(spec)
    with pytest.raises(TypeError):
        type("Sub", (PortSpec,), {})


def test_setters_store_new_values():
    spec = optical()
    spec.description = "Rib"
    spec.width = 2
    spec.default_radius = 5
    spec.limits = [1, -1]
    assert (spec.description, spec.width, spec.default_radius, spec.limits.tolist()) == ("Rib", 2, 5, [-1, 1])
    with pytest.raises(ValueError, match="^Argument 'width' must be positive.$"):
        spec.width = math.nan
    with pytest.raises(ValueError, match="^Argument 'default_radius' cannot be negative.$"):
        spec.default_radius = math.nan
    with pytest.raises(ValueError, match=COORDINATES):
        spec.width = math.inf
    assert (spec.width, spec.default_radius) == (2, 5)
