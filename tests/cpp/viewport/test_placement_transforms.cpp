/*
 * Checks the geometry behind viewport queries: placement transforms and their inverses, index
 * ranges and bounds of repeated placements, box centres, and the grid of counts called the direct
 * field. Most cases are small enough to work out by hand, while box centres and field counts are
 * also compared with a slower reference over seeded random input. Cell bounds and lattice steps
 * are given in database units, 100,000 to the user unit, whereas the RealBox results are in user
 * units. The field tests go from grid size and cell spans to whole fields, which depend on both.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "viewport/query/placement_transforms.h"
#include "viewport/scene/direct_field.h"
#include "random_cases.h"
#include "viewport_test_support.h"

namespace test_placement_transforms {

using namespace velt;
using viewport_test::add_cell;
using viewport_test::place;

TEST(ViewportTransforms, PlacementTransformReflectsMagnifiesThenRotates) {
    ViewportPlacement p;
    p.rotation = 90.0;
    p.scaling = 2.0;
    p.x_reflection = true;
    const ViewportTransform t = placement_linear_transform(p);
    // (1, 0) -> (0, 2); (0, 1) is reflected to (0, -1), doubled and turned to (2, 0).
    EXPECT_NEAR(t.m00, 0.0, 1e-15);
    // The off-diagonal entries carry sin 90 = 1 and must be exact; the diagonal may keep the tiny
    // remainder of a floating-point cos 90.
    EXPECT_EQ(t.m10, 2.0);
    EXPECT_EQ(t.m01, 2.0);
    EXPECT_NEAR(t.m11, 0.0, 1e-15);
    const ViewportTransform moved = compose_transform(ViewportTransform{2, 0, 0, 2, 1, 1}, t, 3, 4);
    // The offset (3, 4) goes through the outer transform: 2 * 3 + 1 = 7 and 2 * 4 + 1 = 9.
    EXPECT_EQ(moved.tx, 7.0);
    EXPECT_EQ(moved.ty, 9.0);
    EXPECT_EQ(moved.m10, 4.0);
}

TEST(ViewportTransforms, InverseBoxOfASingularTransformCoversAll) {
    // A zero linear part has no inverse, so the answer is a huge finite box that excludes nothing
    // in practical range.
    const RealBox all = inverse_transform_box(ViewportTransform{0, 0, 0, 0, 1, 1}, RealBox{{{0, 0}}, {{1, 1}}});
    EXPECT_EQ(all.min[0], -4.4942328371557893e307);
    EXPECT_EQ(all.max[1], 4.4942328371557893e307);
    // Here x' = 10 - y and y' = x, so x' in [10, 12] gives y in [-2, 0] and y' in [0, 4] gives x
    // in [0, 4].
    const RealBox local = inverse_transform_box(ViewportTransform{0, -1, 1, 0, 10, 0}, RealBox{{{10, 0}}, {{12, 4}}});
    EXPECT_EQ(local, (RealBox{{{0, -2}}, {{4, 0}}}));
}

// The expected pair is first and last index, both included; {0, -1} stands for an empty range.
struct IndexRangeCase {
    double qmin, qmax, step;
    std::pair<int64_t, int64_t> expected;
};

TEST(ViewportTransforms, VisibleIndexRange) {
    // Ten elements of extent [0, 1] at origin 0.
    const IndexRangeCase cases[] = {
        {-5, -1, 2, {0, -1}}, {19.5, 30, 2, {0, -1}},  {-100, 100, 2, {0, 9}},   {4.5, 8.5, 2, {2, 4}},
        {-5, -1, -2, {1, 3}}, {-100, 100, -2, {0, 9}}, {-8.5, -4.5, -2, {3, 4}}, {0.5, 0.7, 0, {0, 9}},
    };
    // Element i covers [i * step, i * step + 1], and touching counts. For [4.5, 8.5] and step 2,
    // elements 2 ([4, 5]) to 4 ([8, 9]) meet the query. For [-5, -1] and step -2, element 1 ends
    // at -1 and element 3 ends at -5. With step 0 all ten coincide, so they are visible together.
    for (const auto& c : cases)
        EXPECT_EQ(visible_index_range(10, c.qmin, c.qmax, 0, 0, 1, c.step), c.expected) << c.qmin << " " << c.step;
    EXPECT_EQ(visible_index_range(0, -1, 1, 0, 0, 1, 1), (std::pair<int64_t, int64_t>{0, -1}));
}

TEST(ViewportTransforms, BinIndexStaysInRange) {
    EXPECT_EQ(bin_index(4, 0.0, 0.0, 1.0), 0u);
    // The upper end would compute as bin 4 and has to be held to the last bin; an inner boundary
    // such as 0.5 belongs to the bin above it.
    EXPECT_EQ(bin_index(4, 1.0, 0.0, 1.0), 3u);
    EXPECT_EQ(bin_index(4, std::nextafter(1.0, 0.0), 0.0, 1.0), 3u);
    EXPECT_EQ(bin_index(4, 0.5, 0.0, 1.0), 2u);
}

TEST(ViewportTransforms, CellCentreIsExact) {
    ViewportCell cell;
    // The two x bounds add up to more than an int64_t holds, so the sum needs a wider type before
    // it is divided by 200,000. In y, (1 + 2) / 200,000 = 1.5e-5.
    cell.bounds = {INT64_MAX, 1, INT64_MAX, 2};
    const auto [x, y] = cell_center(cell);
    EXPECT_EQ(x, 92233720368547.758);
    EXPECT_EQ(y, 1.5e-5);
}

// Sums within 2^53 divide in double, larger ones in binary128: both give the binary128 quotient,
// across the boundary, for sums of five-power multiples (exact quotients) and for random sums.
TEST(ViewportTransforms, BoxCentreMatchesTheBinary128Quotient) {
    auto reference = [](__int128 sum) { return double(__float128(sum) / __float128(200000)); };
    std::mt19937_64 random(velt_test::case_seed(65));
    std::vector<__int128> sums = {0, 1, -1, 3125, 100000, 200000 * 3 + 1};
    for (int64_t d = -4; d <= 4; ++d) {
        sums.push_back((__int128(1) << 53) + d);
        sums.push_back(-(__int128(1) << 53) + d);
    }
    for (int k = 0; k < 20000; ++k) {
        // bits runs from 1 to 63, which keeps the shift below 64 and spreads the sums over all
        // magnitudes.
        const int bits = 1 + int(random() % 63);
        const __int128 v = __int128(random() >> (64 - bits)) * (random() % 2 ? 1 : -1);
        sums.push_back(v);
        // 200,000 = 64 * 3,125, so these sums have the exact quotient (v >> 13) / 64.
        sums.push_back((v >> 13) * 3125);
    }
    for (const __int128 sum : sums) {
        // min + max = sum with both corners in range.
        const int64_t low = int64_t(sum / 2), high = int64_t(sum - sum / 2);
        // The corners are swapped between the axes, so x adds low + high and y adds high + low; an
        // odd sum such as 3 splits into 1 and 2.
        const ViewportBox box{{low, high}, {high, low}};
        const auto [x, y] = box_center_user_units(box);
        ASSERT_EQ(x, reference(sum)) << double(sum);
        ASSERT_EQ(y, reference(sum)) << double(sum);
    }
}

TEST(ViewportTransforms, RepetitionAndWorldBounds) {
    ViewportScene scene;
    add_cell(scene, {});
    add_cell(scene, {{0, 0, 100000, 100000}});
    // Origin 1, column step 2 and row step 3 in user units: three columns reach x = 1 + 2 * 2 + 1
    // = 6 and two rows reach y = 3 + 1 = 4.
    const ViewportPlacement lattice = place(scene, 0, 1, {100000, 0}, 3, 2, {200000, 300000});
    const ViewportPlacement empty = place(scene, 0, 1, {0, 0}, 0, 2, {1, 1});
    const RealBox unit{{{0, 0}}, {{1, 1}}};
    EXPECT_EQ(scene.repetition_bounds(lattice, unit), (RealBox{{{1, 0}}, {{6, 4}}}));
    EXPECT_EQ(scene.repetition_bounds(empty, unit), RealBox{});
    const RealBox world = scene.placement_world_bounds(lattice, ViewportTransform{}, unit);
    // World bounds are wider by 5e-6 on every side, half a database unit.
    EXPECT_EQ(world, (RealBox{{{1 - 5e-6, -5e-6}}, {{6 + 5e-6, 4 + 5e-6}}}));
    EXPECT_EQ(scene.lattice_range_bounds(lattice, ViewportTransform{}, 1, 2, 0, 0, unit),
              (RealBox{{{3, 0}}, {{6, 1}}}));
    std::vector<RealBox> boxes;
    ViewportInstanceWalk walk;
    walk.child_bounds = unit;
    // Columns cover x [1, 2], [3, 4] and [5, 6], rows y [0, 1] and [3, 4]; the window meets just
    // column 1 of row 0.
    walk.window = RealBox{{{2.5, -1}}, {{3.5, 0.5}}};
    walk.box = unit;
    walk.boxes = &boxes;
    scene.visible_instance_boxes(lattice, walk);
    EXPECT_EQ(boxes, (std::vector<RealBox>{RealBox{{{3, 0}}, {{4, 1}}}}));
    EXPECT_TRUE(placement_is_integral_grid(lattice));
    ViewportPlacement sheared = lattice;
    // A whole-number step is not enough: the column step must also run along x. The last case
    // breaks the rule with an origin at half a database unit.
    sheared.column_step[1] = 1.0;
    EXPECT_FALSE(placement_is_integral_grid(sheared));
    sheared = lattice;
    sheared.lattice_origin[0] += 0.5;
    EXPECT_FALSE(placement_is_integral_grid(sheared));
}

TEST(ViewportDirectField, WorkedGrids) {
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(direct_field_grid({0, 0, 2000, 1000}, 4000000, 10, width, height));
    EXPECT_EQ(width, 2000u);
    EXPECT_EQ(height, 1000u);
    // The long side starts from sqrt(9,000,000) = 3,000, too many values for ten planes. 1,549 *
    // 1,549 * 10 = 23,994,010 stays under 24,000,000, while 1,550 would exceed it.
    ASSERT_TRUE(direct_field_grid({0, 0, 5000, 5000}, 9000000, 10, width, height));
    EXPECT_EQ(width, 1549u);
    EXPECT_EQ(height, 1549u);
    ASSERT_TRUE(direct_field_grid({0, 0, 10, 4000}, 10, 1, width, height));
    EXPECT_EQ(width, 3u);  // 1,024 rows (the least long side), 1,024 * 10 / 4,000 = 2.56 columns
    EXPECT_EQ(height, 1024u);
    EXPECT_FALSE(direct_field_grid({0, 0, 10, 10}, 10, 24000001, width, height));
}

// Spans are half-open. With four cells of width 2.5 over [0, 10], the interval [9, 10] lies in
// cell 3 alone and gives {3, 4}. The last case has an extent beyond int64_t.
TEST(ViewportDirectField, CellSpans) {
    EXPECT_EQ(cell_span(0, 10, 0, 10, 4), (std::pair<uint32_t, uint32_t>{0, 4}));
    EXPECT_EQ(cell_span(9, 10, 0, 10, 4), (std::pair<uint32_t, uint32_t>{3, 4}));  // touches the right edge
    EXPECT_EQ(cell_span(5, 5, 0, 10, 2), (std::pair<uint32_t, uint32_t>{1, 1}));   // on a boundary: none
    EXPECT_EQ(cell_span(4, 4, 0, 10, 2), (std::pair<uint32_t, uint32_t>{0, 1}));   // inside a cell
    EXPECT_EQ(cell_span(INT64_MIN, INT64_MAX, INT64_MIN, INT64_MAX, 2560), (std::pair<uint32_t, uint32_t>{0, 2560}));
}

TEST(ViewportDirectField, ThresholdsAndFlatTopCell) {
    // 3T + 2E with T = 200,000 and E = 200,000 is exactly the threshold of 1,000,000 indices.
    ViewportScene scene;
    scene.layers.resize(2);
    std::vector<ViewportBox> records{{0, 0, 100, 100}, {50, 50, 200, 100}};
    add_cell(scene, records);
    scene.geometry_records[1].layer = 1;
    scene.geometry_records[0].triangle_range.count = 200000;
    scene.geometry_records[0].edge_range.count = 200000;
    DirectFieldLayout layout;
    EXPECT_FALSE(scene.direct_field_layout(layout));
    scene.geometry_records[1].edge_range.count = 1;  // 2 more indices
    ASSERT_TRUE(scene.direct_field_layout(layout));
    EXPECT_EQ(layout.plane_layers, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(layout.width, 1024u);  // ceil(sqrt(1,000,002)) = 1,001, raised to 1,024 along x
    EXPECT_EQ(layout.height, 512u);
    scene.compute_direct_field();
    ASSERT_TRUE(scene.direct_field);
    const ViewportDirectField& field = *scene.direct_field;
    const uint64_t plane = uint64_t(field.width) * field.height;
    // Record 0 covers columns [0, 512) and rows [0, 512); record 1 the upper right on plane 1.
    EXPECT_EQ(field.cells[0], 1.0f);
    EXPECT_EQ(field.cells[500 * field.width + 500], 1.0f);
    // Record 0 ends at x = 100 of 200, exactly the boundary at column 512, so that column is not
    // counted.
    EXPECT_EQ(field.cells[511], 1.0f);
    EXPECT_EQ(field.cells[512], 0.0f);
    EXPECT_EQ(field.cells[plane + 400 * field.width + 1000], 1.0f);
    EXPECT_EQ(field.cells[plane + 0], 0.0f);
    // A top cell with a placement gets no field.
    add_cell(scene, {});
    place(scene, 0, 1);
    // Recomputing must also drop the field left from the call above.
    scene.compute_direct_field();
    EXPECT_FALSE(scene.direct_field);
}

// Field values against a direct count: a record covers cell (c, r) when its interval overlaps the
// cell's interval on both axes (exact integers), records counted on their layer's plane.
TEST(ViewportDirectField, CountsMatchADirectCount) {
    std::mt19937_64 rng(velt_test::case_seed(1549));
    velt_test::RandomCases sample(1549);
    for (int trial = 0; trial < 8; ++trial) {
        if (!sample.take()) continue;
        ViewportScene scene;
        scene.layers.resize(3);
        const int64_t width = 1 + int64_t(rng() % 5000000), height = 1 + int64_t(rng() % 5000000);
        const int64_t x0 = int64_t(rng() % 1000) - 500, y0 = int64_t(rng() % 1000) - 500;
        std::vector<ViewportBox> records{{x0, y0, x0 + width, y0 + height}};  // fixes the field extent
        for (int k = 0; k < 30; ++k) {
            const int64_t a = x0 + int64_t(rng() % uint64_t(width)), c = y0 + int64_t(rng() % uint64_t(height));
            // The modulus is at least 1 because a stays below x0 + width, and the right edge
            // reaches x0 + width at most, so record 0 keeps setting the extent.
            records.push_back({a, c, a + 1 + int64_t(rng() % uint64_t(x0 + width - a)),
                               c + 1 + int64_t(rng() % uint64_t(y0 + height - c))});
        }
        add_cell(scene, records);
        for (auto& g : scene.geometry_records) g.layer = rng() % 3;
        scene.geometry_records[0].triangle_range.count = 400000;  // 1,200,000 indices
        scene.compute_direct_field();
        ASSERT_TRUE(scene.direct_field);
        const ViewportDirectField& field = *scene.direct_field;
        const uint64_t w = field.width, h = field.height;
        std::vector<float> expected(field.cells.size(), 0.0f);
        // Both sides are multiplied by n to avoid division. With extent 10 and n = 4, record [9,
        // 10] meets cell 3 (30 < 40 and 40 > 36) but not cell 2 (30 > 36 fails). The strict signs
        // leave out cells that are merely touched.
        auto overlaps = [](int64_t a, int64_t b, int64_t lo, int64_t hi, uint64_t n, uint64_t cell) {
            const __int128 extent = __int128(hi) - lo;
            return __int128(cell) * extent < (__int128(b) - lo) * __int128(n) &&
                   __int128(cell + 1) * extent > (__int128(a) - lo) * __int128(n);
        };
        for (const ViewportGeometry& g : scene.geometry_records) {
            const auto plane = std::find(field.plane_layers.begin(), field.plane_layers.end(), g.layer);
            ASSERT_NE(plane, field.plane_layers.end());
            const uint64_t p = uint64_t(plane - field.plane_layers.begin());
            for (uint64_t r = 0; r < h; ++r) {
                if (!overlaps(g.bounds.min[1], g.bounds.max[1], field.bounds.min[1], field.bounds.max[1], h, r)) continue;
                for (uint64_t c = 0; c < w; ++c)
                    if (overlaps(g.bounds.min[0], g.bounds.max[0], field.bounds.min[0], field.bounds.max[0], w, c))
                        expected[p * w * h + r * w + c] += 1.0f;
            }
        }
        // Exact comparison works because counts of at most 31 records are whole numbers a float
        // holds exactly.
        ASSERT_EQ(field.cells, expected) << trial;
    }
}

}  // namespace test_placement_transforms
