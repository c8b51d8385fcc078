// The members of Component that report its netlist, electrical connectivity and instance maps,
// promote open reference ports and detect ports on its geometry.
#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>

#include "core/units.h"
#include "geometry/polygon.h"
#include "hierarchy/component.h"
#include "hierarchy/connectivity.h"
#include "hierarchy/netlist.h"
#include "hierarchy/netlist_cache.h"
#include "hierarchy/port.h"
#include "python/circuit/model_type.h"
#include "python/geometry/polygon_type.h"
#include "python/hierarchy/component_connectivity.h"
#include "python/hierarchy/component_type.h"
#include "python/hierarchy/port_type.h"
#include "python/hierarchy/reference_type.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/wrapper.h"
#include "python/technology/port_spec_type.h"
#include "solid/port3d.h"
#include "technology/technology.h"

namespace kelvara {

namespace {


// A content key that could not be formed may have left the exception of its failed
// serialisation pending; only that one is dropped, so that failures of the computation that
// follows still reach the caller.
void drop_key_failure_error() {
    // The hook may run on a thread that does not hold the interpreter lock, and PyErr_Occurred may
    // not be called without it, so PyGILState_Check has to come first. Swapping the two conditions
    // would touch interpreter state from a foreign thread.
    if (PyGILState_Check() && PyErr_Occurred()) PyErr_Clear();
}
// The comma expression registers the hook while this translation unit's statics are initialised
// and then yields true. The constant exists only to give that call a place to run at namespace
// scope.
const bool key_failure_hook_installed = (velt::set_content_key_failure_hook(drop_key_failure_error), true);

// The connectivity keywords, in the order of the argument formats.
struct ConnectivityArguments {
    // These are borrowed references filled in by the argument parser. A field that is still
    // nullptr after parsing means the keyword was omitted, which parse_connectivity_options tells
    // apart from a value the caller passed.
    PyObject* conductive_layers = nullptr;
    PyObject* connected_layers = nullptr;
    PyObject* device_layers = nullptr;
    PyObject* excluded_layers = nullptr;
    PyObject* excluded_layer_connections = nullptr;
    // The "p" format unit writes a C int, so this field cannot be a bool. The initial 1 survives
    // when the keyword is omitted, which makes abutment the default.
    int connect_by_abutment = 1;
    PyObject* black_boxes = nullptr;
    PyObject* conductive_components = nullptr;
};

// Collects components given either as instances or by name. An instance goes in as it is, without
// a check that this component depends on it, while a name is looked up among the dependencies. The
// result is a set of shared pointers, so naming a component twice or mixing both forms still gives
// one entry.
bool parse_component_set(velt::Component& component, PyObject* object, const char* name,
                         std::set<std::shared_ptr<velt::Component>>& out) {
    // Filled at the first name and then reused for the rest of the iterable, so a call that passes
    // instances alone does not collect the dependencies at all.
    std::optional<velt::DependencySet> dependencies;
    auto not_iterable = [name] {
        PyErr_Format(PyExc_TypeError, "Argument '%s' must be an iterable of Component instances or names.", name);
    };
    return parse_iterable_items(object, not_iterable, [&](PyObject* item) {
        if (PyObject_TypeCheck(item, &component_type)) {
            if (!check_initialized(item)) return false;
            out.insert(share_of<velt::Component>(item));
        } else if (PyUnicode_Check(item)) {
            std::string wanted;
            if (!parse_utf8(item, wanted)) return false;
            if (!dependencies) dependencies = component.dependencies();
            bool found = false;
            // The loop does not stop at the first match because several dependencies may carry the
            // same name. With two different components both called "R", the item "R" puts both
            // into the set.
            for (const auto& [address, dependency] : *dependencies)
                if (dependency && dependency->name == wanted) {
                    out.insert(dependency);
                    found = true;
                }
            // An unknown name is an error rather than being ignored, so a misspelt black box
            // cannot silently change the extraction.
            if (!found) {
                PyErr_Format(PyExc_ValueError, "Argument '%s' names no component '%s'.", name, wanted.c_str());
                return false;
            }
        } else {
            PyErr_Format(PyExc_TypeError, "All items in '%s' must be Component instances or names.", name);
            return false;
        }
        return true;
    });
}

// Turns the raw keywords into options for the core. It returns false with a Python exception set,
// and options may then be half filled, so callers have to drop them. The technology is checked
// first because the layer parsers receive it with each layer argument.
bool parse_connectivity_options(velt::Component& component, const ConnectivityArguments& a,
                                velt::ConnectivityOptions& options) {
    const velt::Technology* technology = component.technology.get();
    if (!technology) {
        PyErr_SetString(PyExc_RuntimeError, "Connectivity extraction requires a component technology.");
        return false;
    }
    auto optional_layers = [&](PyObject* object, const char* name, std::optional<std::set<velt::Layer>>& field) {
        // Omitted and None both leave the optional unset, so the core can tell "use the default"
        // from a given set. An empty sequence passes this test and ends as an engaged, empty set.
        // For example, conductive_layers=() gives an empty set where conductive_layers=None gives
        // no set.
        if (!object || object == Py_None) return true;
        field.emplace();
        return parse_layer_set(object, technology, name, *field);
    };
    if (!optional_layers(a.conductive_layers, "conductive_layers", options.conductive_layers)) return false;
    if (a.connected_layers && a.connected_layers != Py_None) {
        options.connected_layers.emplace();
        if (!parse_layer_pairs(a.connected_layers, technology, "connected_layers", *options.connected_layers))
            return false;
    }
    if (!optional_layers(a.device_layers, "device_layers", options.device_layers)) return false;
    // The exclusions are plain sets without an unset state, so there is no None shortcut here. If
    // the keyword is omitted the set in options is left as it was, and any object given, None
    // included, goes to the parser.
    if (a.excluded_layers && !parse_layer_set(a.excluded_layers, technology, "excluded_layers", options.excluded_layers))
        return false;
    if (a.excluded_layer_connections &&
        !parse_layer_pairs(a.excluded_layer_connections, technology, "excluded_layer_connections",
                           options.excluded_layer_connections))
        return false;
    options.connect_by_abutment = a.connect_by_abutment != 0;
    if (a.black_boxes && !parse_component_set(component, a.black_boxes, "black_boxes", options.black_boxes))
        return false;
    if (a.conductive_components &&
        !parse_component_set(component, a.conductive_components, "conductive_components",
                             options.conductive_components))
        return false;
    return true;
}

// After a core call: a Python error left by the computation stands (a failure is never reported
// as success); otherwise the handler is reported.
bool report(const velt::ErrorHandler& error) {
    // Checked before the handler because the core can succeed by its own account while a Python
    // exception is pending. Returning a result in that state would make the interpreter raise a
    // SystemError. When the handler has failed as well, raise_error_handler decides what is
    // reported.
    if (PyErr_Occurred() && !error.failed()) return true;
    return raise_error_handler(error);
}

// Builds the tuple (instance, port name, modes). The "O" unit takes its own reference to the name,
// so PyRef can release the local one. The casts match the types that "K" and "I" read from the
// variable arguments, where no conversion takes place.
PyObject* instance_port_to_python(const velt::InstancePort& port) {
    PyRef name(text_object(port.port));
    if (!name) return nullptr;
    return Py_BuildValue("(KOI)", static_cast<unsigned long long>(port.instance), name.get(),
                         static_cast<unsigned int>(port.modes));
}

// Builds (instance, terminal), with None as the instance when the terminal lies on the boundary of
// the component. A terminal that belongs to a port is named by a nested pair. So terminal "T" of
// instance 3 gives (3, "T"), the same terminal within port "P" gives (3, ("P", "T")), and a
// boundary terminal gives (None, "T").
PyObject* instance_terminal_to_python(const velt::InstanceTerminal& terminal) {
    PyRef instance(terminal.instance == velt::boundary_instance
                       ? Py_NewRef(Py_None)
                       : PyLong_FromUnsignedLongLong(terminal.instance));
    PyRef name(text_object(terminal.terminal));
    if (!instance || !name) return nullptr;
    if (terminal.port_terminal) {
        PyRef port(text_object(terminal.port));
        if (!port) return nullptr;
        // The assignment releases the plain name. That is sound because PyTuple_Pack has by then
        // taken its own reference to it.
        name = PyRef(PyTuple_Pack(2, port.get(), name.get()));
        if (!name) return nullptr;
    }
    return PyTuple_Pack(2, instance.get(), name.get());
}

// Each pair becomes a tuple of two port tuples. The second port is converted only if the first
// succeeded, so that no conversion starts with an exception already pending.
PyObject* port_pairs_to_python(const std::vector<std::pair<velt::InstancePort, velt::InstancePort>>& pairs) {
    return list_of(pairs, [](const auto& pair) -> PyObject* {
        PyRef first(instance_port_to_python(pair.first));
        PyRef second(first ? instance_port_to_python(pair.second) : nullptr);
        return second ? PyTuple_Pack(2, first.get(), second.get()) : nullptr;
    });
}

PyObject* nets_to_python_list(const std::vector<std::vector<velt::InstanceTerminal>>& nets) {
    return list_of(nets, [](const auto& net) { return list_of(net, instance_terminal_to_python); });
}

// The caller's function converts the keys and text_object the values, so the dictionary is looked
// up by instance port or instance terminal and gives the exposed name. The converted keys are
// tuples of numbers, strings, None and nested tuples of strings, which keeps them hashable.
template <class Map, class Key>
PyObject* named_map_to_python(const Map& map, Key key_to_python) {
    return dict_of(map, key_to_python, text_object);
}

PyObject* instances_to_python(const std::vector<velt::Reference>& instances) {
    return list_of(instances, [](const velt::Reference& instance) {
        // Each reference is copied into its own shared object, because the netlist that holds it
        // is a local of the calling method and is gone once the Python list is returned.
        return reference_to_python(std::make_shared<velt::Reference>(instance));
    });
}

// Takes ownership of value, and accepts nullptr as a failed conversion whose exception is already
// set. PyDict_SetItemString adds its own reference, so the one handed in has to be released here,
// on success and failure alike. Callers can therefore nest a conversion directly in the call.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
    PyRef owned(value);
    return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* netlist_to_python(const velt::Netlist& netlist) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    PyObject* instances = instances_to_python(netlist.instances);
    if (!instances) {
        PyErr_SetString(PyExc_RuntimeError, "Unable to 'instances' list.");
        return nullptr;
    }
    // The short circuit matters: a conversion starts only after the previous entry was stored, so
    // the first failure stops the chain with its exception intact. The key strings, some of which
    // contain spaces, are what Python callers look up.
    if (!set_item(dict.get(), "instances", instances) ||
        !set_item(dict.get(), "ports", named_map_to_python(netlist.ports, instance_port_to_python)) ||
        !set_item(dict.get(), "terminals", named_map_to_python(netlist.terminals, instance_terminal_to_python)) ||
        !set_item(dict.get(), "connections", port_pairs_to_python(netlist.connections)) ||
        !set_item(dict.get(), "butt couplings", port_pairs_to_python(netlist.butt_couplings)) ||
        !set_item(dict.get(), "virtual connections", port_pairs_to_python(netlist.virtual_connections)) ||
        !set_item(dict.get(), "nets", nets_to_python_list(netlist.nets)) ||
        !set_item(dict.get(), "virtual nets", nets_to_python_list(netlist.virtual_nets)))
        return nullptr;
    return dict.release();
}

PyObject* component_get_netlist(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"include_virtual_connections",
                                     "conductive_layers",
                                     "connected_layers",
                                     "device_layers",
                                     "excluded_layers",
                                     "excluded_layer_connections",
                                     "connect_by_abutment",
                                     "black_boxes",
                                     "conductive_components",
                                     "suppress_warnings",
                                     nullptr};
    int include_virtual = 1, suppress_warnings = 0;
    ConnectivityArguments a;
    // Only include_virtual_connections may be given by position, since everything after "$" is
    // keyword-only. The format, the keyword array and the list of addresses have to stay in the
    // same order, because nothing checks one against the others and a mismatch would write a value
    // into the wrong variable.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p$OOOOOpOOp:get_netlist", const_cast<char**>(keywords),
                                     &include_virtual, &a.conductive_layers, &a.connected_layers, &a.device_layers,
                                     &a.excluded_layers, &a.excluded_layer_connections, &a.connect_by_abutment,
                                     &a.black_boxes, &a.conductive_components, &suppress_warnings))
        return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    velt::ConnectivityOptions options;
    if (!parse_connectivity_options(*component, a, options)) return nullptr;
    velt::ErrorHandler error;
    bool key_incomplete = false;
    // The core takes a flag for emitting warnings, hence the inverted suppress_warnings. The
    // netlist is complete in C++ before any Python object is built from it, and the error report
    // comes in between, so a failed run is not converted.
    const velt::Netlist netlist =
        component->get_netlist(error, suppress_warnings == 0, include_virtual != 0, options, &key_incomplete);
    if (report(error)) return nullptr;
    return netlist_to_python(netlist);
    KELVARA_CATCH(nullptr)
}

