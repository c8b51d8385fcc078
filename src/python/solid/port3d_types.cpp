// FiberPort and GaussianPort: 3D ports of a fiber cross-section or a Gaussian beam, their shared
// members (center, input vector, copies, matching, reflection) and the beam fields.
#include "python/solid/port3d_types.h"

#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "core/units.h"
#include "python/geometry/structure_methods.h"
#include "python/hierarchy/port_type.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/core_value_kinds.h"
#include "python/module/errors.h"
#include "python/module/member_accessors.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "python/solid/structure3d_types.h"
#include "python/technology/media_type.h"
#include "python/technology/port_spec_type.h"

namespace kelvara {

// Defines the two Python classes for 3D ports. Both wrap the same core port type, and the kind of
// its mode decides whether the fiber or the Gaussian class represents it. The constructors, and
// the setters written out here, convert and check Python values before touching the port, so a
// refused value leaves it as it was. Lengths are held in database units and converted back by the
// getters. Center, direction, comparison and reflection are shared by both classes, while each
// class adds the accessors of its own mode and lists its solver exports in its method table.
PyObject* any_port_to_python(const std::shared_ptr<velt::Port3D>& port) {
    // A port that already has a wrapper returns that same object, so identity in Python is kept
    // and no second wrapper is made.
    if (port->python_object) return Py_NewRef(port->python_object);
    // A port without a mode gets -1 and takes the default branch to the RuntimeError, instead of a
    // null pointer being read.
    switch (port->mode ? port->mode->kind : -1) {
        case velt::PortMode::GaussianKind: return wrap(port, &gaussian_port_type);
        case velt::PortMode::FiberKind: return wrap(port, &fiber_port_type);
        default: break;
    }
    PyErr_SetString(PyExc_RuntimeError, "Unrecognized port type.");
    return nullptr;
}

PyObject* vector3_to_array(double x, double y, double z) {
    npy_intp shape[1] = {3};
    PyObject* array = new_return_array(1, shape, NPY_DOUBLE);
    if (!array) return nullptr;
    double* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    data[0] = x;
    data[1] = y;
    data[2] = z;
    return array;
}

// Appends one entry for each (structure, medium) pair to `out` and returns false with an exception
// at the first bad one. Entries converted before the failure remain in `out`, so it has to be
// discarded then, as `fiber_port_init` does with its unattached mode.
bool parse_cross_section(PyObject* value, std::vector<velt::CrossSectionEntry>& out) {
    if (!value || !PySequence_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'cross_section' must be a sequence of '(structure, medium)' tuples.");
        return false;
    }
    const Py_ssize_t count = PySequence_Size(value);
    if (count < 0) return false;
    out.reserve(out.size() + reserve_count(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyRef item(PySequence_GetItem(value, i));
        if (!item) return false;
        // An item that is no sequence and one of the wrong length get the same message.
        // `PySequence_Size` may itself have failed and left an exception, which is cleared so that
        // the TypeError with the item's index replaces it.
        if (!PySequence_Check(item.get()) || PySequence_Size(item.get()) != 2) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "Argument 'cross_section[%zd]' must be a sequence with '(structure, medium)'.",
                         i);
            return false;
        }
        PyRef structure_object(PySequence_GetItem(item.get(), 0));
        PyRef medium_object(structure_object ? PySequence_GetItem(item.get(), 1) : nullptr);
        if (!medium_object) return false;
        std::shared_ptr<velt::Structure> structure = structure_from_python(structure_object.get());
        if (!structure) {
            // An exception raised during the conversion is kept; the general TypeError is set only
            // when the object was simply not accepted as a 2D structure.
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_TypeError, "Argument 'cross_section[%zd][0]' must be a 2D structure.", i);
            return false;
        }
        out.push_back({std::move(structure), make_zentrel_base_model(medium_object.get())});
    }
    return true;
}

namespace {

// Smallest input vector length that `parse_input_vector` accepts, which keeps the later
// normalisation from dividing by zero or nearly zero.
constexpr double tiny = 1e-16;
using std::numbers::pi;

constexpr char vector_message[] = "Argument 'input_vector' must have non-negligible length.";
constexpr char fiber_polarization_message[] = "Argument 'polarization' must be '', 'TE', 'TM', or None.";
constexpr char waist_radius_message[] = "Argument 'waist_radius' must be positive.";
constexpr char tolerance_message[] = "Argument 'field_tolerance' must be strictly between 0 and 1.";

// A Gaussian port's field tolerance lies strictly between 0 and 1 (ValueError otherwise).
bool field_tolerance_valid(double tolerance) {
    // NaN is refused too, since both comparisons are false for it, and so are the limits 0 and 1
    // themselves.
    if (tolerance > 0 && tolerance < 1) return true;
    PyErr_SetString(PyExc_ValueError, tolerance_message);
    return false;
}


// ---- Shared members ----

// Three coordinates in database units, each rounded and range-checked (not yet on the grid).
bool parse_center(PyObject* value, std::array<int64_t, 3>& out) {
    // The numbers are read in user units, then converted one at a time. A coordinate that fails
    // may leave earlier ones already written to `out`; the callers pass a local array and drop it
    // on failure.
    std::array<double, 3> user;
    if (!parse_vector3(value, "center", true, user)) return false;
    for (int i = 0; i < 3; ++i)
        if (!to_database_checked(user[i], out[i])) return false;
    return true;
}

// A direction with a usable length (normalised later by the port).
bool parse_input_vector(PyObject* value, std::array<double, 3>& out) {
    // `out` keeps the vector as given: (0, 0, 2) comes back with its length of 2.
    if (!parse_vector3(value, "input_vector", true, out)) return false;
    const double length = std::sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2]);
    // NaN fails this test as well; an infinite component cannot be normalised.
    if (!(length >= tiny)) {
        PyErr_SetString(PyExc_ValueError, vector_message);
        return false;
    }
    // The length is also infinite when finite components overflow on squaring, as 1e200 does, so
    // such vectors are refused together with infinite ones.
    if (!std::isfinite(length)) {
        PyErr_SetString(PyExc_ValueError, coordinate_message);
        return false;
    }
    return true;
}

