// Trial reshapes of built routes and the searches that size them: grid snapping, waypoints from
// corner polylines, the insert polylines in user units, the secant search of insert sizes, the box
// and polyline tests of swept areas and the u-shift of a route's U-turn.
#include <algorithm>
#include <cmath>

#include "core/config.h"
#include "core/units.h"
#include "routing/matching/splice_matching.h"

namespace velt {

namespace {

// Builds trial shapes of a route as user-unit polylines and searches for the size at which a
// measured value meets its target. The insert builders and the grid snap only compute points,
// while the searches call a trial function that may change the route, so the route stays as the
// last trial left it. u_shift joins these parts: it picks a U-turn from the straight runs, tests
// the area the shift would sweep, lets the search reroute through snapped waypoints, and restores
// the route when the search misses.
double user_grid() { return to_user(config.grid.load()); }

IntVec2 database_point(const RealVec2& p) {
    return {static_cast<int64_t>(std::llround(to_database(p[0]))), static_cast<int64_t>(std::llround(to_database(p[1])))};
}

Polyline user_polyline(const std::vector<IntVec2>& corners) {
    Polyline points;
    points.reserve(corners.size());
    for (const IntVec2& p : corners) points.push_back({to_user(p[0]), to_user(p[1])});
    return points;
}

}  // namespace

// A grid of zero or less returns the points unchanged, which also avoids the division by zero.
// With a grid of 0.5, a coordinate of 1.25 is 2.5 steps, rounds to 2 and becomes 1.0.
Polyline snap_to_grid(const Polyline& points) {
    const double g = user_grid();
    Polyline snapped = points;
    if (!(g > 0)) return snapped;
    for (RealVec2& p : snapped) {
        p[0] = g * std::rint(p[0] / g);
        p[1] = g * std::rint(p[1] / g);
    }
    return snapped;
}

// Corners and end points are left out: (0, 0), (100, 0), (100, 10) with a minimum of 20 gives only
// (50, 0), as the second segment is too short.
Polyline route_waypoints(const Polyline& polyline, double min_length) {
    Polyline midpoints;
    for (size_t i = 1; i < polyline.size(); ++i) {
        const RealVec2& a = polyline[i - 1];
        const RealVec2& b = polyline[i];
        if (norm(b - a) >= min_length) midpoints.push_back({(a[0] + b[0]) / 2, (a[1] + b[1]) / 2});
    }
    return snap_to_grid(midpoints);
}

Polyline trombone_polyline(const RealVec2& from, const RealVec2& to, int32_t axis, int64_t count, double center,
                           double width, double depth, double gap) {
    return user_polyline(
        trombone_corners(database_point(from), database_point(to), axis, count, center, width, depth, gap));
}

Polyline staircase_polyline(const RealVec2& from, const RealVec2& to, int32_t axis, double center, double width,
                            double depth) {
    return user_polyline(staircase_corners(database_point(from), database_point(to), axis, center, width, depth));
}

// Gives six waypoints without the end points: two on the line between the ends, on either side of
// the bump, two at its feet and two on its raised top. For ends at 0 and 200, center 100 and width
// 60, m is 42 and q is 8, so they lie at 29, 58, 92, 108, 142 and 171. The feet stay between the
// ends only if center is more than width / 2 + 12 from both.
Polyline bump_polyline(const RealVec2& from, const RealVec2& to, int32_t axis, double center, double width,
                       double depth) {
    const size_t along = axis == 1 ? 1 : 0;
    const size_t across = 1 - along;
    const double e = from[along], f = to[along];
    const double g = from[across], h = to[across];
    const double sigma = e < f ? 1.0 : -1.0;
    // Follows the sloping line between the ends, so the lift adds to any offset they have; ends at
    // one coordinate would divide by zero and use the start level.
    auto level = [&](double u) { return std::fabs(f - e) < 1e-9 ? g : g + (u - e) * (h - g) / (f - e); };
    const double m = (width / 2 + 12) * sigma;
    // The floor of 5 keeps the two top points apart and in travel order for widths below 54.
    const double q = std::max(width / 2 - 22, 5.0) * sigma;
    const double u[6] = {(center - m + e) / 2, center - m, center - q, center + q, center + m, (center + m + f) / 2};
    const double lift[6] = {0, 0, depth, depth, 0, 0};
    Polyline points;
    points.reserve(6);
    for (int i = 0; i < 6; ++i) {
        RealVec2 p{};
        p[along] = u[i];
        p[across] = level(u[i]) + lift[i];
        points.push_back(p);
    }
    return points;
}

std::vector<double> centers_from_middle(double lo, double hi, int steps) {
    std::vector<double> centers;
    for (int i = 0; i < steps; ++i) centers.push_back(lo + i * (hi - lo) / steps);
    // Added as given, so the last centre carries no rounding from the steps, and zero steps still
    // yield one centre.
    centers.push_back(hi);
    const double mid = (lo + hi) / 2;
    std::stable_sort(centers.begin(), centers.end(),
                     [&](double x, double y) { return std::fabs(x - mid) < std::fabs(y - mid); });
    return centers;
}

// Returns the size whose trial came closest when none is within tolerance, so the result alone
// does not tell success.
double search_target(const TrialFunction& trial, double& out, double target, double x0, double x1, double tolerance,
                     double step) {
    double y = trial(x0);
    out = y;
    double last = y - target;
    double best = x0;
    double miss = std::fabs(last);
    if (miss <= tolerance) return x0;

    double previous = x0;
    double x = x1;
    for (int evaluation = 1; evaluation <= 30; ++evaluation) {
        y = trial(x);
        out = y;
        const double delta = y - target;
        if (std::fabs(delta) < miss) {
            best = x;
            miss = std::fabs(delta);
        }
        if (std::fabs(delta) <= tolerance) return x;
        // Two equal values in a row give the secant no slope to divide by, so the search goes on
        // to the probes.
        if (std::fabs(delta - last) < 1e-12) break;
        // With target 100, a value of 80 at 10 and 90 at 20, the next size is 20 + 10 = 30. The
        // absolute value and the limits keep sizes between 0.1 and 1000.
        double next = std::fabs(x - (x - previous) * delta / (delta - last));
        if (!(next >= 0.1)) {
            next = 0.1;
        } else if (next > 1000) {
            next = 1000;
        }
        if (evaluation == 30) {
            x = next;
            break;
        }
        last = delta;
        previous = x;
        x = next;
    }

    // Offsets count from the best size so far, so a probe that improves it also moves the later
    // probes.
    for (int k : {-2, -1, 1, 2}) {
        const double probe = best + k * step;
        if (probe <= 0) continue;
        y = trial(probe);
        out = y;
        const double delta = std::fabs(y - target);
        if (delta < miss) {
            best = probe;
            miss = delta;
        }
        if (delta <= tolerance) return probe;
    }
    if (best != x) out = trial(best);
    return best;
}

// The slope is the expected change of value per unit of x and must not be zero. After ten misses
// the returned x has not been tried, so success has to be judged from `out`.
double u_shift_search(const TrialFunction& trial, double& out, double target, double x0, double tolerance,
                      double slope) {
    out = 0.0;
    double x = x0;
    for (int i = 0; i < 10; ++i) {
        const double y = trial(x);
        out = y;
        const double d = target - y;
        if (std::fabs(d) <= tolerance) return x;
        x += d / slope;
    }
    return x;
}

// Boxes that only share an edge do not overlap, unlike in segment_touches_box, where contact
// counts.
bool box_overlaps_any(const RealBox& box, const std::vector<RealBox>& boxes) {
    for (const RealBox& other : boxes)
        if (box.min[0] < other.max[0] && other.min[0] < box.max[0] && box.min[1] < other.max[1] &&
            other.min[1] < box.max[1])
            return true;
    return false;
}

// Compares the segment's bounding box, which is exact for axis-parallel segments but may report a
// diagonal that merely passes near the box.
bool segment_touches_box(const RealVec2& p, const RealVec2& q, const RealBox& box) {
    return box.min[0] <= std::max(p[0], q[0]) && box.max[0] >= std::min(p[0], q[0]) &&
           box.min[1] <= std::max(p[1], q[1]) && box.max[1] >= std::min(p[1], q[1]);
}

bool polyline_touches_box(const Polyline& polyline, const RealBox& box) {
    for (size_t i = 1; i < polyline.size(); ++i)
        if (segment_touches_box(polyline[i - 1], polyline[i], box)) return true;
    return false;
}

bool u_shift(SpliceEntry& entry, const std::vector<RealBox>& obstacle_boxes, const std::vector<Polyline>& others,
             const SpliceContext& context) {
    const Polyline& points = entry.polyline;
    const size_t n = points.size();
    for (const StraightRun& run : polyline_straight_runs(points)) {
        const size_t b = static_cast<size_t>(run.index);
        if (b < 1 || b + 2 >= n) continue;
        const RealVec2 e = points[b] - points[b - 1];
        const RealVec2 f = points[b + 2] - points[b + 1];
        // The arms must be opposite and equally long, such as (0, 50) and (0, -50); other runs are
        // no U-turn here.
        if (norm(e + f) > 1e-6) continue;
        const size_t across = run.axis == 0 ? 1 : 0;
        // The arms run across the base, so their index is that of the other axis.
        const double scale = run.axis == 1 ? context.straight_index.x : context.straight_index.y;
        const double side = e[across] < 0 ? -1.0 : 1.0;
        const double measured = context.measure ? context.measure(entry.route) : 0.0;
        // Both arms grow by the shift, so a deficit of 40 at index 1 needs a shift of 20.
        const double h = (entry.target - measured) / (2 * scale);

        const double reach = run.level + side * (h + 5);
        RealBox swept;
        const size_t along = 1 - across;
        swept.min[along] = run.lo - 5;
        swept.max[along] = run.hi + 5;
        swept.min[across] = std::min(run.level, reach);
        swept.max[across] = std::max(run.level, reach);
        if (box_overlaps_any(swept, obstacle_boxes)) continue;
        bool touches = false;
        for (const Polyline& other : others) touches = touches || polyline_touches_box(other, swept);
        if (touches) continue;

        auto shifted = [&](double x) {
            Polyline copy = points;
            copy[b][across] += side * std::fabs(x);
            copy[b + 1][across] += side * std::fabs(x);
            return copy;
        };
        TrialFunction trial = [&](double x) {
            if (context.reroute) context.reroute(entry.route, route_waypoints(shifted(x), 20));
            return context.measure ? context.measure(entry.route) : 0.0;
        };
        double out = 0.0;
        const double x = u_shift_search(trial, out, entry.target, std::fabs(h), context.tolerance, 2 * scale);
        // Judged by the last measured value, because the search also returns a size when it fails.
        if (std::fabs(entry.target - out) <= context.tolerance) {
            entry.polyline = shifted(x);
            return true;
        }
        // Puts the route back before the next U-turn is measured and tried.
        if (context.restore) context.restore(entry.net);
    }
    return false;
}

}  // namespace velt
