#pragma once
#include <memory>

#include "python/module/common.h"
#include "hierarchy/terminal.h"

namespace kelvara {

extern PyTypeObject terminal_type;

// Get-or-create wrapping of a terminal.
PyObject* terminal_to_python(const std::shared_ptr<velt::Terminal>& terminal);

}  // namespace kelvara
