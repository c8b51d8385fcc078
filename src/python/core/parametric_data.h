#pragma once
// Parametric data of Python owners (components, technologies, models, time steppers): the
// three shared attributes and how an owner type reaches its core parametric-data slot. An owner
// type joins by registering one ParametricOwner in its own file and adding
// KELVARA_PARAMETRIC_GETSET to its getset table.
#include <memory>
#include <string>

#include "base/record_fwd.h"
#include "python/module/common.h"
#include "python/module/adapters.h"

namespace kelvara {

// The order in which get_parametric_data tests an object against the owner types.
namespace parametric_order {
enum : int { Component = 1, Technology, Model, TimeStepper };
}

struct ParametricOwner {
    int order;
    PyTypeObject* type;
    // The core slot of `owner` (an instance of `type`), or null with a Python error.
    std::shared_ptr<velt::ParametricData>* (*slot)(PyObject* owner);
};

void register_parametric_owner(const ParametricOwner& owner);

struct ParametricOwnerRegistrar {
    explicit ParametricOwnerRegistrar(const ParametricOwner& owner) { register_parametric_owner(owner); }
};

// The owner's PyParametricData, a new empty one installed when the slot holds none or another
// kind; null with RuntimeError "Object does not support parametric data." (or the owner's own
// error) when the object cannot have one.
std::shared_ptr<PyParametricData> get_parametric_data(PyObject* owner);

// An object of a registered class rebuilt from stored keyword arguments: `type` called with no
// positional arguments and `kwargs` (a dict). Null with the call's own error, or with
// RuntimeError "Unable to build <kind> from byte representation for class '<name>'." when it
// failed without one, or "Object created by '<name>' must be an instance of '<base_name>'." when
// what it made is no instance of `base`. New reference.
PyObject* call_stored_class(PyObject* type, PyObject* kwargs, PyTypeObject* base, const char* kind,
                            const char* base_name, const std::string& name);

// The native record of an object of a Python-defined class (models, time steppers): its class
// name, a byte that says whether parametric data follows, then that data. False when the data
// could not be written (`note` then hands the pending Python error to the handler) or the
// handler holds an error.
bool write_class_record(const std::string& name, const velt::ParametricData* data, velt::ByteBuffer& out,
                        velt::KvxStream& stream, velt::ErrorHandler& error, void (*note)(velt::ErrorHandler&));

// Parametric data of such a record read through the configured prototype: from the native
// stream (null with "Parametric data cannot be read before the module is initialized." before
// there is one) or from its JSON form (null without a word before there is one).
std::shared_ptr<velt::ParametricData> read_stored_parametric_data(velt::KvxStream& stream,
                                                                  velt::ErrorHandler& error);
std::shared_ptr<velt::ParametricData> stored_parametric_data_from_json(const nlohmann::json& value,
                                                                       velt::Store& store,
                                                                       velt::ErrorHandler& error);

PyObject* parametric_function_get(PyObject* self, void*);
int parametric_function_set(PyObject* self, PyObject* value, void*);
PyObject* parametric_kwargs_get(PyObject* self, void*);
int parametric_kwargs_set(PyObject* self, PyObject* value, void*);
PyObject* random_variables_get(PyObject* self, void*);
int random_variables_set(PyObject* self, PyObject* value, void*);

}  // namespace kelvara

// The three attributes in an owner's getset table, with the owner's docstrings.
#define KELVARA_PARAMETRIC_GETSET(function_doc, kwargs_doc, variables_doc)                               \
    {"parametric_function", ::kelvara::parametric_function_get, ::kelvara::parametric_function_set,     \
     function_doc, nullptr},                                                                              \
        {"parametric_kwargs", ::kelvara::parametric_kwargs_get, ::kelvara::parametric_kwargs_set,        \
         kwargs_doc, nullptr},                                                                            \
        {"random_variables", ::kelvara::random_variables_get, ::kelvara::random_variables_set,           \
         variables_doc, nullptr}
