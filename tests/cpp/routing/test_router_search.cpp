#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <map>
#include <queue>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>

#include "../random_cases.h"
#include "routing_test_support.h"

namespace test_router_search {

using namespace velt;
using namespace routing_test;

namespace {

// A router on a 100-unit grid whose 90° bend leaves 5 cells ahead and 5 cells aside, one cell
// wide; optionally a crossing with arms of 2 cells.
std::unique_ptr<OpticalRouter> search_router(bool with_crossing = false, bool with_bend45 = false,
                                             SBendFactory s_bends = nullptr) {
    RouterSettings s;
    s.s_bend_factory = std::move(s_bends);
    s.bend90 = bend90(500, 100);
    if (with_crossing) s.crossing = crossing(200, {0, 0}, 100);
    if (with_bend45) s.bend45 = routing_test::bend45(500, 100);
    s.bend90_cost = 11.0;
    s.crossing_cost = 3.0;
    ErrorHandler error;
    auto router = make_router(std::move(s), error);
    EXPECT_FALSE(error.failed()) << error.message;
    return router;
}

// The route from cell `from` leaving in direction `leave` to cell `to` arriving in `arrive`.
OpticalRouterResult route(OpticalRouter& router, Cell from, double leave, Cell to, double arrive,
                          int64_t max_crossings = -1, bool strict = true, const SearchProgress& progress = nullptr) {
    const Port source = port_at({int64_t(from[0]) * 100, int64_t(from[1]) * 100}, leave + 180);
    const Port target = port_at({int64_t(to[0]) * 100, int64_t(to[1]) * 100}, arrive);
    return router.route_search(source, target, source, target, nullptr, max_crossings, strict, progress);
}

// Dijkstra over (cell, direction) with straight steps and ±90° bends from the router's own
// clearance footprints, inside the given bounds, around obstacle cells. `simple` tells whether
// the path found keeps clear of its own earlier pieces (the search's path must; this one need
// not); `unique` whether no other path reaches the target at the same cost. The search keeps one
// record per state, so where two paths reach a state at the same cost it keeps one of them (the
// first, or the one with fewer crossings or bends), and that one's pieces may bar the way the
// other could go on.
double oracle_cost(const OpticalRouter& router, const RoutingState& from, const RoutingState& to, const Cell& lo,
                   const Cell& hi, bool& simple, bool& unique) {
    using Key = std::tuple<int32_t, int32_t, int32_t>;
    struct Step {
        Key parent;
        const CellFootprint* tested;
        const CellFootprint* kept;
    };
    std::map<Key, double> best;
    std::map<Key, Step> parents;
    // Whether more than one path reaches the state at its best cost. Every move costs more than
    // nothing, so a state's cheapest predecessors are all settled before it.
    std::map<Key, bool> tied;
    std::priority_queue<std::pair<double, Key>, std::vector<std::pair<double, Key>>, std::greater<>> open;
    const Key start{from.x, from.y, from.direction};
    open.push({0.0, start});
    best[start] = 0.0;
    auto usable = [&](const CellFootprint& f, int32_t x, int32_t y) {
        for (const Cell& c : f.cells) {
            const Cell at{x + c[0], y + c[1]};
            if (at[0] < lo[0] || at[0] > hi[0] || at[1] < lo[1] || at[1] > hi[1]) return false;
            if (router.cell_state(at).first) return false;
        }
        return true;
    };
    while (!open.empty()) {
        const auto [cost, key] = open.top();
        open.pop();
        const auto [x, y, d] = key;
        if (cost > best[key]) continue;
        if (x == to.x && y == to.y && d == to.direction) {
            // Each piece's tested cells against the kept cells of all pieces before its
            // predecessor.
            std::vector<std::pair<Key, Step>> steps;
            for (Key k = key; k != start; k = parents.at(k).parent) steps.push_back({k, parents.at(k)});
            std::reverse(steps.begin(), steps.end());
            std::set<std::pair<int32_t, int32_t>> earlier;
            simple = true;
            unique = !tied[key];
            for (size_t i = 0; i < steps.size(); ++i) {
                const auto [px, py, pd] = steps[i].second.parent;
                for (const Cell& c : steps[i].second.tested->cells)
                    if (earlier.count({px + c[0], py + c[1]})) simple = false;
                if (i >= 1) {
                    const auto [qx, qy, qd] = steps[i - 1].second.parent;
                    for (const Cell& c : steps[i - 1].second.kept->cells) earlier.insert({qx + c[0], qy + c[1]});
                }
            }
            return cost;
        }
        auto relax = [&, x = x, y = y, cost = cost, key = key](const CellFootprint& f, const CellFootprint& kept,
                                                               int32_t nd, double step) {
            if (!usable(f, x, y)) return;
            const Key next{x + f.exit_offset[0], y + f.exit_offset[1], nd};
            auto it = best.find(next);
            if (it == best.end() || cost + step < it->second) {
                best[next] = cost + step;
                parents[next] = {key, &f, &kept};
                tied[next] = tied[key];
                open.push({cost + step, next});
            } else if (cost + step == it->second) {
                tied[next] = true;
            }
        };
        const size_t di = size_t(d / 45);
        relax(router.clearance_table[di], router.step_table[di], d, router.length_cost);
        for (size_t turn : {1, 0})
            relax(router.bend90_stamp.clearance_footprints[2 * di + turn],
                  router.bend90_stamp.core_footprints[2 * di + turn], normalize_direction(d + (turn ? 90 : -90)),
                  router.bend90_stamp.cost);
    }
    return -1.0;
}

// Replays a found path move by move: every move is a straight step or a ±90° bend of the
// router's tables, its tested cells are free and clear of the kept cells of every piece before
// its predecessor, and the costs and bends add up to the record's.
void check_replay(const OpticalRouter& router, const OpticalRouterResult& r) {
    std::vector<std::set<std::pair<int32_t, int32_t>>> kept;
    double cost = 0.0;
    int32_t bends = 0;
    for (size_t i = 1; i < r.path.size(); ++i) {
        const RoutingState a = r.path[i - 1], b = r.path[i];
        const size_t di = size_t(a.direction / 45);
        const CellFootprint* tested = nullptr;
        const CellFootprint* piece = nullptr;
        if (a.direction == b.direction) {
            tested = &router.clearance_table[di];
            piece = &router.step_table[di];
            cost += router.length_cost;
        } else {
            const size_t turn = normalize_direction(b.direction - a.direction) == 90 ? 1 : 0;
            tested = &router.bend90_stamp.clearance_footprints[2 * di + turn];
            piece = &router.bend90_stamp.core_footprints[2 * di + turn];
            cost += router.bend90_stamp.cost;
            ++bends;
        }
        ASSERT_EQ(b.x, a.x + tested->exit_offset[0]) << "move " << i;
        ASSERT_EQ(b.y, a.y + tested->exit_offset[1]) << "move " << i;
        for (const Cell& c : tested->cells) {
            const std::pair<int32_t, int32_t> at{a.x + c[0], a.y + c[1]};
            EXPECT_FALSE(router.cell_state({at.first, at.second}).first) << "move " << i;
            for (size_t k = 0; k + 1 < kept.size(); ++k) EXPECT_EQ(kept[k].count(at), 0u) << "move " << i;
        }
        kept.emplace_back();
        for (const Cell& c : piece->cells) kept.back().insert({a.x + c[0], a.y + c[1]});
    }
    EXPECT_EQ(cost, r.total_cost);
    EXPECT_EQ(bends, r.num_bends_90);
}

}  // namespace

TEST(RouterResult, FreshRecordsAreEmptyAndCopiesShareSections) {
    OpticalRouterResult fresh;
    EXPECT_FALSE(fresh.success);
    EXPECT_FALSE(fresh.source_port || fresh.target_port);
    EXPECT_EQ(fresh.iterations, 0);
    EXPECT_EQ(fresh.total_cost, 0.0);
    EXPECT_EQ(fresh.candidate_counts, (std::array<int64_t, 6>{}));
    EXPECT_TRUE(fresh.failure_message.empty());

    auto copy = std::make_unique<OpticalRouterResult>();
    std::weak_ptr<Reference> watched;
    {
        OpticalRouterResult source;
        source.target_port = port_at({500, 600}, 90);
        source.sections.push_back({std::make_shared<Reference>(nullptr), PathEventKind::bend90, -1});
        watched = source.sections[0].reference;
        *copy = source;
        EXPECT_EQ(copy->sections[0].reference, source.sections[0].reference);
    }
    EXPECT_FALSE(watched.expired());
    EXPECT_FALSE(copy->source_port.has_value());
    ASSERT_TRUE(copy->target_port.has_value());
    EXPECT_EQ(copy->target_port->center, (IntVec2{500, 600}));
}

TEST(RouterSearch, WorkedRoutesHaveTheirCosts) {
    FineGrid fine;
    auto router = search_router();

    OpticalRouterResult straight = route(*router, {0, 0}, 0, {10, 0}, 0);
    ASSERT_TRUE(straight.success) << straight.failure_message;
    EXPECT_EQ(straight.total_cost, 10.0);
    EXPECT_EQ(straight.iterations, 11);
    EXPECT_EQ(straight.path.size(), 11u);
    ASSERT_EQ(straight.sections.size(), 2u);
    EXPECT_EQ(straight.sections[0].kind, PathEventKind::end);
    EXPECT_EQ(straight.sections[1].reference->origin, (IntVec2{1000, 0}));
    EXPECT_EQ(straight.sections[1].reference->rotation, 0.0);
    EXPECT_EQ(straight.queue_pushes, straight.accepted_counts[0] + straight.accepted_counts[2] + 1);
    EXPECT_GE(straight.graph_nodes, 11);

    OpticalRouterResult corner = route(*router, {0, 0}, 0, {20, 20}, 90);
    ASSERT_TRUE(corner.success) << corner.failure_message;
    EXPECT_EQ(corner.total_cost, 41.0);
    EXPECT_EQ(corner.num_bends_90, 1);
    ASSERT_EQ(corner.sections.size(), 3u);
    EXPECT_EQ(corner.sections[1].kind, PathEventKind::bend90);
    EXPECT_EQ(corner.sections[1].key, -1);
    EXPECT_EQ(corner.sections[2].reference->rotation, 90.0);

    router->add_obstacle_box({{15, -6}, {15, 6}});
    OpticalRouterResult around = route(*router, {0, 0}, 0, {30, 0}, 0);
    ASSERT_TRUE(around.success) << around.failure_message;
    EXPECT_EQ(around.total_cost, 54.0);
    EXPECT_EQ(around.num_bends_90, 4);
    EXPECT_EQ(around.sections.size(), 6u);
    for (const OpticalRouterResult* r : {&straight, &corner, &around}) {
        EXPECT_EQ(r->candidate_counts[1], 0);
        EXPECT_EQ(r->accepted_counts[1], 0);
        EXPECT_TRUE(r->blocking_nets.empty());
        EXPECT_TRUE(r->failure_message.empty());
    }
}

TEST(RouterSearch, EndpointsAndDirections) {
    FineGrid fine;
    auto router = search_router();
    // Same state: one pop, one state, two ends at the same point.
    OpticalRouterResult same = route(*router, {3, 4}, 90, {3, 4}, 90);
    ASSERT_TRUE(same.success);
    EXPECT_EQ(same.iterations, 1);
    EXPECT_EQ(same.path.size(), 1u);
    ASSERT_EQ(same.sections.size(), 2u);
    EXPECT_EQ(same.sections[0].reference->origin, same.sections[1].reference->origin);
    EXPECT_EQ(same.sections[0].reference->rotation, 90.0);

    // A source port facing 0 starts the route in direction 180; a target port facing 0 ends it
    // in direction 0.
    const Port source = port_at({0, 0}, 0);
    const Port target = port_at({-2000, -2000}, 0);
    OpticalRouterResult turned = router->route_search(source, target, source, target, nullptr, -1, true, nullptr);
    ASSERT_TRUE(turned.success) << turned.failure_message;
    EXPECT_EQ(turned.path.front().direction, 180);
    EXPECT_EQ(turned.path.back().direction, 0);
    EXPECT_EQ(turned.sections.front().reference->rotation, 180.0);
    EXPECT_EQ(turned.sections.back().reference->rotation, 0.0);

    // A 45° source on a router with 45° bends.
    auto diagonal = search_router(false, true);
    OpticalRouterResult slanted = route(*diagonal, {0, 0}, 45, {30, 10}, 0);
    ASSERT_TRUE(slanted.success) << slanted.failure_message;
    EXPECT_EQ(slanted.path.front().direction, 45);
    EXPECT_GE(slanted.num_bends_45, 1);
}

TEST(RouterSearch, FailuresBeforeTheSearchSayWhy) {
    FineGrid fine;
    auto router = search_router();
    const int64_t far = int64_t(routing_cell_max) * 100;
    struct Case {
        const char* what;
        IntVec2 from;
        double from_direction;
        IntVec2 to;
        double to_direction;
        int64_t margin;
        const char* message;
    };
    const Case cases[] = {
        {"source 30", {0, 0}, 30, {1000, 0}, 0, -1,
         "Source port input direction does not match any accepted routing orientation."},
        {"source 45", {0, 0}, 45, {1000, 0}, 0, -1,
         "Source port input direction is diagonal, but diagonal routing is disabled."},
        {"target 30", {0, 0}, 180, {1000, 0}, 30, -1,
         "Target port input direction does not match any accepted routing orientation."},
        {"target 45", {0, 0}, 180, {1000, 0}, 225, -1,
         "Target port input direction is diagonal, but diagonal routing is disabled."},
        // Endpoints near ±2^29 cells: the automatic margin alone takes the bounds out of range.
        {"near the key range", {-far + 1000, 0}, 180, {far - 1000, 0}, 0, -1,
         "Routing search bounds exceed packed routing-state key range."},
        // At the ends of the 32-bit cell range the margin would overflow 32-bit arithmetic.
        {"32-bit ends", {int64_t(INT32_MIN) * 100, 0}, 180, {int64_t(INT32_MAX) * 100, 0}, 0, -1,
         "Routing search bounds exceed packed routing-state key range."},
        {"one cell beyond", {0, 0}, 180, {far, 0}, 0, 100,
         "Routing search bounds exceed packed routing-state key range."},
        // Exactly at the range's ends the search starts.
        {"at the ends", {-far - 100, 0}, 180, {far, 0}, 0, 0, "No path found after 0 iterations."},
    };
    for (const Case& c : cases) {
        router->margin = c.margin;
        router->max_iterations = 0;
        const Port source = port_at(c.from, c.from_direction);
        const Port target = port_at(c.to, c.to_direction);
        OpticalRouterResult r = router->route_search(source, target, source, target, nullptr, -1, true, nullptr);
        EXPECT_FALSE(r.success) << c.what;
        EXPECT_EQ(r.failure_message, c.message) << c.what;
        EXPECT_EQ(r.iterations, 0) << c.what;
        EXPECT_TRUE(r.path.empty() && r.sections.empty()) << c.what;
    }
}

TEST(RouterSearch, NetsInTheApproachBlockBeyondTheirReservations) {
    FineGrid fine;
    auto router = search_router();
    // The net's port lies three cells behind the routing port: those cells are the approach.
    const Port source = port_at({-300, 0}, 180);
    const Port source_routing = port_at({0, 0}, 180);
    const Port target = port_at({1000, 0}, 0);
    router->reserve_cells({{-2, 0}}, 5);
    OpticalRouterResult reserved =
        router->route_search(source_routing, target, source, target, nullptr, -1, true, nullptr);
    EXPECT_TRUE(reserved.success) << reserved.failure_message;

    router->occupy_cell({-2, 0}, 4, 5);
    router->occupy_cell({-1, 0}, 0, 9);
    OpticalRouterResult blocked =
        router->route_search(source_routing, target, source, target, nullptr, -1, true, nullptr);
    EXPECT_EQ(blocked.failure_message, "No path found after 0 iterations.");
    EXPECT_EQ(blocked.blocking_nets, (std::vector<uint64_t>{5, 9}));
    EXPECT_EQ(blocked.iterations, 0);

    OpticalRouterResult loose =
        router->route_search(source_routing, target, source, target, nullptr, -1, false, nullptr);
    ASSERT_TRUE(loose.success) << loose.failure_message;
    EXPECT_EQ(loose.violating_nets, (std::vector<uint64_t>{5, 9}));
    EXPECT_TRUE(loose.blocking_nets.empty());
}

TEST(RouterSearch, ExhaustedSearchesDiagnoseBlockedEndpoints) {
    FineGrid fine;
    struct Case {
        std::vector<Cell> obstacles;
        int64_t max_iterations;
        const char* message;
    };
    const std::string advice =
        " Check endpoint placement, set 'collision_layers' to only the layers intended to block routing, or set "
        "'include_port_references_as_obstacles' to false.";
    const Case cases[] = {
        {{}, 0, "No path found after 0 iterations."},
        {{{9, 0}}, 0, "No path found after 0 iterations. The target port near (0.01, 0) appears to be inside or too "
                      "close to an obstacle."},
        {{{1, 0}}, 0, "No path found after 0 iterations. The source port near (0, 0) appears to be inside or too "
                      "close to an obstacle."},
        {{{0, 0}, {10, 0}}, 0, "No path found after 0 iterations. The source and target ports near (0, 0) and (0.01, "
                               "0) appear to be inside or too close to an obstacle."},
    };
    for (const Case& c : cases) {
        auto router = search_router();
        for (const Cell& o : c.obstacles) router->add_obstacle_box({o, o});
        router->max_iterations = c.max_iterations;
        OpticalRouterResult r = route(*router, {0, 0}, 0, {10, 0}, 0);
        EXPECT_EQ(r.failure_message, c.obstacles.empty() ? std::string(c.message) : c.message + advice);
        EXPECT_EQ(r.iterations, 0);
    }

    // A target walled in on every side: the queue runs dry.
    auto router = search_router();
    router->margin = 0;
    router->add_obstacle_box({{9, 12}, {9, 28}});
    router->add_obstacle_box({{10, 12}, {30, 12}});
    router->add_obstacle_box({{10, 28}, {30, 28}});
    router->add_obstacle_box({{30, 12}, {30, 28}});
    OpticalRouterResult r = route(*router, {2, 20}, 0, {20, 20}, 0);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.failure_message, "No path found after " + std::to_string(r.iterations) + " iterations.");
    EXPECT_GT(r.iterations, 0);
    EXPECT_TRUE(r.path.empty());
}

