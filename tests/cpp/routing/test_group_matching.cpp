/*
 * Takes a small routed result through length matching: the route is measured into ports and legs,
 * a planner picks a leg and a depth for an insert, and the insert is spliced in and measured
 * again. The helpers build routes and measures by hand, so the expected values can be worked out
 * on paper. Routes are in integer database units, while measures, plans and models are in user
 * units. Measuring has to come first, because a plan names its leg by index into the measure it
 * was made from. Refusals are compared by their exact text, in a plan's or report's notes or in
 * the error handler.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/units.h"
#include "hierarchy/reference.h"
#include "random_cases.h"
#include "routing/matching/group_matching.h"
#include "routing/matching/insert_planning.h"
#include "routing/matching/route_event_measure.h"
#include "routing/matching/shared_window.h"
#include "routing_test_support.h"

namespace test_group_matching {

using namespace velt;
using namespace routing_test;

namespace {

constexpr int64_t user = 100000;  // database units per user unit
constexpr int64_t radius = 500;   // of plain_router's bend
// Slightly more than 2 x 0.005, the two straight stretches a bend replaces, so with straights
// valued 1 each bend adds 0.012 - 0.01 = 0.002.
constexpr double bend_value = 0.012;

// Values of components by name: a bend `bend_value`, an S-bend its along plus a tenth of its across extent.
double name_measure(const std::shared_ptr<Component>& c) {
    // Only the name decides, so a bend measured through a turned wrapper, which has another name,
    // would count 0 and leave the sum short by `bend_value`.
    if (c->name == "bend") return bend_value;
    if (c->name == "sbend") {
        const Port& a = *c->ports.at("in");
        const Port& b = *c->ports.at("out");
        // An S-bend 5 long with an offset of 2 gives 5 + 0.1 x 2 = 5.2. The absolute values make
        // this the same for either direction of the offset.
        return to_user(int64_t(std::llabs(b.center[0] - a.center[0]))) +
               0.1 * to_user(int64_t(std::llabs(b.center[1] - a.center[1])));
    }
    return 0.0;
}

// `x` and `y` are the values of one user unit of straight along each axis. The tests pass the same
// pair to `measure_route`, so that stamps and straights are weighed alike.
GroupMeasure group_measure(double x = 1.0, double y = 1.0) {
    GroupMeasure m;
    m.measure = name_measure;
    m.index = {x, y};
    return m;
}

// The reference has no component: its origin and rotation alone say where the route passes and
// which way it heads.
RouteSection event_at(IntVec2 origin, double rotation) {
    auto reference = std::make_shared<Reference>(nullptr);
    reference->origin = origin;
    reference->rotation = rotation;
    return {reference, PathEventKind::end, 0};
}

// East from (0, 0) to a left bend with its corner at (15, 0), then north to (15, 7) (user units).
OpticalRouterResult l_route(const OpticalRouter& router) {
    OpticalRouterResult r;
    r.success = true;
    r.source_port = port_at({0, 0}, 180);
    r.target_port = port_at({15 * user, 7 * user}, 90);
    // The key 3 on the bend lets a later check recognise it after inserted sections, which carry
    // -1, have moved it to another index.
    r.sections = {event_at({1 * user, 0}, 0),
                  {router.place_bend(0, 90, {14 * user, 0}, {15 * user, 1 * user}), PathEventKind::bend90, 3},
                  event_at({15 * user, 6 * user}, 90)};
    return r;
}

BendModel model_of(const OpticalRouter& router) {
    BendModel model;
    model.bend_value = bend_value;
    // Asked from the router in user units: 500 database units come back as 0.005.
    model.radius = router.bend_effective_radius(router.bend90_port_names[0]);
    return model;
}

// A measured straight route along x whose legs end at the given along coordinates (user units).
RouteMeasure straight_measure(const std::vector<double>& stops, double across = 0.0) {
    // `stops` must ascend, since a leg is worth the difference of two neighbours. {0, 1, 20, 21}
    // gives legs of 1, 19 and 1 and the value 21. The outer two play the access legs, so a leg
    // that can host an insert needs at least four stops.
    RouteMeasure m;
    for (size_t i = 0; i < stops.size(); ++i) {
        m.ports.push_back(port_at(axis_point(0, stops[i], across), i == 0 ? 180 : 0));
        if (i > 0) {
            m.legs.push_back({stops[i] - stops[i - 1], i - 1, i});
            m.value += stops[i] - stops[i - 1];
        }
    }
    return m;
}

}  // namespace

TEST(RouteEventMeasure, WalksEventsStampsAndLegs) {
    auto router = plain_router();
    // The six ports are the source, the first event, both ends of the bend, the last event and the
    // target. The four legs join them outside the bend, which itself is no leg and lies between
    // legs 1 and 2.
    const OpticalRouterResult r = l_route(*router);
    const SectionPortNames names = router_section_port_names(*router);
    EXPECT_DOUBLE_EQ(router->bend_effective_radius(names[0]), to_user(radius));
    EXPECT_EQ(router->bend_effective_radius("none"), 0.0);

    struct Case {
        double x, y, value;
    };
    // Legs: 1 and 14 - r along x, 6 - r and 1 along y; the bend's displacement is diagonal, so it is
    // never measured turned.
    const double r_user = to_user(radius);
    // With r = 0.005 the first case gives 1 + 13.995 + 5.995 + 1 + 0.012 = 22.002, the second 2 x
    // 14.995 + 3 x 6.995 + 0.012 = 50.987.
    for (const Case& c : {Case{1, 1, 1 + (14 - r_user) + (6 - r_user) + 1 + bend_value},
                          Case{2, 3, 2 * (1 + 14 - r_user) + 3 * (6 - r_user + 1) + bend_value}}) {
        GroupMeasure measure = group_measure(c.x, c.y);
        RouteMeasure out;
        ErrorHandler error;
        ASSERT_TRUE(measure_route(r, names, measure, nullptr, c.x, c.y, out, error)) << error.message;
        EXPECT_NEAR(out.value, c.value, 1e-12);
        EXPECT_EQ(out.bends, 1);
        EXPECT_EQ(out.ports.size(), 6u);
        ASSERT_EQ(out.legs.size(), 4u);
        // Leg 1 starts at port 1, the first event, and leads to section 1, the bend. Leg 3 has
        // section 3, one past the last of the three sections, because it leads to the target port.
        EXPECT_EQ(out.legs[1].port, 1u);
        EXPECT_EQ(out.legs[1].section, 1u);
        EXPECT_EQ(out.legs[3].section, 3u);
        // With the unequal values of the second case, a stamp measured turned would have left its
        // wrapper in the cache.
        EXPECT_TRUE(measure.cache.empty());
    }
}

TEST(RouteEventMeasure, Failures) {
    auto router = plain_router();
    const SectionPortNames names = router_section_port_names(*router);
    struct Case {
        std::function<void(OpticalRouterResult&, SectionPortNames&)> change;
        const char* message;
    };
    // The third case renames a bend port, so the bend's ends cannot be found. The fourth moves the
    // target 100 database units sideways, off the line of the last event. The fifth puts it at y =
    // 5, behind the last event, which sits at y = 6 and heads north.
    const Case cases[] = {
        {[](OpticalRouterResult& r, SectionPortNames&) { r.sections.erase(r.sections.begin()); },
         "Cannot measure a route without both endpoint events."},
        {[](OpticalRouterResult& r, SectionPortNames&) { r.target_port.reset(); },
         "Cannot measure a route with missing endpoint ports."},
        {[](OpticalRouterResult&, SectionPortNames& n) { n[0] = "Q"; },
         "Cannot measure a route: unresolved path event ports."},
        {[](OpticalRouterResult& r, SectionPortNames&) { r.target_port = port_at({15 * user + 100, 7 * user}, 90); },
         "Cannot measure a route: offset connection without an s-bend."},
        {[](OpticalRouterResult& r, SectionPortNames&) { r.target_port = port_at({15 * user, 5 * user}, 90); },
         "Cannot measure a route: unconnectable path events."},
    };
    for (const Case& c : cases) {
        // `change` edits its arguments in place, so each case starts from fresh copies and only
        // its own edit can cause the refusal.
        OpticalRouterResult r = l_route(*router);
        SectionPortNames n = names;
        c.change(r, n);
        GroupMeasure measure = group_measure();
        RouteMeasure out;
        ErrorHandler error;
        EXPECT_FALSE(measure_route(r, n, measure, nullptr, 1, 1, out, error));
        EXPECT_EQ(error.message, c.message);
    }
}

TEST(RouteEventMeasure, TurnedStampsThroughOneWrapper) {
    std::vector<const Component*> seen;
    // The measuring function receives a component and no rotation, so with unequal straight values
    // a turned stamp is wrapped in a component that holds it at 90 degrees, and that wrapper is
    // measured instead.
    GroupMeasure measure = group_measure(1.5, 1.6);
    measure.measure = [&](const std::shared_ptr<Component>& c) {
        seen.push_back(c.get());
        return c->name == "bend_TURNED" ? 2.0 : 1.0;
    };
    auto bend = bend90(radius);
    EXPECT_EQ(measure_stamp(measure, bend, true), 2.0);
    // The second call reuses the cached wrapper but runs the measuring function again: the cache
    // keeps components, not values, which is why `seen` lists the wrapper twice.
    EXPECT_EQ(measure_stamp(measure, bend, true), 2.0);
    EXPECT_EQ(measure_stamp(measure, bend, false), 1.0);
    // A null stamp is worth 0 without a call to the measuring function; `seen` has no entry for
    // it.
    EXPECT_EQ(measure_stamp(measure, nullptr, true), 0.0);
    ASSERT_EQ(measure.cache.size(), 1u);
    const Component& wrapper = *measure.cache.begin()->second;
    ASSERT_EQ(wrapper.references.size(), 1u);
    EXPECT_EQ(wrapper.references[0]->component, bend);
    EXPECT_EQ(wrapper.references[0]->rotation, 90.0);
    EXPECT_EQ(seen, (std::vector<const Component*>{&wrapper, &wrapper, bend.get()}));

    // Equal straight values: the stamp itself.
    measure.index = {1.5, 1.5};
    // Emptied so that the last check can tell a newly made wrapper from the one kept above.
    measure.cache.clear();
    EXPECT_EQ(measure_stamp(measure, bend, true), 1.0);
    EXPECT_TRUE(measure.cache.empty());
}

TEST(InsertPlanning, LegChoiceAndNotes) {
    BendModel model;
    model.bend_value = 3.0;
    model.radius = 1.0;
    struct Case {
        std::vector<double> stops;
        double delta;
        uint64_t leg;
        const char* notes;
    };
    // A leg hosts the insert from 2 (radius + 2) + width 3 = 9 on.
    const Case cases[] = {
        {{0, 1, 20, 21}, 10, 1, ""},
        {{0, 1, 21}, 10, 0, "insert: the route has no leg outside its access regions"},
        {{0, 1, 11, 21, 22}, 10, 1, ""},  // equal interior legs: the first
        {{0, 1, 9, 30, 31}, 10, 2, ""},
        {{0, 1, 8.9, 31}, 10, 0, "insert: no leg is long enough to host the insert"},
        {{0, 1, 20, 21}, 0, 0, "insert: the route already reaches the target"},
    };
    // The outer legs are access legs and cannot host an insert. In {0, 1, 8.9, 31} the last leg is
    // 22.1 long, yet the plan is refused because the one interior leg has only 7.9 of the 9
    // needed.
    for (const Case& c : cases) {
        // The deficit is passed as a difference, not as a target value. It is followed by the
        // width 3 and the clearance 2, from which come the end clearance 1 + 2 = 3 and the spacing
        // 2 x 1 + 2 = 4.
        const InsertPlan plan = plan_insert(straight_measure(c.stops, 4), TromboneInsert, 1, model, c.delta, 3, 2);
        EXPECT_EQ(plan.notes, c.notes);
        EXPECT_EQ(plan.ok, std::string(c.notes).empty());
        // `ok` and an empty note go together; after a refusal the other fields are not compared.
        if (!plan.ok) continue;
        EXPECT_EQ(plan.leg, c.leg);
        EXPECT_EQ(plan.leg_axis, 0);
        EXPECT_EQ(plan.offset, 4);
        EXPECT_EQ(plan.leg_start, c.stops[c.leg]);
        EXPECT_EQ(plan.leg_end, c.stops[c.leg + 1]);
        EXPECT_EQ(plan.center, (c.stops[c.leg] + c.stops[c.leg + 1]) / 2);
        EXPECT_EQ(plan.end_clearance, 3);
        EXPECT_EQ(plan.spacing, 4);
    }
    // Leg values at 10 per unit: a 2 long leg is worth 20 but cannot hold the insert.
    RouteMeasure dense = straight_measure({0, 1, 3, 4});
    // Only the values grow while the ports stay in place, so the check separates a leg's length
    // between its ports from what it is worth.
    for (ConnectionLeg& leg : dense.legs) leg.value *= 10;
    EXPECT_EQ(plan_insert(dense, TromboneInsert, 1, model, 10, 3, 2).notes,
              "insert: no leg is long enough to host the insert");
    // A tiny deficit still gets the least depth.
    EXPECT_EQ(plan_insert(straight_measure({0, 1, 20, 21}), TromboneInsert, 1, model, 1e-6, 3, 2).depth, 2.0);
}

TEST(InsertPlanning, LegsOfOneAxisOnly) {
    BendModel model;
    model.bend_value = 3.0;
    model.radius = 1.0;
    // Interior legs: 20 along x, then 40 along y.
    RouteMeasure m;
    // The corners carry plain ports without bends. The heading turns north from the fourth point
    // on, the first one reached along y.
    const double corners[][2] = {{0, 0}, {1, 0}, {21, 0}, {21, 40}, {21, 41}};
    for (size_t i = 0; i < 5; ++i) {
        m.ports.push_back(port_at(axis_point(0, corners[i][0], corners[i][1]), i < 3 ? 0 : 90));
        // Each step changes just one coordinate, so one term is 0 and the sum is the leg's length.
        if (i > 0) m.legs.push_back({std::fabs(corners[i][0] - corners[i - 1][0]) +
                                         std::fabs(corners[i][1] - corners[i - 1][1]), i - 1, i});
    }
    struct Case {
        int32_t only;
        uint64_t leg;
        int32_t axis;
    };
    // With -1 both axes are open and the leg of 40 beats the leg of 20. With 0 or 1 the choice
    // keeps to x or y, even if a longer leg lies along the other axis.
    for (const Case& c : {Case{-1, 2, 1}, Case{0, 1, 0}, Case{1, 2, 1}}) {
        const InsertPlan plan = plan_insert(m, TromboneInsert, 1, model, 10, 3, 2, c.only);
        ASSERT_TRUE(plan.ok) << plan.notes;
        EXPECT_EQ(plan.leg, c.leg);
        EXPECT_EQ(plan.leg_axis, c.axis);
    }
    // A route without any interior leg along the wanted axis gets the same note as one whose legs
    // are too short.
    EXPECT_EQ(plan_insert(straight_measure({0, 1, 20, 21}), TromboneInsert, 1, model, 10, 3, 2, 1).notes,
              "insert: no leg is long enough to host the insert");
}

TEST(InsertPlanning, InsertForABendCount) {
    BendModel model;
    model.bend_value = 3.0;
    model.radius = 1.0;
    const RouteMeasure m = straight_measure({0, 1, 60, 61});
    struct Case {
        int32_t bends;
        uint8_t kind;
        int32_t count;
        double width;
        const char* notes;
    };
    // A trombone loop takes four bends and a staircase six, so 4, 8 and 12 bends become one, two
    // and three loops. Neighbouring arms are 2 x 1 + 2 = 4 apart and n loops have 2n - 1 such
    // distances, so three loops are 5 x 4 = 20 wide. The zeros of the refused cases are
    // placeholders that are not compared.
    for (const Case& c : {Case{4, TromboneInsert, 1, 4, ""}, Case{8, TromboneInsert, 2, 12, ""},
                          Case{12, TromboneInsert, 3, 20, ""}, Case{6, StaircaseInsert, 1, 6, ""},
                          Case{10, 0, 0, 0, "insert: no insert carries 10 bends"},
                          Case{2, 0, 0, 0, "insert: no insert carries 2 bends"},
                          Case{-4, 0, 0, 0, "insert: no insert carries -4 bends"}}) {
        // Here the fourth argument is the value the whole route should reach, not the deficit that
        // `plan_insert` takes.
        const InsertPlan plan = plan_insert_for_bends(m, c.bends, model, m.value + 30, 2);
        EXPECT_EQ(plan.notes, c.notes);
        if (!plan.ok) continue;
        EXPECT_EQ(plan.kind, c.kind);
        EXPECT_EQ(plan.count, c.count);
        EXPECT_EQ(plan.width, c.width);
    }
}

// The planned depth is the grid step (half a grid for staircases, grid / count for trombones)
// whose added value lies nearest the deficit, and never below 2 x radius.
TEST(InsertPlanning, DepthsSnapToTheirStep) {
    // The interior leg of 199 is long enough for the width of 10 in each case, so no plan fails
    // for lack of room.
    const RouteMeasure m = straight_measure({0, 1, 200, 201});
    std::mt19937_64 random(velt_test::case_seed(78));
    std::uniform_real_distribution<double> deficit(0.1, 150.0), bend(1.0, 4.0), straight(0.5, 2.0);
    velt_test::RandomCases cases(78);
    const double grid = to_user(config.grid.load());
    for (int i = 0; i < 300; ++i) {
        if (!cases.take()) continue;
        BendModel model;
        model.bend_value = bend(random);
        model.radius = 1.0;
        model.straight_y = straight(random);
        const double delta = deficit(random);
        for (const auto& [kind, count] : {std::pair<uint8_t, int32_t>{TromboneInsert, 1}, {TromboneInsert, 3},
                                          {StaircaseInsert, 1}}) {
            const InsertPlan plan = plan_insert(m, kind, count, model, delta, 10, 2);
            ASSERT_TRUE(plan.ok);
            BendModel across = model;
            // The leg runs along x, so the depth runs along y and is weighed with `straight_y`.
            // Without this the check would compare against another straight value than the one the
            // arms really have.
            across.axis = 1;
            // Either step changes the added length by 2 x grid, times the straight value: a
            // trombone adds 2 x count x depth and moves by grid / count, a staircase adds 4 x
            // depth and moves by grid / 2.
            const double step = kind == StaircaseInsert ? grid / 2 : grid / count;
            const double steps = plan.depth / step;
            // At the least depth the nearest step may lie below the limit, so the comparison with
            // both neighbours need not hold there.
            if (plan.depth == 2 * model.radius) continue;
            EXPECT_NEAR(steps, std::round(steps), 1e-6);
            const double error = std::fabs(insert_added_length(kind, count, across, plan.depth) - delta);
            // The small allowance covers deficits about halfway between two steps, where rounding
            // alone decides which side is nearer.
            for (const double other : {plan.depth - step, plan.depth + step})
                EXPECT_LE(error, std::fabs(insert_added_length(kind, count, across, other) - delta) + 1e-12);
        }
    }
}

// An insert spliced into a routed leg adds what the closed form says: exactly for trombones, within
// the staircase's rounding of its two steps to the grid.
TEST(InsertPlanning, AppliedInsertsAddTheirModelledValue) {
    auto router = plain_router();
    const OpticalRouterResult r = l_route(*router);
    const SectionPortNames names = router_section_port_names(*router);
    GroupMeasure measure = group_measure();
    RouteMeasure before;
    ErrorHandler error;
    ASSERT_TRUE(measure_route(r, names, measure, nullptr, 1, 1, before, error));
    const BendModel model = model_of(*router);
    const double grid = to_user(config.grid.load());
    struct Case {
        int32_t bends;
        uint8_t kind;
        int32_t count;
        double exact;  // how closely the route follows the model
    };
    for (const Case& c : {Case{4, TromboneInsert, 1, 1e-9}, Case{8, TromboneInsert, 2, 1e-9},
                          Case{6, StaircaseInsert, 1, 2 * grid}}) {
        for (const double side : {1.0, -1.0}) {
            // With straights valued 1, four bends alone add 4 x 0.002 = 0.008, so a deficit of 3
            // needs a depth near (3 - 0.008) / 2 = 1.496. Eight bends need about (3 - 0.016) / 4 =
            // 0.746.
            InsertPlan plan = plan_insert_for_bends(before, c.bends, model, before.value + 3.0, 1.0);
            ASSERT_TRUE(plan.ok) << plan.notes;
            // Leg 1 is 13.995 long, the other interior leg only 5.995.
            EXPECT_EQ(plan.leg, 1u);
            // The sign of the depth picks the side of the leg. The modelled length uses the
            // absolute depth, so both sides must gain the same.
            plan.depth *= side;
            OpticalRouterResult changed;
            ASSERT_TRUE(apply_insert(r, before, plan, *router, changed, error)) << error.message;
            EXPECT_EQ(r.sections.size(), 3u);  // the input stays as it was
            ASSERT_EQ(changed.sections.size(), 3u + size_t(c.bends));
            // Leg 1 leads to section 1, so the new bends start at that index and push the route's
            // own bend to index `bends` + 1.
            for (int32_t i = 1; i <= c.bends; ++i) {
                EXPECT_EQ(changed.sections[i].kind, PathEventKind::bend90);
                EXPECT_EQ(changed.sections[i].key, -1);
            }
            EXPECT_EQ(changed.sections[c.bends + 1].key, 3);
            RouteMeasure after;
            ASSERT_TRUE(measure_route(changed, names, measure, nullptr, 1, 1, after, error)) << error.message;
            BendModel across = model;
            across.axis = 1;
            EXPECT_NEAR(after.value - before.value, insert_added_length(c.kind, c.count, across, plan.depth),
                        c.exact);
            // The depth was snapped to a step, so the deficit is met only within this tolerance,
            // whereas the check above compares with the depth actually used.
            EXPECT_NEAR(after.value - before.value, 3.0, 0.002);
            EXPECT_EQ(after.bends, 1 + c.bends);
        }
    }
}

TEST(InsertPlanning, ApplicationFailures) {
    auto router = plain_router();
    const OpticalRouterResult r = l_route(*router);
    GroupMeasure measure = group_measure();
    RouteMeasure m;
    ErrorHandler error;
    ASSERT_TRUE(measure_route(r, router_section_port_names(*router), measure, nullptr, 1, 1, m, error));
    // Planned once on the intact measure; the cases then spoil copies of the plan or of the
    // measure.
    InsertPlan plan = plan_single_trombone(m, model_of(*router), m.value + 3.0, 1.0);
    struct Case {
        std::function<void(InsertPlan&, RouteMeasure&)> change;
        const char* message;
    };
    // Leg 9 is past the four measured legs. Section 3 is the connection to the target port, an
    // access connection that must stay closed. A width of 0 puts both arms on one line and leaves
    // no room for the bends at their corners.
    const Case cases[] = {
        {[](InsertPlan& p, RouteMeasure&) { p.ok = false; }, "Cannot apply an insert that was not planned."},
        {[](InsertPlan& p, RouteMeasure&) { p.leg = 9; }, "Cannot apply an insert that was not planned."},
        {[](InsertPlan&, RouteMeasure& c) { c.legs[1].section = 3; }, "Cannot open the access connection of a route."},
        {[](InsertPlan& p, RouteMeasure&) { p.width = 0; }, "Cannot place an insert corner."},
        {[](InsertPlan& p, RouteMeasure&) { p.kind = ShallowDipInsert; }, "Cannot place a shallow insert."},
    };
    for (const Case& c : cases) {
        InsertPlan p = plan;
        RouteMeasure changed_measure = m;
        c.change(p, changed_measure);
        OpticalRouterResult out;
        ErrorHandler e;
        EXPECT_FALSE(apply_insert(r, changed_measure, p, *router, out, e));
        EXPECT_EQ(e.message, c.message);
        // A failure leaves `out` without sections, so a caller does not receive a half-built
        // route.
        EXPECT_TRUE(out.sections.empty());
    }
}

// A shallow dip: two S-bends, down and back, adding what their gain says.
TEST(InsertPlanning, ShallowDip) {
    RouterSettings s;
    s.bend90 = bend90(radius, 100);
    // Each S-bend is 5 long whatever its offset, so in this measure the offset changes only the
    // across part and the gain grows linearly with it.
    s.s_bend_factory = [](int64_t offset) { return routing_test::s_bend(5 * user, offset); };
    ErrorHandler error;
    auto router = make_router(std::move(s), error);
    ASSERT_FALSE(error.failed()) << error.message;
    OpticalRouterResult r = l_route(*router);
    // Moves the corner from x = 15 to x = 60. Leg 1 is then almost 59 long and has room for a dip
    // 15 wide.
    r.sections[1] = {router->place_bend(0, 90, {59 * user, 0}, {60 * user, user}), PathEventKind::bend90, 3};
    r.sections[2] = event_at({60 * user, 6 * user}, 90);
    r.target_port = port_at({60 * user, 7 * user}, 90);
    GroupMatchContext context;
    // Handed over as a plain pointer, so `router` has to live as long as the context is used.
    context.router = router.get();
    context.measure = group_measure();
    context.model = model_of(*router);
    context.model.radius = 1.0;  // so that the largest offset is 2 user units
    const SectionPortNames names = router_section_port_names(*router);
    RouteMeasure before;
    ASSERT_TRUE(measure_route(r, names, context.measure, nullptr, 1, 1, before, error));

    double full = 0.0, length = 0.0;
    // The gain is what both S-bends are worth beyond the straight they replace: 2 x (5 + 0.1 x 2)
    // - 10 = 0.4. `length` is the extent of one of them along the leg.
    ASSERT_TRUE(shallow_dip_gain(*router, context.measure, 2 * user, context.model, 0, full, length));
    EXPECT_DOUBLE_EQ(length, 5.0);
    EXPECT_NEAR(full, 2 * 0.1 * 2, 1e-12);  // twice a tenth of the offset, in this measure

    InsertPlan plan = plan_shallow_dip(before, context, before.value + 0.3);
    ASSERT_TRUE(plan.ok) << plan.notes;
    EXPECT_EQ(plan.kind, ShallowDipInsert);
    EXPECT_NEAR(plan.depth, 1.5, 1e-12);  // the gain 0.2 x offset meets 0.3 at 1.5
    // Two S-bends of 5 each and another 5 on top.
    EXPECT_EQ(plan.width, 2 * 5.0 + 5.0);
    EXPECT_EQ(plan.spacing, 5.0);
    OpticalRouterResult changed;
    ASSERT_TRUE(apply_insert(r, before, plan, *router, changed, error)) << error.message;
    ASSERT_EQ(changed.sections.size(), 5u);
    EXPECT_EQ(changed.sections[1].kind, PathEventKind::s_bend);
    EXPECT_EQ(changed.sections[2].kind, PathEventKind::s_bend);
    RouteMeasure after;
    ASSERT_TRUE(measure_route(changed, router_section_port_names(*router), context.measure, nullptr, 1, 1, after,
                              error))
        << error.message;
    EXPECT_NEAR(after.value - before.value, 0.3, 1e-9);

    // 0.5 is more than the 0.4 gained at the largest offset, so no offset can reach it.
    EXPECT_EQ(plan_shallow_dip(before, context, before.value + 0.5).notes,
              "insert: a shallow dip cannot add that much");
    // The largest offset drops to 2 x 0.0001 user units, 20 database units. The refusal is then
    // about the S-bend itself, not about the gain it could give.
    context.model.radius = 0.0001;
    EXPECT_EQ(plan_shallow_dip(before, context, before.value + 0.1).notes,
              "insert: the router cannot build the s-bend a shallow insert needs");
}

TEST(InsertPlanning, CornersToBends) {
    auto router = plain_router();
    struct Case {
        std::vector<IntVec2> corners;
        bool ok;
        size_t bends;
    };
    const int64_t u = user;
    // Each inner corner becomes one bend and must be a right-angle turn. A corner passed straight
    // on, a reversal and a diagonal step are refused, while two points alone are a plain leg and
    // succeed without sections.
    for (const Case& c : {Case{{{0, 0}, {u, 0}}, true, 0}, Case{{{0, 0}, {u, 0}, {u, u}}, true, 1},
                          Case{{{0, 0}, {u, 0}, {2 * u, 0}}, false, 0}, Case{{{0, 0}, {u, 0}, {0, 0}}, false, 0},
                          Case{{{0, 0}, {u, u}, {u, 2 * u}}, false, 0},
                          Case{{{0, 0}, {u, 0}, {u, u}, {2 * u, u}}, true, 2}}) {
        std::vector<RouteSection> sections;
        EXPECT_EQ(corners_to_sections(c.corners, *router, sections), c.ok);
        if (c.ok) { EXPECT_EQ(sections.size(), c.bends); }
    }
}

TEST(InsertPlanning, RebuildArm) {
    auto router = plain_router();
    OpticalRouterResult r = l_route(*router);
    const int64_t u = user;
    OpticalRouterResult out;
    // The arm's ends are taken from the route's events.
    ASSERT_TRUE(rebuild_arm(r, {{0, 0}, {8 * u, 0}, {8 * u, 3 * u}, {15 * u, 3 * u}, {15 * u, 0}}, *router, out));
    // The given ends give way to the events at (1, 0) and (15, 6), so the last step runs north
    // from (15, 3) and suits the event there. Three inner corners make three bends, five sections
    // together with the two events.
    ASSERT_EQ(out.sections.size(), 5u);
    EXPECT_EQ(out.sections.front().reference, r.sections.front().reference);
    EXPECT_EQ(out.sections.back().reference, r.sections.back().reference);
    // The last step runs south into an event heading north: refused.
    EXPECT_FALSE(rebuild_arm(r, {{0, 0}, {8 * u, 0}, {8 * u, 9 * u}, {15 * u, 9 * u}, {15 * u, 0}}, *router, out));
    // With no corner between them, the events at (1, 0) and (15, 6) could only be joined by a
    // diagonal.
    EXPECT_FALSE(rebuild_arm(r, {{0, 0}, {15 * u, 0}}, *router, out));
    // A single database unit off the axis is enough to make the step diagonal.
    EXPECT_FALSE(rebuild_arm(r, {{0, 0}, {8 * u, 1}, {15 * u, 0}}, *router, out));
    // Now the bend is the last section, so there is no end event to close the arm with.
    r.sections.pop_back();
    EXPECT_FALSE(rebuild_arm(r, {{0, 0}, {15 * u, 0}, {15 * u, 6 * u}}, *router, out));
}

TEST(SharedWindow, NestsAndRefuses) {
    BendModel model;
    model.bend_value = 3.0;
    model.radius = 1.0;
    const double gap = 2.0, pitch = 2 * 1.0 + gap;
    const RouteMeasure low = straight_measure({0, 1, 61, 62}, 10), high = straight_measure({0, 1, 61, 62}, 20);
    const double target = low.value + 30;

    // With side 1 both loops rise. The lower net's loop passes the height of the upper net, so it
    // has to rise inside the wider trombone there. With straights valued 1 both need a depth of
    // (30 - 4) / 2 = 13, which puts the crossbars at 23 and 33.
    WindowPlan window = plan_window({low, high}, {target, target}, model, gap, 1);
    ASSERT_TRUE(window.handled) << window.notes;
    EXPECT_EQ(window.plans[1].width, 3 * pitch);  // the outer trombone
    EXPECT_EQ(window.plans[0].width, pitch);
    EXPECT_EQ(window.plans[0].center, 31);
    EXPECT_EQ(window.plans[1].center, 31);
    EXPECT_GT(window.plans[0].depth, 0);
    // Side -1 mirrors the nesting: the loops go down, so the lower net becomes the outer one and
    // its depth is negative.
    window = plan_window({low, high}, {target, target}, model, gap, -1);
    ASSERT_TRUE(window.handled);
    EXPECT_EQ(window.plans[0].width, 3 * pitch);
    EXPECT_LT(window.plans[0].depth, 0);

    // Leg 1..15 is too short for loops one pitch apart (needs 2·(1.5·pitch + r + 2) = 18, shares
    // 14); arms one gap apart make the outer trombone 2·gap + pitch wide, which just fits.
    const RouteMeasure short_high = straight_measure({0, 1, 15, 16}, 20);
    // What counts is the overlap of the legs, here 1..15 with 1..61, so the shortest leg limits
    // the whole group.
    window = plan_window({low, short_high}, {target, target}, model, gap, 1);
    EXPECT_FALSE(window.handled);
    EXPECT_EQ(window.notes, window_span_note);
    EXPECT_DOUBLE_EQ(window.needed_span, 18);
    EXPECT_DOUBLE_EQ(window.shared_span, 14);
    window = plan_window({low, short_high}, {target, target}, model, gap, 1, gap);
    ASSERT_TRUE(window.handled) << window.notes;
    EXPECT_DOUBLE_EQ(window.needed_span, 14);
    EXPECT_EQ(window.plans[1].width, 2 * gap + pitch);
    EXPECT_EQ(window.plans[0].width, pitch);
    EXPECT_EQ(window.plans[0].center, 8);

    RouteMeasure vertical = straight_measure({0, 1, 61, 62});
    // Swaps x and y in the ports and leaves the leg values alone, so the ports alone make this
    // route vertical.
    for (Port& port : vertical.ports) port = port_at({port.center[1], port.center[0]}, 90);
    struct Case {
        std::vector<RouteMeasure> measures;
        std::vector<double> targets;
        const char* notes;
    };
    // In the crossbar case the lower net is 70 short, needs a depth of 33 and has its crossbar at
    // 43. The upper net is 4 short, which its bends already cover, so it takes the least depth of
    // 2 and ends at 22, below the other. The last note shows how a refusal for one net is passed
    // on with "window: " in front.
    const Case cases[] = {
        {{low}, {target}, "window: a shared window needs at least two nets"},
        {{low, high}, {target}, "window: a shared window needs at least two nets"},
        {{low, vertical}, {target, target}, "window: the group's legs do not share an axis"},
        {{low, straight_measure({0, 1, 15, 16}, 20)}, {target, target},
         "window: the group has no leg span wide enough to share"},
        // The outer net needs far less depth: its crossbar would lie inside the inner one's.
        {{low, high}, {target + 40, low.value + 4}, "window: the group's crossbars would cross"},
        {{low, high}, {target, low.value}, "window: insert: the route already reaches the target"},
    };
    for (const Case& c : cases) {
        const WindowPlan refused = plan_window(c.measures, c.targets, model, gap, 1);
        EXPECT_FALSE(refused.handled);
        EXPECT_EQ(refused.notes, c.notes);
    }
}

TEST(GroupMatching, EarlyEnds) {
    auto router = plain_router();
    RouteBuilder builder;
    std::vector<OpticalRouterResult> results;
    PathLengthMatching group;
    struct Case {
        bool complete;
        uint8_t bends;
        bool handled;
        const char* notes;
    };
    // An empty group leaves nothing to do and counts as handled, but `Equal` refuses it. The
    // context is checked even for an empty group, so the missing builder is reported.
    for (const Case& c : {Case{false, PathLengthMatching::Free, false, "matching: incomplete router context"},
                          Case{true, PathLengthMatching::Free, true, ""},
                          Case{true, PathLengthMatching::EqualAdded, true, ""},
                          Case{true, PathLengthMatching::Equal, false, "bend_count: empty group"}}) {
        GroupMatchContext context;
        context.router = router.get();
        context.builder = c.complete ? &builder : nullptr;
        context.bend_port = router->bend90_port_names[0];
        group.bends = c.bends;
        ErrorHandler error;
        const GroupMatchReport report = match_group(results, {}, group, context, error);
        EXPECT_EQ(report.handled, c.handled);
        EXPECT_EQ(report.notes, c.notes);
        // A refusal goes into the report's notes and does not raise an error.
        EXPECT_FALSE(error.failed());
    }
    // A member that names no successful route.
    results.emplace_back();
    GroupMatchContext context;
    context.router = router.get();
    context.builder = &builder;
    context.bend_port = "P0";
    ErrorHandler error;
    // Index 0 names a result that never succeeded and index 4 lies past the only result; both are
    // answered with the same note.
    EXPECT_EQ(match_group(results, {0}, group, context, error).notes,
              "matching: the group names a net that was not routed");
    EXPECT_EQ(match_group(results, {4}, group, context, error).notes,
              "matching: the group names a net that was not routed");
}

}  // namespace test_group_matching
