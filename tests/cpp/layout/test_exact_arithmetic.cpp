/*
 * Checks the exact integer and rational arithmetic of the layout code at the edges of int64, where
 * a double would lose digits and a plain 64-bit product would overflow. Tables of inputs and
 * expected results cover the ordinary cases; the refusals after them check the message and, in
 * several tests, that the output argument kept its old value. The rounding that the divide_rounded
 * table pins down then serves as the reference for the precomputed scaling path. A fresh
 * ErrorHandler is made where an earlier message would blur the next check.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "layout/exact_arithmetic.h"
#include "layout/layout_events.h"

namespace test_exact_arithmetic {

using velt::ErrorHandler;
using velt::IntVec2;
using namespace velt::layout;

namespace {

constexpr int64_t int64_min = std::numeric_limits<int64_t>::min();
constexpr int64_t int64_max = std::numeric_limits<int64_t>::max();

// Fills the fields directly and so bypasses the reduction and sign handling of make_rational. The
// tests need this to pass in forms such as 3/-2, 1/0 or an unreduced 2^64/2^64.
ExactRational rational(ExactInteger n, ExactInteger d) {
    ExactRational r;
    r.numerator = n;
    r.denominator = d;
    return r;
}

// Scales over the full int64 range; returns the message on failure.
std::string scale(int64_t value, const ExactRational& s, int64_t& out) {
    ErrorHandler error;
    if (scale_by_rational(value, s, int64_min, int64_max, out, error, "ctx")) return "";
    return error.message;
}

}  // namespace

TEST(ExactArithmetic, MakeRational) {
    // Results are in lowest terms with a positive denominator: 6/-4 loses the common factor 2 and
    // its sign moves up, giving -3/2. Zero has the single form 0/1.
    struct Row {
        int64_t n, d, rn, rd;
    } rows[] = {{6, -4, -3, 2}, {0, -7, 0, 1}, {12, 8, 3, 2}, {-5, -10, 1, 2}, {7, 1, 7, 1}};
    for (const Row& r : rows) {
        ExactRational out;
        ErrorHandler error;
        ASSERT_TRUE(make_rational(r.n, r.d, out, error, "ctx"));
        EXPECT_EQ(out, rational(r.rn, r.rd)) << r.n << "/" << r.d;
    }
    ExactRational untouched = rational(9, 4);
    ErrorHandler error;
    EXPECT_FALSE(make_rational(5, 0, untouched, error, "GDSII units"));
    EXPECT_EQ(error.message, "GDSII units at byte 0: zero denominator");
    EXPECT_EQ(untouched, rational(9, 4));
}

TEST(ExactArithmetic, DivideRounded) {
    // Halves go away from zero: 5/2 = 2.5 gives 3 and -5/2 gives -3. Adding a half and rounding
    // down would give -2 for -5/2 and 0 for -1/2, so the negative rows pin the rule.
    struct Row {
        int64_t n, d, q;
    } rows[] = {{5, 2, 3}, {-5, 2, -3}, {7, 3, 2}, {-8, 3, -3}, {-7, 3, -2}, {4, 2, 2}, {0, 5, 0}, {1, 3, 0}, {-1, 2, -1}};
    for (const Row& r : rows) EXPECT_EQ(divide_rounded(r.n, r.d), r.q) << r.n << "/" << r.d;
    ExactInteger big = (ExactInteger(1) << 200) + 1;
    EXPECT_EQ(divide_rounded(big, 2), (ExactInteger(1) << 199) + 1);
}

TEST(ExactArithmetic, ScaleByRational) {
    ExactInteger p130 = ExactInteger(1) << 130;
    // The int64_min rows rule out a detour over its absolute value in int64_t, since 2^63 is one
    // more than int64_max. The p130 rows reduce to 3/2, so 5 gives 7.5 and rounds to 8, but their
    // terms fit no 64-bit type.
    struct Row {
        int64_t value;
        ExactRational scale;
        int64_t expected;
    } rows[] = {
        {3, rational(1, 2), 2},
        {-3, rational(1, 2), -2},
        {5, rational(1, 3), 2},
        {7, rational(3, 4), 5},
        {int64_t(1) << 62, rational(1, 1), int64_t(1) << 62},
        {int64_min, rational(1, 1), int64_min},
        {int64_min, rational(-1, -1), int64_min},
        {5, rational(3 * p130, 2 * p130), 8},
        {-5, rational(3 * p130, 2 * p130), -8},
        {5, rational(3, -2), -8},
        {0, rational(p130, 1), 0},
        {int64_min, rational(ExactInteger(1) << 64, ExactInteger(1) << 64), int64_min},
        {int64_max, rational(int64_max, int64_max), int64_max},
    };
    for (const Row& r : rows) {
        int64_t out = 0;
        EXPECT_EQ(scale(r.value, r.scale, out), "") << r.value;
        EXPECT_EQ(out, r.expected) << r.value;
    }
    // 17 has to survive the refusals below. 2^62 * 4 = 2^64 is far outside the range, while
    // int64_min * -1 = 2^63 misses it by exactly one.
    int64_t out = 17;
    EXPECT_EQ(scale(int64_t(1) << 62, rational(4, 1), out), "ctx at byte 0: scaled value is outside the output range");
    EXPECT_EQ(scale(int64_min, rational(-1, 1), out), "ctx at byte 0: scaled value is outside the output range");
    EXPECT_EQ(scale(int64_max, rational(p130, 1), out), "ctx at byte 0: scaled value is outside the output range");
    EXPECT_EQ(scale(1, rational(1, 0), out), "ctx at byte 0: zero denominator");
    EXPECT_EQ(out, 17);
    ErrorHandler error;
    // The range 5..4 and the denominator are both bad here; the message shows that the range is
    // checked first.
    EXPECT_FALSE(scale_by_rational(1, rational(1, 0), 5, 4, out, error, "ctx"));
    EXPECT_EQ(error.message, "ctx at byte 0: invalid output range");
    ErrorHandler bounded;
    EXPECT_FALSE(scale_by_rational(11, rational(1, 1), 0, 10, out, bounded, "ctx"));
    EXPECT_EQ(bounded.message, "ctx at byte 0: scaled value is outside the output range");
    ErrorHandler zero_outside;
    // Zero scales to 0, which lies below 1..10, so a zero input gets no shortcut around the range
    // check.
    EXPECT_FALSE(scale_by_rational(0, rational(1, 1), 1, 10, out, zero_outside, "ctx"));
}

// The integer fast path of the precomputed factors agrees with exact rational rounding for
// integer, near-integer (units stored as binary floating point), fractional and negative scales,
// at the edges of the magnitudes it takes and beyond them.
TEST(ExactArithmetic, ScaleFactorsFastPathIsExact) {
    const ExactInteger two53 = ExactInteger(1) << 53;
    const ExactRational scales[] = {
        rational(100, 1),
        rational(ExactInteger(879609302220800000), ExactInteger(8796093022207999)),  // 1e5 / (1e-6 / 1e-9)
        rational(100 * two53 - 7, two53),                                            // just below 100
        rational(1, 10),
        rational(3, 2),
        rational(-7, 3),
        rational(-1, -1),
        rational((ExactInteger(1) << 62) + 1, 1),
        rational((ExactInteger(1) << 100) + 1, ExactInteger(1) << 100),
    };
    for (const ExactRational& s : scales) {
        const ScaleFactors factors = scale_factors(s);
        std::vector<int64_t> values = {0, 1, -1, 2, 7, -7, 1000000007, int64_min, int64_max, int64_min + 1};
        for (int64_t delta = -2; delta <= 2; ++delta) {
            // exact_up_to is unsigned and may exceed int64_max, so it is capped before the cast.
            // The deltas then probe both sides of the edge. When the edge is within 1 of
            // int64_max, a positive delta is dropped, because adding it would overflow.
            const int64_t edge = factors.exact_up_to > uint64_t(int64_max) ? int64_max : int64_t(factors.exact_up_to);
            values.push_back(edge + (delta > 0 && edge > int64_max - 2 ? 0 : delta));
            values.push_back(-edge - (delta > 0 && edge > int64_max - 2 ? 0 : delta));
        }
        uint64_t state = 88172645463325252ull;
        for (int k = 0; k < 2000; ++k) {
            // An xorshift step from a fixed nonzero seed, so each run sees the same values. The
            // shift by 0 to 62 bits spreads them over small and large magnitudes; unshifted words
            // would mostly be huge.
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            values.push_back(int64_t(state) >> (state % 63));
        }
        for (int64_t value : values) {
            const ExactInteger expected = divide_rounded(ExactInteger(value) * s.numerator, s.denominator);
            const bool in_range = expected >= int64_min && expected <= int64_max;
            int64_t out = 0;
            ErrorHandler error;
            const bool ok = scale_by_rational(value, s, factors, int64_min, int64_max, out, error, "ctx");
            ASSERT_EQ(ok, in_range) << value << " * " << s.numerator << "/" << s.denominator;
            if (ok)
                EXPECT_EQ(ExactInteger(out), expected) << value << " * " << s.numerator << "/" << s.denominator;
            else
                EXPECT_EQ(error.message, "ctx at byte 0: scaled value is outside the output range");
        }
    }
    // The loop above would also pass if the fast path took hardly any values. These bounds make
    // sure that scales a hair off 100 still leave it a wide range.
    EXPECT_GT(scale_factors(scales[1]).exact_up_to, uint64_t(10000000000000));
    EXPECT_GT(scale_factors(scales[2]).exact_up_to, uint64_t(10000000000000));
    EXPECT_EQ(scale_factors(rational(1, 0)).exact_up_to, 0u);
}

TEST(ExactArithmetic, NarrowCoordinate) {
    int64_t out = 0;
    ErrorHandler error;
    EXPECT_TRUE(narrow_coordinate(error, ExactInteger(int64_min), out, "c"));
    EXPECT_EQ(out, int64_min);
    EXPECT_FALSE(narrow_coordinate(error, ExactInteger(int64_max) + 1, out, "OASIS x"));
    EXPECT_EQ(error.message, "OASIS x exceeds the supported coordinate range");
    EXPECT_EQ(out, int64_min);
}

TEST(ExactArithmetic, RepetitionOffset) {
    const std::string failure = "layout repetition offset exceeds the supported coordinate range";
    detail::Repetition r;
    r.kind = 1;
    r.step_a = IntVec2{{100, 0}};
    r.divisor_a = 4;
    r.step_b = IntVec2{{0, 60}};
    r.divisor_b = 3;
    ErrorHandler error;
    IntVec2 out{{0, 0}};
    ASSERT_TRUE(repetition_offset(error, r, 1, 1, out));
    EXPECT_EQ(out, (IntVec2{{25, 20}}));
    ASSERT_TRUE(repetition_offset(error, r, 3, 2, out));
    EXPECT_EQ(out, (IntVec2{{75, 40}}));

    // 10/3 is no whole number, but index 3 gives 3 * 10 / 3 = 10, so the division has to come
    // after the multiplication. Index 1 gives 3.33 and is refused, not rounded, with the same
    // message as an overflow.
    detail::Repetition uneven;
    uneven.kind = 1;
    uneven.step_a = IntVec2{{10, 0}};
    uneven.divisor_a = 3;
    EXPECT_TRUE(repetition_offset(error, uneven, 0, 0, out));
    EXPECT_TRUE(repetition_offset(error, uneven, 3, 0, out));
    EXPECT_EQ(out, (IntVec2{{10, 0}}));
    EXPECT_FALSE(repetition_offset(error, uneven, 1, 0, out));
    EXPECT_EQ(error.message, failure);

    // A zero divisor is refused even at index 0, where the product is 0.
    detail::Repetition zero;
    zero.divisor_a = 0;
    ErrorHandler zero_error;
    EXPECT_FALSE(repetition_offset(zero_error, zero, 0, 0, out));
    EXPECT_EQ(zero_error.message, failure);

    // Exactly -2^63 is reached; one step further is refused.
    detail::Repetition edge;
    edge.step_a = IntVec2{{-(int64_t(1) << 62), 0}};
    ErrorHandler edge_error;
    ASSERT_TRUE(repetition_offset(edge_error, edge, 2, 0, out));
    EXPECT_EQ(out[0], int64_min);
    EXPECT_FALSE(repetition_offset(edge_error, edge, 3, 0, out));
    EXPECT_EQ(out[0], int64_min);
}

TEST(ExactArithmetic, TranslatePoints) {
    std::vector<IntVec2> destination{IntVec2{{1, 1}}};
    ErrorHandler error;
    ASSERT_TRUE(translate_points({IntVec2{{1, 2}}, IntVec2{{3, 4}}}, 10, -10, destination, error));
    EXPECT_EQ(destination, (std::vector<IntVec2>{IntVec2{{1, 1}}, IntVec2{{11, -8}}, IntVec2{{13, -6}}}));
    // The first point alone would fit, yet it is not appended when the second one overflows: the
    // call adds the whole list or nothing.
    EXPECT_FALSE(translate_points({IntVec2{{0, 0}}, IntVec2{{int64_max, 0}}}, 1, 0, destination, error));
    EXPECT_EQ(error.message, "layout translated x coordinate exceeds the supported coordinate range");
    EXPECT_EQ(destination.size(), 3u);
    ErrorHandler y_error;
    EXPECT_FALSE(translate_points({IntVec2{{0, int64_min}}}, 0, -1, destination, y_error));
    EXPECT_EQ(y_error.message, "layout translated y coordinate exceeds the supported coordinate range");
}

TEST(ExactArithmetic, DifferencesAndCircleBounds) {
    int64_t out = 0;
    EXPECT_FALSE(positive_difference(5, 5, out));
    EXPECT_TRUE(positive_difference(5, 3, out));
    EXPECT_EQ(out, 2);
    // 2^62 - (-2^62) = 2^63 is positive but does not fit int64_t, so it is refused like an equal
    // or reversed pair.
    EXPECT_FALSE(positive_difference(int64_t(1) << 62, -(int64_t(1) << 62), out));
    EXPECT_TRUE(positive_difference(int64_max, 0, out));
    EXPECT_FALSE(positive_difference(3, 5, out));

    ErrorHandler error;
    // The bounds are center minus and plus radius: int64_max - 10 + 10 lands on the last
    // coordinate and passes, while a radius of 11 goes one past it. The lower side is probed on y.
    EXPECT_TRUE(check_circle_bounds(int64_max - 10, 0, 10, error));
    EXPECT_TRUE(check_circle_bounds(0, int64_min + 10, 10, error));
    EXPECT_EQ(error.level, 0);
    EXPECT_FALSE(check_circle_bounds(int64_max - 10, 0, 11, error));
    EXPECT_EQ(error.message, "layout circle bounds exceed the coordinate range");
    ErrorHandler y_error;
    EXPECT_FALSE(check_circle_bounds(0, int64_min + 10, 11, y_error));
}

}  // namespace test_exact_arithmetic
