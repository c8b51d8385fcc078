/*
 * Checks how a routing bend is turned into a stamp of grid cells that a router can place. The
 * first tests call orient_bend on bends made of ports alone and look up the placed ports through
 * the returned names. The later ones mostly let make_router build the stamps from settings, then
 * compare port cells, cost, cell lists and the footprints derived per direction and turn. The
 * expected numbers put cell centres 100 units apart, so coordinate 500 is cell 5. Each test holds
 * a FineGrid while it builds components and routers.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "geometry/primitives.h"
#include "routing_test_support.h"

namespace test_component_stamps {

using namespace velt;
using namespace routing_test;

// The reference's placed ports of that name, with a check that placing them reported nothing.
std::vector<Port> placed_ports_of(const Reference& r, const std::string& name) {
    ErrorHandler error;
    std::vector<Port> ports = r.get_ports(name, error);
    // A non-fatal check: the ports are still returned after a reported error, and the calling test
    // goes on.
    EXPECT_EQ(error.level, ErrorHandler::None) << error.message;
    return ports;
}

namespace {

// Adds ports and no geometry, which is all the orientation tests need. Directions point into the
// component: a port at the origin with direction 0 is entered travelling along +x, and its partner
// at (r, r) with 270 is entered travelling down.
std::shared_ptr<Component> bend_with_ports(IntVec2 a, double da, IntVec2 b, double db, const std::string& na = "P0",
                                           const std::string& nb = "P1") {
    auto c = component("b");
    add_port(*c, na, a, da);
    add_port(*c, nb, b, db);
    return c;
}

}  // namespace

// Whatever way the bend was drawn, port 0 must end at (-r, 0) facing 0 and port 1 at (0, r) facing
// 270. Reflection across the x axis comes before rotation. For "right turn", (500, -500) facing 90
// reflects to (500, 500) facing 270, no rotation is needed, and a shift by (-500, 0) finishes it.
// In "names reversed" the port "a" stays port 0, although swapping the two would need no
// reflection.
TEST(ComponentStamps, BendsTurnToTheCanonicalOrientation) {
    FineGrid fine;
    const int64_t r = 500;
    struct Case {
        const char* what;
        std::shared_ptr<Component> bend;
        bool reflected;
        double rotation;
    };
    const Case cases[] = {
        {"canonical", bend_with_ports({0, 0}, 0, {r, r}, 270), false, 0},
        {"entered upward", bend_with_ports({0, 0}, 90, {-r, r}, 0), false, -90},
        {"right turn", bend_with_ports({0, 0}, 0, {r, -r}, 90), true, 0},
        {"names reversed", bend_with_ports({r, r}, 270, {0, 0}, 0, "a", "b"), true, 270},
        {"shifted", bend_with_ports({1000, 3000}, 180, {1000 - r, 3000 - r}, 90), false, -180},
    };
    for (const Case& c : cases) {
        auto router = plain_router();
        Reference reference(c.bend);
        std::string names[2];
        ErrorHandler error;
        // Fills names with the port order used by the lookups below, so a failure has to end the
        // test here.
        ASSERT_TRUE(router->orient_bend(reference, names, true, error)) << c.what << error.message;
        EXPECT_EQ(reference.x_reflection, c.reflected) << c.what;
        // Compared exactly, not modulo 360. The expected value is minus port 0's direction without
        // reflection and plus that direction with it, hence -90 and -180 but 270.
        EXPECT_EQ(reference.rotation, c.rotation) << c.what;
        const Port p0 = placed_ports_of(reference, names[0])[0];
        const Port p1 = placed_ports_of(reference, names[1])[0];
        EXPECT_EQ(p0.center, (IntVec2{-r, 0})) << c.what;
        EXPECT_EQ(p1.center, (IntVec2{0, r})) << c.what;
        EXPECT_TRUE(equal_modulo(p0.input_direction, 0, 360)) << c.what << " " << p0.input_direction;
        EXPECT_TRUE(equal_modulo(p1.input_direction, 270, 360)) << c.what << " " << p1.input_direction;
    }
}

// Both bends reach port 1 at (354, 146) from port 0 once turned. Shifting by 146 - 354 = -208
// along x puts port 1 on the line x = y, and since port 0 was drawn at (0, 0) it lands on the
// shift itself.
TEST(ComponentStamps, FortyFiveDegreeBendOrientation) {
    FineGrid fine;
    struct Case {
        std::shared_ptr<Component> bend;
        bool reflected;
        double rotation;
    };
    const Case cases[] = {{bend_with_ports({0, 0}, 180, {-354, -146}, 45), false, -180},
                          {bend_with_ports({0, 0}, 0, {354, -146}, 135), true, 0}};
    for (const Case& c : cases) {
        auto router = plain_router();
        Reference reference(c.bend);
        std::string names[2];
        ErrorHandler error;
        ASSERT_TRUE(router->orient_bend(reference, names, false, error)) << error.message;
        EXPECT_EQ(reference.x_reflection, c.reflected);
        EXPECT_EQ(reference.rotation, c.rotation);
        EXPECT_EQ(reference.origin, (IntVec2{-208, 0}));
        const Port p1 = placed_ports_of(reference, names[1])[0];
        EXPECT_EQ(p1.center, (IntVec2{146, 146}));
        EXPECT_TRUE(equal_modulo(p1.input_direction, 225, 360)) << p1.input_direction;
    }
}

TEST(ComponentStamps, PortAlignmentCost) {
    FineGrid fine;
    struct Case {
        int64_t radius;
        Cell p0, p1;
        double extra;
    };
    // Exact coordinates on cell centres cost nothing; otherwise the port cell moves outward onto
    // the next centre at or beyond the port and the stamp pays the distance.
    const Case cases[] = {{500, {-5, 0}, {0, 5}, 0.0}, {530, {-6, 0}, {0, 6}, 1.4}, {560, {-6, 0}, {0, 6}, 0.8}};
    // For radius 530 each port moves from 530 to 600, or 0.7 cells, so both together add 1.4 cells
    // and the cost is 7 + 1.4 * 2.5 = 10.5. For 560 the moves are 0.4 cells each and the cost is
    // 9.
    for (const Case& c : cases) {
        RouterSettings s;
        s.bend90 = bend90(c.radius);
        s.length_cost = 2.5;
        s.bend90_cost = 7.0;
        ErrorHandler error;
        auto router = make_router(s, error);
        ASSERT_FALSE(error.failed()) << error.message;
        const ComponentStamp<2>& stamp = router->bend90_stamp;
        EXPECT_EQ(stamp.port_cells[0], c.p0) << c.radius;
        EXPECT_EQ(stamp.port_cells[1], c.p1) << c.radius;
        if (c.extra == 0.0)
            EXPECT_EQ(stamp.cost, 7.0);
        else
            EXPECT_NEAR(stamp.cost, 7.0 + c.extra * 2.5, 1e-12) << c.radius;
        // The stamp's box includes both port cells: with p0 at (-5, 0) and p1 at (0, 5) it covers
        // 6 by 6 cells from (-5, 0).
        EXPECT_EQ(stamp.origin, (Cell{c.p0[0], 0}));
        EXPECT_EQ(stamp.width, 1 - c.p0[0]);
        EXPECT_EQ(stamp.height, c.p1[1] + 1);
    }
}

TEST(ComponentStamps, DiagonalPortMovesOutwardWithExtraCells) {
    FineGrid fine;
    RouterSettings s;
    s.bend90 = bend90(500);
    s.bend45 = bend45(500);
    s.length_cost = 2.0;
    s.bend45_cost = 1.0;
    ErrorHandler error;
    auto router = make_router(s, error);
    ASSERT_FALSE(error.failed()) << error.message;
    EXPECT_TRUE(router->diagonal_allowed);
    const ComponentStamp<2>& stamp = router->bend45_stamp;
    // Port 0 at x = -208 moves to cell -3; port 1 at (146, 146) from cell (1, 1) to (2, 2).
    EXPECT_EQ(stamp.reference.origin, (IntVec2{-208, 0}));
    EXPECT_EQ(stamp.port_cells[0], (Cell{-3, 0}));
    EXPECT_EQ(stamp.port_cells[1], (Cell{2, 2}));
    // Port 0 moves 92 units, from -208 to -300. Port 1 moves 54 units on both axes, which is 0.54
    // * sqrt(2) cells along the diagonal. The total is about 4.367.
    EXPECT_NEAR(stamp.cost, 1.0 + (0.92 + 0.54 * std::sqrt(2.0)) * 2.0, 1e-12);
    ASSERT_GE(stamp.core_cells.size(), 4u);
    // The diagonal step from (1, 1) to (2, 2) passes the corner shared with (2, 1) and (1, 2), so
    // both flanking cells belong to the stamp. They lead both lists, and the moved port cell
    // closes the core list.
    EXPECT_EQ(stamp.core_cells[0], (Cell{2, 1}));
    EXPECT_EQ(stamp.core_cells[1], (Cell{1, 2}));
    EXPECT_EQ(stamp.clearance_cells[0], (Cell{2, 1}));
    EXPECT_EQ(stamp.clearance_cells[1], (Cell{1, 2}));
    EXPECT_EQ(stamp.core_cells.back(), (Cell{2, 2}));
    // The filter keeps x >= p0.x and x + y <= p1.x + p1.y.
    for (const Cell& c : stamp.core_cells) {
        EXPECT_GE(c[0], -3);
        EXPECT_LE(c[0] + c[1], 4);
    }
}

TEST(ComponentStamps, FootprintsOfEveryDirectionAndTurn) {
    FineGrid fine;
    RouterSettings s;
    s.bend90 = bend90(500);
    s.collision_offset = 120;
    ErrorHandler error;
    auto router = make_router(s, error);
    ASSERT_FALSE(error.failed()) << error.message;
    const ComponentStamp<2>& stamp = router->bend90_stamp;
    const Cell p0 = stamp.port_cells[0], p1 = stamp.port_cells[1];
    // Index 1 is direction 0 turning left, which keeps the stamp as built. Index 0 is the right
    // turn, its mirror image in y.
    EXPECT_EQ(stamp.core_footprints[1].exit_offset, (Cell{p1[0] - p0[0], p1[1] - p0[1]}));
    EXPECT_EQ(stamp.core_footprints[0].exit_offset, (Cell{p1[0] - p0[0], p0[1] - p1[1]}));
    EXPECT_GT(stamp.clearance_cells.size(), stamp.core_cells.size());
    for (int32_t d = 0; d < 360; d += 45) {
        for (int32_t turn = 0; turn < 2; ++turn) {
            const StampTransform t = stamp_transform(d, turn);
            // Footprint cells are relative to the entry cell, so the entry is subtracted before
            // the transform is applied.
            const Cell entry = stamp.port_cells[size_t(t.entry_port)];
            const Cell exit = stamp.port_cells[size_t(1 - t.entry_port)];
            // Diagonal directions enter through port 1, the port that sits on the diagonal in a
            // 45° stamp.
            EXPECT_EQ(t.entry_port, is_diagonal(d) ? 1 : 0);
            // Two slots per direction, right turn first: direction 90 turning left is slot 5.
            const size_t index = size_t(2 * (d / 45) + turn);
            for (int clearance = 0; clearance < 2; ++clearance) {
                const CellFootprint& f =
                    clearance ? stamp.clearance_footprints[index] : stamp.core_footprints[index];
                const std::vector<Cell>& source = clearance ? stamp.clearance_cells : stamp.core_cells;
                EXPECT_EQ(f.exit_offset, t.apply({exit[0] - entry[0], exit[1] - entry[1]}));
                ASSERT_EQ(f.cells.size(), source.size());
                for (size_t i = 0; i < source.size(); ++i)
                    EXPECT_EQ(f.cells[i], t.apply({source[i][0] - entry[0], source[i][1] - entry[1]}));
                const auto bounds = cell_bounds(f.cells);
                EXPECT_EQ(f.min_cell, bounds[0]);
                EXPECT_EQ(f.max_cell, bounds[1]);
            }
            // A turn to the left ends left of the entry direction, one to the right on the right.
            if (!is_diagonal(d)) {
                const CellFootprint& f = stamp.core_footprints[index];
                // In this frame x runs along the entry direction and y to its left.
                const Cell frame = to_direction_frame(d, f.exit_offset);
                EXPECT_GT(frame[0], 0);
                EXPECT_EQ(frame[1] > 0, turn == 1) << d << " " << turn;
            }
        }
    }
    // The eight transforms are distinct per direction and keep unit lengths.
    for (int32_t d = 0; d < 360; d += 45) {
        // (2, 1) has unequal, non-zero coordinates, so a mirror image cannot coincide with the
        // original. The sum of 3 survives quarter turns and reflections.
        const Cell a = stamp_transform(d, 0).apply({2, 1});
        const Cell b = stamp_transform(d, 1).apply({2, 1});
        EXPECT_NE(a, b);
        EXPECT_EQ(std::abs(a[0]) + std::abs(a[1]), 3);
    }
    // A direction that is not a multiple of 45 gets the identity transform with port 0 as entry.
    EXPECT_EQ(stamp_transform(30, 1).apply({2, 1}), (Cell{2, 1}));
    EXPECT_EQ(stamp_transform(30, 0).entry_port, 0);
}

TEST(ComponentStamps, CellFilterDropsGeometryBehindThePorts) {
    FineGrid fine;
    auto bend = bend90(500);
    // A stub reaching 300 units behind port 0 and above port 1.
    add_polygon(*bend, {{-300, -20}, {0, -20}, {0, 20}, {-300, 20}});
    add_polygon(*bend, {{480, 500}, {520, 500}, {520, 800}, {480, 800}});
    RouterSettings s;
    s.bend90 = bend;
    ErrorHandler error;
    auto router = make_router(s, error);
    ASSERT_FALSE(error.failed()) << error.message;
    const ComponentStamp<2>& stamp = router->bend90_stamp;
    // The box still spans the stubs, though their cells are filtered out: the first reaches x =
    // -500 - 300 = -800, cell -8, and the second y = 800, giving rows 0 to 8.
    EXPECT_EQ(stamp.origin, (Cell{-8, 0}));
    EXPECT_EQ(stamp.height, 9);
    for (const Cell& c : stamp.core_cells) {
        EXPECT_GE(c[0], -5);
        EXPECT_LE(c[1], 5);
    }
}

TEST(ComponentStamps, CellHelpers) {
    // The starting cell is left out and the end cell is included; a zero offset therefore gives no
    // cells and zero bounds.
    const CellFootprint line = line_footprint({3, 0});
    EXPECT_EQ(line.cells, (std::vector<Cell>{{1, 0}, {2, 0}, {3, 0}}));
    EXPECT_EQ(line.min_cell, (Cell{1, 0}));
    EXPECT_EQ(line.max_cell, (Cell{3, 0}));
    const CellFootprint none = line_footprint({0, 0});
    EXPECT_TRUE(none.cells.empty());
    EXPECT_EQ(none.min_cell, (Cell{0, 0}));
    EXPECT_EQ(none.max_cell, (Cell{0, 0}));
    const CellFootprint diagonal = line_footprint({-2, 2});
    EXPECT_EQ(diagonal.cells, (std::vector<Cell>{{-1, 1}, {-2, 2}}));
    EXPECT_EQ(diagonal.exit_offset, (Cell{-2, 2}));

    const CellSet set = make_cell_set({{0, -1}, {0, 1}, {0, 1}, {-1, 5}});
    // Keys come out sorted and without duplicates, with negative coordinates after non-negative
    // ones. The bounds use signed values per axis, so (-1, -1) need not be a member.
    EXPECT_EQ(set.keys, (std::vector<uint64_t>{cell_key({0, 1}), cell_key({0, -1}), cell_key({-1, 5})}));
    EXPECT_EQ(set.min_cell, (Cell{-1, -1}));
    EXPECT_EQ(set.max_cell, (Cell{0, 5}));
    const CellSet empty = make_cell_set({});
    EXPECT_TRUE(empty.keys.empty());
    EXPECT_EQ(empty.min_cell, (Cell{0, 0}));

    EXPECT_STREQ(path_event_kind_name(PathEventKind::end), "Route section");
    EXPECT_STREQ(path_event_kind_name(PathEventKind(9)), "Route section");
    EXPECT_STREQ(path_event_kind_name(PathEventKind::s_bend), "S bend");
}

// Calls create_stamp directly, without orient_bend choosing the names. The error must name the
// port that was not found and the kind of bend.
TEST(ComponentStamps, UnknownPortNameEndsTheStamp) {
    FineGrid fine;
    auto router = plain_router();
    ComponentStamp<2> stamp;
    stamp.reference.component = bend90(500);
    const std::string names[2] = {"P0", "nope"};
    ErrorHandler error;
    EXPECT_FALSE(router->create_stamp(stamp, names, PathEventKind::bend90, error));
    EXPECT_EQ(error.message, "Port 'nope' not found in 90° bend.");
}

}  // namespace test_component_stamps
