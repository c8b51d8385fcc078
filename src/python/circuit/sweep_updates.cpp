/*
 * Carries random variables through a parameter sweep: it sorts them by the component, technology
 * or model they belong to, plans the rebuilds, applies each sample's values and finally restores
 * the owners. SweepTarget follows the main component, its technology and its active model as
 * rebuilds replace them, and keeps the first of each as the key that planned entries refer to.
 * SweepUpdates holds the tables, steps, saved arguments and dictionaries. The target must be taken
 * first, then variables are collected, then planning runs once, before any sample or reset. Values
 * for references travel separately, in a dictionary keyed by reference specification.
 */
#include "python/circuit/sweep_updates.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "hierarchy/reference.h"
#include "python/circuit/model_type.h"
#include "python/hierarchy/component_type.h"
#include "python/hierarchy/parametric_updates.h"
#include "python/module/converters.h"
#include "python/module/wrapper.h"
#include "python/technology/technology_type.h"

namespace kelvara {

namespace {

// The position in this array is also the index `k` into ReferenceUpdateEntry::kinds, so the two
// must keep the same order: 0 for technologies, 1 for components, 2 for models.
constexpr const char* update_kinds[3] = {"technology_updates", "component_updates", "model_updates"};
constexpr char modified_warning[] = "Component '%s' will not be updated because it has been modified after creation.";
constexpr char function_result_error[] = "Return object from 'component' function must be a Component instance.";

std::shared_ptr<PyParametricData> to_py_parametric_data(const std::shared_ptr<velt::ParametricData>& data) {
    return std::dynamic_pointer_cast<PyParametricData>(data);
}

// The new parent is stored before the old one is released, because releasing it may run Python
// code that reads this variable. A null `parent` is accepted and clears the field.
void set_parent(PyRandomVariable& variable, PyObject* parent) {
    if (variable.parent == parent) return;
    Py_XINCREF(parent);
    PyObject* old = variable.parent;
    variable.parent = parent;
    Py_XDECREF(old);
}

// Null always comes with a Python error here, so callers only need to pass the failure on.
std::shared_ptr<PyRandomVariable> core_variable(PyObject* object) {
    if (!check_initialized(object)) return nullptr;
    auto variable = std::dynamic_pointer_cast<PyRandomVariable>(share_of<velt::BaseType>(object));
    if (!variable) PyErr_SetString(PyExc_RuntimeError, "Invalid random variable.");
    return variable;
}

// Also guards the later dictionary writes, which use the Python name object directly as a key: a
// variable that passes here has a name that is a str and can be encoded as UTF-8.
bool variable_name(const PyRandomVariable& variable, std::string& out) {
    if (!variable.name || !PyUnicode_Check(variable.name)) {
        PyErr_SetString(PyExc_TypeError, "'name' must be a string.");
        return false;
    }
    return parse_utf8(variable.name, out);
}

// These three checks also accept instances of Python subclasses.
bool is_component(PyObject* object) { return PyObject_TypeCheck(object, &component_type); }
bool is_technology(PyObject* object) { return PyObject_TypeCheck(object, &technology_type); }
bool is_model(PyObject* object) { return PyObject_TypeCheck(object, &model_type); }

// The parametric data of an initialised Component, Technology or Model object, when it is
// Python-held; empty otherwise (no error).
std::shared_ptr<PyParametricData> owner_data(PyObject* owner) {
    std::shared_ptr<velt::ParametricData> data;
    if (is_component(owner) || is_technology(owner)) {
        auto* wrapper = reinterpret_cast<WrapperObject*>(owner);
        // A wrapper whose `__init__` has not run has no core yet, and reading its parametric data
        // would dereference null.
        if (!wrapper->core) return nullptr;
        data = is_component(owner) ? core_of<velt::Component>(owner)->parametric_data
                                   : core_of<velt::Technology>(owner)->parametric_data;
    } else if (std::shared_ptr<velt::Model> model = is_model(owner) ? get_model_pointer(owner) : nullptr) {
        data = model->parametric_data;
    }
    return to_py_parametric_data(data);
}

// Owners are compared by pointer, not by content. The result points into the table, so it is valid
// only until an entry is added or removed.
template <class Owner>
SweepVariables* find_owner(OwnerTable<Owner>& table, const std::shared_ptr<Owner>& owner) {
    for (OwnerVariables<Owner>& entry : table)
        if (entry.owner == owner) return &entry.variables;
    return nullptr;
}

// Keeps one variable per name and owner. A second "width" for the same component takes the place
// of the first at the same position, so the last one given wins and a rebuild receives a single
// value for that keyword.
template <class Owner>
void put_variable(OwnerTable<Owner>& table, const std::shared_ptr<Owner>& owner, std::string name,
                  const std::shared_ptr<PyRandomVariable>& variable) {
    SweepVariables* variables = find_owner(table, owner);
    if (!variables) {
        table.push_back({owner, {}});
        variables = &table.back().variables;
    }
    for (SweepVariable& entry : *variables)
        if (entry.name == name) {
            entry.variable = variable;
            return;
        }
    variables->push_back({std::move(name), variable});
}

// A linear search keeps the order in which variables were first given, which a hash set would
// lose.
void add_once(std::vector<std::shared_ptr<PyRandomVariable>>& set, const std::shared_ptr<PyRandomVariable>& variable) {
    if (std::find(set.begin(), set.end(), variable) == set.end()) set.push_back(variable);
}

// The result is false on every call, so that a caller can set the error and fail in one return
// statement.
bool no_technology(const velt::Component& component) {
    PyErr_Format(PyExc_RuntimeError, "Component '%s' has no technology.", component.name.c_str());
    return false;
}

// The technology an update names, read in the target: its current technology stands for the
// initial one.
std::shared_ptr<velt::Technology> target_technology(const SweepTarget& target,
                                                    const std::shared_ptr<velt::Technology>& owner) {
    // Example: variables were planned for technology T0 and the component function has since
    // returned a component with T1. An entry for T0 now yields T1, while an entry for an unrelated
    // T5 still yields T5. The result is null when the current main component has no technology.
    return owner == target.initial_technology ? target.technology : owner;
}

// Fills the scratch dictionary with {name: current value} of the variables.
bool fill_scratch(PyObject* scratch, const SweepVariables& variables) {
    // One dictionary serves every owner and sample, so keywords of the previous owner must go
    // first. With no variables it stays empty, which is how a step that is only chained asks for a
    // plain rebuild.
    PyDict_Clear(scratch);
    for (const SweepVariable& entry : variables) {
        PyRef value(current_value(*entry.variable));
        if (PyDict_SetItem(scratch, entry.variable->name, value.get()) < 0) return false;
    }
    return true;
}

// Depth-first planning of component rebuilds, children before parents.
struct UpdatePlanner {
    SweepUpdates& updates;
    // When set, a component counts as changed if its technology has variables, even when it has
    // none of its own.
    bool chain_technology;
    // When set, a component counts as changed if planning one of its children returned 1.
    bool chain_component;
    // Components whose walk has ended. It is kept between calls of `plan` on the same planner, so
    // a component reached from several places gets at most one step.
    std::unordered_set<std::shared_ptr<velt::Component>> visited;
    std::unordered_set<const velt::Component*> path;  // the components being walked: refuses cycles

