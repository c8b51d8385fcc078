#pragma once
#include <cstdint>

#include "geometry/vector.h"

// Integer arithmetic of placements that clamps to the int64 range instead of overflowing: array
// counts up to 2^32 times any spacing, origins plus offsets and negated coordinates all stay
// defined for every value a file or a caller can hold.
namespace velt {

// True when the value lies in the int64 range.
inline bool fits_int64(__int128 value) { return value >= INT64_MIN && value <= INT64_MAX; }

inline int64_t saturate(__int128 value) {
    if (value > INT64_MAX) return INT64_MAX;
    if (value < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(value);
}
inline int64_t saturating_add(int64_t a, int64_t b) { return saturate(__int128(a) + b); }
inline int64_t saturating_sub(int64_t a, int64_t b) { return saturate(__int128(a) - b); }
inline int64_t saturating_mul(int64_t a, uint64_t b) { return saturate(__int128(a) * __int128(b)); }
inline IntVec2 saturating_add(const IntVec2& a, const IntVec2& b) {
    return {saturating_add(a[0], b[0]), saturating_add(a[1], b[1])};
}
inline IntVec2 saturating_sub(const IntVec2& a, const IntVec2& b) {
    return {saturating_sub(a[0], b[0]), saturating_sub(a[1], b[1])};
}

}  // namespace velt
