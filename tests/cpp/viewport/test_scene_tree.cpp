/*
 * Checks two queries on hand-built scenes: the boxes of a cell's occurrences, and the nested tree
 * of references. The scenes are extreme in depth or in number of paths, so a walk that recurses
 * per level or visits each path would run out of stack or not finish. Ending at all is therefore
 * part of what these tests check.
 */
#include <gtest/gtest.h>

#include "viewport/query/scene_tree.h"
#include "viewport_test_support.h"

namespace test_scene_tree {

using namespace velt;
using viewport_test::add_cell;
using viewport_test::build_chain;
using viewport_test::place;

TEST(ViewportCellBoxes, DeepChainDoesNotExhaustTheStack) {
    constexpr uint64_t length = 200000;
    ViewportScene scene;
    build_chain(scene, length);
    std::vector<RealBox> boxes;
    ErrorHandler error;
    ASSERT_TRUE(viewport_cell_bboxes(scene, length - 1, boxes, error));
    ASSERT_EQ(boxes.size(), 1u);
    // The last cell lies below 199,999 placements that shift x by 1e-5 each, so its box starts
    // near 1.99999; the tolerance covers rounding.
    EXPECT_NEAR(boxes[0].min[0], double(length - 1) * 1e-5, 1e-9);
}

TEST(ViewportCellBoxes, EmptyPlacementsEndTheDescent) {
    // Sixty levels, each placing the next twice with no instances: 2^60 paths, none of them with
    // an occurrence.
    constexpr uint64_t levels = 60;
    ViewportScene scene;
    for (uint64_t k = 0; k + 1 < levels; ++k) add_cell(scene, {});
    add_cell(scene, {{0, 0, 1, 1}});
    for (uint64_t k = 0; k + 1 < levels; ++k) {
        // A zero in either repetition count is enough to make a placement empty, so both forms are
        // used at each level.
        place(scene, k, k + 1, {}, 0, 1);
        place(scene, k, k + 1, {}, 1, 0);
    }
    std::vector<RealBox> boxes;
    ErrorHandler error;
    ASSERT_TRUE(viewport_cell_bboxes(scene, levels - 1, boxes, error));
    EXPECT_TRUE(boxes.empty());
}

TEST(ViewportCellBoxes, DiamondsAboveAnEmptyPlacementAreWalkedOnce) {
    // Sixty levels, each placing the next twice with one instance, and the last placing the
    // requested cell with none: 2^59 paths, none of them with an occurrence.
    constexpr uint64_t levels = 60;
    ViewportScene scene;
    for (uint64_t k = 0; k < levels; ++k) add_cell(scene, {});
    add_cell(scene, {{0, 0, 1, 1}});
    for (uint64_t k = 0; k + 1 < levels; ++k) {
        place(scene, k, k + 1);
        place(scene, k, k + 1, {1, 0});
    }
    // Emptiness shows only at the very bottom. The walk has to remember that a cell leads nowhere,
    // or it would come back here once per path.
    place(scene, levels - 1, levels, {}, 0, 1);
    std::vector<RealBox> boxes;
    ErrorHandler error;
    ASSERT_TRUE(viewport_cell_bboxes(scene, levels, boxes, error));
    EXPECT_TRUE(boxes.empty());
}

TEST(ViewportCellBoxes, DiamondsStopAtTheOutputCap) {
    constexpr uint64_t levels = 60;
    ViewportScene scene;
    for (uint64_t k = 0; k + 1 < levels; ++k) add_cell(scene, {});
    add_cell(scene, {{0, 0, 1, 1}});
    for (uint64_t k = 0; k + 1 < levels; ++k) {
        place(scene, k, k + 1);
        place(scene, k, k + 1, {1, 0});
    }
    std::vector<RealBox> boxes;
    ErrorHandler error;
    ASSERT_TRUE(viewport_cell_bboxes(scene, levels - 1, boxes, error));
    // There are 2^59 occurrences. The query stops at the cap and still returns true, so a full
    // list may be incomplete.
    EXPECT_EQ(boxes.size(), viewport_tree_max_transforms);
}

TEST(ViewportTree, DeepHierarchyIsCutAtTheUnlimitedDepth) {
    ViewportScene scene;
    build_chain(scene, 40);
    ViewportTreeNode root;
    std::string argument_error;
    ErrorHandler error;
    ASSERT_TRUE(build_viewport_tree(scene, ViewportTreeOptions{}, root, argument_error, error));
    const ViewportTreeNode* node = &root;
    uint64_t depth = 0;
    // Follows the first reference down until the child is a placeholder, which marks the cut.
    while (!node->references.empty() && !node->references[0].child.placeholder) {
        node = &node->references[0].child;
        ++depth;
    }
    EXPECT_EQ(depth, viewport_tree_unlimited_depth);
    ASSERT_EQ(node->references.size(), 1u);
    // The placeholder stands for the one reference left out, and the node above it is flagged as
    // truncated.
    EXPECT_EQ(node->references[0].child.hidden, 1u);
    EXPECT_TRUE(node->truncated);
}

}  // namespace test_scene_tree
