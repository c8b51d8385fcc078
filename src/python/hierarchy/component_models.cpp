// The members of Component that manage its circuit models and run S-matrix and time-stepper
// requests through the active ones.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "circuit/lumped_model.h"
#include "circuit/model.h"
#include "circuit/s_matrix.h"
#include "hierarchy/port.h"
#include "python/circuit/model_type.h"
#include "python/circuit/s_matrix_type.h"
#include "python/hierarchy/component_connectivity.h"
#include "python/hierarchy/component_type.h"
#include "python/hierarchy/port_type.h"
#include "python/module/adapters.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/wrapper.h"
#include "python/timedomain/time_stepper_type.h"
#include "solid/port3d.h"
#include "technology/port_spec.h"

namespace kelvara {

namespace {

// Whether `name` names a model of the component (an empty name never does).
bool names_model(const velt::Component& component, const std::string& name) {
    return component.models.count(name) != 0;
}

// Sets dict[key] for the entries that are present; false with a Python error.
bool set_optional(PyObject* dict, const char* key, PyObject* value) {
    return !value || PyDict_SetItemString(dict, key, value) == 0;
}

// The optical and electrical values as one value when they are the same, else as a dict of the
// present ones (possibly empty); None for the same value when it is absent.
PyObject* classified_pair(PyRef optical, PyRef electrical, bool same) {
    if (same) {
        if (!optical) Py_RETURN_NONE;
        return optical.release();
    }
    PyRef dict(PyDict_New());
    if (!dict || !set_optional(dict.get(), "optical", optical.get()) ||
        !set_optional(dict.get(), "electrical", electrical.get()))
        return nullptr;
    return dict.release();
}

// Builds a new dict on each access, so inserting into it does not add a model to the component;
// `add_model` does that.
PyObject* get_models(PyObject* self, void*) {
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    PyRef dict(PyDict_New());
    if (!dict || !add_entries(dict.get(), component->models, text_object, model_to_python)) return nullptr;
    return dict.release();
    KELVARA_CATCH(nullptr)
}

// Asks the core for the optical model (false) and the electrical one (true) and compares the two
// by identity. One model active for both comes back bare, even if it is stored under two names,
// whereas `active_model_name` compares the names instead.
PyObject* get_active_model(PyObject* self, void*) {
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    std::shared_ptr<velt::Model> optical = component->find_active_model(false);
    std::shared_ptr<velt::Model> electrical = component->find_active_model(true);
    PyRef optical_object(optical ? model_to_python(optical) : nullptr);
    // A null object may mean "no model" or "wrapping failed"; testing `optical` as well tells the
    // two apart, so that an error is not mistaken for an absent model.
    if (optical && !optical_object) return nullptr;
    // A model active for both classifications is wrapped once, and that one object is the result.
    if (optical && optical == electrical) return classified_pair(std::move(optical_object), PyRef(), true);
    // Needed before the last step, because `classified_pair` with `same` false would return an
    // empty dict here instead of None.
    if (!optical && !electrical) Py_RETURN_NONE;
    PyRef electrical_object(electrical ? model_to_python(electrical) : nullptr);
    if (electrical && !electrical_object) return nullptr;
    return classified_pair(std::move(optical_object), std::move(electrical_object), false);
    KELVARA_CATCH(nullptr)
}

// With the names "m0" and "m1", where just "m0" has a model, the result is {"optical": "m0"}.
// Equal names give one str, or None if no model bears that name. Two different names without
// models give an empty dict.
PyObject* get_active_model_name(PyObject* self, void*) {
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    const std::string& optical = component->active_optical_model_name;
    const std::string& electrical = component->active_electrical_model_name;
    PyRef optical_object(names_model(*component, optical) ? text_object(optical) : nullptr);
    // As in `get_active_model`, the test is repeated to tell a failed conversion from a name
    // without a model.
    if (names_model(*component, optical) && !optical_object) return nullptr;
    if (optical == electrical) return classified_pair(std::move(optical_object), PyRef(), true);
    PyRef electrical_object(names_model(*component, electrical) ? text_object(electrical) : nullptr);
    if (names_model(*component, electrical) && !electrical_object) return nullptr;
    return classified_pair(std::move(optical_object), std::move(electrical_object), false);
    KELVARA_CATCH(nullptr)
}

// The classifications that `set_active` asks for: by identity for True, False and None, by exact
// text for "optical" and "electrical". False with the TypeError for anything else.
bool parse_set_active(PyObject* value, bool& optical, bool& electrical) {
    // Both outputs are cleared first, so the branches below set just what applies. False and None
    // leave both clear, which adds a model without making it active.
    optical = electrical = false;
    // Identity rather than truth value: the integer 1 equals True in Python but is another object,
    // so it ends in the TypeError.
    if (value == Py_True) {
        optical = electrical = true;
        return true;
    }
    if (value == Py_False || value == Py_None) return true;
    if (PyUnicode_Check(value)) {
        // The comparison is exact, so "Optical" with a capital falls through to the TypeError.
        if (PyUnicode_CompareWithASCIIString(value, "optical") == 0) {
            optical = true;
            return true;
        }
        if (PyUnicode_CompareWithASCIIString(value, "electrical") == 0) {
            electrical = true;
            return true;
        }
    }
    PyErr_SetString(PyExc_TypeError,
                    "Argument 'set_active' must be \"optical\", \"electrical\", True, or False.");
    return false;
}

// Inserts one model under `name` (an automatic name when null); the name used, as a str.
PyObject* store_model(velt::Component& component, std::shared_ptr<velt::Model> model, const std::string* name,
                      bool optical, bool electrical) {
    if (name) {
        component.add_model(std::move(model), *name, optical, electrical);
        return text_object(*name);
    }
    return text_object(component.new_model_name(std::move(model), optical, electrical));
}

// Accepts one model, giving a str, or a sequence of models, giving a list of names in the same
// order. An empty sequence gives an empty list. `set_active` is checked before any model is
// stored, so a bad value there leaves the component unchanged.
PyObject* component_add_model(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"model", "model_name", "set_active", nullptr};
    PyObject* model_object = nullptr;
    const char* model_name = nullptr;
    PyObject* set_active = Py_True;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|zO:add_model", const_cast<char**>(keywords), &model_object,
                                     &model_name, &set_active))
        return nullptr;
    // Owning a share matters here because reading items from an arbitrary sequence can run Python
    // code, which might re-initialise the wrapper while models are still being added.
    std::shared_ptr<velt::Component> component = check_initialized(self) ? share_of<velt::Component>(self) : nullptr;
    if (!component) return nullptr;
    KELVARA_TRY
    bool optical = false, electrical = false;
    if (!parse_set_active(set_active, optical, electrical)) return nullptr;
    // Tested before the sequence check, so a Model subclass that also behaves as a sequence is
    // added as one model.
    if (PyObject_TypeCheck(model_object, &model_type)) {
        if (!check_initialized(model_object)) return nullptr;
        std::string name = model_name ? model_name : "";
        // `model_name` stays null when the argument is missing or None, and that null, not the
        // empty `name`, is what asks for an automatic name.
        return store_model(*component, get_model_pointer(model_object), model_name ? &name : nullptr, optical,
                           electrical);
    }
    if (!PySequence_Check(model_object)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'model' must be a Model instance or a sequence of models.");
        return nullptr;
    }
    const Py_ssize_t count = PySequence_Size(model_object);
    if (count < 0) return nullptr;
    // The slots start out null and are filled one by one. The list is not handed to other code
    // until it is full, and if an item fails, dropping the list also drops the names collected so
    // far.
    PyRef result(PyList_New(count));
    if (!result) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyRef item(PySequence_GetItem(model_object, i));
        if (!item) return nullptr;
        // Items are checked as they are reached, not beforehand: a wrong object at index 2 raises
        // after the models at 0 and 1 have been stored, and those stay in the component.
        if (!PyObject_TypeCheck(item.get(), &model_type)) {
            PyErr_Format(PyExc_TypeError, "Object 'model[%zd]' is not an instance of Model.", i);
            return nullptr;
        }
        if (!check_initialized(item.get())) return nullptr;
        std::shared_ptr<velt::Model> model = get_model_pointer(item.get());
        // The index is appended without a separator, so the prefix "wg" with three models gives
        // "wg0", "wg1" and "wg2".
        std::string name = model_name ? std::string(model_name) + std::to_string(i) : "";
        PyObject* used = store_model(*component, std::move(model), model_name ? &name : nullptr, optical, electrical);
        if (!used) return nullptr;
        // PyList_SET_ITEM takes over the reference to `used`, so it is not released here.
        PyList_SET_ITEM(result.get(), i, used);
    }
    return result.release();
    KELVARA_CATCH(nullptr)
}

