#pragma once
#include <memory>

#include "python/module/common.h"
#include "timedomain/verilog_a_builder.h"

namespace kelvara {

extern PyTypeObject verilog_a_builder_type;

// Reads a signal object through its attributes `real` (str) and `imag` (str, or None for a real
// signal); false with the Python error pending.
bool read_verilog_signal(PyObject* object, velt::VerilogASignal& signal);

// A new _VerilogABuilder holding a share of the builder and a strong reference to the class that
// makes result signals (called with the real text, or with the real and imaginary texts).
PyObject* make_verilog_a_builder_object(std::shared_ptr<velt::VerilogABuilder> builder, PyObject* signal_class);

}  // namespace kelvara
