#include "geometry/path_sampling.h"
#include "core/units.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/text_format.h"
#include "core/config.h"
#include "geometry/exact.h"
#include "geometry/path_lateral.h"
#include "geometry/point_text.h"
#include "geometry/primitives.h"

namespace velt {

namespace {

using std::numbers::pi;
constexpr double sqrt2 = 1.4142135623730951;

double squared_distance(const IntVec2& a, const IntVec2& b) {
    double dx = double(a[0]) - double(b[0]);
    double dy = double(a[1]) - double(b[1]);
    return dx * dx + dy * dy;
}

double distance(const IntVec2& a, const IntVec2& b) { return std::sqrt(squared_distance(a, b)); }

RealVec2 difference(const IntVec2& a, const IntVec2& b) {
    return {double(a[0]) - double(b[0]), double(a[1]) - double(b[1])};
}

// Rounded length of the difference of two integer vectors.
int64_t rounded_gap(const IntVec2& a, const IntVec2& b) { return round_to_int64(distance(a, b)); }

// A database point in user units, as messages show it.
std::string user_text(const IntVec2& p) {
    TextStream out;
    out << RealVec2{to_user(p[0]), to_user(p[1])};
    return out.str();
}

double squared_tolerance() {
    double tau = static_cast<double>(config.tolerance);
    return tau * tau;
}

// v rounded to the nearest integer (halves away from zero) and snapped to the step. Sampling asks
// this for every evaluation: below 2^52 in magnitude the rounding is done inline, exactly as the
// shared rounding does it.
[[gnu::always_inline]] inline int64_t sampled_grid_coordinate(double v, const StepSnapper& snap) {
    constexpr double inline_limit = 4503599627370496.0;  // 2^52: v minus its truncation is exact
    return snap(std::fabs(v) < inline_limit ? nearest_int64(v) : round_to_int64(v));
}

// p rounded and snapped, coordinate by coordinate. Both are computed apart and returned together:
// filling an array in a loop and copying it out whole stalls on the store of each half. In line in
// every evaluation, with the snapping in line too: a call per point, or per coordinate, costs
// about as much as the rounding itself.
[[gnu::always_inline]] inline IntVec2 grid_point(const RealVec2& p, const StepSnapper& snap) {
    int64_t x = sampled_grid_coordinate(p[0], snap);
    int64_t y = sampled_grid_coordinate(p[1], snap);
    return {x, y};
}

// The steps of evaluated points: the grid on lateral lines, half the grid on the spine and the
// centre line. The grid is read once for the whole sampling of a line.
struct GridSteps {
    StepSnapper full;
    StepSnapper half;
    explicit GridSteps(int64_t grid) : full(grid), half(grid / 2) {}
    GridSteps() : GridSteps(config.grid.load()) {}
    const StepSnapper& of_line(double wf) const { return wf != 0.0 ? full : half; }
};

// The step of one evaluated point of the lateral line wf.
StepSnapper line_step(double wf) { return StepSnapper(wf != 0.0 ? config.grid.load() : config.grid / 2); }

// record where the samples are kept: the parameter, the distance from the last point, the point.
void record_sample(std::vector<IntVec2>& points, SectionSamples& samples, double parameter, const IntVec2& p) {
    samples.parameters.push_back(parameter);
    samples.lengths.push_back(samples.lengths.empty() || points.empty() ? 0.0 : distance(p, points.back()));
    points.push_back(p);
}

// Appends a sample: its parameter, its distance from the last point, and the point; the point
// alone on a line whose samples nobody reads. In line: the edges of an outline keep only points,
// and a call per point costs about as much as keeping it.
[[gnu::always_inline]] inline void record(std::vector<IntVec2>& points, SectionSamples& samples, double parameter,
                                          const IntVec2& p) {
    if (samples.points_only) {
        points.push_back(p);
        return;
    }
    record_sample(points, samples, parameter, p);
}

// Newton corrections that bring the tangent lines through A (gradient gA) and B (gradient gB)
// together, in units of their parameters.
void newton_step(const IntVec2& A, const RealVec2& gA, const IntVec2& B, const RealVec2& gB, double& d1,
                 double& d2) {
    double la = std::sqrt(gA[0] * gA[0] + gA[1] * gA[1]);
    double lb = std::sqrt(gB[0] * gB[0] + gB[1] * gB[1]);
    RealVec2 a{gA[0] / la, gA[1] / la};
    RealVec2 b{gB[0] / lb, gB[1] / lb};
    RealVec2 D = difference(B, A);
    double det = b[1] * a[0] - b[0] * a[1];
    if (std::fabs(det) < 1e-16) {
        d1 = 0.0;
        d2 = 0.0;
        return;
    }
    d2 = ((D[0] * a[1] - D[1] * a[0]) / det) / lb;
    d1 = ((D[0] * b[1] - D[1] * b[0]) / det) / la;
}

// Where two lateral lines meet: evalA(t) and evalB(t) give points on the grid with their
// gradients (false on error). Moves t1 and t2; false with an error when it fails. Unless `exact`,
// B_met is then evalB's point at the final t2.
template <class EvalA, class EvalB>
bool intersection_search(EvalA evalA, EvalB evalB, double& t1, double& t2, bool exact, uint32_t limit,
                         ErrorHandler& error, const char* what, IntVec2& B_met) {
    IntVec2 A0{}, B0{};
    RealVec2 gA{}, gB{};
    if (!evalA(A0, gA, t1) || !evalB(B0, gB, t2)) return false;
    double tau2 = squared_tolerance();
    double r = squared_distance(A0, B0);
    if (r <= tau2) {
        B_met = B0;
        return true;
    }
    double d1, d2;
    newton_step(A0, gA, B0, gB, d1, d2);
    if (exact) {
        t1 += d1;
        t2 += d2;
        return true;
    }
    double F = 1.0;
    uint64_t j = 0;
    double lambda = 1.0 / static_cast<double>(limit);
    // Past the evaluation budget the search goes on only while its steps are large, and at most
    // for a second budget: the steps of wide lines may shrink too slowly to ever fall below the
    // limit, and every step evaluates both lines.
    const uint64_t hard_limit = 2 * uint64_t(limit);
    while (j < hard_limit && (j < limit || std::fabs(F * d1) > lambda || std::fabs(F * d2) > lambda)) {
        // Steps too small to move either parameter evaluate the current points again, which never
        // come closer: the search cannot succeed any more.
        if (t1 + F * d1 == t1 && t2 + F * d2 == t2) break;
        IntVec2 A{}, B{};
        if (!evalA(A, gA, t1 + F * d1) || !evalB(B, gB, t2 + F * d2)) return false;
        double r2 = squared_distance(A, B);
        if (r2 >= r) {
            F /= 2.0;
        } else {
            t1 += F * d1;
            t2 += F * d2;
            if (r2 < tau2) {
                B_met = B;
                return true;
            }
            r = r2;
            newton_step(A, gA, B, gB, d1, d2);
        }
        ++j;
    }
    error.error(std::string("Unable to find intersection between ") + what + " around " + user_text(A0) +
                " and " + user_text(B0) + ".");
    return false;
}

// A chord walk stops after this many evaluations whatever bound a section holds: each
// evaluation may keep a point, and a bound read from a file must not ask for billions of them.
constexpr uint32_t evaluation_bound = uint32_t(1) << 20;

// Grid points of one lateral line of a circular arc of constant profiles, made with
// bounded_sine_cosine and without the normal's square root: the point lies at
// (radius - sign * distance) along the unit vector of the angle, where the line's evaluation
// (lateral_values) puts it, within a bound on the differences of the two computations (the
// sine and cosine, the rounding of every operation of both, the unit normal against the angle's
// vector). A point is given only when both ends of that bound round and snap to the same grid
// point, which is then the one the evaluation gives; otherwise the caller evaluates.
class ArcLinePoints {
  public:
    ArcLinePoints(const PathSection& section, double wf, double of, const StepSnapper& snap, double tau2)
        : snap_(snap) {
        double w, o;
        if (section.kind != PathSection::Arc || section.size != 1.0 || !fixed_value(section.width.get(), w) ||
            !fixed_value(section.offset.get(), o))
            return;
        const auto& arc = static_cast<const ArcPathSection&>(section);
        const double radius = arc.radius[0];
        if (arc.radius[1] != radius) return;
        // As lateral::point computes it.
        const double distance = of * o + wf * w;
        const double turn = radius * (arc.final_theta - arc.initial_theta);
        initial_ = arc.initial_theta;
        final_ = arc.final_theta;
        cos_ = arc.rotation_cos;
        sin_ = arc.rotation_sin;
        center_ = arc.center;
        delta_ = arc.endpoint_delta;
        const double sign = turn > 0.0 ? 1.0 : -1.0;
        scale_ = radius - sign * distance;
        const double reach = std::fabs(radius) + std::fabs(distance);
        const double magnitude = std::fabs(center_[0]) + std::fabs(center_[1]) + std::fabs(delta_[0]) +
                                 std::fabs(delta_[1]) + reach;
        bound_ = 1.3e-12 * reach + 6e-15 * magnitude;
        // Angles within the reduction's range, a gradient far from vanishing, and every value
        // well inside the range where rounding is done inline.
        usable_ = std::fabs(initial_) <= 64.0 && std::fabs(final_) <= 64.0 && std::fabs(turn) >= 1e-3 &&
                  magnitude < 0x1p49 && std::isfinite(cos_) && std::isfinite(sin_) &&
                  std::fabs(cos_) <= 1.0 && std::fabs(sin_) <= 1.0;
        if (!usable_) return;
        // The line is the circle of radius |scale| * |(cos, sin)| about the centre, moved along
        // delta in proportion to t; the angle turns at a constant rate. A grid point lies within
        // error_ of the line's exact point at its parameter: half the snapping step and the
        // rounding per coordinate, the evaluation's own error (bound_ covers it twice) and that of
        // the parameter (t + step / 2 rounded) moving the point.
        const double rotation_norm = std::sqrt(cos_ * cos_ + sin_ * sin_);
        radius_ = std::fabs(scale_) * rotation_norm;
        rate_ = std::fabs(final_ - initial_);
        drift_ = std::sqrt(delta_[0] * delta_[0] + delta_[1] * delta_[1]);
        const double per_coordinate = 0.5 * static_cast<double>(snap_.step()) + 1.5 + 2.0 * bound_ +
                                      1e-15 * (radius_ * rate_ + drift_);
        error_ = sqrt2 * per_coordinate;
        tolerance_ = std::sqrt(tau2);
        predictable_ = std::isfinite(radius_) && std::isfinite(rate_) && std::isfinite(drift_) &&
                       std::isfinite(error_) && tolerance_ > 0.0 && std::isfinite(tolerance_);
        // Rounding and snapping a coordinate v is a staircase in v whose steps are the snapping
        // step s wide and rise where v + shift is a multiple of s: halves round away from zero
        // and snap upwards, so the rise lies half a unit below the snapping midpoint when s is even
        // (150 snaps to 200 on a step of 100, 149 to 100: the rise is at 149.5), on it when s is odd.
        const int64_t snap_step = snap_.step();
        if (snap_step >= 1 && snap_step < (int64_t(1) << 40)) {
            step_ = static_cast<double>(snap_step);
            inverse_step_ = 1.0 / step_;
            shift_ = 0.5 * step_ + (snap_step % 2 == 0 ? 0.5 : 0.0);
            margin_ = bound_ * inverse_step_ * (1.0 + 1e-9);
            // How far a vector points_along turns i < batch times (to the angle theta_i of t_i)
            // strays beyond the polynomial's error at its start, with u = 2^-53:
            // - each turn: sine and cosine within 1e-13 of those of d (the polynomial's bound)
            //   make each coordinate of the turned vector v within (|c| + |s|) 1e-13 of the exact
            //   turn's, 2e-13 |v| for the vector, and its four roundings add 4 u |v|: with |v|
            //   within 1e-11 of 1, at most 2.01e-13 a turn.
            // - the angles: the vector turns by the sum of the d_j = step_j * span (rounded once,
            //   span = final - initial, |span| <= 128, the steps summing to at most 1: within
            //   128 u of span * sum(step_j)); the walk's t_i = t_(i-1) + step_i rounds each sum
            //   (below 1: by at most u), so span (t_i - t_0) is within 128 i u of
            //   span * sum(step_j); and each angle as computed ((1 - t) initial + t final, all
            //   terms below 64) lies within 256 u (1.01) of its exact value at its t, twice for
            //   theta_0 and theta_i. In all (645 + 128 i) u.
            // With i < 32 that is below 31 * 2.01e-13 + 4613 u = 6.74e-12; moved by the rotation
            // and the scale of the line (radius_ per unit), in steps.
            constexpr double turn_stray = 7e-12;
            turned_margin_ = margin_ + turn_stray * radius_ * inverse_step_ * (1.0 + 1e-9);
            stairs_ = true;
        }
    }

