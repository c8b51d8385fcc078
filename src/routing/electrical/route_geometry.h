#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "geometry/vector.h"
#include "routing/electrical/electrical_router.h"

namespace velt {

namespace electrical {

// Removes from a route's polyline every point equal to a neighbour or lying on the line through
// its neighbours (turning back on the line included), then runs of equal points. Kept apart from
// the polygon ring operation of the same name, which treats its points as a closed ring.
void remove_collinear_points(std::vector<IntVec2>& points);

// The class of the run from a to b: 0 along x (or no run at all), 1 along y, 2 rising, 3 falling,
// 4 any other angle.
int run_class(const IntVec2& a, const IntVec2& b);

// The value that names the line of a run class (0 to 3) through a point: y, x, x - y or x + y
// (x + y for any other angle as well).
inline int64_t run_line_value(int run_class, const IntVec2& p) {
    return line_value(run_class >= 3 ? TrackKind::falling : TrackKind(run_class), p);
}

}  // namespace electrical

// The axis-parallel length of a polyline and the x extent of its diagonal segments (each taken as
// a 45-degree segment).
std::pair<int64_t, int64_t> route_length_parts(const std::vector<IntVec2>& points);

// a.x * b.x + a.y * b.y >= 0, decided exactly.
bool dot_nonnegative(const IntVec2& a, const IntVec2& b);

// A track's place in the continuation order: its start point, kind and layer.
struct ContinuationKey {
    uint64_t layer = 0;
    uint64_t kind = 0;
    int64_t y = 0;
    int64_t x = 0;
};

// -1, 0 or 1 from y (signed), then kind, then layer (unsigned); x is compared by the caller.
int compare_continuation_keys(const ContinuationKey& a, const ContinuationKey& b);

// The order of continuation keys: x, then the comparison above.
struct ContinuationKeyLess {
    bool operator()(const ContinuationKey& a, const ContinuationKey& b) const {
        if (a.x != b.x) return a.x < b.x;
        return compare_continuation_keys(a, b) < 0;
    }
};

// The order of channel lines: layer, kind, coordinate, the box across the line (low, high), then
// the box's low value along it.
bool channel_line_before(const ChannelLine& a, const ChannelLine& b);

}  // namespace velt
