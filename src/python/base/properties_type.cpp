/*
 * Exposes a map from names to value lists as a Python object that answers to attribute access,
 * subscripting, iteration and comparison. Reads by attribute, subscript and `get` meet in
 * `lookup`, and writes and deletions in `store`; both reach the map through `properties_core`,
 * which creates an empty one on first use if the initializer never ran. Iteration works on a
 * copied list of names held by a second small type. The last part registers both types and the
 * functions that write, read and save such an object as a value inside other data.
 */
#include "python/base/properties_type.h"

#include <cstring>

#include "base/type_tag.h"
#include "python/module/converters.h"
#include "python/module/core_value_kinds.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"

namespace kelvara {

namespace {

const char properties_doc[] =
    "Properties(**kwargs)\n\n"
    "Properties container.\n\n"
    "Args:\n"
    "    **kwargs: Properties to set. Sequences of length 1 are replaced by their contents and\n"
    "      strings are stored as bytes in UTF-8.";

const char copy_doc[] = "copy(self)\n\nCreate a copy of these properties.\n\nReturns:\n    Properties: Copy.";
const char keys_doc[] = "keys(self)\n\nReturn the keys for these properties.\n\nReturns:\n    Iterator over the keys.";
const char get_doc[] =
    "get(self, key, default=None)\n\n"
    "Return the value for key if key is in properties, else default.\n\n"
    "Args:\n    key (str): Property name.\n    default: Value returned when the key is missing.\n\n"
    "Returns:\n    Property value or default.";
const char add_gds_property_doc[] =
    "add_gds_property(self, attribute, value)\n\n"
    "Set a property compatible with GDSII layouts.\n\n"
    "GDSII properties are stored under the \"S_GDS_PROPERTY\" key as a non-negative attribute\n"
    "number and a string value. Strings are stored as bytes in UTF-8. GDSII files only carry\n"
    "properties of geometric structures, labels and references, not of components.\n\n"
    "Args:\n    attribute (int): Attribute number.\n    value (str or bytes): Property value.\n\n"
    "Returns:\n    This object.";

velt::Properties* core(PyObject* self) { return properties_core(self); }

// The key bytes of a str, up to its first NUL character.
bool key_bytes(PyObject* key, std::string& out) { return utf8_up_to_nul(key, out); }

// Returns a new reference. A null `fallback` means that a missing key raises KeyError; otherwise
// the fallback, borrowed from the caller, gains a reference and is returned. Callers run this
// inside KELVARA_TRY because building the result may throw.
PyObject* lookup(PyObject* self, const std::string& key, PyObject* fallback) {
    velt::Properties* properties = core(self);
    if (!properties) return nullptr;
    auto found = properties->entries.find(key);
    if (found == properties->entries.end()) {
        if (fallback) {
            Py_INCREF(fallback);
            return fallback;
        }
        PyErr_SetString(PyExc_KeyError, "Key not found in properties.");
        return nullptr;
    }
    return property_list_to_python(found->second);
}

// Shared by item and attribute assignment, following the C slot convention: 0 on success, -1 with
// a Python error set.
int store(PyObject* self, PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "Property keys must be of type 'str'.");
        return -1;
    }
    velt::Properties* properties = core(self);
    if (!properties) return -1;
    std::string name;
    if (!key_bytes(key, name)) return -1;
    // Python passes a null value for `del`. Erasing by name does not require the entry to exist,
    // so deleting an absent key also returns 0.
    if (!value) {
        properties->entries.erase(name);
        return 0;
    }
    // The value is converted in full before the map is touched, so a failed conversion leaves the
    // old entry as it was.
    velt::PropertyList list;
    if (!property_values_from_python(value, list)) return -1;
    properties->entries[name] = std::move(list);
    return 0;
}

