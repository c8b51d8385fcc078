/*
 * Implements the Python functions that generate crosses, rulers, vernier scales, tapers, couplers
 * and gratings. Each function parses its arguments, hands the values to a velt generator and
 * converts the result into a polygon, None, a list or a tuple of lists. The straight shapes first
 * turn their lengths into int64_t through generator_length, while the two focusing gratings pass
 * plain doubles. Generators that can report problems do so through an ErrorHandler, which is
 * turned into a Python exception before the structures are used. Static registrars at the end pair
 * each function with its name and help text.
 */
#include <cmath>

#include "core/expression.h"
#include "geometry/grating_generators.h"
#include "geometry/shape_generators.h"
#include "python/geometry/structure_methods.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/member_accessors.h"
#include "python/module/type_table.h"

namespace kelvara {

namespace {

// Converts the pairs in order and stops at the first failure, so outputs after that one stay
// unwritten and must not be read. Callers return null at once on false, which relies on
// generator_length having set the Python exception.
bool lengths(std::initializer_list<std::pair<double, int64_t*>> items) {
    for (const auto& item : items)
        if (!generator_length(item.first, *item.second)) return false;
    return true;
}

// A null polygon from a generator means there is nothing to draw and is a valid result, not an
// error, so it becomes None instead of an exception.
PyObject* polygon_or_none(const std::shared_ptr<velt::Polygon>& polygon) {
    if (!polygon) Py_RETURN_NONE;
    return polygon_to_python(polygon);
}

// Integer twins of parse_point and parse_scalar_or_point.
bool parse_integer_pair(PyObject* object, const char* name, bool required, velt::SidePair& out) {
    // A null pointer (argument omitted) and None are handled alike. The output is zeroed before
    // the required test, so an optional pair that is missing reads as {0, 0}.
    if (!object || object == Py_None) {
        out = {0, 0};
        if (!required) return true;
        PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return false;
    }
    // A complex number serves as a pair, with the real part first. The casts drop fractions toward
    // zero, so 3.7-2.2j gives {3, -2}.
    if (PyComplex_Check(object)) {
        Py_complex z = PyComplex_AsCComplex(object);
        if (PyErr_Occurred()) return false;
        // The bound is 2^63, because casting a double outside the int64_t range is undefined. The
        // test is written as a negated less-than so that NaN, for which each comparison is false,
        // is rejected as well.
        if (!(std::fabs(z.real) < 9.2233720368547758e18 && std::fabs(z.imag) < 9.2233720368547758e18)) {
            PyErr_Format(PyExc_RuntimeError, "Unable to get value from '%s'.", name);
            return false;
        }
        out = {static_cast<int64_t>(z.real), static_cast<int64_t>(z.imag)};
        return true;
    }
    // The length is checked before any item is fetched, so the loop below can rely on exactly two
    // entries.
    if (!is_length_two(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of %zu numbers.", name, size_t(2));
        return false;
    }
    int64_t values[2] = {0, 0};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        // PySequence_GetItem returns a new reference, which PyRef holds for the duration of one
        // iteration, early return included.
        PyRef item(PySequence_GetItem(object, i));
        // PyLong_AsLongLong signals failure with -1, which is also a legitimate value, so
        // PyErr_Occurred has to tell the two apart. A failed fetch skips the conversion, since
        // that function must not run with an exception pending.
        long long v = item ? PyLong_AsLongLong(item.get()) : -1;
        if (!item || (v == -1 && PyErr_Occurred())) return item_error(name, size_t(i));
        values[i] = v;
    }
    // The output is written after both items have converted, so a bad second item does not leave a
    // half-filled pair.
    out = {values[0], values[1]};
    return true;
}

bool parse_integer_scalar_or_pair(PyObject* object, const char* name, bool required, velt::SidePair& out) {
    // Every number but an array, complex numbers included (whose conversion fails, as in the
    // float twin parse_scalar_or_point).
    if (object && object != Py_None && PyNumber_Check(object) && !is_numpy_array(object)) {
        // Again -1 is ambiguous and needs the error check. Whatever exception the conversion
        // raised is cleared and replaced by a RuntimeError that names the argument.
        long long v = PyLong_AsLongLong(object);
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_RuntimeError, "Unable to get value from '%s'.", name);
            return false;
        }
        // One number applies to both sides: 3 becomes {3, 3}.
        out = {v, v};
        return true;
    }
    // None, arrays and ordinary sequences end up here, and so do the checks for a missing required
    // value.
    return parse_integer_pair(object, name, required, out);
}

