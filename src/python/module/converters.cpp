/*
 * Turns Python arguments into C++ values (points, vectors, layers, number lists, lengths in
 * database units) and turns results back into tuples and numpy arrays. Failure travels as false,
 * null or a PointsRead value, as a rule with a Python error pending for the caller to pass on. The
 * sequence readers for numbers and points try one bulk numpy conversion first; when numpy refuses,
 * they clear its error and go item by item, so that the message can name the item at fault.
 * Coordinates are parsed as doubles and then scaled and range-checked into database units. The
 * numpy calls need numpy's C API to have been imported beforehand.
 */
#include "python/module/converters.h"

#include "core/expression.h"
#include "python/core/expression_type.h"
#include "python/module/wrapper.h"

#include <cmath>
#include <cstring>

#include "core/layer.h"
#include "python/core/config_type.h"
#include "python/module/tuples.h"
#include "technology/path_profile.h"
#include "technology/technology.h"

namespace kelvara {

// Caps how much memory a sequence can claim through its reported length alone: a length of
// 3,000,000 reserves 1,048,576 places, and the vector grows past that as items really arrive.
// Callers here rule out a negative count first, since the cast would turn it into a huge one.
size_t reserve_count(Py_ssize_t count) {
    constexpr Py_ssize_t bound = Py_ssize_t{1} << 20;
    return static_cast<size_t>(count < bound ? count : bound);
}

// Replaces whatever error is pending with one that names the item by its place, such as
// 'points[4]'. The constant false lets a bool parser end with `return item_error(...)`.
bool item_error(const char* name, size_t index) {
    PyErr_Clear();
    PyErr_Format(PyExc_RuntimeError, "Error parsing item '%s[%zu]'.", name, index);
    return false;
}

// A pure test that leaves no error behind: a length that raises counts as "not two". A str of two
// characters passes as well, so callers that accept names must test for str first.
bool is_length_two(PyObject* object) {
    if (!PySequence_Check(object)) return false;
    Py_ssize_t size = PySequence_Size(object);
    if (size < 0) {
        PyErr_Clear();
        return false;
    }
    return size == 2;
}

namespace {

// True for null (argument left out) and for None. The TypeError is set only for a required
// argument, so callers answer with `return !required`: an optional one succeeds with its default,
// a required one fails with the error already pending.
bool absent(PyObject* object, const char* name, bool required) {
    if (object && object != Py_None) return false;
    if (required) PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
    return true;
}

// Copies a 1-D array converted by numpy to `type_number`; false (error cleared) when numpy refuses.
template <class T>
bool copy_converted(PyObject* object, int type_number, std::vector<T>& out) {
    // PyArray_FromAny takes over the reference to the descriptor, so it is not released here, not
    // even on failure.
    PyArray_Descr* descr = PyArray_DescrFromType(type_number);
    // Without NPY_ARRAY_FORCECAST numpy refuses casts that its default rule forbids, such as
    // complex to float64 or float64 to int64. The caller then falls back to reading the items one
    // by one.
    PyObject* converted = PyArray_FromAny(object, descr, 1, 1, NPY_ARRAY_CARRAY_RO, nullptr);
    if (!converted) {
        PyErr_Clear();
        return false;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(converted);
    npy_intp count = PyArray_DIM(array, 0);
    const T* data = static_cast<const T*>(PyArray_DATA(array));
    // The values are copied out before the converted array is released, because `data` points into
    // that array.
    out.assign(data, data + count);
    Py_DECREF(converted);
    return true;
}

bool layer_number(PyObject* item, const char* name, size_t index, uint32_t& out) {
    // Layer and datatype numbers are 32-bit: a larger value is refused, never wrapped.
    unsigned long value = PyLong_AsUnsignedLong(item);
    // The all-ones value is both a possible result and the error mark, so PyErr_Occurred tells
    // them apart. Where unsigned long has 64 bits, 4294967296 converts without an error and is
    // caught by the UINT32_MAX test; where it has 32 bits, Python itself reports the overflow.
    if ((value == static_cast<unsigned long>(-1) && PyErr_Occurred()) || value > UINT32_MAX) {
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "Error converting '%s[%zu]' to positive integer.", name, index);
        return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

// Expects an object that passed is_length_two. `out` is written only after both numbers were read,
// so a failure leaves it as it was.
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

// A tuple or list of two exact floats or ints, the usual form of a point, read directly; false
// without an error for anything else, which parse_point then reads (and reports) in full.
bool plain_point(PyObject* item, Point& point) {
    // The exact type checks shut out subclasses, whose overridden methods could run Python code.
    // read_points relies on this when it passes items without owning a reference to them.
    if (!(PyTuple_CheckExact(item) || PyList_CheckExact(item)) || PySequence_Fast_GET_SIZE(item) != 2) return false;
    PyObject** items = PySequence_Fast_ITEMS(item);
    double values[2];
    for (int i = 0; i < 2; ++i) {
        if (PyFloat_CheckExact(items[i])) {
            values[i] = PyFloat_AS_DOUBLE(items[i]);
        } else if (PyLong_CheckExact(items[i])) {
            values[i] = PyLong_AsDouble(items[i]);
            // An int too large for a double, such as 10**400, raises OverflowError. The error is
            // dropped here because parse_point meets the same int again and reports it.
            if (values[i] == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
        } else {
            return false;
        }
    }
    point = {values[0], values[1]};
    return true;
}

// Looks a layer name up; false without an error when the technology lacks it.
bool layer_from_name(PyObject* object, const velt::Technology* technology, velt::Layer& out,
                     bool& encoding_failed) {
    // Tells the two kinds of false apart: when it is set, Python's encoding error is pending and
    // must be kept; otherwise no error is pending and the caller chooses the message. It is set on
    // entry, so callers may pass it uninitialised.
    encoding_failed = false;
    const char* text = PyUnicode_AsUTF8(object);
    if (!text) {
        encoding_failed = true;
        return false;
    }
    // With no technology every name counts as not found.
    if (!technology) return false;
    auto found = technology->layers.find(text);
    if (found == technology->layers.end()) return false;
    out = found->second->layer;
    return true;
}

}  // namespace

bool is_numpy_array(PyObject* object) { return PyArray_Check(object); }

bool is_numeric_vector(PyObject* object) {
    if (!is_numpy_array(object)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    int type = PyArray_TYPE(array);
    // numpy numbers its half-precision type apart from the other numeric types, beyond the object,
    // string and date types, so the range test misses it and it is named separately. Complex
    // arrays pass this test too; whether they fit is left to the conversion that follows.
    return PyArray_NDIM(array) == 1 && ((type >= NPY_BOOL && type <= NPY_CLONGDOUBLE) || type == NPY_HALF);
}

// Copies by length, not up to a NUL, so embedded NULs survive. A str with a lone surrogate has no
// UTF-8 form: false with Python's error pending and `out` unchanged.
bool parse_utf8(PyObject* object, std::string& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (!data) return false;
    out.assign(data, static_cast<size_t>(size));
    return true;
}

// `each` is reached only with a str key that could be encoded; a key of another type gives a
// TypeError with `key_message`. The name is a fresh string per entry, so `each` may move from it
// and keep it.
bool for_each_named_item(PyObject* dict, const char* key_message,
                         const std::function<bool(std::string&& name, PyObject* value)>& each) {
    return for_each_dict_item(dict, [&](PyObject* key, PyObject* value) {
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, key_message);
            return false;
        }
        std::string name;
        return parse_utf8(key, name) && each(std::move(name), value);
    });
}

// Strict decoding: bytes that are not valid UTF-8 give null with UnicodeDecodeError, where
// name_to_python falls back to Latin-1.
PyObject* utf8_to_python(std::string_view text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

PyObject* name_to_python(std::string_view bytes) {
    const auto size = static_cast<Py_ssize_t>(bytes.size());
    if (PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), size, nullptr)) return text;
    // Only bad UTF-8 leads to the second attempt; other failures, such as lack of memory, are
    // passed on. Latin-1 gives each byte a character of its own, so any byte string decodes: a
    // lone byte 0xE9 becomes "é".
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return nullptr;
    PyErr_Clear();
    return PyUnicode_DecodeLatin1(bytes.data(), size, nullptr);
}

// Tries the cheap exact form first, then a complex number (1+2j gives x = 1, y = 2), then any
// sequence of length two. An absent optional point is (0, 0). Infinities and NaN are accepted
// here; database_point is the step that checks the range.
bool parse_point(PyObject* object, const char* name, bool required, Point& out) {
    if (absent(object, name, required)) {
        out = {0, 0};
        return !required;
    }
    if (plain_point(object, out)) return true;
    if (PyComplex_Check(object)) {
        out = {PyComplex_RealAsDouble(object), PyComplex_ImagAsDouble(object)};
        return true;
    }
    if (!is_length_two(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of %zu numbers.", name, size_t{2});
        return false;
    }
    double values[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyRef item(PySequence_GetItem(object, i));
        if (!item) return false;
        values[i] = PyFloat_AsDouble(item.get());
        // -1.0 is also a legitimate coordinate, so it means failure only together with a pending
        // error. The same test recurs wherever a number is read in this way.
        if (values[i] == -1.0 && PyErr_Occurred()) return item_error(name, size_t(i));
    }
    out = {values[0], values[1]};
    return true;
}

bool parse_vector3(PyObject* object, const char* name, bool required, std::array<double, 3>& out) {
    // The callback only says whether the item converted and leaves Python's error pending; the
    // handling of absent values and of the length lies in parse_triple, which gets `name` and
    // `required` for it.
    return parse_triple(object, name, required, out, [](PyObject* item, double& number) {
        number = PyFloat_AsDouble(item);
        return !(number == -1.0 && PyErr_Occurred());
    });
}

bool parse_3d_point_sequence(PyObject* object, const char* name, bool required,
                             std::vector<std::array<double, 3>>& out) {
    // Cleared before anything else, so an absent optional argument gives an empty list and not
    // what the vector held before.
    out.clear();
    if (absent(object, name, required)) return !required;
    // An (n, 3) numeric array is copied whole when numpy casts it safely to float64.
    if (PyArray_Check(object)) {
        auto* array = reinterpret_cast<PyArrayObject*>(object);
        const int element = PyArray_TYPE(array);
        if (PyArray_NDIM(array) == 2 && (PyTypeNum_ISNUMBER(element) || PyTypeNum_ISBOOL(element))) {
            PyRef converted(PyArray_FromAny(object, PyArray_DescrFromType(NPY_FLOAT64), 2, 2,
                                            NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
            if (!converted) {
                // A numeric array that numpy will not cast, such as a complex one, is not an error
                // yet: the item loop below reads it or reports the row at fault. An array whose
                // second dimension is not 3 reaches that loop too.
                PyErr_Clear();
            } else if (PyArray_DIM(reinterpret_cast<PyArrayObject*>(converted.get()), 1) == 3) {
                auto* rows = reinterpret_cast<PyArrayObject*>(converted.get());
                const auto* data = static_cast<const double*>(PyArray_DATA(rows));
                out.resize(static_cast<size_t>(PyArray_DIM(rows, 0)));
                // One copy is enough because the converted array is C-ordered: its rows lie back
                // to back as three doubles each, just like the elements of the vector.
                std::memcpy(out.data(), data, out.size() * sizeof(out[0]));
                return true;
            }
        }
    }
    if (!PySequence_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence.", name);
        return false;
    }
    const Py_ssize_t count = PySequence_Size(object);
    if (count < 0) return false;
    out.reserve(reserve_count(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyRef item(PySequence_GetItem(object, i));
        std::array<double, 3> triple{};
        // The empty name never reaches the user, since item_error replaces the inner message with
        // the place in the outer sequence. The partly filled output is cleared, so a failure hands
        // back no points.
        if (!item || !parse_vector3(item.get(), "", true, triple)) {
            out.clear();
            return item_error(name, size_t(i));
        }
        out.push_back(triple);
    }
    return true;
}

namespace {
// A number that is not a numpy array, read as one real value; RuntimeError "Unable to get value
// from '%s'." when its conversion fails.
bool single_number(PyObject* object, const char* name, bool& is_number, double& out) {
    // Arrays offer the number protocol as well, so they are excluded explicitly and left to the
    // sequence readers. A true result with `is_number` false means "not handled, no error": the
    // caller must look at the flag before using `out`.
    is_number = PyNumber_Check(object) && !is_numpy_array(object);
    if (!is_number) return true;
    out = PyFloat_AsDouble(object);
    if (out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "Unable to get value from '%s'.", name);
        return false;
    }
    return true;
}
}  // namespace

// A single number stands for both coordinates, so 2.5 gives (2.5, 2.5); anything that is not a
// number goes on to parse_point.
bool parse_scalar_or_point(PyObject* object, const char* name, bool required, Point& out) {
    if (absent(object, name, required)) {
        out = {0, 0};
        return !required;
    }
    bool is_number = false;
    double value = 0;
    if (!single_number(object, name, is_number, value)) return false;
    if (!is_number) return parse_point(object, name, required, out);
    out = {value, value};
    return true;
}

// A single number becomes a list of one, so 1.5 gives {1.5}; arrays and other sequences go on to
// parse_real_sequence.
bool parse_real_values(PyObject* object, const char* name, bool required, std::vector<double>& out) {
    if (absent(object, name, required)) {
        out.clear();
        return !required;
    }
    bool is_number = false;
    double value = 0;
    if (!single_number(object, name, is_number, value)) return false;
    if (!is_number) return parse_real_sequence(object, name, required, out);
    out.assign(1, value);
    return true;
}

namespace {

// A 1-D numeric numpy array in one bulk conversion, else any sequence item by item:
// `convert(item, index, out)` appends one value or sets the error and returns false.
template <class T, class Convert>
bool parse_numbers(PyObject* object, const char* name, bool required, int numpy_type, const char* array_message,
                   const char* item_message, std::vector<T>& out, Convert convert) {
    out.clear();
    if (absent(object, name, required)) return !required;
    // A refused bulk copy is not reported: the same array is read again item by item, which either
    // succeeds or finds the item to name.
    if (is_numeric_vector(object) && copy_converted(object, numpy_type, out)) return true;
    auto not_a_sequence = [name] { PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of numbers.", name); };
    auto reserve = [&out](Py_ssize_t count) { out.reserve(reserve_count(count)); };
    return parse_sequence_items(object, not_a_sequence, reserve, [&](PyObject* item, Py_ssize_t i) {
        // An item with one or more dimensions, such as a row of a matrix, is refused by its own
        // message. A zero-dimensional array holds one value and goes on to `convert`.
        if (is_numpy_array(item) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(item)) >= 1) {
            PyErr_Format(PyExc_RuntimeError, array_message, name, i);  // the index is never negative
            return false;
        }
        // `convert` may fail in two ways: with its own error pending, which is kept, or with the
        // error cleared, which asks for the general item message.
        if (!convert(item, i, out)) {
            // A conversion that cleared its own error is reported by the item's place.
            if (!PyErr_Occurred()) PyErr_Format(PyExc_RuntimeError, item_message, name, i);
            return false;
        }
        return true;
    });
}

}  // namespace

bool parse_real_sequence(PyObject* object, const char* name, bool required, std::vector<double>& out) {
    return parse_numbers<double>(
        object, name, required, NPY_DOUBLE, "Cannot convert array '%s[%zu]' to number.",
        "Error parsing item '%s[%zu]'.", out,
        [name](PyObject* item, Py_ssize_t i, std::vector<double>& values) {
            // Tested ahead of the float conversion, whose failure would end in the general item
            // message and hide that the value is complex. This error stays pending, so
            // parse_numbers does not replace it.
            if (PyComplex_Check(item)) {
                PyErr_Format(PyExc_RuntimeError, "Expected real values. '%s[%zu]' is complex.", name,
                             static_cast<size_t>(i));
                return false;
            }
            double value = PyFloat_AsDouble(item);
            if (value == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();  // replaced by the item message
                return false;
            }
            values.push_back(value);
            return true;
        });
}

// Maps "optical" to 0 and "electrical" to 1, by exact match. Any other text gives -1 with a
// ValueError pending, so the result must be tested before it serves as an index.
int classification_index(std::string_view text) {
    if (text == "optical") return 0;
    if (text == "electrical") return 1;
    PyErr_SetString(PyExc_ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'.");
    return -1;
}

// None is refused as well, since the argument is passed as required. The caller picks the
// exception type for an empty list, and a null `empty_message` selects the default text.
bool parse_frequencies(PyObject* object, std::vector<double>& out, PyObject* empty_type, const char* empty_message) {
    if (!parse_real_sequence(object, "frequencies", true, out)) return false;
    if (out.empty()) {
        PyErr_SetString(empty_type, empty_message ? empty_message : "Argument 'frequencies' cannot be empty.");
        return false;
    }
    return true;
}

bool parse_integer_sequence(PyObject* object, const char* name, bool required, std::vector<int64_t>& out) {
    // Null and None are kept out of the array test and reach parse_numbers, which deals with
    // absent arguments.
    if (object && object != Py_None && is_numeric_vector(object)) {
        // numpy's own cast of any numeric element type, fractions and all.
        PyObject* converted = PyArray_FromAny(object, PyArray_DescrFromType(NPY_INT64), 1, 1,
                                              NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST, nullptr);
        if (converted) {
            auto* array = reinterpret_cast<PyArrayObject*>(converted);
            const auto* data = static_cast<const int64_t*>(PyArray_DATA(array));
            out.assign(data, data + PyArray_DIM(array, 0));
            Py_DECREF(converted);
            return true;
        }
        PyErr_Clear();
    }
    return parse_numbers<int64_t>(
        object, name, required, NPY_INT64, "Cannot convert array '%s[%zu]' to number.",
        "Error parsing item '%s[%zu]'.", out, [](PyObject* item, Py_ssize_t, std::vector<int64_t>& values) {
            long long value = PyLong_AsLongLong(item);
            if (value == -1 && PyErr_Occurred()) {
                PyErr_Clear();  // replaced by the item message
                return false;
            }
            values.push_back(static_cast<int64_t>(value));
            return true;
        });
}

// Real items are accepted too, with a zero imaginary part: 2.0 becomes (2, 0). Failure is
// signalled by a real part of -1.0 together with a pending error.
bool parse_number_array(PyObject* object, const char* name, bool required,
                        std::vector<std::complex<double>>& out) {
    return parse_numbers<std::complex<double>>(
        object, name, required, NPY_CDOUBLE, "Cannot convert array '%s[%zd]' to complex number.",
        "Error parsing item '%s[%zd]'.", out,
        [](PyObject* item, Py_ssize_t, std::vector<std::complex<double>>& values) {
            Py_complex value = PyComplex_AsCComplex(item);
            if (value.real == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();  // replaced by the item message
                return false;
            }
            values.emplace_back(value.real, value.imag);
            return true;
        });
}

bool parse_layer(PyObject* object, const velt::Technology* technology, const char* name, bool required,
                 velt::Layer& out) {
    if (absent(object, name, required)) {
        out = velt::Layer{};
        return !required;
    }
    // Must come before the length test: a two-letter layer name is also a sequence of length two
    // and would otherwise be read as a pair of numbers.
    if (PyUnicode_Check(object)) {
        bool encoding_failed;
        if (layer_from_name(object, technology, out, encoding_failed)) return true;
        // When the name could not be encoded, Python's own error is already pending and is kept.
        if (!encoding_failed) PyErr_SetString(PyExc_ValueError, "Layer name not found in technology.");
        return false;
    }
    if (is_length_two(object)) return layer_from_pair(object, name, out);
    PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of 2 non-negative integers or layer name.", name);
    return false;
}

// False has two meanings, so the caller must check for a pending error. None is pending when the
// name is unknown or the object is neither a str nor of length two; one is pending when the text
// cannot be encoded or one of the two items is not a valid number. `object` must not be null.
bool try_parse_layer(PyObject* object, const velt::Technology* technology, velt::Layer& out) {
    if (PyUnicode_Check(object)) {
        bool encoding_failed;
        return layer_from_name(object, technology, out, encoding_failed);
    }
    if (is_length_two(object)) {
        uint32_t numbers[2];
        for (Py_ssize_t i = 0; i < 2; ++i) {
            PyRef item(PySequence_GetItem(object, i));
            if (!item) return false;
            if (!layer_number(item.get(), "layer", static_cast<size_t>(i), numbers[i])) return false;
        }
        out = velt::Layer{numbers[0], numbers[1]};
        return true;
    }
    return false;
}

// Layers are added to whatever `out` already holds, and repeated ones collapse in the set. On
// failure the layers read before the bad item remain, so the caller should drop the set. A None
// item is refused, because each item is parsed as required.
bool parse_layer_set(PyObject* object, const velt::Technology* technology, const char* name,
                     std::set<velt::Layer>& out) {
    auto not_iterable = [name] { PyErr_Format(PyExc_TypeError, "Argument '%s' must be an iterable of layers.", name); };
    return parse_iterable_items(object, not_iterable, [&](PyObject* item) {
        velt::Layer layer;
        if (!parse_layer(item, technology, name, true, layer)) return false;
        out.insert(layer);
        return true;
    });
}

bool parse_layer_with_technology(PyObject* object, PyObject* technology, const char* name, bool required,
                                 velt::Layer& out) {
    // The technology is resolved only for a layer name. A pair of numbers needs none, so an
    // unusable technology argument goes unreported in that case. `resolved` keeps the technology
    // alive during the lookup.
    if (object && PyUnicode_Check(object)) {
        std::shared_ptr<velt::Technology> resolved = parse_technology_or_default(technology);
        if (!resolved) return false;
        return parse_layer(object, resolved.get(), name, required, out);
    }
    return parse_layer(object, nullptr, name, required, out);
}

bool parse_layer_pairs(PyObject* object, const velt::Technology* technology, const char* name,
                       std::set<std::pair<velt::Layer, velt::Layer>>& out) {
    auto not_iterable = [name] {
        PyErr_Format(PyExc_TypeError, "Argument '%s' must be an iterable of layer pairs.", name);
    };
    return parse_iterable_items(object, not_iterable, [&](PyObject* item) {
        if (!is_length_two(item)) {
            PyErr_Format(PyExc_TypeError, "All objects in '%s' must be sequences with 2 layers.", name);
            return false;
        }
        velt::Layer layers[2];
        // These names make nested messages precise: a bad datatype in the first layer of a pair is
        // reported as 'layer[0][1]'.
        static const char* const item_names[2] = {"layer[0]", "layer[1]"};
        for (Py_ssize_t i = 0; i < 2; ++i) {
            PyRef element(PySequence_GetItem(item, i));
            if (!element || !parse_layer(element.get(), technology, item_names[i], true, layers[i])) return false;
        }
        if (layers[0] == layers[1]) {
            PyErr_SetString(PyExc_ValueError,
                            "A layer cannot be connected to itself. Set 'LayerSpec.conductive' instead.");
            return false;
        }
        // The smaller layer goes first, so a pair given in both orders is stored once. Code that
        // searches the set must order its pair in the same way.
        if (layers[1] < layers[0]) std::swap(layers[0], layers[1]);
        out.emplace(layers[0], layers[1]);
        return true;
    });
}

PyObject* layer_to_tuple(const velt::Layer& layer) {
    // The "k" format reads an unsigned long from the variable arguments, so the casts are
    // required: a 32-bit value passed as it is could have the wrong width.
    return Py_BuildValue("(kk)", static_cast<unsigned long>(layer.layer),
                         static_cast<unsigned long>(layer.datatype));
}

PyObject* float_tuple(const std::vector<double>& values) {
    return tuple_of(values, PyFloat_FromDouble);
}

PyObject* path_profile_to_tuple(const velt::PathProfile& profile) {
    PyRef layer(layer_to_tuple(profile.layer));
    if (!layer) return nullptr;
    // The "O" format takes a reference of its own, so `layer` still releases its one on return.
    // The result has the form (width, offset, (layer, datatype)).
    return Py_BuildValue("(ddO)", velt::to_user(profile.width), velt::to_user(profile.offset), layer.get());
}

// Copies the values, so the array does not depend on the caller's buffer. With a count of 0
// nothing is copied and `values` may be null.
PyObject* real_array(const double* values, size_t count) {
    npy_intp dims[1] = {static_cast<npy_intp>(count)};
    PyObject* array = PyArray_SimpleNew(1, dims, NPY_DOUBLE);
    if (array && count) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), values, count * sizeof(double));
    return array;
}

// The bytes can be copied directly because std::complex<double> and numpy's complex type both
// store two doubles, the real part first.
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

// Reads the rows of an (n, 2) numeric numpy array, or else the points of a sequence (each item
// read by parse_point), converting each point with `convert(x, y, out)` into `out`. A point that
// `convert` refuses ends the output, but the sequence is still read to its end, so that a
// malformed point is reported before a refused one; the caller then reports the refusal.
template <class T, class Convert>
PointsRead read_points(PyObject* object, const char* name, bool required, std::vector<T>& out, Convert convert) {
    out.clear();
    if (absent(object, name, required)) return required ? PointsRead::malformed : PointsRead::read;
    bool refused = false;
    auto take = [&](double x, double y) {
        // After the first refusal further points are still read but no longer stored, so `out`
        // ends just before the refused point.
        if (refused) return;
        T point;
        if (convert(x, y, point))
            out.push_back(point);
        else
            refused = true;
    };
    if (is_numeric_matrix(object)) {
        // Aligned, native, C-ordered int64 rows are read in place, each value converted as numpy's
        // own cast to float64 would.
        auto* source = reinterpret_cast<PyArrayObject*>(object);
        if (PyArray_TYPE(source) == NPY_INT64 && PyArray_DIM(source, 1) == 2 && PyArray_ISCARRAY_RO(source) &&
            PyArray_ISNOTSWAPPED(source)) {
            const size_t rows = static_cast<size_t>(PyArray_DIM(source, 0));
            const int64_t* data = static_cast<const int64_t*>(PyArray_DATA(source));
            out.reserve(rows);
            // Here the loop may stop at the first refusal: the rows of a numeric array cannot be
            // malformed, so no worse error can follow.
            for (size_t i = 0; i < rows && !refused; ++i)
                take(static_cast<double>(data[2 * i]), static_cast<double>(data[2 * i + 1]));
            return refused ? PointsRead::out_of_range : PointsRead::read;
        }
        PyArray_Descr* descr = PyArray_DescrFromType(NPY_DOUBLE);
        PyRef converted(PyArray_FromAny(object, descr, 2, 2, NPY_ARRAY_CARRAY_RO, nullptr));
        if (!converted) {
            PyErr_Clear();
        } else {
            auto* array = reinterpret_cast<PyArrayObject*>(converted.get());
            // An array of another width, say (n, 3), falls through to the item loop, where
            // parse_point rejects row 0 and the error names that place.
            if (PyArray_DIM(array, 1) == 2) {
                const size_t rows = static_cast<size_t>(PyArray_DIM(array, 0));
                const double* data = static_cast<const double*>(PyArray_DATA(array));
                out.reserve(rows);
                for (size_t i = 0; i < rows && !refused; ++i) take(data[2 * i], data[2 * i + 1]);
                return refused ? PointsRead::out_of_range : PointsRead::read;
            }
        }
    }
    if (!PySequence_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence.", name);
        return PointsRead::malformed;
    }
    Py_ssize_t count = PySequence_Size(object);
    if (count < 0) return PointsRead::malformed;
    out.reserve(reserve_count(count));
    // Exact lists and tuples lend their items; plain_point runs no Python code, so a borrowed item
    // stays alive while it is read. Other items are read through a new reference, since reading
    // them may run code that changes the sequence.
    const bool lends_items = PyList_CheckExact(object) || PyTuple_CheckExact(object);
    for (Py_ssize_t i = 0; i < count; ++i) {
        Point point;
        // The size is read anew for each item, because parse_point may have run code that
        // shortened the list. An index past the new end then fails in PySequence_GetItem and is
        // reported as a malformed item.
        if (lends_items && i < PySequence_Fast_GET_SIZE(object) &&
            plain_point(PySequence_Fast_GET_ITEM(object, i), point)) {
            take(point.first, point.second);
            continue;
        }
        PyRef item(PySequence_GetItem(object, i));
        if (!item || !parse_point(item.get(), "", true, point)) {
            // Called for the error it sets; its false result has no use here, since this function
            // answers with a PointsRead.
            item_error(name, size_t(i));
            return PointsRead::malformed;
        }
        take(point.first, point.second);
    }
    return refused ? PointsRead::out_of_range : PointsRead::read;
}

// Keeps an error that is already pending. The constant false lets it stand as the right-hand side
// of `||`, where it runs only after a conversion was refused.
bool refuse_coordinate() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, coordinate_message);
    return false;
}

// A new float64 array of the given shape (new_return_array) and its data.
PyObject* new_double_array(int dimensions, npy_intp* shape, double*& data) {
    PyObject* array = new_return_array(dimensions, shape, NPY_DOUBLE);
    if (array) data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    return array;
}

}  // namespace

// The callback accepts every pair, so the outcome is either read or malformed. Values are kept as
// given, including infinities and NaN.
bool parse_point_sequence(PyObject* object, const char* name, bool required, std::vector<velt::RealVec2>& out) {
    return read_points(object, name, required, out, [](double x, double y, velt::RealVec2& point) {
               point = {x, y};
               return true;
           }) == PointsRead::read;
}

const char coordinate_message[] = "Coordinates and lengths must be finite numbers within the coordinate range.";

bool to_database_checked(double value, int64_t& out) { return velt::to_database_rounded(value, out) || refuse_coordinate(); }

// Scales without rounding: the result stays a double and may have a fraction of a database unit.
// The range is checked on the scaled value, and `out` is written only when that passes.
bool database_length_checked(double value, double& out) {
    const double scaled = velt::to_database(value);
    if (!velt::database_value_in_range(scaled)) return refuse_coordinate();
    out = scaled;
    return true;
}

bool path_width_checked(double value, int64_t& out) {
    return velt::to_database_half_up(value, out) || refuse_coordinate();
}

// Converts just as to_database_checked does but speaks of lengths in its message, and replaces an
// error already pending where refuse_coordinate would keep it.
bool generator_length(double value, int64_t& out) {
    if (velt::to_database_rounded(value, out)) return true;
    PyErr_SetString(PyExc_ValueError, "Lengths must be finite numbers within the coordinate range.");
    return false;
}

bool config_length(double value, int64_t& out) {
    // Rounds as to_database_half_up, but keeps the 9.2e18 bound the configuration has always had.
    const double scaled = velt::to_database(value) + 0.5;
    // The test must precede the cast, which is undefined for NaN and for values beyond int64;
    // 9.2e18 lies just under that limit of about 9.223e18. For a positive length the cast
    // completes the rounding: a scaled 2.5 becomes 3.0 and gives 3, while 2.4 becomes 2.9 and
    // gives 2.
    if (!std::isfinite(scaled) || std::fabs(scaled) >= 9.2e18) {
        PyErr_SetString(PyExc_ValueError, "Length value must be a finite number within range.");
        return false;
    }
    out = static_cast<int64_t>(scaled);
    return true;
}

bool database_point(const Point& point, velt::IntVec2& out) {
    // Both coordinates go into a temporary first, so `out` is never left with one new and one old
    // coordinate.
    velt::IntVec2 result;
    if (!to_database_checked(point.first, result[0]) || !to_database_checked(point.second, result[1])) return false;
    out = result;
    return true;
}

bool parse_database_point(PyObject* object, const char* name, bool required, velt::IntVec2& out) {
    Point point;
    return parse_point(object, name, required, point) && database_point(point, out);
}

bool parse_database_scalar_or_point(PyObject* object, const char* name, bool required, velt::IntVec2& out) {
    Point point;
    return parse_scalar_or_point(object, name, required, point) && database_point(point, out);
}

PointsRead read_database_points(PyObject* object, const char* name, bool required,
                                std::vector<velt::IntVec2>& out) {
    PointsRead result = read_points(object, name, required, out, [](double x, double y, velt::IntVec2& point) {
        return velt::to_database_rounded(x, point[0]) && velt::to_database_rounded(y, point[1]);
    });
    // read_points sets no error for a refused point, so it is set here; for a malformed one the
    // error is already pending. After a refusal `out` holds the points that came before it.
    if (result == PointsRead::out_of_range) refuse_coordinate();
    return result;
}

// Refuses infinities and NaN. An error that is already pending is kept, and a null `message`
// selects the default text.
bool check_finite_factor(double value, const char* message) {
    if (std::isfinite(value)) return true;
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_ValueError, message ? message : "Angles and magnifications must be finite numbers.");
    return false;
}