    // 1 when the parents take the component as changed, 0 when not, -1 with a Python error.
    int plan(const std::shared_ptr<velt::Component>& component, PyObject* args,
             std::vector<ComponentUpdateStep>& steps) {
        // A component already on the path means the walk came back to it, as in A to B to A.
        // Without this check the recursion would not end, since components enter `visited` only
        // after their children.
        if (!path.insert(component.get()).second) {
            PyErr_Format(PyExc_RuntimeError, "Reference cycle through component '%s'.", component->name.c_str());
            return -1;
        }
        bool changed = chain_technology && component->technology &&
                       find_owner(updates.technologies, component->technology) != nullptr;
        // A copy: the update checks below run Python code, which may edit the references.
        const std::vector<std::shared_ptr<velt::Reference>> references = component->references;
        for (const std::shared_ptr<velt::Reference>& reference : references) {
            std::shared_ptr<velt::Component> child = reference ? reference->component : nullptr;
            if (!child || visited.count(child)) continue;
            const int result = plan(child, nullptr, steps);
            if (result < 0) return -1;
            if (chain_component && result > 0) changed = true;
        }
        path.erase(component.get());
        visited.insert(component);
        // Looked up only after the children are walked: their recursion erases entries from this
        // vector, which would invalidate an iterator taken earlier.
        auto entry = std::find_if(updates.components.begin(), updates.components.end(),
                                  [&](const auto& item) { return item.owner == component; });
        if (entry != updates.components.end()) {
            // Variables of its own make a step without the check for modification below. The entry
            // moves from the table into the step, so whatever is left in the table afterwards has
            // not been reached yet.
            steps.push_back({component, std::move(entry->variables)});
            updates.components.erase(entry);
            return 1;
        }
        if (!changed) return 0;
        auto data = to_py_parametric_data(component->parametric_data);
        // A component without a parametric function cannot be rebuilt, so it gets no step, but it
        // still reports a change so that its parents can be rebuilt.
        if (!data || !data->function_name_object) return 1;
        if (is_parametric_component_unmodified(component, args)) {
            steps.push_back({component, {}});
            return 1;
        }
        // Python may be set to raise warnings as errors, in which case the call returns a negative
        // value and planning stops. Otherwise the component keeps its present state and still
        // counts as changed for its parents.
        return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, modified_warning, component->name.c_str()) < 0 ? -1 : 1;
    }
};

// Saves a copy of the owner's keyword arguments, giving it empty parametric data when it has none.
template <class Owner>
bool save_kwargs(std::vector<SavedKwargs<Owner>>& saved, const std::shared_ptr<Owner>& owner) {
    auto data = to_py_parametric_data(owner->parametric_data);
    if (!data) {
        data = std::make_shared<PyParametricData>();
        owner->parametric_data = data;
    }
    // The copy is shallow: it preserves which keywords were set and the objects they held, while
    // later samples change the owner's own dictionary. An owner without stored keywords is saved
    // as an empty dictionary, not as a failure.
    PyRef copy(data->kwargs && PyDict_Check(data->kwargs) ? PyDict_Copy(data->kwargs) : PyDict_New());
    if (!copy) return false;
    saved.push_back({owner, std::move(copy)});
    return true;
}

void append_variables(std::vector<std::shared_ptr<PyRandomVariable>>& out, const SweepVariables& variables) {
    for (const SweepVariable& entry : variables) out.push_back(entry.variable);
}

// Builds the nested form {ref_spec: {kind: {}}} with empty inner dictionaries, which
// fill_reference_updates later fills in place for each sample. Kinds without variables get no key.
// A ref_spec must be hashable, or the insertion fails with a Python error.
bool make_updates_dictionary(SweepUpdates& updates) {
    updates.updates = PyRef(PyDict_New());
    if (!updates.updates) return false;
    for (const ReferenceUpdateEntry& entry : updates.reference_updates) {
        PyRef kinds(PyDict_New());
        if (!kinds) return false;
        for (int k = 0; k < 3; ++k) {
            if (entry.kinds[k].empty()) continue;
            PyRef values(PyDict_New());
            if (!values || PyDict_SetItemString(kinds.get(), update_kinds[k], values.get()) < 0) return false;
        }
        if (PyDict_SetItem(updates.updates.get(), entry.ref_spec.get(), kinds.get()) < 0) return false;
    }
    // An equal ref_spec given again replaces the earlier dictionary, which must then hold every
    // kind the earlier entry fills.
    for (const ReferenceUpdateEntry& entry : updates.reference_updates) {
        PyRef kinds = PyRef::borrow(PyDict_GetItemWithError(updates.updates.get(), entry.ref_spec.get()));
        if (!kinds) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_RuntimeError, "Reference updates for %R could not be found again.",
                             entry.ref_spec.get());
            return false;
        }
        // Example: the same ref_spec is given first with "technology_updates" and then with
        // "model_updates" only. The second dictionary replaced the first, so the first entry finds
        // no "technology_updates" in it and a ValueError is raised here instead of a failure
        // during the first sample.
        for (int k = 0; k < 3; ++k) {
            if (entry.kinds[k].empty() || PyDict_GetItemString(kinds.get(), update_kinds[k])) continue;
            PyErr_Format(PyExc_ValueError,
                         "Reference updates given more than once for %R must list the same kinds of updates "
                         "('%s' is missing from the last).",
                         entry.ref_spec.get(), update_kinds[k]);
            return false;
        }
    }
    return true;
}