// A per-side pair of lengths from one number or a pair.
bool side_lengths(PyObject* object, const char* name, bool required, velt::SidePair& out) {
    // The scalar or pair is read as floating point first and then converted side by side; the &&
    // keeps p from being used when parsing failed.
    Point p;
    return parse_scalar_or_point(object, name, required, p) && lengths({{p.first, &out.first}, {p.second, &out.second}});
}

// The fill factor: an expression of the single parameter u, compiled.
bool build_fill_factor(velt::Expression& expression, PyObject* fill_factor) {
    // The default is for an omitted argument alone. An explicit None is a non-null object and goes
    // to parse_expression_argument like any other value.
    if (fill_factor) {
        if (!parse_expression_argument(expression, fill_factor, "fill_factor", true)) return false;
    } else {
        // A constant entry that does not refer to u, so the ratio is 0.5 for every tooth.
        expression.append_entry("ff", "", 0.5);
    }
    // Compilation reports through the handler rather than by return value. raise_error_handler
    // returns true when it has raised a Python exception, hence the negation to match the
    // true-on-success convention of the parsers here.
    velt::ErrorHandler error;
    expression.compile(error);
    return !raise_error_handler(error);
}

// The outline arguments of the focusing gratings: exactly one of width and angle (its value and
// whether it is the angle), then the optional input width.
struct FocusedOutline {
    // size holds the width or the angle, as is_angle tells. input has a meaning only when
    // has_input is true; otherwise it stays 0.
    double size = 0.0, input = 0.0;
    bool is_angle = false, has_input = false;
};

// Null and None both count as not given, so a caller may pass width=None together with an angle.
// Neither or both given is a ValueError.
bool parse_focused_outline(PyObject* width, PyObject* angle, PyObject* input_width, FocusedOutline& outline) {
    bool has_width = width && width != Py_None, has_angle = angle && angle != Py_None;
    if (!has_width && !has_angle) {
        PyErr_SetString(PyExc_ValueError, "One of 'width' and 'angle' must be defined.");
        return false;
    }
    if (has_width && has_angle) {
        PyErr_SetString(PyExc_ValueError, "Only one of 'width' and 'angle' can be defined.");
        return false;
    }
    // Exactly one of the two is present at this point, so the absence of width implies the angle.
    outline.is_angle = !has_width;
    // The value is kept as a plain double and not passed through generator_length, since it may be
    // an angle and the focusing generators take doubles.
    if (!parse_float_value(has_width ? width : angle, outline.size)) return false;
    // Recorded separately from the value, so that an input width of 0 given by the user remains
    // distinct from none given.
    outline.has_input = input_width && input_width != Py_None;
    return !outline.has_input || parse_float_value(input_width, outline.input);
}

// Extends every list to the longest by repeating its last element.
void extend_to_longest(std::initializer_list<std::vector<double>*> lists) {
    size_t longest = 0;
    // The maximum needs a full pass of its own, because a list can be resized only once the
    // longest length is known.
    for (auto* list : lists) longest = std::max(longest, list->size());
    // Empty lists are skipped because back() on an empty vector is undefined. They remain empty,
    // so callers that need equal lengths must reject them first.
    for (auto* list : lists)
        if (!list->empty()) list->resize(longest, list->back());
}

// Both arguments are required, so the two doubles need no initial values: they are read only after
// parsing has succeeded.
PyObject* cross_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"arm_length", "arm_width", nullptr};
    double arm_length, arm_width;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "dd:cross", const_cast<char**>(keywords), &arm_length,
                                     &arm_width))
        return nullptr;
    KELVARA_TRY
    int64_t a, b;
    // Both lengths must convert before the generator runs, as a and b are uninitialized until
    // then.
    if (!lengths({{arm_length, &a}, {arm_width, &b}})) return nullptr;
    return polygon_or_none(velt::cross(a, b));
    KELVARA_CATCH(nullptr)
}

