// The time-stepper class registry and the records of PyTimeStepper: a stepper is stored as its
// class name and its parametric data, and read back by calling the registered class with the
// stored keyword arguments.
#include <nlohmann/json.hpp>

#include "base/kvx_stream.h"
#include "base/store.h"
#include "circuit/model_records.h"
#include "python/core/parametric_data.h"
#include "python/module/core_value_kinds.h"
#include "python/module/errors.h"
#include "python/module/module_state.h"
#include "python/module/python_defined.h"
#include "python/module/type_table.h"
#include "python/timedomain/time_stepper_type.h"

namespace kelvara {

namespace {

// Moves Python-defined time steppers between live objects and stored records, with one write and
// read pair for the binary stream and one for JSON. Both readers load the parametric data, then
// share rebuild_for_reader, which finds the class in the registry held by module_state and calls
// it. Classes must therefore be registered before a record that names them is read. Functions
// called from Python leave a Python exception pending, while those called by the core move it into
// the ErrorHandler with defer_python_error.
const char stepper_without_data[] = "Missing parametric data in time stepper.";

// On false the callers expect a pending Python exception, which they move into their handler.
bool stepper_record_class_name(const PyTimeStepper& stepper, std::string& out) {
    return class_name_of(static_cast<PyObject*>(stepper.python_object), "time stepper", out);
}

// A rebuilt stepper, or empty with the Python error moved into the handler (raised later with its
// own type) so that core readers stop here.
std::shared_ptr<velt::TimeStepper> rebuild_for_reader(const std::string& name,
                                                      const std::shared_ptr<velt::ParametricData>& data,
                                                      velt::ErrorHandler& error) {
    auto python_data = std::dynamic_pointer_cast<PyParametricData>(data);
    // This return sets no error of its own; both readers test the same cast and report its failure
    // before they call here.
    if (!python_data) return nullptr;
    std::shared_ptr<velt::TimeStepper> stepper = rebuild_time_stepper(name, python_data);
    // The most specific cause wins: a pending Python exception first, then an error already in the
    // handler, and the general text only when there is neither.
    if (!stepper && !defer_python_error(error) && !error.failed())
        error.error("Unable to build time stepper from byte representation for class '" + name + "'.");
    return stepper;
}

}  // namespace

// Arguments are handled one at a time, so classes before a bad one stay registered: with (A, 5), A
// is stored and then the error names argument 1, counted from zero.
PyObject* register_time_stepper_classes(PyObject*, PyObject* args) {
    PyObject* registry = module_state.time_stepper_registry;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
        PyObject* type = PyTuple_GET_ITEM(args, i);
        // The type check comes first because PyObject_IsSubclass raises its own error for
        // something that is not a class; such an argument gets 0 and the message below instead.
        const int subclass =
            PyType_Check(type) ? PyObject_IsSubclass(type, reinterpret_cast<PyObject*>(&time_stepper_type)) : 0;
        if (subclass < 0) return nullptr;
        if (!subclass) {
            PyErr_Format(PyExc_TypeError, "Argument %zd is not a subclass of 'TimeStepper'.", i);
            return nullptr;
        }
        // The key is the bare class name without its module, so a later class of the same name
        // replaces the earlier one.
        PyRef name(PyObject_GetAttrString(type, "__name__"));
        if (!name) return nullptr;
        if (!registry || !PyDict_Check(registry)) {
            PyErr_SetString(PyExc_RuntimeError, "TimeStepper class registry is not a dictionary.");
            return nullptr;
        }
        // The dict takes its own reference, which keeps the class alive for later reads.
        if (PyDict_SetItem(registry, name.get(), type) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

// A null result comes with a Python exception set, which the caller must raise or defer.
std::shared_ptr<velt::TimeStepper> rebuild_time_stepper(const std::string& name,
                                                        const std::shared_ptr<PyParametricData>& data) {
    PyObject* registry = module_state.time_stepper_registry;
    if (!registry || !PyDict_Check(registry)) {
        PyErr_SetString(PyExc_RuntimeError, "TimeStepper class registry is not a dictionary.");
        return nullptr;
    }
    // The reference returned is borrowed from the registry, so it is not released here.
    PyObject* type = PyDict_GetItemString(registry, name.c_str());
    if (!type) {
        // An exception that is already pending is kept rather than replaced by the message about
        // registration.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_RuntimeError,
                         "TimeStepper class '%s' not found in register: use the 'register_time_stepper_class' "
                         "function to register the class before loading a kvx file.",
                         name.c_str());
        return nullptr;
    }
    // The stored arguments become the keywords of the class call, so anything but a dict is
    // refused before the call.
    if (!data || !data->kwargs || !PyDict_Check(data->kwargs)) {
        PyErr_SetString(PyExc_RuntimeError, stepper_without_data);
        return nullptr;
    }
    PyRef object(call_stored_class(type, data->kwargs, &time_stepper_type, "time stepper", "TimeStepper", name));
    if (!object) return nullptr;
    auto stepper = std::dynamic_pointer_cast<PyTimeStepper>(share_of<velt::TimeStepper>(object.get()));
    // The cast of a null pointer is null, so one test covers a missing core, missing parametric
    // data and data of another kind.
    auto* built = stepper ? dynamic_cast<PyParametricData*>(stepper->parametric_data.get()) : nullptr;
    if (!built) {
        PyErr_Format(PyExc_RuntimeError,
                     "Object created by '%s' holds no initialized time stepper: its __init__ must call "
                     "super().__init__(...).",
                     name.c_str());
        return nullptr;
    }
    // The class was called with the keyword arguments alone, so the stored random variables have
    // to be carried over separately. The macro installs the new reference before dropping the old
    // one, and either may be null.
    Py_XSETREF(built->random_variables, Py_XNewRef(data->random_variables));
    // The core keeps the new instance alive (it holds a reference to it).
    return stepper;
}

// The name is resolved before anything is written, so a failure there leaves the output buffer as
// it was.
bool PyTimeStepper::write_kvx(velt::ByteBuffer& out, velt::KvxStream& stream, velt::ErrorHandler& error) const {
    std::string name;
    if (!stepper_record_class_name(*this, name)) {
        defer_python_error(error);
        return false;
    }
    // The layout must match what read_kvx takes back: the name, a flag byte, then the parametric
    // data. The callback lets the writer turn a Python exception into a handler error.
    return write_class_record(name, parametric_data.get(), out, stream, error,
                              [](velt::ErrorHandler& failed) { defer_python_error(failed); });
}

// Builds a new stepper from the stream and reads none of the fields of the object it is called on.
std::shared_ptr<velt::TimeStepper> PyTimeStepper::read_kvx(velt::KvxStream& stream, velt::ErrorHandler& error) const {
    const std::string name = stream.read_text();
    const uint8_t flag = stream.read_byte();
    // Neither name nor flag can be relied on until this check has passed, so it stands before
    // their first use.
    if (stream.truncated(error)) return nullptr;
    // A stepper stored without parametric data has no keyword arguments to call its class with.
    if (flag == 0) {
        error.error(stepper_without_data);
        return nullptr;
    }
    std::shared_ptr<velt::ParametricData> data = read_stored_parametric_data(stream, error);
    // Covers both a failed read, which gives null, and data that is not of the Python kind. The
    // general message is added only if nothing else explains the failure.
    if (!std::dynamic_pointer_cast<PyParametricData>(data)) {
        if (!defer_python_error(error) && !error.failed()) error.error(stepper_without_data);
        return nullptr;
    }
    return rebuild_for_reader(name, data, error);
}

// The output is assigned only after the name and data have both succeeded, so a failure leaves it
// unchanged.
bool PyTimeStepper::to_json(nlohmann::json& out, velt::Store& store, velt::ErrorHandler& error) const {
    std::string name;
    if (!stepper_record_class_name(*this, name)) {
        defer_python_error(error);
        return false;
    }
    // Stays null for a stepper without parametric data, a value from_json reports as missing data.
    nlohmann::json data(nullptr);
    if (parametric_data && !parametric_data->to_json(data, store, error)) {
        // Unlike in the stream reader, the general message is given in addition to any Python
        // exception moved just before.
        defer_python_error(error);
        error.error("Error serializing time stepper parametric data.");
        return false;
    }
    out = nlohmann::json::object();
    out["name"] = name;
    out["parametric_data"] = std::move(data);
    return true;
}

std::shared_ptr<velt::TimeStepper> PyTimeStepper::from_json(const nlohmann::json& value, velt::Store& store,
                                                            velt::ErrorHandler& error) const {
    // A missing field or a name that is not a string makes the JSON library throw, so a malformed
    // record leaves by exception and not through the handler.
    const std::string name = value.at("name").get<std::string>();
    const nlohmann::json& data_json = value.at("parametric_data");
    // Null is tested before parsing so that absent data gets its own message.
    if (data_json.is_null()) {
        error.error(stepper_without_data);
        return nullptr;
    }
    std::shared_ptr<velt::ParametricData> data = stored_parametric_data_from_json(data_json, store, error);
    if (!std::dynamic_pointer_cast<PyParametricData>(data)) {
        defer_python_error(error);
        error.error("Error parsing component parametric data.");
        return nullptr;
    }
    return rebuild_for_reader(name, data, error);
}

namespace {

// Time steppers inside Python values and at the top of stores and streams: the records of their
// cores, inline in JSON.
std::shared_ptr<velt::TimeStepper> value_time_stepper(PyObject* object) {
    // The core is checked first, so an object without a usable one gives an empty pointer.
    return time_stepper_core(object) ? share_of<velt::TimeStepper>(object) : nullptr;
}

using TimeStepperValueKind =
    SubclassedValueKind<velt::TimeStepper, "TimeStepper", value_time_stepper, get_time_stepper_object,
                        velt::write_time_stepper, velt::read_time_stepper, velt::time_stepper_to_json,
                        velt::time_stepper_from_json>;
// Registration happens in the constructor of this static object at load time, tying the type and
// its tag to the record functions listed above.
CoreValueKindRegistrar register_time_stepper_value(
    TimeStepperValueKind::kind(value_order::TimeStepper, &time_stepper_type, velt::TimeStepperTag));

// METH_VARARGS delivers the classes as one tuple, which the function indexes directly.
FunctionRegistrar register_time_stepper_class_entry(PyMethodDef{
    "register_time_stepper_class", register_time_stepper_classes, METH_VARARGS,
    "register_time_stepper_class(*time_stepper_classes)\n\n"
    "Register a time stepper class derived from :class:`TimeStepper`.\n\n"
    "Time stepper classes must be registered before they can be used in loading kvx files.\n\n"
    "Args:\n    *time_stepper_classes: Time stepper classes derived from :class:`TimeStepper`."});

}  // namespace

}  // namespace kelvara
