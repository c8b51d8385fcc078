#include "geometry/primitives.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <type_traits>
#include <vector>

#include "core/config.h"

namespace velt {

namespace {
using std::numbers::pi;

// The multiple of 90 degrees that `rotation` is (within 1e-16), as a residue 0..3; -1 otherwise.
int quarter_turns(double rotation, double magnification) {
    if (magnification != 1.0) return -1;
    double turns = rotation / 90.0;
    if (!(std::fabs(turns) < 4.0e18)) return -1;
    long long f = nearest_int64(turns);
    if (!(std::fabs(static_cast<double>(f) * 90.0 - rotation) < 1e-16)) return -1;
    return static_cast<int>(((f % 4) + 4) % 4);
}

IntVec2 quarter_turn(const IntVec2& p, int64_t tx, int64_t ty, bool x_reflection, int q) {
    int64_t x = p[0];
    int64_t y = x_reflection ? wrapping_sub(0, p[1]) : p[1];
    switch (q) {
        case 0: return {wrapping_add(tx, x), wrapping_add(ty, y)};
        case 1: return {wrapping_sub(tx, y), wrapping_add(ty, x)};
        case 2: return {wrapping_sub(tx, x), wrapping_sub(ty, y)};
        default: return {wrapping_add(tx, y), wrapping_sub(ty, x)};
    }
}

RealVec2 quarter_turn_real(const RealVec2& p, double tx, double ty, bool x_reflection, int q) {
    double x = p[0];
    double y = x_reflection ? -p[1] : p[1];
    switch (q) {
        case 0: return {tx + x, ty + y};
        case 1: return {tx - y, ty + x};
        case 2: return {tx - x, ty - y};
        default: return {tx + y, ty - x};
    }
}

struct GeneralTransform {
    double c, s, m, m_y;
    GeneralTransform(bool x_reflection, double rotation, double magnification) {
        double theta = (rotation / 180.0) * pi;
        c = std::cos(theta);
        s = std::sin(theta);
        m = magnification;
        m_y = x_reflection ? -magnification : magnification;
    }
    RealVec2 apply(double x, double y, double tx, double ty) const {
        double X = x * m;
        double Y = y * m_y;
        return {(c * X + tx) - s * Y, (s * X + ty) + c * Y};
    }
};

bool quarter_turn_checked(const IntVec2& p, int64_t tx, int64_t ty, bool x_reflection, int q, IntVec2& out) {
    const __int128 x = p[0];
    const __int128 y = x_reflection ? -__int128(p[1]) : __int128(p[1]);
    __int128 rx, ry;
    switch (q) {
        case 0: rx = tx + x, ry = ty + y; break;
        case 1: rx = tx - y, ry = ty + x; break;
        case 2: rx = tx - x, ry = ty - y; break;
        default: rx = tx + y, ry = ty - x; break;
    }
    if (!fits_int64(rx) || !fits_int64(ry)) return false;
    out = {static_cast<int64_t>(rx), static_cast<int64_t>(ry)};
    return true;
}

// The quarter turns and the rotation of the last in-place transform on this thread, for its
// rotation, magnification and reflection: a loop turning many rings by one angle works out the
// sine and cosine once.
struct LastTurn {
    uint64_t rotation_bits = 0, magnification_bits = 0;
    bool x_reflection = false, set = false;
    int q = 0;
    GeneralTransform t{false, 0.0, 1.0};
};

const LastTurn& turn_for(bool x_reflection, double rotation, double magnification) {
    thread_local LastTurn last;
    const uint64_t r = std::bit_cast<uint64_t>(rotation), m = std::bit_cast<uint64_t>(magnification);
    if (!last.set || last.rotation_bits != r || last.magnification_bits != m || last.x_reflection != x_reflection) {
        last.q = quarter_turns(rotation, magnification);
        if (last.q < 0) last.t = GeneralTransform(x_reflection, rotation, magnification);
        last.rotation_bits = r;
        last.magnification_bits = m;
        last.x_reflection = x_reflection;
        last.set = true;
    }
    return last;
}

// Points of either kind under one transformation: by exact quarter turns where the rotation is
// one (with a unit magnification), else through the general transformation, integer points
// rounded to the nearest.
template <class T>
std::vector<Vector<T, 2>> transformed_points(const std::vector<Vector<T, 2>>& points, T tx, T ty,
                                             bool x_reflection, double rotation, double magnification) {
    std::vector<Vector<T, 2>> result;
    result.reserve(points.size());
    int q = quarter_turns(rotation, magnification);
    if (q >= 0) {
        for (const Vector<T, 2>& p : points) {
            if constexpr (std::is_same_v<T, int64_t>)
                result.push_back(quarter_turn(p, tx, ty, x_reflection, q));
            else
                result.push_back(quarter_turn_real(p, tx, ty, x_reflection, q));
        }
        return result;
    }
    GeneralTransform t(x_reflection, rotation, magnification);
    double dx = double(tx), dy = double(ty);
    for (const Vector<T, 2>& p : points) {
        RealVec2 r = t.apply(double(p[0]), double(p[1]), dx, dy);
        if constexpr (std::is_same_v<T, int64_t>)
            result.push_back({round_to_int64(r[0]), round_to_int64(r[1])});
        else
            result.push_back(r);
    }
    return result;
}

// One point through a rotation that is not a quarter turn, rounded; false when it leaves the range.
bool general_checked(const GeneralTransform& t, const IntVec2& p, int64_t tx, int64_t ty, IntVec2& out) {
    RealVec2 r = t.apply(double(p[0]), double(p[1]), double(tx), double(ty));
    if (!double_fits_int64(r[0]) || !double_fits_int64(r[1])) return false;
    out = {nearest_int64(r[0]), nearest_int64(r[1])};
    return true;
}
}  // namespace

const char transform_range_message[] = "The transformed coordinates are outside the coordinate range.";

bool transform_points_checked(const std::vector<IntVec2>& points, int64_t tx, int64_t ty, bool x_reflection,
                              double rotation, double magnification, std::vector<IntVec2>& out) {
    return transform_points_checked(points, tx, ty, x_reflection, rotation, magnification, out, 0);
}

bool transform_points_checked(const std::vector<IntVec2>& points, int64_t tx, int64_t ty, bool x_reflection,
                              double rotation, double magnification, std::vector<IntVec2>& out, int64_t grid) {
    std::vector<IntVec2> result(points.size());
    int q = quarter_turns(rotation, magnification);
    if (q >= 0) {
        for (size_t i = 0; i < points.size(); ++i)
            if (!quarter_turn_checked(points[i], tx, ty, x_reflection, q, result[i])) return false;
    } else {
        GeneralTransform t(x_reflection, rotation, magnification);
        for (size_t i = 0; i < points.size(); ++i)
            if (!general_checked(t, points[i], tx, ty, result[i])) return false;
    }
    // Rounded in a pass of its own: the checks above leave the results untouched on failure anyway,
    // and the loops stay free of the rounding's branches.
    if (grid > 0) {
        const GridSnapper snap(grid);
        for (IntVec2& p : result) p = {snap(p[0]), snap(p[1])};
    }
    out = std::move(result);
    return true;
}

bool transform_points_in_place(std::vector<IntVec2>& points, int64_t tx, int64_t ty, bool x_reflection,
                               double rotation, double magnification, int64_t grid) {
    // Every result lies within |m| sqrt(2) max|coordinate| + |t| of the origin, and the double
    // arithmetic errs by far less than the margin to 2^62 left here; the checked forms give the same
    // points whenever that bound holds.
    double largest = 0.0;
    for (const IntVec2& p : points) largest = std::max({largest, std::fabs(double(p[0])), std::fabs(double(p[1]))});
    const double reach = std::fabs(magnification) * 1.5 * largest + std::fabs(double(tx)) + std::fabs(double(ty));
    if (!(reach < 4.6e18)) return false;
    const LastTurn& turn = turn_for(x_reflection, rotation, magnification);
    if (turn.q >= 0) {
        const int q = turn.q;
        for (IntVec2& p : points) quarter_turn_checked(p, tx, ty, x_reflection, q, p);
    } else {
        // In range by the bound: general_checked's test always passes here.
        const GeneralTransform t = turn.t;
        const double x_shift = double(tx), y_shift = double(ty);
        for (IntVec2& p : points) {
            const RealVec2 r = t.apply(double(p[0]), double(p[1]), x_shift, y_shift);
            p = {nearest_int64(r[0]), nearest_int64(r[1])};
        }
    }
    if (grid > 0) {
        const GridSnapper snap(grid);
        for (IntVec2& p : points) p = {snap(p[0]), snap(p[1])};
    }
    return true;
}

bool transform_point_checked(const IntVec2& p, int64_t tx, int64_t ty, bool x_reflection, double rotation,
                             double magnification, IntVec2& out) {
    int q = quarter_turns(rotation, magnification);
    if (q >= 0) return quarter_turn_checked(p, tx, ty, x_reflection, q, out);
    return general_checked(GeneralTransform(x_reflection, rotation, magnification), p, tx, ty, out);
}

bool in_coordinate_range(double value) { return double_fits_int64(value); }

bool Placement::place(const IntVec2& p, IntVec2& out, int64_t grid) const {
    out = p;
    for (size_t i = 0; i < count; ++i) {
        const Step& s = steps[i];
        if (!transform_point_checked(out, s.tx, s.ty, s.x_reflection, s.rotation, s.magnification, out)) return false;
        if (grid > 0) out = {snap_coordinate(out[0], grid), snap_coordinate(out[1], grid)};
    }
    return true;
}

bool Placement::place(const RealVec2& p, RealVec2& out) const {
    out = p;
    for (size_t i = 0; i < count; ++i) {
        const Step& s = steps[i];
        out = transform_real_point(out, s.x_reflection, double(s.tx), double(s.ty), s.rotation, s.magnification);
    }
    return in_coordinate_range(out[0]) && in_coordinate_range(out[1]);
}

bool scale_length_checked(int64_t length, double factor, int64_t& out) {
    double r = double(length) * factor;
    if (!double_fits_int64(r)) return false;
    out = std::llround(r);
    return true;
}

bool equal_modulo(double a, double b, double period) {
    double d = std::fmod(std::fabs(a - b), period);
    return d < 1e-16 || period - d < 1e-16;
}

IntVec2 transform_point(const IntVec2& p, int64_t tx, int64_t ty, bool x_reflection, double rotation,
                        double magnification) {
    int q = quarter_turns(rotation, magnification);
    if (q >= 0) return quarter_turn(p, tx, ty, x_reflection, q);
    GeneralTransform t(x_reflection, rotation, magnification);
    RealVec2 r = t.apply(double(p[0]), double(p[1]), double(tx), double(ty));
    return {round_to_int64(r[0]), round_to_int64(r[1])};
}

RealVec2 transform_real_point(const RealVec2& p, bool x_reflection, double tx, double ty,
                              double rotation, double magnification) {
    int q = quarter_turns(rotation, magnification);
    if (q >= 0) return quarter_turn_real(p, tx, ty, x_reflection, q);
    return GeneralTransform(x_reflection, rotation, magnification).apply(p[0], p[1], tx, ty);
}

std::vector<IntVec2> transform_points(const std::vector<IntVec2>& points, int64_t tx, int64_t ty,
                                      bool x_reflection, double rotation, double magnification) {
    return transformed_points(points, tx, ty, x_reflection, rotation, magnification);
}

std::vector<RealVec2> transform_real_points(const std::vector<RealVec2>& points, bool x_reflection,
                                            double tx, double ty, double rotation,
                                            double magnification) {
    return transformed_points(points, tx, ty, x_reflection, rotation, magnification);
}

namespace {
// Chords per full turn at most. Within the tolerance the count grows as sqrt(radius / tolerance),
// which for radii of kilometres makes millions of points per circle; booleans over them take
// gigabytes, and the offset library's insets and heals take time quadratic in the points of a
// ring (a 65536-point circle: seconds). 8192 chords per turn keep the sagitta below 7.4e-8 of
// the radius (1 - cos(pi/8192)), far below what a drawing at that scale can show; every radius
// below about 1.36e7 times the tolerance (68 mm with the default tolerance) keeps exactly the
// configured tolerance.
constexpr double max_chords_per_turn = 8192.0;

uint64_t arc_segment_count_of(double angle, double radius, double tolerance) {
    double q = 1.0 - std::fabs(tolerance / radius);
    double alpha = q < -1.0 ? pi : std::acos(q);
    double count = std::fabs(angle) * 0.5 / alpha + 0.5;
    double most = std::fabs(angle) * (max_chords_per_turn / (2.0 * pi)) + 0.5;
    if (count > most) count = most;
    // NaN (zero tolerance over zero radius) and values beyond the range give defined counts.
    if (!(count >= 0.0)) return 0;
    if (count >= 1.8446744073709552e19) return UINT64_MAX;
    return static_cast<uint64_t>(count);
}

}  // namespace

uint64_t arc_segment_count(double angle, double radius) {
    double tolerance = static_cast<double>(config.tolerance);
    // The last count of each thread is kept: readers ask for the same circle size over and over
    // (the circle test of every imported polygon), and the arc cosine is most of the cost.
    struct LastCount {
        double angle = 0, radius = 0, tolerance = 0;
        uint64_t count = 0;
        bool valid = false;
    };
    thread_local LastCount last;
    if (last.valid && last.angle == angle && last.radius == radius && last.tolerance == tolerance) return last.count;
    const uint64_t count = arc_segment_count_of(angle, radius, tolerance);
    last = {angle, radius, tolerance, count, true};
    return count;
}

double ellipse_parametric_angle(double angle, double rx, double ry) {
    if (angle == 0 || angle == pi || rx == ry) return angle;
    double w = std::fmod(angle + pi, 2 * pi);
    if (w < 0) w += 2 * pi;
    return angle - (w - pi) + std::atan2(rx * std::sin(angle), ry * std::cos(angle));
}

namespace {
// Point counts are bounded so that a huge radius with a tiny tolerance cannot exhaust memory.
constexpr uint64_t max_arc_points = 1u << 24;
uint64_t bounded(uint64_t n) { return std::min(n, max_arc_points); }

// `n` (at least 2) points at evenly spaced angles from `t0` to `t1`, both included, each where
// `point(angle)` places it.
template <class Point>
std::vector<IntVec2> points_at_angles(uint64_t n, double t0, double t1, Point point) {
    std::vector<IntVec2> points;
    points.reserve(n);
    double step = 1.0 / static_cast<double>(n - 1);
    for (uint64_t k = 0; k < n; ++k) {
        double u = static_cast<double>(k) * step;
        points.push_back(point((1 - u) * t0 + t1 * u));
    }
    return points;
}
}  // namespace

std::vector<IntVec2> ellipse_points(int64_t rx, int64_t ry, uint32_t min_points, bool clockwise) {
    uint64_t n = arc_segment_count(2 * pi, static_cast<double>(std::max(rx, ry)));
    uint64_t lower = min_points > 2 ? min_points : 3;
    n = bounded(std::max(n, lower));
    double s = (clockwise ? -1.0 : 1.0) / static_cast<double>(n);
    std::vector<IntVec2> points;
    points.reserve(n);
    for (uint64_t k = 0; k < n; ++k) {
        double theta = ((2.0 * static_cast<double>(k)) * pi) * s;
        points.push_back({round_to_int64(std::cos(theta) * static_cast<double>(rx)),
                          round_to_int64(static_cast<double>(ry) * std::sin(theta))});
    }
    return points;
}

std::vector<IntVec2> circular_arc_points(double radius, double initial_angle, double final_angle,
                                         double cx, double cy) {
    uint64_t n = bounded(std::max<uint64_t>(arc_segment_count(final_angle - initial_angle, radius), 2));
    return points_at_angles(n, initial_angle, final_angle, [&](double theta) -> IntVec2 {
        return {round_to_int64(std::cos(theta) * radius + cx), round_to_int64(std::sin(theta) * radius + cy)};
    });
}

std::vector<IntVec2> elliptical_arc_points(uint32_t min_points, double rx, double ry,
                                           double initial_angle, double final_angle) {
    uint64_t n = arc_segment_count(final_angle - initial_angle, std::max(rx, ry));
    uint64_t lower = min_points > 1 ? min_points : 2;
    n = bounded(std::max(n, lower));
    double t0 = ellipse_parametric_angle(initial_angle, rx, ry);
    double t1 = ellipse_parametric_angle(final_angle, rx, ry);
    return points_at_angles(n, t0, t1, [&](double theta) -> IntVec2 {
        return {round_to_int64(std::cos(theta) * rx), round_to_int64(std::sin(theta) * ry)};
    });
}

bool is_rectangle(const std::vector<IntVec2>& ring, IntBox& box) {
    if (ring.size() != 4) return false;
    const IntVec2 &p0 = ring[0], &p1 = ring[1], &p2 = ring[2], &p3 = ring[3];
    bool vertical_first = p0[0] == p1[0] && p1[1] == p2[1] && p2[0] == p3[0] && p3[1] == p0[1];
    bool horizontal_first = p0[1] == p1[1] && p1[0] == p2[0] && p2[1] == p3[1] && p3[0] == p0[0];
    if (!vertical_first && !horizontal_first) return false;
    box.min = {std::min(p0[0], p2[0]), std::min(p0[1], p2[1])};
    box.max = {std::max(p0[0], p2[0]), std::max(p0[1], p2[1])};
    return true;
}

bool point_moments(const std::vector<IntVec2>& ring, int64_t& radius, IntVec2& center) {
    using Real = long double;
    size_t n = ring.size();
    // Each setting is read once: another thread may change it meanwhile.
    const int64_t configured_tolerance = config.tolerance;
    const int64_t grid = config.grid;
    if (n < 5 || configured_tolerance <= 0) return false;
    Real tolerance = static_cast<Real>(configured_tolerance);
    // Every vertex of a circle lies within the tolerance of its radius, so the radius is at least
    // half the larger side of the bounding box less the tolerance; a ring with fewer vertices than
    // a circle of that radius needs (less one, for rounding) is none, which spares the moments.
    IntVec2 low = ring[0], high = ring[0];
    for (const IntVec2& p : ring) {
        low = {std::min(low[0], p[0]), std::min(low[1], p[1])};
        high = {std::max(high[0], p[0]), std::max(high[1], p[1])};
    }
    const Real side = std::max(static_cast<Real>(high[0]) - static_cast<Real>(low[0]),
                               static_cast<Real>(high[1]) - static_cast<Real>(low[1]));
    const Real least_radius = side / 2 - tolerance - 1;
    if (least_radius > 0 && n + 1 < arc_segment_count(2 * pi, static_cast<double>(least_radius))) return false;
    Real sx = 0, sy = 0;
    for (const IntVec2& p : ring) {
        sx += static_cast<Real>(p[0]);
        sy += static_cast<Real>(p[1]);
    }
    Real mx = sx / static_cast<Real>(n), my = sy / static_cast<Real>(n);
    Real A = 0, B = 0, C = 0, D = 0, E = 0;
    for (const IntVec2& p : ring) {
        Real dx = static_cast<Real>(p[0]) - mx, dy = static_cast<Real>(p[1]) - my;
        Real r2 = dx * dx + dy * dy;
        A += 4 * dx * dx;
        B += 4 * dy * dy;
        C += 4 * dx * dy;
        D += 2 * dx * r2;
        E += 2 * dy * r2;
    }
    Real det = A * B - C * C;
    Real scale = std::fabs(A * B) + C * C;
    if (scale == 0 || std::fabs(det) <= Real(1e-8) * scale) return false;
    Real cx = (B * D - C * E) / det + mx;
    Real cy = (A * E - C * D) / det + my;
    if (!std::isfinite(cx) || !std::isfinite(cy)) return false;
    Real sum = 0;
    for (const IntVec2& p : ring) {
        Real dx = static_cast<Real>(p[0]) - cx, dy = static_cast<Real>(p[1]) - cy;
        sum += std::sqrt(dx * dx + dy * dy);
    }
    Real r = std::round(sum / static_cast<Real>(n));
    constexpr Real limit = 9223372036854775808.0L;  // 2^63
    if (!std::isfinite(r) || r <= 0 || r >= limit) return false;
    Real rcx = std::round(cx), rcy = std::round(cy);
    if (rcx < -limit || rcx >= limit || rcy < -limit || rcy >= limit) return false;
    radius = static_cast<int64_t>(r);
    center = {static_cast<int64_t>(rcx), static_cast<int64_t>(rcy)};
    if (n < arc_segment_count(2 * pi, static_cast<double>(radius))) return false;
    double chord = 2.0 * static_cast<double>(grid) +
                   2.0 * static_cast<double>(radius) * std::sin(pi / static_cast<double>(n));
    Real max_edge = static_cast<Real>(chord) * static_cast<Real>(chord);
    Real ccx = static_cast<Real>(center[0]), ccy = static_cast<Real>(center[1]);
    Real rr = static_cast<Real>(radius);
    for (size_t i = 0; i < n; ++i) {
        const IntVec2& p = ring[i];
        const IntVec2& q = ring[i == 0 ? n - 1 : i - 1];
        Real dx = static_cast<Real>(p[0]) - ccx, dy = static_cast<Real>(p[1]) - ccy;
        if (std::fabs(std::sqrt(dx * dx + dy * dy) - rr) > tolerance) return false;
        Real ex = static_cast<Real>(p[0]) - static_cast<Real>(q[0]);
        Real ey = static_cast<Real>(p[1]) - static_cast<Real>(q[1]);
        if (ex * ex + ey * ey > max_edge) return false;
    }
    return true;
}

bool point_in_polygon(const IntVec2& p, const IntVec2* ring, size_t count) {
    if (count == 0) return false;
    if (ring[count - 1] == p) return true;
    int64_t w = 0;
    IntVec2 prev = ring[count - 1];
    for (size_t i = 0; i < count; ++i) {
        const IntVec2& cur = ring[i];
        if (cur[1] == p[1] &&
            (cur[0] == p[0] ||
             (prev[1] == cur[1] && ((prev[0] < p[0] && p[0] < cur[0]) || (cur[0] <= p[0] && p[0] <= prev[0]))))) {
            return true;
        }
        if ((prev[1] < p[1]) != (cur[1] < p[1])) {
            bool upward = prev[1] < cur[1];
            if (prev[0] >= p[0] && cur[0] > p[0]) {
                w += upward ? 1 : -1;
            } else if (prev[0] < p[0] && cur[0] <= p[0]) {
                // crossing on the left
            } else {
                int z = cross_product_exact(prev - p, cur - p).sign();
                if (z == 0) return true;
                if (z > 0 && upward) w += 1;
                if (z < 0 && !upward) w -= 1;
            }
        }
        prev = cur;
    }
    return w != 0;
}

namespace {
// Below this magnitude for the value and the grid, the sums, quotients and products of the grid
// roundings fit 64 bits and give the same results as the 128-bit forms, at a fraction of the cost.
constexpr int64_t narrow_snap_limit = int64_t(1) << 61;

bool narrow_snap(int64_t value, int64_t grid) {
    return value > -narrow_snap_limit && value < narrow_snap_limit && grid < narrow_snap_limit;
}

// Below this magnitude for the value and the grid, the operands of the roundings are exact in a
// double, so their quotient is correctly rounded: truncated, it is the floor or one above it,
// which one integer product tells apart. A 64-bit integer division costs several times as much.
constexpr int64_t exact_double_limit = int64_t(1) << 51;

bool double_snap(int64_t value, int64_t grid) {
    return value > -exact_double_limit && value < exact_double_limit && grid < exact_double_limit;
}

// floor(a / b) for b > 0 and |a|, b below 2^53.
int64_t floor_quotient(int64_t a, int64_t b) {
    int64_t q = static_cast<int64_t>(static_cast<double>(a) / static_cast<double>(b));
    return a - q * b < 0 ? q - 1 : q;
}

// a / b rounded toward zero, for b > 0 and |a|, b below 2^53.
int64_t truncated_quotient(int64_t a, int64_t b) { return a >= 0 ? floor_quotient(a, b) : -floor_quotient(-a, b); }
}  // namespace

int64_t snap_coordinate(int64_t value, int64_t grid) {
    if (grid <= 0) return value;
    if (double_snap(value, grid)) {
        const int64_t h = grid >> 1;
        return grid * truncated_quotient(value > 0 ? value + h : value - h + 1, grid);
    }
    if (narrow_snap(value, grid)) {
        const int64_t h = grid >> 1;
        return value > 0 ? grid * ((value + h) / grid) : grid * ((value - h + 1) / grid);
    }
    __int128 g = grid, h = grid >> 1, v = value;
    __int128 snapped = v > 0 ? g * ((v + h) / g) : g * ((v - h + 1) / g);
    if (snapped > INT64_MAX) snapped -= g;
    if (snapped < INT64_MIN) snapped += g;
    return static_cast<int64_t>(snapped);
}

int64_t snap_to_step(int64_t value, int64_t step) {
    if (step <= 0) return value;  // no grid (the configured grid is never below 4)
    if (double_snap(value, step)) return floor_quotient(2 * value + step, 2 * step) * step;
    if (narrow_snap(value, step)) {
        const int64_t twice = 2 * value + step, period = 2 * step;
        int64_t q = twice / period;
        if (twice % period != 0 && twice < 0) --q;  // floor division
        return q * step;
    }
    __int128 twice = 2 * static_cast<__int128>(value) + step, period = 2 * static_cast<__int128>(step);
    __int128 q = twice / period;
    if (twice % period != 0 && twice < 0) --q;  // floor division
    __int128 snapped = q * step;
    if (snapped > INT64_MAX) snapped -= step;
    if (snapped < INT64_MIN) snapped += step;
    return static_cast<int64_t>(snapped);
}

void snap_ring(Ring& ring, int64_t grid) {
    if (grid <= 0) return;
    const GridSnapper snap(grid);
    for (IntVec2& p : ring) p = {snap(p[0]), snap(p[1])};
}

void remove_repeated_points(Ring& ring) {
    if (ring.size() <= 1) return;
    // Up to the first repeat every point stays where it is: those are only compared.
    size_t first = 1;
    while (first < ring.size() && !(ring[first] == ring[first - 1])) ++first;
    size_t kept = first;
    for (size_t i = first; i < ring.size(); ++i) {
        if (ring[i] == ring[kept - 1]) continue;
        if (i != kept) ring[kept] = ring[i];
        ++kept;
    }
    ring.resize(kept);
    if (ring.size() >= 2 && ring.back() == ring.front()) ring.pop_back();
}

}  // namespace velt