TEST(RouterSearch, CrossingsOverExactlyOneNet) {
    FineGrid fine;
    auto router = search_router(true);
    for (int32_t y = -30; y <= 30; ++y) router->occupy_cell({10, y}, 2, 1);

    OpticalRouterResult crossed = route(*router, {0, 0}, 0, {20, 0}, 0);
    ASSERT_TRUE(crossed.success) << crossed.failure_message;
    EXPECT_EQ(crossed.num_crossings, 1);
    EXPECT_EQ(crossed.total_cost, 19.0);
    ASSERT_EQ(crossed.sections.size(), 3u);
    EXPECT_EQ(crossed.sections[1].kind, PathEventKind::crossing);
    EXPECT_EQ(crossed.sections[1].key, 1);
    EXPECT_EQ(crossed.sections[1].reference->origin, (IntVec2{1000, 0}));
    EXPECT_GT(crossed.accepted_counts[4], 0);

    // The crossed cell then holds both nets.
    router->commit_result_path(crossed.path, true, 2);
    EXPECT_EQ(router->occurrence_count({10, 0}, 0, 2), 1);
    EXPECT_EQ(router->occurrence_count({10, 0}, 2, 1), 1);
    router->commit_result_path(crossed.path, false, 2);

    OpticalRouterResult none = route(*router, {0, 0}, 0, {20, 0}, 0, 0);
    EXPECT_EQ(none.candidate_counts[4], 0);
    EXPECT_EQ(none.num_crossings, 0);
    EXPECT_GT(none.total_cost, 19.0);

    // A second net on the crossed line leaves nothing to cross.
    router->occupy_cell({10, 0}, 2, 3);
    OpticalRouterResult two = route(*router, {0, 0}, 0, {20, 0}, 0);
    ASSERT_TRUE(two.success);
    for (const RouteSection& section : two.sections)
        if (section.kind == PathEventKind::crossing) { EXPECT_NE(section.reference->origin[1], 0); }
}