// Rebuilds an owner (a "technology", "component" or "model") with its saved keyword arguments:
// its stored keyword dictionary is emptied first (so that keywords added by the samples go), and
// put back when the rebuild fails, which then draws the warning. `name_of` writes the owner's name
// for the messages (false with a Python error); it is asked only when a message needs it. False
// with a Python error (also a warning raised as an error).
template <class Owner, class Name, class Rebuild>
bool reset_owner(const std::shared_ptr<Owner>& owner, PyObject* saved, const char* kind, Name name_of,
                 Rebuild rebuild) {
    // Capitalises the kind for the start of a message: "model" gives 'M' followed by "odel". This
    // relies on `kind` being non-empty and starting with a lowercase ASCII letter.
    const std::string title = std::string(1, static_cast<char>(kind[0] - 'a' + 'A')) + (kind + 1);
    std::string name;
    auto data = to_py_parametric_data(owner->parametric_data);
    if (!data) {
        if (!name_of(name)) return false;
        PyErr_Format(PyExc_RuntimeError, "%s '%s' has no parametric data to reset after run.", title.c_str(),
                     name.c_str());
        return false;
    }
    PyRef empty(PyDict_New());
    if (!empty) return false;
    // Ownership of the old dictionary passes to `previous`, which releases it when the rebuild
    // succeeds and keeps it alive for the restore when it fails.
    PyRef previous(std::exchange(data->kwargs, empty.release()));
    if (rebuild(saved)) return true;
    // The rebuild's own exception is dropped, since a failed reset is reported as a warning and
    // must not stop the remaining owners from being reset.
    PyErr_Clear();
    // The failed rebuild left the owner as it was: it keeps the arguments it held.
    if (owner->parametric_data == data) {
        PyObject* emptied = std::exchange(data->kwargs, previous.release());
        Py_XDECREF(emptied);
    }
    if (!name_of(name)) return false;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "%s '%s' could not be reset after run. This can be caused by using positional arguments "
                            "instead of keyword arguments when creating the parametric %s (used kwargs: %R).",
                            title.c_str(), name.c_str(), kind, saved) == 0;
}

}  // namespace

