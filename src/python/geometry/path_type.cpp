/*
 * Makes velt::Path usable from Python as kelvara.Path, translating between Python values in user
 * units and the core's int64 database units. A typical method parses its arguments, fetches the
 * core path with path_of, runs the core operation with an ErrorHandler and turns a failure in it
 * into a Python exception before building a result. The setters for origin and caps finish parsing
 * before they call note_possible_change and alter the path, so a value that fails to parse leaves
 * it as it was. The getter and method tables near the end feed path_type, and static registrar
 * objects then connect that type with the core's tags.
 */
#include "python/geometry/path_type.h"

#include <cstring>

#include "base/type_tag.h"
#include "geometry/primitives.h"
#include "python/geometry/structure_methods.h"
#include "python/module/converters.h"
#include "python/module/core_value_kinds.h"
#include "python/module/errors.h"
#include "python/module/member_accessors.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"

namespace kelvara {

// Also serves as the converter that path_updated_copy hands to result_to_python.
PyObject* path_to_python(const std::shared_ptr<velt::Path>& path) { return wrap(path, &path_type); }

bool parse_float_or_round(PyObject* object, double& value, bool& round) {
    if (!object) return false;
    if (PyUnicode_Check(object)) {
        // The match is exact and case sensitive, and no other text is converted, so the string
        // "0.5" is refused instead of being read as a number.
        if (PyUnicode_CompareWithASCIIString(object, "round") != 0) return false;
        round = true;
        return true;
    }
    if (!PyNumber_Check(object)) return false;
    double number = PyFloat_AsDouble(object);
    // PyFloat_AsDouble returns -1.0 on error, but -1.0 is also a valid input. Only the pending
    // exception tells the two apart.
    if (number == -1.0 && PyErr_Occurred()) return false;
    value = number;
    return true;
}

namespace {

// Callers treat a null result as failure and return at once without setting an exception
// themselves. It is constexpr, so it can also be the template argument of MemberAccessors below.
constexpr auto path_of = self_core<velt::Path>;

constexpr char caps_message[] = "Cap extensions must be finite numbers.";

// The two items of a caps sequence of length 2, each a float or 'round'; ValueError
// "<prefix>'caps[i]' must be a float or 'round'." at the first that is neither.
bool parse_cap_items(PyObject* caps, const char* prefix, double (&extensions)[2], bool (&round)[2]) {
    // The caller must have checked that the length is 2 and preset both arrays. An item "round"
    // leaves its extension untouched: with arrays preset to zero and false, ("round", 0.5) ends as
    // extensions {0, 0.5} and round {true, false}.
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyRef item(PySequence_GetItem(caps, i));
        if (!item || !parse_float_or_round(item.get(), extensions[i], round[i])) {
            // Whatever the item lookup or the conversion raised is dropped, so the user sees one
            // message that names the failing index.
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "%s'caps[%d]' must be a float or 'round'.", prefix, int(i));
            return false;
        }
    }
    return true;
}

