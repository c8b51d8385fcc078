/*
 * Works on routed polylines in integer coordinates: drops needless points, sorts runs by angle and
 * measures length without rounding. Diagonal extent is kept apart from axis length, so a caller
 * multiplies by the square root of 2 once, after summing. The comparisons below go field by field
 * to give keys and channel lines a repeatable sort order.
 */
#include "routing/electrical/route_geometry.h"

#include <cstdlib>

#include "geometry/exact.h"

namespace velt {

namespace electrical {

void remove_collinear_points(std::vector<IntVec2>& points) {
    for (bool removed = true; removed && points.size() > 2;) {
        removed = false;
        for (size_t i = 1; i + 1 < points.size();) {
            const IntVec2 &p = points[i - 1], &m = points[i], &n = points[i + 1];
            // After an erase i stays put, so the next point is tested against the same
            // predecessor. In (0,0), (5,0), (9,0), (9,4) the point (5,0) goes and (9,0) stays. A
            // removal can also make an earlier point redundant, hence the repeated passes.
            if (m == p || m == n || cross_product_exact(m - p, n - m).is_zero()) {
                points.erase(points.begin() + std::ptrdiff_t(i));
                removed = true;
            } else {
                ++i;
            }
        }
    }
    // The passes stop at two points, which may still coincide: (0,0), (5,0), (0,0) shrinks to two
    // equal points and ends here as one.
    if (points.size() < 2) return;
    size_t kept = 1;
    for (size_t i = 1; i < points.size(); ++i)
        if (points[i] != points[kept - 1]) points[kept++] = points[i];
    points.resize(kept);
}


int run_class(const IntVec2& a, const IntVec2& b) {
    const int64_t dx = b[0] - a[0], dy = b[1] - a[1];
    if (dy == 0) return 0;
    if (dx == 0) return 1;
    if (dx == dy) return 2;
    if (dx == -dy) return 3;
    return 4;
}

}  // namespace electrical

std::pair<int64_t, int64_t> route_length_parts(const std::vector<IntVec2>& points) {
    int64_t axis = 0, diagonal = 0;
    for (size_t i = 1; i < points.size(); ++i) {
        const int64_t dx = points[i][0] - points[i - 1][0], dy = points[i][1] - points[i - 1][1];
        // The points (0,0), (3,0), (7,4) give an axis part of 3 and a diagonal part of 4.
        if (dx == 0 || dy == 0)
            axis += std::llabs(dx) + std::llabs(dy);
        else
            diagonal += std::llabs(dx);
    }
    return {axis, diagonal};
}

bool dot_nonnegative(const IntVec2& a, const IntVec2& b) {
    return exact_add(exact_product(a[0], b[0]), exact_product(a[1], b[1])).sign() >= 0;
}

namespace {

template <class T>
int three_way(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

int compare_continuation_keys(const ContinuationKey& a, const ContinuationKey& b) {
    if (int c = three_way(a.y, b.y)) return c;
    if (int c = three_way(a.kind, b.kind)) return c;
    return three_way(a.layer, b.layer);
}

bool channel_line_before(const ChannelLine& a, const ChannelLine& b) {
    if (a.layer != b.layer) return a.layer < b.layer;
    if (a.kind != b.kind) return uint64_t(a.kind) < uint64_t(b.kind);
    if (a.coordinate != b.coordinate) return a.coordinate < b.coordinate;
    const bool horizontal = a.kind == TrackKind::horizontal;
    const int64_t a_low = horizontal ? a.y0 : a.x0, b_low = horizontal ? b.y0 : b.x0;
    if (a_low != b_low) return a_low < b_low;
    const int64_t a_high = horizontal ? a.y1 : a.x1, b_high = horizontal ? b.y1 : b.x1;
    if (a_high != b_high) return a_high < b_high;
    return (horizontal ? a.x0 : a.y0) < (horizontal ? b.x0 : b.y0);
}

}  // namespace velt
