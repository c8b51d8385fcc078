/*
 * Pins down the closed, axis-aligned boxes in their integer and real forms: union, overlap,
 * containment, moves, margins, corners and the bounds of point lists. Much of it concerns the ends
 * of the int64 range, where integer boxes must clamp instead of wrapping. It also keeps apart the
 * empty box, which adds nothing to a union, and the zero box, which holds the origin.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "geometry/box.h"

namespace test_box {

using velt::IntBox;
using velt::IntVec2;
using velt::RealBox;

constexpr int64_t lo = INT64_MIN;
constexpr int64_t hi = INT64_MAX;

TEST(Box, EmptyAndUnion) {
    IntBox box = IntBox::empty();
    EXPECT_TRUE(box.is_empty());
    EXPECT_FALSE(IntBox{}.is_empty());  // the zero box holds the origin
    box.unite(IntBox::empty());
    EXPECT_TRUE(box.is_empty());
    box.unite(IntVec2{3, -4});
    EXPECT_EQ(box, (IntBox{{3, -4}, {3, -4}}));
    box.unite(IntBox{{-1, 0}, {2, 9}}).unite(IntBox::empty());
    EXPECT_EQ(box, (IntBox{{-1, -4}, {3, 9}}));
    // The extreme coordinates are points like any other.
    box.unite(IntVec2{lo, hi});
    EXPECT_EQ(box, (IntBox{{lo, -4}, {3, hi}}));

    RealBox real = RealBox::empty();
    // The upper x must fall to -1e300 as well, so an empty real box has to start from bounds
    // beyond any such coordinate.
    real.unite(velt::RealVec2{-1e300, 0.5});
    EXPECT_EQ(real, (RealBox{{-1e300, 0.5}, {-1e300, 0.5}}));
}

struct MeetCase {
    IntBox other;
    bool meets;
    // Whether the fixed box contains the other one, not the reverse: {-5,-5}..{15,15} surrounds it
    // and so meets it without being contained.
    bool contained;
};

// Closed boxes: touching edges and corners meet.
TEST(Box, MeetsAndContains) {
    const IntBox box{{0, 0}, {10, 10}};
    const MeetCase cases[] = {
        {{{2, 2}, {3, 3}}, true, true},       {{{10, 10}, {20, 20}}, true, false},
        {{{11, 0}, {20, 10}}, false, false},  {{{-5, -5}, {15, 15}}, true, false},
        {{{0, 0}, {10, 10}}, true, true},     {{{0, 11}, {10, 12}}, false, false},
        {{{-3, 4}, {0, 5}}, true, false},
    };
    for (const MeetCase& c : cases) {
        EXPECT_EQ(box.meets(c.other), c.meets) << c.other.min[0] << "," << c.other.min[1];
        EXPECT_EQ(c.other.meets(box), c.meets);
        EXPECT_EQ(box.contains(c.other), c.contained);
    }
    EXPECT_TRUE(box.contains(IntVec2{10, 0}));
    EXPECT_FALSE(box.contains(IntVec2{10, 11}));
}

// Integer boxes clamp where a move or margin leaves the range; real boxes compute plainly.
TEST(Box, MovedAndGrown) {
    const IntBox box{{-5, 0}, {5, hi - 1}};
    // Each coordinate clamps by itself: the upper y would be hi + 1 and stays at hi while the
    // lower y still moves by 2, so the box loses height.
    EXPECT_EQ(box.moved({1, 2}), (IntBox{{-4, 2}, {6, hi}}));
    EXPECT_EQ(box.moved({lo, 0}), (IntBox{{lo, 0}, {lo + 5, hi - 1}}));
    EXPECT_EQ(box.grown(3), (IntBox{{-8, -3}, {8, hi}}));
    // A negative margin shrinks the box; x goes from -5..5 to 0..0, a box of zero width.
    EXPECT_EQ(box.grown(-5), (IntBox{{0, 5}, {0, hi - 6}}));
    EXPECT_EQ((IntBox{{lo, lo}, {hi, hi}}).grown(hi), (IntBox{{lo, lo}, {hi, hi}}));
    EXPECT_EQ((RealBox{{0, 0}, {1, 1}}).grown(0.5), (RealBox{{-0.5, -0.5}, {1.5, 1.5}}));
}

TEST(Box, CornersMiddleAndUserUnits) {
    const IntBox box{{-1, -2}, {3, 4}};
    const auto corners = box.corners();
    EXPECT_EQ(corners[0], (IntVec2{-1, -2}));
    EXPECT_EQ(corners[1], (IntVec2{3, -2}));
    EXPECT_EQ(corners[2], (IntVec2{3, 4}));
    EXPECT_EQ(corners[3], (IntVec2{-1, 4}));
    // The middle of -3 and 0 is -1.5 and reads as -1, not -2. In y, hi + hi does not fit in
    // int64_t, so the midpoint cannot come from a plain sum.
    EXPECT_EQ(velt::box_middle(IntBox{{-3, hi}, {0, hi}}), (IntVec2{-1, hi}));
    // Each coordinate divided by 100000: 300000 reads as exactly 3.
    EXPECT_EQ(velt::to_user(IntBox{{-300000, 1}, {300000, 100000}}), (RealBox{{-3.0, 1e-5}, {3.0, 1.0}}));
}

TEST(Box, BoundsOfPoints) {
    // No points give the zero box, not the empty one, so the result alone cannot be told from the
    // bounds of a single point at the origin.
    EXPECT_EQ(velt::bounds_of_points(std::vector<IntVec2>{}), IntBox{});
    EXPECT_EQ(velt::bounds_of_points(std::vector<IntVec2>{{5, 6}}), (IntBox{{5, 6}, {5, 6}}));
    EXPECT_EQ(velt::bounds_of_points(std::vector<IntVec2>{{5, 6}, {-1, 9}, {lo, 0}}), (IntBox{{lo, 0}, {5, 9}}));
}

}  // namespace test_box
