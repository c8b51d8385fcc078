// Solver exports of planar ports: mode sources, mode monitors and mode solvers over the port's
// cross-section seen as an axis-aligned plane, and impedance calculators from the integration
// paths of electrical port specifications.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "base/checked_math.h"
#include "circuit/s_matrix.h"
#include "core/config.h"
#include "core/units.h"
#include "geometry/exact.h"
#include "geometry/path.h"
#include "geometry/primitives.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "python/core/config_type.h"
#include "python/hierarchy/port_type.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/module_state.h"
#include "python/module/port_mode_export.h"
#include "python/module/wrapper.h"
#include "python/module/zentrel_bridge.h"
#include "python/technology/media_type.h"
#include "solid/structure3d.h"
#include "technology/extrusion_spec.h"
#include "technology/port_spec.h"
#include "technology/technology.h"

namespace kelvara {

namespace {

constexpr auto port_of = self_core<velt::Port>;
using std::numbers::pi;
// Divided by a frequency in Hz this gives a wavelength in user lengths: 2e14 Hz gives about 1.499.
constexpr double speed_of_light = 2.99792458e14;  // user lengths per second

const ZentrelCache& cache() { return solver_cache(); }

PyObject* call(PyObject* callable, PyObject* kwargs) { return zentrel_call(cache(), callable, kwargs); }

double radians(double degrees) { return degrees * pi / 180.0; }
double user(double database_value) { return velt::to_user(database_value); }

// The port of a mode export, once its specification is known to describe a 2D cross-section.
velt::Port* cross_section_port(PyObject* self) {
    // The mode exports and the mode solver read `port->spec` without testing it again, so they
    // have to get their port from here.
    velt::Port* port = port_of(self);
    if (!port) return nullptr;
    if (!port->spec) {
        PyErr_SetString(PyExc_RuntimeError, "Port has no specification.");
        return nullptr;
    }
    // Equal limits leave the cross-section without height. The test is for equality alone; the
    // order of the two limits is not checked.
    if (port->spec->limits[0] == port->spec->limits[1]) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Port specification must have different lower and upper 'limits' to represent a 2D "
                        "cross-section. Mode solving for 1D ports is not supported.");
        return nullptr;
    }
    return port;
}

// Needs a port that passed cross_section_port. The modes of `added_solver_modes`, which
// port_mode_spec requests on top, are not counted.
long long port_mode_count(const velt::Port& port) { return port.spec->num_modes; }

// ModeSpec of the port; the axis-aligned view it was computed from goes to `view`.
PyObject* port_mode_spec(const velt::Port& port, const std::vector<double>& frequencies, PyObject* technology,
                         bool group_index, bool use_angle_rotation, velt::AxisAlignedProperties& view) {
    const velt::PortSpec& spec = *port.spec;
    // Written before the first step that can fail. The mode solver takes its plane and simulation
    // size from this view after the call.
    view = port.axis_aligned_properties();
    const double target_neff = port_spec_default_target_neff(spec, frequencies, technology);
    // The returned number has no value reserved for failure, so a pending Python error is the one
    // sign of it.
    if (PyErr_Occurred()) return nullptr;
    PyRef sort_spec(zentrel_mode_sort_spec(cache(), static_cast<int>(spec.polarization)));
    if (!sort_spec) return nullptr;
    // The bend turns left of the input direction: its sign in the solver's frame follows the axis
    // and the direction along it.
    PyRef bend_radius;
    int pml = 0;
    // A radius of 0 means a straight port: the solver gets None as the radius and no absorbing
    // layers.
    if (port.bend_radius == 0) {
        bend_radius = PyRef::borrow(Py_None);
    } else {
        // True for x with '+' and for y with '-'. A stored radius of 5 user lengths thus goes out
        // as -5 for x '+' and y '-', and as 5 for x '-' and y '+'.
        const bool negative = (view.axis == 0) == (view.direction == '+');
        const double radius = user(static_cast<double>(port.bend_radius));
        bend_radius = PyRef(PyFloat_FromDouble(negative ? -radius : radius));
        if (!bend_radius) return nullptr;
        // A bent port gets 12 layers in both directions of the plane, since `pml` is passed twice
        // below.
        pml = 12;
    }
    // The request is honoured for a tilted port whose phi is a multiple of 90 degrees. In other
    // cases the flag goes out as False, without an error or a warning.
    const bool angle_rotation = use_angle_rotation && !velt::equal_modulo(view.theta, 0.0, 360.0) &&
                                velt::equal_modulo(view.phi, 0.0, 90.0);
    // The solver is asked for the extra modes too: 2 modes with 1 added make 3.
    const unsigned modes = spec.num_modes + spec.added_solver_modes;
    // The view holds degrees while the specification is given radians, so a theta of 90 goes out
    // as about 1.571. The "O" items take their own references, which lets the local PyRefs release
    // theirs on return.
    return call(cache().mode_spec,
                Py_BuildValue("{sIsdsOsdsdsisOs(ii)sOsOss}", "num_modes", modes, "target_neff", target_neff,
                              "sort_spec", sort_spec.get(), "angle_theta", radians(view.theta), "angle_phi",
                              radians(view.phi), "bend_axis", 1, "bend_radius", bend_radius.get(), "num_pml", pml, pml,
                              "group_index_step", group_index ? Py_True : Py_False, "angle_rotation",
                              angle_rotation ? Py_True : Py_False, "precision", "double"));
}

