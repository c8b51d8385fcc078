#pragma once
// The parametric side of S-matrix sweeps: which random variables belong to which technology,
// component or model, the order in which those owners are rebuilt for every sample, the keyword
// arguments they are rebuilt with, and the reset to their keyword arguments from before the sweep.
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "python/module/common.h"
#include "circuit/model.h"
#include "hierarchy/component.h"
#include "python/core/random_variable_type.h"
#include "python/module/adapters.h"
#include "technology/technology.h"

namespace kelvara {

struct SweepVariable {
    std::string name;  // UTF-8 text of the variable's name
    std::shared_ptr<PyRandomVariable> variable;
};
using SweepVariables = std::vector<SweepVariable>;

// The variables of one owner, in the order their names first came; a later variable of a name
// takes the place of the earlier one.
template <class Owner>
struct OwnerVariables {
    std::shared_ptr<Owner> owner;
    SweepVariables variables;
};
template <class Owner>
using OwnerTable = std::vector<OwnerVariables<Owner>>;

// One (ref_spec, updates) argument: the variables handed to the model under the ref_spec, per
// kind of update ("technology_updates", "component_updates", "model_updates").
struct ReferenceUpdateEntry {
    PyRef ref_spec;
    std::vector<std::shared_ptr<PyRandomVariable>> kinds[3];
};

struct ComponentUpdateStep {
    std::shared_ptr<velt::Component> component;
    SweepVariables variables;  // empty for a step made only because something below it changed
};

// The keyword arguments an owner held before the first sample.
template <class Owner>
struct SavedKwargs {
    std::shared_ptr<Owner> owner;
    PyRef kwargs;
};

// The main component of a sweep as it stands: the objects it started with, and the current ones
// (a component function makes a new main component for every sample).
struct SweepTarget {
    bool electrical = false;
    PyRef function;  // the component function, when the main component is made by one
    PyObject* component_args = nullptr;    // borrowed from the call
    PyObject* component_kwargs = nullptr;  // borrowed from the call; may be null
    std::shared_ptr<velt::Component> initial_component;
    std::shared_ptr<velt::Technology> initial_technology;
    std::shared_ptr<velt::Model> initial_model;
    std::shared_ptr<velt::Component> component;
    PyRef component_object;
    std::shared_ptr<velt::Technology> technology;
    std::shared_ptr<velt::Model> model;

    // Takes `object` (a new reference to a Component, or null) as the current main component;
    // false with a Python error. The first call also fixes the initial objects.
    bool take_component(PyObject* object, bool after_update);
    // Calls the component function with the component arguments and `kwargs` and takes the result.
    bool call_function(PyObject* kwargs);
};

struct SweepUpdates {
    OwnerTable<velt::Component> components;
    OwnerTable<velt::Technology> technologies;
    OwnerTable<velt::Model> models;
    std::vector<ReferenceUpdateEntry> reference_updates;
    std::vector<std::shared_ptr<PyRandomVariable>> reference_variables;  // each once, in order
    std::vector<ComponentUpdateStep> steps;
    std::vector<SavedKwargs<velt::Technology>> saved_technologies;
    std::vector<SavedKwargs<velt::Component>> saved_components;
    std::vector<SavedKwargs<velt::Model>> saved_models;
    PyRef updates;   // the "updates" dictionary handed to the model
    PyRef scratch;   // keyword arguments of one update call
};

// A variable from one positional argument of the sweep (a RandomVariable, or a (name, object)
// or (name, object, kwargs) tuple); empty without an error for an argument that may be a
// (ref_spec, updates) pair, empty with a Python error on failure.
std::shared_ptr<PyRandomVariable> parse_sweep_variable(PyObject* argument, PyObject* component,
                                                       PyObject* technology, PyObject* model);
// Reads a (ref_spec, updates) pair; false with a Python error.
bool parse_reference_updates(PyObject* argument, SweepUpdates& updates);
// Puts a variable in the table of its parent's kind; false with a Python error.
bool add_sweep_variable(SweepUpdates& updates, const std::shared_ptr<PyRandomVariable>& variable);
// The variables listed by the parametric data of the main component, its technology and its
// active model, each given its owner as parent; false with a Python error.
bool collect_owner_variables(SweepUpdates& updates, const SweepTarget& target, PyObject* technology_object,
                             PyObject* model_object);

// The variables whose values are drawn: of the component, technology and model tables, then the
// reference updates, fixed ones left out. Taken before planning.
std::vector<std::shared_ptr<PyRandomVariable>> sampled_variables(const SweepUpdates& updates);

// The update plan (components with variables and those that depend on them, sub-components first,
// unreachable ones in front), the saved keyword arguments and the "updates" dictionary; the
// listed variables are appended to `listed`. False with a Python error.
bool plan_sweep_updates(SweepUpdates& updates, SweepTarget& target, bool chain_technology, bool chain_component,
                        std::vector<std::shared_ptr<PyRandomVariable>>& listed);

// Rebuilds the technologies, components and models with the current values; false with a Python error.
bool apply_sample_updates(SweepUpdates& updates, SweepTarget& target);
// Writes the current values into the "updates" dictionary; false with a Python error.
bool fill_reference_updates(SweepUpdates& updates);
// Rebuilds every touched owner with its saved keyword arguments; an owner that cannot be rebuilt
// keeps its keyword arguments and draws a warning. False with a Python error.
bool reset_sweep_updates(SweepUpdates& updates, SweepTarget& target);

// The variable's current value (a new reference; None when it has none).
PyObject* current_value(const PyRandomVariable& variable);

}  // namespace kelvara
