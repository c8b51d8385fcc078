#pragma once
// The Python type `Model` of models written in Python, and the handles between Python model
// objects and their core models.
#include <memory>
#include <string>

#include "python/module/common.h"
#include "circuit/lumped_model.h"
#include "circuit/model.h"
#include "python/module/adapters.h"

namespace kelvara {

extern PyTypeObject model_type;

// The core model of an initialised instance of `Model` (subclasses included); empty for anything
// else. Never sets a Python error.
std::shared_ptr<velt::Model> get_model_pointer(PyObject* object);
// As get_model_pointer, with RuntimeError "Model instance is not initialized." when empty.
std::shared_ptr<velt::Model> initialized_model_pointer(PyObject* object);
// The core model's Python object (new reference); RuntimeError "Missing model class." without.
PyObject* get_model_object(const std::shared_ptr<velt::Model>& model);
// As get_model_object, for lumped models ("Invalid lumped model.", "Missing lumped model class.").
PyObject* get_lumped_model_object(const std::shared_ptr<velt::LumpedModel>& model);

// The `__name__` of the class of the model's Python object; false with a RuntimeError.
bool python_class_name(const velt::Model& model, std::string& out);

// Re-runs the model's parametric function with the stored keyword arguments updated by `kwargs`;
// the model's Python object (new reference), or null with a Python error.
PyObject* call_parametric_function(const std::shared_ptr<velt::Model>& model, PyObject* args, PyObject* kwargs);
// The function behind `Model.update`.
PyObject* py_model_update(PyObject* self, PyObject* args, PyObject* kwargs);

// Copies the source's time stepper (deep when a memo is given) into the new Python model; false
// with a Python error (the new model is then released by the caller).
bool copy_time_stepper_into(const std::shared_ptr<velt::TimeStepper>& source, PyObject* new_model, PyObject* memo);

// Methods and the deallocation of `Model` that `LumpedModel` shares under its own docstrings.
PyObject* model_method_s_matrix(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_method_setup_time_stepper(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_method_update(PyObject* self, PyObject* args, PyObject* kwargs);
extern destructor model_instance_dealloc;

// The class registered under `name` (borrowed); null with RuntimeError "Model class '...' not
// found in register: ..." when there is none.
PyObject* registered_model_class(const std::string& name);
// Builds a model of the class registered under `name` from stored parametric data; empty with a
// Python error.
std::shared_ptr<velt::Model> build_model_from_registry(const std::string& name,
                                                       const std::shared_ptr<PyParametricData>& data);

}  // namespace kelvara
