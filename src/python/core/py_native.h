#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "python/module/common.h"
#include "python/module/module_state.h"
#include "core/native.h"

namespace kelvara {

// The core value that carries one Python object (an owned reference in `python_object`).
class PyNative : public velt::Native {
  public:
    PyNative() = default;  // the prototype: holds no object
    // Takes a new reference to `object` (which may be null).
    explicit PyNative(PyObject* object);
    ~PyNative() override;

    PyObject* object() const { return python_object; }

    std::shared_ptr<velt::Native> from_string(const std::string& text) const override;
    bool write(velt::ByteBuffer& out, velt::KvxStream& stream, velt::ErrorHandler& error) const override;
    std::shared_ptr<velt::Native> read(velt::KvxStream& stream, velt::ErrorHandler& error) const override;
    bool to_json(nlohmann::json& out, velt::Store& store, velt::ErrorHandler& error) const override;
    std::shared_ptr<velt::Native> from_json(const nlohmann::json& value, velt::Store& store,
                                            velt::ErrorHandler& error) const override;
};

std::shared_ptr<PyNative> make_native(PyObject* object);

// A str of stored text up to its first NUL character (where native records and their JSON forms
// end a text), strictly decoded: null with the decoding error pending.
PyObject* text_before_nul(std::string_view text);

// Whether `object` is an instance of `cls` (false for a null class), and whether it is an object
// of the solver package; an exception raised while asking is cleared and answers false.
inline bool is_instance_quiet(PyObject* object, PyObject* cls) {
    if (!cls) return false;
    const int result = PyObject_IsInstance(object, cls);
    if (result < 0) PyErr_Clear();
    return result > 0;
}

inline bool is_solver_object_quiet(PyObject* object) {
    const int result = is_solver_object(object);
    if (result < 0) PyErr_Clear();
    return result > 0;
}

// How a number-like object that is not a bool, int, float or complex is stored: through its
// complex conversion when it has one, else as an int when float() and int() agree, else as
// whichever of the two conversions works.
struct NumberLike {
    enum Kind { Complex, Integer, Real, IntObject } kind = Real;
    Py_complex complex{};
    long long integer = 0;
    double real = 0;
    PyRef int_object;  // IntObject: an int that may not fit in 64 bits
};
// False with TypeError "Numeric type not supported for serialization: %R." (or the complex
// conversion's error) pending.
bool classify_number_like(PyObject* object, NumberLike& out);

// The Python object held by a core object (for a PyNative its value, otherwise its wrapper);
// RuntimeError "Missing base object." when there is none.
PyObject* get_base_object(const velt::BaseType* core, bool new_reference);

std::shared_ptr<PyNative> to_py_native(std::shared_ptr<velt::Native> value);

// The Python object held by a native value just read (a new reference), or null.
PyObject* native_held_object(const std::shared_ptr<velt::Native>& value);

// Plain conversion of any JSON value into Python objects (no typed forms); null with a Python
// error on failure.
PyObject* json_to_python(const nlohmann::json& value);
// The same conversion of a JSON text (one document, checked before: the text of a valid document
// gives what json_to_python gives of it), built as the text is parsed.
PyObject* json_text_to_python(const std::string& text);

}  // namespace kelvara
