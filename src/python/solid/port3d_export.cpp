// Solver exports of 3D ports: every export sees the port as an axis-aligned plane (dominant axis,
// direction, tilt angles, a plane large enough for the mode) and hands the tilt to the solver.
#include <cmath>
#include <numbers>
#include <vector>

#include "circuit/s_matrix.h"
#include "core/config.h"
#include "core/units.h"
#include "geometry/primitives.h"
#include "python/core/config_type.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/module_state.h"
#include "python/module/port_mode_export.h"
#include "python/module/wrapper.h"
#include "python/module/zentrel_bridge.h"
#include "python/solid/port3d_types.h"
#include "python/technology/media_type.h"
#include "solid/structure3d.h"

namespace kelvara {

namespace {

using std::numbers::pi;
// Turns fiber and Gaussian 3D ports into solver objects: structures, mode monitor, mode source and
// mode solver for a fiber, beam source and overlap monitor for a Gaussian beam. Each Python method
// fetches the port behind `self` and reduces it to an axis-aligned plane, whose center, size and
// angles feed the keyword dictionaries given to the solver's classes. A fiber's plane needs no
// frequencies, while a Gaussian's depends on them and on the background permittivity. Lengths are
// converted to user units and plane angles to radians only as those dictionaries are built. The
// solver classes come from `solver_cache()`, which the exports share.
constexpr double speed_of_light = 2.99792458e14;  // user lengths per second

// Plane and polarization angles are kept in degrees, while the solver keywords take radians: 90
// gives about 1.5708.
double radians(double degrees) { return degrees / 180.0 * pi; }
double user(double database_value) { return velt::to_user(database_value); }


// (center, size, direction, theta, phi) of the plane, as `_axis_aligned_properties` gives them.
PyObject* plane_tuple(const velt::AxisAlignedProperties& plane, bool with_extrusion) {
    // Each array is built only if the one before it succeeded, so the single test of `size` covers
    // both failures.
    PyRef center(vector3_to_array(user(plane.center[0]), user(plane.center[1]), user(plane.center[2])));
    PyRef size(center ? vector3_to_array(user(plane.size[0]), user(plane.size[1]), user(plane.size[2])) : nullptr);
    if (!size) return nullptr;
    const char direction[2] = {plane.direction, '\0'};
    if (with_extrusion)
        return Py_BuildValue("(OOsddd)", center.get(), size.get(), direction, plane.theta, plane.phi,
                             velt::to_user(plane.extent));
    return Py_BuildValue("(OOsdd)", center.get(), size.get(), direction, plane.theta, plane.phi);
}

// The angles that turn the port's local frame (looking along z) to its input vector: about x by
// theta, then about z by phi (degrees). -v_y is a true negation, so a vector along +z gives
// atan2(+0, -0) = 180 degrees.
void fiber_frame_angles(const std::array<double, 3>& v, double& theta, double& phi) {
    // For (1, 0, 0) theta is 90 and phi is atan2(1, -0) = 90: turning z about x by 90 gives (0,
    // -1, 0), and turning that about z by 90 gives (1, 0, 0) again. The formulas hold only for
    // this order of turns, which `fiber_structures` repeats.
    theta = velt::clamped_acos(v[2]) * 180.0 / pi;
    phi = std::atan2(v[0], -v[1]) * 180.0 / pi;
}

// Solver structures of the fiber cross-section (new list), warning first when the extrusion does
// not reach the plane's corners.
PyObject* fiber_structures(const velt::Port3D& port, const velt::AxisAlignedProperties& plane) {
    const velt::FiberMode& mode = fiber_of(port);
    const int64_t lower = mode.extrusion_limits[0], upper = mode.extrusion_limits[1];
    // The limits lie on either side of the port plane, so the lower one is negated to compare its
    // reach with the extent: -500 against an extent of 800 warns, -1000 does not. `PyErr_WarnEx`
    // is negative when Python's filters turn the warning into an exception, and only then does the
    // export stop here.
    if (-lower < plane.extent &&
        PyErr_WarnEx(PyExc_RuntimeWarning,
                     "FiberPort lower extrusion limit is too high to build an axis aligned mode solver. Structures "
                     "might be partially missing from the mode solving plane.",
                     1) < 0)
        return nullptr;
    if (upper < plane.extent &&
        PyErr_WarnEx(PyExc_RuntimeWarning,
                     "FiberPort upper extrusion limit is too small to build an axis aligned mode solver. Structures "
                     "might be partially missing from the mode solving plane.",
                     1) < 0)
        return nullptr;
    double theta = 0, phi = 0;
    fiber_frame_angles(port.input_vector, theta, phi);
    return list_of(mode.cross_section, [&](const velt::CrossSectionEntry& entry) {
        auto solid = std::make_shared<velt::Extruded>(entry.structure, std::array<int64_t, 2>{lower, upper},
                                                      std::array<int64_t, 2>{0, 0}, 2, entry.medium);
        // The solid is extruded in the local frame along axis 2, then turned about axis 0 by theta
        // and about axis 2 by phi, the order for which `fiber_frame_angles` computed them, and
        // only then moved to the port center. A null at one step skips the geometry calls that
        // follow.
        PyRef geometry(structure3d_to_zentrel_geometry(solid));
        PyRef tilted(geometry ? zentrel_rotated(geometry.get(), 0, theta) : nullptr);
        PyRef turned(tilted ? zentrel_rotated(tilted.get(), 2, phi) : nullptr);
        PyRef placed(turned ? zentrel_translated(turned.get(), user(port.center[0]), user(port.center[1]),
                                                 user(port.center[2]))
                            : nullptr);
        return zentrel_structure(placed.get(), entry.medium);
    });
}

// ModeSpec of a fiber port; the plane it was computed for goes to `plane`.
PyObject* fiber_port_mode_spec(const velt::Port3D& port, const std::vector<double>& frequencies,
                               PyObject* technology_object, bool group_index, bool use_angle_rotation,
                               velt::AxisAlignedProperties& plane) {
    const velt::FiberMode& mode = fiber_of(port);
    // Written before the first failure return; the mode solver export reuses this plane for its
    // structures and its simulation size.
    plane = port.axis_aligned_properties({}, {});
    double target_neff = mode.target_neff;
    // Zero stands for a target index that was not set. `max_media_index` then derives one from the
    // technology's background (entry 1 for electrical frequencies, 0 otherwise) and the media of
    // the cross-section.
    if (target_neff == 0) {
        std::shared_ptr<velt::Technology> technology = parse_technology_or_default(technology_object);
        if (!technology) return nullptr;
        std::vector<std::shared_ptr<velt::Medium>> media;
        if (auto background = technology->background_media.get(velt::is_electrical(frequencies) ? 1 : 0))
            media.push_back(std::move(background));
        for (const velt::CrossSectionEntry& entry : mode.cross_section) media.push_back(entry.medium);
        target_neff = max_media_index(media, frequencies);
        // The index comes back as a plain number, so a failure shows only as a pending Python
        // exception.
        if (PyErr_Occurred()) return nullptr;
    }
    PyRef sort_spec(zentrel_mode_sort_spec(solver_cache(), mode.polarization));
    if (!sort_spec) return nullptr;
    // Angle rotation is requested only for a plane that is really tilted and whose phi is a
    // multiple of 90 degrees: theta 8 with phi 90 turns it on if the caller asked, while theta 8
    // with phi 45, or theta 0, leaves it off.
    const bool angle_rotation = use_angle_rotation && !velt::equal_modulo(plane.theta, 0.0, 360.0) &&
                                velt::equal_modulo(plane.phi, 0.0, 90.0);
    // Widened before the addition, so that two 32-bit counts near their maximum cannot wrap.
    const unsigned long long modes = static_cast<unsigned long long>(mode.num_modes) + mode.added_solver_modes;
    return solver_call(solver_cache().mode_spec,
                Py_BuildValue("{sKsdsOsdsdsOsOss}", "num_modes", modes, "target_neff", target_neff, "sort_spec",
                              sort_spec.get(), "angle_theta", radians(plane.theta), "angle_phi", radians(plane.phi),
                              "group_index_step", group_index ? Py_True : Py_False, "angle_rotation",
                              angle_rotation ? Py_True : Py_False, "precision", "double"));
}

// The Gaussian plane for the frequencies and the permittivities of `medium`.
bool gaussian_plane(const velt::Port3D& port, PyObject* frequency_object, PyObject* medium,
                    std::vector<double>& frequencies, velt::AxisAlignedProperties& plane) {
    // The order is fixed: the medium is evaluated at the parsed frequencies, and the plane needs
    // both lists.
    if (!parse_frequencies(frequency_object, frequencies)) return false;
    std::vector<double> permittivities = medium_permittivity(medium, frequencies);
    if (PyErr_Occurred()) return false;
    plane = port.axis_aligned_properties(frequencies, permittivities);
    return true;
}

// The Gaussian beam's angles, polarization and waist, common to its source and monitor.
PyObject* gaussian_beam_keywords(const velt::Port3D& port, const velt::AxisAlignedProperties& plane,
                                 const PlaneValues& values) {
    const velt::GaussianMode& mode = gaussian_of(port);
    // The sign flips for a beam along '+', mirroring `waist_distance_rule` of the port type: a
    // waist position of 2 gives a distance of -2 toward '+' and 2 toward '-'.
    const double distance = plane.direction == '+' ? -mode.waist_position : mode.waist_position;
    return Py_BuildValue("{sOsOsdsdsdsdsd}", "center", values.center.get(), "size", values.size.get(), "angle_theta",
                         radians(plane.theta), "angle_phi", radians(plane.phi), "pol_angle",
                         radians(mode.polarization_angle), "waist_radius", user(mode.waist_radius), "waist_distance",
                         user(distance));
}

// Adds the entries of `extra` (stolen) to `kwargs`; false with the error pending.
bool merge_keywords(PyObject* kwargs, PyObject* extra) {
    // Ownership is taken even on failure. A null `extra` means that building it already failed, so
    // the result is false. A key present in both dictionaries would end with the value from
    // `extra`.
    PyRef owned(extra);
    return owned && PyDict_Update(kwargs, owned.get()) == 0;
}

}  // namespace

PyObject* fiber_port_axis_aligned_properties(PyObject* self, PyObject*) {
    velt::Port3D* port = port3d_of(self);
    if (!port) return nullptr;
    KELVARA_TRY
    return plane_tuple(port->axis_aligned_properties({}, {}), true);
    KELVARA_CATCH(nullptr)
}

PyObject* fiber_port_to_zentrel_structures(PyObject* self, PyObject*) {
    velt::Port3D* port = port3d_of(self);
    if (!port) return nullptr;
    if (!solver_cache().loaded) return nullptr;
    KELVARA_TRY
    return fiber_structures(*port, port->axis_aligned_properties({}, {}));
    KELVARA_CATCH(nullptr)
}

namespace {

// Only the port's own modes count here; the added solver modes enter the ModeSpec in
// `fiber_port_mode_spec` but not this number.
long long fiber_mode_count(const velt::Port3D& port) { return fiber_of(port).num_modes; }

}  // namespace

// Argument parsing and object creation are shared in `port_mode_export`; this method supplies the
// two fiber callbacks and the kind of export.
PyObject* fiber_port_to_zentrel_monitor(PyObject* self, PyObject* args, PyObject* kwargs) {
    return port_mode_export(port3d_of(self), args, kwargs, ModeExport::monitor, fiber_mode_count,
                            fiber_port_mode_spec);
}

PyObject* fiber_port_to_zentrel_source(PyObject* self, PyObject* args, PyObject* kwargs) {
    return port_mode_export(port3d_of(self), args, kwargs, ModeExport::source, fiber_mode_count,
                            fiber_port_mode_spec);
}

// Assembles a small simulation around the port plane and puts a mode solver in it. The steps
// depend on each other: the ModeSpec call also fills `plane`, which the structures, the simulation
// size and the solver plane then read.
PyObject* fiber_port_to_zentrel_mode_solver(PyObject* self, PyObject* args, PyObject* kwargs) {
    velt::Port3D* port = port3d_of(self);
    if (!port) return nullptr;
    KELVARA_TRY
    ModeExportArguments a;
    if (!parse_mode_export_arguments(args, kwargs, ModeExport::solver, a)) return nullptr;
    const std::vector<double>& frequencies = a.frequencies;
    double f_max = 0, refinement = 0;
    if (!mode_solver_inputs(frequencies, a.refinement, f_max, refinement)) return nullptr;
    std::shared_ptr<velt::Technology> technology = parse_technology_or_default(a.technology);
    if (!technology) return nullptr;
    velt::AxisAlignedProperties plane;
    PyRef mode_spec(fiber_port_mode_spec(*port, frequencies, a.technology, a.group_index != 0,
                                         a.use_angle_rotation != 0, plane));
    if (!mode_spec) return nullptr;
    PyRef structures(fiber_structures(*port, plane));
    if (!structures) return nullptr;
    // The automatic grid is set from the wavelength at `f_max`: 2e14 gives 2.99792458e14 / 2e14,
    // about 1.499 user lengths. The refinement serves both as steps per wavelength and as steps
    // per simulation size.
    PyRef grid_spec(solver_call(solver_cache().grid_spec_auto,
                         Py_BuildValue("{sdsdsd}", "wavelength", speed_of_light / f_max, "min_steps_per_wvl",
                                       refinement, "min_steps_per_sim_size", refinement)));
    if (!grid_spec) return nullptr;
    // The simulation needs a thickness along the plane's normal. It gets half the sum of the
    // sizes, which for a flat plane is the mean of the two sides, so 4 by 6 becomes 5 thick.
    std::array<double, 3> simulation_size = plane.size;
    simulation_size[plane.axis] = (plane.size[0] + plane.size[1] + plane.size[2]) / 2;
    // Picks the same background entry as the derived target index. The reference is not released
    // here, unlike those held in a `PyRef`.
    PyObject* background =
        base_model_object(technology->background_media.get(velt::is_electrical(frequencies) ? 1 : 0), false);
    if (!background) return nullptr;
    PlaneValues values(plane);
    if (!values.ok()) return nullptr;
    PyRef simulation(solver_call(solver_cache().simulation,
                          Py_BuildValue("{sOsOsOsOs(ddd)sd}", "structures", structures.get(), "medium", background,
                                        "grid_spec", grid_spec.get(), "center", values.center.get(), "size",
                                        user(simulation_size[0]), user(simulation_size[1]), user(simulation_size[2]),
                                        "run_time", 1e-12)));
    if (!simulation || PyErr_Occurred()) return nullptr;
    PyRef solver(
        zentrel_plane_mode_solver(solver_cache(), simulation.get(), a.frequency_object, mode_spec.get(), values));
    if (!solver || PyErr_Occurred()) return nullptr;
    return solver.release();
    KELVARA_CATCH(nullptr)
}

PyObject* gaussian_port_axis_aligned_properties(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"frequencies", "medium", nullptr};
    PyObject *frequency_object = nullptr, *medium = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:_axis_aligned_properties", const_cast<char**>(keywords),
                                     &frequency_object, &medium))
        return nullptr;
    velt::Port3D* port = port3d_of(self);
    if (!port) return nullptr;
    KELVARA_TRY
    std::vector<double> frequencies;
    velt::AxisAlignedProperties plane;
    if (!gaussian_plane(*port, frequency_object, medium, frequencies, plane)) return nullptr;
    return plane_tuple(plane, false);
    KELVARA_CATCH(nullptr)
}

