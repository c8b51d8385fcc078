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

// Matches each group in order on `results` (changed in place) and returns the list of its report
// dictionaries (new reference), or null with a Python exception set. `measures` are borrowed
// callables that take a Component and return the group's value of it.
PyObject* match_route_groups(std::vector<velt::OpticalRouterResult>& results, const std::vector<uint64_t>& group_ids,
                             const std::vector<std::shared_ptr<velt::PathLengthMatching>>& groups,
                             const std::vector<velt::StraightIndex>& indices, const std::vector<PyObject*>& measures,
                             const std::shared_ptr<velt::Component>& bend, velt::OpticalRouter& router,
                             const velt::RouteBuilder& builder, const std::shared_ptr<velt::Model>& inner_model,
                             const velt::RouteStraightFactory& straight_factory,
                             const velt::RouteSBendFactory& s_bend_factory, const std::vector<velt::Layer>& layers,
                             int refine, velt::ErrorHandler& error);

}  // namespace kelvara
