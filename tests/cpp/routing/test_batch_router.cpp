#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "../random_cases.h"
#include "routing/optical/batch_router.h"
#include "routing_test_support.h"

namespace test_batch_router {

using namespace velt;
using namespace routing_test;

namespace {

struct DevicePort {
    std::string name;
    IntVec2 centre;
    double direction;
};

// A device placed at `origin`: a body box on layer (1, 0) and the given ports.
std::shared_ptr<Reference> device(const std::vector<DevicePort>& ports, IntBox body = {{-100, -100}, {0, 100}},
                                  IntVec2 origin = {0, 0}) {
    auto c = component("device");
    add_polygon(*c, {body.min, {body.max[0], body.min[1]}, body.max, {body.min[0], body.max[1]}});
    for (const DevicePort& p : ports) add_port(*c, p.name, p.centre, p.direction);
    auto reference = std::make_shared<Reference>(c);
    reference->origin = origin;
    return reference;
}

// A device with one port at its origin facing +x (for a source) or -x (for a target).
std::shared_ptr<Reference> single_port(IntVec2 origin, bool facing_plus_x, const std::string& name = "p") {
    if (facing_plus_x) return device({{name, {0, 0}, 180}}, {{-100, -100}, {0, 100}}, origin);
    return device({{name, {0, 0}, 0}}, {{0, -100}, {100, 100}}, origin);
}

ReferencePort at(const std::shared_ptr<Reference>& reference, const std::string& name = "p", uint64_t index = 0) {
    return ReferencePort{reference, name, index};
}

// A router on a 100-unit grid with a 90° bend of 5 cells and a crossing with arms of 2 cells.
std::unique_ptr<OpticalRouter> batch_grid_router(int64_t collision_offset = 0, int64_t bend = 500,
                                                 double crossing_cost = 3.0) {
    RouterSettings s;
    s.bend90 = bend90(bend, 100);
    s.crossing = crossing(200, {0, 0}, 100);
    s.bend90_cost = 11.0;
    s.crossing_cost = crossing_cost;
    s.collision_offset = collision_offset;
    ErrorHandler error;
    auto router = make_router(std::move(s), error);
    EXPECT_FALSE(error.failed()) << error.message;
    return router;
}

BatchRouter make_batch(OpticalRouter& router, int64_t max_crossings = -1, int32_t rounds = 3,
                       BatchProgressSink sink = nullptr) {
    return BatchRouter(router, max_crossings, rounds, 10.0, nullptr, std::move(sink));
}

// The whole state of the router's grid: obstacle counts, net occupations, reservations, history.
std::string grid_dump(const OpticalRouter& router) {
    std::map<uint64_t, std::string> tiles;
    for (const auto& [key, tile] : router.tiles) {
        std::string& s = tiles[key];
        for (int32_t i = 0; i < tile_cells; ++i) {
            if (tile->obstacle[size_t(i)]) s += "o" + std::to_string(i) + ":" + std::to_string(tile->obstacle[size_t(i)]);
            if (tile->slots)
                for (int32_t k = 0; k < 5; ++k) {
                    const size_t j = size_t(i) * 5 + size_t(k);
                    if (tile->slots->count[j])
                        s += "n" + std::to_string(j) + ":" + std::to_string(tile->slots->owner[j]) + "x" +
                             std::to_string(tile->slots->count[j]);
                }
            if (tile->history)
                for (size_t k = 0; k < 8; ++k)
                    if ((*tile->history)[size_t(i) * 8 + k]) s += "h" + std::to_string(size_t(i) * 8 + k);
        }
    }
    std::string out;
    for (const auto& [key, s] : tiles) out += std::to_string(key) + "{" + s + "}";
    for (const auto& [cell, entries] : router.reservations)
        for (const auto& [owner, count] : entries)
            out += "r" + std::to_string(cell[0]) + "," + std::to_string(cell[1]) + ":" + std::to_string(owner.first) +
                   "x" + std::to_string(count);
    return out;
}

void add_box_obstacle(OpticalRouter& router, IntBox box) {
    Polygon polygon({box.min, {box.max[0], box.min[1]}, box.max, {box.min[0], box.max[1]}});
    ErrorHandler error;
    router.add_obstacle(polygon, error);
    ASSERT_FALSE(error.failed()) << error.message;
}

// Two nets in a walled box: net 0 runs straight along y = 0 between devices that reach the side
// walls, net 1 straight up along x = 3000 from a device below to one above. They cannot both run
// straight without a crossing; net 0 can instead pass below net 1's lower device.
struct Enclosure {
    std::unique_ptr<OpticalRouter> router;
    std::vector<std::shared_ptr<Reference>> devices;

    explicit Enclosure(double crossing_cost, bool third_net = false) : router(batch_grid_router(0, 500, crossing_cost)) {
        add_box_obstacle(*router, {{-1100, -4100}, {-1000, 4100}});
        add_box_obstacle(*router, {{7000, -4100}, {7100, 4100}});
        add_box_obstacle(*router, {{-1100, -4100}, {7100, -4000}});
        add_box_obstacle(*router, {{-1100, 4000}, {7100, 4100}});
        devices.push_back(device({{"p", {0, 0}, 180}}, {{-1000, -100}, {0, 100}}));
        devices.push_back(device({{"p", {6000, 0}, 0}}, {{6000, -100}, {7000, 100}}));
        devices.push_back(device({{"p", {3000, -2000}, 270}}, {{2900, -2200}, {3100, -2000}}));
        devices.push_back(device({{"p", {3000, 1500}, 90}}, {{2900, 1500}, {3100, 1700}}));
        if (third_net) {
            devices.push_back(device({{"p", {0, -1000}, 180}}, {{-1000, -1100}, {0, -900}}));
            devices.push_back(device({{"p", {6000, -1000}, 0}}, {{6000, -1100}, {7000, -900}}));
        }
        for (const auto& d : devices)
            for (Polygon& polygon : router->section_polygons(*d, *std::make_unique<ErrorHandler>()))
                router->add_obstacle(polygon, *std::make_unique<ErrorHandler>());
    }