// to_zentrel_source and to_zentrel_monitor (`Kind`) of a planar port.
template <ModeExport Kind>
PyObject* port_to_zentrel_mode_export(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The source and the monitor differ only in `Kind`. What belongs to ports is handed over as
    // the checked port and two callbacks, for the mode count and the mode specification; a refused
    // port is passed on as null with its error set.
    return port_mode_export(cross_section_port(self), args, kwargs, Kind, port_mode_count, port_mode_spec);
}

// llround of a positive tolerance, kept within int64.
int64_t tolerance_units(double value) {
    // Written as a negated comparison so that NaN takes this branch as well as infinity and huge
    // values, for which llround has no defined result. The bound lies just under the int64 maximum
    // of about 9.223e18.
    if (!(value < 9.2e18)) return std::numeric_limits<int64_t>::max();
    return std::llround(value);
}

// The solver structures of the extruded temporary component whose z range meets the port's
// limits (closed), and the extrusion specifications it used.
PyObject* cross_section_structures(const velt::Port& port, const std::shared_ptr<velt::Port>& shared,
                                   const std::shared_ptr<velt::Technology>& technology, bool electrical,
                                   double f_max, double refinement,
                                   std::vector<std::shared_ptr<velt::ExtrusionSpec>>& used) {
    const velt::PortSpec& spec = *port.spec;
    // The port shares its specification with the temporary component, extended by four widths.
    auto component = std::make_shared<velt::Component>("ModeSolver", technology);
    component->new_port_name(shared);
    // Four widths, held at the largest length when they pass it.
    const int64_t extension = velt::saturating_signed_mul(spec.width, 4);
    velt::ErrorHandler error;
    // The component is local to this call, so a failure halfway through the paths leaves nothing
    // behind. The error handler can be read once the loop is done.
    for (auto& [layer, path] : port.extension_paths(extension, error)) component->structures[layer].push_back(path);
    if (raise_error_handler(error)) return nullptr;

    // In database units. Electrical exports derive it from the thinnest layer, the others from the
    // shortest wavelength.
    double tolerance = 0;
    if (electrical) {
        // The configured tolerance is the upper bound; thinner extrusions lower it. With a
        // configured 800, thicknesses of 500 and 2000 and a refinement of 10, `smallest` ends at
        // 500 and the tolerance at 50.
        int64_t smallest = velt::config.tolerance;
        for (const std::shared_ptr<velt::ExtrusionSpec>& extrusion : technology->extrusion_specs) {
            // Widened before subtracting, because two int64 limits can lie further apart than
            // int64 can hold.
            const __int128 thickness = static_cast<__int128>(extrusion->limits[1]) - extrusion->limits[0];
            const __int128 magnitude = thickness < 0 ? -thickness : thickness;
            // Zero thickness is skipped, as it would bring the tolerance down to 0. The cast back
            // cannot overflow, since the value is below `smallest`.
            if (magnitude != 0 && magnitude < smallest) smallest = static_cast<int64_t>(magnitude);
        }
        tolerance = static_cast<double>(smallest) / refinement;
    } else {
        // At 2e14 Hz with a refinement of 20 this is 1.499 / 20, about 0.075 user lengths, before
        // the conversion to database units.
        tolerance = velt::to_database((speed_of_light / f_max) / refinement);
    }
    std::vector<std::shared_ptr<velt::Structure3D>> solids =
        component->extrude(extension, 0, tolerance_units(tolerance), electrical, used, error);
    if (raise_error_handler(error)) return nullptr;

    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    const int64_t lower = spec.limits[0], upper = spec.limits[1];
    for (const std::shared_ptr<velt::Structure3D>& solid : solids) {
        // Bounds are taken per solid and may fail per solid, so the handler is read before the box
        // is used.
        const velt::IntBox3 box = solid->bounds3d(error);
        if (raise_error_handler(error)) return nullptr;
        // Touching counts as meeting: with limits 0 and 500 a solid from 500 to 700 is kept and
        // one from 501 to 700 is dropped.
        if (!(box.min[2] <= upper && box.max[2] >= lower)) continue;
        PyRef geometry(structure3d_to_zentrel_geometry(solid));
        PyRef structure(zentrel_structure(geometry.get(), solid->medium));
        if (!structure || PyList_Append(list.get(), structure.get()) < 0) return nullptr;
    }
    return list.release();
}