// Returns a new reference, and None for a variable that has no value yet, so callers can put the
// result straight into an owning PyRef without a null check.
PyObject* current_value(const PyRandomVariable& variable) {
    return Py_NewRef(variable.value ? variable.value : Py_None);
}

// Main component -----------------------------------------------------------------------------

bool SweepTarget::take_component(PyObject* object, bool after_update) {
    PyRef held(object);
    if (!object) return false;
    if (!is_component(object)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, function_result_error);
        return false;
    }
    if (!check_initialized(object)) return false;
    std::shared_ptr<velt::Component> taken = share_of<velt::Component>(object);
    std::shared_ptr<velt::Model> active = taken->find_active_model(electrical);
    if (!active) {
        PyErr_Format(PyExc_RuntimeError,
                     after_update ? "Component '%s' has no active %s model after update."
                                  : "Component '%s' has no active %s model.",
                     taken->name.c_str(), electrical ? "electrical" : "optical");
        return false;
    }
    // Fields change only from here on, after every check has passed, so a rejected object leaves
    // the target on its previous component.
    component = std::move(taken);
    component_object = std::move(held);
    technology = component->technology;
    model = std::move(active);
    // The first component taken fixes the initial pointers for the whole sweep. Tables and steps
    // are keyed by them, so overwriting them on later calls would break the lookups.
    if (!initial_component) {
        initial_component = component;
        initial_technology = technology;
        initial_model = model;
    }
    return true;
}

bool SweepTarget::call_function(PyObject* kwargs) {
    // Only the first call finds no initial component, so this tells the creation of the component
    // from later rebuilds.
    const bool after_update = initial_component != nullptr;
    return take_component(PyObject_Call(function.get(), component_args, kwargs), after_update);
}

// Variables --------------------------------------------------------------------------------------

