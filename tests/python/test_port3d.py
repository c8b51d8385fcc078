"""FiberPort and GaussianPort: construction, attributes, comparison, copies, reflection and beam
fields."""

import copy
import math

import numpy as np
import pytest
import zentrel

import kelvara
from kelvara import extension as ext

FiberPort, GaussianPort, Port, Rectangle = ext.FiberPort, ext.GaussianPort, ext.Port, ext.Rectangle
SILICON = zentrel.Medium(permittivity=12.25)
COORDINATES = "Coordinates and lengths must be finite numbers within the coordinate range."
FIBER_POLARIZATION = r"^Argument 'polarization' must be '', 'TE', 'TM', or None\.$"


def fiber(**changes):
    arguments = dict(center=(0, 0, 0), input_vector=(0, 0, 1), size=(10, 5), extrusion_limits=(-1, 1),
                     cross_section=[(Rectangle((-1, -0.5), (2, 0.5)), SILICON)])
    arguments.update(changes)
    return FiberPort(**arguments)


def beam(**changes):
    arguments = dict(center=(0, 0, 0), input_vector=(0, 0, 1), waist_radius=2.5)
    arguments.update(changes)
    return GaussianPort(**arguments)


# ---- FiberPort ----

@pytest.mark.parametrize("changes, error, message", [
    ({"extrusion_limits": (0, 1)}, ValueError, "The lower 'extrusion_limit' must be negative"),
    ({"extrusion_limits": (-1, 0)}, ValueError, "The upper 'extrusion_limit' must be positive"),
    ({"num_modes": 0}, ValueError, r"^Argument 'num_modes' must be positive\.$"),
    ({"added_solver_modes": -1}, ValueError, r"^Argument 'added_solver_modes' cannot be negative\.$"),
    ({"polarization": "Te"}, ValueError, FIBER_POLARIZATION),
    ({"polarization": " TE"}, ValueError, FIBER_POLARIZATION),
    ({"input_vector": (0, 0, 1e-17)}, ValueError, r"^Argument 'input_vector' must have non-negligible length\.$"),
    ({"input_vector": (0, math.nan, 1)}, ValueError, "non-negligible length"),
    ({"input_vector": (0, 0, math.inf)}, ValueError, COORDINATES),
    ({"center": (0, math.nan, 0)}, ValueError, COORDINATES),
    ({"center": (1e20, 0, 0)}, ValueError, COORDINATES),
    ({"size": (math.inf, 1)}, ValueError, COORDINATES),
    ({"extrusion_limits": (math.nan, 1)}, ValueError, COORDINATES),
    ({"center": (0, 0)}, TypeError, r"^'center' must be a sequence of 3 numbers\.$"),
    ({"cross_section": None}, TypeError,
     r"^Argument 'cross_section' must be a sequence of '\(structure, medium\)' tuples\.$"),
    ({"cross_section": [(Rectangle((0, 0), (1, 1)), SILICON), (1, 2, 3)]}, TypeError,
     r"^Argument 'cross_section\[1\]' must be a sequence with '\(structure, medium\)'\.$"),
    ({"cross_section": [(5, SILICON)]}, TypeError, r"^Argument 'cross_section\[0\]\[0\]' must be a 2D structure\.$"),
])
def test_fiber_constructor_refusals(changes, error, message):
    port = fiber()
    with pytest.raises(error, match=message):
        port.__init__(**{**dict(center=(0, 0, 0), input_vector=(0, 0, 1), size=(10, 5),
                                 extrusion_limits=(-1, 1)), **changes})
    # A failed constructor keeps the port held before.
    assert port == fiber()


def test_fiber_values_and_texts():
    port = fiber(center=(0.00025, -0.00025, 1), input_vector=(0, 0, 5), size=10 + 5j, num_modes=2,
                 polarization="te", target_neff=2.5, added_solver_modes=3)
    assert port.center.tolist() == [0.0005, 0.0, 1.0]
    assert port.input_vector.tolist() == [0.0, 0.0, 1.0]
    assert port.size.tolist() == [10.0, 5.0]
    assert (port.num_modes, port.added_solver_modes, port.polarization, port.target_neff) == (2, 3, "TE", 2.5)
    assert port.classification == "optical"
    assert str(port) == "FiberPort at (0.0005, 0, 1)"
    assert repr(port).startswith("FiberPort((0.0005, 0, 1), (0, 0, 1), size=(10, 5), extrusion_limits=(-1, 1), "
                                 "cross_section=[(Rectangle(")
    assert repr(port).endswith("num_modes=2, added_solver_modes=3, target_neff=2.5, polarization=\"TE\")")
    structure, medium = port.cross_section[0]
    assert isinstance(structure, Rectangle) and medium is SILICON