bool parse_about_center(PyObject* args, PyObject* kwargs, bool rotating, double& amount, velt::IntVec2& center) {
    static const char* rotate_keywords[] = {"rotation", "center", nullptr};
    static const char* scale_keywords[] = {"scaling", "center", nullptr};
    PyObject* center_object = nullptr;
    // The text after the colon is the function name that Python puts in its argument errors, so it
    // has to match the keyword list chosen beside it.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, rotating ? "d|O:rotate" : "d|O:scale",
                                     const_cast<char**>(rotating ? rotate_keywords : scale_keywords), &amount,
                                     &center_object))
        return false;
    // A center that is left out or None means (0, 0). The center is examined first, so a bad
    // center is reported ahead of a non-finite amount; `amount` is already written by then, even
    // when the call fails.
    return parse_database_point(center_object, "center", false, center) && check_finite_factor(amount);
}

PyObject* user_float(int64_t database_value) { return PyFloat_FromDouble(velt::to_user(database_value)); }

PyObject* user_float(double database_value) { return PyFloat_FromDouble(velt::to_user(database_value)); }

// Curvature is one over a length, so it scales the opposite way to a length. If 1000 database
// units made one user unit, 0.002 per database unit would be 2 per user unit.
double user_curvature(double per_database_unit) { return per_database_unit * velt::database_units; }