// The waist distance of the solver from a waist position, or back (the same rule both ways): the
// sign flips when the direction points along its dominant axis.
double waist_distance_rule(double value, const std::array<double, 3>& direction) {
    // Applying the rule twice gives the value back: along (0, 0, 1) a position of 3 becomes a
    // distance of -3, and -3 becomes 3. Along (0, 0, -1) the two are equal. Only the sign on the
    // dominant axis is used, so the direction need not be normalised.
    return direction[velt::dominant_axis(direction)] > 0 ? -value : value;
}

PyObject* port3d_get_center(PyObject* self, void*) {
    velt::Port3D* port = port3d_of(self);
    if (!port) return nullptr;
    return vector3_to_array(velt::to_user(port->center[0]), velt::to_user(port->center[1]),
                            velt::to_user(port->center[2]));
}

// A null `value` means `del port.center`, which is refused before anything else. The port is
// changed by one call after all three coordinates have passed, so a bad third coordinate cannot
// leave the first two updated.
int port3d_set_center(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value, "center")) return -1;
    velt::Port3D* port = port3d_of(self);
    if (!port) return -1;
    std::array<int64_t, 3> center;
    if (!parse_center(value, center)) return -1;
    port->set_center(center);
    return 0;
}

PyObject* get_input_vector(PyObject* self, void*) {
    velt::Port3D* port = port3d_of(self);
    if (!port) return nullptr;
    return vector3_to_array(port->input_vector[0], port->input_vector[1], port->input_vector[2]);
}

int set_input_vector(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value, "input_vector")) return -1;
    velt::Port3D* port = port3d_of(self);
    if (!port) return -1;
    std::array<double, 3> vector;
    if (!parse_input_vector(value, vector)) return -1;
    port->set_input_vector(vector);
    return 0;
}

// One getter serves two attributes: a null closure reads the port's own modes, any other closure
// the added ones. The counts come from the mode itself, so the getter works for both port classes.
PyObject* port3d_get_mode_count(PyObject* self, void* closure) {
    velt::Port3D* port = port3d_of(self);
    if (!port) return nullptr;
    return PyLong_FromUnsignedLong(closure ? port->mode->added_mode_count() : port->mode->mode_count());
}

PyObject* port3d_get_classification(PyObject* self, void*) {
    return port3d_of(self) ? PyUnicode_FromString("optical") : nullptr;
}

// `==` is strict (modes equal in every field); `matches` is the loose test of connections.
bool ports_equal(const velt::Port3D& a, const velt::Port3D& b) { return a == b; }

// The other port of `matches` and `is_connected_to` when it is of this port's own type; null
// (without an error) for a port of another class; null with TypeError for anything else.
velt::Port3D* comparable_port(PyObject* self, PyObject* other, bool& other_port) {
    other_port = false;
    // A Gaussian port passed to a fiber port's method fails this test but is still a port, so it
    // sets `other_port` and the comparison ends as False; a number or a string raises TypeError
    // instead.
    if (PyObject_TypeCheck(other, Py_TYPE(self))) return port3d_of(other);
    if (is_port_object(other)) {
        other_port = true;
        return nullptr;
    }
    PyErr_SetString(PyExc_TypeError, "Argument 'port' must be an instance of one of the port classes.");
    return nullptr;
}

// `matches` (connection false) or `is_connected_to`: the other port compared with this one, or
// with the port that faces it (its negated input vector and reflected mode).
PyObject* port3d_compatibility(PyObject* self, PyObject* args, PyObject* kwargs, bool connection,
                               const char* format) {
    PyObject* other_object = nullptr;
    if (!parse_one_argument(args, kwargs, format, "port", other_object)) return nullptr;
    velt::Port3D* port = port3d_of(self);
    if (!port) return nullptr;
    bool other_port = false;
    velt::Port3D* other = comparable_port(self, other_object, other_port);
    if (!other) {
        if (other_port) Py_RETURN_FALSE;
        return nullptr;
    }
    KELVARA_TRY
    if (!connection) return PyBool_FromLong(port->matches(*other));
    velt::ErrorHandler error;
    const std::array<double, 3>& v = other->input_vector;
    // The comparison is made with the other port turned round. If this port points along (1, 0, 0)
    // and the other along (-1, 0, 0), `facing` has (1, 0, 0) and the two can connect; ports that
    // point the same way end up with opposite vectors here.
    velt::Port3D facing(other->center, {-v[0], -v[1], -v[2]}, other->mode->reflected(error));
    const bool connected = port->matches(facing);
    // A failure while mirroring the mode is collected in `error`, so `connected` must not be
    // returned before this test.
    if (raise_error_handler(error)) return nullptr;
    return PyBool_FromLong(connected);
    KELVARA_CATCH(nullptr)
}

