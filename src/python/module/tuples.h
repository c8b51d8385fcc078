#pragma once
// Python tuples of core containers, the tuple counterpart of list_of (module/containers.h): each
// item goes through the converter the caller names, in container order. Null with the error of
// the first conversion that failed; the partly built tuple is released.
#include "python/module/common.h"

namespace kelvara {

// A new tuple of `convert(item)` for each item of a sized, indexable container.
template <class Items, class Convert>
PyObject* tuple_of(const Items& items, Convert convert) {
    PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!tuple) return nullptr;
    for (size_t i = 0; i < items.size(); ++i) {
        PyObject* item = convert(items[i]);
        if (!item) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
    }
    return tuple.release();
}

// A new tuple of `count` items, each `read()` in order (a new reference, or null with an error
// pending): the items of a stored record.
template <class Read>
PyObject* tuple_of_read(uint64_t count, Read read) {
    PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(count)));
    if (!tuple) return nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        PyObject* item = read();
        if (!item) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
    }
    return tuple.release();
}

}  // namespace kelvara
