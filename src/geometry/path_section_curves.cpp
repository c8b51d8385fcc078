#include "geometry/path_section_curves.h"
#include "core/units.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/text_format.h"
#include "core/special_functions.h"
#include "geometry/point_text.h"
#include "geometry/primitives.h"
#include "geometry/shape_support.h"

namespace velt {

namespace {

using std::numbers::pi;

double radians(double degrees) { return degrees * pi / 180.0; }
double degrees(double radians) { return radians * 180.0 / pi; }

RealVec2 rotate(const RealVec2& v, double c, double s) { return {v[0] * c - v[1] * s, v[0] * s + v[1] * c}; }

}  // namespace

// Euler

EulerPathSection::EulerPathSection(const RealVec2& endpoint_delta_, const RealVec2& origin_, int64_t radius_eff_,
                                   double initial_angle_, double final_angle_, double euler_fraction_,
                                   uint32_t min_evals_, uint32_t max_evals_, std::shared_ptr<PathInterpolator> width_,
                                   std::shared_ptr<PathInterpolator> offset_, ErrorHandler& error)
    : PathSection(Euler, 1.0, max_evals_, std::move(width_), std::move(offset_)),
      endpoint_delta(endpoint_delta_),
      origin(origin_),
      radius_eff(radius_eff_),
      initial_angle(initial_angle_),
      final_angle(final_angle_),
      euler_fraction(euler_fraction_) {
    set_min_evals(5, min_evals_);
    setup(error);
}

EulerPathSection::EulerPathSection(const IntVec2& start, const IntVec2& end, int64_t radius_eff_,
                                   double initial_angle_, double final_angle_, double euler_fraction_,
                                   uint32_t min_evals_, uint32_t max_evals_, std::shared_ptr<PathInterpolator> width_,
                                   std::shared_ptr<PathInterpolator> offset_, ErrorHandler& error)
    : EulerPathSection(RealVec2{0.0, 0.0}, RealVec2{double(start[0]), double(start[1])}, radius_eff_, initial_angle_,
                       final_angle_, euler_fraction_, min_evals_, max_evals_, std::move(width_),
                       std::move(offset_), error) {
    RealVec2 P{}, G{};
    position_and_gradient(P, G, error, 1.0);
    endpoint_delta = {double(end[0]) - P[0], double(end[1]) - P[1]};
}

void EulerPathSection::setup(ErrorHandler& error) {
    // At most two rounds: the requested fraction, then a circular arc (fraction 0). A bend that
    // fails even as a circle (no turn, or no positive radius) keeps the circular values.
    while (true) {
        double f = std::clamp(euler_fraction, 0.0, 1.0);
        if (!(f == f)) f = 0.0;
        euler_fraction = f;
        double sigma = initial_angle <= final_angle ? 90.0 : -90.0;
        clockwise = final_angle < initial_angle;
        double direction = radians(initial_angle + sigma);
        direction_sin = std::sin(direction);
        direction_cos = std::cos(direction);
        double half_degrees = std::fabs(final_angle - initial_angle) / 2.0;
        mirror_angle = half_degrees - 90.0;
        double h = radians(half_degrees);
        spiral_angle = h * f;
        double a = f > 0.0 ? 1.0 / std::sqrt(2.0 * pi * spiral_angle) : static_cast<double>(radius_eff);
        junction_radius = a;
        spiral_length = std::sqrt(spiral_angle * 0.6366197723675814);
        total_length = 2.0 * (h * a * (1.0 - f) + spiral_length);
        double S, C, sine, cosine;
        fresnel_integrals(&S, &C, &sine, &cosine, spiral_length);
        circle_origin = {C - a * std::sin(spiral_angle), S - a * (1.0 - std::cos(spiral_angle))};
        midpoint = {circle_origin[0] + a * std::sin(h), circle_origin[1] + a * (1.0 - std::cos(h))};
        double d = midpoint[0] / std::tan(h) + midpoint[1];
        if (d > 0.0) {
            scale_factor = f > 0.0 ? static_cast<double>(radius_eff) / d : 1.0;
            return;
        }
        error.error("Arc angle too large for required Euler fraction. Please decrease the 'euler_fraction' value.");
        if (f == 0.0) {
            scale_factor = 1.0;
            return;
        }
        euler_fraction = 0.0;
    }
}

void EulerPathSection::position_and_gradient(RealVec2& position, RealVec2& gradient, ErrorHandler&, double t) {
    double L = total_length;
    double s = t <= 0.5 ? t * L : (1.0 - t) * L;
    RealVec2 q, tau;
    if (s <= spiral_length) {
        double S, C, sine, cosine;
        fresnel_integrals(&S, &C, &sine, &cosine, s);
        q = {C, S};
        tau = {cosine, sine};
    } else {
        double a = junction_radius;
        double psi = (s - spiral_length) / a + spiral_angle;
        q = {circle_origin[0] + a * std::sin(psi), circle_origin[1] + a * (1.0 - std::cos(psi))};
        tau = {std::cos(psi), std::sin(psi)};
    }
    if (t > 0.5) {
        // Mirror across the line through the midpoint at mirror_angle; the mirrored half is
        // travelled backwards, so its tangent turns round.
        RealVec2 d{q[0] - midpoint[0], q[1] - midpoint[1]};
        d = transform_real_point(transform_real_point(d, false, 0.0, 0.0, -mirror_angle, 1.0), true, 0.0, 0.0,
                                 mirror_angle, 1.0);
        q = {d[0] + midpoint[0], d[1] + midpoint[1]};
        tau = transform_real_point(transform_real_point(tau, false, 0.0, 0.0, -mirror_angle, 1.0), true, 0.0, 0.0,
                                   mirror_angle, 1.0);
        tau = {-tau[0], -tau[1]};
    }
    if (clockwise) {
        q[1] = -q[1];
        tau[1] = -tau[1];
    }
    RealVec2 Dq = rotate(q, direction_cos, direction_sin);
    RealVec2 Dt = rotate(tau, direction_cos, direction_sin);
    position = {origin[0] + scale_factor * Dq[0] + t * endpoint_delta[0],
                origin[1] + scale_factor * Dq[1] + t * endpoint_delta[1]};
    gradient = {scale_factor * L * Dt[0], scale_factor * L * Dt[1]};
}

std::unique_ptr<PathSection> EulerPathSection::clone() const {
    ErrorHandler scratch;
    auto copy = std::make_unique<EulerPathSection>(endpoint_delta, origin, radius_eff, initial_angle, final_angle,
                                                   euler_fraction, min_evals, max_evals, width->clone(),
                                                   offset->clone(), scratch);
    copy->endpoint_delta = endpoint_delta;
    return copy;
}

void EulerPathSection::transform(int64_t tx, int64_t ty, bool x_reflection, double phi, double magnification) {
    ErrorHandler scratch;
    RealVec2 E{}, G{};
    position_and_gradient(E, G, scratch, 1.0);
    if (x_reflection) {
        E[1] = -E[1];
        clockwise = !clockwise;
        initial_angle = -initial_angle;
        final_angle = -final_angle;
        origin[1] = -origin[1];
        direction_sin = -direction_sin;
    }
    if (magnification != 1.0) {
        E = {E[0] * magnification, E[1] * magnification};
        origin = {origin[0] * magnification, origin[1] * magnification};
        scale_factor *= magnification;
        radius_eff = truncate_to_int64(static_cast<double>(radius_eff) * magnification);
    }
    if (phi != 0.0) {
        initial_angle += phi;
        final_angle += phi;
        E = transform_real_point(E, false, 0.0, 0.0, phi, 1.0);
        origin = transform_real_point(origin, false, 0.0, 0.0, phi, 1.0);
        double direction = radians(phi) + std::atan2(direction_sin, direction_cos);
        direction_sin = std::sin(direction);
        direction_cos = std::cos(direction);
    }
    if (tx != 0 || ty != 0) {
        E = {E[0] + double(tx), E[1] + double(ty)};
        origin = {origin[0] + double(tx), origin[1] + double(ty)};
    }
    endpoint_delta = {0.0, 0.0};
    RealVec2 P{};
    position_and_gradient(P, G, scratch, 1.0);
    endpoint_delta = {E[0] - P[0], E[1] - P[1]};
}

bool EulerPathSection::placement_fits(const Placement& placement) {
    double radius = static_cast<double>(radius_eff);
    for (size_t i = 0; i < placement.count; ++i) {
        radius *= placement.steps[i].magnification;
        if (!in_coordinate_range(radius)) return false;
    }
    return PathSection::placement_fits(placement);
}

std::string EulerPathSection::repr() const {
    TextStream out;
    out << "EulerPathSection(" << endpoint_delta << ", " << origin << ", " << circle_origin << ", " << midpoint
        << ", " << scale_factor << ", " << junction_radius << ", (" << total_length << ", " << spiral_length
        << "), " << degrees(spiral_angle) << ", " << degrees(std::atan2(direction_sin, direction_cos)) << ", "
        << mirror_angle << ", " << (clockwise ? 1 : 0);
    return out.str() + repr_tail();
}

// Bézier

BezierPathSection::BezierPathSection(std::vector<IntVec2> controls_, uint32_t min_evals_, uint32_t max_evals_,
                                     std::shared_ptr<PathInterpolator> width_,
                                     std::shared_ptr<PathInterpolator> offset_)
    : PathSection(Bezier, 1.0, max_evals_, std::move(width_), std::move(offset_)), controls(std::move(controls_)) {
    derive();
    set_min_evals(controls.size(), min_evals_);
}

void BezierPathSection::derive() {
    derivative_controls.clear();
    size_t count = controls.size();
    if (count >= 2) {
        uint64_t n = count - 1;
        derivative_controls.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            IntVec2 d = controls[i + 1] - controls[i];
            derivative_controls.push_back({static_cast<int64_t>(n * static_cast<uint64_t>(d[0])),
                                           static_cast<int64_t>(n * static_cast<uint64_t>(d[1]))});
        }
    }
    control_values.assign(4 * count, 0.0);
    for (size_t i = 0; i < count; ++i) {
        control_values[4 * i] = double(controls[i][0]);
        control_values[4 * i + 1] = double(controls[i][1]);
    }
    for (size_t i = 0; i < derivative_controls.size(); ++i) {
        control_values[4 * i + 2] = double(derivative_controls[i][0]);
        control_values[4 * i + 3] = double(derivative_controls[i][1]);
    }
}

