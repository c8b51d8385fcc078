#pragma once
// The Python types of 3D structures (ConstructiveSolid, Extruded, Polyhedron): wrapping of core
// solids and the argument parsers they share with other bindings.
#include <memory>

#include "python/module/common.h"
#include "python/module/converters.h"
#include "solid/structure3d.h"

namespace kelvara {

extern PyTypeObject constructive_solid_type;
extern PyTypeObject extruded_type;
extern PyTypeObject polyhedron_type;

// The wrapper recorded in the core object, else a new one recorded there (new reference).
PyObject* constructive_solid_to_python(const std::shared_ptr<velt::ConstructiveSolid>& solid);
PyObject* extruded_to_python(const std::shared_ptr<velt::Extruded>& solid);
PyObject* polyhedron_to_python(const std::shared_ptr<velt::Polyhedron>& solid);

// The core solid of a Polyhedron, Extruded or ConstructiveSolid (or subclass) that holds one;
// empty, without an error, for anything else.
std::shared_ptr<velt::Structure3D> structure3d_from_python(PyObject* object);
// The wrapper of a solid by its kind; RuntimeError "Unrecognized 3D structure type." otherwise.
PyObject* structure3d_to_python(const std::shared_ptr<velt::Structure3D>& structure);

}  // namespace kelvara
