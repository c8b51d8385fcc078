#pragma once
// Conversions between Python values and core values shared by every binding, and every conversion
// between user units and database units (1 user unit = 100000 database units, core/units.h).
//
// Converters take a borrowed object (null when an optional argument was not given) and return
// true on success. On failure they return false with a Python exception set; their output may then
// hold part of a result and is not to be used. An absent object or None gives the default result
// (zero, empty) and true when the argument is not required, and TypeError "'%s' cannot be 'None'."
// when it is.
#include <array>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/module/common.h"
#include "core/units.h"
#include "geometry/vector.h"

namespace velt {
class Polygon;
class Structure;
class Technology;
class Expression;
struct Layer;
struct PathProfile;
}  // namespace velt

namespace kelvara {

using Point = std::pair<double, double>;

// Room to reserve up front for a sequence of `count` items: all of them, up to a bound, so that a
// length the sequence reports but cannot deliver never turns into a huge allocation.
size_t reserve_count(Py_ssize_t count);
// The positional arguments of an internal function, which the package's Python side calls with a
// fixed count: true for exactly `count` of them, else false with RuntimeError `message`.
inline bool expect_arguments(PyObject* args, Py_ssize_t count, const char* message) {
    if (PyTuple_GET_SIZE(args) == count) return true;
    PyErr_SetString(PyExc_RuntimeError, message);
    return false;
}
// A method's one argument, by position or as `keyword`, read by a one-item `format` ("O:__call__",
// "|p:copy", "d:apply_time_delay", ...) into `out`, of the type the format names; false with
// Python's TypeError.
template <class T>
bool parse_one_argument(PyObject* args, PyObject* kwargs, const char* format, const char* keyword, T& out) {
    const char* keywords[] = {keyword, nullptr};
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &out);
}
// The same of one text argument: `format` is "s:<method>" for a required str or "|z:<method>"
// for an optional one (None as no text).
inline bool parse_text_argument(PyObject* args, PyObject* kwargs, const char* format, const char* keyword,
                                const char*& text) {
    return parse_one_argument(args, kwargs, format, keyword, text);
}
// The place of `text` in a table of names, as a code; false (with no error set) for a text the
// table does not hold.
template <class Code, size_t N>
bool code_of_name(const char* text, const char* const (&names)[N], Code& code) {
    for (size_t i = 0; i < N; ++i)
        if (std::strcmp(text, names[i]) == 0) {
            code = static_cast<Code>(i);
            return true;
        }
    return false;
}
// True for a sequence of exactly two items; false, with no error pending, for anything else (one
// whose length cannot be had included).
bool is_length_two(PyObject* object);
// RuntimeError "Error parsing item '<name>[index]'." in place of any pending error: the report of
// an item of a sequence argument that cannot be had or read. Always false.
bool item_error(const char* name, size_t index);
// True for the str value of a text attribute; else false with TypeError "'<name>' must be a str.".
inline bool str_attribute(PyObject* value, const char* name) {
    if (PyUnicode_Check(value)) return true;
    PyErr_Format(PyExc_TypeError, "'%s' must be a str.", name);
    return false;
}
// Sets the TypeError of an argument of the wrong kind: `message` is its text, or a function that
// sets the error itself (a text naming the argument).
template <class Message>
void set_type_error(const Message& message) {
    if constexpr (std::is_invocable_v<const Message&>)
        message();
    else
        PyErr_SetString(PyExc_TypeError, message);
}
// Calls `each(item)` or `each(item, index)` on the items of a sequence in order, up to the first
// false, after telling `length` how many there are (to reserve room); anything but a sequence is
// a TypeError with `not_a_sequence` (see `set_type_error`). False with a Python error pending.
template <class NotASequence, class Length, class Each>
bool parse_sequence_items(PyObject* sequence, const NotASequence& not_a_sequence, Length&& length, Each&& each) {
    if (!PySequence_Check(sequence)) {
        set_type_error(not_a_sequence);
        return false;
    }
    const Py_ssize_t count = PySequence_Size(sequence);
    if (count < 0) return false;
    length(count);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyRef item(PySequence_GetItem(sequence, i));
        if (!item) return false;
        if constexpr (std::is_invocable_v<Each&, PyObject*, Py_ssize_t>) {
            if (!each(item.get(), i)) return false;
        } else {
            if (!each(item.get())) return false;
        }
    }
    return true;
}
template <class NotASequence, class Each>
bool parse_sequence_items(PyObject* sequence, const NotASequence& not_a_sequence, Each&& each) {
    return parse_sequence_items(sequence, not_a_sequence, [](Py_ssize_t) {}, std::forward<Each>(each));
}
// Calls `each(item)` on the items of an iterable in order, up to the first false; an object that
// cannot be iterated is a TypeError with `not_iterable` (see `set_type_error`) in place of Python's
// own error. False with a Python error pending (also one raised while iterating).
template <class NotIterable, class Each>
bool parse_iterable_items(PyObject* iterable, const NotIterable& not_iterable, Each&& each) {
    PyRef iterator(PyObject_GetIter(iterable));
    if (!iterator) {
        PyErr_Clear();
        set_type_error(not_iterable);
        return false;
    }
    while (PyRef item{PyIter_Next(iterator.get())})
        if (!each(item.get())) return false;
    return !PyErr_Occurred();
}
// The items of a sequence as a new tuple; TypeError `message` for anything else. The tuple holds
// its own references, so Python code run while the items are read (an `__index__`, a `__bool__`,
// an attribute) cannot free them by changing the sequence it was given.
inline PyObject* sequence_tuple(PyObject* sequence, const char* message) {
    PyRef fast(PySequence_Fast(sequence, message));
    if (!fast) return nullptr;
    return PySequence_Tuple(fast.get());
}
// The items of a sequence read in order into `values` (resized to their count), one
// `read(item, value)` each, over the held tuple of `sequence_tuple` (TypeError `message` for
// anything else). False with a Python error pending.
template <class T, class Read>
bool read_sequence_tuple(PyObject* sequence, const char* message, std::vector<T>& values, Read&& read) {
    PyRef items(sequence_tuple(sequence, message));
    if (!items) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    values.resize(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i)
        if (!read(PySequence_Fast_GET_ITEM(items.get(), i), values[static_cast<size_t>(i)])) return false;
    return true;
}
// Calls `each(key, value)` on the items of a dict in order, up to the first false. The items are
// a snapshot taken first, which holds every key and value: Python code that `each` runs cannot
// change what is walked nor free what it was handed. False with a Python error pending.
template <class Each>
bool for_each_dict_item(PyObject* dict, Each&& each) {
    PyRef items(PyDict_Items(dict));
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        if (!each(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1))) return false;
    }
    return true;
}
// for_each_dict_item of a dict keyed by names: each key must be a str, else TypeError
// `key_message`; its whole UTF-8 text and the value go to `each`.
bool for_each_named_item(PyObject* dict, const char* key_message,
                         const std::function<bool(std::string&& name, PyObject* value)>& each);
