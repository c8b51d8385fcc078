/*
 * Checks the closed formulas and group planners behind length matching on plain numbers, without a
 * router. The insert formulas turn a depth into added length and back, and give the least length
 * for a bend count. The bus and census planners build on the same bend model, so their expected
 * results can be recomputed from its bend value, radius and straight values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "routing/matching/census_plan.h"
#include "routing/matching/insert_models.h"
#include "routing/matching/ride_bus_plan.h"

namespace test_matching_planners {

using namespace velt;

namespace {

BendModel model_of(double straight_x, double straight_y, int32_t axis) {
    BendModel model;
    model.bend_value = 9.0;
    model.radius = 2.0;
    model.straight_x = straight_x;
    model.straight_y = straight_y;
    model.axis = axis;
    return model;
}

// Takes user units and stores database units, 100000 to one; rounding avoids losing a unit where
// the product falls just below an integer.
CensusEntry net(double x0, double y0, double x1, double y1) {
    CensusEntry entry;
    entry.start = IntVec2{std::llround(x0 * 1e5), std::llround(y0 * 1e5)};
    entry.end = IntVec2{std::llround(x1 * 1e5), std::llround(y1 * 1e5)};
    return entry;
}

}  // namespace

// The straight factor of an insert's depth follows the model's axis; the bend excess counts both
// straight values whatever the axis.
TEST(InsertModels, StraightFactorFollowsTheAxis) {
    struct Case {
        int32_t axis;
        double factor;
    };
    // Axis -1 uses the mean of both straight values, (1 + 3) / 2 = 2; 0 and 1 pick the x or the y
    // value.
    for (const Case& c : {Case{-1, 2.0}, Case{0, 1.0}, Case{1, 3.0}}) {
        const BendModel model = model_of(1.0, 3.0, c.axis);
        const double excess = 9.0 - 4.0 * 2.0;
        // With axis 0 this is 2 x 2 x 5 x 1 + 8 x 1 = 28; the sign of the depth has no effect.
        EXPECT_DOUBLE_EQ(insert_added_length(TromboneInsert, 2, model, -5), 2 * 2 * 5 * c.factor + 4 * 2 * excess);
        // A staircase has one shape with six bends, so the count of 9 changes nothing.
        EXPECT_DOUBLE_EQ(insert_added_length(StaircaseInsert, 9, model, 5), 4 * 5 * c.factor + 6 * excess);
        EXPECT_DOUBLE_EQ(insert_added_length(ShallowDipInsert, 1, model, 5),
                         insert_added_length(TromboneInsert, 1, model, 5));
        EXPECT_DOUBLE_EQ(insert_depth_for_length(TromboneInsert, 2, model, 2 * 2 * 7 * c.factor + 4 * 2 * excess), 7);
    }
}

TEST(InsertModels, LeastValueOfABendCount) {
    const BendModel model = model_of(1.0, 1.0, -1);
    struct Case {
        int64_t bends;
        double expected;
    };
    // The least depth is 2 x radius = 4 and a bend's excess is 9 - 2 x 2 = 5. A trombone gives 2 x
    // 4 + 4 x 5 = 28, a staircase 4 x 4 + 6 x 5 = 46. The result -1 marks counts that no insert
    // carries.
    const double trombone = insert_added_length(TromboneInsert, 1, model, 4);
    const double staircase = insert_added_length(StaircaseInsert, 1, model, 4);
    for (const Case& c : {Case{0, 0}, Case{-4, -1}, Case{2, -1}, Case{4, trombone}, Case{6, staircase},
                          Case{8, insert_added_length(TromboneInsert, 2, model, 4)}, Case{10, -1},
                          Case{12, insert_added_length(TromboneInsert, 3, model, 4)}, Case{14, -1}})
        EXPECT_DOUBLE_EQ(insert_length_for_bends(c.bends, model), c.expected) << c.bends;
}

TEST(InsertModels, AxisPointRoundsHalvesAwayFromZero) {
    EXPECT_EQ(axis_point(0, 0.000025, -0.000025), (IntVec2{3, -3}));
    EXPECT_EQ(axis_point(0, 1.000005, -0.500005), (IntVec2{100001, -50001}));
    EXPECT_EQ(axis_point(1, 1.5, 0.25), (IntVec2{25000, 150000}));
    // NaN becomes 0 and a huge value is clamped. INT64_MAX - 1023 is 2^63 - 1024, the largest
    // double that still fits into the integer.
    EXPECT_EQ(axis_point(0, std::nan(""), 1e300), (IntVec2{0, INT64_MAX - 1023}));
}

TEST(RideBusPlanning, GroupsTheFanDoesNotDescribe) {
    std::vector<CensusEntry> entries = {net(0, 0, 100, 5), net(0, 10, 100, 25), net(0, 20, 100, 45)};
    Fan fan;
    ASSERT_TRUE(describe_fan(entries, fan));
    const BendModel model = model_of(1.0, 1.0, -1);
    // An empty access list is accepted; a list of another length than the group is refused below.
    EXPECT_TRUE(ride_bus_plan(fan, entries, model, {}, 0, 5).handled);
    const std::vector<CensusEntry> fewer(entries.begin(), entries.begin() + 2);
    for (const RideBusPlan& plan : {ride_bus_plan(fan, fewer, model, {}, 0, 5),
                                    ride_bus_plan(fan, entries, model, {1.0, 2.0}, 0, 5),
                                    ride_bus_plan(fan, {}, model, {}, 0, 5)}) {
        EXPECT_FALSE(plan.handled);
        EXPECT_EQ(plan.notes, "ride_bus: fan does not describe this group");
        EXPECT_TRUE(plan.bus.empty());
    }
}

// Along and across a fan the straights may differ, and each net's access legs count towards its
// value: every bus track gives the common target.
TEST(RideBusPlanning, UnequalStraightsAndAccessLegs) {
    std::vector<CensusEntry> entries = {net(0, 0, 5, 150), net(10, 0, 25, 150), net(20, 0, 45, 150)};
    Fan fan;
    ASSERT_TRUE(describe_fan(entries, fan));
    EXPECT_EQ(fan.axis, 1);
    const std::vector<double> access = {3.0, 0.5, 1.0};
    struct Case {
        double straight_x, straight_y, along, across;
    };
    // Nets run along y, so `straight_y` weighs the along part. If either straight value is zero or
    // negative, both weights fall back to 1.
    for (const Case& c : {Case{1.5, 2.5, 2.5, 1.5}, Case{0.0, 2.5, 1.0, 1.0}, Case{2.0, -1.0, 1.0, 1.0}}) {
        const BendModel model = model_of(c.straight_x, c.straight_y, -1);
        const RideBusPlan plan = ride_bus_plan(fan, entries, model, access, 0, 4);
        ASSERT_TRUE(plan.handled) << plan.notes;
        // The bends' excess keeps the raw straight values even where the weights fall back to 1.
        const double c4 = 4 * (9.0 - (c.straight_x + c.straight_y) * 2.0);
        for (size_t k = 0; k < entries.size(); ++k) {
            // The way from the start out to the bus plus the way back to the end. Each of the two
            // steps needs 2 x radius = 4, hence at least 8.
            const double excursion = 2 * plan.bus[k] - fan.start_across[k] - fan.end_across[k];
            EXPECT_GE(excursion, 8.0 - 1e-9);
            EXPECT_NEAR(c.along * 150 + c.across * excursion + c4 + access[k], plan.target, 1e-9);
        }
    }
}

// Rungs above the largest count are counted without overflowing.
TEST(CensusPlanning, LargeBendCounts) {
    const BendModel model = model_of(1.0, 1.0, -1);
    std::vector<CensusEntry> entries(2);
    entries[0].bends = INT32_MAX - 1;
    entries[1].bends = INT32_MAX - 5;
    entries[0].value = entries[1].value = 10;
    const CensusPlan plan = census_plan(entries, model, 0);
    EXPECT_TRUE(plan.handled) << plan.notes;
    // Both nets end at INT32_MAX + 3 bends, past the 32-bit range. Adding 0 and 4 would level the
    // counts too, but would leave the first net at 10 while the second grew by at least 28.
    EXPECT_EQ(plan.added_bends, (std::vector<int32_t>{4, 8}));
}

}  // namespace test_matching_planners
