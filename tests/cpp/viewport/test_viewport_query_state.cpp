/*
 * Checks the working state of a viewport query: the vertex storage it hands on, the proxy boxes,
 * inline meshes and density image it collects, and the per-cell answers it derives and memoises
 * from the scene. Most tests prepare a small scene and visibility, construct a ViewportQueryState
 * over them and call a single method. The ViewportQuery tests go through the traversal instead, by
 * walk, query or pick, and compare what it collected. Scenes are finished before a state is built
 * on them, and a state's memos belong to the layer mask and filters it was built with.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "viewport/query/pick.h"
#include "viewport/query/query_state.h"
#include "viewport/scene/viewport_scene.h"
#include "viewport_test_support.h"

namespace test_viewport_query_state {

using namespace velt;
using viewport_test::add_cell;
using viewport_test::place;

// Scene boxes, placements and steps are integers in multiples of U, while windows, transforms and
// expected bounds are doubles in units of U: a cell of 10 * U spans 10.0.
constexpr int64_t U = 100000;

// One cell with one layer of colour (10, 20, 30, 255).
void one_layer_scene(ViewportScene& scene) {
    ViewportLayer layer;
    layer.color = {10, 20, 30, 255};
    scene.layers.push_back(layer);
    add_cell(scene, {{0, 0, 10 * U, 10 * U}});
    // Holds one entry per cell with the layers of its own records, so tests that add a cell later
    // push an entry for it too.
    scene.cell_layers = {{0}};
}

// Owns the scene, visibility and mask that the states are built from, so it has to be declared
// before them. A true mask entry hides the layer of that index.
struct QueryFixture {
    ViewportScene scene;
    ViewportVisibility visibility;
    std::vector<bool> mask = std::vector<bool>(1, false);
    QueryFixture() { one_layer_scene(scene); }

    // The 0 after 200000 is the depth limit, where 0 means no limit. The last three arguments are
    // the smallest pixel size, the layer mask and whether the mask hides anything.
    ViewportQueryState state(double width = 100, double height = 100, RealBox window = {{{0, 0}}, {{10, 10}}}) {
        return ViewportQueryState(scene, visibility, window, 200000, 0, width, height, 0.0, mask, false);
    }
};

TEST(ViewportQueryState, VertexStorageIsHandedOnEmptyAndNeverShared) {
    QueryFixture f;
    const float* storage = nullptr;
    {
        ViewportQueryState first = f.state();
        // Makes the buffer allocate, so that there is storage to hand on when this state is
        // destroyed at the end of the block.
        first.triangle_vertices.assign(4096, 1.0f);
        first.edge_vertices.assign(64, 2.0f);
        // Kept only to compare addresses; it is not read through once the state that filled the
        // buffer is gone.
        storage = first.triangle_vertices.data();
    }
    // The next query starts empty in the storage a finished one left; one running meanwhile gets
    // storage of its own.
    {
        ViewportQueryState next = f.state();
        EXPECT_TRUE(next.triangle_vertices.empty() && next.edge_vertices.empty());
        EXPECT_EQ(next.triangle_vertices.data(), storage);
        // `next` is still alive and holds the recycled buffer, so this state cannot be given the
        // same one.
        ViewportQueryState other = f.state();
        EXPECT_NE(other.triangle_vertices.data(), storage);
    }
    // Queries on many threads: each sees only what it wrote (run under the address sanitizer, no
    // storage is freed twice or lost).
    std::vector<std::thread> threads;
    // One counter per thread: each thread writes only its own element, so no lock is needed.
    std::vector<int> clashes(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&f, &clashes, t] {
            for (int k = 0; k < 300; ++k) {
                ViewportQueryState state = f.state();
                if (!state.triangle_vertices.empty()) ++clashes[t];
                // Sizes run from 64 to 160 floats and differ between threads and rounds, so
                // buffers get reused at other lengths. The fill value is the thread's number,
                // which makes a write from another thread show up as a foreign value.
                state.triangle_vertices.assign(size_t(64 + 16 * ((k + t) % 7)), float(t));
                // Invites other threads to run between the write and the check, the moment when a
                // shared buffer would be overwritten.
                std::this_thread::yield();
                for (float v : state.triangle_vertices)
                    if (v != float(t)) ++clashes[t];
            }
        });
    // The counters may be read only after every thread has ended.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(clashes, std::vector<int>(8, 0));
}

// Once 65,536 boxes are stored, further ones are merged into the last slot instead of being added.
// In strict mode there is no merging: the box too many sets `stop`.
TEST(ViewportQueryState, ProxyBoxesAggregateFromTheLastSlot) {
    QueryFixture f;
    ViewportQueryState state = f.state();
    // Each box reaches 0.0001 further right than the one before. The last ends at 2 + 69999 *
    // 0.0001 = 8.9999, still inside the window of 10, so the aggregate can show that extent only
    // by having taken in every later box, unclipped.
    for (int k = 0; k < 70000; ++k) state.add_proxy_box(0, 0, 1, 1.0, 1.0, 2.0 + k * 1e-4, 2.0);
    ASSERT_EQ(state.proxy_boxes.size(), 65536u);
    const ViewportProxyBox& aggregate = state.proxy_boxes.back();
    // The merged slot stands for many calls, so it carries an all-ones source that none of them
    // passed.
    EXPECT_EQ(aggregate.source, 0xFFFFFFFFu);
    EXPECT_EQ(aggregate.flag, 1u);
    EXPECT_DOUBLE_EQ(aggregate.box.max[0], 2.0 + 69999 * 1e-4);
    EXPECT_FALSE(state.stop);

    // Must be set before the state is constructed, since the new state is expected to be strict
    // from the start.
    f.visibility.active = true;
    ViewportQueryState strict = f.state();
    EXPECT_TRUE(strict.strict);
    // Exactly one box more than fits, so the last call is the one that has to set `stop`.
    for (int k = 0; k < 65537; ++k) strict.add_proxy_box(0, 0, 0, 1.0, 1.0, 2.0, 2.0);
    EXPECT_EQ(strict.proxy_boxes.size(), 65536u);
    EXPECT_TRUE(strict.stop);
}

// The window is put in order first, then each box is cut to it. A box wholly outside or on a layer
// that does not exist leaves no entry.
TEST(ViewportQueryState, ProxyBoxesAreClippedOrDropped) {
    QueryFixture f;
    ViewportQueryState state = f.state(100, 100, {{{10, 10}}, {{0, 0}}});  // reversed corners
    state.add_proxy_box(0, 0, 0, 20.0, 20.0, 30.0, 30.0);
    state.add_proxy_box(0, 1, 0, 1.0, 1.0, 2.0, 2.0);  // no such layer
    // The window is 0 to 10 on both axes, so (-5, 4)-(5, 15) is cut to (0, 4)-(5, 10).
    state.add_proxy_box(0, 0, 0, -5.0, 4.0, 5.0, 15.0);
    ASSERT_EQ(state.proxy_boxes.size(), 1u);
    const ViewportProxyBox& box = state.proxy_boxes[0];
    EXPECT_EQ(std::vector<double>({box.box.min[0], box.box.min[1], box.box.max[0], box.box.max[1]}),
              std::vector<double>({0.0, 4.0, 5.0, 10.0}));
    EXPECT_EQ(box.color, (std::array<uint8_t, 4>{10, 20, 30, 255}));
}

// An inline mesh copies a record's transformed vertices into the query's own buffers. Consecutive
// calls with equal keys extend one run, and a different key starts the next.
TEST(ViewportQueryState, InlineRunsAndOverflow) {
    QueryFixture f;
    ViewportScene& scene = f.scene;
    scene.mesh_vertices = {{0, 0}, {U, 0}, {U, U}};
    scene.triangles = {{0, 1, 2}};
    scene.edges = {{0, 1}};
    ViewportGeometry& g = scene.geometry_records[0];
    g.triangle_range = {0, 1};
    g.edge_range = {0, 1};
    // The lower window corner becomes the origin that stored vertices are relative to; choosing
    // (-1, -1) makes a forgotten subtraction visible.
    ViewportQueryState state = f.state(100, 100, {{{-1, -1}}, {{10, 10}}});
    const ViewportTransform shift{1, 0, 0, 1, 2, 0};
    const std::array<double, 4> key{0, 0, 1, 1}, other{0, 0, 2, 2};
    ASSERT_TRUE(state.add_inline_mesh(0, g, shift, key));
    ASSERT_TRUE(state.add_inline_mesh(0, g, shift, key));
    ASSERT_TRUE(state.add_inline_mesh(0, g, shift, other));
    ASSERT_EQ(state.inline_runs.size(), 2u);
    // Two calls share the first key: 2 x 3 triangle corners here and 2 x 2 edge ends below.
    EXPECT_EQ(state.inline_runs[0].triangle_vertices, 6u);
    EXPECT_EQ(state.inline_runs[0].edge_vertices, 4u);
    // Three calls of three corners with two floats each.
    EXPECT_EQ(state.triangle_vertices.size(), 18u);
    // Vertex (1, 0) shifted by 2 and made relative to the origin (-1, -1).
    EXPECT_FLOAT_EQ(state.triangle_vertices[2], 4.0f);
    EXPECT_FLOAT_EQ(state.triangle_vertices[3], 1.0f);
    // Each call adds 3 triangle and 2 edge vertices, so three calls make 15.
    EXPECT_EQ(state.inline_vertex_count, 15u);
    // The estimate takes 20 bytes for each of a call's 5 vertices and 40 more per call: 3 x 140 =
    // 420.
    EXPECT_EQ(state.inline_byte_estimate, 3u * (5 * 20 + 40));

    // Moves the count close to the limit by hand, so that the next five vertices do not fit. The
    // refused call must raise the overflow flag and leave runs and buffers as they were, with no
    // half-written mesh.
    state.inline_vertex_count = 999999;
    EXPECT_FALSE(state.add_inline_mesh(0, g, shift, key));
    EXPECT_TRUE(state.inline_overflow);
    EXPECT_EQ(state.inline_runs.size(), 2u);
    EXPECT_EQ(state.triangle_vertices.size(), 18u);
}

// The longer side is limited to 256 pixels and the other shrinks by the same factor; both are
// rounded up and are at least 1. For 1000 x 500 the factor is 0.256, giving 256 x 128. For 300 x 1
// the short side becomes 0.85 and rounds up to 1. A viewport of 100 x 30.2 needs no scaling and
// gives 100 x 31.
TEST(ViewportQueryState, DensityImageSizes) {
    struct Case {
        double width, height;
        uint32_t columns, rows;
    };
    for (const Case& c : {Case{1000, 500, 256, 128}, Case{0.4, 0.4, 1, 1}, Case{100, 30.2, 100, 31},
                          Case{256, 256, 256, 256}, Case{300, 1, 256, 1}}) {
        QueryFixture f;
        ViewportQueryState state = f.state(c.width, c.height);
        ASSERT_TRUE(state.ensure_density_image());
        EXPECT_EQ(state.density_width, c.columns) << c.width;
        EXPECT_EQ(state.density_height, c.rows) << c.height;
        // Four bytes per pixel, computed in 64 bits.
        EXPECT_EQ(state.density_image.size(), uint64_t(c.columns) * c.rows * 4);
    }
    QueryFixture f;
    // No image can be made for a viewport without width, nor below for a window without width,
    // where the scale has nothing to divide by.
    EXPECT_FALSE(f.state(0, 10).ensure_density_image());
    EXPECT_FALSE(f.state(10, 10, {{{0, 0}}, {{0, 10}}}).ensure_density_image());
    // The scene's one layer is hidden here, so there is nothing to paint and the image is refused
    // as well.
    ViewportQueryState hidden(f.scene, f.visibility, {{{0, 0}}, {{1, 1}}}, 1, 0, 10, 10, 1, {true}, true);
    EXPECT_FALSE(hidden.ensure_density_image());
}

TEST(ViewportQueryState, BlendAndBoxes) {
    QueryFixture f;
    ViewportQueryState state = f.state(10, 10);
    ASSERT_TRUE(state.ensure_density_image());
    // A fully transparent colour must change no byte, and must not mark the image as used either.
    state.blend_pixel(0, 0, {200, 200, 200, 0}, 1.0);
    EXPECT_EQ(state.density_image[3], 0);
    EXPECT_FALSE(state.density_used);
    // So small a coverage would round to nothing; it is raised to 1/255 so that tiny shapes still
    // leave a trace.
    state.blend_pixel(0, 0, {255, 255, 255, 255}, 1e-9);
    EXPECT_EQ(state.density_image[0], 1);  // at least 1/255
    EXPECT_EQ(state.density_image[3], 1);
    state.blend_pixel(1, 2, {255, 0, 0, 255}, 1.0);
    // Pixels are stored row by row: x = 1, y = 2 in a row of 10 is pixel 21, which starts at byte
    // 84.
    const uint64_t at = (1 + 2 * 10) * 4;
    EXPECT_EQ(state.density_image[at], 255);
    EXPECT_EQ(state.density_image[at + 3], 255);

    // A box over pixels (4..5, 4..4), half of pixel 5 in x; the cell is full (coverage 1).
    ViewportQueryState boxes = f.state(10, 10);
    ASSERT_TRUE(boxes.paint_density_boxes(0, {RealBox{{{4.0, 4.0}}, {{5.5, 5.0}}}}));
    // Work counts the pixels painted: one fully covered and one half covered.
    EXPECT_EQ(boxes.density_work, 2u);
    const uint64_t full = (4 + 4 * 10) * 4, half = (5 + 4 * 10) * 4;
    EXPECT_EQ(boxes.density_image[full + 3], 255);
    // Half coverage gives an alpha of 127.5, rounded to 128.
    EXPECT_EQ(boxes.density_image[half + 3], 128);
    EXPECT_EQ(boxes.density_image[half + 2], 15);  // 30 x 128/255 blended over black
}

// Paints the same 40 elements once as a lattice and once as a list of boxes. The images must agree
// byte for byte, so the lattice shortcut may not differ even in rounding.
TEST(ViewportQueryState, LatticePaintMatchesTheBoxes) {
    QueryFixture f;
    ViewportScene& scene = f.scene;
    const uint64_t top = add_cell(scene, {}, nullptr);
    scene.cells[top].bounds = {0, 0, 10 * U, 10 * U};
    scene.cells[top].bounds_valid = true;
    // The cell and its record shrink together, so the cell stays completely filled and its fill
    // fraction does not thin the colour.
    scene.cells[0].bounds = {0, 0, U / 2, U / 2};
    scene.geometry_records[0].bounds = {0, 0, U / 2, U / 2};
    ViewportPlacement& p = place(scene, top, 0, {U / 4, 0}, 8, 5, {U, 2 * U});
    scene.cell_layers.push_back({});
    ViewportQueryState lattice = f.state(10, 10);
    const RealBox child{{{0, 0}}, {{0.5, 0.5}}};
    // The last four numbers are inclusive ranges: columns 0 to 7 and rows 0 to 4.
    ASSERT_TRUE(lattice.paint_density_lattice(0, p, ViewportTransform{}, ViewportTransform{}, child, 0, 7, 0, 4));
    ViewportQueryState boxes = f.state(10, 10);
    std::vector<RealBox> list;
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 8; ++c) list.push_back({{{0.25 + c, 2.0 * r}}, {{0.75 + c, 2.0 * r + 0.5}}});
    ASSERT_TRUE(boxes.paint_density_boxes(0, list));
    EXPECT_EQ(lattice.density_image, boxes.density_image);
    // Equals the pixel count of the whole 10 x 10 image, although the elements touch only 40
    // pixels.
    EXPECT_EQ(lattice.density_work, 100u);
}

// Covers rising, level and falling ramps, with none, some or all of the six terms above zero. For
// step 0.5 and x = 4 the terms are 3, 2.5, 2, 1.5, 1 and 0.5, which add up to 10.5. With step 0
// the same term counts six times.
TEST(ViewportQueryState, RampSum) {
    // Sum of max(0, x - start - k step) for k < n, by brute force.
    for (double step : {-1.5, -1.0, 0.0, 0.5, 2.0})
        for (double x : {-3.0, 0.0, 0.7, 4.0, 100.0}) {
            double expected = 0.0;
            for (int k = 0; k < 6; ++k) expected += std::max(0.0, x - 1.0 - k * step);
            EXPECT_NEAR(double(ramp_sum(6, x, 1.0, step)), expected, 1e-12) << step << " " << x;
        }
}

// Each cell places the next, 100,000 deep, so a method that called itself once per level would run
// out of stack.
TEST(ViewportQueryState, DeepChainsAreWalkedWithoutRecursion) {
    ViewportScene scene;
    ViewportLayer layer;
    scene.layers = {layer, layer};
    const uint64_t length = 100000;
    const ViewportBox unit{0, 0, U, U};
    for (uint64_t k = 0; k + 1 < length; ++k) add_cell(scene, {}, &unit);
    add_cell(scene, {{0, 0, U, U}});
    for (uint64_t k = 0; k + 1 < length; ++k) place(scene, k, k + 1);
    scene.cell_layers.assign(length, {});
    // Only the leaf lists a layer, so the answer for cell 0 has to travel up the whole chain.
    scene.cell_layers.back() = {1};
    ViewportVisibility visibility;
    ViewportQueryState state(scene, visibility, {{{0, 0}}, {{1, 1}}}, 1, 0, 10, 10, 0.0, {false, false}, false);
    EXPECT_EQ(scene.dominant_layer(0, state.layer_mask, state.dominant_layer_memo), 1);
    // A cell halfway down has its memo entry too: one walk settles each cell it passes, not just
    // the one asked for.
    EXPECT_EQ(state.dominant_layer_memo[length / 2], 1);
    // Each unit box is filled by exactly one unit child, so the fraction stays 1 at each level.
    EXPECT_DOUBLE_EQ(state.fill_fraction(0), 1.0);
    EXPECT_DOUBLE_EQ(state.fill_memo[length / 2], 1.0);
    // With the leaf's layer hidden nothing stands for the chain.
    std::vector<int64_t> memo(length, -2);
    EXPECT_EQ(scene.dominant_layer(0, {false, true}, memo), -1);
}

// A cell's fill is the area of its records, plus its children's areas times their own fill and
// number, over its own area.
TEST(ViewportQueryState, FillFractionOfPlacedChildren) {
    QueryFixture f;
    ViewportScene& scene = f.scene;
    scene.cells[0].bounds = {0, 0, 2 * U, 2 * U};  // the record covers a quarter
    scene.geometry_records[0].bounds = {0, 0, U, U};
    const ViewportBox top_bounds{0, 0, 8 * U, 8 * U};
    const uint64_t top = add_cell(scene, {}, &top_bounds);
    // Two columns and one row, 4 units apart, so the elements do not overlap and their areas
    // simply add up.
    place(scene, top, 0, {0, 0}, 2, 1, {4 * U, 0});
    scene.cell_layers.push_back({});
    ViewportQueryState state = f.state();
    EXPECT_DOUBLE_EQ(state.fill_fraction(0), 0.25);
    // Two elements of area 4, a quarter filled, over an area of 64.
    EXPECT_DOUBLE_EQ(state.fill_fraction(top), 2 * 4 * 0.25 / 64);
}


// ---- cell summaries ----

// top (0) places mid (1) in a 3 x 2 lattice; mid has a record on layer 1 and places leaf (2) with
// records on layer 0; leaf has five instances of its own through a 5 x 1 lattice of cell 3.
struct SummaryScene {
    ViewportScene scene;
    ViewportVisibility visibility;
    SummaryScene() {
        ViewportLayer layer;
        scene.layers = {layer, layer};
        const ViewportBox top_bounds{0, 0, 100 * U, 100 * U};
        add_cell(scene, {}, &top_bounds);
        add_cell(scene, {{0, 0, 2 * U, 2 * U}});
        add_cell(scene, {{0, 0, U, U}});
        add_cell(scene, {{0, 0, U / 2, U / 2}});
        // Records are numbered in the order they were added. Top has none, so record 0 is mid's,
        // record 1 the leaf's and record 2 that of cell 3.
        scene.geometry_records[0].layer = 1;
        scene.geometry_records[1].layer = 0;
        scene.geometry_records[2].layer = 0;
        place(scene, 0, 1, {0, 0}, 3, 2, {10 * U, 10 * U});
        place(scene, 1, 2, {5 * U, 0});
        place(scene, 2, 3, {0, 0}, 5, 1, {U, 0});
        scene.cell_layers = {{}, {1}, {0}, {0}};
        // The stored box ends at 10, while the content only reaches 5 + 4 + 0.5 = 9.5. That
        // difference shows whether a summary was read from the cell or worked out.
        scene.cells[1].bounds = {0, 0, 10 * U, 2 * U};
        // Mid's own content, the leaf and its five cells make 7; the leaf without mid makes 6.
        scene.cells[1].effective_instance_count = 7;
        scene.cells[2].effective_instance_count = 6;
    }
    ViewportQueryState state(const std::vector<bool>& mask, uint64_t max_depth = 0) {
        // The flag is derived from the mask, so the two cannot contradict each other.
        bool hidden = false;
        for (bool b : mask) hidden = hidden || b;
        return ViewportQueryState(scene, visibility, {{{0, 0}}, {{100, 100}}}, 1000, max_depth, 100, 100, 0.0, mask,
                                  hidden);
    }
};

// With no filter, hidden layer or depth limit, a summary is taken from the values stored on the
// cell. The box therefore ends at the stored 10, not at 9.5, and no separate bounds of the cell's
// own records are worked out.
TEST(ViewportCellSummary, FastPathReadsThePrecomputedCell) {
    SummaryScene f;
    ViewportQueryState state = f.state({false, false});
    const CellSummary s = state.cell_summary(1, 0, 0);
    EXPECT_TRUE(s.valid);
    EXPECT_FALSE(s.filtered);
    EXPECT_EQ(s.instance_count, 7u);
    EXPECT_EQ(s.own_layer, 1);
    EXPECT_EQ(s.dominant_layer, 1);
    EXPECT_DOUBLE_EQ(s.bounds.max[0], 10.0);
    EXPECT_FALSE(s.own_bounds_valid);
}

TEST(ViewportCellSummary, HiddenLayersCountAndSpreadTheChildren) {
    SummaryScene f;
    // A hidden layer makes the stored counts and boxes useless, since they include its content, so
    // the summary is added up from the children.
    ViewportQueryState state = f.state({false, true});  // mid's own layer hidden
    const CellSummary mid = state.cell_summary(1, -1, 1);
    EXPECT_EQ(mid.own_layer, -1);
    EXPECT_EQ(mid.dominant_layer, 0);
    EXPECT_EQ(mid.instance_count, 6u);  // leaf itself and its five cells
    EXPECT_DOUBLE_EQ(mid.bounds.min[0], 5.0);
    EXPECT_DOUBLE_EQ(mid.bounds.max[0], 9.5);  // the leaf's five cells reach 4.5 past its origin
    // Mid's six instances times 3 x 2 elements. The last element starts at (20, 10), so the box
    // ends at 20 + 9.5 and 10 + 1.
    const CellSummary top = state.cell_summary(0, 0, 0);
    EXPECT_EQ(top.instance_count, 36u);  // 3 x 2 elements of six
    EXPECT_DOUBLE_EQ(top.bounds.max[0], 29.5);
    EXPECT_DOUBLE_EQ(top.bounds.max[1], 11.0);
    // The memo key holds all three arguments, because the same cell can have another summary at
    // another depth or place on a hidden path.
    EXPECT_EQ(state.summary_memo.count({1, -1, 1}), 1u);
    // A depth limit cuts the children below it.
    ViewportQueryState limited = f.state({false, false}, 2);
    const CellSummary cut = limited.cell_summary(0, 0, 0);
    EXPECT_EQ(cut.instance_count, 6u);  // mid's own content in each element
    EXPECT_DOUBLE_EQ(cut.bounds.max[0], 22.0);
}

TEST(ViewportCellSummary, FiltersMarkTheSummary) {
    SummaryScene f;
    ErrorHandler error;
    // The hidden path lists placement indices from the top: placement 0 leads to mid and placement
    // 1 from there to the leaf.
    ASSERT_TRUE(parse_visibility(f.scene, {{}, {{0, 1}}}, f.visibility, error));  // mid's leaf placement
    ViewportQueryState state = f.state({false, false});
    EXPECT_TRUE(state.strict);
    const CellSummary top = state.cell_summary(0, 0, 0);
    EXPECT_TRUE(top.filtered);
    EXPECT_DOUBLE_EQ(top.bounds.max[0], 100.0);  // the strict path keeps the cell's own box
    EXPECT_TRUE(state.cell_summary(1, 1, 1).filtered);
    // Off the hidden path nothing is filtered: the precomputed counts stand.
    const CellSummary mid = state.cell_summary(1, -1, 1);
    EXPECT_FALSE(mid.filtered);
    EXPECT_EQ(mid.instance_count, 7u);
    ViewportVisibility hide_leaf;
    // Hides a cell by index wherever it is placed, unlike the path above, which hides one
    // particular placement.
    ASSERT_TRUE(parse_visibility(f.scene, {{2}, {}}, hide_leaf, error));
    ViewportQueryState hidden(f.scene, hide_leaf, {{{0, 0}}, {{1, 1}}}, 1, 0, 1, 1, 0.0, {false, false}, false);
    const CellSummary leaf = hidden.cell_summary(2, -1, 2);
    // Nothing of a hidden cell is left to summarise, yet it is still marked as filtered.
    EXPECT_FALSE(leaf.valid);
    EXPECT_TRUE(leaf.filtered);
}

TEST(ViewportCellSummary, CountsSaturateAndDeepChainsNeedNoRecursion) {
    SummaryScene f;
    // Placement 2 alone yields (2^32 - 1)^2 cells, which still fits into 64 bits. Multiplying by
    // top's lattice passes 2^64, and the count must then stay at the maximum rather than wrap to a
    // small number.
    f.scene.placement_records[2].columns = 4294967295u;
    f.scene.placement_records[2].rows = 4294967295u;
    f.scene.placement_records[0].columns = 4294967295u;
    ViewportQueryState state = f.state({false, true});
    EXPECT_EQ(state.cell_summary(0, 0, 0).instance_count, UINT64_MAX);

    ViewportScene chain;
    ViewportLayer layer;
    chain.layers = {layer, layer};
    const uint64_t length = 100000;
    const ViewportBox unit{0, 0, U, U};
    for (uint64_t k = 0; k + 1 < length; ++k) add_cell(chain, {}, &unit);
    add_cell(chain, {{0, 0, U, U}});
    for (uint64_t k = 0; k + 1 < length; ++k) place(chain, k, k + 1);
    chain.cell_layers.assign(length, {});
    chain.cell_layers.back() = {0};
    ViewportVisibility visibility;
    // Hiding the unused layer 1 forces the count to be worked out along the chain. The empty cells
    // in between add nothing, so just the leaf is counted.
    ViewportQueryState deep(chain, visibility, {{{0, 0}}, {{1, 1}}}, 1, 0, 1, 1, 0.0, {false, true}, true);
    const CellSummary s = deep.cell_summary(0, 0, 0);
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.instance_count, 1u);
    EXPECT_EQ(s.dominant_layer, 0);
}

TEST(ViewportQuery, DeepChainsAreQueriedWithoutRecursion) {
    ViewportScene chain;
    ViewportLayer layer;
    chain.layers = {layer, layer};
    const uint64_t length = 20000;  // deeper than a recursive walk's stack would allow
    const ViewportBox unit{0, 0, U, U};
    for (uint64_t k = 0; k + 1 < length; ++k) add_cell(chain, {}, &unit);
    add_cell(chain, {{0, 0, U, U}});
    for (uint64_t k = 0; k + 1 < length; ++k) place(chain, k, k + 1);
    chain.cell_layers.assign(length, {});
    chain.cell_layers.back() = {0};
    ViewportLabel label;
    // The label sits in the deepest cell, so the overlay section gets its instance only if the
    // walk reaches the end of the chain.
    label.cell = length - 1;
    chain.labels.push_back(label);
    chain.cells.back().label_range = {0, 1};
    // Set by hand because the pass that computes these counts is not run here.
    for (ViewportCell& cell : chain.cells) cell.effective_instance_count = 1;
    // Runs once without hidden layers and once with a hidden pair; both must yield the same run
    // and overlay.
    for (const bool hide_layer : {false, true}) {
        ErrorHandler error;
        const std::vector<std::pair<uint32_t, uint32_t>> hidden =
            hide_layer ? std::vector<std::pair<uint32_t, uint32_t>>{{7, 7}} : std::vector<std::pair<uint32_t, uint32_t>>{};
        const std::vector<uint8_t> packet =
            chain.query(0, 0, 1, 1, 0, 200000, 0, 100, 100, 0.0, hidden, ViewportFilters{}, error);
        ASSERT_FALSE(packet.empty()) << error.message;
        // Section 3 holds one run for the leaf's record; section 5 one overlay instance.
        uint64_t offset = 0;
        // Puts the 64-bit section offset together lowest byte first, which works whatever the
        // host's byte order or the alignment of the packet.
        for (int k = 0; k < 8; ++k) offset |= uint64_t(packet[32 + 24 + 8 + k]) << (8 * k);
        EXPECT_EQ(packet[offset + 8], 1);
        uint64_t overlay = 0;
        for (int k = 0; k < 8; ++k) overlay |= uint64_t(packet[32 + 48 + 8 + k]) << (8 * k);
        EXPECT_EQ(packet[overlay + 16], 1);
        EXPECT_EQ(packet[overlay + 20], 1);
    }
}

// top (0) places a slotted leaf (1) through an explicit list of three offsets, or through a
// lattice whose two steps are equal (a degenerate step matrix).
struct ListScene {
    ViewportScene scene;
    ViewportVisibility visibility;
    explicit ListScene(bool degenerate) {
        ViewportLayer layer;
        layer.color = {0, 0, 255, 255};
        scene.layers = {layer};
        const ViewportBox top_bounds{0, 0, 100 * U, 100 * U};
        add_cell(scene, {}, &top_bounds);
        add_cell(scene, {{0, 0, U, U}});
        // With a slot, visible instances of the leaf are gathered as transforms in
        // slot_instances[0], which the tests below count.
        scene.cells[1].geometry_slot = 0;
        scene.cells[1].effective_instance_count = 1;
        scene.cells[0].effective_instance_count = 3;
        scene.cell_layers = {{}, {0}};
        ViewportPlacement& p = place(scene, 0, 1, {0, 0}, degenerate ? 3 : 1, degenerate ? 2 : 1, {10 * U, 10 * U});
        if (degenerate) {
            // Parallel steps have a zero determinant, so the elements meeting a window cannot be
            // found by inverting the step matrix.
            p.row_step = p.column_step;  // rows repeat the columns: elements at 0, 10, 20, 30
        } else {
            // Kind 1 takes its elements from the offset list, here three entries, instead of from
            // columns and rows.
            p.repetition_kind = 1;
            p.offsets_count = 3;
            scene.repetition_offsets = {{0, 0}, {10 * U, 0}, {50 * U, 50 * U}};
        }
    }
    // The window's size against the viewport's sets the pixels per unit, and with min_pixels it
    // decides how the unit leaf is drawn.
    ViewportQueryState run(RealBox window, double viewport, double min_pixels) {
        ViewportQueryState state(scene, visibility, window, 200000, 0, viewport, viewport, min_pixels, {false}, false);
        state.walk(0, 0, ViewportTransform{}, 0);
        return state;
    }
};

// At 10 pixels a leaf is kept as an instance. Below the minimum of 4 it becomes an atlas proxy at
// 2 pixels and a spot in the density image at 0.1. The tally still counts all three in the density
// case.
TEST(ViewportQuery, ExplicitListsAndDegenerateLatticesByLevel) {
    ListScene list(false);
    EXPECT_EQ(list.run({{{0, 0}}, {{100, 100}}}, 1000, 0).slot_instances[0].size(), 3u);
    // The element at (50, 50) lies outside this window, which leaves two.
    EXPECT_EQ(list.run({{{0, 0}}, {{20, 20}}}, 1000, 0).slot_instances[0].size(), 2u);
    const ViewportQueryState dense = list.run({{{0, 0}}, {{100, 100}}}, 10, 4);  // 0.1 pixels
    EXPECT_TRUE(dense.density_used);
    EXPECT_EQ(dense.instance_tally, 3u);
    EXPECT_TRUE(dense.slot_instances[0].empty());
    const ViewportQueryState atlas = list.run({{{0, 0}}, {{100, 100}}}, 200, 4);  // 2 pixels
    ASSERT_EQ(atlas.atlas_proxies.size(), 3u);
    EXPECT_EQ(atlas.atlas_proxies[2].mode, 1u);
    EXPECT_EQ(atlas.atlas_proxies[2].flag, 1u);
    EXPECT_DOUBLE_EQ(atlas.atlas_proxies[2].transform.tx, 50.0);

    ListScene lattice(true);
    const ViewportQueryState walked = lattice.run({{{0, 0}}, {{100, 100}}}, 1000, 0);
    // All 3 x 2 elements are kept, although two pairs of them coincide.
    ASSERT_EQ(walked.slot_instances[0].size(), 6u);
    EXPECT_DOUBLE_EQ(walked.slot_instances[0][5].tx, 30.0);  // column 2 + row 1
    EXPECT_EQ(lattice.run({{{0, 0}}, {{100, 100}}}, 200, 4).atlas_proxies.size(), 6u);
}

// A 20 x 20 lattice of a unit leaf whose steps are sheared, turned or swapped (not an integral
// grid): the query walks exactly the elements whose boxes meet the window, and pick names the
// element under a point by column + row x columns.
TEST(ViewportQuery, ShearedLatticesMatchABruteForce) {
    // Column step, then row step. The determinants are 11, 14 and -12, so each lattice can be
    // inverted, once with the orientation reversed.
    const std::array<std::array<double, 4>, 3> steps = {{{3, 1, 1, 4}, {-3, 2, -1, -4}, {0, 3, 4, 0}}};
    for (const auto& [cx, cy, rx, ry] : steps) {
        ViewportScene scene;
        ViewportLayer layer;
        layer.color = {0, 0, 255, 255};
        scene.layers = {layer};
        // Holds all elements of the three lattices, which span at most -71 to 82 in x and -83 to
        // 89 in y, so nothing is lost at the top cell's own box.
        const ViewportBox top_bounds{-100 * U, -100 * U, 200 * U, 200 * U};
        add_cell(scene, {}, &top_bounds);
        add_cell(scene, {{0, 0, U, U}});
        scene.cells[1].geometry_slot = 0;
        scene.cells[1].effective_instance_count = 1;
        scene.cells[0].effective_instance_count = 400;
        scene.cell_layers = {{}, {0}};
        scene.mesh_vertices = {{0, 0}, {double(U), 0}, {double(U), double(U)}, {0, double(U)}};
        scene.triangles = {{0, 1, 2}, {0, 2, 3}};
        scene.geometry_records[0].triangle_range = {0, 2};
        ViewportPlacement& p = place(scene, 0, 1, {5 * U, -7 * U}, 20, 20);
        // The steps are replaced by hand, because place takes one x and one y step and can only
        // describe an upright lattice.
        p.column_step = {cx * U, cy * U};
        p.row_step = {rx * U, ry * U};
        // The bindings are captured by copies because a C++17 lambda cannot capture structured
        // bindings themselves. Origins are small whole numbers, exact in a double, so they can be
        // compared with ==.
        auto origin = [&, cx = cx, cy = cy, rx = rx, ry = ry](uint32_t c, uint32_t r) {
            return std::pair{5 + c * cx + r * rx, -7 + c * cy + r * ry};
        };
        // A fixed seed gives the same windows on each run, so a failure can be repeated.
        uint64_t seed = 84;
        auto uniform = [&]() {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            // The top 53 bits fill a double's precision and give a value from 0 up to, but not
            // including, 1.
            return double(seed >> 11) / double(uint64_t(1) << 53);
        };
        for (int trial = 0; trial < 100; ++trial) {
            const double x0 = -80 + 200 * uniform(), y0 = -80 + 200 * uniform();
            const double x1 = x0 + 40 * uniform(), y1 = y0 + 40 * uniform();
            ViewportVisibility visibility;
            ViewportQueryState state(scene, visibility, RealBox{{{x0, y0}}, {{x1, y1}}}, 200000, 0, 1000, 1000, 0.0,
                                     {false}, false);
            state.walk(0, 0, ViewportTransform{}, 0);
            std::vector<std::pair<double, double>> got, want;
            for (const ViewportTransform& t : state.slot_instances[0]) got.emplace_back(t.tx, t.ty);
            for (uint32_t r = 0; r < 20; ++r)
                for (uint32_t c = 0; c < 20; ++c) {
                    const auto [ex, ey] = origin(c, r);
                    // The comparisons are inclusive: an element that only touches the window's
                    // border counts as met.
                    if (ex <= x1 && ex + 1 >= x0 && ey <= y1 && ey + 1 >= y0) want.emplace_back(ex, ey);
                }
            // Only the set of elements matters, not the order in which the walk finds them.
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            ASSERT_EQ(got, want) << cx << " " << cy << " window " << x0 << " " << y0 << " " << x1 << " " << y1;
        }
        for (uint32_t r = 0; r < 20; r += 3)
            for (uint32_t c = 0; c < 20; c += 7) {
                const auto [ex, ey] = origin(c, r);
                ViewportPickResult hit;
                ErrorHandler error;
                // Distinct whole-number origins keep the unit boxes from overlapping, so the
                // centre of an element belongs to it alone.
                ASSERT_TRUE(scene.pick(0, {}, ViewportFilters{}, error, hit, ex + 0.5, ey + 0.5));
                // For example, column 7 of row 3 is element 7 + 3 * 20 = 67.
                EXPECT_EQ(hit.repetition_path, std::vector<uint64_t>{c + r * 20});
            }
    }
}

}  // namespace test_viewport_query_state
