// Parametric rebuilds: Component.update moves the contents of a new build into the existing
// component, and Reference.update applies the reference's update dictionaries to the technology,
// the components that depend on it, the referenced component and its active model.
#include "python/hierarchy/parametric_updates.h"

#include <cctype>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "circuit/lumped_model.h"
#include "hierarchy/reference.h"
#include "python/circuit/model_type.h"
#include "python/hierarchy/component_type.h"
#include "python/hierarchy/reference_type.h"
#include "python/module/adapters.h"
#include "python/module/converters.h"
#include "python/module/module_state.h"
#include "python/module/wrapper.h"
#include "python/technology/technology_type.h"

namespace kelvara {

namespace {

constexpr char modified_warning[] = "Component '%s' will not be updated because it has been modified after creation.";

// Exchanges every content member of two components; each keeps its tag, id, PDA id and wrapper.
void swap_component_contents(velt::Component& a, velt::Component& b) noexcept {
    using std::swap;
    swap(a.properties, b.properties);
    swap(a.name, b.name);
    swap(a.references, b.references);
    swap(a.structures, b.structures);
    swap(a.labels, b.labels);
    swap(a.ports, b.ports);
    swap(a.ports3d, b.ports3d);
    swap(a.terminals, b.terminals);
    swap(a.models, b.models);
    swap(a.virtual_connections, b.virtual_connections);
    swap(a.virtual_nets, b.virtual_nets);
    swap(a.active_optical_model_name, b.active_optical_model_name);
    swap(a.active_electrical_model_name, b.active_electrical_model_name);
    swap(a.technology, b.technology);
    swap(a.parametric_data, b.parametric_data);
}

// The keyword arguments an object was built with (the stored dictionary itself), or a new empty
// dictionary.
PyObject* previous_kwargs(const std::shared_ptr<velt::ParametricData>& data) {
    auto python = std::dynamic_pointer_cast<PyParametricData>(data);
    if (python && python->kwargs) return Py_NewRef(python->kwargs);
    return PyDict_New();
}

// Appends (object, kwargs) to the result list, taking both references; false with a Python error.
bool append_pair(PyObject* results, PyObject* object, PyObject* kwargs) {
    PyRef held_object(object), held_kwargs(kwargs);
    if (!object || !kwargs) return false;
    PyRef pair(PyTuple_Pack(2, object, kwargs));
    return pair && PyList_Append(results, pair.get()) == 0;
}

// Whether the dictionary (may be null) holds an entry.
bool has_entries(PyObject* dictionary) { return dictionary && PyDict_Size(dictionary) > 0; }

// Merges `source` (may be null) into `target` without overriding its keys.
bool merge_keep(PyObject* target, PyObject* source) { return !source || PyDict_Merge(target, source, 0) == 0; }

// Merges model updates, per model (str keys to dicts; an empty dict counts) or flat.
bool merge_model_updates(PyObject* target, PyObject* updates, const std::string& model_name) {
    if (!updates) return true;
    bool per_model = true;
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (per_model && PyDict_Next(updates, &position, &key, &value))
        per_model = PyUnicode_Check(key) && PyDict_Check(value);
    if (!per_model) return merge_keep(target, updates);
    PyRef name(text_object(model_name));
    if (!name) return false;
    PyObject* found = PyDict_GetItemWithError(updates, name.get());
    if (!found) return !PyErr_Occurred();
    PyRef held = PyRef::borrow(found);
    return merge_keep(target, found);
}

// Rebuilds a component through its wrapper with no positional arguments.
bool rebuild(PyObject* wrapper, PyObject* kwargs) {
    PyRef no_arguments(PyTuple_New(0));
    if (!no_arguments) return false;
    PyRef result(component_update(wrapper, no_arguments.get(), kwargs));
    return result.get() != nullptr;
}

using ComponentSet = std::unordered_set<std::shared_ptr<velt::Component>>;

// Rebuilds, children before parents, the unmodified parametric components below `component` that
// use `technology`; modified ones draw a warning once per call. `path` holds the components
// being walked, so that a reference cycle is refused instead of followed.
bool update_technology_dependents(const std::shared_ptr<velt::Component>& component,
                                  const std::shared_ptr<velt::Technology>& technology, ComponentSet& visited,
                                  std::unordered_set<const velt::Component*>& path, PyObject* results) {
    if (!path.insert(component.get()).second) {
        PyErr_Format(PyExc_RuntimeError, "Reference cycle through component '%s'.", component->name.c_str());
        return false;
    }
    // A copy: rebuilding a child replaces nothing here, but Python code run by it may edit the list.
    const std::vector<std::shared_ptr<velt::Reference>> references = component->references;
    for (const std::shared_ptr<velt::Reference>& reference : references) {
        std::shared_ptr<velt::Component> child = reference ? reference->component : nullptr;
        if (!child) continue;
        if (!update_technology_dependents(child, technology, visited, path, results)) return false;
        auto data = std::dynamic_pointer_cast<PyParametricData>(child->parametric_data);
        if (!data || !data->function_name_object || child->technology != technology) continue;
        if (!visited.insert(child).second) continue;
        if (is_parametric_component_unmodified(child, nullptr)) {
            PyRef wrapper(component_to_python(child));
            if (!wrapper || !append_pair(results, Py_NewRef(wrapper.get()), PyDict_New()) ||
                !rebuild(wrapper.get(), nullptr))
                return false;
        } else if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, modified_warning, child->name.c_str()) < 0) {
            return false;
        }
    }
    path.erase(component.get());
    return true;
}

