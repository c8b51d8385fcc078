// The Python type Model, the handles between Python models and core models, and the model class
// registry.
#include "python/circuit/model_type.h"

#include <vector>

#include "circuit/model_records.h"
#include "circuit/s_matrix.h"
#include "hierarchy/component.h"
#include "python/circuit/lumped_model_type.h"
#include "python/circuit/model_run.h"
#include "python/circuit/s_matrix_type.h"
#include "python/core/parametric_data.h"
#include "python/hierarchy/component_type.h"
#include "python/module/converters.h"
#include "python/module/core_value_kinds.h"
#include "python/module/deepcopy_memo.h"
#include "python/module/errors.h"
#include "python/module/member_accessors.h"
#include "python/module/module_state.h"
#include "python/module/python_defined.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "python/timedomain/time_stepper_type.h"

namespace kelvara {

namespace {

const char missing_parametric_data[] = "Missing parametric data in model.";

// Only the wording of error texts depends on this test of the Python type; build_copy decides by
// the type of the core object instead.
bool is_lumped(PyObject* self) { return PyObject_TypeCheck(self, &lumped_model_type); }

// The core model of `self` (a model or a lumped model), or null with the not-initialised
// RuntimeError naming `member`.
velt::Model* model_of(PyObject* self, const char* member) {
    // The core is null when a derived `__init__` did not call `super().__init__`, since model_init
    // is what sets it up. Entry points that need the core go through here first, so such an
    // instance raises an error that names the member used instead of dereferencing null.
    auto* model = core_of<velt::Model>(self);
    if (!model) PyErr_Format(PyExc_RuntimeError, "%s instance is not initialized in '%s'. Ensure derived __init__ calls super().__init__(...).",
                             is_lumped(self) ? "LumpedModel" : "Model", member);
    return model;
}

// Chosen by the Python type, so that copying a lumped model reports a lumped model.
const char* missing_data_text(PyObject* self) {
    return is_lumped(self) ? "Missing parametric data in lumped model." : missing_parametric_data;
}

// Null both when the model has no parametric data and when its data is of another kind. Callers
// test the pointer first and `kwargs` second, because data can exist without a keyword dictionary.
PyParametricData* python_data(const velt::Model& model) {
    return dynamic_cast<PyParametricData*>(model.parametric_data.get());
}

// Sets a slot that owns its reference (none released after the interpreter finished).
void replace_owned(PyObject*& slot, PyObject* object) {
    // The new value is stored before the old one is released: dropping the last reference to a
    // Python object can run arbitrary code, which must not find a dead pointer in the slot. The
    // slot takes over the caller's reference to `object`, so a borrowed one has to be increased
    // beforehand, as build_model_from_registry does.
    PyObject* old = slot;
    slot = object;
    release_owned(old);
}

// ---- initialisation ----

std::shared_ptr<velt::BaseType> make_model() { return std::make_shared<PyModel>(); }

// Returned by reference so that the caller can fill the slot in place. The cast is unchecked and
// relies on the core having been made by make_model, which is handed over together with this
// function.
std::shared_ptr<velt::ParametricData>& model_data_slot(velt::BaseType& core) {
    return static_cast<velt::Model&>(core).parametric_data;
}

// The generic initialiser gets two callbacks, one that creates the core and one that finds where
// its parametric data lives. The model-specific part of construction is therefore just these two
// functions and the name.
int model_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return init_python_defined(self, args, kwargs, "Model", make_model, model_data_slot);
}

// Deallocation of an instance (in practice one never initialised): the core forgets it.
void model_dealloc(PyObject* self) {
    // The core is shared and may outlive this wrapper, so its back pointer is cleared here;
    // otherwise get_model_object could hand out freed memory. It is cleared only when it still
    // refers to this wrapper, since the core may by then belong to another Python object.
    auto& core = reinterpret_cast<WrapperObject*>(self)->core;
    if (auto* model = static_cast<velt::Model*>(core.get())) {
        if (model->python_object == self) model->python_object = nullptr;
        model->time_stepper.reset();
    }
    // The shared pointer lives inside raw memory managed by Python, and tp_free runs no C++
    // destructors. It must therefore be destroyed by hand, after the last use of `model` and
    // before the memory is freed.
    core.~shared_ptr();
    Py_TYPE(self)->tp_free(self);
}

// ---- methods ----

PyObject* model_start(PyObject*, PyObject*, PyObject*) {
    // Reached when a derived class does not define `start`: estimate_cost looks the method up on
    // the instance, so an override is found before this one. The arguments are not parsed, so the
    // error is the same for any call.
    PyErr_SetString(PyExc_NotImplementedError, "Classes derived from Model must implement a 'start' method.");
    return nullptr;
}

PyObject* model_autograd_smatrix(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError,
                    "Classes derived from Model must implement an 'autograd_smatrix' method for autograd.");
    return nullptr;
}

