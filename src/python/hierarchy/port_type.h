#pragma once
#include <memory>

#include "python/module/common.h"
#include "hierarchy/port.h"

namespace velt {
class Port3D;
}

namespace kelvara {

extern PyTypeObject port_type;
// The members of Port that export it to the solver package.
extern PyMethodDef port_solver_methods[];

// Get-or-create wrapping of a planar port.
PyObject* port_to_python(const std::shared_ptr<velt::Port>& port);
// The Python object of a 3D port by its kind (FiberPort or GaussianPort), get-or-create; provided
// with the 3D port types.
PyObject* any_port_to_python(const std::shared_ptr<velt::Port3D>& port);

// True for an instance of Port, FiberPort or GaussianPort (subtypes included).
bool is_port_object(PyObject* object);
// True for an instance of FiberPort or GaussianPort (subtypes included).
bool is_port3d_object(PyObject* object);

}  // namespace kelvara
