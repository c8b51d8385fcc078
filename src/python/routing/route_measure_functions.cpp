// Module functions that measure built routes: their length on the route layer and where they
// come closer than a clearance to obstacles or to each other.
#include <memory>
#include <optional>
#include <vector>

#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "python/geometry/structure_methods.h"
#include "python/hierarchy/component_type.h"
#include "python/hierarchy/reference_type.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "python/routing/route_measures.h"
#include "python/technology/port_spec_type.h"
#include "routing/optical/route_measures.h"
#include "technology/port_spec.h"
#include "technology/technology.h"

namespace kelvara {

// Measures finished routes for Python and provides the argument checks that other routing code
// shares. The two registered functions parse their arguments, resolve layer names against a
// component's technology, let the core do the geometry and convert the answer back. Obstacles go
// through a recursive collector that flattens nested sequences into one polygon vector. Failures
// travel either as a pending Python exception or on the core's `ErrorHandler`; the registered
// functions turn the second kind into the first before they return null. A component without a
// technology gets a static empty one, so layer parsing has a valid pointer.
const velt::Technology* component_technology(const velt::Component* component) {
    if (component && component->technology) return component->technology.get();
    static const std::shared_ptr<velt::Technology> empty_technology = std::make_shared<velt::Technology>();
    return empty_technology.get();
}

bool route_component_argument(PyObject* object, bool optional, const char* message,
                              std::shared_ptr<velt::Component>& out) {
    // `out` keeps whatever it held, so None reads as absent only if the caller passed an empty
    // pointer.
    if (optional && object == Py_None) return true;
    if (!PyObject_TypeCheck(object, &component_type)) {
        PyErr_SetString(PyExc_TypeError, message);
        return false;
    }
    out = share_of<velt::Component>(object);
    if (!out) {
        PyErr_SetString(PyExc_TypeError, message);
        return false;
    }
    return true;
}

bool route_factory_argument(PyObject* fn, PyObject* kwargs, PyObject* exception, const char* fn_message,
                            const char* kwargs_message) {
    if (!PyCallable_Check(fn)) {
        PyErr_SetString(exception, fn_message);
        return false;
    }
    if (!PyDict_Check(kwargs)) {
        PyErr_SetString(exception, kwargs_message);
        return false;
    }
    return true;
}

namespace {

// Polygons are appended as they are found and nothing is taken back, so after a failure `out` may
// hold part of the obstacles and is not to be used.
bool collect_obstacle_item(PyObject* object, const std::vector<velt::Layer>& layers,
                           std::vector<velt::Polygon>& out, velt::ErrorHandler& error) {
    if (std::shared_ptr<velt::Structure> structure = structure_from_python(object)) {
        // `layers` has no say here: a bare structure counts as an obstacle whichever collision
        // layers were asked for.
        out.push_back(structure->to_polygon(error));
        return !error.failed();
    }
    if (PyObject_TypeCheck(object, &component_type)) {
        velt::Component* component = component_of(object);
        if (!component) return false;
        std::vector<velt::Polygon> polygons = velt::collision_polygons(*component, layers, error);
        out.insert(out.end(), polygons.begin(), polygons.end());
        return !error.failed();
    }
    if (PyObject_TypeCheck(object, &reference_type)) {
        velt::Reference* reference = self_core<velt::Reference>(object);
        if (!reference) return false;
        std::vector<velt::Polygon> polygons = velt::reference_collision_polygons(*reference, layers, error);
        out.insert(out.end(), polygons.begin(), polygons.end());
        return !error.failed();
    }
    // Text and bytes also pass the sequence check, and an item of a str is a str again: "a" would
    // yield "a" until the recursion limit. Kept out here, they get the TypeError below.
    if (!PyUnicode_Check(object) && !PyBytes_Check(object) && !PyByteArray_Check(object) &&
        PySequence_Check(object)) {
        const Py_ssize_t count = PySequence_Size(object);
        if (count < 0) return false;
        // A sequence that holds itself ends in RecursionError instead of exhausting the stack.
        if (Py_EnterRecursiveCall(" while collecting obstacles")) return false;
        bool ok = true;
        // A failure ends the loop through `ok` rather than by returning, so the recursion count
        // taken above is given back. If the sequence shrinks during the walk, fetching the missing
        // item fails with its own exception.
        for (Py_ssize_t i = 0; ok && i < count; ++i) {
            PyRef item(PySequence_GetItem(object, i));
            ok = item && collect_obstacle_item(item.get(), layers, out, error);
        }
        Py_LeaveRecursiveCall();
        return ok;
    }
    PyErr_SetString(PyExc_TypeError,
                    "Obstacles must be 2D structures, components, references, or sequences of those.");
    return false;
}

// _route_length(component, layer, port_spec)
PyObject* route_length_function(PyObject*, PyObject* args) {
    PyObject *component_object = nullptr, *layer_object = nullptr, *spec_object = nullptr;
    if (!PyArg_ParseTuple(args, "OOO:_route_length", &component_object, &layer_object, &spec_object)) return nullptr;
    KELVARA_TRY
    velt::Component* component = instance_core<velt::Component>(component_object, &component_type,
                                                                "Argument 'component' must be a Component instance.");
    if (!component) return nullptr;
    // An explicit layer wins, and `port_spec` is then not even type-checked. Without one, the
    // layer is the centre layer of the given spec or, for None, of the spec found on the
    // component. If that gives nothing, `has_layer` stays false and the core is told so.
    velt::Layer layer;
    bool has_layer = false;
    if (layer_object != Py_None) {
        if (!parse_layer(layer_object, component_technology(component), "layer", true, layer)) return nullptr;
        has_layer = true;
    } else {
        std::shared_ptr<velt::PortSpec> spec;
        if (spec_object != Py_None) {
            if (!is_port_spec(spec_object)) {
                PyErr_SetString(PyExc_TypeError, "Argument 'port_spec' must be a PortSpec instance.");
                return nullptr;
            }
            spec = share_of<velt::PortSpec>(spec_object);
        } else {
            spec = velt::route_port_spec(*component);
        }
        if (std::optional<velt::Layer> center = velt::port_spec_center_layer(spec)) {
            layer = *center;
            has_layer = true;
        }
    }
    velt::ErrorHandler error;
    const double length = velt::route_length(*component, has_layer, layer, error);
    if (raise_error_handler(error)) return nullptr;
    return PyFloat_FromDouble(length);
    KELVARA_CATCH(nullptr)
}

// _route_collisions(routes, obstacles, collision_layers, clearance)
PyObject* route_collisions_function(PyObject*, PyObject* args) {
    PyObject *routes_object = nullptr, *obstacles_object = nullptr, *layers_object = nullptr;
    double clearance = 0;
    if (!PyArg_ParseTuple(args, "OOOd:_route_collisions", &routes_object, &obstacles_object, &layers_object,
                          &clearance))
        return nullptr;
    KELVARA_TRY
    if (!PySequence_Check(routes_object)) {
        PyErr_SetString(PyExc_TypeError, "'routes' must be a sequence of components.");
        return nullptr;
    }
    const Py_ssize_t count = PySequence_Size(routes_object);
    if (count < 0) return nullptr;
    // The first route's technology is held here: a sequence may hand out a route that nothing
    // else keeps alive, and reading the layer items may run Python code.
    std::shared_ptr<velt::Technology> route_technology;
    // The layer names of the whole call are read with the first route's technology, even if later
    // routes have another. A first item that is no component is passed over here, since the loop
    // over the routes raises the TypeError for it.
    if (count > 0) {
        PyRef item(PySequence_GetItem(routes_object, 0));
        if (!item) return nullptr;
        if (PyObject_TypeCheck(item.get(), &component_type)) {
            const velt::Component* first = core_of<velt::Component>(item.get());
            if (first) route_technology = first->technology;
        }
    }
    const velt::Technology* technology = route_technology ? route_technology.get() : component_technology(nullptr);
    std::vector<velt::Layer> layers;
    // None leaves the list empty, which the collection treats as every layer.
    if (layers_object != Py_None) {
        const bool parsed =
            parse_sequence_items(layers_object, "'collision_layers' must be a sequence.", [&](PyObject* item) {
                velt::Layer layer;
                if (!parse_layer(item, technology, "collision_layers", true, layer)) return false;
                layers.push_back(layer);
                return true;
            });
        if (!parsed) return nullptr;
    }
    velt::ErrorHandler error;
    std::vector<std::vector<velt::Polygon>> routes;
    routes.reserve(reserve_count(count));
    // `count` dates from before the layer items were read, which may have run Python. Each item is
    // fetched through the checked call, so a sequence shortened since then ends in an exception.
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyRef item(PySequence_GetItem(routes_object, i));
        if (!item) return nullptr;
        velt::Component* component =
            instance_core<velt::Component>(item.get(), &component_type, "Each route must be a Component instance.");
        if (!component) return nullptr;
        routes.push_back(velt::collision_polygons(*component, layers, error));
        if (raise_error_handler(error)) return nullptr;
    }
    std::vector<velt::Polygon> obstacles;
    const bool collected = collect_obstacles(obstacles_object, layers, obstacles, error);
    // The collector can fail on either channel. An exception already pending is kept; otherwise
    // the core's error is raised, because null without an exception would reach Python as a
    // SystemError.
    if (!collected) {
        if (!PyErr_Occurred()) raise_error_handler(error);
        return nullptr;
    }
    if (raise_error_handler(error)) return nullptr;
    int64_t database_clearance = 0;
    if (!generator_length(clearance, database_clearance)) return nullptr;
    auto [obstacle_hits, route_hits] = velt::find_route_collisions(routes, obstacles, database_clearance);
    PyRef first_list(polygons_to_python_list(std::move(obstacle_hits)));
    if (!first_list) return nullptr;
    PyRef second_list(polygons_to_python_list(std::move(route_hits)));
    if (!second_list) return nullptr;
    // The tuple takes its own references, so both lists can drop theirs on return. Obstacle hits
    // come first, hits between routes second.
    return PyTuple_Pack(2, first_list.get(), second_list.get());
    KELVARA_CATCH(nullptr)
}

FunctionRegistrar register_route_length(
    PyMethodDef{"_route_length", route_length_function, METH_VARARGS, "_route_length(*args)\n\nInternal use."});
FunctionRegistrar register_route_collisions(PyMethodDef{"_route_collisions", route_collisions_function,
                                                        METH_VARARGS, "_route_collisions(*args)\n\nInternal use."});

}  // namespace

// The outermost object takes the same tests as a nested item, so a lone component needs no list
// around it.
bool collect_obstacles(PyObject* obstacles, const std::vector<velt::Layer>& layers, std::vector<velt::Polygon>& out,
                       velt::ErrorHandler& error) {
    return collect_obstacle_item(obstacles, layers, out, error);
}

}  // namespace kelvara
