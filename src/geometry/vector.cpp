/*
 * Converts point lists between real and integer coordinates, keeping their order; both directions
 * multiply, so a round trip needs reciprocal scales.
 */
#include "geometry/vector.h"

namespace velt {

std::vector<IntVec2> to_integer_points(const std::vector<RealVec2>& points, double scale) {
    std::vector<IntVec2> result;
    result.reserve(points.size());
    for (const RealVec2& p : points) result.push_back({round_to_int64(scale * p[0]), round_to_int64(scale * p[1])});
    return result;
}

std::vector<RealVec2> to_real_points(const std::vector<IntVec2>& points, double scale) {
    std::vector<RealVec2> result;
    result.reserve(points.size());
    // Coordinates beyond 2^53 in magnitude can lose low bits when converted to double.
    for (const IntVec2& p : points) result.push_back({double(p[0]) * scale, double(p[1]) * scale});
    return result;
}

}  // namespace velt
