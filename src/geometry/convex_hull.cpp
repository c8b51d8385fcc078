/*
 * Finds convex hulls of integer points by passing them to Qhull as doubles in user units and
 * rounding the corners it returns to database units. Three points or fewer skip the library, and
 * inputs too large for one run are halved and the two part hulls are hulled again. When Qhull ends
 * with an error, a fallback answers from the bounding box or returns the points. The envelope of
 * several polygons is the same computation on their gathered exterior vertices.
 */
#include "geometry/convex_hull.h"
#include "core/units.h"

#include <span>
#include <cstdio>

extern "C" {
#include <libqhull_r/qhull_ra.h>
}

#include "core/config.h"

namespace velt {

namespace {

// Largest point count handed to the hull library in one run.
constexpr size_t largest_run = 2147483631;

constexpr int singular_input = qh_ERRsingular;

// The library state lives on this stack frame, so calls share nothing through it. The count must
// fit an int, which the caller ensures by splitting larger inputs.
std::vector<IntVec2> run_qhull(const IntVec2* points, size_t count, ErrorHandler& error) {
    std::vector<coordT> coordinates(2 * count);
    for (size_t i = 0; i < count; ++i) {
        coordinates[2 * i] = to_user(points[i][0]);
        coordinates[2 * i + 1] = to_user(points[i][1]);
    }
    char command[] = "qhull";
    qhT state;
    qhT* qh = &state;
    QHULL_LIB_CHECK
    qh_zero(qh, stderr);
    // False tells Qhull that the coordinates are not its to free. Its vertices point into that
    // array, which therefore has to outlive the walk below.
    int exit_code = qh_new_qhull(qh, 2, int(count), coordinates.data(), False, command, nullptr, stderr);

    std::vector<IntVec2> hull;
    if (exit_code == 0) {
        // The facet list is in no useful order, so the walk goes from neighbor to neighbor. In the
        // plane a hull has as many edges as corners: a square has 4 facets, and 4 steps give each
        // corner once.
        facetT* facet = qh->facet_list;
        int steps = qh->num_facets;
        hull.reserve(size_t(steps));
        for (int i = 0; i < steps; ++i) {
            vertexT* vertex = nullptr;
            facet = qh_nextfacet2d(facet, &vertex);
            hull.push_back({round_to_int64(vertex->point[0] * database_units),
                            round_to_int64(vertex->point[1] * database_units)});
        }
    }

    // Qhull keeps long and short memory blocks apart: this call releases the long ones, the next
    // the short ones. Both run after a failed computation too, before the fallback is taken.
    qh_freeqhull(qh, !qh_ALL);
    int current_long = 0, total_long = 0;
    qh_memfreeshort(qh, &current_long, &total_long);
    if (current_long || total_long)
        std::fprintf(stderr, "Qhull internal warning: did not free %d bytes of long memory (%d pieces)\n",
                     total_long, current_long);

    if (exit_code != 0) return hull_without_library(points, count, exit_code, error);
    return hull;
}

}  // namespace

std::vector<IntVec2> hull_without_library(const IntVec2* points, size_t count, int exit_code,
                                          ErrorHandler& error) {
    IntBox box = bounds_of_points(std::span<const IntVec2>(points, count));
    // The library gives up on identical points with an internal error rather than a singular
    // one; their hull is still the degenerate segment.
    if (exit_code != singular_input && !(count > 0 && box.min == box.max)) {
        error.warning("Convex hull computation failed; the points are used as they are.");
        return std::vector<IntVec2>(points, points + count);
    }
    // Points on a rising, level or upright line include a corner box.min or box.max; those on a
    // falling line include neither. From (0,3), (1,2), (2,1), (3,0) the box is (0,0) to (3,3), so
    // the other diagonal (0,3), (3,0) is returned.
    for (size_t i = 0; i < count; ++i)
        if (points[i] == box.min || points[i] == box.max) return {box.min, box.max};
    return {{box.min[0], box.max[1]}, {box.max[0], box.min[1]}};
}

std::vector<IntVec2> convex_hull(const IntVec2* points, size_t count, ErrorHandler& error) {
    if (count <= 3) return std::vector<IntVec2>(points, points + count);
    if (count > largest_run) {
        size_t half = count / 2;
        // A corner of the whole hull is also a corner of the hull of its own half, so joining the
        // two part hulls loses nothing.
        std::vector<IntVec2> joined = convex_hull(points, half, error);
        std::vector<IntVec2> second = convex_hull(points + half, count - half, error);
        joined.insert(joined.end(), second.begin(), second.end());
        return convex_hull(joined.data(), joined.size(), error);
    }
    return run_qhull(points, count, error);
}

std::vector<IntVec2> convex_hull(const std::vector<IntVec2>& points, ErrorHandler& error) {
    return convex_hull(points.data(), points.size(), error);
}

Polygon envelope(const std::vector<std::shared_ptr<Polygon>>& polygons, ErrorHandler& error) {
    std::vector<IntVec2> points;
    size_t count = 0;
    for (const auto& polygon : polygons)
        if (polygon) count += polygon->vertices.size();
    points.reserve(count);
    for (const auto& polygon : polygons)
        if (polygon) points.insert(points.end(), polygon->vertices.begin(), polygon->vertices.end());
    // The constructor snaps the hull to the grid and drops repeated points.
    return Polygon(convex_hull(points, error));
}

}  // namespace velt