// Reads an optional dictionary argument; false with the TypeError naming it.
bool check_dictionary(PyObject* value, const char* name) {
    if (!value || PyDict_Check(value)) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%s' must be a dictionary.", name);
    return false;
}

// A new dictionary: the argument's entries, then the stored ones that it does not override.
PyObject* merged_updates(PyObject* argument, PyObject* stored) {
    PyRef result(PyDict_New());
    if (!result || !merge_keep(result.get(), argument) || !merge_keep(result.get(), stored)) return nullptr;
    return result.release();
}

// Updates the active model of the classification with `updates` (not empty).
bool update_active_model(velt::Component& component, bool electrical, PyObject* updates, PyObject* results) {
    std::shared_ptr<velt::Model> model = component.find_active_model(electrical);
    const bool python_defined = model && model->python_object &&
                                (std::dynamic_pointer_cast<velt::LumpedModel>(model) ||
                                 std::dynamic_pointer_cast<PyModel>(model));
    if (!python_defined) {
        PyErr_Format(PyExc_RuntimeError, "Component '%s' has no active model after update.", component.name.c_str());
        return false;
    }
    PyRef instance(Py_NewRef(static_cast<PyObject*>(model->python_object)));
    if (!append_pair(results, Py_NewRef(instance.get()), previous_kwargs(model->parametric_data))) return false;
    PyRef no_arguments(PyTuple_New(0));
    if (!no_arguments) return false;
    // The update binding itself (the same for models and lumped models), not a method of that name
    // that a subclass may define.
    PyRef result(py_model_update(instance.get(), no_arguments.get(), updates));
    return result.get() != nullptr;
}

}  // namespace

