#pragma once
#include "base/error_handler.h"
#include "python/common.h"

namespace kelvara {

// Raises the handler's error as RuntimeError or issues its warnings as RuntimeWarning; true when
// a Python exception is pending afterwards (from the handler or from Python code the core ran).
bool raise_error_handler(const velt::ErrorHandler& error);

}  // namespace kelvara
