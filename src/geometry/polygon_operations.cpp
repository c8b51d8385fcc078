/*
 * Edits and queries integer polygons made of an exterior ring and hole rings: drops collinear
 * points, settles orientation, rounds corners, tests points and lists edges. Collinearity and the
 * zero tests on area are decided exactly, while corner rounding works in doubles and rounds back
 * to integer points. Filleting a polygon with holes goes on through normalize, which cuts the
 * holes out of the exterior with a boolean difference and can fail, so the old rings are held
 * until it succeeds. The area and the hole boxes are cached in a block reached through the holes,
 * and they hold only for the rings they were computed from.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/config.h"
#include "geometry/polygon.h"
#include "geometry/polygon_boolean.h"
#include "geometry/primitives.h"

namespace velt {

namespace {
using std::numbers::pi;

// Orientation of a ring made counter-clockwise (exterior) or clockwise (hole).
void orient(Ring& ring, bool counter_clockwise) {
    ExactValue a = exact_polygon_area(ring);
    if (a.is_zero()) return;
    if (a.negative == counter_clockwise) std::reverse(ring.begin(), ring.end());
}
}  // namespace

// Compares the two halves of the cross product, so a repeated point and a path that turns straight
// back count as collinear too.
bool is_collinear(const IntVec2& a, const IntVec2& b, const IntVec2& c) {
    IntVec2 ab = b - a;
    IntVec2 bc = c - b;
    return exact_product(ab[0], bc[1]) == exact_product(ab[1], bc[0]);
}

// Each point is tested against the last kept point, not its direct predecessor, so a whole run
// collapses in one pass: (0,0), (2,0), (5,0), (9,0), (9,9) loses its second and third points.
// Rings of three points or fewer stay as they are.
uint64_t remove_collinear_points(Ring& ring) {
    size_t n = ring.size();
    if (n <= 3) return 0;
    Ring kept;
    kept.reserve(n);
    kept.push_back(ring[0]);
    for (size_t i = 1; i + 1 < n; ++i)
        if (!is_collinear(kept.back(), ring[i], ring[i + 1])) kept.push_back(ring[i]);
    kept.push_back(ring[n - 1]);
    uint64_t removed = n - kept.size();
    // The loop cannot judge the first and last points, whose neighbours lie across the seam. The
    // last goes first, because dropping it changes the predecessor of the first. Neither test runs
    // on three kept points or fewer, so this step leaves at least a triangle; a ring wholly in
    // line may already be down to two points.
    if (removed == 0 || kept.size() > 3) {
        size_t m = kept.size();
        if (is_collinear(kept[m - 2], kept[m - 1], kept[0])) {
            kept.pop_back();
            ++removed;
        }
        if (kept.size() > 3) {
            m = kept.size();
            if (is_collinear(kept[m - 1], kept[0], kept[1])) {
                kept.erase(kept.begin());
                ++removed;
            }
        }
    }
    ring = std::move(kept);
    return removed;
}

uint64_t Polygon::remove_collinear() {
    uint64_t removed = remove_collinear_points(vertices);
    for (Ring& hole : holes) removed += remove_collinear_points(hole);
    if (removed) clear_caches();
    return removed;
}

bool Polygon::holes_within_exterior() const {
    if (holes.empty()) return true;
    std::vector<Polygon> outer(1), hole_polygons;
    outer[0].vertices = vertices;
    hole_polygons.reserve(holes.size());
    for (const Ring& hole : holes) {
        Polygon polygon;
        polygon.vertices = hole;
        hole_polygons.push_back(std::move(polygon));
    }
    // Whatever part of a hole the exterior does not cover survives the difference, so an empty
    // result means that no hole sticks out.
    return boolean(hole_polygons, outer, BooleanDifference).empty();
}

bool Polygon::normalize() {
    // A polygon without holes and without its out-of-line part keeps no area: the orientation
    // alone is needed, and its sign is found without the exact sum wherever that is certain.
    if (holes.empty() && holes.extras() == nullptr) {
        const int sign = polygon_area_sign(vertices);
        if (sign == 0) return false;
        if (sign < 0) std::reverse(vertices.begin(), vertices.end());
        return true;
    }
    ExactValue a = exact_polygon_area(vertices);
    if (a.is_zero()) return false;
    if (a.negative) std::reverse(vertices.begin(), vertices.end());
    if (holes.empty()) {
        // Clearing has to come before the store below, or the fresh area would be lost with the
        // old values.
        clear_caches();
        // The area just computed is kept only where the caches are already held: a new polygon
        // without holes stays without its out-of-line part until a measure is asked for.
        if (PolygonExtras* block = holes.extras())
            PolygonExtras::store(block->area_state, [&] { block->area = ExactValue{a.magnitude, false}; });
        return true;
    }
    std::vector<Polygon> hole_polygons;
    hole_polygons.reserve(holes.size());
    // Each hole becomes a polygon without holes, so the recursion is one level deep. The rings are
    // moved out here: from this point on, a false return leaves the polygon without its holes, and
    // a caller that wants them back must hold a copy.
    for (Ring& hole : holes) {
        Polygon temporary;
        temporary.vertices = std::move(hole);
        temporary.snap_to_grid();
        if (!temporary.normalize()) {
            holes.clear();
            clear_caches();
            return false;
        }
        hole_polygons.push_back(std::move(temporary));
    }
    holes.clear();
    clear_caches();
    Polygon outer;
    outer.vertices = vertices;
    outer.snap_to_grid();
    std::vector<Polygon> outers;
    outers.push_back(std::move(outer));
    std::vector<Polygon> result = boolean(outers, hole_polygons, BooleanDifference);
    // No piece means the holes swallowed the exterior, several mean they cut it apart; one polygon
    // can hold neither.
    if (result.size() != 1) return false;
    vertices.swap(result[0].vertices);
    holes.swap(result[0].holes);
    orient(vertices, true);
    for (Ring& hole : holes) orient(hole, false);
    clear_caches();
    return true;
}

void fillet_ring(Ring& ring, double radius) {
    remove_collinear_points(ring);
    size_t n = ring.size();
    if (n <= 2) return;
    const double t = static_cast<double>(config.tolerance);
    Ring output;
    output.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const IntVec2& V = ring[i];
        const IntVec2& U = ring[i == 0 ? n - 1 : i - 1];
        const IntVec2& W = ring[i + 1 == n ? 0 : i + 1];
        double inx = double(V[0]) - double(U[0]), iny = double(V[1]) - double(U[1]);
        double outx = double(W[0]) - double(V[0]), outy = double(W[1]) - double(V[1]);
        double lin = std::sqrt(inx * inx + iny * iny);
        double lout = std::sqrt(outx * outx + outy * outy);
        // An edge shorter than twice the tolerance leaves no room for an arc, so the corner stays
        // sharp.
        if (2 * t > lin || 2 * t > lout) {
            output.push_back(V);
            continue;
        }
        double e1x = inx / lin, e1y = iny / lin, e2x = outx / lout, e2y = outy / lout;
        double c = e1x * e2x + e1y * e2y;
        // The cosine is near 1 for a straight run and near -1 for a reversal; the tangent and the
        // divisions below would break down at one or the other.
        if (1 - std::fabs(c) < 1e-10) {
            output.push_back(V);
            continue;
        }
        double theta = std::acos(c);
        // An arc of radius r touches both edges at k * r from the corner. That length is held to
        // half of each edge, so arcs at neighbouring corners cannot overlap. For a right angle k
        // is 1: radius 4 between edges of 10 and 6 passes the first limit of 5 and is cut to 3 by
        // the second.
        double k = std::tan(theta / 2);
        double rho = radius;
        double L = k * radius;
        if (lin / 2 < L) {
            rho = (lin / 2) / k;
            L = lin / 2;
        }
        if (lout / 2 < L) rho = (lout / 2) / k;
        if (rho < t) {
            output.push_back(V);
            continue;
        }
        double dx = e2x - e1x, dy = e2y - e1y;
        // The norm equals the sine of the turn, which gives (mx, my) the length 1 / cos(theta /
        // 2), the distance from corner to arc centre for a unit radius.
        double norm = std::sqrt(dx * dx + dy * dy) * std::cos(theta / 2);
        double mx = dx / norm, my = dy / norm;
        double zx = rho * mx + double(V[0]), zy = rho * my + double(V[1]);
        // Angles of the two tangent points seen from the centre. Turning from (1,0) to (0,1) gives
        // m = (-1,1), phi0 = -pi/2 and phi1 = 0, a quarter arc.
        double phi0 = std::atan2(-k * e1y - my, -k * e1x - mx);
        double phi1 = std::atan2(k * e2y - my, k * e2x - mx);
        // Brings the sweep into the range -pi to pi, so that the arc takes the short way round.
        if (phi1 - phi0 > pi)
            phi1 -= 2 * pi;
        else if (phi1 - phi0 < -pi)
            phi1 += 2 * pi;
        double delta = phi1 - phi0;
        // At least two points, so both tangent points are emitted and count - 1 is never zero
        // below.
        uint64_t count = std::max<uint64_t>(2, arc_segment_count(delta, rho));
        count = std::min<uint64_t>(count, uint64_t(1) << 20);
        for (uint64_t j = 0; j < count; ++j) {
            double phi = double(j) * delta / double(count - 1) + phi0;
            output.push_back({round_to_int64(std::cos(phi) * rho + zx), round_to_int64(std::sin(phi) * rho + zy)});
        }
    }
    // Arcs that each use up half of a shared edge meet at its midpoint and emit it twice.
    remove_repeated_points(output);
    ring = std::move(output);
}

void Polygon::fillet(int64_t radius, ErrorHandler& error) {
    if (radius <= 0) return;
    Ring saved_exterior = vertices;
    fillet_ring(vertices, static_cast<double>(radius));
    if (!holes.empty()) {
        std::vector<Ring> saved_holes = holes;
        for (Ring& hole : holes) fillet_ring(hole, static_cast<double>(radius));
        // A failed normalize may already have dropped the holes and reversed the exterior, so both
        // are put back from the copies.
        if (!normalize()) {
            vertices = std::move(saved_exterior);
            holes = std::move(saved_holes);
            clear_caches();
            error.warning("Fillet radius invalidated polygon holes; polygon unchanged.");
            return;
        }
    }
    snap_to_grid();
}

std::vector<IntBox> Polygon::bounds_of_holes() {
    if (holes.empty()) return {};
    PolygonExtras& extras = holes.ensure();
    // The size check rejects boxes stored for a different number of holes.
    if (PolygonExtras::complete(extras.hole_bounds_state) && extras.hole_bounds.size() == holes.size())
        return extras.hole_bounds;
    std::vector<IntBox> result;
    result.reserve(holes.size());
    for (const Ring& hole : holes) result.push_back(bounds_of_points(hole));
    PolygonExtras::store(extras.hole_bounds_state, [&] { extras.hole_bounds = result; });
    return result;
}

namespace {
bool box_contains(const IntBox& box, const IntVec2& p) {
    return p[0] >= box.min[0] && p[0] <= box.max[0] && p[1] >= box.min[1] && p[1] <= box.max[1];
}
}  // namespace

bool Polygon::in_hole(const IntVec2& point, ErrorHandler&) {
    if (holes.empty()) return false;
    PolygonExtras& extras = holes.ensure();
    const bool cached =
        PolygonExtras::complete(extras.hole_bounds_state) && extras.hole_bounds.size() == holes.size();
    // Owns the boxes when the cache cannot be used; otherwise it stays empty and the cached ones
    // are read in place without a copy.
    const std::vector<IntBox> computed = cached ? std::vector<IntBox>() : bounds_of_holes();
    const std::vector<IntBox>& boxes = cached ? extras.hole_bounds : computed;
    for (size_t i = 0; i < holes.size(); ++i)
        if (box_contains(boxes[i], point) && point_in_polygon(point, holes[i])) return true;
    return false;
}

bool Polygon::contains_point(const IntVec2& point, bool exterior_only, ErrorHandler& error) {
    // The cheap box test comes first and spares distant points the walk round the ring.
    if (!box_contains(bounds(error), point) || !point_in_polygon(point, vertices)) return false;
    if (exterior_only) return true;
    return !in_hole(point, error);
}

void ring_corner_edges(const Ring& ring, bool merge, std::vector<Segment>& output, double corner_angle) {
    size_t n = ring.size();
    if (n < 2) return;
    // Compared with the cosine of the turn at a vertex. Without an angle the value 2 exceeds any
    // cosine, so every vertex counts as a corner.
    double threshold = corner_angle > 0 ? std::cos(corner_angle / 180.0 * pi) : 2.0;
    auto unit = [](const IntVec2& v) {
        double x = double(v[0]), y = double(v[1]);
        double length = std::sqrt(x * x + y * y);
        if (length < 1e-16) return RealVec2{x, y};
        return RealVec2{x / length, y / length};
    };
    // Per vertex: 1 for a corner that turns by at least the angle, -1 for a gentler turn, 0 for a
    // point merged away. At 30 degrees the threshold is about 0.866, so a right angle (cosine 0)
    // gets 1 and a 10 degree turn (0.985) gets -1.
    std::vector<int> marks(n, 0);
    IntVec2 previous = ring[n - 1] - ring[n - 2];
    RealVec2 previous_unit = unit(previous);
    for (size_t step = 0; step < n; ++step) {
        size_t f = step == 0 ? n - 1 : step - 1;
        size_t next = f + 1 == n ? 0 : f + 1;
        IntVec2 current = ring[next] - ring[f];
        RealVec2 current_unit = unit(current);
        double d = previous_unit[0] * current_unit[0] + previous_unit[1] * current_unit[1];
        int mark = threshold >= d ? 1 : -1;
        if (merge && cross_product_exact(previous, current).is_zero()) mark = 0;
        marks[f] = mark;
        previous = current;
        previous_unit = current_unit;
    }
    size_t r = n;
    for (size_t i = 0; i < n; ++i)
        if (marks[i] != 0) {
            r = i;
            break;
        }
    // Every point was merged away, and the walk below would never find a vertex to stop at.
    if (r == n) return;
    size_t current = r;
    // Walks once round from one unmerged vertex to the next, passing over zeros, so an edge split
    // by collinear points comes out as one segment. A segment is emitted only between two corners;
    // a gentle turn at either end suppresses it.
    while (true) {
        size_t s = current;
        do {
            s = s + 1 == n ? 0 : s + 1;
        } while (marks[s] == 0);
        if (marks[current] == 1 && marks[s] == 1) output.push_back({ring[current], ring[s]});
        current = s;
        if (s == r) break;
    }
}

std::vector<Segment> Polygon::edges(bool merge, double corner_angle) const {
    std::vector<Segment> result;
    size_t total = vertices.size();
    for (const Ring& hole : holes) total += hole.size();
    result.reserve(total);
    if (merge || corner_angle > 0) {
        ring_corner_edges(vertices, merge, result, corner_angle);
        for (const Ring& hole : holes) ring_corner_edges(hole, merge, result, corner_angle);
        return result;
    }
    // Segment i ends at point i, so the closing edge of each ring comes first.
    auto add_ring = [&](const Ring& ring) {
        for (size_t i = 0; i < ring.size(); ++i)
            result.push_back({ring[i == 0 ? ring.size() - 1 : i - 1], ring[i]});
    };
    add_ring(vertices);
    for (const Ring& hole : holes) add_ring(hole);
    return result;
}

}  // namespace velt