@pytest.mark.parametrize("text, shown", [(None, ""), ("", ""), ("None", ""), ("TE", "TE"), ("te", "TE"),
                                         ("TM", "TM"), ("tm", "TM")])
def test_fiber_polarization_rule(text, shown):
    assert fiber(polarization=text).polarization == shown
    port = fiber(polarization="TE")
    port.polarization = text
    assert port.polarization == shown


def test_fiber_setters_store_what_the_constructor_checks():
    port = fiber(size=(-10, 5))
    assert port.size.tolist() == [10.0, 5.0]
    port.size = (-10, 5)
    assert port.size.tolist() == [-10.0, 5.0]
    port.extrusion_limits = (0, 1)
    assert port.extrusion_limits.tolist() == [0.0, 1.0]
    port.added_solver_modes = 0
    port.num_modes = 4294967295
    for name, value in (("num_modes", 0), ("num_modes", 2**32), ("added_solver_modes", -1)):
        with pytest.raises(ValueError, match=r"^Value out of range\.$"):
            setattr(port, name, value)
    assert (port.num_modes, port.added_solver_modes) == (4294967295, 0)
    for value in (None, 0.0):
        port.target_neff = 3
        port.target_neff = value
        assert port.target_neff is None
    with pytest.raises(ValueError, match=FIBER_POLARIZATION):
        port.polarization = "Te"
    with pytest.raises(ValueError, match=FIBER_POLARIZATION):
        port.polarization = 1


@pytest.mark.parametrize("name, value, error", [
    ("center", (1, 2), TypeError),
    ("center", (math.inf, 0, 0), ValueError),
    ("input_vector", (0, 0, 0), ValueError),
    ("size", None, TypeError),
    ("extrusion_limits", (math.nan, 1), ValueError),
    ("target_neff", "x", TypeError),
    ("cross_section", [(Rectangle((0, 0), (1, 1)), SILICON), 3], TypeError),
])
def test_fiber_failed_assignment_keeps_the_value(name, value, error):
    port = fiber(center=(1, 2, 3))
    before = repr(port)
    with pytest.raises(error):
        setattr(port, name, value)
    assert repr(port) == before


def test_fiber_comparison_copies_and_ids():
    port = fiber()
    port.properties.tag = 7
    shallow, deep = port.copy(), copy.deepcopy(port)
    assert shallow == port and deep == port and copy.copy(port) == port
    assert shallow._id != port._id and shallow.properties.tag == 7
    assert shallow.cross_section[0][0] is port.cross_section[0][0]
    assert deep.cross_section[0][0] is not port.cross_section[0][0]
    assert deep.cross_section[0][1] is SILICON
    # Equality is strict; the connection match ignores the extrusion limits, not the window.
    assert fiber(extrusion_limits=(-3, 2)) != port and fiber(extrusion_limits=(-3, 2)).matches(port)
    assert fiber(size=(10, 6)) != port and not fiber(size=(10, 6)).matches(port)
    assert (port == 1) is False and (port != 1) is True
    with pytest.raises(TypeError):
        hash(port)
    with pytest.raises(TypeError):
        port < shallow  # noqa: B015


def test_fiber_matching_connection_and_reflection():
    # An axis direction: renormalising a negated tilted unit vector may move its last bit, which the
    # 1e-16 match refuses.
    port = fiber(center=(1, 2, 3), input_vector=(0, -1, 0))
    planar = Port((0, 0), 0, "Strip")
    assert port.matches(beam()) is False and port.is_connected_to(planar) is False
    with pytest.raises(TypeError, match=r"^Argument 'port' must be an instance of one of the port classes\.$"):
        port.matches(3)
    reflected = port.reflected()
    assert isinstance(reflected, FiberPort)
    assert np.allclose(reflected.input_vector, -port.input_vector)
    assert reflected.cross_section[0][0].center.tolist() == [-0.5, 0.0]
    assert port.is_connected_to(reflected) and reflected.is_connected_to(port)
    assert not port.is_connected_to(port)
    assert reflected.reflected() == port


def test_fiber_subclassing_is_refused():
    with pytest.raises(TypeError):
        type("Derived", (FiberPort,), {})


# ---- GaussianPort ----

