// The update dictionaries of a reference: comparison, the entries of one repetition and the
// Reference attributes that expose them.
#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/byte_stream.h"
#include "base/kvx_stream.h"
#include "core/config.h"
#include "python/core/py_native.h"
#include "python/hierarchy/reference_type.h"
#include "python/module/adapters.h"
#include "python/module/interpreter_lock.h"
#include "python/module/wrapper.h"

namespace kelvara {

const char* const update_kwargs_names[5] = {"technology_updates", "component_updates", "model_updates",
                                            "s_matrix_kwargs", "time_stepper_kwargs"};

bool PyUpdateKwargs::equals(const std::shared_ptr<velt::UpdateKwargs>& other) const {
    if (!other) return false;
    auto* py_other = dynamic_cast<const PyUpdateKwargs*>(other.get());
    if (!py_other) return false;
    for (int slot = 0; slot < 5; ++slot) {
        PyObject* a = dictionaries[slot];
        PyObject* b = py_other->dictionaries[slot];
        if (!a && !b) continue;
        if (!a || !b) return false;
        PyRef result(PyObject_RichCompare(a, b, Py_EQ));
        if (!result) {
            PyErr_Clear();
            return false;
        }
        if (result.get() != Py_True) return false;
    }
    return true;
}

namespace {

// The entries of `source` that apply to repetition `index`; null when unset or on failure.
PyObject* select_instance_entries(PyObject* source, uint64_t index) {
    if (!source || !PyDict_Check(source)) return nullptr;
    PyRef result(PyDict_New());
    if (!result) {
        PyErr_Clear();
        return nullptr;
    }
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(source, &position, &key, &value)) {
        PyObject* target_key = nullptr;
        if (PyUnicode_Check(key)) {
            target_key = key;
        } else if (PyTuple_Check(key) && PyTuple_GET_SIZE(key) == 2 && PyUnicode_Check(PyTuple_GET_ITEM(key, 0)) &&
                   PyLong_Check(PyTuple_GET_ITEM(key, 1))) {
            const unsigned long long instance = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(key, 1));
            if (PyErr_Occurred()) {
                PyErr_Clear();  // negative or too large: matches no repetition
                continue;
            }
            if (instance != index) continue;
            target_key = PyTuple_GET_ITEM(key, 0);
        } else {
            if (PyErr_WarnFormat(PyExc_UserWarning, 1,
                                 "Invalid key for reference updates or kwargs dictionary: %R. Keys must be a "
                                 "string or a 2-tuple with string and integer.",
                                 key) < 0)
                PyErr_Clear();
            continue;
        }
        if (PyDict_SetItem(result.get(), target_key, value) < 0) {
            PyErr_Clear();
            if (PyErr_WarnEx(PyExc_UserWarning, "Fatal error creating instance updates and kwargs dictionaries.", 1) <
                0)
                PyErr_Clear();
            return nullptr;
        }
    }
    return result.release();
}

// A new reference to a non-empty dict; null without error for an empty one; null with TypeError
// for anything else.
PyObject* check_update_dictionary(PyObject* value, const char* name) {
    if (!value || !PyDict_Check(value)) {
        PyErr_Format(PyExc_TypeError, "Value assigned to '%s' must be a dictionary.", name);
        return nullptr;
    }
    if (PyDict_GET_SIZE(value) == 0) return nullptr;
    Py_INCREF(value);
    return value;
}

}  // namespace

const std::shared_ptr<PyUpdateKwargs>& PyUpdateKwargs::shared_empty() {
    // Never destroyed: references may outlive the module's teardown.
    static const auto* empty = new std::shared_ptr<PyUpdateKwargs>(std::make_shared<PyUpdateKwargs>());
    return *empty;
}

std::shared_ptr<velt::UpdateKwargs> PyUpdateKwargs::or_shared_empty(std::shared_ptr<PyUpdateKwargs> kwargs) {
    for (PyObject* dictionary : kwargs->dictionaries)
        if (dictionary) return kwargs;
    return shared_empty();
}

std::shared_ptr<velt::UpdateKwargs> PyUpdateKwargs::select_repetition(uint64_t index) const {
    auto result = std::make_shared<PyUpdateKwargs>();
    // Placements are resolved by core work that runs without the interpreter lock too (the grid
    // searches of automatic routing): without dictionaries there is nothing of Python to read,
    // else the lock is held while they are read.
    if (std::none_of(std::begin(dictionaries), std::end(dictionaries), [](PyObject* d) { return d != nullptr; }))
        return result;
    InterpreterLockHold held;
    // An exception already pending (a section factory that raised while routing) stays pending:
    // only the errors of the selection itself are cleared.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    for (int slot = 0; slot < 5; ++slot) result->dictionaries[slot] = select_instance_entries(dictionaries[slot], index);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return result;
}

bool PyUpdateKwargs::write_kvx(velt::ByteBuffer& out, velt::KvxStream& stream, velt::ErrorHandler& error) const {
    uint8_t flags = 0;
    for (int slot = 0; slot < 5; ++slot)
        if (dictionaries[slot]) flags |= uint8_t(1u << slot);
    velt::write_byte(out, flags);
    for (PyObject* dictionary : dictionaries)
        if (dictionary && !make_native(dictionary)->write(out, stream, error)) return false;
    return true;
}

