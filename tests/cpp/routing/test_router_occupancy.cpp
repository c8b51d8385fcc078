/*
 * Checks how the router records what occupies its grid cells: net occurrences per direction slot,
 * obstacle stamps, reservations, history and the halos around blocked cells. Edits go in through
 * the router's occupy, obstacle, reserve and commit calls, and are read back through its count
 * queries or straight from the tiles that hold the counters. A cell is blocked while it has an
 * obstacle stamp or a net, and its halos are stamped once for that state, not once per stamp or
 * net. Undoing the edits has to leave the tile map empty, which several tests use as their leak
 * check. Two tests apply seeded random edits and compare the result with an independent recount.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "../random_cases.h"
#include "routing_test_support.h"

namespace test_router_occupancy {

using namespace velt;
using namespace routing_test;

namespace {

// Builds a router whose two halo kinds can be tested apart. A halo kind is switched on by a
// non-zero cost, so radius 0 also sets the spacing cost to 0, and crossing halos stay off unless
// asked for. With one kind off, an unexpected entry of that kind in `halo_counts` shows up as a
// mismatch.
std::unique_ptr<OpticalRouter> halo_router(int32_t spacing_radius, bool crossing_halo = false) {
    RouterSettings s;
    s.bend90 = bend90(500, 100);
    s.crossing = crossing(200, {0, 0}, 100);
    s.spacing_halo_radius = spacing_radius;
    s.spacing_halo_cost = spacing_radius > 0 ? 1.0 : 0.0;
    s.crossing_halo_cost = crossing_halo ? 1.0 : 0.0;
    ErrorHandler error;
    auto router = make_router(std::move(s), error);
    EXPECT_FALSE(error.failed()) << error.message;
    return router;
}

// The pointer looks into the router's own tile, so later edits show through it. It may be used
// only while the cell's tile exists: releasing the last content drops the tile from
// `router.tiles`.
const RoutingTile* tile_at(const OpticalRouter& router, const Cell& cell) {
    return router.find_tile(tile_of(cell).tile);
}

// Every halo count of both kinds around `centre` within `reach` cells.
std::map<std::tuple<int32_t, int32_t, int32_t, int32_t>, int32_t> halo_counts(const OpticalRouter& router,
                                                                             const Cell& centre, int32_t reach) {
    // The key is {kind, x, y, class}, with kind 0 for spacing and 1 for crossing halos. Zero
    // counts are left out, so comparing whole maps also proves that no other cell in the window
    // was stamped.
    std::map<std::tuple<int32_t, int32_t, int32_t, int32_t>, int32_t> counts;
    for (int32_t y = centre[1] - reach; y <= centre[1] + reach; ++y)
        for (int32_t x = centre[0] - reach; x <= centre[0] + reach; ++x)
            for (int32_t cls = 0; cls < 4; ++cls) {
                if (int32_t n = router.spacing_halo_count({x, y}, cls)) counts[{0, x, y, cls}] = n;
                if (int32_t n = router.crossing_halo_count({x, y}, cls)) counts[{1, x, y, cls}] = n;
            }
    return counts;
}

}  // namespace

// Follows one slot from a single net to a shared state and back. While two nets share the slot,
// `shared_lists` holds the occurrences per net; once one net is left, the list goes away and
// `owner` with `count` carries the same information.
TEST(RouterOccupancy, SharedSlotKeepsItsNetsAndFallsBackToOneOwner) {
    auto router = plain_router();
    const Cell c{3, -2};
    router->occupy_cell(c, 1, 7);
    router->occupy_cell(c, 1, 7);
    router->occupy_cell(c, 1, 9);
    const RoutingTile* tile = tile_at(*router, c);
    ASSERT_NE(tile, nullptr);
    // A tile stores five slots per cell in one flat array, so slot 1 of a cell sits at its cell
    // index times 5, plus 1.
    const size_t i = size_t(tile_index(tile_of(c).offset)) * 5 + 1;
    // Occurrences add up over the nets: net 7 twice and net 9 once make 3, which the shared list
    // splits into {7, 2} and {9, 1}.
    EXPECT_EQ(tile->slots->count[i], 3);
    EXPECT_TRUE(tile->slots->shared[i]);
    using Entries = std::vector<std::pair<uint64_t, int64_t>>;
    EXPECT_EQ(tile->shared_lists.at(uint32_t(i)), (Entries{{7, 2}, {9, 1}}));
    // The second part of the state is a mask with one bit per occupied slot: slot 1 gives 1 << 1 =
    // 2, however many nets are in it.
    EXPECT_EQ(router->cell_state(c).second, 2);
    // Counts occupied cells, not occurrences, so three calls on one cell still give 1.
    EXPECT_EQ(tile->used_cells, 1);

    EXPECT_TRUE(router->release_cell(c, 1, 9));
    EXPECT_FALSE(tile->slots->shared[i]);
    EXPECT_EQ(tile->slots->owner[i], 7u);
    EXPECT_EQ(tile->slots->count[i], 2);
    EXPECT_TRUE(tile->shared_lists.empty());
    // Absent nets and other slots release nothing.
    EXPECT_FALSE(router->release_cell(c, 1, 9));
    EXPECT_FALSE(router->release_cell(c, 0, 7));
    // Net 7 was put in twice and needs two releases. After the second one the tile is gone, so
    // `tile` must not be read below this point.
    EXPECT_TRUE(router->release_cell(c, 1, 7));
    EXPECT_TRUE(router->release_cell(c, 1, 7));
    EXPECT_EQ(router->cell_state(c).second, 0);
    EXPECT_TRUE(router->tiles.empty());
}

// A halo lies on the line across its direction class, on both sides of the blocked cell but not on
// the cell itself. The expected maps spell out that line for the four classes, and the window
// reaches past the radius so that a stamp too far out would be caught.
TEST(RouterOccupancy, HaloPatternsFollowTheDirectionClasses) {
    auto router = halo_router(2);
    router->add_obstacle_box({{10, 10}, {10, 10}});
    const auto counts = halo_counts(*router, {10, 10}, 4);
    std::map<std::tuple<int32_t, int32_t, int32_t, int32_t>, int32_t> expected;
    // Radius 2 gives four offsets in each of four classes, so 16 entries of count 1. For j = 1
    // they are (10, 9) in class 0, (9, 11) in class 1, (9, 10) in class 2 and (9, 9) in class 3.
    for (int32_t j : {-2, -1, 1, 2}) {
        expected[{0, 10, 10 - j, 0}] = 1;
        expected[{0, 10 - j, 10 + j, 1}] = 1;
        expected[{0, 10 - j, 10, 2}] = 1;
        expected[{0, 10 - j, 10 - j, 3}] = 1;
    }
    EXPECT_EQ(counts, expected);

    // Crossing halos: the crossing's extent as radius, classes 0 and 2 only.
    auto crossing_router = halo_router(0, true);
    const int32_t r = crossing_router->crossing_radius_in_effect;
    // With a radius of 0 the expected map would be empty and the comparison below would pass
    // without testing anything.
    ASSERT_GT(r, 0);
    crossing_router->occupy_cell({0, 0}, 0, 4);
    expected.clear();
    for (int32_t j = -r; j <= r; ++j) {
        if (j == 0) continue;
        expected[{1, 0, -j, 0}] = 1;
        expected[{1, -j, 0, 2}] = 1;
    }
    EXPECT_EQ(halo_counts(*crossing_router, {0, 0}, r + 1), expected);
    // A second net on the blocked cell stamps nothing more; the last one leaving removes it all.
    crossing_router->occupy_cell({0, 0}, 2, 5);
    EXPECT_EQ(halo_counts(*crossing_router, {0, 0}, r + 1), expected);
    // Net 5 still blocks the cell after this release, so the halo may go only with the second one.
    // A halo count left behind would keep its tile alive and fail the last check.
    crossing_router->release_cell({0, 0}, 0, 4);
    crossing_router->release_cell({0, 0}, 2, 5);
    EXPECT_TRUE(crossing_router->tiles.empty());
}

// An obstacle cell counts its stamps, so overlapping boxes can be removed one by one and the cell
// stays blocked until the count is back at 0. The count stops at 65535 instead of wrapping, which
// would free a cell that is still covered.
TEST(RouterOccupancy, ObstacleCountsSaturateAndNeedEveryRemoval) {
    auto router = halo_router(1);
    const CellBox one{{5, 5}, {5, 5}};
    router->add_obstacle_box(one);
    router->add_obstacle_box(one);
    EXPECT_EQ(router->remove_obstacle_box(one), 1);
    EXPECT_TRUE(router->cell_state({5, 5}).first);
    // Two stamps were added and one removed, yet the halo count is 1 throughout: the halo depends
    // on the cell being blocked, not on how often.
    EXPECT_EQ(router->spacing_halo_count({5, 4}, 0), 1);
    router->remove_obstacle_box(one);
    EXPECT_FALSE(router->cell_state({5, 5}).first);
    EXPECT_TRUE(router->tiles.empty());

    // 65535 stamps are kept, more are not counted: 65535 removals free the cell.
    for (int i = 0; i < 70000; ++i) router->add_obstacle_box(one);
    EXPECT_EQ(tile_at(*router, {5, 5})->obstacle[size_t(tile_index({5, 5}))], 65535);
    // 65535 - 65534 leaves one stamp, so the cell is still blocked here and the next removal frees
    // it.
    for (int i = 0; i < 65534; ++i) router->remove_obstacle_box(one);
    EXPECT_TRUE(router->cell_state({5, 5}).first);
    router->remove_obstacle_box(one);
    EXPECT_TRUE(router->tiles.empty());

    // History saturates too; amount 0 creates nothing.
    router->add_history({1, 1}, 90, 0);
    EXPECT_TRUE(router->tiles.empty());
    router->add_history({1, 1}, 90, 60000);
    router->add_history({1, 1}, 90, 60000);
    // 60000 + 60000 would be 120000 and is held at 65535. History is kept per direction, so 270 at
    // the same cell stays 0.
    EXPECT_EQ(router->history_count({1, 1}, 90), 65535);
    EXPECT_EQ(router->history_count({1, 1}, 270), 0);
    // Counts the counters in use, not the amounts added: both calls went to the same cell and
    // direction.
    EXPECT_EQ(tile_at(*router, {1, 1})->history_entries, 1);
}

// Cell (0, 0) has both a net and an obstacle, cell (1, 0) only an obstacle. Clearing the box must
// free the second cell and its halo, but leave the first one blocked by its net with its halo in
// place.
TEST(RouterOccupancy, ClearingObstaclesLeavesNetsAndTheirHalos) {
    auto router = halo_router(1);
    router->occupy_cell({0, 0}, 0, 3);
    router->add_obstacle_box({{0, 0}, {1, 0}});
    EXPECT_EQ(router->clear_obstacle_box({{0, 0}, {1, 0}}), 2);
    // No obstacle any more, and mask 1 for the net in slot 0.
    EXPECT_EQ(router->cell_state({0, 0}), std::make_pair(false, uint8_t(1)));
    EXPECT_EQ(router->spacing_halo_count({0, 1}, 0), 1);
    EXPECT_EQ(router->spacing_halo_count({1, 1}, 0), 0);
    EXPECT_EQ(router->cell_state({1, 0}), std::make_pair(false, uint8_t(0)));
    // Inverted boxes do nothing.
    EXPECT_EQ(router->clear_obstacle_box({{1, 0}, {0, 0}}), 0);
    EXPECT_EQ(router->remove_obstacle_box({{1, 0}, {0, 0}}), 0);
}

// Changing the radii has to take off the old halos and stamp new ones around the cells blocked at
// that moment. Asking for the radii already in effect must leave the counts as they are; stamping
// again without removing would double them.
TEST(RouterOccupancy, HaloRadiiRestampOnlyOnAChangeAndStayBounded) {
    auto router = halo_router(1);
    router->add_obstacle_box({{0, 0}, {0, 0}});
    const auto before = halo_counts(*router, {0, 0}, 3);
    router->set_halo_radii(1, 0);
    EXPECT_EQ(halo_counts(*router, {0, 0}, 3), before);
    router->set_halo_radii(2, 0);
    EXPECT_EQ(router->spacing_halo_count({0, 2}, 0), 1);
    // Negative radii are held at 0, which removes the halos. The obstacle itself stays.
    router->set_halo_radii(-3, -1);
    EXPECT_EQ(router->spacing_radius_in_effect, 0);
    EXPECT_EQ(router->tile_for_writing({0, 0}).halo_entries, 0);

    // A radius beyond any routing use is held at the bound instead of touching billions of cells.
    router->set_halo_radii(std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(router->spacing_radius_in_effect, max_halo_radius);
    EXPECT_EQ(router->crossing_radius_in_effect, max_halo_radius);
    // The cell at the bound is the last one stamped and the next one out has no count, so the
    // limit is inclusive.
    EXPECT_EQ(router->spacing_halo_count({0, max_halo_radius}, 0), 1);
    EXPECT_EQ(router->spacing_halo_count({0, max_halo_radius + 1}, 0), 0);

    RouterSettings s;
    s.bend90 = bend90(500, 100);
    s.spacing_halo_cost = 1.0;
    s.spacing_halo_radius = std::numeric_limits<int32_t>::max();
    ErrorHandler error;
    // The same radius given through the settings is refused with an error, while `set_halo_radii`
    // above cuts it down to the bound. Only the message matters here, so the returned router is
    // dropped.
    make_router(std::move(s), error);
    EXPECT_EQ(error.message, "Spacing halo radius exceeds the routing grid capacity.");
}

// A reservation excuses as many occurrences as were reserved for that cell, slot and net. The
// strict test reports a net as blocking when it has more occurrences than that, or sits in a slot
// where it reserved nothing.
TEST(RouterOccupancy, ReservationsExcuseOnlyWhatWasReserved) {
    auto router = plain_router();
    const std::vector<Cell> cells{{0, 0}, {1, 0}};
    // The return value is the number of cells, and the reservation lands in slot 4, as the next
    // line reads back.
    EXPECT_EQ(router->reserve_cells(cells, 4), 2);
    EXPECT_EQ(router->reservation_count({1, 0}, 4, 4), 1);
    NetSet blocking, endpoint;
    EXPECT_TRUE(router->blocking_nets_test(cells, true, blocking, endpoint));
    EXPECT_TRUE(endpoint.empty());

    // Occupying a reserved cell once more in the same slot blocks; so does another slot.
    router->occupy_cell({1, 0}, 4, 4);
    router->occupy_cell({0, 0}, 2, 8);
    EXPECT_FALSE(router->blocking_nets_test(cells, true, blocking, endpoint));
    // Net 4 is one occurrence above its single reservation at (1, 0), and net 8 has no reservation
    // at (0, 0), so both are reported.
    EXPECT_EQ(blocking, (NetSet{4, 8}));
    NetSet loose_blocking, loose_endpoint;
    // With the flag off, the same nets go to the endpoint set instead and the test passes.
    EXPECT_TRUE(router->blocking_nets_test(cells, false, loose_blocking, loose_endpoint));
    EXPECT_TRUE(loose_blocking.empty());
    EXPECT_EQ(loose_endpoint, (NetSet{4, 8}));

    // The two extra occurrences go first, so that only the reserved ones are left for
    // `release_reserved_cells` to take away.
    router->release_cell({1, 0}, 4, 4);
    router->release_cell({0, 0}, 2, 8);
    EXPECT_EQ(router->release_reserved_cells(cells, 4), 2);
    EXPECT_TRUE(router->reservations.empty());
    EXPECT_TRUE(router->tiles.empty());
    // Removing what was never reserved leaves nothing behind.
    router->release_reserved_cells(cells, 4);
    EXPECT_TRUE(router->reservations.empty());
}

// Fills three slots of one cell, with slot 4 shared by two nets, and reads them back by mask, by
// single slot and for the whole cell. The set is cleared in between so that no result leans on the
// one before.
TEST(RouterOccupancy, NetsAreCollectedBySlot) {
    auto router = plain_router();
    router->occupy_cell({0, 0}, 0, 1);
    router->occupy_cell({0, 0}, 2, 2);
    router->occupy_cell({0, 0}, 4, 3);
    router->occupy_cell({0, 0}, 4, 5);
    NetSet nets;
    // Bits 0 and 2 are set, which picks the nets in slots 0 and 2 and leaves out slot 4.
    router->collect_mask_nets(nets, {0, 0}, 0b00101);
    EXPECT_EQ(nets, (NetSet{1, 2}));
    nets.clear();
    router->collect_slot_nets({0, 0}, 4, nets);
    EXPECT_EQ(nets, (NetSet{3, 5}));
    nets.clear();
    router->collect_cell_nets({0, 0}, nets);
    EXPECT_EQ(nets, (NetSet{1, 2, 3, 5}));
    EXPECT_EQ(router->occurrence_count({0, 0}, 4, 5), 1);
    EXPECT_EQ(router->occurrence_count({0, 0}, 3, 5), 0);
    // A cell that was never touched has no occurrences; the query answers 0.
    EXPECT_EQ(router->occurrence_count({9, 9}, 4, 5), 0);
}

// A path step from state a to state b is turned into the cells it covers and the slot they are
// occupied in. A straight leaves out its start cell and includes its end, so consecutive steps
// don't count the joint twice. Straights use the slot of their direction class, where opposite
// directions share one: 270 gives slot 2, just as 90 would. A step that doesn't follow its
// direction, such as (0, 0) to (3, 1) at 45, yields no cells and slot 4.
TEST(RouterOccupancy, PathStepsCoverTheirPieces) {
    auto router = plain_router();
    const ComponentStamp<2>& bend = router->bend90_stamp;
    struct Case {
        RoutingState a, b;
        std::vector<Cell> cells;
        int32_t slot;
    };
    std::vector<Case> cases = {
        {{0, 0, 0}, {3, 0, 0}, {{1, 0}, {2, 0}, {3, 0}}, 0},
        {{0, 0, 270}, {0, -2, 270}, {{0, -1}, {0, -2}}, 2},
        {{0, 0, 135}, {-2, 2, 135}, {{-1, 1}, {-2, 2}}, 3},
        {{0, 0, 45}, {3, 1, 45}, {}, 4},
    };
    // Bends: entry 2 d + turn of the core footprints, placed at the start, slot 4.
    for (auto [d, turn] : std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {90, 0}, {180, 1}, {270, 0}}) {
        // Turn 1 is the left turn and 0 the right one. Direction 180 with turn 1 reads entry 2 * 4
        // + 1 = 9, and the step leaves at 270.
        const CellFootprint& f = bend.core_footprints[size_t(2 * (d / 45) + turn)];
        // Footprint cells and the exit offset are relative to the start, so both are shifted by
        // (2, 3).
        Case c{{2, 3, d}, {2 + f.exit_offset[0], 3 + f.exit_offset[1], normalize_direction(d + (turn ? 90 : -90))}, {}, 4};
        for (const Cell& cell : f.cells) c.cells.push_back({2 + cell[0], 3 + cell[1]});
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        std::vector<Cell> cells;
        int32_t slot = -1;
        router->path_step_cells(c.a, c.b, cells, slot);
        EXPECT_EQ(cells, c.cells) << c.a.direction << " -> " << c.b.direction;
        EXPECT_EQ(slot, c.slot);
    }

    // Committing a path occupies those cells; releasing it frees them all again.
    const std::vector<RoutingState> path{{0, 0, 0}, {4, 0, 0}, {4 + bend.core_footprints[1].exit_offset[0],
                                                                 bend.core_footprints[1].exit_offset[1], 90}};
    const int64_t n = router->commit_result_path(path, true, 6);
    // The straight from (0, 0) to (4, 0) adds 4 cells and the left bend at direction 0, entry 1,
    // adds its footprint.
    EXPECT_EQ(n, int64_t(4 + bend.core_footprints[1].cells.size()));
    EXPECT_EQ(router->occurrence_count({2, 0}, 0, 6), 1);
    // The path's start cell isn't occupied, for the straight begins one cell further on. A path of
    // one state has no step and commits nothing.
    EXPECT_EQ(router->occurrence_count({0, 0}, 0, 6), 0);
    EXPECT_EQ(router->commit_result_path({path[0]}, true, 6), 0);
    router->commit_result_path(path, false, 6);
    EXPECT_TRUE(router->tiles.empty());

    // History: along straights in their direction, bends in the direction they leave in.
    OpticalRouterResult result;
    result.path = path;
    router->add_result_history(result, 2);
    EXPECT_EQ(router->history_count({3, 0}, 0), 2);
    EXPECT_EQ(router->history_count({0, 0}, 0), 0);
    // The last footprint cell of the bend, moved by the 4 cells of the straight before it. Its
    // history is filed under 90, the direction after the bend.
    const Cell corner = {4 + bend.core_footprints[1].cells.back()[0], bend.core_footprints[1].cells.back()[1]};
    EXPECT_EQ(router->history_count(corner, 90), 2);
}

// The pieces between a path's ends and the net's ports are committed together or not at all. That
// takes both ports, and an end section at the back of the list; with one of them lacking, the call
// returns 0.
TEST(RouterOccupancy, ResultEndsAreCommittedOnlyWhenComplete) {
    FineGrid fine;
    auto router = plain_router();
    OpticalRouterResult result;
    result.net_key = 3;
    auto end_at = [](IntVec2 p, double rotation) {
        auto r = std::make_shared<Reference>(nullptr);
        r->origin = p;
        r->rotation = rotation;
        return RouteSection{r, PathEventKind::end, 0};
    };
    // The net's ports lie three cells outside the path's ends.
    result.sections = {end_at({0, 0}, 0), end_at({1000, 0}, 0)};
    EXPECT_EQ(router->commit_result_ends(result, true, nullptr), 0);
    result.source_port = port_at({-300, 0}, 180);
    EXPECT_EQ(router->commit_result_ends(result, true, nullptr), 0);
    result.target_port = port_at({1300, 0}, 0);
    // Each port is 3 cells from its path end; with both end cells counted that makes 4 cells a
    // side, 8 in total. They are reserved and occupied alike, and the call with false has to undo
    // both.
    EXPECT_EQ(router->commit_result_ends(result, true, nullptr), 8);
    EXPECT_EQ(router->reservation_count({-2, 0}, 0, 3), 1);
    EXPECT_EQ(router->reservation_count({12, 0}, 0, 3), 1);
    EXPECT_EQ(router->occurrence_count({13, 0}, 0, 3), 1);
    EXPECT_EQ(router->commit_result_ends(result, false, nullptr), 8);
    EXPECT_TRUE(router->reservations.empty());
    EXPECT_TRUE(router->tiles.empty());
    result.sections.back().kind = PathEventKind::bend90;
    EXPECT_EQ(router->commit_result_ends(result, true, nullptr), 0);
}

// Random commits and releases agree with a plain model: occurrences per (cell, slot, net), the
// net masks, the halos recounted from the blocked cells, and no empty tile kept.
TEST(RouterOccupancy, RandomCommitsMatchAPlainModel) {
    // Both halo kinds are on, so the recount below has to get the spacing and the crossing stamps
    // right at the same time.
    auto router = halo_router(1, true);
    const int32_t cr = router->crossing_radius_in_effect;
    std::mt19937_64 rng(velt_test::case_seed(68));
    std::map<std::tuple<int32_t, int32_t, int32_t, uint64_t>, int64_t> model;
    for (int step = 0; step < 400; ++step) {
        // 24 cells, 5 slots and 3 nets give 360 combinations for 400 steps, so repeats, shared
        // slots and releases of absent nets come up often.
        const Cell c{int32_t(rng() % 6) + 60, int32_t(rng() % 4) - 2};
        const int32_t slot = int32_t(rng() % 5);
        const uint64_t key = rng() % 3;
        // Creates an entry of 0 when the key is new, so combinations that were only released are
        // compared below too.
        auto& n = model[{c[0], c[1], slot, key}];
        // About two steps in three occupy, which lets the area fill up while releases still empty
        // some slots.
        if (rng() % 3 != 0) {
            router->occupy_cell(c, slot, key);
            ++n;
        } else {
            EXPECT_EQ(router->release_cell(c, slot, key), n > 0);
            if (n > 0) --n;
        }
    }
    std::map<std::pair<int32_t, int32_t>, uint8_t> masks;
    for (const auto& [k, n] : model) {
        const auto [x, y, slot, key] = k;
        EXPECT_EQ(router->occurrence_count({x, y}, slot, key), n);
        if (n > 0) masks[{x, y}] |= uint8_t(1u << slot);
    }
    std::map<std::tuple<int32_t, int32_t, int32_t, int32_t>, int32_t> halos;
    for (int32_t x = 60; x < 66; ++x)
        for (int32_t y = -2; y < 2; ++y) {
            // The count check comes first because `masks[...]` would insert an entry for a free
            // cell, and the size of `masks` is compared with the used cells at the end.
            const uint8_t mask = masks.count({x, y}) ? masks[{x, y}] : 0;
            EXPECT_EQ(router->cell_state({x, y}).second, mask);
            if (!mask) continue;
            // One step across each direction class. Counts are added up, since neighbouring
            // blocked cells stamp the same halo cells; a cell contributes once, however many nets
            // its mask stands for.
            static constexpr int32_t across[4][2] = {{0, -1}, {-1, 1}, {-1, 0}, {-1, -1}};
            for (int32_t cls = 0; cls < 4; ++cls)
                for (int32_t j = -1; j <= 1; j += 2) ++halos[{0, x + j * across[cls][0], y + j * across[cls][1], cls}];
            for (int32_t cls : {0, 2})
                for (int32_t j = -cr; j <= cr; ++j)
                    if (j != 0) ++halos[{1, x + j * across[cls][0], y + j * across[cls][1], cls}];
        }
    // The blocked cells reach at most 3 cells from (63, 0) and crossing halos add `cr`, so this
    // window takes in the whole pattern.
    EXPECT_EQ(halo_counts(*router, {63, 0}, cr + 4), halos);
    int32_t used = 0;
    for (const auto& [key, tile] : router->tiles) {
        EXPECT_FALSE(tile->empty());
        used += tile->used_cells;
    }
    EXPECT_EQ(used, int32_t(masks.size()));
}

}  // namespace test_router_occupancy

namespace test_router_occupancy {

// The row bits that searches test stay those of the cells' obstacle counts and net masks through
// every kind of edit, on both sides of tile borders.
TEST(RouterOccupancy, BlockedRowBitsFollowEveryEdit) {
    auto router = halo_router(1);
    std::mt19937_64 rng(velt_test::case_seed(69));
    // Bit x of row y must equal `blocked(i)` for i = y * tile_size + x. ASSERT_EQ leaves only this
    // lambda, so after a mismatch the loop below goes on with its next step.
    auto check = [&]() {
        for (const auto& [key, tile] : router->tiles)
            for (int32_t i = 0; i < tile_cells; ++i)
                ASSERT_EQ(((tile->blocked_rows[size_t(i / tile_size)] >> (i % tile_size)) & 1) != 0, tile->blocked(i))
                    << "tile key " << key << " cell " << i;
    };
    for (int step = 0; step < 300; ++step) {
        const Cell c{int32_t(rng() % 6) + 61, int32_t(rng() % 6) - 3};
        const CellBox box{c, {c[0] + int32_t(rng() % 3), c[1] + int32_t(rng() % 3)}};
        // Releases and removals often hit cells where there is nothing to take away, which must
        // leave the bits alone as well. Checking after each edit ties a mismatch to the step that
        // caused it.
        switch (rng() % 5) {
            case 0: router->occupy_cell(c, int32_t(rng() % 5), rng() % 3); break;
            case 1: router->release_cell(c, int32_t(rng() % 5), rng() % 3); break;
            case 2: router->add_obstacle_box(box); break;
            case 3: router->remove_obstacle_box(box); break;
            default: router->clear_obstacle_box(box); break;
        }
        check();
    }
}

// Row runs describe the footprint's cells exactly, whatever their order and repeats.
TEST(RouterOccupancy, FootprintRowsCoverTheirCellsExactly) {
    // The third case is unsorted and has a repeat: its row y = 1 must come out as the runs -1 to
    // -1 and 1 to 3.
    const std::vector<std::vector<Cell>> cases = {
        {},
        {{0, 0}},
        {{3, 1}, {1, 1}, {2, 1}, {2, 1}, {-1, 1}},
        {{0, -2}, {0, 2}, {1, 0}, {0, 0}, {-1, 0}},
        {{63, 0}, {64, 0}, {65, 0}, {-64, 5}, {-65, 5}},
    };
    for (const auto& cells : cases) {
        CellFootprint f;
        f.cells = cells;
        index_footprint(f);
        // Repeats are included here: the third case has 5 cells but covers only 4 different ones.
        EXPECT_EQ(f.row_cells, cells.size());
        std::set<std::pair<int32_t, int32_t>> expected, covered;
        for (const Cell& c : cells) expected.insert({c[0], c[1]});
        for (size_t i = 0; i < f.rows.size(); ++i) {
            const CellRow& r = f.rows[i];
            ASSERT_LE(r.x0, r.x1);
            // Runs are maximal: two runs of a row never touch.
            if (i > 0 && f.rows[i - 1].y == r.y) {
                // Needs the runs of a row side by side in the list and ordered by x. The sum is
                // done in 64 bits so that x1 + 1 can't overflow.
                EXPECT_GT(int64_t(r.x0), int64_t(f.rows[i - 1].x1) + 1);
            }
            for (int32_t x = r.x0; x <= r.x1; ++x) covered.insert({x, r.y});
        }
        EXPECT_EQ(covered, expected);
    }
}

}  // namespace test_router_occupancy
