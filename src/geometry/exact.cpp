#include "geometry/exact.h"

#include <cmath>

namespace velt {

ExactValue exact_add(const ExactValue& a, const ExactValue& b) {
    ExactValue result;
    if (a.negative == b.negative) {
        result.magnitude = a.magnitude + b.magnitude;
        result.negative = a.negative;
    } else if (a.magnitude >= b.magnitude) {
        result.magnitude = a.magnitude - b.magnitude;
        result.negative = a.negative;
    } else {
        result.magnitude = b.magnitude - a.magnitude;
        result.negative = b.negative;
    }
    if (result.magnitude == 0) result.negative = false;
    return result;
}

namespace {
uint128_t wide_magnitude(int64_t v) {
    return v < 0 ? static_cast<uint128_t>(0) - static_cast<uint128_t>(static_cast<__int128>(v))
                 : static_cast<uint128_t>(v);
}
}  // namespace

ExactValue exact_product(int64_t a, int64_t b) {
    ExactValue result;
    result.magnitude = wide_magnitude(a) * wide_magnitude(b);
    result.negative = result.magnitude != 0 && ((a < 0) != (b < 0));
    return result;
}

ExactValue cross_product_exact(const IntVec2& a, const IntVec2& b) {
    ExactValue first = exact_product(a[0], b[1]);
    ExactValue second = exact_product(a[1], b[0]);
    if (second.is_zero()) return first;
    second.negative = !second.negative;
    return exact_add(first, second);
}

namespace {
// Differences below 2^31 in magnitude make cross products below 2^63: while the ring's points stay
// that close to its first, the doubled area is summed in plain 128-bit integers.
constexpr int64_t narrow_difference = int64_t(1) << 31;

bool narrow(const IntVec2& d) {
    return d[0] > -narrow_difference && d[0] < narrow_difference && d[1] > -narrow_difference &&
           d[1] < narrow_difference;
}
}  // namespace

ExactValue exact_polygon_area(const IntVec2* points, size_t count) {
    ExactValue sum;
    if (count < 3) return sum;
    const IntVec2& origin = points[0];
    IntVec2 previous = points[1] - origin;
    size_t i = 2;
    if (narrow(previous)) {
        __int128 partial = 0;
        for (; i < count; ++i) {
            IntVec2 current = points[i] - origin;
            if (!narrow(current)) break;
            partial += previous[0] * current[1] - previous[1] * current[0];
            previous = current;
        }
        sum.negative = partial < 0;
        sum.magnitude = sum.negative ? uint128_t(0) - uint128_t(partial) : uint128_t(partial);
    }
    for (; i < count; ++i) {
        IntVec2 current = points[i] - origin;
        sum = exact_add(sum, cross_product_exact(previous, current));
        previous = current;
    }
    ExactValue area;
    area.magnitude = sum.magnitude >> 1;
    area.negative = sum.negative && area.magnitude != 0;
    return area;
}

int polygon_area_sign(const IntVec2* points, size_t count) {
    // The fan sum S of the same cross products in doubles, beside M, the sum of the magnitudes of
    // their products. Converting the differences, each product and each difference of two round
    // once (3 and then 4 roundings of u = 2^-53 in a term), and a sum of m terms adds m - 1 more in
    // any order: |S - exact| <= (m + 4) u M, and M's own rounding stays within a factor
    // 1 + (2 m + 3) u of it. The bound below is over twice that. The area is the exact doubled sum
    // halved toward zero, so it is not zero once |exact| >= 2: past the bound and 2, S has the exact
    // sum's sign. Below M = 2^100 the exact sum cannot wrap either, so both answer alike.
    constexpr size_t floating_limit = size_t(1) << 30;
    if (count < 3) return 0;
    if (count < floating_limit) {
        const IntVec2& origin = points[0];
        const IntVec2 first = points[1] - origin;
        double px = static_cast<double>(first[0]), py = static_cast<double>(first[1]);
        // Two sums of alternate terms, so that each addition waits on the one before the last.
        double sums[2] = {0.0, 0.0}, magnitudes[2] = {0.0, 0.0};
        auto add = [&](size_t i, int k) __attribute__((always_inline)) {
            const IntVec2 current = points[i] - origin;
            const double cx = static_cast<double>(current[0]), cy = static_cast<double>(current[1]);
            const double a = px * cy, b = py * cx;
            sums[k] += a - b;
            magnitudes[k] += std::fabs(a) + std::fabs(b);
            px = cx;
            py = cy;
        };
        size_t i = 2;
        for (; i + 1 < count; i += 2) {
            add(i, 0);
            add(i + 1, 1);
        }
        if (i < count) add(i, 0);
        const double sum = sums[0] + sums[1], magnitude = magnitudes[0] + magnitudes[1];
        const double bound = static_cast<double>(count + 8) * 0x1p-52 * magnitude;
        if (magnitude < 0x1p100 && std::fabs(sum) > bound + 2.0) return sum < 0.0 ? -1 : 1;
    }
    return exact_polygon_area(points, count).sign();
}

}  // namespace velt
