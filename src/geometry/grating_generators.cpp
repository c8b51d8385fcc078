/*
 * Generates the shapes of straight and focused gratings as lists of structures. The straight
 * generators put an optional taper and then rectangles along x, in integer coordinates. The
 * focused ones work in floating user units: each position along x becomes the level of an ellipse
 * with a focus at the origin, and a tooth is the ring sector between two such levels. Values are
 * rounded to database units when a shape is made, and a value that is refused there gives an error
 * and an empty list instead of a partial grating.
 */
#include "geometry/grating_generators.h"
#include "core/units.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <numbers>

#include "geometry/circle.h"
#include "geometry/primitives.h"
#include "geometry/rectangle.h"

namespace velt {

namespace {
using std::numbers::pi;
constexpr char fill_factor_message[] = "Expression 'fill_factor' must have a single parameter.";
constexpr char fill_value_message[] = "Expression 'fill_factor' must evaluate to a finite number.";
constexpr char range_message[] = "Grating dimensions must be finite and within the coordinate range.";
constexpr char index_message[] = "Effective index must be larger than the magnitude of 'n_sin'.";

// Nearest integer, halves away from zero; false for values that are not finite or outside the
// int64 range.
bool checked_round(double value, int64_t& out) {
    // Both limits are 2^63, excluded on either side, so llround stays within int64. NaN fails both
    // comparisons and is refused by the negation; `out` is then left as it was.
    if (!(value > -9.2233720368547758e18 && value < 9.2233720368547758e18)) return false;
    out = std::llround(value);
    return true;
}

// One argument test of a generator: `fails` holds when the argument is refused with `message`.
struct ArgumentCheck {
    bool fails;
    const char* message;
};

// The message of the first failing check, in the order given, goes to `error`; the others are
// not reported.
void report_first_failure(std::initializer_list<ArgumentCheck> checks, ErrorHandler& error) {
    for (const ArgumentCheck& check : checks) {
        if (check.fails) {
            error.error(check.message);
            return;
        }
    }
}

// Evaluates the expression for its one parameter u, so callers test parameter_count first. A
// missing value counts as a fill of 0, while an infinite or NaN fill returns false.
bool fill_value(Expression& fill_factor, double u, double& f) {
    fill_factor.evaluate_single(u);
    double* slot = fill_factor.value_at(-1);
    f = slot ? *slot : 0.0;
    return std::isfinite(f);
}

// Ellipse of the focal family for a level Q and index n: centre (x_c, 0), semi-axes a and b.
struct Level {
    double a, b, x_c;
};

// Needs |n_sin| < n, which check_index tests beforehand; otherwise c is zero or negative and the
// divisions and the root break down. For level 3, n = 2 and n_sin = 1: s = 0.5, c = 0.75, a = 4, b
// = 3.46 and x_c = 2. As a^2 - b^2 = 16 - 12 = x_c^2, one focus is at the origin, and the far end
// lies at x = 6.
Level focal_level(double level, double n, double n_sin) {
    double s = n_sin / n;
    double c = 1.0 - s * s;
    double a = level / c;
    return {a, level / std::sqrt(c), s * a};
}

// Sector half-angle in degrees for semi-axis b along y.
double half_angle(double b, double width_or_angle, bool is_angle) {
    if (is_angle) return width_or_angle / 2;
    double h = width_or_angle / 2;
    // A strip at least as wide as the ellipse takes the whole half facing +x. Leaving here also
    // keeps the root below from a negative argument and the division from b = 0.
    if (h >= b) return 90.0;
    // The angle at which a circle of radius b reaches height h. With b = 5 and a width of 6, h is
    // 3 and the other leg 4, which gives 36.87 degrees.
    return std::atan2(h, b * std::sqrt(1 - (h / b) * (h / b))) * 180.0 / pi;
}

// Holds what the shapes of one focused grating have in common and appends them to the caller's
// list. A false return means the error has been reported and nothing was appended. The error
// handler is kept by reference and has to outlive the builder.
class FocalBuilder {
  public:
    FocalBuilder(double n_sin, double width_or_angle, bool is_angle, ErrorHandler& error)
        : n_sin_(n_sin), width_or_angle_(width_or_angle), is_angle_(is_angle), error_(error) {}