PyObject* point_to_python_array(const velt::RealVec2& point) {
    npy_intp shape[1] = {2};
    double* data = nullptr;
    PyObject* array = new_double_array(1, shape, data);
    if (array) {
        data[0] = point[0];
        data[1] = point[1];
    }
    return array;
}

PyObject* user_point_array(const velt::IntVec2& point) {
    npy_intp shape[1] = {2};
    double* data = nullptr;
    PyObject* array = new_double_array(1, shape, data);
    if (array) {
        data[0] = velt::to_user(point[0]);
        data[1] = velt::to_user(point[1]);
    }
    return array;
}

namespace {
// A new (n, 2) float64 array whose rows are the points, each coordinate through `convert`.
template <class Points, class Convert>
PyObject* rows_array(const Points& points, Convert convert) {
    // No points give an array of shape (0, 2), still two-dimensional, so callers in Python can
    // index its columns. A new array is C-ordered, which is why one advancing pointer fills it row
    // by row.
    npy_intp shape[2] = {static_cast<npy_intp>(points.size()), 2};
    double* data = nullptr;
    PyObject* array = new_double_array(2, shape, data);
    if (!array) return nullptr;
    for (const auto& point : points) {
        *data++ = convert(point[0]);
        *data++ = convert(point[1]);
    }
    return array;
}
}  // namespace