PyObject* call_registered_rebuild(PyObject* registry, const std::shared_ptr<velt::ParametricData>& slot,
                                  PyObject* args, PyObject* kwargs, PyTypeObject* type, const char* class_name) {
    std::string kind = class_name;  // the kind as the messages write it in running text
    if (!kind.empty()) kind[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(kind[0])));
    if (!registry || !PyDict_Check(registry)) {
        PyErr_Format(PyExc_RuntimeError, "%s registry is invalid.", class_name);
        return nullptr;
    }
    auto data = std::dynamic_pointer_cast<PyParametricData>(slot);
    if (!data || !data->function_name_object || !data->kwargs) {
        PyErr_Format(PyExc_RuntimeError, "Missing parametric data in %s.", kind.c_str());
        return nullptr;
    }
    // Held here: the call below may replace the object's parametric data.
    PyRef name = PyRef::borrow(data->function_name_object);
    PyRef stored = PyRef::borrow(data->kwargs);
    PyRef function = PyRef::borrow(PyUnicode_Check(name.get()) ? PyDict_GetItemWithError(registry, name.get()) : nullptr);
    if (!function) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_RuntimeError, "Parametric %s function not found in %s registry.", kind.c_str(),
                         kind.c_str());
        return nullptr;
    }
    PyRef call_kwargs(PyDict_Copy(stored.get()));
    if (!call_kwargs || (kwargs && PyDict_Update(call_kwargs.get(), kwargs) < 0) ||
        PyDict_SetItemString(call_kwargs.get(), "use_parametric_cache", Py_False) < 0)
        return nullptr;
    PyRef empty;
    if (!args) {
        empty = PyRef(PyTuple_New(0));
        if (!empty) return nullptr;
    }
    PyRef result(PyObject_Call(function.get(), args ? args : empty.get(), call_kwargs.get()));
    if (!result) return nullptr;
    if (!PyObject_TypeCheck(result.get(), type)) {
        PyErr_Format(PyExc_TypeError, "Updated object returned by parametric function '%s' is not a '%s' instance.",
                     function_label(name.get()).c_str(), class_name);
        return nullptr;
    }
    return result.release();
}

PyObject* component_update(PyObject* self, PyObject* args, PyObject* kwargs) {
    std::shared_ptr<velt::Component> component = check_initialized(self) ? share_of<velt::Component>(self) : nullptr;
    if (!component) return nullptr;
    KELVARA_TRY
    PyRef result(call_registered_rebuild(module_state.component_registry, component->parametric_data, args, kwargs,
                                         &component_type, "Component"));
    if (!result) return nullptr;
    std::shared_ptr<velt::Component> updated =
        check_initialized(result.get()) ? share_of<velt::Component>(result.get()) : nullptr;
    if (!updated) return nullptr;
    const std::string optical = component->active_optical_model_name;
    const std::string electrical = component->active_electrical_model_name;
    if (updated != component) swap_component_contents(*component, *updated);
    updated.reset();
    result = PyRef();
    if (component->models.count(optical)) component->active_optical_model_name = optical;
    if (component->models.count(electrical)) component->active_electrical_model_name = electrical;
    return Py_NewRef(self);
    KELVARA_CATCH(nullptr)
}

bool is_parametric_component_unmodified(const std::shared_ptr<velt::Component>& component, PyObject* args) {
    auto data = std::dynamic_pointer_cast<PyParametricData>(component->parametric_data);
    PyObject* registry = module_state.component_registry;
    if (!data || !data->function_name_object || !data->kwargs || !registry) return false;
    PyRef name = PyRef::borrow(data->function_name_object);
    PyRef stored = PyRef::borrow(data->kwargs);
    PyRef function(PyObject_GetItem(registry, name.get()));
    PyRef empty(args ? nullptr : PyTuple_New(0));
    PyRef result(function && (args || empty) ? PyObject_Call(function.get(), args ? args : empty.get(), stored.get())
                                             : nullptr);
    if (!result || !PyObject_TypeCheck(result.get(), &component_type) || !check_initialized(result.get())) {
        PyErr_Clear();
        return false;
    }
    std::shared_ptr<velt::Component> built = share_of<velt::Component>(result.get());
    built->active_optical_model_name = component->active_optical_model_name;
    built->active_electrical_model_name = component->active_electrical_model_name;
    const bool equal = *component == *built;
    // A comparison that could not be made (a model parameter that cannot be written) leaves its
    // error behind: the component then counts as modified, and no error stays pending.
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return equal;
}