    void add_nets(BatchRouter& batch) {
        ErrorHandler error;
        batch.add_net(at(devices[0]), at(devices[1]), error);
        batch.add_net(at(devices[2]), at(devices[3]), error);
        if (devices.size() > 4) batch.add_net(at(devices[4]), at(devices[5]), error);
        ASSERT_FALSE(error.failed()) << error.message;
    }
};

// A pass state for the box's nets as route_all starts one: access prepared and claimed, and the port
// cells inside the device bodies opened as a whole call opens them.
void start_pass(BatchRouter& batch, Enclosure& box, BatchRouter::PassState& state) {
    ErrorHandler error;
    ASSERT_TRUE(batch.prepare_port_access(error));
    for (const auto& net : batch.nets)
        for (const Port* port : {&net.source_routing_port, &net.target_routing_port})
            box.router->clear_obstacle_box({box.router->to_cell_point(port->center), box.router->to_cell_point(port->center)});
    const size_t n = batch.nets.size();
    state.results.resize(n);
    state.attempted.assign(n, 0);
    state.routed.assign(n, 0);
    state.access_held.assign(n, 0);
    state.swapped.assign(n, 0);
    batch.claim_all_access(state.access_held);
}

int32_t inversions(const std::vector<int>& permutation) {
    int32_t count = 0;
    for (size_t i = 0; i < permutation.size(); ++i)
        for (size_t j = i + 1; j < permutation.size(); ++j) count += permutation[i] > permutation[j];
    return count;
}

}  // namespace

TEST(BatchRouterNets, AddNetChecksInOrder) {
    FineGrid fine;
    auto router = batch_grid_router();
    auto a = single_port({0, 0}, true);
    auto b = single_port({5000, 0}, false);
    auto twin = std::make_shared<Reference>(*a);  // another Reference to the same component
    auto array = device({{"p", {0, 0}, 180}});
    array->repetition.columns = 2;
    array->repetition.spacing = {0, 1000};
    auto slanted = device({{"p", {0, 0}, 225}, {"q", {0, 0}, 90.5}});

    const std::string twice = "Reference port may only appear in one routed net.";
    const std::string invalid = "Reference port must reference a valid device instance.";
    const std::string range = "Reference port repetition index is out of range.";
    const std::string source_axis = "Optical routing currently requires axis-aligned source port orientations.";
    const std::string target_axis = "Optical routing currently requires axis-aligned target port orientations.";
    struct Case {
        ReferencePort source, target;
        std::string message;
    };
    // Every case runs after the net a -> b was added.
    const std::vector<Case> cases = {
        {at(twin), at(twin), twice},
        {at(b), at(twin), twice},
        {at(twin), at(a), twice},
        {at(nullptr), at(nullptr, "q"), invalid},
        {at(twin), at(nullptr), invalid},
        {at(array, "p", 2), at(nullptr), range},
        {at(twin, "missing"), at(twin), range},
        {at(slanted, "p"), at(nullptr), invalid},
        {at(slanted, "p"), at(twin), source_axis},
        {at(slanted, "q"), at(twin), source_axis},
        {at(twin), at(slanted, "p"), target_axis},
        {at(array, "p", 1), at(twin), ""},
        {at(twin), at(array, "p", 0), ""},
    };
    for (const Case& c : cases) {
        BatchRouter batch = make_batch(*router);
        ErrorHandler error;
        batch.add_net(at(a), at(b), error);
        ASSERT_FALSE(error.failed()) << error.message;
        batch.prepare_port_access(error);
        ASSERT_TRUE(batch.prepared);
        batch.add_net(c.source, c.target, error);
        EXPECT_EQ(error.message, c.message);
        if (c.message.empty()) {
            ASSERT_EQ(batch.nets.size(), 2u);
            EXPECT_EQ(batch.nets[1].key, 1u);
            EXPECT_FALSE(batch.prepared);
            EXPECT_TRUE(batch.net_index.empty());
            EXPECT_EQ(batch.nets[1].source_routing_port.center, batch.nets[1].source_port.center);
        } else {
            EXPECT_EQ(batch.nets.size(), 1u) << c.message;
            EXPECT_EQ(batch.next_key, 1u);
            EXPECT_TRUE(batch.prepared);
            EXPECT_EQ(batch.net_index.size(), 1u);
            // A refused net consumes no key.
            ErrorHandler fresh;
            batch.add_net(at(std::make_shared<Reference>(*a)), at(std::make_shared<Reference>(*b)), fresh);
            EXPECT_EQ(batch.nets.back().key, 1u);
        }
    }
}

TEST(BatchRouterPortAccess, SpreadsPortsAboutTheMiddleOfTheirRow) {
    FineGrid fine;
    struct Case {
        int64_t collision_offset;
        std::vector<int64_t> ys;
        std::vector<int64_t> spread;
    };
    const std::vector<Case> cases = {
        {150, {0, 100, 200}, {-200, 100, 400}},
        {150, {0, 100, 200, 300}, {-200, 100, 400, 700}},
        {0, {0, 100, 200}, {0, 100, 200}},
        {0, {0, 0, 300}, {-100, 0, 300}},
        {150, {200, 0, 100}, {-200, 100, 400}},  // sorted along the side first
    };
    for (const Case& c : cases) {
        auto router = batch_grid_router(c.collision_offset, 2000);
        std::vector<DevicePort> ports;
        for (size_t i = 0; i < c.ys.size(); ++i) ports.push_back({"p" + std::to_string(i), {0, c.ys[i]}, 180});
        auto source = device(ports, {{-1000, -100}, {0, 300}});
        BatchRouter batch = make_batch(*router);
        ErrorHandler error;
        std::vector<std::shared_ptr<Reference>> targets;
        for (size_t i = 0; i < c.ys.size(); ++i) {
            targets.push_back(single_port({20000, int64_t(i) * 5000}, false));
            batch.add_net(at(source, "p" + std::to_string(i)), at(targets.back()), error);
        }
        ASSERT_TRUE(batch.prepare_port_access(error)) << error.message;
        std::vector<int64_t> spread;
        for (size_t i = 0; i < c.ys.size(); ++i) {
            spread.push_back(batch.nets[i].source_routing_port.center[1]);
            // The access line lies at the first grid line beyond the device body.
            EXPECT_EQ(batch.nets[i].source_routing_port.center[0] % 100, 0);
            EXPECT_GE(batch.nets[i].source_routing_port.center[0], 0);
            EXPECT_TRUE(batch.nets[i].preparation_message.empty());
        }
        std::vector<int64_t> expected(c.spread);
        // Ports in sorted order got the spread cells; map them back to the nets' order.
        std::vector<size_t> by_y(c.ys.size());
        std::iota(by_y.begin(), by_y.end(), 0);
        std::stable_sort(by_y.begin(), by_y.end(), [&](size_t x, size_t y) { return c.ys[x] < c.ys[y]; });
        for (size_t k = 0; k < by_y.size(); ++k) expected[by_y[k]] = c.spread[k];
        EXPECT_EQ(spread, expected) << c.collision_offset;
    }
}

TEST(BatchRouterPortAccess, AccessLineCorridorsAndCongestion) {
    FineGrid fine;
    // Four ports at cells 0..3 with step 3 spread to -2, 1, 4, 7: shifts 200, 0, 200, 400. With a
    // bend of 150 the fourth shift exceeds 2 r and the largest counted one is 200.
    auto router = batch_grid_router(150, 150);
    ASSERT_EQ(router->bend_size, 150);
    std::vector<DevicePort> ports;
    for (int i = 0; i < 4; ++i) ports.push_back({"out" + std::to_string(i), {0, 100 * i}, 180});
    auto source = device(ports, {{-1000, 0}, {-50, 300}});
    for (uint64_t rep : {uint64_t(0), uint64_t(3)}) {
        // The device repeated four times 10000 apart; the nets use one repetition.
        source->repetition.columns = uint32_t(rep + 1);
        source->repetition.spacing = {10000, 0};
        const int64_t shift = int64_t(rep) * 10000;
        BatchRouter batch = make_batch(*router);
        ErrorHandler error;
        std::vector<std::shared_ptr<Reference>> targets;
        for (int i = 0; i < 4; ++i) {
            targets.push_back(single_port({shift + 4000, 1500 * i}, false));
            batch.add_net(at(source, "out" + std::to_string(i), rep), at(targets.back()), error);
        }
        ASSERT_TRUE(batch.prepare_port_access(error)) << error.message;
        const std::string expected =
            "Port congestion avoidance for port out3" + std::string(rep == 0 ? " at (0, 0.003)" : "[3] at (0.3, 0.003)") +
            " requires an offset larger than 2 * radius, which leads to access collisions. Please "
            "separate neighboring ports manually, decrease the collision offset, or increase the routing radius.";
        for (int i = 0; i < 3; ++i) EXPECT_EQ(batch.nets[size_t(i)].preparation_message, "") << i;
        EXPECT_EQ(batch.nets[3].preparation_message, expected);
        // L = ceil(sqrt((600 - 200) * 200)) = 283 beyond the port centres at x = 0: A0 = 283, A = 300.
        for (const auto& net : batch.nets) EXPECT_EQ(net.source_routing_port.center[0], 300 + shift);
        EXPECT_EQ(batch.nets[3].source_routing_port.center[1], 700);
        // Corridors: rank 0 at both ends, rank 1 inside; E_b = max(bend extent, g), E_x the crossing's.
        const int64_t eb = std::max<int64_t>(router->bend_extent(), 100);
        const int64_t ex = std::max<int64_t>(router->crossing_extent(), 100);
        const std::vector<int64_t> ranks = {0, 1, 1, 0};
        for (size_t i = 0; i < 4; ++i) {
            const IntBox& corridor = batch.nets[i].source_corridor;
            EXPECT_EQ(corridor.min[0], shift + 300 + 100 + 1);
            EXPECT_EQ(corridor.max[0], shift + 300 + ranks[i] * ex + eb + 100 - 1);
            EXPECT_EQ(corridor.min[1], corridor.max[1]);
            EXPECT_EQ(batch.nets[i].prepared_source_corridor, corridor);
            EXPECT_EQ(batch.nets[i].source_corridor_cell_count,
                      uint64_t(router->to_cell(corridor.max[0]) - router->to_cell(corridor.min[0]) + 1));
        }
        // A second call changes nothing.
        const std::string before = batch.nets[3].preparation_message;
        EXPECT_TRUE(batch.prepare_port_access(error));
        EXPECT_EQ(batch.nets[3].preparation_message, before);
        // The congested net is never searched; its result carries the message and its ports.
        batch.max_reroute_rounds = 0;
        const BatchRouterResult result = batch.route_all();
        const OpticalRouterResult& congested = result.routes[3];
        EXPECT_FALSE(congested.success);
        EXPECT_EQ(congested.failure_message, expected);
        EXPECT_EQ(congested.iterations, 0);
        ASSERT_TRUE(congested.source_port && congested.target_port);
        EXPECT_EQ(congested.source_port->center, batch.nets[3].source_port.center);
        router->remove_all_tiles();
    }
}

TEST(BatchRouterPortAccess, FiveRanksAndAMissingRepetition) {
    FineGrid fine;
    auto router = batch_grid_router(0);
    std::vector<DevicePort> ports;
    for (int i = 0; i < 5; ++i) ports.push_back({"t" + std::to_string(i), {0, 2000 * i}, 0});
    auto target = device(ports, {{0, 0}, {500, 8000}});
    auto source = single_port({-20000, 0}, true);
    BatchRouter batch = make_batch(*router);
    ErrorHandler error;
    // Only the middle port carries a net; the others still count for its rank.
    batch.add_net(at(source), at(target, "t2"), error);
    ASSERT_TRUE(batch.prepare_port_access(error));
    const int64_t eb = std::max<int64_t>(router->bend_extent(), 100);
    const int64_t ex = std::max<int64_t>(router->crossing_extent(), 100);
    const IntBox& corridor = batch.nets[0].target_corridor;
    EXPECT_EQ(corridor.max[0] - corridor.min[0], 2 * ex + eb + 100 - 1 - (100 + 1));
    EXPECT_EQ(corridor.max[0], batch.nets[0].target_routing_port.center[0] - 100 - 1);

    // A repetition that disappeared after the net was added fails the preparation and every net.
    auto array = device({{"p", {0, 0}, 180}});
    array->repetition.columns = 2;
    array->repetition.spacing = {0, 1000};
    std::vector<BatchRouterProgress> reports;
    BatchRouter failing = make_batch(*router, -1, 3, [&](const BatchRouterProgress& p) { reports.push_back(p); });
    failing.add_net(at(array, "p", 1), at(target, "t0"), error);
    failing.add_net(at(source), at(target, "t1"), error);
    ASSERT_FALSE(error.failed());
    array->repetition.columns = 1;
    router->history_cost = 0.0;
    const BatchRouterResult result = failing.route_all();
    ASSERT_EQ(result.routes.size(), 2u);
    for (const OpticalRouterResult& r : result.routes) {
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.failure_message, "Index larger than the maximum repetition index");
    }
    EXPECT_EQ(result.failed_nets, 2);
    EXPECT_EQ(result.successful_nets, 0);
    EXPECT_FALSE(failing.prepared);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(std::make_tuple(reports[0].round, reports[0].done, reports[0].total, reports[0].remaining, reports[0].final),
              std::make_tuple(0, 2, 2, 0, true));
    EXPECT_EQ(router->history_cost, 0.0);
}