TEST(RouterSearch, LooseSearchesPayForTheNetsTheyEnter) {
    FineGrid fine;
    auto router = search_router(true);
    router->margin = 0;
    for (int32_t y = -64; y <= 63; ++y) router->occupy_cell({15, y}, 2, 7);
    OpticalRouterResult strict = route(*router, {0, 0}, 0, {30, 0}, 0, 0);
    EXPECT_FALSE(strict.success);
    EXPECT_EQ(strict.blocking_nets, (std::vector<uint64_t>{7}));
    OpticalRouterResult loose = route(*router, {0, 0}, 0, {30, 0}, 0, 0, false);
    ASSERT_TRUE(loose.success) << loose.failure_message;
    EXPECT_EQ(loose.total_cost, 30.0 + 10 * 3.0);
    EXPECT_EQ(loose.violating_nets, (std::vector<uint64_t>{7}));
}

TEST(RouterSearch, ProgressRunsEvery256Iterations) {
    FineGrid fine;
    auto router = search_router();
    router->add_obstacle_box({{15, -12}, {15, 12}});
    std::vector<int32_t> calls;
    OpticalRouterResult r = route(*router, {0, 0}, 0, {30, 0}, 0, -1, true, [&](int32_t i) { calls.push_back(i); });
    ASSERT_TRUE(r.success);
    ASSERT_GE(r.iterations, 256);
    ASSERT_EQ(calls.size(), size_t(r.iterations / 256));
    for (size_t k = 0; k < calls.size(); ++k) EXPECT_EQ(calls[k], int32_t(256 * (k + 1)));
    EXPECT_THROW(route(*router, {0, 0}, 0, {30, 0}, 0, -1, true, [](int32_t) { throw std::runtime_error("stop"); }),
                 std::runtime_error);
}