// An unknown name gives None rather than an error, unlike `activate_model`, which raises a
// KeyError.
PyObject* component_remove_model(PyObject* self, PyObject* args, PyObject* kwargs) {
    const char* model_name = nullptr;
    if (!parse_text_argument(args, kwargs, "s:remove_model", "model_name", model_name)) return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    auto found = component->models.find(model_name);
    if (found == component->models.end()) Py_RETURN_NONE;
    // Wrapped before the removal, while the map entry still exists. If wrapping fails, the
    // component keeps its model; after `remove_model` the iterator `found` must not be used.
    PyRef result(model_to_python(found->second));
    if (!result) return nullptr;
    component->remove_model(model_name);
    return result.release();
    KELVARA_CATCH(nullptr)
}

// The name is looked up before the classification is examined, so if both are wrong the caller
// sees the KeyError.
PyObject* component_activate_model(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"model_name", "classification", nullptr};
    const char* model_name = nullptr;
    PyObject* classification = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|O:activate_model", const_cast<char**>(keywords), &model_name,
                                     &classification))
        return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    auto found = component->models.find(model_name);
    if (found == component->models.end()) {
        PyErr_Format(PyExc_KeyError, "No model with name '%s' found.", model_name);
        return nullptr;
    }
    // None switches on both classifications; a str switches on the one it matches exactly.
    // Anything else, including True or False, leaves both off and ends in the TypeError below, so
    // this argument is narrower than `set_active` of `add_model`.
    bool optical = classification == Py_None, electrical = classification == Py_None;
    if (classification != Py_None && PyUnicode_Check(classification)) {
        optical = PyUnicode_CompareWithASCIIString(classification, "optical") == 0;
        electrical = PyUnicode_CompareWithASCIIString(classification, "electrical") == 0;
    }
    if (!optical && !electrical) {
        PyErr_SetString(PyExc_TypeError,
                        "Argument 'classification' must be \"optical\", \"electrical\", or None.");
        return nullptr;
    }
    // The return value is made before either name changes, so a failure here leaves the active
    // models as they were.
    PyRef result(model_to_python(found->second));
    if (!result) return nullptr;
    // The two names are set independently: activating "m1" for "electrical" leaves the optical
    // name alone, after which the two may differ and `active_model` may give a dict.
    if (optical) component->active_optical_model_name = model_name;
    if (electrical) component->active_electrical_model_name = model_name;
    return result.release();
    KELVARA_CATCH(nullptr)
}

