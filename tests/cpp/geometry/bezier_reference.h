#pragma once
// The plain Bézier evaluation the sections must match bit for bit: repeated linear interpolation on
// a double copy of the points.
#include <vector>

#include "geometry/vector.h"

namespace velt {

// (0, 0) for no points.
inline RealVec2 plain_interpolation(const std::vector<IntVec2>& points, double t) {
    if (points.empty()) return {0.0, 0.0};
    std::vector<RealVec2> work;
    for (const IntVec2& p : points) work.push_back({double(p[0]), double(p[1])});
    double s = 1.0 - t;
    for (size_t n = work.size() - 1; n > 0; --n)
        for (size_t i = 0; i < n; ++i)
            work[i] = {s * work[i][0] + t * work[i + 1][0], s * work[i][1] + t * work[i + 1][1]};
    return work[0];
}

}  // namespace velt
