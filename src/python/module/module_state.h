#pragma once
#include "python/module/common.h"
#include "python/module/zentrel_bridge.h"

namespace kelvara {

// Helper objects of the package, fetched on first use.
struct PackageHelpers {
    PyObject* tree = nullptr;
    PyObject* layer_table = nullptr;
    PyObject* extrusion_table = nullptr;
    PyObject* port_spec_table = nullptr;
    PyObject* technology_html = nullptr;
    PyObject* zentrel_from_bytes = nullptr;
    PyObject* zentrel_to_bytes = nullptr;
    PyObject* zentrel_to_str = nullptr;
};

struct ModuleState {
    PyObject* model_registry = nullptr;
    PyObject* time_stepper_registry = nullptr;
    PyObject* component_registry = nullptr;
    PyObject* technology_registry = nullptr;
    PyObject* re_pattern = nullptr;
    PyObject* re_compile = nullptr;
    ZentrelCache solver;
    PackageHelpers helpers;
};

extern ModuleState module_state;

// The solver package's handles, fetched on first use (importing the package costs start-up several
// milliseconds). When loading fails the handles stay null (`loaded` false) with the Python error
// pending, and the next use tries again.
const ZentrelCache& solver_cache();

// 1 when `object` is one of the solver package's objects, 0 when not, -1 with the error pending.
// Before the package is imported anywhere no object can be one, and it is not imported here.
int is_solver_object(PyObject* object);

// A call of one of the solver package's callables with keyword arguments (new reference).
inline PyObject* solver_call(PyObject* callable, PyObject* kwargs) {
    return zentrel_call(module_state.solver, callable, kwargs);
}

// Fetches the eight helper objects of the package; all or none.
bool load_package_helpers();

}  // namespace kelvara
