"""Solver export of planar ports, checked against what the solver stand-in records: the expected
keywords are computed here from the port geometry."""

import math
import warnings

import numpy as np
import pytest
import zentrel

from kelvara import extension as ext

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")

CORE = zentrel.Medium(permittivity=12.25)
CLAD = zentrel.Medium(permittivity=2.25)
LIMITS_ERROR = ("^Port specification must have different lower and upper 'limits' to represent a 2D cross-section. "
                "Mode solving for 1D ports is not supported.$")
C = 2.99792458e14


def technology(extrusions=(), background=CLAD):
    return ext.Technology("T", "1", {}, list(extrusions), {}, background)


def optical_spec(**changes):
    arguments = dict(description="wg", width=2, limits=(-0.5, 0.5), target_neff=2.5,
                     path_profiles=[(0.5, 0, (2, 0))])
    arguments.update(changes)
    return ext.PortSpec(**arguments)


def port(direction=0, bend_radius=0, spec=None, center=(1, 2)):
    return ext.Port(center, direction, spec or optical_spec(), bend_radius=bend_radius)


def expected_view(direction, width, limits, center):
    """Axis, direction sign, theta, phi, centre and size of the port as an axis-aligned plane."""
    c, s = math.cos(math.radians(direction)), math.sin(math.radians(direction))
    axis = 0 if abs(c) + 1e-8 >= abs(s) else 1
    sign = "+" if (c, s)[axis] > 0 else "-"
    reduced = direction - 90 * (axis + (2 if sign == "-" else 0))
    reduced = (reduced + 180) % 360 - 180
    theta = abs(reduced)
    phi = (0 if reduced >= 0 else 180) if axis == 0 else (180 if reduced >= 0 else 0)
    size = [0.0, 0.0, limits[1] - limits[0]]
    size[1 - axis] = round(width * 1e5 / math.cos(math.radians(reduced))) / 1e5
    return axis, sign, theta, phi, (center[0], center[1], (limits[0] + limits[1]) / 2), size


@pytest.mark.parametrize("direction, radius, expected_radius", [
    (0, 0, None), (0, 5, -5.0), (180, 5, 5.0), (90, 5, 5.0), (270, 5, -5.0), (30, 2, -2.0), (120, 3, 3.0),
])
@pytest.mark.parametrize("rotation", [False, True])
def test_mode_spec_keywords(direction, radius, expected_radius, rotation):
    p = port(direction, radius)
    monitor = p.to_zentrel_monitor([2e14], "m", use_angle_rotation=rotation)
    axis, sign, theta, phi, center, size = expected_view(direction, 2, (-0.5, 0.5), (1, 2))
    spec = monitor.mode_spec
    rotated = rotation and theta % 360 != 0 and phi % 90 == 0
    assert spec == zentrel.ModeSpec(
        num_modes=1, target_neff=2.5, sort_spec=zentrel.ModeSortSpec(), angle_theta=spec.angle_theta,
        angle_phi=spec.angle_phi, bend_axis=1, bend_radius=expected_radius,
        num_pml=(0, 0) if radius == 0 else (12, 12), group_index_step=False, angle_rotation=rotated,
        precision="double")
    assert spec.angle_theta == pytest.approx(math.radians(theta)) and spec.angle_phi == pytest.approx(math.radians(phi))
    assert monitor.store_fields_direction == sign and monitor.name == "m"
    assert monitor.center == pytest.approx(center) and monitor.size == pytest.approx(size)


def test_direction_30_rotates():
    spec = port(30).to_zentrel_monitor([2e14], "m", use_angle_rotation=True).mode_spec
    assert spec.angle_theta == pytest.approx(math.pi / 6) and spec.angle_phi == 0 and spec.angle_rotation is True
    assert port(0).to_zentrel_monitor([2e14], "m", use_angle_rotation=True).mode_spec.angle_rotation is False


@pytest.mark.parametrize("polarization, sort_spec", [
    (None, zentrel.ModeSortSpec()),
    ("TE", zentrel.ModeSortSpec(filter_key="TE_fraction", filter_reference=0.5)),
    ("TM", zentrel.ModeSortSpec(filter_key="TM_fraction", filter_reference=0.5)),
])
def test_sort_spec_and_mode_count(polarization, sort_spec):
    p = port(spec=optical_spec(polarization=polarization, num_modes=2, added_solver_modes=3))
    source = p.to_zentrel_source([2e14], mode_index=1)
    assert source.mode_spec.sort_spec == sort_spec and source.mode_spec.num_modes == 5
    # Added solver modes do not widen the index range.
    with pytest.raises(ValueError, match=r"^Argument 'mode_index' out of range 0 - 1\.$"):
        p.to_zentrel_source([2e14], mode_index=2)
    with pytest.raises(ValueError, match=r"^Argument 'mode_index' out of range 0 - 1\.$"):
        p.to_zentrel_source([2e14], mode_index=-1)


