// The outline of a path of horizontal and vertical segments, made directly.
//
// For such a path the general construction (path_queries.cpp, path_sampling.cpp) reduces to a few
// integer points, which are reproduced here exactly:
// - each edge (right edge at minus half the width, left edge at plus half) starts at the first
//   corner moved sideways by half the width along the first segment's left normal;
// - at each inner corner the edge meets the next segment: when the two sideways points of the
//   corner (along the normals before and after it) lie within the tolerance of each other (always
//   at a straight corner), the edge goes on from the later one; otherwise from the point where the
//   two sideways lines cross, the corner moved by half the width along both normals;
// - a point within the tolerance of the edge's last kept point is dropped;
// - the ring is the right edge, the end cap (the two last sideways points, moved along the last
//   segment by its extension when it has one, rounded to the grid as caps are), the left edge
//   backwards without its first point and the start cap without its last point; then repeated
//   points are dropped and the ring is turned counterclockwise, or made empty when it has no area.
// Under the limits below every floating value the general construction forms is an integer, or
// lies within a quarter unit of the integer it rounds to, and every point of an edge it snaps is
// already on the grid, so it gives these points. Its bevel rule is asked once: it leaves right angles
// unbevelled under the layout join limit, and a turn back (which it bevels) is left to it.
#include "geometry/path_rectilinear.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "core/config.h"
#include "geometry/exact.h"
#include "geometry/path.h"
#include "geometry/primitives.h"

