// Module functions of the metal router: the routing mesh of a component, and the routes of metal
// nets over routing layers joined by vias.
#include <cstdarg>
#include <memory>
#include <vector>

#include "geometry/polygon.h"
#include "geometry/polygon_boolean.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "python/geometry/structure_methods.h"
#include "python/hierarchy/component_type.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "python/routing/route_measures.h"
#include "routing/electrical/electrical_router.h"
#include "routing/electrical/routing_mesh.h"
#include "technology/technology.h"

namespace kelvara {

namespace {

// A false result ends the parse of the whole argument. The callers set no exception of their own,
// so they rely on the conversion to have raised one.
bool electrical_length(double value, int64_t& out) { return to_database_checked(value, out); }

// Reads a tuple of a routing argument as PyArg_ParseTuple does; anything else is a TypeError with
// `message` (the interpreter's parser would report an internal SystemError).
bool parse_electrical_item(PyObject* item, const char* message, const char* format, ...) {
    if (!PyTuple_Check(item)) {
        PyErr_SetString(PyExc_TypeError, message);
        return false;
    }
    // The output pointers pass unchecked through the argument list, so their types must match the
    // format exactly: PyObject* for "O", double for "d", int for "i". Objects read with "O" are
    // borrowed from the tuple and live only as long as it does.
    va_list arguments;
    va_start(arguments, format);
    const int parsed = PyArg_VaParse(item, format, arguments);
    va_end(arguments);
    return parsed != 0;
}

// (layer, width, spacing) items; layers read with `technology`.
bool parse_routing_rules(PyObject* object, const velt::Technology* technology, std::vector<velt::RoutingRule>& out) {
    // The order of the items matters beyond this function: a rule's position in `out` is the index
    // by which nets, own metal, via layers and obstacle entries refer to it.
    return parse_sequence_items(object, "'rules' must be a sequence.", [&](PyObject* item) {
        PyObject* layer_object = nullptr;
        double width = 0, spacing = 0;
        if (!parse_electrical_item(item, "Items of 'rules' must be tuples.", "Odd", &layer_object, &width, &spacing))
            return false;
        velt::RoutingRule rule;
        if (!parse_layer(layer_object, technology, "rules", true, rule.layer)) return false;
        if (!electrical_length(width, rule.width) || !electrical_length(spacing, rule.spacing)) return false;
        out.push_back(rule);
        return true;
    });
}

// A sequence of routing layer indices as a mask with bit i set for index i.
bool parse_via_layers(PyObject* object, size_t rule_count, uint32_t& out) {
    out = 0;
    return parse_sequence_items(object, "Via layers must be a sequence.", [&](PyObject* item) {
        // Anything but an integer in range, a float included, is out of range.
        PyRef number(PyNumber_Index(item));
        // A float makes PyNumber_Index fail, and an integer too large for long long makes the
        // conversion return -1, so both end in the range check below with negative values.
        const long long index = number ? PyLong_AsLongLong(number.get()) : -1;
        // The limit of 32 comes from the mask: it has 32 bits, and shifting by 32 or more would be
        // undefined.
        if (index < 0 || uint64_t(index) >= rule_count || index >= 32) {
            // Drops the TypeError or OverflowError of the conversion, so that the same ValueError
            // is raised for each kind of bad index.
            PyErr_Clear();
            PyErr_SetString(PyExc_ValueError, "Via layer index is out of range.");
            return false;
        }
        // Indices [0, 2] give 1 | 4 = 5. A repeated index changes nothing, and an empty sequence
        // leaves the mask 0.
        out |= uint32_t{1} << index;
        return true;
    });
}

// The polygon of a planar structure argument; false with `message` as TypeError otherwise.
bool electrical_structure_polygon(PyObject* object, const char* message, velt::Polygon& out,
                                  velt::ErrorHandler& error) {
    std::shared_ptr<velt::Structure> structure = structure_from_python(object);
    if (!structure) {
        PyErr_SetString(PyExc_TypeError, message);
        return false;
    }
    out = structure->to_polygon(error);
    // The conversion reports through `error`, not through its return value, so `out` may be used
    // only when this returns true.
    return !raise_at_check_point(error);
}

// None, or (layer, structure) pairs; a conductor counts only on the layer of the rule at the
// net's end layer index, the others are dropped.
bool parse_joinable_conductors(PyObject* object, const std::vector<velt::RoutingRule>& rules, int end_layer,
                               std::vector<velt::Polygon>& out, velt::ErrorHandler& error) {
    // None leaves `out` as it was, which for a fresh net means no conductors.
    if (object == Py_None) return true;
    constexpr char pairs_message[] = "Joinable conductor must be a sequence of (layer, polygon) pairs.";
    return parse_sequence_items(object, pairs_message, [&](PyObject* item) {
        PyObject *layer_object = nullptr, *structure_object = nullptr;
        if (!parse_electrical_item(item, pairs_message, "OO", &layer_object, &structure_object)) return false;
        velt::Layer layer;
        // No component is at hand here, so layer names are looked up in the technology that
        // component_technology gives for null.
        if (!parse_layer(layer_object, component_technology(nullptr), "nets", true, layer)) return false;
        velt::Polygon polygon;
        if (!electrical_structure_polygon(structure_object, "Joinable conductor must be given as polygons.", polygon,
                                          error))
            return false;
        // Tested after both halves of the pair are read, so a malformed pair fails even when its
        // layer would be dropped. With two rules and `end_layer` 1, only conductors on the second
        // rule's layer are kept; an index outside the rules keeps none.
        if (end_layer >= 0 && size_t(end_layer) < rules.size() && rules[size_t(end_layer)].layer == layer)
            out.push_back(std::move(polygon));
        return true;
    });
}

// (start, start layer, end, end layer, own metal, start conductors, end conductors, length) items.
bool parse_electrical_nets(PyObject* object, const std::vector<velt::RoutingRule>& rules,
                           std::vector<velt::ConnectionRequest>& out) {
    // Shared by the polygon conversions of all nets; each conversion is checked at once, so an
    // error stops the parse at the item that caused it.
    velt::ErrorHandler error;
    return parse_sequence_items(object, "'nets' must be a sequence.", [&](PyObject* item) {
        PyObject *start_object = nullptr, *end_object = nullptr, *metal_object = nullptr;
        PyObject *start_conductors = nullptr, *end_conductors = nullptr;
        int start_layer = 0, end_layer = 0;
        double length = 0;
        if (!parse_electrical_item(item, "Items of 'nets' must be tuples.", "OiOiOOOd", &start_object,
                                   &start_layer, &end_object, &end_layer, &metal_object, &start_conductors,
                                   &end_conductors, &length))
            return false;
        velt::ConnectionRequest net;
        if (!parse_database_point(start_object, "nets", true, net.start) ||
            !parse_database_point(end_object, "nets", true, net.end))
            return false;
        // A negative index names no routing layer; the router refuses it with its own message.
        net.start_layer = start_layer < 0 ? UINT64_MAX : uint64_t(start_layer);
        net.end_layer = end_layer < 0 ? UINT64_MAX : uint64_t(end_layer);
        constexpr char metal_message[] = "A net's own metal must be a sequence of (layer, structure) pairs.";
        const bool metal_read = parse_sequence_items(metal_object, metal_message, [&](PyObject* piece) {
            int index = 0;
            PyObject* structure_object = nullptr;
            if (!parse_electrical_item(piece, metal_message, "iO", &index, &structure_object)) return false;
            // The index names a position in `rules`, not a layer, which is what
            // electrical_cut_own_metal compares with later. With three rules, 0 to 2 are accepted.
            if (index < 0 || size_t(index) >= rules.size()) {
                PyErr_SetString(PyExc_ValueError, "A net's own metal names a layer out of range.");
                return false;
            }
            velt::Polygon polygon;
            if (!electrical_structure_polygon(structure_object, "A net's own metal must be given as structures.",
                                              polygon, error))
                return false;
            net.own_metal.emplace_back(uint64_t(index), std::move(polygon));
            return true;
        });
        if (!metal_read) return false;
        // Passes the signed indices as read, not the converted ones in `net`, because the filter
        // tests for negative values itself.
        if (!parse_joinable_conductors(start_conductors, rules, start_layer, net.start_conductors, error) ||
            !parse_joinable_conductors(end_conductors, rules, end_layer, net.end_conductors, error))
            return false;
        // The last number of the item is a length: it goes through the same unit conversion as
        // widths and spacings before it serves as the via cost.
        if (!electrical_length(length, net.via_cost)) return false;
        out.push_back(std::move(net));
        return true;
    });
}

// Edges count as part of a box, so boxes that merely touch overlap: one ending at x = 10 and one
// starting at x = 10 do. This is a cheap filter ahead of the polygon boolean and may let through
// polygons that do not really meet.
bool electrical_boxes_overlap(const velt::IntBox& a, const velt::IntBox& b) {
    return a.min[0] <= b.max[0] && b.min[0] <= a.max[0] && a.min[1] <= b.max[1] && b.min[1] <= a.max[1];
}

// Obstacles of rule `index`, with the parts that overlap a net's own metal on that layer cut away.
void electrical_cut_own_metal(std::vector<velt::Polygon>& polygons, const std::vector<velt::ConnectionRequest>& nets,
                   uint64_t index) {
    // Gathers the metal of all nets, not of one: the mesh is shared by them, so a piece owned by
    // any net stops being an obstacle for every net on this layer.
    std::vector<velt::Polygon> metal;
    for (const velt::ConnectionRequest& net : nets)
        for (const auto& [layer, polygon] : net.own_metal)
            if (layer == index) metal.push_back(polygon);
    // Without own metal on this layer the obstacles stay exactly as they were collected.
    if (metal.empty()) return;
    std::vector<velt::IntBox> metal_boxes;
    // Computed once per piece, because each obstacle is compared with every box. The positions
    // match those in `metal`.
    for (velt::Polygon& polygon : metal) metal_boxes.push_back(polygon.bounds());
    std::vector<velt::Polygon> result;
    for (velt::Polygon& polygon : polygons) {
        const velt::IntBox box = polygon.bounds();
        std::vector<velt::Polygon> touching;
        for (size_t k = 0; k < metal.size(); ++k)
            if (electrical_boxes_overlap(box, metal_boxes[k])) touching.push_back(metal[k]);
        // An obstacle clear of all own metal is moved over unchanged and skips the boolean.
        if (touching.empty()) {
            result.push_back(std::move(polygon));
            continue;
        }
        // The difference can yield any number of pieces: none when the metal covers the obstacle,
        // two when a strip of metal crosses a rectangle from side to side.
        std::vector<velt::Polygon> rest = velt::boolean({polygon}, touching, velt::BooleanDifference);
        for (velt::Polygon& piece : rest) result.push_back(std::move(piece));
    }
    polygons = std::move(result);
}

// A list of {"bounds", "depth", "target"} dictionaries, one per mesh cell.
PyObject* mesh_cells_to_python(const velt::RoutingMesh& mesh) {
    // Corners are converted back from database to user units. The "O" format takes its own
    // reference to True or False, so no count has to be adjusted here.
    return list_of(mesh.cells, [](const velt::MeshCell& cell) {
        return Py_BuildValue("{s:((dd)(dd)),s:i,s:O}", "bounds", velt::to_user(cell.x0), velt::to_user(cell.y0),
                             velt::to_user(cell.x1), velt::to_user(cell.y1), "depth", int(cell.depth), "target",
                             cell.target ? Py_True : Py_False);
    });
}

// _electrical_mesh(component, rules, targets, depth)
PyObject* electrical_mesh_function(PyObject*, PyObject* args) {
    // Builds the mesh in a fixed order: rules, bounds widened by the targets, obstacles of each
    // rule's layer, targets, then the build itself. The objects parsed here are borrowed from
    // `args`, which outlives the call.
    PyObject *component_object = nullptr, *rules_object = nullptr, *targets_object = nullptr;
    int depth = 0;
    if (!PyArg_ParseTuple(args, "OOOi:_electrical_mesh", &component_object, &rules_object, &targets_object, &depth))
        return nullptr;
    KELVARA_TRY
    std::shared_ptr<velt::Component> component;
    if (!route_component_argument(component_object, false, "Argument 'component' must be a Component instance.",
                                  component))
        return nullptr;
    // Held here: reading the arguments may run Python code that replaces the technology.
    std::shared_ptr<velt::Technology> technology = component->technology;
    std::vector<velt::RoutingRule> rules;
    // A component without a technology falls back to the one component_technology gives for null,
    // so layer names can still be looked up.
    if (!parse_routing_rules(rules_object, technology ? technology.get() : component_technology(nullptr), rules))
        return nullptr;
    velt::ErrorHandler error;
    velt::IntBox bounds = component->bounds(false, false, error);
    if (raise_at_check_point(error)) return nullptr;
    std::vector<velt::IntVec2> targets;
    constexpr char targets_message[] = "'targets' must be a sequence.";
    const bool targets_read = parse_sequence_items(targets_object, targets_message, [&](PyObject* item) {
        velt::IntVec2 point;
        if (!parse_database_point(item, "targets", true, point)) return false;
        // The mesh has to reach the targets even when they lie outside the component: with a
        // maximum x of 100, a target at x = 150 moves it to 150, while one at x = 50 changes
        // nothing.
        bounds.min[0] = std::min(bounds.min[0], point[0]);
        bounds.min[1] = std::min(bounds.min[1], point[1]);
        bounds.max[0] = std::max(bounds.max[0], point[0]);
        bounds.max[1] = std::max(bounds.max[1], point[1]);
        targets.push_back(point);
        return true;
    });
    if (!targets_read) return nullptr;
    // Constructed only after all targets are read, since the bounds are final from here on.
    velt::RoutingMesh mesh(rules, bounds.min[0], bounds.min[1], bounds.max[0], bounds.max[1], depth, error);
    if (raise_at_check_point(error)) return nullptr;
    for (const velt::RoutingRule& rule : rules) {
        std::vector<velt::Polygon> polygons =
            component->collect_polygons(true, rule.layer, UINT32_MAX, velt::NameSet{}, error);
        if (raise_at_check_point(error)) return nullptr;
        mesh.add_obstacles(rule.layer, polygons, error);
        if (raise_at_check_point(error)) return nullptr;
    }
    // The points were stored while parsing because the mesh did not exist yet; its bounds depended
    // on them.
    for (const velt::IntVec2& target : targets) {
        mesh.add_target(target[0], target[1], error);
        if (raise_at_check_point(error)) return nullptr;
    }
    mesh.build(error);
    if (raise_at_check_point(error)) return nullptr;
    return mesh_cells_to_python(mesh);
    KELVARA_CATCH(nullptr)
}

// One (position, wires, vias) tuple per routed net; a net left without a route (dropped with a
// warning) has none.
PyObject* electrical_routes_to_python(const std::vector<velt::ElectricalRoute>& routes) {
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (size_t i = 0; i < routes.size(); ++i) {
        const velt::ElectricalRoute& route = routes[i];
        // Skipped nets leave gaps in the positions: if net 0 has no route and net 1 has one, the
        // list holds a single tuple that starts with 1. A caller must match by that number, not by
        // place in the list.
        if (route.empty()) continue;
        PyRef wires(PyList_New(0));
        if (!wires) return nullptr;
        for (size_t k = 0; k < route.polylines.size(); ++k) {
            PyRef points(list_of(route.polylines[k], [](const velt::IntVec2& p) {
                return Py_BuildValue("(dd)", velt::to_user(p[0]), velt::to_user(p[1]));
            }));
            if (!points) return nullptr;
            // Layers run parallel to the polylines; a polyline beyond the end of the layer list is
            // given layer 0.
            const int layer = k < route.layers.size() ? int(route.layers[k]) : 0;
            // "N" hands the released list over to the tuple without adding a reference, so it must
            // not be released again here.
            PyRef wire(Py_BuildValue("(iN)", layer, points.release()));
            if (!wire || PyList_Append(wires.get(), wire.get()) < 0) return nullptr;
        }
        PyRef vias(list_of(route.vias, [](const velt::RouteVia& via) {
            return Py_BuildValue("((dd)i)", velt::to_user(via.x), velt::to_user(via.y), int(via.via));
        }));
        if (!vias) return nullptr;
        PyRef net(Py_BuildValue("(nNN)", Py_ssize_t(i), wires.release(), vias.release()));
        if (!net || PyList_Append(list.get(), net.get()) < 0) return nullptr;
    }
    return list.release();
}

// _electrical_route(rules, obstacles, vias, nets, bounds, depth, iterations, bundle, router_option,
// route_option_a, route_option_b)
PyObject* electrical_route_function(PyObject*, PyObject* args) {
    // Runs in stages that depend on each other: rules, nets, bounds, mesh with obstacles and
    // targets, vias, then the search. After each stage that can fail, a null return passes on the
    // Python exception.
    PyObject *rules_object = nullptr, *obstacles_object = nullptr, *vias_object = nullptr, *nets_object = nullptr,
             *bounds_object = nullptr;
    int depth = 0, iterations = 0, bundle = 0, router_option = 0, option_a = 0, option_b = 0;
    if (!PyArg_ParseTuple(args, "OOOOOiiiiii:_electrical_route", &rules_object, &obstacles_object, &vias_object,
                          &nets_object, &bounds_object, &depth, &iterations, &bundle, &router_option, &option_a,
                          &option_b))
        return nullptr;
    KELVARA_TRY
    // Rule layers are numbers here: names meet an empty technology.
    const auto empty_technology = std::make_shared<velt::Technology>();
    std::vector<velt::RoutingRule> rules;
    if (!parse_routing_rules(rules_object, empty_technology.get(), rules)) return nullptr;
    std::vector<velt::ConnectionRequest> nets;
    // Needs the finished rules: own metal indices are checked against their number, and conductors
    // are filtered by their layers.
    if (!parse_electrical_nets(nets_object, rules, nets)) return nullptr;
    PyObject *low_object = nullptr, *high_object = nullptr;
    // The bounds are a pair of points, lower corner first, and are used as given; unlike in the
    // mesh function, the net ends do not widen them.
    if (!parse_electrical_item(bounds_object, "'bounds' must be a tuple.", "OO", &low_object, &high_object))
        return nullptr;
    velt::IntVec2 low, high;
    if (!parse_database_point(low_object, "bounds", true, low) ||
        !parse_database_point(high_object, "bounds", true, high))
        return nullptr;

    velt::ErrorHandler error;
    velt::RoutingMesh mesh(rules, low[0], low[1], high[0], high[1], depth, error);
    if (raise_at_check_point(error)) return nullptr;

    if (!PySequence_Check(obstacles_object)) {
        PyErr_SetString(PyExc_TypeError, "'obstacles' must be a sequence.");
        return nullptr;
    }
    const Py_ssize_t obstacle_count = PySequence_Size(obstacles_object);
    if (obstacle_count < 0) return nullptr;
    // Entry i holds the obstacles of rule i, so the loop below may index both by the same number.
    // A rule without obstacles still needs its entry.
    if (size_t(obstacle_count) != rules.size()) {
        PyErr_SetString(PyExc_ValueError, "'obstacles' must hold one entry per routing rule.");
        return nullptr;
    }
    for (size_t i = 0; i < rules.size(); ++i) {
        PyRef entry(PySequence_GetItem(obstacles_object, Py_ssize_t(i)));
        if (!entry) return nullptr;
        std::vector<velt::Polygon> polygons;
        const bool collected = collect_obstacles(entry.get(), {rules[i].layer}, polygons, error);
        if (!collected) {
            // Collecting can fail with a Python exception already set or with an error in the
            // handler only. The first is kept as it is; the second is turned into an exception
            // here.
            if (!PyErr_Occurred()) raise_at_check_point(error);
            return nullptr;
        }
        if (raise_at_check_point(error)) return nullptr;
        // Must come before the obstacles enter the mesh; otherwise a net's own metal would block
        // that net. It is why the nets are parsed before the obstacles.
        electrical_cut_own_metal(polygons, nets, i);
        mesh.add_obstacles(rules[i].layer, polygons, error);
        if (raise_at_check_point(error)) return nullptr;
    }
    // Both ends of each net become targets before the build, as in the mesh function.
    for (const velt::ConnectionRequest& net : nets) {
        mesh.add_target(net.start[0], net.start[1], error);
        mesh.add_target(net.end[0], net.end[1], error);
        if (raise_at_check_point(error)) return nullptr;
    }
    mesh.build(error);
    if (raise_at_check_point(error)) return nullptr;

    std::vector<velt::ViaDefinition> vias;
    const bool vias_read = parse_sequence_items(vias_object, "'vias' must be a sequence.", [&](PyObject* item) {
        PyObject *joined_object = nullptr, *metal_object = nullptr;
        double fx = 0, fy = 0;
        if (!parse_electrical_item(item, "Items of 'vias' must be tuples.", "OOdd", &joined_object, &metal_object, &fx,
                                   &fy))
            return false;
        velt::ViaDefinition via;
        // Both masks use positions in `rules` as bits, so with three rules only bits 0 to 2 can be
        // set.
        if (!parse_via_layers(joined_object, rules.size(), via.joined_layers) ||
            !parse_via_layers(metal_object, rules.size(), via.metal_layers) || !electrical_length(fx, via.fx) ||
            !electrical_length(fy, via.fy))
            return false;
        vias.push_back(via);
        return true;
    });
    if (!vias_read) return nullptr;
    velt::ElectricalRouter router(mesh, std::move(vias), router_option != 0, error);
    if (raise_at_check_point(error)) return nullptr;
    // Ctrl-C stops the routing before the next net's search: the signal's exception is raised.
    router.cancelled = [] { return PyErr_CheckSignals() != 0; };
    std::vector<velt::ElectricalRoute> routes;
    try {
        // A nonzero `bundle` takes the nets together through route_bundle, which receives neither
        // the iteration count nor the two route options; they matter only on the other path.
        routes = bundle != 0 ? router.route_bundle(nets, error)
                             : router.route(nets, iterations, option_a != 0, option_b != 0, error);
    } catch (const velt::TrackGraphTooLarge& refused) {
        // A track graph too large for this process is refused with its size before it is built.
        PyErr_SetString(PyExc_MemoryError, refused.what());
        return nullptr;
    }
    // Catches the exception left by a cancelled search. It comes before the handler's check so
    // that a stop by signal surfaces as itself and no routes are returned.
    if (PyErr_Occurred()) return nullptr;
    if (raise_at_check_point(error)) return nullptr;
    return electrical_routes_to_python(routes);
    KELVARA_CATCH(nullptr)
}

// The registrars are objects at namespace scope, so their constructors receive the method entries
// during static initialization and nothing has to call them by name.
FunctionRegistrar register_electrical_mesh(PyMethodDef{"_electrical_mesh", electrical_mesh_function, METH_VARARGS,
                                                       "_electrical_mesh(*args)\n\nInternal use."});
FunctionRegistrar register_electrical_route(PyMethodDef{"_electrical_route", electrical_route_function, METH_VARARGS,
                                                        "_electrical_route(*args)\n\nInternal use."});

}  // namespace

}  // namespace kelvara