// Collects all keywords in a local map and attaches a new core only at the end. If any value fails
// to convert, the object keeps the core it had; if all succeed, a repeated `__init__` replaces the
// earlier entries rather than merging with them.
int properties_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (args && PyTuple_GET_SIZE(args) > 0) {
        PyErr_SetString(PyExc_RuntimeError, "Only keyword arguments are allowed in initializer.");
        return -1;
    }
    KELVARA_TRY
    velt::Properties::Map entries;
    if (kwargs) {
        PyObject* key;
        PyObject* value;
        Py_ssize_t position = 0;
        // PyDict_Next lends its key and value, so neither is released here. Keys that become equal
        // after the cut at NUL overwrite each other, and the last one visited wins.
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            std::string name;
            if (!key_bytes(key, name)) return -1;
            velt::PropertyList list;
            if (!property_values_from_python(value, list)) return -1;
            entries[name] = std::move(list);
        }
    }
    auto fresh = std::make_shared<velt::Properties>();
    fresh->entries = std::move(entries);
    wrapper_attach(self, std::move(fresh));
    return 0;
    KELVARA_CATCH(-1)
}

// Attribute names are str, as for every Python object.
bool check_attribute_name(PyObject* name) {
    if (PyUnicode_Check(name)) return true;
    PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'", Py_TYPE(name)->tp_name);
    return false;
}

// Entries come before real attributes: an entry called "copy" hides the `copy` method. With no
// such entry, `p.copy` first fails in `lookup` with KeyError, which is set aside while the generic
// look-up finds the method, and is then dropped.
PyObject* properties_getattro(PyObject* self, PyObject* name) {
    if (!check_attribute_name(name)) return nullptr;
    KELVARA_TRY
    {
        std::string key;
        if (!key_bytes(name, key)) return nullptr;
        PyObject* found = lookup(self, key, nullptr);
        if (found) return found;
    }
    PyObject *type, *value, *traceback;
    // Fetching also clears the error indicator, which must be empty while PyObject_GenericGetAttr
    // runs. From here on this function owns the three references and must release or restore them
    // on each path.
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* attribute = PyObject_GenericGetAttr(self, name);
    if (attribute) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return attribute;
    }
    // A missing key is a missing attribute: the AttributeError of the generic look-up stands
    // (so hasattr and getattr with a default work). Other failures of the key look-up stand.
    if (type && PyErr_GivenExceptionMatches(type, PyExc_KeyError) && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return nullptr;
    }
    // Reached when the first failure was something other than a missing key, or when the generic
    // look-up failed with something other than AttributeError. The first error is put back, and
    // PyErr_Restore takes over the references.
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return nullptr;
    KELVARA_CATCH(nullptr)
}

// Tries `store` first, so `p.copy = 1` creates an entry named "copy" and leaves the type's own
// attributes alone. The generic setter gets its turn only when `store` fails, for instance on a
// value that cannot become a property list.
int properties_setattro(PyObject* self, PyObject* name, PyObject* value) {
    if (!check_attribute_name(name)) return -1;
    KELVARA_TRY
    if (store(self, name, value) == 0) return 0;
    PyObject *type, *error, *traceback;
    PyErr_Fetch(&type, &error, &traceback);
    if (PyObject_GenericSetAttr(self, name, value) == 0) {
        Py_XDECREF(type);
        Py_XDECREF(error);
        Py_XDECREF(traceback);
        return 0;
    }
    // When both ways fail, the caller sees the error from `store`, which tells why the value or
    // key was refused, and not the one from the generic setter.
    PyErr_Clear();
    PyErr_Restore(type, error, traceback);
    return -1;
    KELVARA_CATCH(-1)
}

// The type is checked here because `lookup` takes bytes that are already converted; item
// assignment leaves the same check to `store`.
PyObject* properties_subscript(PyObject* self, PyObject* key) {
    if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "Property keys must be of type 'str'.");
        return nullptr;
    }
    KELVARA_TRY
    std::string name;
    if (!key_bytes(key, name)) return nullptr;
    return lookup(self, name, nullptr);
    KELVARA_CATCH(nullptr)
}