PyObject* user_points_array(const std::vector<velt::IntVec2>& points) {
    return rows_array(points, [](int64_t value) { return velt::to_user(value); });
}

PyObject* user_values_array(const std::vector<int64_t>& values) {
    npy_intp shape[1] = {static_cast<npy_intp>(values.size())};
    double* data = nullptr;
    PyObject* array = new_double_array(1, shape, data);
    if (!array) return nullptr;
    for (int64_t value : values) *data++ = velt::to_user(value);
    return array;
}

// Passes a made array through with its ownership. For null, whatever error numpy had set gives way
// to one uniform MemoryError.
PyObject* return_array(PyObject* made) {
    if (!made) {
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
    }
    return made;
}

// The const_cast only satisfies numpy's signature; the shape is read, not changed. The elements
// start uninitialised, so the caller must fill every one before handing the array out.
PyObject* new_return_array(int dimensions, const npy_intp* shape, int type) {
    return return_array(PyArray_SimpleNew(dimensions, const_cast<npy_intp*>(shape), type));
}

PyObject* create_return_array(const std::vector<double>& values) {
    return return_array(real_array(values.data(), values.size()));
}

PyObject* points_to_numpy(const std::vector<velt::RealVec2>& points) {
    return rows_array(points, [](double value) { return value; });
}

