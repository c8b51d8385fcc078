#pragma once
#include <memory>

#include "python/module/common.h"
#include "geometry/polygon.h"

namespace kelvara {

extern PyTypeObject polygon_type;

// The wrapper recorded in the polygon, else a new one recorded there (new reference).
PyObject* polygon_to_python(const std::shared_ptr<velt::Polygon>& polygon);

}  // namespace kelvara
