// The module function that matches the path lengths of route components that are already built,
// calling back into Python to measure, build and rebuild routes.
#include <memory>
#include <vector>

#include "core/units.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "python/geometry/structure_methods.h"
#include "python/hierarchy/component_type.h"
#include "python/hierarchy/port_type.h"
#include "python/hierarchy/reference_type.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "python/routing/route_measures.h"
#include "routing/matching/splice_matching.h"

namespace kelvara {

namespace {

// Arguments 0 to 15 are read with PyTuple_GET_ITEM, which does no bounds check, so this count has
// to be verified before the first read. Adding or removing an argument means changing this value,
// the error text and the indices in match_geometry_function together.
constexpr Py_ssize_t match_geometry_argument_count = 16;
// Shared by the straight_index and insert_index arguments, so the text does not say which of the
// two was rejected.
constexpr char straight_index_message[] = "A straight index must be a number or a pair of numbers (x, y).";

// A number gives (n, n), a pair of numbers (x, y); false with a Python error otherwise.
bool match_geometry_straight_index(PyObject* object, velt::StraightIndex& out) {
    // An object that supports both the number and the sequence protocol, as an array type can, is
    // not taken as a plain number. It falls through to the tuple test and is rejected there unless
    // it is a tuple of two.
    if (PyNumber_Check(object) && !PySequence_Check(object)) {
        const double value = PyFloat_AsDouble(object);
        // PyFloat_AsDouble returns -1.0 both for a failure and for a genuine -1, so only a pending
        // error tells them apart. The number -1 is therefore accepted and gives (-1, -1).
        if (!(value == -1.0 && PyErr_Occurred())) {
            out = velt::StraightIndex{value, value};
            return true;
        }
        // Drops the conversion error so that the common TypeError below is the one the caller
        // sees.
        PyErr_Clear();
    } else if (PyTuple_Check(object) && PyTuple_GET_SIZE(object) == 2) {
        const double x = PyFloat_AsDouble(PyTuple_GET_ITEM(object, 0));
        // The second element is converted only when the first succeeded, so no conversion runs
        // with an error pending. The 0.0 used otherwise never reaches the output, because the
        // error check that follows rejects the pair.
        const double y = x == -1.0 && PyErr_Occurred() ? 0.0 : PyFloat_AsDouble(PyTuple_GET_ITEM(object, 1));
        if (!PyErr_Occurred()) {
            out = velt::StraightIndex{x, y};
            return true;
        }
        PyErr_Clear();
    }
    PyErr_SetString(PyExc_TypeError, straight_index_message);
    return false;
}

// Raises what a core step reported; true when the call must stop.
bool match_geometry_failed(const velt::ErrorHandler& error) { return raise_error_handler(error) || PyErr_Occurred(); }

// Obstacle boxes of the top-level obstacle items and of the container's placed components.
bool match_geometry_boxes(PyObject* obstacles, PyObject* container, velt::SpliceContext& context) {
    // For a list or tuple this is the object itself, otherwise a new list. The items read from it
    // are borrowed, so this reference has to live as long as the loop.
    PyRef items(PySequence_Fast(obstacles, "'obstacles' must be a sequence."));
    if (!items) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        // A new handler for each item, so the checks on one item are not affected by what an
        // earlier one reported.
        velt::ErrorHandler error;
        // A component can contribute several boxes, while a structure or a reference contributes
        // one bounding box. An item that matches none of the three tests adds no box and raises
        // nothing here.
        if (PyObject_TypeCheck(item, &component_type)) {
            std::shared_ptr<velt::Component> component = share_of<velt::Component>(item);
            if (!component) continue;
            std::vector<velt::RealBox> boxes = velt::component_obstacle_boxes(*component, error);
            context.obstacle_boxes.insert(context.obstacle_boxes.end(), boxes.begin(), boxes.end());
        } else if (std::shared_ptr<velt::Structure> structure = structure_from_python(item)) {
            // Bounds come back in integer database units, while the context holds boxes in user
            // units, hence the to_user conversion of each corner.
            const velt::IntBox box = structure->bounds(error);
            if (!error.failed())
                context.obstacle_boxes.push_back({{velt::to_user(box.min[0]), velt::to_user(box.min[1])},
                                                  {velt::to_user(box.max[0]), velt::to_user(box.max[1])}});
        } else if (PyObject_TypeCheck(item, &reference_type)) {
            std::shared_ptr<velt::Reference> reference = share_of<velt::Reference>(item);
            if (!reference) continue;
            // The caches are local to this item, so nothing computed for one reference is reused
            // for the next.
            velt::BoundsCache bounds_cache;
            velt::HullCache hull_cache;
            const velt::IntBox box = reference->bounds(false, nullptr, -1, bounds_cache, hull_cache, error);
            if (!error.failed())
                context.obstacle_boxes.push_back({{velt::to_user(box.min[0]), velt::to_user(box.min[1])},
                                                  {velt::to_user(box.max[0]), velt::to_user(box.max[1])}});
        }
        if (match_geometry_failed(error)) return false;
    }
    // A container that is not a Component, such as None, simply adds no boxes. For a component the
    // routes are handed over as well, so context.routes must be filled before this function is
    // called.
    if (PyObject_TypeCheck(container, &component_type)) {
        std::shared_ptr<velt::Component> component = share_of<velt::Component>(container);
        if (component) {
            velt::ErrorHandler error;
            std::vector<velt::RealBox> boxes = velt::reference_obstacle_boxes(*component, context.routes, error);
            context.obstacle_boxes.insert(context.obstacle_boxes.end(), boxes.begin(), boxes.end());
            if (match_geometry_failed(error)) return false;
        }
    }
    return true;
}

// The Python callables as the context's functions. While a Python exception is pending measure,
// build_route and reroute do not call Python again: each answers its failure value, and
// `cancelled` stops the matching at its next poll, so the first exception is the one the call
// raises. `restore` still runs, with the pending exception set aside, so that a rebuilt route is
// put back as it was when the matching stops.
void match_geometry_callbacks(velt::SpliceContext& context, PyObject* measure, PyObject* build_route,
                              PyObject* reroute, PyObject* restore) {
    // The lambdas capture the callables as borrowed pointers without taking a reference. They stay
    // valid because the argument tuple holds the objects during the call, so the context must not
    // be used after match_geometry_function returns.
    context.measure = [measure](const std::shared_ptr<velt::Component>& component) -> double {
        // 0.0 is the failure value. When a Python error caused it, the error is left pending for
        // `cancelled` to find; a null component gives 0.0 with no error at all.
        if (PyErr_Occurred() || !component) return 0.0;
        PyRef wrapper(component_to_python(component));
        if (!wrapper) return 0.0;
        PyRef result(PyObject_CallOneArg(measure, wrapper.get()));
        if (!result) return 0.0;
        const double value = PyFloat_AsDouble(result.get());
        return value == -1.0 && PyErr_Occurred() ? 0.0 : value;
    };
    context.build_route = [build_route](const velt::Port& a, const velt::Port& b,
                                        double radius) -> std::shared_ptr<velt::Component> {
        if (PyErr_Occurred()) return nullptr;
        // Python receives a new Port object copied from the argument, not the matcher's own port.
        PyRef first(port_to_python(std::make_shared<velt::Port>(a)));
        if (!first) return nullptr;
        PyRef second(port_to_python(std::make_shared<velt::Port>(b)));
        if (!second) return nullptr;
        PyRef value(PyFloat_FromDouble(radius));
        if (!value) return nullptr;
        PyRef result(PyObject_CallFunctionObjArgs(build_route, first.get(), second.get(), value.get(), nullptr));
        // A callable that returns None or some other type yields a null route without an
        // exception. The matching is then not cancelled and only sees that this route could not be
        // built.
        if (!result || !PyObject_TypeCheck(result.get(), &component_type)) return nullptr;
        // The wrapper in `result` is released on return, and the returned shared pointer carries
        // its own share of the component.
        return share_of<velt::Component>(result.get());
    };
    context.reroute = [reroute](const std::shared_ptr<velt::Component>& component, const velt::Polyline& points) {
        if (PyErr_Occurred() || !component) return false;
        PyRef wrapper(component_to_python(component));
        if (!wrapper) return false;
        // The points are passed to Python as a list of (x, y) float tuples.
        PyRef list(list_of(points, [](const auto& point) { return Py_BuildValue("(dd)", point[0], point[1]); }));
        if (!list) return false;
        PyRef result(PyObject_CallFunctionObjArgs(reroute, wrapper.get(), list.get(), nullptr));
        // Success means that the call raised nothing. The returned object itself is not inspected,
        // so None and even False count as success.
        return bool(result);
    };
    context.restore = [restore](uint64_t net) {
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        // Fetching takes ownership of the pending exception and clears the error indicator, which
        // must not be set while Python code is called. All three pointers stay null when nothing
        // was pending.
        PyErr_Fetch(&type, &value, &traceback);
        bool restored = false;
        {
            // The inner scope releases both references before the saved exception is put back, so
            // any cleanup they trigger runs without it pending.
            PyRef number(PyLong_FromUnsignedLongLong(net));
            PyRef result(number ? PyObject_CallOneArg(restore, number.get()) : nullptr);
            restored = bool(result);
        }
        // With an earlier exception, an error raised by `restore` itself is discarded. Without
        // one, that error stays pending, so `cancelled` reports it and the call raises it.
        if (type) {
            // The first exception stays the one the call raises.
            PyErr_Clear();
            PyErr_Restore(type, value, traceback);
        }
        return restored;
    };
    context.cancelled = []() { return PyErr_Occurred() != nullptr; };
}

// Builds the dictionary returned to Python. The per-route lists follow the order of
// context.routes, and bends_before must hold one count for each route in that same order.
PyObject* match_geometry_result(const velt::SpliceContext& context, const velt::SpliceReport& report,
                                const std::vector<int>& bends_before) {
    PyRef result(PyDict_New());
    if (!result) return nullptr;
    const size_t count = context.routes.size();
    PyRef targets(list_of(report.targets, PyFloat_FromDouble));
    PyRef added(PyList_New(static_cast<Py_ssize_t>(count)));
    PyRef census(PyList_New(static_cast<Py_ssize_t>(count)));
    PyRef changed(PyList_New(static_cast<Py_ssize_t>(count)));
    PyRef notes(utf8_to_python(report.notes));
    if (!targets || !added || !census || !changed || !notes) return nullptr;
    for (size_t i = 0; i < count; ++i) {
        const velt::Component& route = *context.routes[i];
        // The routes are counted again after the matching, so 4 bends before and 8 after give 4.
        // The difference is negative if a route lost bends.
        PyObject* difference = PyLong_FromLong(velt::count_route_bends(route) - bends_before[i]);
        if (!difference) return nullptr;
        // PyList_SET_ITEM takes over the reference, so the number needs no release here. If a
        // later step fails, the owning list frees the items already stored and tolerates slots
        // that are still empty.
        PyList_SET_ITEM(added.get(), static_cast<Py_ssize_t>(i), difference);
        PyObject* kinds = bend_counts_dict(velt::bend_inventory(route));
        if (!kinds) return nullptr;
        PyList_SET_ITEM(census.get(), static_cast<Py_ssize_t>(i), kinds);
        // The report's flags may be fewer than the routes; a route without a flag is reported as
        // unchanged.
        PyObject* flag = i < report.changed.size() && report.changed[i] ? Py_True : Py_False;
        // The list slot takes over a reference, and Py_True and Py_False are only borrowed here,
        // so one has to be added first.
        Py_INCREF(flag);
        PyList_SET_ITEM(changed.get(), static_cast<Py_ssize_t>(i), flag);
    }
    // Unlike the list slots, the dictionary adds its own reference to each value. The flags can be
    // passed as they are, and the local references are still released on return.
    if (PyDict_SetItemString(result.get(), "handled", report.handled ? Py_True : Py_False) < 0 ||
        PyDict_SetItemString(result.get(), "notes", notes.get()) < 0 ||
        PyDict_SetItemString(result.get(), "targets", targets.get()) < 0 ||
        PyDict_SetItemString(result.get(), "added_bends", added.get()) < 0 ||
        PyDict_SetItemString(result.get(), "bend_census", census.get()) < 0 ||
        PyDict_SetItemString(result.get(), "changed", changed.get()) < 0)
        return nullptr;
    return result.release();
}

// _match_geometry(routes, targets, radii, parametric, container, obstacles, measure, build_route,
//                 reroute, restore, tolerance, straight_index, spacing, bends, insert_index, min_gap)
PyObject* match_geometry_function(PyObject*, PyObject* args) {
    KELVARA_TRY
    if (!expect_arguments(args, match_geometry_argument_count, "Expected 16 arguments.")) return nullptr;
    auto argument = [args](Py_ssize_t i) { return PyTuple_GET_ITEM(args, i); };
    velt::SpliceContext context;

    PyRef routes(PySequence_Fast(argument(0), "'routes' must be a sequence of components."));
    if (!routes) return nullptr;
    const Py_ssize_t route_count = PySequence_Fast_GET_SIZE(routes.get());
    for (Py_ssize_t i = 0; i < route_count; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(routes.get(), i);
        auto route =
            shared_instance<velt::Component>(item, &component_type, "Each route must be a Component instance.");
        if (!route) return nullptr;
        // The order of the argument is kept, and the bend counts and the result lists rely on it.
        context.routes.push_back(std::move(route));
    }

    std::vector<int64_t> parametric;
    // None leaves the corresponding vector empty. Each later parser runs only if no error is
    // pending, which lets one check after the three cover them all.
    if (argument(1) != Py_None) parse_real_sequence(argument(1), "targets", true, context.targets);
    if (!PyErr_Occurred() && argument(2) != Py_None) parse_real_sequence(argument(2), "radius", true, context.radii);
    if (!PyErr_Occurred() && argument(3) != Py_None)
        parse_integer_sequence(argument(3), "parametric", true, parametric);
    if (PyErr_Occurred()) return nullptr;
    // Any nonzero integer marks the route's flag as true.
    for (int64_t flag : parametric) context.parametric.push_back(flag != 0);

    // No error is pending at this point, so PyErr_Occurred alone shows whether the conversion
    // failed, and a real -1.0 passes.
    context.tolerance = PyFloat_AsDouble(argument(10));
    if (PyErr_Occurred() || !match_geometry_straight_index(argument(11), context.straight_index)) return nullptr;
    context.spacing = PyFloat_AsDouble(argument(12));
    if (PyErr_Occurred()) return nullptr;
    const long bends = PyLong_AsLong(argument(13));
    if (PyErr_Occurred() || !match_geometry_straight_index(argument(14), context.insert_index)) return nullptr;
    // 1 and 2 select the two equal-bend modes; any other integer, including a negative one,
    // selects the free mode.
    context.bends = bends == 1 ? velt::SpliceBendsEqualAdded : bends == 2 ? velt::SpliceBendsEqual : velt::SpliceBendsFree;
    context.min_gap = PyFloat_AsDouble(argument(15));
    if (PyErr_Occurred()) return nullptr;

    velt::ErrorHandler obstacle_error;
    // The obstacles are read twice, here as polygons and below as boxes. A failure may already
    // have set a Python error, which is kept; otherwise the handler's report is raised.
    if (!collect_obstacles(argument(5), {}, context.obstacle_polygons, obstacle_error)) {
        if (!PyErr_Occurred()) raise_error_handler(obstacle_error);
        return nullptr;
    }
    if (match_geometry_failed(obstacle_error)) return nullptr;
    if (!match_geometry_boxes(argument(5), argument(4), context)) return nullptr;

    match_geometry_callbacks(context, argument(6), argument(7), argument(8), argument(9));

    std::vector<int> bends_before;
    // The counts must be taken before the matching starts, because its callbacks can reroute these
    // same components and the original number of bends would be lost.
    for (const std::shared_ptr<velt::Component>& route : context.routes)
        bends_before.push_back(velt::count_route_bends(*route));

    velt::ErrorHandler error;
    const velt::SpliceReport report = velt::match_path_lengths(context, error);
    // The Python error is tested first, so an exception from a callback is raised as it is and not
    // replaced by an error the core reported after being stopped.
    if (PyErr_Occurred() || raise_error_handler(error)) return nullptr;
    return match_geometry_result(context, report, bends_before);
    KELVARA_CATCH(nullptr)
}

// METH_VARARGS passes only a positional tuple, which is what the fixed argument indices depend on.
FunctionRegistrar register_match_geometry(PyMethodDef{"_match_geometry", match_geometry_function, METH_VARARGS,
                                                      "_match_geometry(*args)\n\nInternal use."});

}  // namespace

}  // namespace kelvara