namespace {

// Evaluations of up to this many controls keep their work space on the stack.
constexpr size_t stack_controls = 64;

// The four values of a control's block: position x and y, gradient x and y.
struct Lanes {
    double px, py, gx, gy;
};

[[gnu::always_inline]] inline Lanes load_lanes(const double* p) { return {p[0], p[1], p[2], p[3]}; }

[[gnu::always_inline]] inline void store_lanes(double* p, const Lanes& v) {
    p[0] = v.px;
    p[1] = v.py;
    p[2] = v.gx;
    p[3] = v.gy;
}

// One interpolation step: s * a + t * b in every lane. These helpers are always inlined so that the
// lanes stay in registers in every build.
[[gnu::always_inline]] inline Lanes lerp(const Lanes& a, const Lanes& b, double s, double t) {
    return {s * a.px + t * b.px, s * a.py + t * b.py, s * a.gx + t * b.gx, s * a.gy + t * b.gy};
}

// Takes `value`, pass L at block i + 1, and `kept`, pass L at block i, to pass L + 1 at block i in
// `value`; `kept` becomes pass L at block i + 1, as the next block's step needs it.
[[gnu::always_inline]] inline void step(Lanes& kept, Lanes& value, double s, double t) {
    Lanes next = lerp(kept, value, s, t);
    kept = value;
    value = next;
}

// Each kept value stepped in turn against `value`: the steps of one block of a sweep.
template <class... Kept>
[[gnu::always_inline]] inline void steps(Lanes& value, double s, double t, Kept&... kept) {
    (step(kept, value, s, t), ...);
}

// Eight passes in one sweep over blocks 0..m (m >= 8), leaving blocks 0..m-8 eight passes on. Block
// j is read once; the values it gives on the passes between are kept (kL: pass L at block j - 1 - L)
// until the sweep has used them, and the eighth is written over block j - 8, which no later step
// reads. Named values rather than an array, so that they stay in registers in every build.
void eight_passes(double* work, size_t m, double s, double t) {
    Lanes k0 = load_lanes(work), k1, k2, k3, k4, k5, k6, k7;
    Lanes v = load_lanes(work + 4);
    steps(v, s, t, k0);
    k1 = v;
    v = load_lanes(work + 8);
    steps(v, s, t, k0, k1);
    k2 = v;
    v = load_lanes(work + 12);
    steps(v, s, t, k0, k1, k2);
    k3 = v;
    v = load_lanes(work + 16);
    steps(v, s, t, k0, k1, k2, k3);
    k4 = v;
    v = load_lanes(work + 20);
    steps(v, s, t, k0, k1, k2, k3, k4);
    k5 = v;
    v = load_lanes(work + 24);
    steps(v, s, t, k0, k1, k2, k3, k4, k5);
    k6 = v;
    v = load_lanes(work + 28);
    steps(v, s, t, k0, k1, k2, k3, k4, k5, k6);
    k7 = v;
    for (size_t j = 8; j <= m; ++j) {
        v = load_lanes(work + 4 * j);
        steps(v, s, t, k0, k1, k2, k3, k4, k5, k6, k7);
        store_lanes(work + 4 * (j - 8), v);
    }
}

// One pass over blocks 0..m, leaving blocks 0..m-1 one pass on.
void one_pass(double* work, size_t m, double s, double t) {
    Lanes kept = load_lanes(work);
    for (size_t j = 1; j <= m; ++j) {
        Lanes v = load_lanes(work + 4 * j);
        step(kept, v, s, t);
        store_lanes(work + 4 * (j - 1), v);
    }
}

// Repeated linear interpolation of `count` >= 2 blocks laid out as control_values, in place: pass m
// takes the positions of blocks 0..m to 0..m-1, each value as s * its own + t * the one of the next
// block, which is what a lone interpolation of either list computes. The gradient, one value
// shorter, shares the passes down to m = 2; its lanes of a pass's last block take a value no later
// pass reads, and the last pass leaves its single value alone. Passes go eight to a sweep while
// they can, so that memory is read and written once per eight steps; the rest go one at a time.
void interpolate_blocks(double* work, size_t count, double t) {
    double s = 1.0 - t;
    size_t m = count - 1;
    for (; m > 8; m -= 8) eight_passes(work, m, s, t);
    for (; m > 1; --m) one_pass(work, m, s, t);
    work[0] = s * work[0] + t * work[4];
    work[1] = s * work[1] + t * work[5];
}

}  // namespace