TEST(BatchRouterOrder, GroupsByClosestPairThenCentroid) {
    FineGrid fine;
    auto router = batch_grid_router(0);
    struct Case {
        std::vector<std::pair<IntVec2, int>> nets;  // source origin, target device index
        std::vector<uint64_t> order;
    };
    // Targets: device 0 with three ports facing -x at y = 0, 300, 600 (x = 1000) and device 1 at
    // x = 500 with one port.
    const std::vector<Case> cases = {
        {{{{0, 0}, 0}, {{0, 0}, 1}}, {1, 0}},
        {{{{0, 600}, 0}, {{0, 0}, 0}, {{0, 300}, 0}}, {1, 0, 2}},
        {{{{0, 0}, 2}, {{-1000, 0}, 3}}, {0, 1}},
    };
    for (const Case& c : cases) {
        auto t0 = device({{"a", {1000, 0}, 0}, {"b", {1000, 300}, 0}, {"c", {1000, 600}, 0}}, {{1000, 0}, {1100, 600}});
        auto t1 = single_port({500, 0}, false);
        auto t2 = single_port({1000, 0}, false);
        auto t3 = single_port({0, 0}, false);
        std::vector<std::shared_ptr<Reference>> sources;
        BatchRouter batch = make_batch(*router);
        ErrorHandler error;
        int next_port = 0;
        for (const auto& [origin, target] : c.nets) {
            sources.push_back(single_port(origin, true));
            const ReferencePort t = target == 0 ? at(t0, std::string(1, char('a' + next_port++)))
                                    : target == 1 ? at(t1)
                                    : target == 2 ? at(t2)
                                                  : at(t3);
            batch.add_net(at(sources.back()), t, error);
        }
        ASSERT_FALSE(error.failed()) << error.message;
        for (int pass = 0; pass < 2; ++pass) {
            batch.prepare(true);
            std::vector<uint64_t> order;
            for (const auto& net : batch.nets) order.push_back(net.key);
            EXPECT_EQ(order, c.order);
            for (size_t i = 0; i < batch.nets.size(); ++i) EXPECT_EQ(batch.net_index.at(batch.nets[i].key), i);
        }
        batch.prepare(false);
        for (size_t i = 0; i < batch.nets.size(); ++i) EXPECT_EQ(batch.nets[i].key, i);
    }
    BatchRouter empty = make_batch(*router);
    empty.prepare(true);
    empty.prepare(false);
    EXPECT_TRUE(empty.nets.empty() && empty.net_index.empty());
}

