/*
 * Ties the lifetime of a Python object to a core value: the constructor takes a reference and the
 * destructor gives it up, so a value can travel through core code as an ordinary shared pointer.
 * The helpers go the other way, taking the object out again, usually as a new reference because
 * the core value may be destroyed right after. The native value kind registered at the end uses
 * them for values read from a stream or from JSON. Number classification is separate and serves
 * the writers.
 */
#include "python/core/py_native.h"

#include <cstring>

#include "base/type_tag.h"
#include "core/native.h"
#include "python/module/converters.h"
#include "python/module/core_value_kinds.h"

namespace kelvara {

PyNative::PyNative(PyObject* object) {
    Py_XINCREF(object);
    python_object = object;
}

PyNative::~PyNative() {
    release_owned(python_object);
    python_object = nullptr;
}

std::shared_ptr<PyNative> make_native(PyObject* object) { return std::make_shared<PyNative>(object); }

PyObject* text_before_nul(std::string_view text) {
    // The length is bounded by the view, so the text needs no terminator: "ab\0cd" yields "ab".
    return utf8_to_python(text.substr(0, strnlen(text.data(), text.size())));
}

std::shared_ptr<velt::Native> PyNative::from_string(const std::string& text) const {
    PyRef value(text_before_nul(text));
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

bool classify_number_like(PyObject* object, NumberLike& out) {
    if (PyObject_HasAttrString(object, "__complex__")) {
        out.kind = NumberLike::Complex;
        out.complex = PyComplex_AsCComplex(object);
        // -1.0 is also a valid real part, so only a pending exception marks a failure.
        return !(out.complex.real == -1.0 && PyErr_Occurred());
    }
    // Both conversions are tried and their errors dropped. With float 3.0 and int 3 the result is
    // Integer 3; with 2.5 and 2 it stays Real 2.5. An int beyond 64 bits stays Real if float()
    // worked and becomes IntObject only if it did not.
    PyRef as_float(PyNumber_Float(object));
    if (!as_float) PyErr_Clear();
    PyRef as_int(PyNumber_Long(object));
    if (!as_int) PyErr_Clear();
    if (as_float) {
        out.kind = NumberLike::Real;
        out.real = PyFloat_AS_DOUBLE(as_float.get());
        if (as_int) {
            long long whole = PyLong_AsLongLong(as_int.get());
            bool fits = !(whole == -1 && PyErr_Occurred());
            if (!fits) PyErr_Clear();
            if (fits && static_cast<double>(whole) == out.real) {
                out.kind = NumberLike::Integer;
                out.integer = whole;
            }
        }
        return true;
    }
    if (as_int) {
        out.kind = NumberLike::IntObject;
        out.int_object = std::move(as_int);
        return true;
    }
    PyErr_Format(PyExc_TypeError, "Numeric type not supported for serialization: %R.", object);
    return false;
}

std::shared_ptr<PyNative> to_py_native(std::shared_ptr<velt::Native> value) {
    return std::dynamic_pointer_cast<PyNative>(std::move(value));
}

PyObject* native_held_object(const std::shared_ptr<velt::Native>& value) {
    auto native = to_py_native(value);
    if (!native || !native->object()) return nullptr;
    Py_INCREF(native->object());
    return native->object();
}

namespace {

// Value kind of native values: records and JSON forms only, they have no Python type of their own.
PyObject* native_read(velt::KvxStream& stream, uint64_t location, velt::ErrorHandler& error) {
    auto value = stream.read_object<velt::Native>(location, error, true, nullptr);
    // The new reference must be taken while `value` is alive, since its destruction drops the one
    // it holds.
    if (!value || !value->python_object) return nullptr;
    return get_base_object(value.get(), true);
}

PyObject* native_from_json(velt::Store& store, const nlohmann::json& value,
                           velt::ErrorHandler& error) {
    auto native = velt::native_from_json(store, value, error);
    if (!native || !native->python_object) return nullptr;
    return get_base_object(native.get(), true);
}

PyObject* native_to_python(const std::shared_ptr<velt::BaseType>& core) {
    return get_base_object(core.get(), true);
}

CoreValueKindRegistrar register_native_value({value_order::Native, nullptr, velt::NativeTag, nullptr, false,
                                              nullptr, native_read, nullptr, native_from_json, nullptr,
                                              native_to_python});

}  // namespace

}  // namespace kelvara