void BezierPathSection::position_and_gradient(RealVec2& position, RealVec2& gradient, ErrorHandler&, double t) {
    double s = 1.0 - t;
    size_t count = controls.size();
    const double* values = control_values.data();
    auto P = [values](size_t i, int c) { return values[4 * i + c]; };
    auto D = [values](size_t i, int c) { return values[4 * i + 2 + c]; };
    if (count == 3) {
        for (int c = 0; c < 2; ++c) {
            position[c] = s * s * P(0, c) + 2.0 * t * s * P(1, c) + t * t * P(2, c);
            gradient[c] = s * D(0, c) + t * D(1, c);
        }
    } else if (count == 4) {
        for (int c = 0; c < 2; ++c) {
            position[c] = s * s * s * P(0, c) + 3.0 * t * s * s * P(1, c) + 3.0 * t * t * s * P(2, c) +
                          t * t * t * P(3, c);
            gradient[c] = s * s * D(0, c) + 2.0 * t * s * D(1, c) + t * t * D(2, c);
        }
    } else if (count < 2) {
        // No derivative controls: a single control is the whole curve, and no controls give the origin.
        position = count == 0 ? RealVec2{0.0, 0.0} : RealVec2{P(0, 0), P(0, 1)};
        gradient = {0.0, 0.0};
    } else if (t == 0.0 || t == 1.0) {
        // Every interpolation step keeps one of its two (finite) values exactly: the end controls
        // are the result as they stand.
        size_t i = t == 0.0 ? 0 : count - 1;
        position = {P(i, 0), P(i, 1)};
        gradient = {D(t == 0.0 ? 0 : i - 1, 0), D(t == 0.0 ? 0 : i - 1, 1)};
    } else {
        // Work space: the cached values copied, on the stack for common counts and otherwise in a
        // buffer each thread keeps for its later evaluations.
        double local[4 * stack_controls];
        double* work = local;
        if (count > stack_controls) {
            thread_local std::vector<double> buffer;
            if (buffer.size() < control_values.size()) buffer.resize(control_values.size());
            work = buffer.data();
        }
        std::copy(control_values.begin(), control_values.end(), work);
        interpolate_blocks(work, count, t);
        position = {work[0], work[1]};
        gradient = {work[2], work[3]};
    }
}

