/*
 * Fetches the Python objects that the C++ side needs and keeps them as owned references in
 * long-lived structs. One loader fills the solver cache it is given; the other fills the helper
 * part of the shared module state and returns at once when that is already filled. Both report
 * failure by returning false with a Python exception set.
 */
#include "python/module_state.h"

namespace kelvara {

namespace {
// Walks the names from `root` and returns a new reference to the last object, or null with the
// lookup's exception set. The next object is fetched before the current one is released, since the
// lookup needs its owner alive.
PyObject* attribute_path(PyObject* root, std::initializer_list<const char*> names) {
    PyObject* current = root;
    Py_INCREF(current);
    for (const char* name : names) {
        PyObject* next = PyObject_GetAttrString(current, name);
        Py_DECREF(current);
        if (!next) return nullptr;
        current = next;
    }
    return current;
}

// Fails as `import name` would when the module cannot be found, without importing it: the module
// is imported where it is used, which keeps its import time out of the package's start-up.
bool require_findable(const char* name) {
    PyRef util(PyImport_ImportModule("importlib.util"));
    if (!util) return false;
    PyRef spec(PyObject_CallMethod(util.get(), "find_spec", "s", name));
    if (!spec) return false;
    // find_spec answers None, without raising, for a top-level module it cannot find, so the
    // exception has to be built here.
    if (spec.get() != Py_None) return true;
    PyRef message(PyUnicode_FromFormat("No module named '%s'", name));
    PyRef module_name(PyUnicode_FromString(name));
    if (!message || !module_name) return false;
    PyErr_SetImportErrorSubclass(PyExc_ModuleNotFoundError, message.get(), module_name.get(), nullptr);
    return false;
}
}  // namespace

bool load_solver_package(SolverCache& cache) {
    cache.zentrel = PyImport_ImportModule("zentrel");
    if (!cache.zentrel) return false;
    if (!require_findable("trimesh")) return false;
    PyRef copy(PyImport_ImportModule("copy"));
    if (!copy) return false;
    cache.deepcopy = PyObject_GetAttrString(copy.get(), "deepcopy");
    if (!cache.deepcopy) return false;
    cache.base_model_class = attribute_path(cache.zentrel, {"components", "base", "ZentrelBaseModel"});
    if (!cache.base_model_class) return false;
    cache.mode_solver_class = attribute_path(cache.zentrel, {"plugins", "mode", "ModeSolver"});
    if (!cache.mode_solver_class) return false;
    cache.web_error_class = attribute_path(cache.zentrel, {"exceptions", "WebError"});
    return cache.web_error_class != nullptr;
}

bool load_package_helpers() {
    PackageHelpers& helpers = module_state.helpers;
    // `tree` stands for all eight: it is set only after every fetch has succeeded.
    if (helpers.tree) return true;
    PyRef package(PyImport_ImportModule("kelvara"));
    if (!package) return false;
    struct Slot {
        const char* name;
        PyObject** target;
    } slots[] = {
        {"_Tree", &helpers.tree},
        {"LayerTable", &helpers.layer_table},
        {"ExtrusionTable", &helpers.extrusion_table},
        {"PortSpecTable", &helpers.port_spec_table},
        {"_technology_html", &helpers.technology_html},
        {"_zentrel_from_bytes", &helpers.zentrel_from_bytes},
        {"_zentrel_to_bytes", &helpers.zentrel_to_bytes},
        {"_zentrel_to_str", &helpers.zentrel_to_str},
    };
    // Starts all null, so the cleanup after a failure at index 3 releases entries 0 to 2 and
    // passes over the rest.
    PyObject* fetched[8] = {};
    for (int i = 0; i < 8; ++i) {
        fetched[i] = PyObject_GetAttrString(package.get(), slots[i].name);
        if (!fetched[i]) {
            // All or none: the next use tries again.
            for (PyObject* object : fetched) Py_XDECREF(object);
            return false;
        }
    }
    for (int i = 0; i < 8; ++i) *slots[i].target = fetched[i];
    return true;
}

}  // namespace kelvara
