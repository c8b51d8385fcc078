// Start-up of the extension module.
#define KELVARA_NUMPY_IMPORT
#include "python/module/common.h"

#include <datetime.h>

// The import sequence of numpy 2 headers (numpy._core first) is the one start-up relies on; the
// C-API feature level is pinned to 16 (NumPy 1.23) by the build.
#if !defined(NPY_2_0_API_VERSION)
#error "numpy 2 headers are required to build the extension"
#endif

#include "core/config.h"
#include "hierarchy/netlist_cache.h"
#include "python/core/config_type.h"
#include "python/core/py_native.h"
#include "python/module/adapters.h"
#include "python/module/module_state.h"
#include "python/module/type_table.h"

namespace kelvara {

ModuleState module_state;

namespace {

void on_interpreter_exit() { interpreter_finalized = true; }

bool import_numpy() {
    if (_import_array() < 0) {
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
        return false;
    }
    return true;
}

PyObject* netlist_cache_sizes_function(PyObject*, PyObject*) {
    KELVARA_TRY
    auto [extraction, connectivity] = velt::netlist_cache_sizes();
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(extraction),
                         static_cast<unsigned long long>(connectivity));
    KELVARA_CATCH(nullptr)
}

PyObject* set_netlist_cache_capacity_function(PyObject*, PyObject* args) {
    long long capacity = 0;
    if (!PyArg_ParseTuple(args, "L:_set_netlist_cache_capacity", &capacity)) return nullptr;
    KELVARA_TRY
    velt::set_netlist_cache_capacity(capacity);
    Py_RETURN_NONE;
    KELVARA_CATCH(nullptr)
}

PyObject* clear_netlist_caches_function(PyObject*, PyObject*) {
    KELVARA_TRY
    velt::clear_netlist_caches();
    Py_RETURN_NONE;
    KELVARA_CATCH(nullptr)
}

FunctionRegistrar register_sizes(PyMethodDef{"_netlist_cache_sizes", netlist_cache_sizes_function,
                                             METH_NOARGS, nullptr});
FunctionRegistrar register_capacity(PyMethodDef{
    "_set_netlist_cache_capacity", set_netlist_cache_capacity_function, METH_VARARGS, nullptr});
FunctionRegistrar register_clear(PyMethodDef{"_clear_netlist_caches", clear_netlist_caches_function,
                                             METH_NOARGS, nullptr});

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "kelvara.extension",
    "Design, simulation and verification of optical components.",
    -1,
    nullptr,
};

// An empty dictionary added to the module under `name` and kept in `slot`.
bool add_registry(PyObject* module, const char* name, PyObject*& slot) {
    PyObject* dictionary = PyDict_New();
    if (!dictionary) return false;
    if (PyModule_AddObjectRef(module, name, dictionary) < 0) {
        Py_DECREF(dictionary);
        return false;
    }
    slot = dictionary;
    return true;
}

// Fills the new module: version, types, the config instance, default dictionaries, constants,
// registries, the host's regular-expression objects, and a check that the solver packages can be
// found (they are imported on first use). The caller releases the module on failure.
bool fill_module(PyObject* module) {
    if (PyModule_AddStringConstant(module, "__version__", "2.0.0") < 0) return false;
    if (!ready_registered_types(module)) return false;

    PyObject* instance = config_type.tp_alloc(&config_type, 0);
    if (!instance) return false;
    if (PyModule_AddObjectRef(module, "config", instance) < 0) {
        Py_DECREF(instance);
        return false;
    }
    config_instance = instance;  // the module keeps the reference taken by the allocation

    for (auto* slot : {&velt::config.default_time_steppers, &velt::config.default_kwargs}) {
        PyRef dictionary(PyDict_New());
        if (!dictionary) return false;
        *slot = make_native(dictionary.get());
    }

    if (PyModule_AddObjectRef(module, "_local_zentrel_solver", Py_False) < 0) return false;
    if (PyModule_AddObject(module, "Z_MAX", PyFloat_FromDouble(1e7)) < 0) return false;
    if (PyModule_AddObject(module, "Z_INF", PyFloat_FromDouble(2e7)) < 0) return false;
    // The speed of light in µm/s: frequencies in Hz and lengths in µm give wavelengths as C_0 / f.
    if (PyModule_AddObject(module, "C_0", PyFloat_FromDouble(299792458000000.0)) < 0) return false;

    if (!add_registry(module, "_model_registry", module_state.model_registry)) return false;
    if (!add_registry(module, "_time_stepper_registry", module_state.time_stepper_registry)) return false;
    if (!add_registry(module, "_component_registry", module_state.component_registry)) return false;

    PyRef basic(PyObject_GetAttrString(module, "basic_technology"));
    if (!basic) return false;
    PyObject* technologies = Py_BuildValue("{sO}", "kelvara.basic_technology", basic.get());
    if (!technologies) return false;
    if (PyModule_AddObjectRef(module, "_technology_registry", technologies) < 0) {
        Py_DECREF(technologies);
        return false;
    }
    module_state.technology_registry = technologies;

    PyRef re(PyImport_ImportModule("re"));
    if (!re) return false;
    module_state.re_pattern = PyObject_GetAttrString(re.get(), "Pattern");
    if (!module_state.re_pattern) return false;
    module_state.re_compile = PyObject_GetAttrString(re.get(), "compile");
    if (!module_state.re_compile) return false;

    return require_solver_packages();
}

}  // namespace

}  // namespace kelvara

PyMODINIT_FUNC PyInit_extension() {
    using namespace kelvara;
    if (Py_AtExit(on_interpreter_exit) < 0) {
        PyErr_SetString(PyExc_ImportError, "Unable to register the interpreter exit hook.");
        return nullptr;
    }
    if (!import_numpy()) return nullptr;
    try {
        install_prototypes();
    } catch (...) {
        set_exception_from_current();
        return nullptr;
    }
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) return nullptr;
    module_definition.m_methods = module_functions();
    PyObject* module = PyModule_Create(&module_definition);
    if (!module) return nullptr;
    bool ok = false;
    try {
        ok = fill_module(module);
    } catch (...) {
        set_exception_from_current();
    }
    if (!ok) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