PyObject* ruler_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"unit", "minor_marker_length", "marker_width", "num_markers",
                                     "medium_marker_steps", "medium_marker_length", "major_marker_steps",
                                     "major_marker_length", "triangular_marker", nullptr};
    // Optional arguments that are omitted leave their variables untouched, so the initial values
    // here are the real defaults and have to agree with the signature in the help text.
    double unit, minor, marker_width, medium = 0, major = 0;
    // triangular is an int because the p format writes a C int; it is turned into a bool at the
    // call.
    int num_markers = 11, medium_steps = 5, major_steps = 10, triangular = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ddd|iididp:ruler", const_cast<char**>(keywords), &unit, &minor,
                                     &marker_width, &num_markers, &medium_steps, &medium, &major_steps, &major,
                                     &triangular))
        return nullptr;
    KELVARA_TRY
    if (medium == 0) medium = 1.5 * minor;
    // Zero asks for a length derived from the minor one, for the medium markers above as well as
    // the major ones here: minor 10 gives 15 and 20. This comes before the conversion, so the
    // derived lengths are converted like the given ones.
    if (major == 0) major = 2 * minor;
    int64_t u, ln, lm, lj, w;
    if (!lengths({{unit, &u}, {minor, &ln}, {medium, &lm}, {major, &lj}, {marker_width, &w}})) return nullptr;
    // The generator takes major before medium, for steps and lengths alike, which is the reverse
    // of the Python argument order. The values share their types, so a swap here would compile
    // unnoticed.
    return structures_to_python_list(
        velt::ruler(u, num_markers, major_steps, medium_steps, lj, lm, ln, w, triangular != 0));
    KELVARA_CATCH(nullptr)
}

// Returns a new tuple of two lists, main scale first. The tuple is held by PyRef while it is
// filled, so an early return or an exception releases it.
PyObject* vernier_scale_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"unit", "marker_length", "marker_width", "divider", "gap", "triangular_marker",
                                     nullptr};
    double unit, marker_length, marker_width, gap = 0;
    int divider = 10, triangular = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ddd|idp:vernier_scale", const_cast<char**>(keywords), &unit,
                                     &marker_length, &marker_width, &divider, &gap, &triangular))
        return nullptr;
    KELVARA_TRY
    PyRef result(PyTuple_New(2));
    // An allocation failure has already set the Python exception, so returning null is enough.
    if (!result) return nullptr;
    int64_t u, l, w, g;
    if (!lengths({{unit, &u}, {marker_length, &l}, {marker_width, &w}, {gap, &g}})) return nullptr;
    auto scales = velt::vernier_scale(u, divider, l, w, g, triangular != 0);
    PyObject* main_scale = structures_to_python_list(scales.first);
    if (!main_scale) return nullptr;
    // PyTuple_SET_ITEM takes over the reference to the list, so it must not be released here as
    // well. From now on the tuple owns it, also when building the second list fails.
    PyTuple_SET_ITEM(result.get(), 0, main_scale);
    PyObject* secondary = structures_to_python_list(scales.second);
    // The second slot is still null at this point, which tuple deallocation tolerates.
    if (!secondary) return nullptr;
    PyTuple_SET_ITEM(result.get(), 1, secondary);
    // Gives up ownership, so the caller receives the single reference to the finished tuple.
    return result.release();
    KELVARA_CATCH(nullptr)
}

