/*
 * Checks how a list of variables, a number of random samples and a number of corners become a
 * plan: rows of positions from 0 to 1 with one column for each variable. Corner rows come first
 * and random rows follow, drawn from a seeded generator so that equal arguments give equal plans.
 * A count of -1 asks for all corners, or for all combinations when the variables are all discrete.
 * Refused plans return a status and hold no values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/sample_plan.h"

namespace test_sample_plan {

using namespace velt;

namespace {

SampledVariable uniform() { return {SampledVariable::Uniform, 0}; }
SampledVariable normal() { return {SampledVariable::Normal, 0}; }
SampledVariable discrete(uint64_t count) { return {SampledVariable::Discrete, count}; }

// Copies the rows out, so that whole plans compare with == and the result stays valid when the
// plan passed in is a temporary.
std::vector<std::vector<double>> rows_of(const SamplePlan& plan) {
    std::vector<std::vector<double>> rows;
    for (size_t i = 0; i < plan.rows; ++i) rows.emplace_back(plan.row(i), plan.row(i) + plan.dimensions);
    return rows;
}

// Expects the plan to be accepted; refusals are tested by calling `build_sample_plan` directly.
SamplePlan make_plan(const std::vector<SampledVariable>& variables, int64_t random, int64_t corners,
                     double coverage = 0.95, uint32_t seed = 1) {
    SamplePlan plan;
    EXPECT_EQ(build_sample_plan(variables, random, corners, coverage, seed, plan), SamplePlanStatus::Ready);
    return plan;
}

}  // namespace

TEST(SamplePlan, GeneratorGivesTheStandardSequence) {
    // The check values of the generator's definition for the default seed.
    SampleGenerator generator(5489);
    EXPECT_EQ(generator.next(), 3499211612u);
    // The first output was taken above and the loop drops outputs 2 to 9999, so the next call
    // gives the 10000th.
    for (int i = 2; i < 10000; ++i) generator.next();
    EXPECT_EQ(generator.next(), 4123659995u);
}

TEST(SamplePlan, IntegerDrawsStayInRangeOnEveryBranch) {
    // Two generators with one seed: when the bound covers all 32 bits, each draw is simply the
    // next raw output.
    SampleGenerator raw(7), full(7);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(full.uniform_integer(0xffffffffu), raw.next());
    SampleGenerator generator(11);
    // Bounds are inclusive. 0xfffffffe is the last one below the full 32-bit range, and from 2^32
    // on a single 32-bit output no longer reaches every value.
    for (uint64_t bound : {uint64_t(0), uint64_t(1), uint64_t(6), uint64_t(0xfffffffe), uint64_t(1) << 32,
                           (uint64_t(1) << 40) + 3, std::numeric_limits<uint64_t>::max()}) {
        for (int i = 0; i < 200; ++i) EXPECT_LE(generator.uniform_integer(bound), bound);
    }
    SampleGenerator zero(3);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(zero.uniform_integer(0), 0u);
}

TEST(SamplePlan, EveryCornerInBinaryOrder) {
    // A coverage of 0.9 leaves 0.1 outside, half on each side, so the normal variable's corners
    // are at 0.05 and 0.95. The other two kinds use the ends 0 and 1.
    const SamplePlan plan = make_plan({uniform(), normal(), discrete(3)}, 0, -1, 0.9);
    ASSERT_EQ(plan.rows, 8u);
    // Bit j of the row number picks the side of variable j: row 5, binary 101, has the first and
    // third variable high and the second low.
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(plan.row(i)[0], i & 1 ? 1.0 : 0.0);
        EXPECT_DOUBLE_EQ(plan.row(i)[1], i & 2 ? 0.95 : 0.05);
        EXPECT_EQ(plan.row(i)[2], i & 4 ? 1.0 : 0.0);
    }
    // More corners than exist: each once.
    EXPECT_EQ(rows_of(make_plan({uniform(), normal(), discrete(3)}, 0, 100, 0.9)), rows_of(plan));
}

TEST(SamplePlan, SomeCornersAreStratified) {
    const SamplePlan plan = make_plan({normal(), normal()}, 0, 4);
    ASSERT_EQ(plan.rows, 4u);
    for (size_t j = 0; j < 2; ++j) {
        // The order of the rows is left open; what counts is that each variable is low in exactly
        // half of them. The default coverage of 0.95 puts the two sides at 0.025 and 0.975.
        int low = 0;
        for (size_t i = 0; i < 4; ++i) {
            const double entry = plan.row(i)[j];
            EXPECT_TRUE(std::abs(entry - 0.025) < 1e-12 || std::abs(entry - 0.975) < 1e-12) << entry;
            low += entry < 0.5;
        }
        EXPECT_EQ(low, 2);
    }
}

TEST(SamplePlan, DiscreteVariablesEnumerateTheirCombinations) {
    // Value k of n sits in the middle of its share, at (k + 0.5) / n: 0.25 and 0.75 for two
    // values, 1/6, 0.5 and 5/6 for three. The first variable changes fastest.
    const std::vector<std::vector<double>> expected = {{0.25, 1.0 / 6}, {0.75, 1.0 / 6}, {0.25, 0.5},
                                                       {0.75, 0.5},     {0.25, 5.0 / 6}, {0.75, 5.0 / 6}};
    // Each pair asks for all 2 * 3 = 6 combinations, by a -1 or by counts that add up to 6 or
    // more. The last pair would overflow int64 if the counts were simply added.
    for (auto [random, corners] : {std::pair<int64_t, int64_t>{-1, 0}, {4, 2}, {-1, -1}, {2, 4},
                                   {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()}}) {
        const auto rows = rows_of(make_plan({discrete(2), discrete(3)}, random, corners));
        ASSERT_EQ(rows.size(), expected.size()) << random << " " << corners;
        for (size_t i = 0; i < rows.size(); ++i)
            for (size_t j = 0; j < 2; ++j) EXPECT_DOUBLE_EQ(rows[i][j], expected[i][j]);
    }
    // Fewer samples than combinations: stratified rows.
    const SamplePlan plan = make_plan({discrete(2), discrete(3)}, 2, 0);
    ASSERT_EQ(plan.rows, 2u);
    // With two rows the first column has two halves, and each row must fall into a different one.
    EXPECT_NE(plan.row(0)[0] < 0.5, plan.row(1)[0] < 0.5);
}

TEST(SamplePlan, NoVariablesGiveAtMostOneSample) {
    // Without variables every sample is the same empty row, so five random ones shrink to one, and
    // there is 2^0 = 1 corner.
    EXPECT_EQ(make_plan({}, 5, 0).rows, 1u);
    EXPECT_EQ(make_plan({}, 0, -1).rows, 1u);
    EXPECT_EQ(make_plan({}, 0, 0).rows, 0u);
}

TEST(SamplePlan, StratifiedRowsHitEveryStratumOnce) {
    const SamplePlan plan = make_plan({uniform(), normal(), uniform()}, 10, 0);
    ASSERT_EQ(plan.rows, 10u);
    for (size_t j = 0; j < 3; ++j) {
        std::vector<int> hits(10, 0);
        for (size_t i = 0; i < 10; ++i) {
            const double entry = plan.row(i)[j];
            // Checked before the entry is used as an index: 1.0 would give stratum 10, past the
            // end of `hits`.
            ASSERT_TRUE(entry >= 0.0 && entry < 1.0);
            ++hits[static_cast<size_t>(entry * 10)];
        }
        EXPECT_EQ(hits, std::vector<int>(10, 1));
    }
}

TEST(SamplePlan, SeedAndCornerCountFixTheRandomRows) {
    const std::vector<SampledVariable> variables = {uniform(), normal(), uniform()};
    const auto first = rows_of(make_plan(variables, 6, 0, 0.95, 5));
    EXPECT_EQ(rows_of(make_plan(variables, 6, 0, 0.95, 5)), first);
    EXPECT_NE(rows_of(make_plan(variables, 6, 0, 0.95, 6)), first);
    auto with_corners = rows_of(make_plan(variables, 6, 3, 0.95, 5));
    ASSERT_EQ(with_corners.size(), 9u);
    // The three corners take rows 0 to 2. Picking them draws from the same generator, so the
    // random rows after them differ from those of a plan without corners.
    EXPECT_NE(std::vector<std::vector<double>>(with_corners.begin() + 3, with_corners.end()), first);
    // All corners draw nothing, so the random rows stay.
    with_corners = rows_of(make_plan(variables, 6, -1, 0.95, 5));
    // Three variables have 2^3 = 8 corners, so the random rows start at row 8.
    EXPECT_EQ(std::vector<std::vector<double>>(with_corners.begin() + 8, with_corners.end()), first);
}

TEST(SamplePlan, NegativeRandomCountIsIgnoredWithContinuousVariables) {
    // -1 asks for every combination, which a continuous variable does not have. The count is then
    // dropped and flagged, which leaves no rows and still a Ready plan.
    const SamplePlan plan = make_plan({uniform(), discrete(2)}, -1, 0);
    EXPECT_TRUE(plan.random_samples_ignored);
    EXPECT_EQ(plan.rows, 0u);
    EXPECT_FALSE(make_plan({discrete(2)}, -1, 0).random_samples_ignored);
}

TEST(SamplePlan, RefusedPlans) {
    SamplePlan plan;
    const int64_t most = std::numeric_limits<int64_t>::max();
    struct Case {
        std::vector<SampledVariable> variables;
        int64_t random, corners;
        SamplePlanStatus status;
    };
    // 63 variables are refused even when no rows are asked for, while 62 pass below. 2^33 * 2^33 =
    // 2^66 combinations do not fit 64 bits; 2^62 do, but are too many rows to build.
    const std::vector<Case> cases = {
        {std::vector<SampledVariable>(63, uniform()), 0, 0, SamplePlanStatus::TooManyVariables},
        {{discrete(uint64_t(1) << 33), discrete(uint64_t(1) << 33)}, 0, 0, SamplePlanStatus::CombinationOverflow},
        {std::vector<SampledVariable>(40, uniform()), 0, -1, SamplePlanStatus::TooLarge},
        {std::vector<SampledVariable>(62, discrete(2)), -1, 0, SamplePlanStatus::TooLarge},
        {{uniform()}, most, 0, SamplePlanStatus::TooLarge},
        {{uniform()}, most, most, SamplePlanStatus::TooLarge},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(build_sample_plan(c.variables, c.random, c.corners, 0.95, 1, plan), c.status);
        EXPECT_TRUE(plan.values.empty());
    }
    EXPECT_EQ(build_sample_plan(std::vector<SampledVariable>(62, uniform()), 0, 0, 0.95, 1, plan),
              SamplePlanStatus::Ready);
}

TEST(SamplePlan, DiscreteCountsBeyond64BitsAreNoErrorWithAContinuousVariable) {
    // The combinations are counted only when every variable is discrete, wherever the continuous
    // variable stands.
    for (const std::vector<SampledVariable>& variables :
         {std::vector<SampledVariable>{discrete(uint64_t(1) << 33), discrete(uint64_t(1) << 33), uniform()},
          std::vector<SampledVariable>{uniform(), discrete(uint64_t(1) << 33), discrete(uint64_t(1) << 33)}}) {
        const SamplePlan plan = make_plan(variables, 3, 0);
        EXPECT_EQ(plan.rows, 3u);
    }
}

TEST(SamplePlan, SeriesAtOnceEqualsPointByPoint) {
    for (auto [dimensions, count] : {std::pair<size_t, uint64_t>{3, 17}, {1, 1}, {5, 2}, {4, 1000}}) {
        // Both samplers start from the same seed, so any difference comes from the way the points
        // are drawn.
        StratifiedSampler one(42), all(42);
        std::vector<double> expected;
        one.reset(dimensions, count);
        for (uint64_t i = 0; i < count; ++i) {
            const std::vector<double>& point = one.next();
            expected.insert(expected.end(), point.begin(), point.end());
        }
        std::vector<double> series(dimensions * count);
        // Fills the caller's buffer of dimensions * count doubles, point after point.
        all.draw_series(dimensions, count, series.data());
        EXPECT_EQ(series, expected);
        // Both generators are left in the same state, and a spent series repeats its last point.
        one.reset(dimensions, 2);
        all.reset(dimensions, 2);
        EXPECT_EQ(one.next(), all.next());
        one.next();
        // The series has two points and both are used up by now, so this is already a repeat. It
        // is copied, so the comparison would hold its meaning even if `next` returned a reference
        // to storage it reuses.
        const std::vector<double> last = one.next();
        EXPECT_EQ(one.next(), last);
    }
}

}  // namespace test_sample_plan
