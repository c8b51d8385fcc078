#pragma once
// The Python type `LumpedModel` of lumped models written in Python, its runner and port maps.
#include "python/module/common.h"
#include "circuit/lumped_port_map.h"

namespace kelvara {

extern PyTypeObject lumped_model_type;

// Reads a Python port map (None adds nothing) into `out`; false with a Python error, `out` then
// partly filled and to be discarded.
bool parse_port_map(PyObject* object, velt::LumpedPortMap& out);
// (signal, impedance) for a ground-referenced port, else (signal, reference, impedance); the
// impedance a float when its imaginary part is 0. New reference, or null with an error.
PyObject* port_map_entry_to_python(const velt::PortMapEntry& entry);

}  // namespace kelvara