// The whole UTF-8 text of a str, NUL characters included; false with the encoding error (or the
// TypeError of a non-str) pending.
bool parse_utf8(PyObject* object, std::string& out);
// A str of stored name bytes: their UTF-8 text, or, for bytes that are not UTF-8 (names that
// older layout tools write in Latin-1), their Latin-1 characters. Null only when out of memory.
PyObject* name_to_python(std::string_view bytes);
// A str of UTF-8 text; null with the decoding error pending.
PyObject* utf8_to_python(std::string_view text);
// A str of stored UTF-8 text (names, descriptions, formatted pages), each invalid byte replaced
// by U+FFFD. Null only when out of memory.
inline PyObject* text_object(std::string_view text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}
// A complex number (real, imaginary) or a sequence of 2 real numbers.
bool parse_point(PyObject* object, const char* name, bool required, Point& out);
// A number (not a numpy array) gives (v, v); anything else is read by parse_point.
bool parse_scalar_or_point(PyObject* object, const char* name, bool required, Point& out);
// A number gives one value; anything else is read by parse_real_sequence.
bool parse_real_values(PyObject* object, const char* name, bool required, std::vector<double>& out);
// A 1-D numeric numpy array or a sequence of real numbers.
bool parse_real_sequence(PyObject* object, const char* name, bool required, std::vector<double>& out);
// The `classification` argument: 0 for "optical", 1 for "electrical"; -1 with ValueError
// "Argument 'classification' must be one of 'electrical' or 'optical'." for any other text.
int classification_index(std::string_view text);
// The required `frequencies` argument of a simulation or an export, read by parse_real_sequence;
// an empty list raises `empty_type` with `empty_message` ("Argument 'frequencies' cannot be
// empty." when null).
bool parse_frequencies(PyObject* object, std::vector<double>& out, PyObject* empty_type = PyExc_RuntimeError,
                       const char* empty_message = nullptr);
// A 1-D numeric numpy array (cast to int64 by numpy, or read item by item when numpy refuses) or
// a sequence of integers.
bool parse_integer_sequence(PyObject* object, const char* name, bool required, std::vector<int64_t>& out);
// A 1-D numeric numpy array or a sequence of complex (or real) numbers.
bool parse_number_array(PyObject* object, const char* name, bool required,
                        std::vector<std::complex<double>>& out);
