#pragma once
// Routes as the router reports them (point events and placed stamps), walked from the start port
// to the end port and valued in a matching group's objective: straights by length times the
// straight index of their axis, stamps by the group's measure of their component.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/error_handler.h"
#include "hierarchy/port.h"
#include "routing/matching/straight_index.h"
#include "routing/optical/route_building.h"
#include "routing/optical/router_result.h"

namespace velt {

class Component;

// A group's measure: its objective value of a component, the straight index, and the turned
// stamp wrappers made while the group is matched (keyed by the address of the stamp's component).
struct GroupMeasure {
    std::function<double(const std::shared_ptr<Component>&)> measure;
    StraightIndex index;
    std::map<uint64_t, std::shared_ptr<Component>> cache;
};

// One straight (or S-bend) connection of a route: it starts at ports[port] and ends at the next
// port; `section` is the route section where it ends (the section count for the last one).
struct ConnectionLeg {
    double value = 0.0;
    uint64_t port = 0;
    uint64_t section = 0;
};

struct RouteMeasure {
    double value = 0.0;
    int32_t bends = 0;
    std::vector<Port> ports;
    std::vector<ConnectionLeg> legs;
};

// Walks the route; false with the error on the handler when it cannot be measured.
bool measure_route(const OpticalRouterResult& result, const SectionPortNames& names, GroupMeasure& measure,
                   const RouteSBendFactory& s_bend_factory, double straight_x, double straight_y,
                   RouteMeasure& out, ErrorHandler& error);
// The value of the straight or S-bend connection from `from` to the facing port `to`.
bool measure_connection(const Port& from, const Port& to, GroupMeasure& measure,
                        const RouteSBendFactory& s_bend_factory, double straight_x, double straight_y, double& out,
                        ErrorHandler& error);
// The group's value of a stamp; `turned` (the stamp runs along y) measures it through a wrapper
// turned by 90 degrees when the straight index differs between the axes. A null component is 0.
double measure_stamp(GroupMeasure& measure, const std::shared_ptr<Component>& component, bool turned);

}  // namespace velt