// The connectivity keywords of extract_connectivity and _extract_net_conductors.
bool parse_report_arguments(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                            velt::ConnectivityOptions& options) {
    // Same order as the fields of ConnectivityArguments. The two callers supply formats that
    // differ only in the function name after the colon, which Python uses in its error messages.
    static const char* keywords[] = {"conductive_layers",   "connected_layers",          "device_layers",
                                     "excluded_layers",     "excluded_layer_connections", "connect_by_abutment",
                                     "black_boxes",         "conductive_components",     nullptr};
    ConnectivityArguments a;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &a.conductive_layers,
                                     &a.connected_layers, &a.device_layers, &a.excluded_layers,
                                     &a.excluded_layer_connections, &a.connect_by_abutment, &a.black_boxes,
                                     &a.conductive_components))
        return false;
    velt::Component* component = component_of(self);
    return component && parse_connectivity_options(*component, a, options);
}

PyObject* component_extract_connectivity(PyObject* self, PyObject* args, PyObject* kwargs) {
    KELVARA_TRY
    velt::ConnectivityOptions options;
    if (!parse_report_arguments(self, args, kwargs, "|$OOOOOpOO:extract_connectivity", options)) return nullptr;
    velt::ErrorHandler error;
    bool key_incomplete = false;
    // The component pointer needs no null check here, since parse_report_arguments returns true
    // only after component_of gave a valid one for the same object.
    const std::vector<velt::VirtualNet> nets = component_of(self)->extract_connectivity(options, error, &key_incomplete);
    if (report(error)) return nullptr;
    return nets_of_members_to_python(nets);
    KELVARA_CATCH(nullptr)
}