// Points of two doubles from an (n, 2) numeric numpy array or a sequence of points (each item read
// by parse_point), for callers that need the real values themselves. Coordinates go straight to
// database units through parse_database_points.
bool parse_point_sequence(PyObject* object, const char* name, bool required, std::vector<velt::RealVec2>& out);

// A sequence of exactly 3 items, each read by `read_item(item, value)` (false with a Python error
// pending). None (or null) gives zeros unless required; what is not a sequence of 3 gives TypeError
// "'%s' must be a sequence of 3 numbers.", an item that does not read RuntimeError "Error parsing
// item '%s[i]'.".
template <class T, class ReadItem>
bool parse_triple(PyObject* object, const char* name, bool required, std::array<T, 3>& out, ReadItem read_item) {
    out = {};
    if (!object || object == Py_None) {
        if (!required) return true;
        PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return false;
    }
    if (!PySequence_Check(object) || PySequence_Size(object) != 3) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of %zu numbers.", name, size_t{3});
        return false;
    }
    for (size_t i = 0; i < 3; ++i) {
        PyRef item(PySequence_GetItem(object, static_cast<Py_ssize_t>(i)));
        T value{};
        if (!item || !read_item(item.get(), value)) return item_error(name, i);
        out[i] = value;
    }
    return true;
}

// A 3D point or vector: a sequence of 3 numbers. None (or null) gives (0, 0, 0) unless required.
bool parse_vector3(PyObject* object, const char* name, bool required, std::array<double, 3>& out);
// Triples of numbers from an (n, 3) numeric numpy array or a sequence of 3-number sequences: 3D
// points, or any (a, b, c) rows such as waypoints with a direction. A non-sequence gives TypeError
// "'%s' must be a sequence.", an item that is not 3 numbers RuntimeError "Error parsing item
// '%s[i]'.".
bool parse_3d_point_sequence(PyObject* object, const char* name, bool required,
                             std::vector<std::array<double, 3>>& out);

// Layers: (layer, datatype) pairs of unsigned 32-bit numbers, or names of a technology's layers.
bool parse_layer(PyObject* object, const velt::Technology* technology, const char* name, bool required,
                 velt::Layer& out);
// Without messages of its own: false without an error for a name the technology lacks or an
// object of another form; false with the interpreter's error when reading the object failed.
bool try_parse_layer(PyObject* object, const velt::Technology* technology, velt::Layer& out);
// An iterable of layers, added to `out`.
bool parse_layer_set(PyObject* object, const velt::Technology* technology, const char* name,
                     std::set<velt::Layer>& out);
// A layer name is looked up in the technology argument (or the default technology).
bool parse_layer_with_technology(PyObject* object, PyObject* technology, const char* name, bool required,
                                 velt::Layer& out);
PyObject* layer_to_tuple(const velt::Layer& layer);
// A tuple of Python floats, one per value; null with an error pending.
PyObject* float_tuple(const std::vector<double>& values);
// (width, offset) in user units and the layer tuple.
PyObject* path_profile_to_tuple(const velt::PathProfile& profile);

// An iterable of pairs of layers (each read by parse_layer under the names "layer[0]" and
// "layer[1]"), each pair stored smaller layer first; a layer paired with itself is refused.
bool parse_layer_pairs(PyObject* object, const velt::Technology* technology, const char* name,
                       std::set<std::pair<velt::Layer, velt::Layer>>& out);

// A new list of the Python objects of shared planar structures (get-or-create by kind).
PyObject* structures_to_python_list(const std::vector<std::shared_ptr<velt::Structure>>& structures);

// Polygons of planar structure arguments.
using PolygonList = std::vector<std::shared_ptr<velt::Polygon>>;
// Appends the polygon of one planar structure.
bool parse_structures(PyObject* object, const char* name, PolygonList& out);
// An iterable of planar structures, or one of them.
bool parse_structure_list(PyObject* object, const char* name, bool required, PolygonList& out);
// A new list of Polygon objects.
PyObject* polygons_to_python_list(const PolygonList& polygons);
PyObject* polygons_to_python_list(std::vector<velt::Polygon> polygons);

// Merges one argument into an expression being built: an Expression instance replaces the
// entries (and compiles them), a str appends an entry with that text, a number an entry with that
// value (named unnamed_N). An absent value that is not required leaves the expression as it was.
bool parse_expression_argument(velt::Expression& target, PyObject* object, const char* name, bool required);

// ---- User units to database units ----
//
// Each caller family keeps its own rounding and message. All of them refuse a value that is not
// finite or whose scaled value does not fit an int64 with a ValueError, and leave `out` unchanged.