    // The level curves are ellipses only when the index exceeds |n_sin|.
    bool check_index(double n) {
        if (std::fabs(n_sin_) < n) return true;
        error_.error(index_message);
        return false;
    }

    bool tooth(double inner_level, double outer_level, double n, StructureList& out) {
        Level in = focal_level(inner_level, n, n_sin_), outer = focal_level(outer_level, n, n_sin_);
        // A Circle has one sector for both its edges, so the outer ellipse sets the angle of the
        // whole tooth.
        double theta = half_angle(outer.b, width_or_angle_, is_angle_);
        IntVec2 radius, inner_radius, center{0, 0};
        // The two ellipses have slightly different centers but a Circle has only one, so the
        // midpoint is used: centers at 2 and 2.5 give 2.25.
        if (!checked_round(to_database(outer.a), radius[0]) || !checked_round(to_database(outer.b), radius[1]) ||
            !checked_round(to_database(in.a), inner_radius[0]) || !checked_round(to_database(in.b), inner_radius[1]) ||
            !checked_round(to_database((in.x_c + outer.x_c) / 2), center[0]) || !std::isfinite(theta))
            return fail();
        out.push_back(std::make_shared<Circle>(radius, inner_radius, center, RealVec2{-theta, theta}, 0.0, 0));
        return true;
    }

    // Draws the slice of one ellipse from its center out to the level curve, then replaces its tip
    // by an edge of length input_width on the line x = 0.
    bool input_taper(double level, double n, double input_width, StructureList& out) {
        Level l = focal_level(level, n, n_sin_);
        double theta = half_angle(l.b, width_or_angle_, is_angle_);
        IntVec2 radius, center{0, 0};
        int64_t w;
        if (!checked_round(to_database(l.a), radius[0]) || !checked_round(to_database(l.b), radius[1]) ||
            !checked_round(to_database(l.x_c), center[0]) || !checked_round(to_database(input_width), w) ||
            !std::isfinite(theta))
            return fail();
        Circle slice(radius, IntVec2{0, 0}, center, RealVec2{-theta, theta}, 0.0, 0);
        Ring ring = std::move(slice.to_polygon(error_).vertices);
        if (ring.size() < 3) return true;
        // The tip is found as the vertex nearest the center, so its index in the ring does not
        // matter. Distances are squared in doubles, where large coordinates cannot overflow as
        // they would in int64.
        size_t apex = ring.size() - 1;
        auto distance = [&](const IntVec2& p) {
            double dx = double(p[0]) - double(center[0]), dy = double(p[1]) - double(center[1]);
            return dx * dx + dy * dy;
        };
        for (size_t i = 0; i < ring.size(); ++i)
            if (distance(ring[i]) < distance(ring[apex])) apex = i;
        // The two halves add up to w even when it is odd: w = 5 gives -2 and 3. The upper point
        // goes before the lower one, which suits a counter-clockwise ring that comes back from the
        // arc along its upper side. With w = 0 a single tip at the origin remains.
        ring[apex] = {0, -(w / 2)};
        if (w > 0) ring.insert(ring.begin() + static_cast<std::ptrdiff_t>(apex), IntVec2{0, (w + 1) / 2});
        out.push_back(make_snapped_polygon(std::move(ring)));
        return true;
    }

  private:
    bool fail() {
        error_.error(range_message);
        return false;
    }

