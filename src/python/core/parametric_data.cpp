// PyParametricData: the function name, keyword arguments and random variables of a parametric
// owner as Python objects, with their records, copy and equality, and the owners' attributes.
#include "python/core/parametric_data.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/kvx_stream.h"
#include "base/store.h"
#include "base/varint.h"
#include "core/config.h"
#include "python/core/py_native.h"
#include "python/core/random_variable_type.h"
#include "python/module/converters.h"
#include "python/module/core_value_kinds.h"
#include "python/module/deepcopy_memo.h"
#include "python/module/wrapper.h"
#include "python/technology/media_type.h"
#include "store/kvx_container.h"

namespace kelvara {

namespace {

using nlohmann::json;

// The table is a function-local static, so it is constructed on the first call, whichever
// translation unit registers first. register_parametric_owner keeps it sorted by order, which
// parametric_slot relies on.
std::vector<ParametricOwner>& owners() {
    static std::vector<ParametricOwner> table;
    return table;
}

// Takes ownership of `object` (which may be null) into `slot`.
void set_owned(PyObject*& slot, PyObject* object) {
    // The slot gets its new value before the old reference is dropped, because dropping it can run
    // Python code such as a finalizer, and that code must find the slot holding the new object.
    PyObject* old = slot;
    slot = object;
    release_owned(old);
}

// The count is raised before set_owned lowers the old one, so storing the object already in the
// slot cannot free it. A null object clears the slot.
void set_shared(PyObject*& slot, PyObject* object) {
    Py_XINCREF(object);
    set_owned(slot, object);
}

// Null when the item has no core object or the core is not a PyRandomVariable, so callers must
// test the result.
PyRandomVariable* variable_of(PyObject* item) {
    return dynamic_cast<PyRandomVariable*>(core_of<velt::RandomVariable>(item));
}

// The stored list for a `random_variables` value: a new list of its RandomVariable items with
// their parents cleared, or null (absent) for None, an empty iterable or an error (pending).
PyObject* variables_from(PyObject* value) {
    // Absence is not an error here. Since null also stands for failure, callers have to ask
    // PyErr_Occurred which of the two they got.
    if (!value || value == Py_None) return nullptr;
    PyRef iterator(PyObject_GetIter(value));
    if (!iterator) {
        // This replaces the error PyObject_GetIter left, so the user sees the attribute's name.
        PyErr_SetString(PyExc_TypeError,
                        "Value assigned to 'random_variables' must be an iterable of RandomVariable instances.");
        return nullptr;
    }
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    // PyIter_Next returns null both at the end and when the iterator raises. The test after the
    // loop tells the two apart.
    while (PyRef item{PyIter_Next(iterator.get())}) {
        if (!PyObject_TypeCheck(item.get(), &random_variable_type)) {
            PyErr_SetString(PyExc_TypeError, "Items in 'random_variables' must be instances of RandomVariable.");
            return nullptr;
        }
        // random_variables_get sets the parent again when the list is next read through an owner.
        if (PyRandomVariable* variable = variable_of(item.get())) set_owned(variable->parent, nullptr);
        if (PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    // A generator that raises halfway ends here with its error pending, and the partial list is
    // released by its PyRef.
    if (PyErr_Occurred() || PyList_GET_SIZE(list.get()) == 0) return nullptr;
    return list.release();
}

// Writes one Python value as a value record.
bool write_value(velt::ByteBuffer& out, velt::KvxStream& stream, PyObject* value, velt::ErrorHandler& error) {
    return make_native(value)->write(out, stream, error);
}

// Reads one value record; a new reference, or null.
PyObject* read_value(velt::KvxStream& stream, velt::ErrorHandler& error) {
    if (!velt::config.native_prototype) return set_unrecognized_data();
    return native_held_object(velt::config.native_prototype->read(stream, error));
}

// The value of a JSON native form; a new reference, or null.
PyObject* parametric_value_from_json(const json& value, velt::Store& store, velt::ErrorHandler& error) {
    if (!velt::config.native_prototype) return set_unrecognized_data();
    return native_held_object(velt::config.native_prototype->from_json(value, store, error));
}

// True for the JSON forms of absent keyword arguments or random variables.
bool absent_json(const json& value) {
    // Both writers below return [] for a missing value, so [] has to read back as absent. An empty
    // kwargs dict is written as [] too and therefore also comes back as absent. A scalar such as 0
    // is not absent and goes on to the loader.
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

// Python == of two optional objects; an error counts as unequal and is cleared.
bool python_equal(PyObject* a, PyObject* b) {
    // With at least one null this compares pointers: two nulls are equal, a null and an object are
    // not. Past this point, identical objects count as equal without their __eq__ being called.
    if (!a || !b) return a == b;
    int result = PyObject_RichCompareBool(a, b, Py_EQ);
    if (result < 0) PyErr_Clear();
    return result > 0;
}

// The native bytes of a stream holding `value` alone (no tables, no configuration).
std::string value_bytes(PyObject* value, velt::ErrorHandler& error) {
    std::shared_ptr<velt::Native> native = make_native(value);
    return velt::kvx_bytes(native, false, false, error);
}

// Gives an array of [name, value] pairs in the order the dict is walked, where a json object would
// sort its keys: names "b", "a" stay in that order. `ok` is only ever set to false, so the caller
// must start it as true.
json kwargs_json(PyObject* kwargs, velt::Store& store, velt::ErrorHandler& error, bool& ok) {
    json array = json::array();
    if (!kwargs) return array;
    if (!for_each_dict_item(kwargs, [&](PyObject* key, PyObject* item) {
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "'parametric_kwargs' keys must be str.");
                return false;
            }
            Py_ssize_t size = 0;
            // The text belongs to the key object and needs no release. It is null, with an error
            // pending, for a string that has no UTF-8 form, such as a lone surrogate.
            const char* text = PyUnicode_AsUTF8AndSize(key, &size);
            json value;
            if (!text || !make_native(item)->to_json(value, store, error)) return false;
            // The name ends at its first NUL, as in the other records: a five-character key
            // "ab\0cd" is written as "ab".
            array.push_back(
                json::array({std::string(text, strnlen(text, static_cast<size_t>(size))), std::move(value)}));
            return true;
        }))
        ok = false;
    return array;
}

// Gives an array with one entry per variable in list order. It follows the same `ok` convention as
// kwargs_json.
json variables_json(PyObject* variables, velt::Store& store, velt::ErrorHandler& error, bool& ok) {
    json array = json::array();
    if (!variables) return array;
    // A list is copied into a tuple first, so Python code run while an item is rendered cannot
    // shift or free the items still to come.
    PyRef items(PySequence_Tuple(variables));
    if (!items) {
        ok = false;
        return array;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        // The items were checked when the list was stored, but random_variables_get hands out that
        // same list and Python code may have changed it since.
        if (!PyObject_TypeCheck(item, &random_variable_type) || !core_of<velt::RandomVariable>(item)) {
            PyErr_SetString(PyExc_TypeError, "'random_variables' items must be RandomVariable instances.");
            ok = false;
            return array;
        }
        array.push_back(velt::RandomVariable::to_json(*core_of<velt::RandomVariable>(item), store, error));
    }
    return array;
}

// The kwargs dict of a non-empty JSON "kwargs" member; a new reference, or null.
PyObject* kwargs_from_json(const json& value, velt::Store& store, velt::ErrorHandler& error) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    // PyDict_SetItem takes its own references, so both PyRefs can release theirs. When two names
    // are equal once cut at a NUL, the later value replaces the earlier one.
    auto insert = [&](const std::string& key, const json& item) {
        PyRef name(text_before_nul(key));
        if (!name) return false;
        PyRef object(parametric_value_from_json(item, store, error));
        return object && PyDict_SetItem(dict.get(), name.get(), object.get()) == 0;
    };
    // Two forms are accepted: an object of name to value, and the array of pairs that kwargs_json
    // writes. Only the array keeps the written order.
    if (value.is_object()) {
        for (const auto& [key, item] : value.items())
            if (!insert(key, item)) return nullptr;
    } else {
        // An entry with fewer than two elements, or with a name that is not a string, makes the
        // json library throw. The exception leaves through this function and the dict is released
        // on the way.
        for (const json& entry : value)
            if (!insert(entry.at(0).get_ref<const std::string&>(), entry.at(1))) return nullptr;
    }
    return dict.release();
}

// The list of a non-empty JSON "random_variables" member; a new reference, or null.
PyObject* variables_from_json(const json& value, velt::Store& store, velt::ErrorHandler& error) {
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const json& item : value) {
        auto variable = velt::RandomVariable::from_json(item, store, error);
        // The cast also yields null for a null result, so this one test covers a failed read and a
        // variable of another implementation.
        if (!std::dynamic_pointer_cast<PyRandomVariable>(variable)) return nullptr;
        PyRef object(wrap_random_variable(variable));
        if (!object || PyList_Append(list.get(), object.get()) < 0) return nullptr;
    }
    return list.release();
}

// The result is borrowed and valid only while the shared_ptr's object lives. It is null for an
// empty pointer or another ParametricData implementation.
PyParametricData* data_of(const std::shared_ptr<velt::ParametricData>& data) {
    return dynamic_cast<PyParametricData*>(data.get());
}

}  // namespace

