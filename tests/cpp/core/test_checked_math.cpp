/*
 * Exercises integer helpers at the edges of their ranges, then the byte-order loads and stores.
 * Saturating functions clamp to the nearest limit, wrapping ones go round modulo 2^64, and the
 * checks report whether a value fits without changing it. Expected values come from tables or from
 * 128-bit arithmetic, so the tests themselves do not overflow. The byte tests write in one order
 * and read in both, which catches a load and store that are wrong in the same way.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/byte_stream.h"
#include "base/checked_math.h"

namespace test_checked_math {

constexpr int64_t lo = INT64_MIN;
constexpr int64_t hi = INT64_MAX;

// Expected results after clamping. For a = lo and b = hi the sum is exactly -1, but the difference
// lies far below the range and becomes lo.
struct SignedCase {
    int64_t a, b, sum, difference;
};

// Sums and differences clamp at both ends of the range and are exact inside it.
TEST(CheckedMath, SaturatingSumsAndDifferences) {
    const SignedCase cases[] = {
        {1, 2, 3, -1},          {hi, 1, hi, hi - 1},  {lo, -1, lo, lo + 1},   {hi, hi, hi, 0},
        {lo, lo, lo, 0},        {lo, hi, -1, lo},     {hi, lo, -1, hi},       {-5, 7, 2, -12},
    };
    for (const SignedCase& c : cases) {
        EXPECT_EQ(velt::saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(velt::saturating_sub(c.a, c.b), c.difference) << c.a << " - " << c.b;
    }
    EXPECT_EQ(velt::saturating_mul(hi, 2), hi);
    // The second factor counts as unsigned: read as signed, UINT64_MAX would be -1 and the result
    // would be hi instead of lo.
    EXPECT_EQ(velt::saturating_mul(lo, UINT64_MAX), lo);
    EXPECT_EQ(velt::saturating_mul(-3, 4), -12);
    EXPECT_EQ(velt::saturating_signed_mul(hi, -2), lo);
    // The exact product is 2^63, one more than hi, so even a change of sign has to clamp.
    EXPECT_EQ(velt::saturating_signed_mul(lo, -1), hi);
    EXPECT_EQ(velt::saturating_signed_mul(-3, -4), 12);
    EXPECT_EQ(velt::saturating_negate(lo), hi);
    EXPECT_EQ(velt::saturating_negate(hi), lo + 1);
    // The cast comes before the multiplication so that the product is formed in 128 bits; in 64
    // bits it would overflow before saturate saw it.
    EXPECT_EQ(velt::saturate(static_cast<__int128>(hi) * 4), hi);
    EXPECT_EQ(velt::saturate(-static_cast<__int128>(hi) * 4), lo);
}

TEST(CheckedMath, SaturatingCounts) {
    EXPECT_EQ(velt::saturating_sum(UINT64_MAX - 1, 1), UINT64_MAX);
    EXPECT_EQ(velt::saturating_sum(UINT64_MAX, 1), UINT64_MAX);
    EXPECT_EQ(velt::saturating_sum(2, 3), 5u);
    // 2^32 * 2^32 is 2^64, one past the maximum, and clamps. One less in the second factor gives
    // 2^64 - 2^32, which fits and must be exact.
    EXPECT_EQ(velt::saturating_product(uint64_t(1) << 32, uint64_t(1) << 32), UINT64_MAX);
    EXPECT_EQ(velt::saturating_product(uint64_t(1) << 32, (uint64_t(1) << 32) - 1),
              (uint64_t(1) << 32) * ((uint64_t(1) << 32) - 1));
    EXPECT_EQ(velt::saturating_product(0, UINT64_MAX), 0u);
}

// The range checks hold exactly at the ends; the double check is half open and refuses NaN.
// Decimal counts: the whole uint64 range reads, one past it or any non-digit is refused and
// leaves the value as it was.
TEST(CheckedMath, DecimalCounts) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    };
    const Case cases[] = {
        {"0", true, 0},         {"007", true, 7},    {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},           {"99999999999999999999", false, 0},
        {"", false, 0},         {"12a", false, 0},   {"-1", false, 0},  {"+1", false, 0},  {" 1", false, 0},
    };
    for (const Case& c : cases) {
        // No case parses to 42, so finding it afterwards proves that a refused text left the
        // output alone.
        uint64_t value = 42;
        EXPECT_EQ(velt::parse_decimal_u64(c.text, value), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(value, c.ok ? c.value : 42u) << '"' << c.text << '"';
    }
}

TEST(CheckedMath, RangeChecks) {
    EXPECT_TRUE(velt::fits_int64(static_cast<__int128>(hi)));
    EXPECT_TRUE(velt::fits_int64(static_cast<__int128>(lo)));
    EXPECT_FALSE(velt::fits_int64(static_cast<__int128>(hi) + 1));
    EXPECT_FALSE(velt::fits_int64(static_cast<__int128>(lo) - 1));

    // 2^63 is exact as a double while hi is not, hence the half-open range. The next double below
    // 2^63 is 2^63 - 1024 and still fits.
    const double two_63 = 9223372036854775808.0;
    EXPECT_TRUE(velt::double_fits_int64(-two_63));
    EXPECT_FALSE(velt::double_fits_int64(two_63));
    EXPECT_TRUE(velt::double_fits_int64(std::nextafter(two_63, 0.0)));
    EXPECT_FALSE(velt::double_fits_int64(std::nextafter(-two_63, -INFINITY)));
    EXPECT_FALSE(velt::double_fits_int64(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(velt::double_fits_int64(INFINITY));
}

// The halved sum truncates toward zero and never overflows.
TEST(CheckedMath, HalfSum) {
    EXPECT_EQ(velt::half_sum(hi, hi), hi);
    EXPECT_EQ(velt::half_sum(lo, lo), lo);
    EXPECT_EQ(velt::half_sum(lo, hi), 0);
    // -3 / 2 is -1.5 and truncates to -1; an arithmetic right shift would give -2.
    EXPECT_EQ(velt::half_sum(-3, 0), -1);
    EXPECT_EQ(velt::half_sum(3, 0), 1);
    EXPECT_EQ(velt::half_sum(hi, hi - 1), hi - 1);
}

TEST(CheckedMath, RoundingAndWrapping) {
    // Halves round away from zero, values out of range clamp to the nearer end, and NaN becomes 0.
    EXPECT_EQ(velt::round_to_int64(2.5), 3);
    EXPECT_EQ(velt::round_to_int64(-2.5), -3);
    EXPECT_EQ(velt::round_to_int64(1e300), hi);
    EXPECT_EQ(velt::round_to_int64(-1e300), lo);
    EXPECT_EQ(velt::round_to_int64(std::numeric_limits<double>::quiet_NaN()), 0);
    // 0.49999999999999994 is the largest double below 0.5. Adding 0.5 and truncating would give 1,
    // because the sum itself rounds up to 1.0. 4503599627370495.5 is the largest double that still
    // has a fraction.
    for (double v : {0.49999999999999994, -0.49999999999999994, 4503599627370495.5, -7.5, 1e15 + 0.5})
        EXPECT_EQ(velt::nearest_int64(v), std::llround(v)) << v;
    EXPECT_EQ(velt::wrapping_add(hi, 1), lo);
    EXPECT_EQ(velt::wrapping_sub(lo, 1), hi);
}

// Stores write the documented byte order and loads read it back, at any alignment.
TEST(ByteOrder, LoadsAndStores) {
    // Nine bytes leave room for a 64-bit value that starts at index 1.
    unsigned char bytes[9] = {};
    velt::store_be16(bytes + 1, 0x0102);
    EXPECT_EQ(bytes[1], 0x01);
    EXPECT_EQ(bytes[2], 0x02);
    EXPECT_EQ(velt::load_be16(bytes + 1), 0x0102);
    EXPECT_EQ(velt::load_le16(bytes + 1), 0x0201);

    velt::store_be32(bytes + 1, 0x01020304u);
    EXPECT_EQ(bytes[1], 0x01);
    EXPECT_EQ(bytes[4], 0x04);
    EXPECT_EQ(velt::load_be32(bytes + 1), 0x01020304u);
    velt::store_le32(bytes + 1, 0x01020304u);
    EXPECT_EQ(bytes[1], 0x04);
    EXPECT_EQ(bytes[4], 0x01);
    EXPECT_EQ(velt::load_le32(bytes + 1), 0x01020304u);

    const uint64_t word = 0x0102030405060708ull;
    velt::store_le64(bytes + 1, word);
    EXPECT_EQ(bytes[1], 0x08);
    EXPECT_EQ(bytes[8], 0x01);
    EXPECT_EQ(velt::load_le64(bytes + 1), word);
    EXPECT_EQ(velt::load_be64(bytes + 1), 0x0807060504030201ull);
    velt::store_be64(bytes + 1, word);
    EXPECT_EQ(velt::load_be64(bytes + 1), word);

    // Variable widths read the low bytes only; zero bytes give zero.
    const char text[] = "\xff\x01\x80";
    // The bytes 0xff and 0x80 are negative where char is signed, so the loads must widen them as
    // unsigned or the upper bits would fill with ones.
    EXPECT_EQ(velt::load_le(text, 3), 0x8001ffu);
    EXPECT_EQ(velt::load_be(text, 3), 0xff0180u);
    EXPECT_EQ(velt::load_le(text, 0), 0u);

    velt::ByteBuffer out;
    velt::write_u64_le(out, word);
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x08);
    velt::ByteReader reader(out);
    EXPECT_EQ(reader.read_u64_le(), word);
}

}  // namespace test_checked_math
