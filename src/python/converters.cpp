/*
 * Turns Python arguments into C++ numbers, points, layers and expression entries, and turns
 * results back into tuples and numpy arrays. The number and point parsers first pass the object
 * through absent(), then try a quick form (scalar, complex or bulk array) before reading a
 * sequence item by item. Failure travels in the interpreter's error indicator, so a zero point, a
 * default layer or a partly filled vector means nothing until that has been tested. The numpy C
 * API must have been loaded before the array functions run.
 */
#include "python/converters.h"

#include "core/expression.h"
#include "python/expression_type.h"
#include "python/wrapper.h"

#include <cstring>

#include "core/layer.h"
#include "python/config_type.h"
#include "technology/path_profile.h"
#include "technology/technology.h"

namespace kelvara {

namespace {

// Room reserved up front for a sequence of `count` items: all of them, up to a bound, so that a
// length the sequence reports but cannot deliver never turns into a huge allocation.
size_t reserve_count(Py_ssize_t count) {
    constexpr Py_ssize_t bound = Py_ssize_t{1} << 20;
    return static_cast<size_t>(count < bound ? count : bound);
}

// True tells the caller to return its default value. Null and None count alike, and only a
// required argument also leaves a TypeError pending.
bool absent(PyObject* object, const char* name, bool required) {
    if (object && object != Py_None) return false;
    if (required) PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
    return true;
}

// A failing length query counts as "not a pair": its error is cleared so that the caller can
// report its own type message. Strings are sequences too, so "M1" passes this test, and callers
// that accept names have to look for a str beforehand.
bool is_length_two(PyObject* object) {
    if (!PySequence_Check(object)) return false;
    Py_ssize_t size = PySequence_Size(object);
    if (size < 0) {
        PyErr_Clear();
        return false;
    }
    return size == 2;
}

// Numeric 1-D numpy arrays: boolean, integer, floating and complex element types, half included.
bool is_numeric_vector(PyObject* object) {
    if (!is_numpy_array(object)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    int type = PyArray_TYPE(array);
    // NPY_HALF is numbered outside the run from NPY_BOOL to NPY_CLONGDOUBLE, so it needs its own
    // test. Object and string arrays fail here and are read item by item instead.
    return PyArray_NDIM(array) == 1 && ((type >= NPY_BOOL && type <= NPY_CLONGDOUBLE) || type == NPY_HALF);
}

// Copies a 1-D array converted by numpy to `type_number`; false (error cleared) when numpy refuses.
template <class T>
bool copy_converted(PyObject* object, int type_number, std::vector<T>& out) {
    // PyArray_FromAny takes over the reference to `descr`, even when it fails, so there is no
    // Py_DECREF for it here.
    PyArray_Descr* descr = PyArray_DescrFromType(type_number);
    // The flags ask for aligned, contiguous data, so a strided view such as a[::2] can be read
    // below as one plain run. Without a forced cast numpy refuses lossy conversions such as
    // complex128 to double, which sends the caller to its slower path.
    PyObject* converted = PyArray_FromAny(object, descr, 1, 1, NPY_ARRAY_CARRAY_RO, nullptr);
    if (!converted) {
        PyErr_Clear();
        return false;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(converted);
    npy_intp count = PyArray_DIM(array, 0);
    const T* data = static_cast<const T*>(PyArray_DATA(array));
    out.assign(data, data + count);
    Py_DECREF(converted);
    return true;
}

bool layer_number(PyObject* item, const char* name, size_t index, uint32_t& out) {
    unsigned long value = PyLong_AsUnsignedLong(item);
    // The all-ones value is what the call returns on failure but can also be a real result, so the
    // error indicator decides. Negative numbers and non-integers end up here and get a message
    // with their index.
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "Error converting '%s[%zu]' to positive integer.", name, index);
        return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

bool layer_from_pair(PyObject* object, const char* name, velt::Layer& out) {
    uint32_t numbers[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyRef item(PySequence_GetItem(object, i));
        if (!item) return false;
        if (!layer_number(item.get(), name, static_cast<size_t>(i), numbers[i])) return false;
    }
    out = velt::Layer{numbers[0], numbers[1]};
    return true;
}

// Looks a layer name up; false without an error when the technology lacks it.
bool layer_from_name(PyObject* object, const velt::Technology* technology, velt::Layer& out,
                     bool& encoding_failed) {
    // The flag separates the two kinds of false: text that cannot be encoded leaves the
    // interpreter's error pending, and parse_layer must not overwrite it with "not found".
    encoding_failed = false;
    const char* text = PyUnicode_AsUTF8(object);
    if (!text) {
        encoding_failed = true;
        return false;
    }
    if (!technology) return false;
    auto found = technology->layers.find(text);
    if (found == technology->layers.end()) return false;
    out = found->second->layer;
    return true;
}

}  // namespace

bool is_numpy_array(PyObject* object) { return PyArray_Check(object); }

Point parse_point(PyObject* object, const char* name, bool required) {
    if (absent(object, name, required)) return {0, 0};
    // The real part is x and the imaginary part y, so 3+4j becomes (3, 4).
    if (PyComplex_Check(object)) return {PyComplex_RealAsDouble(object), PyComplex_ImagAsDouble(object)};
    if (is_length_two(object)) {
        double values[2];
        for (Py_ssize_t i = 0; i < 2; ++i) {
            PyRef item(PySequence_GetItem(object, i));
            if (!item) return {0, 0};
            values[i] = PyFloat_AsDouble(item.get());
            // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a valid coordinate, so
            // the indicator must be checked as well: [-1, 2] parses as a point.
            if (values[i] == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                PyErr_Format(PyExc_RuntimeError, "Error parsing item '%s[%zd]'.", name, i);
                return {0, 0};
            }
        }
        return {values[0], values[1]};
    }
    PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of %zu numbers.", name, size_t{2});
    return {0, 0};
}

Point parse_scalar_or_point(PyObject* object, const char* name, bool required) {
    if (absent(object, name, required)) return {0, 0};
    // Numpy arrays also pass PyNumber_Check, so they are excluded to let array([1, 2]) reach
    // parse_point and become (1, 2). A plain 2.5 yields (2.5, 2.5).
    if (PyNumber_Check(object) && !is_numpy_array(object)) {
        double value = PyFloat_AsDouble(object);
        if (value == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_RuntimeError, "Unable to get value from '%s'.", name);
            return {0, 0};
        }
        return {value, value};
    }
    return parse_point(object, name, required);
}

std::vector<double> parse_real_values(PyObject* object, const char* name, bool required) {
    if (absent(object, name, required)) return {};
    if (PyNumber_Check(object) && !is_numpy_array(object)) {
        double value = PyFloat_AsDouble(object);
        if (value == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_RuntimeError, "Unable to get value from '%s'.", name);
            return {};
        }
        return {value};
    }
    return parse_real_sequence(object, name, required);
}

namespace {

// A 1-D numeric numpy array in one bulk conversion, else any sequence item by item:
// `convert(item, index, out)` appends one value or sets the error and returns false.
template <class T, class Convert>
std::vector<T> parse_numbers(PyObject* object, const char* name, bool required, int numpy_type,
                             const char* array_message, Convert convert) {
    std::vector<T> result;
    if (absent(object, name, required)) return result;
    // When numpy refuses, copy_converted leaves `result` empty and no error pending, so the loop
    // below can start afresh and name the offending item. A complex128 array wanted as doubles
    // takes that route, and parse_real_sequence then reports item 0 as complex.
    if (is_numeric_vector(object) && copy_converted(object, numpy_type, result)) return result;
    if (!PySequence_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of numbers.", name);
        return result;
    }
    Py_ssize_t count = PySequence_Size(object);
    if (count < 0) return result;
    result.reserve(reserve_count(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyRef item(PySequence_GetItem(object, i));
        if (!item) return result;
        // Walking a 2-D array yields its rows as arrays. They are turned away explicitly because
        // numpy can convert a one-element array to a number, which would let an (n, 1) array pass
        // as a vector. Zero-dimensional arrays still go on to `convert`.
        if (is_numpy_array(item.get()) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(item.get())) >= 1) {
            PyErr_Format(PyExc_RuntimeError, array_message, name, i);
            return result;
        }
        if (!convert(item.get(), i, result)) {
            // A conversion that cleared its own error is reported by the item's place.
            if (!PyErr_Occurred()) PyErr_Format(PyExc_RuntimeError, "Error parsing item '%s[%zd]'.", name, i);
            return result;
        }
    }
    return result;
}

}  // namespace

std::vector<double> parse_real_sequence(PyObject* object, const char* name, bool required) {
    return parse_numbers<double>(
        object, name, required, NPY_DOUBLE, "Cannot convert array '%s[%zd]' to number.",
        [name](PyObject* item, Py_ssize_t i, std::vector<double>& out) {
            // This error stays pending, so parse_numbers keeps its wording instead of setting the
            // general item message.
            if (PyComplex_Check(item)) {
                PyErr_Format(PyExc_RuntimeError, "Expected real values. '%s[%zd]' is complex.", name, i);
                return false;
            }
            double value = PyFloat_AsDouble(item);
            if (value == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();  // replaced by the item message
                return false;
            }
            out.push_back(value);
            return true;
        });
}

std::vector<std::complex<double>> parse_number_array(PyObject* object, const char* name, bool required) {
    return parse_numbers<std::complex<double>>(
        object, name, required, NPY_CDOUBLE, "Cannot convert array '%s[%zd]' to complex number.",
        [](PyObject* item, Py_ssize_t, std::vector<std::complex<double>>& out) {
            Py_complex value = PyComplex_AsCComplex(item);
            if (value.real == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();  // replaced by the item message
                return false;
            }
            out.emplace_back(value.real, value.imag);
            return true;
        });
}

velt::Layer parse_layer(PyObject* object, const velt::Technology* technology, const char* name,
                        bool required) {
    velt::Layer layer;
    if (absent(object, name, required)) return layer;
    // Names are tested before pairs because a str is itself a sequence: "M1" has length two and
    // would otherwise be read as the items "M" and "1".
    if (PyUnicode_Check(object)) {
        bool encoding_failed;
        if (layer_from_name(object, technology, layer, encoding_failed)) return layer;
        if (!encoding_failed) PyErr_SetString(PyExc_ValueError, "Layer name not found in technology.");
        return velt::Layer{};
    }
    if (is_length_two(object)) {
        if (!layer_from_pair(object, name, layer)) return velt::Layer{};
        return layer;
    }
    PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of 2 non-negative integers or layer name.", name);
    return layer;
}

// Adds no messages of its own. False comes without a pending error for an unknown name or an
// unsuitable type, but an unencodable name or an item that is not an unsigned integer leaves the
// interpreter's error set, so a caller that tries another reading next has to deal with the
// indicator. `out` changes only on success.
bool try_parse_layer(PyObject* object, const velt::Technology* technology, velt::Layer& out) {
    if (PyUnicode_Check(object)) {
        bool encoding_failed;
        return layer_from_name(object, technology, out, encoding_failed);
    }
    if (is_length_two(object)) {
        velt::Layer layer;
        uint32_t numbers[2];
        for (Py_ssize_t i = 0; i < 2; ++i) {
            PyRef item(PySequence_GetItem(object, i));
            if (!item) return false;
            unsigned long value = PyLong_AsUnsignedLong(item.get());
            if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
            numbers[i] = static_cast<uint32_t>(value);
        }
        out = velt::Layer{numbers[0], numbers[1]};
        return true;
    }
    return false;
}

// Layers are added to what `out` already holds, and equal ones collapse into one. When an item
// fails, those before it remain in `out`.
bool parse_layer_set(PyObject* object, const velt::Technology* technology, const char* name,
                     std::set<velt::Layer>& out) {
    PyRef iterator(PyObject_GetIter(object));
    if (!iterator) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "Argument '%s' must be an iterable of layers.", name);
        return false;
    }
    while (PyObject* raw = PyIter_Next(iterator.get())) {
        PyRef item(raw);
        velt::Layer layer = parse_layer(item.get(), technology, name, true);
        // parse_layer answers a failure with a default layer, so only the indicator tells it from
        // a real one, and the check has to come before the insertion.
        if (PyErr_Occurred()) return false;
        out.insert(layer);
    }
    // PyIter_Next returns null both at the end and when the iterator raises; the indicator
    // separates the two.
    return !PyErr_Occurred();
}