std::shared_ptr<PyRandomVariable> parse_sweep_variable(PyObject* argument, PyObject* component,
                                                       PyObject* technology, PyObject* model) {
    // A variable passed directly keeps the parent it already has, and one without a parent is
    // assigned to the main component.
    if (PyObject_TypeCheck(argument, &random_variable_type)) {
        std::shared_ptr<PyRandomVariable> variable = core_variable(argument);
        if (variable && (!variable->parent || variable->parent == Py_None)) set_parent(*variable, component);
        return variable;
    }
    // An argument that is not a tuple gets size 0 and so falls into the same TypeError as a tuple
    // of the wrong length.
    const Py_ssize_t size = PyTuple_Check(argument) ? PyTuple_GET_SIZE(argument) : 0;
    if (size != 2 && size != 3) {
        PyErr_SetString(PyExc_TypeError,
                        "Arguments must be RandomVariable instances or tuples of length 2 or 3 with "
                        "'(parameter_name, object)', '(parameter_name, object, random_variable_kwargs)', or "
                        "'(ref_spec, updates)'.");
        return nullptr;
    }
    PyObject* name = PyTuple_GET_ITEM(argument, 0);
    PyObject* owner = PyTuple_GET_ITEM(argument, 1);
    // Returns null without setting a Python error, unlike the other failures here. A tuple that
    // starts with something other than a str has the '(ref_spec, updates)' form, which
    // parse_reference_updates reads.
    if (!PyUnicode_Check(name)) return nullptr;
    // The words "component", "technology" and "model" stand for the objects of the main component.
    // Anything else must already be such an object.
    if (PyUnicode_Check(owner)) {
        if (PyUnicode_CompareWithASCIIString(owner, "component") == 0) {
            owner = component;
        } else if (PyUnicode_CompareWithASCIIString(owner, "technology") == 0) {
            owner = technology;
            if (!owner) {
                no_technology(*core_of<velt::Component>(component));
                return nullptr;
            }
        } else if (PyUnicode_CompareWithASCIIString(owner, "model") == 0) {
            owner = model;
        } else {
            PyErr_SetString(PyExc_TypeError, "'object' string can only be 'component', 'model', or 'technology'.");
            return nullptr;
        }
    } else if (!is_component(owner) && !is_technology(owner) && !is_model(owner)) {
        PyErr_SetString(PyExc_TypeError,
                        "'object' must be a string or an instance of 'Technology', 'Component', or 'Model'.");
        return nullptr;
    }
    // Three items describe a new variable, so it is built from the name, the owner and the keyword
    // dictionary. Two items name an existing one, which is searched for in the owner's own list
    // below.
    if (size == 3) {
        auto variable = std::make_shared<PyRandomVariable>();
        PyRef positional(PyTuple_Pack(2, name, owner));
        if (!positional || parse_random_variable(variable.get(), positional.get(), PyTuple_GET_ITEM(argument, 2)) < 0)
            return nullptr;
        return variable;
    }
    std::string wanted;
    if (!parse_utf8(name, wanted)) return nullptr;
    std::shared_ptr<PyParametricData> data = owner_data(owner);
    PyRef list = PyRef::borrow(data ? data->random_variables : nullptr);
    for (Py_ssize_t i = 0; list && PyList_Check(list.get()) && i < PyList_GET_SIZE(list.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(list.get(), i);
        // List items that are not variables, or have no usable name, are skipped, so they can only
        // lead to the KeyError at the end. A name that cannot be encoded stops the search with its
        // own error.
        if (!PyObject_TypeCheck(item, &random_variable_type)) continue;
        auto variable = std::dynamic_pointer_cast<PyRandomVariable>(reinterpret_cast<WrapperObject*>(item)->core);
        std::string text;
        if (!variable || !variable->name || !PyUnicode_Check(variable->name)) continue;
        if (!parse_utf8(variable->name, text)) return nullptr;
        if (text != wanted) continue;
        // The stored variable may have no parent or another one. It is set to the owner it was
        // found in, because add_sweep_variable sorts variables by parent.
        set_parent(*variable, owner);
        return variable;
    }
    PyErr_Format(PyExc_KeyError, "%S does not have a random variable '%U'.", owner, name);
    return nullptr;
}

// `argument` must already be known to be a tuple of at least two items, since the items are read
// without a bounds check. Keys of `updates` other than the three kinds are ignored, and a missing
// kind counts as empty.
bool parse_reference_updates(PyObject* argument, SweepUpdates& updates) {
    PyObject* ref_spec = PyTuple_GET_ITEM(argument, 0);
    PyObject* kinds = PyTuple_GET_ITEM(argument, 1);
    if (!PyTuple_Check(ref_spec) || !PyDict_Check(kinds)) {
        PyErr_SetString(PyExc_TypeError,
                        "In tuple '(ref_spec, updates)', 'ref_spec' must be a tuple, and 'updates' a dictionary.");
        return false;
    }
    ReferenceUpdateEntry entry;
    entry.ref_spec = PyRef::borrow(ref_spec);
    for (int k = 0; k < 3; ++k) {
        PyRef key(PyUnicode_FromString(update_kinds[k]));
        if (!key) return false;
        PyRef list = PyRef::borrow(PyDict_GetItemWithError(kinds, key.get()));
        if (!list) {
            // A missing key and a failed lookup both return null. Only the second leaves a Python
            // error set.
            if (PyErr_Occurred()) return false;
            continue;
        }
        if (!PySequence_Check(list.get())) {
            PyErr_Format(PyExc_TypeError, "'updates[\"%s\"]' be a sequence of 'RandomVariable' instances.",
                         update_kinds[k]);
            return false;
        }
        const Py_ssize_t count = PySequence_Size(list.get());
        if (count < 0) return false;
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyRef item(PySequence_GetItem(list.get(), i));
            if (!item) return false;
            if (!PyObject_TypeCheck(item.get(), &random_variable_type)) {
                PyErr_Format(PyExc_TypeError, "'updates[\"%s\"][%zd]' is not a 'RandomVariable' instance.",
                             update_kinds[k], i);
                return false;
            }
            std::shared_ptr<PyRandomVariable> variable = core_variable(item.get());
            std::string text;
            if (!variable || !variable_name(*variable, text)) return false;
            // A variable listed twice under one kind is kept once there. The shared list holds it
            // once across all kinds and entries, so it is not drawn twice on account of
            // references.
            add_once(entry.kinds[k], variable);
            add_once(updates.reference_variables, variable);
        }
    }
    // An entry without variables is dropped, so it never appears in the updates dictionary.
    if (!entry.kinds[0].empty() || !entry.kinds[1].empty() || !entry.kinds[2].empty())
        updates.reference_updates.push_back(std::move(entry));
    return true;
}