// Adds to `target` from another expression, a text or a number. An absent optional argument leaves
// it untouched. A failed number conversion keeps Python's own error, so `name` appears only in the
// message for None.
bool parse_expression_argument(velt::Expression& target, PyObject* object, const char* name, bool required) {
    if (absent(object, name, required)) return !required;
    // Numbers the new entry by the entries that are not parameters: with 5 entries, 2 of them
    // parameters, it becomes "unnamed_3". The name must be built before the entry is appended,
    // since the count changes then.
    std::string entry_name = "unnamed_" + std::to_string(target.entries.size() - target.parameter_count);
    if (PyObject_TypeCheck(object, &expression_type)) {
        auto source = std::static_pointer_cast<velt::Expression>(reinterpret_cast<WrapperObject*>(object)->core);
        // A wrapper without an expression, or the target itself, adds nothing and still counts as
        // success.
        if (!source || source.get() == &target) return true;
        velt::Expression copy(*source);  // copies the entries and compiles them
        // The entries are taken from the copy, so the Python object that was passed in keeps its
        // own.
        target.take_entries(copy);
        return true;
    }
    if (PyUnicode_Check(object)) {
        Py_ssize_t length = 0;
        const char* text = PyUnicode_AsUTF8AndSize(object, &length);
        if (!text) return false;
        // A text entry carries 0.0 as its value, and the number entry below carries an empty text.
        // The text is taken by length, so an embedded NUL does not cut it short.
        target.append_entry(std::move(entry_name), std::string(text, static_cast<size_t>(length)), 0.0);
        return true;
    }
    double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return false;
    target.append_entry(std::move(entry_name), "", value);
    return true;
}

}  // namespace kelvara
