#include "python/module/wrapper_construct.h"

namespace kelvara {

namespace {
// The tp_init call of the interpreter's own construction: positional arguments in a tuple, keyword
// arguments (named by `kwnames`, their values after the positional ones) in a dict.
int init_from_vector(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* kwnames) {
    PyRef tuple(PyTuple_New(count));
    if (!tuple) return -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple.get(), i, args[i]);
    }
    PyRef keywords;
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        keywords = PyRef(PyDict_New());
        if (!keywords) return -1;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
            if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, i), args[count + i]) < 0) return -1;
    }
    return Py_TYPE(self)->tp_init(self, tuple.get(), keywords.get());
}
}  // namespace

PyObject* construct_instance(PyObject* type_object, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                             PositionalInit positional) {
    auto* type = reinterpret_cast<PyTypeObject*>(type_object);
    const Py_ssize_t count = PyVectorcall_NARGS(nargsf);
    // Wrapper types allocate without looking at the arguments: the empty tuple stands for them.
    PyRef no_arguments(PyTuple_New(0));
    if (!no_arguments) return nullptr;
    PyRef self(type->tp_new(type, no_arguments.get(), nullptr));
    if (!self) return nullptr;
    int result = 1;
    if (!kwnames || PyTuple_GET_SIZE(kwnames) == 0) result = positional(self.get(), args, count);
    if (result > 0) result = init_from_vector(self.get(), args, count, kwnames);
    return result < 0 ? nullptr : self.release();
}

}  // namespace kelvara
