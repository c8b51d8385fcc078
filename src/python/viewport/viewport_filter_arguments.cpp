/*
 * Turns the Python objects that say what to hide into plain C++ vectors, so that later work needs
 * no Python object. The arguments are walked with the iterator protocol, and each size limit is
 * checked before the next item is stored. Results are appended to the caller's output, so it must
 * start empty for the limits to count this call alone. Cell IDs and the IDs of a reference path
 * share one reader, while layer pairs have their own loop. A false return leaves a Python error
 * pending and may leave the output partly filled.
 */
#include "python/viewport/viewport_filter_arguments.h"

#include "python/module/wrapper.h"

namespace kelvara {

namespace {

// Strings and byte strings are iterable too, and bytes even yield integers: b"AB" would read as
// the IDs 65 and 66. They are refused by type before any iteration starts.
bool viewport_filter_is_text(PyObject* object) {
    return PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object);
}

// Reads a sequence of unsigned IDs, stopping at the item past `limit`; `name` starts the messages.
bool read_viewport_id_sequence(PyObject* object, const char* name, uint64_t limit, std::vector<uint64_t>& out) {
    if (viewport_filter_is_text(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be a sequence of unsigned integers.", name);
        return false;
    }
    PyRef iterator(PyObject_GetIter(object));
    if (!iterator) {
        // Only a TypeError, the sign of a non-iterable object, is reworded to name the argument.
        // An exception of another type raised by the object's own __iter__ goes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be a sequence of unsigned integers.", name);
        }
        return false;
    }
    // PyIter_Next returns null both at the end and on an error, so the loop stops the same way for
    // each and the final PyErr_Occurred tells them apart.
    while (PyRef item{PyIter_Next(iterator.get())}) {
        // Tested before the item is converted, so an endless iterator stops too. With a limit of
        // 3, the fourth item raises.
        if (out.size() >= limit) {
            PyErr_Format(PyExc_ValueError, "%s must not contain more than %zu items.", name, size_t(limit));
            return false;
        }
        const size_t value = PyLong_AsSize_t(item.get());
        // The largest size_t is both a valid value and the error mark, so only a pending exception
        // makes it a failure.
        if (value == size_t(-1) && PyErr_Occurred()) return false;
        out.push_back(uint64_t(value));
    }
    return !PyErr_Occurred();
}

}  // namespace

bool parse_hidden_layer_argument(PyObject* object, uint64_t limit,
                                 std::vector<std::pair<uint32_t, uint32_t>>& out) {
    if (object == nullptr || object == Py_None) return true;
    PyRef iterator(PyObject_GetIter(object));
    if (!iterator) return false;
    while (PyRef item{PyIter_Next(iterator.get())}) {
        if (limit != 0 && out.size() >= limit) {
            PyErr_Format(PyExc_ValueError, "Hidden layers must not contain more than %zu items.", size_t(limit));
            return false;
        }
        // The pair is read item by item and refused at a third item, so an endless iterable
        // cannot hold the call.
        PyRef inner(PyObject_GetIter(item.get()));
        if (!inner) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "Each hidden layer must contain 2 integers.");
            return false;
        }
        PyRef pair[3];
        Py_ssize_t count = 0;
        while (count < 3 && (pair[count] = PyRef(PyIter_Next(inner.get())))) ++count;
        // Has to come before the count test: an inner iterator that raised also ends the loop
        // early, and its own exception would be replaced by the TypeError below.
        if (PyErr_Occurred()) return false;
        if (count != 2) {
            PyErr_SetString(PyExc_TypeError, "Each hidden layer must contain 2 integers.");
            return false;
        }
        unsigned long long values[2];
        for (Py_ssize_t k = 0; k < 2; ++k) {
            values[k] = PyLong_AsUnsignedLongLong(pair[k].get());
            if (values[k] == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
            // Keeps the narrowing casts below lossless: 4294967295 passes, while 4294967296 would
            // become 0 and hide another layer.
            if (values[k] > 4294967295ULL) {
                PyErr_SetString(PyExc_ValueError, "Hidden layer values must fit uint32.");
                return false;
            }
        }
        out.emplace_back(uint32_t(values[0]), uint32_t(values[1]));
    }
    return !PyErr_Occurred();
}

bool parse_viewport_filter_arguments(PyObject* hidden_cells, PyObject* hidden_references,
                                     velt::ViewportFilters& out) {
    if (hidden_cells != nullptr && hidden_cells != Py_None &&
        !read_viewport_id_sequence(hidden_cells, "Hidden cells", velt::viewport_max_hidden_cells, out.hidden_cells))
        return false;
    if (hidden_references == nullptr || hidden_references == Py_None) return true;
    if (viewport_filter_is_text(hidden_references)) {
        PyErr_SetString(PyExc_TypeError, "Hidden references must be a sequence of placement paths.");
        return false;
    }
    PyRef iterator(PyObject_GetIter(hidden_references));
    if (!iterator) return false;
    uint64_t total = 0;
    while (PyRef path{PyIter_Next(iterator.get())}) {
        if (out.hidden_references.size() >= velt::viewport_max_hidden_paths) {
            PyErr_SetString(PyExc_ValueError, "Hidden references must not contain more than 1024 paths.");
            return false;
        }
        // A fresh vector for each path makes the reader's limit apply to that path alone; `total`
        // carries the sum over all paths, and an empty path adds nothing to it.
        std::vector<uint64_t> ids;
        if (!read_viewport_id_sequence(path.get(), "Hidden reference paths", velt::viewport_max_path_ids, ids))
            return false;
        total += ids.size();
        if (total > velt::viewport_max_total_path_ids) {
            PyErr_SetString(PyExc_ValueError, "Hidden references must not contain more than 65536 total IDs.");
            return false;
        }
        out.hidden_references.push_back(std::move(ids));
    }
    return !PyErr_Occurred();
}

}  // namespace kelvara
