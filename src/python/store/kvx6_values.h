#pragma once
// Python values in files of the legacy native format (versions 1 to 6).
#include "python/module/common.h"
#include "base/error_handler.h"

namespace velt {
class Kvx6Stream;
}

namespace kelvara {

// Reads one tagged value at the stream's position: a new reference, or null with a Python error.
PyObject* kvx6_read_python_value(velt::Kvx6Stream& stream);

}  // namespace kelvara
