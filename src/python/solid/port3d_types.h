#pragma once
// The Python types of 3D ports (FiberPort, GaussianPort), the helpers they share and their solver
// exports (port3d_export.cpp).
#include <memory>
#include <vector>

#include "python/module/common.h"
#include "python/module/wrapper.h"
#include "solid/port3d.h"
#include "solid/port_mode.h"

namespace kelvara {

extern PyTypeObject fiber_port_type;
extern PyTypeObject gaussian_port_type;

// The core port of a FiberPort or GaussianPort instance (null with a Python error when it has none).
inline constexpr auto port3d_of = self_core<velt::Port3D>;

// The mode of a port of the one kind or the other.
template <class Port>
auto& fiber_of(Port& port) {
    return static_cast<std::conditional_t<std::is_const_v<Port>, const velt::FiberMode, velt::FiberMode>&>(*port.mode);
}
template <class Port>
auto& gaussian_of(Port& port) {
    return static_cast<std::conditional_t<std::is_const_v<Port>, const velt::GaussianMode, velt::GaussianMode>&>(
        *port.mode);
}

// Appends the (structure, medium) pairs of a cross-section argument to `out`: each structure a
// planar structure object (shared), each medium any object, wrapped as a solver medium. False
// with a TypeError pending for a malformed value; `out` may then hold part of the pairs.
bool parse_cross_section(PyObject* value, std::vector<velt::CrossSectionEntry>& out);

// A new float64 array of three values; MemoryError "Unable to create return array." on failure.
PyObject* vector3_to_array(double x, double y, double z);

// Solver exports of the two types.
PyObject* fiber_port_axis_aligned_properties(PyObject* self, PyObject*);
PyObject* fiber_port_to_zentrel_structures(PyObject* self, PyObject*);
PyObject* fiber_port_to_zentrel_monitor(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* fiber_port_to_zentrel_source(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* fiber_port_to_zentrel_mode_solver(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* gaussian_port_axis_aligned_properties(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* gaussian_port_to_zentrel_monitor(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* gaussian_port_to_zentrel_source(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace kelvara