// The arguments are accepted unread, and the result is the same object, not a copy. The added
// reference is the one the caller receives and will release.
PyObject* model_transform(PyObject* self, PyObject*, PyObject*) {
    Py_INCREF(self);
    return self;
}

// The core component of the `component` argument; null with an error for anything else.
velt::Component* component_argument(PyObject* component) {
    return instance_core<velt::Component>(component, &component_type, "'component' must be a Component instance.");
}

PyObject* model_s_matrix(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"component", "frequencies", "show_progress", "model_kwargs", nullptr};
    PyObject* component = nullptr;
    PyObject* frequencies_object = nullptr;
    int show_progress = 1;
    PyObject* model_kwargs = nullptr;
    // `component` and `frequencies` are required. The parsed objects are borrowed from the call's
    // arguments and must not be released here; `p` accepts any object and stores its truth value
    // as 0 or 1.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|pO:s_matrix", const_cast<char**>(keywords), &component,
                                     &frequencies_object, &show_progress, &model_kwargs))
        return nullptr;
    KELVARA_TRY
    velt::Model* model = model_of(self, "s_matrix");
    if (!model) return nullptr;
    std::vector<double> frequencies;
    // Arguments are checked in a fixed order, first the model, then the frequencies, then the
    // component, so a call with several mistakes reports the first of these.
    if (!parse_frequencies(frequencies_object, frequencies)) return nullptr;
    velt::Component* core_component = component_argument(component);
    if (!core_component) return nullptr;
    // A share of the core is held for the whole computation. It may run Python code, which could
    // replace or drop the wrapper's own share while the core is still working.
    std::shared_ptr<velt::Model> held = share_of<velt::Model>(self);
    velt::ErrorHandler error;
    // An omitted `model_kwargs` and an explicit None both reach the core as null. Failures come
    // back through `error`, so the result must not be used before result_to_python has looked at
    // both.
    std::shared_ptr<velt::SMatrix> result =
        held->s_matrix(core_component, frequencies, show_progress != 0,
                       model_kwargs == Py_None ? nullptr : model_kwargs, error);
    return result_to_python(error, result, "Model returned no S matrix.", get_s_matrix_object);
    KELVARA_CATCH(nullptr)
}

// Runs its own polling loop because poll_run does not ask for the tasks, which hold the costs. It
// works entirely through the Python method `start` and never touches the core, so there is no
// initialisation check and no progress output.
PyObject* model_estimate_cost(PyObject* self, PyObject* args, PyObject* kwargs) {
    KELVARA_TRY
    PyRef call_kwargs(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
    // The key is set on a copy, which keeps it out of the dictionary that was passed in. A
    // `cost_estimation` given by the caller is overwritten with True.
    if (!call_kwargs || PyDict_SetItemString(call_kwargs.get(), "cost_estimation", Py_True) < 0) return nullptr;
    PyRef start(PyObject_GetAttrString(self, "start"));
    if (!start) return nullptr;
    // Positional arguments go to `start` unchanged and are not checked here, so mistakes in them
    // surface as errors raised by `start` itself.
    PyRef run(PyObject_Call(start.get(), args, call_kwargs.get()));
    if (!run) return nullptr;
    while (true) {
        std::string message;
        PyObject* tasks_object = nullptr;
        // `tasks_object` starts as null and may already have been filled when reading the status
        // fails, hence the tolerant release on this path.
        if (!parse_run_status(run.get(), &message, nullptr, &tasks_object)) {
            Py_XDECREF(tasks_object);
            return nullptr;
        }
        // Takes over the new reference, so that it is released on all paths below, including
        // `continue`. Each poll reads the tasks afresh; the sum uses those of the final status.
        PyRef tasks(tasks_object);
        if (message == "running") {
            // Other Python threads can run during the pause. False means that a signal handler
            // raised, for example on Ctrl+C, and its exception is passed on by returning null.
            if (!pause_between_polls(model_poll_interval)) return nullptr;
            continue;
        }
        if (message == "success") {
            double total = 0;
            // A successful run without a task dictionary is not an error: the sum stays empty and
            // the estimate is 0.0.
            if (tasks && PyDict_Check(tasks.get())) {
                // The list of values holds its own references, so the loop stays valid even if
                // converting a cost runs Python code that changes the dictionary.
                PyRef values(PyDict_Values(tasks.get()));
                if (!values) return nullptr;
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
                    PyObject* task = PyList_GET_ITEM(values.get(), i);
                    // Entries that are not dictionaries, or that have no estimate, count as
                    // nothing. With tasks {"a": {"estimated_cost": 0.5}, "b": {"estimated_cost":
                    // 1.25}, "c": None} the total is 1.75.
                    if (!PyDict_Check(task)) continue;
                    PyObject* cost = PyDict_GetItemString(task, "estimated_cost");
                    if (!cost) continue;
                    double value = PyFloat_AsDouble(cost);
                    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 can also be a real value,
                    // so only a pending exception marks an error.
                    if (value == -1.0 && PyErr_Occurred()) return nullptr;
                    total += value;
                }
            }
            return PyFloat_FromDouble(total);
        }
        // Any message other than "running" and "success" ends here, including unknown ones, so a
        // runner with a misspelt status raises an error instead of being polled forever.
        raise_unfinished_run(message, run.get(), run_error_prefix, "Model");
        return nullptr;
    }
    KELVARA_CATCH(nullptr)
}