PyObject* component_extract_net_conductors(PyObject* self, PyObject* args, PyObject* kwargs) {
    KELVARA_TRY
    velt::ConnectivityOptions options;
    if (!parse_report_arguments(self, args, kwargs, "|$OOOOOpOO:_extract_net_conductors", options)) return nullptr;
    velt::ErrorHandler error;
    const auto conductors = component_of(self)->extract_net_conductors(options, error);
    if (report(error)) return nullptr;
    return list_of(conductors, [](const std::vector<velt::LayerPolygon>& net) {
        return list_of(net, [](const velt::LayerPolygon& piece) -> PyObject* {
            PyRef layer(layer_to_tuple(piece.layer));
            // The polygon is copied into a shared object of its own, so the Python object does not
            // depend on the conductors vector, which is destroyed when this method returns. A
            // failed layer conversion skips this step and leads to nullptr.
            PyRef polygon(layer ? polygon_to_python(std::make_shared<velt::Polygon>(piece.polygon)) : nullptr);
            return polygon ? PyTuple_Pack(2, layer.get(), polygon.get()) : nullptr;
        });
    });
    KELVARA_CATCH(nullptr)
}

// Numbers the netlist instances in both directions: the returned dictionary maps (reference index,
// repetition index) to the instance index, and the list holds the same tuples at their instance
// index. Both are filled in one loop and so stay consistent.
PyObject* component_get_instance_maps(PyObject* self, PyObject*) {
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    velt::InstanceMap map;
    velt::InstanceList instances;
    component->get_instance_maps(map, instances);
    PyRef dict(PyDict_New());
    PyRef list(PyList_New(0));
    if (!dict || !list) return nullptr;
    uint64_t reference_index = 0;
    for (uint64_t i = 0; i < instances.size(); ++i) {
        // A reference has no index in the list, so it is counted: the index moves on whenever the
        // reference differs from the one before. This relies on the repetitions of one reference
        // being adjacent. Entries (A, 0), (A, 1), (B, 0) give the keys (0, 0), (0, 1), (1, 0) for
        // instances 0, 1 and 2.
        if (i > 0 && instances[i].first != instances[i - 1].first) ++reference_index;
        PyRef key(Py_BuildValue("(KK)", static_cast<unsigned long long>(reference_index),
                                static_cast<unsigned long long>(instances[i].second)));
        PyRef value(key ? PyLong_FromUnsignedLongLong(i) : nullptr);
        if (!value || PyList_Append(list.get(), key.get()) < 0 || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0)
            return nullptr;
    }
    return PyTuple_Pack(2, dict.get(), list.get());
    KELVARA_CATCH(nullptr)
}