PyObject* port3d_matches(PyObject* self, PyObject* args, PyObject* kwargs) {
    return port3d_compatibility(self, args, kwargs, false, "O:matches");
}

PyObject* port3d_is_connected_to(PyObject* self, PyObject* args, PyObject* kwargs) {
    return port3d_compatibility(self, args, kwargs, true, "O:is_connected_to");
}

PyObject* port3d_reflected(PyObject* self, PyObject*) {
    velt::Port3D* port = port3d_of(self);
    if (!port) return nullptr;
    KELVARA_TRY
    velt::ErrorHandler error;
    const std::array<double, 3>& v = port->input_vector;
    // Built like the facing port in `port3d_compatibility`, with the same center. The new port has
    // no wrapper yet, so `any_port_to_python` chooses the class by the kind of the reflected mode.
    // The error is tested before that, because a failed reflection must not reach Python.
    auto reflected = std::make_shared<velt::Port3D>(port->center, std::array<double, 3>{-v[0], -v[1], -v[2]},
                                                    port->mode->reflected(error));
    if (raise_error_handler(error)) return nullptr;
    return any_port_to_python(reflected);
    KELVARA_CATCH(nullptr)
}

// ---- FiberPort ----

int fiber_port_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"center",       "input_vector", "size",        "extrusion_limits",
                                     "cross_section", "num_modes",    "polarization", "target_neff",
                                     "added_solver_modes", nullptr};
    PyObject *center_object = nullptr, *vector_object = nullptr, *size_object = nullptr, *limits_object = nullptr,
             *cross_section_object = nullptr, *target_neff_object = nullptr;
    // These are the defaults, as the parser leaves the variables of omitted arguments alone. The
    // `z` format maps None to a null pointer, so None and an omitted polarization look the same.
    int num_modes = 1, added_solver_modes = 0;
    const char* polarization_text = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|OizOi:FiberPort", const_cast<char**>(keywords),
                                     &center_object, &vector_object, &size_object, &limits_object,
                                     &cross_section_object, &num_modes, &polarization_text, &target_neff_object,
                                     &added_solver_modes))
        return -1;
    KELVARA_TRY
    auto mode = std::make_shared<velt::FiberMode>();
    if (!parse_target_neff(target_neff_object, mode->target_neff)) return -1;
    std::array<int64_t, 3> center;
    std::array<double, 3> vector;
    velt::IntVec2 size, limits;
    if (!parse_center(center_object, center) || !parse_input_vector(vector_object, vector) ||
        !parse_database_point(size_object, "size", true, size))
        return -1;
    // Only the magnitudes of the sides are kept: (-3, 2) is stored as 3 by 2.
    mode->size = {std::abs(size[0]), std::abs(size[1])};
    if (!parse_database_point(limits_object, "extrusion_limits", true, limits)) return -1;
    // Together the two tests make the extrusion reach to both sides of the port plane at 0: (-1,
    // 1) passes, while (0, 2) and (-2, 0) are refused. They run on the converted integers, so a
    // limit too small to be told from 0 in database units is refused as well.
    if (limits[0] >= 0) {
        PyErr_SetString(PyExc_ValueError,
                        "The lower 'extrusion_limit' must be negative to guarantee that the cross-section structures "
                        "are present in the port plane.");
        return -1;
    }
    if (limits[1] <= 0) {
        PyErr_SetString(PyExc_ValueError,
                        "The upper 'extrusion_limit' must be positive to guarantee that the cross-section structures "
                        "are present in the port plane.");
        return -1;
    }
    mode->extrusion_limits = {limits[0], limits[1]};
    // Both counts are parsed as signed integers so that negative input can be seen and refused;
    // after these tests the casts to unsigned keep the value.
    if (num_modes < 1) {
        PyErr_SetString(PyExc_ValueError, "Argument 'num_modes' must be positive.");
        return -1;
    }
    if (added_solver_modes < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'added_solver_modes' cannot be negative.");
        return -1;
    }
    mode->num_modes = static_cast<uint32_t>(num_modes);
    mode->added_solver_modes = static_cast<uint32_t>(added_solver_modes);
    uint32_t polarization = 0;
    if (!polarization_from_text(polarization_text,
                                polarization_text ? static_cast<Py_ssize_t>(std::strlen(polarization_text)) : 0,
                                fiber_polarization_message, polarization))
        return -1;
    mode->polarization = static_cast<int32_t>(polarization);
    // Left out, the cross-section stays empty; given as None it is refused, since None is not a
    // sequence.
    if (cross_section_object && !parse_cross_section(cross_section_object, mode->cross_section)) return -1;
    // Attaching is the last step: on an earlier return `self` has not been touched, and the
    // half-filled mode is freed by its shared pointer.
    wrapper_attach(self, std::make_shared<velt::Port3D>(center, vector, std::move(mode)));
    return 0;
    KELVARA_CATCH(-1)
}

// The fiber mode of a FiberPort argument, null with the error of an uninitialised wrapper.
velt::FiberMode* fiber_mode_of(PyObject* self) {
    // The pointer leads into the port and does not keep it alive, so it is for use while `self` is
    // held, as in the accessors below.
    velt::Port3D* port = port3d_of(self);
    return port ? &fiber_of(*port) : nullptr;
}

// Pairs of lengths, stored as given: the constructor's absolute value and sign checks are not
// repeated here.
using FiberSize = MemberAccessors<fiber_mode_of, &velt::FiberMode::size>;
using FiberLimits = MemberAccessors<fiber_mode_of, &velt::FiberMode::extrusion_limits>;

