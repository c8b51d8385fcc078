/*
 * Translates C++ failures, whether thrown or collected in an error handler, into pending Python
 * exceptions or warnings, and reads Python text as UTF-8.
 */
#include "python/errors.h"

#include <cstring>
#include <system_error>

namespace kelvara {

bool interpreter_finalized = false;

// Text after an embedded NUL is dropped: "ab\0c" gives "ab".
bool utf8_up_to_nul(PyObject* text, std::string& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) return false;
    out.assign(data, strnlen(data, static_cast<size_t>(size)));
    return true;
}

void set_exception_from_current() {
    try {
        // Rethrows the exception being handled, so this must be called from inside a catch block;
        // elsewhere the program terminates.
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown internal error.");
    }
}

bool raise_error_handler(const velt::ErrorHandler& error) {
    if (error.level == velt::ErrorHandler::Error) {
        PyErr_SetString(PyExc_RuntimeError, error.message.c_str());
    } else if (error.level == velt::ErrorHandler::Warning) {
        // A warning filter may turn a warning into an exception; the remaining warnings are then
        // skipped.
        for (const std::string& warning : error.warnings)
            if (PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) < 0) break;
    }
    return PyErr_Occurred() != nullptr;
}

}  // namespace kelvara