PyObject* component_disconnected_reference_ports(PyObject* self, PyObject*) {
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    std::vector<std::shared_ptr<velt::Port>> planar;
    std::vector<std::shared_ptr<velt::Port3D>> spatial;
    velt::ErrorHandler error;
    component->disconnected_reference_ports(planar, spatial, error);
    if (report(error)) return nullptr;
    PyRef list(list_of(planar, port_to_python));
    PyRef spatial_list(list ? list_of(spatial, any_port_to_python) : nullptr);
    if (!spatial_list) return nullptr;
    // PyList_GET_SIZE does no type or null check, so it may be used only because list is known to
    // be a valid list here: spatial_list would be null if the first conversion had failed.
    const Py_ssize_t end = PyList_GET_SIZE(list.get());
    // Assigning to the empty slice at the end appends the spatial ports after the planar ones in a
    // single call. The list takes its own references to the items, so spatial_list can be released
    // as usual.
    if (PyList_SetSlice(list.get(), end, end, spatial_list.get()) < 0) return nullptr;
    return list.release();
    KELVARA_CATCH(nullptr)
}

PyObject* component_add_reference_ports(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"include_dependencies", "add_model", nullptr};
    int include_dependencies = 0;
    PyObject* model_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|pO:add_reference_ports", const_cast<char**>(keywords),
                                     &include_dependencies, &model_object))
        return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    std::shared_ptr<velt::Model> model;
    // None and an omitted argument both leave the model pointer null, which is what the core
    // receives when no model is to be added. Any other object has to yield a model, and this is
    // settled before the component is changed.
    if (model_object != Py_None) {
        model = get_model_pointer(model_object);
        if (!model) {
            PyErr_SetString(PyExc_TypeError, "Argument 'add_model' must be a Model instance.");
            return nullptr;
        }
    }
    KELVARA_TRY
    velt::ErrorHandler error;
    std::unordered_set<const velt::Component*> visited;
    // The visited set starts empty for each call and is handed to the core together with the
    // include_dependencies flag. The result holds names rather than ports, so callers fetch the
    // ports from the component.
    const std::vector<std::string> names = component->add_reference_ports(include_dependencies != 0, model,
                                                                          visited, error);
    if (report(error)) return nullptr;
    return list_of(names, text_object);
    KELVARA_CATCH(nullptr)
}