// PyParametricData --------------------------------------------------------------------------

std::string PyParametricData::function_name() const {
    // An empty result stands for a missing name as well as an empty one. Callers that must tell
    // them apart look at function_name_object.
    if (!function_name_object || !PyUnicode_Check(function_name_object)) return {};
    std::string name;
    utf8_up_to_nul(function_name_object, name);  // a conversion error stays pending
    return name;
}

std::shared_ptr<velt::ParametricData> PyParametricData::deep_copy(bool deep, velt::CopyContext& context) const {
    auto copy = std::make_shared<PyParametricData>();
    // A str is immutable, so even a deep copy can share the name.
    set_shared(copy->function_name_object, function_name_object);
    // A shallow copy holds the same dict and list objects, so a change made in place through one
    // owner shows in the other.
    if (!deep) {
        set_shared(copy->kwargs, kwargs);
        set_shared(copy->random_variables, random_variables);
        return copy;
    }
    // Python code run by the first deep copy may replace the other value on the source, which
    // would free it: both are held for the whole copy.
    const PyRef sources[2] = {PyRef::borrow(kwargs), PyRef::borrow(random_variables)};
    PyObject** targets[2] = {&copy->kwargs, &copy->random_variables};
    // Both values are copied with the same context, keyword arguments first. A failure in either
    // gives up the whole copy, and an error left pending counts as a failure even when an object
    // came back.
    for (int i = 0; i < 2; ++i) {
        if (!sources[i]) continue;
        PyObject* copied = deepcopy_with_memo(sources[i].get(), context);
        if (!copied) return nullptr;
        set_owned(*targets[i], copied);
        if (PyErr_Occurred()) return nullptr;
    }
    return copy;
}

