#include "python/module/errors.h"

#include <atomic>
#include <cstring>
#include <system_error>

#include "python/module/interpreter_lock.h"

namespace kelvara {

bool interpreter_finalized = false;

bool utf8_up_to_nul(PyObject* text, std::string& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) return false;
    out.assign(data, strnlen(data, static_cast<size_t>(size)));
    return true;
}

void release_owned(PyObject* object) {
    if (!object || interpreter_finalized) return;
    InterpreterLockHold held;
    Py_DECREF(object);
}

void set_exception_from(const std::exception_ptr& failure, const char* unknown) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, unknown ? unknown : "Unknown internal error.");
    }
}

void set_exception_from_current() { set_exception_from(std::current_exception()); }

namespace {

// The exception that defer_python_error took, and the handler message it became: one per thread,
// since Python code run between the two calls lets other threads run theirs. (Never released at
// thread exit, which holds no interpreter lock.)
struct DeferredError {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    std::string message;

    bool held() const { return type || value || traceback; }
    void drop();
};
thread_local DeferredError deferred;

// How many threads keep an exception aside. Nearly every binding call ends in raise_error_handler,
// and looking up the thread's slot costs a call into the dynamic loader's thread-local storage:
// while no thread keeps one (the common case), the slot is not looked at.
std::atomic<int> threads_keeping{0};

void DeferredError::drop() {
    if (held()) threads_keeping.fetch_sub(1, std::memory_order_relaxed);
    Py_CLEAR(type);
    Py_CLEAR(value);
    Py_CLEAR(traceback);
    message.clear();
}

}  // namespace

bool defer_python_error(velt::ErrorHandler& error) {
    if (!PyErr_Occurred()) return false;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject* text = value ? PyObject_Str(value) : nullptr;
    const char* utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
    std::string message = utf8 && *utf8 ? utf8 : "Error in Python code.";
    Py_XDECREF(text);
    PyErr_Clear();
    if (!error.failed()) {
        // A fresh error: whatever an earlier operation left aside is stale.
        deferred.drop();
        deferred.type = type;
        deferred.value = value;
        deferred.traceback = traceback;
        deferred.message = message;
        if (deferred.held()) threads_keeping.fetch_add(1, std::memory_order_relaxed);
    } else {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
    }
    error.error(std::move(message));
    return true;
}

bool raise_error_handler(const velt::ErrorHandler& error) {
    // Only this thread changes its own slot, and it holds the lock here: a count of zero means its
    // slot is empty.
    const bool keeping = threads_keeping.load(std::memory_order_relaxed) != 0;
    if (error.level == velt::ErrorHandler::Error) {
        if (keeping && deferred.value && deferred.message == error.message) {
            PyErr_Restore(deferred.type, deferred.value, deferred.traceback);
            deferred.type = deferred.value = deferred.traceback = nullptr;
            threads_keeping.fetch_sub(1, std::memory_order_relaxed);
        } else {
            PyErr_SetString(PyExc_RuntimeError, error.message.c_str());
        }
    } else if (error.level == velt::ErrorHandler::Warning) {
        for (const std::string& warning : error.warnings)
            if (PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) < 0) break;
    }
    if (keeping) deferred.drop();
    return PyErr_Occurred() != nullptr;
}

bool raise_at_check_point(velt::ErrorHandler& error) {
    const bool raised = raise_error_handler(error);
    if (error.level == velt::ErrorHandler::Warning) {
        error.warnings.clear();
        error.level = velt::ErrorHandler::None;
    }
    return raised;
}

}  // namespace kelvara
