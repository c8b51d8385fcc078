/*
 * Checks how polygons are nested into a RingTree, how two trees are joined into solids with sloped
 * or vertical walls, and how one tree is extruded. A tree reduces its nesting to a signature;
 * lofting takes two trees with equal signatures plus the triangulation of each, which becomes the
 * bottom and top caps. The resulting meshes go through check_closed_outward, which judges topology
 * and orientation without knowing the expected triangles.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/config.h"
#include "geometry/polygon_offset.h"
#include "geometry/ring_tree.h"
#include "solid/ring_loft.h"

namespace test_ring_tree {

using velt::Polygon;
using velt::Ring;
using velt::RingTree;

namespace {

// The corners run counter-clockwise with y pointing up, as exteriors need. The reversed form is
// used for holes and starts at the upper left corner instead of the lower left.
Ring square(int64_t x0, int64_t y0, int64_t side, bool clockwise = false) {
    Ring r{{{x0, y0}}, {{x0 + side, y0}}, {{x0 + side, y0 + side}}, {{x0, y0 + side}}};
    if (clockwise) std::reverse(r.begin(), r.end());
    return r;
}

// Closed and outward: every directed edge appears once and its reverse once; positive volume.
void check_closed_outward(const velt::Polyhedron& solid) {
    // Keys are directed edges. In a closed, consistently wound mesh two neighbouring triangles run
    // along their common edge in opposite directions, so (a, b) and (b, a) each occur once.
    std::map<std::pair<uint64_t, uint64_t>, int> edges;
    __int128 volume6 = 0;
    for (const auto& t : solid.triangles) {
        for (int i = 0; i < 3; ++i) edges[{t[i], t[(i + 1) % 3]}]++;
        const auto &a = solid.vertices[t[0]], &b = solid.vertices[t[1]], &c = solid.vertices[t[2]];
        // Adds a · (b × c), six times the signed volume of the tetrahedron between the origin and
        // the triangle. For a closed mesh the sum does not depend on the origin and is positive
        // when triangles wind outward. Products of three coordinates can exceed 64 bits, hence
        // __int128.
        volume6 += __int128(a[0]) * (__int128(b[1]) * c[2] - __int128(b[2]) * c[1]) -
                   __int128(a[1]) * (__int128(b[0]) * c[2] - __int128(b[2]) * c[0]) +
                   __int128(a[2]) * (__int128(b[0]) * c[1] - __int128(b[1]) * c[0]);
    }
    for (const auto& [edge, count] : edges) {
        EXPECT_EQ(count, 1);
        EXPECT_EQ(edges.count({edge.second, edge.first}), 1u);
    }
    EXPECT_GT(volume6, 0);
}

}  // namespace

TEST(RingTree, SignaturesAndOrder) {
    RingTree two({Polygon(square(5000, 0, 1000)), Polygon(square(0, 0, 1000))});
    // The list starts with 0 for the root. An exterior directly below it gives 2, a hole in that
    // exterior 3 and an island in that hole 4, so two separate squares read 0, 2, 2.
    EXPECT_EQ(two.signature, (std::vector<int32_t>{0, 2, 2}));
    // The square at x = 5000 was passed first, yet the one at x = 0 leads: children are ordered by
    // the tree, not by the input.
    EXPECT_EQ(two.children.front().points[0][0], 0);

    const Polygon container(square(0, 0, 10000), {square(2000, 2000, 6000, true)});
    const Polygon island(square(4000, 4000, 2000));
    for (const auto& input : {std::vector<Polygon>{container, island}, std::vector<Polygon>{island, container}}) {
        RingTree tree(input);
        EXPECT_EQ(tree.signature, (std::vector<int32_t>{0, 2, 3, 4}));
        // One triangulation per polygon with its holes: the container with its hole, and the
        // island.
        EXPECT_EQ(tree.triangulate()->size(), 2u);
    }
    // Non-convex island: the sign tells.
    const Polygon l_shape({{{4000, 4000}}, {{6000, 4000}}, {{6000, 5000}}, {{5000, 5000}}, {{5000, 6000}}, {{4000, 6000}}});
    // The inner corner at (5000, 5000) makes the island non-convex, so its entry is -4 where the
    // square island had 4. Signatures thus tell shapes apart as well as nesting.
    EXPECT_EQ(RingTree({container, l_shape}).signature, (std::vector<int32_t>{0, 2, 3, -4}));
}

TEST(RingTree, ClockwiseExteriorsLeftOutAndOverlapsStayFinite) {
    Polygon clockwise(square(0, 0, 1000));
    // Reversed on the finished object, so the tree really receives a clockwise exterior.
    std::reverse(clockwise.vertices.begin(), clockwise.vertices.end());
    EXPECT_EQ(RingTree({clockwise}).signature, (std::vector<int32_t>{0}));
    // Hole of either orientation is kept.
    EXPECT_EQ(RingTree({Polygon(square(0, 0, 10000), {square(2000, 2000, 1000)})}).signature,
              (std::vector<int32_t>{0, 2, 3}));
    // Coincident polygons: the second finds the first inside it but in none of its holes.
    RingTree same({Polygon(square(0, 0, 1000)), Polygon(square(0, 0, 1000))});
    // Neither square is placed below the other; both stay at the exterior level.
    EXPECT_EQ(same.signature, (std::vector<int32_t>{0, 2, 2}));
}

TEST(Loft, AngledAndVerticalWalls) {
    RingTree bottom({Polygon(square(0, 0, 10000))});
    RingTree top({Polygon(square(2000, 2000, 6000))});
    auto tb = bottom.triangulate(), tt = top.triangulate();
    // The last three arguments are the lower z, the upper z and the sideways shift of the walls.
    // Here the top outline lies 2000 inside the bottom one, hence -2000.
    auto angled = velt::loft_ring_trees(bottom, top, *tb, *tt, 0, 5000, -2000);
    ASSERT_EQ(angled.size(), 1u);
    EXPECT_EQ(angled[0]->vertices.size(), 8u);
    // Two triangles for each cap and two for each of the four walls: 2 + 2 + 8 = 12. The 8
    // vertices show that caps and walls share their corners.
    EXPECT_EQ(angled[0]->triangles.size(), 12u);
    check_closed_outward(*angled[0]);
    auto grown = velt::loft_ring_trees(top, bottom, *tt, *tb, 0, 5000, 2000);
    ASSERT_EQ(grown.size(), 1u);
    check_closed_outward(*grown[0]);

    // The same tree serves as bottom and top, and a shift of 0 asks for vertical walls.
    auto vertical = velt::loft_ring_trees(bottom, bottom, *tb, *tb, 0, 5000, 0);
    ASSERT_EQ(vertical.size(), 1u);
    EXPECT_EQ(vertical[0]->vertices.size(), 8u);
    EXPECT_EQ(vertical[0]->triangles.size(), 12u);
    check_closed_outward(*vertical[0]);
}

TEST(Loft, WithHoleAndFailures) {
    RingTree bottom({Polygon(square(0, 0, 10000), {square(3000, 3000, 4000, true)})});
    // Shrinking the material by 1000 moves the exterior inward, from 10000 to 8000 wide, and the
    // hole outward, from 4000 to 6000 wide.
    RingTree top({Polygon(square(1000, 1000, 8000), {square(2000, 2000, 6000, true)})});
    auto tb = bottom.triangulate(), tt = top.triangulate();
    auto solids = velt::loft_ring_trees(bottom, top, *tb, *tt, 0, 1000, -1000);
    ASSERT_EQ(solids.size(), 1u);
    check_closed_outward(*solids[0]);
    // Equal z values leave no height, so no solid is made.
    EXPECT_TRUE(velt::loft_ring_trees(bottom, top, *tb, *tt, 7, 7, -1000).empty());
    RingTree two({Polygon(square(0, 0, 1000)), Polygon(square(5000, 0, 1000))});
    // The signatures 0, 2, 3 and 0, 2, 2 have the same length but different nesting, so the loft
    // must compare entries and not just counts.
    EXPECT_TRUE(velt::loft_ring_trees(bottom, two, *tb, *two.triangulate(), 0, 1000, -1000).empty());
    RingTree plain({Polygon(square(1000, 1000, 8000))});
    EXPECT_TRUE(velt::loft_ring_trees(bottom, plain, *tb, *plain.triangulate(), 0, 1000, -1000).empty());
}

TEST(Loft, OffsetOutlinesWithRoundJoinsCloseWithoutFlatWalls) {
    // An L-shaped polygon with a hole and a small tab, offset by both signs with finely divided
    // round joins: the outlines have different vertex counts, and where the shrunk outline loses
    // the tab the wall region holds triangles with all three corners on one loop, which the walls
    // turn into fans joining both loops.
    const int64_t tolerance = velt::config.tolerance;
    velt::config.tolerance = 20;
    const Polygon shape({{{0, 0}}, {{40000, 0}}, {{40000, 15000}}, {{15000, 15000}}, {{15000, 40000}}, {{8500, 40000}},
                         {{8500, 42500}}, {{6000, 42500}}, {{6000, 40000}}, {{0, 40000}}},
                        {square(24000, 4500, 6000, true)});
    // The tab is 2500 wide, so moving both its sides in by 1500 removes it. The hole is 6000 wide
    // and keeps 1000 at +2500, and at -1500 it still lies inside the arm, so the nesting stays the
    // same for the three distances.
    for (int64_t d : {int64_t(-1500), int64_t(1500), int64_t(2500)}) {
        velt::ErrorHandler error;
        const std::vector<Polygon> moved = velt::offset({shape}, d, true, error);
        ASSERT_EQ(error.level, 0);
        RingTree bottom({shape}), top(moved);
        ASSERT_EQ(bottom.signature, top.signature) << d;
        auto tb = bottom.triangulate(), tt = top.triangulate();
        auto solids = velt::loft_ring_trees(bottom, top, *tb, *tt, 0, 3000, d);
        ASSERT_EQ(solids.size(), 1u) << d;
        check_closed_outward(*solids[0]);
        // Cap triangles come first in the solid's list and are flat by nature; the loop below
        // starts behind them to look at the walls alone. This relies on loft_ring_trees keeping
        // that order.
        const size_t caps = (*tb)[0].triangles.size() + (*tt)[0].triangles.size();
        const auto& s = *solids[0];
        for (size_t k = caps; k < s.triangles.size(); ++k) {
            const auto& t = s.triangles[k];
            const int64_t z0 = s.vertices[t[0]][2], z1 = s.vertices[t[1]][2], z2 = s.vertices[t[2]][2];
            EXPECT_FALSE(z0 == z1 && z1 == z2) << "flat wall triangle " << k << " for d " << d;
        }
    }
    velt::config.tolerance = tolerance;
}

TEST(RingTreeWalk, IslandsFirstWithSnappedFaces) {
    // A square with a hole holding an island; coordinates off the grid of 100 snap to the
    // nearest multiple, halves toward +infinity.
    Ring outer{{{-50, 0}}, {{10000, 0}}, {{10000, 10049}}, {{0, 10050}}};
    Polygon holed(outer, {square(2000, 2000, 6000, true)});
    Polygon island(square(4000, 4000, 2000));
    RingTree tree({holed, island});
    auto medium = std::make_shared<velt::Medium>();
    std::vector<std::shared_ptr<velt::Structure3D>> out;
    // Solids are appended to out, one per polygon, with the island ahead of the polygon that
    // surrounds it.
    velt::extrude_ring_tree(tree, {0, 5000}, {0, 300}, 2, medium, out);
    ASSERT_EQ(out.size(), 2u);
    auto first = std::dynamic_pointer_cast<velt::Extruded>(out[0]);
    auto second = std::dynamic_pointer_cast<velt::Extruded>(out[1]);
    ASSERT_TRUE(first && second);
    auto first_face = std::dynamic_pointer_cast<Polygon>(first->face);
    auto second_face = std::dynamic_pointer_cast<Polygon>(second->face);
    ASSERT_TRUE(first_face && second_face);
    EXPECT_EQ(first_face->vertices, square(4000, 4000, 2000));
    EXPECT_TRUE(first_face->holes.empty());
    Ring snapped{{{0, 0}}, {{10000, 0}}, {{10000, 10000}}, {{0, 10100}}};
    // In units of the grid, -0.5 goes up to 0, 100.49 goes down to 100 and 100.5 goes up to 101,
    // which gives 10100.
    EXPECT_EQ(second_face->vertices, snapped);
    ASSERT_EQ(second_face->holes.size(), 1u);
    EXPECT_EQ(second_face->holes[0].size(), 4u);
    for (const auto& solid : {first, second}) {
        // Compares pointers: both solids must share the medium passed in, not hold copies of it.
        EXPECT_EQ(solid->medium, medium);
        EXPECT_EQ(solid->limits, (std::array<int64_t, 2>{0, 5000}));
        EXPECT_EQ(solid->dilations, (std::array<int64_t, 2>{0, 300}));
        EXPECT_EQ(solid->axis, 2);
        EXPECT_EQ(solid->type_tag, velt::ExtrudedTag);
    }
}

TEST(RingTreeWalk, LoftedSolidsCarryTheMedium) {
    Polygon block(square(0, 0, 10000));
    RingTree bottom({block});
    auto medium = std::make_shared<velt::Medium>();
    // Both triangulations are temporaries, which live until the full call has finished.
    auto solids = velt::loft_ring_trees(bottom, bottom, *bottom.triangulate(), *bottom.triangulate(), 0, 500, 0,
                                        medium);
    ASSERT_EQ(solids.size(), 1u);
    EXPECT_EQ(solids[0]->medium, medium);
    EXPECT_EQ(solids[0]->type_tag, velt::PolyhedronTag);
    check_closed_outward(*solids[0]);
}

}  // namespace test_ring_tree
