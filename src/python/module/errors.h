#pragma once
#include "python/module/common.h"
#include "base/error_handler.h"

namespace kelvara {

// Raises the handler's error as RuntimeError or issues its warnings as RuntimeWarning; true when
// a Python exception is pending afterwards (from the handler or from Python code the core ran).
bool raise_error_handler(const velt::ErrorHandler& error);

// raise_error_handler at a check point of work that goes on with the same handler: warnings
// already issued are cleared, so that the next check point does not issue them again.
bool raise_at_check_point(velt::ErrorHandler& error);

// The Python form (`to_python(result)`) of what core work produced: null with the handler's error
// raised (raise_error_handler), or with RuntimeError `missing` when the work gave nothing without
// saying why.
template <class Result, class ToPython>
PyObject* result_to_python(const velt::ErrorHandler& error, const Result& result, const char* missing,
                           ToPython to_python) {
    if (raise_error_handler(error)) return nullptr;
    if (!result) {
        PyErr_SetString(PyExc_RuntimeError, missing);
        return nullptr;
    }
    return to_python(result);
}

// Moves a pending Python exception into the handler as its error (the exception's text), so that
// core readers stop without running Python code under a pending exception. The exception is kept
// aside: when raise_error_handler later raises that same error, it raises the kept exception
// (with its own type) instead. False when no exception was pending.
bool defer_python_error(velt::ErrorHandler& error);

}  // namespace kelvara
