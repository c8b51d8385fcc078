#pragma once
// Rebuilds of parametric objects through the functions registered by the package, and the
// updates that a reference applies to what it places.
#include <memory>

#include "python/module/common.h"
#include "core/parametric_data.h"
#include "hierarchy/component.h"

namespace kelvara {

// Calls the function registered under the stored function name with `args` (none when null) and
// a copy of the stored keyword arguments updated by `kwargs` (may be null), with
// "use_parametric_cache" set to False; the result must be an instance of `type`. The messages name
// the kind by its class name (`class_name` "Component": "Component registry is invalid.",
// "Missing parametric data in component.", ...). A new reference, or null with a Python error.
PyObject* call_registered_rebuild(PyObject* registry, const std::shared_ptr<velt::ParametricData>& data,
                                  PyObject* args, PyObject* kwargs, PyTypeObject* type, const char* class_name);

// The binding of Component.update: rebuilds the component in place, keeping its identity, and
// restores its active model names where the new contents hold such models. A new reference to
// `self`, or null with a Python error (the component then unchanged).
PyObject* component_update(PyObject* self, PyObject* args, PyObject* kwargs);

// Whether the component still equals what its registered function builds from the stored keyword
// arguments (the active model names not counted). A failing function answers false; no Python
// error is left pending.
bool is_parametric_component_unmodified(const std::shared_ptr<velt::Component>& component, PyObject* args);

// The binding of Reference.update.
PyObject* reference_update(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace kelvara
