// Section builders of the Python Path type, with their interpolation specifications.
#include <cstring>
#include <string>

#include "geometry/shape_support.h"
#include "python/core/config_type.h"
#include "python/core/expression_type.h"
#include "python/geometry/path_type.h"
#include "python/geometry/structure_methods.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/fast_arguments.h"
#include "python/module/wrapper.h"

namespace kelvara {

using Profile = std::shared_ptr<velt::PathInterpolator>;

namespace {

// Gives the builders their own share of the path, which keeps it alive while later argument
// conversions run Python code. Null means an error is pending.
std::shared_ptr<velt::Path> share_path(PyObject* self) {
    if (!check_initialized(self)) return nullptr;
    return share_of<velt::Path>(self);
}

// Instances of subclasses count as expressions too, since the check follows the type hierarchy.
bool is_expression(PyObject* object) { return PyObject_TypeCheck(object, &expression_type) != 0; }

// Valid only after is_expression has accepted the object. The result is a reference into the
// wrapped core, so the Python object must outlive its use.
const velt::Expression& expression_of(PyObject* object) { return *core_of<velt::Expression>(object); }

// A float in database units from a number; false with the interpreter's error pending. `parsed`
// tells a number that is no finite length (ValueError from to_database_checked) from one that
// cannot be read at all.
bool database_value(PyObject* object, double& out, bool& parsed) {
    parsed = false;
    double value = PyFloat_AsDouble(object);
    // -1.0 is both a legal value and the failure mark of PyFloat_AsDouble, so only the pending
    // error tells the two apart. A real -1.0 goes on to the conversion.
    if (value == -1.0 && PyErr_Occurred()) return false;
    parsed = true;
    int64_t v = 0;
    if (!to_database_checked(value, v)) return false;
    // The value went through an integer, so callers get a whole number of database units although
    // the type is double.
    out = static_cast<double>(v);
    return true;
}

// An Expression driving a path: one parameter and at least `minimum` entries after it.
bool check_path_expression(const velt::Expression& expression, size_t minimum) {
    if (expression.parameter_count != 1) {
        PyErr_Format(PyExc_TypeError, "Expression has %zu paramteres, 1 expected.",
                     static_cast<size_t>(expression.parameter_count));
        return false;
    }
    // The parameter occupies one entry itself and is taken off. With u, value and derivative there
    // are 3 entries and count is 2.
    size_t count = expression.entries.size() - 1;
    if (count < minimum) {
        PyErr_Format(PyExc_TypeError, "Expression has %zu expression, at least %zu are expected.", count, minimum);
        return false;
    }
    return true;
}

// Width or offset profile of a section; empty for None.
bool parse_interpolation_specification(PyObject* object, int64_t current, const char* name, Profile& out) {
    out = nullptr;
    if (!object || object == Py_None) return true;
    if (is_expression(object)) {
        const velt::Expression& expression = expression_of(object);
        if (!check_path_expression(expression, 2)) return false;
        out = std::make_shared<velt::ParametricPathInterpolator>(expression, 1.0, 0.0);
        return true;
    }
    // A bare number is shorthand for the pair of that number and 'linear'. Objects such as complex
    // numbers also pass this check, but then fail the conversion to float and get the ValueError
    // below.
    if (PyNumber_Check(object)) {
        double value = 0.0;
        bool parsed = false;
        if (!database_value(object, value, parsed)) {
            // A number that was read but refused as a length keeps its own error. Only an
            // unreadable object has its error replaced by one that names the argument.
            if (parsed) return false;
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "Interpolator '%s' value cannot be parsed as a float.", name);
            return false;
        }
        // Starts from the current end value, so with an end width of 500 units and a target of 800
        // the width grows linearly from 500 to 800.
        out = std::make_shared<velt::LinearPathInterpolator>(double(current), value);
        return true;
    }
    if (PyTuple_Check(object)) {
        Py_ssize_t size = PyTuple_GET_SIZE(object);
        if (size != 2 && size != 3) {
            PyErr_Format(PyExc_TypeError, "Interpolator '%s' must have length 2 or 3.", name);
            return false;
        }
        PyObject* first = PyTuple_GET_ITEM(object, 0);
        // The type of the first item picks the form: a str means value and derivative expressions,
        // anything else means numbers with a trailing kind.
        if (PyUnicode_Check(first)) {
            if (size == 3) {
                PyErr_SetString(PyExc_TypeError, "Expression tuple must have only 2 items, not 3.");
                return false;
            }
            PyObject* second = PyTuple_GET_ITEM(object, 1);
            if (!PyUnicode_Check(second)) {
                PyErr_Format(PyExc_TypeError, "Second item in interpolator '%s' must be a string.", name);
                return false;
            }
            std::string value_text, derivative_text;
            if (!parse_utf8(first, value_text) || !parse_utf8(second, derivative_text)) return false;
            // The entries follow the order that a ready-made Expression must also have, value and
            // then derivative, both as functions of u.
            velt::Expression expression({"u"});
            expression.append_entry("value", value_text, 0.0);
            expression.append_entry("derivative", derivative_text, 0.0);
            velt::ErrorHandler error;
            // Compiled before an interpolator is made from it, so a syntax error surfaces as a
            // Python exception here and the path is not touched.
            expression.compile(error);
            if (raise_error_handler(error)) return false;
            out = std::make_shared<velt::ParametricPathInterpolator>(expression, 1.0, 0.0);
            return true;
        }
        PyObject* last = PyTuple_GET_ITEM(object, size - 1);
        if (!PyUnicode_Check(last)) {
            PyErr_Format(PyExc_TypeError, "Last item in interpolator '%s' must be a string.", name);
            return false;
        }
        std::string kind;
        if (!parse_utf8(last, kind)) return false;
        double values[2] = {0.0, 0.0};
        // Reads every item but the last, which is the kind. A pair fills values[0] only, and a
        // triple fills both.
        for (Py_ssize_t i = 0; i < size - 1; ++i) {
            bool parsed = false;
            if (!database_value(PyTuple_GET_ITEM(object, i), values[i], parsed)) {
                if (parsed) return false;
                PyErr_Clear();
                PyErr_Format(PyExc_ValueError, "Interpolator '%s' value %zu cannot be parsed as a float.", name,
                             static_cast<size_t>(i));
                return false;
            }
        }
        // A pair gives only the target, so the start is the current value: with 500 at the end,
        // (800, 'smooth') runs from 500 to 800. In (300, 800, 'smooth') the start is explicit, and
        // the section begins at 300 whatever the path had before.
        double a = size == 2 ? double(current) : values[0];
        double b = size == 2 ? values[0] : values[1];
        if (kind == "constant") {
            // A constant has no start and end, so a triple is refused here even though both of its
            // numbers were read successfully.
            if (size != 2) {
                PyErr_Format(PyExc_ValueError, "Constant interpolator '%s' must have a single value.", name);
                return false;
            }
            // Uses values[0] directly and not a, which for a pair holds the current value of the
            // path.
            out = std::make_shared<velt::ConstantPathInterpolator>(velt::truncate_to_int64(values[0]));
            return true;
        }
        if (kind == "linear" || kind == "smooth") {
            if (kind == "linear")
                out = std::make_shared<velt::LinearPathInterpolator>(a, b);
            else
                out = std::make_shared<velt::SmoothPathInterpolator>(a, b);
            return true;
        }
        PyErr_Format(PyExc_ValueError,
                     "Last item in interpolator '%s' must be one of 'constant', 'linear', or 'smooth'.", name);
        return false;
    }
    PyErr_Format(PyExc_TypeError,
                 "Argument '%s' is not an interpolation specification. It must be a number or a tuple.", name);
    return false;
}

// One point, or a list of points, in database units.
bool parse_point_or_points(PyObject* object, const char* name, bool required, std::vector<velt::IntVec2>& out) {
    out.clear();
    if (!object || object == Py_None) {
        if (!required) return true;
        PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return false;
    }
    velt::IntVec2 point;
    // A complex number is a single point, with x in the real part and y in the imaginary part:
    // 3+4j is (3, 4). It is not a sequence and has to be handled before the check below.
    if (PyComplex_Check(object)) {
        if (!database_point({PyComplex_RealAsDouble(object), PyComplex_ImagAsDouble(object)}, point)) return false;
        out.push_back(point);
        return true;
    }
    if (!PySequence_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence.", name);
        return false;
    }
    Py_ssize_t size = PySequence_Size(object);
    // Zero is a valid empty list, while a negative size means that the length call failed and left
    // its error pending.
    if (size <= 0) return size == 0;
    PyRef first(PySequence_GetItem(object, 0));
    if (!first) return false;
    // The first item decides between one point and many. (1, 2) starts with a plain number and is
    // one point; [(1, 2), (3, 4)] is a list. Rows of a two-dimensional array and complex numbers
    // also pass the number check, but each is a point by itself, so both are excluded here.
    if (PyNumber_Check(first.get()) && !is_numpy_array(first.get()) && !PyComplex_Check(first.get())) {
        if (!parse_database_point(object, name, required, point)) return false;
        out.push_back(point);
        return true;
    }
    return parse_database_points(object, name, required, out);
}

// Width then offset profiles; false with an error pending.
bool parse_profiles(const velt::Path& path, PyObject* width_object, PyObject* offset_object, Profile& width,
                    Profile& offset) {
    return parse_interpolation_specification(width_object, path.end_width, "width", width) &&
           parse_interpolation_specification(offset_object, path.end_offset, "offset", offset);
}

// Evaluation bounds as unsigned 32-bit counts; false with ValueError pending.
bool evaluation_bounds(long long min_evals, long long max_evals, uint32_t& min_out, uint32_t& max_out) {
    // The conversion to unsigned folds two tests into one: a negative count wraps to a huge value,
    // -1 becoming 18446744073709551615, and is refused like any count above 32 bits.
    if (static_cast<unsigned long long>(min_evals) > 4294967295ull) {
        PyErr_SetString(PyExc_ValueError, "'min_evals' value is out of range.");
        return false;
    }
    if (static_cast<unsigned long long>(max_evals) > 4294967295ull) {
        PyErr_SetString(PyExc_ValueError, "'max_evals' value is out of range.");
        return false;
    }
    min_out = static_cast<uint32_t>(min_evals);
    // Small maximums are raised and not refused: 50 becomes 100. Negative ones do not get this
    // far.
    max_out = max_evals < 100 ? 100u : static_cast<uint32_t>(max_evals);
    return true;
}

// The fraction of an Euler bend: the given object, else the configured default, else 0.
bool euler_fraction_value(PyObject* object, bool look_up_default, double& fraction) {
    fraction = 0.0;
    PyRef fallback;
    if (!object || object == Py_None) {
        // Without the lookup a missing fraction is plainly 0, whatever default is configured.
        if (!look_up_default) return true;
        fallback = PyRef(default_kwargs_value("euler_fraction", "Path", false));
        // A null default has two meanings: with no error pending nothing is configured and 0
        // stands, otherwise the lookup itself failed.
        if (!fallback) return !PyErr_Occurred();
        // The object is only borrowed from fallback, which stays in scope until the number has
        // been read.
        object = fallback.get();
    }
    fraction = PyFloat_AsDouble(object);
    return !(fraction == -1.0 && PyErr_Occurred());
}

// The radius object, or the configured default (new reference in `holder`).
PyObject* radius_object(PyObject* object, PyRef& holder) {
    if (object && object != Py_None) return object;
    holder = PyRef(default_kwargs_value("radius", "Path", true));
    return holder.get();
}

// The end of every builder, once the path has grown: the growth counts as a change after the
// arguments were read (their conversions may have run Python code and let another thread measure
// the path meanwhile).
PyObject* finish(PyObject* self, const velt::ErrorHandler& error) {
    // Recorded before the error check, because a builder that reports an error may already have
    // changed the path.
    note_possible_change();
    if (raise_error_handler(error)) return nullptr;
    // Returns the path itself with a new reference, which is what makes chained calls such as
    // Path(...).segment(...).turn(...) work.
    return Py_NewRef(self);
}

}  // namespace

