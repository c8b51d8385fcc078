#pragma once
#include "python/module/common.h"

namespace kelvara {

// Each Python type registers itself here with its place in the start-up order; start-up readies
// the registered types in that order and adds the exported ones to the module.
struct TypeRegistration {
    int order;
    const char* attribute;
    PyTypeObject* type;
    bool exported;
    void (*prepare)();  // optional step before readying (for example setting a base type)
};

void register_type(const TypeRegistration& registration);
bool ready_registered_types(PyObject* module);
// The registered type added under `attribute`, or null when there is none.
PyTypeObject* registered_type(const char* attribute);

struct TypeRegistrar {
    explicit TypeRegistrar(const TypeRegistration& registration) { register_type(registration); }
};

// Module functions register themselves the same way; start-up builds the method table from them.
void register_function(const PyMethodDef& definition);
PyMethodDef* module_functions();

struct FunctionRegistrar {
    explicit FunctionRegistrar(const PyMethodDef& definition) { register_function(definition); }
};

// Start-up order of the types of the module: exported types first, in the order in which they
// are added to it, then the unexported ones. A new type takes its place in this list.
namespace type_order {
enum : int {
    Circle = 1, Component, ConstructiveSolid, Extruded, ExtrusionSpec, FiberPort, GaussianPort, Iterator, Label,
    LayerSpec, MaskSpec,
    Model,
    Path,
    PathLengthMatching,
    KvxStream, Expression, PoleResidueMatrix, Polygon, Polyhedron, Port, PortSpec, Properties,
    RandomVariable, Rectangle, Reference, SMatrix, Technology, Terminal,
    CircuitKernel,
    TimeDomainModel,
    TimeSeries,
    TimeStepper,
    Interpolator, ZMatrix, YMatrix, MNAMatrix,
    LumpedModel,
    ViewportScene,
    VerilogABuilder,
    LumpedModelRunner,
    Config,
};
}

}  // namespace kelvara
