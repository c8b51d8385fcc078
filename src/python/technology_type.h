#pragma once
#include <memory>

#include "python/common.h"
#include "technology/technology.h"

namespace kelvara {

extern PyTypeObject technology_type;

PyObject* technology_to_python(const std::shared_ptr<velt::Technology>& technology);
// A new default technology (the module function basic_technology called without arguments).
PyObject* make_basic_technology();

}  // namespace kelvara
