#pragma once
// Faster roads of the polygon boolean for inputs that allow them; private to the boolean.
#include <vector>

#include "geometry/polygon.h"

namespace velt::boolean_roads {

// Whether the polygon suits the rectilinear road: no holes, and an exterior of axis-parallel edges
// of non-zero length that meet only at the shared vertex of consecutive edges (a simple ring that
// never folds back on itself).
bool rectilinear(const Polygon& polygon);

// The boolean of the polygons of `a` and `b` (all of which pass `rectilinear`, coordinates minus
// `shift` within the 64-bit road's range) through the library's 90-degree sets, its result brought
// to the rings and the order of the general road: each exterior counter-clockwise from its last
// point in x, then y, each hole clockwise, with every vertex the general road keeps on a straight
// stretch (input vertices and crossings of input edges), the polygons ordered by those last points.
// `closing` receives the last exterior point of each result polygon. Returns false, with `result`
// and `closing` unchanged, where the general road does not confirm the order of a polygon's holes;
// the caller then takes the general road.
bool rectilinear_boolean(const std::vector<const Polygon*>& a, const std::vector<const Polygon*>& b, int operation,
                         IntVec2 shift, std::vector<Polygon>& result, std::vector<IntVec2>* closing);

// Whether [low, high] and [other_low, other_high] come within `separation` of each other.
inline bool near(int64_t low, int64_t high, int64_t other_low, int64_t other_high, int64_t separation) {
    return __int128(other_low) - high <= separation && __int128(low) - other_high <= separation;
}

// Vertices of the exterior and the holes.
size_t vertex_count(const Polygon& polygon);

// Whether one library call may let the two polygons act on each other: an edge of one comes
// within `separation` of an edge of the other in the larger of the two axis distances (the library
// splits an edge only at points whose unit grid square it passes through, and those points lie
// within a unit of the edges that made them), or a ring of one lies inside a ring of the other,
// holes counted as rings. False means that their results, solved apart, are those of one call over
// both. `work` is what may still be spent on such tests; once it is used up the answer is true.
bool may_interact(const Polygon& p, const IntBox& p_box, const Polygon& q, const IntBox& q_box, int64_t separation,
                  size_t& work);

}  // namespace velt::boolean_roads