PyObject* reference_update(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"technology_updates", "component_updates", "model_updates",
                                     "chain_technology_updates", "classification", nullptr};
    PyObject* technology_updates = nullptr;
    PyObject* component_updates = nullptr;
    PyObject* model_updates = nullptr;
    int chain = 1;
    const char* classification = "optical";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOps:connect", const_cast<char**>(keywords),
                                     &technology_updates, &component_updates, &model_updates, &chain,
                                     &classification))
        return nullptr;
    if (!check_dictionary(technology_updates, "technology_updates") ||
        !check_dictionary(component_updates, "component_updates") || !check_dictionary(model_updates, "model_updates"))
        return nullptr;
    const int kind = classification_index(classification);
    if (kind < 0) return nullptr;
    std::shared_ptr<velt::Reference> reference = check_initialized(self) ? share_of<velt::Reference>(self) : nullptr;
    if (!reference) return nullptr;
    KELVARA_TRY
    PyRef results(PyList_New(0));
    if (!results) return nullptr;
    std::shared_ptr<velt::Component> component = reference->component;
    if (!component) return results.release();
    std::shared_ptr<velt::Technology> technology = component->technology;
    // The stored dictionaries, held for the call: the updates run Python code.
    auto stored = std::dynamic_pointer_cast<PyUpdateKwargs>(reference->update_kwargs);
    PyRef stored_technology = PyRef::borrow(stored ? stored->dictionaries[0] : nullptr);
    PyRef stored_component = PyRef::borrow(stored ? stored->dictionaries[1] : nullptr);
    PyRef stored_model = PyRef::borrow(stored ? stored->dictionaries[2] : nullptr);

    const bool technology_step = has_entries(technology_updates) || has_entries(stored_technology.get());
    if (technology_step) {
        if (!technology) {
            PyErr_Format(PyExc_RuntimeError, "Component '%s' has no technology.", component->name.c_str());
            return nullptr;
        }
        PyRef wrapper(technology_to_python(technology));
        if (!wrapper || !append_pair(results.get(), Py_NewRef(wrapper.get()), previous_kwargs(technology->parametric_data)))
            return nullptr;
        PyRef updates(merged_updates(technology_updates, stored_technology.get()));
        PyRef no_arguments(PyTuple_New(0));
        if (!updates || !no_arguments) return nullptr;
        PyRef updated(technology_update(wrapper.get(), no_arguments.get(), updates.get()));
        if (!updated) return nullptr;
        if (chain) {
            ComponentSet visited;
            std::unordered_set<const velt::Component*> path;
            if (!update_technology_dependents(component, technology, visited, path, results.get())) return nullptr;
        }
    }

    const bool explicit_update = has_entries(component_updates) || has_entries(stored_component.get());
    bool update_component = explicit_update;
    if (!explicit_update && technology_step && chain) {
        auto data = std::dynamic_pointer_cast<PyParametricData>(component->parametric_data);
        if (data && data->function_name_object) {
            update_component = is_parametric_component_unmodified(component, nullptr);
            if (!update_component &&
                PyErr_WarnFormat(PyExc_RuntimeWarning, 1, modified_warning, component->name.c_str()) < 0)
                return nullptr;
        }
    }
    if (update_component) {
        PyRef wrapper(component_to_python(component));
        if (!wrapper ||
            !append_pair(results.get(), Py_NewRef(wrapper.get()), previous_kwargs(component->parametric_data)))
            return nullptr;
        PyRef updates(merged_updates(component_updates, stored_component.get()));
        if (!updates || !rebuild(wrapper.get(), updates.get())) return nullptr;
    }

    const bool electrical = kind == 1;
    const std::string model_name =
        electrical ? component->active_electrical_model_name : component->active_optical_model_name;
    PyRef updates(PyDict_New());
    if (!updates || !merge_model_updates(updates.get(), model_updates, model_name) ||
        !merge_model_updates(updates.get(), stored_model.get(), model_name))
        return nullptr;
    if (PyDict_Size(updates.get()) > 0 && !update_active_model(*component, electrical, updates.get(), results.get()))
        return nullptr;
    return results.release();
    KELVARA_CATCH(nullptr)
}

}  // namespace kelvara
