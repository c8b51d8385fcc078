#pragma once
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <vector>

#include "python/module/common.h"
#include "base/base_type.h"
#include "core/copy_context.h"

namespace kelvara {

// Layout shared by every wrapper type: the object header and one share of the core object.
// Types with fields of their own derive from it and append them.
struct WrapperObject {
    PyObject_HEAD
    std::shared_ptr<velt::BaseType> core;
};

// A count of the times the binding handed out a core object that its caller might change, and of
// the calls that ran without the interpreter lock: every change made through Python passes one of
// those, so a result stamped with the count stays true while the count is unchanged. A call that
// runs Python code after the hand-out (parsing its arguments) counts again just before it changes
// the object, since another thread may have measured meanwhile. It moves only with the
// interpreter lock held (so a plain load and store suffice); kept component boxes are stamped
// with it.
extern std::atomic<uint64_t> change_count;

inline void note_possible_change() {
    change_count.store(change_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

inline uint64_t current_change_count() { return change_count.load(std::memory_order_relaxed); }

template <class T>
T* core_of(PyObject* self) {
    note_possible_change();
    return static_cast<T*>(reinterpret_cast<WrapperObject*>(self)->core.get());
}

template <class T>
std::shared_ptr<T> share_of(PyObject* self) {
    note_possible_change();
    return std::static_pointer_cast<T>(reinterpret_cast<WrapperObject*>(self)->core);
}

// The core object without counting a possible change, for members that only read it.
template <class T>
std::shared_ptr<T> share_for_reading(PyObject* self) {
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

// The core object of self, or null with RuntimeError for a wrapper that was never initialised.
template <class T>
T* self_core(PyObject* self) {
    return check_initialized(self) ? core_of<T>(self) : nullptr;
}

// The core of `object` when it is an initialised instance of `type`; null with TypeError
// `message` for any other object, or the RuntimeError of one never initialised.
template <class T>
T* instance_core(PyObject* object, PyTypeObject* type, const char* message) {
    if (!PyObject_TypeCheck(object, type)) {
        PyErr_SetString(PyExc_TypeError, message);
        return nullptr;
    }
    return self_core<T>(object);
}

// A share of that core (`instance_core`), for work that must keep it while the wrapper may be
// re-initialised.
template <class T>
std::shared_ptr<T> shared_instance(PyObject* object, PyTypeObject* type, const char* message) {
    return instance_core<T>(object, type, message) ? share_of<T>(object) : nullptr;
}

// That share for an optional argument: true with `out` empty for an absent one or None, else
// false unless `out` holds it.
template <class T>
bool optional_shared_instance(PyObject* object, PyTypeObject* type, const char* message, std::shared_ptr<T>& out) {
    out.reset();
    if (!object || object == Py_None) return true;
    if (!instance_core<T>(object, type, message)) return false;
    out = share_for_reading<T>(object);
    return true;
}

// Setters are handed no value when the attribute is deleted, which no attribute supports: true
// with TypeError "Cannot delete this attribute." (or "Cannot delete the '<name>' attribute.")
// for that case.
bool refuse_delete(PyObject* value, const char* name = nullptr);

// Shared members.
PyObject* wrapper_get_id(PyObject* self, void*);
int wrapper_set_id(PyObject* self, PyObject* value, void*);
PyObject* wrapper_get_properties(PyObject* self, void*);
int wrapper_set_properties(PyObject* self, PyObject* value, void*);
PyObject* wrapper_str(PyObject* self);
PyObject* wrapper_repr(PyObject* self);

extern const char properties_attribute_doc[];

#define KELVARA_WRAPPER_GETSET                                                                \
    {"_id", kelvara::wrapper_get_id, kelvara::wrapper_set_id, "Internal object ID.", nullptr}, \
    {"properties", kelvara::wrapper_get_properties, kelvara::wrapper_set_properties,         \
     kelvara::properties_attribute_doc, nullptr}

// Equality through `equal(a, b)` of two instances of `type` (or subtypes); NotImplemented otherwise.
PyObject* wrapper_richcompare(PyObject* self, PyObject* other, int op, PyTypeObject* type,
                              bool (*equal)(PyObject*, PyObject*));

// The rich comparison slot of a wrapper type over core class T: instances of `*Type` (or
// subtypes) compare by `equal` of their core objects (the same object is always equal); anything
// else, and every ordering, gives NotImplemented.
template <class T, PyTypeObject* Type, bool (*Equal)(const T&, const T&)>
PyObject* wrapper_compare(PyObject* self, PyObject* other, int op) {
    return wrapper_richcompare(self, other, op, Type, [](PyObject* a, PyObject* b) {
        T* x = core_of<T>(a);
        T* y = core_of<T>(b);
        return x == y || Equal(*x, *y);
    });
}

// Copies of a wrapped core object: the shallow copy is the core class's copy constructor (shared
// parts stay shared, properties copied deeply, a fresh id); the deep copy is `clone` through a
// fresh copy context. Either is wrapped by get-or-create.
template <class T, PyTypeObject* Type>
PyObject* wrapper_copy_of(PyObject* self, bool deep) {
    T* core = self_core<T>(self);
    if (!core) return nullptr;
    KELVARA_TRY
    std::shared_ptr<T> copy;
    if (deep) {
        velt::CopyContext context;
        copy = core->clone(context);
    } else {
        copy = std::make_shared<T>(*core);
    }
    if (!copy) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_RuntimeError, "Error copying '%s'.", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    return wrap(copy, Type);
    KELVARA_CATCH(nullptr)
}

// The one copy of a value type: its core class's `clone` through a fresh copy context, wrapped by
// `ToPython`. A METH_NOARGS function that also serves as `__deepcopy__(memo)` (METH_O; the memo is
// not consulted).
template <class T, PyObject* (*ToPython)(const std::shared_ptr<T>&)>
PyObject* cloned_copy(PyObject* self, PyObject*) {
    if (!self_core<T>(self)) return nullptr;
    KELVARA_TRY
    velt::CopyContext context;
    return ToPython(T::clone(share_of<T>(self), context));
    KELVARA_CATCH(nullptr)
}

// `copy(deep=False)`, `__copy__()` and `__deepcopy__` of a type whose copies are `Copy(self, deep)`;
// the arguments of `__deepcopy__`, the memo included, are not consulted: `deep` takes any
// (METH_VARARGS | METH_KEYWORDS), `deep_of_memo` one (METH_O).
template <PyObject* (*Copy)(PyObject*, bool)>
struct ShallowOrDeepCopies {
    static PyObject* copy(PyObject* self, PyObject* args, PyObject* kwargs) {
        static const char* keywords[] = {"deep", nullptr};
        int deep = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p:copy", const_cast<char**>(keywords), &deep))
            return nullptr;
        return Copy(self, deep != 0);
    }
    static PyObject* shallow(PyObject* self, PyObject*) { return Copy(self, false); }
    static PyObject* deep(PyObject* self, PyObject*, PyObject*) { return Copy(self, true); }
    static PyObject* deep_of_memo(PyObject* self, PyObject*) { return Copy(self, true); }
};

// The copies of a wrapped core object (`wrapper_copy_of`).
template <class T, PyTypeObject* Type>
using CopyMethods = ShallowOrDeepCopies<wrapper_copy_of<T, Type>>;

#define KELVARA_COPY_METHODS(T, type, copy_doc)                                                           \
    {"copy", KELVARA_METHOD((kelvara::CopyMethods<T, &type>::copy)), METH_VARARGS | METH_KEYWORDS, copy_doc}, \
        {"__copy__", (kelvara::CopyMethods<T, &type>::shallow), METH_NOARGS, "Shallow copy."},              \
        {"__deepcopy__", KELVARA_METHOD((kelvara::CopyMethods<T, &type>::deep)), METH_VARARGS | METH_KEYWORDS, \
         "Deep copy."}

// `copy()`, `__copy__()` and `__deepcopy__(*args, **kwargs)` of a type with one kind of copy: all
// three are `Copy(self)` (a METH_NOARGS function), the arguments of `__deepcopy__` not consulted.
template <PyCFunction Copy>
PyObject* copy_ignoring_arguments(PyObject* self, PyObject*, PyObject*) {
    return Copy(self, nullptr);
}

#define KELVARA_ONE_COPY_METHODS(copy_function, copy_doc)                                                    \
    {"copy", copy_function, METH_NOARGS, copy_doc}, {"__copy__", copy_function, METH_NOARGS, nullptr},       \
        {"__deepcopy__", KELVARA_METHOD(kelvara::copy_ignoring_arguments<copy_function>),                    \
         METH_VARARGS | METH_KEYWORDS, nullptr}

// One method table of several, in order; each given table ends with a null entry, and so does
// the result. Types whose methods live in several files keep the result for the process's life.
std::vector<PyMethodDef> joined_methods(std::initializer_list<const PyMethodDef*> tables);

// What a type object is made of; `make_type` builds it. Null slots of a wrapper type take the
// shared wrapper behaviour (allocation, deallocation, the core object's text forms); null slots
// of other types (Config, _Iterator) are left to the interpreter. In declaration order, for
// designated initialisers:
//   PyTypeObject thing_type = make_type({.name = "kelvara.Thing", .doc = thing_doc,
//                                        .compare = thing_richcompare, .methods = thing_methods,
//                                        .getset = thing_getset, .init = thing_init});
struct TypeSpec {
    const char* name;
    const char* doc = nullptr;
    unsigned long flags = Py_TPFLAGS_DEFAULT;
    // Equality of two instances; a type with one is unhashable (wrappers compare by content).
    richcmpfunc compare = nullptr;
    PyMethodDef* methods = nullptr;
    PyGetSetDef* getset = nullptr;
    initproc init = nullptr;
    newfunc new_object = nullptr;
    destructor dealloc = nullptr;
    reprfunc repr = nullptr;
    reprfunc str = nullptr;
    // Offset of the vectorcall pointer in the instance; non-zero makes instances callable.
    Py_ssize_t vectorcall_offset = 0;
    PyMappingMethods* mapping = nullptr;
    getattrofunc getattro = nullptr;
    setattrofunc setattro = nullptr;
    getiterfunc iter = nullptr;
    iternextfunc iternext = nullptr;
    PyNumberMethods* number = nullptr;
    // The type's own call in vector form (tp_vectorcall), taking the place of tp_new and tp_init
    // when the type is called.
    vectorcallfunc construct = nullptr;
    // The references an instance holds, for the cycle collector: a type with these is collected
    // (Py_TPFLAGS_HAVE_GC) and its instances are freed with PyObject_GC_Del.
    traverseproc traverse = nullptr;
    inquiry clear = nullptr;
};

// Instances laid out as a wrapper: WrapperObject itself, or a WrapperObject followed by fields of
// the type's own that `construct_fields` sets up and `destroy_fields` tears down.
template <class Object>
concept WrapperLayout = std::is_same_v<Object, WrapperObject> || requires(Object& object) {
    object.construct_fields();
    object.destroy_fields();
};

// The type object described by `spec`, with instances of `basic_size` bytes, as given.
PyTypeObject build_type(const TypeSpec& spec, Py_ssize_t basic_size);

// The type object of instances laid out as `Object` (its size is the basic size).
template <class Object = WrapperObject>
PyTypeObject make_type(TypeSpec spec) {
    if constexpr (WrapperLayout<Object>) {
        if (!spec.new_object) spec.new_object = wrapper_new<Object>;
        if (!spec.dealloc) spec.dealloc = wrapper_dealloc<Object>;
        if (!spec.repr) spec.repr = wrapper_repr;
        if (!spec.str) spec.str = wrapper_str;
    }
    return build_type(spec, static_cast<Py_ssize_t>(sizeof(Object)));
}

// Parses an RFC 4122 id text (optional braces, optional dashes at the standard places).
bool parse_id_text(const char* text, velt::ObjectId& id);

}  // namespace kelvara