// Everything is parsed and checked into locals first, and wrapper_attach comes last, so a failed
// call never attaches a half-built path. The failure value is -1, as a Python init slot requires.
int path_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"origin", "width", "offset", "caps", "scale_profile", nullptr};
    PyObject* origin_object = nullptr;
    PyObject* caps_object = nullptr;
    double width = 0.0, offset = 0.0;
    int scale_profile = 1;
    // The references obtained with "O" are borrowed and must not be released here. The "p" code
    // writes an int, which is why scale_profile is not a bool until it is passed on. An omitted
    // caps argument leaves caps_object null, and both ends then keep extension 0 and are not
    // round.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Od|dOp:Path", const_cast<char**>(keywords), &origin_object,
                                     &width, &offset, &caps_object, &scale_profile))
        return -1;
    KELVARA_TRY
    velt::IntVec2 origin;
    if (!parse_database_point(origin_object, "origin", true, origin)) return -1;
    // A width of exactly zero passes this test; conversion to database units follows separately.
    if (width < 0.0) {
        PyErr_SetString(PyExc_ValueError, "Path width cannot be negative.");
        return -1;
    }
    int64_t end_width = 0, end_offset = 0;
    if (!path_width_checked(width, end_width) || !to_database_checked(offset, end_offset)) return -1;
    double extensions[2] = {0.0, 0.0};
    bool round[2] = {false, false};
    if (caps_object) {
        Py_ssize_t size = -1;
        // Strings are sequences too, so they are excluded here. Otherwise a two-letter string such
        // as "ab" would be split into two cap items and reported as a bad 'caps[0]' instead of a
        // bad 'caps'.
        if (!PyUnicode_Check(caps_object) && PySequence_Check(caps_object)) {
            size = PySequence_Size(caps_object);
            // An object can look like a sequence and still have no length, as a zero-dimensional
            // numpy array does. Clearing the error and keeping size at -1 sends it to the
            // single-value branch, where it can still convert to a float.
            if (size < 0) PyErr_Clear();
        }
        if (size == 2) {
            if (!parse_cap_items(caps_object, "Argument ", extensions, round)) return -1;
        } else {
            double value = 0.0;
            bool is_round = false;
            // Sequences of a length other than 2 also arrive here. They fail the conversion and
            // get the message that lists the accepted forms.
            if (!parse_float_or_round(caps_object, value, is_round)) {
                PyErr_Clear();
                PyErr_SetString(PyExc_ValueError,
                                "Argument 'caps' must be a float, 'round', or a sequence with 2 values.");
                return -1;
            }
            // A single value applies to both ends: 0.25 gives extensions {0.25, 0.25} with no
            // round caps, and "round" gives {0, 0} with both flags set.
            extensions[0] = extensions[1] = value;
            round[0] = round[1] = is_round;
        }
        // Parsing accepts infinity and NaN as ordinary floats, so the finite test has to follow
        // it. It covers both branches above, and the defaults need no test because they are zero.
        if (!check_finite_factor(extensions[0], caps_message) || !check_finite_factor(extensions[1], caps_message))
            return -1;
    }
    // Width and offset go in as database units, while the cap extensions stay plain fractions of
    // the width and are not converted.
    wrapper_attach(self, std::make_shared<velt::Path>(origin, end_width, end_offset,
                                                      velt::RealVec2{extensions[0], extensions[1]}, round[0],
                                                      round[1], scale_profile != 0));
    return 0;
    KELVARA_CATCH(-1)
}

// Compares the core paths by value, not by identity. It dereferences both cores without a type
// check, so both arguments must be Path wrappers.
bool path_equal(PyObject* a, PyObject* b) { return core_of<velt::Path>(a)->equals(*core_of<velt::Path>(b)); }

PyObject* path_richcompare(PyObject* self, PyObject* other, int op) {
    return wrapper_richcompare(self, other, op, &path_type, path_equal);
}

// Where a path is at `u`: position, gradient, width and offset.
struct PathPoint {
    // The members start at zero, so the struct holds defined values even if the evaluation fails
    // before writing to it. Width and offset are in database units.
    velt::IntVec2 position{};
    velt::RealVec2 gradient{};
    int64_t width = 0, offset = 0;
};

// Returns a point even when the evaluation fails, and raises nothing itself. Callers must look at
// `error` before they use the result.
PathPoint path_point(velt::Path& path, double u, velt::ErrorHandler& error) {
    PathPoint point;
    path.at(point.position, point.gradient, point.width, point.offset, error, u);
    return point;
}

// Attributes

PyObject* get_origin(PyObject* self, void*) {
    KELVARA_TRY
    velt::Path* path = path_of(self);
    if (!path) return nullptr;
    velt::ErrorHandler error;
    // The origin is not read from a field but evaluated as the position at u = 0, so it can fail
    // like any other evaluation.
    const PathPoint origin = path_point(*path, 0.0, error);
    if (raise_error_handler(error)) return nullptr;
    PyObject* array = user_point_array(origin.position);
    if (!array) {
        // The error from array creation is replaced by a RuntimeError with a fixed text.
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "Unable to create position array.");
    }
    return array;
    KELVARA_CATCH(nullptr)
}

