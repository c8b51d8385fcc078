/*
 * Converts property values between Python objects and the core's value lists. Going in, each item
 * of a top-level sequence becomes one value, a sequence inside it becomes an array of scalars, and
 * whatever lies deeper must convert to an int, text, bytes or float. Going out, a one-value list
 * is unwrapped and other lengths become a tuple, so [5] returns as 5. Failures are reported
 * through the pending Python error, which the helpers test as they go.
 */
#include <cstring>

#include "python/base/properties_type.h"
#include "python/module/tuples.h"

namespace kelvara {

namespace {

const char unsupported_message[] =
    "Only objects of type int, float, str, bytes, or sequences of those can be set as properties.";

// The size pointer lets embedded zero bytes through, so a bytes object with a zero in the middle
// keeps its full length.
bool bytes_value(PyObject* object, std::string& out) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(object, &data, &size) < 0 || !data) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Error converting bytes object.");
        return false;
    }
    out.assign(data, static_cast<size_t>(size));
    return true;
}

bool float_value(PyObject* object, double& out) {
    out = PyFloat_AsDouble(object);
    // -1.0 is also a legal value, so only a pending error marks failure. For a non-float object
    // the original error gives way to the shared message.
    if (out == -1.0 && PyErr_Occurred()) {
        if (!PyFloat_Check(object)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, unsupported_message);
        }
        return false;
    }
    return true;
}

// Applies `convert(item)` to each item of a sequence of length >= 1; stops at a pending error.
template <class F>
void for_each_sequence_item(PyObject* sequence, F&& convert) {
    // A failed size query gives -1: the loop is skipped and the error stays pending for the
    // caller.
    Py_ssize_t length = PySequence_Size(sequence);
    for (Py_ssize_t i = 0; i < length; ++i) {
        // `convert` returns nothing, so the pending error is the only sign that the previous item
        // failed.
        if (PyErr_Occurred()) return;
        PyRef item(PySequence_GetItem(sequence, i));
        if (!item) return;
        convert(item.get());
    }
}

// Appends the int, str, bytes or float value of `item` to a list of scalars or of values; nothing,
// with the error pending, where the conversion fails.
template <class List>
void append_scalar(List& list, PyObject* item) {
    // bool is a subclass of int, so True is stored as 1. An int beyond 64 bits adds nothing and
    // leaves OverflowError pending.
    if (PyLong_Check(item)) {
        long long value = PyLong_AsLongLong(item);
        if (!(value == -1 && PyErr_Occurred())) list.emplace_back(static_cast<int64_t>(value));
    } else if (PyUnicode_Check(item)) {
        std::string text;
        if (utf8_up_to_nul(item, text)) list.emplace_back(std::move(text));
    } else if (PyBytes_Check(item)) {
        std::string bytes;
        if (bytes_value(item, bytes)) list.emplace_back(std::move(bytes));
    } else {
        double value;
        if (float_value(item, value)) list.emplace_back(value);
    }
}

}  // namespace

velt::PropertyValue property_value_from_python(PyObject* object) {
    if (PyLong_Check(object)) return static_cast<int64_t>(PyLong_AsLongLong(object));
    if (PyUnicode_Check(object)) {
        std::string text;
        utf8_up_to_nul(object, text);
        return text;
    }
    if (PyBytes_Check(object)) {
        std::string bytes;
        bytes_value(object, bytes);
        return bytes;
    }
    // Tested after str and bytes, which are sequences too and would otherwise be split into items.
    if (PySequence_Check(object)) {
        std::vector<velt::PropertyScalar> array;
        for_each_sequence_item(object, [&](PyObject* item) { append_scalar(array, item); });
        return array;
    }
    double value = 0;
    float_value(object, value);
    return value;
}

bool property_values_from_python(PyObject* object, velt::PropertyList& list) {
    list.clear();
    // An int, str or bytes is one scalar even where it also passes the sequence check.
    if (PySequence_Check(object) && !PyLong_Check(object) && !PyUnicode_Check(object) && !PyBytes_Check(object)) {
        for_each_sequence_item(object, [&](PyObject* item) {
            velt::PropertyValue value = property_value_from_python(item);
            // A failed item still adds a placeholder before the loop stops, so the list counts
            // only when true is returned.
            list.push_back(std::move(value));
        });
    } else {
        append_scalar(list, object);
    }
    return !PyErr_Occurred();
}

namespace {
PyObject* scalar_to_python(const velt::PropertyScalar& scalar) {
    switch (scalar.index()) {
        case 0: return PyLong_FromLongLong(std::get<0>(scalar));
        case 1: return PyFloat_FromDouble(std::get<1>(scalar));
        // Text and bytes share the string alternative, so a str set from Python comes back as
        // bytes.
        default: {
            const std::string& bytes = std::get<2>(scalar);
            return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
        }
    }
}

PyObject* value_to_python(const velt::PropertyValue& value) {
    switch (value.index()) {
        case 0: return scalar_to_python(std::get<0>(value));
        case 1: return scalar_to_python(std::get<1>(value));
        case 2: return scalar_to_python(std::get<2>(value));
        default: return property_array_to_python(std::get<3>(value));
    }
}

}  // namespace

PyObject* property_array_to_python(const std::vector<velt::PropertyScalar>& array) {
    return tuple_of(array, scalar_to_python);
}

PyObject* property_list_to_python(const velt::PropertyList& list) {
    if (list.size() == 1) return value_to_python(list.front());
    return tuple_of(list, value_to_python);
}

}  // namespace kelvara
