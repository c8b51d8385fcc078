/*
 * Values a routed path by walking its sections from the source port to the target port.
 * measure_route keeps a current port and, section by section, adds the connection leading to the
 * section and then the section's own value. measure_connection prices a connection as a straight,
 * or builds an S-bend and passes it to measure_stamp. The wrapper cache in GroupMeasure outlives a
 * single call, so the same group should be passed for all its routes.
 */
#include "routing/matching/route_event_measure.h"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "core/units.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "routing/optical/routing_grid.h"

namespace velt {

namespace {

// Whether the displacement between two centres runs along y rather than x.
bool route_event_along_y(const IntVec2& a, const IntVec2& b) {
    // The subtraction is done in double so that distant coordinates cannot overflow the integer
    // type. A tie counts as along x: (0, 0) to (5, 5) gives false.
    const double dx = std::fabs(double(b[0]) - double(a[0]));
    const double dy = std::fabs(double(b[1]) - double(a[1]));
    return dy > dx;
}

// The same port facing the other way.
Port route_event_turned(const Port& port) {
    return Port(port.center, port.input_direction + 180.0, port.spec, port.extended, !port.inverted, 0);
}

}  // namespace

double measure_stamp(GroupMeasure& measure, const std::shared_ptr<Component>& component, bool turned) {
    if (!component || !measure.measure) return 0.0;
    // With equal indices on both axes the component is measured as it is, without making a
    // wrapper.
    if (!turned || measure.index.x == measure.index.y) return measure.measure(component);
    // The address is a usable key because the cached wrapper references the component and so keeps
    // it alive; no other component can take that address while the entry exists.
    const uint64_t key = uint64_t(reinterpret_cast<uintptr_t>(component.get()));
    std::shared_ptr<Component>& wrapper = measure.cache[key];
    if (!wrapper) {
        wrapper = std::make_shared<Component>(component->name + "_TURNED", component->technology);
        auto reference = std::make_shared<Reference>(component);
        reference->transform({0, 0}, false, 90.0, 1.0);
        wrapper->references.push_back(std::move(reference));
    }
    return measure.measure(wrapper);
}

bool measure_connection(const Port& from, const Port& to, GroupMeasure& measure,
                        const RouteSBendFactory& s_bend_factory, double straight_x, double straight_y, double& out,
                        ErrorHandler& error) {
    const std::optional<FacingOffset> facing = facing_port_offset(from, to);
    // A target behind the port is refused like one that does not face it. A longitudinal offset of
    // 0 passes, and without lateral offset it is worth 0.
    if (!facing || facing->longitudinal < 0) {
        error.error("Cannot measure a route: unconnectable path events.");
        return false;
    }
    const bool along_y = route_event_along_y(from.center, to.center);
    if (facing->lateral == 0) {
        // The offset is in database units and is converted before weighting: 20 user units along y
        // with a straight_y of 2.5 give 50.
        out = to_user(facing->longitudinal) * (along_y ? straight_y : straight_x);
        return true;
    }
    if (!s_bend_factory) {
        error.error("Cannot measure a route: offset connection without an s-bend.");
        return false;
    }
    std::shared_ptr<Component> s_bend = s_bend_factory(facing->longitudinal, facing->lateral, from.spec, error);
    if (!s_bend || error.failed()) return false;
    out = measure_stamp(measure, s_bend, along_y);
    return true;
}

bool measure_route(const OpticalRouterResult& result, const SectionPortNames& names, GroupMeasure& measure,
                   const RouteSBendFactory& s_bend_factory, double straight_x, double straight_y,
                   RouteMeasure& out, ErrorHandler& error) {
    // This check must come first, because both end ports are dereferenced below without another
    // test.
    if (!route_ends_present(result, "Cannot measure a route without both endpoint events.",
                            "Cannot measure a route with missing endpoint ports.", error))
        return false;
    const std::vector<RouteSection>& sections = result.sections;
    const Port& start = *result.source_port;
    Port current = start;
    uint64_t current_index = 0;
    // Results are appended to `out`, which is not cleared here, so callers need to pass a fresh
    // RouteMeasure. After a failure it holds the part walked so far.
    out.ports.push_back(start);

    // Measures the connection from the current port to `to` and records it as a leg.
    const auto connect = [&](const Port& to, uint64_t section) {
        double value = 0.0;
        if (!measure_connection(current, to, measure, s_bend_factory, straight_x, straight_y, value, error))
            return false;
        // current_index is the index of the last port pushed, so `to` lands at the next index, as
        // ConnectionLeg requires. Pushing a port elsewhere without updating the index would break
        // this.
        out.legs.push_back({value, current_index, section});
        out.value += value;
        out.ports.push_back(to);
        return true;
    };

    for (size_t i = 0; i < sections.size(); ++i) {
        const RouteSection& section = sections[i];
        if (section.kind == PathEventKind::end) {
            if (!section.reference) break;
            const Port event(section.reference->origin, section.reference->rotation, start.spec, true,
                             !start.inverted, 0);
            if (!connect(event, i)) return false;
            current = route_event_turned(event);
            current_index = out.ports.size() - 1;
            // An end event in first place opens the route; a later one closes it through the
            // target port. Sections end, bend90, end give six ports and four legs, with port
            // indices 0, 1, 3, 4 and sections 0, 1, 2, 3.
            if (i == 0) continue;
            return connect(*result.target_port, sections.size());
        }
        const std::optional<Port> entry = route_section_entry_port(section, result, names, current);
        const std::optional<Port> exit = route_section_exit_port(section, names, current);
        if (!entry || !exit) {
            error.error("Cannot measure a route: unresolved path event ports.");
            return false;
        }
        if (!connect(*entry, i)) return false;
        const bool along_y = route_event_along_y(entry->center, exit->center);
        // A crossing is priced as a straight between its two ports, not by the group's measure of
        // its component.
        if (section.kind == PathEventKind::crossing) {
            const double dx = double(exit->center[0]) - double(entry->center[0]);
            const double dy = double(exit->center[1]) - double(entry->center[1]);
            out.value += to_user(std::hypot(dx, dy)) * (along_y ? straight_y : straight_x);
        } else {
            out.value += measure_stamp(measure, section.reference ? section.reference->component : nullptr, along_y);
        }
        if (section.kind == PathEventKind::bend90) ++out.bends;
        current = *exit;
        out.ports.push_back(*exit);
        current_index = out.ports.size() - 1;
    }
    error.error("Cannot measure a route: the walk did not reach the goal.");
    return false;
}

}  // namespace velt