// Assigning an origin moves the whole path by the difference between the new and the current start
// point, which keeps its shape. With the origin at (10, 5) in database units, assigning (4, 5)
// translates by (-6, 0).
int set_origin(PyObject* self, PyObject* value, void*) {
    KELVARA_TRY
    velt::Path* path = path_of(self);
    if (!path) return -1;
    velt::IntVec2 origin;
    if (!parse_database_point(value, "origin", true, origin)) return -1;
    note_possible_change();
    velt::ErrorHandler error;
    const velt::IntVec2 current = path_point(*path, 0.0, error).position;
    // If the current origin cannot be evaluated there is no valid difference to move by. The
    // translation is skipped and the error stays in the handler for the return statement to raise.
    if (!error.failed()) {
        // A move that int64 cannot hold takes the path outside the coordinate range.
        const __int128 dx = static_cast<__int128>(origin[0]) - current[0];
        // Both differences are taken in 128 bits because two valid int64 values can be further
        // apart than int64 can hold, and signed overflow is undefined in C++. For example, 9e18
        // minus -9e18 is 1.8e19, above the int64 limit of about 9.22e18.
        const __int128 dy = static_cast<__int128>(origin[1]) - current[1];
        if (!velt::fits_int64(dx) || !velt::fits_int64(dy))
            error.error(velt::transform_range_message);
        else
            path->translate(static_cast<int64_t>(dx), static_cast<int64_t>(dy), error);
    }
    return raise_error_handler(error) ? -1 : 0;
    KELVARA_CATCH(-1)
}

PyObject* get_caps(PyObject* self, void*) {
    KELVARA_TRY
    velt::Path* path = path_of(self);
    if (!path) return nullptr;
    PyRef result(PyTuple_New(2));
    if (!result) return nullptr;
    for (int i = 0; i < 2; ++i) {
        // The round flag takes precedence: an end marked round reports 'round', whatever extension
        // is stored for it.
        PyObject* item = path->round_caps[i] ? PyUnicode_FromString("round") : PyFloat_FromDouble(path->cap_extensions[i]);
        if (!item) return nullptr;
        // The tuple takes over the reference, so item must not be released here. If the second
        // item fails, `result` frees the tuple together with the first one.
        PyTuple_SET_ITEM(result.get(), i, item);
    }
    return result.release();
    KELVARA_CATCH(nullptr)
}

int set_caps(PyObject* self, PyObject* value, void*) {
    // Python calls a setter with a null value for `del path.caps`, so this must come before the
    // value is used.
    if (refuse_delete(value)) return -1;
    KELVARA_TRY
    velt::Path* path = path_of(self);
    if (!path) return -1;
    // Unlike the constructor, the setter takes no single value. Strings count as sequences here:
    // "round" has length 5 and fails the size test, while a two-letter string fails in
    // parse_cap_items because neither letter is 'round'.
    Py_ssize_t size = PySequence_Check(value) ? PySequence_Size(value) : -1;
    if (size != 2) {
        // PySequence_Size may have failed and left an exception pending; it gives way to the
        // message below.
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "'caps' must be a tuple with 2 values.");
        return -1;
    }
    double extensions[2] = {0.0, 0.0};
    bool round[2] = {false, false};
    // Parsing into locals keeps the path unchanged when the first item is good and the second is
    // not.
    if (!parse_cap_items(value, "", extensions, round)) return -1;
    if (!check_finite_factor(extensions[0], caps_message) || !check_finite_factor(extensions[1], caps_message))
        return -1;
    note_possible_change();
    for (int i = 0; i < 2; ++i) {
        path->round_caps[i] = round[i];
        path->cap_extensions[i] = extensions[i];
    }
    // The cap fields are written directly, so anything cached from the old caps has to be dropped
    // explicitly, after both ends are updated.
    path->clear_caches();
    return 0;
    KELVARA_CATCH(-1)
}

