// The driver of geometric matching: measures every built route, lengthens the short ones through
// cluster inserts and u-shifts (or, under equal bend counts, over a bus or with bend-count
// inserts), takes back changes that collide or break the spacing floor, and puts the whole group
// back when it is not completely matched.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "hierarchy/component.h"
#include "routing/matching/census_plan.h"
#include "routing/matching/insert_models.h"
#include "routing/matching/splice_matching.h"

namespace velt {

namespace {

// The note of one route: "r" + its number + ": " + the text.
std::string route_note(uint64_t net, const std::string& text) { return "r" + std::to_string(net) + ": " + text; }

double context_radius(const SpliceContext& context, size_t i) { return i < context.radii.size() ? context.radii[i] : 0.0; }

bool context_parametric(const SpliceContext& context, size_t i) {
    return i < context.parametric.size() && context.parametric[i];
}

// Whether a site joins a cluster: same axis, long enough overlap with every member, and close
// enough to the nearest member across the axis.
bool joins_cluster(const SpliceEntry& candidate, const std::vector<size_t>& cluster,
                   const std::vector<SpliceEntry>& entries) {
    const SpliceSite& e = candidate.site;
    if (entries[cluster.front()].site.axis != e.axis) return false;
    double largest_radius = candidate.radius;
    double nearest = -1.0;
    for (size_t position : cluster) {
        const SpliceEntry& member = entries[position];
        const SpliceSite& m = member.site;
        const double overlap = std::min(e.hi, m.hi) - std::max(e.lo, m.lo);
        if (!(overlap > std::min(e.length, m.length) / 2)) return false;
        largest_radius = std::max(largest_radius, member.radius);
        const double distance = std::fabs(e.level - m.level);
        nearest = nearest < 0 ? distance : std::min(nearest, distance);
    }
    return nearest < std::max(3 * largest_radius, 60.0) + 1;
}

// Takes back one entry's change: its splice, or the rebuild of a parametric route.
void take_back(SpliceEntry& entry, const SpliceContext& context) {
    if (entry.splice) {
        remove_splice(entry);
    } else if (entry.parametric) {
        if (context.restore) context.restore(entry.net);
        entry.rerouted = false;
    }
}

SpliceReport equal_bends_path(const SpliceContext& context, SpliceState& state, ErrorHandler& error) {
    std::vector<SpliceEntry> entries;
    for (size_t i = 0; i < context.routes.size(); ++i) {
        SpliceEntry entry;
        entry.net = i;
        entry.route = context.routes[i];
        entry.radius = route_bend_radius(*entry.route, context_radius(context, i));
        entry.parametric = context_parametric(context, i);
        entries.push_back(std::move(entry));
    }
    double target = 0.0;
    if (match_ride_bus(entries, state, context, target, error)) {
        SpliceReport report;
        report.handled = true;
        report.notes = join_notes(state.notes);
        report.targets.assign(context.routes.size(), target);
        report.changed.assign(context.routes.size(), true);
        return report;
    }
    if (error.failed()) return SpliceReport{};
    state.notes.clear();
    return match_census(entries, state, context, error);
}

// A cluster that found no room as one nest, matched as two: the members on the lower sites as one
// cluster and those on the upper sites as another, each choosing its side and centre as a cluster
// does (the lower part, matched first, tries below first; the upper part then finds the lower
// part's inserts on that side). A few split points near the middle are tried; a split that leaves
// a member unmatched is taken back whole. Returns the number of members matched: all or none, the
// members listed as unspliced in the second case as the failed cluster left them.
int match_split_cluster(const std::vector<size_t>& cluster, std::vector<SpliceEntry>& entries, SpliceState& state,
                        const SpliceContext& context) {
    const size_t m = cluster.size();
    const size_t unspliced_before = state.unspliced.size() - m;
    state.unspliced.resize(unspliced_before);
    std::vector<size_t> splits;
    for (const size_t split : {m / 2, m / 2 + 1, m / 2 - 1})
        if (split >= 2 && split + 2 <= m && std::find(splits.begin(), splits.end(), split) == splits.end())
            splits.push_back(split);
    for (const size_t split : splits) {
        const std::map<uint64_t, Polyline> polylines = state.polylines;
        const size_t notes_before = state.notes.size();
        const std::vector<size_t> lower(cluster.begin(), cluster.begin() + static_cast<std::ptrdiff_t>(split));
        const std::vector<size_t> upper(cluster.begin() + static_cast<std::ptrdiff_t>(split), cluster.end());
        int count = match_cluster(lower, entries, state, context, true);
        if (count == static_cast<int>(lower.size())) count += match_cluster(upper, entries, state, context, true);
        if (count == static_cast<int>(m)) return count;
        for (size_t position : cluster)
            if (entries[position].splice) remove_splice(entries[position]);
        state.polylines = polylines;
        state.notes.resize(notes_before);
        state.unspliced.resize(unspliced_before);
    }
    state.unspliced.insert(state.unspliced.end(), cluster.begin(), cluster.end());
    return 0;
}

// Lengthens the short routes to `targets` through cluster inserts and u-shifts, takes back
// changes that collide or break the spacing floor, and puts everything back when the group is not
// completely matched or, when given, `accept` refuses the result. With `split_clusters`, a
// cluster of four or more that finds no room as one nest is tried as two (`match_split_cluster`).
SpliceReport lengthen_routes(const SpliceContext& context, SpliceState& state, const std::vector<double>& targets,
                             const std::function<bool()>& accept, ErrorHandler& error, bool split_clusters = false) {
    const size_t route_count = context.routes.size();

    // Measurement.
    std::vector<double> report_targets = targets;
    if (report_targets.size() < route_count) report_targets.resize(route_count, 0.0);
    std::vector<SpliceEntry> entries;
    for (size_t i = 0; i < route_count; ++i) {
        SpliceEntry entry;
        entry.net = i;
        entry.route = context.routes[i];
        entry.radius = route_bend_radius(*entry.route, context_radius(context, i));
        entry.parametric = context_parametric(context, i);
        if (!recover_route_polyline(*entry.route, entry.polyline)) {
            state.notes.push_back(route_note(i, "polyline recovery failed"));
            continue;
        }
        state.polylines[i] = entry.polyline;
        entry.site = find_splice_site(*entry.route, context.spacing + 2 * entry.radius, entry.radius + 2);
        const double measured = context.measure ? context.measure(entry.route) : 0.0;
        // A route without a target of its own is matched to what it measures now.
        if (i >= targets.size()) report_targets[i] = measured;
        entry.target = report_targets[i];
        const double scale = entry.site.found
                                 ? (entry.site.axis == 1 ? context.straight_index.x : context.straight_index.y)
                                 : (context.straight_index.x + context.straight_index.y) / 2;
        entry.deficit = (entry.target - measured) / scale;
        if (entry.deficit > context.tolerance) {
            entries.push_back(std::move(entry));
            if (matching_cancellation_check(context, error)) return SpliceReport{};
        } else if (entry.deficit >= -context.tolerance) {
            ++state.matched;
            state.settled.emplace_back(i, entry.polyline);
        } else {
            state.notes.push_back(route_note(i, "target below current length"));
        }
    }

    // Clusters of entries whose sites run side by side.
    std::vector<size_t> with_site;
    for (size_t position = 0; position < entries.size(); ++position)
        if (entries[position].site.found) with_site.push_back(position);
    std::stable_sort(with_site.begin(), with_site.end(),
                     [&](size_t a, size_t b) { return entries[a].site.level < entries[b].site.level; });
    std::vector<std::vector<size_t>> clusters;
    for (size_t position : with_site) {
        bool joined = false;
        for (std::vector<size_t>& cluster : clusters) {
            if (joins_cluster(entries[position], cluster, entries)) {
                cluster.push_back(position);
                joined = true;
                break;
            }
        }
        if (!joined) clusters.push_back({position});
    }
    for (size_t position = 0; position < entries.size(); ++position)
        if (!entries[position].site.found) state.unspliced.push_back(position);

    auto cancelled = [&]() {
        if (!matching_cancellation_check(context, error)) return false;
        revert_entries(entries, context);
        return true;
    };
    for (const std::vector<size_t>& cluster : clusters) {
        if (cancelled()) return SpliceReport{};
        const size_t unspliced_before = state.unspliced.size();
        int count = match_cluster(cluster, entries, state, context);
        // No room at all: every member listed as unspliced, none spliced.
        if (count == 0 && cluster.size() >= 4 && state.unspliced.size() == unspliced_before + cluster.size()) {
            state.crowded_cluster = true;
            if (split_clusters) count = match_split_cluster(cluster, entries, state, context);
        }
        state.matched += count;
    }

    // U-shift of the routes left without an insert.
    if (cancelled()) return SpliceReport{};
    for (size_t i = 0; i < state.unspliced.size(); ++i) {
        if (cancelled()) return SpliceReport{};
        SpliceEntry& entry = entries[state.unspliced[i]];
        std::vector<Polyline> others;
        for (const auto& [net, polyline] : state.polylines)
            if (net != entry.net) others.push_back(polyline);
        if (entry.parametric && u_shift(entry, state.obstacle_boxes, others, context)) {
            entry.rerouted = true;
            state.polylines[entry.net] = entry.polyline;
            ++state.matched;
            state.notes.push_back(route_note(entry.net, "u-shift"));
        } else {
            state.notes.push_back(route_note(entry.net, "unmatched"));
        }
    }

    // Clean-up: changes that collide or break the spacing floor are taken back.
    std::map<uint64_t, size_t> live;
    for (size_t position = 0; position < entries.size(); ++position) live[entries[position].net] = position;
    for (int pass = 0; pass < 3; ++pass) {
        const std::vector<bool> collisions = route_conflicts(context, error, 0, 0.0);
        const std::vector<bool> spacing = route_spacing_violations(context, error);
        if (error.failed()) {
            revert_entries(entries, context);
            return SpliceReport{};
        }
        std::vector<uint64_t> violators;
        for (const auto& [net, position] : live) {
            const bool collides = net < collisions.size() && collisions[net];
            const bool crowds = net < spacing.size() && spacing[net];
            if (collides || crowds) violators.push_back(net);
        }
        if (violators.empty()) break;
        for (uint64_t net : violators) {
            SpliceEntry& entry = entries[live[net]];
            live.erase(net);
            take_back(entry, context);
            --state.matched;
            const bool collides = net < collisions.size() && collisions[net];
            state.notes.push_back(route_note(net, collides ? "REVERTED (collision)" : "REVERTED (spacing floor)"));
        }
        if (pass == 2) {
            for (const auto& [net, position] : live) {
                take_back(entries[position], context);
                --state.matched;
                state.notes.push_back(route_note(net, "REVERTED (global cleanup)"));
            }
            live.clear();
        }
    }

    // Completion.
    SpliceReport report;
    report.handled = state.matched == static_cast<int32_t>(route_count) && (!accept || accept());
    if (!report.handled) {
        revert_entries(entries, context);
        state.notes.push_back("REVERTED (group incomplete)");
    }
    report.notes = state.notes.empty() ? "ok" : join_notes(state.notes);
    report.targets = std::move(report_targets);
    report.changed.assign(route_count, false);
    for (const auto& [net, position] : live)
        if (entries[position].splice || entries[position].rerouted) report.changed[net] = true;
    return report;
}

// Under equal bend counts, routes that share one bend census and lie side by side can all take
// one trombone each, nested as a cluster, where the bend-count inserts placed one route at a time
// find no room. The common target leaves every route short by more than the least trombone and
// by more than the cluster's bump limit (and is not below the census plan's target); the result
// counts only when every route ends with the plan's bend count and one census.
SpliceReport nested_census_path(const SpliceContext& context, ErrorHandler& error) {
    const size_t n = context.routes.size();
    if (n < 2 || !context.measure) return SpliceReport{};
    double R = 0.0;
    std::vector<CensusEntry> census;
    const BendInventory inventory = bend_inventory(*context.routes.front());
    for (size_t i = 0; i < n; ++i) {
        const Component& route = *context.routes[i];
        if (bend_inventory(route) != inventory) return SpliceReport{};
        R = std::max(R, route_bend_radius(route, context_radius(context, i)));
        census.push_back(CensusEntry{context.measure(context.routes[i]), count_route_bends(route), IntVec2{0, 0},
                                     IntVec2{0, 0}});
    }
    if (error.failed() || (context.cancelled && context.cancelled())) return SpliceReport{};
    const BendModel model = route_bend_model(context.routes, context.measure, context.insert_index, R);
    const CensusPlan plan = census_plan(census, model, context.tolerance);
    if (!plan.handled || plan.added_bends.size() < n) return SpliceReport{};
    for (int32_t added : plan.added_bends)
        if (added != 4) return SpliceReport{};
    double longest = 0.0;
    for (const CensusEntry& entry : census) longest = std::max(longest, entry.value);
    const double least = std::max(2 * R + 2, insert_length_for_bends(4, model));
    const double target = std::max(plan.target, longest + least + 2 * context.tolerance);
    const auto accept = [&]() {
        const BendInventory first = bend_inventory(*context.routes.front());
        for (const std::shared_ptr<Component>& route : context.routes)
            if (count_route_bends(*route) != plan.bend_count || bend_inventory(*route) != first) return false;
        return true;
    };
    SpliceState state;
    state.obstacle_boxes = context.obstacle_boxes;
    SpliceReport report = lengthen_routes(context, state, std::vector<double>(n, target), accept, error);
    if (report.handled)
        report.notes = "bend_count K=" + std::to_string(plan.bend_count) + " T=" + fixed_note_number(target, 2) +
                       " nested; " + report.notes;
    return report;
}

}  // namespace

SpliceReport match_path_lengths(const SpliceContext& context, ErrorHandler& error) {
    SpliceState state;
    state.obstacle_boxes = context.obstacle_boxes;
    for (const std::shared_ptr<Component>& route : context.routes)
        if (!route) return SpliceReport{};
    if (context.bends == SpliceBendsEqual) {
        SpliceReport report = equal_bends_path(context, state, error);
        if (report.handled || error.failed()) return report;
        SpliceReport nested = nested_census_path(context, error);
        if (error.failed()) return SpliceReport{};
        return nested.handled ? nested : report;
    }

    std::vector<double> targets = context.targets;
    if (context.bends == SpliceBendsEqualAdded && !targets.empty()) {
        double R = 0.0;
        for (size_t i = 0; i < context.routes.size(); ++i)
            R = std::max(R, route_bend_radius(*context.routes[i], context_radius(context, i)));
        for (double& target : targets) target += 2.35 * R + 3.0;
    }
    SpliceReport report = lengthen_routes(context, state, targets, {}, error);
    if (report.handled || error.failed() || !state.crowded_cluster) return report;
    // The one-nest road left the group unmatched (and put it back) with a cluster too wide for its
    // window: tried again, such clusters as two nests (without one, the second road would only
    // repeat the first). The first road's report stands when this fails too.
    // The two halves choose their loop counts each on its own: under equal added bends the result
    // counts only when every route gained as many bends as the first.
    std::function<bool()> accept;
    std::vector<int32_t> bends_before;
    if (context.bends == SpliceBendsEqualAdded) {
        for (const std::shared_ptr<Component>& route : context.routes) bends_before.push_back(count_route_bends(*route));
        accept = [&]() {
            for (size_t i = 1; i < context.routes.size(); ++i)
                if (count_route_bends(*context.routes[i]) - bends_before[i] !=
                    count_route_bends(*context.routes[0]) - bends_before[0])
                    return false;
            return true;
        };
    }
    SpliceState split_state;
    split_state.obstacle_boxes = context.obstacle_boxes;
    SpliceReport split = lengthen_routes(context, split_state, targets, accept, error, true);
    if (error.failed()) return SpliceReport{};
    return split.handled ? split : report;
}

}  // namespace velt
