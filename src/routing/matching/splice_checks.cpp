// Services around geometric matching: obstacle boxes of components, the bends a route holds, the
// bend model of a group, the per-route collision and spacing flags, the cancellation poll and the
// joining of notes.
#include <cmath>
#include <iomanip>
#include <optional>
#include <unordered_map>

#include "base/text_format.h"
#include "core/parametric_data.h"
#include "core/units.h"
#include "geometry/shape_support.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "routing/matching/splice_matching.h"
#include "routing/optical/route_measures.h"

namespace velt {

namespace {

constexpr char cancellation_message[] = "Path-length matching was interrupted by its caller.";

// Sub-routes met before in the same walk: each is walked once (a sub-route placed many times
// costs one walk), and one that places itself, directly or further down, counts as empty there.
template <class Value>
using SubRouteMemo = std::unordered_map<const Component*, std::optional<Value>>;

// A component made by a parametric function that places cells between its two ports.
bool is_parametric_sub_route(const Component& component) {
    return !component.references.empty() && component.ports.size() == 2 && component.parametric_data &&
           !component.parametric_data->function_name().empty();
}

// Declared ahead because it and collect_bend_inventory call each other.
const BendInventory& sub_route_inventory(const Component& route, SubRouteMemo<BendInventory>& memo);

// Adds the bends of the route's references to `inventory`. Parametric sub-routes contribute their
// inner bends; other two-port cells count as one section judged by their port positions, even if
// they hold references. The references need not form a chain, unlike in count_bends_nested.
void collect_bend_inventory(const Component& route, BendInventory& inventory, SubRouteMemo<BendInventory>& memo) {
    for (const std::shared_ptr<Reference>& reference : route.references) {
        if (!reference || !reference->component) continue;
        const Component& cell = *reference->component;
        if (!cell.references.empty()) {
            if (cell.ports.size() != 2) continue;
            if (is_parametric_sub_route(cell)) {
                for (const auto& [name, count] : sub_route_inventory(cell, memo)) add_bend_count(inventory, name, count);
                continue;
            }
        }
        if (cell.ports.size() != 2 || !cell.ports3d.empty()) continue;
        auto name = cell.ports.begin();
        ErrorHandler unplaced;  // a section whose ports cannot be placed holds no countable bend
        std::vector<Port> a = reference->get_ports(name->first, unplaced);
        std::vector<Port> b = reference->get_ports(std::next(name)->first, unplaced);
        if (a.empty() || b.empty() || unplaced.failed()) continue;
        const double dx = to_user(b.front().center[0]) - to_user(a.front().center[0]);
        const double dy = to_user(b.front().center[1]) - to_user(a.front().center[1]);
        // Only a section displaced on both axes can be a bend; straights drop out here.
        if (!(std::fabs(dx) > 1e-6 && std::fabs(dy) > 1e-6)) continue;
        const double offset = std::min(std::fabs(dx), std::fabs(dy));
        double turn = std::fmod(a.front().input_direction - b.front().input_direction, 360.0);
        if (turn < 0) turn += 360.0;
        const bool s_bend = std::fabs(turn - 180.0) < 1e-6;
        // The key holds the shorter side of the displacement: a 10 by 10 bend is counted under
        // bend90_r with 10, a 20 by 4 S-bend under s_bend_dy with 4. Any turn other than 180 gets
        // the bend90_r prefix.
        add_bend_count(inventory, (s_bend ? "s_bend_dy" : "bend90_r") + format_g(offset), 1);
    }
}

const BendInventory& sub_route_inventory(const Component& route, SubRouteMemo<BendInventory>& memo) {
    // Static, because the function returns a reference and needs an empty inventory that outlives
    // the call.
    static const BendInventory none;
    // The entry is made without a value before the walk starts. Meeting the same component again
    // during its own walk finds that empty entry and returns `none`, which ends the recursion.
    auto [known, added] = memo.try_emplace(&route);
    if (!added) return known->second ? *known->second : none;
    BendInventory inventory;
    collect_bend_inventory(route, inventory, memo);
    // The map may have grown meanwhile: look the entry up again.
    std::optional<BendInventory>& slot = memo[&route];
    slot = std::move(inventory);
    // References to elements of an unordered_map survive rehashing, so the result stays valid as
    // long as the memo does, even if further sub-routes are added.
    return *slot;
}

int count_bends_nested(const Component& route, SubRouteMemo<int>& memo) {
    std::vector<RouteLeg> legs;
    // A route that cannot be chained from P0 to P1 counts as 0, including whatever bends its cells
    // hold.
    if (!route_leg_measurement(route, legs)) return 0;
    int count = 0;
    for (const RouteLeg& leg : legs) {
        const double dx = to_user(leg.exit->center[0]) - to_user(leg.entry->center[0]);
        const double dy = to_user(leg.exit->center[1]) - to_user(leg.entry->center[1]);
        double turn = std::fmod(leg.entry->input_direction - leg.exit->input_direction, 360.0);
        if (turn < 0) turn += 360.0;
        if (std::fabs(dx) > 1e-6 && std::fabs(dy) > 1e-6 && std::fabs(turn - 180.0) > 1e-6) ++count;
        const Component* cell = leg.cell ? leg.cell->component.get() : nullptr;
        if (cell && is_parametric_sub_route(*cell)) {
            auto [known, added] = memo.try_emplace(cell);
            if (!added) {
                // An entry without a value belongs to a cell whose walk is still running, so it
                // adds 0 instead of recursing forever.
                count += known->second.value_or(0);
            } else {
                const int inner = count_bends_nested(*cell, memo);
                // Stored by key because the inner walk may have rehashed the map and invalidated
                // the iterator `known`.
                memo[cell] = inner;
                count += inner;
            }
        }
    }
    return count;
}

}  // namespace

// Returns one box per structure on any layer, in user units. On an error the boxes gathered so far
// are returned, so callers must look at the handler rather than at the size of the result.
std::vector<RealBox> component_obstacle_boxes(Component& component, ErrorHandler& error) {
    std::vector<RealBox> boxes;
    StructureMap structures;
    component.get_all_structures(structures, 0, NameSet{}, error);
    if (error.failed()) return boxes;
    for (auto& [layer, list] : structures) {
        for (const std::shared_ptr<Structure>& structure : list) {
            if (!structure) continue;
            const IntBox box = structure->bounds(error);
            if (error.failed()) return boxes;
            boxes.push_back(user_box(box));
        }
    }
    // A component without structures is represented by its overall bounds.
    if (boxes.empty()) {
        const IntBox box = component.bounds(false, false, error);
        if (!error.failed()) boxes.push_back(user_box(box));
    }
    return boxes;
}

std::vector<RealBox> reference_obstacle_boxes(const Component& component,
                                              const std::vector<std::shared_ptr<Component>>& routes,
                                              ErrorHandler& error) {
    std::vector<RealBox> boxes;
    for (const std::shared_ptr<Reference>& reference : component.references) {
        if (!reference || !reference->component) continue;
        Component& placed = *reference->component;
        bool holds_route = false;
        // A placed cell is left out if it is one of the routes or contains one at some depth;
        // otherwise a route would be an obstacle to itself.
        const DependencySet dependencies = placed.dependencies();
        for (const std::shared_ptr<Component>& route : routes) {
            if (route.get() == &placed || dependencies.count(route.get())) {
                holds_route = true;
                break;
            }
        }
        if (holds_route) continue;
        std::vector<RealBox> part = component_obstacle_boxes(placed, error);
        // The boxes are appended before the error check, so a failing call still returns what was
        // found.
        boxes.insert(boxes.end(), part.begin(), part.end());
        if (error.failed()) return boxes;
    }
    return boxes;
}

// A linear search keeps the names unique and in the order they were first seen.
void add_bend_count(BendInventory& inventory, const std::string& name, int32_t count) {
    for (auto& [known, total] : inventory) {
        if (known == name) {
            total += count;
            return;
        }
    }
    inventory.emplace_back(name, count);
}

BendInventory bend_inventory(const Component& route) {
    BendInventory inventory;
    SubRouteMemo<BendInventory> memo;
    collect_bend_inventory(route, inventory, memo);
    return inventory;
}

int count_route_bends(const Component& route) {
    SubRouteMemo<int> memo;
    return count_bends_nested(route, memo);
}

// Takes the model from the first bend found, going through the routes in order and along each
// chain; later bends with other radii are not considered. Null routes and routes that cannot be
// chained are passed over.
BendModel route_bend_model(const std::vector<std::shared_ptr<Component>>& routes, const RouteMeasureFunction& measure,
                           const StraightIndex& straight, double fallback_radius) {
    BendModel model;
    model.straight_x = straight.x;
    model.straight_y = straight.y;
    model.axis = -1;
    for (const std::shared_ptr<Component>& route : routes) {
        std::vector<RouteLeg> legs;
        if (!route || !route_leg_measurement(*route, legs)) continue;
        for (const RouteLeg& leg : legs) {
            const double dx = to_user(leg.exit->center[0]) - to_user(leg.entry->center[0]);
            const double dy = to_user(leg.exit->center[1]) - to_user(leg.entry->center[1]);
            double turn = std::fmod(leg.entry->input_direction - leg.exit->input_direction, 360.0);
            if (turn < 0) turn += 360.0;
            // Straights and S-bends are skipped, since neither shows the value of a single bend.
            if (!(std::fabs(dx) > 1e-6 && std::fabs(dy) > 1e-6) || std::fabs(turn - 180.0) < 1e-6) continue;
            // Without a measure function the bend value is 0, although the radius is still taken
            // from the leg.
            model.bend_value = measure && leg.cell ? measure(leg.cell->component) : 0.0;
            model.radius = (std::fabs(dx) + std::fabs(dy)) / 2;
            return model;
        }
    }
    model.radius = fallback_radius;
    // With no bend to measure, a quarter circle weighted by the mean index is assumed: radius 10
    // with indices 2 and 3 gives 15.71 * 2.5, about 39.27.
    model.bend_value = fallback_radius * M_PI / 2 * (straight.x + straight.y) / 2;
    return model;
}

// Returns one flag per route, in the order of the context's routes, telling whether it collides
// with another route. Mode 0 also tests against the context's obstacles. On an error the result is
// empty, so the handler must be checked before indexing it.
std::vector<bool> route_conflicts(const SpliceContext& context, ErrorHandler& error, int mode, double clearance) {
    std::vector<std::vector<Polygon>> polygons;
    polygons.reserve(context.routes.size());
    for (const std::shared_ptr<Component>& route : context.routes) {
        // A null route still takes a slot with no polygons, which keeps the flags aligned with the
        // routes.
        polygons.push_back(route ? collision_polygons(*route, {}, error) : std::vector<Polygon>{});
        if (error.failed()) return {};
    }
    // The clearance arrives in user units and is rounded to whole database units for the collision
    // search.
    const int64_t clearance_db = std::llround(to_database(clearance));
    std::vector<bool> flags(polygons.size(), false);
    for (size_t i = 0; i < polygons.size(); ++i) {
        std::vector<Polygon> obstacles;
        if (mode == 0) obstacles = context.obstacle_polygons;
        for (size_t j = 0; j < polygons.size(); ++j)
            if (j != i) obstacles.insert(obstacles.end(), polygons[j].begin(), polygons[j].end());
        // The other routes are passed in as obstacles beside the real ones, so a hit in either
        // returned list sets the flag.
        auto [obstacle_hits, route_hits] = find_route_collisions({polygons[i]}, obstacles, clearance_db);
        flags[i] = !obstacle_hits.empty() || !route_hits.empty();
    }
    return flags;
}

std::vector<bool> route_spacing_violations(const SpliceContext& context, ErrorHandler& error) {
    // Without a positive gap there is nothing to violate; the negated test treats NaN the same
    // way.
    if (!(context.min_gap > 0)) return std::vector<bool>(context.routes.size(), false);
    // Mode 1 leaves the context's obstacles out, so only the distance between routes counts.
    return route_conflicts(context, error, 1, context.min_gap / 2);
}

// Polls the caller's callback, if there is one. An error already on the handler is kept rather
// than joined by the cancellation message, but the result is true in both cases.
bool matching_cancellation_check(const SpliceContext& context, ErrorHandler& error) {
    if (!context.cancelled || !context.cancelled()) return false;
    if (!error.failed()) error.error(cancellation_message);
    return true;
}

// Empty texts are not skipped: "a", "" and "b" give "a; ; b". An empty list gives an empty string.
std::string join_notes(const std::vector<std::string>& texts) {
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) joined += "; ";
        joined += texts[i];
    }
    return joined;
}

// Trailing zeros are kept, so 2.5 with two decimals reads 2.50.
std::string fixed_note_number(double value, int decimals) {
    TextStream text;
    text << std::fixed << std::setprecision(decimals) << value;
    return text.str();
}

}  // namespace velt
