#pragma once
#include <memory>
#include <string>

#include "python/module/common.h"
#include "technology/technology.h"

namespace kelvara {

extern PyTypeObject technology_type;

PyObject* technology_to_python(const std::shared_ptr<velt::Technology>& technology);
// The module function basic_technology (a new reference, or null with the error pending). With
// both arguments null (the configuration's default-technology reader) parsing is skipped.
PyObject* basic_technology(PyObject* args, PyObject* kwargs);
// The stored function name of a parametric object for messages: its UTF-8 text, or "???".
std::string function_label(PyObject* name);
// The binding of Technology.update: the registered function called again with the stored keyword
// arguments updated by `kwargs` (may be null; `args` null passes none), the new contents moved into
// the technology. A new reference to `self`, or null with a Python error.
PyObject* technology_update(PyObject* self, PyObject* args, PyObject* kwargs);
// A new default technology: basic_technology with null arguments.
PyObject* make_basic_technology();

}  // namespace kelvara