def expected_pulse(frequencies):
    fmin, fmax = min(frequencies), max(frequencies)
    centre, band = (fmin + fmax) / 2, fmax - fmin
    f = band / centre
    if any(x < 6e12 for x in frequencies):
        count = math.trunc(1 + 2.5 * (1 - 1 / (3 * f * f + 1)))
    else:
        count = math.trunc(1 + 5 * (1 - 1 / (8 * f + 1)))
    if band < 0.02 * centre:
        fmin, fmax = 0.99 * centre, 1.01 * centre
    return zentrel.GaussianPulse.from_frequency_range(fmin, fmax), count


@pytest.mark.parametrize("frequencies", [[2e14], [1.9e14, 2.1e14], np.linspace(1e14, 3e14, 5), [1e9, 5e9]])
def test_source_keywords(frequencies):
    p = port(90, spec=optical_spec(target_neff=None))
    source = p.to_zentrel_source(frequencies, name="src", technology=technology())
    pulse, count = expected_pulse(list(frequencies))
    assert source.source_time == pulse and source.num_freqs == count
    assert source.direction == "+" and source.mode_index == 0 and source.name == "src"
    assert source.center == pytest.approx((1, 2, 0)) and source.size == pytest.approx((2, 0, 1))
    # Without a target index of its own, the largest index of the media around the port.
    assert source.mode_spec.target_neff == pytest.approx(1.5)


def test_monitor_keeps_the_frequencies_object():
    frequencies = np.array([1.5e14, 2e14])
    assert port().to_zentrel_monitor(frequencies, "m").freqs is frequencies
    assert port().to_zentrel_mode_solver(frequencies, technology=technology()).freqs is frequencies


@pytest.mark.parametrize("method, arguments", [
    ("to_zentrel_source", ()),
    ("to_zentrel_monitor", ("bad",)),
    ("to_zentrel_mode_solver", ([], "x", 1, 2, 3, 4)),
])
def test_limits_are_checked_before_the_arguments(method, arguments):
    flat = port(spec=optical_spec(limits=(0.2, 0.2)))
    with pytest.raises(RuntimeError, match=LIMITS_ERROR):
        getattr(flat, method)(*arguments)


@pytest.mark.parametrize("method, error, message", [
    ("to_zentrel_source", RuntimeError, r"^Argument 'frequencies' cannot be empty\.$"),
    ("to_zentrel_monitor", RuntimeError, r"^Argument 'frequencies' cannot be empty\.$"),
    ("to_zentrel_mode_solver", ValueError, r"^At least 1 frequency value required\.$"),
])
def test_empty_frequencies(method, error, message):
    arguments = ([], "m") if method == "to_zentrel_monitor" else ([],)
    with pytest.raises(error, match=message):
        getattr(port(), method)(*arguments)


@pytest.mark.parametrize("frequencies, refinement, message", [
    ([0], None, r"^Frequencies must be positive\.$"),
    ([2e14, -1e14], None, r"^Frequencies must be positive\.$"),
    ([math.nan], None, r"^Frequencies must be positive\.$"),
    ([2e14], 0, r"^Argument 'mesh_refinement' must be positive\.$"),
    ([2e14], -3, r"^Argument 'mesh_refinement' must be positive\.$"),
    ([2e14], math.inf, r"^Argument 'mesh_refinement' must be positive\.$"),
    ([2e14], math.nan, r"^Argument 'mesh_refinement' must be positive\.$"),
])
def test_mode_solver_refuses_bad_values(frequencies, refinement, message):
    with pytest.raises(ValueError, match=message):
        port().to_zentrel_mode_solver(frequencies, mesh_refinement=refinement, technology=technology())


def extrusion(medium, limits, layer=(2, 0)):
    return ext.ExtrusionSpec(ext.MaskSpec(layer), medium, limits)