// The parent alone decides the table, so it must be set before this call. Variables for references
// have no need of a parent and do not pass through here.
bool add_sweep_variable(SweepUpdates& updates, const std::shared_ptr<PyRandomVariable>& variable) {
    std::string name;
    if (!variable_name(*variable, name)) return false;
    PyObject* parent = variable->parent;
    if (parent && is_component(parent)) {
        if (!check_initialized(parent)) return false;
        put_variable(updates.components, share_of<velt::Component>(parent), std::move(name), variable);
    } else if (parent && is_technology(parent)) {
        if (!check_initialized(parent)) return false;
        put_variable(updates.technologies, share_of<velt::Technology>(parent), std::move(name), variable);
    } else if (parent && is_model(parent)) {
        std::shared_ptr<velt::Model> model = initialized_model_pointer(parent);
        if (!model) return false;
        put_variable(updates.models, model, std::move(name), variable);
    } else {
        PyErr_Format(PyExc_RuntimeError, "Random variable '%s' has no parent.", name.c_str());
        return false;
    }
    return true;
}

// Needs a target that has already taken a component, because its component and model are
// dereferenced. The technology may be null. `technology_object` and `model_object` are the Python
// objects that become the parents of the variables found.
bool collect_owner_variables(SweepUpdates& updates, const SweepTarget& target, PyObject* technology_object,
                             PyObject* model_object) {
    struct Owner {
        std::shared_ptr<velt::ParametricData> data;
        PyObject* object;
    };
    // The array holds its own shared pointers, so the parametric data stays alive even if Python
    // code run in the loop replaces it on the owner.
    const Owner owners[] = {
        {target.component->parametric_data, target.component_object.get()},
        {target.technology ? target.technology->parametric_data : nullptr, technology_object},
        {target.model->parametric_data, model_object},
    };
    for (const Owner& owner : owners) {
        std::shared_ptr<PyParametricData> data = to_py_parametric_data(owner.data);
        PyRef list = PyRef::borrow(data ? data->random_variables : nullptr);
        if (!list || !PyList_Check(list.get())) continue;
        // Replacing a parent may run Python code, so the list's size is read on every step.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
            PyRef item = PyRef::borrow(PyList_GET_ITEM(list.get(), i));
            if (!PyObject_TypeCheck(item.get(), &random_variable_type)) continue;
            std::shared_ptr<PyRandomVariable> variable = core_variable(item.get());
            if (!variable) return false;
            set_parent(*variable, owner.object);
            if (!add_sweep_variable(updates, variable)) return false;
        }
    }
    return true;
}

