/*
 * Cuts a polygon with an axis-parallel line and returns the stretches of that line inside it.
 * `cross_section` works on a normalised copy, sections the exterior first and then takes each
 * hole's section out of that result. `ring_cross_section` sorts a ring's crossings by direction
 * into two lists and pairs them in order, so the ring's winding decides which list opens an
 * interval. Inconsistent pairings go to the error handler, and the pairs that still match are
 * returned.
 */
#include <algorithm>
#include <cmath>

#include "geometry/polygon.h"
#include "geometry/primitives.h"

namespace velt {

namespace {

void report_inconsistency(const Ring& ring, ErrorHandler& error) {
    error.error("Inconsistency detected in cross-section results for polygonal ring " + point_list_text(ring));
}

}  // namespace

// The intervals come out ascending and disjoint. `hole` means the ring runs clockwise, against an
// exterior's counter-clockwise.
std::vector<Interval> ring_cross_section(const Ring& ring, uint32_t axis, int64_t coordinate, bool hole,
                                         ErrorHandler& error) {
    std::vector<Interval> result;
    size_t n = ring.size();
    if (n <= 2 || axis > 1) return result;
    const size_t cut = axis, other = 1 - axis;
    // The difference of two 64-bit values may not fit in 64 bits, hence the wider type.
    auto d = [&](const IntVec2& v) { return static_cast<__int128>(v[cut]) - coordinate; };
    // Order along the line as seen from the ring's interior side. Swapping the axes mirrors the
    // plane, so the comparison turns around on axis 1; an edge lying on the line then counts as
    // part of the section of a counter-clockwise ring (and not of a clockwise one) on both axes.
    auto ahead = [&](int64_t u, int64_t v) { return axis == 0 ? u >= v : u <= v; };
    std::vector<int64_t> rising, falling;
    for (size_t i = 0; i < n; ++i) {
        const IntVec2& A = ring[(i + n - 2) % n];
        const IntVec2& B = ring[(i + n - 1) % n];
        const IntVec2& P = ring[i];
        __int128 a = d(A), b = d(B), p = d(P);
        if ((a < 0 && b > 0) || (a > 0 && b < 0)) {
            // Linear interpolation: with a = -2 at 0 and b = 6 at 8, x1 is 0 and x2 is -2, so the
            // position is 2.
            double s = 1.0 / static_cast<double>(b - a);
            double x1 = (static_cast<double>(b) * s) * static_cast<double>(A[other]);
            double x2 = (static_cast<double>(a) * s) * static_cast<double>(B[other]);
            int64_t position = round_to_int64(x1 - x2);
            (a < 0 ? rising : falling).push_back(position);
        }
        // A vertex on the line is judged once, as B, from both neighbours; touching from one side
        // adds nothing. A counter-clockwise square from 0 to 10 cut at x = 10 gets rising 0 at
        // (10, 0) and falling 10 at (10, 10).
        if (b != 0) continue;
        const int64_t bo = B[other];
        if (a < 0 && p > 0)
            rising.push_back(bo);
        else if (a > 0 && p < 0)
            falling.push_back(bo);
        else if (a < 0 && p == 0 && ahead(P[other], bo))
            rising.push_back(bo);
        else if (a > 0 && p == 0 && ahead(bo, P[other]))
            falling.push_back(bo);
        else if (a == 0 && p > 0 && ahead(A[other], bo))
            rising.push_back(bo);
        else if (a == 0 && p < 0 && ahead(bo, A[other]))
            falling.push_back(bo);
    }
    const bool equal_length = rising.size() == falling.size();
    if (!equal_length) report_inconsistency(ring, error);
    // A counter-clockwise ring moves towards greater x along its bottom but towards greater y
    // along its right side, so rising crossings open intervals on axis 0 and close them on axis 1.
    bool starts_rising = (axis == 0) != hole;
    std::vector<int64_t>& starts = starts_rising ? rising : falling;
    std::vector<int64_t>& ends = starts_rising ? falling : rising;
    std::sort(starts.begin(), starts.end());
    std::sort(ends.begin(), ends.end());
    bool skipped = false;
    size_t i = 0, j = 0;
    while (i < starts.size() && j < ends.size()) {
        if (ends[j] < starts[i]) {
            // Reported at most once per ring, counting the report for unequal lists.
            if (equal_length && !skipped) report_inconsistency(ring, error);
            skipped = true;
            ++j;
        } else if (ends[j] > starts[i]) {
            // Joins touching or overlapping stretches: 0..4 and 4..9 become 0..9.
            if (!result.empty() && starts[i] <= result.back().second)
                result.back().second = ends[j];
            else
                result.push_back({starts[i], ends[j]});
            ++i;
            ++j;
        } else {
            // A stretch of zero length is dropped.
            ++i;
            ++j;
        }
    }
    return result;
}

std::vector<Interval> Polygon::cross_section(uint32_t axis, int64_t coordinate, ErrorHandler& error) {
    std::vector<Interval> result;
    if (axis > 1) return result;
    // The query measures a normalised copy, so the polygon itself never changes here.
    Polygon normalized;
    normalized.vertices = vertices;
    normalized.holes = holes;
    if (!normalized.normalize()) return result;
    IntBox box = bounds_of_points(normalized.vertices);
    if (coordinate < box.min[axis] || coordinate > box.max[axis]) return result;
    result = ring_cross_section(normalized.vertices, axis, coordinate, false, error);
    if (result.empty()) return result;
    for (const Ring& hole : normalized.holes) {
        std::vector<Interval> hole_intervals = ring_cross_section(hole, axis, coordinate, true, error);
        for (const Interval& h : hole_intervals) {
            auto found = std::find_if(result.begin(), result.end(), [&](const Interval& r) {
                return r.first <= h.first && h.second <= r.second;
            });
            if (found == result.end()) continue;
            if (h.first == found->first && h.second == found->second) {
                result.erase(found);
            } else if (h.first == found->first) {
                found->first = h.second;
            } else {
                // Saved first, because the next line overwrites it. Taking 3..6 from 0..10 leaves
                // 0..3 here and appends 6..10, so the result need not stay sorted.
                int64_t upper = found->second;
                found->second = h.first;
                if (h.second < upper) result.push_back({h.second, upper});
            }
        }
    }
    return result;
}

}  // namespace velt