PyObject* model_setup_time_stepper(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"component", "time_step", "carrier_frequency", "show_progress",
                                     "time_stepper_kwargs", nullptr};
    PyObject* component = nullptr;
    double time_step = 0, carrier_frequency = 0;
    int show_progress = 1;
    PyObject* stepper_kwargs = nullptr;
    // `component` and `time_step` are required, while the carrier frequency defaults to 0 and
    // progress output to on. The numbers are converted to double here, but their ranges are not
    // checked at this level.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Od|dpO:setup_time_stepper", const_cast<char**>(keywords),
                                     &component, &time_step, &carrier_frequency, &show_progress, &stepper_kwargs))
        return nullptr;
    KELVARA_TRY
    velt::Model* model = model_of(self, "setup_time_stepper");
    if (!model) return nullptr;
    velt::Component* core_component = component_argument(component);
    if (!core_component) return nullptr;
    // As in model_s_matrix, this share keeps the core alive while the setup runs.
    std::shared_ptr<velt::Model> held = share_of<velt::Model>(self);
    velt::ErrorHandler error;
    std::shared_ptr<velt::TimeStepper> stepper =
        held->setup_time_stepper(core_component, time_step, carrier_frequency, show_progress != 0,
                                 stepper_kwargs == Py_None ? nullptr : stepper_kwargs, error);
    return result_to_python(error, stepper, "Time stepper setup failed.", get_time_stepper_object);
    KELVARA_CATCH(nullptr)
}

PyObject* model_update(PyObject* self, PyObject* args, PyObject* kwargs) {
    // call_parametric_function would refuse an uninitialised model as well, but this check comes
    // first so that the error names 'update'.
    if (!model_of(self, "update")) return nullptr;
    return py_model_update(self, args, kwargs);
}

// A new instance of the model's class built from `kwargs`, with the time stepper copied.
// A lumped model's copy also takes over its port map, in place of the one its __init__ made.
PyObject* build_copy(PyObject* self, velt::Model& model, PyObject* kwargs, PyObject* memo) {
    // PyObject_Call requires a tuple even when there are no positional arguments. The copy is made
    // from keywords alone, so a derived class must be constructible from the ones it passed to
    // `super().__init__`.
    PyRef no_arguments(PyTuple_New(0));
    if (!no_arguments) return nullptr;
    // Calling the instance's own type runs the derived `__init__` again. A CustomModel that stored
    // {"coeff": 0.5} is copied by CustomModel(coeff=0.5); attributes set on the instance
    // afterwards are not carried over.
    PyRef copy(PyObject_Call(reinterpret_cast<PyObject*>(Py_TYPE(self)), no_arguments.get(), kwargs));
    if (!copy) return nullptr;
    // This has to follow the construction, because the stepper is stored in the new object's core
    // and replaces one that its `__init__` may have assigned.
    if (!copy_time_stepper_into(model.time_stepper, copy.get(), memo)) return nullptr;
    if (auto* source = dynamic_cast<velt::LumpedModel*>(&model)) {
        // Without a stepper to copy, nothing has yet verified that the call returned an
        // initialised model. `target` is null if it did not, or if its core is not a lumped model,
        // and the port map is then skipped.
        auto target = std::dynamic_pointer_cast<velt::LumpedModel>(get_model_pointer(copy.get()));
        if (target) target->port_map = source->port_map;
    }
    return copy.release();
}