const char path_segment_doc[] =
    "segment(self, endpoint, width=None, offset=None, join_limit=-1.0, relative=False, min_evals=0, "
    "max_evals=10000)\n\n"
    "Add straight segments to the path.\n\nArgs:\n    endpoint (Sequence[float] or Sequence[Sequence[float]]): "
    "End point or list of points.\n    width: Width interpolation specification at the end.\n    offset: Offset "
    "interpolation specification at the end.\n    join_limit (float or 'round'): Bevel limit at joins as a "
    "fraction of the width (negative: no bevel), or 'round' for round joins.\n    relative (bool): Points are "
    "relative to the current end point.\n    min_evals (int): Minimal number of evaluations.\n    max_evals "
    "(int): Maximal number of evaluations.\n\nReturns:\n    This path.";
const char path_arc_doc[] =
    "arc(self, initial_angle, final_angle, radius=None, rotation=0, euler_fraction=None, endpoint=None, width=None, "
    "offset=None, min_evals=0, max_evals=10000)\n\nAdd a circular, elliptical or Euler arc to the path.\n\n"
    "Args:\n    initial_angle (float): Start angle of the arc (in degrees).\n    final_angle (float): End angle "
    "of the arc (in degrees).\n    radius (float or Sequence[float]): Arc radius, or semi-axes of an ellipse.\n"
    "    rotation (float): Rotation of the ellipse axes (in degrees).\n    euler_fraction (float): Fraction of "
    "the bend that is Euler spiral.\n    endpoint (Sequence[float]): Exact end point of the arc.\n    width: "
    "Width interpolation specification.\n    offset: Offset interpolation specification.\n    min_evals (int): "
    "Minimal number of evaluations.\n    max_evals (int): Maximal number of evaluations.\n\nReturns:\n    This "
    "path.\n\nExamples:\n    >>> path = kr.Path((0, 0), 0.5).arc(0, 90, 10, euler_fraction=0.5)\n    >>> path = "
    "kr.Path((0, 0), 0.5).arc(270, 90, (10, 6))";