// The list is built anew on each read, so appending to it does not alter the port; a changed list
// has to be assigned back. Within each pair the structure's reference is dropped by its `PyRef`
// after the tuple has taken its own, while the medium's is left alone.
PyObject* get_cross_section(PyObject* self, void*) {
    velt::FiberMode* mode = fiber_mode_of(self);
    if (!mode) return nullptr;
    KELVARA_TRY
    return list_of(mode->cross_section, [](const velt::CrossSectionEntry& entry) -> PyObject* {
        PyRef structure(structure_to_python(entry.structure));
        if (!structure) return nullptr;
        PyObject* medium = base_model_object(entry.medium, false);
        if (!medium) return nullptr;
        return PyTuple_Pack(2, structure.get(), medium);
    });
    KELVARA_CATCH(nullptr)
}

// Serves both counts, with a closure selecting the added modes. The lowest value is 1 for the
// port's own modes and 0 for the added ones; 4294967295 is the largest that the 32-bit fields
// hold. The field is written only when the count was accepted.
int set_fiber_count(PyObject* self, PyObject* value, void* closure) {
    if (refuse_delete(value, closure ? "added_solver_modes" : "num_modes")) return -1;
    velt::FiberMode* mode = fiber_mode_of(self);
    if (!mode) return -1;
    uint32_t count = 0;
    if (!parse_count(value, closure ? 0 : 1, 4294967295LL, count)) return -1;
    (closure ? mode->added_solver_modes : mode->num_modes) = count;
    return 0;
}

PyObject* get_fiber_polarization(PyObject* self, void*) {
    velt::FiberMode* mode = fiber_mode_of(self);
    return mode ? PyUnicode_FromString(velt::fiber_polarization_name(mode->polarization)) : nullptr;
}

int set_fiber_polarization(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value, "polarization")) return -1;
    velt::FiberMode* mode = fiber_mode_of(self);
    if (!mode) return -1;
    uint32_t polarization = 0;
    if (!parse_polarization(value, fiber_polarization_message, polarization)) return -1;
    mode->polarization = static_cast<int32_t>(polarization);
    return 0;
}

PyObject* get_fiber_target_neff(PyObject* self, void*) {
    velt::FiberMode* mode = fiber_mode_of(self);
    if (!mode) return nullptr;
    // Zero is the stored form of an unset index, which `fiber_port_mode_spec` replaces with a
    // derived one, so it is shown as None and not as 0.0.
    if (mode->target_neff == 0) Py_RETURN_NONE;
    return PyFloat_FromDouble(mode->target_neff);
}

using FiberCrossSection = MemberAccessors<fiber_mode_of, &velt::FiberMode::cross_section>;
using FiberTargetNeff = MemberAccessors<fiber_mode_of, &velt::FiberMode::target_neff>;

