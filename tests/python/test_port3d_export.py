"""Solver export of 3D ports and port specifications, and the mode-solver refinement helpers,
checked against the keyword tables the solver stand-in records."""

import math
import warnings

import numpy as np
import pytest
import zentrel
from scipy.spatial.transform import Rotation

import kelvara
from kelvara import extension as ext

FiberPort, GaussianPort, Rectangle = ext.FiberPort, ext.GaussianPort, ext.Rectangle
CORE = zentrel.Medium(permittivity=12.25)
CLAD = zentrel.Medium(permittivity=2.25)
LOWER_WARNING = "FiberPort lower extrusion limit is too high to build an axis aligned mode solver."
UPPER_WARNING = "FiberPort upper extrusion limit is too small to build an axis aligned mode solver."


def tilted(theta, phi):
    t, p = math.radians(theta), math.radians(phi)
    return (math.sin(t) * math.cos(p), math.sin(t) * math.sin(p), math.cos(t))


def fiber(vector=(0, 0, 1), **changes):
    arguments = dict(center=(1, 2, 3), input_vector=vector, size=(10, 5), extrusion_limits=(-100, 100),
                     cross_section=[(Rectangle((1, 0), (3, 1)), CORE)])
    arguments.update(changes)
    return FiberPort(**arguments)


def technology(background=CLAD, extrusions=()):
    return ext.Technology("T", "1", {}, list(extrusions), {}, background)


def expected_fiber_plane(vector, size):
    """Axis, direction, angles, plane size and shortest extrusion computed independently."""
    v = np.asarray(vector, dtype=float) / np.linalg.norm(vector)
    magnitudes = np.abs(v)
    axis = 0 if magnitudes[0] >= magnitudes[1] and magnitudes[0] >= magnitudes[2] else (
        1 if magnitudes[1] > magnitudes[0] and magnitudes[1] >= magnitudes[2] else 2)
    s = v[axis]
    first, second = [i for i in range(3) if i != axis]
    theta = phi = 0.0
    if math.hypot(v[first], v[second]) >= 1e-16:
        theta = math.degrees(math.acos(abs(s)))
        phi = math.degrees(math.atan2(v[second], v[first])) + (180 if s < 0 else 0)
    frame = Rotation.from_euler("xz", [math.degrees(math.acos(v[2])), math.degrees(math.atan2(v[0], -v[1]))],
                                degrees=True)
    corners = frame.apply([[size[0], size[1], 0], [size[0], -size[1], 0]])
    ratios = corners[:, axis] / s
    projected = corners - ratios[:, None] * v
    plane = np.abs(projected).max(axis=0)
    plane[axis] = 0
    return "+" if s > 0 else "-", theta, phi, plane, round(np.abs(ratios).max(), 5), frame


@pytest.mark.parametrize("vector, direction, theta, phi", [
    ((0, 0, 1), "+", 0, 0),
    ((0, 0, -1), "-", 0, 0),
    ((1, 0, 0), "+", 0, 0),
    ((-1, 0, 0), "-", 0, 0),
    (tilted(10, 0), "+", 10, 0),
    (tilted(10, 45), "+", 10, 45),
    ((0.2, -1, 0.1), "-", None, None),
])
def test_fiber_axis_aligned_properties(vector, direction, theta, phi):
    port = fiber(vector)
    center, size, found_direction, found_theta, found_phi, extrusion = port._axis_aligned_properties()
    reference = expected_fiber_plane(port.input_vector, (10, 5))
    assert center.tolist() == [1, 2, 3] and found_direction == direction == reference[0]
    assert found_theta == pytest.approx(reference[1], abs=1e-9) and found_phi == pytest.approx(reference[2], abs=1e-9)
    if theta is not None:
        assert found_theta == pytest.approx(theta, abs=1e-9) and found_phi == pytest.approx(phi, abs=1e-9)
    assert np.allclose(size, reference[3], atol=1e-9)
    assert extrusion == pytest.approx(reference[4], abs=1e-5)