const char path_turn_doc[] =
    "turn(self, angle, radius=None, euler_fraction=None, endpoint=None, width=None, offset=None, min_evals=0, "
    "max_evals=10000)\n\nAdd a turn to the path, starting along its current direction.\n\nArgs:\n    angle "
    "(float): Turning angle (in degrees, positive counter-clockwise).\n    radius (float): Turn radius.\n"
    "    euler_fraction (float): Fraction of the bend that is Euler spiral.\n    endpoint (Sequence[float]): "
    "Exact end point of the turn.\n    width: Width interpolation specification.\n    offset: Offset "
    "interpolation specification.\n    min_evals (int): Minimal number of evaluations.\n    max_evals (int): "
    "Maximal number of evaluations.\n\nReturns:\n    This path.";
const char path_s_bend_doc[] =
    "s_bend(self, endpoint, euler_fraction=None, direction=None, width=None, offset=None, relative=False, "
    "min_evals=0, max_evals=10000)\n\nAdd an S bend to the path.\n\nArgs:\n    endpoint (Sequence[float]): End "
    "point of the bend.\n    euler_fraction (float): Fraction of each arc that is Euler spiral.\n    direction "
    "(Sequence[float]): Direction of the bend; the current end direction when None.\n    width: Width "
    "interpolation specification.\n    offset: Offset interpolation specification.\n    relative (bool): The "
    "end point is relative to the current end point.\n    min_evals (int): Minimal number of evaluations.\n"
    "    max_evals (int): Maximal number of evaluations.\n\nReturns:\n    This path.";