velt::Layer parse_layer_with_technology(PyObject* object, PyObject* technology, const char* name,
                                        bool required) {
    // A technology is resolved only for a layer given by name; a pair such as (1, 0) never touches
    // the `technology` argument. The local shared_ptr keeps the technology alive while its layers
    // are searched.
    if (object && PyUnicode_Check(object)) {
        std::shared_ptr<velt::Technology> resolved = parse_technology_or_default(technology);
        if (!resolved) return velt::Layer{};
        return parse_layer(object, resolved.get(), name, required);
    }
    return parse_layer(object, nullptr, name, required);
}

PyObject* layer_to_tuple(const velt::Layer& layer) {
    return Py_BuildValue("(kk)", static_cast<unsigned long>(layer.layer),
                         static_cast<unsigned long>(layer.datatype));
}

PyObject* path_profile_to_tuple(const velt::PathProfile& profile) {
    PyRef layer(layer_to_tuple(profile.layer));
    if (!layer) return nullptr;
    // Dividing by 100000 gives user units: a stored width of 250000 comes out as 2.5. `O` takes a
    // reference of its own, so the PyRef still releases the one from layer_to_tuple.
    return Py_BuildValue("(ddO)", static_cast<double>(profile.width) / 100000.0,
                         static_cast<double>(profile.offset) / 100000.0, layer.get());
}

