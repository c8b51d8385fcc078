/*
 * Checks what is measured on optical routes: where they collide with each other and with
 * obstacles, which polygons they contribute on chosen layers, which layer and port spec stand for
 * a route, and how long it is. Small helpers build boxes, paths and components, the tests pass
 * these to the measuring functions, and the results are compared with values that can be worked
 * out by hand. Coordinates are integers in database units, while lengths come back scaled, so a
 * path of 1000000 units measures 10.0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/config.h"
#include "geometry/path.h"
#include "geometry/polygon_boolean.h"
#include "hierarchy/reference.h"
#include "routing/optical/route_measures.h"
#include "routing_test_support.h"

namespace test_route_measures {

using namespace velt;
using namespace routing_test;

namespace {

Polygon box(int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return Polygon({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}); }

// Expects exactly one polygon. The count check does not stop the test, so an empty list has to
// yield a default box here instead of reading element 0.
IntBox bounds_of(const std::vector<Polygon>& polygons) {
    EXPECT_EQ(polygons.size(), 1u);
    return polygons.empty() ? IntBox{} : bounds_of_points(polygons[0].vertices);
}

// A path of `width` from `start` through the given points (database units).
std::shared_ptr<Path> path(IntVec2 start, std::vector<IntVec2> points, int64_t width = 50000) {
    auto p = std::make_shared<Path>(start, width, 0, RealVec2{0, 0}, false, false, false);
    ErrorHandler error;
    // The points are absolute positions, not steps: from x = 2500000 to the point 1000000 is a
    // piece of length 15. One error handler spans the whole loop and is checked after it.
    for (const IntVec2& q : points) p->segment_to(q[0], q[1], false, false, 0, 0, nullptr, -1.0, nullptr, error);
    EXPECT_FALSE(error.failed()) << error.message;
    return p;
}

// Paths given for the same layer are appended to that layer's list in the order given, so one
// layer can hold several spines.
std::shared_ptr<Component> with_paths(std::vector<std::pair<Layer, std::shared_ptr<Path>>> paths) {
    auto c = component("route");
    for (auto& [layer, p] : paths) c->structures[layer].push_back(p);
    return c;
}

}  // namespace

TEST(RouteMeasures, CollisionsOfRoutesAndObstacles) {
    FineGrid fine;
    // Route a covers y from 0 to 10, b overlaps it by 2, and far starts 5 above it.
    const std::vector<Polygon> a{box(0, 0, 100, 10)}, b{box(0, 8, 100, 20)}, far{box(0, 15, 100, 25)};
    {
        auto [with_obstacles, between] = find_route_collisions({a}, {}, 0);
        EXPECT_TRUE(with_obstacles.empty());
        EXPECT_TRUE(between.empty());
    }
    {
        // A sliver of overlap at clearance 0.
        auto [with_obstacles, between] = find_route_collisions({a, b}, {}, 0);
        EXPECT_TRUE(with_obstacles.empty());
        EXPECT_EQ(bounds_of(between), (IntBox{{0, 8}, {100, 10}}));
    }
    {
        // Apart by 5, clearance 10: the region lies on the earlier route, whichever that is.
        EXPECT_EQ(bounds_of(find_route_collisions({a, far}, {}, 10).second), (IntBox{{0, 5}, {100, 10}}));
        EXPECT_EQ(bounds_of(find_route_collisions({far, a}, {}, 10).second), (IntBox{{0, 15}, {100, 20}}));
    }
    {
        // Obstacles: one inside the clearance, one whose box only touches the grown route.
        auto [with_obstacles, between] =
            find_route_collisions({a, {}}, {box(105, 0, 120, 10), box(110, 20, 130, 30)}, 10);
        // Route a grown by 10 ends at x = 110 and y = 20, so the first obstacle is cut to x from
        // 105 to 110. The second meets the grown route only at the corner (110, 20) and must add
        // no polygon. The empty second route collides with nothing.
        EXPECT_EQ(bounds_of(with_obstacles), (IntBox{{105, 0}, {110, 10}}));
        EXPECT_TRUE(between.empty());
    }
    {
        // Mitred growth keeps the corners square.
        auto [with_obstacles, between] = find_route_collisions({a}, {box(105, 15, 200, 200)}, 10);
        // The grown corner lies at (110, 20), which leaves a full 5 by 5 square. A rounded corner
        // of radius 10 around (100, 10) would stop short of 109 in x at y = 15.
        EXPECT_EQ(bounds_of(with_obstacles), (IntBox{{105, 15}, {110, 20}}));
    }
}

TEST(RouteMeasures, CollisionPolygonsByLayer) {
    FineGrid fine;
    auto leaf = component("leaf");
    add_polygon(*leaf, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {1, 0});
    add_polygon(*leaf, {{0, 0}, {20, 0}, {20, 20}, {0, 20}}, {2, 0});
    auto top = component("top");
    auto reference = std::make_shared<Reference>(leaf);
    reference->origin = {100, 0};
    top->references.push_back(reference);
    ErrorHandler error;
    // An empty layer list selects every layer, so both squares of the referenced leaf are found.
    EXPECT_EQ(collision_polygons(*top, {}, error).size(), 2u);
    const std::vector<Polygon> layer2 = collision_polygons(*top, {{2, 0}}, error);
    // The square is returned in the coordinates of top, moved by the reference's origin.
    EXPECT_EQ(bounds_of(layer2), (IntBox{{100, 0}, {120, 20}}));
    // A requested layer without polygons, here {3, 0}, adds nothing and is no error.
    EXPECT_EQ(reference_collision_polygons(*reference, {{1, 0}, {3, 0}}, error).size(), 1u);
    EXPECT_FALSE(error.failed());
}

TEST(RouteMeasures, CenterLayerAndRouteSpec) {
    auto core_slab = std::make_shared<PortSpec>();
    core_slab->path_profiles["core"] = {500, 0, {1, 0}};
    core_slab->path_profiles["slab"] = {3000, 0, {2, 0}};
    EXPECT_EQ(port_spec_center_layer(core_slab), (Layer{1, 0}));
    auto rails = std::make_shared<PortSpec>();
    rails->path_profiles["a"] = {500, -1000, {3, 0}};
    rails->path_profiles["b"] = {500, 1000, {2, 0}};
    // Both rails have the same width and lie equally far from the centre. The lower layer is
    // expected, although its profile name sorts second.
    EXPECT_EQ(port_spec_center_layer(rails), (Layer{2, 0}));
    EXPECT_FALSE(port_spec_center_layer(std::make_shared<PortSpec>()));
    EXPECT_FALSE(port_spec_center_layer(nullptr));

    auto c = component("route");
    add_port(*c, "P0", {0, 0}, 0);
    add_port(*c, "P1", {100, 0}, 180);
    EXPECT_EQ(route_port_spec(*c), c->ports["P0"]->spec);
    add_port(*c, "P2", {200, 0}, 180);
    // With a third port the component no longer has just two ends, and no spec is returned.
    EXPECT_FALSE(route_port_spec(*c));
}

TEST(RouteMeasures, LengthCountsEachSpineOnce) {
    const Layer core{1, 0}, slab{2, 0};
    ErrorHandler error;
    // Two widths over one spine of 10.
    auto two_widths =
        with_paths({{core, path({0, 0}, {{1000000, 0}}, 50000)}, {core, path({0, 0}, {{1000000, 0}}, 300000)}});
    EXPECT_DOUBLE_EQ(route_length(*two_widths, true, core, error), 10.0);
    // Pieces of 10 and 15 end to end, one of them drawn backwards; a longer slab layer wins
    // without a layer.
    auto pieces = with_paths({{core, path({0, 0}, {{1000000, 0}})},
                              {core, path({2500000, 0}, {{1000000, 0}})},
                              {slab, path({0, 0}, {{3000000, 0}})}});
    // The drawing direction does not matter: 10 plus 15 gives 25. The slab path is left out
    // because a layer is asked for.
    EXPECT_DOUBLE_EQ(route_length(*pieces, true, core, error), 25.0);
    // With the flag false the layer argument does not select anything: core totals 25 and slab 30,
    // and the larger total is returned.
    EXPECT_DOUBLE_EQ(route_length(*pieces, false, {}, error), 30.0);
    EXPECT_DOUBLE_EQ(route_length(*pieces, true, {7, 0}, error), 0.0);
    // Same ends, lengths 10 and 12 (a detour): one spine of mean 11.
    auto arched = with_paths({{core, path({0, 0}, {{1000000, 0}})},
                              {core, path({0, 0}, {{0, 100000}, {1000000, 100000}, {1000000, 0}})}});
    // The detour runs 1 up, 10 along and 1 down. Spines with the same two ends are averaged, not
    // added, so 10 and 12 give 11.
    EXPECT_DOUBLE_EQ(route_length(*arched, true, core, error), 11.0);
    EXPECT_FALSE(error.failed());

    // Through references: each placed piece counts.
    auto leaf = with_paths({{core, path({0, 0}, {{1000000, 0}})}});
    auto top = component("top");
    for (int64_t x : {0, 1000000}) {
        auto reference = std::make_shared<Reference>(leaf);
        reference->origin = {x, 0};
        top->references.push_back(reference);
    }
    // Both references share one leaf, but their placed spines have different ends, so they add up
    // instead of merging as one.
    EXPECT_DOUBLE_EQ(route_length(*top, true, core, error), 20.0);
}

TEST(RouteMeasures, LengthGroupsSpinesOnTheGlobalGrid) {
    const Layer core{1, 0};
    ErrorHandler error;
    auto near = with_paths({{core, path({0, 0}, {{1000120, 0}})}, {core, path({0, 0}, {{1000140, 0}})}});
    // Each path is first measured alone, so the expected values below come from the same function.
    const double a = route_length(*with_paths({{core, path({0, 0}, {{1000120, 0}})}}), true, core, error);
    const double b = route_length(*with_paths({{core, path({0, 0}, {{1000140, 0}})}}), true, core, error);
    const double c = route_length(*with_paths({{core, path({0, 0}, {{1000150, 0}})}}), true, core, error);
    // Ends 20 units apart fall into one group and give the mean, while the pair below, 30 units
    // apart, stays separate and gives the sum.
    EXPECT_NEAR(route_length(*near, true, core, error), (a + b) / 2, 1e-12);
    auto apart = with_paths({{core, path({0, 0}, {{1000120, 0}})}, {core, path({0, 0}, {{1000150, 0}})}});
    EXPECT_NEAR(route_length(*apart, true, core, error), a + c, 1e-12);
    EXPECT_FALSE(error.failed());
}

}  // namespace test_route_measures
