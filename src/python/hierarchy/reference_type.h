#pragma once
#include <memory>

#include "python/module/common.h"
#include "hierarchy/reference.h"

namespace kelvara {

extern PyTypeObject reference_type;

// Get-or-create wrapping of a reference.
PyObject* reference_to_python(const std::shared_ptr<velt::Reference>& reference);

// The five update-dictionary attributes of Reference.
extern PyGetSetDef reference_update_getset[];
// The members of Reference that hand out what it places, `connect`, and its subscript.
extern PyMethodDef reference_content_methods[];
extern PyMappingMethods reference_mapping;

}  // namespace kelvara
