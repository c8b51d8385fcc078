#pragma once
// What a trombone or staircase insert adds to a route's matched quantity, the depth that adds a
// wanted amount, and the corner points of both shapes.
#include <cstdint>
#include <vector>

#include "geometry/vector.h"

namespace velt {

enum InsertKind : uint8_t { TromboneInsert = 0, StaircaseInsert = 1, ShallowDipInsert = 2 };

// What one 90-degree bend and one user unit of straight add to a group's matched quantity.
struct BendModel {
    double bend_value = 0.0;  // one bend (for plain length matching: its path length)
    double radius = 0.0;      // from the bend's virtual corner to each of its ports, user units
    double straight_x = 1.0;  // per user unit of straight along x
    double straight_y = 1.0;  // per user unit of straight along y
    int32_t axis = -1;        // axis of an insert's depth: 0 x, 1 y, -1 either (the mean)
};

// Kinds other than the staircase count as trombones; a trombone of fewer than one loop has one.
double insert_added_length(uint8_t kind, int64_t count, const BendModel& model, double depth);
// The depth that adds `delta`, never below 2 x radius (also when the quotient is not a number).
double insert_depth_for_length(uint8_t kind, int64_t count, const BendModel& model, double delta);
// The least that one insert adding exactly `bends` bends adds (each at depth 2 x radius): 0 for
// none, a trombone for a positive multiple of 4, a staircase for 6, and -1 for any other count.
double insert_length_for_bends(int64_t bends, const BendModel& model);

// An axis-local pair (user units) as a database point, each coordinate rounded to the nearest
// integer, halves away from zero (saturating at the ends of the integer range; NaN gives 0).
IntVec2 axis_point(int32_t axis, double along, double across);

// Corner points of an insert in the straight leg from `from` to `to` that runs along `axis`:
// centred at `center` along the axis, `width` long, reaching `depth` across it (positive towards
// increasing coordinates). The first point is `from`, the last `to`.
std::vector<IntVec2> staircase_corners(const IntVec2& from, const IntVec2& to, int32_t axis, double center,
                                       double width, double depth);
// `count` loops (at least one) side by side, `gap` apart.
std::vector<IntVec2> trombone_corners(const IntVec2& from, const IntVec2& to, int32_t axis, int64_t count,
                                      double center, double width, double depth, double gap);

}  // namespace velt
