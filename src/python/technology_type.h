#pragma once
#include <memory>

#include "python/common.h"
#include "technology/technology.h"

namespace kelvara {

extern PyTypeObject technology_type;

PyObject* technology_to_python(const std::shared_ptr<velt::Technology>& technology);
// The module function basic_technology (a new reference, or null with the error pending). With
// both arguments null (the configuration's default-technology reader) parsing is skipped.
PyObject* basic_technology(PyObject* args, PyObject* kwargs);
// A new default technology: basic_technology with null arguments.
PyObject* make_basic_technology();

}  // namespace kelvara
