#pragma once
#include <memory>

#include "python/module/common.h"
#include "technology/extrusion_spec.h"

namespace kelvara {

extern PyTypeObject extrusion_spec_type;

// The wrapper recorded in the extrusion specification, else a new one recorded there (new
// reference).
PyObject* extrusion_spec_to_python(const std::shared_ptr<velt::ExtrusionSpec>& spec);

}  // namespace kelvara
