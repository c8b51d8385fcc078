// The automatic router of the package: many nets between reference ports routed at once around
// obstacles, their sections made by Python factories, the routes added to a component.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "circuit/model.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "python/circuit/model_type.h"
#include "python/geometry/structure_methods.h"
#include "python/hierarchy/component_type.h"
#include "python/hierarchy/reference_type.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/interpreter_lock.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "python/routing/path_length_matching_type.h"
#include "python/routing/route_group_matching.h"
#include "python/routing/route_measures.h"
#include "python/routing/route_section_factories.h"
#include "python/technology/port_spec_type.h"
#include "routing/matching/insert_planning.h"
#include "routing/optical/batch_router.h"
#include "routing/optical/optical_router.h"
#include "routing/optical/route_building.h"
#include "routing/optical/route_measures.h"
#include "technology/port_spec.h"

namespace kelvara {

namespace {

constexpr Py_ssize_t route_auto_argument_count = 33;

// One (Reference, port name, repetition) tuple named `name` in messages.
bool route_auto_reference_port(PyObject* object, const std::string& name, velt::ReferencePort& out) {
    if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 3) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a tuple with a Reference, port name, and repetition index.",
                     name.c_str());
        return false;
    }
    PyObject* reference = PyTuple_GET_ITEM(object, 0);
    if (!PyObject_TypeCheck(reference, &reference_type)) {
        PyErr_Format(PyExc_TypeError, "'%s[0]' must be a Reference instance.", name.c_str());
        return false;
    }
    PyObject* port_name = PyTuple_GET_ITEM(object, 1);
    if (!PyUnicode_Check(port_name)) {
        PyErr_Format(PyExc_TypeError, "'%s[1]' must be a port name string.", name.c_str());
        return false;
    }
    const long long repetition = PyLong_AsLongLong(PyTuple_GET_ITEM(object, 2));
    if (repetition == -1 && PyErr_Occurred()) return false;
    if (repetition < 0) {
        PyErr_Format(PyExc_ValueError, "'%s[2]' may not be negative.", name.c_str());
        return false;
    }
    out.reference = share_of<velt::Reference>(reference);
    if (!out.reference) {
        PyErr_Format(PyExc_TypeError, "'%s[0]' must be a Reference instance.", name.c_str());
        return false;
    }
    if (!parse_utf8(port_name, out.port_name)) return false;
    out.repetition_index = uint64_t(repetition);
    return true;
}

bool route_auto_nets(PyObject* object, std::vector<std::pair<velt::ReferencePort, velt::ReferencePort>>& out) {
    return parse_sequence_items(
        object, "'nets' must be a sequence.", [&](Py_ssize_t count) { out.reserve(reserve_count(count)); },
        [&](PyObject* item, Py_ssize_t i) {
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
                PyErr_Format(PyExc_TypeError, "'nets[%zd]' must be a tuple with 2 reference ports.", i);
                return false;
            }
            std::pair<velt::ReferencePort, velt::ReferencePort> net;
            if (!route_auto_reference_port(PyTuple_GET_ITEM(item, 0), "nets[" + std::to_string(i) + "][0]",
                                           net.first) ||
                !route_auto_reference_port(PyTuple_GET_ITEM(item, 1), "nets[" + std::to_string(i) + "][1]",
                                           net.second))
                return false;
            out.push_back(std::move(net));
            return true;
        });
}

bool route_auto_obstacles(PyObject* object, const std::vector<velt::Layer>& layers,
                          std::vector<velt::Polygon>& out, velt::ErrorHandler& error) {
    return parse_sequence_items(object, "'obstacles' must be a sequence.", [&](PyObject* item, Py_ssize_t i) {
        if (std::shared_ptr<velt::Structure> structure = structure_from_python(item)) {
            out.push_back(structure->to_polygon(error));
        } else if (PyObject_TypeCheck(item, &component_type)) {
            velt::Component* component = component_of(item);
            if (!component) return false;
            std::vector<velt::Polygon> polygons = velt::collision_polygons(*component, layers, error);
            out.insert(out.end(), polygons.begin(), polygons.end());
        } else if (PyObject_TypeCheck(item, &reference_type)) {
            velt::Reference* reference = self_core<velt::Reference>(item);
            if (!reference) return false;
            std::vector<velt::Polygon> polygons = velt::reference_collision_polygons(*reference, layers, error);
            out.insert(out.end(), polygons.begin(), polygons.end());
        } else {
            PyErr_Format(PyExc_TypeError, "'obstacles[%zd]' must be a 2D structure, Component, or Reference.", i);
            return false;
        }
        return !raise_at_check_point(error);
    });
}