// The layer refinements of an electrical port: one per used extrusion specification with an
// electrical medium, thickest first.
PyObject* layer_refinements(const std::vector<std::shared_ptr<velt::ExtrusionSpec>>& used, double refinement) {
    std::vector<std::shared_ptr<velt::ExtrusionSpec>> specs;
    // Index 1 selects the electrical medium, the same index the mode solver uses for the
    // electrical background.
    for (const std::shared_ptr<velt::ExtrusionSpec>& spec : used)
        if (spec->media.get(1)) specs.push_back(spec);
    auto thickness = [](const velt::ExtrusionSpec& spec) {
        // Computed in 128 bits for the same reason as in cross_section_structures: the difference
        // of two int64 limits may not fit in int64.
        return static_cast<__int128>(spec.limits[1]) - spec.limits[0];
    };
    // The stable sort keeps specifications of equal thickness in the order of `used`, so the same
    // input gives the same tuple: 3, 5a, 5b becomes 5a, 5b, 3.
    std::stable_sort(specs.begin(), specs.end(), [&](const auto& a, const auto& b) {
        return thickness(*a) > thickness(*b);
    });
    const int64_t steps = layer_steps_from_refinement(refinement);
    PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(specs.size())));
    if (!tuple) return nullptr;
    for (size_t i = 0; i < specs.size(); ++i) {
        PyObject* item = zentrel_layer_refinement_spec(cache(), *specs[i], steps, 1);
        if (!item) return nullptr;
        // The tuple takes over the reference to `item`, so it must not be released here. After an
        // early return the slots not yet filled are null, which freeing a tuple allows.
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
    }
    return tuple.release();
}

