#pragma once
#include <memory>

#include "python/module/common.h"
#include "core/expression.h"

namespace kelvara {

extern PyTypeObject expression_type;

// The wrapper recorded in the expression, else a new one recorded there (new reference).
PyObject* expression_to_python(const std::shared_ptr<velt::Expression>& expression);

}  // namespace kelvara
