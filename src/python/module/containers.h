#pragma once
// Python lists and dicts of core containers: each item (and key) goes through the converter the
// caller names, in container order. Null with the error of the first conversion or insertion
// that failed; the partly built object is released.
#include <string>
#include <vector>

#include "python/module/common.h"

namespace kelvara {

// A new list of `convert(item)` for each item; a container that knows its size gets a list of that
// size at once.
template <class Items, class Convert>
PyObject* list_of(const Items& items, Convert convert) {
    if constexpr (requires { items.size(); }) {
        PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
        if (!list) return nullptr;
        Py_ssize_t index = 0;
        for (const auto& item : items) {
            PyObject* object = convert(item);
            if (!object) return nullptr;
            PyList_SET_ITEM(list.get(), index++, object);
        }
        return list.release();
    } else {
        PyRef list(PyList_New(0));
        if (!list) return nullptr;
        for (const auto& item : items) {
            PyRef object(convert(item));
            if (!object || PyList_Append(list.get(), object.get()) < 0) return nullptr;
        }
        return list.release();
    }
}

// A new dict of `key_to_python(key)`: `value_to_python(value)` for each entry of a map; the value
// is converted only once its key was.
template <class Map, class KeyToPython, class ValueToPython>
PyObject* dict_of(const Map& map, KeyToPython key_to_python, ValueToPython value_to_python) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, value] : map) {
        PyRef key_object(key_to_python(key));
        if (!key_object) return nullptr;
        PyRef value_object(value_to_python(value));
        if (!value_object || PyDict_SetItem(dict.get(), key_object.get(), value_object.get()) < 0) return nullptr;
    }
    return dict.release();
}

// A new dict of `count` entries, each a key then its value `read()` in order (new references, or
// null with an error pending): the entries of a stored record. An entry the dict refuses (an
// unhashable key) gives `insert_failed()`, which reports it.
template <class Read, class InsertFailed>
PyObject* dict_of_read(uint64_t count, Read read, InsertFailed insert_failed) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        PyRef key(read());
        if (!key) return nullptr;
        PyRef value(read());
        if (!value) return nullptr;
        if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return insert_failed();
    }
    return dict.release();
}

// Adds `key_to_python(key)`: `convert(item)` for each entry of a map to `dict`, each value
// converted before its key; false with the error of the first conversion or insertion that failed.
template <class Map, class KeyToPython, class Convert>
bool add_entries(PyObject* dict, const Map& map, KeyToPython key_to_python, Convert convert) {
    for (const auto& [key, item] : map) {
        PyRef value(convert(item));
        if (!value) return false;
        PyRef key_object(key_to_python(key));
        if (!key_object || PyDict_SetItem(dict, key_object.get(), value.get()) < 0) return false;
    }
    return true;
}

// The dict key of a name as PyDict_SetItemString makes it: the text up to any NUL, strictly
// decoded, interned.
inline PyObject* interned_name(const std::string& name) { return PyUnicode_InternFromString(name.c_str()); }

// `wrap(item)` of a held item, None for an empty one (a name-only entry of a port or terminal map).
template <class Wrap>
auto wrap_or_none(Wrap wrap) {
    return [wrap](const auto& item) -> PyObject* { return item ? wrap(item) : Py_NewRef(Py_None); };
}

// The only object itself, else a new list of them all (empty when there are none): the answer of
// a lookup by name that may find several things. The objects are handed over to the result.
inline PyObject* one_or_list(std::vector<PyRef>& objects) {
    if (objects.size() == 1) return objects[0].release();
    PyRef list(PyList_New(static_cast<Py_ssize_t>(objects.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < objects.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), objects[i].release());
    return list.release();
}

}  // namespace kelvara
