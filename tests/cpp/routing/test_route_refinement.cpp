#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "hierarchy/reference.h"
#include "routing/optical/route_building.h"
#include "routing/optical/route_measures.h"
#include "routing_test_support.h"

namespace test_route_refinement {

using namespace velt;
using namespace routing_test;

namespace {

const SectionPortNames names{"P0", "P1", "P0", "P1", "in", "out", "W", "E", "S", "N"};

Polygon box(int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return Polygon({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}); }

RouteBuilder builder_with_factories() {
    RouteBuilder builder;
    builder.straight_factory = [](const IntVec2& d, const std::shared_ptr<PortSpec>&, ErrorHandler&) {
        const int64_t length = std::llround(std::hypot(double(d[0]), double(d[1])));
        auto c = component("straight");
        add_port(*c, "A", {0, 0}, 0);
        add_port(*c, "B", {length, 0}, 180);
        add_polygon(*c, {{0, -20}, {length, -20}, {length, 20}, {0, 20}});
        return c;
    };
    builder.s_bend_factory = [](int64_t length, int64_t offset, const std::shared_ptr<PortSpec>&, ErrorHandler&) {
        return s_bend(length, offset);
    };
    builder.refine = true;
    return builder;
}

RouteSection end_at(IntVec2 origin, double rotation) {
    auto reference = std::make_shared<Reference>(nullptr);
    reference->origin = origin;
    reference->rotation = rotation;
    return {reference, PathEventKind::end, 0};
}

RouteSection placed(std::shared_ptr<Component> c, IntVec2 origin, PathEventKind kind, double rotation = 0) {
    auto reference = std::make_shared<Reference>(std::move(c));
    reference->origin = origin;
    reference->rotation = rotation;
    return {reference, kind, 0};
}

OpticalRouterResult route(Port source, Port target, std::vector<RouteSection> sections) {
    OpticalRouterResult r;
    r.success = true;
    r.source_port = std::move(source);
    r.target_port = std::move(target);
    r.sections = std::move(sections);
    return r;
}

// Along +x from (0, 0), a left bend of radius 200 at x = 500, then up to a target 50 to the right
// of the run: the end link needs an S bend.
OpticalRouterResult bend_then_step() {
    return route(port_at({0, 0}, 180), port_at({750, 1000}, 90),
                 {end_at({100, 0}, 0), placed(bend90(200), {500, 0}, PathEventKind::bend90), end_at({700, 900}, 90)});
}

// A bend of radius 200 with a polygon on a second layer and a nested piece repeated three times.
std::shared_ptr<Component> layered_bend() {
    auto dots = component("dots");
    add_polygon(*dots, {{0, 0}, {10, 0}, {10, 10}, {0, 10}});
    auto bend = bend90(200);
    add_polygon(*bend, {{0, -60}, {40, -60}, {40, -30}}, {2, 0});
    auto nested = std::make_shared<Reference>(dots);
    nested->origin = {50, 20};
    nested->repetition = {3, 1, {30, 0}};
    bend->references.push_back(nested);
    return bend;
}

// The box around every point of the polygons.
IntBox bounds_of_all(const std::vector<Polygon>& polygons) {
    IntBox box = IntBox::empty();
    for (const Polygon& polygon : polygons)
        for (const IntVec2& p : polygon.vertices) box.unite(IntBox{p, p});
    return box;
}

}  // namespace

TEST(RouteRefinement, RoutePolygonsAreThoseOfTheBuiltRoute) {
    FineGrid fine;
    // A bend with a second layer and a repeated nested piece, placed twice, on a route cut in two
    // by a crossing: the pieces of both segments, every level and both layers in their order.
    auto bend = layered_bend();
    OpticalRouterResult crossed = bend_then_step();
    crossed.sections[1].reference = std::make_shared<Reference>(bend);
    crossed.sections[1].reference->origin = {500, 0};
    crossed.sections[1].reference->repetition = {2, 1, {0, 5000}};
    auto crossing_reference = std::make_shared<Reference>(crossing(100));
    crossing_reference->origin = {300, 0};
    crossed.sections.insert(crossed.sections.begin() + 1, {crossing_reference, PathEventKind::crossing, 0});
    crossed.num_crossings = 1;
    const std::vector<std::vector<Layer>> layer_lists{{}, {{1, 0}}, {{2, 0}, {1, 0}}, {{3, 0}}};
    for (const std::vector<Layer>& layers : layer_lists) {
        RouteBuilder builder = builder_with_factories();
        builder.collision_layers = layers;
        ErrorHandler error;
        Component target("target", std::make_shared<Technology>());
        ASSERT_TRUE(builder.build_route(target, crossed, names, error)) << error.message;
        ASSERT_EQ(target.references.size(), 2u);
        const std::vector<Polygon> built = collision_polygons(target, layers, error);
        IntBox bounds = IntBox::empty();
        const std::vector<Polygon> measured =
            builder.route_collision_polygons(crossed, names, error, nullptr, nullptr, &bounds);
        ASSERT_FALSE(error.failed()) << error.message;
        ASSERT_EQ(measured.size(), built.size()) << layers.size();
        for (size_t i = 0; i < built.size(); ++i) EXPECT_EQ(measured[i].vertices, built[i].vertices) << i;
        EXPECT_EQ(bounds, bounds_of_all(built)) << layers.size();
    }
}

TEST(RouteRefinement, KeptSectionPolygonsPlaceAsCollectedOnes) {
    FineGrid fine;
    // One bend component (a second layer, a nested repeated piece) on routes at two places, and
    // straights handed out again by their maker: measured through one keeper, each later placement
    // of a kept component gives what collecting it afresh gives.
    auto bend = layered_bend();
    const auto at = [&](int64_t dy) {
        return route(port_at({0, dy}, 180), port_at({750, 1000 + dy}, 90),
                     {end_at({100, dy}, 0), placed(bend, {500, dy}, PathEventKind::bend90),
                      end_at({700, 900 + dy}, 90)});
    };
    const std::vector<OpticalRouterResult> routes{at(0), at(3001), at(0)};
    const std::vector<std::vector<Layer>> layer_lists{{}, {{1, 0}}, {{2, 0}, {1, 0}}};
    for (const std::vector<Layer>& layers : layer_lists) {
        RouteBuilder builder = builder_with_factories();
        auto straights = std::make_shared<std::map<std::pair<int64_t, int64_t>, std::shared_ptr<Component>>>();
        builder.straight_factory = [straights, make = builder.straight_factory](
                                       const IntVec2& d, const std::shared_ptr<PortSpec>& spec, ErrorHandler& error) {
            std::shared_ptr<Component>& c = (*straights)[{d[0], d[1]}];
            if (!c) c = make(d, spec, error);
            return c;
        };
        builder.collision_layers = layers;
        SectionPolygons kept;
        for (size_t k = 0; k < routes.size(); ++k) {
            ErrorHandler error;
            Component target("target", std::make_shared<Technology>());
            ASSERT_TRUE(builder.build_route(target, routes[k], names, error)) << error.message;
            const std::vector<Polygon> built = collision_polygons(target, layers, error);
            IntBox bounds = IntBox::empty();
            const std::vector<Polygon> measured =
                builder.route_collision_polygons(routes[k], names, error, nullptr, &kept, &bounds);
            ASSERT_FALSE(error.failed()) << error.message;
            ASSERT_EQ(measured.size(), built.size()) << layers.size() << " " << k;
            for (size_t i = 0; i < built.size(); ++i)
                EXPECT_EQ(measured[i].vertices, built[i].vertices) << k << " " << i;
            EXPECT_EQ(bounds, bounds_of_all(built)) << layers.size() << " " << k;
        }
        EXPECT_NE(kept.find(bend.get(), layers.empty() ? 0 : layers.size()), nullptr);
    }
}

// Everything a build put into the target, as text: ports, references and each segment's ports and
// references.
std::string built_layout(const Component& target) {
    std::string out;
    const auto port_text = [&](const std::string& name, const Port& p) {
        out += " " + name + "@" + std::to_string(p.center[0]) + "," + std::to_string(p.center[1]) + "/" +
               std::to_string(p.input_direction) + (p.inverted ? "i" : "");
    };
    const auto reference_text = [&](const Reference& r) {
        out += " [" + (r.component ? r.component->name : "-") + " " + std::to_string(r.origin[0]) + "," +
               std::to_string(r.origin[1]) + "/" + std::to_string(r.rotation) + (r.x_reflection ? "x" : "") + "]";
    };
    for (const auto& [name, port] : target.ports) port_text(name, *port);
    for (const auto& reference : target.references) {
        out += "\n";
        reference_text(*reference);
        if (reference->component->name.rfind("route_auto_", 0) != 0) continue;
        for (const auto& [name, port] : reference->component->ports) port_text(name, *port);
        for (const auto& piece : reference->component->references) reference_text(*piece);
    }
    return out;
}

TEST(RouteRefinement, AddedRoutesAreThoseBuiltAfterRefining) {
    FineGrid fine;
    // A dropped S bend, a slid bend, a crossing shared by two nets and a single run with steps at
    // both ends: adding the routes with refinement builds what refining them and then building
    // each one gives.
    const auto make_results = [] {
        auto crossing_reference = std::make_shared<Reference>(crossing(100));
        crossing_reference->origin = {1000, 10000};
        OpticalRouterResult across = route(port_at({1000, 9000}, 270), port_at({1000, 11000}, 90),
                                           {end_at({1000, 9100}, 90), {crossing_reference, PathEventKind::crossing, 0},
                                            end_at({1000, 10900}, 90)});
        across.net_key = 1;
        across.num_crossings = 1;
        OpticalRouterResult crossed = route(port_at({0, 10000}, 180), port_at({2000, 10030}, 0),
                                            {end_at({100, 10000}, 0), end_at({1900, 10000}, 0)});
        OpticalRouterResult dropped =
            route(port_at({0, 20000}, 180), port_at({1000, 20000}, 0),
                  {end_at({100, 20030}, 0), placed(s_bend(200, -30), {300, 20030}, PathEventKind::s_bend),
                   end_at({900, 20000}, 0)});
        dropped.net_key = 2;
        OpticalRouterResult slid = bend_then_step();
        slid.net_key = 3;
        OpticalRouterResult single = route(port_at({0, 30000}, 180), port_at({1000, 30030}, 0),
                                           {end_at({100, 30010}, 0), end_at({900, 30010}, 0)});
        single.net_key = 4;
        return std::vector<OpticalRouterResult>{crossed, across, dropped, slid, single};
    };
    const RouteBuilder builder = builder_with_factories();
    ErrorHandler error;
    std::vector<OpticalRouterResult> added = make_results();
    Component target("target", std::make_shared<Technology>());
    builder.add_routes(target, added, names, error, true);
    ASSERT_FALSE(error.failed()) << error.message;

    std::vector<OpticalRouterResult> refined = make_results();
    Component expected("target", std::make_shared<Technology>());
    ASSERT_TRUE(insert_route_crossings(refined, names, error));
    builder.refine_routes(refined, names, error);
    ASSERT_FALSE(error.failed()) << error.message;
    std::set<const Reference*> crossings;
    for (const OpticalRouterResult& r : refined)
        for (const RouteSection& section : r.sections)
            if (section.kind == PathEventKind::crossing && crossings.insert(section.reference.get()).second)
                expected.references.push_back(section.reference);
    for (const OpticalRouterResult& r : refined) ASSERT_TRUE(builder.build_route(expected, r, names, error));
    EXPECT_EQ(built_layout(target), built_layout(expected));
    EXPECT_EQ(added[2].sections.size(), 2u);  // the S bend was dropped
}

TEST(RouteRefinement, DropsAnSBendNextToTheStart) {
    FineGrid fine;
    RouteBuilder builder = builder_with_factories();
    // The route steps up by 30 at its start and back down by an S-bend section right after.
    std::vector<OpticalRouterResult> results{
        route(port_at({0, 0}, 180), port_at({1000, 0}, 0),
              {end_at({100, 30}, 0), placed(s_bend(200, -30), {300, 30}, PathEventKind::s_bend), end_at({900, 0}, 0)})};
    ErrorHandler error;
    builder.refine_routes(results, names, error);
    ASSERT_FALSE(error.failed()) << error.message;
    ASSERT_EQ(results[0].sections.size(), 2u);
    EXPECT_EQ(results[0].sections[0].reference->origin, (IntVec2{500, 0}));
    EXPECT_EQ(results[0].sections[0].reference->rotation, 0.0);
    EXPECT_TRUE(route_is_continuous(results[0], names));
}

TEST(RouteRefinement, DropsAnSBendNextToTheEndThenSlidesTheBendBeforeIt) {
    FineGrid fine;
    RouteBuilder builder = builder_with_factories();
    // Up from a left bend, an S bend steps right by 30, and the end link needs 50 more.
    std::vector<OpticalRouterResult> results{route(
        port_at({0, 0}, 180), port_at({780, 1000}, 90),
        {end_at({100, 0}, 0), placed(bend90(200), {500, 0}, PathEventKind::bend90),
         placed(s_bend(200, -30), {700, 400}, PathEventKind::s_bend, 90), end_at({730, 900}, 90)})};
    ErrorHandler error;
    builder.refine_routes(results, names, error);
    ASSERT_FALSE(error.failed()) << error.message;
    // The S bend is gone and the bend has moved right by the whole 80.
    ASSERT_EQ(results[0].sections.size(), 3u);
    EXPECT_EQ(results[0].sections[1].kind, PathEventKind::bend90);
    EXPECT_EQ(results[0].sections[1].reference->origin, (IntVec2{580, 0}));
    EXPECT_EQ(results[0].sections[2].reference->origin, (IntVec2{780, 400}));
    EXPECT_EQ(endpoint_link_offset(results[0], true)->lateral, 0);
    EXPECT_TRUE(route_is_continuous(results[0], names));
}

TEST(RouteRefinement, SlidesTheLastRunUnlessThatAddsACollision) {
    FineGrid fine;
    for (const bool blocked : {false, true}) {
        RouteBuilder builder = builder_with_factories();
        // Touched by the bend only once it has moved right by 50.
        if (blocked) builder.obstacles.push_back(box(740, 140, 750, 160));
        std::vector<OpticalRouterResult> results{bend_then_step()};
        const std::vector<RoutingState> path{{0, 0, 0}, {5, 0, 0}, {7, 2, 90}, {7, 9, 90}};
        results[0].path = path;
        const auto old_bend = results[0].sections[1].reference;
        ErrorHandler error;
        builder.refine_routes(results, names, error);
        ASSERT_FALSE(error.failed()) << error.message;
        EXPECT_EQ(results[0].path, path);  // the grid path stays as the search left it
        ASSERT_EQ(results[0].sections.size(), 3u);
        EXPECT_EQ(old_bend->origin, (IntVec2{500, 0}));
        const int64_t shift = blocked ? 0 : 50;
        EXPECT_EQ(results[0].sections[1].reference->origin, (IntVec2{500 + shift, 0})) << blocked;
        EXPECT_EQ(results[0].sections[2].reference->origin, (IntVec2{700 + shift, 900})) << blocked;
        const std::optional<FacingOffset> link = endpoint_link_offset(results[0], true);
        ASSERT_TRUE(link);
        EXPECT_EQ(link->lateral, blocked ? -50 : 0);
    }
}

TEST(RouteRefinement, SharedCrossingMovesOnlyWhenBothRoutesStayContinuous) {
    FineGrid fine;
    RouteBuilder builder = builder_with_factories();
    // Net 0 along +x ends 30 below its target, right after a crossing with net 1 (along +y):
    // sliding the crossing up would bend net 0's run before it, so nothing moves.
    auto crossing_reference = std::make_shared<Reference>(crossing(100));
    crossing_reference->origin = {1000, 0};
    OpticalRouterResult across = route(port_at({1000, -1000}, 270), port_at({1000, 1000}, 90),
                                       {end_at({1000, -900}, 90), {crossing_reference, PathEventKind::crossing, 0},
                                        end_at({1000, 900}, 90)});
    across.net_key = 1;
    across.num_crossings = 1;
    std::vector<OpticalRouterResult> results{
        route(port_at({0, 0}, 180), port_at({2000, 30}, 0), {end_at({100, 0}, 0), end_at({1900, 0}, 0)}), across};
    ErrorHandler error;
    ASSERT_TRUE(insert_route_crossings(results, names, error));
    builder.refine_routes(results, names, error);
    ASSERT_FALSE(error.failed()) << error.message;
    EXPECT_EQ(results[0].sections[1].reference, results[1].sections[1].reference);
    EXPECT_EQ(results[0].sections[1].reference->origin, (IntVec2{1000, 0}));
    EXPECT_EQ(results[0].sections[2].reference->origin, (IntVec2{1900, 0}));
    EXPECT_TRUE(route_is_continuous(results[0], names));
    EXPECT_TRUE(route_is_continuous(results[1], names));
}

TEST(RouteRefinement, LinesUpASingleRunOnce) {
    FineGrid fine;
    // Steps of 30 at both ends: lining up with the target leaves one step, at the source.
    RouteBuilder builder = builder_with_factories();
    std::vector<OpticalRouterResult> results{
        route(port_at({0, 0}, 180), port_at({1000, 60}, 0), {end_at({100, 30}, 0), end_at({900, 30}, 0)})};
    ErrorHandler error;
    builder.refine_routes(results, names, error);
    ASSERT_FALSE(error.failed()) << error.message;
    EXPECT_EQ(results[0].sections[0].reference->origin, (IntVec2{100, 60}));
    EXPECT_EQ(results[0].sections[1].reference->origin, (IntVec2{900, 60}));
    EXPECT_EQ(endpoint_link_offset(results[0], false)->lateral, 60);
    EXPECT_EQ(endpoint_link_offset(results[0], true)->lateral, 0);
    // Ends without steps are left alone.
    std::vector<OpticalRouterResult> straight{
        route(port_at({0, 0}, 180), port_at({1000, 0}, 0), {end_at({100, 0}, 0), end_at({900, 0}, 0)})};
    const auto start = straight[0].sections[0].reference;
    builder.refine_routes(straight, names, error);
    EXPECT_EQ(straight[0].sections[0].reference, start);
}

TEST(RouteRefinement, CancellationStopsBetweenRoutesAndBuildsNothing) {
    FineGrid fine;
    // Two routes that each step up by 30 at the start and back down by an S bend, far apart; the
    // poll is asked before each route's polygons are measured and before each route is refined,
    // and turns true (and stays true) before route 1's turn.
    const auto stepped = [](int64_t y) {
        return route(port_at({0, y}, 180), port_at({1000, y}, 0),
                     {end_at({100, y + 30}, 0), placed(s_bend(200, -30), {300, y + 30}, PathEventKind::s_bend),
                      end_at({900, y}, 0)});
    };
    std::vector<OpticalRouterResult> results{stepped(0), stepped(5000)};
    RouteBuilder builder = builder_with_factories();
    int polls = 0;
    builder.cancelled = [&polls] { return ++polls >= 4; };
    ErrorHandler error;
    builder.refine_routes(results, names, error);
    ASSERT_FALSE(error.failed()) << error.message;
    EXPECT_EQ(polls, 4);
    EXPECT_EQ(results[0].sections.size(), 2u);
    EXPECT_EQ(results[1].sections.size(), 3u);
    // Building asks again after the cancelled refinement and leaves the target untouched.
    auto target = component("top");
    builder.add_routes(*target, results, names, error, true);
    ASSERT_FALSE(error.failed()) << error.message;
    EXPECT_TRUE(target->references.empty());
    EXPECT_EQ(results[1].sections.size(), 3u);
}

TEST(RouteRefinement, StopsAtTheFirstErrorOfAProposal) {
    FineGrid fine;
    // Route 0 tries to drop its S bend, route 1 to slide its last run. The straight factory fails
    // on its first call after the cache is filled, while route 0's proposal is measured; no maker
    // is called again once the error stands.
    const auto make_results = [] {
        return std::vector<OpticalRouterResult>{
            route(port_at({0, 0}, 180), port_at({1000, 0}, 0),
                  {end_at({100, 30}, 0), placed(s_bend(200, -30), {300, 30}, PathEventKind::s_bend),
                   end_at({900, 0}, 0)}),
            bend_then_step()};
    };
    RouteBuilder builder = builder_with_factories();
    int calls = 0, calls_after_error = 0, fail_at = -1;
    const RouteStraightFactory straight = builder.straight_factory;
    const RouteSBendFactory s_bend_maker = builder.s_bend_factory;
    builder.straight_factory = [&](const IntVec2& d, const std::shared_ptr<PortSpec>& spec, ErrorHandler& error) {
        if (error.failed()) ++calls_after_error;
        if (++calls == fail_at) {
            error.error("The straight maker failed.");
            return std::shared_ptr<Component>();
        }
        return straight(d, spec, error);
    };
    builder.s_bend_factory = [&](int64_t length, int64_t offset, const std::shared_ptr<PortSpec>& spec,
                                 ErrorHandler& error) {
        if (error.failed()) ++calls_after_error;
        return s_bend_maker(length, offset, spec, error);
    };
    std::vector<OpticalRouterResult> results = make_results();
    ErrorHandler error;
    for (const OpticalRouterResult& r : results) builder.route_collision_polygons(r, names, error);
    ASSERT_FALSE(error.failed()) << error.message;
    fail_at = calls + 1;
    calls = 0;
    builder.refine_routes(results, names, error);
    EXPECT_TRUE(error.failed());
    EXPECT_EQ(error.message, "The straight maker failed.");
    EXPECT_EQ(calls_after_error, 0);
    // Nothing was accepted.
    EXPECT_EQ(results[0].sections.size(), 3u);
    EXPECT_EQ(results[1].sections[1].reference->origin, (IntVec2{500, 0}));
}

TEST(RouteRefinement, AddsCollisionsCountsOnlyNewOnes) {
    FineGrid fine;
    const std::vector<Polygon> obstacle{box(100, 100, 200, 200)};
    const std::vector<Polygon> touching{box(0, 90, 150, 110)}, same_place{box(0, 90, 150, 110), box(0, 0, 10, 10)},
        new_place{box(150, 90, 190, 110)}, apart{box(0, 100, 10, 150)};
    struct Case {
        const std::vector<Polygon>& before;
        const std::vector<Polygon>& after;
        int64_t clearance;
        bool collides;
    };
    const std::vector<Polygon> none;
    const Case cases[] = {
        {touching, same_place, 0, false}, {touching, new_place, 0, true}, {none, touching, 0, true},
        {none, apart, 0, false},          {none, apart, 95, true},        {touching, none, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(adds_collisions(c.before, c.after, obstacle, c.clearance), c.collides);
    }
    EXPECT_FALSE(adds_collisions(none, touching, {}, 0));
}

TEST(RouteRefinement, SpacingComparesOnlyChangedPairs) {
    FineGrid fine;
    RouteBuilder builder = builder_with_factories();
    builder.collision_offset = 50;
    // Two parallel straight nets 60 apart: 20 between their 40-wide waveguides.
    std::vector<OpticalRouterResult> results;
    for (int64_t y : {0, 60}) {
        results.push_back(
            route(port_at({0, y}, 180), port_at({1000, y}, 0), {end_at({100, y}, 0), end_at({900, y}, 0)}));
    }
    ErrorHandler error;
    EXPECT_FALSE(builder.routes_violate_spacing(results, {0, 1}, {}, names, error));
    EXPECT_TRUE(builder.routes_violate_spacing(results, {0, 1}, {1}, names, error));
    EXPECT_FALSE(builder.routes_violate_spacing(results, {1}, {1}, names, error));
    builder.collision_offset = 10;
    EXPECT_FALSE(builder.routes_violate_spacing(results, {0, 1}, {0}, names, error));
    EXPECT_FALSE(error.failed());

    // A route whose new version fails to build counts as colliding.
    std::vector<std::vector<Polygon>> cache(2);
    std::vector<OpticalRouterResult> proposal = copy_route_results(results);
    proposal[1].sections[1].reference->origin = {-900, 60};
    EXPECT_TRUE(builder.routes_collide(results, proposal, {1}, {}, {}, names, cache, error, nullptr));
    EXPECT_TRUE(error.failed());
}

TEST(RouteRefinement, ProposalsLookedUpByRouteAnswerAsAFullList) {
    FineGrid fine;
    // The bend slid right by 50 meets the obstacle; a second route far above stays as it is. The
    // proposal handed over as a list for every route and as a lookup of the changed route alone
    // give the same answer and the same record; a route the lookup has no proposal for is passed
    // over.
    for (const bool blocked : {false, true}) {
        RouteBuilder builder = builder_with_factories();
        if (blocked) builder.obstacles.push_back(box(740, 140, 750, 160));
        std::vector<OpticalRouterResult> results{bend_then_step(), bend_then_step()};
        for (RouteSection& section : results[1].sections) section.reference->origin[1] += 100000;
        results[1].source_port->center[1] += 100000;
        results[1].target_port->center[1] += 100000;
        ErrorHandler error;
        std::vector<std::vector<Polygon>> cache{builder.route_collision_polygons(results[0], names, error),
                                                builder.route_collision_polygons(results[1], names, error)};
        std::vector<OpticalRouterResult> proposal = copy_route_results(results);
        for (const size_t k : {size_t(1), size_t(2)}) proposal[0].sections[k].reference->origin[0] += 50;
        RouteCollisionRecords listed, looked_up;
        const bool from_list =
            builder.routes_collide(results, proposal, {0}, {}, {}, names, cache, error, &listed);
        const OpticalRouterResult* changed = &proposal[0];
        const bool from_lookup = builder.routes_collide(
            results, [&](size_t i) { return i == 0 ? changed : nullptr; }, {0}, {}, {}, names, cache, error,
            &looked_up, nullptr, nullptr, nullptr);
        ASSERT_FALSE(error.failed()) << error.message;
        EXPECT_EQ(from_list, blocked);
        EXPECT_EQ(from_lookup, blocked);
        ASSERT_EQ(listed.size(), 1u);
        ASSERT_EQ(looked_up.size(), 1u);
        EXPECT_EQ(looked_up[0].route, 0u);
        EXPECT_EQ(looked_up[0].bounds, listed[0].bounds);
        EXPECT_EQ(looked_up[0].bounds, bounds_of_all(listed[0].polygons));
        ASSERT_EQ(looked_up[0].polygons.size(), listed[0].polygons.size());
        for (size_t i = 0; i < listed[0].polygons.size(); ++i)
            EXPECT_EQ(looked_up[0].polygons[i].vertices, listed[0].polygons[i].vertices) << i;
        RouteCollisionRecords none;
        EXPECT_FALSE(builder.routes_collide(
            results, [](size_t) -> const OpticalRouterResult* { return nullptr; }, {0}, {}, {}, names, cache, error,
            &none, nullptr, nullptr, nullptr));
        EXPECT_TRUE(none.empty());
    }
}

// The box index answers what a walk over all boxes answers, in index order, through moves that
// leave the first extent, boxes emptied and refilled, and query boxes too large for the grid.
TEST(RouteBoxIndex, FindsWhatAWalkOverAllBoxesFinds) {
    std::mt19937_64 random(107);
    const auto coordinate = [&](int64_t range) { return int64_t(random() % uint64_t(2 * range)) - range; };
    const auto random_box = [&](int64_t range, int64_t size) {
        const int64_t x = coordinate(range), y = coordinate(range);
        return IntBox{{x, y}, {x + int64_t(random() % uint64_t(size)), y + int64_t(random() % uint64_t(size))}};
    };
    std::vector<IntBox> boxes;
    for (int k = 0; k < 300; ++k) boxes.push_back(k % 7 == 0 ? IntBox::empty() : random_box(10000, 3000));
    RouteBoxIndex index(boxes);
    const auto walk = [&](const IntBox& query) {
        std::vector<size_t> found;
        for (size_t i = 0; i < boxes.size(); ++i)
            if (!boxes[i].is_empty() && boxes[i].meets(query)) found.push_back(i);
        return found;
    };
    for (int round = 0; round < 400; ++round) {
        const size_t moved = size_t(random() % boxes.size());
        boxes[moved] = round % 9 == 0 ? IntBox::empty() : random_box(round % 5 == 0 ? 40000 : 10000, 3000);
        index.set_box(moved, boxes[moved]);
        const IntBox query = round % 11 == 0 ? random_box(50000, 100000) : random_box(12000, 2000);
        ASSERT_EQ(index.find(query), walk(query)) << "round " << round;
    }
    EXPECT_TRUE(index.find(IntBox::empty()).empty());
}

TEST(RouteBoxIndex, StartsEmptyAndFilesLaterBoxes) {
    RouteBoxIndex index(std::vector<IntBox>(3, IntBox::empty()));
    EXPECT_TRUE(index.find({{-100, -100}, {100, 100}}).empty());
    index.set_crossings(2, true);
    index.set_box(1, {{0, 0}, {10, 10}});
    index.set_box(2, {{20, 0}, {30, 10}});
    EXPECT_EQ(index.find({{5, 5}, {25, 5}}), (std::vector<size_t>{1, 2}));
    EXPECT_EQ(index.find({{11, 0}, {19, 10}}), std::vector<size_t>{});
    EXPECT_EQ(index.crossing_routes(), std::vector<size_t>{2});
    index.set_crossings(0, true);
    index.set_crossings(2, false);
    EXPECT_EQ(index.crossing_routes(), std::vector<size_t>{0});
}

}  // namespace test_route_refinement