TEST(RouterSearch, SBendsReachALateralOffsetAhead) {
    FineGrid fine;
    int calls = 0;
    auto router = search_router(false, false, [&](int64_t offset) {
        ++calls;
        return s_bend(800, offset, 100);
    });
    OpticalRouterResult r = route(*router, {0, 0}, 0, {12, 2}, 0);
    ASSERT_TRUE(r.success) << r.failure_message;
    // Four straight cells and an S bend of eight cells costing its length, 8 + 2.
    EXPECT_EQ(r.total_cost, 14.0);
    ASSERT_EQ(r.sections.size(), 3u);
    EXPECT_EQ(r.sections[1].kind, PathEventKind::s_bend);
    EXPECT_EQ(r.sections[1].key, -1);
    EXPECT_EQ(r.accepted_counts[5] > 0, true);
    EXPECT_EQ(r.num_bends_90, 0);

    // The path's S-bend step covers the stamp's core cells in slot 4.
    size_t i = 1;
    while (r.path[i].y == r.path[i - 1].y) ++i;
    const RoutingState a = r.path[i - 1];
    router->commit_result_path(r.path, true, 3);
    // (Port cells the raster holds as well are listed, and occupied, twice.)
    std::map<std::pair<int32_t, int32_t>, int64_t> listed;
    for (const Cell& c : router->s_bend_stamp(200)->core_footprints[1].cells) ++listed[{a.x + c[0], a.y + c[1]}];
    for (const auto& [c, n] : listed) EXPECT_EQ(router->occurrence_count({c.first, c.second}, 4, 3), n);
    router->commit_result_path(r.path, false, 3);
    EXPECT_TRUE(router->tiles.empty());

    // Without S bends the offset takes four bends.
    router->s_bends_enabled = false;
    OpticalRouterResult without = route(*router, {0, 0}, 0, {12, 2}, 0);
    EXPECT_EQ(without.candidate_counts[5], 0);
    EXPECT_FALSE(without.success && without.total_cost <= 14.0);

    // A route without S bends still learns the S bend's port names once.
    auto fresh = search_router(false, false, [](int64_t offset) { return s_bend(800, offset, 100); });
    EXPECT_TRUE(route(*fresh, {0, 0}, 0, {10, 0}, 0).success);
    EXPECT_EQ(fresh->s_bend_port_names, (std::array<std::string, 2>{"in", "out"}));
    EXPECT_EQ(fresh->s_bend_stamps.count(200), 1u);
}

