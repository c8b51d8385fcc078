#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "geometry/exact.h"
#include "geometry/vector.h"

namespace velt {

// True when a and b agree modulo the period within 1e-16.
bool equal_modulo(double a, double b, double period);

// Placement transform: reflection of y, magnification, counter-clockwise rotation in degrees,
// translation. Exact quarter turns when the magnification is exactly 1 and the rotation is a
// multiple of 90 within 1e-16; otherwise rounded halves away from zero.
IntVec2 transform_point(const IntVec2& p, int64_t tx, int64_t ty, bool x_reflection, double rotation,
                        double magnification);
RealVec2 transform_real_point(const RealVec2& p, bool x_reflection, double tx, double ty,
                              double rotation, double magnification);
std::vector<IntVec2> transform_points(const std::vector<IntVec2>& points, int64_t tx, int64_t ty,
                                      bool x_reflection, double rotation, double magnification);
std::vector<RealVec2> transform_real_points(const std::vector<RealVec2>& points, bool x_reflection,
                                            double tx, double ty, double rotation,
                                            double magnification);

// Checked forms of the placement transform: the results are written to `out` only when every
// one lies within the int64 coordinate range (exact integer arithmetic for quarter turns, the
// rounded double otherwise); false, with `out` untouched, when one does not. In range they give
// exactly what transform_point(s) gives.
bool transform_points_checked(const std::vector<IntVec2>& points, int64_t tx, int64_t ty, bool x_reflection,
                              double rotation, double magnification, std::vector<IntVec2>& out);
// The same transform of the points where they are, each then rounded to `grid` when it is
// positive, when a bound from the largest coordinate shows that every result stays within the
// range; false, with the points untouched, when the bound does not show it.
bool transform_points_in_place(std::vector<IntVec2>& points, int64_t tx, int64_t ty, bool x_reflection,
                               double rotation, double magnification, int64_t grid);
// The same, with every result then rounded to `grid` (snap_coordinate) when it is positive.
bool transform_points_checked(const std::vector<IntVec2>& points, int64_t tx, int64_t ty, bool x_reflection,
                              double rotation, double magnification, std::vector<IntVec2>& out, int64_t grid);
bool transform_point_checked(const IntVec2& p, int64_t tx, int64_t ty, bool x_reflection, double rotation,
                             double magnification, IntVec2& out);
// True when the value lies within the int64 coordinate range (false for NaN and infinities).
bool in_coordinate_range(double value);
// A placement made of up to three steps, each p -> t + R(rotation) * magnification * F(p) with F
// reflecting y (the arguments of the structures' transform), applied in order.
struct Placement {
    struct Step {
        int64_t tx;
        int64_t ty;
        bool x_reflection;
        double rotation;
        double magnification;
    };
    Step steps[3];
    size_t count = 0;