// Rendering failures count as unequal and are kept out of the caller's handler.
bool PyParametricData::equals(const std::shared_ptr<velt::ParametricData>& other, velt::ErrorHandler&) const {
    const PyParametricData* that = data_of(other);
    if (!that) return false;
    if (!python_equal(function_name_object, that->function_name_object)) return false;
    // Presence must match before contents are looked at, so missing keyword arguments differ from
    // a stored empty dict, although the getter shows {} for both.
    if (!kwargs != !that->kwargs) return false;
    if (kwargs) {
        // Keyword arguments are compared by their rendered bytes and not with Python ==, so a
        // value whose == yields an array, as numpy's does, needs no truth value here.
        velt::ErrorHandler ignored;
        const MediaBytesForComparison cached_media;
        std::string mine = value_bytes(kwargs, ignored);
        bool failed = PyErr_Occurred() != nullptr;
        std::string theirs = value_bytes(that->kwargs, ignored);
        failed = failed || PyErr_Occurred() != nullptr;
        if (failed) PyErr_Clear();
        if (failed || ignored.level == 2 || mine != theirs) return false;
    }
    return python_equal(random_variables, that->random_variables);
}

bool PyParametricData::write_kvx(velt::ByteBuffer& out, velt::KvxStream& stream, velt::ErrorHandler& error) const {
    // One flag byte says which parts follow, in the order name, keyword arguments, random
    // variables. A name and random variables without keyword arguments give 1 | 4 = 5, and
    // read_kvx then skips the middle part. The order here and there must stay the same.
    uint8_t flags = (function_name_object ? 1 : 0) | (kwargs ? 2 : 0) | (random_variables ? 4 : 0);
    velt::write_byte(out, flags);
    if (function_name_object) {
        std::string name;
        // A failure here or below leaves the flag byte and perhaps more in `out`, so the caller
        // cannot use what was written.
        if (!utf8_up_to_nul(function_name_object, name)) return false;
        velt::write_string(out, name);
    }
    if (kwargs && !write_value(out, stream, kwargs, error)) return false;
    if (random_variables && !write_value(out, stream, random_variables, error)) return false;
    return true;
}

