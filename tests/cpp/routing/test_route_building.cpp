/*
 * Checks how optical router results become placed components, from the single link between two
 * ports up to nets routed by `BatchRouter`. Most tests write `OpticalRouterResult` values by hand:
 * sections lie in travel order, with an end marker first and last and bends or crossings between.
 * `RouteBuilder` joins neighbouring sections with pieces from its factories, which here record
 * what they were asked for. A crossing is listed at first only by the net that made it;
 * `insert_route_crossings`, or `add_routes` with true as last argument, adds it to the crossed net
 * as well, and both nets are then split there into segments.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "circuit/model.h"
#include "geometry/polygon_boolean.h"
#include "routing/optical/batch_router.h"
#include "routing/optical/route_building.h"
#include "routing/optical/route_measures.h"
#include "routing_test_support.h"

namespace test_route_building {

using namespace velt;
using namespace routing_test;

namespace {

// The order is that of `router_names` in the last test: two names for the 90° bend, two for the
// 45° bend, two for the S bend, then four for the crossing. Hand-made sections must use these port
// names or the builder cannot find their ports.
const SectionPortNames names{"P0", "P1", "P0", "P1", "in", "out", "W", "E", "S", "N"};

// Straights of `width` along +x between ports "A" and "B" (and extra ports on request); the calls
// are recorded.
struct Factories {
    // Displacement of each requested straight, in the order of the calls, so the list also shows
    // the order in which the route was built.
    std::vector<IntVec2> straights;
    // Length along the direction of travel and signed sideways offset; an offset to the right is
    // negative.
    std::vector<std::pair<int64_t, int64_t>> s_bends;
    // Read at each factory call, so a test can still change it after the builder exists.
    int straight_ports = 2;
};

// The piece is drawn along +x whatever the direction of `d`; only its length depends on `d`, so
// {0, 700} gives a piece 700 long that the builder has to rotate. The two main ports point into
// the piece, since joined ports must have opposite directions.
std::shared_ptr<Component> straight_piece(const IntVec2& d, int ports) {
    const int64_t length = std::llround(std::hypot(double(d[0]), double(d[1])));
    auto c = component("straight");
    add_port(*c, "A", {0, 0}, 0);
    add_port(*c, "B", {length, 0}, 180);
    if (ports > 2) add_port(*c, "C", {length / 2, 20}, 270);
    add_polygon(*c, {{0, -20}, {length, -20}, {length, 20}, {0, 20}});
    return c;
}

// The factories keep a reference to `f`, so `f` must outlive the builder; the tests declare it
// first for that reason.
RouteBuilder make_builder(Factories& f) {
    RouteBuilder builder;
    builder.straight_factory = [&f](const IntVec2& d, const std::shared_ptr<PortSpec>&, ErrorHandler&) {
        f.straights.push_back(d);
        return straight_piece(d, f.straight_ports);
    };
    builder.s_bend_factory = [&f](int64_t length, int64_t offset, const std::shared_ptr<PortSpec>&,
                                  ErrorHandler&) {
        f.s_bends.emplace_back(length, offset);
        return s_bend(length, offset);
    };
    return builder;
}

// A marker has a position and a direction but no component. Its rotation is the direction of
// travel, for the first marker as well as the last: a source port at 180° goes with a marker at
// 0°.
RouteSection end_at(IntVec2 origin, double rotation) {
    auto reference = std::make_shared<Reference>(nullptr);
    reference->origin = origin;
    reference->rotation = rotation;
    return {reference, PathEventKind::end, 0};
}

// For a crossing, `key` names the net that is crossed; bends leave it at 0.
RouteSection placed(std::shared_ptr<Component> c, IntVec2 origin, PathEventKind kind, int64_t key = 0,
                    double rotation = 0) {
    auto reference = std::make_shared<Reference>(std::move(c));
    reference->origin = origin;
    reference->rotation = rotation;
    return {reference, kind, key};
}

// Nothing is derived from the sections: `crossings` is taken as given, so a caller that adds
// crossing sections also has to pass their number if the test depends on it.
OpticalRouterResult route(uint64_t key, Port source, Port target, std::vector<RouteSection> sections,
                          int32_t crossings = 0) {
    OpticalRouterResult r;
    r.success = true;
    r.net_key = key;
    r.source_port = std::move(source);
    r.target_port = std::move(target);
    r.sections = std::move(sections);
    r.num_crossings = crossings;
    return r;
}

// A straight net along +x on y = 0 from x = 0 to x = 2000.
OpticalRouterResult horizontal(uint64_t key) {
    // The markers sit 100 inside the ports, which leaves a short link at each end in addition to
    // the main run of 1800.
    return route(key, port_at({0, 0}, 180), port_at({2000, 0}, 0), {end_at({100, 0}, 0), end_at({1900, 0}, 0)});
}

// A net along +y on x = `x`, crossing y = 0 through a crossing keyed by net 0.
OpticalRouterResult vertical(uint64_t key, int64_t x, std::shared_ptr<Reference>* crossing = nullptr) {
    // The parameter `crossing` hides the helper function of the same name, hence the qualified
    // call. The reference is handed out so that a test can check for this very object later.
    RouteSection c = placed(routing_test::crossing(100), {x, 0}, PathEventKind::crossing, 0);
    if (crossing) *crossing = c.reference;
    return route(key, port_at({x, -1000}, 270), port_at({x, 1000}, 90),
                 {end_at({x, -900}, 90), c, end_at({x, 900}, 90)}, 1);
}

// Returns the first component with that name, or null when no such segment was placed. References
// without a component are skipped.
std::shared_ptr<Component> segment(const Component& top, const std::string& name) {
    for (const auto& reference : top.references) {
        if (reference->component && reference->component->name == name) return reference->component;
    }
    return nullptr;
}

}  // namespace

TEST(RouteBuilding, StraightRouteIsOneSegmentWithTheInnerModel) {
    FineGrid fine;
    Factories f;
    RouteBuilder builder = make_builder(f);
    builder.inner_model = std::make_shared<Model>();
    auto top = component("top");
    OpticalRouterResult r =
        route(5, port_at({0, 0}, 180), port_at({1000, 0}, 0), {end_at({100, 0}, 0), end_at({900, 0}, 0)});
    ErrorHandler error;
    ASSERT_TRUE(builder.build_route(*top, r, names, error)) << error.message;
    // Building a route also adds its source and target ports to the top component.
    EXPECT_EQ(top->ports.size(), 2u);
    ASSERT_EQ(top->references.size(), 1u);
    auto seg = top->references[0]->component;
    EXPECT_EQ(seg->name, "route_auto_5");
    EXPECT_EQ(seg->technology, top->technology);
    EXPECT_EQ(seg->references.size(), 3u);
    EXPECT_EQ(seg->ports.size(), 2u);
    EXPECT_EQ(seg->models.size(), 1u);
    // The model's name is not fixed here; what matters is that the one model of the segment is
    // also its active one.
    EXPECT_EQ(seg->active_optical_model_name, seg->models.begin()->first);
    // The pieces run from port to marker (0 to 100), marker to marker (100 to 900) and marker to
    // port (900 to 1000).
    EXPECT_EQ(f.straights, (std::vector<IntVec2>{{100, 0}, {800, 0}, {100, 0}}));
    EXPECT_TRUE(f.s_bends.empty());
    // One piece from port to port.
    const std::vector<Polygon> merged = boolean(collision_polygons(*top, {}, error), {}, 0);
    ASSERT_EQ(merged.size(), 1u);
    // The three rectangles touch at x = 100 and x = 900. A gap at either place would leave more
    // than one polygon, and a wrong length would change the box.
    EXPECT_EQ(bounds_of_points(merged[0].vertices), (IntBox{{0, -20}, {1000, 20}}));
}

TEST(RouteBuilding, BendAndSBendLinkFollowTheRoute) {
    FineGrid fine;
    Factories f;
    RouteBuilder builder = make_builder(f);
    auto top = component("top");
    // Along +x, a left bend of radius 200 at x = 500, then up to a target 50 to the right.
    OpticalRouterResult r = route(
        0, port_at({0, 0}, 180), port_at({750, 1000}, 90),
        {end_at({100, 0}, 0), placed(bend90(200), {500, 0}, PathEventKind::bend90), end_at({700, 900}, 90)});
    ErrorHandler error;
    ASSERT_TRUE(builder.build_route(*top, r, names, error)) << error.message;
    EXPECT_TRUE(route_is_continuous(r, names));
    // The bend starts at (500, 0) and, with radius 200, ends at (700, 200). That leaves 400 from
    // the first marker to the bend and 700 from the bend up to the marker at y = 900.
    EXPECT_EQ(f.straights, (std::vector<IntVec2>{{100, 0}, {400, 0}, {0, 700}}));
    // The target lies to the right of the direction of travel: negative offset.
    EXPECT_EQ(f.s_bends, (std::vector<std::pair<int64_t, int64_t>>{{100, -50}}));
    auto seg = segment(*top, "route_auto_0");
    ASSERT_TRUE(seg);
    // Source link, straight, bend, straight and the S bend to the target: five references in one
    // segment, because no crossing splits the route.
    EXPECT_EQ(seg->references.size(), 5u);
    // True selects the link at the target. From the marker (700, 900) to the port (750, 1000) it
    // goes 100 forward and 50 to the right, the same numbers the S-bend factory received.
    const std::optional<FacingOffset> end_link = endpoint_link_offset(r, true);
    ASSERT_TRUE(end_link);
    EXPECT_EQ(end_link->longitudinal, 100);
    EXPECT_EQ(end_link->lateral, -50);
}

TEST(RouteBuilding, CrossedNetsShareOneCrossingAndSplitIntoSegments) {
    FineGrid fine;
    Factories f;
    RouteBuilder builder = make_builder(f);
    std::shared_ptr<Reference> crossing;
    std::vector<OpticalRouterResult> results{horizontal(0), vertical(1, 1000, &crossing)};
    auto top = component("top");
    ErrorHandler error;
    // The results are changed in place: net 0 starts with two markers and gains the crossing that
    // net 1 brought along.
    builder.add_routes(*top, results, names, error, true);
    ASSERT_FALSE(error.failed()) << error.message;
    ASSERT_EQ(results[0].sections.size(), 3u);
    // Both nets must hold the same reference object. A copy at the same place would be a second
    // crossing to be placed.
    EXPECT_EQ(results[0].sections[1].reference, crossing);
    EXPECT_EQ(results[0].sections[1].kind, PathEventKind::crossing);
    // The inserted section has the key 0 of the section in net 1; it is not rewritten to the key
    // of the crossing net.
    EXPECT_EQ(results[0].sections[1].key, 0);
    EXPECT_EQ(results[1].sections[1].key, 0);
    EXPECT_EQ(results[0].num_crossings, 1);
    // The crossing once, then two segments per net.
    ASSERT_EQ(top->references.size(), 5u);
    // The crossing belongs to neither net's segments: it is placed directly in the top component,
    // ahead of them.
    EXPECT_EQ(top->references[0], crossing);
    EXPECT_EQ(top->ports.size(), 4u);
    // The first segment of a net has no suffix and the next one ends in `_1`.
    for (const char* name : {"route_auto_0", "route_auto_0_1", "route_auto_1", "route_auto_1_1"}) {
        auto seg = segment(*top, name);
        ASSERT_TRUE(seg) << name;
        EXPECT_EQ(seg->ports.size(), 2u) << name;
        // A piece from the port to its marker and one from the marker to the crossing.
        EXPECT_EQ(seg->references.size(), 2u) << name;
    }
    // Nothing of the routes overlaps the other net except through the crossing.
    std::vector<Polygon> horizontal_polygons, vertical_polygons;
    for (const char* name : {"route_auto_0", "route_auto_0_1"}) {
        auto part = collision_polygons(*segment(*top, name), {}, error);
        horizontal_polygons.insert(horizontal_polygons.end(), part.begin(), part.end());
    }
    for (const char* name : {"route_auto_1", "route_auto_1_1"}) {
        auto part = collision_polygons(*segment(*top, name), {}, error);
        vertical_polygons.insert(vertical_polygons.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(boolean(horizontal_polygons, vertical_polygons, 1).empty());
    // The largest 64-bit key must print as an unsigned number; as a signed one it would read -1.
    EXPECT_EQ(route_segment_name(18446744073709551615ull, 2), "route_auto_18446744073709551615_2");
}

TEST(RouteBuilding, CrossingsAreInsertedInTravelOrder) {
    FineGrid fine;
    // The crossing nets come in the order 1500, 500, 1000, so sections merely appended in the
    // order of the nets would run back and forth along net 0.
    std::vector<OpticalRouterResult> results{horizontal(0), vertical(1, 1500), vertical(2, 500), vertical(3, 1000)};
    ErrorHandler error;
    ASSERT_TRUE(insert_route_crossings(results, names, error)) << error.message;
    ASSERT_EQ(results[0].sections.size(), 5u);
    EXPECT_EQ(results[0].num_crossings, 3);
    // Sections 0 and 4 are the end markers. Between them the crossings must lie at 500, 1000 and
    // 1500, the order in which net 0 reaches them.
    for (size_t q = 1; q <= 3; ++q) {
        EXPECT_EQ(results[0].sections[q].reference->origin[0], int64_t(500 * q));
        EXPECT_EQ(results[0].sections[q].kind, PathEventKind::crossing);
    }
    EXPECT_TRUE(route_is_continuous(results[0], names));
    // Without crossings nothing changes.
    std::vector<OpticalRouterResult> plain{horizontal(0)};
    EXPECT_TRUE(insert_route_crossings(plain, names, error));
    EXPECT_EQ(plain[0].sections.size(), 2u);
}

// Each case runs one operation that must fail and compares the full message. The port count tells
// how far `build_route` got: too few sections or a missing endpoint are found before the top
// component is touched, while later failures leave both endpoint ports behind.
TEST(RouteBuilding, MessagesAndTargetPortsOnFailure) {
    FineGrid fine;
    struct Case {
        const char* what;
        std::function<bool(RouteBuilder&, Factories&, Component&, ErrorHandler&)> run;
        std::string message;
        size_t target_ports;
    };
    // Captures the route by value, so a case does not depend on the variables below staying
    // unchanged.
    const auto build = [](OpticalRouterResult r) {
        return [r](RouteBuilder& b, Factories&, Component& top, ErrorHandler& e) {
            return b.build_route(top, r, names, e);
        };
    };
    // The link cases start at the origin heading along +x with the target behind, at x = -100. For
    // the backward straight, a piece of length 100 is laid forward and ends at x = 100, so the
    // message names (0.001, 0) as the port that fails to meet the target.
    const auto link = [](Port from, Port to) {
        return [from, to](RouteBuilder& b, Factories&, Component& top, ErrorHandler& e) {
            return b.link_ports(top, from, to, e);
        };
    };
    OpticalRouterResult short_route = horizontal(0);
    // Leaves the first marker alone, one section short of the minimum of two.
    short_route.sections.pop_back();
    OpticalRouterResult no_marker = horizontal(0);
    // The section stays in the list without its reference, so the number of sections is valid and
    // the failure comes later, once the ports have been added.
    no_marker.sections[1].reference = nullptr;
    OpticalRouterResult no_target = horizontal(0);
    no_target.target_port.reset();
    // Starts diagonally (45°) right at the source, then meets a crossing.
    OpticalRouterResult diagonal =
        route(0, port_at({100, 100}, 225), port_at({1000, 1000}, 45),
              {end_at({100, 100}, 45), placed(crossing(100), {500, 500}, PathEventKind::crossing), end_at({900, 900}, 45)},
              1);
    // The bend's ports are called "X" and "Y", while `names` asks for "P0" and "P1".
    OpticalRouterResult missing_port = route(
        0, port_at({0, 0}, 180), port_at({700, 1000}, 90),
        {end_at({100, 0}, 0), placed(bend90(200, 40, "X", "Y"), {500, 0}, PathEventKind::bend90), end_at({700, 900}, 90)});
    // The crossing at x = 100 falls exactly on the first marker of net 0, not between its markers,
    // so no stretch of the route can take it.
    std::vector<OpticalRouterResult> on_port{horizontal(0), vertical(1, 100)};
    // The crossing at x = 1000 would lie on this net, but the path has to be followed through a
    // bend whose ports cannot be found, so the insertion gives up.
    OpticalRouterResult crossed_bad = route(
        0, port_at({0, 0}, 180), port_at({2000, 0}, 0),
        {end_at({100, 0}, 0), placed(bend90(200, 40, "X", "Y"), {500, 0}, PathEventKind::bend90), end_at({1900, 0}, 0)});
    std::vector<OpticalRouterResult> bad_path{crossed_bad, vertical(1, 1000)};

    // Messages print coordinates divided by 100000: -100 appears as -0.001 and 50 as 0.0005.
    const std::vector<Case> cases{
        {"one section", build(short_route), "Invalid route: must have at least 2 sections.", 0},
        {"no target port", build(no_target), "Invalid route: missing endpoint ports.", 0},
        {"no end marker", build(no_marker), "Invalid route: missing end marker.", 2},
        {"diagonal crossing", build(diagonal), "Invalid connection to crossing.", 2},
        {"missing section port", build(missing_port), "90° bend of a route has no port named 'P0'.", 2},
        {"sideways backwards", link(port_at({0, 0}, 180), port_at({-100, 50}, 0)),
         "Ports at (0, 0)(180°) and (-0.001, 0.0005)(0°) cannot be connected.", 0},
        {"not facing", link(port_at({0, 0}, 180), port_at({-100, 50}, 90)),
         "Ports at (0, 0)(180°) and (-0.001, 0.0005)(90°) have non-supported input directions for direct "
         "connection.",
         0},
        {"backward straight", link(port_at({0, 0}, 180), port_at({-100, 0}, 0)),
         "Ports at (0.001, 0) and (-0.001, 0) are not connected.", 0},
        {"three ports",
         [](RouteBuilder& b, Factories& f, Component& top, ErrorHandler& e) {
             // Works after the builder was made because the factory reads the count when it is
             // called. The third port makes it unclear which two to connect, so the piece is
             // refused.
             f.straight_ports = 3;
             return b.link_ports(top, port_at({0, 0}, 180), port_at({100, 0}, 0), e);
         },
         "Straight and S bends must have 2 ports for routing. Component 'straight' has 3.", 0},
        {"same point, same direction",
         [](RouteBuilder&, Factories&, Component&, ErrorHandler& e) {
             // The same position is not enough: ports that meet must also point in opposite
             // directions.
             return ports_connected(port_at({100, 200}, 0), port_at({100, 200}, 0), e);
         },
         "Ports at (0.001, 0.002) and (0.001, 0.002) are not connected.", 0},
        {"crossing on a port",
         [on_port](RouteBuilder&, Factories&, Component&, ErrorHandler& e) mutable {
             // The lambda is mutable because the insertion changes the results; it works on the
             // captured copy.
             return insert_route_crossings(on_port, names, e);
         },
         "Could not find successful route crossing (0.001, 0).", 0},
        {"crossing insertion path",
         [bad_path](RouteBuilder&, Factories&, Component&, ErrorHandler& e) mutable {
             return insert_route_crossings(bad_path, names, e);
         },
         "Invalid route crossing insertion path.", 0},
        {"no straight factory",
         [](RouteBuilder& b, Factories&, Component& top, ErrorHandler& e) {
             b.straight_factory = nullptr;
             // Even with no route to build the call fails, so the factories are checked up front
             // and not when a piece is first needed.
             std::vector<OpticalRouterResult> none;
             b.add_routes(top, none, names, e, false);
             // `add_routes` returns nothing, so the outcome is read from the handler.
             return !e.failed();
         },
         "Straight route section requires a straight factory.", 0},
        {"no S-bend factory",
         [](RouteBuilder& b, Factories&, Component& top, ErrorHandler& e) {
             b.s_bend_factory = nullptr;
             std::vector<OpticalRouterResult> none;
             b.add_routes(top, none, names, e, false);
             return !e.failed();
         },
         "S-bend route section requires an S-bend factory.", 0},
    };
    for (const Case& c : cases) {
        // Factories, builder, component and handler are new for each case, so neither a changed
        // factory nor an earlier error reaches the next one.
        Factories f;
        RouteBuilder builder = make_builder(f);
        auto top = component("top");
        ErrorHandler error;
        EXPECT_FALSE(c.run(builder, f, *top, error)) << c.what;
        EXPECT_EQ(error.level, ErrorHandler::Error) << c.what;
        EXPECT_EQ(error.message, c.message) << c.what;
        EXPECT_EQ(top->ports.size(), c.target_ports) << c.what;
    }
}

TEST(RouteBuilding, DirectLinksPlaceNothingWhenPortsMeet) {
    FineGrid fine;
    Factories f;
    RouteBuilder builder = make_builder(f);
    auto seg = component("seg");
    ErrorHandler error;
    // Same point and opposite directions count as connected. The call succeeds without asking a
    // factory for a piece of zero length.
    EXPECT_TRUE(builder.link_ports(*seg, port_at({300, 0}, 180), port_at({300, 0}, 0), error));
    EXPECT_TRUE(seg->references.empty());
    EXPECT_TRUE(f.straights.empty() && f.s_bends.empty());
    // A crossing reached diagonally leaves the route discontinuous.
    OpticalRouterResult diagonal =
        route(0, port_at({100, 100}, 225), port_at({1000, 1000}, 45),
              {end_at({100, 100}, 45), placed(crossing(100), {500, 500}, PathEventKind::crossing), end_at({900, 900}, 45)});
    EXPECT_FALSE(route_is_continuous(diagonal, names));
}

TEST(RouteBuilding, AddRoutesStopsAtTheFirstFailedRoute) {
    FineGrid fine;
    Factories f;
    RouteBuilder builder = make_builder(f);
    // The link from the source to the marker at x = 100 succeeds. The next stretch would go back
    // to x = -1900 and 50 sideways, which is neither a straight nor an S bend in the direction of
    // travel.
    OpticalRouterResult bad =
        route(1, port_at({0, 0}, 180), port_at({-2000, 0}, 0), {end_at({100, 0}, 0), end_at({-1900, 50}, 0)});
    OpticalRouterResult skipped = horizontal(3);
    // A net the router could not solve is passed over without an error, so the loop still reaches
    // the bad one after it.
    skipped.success = false;
    std::vector<OpticalRouterResult> results{horizontal(0), skipped, bad, horizontal(2)};
    auto top = component("top");
    ErrorHandler error;
    builder.add_routes(*top, results, names, error, false);
    EXPECT_EQ(error.message, "Ports at (0.001, 0)(180°) and (-0.019, 0.0005)(0°) cannot be connected.");
    EXPECT_TRUE(segment(*top, "route_auto_0"));
    // The failed net's segment stays in the top component although it is incomplete; nothing is
    // rolled back.
    EXPECT_TRUE(segment(*top, "route_auto_1"));
    EXPECT_FALSE(segment(*top, "route_auto_2"));
    EXPECT_FALSE(segment(*top, "route_auto_3"));
    // Two ports of net 0 and two of the failed net 1. The skipped net and the one after the
    // failure add none.
    EXPECT_EQ(top->ports.size(), 4u);
}

TEST(RouteBuilding, CopiedResultsKeepSharedCrossingsShared) {
    FineGrid fine;
    std::vector<OpticalRouterResult> results{horizontal(0), vertical(1, 1000)};
    ErrorHandler error;
    ASSERT_TRUE(insert_route_crossings(results, names, error));
    const std::vector<OpticalRouterResult> copy = copy_route_results(results);
    // References are copied, but one that two nets share is copied once, so the copies share it
    // too. The component behind it is not duplicated.
    EXPECT_EQ(copy[0].sections[1].reference, copy[1].sections[1].reference);
    EXPECT_NE(copy[0].sections[1].reference, results[0].sections[1].reference);
    EXPECT_EQ(copy[0].sections[1].reference->component, results[0].sections[1].reference->component);
    // The vector is const but the references it points to are not. Moving a marker of the copy
    // must leave the original at x = 100.
    copy[0].sections[0].reference->origin[0] += 7;
    EXPECT_EQ(results[0].sections[0].reference->origin[0], 100);
    // A positive shift goes to the right of the direction of travel: heading along +x it points to
    // -y, heading along +y to +x. Directions other than quarter turns give no shift.
    EXPECT_EQ(lateral_shift(0, 5), (IntVec2{0, -5}));
    EXPECT_EQ(lateral_shift(90, 5), (IntVec2{5, 0}));
    EXPECT_EQ(lateral_shift(180, 5), (IntVec2{0, 5}));
    EXPECT_EQ(lateral_shift(270, 5), (IntVec2{-5, 0}));
    EXPECT_EQ(lateral_shift(45, 5), (IntVec2{0, 0}));
}

TEST(RouteBuilding, BatchRoutedCrossingNetsBuildIntoConnectedRoutes) {
    FineGrid fine;
    RouterSettings settings;
    settings.bend90 = bend90(500, 100);
    settings.crossing = crossing(200, {0, 0}, 100);
    settings.bend90_cost = 11.0;
    settings.crossing_cost = 0.5;
    ErrorHandler error;
    auto router = make_router(std::move(settings), error);
    ASSERT_FALSE(error.failed()) << error.message;
    // Net 0 along y = 0, net 1 up along x = 3000: the cheap crossing lets them cross.
    const std::vector<std::pair<IntVec2, double>> ends{{{0, 0}, 180}, {{6000, 0}, 0}, {{3000, -2000}, 270},
                                                       {{3000, 2000}, 90}};
    std::vector<std::shared_ptr<Reference>> devices;
    for (const auto& [centre, direction] : ends) {
        auto c = component("device");
        // The devices have a port but no polygons, so the shapes measured at the end come from the
        // routes alone.
        add_port(*c, "p", centre, direction);
        devices.push_back(std::make_shared<Reference>(c));
    }
    BatchRouter batch(*router, -1, 3, 10.0, nullptr, nullptr);
    batch.add_net(ReferencePort{devices[0], "p", 0}, ReferencePort{devices[1], "p", 0}, error);
    batch.add_net(ReferencePort{devices[2], "p", 0}, ReferencePort{devices[3], "p", 0}, error);
    // Called once all nets are added and before routing starts.
    batch.prepare(false);
    BatchRouterResult routed = batch.route_all();
    ASSERT_FALSE(error.failed()) << error.message;
    ASSERT_EQ(routed.routes.size(), 2u);
    ASSERT_TRUE(routed.routes[0].success && routed.routes[1].success);
    // Before the insertion only one of the two nets knows about the crossing. Which one it is
    // depends on the routing, so the test checks the sum.
    ASSERT_EQ(routed.routes[0].num_crossings + routed.routes[1].num_crossings, 1);

    // The names are taken from the router, since its bends and crossing are the ones that appear
    // in these routes. The order must match the fields of `SectionPortNames`; mixing them up would
    // send the builder to the wrong ports.
    const SectionPortNames router_names{
        router->bend90_port_names[0],   router->bend90_port_names[1],   router->bend45_port_names[0],
        router->bend45_port_names[1],   router->s_bend_port_names[0],   router->s_bend_port_names[1],
        router->crossing_port_names[0], router->crossing_port_names[1], router->crossing_port_names[2],
        router->crossing_port_names[3]};
    Factories f;
    RouteBuilder builder = make_builder(f);
    auto top = component("top");
    builder.add_routes(*top, routed.routes, router_names, error, true);
    ASSERT_FALSE(error.failed()) << error.message;
    EXPECT_EQ(routed.routes[0].num_crossings, 1);
    EXPECT_EQ(routed.routes[1].num_crossings, 1);
    // Each net with the crossing is one piece reaching both of its ports.
    for (uint64_t key : {0, 1}) {
        // The first reference is the shared crossing. Both nets start from its polygons, because
        // their two segments each stop at it and would otherwise be separate pieces.
        std::vector<Polygon> net = reference_collision_polygons(*top->references[0], {}, error);
        for (const char* suffix : {"", "_1"}) {
            auto seg = segment(*top, "route_auto_" + std::to_string(key) + suffix);
            ASSERT_TRUE(seg) << key << suffix;
            auto part = collision_polygons(*seg, {}, error);
            net.insert(net.end(), part.begin(), part.end());
        }
        const std::vector<Polygon> merged = boolean(net, {}, 0);
        // More than one polygon would mean a gap somewhere between the two ports of the net.
        ASSERT_EQ(merged.size(), 1u) << key;
        const IntBox b = bounds_of_points(merged[0].vertices);
        const IntVec2 p = ends[2 * key].first, q = ends[2 * key + 1].first;
        for (const IntVec2& end : {p, q}) {
            // The limits are included because a route ends exactly at its port: net 0 begins at x
            // = 0, which is the edge of its box.
            EXPECT_TRUE(b.min[0] <= end[0] && end[0] <= b.max[0] && b.min[1] <= end[1] && end[1] <= b.max[1]) << key;
        }
    }
}

}  // namespace test_route_building