bool parse_specs(PyObject* object, const velt::Component& component,
                 std::vector<std::shared_ptr<velt::PortSpec>>& specs) {
    const velt::Technology* technology = component.technology.get();
    // The technology is demanded only where it is used, for None and for names. A list made up of
    // PortSpec instances therefore works on a component that has no technology.
    auto require_technology = [&]() {
        if (technology) return true;
        PyErr_SetString(PyExc_RuntimeError, "Port detection requires a component technology.");
        return false;
    };
    if (!object || object == Py_None) {
        if (!require_technology()) return false;
        // Empty entries of the technology are skipped when all specifications are wanted, whereas
        // asking for such an entry by name is reported as not found further down.
        for (const auto& [name, spec] : technology->ports)
            if (spec) specs.push_back(spec);
        return true;
    }
    return parse_iterable_items(object, "'specs' must be an iterable of 'PortSpec' instances.", [&](PyObject* item) {
        if (PyObject_TypeCheck(item, &port_spec_type)) {
            if (!check_initialized(item)) return false;
            // Specifications are appended in the order of the iterable and repeats are kept, so
            // giving one twice passes it to the detection twice.
            specs.push_back(share_of<velt::PortSpec>(item));
        } else if (PyUnicode_Check(item)) {
            std::string name;
            if (!parse_utf8(item, name) || !require_technology()) return false;
            auto found = technology->ports.find(name);
            if (found == technology->ports.end() || !found->second) {
                PyErr_Format(PyExc_RuntimeError, "Port specification '%s' not found in component's technology.",
                             name.c_str());
                return false;
            }
            specs.push_back(found->second);
        } else {
            PyErr_SetString(PyExc_TypeError, "All items in 'specs' must be strings or instances of 'PortSpec'.");
            return false;
        }
        return true;
    });
}

