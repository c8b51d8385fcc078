/*
 * Runs the electrical router on small hand-made layouts and compares routes, conflicts and
 * messages with exact expected values. Most tests build a mesh from layer rules, bounds, obstacles
 * and net endpoints, hand it to a router and call route or route_bundle, which return one route
 * per net, or an empty list with the reason in the error handler. Others skip the passes and call
 * a single step, such as searching, measuring conflicts or shortening. Those tests must first
 * prepare the router state that the step reads: tracks, net groups or the index of the nets' own
 * metal. Coordinates are integer database units, so results can be compared for equality.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "electrical_test_support.h"
#include "geometry/polygon_boolean.h"
#include "routing/electrical/route_geometry.h"

namespace test_electrical_routing {

using namespace velt;
using namespace electrical_test;

namespace {

// One user unit in database units: the worked cases are given in user units.
constexpr int64_t U = 100000;

// A route of one straight line on one layer.
ElectricalRoute straight(IntVec2 a, IntVec2 b, int64_t layer) {
    // The layer list runs parallel to the polylines, one entry for each, so a route with a single
    // line needs exactly one layer.
    ElectricalRoute r;
    r.polylines = {{a, b}};
    r.layers = {layer};
    return r;
}

// Fields not set here keep the defaults of ConnectionRequest. Tests that need a via cost, own
// metal or end conductors set them on the returned value.
ConnectionRequest net(IntVec2 start, IntVec2 end, uint64_t start_layer = 0, uint64_t end_layer = 0) {
    ConnectionRequest request;
    request.start = start;
    request.end = end;
    request.start_layer = start_layer;
    request.end_layer = end_layer;
    return request;
}

// Net i puts its start at index 2i and its end at 2i + 1. Only the points are taken, so a request
// with a layer index out of range can still have a mesh built for it.
std::vector<IntVec2> endpoints_of(const std::vector<ConnectionRequest>& nets) {
    std::vector<IntVec2> points;
    for (const ConnectionRequest& n : nets) {
        points.push_back(n.start);
        points.push_back(n.end);
    }
    return points;
}

// A mesh over the bounds with the nets' endpoints as targets.
RoutingMesh mesh_for(const std::vector<RoutingRule>& rules, IntBox bounds,
                     const std::vector<std::vector<Polygon>>& obstacles, const std::vector<ConnectionRequest>& nets,
                     int32_t depth = 2) {
    // The mesh gets one obstacle list per rule. Resizing the copy lets a test pass an empty list
    // for no obstacles at all, or lists for just the first layers; a list beyond the last rule
    // would be cut off.
    std::vector<std::vector<Polygon>> lists = obstacles;
    lists.resize(rules.size());
    return built_mesh(rules, bounds, depth, lists, endpoints_of(nets));
}

// Adds up the planar length over the route's polylines; vias add nothing. The diagonal part is
// counted along one axis, hence the factor sqrt2, and is rounded up per polyline so that the sum
// does not fall below the true length.
int64_t route_length(const ElectricalRoute& route) {
    int64_t total = 0;
    for (const auto& line : route.polylines) {
        const auto [axis, diagonal] = route_length_parts(line);
        total += axis + int64_t(std::ceil(double(diagonal) * sqrt2));
    }
    return total;
}

using Line = std::vector<IntVec2>;

}  // namespace

// The expected line has just its two ends, so the collinear points of the tracks it follows must
// have been merged. A net without a partner forms its own group, which gets number 0.
TEST(ElectricalRouting, StraightNetIsItsSegment) {
    const std::vector<ConnectionRequest> nets{net({0, 0}, {20 * U, 0})};
    const RoutingMesh mesh = mesh_for({rule(1, U, U)}, {-10 * U, -10 * U, 30 * U, 30 * U}, {}, nets);
    ErrorHandler error;
    ElectricalRouter router(mesh, {}, false, error);
    // After the nets come the number of passes, whether nets that fail are left out instead of
    // failing the whole call, and whether a net may end on metal laid earlier by its own group.
    const auto routes = router.route(nets, 1, false, false, error);
    ASSERT_FALSE(error.failed()) << error.message;
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].polylines, (std::vector<Line>{{{0, 0}, {20 * U, 0}}}));
    EXPECT_EQ(routes[0].layers, (std::vector<int64_t>{0}));
    EXPECT_TRUE(routes[0].vias.empty());
    EXPECT_EQ(router.net_groups, (std::vector<int64_t>{0}));
}

TEST(ElectricalRouting, SingleNetLengthIsManhattanOrAtLeastOctile) {
    struct Case {
        IntVec2 end;
        bool diagonal;
    };
    // Each end point runs in both modes. For the end at (20, 10) the Manhattan length is 30 units,
    // or 3000000; in diagonal mode the bound is 2000000 + floor(1000000 * 0.41421...) = 2414213.
    for (const Case& c : {Case{{20 * U, 10 * U}, false}, Case{{-7 * U, 13 * U}, false}, Case{{20 * U, 10 * U}, true},
                          Case{{-7 * U, 13 * U}, true}}) {
        const std::vector<ConnectionRequest> nets{net({0, 0}, c.end)};
        const RoutingMesh mesh = mesh_for({rule(1, U, U)}, {-20 * U, -20 * U, 30 * U, 30 * U}, {}, nets);
        ErrorHandler error;
        ElectricalRouter router(mesh, {}, c.diagonal, error);
        const auto routes = router.route(nets, 1, false, false, error);
        ASSERT_FALSE(error.failed()) << error.message;
        const int64_t dx = std::llabs(c.end[0]), dy = std::llabs(c.end[1]);
        const int64_t length = route_length(routes[0]);
        // Without obstacles the Manhattan route must be the shortest possible and have at most one
        // corner, so three points or fewer.
        if (!c.diagonal) {
            EXPECT_EQ(length, dx + dy);
            EXPECT_LE(routes[0].polylines[0].size(), 3u);
        } else {
            // This is the octile distance: the shorter extent is covered by diagonals, each
            // costing sqrt2 - 1 more than the straight step it replaces. It is checked as a lower
            // bound, and a longer diagonal route passes too.
            EXPECT_GE(length, std::max(dx, dy) + int64_t(std::floor(double(std::min(dx, dy)) * (sqrt2 - 1))));
        }
        EXPECT_EQ(routes[0].polylines[0].front(), (IntVec2{0, 0}));
        EXPECT_EQ(routes[0].polylines[0].back(), c.end);
    }
}

// Of the two corners of equal cost the heap order (smaller f, then larger g, then older label)
// takes the same one whether or not the distances still to go fit in 32 bits.
TEST(ElectricalRouting, TiesBreakAlikeAtEveryScale) {
    // The ends are 33 and 36 steps apart, 69 in all. At 2^10 units a step that is 70656, while at
    // 2^27 it is 9261023232, beyond the 4294967296 values of 32 bits.
    for (const int64_t u : {int64_t(1) << 10, int64_t(1) << 27}) {
        auto at = [u](int64_t x, int64_t y) { return IntVec2{x * u, y * u}; };
        const std::vector<ConnectionRequest> nets{net(at(19, 29), at(52, 65))};
        const RoutingMesh mesh = mesh_for({rule(1, u, u)}, {0, 0, 66 * u, 66 * u}, {}, nets);
        ErrorHandler error;
        ElectricalRouter router(mesh, {}, false, error);
        const auto routes = router.route(nets, 1, false, false, error);
        ASSERT_FALSE(error.failed()) << error.message;
        // The corner at (52, 29) would cost the same 69 steps. Expecting the one at (19, 65) pins
        // the tie-break, so a change to the heap order shows up here even when route lengths stay
        // equal.
        EXPECT_EQ(routes[0].polylines, (std::vector<Line>{{at(19, 29), at(19, 65), at(52, 65)}})) << u;
    }
}

// A net whose ends face each other across a long wall: the first labels lie near the end, while
// the tracks around the wall's ends are estimated at 30 units or more, which at the larger scale
// no longer fits in 32 bits once the search gets there. The detour and its side stay the same.
TEST(ElectricalRouting, EstimatesGrowingPast32BitsMidSearchKeepThePopOrder) {
    // The direct distance is 8 + 1 = 9 steps, which at 2^28 units is 2415919104 and still fits in
    // 32 unsigned bits. Thirty steps are 8053063680 and do not, so the width needed grows while
    // the search is running.
    for (const int64_t u : {int64_t(1) << 10, int64_t(1) << 28}) {
        auto at = [u](int64_t x, int64_t y) { return IntVec2{x * u, y * u}; };
        const std::vector<ConnectionRequest> nets{net(at(28, 30), at(36, 31))};
        // The wall leaves 3 steps free at either end. Half the track width plus the spacing takes
        // 1.5 of them, so a track along the mesh's border still passes.
        const std::vector<std::vector<Polygon>> wall{{rect(31 * u, 3 * u, 33 * u, 63 * u)}};
        const RoutingMesh mesh = mesh_for({rule(1, u, u)}, {0, 0, 66 * u, 66 * u}, wall, nets);
        ErrorHandler error;
        ElectricalRouter router(mesh, {}, false, error);
        const auto routes = router.route(nets, 1, false, false, error);
        ASSERT_FALSE(error.failed()) << error.message;
        // Going round below costs 30 + 8 + 31 = 69 steps. Above, the track must lie at y = 64.5 or
        // higher, which makes the detour at least 34.5 + 8 + 33.5 = 76.
        EXPECT_EQ(routes[0].polylines, (std::vector<Line>{{at(28, 30), at(28, 0), at(36, 0), at(36, 31)}})) << u;
    }
}

// Two long crossing nets over a fine mesh: searches long enough that the heap sheds the entries of
// dead labels on the way, which must leave the order of the other pops as it was.
TEST(ElectricalRouting, LongSearchesKeepTheirPopOrder) {
    // The two nets start and end on opposite layers, so each has to change layer at least once,
    // and their paths cross the whole field.
    auto at = [](int64_t x, int64_t y) { return IntVec2{x * U, y * U}; };
    ConnectionRequest first = net(at(10, 12), at(390, 380), 0, 1), second = net(at(10, 380), at(386, 14), 1, 0);
    first.via_cost = second.via_cost = 2 * U;
    const std::vector<ConnectionRequest> nets{first, second};
    std::vector<IntVec2> targets = endpoints_of(nets);
    // Adds a grid of 10 by 10 targets at 20, 60, ... 380 along both axes. They belong to no net
    // and serve to refine the mesh, which gives the searches many more tracks to go through.
    for (int64_t x = 20; x < 400; x += 40)
        for (int64_t y = 20; y < 400; y += 40) targets.push_back(at(x, y));
    const std::vector<RoutingRule> rules{rule(1, U, U), rule(2, U, U)};
    const RoutingMesh mesh = built_mesh(rules, {0, 0, 400 * U, 400 * U}, 4, {{}, {}}, targets);
    ErrorHandler error;
    // The via description holds two layer masks, where 3 sets the bits of layers 0 and 1, then the
    // pad's half extents in x and y. U / 2 makes the pad one unit square, as wide as a track.
    ElectricalRouter router(mesh, {{3u, 3u, U / 2, U / 2}}, false, error);
    const auto routes = router.route(nets, 1, true, false, error);
    // Leaving out is switched on, so the conflict costs net 0 its route while net 1 keeps its own.
    // The position is printed in user units.
    EXPECT_EQ(error.message, "Net 0: could not be kept apart from net 1 near (10, 379.25) in the best of 1 passes.");
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_TRUE(routes[0].empty());
    // The length is 340 + 376 + 26 = 742 units, which equals the Manhattan distance 376 + 366
    // between the ends. The exact corners and the via's place therefore test which of many equally
    // long routes is popped first.
    EXPECT_EQ(routes[1].polylines, (std::vector<Line>{{at(10, 380), at(10, 40), at(386, 40)}, {at(386, 40), at(386, 14)}}));
    EXPECT_EQ(routes[1].layers, (std::vector<int64_t>{1, 0}));
    EXPECT_EQ(routes[1].vias, (std::vector<RouteVia>{{386 * U, 40 * U, 0}}));
}

// Searches over uneven congestion leave tracks with more live labels than a record holds; the next
// search over the same router reuses that storage and must find what a router with none finds.
TEST(ElectricalRouting, SearchesAfterCrowdedOnesMatchFreshOnes) {
    // The four nets cover both directions of layer change and both cases that stay on one layer.
    auto at = [](int64_t x, int64_t y) { return IntVec2{x * U, y * U}; };
    const std::vector<ConnectionRequest> nets{net(at(4, 6), at(92, 88), 0, 1), net(at(90, 4), at(6, 94), 1, 0),
                                              net(at(50, 2), at(48, 96), 0, 0), net(at(2, 50), at(96, 52), 1, 1)};
    std::vector<IntVec2> targets = endpoints_of(nets);
    for (int64_t x = 10; x < 100; x += 20)
        for (int64_t y = 10; y < 100; y += 20) targets.push_back(at(x, y));
    const RoutingMesh mesh = built_mesh({rule(1, U, U), rule(2, U, U)}, {0, 0, 100 * U, 100 * U}, 4, {{}, {}}, targets);
    ErrorHandler error;
    ElectricalRouter router(mesh, {{3u, 3u, U / 2, U / 2}}, false, error);
    std::vector<int64_t> xs, ys;
    for (const IntVec2& p : endpoints_of(nets)) {
        xs.push_back(p[0]);
        ys.push_back(p[1]);
    }
    // The search is called directly below, so the tracks that route would have laid must be built
    // first. Their number also sizes the per-track arrays filled next.
    router.build_tracks(xs, ys);
    const size_t n = router.tracks.size();
    router.use_count.assign(n, 0);
    // Spreads counts from 0 to 4 over the tracks in an uneven but repeatable way: track 0 gets 0,
    // and track 1 gets (2654435761 >> 7) % 5 = 4. Uneven congestion makes longer ways compete with
    // shorter ones, which piles up live labels.
    for (size_t t = 0; t < n; ++t) router.use_count[t] = int32_t((t * 2654435761u >> 7) % 5);
    router.pass_factor = 1;
    for (int round = 0; round < 3; ++round) {
        // The last round closes every fifth track to the group searched for: what earlier searches
        // learnt of those tracks must not carry over.
        if (round == 2) {
            router.track_owners.assign(n, {});
            for (size_t t = 0; t < n; t += 5) router.track_owners[t] = {7u};
        }
        for (ConnectionRequest request : nets) {
            request.via_cost = 2 * U;
            // The copy has the same tracks, counts and owners but runs just one search, while the
            // shared router goes through all twelve (three rounds of four nets). It must be taken
            // inside the loop, after the owners were changed.
            const ElectricalRouter fresh = router;
            std::vector<int64_t> reused_tracks, fresh_tracks;
            ErrorHandler reused_error, fresh_error;
            const ElectricalRoute reused = router.search_route(request, reused_tracks, reused_error);
            const ElectricalRoute first = fresh.search_route(request, fresh_tracks, fresh_error);
            // With no track closed, a route must exist. In the last round the closed tracks may
            // cut a net off, and then both routers only have to agree on the message and on the
            // result.
            if (round < 2) {
                ASSERT_FALSE(fresh_error.failed()) << fresh_error.message;
            }
            EXPECT_EQ(reused_error.message, fresh_error.message);
            EXPECT_EQ(reused_tracks, fresh_tracks);
            EXPECT_EQ(reused.polylines, first.polylines);
            EXPECT_EQ(reused.vias, first.vias);
            if (round == 2) {
                // Tracks with an index divisible by 5 belong to owner 7 in this round, so a route
                // using one would rest on what was learnt before they were closed.
                for (int64_t t : reused_tracks) EXPECT_NE(size_t(t) % 5, 0u);
            }
        }
    }
}

TEST(ElectricalRouting, RouteWithViaHasTwoPolylines) {
    // Layer 0 is walled off in the middle; the net must change to layer 1 and back is not needed:
    // it ends on layer 1.
    const std::vector<ConnectionRequest> nets{net({0, 0}, {20 * U, 0}, 0, 1)};
    // The wall spans the full height of the mesh on layer 0, so there is no way round it on that
    // layer. The second list is empty, which leaves layer 1 open.
    const RoutingMesh mesh = mesh_for({rule(1, U, U), rule(2, U, U)}, {-10 * U, -10 * U, 30 * U, 30 * U},
                                      {{rect(9 * U, -10 * U, 11 * U, 30 * U)}, {}}, nets);
    ErrorHandler error;
    ElectricalRouter router(mesh, {{3u, 3u, U / 2, U / 2}}, false, error);
    const auto routes = router.route(nets, 1, false, false, error);
    ASSERT_FALSE(error.failed()) << error.message;
    ASSERT_EQ(routes[0].polylines.size(), 2u);
    EXPECT_EQ(routes[0].layers, (std::vector<int64_t>{0, 1}));
    ASSERT_EQ(routes[0].vias.size(), 1u);
    // Polylines meet at vias: the line on layer 0 ends exactly at the via and the line on layer 1
    // starts there. With one via there are two polylines and two layers.
    EXPECT_EQ(routes[0].polylines[0].back(), (IntVec2{routes[0].vias[0].x, routes[0].vias[0].y}));
    EXPECT_EQ(routes[0].polylines[1].front(), routes[0].polylines[0].back());
    // The layer change must happen before the wall, as layer 0 is closed from x = 9 on. The test
    // leaves open where on the near side the via sits.
    EXPECT_LT(routes[0].vias[0].x, 9 * U);
}

TEST(ElectricalRouting, SearchFailureMessages) {
    struct Case {
        const char* name;
        std::vector<std::vector<Polygon>> obstacles;
        ConnectionRequest request;
        std::string message;
    };
    // The base request is valid; each copy below breaks one thing. The mesh has a single rule, so
    // 0 is its one valid layer index and 3 is out of range.
    ConnectionRequest far = net({0, 0}, {20 * U, 0});
    ConnectionRequest bad_layer = far;
    bad_layer.end_layer = 3;
    ConnectionRequest rewarded_vias = far;
    rewarded_vias.via_cost = -5;
    ConnectionRequest to_conductor = far;
    // With end conductors set, the route is to reach their metal and not the end point. The case
    // below encloses this conductor in an obstacle that is one unit larger on each side, so no
    // track gets to it.
    to_conductor.end_conductors = {rect(25 * U, 25 * U, 26 * U, 26 * U)};
    // An obstacle over an endpoint is named with its box in user units, start before end. In the
    // wall case both endpoints are clear and have tracks, so the failure appears only once the
    // search has run out of ways.
    const std::vector<Case> cases{
        {"obstacle", {{rect(-2 * U, -2 * U, 2 * U, 2 * U)}}, far,
         "Routing endpoint (0, 0) cannot be reached: no track leaves it clear of the obstacle at (-2, -2) to (2, 2)."},
        {"end after start", {{rect(18 * U, -2 * U, 22 * U, 2 * U)}}, far,
         "Routing endpoint (20, 0) cannot be reached: no track leaves it clear of the obstacle at (18, -2) to (22, "
         "2)."},
        {"layer", {}, bad_layer, "Routing layer index is out of range."},
        {"negative via cost", {}, rewarded_vias, "Via cost may not be negative."},
        {"wall", {{rect(9 * U, -10 * U, 11 * U, 30 * U)}}, far, "No electrical route found between the given endpoints."},
        {"conductor", {{rect(24 * U, 24 * U, 27 * U, 27 * U)}}, to_conductor,
         "No track reaches the conductor this route was to join."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RoutingMesh mesh = mesh_for({rule(1, U, U)}, {-10 * U, -10 * U, 30 * U, 30 * U}, c.obstacles, {c.request});
        ErrorHandler error;
        ElectricalRouter router(mesh, {}, false, error);
        // The request is the only one in the call, and its message then carries no net number.
        // With several nets the same failure starts with "Net 1: ", as a later test expects.
        const auto routes = router.route({c.request}, 1, false, false, error);
        EXPECT_TRUE(routes.empty());
        EXPECT_EQ(error.message, c.message);
    }
}

TEST(ElectricalRouting, EndpointOnALayerWithoutTracksSaysNoTrackRunsThroughIt) {
    // The second rule carries no tracks and no obstacle lies near the point.
    const std::vector<ConnectionRequest> nets{net({5 * U + 1, 5 * U + 1}, {20 * U, 0}, 1, 0)};
    // The point lies one database unit off the round coordinates, which the message must show in
    // full: 500001 units print as 5.00001. With no obstacle to blame, the wording differs from
    // that of a covered endpoint.
    const RoutingMesh mesh = mesh_for({rule(1, U, U), rule(2, 0, U)}, {-10 * U, -10 * U, 30 * U, 30 * U}, {}, nets);
    ErrorHandler error;
    ElectricalRouter router(mesh, {{3u, 3u, U / 2, U / 2}}, false, error);
    const auto routes = router.route(nets, 1, false, false, error);
    EXPECT_TRUE(routes.empty());
    EXPECT_EQ(error.message, "Routing endpoint (5.00001, 5.00001) cannot be reached: no track runs through it.");
}

// The estimate is taken from the box to the goal, not from a point in it. For the goal (30, 50)
// the gaps are 20 and 40, which gives 60 in Manhattan mode and 40 + floor(8.28) = 48 in diagonal
// mode. A goal inside the box costs nothing.
TEST(ElectricalRouting, EstimateIsOctileOrManhattan) {
    EXPECT_EQ(search_estimate({0, 0, 10, 10}, {30, 50}, {}, false), 60);
    EXPECT_EQ(search_estimate({0, 0, 10, 10}, {30, 50}, {}, true), 40 + int64_t(std::floor(20 * 0.41421356237309515)));
    EXPECT_EQ(search_estimate({0, 0, 10, 10}, {5, 5}, {}, true), 0);
    // Goal boxes replace the point; the nearest counts.
    EXPECT_EQ(search_estimate({0, 0, 10, 10}, {1000, 1000}, {{20, 0, 30, 5}, {-8, 12, -6, 14}}, false), 8);
}

TEST(ElectricalRouting, PassMessagesAndLeavingOut) {
    // Two crossing nets on one layer must meet.
    const std::vector<ConnectionRequest> crossing{net({0, 0}, {20 * U, 0}), net({10 * U, -10 * U}, {10 * U, 10 * U})};
    const IntBox bounds{-10 * U, -20 * U, 30 * U, 20 * U};
    {
        // Without leaving out, one unresolved pair fails the whole call: no routes come back at
        // all, not even the one that could have stayed.
        const RoutingMesh mesh = mesh_for({rule(1, U, U)}, bounds, {}, crossing);
        ErrorHandler error;
        ElectricalRouter router(mesh, {}, false, error);
        EXPECT_TRUE(router.route(crossing, 1, false, false, error).empty());
        EXPECT_EQ(error.message,
                  "Electrical routing could not keep 1 pair(s) of nets apart in its best of 1 passes: nets 0 and 1 "
                  "near (10, 0).");
    }
    {
        const RoutingMesh mesh = mesh_for({rule(1, U, U)}, bounds, {}, crossing);
        ErrorHandler error;
        ElectricalRouter router(mesh, {}, false, error);
        // With leaving out, the same crossing is a warning and not a failure. The list keeps one
        // entry per net, so the dropped net 0 is an empty route at index 0 and net 1 stays at
        // index 1.
        const auto routes = router.route(crossing, 1, true, false, error);
        ASSERT_FALSE(error.failed()) << error.message;
        ASSERT_EQ(routes.size(), 2u);
        EXPECT_TRUE(routes[0].empty());
        EXPECT_EQ(routes[1].polylines, (std::vector<Line>{{{10 * U, -10 * U}, {10 * U, 10 * U}}}));
        EXPECT_EQ(error.warnings,
                  (std::vector<std::string>{
                      "Net 0: could not be kept apart from net 1 near (10, 0) in the best of 1 passes."}));
    }
    {
        const RoutingMesh mesh = mesh_for({rule(1, U, U)}, bounds, {}, crossing);
        ErrorHandler error;
        ElectricalRouter router(mesh, {}, false, error);
        // Zero passes are refused when there is something to route. An empty list of nets has
        // nothing to fail on and returns without an error even then.
        EXPECT_TRUE(router.route(crossing, 0, false, false, error).empty());
        EXPECT_EQ(error.message, "Electrical routing needs at least one iteration.");
        ErrorHandler none;
        EXPECT_TRUE(router.route({}, 0, false, false, none).empty());
        EXPECT_EQ(none.level, ErrorHandler::None);
    }
}

TEST(ElectricalRouting, SearchFailuresCarryTheNetPrefix) {
    // The first obstacle covers the start of net 1 and the second the end of net 2, while net 0 is
    // clear of both. So one call meets two failures with different causes.
    const std::vector<ConnectionRequest> nets{net({0, 0}, {20 * U, 0}), net({0, 10 * U}, {20 * U, 10 * U}),
                                              net({0, 20 * U}, {20 * U, 20 * U})};
    const std::vector<std::vector<Polygon>> obstacles{
        {rect(-2 * U, 8 * U, 2 * U, 12 * U), rect(18 * U, 18 * U, 22 * U, 22 * U)}};
    const IntBox bounds{-10 * U, -10 * U, 30 * U, 30 * U};
    const std::string first = "Net 1: Routing endpoint (0, 10) cannot be reached: no track leaves it clear of the "
                              "obstacle at (-2, 8) to (2, 12).";
    const std::string second = "Net 2: Routing endpoint (20, 20) cannot be reached: no track leaves it clear of the "
                               "obstacle at (18, 18) to (22, 22).";
    {
        const RoutingMesh mesh = mesh_for({rule(1, U, U)}, bounds, obstacles, nets);
        ErrorHandler error;
        ElectricalRouter router(mesh, {}, false, error);
        // The search does not stop at the first net that fails: both messages are collected in net
        // order and joined by a space. Although two passes were asked for, each failure is
        // reported once.
        EXPECT_TRUE(router.route(nets, 2, false, false, error).empty());
        EXPECT_EQ(error.message, first + " " + second);
    }
    {
        const RoutingMesh mesh = mesh_for({rule(1, U, U)}, bounds, obstacles, nets);
        ErrorHandler error;
        ElectricalRouter router(mesh, {}, false, error);
        // Leaving out turns each failure into a warning of its own. The clear net 0 is still
        // routed, and the empty routes keep indices 1 and 2 in place.
        const auto routes = router.route(nets, 2, true, false, error);
        ASSERT_FALSE(error.failed()) << error.message;
        ASSERT_EQ(routes.size(), 3u);
        EXPECT_EQ(routes[0].polylines, (std::vector<Line>{{{0, 0}, {20 * U, 0}}}));
        EXPECT_TRUE(routes[1].empty());
        EXPECT_TRUE(routes[2].empty());
        EXPECT_EQ(error.warnings, (std::vector<std::string>{first, second}));
    }
}

TEST(ElectricalRouting, CrossingNetsSeparateOverTwoLayers) {
    const std::vector<ConnectionRequest> nets{net({0, 0}, {20 * U, 0}), net({10 * U, -10 * U}, {10 * U, 10 * U})};
    const RoutingMesh mesh = mesh_for({rule(1, U, U), rule(2, U, U)}, {-10 * U, -20 * U, 30 * U, 20 * U}, {}, nets);
    ErrorHandler error;
    ElectricalRouter router(mesh, {{3u, 3u, U / 2, U / 2}}, false, error);
    // Vias are dear for the first net only, so the second one gives way in the next pass.
    std::vector<ConnectionRequest> costly = nets;
    // Hopping over the crossing takes two vias, which costs 2000 units for the first net and 2 for
    // the second. The first net's straight line is therefore far cheaper to keep.
    costly[0].via_cost = 1000 * U;
    costly[1].via_cost = U;
    // Three passes leave room for the nets to meet at first and be pushed apart afterwards.
    const auto routes = router.route(costly, 3, false, false, error);
    ASSERT_FALSE(error.failed()) << error.message;
    ASSERT_EQ(routes.size(), 2u);
    std::vector<LayerMetal> metal;
    std::vector<RouteConflict> conflicts;
    // Measures the finished routes again, independently of the passes, so the test does not rest
    // on route having reported no error.
    ASSERT_TRUE(router.find_conflicts(costly, routes, metal, conflicts, error));
    EXPECT_TRUE(conflicts.empty());
    EXPECT_EQ(routes[0].polylines, (std::vector<Line>{{{0, 0}, {20 * U, 0}}}));
    EXPECT_EQ(routes[1].vias.size(), 2u);
    // The second net starts and ends on layer 0, so it needs a via down and one back, with the
    // crossing made on layer 1.
    EXPECT_EQ(routes[1].layers, (std::vector<int64_t>{0, 1, 0}));
}

// Measuring again after routes were emptied or replaced gives what a fresh measure gives, in the
// same order: lines crossing on one layer, two of them one group, some with own metal.
TEST(ElectricalRouting, ConflictsMeasuredAgainMatchAFreshMeasure) {
    const RoutingMesh mesh = built_mesh({rule(1, 1000, 1000), rule(2, 1000, 1000)}, {0, 0, 100000, 100000}, 0, {{}, {}});
    ErrorHandler error;
    ElectricalRouter router(mesh, {}, false, error);
    std::vector<ConnectionRequest> nets;
    std::vector<ElectricalRoute> routes;
    // Even nets run across at y = 20000, 44000 and 68000, odd ones run up at x = 32000, 56000 and
    // 80000. Nets 0, 2 and 4 thus cross nets 1 and 3 on layer 0, while net 5 is alone on layer 1.
    for (int64_t k = 0; k < 6; ++k) {
        const int64_t c = 20000 + 12000 * k;
        const bool across = k % 2 == 0;
        nets.push_back(across ? net({5000, c}, {95000, c}) : net({c, 5000}, {c, 95000}));
        routes.push_back(across ? straight({5000, c}, {95000, c}, 0) : straight({c, 5000}, {c, 95000}, k == 5 ? 1 : 0));
    }
    // This strip belongs to net 3 and crosses the line of net 1 at x = 32000, which adds a
    // conflict with own metal. It stays in place when the route of net 3 is emptied.
    nets[3].own_metal = {{0, rect(30000, 40000, 60000, 41000)}};
    // Groups and own metal are both read when conflicts are measured, so they must be set before
    // the first measure. Nets 1 and 5 share group 1.
    router.net_groups = {0, 1, 2, 3, 4, 1};
    router.index_own_metal(nets);
    RouteConflicts kept(router, nets);
    ASSERT_TRUE(kept.measure(routes, error));
    ASSERT_FALSE(kept.conflicts().empty());
    // Each step empties the routes listed, on top of those emptied before. The last step changes
    // nothing and must leave the result as it was.
    const std::vector<std::vector<size_t>> steps{{2}, {0, 4}, {3}, {1, 5}, {}};
    for (const std::vector<size_t>& step : steps) {
        for (size_t i : step) routes[i] = {};
        if (step == std::vector<size_t>{3}) routes[1] = straight({60000, 5000}, {60000, 95000}, 0);
        // The list has to name each route that differs from the last measure, replaced ones as
        // well as emptied ones. Net 1 is moved to x = 60000 in this step, so it is added; left
        // out, its old conflicts could stay.
        std::vector<size_t> changed = step;
        if (step == std::vector<size_t>{3}) changed.push_back(1);
        ASSERT_TRUE(kept.measure_again(routes, changed, error));
        RouteConflicts fresh(router, nets);
        ASSERT_TRUE(fresh.measure(routes, error));
        ASSERT_EQ(kept.conflicts().size(), fresh.conflicts().size());
        for (size_t k = 0; k < fresh.conflicts().size(); ++k) {
            const RouteConflict &a = kept.conflicts()[k], &b = fresh.conflicts()[k];
            // Comparing entry by entry checks the order too. An update that found the right pairs
            // but appended them in another order would fail here.
            EXPECT_EQ(std::vector<int64_t>({a.first, a.second, a.x, a.y}), std::vector<int64_t>({b.first, b.second, b.x, b.y}));
        }
        EXPECT_EQ(kept.metal().size(), fresh.metal().size());
    }
    EXPECT_FALSE(error.failed());
}

TEST(ElectricalRouting, ConflictsBetweenNets) {
    const RoutingMesh mesh = built_mesh({rule(1, 1000, 1000), rule(2, 1000, 1000)}, {0, 0, 100000, 100000}, 0, {{}, {}});
    ErrorHandler error;
    ElectricalRouter router(mesh, {}, false, error);
    std::vector<ConnectionRequest> nets{net({10000, 50000}, {90000, 50000}), net({50000, 10000}, {50000, 90000})};
    struct Case {
        const char* name;
        std::vector<int64_t> groups;
        std::vector<ElectricalRoute> routes;
        std::vector<std::pair<uint64_t, Polygon>> own_second;
        size_t count;
    };
    // A crossing counts twice, once from each net's side. Nets of one group may touch, and lines
    // on different layers do not meet. Two nets without routes raise no conflict through their own
    // metal, here with a gap of 1000 between the pieces.
    const std::vector<Case> cases{
        {"crossing", {0, 1}, {straight({10000, 50000}, {90000, 50000}, 0), straight({50000, 10000}, {50000, 90000}, 0)}, {}, 2},
        {"same group", {0, 0}, {straight({10000, 50000}, {90000, 50000}, 0), straight({50000, 10000}, {50000, 90000}, 0)}, {}, 0},
        {"other layers", {0, 1}, {straight({10000, 50000}, {90000, 50000}, 0), straight({50000, 10000}, {50000, 90000}, 1)}, {}, 0},
        {"unrouted own metal", {0, 1}, {ElectricalRoute{}, ElectricalRoute{}}, {{0, rect(10000, 50500, 20000, 52000)}}, 0},
        {"route over own metal", {0, 1}, {straight({10000, 50000}, {90000, 50000}, 0), ElectricalRoute{}},
         {{0, rect(30000, 49000, 32000, 51000)}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ConnectionRequest> requests = nets;
        requests[0].own_metal = c.name == std::string("unrouted own metal")
                                    ? std::vector<std::pair<uint64_t, Polygon>>{{0, rect(10000, 48000, 20000, 49500)}}
                                    : std::vector<std::pair<uint64_t, Polygon>>{};
        requests[1].own_metal = c.own_second;
        // The same router serves all cases, so groups and own metal are set anew each time;
        // otherwise a case would be measured against the metal of the one before.
        router.net_groups = c.groups;
        router.index_own_metal(requests);
        std::vector<LayerMetal> metal;
        std::vector<RouteConflict> conflicts;
        ASSERT_TRUE(router.find_conflicts(requests, c.routes, metal, conflicts, error));
        ASSERT_EQ(conflicts.size(), c.count);
        // There is one entry of metal per net, even for a net that has neither a route nor own
        // metal.
        ASSERT_EQ(metal.size(), 2u);
        if (c.count == 2) {
            EXPECT_EQ(conflicts[0].first, 0);
            EXPECT_EQ(conflicts[0].second, 1);
            EXPECT_EQ(conflicts[1].first, 1);
            EXPECT_EQ(conflicts[1].second, 0);
            EXPECT_EQ(conflicts[0].x, 50000);
            EXPECT_EQ(conflicts[0].y, 50000);
        }
        // Only net 0 has a route, so the conflict is recorded from its side alone. The position is
        // the middle of the strip crossed: (30000 + 32000) / 2 = 31000.
        if (c.count == 1) {
            EXPECT_EQ(conflicts[0].first, 0);
            EXPECT_EQ(conflicts[0].x, 31000);
        }
    }
}

TEST(ElectricalRouting, RouteMetalPutsViaPadsOnEveryMetalLayer) {
    const RoutingMesh mesh =
        built_mesh({rule(1, 1000, 1000), rule(2, 1000, 1000), rule(3, 1000, 1000)}, {0, 0, 100000, 100000}, 0, {{}, {}, {}});
    ErrorHandler error;
    // Mask 5 has bits 0 and 2 set, so this via has pads on layers 0 and 2 and none on layer 1. The
    // half extents 800 and 600 differ, which would reveal x and y being swapped.
    ElectricalRouter router(mesh, {{5u, 5u, 800, 600}}, false, error);
    // The result has one list per layer of the mesh even for an empty route, so callers can index
    // it by layer without checking its size.
    const LayerMetal nothing = route_metal(router, ElectricalRoute{}, error);
    ASSERT_EQ(nothing.size(), 3u);
    for (const auto& list : nothing) EXPECT_TRUE(list.empty());
    ElectricalRoute r;
    // The second polyline is a single point on layer 2, where the route ends at its via. Such a
    // line adds no path metal of its own.
    r.polylines = {{{10000, 10000}, {30000, 10000}, {30000, 30000}}, {{30000, 30000}}};
    r.layers = {0, 2};
    r.vias = {{30000, 30000, 0}};
    ConnectionRequest owner = net({10000, 10000}, {30000, 30000}, 0, 2);
    owner.own_metal = {{2, rect(29000, 29000, 40000, 40000)}};
    const LayerMetal metal = net_metal(router, owner, r, error);
    ASSERT_FALSE(error.failed());
    ASSERT_EQ(metal.size(), 3u);
    // Layer 0 holds the path followed by the via's pad. Layer 2 holds the pad first and then the
    // net's own metal, which net_metal adds after the metal of the route.
    ASSERT_EQ(metal[0].size(), 2u);
    EXPECT_TRUE(metal[1].empty());
    ASSERT_EQ(metal[2].size(), 2u);
    const IntBox pad = bounds_of_points(metal[2][0].vertices);
    // The via sits at (30000, 30000), so the pad runs from 29200 to 30800 in x and from 29400 to
    // 30600 in y.
    EXPECT_EQ(pad, (IntBox{{29200, 29400}, {30800, 30600}}));
    EXPECT_EQ(bounds_of_points(metal[2][1].vertices), (IntBox{{29000, 29000}, {40000, 40000}}));
    // The path has the rule width and square ends at its points.
    EXPECT_EQ(bounds_of_points(metal[0][0].vertices), (IntBox{{10000, 9500}, {30500, 30000}}));
}

TEST(ElectricalRouting, ObstacleHitsSpareOwnMetalAndIgnoreVias) {
    const RoutingMesh mesh = built_mesh({rule(1, 1000, 1000)}, {0, 0, 100000, 100000}, 0,
                                        {{rect(30000, 51200, 60000, 60000), rect(80000, 80000, 90000, 90000)}});
    ErrorHandler error;
    ElectricalRouter router(mesh, {{1u, 1u, 500, 500}}, false, error);
    ConnectionRequest owner = net({10000, 50000}, {90000, 50000});
    // The own metal surrounds the route from x = 38000 to 62000 and touches the lower edge of the
    // first obstacle at y = 51200.
    owner.own_metal = {{0, rect(38000, 49500, 62000, 51200)}};
    router.net_groups = {0};
    router.index_own_metal({owner});
    ElectricalRoute r;
    r.polylines = {{{10000, 50000}, {70000, 50000}}};
    r.layers = {0};
    // This via lies inside the second obstacle. No hit may come from it, as only the polylines are
    // checked; the copy below keeps it for the same reason.
    r.vias = {{85000, 85000, 0}};
    // Far from obstacles: nothing; next to one: the overlap; over own metal of its group: only
    // the part beside that metal; own metal of another group excuses nothing.
    ElectricalRoute far = r;
    far.polylines = {{{10000, 10000}, {30000, 10000}}};
    EXPECT_TRUE(route_obstacle_hits(router, far, 0, error).empty());
    const auto other = route_obstacle_hits(router, r, 1, error);
    ASSERT_FALSE(other.empty());
    // The path reaches 500 to either side of y = 50000 and needs 1000 of spacing beyond, so up to
    // 51500. The obstacle starts at 51200, which leaves a strip 300 high along its whole length.
    EXPECT_EQ(bounds_of_points(other[0].vertices), (IntBox{{30000, 51200}, {60000, 51500}}));
    const auto own = route_obstacle_hits(router, r, 0, error);
    ASSERT_FALSE(own.empty());
    // Left of the own metal the route's metal ends at 38000, and 1000 of spacing takes it to
    // 39000. On the right it starts again at 62000 and reaches back to 61000, past the obstacle's
    // end at 60000, so nothing is hit there.
    EXPECT_EQ(bounds_of_points(own[0].vertices), (IntBox{{30000, 51200}, {39000, 51500}}));
    EXPECT_FALSE(error.failed());
}

// A staircase of four points can be replaced by one corner between its outer ends, at either of
// two places. The length stays the same, 60000 in the first case, while the number of corners
// falls.
TEST(ElectricalRouting, ShorteningReplacesStaircases) {
    struct Case {
        const char* name;
        std::vector<Polygon> obstacles;
        Line line;
        Line expected;
        bool fixed;
    };
    // The corner at (50000, 10000) is tried first and wins when free. An obstacle over it forces
    // the other one at (10000, 30000). Three points already have a single corner and stay as they
    // are. In the last case four corners come down to one.
    const std::vector<Case> cases{
        {"first pair wins", {}, {{10000, 10000}, {30000, 10000}, {30000, 30000}, {50000, 30000}}, {{10000, 10000}, {50000, 10000}, {50000, 30000}},
         false},
        {"blocked corner", {rect(48000, 6000, 56000, 14000)}, {{10000, 10000}, {30000, 10000}, {30000, 30000}, {50000, 30000}},
         {{10000, 10000}, {10000, 30000}, {50000, 30000}}, false},
        {"fixed", {}, {{10000, 10000}, {30000, 10000}, {30000, 30000}, {50000, 30000}}, {{10000, 10000}, {30000, 10000}, {30000, 30000}, {50000, 30000}},
         true},
        {"three points", {}, {{10000, 10000}, {30000, 10000}, {30000, 30000}}, {{10000, 10000}, {30000, 10000}, {30000, 30000}}, false},
        {"inner window", {},
         {{10000, 10000}, {20000, 10000}, {20000, 20000}, {30000, 20000}, {30000, 30000}, {40000, 30000}},
         {{10000, 10000}, {40000, 10000}, {40000, 30000}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RoutingMesh mesh = built_mesh({rule(1, 1000, 1000)}, {0, 0, 100000, 100000}, 0, {c.obstacles});
        ErrorHandler error;
        ElectricalRouter router(mesh, {}, false, error);
        const std::vector<ConnectionRequest> nets{net(c.line.front(), c.line.back())};
        router.net_groups = {0};
        router.index_own_metal(nets);
        std::vector<ElectricalRoute> routes(1);
        routes[0].polylines = {c.line};
        routes[0].layers = {0};
        // The routes are changed in place. The flags run parallel to the nets, and a route marked
        // fixed is left alone. Groups and own metal must be set beforehand, as the passes that
        // would set them do not run here.
        router.shorten_routes(nets, routes, {c.fixed}, error);
        ASSERT_FALSE(error.failed()) << error.message;
        EXPECT_EQ(routes[0].polylines[0], c.expected);
    }
}

TEST(ElectricalRouting, ShorteningKeepsOtherGroupsApart) {
    const RoutingMesh mesh = built_mesh({rule(1, 1000, 1000)}, {0, 0, 100000, 100000}, 0, {{}});
    ErrorHandler error;
    ElectricalRouter router(mesh, {}, false, error);
    // The second net, fixed, sits where the first candidate's corner would go.
    const std::vector<ConnectionRequest> nets{net({10000, 10000}, {50000, 30000}), net({48000, 2000}, {48000, 20000})};
    router.net_groups = {0, 1};
    router.index_own_metal(nets);
    std::vector<ElectricalRoute> routes(2);
    routes[0].polylines = {{{10000, 10000}, {30000, 10000}, {30000, 30000}, {50000, 30000}}};
    routes[0].layers = {0};
    routes[1].polylines = {{{48000, 2000}, {48000, 20000}}};
    routes[1].layers = {0};
    // The fixed route is not moved itself, but its metal still counts against the candidates of
    // the other net.
    router.shorten_routes(nets, routes, {false, true}, error);
    ASSERT_FALSE(error.failed());
    EXPECT_EQ(routes[0].polylines[0], (Line{{10000, 10000}, {10000, 30000}, {50000, 30000}}));
    EXPECT_EQ(routes[1].polylines[0], (Line{{48000, 2000}, {48000, 20000}}));
}

TEST(ElectricalRouting, BundleOfTwoRunsStraight) {
    // The two members are 2 units apart, one track width plus one spacing, which is the closest
    // they may run side by side.
    const std::vector<ConnectionRequest> nets{net({0, 0}, {0, 40 * U}), net({2 * U, 0}, {2 * U, 40 * U})};
    const RoutingMesh mesh = mesh_for({rule(1, U, U)}, {-20 * U, -10 * U, 30 * U, 50 * U}, {}, nets);
    ErrorHandler error;
    ElectricalRouter router(mesh, {}, false, error);
    const auto routes = router.route_bundle(nets, error);
    ASSERT_FALSE(error.failed()) << error.message;
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].polylines, (std::vector<Line>{{{0, 0}, {0, 40 * U}}}));
    EXPECT_EQ(routes[1].polylines, (std::vector<Line>{{{2 * U, 0}, {2 * U, 40 * U}}}));
    EXPECT_EQ(router.net_groups, (std::vector<int64_t>{0, 1}));
    // The search for a bundle narrows the router's state for a while. All three settings must be
    // back at their neutral values afterwards, or the next search on this router would run under
    // the bundle's limits.
    EXPECT_TRUE(router.bundle_mask.empty());
    EXPECT_EQ(router.endpoint_kind, -1);
    EXPECT_FALSE(router.turn_window);
}

TEST(ElectricalRouting, BundleTurnsWithItsMembersOffset) {
    // Three members leave a row at y = 0 and arrive at a row at y = 40 shifted by 20 in x.
    const std::vector<ConnectionRequest> nets{net({0, 0}, {20 * U, 40 * U}), net({2 * U, 0}, {22 * U, 40 * U}),
                                              net({4 * U, 0}, {24 * U, 40 * U})};
    const RoutingMesh mesh = mesh_for({rule(1, U, U)}, {-10 * U, -10 * U, 50 * U, 50 * U}, {}, nets);
    ErrorHandler error;
    ElectricalRouter router(mesh, {}, false, error);
    const auto routes = router.route_bundle(nets, error);
    ASSERT_FALSE(error.failed()) << error.message;
    ASSERT_EQ(routes.size(), 3u);
    // Members are returned in the order of the requests, each from its own start to its own end.
    // They must have equally many points, as the loop below pairs their corners by index.
    for (size_t k = 0; k < 3; ++k) {
        ASSERT_EQ(routes[k].polylines.size(), 1u);
        EXPECT_EQ(routes[k].polylines[0].front(), nets[k].start);
        EXPECT_EQ(routes[k].polylines[0].back(), nets[k].end);
        EXPECT_EQ(routes[k].polylines[0].size(), routes[1].polylines[0].size());
    }
    // Members keep one pitch to the centre on every run.
    const Line& centre = routes[1].polylines[0];
    // The first and last points are skipped, since there the members are offset along the row
    // only. At a corner the offset applies across both runs, so a neighbour lies 2 units away in x
    // and 2 in y, together 4.
    for (size_t i = 1; i + 1 < centre.size(); ++i) {
        const IntVec2 left = routes[0].polylines[0][i], right = routes[2].polylines[0][i];
        EXPECT_EQ(std::llabs(left[0] - centre[i][0]) + std::llabs(left[1] - centre[i][1]), 4 * U);
        EXPECT_EQ(std::llabs(right[0] - centre[i][0]) + std::llabs(right[1] - centre[i][1]), 4 * U);
    }
    std::vector<LayerMetal> metal;
    std::vector<RouteConflict> conflicts;
    ASSERT_TRUE(router.find_conflicts(nets, routes, metal, conflicts, error));
    EXPECT_TRUE(conflicts.empty());
}

TEST(ElectricalRouting, BundleRuleMessages) {
    struct Case {
        const char* name;
        std::vector<ConnectionRequest> nets;
        std::vector<std::vector<Polygon>> obstacles;
        std::string message;
    };
    ConnectionRequest other_layer = net({2 * U, 0}, {2 * U, 40 * U}, 1, 1);
    ConnectionRequest padded_a = net({0, 0}, {0, 40 * U});
    ConnectionRequest padded_b = net({2 * U, 0}, {2 * U, 40 * U});
    // The pad of the first member ends at x = 1. The track of the second runs at x = 2 with its
    // edge at 1.5, which leaves half a unit where a full unit of spacing is needed.
    padded_a.own_metal = {{0, rect(-U, -U, U, U)}};
    padded_b.own_metal = {{0, rect(U + U / 2, -U, 3 * U, U)}};
    // Each case breaks one rule. The starts of "line up" differ in y by a single database unit. In
    // "arrangement" two members swap places on the way. In "whole tracks" they are 3 units apart
    // with a pitch of 2, one and a half tracks. In "too wide" the run is only 8 units long.
    const std::vector<Case> cases{
        {"layers", {net({0, 0}, {0, 40 * U}), other_layer}, {}, "Every member of a bundle must start and end on the same layers."},
        {"line up", {net({0, 0}, {0, 40 * U}), net({2 * U, 1}, {2 * U, 40 * U})}, {},
         "A bundle's members must line up at each end, sharing one coordinate there."},
        {"arrangement",
         {net({0, 0}, {0, 40 * U}), net({2 * U, 0}, {4 * U, 40 * U}), net({4 * U, 0}, {2 * U, 40 * U})}, {},
         "A bundle's members must be arranged the same way at both ends; these are ordered or spaced differently "
         "where they arrive."},
        {"whole tracks", {net({0, 0}, {0, 40 * U}), net({3 * U, 0}, {3 * U, 40 * U})}, {},
         "A bundle's members must be spaced a whole number of tracks apart."},
        {"too wide", {net({0, 0}, {0, 8 * U}), net({2 * U, 0}, {2 * U, 8 * U})}, {},
         "A bundle is too wide for how far it runs: its members need room to fan out at each end before the route "
         "may turn."},
        {"pads", {padded_a, padded_b}, {},
         "A bundle's route runs over one of its own members' pads. The pads are kept out of the mesh so they do not "
         "block the bundle, so a bundle cannot presently pass through the row it starts from."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RoutingMesh mesh =
            mesh_for({rule(1, U, U), rule(2, U, U)}, {-20 * U, -10 * U, 30 * U, 50 * U}, c.obstacles, c.nets);
        ErrorHandler error;
        ElectricalRouter router(mesh, {}, false, error);
        EXPECT_TRUE(router.route_bundle(c.nets, error).empty());
        EXPECT_EQ(error.message, c.message);
    }
}

// A bundle with one member has nothing to keep in step, so it must give the same line as an
// ordinary pass. Each call gets its own router and error handler, so neither can influence the
// other.
TEST(ElectricalRouting, OneMemberBundleIsOneRoutingPass) {
    const std::vector<ConnectionRequest> nets{net({0, 0}, {20 * U, 10 * U})};
    const RoutingMesh mesh = mesh_for({rule(1, U, U)}, {-10 * U, -10 * U, 30 * U, 30 * U}, {}, nets);
    ErrorHandler e1, e2;
    ElectricalRouter a(mesh, {}, false, e1), b(mesh, {}, false, e2);
    const auto bundle = a.route_bundle(nets, e1);
    const auto single = b.route(nets, 1, false, false, e2);
    ASSERT_EQ(bundle.size(), 1u);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(bundle[0].polylines, single[0].polylines);
}

TEST(ElectricalRouting, JoinedRoutesSkipNetsWhosePadsAlreadyJoin) {
    // Net 0 runs within its own pad, which overlaps the pad of net 1: one group.
    std::vector<ConnectionRequest> nets{net({0, 0}, {0, U / 2}), net({0, 2 * U}, {20 * U, 2 * U})};
    // The pads overlap between y = 0 and y = 1, which is what puts the two nets into one group.
    // Both ends of net 0 lie inside its own pad.
    nets[0].own_metal = {{0, rect(-U, -U, U, U)}};
    nets[1].own_metal = {{0, rect(-U, 0, U, 3 * U)}};
    for (bool join : {true, false}) {
        SCOPED_TRACE(join);
        const RoutingMesh mesh = mesh_for({rule(1, U, U)}, {-10 * U, -10 * U, 30 * U, 30 * U}, {}, nets);
        ErrorHandler error;
        ElectricalRouter router(mesh, {}, false, error);
        const auto routes = router.route(nets, 2, false, join, error);
        ASSERT_FALSE(error.failed()) << error.message;
        ASSERT_EQ(routes.size(), 2u);
        EXPECT_EQ(router.net_groups, (std::vector<int64_t>{0, 0}));
        // With joining on, net 0 is already connected by its pad and gets an empty route without
        // any error. With joining off it is routed all the same. An empty route is therefore not a
        // sign of failure in this mode.
        EXPECT_EQ(routes[0].empty(), join);
        ASSERT_FALSE(routes[1].empty());
        EXPECT_EQ(routes[1].polylines.back().back(), (IntVec2{20 * U, 2 * U}));
    }
}

TEST(ElectricalRouting, JoinedRoutesEndOnEarlierMetalOfTheGroup) {
    // Both nets start on one shared pad; the shorter one may end on the metal the longer laid.
    std::vector<ConnectionRequest> nets{net({0, 0}, {20 * U, 0}), net({0, 0}, {10 * U, 6 * U})};
    nets[0].own_metal = {{0, rect(-U, -U, U, U)}};
    nets[1].own_metal = {{0, rect(-U, -U, U, U)}};
    const RoutingMesh mesh = mesh_for({rule(1, U, U)}, {-10 * U, -10 * U, 30 * U, 30 * U}, {}, nets);
    ErrorHandler error;
    ElectricalRouter router(mesh, {}, false, error);
    const auto routes = router.route(nets, 1, false, true, error);
    ASSERT_FALSE(error.failed()) << error.message;
    ASSERT_FALSE(routes[0].empty());
    ASSERT_FALSE(routes[1].empty());
    // The second net leaves from the first net's metal, not necessarily from its own start point.
    const Line& second = routes[1].polylines[0];
    EXPECT_EQ(second.back(), (IntVec2{10 * U, 6 * U}));
    // The longer net runs along y = 0 and its metal reaches half a unit to either side, so the
    // joining route must begin within that strip.
    EXPECT_LE(std::llabs(second.front()[1]), U / 2);
    // Alone, the second net would need 10 + 6 = 16 units. From the first net's metal it is a
    // straight run of about 6, so a limit of 7 shows that it really joined.
    EXPECT_LE(route_length(routes[1]), 7 * U);
}

TEST(ElectricalRouting, BundleNeedingAViaIsRefused) {
    // Each member starts on layer 0 and ends on layer 1, which cannot be done without a via. The
    // layers agree between members, so the check for equal layers does not catch this.
    const std::vector<ConnectionRequest> nets{net({0, 0}, {0, 40 * U}, 0, 1), net({2 * U, 0}, {2 * U, 40 * U}, 0, 1)};
    const RoutingMesh mesh = mesh_for({rule(1, U, U), rule(2, U, U)}, {-20 * U, -10 * U, 30 * U, 50 * U}, {}, nets);
    ErrorHandler error;
    ElectricalRouter router(mesh, {{3u, 3u, U / 2, U / 2}}, false, error);
    EXPECT_TRUE(router.route_bundle(nets, error).empty());
    EXPECT_EQ(error.message,
              "A bundle cannot change layer yet: offsetting its members around a via would move them along the "
              "bundle rather than across it.");
    // The neutral state must also come back when the bundle fails, not just after a success.
    EXPECT_TRUE(router.bundle_mask.empty());
    EXPECT_EQ(router.endpoint_kind, -1);
    EXPECT_FALSE(router.turn_window);
}

TEST(ElectricalRouting, BundleRowsAlongYAndCentreMember) {
    // Members share their start x and end x: rows along y; four members put the centre third.
    const std::vector<ConnectionRequest> nets{net({0, 6 * U}, {40 * U, 6 * U}), net({0, 0}, {40 * U, 0}),
                                              net({0, 4 * U}, {40 * U, 4 * U}), net({0, 2 * U}, {40 * U, 2 * U})};
    const RoutingMesh mesh = mesh_for({rule(1, U, U)}, {-10 * U, -20 * U, 50 * U, 30 * U}, {}, nets);
    ErrorHandler error;
    ElectricalRouter router(mesh, {}, false, error);
    const auto routes = router.route_bundle(nets, error);
    ASSERT_FALSE(error.failed()) << error.message;
    ASSERT_EQ(routes.size(), 4u);
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(routes[k].polylines, (std::vector<Line>{{nets[k].start, nets[k].end}}));
}

TEST(ElectricalRouting, LeavingOutTakesJoinedNetsAlong) {
    // Nets 0 and 2 share a pad; net 2 ends on net 0's metal. Net 1 crosses net 0.
    std::vector<ConnectionRequest> nets{net({0, 0}, {20 * U, 0}), net({10 * U, -10 * U}, {10 * U, 10 * U}),
                                        net({0, 0}, {4 * U, 6 * U})};
    // The equal pads put nets 0 and 2 into one group, so net 2 may end on the line of net 0.
    nets[0].own_metal = {{0, rect(-U, -U, U, U)}};
    nets[2].own_metal = {{0, rect(-U, -U, U, U)}};
    const RoutingMesh mesh = mesh_for({rule(1, U, U)}, {-10 * U, -20 * U, 30 * U, 20 * U}, {}, nets);
    ErrorHandler error;
    ElectricalRouter router(mesh, {}, false, error);
    const auto routes = router.route(nets, 1, true, true, error);
    ASSERT_FALSE(error.failed()) << error.message;
    ASSERT_EQ(routes.size(), 3u);
    // Net 2 crosses nothing itself, but without net 0 the metal it was joined to is gone. Keeping
    // it would leave a route that ends in the open, so it goes too, with a warning that names the
    // net it depended on.
    EXPECT_TRUE(routes[0].empty());
    EXPECT_FALSE(routes[1].empty());
    EXPECT_TRUE(routes[2].empty());
    EXPECT_EQ(error.warnings, (std::vector<std::string>{
                                  "Net 0: could not be kept apart from net 1 near (10, 0) in the best of 1 passes.",
                                  "Net 2: joined net 0, which was left out."}));
}

TEST(ElectricalRouting, PointsOffTheTrackLinesGetStubs) {
    // Tracks laid for other endpoints: the requested points lie half a unit beside the line y = 0.
    const RoutingMesh mesh = mesh_for({rule(1, U, U)}, {-10 * U, -10 * U, 30 * U, 30 * U}, {},
                                      {net({0, 0}, {20 * U, 0})});
    ErrorHandler error;
    ElectricalRouter router(mesh, {}, false, error);
    // The tracks are laid for x = 0, x = 20 and y = 0, and the search below is given points that
    // are on no horizontal track.
    router.build_tracks({0, 20 * U}, {0, 0});
    // The list goes in with an entry already in it, as it would when a caller uses one list for
    // several searches.
    std::vector<int64_t> used{7};
    const ElectricalRoute route = router.search_route(net({0, U / 2}, {20 * U, U / 2}), used, error);
    ASSERT_FALSE(error.failed()) << error.message;
    // Each end gets a stub of half a unit straight to the track line. The points asked for stay
    // the ends of the route, so the line has four points and not two.
    EXPECT_EQ(route.polylines, (std::vector<Line>{{{0, U / 2}, {0, 0}, {20 * U, 0}, {20 * U, U / 2}}}));
    ASSERT_FALSE(used.empty());
    for (int64_t t : used) EXPECT_LT(size_t(t), router.tracks.size());
    EXPECT_EQ(router.tracks[size_t(used.back())].coordinate, 0);
}

TEST(ElectricalRouting, SearchFollowsJunctionListsChangedAfterTheGraphWasBuilt) {
    const RoutingMesh mesh = mesh_for({rule(1, U, U)}, {-10 * U, -10 * U, 30 * U, 30 * U}, {},
                                      {net({0, 0}, {20 * U, 0})});
    ErrorHandler error;
    ElectricalRouter router(mesh, {}, false, error);
    router.build_tracks({0, 20 * U}, {0, 0});
    std::vector<int64_t> used;
    const ElectricalRoute route = router.search_route(net({0, 0}, {20 * U, 0}), used, error);
    ASSERT_FALSE(error.failed()) << error.message;
    // The route passes over more than one track, so it depends on junctions, and emptying the
    // lists below is bound to cut it.
    ASSERT_GT(used.size(), 1u);
    // Lists emptied by hand: the search goes by the lists, not by the store laid out before.
    for (size_t t = 0; t < router.tracks.size(); ++t) {
        // The three lists are kept in step: entry k of each describes the same junction of track
        // t. They have to be changed together.
        router.junction_tracks[t].clear();
        router.junction_vias[t].clear();
        router.junction_points[t].clear();
    }
    EXPECT_FALSE(router.junctions_indexed());
    // The first round searches while the index is out of date, the second after it was laid out
    // again. Both must find no way, so the outcome does not depend on whether the index is
    // current.
    for (int round = 0; round < 2; ++round) {
        ErrorHandler blocked;
        EXPECT_TRUE(router.search_route(net({0, 0}, {20 * U, 0}), used, blocked).empty());
        EXPECT_EQ(blocked.message, "No electrical route found between the given endpoints.");
        router.index_junctions();
        EXPECT_TRUE(router.junctions_indexed());
    }
}

TEST(ElectricalRouting, SearchTakesAJunctionMovedOffItsTrackLineAtItsOwnPoint) {
    const RoutingMesh mesh = mesh_for({rule(1, U, U)}, {-10 * U, -10 * U, 30 * U, 30 * U}, {},
                                      {net({0, 0}, {20 * U, 10 * U})});
    ErrorHandler error;
    ElectricalRouter router(mesh, {}, false, error);
    router.build_tracks({0, 20 * U}, {0, 10 * U});
    std::vector<int64_t> used;
    const ElectricalRoute first = router.search_route(net({0, 0}, {20 * U, 10 * U}), used, error);
    ASSERT_FALSE(error.failed()) << error.message;
    ASSERT_EQ(first.polylines.size(), 1u);
    // Three points mean a single turn, so the middle one is the junction to be moved.
    ASSERT_EQ(first.polylines[0].size(), 3u);
    const IntVec2 corner = first.polylines[0][1];
    // The turn's junction, on both of its tracks' lists, moved one unit along the second track
    // and so off the first one's line.
    const IntVec2 moved = corner[1] == 0 ? IntVec2{corner[0], 1} : IntVec2{1, corner[1]};
    size_t changed = 0;
    for (size_t t = 0; t < router.tracks.size(); ++t)
        for (size_t k = 0; k < router.junction_points[t].size(); ++k) {
            const size_t u = size_t(router.junction_tracks[t][k]);
            // Only junctions between tracks of different kinds are turns. Those joining two tracks
            // of one kind at the same point are left alone. As t runs over all the tracks, both
            // sides of the turn are changed.
            if (router.junction_points[t][k] == corner && router.tracks[u].kind != router.tracks[t].kind) {
                router.junction_points[t][k] = moved;
                ++changed;
            }
        }
    ASSERT_GT(changed, 0u);
    // Lays the junction store out again from the edited lists before the next search.
    router.index_junctions();
    const ElectricalRoute second = router.search_route(net({0, 0}, {20 * U, 10 * U}), used, error);
    ASSERT_FALSE(error.failed()) << error.message;
    ASSERT_EQ(second.polylines.size(), 1u);
    // The moved point must appear exactly as stored. A search that worked out the turn from the
    // coordinates of the two tracks would return the old corner.
    EXPECT_NE(std::find(second.polylines[0].begin(), second.polylines[0].end(), moved), second.polylines[0].end());
}

TEST(ElectricalRouting, DiagonalModeOwnMetalBlocksTracksThroughItsWholeBounds) {
    // After a pass with conflicts, a net's own metal blocks every track that comes within spacing of
    // its bounds, also far from the bounds' diagonal.
    std::vector<ConnectionRequest> nets{net({0, 0}, {20 * U, 0}), net({10 * U, -10 * U}, {10 * U, 10 * U})};
    const IntBox pad{-6 * U, -6 * U, 2 * U, 6 * U};
    nets[0].own_metal = {{0, rect(pad.min[0], pad.min[1], pad.max[0], pad.max[1])}};
    const RoutingMesh mesh = mesh_for({rule(1, U, U)}, {-10 * U, -20 * U, 30 * U, 20 * U}, {}, nets);
    ErrorHandler error;
    ElectricalRouter router(mesh, {}, true, error);
    // The routes themselves do not matter here. The crossing makes the pass end with a conflict,
    // and leaving out keeps that from being an error, so the blockers recorded for the tracks can
    // be examined.
    router.route(nets, 1, true, false, error);
    ASSERT_FALSE(error.failed()) << error.message;
    ASSERT_EQ(router.track_blockers.size(), router.tracks.size());
    // The spacing of one unit widens the pad to -7 to 3 in x and -7 to 7 in y.
    const IntBox reach = pad.grown(U);
    const std::vector<IntVec2> corners{{reach.min[0], reach.min[1]},
                                       {reach.max[0], reach.min[1]},
                                       {reach.max[0], reach.max[1]},
                                       {reach.min[0], reach.max[1]}};
    // The spans of two point sets along x, y, x - y and x + y overlap with positive length.
    auto spans_overlap = [](const std::vector<IntVec2>& a, const std::vector<IntVec2>& b) {
        for (int m = 0; m < 4; ++m) {
            auto value = [m](const IntVec2& p) { return m == 0 ? p[0] : m == 1 ? p[1] : m == 2 ? p[0] - p[1] : p[0] + p[1]; };
            int64_t alo = INT64_MAX, ahi = INT64_MIN, blo = INT64_MAX, bhi = INT64_MIN;
            for (const IntVec2& p : a) alo = std::min(alo, value(p)), ahi = std::max(ahi, value(p));
            for (const IntVec2& p : b) blo = std::min(blo, value(p)), bhi = std::max(bhi, value(p));
            // Two convex shapes whose edges run along the axes or the diagonals are apart if their
            // spans are apart in one of these four directions. Touching counts as apart: an
            // outline that starts at x = 3 does not meet a reach that ends there.
            if (std::min(ahi, bhi) <= std::max(alo, blo)) return false;
        }
        return true;
    };
    size_t near_corner = 0;
    for (size_t t = 0; t < router.tracks.size(); ++t) {
        // The outline is taken with half the track width, so it is the metal of the track that is
        // compared with the reach. Tracks that stay clear are skipped, and nothing is claimed
        // about their blockers.
        if (!spans_overlap(router.tracks[t].outline(U / 2), corners)) continue;
        const std::vector<uint32_t>& blockers = router.track_blockers[t];
        EXPECT_NE(std::find(blockers.begin(), blockers.end(), 0u), blockers.end()) << "track " << t;
        const IntBox box = router.tracks[t].box();
        // Counts the tracks that lie wholly left of x = -2 and above y = 2, to make sure that the
        // loop did not pass for want of tracks in that region.
        if (box.max[0] < -2 * U && box.min[1] > 2 * U) ++near_corner;
    }
    // Tracks by the box's upper left corner, away from its diagonal and from the route, were checked.
    EXPECT_GT(near_corner, 0u);
}

}  // namespace test_electrical_routing