// The fill factor travels as a compiled expression in u, not as a number, so the generator can
// evaluate it for different teeth.
PyObject* grating_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"period", "num_periods", "width", "fill_factor", "taper_length", "taper_width",
                                     nullptr};
    double period, width, taper_length = 0, taper_width = 0;
    // The L format writes a long long, so this type has to match it; an int here would be overrun.
    long long num_periods;
    PyObject* fill_factor = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "dLd|Odd:grating", const_cast<char**>(keywords), &period,
                                     &num_periods, &width, &fill_factor, &taper_length, &taper_width))
        return nullptr;
    KELVARA_TRY
    velt::Expression expression(std::vector<std::string>{"u"});
    // The expression must be built and compiled before the generator receives it, and a failure
    // has already become a Python exception.
    if (!build_fill_factor(expression, fill_factor)) return nullptr;
    int64_t p, w, tl, tw;
    if (!lengths({{period, &p}, {width, &w}, {taper_length, &tl}, {taper_width, &tw}})) return nullptr;
    // A fresh handler for the generator call, separate from the one used for compilation, since an
    // expression that compiles can still fail when it is evaluated.
    velt::ErrorHandler error;
    velt::StructureList structures = velt::grating(p, num_periods, w, expression, tl, tw, error);
    // The error is checked before the list is built, so partial structures are not returned to
    // Python.
    if (raise_error_handler(error)) return nullptr;
    return structures_to_python_list(structures);
    KELVARA_CATCH(nullptr)
}

// widths may be a single number, which gives both ends the same width, or a pair for the two ends.
// The result can be None through polygon_or_none.
PyObject* linear_taper_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"length", "widths", nullptr};
    double taper_length;
    PyObject* widths = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "dO:linear_taper", const_cast<char**>(keywords), &taper_length,
                                     &widths))
        return nullptr;
    KELVARA_TRY
    velt::SidePair w;
    if (!side_lengths(widths, "widths", true, w)) return nullptr;
    int64_t l;
    if (!generator_length(taper_length, l)) return nullptr;
    return polygon_or_none(velt::linear_taper(l, w.first, w.second));
    KELVARA_CATCH(nullptr)
}

// Per-side arguments accept one value for both sides or a pair. The port count is parsed as
// integers because it is a count and must not go through the length conversion.
PyObject* mmi_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"length", "width", "num_ports", "port_length", "port_width", "tapered_width",
                                     "port_separation", nullptr};
    double mmi_length, mmi_width;
    PyObject *num_ports = nullptr, *port_length = nullptr, *port_width = nullptr, *tapered_width = nullptr,
             *port_separation = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ddOOO|OO:mmi", const_cast<char**>(keywords), &mmi_length,
                                     &mmi_width, &num_ports, &port_length, &port_width, &tapered_width,
                                     &port_separation))
        return nullptr;
    KELVARA_TRY
    velt::SidePair ports;
    if (!parse_integer_scalar_or_pair(num_ports, "num_ports", true, ports)) return nullptr;
    velt::SidePair pl, pw, tw, ps;
    if (!side_lengths(port_length, "port_length", true, pl) || !side_lengths(port_width, "port_width", true, pw))
        return nullptr;
    // The boundary width starts as the port width, which gives straight ports. It is replaced only
    // when tapered_width is given and not None, so this assignment must follow the parsing of
    // port_width.
    tw = pw;
    if (tapered_width && tapered_width != Py_None && !side_lengths(tapered_width, "tapered_width", true, tw))
        return nullptr;
    // Passing false makes the separation optional, unlike the three port arguments above.
    if (!side_lengths(port_separation, "port_separation", false, ps)) return nullptr;
    int64_t l, w;
    if (!lengths({{mmi_length, &l}, {mmi_width, &w}})) return nullptr;
    return structures_to_python_list(velt::mmi(l, w, ports, pl, pw, tw, ps));
    KELVARA_CATCH(nullptr)
}

