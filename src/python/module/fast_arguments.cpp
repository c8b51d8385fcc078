/*
 * Matches the arguments of a fast call to a method's parameter names and converts each to the C
 * type its target asks for. The constructor stores the names once; parse then sorts a call's
 * values into one slot per parameter and has ArgumentTarget::read convert them in parameter order.
 * Values are written as they are converted, so a call that fails late may already have changed
 * earlier targets. Object and text targets borrow from the arguments and are good only while the
 * caller keeps those alive.
 */
#include "python/module/fast_arguments.h"

#include <climits>
#include <cstring>

namespace kelvara {

// The constructors pair kind_ with the pointer type behind target_, which makes the casts below
// valid. A target is written only after its conversion and checks succeed.
bool ArgumentTarget::read(PyObject* value, const char* function, size_t position) const {
    switch (kind_) {
        case Object:
            *static_cast<PyObject**>(target_) = value;
            return true;
        case Real: {
            double v = PyFloat_AsDouble(value);
            // -1.0 is both a legal value and the error mark, so only a pending exception tells
            // them apart. The integer cases below do the same with -1.
            if (v == -1.0 && PyErr_Occurred()) return false;
            *static_cast<double*>(target_) = v;
            return true;
        }
        case Flag: {
            int v = PyObject_IsTrue(value);
            if (v < 0) return false;
            *static_cast<int*>(target_) = v;
            return true;
        }
        case Integer: {
            long long v = PyLong_AsLongLong(value);
            if (v == -1 && PyErr_Occurred()) return false;
            *static_cast<long long*>(target_) = v;
            return true;
        }
        case Int: {
            long v = PyLong_AsLong(value);
            if (v == -1 && PyErr_Occurred()) return false;
            // Where long has 64 bits, 3000000000 passes PyLong_AsLong and must be stopped before
            // the cast to a 32-bit int. Where long is no wider than int, PyLong_AsLong raises by
            // itself.
            if (v > INT_MAX) {
                PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
                return false;
            }
            if (v < INT_MIN) {
                PyErr_SetString(PyExc_OverflowError, "signed integer is less than minimum");
                return false;
            }
            *static_cast<int*>(target_) = static_cast<int>(v);
            return true;
        }
        case Text: {
            if (!PyUnicode_Check(value)) {
                PyErr_Format(PyExc_TypeError, "%.150s() argument %zu must be str, not %.50s", function, position,
                             value == Py_None ? "None" : Py_TYPE(value)->tp_name);
                return false;
            }
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(value, &size);
            if (!text) return false;
            // The target carries no length, so a reader would stop at the first NUL. A
            // four-character str with NUL in third place has size 4 but strlen 2, and is refused.
            if (std::strlen(text) != static_cast<size_t>(size)) {
                PyErr_SetString(PyExc_ValueError, "embedded null character");
                return false;
            }
            *static_cast<const char**>(target_) = text;
            return true;
        }
    }
    return true;
}

FastArguments::FastArguments(const char* function, size_t required, std::initializer_list<const char*> names)
    : function_(function), required_(required) {
    for (const char* name : names) {
        // Names beyond capacity are dropped. A method passing 17 targets for 17 names then fails
        // the size check in parse, as count_ stays at 16.
        if (count_ == capacity) break;
        names_[count_] = name;
        // Without an interned copy (out of memory) names are still found by text.
        interned_[count_] = PyUnicode_InternFromString(name);
        if (!interned_[count_]) PyErr_Clear();
        ++count_;
    }
}

size_t FastArguments::index_of(PyObject* key) const {
    // The pointer pass settles most calls cheaply; the text pass catches keys built at run time,
    // such as those from an unpacked dict.
    for (size_t i = 0; i < count_; ++i)
        if (interned_[i] == key) return i;
    for (size_t i = 0; i < count_; ++i)
        if (PyUnicode_CompareWithASCIIString(key, names_[i]) == 0) return i;
    return count_;
}

bool FastArguments::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          std::initializer_list<ArgumentTarget> targets) const {
    if (targets.size() != count_) {
        PyErr_Format(PyExc_SystemError, "%s() reads %zu arguments into %zu places.", function_, count_,
                     targets.size());
        return false;
    }
    Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    Py_ssize_t total = nargs + keyword_count;
    // This bound also protects given: total is at most count_, which never exceeds capacity.
    if (total > static_cast<Py_ssize_t>(count_)) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes at most %zu %sargument%s (%zd given)", function_, count_,
                     nargs == 0 ? "keyword " : "", count_ == 1 ? "" : "s", total);
        return false;
    }
    // A slot left null means that the parameter was not given.
    PyObject* given[capacity] = {};
    for (Py_ssize_t i = 0; i < nargs; ++i) given[i] = args[i];
    // Keywords that name a parameter given by position, or no parameter, are reported after every
    // value given has been read, as the interpreter's parser does.
    size_t duplicate = count_;
    PyObject* unknown = nullptr;
    for (Py_ssize_t j = 0; j < keyword_count; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return false;
        }
        size_t i = index_of(key);
        if (i == count_) {
            if (!unknown) unknown = key;
        } else if (static_cast<Py_ssize_t>(i) < nargs) {
            // Keeps the lowest index, so the report follows parameter order. With a and b given by
            // position and then b= and a= by name, duplicate goes from 1 to 0 and a is reported at
            // position 1.
            if (i < duplicate) duplicate = i;
        } else {
            // Keyword values follow the positional ones in args, in the order of kwnames. For f(1,
            // b=2), nargs is 1 and the value of b is args[1].
            given[i] = args[nargs + j];
        }
    }
    const ArgumentTarget* target = targets.begin();
    for (size_t i = 0; i < count_; ++i, ++target) {
        if (given[i]) {
            // Missing parameters are noticed in this same loop, so a misspelled required name is
            // reported as a missing argument and not as an invalid keyword.
            if (!target->read(given[i], function_, i + 1)) return false;
        } else if (i < required_) {
            PyErr_Format(PyExc_TypeError, "%.200s() missing required argument '%s' (pos %zu)", function_, names_[i],
                         i + 1);
            return false;
        }
    }
    if (duplicate < count_) {
        PyErr_Format(PyExc_TypeError, "argument for %.200s() given by name ('%s') and position (%zu)", function_,
                     names_[duplicate], duplicate + 1);
        return false;
    }
    if (unknown) {
        PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %.200s()", unknown, function_);
        return false;
    }
    return true;
}

}  // namespace kelvara
