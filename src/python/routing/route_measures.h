#pragma once
// Obstacle collection and the technology used for layer names, shared by the routing functions.
#include <memory>
#include <string>
#include <vector>

#include "python/module/common.h"
#include "python/module/containers.h"
#include "base/error_handler.h"
#include "core/layer.h"
#include "geometry/polygon.h"

namespace velt {
class Component;
class Technology;
}  // namespace velt

namespace kelvara {

// The component's technology, or one empty technology shared by every caller.
const velt::Technology* component_technology(const velt::Component* component);

// A Component argument's core (or that of a component a callback returned), or none when
// `optional` and the argument is None; TypeError `message` for anything else, a component never
// initialised included (where instance_core raises RuntimeError).
bool route_component_argument(PyObject* object, bool optional, const char* message,
                              std::shared_ptr<velt::Component>& out);

// A section factory and its keyword arguments: `exception` (with `fn_message`) unless `fn` is
// callable, then (with `kwargs_message`) unless `kwargs` is a dict. The manhattan router has
// always answered ValueError, the automatic router TypeError.
bool route_factory_argument(PyObject* fn, PyObject* kwargs, PyObject* exception, const char* fn_message,
                            const char* kwargs_message);

// Appends the polygons of planar structures, components, references and (nested) sequences of
// those, on the collision layers (every layer when empty). False with a Python error pending, or
// with the error on `error` when a core collection failed.
bool collect_obstacles(PyObject* obstacles, const std::vector<velt::Layer>& layers, std::vector<velt::Polygon>& out,
                       velt::ErrorHandler& error);

// A dict of bend counts by component name, from a map or a list of pairs (a later pair wins).
template <class Counts>
PyObject* bend_counts_dict(const Counts& counts) {
    return dict_of(
        counts, [](const std::string& name) { return PyUnicode_FromString(name.c_str()); }, PyLong_FromLong);
}

}  // namespace kelvara