PyObject* port_to_zentrel_mode_solver(PyObject* self, PyObject* args, PyObject* kwargs) {
    velt::Port* port = cross_section_port(self);
    if (!port) return nullptr;
    // Returning null needs a pending Python error, and this line sets none: it has to come from
    // solver_cache.
    if (!cache().loaded) return nullptr;
    KELVARA_TRY
    ModeExportArguments a;
    if (!parse_mode_export_arguments(args, kwargs, ModeExport::solver, a)) return nullptr;
    const std::vector<double>& frequencies = a.frequencies;
    // Chosen from the frequencies, and it decides the extrusion, its tolerance and the background
    // medium. The layer refinements further down depend on the port's specification instead, so
    // the two tests are not interchangeable.
    const bool electrical = velt::is_electrical(frequencies);
    double f_max = 0, refinement = 0;
    // Both values are divisors later on, so the zeros they start with must not get past this call.
    if (!mode_solver_inputs(frequencies, a.refinement, f_max, refinement)) return nullptr;
    std::shared_ptr<velt::Technology> technology = parse_technology_or_default(a.technology);
    if (!technology) return nullptr;

    std::vector<std::shared_ptr<velt::ExtrusionSpec>> used;
    // Has to run before layer_refinements, which reads the `used` list filled here. The shared
    // pointer to the port is needed because the temporary component takes part in its ownership.
    PyRef structures(cross_section_structures(*port, share_of<velt::Port>(self), technology, electrical, f_max,
                                              refinement, used));
    if (!structures) return nullptr;
    velt::AxisAlignedProperties view;
    // Fills `view` as well, so it must come before the size and plane computations. It is given
    // the caller's technology argument as a Python object, not the technology resolved above.
    PyRef mode_spec(
        port_mode_spec(*port, frequencies, a.technology, a.group_index != 0, a.use_angle_rotation != 0, view));
    if (!mode_spec) return nullptr;

    PyRef refinements;
    // Growth limit of the grid for ports whose specification is not electrical; electrical ones
    // derive theirs from the refinement.
    double max_scale = 1.4;
    if (port->spec->electrical()) {
        refinements = PyRef(layer_refinements(used, refinement));
        max_scale = auto_scale_from_refinement(refinement);
    } else {
        // An empty tuple instead of null, because the "O" of the grid specification needs an
        // object.
        refinements = PyRef(PyTuple_New(0));
    }
    if (!refinements) return nullptr;
    // The highest frequency gives the shortest wavelength, the one that needs the finest grid. The
    // same refinement serves as the minimum number of steps per wavelength and across the
    // simulation: 20 at 2e14 Hz means at least 20 steps in about 1.499 user lengths.
    PyRef grid_spec(call(cache().grid_spec_auto,
                         Py_BuildValue("{sdsdsdsdsO}", "wavelength", speed_of_light / f_max, "max_scale", max_scale,
                                       "min_steps_per_wvl", refinement, "min_steps_per_sim_size", refinement,
                                       "layer_refinement_specs", refinements.get())));
    if (!grid_spec) return nullptr;
    // The lookup may come back empty for one classification while the technology has a medium for
    // the other, so the result is tested before use.
    std::shared_ptr<velt::Medium> background_medium = technology->background_media.get(electrical ? 1 : 0);
    if (!background_medium) {
        PyErr_SetString(PyExc_RuntimeError, "Technology has no background medium for this classification.");
        return nullptr;
    }
    // Used without being released, so the pointer is treated as borrowed.
    PyObject* background = base_model_object(background_medium, false);
    if (!background) return nullptr;

    // The simulation is half the smaller cross-section size thick along the port axis.
    std::array<double, 3> size = view.size;
    // `size` is a copy: the change below thickens the simulation alone, while PlaneValues is built
    // from the untouched `view`.
    const int axis = static_cast<int>(view.axis);
    // The two extents of the plane: the horizontal one across the axis, and z. The choice assumes
    // a horizontal axis, 0 or 1.
    const double first = size[axis == 0 ? 1 : 0], second = size[2];
    // With axis x and a plane 4 wide and 3 high, the thickness along x becomes 1.5.
    size[axis] = std::min(first, second) / 2;
    PlaneValues values(view);
    if (!values.ok()) return nullptr;
    // The sizes are still in database units and are converted here, whereas the centre comes
    // ready-made from `values`.
    PyRef simulation(call(cache().simulation,
                          Py_BuildValue("{sOsOsOsOs(ddd)sOsd}", "structures", structures.get(), "medium", background,
                                        "grid_spec", grid_spec.get(), "center", values.center.get(), "size",
                                        user(size[0]), user(size[1]), user(size[2]), "boundary_spec",
                                        cache().periodic_boundaries, "run_time", 1e-12)));
    if (!simulation) return nullptr;
    return zentrel_plane_mode_solver(cache(), simulation.get(), a.frequency_object, mode_spec.get(), values);
    KELVARA_CATCH(nullptr)
}

// ---- impedance calculator ----

// Where the port's local cross-section points land in the solver's plane: u across the port
// (scaled by the tilt and mirrored by the facing) around the centre tc, v as z.
struct CrossSectionFrame {
    int axis = 0;
    // `tc` is the port centre along the horizontal direction of the plane and `nc` its position
    // along the axis, both in user units. `scale` is a plain factor whose sign carries the
    // mirroring.
    double tc = 0, nc = 0, scale = 1;

