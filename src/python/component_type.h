#pragma once
#include <memory>

#include "hierarchy/component.h"
#include "python/common.h"

namespace kelvara {

extern PyTypeObject component_type;

// Get-or-create wrapping of a component.
PyObject* component_to_python(const std::shared_ptr<velt::Component>& component);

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