// A length argument in database units; ValueError for values that have none.
bool route_auto_length(PyObject* object, int64_t& out) {
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return false;
    return generator_length(value, out);
}

bool route_auto_double(PyObject* object, double& out) {
    out = PyFloat_AsDouble(object);
    return !(out == -1.0 && PyErr_Occurred());
}

bool route_auto_int64(PyObject* object, int64_t& out) {
    const long long value = PyLong_AsLongLong(object);
    if (value == -1 && PyErr_Occurred()) return false;
    out = value;
    return true;
}

// A value read by `read` that may not be below `least`: ValueError `message` when it is (a NaN
// passes, as no comparison holds for it).
template <class T>
bool route_auto_at_least(bool (*read)(PyObject*, T&), PyObject* object, std::type_identity_t<T> least,
                         const char* message, T& out) {
    if (!read(object, out)) return false;
    if (out < least) {
        PyErr_SetString(PyExc_ValueError, message);
        return false;
    }
    return true;
}

// A truth value; false with the interpreter's error when the truth test failed.
bool route_auto_flag(PyObject* object, bool& out) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
}

// One matching group entry (group id, group, straight index, measure), checked and appended.
bool route_auto_matching_entry(PyObject* item, RouteMatchingGroups& out) {
    PyRef tuple(PySequence_Check(item) ? PySequence_Tuple(item) : nullptr);
    if (!tuple) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "Matching entries must be (group id, group, straight index, measure).");
        return false;
    }
    PyObject *id = nullptr, *group = nullptr, *index = nullptr, *measure = nullptr;
    if (!PyArg_ParseTuple(tuple.get(), "OOOO", &id, &group, &index, &measure)) return false;
    if (!PyObject_TypeCheck(group, &path_length_matching_type)) {
        PyErr_SetString(PyExc_TypeError, "Matching groups must be 'PathLengthMatching' instances.");
        return false;
    }
    if (!PyCallable_Check(measure)) {
        PyErr_SetString(PyExc_TypeError, "Matching group measures must be callable.");
        return false;
    }
    PyLong_AsUnsignedLongLong(id);
    const bool id_failed = PyErr_Occurred() != nullptr;
    if (id_failed) PyErr_Clear();
    bool index_ok = PyFloat_Check(index) || PyLong_Check(index);
    if (!index_ok && PyTuple_Check(index) && PyTuple_GET_SIZE(index) == 2) {
        PyObject* x = PyTuple_GET_ITEM(index, 0);
        PyObject* y = PyTuple_GET_ITEM(index, 1);
        index_ok = (PyFloat_Check(x) || PyLong_Check(x)) && (PyFloat_Check(y) || PyLong_Check(y));
    }
    if (!index_ok) {
        PyErr_SetString(PyExc_TypeError, "A straight index must be a number or a pair of numbers (x, y).");
        return false;
    }
    if (id_failed) {
        // Reported after the straight index, as the conversion error of the group id.
        PyLong_AsUnsignedLongLong(id);
        return false;
    }
    velt::StraightIndex straight;
    if (PyTuple_Check(index)) {
        straight.x = PyFloat_AsDouble(PyTuple_GET_ITEM(index, 0));
        straight.y = PyFloat_AsDouble(PyTuple_GET_ITEM(index, 1));
    } else {
        straight.x = straight.y = PyFloat_AsDouble(index);
    }
    std::shared_ptr<velt::PathLengthMatching> matching = share_of<velt::PathLengthMatching>(group);
    if (PyErr_Occurred()) return false;
    if (!matching) {
        PyErr_SetString(PyExc_TypeError, "Matching groups must be 'PathLengthMatching' instances.");
        return false;
    }
    out.ids.push_back(PyLong_AsUnsignedLongLong(id));
    out.groups.push_back(std::move(matching));
    out.indices.push_back(straight);
    // Held for the call: Python code run while routing may drop the caller's entries.
    Py_INCREF(measure);
    out.held.emplace_back(measure);
    out.measures.push_back(measure);
    return true;
}