    explicit CrossSectionFrame(const velt::AxisAlignedProperties& view) : axis(static_cast<int>(view.axis)) {
        // 1 - axis swaps the two horizontal directions, so the frame needs an axis of 0 or 1.
        tc = velt::to_user(view.center[1 - axis]);
        nc = velt::to_user(view.center[axis]);
        // A port tilted by 60 degrees gives 1 / cos 60 = 2: a point 1 user length from its centre
        // lands 2 away in the plane.
        const double s = 1.0 / std::cos(radians(view.theta));
        // The same test as for the sign of the bend radius in port_mode_spec: true for x '+' and y
        // '-'. The two have to stay in agreement, as both describe how the port's left and right
        // fall in the solver's frame.
        const bool positive = (axis == 0) == (view.direction == '+');
        scale = positive ? s : -s;
    }

    velt::RealVec2 map(const velt::IntVec2& p) const {
        // Only u is taken relative to the port centre; v is already a z position. With `tc` 10 and
        // scale -1, the point (2, 0.5) in user units maps to (8, 0.5).
        return {tc + scale * (velt::times_user_unit(p[0])), velt::times_user_unit(p[1])};
    }

    // Centre and size tuples of the box of a path, 0 thick along the axis.
    bool box_values(const velt::IntBox& box, PyRef& center, PyRef& size) const {
        const double a = scale * (velt::times_user_unit(box.min[0]));
        const double b = scale * (velt::times_user_unit(box.max[0]));
        // A negative scale swaps the ends, hence the min and max. With `tc` 10, scale -1 and u
        // from 1 to 3, the ends are -1 and -3, so the box runs from 7 to 9: centre 8, size 2.
        const double low = tc + std::min(a, b), high = tc + std::max(a, b);
        const double v0 = velt::times_user_unit(box.min[1]), v1 = velt::times_user_unit(box.max[1]);
        double c[3], s[3];
        c[axis] = nc;
        c[1 - axis] = (low + high) * 0.5;
        c[2] = (v0 + v1) * 0.5;
        s[axis] = 0;
        s[1 - axis] = high - low;
        s[2] = v1 - v0;
        center = PyRef(Py_BuildValue("(ddd)", c[0], c[1], c[2]));
        // Skipped when the centre could not be built, so a null `size` stands for either failure
        // and the one test below covers both.
        size = PyRef(center ? Py_BuildValue("(ddd)", s[0], s[1], s[2]) : nullptr);
        return static_cast<bool>(size);
    }

    // Custom2D integral over the mapped points (the first repeated at the end when `close`).
    PyObject* custom_integral(PyObject* type, const velt::Ring& path, bool close) const {
        std::vector<velt::RealVec2> points;
        points.reserve(path.size() + 1);
        for (const velt::IntVec2& p : path) points.push_back(map(p));
        // Reads the first point, so a path to be closed must not be empty; the one caller that
        // closes paths has checked for at least 3 vertices.
        if (close) points.push_back(map(path.front()));
        PyRef vertices(points_to_numpy(points));
        if (!vertices) return nullptr;
        // The vertices carry the two in-plane coordinates; the third is the same for the whole
        // path and goes in as `position`.
        return call(type, Py_BuildValue("{sisdsO}", "axis", axis, "position", nc, "vertices", vertices.get()));
    }
};

PyObject* voltage_integral(const CrossSectionFrame& frame, const velt::Ring& path, PyObject* extrapolate,
                           PyObject* snap) {
    const velt::IntBox box = velt::bounds_of_points(path);
    // A box with extent in both directions means that the path is slanted or bent, so its vertices
    // are passed on as they are. A path along u or along v is fully described by its box and a
    // sign, and takes the simpler integral below.
    if (box.min[0] != box.max[0] && box.min[1] != box.max[1])
        return frame.custom_integral(cache().custom_2d_voltage_integral, path, false);
    PyRef center, size;
    if (!frame.box_values(box, center, size)) return nullptr;
    const __int128 mid_u = velt::half_sum(box.min[0], box.max[0]), mid_v = velt::half_sum(box.min[1], box.max[1]);
    const velt::IntVec2& first = path.front();
    // The box has lost the direction of the path, so it is recovered from the side of the middle
    // on which the first point lies. For a level path from u = 0 to u = 4 the middle is 2 and
    // `before` is true: the sign is "+" with a positive scale and "-" with a mirrored one.
    const bool before = first[0] < mid_u || (first[0] == mid_u && first[1] < mid_v);
    const char* sign = before == (frame.scale < 0) ? "-" : "+";
    return call(cache().axis_aligned_voltage_integral,
                Py_BuildValue("{sOsOsssOsO}", "center", center.get(), "size", size.get(), "sign", sign,
                              "extrapolate_to_endpoints", extrapolate, "snap_path_to_grid", snap));
}

