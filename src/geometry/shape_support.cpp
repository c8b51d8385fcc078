/*
 * Number helpers for the shapes: a test for right-angle rotations, point texts, byte keys and
 * conversions from double to integer. The conversions check the range before casting, because
 * casting a double that does not fit is undefined in C++.
 */
#include "geometry/shape_support.h"
#include "core/units.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "base/text_format.h"

namespace velt {

bool quarter_turn_count(double rotation, int64_t& turns) {
    double q = rotation / 90.0;
    // Written as a negated comparison so that NaN is refused too, before llround meets a value it
    // cannot represent.
    if (!(std::fabs(q) < 4.0e18)) return false;
    long long n = std::llround(q);
    // Multiplying back exposes the rounding: 180 gives 2 and passes, while 45 rounds to 1 and
    // misses by 45.
    if (!(std::fabs(static_cast<double>(n) * 90.0 - rotation) < 1e-16)) return false;
    turns = n;
    return true;
}

namespace {
// "(x, y)" with each number in the shortest form.
std::string pair_text(double x, double y) {
    std::string text = "(";
    text += format_g(x);
    text += ", ";
    text += format_g(y);
    text += ')';
    return text;
}
}  // namespace

std::string user_point_text(const IntVec2& point) { return pair_text(to_user(point[0]), to_user(point[1])); }

std::string times_user_unit_point_text(const IntVec2& point) {
    return pair_text(times_user_unit(point[0]), times_user_unit(point[1]));
}

void append_key_int32(std::string& key, int32_t value) {
    uint32_t bits = static_cast<uint32_t>(value);
    // Shifting puts the lowest byte first on any machine: 258 becomes 2, 1, 0, 0.
    for (int i = 0; i < 4; ++i) key.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

void append_key_int64(std::string& key, int64_t value) {
    uint64_t bits = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i) key.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

void append_key_double(std::string& key, double value) {
    uint64_t bits;
    // Keys hold the exact bit pattern, so 0.0 and -0.0 differ.
    std::memcpy(&bits, &value, sizeof bits);
    append_key_int64(key, static_cast<int64_t>(bits));
}

uint128_t truncate_to_u128(double value) {
    // Catches NaN and negatives along with fractions below one.
    if (!(value >= 1.0)) return 0;
    if (value >= 3.4028236692093846e38) return ~uint128_t(0);
    return static_cast<uint128_t>(value);
}

int64_t truncate_to_int64(double value) {
    if (!(value == value)) return 0;
    if (value >= 9.2233720368547758e18) return INT64_MAX;
    if (value <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(value);
}

RealBox user_box(const IntBox& box) {
    return {{to_user(box.min[0]), to_user(box.min[1])},
            {to_user(box.max[0]), to_user(box.max[1])}};
}

}  // namespace velt