@pytest.mark.parametrize("direction", [0, 90, 180])
def test_optical_mode_solver(direction):
    core = extrusion(CORE, (-0.1, 0.1))
    far = extrusion(CORE, (3, 4))
    touching = extrusion(CLAD, (0.5, 0.7))
    solver = port(direction).to_zentrel_mode_solver([1.5e14, 2e14], mesh_refinement=10, group_index=True,
                                                     technology=technology([core, far, touching]))
    axis, sign, theta, phi, center, size = expected_view(direction, 2, (-0.5, 0.5), (1, 2))
    assert solver.direction == sign and solver.mode_spec.group_index_step is True
    assert solver.plane == zentrel.Box(center=solver.plane.center, size=solver.plane.size)
    assert solver.plane.center == pytest.approx(center) and solver.plane.size == pytest.approx(size)
    simulation = solver.simulation
    thickness = min(size[1 - axis], size[2]) / 2
    expected_size = list(size)
    expected_size[axis] = thickness
    assert simulation.size == pytest.approx(expected_size) and simulation.center == pytest.approx(center)
    assert simulation.run_time == 1e-12 and simulation.medium == CLAD
    assert simulation.boundary_spec == zentrel.BoundarySpec.all_sides(zentrel.Periodic())
    assert simulation.grid_spec == zentrel.GridSpec.auto(
        wavelength=C / 2e14, max_scale=1.4, min_steps_per_wvl=10.0, min_steps_per_sim_size=10.0,
        layer_refinement_specs=())
    # The layer far above the cross-section is left out; the one touching its top stays.
    assert [s.medium for s in simulation.structures] == [CORE, CLAD]
    assert [tuple(s.geometry.slab_bounds) for s in simulation.structures] == [
        pytest.approx((-0.1, 0.1)), pytest.approx((0.5, 0.7))]


def test_electrical_mode_solver_refines_layers_thickest_first():
    metal = zentrel.PEC
    thin = extrusion({"optical": CLAD, "electrical": metal}, (0, 0.2), (2, 0))
    thick = extrusion({"optical": CLAD, "electrical": metal}, (-0.4, 0.4), (3, 0))
    spec = ext.PortSpec("cpw", 4, (-1, 1), path_profiles=[(0.5, 0, (2, 0)), (1, 1.5, (3, 0))],
                        voltage_path=[(0, 0), (1, 0)], target_neff=1.0)
    refinement = 30
    solver = port(spec=spec).to_zentrel_mode_solver([1e10], mesh_refinement=refinement,
                                                    technology=technology([thin, thick]))
    grid = solver.simulation.grid_spec
    assert grid.wavelength == pytest.approx(C / 1e10)
    assert grid.max_scale == pytest.approx(max(1.2, 1 / (0.4 * max(refinement, 6) - 1) + 1.1))
    steps = 2 * (math.trunc(((refinement - 4) * 0.09) ** 2) + 1)
    assert [r.bounds for r in grid.layer_refinement_specs] == [pytest.approx((-0.4, 0.4)), pytest.approx((0, 0.2))]
    assert grid.layer_refinement_specs[0] == ext._make_layer_refinement_spec(thick, steps, "electrical")
    assert all(s.medium == metal for s in solver.simulation.structures)


def test_mode_solver_extension_of_a_very_wide_port_does_not_wrap():
    # Four widths of 3e18 database units pass the largest 64-bit length; the extension stays the longest
    # one instead of wrapping to a shorter length than that of a narrower port.
    tech = technology([extrusion(CORE, (-0.1, 0.1))])

    def reach(width):
        solver = port(spec=optical_spec(width=width), center=(0, 0)).to_zentrel_mode_solver([2e14], technology=tech)
        return max(abs(x) for s in solver.simulation.structures for x, _ in s.geometry.vertices)

    assert reach(2e13) == pytest.approx(8e13)
    assert reach(3e13) >= reach(2e13)


def test_mode_solver_needs_a_background_medium():
    with pytest.raises(RuntimeError, match="^Technology has no background medium for this classification.$"):
        port().to_zentrel_mode_solver([2e14], technology=technology(background={"electrical": CLAD}))


# ---- impedance calculator ----

def electrical_port(voltage, current, direction=90, center=(1, 2)):
    spec = ext.PortSpec("e", 4, (-1, 1), voltage_path=voltage, current_path=current)
    return ext.Port(center, direction, spec)


def mapped(points, direction, center=(1, 2)):
    """The solver-plane points of local (u, v) points."""
    axis, sign, theta, _, _, _ = expected_view(direction, 4, (-1, 1), center)
    scale = 1 / math.cos(math.radians(theta))
    if not ((axis == 0 and sign == "+") or (axis == 1 and sign == "-")):
        scale = -scale
    across = center[1 - axis]
    return [(across + scale * u, v) for u, v in points], axis, center[axis], scale


def axis_aligned_box(points, direction):
    plane, axis, normal, _ = mapped(points, direction)
    us, vs = [p[0] for p in plane], [p[1] for p in plane]
    center, size = [0.0] * 3, [0.0] * 3
    center[axis], center[1 - axis], center[2] = normal, (min(us) + max(us)) / 2, (min(vs) + max(vs)) / 2
    size[1 - axis], size[2] = max(us) - min(us), max(vs) - min(vs)
    return center, size