    // The grid point at t in [0, 1]; false when it is not settled here.
    [[gnu::always_inline]] bool point(IntVec2& P, double t) const {
        if (!usable_ || !(t >= 0.0 && t <= 1.0)) return false;
        return point_inside(P, t);
    }

    // point for a t in [0, 1] on a usable arc, as the ends of the chords known_side settles are
    // (it settles none on other arcs, and none reaching past either end).
    [[gnu::always_inline]] bool point_inside(IntVec2& P, double t) const {
        double s, c;
        bounded_sine_cosine(angle(t), s, c);
        return point_settled(c, s, t, P);
    }

    // point_inside at the ends of consecutive chords inside [0, 1], ends[i] = ends[i - 1] +
    // steps[i] as the walk adds them, at most `batch` of them; made[i] tells whether found[i] is
    // given. The first end's unit vector comes from the polynomial, and every later one turns the
    // one before by its chord's angle d = step * (final - initial), whose sine and cosine serve
    // every chord of the same step. A turned vector strays from the exact one at its end's angle
    // by no more than the polynomial's own vector does there plus turn_stray (the constructor), so
    // a point on one stair with that much more margin is the evaluation's grid point; any other
    // point is asked of point_inside as before.
    void points_along(const double* ends, const double* steps, size_t n, IntVec2* found, bool* made) const {
        if (n == 0) return;
        double s, c;
        bounded_sine_cosine(angle(ends[0]), s, c);
        made[0] = point_settled(c, s, ends[0], found[0]);
        const double span = final_ - initial_;
        uint64_t step_bits = 0;
        double sd = 0.0, cd = 1.0;
        bool turning = stairs_ && n <= batch;
        for (size_t i = 1; i < n; ++i) {
            const double t = ends[i];
            if (turning && std::bit_cast<uint64_t>(steps[i]) != step_bits) {
                step_bits = std::bit_cast<uint64_t>(steps[i]);
                const double d = steps[i] * span;
                // The polynomial's bound holds up to 64.
                turning = std::fabs(d) <= 64.0;
                if (turning) bounded_sine_cosine(d, sd, cd);
            }
            if (!turning) {
                made[i] = point_inside(found[i], t);
                continue;
            }
            const double next_c = c * cd - s * sd, next_s = s * cd + c * sd;
            c = next_c;
            s = next_s;
            double x, y;
            line_point(c, s, t, x, y);
            made[i] = on_stair(x, y, turned_margin_, found[i]) || point_inside(found[i], t);
        }
    }