// Gives the member function the free-function form that the scale_profile setter takes as a
// template argument.
void clear_path_caches(velt::Path& path) { path.clear_caches(); }
using PathScaleProfile = MemberAccessors<path_of, &velt::Path::scale_profile>;

PyObject* get_size(PyObject* self, void*) {
    velt::Path* path = path_of(self);
    if (!path) return nullptr;
    return PyLong_FromUnsignedLongLong(path->total_size());
}

// Methods

constexpr char output_message[] =
    "Argument 'output' must be one of 'all', 'position', 'width', 'offset', or 'gradient'.";

// The parameter u goes to the core unchecked, and a complaint comes back through the error
// handler. The output name is compared only after the evaluation, so when both arguments are bad
// the user sees the error about u.
PyObject* path_at(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"u", "output", nullptr};
    double u = 0.0;
    const char* output = "all";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "d|s:at", const_cast<char**>(keywords), &u, &output))
        return nullptr;
    KELVARA_TRY
    velt::Path* path = path_of(self);
    if (!path) return nullptr;
    velt::ErrorHandler error;
    const PathPoint point = path_point(*path, u, error);
    if (raise_error_handler(error)) return nullptr;
    const int64_t w = point.width, o = point.offset;
    auto position = [&] { return user_point_array(point.position); };
    // This gradient is a change of position per unit of u, so it is scaled to user units like a
    // length. The gradients of path_interpolate are normalized and go out without scaling.
    auto gradient = [&] {
        return create_return_array({velt::to_user(point.gradient[0]), velt::to_user(point.gradient[1])});
    };
    if (std::strcmp(output, "all") == 0) {
        PyRef a(position());
        if (!a) return nullptr;
        PyRef d(gradient());
        if (!d) return nullptr;
        // The "O" format adds its own references, so the two PyRef objects still release theirs on
        // return.
        return Py_BuildValue("(OddO)", a.get(), velt::to_user(w), velt::to_user(o), d.get());
    }
    if (std::strcmp(output, "position") == 0) return position();
    if (std::strcmp(output, "width") == 0) return user_float(w);
    if (std::strcmp(output, "offset") == 0) return user_float(o);
    if (std::strcmp(output, "gradient") == 0) return gradient();
    PyErr_SetString(PyExc_ValueError, output_message);
    return nullptr;
    KELVARA_CATCH(nullptr)
}

PyObject* path_length(PyObject* self, PyObject* args, PyObject* kwargs) {
    int include_offset = 1;
    if (!parse_one_argument(args, kwargs, "|p:length", "include_offset", include_offset)) return nullptr;
    KELVARA_TRY
    velt::Path* path = path_of(self);
    if (!path) return nullptr;
    velt::ErrorHandler error;
    // The core measures in database units, and the conversion to user units waits until the error
    // check has passed.
    double length = path->length(include_offset != 0, error);
    if (raise_error_handler(error)) return nullptr;
    return user_float(length);
    KELVARA_CATCH(nullptr)
}

PyObject* path_updated_copy(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"width", "offset", "constant_width", "constant_offset", "relative", nullptr};
    double width = 0.0, offset = 0.0;
    int constant_width = 0, constant_offset = 0, relative = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "d|dppp:updated_copy", const_cast<char**>(keywords), &width,
                                     &offset, &constant_width, &constant_offset, &relative))
        return nullptr;
    KELVARA_TRY
    velt::Path* path = path_of(self);
    if (!path) return nullptr;
    int64_t database_width = 0, database_offset = 0;
    // The constructor's test for a negative width is absent here because, with relative set, width
    // is a change and a negative one makes the path narrower.
    if (!to_database_checked(width, database_width) || !to_database_checked(offset, database_offset))
        return nullptr;
    velt::ErrorHandler error;
    std::shared_ptr<velt::Path> copy = path->updated_copy(database_width, database_offset,
                                                          constant_width != 0, constant_offset != 0,
                                                          relative != 0, error);
    // Both failure signs, the handler and the returned pointer, are passed on together with the
    // fallback message.
    return result_to_python(error, copy, "Unable to copy path.", path_to_python);
    KELVARA_CATCH(nullptr)
}

