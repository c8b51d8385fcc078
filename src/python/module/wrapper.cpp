/*
 * Implements the behaviour that wrapper types share: tying a Python object to its core object,
 * building type objects, and the common id, properties, text and comparison slots. The tie runs
 * both ways: the wrapper owns a share of the core, while the core holds a plain pointer back
 * without a reference, so wrapping the same core again finds the live wrapper. Slots first check
 * that a core is attached, because allocation alone leaves the wrapper empty until something
 * attaches one.
 */
#include "python/module/wrapper.h"

#include <cstring>

#include "base/properties.h"
#include "python/base/properties_type.h"
#include "python/module/converters.h"

namespace kelvara {

const char properties_attribute_doc[] = "Properties: Object properties.";

std::atomic<uint64_t> change_count{0};

// The old core is let go first, so its back pointer does not keep naming this wrapper. Taking the
// share by value keeps the core alive even when it is the one already attached. The back pointer
// is set before the move, which empties `core`.
void wrapper_attach(PyObject* self, std::shared_ptr<velt::BaseType> core) {
    note_possible_change();
    wrapper_detach(self);
    core->python_object = self;
    reinterpret_cast<WrapperObject*>(self)->core = std::move(core);
}

void wrapper_detach(PyObject* self) {
    auto& core = reinterpret_cast<WrapperObject*>(self)->core;
    if (!core) return;
    // Another wrapper may have been attached to the same core since; its back pointer must survive
    // this one's end.
    if (core->python_object == self) core->python_object = nullptr;
    core.reset();
}

PyObject* wrap_core(const std::shared_ptr<velt::BaseType>& core, PyTypeObject* type) {
    // The back pointer owns nothing, so the caller gets a new reference of its own. `type` matters
    // only when no wrapper exists yet.
    if (core->python_object) {
        Py_INCREF(core->python_object);
        return core->python_object;
    }
    // The type's own allocation, so that fields beyond the shared pointer are set up too; the
    // initialiser does not run.
    PyRef no_arguments(PyTuple_New(0));
    if (!no_arguments) return nullptr;
    PyObject* self = type->tp_new(type, no_arguments.get(), nullptr);
    if (!self) return nullptr;
    wrapper_attach(self, core);
    return self;
}

PyTypeObject build_type(const TypeSpec& spec, Py_ssize_t basic_size) {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = spec.name;
    type.tp_doc = spec.doc;
    type.tp_basicsize = basic_size;
    type.tp_flags = spec.flags;
    type.tp_new = spec.new_object;
    type.tp_init = spec.init;
    type.tp_dealloc = spec.dealloc;
    type.tp_repr = spec.repr;
    type.tp_str = spec.str;
    type.tp_richcompare = spec.compare;
    if (spec.compare) type.tp_hash = PyObject_HashNotImplemented;
    type.tp_methods = spec.methods;
    type.tp_getset = spec.getset;
    // Zero can stand for "none" because offset 0 lies in the object header, never at a field of
    // the type.
    if (spec.vectorcall_offset) {
        type.tp_vectorcall_offset = spec.vectorcall_offset;
        type.tp_call = PyVectorcall_Call;
        type.tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
    }
    type.tp_as_mapping = spec.mapping;
    type.tp_getattro = spec.getattro;
    type.tp_setattro = spec.setattro;
    type.tp_iter = spec.iter;
    type.tp_iternext = spec.iternext;
    type.tp_as_number = spec.number;
    type.tp_vectorcall = spec.construct;
    // The flag makes the default allocator put a collector header before each instance, so the
    // memory must be freed by the matching PyObject_GC_Del. A `clear` given without `traverse` is
    // ignored.
    if (spec.traverse) {
        type.tp_flags |= Py_TPFLAGS_HAVE_GC;
        type.tp_traverse = spec.traverse;
        type.tp_clear = spec.clear;
        type.tp_free = PyObject_GC_Del;
    }
    return type;
}

std::vector<PyMethodDef> joined_methods(std::initializer_list<const PyMethodDef*> tables) {
    std::vector<PyMethodDef> entries;
    for (const PyMethodDef* table : tables)
        for (const PyMethodDef* m = table; m->ml_name; ++m) entries.push_back(*m);
    entries.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    return entries;
}

bool refuse_delete(PyObject* value, const char* name) {
    if (value) return false;
    if (name)
        PyErr_Format(PyExc_TypeError, "Cannot delete the '%s' attribute.", name);
    else
        PyErr_SetString(PyExc_TypeError, "Cannot delete this attribute.");
    return true;
}

bool check_initialized(PyObject* self) {
    // Counted even if the check then fails or the caller only reads; an extra count merely makes
    // stamped results look out of date.
    note_possible_change();
    if (reinterpret_cast<WrapperObject*>(self)->core) return true;
    PyErr_Format(PyExc_RuntimeError, "'%s' object is not initialized.", Py_TYPE(self)->tp_name);
    return false;
}

PyObject* wrapper_get_id(PyObject* self, void*) {
    velt::BaseType* core = self_core<velt::BaseType>(self);
    if (!core) return nullptr;
    KELVARA_TRY
    std::string text = velt::id_to_text(core->object_id());
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    KELVARA_CATCH(nullptr)
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Reads 32 hex digits, two to a byte. On failure `id` may be partly written, so callers must use
// it only after a true result.
bool parse_id_text(const char* text, velt::ObjectId& id) {
    const char* p = text;
    bool braces = *p == '{';
    if (braces) ++p;
    bool dashes = false;
    for (int digit = 0; digit < 32; ++digit) {
        // The character after the first 8 digits settles the form: a dash there makes dashes
        // compulsory before digits 12, 16 and 20 too, and without it a later dash fails as a
        // non-hex character.
        if (digit == 8) dashes = *p == '-';
        if (dashes && (digit == 8 || digit == 12 || digit == 16 || digit == 20)) {
            if (*p != '-') return false;
            ++p;
        }
        int value = hex_value(*p);
        // The terminating NUL is no hex digit either, so a short text ends here and is not read
        // past its end.
        if (value < 0) return false;
        ++p;
        // The even digit is the high half and overwrites the byte, the odd one fills the low half:
        // "3f" gives 0x30, then 0x3f.
        if (digit % 2 == 0)
            id[digit / 2] = static_cast<uint8_t>(value << 4);
        else
            id[digit / 2] |= static_cast<uint8_t>(value);
    }
    if (braces) {
        if (*p != '}') return false;
        ++p;
    }
    return *p == '\0';
}

int wrapper_set_id(PyObject* self, PyObject* value, void*) {
    if (!check_initialized(self)) return -1;
    if (refuse_delete(value, "_id")) return -1;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) {
        if (!PyUnicode_Check(value)) return -1;  // the interpreter's TypeError
        PyErr_Clear();  // a str without a UTF-8 form (a lone surrogate) is no id text either
    }
    // Parsed into a local, so a malformed text leaves the object's id as it was.
    velt::ObjectId id{};
    // Every character counts: a NUL character inside the text is refused like any other stray one.
    if (!text || std::strlen(text) != static_cast<size_t>(size) || !parse_id_text(text, id)) {
        PyErr_SetString(PyExc_RuntimeError, "invalid uuid string");
        return -1;
    }
    core_of<velt::BaseType>(self)->set_id(id);
    return 0;
}

PyObject* wrapper_get_properties(PyObject* self, void*) {
    if (!check_initialized(self)) return nullptr;
    KELVARA_TRY
    velt::BaseType* core = core_of<velt::BaseType>(self);
    core->ensure_properties();
    return wrap_properties(core->properties);
    KELVARA_CATCH(nullptr)
}

int wrapper_set_properties(PyObject* self, PyObject* value, void*) {
    if (!check_initialized(self)) return -1;
    if (refuse_delete(value, "properties")) return -1;
    if (!PyObject_TypeCheck(value, &properties_type)) {
        PyErr_SetString(PyExc_TypeError, "Value must be an instance of 'Properties'.");
        return -1;
    }
    KELVARA_TRY
    velt::Properties& own = core_of<velt::BaseType>(self)->ensure_properties();
    velt::Properties* given = properties_core(value);
    if (!given) return -1;
    // The object keeps its own Properties and takes only the entries of the given one. Assigning
    // an object's properties to itself needs no copy.
    if (given != &own) own.entries = given->entries;
    return 0;
    KELVARA_CATCH(-1)
}

namespace {
PyObject* text_form(PyObject* self, bool repr) {
    if (!check_initialized(self)) return nullptr;
    KELVARA_TRY
    std::string text = core_of<velt::BaseType>(self)->to_string(repr);
    // Texts that include Python-backed parts (media) leave the error of a failed part pending.
    if (PyErr_Occurred()) return nullptr;
    return text_object(text);
    KELVARA_CATCH(nullptr)
}
}  // namespace

PyObject* wrapper_str(PyObject* self) { return text_form(self, false); }
PyObject* wrapper_repr(PyObject* self) { return text_form(self, true); }

PyObject* wrapper_richcompare(PyObject* self, PyObject* other, int op, PyTypeObject* type,
                              bool (*equal)(PyObject*, PyObject*)) {
    // NotImplemented lets the interpreter try the other operand's comparison before falling back
    // to its default.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, type)) Py_RETURN_NOTIMPLEMENTED;
    if (!check_initialized(self) || !check_initialized(other)) return nullptr;
    KELVARA_TRY
    bool result = equal(self, other);
    // `equal` can only return a bool, so a Python error raised inside it is noticed here and its
    // result dropped.
    if (PyErr_Occurred()) return nullptr;
    // For equal objects `==` gives true == true, so True, and `!=` gives false == true, so False.
    return PyBool_FromLong((op == Py_EQ) == result);
    KELVARA_CATCH(nullptr)
}

}  // namespace kelvara