const char path_bezier_doc[] =
    "bezier(self, controls, width=None, offset=None, relative=False, min_evals=0, max_evals=10000)\n\nAdd a Bezier "
    "curve to the path, starting at its current end point.\n\nArgs:\n    controls (Sequence[Sequence[float]]): "
    "Control points; the last one is the end point.\n    width: Width interpolation specification.\n    offset: "
    "Offset interpolation specification.\n    relative (bool): Points are relative to the current end point.\n"
    "    min_evals (int): Minimal number of evaluations.\n    max_evals (int): Maximal number of evaluations.\n\n"
    "Returns:\n    This path.\n\nExample:\n    >>> path = kr.Path((0, 0), 0.5).bezier([(10, 0), (10, 5), (0, 10)])";
const char path_parametric_doc[] =
    "parametric(self, position, gradient=None, width=None, offset=None, relative=True, min_evals=0, "
    "max_evals=10000)\n\nAdd a parametric curve to the path; the variable 'u' runs from 0 to 1.\n\nArgs:\n"
    "    position (tuple or Expression): Expressions (or numbers) of x and y, or an Expression whose last four "
    "entries are x, y, dx/du and dy/du.\n    gradient (tuple): Expressions (or numbers) of dx/du and dy/du.\n"
    "    width: Width interpolation specification.\n    offset: Offset interpolation specification.\n    relative "
    "(bool): Place the curve at the current end point instead of the origin.\n    min_evals (int): Minimal "
    "number of evaluations.\n    max_evals (int): Maximal number of evaluations.\n\nReturns:\n    This path.\n\n"
    "Example:\n    >>> path = kr.Path((0, 0), 0.5).parametric((\"-5 * u\", \"5 * u^2\"), (-5, \"10 * u\"))";

