#pragma once
#include <cstdint>
#include <string_view>

// Integer arithmetic that stays defined for every value a file or a caller can hold: range
// checks of exact 128-bit results, operations that clamp to the int64 (or uint64) range instead
// of overflowing, two's-complement wrapping, and the rounding of doubles to int64. Every area
// reaches for these instead of writing its own.
namespace velt {

// The number that `digits` spells in decimal (leading zeros allowed, no sign) into `value`; false,
// `value` untouched, for an empty text, any other character or a number past UINT64_MAX.
inline bool parse_decimal_u64(std::string_view digits, uint64_t& value) {
    if (digits.empty()) return false;
    uint64_t result = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (result > (UINT64_MAX - digit) / 10) return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

// True when the value lies in the int64 range.
inline bool fits_int64(__int128 value) { return value >= INT64_MIN && value <= INT64_MAX; }

// True when the double lies in the int64 range, -2^63 <= value < 2^63; false for NaN. Doubles
// this large are integers, so rounding them keeps them in range.
inline bool double_fits_int64(double value) {
    return value >= -9223372036854775808.0 && value < 9223372036854775808.0;
}

// The value clamped to the int64 range.
inline int64_t saturate(__int128 value) {
    if (value > INT64_MAX) return INT64_MAX;
    if (value < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(value);
}
inline int64_t saturating_add(int64_t a, int64_t b) { return saturate(__int128(a) + b); }
inline int64_t saturating_sub(int64_t a, int64_t b) { return saturate(__int128(a) - b); }
inline int64_t saturating_mul(int64_t a, uint64_t b) { return saturate(__int128(a) * __int128(b)); }
// Both factors signed; a separate name, so that calls with narrower unsigned factors keep one
// overload to choose.
inline int64_t saturating_signed_mul(int64_t a, int64_t b) { return saturate(__int128(a) * b); }
inline int64_t saturating_negate(int64_t value) { return saturate(-__int128(value)); }

// A double truncated toward zero to int64, held at the ends of the range; not-a-number gives 0.
inline int64_t saturating_truncate(double value) {
    if (!(value == value)) return 0;
    if (value >= 9.2233720368547758e18) return INT64_MAX;
    if (value <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(value);
}

// Counts that clamp at 2^64 - 1.
inline uint64_t saturating_sum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// A 32-bit count grown by a wider one, held at the 32-bit maximum.
inline uint32_t saturating_sum32(uint32_t a, uint64_t b) {
    const uint64_t sum = saturating_sum(a, b);
    return sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}
inline uint64_t saturating_product(uint64_t a, uint64_t b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return p > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(p);
}

// The exact sum halved, truncated toward zero; always in range.
inline int64_t half_sum(int64_t a, int64_t b) { return static_cast<int64_t>((__int128(a) + b) / 2); }

// Two's-complement arithmetic without signed-overflow undefined behaviour.
inline int64_t wrapping_add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrapping_sub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// Nearest integer with halves away from zero, the value of std::llround, for |value| < 2^63.
// Made inline: the fraction that truncation leaves is exact, so comparing it with one half
// decides the rounding exactly, where the library call costs as much as the work around it.
inline int64_t nearest_int64(double value) {
    const int64_t whole = static_cast<int64_t>(value);
    const double fraction = value - static_cast<double>(whole);
    // Without branches: the side of one half is as unpredictable as the coordinates.
    return whole + static_cast<int64_t>(fraction >= 0.5) - static_cast<int64_t>(fraction <= -0.5);
}

// Nearest integer with halves away from zero; values outside the int64 range saturate, NaN is 0.
inline int64_t round_to_int64(double value) {
    if (!(value == value)) return 0;
    if (value >= 9.2233720368547758e18) return INT64_MAX;
    if (value <= -9.2233720368547758e18) return INT64_MIN;
    return nearest_int64(value);
}

}  // namespace velt
