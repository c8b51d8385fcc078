#pragma once
// Path-length matching of the groups named in an automatic routing call, on the router's results.
#include <cstdint>
#include <memory>
#include <vector>

#include "python/module/common.h"
#include "routing/matching/path_length_matching.h"
#include "routing/matching/route_event_measure.h"
#include "routing/optical/optical_router.h"
#include "routing/optical/route_building.h"

namespace velt {
class Component;
class Model;
}  // namespace velt

namespace kelvara {

// The matching groups of an automatic routing call, in entry order: each group's id, group,
// straight index and measure (a borrowed callable that takes a Component and returns the
// group's value of it, held by `held` for the call).
struct RouteMatchingGroups {
    std::vector<uint64_t> ids;
    std::vector<std::shared_ptr<velt::PathLengthMatching>> groups;
    std::vector<velt::StraightIndex> indices;
    std::vector<PyObject*> measures;
    std::vector<PyRef> held;
};

// Matches each group in order on `results` (changed in place) and returns the list of its report
// dictionaries (new reference), or null with a Python exception set.
PyObject* match_route_groups(std::vector<velt::OpticalRouterResult>& results, const RouteMatchingGroups& matching,
                             const std::shared_ptr<velt::Component>& bend, velt::OpticalRouter& router,
                             const velt::RouteBuilder& builder, const std::shared_ptr<velt::Model>& inner_model,
                             const velt::RouteStraightFactory& straight_factory,
                             const velt::RouteSBendFactory& s_bend_factory, const std::vector<velt::Layer>& layers,
                             int refine, velt::ErrorHandler& error);

}  // namespace kelvara
