#pragma once
// Every binding file includes this first: the interpreter and numpy's C API.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL kelvara_ARRAY_API
#ifndef KELVARA_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <exception>
#include <string>
#include <new>
#include <utility>

namespace kelvara {

// An owned reference, released when it goes out of scope.
class PyRef {
  public:
    PyRef() = default;
    explicit PyRef(PyObject* owned) : object_(owned) {}
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ~PyRef() { Py_XDECREF(object_); }

    static PyRef borrow(PyObject* borrowed) {
        Py_XINCREF(borrowed);
        return PyRef(borrowed);
    }
    PyObject* get() const { return object_; }
    PyObject* release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    PyObject* object_ = nullptr;
};

// The UTF-8 form of a str up to its first NUL character; false with the encoding error pending.
bool utf8_up_to_nul(PyObject* text, std::string& out);

// Set when the interpreter runs its exit functions; Python-backed core objects destroyed
// afterwards leave their Python references alone.
extern bool interpreter_finalized;

// Drops an owned reference (null allowed) from any thread: a thread that does not hold the
// interpreter lock (core work running without it that lets go of the last share of a
// Python-backed object) takes the lock for the drop. After the interpreter has finished nothing is
// dropped.
void release_owned(PyObject* object);

// Turns a C++ exception into a Python exception: MemoryError for std::bad_alloc, RuntimeError with
// the text of any other std::exception, RuntimeError with `unknown` (or "Unknown internal error.")
// for anything else.
void set_exception_from(const std::exception_ptr& failure, const char* unknown = nullptr);
// The same for the exception being handled, as a binding entry's handler does.
void set_exception_from_current();

}  // namespace kelvara

// A method-table entry for a function taking (self, args, kwargs).
#define KELVARA_METHOD(function) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function))

// Every binding entry runs its body inside these, so no C++ exception crosses into the interpreter.
#define KELVARA_TRY try {
#define KELVARA_CATCH(failure)                 \
    }                                          \
    catch (...) {                              \
        kelvara::set_exception_from_current(); \
        return failure;                        \
    }