PyObject* path_integration_points(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"width_rtol", "offset_rtol", "curvature_rtol", "include_offset", nullptr};
    double width_rtol = 0.0, offset_rtol = 0.0, curvature_rtol = 0.0;
    int include_offset = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|dddp:integration_points", const_cast<char**>(keywords),
                                     &width_rtol, &offset_rtol, &curvature_rtol, &include_offset))
        return nullptr;
    KELVARA_TRY
    velt::Path* path = path_of(self);
    if (!path) return nullptr;
    velt::ErrorHandler error;
    // The argument order differs from the Python signature: include_offset comes last there, but
    // first in this call, ahead of the error handler and the three tolerances.
    std::vector<velt::IntegrationPoint> points =
        path->integration_points(include_offset != 0, error, width_rtol, offset_rtol, curvature_rtol);
    if (raise_error_handler(error)) return nullptr;
    size_t n = points.size();
    std::vector<double> lengths(n), curvatures(n), widths(n), offsets(n);
    std::vector<velt::IntVec2> positions(n);
    std::vector<velt::RealVec2> directions(n);
    // Turns the list of records into one column per quantity. Arc lengths, widths and offsets are
    // scaled to user units here, while positions stay in database units until user_points_array
    // converts them. Directions are copied without scaling. Curvature is the inverse of a length,
    // so it has its own conversion that scales the opposite way.
    for (size_t i = 0; i < n; ++i) {
        const velt::IntegrationPoint& p = points[i];
        lengths[i] = velt::to_user(p.arc_length);
        positions[i] = p.position;
        directions[i] = p.direction;
        curvatures[i] = user_curvature(p.curvature);
        widths[i] = velt::to_user(p.width);
        offsets[i] = velt::to_user(p.offset);
    }
    PyRef result(PyTuple_New(6));
    if (!result) return nullptr;
    PyObject* items[6] = {create_return_array(lengths), nullptr, nullptr, nullptr, nullptr, nullptr};
    if (!items[0]) return nullptr;
    PyTuple_SET_ITEM(result.get(), 0, items[0]);
    PyObject* rest[5] = {user_points_array(positions), nullptr, nullptr, nullptr, nullptr};
    // The array is stored before it is tested, so the tuple owns it from the start. A null entry
    // does no harm, because destroying a tuple skips empty slots and releases the arrays already
    // stored.
    PyTuple_SET_ITEM(result.get(), 1, rest[0]);
    if (!rest[0]) return nullptr;
    PyObject* d = points_to_numpy(directions);
    PyTuple_SET_ITEM(result.get(), 2, d);
    if (!d) return nullptr;
    const std::vector<double>* columns[3] = {&curvatures, &widths, &offsets};
    // Curvatures, widths and offsets land in slots 3, 4 and 5, the order promised in the method's
    // doc text.
    for (int i = 0; i < 3; ++i) {
        PyObject* array = create_return_array(*columns[i]);
        PyTuple_SET_ITEM(result.get(), 3 + i, array);
        if (!array) return nullptr;
    }
    return result.release();
    KELVARA_CATCH(nullptr)
}

// Polylines at (wf, of), packed in the closure as an index.
constexpr double line_factors[4][2] = {{0.0, 0.0}, {0.0, 1.0}, {0.5, 1.0}, {-0.5, 1.0}};

// The index must be from 0 to 3, as it is not checked. The two factors multiply width and offset:
// for width 2 and offset 3, the lines lie at 0 (spine), 3 (center), 0.5 * 2 + 3 = 4 (left) and
// -0.5 * 2 + 3 = 2 (right), counted to the left of the spine.
PyObject* polyline(PyObject* self, int which) {
    KELVARA_TRY
    velt::Path* path = path_of(self);
    if (!path) return nullptr;
    velt::ErrorHandler error;
    std::vector<velt::IntVec2> points;
    path->vertices(points, true, error, line_factors[which][0], line_factors[which][1]);
    if (raise_error_handler(error)) return nullptr;
    return user_points_array(points);
    KELVARA_CATCH(nullptr)
}

