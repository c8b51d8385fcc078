// Module functions over sets of components given by the caller: the top-level members of a set and
// unique names for a set and everything it references.
#include "python/module/common.h"

#include <memory>
#include <unordered_set>
#include <vector>

#include "hierarchy/component.h"
#include "hierarchy/export_preparation.h"
#include "hierarchy/reference.h"
#include "python/hierarchy/component_type.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "python/store/kvx_stream_type.h"

namespace kelvara {

namespace {

// The shared core component of a Component instance; null with a Python error when it has none.
std::shared_ptr<velt::Component> naming_component(PyObject* object) {
    if (!component_of(object)) return nullptr;
    return share_of<velt::Component>(object);
}

// The components given as positional arguments, each a Component or an iterator of them, in
// argument order with duplicates kept. The whole set is collected before the caller changes
// anything, so a refused argument leaves every component as it was. False with a Python error.
bool collect_naming_arguments(PyObject* args, std::vector<std::shared_ptr<velt::Component>>& out) {
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* argument = PyTuple_GET_ITEM(args, i);
        if (PyObject_TypeCheck(argument, &component_type)) {
            std::shared_ptr<velt::Component> component = naming_component(argument);
            if (!component) return false;
            out.push_back(std::move(component));
            continue;
        }
        if (!PyIter_Check(argument)) {
            PyErr_Format(PyExc_TypeError, "Argument %zd is not a 'Component' instance.", i);
            return false;
        }
        while (PyObject* next = PyIter_Next(argument)) {
            PyRef item(next);
            if (!PyObject_TypeCheck(item.get(), &component_type)) {
                PyErr_SetString(PyExc_TypeError, "Item in iterable is not a 'Component' instance.");
                return false;
            }
            std::shared_ptr<velt::Component> component = naming_component(item.get());
            if (!component) return false;
            out.push_back(std::move(component));
        }
        if (PyErr_Occurred()) return false;
    }
    return true;
}

PyObject* find_top_level_function(PyObject*, PyObject* args) {
    KELVARA_TRY
    std::vector<std::shared_ptr<velt::Component>> given;
    if (!collect_naming_arguments(args, given)) return nullptr;
    // The set by identity, kept in the order of first appearance so that results are reproducible.
    std::unordered_set<const velt::Component*> members;
    std::vector<std::shared_ptr<velt::Component>> ordered;
    for (auto& component : given)
        if (members.insert(component.get()).second) ordered.push_back(std::move(component));
    // Only direct references count: a component reached through a non-member stays top level.
    std::unordered_set<const velt::Component*> referenced;
    for (const auto& component : ordered)
        for (const auto& reference : component->references)
            if (reference && reference->component) referenced.insert(reference->component.get());
    std::vector<std::shared_ptr<velt::Component>> top_level;
    for (const auto& component : ordered)
        if (!referenced.count(component.get())) top_level.push_back(component);
    return components_to_list(top_level);
    KELVARA_CATCH(nullptr)
}

PyObject* set_unique_names_function(PyObject*, PyObject* args) {
    KELVARA_TRY
    std::vector<std::shared_ptr<velt::Component>> given;
    if (!collect_naming_arguments(args, given)) return nullptr;
    return components_to_list(velt::set_unique_names(given));
    KELVARA_CATCH(nullptr)
}

FunctionRegistrar register_find_top_level(PyMethodDef{
    "find_top_level", find_top_level_function, METH_VARARGS,
    "find_top_level(*components)\n\n"
    "Filter a set of components to return only top-level ones.\n\n"
    "Args:\n"
    "    *components: Components, or iterators over components, forming the set.\n\n"
    "Returns:\n"
    "    List of the components of the set that no component of the set references directly,\n"
    "    each once, in the order of their first appearance."});

FunctionRegistrar register_set_unique_names(PyMethodDef{
    "set_unique_names", set_unique_names_function, METH_VARARGS,
    "set_unique_names(*components)\n\n"
    "Ensure the set of components and their dependencies have unique names.\n\n"
    "Args:\n"
    "    *components: Components, or iterators over components.\n\n"
    "Returns:\n"
    "    List of the components that were renamed, in renaming order."});

}  // namespace

}  // namespace kelvara
