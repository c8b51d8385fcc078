#pragma once
#include <memory>

#include "python/module/common.h"
#include "geometry/path.h"

namespace kelvara {

extern PyTypeObject path_type;

// The wrapper recorded in the path, else a new one recorded there (new reference).
PyObject* path_to_python(const std::shared_ptr<velt::Path>& path);

// A number (into `value`) or the str "round" (sets `round`); false for anything else, with the
// interpreter's error pending only when a number conversion failed.
bool parse_float_or_round(PyObject* object, double& value, bool& round);

// Section builders of Path (path_builders.cpp).
PyObject* path_segment(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* path_arc(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* path_turn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* path_s_bend(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* path_bezier(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* path_parametric(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char path_segment_doc[], path_arc_doc[], path_turn_doc[], path_s_bend_doc[], path_bezier_doc[],
    path_parametric_doc[];

}  // namespace kelvara