// These wrappers bind the index because a method without arguments has no way to pass one. Their
// numbers must stay in step with the rows of line_factors.
PyObject* path_spine(PyObject* self, PyObject*) { return polyline(self, 0); }
PyObject* path_center(PyObject* self, PyObject*) { return polyline(self, 1); }
PyObject* path_left_vertices(PyObject* self, PyObject*) { return polyline(self, 2); }
PyObject* path_right_vertices(PyObject* self, PyObject*) { return polyline(self, 3); }

PyObject* path_interpolate(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"distances", "include_offset", "output", nullptr};
    PyObject* distances_object = nullptr;
    int include_offset = 1;
    const char* output = "all";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|ps:interpolate", const_cast<char**>(keywords),
                                     &distances_object, &include_offset, &output))
        return nullptr;
    KELVARA_TRY
    velt::Path* path = path_of(self);
    if (!path) return nullptr;
    std::vector<double> distances;
    if (!parse_real_values(distances_object, "distances", true, distances)) return nullptr;
    // The distances are converted in place and stay doubles, so they are not rounded to whole
    // database units by their type.
    for (double& d : distances) d = database_distance(d);
    std::vector<velt::IntVec2> positions;
    std::vector<velt::RealVec2> gradients;
    std::vector<int64_t> widths, offsets;
    velt::ErrorHandler error;
    // One call fills all four vectors whichever output is asked for, and the output name is
    // compared afterwards. An unknown name therefore still costs a full interpolation before the
    // ValueError.
    path->interpolate(distances, include_offset != 0, positions, gradients, widths, offsets, error);
    if (raise_error_handler(error)) return nullptr;
    auto position_array = [&] { return user_points_array(positions); };
    if (std::strcmp(output, "all") == 0) {
        PyRef result(PyTuple_New(4));
        if (!result) return nullptr;
        // As in path_integration_points, each array goes into the tuple before its null test, so
        // an early return releases those already made.
        PyObject* items[4] = {position_array(), nullptr, nullptr, nullptr};
        PyTuple_SET_ITEM(result.get(), 0, items[0]);
        if (!items[0]) return nullptr;
        PyObject* w = user_values_array(widths);
        PyTuple_SET_ITEM(result.get(), 1, w);
        if (!w) return nullptr;
        PyObject* o = user_values_array(offsets);
        PyTuple_SET_ITEM(result.get(), 2, o);
        if (!o) return nullptr;
        PyObject* g = points_to_numpy(gradients);
        PyTuple_SET_ITEM(result.get(), 3, g);
        if (!g) return nullptr;
        return result.release();
    }
    if (std::strcmp(output, "position") == 0) return position_array();
    if (std::strcmp(output, "width") == 0) return user_values_array(widths);
    if (std::strcmp(output, "offset") == 0) return user_values_array(offsets);
    if (std::strcmp(output, "gradient") == 0) return points_to_numpy(gradients);
    PyErr_SetString(PyExc_ValueError, output_message);
    return nullptr;
    KELVARA_CATCH(nullptr)
}

