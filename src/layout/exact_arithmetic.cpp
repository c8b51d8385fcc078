/*
 * Scales, offsets and narrows layout coordinates in integer arithmetic, checking results against
 * the 64-bit range. A scale is a fraction: make_rational reduces it, scale_factors prepares it
 * once for use on many values, and scale_by_rational applies it to one value. Work stays in
 * 128-bit integers where the operands fit and moves to the wider ExactInteger where they do not.
 * Both ways round halves away from zero, so the result does not depend on which one is taken.
 * Failure is a false result, in most functions with an error reported.
 */
#include "layout/exact_arithmetic.h"

#include <limits>
#include <string>

#include "layout/layout_events.h"

namespace velt::layout {

namespace {

__extension__ typedef __int128 int128;
__extension__ typedef unsigned __int128 uint128;

constexpr int64_t int64_min = std::numeric_limits<int64_t>::min();
constexpr int64_t int64_max = std::numeric_limits<int64_t>::max();

// The bound is symmetric and leaves out -2^127, so a value that passes fits_127_bits can be
// negated without overflow.
const ExactInteger& int128_limit() {
    static const ExactInteger limit = (ExactInteger(1) << 127) - 1;
    return limit;
}

// The value as a signed 128-bit integer when it lies within +-(2^127 - 1).
bool fits_127_bits(const ExactInteger& value, int128& out) {
    const ExactInteger& limit = int128_limit();
    if (value > limit || value < -limit) return false;
    out = static_cast<int128>(value);
    return true;
}

// The rounded quotient of a magnitude and a sign, checked against the bounds.
bool signed_within(uint128 magnitude, bool negative, int64_t lower, int64_t upper, int64_t& out) {
    // Must come before the conversion to signed, where a magnitude of 2^127 or more would not fit.
    // Up to 2^64 the conversion is exact and the bounds below decide.
    if (magnitude > (uint128(1) << 64)) return false;
    int128 value = negative ? -int128(magnitude) : int128(magnitude);
    if (value < lower || value > upper) return false;
    out = static_cast<int64_t>(value);
    return true;
}

}  // namespace

void report_coordinate_range(ErrorHandler& error, std::string_view context) {
    std::string text(context);
    text += " exceeds the supported coordinate range";
    error.error(std::move(text));
}

bool narrow_int128(ErrorHandler& error, int128 value, int64_t& out, std::string_view context) {
    if (value < int64_min || value > int64_max) {
        report_coordinate_range(error, context);
        return false;
    }
    out = static_cast<int64_t>(value);
    return true;
}

// Reduces the fraction to lowest terms with a positive denominator: 6 / -4 becomes -6 / 4, and
// with the divisor 2 it ends as -3 / 2. A zero denominator is an error and leaves `out` alone.
bool make_rational(const ExactInteger& numerator, const ExactInteger& denominator,
                   ExactRational& out, ErrorHandler& error, std::string_view context) {
    if (denominator.is_zero()) {
        error.report_at_byte(0, context, "zero denominator");
        return false;
    }
    // The copies also allow the arguments to be fields of `out`, which is written further down.
    ExactInteger n = numerator, d = denominator;
    if (d < 0) {
        n = -n;
        d = -d;
    }
    if (n.is_zero()) {
        out = ExactRational{};
        return true;
    }
    ExactInteger g = boost::multiprecision::gcd(n < 0 ? ExactInteger(-n) : n, d);
    out.numerator = n / g;
    out.denominator = d / g;
    return true;
}

// Tells whether every coordinate of the given width would round to 0. It expects a numerator that
// is not negative and a positive denominator. With 32 bits, 1 / 2^33 collapses, since 2^31 / 2^33
// is 1/4; 1 / 2^32 does not, since it reaches 1/2, which rounds to 1.
bool unit_scale_collapses(const ExactRational& scale, int coordinate_bits) {
    // |c| * n / d < 1/2 for every |c| <= 2^(bits-1) exactly when 2^bits * n < d.
    return (ExactInteger(scale.numerator) << coordinate_bits) < scale.denominator;
}

// Divides the magnitudes and restores the sign afterwards, so halves move away from zero: 7 / 2
// gives 4 and -7 / 2 gives -4. A zero denominator gives 0, so callers that must tell it apart test
// for it first.
ExactInteger divide_rounded(const ExactInteger& numerator, const ExactInteger& denominator) {
    if (denominator.is_zero()) return 0;
    bool negative = (numerator < 0) != (denominator < 0);
    ExactInteger n = numerator < 0 ? ExactInteger(-numerator) : numerator;
    ExactInteger d = denominator < 0 ? ExactInteger(-denominator) : denominator;
    ExactInteger q, r;
    boost::multiprecision::divide_qr(n, d, q, r);
    if (2 * r >= d) ++q;
    return negative ? ExactInteger(-q) : q;
}

// Finds the integer nearest to the scale and the largest magnitude for which multiplying by that
// integer equals the exactly rounded result. A scale too wide for 127 bits leaves `fits` unset,
// and scale_by_rational then uses ExactInteger.
ScaleFactors scale_factors(const ExactRational& scale) {
    ScaleFactors factors;
    int128 n, d;
    if (fits_127_bits(scale.numerator, n) && fits_127_bits(scale.denominator, d)) {
        factors.numerator = n;
        factors.denominator = d;
        factors.fits = true;
        if (d != 0) {
            const uint128 magnitude = n < 0 ? uint128(-n) : uint128(n), divisor = d < 0 ? uint128(-d) : uint128(d);
            uint128 nearest = magnitude / divisor, deviation = magnitude % divisor;
            // Past the half, the next integer is nearer, and the deviation becomes the distance
            // down from it: 999 / 1000 gives 0 remainder 999, hence 1 with deviation 1.
            if (2 * deviation > divisor || (2 * deviation == divisor && deviation != 0)) {
                ++nearest;
                deviation = divisor - deviation;
            }
            // Magnitudes reach 2^63 (that of INT64_MIN); 2^63 * nearest < 2^126 cannot overflow.
            constexpr uint128 largest_magnitude = uint128(1) << 63;
            if (nearest < largest_magnitude) {
                // The result is exact while value * deviation / divisor stays strictly below 1/2.
                // For 1001 / 1000 the limit is 999 / 2 = 499; at 500 the product 500.5 rounds to
                // 501, not 500. An integer scale has no deviation and no such limit.
                const uint128 limit = deviation == 0 ? largest_magnitude : (divisor - 1) / (2 * deviation);
                factors.exact_up_to = uint64_t(limit < largest_magnitude ? limit : largest_magnitude);
                factors.nearest = uint64_t(nearest);
                factors.negative = (n < 0) != (d < 0);
            }
        }
    }
    return factors;
}

bool scale_by_rational(int64_t value, const ExactRational& scale, int64_t lower, int64_t upper,
                       int64_t& out, ErrorHandler& error, std::string_view context) {
    return scale_by_rational(value, scale, scale_factors(scale), lower, upper, out, error, context);
}

// The factors must have been made from this same scale, because the steps below use either one.
// The range is inclusive at both ends.
bool scale_by_rational(int64_t value, const ExactRational& scale, const ScaleFactors& factors, int64_t lower,
                       int64_t upper, int64_t& out, ErrorHandler& error, std::string_view context) {
    if (upper < lower) {
        error.report_at_byte(0, context, "invalid output range");
        return false;
    }
    if (scale_by_nearest(value, factors, lower, upper, out)) return true;
    if (scale.denominator.is_zero()) {
        error.report_at_byte(0, context, "zero denominator");
        return false;
    }
    int64_t result = 0;
    bool within = false;
    const int128 n = factors.numerator, d = factors.denominator;
    int128 product;
    // A product too large for 128 bits, such as 2^62 times 2^70, takes the exact branch even
    // though the scale itself fits.
    if (factors.fits && !__builtin_mul_overflow(int128(value), n, &product)) {
        // Magnitudes and one unsigned division; -2^127 has a magnitude that fits unsigned.
        uint128 magnitude = product < 0 ? uint128(0) - uint128(product) : uint128(product);
        uint128 divisor = d < 0 ? uint128(-d) : uint128(d);
        bool negative = (product < 0) != (d < 0);
        if (product == 0) {
            within = lower <= 0 && 0 <= upper;
        } else if (divisor == 1) {
            within = signed_within(magnitude, negative, lower, upper, result);
        } else {
            uint128 q = magnitude / divisor, r = magnitude % divisor;
            // The remainder is below a divisor of less than 2^127, so doubling it cannot overflow
            // the unsigned type. For -5 * 1 / 2 the quotient is 2 with remainder 1, which gives 3
            // and, with the sign, -3.
            if (2 * r >= divisor) ++q;
            within = signed_within(q, negative, lower, upper, result);
        }
    } else {
        ExactInteger product_exact = ExactInteger(value) * scale.numerator;
        ExactInteger t = divide_rounded(product_exact, scale.denominator);
        within = t >= lower && t <= upper;
        if (within) result = static_cast<int64_t>(t);
    }
    if (!within) {
        error.report_at_byte(0, context, "scaled value is outside the output range");
        return false;
    }
    out = result;
    return true;
}

bool narrow_coordinate(ErrorHandler& error, const ExactInteger& value, int64_t& out,
                       std::string_view context) {
    if (value < int64_min || value > int64_max) {
        report_coordinate_range(error, context);
        return false;
    }
    out = static_cast<int64_t>(value);
    return true;
}

// Computes i * step_a / divisor_a + j * step_b / divisor_b for each axis and accepts only a whole
// result in range.
bool repetition_offset(ErrorHandler& error, const detail::Repetition& repetition, uint32_t i,
                       uint32_t j, IntVec2& out) {
    static constexpr std::string_view failure =
        "layout repetition offset exceeds the supported coordinate range";
    ExactInteger divisor = ExactInteger(repetition.divisor_a) * repetition.divisor_b;
    if (divisor.is_zero()) {
        error.error(std::string(failure));
        return false;
    }
    int64_t result[2];
    for (int axis = 0; axis < 2; ++axis) {
        // Both terms share one denominator, so fractions may cancel: steps of 1 with divisors of 2
        // at i = j = 1 give (2 + 2) / 4 = 1, though each term alone is 1/2.
        ExactInteger total = ExactInteger(i) * repetition.step_a[axis] * repetition.divisor_b +
                             ExactInteger(j) * repetition.step_b[axis] * repetition.divisor_a;
        ExactInteger q, r;
        boost::multiprecision::divide_qr(total, divisor, q, r);
        if (!r.is_zero() || q < int64_min || q > int64_max) {
            error.error(std::string(failure));
            return false;
        }
        result[axis] = static_cast<int64_t>(q);
    }
    out = IntVec2{{result[0], result[1]}};
    return true;
}

bool translate_points(const std::vector<IntVec2>& source, int64_t dx, int64_t dy,
                      std::vector<IntVec2>& destination, ErrorHandler& error) {
    // Points are collected apart so that a failure midway leaves the destination unchanged, and so
    // that source and destination may be the same vector.
    std::vector<IntVec2> moved;
    moved.reserve(source.size());
    for (const IntVec2& point : source) {
        IntVec2 p;
        if (!narrow_int128(error, int128(point[0]) + dx, p[0], "layout translated x coordinate") ||
            !narrow_int128(error, int128(point[1]) + dy, p[1], "layout translated y coordinate"))
            return false;
        moved.push_back(p);
    }
    destination.insert(destination.end(), moved.begin(), moved.end());
    return true;
}

bool positive_difference(int64_t a, int64_t b, int64_t& out) {
    // Taken in 128 bits because the difference of two 64-bit values can exceed 64 bits: the
    // largest value minus -1 is 2^63 and is refused, like zero and negative differences.
    int128 difference = int128(a) - b;
    if (difference <= 0 || difference > int64_max) return false;
    out = static_cast<int64_t>(difference);
    return true;
}

bool check_circle_bounds(int64_t x, int64_t y, int64_t radius, ErrorHandler& error) {
    for (int128 centre : {int128(x), int128(y)}) {
        // The centre is already 128 bits wide, so neither sum can overflow before it is compared.
        if (centre - radius < int64_min || centre + radius > int64_max) {
            error.error("layout circle bounds exceed the coordinate range");
            return false;
        }
    }
    return true;
}

}  // namespace velt::layout