namespace velt {

namespace {

// Coordinates, half width and extensions within these keep every value the general construction
// forms below 2^47 in magnitude, and the rounding error of each of its few operations below 2^-6.
constexpr int64_t coordinate_limit = int64_t(1) << 45;
constexpr int64_t width_limit = int64_t(1) << 44;
constexpr int64_t extension_limit = int64_t(1) << 44;
// Below this the squared tolerance is exact in a double, so the general construction's squared
// distances (exact below 2^53, and far above the tolerance beyond) compare as integers do.
constexpr int64_t tolerance_limit = int64_t(1) << 26;
// Points of scratch storage a thread keeps between outlines.
constexpr size_t kept_points = 4096;

__extension__ typedef __int128 int128_t;

int128_t squared_gap(const IntVec2& a, const IntVec2& b) {
    const int128_t dx = int128_t(a[0]) - b[0], dy = int128_t(a[1]) - b[1];
    return dx * dx + dy * dy;
}

// Whether the layout join limit leaves a right angle unbevelled: the general rule bevels where the
// limit is below the tangent of half the turn, and every right angle turns by the same atan2 of a
// number over a zero.
bool right_angles_unbevelled() {
    static const bool unbevelled = !(Path::layout_join_limit < std::tan(std::fabs(std::atan2(1.0, 0.0)) / 2.0));
    return unbevelled;
}

// The extension of a cap given as `fraction` of the width, when it is a whole multiple of the grid
// that the fraction names exactly (the fraction is that multiple over the width, as a double).
bool cap_extension(double fraction, int64_t width, int64_t grid, int64_t& extension) {
    if (!(std::fabs(fraction) * double(width) <= double(extension_limit))) return false;
    extension = std::llround(fraction * double(width));
    return double(extension) / double(width) == fraction && extension % grid == 0;
}

IntVec2 moved(const IntVec2& p, const IntVec2& direction, int64_t distance) {
    return {p[0] + direction[0] * distance, p[1] + direction[1] * distance};
}

IntVec2 left_normal(const IntVec2& direction) { return {-direction[1], direction[0]}; }

}  // namespace

bool rectilinear_path_outline(const std::vector<IntVec2>& points, int64_t width, const RealVec2& caps,
                              std::vector<IntVec2>& outline) {
    const int64_t grid = config.grid.load();
    const int64_t tolerance = config.tolerance.load();
    if (grid <= 0 || width <= 0 || width > width_limit || width % 2 != 0 || (width / 2) % grid != 0) return false;
    if (tolerance <= -tolerance_limit || tolerance >= tolerance_limit || !right_angles_unbevelled()) return false;
    int64_t begin, end;
    if (!cap_extension(caps[0], width, grid, begin) || !cap_extension(caps[1], width, grid, end)) return false;

    // The path snaps its origin to half the grid (of an odd grid too); the rest stays as given.
    const int64_t half_grid = grid / 2;
    if (points.empty() || snap_to_step(points[0][0], half_grid) != points[0][0] ||
        snap_to_step(points[0][1], half_grid) != points[0][1])
        return false;
    // The corners as the path keeps them: without repeats and without a closing point.
    thread_local std::vector<IntVec2> corners, directions, left;
    // The thread keeps room for common paths only.
    struct Release {
        ~Release() {
            for (std::vector<IntVec2>* v : {&corners, &directions, &left})
                if (v->capacity() > kept_points) std::vector<IntVec2>().swap(*v);
        }
    } release;
    corners.assign(points.begin(), points.end());
    remove_repeated_points(corners);
    const size_t n = corners.size();
    if (n < 2) return false;
    for (const IntVec2& p : corners)
        if (p[0] < -coordinate_limit || p[0] > coordinate_limit || p[1] < -coordinate_limit ||
            p[1] > coordinate_limit || p[0] % grid != 0 || p[1] % grid != 0)
            return false;
    // Unit directions of the segments; none oblique, none turning back.
    directions.clear();
    for (size_t k = 0; k + 1 < n; ++k) {
        const int64_t dx = corners[k + 1][0] - corners[k][0], dy = corners[k + 1][1] - corners[k][1];
        if (dx != 0 && dy != 0) return false;
        const IntVec2 d{(dx > 0) - (dx < 0), (dy > 0) - (dy < 0)};
        if (k > 0 && d[0] == -directions.back()[0] && d[1] == -directions.back()[1]) return false;
        directions.push_back(d);
    }

    const int64_t half = width / 2;
    const int128_t tolerance2 = int128_t(tolerance) * tolerance;
    // One edge, `side` +1 for the left, -1 for the right.
    auto edge = [&](int64_t side, std::vector<IntVec2>& out) {
        out.push_back(moved(corners[0], left_normal(directions[0]), side * half));
        for (size_t i = 1; i + 1 < n; ++i) {
            const IntVec2 before = left_normal(directions[i - 1]), after = left_normal(directions[i]);
            IntVec2 p = moved(corners[i], after, side * half);
            if (squared_gap(moved(corners[i], before, side * half), p) > tolerance2)
                p = moved(p, before, side * half);
            if (!(squared_gap(p, out.back()) < tolerance2)) out.push_back(p);
        }
    };
    left.clear();
    edge(1, left);
    outline.clear();
    edge(-1, outline);
    // A cap from the sideways point `first` to `second`, moved along `direction` by `extension`,
    // rounded to the grid as the general construction rounds caps (an odd grid moves a negative
    // coordinate just above a multiple, and 1 moves every negative coordinate).
    thread_local Ring cap;
    auto make_cap = [&](const IntVec2& first, const IntVec2& second, const IntVec2& direction, int64_t extension) {
        cap.clear();
        cap.push_back(first);
        if (extension != 0) {
            cap.push_back(moved(first, direction, extension));
            cap.push_back(moved(second, direction, extension));
        }
        cap.push_back(second);
        snap_ring(cap, grid);
        remove_repeated_points(cap);
    };
    const IntVec2& last_direction = directions.back();
    const IntVec2 last_normal = left_normal(last_direction);
    make_cap(moved(corners[n - 1], last_normal, -half), moved(corners[n - 1], last_normal, half), last_direction,
             end);
    outline.insert(outline.end(), cap.begin(), cap.end());
    for (size_t k = left.size(); k-- > 1;) outline.push_back(left[k]);
    const IntVec2 first_normal = left_normal(directions[0]);
    make_cap(moved(corners[0], first_normal, half), moved(corners[0], first_normal, -half), directions[0], -begin);
    if (!cap.empty()) outline.insert(outline.end(), cap.begin(), cap.end() - 1);
    remove_repeated_points(outline);
    const int sign = polygon_area_sign(outline);
    if (sign == 0)
        outline.clear();
    else if (sign < 0)
        std::reverse(outline.begin(), outline.end());
    return true;
}

}  // namespace velt