TEST(BatchRouterRounds, EmptyBatchAndHistoryCostLending) {
    FineGrid fine;
    auto router = batch_grid_router();
    std::vector<BatchRouterProgress> reports;
    BatchRouter empty = make_batch(*router, -1, 3, [&](const BatchRouterProgress& p) { reports.push_back(p); });
    const BatchRouterResult none = empty.route_all();
    EXPECT_TRUE(none.routes.empty());
    EXPECT_EQ(none.successful_nets + none.failed_nets + none.total_crossings, 0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(std::make_tuple(reports[0].round, reports[0].done, reports[0].total, reports[0].remaining, reports[0].final),
              std::make_tuple(1, 0, 0, 0, true));

    for (double own : {2.5, 0.0}) {
        router->history_cost = own;
        auto a = single_port({0, 0}, true);
        auto b = single_port({3000, 0}, false);
        double seen = -1.0;
        BatchRouter batch = make_batch(*router, -1, 0, [&](const BatchRouterProgress& p) {
            if (!p.final) seen = router->history_cost;
        });
        ErrorHandler error;
        batch.add_net(at(a), at(b), error);
        batch.prepare(false);
        const BatchRouterResult result = batch.route_all();
        EXPECT_EQ(seen, own == 0.0 ? 10.0 : own);
        EXPECT_EQ(router->history_cost, own);
        ASSERT_EQ(result.routes.size(), 1u);
        EXPECT_TRUE(result.routes[0].success) << result.routes[0].failure_message;
        EXPECT_EQ(result.reroute_time_us, 0);
        // The route stays committed, every reservation is gone.
        router->commit_result_path(result.routes[0].path, false, 0);
        router->commit_result_ends(result.routes[0], false, nullptr);
        EXPECT_TRUE(router->tiles.empty()) << grid_dump(*router);
        router->remove_all_tiles();
    }
}

TEST(BatchRouterRounds, BlockedNetSucceedsAfterOneRerouteRound) {
    FineGrid fine;
    for (int32_t rounds : {0, 1, 3}) {
        Enclosure box(3.0);
        std::vector<BatchRouterProgress> finals;
        BatchRouter batch = make_batch(*box.router, 0, rounds, [&](const BatchRouterProgress& p) {
            EXPECT_EQ(p.remaining, std::max(0, p.total - p.done));
            if (p.final) finals.push_back(p);
        });
        box.add_nets(batch);
        batch.prepare(false);
        const BatchRouterResult result = batch.route_all();
        ASSERT_EQ(result.routes.size(), 2u);
        EXPECT_EQ(result.routes[0].net_key, 0u);
        EXPECT_EQ(result.routes[1].net_key, 1u);
        EXPECT_TRUE(result.routes[0].success);
        EXPECT_EQ(result.routes[1].success, rounds > 0) << result.routes[1].failure_message;
        EXPECT_EQ(result.total_crossings, 0);
        EXPECT_EQ(result.successful_nets, rounds > 0 ? 2 : 1);
        if (rounds > 0) {
            // Net 1 runs straight; net 0 went round it.
            EXPECT_EQ(result.routes[1].num_bends_90, 0);
            EXPECT_GT(result.routes[0].num_bends_90, 0);
            EXPECT_EQ(result.worst_net_cost, std::max(result.routes[0].total_cost, result.routes[1].total_cost));
        } else {
            EXPECT_EQ(result.reroute_time_us, 0);
            EXPECT_EQ(result.worst_net_cost, result.routes[0].total_cost);
        }
        // Reroute rounds run while failed nets have blockers: the second round finds none.
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_EQ(finals[0].round, rounds > 0 ? 2 : 1);
        EXPECT_EQ(finals[0].done, 2);
        // Every reservation was given back.
        EXPECT_TRUE(box.router->reservations.empty());
    }
}

// A net that fails only because another net's route is in the way names that net in its result
// when conflicts are collected (the relaxed search passes through it), and names nobody it merely
// met when they are not.
TEST(BatchRouterRounds, FailedNetNamesTheNetItWouldPassThrough) {
    FineGrid fine;
    for (bool collect : {false, true}) {
        Enclosure box(3.0);
        BatchRouter batch = make_batch(*box.router, 0, 1);
        box.add_nets(batch);
        batch.prepare(false);
        BatchRouter::PassState state;
        ASSERT_NO_FATAL_FAILURE(start_pass(batch, box, state));
        batch.route_keys({0, 1}, state, collect, 1);
        ASSERT_TRUE(state.routed[0]);
        ASSERT_FALSE(state.routed[1]);
        const OpticalRouterResult& failed = state.results[1];
        EXPECT_FALSE(failed.failure_message.empty());
        if (collect) {
            EXPECT_EQ(failed.violating_nets, std::vector<uint64_t>{0});
        } else {
            EXPECT_TRUE(failed.violating_nets.empty());
        }
    }
}

// A cancellation poll that says stop ends the run with what was routed so far and every
// reservation given back; one that never does changes nothing.
TEST(BatchRouterRounds, CancellationPollStopsTheRun) {
    FineGrid fine;
    for (int64_t allowed : {int64_t(0), int64_t(1) << 40}) {
        Enclosure box(3.0);
        BatchRouter batch = make_batch(*box.router, 0, 3, nullptr);
        int64_t polls = 0;
        batch.cancel_poll = [&]() { return ++polls > allowed; };
        box.add_nets(batch);
        batch.prepare(false);
        const BatchRouterResult result = batch.route_all();
        const bool stopped = allowed < (int64_t(1) << 40);
        EXPECT_EQ(result.cancelled, stopped) << allowed;
        ASSERT_EQ(result.routes.size(), 2u);
        EXPECT_EQ(result.successful_nets, stopped ? 0 : 2) << allowed;
        EXPECT_EQ(result.successful_nets + result.failed_nets, 2);
        EXPECT_TRUE(box.router->reservations.empty());
        if (allowed == 0) {
            EXPECT_EQ(polls, 1);
        }
    }
}

TEST(BatchRouterRounds, CrossingSwapAcceptedOrUndone) {
    FineGrid fine;
    // A dear crossing makes net 0 go round; with a third net in the way of net 1 the swap cannot
    // get net 1 free of crossings and is undone.
    struct Case {
        bool third_net;
        bool swapped;
    };
    for (const Case& c : {Case{true, false}, Case{false, true}}) {
        Enclosure box(400.0, c.third_net);
        BatchRouter batch = make_batch(*box.router, -1, 0);
        box.add_nets(batch);
        batch.prepare(false);
        BatchRouter::PassState state;
        ASSERT_NO_FATAL_FAILURE(start_pass(batch, box, state));
        batch.route_keys({0, 2}, state, false, 1);
        ASSERT_TRUE(state.routed[0]);
        if (c.third_net) { ASSERT_TRUE(state.routed[2]); }
        OpticalRouterResult alternative;
        const OpticalRouterResult crossing_route =
            batch.route_net(batch.nets[1], state.access_held[1], false, &alternative, nullptr);
        ASSERT_TRUE(crossing_route.success);
        ASSERT_EQ(crossing_route.num_crossings, c.third_net ? 2 : 1);
        ASSERT_FALSE(alternative.failure_message.empty());
        // A crossed net is named in the way, so the swap is tried.
        EXPECT_FALSE(alternative.blocking_nets.empty());
        if (!c.third_net) { EXPECT_EQ(alternative.blocking_nets, std::vector<uint64_t>{0}); }
        const std::string before = grid_dump(*box.router);
        const OpticalRouterResult net0_before = state.results[0];
        const std::vector<uint8_t> held_before = state.access_held;

        EXPECT_EQ(batch.swap_crossing(1, crossing_route, alternative, state, nullptr), c.swapped);
        if (c.swapped) {
            EXPECT_TRUE(state.swapped[0]);
            EXPECT_TRUE(state.routed[0] && state.routed[1] && state.attempted[1]);
            EXPECT_EQ(state.results[1].num_crossings, 0);
            EXPECT_GT(state.results[0].num_bends_90, net0_before.num_bends_90);
        } else {
            EXPECT_TRUE(grid_dump(*box.router) == before);
            EXPECT_FALSE(state.swapped[0]);
            EXPECT_TRUE(state.routed[0]);
            EXPECT_FALSE(state.routed[1] || state.attempted[1]);
            EXPECT_EQ(state.access_held, held_before);
            EXPECT_EQ(state.results[0].path, net0_before.path);
        }
        batch.release_all_access(state.access_held);

        if (c.third_net) continue;
        // A whole call swaps the same way: no crossing is left.
        Enclosure again(400.0);
        BatchRouter whole = make_batch(*again.router, -1, 0);
        again.add_nets(whole);
        const BatchRouterResult result = whole.route_all();
        EXPECT_EQ(result.successful_nets, 2);
        EXPECT_EQ(result.total_crossings, 0);
        // A second run gives the same routes.
        Enclosure repeat(400.0);
        BatchRouter twin = make_batch(*repeat.router, -1, 0);
        repeat.add_nets(twin);
        const BatchRouterResult second = twin.route_all();
        for (size_t i = 0; i < 2; ++i) EXPECT_EQ(second.routes[i].path, result.routes[i].path);
    }
}

TEST(BatchRouterRounds, PermutationChannelsCrossAtLeastTheirInversions) {
    FineGrid fine;
    // The drawn permutations are fixed in every suite: not every permutation of eight nets routes
    // completely within the search's iteration limit. The sanitizer suite runs a share of them.
    std::mt19937_64 rng(69);
    velt_test::RandomCases sampled(69);
    std::vector<std::vector<int>> permutations = {{0, 1, 2}, {1, 0}, {3, 2, 1, 0}, {2, 0, 3, 1}};
    for (int n : {5, 8}) {
        std::vector<int> p(size_t(n), 0);
        std::iota(p.begin(), p.end(), 0);
        std::shuffle(p.begin(), p.end(), rng);
        permutations.push_back(p);
    }
    const int64_t pitch = 1500;
    for (const std::vector<int>& permutation : permutations) {
        if (!sampled.take()) continue;
        const int n = int(permutation.size());
        const int64_t length = 4000 + 700 * int64_t(n), top = pitch * (n - 1) + 1500;
        // A walled channel: sources on the left wall, targets on the right one.
        auto channel = [&]() {
            auto router = batch_grid_router();
            router->max_iterations = 20000;
            add_box_obstacle(*router, {{-1100, -1500}, {-100, top}});
            add_box_obstacle(*router, {{length + 100, -1500}, {length + 1100, top}});
            add_box_obstacle(*router, {{-1100, -2500}, {length + 1100, -1500}});
            add_box_obstacle(*router, {{-1100, top}, {length + 1100, top + 1000}});
            return router;
        };
        std::vector<std::shared_ptr<Reference>> refs;
        for (int k = 0; k < n; ++k) {
            refs.push_back(single_port({0, pitch * k}, true));
            refs.push_back(single_port({length, pitch * permutation[size_t(k)]}, false));
        }
        auto route = [&](OpticalRouter& router, int64_t max_crossings, const std::vector<int>& nets) {
            BatchRouter batch = make_batch(router, max_crossings, 2);
            ErrorHandler error;
            for (int k : nets) batch.add_net(at(refs[size_t(2 * k)]), at(refs[size_t(2 * k + 1)]), error);
            EXPECT_FALSE(error.failed()) << error.message;
            batch.prepare(true);
            return batch.route_all();
        };
        std::vector<int> all(size_t(n), 0);
        std::iota(all.begin(), all.end(), 0);
        auto free_router = channel();
        const BatchRouterResult crossing = route(*free_router, -1, all);
        // Each port sits on its wall and holds its cell for its own net, so a net's crossing-free
        // alternative cannot run along the wall over the other nets' ports; where it fails, the
        // crossing is swapped away at equal cost, and in two of the channels a later net is then
        // closed in by routes it may not cross.
        const bool closed_in = permutation == std::vector<int>{2, 0, 3, 1} || n == 8;
        EXPECT_EQ(crossing.successful_nets, closed_in ? n - (n == 8 ? 2 : 1) : n);
        if (!closed_in) {
            EXPECT_GE(crossing.total_crossings, inversions(permutation));
            // The short hand-picked channels cross each inverted pair exactly once.
            if (n <= 4) { EXPECT_EQ(crossing.total_crossings, inversions(permutation)); }
        }

        // Without crossings, of each inverted pair at most one net keeps the cost it has alone.
        auto strict_router = channel();
        const BatchRouterResult strict = route(*strict_router, 0, all);
        EXPECT_EQ(strict.total_crossings, 0);
        std::vector<double> alone(size_t(n), 0.0);
        for (int k = 0; k < n; ++k) {
            auto lone_router = channel();
            const BatchRouterResult lone = route(*lone_router, 0, {k});
            ASSERT_TRUE(lone.routes[0].success);
            alone[size_t(k)] = lone.routes[0].total_cost;
        }
        auto kept = [&](int k) {
            const OpticalRouterResult& r = strict.routes[size_t(k)];
            return r.success && r.total_cost <= alone[size_t(k)];
        };
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j)
                if (permutation[size_t(i)] > permutation[size_t(j)]) {
                    EXPECT_FALSE(kept(i) && kept(j)) << i << " " << j;
                }
    }
}