TEST(RouterSearch, CongestionTermsAddToTheCost) {
    FineGrid fine;
    RouterSettings s;
    s.bend90 = bend90(500, 100);
    s.bend90_cost = 11.0;
    s.spacing_halo_radius = 1;
    s.spacing_halo_cost = 2.0;
    ErrorHandler error;
    auto router = make_router(std::move(s), error);
    // The obstacle's halo covers (5, 0) in the horizontal class.
    router->add_obstacle_box({{5, 1}, {5, 1}});
    EXPECT_EQ(route(*router, {0, 0}, 0, {10, 0}, 0).total_cost, 12.0);
    router->history_cost = 0.5;
    router->add_history({7, 0}, 0, 4);
    router->add_history({8, 0}, 90, 4);
    EXPECT_EQ(route(*router, {0, 0}, 0, {10, 0}, 0).total_cost, 14.0);
}

// Each move's cost (base cost plus the terms of its arrival cell) is formed first and then added
// to the path's cost: with fractional costs the other order drifts in the last bits.
TEST(RouterSearch, MoveCostsAreAddedWhole) {
    FineGrid fine;
    auto router = search_router();
    router->length_cost = 0.1;
    router->history_cost = 0.1;
    for (int32_t x = 1; x <= 8; ++x) router->add_history({x, 0}, 0, 2);
    OpticalRouterResult r = route(*router, {0, 0}, 0, {8, 0}, 0);
    ASSERT_TRUE(r.success) << r.failure_message;
    ASSERT_EQ(r.path.size(), 9u);
    double expected = 0.0;
    for (int k = 0; k < 8; ++k) expected = expected + (0.1 + 0.1 * 2);
    EXPECT_EQ(r.total_cost, expected);
}

