/*
 * Checks which cells get a usable recipe in the atlas plan and how the layer coverage of a cell is
 * worked out. The plan tests append cells first, so that their indices are known, then link them
 * with place and run atlas_recipe_plan on the finished scene. Expected flag vectors hold one entry
 * per cell in index order, with cell 0 as the top. A recipe's first and count select its slice of
 * plan.placements, whose values are indices of placement records. The coverage test leaves the
 * planner aside and queries one cell at a time.
 */
#include <gtest/gtest.h>

#include <vector>

#include "viewport/query/atlas_plan.h"
#include "viewport/scene/viewport_scene.h"
#include "viewport_test_support.h"

namespace test_viewport_atlas_plan {

using namespace velt;
using viewport_test::add_cell;
using viewport_test::place;

// Appends `count` leaf cells and returns the first index.
uint64_t add_leaves(ViewportScene& scene, uint64_t count) {
    const uint64_t first = scene.cells.size();
    for (uint64_t k = 0; k < count; ++k) add_cell(scene, {{0, 0, 1, 1}});
    return first;
}

// Flattens the plan to one flag per cell and also checks that planned and usable agree for each
// recipe, so a test that calls it covers both fields.
std::vector<uint8_t> planned(const ViewportAtlasPlan& plan) {
    std::vector<uint8_t> out;
    for (const ViewportAtlasRecipe& r : plan.recipes) {
        EXPECT_EQ(r.planned, r.usable);
        out.push_back(r.planned);
    }
    return out;
}

TEST(ViewportAtlasPlan, TopCellAndPlacementLimit) {
    ViewportScene scene;
    add_cell(scene, {});           // 0: top, places 1
    add_cell(scene, {});           // 1: places 4,096 leaves
    add_cell(scene, {});           // 2: places 4,097 leaves
    const uint64_t leaf = add_leaves(scene, 1);
    place(scene, 0, 1);
    for (int k = 0; k < 4096; ++k) place(scene, 1, leaf);
    for (int k = 0; k < 4097; ++k) place(scene, 2, leaf);
    const ViewportAtlasPlan plan = atlas_recipe_plan(scene);
    // Cell 0 is rejected for being a top cell with placements, although its only child is planned.
    // Cell 2 is one placement over the per-cell limit of 4,096, which cell 1 meets exactly.
    EXPECT_EQ(planned(plan), (std::vector<uint8_t>{0, 1, 0, 1}));
    EXPECT_EQ(plan.recipes[1].first, 0u);
    EXPECT_EQ(plan.recipes[1].count, 4096u);
    EXPECT_EQ(plan.placements.size(), 4096u);
    // Record 0 belongs to the rejected top cell, so the list starts with record 1, the first
    // placement of cell 1.
    EXPECT_EQ(plan.placements.front(), 1u);
    // A leaf gets an empty range at the current end of the list. The start is still 4,096 because
    // the rejected cell 2 adds nothing.
    EXPECT_EQ(plan.recipes[3].first, 4096u);
    EXPECT_EQ(plan.recipes[3].count, 0u);

    // A top cell without placements is a leaf like any other.
    ViewportScene single;
    add_cell(single, {{0, 0, 1, 1}});
    EXPECT_EQ(planned(atlas_recipe_plan(single)), std::vector<uint8_t>{1});
}

TEST(ViewportAtlasPlan, CyclesRejectBothCells) {
    ViewportScene scene;
    add_cell(scene, {});  // 0: top
    add_cell(scene, {});  // 1 places 2
    add_cell(scene, {});  // 2 places 1 and a leaf
    const uint64_t leaf = add_leaves(scene, 1);
    place(scene, 1, 2);
    place(scene, 2, 1);
    place(scene, 2, leaf);
    // Only the two cells on the cycle lose their recipes. The leaf stays planned although its
    // parent is rejected, and the top has no placements.
    EXPECT_EQ(planned(atlas_recipe_plan(scene)), (std::vector<uint8_t>{1, 0, 0, 1}));
}

TEST(ViewportAtlasPlan, PlacementBudgetIsSpentInCellOrder) {
    ViewportScene scene;
    add_cell(scene, {{0, 0, 1, 1}});  // 0: top without placements
    const uint64_t parents = 17;
    // The parents become cells 1 to 17 and the leaf becomes cell 18.
    for (uint64_t k = 0; k < parents; ++k) add_cell(scene, {});
    const uint64_t leaf = add_leaves(scene, 1);
    for (uint64_t k = 0; k < parents; ++k)
        for (int j = 0; j < 4096; ++j) place(scene, 1 + k, leaf);
    const ViewportAtlasPlan plan = atlas_recipe_plan(scene);
    const std::vector<uint8_t> flags = planned(plan);
    // 16 x 4,096 = 65,536 placements: the seventeenth parent is out of budget.
    for (uint64_t k = 0; k < 16; ++k) EXPECT_EQ(flags[1 + k], 1) << k;
    // A seventeenth parent would bring the total to 69,632. The budget may be used up exactly, but
    // a cell that does not fit is left out whole.
    EXPECT_EQ(flags[17], 0);
    EXPECT_EQ(plan.placements.size(), 65536u);
}

TEST(ViewportAtlasPlan, NestedRecipesWaitForTheirChildren) {
    ViewportScene scene;
    add_cell(scene, {});  // 0: top
    add_cell(scene, {});  // 1 places 2 twice
    add_cell(scene, {});  // 2 places the leaf
    const uint64_t leaf = add_leaves(scene, 1);
    place(scene, 0, 1);
    place(scene, 1, 2);
    place(scene, 1, 2);
    place(scene, 2, leaf);
    const ViewportAtlasPlan plan = atlas_recipe_plan(scene);
    EXPECT_EQ(planned(plan), (std::vector<uint8_t>{0, 1, 1, 1}));
    // Slices follow cell order, not the order in which children become ready: cell 1 owns records
    // 1 and 2, then cell 2 owns record 3, hence its start at 2.
    EXPECT_EQ(plan.placements, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(plan.recipes[2].first, 2u);
}

TEST(ViewportLayerCoverage, DominantLayerCoverageAndSampling) {
    ViewportScene scene;
    for (uint32_t k = 0; k < 4; ++k) {
        ViewportLayer layer;
        layer.layer = 10 + k;
        layer.datatype = k;
        scene.layers.push_back(layer);
    }
    // Equal weights on layers 3 and 1: layer 1 wins.
    const uint64_t cell = add_cell(scene, {{0, 0, 2, 2}, {2, 2, 4, 4}}, nullptr);
    scene.geometry_records[0].layer = 3;
    scene.geometry_records[1].layer = 1;
    ViewportLayerCoverage c = scene.cell_layer_coverage(scene.cells[cell]);
    EXPECT_EQ(c.layer, 11u);
    EXPECT_EQ(c.datatype, 1u);
    // Coverage counts all layers, not just the winner: two areas of 4 in a 4 x 4 cell give 8 / 16
    // = 0.5, where layer 1 alone would give 0.25.
    EXPECT_FLOAT_EQ(c.coverage, 0.5f);
    EXPECT_EQ(c.sampled, 0u);

    // The boxes coincide, so their areas add up to far more than the cell, yet the coverage must
    // stay at 1.
    std::vector<ViewportBox> many(300, ViewportBox{0, 0, 1, 1});
    const uint64_t big = add_cell(scene, many);
    c = scene.cell_layer_coverage(scene.cells[big]);
    EXPECT_EQ(c.sampled, 1u);
    EXPECT_FLOAT_EQ(c.coverage, 1.0f);
    EXPECT_EQ(c.layer, 10u);

    const uint64_t empty = add_cell(scene, {});
    c = scene.cell_layer_coverage(scene.cells[empty]);
    // Without geometry there is no dominant layer, which is reported as the largest 32-bit value
    // since 0 could be a real layer number.
    EXPECT_EQ(c.layer, 0xFFFFFFFFu);
    EXPECT_EQ(c.coverage, 0.0f);
    // A zero-area record weighs 1 and its cell covers everything.
    const uint64_t line = add_cell(scene, {{0, 0, 0, 5}});
    EXPECT_FLOAT_EQ(scene.cell_layer_coverage(scene.cells[line]).coverage, 1.0f);
}

}  // namespace test_viewport_atlas_plan