// `num_modes` and `added_solver_modes` share their functions and differ in the closure alone, so
// dropping the `added` text would make the second attribute read and write the first. A null
// setter makes an attribute read-only, and the empty last row ends the table for Python.
PyGetSetDef fiber_port_getset[] = {
    KELVARA_WRAPPER_GETSET,
    {"center", port3d_get_center, port3d_set_center, "numpy.ndarray: Port center.", nullptr},
    {"input_vector", get_input_vector, set_input_vector, "numpy.ndarray: Unit direction of the incoming beam.",
     nullptr},
    {"size", FiberSize::get<user_pair_array>, FiberSize::set<database_pair<"size">>,
     "numpy.ndarray: Width and height of the mode-solving window.", const_cast<char*>("size")},
    {"extrusion_limits", FiberLimits::get<user_pair_array>, FiberLimits::set<database_pair<"extrusion_limits">>,
     "numpy.ndarray: Extent of the cross-section extrusion behind and in front of the port plane.",
     const_cast<char*>("extrusion_limits")},
    {"cross_section", get_cross_section, FiberCrossSection::set<parse_cross_section>,
     "list[tuple]: (structure, medium) pairs of the cross-section, in the port's local frame.",
     const_cast<char*>("cross_section")},
    {"num_modes", port3d_get_mode_count, set_fiber_count, "int: Number of modes of the port.", nullptr},
    {"added_solver_modes", port3d_get_mode_count, set_fiber_count,
     "int: Modes added to mode-solver runs beyond the port's own.", const_cast<char*>("added")},
    {"polarization", get_fiber_polarization, set_fiber_polarization, "str: 'TE', 'TM' or empty.", nullptr},
    {"target_neff", get_fiber_target_neff, FiberTargetNeff::set<parse_target_neff>,
     "float or None: Target effective index; None derives it.", const_cast<char*>("target_neff")},
    {"classification", port3d_get_classification, nullptr, "str: Always 'optical'.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Expands to the method rows that both port classes share. It ends without a comma, so the table
// that uses it writes one, and `type` is the Python type object handed to the copy methods.
#define KELVARA_PORT3D_METHODS(type)                                                                          \
    KELVARA_COPY_METHODS(velt::Port3D, type,                                                                  \
                         "copy(deep=False)\n\nCopy of this port.\n\nArgs:\n    deep (bool): Also copy the "   \
                         "cross-section structures.\n\nReturns:\n    A new port."),                          \
        {"matches", KELVARA_METHOD(port3d_matches), METH_VARARGS | METH_KEYWORDS,                             \
         "matches(port)\n\nWhether another port of the same kind lies at the same place, in the same "        \
         "direction, with a matching mode.\n\nReturns:\n    bool: Result."},                                  \
        {"is_connected_to", KELVARA_METHOD(port3d_is_connected_to), METH_VARARGS | METH_KEYWORDS,             \
         "is_connected_to(port)\n\nWhether another port of the same kind faces this one with the mirrored "   \
         "mode.\n\nReturns:\n    bool: Result."},                                                             \
        {"reflected", port3d_reflected, METH_NOARGS,                                                          \
         "reflected()\n\nThe port facing the opposite way with the mirrored mode.\n\nReturns:\n"              \
         "    A new port."}

PyMethodDef fiber_port_methods[] = {
    KELVARA_PORT3D_METHODS(fiber_port_type),
    {"_axis_aligned_properties", fiber_port_axis_aligned_properties, METH_NOARGS,
     "_axis_aligned_properties()\n\nThe port as an axis-aligned plane: center, size, direction, theta, phi and "
     "the shortest extrusion that fills the plane."},
    {"to_zentrel_structures", fiber_port_to_zentrel_structures, METH_NOARGS,
     "to_zentrel_structures()\n\nSolver structures of the cross-section, extruded and placed at the port.\n\n"
     "Returns:\n    list: Solver structures."},
    {"to_zentrel_mode_solver", KELVARA_METHOD(fiber_port_to_zentrel_mode_solver), METH_VARARGS | METH_KEYWORDS,
     "to_zentrel_mode_solver(frequencies, mesh_refinement=None, group_index=False, technology=None, "
     "use_angle_rotation=False)\n\nSolver mode solver of the port's cross-section.\n\nReturns:\n"
     "    ModeSolver: Mode solver."},
    {"to_zentrel_source", KELVARA_METHOD(fiber_port_to_zentrel_source), METH_VARARGS | METH_KEYWORDS,
     "to_zentrel_source(frequencies, mode_index=0, name=None, use_angle_rotation=False, technology=None)\n\n"
     "Solver mode source launched from the port.\n\nReturns:\n    ModeSource: Source."},
    {"to_zentrel_monitor", KELVARA_METHOD(fiber_port_to_zentrel_monitor), METH_VARARGS | METH_KEYWORDS,
     "to_zentrel_monitor(frequencies, name, use_angle_rotation=False, technology=None)\n\n"
     "Solver mode monitor at the port.\n\nReturns:\n    ModeMonitor: Monitor."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr char fiber_port_doc[] =
    "FiberPort(center, input_vector, size, extrusion_limits, cross_section=(), num_modes=1, polarization=None, "
    "target_neff=None, added_solver_modes=0)\n\n"
    "3D port of a fiber or any waveguide extruded from a cross-section.\n\n"
    "Args:\n"
    "    center (Sequence[float]): Port center.\n"
    "    input_vector (Sequence[float]): Direction of the beam entering the device.\n"
    "    size (Sequence[float]): Width and height of the mode-solving window.\n"
    "    extrusion_limits (Sequence[float]): Negative lower and positive upper extent of the extrusion along the "
    "input vector.\n"
    "    cross_section (Sequence[tuple]): (structure, medium) pairs in the port's local frame.\n"
    "    num_modes (int): Number of modes.\n"
    "    polarization (str or None): 'TE', 'TM' or None.\n"
    "    target_neff (float or None): Target effective index; None derives it.\n"
    "    added_solver_modes (int): Modes added to mode-solver runs.";

// ---- GaussianPort ----

int gaussian_port_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The order of the names must follow the format string, whose `$` makes `waist_distance` a
    // keyword-only argument.
    static const char* keywords[] = {"center",          "input_vector", "waist_radius", "waist_position",
                                     "polarization_angle", "field_tolerance", "waist_distance", nullptr};
    PyObject *center_object = nullptr, *vector_object = nullptr;
    // NaN marks a waist argument that was not given, which 0 could not do because it is a valid
    // position. A caller who passes NaN is treated as one who left the argument out.
    double waist_radius = 0, waist_position = NAN, polarization_angle = 0, field_tolerance = 1.0e-3,
           waist_distance = NAN;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOd|ddd$d:GaussianPort", const_cast<char**>(keywords),
                                     &center_object, &vector_object, &waist_radius, &waist_position,
                                     &polarization_angle, &field_tolerance, &waist_distance))
        return -1;
    KELVARA_TRY
    std::array<int64_t, 3> center;
    std::array<double, 3> vector;
    if (!parse_center(center_object, center) || !parse_input_vector(vector_object, vector)) return -1;
    auto mode = std::make_shared<velt::GaussianMode>();
    // The negated comparison refuses NaN along with zero and negative radii.
    if (!(velt::to_database(waist_radius) > 0)) {
        PyErr_SetString(PyExc_ValueError, waist_radius_message);
        return -1;
    }
    if (!database_length_checked(waist_radius, mode->waist_radius)) return -1;
    const bool has_position = !std::isnan(waist_position), has_distance = !std::isnan(waist_distance);
    if (has_position && has_distance) {
        PyErr_SetString(PyExc_RuntimeError, "Only one of 'waist_position' and 'waist_distance' must be specified.");
        return -1;
    }
    // The mode stores only the position, so a distance goes through the rule: 5 along (0, 0, 1)
    // becomes -5, and along (0, 0, -1) it stays 5. With neither argument given the waist lies at
    // the port center.
    const double waist = has_distance ? waist_distance_rule(waist_distance, vector) : has_position ? waist_position : 0;
    if (!database_length_checked(waist, mode->waist_position)) return -1;
    if (!field_tolerance_valid(field_tolerance)) return -1;
    mode->polarization_angle = polarization_angle;
    mode->field_tolerance = field_tolerance;
    wrapper_attach(self, std::make_shared<velt::Port3D>(center, vector, std::move(mode)));
    return 0;
    KELVARA_CATCH(-1)
}

PyObject* get_waist_radius(PyObject* self, void*) {
    velt::Port3D* port = port3d_of(self);
    return port ? PyFloat_FromDouble(velt::to_user(gaussian_of(*port).waist_radius)) : nullptr;
}

int set_waist_radius(PyObject* self, PyObject* value, void*) {
    double radius = 0, scaled = 0;
    if (!float_attribute(value, "waist_radius", radius)) return -1;
    velt::Port3D* port = port3d_of(self);
    if (!port) return -1;
    if (!(velt::to_database(radius) > 0)) {
        PyErr_SetString(PyExc_ValueError, waist_radius_message);
        return -1;
    }
    // The checked length goes to `scaled` first, so a refused radius leaves the stored one in
    // place.
    if (!database_length_checked(radius, scaled)) return -1;
    gaussian_of(*port).waist_radius = scaled;
    return 0;
}

// The waist position (closure null) or the solver's waist distance.
PyObject* get_waist(PyObject* self, void* closure) {
    velt::Port3D* port = port3d_of(self);
    if (!port) return nullptr;
    // Only the position is stored. The distance is worked out on each read from the current input
    // vector, so it can change sign when the direction does.
    double position = velt::to_user(gaussian_of(*port).waist_position);
    return PyFloat_FromDouble(closure ? waist_distance_rule(position, port->input_vector) : position);
}

int set_waist(PyObject* self, PyObject* value, void* closure) {
    double waist = 0, scaled = 0;
    if (!float_attribute(value, closure ? "waist_distance" : "waist_position", waist)) return -1;
    velt::Port3D* port = port3d_of(self);
    if (!port) return -1;
    // The rule is its own inverse, so the call that produces the distance in `get_waist` also
    // turns it back into a position.
    if (closure) waist = waist_distance_rule(waist, port->input_vector);
    if (!database_length_checked(waist, scaled)) return -1;
    gaussian_of(*port).waist_position = scaled;
    return 0;
}

// The float fields of a Gaussian port's mode stored as given: the value is read before the port
// is looked up, then `Valid` (which sets the error of a value it refuses) decides on it.
template <double velt::GaussianMode::*Field, AttributeName Name, bool (*Valid)(double)>
struct GaussianFloat {
    static PyObject* get(PyObject* self, void*) {
        velt::Port3D* port = port3d_of(self);
        return port ? PyFloat_FromDouble(gaussian_of(*port).*Field) : nullptr;
    }
    static int set(PyObject* self, PyObject* value, void*) {
        double number = 0;
        if (!float_attribute(value, Name.text, number)) return -1;
        velt::Port3D* port = port3d_of(self);
        if (!port || !Valid(number)) return -1;
        gaussian_of(*port).*Field = number;
        return 0;
    }
};

// Fills the `Valid` parameter for a field with no range of its own. The angle is not reduced
// either: 370 degrees reads back as 370.
bool any_angle(double) { return true; }

using PolarizationAngle = GaussianFloat<&velt::GaussianMode::polarization_angle, "polarization_angle", any_angle>;
using FieldTolerance = GaussianFloat<&velt::GaussianMode::field_tolerance, "field_tolerance", field_tolerance_valid>;

// A required argument of `fields`: one number or a list of them, never empty (RuntimeError
// "Argument '<name>' cannot be empty."). Unlike parse_frequencies, a single frequency is a number.
bool field_values(PyObject* object, const char* name, std::vector<double>& out) {
    if (!parse_real_values(object, name, true, out)) return false;
    // An empty list parses without error, so it needs its own test; `gaussian_port_fields` can
    // then count on at least one value in each list.
    if (out.empty()) {
        PyErr_Format(PyExc_RuntimeError, "Argument '%s' cannot be empty.", name);
        return false;
    }
    return true;
}

// One coordinate list of `fields` in database units (not rounded); never empty.
bool field_coordinates(PyObject* object, const char* name, std::vector<double>& out) {
    if (!field_values(object, name, out)) return false;
    for (double& value : out) value = velt::to_database(value);
    return true;
}

// a × b.
std::array<double, 3> cross(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    // The order of the operands sets the sign: (1, 0, 0) × (0, 1, 0) gives (0, 0, 1), and swapping
    // them gives (0, 0, -1).
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Works in three stages: the arguments are checked and brought to a common number of points, the
// two polarization vectors are found once for the port, and then the scalar field is filled in.
// The vectors and the field coefficients are returned apart from the amplitudes because they do
// not depend on the point.
PyObject* gaussian_port_fields(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"x", "y", "z", "frequency", "medium", nullptr};
    PyObject *x_object = nullptr, *y_object = nullptr, *z_object = nullptr, *frequency_object = nullptr,
             *medium_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|O:fields", const_cast<char**>(keywords), &x_object,
                                     &y_object, &z_object, &frequency_object, &medium_object))
        return nullptr;
    velt::Port3D* port = port3d_of(self);
    if (!port) return nullptr;
    KELVARA_TRY
    std::vector<double> coordinates[3];
    if (!field_coordinates(x_object, "x", coordinates[0]) || !field_coordinates(y_object, "y", coordinates[1]) ||
        !field_coordinates(z_object, "z", coordinates[2]))
        return nullptr;
    // The number of points is the first coordinate size that is not 1: sizes 1, 5, 1 give 5, and
    // 1, 1, 1 give 1. The loop then accepts only lists of that size or of one value, so 3, 1, 3
    // passes and 3, 2, 1 is refused.
    size_t points = coordinates[0].size();
    if (points == 1) points = coordinates[1].size();
    if (points == 1) points = coordinates[2].size();
    for (const std::vector<double>& values : coordinates) {
        if (values.size() != 1 && values.size() != points) {
            PyErr_SetString(PyExc_RuntimeError, "Arguments 'x', 'y', and 'z' must have the same size.");
            return nullptr;
        }
    }
    std::vector<double> frequencies;
    if (!field_values(frequency_object, "frequencies", frequencies)) return nullptr;
    std::vector<double> permittivities = medium_permittivity(medium_object, frequencies);
    if (PyErr_Occurred()) return nullptr;
    const velt::GaussianMode& mode = gaussian_of(*port);

    // Polarization vectors: the transverse direction turned about the input vector.
    std::array<double, 3> v = port->input_vector;
    // The rotation below holds only for a unit axis, and a longer vector would also scale `h`. `v`
    // is a copy, so the port's own vector is left as it is.
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (double& c : v) c /= length;
    std::array<double, 3> e = port->transverse_direction();
    if (mode.polarization_angle != 0) {
        // Rodrigues' rotation of `e` about `v`. `ve` and `along` are taken from the unturned
        // vector before the loop, which overwrites `e` one component at a time. With `v` = (0, 0,
        // 1), `e` = (1, 0, 0) and 90 degrees, `ve` is (0, 1, 0) and `along` is 0, so `e` turns to
        // (0, 1, 0) up to rounding.
        const double alpha = mode.polarization_angle / 180.0 * pi;
        const double c = std::cos(alpha), s = std::sin(alpha);
        const std::array<double, 3> ve = cross(v, e);
        const double along = v[0] * e[0] + v[1] * e[1] + v[2] * e[2];
        for (int i = 0; i < 3; ++i) e[i] = c * e[i] + s * ve[i] + (1 - c) * along * v[i];
    }
    // Taken after the rotation, so the magnetic direction turns with the electric one; in the
    // example above it becomes (-1, 0, 0).
    const std::array<double, 3> h = cross(v, e);

    const size_t count = frequencies.size();
    npy_intp shape[2] = {static_cast<npy_intp>(points), static_cast<npy_intp>(count)};
    PyRef amplitudes(new_return_array(2, shape, NPY_COMPLEX128));
    if (!amplitudes) return nullptr;
    std::vector<double> electric(count), magnetic(count);
    // The coefficients depend on the permittivity and not on the point, so they are computed once
    // for each frequency, outside the loop over points.
    for (size_t i = 0; i < count; ++i) {
        std::array<double, 2> eh = mode.field_amplitudes(permittivities[i]);
        electric[i] = velt::to_database(eh[0]);
        magnetic[i] = velt::to_database(eh[1]);
    }
    auto* data = static_cast<std::complex<double>*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(amplitudes.get())));
    // The array holds one row for each point: with 3 frequencies, point 2 at frequency 1 goes to
    // index 2 * 3 + 1 = 7. A coordinate list with a single value is reused for each row.
    for (size_t j = 0; j < points; ++j) {
        std::array<double, 3> point;
        for (int k = 0; k < 3; ++k) point[k] = coordinates[k].size() == 1 ? coordinates[k][0] : coordinates[k][j];
        const std::array<double, 2> local = port->local_coordinates(point);
        for (size_t i = 0; i < count; ++i)
            data[j * count + i] = mode.scalar_field(local[0], local[1], frequencies[i], permittivities[i]);
    }
    PyRef e_array(create_return_array(electric));
    PyRef h_array(e_array ? create_return_array(magnetic) : nullptr);
    PyRef e_vector(h_array ? vector3_to_array(e[0], e[1], e[2]) : nullptr);
    PyRef h_vector(e_vector ? vector3_to_array(h[0], h[1], h[2]) : nullptr);
    if (!h_vector) return nullptr;
    // The tuple takes references of its own, and the `PyRef` holders drop theirs on return.
    return PyTuple_Pack(5, amplitudes.get(), e_array.get(), h_array.get(), e_vector.get(), h_vector.get());
    KELVARA_CATCH(nullptr)
}

