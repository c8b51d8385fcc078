#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/units.h"

namespace test_units {

// Each named conversion must give exactly the double of the arithmetic it stands for: the
// division by 100000, the product with 1e-5 (different in the last bit) and the scaling up.
TEST(Units, ConversionsKeepTheirArithmetic) {
    static_assert(velt::database_units_per_user_unit == 100000);
    static_assert(velt::database_units_per_metre == 100000000000LL);
    static_assert(velt::database_units == 100000.0 && velt::user_units_per_database_unit == 1e-5);

    const int64_t values[] = {0,         1,          -1,          3,           300000,         -300000,
                              123456789, -987654321, 1LL << 40,   (1LL << 53) + 1, INT64_MAX, INT64_MIN};
    for (int64_t value : values) {
        const double real = static_cast<double>(value);
        EXPECT_EQ(velt::to_user(value), real / 100000.0) << value;
        EXPECT_EQ(velt::to_user(real), real / 100000.0) << value;
        EXPECT_EQ(velt::times_user_unit(value), real * 1e-5) << value;
        EXPECT_EQ(velt::to_database(real * 1e-3), real * 1e-3 * 100000.0) << value;
    }
    // The two user forms differ in the last bit: 300000 database units are 3 user units divided,
    // and the next double above 3 multiplied.
    EXPECT_EQ(velt::to_user(int64_t{300000}), 3.0);
    EXPECT_EQ(velt::times_user_unit(300000), 3.0000000000000004);
}

struct RoundingCase {
    double user;
    bool in_range;
    int64_t rounded;  // halves away from zero
    int64_t half_up;  // one half added, truncated toward zero
};

// The two integer rules agree but on negative halves; both refuse what does not lie strictly
// within ±2^63 once scaled, and leave the output alone then.
TEST(Units, DatabaseIntegersByRoundingRule) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const RoundingCase cases[] = {
        {1.000005, true, 100001, 100001},
        {-1.000005, true, -100001, -100000},
        {0.000015, true, 2, 2},
        {-0.000025, true, -3, -2},
        {3.0, true, 300000, 300000},
        {92233720368547.0, true, 9223372036854700032, 9223372036854700032},
        {92233720368547.76, false, 0, 0},
        {-92233720368547.76, false, 0, 0},
        {INFINITY, false, 0, 0},
        {nan, false, 0, 0},
    };
    for (const RoundingCase& c : cases) {
        int64_t rounded = 7, half_up = 7;
        EXPECT_EQ(velt::to_database_rounded(c.user, rounded), c.in_range) << c.user;
        EXPECT_EQ(velt::to_database_half_up(c.user, half_up), c.in_range) << c.user;
        EXPECT_EQ(rounded, c.in_range ? c.rounded : 7) << c.user;
        EXPECT_EQ(half_up, c.in_range ? c.half_up : 7) << c.user;
    }
    EXPECT_TRUE(velt::database_value_in_range(-9223372036854775808.0 + 2048.0));
    EXPECT_FALSE(velt::database_value_in_range(-9223372036854775808.0));
}

}  // namespace test_units