// With straights and 90° bends only and a bend cost of at least twice its reach, the search's
// cost equals Dijkstra's over the same states, footprints, bounds and obstacles whenever Dijkstra's
// best path is simple and the only one of its cost; otherwise it is at least Dijkstra's.
struct OracleComparison {
    double expected = -1.0;
    bool simple = false;
    bool unique = false;
    OpticalRouterResult result;
};

// Routes from `from` to `to` on a router with obstacles and margin 300 and compares the result
// with the oracle's; `label` names the case in failure messages.
OracleComparison compare_with_oracle(OpticalRouter& router, Cell from, int32_t leave, Cell to, int32_t arrive,
                                     const std::string& label) {
    OracleComparison c;
    c.result = route(router, from, leave, to, arrive);
    const OpticalRouterResult& r = c.result;
    const CellBox used = router.used_cell_bounds();
    const Cell lo{std::min({used.min[0], from[0], to[0]}) - 3, std::min({used.min[1], from[1], to[1]}) - 3};
    const Cell hi{std::max({used.max[0], from[0], to[0]}) + 3, std::max({used.max[1], from[1], to[1]}) + 3};
    c.expected = oracle_cost(router, {from[0], from[1], leave}, {to[0], to[1], arrive}, lo, hi, c.simple, c.unique);
    if (c.expected < 0) {
        EXPECT_FALSE(r.success) << label;
    } else if (!r.success) {
        // Only a path that runs over itself, or one that ties with another on the way, can be out
        // of the search's reach.
        EXPECT_FALSE(c.simple && c.unique) << label << ": " << r.failure_message;
    } else {
        check_replay(router, r);
        if (c.simple && c.unique)
            EXPECT_EQ(r.total_cost, c.expected) << label;
        else
            EXPECT_GE(r.total_cost, c.expected) << label;
    }
    return c;
}

TEST(RouterSearch, CostsMatchDijkstraOverRandomObstacles) {
    FineGrid fine;
    std::mt19937_64 rng(velt_test::case_seed(6801));
    velt_test::RandomCases take(6801);
    int compared = 0;
    for (int trial = 0; trial < 40; ++trial) {
        const bool taken = take.take();
        auto router = search_router();
        router->margin = 300;
        const int obstacles = int(rng() % 12);
        for (int k = 0; k < obstacles; ++k) {
            const int32_t x = int32_t(rng() % 36) - 3, y = int32_t(rng() % 36) - 3;
            router->add_obstacle_box({{x, y}, {x + int32_t(rng() % 3), y + int32_t(rng() % 6)}});
        }
        const int32_t dirs[4] = {0, 90, 180, 270};
        const Cell from{int32_t(rng() % 30), int32_t(rng() % 30)}, to{int32_t(rng() % 30), int32_t(rng() % 30)};
        const int32_t leave = dirs[rng() % 4], arrive = dirs[rng() % 4];
        if (!taken) continue;
        const OracleComparison c =
            compare_with_oracle(*router, from, leave, to, arrive, "trial " + std::to_string(trial));
        if (c.expected >= 0 && c.result.success) ++compared;
    }
    if (!velt_test::sampling()) { EXPECT_GT(compared, 20); }
}

// Of two ways to a state at one cost the one with fewer bends wins, even after the first was
// expanded: every found path must still replay move by move with its record's cost and bends,
// and keep clear of its own pieces.
TEST(RouterSearch, FoundPathsReplayWithTheirRecords) {
    FineGrid fine;
    std::mt19937_64 rng(velt_test::case_seed(6802));
    velt_test::RandomCases take(6802);
    int found = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const bool taken = take.take();
        auto router = search_router();
        router->margin = 300;
        const int obstacles = 4 + int(rng() % 16);
        for (int k = 0; k < obstacles; ++k) {
            const int32_t x = int32_t(rng() % 30), y = int32_t(rng() % 30);
            router->add_obstacle_box({{x, y}, {x + int32_t(rng() % 4), y + int32_t(rng() % 4)}});
        }
        const int32_t dirs[4] = {0, 90, 180, 270};
        const Cell from{int32_t(rng() % 30), int32_t(rng() % 30)}, to{int32_t(rng() % 30), int32_t(rng() % 30)};
        const int32_t leave = dirs[rng() % 4], arrive = dirs[rng() % 4];
        if (!taken) continue;
        const OpticalRouterResult r = route(*router, from, leave, to, arrive);
        if (!r.success) continue;
        ++found;
        SCOPED_TRACE("trial " + std::to_string(trial));
        check_replay(*router, r);
    }
    if (!velt_test::sampling()) { EXPECT_GT(found, 200); }
}

