#pragma once
#include <memory>

#include "python/module/common.h"
#include "geometry/label.h"

namespace kelvara {

extern PyTypeObject label_type;

// The wrapper recorded in the label, else a new one recorded there (new reference).
PyObject* label_to_python(const std::shared_ptr<velt::Label>& label);

}  // namespace kelvara