    double n_sin_, width_or_angle_;
    bool is_angle_;
    ErrorHandler& error_;
};
}  // namespace

StructureList grating(int64_t period, int64_t num_periods, int64_t width, Expression& fill_factor,
                      int64_t taper_length, int64_t taper_width, ErrorHandler& error) {
    StructureList result;
    // A width of zero or less draws nothing and is no error, even when fill_factor is unsuitable.
    if (width <= 0) return result;
    if (fill_factor.parameter_count != 1) {
        error.error(fill_factor_message);
        return result;
    }
    if (std::shared_ptr<Polygon> taper = linear_taper(taper_length, taper_width, width)) result.push_back(taper);
    // Spreads the fill parameter from 0 to 1 over the periods: 5 periods give steps of 0.25. The
    // lower limit of 2 avoids dividing by zero for a single period, which is evaluated at 0.
    double step = 1.0 / double(std::max<int64_t>(num_periods, 2) - 1);
    // Upper end of the current period and of its tooth, so the gap comes before the tooth.
    int64_t e = wrapping_add(taper_length, period);
    for (int64_t i = 0; i < num_periods; ++i) {
        double f;
        int64_t t;
        if (!fill_value(fill_factor, double(i) * step, f)) {
            error.error(fill_value_message);
            return {};
        }
        if (!checked_round(double(period) * f, t)) {
            error.error(range_message);
            return {};
        }
        // With a period of 100, a fill of 0.4 and no taper, e is 100 and t is 40: the center goes
        // to 80 and the tooth spans 60 to 100. A fill of 0 or less leaves the period empty, but e
        // still advances.
        if (t > 0) result.push_back(std::make_shared<Rectangle>(IntVec2{wrapping_sub(e, t >> 1), 0},
                                                                IntVec2{t, width}, 0.0));
        e = wrapping_add(e, period);
    }
    return result;
}

// Here x is the running end of what has been laid down. Without a taper, gaps {10, 20} and widths
// {40, 60} give teeth from 10 to 50 and from 70 to 130. Entries beyond the shorter list are
// ignored, and a width that is not positive draws nothing but still moves x.
StructureList apodized_grating(const std::vector<int64_t>& teeth_gaps, const std::vector<int64_t>& teeth_widths,
                               int64_t width, int64_t taper_length, int64_t taper_width) {
    StructureList result;
    if (std::shared_ptr<Polygon> taper = linear_taper(taper_length, taper_width, width)) result.push_back(taper);
    int64_t x = taper_length;
    size_t count = std::min(teeth_gaps.size(), teeth_widths.size());
    for (size_t i = 0; i < count; ++i) {
        x = wrapping_add(x, teeth_gaps[i]);
        int64_t t = teeth_widths[i];
        if (t > 0)
            result.push_back(std::make_shared<Rectangle>(IntVec2{wrapping_add(x, t >> 1), 0},
                                                         IntVec2{t, magnitude_of(width)}, 0.0));
        x = wrapping_add(x, t);
    }
    return result;
}

StructureList focused_grating(double wavelength, double period, double n_sin, double focal_length,
                              double grating_length, double width_or_angle, double input_width, bool is_angle,
                              bool has_input, Expression& fill_factor, ErrorHandler& error) {
    StructureList result;
    // NaN makes these comparisons false and so passes; where such a value is used later,
    // checked_round, check_index or the test of the angle refuses it.
    report_first_failure({{wavelength <= 0, "'wavelength' must be positive."},
                          {period <= 0, "'period' must be positive."},
                          {focal_length < 0, "'focal_length' must be non-negative."},
                          {grating_length < 0, "'grating_length' must be non-negative."},
                          {width_or_angle <= 0, "'width' and 'angle' must be positive."},
                          {input_width < 0, "'input_width' must be non-negative."},
                          {fill_factor.parameter_count != 1, fill_factor_message}},
                         error);
    if (error.failed()) return result;
    FocalBuilder builder(n_sin, width_or_angle, is_angle, error);
    // With this index n - n_sin equals wavelength / period, which puts the far end of the ellipse
    // for level m * effective_wavelength at x = m * period. For wavelength 1.5, period 0.5 and
    // n_sin 1, n is 4; m = 10 gives level 3.75, a = 4, x_c = 1 and the far end at 5.
    double n = wavelength / period + n_sin;
    double effective_wavelength = wavelength / n;
    int64_t m0, m1;
    if (!checked_round(focal_length / period, m0) || !checked_round((focal_length + grating_length) / period, m1)) {
        error.error(range_message);
        return result;
    }
    if (!builder.check_index(n)) return result;
    if (m0 > 0 && has_input) {
        double f0;
        if (!fill_value(fill_factor, 0.0, f0)) {
            error.error(fill_value_message);
            return {};
        }
        // The taper ends where a tooth numbered m0 - 1 would end, which leaves the usual gap
        // before the first real one: with m0 = 10 and a fill of 0.4 it stops at 9.4 periods.
        double q = double(m0 - 1) + std::max(f0, 0.0);
        if (!builder.input_taper(q * effective_wavelength, n, input_width, result)) return {};
    }
    if (m0 > m1) return result;
    double step = m1 > m0 ? 1.0 / double(m1 - m0) : 1.0;
    // Both ends are included, so m0 = 10 and m1 = 12 give three teeth, evaluated at 0, 0.5 and 1.
    for (int64_t m = m0; m <= m1; ++m) {
        double f;
        if (!fill_value(fill_factor, double(m - m0) * step, f)) {
            error.error(fill_value_message);
            return {};
        }
        // A positive fill extends the tooth outward from m and a negative one inward: at m = 10,
        // 0.4 covers 10 to 10.4 and -0.4 covers 9.6 to 10.
        double inner = double(m) + std::min(f, 0.0), outer = double(m) + std::max(f, 0.0);
        if (!builder.tooth(inner * effective_wavelength, outer * effective_wavelength, n, result)) return {};
    }
    return result;
}

StructureList apodized_focused_grating(const std::vector<double>& teeth_gaps,
                                       const std::vector<double>& teeth_widths, const std::vector<double>& n_eff,
                                       double n_sin, double focal_length, double width_or_angle,
                                       double input_width, bool is_angle, bool has_input, ErrorHandler& error) {
    StructureList result;
    bool bad_index = std::any_of(n_eff.begin(), n_eff.end(), [](double n) { return n <= 0; });
    report_first_failure({{bad_index, "'n_eff' must be a positive value."},
                          {focal_length < 0, "'focal_length' must be non-negative."},
                          {width_or_angle <= 0, "'width' and 'angle' must be positive."},
                          {input_width < 0, "'input_width' must be non-negative."}},
                         error);
    if (error.failed()) return result;
    size_t count = std::min({teeth_gaps.size(), teeth_widths.size(), n_eff.size()});
    // Has to precede the use of teeth_gaps[0] and n_eff[0] below.
    if (count == 0) return result;
    FocalBuilder builder(n_sin, width_or_angle, is_angle, error);
    // The indices in use are tested before anything is drawn, because level and focal_level divide
    // by terms that depend on them.
    for (size_t i = 0; i < count; ++i)
        if (!builder.check_index(n_eff[i])) return result;
    // Inverts focal_level along the axis: the ellipse for this level has its far end at x. For x =
    // 5, n = 4 and n_sin = 1 the level is 3.75.
    auto level = [&](double x, double n) { return x * (n - n_sin) / n; };
    if (has_input) {
        // A taper needs a level in front of the focal point; behind it there is nothing to draw.
        double taper_level = level(focal_length - teeth_gaps[0], n_eff[0]);
        if (taper_level > 0 && !builder.input_taper(taper_level, n_eff[0], input_width, result)) return {};
    }
    // The first tooth starts at the focal length itself, so the first gap only sets where the
    // taper ends. With focal length 10, gaps {1, 2} and widths {3, 4} the taper reaches 9 and the
    // teeth run from 10 to 13 and from 15 to 19.
    double start = focal_length;
    for (size_t i = 0; i < count; ++i) {
        double end = start + teeth_widths[i];
        if (start < end && !builder.tooth(level(start, n_eff[i]), level(end, n_eff[i]), n_eff[i], result))
            return {};
        if (i + 1 < count) start = end + teeth_gaps[i + 1];
    }
    return result;
}

}  // namespace velt
