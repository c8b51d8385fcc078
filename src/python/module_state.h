#pragma once
#include "python/common.h"

namespace kelvara {

// Objects of the solver package and of the host that the export code and value encoders use.
struct SolverCache {
    PyObject* zentrel = nullptr;
    PyObject* deepcopy = nullptr;
    PyObject* base_model_class = nullptr;  // zentrel.components.base.ZentrelBaseModel
    PyObject* mode_solver_class = nullptr;
    PyObject* web_error_class = nullptr;
};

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
    SolverCache solver;
    PackageHelpers helpers;
};

extern ModuleState module_state;

// Imports the solver package and copy.deepcopy with the classes the export code needs, and checks
// that trimesh can be found (it is imported where it is used).
bool load_solver_package(SolverCache& cache);
// Fetches the eight helper objects of the package; all or none.
bool load_package_helpers();

}  // namespace kelvara