PyObject* model_copy(PyObject* self, PyObject*) {
    KELVARA_TRY
    velt::Model* model = model_of(self, "__copy__");
    if (!model) return nullptr;
    PyParametricData* data = python_data(*model);
    if (!data || !data->kwargs) {
        PyErr_SetString(PyExc_RuntimeError, missing_data_text(self));
        return nullptr;
    }
    // Holds a reference of its own, because the constructor runs Python code that could replace
    // the stored dictionary during the call. The null memo on the next line selects a shallow
    // copy.
    PyRef kwargs = PyRef::borrow(data->kwargs);
    return build_copy(self, *model, kwargs.get(), nullptr);
    KELVARA_CATCH(nullptr)
}

PyObject* model_deepcopy(PyObject* self, PyObject* args, PyObject* kwargs) {
    KELVARA_TRY
    velt::Model* model = model_of(self, "__deepcopy__");
    if (!model) return nullptr;
    // One memo serves both the keyword arguments and the time stepper, so an object reachable from
    // both can be copied once and stay shared in the result.
    PyRef memo(parse_deepcopy_memo(args, kwargs));
    if (!memo) return nullptr;
    PyParametricData* data = python_data(*model);
    if (!data || !data->kwargs) {
        PyErr_SetString(PyExc_RuntimeError, missing_data_text(self));
        return nullptr;
    }
    PyRef copied(call_deepcopy(data->kwargs, memo.get()));
    if (!copied) return nullptr;
    // A deep copy can yield any type, for instance through an entry already in the memo, whereas
    // PyObject_Call needs a real dictionary for its keywords.
    if (!PyDict_Check(copied.get())) {
        PyErr_SetString(PyExc_RuntimeError, missing_data_text(self));
        return nullptr;
    }
    return build_copy(self, *model, copied.get(), memo.get());
    KELVARA_CATCH(nullptr)
}

// ---- attributes ----

PyObject* model_get_time_stepper(PyObject* self, void*) {
    KELVARA_TRY
    velt::Model* model = model_of(self, "time_stepper");
    if (!model) return nullptr;
    // An assigned stepper takes precedence. The default is not stored in the model here, so
    // reading the attribute does not make it an assigned one, and copies, which look only at the
    // stored stepper, do not carry it over.
    std::shared_ptr<velt::TimeStepper> stepper =
        model->time_stepper ? model->time_stepper : model->default_time_stepper();
    if (!stepper) {
        PyErr_SetString(PyExc_RuntimeError, "No default time stepper defined.");
        return nullptr;
    }
    return get_time_stepper_object(stepper);
    KELVARA_CATCH(nullptr)
}

int model_set_time_stepper(PyObject* self, PyObject* value, void*) {
    KELVARA_TRY
    velt::Model* model = model_of(self, "time_stepper");
    if (!model) return -1;
    // Python passes a null value for `del model.time_stepper`. Deleting and assigning None do the
    // same: the next read falls back to the default stepper.
    if (!value || value == Py_None) {
        model->time_stepper.reset();
        return 0;
    }
    // The type check alone would accept an instance of a derived class that never initialised its
    // core, and the model would then silently store a null stepper.
    if (!PyObject_TypeCheck(value, &time_stepper_type) || !core_of<velt::TimeStepper>(value)) {
        PyErr_SetString(PyExc_TypeError, "'time_stepper' must be an instance of the TimeStepper class or None.");
        return -1;
    }
    // The core stepper is shared, not copied, so the assigned Python object and the model refer to
    // the same one.
    model->time_stepper = share_of<velt::TimeStepper>(value);
    return 0;
    KELVARA_CATCH(-1)
}

// The wrapper's own accessors of `properties` and `_id`, after the model's check that it was
// initialised (whose message names the attribute).
template <AttributeName Name, getter Get>
PyObject* initialized_model_get(PyObject* self, void* closure) {
    if (!model_of(self, Name.text)) return nullptr;
    return Get(self, closure);
}

template <AttributeName Name, setter Set>
int initialized_model_set(PyObject* self, PyObject* value, void* closure) {
    if (!model_of(self, Name.text)) return -1;
    return Set(self, value, closure);
}

// ---- text forms and comparison ----

PyObject* model_str(PyObject* self) {
    // Gives the class name, such as CustomModel, and needs no core, so it also works on an
    // uninitialised instance.
    return PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__");
}