// The boundary strips that `on_boundary` names, in their fixed order; false for another name.
bool boundary_strips(const std::string& which, const velt::IntBox& bounds, const velt::IntBox& search, int64_t m,
                     std::vector<velt::IntBox>& strips) {
    const int64_t x0 = bounds.min[0], y0 = bounds.min[1], x1 = bounds.max[0], y1 = bounds.max[1];
    const int64_t sx0 = search.min[0], sy0 = search.min[1], sx1 = search.max[0], sy1 = search.max[1];
    // Saturation keeps the sums within range when the margin is as large as INT64_MAX: the strip
    // edge then stops at the limit of the integer range instead of wrapping to the opposite side.
    auto add = [](int64_t a, int64_t b) { return velt::saturating_add(a, b); };
    // These two corners belong to the overlap of bounds and search box, and each strip uses one of
    // them as the corner on its own side. With the unlimited default search box they are simply
    // the corners of the bounds.
    const velt::IntVec2 lower{std::max(x0, sx0), std::max(y0, sy0)};
    const velt::IntVec2 upper{std::min(x1, sx1), std::min(y1, sy1)};
    // The strip runs inwards from the lower x edge by the margin and is capped by the search box,
    // not by the far side of the bounds. With x bounds 0 to 1000, a margin of 5 and no search
    // limit, this strip covers x from 0 to 5 and plus_x covers 995 to 1000.
    const velt::IntBox minus_x{lower, {std::min(sx1, add(x0, m)), std::min(sy1, y1)}};
    const velt::IntBox plus_x{{std::max(sx0, add(x1, -m)), std::max(sy0, y0)}, upper};
    const velt::IntBox minus_y{lower, {std::min(sx1, x1), std::min(sy1, add(y0, m))}};
    const velt::IntBox plus_y{{std::max(sx0, x0), std::max(sy0, add(y1, -m))}, upper};
    // Strips of neighbouring sides share the corner areas, so with "xy" a corner is searched once
    // for x and once for y. The order of the strips also sets the order in which detect_ports
    // searches.
    if (which == "xy") strips = {minus_x, plus_x, minus_y, plus_y};
    else if (which == "x") strips = {minus_x, plus_x};
    else if (which == "y") strips = {minus_y, plus_y};
    else if (which == "-x") strips = {minus_x};
    else if (which == "+x") strips = {plus_x};
    else if (which == "-y") strips = {minus_y};
    else if (which == "+y") strips = {plus_y};
    else return false;
    return true;
}