    // The most chords points_along turns in one call.
    static constexpr size_t batch = 32;

    // What the chord walk's tolerance test (chord_side of the middle point, then of the point at a
    // third) answers for a chord from t of the given step, known without the points: -1 when
    // both surely pass, 1 when the middle point surely fails, 0 when the points must decide.
    // With p, m and q the exact points at t, at the middle and at the end, every grid point lies
    // within e (error_) of its own. The exact point at any fraction f of the step lies within
    // f (1 - f) / 2 * R a^2 <= R a^2 / 8 of the chord (a the angle turned, the line's second
    // derivative R a^2 over the step), so the grid point lies within R a^2 / 8 + 2 e of the line
    // through the other two. The middle point's deviation v from the chord's middle is
    // perpendicular to the circle's chord c (length 2 R sin(a / 2), |v| = 2 R sin(a / 4)^2) while
    // the drift adds s delta to the chord and half of it to m - p, so
    // |cross(q - p, m - p)| = |cross(c + s delta, v)| >= |v| (|c| - s |delta|). Moving the corners
    // p, m and q by at most e each changes that cross product (twice the triangle's area) by at most
    // e (|q - m| + |q - p| + |m - p|) + 3 e^2, and the chord's length by at most 2 e.
    // Only inside [0, 1]: beyond its ends the line goes on along the spine's gradient, which is
    // not the circle's.
    [[gnu::always_inline]] int known_side(double t, double step) const {
        if (!predictable_ || !(step > 0.0) || !(t >= 0.0) || !(t + step <= 1.0)) return 0;
        // The answer depends on the step alone, and a walk tries few steps over and over (a step
        // and its half, mostly): the last two answers are kept.
        const uint64_t bits = std::bit_cast<uint64_t>(step);
        if (bits == kept_steps_[0]) return kept_sides_[0];
        if (bits == kept_steps_[1]) return kept_sides_[1];
        const int side = side_of_step(step);
        kept_steps_[1] = kept_steps_[0];
        kept_sides_[1] = kept_sides_[0];
        kept_steps_[0] = bits;
        kept_sides_[0] = side;
        return side;
    }

  private:
    // The angle at t exactly as the spine evaluation computes it.
    [[gnu::always_inline]] double angle(double t) const { return (1.0 - t) * initial_ + t * final_; }

    // The line's point at t from the unit vector (c, s) of its angle.
    [[gnu::always_inline]] void line_point(double c, double s, double t, double& x, double& y) const {
        double ux = c * cos_ - s * sin_, uy = c * sin_ + s * cos_;
        x = center_[0] + t * delta_[0] + scale_ * ux;
        y = center_[1] + t * delta_[1] + scale_ * uy;
    }

    // point_inside from the polynomial's unit vector (c, s) at t.
    [[gnu::always_inline]] bool point_settled(double c, double s, double t, IntVec2& P) const {
        double x, y;
        line_point(c, s, t, x, y);
        if (stairs_ && on_stair(x, y, margin_, P)) return true;
        return settled(x, P[0]) && settled(y, P[1]);
    }

    // known_side for a step inside the arc.
    int side_of_step(double step) const {
        // The parameters t + step and t + step / 2 are rounded below 2 in magnitude.
        constexpr double parameter_slack = 4.5e-16;
        const double e = error_;
        const double a_high = (step + parameter_slack) * rate_ * (1.0 + 1e-15);
        const double deviation_high = radius_ * a_high * a_high * (0.125 * (1.0 + 1e-14));
        if (deviation_high + 2.0 * e < tolerance_ * (1.0 - 1e-9)) return -1;
        const double a_low = (step - parameter_slack) * rate_ * (1.0 - 1e-15);
        if (!(a_low > 0.0) || a_low > 4.0) return 0;
        // sin(x) >= x - x^3 / 6 for x >= 0 (positive up to x = sqrt(6): a turn of at most 4 here),
        // with a factor a little above 1 / 6 instead of the division.
        constexpr double sixth = (1.0 / 6.0) * (1.0 + 1e-15);
        const double half = 0.5 * a_low, quarter = 0.25 * a_low;
        const double chord_low = 2.0 * radius_ * (half - half * half * half * sixth);
        const double sine_quarter = quarter - quarter * quarter * quarter * sixth;
        const double deviation_low = 2.0 * radius_ * sine_quarter * sine_quarter;
        const double chord_high = radius_ * a_high;
        const double drift = (step + parameter_slack) * drift_;
        const double span = chord_high + drift;
        const double sides = span + 2.0 * (0.5 * span + deviation_high);
        const double cross = deviation_low * (chord_low - drift) * (1.0 - 1e-12) - e * sides - 3.0 * e * e;
        return cross > tolerance_ * (1.0 + 1e-9) * (span + 2.0 * e) * (1.0 + 1e-12) ? 1 : 0;
    }

