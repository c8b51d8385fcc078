/*
 * Builds small routes out of straights, bends and S-bends and checks the splice-matching code on
 * them, from reading a route's geometry up to matching the path lengths of a group. The helpers
 * set the shared conventions: sizes are given in user units and scaled to integer coordinates, and
 * a port's direction points into its own cell. The walk from a route's start port to its end port
 * comes first, because the polyline, splice-site and bend-count checks rest on it. The U-shift and
 * driver tests supply lambdas for measuring, rerouting or cancelling, so their expected numbers
 * can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "geometry/rectangle.h"
#include "hierarchy/component.h"
#include "hierarchy/model_test_doubles.h"
#include "hierarchy/reference.h"
#include "routing/matching/splice_matching.h"
#include "technology/port_spec.h"
#include "technology/technology.h"

namespace test_geometric_matching {

using namespace velt;

namespace {

constexpr int64_t um = 100000;

std::shared_ptr<PortSpec> cell_spec() {
    auto s = std::make_shared<PortSpec>();
    // In integer steps, so 0.5 user units, the same as the height of the rectangle that straight()
    // draws.
    s->width = 50000;
    return s;
}

std::shared_ptr<Component> cell(const std::string& name) {
    return std::make_shared<Component>(name, std::make_shared<Technology>());
}

void port(Component& c, const std::string& name, double x, double y, double direction) {
    c.ports[name] = std::make_shared<Port>(IntVec2{std::llround(x * um), std::llround(y * um)}, direction,
                                           cell_spec(), false, false, 0);
}

// A straight of `length` along +x from (0, 0), with a rectangle as its body.
std::shared_ptr<Component> straight(double length) {
    auto c = cell("straight");
    // Both directions point into the cell: 0 at the left end, 180 at the right end. bend() follows
    // the same rule, so its upper port has 270, downwards into the turn.
    port(*c, "P0", 0, 0, 0);
    port(*c, "P1", length, 0, 180);
    // The body matters to the spacing and conflict tests: it reaches 0.25 units to either side of
    // the center line, so two parallel straights touch when their centers are 0.5 apart.
    c->structures[{1, 0}].push_back(
        std::make_shared<Rectangle>(IntBox{{0, -25000}, {std::llround(length * um), 25000}}, 0.0));
    return c;
}

// A left turn of radius r: entered at (0, 0) along +x, left at (r, r) along +y.
std::shared_ptr<Component> bend(double r) {
    auto c = cell("bend");
    port(*c, "P0", 0, 0, 0);
    port(*c, "P1", r, r, 270);
    return c;
}

// An S-bend entered at (0, 0) along +x, left at (length, offset) along +x.
std::shared_ptr<Component> s_bend(double length, double offset) {
    auto c = cell("s_bend");
    port(*c, "P0", 0, 0, 0);
    port(*c, "P1", length, offset, 180);
    return c;
}

// Adds a part to the end of the route's reference list and returns the new reference. The part is
// shared, not copied, so later changes to it show in every placement. Rotation is in degrees,
// counter-clockwise about the part's own origin: straight(90) at (110, 10) turned by 90 has its P1
// at (110, 100).
std::shared_ptr<Reference> place(Component& route, const std::shared_ptr<Component>& part, double x, double y,
                                 double rotation = 0) {
    auto reference = std::make_shared<Reference>(part);
    reference->origin = {std::llround(x * um), std::llround(y * um)};
    reference->rotation = rotation;
    route.references.push_back(reference);
    return reference;
}

// Makes a route with end ports but no cells. The end direction stays 180 even where the last cell
// arrives from below, as in l_route(), and the chain is still expected to close there.
std::shared_ptr<Component> route_between(double x0, double y0, double x1, double y1) {
    auto route = cell("route");
    port(*route, "P0", x0, y0, 0);
    port(*route, "P1", x1, y1, 180);
    return route;
}

// Straight 100 along x, a left bend of radius 10, straight 90 up: (0,0) -> (110,100).
std::shared_ptr<Component> l_route() {
    auto route = route_between(0, 0, 110, 100);
    place(*route, straight(100), 0, 0);
    place(*route, bend(10), 100, 0);
    place(*route, straight(90), 110, 10, 90);
    return route;
}

// Reduces a chain to the x of its entry ports in user units, enough to check the order in which
// the cells were walked.
std::vector<double> leg_starts_x(const std::vector<RouteLeg>& legs) {
    std::vector<double> xs;
    for (const RouteLeg& leg : legs) xs.push_back(double(leg.entry->center[0]) / um);
    return xs;
}

}  // namespace

TEST(RouteLegs, ChainFollowsPortsFromStartToEnd) {
    // Cells listed out of order, one placed backwards: the walk still follows the route.
    auto route = route_between(0, 0, 110, 100);
    // Turned by 270, its P1 falls at (110, 100 - 90) = (110, 10), where the bend ends. The walk
    // therefore has to enter this cell by P1 and leave it by P0.
    place(*route, straight(90), 110, 100, 270);  // its P0 sits at the route's end
    place(*route, straight(100), 0, 0);
    place(*route, bend(10), 100, 0);
    std::vector<RouteLeg> legs;
    ASSERT_TRUE(route_leg_measurement(*route, legs));
    EXPECT_EQ(leg_starts_x(legs), (std::vector<double>{0, 100, 110}));
    // The exit is the far port in walking order, here the cell's P0, given in the route's
    // coordinates.
    EXPECT_EQ(legs[2].exit->center, (IntVec2{110 * um, 100 * um}));

    // A three-port cell, or a 3D port, breaks the chain and everything built on it.
    auto three = straight(10);
    // The third port leaves no single way through the cell, although P0 and P1 alone would span
    // the route exactly.
    port(*three, "P2", 5, 5, 90);
    auto broken = route_between(0, 0, 10, 0);
    place(*broken, three, 0, 0);
    EXPECT_FALSE(route_leg_measurement(*broken, legs));
    // Holds one point beforehand to show that a failed recovery leaves the caller's polyline as it
    // was.
    Polyline polyline{{1, 1}};
    EXPECT_FALSE(recover_route_polyline(*broken, polyline));
    EXPECT_EQ(polyline.size(), 1u);
    EXPECT_EQ(count_route_bends(*broken), 0);
    EXPECT_FALSE(find_splice_site(*broken, 0, 0).found);

    // No references: only a route whose ends coincide.
    EXPECT_TRUE(route_leg_measurement(*route_between(3, 3, 3, 3), legs));
    EXPECT_FALSE(route_leg_measurement(*route_between(3, 3, 4, 3), legs));
}

// When several cells fit the same point, list order decides, which keeps the chain repeatable. The
// distance at which two ports count as joined grows with the coordinates.
TEST(RouteLegs, EarlierCellWinsAndMatchIsRelative) {
    // Two cells start at the route's start: the earlier in the list is taken first.
    auto route = route_between(0, 0, 0, 0);
    place(*route, straight(10), 0, 0);
    place(*route, straight(10), 0, 0);
    std::vector<RouteLeg> legs;
    ASSERT_TRUE(route_leg_measurement(*route, legs));
    EXPECT_EQ(legs[0].cell, route->references[0]);
    EXPECT_EQ(legs[1].cell, route->references[1]);

    struct Case {
        double gap;
        bool joins;
    };
    // Only the joint at the route's start has a gap, since the far end moves along with the cell.
    // At x = 20000 a gap of 0.19 joins and 0.21 does not, which puts the limit near 0.2, or 1e-5
    // of the coordinate.
    for (Case c : {Case{0.19, true}, Case{0.21, false}}) {
        auto far = route_between(20000, 0, 20000 + 10 + c.gap, 0);
        place(*far, straight(10), 20000 + c.gap, 0);
        EXPECT_EQ(route_leg_measurement(*far, legs), c.joins) << c.gap;
    }
    // The same kind of gap close to the origin: 0.01 is far less than the 0.19 accepted above, yet
    // it does not join, so a fixed allowance would fail here.
    auto near_origin = route_between(0, 0, 10.01, 0);
    place(*near_origin, straight(10), 0.01, 0);
    EXPECT_FALSE(route_leg_measurement(*near_origin, legs));
}

TEST(RoutePolyline, CornersJogsAndRadius) {
    Polyline polyline;
    ASSERT_TRUE(recover_route_polyline(*l_route(), polyline));
    // The bend is replaced by its sharp corner, where the line along y = 0 meets the line along x
    // = 110. The joints at (100, 0) and (110, 10) lie on those lines and leave no points.
    EXPECT_EQ(polyline, (Polyline{{0, 0}, {110, 0}, {110, 100}}));
    EXPECT_DOUBLE_EQ(route_bend_radius(*l_route(), 0), 10);
    // A second argument other than 0 takes precedence over the radius measured from the route's
    // bends.
    EXPECT_DOUBLE_EQ(route_bend_radius(*l_route(), 4), 4);

    auto jog = route_between(0, 0, 20, 4);
    place(*jog, s_bend(10, 4), 0, 0);
    place(*jog, straight(10), 10, 4);
    ASSERT_TRUE(recover_route_polyline(*jog, polyline));
    // The S-bend becomes a square step halfway along its length, at x = 10 / 2 = 5. The joint at
    // (10, 4) is dropped because the line runs straight on to (20, 4).
    EXPECT_EQ(polyline, (Polyline{{0, 0}, {5, 0}, {5, 4}, {20, 4}}));
    EXPECT_DOUBLE_EQ(route_bend_radius(*jog, 0), 10);  // an S-bend is no turn

    auto plain = route_between(0, 0, 30, 0);
    place(*plain, straight(30), 0, 0);
    ASSERT_TRUE(recover_route_polyline(*plain, polyline));
    EXPECT_EQ(polyline, (Polyline{{0, 0}, {30, 0}}));
}

TEST(SpliceSites, LongestLegWithPadsAndEarlierOnTies) {
    auto route = route_between(0, 0, 110, 100);
    place(*route, straight(100), 0, 0);
    place(*route, bend(10), 100, 0);
    place(*route, straight(90), 110, 10, 90);
    // The leg needs the minimum plus a pad at both ends: 20 + 2 * 12 = 44. Both straights have
    // that, and the longer one, 100 against 90, is chosen.
    SpliceSite site = find_splice_site(*route, 20, 12);
    ASSERT_TRUE(site.found);
    EXPECT_EQ(site.index, 0u);
    EXPECT_EQ(site.axis, 0u);
    EXPECT_DOUBLE_EQ(site.length, 100);
    EXPECT_EQ(site.cell, route->references[0]);

    // Exactly minimum + 2 pad qualifies in the first pass; the second pass pads by 2 only.
    EXPECT_TRUE(find_splice_site(*route, 76, 12).found);
    // The first pass would need 90 + 24 = 114 and finds nothing; the second needs 90 + 2 * 2 = 94,
    // which fits into 100. A minimum of 97 needs 101 even then, so it fails.
    site = find_splice_site(*route, 90, 12);
    ASSERT_TRUE(site.found);
    EXPECT_DOUBLE_EQ(site.length, 100);
    EXPECT_FALSE(find_splice_site(*route, 97, 12).found);

    auto equal = route_between(0, 0, 50, 0);
    place(*equal, straight(25), 0, 0);
    place(*equal, straight(25), 25, 0);
    site = find_splice_site(*equal, 1, 1);
    ASSERT_TRUE(site.found);
    EXPECT_EQ(site.index, 0u);

    // Runs: (9, 3) runs along x, (9, 3.1) is no run; a vertical run records its ends.
    std::vector<StraightRun> runs = polyline_straight_runs({{0, 0}, {9, 3}, {18, 6.1}, {18, 1}});
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].index, 0u);
    EXPECT_EQ(runs[1].index, 2u);
    EXPECT_EQ(runs[1].axis, 1u);
    // The run goes down from 6.1 to 1, but its ends are stored in ascending order, whichever way
    // it is walked.
    EXPECT_DOUBLE_EQ(runs[1].lo, 1);
    EXPECT_DOUBLE_EQ(runs[1].hi, 6.1);
}

TEST(Splices, BuildAndRemoveRestoreTheCells) {
    SpliceEntry entry;
    entry.route = l_route();
    entry.radius = 10;
    entry.site = find_splice_site(*entry.route, 20, 12);
    const auto before = entry.route->references;
    // When the builder yields no component the splice fails, and the route must keep the very same
    // references in the same order.
    EXPECT_FALSE(build_splice(entry, [](const Port&, const Port&, double) { return nullptr; }));
    EXPECT_EQ(entry.route->references, before);

    std::vector<Port> seen;
    double radius = 0;
    // The lambda records what it is handed: the two ports that the splice has to connect and the
    // entry's bend radius.
    ASSERT_TRUE(build_splice(entry, [&](const Port& a, const Port& b, double r) {
        seen = {a, b};
        radius = r;
        return straight(100);
    }));
    // These directions are the reverse of the replaced straight's own, 0 and 180, so they point
    // away from the gap into the neighbouring cells.
    EXPECT_DOUBLE_EQ(seen[0].input_direction, 180);
    EXPECT_DOUBLE_EQ(seen[1].input_direction, 0);
    EXPECT_TRUE(seen[0].extended);
    EXPECT_EQ(seen[1].center, (IntVec2{100 * um, 0}));
    EXPECT_DOUBLE_EQ(radius, 10);
    // The replaced cell is gone and the splice is appended: 3 - 1 + 1 = 3 references.
    ASSERT_EQ(entry.route->references.size(), 3u);
    EXPECT_EQ(entry.route->references.back()->component, entry.splice);

    remove_splice(entry);
    EXPECT_FALSE(entry.splice);
    // The cell taken out returns at the end of the list, not at its old place. The set of cells is
    // restored but their order is not, so an index noted before the splice may now name another
    // cell.
    const std::vector<std::shared_ptr<Reference>> expected{before[1], before[2], before[0]};
    EXPECT_EQ(entry.route->references, expected);
}

TEST(BendCensus, InventoryAndCount) {
    auto two = route_between(0, 0, 100, 20);
    place(*two, straight(100), 0, 0);
    place(*two, bend(5), 100, 0);
    // This leg and the bend after it close the route: up from (105, 5) to (105, 15), then a left
    // turn that ends at (100, 20).
    place(*two, straight(10), 105, 5, 90);
    place(*two, bend(5), 105, 15, 90);
    EXPECT_EQ(bend_inventory(*l_route()), (BendInventory{{"bend90_r10", 1}}));
    EXPECT_EQ(count_route_bends(*l_route()), 1);
    EXPECT_EQ(bend_inventory(*two), (BendInventory{{"bend90_r5", 2}}));
    EXPECT_EQ(count_route_bends(*two), 2);

    auto jog = route_between(0, 0, 30, 2.5);
    place(*jog, s_bend(30, 2.5), 0, 0);
    // The key of an S-bend carries its sideways offset, here 2.5, where the key of a turn carries
    // the radius. It is listed in the inventory but adds nothing to the count.
    EXPECT_EQ(bend_inventory(*jog), (BendInventory{{"s_bend_dy2.5", 1}}));
    EXPECT_EQ(count_route_bends(*jog), 0);

    // A broken chain counts nothing, but its two-port bends are still listed.
    auto three = straight(10);
    port(*three, "P2", 5, 5, 90);
    place(*two, three, 500, 500);
    EXPECT_EQ(count_route_bends(*two), 0);
    EXPECT_EQ(bend_inventory(*two), (BendInventory{{"bend90_r5", 2}}));
}

TEST(BendCensus, ParametricSubRoutes) {
    // A sub-route made by a parametric function: a bend, then a straight up.
    auto sub = route_between(0, 0, 10, 20);
    // With 270 the exit points back down into the sub-route, as in bend(). Seen as one cell it
    // then enters along x and leaves along y, which makes it a turn of its own.
    sub->ports["P1"]->input_direction = 270;
    place(*sub, bend(10), 0, 0);
    place(*sub, straight(10), 10, 10, 90);
    sub->parametric_data = std::make_shared<hierarchy_test::TaggedData>("route");
    auto route = route_between(0, 0, 10, 20);
    place(*route, sub, 0, 0);
    // The count adds the sub-route's own turn to its inner bends; the inventory lists the inner.
    EXPECT_EQ(count_route_bends(*route), 2);
    EXPECT_EQ(bend_inventory(*route), (BendInventory{{"bend90_r10", 1}}));
    sub->parametric_data = std::make_shared<hierarchy_test::TaggedData>("");
    EXPECT_EQ(count_route_bends(*route), 1);
    EXPECT_EQ(bend_inventory(*route), (BendInventory{{"bend90_r10", 1}}));  // the cell itself turns

    // A sub-route that places itself is walked once.
    sub->parametric_data = std::make_shared<hierarchy_test::TaggedData>("route");
    place(*sub, sub, 0, 0);
    EXPECT_EQ(bend_inventory(*route), (BendInventory{{"bend90_r10", 1}}));
    sub->references.clear();  // break the cycle so the components are freed
}

TEST(ObstacleBoxes, OwnCoordinatesAndRoutesLeftOut) {
    ErrorHandler error;
    auto device = cell("device");
    device->structures[{1, 0}].push_back(std::make_shared<Rectangle>(IntBox{{0, 0}, {10 * um, 5 * um}}, 0.0));
    auto holder = cell("holder");
    place(*holder, device, 40, 0);
    // No own structures: the box over the placed contents.
    std::vector<RealBox> boxes = component_obstacle_boxes(*holder, error);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_DOUBLE_EQ(boxes[0].min[0], 40);

    auto route = l_route();
    auto wrapped = cell("wrapped");
    place(*wrapped, route, 0, 0);
    auto container = cell("top");
    place(*container, device, 100, 0);
    place(*container, route, 0, 0);
    place(*container, wrapped, 0, 0);
    // Of the three references only the device gives a box. The route is left out directly, and the
    // wrapper holds nothing but that route, so it adds no box either.
    boxes = reference_obstacle_boxes(*container, {route}, error);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_DOUBLE_EQ(boxes[0].min[0], 0);  // the device's own coordinates, not shifted by 100
    EXPECT_DOUBLE_EQ(boxes[0].max[0], 10);
    EXPECT_FALSE(error.failed());
}

// Two boxes that merely share an edge do not overlap, so neighbours may abut. For a polyline,
// reaching the border already counts as a touch, even in a single corner point.
TEST(BoxTests, OverlapIsStrictTouchIsClosed) {
    const RealBox box{{0, 0}, {10, 10}};
    EXPECT_FALSE(box_overlaps_any(box, {RealBox{{10, 0}, {20, 10}}}));
    EXPECT_TRUE(box_overlaps_any(box, {RealBox{{9.9, 0}, {20, 10}}}));
    EXPECT_FALSE(box_overlaps_any(box, {}));
    EXPECT_TRUE(polyline_touches_box({{10, 20}, {10, 10}}, box));
    EXPECT_FALSE(polyline_touches_box({{10.1, 20}, {10.1, -5}}, box));
    // One point makes no segment, so there is nothing to test, although the point lies inside the
    // box.
    EXPECT_FALSE(polyline_touches_box({{5, 5}}, box));
}

TEST(TrialShapes, WaypointsSnapAndBump) {
    const Config saved = config;
    // The grid is in integer steps: 100 steps are 0.001 user units, so 0.0014 snaps down to 0.001
    // and 0.0016 up to 0.002. The config is global, hence the saved copy that is put back at the
    // end.
    config.grid = 100;
    const Polyline waypoints = route_waypoints({{0, 0}, {50, 0}, {50, 10}, {100, 10}}, 20);
    // The two segments of length 50 give their midpoints, x = 25 and x = 75. The one between them
    // is only 10 long, below the 20 passed in, and gives no waypoint.
    ASSERT_EQ(waypoints.size(), 2u);
    EXPECT_NEAR(waypoints[0][0], 25, 1e-9);
    EXPECT_NEAR(waypoints[1][0], 75, 1e-9);
    EXPECT_NEAR(waypoints[1][1], 10, 1e-9);
    const Polyline snapped = snap_to_grid({{0.0014, 0.0016}});
    EXPECT_NEAR(snapped[0][0], 0.001, 1e-12);
    EXPECT_NEAR(snapped[0][1], 0.002, 1e-12);
    EXPECT_TRUE(route_waypoints({{0, 0}}, 1).empty());

    const Polyline bump = bump_polyline({0, 0}, {200, 0}, 0, 100, 60, 7);
    ASSERT_EQ(bump.size(), 6u);
    EXPECT_EQ(bump[1], (RealVec2{58, 0}));
    // The flat top lies 7 off the line and is centered on 100, from 92 to 108. The foot at 58
    // mirrors to 142, and the last point is halfway from there to the end: (142 + 200) / 2 = 171.
    EXPECT_EQ(bump[2], (RealVec2{92, 7}));
    EXPECT_EQ(bump[3], (RealVec2{108, 7}));
    EXPECT_EQ(bump[5], (RealVec2{171, 0}));
    config = saved;
}

// Trials stand for costly rebuilds, so the table bounds the number of calls as well as the result.
// The later parts record the trial values to check how steps are folded, clamped and skipped.
TEST(TargetSearch, TrialCountsAndSteps) {
    struct Case {
        const char* name;
        std::function<double(double)> f;
        double target, x0, x1, step;
        int max_calls;
        double expected;  // NaN: no check of the result
    };
    const double none = std::nan("");
    const Case cases[] = {
        {"reached at x0", [](double x) { return 2 * x; }, 10, 5, 9, 0.001, 1, 5},
        {"linear", [](double x) { return 2 * x + 1; }, 21, 3, 4, 0.001, 3, 10},
        {"flat", [](double) { return 7.0; }, 10, 3, 4, 0.5, 2 + 4 + 1, none},
        {"never", [](double x) { return std::sin(x) * 1e-3; }, 10, 3, 4, 0.5, 36, none},
    };
    for (const Case& c : cases) {
        int calls = 0;
        double out = 0;
        const double x = search_target([&](double v) { ++calls; return c.f(v); }, out, c.target, c.x0, c.x1, 1e-6,
                                       c.step);
        EXPECT_LE(calls, c.max_calls) << c.name;
        if (!std::isnan(c.expected)) {
            EXPECT_NEAR(x, c.expected, 1e-6) << c.name;
        }
    }
    // Steps fold to positive and clamp into [0.1, 1000]; probes at or below 0 are skipped.
    std::vector<double> trials;
    double out = 0;
    // The function jumps from 0 to 1e6 at 1, so no trial can meet the target of 10 and the search
    // has to run through its fallbacks.
    search_target([&](double v) { trials.push_back(v); return v < 1 ? 0.0 : 1e6; }, out, 10, 0.5, 2, 0, 0.001);
    for (double v : trials) EXPECT_GT(v, 0);
    trials.clear();
    // The slope is -1, so the secant step from 2 leads to -1e9. Folding makes it 1e9 and the clamp
    // then cuts it to 1000.
    search_target([&](double v) { trials.push_back(v); return -v; }, out, 1e9, 1, 2, 0, 0.001);
    ASSERT_GE(trials.size(), 3u);
    EXPECT_DOUBLE_EQ(trials[2], 1000);
    trials.clear();
    search_target([&](double v) { trials.push_back(v); return v; }, out, 0.05, 1, 2, 0, 0.001);
    EXPECT_DOUBLE_EQ(trials[2], 0.1);
    // A secant step to -5 is folded to 5, not clamped to 0.1.
    trials.clear();
    search_target([&](double v) { trials.push_back(v); return v; }, out, -5, 1, 2, 0, 0.001);
    ASSERT_GE(trials.size(), 3u);
    EXPECT_DOUBLE_EQ(trials[2], 5);
    // Flat from best 0.0015: the probe at -0.0005 is skipped, then the best is tried again.
    trials.clear();
    search_target([&](double v) { trials.push_back(v); return 7.0; }, out, 10, 0.0015, 0.002, 0, 0.001);
    // Two starting trials, the probes 0.0005, 0.0025 and 0.0035, and the return to the best make
    // six. The probes are not clamped to 0.1 as secant steps are.
    ASSERT_EQ(trials.size(), 6u);
    EXPECT_DOUBLE_EQ(trials[2], 0.0005);
    EXPECT_DOUBLE_EQ(trials[5], 0.0015);
}

// The variable shift stands in for the built route: reroute sets it from the waypoints, measure
// reads it, and restore sets it back to 0. It has to be 0 before a new call, or the route would
// start out already lengthened.
TEST(UShift, EstimateSweptBoxAndRestore) {
    // A U whose crossbar runs along x at y = 20, its legs going up from y = 0.
    SpliceContext context;
    context.tolerance = 0.01;
    double shift = 0;
    int restores = 0, trials = 0;
    context.measure = [&](const std::shared_ptr<Component>&) { return 90 + 2 * shift; };
    context.reroute = [&](const std::shared_ptr<Component>&, const Polyline& points) {
        ++trials;
        shift = points[1][1] - 20;  // the crossbar's midpoint
        return true;
    };
    context.restore = [&](uint64_t) {
        ++restores;
        shift = 0;
        return true;
    };
    SpliceEntry entry;
    entry.route = cell("u");
    entry.target = 100;
    entry.polyline = {{0, 0}, {0, 20}, {40, 20}, {40, 0}};
    ASSERT_TRUE(u_shift(entry, {}, {}, context));
    // Moving the crossbar by d lengthens both legs by d. The route measures 90 and needs 100, so d
    // = 10 / 2 = 5, and the first trial at y = 25 already meets the target.
    EXPECT_EQ(trials, 1);
    EXPECT_EQ(entry.polyline[1], (RealVec2{0, 25}));

    // An obstacle touching the swept box (up to 30) only along an edge passes; a crossing
    // polyline of another route does not, and nothing is rebuilt or restored for it.
    shift = 0;
    entry.polyline = {{0, 0}, {0, 20}, {40, 20}, {40, 0}};
    EXPECT_TRUE(u_shift(entry, {RealBox{{-10, 30}, {50, 40}}}, {}, context));
    shift = 0;
    trials = 0;
    entry.polyline = {{0, 0}, {0, 20}, {40, 20}, {40, 0}};
    // The line at y = 28 lies beyond the crossbar's final 25 but within the swept box up to 30.
    // The whole box must be free, and this is checked before the first reroute.
    EXPECT_FALSE(u_shift(entry, {}, {{{-20, 28}, {60, 28}}}, context));
    EXPECT_EQ(trials, 0);
    EXPECT_EQ(restores, 0);

    // Unequal legs have no U; a missed search restores the route.
    entry.polyline = {{0, 0}, {0, 20}, {40, 20}, {40, 1}};
    EXPECT_FALSE(u_shift(entry, {}, {}, context));
    // A constant length means that no shift can reach 100, so the search runs out after it has
    // rerouted the cell, and one restore is due.
    context.measure = [](const std::shared_ptr<Component>&) { return 0.0; };
    entry.polyline = {{0, 0}, {0, 20}, {40, 20}, {40, 0}};
    EXPECT_FALSE(u_shift(entry, {}, {}, context));
    EXPECT_EQ(restores, 1);
}

// An empty group counts as matched, and a group already within tolerance is left alone. If one
// route cannot be matched, the whole group is given up.
TEST(MatchingDriver, ReportsWithoutChanges) {
    SpliceContext context;
    ErrorHandler error;
    context.tolerance = 0.01;
    SpliceReport report = match_path_lengths(context, error);
    EXPECT_TRUE(report.handled);
    EXPECT_EQ(report.notes, "ok");
    EXPECT_TRUE(report.changed.empty());

    // Lengths from the polyline: route 0 measures 210, route 1 measures 100.
    context.measure = [](const std::shared_ptr<Component>& route) {
        Polyline polyline;
        recover_route_polyline(*route, polyline);
        double length = 0;
        for (size_t i = 1; i < polyline.size(); ++i) length += norm(polyline[i] - polyline[i - 1]);
        return length;
    };
    auto plain = route_between(0, 200, 100, 200);
    place(*plain, straight(100), 0, 200);
    context.routes = {l_route(), plain};
    context.targets = {210, 100};
    report = match_path_lengths(context, error);
    EXPECT_TRUE(report.handled);
    EXPECT_EQ(report.notes, "ok");
    EXPECT_EQ(report.changed, (std::vector<bool>{false, false}));

    // Route 0 is already longer than 209.5, and a splice can only add length. Route 1 could still
    // grow from 100 to 120 but must stay unchanged as well.
    context.targets = {209.5, 120};
    const auto before = context.routes[1]->references;
    report = match_path_lengths(context, error);
    EXPECT_FALSE(report.handled);
    // With position 0, rfind can match only at the start, so this tests for a prefix. The next
    // check compares the last 27 characters, the length of the closing note.
    EXPECT_EQ(report.notes.rfind("r0: target below current length", 0), 0u) << report.notes;
    EXPECT_EQ(report.notes.substr(report.notes.size() - 27), "REVERTED (group incomplete)");
    EXPECT_EQ(report.changed, (std::vector<bool>{false, false}));
    EXPECT_EQ(context.routes[1]->references.size(), before.size());

    context.targets = {100, 102};
    context.radii = {5, 0};
    context.bends = SpliceBendsEqualAdded;
    context.tolerance = 1e9;  // only the working targets are looked at
    report = match_path_lengths(context, error);
    // Both targets rise by the same 26.5, so the difference of 2 asked for between the routes is
    // kept.
    EXPECT_EQ(report.targets, (std::vector<double>{126.5, 128.5}));
    EXPECT_FALSE(error.failed());
}

TEST(MatchingDriver, CancellationAndPoll) {
    SpliceContext context;
    ErrorHandler error;
    EXPECT_FALSE(matching_cancellation_check(context, error));
    context.cancelled = [] { return true; };
    EXPECT_TRUE(matching_cancellation_check(context, error));
    EXPECT_EQ(error.message, "Path-length matching was interrupted by its caller.");
    // An error already reported is kept: the check still returns true but does not overwrite the
    // message.
    error.message = "first";
    EXPECT_TRUE(matching_cancellation_check(context, error));
    EXPECT_EQ(error.message, "first");

    // Cancelled during measurement: the empty report and no change.
    ErrorHandler fresh;
    context.measure = [](const std::shared_ptr<Component>&) { return 0.0; };
    context.routes = {l_route()};
    context.targets = {500};
    const SpliceReport report = match_path_lengths(context, fresh);
    EXPECT_FALSE(report.handled);
    EXPECT_TRUE(report.notes.empty());
    EXPECT_TRUE(report.changed.empty());
    EXPECT_TRUE(fresh.failed());
}

TEST(MatchingDriver, SpacingOffWithoutMinGap) {
    SpliceContext context;
    ErrorHandler error;
    auto a = route_between(0, 0, 100, 0);
    place(*a, straight(100), 0, 0);
    auto b = route_between(0, 0.6, 100, 0.6);
    place(*b, straight(100), 0, 0.6);
    context.routes = {a, b};
    // No min_gap is set yet, so spacing is not judged at all. Conflicts are a separate test of
    // overlapping bodies, and these two do not overlap.
    EXPECT_EQ(route_spacing_violations(context, error), (std::vector<bool>{false, false}));
    EXPECT_EQ(route_conflicts(context, error, 0, 0), (std::vector<bool>{false, false}));
    // The bodies are 0.1 apart: a floor of 0.4 is broken, one of 0.1 is not.
    context.min_gap = 0.4;
    EXPECT_EQ(route_spacing_violations(context, error), (std::vector<bool>{true, true}));
    context.min_gap = 0.1;
    EXPECT_EQ(route_spacing_violations(context, error), (std::vector<bool>{false, false}));
    auto c = route_between(0, 0.3, 100, 0.3);
    place(*c, straight(100), 0, 0.3);
    context.routes = {a, b, c};
    // The body of c spans y from 0.05 to 0.55. It overlaps a, which ends at 0.25, and b, which
    // starts at 0.35, so all three are marked although a and b stay clear of one another.
    EXPECT_EQ(route_conflicts(context, error, 0, 0), (std::vector<bool>{true, true, true}));
    EXPECT_EQ(join_notes({"a", "b"}), "a; b");
    EXPECT_EQ(join_notes({}), "");
}

}  // namespace test_geometric_matching
