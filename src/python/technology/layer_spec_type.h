#pragma once
#include <memory>

#include "python/module/common.h"
#include "technology/layer_spec.h"

namespace kelvara {

extern PyTypeObject layer_spec_type;

// The wrapper recorded in the layer specification, else a new one recorded there (new reference).
PyObject* layer_spec_to_python(const std::shared_ptr<velt::LayerSpec>& spec);

}  // namespace kelvara
