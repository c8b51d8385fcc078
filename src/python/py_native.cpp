/*
 * Ties core values to the Python objects behind them. A native takes one strong reference when
 * built and drops it on destruction unless the interpreter is already finalized, while
 * get_base_object hands out a core value's object either borrowed or as a new reference.
 */
#include "python/py_native.h"

#include <cstring>

namespace kelvara {

PyNative::PyNative(PyObject* object) {
    Py_XINCREF(object);
    python_object = object;
}

PyNative::~PyNative() {
    if (!interpreter_finalized) Py_XDECREF(python_object);
    python_object = nullptr;
}

std::shared_ptr<PyNative> make_native(PyObject* object) { return std::make_shared<PyNative>(object); }

std::shared_ptr<velt::Native> PyNative::from_string(const std::string& text) const {
    // Decoding stops at the first zero byte: four bytes holding "ab" and two zeros give "ab".
    PyRef value(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(strnlen(text.data(), text.size())),
                                     nullptr));
    if (!value) return nullptr;
    return make_native(value.get());
}

PyObject* get_base_object(const velt::BaseType* core, bool new_reference) {
    PyObject* object = core ? core->python_object : nullptr;
    if (!object) {
        PyErr_SetString(PyExc_RuntimeError, "Missing base object.");
        return nullptr;
    }
    if (new_reference) Py_INCREF(object);
    return object;
}

std::shared_ptr<PyNative> to_py_native(std::shared_ptr<velt::Native> value) {
    return std::dynamic_pointer_cast<PyNative>(std::move(value));
}

}  // namespace kelvara