PyObject* real_array(const double* values, size_t count) {
    npy_intp dims[1] = {static_cast<npy_intp>(count)};
    PyObject* array = PyArray_SimpleNew(1, dims, NPY_DOUBLE);
    // The new array's memory is uninitialised until this copy. Empty input skips it, because
    // `values` may then be null, as data() of an empty vector can be.
    if (array && count) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), values, count * sizeof(double));
    return array;
}

PyObject* complex_array(const std::complex<double>* values, size_t count) {
    npy_intp dims[1] = {static_cast<npy_intp>(count)};
    PyObject* array = PyArray_SimpleNew(1, dims, NPY_CDOUBLE);
    if (array && count)
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), values,
                    count * sizeof(std::complex<double>));
    return array;
}

namespace {
// Numeric 2-D numpy arrays: the element types of is_numeric_vector.
bool is_numeric_matrix(PyObject* object) {
    if (!is_numpy_array(object)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    int type = PyArray_TYPE(array);
    return PyArray_NDIM(array) == 2 && ((type >= NPY_BOOL && type <= NPY_CLONGDOUBLE) || type == NPY_HALF);
}
}  // namespace

static_assert(sizeof(velt::RealVec2) == 2 * sizeof(double), "points are copied as double pairs");

std::vector<velt::RealVec2> parse_point_sequence(PyObject* object, const char* name, bool required) {
    std::vector<velt::RealVec2> result;
    if (absent(object, name, required)) return result;
    // A refused conversion or a column count other than two is no error yet, as the item loop
    // below gets its turn: a (4, 3) array fails there at row 0, whose length is not two. A 1-D
    // complex128 array also goes through the loop, each element becoming one point.
    if (is_numeric_matrix(object)) {
        PyArray_Descr* descr = PyArray_DescrFromType(NPY_DOUBLE);
        PyObject* converted = PyArray_FromAny(object, descr, 2, 2, NPY_ARRAY_CARRAY_RO, nullptr);
        if (!converted) {
            PyErr_Clear();
        } else {
            PyRef owner(converted);
            auto* array = reinterpret_cast<PyArrayObject*>(converted);
            if (PyArray_DIM(array, 1) == 2) {
                npy_intp rows = PyArray_DIM(array, 0);
                const double* data = static_cast<const double*>(PyArray_DATA(array));
                result.resize(static_cast<size_t>(rows));
                if (rows) std::memcpy(result.data(), data, static_cast<size_t>(rows) * 2 * sizeof(double));
                return result;
            }
        }
    }
    if (!PySequence_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence.", name);
        return result;
    }
    Py_ssize_t count = PySequence_Size(object);
    if (count < 0) return result;
    result.reserve(reserve_count(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyRef item(PySequence_GetItem(object, i));
        Point point{0, 0};
        if (item) point = parse_point(item.get(), "", true);
        if (!item || PyErr_Occurred()) {
            // Whatever the item lookup or parse_point reported is replaced by the position in the
            // outer sequence. The points read before it are still returned, so the size of the
            // result does not show the failure.
            PyErr_Clear();
            PyErr_Format(PyExc_RuntimeError, "Error parsing item '%s[%zd]'.", name, i);
            return result;
        }
        result.push_back({point.first, point.second});
    }
    return result;
}

PyObject* create_return_array(const std::vector<double>& values) {
    PyObject* array = real_array(values.data(), values.size());
    if (!array) {
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
    }
    return array;
}

PyObject* points_to_numpy(const std::vector<velt::RealVec2>& points) {
    npy_intp dims[2] = {static_cast<npy_intp>(points.size()), 2};
    PyObject* array = PyArray_SimpleNew(2, dims, NPY_DOUBLE);
    if (!array) {
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    if (!points.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), points.data(),
                    points.size() * 2 * sizeof(double));
    return array;
}

bool parse_expression_argument(velt::Expression& target, PyObject* object, const char* name, bool required) {
    if (!object || object == Py_None) {
        if (required) PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return false;
    }
    // The number counts the entries beyond the parameters: with 5 entries of which 2 are
    // parameters, the new one is called unnamed_3. An Expression argument leaves this name unused.
    std::string entry_name = "unnamed_" + std::to_string(target.entries.size() - target.parameter_count);
    if (PyObject_TypeCheck(object, &expression_type)) {
        auto source = std::static_pointer_cast<velt::Expression>(reinterpret_cast<WrapperObject*>(object)->core);
        // Merging an expression into itself, or one whose core is null, changes nothing yet still
        // counts as success.
        if (!source || source.get() == &target) return true;
        // Handing over a copy keeps take_entries away from the expression that the Python object
        // still holds.
        velt::Expression copy(*source);  // copies the entries and compiles them
        target.take_entries(copy);
        return true;
    }
    if (PyUnicode_Check(object)) {
        Py_ssize_t length = 0;
        // The explicit length keeps embedded null characters, and std::string copies the text
        // because the buffer belongs to the Python object.
        const char* text = PyUnicode_AsUTF8AndSize(object, &length);
        if (!text) return false;
        target.append_entry(std::move(entry_name), std::string(text, static_cast<size_t>(length)), 0.0);
        return true;
    }
    double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return false;
    target.append_entry(std::move(entry_name), "", value);
    return true;
}

}  // namespace kelvara