// The teeth are described by two parallel lists. A shorter list is padded with its last value, so
// gaps (1, 2) with the single width 0.5 describe the teeth (1, 0.5) and (2, 0.5).
PyObject* apodized_grating_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"teeth_gaps", "teeth_widths", "width", "taper_length", "taper_width", nullptr};
    PyObject *gaps_object = nullptr, *widths_object = nullptr;
    double width, taper_length = 0, taper_width = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOd|dd:apodized_grating", const_cast<char**>(keywords),
                                     &gaps_object, &widths_object, &width, &taper_length, &taper_width))
        return nullptr;
    KELVARA_TRY
    std::vector<double> gaps, widths;
    if (!parse_real_values(gaps_object, "teeth_gaps", true, gaps) ||
        !parse_real_values(widths_object, "teeth_widths", true, widths))
        return nullptr;
    // Both empty checks must precede extend_to_longest, which leaves an empty list empty and would
    // break the equal lengths that the conversion loop depends on.
    if (gaps.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "Length of teeth spacings must be > 0.");
        return nullptr;
    }
    if (widths.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "Length of teeth widths must be > 0.");
        return nullptr;
    }
    extend_to_longest({&gaps, &widths});
    // After the extension both lists have the same size, so the single index below is valid for
    // all four vectors.
    std::vector<int64_t> g(gaps.size()), t(widths.size());
    for (size_t i = 0; i < gaps.size(); ++i)
        if (!generator_length(gaps[i], g[i]) || !generator_length(widths[i], t[i])) return nullptr;
    int64_t w, tl, tw;
    if (!lengths({{width, &w}, {taper_length, &tl}, {taper_width, &tw}})) return nullptr;
    return structures_to_python_list(velt::apodized_grating(g, t, w, tl, tw));
    KELVARA_CATCH(nullptr)
}

// The lengths stay doubles all the way to the generator. The outline is parsed before the
// expression, so when both are wrong the outline error is the one reported.
PyObject* focused_grating_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"wavelength", "period", "n_sin", "focal_length", "length", "width", "angle",
                                     "input_width", "fill_factor", nullptr};
    double wavelength, period, n_sin, focal_length, grating_length;
    PyObject *width = nullptr, *angle = nullptr, *input_width = nullptr, *fill_factor = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ddddd|OOOO:focused_grating", const_cast<char**>(keywords),
                                     &wavelength, &period, &n_sin, &focal_length, &grating_length, &width, &angle,
                                     &input_width, &fill_factor))
        return nullptr;
    KELVARA_TRY
    FocusedOutline outline;
    if (!parse_focused_outline(width, angle, input_width, outline)) return nullptr;
    velt::Expression expression(std::vector<std::string>{"u"});
    if (!build_fill_factor(expression, fill_factor)) return nullptr;
    velt::ErrorHandler error;
    velt::StructureList structures = velt::focused_grating(wavelength, period, n_sin, focal_length, grating_length,
                                                           outline.size, outline.input, outline.is_angle,
                                                           outline.has_input, expression, error);
    // Covers failures reported while generating; compile errors were already raised by
    // build_fill_factor.
    if (raise_error_handler(error)) return nullptr;
    return structures_to_python_list(structures);
    KELVARA_CATCH(nullptr)
}

// Works like the straight apodized version but with a third parallel list for the effective index,
// and without converting any value to an integer.
PyObject* apodized_focused_grating_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"teeth_gaps", "teeth_widths", "n_eff", "n_sin", "focal_length", "width",
                                     "angle", "input_width", nullptr};
    // These three are required arguments, so successful parsing sets them. The optional ones below
    // need their null defaults, which mean not given.
    PyObject *gaps_object, *widths_object, *index_object;
    double n_sin, focal_length;
    PyObject *width = nullptr, *angle = nullptr, *input_width = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOdd|OOO:apodized_focused_grating", const_cast<char**>(keywords),
                                     &gaps_object, &widths_object, &index_object, &n_sin, &focal_length, &width,
                                     &angle, &input_width))
        return nullptr;
    KELVARA_TRY
    FocusedOutline outline;
    if (!parse_focused_outline(width, angle, input_width, outline)) return nullptr;
    std::vector<double> widths, gaps, indices;
    if (!parse_real_values(widths_object, "teeth_widths", true, widths) ||
        !parse_real_values(gaps_object, "teeth_gaps", true, gaps) ||
        !parse_real_values(index_object, "n_eff", true, indices))
        return nullptr;
    // Picks the message for the first empty list, in the order gaps, widths, indices; null means
    // that none is empty.
    const char* empty = gaps.empty()      ? "Length of teeth spacings must be > 0."
                        : widths.empty()  ? "Length of teeth widths must be > 0."
                        : indices.empty() ? "Length of n_eff must be > 0."
                                          : nullptr;
    if (empty) {
        PyErr_SetString(PyExc_RuntimeError, empty);
        return nullptr;
    }
    // All three lists end up equally long: 4 gaps, 1 width and 2 indices become 4 of each, with
    // the second index repeated for the last two teeth.
    extend_to_longest({&gaps, &widths, &indices});
    velt::ErrorHandler error;
    velt::StructureList structures = velt::apodized_focused_grating(gaps, widths, indices, n_sin, focal_length,
                                                                    outline.size, outline.input, outline.is_angle,
                                                                    outline.has_input, error);
    // The handler has to be consulted even though a list was returned, because the generator does
    // not signal failure through its return value.
    if (raise_error_handler(error)) return nullptr;
    return structures_to_python_list(structures);
    KELVARA_CATCH(nullptr)
}