@pytest.mark.parametrize("changes, error, message", [
    ({"waist_position": 1, "waist_distance": 1}, RuntimeError,
     r"^Only one of 'waist_position' and 'waist_distance' must be specified\.$"),
    ({"field_tolerance": 0}, ValueError, r"^Argument 'field_tolerance' must be strictly between 0 and 1\.$"),
    ({"field_tolerance": 1}, ValueError, "strictly between 0 and 1"),
    ({"field_tolerance": math.nan}, ValueError, "strictly between 0 and 1"),
    ({"waist_radius": 0}, ValueError, r"^Argument 'waist_radius' must be positive\.$"),
    ({"waist_radius": math.nan}, ValueError, r"^Argument 'waist_radius' must be positive\.$"),
    ({"waist_radius": math.inf}, ValueError, COORDINATES),
    ({"waist_position": math.inf}, ValueError, COORDINATES),
    ({"waist_distance": -1e20}, ValueError, COORDINATES),
    ({"center": (math.nan, 0, 0)}, ValueError, COORDINATES),
    ({"input_vector": (0, 0, 0)}, ValueError, "non-negligible length"),
])
def test_gaussian_constructor_refusals(changes, error, message):
    with pytest.raises(error, match=message):
        beam(**changes)


@pytest.mark.parametrize("vector, distance, position", [
    ((0, 0, 1), 2, -2), ((0, 0, -1), 2, 2), ((1, 1, 0), 2, -2), ((-1, 1, 0), 2, 2), ((0, 1, 1), 2, -2),
])
def test_waist_distance_follows_the_dominant_axis(vector, distance, position):
    port = beam(input_vector=vector, waist_distance=distance)
    assert port.waist_position == position and port.waist_distance == distance


def test_gaussian_attributes():
    port = beam(input_vector=(-1, 0.5, 0), waist_position=math.nan, polarization_angle=30)
    assert port.waist_position == 0 and port.polarization_angle == 30 and port.field_tolerance == 1e-3
    port.waist_position = 3
    assert port.waist_distance == 3
    port.waist_distance = -4
    assert port.waist_position == -4
    assert (port.num_modes, port.added_solver_modes, port.classification) == (1, 0, "optical")
    with pytest.raises(AttributeError):
        port.num_modes = 2
    port.field_tolerance = 0.5
    for name, value in (("field_tolerance", 1.0), ("waist_radius", 0), ("waist_radius", -1),
                        ("waist_position", math.nan), ("waist_distance", math.inf)):
        with pytest.raises(ValueError):
            setattr(port, name, value)
    assert (port.field_tolerance, port.waist_radius, port.waist_position) == (0.5, 2.5, -4)
    assert str(port) == "GaussianPort at (0, 0, 0)"
    assert repr(port) == ("GaussianPort((0, 0, 0), (-0.894427, 0.447214, 0), waist_radius=2.5, waist_position=-4, "
                          "polarization_angle=30, field_tolerance=0.5)")


def test_gaussian_comparison_copies_and_reflection():
    port = beam(center=(1, 2, 3), waist_position=1.5, polarization_angle=20)
    assert port == port.copy() == copy.deepcopy(port) == copy.copy(port)
    assert port.copy()._id != port._id
    looser = beam(center=(1, 2, 3), waist_position=1.5, polarization_angle=20, field_tolerance=0.1)
    assert looser != port and looser.matches(port)
    assert beam(center=(1, 2, 3), waist_position=1.5) != port
    assert port.matches(fiber()) is False and port.is_connected_to(Port((0, 0), 0, "Strip")) is False
    reflected = port.reflected()
    assert isinstance(reflected, GaussianPort)
    assert (reflected.waist_position, reflected.polarization_angle) == (-1.5, -20)
    assert (reflected.waist_radius, reflected.field_tolerance) == (port.waist_radius, port.field_tolerance)
    assert port.is_connected_to(reflected) and not port.is_connected_to(port)


def test_3d_ports_in_components_and_records(tmp_path):
    component = ext.Component("ports3d")
    ports = {"F": fiber(center=(1, 2, 3), polarization="TM", target_neff=1.5), "G": beam(waist_position=2)}
    for name, port in ports.items():
        component.add_port(port, name)
    assert component["F"] is ports["F"] and component["G"] is ports["G"]
    path = tmp_path / "ports.kvx"
    kelvara.write_kvx(path, *ports.values())
    loaded = kelvara.load_full_kvx(path)
    stored, _ = ext._import(byte_repr=ext._export(*ports.values())[1])
    for values in (loaded, stored):
        assert [type(value) for value in values] == [FiberPort, GaussianPort]
        assert list(values) == list(ports.values())
        assert [repr(value) for value in values] == [repr(port) for port in ports.values()]