std::shared_ptr<velt::ParametricData> PyParametricData::read_kvx(velt::KvxStream& stream,
                                                                  velt::ErrorHandler& error) const {
    // The result is a new object and nothing of this instance is read, which is why a shared
    // prototype can serve for every read.
    auto data = std::make_shared<PyParametricData>();
    uint8_t flags = stream.read_byte();
    // Truncation is tested before the flags are used, since a short stream gives no meaningful
    // byte. Bits other than 1, 2 and 4 are ignored.
    if (stream.truncated(error)) return nullptr;
    if (flags & 1) {
        std::string text = stream.read_string();
        if (stream.truncated(error)) return nullptr;
        PyObject* name = text_before_nul(text);
        if (!name) return nullptr;
        set_owned(data->function_name_object, name);
    }
    if (flags & 2) {
        PyRef value(read_value(stream, error));
        if (!value) return nullptr;
        // A stored None leaves the keyword arguments absent, the same state as a clear flag bit.
        if (value.get() != Py_None) {
            if (!PyDict_Check(value.get())) {
                PyErr_SetString(PyExc_TypeError, "Value assigned to 'parametric_kwargs' must be a dictionary.");
                return nullptr;
            }
            set_owned(data->kwargs, value.release());
        }
    }
    if (flags & 4) {
        PyRef value(read_value(stream, error));
        if (!value) return nullptr;
        // variables_from checks the items and builds a fresh list. Null is a valid outcome for
        // None or an empty list, so only a pending error makes the read fail.
        set_owned(data->random_variables, variables_from(value.get()));
        if (PyErr_Occurred()) return nullptr;
    }
    return data;
}

bool PyParametricData::to_json(nlohmann::json& out, velt::Store& store, velt::ErrorHandler& error) const {
    // Stays JSON null when there is no name, which from_json reads back as unset.
    json function = nullptr;
    if (function_name_object && PyUnicode_Check(function_name_object)) {
        std::string name;
        if (!utf8_up_to_nul(function_name_object, name)) return false;
        function = std::move(name);
    }
    bool ok = true;
    json kwargs_form = kwargs_json(kwargs, store, error, ok);
    if (!ok) return false;
    json variables_form = variables_json(random_variables, store, error, ok);
    if (!ok) return false;
    // `out` is replaced only after both forms are built, so a failure above leaves the caller's
    // value as it was.
    out = json::object();
    out["function"] = std::move(function);
    out["kwargs"] = std::move(kwargs_form);
    out["random_variables"] = std::move(variables_form);
    // An error left pending by rendering turns the call into a failure even if each step reported
    // success.
    return !PyErr_Occurred();
}

std::shared_ptr<velt::ParametricData> PyParametricData::from_json(const nlohmann::json& value, velt::Store& store,
                                                                   velt::ErrorHandler& error) const {
    // All three members must be present, even when empty: at() throws for a missing one.
    const json& function = value.at("function");
    const json& kwargs_form = value.at("kwargs");
    const json& variables_form = value.at("random_variables");
    auto data = std::make_shared<PyParametricData>();
    // Anything but a string, null included, leaves the name unset without an error.
    if (function.is_string()) {
        const std::string& text = function.get_ref<const std::string&>();
        PyObject* name = text_before_nul(text);
        if (!name) return nullptr;
        set_owned(data->function_name_object, name);
    }
    if (!absent_json(kwargs_form)) {
        set_owned(data->kwargs, kwargs_from_json(kwargs_form, store, error));
        // Absent forms were filtered out above, so null can only mean failure here. The random
        // variables below follow the same rule.
        if (!data->kwargs) return nullptr;
    }
    if (!absent_json(variables_form)) {
        set_owned(data->random_variables, variables_from_json(variables_form, store, error));
        if (!data->random_variables) return nullptr;
    }
    return data;
}

// Owners and attributes ---------------------------------------------------------------------

void register_parametric_owner(const ParametricOwner& owner) {
    // The new entry goes after those with an equal order, so ties keep registration order: adding
    // 2 to 1, 2, 3 places it just before the 3. As the first match wins in parametric_slot, an
    // owner type derived from another registered type needs the lower order to be found.
    auto& table = owners();
    auto place = table.begin();
    while (place != table.end() && place->order <= owner.order) ++place;
    table.insert(place, owner);
}