// The name is used three times: as the Python name, as the prefix of the C++ function and in the
// registrar variable. SHAPE_FUNCTION(cross, ...) needs cross_function and defines register_cross.
// The flags fit the three-parameter signature with keywords; a function without kwargs would not
// match them.
#define SHAPE_FUNCTION(name, doc) \
    FunctionRegistrar register_##name({#name, KELVARA_METHOD(name##_function), METH_VARARGS | METH_KEYWORDS, doc})

SHAPE_FUNCTION(cross, "cross(arm_length, arm_width)\n\nCross shape centered at the origin.\n\n"
                      "Args:\n    arm_length (float): Length of each arm from the center.\n"
                      "    arm_width (float): Width of the arms.\n\n"
                      "Returns:\n    Polygon: Cross, or None when the arms cannot be drawn.");
// Zero differs by argument: a zero medium or major length is replaced in ruler_function, while the
// step counts reach the generator unchanged.
SHAPE_FUNCTION(ruler, "ruler(unit, minor_marker_length, marker_width, num_markers=11, medium_marker_steps=5, "
                      "medium_marker_length=0, major_marker_steps=10, major_marker_length=0, "
                      "triangular_marker=False)\n\nLinear scale with markers along the x axis.\n\n"
                      "Args:\n    unit (float): Distance between markers.\n"
                      "    minor_marker_length (float): Length of the minor markers.\n"
                      "    marker_width (float): Width of the markers.\n"
                      "    num_markers (int): Number of markers.\n"
                      "    medium_marker_steps (int): Steps between medium markers (0 disables them).\n"
                      "    medium_marker_length (float): Length of medium markers (0 means 1.5 times minor).\n"
                      "    major_marker_steps (int): Steps between major markers (0 disables them).\n"
                      "    major_marker_length (float): Length of major markers (0 means twice minor).\n"
                      "    triangular_marker (bool): Use triangular markers.\n\n"
                      "Returns:\n    list: Marker structures.");
SHAPE_FUNCTION(vernier_scale,
               "vernier_scale(unit, marker_length, marker_width, divider=10, gap=0, triangular_marker=False)\n\n"
               "Vernier scale pair with constant unit / divider.\n\n"
               "Args:\n    unit (float): Distance between main scale markers.\n"
               "    marker_length (float): Marker length.\n    marker_width (float): Marker width.\n"
               "    divider (int): Scale divider.\n    gap (float): Gap between the two scales.\n"
               "    triangular_marker (bool): Use triangular markers.\n\n"
               "Returns:\n    tuple[list, list]: Main and secondary scale structures.");
// The fill_factor default of 0.5 shown here comes from build_fill_factor, not from a variable in
// grating_function, so the two places have to change together.
SHAPE_FUNCTION(grating, "grating(period, num_periods, width, fill_factor=0.5, taper_length=0, taper_width=0)\n\n"
                        "Straight grating of rectangular teeth.\n\n"
                        "Args:\n    period (float): Distance between adjacent teeth centers.\n"
                        "    num_periods (int): Number of periods.\n    width (float): Grating width.\n"
                        "    fill_factor (float, str or Expression): Ratio of tooth to period, possibly an "
                        "expression in u (0 at the first tooth, 1 at the last).\n"
                        "    taper_length (float): Length of a linear taper ending at the grating.\n"
                        "    taper_width (float): Starting width of the taper.\n\n"
                        "Returns:\n    list: Grating structures.");