PyObject* component_detect_ports(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"specs",       "bounds",          "skip_internal_connections",
                                     "on_boundary", "boundary_margin", "minimal_turn_angle",
                                     nullptr};
    PyObject* specs_object = Py_None;
    PyObject* bounds_object = Py_None;
    int skip_internal = 1;
    const char* on_boundary = nullptr;
    double margin = 0.0, minimal_turn_angle = 10.0;
    // The "z" unit accepts None as well as a string and gives nullptr for None, which selects the
    // search without strips. The text it yields belongs to the argument object and stays valid
    // during this call.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOpzdd:detect_ports", const_cast<char**>(keywords),
                                     &specs_object, &bounds_object, &skip_internal, &on_boundary, &margin,
                                     &minimal_turn_angle))
        return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    velt::IntBox search{{INT64_MIN, INT64_MIN}, {INT64_MAX, INT64_MAX}};
    if (bounds_object != Py_None) {
        std::vector<velt::RealVec2> points;
        if (!parse_point_sequence(bounds_object, "bounds", true, points)) return nullptr;
        if (points.size() != 2) {
            PyErr_Format(PyExc_TypeError, "'bounds' must be a sequence of exactly 2 points, %zu found.", points.size());
            return nullptr;
        }
        const std::vector<velt::IntVec2> corners = velt::to_integer_points(points, velt::database_units);
        // The two points may be any pair of opposite corners, so the box is sorted per axis.
        // Corners (2, 5) and (-1, 3) give the minimum (-1, 3) and the maximum (2, 5).
        search = {{std::min(corners[0][0], corners[1][0]), std::min(corners[0][1], corners[1][1])},
                  {std::max(corners[0][0], corners[1][0]), std::max(corners[0][1], corners[1][1])}};
    }
    std::vector<std::shared_ptr<velt::PortSpec>> specs;
    if (!parse_specs(specs_object, *component, specs)) return nullptr;
    velt::ErrorHandler error;
    std::vector<velt::Port> ports;
    if (!on_boundary) {
        component->detect_ports(specs, search, skip_internal != 0, ports, error, minimal_turn_angle);
    } else {
        const velt::IntBox bounds = velt::Component::compute_bounds(*component, true, false, error);
        // The handler is checked before the bounds are used, since strips derived from a failed
        // computation would send the search to meaningless places.
        if (report(error)) return nullptr;
        // A NaN margin has no width in database units (and no defined conversion to one).
        if (std::isnan(margin)) {
            PyErr_SetString(PyExc_ValueError, "Argument 'boundary_margin' may not be NaN.");
            return nullptr;
        }
        // The sign of the margin is dropped, and adding 0.5 before the truncating cast rounds to
        // the nearest database unit. A margin of 2.5 units becomes 3.0 and then 3, and a margin of
        // 0 becomes 0.5 and then 0, which gives strips without width.
        const double scaled = velt::to_database(std::fabs(margin)) + 0.5;
        // Casting a double beyond the int64_t range is undefined, so large and infinite margins
        // are replaced by INT64_MAX first. The threshold lies a little below 2 to the power of 63,
        // about 9.223e18, and the negation in boundary_strips cannot overflow for this maximum.
        const int64_t m = scaled >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(scaled);
        std::vector<velt::IntBox> strips;
        if (!boundary_strips(on_boundary, bounds, search, m, strips)) {
            PyErr_SetString(PyExc_ValueError,
                            "Argument 'on_boundary' must be one of 'xy', 'x', '+x', '-x', 'y', '-y', '+y'.");
            return nullptr;
        }
        // All strips append to the same vector and share one error handler, which is examined once
        // after the loop.
        for (const velt::IntBox& strip : strips)
            component->detect_ports(specs, strip, skip_internal != 0, ports, error, minimal_turn_angle);
    }
    if (report(error)) return nullptr;
    // The ports are copied into shared objects of their own, so the Python list stays valid after
    // the local vector is gone, and the component itself is not given these ports.
    return list_of(ports, [](const velt::Port& port) { return port_to_python(std::make_shared<velt::Port>(port)); });
    KELVARA_CATCH(nullptr)
}

// Shared by the three documentation strings below, so a change to a connectivity keyword has to be
// described once. Each of them starts from a std::string because two character arrays cannot be
// joined with +.
constexpr char connectivity_args_doc[] =
    "    conductive_layers (Sequence[tuple[int, int] | str]): Layers that carry current; by default the "
    "technology's conductive layers and the layers of the connected pairs. Empty disables extraction.\n"
    "    connected_layers (Sequence[tuple]): Layer pairs that connect; by default the technology's.\n"
    "    device_layers (Sequence[tuple[int, int] | str]): Device marker layers, which remove the conductor under "
    "them except under terminals; by default the technology's.\n"
    "    excluded_layers (Sequence[tuple[int, int] | str]): Layers removed from the conductive layers.\n"
    "    excluded_layer_connections (Sequence[tuple]): Connected pairs to disable.\n"
    "    connect_by_abutment (bool): Shapes on connected layers that only touch connect.\n"
    "    black_boxes (Sequence[Component | str]): Components whose interior is left out.\n"
    "    conductive_components (Sequence[Component | str]): Components extracted although their model describes "
    "their terminals.\n";

const std::string get_netlist_doc = std::string(
    "get_netlist(include_virtual_connections=True, *, conductive_layers=None, connected_layers=None, "
    "device_layers=None, excluded_layers=(), excluded_layer_connections=(), connect_by_abutment=True, "
    "black_boxes=(), conductive_components=(), suppress_warnings=False)\n\n"
    "Circuit view of this component: instances, exposed ports and terminals, connections, butt couplings, "
    "virtual connections, physical nets and virtual nets.\n\nArgs:\n"
    "    include_virtual_connections (bool): Honour the virtual connections and nets.\n") +
    connectivity_args_doc +
    "    suppress_warnings (bool): Leave out the warnings about unconnected ports and terminals.\n\n"
    "Returns:\n    dict: Netlist.";