int properties_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    KELVARA_TRY
    return store(self, key, value);
    KELVARA_CATCH(-1)
}

// A length of -1 signals a pending exception, which `properties_core` has set by the time it
// returns null.
Py_ssize_t properties_length(PyObject* self) {
    velt::Properties* properties = core(self);
    return properties ? static_cast<Py_ssize_t>(properties->entries.size()) : -1;
}

// Copies the names out first, so entries may be added or removed while the iterator is in use; it
// goes on giving the names present at the time of the call.
PyObject* properties_keys(PyObject* self, PyObject*) {
    velt::Properties* properties = core(self);
    if (!properties) return nullptr;
    KELVARA_TRY
    std::vector<std::string> keys;
    keys.reserve(properties->entries.size());
    for (const auto& entry : properties->entries) keys.push_back(entry.first);
    return make_text_iterator(std::move(keys));
    KELVARA_CATCH(nullptr)
}

PyObject* properties_get(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"key", "default", nullptr};
    const char* key = nullptr;
    // With None as the default fallback, `lookup` never gets a null one from here, so a missing
    // key does not raise. The "s" format refuses a str with an embedded NUL, whereas subscripting
    // cuts it there.
    PyObject* fallback = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|O:get", const_cast<char**>(keywords), &key,
                                     &fallback))
        return nullptr;
    KELVARA_TRY
    return lookup(self, key, fallback);
    KELVARA_CATCH(nullptr)
}

PyObject* properties_copy(PyObject* self, PyObject*) {
    velt::Properties* properties = core(self);
    if (!properties) return nullptr;
    KELVARA_TRY
    return wrap_properties(velt::Properties::copy(*properties));
    KELVARA_CATCH(nullptr)
}

// Returns the object itself with a new reference, so calls can be chained.
PyObject* properties_add_gds(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"attribute", "value", nullptr};
    long long attribute = 0;
    PyObject* value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "LO:add_gds_property",
                                     const_cast<char**>(keywords), &attribute, &value))
        return nullptr;
    if (attribute < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'attribute' cannot be negative.");
        return nullptr;
    }
    KELVARA_TRY
    std::string bytes;
    // Bytes are taken with their full length, while a str ends at its first NUL: b"a\0b" stores
    // three bytes and "a\0b" stores one.
    if (PyBytes_Check(value)) {
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(value, &data, &size) < 0) return nullptr;
        bytes.assign(data, static_cast<size_t>(size));
    } else if (PyUnicode_Check(value)) {
        if (!key_bytes(value, bytes)) return nullptr;
    } else {
        PyErr_SetString(PyExc_TypeError, "Argument 'value' must be a str or bytes instance.");
        return nullptr;
    }
    // Called for its effect as well as its result: it fills an empty slot, so the shared pointer
    // taken from that slot below is not null.
    if (!core(self)) return nullptr;
    auto& slot = reinterpret_cast<WrapperObject*>(self)->core;
    auto properties = std::static_pointer_cast<velt::Properties>(slot);
    velt::properties_add_gds_property(properties, attribute, std::move(bytes));
    Py_INCREF(self);
    return self;
    KELVARA_CATCH(nullptr)
}

// Dereferences both cores without a check, and so relies on `properties_richcompare` having
// obtained them first.
bool properties_equal(PyObject* a, PyObject* b) { return *core(a) == *core(b); }

// Both cores are fetched up front, where a failure to create one can still be returned as an
// error. The type check on `other` must come first, since `core` casts without looking at the
// type.
PyObject* properties_richcompare(PyObject* self, PyObject* other, int op) {
    if (!core(self)) return nullptr;
    if (PyObject_TypeCheck(other, &properties_type) && !core(other)) return nullptr;
    return wrapper_richcompare(self, other, op, &properties_type, properties_equal);
}