    void add(int64_t tx, int64_t ty, bool x_reflection, double rotation, double magnification) {
        steps[count++] = {tx, ty, x_reflection, rotation, magnification};
    }
    // The point through every step, rounded at each as transform_point rounds it and then to
    // `grid` when that is positive (as polygons round after each transformation); false when a
    // step leaves the coordinate range (out is then unspecified).
    bool place(const IntVec2& p, IntVec2& out, int64_t grid = 0) const;
    // A real point through every step; false when the result is not a finite point in the range.
    bool place(const RealVec2& p, RealVec2& out) const;
};

// llround(length * factor) when it lies within the int64 range; false otherwise.
bool scale_length_checked(int64_t length, double factor, int64_t& out);
// The error of a transformation whose result leaves the coordinate range.
extern const char transform_range_message[];

// Number of chords whose sagitta stays within the configured tolerance, at most 8192 per full
// turn (huge radii get a sagitta of at most 7.4e-8 of the radius instead).
uint64_t arc_segment_count(double angle, double radius);
// Ellipse parameter of the point on the ray at the given polar angle (whole turns kept).
double ellipse_parametric_angle(double angle, double rx, double ry);
// Full axis-aligned ellipse about the origin starting at (rx, 0).
std::vector<IntVec2> ellipse_points(int64_t rx, int64_t ry, uint32_t min_points, bool clockwise);
std::vector<IntVec2> circular_arc_points(double radius, double initial_angle, double final_angle,
                                         double cx, double cy);
std::vector<IntVec2> elliptical_arc_points(uint32_t min_points, double rx, double ry,
                                           double initial_angle, double final_angle);

// Axis-aligned rectangle of exactly four points; writes the box only on success.
bool is_rectangle(const std::vector<IntVec2>& ring, IntBox& box);
// Polygonal circle within the configured tolerance; writes the rounded radius and centre.
bool point_moments(const std::vector<IntVec2>& ring, int64_t& radius, IntVec2& center);

// Nonzero winding rule; points on the boundary are inside.
bool point_in_polygon(const IntVec2& p, const IntVec2* ring, size_t count);
template <class Range>
bool point_in_polygon(const IntVec2& p, const Range& ring) {
    return point_in_polygon(p, ring.data(), ring.size());
}

// Grid rounding of planar coordinates: nearest multiple of `grid`; ties of even grids go toward
// +infinity, and a negative value exactly (grid + 1) / 2 below a multiple of an odd grid goes up.
int64_t snap_coordinate(int64_t value, int64_t grid);
// Path points: the nearest multiple of `step`, halves toward +infinity (also for odd steps).
int64_t snap_to_step(int64_t value, int64_t step);

// The quotient of `value` by `divisor` (> 0) rounded toward -infinity, from the estimate `value *
// inverse` (the reciprocal of the divisor, rounded) made exact by whole corrections: for a value below
// 2^53 in magnitude, exact in a double, the estimate is off by less than one and no product overflows.
[[gnu::always_inline]] inline int64_t floor_quotient_from_estimate(int64_t value, int64_t divisor, double inverse) {
    int64_t q = static_cast<int64_t>(static_cast<double>(value) * inverse);
    int64_t rest = value - q * divisor;
    while (rest < 0) {
        --q;
        rest += divisor;
    }
    while (rest >= divisor) {
        ++q;
        rest -= divisor;
    }
    return q;
}

// snap_to_step for many values with one step. Below 2^51 in magnitude for the value and the step,
// the quotient is estimated by a product with the reciprocal of the period, computed once, and
// made exact by integer corrections (the estimate is off by less than one); beyond, snap_to_step.
class StepSnapper {
  public:
    explicit StepSnapper(int64_t step)
        : step_(step),
          period_(step > 0 && step < limit ? 2 * step : 0),
          inverse_period_(period_ > 0 ? 1.0 / static_cast<double>(period_) : 0.0) {}

    int64_t step() const { return step_; }

    [[gnu::always_inline]] int64_t operator()(int64_t value) const {
        if (period_ == 0 || value <= -limit || value >= limit) return snap_to_step(value, step_);
        // Below 2^53 in magnitude: exact in a double, and every product below stays in range.
        return floor_quotient_from_estimate(2 * value + step_, period_, inverse_period_) * step_;
    }

  private:
    static constexpr int64_t limit = int64_t(1) << 51;
    int64_t step_;
    int64_t period_;  // twice the step when the estimate serves; 0 otherwise
    double inverse_period_;
};
// snap_coordinate for many values with one grid, estimated and corrected as StepSnapper does
// (below 2^51 in magnitude for the value and the grid; beyond, snap_coordinate itself).
class GridSnapper {
  public:
    explicit GridSnapper(int64_t grid)
        : grid_(grid),
          half_(grid >> 1),
          inverse_(grid > 0 && grid < limit ? 1.0 / static_cast<double>(grid) : 0.0) {}

    [[gnu::always_inline]] int64_t operator()(int64_t value) const {
        if (inverse_ == 0.0 || value <= -limit || value >= limit) return snap_coordinate(value, grid_);
        // The multiple of the grid toward zero from the shifted value, as snap_coordinate takes it.
        const int64_t shifted = value > 0 ? value + half_ : value - half_ + 1;
        const int64_t magnitude = shifted >= 0 ? shifted : -shifted;
        const int64_t q = floor_quotient_from_estimate(magnitude, grid_, inverse_);
        return grid_ * (shifted >= 0 ? q : -q);
    }

  private:
    static constexpr int64_t limit = int64_t(1) << 51;
    int64_t grid_;
    int64_t half_;
    double inverse_;  // 0 when the estimate does not serve
};
// Rounds every coordinate of the ring to the grid.
void snap_ring(Ring& ring, int64_t grid);
// Drops points equal to their predecessor, then a last point equal to the first.
void remove_repeated_points(Ring& ring);

}  // namespace velt
