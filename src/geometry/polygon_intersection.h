#pragma once
#include "geometry/polygon.h"

namespace velt {

// True when the two polygons (with holes, either winding) share at least one point: crossing or
// touching boundaries, or one inside the other's area. Exact over the whole 64-bit range.
bool intersects(const Polygon& a, const Polygon& b);

// Side of p relative to the directed line a -> b, exactly: 1 left, -1 right, 0 on the line.
int exact_side(const IntVec2& a, const IntVec2& b, const IntVec2& p);

}  // namespace velt