PyObject* path_segment(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Built once, on the first call. The names and the addresses handed to parse are matched by
    // position, so a new argument must be added at the same place in both lists. The number is how
    // many leading arguments are required.
    static const FastArguments parser("segment", 1, {"endpoint", "width", "offset", "join_limit", "relative",
                                                     "min_evals", "max_evals"});
    // Object arguments left out by the caller stay null, which the parsing helpers treat like
    // None.
    PyObject *endpoint = nullptr, *width_object = nullptr, *offset_object = nullptr, *limit_object = nullptr;
    int relative = 0;
    long long min_evals = 0, max_evals = 10000;
    if (!parser.parse(args, nargs, kwnames, {&endpoint, &width_object, &offset_object, &limit_object, &relative,
                                             &min_evals, &max_evals}))
        return nullptr;
    KELVARA_TRY
    std::shared_ptr<velt::Path> path = share_path(self);
    if (!path) return nullptr;
    std::vector<velt::IntVec2> points;
    if (!parse_point_or_points(endpoint, "endpoint", true, points)) return nullptr;
    // An empty sequence passes the parser above without an error, so it has to be caught here.
    if (points.empty()) {
        PyErr_SetString(PyExc_ValueError, "Argument 'endpoint' must have at least 2 point.");
        return nullptr;
    }
    Profile width, offset;
    if (!parse_profiles(*path, width_object, offset_object, width, offset)) return nullptr;
    double limit = -1.0;
    bool round_joins = false;
    // Whatever went wrong while reading the limit, the caller sees a single ValueError that names
    // both accepted forms.
    if (limit_object && !parse_float_or_round(limit_object, limit, round_joins)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "Argument 'join_limit' must be a float or 'round'.");
        return nullptr;
    }
    // Round joins take no bevel limit, so the limit goes back to its default and does not depend
    // on what the parser left in it.
    if (round_joins) limit = -1.0;
    uint32_t min_count, max_count;
    if (!evaluation_bounds(min_evals, max_evals, min_count, max_count)) return nullptr;
    velt::ErrorHandler error;
    // The points are moved into the call and must not be used after it. All arguments have been
    // read by now, so a bad argument cannot leave a half-built path.
    path->segment(std::move(points), relative != 0, round_joins, min_count, max_count, width, offset, limit, error);
    return finish(self, error);
    KELVARA_CATCH(nullptr)
}

// Adds one of four kinds of arc, chosen by whether an Euler fraction is in effect and whether an
// end point is given. The checks depend on each other: the radius settles whether the arc is
// circular, and that settles whether an Euler fraction is allowed.
PyObject* path_arc(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const FastArguments parser("arc", 2, {"initial_angle", "final_angle", "radius", "rotation",
                                                 "euler_fraction", "endpoint", "width", "offset", "min_evals",
                                                 "max_evals"});
    double initial_angle = 0.0, final_angle = 0.0, rotation = 0.0;
    PyObject *radius_arg = nullptr, *fraction_object = nullptr, *endpoint_object = nullptr;
    PyObject *width_object = nullptr, *offset_object = nullptr;
    long long min_evals = 0, max_evals = 10000;
    if (!parser.parse(args, nargs, kwnames, {&initial_angle, &final_angle, &radius_arg, &rotation, &fraction_object,
                                             &endpoint_object, &width_object, &offset_object, &min_evals,
                                             &max_evals}))
        return nullptr;
    KELVARA_TRY
    std::shared_ptr<velt::Path> path = share_path(self);
    if (!path) return nullptr;
    PyRef holder;
    PyObject* radius_value = radius_object(radius_arg, holder);
    if (!radius_value) return nullptr;
    velt::IntVec2 radius;
    if (!parse_database_scalar_or_point(radius_value, "radius", true, radius) ||
        !check_finite_factor(initial_angle) || !check_finite_factor(final_angle) || !check_finite_factor(rotation))
        return nullptr;
    // Tested after the conversion to database units, so a positive radius that converts to 0 is
    // refused as well.
    if (radius[0] <= 0 || radius[1] <= 0) {
        PyErr_SetString(PyExc_ValueError, "Arc radius must be positive.");
        return nullptr;
    }
    // Compared as integers, so equal semi-axes given as a pair count as a circle and may have an
    // Euler fraction.
    bool circular = radius[0] == radius[1];
    double fraction = 0.0;
    // The configured default is looked up for circles only. Otherwise a global euler_fraction
    // would make every elliptical arc fail below, though its caller never asked for one.
    if (!euler_fraction_value(fraction_object, circular, fraction)) return nullptr;
    if (fraction != 0.0) {
        if (!circular) {
            PyErr_SetString(PyExc_RuntimeError, "Argument 'euler_fraction' must be 0 for elliptical arcs.");
            return nullptr;
        }
        // Written as a negated range so that NaN is refused too: it differs from 0 and enters this
        // block, and both comparisons are false for it.
        if (!(fraction >= 0.0 && fraction <= 1.0)) {
            PyErr_SetString(PyExc_ValueError, "Argument 'euler_fraction' must be between 0 and 1.");
            return nullptr;
        }
        // A warning becomes an exception when the interpreter's filters say so; the call then
        // returns a negative value and the arc is not added.
        if (fraction > 0.0 && rotation != 0.0 &&
            PyErr_WarnEx(PyExc_RuntimeWarning, "Argument 'rotation' is ignored when 'euler_fraction' is not 0.",
                         1) < 0)
            return nullptr;
    }
    Profile width, offset;
    if (!parse_profiles(*path, width_object, offset_object, width, offset)) return nullptr;
    uint32_t min_count, max_count;
    if (!evaluation_bounds(min_evals, max_evals, min_count, max_count)) return nullptr;
    bool has_endpoint = endpoint_object && endpoint_object != Py_None;
    velt::IntVec2 end{};
    if (has_endpoint && !parse_database_point(endpoint_object, "endpoint", true, end)) return nullptr;
    velt::ErrorHandler error;
    // The Euler calls take a single radius, which is enough because a non-zero fraction was
    // accepted for circles only. They do not receive the rotation, hence the warning above. Their
    // last number is the fraction, where the plain arcs take the rotation; both are doubles, so a
    // mix-up would compile silently.
    if (fraction > 0.0) {
        if (has_endpoint)
            path->euler_arc_with_endpoint(end[0], end[1], radius[0], min_count, max_count, width, offset,
                                          initial_angle, final_angle, fraction, error);
        else
            path->euler_arc(radius[0], min_count, max_count, width, offset, error, initial_angle, final_angle,
                            fraction);
    } else if (has_endpoint) {
        path->arc_with_endpoint(end[0], end[1], radius[0], radius[1], min_count, max_count, width, initial_angle,
                                final_angle, rotation, offset, error);
    } else {
        path->arc(radius[0], radius[1], min_count, max_count, width, offset, error, initial_angle, final_angle,
                  rotation);
    }
    return finish(self, error);
    KELVARA_CATCH(nullptr)
}