// `waist_position` and `waist_distance` share one getter and one setter and are told apart by the
// closure. The mode counts have no setter here, unlike in the fiber table, so assigning to them
// raises AttributeError.
PyGetSetDef gaussian_port_getset[] = {
    KELVARA_WRAPPER_GETSET,
    {"center", port3d_get_center, port3d_set_center, "numpy.ndarray: Port center.", nullptr},
    {"input_vector", get_input_vector, set_input_vector, "numpy.ndarray: Unit direction of the incoming beam.",
     nullptr},
    {"waist_radius", get_waist_radius, set_waist_radius, "float: Beam waist radius.", nullptr},
    {"waist_position", get_waist, set_waist,
     "float: Position of the waist along the input vector, from the port center.", nullptr},
    {"waist_distance", get_waist, set_waist, "float: Waist position in the solver's convention.",
     const_cast<char*>("distance")},
    {"polarization_angle", PolarizationAngle::get, PolarizationAngle::set,
     "float: Angle of the electric field about the input vector (in degrees).", nullptr},
    {"field_tolerance", FieldTolerance::get, FieldTolerance::set,
     "float: Relative field magnitude that bounds the port's extent.", nullptr},
    {"num_modes", port3d_get_mode_count, nullptr, "int: Number of modes (1).", nullptr},
    {"added_solver_modes", port3d_get_mode_count, nullptr, "int: Added solver modes (0).", const_cast<char*>("added")},
    {"classification", port3d_get_classification, nullptr, "str: Always 'optical'.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `_axis_aligned_properties` takes arguments here, unlike its fiber namesake, because the plane of
// a beam depends on the frequencies and the medium.
PyMethodDef gaussian_port_methods[] = {
    KELVARA_PORT3D_METHODS(gaussian_port_type),
    {"fields", KELVARA_METHOD(gaussian_port_fields), METH_VARARGS | METH_KEYWORDS,
     "fields(x, y, z, frequency, medium=1.0)\n\nThe beam at points and frequencies.\n\nArgs:\n"
     "    x, y, z (float or Sequence[float]): Point coordinates (one value is used for every point).\n"
     "    frequency (float or Sequence[float]): Frequencies.\n"
     "    medium (float, Sequence[float] or medium): Relative permittivity of the background.\n\nReturns:\n"
     "    tuple: Complex amplitudes (points × frequencies), electric and magnetic field coefficients per "
     "frequency, and the electric and magnetic polarization vectors."},
    {"_axis_aligned_properties", KELVARA_METHOD(gaussian_port_axis_aligned_properties), METH_VARARGS | METH_KEYWORDS,
     "_axis_aligned_properties(frequencies, medium=1.0)\n\nThe port as an axis-aligned plane: center, size, "
     "direction, theta and phi."},
    {"to_zentrel_monitor", KELVARA_METHOD(gaussian_port_to_zentrel_monitor), METH_VARARGS | METH_KEYWORDS,
     "to_zentrel_monitor(frequencies, name, medium=1.0)\n\nSolver Gaussian overlap monitor at the port.\n\n"
     "Returns:\n    GaussianOverlapMonitor: Monitor."},
    {"to_zentrel_source", KELVARA_METHOD(gaussian_port_to_zentrel_source), METH_VARARGS | METH_KEYWORDS,
     "to_zentrel_source(frequencies, name=None, medium=1.0)\n\nSolver Gaussian beam launched from the port.\n\n"
     "Returns:\n    GaussianBeam: Source."},
    {nullptr, nullptr, 0, nullptr},
};

// The `*` in the signature matches the `$` of the parser's format, and the defaults repeat those
// of `gaussian_port_init`, so they need changing together.
constexpr char gaussian_port_doc[] =
    "GaussianPort(center, input_vector, waist_radius, waist_position=0, polarization_angle=0, "
    "field_tolerance=1.0e-3, *, waist_distance=None)\n\n"
    "3D port of a Gaussian beam.\n\n"
    "Args:\n"
    "    center (Sequence[float]): Port center.\n"
    "    input_vector (Sequence[float]): Direction of the beam entering the device.\n"
    "    waist_radius (float): Beam waist radius.\n"
    "    waist_position (float): Waist position along the input vector, from the center.\n"
    "    polarization_angle (float): Angle of the electric field about the input vector (in degrees).\n"
    "    field_tolerance (float): Relative field magnitude that bounds the port's extent.\n"
    "    waist_distance (float): Waist position in the solver's convention (instead of waist_position).";

}  // namespace

// Both port classes wrap `velt::Port3D`, so the type object given to `wrapper_compare` is what
// separates their comparisons. Equality goes through `ports_equal` and not through the looser
// `matches`.
PyTypeObject fiber_port_type = make_type({
    .name = "kelvara.FiberPort",
    .doc = fiber_port_doc,
    .compare = wrapper_compare<velt::Port3D, &fiber_port_type, ports_equal>,
    .methods = fiber_port_methods,
    .getset = fiber_port_getset,
    .init = fiber_port_init,
});

// Has its own tables and constructor; a row added to `KELVARA_PORT3D_METHODS` reaches both types,
// a row added to one table only that type.
PyTypeObject gaussian_port_type = make_type({
    .name = "kelvara.GaussianPort",
    .doc = gaussian_port_doc,
    .compare = wrapper_compare<velt::Port3D, &gaussian_port_type, ports_equal>,
    .methods = gaussian_port_methods,
    .getset = gaussian_port_getset,
    .init = gaussian_port_init,
});

namespace {
// Stored values: each record's type code names its port type.
InlineValueTypeRegistrar<velt::Port3D, &fiber_port_type, "FiberPort"> register_fiber_port(
    type_order::FiberPort, value_order::FiberPort, velt::FiberPortTag);
// Both classes share one core type, so the tag passed here is what tells a stored Gaussian port
// from a stored fiber port. The object is constructed during static initialisation, after the
// fiber registration above it.
InlineValueTypeRegistrar<velt::Port3D, &gaussian_port_type, "GaussianPort"> register_gaussian_port(
    type_order::GaussianPort, value_order::GaussianPort, velt::GaussianPortTag);
}  // namespace

}  // namespace kelvara
