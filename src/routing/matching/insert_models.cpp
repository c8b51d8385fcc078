/*
 * Relates the depth of a trombone or staircase insert to what it adds to a route's matched
 * quantity, and lays out the corner points of both shapes. The length formulas count straight
 * depth legs at full length and correct each corner by the bend excess, so the forward and inverse
 * functions have to change together. The corner functions work in axis-local user units through
 * InsertLeg and round to database points at the end. Their snapping reads the configured grid, so
 * heights land on grid steps while the planned total is kept.
 */
#include "routing/matching/insert_models.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/config.h"
#include "core/units.h"

namespace velt {

namespace {

double insert_straight_factor(const BendModel& model) {
    if (model.axis == 1) return model.straight_y;
    if (model.axis == 0) return model.straight_x;
    return (model.straight_x + model.straight_y) / 2;
}

// What a bend adds beyond the two straight stubs of length `radius` it replaces at a corner.
double insert_bend_excess(const BendModel& model) {
    // Often negative: with straight factors of 1, radius 10 and a bend value of 15.7, each bend
    // adds 15.7 - 20 = -4.3.
    return model.bend_value - (model.straight_x + model.straight_y) * model.radius;
}

double insert_loops_of(int64_t count) { return count < 1 ? 1.0 : static_cast<double>(count); }

// Nearest integer, halves away from zero, held inside the int64 range.
int64_t insert_round_to_database(double user_value) {
    const double scaled = std::round(to_database(user_value));
    // NaN has to leave here, because clamp would pass it through and the cast to an integer would
    // be undefined.
    if (std::isnan(scaled)) return 0;
    constexpr double limit = 9223372036854774784.0;  // the largest double below 2^63
    return static_cast<int64_t>(std::clamp(scaled, -limit, limit));
}

double insert_snap(double value, double grid) { return std::round(value / grid) * grid; }

// The straight leg that hosts an insert, in axis-local user coordinates.
struct InsertLeg {
    int32_t axis;
    double u_from, v_from, u_to, v_to;
    double sign;

    // The axis chooses which coordinate runs along the leg (u) and which across it (v). The sign
    // is the direction of travel, so the corner functions list their points from start to end on
    // legs running either way.
    InsertLeg(const IntVec2& from, const IntVec2& to, int32_t axis_)
        : axis(axis_),
          u_from(to_user(from[axis_ == 1 ? 1 : 0])),
          v_from(to_user(from[axis_ == 1 ? 0 : 1])),
          u_to(to_user(to[axis_ == 1 ? 1 : 0])),
          v_to(to_user(to[axis_ == 1 ? 0 : 1])),
          sign(u_to > u_from ? 1.0 : -1.0) {}

    // Across coordinate of the leg's base line at `u`.
    double across(double u) const {
        // A leg without extent along its axis would divide by zero below.
        if (std::fabs(u_to - u_from) < 1e-9) return v_from;
        return v_from + (u - u_from) * (v_to - v_from) / (u_to - u_from);
    }
    IntVec2 point(double u, double rise) const { return axis_point(axis, u, across(u) + rise); }
};

double insert_grid_step() { return to_user(config.grid.load()); }

}  // namespace

// A loop has two depth legs and four bends. A staircase climbs twice by the depth and falls once
// by double that, giving four depths and six bends. With factor 1, an excess of -4.3 and depth 30,
// one loop adds 60 - 17.2 = 42.8.
double insert_added_length(uint8_t kind, int64_t count, const BendModel& model, double depth) {
    const double e = std::fabs(depth) * insert_straight_factor(model);
    const double c = insert_bend_excess(model);
    if (kind == StaircaseInsert) return 4 * e + 6 * c;
    const double n = insert_loops_of(count);
    return 2 * n * e + 4 * n * c;
}

double insert_depth_for_length(uint8_t kind, int64_t count, const BendModel& model, double delta) {
    const double least = 2 * model.radius;
    const double s = insert_straight_factor(model);
    const double c = insert_bend_excess(model);
    double depth;
    if (kind == StaircaseInsert) {
        depth = (delta - 6 * c) / (4 * s);
    } else {
        const double n = insert_loops_of(count);
        depth = (delta - 4 * n * c) / (2 * n * s);
    }
    // Written so that NaN fails the comparison and yields the least depth. An infinite quotient
    // passes through, so callers that round the depth have to test for it.
    return depth >= least ? depth : least;
}

double insert_length_for_bends(int64_t bends, const BendModel& model) {
    if (bends == 0) return 0.0;
    if (bends < 0) return -1.0;
    const double least = 2 * model.radius;
    if (bends % 4 == 0) return insert_added_length(TromboneInsert, bends / 4, model, least);
    if (bends == 6) return insert_added_length(StaircaseInsert, 1, model, least);
    return -1.0;
}

IntVec2 axis_point(int32_t axis, double along, double across) {
    const int64_t a = insert_round_to_database(along);
    const int64_t b = insert_round_to_database(across);
    return axis == 1 ? IntVec2{b, a} : IntVec2{a, b};
}

std::vector<IntVec2> staircase_corners(const IntVec2& from, const IntVec2& to, int32_t axis, double center,
                                       double width, double depth) {
    const InsertLeg leg(from, to, axis);
    const double g = insert_grid_step();
    const double u0 = center - leg.sign * width / 2;
    const double u1 = center + leg.sign * width / 2;
    // The second level is snapped on its own, not as twice the first.
    const double h1 = insert_snap(depth, g);
    // With grid 1 and depth 2.5 the levels are 3 and 5, so the climbs of 3 and 2 and the fall of 5
    // add the wanted 10; doubling the first level would add 12.
    const double h2 = insert_snap(2 * depth, g);
    return {from,
            leg.point(u0, 0),
            leg.point(u0, h1),
            leg.point(center, h1),
            leg.point(center, h2),
            leg.point(u1, h2),
            leg.point(u1, 0),
            to};
}

std::vector<IntVec2> trombone_corners(const IntVec2& from, const IntVec2& to, int32_t axis, int64_t count,
                                      double center, double width, double depth, double gap) {
    const InsertLeg leg(from, to, axis);
    const double g = insert_grid_step();
    const int64_t n = count < 1 ? 1 : count;
    // The loops share what the gaps leave of the width: width 100, gap 20 and three loops give
    // loops 20 wide at pitch 40, centred at -40, 0 and 40 from the centre.
    const double loop_width = (width - static_cast<double>(n - 1) * gap) / static_cast<double>(n);
    const double pitch = loop_width + gap;
    const double half = leg.sign * loop_width / 2;
    std::vector<IntVec2> points;
    points.reserve(static_cast<size_t>(n) * 4 + 2);
    points.push_back(from);
    // Loop depths are snapped by their running sum, so the total is the snapped total.
    double placed = 0.0;
    for (int64_t j = 0; j < n; ++j) {
        const double c = (static_cast<double>(j) - static_cast<double>(n - 1) / 2) * pitch * leg.sign + center;
        const double a = c - half;
        const double b = c + half;
        // With grid 1, three loops and a depth of 10/3, the running sums snap to 3, 7 and 10, so
        // the loops get depths 3, 4 and 3.
        const double loop_depth = insert_snap(static_cast<double>(j + 1) * depth, g) - placed;
        placed += loop_depth;
        points.push_back(leg.point(a, 0));
        points.push_back(leg.point(a, loop_depth));
        points.push_back(leg.point(b, loop_depth));
        points.push_back(leg.point(b, 0));
    }
    points.push_back(to);
    return points;
}

}  // namespace velt
