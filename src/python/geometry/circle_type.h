#pragma once
#include <memory>

#include "python/module/common.h"
#include "geometry/circle.h"

namespace kelvara {

extern PyTypeObject circle_type;

// The wrapper recorded in the circle, else a new one recorded there (new reference).
PyObject* circle_to_python(const std::shared_ptr<velt::Circle>& circle);

}  // namespace kelvara
