#include "routing/electrical/routing_track.h"

#include <algorithm>
#include <cmath>

#include "core/config.h"
#include "geometry/polygon_boolean.h"
#include "geometry/polygon_intersection.h"
#include "geometry/primitives.h"

namespace velt {

namespace {

// A double as a 64-bit integer, saturated at the ends of the range (not-a-number gives 0).
int64_t saturated_integer(double value) {
    if (!(value == value)) return 0;
    if (value >= 9.2233720368547758e18) return INT64_MAX;
    if (value <= -9.2233720368547758e18) return INT64_MIN;
    return int64_t(value);
}

}  // namespace

int64_t round_up_to_grid(double v, int64_t grid) {
    if (grid <= 1) return saturated_integer(std::ceil(v));
    const double g = double(grid);
    return saturated_integer(g * std::ceil(v / g));
}

int64_t routing_grid() { return config.grid; }

Polygon box_polygon(const MeshBox& box) {
    return Polygon(Ring{{box.x0, box.y0}, {box.x1, box.y0}, {box.x1, box.y1}, {box.x0, box.y1}});
}

Polygon snapped_polygon(std::vector<IntVec2> points) {
    snap_ring(points, routing_grid());
    remove_repeated_points(points);
    return Polygon(std::move(points));
}

Polygon snapped_polygon(const Polygon& polygon) {
    Polygon copy = polygon;
    const int64_t grid = routing_grid();
    snap_ring(copy.vertices, grid);
    remove_repeated_points(copy.vertices);
    for (Ring& hole : copy.holes) {
        snap_ring(hole, grid);
        remove_repeated_points(hole);
    }
    copy.clear_caches();
    return copy;
}

IntVec2 RoutingTrack::start() const {
    switch (kind) {
        case TrackKind::horizontal: return {x0, coordinate};
        case TrackKind::vertical: return {coordinate, y0};
        case TrackKind::rising: return {x0, y0};
        case TrackKind::falling: return {x0, y1};
    }
    return {x0, y0};
}

IntVec2 RoutingTrack::end() const {
    switch (kind) {
        case TrackKind::horizontal: return {x1, coordinate};
        case TrackKind::vertical: return {coordinate, y1};
        case TrackKind::rising: return {x1, y1};
        case TrackKind::falling: return {x1, y0};
    }
    return {x1, y1};
}

bool RoutingTrack::join_point(const std::vector<Polygon>& conductor, const IntVec2& reference, IntVec2& point) const {
    if (is_diagonal(kind)) return false;
    const size_t axis = kind == TrackKind::horizontal ? 0 : 1;
    const MeshBox own = box();
    const std::vector<Polygon> rectangle{box_polygon(own)};
    bool found = false;
    int64_t best = 0, best_lo = 0, best_hi = 0;
    for (const Polygon& polygon : conductor) {
        const IntBox b = bounds_of_points(polygon.vertices);
        if (!own.meets_strictly({b.min[0], b.min[1], b.max[0], b.max[1]})) continue;
        for (const Polygon& piece : boolean(rectangle, {polygon}, 1)) {
            const IntBox pb = bounds_of_points(piece.vertices);
            const int64_t lo = pb.min[axis], hi = pb.max[axis], r = reference[axis];
            const int64_t distance = r < lo ? lo - r : (r > hi ? r - hi : 0);
            if (found && distance >= best) continue;
            found = true;
            best = distance;
            best_lo = lo;
            best_hi = hi;
        }
    }
    if (!found) return false;
    const int64_t middle = (best_lo + best_hi) / 2;
    point = axis == 0 ? IntVec2{middle, coordinate} : IntVec2{coordinate, middle};
    return true;
}

std::vector<IntVec2> segment_outline(const IntVec2& start, const IntVec2& end, int64_t a) {
    if (start[0] == end[0] || start[1] == end[1]) {
        const int64_t lx = std::min(start[0], end[0]) - a, hx = std::max(start[0], end[0]) + a;
        const int64_t ly = std::min(start[1], end[1]) - a, hy = std::max(start[1], end[1]) + a;
        return {{lx, ly}, {hx, ly}, {hx, hy}, {lx, hy}};
    }
    const int64_t d = saturated_integer(std::ceil(double(a) / sqrt2));
    const IntVec2 u{end[0] > start[0] ? d : -d, end[1] > start[1] ? d : -d};
    const IntVec2 n{u[1], -u[0]};
    return {start - u + n, end + u + n, end + u - n, start - u - n};
}

std::vector<IntVec2> RoutingTrack::outline(int64_t a) const {
    if (is_diagonal(kind)) return segment_outline(start(), end(), a);
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

bool RoutingTrack::band_meets_box(int64_t a, const MeshBox& b) const {
    if (!is_diagonal(kind)) return box().meets_strictly(b);
    const int64_t g = routing_grid();
    const int64_t e = round_up_to_grid(double(a) / sqrt2, g);
    const int64_t reach = round_up_to_grid(double(a) * sqrt2, g);
    if (!box().grown(e).meets_strictly(b)) return false;
    const IntVec2 s = start(), t = end();
    if (kind == TrackKind::rising)
        return coordinate - reach < b.x1 - b.y0 && b.x0 - b.y1 < coordinate + reach &&
               s[0] + s[1] < b.x1 + b.y1 && b.x0 + b.y0 < t[0] + t[1];
    return coordinate - reach < b.x1 + b.y1 && b.x0 + b.y0 < coordinate + reach && s[0] - s[1] < b.x1 - b.y0 &&
           b.x0 - b.y1 < t[0] - t[1];
}

bool MetalPiece::touches(const std::vector<IntVec2>& outline) const {
    if (polygons.empty()) return true;
    const Polygon query = snapped_polygon(outline);
    for (const Polygon& polygon : polygons)
        if (intersects(query, polygon)) return true;
    return false;
}

}  // namespace velt