std::unique_ptr<PathSection> BezierPathSection::clone() const {
    return std::make_unique<BezierPathSection>(controls, min_evals, max_evals, width->clone(), offset->clone());
}

void BezierPathSection::transform(int64_t tx, int64_t ty, bool x_reflection, double rotation,
                                  double magnification) {
    controls = transform_points(controls, tx, ty, x_reflection, rotation, magnification);
    derive();
}

bool BezierPathSection::placement_fits(const Placement& placement) {
    return points_fit_placement(controls, placement);
}

std::string BezierPathSection::repr() const {
    TextStream out;
    out << "BezierPathSection(" << controls << ", " << derivative_controls;
    return out.str() + repr_tail();
}

// Parametric

ParametricPathSection::ParametricPathSection(const Expression& expression_, const RealVec2& origin_,
                                             double rotation_, double scaling_, bool x_reflection_,
                                             uint32_t min_evals_, uint32_t max_evals_,
                                             std::shared_ptr<PathInterpolator> width_,
                                             std::shared_ptr<PathInterpolator> offset_)
    : PathSection(Parametric, 1.0, max_evals_, std::move(width_), std::move(offset_)),
      expression(expression_),
      origin(origin_),
      rotation(rotation_),
      scaling(scaling_),
      x_reflection(x_reflection_) {
    valid = expression.parameter_count == 1 && expression.entries.size() >= 4;
    x_slot = expression.value_at(-4);
    y_slot = expression.value_at(-3);
    dx_slot = expression.value_at(-2);
    dy_slot = expression.value_at(-1);
    set_min_evals(5, min_evals_);
}