def test_fiber_structures_follow_the_port_frame():
    for vector in ((0, 0, 1), tilted(10, 0), (0.3, -0.8, 0.5)):
        port = fiber(vector)
        (structure,) = port.to_zentrel_structures()
        assert structure.medium is CORE
        geometry = structure.geometry
        assert isinstance(geometry, zentrel.Transformed)
        assert geometry.geometry.center == (2.0, 0.5, 0.0)
        assert geometry.geometry.size == pytest.approx((2.0, 1.0, 200.0))
        frame = expected_fiber_plane(port.input_vector, (10, 5))[5]
        expected = np.eye(4)
        expected[:3, :3] = frame.as_matrix()
        expected[:3, 3] = (1, 2, 3)
        assert np.allclose(geometry.transform, expected, atol=1e-12)
    # Along +z the cross-section is turned by 180 degrees about the port axis.
    transform = fiber((0, 0, 1), center=(0, 0, 0)).to_zentrel_structures()[0].geometry.transform
    assert np.allclose(transform[:3, :3], np.diag([-1, -1, 1]), atol=1e-12)
    assert fiber(cross_section=[]).to_zentrel_structures() == []


def test_extrusion_limit_warnings():
    port = fiber(tilted(10, 0), size=(10, 10), extrusion_limits=(-0.01, 0.01))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        port.to_zentrel_structures()
    assert [str(w.message).split(" Structures")[0] for w in caught] == [LOWER_WARNING, UPPER_WARNING]
    assert all(w.category is RuntimeWarning for w in caught)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fiber(tilted(10, 0), size=(10, 10)).to_zentrel_structures()
        with pytest.raises(RuntimeWarning, match=LOWER_WARNING):
            port.to_zentrel_structures()


def test_fiber_monitor_and_mode_spec():
    frequencies = np.array([1.9e14, 2e14])
    port = fiber(tilted(10, 0), num_modes=2, added_solver_modes=1, polarization="TE", target_neff=2.1)
    monitor = port.to_zentrel_monitor(frequencies, "m")
    assert isinstance(monitor, zentrel.ModeMonitor) and monitor.freqs is frequencies and monitor.name == "m"
    assert monitor.store_fields_direction == "+" and monitor.center == (1.0, 2.0, 3.0)
    assert monitor.size[2] == 0
    spec = monitor.mode_spec
    assert (spec.num_modes, spec.target_neff, spec.precision) == (3, 2.1, "double")
    assert spec.sort_spec == zentrel.ModeSortSpec(filter_key="TE_fraction", filter_reference=0.5)
    assert spec.angle_theta == pytest.approx(math.radians(10)) and spec.angle_phi == 0
    assert spec.group_index_step is False and spec.angle_rotation is False
    assert port.to_zentrel_monitor([2e14], "m", use_angle_rotation=True).mode_spec.angle_rotation is True
    assert fiber(tilted(10, 45)).to_zentrel_monitor([2e14], "m", True, technology()).mode_spec.angle_rotation is False
    assert fiber().to_zentrel_monitor([2e14], "m", True, technology()).mode_spec.angle_rotation is False
    assert fiber(polarization="tm").to_zentrel_monitor([2e14], "m", technology=technology()).mode_spec.sort_spec == \
        zentrel.ModeSortSpec(filter_key="TM_fraction", filter_reference=0.5)
    # The mode count is formed without 32-bit wrap.
    big = fiber(target_neff=1)
    big.num_modes = big.added_solver_modes = 4294967295
    assert big.to_zentrel_monitor([2e14], None).mode_spec.num_modes == 8589934590


