/*
 * Divides the routing area into square cells that are finer around obstacle edges and targets, and
 * answers which obstacles lie near a box or a diagonal track. The constructor checks its arguments
 * and widens the area to a square. Obstacles and targets are then added, and build, which runs
 * once, files the obstacle boxes in a bucket grid and splits the area recursively. When the
 * construction fails the lists for each rule stay empty, and the later steps recognise the failure
 * by that.
 */
#include "routing/electrical/routing_mesh.h"

#include <string>

#include "base/text_format.h"
#include "core/units.h"
#include "geometry/polygon_intersection.h"

namespace velt {

namespace {

// value rounded up to a multiple of the step (both positive).
int64_t round_up_to_multiple(int64_t value, int64_t step) { return (value + step - 1) / step * step; }

// The first failing check of the mesh's arguments, or nothing.
std::string construction_failure(const std::vector<RoutingRule>& rules, int64_t x0, int64_t y0, int64_t x1,
                                 int64_t y1, int32_t depth) {
    if (rules.empty()) return "Electrical routing requires at least one routing layer.";
    if (rules.size() > max_routing_layers) return "Electrical routing supports at most 32 routing layers.";
    // Seen as unsigned, a negative depth becomes a huge number, so one comparison rejects both
    // ends of the range.
    if (uint32_t(depth) > uint32_t(max_mesh_depth))
        return "Mesh depth must be between 0 and " + std::to_string(max_mesh_depth) + ".";
    if (!(x0 < x1) || !(y0 < y1)) return "Electrical routing bounds must have positive area.";
    for (size_t i = 0; i < rules.size(); ++i) {
        // A width of 0 is allowed. Such a rule counts neither towards the pitch nor towards the
        // splitting of cells.
        if (rules[i].width < 0) return "Routing width may not be negative.";
        if (rules[i].spacing < 0) return "Routing spacing may not be negative.";
        for (size_t j = 0; j < i; ++j)
            if (rules[j].layer == rules[i].layer) return "Each routing layer may carry only one rule.";
    }
    return {};
}

}  // namespace

RoutingMesh::RoutingMesh(std::vector<RoutingRule> rules_, int64_t x0_, int64_t y0_, int64_t x1_, int64_t y1_,
                         int32_t depth_, ErrorHandler& error)
    : rules(std::move(rules_)), x0(x0_), y0(y0_), x1(x1_), y1(y1_), depth(depth_) {
    const std::string failure = construction_failure(rules, x0, y0, x1, y1, depth);
    if (!failure.empty()) {
        error.error(failure);
        return;
    }

    // The pitch is the largest width plus spacing of the rules in use. A cell is split only while
    // half its side is at least this long.
    for (const RoutingRule& rule : rules)
        if (rule.width != 0) mesh_pitch = std::max(mesh_pitch, rule.width + rule.spacing);

    // The side is made divisible by 2 to the power of the deepest level at which a cell can still
    // be split, so that every midpoint down to that level is exact.
    int64_t side = round_up_to_multiple(std::max(x1 - x0, y1 - y0), int64_t(1) << depth);
    // (Halving the side rather than doubling the pitch keeps the test exact for any pitch.)
    for (int32_t level = depth; level < max_mesh_depth && (side >> level) / 2 >= mesh_pitch;) {
        ++level;
        // Rounding may lengthen the side, so the condition is tested with the new value. For side
        // 100, depth 2 and pitch 10, level 2 has cells of 25 whose half, 12, still fits. Level 3
        // raises the side to 104 with cells of 13, whose half, 6, does not.
        side = round_up_to_multiple(side, int64_t(1) << level);
    }
    // The square is centred on the requested area. The upper bounds are derived from the lower
    // ones so that the side is exact even when halving it dropped a remainder.
    const int64_t cx = (x0 + x1) / 2, cy = (y0 + y1) / 2, half = side / 2;
    x0 = cx - half;
    y0 = cy - half;
    x1 = x0 + side;
    y1 = y0 + side;
    obstacles.resize(rules.size());
    obstacle_boxes.resize(rules.size());
}

void RoutingMesh::add_obstacles(const Layer& layer, const std::vector<Polygon>& polygons, ErrorHandler& error) {
    // The cells and buckets are computed once in build, so an obstacle added afterwards would be
    // in neither.
    if (built) return error.error("Obstacles may not be added to a mesh that is already built.");
    size_t index = 0;
    while (index < rules.size() && rules[index].layer != layer) ++index;
    if (index == rules.size())
        return error.error("Layer (" + std::to_string(layer.layer) + ", " + std::to_string(layer.datatype) +
                           ") is not a routing layer.");
    // A mesh whose construction failed has no per-rule lists.
    if (index >= obstacles.size()) return;
    const int64_t spacing = rules[index].spacing;
    for (const Polygon& polygon : polygons) {
        Polygon copy = polygon;
        const IntBox b = copy.bounds(error);
        if (error.failed()) return;
        // The box is widened by the spacing while the polygon keeps its true shape. Both lists
        // share one index, and polygons out of reach of the area are left out, so that index is
        // not the caller's.
        const IntBox grown = b.grown(spacing);
        if (!grown.meets(bounds())) continue;
        obstacles[index].push_back(std::move(copy));
        obstacle_boxes[index].push_back(grown);
    }
}

void RoutingMesh::add_target(int64_t x, int64_t y, ErrorHandler& error) {
    if (built) return error.error("Targets may not be added to a mesh that is already built.");
    // The limits are those of the widened square, with its edges included, not of the area first
    // requested.
    if (x < x0 || x > x1 || y < y0 || y > y1)
        return error.error("Routing target (" + format_g(to_user(x)) + ", " + format_g(to_user(y)) +
                           ") lies outside the routing bounds.");
    targets.push_back({x, y});
}

int64_t RoutingMesh::bucket_index(int64_t value, int64_t origin) const {
    // The wider type keeps the difference from overflowing for coordinates far apart.
    const __int128 offset = __int128(value) - origin;
    __int128 index = offset / bucket_size;
    if (offset % bucket_size != 0 && offset < 0) --index;
    if (index < 0) return 0;
    // Positions outside the grid fall into the edge buckets: with 4 buckets of size 10, an offset
    // of 57 gives 5 and is held at 3.
    if (index > bucket_grid_size - 1) return bucket_grid_size - 1;
    return int64_t(index);
}

void RoutingMesh::build(ErrorHandler& error) {
    if (built) return error.error("Mesh is already built.");
    built = true;
    // A mesh whose construction failed has nothing to build.
    if (obstacle_boxes.size() != rules.size()) return;

    size_t total = 0;
    for (const auto& boxes : obstacle_boxes) total += boxes.size();
    int32_t g = 64;
    const size_t thresholds[] = {4, 16, 64, 256, 1024, 4096};
    // The grid grows with the number of obstacles: 10 of them give 2 by 2 buckets, 4 or fewer need
    // no grid, and more than 4096 stay at 64 by 64.
    for (size_t i = 0; i < 6; ++i)
        if (total <= thresholds[i]) {
            g = int32_t(1) << i;
            break;
        }
    // Rounded up so that the buckets cover the whole side: 100 over 8 buckets gives 13, and 8
    // times 13 is 104.
    const int64_t b = (x1 - x0 + g - 1) / g;
    if (g > 1 && b > 0) {
        bucket_grid_size = g;
        bucket_size = b;
        // The buckets lie in one list, ordered by rule, then row, then column.
        buckets.assign(rules.size() * size_t(g) * size_t(g), {});
        for (size_t r = 0; r < rules.size(); ++r)
            for (size_t j = 0; j < obstacle_boxes[r].size(); ++j) {
                const IntBox& box = obstacle_boxes[r][j];
                const int64_t c0 = bucket_index(box.min[0], x0), c1 = bucket_index(box.max[0], x0);
                const int64_t r0 = bucket_index(box.min[1], y0), r1 = bucket_index(box.max[1], y0);
                for (int64_t row = r0; row <= r1; ++row)
                    for (int64_t column = c0; column <= c1; ++column)
                        buckets[r * size_t(g) * size_t(g) + size_t(row) * size_t(g) + size_t(column)].push_back(
                            int32_t(j));
            }
    }

    std::vector<std::vector<int32_t>> candidates(rules.size());
    // Rules of width 0 get no candidates, so their obstacles never cause a split, though they are
    // still filed in the buckets.
    for (size_t r = 0; r < rules.size(); ++r)
        if (rules[r].width != 0)
            for (size_t j = 0; j < obstacle_boxes[r].size(); ++j) candidates[r].push_back(int32_t(j));
    std::vector<int32_t> near_targets(targets.size());
    for (size_t t = 0; t < targets.size(); ++t) near_targets[t] = int32_t(t);
    subdivide(bounds(), 0, candidates, near_targets);
}

void RoutingMesh::subdivide(const IntBox& cell, int32_t level, const std::vector<std::vector<int32_t>>& candidates,
                            const std::vector<int32_t>& near_targets) {
    bool crossed = false;
    std::vector<std::vector<int32_t>> children(rules.size());
    for (size_t r = 0; r < candidates.size(); ++r)
        for (int32_t j : candidates[r]) {
            const IntBox& box = obstacle_boxes[r][size_t(j)];
            // Quarters receive just the obstacles that meet their parent, so the lists shrink on
            // the way down.
            if (!box.meets(cell)) continue;
            children[r].push_back(j);
            // A box that covers the whole cell is no reason to split, since its quarters would be
            // covered in the same way.
            if (!box.contains(cell)) crossed = true;
        }
    std::vector<int32_t> inside;
    for (int32_t t : near_targets) {
        const IntVec2& p = targets[size_t(t)];
        if (cell.contains(p)) inside.push_back(t);
    }
    const bool target = !inside.empty();
    const int64_t side = cell.max[0] - cell.min[0];
    // A side below 2 has no midpoint to split at: without it, a mesh whose rules all have width 0
    // (pitch 0) would split a target's cell without end.
    const bool split = (target || level < depth) && side / 2 >= mesh_pitch && side >= 2 && (target || crossed);
    // Cells without a target stop at the configured depth or when no box edge crosses them. A cell
    // with a target goes on past that depth until the pitch stops it: with pitch 10 a side of 26
    // is split, and the resulting 13 is not.
    if (!split) {
        cells.push_back({cell.min[0], cell.min[1], cell.max[0], cell.max[1], level, target});
        return;
    }
    // The side is even here thanks to the rounding in the constructor, so the midpoints are exact
    // and the quarters stay square.
    const int64_t mx = (cell.min[0] + cell.max[0]) / 2, my = (cell.min[1] + cell.max[1]) / 2;
    const IntBox quarters[4] = {{cell.min[0], cell.min[1], mx, my},
                                {mx, cell.min[1], cell.max[0], my},
                                {cell.min[0], my, mx, cell.max[1]},
                                {mx, my, cell.max[0], cell.max[1]}};
    for (const IntBox& quarter : quarters) subdivide(quarter, level + 1, children, inside);
}

std::vector<size_t> RoutingMesh::obstacles_meeting(size_t layer, const IntBox& box) const {
    std::vector<size_t> found;
    visit_boxes(layer, box, [&](size_t j) {
        // The stored boxes include the spacing, so an index found here marks an obstacle that may
        // be too close. The caller has to test its real shape.
        if (overlaps_strictly(obstacle_boxes[layer][j], box)) found.push_back(j);
        return false;
    });
    return found;
}

bool RoutingMesh::diagonal_clear(const RoutingTrack& track, int64_t extra_width) const {
    const size_t layer = size_t(track.layer);
    if (layer >= rules.size()) return false;
    const int64_t g = routing_grid();
    const double s = double(rules[layer].spacing), h = double(rules[layer].width / 2);
    // The vector (k, k) is k times the square root of 2 long, hence the division. With spacing 10
    // and grid 1 the reach of 12 needs k = 8.49, rounded up to 9.
    const int64_t k = round_up_to_grid((s + 2.0 * double(g)) / sqrt2, g);
    const int64_t n = round_up_to_grid((s + 2.0 * double(g) + h) / sqrt2 + double(extra_width) / 2.0, g);
    // The first vector runs along the track and the second across it. A kind other than rising is
    // treated as falling, and x must grow from start to end, or the additions below would shorten
    // the outline instead of extending it.
    const IntVec2 u = track.kind == TrackKind::rising ? IntVec2{1, 1} : IntVec2{1, -1};
    const IntVec2 p = track.kind == TrackKind::rising ? IntVec2{1, -1} : IntVec2{1, 1};
    const IntVec2 ku{k * u[0], k * u[1]}, np{n * p[0], n * p[1]};
    const IntVec2 start = track.start(), end = track.end();
    // The corners are listed around the rectangle so that its edges do not cross. It already
    // contains the spacing, so it is tested against the obstacles' true shapes.
    std::vector<IntVec2> outline{start - ku + np, end + ku + np, end + ku - np, start - ku - np};
    const IntBox b = bounds_of_points(outline);
    const std::vector<size_t> found = obstacles_meeting(layer, b);
    // Most of the work is avoided when no box is near, as the polygon is not even built.
    if (found.empty()) return true;
    const Polygon query = snapped_polygon(std::move(outline));
    for (size_t j : found)
        if (intersects(query, obstacles[layer][j])) return false;
    return true;
}

}  // namespace velt