// A case where a state's record is bettered after it was expanded (same cost, fewer bends):
// records rewritten in place left its older descendants with the bends of the first way and
// ancestors of the second, and the route found reported more bends than its path has.
TEST(RouterSearch, RecordBetteredAfterExpansionKeepsItsPath) {
    FineGrid fine;
    auto router = search_router();
    router->margin = 300;
    for (const CellBox& box :
         {CellBox{{22, 0}, {25, 2}}, CellBox{{15, 25}, {17, 25}}, CellBox{{9, 11}, {10, 14}}, CellBox{{6, 25}, {8, 28}},
          CellBox{{6, 15}, {9, 17}}, CellBox{{22, 12}, {23, 15}}, CellBox{{17, 3}, {17, 5}},
          CellBox{{26, 16}, {27, 17}}, CellBox{{4, 29}, {5, 31}}, CellBox{{10, 17}, {12, 19}},
          CellBox{{22, 18}, {25, 19}}, CellBox{{29, 18}, {29, 19}}, CellBox{{3, 8}, {6, 10}},
          CellBox{{16, 29}, {17, 29}}, CellBox{{30, 5}, {30, 6}}})
        router->add_obstacle_box(box);
    const OpticalRouterResult r = route(*router, {14, 21}, 180, {18, 11}, 270);
    ASSERT_TRUE(r.success) << r.failure_message;
    check_replay(*router, r);
}

// Two paths reach (16, 28) facing 0° at cost 51: the first recorded climbs x = 21 and comes back
// down, so the straights from there to (22, 28) would cross it; the other, simple one leads to
// the best cost of 57. Of two records with equal cost and bends the search keeps the first and
// finds 65 by going round; the oracle sees the tie and asks only for a cost no lower than its own.
TEST(RouterSearch, TiedRecordsMayBarTheBestPath) {
    FineGrid fine;
    auto router = search_router();
    router->margin = 300;
    for (const CellBox& box : {CellBox{{12, 11}, {12, 11}}, CellBox{{23, 5}, {25, 9}}, CellBox{{23, 16}, {23, 16}},
                               CellBox{{20, 5}, {21, 9}}, CellBox{{27, 4}, {29, 6}}, CellBox{{-1, 18}, {-1, 20}}})
        router->add_obstacle_box(box);
    const OracleComparison c = compare_with_oracle(*router, {26, 21}, 180, {22, 28}, 0, "tied case");
    EXPECT_EQ(c.expected, 57.0);
    EXPECT_TRUE(c.simple);
    EXPECT_FALSE(c.unique);
    ASSERT_TRUE(c.result.success) << c.result.failure_message;
    EXPECT_EQ(c.result.total_cost, 65.0);

    // Up to the tied state the search finds the oracle's cost.
    const OracleComparison before = compare_with_oracle(*router, {26, 21}, 180, {16, 28}, 0, "tied state");
    EXPECT_EQ(before.expected, 51.0);
    EXPECT_FALSE(before.unique);
    EXPECT_EQ(before.result.total_cost, 51.0);
}

namespace {

// A search that came after others (`a`) against the same search on a fresh router (`b`).
void expect_same_search(const OpticalRouterResult& a, const OpticalRouterResult& b) {
    ASSERT_TRUE(b.success) << b.failure_message;
    EXPECT_EQ(a.success, b.success);
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.total_cost, b.total_cost);
    EXPECT_EQ(a.iterations, b.iterations);
    EXPECT_EQ(a.graph_nodes, b.graph_nodes);
    EXPECT_EQ(a.queue_pushes, b.queue_pushes);
    EXPECT_EQ(a.stale_queue_pops, b.stale_queue_pops);
    EXPECT_EQ(a.dominated_candidates, b.dominated_candidates);
    EXPECT_EQ(a.violating_nets, b.violating_nets);
}

}  // namespace

// A router keeps its search state from one search to the next; every search must come out as on
// a router that never searched before, whether its bounds fit the dense store or, stretched by a
// far obstacle, do not.
TEST(RouterSearch, SearchesAfterOthersMatchSearchesOnAFreshRouter) {
    FineGrid fine;
    struct Case {
        Cell from;
        double leave;
        Cell to;
        double arrive;
        bool strict;
        std::vector<CellBox> obstacles;  // added before this search
    };
    const std::vector<Case> cases = {
        {{0, 0}, 0, {20, 20}, 90, true, {}},
        {{0, 0}, 0, {30, 0}, 0, true, {{{15, -6}, {15, 6}}}},
        {{-40, 10}, 180, {25, -30}, 270, true, {{{-10, -20}, {-8, 20}}}},
        {{0, 0}, 0, {30, 0}, 0, false, {}},
        {{5, 5}, 90, {-20, 60}, 180, true, {{{1 << 27, 0}, {1 << 27, 0}}}},
        {{0, 0}, 0, {20, 20}, 90, true, {}},
    };
    auto shared = search_router(true);
    std::vector<CellBox> added;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        for (const CellBox& box : c.obstacles) {
            shared->add_obstacle_box(box);
            added.push_back(box);
        }
        auto fresh = search_router(true);
        for (const CellBox& box : added) fresh->add_obstacle_box(box);
        const OpticalRouterResult a = route(*shared, c.from, c.leave, c.to, c.arrive, -1, c.strict);
        const OpticalRouterResult b = route(*fresh, c.from, c.leave, c.to, c.arrive, -1, c.strict);
        SCOPED_TRACE("case " + std::to_string(i));
        expect_same_search(a, b);
    }
}

