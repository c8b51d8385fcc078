// PyModel: the core operations of a model defined in Python, answered by its Python object.
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/kvx_stream.h"
#include "base/store.h"
#include "circuit/model_records.h"
#include "core/config.h"
#include "python/circuit/lumped_model_type.h"
#include "python/circuit/model_run.h"
#include "python/circuit/model_type.h"
#include "python/core/parametric_data.h"
#include "python/core/py_native.h"
#include "python/module/deepcopy_memo.h"
#include "python/module/python_defined.h"
#include "python/module/wrapper.h"
#include "python/timedomain/time_stepper_type.h"
#include "store/kvx_container.h"

namespace kelvara {

namespace {

const char no_parametric_data[] = "Error serializing model parametric data.";

// Records the pending Python exception's text in the handler, so that core callers that only see
// the handler report why a model could not be read; the exception stays pending.
void note_python_error(velt::ErrorHandler& error) {
    // Does nothing without a pending exception, and keeps an error the handler already holds, so
    // the first cause is the one reported.
    if (!PyErr_Occurred() || error.failed()) return;
    PyObject *type, *value, *traceback;
    // Fetching clears the error indicator, which lets PyObject_Str run below, and hands over three
    // references that PyErr_Restore takes back at the end.
    PyErr_Fetch(&type, &value, &traceback);
    // A pending value may still be a bare message or an argument tuple; normalising turns it into
    // an exception instance whose str() is the message.
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef text(value ? PyObject_Str(value) : nullptr);
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    // str() or the UTF-8 conversion can itself raise. That second exception is dropped in favour
    // of the original, and a general text is used.
    if (!utf8) PyErr_Clear();
    error.error(utf8 ? utf8 : "Error reading model.");
    PyErr_Restore(type, value, traceback);
}

// The stored keyword arguments of a model, or null.
PyObject* stored_kwargs(const velt::Model& model) {
    // The cast gives null both for a model without parametric data and for data of another kind.
    // The returned reference is borrowed from the model.
    auto* data = dynamic_cast<PyParametricData*>(model.parametric_data.get());
    return data ? data->kwargs : nullptr;
}

std::shared_ptr<velt::Model> rebuild(const std::string& name, const std::shared_ptr<velt::ParametricData>& data,
                                     velt::ErrorHandler& error) {
    auto python_data = std::dynamic_pointer_cast<PyParametricData>(data);
    if (!python_data) return nullptr;
    // The class is found by its name in the registry and built from the stored data, so reading
    // depends on that class being registered.
    std::shared_ptr<velt::Model> model = build_model_from_registry(name, python_data);
    // A failed build usually leaves a Python exception, whose text is copied for callers that look
    // only at the handler.
    if (!model) note_python_error(error);
    return model;
}

// The class name of a Python-defined model without the base's name at its end ("Coupler" for
// "CouplerModel"); the base's name when the class has none (`found` false, the error cleared).
std::string short_class_name(bool found, std::string name, std::string_view base) {
    if (!found || name.empty()) {
        PyErr_Clear();
        return std::string(base);
    }
    // For "CouplerModel" and "Model", 12 > 5 and the tail from index 7 matches, so 7 characters
    // remain. The strict comparison keeps a class named exactly "Model" from ending up with an
    // empty name.
    if (name.size() > base.size() && name.compare(name.size() - base.size(), base.size(), base) == 0)
        name.resize(name.size() - base.size());
    return name;
}

// The core copy of a Python-defined model through its Python copy method, whose result must be an
// initialised instance of `type`; `uninitialized` (a format taking the method name) tells when it
// is not, `wrong_type` when the result is of another type.
template <class Source>
std::shared_ptr<velt::Model> copy_python_model(const Source& model, bool deep, velt::CopyContext& context,
                                               PyTypeObject* type, const char* uninitialized,
                                               const char* wrong_type) {
    // The two failures differ: a wrong type returns null with no exception set here, its message
    // being passed separately to copy_through_python, while an uninitialised copy returns null
    // with a RuntimeError pending.
    auto extract = [deep, type, uninitialized](PyObject* result) -> std::shared_ptr<velt::Model> {
        if (!PyObject_TypeCheck(result, type)) return nullptr;
        std::shared_ptr<velt::Model> copy = get_model_pointer(result);
        if (!copy) PyErr_Format(PyExc_RuntimeError, uninitialized, deep ? "__deepcopy__" : "__copy__");
        return copy;
    };
    return copy_through_python<velt::Model>(model, deep, context, context.models, extract, wrong_type,
                                            "Model has no Python object.");
}

// A record that carries no keyword arguments cannot rebuild its class.
void refuse_without_data(const std::string& name, velt::ErrorHandler& error) {
    error.error("Model of class '" + name + "' stored without parametric data cannot be rebuilt.");
}

}  // namespace

std::string PyModel::to_string(bool) const { return "Abstract model"; }

std::string PyModel::class_name() const {
    std::string name;
    // Done as its own statement, because the order in which function arguments are evaluated is
    // unspecified and `name` must be filled before it is moved.
    const bool found = python_class_name(*this, name);
    return short_class_name(found, std::move(name), "Model");
}

std::shared_ptr<velt::Model> PyModel::copy(bool deep, velt::CopyContext& context) const {
    return copy_python_model(*this, deep, context, &model_type,
                             "Model instance is not initialized in '%s'. Ensure derived __init__ calls "
                             "super().__init__(...).",
                             "Method '%s' from model did not return a 'Model' subclass.");
}

// `_object` is the struct tag behind PyObject, so model_kwargs is an ordinary Python object
// pointer. The error handler is not used on this path.
std::shared_ptr<velt::SMatrix> PyModel::s_matrix(velt::Component* component, const std::vector<double>& frequencies,
                                                 bool show_progress, _object* model_kwargs, velt::ErrorHandler&) {
    return model_run_protocol(*this, component, frequencies, show_progress, model_kwargs);
}

namespace {

// Looks up the configured defaults first by class name and then under "*". With {"CouplerModel":
// a, "*": b}, a CouplerModel gets a and other classes get b. The full class name is the key, not
// the shortened one from class_name().
std::shared_ptr<velt::TimeStepper> python_default_time_stepper(const velt::Model& model) {
    // `steppers` is used as a pointer borrowed from `native`, which therefore has to stay in scope
    // until the lookup ends.
    auto native = to_py_native(velt::config.default_time_steppers);
    PyObject* steppers = native ? native->object() : nullptr;
    if (!steppers || !PyDict_Check(steppers)) return nullptr;
    std::string name;
    // Without a class name the lookup goes on with an empty key, which the loop skips, leaving
    // "*".
    if (!python_class_name(model, name)) PyErr_Clear();
    for (const char* key : {name.c_str(), "*"}) {
        if (!*key) continue;
        PyObject* stepper = PyDict_GetItemString(steppers, key);
        // An entry that is not a time stepper, or has no core object, does not end the search; "*"
        // is still tried. The result is a share, so it outlives the dict.
        if (stepper && PyObject_TypeCheck(stepper, &time_stepper_type))
            if (auto core = share_of<velt::TimeStepper>(stepper)) return core;
    }
    return nullptr;
}

}  // namespace

std::shared_ptr<velt::TimeStepper> PyModel::default_time_stepper() const { return python_default_time_stepper(*this); }

bool PyModel::has_port_map() const {
    PyObject* kwargs = stored_kwargs(*this);
    if (!kwargs || !PyDict_Check(kwargs)) return false;
    PyObject* port_map = PyDict_GetItemString(kwargs, "port_map");
    // An explicit port_map=None counts the same as leaving the argument out.
    return port_map && port_map != Py_None;
}

namespace {

// The native bytes of both models (without properties) compared, when both Python objects are
// instances of `type`.
bool python_models_equal(const velt::Model& self, const std::shared_ptr<velt::Model>& other, PyTypeObject* type,
                         velt::ErrorHandler& error) {
    // Models without a Python object on either side are unequal, even to themselves.
    if (!other || !self.python_object || !other->python_object) return false;
    if (!PyObject_TypeCheck(static_cast<PyObject*>(self.python_object), type) ||
        !PyObject_TypeCheck(static_cast<PyObject*>(other->python_object), type))
        return false;
    auto bytes = [&](const std::shared_ptr<velt::Model>& model) {
        return velt::kvx_bytes_with(
            model, false, false,
            [](velt::KvxStream& s, velt::ByteBuffer& b, const std::shared_ptr<velt::Model>& m, velt::ErrorHandler& e) {
                velt::write_model(s, b, m, e);
            },
            error);
    };
    // The stream needs a shared pointer; this model is held by whoever asked.
    std::shared_ptr<const velt::Model> self_share(&self, [](const velt::Model*) {});
    // Const is cast away only to fit the writer's parameter type.
    std::string mine = bytes(std::const_pointer_cast<velt::Model>(self_share));
    // Tested after each serialisation: the second must not start with an exception pending, and
    // the output of two failed runs could match by accident. The error is left in place for the
    // caller.
    if (PyErr_Occurred() || error.failed()) return false;
    std::string theirs = bytes(other);
    if (PyErr_Occurred() || error.failed()) return false;
    return mine == theirs;
}

}  // namespace

bool PyModel::equals(const std::shared_ptr<velt::Model>& other, velt::ErrorHandler& error) const {
    // A model never equals a lumped model.
    if (dynamic_cast<const velt::LumpedModel*>(other.get())) return false;
    // A null `other` passes the cast above and is answered with false by the helper.
    return python_models_equal(*this, other, &model_type, error);
}

namespace {

bool write_python_model(const velt::Model& model, velt::ByteBuffer& out, velt::KvxStream& stream,
                        velt::ErrorHandler& error) {
    std::string name;
    if (!python_class_name(model, name)) {
        note_python_error(error);
        return false;
    }
    // The data pointer may be null and is passed on as it is. The error callback lets the record
    // writer report Python failures the same way as above.
    return write_class_record(name, model.parametric_data.get(), out, stream, error, note_python_error);
}

std::shared_ptr<velt::Model> read_python_model(velt::KvxStream& stream, velt::ErrorHandler& error) {
    // Name, flag byte and data are read in this fixed order, which has to agree with what
    // write_class_record produces.
    std::string name = stream.read_text();
    uint8_t flag = stream.read_byte();
    // Tested before the flag is used, so a record cut short is reported as truncated instead of
    // being judged by a byte that was not there.
    if (stream.truncated(error)) return nullptr;
    if (flag == 0) {
        refuse_without_data(name, error);
        return nullptr;
    }
    std::shared_ptr<velt::ParametricData> data = read_stored_parametric_data(stream, error);
    if (!data) {
        note_python_error(error);
        return nullptr;
    }
    return rebuild(name, data, error);
}

bool python_model_to_json(const velt::Model& model, nlohmann::json& out, velt::Store& store,
                          velt::ErrorHandler& error, const char* no_data) {
    const auto& parametric_data = model.parametric_data;
    std::string name;
    if (!python_class_name(model, name)) {
        note_python_error(error);
        return false;
    }
    nlohmann::json data;
    if (!parametric_data || !parametric_data->to_json(data, store, error)) {
        note_python_error(error);
        // Covers the cases with no Python exception, such as absent parametric data, where the
        // call above records nothing.
        error.error(no_data);
        return false;
    }
    // `out` is assigned only once everything has succeeded, so a failure leaves the caller's value
    // untouched. The two keys are those python_model_from_json reads.
    out = nlohmann::json::object();
    out["name"] = name;
    out["parametric_data"] = std::move(data);
    return true;
}

std::shared_ptr<velt::Model> python_model_from_json(const nlohmann::json& value, velt::Store& store,
                                                    velt::ErrorHandler& error, const char* bad_data) {
    // at() throws when a key is absent and get() when the name is not a string; neither is caught
    // here, so callers must expect JSON exceptions besides a null result.
    const std::string name = value.at("name").get<std::string>();
    const nlohmann::json& data_json = value.at("parametric_data");
    // The JSON counterpart of a zero flag byte in the binary record, refused with the same
    // message.
    if (data_json.is_null()) {
        refuse_without_data(name, error);
        return nullptr;
    }
    std::shared_ptr<velt::ParametricData> data = stored_parametric_data_from_json(data_json, store, error);
    // One test covers both a failed read, which gives null, and data of a kind that holds no
    // Python arguments.
    if (!std::dynamic_pointer_cast<PyParametricData>(data)) {
        note_python_error(error);
        error.error(bad_data);
        return nullptr;
    }
    return rebuild(name, data, error);
}

}  // namespace

bool PyModel::write_kvx(velt::ByteBuffer& out, velt::KvxStream& stream, velt::ErrorHandler& error) const {
    return write_python_model(*this, out, stream, error);
}

// The instance is only an entry point: none of its state is read, and the returned model is a new
// one whose class comes from the record.
std::shared_ptr<velt::Model> PyModel::read_kvx(velt::KvxStream& stream, velt::ErrorHandler& error) const {
    return read_python_model(stream, error);
}

bool PyModel::to_json(nlohmann::json& out, velt::Store& store, velt::ErrorHandler& error) const {
    return python_model_to_json(*this, out, store, error, no_parametric_data);
}

std::shared_ptr<velt::Model> PyModel::from_json(const nlohmann::json& value, velt::Store& store,
                                                velt::ErrorHandler& error) const {
    return python_model_from_json(value, store, error, "Error parsing component parametric data.");
}

// PyLumpedModel ------------------------------------------------------------------------------------

std::string PyLumpedModel::to_string(bool) const { return "Abstract lumped model"; }

std::string PyLumpedModel::class_name() const {
    std::string name;
    const bool found = class_name_of(static_cast<PyObject*>(python_object), "lumped model", name);
    // The longer suffix is removed here: "ResistorLumpedModel" becomes "Resistor", while
    // "ResistorModel" keeps its full name.
    return short_class_name(found, std::move(name), "LumpedModel");
}

// The result is checked against the lumped type, so a copy method that returns a plain Model is
// rejected.
std::shared_ptr<velt::Model> PyLumpedModel::copy(bool deep, velt::CopyContext& context) const {
    return copy_python_model(*this, deep, context, &lumped_model_type,
                             "LumpedModel instance is not initialized in '%s'. Ensure derived __init__ calls "
                             "super().__init__(...).",
                             "Method '%s' from lumped model did not return a 'LumpedModel' subclass.");
}

std::shared_ptr<velt::TimeStepper> PyLumpedModel::default_time_stepper() const {
    return python_default_time_stepper(*this);
}

bool PyLumpedModel::equals(const std::shared_ptr<velt::Model>& other, velt::ErrorHandler& error) const {
    // Narrower than the test in PyModel::equals: the other model must itself be a lumped model
    // defined in Python. Null fails the cast too, so both cases return before anything is
    // serialised.
    if (!dynamic_cast<const PyLumpedModel*>(other.get())) return false;
    return python_models_equal(*this, other, &lumped_model_type, error);
}

bool PyLumpedModel::write_kvx(velt::ByteBuffer& out, velt::KvxStream& stream, velt::ErrorHandler& error) const {
    return write_python_model(*this, out, stream, error);
}

// Plain and lumped models share one record layout, and the stored class name alone selects what is
// rebuilt.
std::shared_ptr<velt::Model> PyLumpedModel::read_kvx(velt::KvxStream& stream, velt::ErrorHandler& error) const {
    return read_python_model(stream, error);
}

bool PyLumpedModel::to_json(nlohmann::json& out, velt::Store& store, velt::ErrorHandler& error) const {
    return python_model_to_json(*this, out, store, error, "Error serializing lumped model parametric data.");
}

std::shared_ptr<velt::Model> PyLumpedModel::from_json(const nlohmann::json& value, velt::Store& store,
                                                      velt::ErrorHandler& error) const {
    return python_model_from_json(value, store, error, "Error parsing lumped model parametric data.");
}

}  // namespace kelvara