PyObject* current_integral(const CrossSectionFrame& frame, const velt::Ring& path, char direction, PyObject* snap) {
    const velt::IntBox box = velt::bounds_of_points(path);
    // The exact area gives two answers: its magnitude tells whether the path is a rectangle, its
    // sign which way the path turns.
    const velt::ExactValue area = velt::exact_polygon_area(path);
    // Differences of int64 values fit in 64 unsigned bits; their product in 128.
    const unsigned __int128 width = static_cast<uint64_t>(box.max[0]) - static_cast<uint64_t>(box.min[0]);
    // The unsigned subtraction also holds for negative coordinates: from -3 to 5 it wraps around
    // to 8.
    const unsigned __int128 height = static_cast<uint64_t>(box.max[1]) - static_cast<uint64_t>(box.min[1]);
    // A contour that fills its bounding box is that rectangle: 4 by 3 has area 12 and passes,
    // while an L shape with one unit cut from the corner has 11 and goes out vertex by vertex. A
    // contour that already ends on its first point is not closed a second time.
    if (area.magnitude != width * height) return frame.custom_integral(cache().custom_2d_current_integral, path,
                                                                       path.front() != path.back());
    PyRef center, size;
    if (!frame.box_values(box, center, size)) return nullptr;
    // A flat contour has zero area, equal to that of its box, so it gets this far and counts as
    // not counter-clockwise.
    const bool counter_clockwise = area.magnitude != 0 && !area.negative;
    // Counter-clockwise on a '+' port gives "+". Reversing either the turn or the facing gives
    // "-", and reversing both gives "+" again.
    const char* sign = (direction == '+') == counter_clockwise ? "+" : "-";
    return call(cache().axis_aligned_current_integral,
                Py_BuildValue("{sOsOsssO}", "center", center.get(), "size", size.get(), "sign", sign,
                              "snap_contour_to_grid", snap));
}

PyObject* port_to_zentrel_impedance_calculator(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Does not go through cross_section_port, so equal limits are not refused here. The missing
    // specification is tested below and raises TypeError, not RuntimeError.
    velt::Port* port = port_of(self);
    if (!port) return nullptr;
    if (!cache().loaded) return nullptr;
    if (!port->spec || !port->spec->electrical()) {
        PyErr_SetString(PyExc_TypeError, "Only electrical ports can export an impedance calculator.");
        return nullptr;
    }
    static const char* keywords[] = {"extrapolate_to_endpoints", "snap_to_grid", nullptr};
    // Defaults for arguments left out. The "O" format does no conversion, so whatever object the
    // caller gives reaches the solver unchanged; `snap` serves both integrals under different
    // keyword names.
    PyObject *extrapolate = Py_True, *snap = Py_True;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:to_zentrel_impedance_calculator", const_cast<char**>(keywords),
                                     &extrapolate, &snap))
        return nullptr;
    KELVARA_TRY
    const velt::ElectricalSpec& electrical = *port->spec->electrical_spec;
    const velt::Ring& voltage = electrical.voltage_path;
    const velt::Ring& current = electrical.current_path;
    // One usable path is enough. With a single voltage vertex and no current path this raises;
    // with a single voltage vertex and 4 current vertices the export goes on with a warning and
    // None for the voltage.
    if (voltage.size() < 2 && current.size() < 3) {
        PyErr_SetString(PyExc_RuntimeError,
                        "At least one of 'voltage_path' or 'current_path' must be specified in the electrical "
                        "PortSpec to export an impedance calculator. Fully automatic impedance calculation will be "
                        "available in a future release.");
        return nullptr;
    }
    const velt::AxisAlignedProperties view = port->axis_aligned_properties();
    const CrossSectionFrame frame(view);
    PyRef voltage_object = PyRef::borrow(Py_None);
    if (voltage.size() >= 2) {
        voltage_object = PyRef(voltage_integral(frame, voltage, extrapolate, snap));
        if (!voltage_object) return nullptr;
    } else if (voltage.size() == 1 &&
               PyErr_WarnEx(PyExc_RuntimeWarning, "Voltage integral path must have at least 2 vertices to be valid.",
                            1) < 0) {
        // Reached when the warning filter turns the warning into an exception. Otherwise the short
        // path is ignored and the voltage integral stays None; an empty path does so without a
        // warning.
        return nullptr;
    }
    PyRef current_object = PyRef::borrow(Py_None);
    if (current.size() >= 3) {
        // The facing is passed separately because the sign of the current depends on it, while the
        // voltage takes its sign from the scale of the frame.
        current_object = PyRef(current_integral(frame, current, view.direction, snap));
        if (!current_object) return nullptr;
    } else if (!current.empty() &&
               PyErr_WarnEx(PyExc_RuntimeWarning, "Current integral path must have at least 3 vertices to be valid.",
                            1) < 0) {
        // As for the voltage: an error if the warning became an exception, otherwise the current
        // integral stays None.
        return nullptr;
    }
    // At least one of the two is an integral here, since the test at the top refused ports with
    // neither path.
    return call(cache().impedance_calculator, Py_BuildValue("{sOsO}", "voltage_integral", voltage_object.get(),
                                                            "current_integral", current_object.get()));
    KELVARA_CATCH(nullptr)
}

}  // namespace