// Unlike an arc, a turn takes no start angle and its radius is one number, so the result is always
// circular and the configured Euler fraction applies whenever none is given.
PyObject* path_turn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const FastArguments parser("turn", 1, {"angle", "radius", "euler_fraction", "endpoint", "width", "offset",
                                                  "min_evals", "max_evals"});
    double angle = 0.0;
    PyObject *radius_arg = nullptr, *fraction_object = nullptr, *endpoint_object = nullptr;
    PyObject *width_object = nullptr, *offset_object = nullptr;
    long long min_evals = 0, max_evals = 10000;
    if (!parser.parse(args, nargs, kwnames, {&angle, &radius_arg, &fraction_object, &endpoint_object, &width_object,
                                             &offset_object, &min_evals, &max_evals}))
        return nullptr;
    KELVARA_TRY
    std::shared_ptr<velt::Path> path = share_path(self);
    if (!path) return nullptr;
    PyRef holder;
    PyObject* radius_value = radius_object(radius_arg, holder);
    if (!radius_value) return nullptr;
    // Read directly as a float, so a pair of semi-axes, which arc accepts, raises the
    // interpreter's TypeError here.
    double radius_user = PyFloat_AsDouble(radius_value);
    if (radius_user == -1.0 && PyErr_Occurred()) return nullptr;
    int64_t radius = 0;
    if (!to_database_checked(radius_user, radius) || !check_finite_factor(angle)) return nullptr;
    if (radius <= 0) {
        PyErr_SetString(PyExc_ValueError, "Arc radius must be positive.");
        return nullptr;
    }
    double fraction = 0.0;
    if (!euler_fraction_value(fraction_object, true, fraction)) return nullptr;
    // No separate test for 0 is needed, since 0 lies in the range and selects no other call here.
    // The negated form also catches NaN.
    if (!(fraction >= 0.0 && fraction <= 1.0)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'euler_fraction' must be between 0 and 1.");
        return nullptr;
    }
    Profile width, offset;
    if (!parse_profiles(*path, width_object, offset_object, width, offset)) return nullptr;
    uint32_t min_count, max_count;
    if (!evaluation_bounds(min_evals, max_evals, min_count, max_count)) return nullptr;
    velt::ErrorHandler error;
    // The end point is parsed only when given; the turn without one gets no end coordinates at
    // all.
    if (endpoint_object && endpoint_object != Py_None) {
        velt::IntVec2 end;
        if (!parse_database_point(endpoint_object, "endpoint", true, end)) return nullptr;
        path->turn_with_endpoint(end[0], end[1], radius, min_count, max_count, width, offset, angle, fraction, error);
    } else {
        path->turn(radius, min_count, max_count, width, offset, error, angle, fraction);
    }
    return finish(self, error);
    KELVARA_CATCH(nullptr)
}