// Structures, paths and geometry functions: value × 100000 rounded to the nearest integer, halves
// away from zero. ValueError coordinate_message ("Coordinates and lengths must be finite numbers
// within the coordinate range."), unless an error is already pending.
bool to_database_checked(double value, int64_t& out);
extern const char coordinate_message[];
// A length kept as a double: value × 100000 without rounding, refused as by to_database_checked.
bool database_length_checked(double value, double& out);
// The width given to the Path constructor: value × 100000 + 0.5 truncated toward zero (the value is
// never negative there), refused as by to_database_checked.
bool path_width_checked(double value, int64_t& out);
// Shape generators: rounded as by to_database_checked; ValueError "Lengths must be finite numbers
// within the coordinate range.".
bool generator_length(double value, int64_t& out);
// `config` setters: value × 100000 + 0.5 truncated toward zero; ValueError "Length value must be a
// finite number within range." when that is not finite or its magnitude reaches 9.2e18.
bool config_length(double value, int64_t& out);

// Both coordinates through to_database_checked.
bool database_point(const Point& point, velt::IntVec2& out);
// parse_point and parse_scalar_or_point, then database_point.
bool parse_database_point(PyObject* object, const char* name, bool required, velt::IntVec2& out);
bool parse_database_scalar_or_point(PyObject* object, const char* name, bool required, velt::IntVec2& out);

// How reading points into database units ended: `malformed` leaves the reader's TypeError or
// RuntimeError (or the interpreter's error) pending, `out_of_range` the ValueError of
// to_database_checked. A malformed point anywhere in the input is reported before a value out of
// range.
enum class PointsRead { read, malformed, out_of_range };
// The points of parse_point_sequence, each coordinate scaled by to_database_checked while it is
// read from the array or sequence.
PointsRead read_database_points(PyObject* object, const char* name, bool required,
                                std::vector<velt::IntVec2>& out);
inline bool parse_database_points(PyObject* object, const char* name, bool required,
                                  std::vector<velt::IntVec2>& out) {
    return read_database_points(object, name, required, out) == PointsRead::read;
}

// Angles, magnifications and other factors that shape geometry: false for NaN or an infinity,
// with a ValueError pending that says `message` ("Angles and magnifications must be finite
// numbers." when null).
bool check_finite_factor(double value, const char* message = nullptr);

// The arguments of `rotate(rotation, center=(0, 0))` (with `rotating`) or
// `scale(scaling, center=(0, 0))`: a finite amount and a centre in database units. False with the
// Python error pending.
bool parse_about_center(PyObject* args, PyObject* kwargs, bool rotating, double& amount, velt::IntVec2& center);

// A distance along a path in database units, not rounded.
inline double database_distance(double user_value) { return velt::to_database(user_value); }

// ---- Database units to user units ----
//
// Every value is the nearest double to the database value divided by 100000 (velt::to_user).

// A new Python float.
PyObject* user_float(int64_t database_value);
PyObject* user_float(double database_value);
// Areas are in square database units. Inline: area calls are cheap enough for a call to count.
inline double user_area(double database_area) {
    return database_area / (velt::database_units * velt::database_units);
}
// Curvatures are per database unit.
double user_curvature(double per_database_unit);
// A new 1-D float64 array [x, y]; MemoryError "Unable to create return array." on failure.
PyObject* user_point_array(const velt::IntVec2& point);
// The same for a point already in user units.
PyObject* point_to_python_array(const velt::RealVec2& point);
// A new (n, 2) float64 array written straight from the integer points; MemoryError "Unable to
// create return array." on failure.
PyObject* user_points_array(const std::vector<velt::IntVec2>& points);
// A new 1-D float64 array of database values in user units; MemoryError as above.
PyObject* user_values_array(const std::vector<int64_t>& values);

// ---- numpy ----

// True for a numpy array (or subclass).
bool is_numpy_array(PyObject* object);
// True for a 1-D numpy array of a boolean, integer, floating or complex element type (half
// included): what the array readers copy whole.
bool is_numeric_vector(PyObject* object);

// New 1-D float64 / complex128 numpy arrays holding copies of the values.
PyObject* real_array(const double* values, size_t count);
PyObject* complex_array(const std::complex<double>* values, size_t count);

// The array a result was made into, or, where that failed (null), MemoryError "Unable to create
// return array." in place of numpy's own error.
PyObject* return_array(PyObject* made);
// A new array of the given shape and numpy type, its values not set; MemoryError "Unable to create
// return array." (in place of numpy's own error) on failure.
PyObject* new_return_array(int dimensions, const npy_intp* shape, int type);
// As real_array, raising MemoryError "Unable to create return array." on failure.
PyObject* create_return_array(const std::vector<double>& values);
// A new (n, 2) float64 array of the points; MemoryError "Unable to create return array." on failure.
PyObject* points_to_numpy(const std::vector<velt::RealVec2>& points);

}  // namespace kelvara