// The component of a selection method and its one argument, "electrical" or "optical" (`format`
// names the method); null with the TypeError of the arguments, the component's error or the
// ValueError for any other classification.
velt::Component* selection_arguments(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                                     bool& electrical) {
    const char* classification = nullptr;
    if (!parse_text_argument(args, kwargs, format, "classification", classification)) return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    // Index 1 stands for "electrical" and a negative one for text that is neither word.
    // `electrical` is written only after that test, so callers have to check the returned pointer
    // before they read it.
    const int kind = classification_index(classification);
    if (kind < 0) return nullptr;
    electrical = kind == 1;
    return component;
}

// Gives a model or None, never a dict, so a caller who knows the classification need not handle
// the mixed form that the `active_model` attribute can return.
PyObject* component_select_active_model(PyObject* self, PyObject* args, PyObject* kwargs) {
    KELVARA_TRY
    bool electrical = false;
    velt::Component* component = selection_arguments(self, args, kwargs, "s:select_active_model", electrical);
    if (!component) return nullptr;
    std::shared_ptr<velt::Model> model = component->find_active_model(electrical);
    if (!model) Py_RETURN_NONE;
    return model_to_python(model);
    KELVARA_CATCH(nullptr)
}

// Splits the component's ports by their specification. The entries of `ports3d` are not tested at
// all: they join the result for "optical" and are left out for "electrical".
PyObject* component_select_ports(PyObject* self, PyObject* args, PyObject* kwargs) {
    KELVARA_TRY
    bool electrical = false;
    velt::Component* component = selection_arguments(self, args, kwargs, "s:select_ports", electrical);
    if (!component) return nullptr;
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, port] : component->ports) {
        // A null port or a port without a specification counts as not electrical, so it is tried
        // for the optical selection.
        const bool port_electrical = port && port->spec && port->spec->electrical();
        if (port_electrical != electrical) continue;
        PyRef object(port_to_python(port));
        PyRef key(text_object(name));
        // PyDict_SetItem adds its own references, so `key` and `object` release theirs at the end
        // of each turn.
        if (!object || !key || PyDict_SetItem(dict.get(), key.get(), object.get()) < 0) return nullptr;
    }
    if (electrical) return dict.release();
    // Gives up ownership of the dict; the callee returns it with the `ports3d` entries added, or
    // frees it on failure.
    return ports3d_to_python_dict(*component, dict.release());
    KELVARA_CATCH(nullptr)
}