    StepSnapper snap_;
    // The bits of the last two steps known_side answered (0: none, as a step is positive) and
    // their answers.
    mutable uint64_t kept_steps_[2] = {0, 0};
    mutable int kept_sides_[2] = {0, 0};
    // The staircase of the snapping step (on_stair), when the step is below 2^40.
    bool stairs_ = false;
    double step_ = 0.0, inverse_step_ = 0.0, shift_ = 0.0, margin_ = 0.0, turned_margin_ = 0.0;
    bool usable_ = false;
    bool predictable_ = false;
    double initial_ = 0.0, final_ = 0.0, cos_ = 1.0, sin_ = 0.0, scale_ = 0.0, bound_ = 0.0;
    double radius_ = 0.0, rate_ = 0.0, drift_ = 0.0, error_ = 0.0, tolerance_ = 0.0;
    RealVec2 center_{}, delta_{};

    // The value of a constant profile, or of slices of one (which give its value, and a derivative
    // of zero while the span of their limits is finite: a span beyond the double range makes it NaN).
    static bool fixed_value(const PathInterpolator* profile, double& value) {
        while (profile->kind == PathInterpolator::Slice) {
            const auto* slice = static_cast<const SlicePathInterpolator*>(profile);
            if (!std::isfinite(slice->limits[1] - slice->limits[0])) return false;
            profile = slice->base.get();
        }
        if (profile->kind != PathInterpolator::Constant) return false;
        value = static_cast<const ConstantPathInterpolator*>(profile)->value;
        return true;
    }

    // Both coordinates at once, in units of the step (w = (v + shift) / s, its stair the whole
    // part): when every value within the bound of each lies on the same stair, with a margin for
    // the rounding of w (below 2^-51 |w|), P is the stair's grid point and true. The coordinates
    // are below 2^49 in magnitude (usable_), so every rounding to a whole number below is exact.
    [[gnu::always_inline]] bool on_stair(double x, double y, double margin_steps, IntVec2& P) const {
        using Pair = double __attribute__((vector_size(16)));
        using Whole = long long __attribute__((vector_size(16)));
        constexpr double shifter = 0x1.8p52;
        const Pair w = (Pair{x, y} + shift_) * inverse_step_;
        // The whole part of w, by rounding w - 1/2 to the nearest (w is off whole numbers here).
        const Pair stair = ((w - 0.5) + shifter) - shifter;
        const Pair part = w - stair;
        const Pair magnitude = reinterpret_cast<Pair>(reinterpret_cast<Whole>(w) & 0x7fffffffffffffffLL);
        const Pair margin = margin_steps + magnitude * 0x1p-49;
        const Whole inside = (part > margin) & (part < 1.0 - margin);
        if ((inside[0] & inside[1]) == 0) return false;
        const Whole grid = reinterpret_cast<Whole>(stair * step_ + shifter) - std::bit_cast<long long>(shifter);
        P = {grid[0], grid[1]};
        return true;
    }

    // The snapped coordinate of every value within the bound of v, when they share one.
    [[gnu::always_inline]] bool settled(double v, int64_t& out) const {
        // Most often no half lies within the bound: every value there rounds as v does.
        const int64_t whole = static_cast<int64_t>(v);
        const double fraction = v - static_cast<double>(whole);
        if (std::fabs(std::fabs(fraction) - 0.5) > bound_) {
            out = snap_(whole + static_cast<int64_t>(fraction >= 0.5) - static_cast<int64_t>(fraction <= -0.5));
            return true;
        }
        int64_t low = nearest_int64(v - bound_), high = nearest_int64(v + bound_);
        out = snap_(low);
        return low == high || snap_(high) == out;
    }
};

// What the tolerance test of a chord is known to answer on a piece of a segment whose width and
// offset profiles are constant or linear: the lateral line is then straight inside the piece (the
// spine is, and the lateral distance changes in proportion to the parameter), so the three points
// of every chord lie within e of one line, e covering the rounding and snapping of each coordinate
// and the evaluation's own rounding. For a chord of length L between points within e of p and q
// on the line, with its middle and third point within e of points between them, the cross
// product of the test is at most 2 e L + 2 e L / 2 + 4 e^2 and the chord at least L - 2 e long:
// the test surely passes once 3 e L + 4 e^2 < tolerance (L - 2 e). Otherwise (and beyond the
// piece's ends, where the line runs on along its gradient) the points decide.
class StraightPieceSide {
  public:
    StraightPieceSide(const RealVec2& start, const RealVec2& G, const PathInterpolator& width,
                      const PathInterpolator& offset, double wf, double of, const StepSnapper& snap, double tau2) {
        double w = 0.0, o = 0.0;
        if (!largest_value(width, w) || !largest_value(offset, o)) return;
        const double magnitude = std::fabs(start[0]) + std::fabs(start[1]) + std::fabs(G[0]) + std::fabs(G[1]) +
                                 std::fabs(wf) * w + std::fabs(of) * o;
        length_ = std::sqrt(G[0] * G[0] + G[1] * G[1]);
        e_ = sqrt2 * (0.5 * static_cast<double>(snap.step()) + 1.5 + 1e-15 * magnitude);
        tolerance_ = std::sqrt(tau2);
        usable_ = magnitude < 0x1p50 && std::isfinite(length_) && std::isfinite(e_) && tolerance_ > 0.0 &&
                  std::isfinite(tolerance_);
    }

    [[gnu::always_inline]] int known_side(double t, double step) const {
        if (!usable_ || !(step > 0.0) || !(t >= 0.0) || !(t + step <= 1.0)) return 0;
        // The parameter t + step is rounded below 2 in magnitude.
        constexpr double parameter_slack = 4.5e-16;
        const double chord = (step - parameter_slack) * length_ * (1.0 - 1e-12);
        const double e = e_;
        if (!(chord > 2.0 * e)) return 0;
        return 3.0 * e * chord + 4.0 * e * e < tolerance_ * (1.0 - 1e-9) * (chord - 2.0 * e) ? -1 : 0;
    }

  private:
    bool usable_ = false;
    double length_ = 0.0, e_ = 0.0, tolerance_ = 0.0;

