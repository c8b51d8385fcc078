// The solver side of PortSpec: its mode solver and impedance calculator come from a temporary
// port that carries the specification; its target index from the media around it.
#include "hierarchy/port.h"
#include "python/hierarchy/port_type.h"
#include "python/module/converters.h"
#include "python/module/wrapper.h"
#include "python/module/zentrel_bridge.h"
#include "python/technology/port_spec_type.h"

namespace kelvara {

namespace {

// The named method of a temporary port at the origin that shares this specification, called with
// the arguments of this call unchanged; the port is released on every path.
PyObject* call_on_temporary_port(PyObject* self, const char* method, PyObject* args, PyObject* kwargs) {
    if (!check_initialized(self)) return nullptr;
    KELVARA_TRY
    auto port = std::make_shared<velt::Port>(velt::IntVec2{0, 0}, 0.0, share_of<velt::PortSpec>(self), true, false,
                                             int64_t{0});
    PyRef port_object(port_to_python(port));
    if (!port_object) return nullptr;
    PyRef bound(PyObject_GetAttrString(port_object.get(), method));
    if (!bound) return nullptr;
    return PyObject_Call(bound.get(), args, kwargs);
    KELVARA_CATCH(nullptr)
}

}  // namespace

PyObject* port_spec_to_zentrel(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_on_temporary_port(self, "to_zentrel_mode_solver", args, kwargs);
}

PyObject* port_spec_to_zentrel_impedance_calculator(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_on_temporary_port(self, "to_zentrel_impedance_calculator", args, kwargs);
}

PyObject* port_spec_target_neff(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"frequencies", "technology", nullptr};
    PyObject *frequency_object = nullptr, *technology = nullptr;
    if (!check_initialized(self) ||
        !PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:_target_neff", const_cast<char**>(keywords),
                                     &frequency_object, &technology))
        return nullptr;
    KELVARA_TRY
    std::vector<double> frequencies;
    if (!parse_real_sequence(frequency_object, "frequencies", true, frequencies)) return nullptr;
    const double index = port_spec_default_target_neff(*core_of<velt::PortSpec>(self), frequencies, technology);
    if (PyErr_Occurred()) return nullptr;
    return PyFloat_FromDouble(index);
    KELVARA_CATCH(nullptr)
}

}  // namespace kelvara