namespace {

// The owner's core slot, or null with a Python error when the object cannot have one.
std::shared_ptr<velt::ParametricData>* parametric_slot(PyObject* owner) {
    // The type check accepts subclasses. Once an entry matches, its slot result is returned as it
    // is, null included, and later entries are not tried.
    for (const ParametricOwner& entry : owners()) {
        if (PyObject_TypeCheck(owner, entry.type)) return entry.slot(owner);
    }
    PyErr_SetString(PyExc_RuntimeError, "Object does not support parametric data.");
    return nullptr;
}

// What the getters read: the owner's PyParametricData when it has one, else null without an
// error. Nothing is installed, so reading an attribute never changes what the owner writes.
std::shared_ptr<PyParametricData> peek_parametric_data(PyObject* owner, bool& ok) {
    std::shared_ptr<velt::ParametricData>* slot = parametric_slot(owner);
    // `ok` separates the two null results: false means the slot could not be had, true means the
    // owner simply has no PyParametricData.
    ok = slot != nullptr;
    return slot ? std::dynamic_pointer_cast<PyParametricData>(*slot) : nullptr;
}

}  // namespace

std::shared_ptr<PyParametricData> get_parametric_data(PyObject* owner) {
    std::shared_ptr<velt::ParametricData>* slot = parametric_slot(owner);
    if (!slot) return nullptr;
    auto data = std::dynamic_pointer_cast<PyParametricData>(*slot);
    // This is the installing counterpart of peek_parametric_data. Data of another implementation
    // fails the cast as well and is replaced in the owner by a new, empty object.
    if (!data) {
        data = std::make_shared<PyParametricData>();
        *slot = data;
    }
    return data;
}

PyObject* call_stored_class(PyObject* type, PyObject* kwargs, PyTypeObject* base, const char* kind,
                            const char* base_name, const std::string& name) {
    // The constructor may run Python code that drops the last other reference to the class or its
    // arguments, so both are held until the call is over. `kwargs` may be null, which
    // PyObject_Call accepts.
    PyRef held_type = PyRef::borrow(type);
    PyRef held_kwargs = PyRef::borrow(kwargs);
    PyRef no_arguments(PyTuple_New(0));
    if (!no_arguments) return nullptr;
    PyRef object(PyObject_Call(type, no_arguments.get(), kwargs));
    if (!object) {
        // An exception raised by the constructor is kept. The general message is only used when
        // the call failed without one.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_RuntimeError, "Unable to build %s from byte representation for class '%s'.", kind,
                         name.c_str());
        return nullptr;
    }
    // A class can return any object from __new__, so the result is checked before callers treat it
    // as a `base`.
    if (!PyObject_TypeCheck(object.get(), base)) {
        PyErr_Format(PyExc_RuntimeError, "Object created by '%s' must be an instance of '%s'.", name.c_str(),
                     base_name);
        return nullptr;
    }
    return object.release();
}

bool write_class_record(const std::string& name, const velt::ParametricData* data, velt::ByteBuffer& out,
                        velt::KvxStream& stream, velt::ErrorHandler& error, void (*note)(velt::ErrorHandler&)) {
    // The record is the name, a byte of 1 or 0 for whether data follows, then the data's own
    // record. `note` is called only when that last part fails, so it can add context to the
    // handler.
    velt::write_string(out, name);
    velt::write_byte(out, data ? 1 : 0);
    if (data && !data->write_kvx(out, stream, error)) {
        note(error);
        return false;
    }
    // A problem recorded in the handler fails the record even though no step returned false.
    return !error.failed();
}

std::shared_ptr<velt::ParametricData> read_stored_parametric_data(velt::KvxStream& stream,
                                                                  velt::ErrorHandler& error) {
    if (!velt::config.parametric_data_prototype) {
        error.error("Parametric data cannot be read before the module is initialized.");
        return nullptr;
    }
    // Reading starts directly at the data's own record, so the caller must already have consumed
    // the name and the presence byte that write_class_record puts before it.
    return velt::config.parametric_data_prototype->read_kvx(stream, error);
}

std::shared_ptr<velt::ParametricData> stored_parametric_data_from_json(const nlohmann::json& value,
                                                                       velt::Store& store,
                                                                       velt::ErrorHandler& error) {
    if (!velt::config.parametric_data_prototype) return nullptr;
    return velt::config.parametric_data_prototype->from_json(value, store, error);
}