    // The largest magnitude of a constant or linear profile; false for other kinds.
    static bool largest_value(const PathInterpolator& profile, double& value) {
        if (profile.kind == PathInterpolator::Constant) {
            value = std::fabs(static_cast<const ConstantPathInterpolator&>(profile).value);
        } else if (profile.kind == PathInterpolator::Linear) {
            const double* values = static_cast<const LinearPathInterpolator&>(profile).values;
            value = std::max(std::fabs(values[0]), std::fabs(values[1]));
        } else {
            return false;
        }
        return std::isfinite(value);
    }
};

// Where m lies from the chord p q against the tolerance: -1 when its squared distance
// (squared_line_distance) is at most tau2, 1 when beyond, 0 when it is not a number (p equals q).
// The distance is compared without its division wherever the products settle the comparison with
// a margin far above their rounding; the division decides what is left.
[[gnu::always_inline]] inline int chord_side(const IntVec2& m, const IntVec2& p, const IntVec2& q, double tau2) {
    double mx = double(m[0]) - double(p[0]), my = double(m[1]) - double(p[1]);
    double qx = double(q[0]) - double(p[0]), qy = double(q[1]) - double(p[1]);
    double c = mx * qy - my * qx;
    double square = c * c, length = qy * qy + qx * qx;
    if (length > 0.0) {
        double limit = tau2 * length;
        if (square < limit * (1.0 - 1e-12)) return -1;
        if (square > limit * (1.0 + 1e-12)) return 1;
    }
    double d = square / length;
    return d <= tau2 ? -1 : (d > tau2 ? 1 : 0);
}

// The adaptive chord loop shared by every kind. `eval(P, g, t, wf)` evaluates on the grid at
// the local parameter t (false on error); recorded parameters are `base` + t.
struct ChordSampler {
    std::vector<IntVec2>& points;
    SectionSamples& samples;
    ErrorHandler& error;
    PathInterpolator& width;
    double base;
    uint32_t max_evals;
    int64_t grid;
    double tau2;

    // The walk asks for every chord point of the line wf at t as eval gives it: `quick(P, t)` gives
    // it where it can without an error (false: not given), `full(P, t)` in every case (false on
    // error). `known_side(t, step)` is what the tolerance test of the chord from t of that step is
    // known to answer without its points (-1 pass, 1 fail, 0 unknown); `quick_along(ends, steps, n,
    // found, made)` is quick for the ends of n consecutive chords known_side settles, made[i]
    // telling whether it gave found[i].
    template <class Eval, class Quick, class QuickAlong, class Full, class KnownSide>
    bool run(Eval eval, Quick quick, QuickAlong quick_along, Full full, KnownSide known_side, double t0, double t1,
             double wf, double h_max, bool start_check, bool collapse_case) {
        IntVec2 P0{};
        RealVec2 g0{};
        // A start the caller has evaluated needs no evaluation, once; the start checks need its
        // gradient.
        if (samples.start_known && !start_check) {
            P0 = samples.start_point;
            samples.start_known = false;
        } else if (!eval(P0, g0, t0, wf)) {
            return false;
        }
        double h = h_max;
        double t = t0;
        uint32_t count = 0;
        // The first chord of a path's spine or centre line may be aimed along the start gradient,
        // which takes its points: the walk below makes those.
        if (!start_check && !walk_known(quick_along, full, known_side, t, t1, h, h_max, count, P0)) return false;
        RealVec2 g{};
        // The far end of a step found too long: the next, longer step has its middle at the same
        // parameter (compared bit for bit), where the point is known. In line at each of its uses: a
        // call per point costs as much as the arc point itself.
        uint64_t spare_bits = 0;
        IntVec2 spare{};
        bool has_spare = false;
        auto on_line = [&](IntVec2& P, double at) __attribute__((always_inline)) {
            if (has_spare && std::bit_cast<uint64_t>(at) == spare_bits) {
                P = spare;
                return true;
            }
            return quick(P, at) || full(P, at);
        };
        // The points of an edge's chords wait here and go into the edge a batch at a time; the
        // spine's start checks read and insert points, so its samples are recorded one by one.
        constexpr size_t batch = 32;
        IntVec2 kept[batch];
        size_t held = 0;
        const bool batched = samples.points_only && !start_check;
        auto flush = [&] {
            points.insert(points.end(), kept, kept + held);
            held = 0;
        };
        const bool walked = [&]() -> bool {
            while (t < t1) {
                if (count >= max_evals) {
                    error.error("Maximal number of path evaluations performed around " + user_text(P0) +
                                " before reaching desired tolerance.");
                    return false;
                }
                double step = std::min(h, h_max);
                if (t + step > t1) step = t1 - t;
                // Halve the step while its chord is too far from the line. A step whose test the
                // points are known to give (known_side) halves or ends without them; P1 is the point
                // at t + step when p1_known.
                IntVec2 P1{}, M{}, M3{};
                bool p1_known = false;
                for (;;) {
                    const int known = known_side(t, step);
                    if (known > 0) {
                        step /= 2.0;
                        p1_known = false;
                        continue;
                    }
                    if (known < 0) {
                        if (!p1_known && !on_line(P1, t + step)) return false;
                        break;
                    }
                    if (!p1_known && !on_line(P1, t + step)) return false;
                    if (!on_line(M, t + step / 2.0)) return false;
                    int d = chord_side(M, P0, P1, tau2);
                    if (d < 0) {
                        if (!on_line(M3, t + step / 3.0)) return false;
                        d = chord_side(M3, P0, P1, tau2);
                    }
                    if (d <= 0) break;
                    spare_bits = std::bit_cast<uint64_t>(t + step);
                    spare = P1;
                    has_spare = true;
                    P1 = M;
                    p1_known = true;
                    step /= 2.0;
                }
                if (batched) {
                    if (held == batch) flush();
                    kept[held++] = P0;
                } else {
                    record(points, samples, base + t, P0);
                }
                bool moved = false;
                if (start_check && t == 0.0 && step > 0.0) {
                    if (collapse_case && P1 == P0) {
                        // The first chord collapsed onto one grid point: aim it along the start
                        // gradient instead, and walk on to where the curve is nearest that aim.
                        IntVec2 T = P0 + scaled_direction(g0, static_cast<double>(config.tolerance) * sqrt2);
                        int64_t best = rounded_gap(T, P0);
                        uint32_t turns = max_evals / 10;
                        bool stopped = false;
                        for (uint32_t turn = 0; turn < turns; ++turn) {
                            double next = t + step;
                            IntVec2 Q{};
                            if (!eval(Q, g, next, 0.0)) return false;
                            int64_t gap = rounded_gap(T, Q);
                            t = next;
                            if (gap < best) {
                                best = gap;
                            } else {
                                stopped = true;
                                break;
                            }
                        }
                        if (!stopped) t += step;
                        P1 = T;
                        moved = true;
                    } else if (!check_start(eval, P0, g0, t + step)) {
                        return false;
                    }
                }
                if (!moved) t += step;
                h = 2.0 * step;
                P0 = P1;
                ++count;
            }
            return true;
        }();
        if (held > 0) flush();
        return walked;
    }