void ParametricPathSection::position_and_gradient(RealVec2& position, RealVec2& gradient, ErrorHandler& error,
                                                  double t) {
    if (!valid) {
        error.error("Invalid parametric expression.");
        return;
    }
    const std::lock_guard<std::mutex> lock(evaluation_mutex);
    expression.evaluate_single(t);
    position = transform_real_point({to_database(*x_slot), to_database(*y_slot)}, x_reflection, origin[0], origin[1],
                                    rotation, scaling);
    gradient = transform_real_point({to_database(*dx_slot), to_database(*dy_slot)}, x_reflection, 0.0, 0.0, rotation,
                                    scaling);
}

std::unique_ptr<PathSection> ParametricPathSection::clone() const {
    return std::make_unique<ParametricPathSection>(expression, origin, rotation, scaling, x_reflection, min_evals,
                                                   max_evals, width->clone(), offset->clone());
}

void ParametricPathSection::transform(int64_t tx, int64_t ty, bool reflect, double phi, double magnification) {
    double r = reflect ? -1.0 : 1.0;
    x_reflection = x_reflection != reflect;
    rotation = r * rotation + phi;
    RealVec2 o{origin[0], r * origin[1]};
    int64_t k = round_to_int64(phi / 90.0);
    if (magnification != 1.0 || std::fabs(double(k) * 90.0 - phi) >= 1e-16) {
        scaling *= magnification;
        double a = radians(phi);
        RealVec2 turned = rotate(o, std::cos(a), std::sin(a));
        origin = {magnification * turned[0] + double(tx), magnification * turned[1] + double(ty)};
        return;
    }
    RealVec2 q;
    switch (((k % 4) + 4) % 4) {
        case 0: q = o; break;
        case 1: q = {-o[1], o[0]}; break;
        case 2: q = {-o[0], -o[1]}; break;
        default: q = {o[1], -o[0]}; break;
    }
    origin = {q[0] + double(tx), q[1] + double(ty)};
}

std::string ParametricPathSection::repr() const {
    TextStream out;
    out << "ParametricPathSection(" << expression.to_string(false) << ", " << origin << ", " << rotation << ", "
        << scaling << ", " << (x_reflection ? 1 : 0);
    return out.str() + repr_tail();
}

}  // namespace velt
