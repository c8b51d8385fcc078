// The matching step of automatic routing: one context per group, the group matched on the router
// results, and its report as a dictionary.
#include "python/routing/route_group_matching.h"

#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "core/units.h"
#include "hierarchy/component.h"
#include "python/hierarchy/component_type.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/routing/route_measures.h"
#include "routing/matching/group_matching.h"

namespace kelvara {

namespace {

// Values of one group's measure callable, once per Component. The Component is held with its
// value so that its address cannot be reused by another one while the group is matched.
struct GroupMeasureMemo {
    PyObject* callable = nullptr;
    std::unordered_map<const velt::Component*, std::pair<std::shared_ptr<velt::Component>, double>> values;
};

// The measure function of a group. Once a Python exception is pending (the callable raised or
// returned something that is no number), Python is not called again: the function returns 0.0
// and the call fails with that first exception when the group ends.
std::function<double(const std::shared_ptr<velt::Component>&)> group_measure_function(PyObject* callable) {
    auto memo = std::make_shared<GroupMeasureMemo>();
    memo->callable = callable;
    return [memo](const std::shared_ptr<velt::Component>& component) -> double {
        if (!component) return 0.0;
        const auto found = memo->values.find(component.get());
        if (found != memo->values.end()) return found->second.second;
        if (PyErr_Occurred()) return 0.0;
        PyRef wrapped(component_to_python(component));
        if (!wrapped) return 0.0;
        PyRef result(PyObject_CallOneArg(memo->callable, wrapped.get()));
        double value = 0.0;
        if (result) {
            value = PyFloat_AsDouble(result.get());
            if (value == -1.0 && PyErr_Occurred()) value = -1.0;
        }
        memo->values.emplace(component.get(), std::make_pair(component, value));
        return value;
    };
}

// The census: for each entry, a dict of the stamps per component name.
PyObject* group_report_census(const std::vector<std::map<std::string, int32_t>>& census) {
    return list_of(census, bend_counts_dict<std::map<std::string, int32_t>>);
}

// The report's dictionary, keys in their documented order.
PyObject* group_report_dict(uint64_t group_id, const velt::GroupMatchReport& report) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    const std::pair<const char*, PyObject*> items[] = {
        {"engine", PyUnicode_FromString("router")},
        {"bend_census", group_report_census(report.bend_census)},
        {"group", PyLong_FromUnsignedLongLong(group_id)},
        {"handled", PyBool_FromLong(report.handled)},
        {"notes", utf8_to_python(report.notes)},
        {"targets", list_of(report.targets, PyFloat_FromDouble)},
        {"lengths", list_of(report.lengths, PyFloat_FromDouble)},
        {"residuals", list_of(report.residuals, PyFloat_FromDouble)},
        {"added_bends", list_of(report.added_bends, PyLong_FromLong)},
    };
    bool failed = false;
    for (const auto& [key, value] : items) {
        PyRef held(value);
        if (failed) continue;
        if (!held || PyDict_SetItemString(dict.get(), key, held.get()) < 0) failed = true;
    }
    return failed ? nullptr : dict.release();
}

}  // namespace

PyObject* match_route_groups(std::vector<velt::OpticalRouterResult>& results, const RouteMatchingGroups& matching,
                             const std::shared_ptr<velt::Component>& bend, velt::OpticalRouter& router,
                             const velt::RouteBuilder& builder, const std::shared_ptr<velt::Model>& inner_model,
                             const velt::RouteStraightFactory& straight_factory,
                             const velt::RouteSBendFactory& s_bend_factory, const std::vector<velt::Layer>& layers,
                             int refine, velt::ErrorHandler& error) {
    const std::string bend_port = router.bend90_port_names[0];
    const double radius = router.bend_effective_radius(bend_port);
    std::unordered_map<uint64_t, size_t> positions;
    for (size_t i = 0; i < results.size(); ++i) positions[results[i].net_key] = i;

    PyRef reports(PyList_New(0));
    if (!reports) return nullptr;
    for (size_t g = 0; g < matching.groups.size(); ++g) {
        const velt::PathLengthMatching& group = *matching.groups[g];
        velt::GroupMatchContext context;
        context.router = &router;
        context.builder = &builder;
        context.bend_port = bend_port;
        context.measure.measure = group_measure_function(matching.measures[g]);
        context.measure.index = matching.indices[g];
        context.s_bend_factory = s_bend_factory;
        context.model.bend_value = context.measure.measure(bend);
        context.model.radius = radius;
        context.model.straight_x = matching.indices[g].x;
        context.model.straight_y = matching.indices[g].y;
        context.model.axis = -1;

        std::unique_ptr<velt::RouteBuilder> spacing;
        if (group.min_gap > 0) {
            context.gap = group.min_gap;
            spacing = std::make_unique<velt::RouteBuilder>();
            spacing->inner_model = inner_model;
            spacing->straight_factory = straight_factory;
            spacing->s_bend_factory = s_bend_factory;
            spacing->collision_layers = layers;
            // Half the gap on each route; a gap beyond the coordinate range saturates.
            const double half_gap = velt::to_database(group.min_gap) * 0.5;
            spacing->collision_offset = half_gap < 9.2e18 ? std::llround(half_gap) : INT64_MAX;
            spacing->refine = refine != 0;
            context.spacing_builder = spacing.get();
        }

        std::vector<size_t> members;
        if (group.nets.empty()) {
            for (size_t i = 0; i < results.size(); ++i) members.push_back(i);
        } else {
            for (int64_t key : group.nets) {
                const auto found = positions.find(uint64_t(key));
                if (found == positions.end()) {
                    PyErr_Format(PyExc_ValueError, "Net %lld in a matching group was not routed successfully.",
                                 static_cast<long long>(key));
                    return nullptr;
                }
                members.push_back(found->second);
            }
        }

        const velt::GroupMatchReport report = velt::match_group(results, members, group, context, error);
        if (PyErr_Occurred()) return nullptr;
        if (error.failed()) {
            raise_error_handler(error);
            return nullptr;
        }
        PyRef dict(group_report_dict(matching.ids[g], report));
        if (!dict || PyList_Append(reports.get(), dict.get()) < 0) return nullptr;
    }
    return reports.release();
}

}  // namespace kelvara
