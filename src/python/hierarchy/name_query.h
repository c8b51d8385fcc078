#pragma once
// Picking ports and terminals out of a hierarchy by a chain of name patterns.
#include "python/module/common.h"

namespace kelvara {

PyObject* component_query(PyObject* self, PyObject* args);
PyObject* reference_query(PyObject* self, PyObject* args);
extern const char query_doc[];

}  // namespace kelvara
