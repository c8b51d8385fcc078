/*
 * Resolves eight attributes of the kelvara package into module_state.helpers in one step: the
 * lookups gather in a local array, and the shared struct is written after the last one succeeds.
 */
#include "python/module/module_state.h"

namespace kelvara {

bool load_package_helpers() {
    PackageHelpers& helpers = module_state.helpers;
    // The slots are filled together, so a set `tree` stands for all eight.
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
    // Null entries let the cleanup skip lookups not reached: if the third fails, two references
    // are released.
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
