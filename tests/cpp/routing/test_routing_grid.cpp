/*
 * Checks the integer arithmetic the router rests on and the tile store built over it. Coordinates
 * are rounded to cells, cells are split into a 64 by 64 tile and an offset, and a cell with a
 * direction is packed into a 64-bit key; values out of range are clamped or refused and never
 * wrapped. Angles become multiples of 45, and opposite headings share a class from 0 to 3, which
 * also selects the halo count to read. The later tests write obstacles and halos through the
 * router, then read back cell states, counts and bounds while tiles come and go with their
 * contents.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "routing_test_support.h"

namespace test_routing_grid {

using namespace velt;
using namespace routing_test;

// The results match floor((v + grid / 2) / grid) with an integer half. On a grid of 100, -51 gives
// floor(-1 / 100) = -1 and -50 gives 0; division that truncates toward zero would turn -51 into 0.
// On a grid of 5 the half is 2, so 2 stays in cell 0 and 3 moves to cell 1.
TEST(RoutingGrid, CoordinateToCellHalvesGoUp) {
    struct Case {
        int64_t grid, v;
        int32_t cell;
    };
    const Case cases[] = {{100, -51, -1}, {100, -50, 0}, {100, 49, 0},  {100, 50, 1}, {100, 0, 0},
                          {5, 3, 1},      {5, 2, 0},     {5, -3, -1},   {5, -2, 0},   {1, -7, -7}};
    for (const Case& c : cases) {
        auto router = plain_router(c.grid);
        EXPECT_EQ(router->to_cell(c.v), c.cell) << c.grid << " " << c.v;
    }
    auto router = plain_router(100);
    EXPECT_EQ(router->to_cell_point({-51, 50}), (Cell{-1, 1}));
    // Each corner is rounded on its own, with no widening outwards: -150 goes to -1, -49 to 0, 149
    // to 1 and 151 to 2.
    const CellBox box = router->to_cell_box({{-150, -49}, {149, 151}});
    EXPECT_EQ(box.min, (Cell{-1, 0}));
    EXPECT_EQ(box.max, (Cell{1, 2}));
    EXPECT_EQ(router->to_dbu(-3), -300);
    EXPECT_EQ(router->to_dbu_point({2, -1}), (IntVec2{200, -100}));
}

// The int64 limits are included because adding half a cell before dividing would overflow there.
// The last value, 214748364700, is exactly 2147483647 cells of 100, so it reaches the int32
// maximum without clamping.
TEST(RoutingGrid, FarCoordinatesClampInsteadOfWrapping) {
    auto router = plain_router(100);
    EXPECT_EQ(router->to_cell(1000000000000000), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(router->to_cell(-1000000000000000), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(router->to_cell(std::numeric_limits<int64_t>::max()), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(router->to_cell(std::numeric_limits<int64_t>::min()), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(router->to_cell(214748364700), std::numeric_limits<int32_t>::max());
}

TEST(RoutingGrid, Directions) {
    struct Case {
        double angle;
        int32_t direction;
        bool exact;
    };
    // Halves round away from zero: 22.5 gives 45 and -22.5 gives -45, which is 315. Large angles
    // must be reduced by whole turns without losing the remainder: 10^15 leaves 280 after division
    // by 360, so adding 35 gives exactly 315. NaN yields direction 0 and is marked inexact.
    const Case cases[] = {{-90, 270, true},  {360, 0, true},        {44, 45, false},   {90.0000001, 90, false},
                          {-720, 0, true},   {22.5, 45, false},     {-22.5, 315, false}, {405, 45, true},
                          {1e15 + 35, 315, true}, {1e15 + 0.5, 270, false}, {std::nan(""), 0, false},
                          {-0.0, 0, true},   {-315, 45, true},      {999999990, 270, true}, {-999999990, 90, true},
                          {1000000035, 315, true}, {135.5, 135, false}, {-1e9 - 0.5, 90, false}};
    for (const Case& c : cases) {
        // Starts as the opposite of the expected flag, so the check fails if round_direction
        // leaves it unwritten.
        bool exact = !c.exact;
        EXPECT_EQ(round_direction(c.angle, exact), c.direction) << c.angle;
        EXPECT_EQ(exact, c.exact) << c.angle;
    }
    EXPECT_EQ(normalize_direction(-45), 315);
    // Unlike round_direction, this does not go to the nearest multiple: 30 is closer to 45 but
    // becomes 0.
    EXPECT_EQ(normalize_direction(30), 0);
    EXPECT_EQ(normalize_direction(720 + 135), 135);

    const int32_t classes[] = {0, 1, 2, 3, 0, 1, 2, 3};
    const Cell steps[] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
    for (int32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(direction_class(45 * i), classes[i]);
        EXPECT_EQ(direction_step(45 * i), steps[i]);
        EXPECT_EQ(is_axis_aligned(45 * i), i % 2 == 0);
        EXPECT_EQ(is_diagonal(45 * i), i % 2 == 1);
        // A forward step may be longer than one cell, as long as it is a positive multiple of the
        // unit step. The reverse step and the zero step do not count.
        EXPECT_TRUE(is_forward_step(45 * i, 3 * steps[i][0], 3 * steps[i][1]));
        EXPECT_FALSE(is_forward_step(45 * i, -steps[i][0], -steps[i][1]));
        EXPECT_FALSE(is_forward_step(45 * i, 0, 0));
    }
    // A direction that is not a multiple of 45 gets class 4, one past the valid classes, and a
    // zero step, so it cannot be mistaken for a real heading.
    EXPECT_EQ(direction_class(30), 4);
    EXPECT_EQ(direction_step(30), (Cell{0, 0}));
    EXPECT_FALSE(is_forward_step(45, 2, 3));
    EXPECT_FALSE(is_forward_step(30, 1, 0));

    // The first component is the distance along the heading and the second the distance to its
    // left. Heading 90, the offset (3, 2) lies 2 ahead and 3 to the right, hence (2, -3). Diagonal
    // headings have no such frame here and give (0, 0).
    EXPECT_EQ(to_direction_frame(0, {3, 2}), (Cell{3, 2}));
    EXPECT_EQ(to_direction_frame(90, {3, 2}), (Cell{2, -3}));
    EXPECT_EQ(to_direction_frame(180, {3, 2}), (Cell{-3, -2}));
    EXPECT_EQ(to_direction_frame(270, {3, 2}), (Cell{-2, 3}));
    EXPECT_EQ(to_direction_frame(45, {3, 2}), (Cell{0, 0}));
}

// The int32 minimum has no positive counterpart, so a plain negation would overflow. The result is
// the int32 maximum instead, one less than the true value.
TEST(RoutingGrid, NegatingTheLowestOffsetSaturates) {
    constexpr int32_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
    EXPECT_EQ(to_direction_frame(90, {lo, 7}), (Cell{7, hi}));
    EXPECT_EQ(to_direction_frame(180, {lo, lo}), (Cell{hi, hi}));
    EXPECT_EQ(to_direction_frame(270, {7, lo}), (Cell{hi, 7}));
    EXPECT_EQ(to_direction_frame(0, {lo, hi}), (Cell{lo, hi}));
    // (-x, -y) and (-y, -x); and a sum beyond the range clamps rather than wraps.
    EXPECT_EQ(stamp_transform(180, 1).apply({lo, 5}), (Cell{hi, -5}));
    EXPECT_EQ(stamp_transform(45, 0).apply({lo, lo}), (Cell{hi, hi}));
    // These coefficients give x + y and -x - y, so two maximum inputs overshoot the range once in
    // each direction.
    StampTransform sum{1, 1, -1, -1, 0};
    EXPECT_EQ(sum.apply({hi, hi}), (Cell{hi, lo}));
}

// A key holds x and y shifted up by 2^29 in 30 bits each, with direction / 45 in the low 4 bits.
// That allows cells from -536870912 to 536870911, and directions from 0 to 315 that have already
// been normalized.
TEST(RoutingGrid, StateKeysPackThirtyBitsPerAxis) {
    struct Case {
        int32_t x, y, direction;
        bool fits;
    };
    const Case cases[] = {{536870911, 0, 0, true},    {536870912, 0, 0, false},  {-536870912, 0, 90, true},
                          {-536870913, 0, 90, false}, {0, 536870911, 315, true}, {0, -536870913, 0, false},
                          {0, 0, 360, false},         {0, 0, -45, false},        {std::numeric_limits<int32_t>::min(), 0, 0, false},
                          {std::numeric_limits<int32_t>::max(), 0, 0, false}};
    for (const Case& c : cases) {
        // The value 77 is a marker: a refused state must leave the caller's key untouched.
        uint64_t key = 77;
        const RoutingState state{c.x, c.y, c.direction};
        EXPECT_EQ(pack_routing_state(state, key), c.fits) << c.x << " " << c.y << " " << c.direction;
        if (c.fits) {
            EXPECT_EQ(unpack_routing_state(key), state);
        } else {
            EXPECT_EQ(key, 77u);
        }
    }
    uint64_t key = 0;
    ASSERT_TRUE(pack_routing_state({-536870912, -536870912, 0}, key));
    EXPECT_EQ(key, 0u);
    ASSERT_TRUE(pack_routing_state({1, 2, 135}, key));
    // The shift of 34 is the 4 direction bits plus the 30 bits of y, and the final 3 is 135 / 45.
    EXPECT_EQ(key, ((uint64_t(1) + (1u << 29)) << 34) | ((uint64_t(2) + (1u << 29)) << 4) | 3u);
    // Here each axis takes a full 32 bits, x in the upper half. A negative y must be made unsigned
    // before the halves are joined, or its sign bits would run over x.
    EXPECT_EQ(cell_key({0, -1}), 0xFFFFFFFFu);
    EXPECT_EQ(cell_key({-1, 0}), 0xFFFFFFFF00000000u);
}

// Cell -1 belongs to tile -1 at offset 63, since -1 * 64 + 63 = -1. Truncating division would give
// tile 0 with offset -1, which is no valid place in a tile. The int32 minimum divides evenly:
// -2^31 / 64 = -2^25.
TEST(RoutingGrid, TilesUseFloorDivision) {
    struct Case {
        int32_t cell, tile, offset;
    };
    const Case cases[] = {{-1, -1, 63}, {-64, -1, 0}, {-65, -2, 63}, {0, 0, 0}, {63, 0, 63}, {64, 1, 0},
                          {std::numeric_limits<int32_t>::min(), -(1 << 25), 0}};
    for (const Case& c : cases) {
        const TilePosition p = tile_of({c.cell, c.cell});
        EXPECT_EQ(p.tile, (Cell{c.tile, c.tile})) << c.cell;
        EXPECT_EQ(p.offset, (Cell{c.offset, c.offset})) << c.cell;
        EXPECT_EQ(tile_cell(p.tile, tile_index(p.offset)), (Cell{c.cell, c.cell}));
    }
    // Rows are stored one after another: 2 * 64 + 5 = 133.
    EXPECT_EQ(tile_index({5, 2}), 133);
}

TEST(RoutingGrid, UsedCellBoundsCountWholeTilesWithBlockedCells) {
    auto router = plain_router(100);
    CellBox none = router->used_cell_bounds();
    // With nothing blocked the bounds are inverted, min above max, so a caller has to test for
    // that before using them as a box.
    EXPECT_EQ(none.min, (Cell{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()}));
    EXPECT_EQ(none.max, (Cell{std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min()}));

    EXPECT_EQ(router->add_obstacle_box({{70, -3}, {70, -3}}), 1);
    // Cell (70, -3) lies in tile (1, -1), so the bounds are the whole of that tile, x from 64 to
    // 127 and y from -64 to -1, and not the single blocked cell.
    CellBox used = router->used_cell_bounds();
    EXPECT_EQ(used.min, (Cell{64, -64}));
    EXPECT_EQ(used.max, (Cell{127, -1}));
    EXPECT_EQ(router->tiles.size(), 1u);

    // A tile holding only halo counts does not count.
    router->change_halo_count({-200, 500}, 0, HaloKind::spacing, 1);
    EXPECT_EQ(router->tiles.size(), 2u);
    used = router->used_cell_bounds();
    EXPECT_EQ(used.min, (Cell{64, -64}));
    // Taking the count back to zero leaves the tile with no content, and it is removed from the
    // map.
    router->change_halo_count({-200, 500}, 0, HaloKind::spacing, -1);
    EXPECT_EQ(router->tiles.size(), 1u);
    // An inverted box, with min x above max x, covers no cells and blocks none.
    EXPECT_EQ(router->add_obstacle_box({{5, 5}, {4, 5}}), 0);
}

TEST(RoutingGrid, TilesHoldingOnlyObstaclesStaySmall) {
    auto router = plain_router(100);
    router->add_obstacle_box({{0, 0}, {200, 200}});
    // Cells 0 to 200 fall into tiles 0 to 3 on each axis, since 200 / 64 rounds down to 3, which
    // makes 4 * 4 = 16 tiles.
    ASSERT_EQ(router->tiles.size(), 16u);
    for (const auto& [key, tile] : router->tiles) {
        EXPECT_FALSE(tile->slots);
        EXPECT_FALSE(tile->history);
        EXPECT_FALSE(tile->spacing_halo);
        EXPECT_FALSE(tile->crossing_halo);
    }
    EXPECT_LT(sizeof(RoutingTile), 16384u);
    EXPECT_EQ(router->cell_state({200, 200}), (std::pair<bool, uint8_t>{true, 0}));
    EXPECT_EQ(router->cell_state({201, 200}), (std::pair<bool, uint8_t>{false, 0}));
    TileCache cache;
    EXPECT_NE(router->find_tile_cached({0, 0}, cache), nullptr);
    EXPECT_EQ(router->find_tile_cached({9, 9}, cache), nullptr);
    // The cache is still valid after the lookup of tile (9, 9), which found nothing.
    EXPECT_TRUE(cache.valid);
    router->remove_all_tiles();
    EXPECT_TRUE(router->tiles.empty());
}

TEST(RoutingGrid, FarObstaclesAreClippedToThePackableRange) {
    FineGrid fine;
    auto router = plain_router(100);
    ErrorHandler error;
    const int64_t far = 1000000000000000;
    // Wholly beyond the range: nothing is stored.
    Polygon beyond({{far, far}, {far + 1000, far}, {far + 1000, far + 1000}, {far, far + 1000}});
    router->add_obstacle(beyond, error);
    EXPECT_FALSE(error.failed());
    EXPECT_TRUE(router->tiles.empty());
    Polygon below({{-far - 1000, 0}, {-far, 0}, {-far, 1000}, {-far - 1000, 1000}});
    router->add_obstacle(below, error);
    EXPECT_TRUE(router->tiles.empty());

    // A thin bar from far left to the edge of the range is clipped at the edge and lands where
    // it lies, not at a wrapped cell.
    const int64_t edge = int64_t(routing_cell_max) * 100;
    // The bar starts at the lower border of cell routing_cell_max - 2, whose centre is 200 units
    // before the edge and which reaches 50 units to each side. Cell routing_cell_max - 3 merely
    // touches the bar and stays free.
    Polygon bar({{edge - 250, -20}, {far, -20}, {far, 20}, {edge - 250, 20}});
    router->add_obstacle(bar, error);
    EXPECT_FALSE(error.failed()) << error.message;
    const CellBox used = router->used_cell_bounds();
    EXPECT_EQ(used.max[0], routing_cell_max);
    EXPECT_TRUE(router->cell_state({routing_cell_max, 0}).first);
    EXPECT_TRUE(router->cell_state({routing_cell_max - 2, 0}).first);
    EXPECT_FALSE(router->cell_state({routing_cell_max - 3, 0}).first);

    // An obstacle spanning the whole range is refused with an error instead of allocating.
    ErrorHandler huge_error;
    // Clipping does not rescue this one, because the packable range alone is 2^30 cells on a side.
    Polygon huge({{-far, -far}, {far, -far}, {far, far}, {-far, far}});
    router->add_obstacle(huge, huge_error);
    EXPECT_TRUE(huge_error.failed());
    EXPECT_EQ(huge_error.message, "Collision raster exceeds the routing grid capacity.");
}

// Ports face each other when their directions are exactly opposite; a diagonal pair must also lie
// exactly on the diagonal, so (100, 101) is turned down. Half a degree off is enough to fail.
TEST(RoutingGrid, FacingPortOffsets) {
    FineGrid fine;
    struct Case {
        IntVec2 a;
        double da;
        IntVec2 b;
        double db;
        bool faces;
        int64_t longitudinal, lateral;
        int32_t direction;
    };
    // Both distances are measured against a's direction and its left side. For a heading 90 with b
    // at (20, -300), b is 300 behind and 20 to the right, giving 300 and 20. A negative
    // longitudinal value means b lies ahead of a. Diagonal distances are rounded: 100 * sqrt(2)
    // gives 141.
    const Case cases[] = {
        {{0, 0}, 180, {100, 0}, 0, true, 100, 0, 180},
        {{0, 0}, 0, {-100, 30}, 180, true, 100, -30, 0},
        {{0, 0}, 90, {20, -300}, 270, true, 300, 20, 90},
        {{0, 0}, 270, {20, 300}, 90, true, 300, -20, 270},
        {{0, 0}, 225, {100, 100}, 45, true, 141, 0, 225},
        {{0, 0}, 45, {-100, -100}, 225, true, 141, 0, 45},
        {{0, 0}, 135, {-100, 100}, 315, true, -141, 0, 135},
        {{0, 0}, 315, {100, -100}, 135, true, -141, 0, 315},
        {{0, 0}, 225, {100, 101}, 45, false, 0, 0, 0},
        {{0, 0}, 0, {100, 0}, 90, false, 0, 0, 0},
        {{0, 0}, 0.5, {-100, 0}, 180, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto offset = facing_port_offset(port_at(c.a, c.da), port_at(c.b, c.db));
        ASSERT_EQ(offset.has_value(), c.faces) << c.da << " " << c.db;
        if (!c.faces) continue;
        EXPECT_EQ(offset->longitudinal, c.longitudinal) << c.da;
        EXPECT_EQ(offset->lateral, c.lateral) << c.da;
        EXPECT_EQ(offset->direction, c.direction) << c.da;
    }
}

TEST(RoutingGrid, ObstacleHalosAndRadii) {
    FineGrid fine;
    RouterSettings s;
    s.bend90 = bend90(500);
    s.spacing_halo_cost = 1.0;
    s.spacing_halo_radius = 2;
    ErrorHandler error;
    auto router = make_router(s, error);
    ASSERT_FALSE(error.failed());
    ASSERT_EQ(router->spacing_radius_in_effect, 2);
    EXPECT_EQ(router->add_obstacle_box({{10, 10}, {10, 10}}), 1);
    // A halo lies beside a guide and not along it: for class 0, a horizontal guide, it covers y =
    // 8, 9, 11 and 12 around the block. The blocked cell itself carries no count.
    for (int32_t y = 6; y <= 14; ++y)
        EXPECT_EQ(router->spacing_halo_count({10, y}, 0), (y != 10 && std::abs(y - 10) <= 2) ? 1 : 0) << y;
    for (int32_t x = 6; x <= 14; ++x)
        EXPECT_EQ(router->spacing_halo_count({x, 10}, 2), (x != 10 && std::abs(x - 10) <= 2) ? 1 : 0) << x;
    // For the diagonal classes the halo runs along the other diagonal, so class 1 finds it at (9,
    // 11) and class 3 at (9, 9).
    EXPECT_EQ(router->spacing_halo_count({9, 11}, 1), 1);
    EXPECT_EQ(router->spacing_halo_count({9, 9}, 3), 1);
    EXPECT_EQ(router->spacing_halo_count({11, 10}, 0), 0);
    // Class 4 stands for an invalid direction and reads as 0.
    EXPECT_EQ(router->spacing_halo_count({10, 9}, 4), 0);
    // A second stamping of the same cell adds no halo.
    router->add_obstacle_box({{10, 10}, {10, 10}});
    EXPECT_EQ(router->spacing_halo_count({10, 9}, 0), 1);
    // The same radii again change nothing; new radii restamp every blocked cell.
    router->set_halo_radii(2, 0);
    EXPECT_EQ(router->spacing_halo_count({10, 12}, 0), 1);
    // A negative radius is taken as 0. The old halo has to be removed before the new one is laid,
    // so the count at distance 2 falls to 0 while distance 1 still reads 1 and not 2.
    router->set_halo_radii(1, -4);
    EXPECT_EQ(router->spacing_radius_in_effect, 1);
    EXPECT_EQ(router->crossing_radius_in_effect, 0);
    EXPECT_EQ(router->spacing_halo_count({10, 12}, 0), 0);
    EXPECT_EQ(router->spacing_halo_count({10, 11}, 0), 1);
    router->set_halo_radii(1, 3);
    // The crossing halo has its own radius and counts. It reaches 3 cells for the axis classes,
    // yet the diagonal neighbour (9, 11) gets none for class 1, where the spacing halo did have
    // one.
    EXPECT_EQ(router->crossing_halo_count({10, 13}, 0), 1);
    EXPECT_EQ(router->crossing_halo_count({7, 10}, 2), 1);
    EXPECT_EQ(router->crossing_halo_count({9, 11}, 1), 0);
}

}  // namespace test_routing_grid