namespace {

// The getters' frame: `read(data)` of the owner's data, null when it has none.
template <class Read>
PyObject* read_parametric(PyObject* self, Read&& read) {
    KELVARA_TRY
    bool ok = false;
    auto data = peek_parametric_data(self, ok);
    if (!ok) return nullptr;
    // `read` gets null when the owner has no data and must supply the attribute's default. The
    // local shared_ptr keeps the data alive while `read` runs, even if Python code replaces it in
    // the owner.
    return read(data.get());
    KELVARA_CATCH(nullptr)
}

// The setters' frame: deletion refused by the attribute's name, then `write(data)` on the owner's
// data (installed when it has none).
template <class Write>
int write_parametric(PyObject* self, PyObject* value, const char* name, Write&& write) {
    // Python passes a null value for `del`. Refusing it first means the write functions below can
    // inspect `value` without a null test, and no data is installed for a deletion.
    if (refuse_delete(value, name)) return -1;
    KELVARA_TRY
    auto data = get_parametric_data(self);
    if (!data) return -1;
    return write(*data);
    KELVARA_CATCH(-1)
}

// One stored object set from `value`: None clears it, an accepted value is stored, anything else
// is TypeError `message`.
int store_none_or(PyObject*& slot, PyObject* value, bool accepted, const char* message) {
    if (value != Py_None && !accepted) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    // The object itself is stored with a new reference, not a copy, so the caller and the owner
    // share it.
    set_shared(slot, value == Py_None ? nullptr : value);
    return 0;
}

}  // namespace

PyObject* parametric_function_get(PyObject* self, void*) {
    return read_parametric(self, [](PyParametricData* data) {
        // None covers both an owner without data and data without a name.
        return Py_NewRef(data && data->function_name_object ? data->function_name_object : Py_None);
    });
}

int parametric_function_set(PyObject* self, PyObject* value, void*) {
    return write_parametric(self, value, "parametric_function", [value](PyParametricData& data) {
        return store_none_or(data.function_name_object, value, PyUnicode_Check(value),
                             "'parametric_function' must be a string or None.");
    });
}

PyObject* parametric_kwargs_get(PyObject* self, void*) {
    return read_parametric(self, [](PyParametricData* data) {
        // A stored dict is returned itself, so edits to it reach the owner. With none stored the
        // caller gets a fresh dict that is not kept, and must assign it back for its edits to
        // count.
        return data && data->kwargs ? Py_NewRef(data->kwargs) : PyDict_New();
    });
}

int parametric_kwargs_set(PyObject* self, PyObject* value, void*) {
    return write_parametric(self, value, "parametric_kwargs", [value](PyParametricData& data) {
        // A refused value also drops the keyword arguments held before.
        if (value != Py_None && !PyDict_Check(value)) set_owned(data.kwargs, nullptr);
        return store_none_or(data.kwargs, value, PyDict_Check(value),
                             "Value assigned to 'parametric_kwargs' must be a dictionary.");
    });
}

PyObject* random_variables_get(PyObject* self, void*) {
    return read_parametric(self, [self](PyParametricData* data) -> PyObject* {
        PyObject* list = data ? data->random_variables : nullptr;
        // As with the keyword arguments, this new list is not stored in the owner.
        if (!list) return PyList_New(0);
        PyRef held = PyRef::borrow(list);  // parent changes may run Python code that replaces the list
        Py_ssize_t count = PyList_Check(list) ? PyList_GET_SIZE(list) : 0;
        // Both limits are needed because setting a parent may resize the list. If three items
        // shrink to one during the first step, the loop stops at i = 1; if they grow to five, it
        // still stops at 3. For an object that is not a list, count is 0 and its size is never
        // read.
        for (Py_ssize_t i = 0; i < count && i < PyList_GET_SIZE(list); ++i) {
            PyObject* item = PyList_GET_ITEM(list, i);
            PyRandomVariable* variable = PyObject_TypeCheck(item, &random_variable_type) ? variable_of(item) : nullptr;
            if (!variable) {
                // Items before this one already have their parent set when the error is raised.
                PyErr_Format(PyExc_TypeError, "Item 'random_variables[%zd]' is not a RandomVariable instance.", i);
                return nullptr;
            }
            // The parent is a strong reference, so owner, list and variable refer to each other in
            // a cycle. Skipping an unchanged parent spares repeated reads the release and whatever
            // code it could run.
            if (variable->parent != self) set_shared(variable->parent, self);
        }
        return held.release();
    });
}

int random_variables_set(PyObject* self, PyObject* value, void*) {
    return write_parametric(self, value, "random_variables", [value](PyParametricData& data) {
        // The new list is complete before the old one is released, so assigning the owner's own
        // list back works. A refused value yields null and so clears what was held. Later changes
        // to the caller's iterable do not reach the stored list.
        set_owned(data.random_variables, variables_from(value));
        // Null is also the normal result for None or an empty iterable, so the pending error
        // decides.
        return PyErr_Occurred() ? -1 : 0;
    });
}

}  // namespace kelvara