TEST(BatchRouterConflicts, EdgesKeepTheSmallestKindAndIndex) {
    std::vector<ConflictEdge> edges;
    add_conflict_edge(edges, 4, 4, 0, 0);
    add_conflict_edge(edges, 1, 2, 2, 0);
    add_conflict_edge(edges, 1, 2, 1, 5);
    add_conflict_edge(edges, 1, 2, 1, 7);
    add_conflict_edge(edges, 2, 1, 2, 3);
    add_conflict_edge(edges, 1, 3, 0, 4);
    add_conflict_edge(edges, 1, 3, 0, 2);
    std::vector<std::tuple<uint64_t, uint64_t, int, uint64_t>> seen;
    for (const ConflictEdge& e : edges) seen.emplace_back(e.failed_key, e.other_key, int(e.kind), e.index);
    const std::vector<std::tuple<uint64_t, uint64_t, int, uint64_t>> expected = {
        {1, 2, 1, 5}, {2, 1, 2, 3}, {1, 3, 0, 2}};
    EXPECT_EQ(seen, expected);
}

TEST(BatchRouterConflicts, CorridorBlockersComponentsAndStaggering) {
    FineGrid fine;
    for (bool with_crossing : {true, false}) {
        for (bool third_blocks : {false, true}) {
            auto router = with_crossing ? batch_grid_router() : plain_router();
            std::vector<std::shared_ptr<Reference>> refs;
            BatchRouter batch = make_batch(*router);
            ErrorHandler error;
            for (int k = 0; k < 4; ++k) {
                refs.push_back(single_port({0, 5000 * k}, true));
                refs.push_back(single_port({10000, 5000 * k}, false));
                batch.add_net(at(refs[refs.size() - 2]), at(refs.back()), error);
            }
            ASSERT_TRUE(batch.prepare_port_access(error));
            // Net 0's target port sits in cell (100, 0) and faces -x: distance counts cells to the left.
            const int32_t c = with_crossing ? 3 : 1;
            if (with_crossing) { ASSERT_EQ(std::max(router->crossing_stamp.width, router->crossing_stamp.height), 5); }
            for (Cell cell : {Cell{98, 1}, Cell{98, 0}, Cell{97, 0}, Cell{96, 0}, Cell{95, 0}}) router->occupy_cell(cell, 4, 1);
            for (Cell cell : {Cell{96, c}, Cell{96, -c}}) router->occupy_cell(cell, 4, 2);
            router->occupy_cell({96, c + 1}, 4, 2);  // outside the widened corridor
            if (!third_blocks) router->occupy_cell({96, 1}, 4, 3);

            BatchRouter::PassState state;
            state.results.resize(4);
            state.attempted.assign(4, 1);
            state.routed = {0, 1, 1, 1};
            for (size_t i = 1; i < 4; ++i) state.results[i].success = true;
            state.results[0].violating_nets = {1, 1, 7};
            if (third_blocks) state.results[0].blocking_nets = {3};

            const std::vector<CorridorBlocker> blockers = batch.corridor_blockers(batch.nets[0], state.routed);
            std::vector<std::tuple<uint64_t, int32_t, int32_t, uint64_t>> seen;
            for (const CorridorBlocker& b : blockers) seen.emplace_back(b.key, b.distance, b.lateral, b.cells);
            std::vector<std::tuple<uint64_t, int32_t, int32_t, uint64_t>> expected = {{1, 2, 0, 5}, {2, 4, c, 2}};
            // At equal distance the nearer lateral offset comes first, then the larger cell count.
            if (!third_blocks) expected.insert(expected.begin() + (c == 1 ? 2 : 1), {3, 4, 1, 1});
            EXPECT_EQ(seen, expected);
            // A net that is not routed is no blocker.
            std::vector<uint8_t> fewer = {0, 0, 1, 1};
            EXPECT_EQ(batch.corridor_blockers(batch.nets[0], fewer).size(), third_blocks ? 1u : 2u);

            const ConflictAnalysis analysis = batch.analyse_conflicts({3, 2, 1, 0}, state);
            EXPECT_EQ(analysis.failed, std::vector<uint64_t>{0});
            ASSERT_EQ(analysis.components.size(), 1u);
            const ConflictComponent& component = analysis.components[0];
            EXPECT_EQ(component.members, (std::vector<uint64_t>{3, 2, 1, 0}));
            // The failed net first, then the blockers by their place in its corridor list.
            std::vector<uint64_t> order = {0};
            for (const auto& b : expected) order.push_back(std::get<0>(b));
            if (third_blocks) order.push_back(3);
            EXPECT_EQ(component.order, order);
            EXPECT_EQ(component.corridor_only, !third_blocks);
            EXPECT_EQ(analysis.new_order, component.order);
            EXPECT_EQ(analysis.reroute, component.order);
            // The violating net 1 is also in the corridor: one edge, of the corridor kind.
            for (const ConflictEdge& e : analysis.edges)
                if (e.other_key == 1) {
                    EXPECT_EQ(std::make_pair(int(e.kind), e.index), std::make_pair(0, uint64_t(0)));
                }
            const int64_t s = router->grid_size * std::max(router->bend90_stamp.width, router->bend90_stamp.height);
            if (third_blocks) {
                EXPECT_TRUE(analysis.extensions.empty());
            } else {
                const std::vector<std::pair<uint64_t, int64_t>> lengths = {
                    {order[0], 3 * s}, {order[1], 2 * s}, {order[2], s}, {order[3], 0}};
                EXPECT_EQ(analysis.extensions, lengths);
                BatchRouter::Net& net = batch.nets[0];
                const IntBox prepared = net.prepared_target_corridor;
                batch.extend_target_corridor(net, 3 * s);
                net.update_corridor_cells(*router);
                EXPECT_EQ(net.target_corridor.min[0], prepared.min[0] - 3 * s);
                EXPECT_EQ(net.target_corridor_cell_count, net.prepared_target_corridor_cell_count + uint64_t(3 * s / 100));
                batch.reset_access_regions();
                EXPECT_EQ(net.target_corridor, prepared);
            }
        }
    }
}