// Checks the frequencies and the extra arguments before the run starts, so a wrong argument fails
// early. This function does not release the interpreter lock for the run, which is handed the
// Python dict `model_kwargs`.
PyObject* component_s_matrix(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"frequencies", "show_progress", "model_kwargs", nullptr};
    PyObject* frequencies_object = nullptr;
    int show_progress = 1;
    PyObject* model_kwargs = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|pO:s_matrix", const_cast<char**>(keywords),
                                     &frequencies_object, &show_progress, &model_kwargs))
        return nullptr;
    // A share of the component for the whole run: the wrapper may be re-initialised meanwhile.
    std::shared_ptr<velt::Component> component = check_initialized(self) ? share_of<velt::Component>(self) : nullptr;
    if (!component) return nullptr;
    KELVARA_TRY
    std::vector<double> frequencies;
    if (!parse_frequencies(frequencies_object, frequencies)) return nullptr;
    if (model_kwargs) {
        // Requires a real dict, not a subclass, and then stops at the first key that is not a str.
        // PyDict_Next lends its references, so nothing is released in the loop. An empty dict
        // passes.
        bool valid = PyDict_CheckExact(model_kwargs);
        Py_ssize_t position = 0;
        PyObject *key, *value;
        while (valid && PyDict_Next(model_kwargs, &position, &key, &value)) valid = PyUnicode_Check(key);
        if (!valid) {
            PyErr_SetString(PyExc_TypeError, "Extra arguments must be passed as a keyword arguments dict with string keys.");
            return nullptr;
        }
    }
    velt::ErrorHandler error;
    std::shared_ptr<velt::SMatrix> result = component->s_matrix(frequencies, show_progress != 0, model_kwargs, error);
    // The error and the result are judged together: the text is for a run that ends without an S
    // matrix, and the last argument is the function that wraps one.
    return result_to_python(error, result, "The active model did not produce an S matrix.", get_s_matrix_object);
    KELVARA_CATCH(nullptr)
}

// Follows the same path as `s_matrix`: take a share of the component, run the core call with an
// error handler, then convert the result. Without a `carrier_frequency` the core receives 0.
PyObject* component_setup_time_stepper(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"time_step", "carrier_frequency", "show_progress", "time_stepper_kwargs",
                                     nullptr};
    double time_step = 0, carrier_frequency = 0;
    int show_progress = 1;
    PyObject* stepper_kwargs = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "d|dpO:setup_time_stepper", const_cast<char**>(keywords),
                                     &time_step, &carrier_frequency, &show_progress, &stepper_kwargs))
        return nullptr;
    std::shared_ptr<velt::Component> component = check_initialized(self) ? share_of<velt::Component>(self) : nullptr;
    if (!component) return nullptr;
    KELVARA_TRY
    velt::ErrorHandler error;
    std::shared_ptr<velt::TimeStepper> stepper =
        component->setup_time_stepper(show_progress != 0, stepper_kwargs, error, time_step, carrier_frequency);
    return result_to_python(error, stepper, "Time stepper setup produced no time stepper.", get_time_stepper_object);
    KELVARA_CATCH(nullptr)
}

}  // namespace

// The one place in these bindings' model members that picks the Python type for a core model, used
// by the getters as well as by removal, activation and selection. Null raises an error, so callers
// with an optional model test for null and return None themselves. A further kind of core model
// needs its own branch here, or reading it ends in "Unknown model type."
PyObject* model_to_python(const std::shared_ptr<velt::Model>& model) {
    if (!model) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid model.");
        return nullptr;
    }
    if (auto lumped = std::dynamic_pointer_cast<velt::LumpedModel>(model)) return get_lumped_model_object(lumped);
    // The cast serves just as a test; the original shared pointer is passed on, so the wrapper
    // shares ownership with the component.
    if (dynamic_cast<PyModel*>(model.get())) return get_model_object(model);
    PyErr_SetString(PyExc_RuntimeError, "Unknown model type.");
    return nullptr;
}

