#pragma once
#include "python/module/common.h"

namespace kelvara {

// Construction of a wrapper type called in the interpreter's vector form (the type's
// tp_vectorcall), for types whose usual call passes a few positional arguments: those reach
// `positional(self, args, count)` directly, without the argument tuple and the tp_new / tp_init
// dispatch. `positional` returns 0 on success, -1 with the Python error set, or 1 when it does not
// take that form of the call; such calls, and every call with keywords, go to the type's tp_init
// with a tuple and a dict, exactly as a call of the type would.
using PositionalInit = int (*)(PyObject* self, PyObject* const* args, Py_ssize_t count);

PyObject* construct_instance(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                             PositionalInit positional);

template <PositionalInit Positional>
PyObject* positional_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return construct_instance(type, args, nargsf, kwnames, Positional);
}

}  // namespace kelvara