SHAPE_FUNCTION(linear_taper, "linear_taper(length, widths)\n\nLinear taper along the x axis.\n\n"
                             "Args:\n    length (float): Taper length.\n"
                             "    widths (float or Sequence[float]): Widths at both ends.\n\n"
                             "Returns:\n    Polygon: Taper, or None when nothing can be drawn.");
// None for tapered_width means the same as port_width, as set in mmi_function.
SHAPE_FUNCTION(mmi, "mmi(length, width, num_ports, port_length, port_width, tapered_width=None, "
                    "port_separation=None)\n\nMultimode interference coupler with straight or tapered ports.\n\n"
                    "Args:\n    length (float): Body length.\n    width (float): Body width.\n"
                    "    num_ports (int or Sequence[int]): Ports per side.\n"
                    "    port_length (float or Sequence[float]): Port length per side.\n"
                    "    port_width (float or Sequence[float]): Port width per side.\n"
                    "    tapered_width (float or Sequence[float]): Port width at the body boundary per side.\n"
                    "    port_separation (float or Sequence[float]): Distance between port centers per side.\n\n"
                    "Returns:\n    list: Body and port structures.");
SHAPE_FUNCTION(apodized_grating,
               "apodized_grating(teeth_gaps, teeth_widths, width, taper_length, taper_width)\n\n"
               "Straight grating with explicit gaps and tooth widths.\n\n"
               "Args:\n    teeth_gaps (float or Sequence[float]): Gap before each tooth.\n"
               "    teeth_widths (float or Sequence[float]): Tooth widths.\n    width (float): Grating width.\n"
               "    taper_length (float): Length of a linear taper ending at the grating.\n"
               "    taper_width (float): Starting width of the taper.\n\n"
               "Returns:\n    list: Grating structures.");
// Both width and angle are shown as None, yet exactly one has to be given; parse_focused_outline
// enforces this at run time because the argument format cannot express it.
SHAPE_FUNCTION(focused_grating,
               "focused_grating(wavelength, period, n_sin, focal_length, length, width=None, angle=None, "
               "input_width=None, fill_factor=0.5)\n\nFocusing grating of confocal elliptical teeth.\n\n"
               "Args:\n    wavelength (float): Free-space wavelength.\n    period (float): Grating period.\n"
               "    n_sin (float): Free-space index times the sine of the input angle from the surface normal.\n"
               "    focal_length (float): Distance from the focal point to the first tooth.\n"
               "    length (float): Grating length.\n    width (float): Grating width (rectangular grating).\n"
               "    angle (float): Sector angle in degrees (circular sector).\n"
               "    input_width (float): Width of an input taper ending at the focal point.\n"
               "    fill_factor (float, str or Expression): Ratio of tooth to period, possibly an expression "
               "in u.\n\nReturns:\n    list: Grating structures.");
// The order of the lists here is that of the positional arguments and the keywords array, and must
// stay in step with both.
SHAPE_FUNCTION(apodized_focused_grating,
               "apodized_focused_grating(teeth_gaps, teeth_widths, n_eff, n_sin, focal_length, width=None, "
               "angle=None, input_width=None)\n\nFocusing grating with explicit gaps, widths and indices.\n\n"
               "Args:\n    teeth_gaps (float or Sequence[float]): Gap before each tooth.\n"
               "    teeth_widths (float or Sequence[float]): Tooth widths.\n"
               "    n_eff (float or Sequence[float]): Effective index of each tooth region.\n"
               "    n_sin (float): Free-space index times the sine of the input angle from the surface normal.\n"
               "    focal_length (float): Distance from the focal point to the first tooth.\n"
               "    width (float): Grating width (rectangular grating).\n"
               "    angle (float): Sector angle in degrees (circular sector).\n"
               "    input_width (float): Width of an input taper ending at the focal point.\n\n"
               "Returns:\n    list: Grating structures.");

}  // namespace

}  // namespace kelvara
