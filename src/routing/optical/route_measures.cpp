/*
 * Measures finished route geometry: which polygons a component or reference puts on the collision
 * layers, where routes come too close to obstacles or to each other, which layer and port
 * specification stand for a route, and how long it is. The functions are free of shared state
 * apart from the configured grid, which the length measure reads. Polygons collected for each
 * route are the input the collision search expects, while the length functions take the
 * hierarchy's path structures instead. Failures go to the caller's handler where one is passed,
 * and the value returned beside a failure is an empty list or 0.0, so the handler has to be
 * checked before the value is used.
 */
#include "routing/optical/route_measures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "core/config.h"
#include "core/units.h"
#include "geometry/path.h"
#include "geometry/polygon_boolean.h"
#include "geometry/polygon_offset.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "technology/port_spec.h"

namespace velt {

namespace {

// Unlimited depth of the hierarchy walks.
constexpr uint32_t all_levels = std::numeric_limits<uint32_t>::max();

IntBox measure_polygon_box(const Polygon& polygon) { return bounds_of_points(polygon.vertices); }

// Compensated summation: the running sum and the lost low-order parts kept apart.
struct NeumaierSum {
    // A value too small to change the sum survives in the compensation: adding 1e16, 1 and -1e16
    // leaves sum at 0 and compensation at 1, so the total is 1.
    double sum = 0.0;
    double compensation = 0.0;
    void add(double value) {
        const double t = sum + value;
        // The lost part can only be recovered by subtracting from the larger operand, hence the
        // two branches.
        if (std::fabs(sum) >= std::fabs(value)) {
            compensation += (sum - t) + value;
        } else {
            compensation += (value - t) + sum;
        }
        sum = t;
    }
    double total() const { return sum + compensation; }
};

// Nearest multiple of the grid, halves toward +infinity.
int64_t snap_spine_coordinate(int64_t value, int64_t grid) {
    if (grid <= 0) return value;
    const int64_t shifted = value + grid / 2;
    int64_t q = shifted / grid;
    // Integer division truncates toward zero, so a negative quotient with a remainder is lowered
    // to get the floor. With grid 10, -6 shifts to -1, divides to 0, drops to -1 and snaps to -10,
    // while -5 shifts to 0 and snaps to 0.
    if (shifted % grid != 0 && shifted < 0) --q;
    return q * grid;
}

// The polygons of a component or reference through every level: of all layers when `layers` is
// empty, else of the listed layers in their order (nothing once one of them fails).
template <class Placed>
std::vector<Polygon> placed_polygons_on(const Placed& placed, const std::vector<Layer>& layers, ErrorHandler& error) {
    // A layer listed twice contributes its polygons twice.
    const NameSet skip;
    if (layers.empty()) return placed.collect_polygons(false, Layer{}, all_levels, skip, error);
    std::vector<Polygon> result;
    for (const Layer& layer : layers) {
        std::vector<Polygon> part = placed.collect_polygons(true, layer, all_levels, skip, error);
        if (error.failed()) return {};
        for (Polygon& polygon : part) result.push_back(std::move(polygon));
    }
    return result;
}

}  // namespace

std::vector<Polygon> collision_polygons(const Component& component, const std::vector<Layer>& layers,
                                        ErrorHandler& error) {
    return placed_polygons_on(component, layers, error);
}

std::vector<Polygon> reference_collision_polygons(const Reference& reference, const std::vector<Layer>& layers,
                                                  ErrorHandler& error) {
    return placed_polygons_on(reference, layers, error);
}

// Returns the pieces found against obstacles first and those found between routes second. The
// pieces carry no route index, so a caller learns where a conflict lies but not whose it is.
std::pair<std::vector<Polygon>, std::vector<Polygon>> find_route_collisions(
    const std::vector<std::vector<Polygon>>& routes, const std::vector<Polygon>& obstacles, int64_t clearance) {
    std::vector<IntBox> obstacle_boxes;
    obstacle_boxes.reserve(obstacles.size());
    for (const Polygon& obstacle : obstacles) obstacle_boxes.push_back(measure_polygon_box(obstacle));

    // Grown routes and their boxes; a route without polygons gets a box that meets nothing.
    std::vector<std::vector<Polygon>> grown(routes.size());
    std::vector<IntBox> boxes(routes.size());
    for (size_t i = 0; i < routes.size(); ++i) {
        ErrorHandler ignored;
        grown[i] = offset(routes[i], clearance, false, ignored);
        IntBox box;
        // The box starts inverted, so the first polygon's bounds replace both corners whatever
        // their sign.
        box.min = {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()};
        box.max = {-std::numeric_limits<int64_t>::max(), -std::numeric_limits<int64_t>::max()};
        for (const Polygon& polygon : grown[i]) {
            const IntBox b = measure_polygon_box(polygon);
            box.min = {std::min(box.min[0], b.min[0]), std::min(box.min[1], b.min[1])};
            box.max = {std::max(box.max[0], b.max[0]), std::max(box.max[1], b.max[1])};
        }
        boxes[i] = box;
    }

    std::pair<std::vector<Polygon>, std::vector<Polygon>> result;
    for (size_t i = 0; i < routes.size(); ++i) {
        std::vector<Polygon> near;
        for (size_t k = 0; k < obstacles.size(); ++k) {
            if (obstacle_boxes[k].meets(boxes[i])) near.push_back(obstacles[k]);
        }
        if (!near.empty()) {
            for (Polygon& piece : boolean(grown[i], near, 1)) result.first.push_back(std::move(piece));
        }
        // Each pair is visited once, and only route i enters in its grown form, so the clearance
        // counts once. With clearance 10, a gap of 15 passes the test of the two grown boxes, but
        // the grown route i still ends 5 short of the original route j.
        for (size_t j = 0; j < i; ++j) {
            if (!boxes[j].meets(boxes[i])) continue;
            for (Polygon& piece : boolean(grown[i], routes[j], 1)) result.second.push_back(std::move(piece));
        }
    }
    return result;
}

// Picks the profile nearest the center line, then the narrowest, then the lowest layer and
// datatype. Profiles tied on all four share one layer, so the answer does not depend on the order
// of iteration. Offsets -200 and 200 with widths 500 and 450 give the second profile's layer.
std::optional<Layer> port_spec_center_layer(const std::shared_ptr<PortSpec>& spec) {
    if (!spec) return std::nullopt;
    const PathProfile* best = nullptr;
    for (const auto& [name, profile] : spec->path_profiles) {
        if (best == nullptr) {
            best = &profile;
            continue;
        }
        // |offset| as an unsigned magnitude, so the most negative offset compares too.
        const uint64_t a = profile.offset < 0 ? 0 - uint64_t(profile.offset) : uint64_t(profile.offset);
        const uint64_t b = best->offset < 0 ? 0 - uint64_t(best->offset) : uint64_t(best->offset);
        bool better = false;
        if (a != b) {
            better = a < b;
        } else if (profile.width != best->width) {
            better = profile.width < best->width;
        } else if (profile.layer.layer != best->layer.layer) {
            better = profile.layer.layer < best->layer.layer;
        } else {
            better = profile.layer.datatype < best->layer.datatype;
        }
        if (better) best = &profile;
    }
    if (best == nullptr) return std::nullopt;
    return best->layer;
}

// A component counts as a route when exactly two ports of one kind exist, optical being tried
// first: three optical and two electrical ports give an electrical specification. A port without a
// specification counts as optical, so the result can be null even when two ports were found.
std::shared_ptr<PortSpec> route_port_spec(const Component& component) {
    std::vector<const Port*> optical, electrical;
    for (const auto& [name, port] : component.ports) {
        if (!port) continue;
        if (port->spec && port->spec->electrical()) {
            electrical.push_back(port.get());
        } else {
            optical.push_back(port.get());
        }
    }
    if (optical.size() == 2) return optical[0]->spec;
    if (electrical.size() == 2) return electrical[0]->spec;
    return nullptr;
}

// Paths sharing both snapped end points are taken as parallel parts of one stretch and averaged,
// and the stretches are then added. Two paths of 100 and 102 between the same ends plus one of 50
// elsewhere give 101 + 50 = 151. Structures that are not paths are skipped.
double structures_route_length(const std::vector<std::shared_ptr<Structure>>& structures, ErrorHandler& error) {
    const int64_t grid = config.grid;
    std::map<std::pair<std::array<int64_t, 2>, std::array<int64_t, 2>>, size_t> group_of_key;
    std::vector<std::vector<Path*>> groups;
    for (const std::shared_ptr<Structure>& structure : structures) {
        auto* path = dynamic_cast<Path*>(structure.get());
        if (path == nullptr) continue;
        IntVec2 start{};
        RealVec2 gradient{};
        int64_t width = 0, offset_value = 0;
        // Only the start position is used from this query; the other outputs are needed just to
        // make the call.
        path->at(start, gradient, width, offset_value, error, 0.0);
        if (error.failed()) return 0.0;
        const IntVec2& end = path->end_position;
        std::array<int64_t, 2> a{snap_spine_coordinate(start[0], grid), snap_spine_coordinate(start[1], grid)};
        std::array<int64_t, 2> b{snap_spine_coordinate(end[0], grid), snap_spine_coordinate(end[1], grid)};
        // Ordering the two ends makes paths drawn in opposite directions fall into the same group.
        if (b < a) std::swap(a, b);
        // The index offered is that of the group about to be added; for a known key the map keeps
        // its old index and no group is created.
        auto [it, inserted] = group_of_key.emplace(std::make_pair(a, b), groups.size());
        if (inserted) groups.emplace_back();
        groups[it->second].push_back(path);
    }
    NeumaierSum total;
    for (const std::vector<Path*>& group : groups) {
        NeumaierSum sum;
        for (Path* path : group) {
            const double length = path->length(false, error);
            if (error.failed()) return 0.0;
            sum.add(to_user(length));
        }
        // A group is created together with its first path, so the divisor is at least 1.
        total.add(sum.total() / double(group.size()));
    }
    return total.total();
}

double route_length(const Component& component, bool has_layer, const Layer& layer, ErrorHandler& error) {
    const NameSet skip;
    if (has_layer) {
        std::vector<std::shared_ptr<Structure>> structures;
        component.get_structures(structures, layer, all_levels, skip, error);
        if (error.failed()) return 0.0;
        return structures_route_length(structures, error);
    }
    StructureMap all;
    component.get_all_structures(all, all_levels, skip, error);
    if (error.failed()) return 0.0;
    double result = 0.0;
    // The longest list wins instead of the sum, because adding would count a run drawn on several
    // layers once for each. Without any path the result stays 0.0.
    for (const auto& [key, structures] : all) {
        const double r = structures_route_length(structures, error);
        if (error.failed()) return 0.0;
        result = std::max(result, r);
    }
    return result;
}

}  // namespace velt