def test_s_matrix_keeps_3d_port_objects():
    ports = {"g": beam(), "f": fiber(), "p": Port((0, 0), 0, "Strip"), "n": None}
    matrix = ext.SMatrix([1e14], {("g@0", "f@0"): [0.5]}, ports)
    assert matrix.ports["g"] is ports["g"] and matrix.ports["f"] is ports["f"] and matrix.ports["n"] is None
    assert isinstance(matrix.ports["p"], Port)


def test_s_matrix_equality_compares_3d_ports():
    def matrix(port):
        return ext.SMatrix([1e14], {("g@0", "g@0"): [0.5]}, {"g": port, "p": Port((0, 0), 0, "Strip")})

    assert matrix(beam()) == matrix(beam())
    assert matrix(beam()) != matrix(beam(input_vector=(0, 1, 1)))
    assert matrix(beam()) != matrix(None)
    # Planar entries are listed before 3D entries.
    assert repr(matrix(beam())).index("'p'") < repr(matrix(beam())).index("'g'")


# ---- Beam fields ----

def reference_beam(port, x, y, z, frequencies, permittivity=1.0):
    """Closed-form Gaussian beam (beam radius, wavefront curvature and Gouy phase) in user units."""
    w0, zw = port.waist_radius, port.waist_position
    v = np.asarray(port.input_vector)
    d = np.stack(np.broadcast_arrays(x, y, z), axis=-1).reshape(-1, 3) - np.asarray(port.center)
    axial = d @ v
    radial = np.sqrt(np.maximum((d * d).sum(axis=1) - axial**2, 0))
    n = math.sqrt(permittivity)
    k = 2 * np.pi * np.asarray(frequencies)[None, :] * n / 2.99792458e14
    rayleigh = k * w0**2 / 2
    delta = (axial - zw)[:, None]
    w = w0 * np.sqrt(1 + (delta / rayleigh) ** 2)
    curvature = delta / (delta**2 + rayleigh**2)
    gouy = np.arctan(delta / rayleigh) + np.arctan(zw / rayleigh)
    phase = k * (axial[:, None] + radial[:, None] ** 2 * curvature / 2) - gouy
    return (w0 / w) * np.exp(-(radial[:, None] / w) ** 2) * np.exp(1j * phase)


def test_fields_match_the_closed_form_beam():
    port = beam(center=(1, -2, 0.5), input_vector=(0.3, -0.2, 1), waist_position=3.5, waist_radius=1.7)
    rng = np.random.default_rng(5)
    points = rng.uniform(-8, 8, size=(200, 3))
    frequencies = [1.8e14, 2e14, 2.3e14]
    amplitudes, e_field, h_field, e, h = port.fields(points[:, 0], points[:, 1], points[:, 2], frequencies, 2.25)
    assert amplitudes.shape == (200, 3) and amplitudes.dtype == np.complex128
    assert np.allclose(amplitudes, reference_beam(port, points[:, 0], points[:, 1], points[:, 2], frequencies, 2.25),
                       rtol=1e-9, atol=1e-12)
    impedance = 376.73031366685353 / 1.5
    assert np.allclose(e_field, 2 / 1.7 * math.sqrt(impedance / math.pi)) and np.allclose(h_field, e_field / impedance)
    v = port.input_vector
    assert np.isclose(np.linalg.norm(e), 1) and np.isclose(e @ v, 0) and np.allclose(h, np.cross(v, e))


@pytest.mark.parametrize("vector, angle, e, h", [
    ((0, 0, 1), 0, (1, 0, 0), (0, 1, 0)),
    ((1, 0, 0), 0, (0, 1, 0), (0, 0, 1)),
    ((0, 0, 1), 90, (0, 1, 0), (-1, 0, 0)),
    ((0, -1, 0), 0, (1, 0, 0), (0, 0, 1)),
])
def test_polarization_vectors(vector, angle, e, h):
    _, _, _, e_vector, h_vector = beam(input_vector=vector, polarization_angle=angle).fields(0, 0, 0, 2e14)
    assert np.allclose(e_vector, e, atol=1e-15) and np.allclose(h_vector, h, atol=1e-15)


