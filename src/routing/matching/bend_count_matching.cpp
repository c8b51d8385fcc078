// Matching of built routes that must all end with the same bend counts: a fan is rebuilt over
// private bus tracks with four bends each, or else every route gets one insert of the planned
// number of bends. Either every route ends matched or every route is put back.
#include <algorithm>
#include <cmath>

#include "core/config.h"
#include "core/units.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "routing/matching/census_plan.h"
#include "routing/matching/ride_bus_plan.h"
#include "routing/matching/splice_matching.h"

namespace velt {

namespace {

constexpr char interrupted_message[] = "Path-length matching was interrupted by its caller.";

// Gives the largest radius in the group, or 0 for an empty list. Both matchers space their tracks
// and inserts by this one value, while each new route is still built with its own entry's radius.
double bend_group_radius(const std::vector<SpliceEntry>& entries) {
    double radius = 0.0;
    for (const SpliceEntry& entry : entries) radius = std::max(radius, entry.radius);
    return radius;
}

std::vector<std::shared_ptr<Component>> entry_routes(const std::vector<SpliceEntry>& entries) {
    std::vector<std::shared_ptr<Component>> routes;
    for (const SpliceEntry& entry : entries) routes.push_back(entry.route);
    return routes;
}

// Port centres are held in integer database units; the site and polyline arithmetic below works in
// user units.
RealVec2 port_user_center(const Port& port) { return {to_user(port.center[0]), to_user(port.center[1])}; }

bool any_flag(const std::vector<bool>& flags) { return std::find(flags.begin(), flags.end(), true) != flags.end(); }

// Puts every route of a ride-bus attempt back: parametric routes through the context, others by
// their saved reference lists.
void revert_ride_bus(std::vector<SpliceEntry>& entries, const SpliceContext& context,
                     const std::vector<std::vector<std::shared_ptr<Reference>>>& saved) {
    // Works on a half-finished attempt too: a set splice marks a non-parametric route whose
    // references were already swapped, so routes the rebuild loop has not reached are left alone.
    // Parametric routes are handed to the restore callback whether or not they were rerouted yet.
    for (size_t i = 0; i < entries.size(); ++i) {
        SpliceEntry& entry = entries[i];
        if (entry.parametric) {
            if (context.restore) context.restore(entry.net);
        } else if (entry.splice) {
            // The raw pointers are gathered before the removal because remove_references alters
            // the very list being walked.
            ReferenceSet all;
            for (const std::shared_ptr<Reference>& reference : entry.route->references) all.insert(reference.get());
            entry.route->remove_references(all);
            if (i < saved.size())
                entry.route->references.insert(entry.route->references.end(), saved[i].begin(), saved[i].end());
            // Clearing the splice drops the marker, so a second revert would not touch this route
            // again.
            entry.splice.reset();
        }
    }
}

// True when the route's bends are exactly four 90-degree bends of one kind.
bool four_plain_bends(const Component& route) {
    // The inventory pairs a bend name with its count. One single entry is required, so four bends
    // split over two cell names, such as 3 + 1, fail even if all of them are 90-degree bends.
    const BendInventory inventory = bend_inventory(route);
    return inventory.size() == 1 && inventory.front().first.rfind("bend90", 0) == 0 && inventory.front().second == 4;
}

}  // namespace

// Plans bus tracks from the port positions, rebuilds the non-parametric routes, then tunes each
// bus until its route measures the planned length. Every exit after the first change goes through
// revert_ride_bus, and target is written only on success, so a false result leaves the caller's
// value as it was.
bool match_ride_bus(std::vector<SpliceEntry>& entries, SpliceState& state, const SpliceContext& context,
                    double& target, ErrorHandler& error) {
    std::vector<CensusEntry> census;
    for (const SpliceEntry& entry : entries) {
        auto start = entry.route->ports.find("P0");
        auto end = entry.route->ports.find("P1");
        if (start == entry.route->ports.end() || end == entry.route->ports.end() || !start->second || !end->second)
            return false;
        // Only the port centres carry information here; length and bend count stay zero because
        // the plan works on the fan's geometry.
        census.push_back(CensusEntry{0.0, 0, start->second->center, end->second->center});
    }
    const double R = bend_group_radius(entries);
    Fan fan;
    if (!describe_fan(census, fan)) return false;
    const BendModel model = route_bend_model(entry_routes(entries), context.measure, context.insert_index, R);
    // With no targets at all the floor is 0: the plan's own target then sets the common value.
    const double floor =
        context.targets.empty() ? 0.0 : *std::max_element(context.targets.begin(), context.targets.end());
    // A positive min_gap replaces the spacing even when it is smaller: 2 against a spacing of 3
    // gives 2 here, whereas match_census takes the larger, 3.
    const double gap = context.min_gap > 0 ? context.min_gap : context.spacing;
    const RideBusPlan plan = ride_bus_plan(fan, census, model, {}, floor, gap);
    // The per-net lists are indexed by entry position from here on, so a short one has to be
    // turned down before any route is changed.
    if (!plan.handled || plan.bus.size() < entries.size() || plan.rise.size() < entries.size() ||
        plan.fall.size() < entries.size() || fan.start_across.size() < entries.size() ||
        fan.end_across.size() < entries.size())
        return false;
    const double T = plan.target;

    // New routes over the fan's start and end lines.
    std::vector<std::vector<std::shared_ptr<Reference>>> saved(entries.size());
    // Travel direction in degrees: 90 when the fan runs along y, 0 along x. The start port faces
    // the opposite way, 270 or 180, and the end port faces along the travel.
    const double travel = fan.axis == 1 ? 90.0 : 0.0;
    auto fan_point = [&](double along, double across) {
        const RealVec2 p = fan.axis == 1 ? RealVec2{across, along} : RealVec2{along, across};
        return IntVec2{static_cast<int64_t>(std::llround(to_database(p[0]))),
                       static_cast<int64_t>(std::llround(to_database(p[1])))};
    };
    for (size_t i = 0; i < entries.size(); ++i) {
        SpliceEntry& entry = entries[i];
        if (entry.parametric) continue;
        const Port a(fan_point(fan.start, fan.start_across[i]), std::fmod(travel + 180.0, 360.0),
                     entry.route->ports.at("P0")->spec, true, false, 0);
        const Port b(fan_point(fan.end, fan.end_across[i]), travel, entry.route->ports.at("P1")->spec, true, false, 0);
        std::shared_ptr<Component> built = context.build_route ? context.build_route(a, b, entry.radius) : nullptr;
        // A missing builder counts as a failed build. Routes swapped earlier in this loop are put
        // back as well.
        if (!built) {
            revert_ride_bus(entries, context, saved);
            return false;
        }
        // The saved copy has to be taken before the removal below; its shared pointers also keep
        // the old references alive until a possible revert.
        saved[i] = entry.route->references;
        ReferenceSet all;
        for (const std::shared_ptr<Reference>& reference : entry.route->references) all.insert(reference.get());
        entry.route->remove_references(all);
        entry.route->references.push_back(std::make_shared<Reference>(built));
        entry.splice = std::move(built);
    }

    // Bus search per net.
    double highest = fan.start_across[0], lowest = highest;
    for (size_t i = 0; i < entries.size(); ++i) {
        // Both ends of every net count, so the range spans the whole fan and a bus placed beyond
        // it lies outside all start and end lines.
        highest = std::max({highest, fan.start_across[i], fan.end_across[i]});
        lowest = std::min({lowest, fan.start_across[i], fan.end_across[i]});
    }
    const double grid = to_user(config.grid.load());
    for (size_t v = 0; v < entries.size(); ++v) {
        SpliceEntry& entry = entries[v];
        // A net whose end is level with or above its start takes a bus above the highest line,
        // otherwise one below the lowest. The search variable is the distance from that edge.
        const bool up = !(fan.start_across[v] > fan.end_across[v]);
        const double p = up ? highest : lowest;
        const double d = up ? 1.0 : -1.0;
        // A parametric route has no splice and is rerouted itself; for the others the new inner
        // component is rerouted.
        const std::shared_ptr<Component> rebuilt = entry.splice ? entry.splice : entry.route;
        const double l = fan.start_across[v], m = fan.end_across[v];
        const double u0 = fan.start, u1 = plan.rise[v], u2 = plan.fall[v], u5 = fan.end;
        TrialFunction trial = [&](double x) {
            // The absolute value keeps the bus on its own side of the edge for negative guesses,
            // and a positive grid snaps the track. With p = 100, d = -1, x = -7.26 and grid 0.5,
            // the raw 92.74 becomes 92.5.
            const double t = grid > 0 ? grid * std::rint((p + d * std::fabs(x)) / grid) : p + d * std::fabs(x);
            // The six points run along the start line to u1, across to the bus, along it to u2,
            // across to the end line and on to the end. The four inner points are the corners,
            // hence the four bends tested afterwards.
            const double along[6] = {u0, u1, u1, u2, u2, u5};
            const double across[6] = {l, l, t, t, m, m};
            Polyline points;
            for (int i = 0; i < 6; ++i)
                points.push_back(fan.axis == 1 ? RealVec2{across[i], along[i]} : RealVec2{along[i], across[i]});
            if (context.reroute) context.reroute(rebuilt, route_waypoints(points, 2 * R));
            return context.measure ? context.measure(entry.route) : 0.0;
        };
        double out = 0.0;
        // Planned distance of the bus from the edge. The second value given to the search lies 0.3
        // further out, so the two differ even when the plan puts the bus on the edge itself.
        const double start = std::fabs(plan.bus[v] - p);
        search_target(trial, out, T, start, 0.3 + start, context.tolerance, grid);
        // The right length alone is not enough: a route with the wrong bends would break the
        // matched bend count.
        const bool reached = std::fabs(T - out) <= context.tolerance && four_plain_bends(*entry.route);
        if (matching_cancellation_check(context, error) || !reached) {
            revert_ride_bus(entries, context, saved);
            return false;
        }
    }

    // Conflicts are looked for only once every net is on its final bus, since an earlier net could
    // still clash with one tuned after it.
    const std::vector<bool> collisions = route_conflicts(context, error, 0, 0.0);
    const std::vector<bool> spacing = route_spacing_violations(context, error);
    if (error.failed() || any_flag(collisions) || any_flag(spacing)) {
        revert_ride_bus(entries, context, saved);
        return false;
    }
    size_t up_count = 0;
    // Uses the same tie rule as the bus search, so a level net is counted as up.
    for (size_t i = 0; i < entries.size(); ++i)
        if (!(fan.end_across[i] < fan.start_across[i])) ++up_count;
    state.notes.push_back("ride_bus T=" + fixed_note_number(T, 2) + " up=" + std::to_string(up_count) +
                          " down=" + std::to_string(entries.size() - up_count));
    target = T;
    return true;
}

// Plans a common bend count K and length T, places one insert in each route that lacks bends, then
// checks the group as a whole. Any failure after the first insert removes all of them; handled is
// set only at the very end.
SpliceReport match_census(std::vector<SpliceEntry>& entries, SpliceState& state, const SpliceContext& context,
                          ErrorHandler& error) {
    SpliceReport report;
    const double gap = std::max(context.spacing, context.min_gap);
    const double R = bend_group_radius(entries);

    // Planning.
    std::vector<CensusEntry> census;
    for (const SpliceEntry& entry : entries) {
        const double value = context.measure ? context.measure(entry.route) : 0.0;
        // census_plan reads only the length and the bend count, so the port centres can stay zero.
        census.push_back(CensusEntry{value, count_route_bends(*entry.route), IntVec2{0, 0}, IntVec2{0, 0}});
    }
    const BendModel model = route_bend_model(entry_routes(entries), context.measure, context.insert_index, R);
    // The plan tries the largest bend count first and then climbs in steps of two, which keeps the
    // parity. For routes with 2 and 6 bends the first candidate is K = 6, adding 4 and 0.
    const CensusPlan plan = census_plan(census, model, context.tolerance);
    if (!plan.handled || plan.added_bends.size() < entries.size()) {
        report.notes = plan.notes;
        return report;
    }
    const int32_t K = plan.bend_count;
    // Multiples of four become a trombone with one repeat per four bends, so 8 added bends give a
    // count of 2; other numbers give a staircase. Zero would also select a trombone, which is why
    // both callers skip it first.
    auto insert_kind = [](int32_t added) { return added % 4 != 0 ? StaircaseInsert : TromboneInsert; };
    auto insert_count = [](int32_t added) { return int64_t{added < 4 ? 1 : added / 4}; };
    double T = plan.target;
    for (size_t i = 0; i < entries.size(); ++i) {
        const int32_t added = plan.added_bends[i];
        // The insert as drawn, at a pitch of gap + 2 * R, may add more length than the plan
        // assumed, so T is raised and never lowered. A route of 100 whose insert adds 12 lifts a
        // planned 110 to 112.
        if (added != 0)
            T = std::max(T, census[i].value + insert_added_length(insert_kind(added), insert_count(added), model,
                                                                  gap + 2 * R));
    }
    state.notes.push_back("bend_count K=" + std::to_string(K) + " T=" + fixed_note_number(T, 2));

    // All centre lines are recovered before any insert is placed, because the clearance test of
    // one net looks at every other net. Failing here leaves the routes unchanged.
    for (SpliceEntry& entry : entries) {
        if (!recover_route_polyline(*entry.route, entry.polyline)) {
            report.notes = "bend_count: r" + std::to_string(entry.net) + " recovery failed";
            return report;
        }
        state.polylines[entry.net] = entry.polyline;
    }

    // One insert per route that needs bends.
    std::vector<size_t> spliced;
    // Counts routes that are done, including those needing no bends, while spliced lists only the
    // positions that hold an insert and must be undone on failure.
    size_t placed = 0;
    const double grid = to_user(config.grid.load());
    for (size_t position = 0; position < entries.size(); ++position) {
        SpliceEntry& entry = entries[position];
        const std::string name = "r" + std::to_string(entry.net);
        if (context.cancelled && context.cancelled()) {
            // An error already recorded is kept rather than covered by the interruption message.
            if (!error.failed()) error.error(interrupted_message);
            remove_splices(spliced, entries);
            report.notes = join_notes(state.notes);
            return report;
        }
        const int32_t added = plan.added_bends[position];
        if (added == 0) {
            ++placed;
            continue;
        }
        entry.site = find_splice_site(*entry.route, gap + 2 * R, R + 2);
        if (!entry.site.found) {
            // The group can no longer complete, yet the loop goes on so that the notes name each
            // route that could not be placed.
            state.notes.push_back(name + ": no insert cell");
            continue;
        }
        const SpliceSite& site = entry.site;
        const uint8_t kind = insert_kind(added);
        const bool trombone = kind == TromboneInsert;
        const int64_t count = insert_count(added);
        // Width along the route: with gap 3 and R 5, a trombone of count 2 takes 2 * 13 = 26 and a
        // staircase 4 * 5 + 3 = 23.
        const double w = trombone ? static_cast<double>(count) * (gap + 2 * R) : 4 * R + gap;
        // The centre range keeps R + 2 free at both ends of the site. For a site from 0 to 60, R 5
        // and w 26, centres run from 20 to 40; a range turned inside out means the insert does not
        // fit.
        const double c0 = site.lo + (R + 2) + w / 2;
        const double c1 = site.hi - (R + 2) - w / 2;
        if (c0 > c1) {
            state.notes.push_back(name + ": cell too short for census insert");
            continue;
        }
        const std::vector<double> centers = centers_from_middle(c0, c1, 10);
        const RealVec2 A = port_user_center(*site.entry);
        const RealVec2 B = port_user_center(*site.exit);
        // The insert's depth runs across the site's axis, so the index of the other direction
        // applies; depth_model.axis is flipped for the same reason.
        const double depth_index = site.axis == 1 ? context.insert_index.x : context.insert_index.y;
        const double k = trombone ? 2.0 : 4.0;
        const double value = census[position].value;
        const double level_min = std::min(site.level_lo, site.level_hi);
        const double level_max = std::max(site.level_lo, site.level_hi);
        BendModel depth_model = model;
        depth_model.axis = 1 - static_cast<int32_t>(site.axis);
        bool done = false;
        for (size_t ci = 0; ci < centers.size() && !done; ++ci) {
            const double c = centers[ci];
            for (double s : {-1.0, 1.0}) {
                // Signed estimate of the depth, used only for the clearance box. With R 5, 40 of
                // length owed, k 2 and index 1, it is 30 to either side.
                const double d = s * (2 * R + (T - value) / (k * depth_index));
                RealBox box;
                const size_t along = site.axis == 1 ? 1 : 0;
                box.min[along] = c - w / 2 - gap;
                box.max[along] = c + w / 2 + gap;
                // Covers both levels of the site plus the estimated reach, widened by gap. Levels
                // 0 and 4 with d = 30 and gap 3 give -3 to 33.
                box.min[1 - along] = std::min(level_min, level_max + d) - gap;
                box.max[1 - along] = std::max(level_max, level_min + d) + gap;
                if (box_overlaps_any(box, state.obstacle_boxes)) continue;
                bool touches = false;
                for (const auto& [net, polyline] : state.polylines)
                    if (net != entry.net && polyline_touches_box(polyline, box)) touches = true;
                if (touches) continue;
                // Failing to build ends the whole attempt, unlike a blocked box, which only moves
                // on to the next side or centre.
                if (!build_splice(entry, context.build_route)) {
                    remove_splices(spliced, entries);
                    report.notes = join_notes(state.notes);
                    return report;
                }
                const double x0 = insert_depth_for_length(kind, count, depth_model, T - value);
                TrialFunction trial = [&](double x) {
                    const double a = std::fabs(x);
                    const int32_t axis = static_cast<int32_t>(site.axis);
                    Polyline waypoints;
                    if (trombone) {
                        waypoints = route_waypoints(trombone_polyline(A, B, axis, count, c, w, s * a, 2 * R + gap), 2 * R);
                    } else {
                        // Depth is held at 2 * R or more, so all smaller guesses yield the same
                        // staircase.
                        waypoints = route_waypoints(staircase_polyline(A, B, axis, c, w, s * std::max(a, 2 * R)), R);
                    }
                    if (context.reroute) context.reroute(entry.splice, waypoints);
                    return context.measure ? context.measure(entry.route) : 0.0;
                };
                double out = 0.0;
                search_target(trial, out, T, x0, 1.2 * x0 + 2, context.tolerance, grid);
                // K is the bend count of the whole route, not the number added.
                if (std::fabs(T - out) <= context.tolerance && count_route_bends(*entry.route) == K) {
                    spliced.push_back(position);
                    // Later nets must avoid this insert through its box, since state.polylines
                    // still holds the line from before the splice.
                    state.obstacle_boxes.push_back(box);
                    ++placed;
                    state.notes.push_back(name + ": +" + std::to_string(added) + " bends (" +
                                          (trombone ? "trombone" : "staircase") + ")");
                    done = true;
                    break;
                }
                // The route must be back to its unspliced form before the next candidate builds
                // its own splice.
                remove_splice(entry);
            }
        }
        if (!done) state.notes.push_back(name + ": bend-count insert unplaced");
    }

    if (placed != entries.size()) {
        remove_splices(spliced, entries);
        report.notes = join_notes(state.notes) + "; REVERTED (group incomplete)";
        return report;
    }
    const std::vector<bool> collisions = route_conflicts(context, error, 0, 0.0);
    const std::vector<bool> spacing = route_spacing_violations(context, error);
    if (error.failed()) {
        remove_splices(spliced, entries);
        return report;
    }
    if (any_flag(collisions) || any_flag(spacing)) {
        remove_splices(spliced, entries);
        report.notes = join_notes(state.notes) +
                       (any_flag(collisions) ? "; REVERTED (collision)" : "; REVERTED (spacing floor)");
        return report;
    }
    report.handled = true;
    report.targets.assign(entries.size(), T);
    report.notes = join_notes(state.notes);
    report.changed.assign(context.routes.size(), false);
    // The changed flags are indexed by net number, not by position in entries; routes that needed
    // no bends stay false.
    for (size_t position : spliced)
        if (entries[position].net < report.changed.size()) report.changed[entries[position].net] = true;
    return report;
}

}  // namespace velt
