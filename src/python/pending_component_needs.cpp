// TEMPORARY: minimal stand-ins for bindings that other branches build in full (the PortSpec
// Python type and the Python types of 3D ports). They let Port, Terminal and Component be built
// and tested meanwhile; this file is deleted when those branches land.
#include "python/port_spec_type.h"
#include "python/port_type.h"
#include "python/type_table.h"
#include "python/wrapper.h"
#include "solid/port3d.h"

namespace kelvara {

namespace {

bool port_spec_equal(const velt::PortSpec& a, const velt::PortSpec& b) { return a == b; }

}  // namespace

PyTypeObject port_spec_type = make_type({
    .name = "kelvara.PortSpec",
    .doc = "Port specification.",
    .compare = wrapper_compare<velt::PortSpec, &port_spec_type, port_spec_equal>,
    .getset = nullptr,
});

namespace {
PyGetSetDef port_spec_getset[] = {
    KELVARA_WRAPPER_GETSET,
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// Not exported: the full type takes the name in the module.
TypeRegistrar register_port_spec({1000, "PortSpec", &port_spec_type, false,
                                  [] { port_spec_type.tp_getset = port_spec_getset; }});
}  // namespace

bool is_port_spec(PyObject* object) { return PyObject_TypeCheck(object, &port_spec_type); }

PyObject* port_spec_to_python(const std::shared_ptr<velt::PortSpec>& spec) { return wrap(spec, &port_spec_type); }

PyObject* any_port_to_python(const std::shared_ptr<velt::Port3D>& port) {
    if (port->python_object) {
        Py_INCREF(port->python_object);
        return port->python_object;
    }
    PyErr_SetString(PyExc_RuntimeError, "3D port types are not available.");
    return nullptr;
}

}  // namespace kelvara