namespace {

// GaussianOverlapMonitor or GaussianBeam (`source`) of a Gaussian port.
PyObject* gaussian_export(PyObject* self, PyObject* frequency_object, PyObject* name, PyObject* medium, bool source) {
    velt::Port3D* port = port3d_of(self);
    if (!port) return nullptr;
    if (!solver_cache().loaded) return nullptr;
    KELVARA_TRY
    std::vector<double> frequencies;
    velt::AxisAlignedProperties plane;
    if (!gaussian_plane(*port, frequency_object, medium, frequencies, plane)) return nullptr;
    // The two classes share the beam keywords and differ in the rest: the source gets a source
    // time built from the frequencies, its frequency count and a direction, while the monitor gets
    // the caller's frequency object unchanged.
    PyRef keywords;
    if (source) {
        long count = 0;
        PyRef source_time(zentrel_source_time(solver_cache(), frequencies, count));
        if (!source_time) return nullptr;
        const char direction[2] = {plane.direction, '\0'};
        keywords = PyRef(Py_BuildValue("{sOslsssO}", "source_time", source_time.get(), "num_freqs", count, "direction",
                                       direction, "name", name));
    } else {
        keywords = PyRef(Py_BuildValue("{sOsO}", "name", name, "freqs", frequency_object));
    }
    PlaneValues values(plane);
    // The order of the tests matters: `gaussian_beam_keywords` reads the arrays in `values`, so it
    // runs only once they are known to exist.
    if (!keywords || !values.ok() || !merge_keywords(keywords.get(), gaussian_beam_keywords(*port, plane, values)))
        return nullptr;
    PyObject* callable = source ? solver_cache().gaussian_beam : solver_cache().gaussian_overlap_monitor;
    return solver_call(callable, keywords.release());
    KELVARA_CATCH(nullptr)
}

}  // namespace

namespace {

// to_zentrel_monitor(frequencies, name, medium=1.0) and to_zentrel_source(frequencies, name=None, medium=1.0).
template <bool Source>
PyObject* gaussian_port_export_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"frequencies", "name", "medium", nullptr};
    // A source may go unnamed and then gets None; a monitor's name is a required argument, so its
    // null start value does not survive successful parsing.
    PyObject *frequency_object = nullptr, *name = Source ? Py_None : nullptr, *medium = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, Source ? "O|OO:to_zentrel_source" : "OO|O:to_zentrel_monitor",
                                     const_cast<char**>(keywords), &frequency_object, &name, &medium))
        return nullptr;
    return gaussian_export(self, frequency_object, name, medium, Source);
}

}  // namespace

PyObject* gaussian_port_to_zentrel_monitor(PyObject* self, PyObject* args, PyObject* kwargs) {
    return gaussian_port_export_method<false>(self, args, kwargs);
}

PyObject* gaussian_port_to_zentrel_source(PyObject* self, PyObject* args, PyObject* kwargs) {
    return gaussian_port_export_method<true>(self, args, kwargs);
}

}  // namespace kelvara
