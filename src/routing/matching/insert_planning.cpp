/*
 * Plans an insert that lengthens a measured route by a wanted amount and splices it into the
 * route's sections. The planning functions choose a host leg, size the insert from the bend model
 * and return a plan whose ok flag tells whether it can be used, with the reason in its notes
 * otherwise. A shallow dip has no closed formula here, so its offset is searched by having the
 * router build S-bends and measuring them. apply_insert then turns a plan into placed bends or
 * S-bends, and it needs the same measure the plan was made from, because the plan refers to its
 * leg by index. rebuild_arm instead replaces everything between a route's two end sections with
 * bends along given corners.
 */
#include "routing/matching/insert_planning.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/config.h"
#include "core/units.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"

namespace velt {

namespace {

// Kept free at each end of a leg beyond the bend radius, user units.
constexpr double insert_plan_end_margin = 2.0;

int64_t insert_plan_grid() { return config.grid.load(); }

double insert_plan_along(const IntVec2& p, int32_t axis) { return to_user(p[axis == 1 ? 1 : 0]); }
double insert_plan_across(const IntVec2& p, int32_t axis) { return to_user(p[axis == 1 ? 0 : 1]); }

// Direction in degrees of an axis-aligned step; -1 for a diagonal or an empty one.
int32_t insert_plan_direction(const IntVec2& a, const IntVec2& b) {
    // Equal flags mean that both coordinates change (a diagonal) or that neither does (an empty
    // step).
    const bool dx = a[0] != b[0], dy = a[1] != b[1];
    if (dx == dy) return -1;
    if (dx) return b[0] > a[0] ? 0 : 180;
    return b[1] > a[1] ? 90 : 270;
}

}  // namespace

// Picks the host leg with the greatest measured value, then for trombones and staircases the depth
// whose added amount comes closest to delta. Leg_axis restricts the hosts to one axis when it is
// not negative. The result may miss delta, since the depth is held to grid steps and to a minimum.
InsertPlan plan_insert(const RouteMeasure& measure, uint8_t kind, int32_t count, const BendModel& model,
                       double delta, double width, double gap, int32_t leg_axis) {
    InsertPlan plan;
    // The negated comparison also turns away a NaN delta.
    if (!(delta > 0)) {
        plan.notes = "insert: the route already reaches the target";
        return plan;
    }
    const size_t n = measure.legs.size();
    if (n < 3) {
        plan.notes = "insert: the route has no leg outside its access regions";
        return plan;
    }
    plan.kind = kind;
    plan.count = count;
    plan.width = width;
    // Distance between neighbouring loops: a bend radius for each of the two facing corners, plus
    // the gap.
    plan.spacing = 2 * model.radius + gap;
    // Radius 10 and width 25 need 2 x 12 + 25 = 49 on the leg.
    const double least = 2 * (model.radius + insert_plan_end_margin) + width;
    bool found = false;
    double best = 0.0;
    // The first and last legs are the access regions and are never hosts.
    for (size_t l = 1; l + 1 < n; ++l) {
        const ConnectionLeg& leg = measure.legs[l];
        if (leg.port + 1 >= measure.ports.size()) continue;
        const IntVec2& a = measure.ports[leg.port].center;
        const IntVec2& b = measure.ports[leg.port + 1].center;
        int32_t axis = -1;
        if (a[1] == b[1]) axis = 0;
        else if (a[0] == b[0]) axis = 1;
        if (axis < 0 || (leg_axis >= 0 && axis != leg_axis) || !(leg.value >= least)) continue;
        // The value is in the group's objective; the insert and its clearances also have to fit
        // on the leg itself, which a straight index above 1 would otherwise let it overrun.
        const double u0 = insert_plan_along(a, axis), u1 = insert_plan_along(b, axis);
        if (!(std::fabs(u1 - u0) >= least)) continue;
        // On equal values the earlier leg stays, which keeps the choice independent of anything
        // but the order of the legs.
        if (found && !(leg.value > best)) continue;
        found = true;
        best = leg.value;
        plan.leg = l;
        plan.leg_axis = axis;
        plan.offset = insert_plan_across(a, axis);
        plan.center = (u0 + u1) / 2;
        plan.leg_start = std::min(u0, u1);
        plan.leg_end = std::max(u0, u1);
        plan.end_clearance = model.radius + insert_plan_end_margin;
    }
    if (!found) {
        plan.notes = "insert: no leg is long enough to host the insert";
        return plan;
    }
    // A shallow dip gets its depth from plan_shallow_dip; here just the leg and the room on it are
    // settled.
    if (kind == ShallowDipInsert) {
        plan.ok = true;
        return plan;
    }
    BendModel across = model;
    // The depth runs across the leg, so its straight factor belongs to the other axis.
    across.axis = 1 - plan.leg_axis;
    double depth = insert_depth_for_length(kind, count, across, delta);
    const double grid = to_user(insert_plan_grid());
    // The corner functions snap the total depth of all loops, or twice the staircase depth, so the
    // depth itself can move in finer steps: with grid 1, a three-loop trombone is planned in steps
    // of 1/3 and a staircase in steps of 1/2.
    const double step = kind == StaircaseInsert ? grid / 2 : grid / std::max(count, 1);
    if (step > 0 && std::isfinite(depth)) {
        const double low = std::floor(depth / step) * step;
        const double high = low + step;
        // The two neighbouring steps are compared by the amount they add, and a tie goes to the
        // shallower one.
        depth = std::fabs(insert_added_length(kind, count, across, low) - delta) <=
                        std::fabs(insert_added_length(kind, count, across, high) - delta)
                    ? low
                    : high;
    }
    // Rounding down may have gone below the least depth at which two bends fit on one depth leg.
    plan.depth = std::max(depth, 2 * model.radius);
    plan.ok = true;
    return plan;
}

// One loop as wide as two bend radii plus the gap, which leaves the gap as straight between its
// upper bends.
InsertPlan plan_single_trombone(const RouteMeasure& measure, const BendModel& model, double target, double gap,
                                int32_t leg_axis) {
    return plan_insert(measure, TromboneInsert, 1, model, target - measure.value, 2 * model.radius + gap, gap,
                       leg_axis);
}

InsertPlan plan_insert_for_bends(const RouteMeasure& measure, int32_t bends, const BendModel& model, double target,
                                 double gap) {
    const double delta = target - measure.value;
    const double pitch = 2 * model.radius + gap;
    if (bends > 0 && bends % 4 == 0) {
        const int32_t count = bends / 4;
        // Loops and the spaces between them are each one pitch wide, so n loops take 2n - 1
        // pitches. Eight bends with radius 10 and gap 5 make two loops in a width of 3 x 25 = 75.
        return plan_insert(measure, TromboneInsert, count, model, delta, pitch * (2.0 * count - 1), gap);
    }
    // Each half of the staircase is 2 x radius + gap / 2 wide, enough for the two bends on its
    // level.
    if (bends == 6) return plan_insert(measure, StaircaseInsert, 1, model, delta, 4 * model.radius + gap, gap);
    InsertPlan plan;
    plan.notes = "insert: no insert carries " + std::to_string(bends) + " bends";
    return plan;
}

// Measures what a dip made of two S-bends with this offset adds: twice the difference between one
// S-bend and the straight it replaces. An S-bend measured at 52 over a length of 50 with factor 1
// gains 4. The length of one S-bend along the leg is returned too, as the caller needs it for the
// insert's width.
bool shallow_dip_gain(OpticalRouter& router, GroupMeasure& measure, int64_t offset, const BendModel& model,
                      int32_t leg_axis, double& gain, double& length) {
    const std::shared_ptr<Component> s_bend = router.make_s_bend(offset);
    if (!s_bend || s_bend->ports.size() != 2) return false;
    const Port& a = *s_bend->ports.begin()->second;
    const Port& b = *std::next(s_bend->ports.begin())->second;
    // In 128 bits: the S-bend's ports may lie anywhere in the coordinate range.
    const __int128 across = __int128(b.center[1]) - __int128(a.center[1]);
    const __int128 along = __int128(b.center[0]) - __int128(a.center[0]);
    // The S-bend has to shift the route by exactly the requested offset, otherwise the two halves
    // would not meet the leg and the dip's floor.
    if ((across < 0 ? -across : across) != (offset < 0 ? -__int128(offset) : __int128(offset))) return false;
    length = to_user(double(along < 0 ? -along : along));
    const double factor = leg_axis == 1 ? model.straight_y : model.straight_x;
    gain = 2 * (measure_stamp(measure, s_bend, leg_axis == 1) - length * factor);
    return std::isfinite(gain);
}

// Finds the S-bend offset, at most twice the bend radius, whose gain lies closest to the missing
// amount, then plans a leg for the width this dip really has.
InsertPlan plan_shallow_dip(const RouteMeasure& measure, GroupMatchContext& context, double target) {
    InsertPlan plan;
    const double delta = target - measure.value;
    if (!(delta > 0) || !context.router) {
        plan.notes = "insert: the route already reaches the target";
        return plan;
    }
    const BendModel& model = context.model;
    // A provisional plan with an estimated width, made to learn which axis the host leg runs
    // along; the true width is known after the search.
    const InsertPlan first =
        plan_insert(measure, ShallowDipInsert, 1, model, delta, 4 * model.radius + context.gap, context.gap);
    const int32_t axis = first.ok ? first.leg_axis : 0;
    const int64_t grid = std::max<int64_t>(insert_plan_grid(), 1);
    const double steps = std::round(to_database(2 * model.radius) / double(grid));
    // The bound keeps the cast and the product inside the 64-bit range; a value outside it, or
    // NaN, gives 0 and ends in the failure below.
    const int64_t largest = steps >= 0 && steps * double(grid) < 9e18 ? int64_t(steps) * grid : 0;
    const char* cannot_build = "insert: the router cannot build the s-bend a shallow insert needs";
    double gain = 0.0, length = 0.0;
    if (largest < grid || !shallow_dip_gain(*context.router, context.measure, largest, model, axis, gain, length)) {
        plan.notes = cannot_build;
        return plan;
    }
    // The search below needs an upper end that reaches delta, and the largest offset is that end.
    if (gain < delta) {
        plan.notes = "insert: a shallow dip cannot add that much";
        return plan;
    }
    // Bisection over whole grid steps between 0 and the largest offset, keeping the closest probe.
    int64_t best = largest;
    double best_error = std::fabs(gain - delta);
    int64_t low = 0, high = largest / grid;
    while (high - low > 1) {
        const int64_t middle = low + (high - low) / 2;
        double probe = 0.0, probe_length = 0.0;
        const bool made =
            shallow_dip_gain(*context.router, context.measure, middle * grid, model, axis, probe, probe_length);
        // An offset the router cannot build counts as too small, so the search moves on to larger
        // ones. Low therefore stays short of delta or unbuildable, while high reaches it. This
        // relies on the gain growing with the offset.
        if (!made || probe < delta) {
            low = middle;
        } else {
            high = middle;
        }
        // The closest probe may lie on either side of delta, so it is recorded apart from the
        // interval's ends.
        if (made && std::fabs(probe - delta) < best_error) {
            best_error = std::fabs(probe - delta);
            best = middle * grid;
        }
    }
    // Measured again because length still belongs to the largest offset, not to the best one.
    if (!shallow_dip_gain(*context.router, context.measure, best, model, axis, gain, length)) {
        plan.notes = cannot_build;
        return plan;
    }
    plan = plan_insert(measure, ShallowDipInsert, 1, model, delta, 2 * length + context.gap, context.gap);
    if (plan.ok) {
        // Between the two S-bends lies just the gap, so each spans (width - spacing) / 2, which is
        // the measured length. The spacing set by plan_insert also counts two bend radii that a
        // dip does not have.
        plan.spacing = context.gap;
        plan.depth = to_user(best);
    }
    return plan;
}

// Places one bend per inner corner and appends it to out, so the eight points of a staircase give
// six sections. Slanted or coincident neighbours and corners that do not turn make it fail. On
// failure out may already hold some bends, so callers discard it.
bool corners_to_sections(const std::vector<IntVec2>& corners, const OpticalRouter& router,
                         std::vector<RouteSection>& out) {
    for (size_t i = 1; i + 1 < corners.size(); ++i) {
        const int32_t in = insert_plan_direction(corners[i - 1], corners[i]);
        const int32_t turn = insert_plan_direction(corners[i], corners[i + 1]);
        // A 90-degree bend neither goes straight on nor turns back.
        if (in < 0 || turn < 0 || in == turn || (in + 180) % 360 == turn) return false;
        std::shared_ptr<Reference> bend = router.place_bend(in, turn, corners[i - 1], corners[i + 1]);
        if (!bend) return false;
        out.push_back({std::move(bend), PathEventKind::bend90, -1});
    }
    return true;
}

// Builds all new pieces before touching out, so a failure reports an error and leaves out
// unchanged.
bool apply_insert(const OpticalRouterResult& result, const RouteMeasure& measure, const InsertPlan& plan,
                  OpticalRouter& router, OpticalRouterResult& out, ErrorHandler& error) {
    if (!plan.ok || plan.leg >= measure.legs.size() || measure.legs[plan.leg].port + 1 >= measure.ports.size()) {
        error.error("Cannot apply an insert that was not planned.");
        return false;
    }
    const ConnectionLeg& leg = measure.legs[plan.leg];
    // The new pieces go in front of the section that ends the leg; a leg with no such section is
    // the route's closing access leg.
    if (leg.section >= result.sections.size()) {
        error.error("Cannot open the access connection of a route.");
        return false;
    }
    const IntVec2 from = measure.ports[leg.port].center;
    const IntVec2 to = measure.ports[leg.port + 1].center;
    const int32_t axis = plan.leg_axis;
    std::vector<RouteSection> added;
    if (plan.kind == ShallowDipInsert) {
        // Positions are counted in the direction of travel, so the first S-bend placed is the one
        // the route meets first.
        const double sigma = insert_plan_along(to, axis) > insert_plan_along(from, axis) ? 1.0 : -1.0;
        const double v = insert_plan_across(from, axis);
        const int32_t direction = axis == 1 ? (sigma > 0 ? 90 : 270) : (sigma > 0 ? 0 : 180);
        // With width 105 and spacing 5, the first S-bend runs from 52.5 to 2.5 before the centre
        // and the second mirrors it.
        const double half_width = sigma * plan.width / 2, half_spacing = sigma * plan.spacing / 2;
        const int64_t lateral = axis_point(0, plan.depth, 0)[0];
        std::shared_ptr<Reference> down =
            router.place_s_bend(direction, lateral, axis_point(axis, plan.center - half_width, v),
                                axis_point(axis, plan.center - half_spacing, v + plan.depth));
        std::shared_ptr<Reference> up =
            down ? router.place_s_bend(direction, lateral, axis_point(axis, plan.center + half_spacing, v + plan.depth),
                                       axis_point(axis, plan.center + half_width, v))
                 : nullptr;
        if (!down || !up) {
            error.error("Cannot place a shallow insert.");
            return false;
        }
        added.push_back({std::move(down), PathEventKind::s_bend, -1});
        added.push_back({std::move(up), PathEventKind::s_bend, -1});
    } else {
        const std::vector<IntVec2> corners =
            plan.kind == StaircaseInsert
                ? staircase_corners(from, to, axis, plan.center, plan.width, plan.depth)
                : trombone_corners(from, to, axis, plan.count, plan.center, plan.width, plan.depth, plan.spacing);
        if (!corners_to_sections(corners, router, added)) {
            error.error("Cannot place an insert corner.");
            return false;
        }
    }
    out = result;
    // Inserting before the leg's closing section keeps the sections in order of travel.
    out.sections.insert(out.sections.begin() + std::ptrdiff_t(leg.section), added.begin(), added.end());
    return true;
}

// Keeps the two end sections and replaces all between them with bends at the inner points. The
// result and out have to be different objects, because out's sections are cleared while the
// result's ends are still to be read. On failure out is left unchanged.
bool rebuild_arm(const OpticalRouterResult& result, std::vector<IntVec2> points, const OpticalRouter& router,
                 OpticalRouterResult& out) {
    const std::vector<RouteSection>& sections = result.sections;
    if (points.size() < 3 || sections.size() < 2 || sections.front().kind != PathEventKind::end ||
        sections.back().kind != PathEventKind::end || !sections.front().reference || !sections.back().reference)
        return false;
    // The outer points are pinned to where the end sections really sit, and the loop below then
    // checks that this has left no segment slanted.
    points.front() = sections.front().reference->origin;
    points.back() = sections.back().reference->origin;
    for (size_t i = 1; i < points.size(); ++i) {
        if (points[i][0] != points[i - 1][0] && points[i][1] != points[i - 1][1]) return false;
    }
    // The arm leaves the first event and reaches the last one along their directions of travel;
    // an arm that would turn back at either end cannot be joined to the route's access legs.
    const auto travels = [](const RouteSection& event, const IntVec2& a, const IntVec2& b) {
        bool exact = false;
        return insert_plan_direction(a, b) == round_direction(event.reference->rotation, exact) && exact;
    };
    if (!travels(sections.front(), points[0], points[1]) ||
        !travels(sections.back(), points[points.size() - 2], points.back()))
        return false;
    std::vector<RouteSection> bends;
    // A point in the middle of a straight run fails here, since each inner point has to be a real
    // corner.
    if (!corners_to_sections(points, router, bends)) return false;
    out = result;
    out.sections.clear();
    out.sections.push_back(sections.front());
    out.sections.insert(out.sections.end(), bends.begin(), bends.end());
    out.sections.push_back(sections.back());
    return true;
}

}  // namespace velt
