#pragma once
#include <memory>

#include "python/module/common.h"
#include "python/module/wrapper.h"
#include "hierarchy/component.h"

namespace kelvara {

extern PyTypeObject component_type;

// The core component of a Component instance (null with a Python error when it has none).
inline constexpr auto component_of = self_core<velt::Component>;

// Get-or-create wrapping of a component.
PyObject* component_to_python(const std::shared_ptr<velt::Component>& component);

// Adds the component's 3D ports, by name, to `dict` (which it takes over; a new dict when null).
// The dict (new reference), or null with a Python error and the dict released.
PyObject* ports3d_to_python_dict(const velt::Component& component, PyObject* dict = nullptr);

// The Python instance of a core model (new reference); RuntimeError "Invalid model.", "Unknown
// model type." or the error of the model's own handle.
PyObject* model_to_python(const std::shared_ptr<velt::Model>& model);

// The members of Component that manage its models and run simulations through them.
extern PyMethodDef component_model_methods[];
extern PyGetSetDef component_model_getset[];

// The members of Component that edit its ports, terminals and models, and its subscript.
extern PyMethodDef component_port_methods[];
extern PyMappingMethods component_mapping;
// The members of Component that add, remove, flatten and move its contents.
extern PyMethodDef component_content_methods[];
// The members of Component that measure it and list its contents, and its read-only views.
extern PyMethodDef component_geometry_methods[];
extern PyGetSetDef component_geometry_getset[];
// The members of Component that write layout files, extrude, build masks and clip it.
extern PyMethodDef component_export_methods[];

}  // namespace kelvara