const std::string extract_connectivity_doc = std::string(
    "extract_connectivity(*, conductive_layers=None, connected_layers=None, device_layers=None, "
    "excluded_layers=(), excluded_layer_connections=(), connect_by_abutment=True, black_boxes=(), "
    "conductive_components=())\n\nElectrical nets formed by the conductive layout geometry.\n\nArgs:\n") +
    connectivity_args_doc +
    "\nReturns:\n    list[list[tuple]]: Nets, each a list of (reference or None, terminal, repetition index).";

const std::string net_conductors_doc = std::string(
    "_extract_net_conductors(*, conductive_layers=None, connected_layers=None, device_layers=None, "
    "excluded_layers=(), excluded_layer_connections=(), connect_by_abutment=True, black_boxes=(), "
    "conductive_components=())\n\nConductor polygons of each net of 'extract_connectivity'.\n\nArgs:\n") +
    connectivity_args_doc + "\nReturns:\n    list[list[tuple]]: Per net, (layer, Polygon) pairs.";

}  // namespace

// The table keeps the raw pointers of the documentation strings, so these have to be static
// objects and stay defined above it: within one translation unit, initialisation follows the order
// of definition. Python also keeps pointers to the entries themselves, so the table must live as
// long as the type. The all-null entry ends it.
PyMethodDef component_netlist_methods[] = {
    {"get_netlist", KELVARA_METHOD(component_get_netlist), METH_VARARGS | METH_KEYWORDS, get_netlist_doc.c_str()},
    {"extract_connectivity", KELVARA_METHOD(component_extract_connectivity), METH_VARARGS | METH_KEYWORDS,
     extract_connectivity_doc.c_str()},
    {"_extract_net_conductors", KELVARA_METHOD(component_extract_net_conductors), METH_VARARGS | METH_KEYWORDS,
     net_conductors_doc.c_str()},
    {"get_instance_maps", component_get_instance_maps, METH_NOARGS,
     "get_instance_maps()\n\nHow references and repetitions number the netlist instances.\n\nReturns:\n"
     "    tuple[dict, list]: The (reference index, repetition index) of each instance, and the map from those "
     "tuples to instance indices."},
    {"disconnected_reference_ports", component_disconnected_reference_ports, METH_NOARGS,
     "disconnected_reference_ports()\n\nPorts of the references that nothing connects or exposes.\n\nReturns:\n"
     "    list[Port | FiberPort | GaussianPort]: New placed copies."},
    {"add_reference_ports", KELVARA_METHOD(component_add_reference_ports), METH_VARARGS | METH_KEYWORDS,
     "add_reference_ports(include_dependencies=False, add_model=None)\n\nAdd the disconnected reference ports as "
     "ports of this component, in centre order.\n\nArgs:\n    include_dependencies (bool): Do the same first in "
     "every component below this one.\n    add_model (Model): Model copied into components without an active "
     "model.\n\nReturns:\n    list[str]: Names of the ports added to this component."},
    {"detect_ports", KELVARA_METHOD(component_detect_ports), METH_VARARGS | METH_KEYWORDS,
     "detect_ports(specs=None, bounds=None, skip_internal_connections=True, on_boundary=None, "
     "boundary_margin=0.0, minimal_turn_angle=10.0)\n\nPorts found where guides of the port specifications end on "
     "the layout geometry.\n\nArgs:\n    specs (Sequence[PortSpec | str]): Specifications; None uses every one of "
     "the technology.\n    bounds (Sequence[Sequence[float]]): Two corners of the search box.\n"
     "    skip_internal_connections (bool): Leave out pairs of ports that connect to each other.\n"
     "    on_boundary (str): Search only boundary strips: 'xy', 'x', '+x', '-x', 'y', '-y' or '+y'.\n"
     "    boundary_margin (float): Width of the boundary strips.\n    minimal_turn_angle (float): Least turn, in "
     "degrees, of the outline at the ends of a port.\n\nReturns:\n    list[Port]: Detected ports (not added)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kelvara