// The size entry has no setter, so Python refuses assignment to it. Setting scale_profile goes
// through clear_path_caches, just as set_caps clears the caches itself. Python reads the table up
// to the entry with a null name, so that one must stay last.
PyGetSetDef path_getset[] = {
    KELVARA_WRAPPER_GETSET,
    KELVARA_STRUCTURE_BOUNDS_GETSET,
    {"origin", get_origin, set_origin, "numpy.ndarray: Path origin.", nullptr},
    {"caps", get_caps, set_caps,
     "tuple: Extensions of the start and end caps as fractions of the path width, or 'round'.", nullptr},
    {"scale_profile", PathScaleProfile::get<bool_object>, PathScaleProfile::set<parse_truth, clear_path_caches>,
     "bool: Whether widths and offsets scale with the path.", nullptr},
    {"size", get_size, nullptr, "int: Number of path sections (the upper bound of 'u' in 'at').", nullptr},
    KELVARA_STRUCTURE_MID_GETSET("float: Center of the bounding box in the x axis.",
                                 "float: Center of the bounding box in the y axis."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The tuple order given here must match the Py_BuildValue call in path_at.
constexpr char at_doc[] =
    "at(u, output=\"all\")\n\nEvaluate the path at a parameter.\n\nArgs:\n    u (float): Path parameter, from 0 "
    "to 'size'.\n    output (str): One of 'all', 'position', 'width', 'offset', or 'gradient'.\n\nReturns:\n"
    "    tuple or numpy.ndarray or float: '(position, width, offset, gradient)' for 'all', else the selected "
    "item.";
constexpr char length_doc[] =
    "length(include_offset=True)\n\nPath length.\n\nArgs:\n    include_offset (bool): Measure along the "
    "offset center line instead of the spine.\n\nReturns:\n    float: Length.";
constexpr char updated_copy_doc[] =
    "updated_copy(width, offset=0, constant_width=False, constant_offset=False, relative=False)\n\n"
    "Copy of this path with new start width and offset.\n\nArgs:\n    width (float): New start width (or "
    "change of width when 'relative').\n    offset (float): New start offset (or change of offset when "
    "'relative').\n    constant_width (bool): Use a constant width along the whole path.\n    constant_offset "
    "(bool): Use a constant offset along the whole path.\n    relative (bool): Values are changes of the "
    "current ones.\n\nReturns:\n    Path: New path.";
constexpr char integration_points_doc[] =
    "_integration_points(width_rtol=0, offset_rtol=0, curvature_rtol=0, include_offset=True)\n\nPoints for "
    "numerical integration along the path.\n\nReturns:\n    tuple: Arc lengths, positions, directions, "
    "curvatures, widths and offsets.";
constexpr char spine_doc[] = "spine(self)\n\nGet the central vertices of the path, not taking offsets into account.";
constexpr char center_doc[] = "center(self)\n\nGet the central vertices of the path, accounting for offsets.";
constexpr char left_doc[] = "left_vertices(self)\n\nGet the left-side vertices of the path.";
constexpr char right_doc[] = "right_vertices(self)\n\nGet the right-side vertices of the path.";
constexpr char interpolate_doc[] =
    "interpolate(self, distances, include_offset=True, output=\"all\")\n\nPath positions at specific distances from "
    "the origin along the path.\n\nDistances below 0 give the path origin and distances beyond the path length "
    "give its end point. Gradients are returned normalized.\n\nArgs:\n    distances (float or Sequence[float]): "
    "Distances along the path.\n    include_offset (bool): Measure along the offset center line instead of "
    "the spine.\n    output (str): One of 'all', 'position', 'width', 'offset', or 'gradient'.\n\nReturns:\n"
    "    tuple or numpy.ndarray: '(positions, widths, offsets, gradients)' for 'all', else the selected item.";

// The flags must agree with each function's signature: METH_VARARGS functions receive a tuple and
// a dictionary, METH_FASTCALL ones an argument array with a count, and METH_NOARGS ones a null
// second argument. A wrong pairing compiles because of the casts, but breaks when the method is
// called. The entry with a null name ends the table.
PyMethodDef path_methods[] = {
    KELVARA_STRUCTURE_GDS_METHOD,
    KELVARA_STRUCTURE_METHODS,
    {"updated_copy", KELVARA_METHOD(path_updated_copy), METH_VARARGS | METH_KEYWORDS, updated_copy_doc},
    {"segment", KELVARA_METHOD(path_segment), METH_FASTCALL | METH_KEYWORDS, path_segment_doc},
    {"arc", KELVARA_METHOD(path_arc), METH_FASTCALL | METH_KEYWORDS, path_arc_doc},
    {"turn", KELVARA_METHOD(path_turn), METH_FASTCALL | METH_KEYWORDS, path_turn_doc},
    {"s_bend", KELVARA_METHOD(path_s_bend), METH_FASTCALL | METH_KEYWORDS, path_s_bend_doc},
    {"bezier", KELVARA_METHOD(path_bezier), METH_FASTCALL | METH_KEYWORDS, path_bezier_doc},
    {"parametric", KELVARA_METHOD(path_parametric), METH_FASTCALL | METH_KEYWORDS, path_parametric_doc},
    {"spine", reinterpret_cast<PyCFunction>(path_spine), METH_NOARGS, spine_doc},
    {"center", reinterpret_cast<PyCFunction>(path_center), METH_NOARGS, center_doc},
    {"left_vertices", reinterpret_cast<PyCFunction>(path_left_vertices), METH_NOARGS, left_doc},
    {"right_vertices", reinterpret_cast<PyCFunction>(path_right_vertices), METH_NOARGS, right_doc},
    {"at", KELVARA_METHOD(path_at), METH_VARARGS | METH_KEYWORDS, at_doc},
    {"length", KELVARA_METHOD(path_length), METH_VARARGS | METH_KEYWORDS, length_doc},
    {"interpolate", KELVARA_METHOD(path_interpolate), METH_VARARGS | METH_KEYWORDS, interpolate_doc},
    {"_integration_points", KELVARA_METHOD(path_integration_points), METH_VARARGS | METH_KEYWORDS,
     integration_points_doc},
    {nullptr, nullptr, 0, nullptr},
};

// The defaults in this signature repeat the initial values of the locals in path_init, so the two
// must change together. The default caps=(0, 0) corresponds to a null caps_object there.
constexpr char path_doc[] =
    "Path(origin, width, offset=0, caps=(0, 0), scale_profile=True)\n\n"
    "Planar path: sections laid end to end along a spine, with width and offset profiles.\n\n"
    "Args:\n"
    "    origin (Sequence[float]): Path start point.\n"
    "    width (float): Initial path width.\n"
    "    offset (float): Initial lateral offset of the center line (positive to the left).\n"
    "    caps (float, 'round', or Sequence): Cap extensions at the start and end as fractions of the path\n"
    "      width, or 'round' for round caps; a single value applies to both ends.\n"
    "    scale_profile (bool): Whether widths and offsets scale when the path is scaled.\n\n"
    "Widths and offsets of the section methods are interpolation specifications: a number (linear\n"
    "change from the current value), a tuple '(value, kind)' or '(start, end, kind)' with kind one of\n"
    "'constant', 'linear' or 'smooth', a tuple of two expression texts '(value, derivative)' of the\n"
    "variable 'u' running from 0 to 1 along the section, or an Expression with one parameter.\n\n"
    "Example:\n"
    "    >>> path = kr.Path((0, 0), 0.5).segment((3, 0), width=(\"0.5 + 0.5 * u^2\", \"u\"))";

}  // namespace

// Stands outside the unnamed namespace because it needs the external linkage of its declaration,
// through which functions above already use its address. Python keeps pointers to the method and
// getter tables instead of copying them, so both must live as long as the type.
PyTypeObject path_type = make_type({
    .name = "kelvara.Path",
    .doc = path_doc,
    .compare = path_richcompare,
    .methods = path_methods,
    .getset = path_getset,
    .init = path_init,
});

namespace {
// The constructor of this static object does the registration when the module is loaded, with no
// explicit call. Static objects in one source file are initialized from top to bottom, so it must
// stay below path_type.
InlineValueTypeRegistrar<velt::Path, &path_type, "Path"> register_path(
    type_order::Path, value_order::Path, velt::PathTag);
// Registers the same Python type a second time, now under the structure kind instead of the value
// tag.
StructureTypeRegistrar register_path_kind(velt::PathKind, &path_type);
}  // namespace

}  // namespace kelvara
