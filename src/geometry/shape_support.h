#pragma once
#include <cstdint>
#include <string>

#include "geometry/exact.h"
#include "geometry/vector.h"

// Small pieces shared by the closed-form shapes (Rectangle, Circle, Label).
namespace velt {

// |value| without the overflow of the most negative int64 (which saturates to the largest).
inline int64_t magnitude_of(int64_t value) {
    if (value >= 0) return value;
    if (value == INT64_MIN) return INT64_MAX;
    return -value;
}

// The whole number of quarter turns that `rotation` is (within 1e-16), or false when it is none.
bool quarter_turn_count(double rotation, int64_t& turns);

// Text of a database point in user units: "(x, y)".
std::string user_point_text(const IntVec2& point);
// The same with each coordinate times 1e-5 (`times_user_unit`): the reference texts have always
// printed that product.
std::string times_user_unit_point_text(const IntVec2& point);

// Raw little-endian bytes of content keys.
void append_key_int32(std::string& key, int32_t value);
void append_key_int64(std::string& key, int64_t value);
void append_key_double(std::string& key, double value);

// Truncation toward zero of a non-negative magnitude into 128 bits (NaN gives 0, values beyond
// the range saturate).
uint128_t truncate_to_u128(double value);
// Truncation toward zero into int64 (NaN gives 0, values beyond the range saturate).
int64_t truncate_to_int64(double value);

// A database box in user units, for SVG pages.
RealBox user_box(const IntBox& box);

}  // namespace velt
