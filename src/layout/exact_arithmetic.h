#pragma once
// Exact arithmetic on layout coordinates: conversions between file units and database units are
// computed with arbitrary-precision integers and rationals, rounded to nearest with ties away
// from zero, and narrowed to 64 bits with a range check. Nothing wraps or saturates.
#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error_handler.h"
#include "geometry/vector.h"

namespace velt::layout {

namespace detail {
struct Repetition;
}

using ExactInteger = boost::multiprecision::cpp_int;

// Numerator over denominator; make_rational gives lowest terms, a positive denominator and 0/1.
struct ExactRational {
    ExactInteger numerator{0};
    ExactInteger denominator{1};

    bool operator==(const ExactRational& other) const {
        return numerator == other.numerator && denominator == other.denominator;
    }
};

// A placement magnification above 2^63 moves every coordinate of one database unit or more out of
// the coordinate range, so nothing placed that way can be represented.
constexpr double largest_layout_magnification = 9223372036854775808.0;

// True when a file-to-database scale maps every file coordinate of `coordinate_bits` bits (signed)
// below half a database unit, so that every shape of the file would collapse onto a point.
bool unit_scale_collapses(const ExactRational& scale, int coordinate_bits);

// n/d in normal form; a zero denominator is reported as "context at byte 0: zero denominator".
bool make_rational(const ExactInteger& numerator, const ExactInteger& denominator,
                   ExactRational& out, ErrorHandler& error, std::string_view context);

// numerator/denominator rounded to nearest, ties away from zero (5/2 -> 3, -5/2 -> -3). A
// negative denominator is treated by moving its sign to the numerator; zero gives 0.
ExactInteger divide_rounded(const ExactInteger& numerator, const ExactInteger& denominator);

// A scale as two 128-bit integers when both fit, so that a caller scaling many values (every
// coordinate of a file) converts the exact numbers once instead of once per value.
//
// With them, the integer nearest the scale, `nearest`, and `exact_up_to`, a magnitude up to which
// round(|value| * scale) is |value| * nearest: for a scale n/d = nearest + s/d (|s| <= d/2), it is
// the largest |value| with 2 * |value| * |s| < d, where |value| * |s| / d stays below one half.
// (For a scale just below an integer, the next magnitude can give that product too, its share
// being exactly one half rounded away from zero; the bound leaves it to the general path.) For an
// integer scale every value qualifies; for the near-integer scales of units stored as binary
// floating point (1e-9 metres is not a binary fraction) every file coordinate short of about 10^13
// does, so most values need one multiplication instead of a 128-bit division.
struct ScaleFactors {
    __int128 numerator = 0;
    __int128 denominator = 1;
    bool fits = false;
    bool negative = false;     // the scale is below zero
    uint64_t nearest = 0;      // |integer nearest the scale|, below 2^63 when exact_up_to > 0
    uint64_t exact_up_to = 0;  // 0: the general path for every value
};
ScaleFactors scale_factors(const ExactRational& scale);

// round(value * scale) into out when the factors' integer path settles it (see ScaleFactors) and
// the result lies within lower..upper; false leaves the value to scale_by_rational, which gives
// the same results and reports failures.
inline bool scale_by_nearest(int64_t value, const ScaleFactors& factors, int64_t lower, int64_t upper, int64_t& out) {
    const uint64_t magnitude = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    if (magnitude > factors.exact_up_to || factors.exact_up_to == 0) return false;
    // Below 2^126: the magnitude is at most 2^63 and nearest below 2^63.
    const unsigned __int128 product = (unsigned __int128)magnitude * factors.nearest;
    if (product > (unsigned __int128)(uint64_t(1) << 63)) return false;
    const __int128 result = (value < 0) != factors.negative ? -__int128(product) : __int128(product);
    if (result < lower || result > upper) return false;
    out = int64_t(result);
    return true;
}

// round(value * scale) into out when it lies within lower..upper; failures are reported as
// "context at byte 0: message".
bool scale_by_rational(int64_t value, const ExactRational& scale, int64_t lower, int64_t upper,
                       int64_t& out, ErrorHandler& error, std::string_view context);
// The same with the scale's factors worked out beforehand by scale_factors(scale).
bool scale_by_rational(int64_t value, const ExactRational& scale, const ScaleFactors& factors, int64_t lower,
                       int64_t upper, int64_t& out, ErrorHandler& error, std::string_view context);

// value as int64, or "context exceeds the supported coordinate range".
bool narrow_coordinate(ErrorHandler& error, const ExactInteger& value, int64_t& out,
                       std::string_view context);
// The same for a 128-bit integer.
bool narrow_int128(ErrorHandler& error, __int128 value, int64_t& out, std::string_view context);
// Reports "context exceeds the supported coordinate range".
void report_coordinate_range(ErrorHandler& error, std::string_view context);

// i * step_a / divisor_a + j * step_b / divisor_b of a lattice repetition, which must be an
// integer point within the int64 range.
bool repetition_offset(ErrorHandler& error, const detail::Repetition& repetition, uint32_t i,
                       uint32_t j, IntVec2& out);

// Appends the source points moved by (dx, dy) to destination; unchanged on failure.
bool translate_points(const std::vector<IntVec2>& source, int64_t dx, int64_t dy,
                      std::vector<IntVec2>& destination, ErrorHandler& error);

// a - b when it lies in 1..2^63 - 1; false otherwise (no report).
bool positive_difference(int64_t a, int64_t b, int64_t& out);

// True when the circle's bounding box lies within the int64 range.
bool check_circle_bounds(int64_t x, int64_t y, int64_t radius, ErrorHandler& error);

}  // namespace velt::layout
