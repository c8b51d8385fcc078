#pragma once
// The edges that port detection reads from the layout geometry.
#include <cstdint>

namespace velt {

// One polygon side from (x0, y0) to (x1, y1).
struct CandidateEdge {
    int64_t x0 = 0;
    int64_t y0 = 0;
    int64_t x1 = 0;
    int64_t y1 = 0;
    double cached_direction = -1024.0;  // -1024: not yet computed

    // Degrees of the edge's left normal: the input direction of a port on this edge, pointing into
    // a polygon whose outline runs counter-clockwise. Computed once.
    double direction();
};

}  // namespace velt