// The cancellation poll of the grid searches, which run without the interpreter lock. The lock is
// taken for the signal check (which finds signals on the main thread only) at most every few
// milliseconds, and after a check that waited long for the lock (another thread running Python)
// not before twice that wait has passed, so the search spends at most a third of its time waiting
// while Ctrl-C still ends the call within milliseconds.
velt::BatchCancelPoll route_auto_cancel_poll() {
    return [next = std::chrono::steady_clock::time_point()]() mutable {
        using clock = std::chrono::steady_clock;
        const clock::time_point start = clock::now();
        if (start < next) return false;
        bool signalled = false;
        {
            InterpreterLockHold held;
            signalled = PyErr_CheckSignals() != 0;
        }
        const clock::time_point end = clock::now();
        next = end + std::max<clock::duration>(std::chrono::milliseconds(5), 2 * (end - start));
        return signalled;
    };
}

// _route_auto(*args): 33 positional arguments.
PyObject* route_auto_function(PyObject*, PyObject* args) {
    if (PyTuple_GET_SIZE(args) != route_auto_argument_count) {
        PyErr_SetString(PyExc_RuntimeError, "Expected 33 arguments.");
        return nullptr;
    }
    KELVARA_TRY
    auto arg = [args](Py_ssize_t i) { return PyTuple_GET_ITEM(args, i); };

    std::shared_ptr<velt::Component> component;
    if (!route_component_argument(arg(0), false, "Argument 'component' must be a Component instance.", component))
        return nullptr;
    std::vector<std::pair<velt::ReferencePort, velt::ReferencePort>> nets;
    if (!route_auto_nets(arg(1), nets)) return nullptr;
    std::shared_ptr<velt::Component> bend, bend45, crossing;
    if (!route_component_argument(arg(2), false, "Argument 'bend' must be a Component instance.", bend) ||
        !route_component_argument(arg(3), true, "Argument 'bend45' must be None or a Component.", bend45) ||
        !route_component_argument(arg(4), true, "Argument 'crossing' must be None or a Component.", crossing))
        return nullptr;
    PyObject *straight_fn = arg(5), *straight_kwargs = arg(6), *s_bend_fn = arg(7), *s_bend_kwargs = arg(8);
    if (!route_factory_argument(straight_fn, straight_kwargs, PyExc_TypeError,
                                "Argument 'straight_fn' must be callable.",
                                "Argument 'straight_kwargs' must be a dictionary.") ||
        !route_factory_argument(s_bend_fn, s_bend_kwargs, PyExc_TypeError, "Argument 's_bend_fn' must be callable.",
                                "Argument 's_bend_kwargs' must be a dictionary."))
        return nullptr;
    if (!is_port_spec(arg(9))) {
        PyErr_SetString(PyExc_TypeError, "Argument 'route_spec' must be a PortSpec instance.");
        return nullptr;
    }
    std::shared_ptr<velt::PortSpec> route_spec = share_of<velt::PortSpec>(arg(9));

    PyObject* layers_object = arg(23);
    if (!PySequence_Check(layers_object)) {
        PyErr_SetString(PyExc_TypeError, "'collision_layers' must be a sequence.");
        return nullptr;
    }
    std::vector<velt::Layer> collision_layers;
    {
        const Py_ssize_t count = PySequence_Size(layers_object);
        if (count < 0) return nullptr;
        // Held for the loop: reading the items may run Python code that replaces the technology.
        const std::shared_ptr<velt::Technology> held_technology = component->technology;
        const velt::Technology* technology = component_technology(component.get());
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyRef item(PySequence_GetItem(layers_object, i));
            if (!item) return nullptr;
            const std::string name = "collision_layers[" + std::to_string(i) + "]";
            velt::Layer layer;
            if (!parse_layer(item.get(), technology, name.c_str(), true, layer)) return nullptr;
            collision_layers.push_back(layer);
        }
    }
    int64_t collision_offset = 0;
    if (!route_auto_at_least(route_auto_length, arg(24), 0, "Argument 'collision_offset' may not be negative.",
                             collision_offset))
        return nullptr;

    velt::ErrorHandler error;
    std::vector<velt::Polygon> obstacles;
    if (!route_auto_obstacles(arg(10), collision_layers, obstacles, error)) return nullptr;

    int64_t batch_setting = 0;
    if (!route_auto_int64(arg(11), batch_setting)) return nullptr;
    bool net_reorder = false;
    if (!route_auto_flag(arg(12), net_reorder)) return nullptr;
    int64_t radius = 0;
    if (!route_auto_at_least(route_auto_length, arg(13), 1, "Argument 'radius' must be positive.", radius))
        return nullptr;
    int64_t grid_size = 0;
    if (!route_auto_at_least(route_auto_length, arg(14), 1, "Argument 'grid_size' must be positive.", grid_size))
        return nullptr;
    int64_t max_iterations = 0;
    if (!route_auto_int64(arg(15), max_iterations)) return nullptr;
    // The five weights are read together and checked once.
    double weights[5] = {};
    for (int i = 0; i < 5; ++i) weights[i] = PyFloat_AsDouble(arg(16 + i));
    if (PyErr_Occurred()) return nullptr;
    const long halo_switch = PyLong_AsLong(arg(21));
    if (halo_switch == -1 && PyErr_Occurred()) return nullptr;
    double crossing_halo_cost = 0;
    if (!route_auto_double(arg(22), crossing_halo_cost)) return nullptr;
    std::shared_ptr<velt::Model> inner_model;
    if (arg(25) != Py_None) {
        inner_model = get_model_pointer(arg(25));
        if (!inner_model) {
            PyErr_SetString(PyExc_TypeError, "Argument 'inner_model' must be None or a Model.");
            return nullptr;
        }
    }
    int64_t margin = 0;
    if (!route_auto_length(arg(26), margin)) return nullptr;
    int64_t max_rounds = 0;
    if (!route_auto_int64(arg(27), max_rounds)) return nullptr;
    if (max_rounds < 0 || max_rounds > 2147483647) {
        PyErr_SetString(PyExc_ValueError, "Argument 'max_reroute_rounds' must be between 0 and 2147483647.");
        return nullptr;
    }
    double history_cost = 0;
    if (!route_auto_at_least(route_auto_double, arg(28), 0, "Argument 'reroute_history_cost' may not be negative.",
                             history_cost))
        return nullptr;
    bool allow_s_bends = false, refine = false, show_progress = false;
    if (!route_auto_flag(arg(29), allow_s_bends) || !route_auto_flag(arg(30), refine) ||
        !route_auto_flag(arg(31), show_progress))
        return nullptr;
    PyObject* matching = arg(32);
    Py_ssize_t group_count = 0;
    RouteMatchingGroups groups;
    if (matching != Py_None) {
        if (!PySequence_Check(matching)) {
            PyErr_SetString(PyExc_TypeError, "'matching' must be a sequence.");
            return nullptr;
        }
        group_count = PySequence_Size(matching);
        if (group_count < 0) return nullptr;
        for (Py_ssize_t i = 0; i < group_count; ++i) {
            PyRef item(PySequence_GetItem(matching, i));
            if (!item || !route_auto_matching_entry(item.get(), groups)) return nullptr;
        }
    }

    // The callables and dictionaries stay alive for the call: they are items of `args`.
    auto straight_cache = std::make_shared<RouteFactoryCache>();
    auto s_bend_cache = std::make_shared<RouteFactoryCache>();
    // The factories' calls into Python, after which refinement collects its kept sections again.
    auto factory_calls = std::make_shared<uint64_t>(0);
    velt::RouteStraightFactory straight_adapter =
        straight_section_adapter(straight_fn, straight_kwargs, straight_cache, factory_calls);
    velt::LinkFactory s_bend_adapter = s_bend_section_adapter(s_bend_fn, s_bend_kwargs, s_bend_cache, factory_calls);
    velt::SBendFactory router_adapter =
        router_s_bend_adapter(s_bend_fn, s_bend_kwargs, route_spec, radius, s_bend_cache, factory_calls);

    std::vector<velt::Layer> router_layers = collision_layers;
    auto router = std::make_unique<velt::OpticalRouter>(
        bend, bend45, crossing, router_adapter, int32_t(uint32_t(halo_switch)), grid_size, max_iterations,
        weights[0], weights[1], weights[2], weights[3], weights[4], crossing_halo_cost, std::move(router_layers),
        collision_offset, margin, allow_s_bends, error);
    if (PyErr_Occurred() || raise_at_check_point(error)) return nullptr;
    for (velt::Polygon& polygon : obstacles) {
        router->add_obstacle(polygon, error);
        if (raise_at_check_point(error)) return nullptr;
    }
    velt::BatchProgressSink progress;
    if (show_progress) progress = route_progress_callback();
    velt::BatchRouter batch(*router, batch_setting, int32_t(max_rounds), history_cost, s_bend_adapter,
                            std::move(progress));
    // A signal (Ctrl-C) is taken between searches and every few hundred iterations inside one,
    // and its exception ends the call before the component is touched.
    batch.cancel_poll = route_auto_cancel_poll();
    for (const auto& [source, target] : nets) {
        batch.add_net(source, target, error);
        if (raise_at_check_point(error)) return nullptr;
    }
    batch.prepare(net_reorder);
    // The searches run without the interpreter lock. They change only this call's router and
    // batch router, but the section factories they reach run Python code that may change any
    // core object, so the work counts as a possible change. The adapters, progress line and
    // poll take the lock for their own Python work; every core object the work reads is held by
    // this call until the lock is back.
    velt::BatchRouterResult routed;
    const bool finished = run_without_lock([&] { routed = batch.route_all(); });
    if (routed.cancelled && !PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    if (!finished || PyErr_Occurred()) return nullptr;

    std::vector<velt::OpticalRouterResult> working = routed.routes;
    velt::RouteBuilder builder;
    builder.inner_model = inner_model;
    builder.straight_factory = straight_adapter;
    builder.s_bend_factory = s_bend_adapter;
    builder.factory_calls = factory_calls;
    builder.obstacles = obstacles;
    builder.collision_layers = collision_layers;
    builder.collision_offset = collision_offset;
    builder.refine = refine;
    // Refinement takes a signal between routes; the exception it raises stays set, so the poll
    // keeps answering true and nothing is built into the component.
    builder.cancelled = []() { return PyErr_Occurred() != nullptr || PyErr_CheckSignals() != 0; };

    PyRef matching_report;
    if (group_count > 0) {
        if (refine) {
            builder.refine_routes(working, velt::router_section_port_names(*router), error);
            if (PyErr_Occurred() || raise_at_check_point(error)) return nullptr;
        }
        matching_report = PyRef(match_route_groups(working, groups, bend, *router, builder, inner_model,
                                                   straight_adapter, s_bend_adapter, collision_layers,
                                                   refine ? 1 : 0, error));
        if (!matching_report || raise_at_check_point(error)) return nullptr;
        routed.routes = working;
    }
    // Read after matching: placing an S-bend stamp names the S-bend ports.
    const velt::SectionPortNames names = velt::router_section_port_names(*router);
    builder.add_routes(*component, working, names, error, group_count == 0);
    if (PyErr_Occurred() || raise_at_check_point(error)) return nullptr;
    PyRef statistics(router_statistics(routed));
    if (!statistics) return nullptr;
    if (matching_report && PyDict_SetItemString(statistics.get(), "matching", matching_report.get()) < 0)
        return nullptr;
    return statistics.release();
    KELVARA_CATCH(nullptr)
}

FunctionRegistrar register_route_auto(
    PyMethodDef{"_route_auto", route_auto_function, METH_VARARGS, "_route_auto(*args)\n\nInternal use."});

}  // namespace

}  // namespace kelvara
