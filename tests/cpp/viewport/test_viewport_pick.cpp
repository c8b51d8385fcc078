/*
 * Exercises point picking, visibility filters and the byte layout of packets. The pick tests
 * assemble a scene from cells, rectangles and placements, then query it through pick_at, or
 * through scene.pick where a failure is expected. Geometry is in database units, while pick
 * coordinates and hit boxes are in user units. Placement records are numbered across the whole
 * scene in call order, and both hit paths and hidden reference paths hold these numbers, so
 * reordering place calls changes the expected values. The visibility tests inspect what
 * parse_visibility derives from the filters, and the packet test reads header and table fields
 * back from the bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "viewport/packets/viewer_packet.h"
#include "viewport/query/pick.h"
#include "viewport/query/visibility.h"
#include "viewport/scene/viewport_scene.h"
#include "viewport_test_support.h"

namespace test_viewport_pick {

using namespace velt;
using viewport_test::place;

// Appends an empty cell whose bounds are `bounds`.
uint64_t add_empty_cell(ViewportScene& scene, const ViewportBox& bounds) {
    ViewportCell cell;
    cell.bounds = bounds;
    cell.bounds_valid = true;
    // Both ranges start at the current end of their arrays with a count of 0, so the cell is valid
    // before anything is added to it.
    cell.geometry_range = {scene.geometry_records.size(), 0};
    cell.placement_range = {scene.placement_records.size(), 0};
    scene.cells.push_back(cell);
    return scene.cells.size() - 1;
}

// Appends a rectangle record split along its (x0, y0)-(x1, y1) diagonal to the last cell.
uint64_t add_rectangle(ViewportScene& scene, uint64_t layer, const ViewportBox& box) {
    // The reference stays valid because nothing below appends to scene.cells.
    ViewportCell& cell = scene.cells.back();
    ViewportGeometry g;
    g.cell = scene.cells.size() - 1;
    g.layer = layer;
    g.bounds = box;
    // Vertex indices are absolute within the scene, so the start has to be read before the four
    // corners are appended.
    const uint64_t v = scene.mesh_vertices.size();
    for (const IntVec2& p : box.corners()) scene.mesh_vertices.push_back({double(p[0]), double(p[1])});
    g.mesh_vertex_range = {v, 4};
    g.triangle_range = {scene.triangles.size(), 2};
    // Both triangles use v and v + 2, the ends of the diagonal, which relies on corners() going
    // round the box in order.
    scene.triangles.push_back({v, v + 1, v + 2});
    scene.triangles.push_back({v, v + 2, v + 3});
    // The first record fixes the start of the range and later ones only extend it. All rectangles
    // of a cell must therefore be added before the next cell is appended.
    if (cell.geometry_range.count == 0) cell.geometry_range.first = scene.geometry_records.size();
    ++cell.geometry_range.count;
    scene.geometry_records.push_back(g);
    return scene.geometry_records.size() - 1;
}

void add_layers(ViewportScene& scene, uint64_t count) {
    for (uint64_t k = 0; k < count; ++k) {
        ViewportLayer layer;
        // Layer index k gets layer number k + 1. Geometry refers to the index, whereas layer
        // filters name the number and datatype, so index 1 is hidden as (2, 0).
        layer.layer = uint32_t(k + 1);
        scene.layers.push_back(layer);
    }
}

constexpr int64_t U = 100000;  // database units per user unit

// top (0) places leaf (1) twice: placement 0 at (0, 0) and placement 1 at (10, 0); mid (2) is
// unused by top. top also has its own square under the first leaf.
void two_leaves(ViewportScene& scene) {
    add_layers(scene, 2);
    add_empty_cell(scene, {0, 0, 20 * U, 10 * U});
    add_rectangle(scene, 0, {0, 0, 5 * U, 5 * U});
    add_empty_cell(scene, {0, 0, 5 * U, 5 * U});
    add_rectangle(scene, 0, {0, 0, 5 * U, 5 * U});
    // Geometry records are now 0 for the top's square, 1 for the leaf's large square and 2 for the
    // smaller one inside it. The tests identify hits by these indices.
    add_rectangle(scene, 1, {1 * U, 1 * U, 4 * U, 4 * U});
    place(scene, 0, 1, {0, 0});
    place(scene, 0, 1, {10 * U, 0});
    scene.build_cell_grids();
}

// Runs one pick and makes any reported error a test failure, so a false result means that nothing
// was hit. A max_depth of 0 sets no limit.
bool pick_at(const ViewportScene& scene, double x, double y, ViewportPickResult& hit, uint64_t max_depth = 0,
             const ViewportFilters& filters = {}, const std::vector<std::pair<uint32_t, uint32_t>>& layers = {}) {
    ErrorHandler error;
    const bool found = scene.pick(max_depth, layers, filters, error, hit, x, y);
    EXPECT_FALSE(error.failed()) << error.message;
    return found;
}

TEST(ViewportPick, DrawOrderDecidesTheHit) {
    ViewportScene scene;
    two_leaves(scene);
    ViewportPickResult hit;
    // The child is tested before the parent, and the larger record index first.
    ASSERT_TRUE(pick_at(scene, 2.0, 2.0, hit));
    EXPECT_EQ(hit.cell, 1u);
    EXPECT_EQ(hit.geometry, 2u);
    EXPECT_EQ(hit.depth, 1u);
    // Both paths hold one entry per level below the top. A placement without repetition
    // contributes element 0.
    EXPECT_EQ(hit.placement_path, std::vector<uint64_t>{0});
    EXPECT_EQ(hit.repetition_path, std::vector<uint64_t>{0});
    // This point lies outside the 1 to 4 square, so the leaf's large square is hit, still ahead of
    // the top's own.
    ASSERT_TRUE(pick_at(scene, 0.5, 0.5, hit));
    EXPECT_EQ(hit.geometry, 1u);
    ASSERT_TRUE(pick_at(scene, 12.0, 2.0, hit));
    EXPECT_EQ(hit.placement_path, std::vector<uint64_t>{1});
    // The hit box is in the top cell's coordinates: the leaf's 1 to 4 shifted by the placement at
    // 10 gives 11 to 14.
    EXPECT_DOUBLE_EQ(hit.aabb.min[0], 11.0);
    EXPECT_DOUBLE_EQ(hit.aabb.max[0], 14.0);
    // Depth 1 sees only the top cell's own square; a hidden layer falls through to the one below.
    ASSERT_TRUE(pick_at(scene, 2.0, 2.0, hit, 1));
    EXPECT_EQ(hit.cell, 0u);
    ASSERT_TRUE(pick_at(scene, 2.0, 2.0, hit, 0, {}, {{2, 0}}));
    EXPECT_EQ(hit.geometry, 1u);
    // x = 7 falls in the gap between the first leaf, which ends at 5, and the second, which starts
    // at 10.
    EXPECT_FALSE(pick_at(scene, 7.0, 2.0, hit));
}

TEST(ViewportPick, FiltersHideCellsAndSingleReferences) {
    ViewportScene scene;
    two_leaves(scene);
    ViewportPickResult hit;
    ViewportFilters hide_leaf;
    // Hiding a cell removes it under both placements. At (2, 2) the top's own square is left to
    // hit, at (12, 2) nothing is.
    hide_leaf.hidden_cells = {1};
    ASSERT_TRUE(pick_at(scene, 2.0, 2.0, hit, 0, hide_leaf));
    EXPECT_EQ(hit.cell, 0u);
    EXPECT_FALSE(pick_at(scene, 12.0, 2.0, hit, 0, hide_leaf));
    ViewportFilters hide_second;
    // A reference path hides a single occurrence: record 1 is the leaf at x = 10, so the same cell
    // can still be hit through record 0.
    hide_second.hidden_references = {{1}};
    ASSERT_TRUE(pick_at(scene, 2.0, 2.0, hit, 0, hide_second));
    EXPECT_EQ(hit.cell, 1u);
    EXPECT_FALSE(pick_at(scene, 12.0, 2.0, hit, 0, hide_second));
    ViewportFilters hide_top;
    // Hiding the top cell also takes away everything placed below it.
    hide_top.hidden_cells = {0};
    EXPECT_FALSE(pick_at(scene, 2.0, 2.0, hit, 0, hide_top));
}

TEST(ViewportPick, SharedDiagonalAndOrientation) {
    ViewportScene scene;
    add_layers(scene, 1);
    add_empty_cell(scene, {0, 0, 3 * U, 3 * U});
    add_rectangle(scene, 0, {0, 0, 3 * U, 3 * U});
    ViewportPickResult hit;
    // Points on the edge shared by the two triangles must not slip between them through rounding.
    // The values include both end corners and 1/3, which has no exact binary form.
    for (double t : {0.0, 0.1, 1.0 / 3.0, 1.7, 3.0}) EXPECT_TRUE(pick_at(scene, t, t, hit)) << t;
    const RealVec2 a{0.0, 0.0}, b{3.0, 3.0}, p{1.0 / 3.0, 0.7};
    // Neighbouring triangles run along a shared edge in opposite directions. Exact negation means
    // that they cannot both see a point as outside that edge.
    EXPECT_EQ(pick_orientation(p, a, b), -pick_orientation(p, b, a));
    EXPECT_EQ(pick_orientation({0.1, 0.1}, a, b), 0);
}

TEST(ViewportPick, IntegralLatticeFindsTheElementByIndex) {
    ViewportScene scene;
    add_layers(scene, 1);
    add_empty_cell(scene, {0, 0, 2000 * U, 2000 * U});
    add_empty_cell(scene, {0, 0, 1 * U, 1 * U});
    add_rectangle(scene, 0, {0, 0, 1 * U, 1 * U});
    // One placement stands for a million unit squares at a pitch of 2, which leaves gaps of 1
    // between neighbours.
    place(scene, 0, 1, {0, 0}, 1000, 1000, {2 * U, 2 * U});
    scene.build_cell_grids();
    ViewportPickResult hit;
    ASSERT_TRUE(pick_at(scene, 2.0 * 417 + 0.5, 2.0 * 903 + 0.5, hit));
    // Elements are numbered with the column running fastest, so column 417 in row 903 is 417 + 903
    // * 1000 = 903417.
    EXPECT_EQ(hit.repetition_path, std::vector<uint64_t>{417 + 903 * 1000});
    // An offset of 1.5 within the pitch of 2 lands in the gap after the square.
    EXPECT_FALSE(pick_at(scene, 2.0 * 417 + 1.5, 0.5, hit));
}

TEST(ViewportPick, MirroredRotatedAndDegeneratePlacements) {
    ViewportScene scene;
    two_leaves(scene);
    // The mirrored leaf reaches down to y = -5, so the top's bounds, which are set by hand, have
    // to extend below 0.
    scene.cells[0].bounds = {0, -10 * U, 20 * U, 10 * U};
    scene.build_cell_grids();
    ViewportPickResult hit;
    // A quarter turn maps local (x, y) to (10 - y, x).
    scene.placement_records[1].rotation = 90.0;
    // (8, 2) maps back to local (2, 2), inside record 2. Its x range in the top becomes 10 - 4 = 6
    // to 10 - 1 = 9, compared with a tolerance because the rotation goes through floating-point
    // arithmetic.
    ASSERT_TRUE(pick_at(scene, 8.0, 2.0, hit));
    EXPECT_EQ(hit.geometry, 2u);
    EXPECT_NEAR(hit.aabb.min[0], 6.0, 1e-12);
    EXPECT_NEAR(hit.aabb.max[0], 9.0, 1e-12);
    // A reflection maps it to (10 + x, -y).
    scene.placement_records[1].rotation = 0.0;
    scene.placement_records[1].x_reflection = true;
    ASSERT_TRUE(pick_at(scene, 12.0, -2.0, hit));
    EXPECT_EQ(hit.geometry, 2u);
    EXPECT_NEAR(hit.aabb.min[1], -4.0, 1e-12);
    EXPECT_NEAR(hit.aabb.max[1], -1.0, 1e-12);
    // The spot that was hit before the reflection now maps to local (2, -2), outside the leaf.
    EXPECT_FALSE(pick_at(scene, 12.0, 2.0, hit));
    // A scaling of 0 cannot be inverted to map the point into the leaf. The pick has to report a
    // plain miss, since pick_at rejects errors.
    scene.placement_records[1].scaling = 0.0;
    EXPECT_FALSE(pick_at(scene, 12.0, -2.0, hit));
}

TEST(ViewportPick, ExplicitOffsetsFromTheLast) {
    ViewportScene scene;
    two_leaves(scene);
    ViewportPlacement& p = scene.placement_records[1];
    // Kind 1 takes the element positions from a slice of scene.repetition_offsets, given by
    // offsets_first and offsets_count, instead of a regular lattice.
    p.repetition_kind = 1;
    p.offsets_first = 0;
    p.offsets_count = 3;
    // Offsets add to the placement's origin at (10, 0), so the large squares span x = 10 to 15, 12
    // to 17 and 30 to 35. Only the first two overlap.
    scene.repetition_offsets = {{0, 0}, {2 * U, 0}, {20 * U, 20 * U}};
    ViewportPickResult hit;
    // (13, 2) is covered by offsets 0 and 1; the last one listed wins.
    ASSERT_TRUE(pick_at(scene, 13.0, 2.0, hit));
    EXPECT_EQ(hit.repetition_path, std::vector<uint64_t>{1});
    ASSERT_TRUE(pick_at(scene, 11.0, 2.0, hit));
    EXPECT_EQ(hit.repetition_path, std::vector<uint64_t>{0});
}

TEST(ViewportPick, DeepChainDoesNotExhaustTheStack) {
    ViewportScene scene;
    add_layers(scene, 1);
    const uint64_t length = 100000;
    scene.cells.reserve(length);
    // The last cell is appended separately because add_rectangle always works on the last cell,
    // and only the end of the chain has geometry.
    for (uint64_t k = 0; k + 1 < length; ++k) add_empty_cell(scene, {0, 0, 1 * U, 1 * U});
    add_empty_cell(scene, {0, 0, 1 * U, 1 * U});
    add_rectangle(scene, 0, {0, 0, 1 * U, 1 * U});
    for (uint64_t k = 0; k + 1 < length; ++k) place(scene, k, k + 1);
    scene.build_cell_grids();
    ViewportPickResult hit;
    ASSERT_TRUE(pick_at(scene, 0.5, 0.5, hit));
    EXPECT_EQ(hit.depth, length - 1);
    EXPECT_EQ(hit.placement_path.size(), length - 1);
    // Record k links cell k to cell k + 1, so the last of the length - 1 records has index length
    // - 2.
    EXPECT_EQ(hit.placement_path.back(), length - 2);
    // Hiding the leaf makes cells_above_hidden walk the whole chain, also without recursion.
    ViewportFilters filters;
    filters.hidden_cells = {length - 1};
    EXPECT_FALSE(pick_at(scene, 0.5, 0.5, hit, 0, filters));
}

TEST(ViewportPick, CyclicHierarchyFailsInsteadOfWalkingForever) {
    // top (0) places a (1), which places b (2), which places a again; only the top has geometry,
    // so every walk that reaches a goes round the cycle before the top's own square is tried.
    ViewportScene scene;
    add_layers(scene, 1);
    add_empty_cell(scene, {0, 0, 2 * U, 2 * U});
    add_rectangle(scene, 0, {0, 0, 2 * U, 2 * U});
    add_empty_cell(scene, {0, 0, 2 * U, 2 * U});
    add_empty_cell(scene, {0, 0, 2 * U, 2 * U});
    place(scene, 0, 1);
    place(scene, 1, 2);
    place(scene, 2, 1);
    scene.build_cell_grids();
    ViewportPickResult hit;
    ErrorHandler error;
    // Called directly because pick_at would count the expected error as a failure.
    EXPECT_FALSE(scene.pick(0, {}, {}, error, hit, 1.0, 1.0));
    EXPECT_EQ(error.message, "Viewport pick cannot traverse a cyclic hierarchy.");
    // A depth limit that stops above the repeat finds the square.
    EXPECT_TRUE(pick_at(scene, 1.0, 1.0, hit, 3));
    EXPECT_EQ(hit.cell, 0u);
}

// ---- visibility ----

// top (0) places a (1) and b (2); a places leaf (3); b places leaf (3) and c (4); top also places
// leaf through an empty explicit list (placement 4).
void diamond(ViewportScene& scene) {
    for (int k = 0; k < 5; ++k) add_empty_cell(scene, {0, 0, U, U});
    place(scene, 0, 1);
    place(scene, 0, 2);
    place(scene, 1, 3);
    place(scene, 2, 3);
    place(scene, 2, 4);
}

// One row of the table: the filters to parse and the exact error text expected, which also decides
// whether parsing should succeed.
struct VisibilityCase {
    std::string name;
    ViewportFilters filters;
    std::string message;  // empty: accepted
};

TEST(ViewportVisibility, Messages) {
    ViewportScene scene;
    diamond(scene);
    // Valid cell IDs are 0 to 4, so 5 is the first invalid one. Path {0, 1} fails because record 0
    // leads into a, while record 1 belongs to the top. The oversized cell list repeats a valid ID,
    // so duplicates count towards the limit. The long path would also be invalid from its second
    // ID on, so its message shows that length is checked first.
    const std::vector<VisibilityCase> cases = {
        {"none", {}, ""},
        {"cell ID at the count", {{5}, {}}, "Viewport visibility contains an invalid cell ID."},
        {"empty path", {{}, {{}}}, "Viewport visibility contains an empty reference path."},
        {"second ID of the top cell", {{}, {{0, 1}}}, "Viewport visibility contains an invalid reference path."},
        {"path into a", {{}, {{0, 2}}}, ""},
        {"too many cells", {std::vector<uint64_t>(1025, 0), {}}, "Viewport visibility contains too many filters."},
        {"long path", {{}, {std::vector<uint64_t>(1025, 0)}},
         "Viewport visibility contains too many reference path IDs."},
    };
    for (const VisibilityCase& c : cases) {
        // Fresh objects for each row keep the error of a rejected case out of the next one.
        ViewportVisibility visibility;
        ErrorHandler error;
        const bool ok = parse_visibility(scene, c.filters, visibility, error);
        EXPECT_EQ(ok, c.message.empty()) << c.name;
        EXPECT_EQ(error.message, c.message) << c.name;
    }
}

TEST(ViewportVisibility, CellsAboveHiddenAndPathTree) {
    ViewportScene scene;
    diamond(scene);
    ViewportVisibility visibility;
    ErrorHandler error;
    ASSERT_TRUE(parse_visibility(scene, {}, visibility, error));
    EXPECT_FALSE(visibility.active);
    // The path tree has its root node even without hidden references, and the cell marks have one
    // entry per cell.
    EXPECT_EQ(visibility.path_nodes.size(), 1u);
    EXPECT_EQ(visibility.cells_above_hidden, std::vector<bool>(5, false));

    // The leaf is reached along both branches; c is a sibling that does not reach it.
    ViewportVisibility leaf;
    ASSERT_TRUE(parse_visibility(scene, {{3}, {{0}, {0, 2}}}, leaf, error));
    EXPECT_TRUE(leaf.active);
    // The hidden cell itself is marked along with the cells above it.
    EXPECT_EQ(leaf.cells_above_hidden, (std::vector<bool>{true, true, true, true, false}));
    // Both paths start with record 0 and share its node, which gives the root, {0} and {0, 2}.
    ASSERT_EQ(leaf.path_nodes.size(), 3u);
    bool hidden = false;
    // Each step goes from a node along one placement record, returns the next node and sets hidden
    // when a filter path ends there. Node 0 is the root.
    const int64_t a = follow_path_node(leaf, 0, 0, hidden);
    EXPECT_TRUE(hidden);
    EXPECT_EQ(follow_path_node(leaf, a, 2, hidden), 2);
    EXPECT_TRUE(hidden);
    // Record 1 begins no hidden path, so the walk leaves the tree with -1 and hidden is reset from
    // its earlier true.
    EXPECT_EQ(follow_path_node(leaf, 0, 1, hidden), -1);
    EXPECT_FALSE(hidden);
    // Starting from -1 gives -1 again, so a walk that has left the tree can go on descending
    // without a special case.
    EXPECT_EQ(follow_path_node(leaf, -1, 0, hidden), -1);
}

TEST(ViewportVisibility, EmptyOffsetListsCarryNothingUp) {
    ViewportScene scene;
    for (int k = 0; k < 3; ++k) add_empty_cell(scene, {0, 0, U, U});
    place(scene, 0, 1);
    ViewportPlacement& empty = place(scene, 1, 2);
    empty.repetition_kind = 1;
    empty.offsets_count = 0;
    ViewportVisibility visibility;
    ErrorHandler error;
    ASSERT_TRUE(parse_visibility(scene, {{2}, {}}, visibility, error));
    // An explicit list with no offsets places nothing, so the hidden cell 2 never appears under
    // cell 1. Only cell 2 is marked.
    EXPECT_EQ(visibility.cells_above_hidden, (std::vector<bool>{false, false, true}));
}

TEST(ViewportVisibility, CyclesAreRefusedOnlyWithHiddenCells) {
    ViewportScene scene;
    diamond(scene);
    place(scene, 4, 2);  // c places b, which places c
    ViewportVisibility visibility;
    ErrorHandler error;
    // With no cells to hide, the cycle is not reported.
    EXPECT_TRUE(parse_visibility(scene, {}, visibility, error));
    ViewportVisibility hidden;
    // The hidden leaf is not on the cycle itself, but b, one of the cells above it, is.
    EXPECT_FALSE(parse_visibility(scene, {{3}, {}}, hidden, error));
    EXPECT_EQ(error.message, "Viewport visibility cannot traverse a cyclic hierarchy.");
}

TEST(ViewportVisibility, LayerMask) {
    ViewportScene scene;
    add_layers(scene, 3);
    scene.layers[2].layer = 1;  // two layers of (1, 0)
    // The mask is indexed by layer, so one pair can mark several entries, here 0 and 2. The pair
    // (7, 7) matches no layer and has no effect.
    EXPECT_EQ(scene.layer_mask({{1, 0}, {7, 7}}), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(ViewportScene().layer_mask({{1, 0}}), std::vector<bool>{});
}

// ---- packet container ----

uint64_t read_u64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = v << 8 | b[at + k];
    return v;
}

TEST(ViewportPacket, HeaderTableAndBodies) {
    ErrorHandler error;
    // Without sections a packet is just the 32-byte header, whose last eight bytes hold the total
    // size.
    const std::vector<uint8_t> empty = write_viewport_packet(2, 0, 0, {}, error);
    ASSERT_EQ(empty.size(), 32u);
    EXPECT_EQ(std::string(empty.begin(), empty.begin() + 4), "QXLV");
    EXPECT_EQ(read_u64(empty, 24), 32u);

    const std::vector<uint8_t> a{1, 2, 3, 4, 5}, b{}, c{6, 7, 8, 9, 10, 11, 12};
    // Three table entries of 24 bytes follow the header, so the bodies start at 32 + 72 = 104.
    // With 5 + 0 + 7 body bytes the packet ends at 116, and no padding is added between them.
    const std::vector<uint8_t> packet =
        write_viewport_packet(2, 0x09, UINT64_MAX, {{2, a}, {3, b}, {5, c}}, error);
    ASSERT_EQ(packet.size(), 116u);
    EXPECT_EQ(packet[4], 1);
    EXPECT_EQ(packet[8], 2);
    EXPECT_EQ(packet[10], 0x09);
    EXPECT_EQ(packet[11], 0x00);
    EXPECT_EQ(packet[12], 3);
    // The largest value shows that all 64 bits of the third argument are stored.
    EXPECT_EQ(read_u64(packet, 16), UINT64_MAX);
    EXPECT_EQ(read_u64(packet, 24), 116u);
    // The empty section has the same offset as the one after it, so a reader must go by the length
    // to tell them apart.
    const uint64_t offsets[3] = {104, 109, 109}, lengths[3] = {5, 0, 7}, ids[3] = {2, 3, 5};
    for (int k = 0; k < 3; ++k) {
        // Within a table entry the ID comes first, the offset at byte 8 and the length at byte 16.
        EXPECT_EQ(packet[32 + 24 * k], ids[k]);
        EXPECT_EQ(read_u64(packet, 40 + 24 * k), offsets[k]);
        EXPECT_EQ(read_u64(packet, 48 + 24 * k), lengths[k]);
    }
    EXPECT_EQ(packet[104], 1);
    EXPECT_EQ(packet[109], 6);
    EXPECT_EQ(packet.back(), 12);
    EXPECT_FALSE(error.failed());
    const std::vector<uint8_t> one = write_viewport_packet(1, 0, 0, {{1, b}}, error);
    EXPECT_EQ(read_u64(one, 24), 56u);
    // A lone empty section starts at 32 + 24 = 56, which is also the packet size. An offset equal
    // to the size is thus valid when the length is 0.
    EXPECT_EQ(read_u64(one, 40), 56u);
}

}  // namespace test_viewport_pick
