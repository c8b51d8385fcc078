#pragma once
#include <string>

#include "python/module/common.h"

namespace testing_support {

// Evaluates a Python expression in a namespace holding numpy as np and the extension as e.
inline kelvara::PyRef eval(const char* expression) {
    kelvara::PyRef globals(PyDict_New());
    PyRun_String("import numpy as np\nfrom kelvara import extension as e\n", Py_file_input,
                 globals.get(), globals.get());
    return kelvara::PyRef(PyRun_String(expression, Py_eval_input, globals.get(), globals.get()));
}

// Text of the pending exception as "TypeName: message", clearing it; "" when none is pending.
inline std::string take_error() {
    if (!PyErr_Occurred()) return "";
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    kelvara::PyRef message(PyObject_Str(value));
    if (message) text += std::string(": ") + PyUnicode_AsUTF8(message.get());
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return text;
}

}  // namespace testing_support
