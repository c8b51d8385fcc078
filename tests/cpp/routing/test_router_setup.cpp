/*
 * Checks what make_router builds from a RouterSettings: either a router with its stamps, step and
 * clearance tables, crossing passages and halo radii, or an error that ends the set-up early. The
 * tests build components from ports and polygons, put them in the settings, call make_router with
 * a fresh ErrorHandler, and then read the handler and the router's fields. Component checks come
 * before the halo radii take effect, so a refused component leaves the spacing radius at 0. Where
 * a test leaves grid_size alone a cell is 100 units, so a length of 500 is 5 cells.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "routing_test_support.h"

namespace test_router_setup {

using namespace velt;
using namespace routing_test;

namespace {

// The angles are the ports' input directions. A good 90° bend needs them axis-aligned and
// orthogonal, a good 45° bend needs them 135° apart, so the caller picks d0 and d1 to meet or
// break one rule. A third port breaks the port count, which is reported even when the angles are
// fine.
std::shared_ptr<Component> two_port(double d0, double d1, int ports = 2) {
    auto c = component("b");
    add_port(*c, "A", {0, 0}, d0);
    add_port(*c, "B", {500, 500}, d1);
    if (ports > 2) add_port(*c, "C", {900, 0}, 0);
    return c;
}

// The names p1 to p4 follow the argument order, not the geometry, so w, e, s and n are just the
// places the caller intends. The set-up sorts the ports by direction and position itself.
std::shared_ptr<Component> four_port(IntVec2 w, double dw, IntVec2 e, double de, IntVec2 s, double ds, IntVec2 n,
                                     double dn, int extra = 0) {
    auto c = component("x");
    add_port(*c, "p1", w, dw);
    add_port(*c, "p2", e, de);
    add_port(*c, "p3", s, ds);
    add_port(*c, "p4", n, dn);
    if (extra) add_port(*c, "p5", {0, 0}, 0);
    return c;
}

}  // namespace

// The cases for a faulty 45° bend or crossing carry a good 90° bend, because a missing one is an
// error of its own and would take the place of the message under test.
TEST(RouterSetup, ErrorsEndTheSetUpInOrder) {
    FineGrid fine;
    struct Case {
        const char* what;
        std::shared_ptr<Component> bend90, bend45, crossing;
        std::string message;
    };
    const auto good = bend90(500);
    const auto good_crossing = crossing(500);
    // The angle rules narrow step by step: 0 and 30 fail the 45° alignment, 0 and 45 pass it but
    // are not both on an axis, 0 and 180 pass both but are parallel. Among the crossings, "one
    // vertical moved" has its top port at x = 1 against x = 0 at the bottom, and "unequal arms"
    // pairs horizontal arms of 5 with vertical arms of 4.
    const Case cases[] = {
        {"no bend", nullptr, nullptr, nullptr, "90° bend must be provided."},
        {"three ports", two_port(0, 270, 3), nullptr, nullptr, "90° bend is expected to have 2 waveguide ports."},
        {"45 three ports", good, two_port(0, 225, 3), nullptr, "45° bend is expected to have 2 waveguide ports."},
        {"30 degrees", two_port(0, 30), nullptr, nullptr, "Bend ports bend must be axis- or 45° aligned."},
        {"90 with 45", two_port(0, 45), nullptr, nullptr, "Ports in 90° bend must be axis-aligned."},
        {"90 parallel", two_port(0, 180), nullptr, nullptr, "Ports in 90° bend must have orthogonal directions."},
        {"45 with 90", good, two_port(0, 90), nullptr, "Ports in 45° bend must have relative input directions of 135°."},
        {"crossing ports", good, nullptr, two_port(0, 90), "Crossing is expected to have 4 waveguide ports."},
        {"crossing 45", good, nullptr,
         four_port({-5, 0}, 0, {5, 0}, 180, {0, -5}, 45, {0, 5}, 45), "Crossing ports must be axis-aligned."},
        {"three horizontal", good, nullptr,
         four_port({-5, 0}, 0, {5, 0}, 180, {0, -5}, 0, {0, 5}, 270),
         "Crossing must have 2 horizontal and 2 vertical ports."},
        {"one vertical moved", good, nullptr,
         four_port({-5, 0}, 0, {5, 0}, 180, {0, -5}, 90, {1, 5}, 270),
         "Crossing must have symmetrically placed ports around the center."},
        {"unequal arms", good, nullptr,
         four_port({-5, 0}, 0, {5, 0}, 180, {0, -4}, 90, {0, 4}, 270),
         "Crossing must have symmetrically placed ports around the center."},
    };
    for (const Case& c : cases) {
        RouterSettings s;
        s.bend90 = c.bend90;
        s.bend45 = c.bend45;
        s.crossing = c.crossing;
        // With a spacing cost and a radius of 3 a completed set-up would put a spacing radius of 3
        // into effect, so the 0 expected below can only come from stopping before that step.
        s.crossing_halo_cost = 1.0;
        s.spacing_halo_cost = 1.0;
        s.spacing_halo_radius = 3;
        ErrorHandler error;
        auto router = make_router(s, error);
        EXPECT_EQ(error.level, ErrorHandler::Error) << c.what;
        EXPECT_EQ(error.message, c.message) << c.what;
        // Later steps did not run.
        EXPECT_EQ(router->spacing_radius_in_effect, 0) << c.what;
    }
    (void)good_crossing;
}

TEST(RouterSetup, FieldsTablesAndHalos) {
    FineGrid fine;
    RouterSettings s;
    s.bend90 = bend90(500);
    s.spacing_halo_radius = 4;
    // A negative offset is taken as 0, which gives the narrowest clearance bands checked further
    // down.
    s.collision_offset = -30;
    s.crossing_halo_cost = 5.0;  // no crossing: the crossing radius stays 0
    ErrorHandler error;
    auto router = make_router(s, error);
    ASSERT_FALSE(error.failed()) << error.message;
    EXPECT_FALSE(router->diagonal_allowed);
    EXPECT_EQ(router->collision_offset, 0);
    EXPECT_EQ(router->bend_size, 500);
    EXPECT_EQ(router->bend45_stamp.width, 0);
    EXPECT_TRUE(router->bend45_stamp.core_cells.empty());
    EXPECT_EQ(router->bend45_stamp.cost, 0.0);
    EXPECT_EQ(router->crossing_stamp.width, 0);
    EXPECT_TRUE(router->crossing_passages[0].cells.empty());
    // No spacing cost: no spacing halo, whatever the radius.
    EXPECT_EQ(router->spacing_radius_in_effect, 0);
    EXPECT_EQ(router->crossing_radius_in_effect, 0);
    // The 500-unit bend spans 5 cell steps, and with both end cells counted that is a width of 6
    // cells, so the extent is 600 units and not 500.
    EXPECT_EQ(router->bend_extent(), 100 * 6);
    EXPECT_EQ(router->crossing_extent(), 0);

    // Offset 0: an axis band is the step cell, a diagonal one the step cell and its neighbours.
    for (int32_t d = 0; d < 360; d += 45) {
        const CellFootprint& step = router->step_table[size_t(d / 45)];
        EXPECT_EQ(step.cells, std::vector<Cell>{direction_step(d)});
        EXPECT_EQ(step.exit_offset, direction_step(d));
        EXPECT_EQ(router->clearance_table[size_t(d / 45)].cells.size(), is_diagonal(d) ? 5u : 1u);
    }
    // The four cells after (1, 1) are its edge neighbours. A step from (0, 0) to (1, 1) slips
    // between (1, 0) and (0, 1), so a band of the step cell alone would miss a block on either
    // side of that corner.
    EXPECT_EQ(router->clearance_table[1].cells, (std::vector<Cell>{{1, 1}, {0, 1}, {1, 2}, {2, 1}, {1, 0}}));

    s.spacing_halo_cost = 1.0;
    s.collision_offset = 250;
    ErrorHandler error2;
    auto wide = make_router(s, error2);
    ASSERT_FALSE(error2.failed()) << error2.message;
    EXPECT_EQ(wide->spacing_radius_in_effect, 4);
    const CellFootprint& axis = wide->clearance_table[0];
    // An offset of 250 on a grid of 100 reaches 3 cells to each side of the step cell (1, 0), 7 in
    // all. The order is part of the expectation: cells run from the right of the travel direction
    // to its left, here from y = -3 to y = 3.
    EXPECT_EQ(axis.cells, (std::vector<Cell>{{1, -3}, {1, -2}, {1, -1}, {1, 0}, {1, 1}, {1, 2}, {1, 3}}));
    EXPECT_EQ(axis.min_cell, (Cell{1, -3}));
    EXPECT_EQ(axis.max_cell, (Cell{1, 3}));
    const CellFootprint& diagonal = wide->clearance_table[1];
    // Cells along the anti-diagonal are about 141 units apart, so 250 units take 2 of them on each
    // side of (1, 1), 5 in all. The four edge neighbours of (1, 1) follow, as they do with offset
    // 0.
    EXPECT_EQ(diagonal.cells, (std::vector<Cell>{{3, -1}, {2, 0}, {1, 1}, {0, 2}, {-1, 3}, {0, 1}, {1, 2}, {2, 1}, {1, 0}}));
    // Heading along 90° the right-hand side is +x, so this band starts at x = 3.
    EXPECT_EQ(wide->clearance_table[2].cells.front(), (Cell{3, 1}));
}

// The port names come out in the order left, right, bottom, top, found from the positions: c, a,
// d, b. Code that relied on name order would give a, b, c, d.
TEST(RouterSetup, CrossingNamesOriginAndPassages) {
    FineGrid fine;
    // Names chosen so that name order differs from position order.
    auto c = component("x");
    add_port(*c, "a", {600, 200}, 180);  // right
    add_port(*c, "b", {100, 700}, 270);  // top
    add_port(*c, "c", {-400, 200}, 0);   // left
    add_port(*c, "d", {100, -300}, 90);  // bottom
    add_polygon(*c, {{-400, 180}, {600, 180}, {600, 220}, {-400, 220}});
    add_polygon(*c, {{80, -300}, {120, -300}, {120, 700}, {80, 700}});
    RouterSettings s;
    s.bend90 = bend90(500);
    s.crossing = c;
    s.crossing_halo_cost = 1.0;
    ErrorHandler error;
    auto router = make_router(s, error);
    ASSERT_FALSE(error.failed()) << error.message;
    EXPECT_EQ(router->crossing_port_names, (std::array<std::string, 4>{"c", "a", "d", "b"}));
    // The arms run over x from -400 to 600 and y from -300 to 700, so the centre is (100, 200).
    // The origin shifts that point to (0, 0), which puts the ports 5 cells out on each axis.
    EXPECT_EQ(router->crossing_stamp.reference.origin, (IntVec2{-100, -200}));
    EXPECT_EQ(router->crossing_stamp.port_cells,
              (std::array<Cell, 4>{Cell{-5, 0}, Cell{5, 0}, Cell{0, -5}, Cell{0, 5}}));
    // The stamp covers cells -5 to 5, which is 11 with both ends. The same count appears as the
    // crossing halo radius and, times 100 units, as the extent.
    EXPECT_EQ(router->crossing_radius_in_effect, 11);
    EXPECT_EQ(router->crossing_extent(), 1100);

    // Passages are indexed by heading in quarter turns: east, north, west, south. Going east
    // enters at cell -5 and leaves at 5, a delta of 10 with the centre 5 cells in. The guide being
    // crossed is vertical, class 2, and the mask holds that class as a bit: 1 << 2 = 4.
    const CrossingPassage& east = router->crossing_passages[0];
    EXPECT_EQ(east.delta, (Cell{10, 0}));
    EXPECT_EQ(east.centre_offset, (Cell{5, 0}));
    EXPECT_EQ(east.crossed_class, 2);
    EXPECT_EQ(east.crossed_mask, 4);
    EXPECT_EQ(east.line.cells.size(), 10u);
    const CrossingPassage& north = router->crossing_passages[1];
    EXPECT_EQ(north.delta, (Cell{0, 10}));
    EXPECT_EQ(north.crossed_class, 0);
    EXPECT_EQ(north.crossed_mask, 1);
    EXPECT_EQ(router->crossing_passages[2].delta, (Cell{-10, 0}));
    EXPECT_EQ(router->crossing_passages[3].delta, (Cell{0, -10}));
    for (size_t p = 0; p < 4; ++p) {
        const CrossingPassage& passage = router->crossing_passages[p];
        ASSERT_EQ(passage.cells.size(), router->crossing_stamp.core_cells.size());
        for (size_t i = 0; i < passage.cells.size(); ++i) {
            const Cell stamp_cell = router->crossing_stamp.core_cells[i];
            // For east and west (even p) the crossed guide lies on the stamp column x = 0, for
            // north and south on the row y = 0. Cells off that line must have mask 0, so that no
            // other guide may be crossed there.
            const bool centre = stamp_cell[p % 2 == 0 ? 0 : 1] == 0;
            EXPECT_EQ(passage.on_centre_line[i], centre);
            EXPECT_EQ(passage.cell_masks[i], centre ? passage.crossed_mask : 0);
            EXPECT_EQ(passage.cells[i][0], stamp_cell[0] + passage.centre_offset[0]);
        }
    }
}

// On equal coordinates the later name takes the left and the bottom place. The horizontal pair p1,
// p2 therefore becomes p2, p1 and the vertical pair p3, p4 becomes p4, p3, which keeps the result
// deterministic.
TEST(RouterSetup, CrossingTiesPickTheLaterName) {
    FineGrid fine;
    // Degenerate arms of length 0: every coordinate ties.
    auto c = four_port({0, 0}, 0, {0, 0}, 180, {0, 0}, 90, {0, 0}, 270);
    RouterSettings s;
    s.bend90 = bend90(500);
    s.crossing = c;
    ErrorHandler error;
    auto router = make_router(s, error);
    ASSERT_FALSE(error.failed()) << error.message;
    EXPECT_EQ(router->crossing_port_names, (std::array<std::string, 4>{"p2", "p1", "p4", "p3"}));
}

// Missing collision polygons give a warning and not an error, so the router is still built. The
// warnings list collects one text per component in the order 90° bend, 45° bend, crossing, while
// message keeps the first.
TEST(RouterSetup, MissingPolygonsWarnOncePerKindAndGoOn) {
    FineGrid fine;
    RouterSettings s;
    s.bend90 = bend90(500);
    s.bend45 = bend45(500);
    s.crossing = crossing(500);
    s.collision_layers = {{7, 0}};
    ErrorHandler error;
    auto router = make_router(s, error);
    ASSERT_EQ(error.level, ErrorHandler::Warning);
    const std::string tail =
        " contains no polygons in the provided 'collision_layers'. Collisions cannot be calculated for this route "
        "section.";
    EXPECT_EQ(error.warnings, (std::vector<std::string>{"90° bend" + tail, "45° bend" + tail, "Crossing" + tail}));
    EXPECT_EQ(error.message, "90° bend" + tail);
    // Port cells only.
    EXPECT_EQ(router->bend90_stamp.core_cells, (std::vector<Cell>{{-5, 0}, {0, 5}}));

    // With no collision layers every layer counts and nothing is said.
    s.collision_layers.clear();
    ErrorHandler quiet;
    auto all = make_router(s, quiet);
    EXPECT_EQ(quiet.level, ErrorHandler::None);
    EXPECT_GT(all->bend90_stamp.core_cells.size(), 2u);
}

TEST(RouterSetup, ZeroGridIsRefused) {
    RouterSettings s;
    s.bend90 = bend90(500);
    s.grid_size = 0;
    ErrorHandler error;
    auto router = make_router(s, error);
    EXPECT_EQ(error.message, "Routing grid size must be positive.");
}

// The widest accepted band reaches 2^14 = 16384 cells to each side, or 1638400 units here, and
// holds 2 * 16384 + 1 = 32769 cells. A single unit more is refused and leaves the clearance table
// empty.
TEST(RouterSetup, CollisionOffsetBeyondAnyRasterIsRefused) {
    FineGrid fine;
    struct Case {
        int64_t offset;
        bool refused;
    };
    // The bend has no polygon on the collision layer, so only the band itself is at stake.
    const Case cases[] = {{int64_t(100) << 14, false}, {(int64_t(100) << 14) + 1, true}, {10000000000, true}};
    for (const Case& c : cases) {
        RouterSettings s;
        s.bend90 = bend90(500);
        s.collision_layers = {{9, 9}};
        s.collision_offset = c.offset;
        ErrorHandler error;
        auto router = make_router(s, error);
        // The level is compared with Error because the bend has no collision polygon, so an
        // accepted offset still leaves a warning behind.
        EXPECT_EQ(error.level == ErrorHandler::Error, c.refused) << c.offset;
        if (c.refused) {
            EXPECT_EQ(error.message, "Collision offset exceeds the routing grid capacity.");
            EXPECT_TRUE(router->clearance_table[0].cells.empty());
        } else {
            EXPECT_EQ(router->clearance_table[0].cells.size(), size_t(2 * (1 << 14) + 1));
        }
    }
}

TEST(RouterSetup, StampsBeyondThePackableRangeAreRefused) {
    FineGrid fine;
    // On this grid 10^15 units are 10^13 cells, more than a 32-bit cell number holds, so the range
    // has to be checked before the value is narrowed.
    const int64_t far = 1000000000000000;
    // The edge of the packable range: 2^29 - 1 cells of 100 units.
    const int64_t edge = 100 * ((int64_t(1) << 29) - 1);
    struct Case {
        const char* what;
        std::shared_ptr<Component> bend90, bend45, crossing;
        std::vector<Layer> layers;
        std::string message;
    };
    // With layer {9, 9} the stamps hold port cells alone, so the range rule must cover ports as
    // well as polygons. Near the limit, edge + 200 gives arms of 2^29 + 1 cells, which is too far,
    // and edge - 100 gives arms of 2^29 - 2, which fits.
    const Case cases[] = {
        {"far bend", bend90(far), nullptr, nullptr, {}, "90° bend exceeds packed routing-state key range."},
        {"far bend without polygons", bend90(far), nullptr, nullptr, {{9, 9}},
         "90° bend exceeds packed routing-state key range."},
        {"far 45° bend", bend90(500), bend45(far), nullptr, {{9, 9}},
         "45° bend exceeds packed routing-state key range."},
        {"far crossing", bend90(500), nullptr, crossing(far), {{9, 9}},
         "Crossing exceeds packed routing-state key range."},
        {"just past the edge", bend90(edge + 200), nullptr, nullptr, {{9, 9}},
         "90° bend exceeds packed routing-state key range."},
        {"on the edge", bend90(edge - 100), nullptr, nullptr, {{9, 9}}, ""},
    };
    for (const Case& c : cases) {
        RouterSettings s;
        s.bend90 = c.bend90;
        s.bend45 = c.bend45;
        s.crossing = c.crossing;
        s.collision_layers = c.layers;
        ErrorHandler error;
        auto router = make_router(s, error);
        EXPECT_EQ(error.level == ErrorHandler::Error, !c.message.empty()) << c.what;
        if (!c.message.empty()) {
            EXPECT_EQ(error.message, c.message) << c.what;
        }
    }
}

// At 10 units per cell the block has 1100 * 1100 = 1.21 million core cells. Its coordinates are
// far inside the packable range, so it is the number of cells that gets it refused, and the stamp
// stays empty instead of partly filled.
TEST(RouterSetup, StampsCoveringTooManyCellsAreRefused) {
    FineGrid fine;
    // A solid bend 1100 cells on a side: some 2.4 million core and clearance cells.
    auto c = component("block");
    add_port(*c, "P0", {0, 0}, 0);
    add_port(*c, "P1", {11000, 11000}, 270);
    add_polygon(*c, {{0, 0}, {11000, 0}, {11000, 11000}, {0, 11000}});
    RouterSettings s;
    s.bend90 = c;
    s.grid_size = 10;
    ErrorHandler error;
    auto router = make_router(s, error);
    EXPECT_EQ(error.level, ErrorHandler::Error);
    EXPECT_EQ(error.message, "90° bend covers too many routing grid cells.");
    EXPECT_TRUE(router->bend90_stamp.core_cells.empty());
}

TEST(RouterSetup, ExtentsAndDistancesSaturate) {
    FineGrid fine;
    RouterSettings s;
    s.bend90 = bend90(500);
    s.grid_size = 4000000000000000000;
    ErrorHandler error;
    auto router = make_router(s, error);
    ASSERT_FALSE(error.failed()) << error.message;
    // Three cells of 4 * 10^18 units make 1.2 * 10^19, beyond the int64 limit of about 9.22 *
    // 10^18, so the result sticks at the limit of its sign. Two cells make 8 * 10^18 and must come
    // out exact.
    EXPECT_EQ(router->to_dbu(3), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(router->to_dbu(-3), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(router->to_dbu(-2), -8000000000000000000);
    // A 500-unit bend is tiny against a cell of this size, so the width is set by hand to bring
    // the extent past the limit.
    router->bend90_stamp.width = 3;
    EXPECT_EQ(router->bend_extent(), std::numeric_limits<int64_t>::max());
}

}  // namespace test_router_setup