PyObject* model_repr(PyObject* self) {
    KELVARA_TRY
    auto* model = core_of<velt::Model>(self);
    PyParametricData* data = model ? python_data(*model) : nullptr;
    // Unlike the other methods, this one does not raise for an uninitialised instance, so that
    // debuggers and error messages can still show it, for example as CustomModel(<uninitialized>).
    if (!data || !data->kwargs) {
        PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__"));
        if (!name) return nullptr;
        // `%U` requires a real str object, and a metaclass can make `__name__` return something
        // else.
        if (!PyUnicode_Check(name.get())) {
            PyErr_SetString(PyExc_RuntimeError, "Invalid model class name.");
            return nullptr;
        }
        return PyUnicode_FromFormat("%U(<uninitialized>)", name.get());
    }
    return keyword_repr(self, data->kwargs, "model");
    KELVARA_CATCH(nullptr)
}

PyObject* model_richcompare(PyObject* self, PyObject* other, int op) {
    // Models have no ordering. Returning NotImplemented lets Python try the other operand and then
    // raise its usual TypeError for operators such as `<`.
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    KELVARA_TRY
    std::shared_ptr<velt::Model> mine = share_of<velt::Model>(self);
    // An uninitialised model equals nothing, not even itself: `m == m` gives False and `m != m`
    // gives True.
    if (!mine) return PyBool_FromLong(op == Py_NE);
    std::shared_ptr<velt::Model> theirs = get_model_pointer(other);
    // Covers both foreign objects and uninitialised models on the right. Python then tries the
    // reflected comparison, which for an uninitialised model reaches the branch above and reports
    // it as unequal.
    if (!theirs) Py_RETURN_NOTIMPLEMENTED;
    velt::ErrorHandler error;
    bool equal = mine->equals(theirs, error);
    // Must come before the result is used, since `equal` means nothing when the comparison itself
    // failed.
    if (raise_error_handler(error)) return nullptr;
    // One expression serves both operators: for equal models `==` gives true == true, so True, and
    // `!=` gives true == false, so False.
    return PyBool_FromLong(equal == (op == Py_EQ));
    KELVARA_CATCH(nullptr)
}

// ---- tables ----

constexpr char model_doc[] =
    "Model(**kwargs)\n\n"
    "Abstract model class to calculate a component's S matrix.\n\n"
    "Derived classes must implement the ``start`` method and call ``super().__init__`` with all their\n"
    "parameters as keyword arguments, so that the model can be copied, updated and stored. Classes\n"
    "must be registered with :func:`register_model_class` before they are used in a kvx file.\n"
    "Derived classes must not redefine ``s_matrix``, ``setup_time_stepper``, ``update``,\n"
    "``time_stepper``, ``parametric_function``, ``parametric_kwargs`` or ``random_variables``.\n\n"
    "Example:\n"
    "    >>> class CustomModel(kr.Model):\n"
    "    ...     def __init__(self, *, coeff=1):\n"
    "    ...         super().__init__(coeff=coeff)\n"
    "    ...         self.coeff = coeff\n"
    "    ...     def start(self, component, frequencies, **kwargs):\n"
    "    ...         return kr.SMatrix(frequencies, {}, {})\n"
    "    >>> kr.register_model_class(CustomModel)\n"
    "    >>> model = CustomModel(coeff=0.5)";