PyObject* properties_text(PyObject* self, bool repr) {
    velt::Properties* properties = core(self);
    if (!properties) return nullptr;
    KELVARA_TRY
    std::string text = properties->to_string(repr);
    return utf8_to_python(text);
    KELVARA_CATCH(nullptr)
}
PyObject* properties_str(PyObject* self) { return properties_text(self, false); }
PyObject* properties_repr(PyObject* self) { return properties_text(self, true); }

PyMethodDef properties_methods[] = {
    KELVARA_ONE_COPY_METHODS(properties_copy,
                             copy_doc),
    {"keys", properties_keys, METH_NOARGS, keys_doc},
    {"get", KELVARA_METHOD(properties_get), METH_VARARGS | METH_KEYWORDS, get_doc},
    {"add_gds_property", KELVARA_METHOD(properties_add_gds), METH_VARARGS | METH_KEYWORDS,
     add_gds_property_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyMappingMethods properties_mapping = {properties_length, properties_subscript,
                                       properties_ass_subscript};

// _Iterator: an independent snapshot of texts.
struct IteratorObject {
    PyObject_HEAD
    uint64_t position;
    std::vector<std::string>* items;
};

PyObject* iterator_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* iterator = reinterpret_cast<IteratorObject*>(self);
    iterator->position = 0;
    iterator->items = new (std::nothrow) std::vector<std::string>();
    if (!iterator->items) {
        // Dropping the only reference runs `iterator_dealloc`, where deleting the null `items`
        // does nothing.
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return self;
}

// Runs when Python code calls the type, so an iterator made that way is empty.
// `make_text_iterator` bypasses it, and calling `__init__` on a filled iterator empties it.
int iterator_init(PyObject* self, PyObject*, PyObject*) {
    auto* iterator = reinterpret_cast<IteratorObject*>(self);
    iterator->items->clear();
    iterator->position = 0;
    return 0;
}

void iterator_dealloc(PyObject* self) {
    delete reinterpret_cast<IteratorObject*>(self)->items;
    Py_TYPE(self)->tp_free(self);
}

PyObject* iterator_next(PyObject* self) {
    auto* iterator = reinterpret_cast<IteratorObject*>(self);
    // The position stays at the end, so an exhausted iterator keeps reporting that it is finished.
    if (iterator->position >= iterator->items->size()) return nullptr;  // StopIteration
    // The position advances before the conversion, so a name that fails to convert is not tried
    // again by the next call. Below, strnlen stops at the first NUL but never reads past the
    // stored size.
    const std::string& item = (*iterator->items)[iterator->position++];
    // Names read from layout files may not be UTF-8: they show as their Latin-1 characters.
    return name_to_python(std::string_view(item.data(), strnlen(item.data(), item.size())));
}

PyObject* iterator_text(PyObject*) { return PyUnicode_FromString("Iterator"); }

PyObject* properties_iter(PyObject* self) { return properties_keys(self, nullptr); }

}  // namespace

PyTypeObject properties_type = make_type({
    .name = "kelvara.Properties",
    .doc = properties_doc,
    .compare = properties_richcompare,
    .methods = properties_methods,
    .init = properties_init,
    .repr = properties_repr,
    .str = properties_str,
    .mapping = &properties_mapping,
    .getattro = properties_getattro,
    .setattro = properties_setattro,
    .iter = properties_iter,
});

PyTypeObject iterator_type = make_type<IteratorObject>({
    .name = "extension._Iterator",
    .init = iterator_init,
    .new_object = iterator_new,
    .dealloc = iterator_dealloc,
    .repr = iterator_text,
    .str = iterator_text,
    .iter = PyObject_SelfIter,
    .iternext = iterator_next,
});

namespace {

// Value kind: a bag is stored inline; an uninitialised object stands for an empty bag.
std::shared_ptr<velt::Properties> properties_share(PyObject* object) {
    if (!properties_core(object)) return nullptr;
    return share_of<velt::Properties>(object);
}

uint64_t properties_write(velt::KvxStream& stream, PyObject* object, bool is_explicit,
                          velt::ErrorHandler& error) {
    auto properties = properties_share(object);
    return properties ? stream.write_object(properties, error, is_explicit) : 0;
}

PyObject* properties_read(velt::KvxStream& stream, uint64_t location, velt::ErrorHandler& error) {
    // The level is remembered so that a null result can be told apart: unchanged and with no
    // Python error pending, it means an empty bag; otherwise reading failed and null is passed on.
    int level = error.level;
    auto properties = stream.read_object<velt::Properties>(location, error, true, "Properties");
    // An empty bag is stored as a record without entries, which its reader gives as none.
    if (!properties && error.level == level && !PyErr_Occurred()) {
        properties = std::make_shared<velt::Properties>();
        // The substitute was made here and not by the reader, so its object and type tag are
        // entered in the table by hand under the same location.
        auto& entry = stream.location_table[location];
        entry.object = properties;
        entry.type = velt::PropertiesTag;
    }
    return properties ? wrap_properties(properties) : nullptr;
}

nlohmann::json properties_json(velt::Store&, PyObject* object, velt::ErrorHandler&) {
    auto properties = properties_share(object);
    if (!properties) return nlohmann::json(nullptr);
    return velt::Properties::to_json(*properties);
}

PyObject* properties_from_json(velt::Store&, const nlohmann::json& value, velt::ErrorHandler& error) {
    auto properties = velt::Properties::from_json(value, error);
    return properties ? wrap_properties(properties) : nullptr;
}

std::string properties_save(velt::Store& store, PyObject* object, bool top,
                            velt::ErrorHandler& error) {
    auto properties = properties_share(object);
    if (!properties) return {};
    return store.save_object_with(
        properties, top,
        [](const std::shared_ptr<velt::Properties>& p, velt::Store&, velt::ErrorHandler&) {
            return velt::Properties::to_json(*p);
        },
        error);
}

PyObject* properties_to_python(const std::shared_ptr<velt::BaseType>& core) {
    return wrap_properties(std::static_pointer_cast<velt::Properties>(core));
}

// These objects register the types and the value kind from their constructors, during static
// initialisation, so nothing in this file calls them by name.
TypeRegistrar register_properties({type_order::Properties, "Properties", &properties_type, true, nullptr});
TypeRegistrar register_iterator({type_order::Iterator, "_Iterator", &iterator_type, true, nullptr});
CoreValueKindRegistrar register_properties_value({value_order::Properties, &properties_type, velt::PropertiesTag,
                                                  "Properties", false, properties_write, properties_read,
                                                  properties_json, properties_from_json, properties_save,
                                                  properties_to_python});

}  // namespace

// Takes the list by value and moves it over the empty vector that `iterator_new` allocated, so a
// caller that moves its list in pays for no copy of the texts.
PyObject* make_text_iterator(std::vector<std::string> items) {
    PyObject* self = iterator_new(&iterator_type, nullptr, nullptr);
    if (!self) return nullptr;
    *reinterpret_cast<IteratorObject*>(self)->items = std::move(items);
    return self;
}

PyObject* wrap_properties(const std::shared_ptr<velt::Properties>& properties) {
    return wrap(properties, &properties_type);
}

// The pointer is borrowed from the wrapper's slot, so it must not be kept once the slot may have
// been given another core. The cast is unchecked: `self` has to be a Properties object.
velt::Properties* properties_core(PyObject* self) {
    // Held by reference so that the return below sees the core that `wrapper_attach` has just put
    // in.
    auto& slot = reinterpret_cast<WrapperObject*>(self)->core;
    if (!slot) {
        // Made through __new__ alone: give it an empty bag of its own.
        try {
            wrapper_attach(self, std::make_shared<velt::Properties>());
        } catch (...) {
            set_exception_from_current();
            return nullptr;
        }
    }
    return static_cast<velt::Properties*>(slot.get());
}

}  // namespace kelvara