// The signatures in these texts repeat keyword names and defaults set in the argument parsers,
// such as the two True values of the impedance calculator, so a change there has to be made here
// too. Python reads the table up to the entry of nulls, which must stay last.
PyMethodDef port_solver_methods[] = {
    {"to_zentrel_source", KELVARA_METHOD(port_to_zentrel_mode_export<ModeExport::source>),
     METH_VARARGS | METH_KEYWORDS,
     "to_zentrel_source(frequencies, mode_index=0, name=None, use_angle_rotation=False, technology=None)\n\n"
     "Mode source of the solver at this port.\n\nArgs:\n    frequencies (Sequence[float]): Frequencies (Hz).\n"
     "    mode_index (int): Mode to launch.\n    name (str): Source name.\n"
     "    use_angle_rotation (bool): Let the solver rotate the mode of a tilted port.\n"
     "    technology (Technology): Media for the default target index (default: the configured default).\n\n"
     "Returns:\n    ModeSource: Source."},
    {"to_zentrel_monitor", KELVARA_METHOD(port_to_zentrel_mode_export<ModeExport::monitor>),
     METH_VARARGS | METH_KEYWORDS,
     "to_zentrel_monitor(frequencies, name, use_angle_rotation=False, technology=None)\n\n"
     "Mode monitor of the solver at this port.\n\nArgs:\n    frequencies (Sequence[float]): Frequencies (Hz).\n"
     "    name (str): Monitor name.\n    use_angle_rotation (bool): Let the solver rotate the mode of a tilted "
     "port.\n    technology (Technology): Media for the default target index (default: the configured "
     "default).\n\nReturns:\n    ModeMonitor: Monitor."},
    {"to_zentrel_mode_solver", KELVARA_METHOD(port_to_zentrel_mode_solver), METH_VARARGS | METH_KEYWORDS,
     "to_zentrel_mode_solver(frequencies, mesh_refinement=None, group_index=False, technology=None, "
     "use_angle_rotation=False)\n\nMode solver of the solver over this port's cross-section.\n\nArgs:\n"
     "    frequencies (Sequence[float]): Frequencies (Hz), positive.\n"
     "    mesh_refinement (float): Grid steps per wavelength (default: the configured value).\n"
     "    group_index (bool): Also compute the group index.\n"
     "    technology (Technology): Technology of the extrusion (default: the configured default).\n"
     "    use_angle_rotation (bool): Let the solver rotate the mode of a tilted port.\n\nReturns:\n"
     "    ModeSolver: Mode solver."},
    {"to_zentrel_impedance_calculator", KELVARA_METHOD(port_to_zentrel_impedance_calculator),
     METH_VARARGS | METH_KEYWORDS,
     "to_zentrel_impedance_calculator(extrapolate_to_endpoints=True, snap_to_grid=True)\n\n"
     "Impedance calculator of the solver from the integration paths of this electrical port.\n\nArgs:\n"
     "    extrapolate_to_endpoints (bool): Passed to the voltage integral.\n"
     "    snap_to_grid (bool): Snap the integration paths to the grid.\n\nReturns:\n"
     "    ImpedanceCalculator: Calculator."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kelvara
