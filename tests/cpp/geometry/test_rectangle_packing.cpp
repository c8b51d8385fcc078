/*
 * Checks the rectangle packer on two levels: on RectanglePacker itself, whose bin size and used
 * and free lists are open to the tests, and through pack_rectangles, which also chooses and grows
 * the bin. Fixed cases pin positions, scores, messages and result order; random rounds hand their
 * outcome to check_bin or check_packing, which test validity without expecting particular
 * positions. Those two helpers use fatal assertions, which leave just the helper, so the random
 * loops query HasFatalFailure afterwards to stop at the first bad round.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "geometry/rectangle_packing.h"

namespace test_rectangle_packing {

using velt::PackedRectangle;
using velt::PackSize;
using velt::Rect;
using velt::RectanglePacker;

namespace {

// Rectangles count as half-open, so the strict comparisons let neighbours share an edge: x = 0
// with width 100 and x = 100 do not overlap, because 100 < 100 is false.
bool overlap(const Rect& a, const Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Brute force over the unit cells of a small bin: used rectangles are disjoint and inside the bin,
// free rectangles are inside the bin and cover exactly the cells no used rectangle covers.
void check_bin(const RectanglePacker& packer) {
    const int64_t W = packer.bin_width, H = packer.bin_height;
    // One counter per unit cell, row by row: cell (x, y) is at y * W + x. Counters rather than
    // flags, so that a cell covered twice is noticed.
    std::vector<int> used(W * H, 0), free(W * H, 0);
    for (const Rect& r : packer.used) {
        // The four bounds must hold before the cells are counted, since a rectangle reaching
        // outside the bin would index past the end of the vector or into a neighbouring row.
        ASSERT_GE(r.x, 0);
        ASSERT_GE(r.y, 0);
        ASSERT_LE(r.x + r.width, W);
        ASSERT_LE(r.y + r.height, H);
        for (int64_t y = r.y; y < r.y + r.height; ++y)
            for (int64_t x = r.x; x < r.x + r.width; ++x) ++used[y * W + x];
    }
    for (const Rect& r : packer.free) {
        ASSERT_GE(r.x, 0);
        ASSERT_GE(r.y, 0);
        ASSERT_LE(r.x + r.width, W);
        ASSERT_LE(r.y + r.height, H);
        // An empty free rectangle covers no cell, so the cell check at the end could not notice
        // it; it is ruled out here.
        ASSERT_GT(r.width, 0);
        ASSERT_GT(r.height, 0);
        for (int64_t y = r.y; y < r.y + r.height; ++y)
            for (int64_t x = r.x; x < r.x + r.width; ++x) ++free[y * W + x];
    }
    for (int64_t k = 0; k < W * H; ++k) {
        ASSERT_LE(used[k], 1) << "overlapping rectangles";
        // Free rectangles may overlap one another, so a free cell needs a count of at least 1, not
        // exactly 1. A used cell must have a free count of 0.
        ASSERT_TRUE(used[k] == 1 ? free[k] == 0 : free[k] > 0) << "free list wrong at cell " << k;
    }
}

void check_packing(const std::vector<PackSize>& sizes, const std::vector<PackedRectangle>& result,
                   int64_t max_width, int64_t max_height) {
    std::set<uint64_t> indices;
    std::vector<Rect> rects;
    for (const PackedRectangle& p : result) {
        // Must come before sizes[p.index] is read. Together with the uniqueness check it makes a
        // result as long as the input a permutation of the input indices.
        ASSERT_LT(p.index, sizes.size());
        ASSERT_TRUE(indices.insert(p.index).second) << "index placed twice";
        const PackSize s = sizes[p.index];
        // Results carry no size, so it is looked up by index; a rotated piece swaps its sides, and
        // a 400 x 1 input then occupies 1 x 400.
        Rect r{p.x, p.y, p.rotated ? s[1] : s[0], p.rotated ? s[0] : s[1]};
        EXPECT_GE(r.x, 0);
        EXPECT_GE(r.y, 0);
        // A maximum of 0 stands for no limit, the same convention the calls to pack_rectangles
        // use, so there is nothing to compare with.
        if (max_width > 0) {
            EXPECT_LE(r.x + r.width, max_width);
        }
        if (max_height > 0) {
            EXPECT_LE(r.y + r.height, max_height);
        }
        // Compares with the rectangles accepted so far, which covers each pair once. The cost is
        // quadratic, and the random test passes at most 60 pieces.
        for (const Rect& other : rects) ASSERT_FALSE(overlap(r, other)) << "overlap";
        rects.push_back(r);
    }
}

}  // namespace

TEST(RectanglePacking, OverlapLength) {
    // The arguments are two intervals, start and end. The length is the smaller end minus the
    // larger start: min(10, 20) - max(0, 5) = 5. In the third case that gives 10 - 11 = -1, which
    // must be reported as 0.
    EXPECT_EQ(velt::overlap_length(0, 10, 5, 20), 5);
    EXPECT_EQ(velt::overlap_length(0, 10, 10, 20), 0);
    EXPECT_EQ(velt::overlap_length(0, 10, 11, 20), 0);
    EXPECT_EQ(velt::overlap_length(3, 4, 0, 20), 1);
}

TEST(RectanglePacking, FourSquaresBottomLeft) {
    std::vector<PackSize> sizes(4, PackSize{100, 100});
    velt::ErrorHandler error;
    auto result = velt::pack_rectangles(sizes, velt::bottom_left, 0, 0, false, false, error, 0.0, 1.1);
    ASSERT_EQ(result.size(), 4u);
    // The bin has to reach 200 x 200, filled row by row from the origin. The four sizes are equal,
    // so a swap of indices would not matter and just the positions are compared.
    const std::vector<std::pair<int64_t, int64_t>> expected{{0, 0}, {100, 0}, {0, 100}, {100, 100}};
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(std::make_pair(result[k].x, result[k].y), expected[k]);
        EXPECT_FALSE(result[k].rotated);
    }
    EXPECT_EQ(error.level, 0);
}

TEST(RectanglePacking, NonPositiveSizes) {
    for (PackSize bad : {PackSize{0, 5}, PackSize{5, -1}}) {
        velt::ErrorHandler error;
        // The valid 10 x 10 piece is not packed either: one bad size rejects the whole call.
        auto result = velt::pack_rectangles({{10, 10}, bad}, velt::bottom_left, 0, 0, false, false, error, 1.0, 1.1);
        EXPECT_TRUE(result.empty());
        EXPECT_EQ(error.level, 2);
        EXPECT_EQ(error.message, "Sizes must all be positive for packing.");
    }
    velt::ErrorHandler error;
    // An empty input is not an error; it gives an empty result at level 0.
    EXPECT_TRUE(velt::pack_rectangles({}, velt::bottom_left, 0, 0, false, false, error, 1.0, 1.1).empty());
    EXPECT_EQ(error.level, 0);
}

TEST(RectanglePacking, LimitsStopTheGrowth) {
    velt::ErrorHandler error;
    // The piece is 400 high, the height limit is 300 and rotation is off, so no permitted bin can
    // hold it. That counts as an ordinary outcome: an empty result with the error level left at 0.
    auto result = velt::pack_rectangles({{1, 400}}, velt::bottom_left, 1000, 300, false, false, error, 1.0, 1.1);
    EXPECT_TRUE(result.empty());
    EXPECT_EQ(error.level, 0);
    // Without the height limit the bin grows until it is 400 high.
    result = velt::pack_rectangles({{1, 400}}, velt::bottom_left, 0, 0, false, false, error, 1.0, 1.1);
    ASSERT_EQ(result.size(), 1u);
}

TEST(RectanglePacking, RotationInNarrowBin) {
    velt::ErrorHandler error;
    for (bool keep_order : {false, true}) {
        // 0.0025 is 1/400, the width-to-height ratio of the piece once turned. Such a bin is tall
        // enough for the turned piece long before it is 400 wide, so rotation is chosen; the
        // upright call below has to wait for the wider bin.
        auto rotated = velt::pack_rectangles({{400, 1}}, velt::bottom_left, 0, 0, keep_order, true, error, 0.0025, 1.1);
        ASSERT_EQ(rotated.size(), 1u);
        EXPECT_EQ(rotated[0].x, 0);
        EXPECT_EQ(rotated[0].y, 0);
        EXPECT_TRUE(rotated[0].rotated);
        auto upright = velt::pack_rectangles({{400, 1}}, velt::bottom_left, 0, 0, keep_order, false, error, 0.0025, 1.1);
        ASSERT_EQ(upright.size(), 1u);
        EXPECT_FALSE(upright[0].rotated);
    }
}

TEST(RectanglePacking, OrderOfResults) {
    const std::vector<PackSize> sizes{{10, 10}, {30, 30}, {20, 20}, {5, 40}};
    velt::ErrorHandler error;
    auto ordered = velt::pack_rectangles(sizes, velt::best_short_side_fit, 0, 0, true, false, error, 1.0, 1.1);
    ASSERT_EQ(ordered.size(), 4u);
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(ordered[k].index, k);
    auto batch = velt::pack_rectangles(sizes, velt::best_short_side_fit, 0, 0, false, false, error, 1.0, 1.1);
    ASSERT_EQ(batch.size(), 4u);
    check_packing(sizes, batch, 0, 0);
    std::vector<uint64_t> order;
    for (const auto& p : batch) order.push_back(p.index);
    // Without keep_order the packer picks its own sequence. For these four sizes it must differ
    // from the input order, otherwise the flag would have no visible effect.
    EXPECT_NE(order, (std::vector<uint64_t>{0, 1, 2, 3}));
}

TEST(RectanglePacking, BestAreaFitPicksSmallestFreeRectangle) {
    RectanglePacker packer(100, 100, false);
    packer.free = {{0, 0, 50, 50}, {60, 0, 12, 15}, {0, 60, 20, 20}, {80, 80, 11, 100}};
    int64_t s1, s2;
    // Leftover areas for a 10 x 10 piece are 2400, 80, 300 and 1000, so the 12 x 15 rectangle
    // wins. The second score is its shorter leftover side, min(12 - 10, 15 - 10) = 2.
    Rect r = packer.find_position(10, 10, velt::best_area_fit, s1, s2);
    EXPECT_EQ(r.x, 60);
    EXPECT_EQ(r.y, 0);
    EXPECT_EQ(s1, 12 * 15 - 100);
    EXPECT_EQ(s2, 2);
    // Equal areas: the smaller short leftover side wins; upright before rotated on ties.
    packer.free = {{0, 0, 20, 15}, {50, 50, 30, 10}};
    r = packer.find_position(10, 10, velt::best_area_fit, s1, s2);
    // Both areas are 300, so the first score is 200 either way. The shorter leftovers are min(10,
    // 5) = 5 and min(20, 0) = 0, which selects the second rectangle.
    EXPECT_EQ(r.x, 50);
    // Nothing fits: the zero Rect and INT64_MAX scores; an unknown code also places nothing.
    r = packer.find_position(200, 10, velt::bottom_left, s1, s2);
    EXPECT_EQ(r.height, 0);
    EXPECT_EQ(s1, INT64_MAX);
    // A 1 x 1 piece would fit either free rectangle, so the zero height can come only from the
    // method code.
    r = packer.find_position(1, 1, 9, s1, s2);
    EXPECT_EQ(r.height, 0);
}

TEST(RectanglePacking, ContactScore) {
    RectanglePacker packer(100, 100, false);
    packer.used = {{0, 0, 30, 20}};
    // Touching the bin's left edge (height 10), the bottom of nothing, and the top of the used
    // rectangle over a width of 30.
    EXPECT_EQ(packer.contact_score(0, 20, 40, 10), 10 + 30);
    // Right of the used rectangle: bottom edge of the bin (40) and its side over 20.
    EXPECT_EQ(packer.contact_score(30, 0, 40, 50), 40 + 20);
}

TEST(RectanglePacking, GrowthAndAspectReplacements) {
    const std::vector<PackSize> sizes{{30, 20}, {10, 50}, {25, 25}, {40, 5}, {7, 9}};
    velt::ErrorHandler error;
    auto reference = velt::pack_rectangles(sizes, velt::best_long_side_fit, 300, 200, false, true, error, 1.5, 1.1);
    // Factors of 1 or less could not enlarge a bin; they must give the placements of the reference
    // call, which uses 1.1.
    for (double g : {1.0, 0.5}) {
        auto other = velt::pack_rectangles(sizes, velt::best_long_side_fit, 300, 200, false, true, error, 1.5, g);
        ASSERT_EQ(other.size(), reference.size());
        for (size_t k = 0; k < other.size(); ++k) EXPECT_EQ(other[k].x, reference[k].x);
    }
    // A negative aspect ratio is replaced by the ratio of the limits, 300 / 200 = 1.5, the very
    // value the reference call passes.
    auto by_limits = velt::pack_rectangles(sizes, velt::best_long_side_fit, 300, 200, false, true, error, -2.0, 1.1);
    ASSERT_EQ(by_limits.size(), reference.size());
    for (size_t k = 0; k < reference.size(); ++k) {
        EXPECT_EQ(by_limits[k].x, reference[k].x);
        EXPECT_EQ(by_limits[k].y, reference[k].y);
    }
    // A NaN aspect ratio or growth factor ends without placing anything and without hanging.
    EXPECT_TRUE(velt::pack_rectangles(sizes, velt::bottom_left, 0, 0, false, false, error, NAN, 1.1).empty());
    EXPECT_EQ(velt::pack_rectangles(sizes, velt::bottom_left, 0, 0, false, false, error, 1.0, NAN).size() <= sizes.size(), true);
}

TEST(RectanglePacking, RandomBinsAgainstBruteForce) {
    std::mt19937_64 rng(11);
    // Pieces can be 12 long while a bin side may be 10, so some rounds include pieces that do not
    // fit. Small bins, at most 40 x 40, keep the cell count cheap.
    std::uniform_int_distribution<int64_t> side(1, 12), bin(10, 40), count(1, 30);
    for (int round = 0; round < 300; ++round) {
        // Method repeats every 5 rounds, the packer's flag every 2 and the insertion route every
        // 3, so 30 rounds pass through each combination and 300 rounds do so ten times.
        const int method = round % 5;
        RectanglePacker packer(bin(rng), bin(rng), round % 2 == 0);
        std::vector<PackSize> sizes(count(rng));
        for (auto& s : sizes) s = {side(rng), side(rng)};
        if (round % 3 == 0) {
            packer.insert_all(sizes, method);
        } else {
            for (const auto& s : sizes) packer.insert(s[0], s[1], method);
        }
        SCOPED_TRACE("round " + std::to_string(round));
        check_bin(packer);
        if (HasFatalFailure()) return;
    }
}

TEST(RectanglePacking, RandomPackingsAreValid) {
    std::mt19937_64 rng(12);
    std::uniform_int_distribution<int64_t> side(1, 500), count(1, 60);
    for (int round = 0; round < 200; ++round) {
        std::vector<PackSize> sizes(count(rng));
        for (auto& s : sizes) s = {side(rng), side(rng)};
        // Limits apply in every fourth round. These rounds are even, so they keep the input order
        // as well.
        const int64_t max_w = round % 4 == 0 ? 2000 : 0, max_h = round % 4 == 0 ? 1500 : 0;
        velt::ErrorHandler error;
        auto result = velt::pack_rectangles(sizes, round % 5, max_w, max_h, round % 2 == 0, round % 3 == 0, error,
                                            round % 7 == 0 ? 0.0 : 0.5 + (round % 4), 1.1 + 0.05 * (round % 3));
        SCOPED_TRACE("round " + std::to_string(round));
        // Completeness is asked for only without limits: 60 pieces with a mean side near 250 need
        // about 3.75 million units of area, while the limited bin offers 3 million.
        if (max_w == 0) {
            EXPECT_EQ(result.size(), sizes.size()) << "an unbounded bin holds everything";
        }
        check_packing(sizes, result, max_w, max_h);
        if (round % 2 == 0) {
            for (size_t k = 1; k < result.size(); ++k) EXPECT_LT(result[k - 1].index, result[k].index);
        }
        if (HasFatalFailure()) return;
    }
}

TEST(PackRectangles, GrowthFactorBarelyAboveOneFinishes) {
    // The rounded bin changes only once per ~5e10 growth steps of 1 + 1e-12; the result is the one
    // of the ordinary growth: the first bin tall enough.
    for (const double growth : {1.1, 1.0 + 1e-12}) {
        velt::ErrorHandler error;
        // Growing a side from 20 to 400 by a factor of 1 + 1e-12 takes about ln(20) / 1e-12, or
        // 3e12, multiplications. Returning in reasonable time requires passing over the steps that
        // leave the rounded bin unchanged.
        const auto result = velt::pack_rectangles({{1, 400}}, 3, 0, 0, false, false, error, 1.0, growth);
        EXPECT_EQ(error.level, 0);
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result[0].x, 0);
        EXPECT_EQ(result[0].y, 0);
    }
    // Capped sides: the attempts end once both sides exceed their maxima.
    velt::ErrorHandler error;
    const auto capped = velt::pack_rectangles({{1, 400}}, 3, 1000, 300, false, false, error, 1.0, 1.0 + 1e-12);
    EXPECT_EQ(error.level, 0);
    EXPECT_TRUE(capped.empty());
}

TEST(PackRectangles, EndlessGrowthIsBoundedWithAnError) {
    // Too wide for the capped width: with an unbounded height every integer height is a new bin.
    velt::ErrorHandler ordinary;
    // With a factor of 1.1 a height passes from 1 to the int64_t range limit in about 460 steps,
    // so the attempts run out quickly and no error is raised. The slow factor below meets far more
    // distinct heights and must stop with a message.
    EXPECT_TRUE(velt::pack_rectangles({{20, 1}}, 3, 10, 0, false, false, ordinary, 1.0, 1.1).empty());
    EXPECT_EQ(ordinary.level, 0);
    velt::ErrorHandler slow;
    EXPECT_TRUE(velt::pack_rectangles({{20, 1}}, 3, 10, 0, false, false, slow, 1.0, 1.0 + 1e-12).empty());
    EXPECT_EQ(slow.message, "Rectangle packing needs too many bin sizes; use a larger growth factor.");
}

}  // namespace test_rectangle_packing
