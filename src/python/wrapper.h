#pragma once
#include <memory>

#include "base/base_type.h"
#include "python/common.h"

namespace kelvara {

// Layout shared by every wrapper type: the object header and one share of the core object.
// Types with fields of their own derive from it and append them.
struct WrapperObject {
    PyObject_HEAD
    std::shared_ptr<velt::BaseType> core;
};

template <class T>
T* core_of(PyObject* self) {
    return static_cast<T*>(reinterpret_cast<WrapperObject*>(self)->core.get());
}

template <class T>
std::shared_ptr<T> share_of(PyObject* self) {
    return std::static_pointer_cast<T>(reinterpret_cast<WrapperObject*>(self)->core);
}

// Allocation that constructs the C++ fields of `Object` in the zeroed memory.
template <class Object = WrapperObject>
PyObject* wrapper_alloc(PyTypeObject* type) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    new (&reinterpret_cast<WrapperObject*>(self)->core) std::shared_ptr<velt::BaseType>();
    if constexpr (!std::is_same_v<Object, WrapperObject>) {
        Object* object = reinterpret_cast<Object*>(self);
        object->construct_fields();
    }
    return self;
}

template <class Object = WrapperObject>
PyObject* wrapper_new(PyTypeObject* type, PyObject*, PyObject*) {
    return wrapper_alloc<Object>(type);
}

// Points the wrapper at a core object (replacing any earlier one) and sets the back pointer.
void wrapper_attach(PyObject* self, std::shared_ptr<velt::BaseType> core);
// Clears the back pointer when it names this wrapper, then drops the share.
void wrapper_detach(PyObject* self);

template <class Object = WrapperObject>
void wrapper_dealloc(PyObject* self) {
    wrapper_detach(self);
    reinterpret_cast<WrapperObject*>(self)->core.~shared_ptr();
    if constexpr (!std::is_same_v<Object, WrapperObject>) reinterpret_cast<Object*>(self)->destroy_fields();
    Py_TYPE(self)->tp_free(self);
}

// Get-or-create wrapping: the core object's existing wrapper, or a new one recorded in it.
PyObject* wrap_core(const std::shared_ptr<velt::BaseType>& core, PyTypeObject* type);

template <class T>
PyObject* wrap(const std::shared_ptr<T>& core, PyTypeObject* type) {
    return wrap_core(std::static_pointer_cast<velt::BaseType>(core), type);
}

// Sets RuntimeError and returns false for a wrapper that was never initialised.
bool check_initialized(PyObject* self);

// Shared members.
PyObject* wrapper_get_id(PyObject* self, void*);
int wrapper_set_id(PyObject* self, PyObject* value, void*);
PyObject* wrapper_get_properties(PyObject* self, void*);
int wrapper_set_properties(PyObject* self, PyObject* value, void*);
PyObject* wrapper_str(PyObject* self);
PyObject* wrapper_repr(PyObject* self);

extern const char properties_attribute_doc[];

#define KELVARA_WRAPPER_GETSET                                                                \
    {"_id", kelvara::wrapper_get_id, kelvara::wrapper_set_id, nullptr, nullptr},              \
    {"properties", kelvara::wrapper_get_properties, kelvara::wrapper_set_properties,         \
     kelvara::properties_attribute_doc, nullptr}

// Equality through `equal(a, b)` of two instances of `type` (or subtypes); NotImplemented otherwise.
PyObject* wrapper_richcompare(PyObject* self, PyObject* other, int op, PyTypeObject* type,
                              bool (*equal)(PyObject*, PyObject*));

// The type object of a wrapper type: the shared allocation, deallocation and text forms, equality
// through `compare`, no hash (wrappers compare by content), and the type's own members and
// initialiser. Types with fields of their own adjust the result.
PyTypeObject wrapper_type(const char* name, const char* doc, richcmpfunc compare, PyMethodDef* methods,
                          PyGetSetDef* getset, initproc init);

// Parses an RFC 4122 id text (optional braces, optional dashes at the standard places).
bool parse_id_text(const char* text, velt::ObjectId& id);

}  // namespace kelvara