std::shared_ptr<velt::UpdateKwargs> PyUpdateKwargs::read_kvx(velt::KvxStream& stream,
                                                             velt::ErrorHandler& error) const {
    auto result = std::make_shared<PyUpdateKwargs>();
    const uint8_t flags = stream.read_byte();
    if (stream.truncated(error)) return nullptr;
    for (int slot = 0; slot < 5; ++slot) {
        if (!(flags & (1u << slot))) continue;
        if (!velt::config.native_prototype) return nullptr;
        PyRef value(native_held_object(velt::config.native_prototype->read(stream, error)));
        if (!value) return nullptr;
        result->dictionaries[slot] = check_update_dictionary(value.get(), update_kwargs_names[slot]);
        if (PyErr_Occurred()) return nullptr;
    }
    return or_shared_empty(std::move(result));
}

bool PyUpdateKwargs::to_json(nlohmann::json& out, velt::Store& store, velt::ErrorHandler& error) const {
    nlohmann::json result = nlohmann::json::object();
    for (int slot = 0; slot < 5; ++slot) {
        nlohmann::json value = nullptr;
        if (dictionaries[slot] && !make_native(dictionaries[slot])->to_json(value, store, error)) return false;
        result[velt::update_kwargs_json_keys[slot]] = std::move(value);
    }
    out = std::move(result);
    return true;
}

std::shared_ptr<velt::UpdateKwargs> PyUpdateKwargs::from_json(const nlohmann::json& value, velt::Store& store,
                                                              velt::ErrorHandler& error) const {
    auto result = std::make_shared<PyUpdateKwargs>();
    for (int slot = 0; slot < 5; ++slot) {
        const nlohmann::json& entry = value.at(velt::update_kwargs_json_keys[slot]);
        if (entry.is_null()) continue;
        if (!velt::config.native_prototype) return nullptr;
        PyRef held(native_held_object(velt::config.native_prototype->from_json(entry, store, error)));
        if (!held) return nullptr;
        // Only dictionaries are kept (an empty one too), so the updates never meet another kind.
        if (!PyDict_Check(held.get())) {
            PyErr_Format(PyExc_TypeError, "Value assigned to '%s' must be a dictionary.", update_kwargs_names[slot]);
            return nullptr;
        }
        result->dictionaries[slot] = held.release();
    }
    return or_shared_empty(std::move(result));
}

namespace {

PyObject* get_update_dictionary(PyObject* self, void* closure) {
    velt::Reference* reference = self_core<velt::Reference>(self);
    if (!reference) return nullptr;
    const auto slot = reinterpret_cast<intptr_t>(closure);
    auto* kwargs = dynamic_cast<PyUpdateKwargs*>(reference->update_kwargs.get());
    if (kwargs && kwargs->dictionaries[slot]) {
        Py_INCREF(kwargs->dictionaries[slot]);
        return kwargs->dictionaries[slot];
    }
    return PyDict_New();
}

// The value is checked before anything changes, so a refused value keeps the stored dictionary.
int set_update_dictionary(PyObject* self, PyObject* value, void* closure) {
    const auto slot = reinterpret_cast<intptr_t>(closure);
    if (refuse_delete(value, update_kwargs_names[slot])) return -1;
    velt::Reference* reference = self_core<velt::Reference>(self);
    if (!reference) return -1;
    KELVARA_TRY
    PyObject* stored = check_update_dictionary(value, update_kwargs_names[slot]);
    if (PyErr_Occurred()) return -1;
    // A new set with the other dictionaries, never a change to the held one: a set may be held by
    // other references too (the shared empty set, the placements of a transformed component).
    const auto* held = dynamic_cast<const PyUpdateKwargs*>(reference->update_kwargs.get());
    auto created = std::make_shared<PyUpdateKwargs>();
    for (int other = 0; other < 5; ++other) {
        if (other == slot || !held) continue;
        Py_XINCREF(held->dictionaries[other]);
        created->dictionaries[other] = held->dictionaries[other];
    }
    created->dictionaries[slot] = stored;
    reference->update_kwargs = PyUpdateKwargs::or_shared_empty(std::move(created));
    return 0;
    KELVARA_CATCH(-1)
}

}  // namespace

PyGetSetDef reference_update_getset[] = {
    {"technology_updates", get_update_dictionary, set_update_dictionary,
     "dict: Keyword arguments for the technology update of the referenced component.", reinterpret_cast<void*>(0)},
    {"component_updates", get_update_dictionary, set_update_dictionary,
     "dict: Keyword arguments for the update of the referenced component.", reinterpret_cast<void*>(1)},
    {"model_updates", get_update_dictionary, set_update_dictionary,
     "dict: Keyword arguments for the model updates of the referenced component.", reinterpret_cast<void*>(2)},
    {"s_matrix_kwargs", get_update_dictionary, set_update_dictionary,
     "dict: Keyword arguments for the S matrix computation of the referenced component.",
     reinterpret_cast<void*>(3)},
    {"time_stepper_kwargs", get_update_dictionary, set_update_dictionary,
     "dict: Keyword arguments for the time stepper set-up of the referenced component.",
     reinterpret_cast<void*>(4)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace kelvara
