/*
 * Collects the types and functions that registrars hand in, then turns them into a null-terminated
 * method table and a set of readied types added to the module. Registration must be finished by
 * then: a later type is not readied, and a later function lies behind the end marker.
 */
#include "python/module/type_table.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace kelvara {

namespace {
// Built on first use, so a registrar running during another file's static initialisation finds it
// constructed.
std::vector<TypeRegistration>& registrations() {
    static std::vector<TypeRegistration> table;
    return table;
}
std::vector<PyMethodDef>& functions() {
    static std::vector<PyMethodDef> table;
    return table;
}
}  // namespace

void register_function(const PyMethodDef& definition) { functions().push_back(definition); }

PyMethodDef* module_functions() {
    auto& table = functions();
    if (table.empty() || table.back().ml_name) table.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    return table.data();
}

void register_type(const TypeRegistration& registration) { registrations().push_back(registration); }

PyTypeObject* registered_type(const char* attribute) {
    for (const TypeRegistration& entry : registrations())
        if (std::string_view(entry.attribute) == attribute) return entry.type;
    return nullptr;
}

bool ready_registered_types(PyObject* module) {
    auto& table = registrations();
    std::stable_sort(table.begin(), table.end(),
                     [](const TypeRegistration& a, const TypeRegistration& b) { return a.order < b.order; });
    // All prepare steps come before the first PyType_Ready, which inherits slots from the base
    // type already set.
    for (const TypeRegistration& entry : table)
        if (entry.prepare) entry.prepare();
    for (const TypeRegistration& entry : table) {
        if (PyType_Ready(entry.type) < 0) return false;
        if (!entry.exported) continue;
        // PyModule_AddObject takes over this reference only on success, hence the release on
        // failure.
        Py_INCREF(entry.type);
        if (PyModule_AddObject(module, entry.attribute, reinterpret_cast<PyObject*>(entry.type)) < 0) {
            Py_DECREF(entry.type);
            return false;
        }
    }
    return true;
}

}  // namespace kelvara