// A search left by an exception from its progress callback, or one started from inside another's
// callback, gives the router its search state back; the searches after it, and the nested one,
// come out as on a router that never searched.
TEST(RouterSearch, SearchStateComesBackAfterAThrowAndANestedSearch) {
    FineGrid fine;
    const CellBox wall{{15, -30}, {15, 30}};
    auto fresh_route = [&](Cell from, double leave, Cell to, double arrive) {
        auto fresh = search_router();
        fresh->add_obstacle_box(wall);
        return route(*fresh, from, leave, to, arrive);
    };
    const OpticalRouterResult outer_alone = fresh_route({0, 0}, 0, {40, 0}, 0);
    const OpticalRouterResult inner_alone = fresh_route({-20, 8}, 90, {25, -14}, 0);
    ASSERT_GE(outer_alone.iterations, 512);

    auto router = search_router();
    router->add_obstacle_box(wall);
    // Stopped at the second call, with states and records of its own left behind.
    int calls = 0;
    EXPECT_THROW(route(*router, {0, 0}, 0, {40, 0}, 0, -1, true,
                       [&](int32_t) {
                           if (++calls == 2) throw std::runtime_error("stop");
                       }),
                 std::runtime_error);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(router->search_workspace);
    expect_same_search(route(*router, {0, 0}, 0, {40, 0}, 0), outer_alone);

    OpticalRouterResult inner;
    int nested = 0;
    const OpticalRouterResult outer = route(*router, {0, 0}, 0, {40, 0}, 0, -1, true, [&](int32_t) {
        if (nested++ == 0) inner = route(*router, {-20, 8}, 90, {25, -14}, 0);
    });
    EXPECT_EQ(nested, outer_alone.iterations / 256);
    expect_same_search(inner, inner_alone);
    expect_same_search(outer, outer_alone);
    EXPECT_TRUE(router->search_workspace);
    expect_same_search(route(*router, {-20, 8}, 90, {25, -14}, 0), inner_alone);
}

// A strict search tells whether the same search with the strict flag clear would retrace it: so
// it would while the only cells of other nets it meets lie inside obstacles (a crossing's free
// centre included, where both fail the move), and then both end with the same result; a wall of
// another net's cells lets the relaxed search through.
TEST(RouterSearch, StrictSearchTellsWhetherARelaxedOneWouldRetraceIt) {
    FineGrid fine;
    struct Case {
        const char* what;
        bool with_crossing;
        bool wall_of_net;      // the target's wall is net 3's cells rather than obstacles
        bool net_in_obstacle;  // net 4 reserves cells inside the obstacle wall
        int64_t max_iterations;
        bool retraced;
    };
    const Case cases[] = {
        {"obstacle wall", false, false, false, 1000000, true},
        {"obstacle wall, crossings allowed", true, false, false, 1000000, true},
        {"obstacle wall holding a net", true, false, true, 1000000, true},
        {"step limit in the open", true, false, false, 40, true},
        {"wall of another net", false, true, false, 1000000, false},
        {"wall of another net, crossings allowed", true, true, false, 1000000, false},
    };
    for (const Case& c : cases) {
        auto router = search_router(c.with_crossing);
        router->margin = 0;
        router->max_iterations = c.max_iterations;
        const CellBox walls[] = {{{9, 12}, {9, 28}}, {{10, 12}, {30, 12}}, {{10, 28}, {30, 28}}, {{30, 12}, {30, 28}}};
        for (const CellBox& w : walls) {
            if (!c.wall_of_net) {
                router->add_obstacle_box(w);
                continue;
            }
            for (int32_t x = w.min[0]; x <= w.max[0]; ++x)
                for (int32_t y = w.min[1]; y <= w.max[1]; ++y) router->occupy_cell({x, y}, 0, 3);
        }
        if (c.net_in_obstacle) router->reserve_cells({{9, 20}, {9, 21}}, 4);
        const Port source = port_at({200, 2000}, 180);
        const Port target = port_at({2000, 2000}, 0);
        bool retraced = !c.retraced;
        OpticalRouterResult strict =
            router->route_search(source, target, source, target, nullptr, -1, true, nullptr, &retraced);
        OpticalRouterResult relaxed = router->route_search(source, target, source, target, nullptr, -1, false, nullptr);
        EXPECT_FALSE(strict.success) << c.what;
        EXPECT_EQ(retraced, c.retraced) << c.what;
        if (!c.retraced) {
            EXPECT_TRUE(relaxed.success) << c.what;
            continue;
        }
        EXPECT_FALSE(relaxed.success) << c.what;
        EXPECT_EQ(strict.failure_message, relaxed.failure_message) << c.what;
        EXPECT_EQ(strict.iterations, relaxed.iterations) << c.what;
        EXPECT_EQ(strict.graph_nodes, relaxed.graph_nodes) << c.what;
        EXPECT_EQ(strict.queue_pushes, relaxed.queue_pushes) << c.what;
        EXPECT_EQ(strict.dominated_candidates, relaxed.dominated_candidates) << c.what;
        EXPECT_EQ(strict.candidate_counts, relaxed.candidate_counts) << c.what;
        EXPECT_EQ(strict.blocking_nets, relaxed.blocking_nets) << c.what;
        EXPECT_EQ(strict.violating_nets, relaxed.violating_nets) << c.what;
    }
}

}  // namespace test_router_search