// `start` and `autograd_smatrix` are listed although the base has no implementation, so that a
// class lacking them raises NotImplementedError with an explanation rather than AttributeError.
// The final null row ends the table and must stay last.
PyMethodDef model_methods[] = {
    {"__copy__", model_copy, METH_NOARGS,
     "__copy__(self)\n\nReturn a shallow copy of itself.\n\nThe copy does not include any internal state; an "
     "explicitly assigned time stepper is copied without its internal state."},
    {"__deepcopy__", KELVARA_METHOD(model_deepcopy), METH_VARARGS | METH_KEYWORDS,
     "__deepcopy__(self, memo=None)\n\nReturn a deep copy of itself.\n\nThe copy does not include any internal "
     "state; an explicitly assigned time stepper is copied without its internal state."},
    {"transform", KELVARA_METHOD(model_transform), METH_VARARGS | METH_KEYWORDS,
     "transform(self, translation=(0, 0), rotation=0, scaling=1, x_reflection=False)\n\n"
     "Apply a transformation to this model.\n\nThe base implementation does nothing and returns the model."},
    {"s_matrix", KELVARA_METHOD(model_s_matrix), METH_VARARGS | METH_KEYWORDS,
     "s_matrix(self, component, frequencies, show_progress=True, model_kwargs={})\n\n"
     "Compute the S matrix for a component using this model.\n\n"
     "Args:\n    component (Component): Component to compute.\n    frequencies (Sequence[float]): Frequencies "
     "(Hz).\n    show_progress (bool): Print progress lines.\n    model_kwargs (dict): Keyword arguments passed "
     "to ``start``, for example restricting a solver run to the inputs of one port mode."},
    {"estimate_cost", KELVARA_METHOD(model_estimate_cost), METH_VARARGS | METH_KEYWORDS,
     "estimate_cost(self, *args, **kwargs)\n\nEstimate the cost for S matrix computation.\n\n"
     "All arguments go to ``start`` with the added keyword ``cost_estimation`` set to True."},
    {"start", KELVARA_METHOD(model_start), METH_VARARGS | METH_KEYWORDS,
     "start(self, component, frequencies, **kwargs)\n\n"
     "Start the S matrix computation for a component using this model.\n\n"
     "Returns an SMatrix, or a runner with a ``status`` dictionary ('message': 'running', 'success' or "
     "'error'; 'progress': 0 to 100) and, once finished, an ``s_matrix`` attribute. The arguments may change "
     "after ``start`` returns: a runner that works on later must keep copies, not references."},
    {"autograd_smatrix", KELVARA_METHOD(model_autograd_smatrix), METH_VARARGS | METH_KEYWORDS,
     "autograd_smatrix(self, *, component, traced_params, frequencies, component_for_params, param_names, "
     "show_progress=True, model_kwargs=None)\n\nCompute an autograd-compatible S matrix for traced parameters."},
    {"setup_time_stepper", KELVARA_METHOD(model_setup_time_stepper), METH_VARARGS | METH_KEYWORDS,
     "setup_time_stepper(self, component, time_step, carrier_frequency=0, show_progress=True, "
     "time_stepper_kwargs={})\n\nObtain a time stepper for a component using this model."},
    {"update", KELVARA_METHOD(model_update), METH_VARARGS | METH_KEYWORDS,
     "update(self, *args, **kwargs)\n\nUpdate this model.\n\nThe stored keyword arguments are updated and kept "
     "for later updates; positional arguments are not stored. The time stepper takes part only when "
     "``__init__`` replaces it."},
    {nullptr, nullptr, 0, nullptr},
};

