#include <gtest/gtest.h>

#include <cstdint>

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

}  // namespace test_units