@pytest.mark.parametrize("direction", [0, 90, 180, 270, 20])
@pytest.mark.parametrize("voltage", [[(0, 0), (0, 0.5)], [(0, 0.5), (0, 0)], [(-1, 0.2), (1, 0.2)]])
@pytest.mark.parametrize("current", [
    [(-0.5, -0.5), (0.5, -0.5), (0.5, 0.5), (-0.5, 0.5)],   # open, counter-clockwise
    [(-0.5, -0.5), (-0.5, 0.5), (0.5, 0.5), (0.5, -0.5), (-0.5, -0.5)],  # closed, clockwise
])
def test_axis_aligned_integrals(direction, voltage, current):
    calculator = electrical_port(voltage, current, direction).to_zentrel_impedance_calculator(
        extrapolate_to_endpoints=False, snap_to_grid="snap")
    _, sign, _, _, _, _ = expected_view(direction, 4, (-1, 1), (1, 2))
    _, _, _, scale = mapped(voltage, direction)
    v = calculator.voltage_integral
    assert isinstance(v, zentrel.AxisAlignedVoltageIntegral)
    center, size = axis_aligned_box(voltage, direction)
    assert v.center == pytest.approx(center) and v.size == pytest.approx(size)
    us = [p[0] for p in voltage]
    vs = [p[1] for p in voltage]
    mid_u, mid_v = (min(us) + max(us)) / 2, (min(vs) + max(vs)) / 2
    before = voltage[0][0] < mid_u or (voltage[0][0] == mid_u and voltage[0][1] < mid_v)
    assert v.sign == ("-" if before == (scale < 0) else "+")
    assert v.extrapolate_to_endpoints is False and v.snap_path_to_grid == "snap"
    i = calculator.current_integral
    assert isinstance(i, zentrel.AxisAlignedCurrentIntegral) and i.snap_contour_to_grid == "snap"
    center, size = axis_aligned_box(current, direction)
    assert i.center == pytest.approx(center) and i.size == pytest.approx(size)
    area = sum(a[0] * b[1] - b[0] * a[1] for a, b in zip(current, current[1:] + current[:1]))
    assert i.sign == ("+" if (sign == "+") == (area > 0) else "-")


def test_custom_integrals():
    voltage = [(0, 0), (0.5, 0.5), (1, 0.5)]
    triangle = [(0, 0), (1, 0), (0, 1)]
    calculator = electrical_port(voltage, triangle, 180).to_zentrel_impedance_calculator()
    v, i = calculator.voltage_integral, calculator.current_integral
    assert isinstance(v, zentrel.Custom2DVoltageIntegral) and isinstance(i, zentrel.Custom2DCurrentIntegral)
    plane, axis, normal, _ = mapped(voltage, 180)
    assert v.axis == axis == 0 and v.position == normal and np.allclose(v.vertices, plane)
    plane, _, _, _ = mapped(triangle + triangle[:1], 180)
    assert i.axis == 0 and i.position == 1 and np.allclose(i.vertices, plane) and i.vertices.shape == (4, 2)
    # A closed path is not closed again.
    closed = electrical_port(None, [(0, 0), (1, 0), (0, 1), (0, 0)]).to_zentrel_impedance_calculator()
    assert closed.current_integral.vertices.shape == (4, 2) and closed.voltage_integral is None


@pytest.mark.parametrize("voltage, current, warning, has_voltage, has_current", [
    ([(0, 0)], [(0, 0), (1, 0), (1, 1), (0, 1)], "^Voltage integral path must have at least 2 vertices", False, True),
    ([(0, 0), (0, 1)], [(0, 0), (1, 1)], "^Current integral path must have at least 3 vertices", True, False),
    ([(0, 0), (0, 1)], [(0, 0)], "^Current integral path must have at least 3 vertices", True, False),
])
def test_short_paths_warn(voltage, current, warning, has_voltage, has_current):
    with pytest.warns(RuntimeWarning, match=warning):
        calculator = electrical_port(voltage, current).to_zentrel_impedance_calculator()
    assert (calculator.voltage_integral is not None) == has_voltage
    assert (calculator.current_integral is not None) == has_current
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            electrical_port(voltage, current).to_zentrel_impedance_calculator()


@pytest.mark.parametrize("voltage, current", [([(0, 0)], [(0, 0), (1, 1)]), (None, [(0, 0), (1, 1)])])
def test_impedance_needs_a_path(voltage, current):
    with pytest.raises(RuntimeError, match="^At least one of 'voltage_path' or 'current_path' must be specified"):
        electrical_port(voltage, current).to_zentrel_impedance_calculator()


def test_impedance_needs_an_electrical_port():
    with pytest.raises(TypeError, match=r"^Only electrical ports can export an impedance calculator\.$"):
        port().to_zentrel_impedance_calculator(1, 2, 3)