// Must be called before plan_sweep_updates, which moves the component variables out of
// `updates.components` into the steps. Fixed variables are left out because they keep their value
// for the whole sweep.
std::vector<std::shared_ptr<PyRandomVariable>> sampled_variables(const SweepUpdates& updates) {
    std::vector<std::shared_ptr<PyRandomVariable>> result;
    auto add = [&](const std::shared_ptr<PyRandomVariable>& variable) {
        if (variable->kind != PyRandomVariable::Fixed) result.push_back(variable);
    };
    auto add_table = [&](const auto& table) {
        for (const auto& entry : table)
            for (const SweepVariable& item : entry.variables) add(item.variable);
    };
    add_table(updates.components);
    add_table(updates.technologies);
    add_table(updates.models);
    for (const auto& variable : updates.reference_variables) add(variable);
    return result;
}

// Planning -----------------------------------------------------------------------------------------

bool plan_sweep_updates(SweepUpdates& updates, SweepTarget& target, bool chain_technology, bool chain_component,
                        std::vector<std::shared_ptr<PyRandomVariable>>& listed) {
    UpdatePlanner planner{updates, chain_technology, chain_component, {}, {}};
    if (planner.plan(target.initial_component, target.component_args, updates.steps) < 0) return false;
    // Components that carry variables but cannot be reached from the main component go first.
    while (!updates.components.empty()) {
        std::vector<ComponentUpdateStep> front;
        const std::shared_ptr<velt::Component> first = updates.components.front().owner;
        if (planner.plan(first, nullptr, front) < 0) return false;
        updates.steps.insert(updates.steps.begin(), std::make_move_iterator(front.begin()),
                             std::make_move_iterator(front.end()));
    }
    // The arguments are saved before the first sample touches any owner, otherwise a reset would
    // restore sampled values. `listed` receives variables in the order technologies, component
    // steps, models, references.
    for (const auto& entry : updates.technologies) {
        if (!save_kwargs(updates.saved_technologies, entry.owner)) return false;
        append_variables(listed, entry.variables);
    }
    for (const ComponentUpdateStep& step : updates.steps) {
        if (!save_kwargs(updates.saved_components, step.component)) return false;
        append_variables(listed, step.variables);
    }
    for (const auto& entry : updates.models) {
        if (!save_kwargs(updates.saved_models, entry.owner)) return false;
        append_variables(listed, entry.variables);
    }
    listed.insert(listed.end(), updates.reference_variables.begin(), updates.reference_variables.end());
    updates.scratch = PyRef(PyDict_New());
    return updates.scratch && make_updates_dictionary(updates);
}

// Samples ------------------------------------------------------------------------------------------

bool apply_sample_updates(SweepUpdates& updates, SweepTarget& target) {
    PyObject* scratch = updates.scratch.get();
    PyRef no_arguments(PyTuple_New(0));
    if (!no_arguments) return false;
    // Technologies go first so that the components rebuilt next see their new values. Models go
    // last because rebuilding the main component may replace its active model.
    for (const auto& entry : updates.technologies) {
        std::shared_ptr<velt::Technology> technology = target_technology(target, entry.owner);
        if (!technology) return no_technology(*target.component);
        if (!fill_scratch(scratch, entry.variables)) return false;
        PyRef object(technology_to_python(technology));
        if (!object) return false;
        PyRef result(technology_update(object.get(), no_arguments.get(), scratch));
        if (!result) return false;
    }
    for (const ComponentUpdateStep& step : updates.steps) {
        if (!fill_scratch(scratch, step.variables)) return false;
        if (step.component != target.initial_component) {
            PyRef object(component_to_python(step.component));
            if (!object) return false;
            PyRef result(component_update(object.get(), no_arguments.get(), scratch));
            if (!result) return false;
            continue;
        }
        // Without override, the merge adds only keywords that are absent, so sampled values win.
        // With a sample of width 0.5 and original keywords width 0.4 and gap 0.2, the component is
        // built with width 0.5 and gap 0.2.
        if (target.component_kwargs && PyDict_Merge(scratch, target.component_kwargs, 0) < 0) return false;
        // A component made by a function is created anew for each sample, and call_function moves
        // the target to the result. Otherwise the existing object is updated with its original
        // positional arguments.
        if (target.function) {
            if (!target.call_function(scratch)) return false;
            continue;
        }
        PyRef result(component_update(target.component_object.get(), target.component_args, scratch));
        // The same object is taken again after the update to refresh the technology and active
        // model, which the update may have changed. The extra reference is the one take_component
        // consumes.
        if (!result || !target.take_component(Py_NewRef(target.component_object.get()), true)) return false;
    }
    for (const auto& entry : updates.models) {
        // The same substitution as for technologies: an entry planned for the initial model is
        // applied to the model now active in the target.
        std::shared_ptr<velt::Model> model = entry.owner == target.initial_model ? target.model : entry.owner;
        if (!fill_scratch(scratch, entry.variables)) return false;
        PyRef result(call_parametric_function(model, nullptr, scratch));
        if (!result) return false;
    }
    return true;
}