PyObject* path_s_bend(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const FastArguments parser("s_bend", 1, {"endpoint", "euler_fraction", "direction", "width", "offset",
                                                    "relative", "min_evals", "max_evals"});
    PyObject *endpoint_object = nullptr, *fraction_object = nullptr, *direction_object = nullptr;
    PyObject *width_object = nullptr, *offset_object = nullptr;
    int relative = 0;
    long long min_evals = 0, max_evals = 10000;
    if (!parser.parse(args, nargs, kwnames, {&endpoint_object, &fraction_object, &direction_object, &width_object,
                                             &offset_object, &relative, &min_evals, &max_evals}))
        return nullptr;
    KELVARA_TRY
    std::shared_ptr<velt::Path> path = share_path(self);
    if (!path) return nullptr;
    velt::IntVec2 end;
    // With relative set, these are the offsets from the current end point and not a position. The
    // flag is passed on and the sum is not formed here.
    if (!parse_database_point(endpoint_object, "endpoint", true, end)) return nullptr;
    double fraction = 0.0;
    if (!euler_fraction_value(fraction_object, true, fraction)) return nullptr;
    bool has_direction = direction_object && direction_object != Py_None;
    // Kept as two doubles and not converted to database units, unlike the end point, because it
    // gives a direction and not a position.
    Point direction;
    if (!parse_point(direction_object, "direction", false, direction)) return nullptr;
    Profile width, offset;
    if (!parse_profiles(*path, width_object, offset_object, width, offset)) return nullptr;
    if (!(fraction >= 0.0 && fraction <= 1.0)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'euler_fraction' must be between 0 and 1.");
        return nullptr;
    }
    uint32_t min_count, max_count;
    if (!evaluation_bounds(min_evals, max_evals, min_count, max_count)) return nullptr;
    // The bend gets a pointer to this local array, or null when no direction was given, which
    // selects the current end direction. A direction of (0, 0) that was passed explicitly is
    // therefore different from None.
    double d[2] = {direction.first, direction.second};
    velt::ErrorHandler error;
    path->s_bend(end[0], end[1], relative != 0, has_direction ? d : nullptr, min_count, max_count, width, fraction,
                 offset, error);
    return finish(self, error);
    KELVARA_CATCH(nullptr)
}

PyObject* path_bezier(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const FastArguments parser("bezier", 1, {"controls", "width", "offset", "relative", "min_evals",
                                                    "max_evals"});
    PyObject *controls_object = nullptr, *width_object = nullptr, *offset_object = nullptr;
    int relative = 0;
    long long min_evals = 0, max_evals = 10000;
    if (!parser.parse(args, nargs, kwnames, {&controls_object, &width_object, &offset_object, &relative, &min_evals,
                                             &max_evals}))
        return nullptr;
    KELVARA_TRY
    std::shared_ptr<velt::Path> path = share_path(self);
    if (!path) return nullptr;
    std::vector<velt::IntVec2> controls;
    if (!parse_point_or_points(controls_object, "controls", true, controls)) return nullptr;
    // Catches an empty list and also a single point: (10, 0) is read as one point and gives size
    // 1. The current end of the path is the implied first point and does not count.
    if (controls.size() < 2) {
        PyErr_SetString(PyExc_ValueError,
                        "Argument 'controls' must have at least 2 points. Use a segment instead of a B\xc3\xa9zier "
                        "curve with a single control point.");
        return nullptr;
    }
    Profile width, offset;
    if (!parse_profiles(*path, width_object, offset_object, width, offset)) return nullptr;
    uint32_t min_count, max_count;
    if (!evaluation_bounds(min_evals, max_evals, min_count, max_count)) return nullptr;
    velt::ErrorHandler error;
    // The control points are moved into the call, so the size check above has to come before it.
    path->bezier(std::move(controls), relative != 0, min_count, max_count, width, offset, error);
    return finish(self, error);
    KELVARA_CATCH(nullptr)
}

