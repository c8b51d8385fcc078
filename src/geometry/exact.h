#pragma once
#include <cstdint>

#include "geometry/vector.h"

namespace velt {

__extension__ typedef unsigned __int128 uint128_t;

// Exact signed 128-bit value kept as magnitude and sign, so every difference of two int64
// products fits. Zero is never negative.
struct ExactValue {
    uint128_t magnitude = 0;
    bool negative = false;

    bool is_zero() const { return magnitude == 0; }
    bool operator==(const ExactValue& other) const {
        return magnitude == other.magnitude && negative == other.negative;
    }
    int sign() const { return magnitude == 0 ? 0 : (negative ? -1 : 1); }
    double to_double() const {
        // A magnitude below 2^64 converts from its low word to the same nearest double, in line
        // instead of through the 128-bit library conversion (most areas are that small).
        const auto low = static_cast<uint64_t>(magnitude);
        double value = (magnitude >> 64) == 0 ? static_cast<double>(low) : static_cast<double>(magnitude);
        return negative ? -value : value;
    }
};

// a + b in sign-magnitude arithmetic (the magnitude wraps beyond 2^128).
ExactValue exact_add(const ExactValue& a, const ExactValue& b);
// a * b exactly.
ExactValue exact_product(int64_t a, int64_t b);

// a.x * b.y - a.y * b.x, exactly.
ExactValue cross_product_exact(const IntVec2& a, const IntVec2& b);

// Signed area of a closed ring: half the fan sum of cross products about the first point,
// rounded toward zero; negative for clockwise rings; zero for fewer than three points.
ExactValue exact_polygon_area(const IntVec2* points, size_t count);
template <class Range>
ExactValue exact_polygon_area(const Range& ring) {
    return exact_polygon_area(ring.data(), ring.size());
}

// exact_polygon_area(points, count).sign(): from a floating sum where its error bound settles it,
// from the exact sum otherwise.
int polygon_area_sign(const IntVec2* points, size_t count);
template <class Range>
int polygon_area_sign(const Range& ring) {
    return polygon_area_sign(ring.data(), ring.size());
}

}  // namespace velt