// Writes into the dictionaries made during planning, so the same objects are reused for every
// sample and each value overwrites the last. When one ref_spec was given twice, both entries fill
// the same dictionary and the later one wins for an equal name.
bool fill_reference_updates(SweepUpdates& updates) {
    for (const ReferenceUpdateEntry& entry : updates.reference_updates) {
        PyRef kinds = PyRef::borrow(PyDict_GetItemWithError(updates.updates.get(), entry.ref_spec.get()));
        for (int k = 0; k < 3; ++k) {
            if (entry.kinds[k].empty()) continue;
            // Held: the model's code receives these dictionaries and may have changed them.
            PyRef values = PyRef::borrow(kinds && PyDict_Check(kinds.get())
                                             ? PyDict_GetItemString(kinds.get(), update_kinds[k])
                                             : nullptr);
            if (!values || !PyDict_Check(values.get())) {
                // A lookup that failed with its own Python error keeps that error. The message is
                // set only when the entry is simply gone.
                if (!PyErr_Occurred())
                    PyErr_Format(PyExc_RuntimeError, "Entry '%s' of the reference updates for %R was removed.",
                                 update_kinds[k], entry.ref_spec.get());
                return false;
            }
            for (const std::shared_ptr<PyRandomVariable>& variable : entry.kinds[k]) {
                PyRef value(current_value(*variable));
                if (PyDict_SetItem(values.get(), variable->name, value.get()) < 0) return false;
            }
        }
    }
    return true;
}

// Reset ----------------------------------------------------------------------------------------------

bool reset_sweep_updates(SweepUpdates& updates, SweepTarget& target) {
    PyRef no_arguments(PyTuple_New(0));
    if (!no_arguments) return false;
    for (const auto& saved : updates.saved_technologies) {
        std::shared_ptr<velt::Technology> technology = target_technology(target, saved.owner);
        if (!technology) return no_technology(*target.component);
        PyRef object(technology_to_python(technology));
        if (!object) return false;
        auto rebuild = [&](PyObject* kwargs) {
            return PyRef(technology_update(object.get(), no_arguments.get(), kwargs)).get() != nullptr;
        };
        auto name = [&](std::string& out) {
            out = technology->to_string(false);
            return true;
        };
        if (!reset_owner(technology, saved.kwargs.get(), "technology", name, rebuild)) return false;
    }
    for (const auto& saved : updates.saved_components) {
        // The function is called again with its original keywords, so the saved dictionary is not
        // used here. A failure ends the reset with the function's error instead of a warning.
        if (saved.owner == target.initial_component && target.function) {
            if (!target.call_function(target.component_kwargs)) return false;
            continue;
        }
        PyRef object(component_to_python(saved.owner));
        if (!object) return false;
        auto rebuild = [&](PyObject* kwargs) {
            return PyRef(component_update(object.get(), no_arguments.get(), kwargs)).get() != nullptr;
        };
        auto name = [&](std::string& out) {
            out = saved.owner->name;
            return true;
        };
        if (!reset_owner(saved.owner, saved.kwargs.get(), "component", name, rebuild)) return false;
    }
    for (const auto& saved : updates.saved_models) {
        std::shared_ptr<velt::Model> model = saved.owner == target.initial_model ? target.model : saved.owner;
        // The object is used only to name the model in messages. A model without a Python object
        // is reported as "None".
        PyObject* object = model->python_object ? static_cast<PyObject*>(model->python_object) : Py_None;
        auto name = [&](std::string& out) {
            PyRef text(PyObject_Str(object));
            return text && parse_utf8(text.get(), out);
        };
        auto rebuild = [&](PyObject* kwargs) {
            return PyRef(call_parametric_function(model, nullptr, kwargs)).get() != nullptr;
        };
        if (!reset_owner(model, saved.kwargs.get(), "model", name, rebuild)) return false;
    }
    return true;
}

}  // namespace kelvara
