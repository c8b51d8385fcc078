/*
 * Checks how a mesh for electrical routing is set up, filled and split into square cells, with
 * worked fixed cases and with random ones measured against exact integer geometry. A mesh goes
 * through a fixed sequence: construction from layer rules, bounds and a depth, then obstacles and
 * targets, then one build, after which further additions are refused. Targets split cells down to
 * the track pitch, while obstacle edges split them down to the given depth. Errors come back
 * through the ErrorHandler passed to a call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>

#include "electrical_test_support.h"
#include "random_cases.h"

namespace test_routing_mesh {

using namespace velt;
using namespace electrical_test;

// The cases break several rules at once, so the message shows which check comes first: layer
// count, then depth, then area, then the rules one by one. In {rule(1, 10, -1), rule(1, -1, 10)}
// the first rule's spacing is reported, although the second has a negative width and repeats layer
// 1.
TEST(RoutingMesh, ConstructionChecksReportInOrder) {
    const std::vector<RoutingRule> one{rule(1, 10, 10)};
    std::vector<RoutingRule> many;
    for (uint32_t i = 0; i < 33; ++i) many.push_back(rule(i, 10, 10));
    const std::vector<RoutingRule> thirty_two(many.begin(), many.begin() + 32);
    struct Case {
        std::vector<RoutingRule> rules;
        IntBox bounds;
        int32_t depth;
        std::string message;
    };
    const Case cases[] = {
        {{}, {0, 0, 0, 0}, 99, "Electrical routing requires at least one routing layer."},
        {many, {0, 0, 0, 0}, 99, "Electrical routing supports at most 32 routing layers."},
        {one, {0, 0, 0, 0}, 25, "Mesh depth must be between 0 and 24."},
        {one, {0, 0, 100, 100}, -1, "Mesh depth must be between 0 and 24."},
        {one, {0, 0, 0, 100}, 0, "Electrical routing bounds must have positive area."},
        {one, {0, 0, 100, 0}, 0, "Electrical routing bounds must have positive area."},
        {{rule(1, 10, 10), rule(2, -1, -1)}, {0, 0, 100, 100}, 0, "Routing width may not be negative."},
        {{rule(1, 10, -1), rule(1, -1, 10)}, {0, 0, 100, 100}, 0, "Routing spacing may not be negative."},
        {{rule(1, 10, 10), rule(1, 10, 10), rule(3, -1, 0)}, {0, 0, 100, 100}, 0,
         "Each routing layer may carry only one rule."},
        {thirty_two, {0, 0, 100, 100}, 24, ""},
        {{rule(1, 0, 0)}, {0, 0, 100, 100}, 0, ""},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        RoutingMesh mesh(c.rules, c.bounds.min[0], c.bounds.min[1], c.bounds.max[0], c.bounds.max[1], c.depth, error);
        EXPECT_EQ(error.message, c.message);
        // A refused construction keeps the bounds and depth exactly as given, even out of range,
        // instead of the rounded square.
        if (!c.message.empty()) {
            EXPECT_EQ(mesh.bounds(), c.bounds) << c.message;
            EXPECT_EQ(mesh.depth, c.depth);
        }
    }
}

TEST(RoutingMesh, SquareBoundsAroundTheSameCentre) {
    struct Case {
        IntBox given;
        int32_t depth;
        IntBox square;
        int64_t pitch;
    };
    // Pitch 2: S = 100 grows to 104 (multiple of 8), 112 (16), 128 (32) and stops at level 6.
    const Case cases[] = {
        {{0, 0, 100, 10}, 0, {-14, -59, 114, 69}, 2},
        {{0, 0, 100, 100}, 3, {-14, -14, 114, 114}, 2},
        {{-101, -101, 0, 0}, 0, {-114, -114, 14, 14}, 2},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        // The pitch is width plus spacing, 1 + 1 = 2. The second rule has width 0, so its spacing
        // of 50 does not enter the pitch.
        RoutingMesh mesh({rule(1, 1, 1), rule(2, 0, 50)}, c.given.min[0], c.given.min[1], c.given.max[0],
                         c.given.max[1], c.depth, error);
        EXPECT_EQ(error.level, 0);
        EXPECT_EQ(mesh.bounds(), c.square);
        EXPECT_EQ(mesh.mesh_pitch, c.pitch);
    }
}

// The pitch is 200000, and a cell holding the target is split while its side is at least twice
// that. Five splits take the side from 10000000 to 312500, past the requested depth of 3. A split
// turns one cell into four, hence 1 + 5 * 3 = 16 cells.
TEST(RoutingMesh, TargetCellsRefineToThePitch) {
    // 100 x 100 user units, width and spacing 1 user unit, one target, depth 3.
    const RoutingMesh mesh =
        built_mesh({rule(1, 100000, 100000)}, {0, 0, 10000000, 10000000}, 3, {{}}, {{1000000, 1000000}});
    ASSERT_EQ(mesh.cells.size(), 16u);
    std::vector<MeshCell> marked;
    for (const MeshCell& c : mesh.cells)
        if (c.target) marked.push_back(c);
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked[0].box(), (IntBox{937500, 937500, 1250000, 1250000}));
    EXPECT_EQ(marked[0].depth, 5);
    // Children come lower-left, lower-right, upper-left, upper-right, depth first.
    EXPECT_EQ(mesh.cells[0].box(), (IntBox{0, 0, 625000, 625000}));
    EXPECT_EQ(mesh.cells.back().box(), (IntBox{5000000, 5000000, 10000000, 10000000}));
}

// Without a positive width no pitch stops the splitting, so it goes on to side 1. The square is
// centred on 50 and starts at 50 - 2^23, which puts the target at odd distances from its lower
// edges. It therefore stays strictly inside one cell down to side 2, and one cell is split per
// level.
TEST(RoutingMesh, ZeroWidthRulesStopAtUnitCells) {
    const RoutingMesh mesh = built_mesh({rule(1, 0, 10)}, {0, 0, 100, 100}, 0, {{rect(10, 10, 20, 20)}}, {{37, 41}});
    EXPECT_EQ(mesh.mesh_pitch, 0);
    EXPECT_EQ(mesh.bounds().max[0] - mesh.bounds().min[0], int64_t(1) << 24);
    // The target's cell is split down to side 1: 24 splits of 4 children.
    EXPECT_EQ(mesh.cells.size(), 1u + 24 * 3);
    for (const MeshCell& c : mesh.cells) EXPECT_GE(c.x1 - c.x0, 1);
}

TEST(RoutingMesh, EmptyMeshIsOneCell) {
    const RoutingMesh mesh = built_mesh({rule(1, 10, 10)}, {0, 0, 1000, 1000}, 6, {{}});
    ASSERT_EQ(mesh.cells.size(), 1u);
    EXPECT_EQ(mesh.cells[0].box(), mesh.bounds());
    EXPECT_EQ(mesh.cells[0].depth, 0);
    EXPECT_FALSE(mesh.cells[0].target);
}

TEST(RoutingMesh, PitchNearTheIntegerLimitSplitsNothing) {
    // Twice this pitch does not fit in 64 bits: the square keeps its side and the target's cell
    // stays whole.
    const int64_t half = int64_t(1) << 62;
    // Width plus spacing is 2^62 + 2^62 - 1 = 2^63 - 1, the largest int64_t, so the pitch itself
    // still fits.
    const RoutingMesh mesh = built_mesh({rule(1, half, half - 1)}, {0, 0, 100, 100}, 0, {{}}, {{50, 50}});
    EXPECT_EQ(mesh.bounds(), (IntBox{0, 0, 100, 100}));
    ASSERT_EQ(mesh.cells.size(), 1u);
    EXPECT_TRUE(mesh.cells[0].target);
}

TEST(RoutingMesh, AdditionsAndBuildReportMisuse) {
    ErrorHandler error;
    RoutingMesh mesh({rule(1, 10, 10)}, 0, 0, 1000, 1000, 2, error);
    mesh.add_obstacles({5, 1}, {rect(0, 0, 10, 10)}, error);
    EXPECT_EQ(error.message, "Layer (5, 1) is not a routing layer.");

    // Targets are judged against the rounded square, -12..1012, which is why -20 is outside. The
    // message counts in units of 100000, so 1100 reads 0.011, and shows six significant digits, so
    // 1234.56789 reads 1234.57.
    const std::pair<IntVec2, std::string> outside[] = {
        {{1100, 500}, "Routing target (0.011, 0.005) lies outside the routing bounds."},
        {{-20, 0}, "Routing target (-0.0002, 0) lies outside the routing bounds."},
        {{123456789, 0}, "Routing target (1234.57, 0) lies outside the routing bounds."},
    };
    for (const auto& [p, message] : outside) {
        ErrorHandler e;
        mesh.add_target(p[0], p[1], e);
        EXPECT_EQ(e.message, message);
    }
    EXPECT_TRUE(mesh.targets.empty());

    // The square is (-12, -12, 1012, 1012). Obstacles: one beyond its spacing from the square is
    // dropped, one at the spacing kept.
    EXPECT_EQ(mesh.bounds(), (IntBox{-12, -12, 1012, 1012}));
    ErrorHandler fine;
    // Grown by the spacing of 10, the boxes start at x = 1013 and x = 1012. The first lies past
    // the square's edge at 1012; the second just touches it.
    mesh.add_obstacles({1, 0}, {rect(1023, 0, 1100, 10), rect(1022, 0, 1100, 10)}, fine);
    EXPECT_EQ(mesh.obstacles[0].size(), 1u);
    EXPECT_EQ(mesh.obstacle_boxes[0][0], (IntBox{1012, -10, 1110, 20}));

    ErrorHandler late;
    mesh.build(late);
    const std::vector<MeshCell> cells = mesh.cells;
    mesh.build(late);
    EXPECT_EQ(late.message, "Mesh is already built.");
    const std::pair<std::function<void(ErrorHandler&)>, std::string> refused[] = {
        {[&](ErrorHandler& e) { mesh.build(e); }, "Mesh is already built."},
        {[&](ErrorHandler& e) { mesh.add_obstacles({1, 0}, {rect(0, 0, 5, 5)}, e); },
         "Obstacles may not be added to a mesh that is already built."},
        {[&](ErrorHandler& e) { mesh.add_target(5, 5, e); }, "Targets may not be added to a mesh that is already built."},
    };
    for (const auto& [call, message] : refused) {
        ErrorHandler e;
        call(e);
        EXPECT_EQ(e.message, message);
    }
    EXPECT_EQ(mesh.cells.size(), cells.size());
    EXPECT_EQ(mesh.obstacles[0].size(), 1u);
    EXPECT_TRUE(mesh.targets.empty());
}

TEST(RoutingMesh, FailedConstructionLeavesAMeshThatCannotCrash) {
    ErrorHandler error;
    RoutingMesh mesh({rule(1, -1, 0)}, 0, 0, 100, 100, 0, error);
    mesh.add_obstacles({1, 0}, {rect(0, 0, 10, 10)}, error);
    mesh.add_target(5, 5, error);
    mesh.build(error);
    EXPECT_EQ(error.message, "Routing width may not be negative.");
    EXPECT_TRUE(mesh.cells.empty());
}

// For these counts the grid is the smallest power of two g with 4 * g * g at least the number of
// boxes over both layers. 16 boxes fit g = 2, 17 need g = 4, and 257 is one more than 4 * 8 * 8,
// so g = 16. With g = 1 no buckets are kept.
TEST(RoutingMesh, BucketGridFollowsTheBoxCount) {
    struct Case {
        size_t boxes;
        int32_t grid;
    };
    const Case cases[] = {{4, 1}, {5, 2}, {16, 2}, {17, 4}, {257, 16}, {4097, 64}};
    for (const Case& c : cases) {
        // Boxes split over two layers.
        std::vector<Polygon> first, second;
        // Positions repeat after 50 boxes, so the larger cases hold many equal boxes, which still
        // count one by one.
        for (size_t i = 0; i < c.boxes; ++i)
            (i % 2 ? second : first).push_back(rect(int64_t(i % 50) * 20, 0, int64_t(i % 50) * 20 + 5, 5));
        const RoutingMesh mesh = built_mesh({rule(1, 10, 0), rule(2, 10, 0)}, {0, 0, 1000, 1000}, 0, {first, second});
        EXPECT_EQ(mesh.bucket_grid_size, c.grid) << c.boxes;
        const int64_t side = mesh.bounds().max[0] - mesh.bounds().min[0];
        if (c.grid == 1) {
            EXPECT_TRUE(mesh.buckets.empty());
            continue;
        }
        EXPECT_EQ(mesh.bucket_size, (side + c.grid - 1) / c.grid);
        EXPECT_EQ(mesh.buckets.size(), size_t(c.grid * c.grid * 2));
    }
}

// Box 0 grows to -110..15 and box 1 to 1000..2010, both reaching past the square; they are filed
// in the nearest buckets inside it, 0 and 3. Box 2 grows to y 590..710, which is row 1, column 0.
TEST(RoutingMesh, BucketsClampBoxesReachingOutside) {
    // Bounds (0, 0, 1024, 1024); bucket side 512 with five boxes.
    const RoutingMesh mesh = built_mesh({rule(1, 1, 10)}, {0, 0, 1024, 1024}, 0,
                                        {{rect(-100, -100, 5, 5), rect(1010, 1010, 2000, 2000),
                                          rect(100, 600, 200, 700), rect(500, 100, 600, 200), rect(0, 0, 1, 1)}});
    ASSERT_EQ(mesh.bucket_grid_size, 2);
    ASSERT_EQ(mesh.bucket_size, 512);
    // Index = row * 2 + column; box 3 (grown: 490..610) spans both columns.
    const std::vector<std::vector<int32_t>> expected{{0, 3, 4}, {3}, {2}, {1}};
    EXPECT_EQ(mesh.buckets, expected);
}

// The mesh's cells against exact integer geometry on random obstacles and targets: the cells
// tile the square, the closed cells holding a target are exactly the marked ones, and no cell
// lies in a parent wholly inside one grown obstacle box.
TEST(RoutingMesh, RandomMeshesTileTheSquare) {
    std::mt19937_64 rng(velt_test::case_seed(7101));
    velt_test::RandomCases take(7101);
    for (int round = 0; round < 40; ++round) {
        std::uniform_int_distribution<int64_t> coordinate(0, 4000), size(1, 600);
        std::vector<Polygon> obstacles;
        const int count = int(rng() % 12);
        for (int i = 0; i < count; ++i) {
            const int64_t x = coordinate(rng), y = coordinate(rng);
            obstacles.push_back(rect(x, y, x + size(rng), y + size(rng)));
        }
        std::vector<IntVec2> targets;
        const int target_count = int(rng() % 4);
        // Targets on grid lines land on cell edges and corners.
        for (int i = 0; i < target_count; ++i)
            targets.push_back({coordinate(rng) / 250 * 250, coordinate(rng) / 125 * 125});
        const int32_t depth = int32_t(rng() % 6);
        // The skip comes after the round's draws, so later rounds get the same numbers whether or
        // not this one runs.
        if (!take.take()) continue;
        // The second layer's obstacle, grown by 100, covers the whole square, so its edges cross
        // no cell and the checks below can look at the first layer's boxes alone.
        const RoutingMesh mesh = built_mesh({rule(1, 20, 20), rule(2, 0, 100)}, {0, 0, 4000, 4000}, depth,
                                            {obstacles, {rect(0, 0, 4000, 4000)}}, targets);
        const IntBox square = mesh.bounds();
        const int64_t side = square.max[0] - square.min[0];
        __int128 area = 0;
        for (const MeshCell& c : mesh.cells) {
            const int64_t s = c.x1 - c.x0;
            ASSERT_EQ(s, c.y1 - c.y0);
            ASSERT_EQ(s, side >> c.depth);
            area += __int128(s) * s;
            bool holds = false;
            for (const IntVec2& t : targets)
                holds |= c.x0 <= t[0] && t[0] <= c.x1 && c.y0 <= t[1] && t[1] <= c.y1;
            EXPECT_EQ(c.target, holds);
            if (c.depth == 0) continue;
            const int64_t parent_side = 2 * s;
            // The parent's corner is the cell's offset in the square rounded down to a multiple of
            // the parent's side: side 500 at offset 1500 gives 1500 / 1000 * 1000 = 1000. The
            // upper corner is filled in afterwards, in whole.
            const IntBox parent{square.min[0] + (c.x0 - square.min[0]) / parent_side * parent_side,
                                 square.min[1] + (c.y0 - square.min[1]) / parent_side * parent_side, 0, 0};
            // A parent is split when it holds a target or an obstacle box's edge crosses it, even
            // when it also lies wholly inside another box.
            const IntBox whole{parent.min[0], parent.min[1], parent.min[0] + parent_side, parent.min[1] + parent_side};
            bool covered = false, crossed = false, holds_target = false;
            for (const IntVec2& t : targets)
                holds_target |=
                    whole.min[0] <= t[0] && t[0] <= whole.max[0] && whole.min[1] <= t[1] && t[1] <= whole.max[1];
            for (const IntBox& b : mesh.obstacle_boxes[0]) {
                if (!b.meets(whole)) continue;
                if (b.min[0] <= whole.min[0] && whole.max[0] <= b.max[0] && b.min[1] <= whole.min[1] &&
                    whole.max[1] <= b.max[1])
                    covered = true;
                else crossed = true;
            }
            EXPECT_FALSE(covered && !crossed && !holds_target)
                << "a cell inside one grown box, crossed by no other and holding no target, was split";
        }
        EXPECT_EQ(area, __int128(side) * side);
        std::vector<MeshCell> sorted = mesh.cells;
        std::sort(sorted.begin(), sorted.end(),
                  [](const MeshCell& a, const MeshCell& b) { return a.x0 != b.x0 ? a.x0 < b.x0 : a.y0 < b.y0; });
        // With the cells sorted by x0, the inner loop can stop at the first one starting at or
        // past this cell's right edge, since later ones start no further left.
        for (size_t i = 0; i < sorted.size(); ++i)
            for (size_t j = i + 1; j < sorted.size() && sorted[j].x0 < sorted[i].x1; ++j)
                EXPECT_FALSE(overlaps_strictly(sorted[i].box(), sorted[j].box()));
        // Every target is in some cell.
        for (const IntVec2& t : targets)
            EXPECT_TRUE(std::any_of(mesh.cells.begin(), mesh.cells.end(), [&](const MeshCell& c) {
                return c.target && c.x0 <= t[0] && t[0] <= c.x1 && c.y0 <= t[1] && t[1] <= c.y1;
            }));
    }
}

// The pitch is 128, so a side of 256 is still split and the four marked cells end at side 128,
// below the limit of 256.
TEST(RoutingMesh, TargetOnACornerMarksEveryCellAroundIt) {
    // Square (0, 0, 1024, 1024) after rounding; the centre is a corner of all four quarters.
    const RoutingMesh mesh = built_mesh({rule(1, 100, 28)}, {0, 0, 1024, 1024}, 0, {{}}, {{512, 512}});
    int marked = 0;
    for (const MeshCell& c : mesh.cells) {
        const bool around = c.x0 <= 512 && 512 <= c.x1 && c.y0 <= 512 && 512 <= c.y1;
        EXPECT_EQ(c.target, around);
        if (around) {
            ++marked;
            EXPECT_LT(c.x1 - c.x0, 2 * mesh.mesh_pitch);
        }
    }
    EXPECT_EQ(marked, 4);
}

// The pitch is 2 and cells at depth 5 still have side 1024 / 32 = 32, so the requested depth ends
// the splitting here, not the pitch.
TEST(RoutingMesh, ObstacleEdgesRefineOnlyToTheRequestedDepth) {
    for (int32_t depth : {0, 1, 3, 5}) {
        const RoutingMesh mesh =
            built_mesh({rule(1, 1, 1)}, {0, 0, 1024, 1024}, depth, {{rect(100, 100, 700, 700)}});
        int32_t deepest = 0;
        for (const MeshCell& c : mesh.cells) deepest = std::max(deepest, c.depth);
        EXPECT_EQ(deepest, depth);
        if (depth == 0) {
            EXPECT_EQ(mesh.cells.size(), 1u);
        }
    }
}

}  // namespace test_routing_mesh