// Takes ownership of `dict` and returns it with the `ports3d` entries added; on failure it is
// freed and the error stays set. A null `dict` asks for a new one, so a caller whose own dict
// creation failed has to return before calling this, as `get_ports` and `select_ports` do.
PyObject* ports3d_to_python_dict(const velt::Component& component, PyObject* dict) {
    PyRef result(dict ? dict : PyDict_New());
    if (!result || !add_entries(result.get(), component.ports3d, text_object, any_port_to_python)) return nullptr;
    return result.release();
}

// No setters here either: models are changed through `add_model`, `remove_model` and
// `activate_model`, and these attributes only report the state. The null row ends the table.
PyGetSetDef component_model_getset[] = {
    {"models", get_models, nullptr, "dict[str, Model]: Models of this component by name.", nullptr},
    {"active_model", get_active_model, nullptr,
     "Model, dict[str, Model] or None: Active model, or a dict of the active 'optical' and 'electrical' models "
     "when they differ.",
     nullptr},
    {"active_model_name", get_active_model_name, nullptr,
     "str, dict[str, str] or None: Name of the active model, or a dict of the 'optical' and 'electrical' names "
     "when they differ.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// All of these take keywords, so each entry carries both flags and goes through KELVARA_METHOD.
// The defaults written in the signature lines are repeated by hand from the initial values in the
// functions, for example `carrier_frequency = 0`, so the two have to be changed together. The null
// row ends the table.
PyMethodDef component_model_methods[] = {
    {"add_model", KELVARA_METHOD(component_add_model), METH_VARARGS | METH_KEYWORDS,
     "add_model(model, model_name=None, set_active=True)\n\nAdd models to this component.\n\nArgs:\n"
     "    model (Model or a sequence of models): Models to add.\n"
     "    model_name (str): Name of a single model, or prefix of the names of a sequence of models (followed by "
     "their index). Automatic names come from the model class when it is None.\n"
     "    set_active (bool, 'optical' or 'electrical'): Classifications the new models become active for.\n\n"
     "Returns:\n    str or list[str]: Name of the model, or list of names."},
    {"remove_model", KELVARA_METHOD(component_remove_model), METH_VARARGS | METH_KEYWORDS,
     "remove_model(model_name)\n\nRemove a model from this component.\n\nArgs:\n    model_name (str): Model name."
     "\n\nReturns:\n    Model: The removed model, or None."},
    {"activate_model", KELVARA_METHOD(component_activate_model), METH_VARARGS | METH_KEYWORDS,
     "activate_model(model_name, classification=None)\n\nMake a model active.\n\nArgs:\n"
     "    model_name (str): Model name.\n"
     "    classification ('optical', 'electrical' or None): Classification; None activates it for both.\n\n"
     "Returns:\n    Model: The activated model."},
    {"select_active_model", KELVARA_METHOD(component_select_active_model), METH_VARARGS | METH_KEYWORDS,
     "select_active_model(classification)\n\nActive model of a classification.\n\nArgs:\n"
     "    classification ('optical' or 'electrical'): Classification.\n\nReturns:\n    Model: The model, or None."},
    {"select_ports", KELVARA_METHOD(component_select_ports), METH_VARARGS | METH_KEYWORDS,
     "select_ports(classification)\n\nPorts of a classification.\n\nArgs:\n"
     "    classification ('optical' or 'electrical'): Classification.\n\nReturns:\n"
     "    dict[str, Port]: Ports by name."},
    {"s_matrix", KELVARA_METHOD(component_s_matrix), METH_VARARGS | METH_KEYWORDS,
     "s_matrix(frequencies, show_progress=True, model_kwargs=None)\n\nS matrix of this component from its active "
     "model; frequencies below 6e12 Hz call for the electrical model.\n\nArgs:\n"
     "    frequencies (Sequence[float]): Frequencies (Hz).\n    show_progress (bool): Print progress.\n"
     "    model_kwargs (dict[str, object]): Keyword arguments for the model.\n\nReturns:\n"
     "    SMatrix: Scattering matrix."},
    {"setup_time_stepper", KELVARA_METHOD(component_setup_time_stepper), METH_VARARGS | METH_KEYWORDS,
     "setup_time_stepper(time_step, carrier_frequency=0, show_progress=True, time_stepper_kwargs=None)\n\n"
     "Set up a time stepper from the active model.\n\nArgs:\n    time_step (float): Time step (s).\n"
     "    carrier_frequency (float): Carrier frequency (Hz).\n    show_progress (bool): Print progress.\n"
     "    time_stepper_kwargs (dict[str, object]): Keyword arguments for the time stepper setup.\n\nReturns:\n"
     "    TimeStepper: The set-up time stepper."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kelvara