def test_fiber_default_target_index():
    assert fiber().to_zentrel_monitor([2e14], "m", technology=technology()).mode_spec.target_neff == 3.5
    below_one = technology(zentrel.Medium(permittivity=0.5))
    assert fiber(cross_section=[]).to_zentrel_monitor([2e14], "m", technology=below_one).mode_spec.target_neff == 1
    electrical = technology({"optical": CLAD, "electrical": zentrel.Medium(permittivity=20.25)})
    assert fiber(cross_section=[]).to_zentrel_monitor([1e12], "m", technology=electrical).mode_spec.target_neff == 4.5
    with pytest.raises(TypeError, match="Argument 'technology' must be a Technology instance or None."):
        fiber().to_zentrel_monitor([2e14], "m", technology=3)


def test_fiber_source():
    port = fiber(num_modes=2, added_solver_modes=3, target_neff=2)
    source = port.to_zentrel_source([1.9e14, 1.91e14], 1, "s")
    assert isinstance(source, zentrel.ModeSource)
    assert (source.mode_index, source.num_freqs, source.name, source.direction) == (1, 1, "s", "+")
    centre = (1.9e14 + 1.91e14) / 2
    assert source.source_time == zentrel.GaussianPulse.from_frequency_range(fmin=0.99 * centre, fmax=1.01 * centre)
    assert port.to_zentrel_source([2e14]).name is None
    for index in (2, -1):
        with pytest.raises(ValueError, match=r"^Argument 'mode_index' out of range 0 - 1\.$"):
            port.to_zentrel_source([2e14], index)
    with pytest.raises(ValueError, match=r"^Frequencies must be positive\.$"):
        port.to_zentrel_source([2e14, 0])


@pytest.mark.parametrize("method, error", [
    ("to_zentrel_mode_solver", ValueError), ("to_zentrel_monitor", RuntimeError), ("to_zentrel_source", RuntimeError),
])
def test_empty_frequencies(method, error):
    arguments = ([], "m") if method == "to_zentrel_monitor" else ([],)
    message = "At least 1 frequency value required." if error is ValueError else "Argument 'frequencies' cannot be empty."
    with pytest.raises(error, match=f"^{message}$"):
        getattr(fiber(), method)(*arguments)


def test_fiber_mode_solver():
    frequencies = [1.5e14, 2e14]
    port = fiber(tilted(10, 0), target_neff=2)
    solver = port.to_zentrel_mode_solver(frequencies, mesh_refinement=12, group_index=True,
                                         technology=technology(), use_angle_rotation=True)
    assert isinstance(solver, zentrel.plugins.mode.ModeSolver)
    assert solver.freqs is frequencies and solver.direction == "+"
    assert solver.mode_spec.group_index_step is True and solver.mode_spec.angle_rotation is True
    plane = solver.plane
    assert plane.center == (1.0, 2.0, 3.0) and plane.size[2] == 0
    simulation = solver.simulation
    assert simulation.medium is CLAD and simulation.run_time == 1e-12 and simulation.center == plane.center
    assert simulation.size == pytest.approx((plane.size[0], plane.size[1], (plane.size[0] + plane.size[1]) / 2))
    assert simulation.structures == port.to_zentrel_structures()
    assert simulation.grid_spec == zentrel.GridSpec(wavelength=2.99792458e14 / 2e14, min_steps_per_wvl=12.0,
                                                    min_steps_per_sim_size=12.0)
    assert port.to_zentrel_mode_solver([2e14], technology=technology()).simulation.grid_spec.min_steps_per_wvl == 20


