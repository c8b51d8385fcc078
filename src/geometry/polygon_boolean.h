#pragma once
#include <memory>
#include <vector>

#include "geometry/polygon.h"

namespace velt {

// Boolean operation codes shared by the geometry functions and mask specifications.
enum BooleanOperation : int { BooleanUnion = 0, BooleanIntersection = 1, BooleanDifference = 2, BooleanXor = 3 };

// Boolean of two polygon sets; results are snapped to the grid, orientation as produced.
// Any other operation code gives an empty result.
std::vector<Polygon> boolean(const std::vector<Polygon>& a, const std::vector<Polygon>& b, int operation);
std::vector<Polygon> boolean_shared(const std::vector<std::shared_ptr<Polygon>>& a,
                                    const std::vector<std::shared_ptr<Polygon>>& b, int operation);
std::vector<Polygon> boolean_pair(const Polygon& a, const Polygon& b, int operation);

// The same boolean in one library call over all operands, without splitting them into independent
// groups first; the reference the grouped road is checked against.
std::vector<Polygon> boolean_whole(const std::vector<Polygon>& a, const std::vector<Polygon>& b, int operation);

}  // namespace velt
