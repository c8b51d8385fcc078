#pragma once
// The rich comparison slot of a wrapper type whose core objects compare by their own `==`.
// Unlike wrapper_compare (module/wrapper.h) there is no same-object shortcut: an object compares
// with itself by value too, as these types always have (a value holding NaN is unequal to itself).
#include "python/module/common.h"
#include "python/module/wrapper.h"

namespace kelvara {

// Instances of `*Type` (or subtypes) compare by `==` of their core objects; anything else, and
// every ordering, gives NotImplemented.
template <class T, PyTypeObject* Type>
PyObject* wrapper_value_compare(PyObject* self, PyObject* other, int op) {
    return wrapper_richcompare(self, other, op, Type,
                               [](PyObject* a, PyObject* b) { return *core_of<T>(a) == *core_of<T>(b); });
}

}  // namespace kelvara