@pytest.mark.parametrize("frequencies, refinement, message", [
    ([0.0], None, "Frequencies must be positive."),
    ([2e14, -1e14], None, "Frequencies must be positive."),
    ([2e14, math.nan], None, "Frequencies must be positive."),
    ([2e14], 0, "Argument 'mesh_refinement' must be positive."),
    ([2e14], -3, "Argument 'mesh_refinement' must be positive."),
    ([2e14], math.nan, "Argument 'mesh_refinement' must be positive."),
    ([2e14], math.inf, "Argument 'mesh_refinement' must be positive."),
])
def test_mode_solver_refuses_bad_values(frequencies, refinement, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        fiber().to_zentrel_mode_solver(frequencies, refinement, technology=technology())


def test_mode_solver_needs_a_background_medium():
    with pytest.raises(RuntimeError, match="^Missing base model.$"):
        fiber(target_neff=2).to_zentrel_mode_solver([1e12], technology=technology(background={}))


# ---- Gaussian ports ----

@pytest.mark.parametrize("vector, position, distance", [((0, 0, 1), 5, -5), ((0, 0, -1), 5, 5), ((-1, 0.2, 0), -2, -2)])
def test_gaussian_monitor_and_source(vector, position, distance):
    port = GaussianPort((1, 2, 3), vector, 2.5, waist_position=position, polarization_angle=30)
    frequencies = [2e14]
    monitor = port.to_zentrel_monitor(frequencies, "g", medium=2.25)
    assert isinstance(monitor, zentrel.GaussianOverlapMonitor)
    assert monitor.freqs is frequencies and monitor.name == "g" and monitor.center == (1.0, 2.0, 3.0)
    assert monitor.waist_distance == distance and monitor.waist_radius == 2.5
    assert monitor.pol_angle == pytest.approx(math.radians(30))
    center, size, direction, theta, phi = port._axis_aligned_properties(frequencies, 2.25)
    assert monitor.size == tuple(size) and monitor.angle_theta == pytest.approx(math.radians(theta))
    source = port.to_zentrel_source(frequencies, medium=2.25)
    assert isinstance(source, zentrel.GaussianBeam) and source.name is None and source.direction == direction
    assert (source.size, source.waist_distance, source.num_freqs) == (monitor.size, distance, 1)
    with pytest.raises(RuntimeError, match="^Argument 'frequencies' cannot be empty.$"):
        port.to_zentrel_source([])


def test_gaussian_plane_size():
    port = GaussianPort((0, 0, 0), (0, 0, 1), 2.5)
    center, size, direction, theta, phi = port._axis_aligned_properties([1e14, 2e14])
    edge = 2 * 2.5 * math.sqrt(math.log(1000))
    assert size.tolist() == pytest.approx([edge, edge, 0]) and (direction, theta, phi) == ("+", 0, 0)
    # A tilt grows the footprint along its azimuth.
    tilted_size = GaussianPort((0, 0, 0), tilted(20, 0), 2.5)._axis_aligned_properties([2e14])[1]
    assert tilted_size[0] > edge and tilted_size[1] == pytest.approx(edge) and tilted_size[2] == 0


# ---- Port specifications ----

def spec(target_neff=None, limits=(0, 0.22)):
    return ext.PortSpec("s", 1, limits, target_neff=target_neff)


def extrusion(medium, limits):
    return ext.ExtrusionSpec(ext.MaskSpec((1, 0)), medium, limits)


def test_port_spec_target_neff():
    assert spec(2.5)._target_neff([2e14], technology=3) == 2.5
    media = technology(CLAD, [extrusion(zentrel.Medium(permittivity=12.1104), (0, 0.22)),
                              extrusion(zentrel.Medium(permittivity=30), (-2, -1))])
    assert spec()._target_neff([2e14], media) == pytest.approx(3.48)
    assert spec()._target_neff(np.array([2e14]), technology(zentrel.Medium(permittivity=0.5))) == 1.0
    touching = technology(CLAD, [extrusion(zentrel.Medium(permittivity=16), (-1, 0))])
    assert spec()._target_neff([2e14], touching) == 4
    electrical = {"optical": CLAD, "electrical": zentrel.Medium(permittivity=25)}
    both = technology(CLAD, [extrusion(electrical, (0, 1))])
    assert spec()._target_neff([1e12, 2e14], both) == 5 and spec()._target_neff([2e14], both) == 1.5
    lossy = technology(CLAD, [extrusion(zentrel.LossyMetalMedium(permittivity=9), (0, 1))])
    assert spec()._target_neff([1e14, 2e14], lossy) == 3
    with pytest.raises(TypeError, match="^'frequencies' cannot be 'None'.$"):
        spec()._target_neff(None)


class OddMedium(zentrel.Medium):
    """A medium whose diagonal comes back in the given form."""

    _fields = zentrel.Medium._fields

    def eps_diagonal_numerical(self, frequency):
        return type(self).diagonal


@pytest.mark.parametrize("diagonal, result", [
    ((9, 4, 1), 3.0),
    ([np.array([1.0, 16.0]), 2.0, 1.0], 4.0),
    ((math.nan, 4.0, 1.0), 2.0),
])
def test_max_media_index_reads_each_form(diagonal, result):
    OddMedium.diagonal = diagonal
    assert spec()._target_neff([2e14], technology(OddMedium())) == result


class Entry:
    def __init__(self, real):
        self.real = real


@pytest.mark.parametrize("diagonal, error, message", [
    ((Entry(None), 1, 1), TypeError, r"^'permittivity' cannot be 'None'\.$"),
    ((Entry(["x"]), 1, 1), RuntimeError, r"^Error parsing item 'permittivity\[0\]'\.$"),
    (("x", 1, 1), AttributeError, "real"),
    (3, TypeError, "sequence"),
])
def test_max_media_index_refusals(diagonal, error, message):
    OddMedium.diagonal = diagonal
    with pytest.raises(error, match=message):
        spec()._target_neff([2e14], technology(OddMedium()))


def test_port_spec_to_zentrel_goes_through_a_port():
    solver = spec(2.0, limits=(-1, 1)).to_zentrel([2e14], use_angle_rotation=True)
    assert isinstance(solver, zentrel.plugins.mode.ModeSolver)
    with pytest.raises(RuntimeError, match="Mode solving for 1D ports is not supported."):
        spec(2.0, limits=(0.2, 0.2)).to_zentrel([2e14])


def test_port_spec_solver_methods_call_the_port_methods():
    # The temporary port's own method handles (or refuses) the arguments.
    if not hasattr(ext.Port, "to_zentrel_mode_solver"):
        with pytest.raises(AttributeError, match="to_zentrel_mode_solver"):
            spec().to_zentrel([2e14])
    if not hasattr(ext.Port, "to_zentrel_impedance_calculator"):
        with pytest.raises(AttributeError, match="to_zentrel_impedance_calculator"):
            spec().to_zentrel_impedance_calculator()


# ---- Refinement helpers ----

@pytest.mark.parametrize("refinement, scale", [(6, 1 / 1.4 + 1.1), (0, 1 / 1.4 + 1.1), (20, 1 / 7 + 1.1), (30, 1.2)])
def test_auto_scale_from_refinement(refinement, scale):
    assert ext._auto_scale_from_refinement(refinement) == pytest.approx(scale)


@pytest.mark.parametrize("refinement, steps", [(20, 6), (4, 2), (100, 150), (math.nan, 2), (1e12, None),
                                               (1e30, None)])
def test_layer_steps_from_refinement(refinement, steps):
    assert ext._layer_steps_from_refinement(refinement) == steps


@pytest.mark.parametrize("function, arguments, error, message", [
    (ext._auto_scale_from_refinement, (), RuntimeError, r"^Expected 1 positional argument\.$"),
    (ext._layer_steps_from_refinement, (1, 2), RuntimeError, r"^Expected 1 positional argument\.$"),
    (ext._layer_steps_from_refinement, ("x",), TypeError, ""),
    (ext._make_layer_refinement_spec, (1, 2), RuntimeError, r"^Expected 3 positional arguments\.$"),
    (ext._make_layer_refinement_spec, (1, 2, "optical"), TypeError,
     r"^Argument 0 must be an ExtrusionSpec instance\.$"),
    (ext._make_layer_refinement_spec, (extrusion(CLAD, (0, 1)), 2, "Optical"), ValueError,
     r"^Argument 2 must be 'optical' or 'electrical'\.$"),
    (ext._make_layer_refinement_spec, (extrusion(CLAD, (0, 1)), "2", "optical"), TypeError, ""),
    (ext._make_layer_refinement_spec, (extrusion({"electrical": CLAD}, (0, 1)), 2, "optical"), RuntimeError,
     r"^Invalid medium type for extrusion specification\.$"),
])
def test_refinement_helper_refusals(function, arguments, error, message):
    with pytest.raises(error, match=message or None):
        function(*arguments)


def test_layer_refinement_spec():
    dielectric = ext._make_layer_refinement_spec(extrusion(CLAD, (0, 0.22)), 0, "optical")
    assert dielectric.bounds == pytest.approx((0, 0.22))
    assert dielectric == zentrel.LayerRefinementSpec(
        axis=2, bounds=dielectric.bounds, bounds_snapping="lower", corner_finder=zentrel.CornerFinderSpec(medium="dielectric"),
        corner_refinement=zentrel.GridRefinement(num_cells=2), refinement_inside_sim_only=False)
    for medium, classification in ((zentrel.PEC, "optical"), (zentrel.LossyMetalMedium(), "optical"),
                                   ({"optical": CLAD, "electrical": zentrel.PEC}, "electrical")):
        metal = ext._make_layer_refinement_spec(extrusion(medium, (1, 1.5)), 3, classification)
        assert metal.bounds_snapping == "bounds" and metal.min_steps_along_axis == pytest.approx(2.9)
        assert metal.corner_finder == zentrel.CornerFinderSpec(medium="metal")
        assert metal.corner_refinement.dl == pytest.approx(2 * 0.5 / 3) and metal.corner_refinement.num_cells == 2
    # Electrical falls back to the optical medium.
    assert ext._make_layer_refinement_spec(extrusion(CLAD, (0, 1)), 3, "electrical").bounds_snapping == "lower"


# ---- Layout cells ----

def test_layout_classification_is_checked_before_the_file(tmp_path):
    with pytest.raises(ValueError, match=r"^Argument 'classification' must be one of 'electrical' or 'optical'\.$"):
        ext.zentrel_structures_from_layout(tmp_path / "missing.gds", classification="thermal")
    with pytest.raises(TypeError, match="Argument 'technology' must be a Technology instance or None."):
        ext.zentrel_structures_from_layout(tmp_path / "missing.gds", technology=3)
    with pytest.raises(RuntimeError):
        ext.zentrel_structures_from_layout(tmp_path / "missing.gds")


def write_gds(path, names, references=()):
    gdstk = pytest.importorskip("gdstk")
    library = gdstk.Library(unit=1e-6, precision=1e-11)
    cells = {name: library.new_cell(name) for name in names}
    for cell in cells.values():
        cell.add(gdstk.rectangle((0, 0), (2, 0.5), layer=2))
    for parent, child in references:
        cells[parent].add(gdstk.Reference(cells[child]))
    library.write_gds(path)
    return path


@pytest.mark.parametrize("names, references, chosen, warns", [
    (["main"], [], "main", False),
    (["_aux", "main"], [], "main", True),
    (["_a", "$b"], [], None, True),
    (["top", "child"], [("top", "child")], "top", False),
])
def test_layout_top_cell(tmp_path, names, references, chosen, warns):
    path = write_gds(tmp_path / "chip.gds", names, references)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        structures = ext.zentrel_structures_from_layout(path, technology=kelvara.basic_technology())
    messages = [str(w.message) for w in caught if "Multiple top-level cells" in str(w.message)]
    assert bool(messages) == warns and structures
    if warns and chosen:
        assert messages == [f"Multiple top-level cells found. Loading '{chosen}'. Specify 'cell_name' to select a "
                            "specific cell."]
    assert all(isinstance(s, zentrel.Structure) for s in structures)


def test_layout_unknown_cell_gives_no_structures(tmp_path):
    path = write_gds(tmp_path / "chip.gds", ["main"])
    assert ext.zentrel_structures_from_layout(path, technology=kelvara.basic_technology(), cell_name="other") == []