    // The chords from (t, h, count, P0) whose tolerance tests known_side settles, up to the first
    // one it leaves open, the end of the range or the evaluation bound, recorded as the walk
    // records them; the state is left where the walk goes on. Their ends are found first and
    // their points made after, a batch at a time: then the points do not wait for one another as
    // they do through the branches of the walk.
    template <class QuickAlong, class Full, class KnownSide>
    bool walk_known(QuickAlong quick_along, Full full, KnownSide known_side, double& t, double t1, double& h,
                    double h_max, uint32_t& count, IntVec2& P0) {
        constexpr size_t batch = ArcLinePoints::batch;
        double ends[batch], steps[batch];
        IntVec2 found[batch];
        bool made[batch];
        // known_side answers from the step alone for chords inside [0, 1] (as every halving of
        // such a chord is), and the walk proposes the same step over and over (twice the last,
        // which halves back to it): the proposal last settled and the step it halved to.
        uint64_t proposed_bits = 0;  // 0: none, as a proposed step is positive
        double settled = 0.0;
        for (bool open = true; open;) {
            size_t n = 0;
            double at = t, next = h;
            uint32_t chords = count;
            while (n < batch) {
                if (!(at < t1) || chords >= max_evals) {
                    open = false;
                    break;
                }
                double step = std::min(next, h_max);
                if (at + step > t1) step = t1 - at;
                const bool inside = at >= 0.0 && at + step <= 1.0;
                if (inside && std::bit_cast<uint64_t>(step) == proposed_bits) {
                    step = settled;
                } else {
                    const double proposed = step;
                    int known;
                    while ((known = known_side(at, step)) > 0) step /= 2.0;
                    if (known == 0) {
                        open = false;
                        break;
                    }
                    if (inside) {
                        proposed_bits = std::bit_cast<uint64_t>(proposed);
                        settled = step;
                    }
                }
                at += step;
                steps[n] = step;
                ends[n++] = at;
                next = 2.0 * step;
                ++chords;
            }
            if (n == 0) break;
            quick_along(ends, steps, n, found, made);
            // A failed evaluation at the end of a chord stops the walk before that chord.
            size_t good = n;
            for (size_t i = 0; i < n; ++i) {
                if (!made[i] && !full(found[i], ends[i])) {
                    good = i;
                    break;
                }
            }
            // Each chord records its start: P0, then the ends found before its own. Points alone go
            // in at once.
            if (good > 0) {
                if (samples.points_only) {
                    points.push_back(P0);
                    points.insert(points.end(), found, found + (good - 1));
                } else {
                    record(points, samples, base + t, P0);
                    for (size_t i = 1; i < good; ++i) record(points, samples, base + ends[i - 1], found[i - 1]);
                }
                t = ends[good - 1];
                P0 = found[good - 1];
            }
            if (good < n) return false;
            h = next;
            count = chords;
        }
        return true;
    }

    // Makes the first chord from P0 follow the start gradient g0 within one grid unit at a
    // lever of one path width, inserting a nearer sample when needed.
    template <class Eval>
    bool check_start(Eval eval, const IntVec2& P0, const RealVec2& g0, double t_next) {
        double L = 0.0, dL = 0.0;
        width.evaluate(L, dL, error, 0.0);
        if (error.failed()) return false;
        IntVec2 Vg = scaled_direction(g0, L);
        IntVec2 P{};
        RealVec2 g{};
        if (!eval(P, g, t_next, 0.0)) return false;
        if (rounded_gap(scaled_direction(difference(P, P0), L), Vg) < grid) return true;
        double f = 1.0;
        uint32_t turns = max_evals / 10;
        for (uint32_t turn = 0; turn < turns; ++turn) {
            f /= 2.0;
            if (!eval(P, g, t_next * f, 0.0)) return false;
            if (rounded_gap(scaled_direction(difference(P, P0), L), Vg) < grid) {
                record(points, samples, base + t_next * f, P);
                return true;
            }
        }
        error.warning("Unable to guarantee starting gradient at " + user_text(P0) + ".");
        return true;
    }