namespace {
// One entry of a parametric curve from a str (expression text) or a number (constant).
bool add_curve_entry(velt::Expression& expression, const char* entry, PyObject* item, const char* label) {
    if (PyUnicode_Check(item)) {
        std::string text;
        if (parse_utf8(item, text)) {
            expression.append_entry(entry, text, 0.0);
            return true;
        }
    } else {
        double value = PyFloat_AsDouble(item);
        if (!(value == -1.0 && PyErr_Occurred())) {
            expression.append_entry(entry, std::string(), value);
            return true;
        }
    }
    // Both failures, unreadable text and an object that is no number, end here. The original error
    // is dropped for a TypeError that says which item was at fault.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "Unable to evaluate '%s' as an expression.", label);
    return false;
}
}  // namespace

// The curve comes either as one Expression that already holds the derivatives, or as two tuples
// from which such an expression is built here. Both forms end in the same call on the path.
PyObject* path_parametric(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const FastArguments parser("parametric", 1, {"position", "gradient", "width", "offset", "relative",
                                                        "min_evals", "max_evals"});
    PyObject *position = nullptr, *gradient = nullptr, *width_object = nullptr, *offset_object = nullptr;
    // On by default, unlike in the other builders: formulas are usually written around the origin,
    // and the curve is then placed at the current end.
    int relative = 1;
    long long min_evals = 0, max_evals = 10000;
    if (!parser.parse(args, nargs, kwnames, {&position, &gradient, &width_object, &offset_object, &relative,
                                             &min_evals, &max_evals}))
        return nullptr;
    KELVARA_TRY
    std::shared_ptr<velt::Path> path = share_path(self);
    if (!path) return nullptr;
    Profile width, offset;
    if (!parse_profiles(*path, width_object, offset_object, width, offset)) return nullptr;
    uint32_t min_count, max_count;
    if (!evaluation_bounds(min_evals, max_evals, min_count, max_count)) return nullptr;
    velt::ErrorHandler error;
    if (is_expression(position)) {
        // An Expression brings its own derivatives, so a gradient beside it would be ambiguous and
        // is refused instead of ignored.
        if (gradient && gradient != Py_None) {
            PyErr_SetString(PyExc_TypeError, "Argument 'gradient' must be None when 'position' is an Expression.");
            return nullptr;
        }
        const velt::Expression& expression = expression_of(position);
        // At least 4 entries are required, not exactly 4, so an expression may hold intermediate
        // results before x, y and their derivatives.
        if (!check_path_expression(expression, 4)) return nullptr;
        path->parametric(expression, relative != 0, min_count, max_count, width, offset, error);
        return finish(self, error);
    }
    if (!PyTuple_Check(position) || PyTuple_GET_SIZE(position) != 2) {
        PyErr_SetString(PyExc_TypeError, "Argument 'position' must be a tuple with size 2.");
        return nullptr;
    }
    // The gradient is optional in the signature only for the Expression form. With a tuple
    // position, leaving it out gives null and passing None gives a non-tuple, and both are
    // refused.
    if (!gradient || !PyTuple_Check(gradient) || PyTuple_GET_SIZE(gradient) != 2) {
        PyErr_SetString(PyExc_TypeError, "Argument 'gradient' must be a tuple with size 2.");
        return nullptr;
    }
    velt::Expression expression({"u"});
    // The order is part of the contract: x, y, dx, dy are the last four entries that a user's own
    // Expression must have as well. The chain stops at the first item that fails, with its error
    // pending.
    if (!add_curve_entry(expression, "x", PyTuple_GET_ITEM(position, 0), "position[0]") ||
        !add_curve_entry(expression, "y", PyTuple_GET_ITEM(position, 1), "position[1]") ||
        !add_curve_entry(expression, "dx", PyTuple_GET_ITEM(gradient, 0), "gradient[0]") ||
        !add_curve_entry(expression, "dy", PyTuple_GET_ITEM(gradient, 1), "gradient[1]"))
        return nullptr;
    velt::ErrorHandler compile_error;
    // Uses its own error handler and returns before the path is called, so a formula that does not
    // compile leaves the path unchanged and `error` reports on the path alone.
    expression.compile(compile_error);
    if (raise_error_handler(compile_error)) return nullptr;
    path->parametric(expression, relative != 0, min_count, max_count, width, offset, error);
    return finish(self, error);
    KELVARA_CATCH(nullptr)
}

}  // namespace kelvara