TEST(BatchRouterConflicts, LengthenedCorridorsAreReleasedWhole) {
    FineGrid fine;
    auto router = plain_router();
    std::vector<std::shared_ptr<Reference>> refs;
    BatchRouter batch = make_batch(*router);
    ErrorHandler error;
    for (int k = 0; k < 2; ++k) {
        refs.push_back(single_port({0, 5000 * k}, true));
        refs.push_back(single_port({10000, 5000 * k}, false));
        batch.add_net(at(refs[refs.size() - 2]), at(refs.back()), error);
    }
    ASSERT_TRUE(batch.prepare_port_access(error));
    std::vector<uint8_t> held(2, 0);
    batch.claim_all_access(held);
    // Net 0's corridor is lengthened in one round; the next round reroutes net 1 only, while
    // net 0 keeps holding its reservation.
    batch.restage_access({0, 1}, {{0, 1000}}, held);
    EXPECT_GT(batch.nets[0].target_corridor_cell_count, batch.nets[0].prepared_target_corridor_cell_count);
    batch.restage_access({1}, {}, held);
    EXPECT_EQ(held, (std::vector<uint8_t>{1, 1}));
    EXPECT_EQ(batch.nets[0].target_corridor, batch.nets[0].prepared_target_corridor);
    batch.release_all_access(held);
    EXPECT_TRUE(router->tiles.empty()) << grid_dump(*router);
    EXPECT_TRUE(router->reservations.empty());
}

TEST(BatchRouterConflicts, CyclesAreBrokenInRerouteOrder) {
    auto router = plain_router();
    BatchRouter batch = make_batch(*router);
    // 5 -> 6 -> 7 -> 5 with no failed member: every member becomes ready, by rank then position.
    std::vector<ConflictEdge> edges = {{5, 6, 1, 0}, {6, 7, 0, 2}, {7, 5, 1, 0}};
    const std::unordered_map<uint64_t, uint64_t> positions = {{5, 2}, {6, 1}, {7, 0}};
    EXPECT_EQ(batch.order_component({7, 6, 5}, edges, {}, positions), (std::vector<uint64_t>{6, 7, 5}));
    // With 5 failed it comes first and the chain follows.
    EXPECT_EQ(batch.order_component({7, 6, 5}, edges, {5}, positions), (std::vector<uint64_t>{5, 6, 7}));
}

}  // namespace test_batch_router