    // Makes the last chord reach the end point along the end gradient within one grid unit at
    // a lever of one path width. `end` is the local parameter of the section's end and x the
    // local parameter of the last recorded sample.
    template <class Eval>
    bool check_end(Eval eval, double end, double x) {
        double L = 0.0, dL = 0.0;
        width.evaluate(L, dL, error, 1.0);
        if (error.failed()) return false;
        IntVec2 Pe{};
        RealVec2 ge{};
        if (!eval(Pe, ge, end, 0.0)) return false;
        IntVec2 Ve = scaled_direction(ge, L);
        IntVec2 Pl = points.back();
        if (Pe == Pl) {
            if (points.size() >= 2) {
                const IntVec2& previous = points[points.size() - 2];
                if (rounded_gap(scaled_direction(difference(Pe, previous), L), Ve) >= grid) {
                    IntVec2 extra = Pe - scaled_direction(ge, static_cast<double>(config.tolerance) * sqrt2);
                    points.insert(points.end() - 1, extra);
                }
            }
            return true;
        }
        if (rounded_gap(scaled_direction(difference(Pe, Pl), L), Ve) < grid) return true;
        double f = 1.0;
        uint32_t turns = max_evals / 10;
        IntVec2 P{};
        RealVec2 g{};
        for (uint32_t turn = 0; turn < turns; ++turn) {
            f /= 2.0;
            double t = end - f * (end - x);
            if (!eval(P, g, t, 0.0)) return false;
            if (rounded_gap(scaled_direction(difference(Pe, P), L), Ve) < grid) {
                record(points, samples, base + t, P);
                return true;
            }
        }
        error.warning("Unable to guarantee end gradient at " + user_text(Pe) + ".");
        return true;
    }
};

// Records the end sample of a range on the spine or centre line without appending its point.
void record_end(std::vector<IntVec2>& points, SectionSamples& samples, double parameter, const IntVec2& P) {
    if (samples.parameters.empty() || points.empty() ||
        (samples.parameters.back() < parameter && P != points.back())) {
        samples.parameters.push_back(parameter);
        samples.lengths.push_back(samples.lengths.empty() || points.empty() ? 0.0 : distance(P, points.back()));
    }
}

// The chord walk of a section over [t0, t1] of the lateral line wf with its evaluation and the
// squared tolerance tau2, and the end checks and end record of the spine and centre line.
template <class Eval, class Quick, class QuickAlong, class Full, class KnownSide>
void sample_section(PathSection& section, Eval eval, Quick quick, QuickAlong quick_along, Full full,
                    KnownSide known_side,
                    const GridSteps& steps,
                    std::vector<IntVec2>& points,
                    bool first_section, bool last_section, SectionSamples& samples, ErrorHandler& error, double t0,
                    double t1, double wf, double tau2) {
    const double size = section.size;
    const uint32_t min_evals = section.min_evals;
    ChordSampler sampler{points, samples, error, *section.width, 0.0, std::min(section.max_evals, evaluation_bound),
                         steps.full.step(), tau2};
    // A minimum count below 2 sets no bound on the step (one evaluation cannot space anything).
    double h_max = min_evals < 2 ? std::numeric_limits<double>::infinity()
                                 : size / static_cast<double>(min_evals - 1);
    if (!sampler.run(eval, quick, quick_along, full, known_side, t0, t1, wf, h_max, wf == 0.0 && first_section,
                     true))
        return;
    if (wf != 0.0) return;
    if (last_section && t1 == size && !samples.parameters.empty() && !points.empty() &&
        samples.parameters.back() < size) {
        if (!sampler.check_end(eval, size, samples.parameters.back())) return;
    }
    IntVec2 P{};
    RealVec2 g{};
    if (!eval(P, g, t1, 0.0)) return;
    record_end(points, samples, t1, P);
}

}  // namespace

IntVec2 scaled_direction(const RealVec2& v, double length) {
    double n = std::sqrt(v[0] * v[0] + v[1] * v[1]);
    if (n < 1e-16) return {round_to_int64(v[0]), round_to_int64(v[1])};
    return {round_to_int64(v[0] * length / n), round_to_int64(v[1] * length / n)};
}

void PathSection::evaluate_on_grid(IntVec2& position, RealVec2& gradient, double& width_value,
                                   double& offset_value, double* curvature, ErrorHandler& error, double t, double wf,
                                   double of) {
    RealVec2 p{};
    evaluate(p, gradient, width_value, offset_value, curvature, error, t, wf, of);
    if (error.failed()) return;
    position = grid_point(p, line_step(wf));
}

void PathSection::sample(std::vector<IntVec2>& points, bool first_section, bool last_section,
                         SectionSamples& samples, ErrorHandler& error, double t0, double t1, double wf, double of) {
    const GridSteps steps;
    // Segment sections sample themselves: every section here evaluates as the base class does,
    // inline rather than through the virtual evaluate.
    auto eval = [&](IntVec2& P, RealVec2& g, double t, double line) {
        double w, o;
        RealVec2 p;
        if (!lateral_values(p, g, w, o, error, t, line, of) || error.failed()) return false;
        P = grid_point(p, steps.of_line(line));
        return true;
    };
    // One reading of the tolerance for the walk's test and for what the arc knows of it.
    const double tau2 = squared_tolerance();
    const ArcLinePoints arc_points(*this, wf, of, steps.of_line(wf), tau2);
    auto quick = [&](IntVec2& P, double t) __attribute__((always_inline)) { return arc_points.point(P, t); };
    auto quick_along = [&](const double* ends, const double* chord_steps, size_t n, IntVec2* found, bool* made) {
        arc_points.points_along(ends, chord_steps, n, found, made);
    };
    // Out of line: the walk makes its points side by side only while the quick form stays small.
    auto full = [&](IntVec2& P, double t) __attribute__((noinline)) {
        RealVec2 g;
        return eval(P, g, t, wf);
    };
    auto known_side = [&](double t, double step) __attribute__((always_inline)) {
        return arc_points.known_side(t, step);
    };
    sample_section(*this, eval, quick, quick_along, full, known_side, steps, points, first_section, last_section,
                   samples, error, t0, t1, wf, tau2);
}

// Segment sections

void SegmentPathSection::evaluate_piece_on_grid(IntVec2& position, RealVec2& gradient, double& width_value,
                                                double& offset_value, ErrorHandler& error, size_t k, double s,
                                                double wf, double of) {
    RealVec2 p{};
    evaluate_piece(p, gradient, width_value, offset_value, nullptr, error, k, s, wf, of);
    if (error.failed()) return;
    position = grid_point(p, line_step(wf));
}

bool SegmentPathSection::join_parameters(size_t i, double& t1, double& t2, ErrorHandler& error, double wf,
                                         double of) {
    auto piece = [&](size_t k) {
        return [this, k, &error, wf, of](IntVec2& P, RealVec2& g, double s) {
            double w, o;
            evaluate_piece_on_grid(P, g, w, o, error, k, s, wf, of);
            return !error.failed();
        };
    };
    t1 = 1.0;
    t2 = 0.0;
    IntVec2 met{};
    return intersection_search(piece(i - 1), piece(i), t1, t2, straight_lines(wf, of), max_evals, error,
                               "segments", met);
}

void SegmentPathSection::sample_piece(std::vector<IntVec2>& points, bool first_section, bool last_section,
                                      SectionSamples& samples, ErrorHandler& error, size_t k, double sa, double sb,
                                      double wf, double of) {
    const GridSteps steps;
    // evaluate_piece in line, with the piece's start, gradient and normal worked out once and
    // without the memo: the profiles cost less than a lookup.
    const IntVec2& a = vertices[k];
    const IntVec2& b = vertices[std::min(k + 1, vertices.size() - 1)];
    const RealVec2 start{double(a[0]), double(a[1])};
    const RealVec2 G{double(b[0]) - start[0], double(b[1]) - start[1]};
    const RealVec2 n = lateral::left_normal(G);
    auto eval = [&](IntVec2& P, RealVec2& g, double s, double line) {
        double sc = s < 0.0 ? 0.0 : (s > 1.0 ? 1.0 : s);
        RealVec2 on{start[0] + G[0] * sc, start[1] + G[1] * sc};
        double u = size > 0.0 ? (static_cast<double>(k) + sc) / size : 0.0;
        double w, dw, o, d_offset;
        lateral::profile(*width, w, dw, error, u);
        lateral::profile(*offset, o, d_offset, error, u);
        if (error.failed()) return false;
        RealVec2 p;
        lateral::point(p, g, on, G, n, s - sc, w, dw, o, size, line, of);
        P = grid_point(p, steps.of_line(line));
        return true;
    };
    IntVec2 P0{};
    RealVec2 g0{};
    bool start_check = wf == 0.0 && first_section && k == 0 && sa == 0.0;
    // The section's start as the caller evaluated it serves its first piece only (the walk below
    // starts from it too).
    if (samples.start_known && !start_check)
        P0 = samples.start_point;
    else if (!eval(P0, g0, sa, wf))
        return;
    double tau2 = squared_tolerance();
    if (straight_lines(wf, of)) {
        samples.start_known = false;
        if (!points.empty() && squared_distance(P0, points.back()) < tau2) return;
        record(points, samples, static_cast<double>(k) + sa, P0);
        return;
    }
    ChordSampler sampler{points, samples, error, *width, static_cast<double>(k), std::min(max_evals, evaluation_bound),
                         steps.full.step(), tau2};
    double h_max = 1.0 / static_cast<double>(std::max<uint32_t>(std::max(width->min_evals, offset->min_evals), 1));
    auto none = [](IntVec2&, double) { return false; };
    auto none_along = [](const double*, const double*, size_t n, IntVec2*, bool* made) {
        std::fill(made, made + n, false);
    };
    auto point = [&](IntVec2& P, double s) {
        RealVec2 g;
        return eval(P, g, s, wf);
    };
    const StraightPieceSide straight(start, G, *width, *offset, wf, of, steps.of_line(wf), tau2);
    auto known_side = [&](double s, double step) __attribute__((always_inline)) {
        return straight.known_side(s, step);
    };
    const bool walked = sampler.run(eval, none, none_along, point, known_side, sa, sb, wf, h_max, start_check, false);
    samples.start_known = false;
    if (!walked) return;
    size_t last = vertices.size() > 1 ? vertices.size() - 2 : 0;
    if (wf == 0.0 && last_section && k == last && sb == 1.0 && !samples.parameters.empty() && !points.empty() &&
        samples.parameters.back() < static_cast<double>(k) + 1.0) {
        sampler.check_end(eval, 1.0, samples.parameters.back() - static_cast<double>(k));
    }
}

void SegmentPathSection::sample(std::vector<IntVec2>& points, bool first_section, bool last_section,
                                SectionSamples& samples, ErrorHandler& error, double t0, double t1, double wf,
                                double of) {
    if (vertices.size() < 2) return;
    size_t k0, k1;
    double s0, s1;
    locate(t0, k0, s0);
    locate(t1, k1, s1);
    int64_t grid = config.grid;
    double s = s0;
    for (size_t i = k0 + 1; i <= k1; ++i) {
        const IntVec2& a = vertices[i - 1];
        const IntVec2& b = vertices[i];
        const IntVec2& c = vertices[i + 1];
        IntVec2 e1 = b - a;
        IntVec2 e2 = c - b;
        int turn = cross_product_exact(e1, e2).sign();
        bool outer = (wf > 0.0 && turn < 0) || (wf < 0.0 && turn > 0);
        double j1 = 1.0, j2 = 0.0;
        std::vector<IntVec2> join_points;
        if (outer && round_joins) {
            if (!join_parameters(i, j1, j2, error, 0.0, of)) return;
            RealVec2 A{}, B{}, C{}, g{};
            double w, o;
            evaluate_piece(A, g, w, o, nullptr, error, i - 1, j1, wf, of);
            evaluate_piece(B, g, w, o, nullptr, error, i, j2, wf, of);
            evaluate_piece(C, g, w, o, nullptr, error, i, j2, 0.0, of);
            if (error.failed()) return;
            double radius = std::sqrt((A[0] - C[0]) * (A[0] - C[0]) + (A[1] - C[1]) * (A[1] - C[1]));
            double alpha = std::atan2(A[1] - C[1], A[0] - C[0]);
            double beta = std::atan2(B[1] - C[1], B[0] - C[0]);
            if (turn > 0 && alpha > beta) beta += 2.0 * pi;
            if (turn <= 0 && alpha < beta) beta -= 2.0 * pi;
            join_points = circular_arc_points(radius, alpha, beta, C[0], C[1]);
            for (IntVec2& p : join_points) p = {snap_to_step(p[0], grid), snap_to_step(p[1], grid)};
            join_points.pop_back();
        } else {
            double l1 = std::sqrt(double(e1[0]) * double(e1[0]) + double(e1[1]) * double(e1[1]));
            double l2 = std::sqrt(double(e2[0]) * double(e2[0]) + double(e2[1]) * double(e2[1]));
            bool bevel = false;
            if (outer && bevel_join_limit >= 0.0 && l1 > 1e-16 && l2 > 1e-16) {
                double dot = double(e1[0]) * double(e2[0]) + double(e1[1]) * double(e2[1]);
                double theta = std::atan2(cross_product_exact(e1, e2).to_double(), dot);
                bevel = bevel_join_limit < std::tan(std::fabs(theta) / 2.0);
            }
            if (bevel) {
                double W = 0.0, dW = 0.0;
                width->evaluate(W, dW, error, static_cast<double>(i) / size);
                if (error.failed()) return;
                if (!join_parameters(i, j1, j2, error, -wf, of)) return;
                double f = bevel_join_limit * 2.0 * std::fabs(wf) * W;
                j1 += f / l1;
                j2 -= f / l2;
                IntVec2 A{};
                RealVec2 g{};
                double w, o;
                evaluate_piece_on_grid(A, g, w, o, error, i - 1, j1, wf, of);
                if (error.failed()) return;
                join_points.push_back(A);
            } else if (!join_parameters(i, j1, j2, error, wf, of)) {
                return;
            }
        }
        sample_piece(points, first_section, last_section, samples, error, i - 1, s, j1, wf, of);
        if (error.failed()) return;
        points.insert(points.end(), join_points.begin(), join_points.end());
        s = j2;
    }
    sample_piece(points, first_section, last_section, samples, error, k1, s, s1, wf, of);
    if (error.failed() || wf != 0.0) return;
    IntVec2 P{};
    RealVec2 g{};
    double w, o;
    evaluate_piece_on_grid(P, g, w, o, error, k1, s1, 0.0, of);
    if (error.failed()) return;
    record_end(points, samples, static_cast<double>(k1) + s1, P);
}

bool section_join_parameters(PathSection& a, double& p, PathSection& b, double& q, IntVec2& b_point,
                             ErrorHandler& error, double wf, double of) {
    // evaluate_on_grid without its virtual calls: the evaluation of the section's own kind is
    // called directly, and the step of the line is read once for the whole search.
    const StepSnapper step = line_step(wf);
    auto on = [&error, wf, of, &step](PathSection& section) {
        return [&section, &error, wf, of, &step](IntVec2& P, RealVec2& g, double t) {
            RealVec2 p{};
            double w, o;
            if (section.kind == PathSection::Segment)
                static_cast<SegmentPathSection&>(section).SegmentPathSection::evaluate(p, g, w, o, nullptr, error, t,
                                                                                      wf, of);
            else
                section.PathSection::evaluate(p, g, w, o, nullptr, error, t, wf, of);
            if (error.failed()) return false;
            P = grid_point(p, step);
            return true;
        };
    };
    uint32_t limit = std::max(a.max_evals, b.max_evals);
    return intersection_search(on(a), on(b), p, q, false, limit, error, "path sections", b_point);
}

}  // namespace velt