def test_fields_at_the_center_and_point_counts():
    amplitudes = beam().fields(0, 0, 0, [1e14, 2e14])[0]
    assert np.allclose(amplitudes, 1)
    port = beam(waist_position=10)
    value = port.fields(0, 0, 0, 2e14)[0][0, 0]
    k = 2 * math.pi * 2e14 / 2.99792458e14
    width = 2.5 * math.sqrt(1 + (10 / (k * 2.5**2 / 2)) ** 2)
    assert np.isclose(value.real, 2.5 / width) and abs(value.imag) < 1e-12
    assert beam().fields((0, 1, 2), 0, 0, [1e14, 2e14])[0].shape == (3, 2)
    assert beam().fields(0, (0, 1, 2), 5, 1e14)[0].shape == (3, 1)
    with pytest.raises(RuntimeError, match=r"^Arguments 'x', 'y', and 'z' must have the same size\.$"):
        beam().fields((0, 1, 2), 0, (0, 0), 1e14)
    for x, y, z, name in (((), 0, 0, "x"), (0, [], 0, "y"), (0, 0, np.array([]), "z")):
        with pytest.raises(RuntimeError, match=rf"^Argument '{name}' cannot be empty\.$"):
            beam().fields(x, y, z, 1e14)
    with pytest.raises(RuntimeError, match=r"^Argument 'frequencies' cannot be empty\.$"):
        beam().fields(0, 0, 0, [])
    with pytest.raises(RuntimeError, match=r"^Arguments 'frequency' and 'medium' must have the same size\.$"):
        beam().fields(0, 0, 0, [1e14, 2e14], medium=[1, 2, 3])


def test_fields_take_a_solver_medium():
    a = beam().fields(1, 0.5, 4, [2e14], medium=zentrel.Medium(permittivity=2.25))
    b = beam().fields(1, 0.5, 4, [2e14], medium=[2.25])
    assert np.allclose(a[0], b[0]) and np.allclose(a[1], b[1])


@pytest.mark.parametrize("distance", [0, 20])
def test_beam_carries_unit_power(distance):
    port = beam(waist_radius=2.0)
    extent, count = 12 + distance * 0.3, 301
    grid = np.linspace(-extent, extent, count)
    x, y = np.meshgrid(grid, grid, indexing="ij")
    amplitudes, e_field, _, _, _ = port.fields(x.ravel(), y.ravel(), distance, 2e14)
    power = (np.abs(amplitudes[:, 0] * e_field[0]) ** 2).sum() * (grid[1] - grid[0]) ** 2 / (2 * 376.73031366685353)
    assert power == pytest.approx(1, rel=1e-6)


@pytest.mark.parametrize("kind", [FiberPort, GaussianPort])
def test_uninitialised_ports_refuse_cleanly(kind):
    arguments = {"matches": (beam(),), "is_connected_to": (beam(),), "fields": (0, 0, 0, 1e14),
                 "to_zentrel_monitor": ([1e14], "m"),
                 "to_zentrel_source": ([1e14],), "to_zentrel_mode_solver": ([1e14],), "__deepcopy__": ({},)}
    if kind is GaussianPort:
        arguments["_axis_aligned_properties"] = ([1e14],)
    port = kind.__new__(kind)
    for name in dir(kind):
        if name.startswith("__") and name not in arguments and name != "__copy__":
            continue
        attribute = getattr(kind, name)
        with pytest.raises(RuntimeError, match="object is not initialized"):
            value = getattr(port, name)
            if callable(attribute):
                value(*arguments.get(name, ()))
    with pytest.raises(RuntimeError):
        repr(port)
    with pytest.raises(RuntimeError):
        port.center = (0, 0, 0)


@pytest.mark.filterwarnings("ignore:Setting default technology")
def test_placements_leaving_the_coordinate_range_raise():
    # Near the top of the range, a placement that moves or magnifies the port past it raises the
    # planar transforms' error instead of clamping the center.
    leaf = kelvara.Component("leaf")
    leaf.add_port(beam(center=(9e13, 0, 0)), "F")
    message = "^The transformed coordinates are outside the coordinate range.$"
    for placed in (kelvara.Reference(leaf, (5e12, 0)), kelvara.Reference(leaf, scaling=2)):
        with pytest.raises(RuntimeError, match=message):
            placed.get_ports("F")
        with pytest.raises(RuntimeError, match=message):
            placed.get_ports()
        with pytest.raises(RuntimeError, match=message):
            placed["F"]
        with pytest.raises(RuntimeError, match=message):
            kelvara.Component("top").add(placed).query("leaf", "F")
    # In range it still places as before.
    (port,) = kelvara.Reference(leaf, (-5e12, 0)).get_ports("F")
    assert port.center[0] == pytest.approx(8.5e13)
