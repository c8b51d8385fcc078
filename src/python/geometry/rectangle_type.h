#pragma once
#include <memory>

#include "python/module/common.h"
#include "geometry/rectangle.h"

namespace kelvara {

extern PyTypeObject rectangle_type;

// The wrapper recorded in the rectangle, else a new one recorded there (new reference).
PyObject* rectangle_to_python(const std::shared_ptr<velt::Rectangle>& rectangle);

}  // namespace kelvara