// The closure fields are null because the attribute name needed by the error text is a template
// argument, which gives each attribute its own accessor function.
PyGetSetDef model_getset[] = {
    {"time_stepper", model_get_time_stepper, model_set_time_stepper,
     "TimeStepper | None: Time stepper associated with this model.", nullptr},
    {"properties", initialized_model_get<"properties", wrapper_get_properties>,
     initialized_model_set<"properties", wrapper_set_properties>, properties_attribute_doc, nullptr},
    {"_id", initialized_model_get<"_id", wrapper_get_id>, initialized_model_set<"_id", wrapper_set_id>,
     "Internal object ID.", nullptr},
    KELVARA_PARAMETRIC_GETSET("str: Function used to update the model.",
                              "dict[str, object]: Keyword arguments used to update the model.",
                              "list[RandomVariable]: Random variables associated to the model's parameters."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- registry ----

PyObject* register_model_class_function(PyObject*, PyObject* args) {
    // Classes are registered one by one, so an error at index 2 leaves those at 0 and 1
    // registered. The index in the message counts from zero.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
        PyObject* item = PyTuple_GET_ITEM(args, i);
        int subclass = PyObject_IsSubclass(item, reinterpret_cast<PyObject*>(&model_type));
        // A negative result means that the test itself failed, for example because the argument is
        // an instance and not a class; Python's own error is then kept. Model itself passes the
        // test, as a class counts as its own subclass.
        if (subclass < 0) return nullptr;
        if (!subclass) {
            PyErr_Format(PyExc_TypeError, "Argument %zd is not a subclass of 'Model'.", i);
            return nullptr;
        }
        // The key is the bare class name without its module, so registering a second class of the
        // same name replaces the first. registered_model_class searches by this key.
        PyRef name(PyObject_GetAttrString(item, "__name__"));
        if (!name || PyDict_SetItem(module_state.model_registry, name.get(), item) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

// The returned address points into the core model and is valid only while that model is alive.
// This function receives no attribute name, so its error text, unlike that of model_of, cannot
// give one.
std::shared_ptr<velt::ParametricData>* model_parametric_slot(PyObject* owner) {
    auto* model = core_of<velt::Model>(owner);
    if (!model) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Model instance is not initialized. Ensure derived __init__ calls super().__init__(...).");
        return nullptr;
    }
    return &model->parametric_data;
}

}  // namespace

// Py_TPFLAGS_BASETYPE is what lets Python classes derive from this type; without it a class
// statement naming Model as its base would fail.
PyTypeObject model_type = make_type({
    .name = "kelvara.Model",
    .doc = model_doc,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .compare = model_richcompare,
    .methods = model_methods,
    .getset = model_getset,
    .init = model_init,
    .dealloc = model_dealloc,
    .repr = model_repr,
    .str = model_str,
});

// The implementations above have internal linkage. These forwarders and the destructor pointer
// below make them usable from other source files without a second implementation.
PyObject* model_method_s_matrix(PyObject* self, PyObject* args, PyObject* kwargs) {
    return model_s_matrix(self, args, kwargs);
}
PyObject* model_method_setup_time_stepper(PyObject* self, PyObject* args, PyObject* kwargs) {
    return model_setup_time_stepper(self, args, kwargs);
}
PyObject* model_method_update(PyObject* self, PyObject* args, PyObject* kwargs) {
    return model_update(self, args, kwargs);
}
destructor model_instance_dealloc = model_dealloc;

// Handles ------------------------------------------------------------------------------------------

std::shared_ptr<velt::Model> get_model_pointer(PyObject* object) {
    // Null stands for a null argument, an object that is not a model and a model without a core
    // alike, and no Python error is set. Callers that need an error must set it themselves or use
    // initialized_model_pointer.
    if (!object || !PyObject_TypeCheck(object, &model_type)) return nullptr;
    return share_of<velt::Model>(object);
}

std::shared_ptr<velt::Model> initialized_model_pointer(PyObject* object) {
    std::shared_ptr<velt::Model> model = get_model_pointer(object);
    if (!model) PyErr_SetString(PyExc_RuntimeError, "Model instance is not initialized.");
    return model;
}

// Returns the existing Python object, never a new wrapper, so identity and attributes set in
// Python are preserved. The core's pointer is a plain one, hence the added reference for the
// caller.
PyObject* get_model_object(const std::shared_ptr<velt::Model>& model) {
    PyObject* object = model ? static_cast<PyObject*>(model->python_object) : nullptr;
    if (!object) {
        PyErr_SetString(PyExc_RuntimeError, "Missing model class.");
        return nullptr;
    }
    Py_INCREF(object);
    return object;
}

PyObject* get_lumped_model_object(const std::shared_ptr<velt::LumpedModel>& model) {
    if (!model) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid lumped model.");
        return nullptr;
    }
    PyObject* object = static_cast<PyObject*>(model->python_object);
    if (!object) {
        PyErr_SetString(PyExc_RuntimeError, "Missing lumped model class.");
        return nullptr;
    }
    Py_INCREF(object);
    return object;
}

bool python_class_name(const velt::Model& model, std::string& out) {
    return class_name_of(static_cast<PyObject*>(model.python_object), "model", out);
}

// Calls the method that the parametric data names, on the model's own Python object, and returns
// that object. The model is updated in place, and what the method itself returns is dropped.
PyObject* call_parametric_function(const std::shared_ptr<velt::Model>& model, PyObject* args, PyObject* kwargs) {
    if (!model) {
        PyErr_SetString(PyExc_RuntimeError, "Model instance is not initialized.");
        return nullptr;
    }
    PyParametricData* data = python_data(*model);
    if (!data || !data->function_name_object || !data->kwargs || !PyDict_Check(data->kwargs)) {
        PyErr_SetString(PyExc_RuntimeError, missing_parametric_data);
        return nullptr;
    }
    PyObject* object = static_cast<PyObject*>(model->python_object);
    if (!object) {
        PyErr_SetString(PyExc_RuntimeError, "Model has no Python object.");
        return nullptr;
    }
    // Keeps the object alive while the called Python code runs; the same reference becomes the
    // return value at the end.
    PyRef held = PyRef::borrow(object);
    PyRef function(PyObject_GetAttr(object, data->function_name_object));
    if (!function) return nullptr;
    // Stored keywords come first and those of the call override them: with {"coeff": 1, "n": 2}
    // stored, update(n=3) calls the function with coeff=1 and n=3. Merging into a copy leaves the
    // stored dictionary untouched here, even if the call fails.
    PyRef merged(PyDict_Copy(data->kwargs));
    if (!merged || (kwargs && PyDict_Update(merged.get(), kwargs) < 0)) return nullptr;
    PyRef no_arguments(args ? nullptr : PyTuple_New(0));
    PyRef result(PyObject_Call(function.get(), args ? args : no_arguments.get(), merged.get()));
    if (!result) return nullptr;
    return held.release();
}

PyObject* py_model_update(PyObject* self, PyObject* args, PyObject* kwargs) {
    KELVARA_TRY
    return call_parametric_function(get_model_pointer(self), args, kwargs);
    KELVARA_CATCH(nullptr)
}

bool copy_time_stepper_into(const std::shared_ptr<velt::TimeStepper>& source, PyObject* new_model, PyObject* memo) {
    // Having no assigned stepper is a success, and `new_model` is then not examined at all.
    if (!source) return true;
    std::shared_ptr<velt::Model> model = get_model_pointer(new_model);
    if (!model) {
        PyErr_SetString(PyExc_TypeError, "Model copy did not return a model.");
        return false;
    }
    velt::CopyContext context;
    // The memo has two uses: its presence asks the stepper for a deep copy, and through the
    // context it reaches the Python objects copied along the way.
    context.python_memo = memo;
    std::shared_ptr<velt::TimeStepper> copy = source->copy(memo != nullptr, context);
    if (!copy) {
        // An exception already raised while copying says more than the general text, so it is not
        // replaced.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Error copying time stepper.");
        return false;
    }
    model->time_stepper = std::move(copy);
    return true;
}

PyObject* registered_model_class(const std::string& name) {
    PyObject* registry = module_state.model_registry;
    // The result is a borrowed reference owned by the registry: callers must not release it, and
    // need their own reference if they keep it.
    PyObject* type = registry && PyDict_Check(registry) ? PyDict_GetItemString(registry, name.c_str()) : nullptr;
    if (!type && !PyErr_Occurred())
        PyErr_Format(PyExc_RuntimeError,
                     "Model class '%s' not found in register: use the 'register_model_class' function to "
                     "register the class before loading a kvx file.",
                     name.c_str());
    return type;
}

std::shared_ptr<velt::Model> build_model_from_registry(const std::string& name,
                                                       const std::shared_ptr<PyParametricData>& data) {
    PyObject* type = registered_model_class(name);
    if (!type) return nullptr;
    // Checked before the class is called, since the stored keywords are the only input from which
    // the model is rebuilt.
    if (!data || !data->kwargs || !PyDict_Check(data->kwargs)) {
        PyErr_Format(PyExc_RuntimeError, "Model of class '%s' stored without parametric data cannot be rebuilt.",
                     name.c_str());
        return nullptr;
    }
    PyRef object(call_stored_class(type, data->kwargs, &model_type, "model", "Model", name));
    if (!object) return nullptr;
    std::shared_ptr<velt::Model> model = get_model_pointer(object.get());
    // A derived `__init__` may return without initialising the core, which leaves `model` null.
    // The data is also needed below as the place for the random variables.
    PyParametricData* built = model ? python_data(*model) : nullptr;
    if (!built) {
        PyErr_Format(PyExc_RuntimeError,
                     "Object created by '%s' holds no initialized model: its __init__ must call "
                     "super().__init__(...).",
                     name.c_str());
        return nullptr;
    }
    // The random variables are not among the constructor's keywords, so they are set afterwards.
    // Both data objects then refer to the same Python object and each needs a reference of its
    // own; replace_owned takes over the one added here, and null is allowed.
    Py_XINCREF(data->random_variables);
    replace_owned(built->random_variables, data->random_variables);
    return model;
}

namespace {

// This object and the registrars below are defined at namespace scope, so their constructors run
// during static initialisation. C++ fixes no order for that between source files, so a registrar
// must not rely on another file's having run first.
TypeRegistrar register_model({type_order::Model, "Model", &model_type, true, nullptr});

FunctionRegistrar register_model_class_entry(PyMethodDef{
    "register_model_class", register_model_class_function, METH_VARARGS,
    "register_model_class(*model_classes)\n\nRegister a model class derived from :class:`Model`.\n\n"
    "Model classes must be registered before they can be used in loading kvx files.\n\n"
    "Args:\n    *model_classes: Model classes derived from :class:`Model`."});

// Connects the model type with model_parametric_slot, so that generic parametric code can reach
// the data of a model from its Python object.
ParametricOwnerRegistrar register_model_parametric({parametric_order::Model, &model_type, model_parametric_slot});

// Models inside Python values: their own records, inline in JSON.
using ModelValueKind =
    SubclassedValueKind<velt::Model, "Model", initialized_model_pointer, get_model_object, velt::write_model,
                        velt::read_model, velt::model_to_json, velt::model_from_json>;
// This kind uses initialized_model_pointer rather than get_model_pointer, so a value without a
// core fails with a Python error set instead of a silent null.
CoreValueKindRegistrar register_model_value(ModelValueKind::kind(value_order::Model, &model_type, velt::ModelTag));

}  // namespace

}  // namespace kelvara
