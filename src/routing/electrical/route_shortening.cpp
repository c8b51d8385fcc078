/*
 * Shortens routes by replacing the two inner corners of four successive points with a single one.
 * The new corner is where a line through the first point crosses a line through the last, both in
 * directions that the three old runs already use. Candidates that are no longer than before are
 * tried from the shortest on, and the first one that keeps its spacing is taken. The metal of each
 * net is kept in step with its route, because the next check reads it. Passes over the nets repeat
 * until one changes nothing.
 */
#include <algorithm>
#include <cstdint>

#include "routing/electrical/electrical_router.h"
#include "routing/electrical/route_geometry.h"

namespace velt {

namespace {

// Where the lines of two different classes with the given values cross, in doubled coordinates.
IntVec2 shortcut_corner_doubled(int class_a, int64_t a, int class_b, int64_t b) {
    int k1 = class_a, k2 = class_b;
    int64_t c1 = a, c2 = b;
    // Ordering the classes leaves six cases, and each value moves with its class. For y = 3 (class
    // 0) and x - y = 4 (class 2) the crossing is (7,3), returned as (14,6).
    if (k1 > k2) {
        std::swap(k1, k2);
        std::swap(c1, c2);
    }
    if (k1 == 0 && k2 == 1) return {2 * c2, 2 * c1};
    if (k1 == 0 && k2 == 2) return {2 * (c2 + c1), 2 * c1};
    if (k1 == 0 && k2 == 3) return {2 * (c2 - c1), 2 * c1};
    if (k1 == 1 && k2 == 2) return {2 * c1, 2 * (c1 - c2)};
    if (k1 == 1 && k2 == 3) return {2 * c1, 2 * (c2 - c1)};
    // Rising and falling lines can cross halfway between grid points: x - y = 1 and x + y = 4 meet
    // at (2.5,1.5), returned as (5,3). This is why the result is doubled.
    return {c2 + c1, c2 - c1};
}

double polyline_length(const std::vector<IntVec2>& points) {
    const auto [axis, diagonal] = route_length_parts(points);
    return double(axis) + sqrt2 * double(diagonal);
}

struct ShortCut {
    double length = 0.0;
    uint8_t flag = 0;
    std::vector<IntVec2> points;
};

}  // namespace

void ElectricalRouter::shorten_routes(const std::vector<ConnectionRequest>& nets, std::vector<ElectricalRoute>& routes,
                                      const std::vector<bool>& fixed, ErrorHandler& error) const {
    const std::vector<int64_t> groups = group_nets(nets);
    const size_t n = std::min(nets.size(), routes.size());
    std::vector<LayerMetal> metal(nets.size());
    for (size_t i = 0; i < n; ++i) {
        // Fixed nets are included, since the others must still keep clear of them. Nets without a
        // route keep an empty entry, which the check skips.
        metal[i] = net_metal(*this, nets[i], routes[i], error);
        if (error.failed()) return;
    }
    const IntBox area = mesh.bounds();
    // A net that moves can make room for one visited earlier, so a single pass is not enough. The
    // loop ends because each replacement removes at least one point and adds no length.
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t net = 0; net < n; ++net) {
            if (net < fixed.size() && fixed[net]) continue;
            ElectricalRoute& route = routes[net];
            for (size_t k = 0; k < route.polylines.size(); ++k) {
                std::vector<IntVec2>& line = route.polylines[k];
                const int64_t layer = k < route.layers.size() ? route.layers[k] : -1;
                if (layer < 0 || size_t(layer) >= mesh.rules.size()) continue;
                for (size_t i = 0; i + 3 < line.size();) {
                    const IntVec2 p[4] = {line[i], line[i + 1], line[i + 2], line[i + 3]};
                    const int classes[3] = {electrical::run_class(p[0], p[1]), electrical::run_class(p[1], p[2]),
                                            electrical::run_class(p[2], p[3])};
                    const IntVec2 runs[3] = {p[1] - p[0], p[2] - p[1], p[3] - p[2]};
                    const double old_length = polyline_length(line);
                    std::vector<ShortCut> candidates;
                    std::vector<std::pair<int, int>> seen;
                    for (int w : classes)
                        for (int z : classes) {
                            // Equal classes give parallel lines without a single crossing, and
                            // class 4 has no line value of its own.
                            if (w == z || w >= 4 || z >= 4) continue;
                            // Runs of classes 0, 1, 0 produce the pair (0,1) more than once.
                            if (std::find(seen.begin(), seen.end(), std::make_pair(w, z)) != seen.end()) continue;
                            seen.push_back({w, z});
                            const int64_t a = electrical::run_line_value(w, p[0]), b = electrical::run_line_value(z, p[3]);
                            // An odd sum puts the crossing of the two diagonals on half
                            // coordinates, which the integer corner below could not hold.
                            if (std::min(w, z) == 2 && std::max(w, z) == 3 && ((a + b) & 1) != 0) continue;
                            const IntVec2 doubled = shortcut_corner_doubled(w, a, z, b);
                            const IntVec2 corner{doubled[0] / 2, doubled[1] / 2};
                            if (!area.contains(corner))
                                continue;
                            int leaving = 0;
                            while (classes[leaving] != w) ++leaving;
                            // The corner must lie ahead of the first point, not behind it, as seen
                            // along the first old run of that class. The matching test below uses
                            // the last run of the arriving class.
                            if (!dot_nonnegative(corner - p[0], runs[leaving])) continue;
                            int arriving = 2;
                            while (classes[arriving] != z) --arriving;
                            if (!dot_nonnegative(p[3] - corner, runs[arriving])) continue;
                            std::vector<IntVec2> shorter = line;
                            shorter[i + 1] = corner;
                            shorter.erase(shorter.begin() + std::ptrdiff_t(i + 2));
                            electrical::remove_collinear_points(shorter);
                            const double length = polyline_length(shorter);
                            // Equal length is accepted because a corner is saved: (0,0), (4,0),
                            // (4,3), (9,3) has length 12, and so has (0,0), (9,0), (9,3).
                            if (length > old_length) continue;
                            // Leaving the first point or reaching the last one in another direction.
                            const bool turned = (i == 0 && w != classes[0]) || (i + 4 == line.size() && z != classes[2]);
                            const uint8_t flag = turned ? 1 : 0;
                            candidates.push_back({length, flag, std::move(shorter)});
                        }
                    // Among equal lengths the candidates that keep the direction at the route's
                    // ends come first. Remaining ties stay in the order they were found.
                    std::stable_sort(candidates.begin(), candidates.end(), [](const ShortCut& x, const ShortCut& y) {
                        if (x.length != y.length) return x.length < y.length;
                        return x.flag < y.flag;
                    });
                    bool replaced = false;
                    for (ShortCut& candidate : candidates) {
                        const bool allowed =
                            straight_run_allowed(candidate.points, size_t(layer), net, groups, metal, error);
                        if (error.failed()) return;
                        if (!allowed) continue;
                        line = std::move(candidate.points);
                        // The variable line refers into route, so this rebuild already sees the
                        // new points.
                        metal[net] = net_metal(*this, nets[net], route, error);
                        if (error.failed()) return;
                        changed = true;
                        replaced = true;
                        break;
                    }
                    // A replacement changes the runs before this position too, so the search
                    // starts again at the line's first point.
                    i = replaced ? 0 : i + 1;
                }
            }
        }
    }
}

}  // namespace velt
