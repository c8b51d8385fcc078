/*
 * Backs Python classes whose instances carry parametric data: initialisation stores the keyword
 * dictionary in the core's PyParametricData, and the text form is built from such a dictionary by
 * calling each value's own __repr__. Those calls can run arbitrary Python code, which shapes how
 * references are held and replaced here.
 */
#include "python/module/python_defined.h"

#include "python/module/wrapper.h"

namespace kelvara {

namespace {

// Takes over the caller's reference to `object`. The slot is updated before the old object is
// released, since a release can run Python code that reaches the slot again.
void replace_owned(PyObject*& slot, PyObject* object) {
    PyObject* old = slot;
    slot = object;
    release_owned(old);
}

}  // namespace

int init_python_defined(PyObject* self, PyObject* args, PyObject* kwargs, const char* type_name,
                        std::shared_ptr<velt::BaseType> (*make)(),
                        std::shared_ptr<velt::ParametricData>& (*slot)(velt::BaseType& core)) {
    if (PyTuple_GET_SIZE(args) > 0) {
        PyErr_Format(PyExc_RuntimeError,
                     "'%s.__init__()' takes no positional arguments. Use keyword arguments only in "
                     "'super().__init__(...)'.",
                     type_name);
        return -1;
    }
    KELVARA_TRY
    auto& core = reinterpret_cast<WrapperObject*>(self)->core;
    // A repeated __init__ finds the core in place and replaces just the keyword dictionary, so the
    // self-reference is taken once.
    if (!core) {
        wrapper_attach(self, make());
        Py_INCREF(self);  // the core owns its Python object: the pair keeps itself alive
    }
    std::shared_ptr<velt::ParametricData>& stored = slot(*core);
    // The cast gives null both for an empty slot and for data of another kind; either is replaced
    // by a fresh PyParametricData.
    auto data = std::dynamic_pointer_cast<PyParametricData>(stored);
    if (!data) {
        data = std::make_shared<PyParametricData>();
        stored = data;
    }
    if (!data->function_name_object) {
        PyObject* name = PyUnicode_FromString("__init__");
        if (!name) return -1;
        replace_owned(data->function_name_object, name);
    }
    PyObject* dictionary = kwargs ? kwargs : PyDict_New();
    if (!dictionary) return -1;
    // A dictionary made here is already owned, while the caller's is borrowed, so one reference is
    // handed to the slot in both cases.
    if (kwargs) Py_INCREF(kwargs);
    replace_owned(data->kwargs, dictionary);
    return 0;
    KELVARA_CATCH(-1)
}

PyObject* keyword_repr(PyObject* self, PyObject* kwargs, const char* noun) {
    PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__"));
    if (!name) return nullptr;
    if (!PyUnicode_Check(name.get())) {
        PyErr_Format(PyExc_RuntimeError, "Invalid %s class name.", noun);
        return nullptr;
    }
    // A value's __repr__ may run __init__ on the same object and replace its stored dictionary;
    // this reference keeps the one being walked alive.
    PyRef held = PyRef::borrow(kwargs);
    if (!PyDict_Check(kwargs)) {
        PyErr_Format(PyExc_RuntimeError, "Invalid 'parametric_kwargs' in %s.", noun);
        return nullptr;
    }
    PyRef parts(PyList_New(0));
    if (!parts) return nullptr;
    const bool listed = for_each_dict_item(kwargs, [&](PyObject* key, PyObject* item) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_RuntimeError, "Invalid 'parametric_kwargs' key in %s.", noun);
            return false;
        }
        // The value's own __repr__, called directly: the interpreter's repr() would replace a
        // result that is not a str by its own TypeError.
        PyRef method(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(item)), "__repr__"));
        PyRef value;
        // The recursion guard turns a value that refers back to its owner into a RecursionError
        // instead of exhausting the C stack.
        if (method && Py_EnterRecursiveCall(" while getting the repr of an object") == 0) {
            value = PyRef(PyObject_CallOneArg(method.get(), item));
            Py_LeaveRecursiveCall();
        }
        if (!value || !PyUnicode_Check(value.get())) {
            // An error raised by the lookup or the call is kept; the RuntimeError covers a result
            // that is not a str.
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Invalid value repr.");
            return false;
        }
        PyRef part(PyUnicode_FromFormat("%U=%U", key, value.get()));
        return part && PyList_Append(parts.get(), part.get()) == 0;
    });
    if (!listed) return nullptr;
    PyRef separator(PyUnicode_FromString(", "));
    PyRef joined(separator ? PyUnicode_Join(separator.get(), parts.get()) : nullptr);
    if (!joined) return nullptr;
    // With {"a": 1, "b": "x"} and a class named M this gives M(a=1, b='x'); an empty dictionary
    // gives M().
    return PyUnicode_FromFormat("%U(%U)", name.get(), joined.get());
}

bool class_name_of(PyObject* object, const char* noun, std::string& out) {
    PyRef type(object ? PyObject_GetAttrString(object, "__class__") : nullptr);
    if (!type) {
        // The lookup's own error is dropped so that callers see one RuntimeError, also for a null
        // `object`.
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "Unable to get class from %s.", noun);
        return false;
    }
    PyRef name(PyObject_GetAttrString(type.get(), "__name__"));
    if (!name || !PyUnicode_Check(name.get())) {
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "Unable to get attribute '__name__' from %s class.", noun);
        return false;
    }
    return utf8_up_to_nul(name.get(), out);
}

}  // namespace kelvara
