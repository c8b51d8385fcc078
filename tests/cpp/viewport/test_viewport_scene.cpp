/*
 * Checks the building blocks of a viewport scene: the packed rectangle code, accessors that answer
 * bad indices with harmless defaults, bucket grids, geometry slots, and the passes over the graph
 * of cells and placements. Tests assemble a scene by hand, run one pass and read the results from
 * the cells or grids. The graph passes mark their progress in a caller's vector with one entry per
 * cell. It starts at zero, may be shared by several starts of the same pass, and has to be cleared
 * before another pass.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "viewport/scene/viewport_scene.h"
#include "viewport_test_support.h"

namespace test_viewport_scene {

using namespace velt;
using viewport_test::add_cell;
using viewport_test::build_chain;
using viewport_test::place;

// A code from its parts: coordinate corners, mesh-vertex corners, two triangles and four edges
// (local mesh-vertex indices).
uint64_t rectangle_code(std::array<uint64_t, 4> outline, std::array<uint64_t, 4> mesh,
                        std::array<std::array<uint64_t, 3>, 2> triangles,
                        std::array<std::array<uint64_t, 2>, 4> edges) {
    // Corner indices take two bits each: the outline fills bits 0 to 7, the mesh corners 8 to 15,
    // the triangles 16 to 27 and the edges 28 to 43. In order, the outline is 0 + 1 * 4 + 2 * 16 +
    // 3 * 64 = 228.
    uint64_t code = 0;
    for (int k = 0; k < 4; ++k) code |= outline[k] << (2 * k) | mesh[k] << (8 + 2 * k);
    for (int t = 0; t < 2; ++t)
        for (int j = 0; j < 3; ++j) code |= triangles[t][j] << (16 + 6 * t + 2 * j);
    for (int k = 0; k < 4; ++k) code |= edges[k][0] << (28 + 4 * k) | edges[k][1] << (30 + 4 * k);
    return code;
}

const std::array<uint64_t, 4> in_order{0, 1, 2, 3};
// Both triangles share the diagonal from corner 0 to corner 2 and together cover the rectangle
// once.
const std::array<std::array<uint64_t, 3>, 2> split_02{{{0, 1, 2}, {0, 2, 3}}};
const std::array<std::array<uint64_t, 2>, 4> sides{{{0, 1}, {1, 2}, {2, 3}, {3, 0}}};

TEST(ViewportRectangleCode, AcceptsExactlyTheWalksAroundTheRectangle) {
    // Starts sorted, since next_permutation visits all 24 orders only from the first one.
    std::array<uint64_t, 4> order{0, 1, 2, 3};
    int accepted = 0;
    do {
        bool walk = true;
        for (int k = 0; k < 4; ++k) {
            const uint64_t a = order[k], b = order[(k + 1) % 4];
            // Successive corners must be neighbours, forwards or backwards. The modulo closes the
            // ring, so 3 to 0 counts as a step and 0 to 2 does not.
            walk = walk && (b == (a + 1) % 4 || a == (b + 1) % 4);
        }
        EXPECT_EQ(valid_rectangle_code(rectangle_code(order, in_order, split_02, sides)), walk);
        accepted += walk;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(accepted, 8);  // four starting corners, two directions
}

TEST(ViewportRectangleCode, RejectsBrokenParts) {
    const uint64_t valid = rectangle_code(in_order, in_order, split_02, sides);
    ASSERT_TRUE(valid_rectangle_code(valid));
    // Splitting along the other diagonal, from corner 1 to corner 3, is just as valid.
    ASSERT_TRUE(valid_rectangle_code(rectangle_code(in_order, in_order, {{{1, 2, 3}, {1, 3, 0}}}, sides)));
    // Each entry breaks one rule of an otherwise valid code. The first sets bit 44, the lowest bit
    // above the packed fields, which must stay clear.
    const uint64_t rejected[] = {
        valid | (uint64_t(1) << 44),
        rectangle_code({0, 2, 1, 3}, in_order, split_02, sides),                           // across a diagonal
        rectangle_code(in_order, {0, 1, 1, 3}, split_02, sides),                           // repeated mesh corner
        rectangle_code(in_order, in_order, {{{0, 1, 2}, {2, 1, 0}}}, sides),               // the same triangle twice
        rectangle_code(in_order, in_order, {{{0, 1, 2}, {1, 2, 3}}}, sides),               // sharing a side
        rectangle_code(in_order, in_order, {{{0, 0, 2}, {0, 2, 3}}}, sides),               // degenerate triangle
        rectangle_code(in_order, in_order, split_02, {{{0, 1}, {1, 0}, {2, 3}, {3, 0}}}),  // one side twice
        rectangle_code(in_order, in_order, split_02, {{{0, 2}, {1, 2}, {2, 3}, {3, 0}}}),  // a diagonal edge
    };
    for (uint64_t code : rejected) EXPECT_FALSE(valid_rectangle_code(code)) << std::hex << code;
    // Code 0x1b walks corners 3, 2, 1, 0: coordinate 3 is corner 0.
    EXPECT_EQ(0x1bu & 0xffu, uint64_t(3 | 2 << 2 | 1 << 4 | 0 << 6));
}

TEST(ViewportSceneAccessors, FailureValues) {
    ViewportScene scene;
    add_cell(scene, {{0, 0, 1, 1}});
    scene.cell_ranks = {0};
    // Index 1 is one past the only record, and the answer is a default record instead of a read
    // beyond the array.
    EXPECT_EQ(scene.geometry(1).source_type, uint32_t(ViewportPolygonSource));
    EXPECT_EQ(scene.geometry(1).bounds, (ViewportBox{0, 0, 0, 0}));
    // The scene has no placements. The default has no columns or rows, so code that loops over its
    // elements does nothing.
    const ViewportPlacement p = scene.placement(0);
    EXPECT_EQ(p.scaling, 1.0);
    EXPECT_EQ(p.columns, 0u);
    EXPECT_EQ(p.rows, 0u);
    const ViewportCellGrid grid = scene.cell_grid(5);
    // -1 ends a node list, so a walk that starts from a failed lookup stops at once.
    EXPECT_EQ(grid.overflow_head, -1);
    EXPECT_EQ(grid.columns, 0u);
    EXPECT_EQ(scene.grid_bucket_head(0), -1);
    EXPECT_EQ(scene.grid_list_node(0).next, -1);
    // An in-memory scene has no failure flag.
    EXPECT_TRUE(scene.sidecar_valid());
    scene.validation = std::make_shared<ViewportSceneValidation>();
    // The returned value is ignored on purpose: the failed read is noted in the shared validation
    // object, and check_sidecar reports it afterwards.
    scene.coordinate(0);
    ErrorHandler error;
    EXPECT_FALSE(scene.check_sidecar(error));
    EXPECT_EQ(error.message, "Viewport scene sidecar validation failed.");
}

TEST(ViewportSceneAccessors, DefaultPlacementPlacesTheDeepestRankedCell) {
    ViewportScene scene;
    // Cells 1 and 3 share the highest rank, and the lower index wins.
    scene.cell_ranks = {0, 2, 1, 2};
    EXPECT_EQ(scene.placement(0).child_cell, 1u);
}

TEST(ViewportSceneAccessors, InstanceOrigins) {
    ViewportScene scene;
    add_cell(scene, {});
    add_cell(scene, {{0, 0, 1, 1}});
    ViewportPlacement& lattice = place(scene, 0, 1, {10, 20}, 3, 2, {5, -7});
    IntVec2 o;
    ASSERT_TRUE(scene.placement_instance_origin(lattice, 2, 1, 0, o));
    // Column 2, row 1: 10 + 2 * 5 = 20 and 20 - 7 = 13.
    EXPECT_EQ(o, (IntVec2{{20, 13}}));
    EXPECT_FALSE(scene.placement_instance_origin(lattice, 3, 0, 0, o));
    // 1e19 is beyond the largest signed 64-bit value, about 9.22e18, so the origin has to be
    // refused before it is converted to an integer.
    lattice.column_step = {1e19, 0.0};
    EXPECT_FALSE(scene.placement_instance_origin(lattice, 1, 0, 0, o));
    ViewportPlacement list = lattice;
    list.repetition_kind = 1;
    // One below the maximum: the first offset lands exactly on INT64_MAX and is still allowed,
    // while the second would pass it.
    list.origin = {INT64_MAX - 1, 0};
    scene.repetition_offsets = {{{1, 1}}, {{2, 0}}};
    list.offsets_first = 0;
    list.offsets_count = 2;
    ASSERT_TRUE(scene.placement_instance_origin(list, 0, 0, 0, o));
    EXPECT_EQ(o, (IntVec2{{INT64_MAX, 1}}));
    EXPECT_FALSE(scene.placement_instance_origin(list, 0, 0, 1, o));  // overflows
    // The list holds two offsets, so index 2 is out of range.
    EXPECT_FALSE(scene.placement_instance_origin(list, 0, 0, 2, o));
    // An unknown repetition kind fails instead of being treated as a lattice or a list.
    list.repetition_kind = 7;
    EXPECT_FALSE(scene.placement_instance_origin(list, 0, 0, 0, o));
}

TEST(ViewportCellGrids, SizesAndBucketLists) {
    ViewportScene scene;
    add_cell(scene, {});
    // 65 records at 64 per bucket need two buckets, the smallest case in which a grid is split.
    std::vector<ViewportBox> records(65, ViewportBox{0, 0, 10, 10});
    records[63] = {0, 0, 600, 900};    // 2 x 1 buckets
    records[64] = {0, 0, 1000, 1000};  // both buckets
    const ViewportBox square{0, 0, 1000, 1000};
    add_cell(scene, records, &square);
    scene.build_cell_grids();
    ASSERT_EQ(scene.cell_grids.size(), 2u);
    const ViewportCellGrid empty = scene.cell_grid(0);
    EXPECT_EQ(empty.columns, 0u);
    EXPECT_EQ(empty.overflow_head, -1);
    const ViewportCellGrid grid = scene.cell_grid(1);
    EXPECT_EQ(grid.columns, 2u);  // B = 2 on a square: ceil(sqrt(2)) columns, one row
    EXPECT_EQ(grid.rows, 1u);
    // The empty cell before it reserved neither buckets nor nodes, so this grid starts at 0 in
    // both shared arrays.
    EXPECT_EQ(grid.bucket_first, 0u);
    EXPECT_EQ(grid.node_first, 0u);
    // The 63 small records lie in bucket 0 alone, and the two large ones have a node in each
    // bucket.
    EXPECT_EQ(grid.node_count, 63u + 2 + 2);
    // Lists run newest first: bucket 1 holds the last two records, then nothing else.
    int64_t node = scene.grid_bucket_head(grid.bucket_first + 1);
    std::vector<uint64_t> listed;
    for (; node >= 0; node = scene.grid_list_node(node).next) listed.push_back(scene.grid_list_node(node).geometry);
    EXPECT_EQ(listed, (std::vector<uint64_t>{64, 63}));
}

TEST(ViewportCellGrids, RecordsSpanningMoreThanFourBucketsOverflow) {
    ViewportScene scene;
    const ViewportBox box{0, 0, 1000, 1000};
    // 576 small records and the two below make 578, just over nine buckets' worth, hence B = 10.
    std::vector<ViewportBox> records(64 * 9, ViewportBox{0, 0, 1, 1});
    // Buckets are 250 wide and about 333 high, so 400 x 900 spans six of them. The next record
    // spans exactly four, the most that still goes into bucket lists.
    records.push_back({0, 0, 400, 900});  // 2 x 3 buckets: overflow
    records.push_back({0, 0, 400, 400});  // 2 x 2 buckets: four lists
    add_cell(scene, records, &box);
    scene.build_cell_grids();
    const ViewportCellGrid grid = scene.cell_grid(0);
    ASSERT_EQ(grid.columns, 4u);  // B = 10 on a square: ceil(sqrt(10)) columns
    ASSERT_EQ(grid.rows, 3u);
    ASSERT_GE(grid.overflow_head, 0);
    EXPECT_EQ(scene.grid_list_node(grid.overflow_head).geometry, 64u * 9);
    EXPECT_EQ(scene.grid_list_node(grid.overflow_head).next, -1);
    // One node for each small record, one for the overflow record and four for the last.
    EXPECT_EQ(grid.node_count, 64u * 9 + 1 + 4);
}

TEST(ViewportCellGrids, ExtremeAspectIsClampedAtOnce) {
    // Five records more than 131,072 buckets can take at 64 each, in a box without height: the
    // count stays at the cap, and the aspect must not lead to a division by zero.
    const ViewportGridSize flat = viewport_grid_size(64 * 131072 + 5, {0, 0, INT64_MAX, 0});
    EXPECT_EQ(flat.columns, 131072u);
    EXPECT_EQ(flat.rows, 1u);
    // The height is 2^64 - 1, which does not fit into a signed 64-bit integer.
    const ViewportGridSize tall = viewport_grid_size(64 * 131072, {0, INT64_MIN, 1, INT64_MAX});
    EXPECT_EQ(tall.columns, 1u);
    EXPECT_EQ(tall.rows, 131072u);
    const ViewportGridSize square = viewport_grid_size(64 * 131072, {0, 0, 1000, 1000});
    // 363 x 362 would be 131,406 buckets, above the cap of 131,072, while 362 x 362 is 131,044.
    EXPECT_EQ(square.columns, 362u);  // 363 x 362 trimmed to 362 x 362
    EXPECT_EQ(square.rows, 362u);
}

// Slots are numbered in cell order. A cell with too many records or none gets -1 and uses up no
// number, so the last cell follows directly with slot 1.
TEST(ViewportGeometrySlots, SkippedCellsKeepTheBudget) {
    ViewportScene scene;
    add_cell(scene, {{0, 0, 1, 1}});
    add_cell(scene, std::vector<ViewportBox>(4097, ViewportBox{0, 0, 1, 1}));
    add_cell(scene, {});
    add_cell(scene, {{0, 0, 1, 1}, {0, 0, 1, 1}});
    scene.geometry_records[0].triangle_range.count = 139810;  // 60T = 8,388,600 bytes: fits
    scene.assign_geometry_slots();
    EXPECT_EQ(scene.cells[0].geometry_slot, 0);
    EXPECT_EQ(scene.cells[1].geometry_slot, -1);
    EXPECT_EQ(scene.cells[2].geometry_slot, -1);
    EXPECT_EQ(scene.cells[3].geometry_slot, 1);
    // Triangles or edges beyond the per-cell limits.
    scene.geometry_records[0].triangle_range.count = 139811;
    scene.geometry_records.back().edge_range.count = 209716;  // 40E > 8,388,608
    // A second run must also take back the slots given by the first.
    scene.assign_geometry_slots();
    EXPECT_EQ(scene.cells[0].geometry_slot, -1);
    EXPECT_EQ(scene.cells[3].geometry_slot, -1);
}

TEST(ViewportGeometrySlots, BudgetRunsOut) {
    // Each cell costs 68 + 16 + 60 * 139,810 = 8,388,684 bytes; the budget holds two of them.
    ViewportScene scene;
    for (int k = 0; k < 4; ++k) add_cell(scene, {{0, 0, 1, 1}});
    for (auto& g : scene.geometry_records) g.triangle_range.count = 139810;
    // Costs only 68 + 16 + 600 = 684 bytes. It still fits after the third cell was turned down, so
    // the assignment goes on past a cell that is too large.
    scene.geometry_records[3].triangle_range.count = 10;
    scene.assign_geometry_slots();
    EXPECT_EQ(scene.cells[0].geometry_slot, 0);
    EXPECT_EQ(scene.cells[1].geometry_slot, 1);
    EXPECT_EQ(scene.cells[2].geometry_slot, -1);
    EXPECT_EQ(scene.cells[3].geometry_slot, 2);
}

TEST(ViewportCellBounds, LatticesRotationsAndEmptyPlacements) {
    ViewportScene scene;
    add_cell(scene, {});
    add_cell(scene, {{0, 0, 10, 20}});
    add_cell(scene, {});
    place(scene, 0, 1, {100, 0}, 3, 2, {50, 40});
    place(scene, 0, 2);
    // The quarter turn maps the 10 x 20 box to x from -20 to 0 and y from 0 to 10, before the
    // shift by -500.
    ViewportPlacement& turned = place(scene, 2, 1, {0, -500});
    turned.rotation = 90.0;
    place(scene, 2, 1, {1000000, 0}, 0, 4, {1, 1});  // no instances: adds nothing
    std::vector<uint8_t> state(3, 0);
    std::vector<uint64_t> height(3, 0);
    ASSERT_TRUE(scene.compute_cell_bounds(0, state, height));
    EXPECT_TRUE(scene.cells[2].bounds_valid);
    // A quarter turn leaves cos(pi / 2) ~ 6e-17 in the transform, which the ceiling rounds up.
    EXPECT_EQ(scene.cells[2].bounds, (ViewportBox{-20, -500, 1, -490}));
    // The lattice's last element starts at (150 + 50, 40), so it ends at 210 and 60; the turned
    // cell supplies the lower corner.
    EXPECT_EQ(scene.cells[0].bounds, (ViewportBox{-20, -500, 210, 60}));
    // The longest way down counts: through cell 2 it takes two steps, although cell 1 is also
    // placed directly.
    EXPECT_EQ(height[0], 2u);
    EXPECT_EQ(height[1], 0u);
}

// Two cells that place each other have no finite box, so the pass has to notice the loop and
// return false instead of walking on.
TEST(ViewportCellBounds, CyclesFail) {
    ViewportScene scene;
    add_cell(scene, {{0, 0, 1, 1}});
    add_cell(scene, {});
    place(scene, 0, 1);
    place(scene, 1, 0);
    std::vector<uint8_t> state(2, 0);
    std::vector<uint64_t> height(2, 0);
    EXPECT_FALSE(scene.compute_cell_bounds(0, state, height));
}

TEST(ViewportScenePasses, DeepChainsDoNotExhaustTheStack) {
    constexpr uint64_t length = 200000;
    ViewportScene scene;
    build_chain(scene, length);
    std::vector<uint8_t> state(length, 0);
    std::vector<uint64_t> heights(length, 0);
    ASSERT_TRUE(scene.compute_cell_bounds(0, state, heights));
    EXPECT_EQ(heights[0], length - 1);
    // Each link of the chain shifts its child by 1 in x, which adds up to length - 1 for the
    // leaf's 10 x 10 box.
    EXPECT_EQ(scene.cells[0].bounds, (ViewportBox{int64_t(length - 1), 0, int64_t(length - 1) + 10, 10}));

    // Wipes what the bounds pass stored and leaves only the leaf marked, so cell 0 can become
    // valid only by the mark travelling up the chain.
    for (auto& cell : scene.cells) cell.bounds_valid = false;
    scene.cells.back().bounds_valid = true;
    state.assign(length, 0);
    propagate_cell_content(0, scene.cells, scene.placement_records, state);
    EXPECT_TRUE(scene.cells[0].bounds_valid);
    state.assign(length, 0);
    count_effective_instances(0, scene.cells, scene.placement_records, state);
    EXPECT_EQ(scene.cells[0].effective_geometry_count, 1u);
    EXPECT_EQ(scene.cells[0].effective_instance_count, 1u);
    state.assign(length, 0);
    heights.assign(length, 0);
    EXPECT_EQ(hierarchy_height(0, scene.cells, scene.placement_records, heights, state), length - 1);
}

TEST(ViewportScenePasses, EffectiveCountsSaturate) {
    ViewportScene scene;
    for (int k = 0; k < 3; ++k) add_cell(scene, {});
    add_cell(scene, {{0, 0, 1, 1}, {0, 0, 1, 1}});
    // Each cell places the next (2^32 - 1)^2 times, the largest lattice the 32-bit counts can
    // express.
    for (uint64_t k = 0; k < 3; ++k) place(scene, k, k + 1, {}, UINT32_MAX, UINT32_MAX, {1, 1});
    std::vector<uint8_t> state(4, 0);
    count_effective_instances(0, scene.cells, scene.placement_records, state);
    // One such lattice still fits into 64 bits. Its two records per instance double the geometry
    // count, which no longer fits and stays at the maximum.
    EXPECT_EQ(scene.cells[2].effective_instance_count, uint64_t(UINT32_MAX) * UINT32_MAX);
    EXPECT_EQ(scene.cells[2].effective_geometry_count, UINT64_MAX);
    EXPECT_EQ(scene.cells[1].effective_geometry_count, UINT64_MAX);
    EXPECT_EQ(scene.cells[0].effective_geometry_count, UINT64_MAX);
    EXPECT_EQ(scene.cells[0].effective_instance_count, UINT64_MAX);
}

TEST(ViewportScenePasses, ContentFollowsOnlyPlacementsWithInstances) {
    ViewportScene scene;
    add_cell(scene, {});
    add_cell(scene, {});
    add_cell(scene, {{0, 0, 1, 1}});
    // A lattice without columns has no instances, so cell 0 stays empty even though it refers to a
    // cell with content.
    place(scene, 0, 2, {}, 0, 1);
    place(scene, 1, 2);
    std::vector<uint8_t> state(3, 0);
    // All starts share one state vector, so cells settled by an earlier start are not worked out
    // again.
    for (uint64_t c = 0; c < 3; ++c) propagate_cell_content(c, scene.cells, scene.placement_records, state);
    EXPECT_FALSE(scene.cells[0].bounds_valid);
    EXPECT_TRUE(scene.cells[1].bounds_valid);
}

// The cosine must be the computed value of about 6e-17, not a tidy 0. An exact 0 would move the
// upper x bound of the quarter-turned cell in the bounds test from 1 to 0.
TEST(ViewportLayers, DirectionCosineAtAQuarterTurn) {
    const auto [c, s] = direction_cos_sin(90.0);
    EXPECT_EQ(c, std::cos(3.141592653589793 / 2));
    EXPECT_GT(c, 6e-17);
    EXPECT_EQ(s, 1.0);
}

}  // namespace test_viewport_scene
