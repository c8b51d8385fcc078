#include "routing/matching/group_matching.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/config.h"
#include "core/units.h"
#include "geometry/box.h"
#include "geometry/polygon_boolean.h"
#include "geometry/polygon_offset.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "routing/matching/census_plan.h"
#include "routing/matching/insert_planning.h"
#include "routing/matching/matching_targets.h"
#include "routing/matching/ride_bus_plan.h"
#include "routing/matching/shared_window.h"

namespace velt {

namespace {

// The name of the spacing check in notes.
constexpr const char* spacing_floor_reason = "spacing floor";

// Shifts of a single insert along its leg, as shares of the leg's slack.
constexpr double group_match_shifts[] = {0.0, -0.25, 0.25, -0.5, 0.5};

std::map<std::string, int32_t> group_match_census(const OpticalRouterResult& result) {
    std::map<std::string, int32_t> census;
    for (const RouteSection& section : result.sections) {
        if (section.kind == PathEventKind::end || !section.reference || !section.reference->component) continue;
        ++census[section.reference->component->name];
    }
    return census;
}

std::string group_match_join(const std::vector<std::string>& notes) {
    std::string joined;
    for (const std::string& note : notes) {
        if (!joined.empty()) joined += "; ";
        joined += note;
    }
    return joined;
}

std::string group_match_note(size_t j, const std::string& text) { return "r" + std::to_string(j) + ": " + text; }

// The full width of a route's outline: the widest extent of its port's path profiles (user units),
// of those on `layers` only when any are given.
double route_outline_width(const RouteMeasure& measure, const std::vector<Layer>& layers = {}) {
    double width = 0.0;
    if (measure.ports.empty() || !measure.ports.front().spec) return width;
    for (const auto& [name, profile] : measure.ports.front().spec->path_profiles) {
        if (!layers.empty() && std::find(layers.begin(), layers.end(), profile.layer) == layers.end()) continue;
        width = std::max(width, to_user(int64_t(2 * std::llabs(profile.offset) + profile.width)));
    }
    return width;
}

// Arm pitches of a nest packed tighter than its loop pitch, widest first: the gap between the
// outlines with half an outline to spare for the grid and the collision margins, then the gap alone
// (neighbouring arms run parallel, like the crossbars, which the gap parts between centre lines).
// A group with a spacing floor keeps its gap between the routes' edges on the layers the floor is
// checked on, which arms whose centre lines are only the gap apart cannot: its arms stay the gap
// plus the outline on those layers apart instead.
std::vector<double> tight_arm_pitches(const BendModel& model, double gap, const RouteMeasure& measure,
                                      const RouteBuilder* spacing) {
    const double loop_pitch = 2 * model.radius + gap;
    const double outline = route_outline_width(measure);
    std::vector<double> pitches;
    for (const double pitch :
         {gap + 1.5 * outline, spacing ? gap + route_outline_width(measure, spacing->collision_layers) : gap})
        if (pitch < loop_pitch) pitches.push_back(pitch);
    return pitches;
}

// Whether the changed routes certainly collide, found without the full test: a piece of a changed
// route's new outline that its old outline does not hold lies partly inside another route or an
// obstacle, a margin away from every changed route's old outline grown by the clearance. The full
// test grows the whole new routes and intersects them with their neighbours' whole outlines, so it
// finds that part too. Mitred growing holds the round one the full test uses, and the margin (a few
// grid steps, around the part and inside it) is more than its results move when snapped to the
// grid. False says nothing: the full test decides.
bool changes_surely_collide(const std::vector<OpticalRouterResult>& results,
                            const std::vector<OpticalRouterResult>& working, const std::vector<size_t>& changed,
                            const SectionPortNames& names, const std::vector<std::vector<Polygon>>& polygons,
                            const RouteBuilder& builder) {
    ErrorHandler ignored;
    std::vector<Polygon> fresh;
    std::vector<const Polygon*> old;
    for (size_t c : changed) {
        if (c >= results.size() || c >= working.size() || !results[c].success || !working[c].success) continue;
        std::vector<Polygon> route = builder.route_collision_polygons(working[c], names, ignored);
        if (ignored.failed()) return false;
        fresh.insert(fresh.end(), std::make_move_iterator(route.begin()), std::make_move_iterator(route.end()));
        if (c < polygons.size())
            for (const Polygon& polygon : polygons[c]) old.push_back(&polygon);
    }
    if (fresh.empty()) return false;
    std::vector<IntBox> old_boxes;
    for (const Polygon* polygon : old) old_boxes.push_back(bounds_of_points(polygon->vertices));
    std::vector<const Polygon*> others;
    std::vector<IntBox> other_boxes;
    const auto add_other = [&](const Polygon& polygon) {
        others.push_back(&polygon);
        other_boxes.push_back(bounds_of_points(polygon.vertices));
    };
    for (const Polygon& obstacle : builder.obstacles) add_other(obstacle);
    for (size_t i = 0; i < results.size() && i < polygons.size(); ++i) {
        if (!results[i].success || std::find(changed.begin(), changed.end(), i) != changed.end()) continue;
        for (const Polygon& polygon : polygons[i]) add_other(polygon);
    }
    const int64_t margin = 4 * std::max<int64_t>(config.grid, 1);
    const int64_t reach = builder.collision_offset + margin;
    for (const Polygon& piece : fresh) {
        const IntBox box = bounds_of_points(piece.vertices);
        // A piece the old outline holds as it is adds nothing the old one did not meet.
        bool kept = false;
        for (size_t k = 0; k < old.size() && !kept; ++k)
            kept = old_boxes[k] == box && old[k]->vertices == piece.vertices && old[k]->holes == piece.holes.rings();
        if (kept) continue;
        std::vector<Polygon> near;
        for (size_t k = 0; k < others.size(); ++k)
            if (other_boxes[k].meets(box)) near.push_back(*others[k]);
        if (near.empty()) continue;
        const std::vector<Polygon> inside = boolean({piece}, near, BooleanIntersection);
        if (inside.empty()) continue;
        IntBox inside_box = IntBox::empty();
        for (const Polygon& polygon : inside) inside_box.unite(bounds_of_points(polygon.vertices));
        inside_box = inside_box.grown(reach);
        std::vector<Polygon> old_near;
        for (size_t k = 0; k < old.size(); ++k)
            if (old_boxes[k].meets(inside_box)) old_near.push_back(*old[k]);
        std::vector<Polygon> beyond = inside;
        if (!old_near.empty()) {
            const std::vector<Polygon> grown = offset(old_near, reach, false, ignored);
            if (ignored.failed()) return false;
            beyond = boolean(inside, grown, BooleanDifference);
        }
        if (beyond.empty()) continue;
        const std::vector<Polygon> core = offset(beyond, -margin, false, ignored);
        if (ignored.failed()) return false;
        if (!core.empty()) return true;
    }
    return false;
}

}  // namespace

bool changes_collision_free(const std::vector<OpticalRouterResult>& results,
                            const std::vector<OpticalRouterResult>& working, const std::vector<size_t>& changed,
                            const SectionPortNames& names, const std::vector<std::vector<Polygon>>& polygons,
                            const GroupMatchContext& context, ErrorHandler& error) {
    if (changes_surely_collide(results, working, changed, names, polygons, *context.builder)) return false;
    return !context.builder->routes_collide(results, working, changed, {}, {}, names, polygons, error, nullptr);
}

bool changes_keep_spacing(const std::vector<OpticalRouterResult>& results,
                          const std::vector<OpticalRouterResult>& working, const std::vector<size_t>& members,
                          const std::vector<size_t>& changed, const SectionPortNames& names,
                          const std::vector<std::vector<Polygon>>& polygons, const GroupMatchContext& context,
                          ErrorHandler& error) {
    const RouteBuilder* spacing = context.spacing_builder;
    if (!spacing) return true;
    // Only the group's routes count: the test sees the members alone.
    std::vector<OpticalRouterResult> current, proposed;
    std::vector<std::vector<Polygon>> cached;
    std::vector<size_t> changed_here;
    for (size_t k = 0; k < members.size(); ++k) {
        const size_t m = members[k];
        current.push_back(results[m]);
        proposed.push_back(working[m]);
        cached.push_back(m < polygons.size() ? polygons[m] : std::vector<Polygon>{});
        if (std::find(changed.begin(), changed.end(), m) != changed.end()) changed_here.push_back(k);
    }
    if (spacing->routes_collide(current, proposed, changed_here, {}, {}, names, cached, error, nullptr)) return false;
    if (error.failed()) return false;
    if (changed.size() > 1 && spacing->routes_violate_spacing(working, members, changed, names, error)) return false;
    return !error.failed();
}

GroupMatchReport match_group(std::vector<OpticalRouterResult>& results, const std::vector<size_t>& members,
                             const PathLengthMatching& group, GroupMatchContext& context, ErrorHandler& error) {
    GroupMatchReport report;
    const double tolerance = group.effective_tolerance();
    if (!context.router || !context.builder || context.bend_port.empty()) {
        report.notes = "matching: incomplete router context";
        return report;
    }
    OpticalRouter& router = *context.router;
    const BendModel& model = context.model;
    const size_t n = members.size();
    const auto measure = [&](const OpticalRouterResult& result, RouteMeasure& out) {
        out = RouteMeasure{};
        return measure_route(result, router_section_port_names(router), context.measure, context.s_bend_factory,
                             model.straight_x, model.straight_y, out, error);
    };

    std::vector<RouteMeasure> initial(n);
    for (size_t j = 0; j < n; ++j) {
        if (members[j] >= results.size() || !results[members[j]].success) {
            report.notes = "matching: the group names a net that was not routed";
            return report;
        }
        if (!measure(results[members[j]], initial[j])) return report;
        report.lengths.push_back(initial[j].value);
    }
    {
        ErrorHandler target_error;
        report.targets = resolve_matching_targets(report.lengths, group.target, group.offsets, target_error);
        if (target_error.failed()) {
            report.notes = target_error.message;
            return report;
        }
    }

    std::vector<OpticalRouterResult> backups;
    for (size_t m : members) backups.push_back(results[m]);
    std::vector<std::vector<Polygon>> polygons(results.size());
    for (size_t i = 0; i < results.size(); ++i) {
        if (!results[i].success) continue;
        polygons[i] = context.builder->route_collision_polygons(results[i], router_section_port_names(router), error);
        if (error.failed()) return report;
    }
    const std::vector<std::vector<Polygon>> initial_polygons = polygons;
    std::vector<CensusEntry> census(n);
    for (size_t j = 0; j < n; ++j) {
        census[j].value = initial[j].value;
        census[j].bends = initial[j].bends;
        census[j].start = initial[j].ports.front().center;
        census[j].end = initial[j].ports.back().center;
    }

    std::vector<std::string> notes;
    std::vector<int32_t> planned;
    // A changed route is kept only when its sections still join end to end (as far as the route
    // did before): sections that overrun each other cannot be built.
    const SectionPortNames names = router_section_port_names(router);
    const auto still_joins = [&](const OpticalRouterResult& before, const OpticalRouterResult& after) {
        return route_is_continuous(after, names) || !route_is_continuous(before, names);
    };
    std::vector<size_t> all_changed(members.begin(), members.end());

    // Checks a change of `working` at the given results and, when it passes, keeps it.
    const auto try_commit = [&](const std::vector<OpticalRouterResult>& working, const std::vector<size_t>& changed,
                                bool& failed_check, const char*& reason) {
        failed_check = false;
        if (!changes_collision_free(results, working, changed, names, polygons, context, error)) {
            failed_check = true;
            reason = "collision";
            return !error.failed();
        }
        if (!changes_keep_spacing(results, working, members, changed, names, polygons, context, error)) {
            failed_check = true;
            reason = spacing_floor_reason;
            return !error.failed();
        }
        for (size_t c : changed) results[c] = working[c];
        for (size_t c : changed) {
            polygons[c] = context.builder->route_collision_polygons(results[c], names, error);
            if (error.failed()) return false;
        }
        return true;
    };

    // Applies each (member position, plan) to a working copy of the results and keeps the change
    // when every changed route still joins and the change passes the checks. `kept` says whether it
    // was kept; `reason` names the failed check (null when it was not checked). False on an error.
    //
    // The pairwise spacing test of a change to several members compares their whole routes, so
    // members that the router laid closer than the group's gap refuse every such change, however
    // far its inserts keep from them. Committed one member at a time instead (`one_at_a_time`),
    // each insert is tested alone against the routes as they stand, which counts only what it
    // brings closer: the widest (outermost) insert first, so that each next one lies inside the
    // loops already lifted out of its way. The first insert that fails takes the others back.
    bool one_at_a_time = false;
    // Set when a change to several members failed the spacing floor.
    bool floor_refused = false;
    const auto apply_and_commit = [&](const std::vector<std::pair<size_t, const InsertPlan*>>& inserts, bool& kept,
                                      const char*& reason) {
        kept = false;
        reason = nullptr;
        if (one_at_a_time && inserts.size() > 1) {
            std::vector<std::pair<size_t, const InsertPlan*>> ordered = inserts;
            std::stable_sort(ordered.begin(), ordered.end(),
                             [](const auto& a, const auto& b) { return a.second->width > b.second->width; });
            std::vector<std::pair<OpticalRouterResult, std::vector<Polygon>>> undo;
            const auto take_back = [&]() {
                for (size_t k = undo.size(); k-- > 0;) {
                    const size_t r = members[ordered[k].first];
                    results[r] = std::move(undo[k].first);
                    polygons[r] = std::move(undo[k].second);
                }
            };
            for (const auto& [j, plan] : ordered) {
                const size_t r = members[j];
                std::vector<OpticalRouterResult> working = results;
                if (!apply_insert(results[r], initial[j], *plan, router, working[r], error)) return false;
                bool failed_check = false;
                const char* why = nullptr;
                if (still_joins(results[r], working[r])) {
                    std::pair<OpticalRouterResult, std::vector<Polygon>> before{results[r], polygons[r]};
                    if (!try_commit(working, {r}, failed_check, why)) return false;
                    if (!failed_check) {
                        undo.push_back(std::move(before));
                        continue;
                    }
                }
                take_back();
                reason = why;
                return true;
            }
            kept = true;
            return true;
        }
        std::vector<OpticalRouterResult> working = results;
        std::vector<size_t> changed;
        bool continuous = true;
        for (const auto& [j, plan] : inserts) {
            const size_t r = members[j];
            if (!apply_insert(results[r], initial[j], *plan, router, working[r], error)) return false;
            continuous = continuous && still_joins(results[r], working[r]);
            changed.push_back(r);
        }
        if (!continuous) return true;
        bool failed_check = false;
        const char* why = "";
        if (!try_commit(working, changed, failed_check, why)) return false;
        kept = !failed_check;
        if (failed_check) reason = why;
        if (failed_check && changed.size() > 1 && why == spacing_floor_reason) floor_refused = true;
        return true;
    };

    const double least_trombone = insert_length_for_bends(4, model);
    // Gives each listed member an insert of its own, tried at a few places along its leg on both
    // sides; false on an error.
    const auto place_singles = [&](const std::vector<size_t>& single_members) {
        for (size_t k = 0; k < single_members.size(); ++k) {
            const size_t j = single_members[k];
            const size_t m = members[j];
            const double deficit = report.targets[j] - initial[j].value;
            InsertPlan plan;
            if (planned.empty()) {
                plan = deficit < least_trombone ? plan_shallow_dip(initial[j], context, report.targets[j])
                                                : plan_single_trombone(initial[j], model, report.targets[j],
                                                                       context.gap);
            } else {
                plan = plan_insert_for_bends(initial[j], planned[j], model, report.targets[j], context.gap);
            }
            if (!plan.ok) {
                notes.push_back(group_match_note(j, plan.notes));
                continue;
            }
            const double low = plan.leg_start + plan.width / 2 + plan.end_clearance;
            const double high = plan.leg_end - plan.width / 2 - plan.end_clearance;
            const double slack = high - low;
            bool placed = false;
            for (const double side : {1.0, -1.0}) {
                for (const double shift : group_match_shifts) {
                    InsertPlan placement = plan;
                    placement.depth = std::fabs(plan.depth) * side;
                    placement.center = std::min(high, std::max(low, plan.center + shift * slack));
                    OpticalRouterResult changed_route;
                    if (!apply_insert(results[m], initial[j], placement, router, changed_route, error)) return false;
                    if (!still_joins(results[m], changed_route)) continue;
                    std::vector<OpticalRouterResult> working = results;
                    working[m] = std::move(changed_route);
                    bool failed_check = false;
                    const char* reason = "";
                    if (!try_commit(working, {m}, failed_check, reason)) return false;
                    if (!failed_check) {
                        placed = true;
                        break;
                    }
                }
                if (placed) break;
            }
            if (!placed) notes.push_back(group_match_note(j, "reverted (collision)"));
        }
        return true;
    };

    // Leg axis the window's trombones are planned on: -1 for each net's longest leg.
    int32_t window_axis = -1;

    // The window members as two nests: those on the lowest legs (by leg offset) nested reaching
    // below them, the others reaching above, split near the middle and tried at the loop pitch
    // and then at the tighter arm pitches. `done` is set when a layout was kept; `note` says why
    // none was. False on an error.
    const auto match_split_window = [&](const std::vector<size_t>& window_members,
                                        const std::vector<size_t>& other_members, std::vector<size_t>& riders,
                                        bool& done, std::string& note) {
        done = false;
        riders.clear();
        const size_t m = window_members.size();
        if (m < 4) return true;
        std::vector<double> offsets;
        for (size_t j : window_members) {
            const InsertPlan plan =
                plan_single_trombone(initial[j], model, report.targets[j], context.gap, window_axis);
            if (!plan.ok) return true;
            offsets.push_back(plan.offset);
        }
        std::vector<size_t> order(m);
        for (size_t k = 0; k < m; ++k) order[k] = k;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return offsets[a] < offsets[b]; });
        std::vector<size_t> splits;
        for (size_t d = 0; d <= m / 2; ++d) {
            for (const size_t split : {m / 2 + d, m / 2 - d}) {
                if (split >= 2 && split + 2 <= m &&
                    std::find(splits.begin(), splits.end(), split) == splits.end())
                    splits.push_back(split);
            }
        }
        std::vector<double> pitches{0.0};
        for (const double pitch :
             tight_arm_pitches(model, context.gap, initial[window_members.front()], context.spacing_builder))
            pitches.push_back(pitch);
        // Each kept layout costs a collision test of every member: a few trials at most.
        constexpr int most_trials = 6;
        int trials = 0;
        const char* rejected = nullptr;
        WindowPlan balanced[2];
        // A member short by less than a trombone whose leg runs right beyond a nest, on the side
        // the nest reaches to, lies across it. It may ride over the nest instead: its shallow dip
        // (two S-bends) widened to span the nest, centred on it. Tried only once the nests have
        // failed without riders, with riders found on the nest's own side alone.
        const auto plan_riders = [&](const WindowPlan (&nests)[2], std::vector<size_t>& found,
                                     std::vector<InsertPlan>& rides) {
            found.clear();
            rides.clear();
            for (int part = 0; part < 2; ++part) {
                const double side = part == 0 ? -1.0 : 1.0;
                const std::vector<InsertPlan>& plans = nests[part].plans;
                double outer = 0.0, width = 0.0;
                for (size_t k = 0; k < plans.size(); ++k) {
                    const double reach = plans[k].offset * side;
                    if (k == 0 || reach > outer) outer = reach;
                    width = std::max(width, plans[k].width);
                }
                for (size_t j : other_members) {
                    InsertPlan ride = plan_shallow_dip(initial[j], context, report.targets[j]);
                    if (!ride.ok || ride.leg_axis != plans.front().leg_axis) continue;
                    const double beyond = ride.offset * side - outer;
                    if (!(beyond > 0) || beyond > 2 * model.radius + context.gap) continue;
                    const double flat = width + 2 * context.gap;
                    ride.width += flat - ride.spacing;
                    ride.spacing = flat;
                    ride.center = plans.front().center;
                    ride.depth = std::fabs(ride.depth) * side;
                    if (ride.center - ride.width / 2 < ride.leg_start + ride.end_clearance ||
                        ride.center + ride.width / 2 > ride.leg_end - ride.end_clearance)
                        return false;
                    found.push_back(j);
                    rides.push_back(ride);
                }
            }
            return !found.empty();
        };
        for (const bool with_riders : {false, true}) {
        trials = 0;
        for (const double pitch : pitches) {
            for (const size_t split : splits) {
                if (trials >= most_trials) break;
                WindowPlan nests[2];
                std::vector<size_t> parts[2];
                for (size_t k = 0; k < m; ++k) parts[k < split ? 0 : 1].push_back(window_members[order[k]]);
                bool planned_both = true;
                for (int part = 0; part < 2; ++part) {
                    std::vector<RouteMeasure> measures;
                    std::vector<double> targets;
                    for (size_t j : parts[part]) {
                        measures.push_back(initial[j]);
                        targets.push_back(report.targets[j]);
                    }
                    nests[part] =
                        plan_window(measures, targets, model, context.gap, part == 0 ? -1.0 : 1.0, pitch, window_axis);
                    planned_both = planned_both && nests[part].handled;
                }
                if (split == splits.front() && !with_riders) {
                    balanced[0] = nests[0];
                    balanced[1] = nests[1];
                }
                if (!planned_both) continue;
                std::vector<size_t> found;
                std::vector<InsertPlan> rides;
                if (with_riders && !plan_riders(nests, found, rides)) continue;
                ++trials;
                std::vector<std::pair<size_t, const InsertPlan*>> inserts;
                for (size_t k = 0; k < found.size(); ++k) inserts.emplace_back(found[k], &rides[k]);
                for (int part = 0; part < 2; ++part)
                    for (size_t k = 0; k < parts[part].size(); ++k)
                        inserts.emplace_back(parts[part][k], &nests[part].plans[k]);
                bool kept = false;
                const char* reason = nullptr;
                if (!apply_and_commit(inserts, kept, reason)) return false;
                if (kept) {
                    done = true;
                    riders = found;
                    return true;
                }
                if (!with_riders && reason) rejected = reason;
            }
        }
        }
        if (rejected) {
            note = std::string("window: two nests reverted (") + rejected + ")";
            // Members that take no trombone but run beyond the nests on the same axis are in the
            // way of the nest that reaches towards them.
            const double low = offsets[order.front()], high = offsets[order.back()];
            std::string beyond;
            for (size_t j = 0; j < n; ++j) {
                if (std::find(window_members.begin(), window_members.end(), j) != window_members.end()) continue;
                const InsertPlan probe =
                    plan_single_trombone(initial[j], model, initial[j].value + least_trombone, context.gap);
                if (!probe.ok || (probe.offset < high && probe.offset > low)) continue;
                beyond += (beyond.empty() ? "" : ", ") + std::string("r") + std::to_string(j);
            }
            if (!beyond.empty()) note += ", blocked by " + beyond + " beyond the nested legs";
        } else if (balanced[0].needed_span > 0 && balanced[1].needed_span > 0) {
            char text[200];
            std::snprintf(text, sizeof(text),
                          "window: two nests need leg spans of %.1f and %.1f, the legs share %.1f and %.1f",
                          balanced[0].needed_span, balanced[1].needed_span, balanced[0].shared_span,
                          balanced[1].shared_span);
            note = text;
        }
        return true;
    };

    // The members as one nest on both sides, at the loop pitch and, when the legs are too short for
    // it, at tighter arm pitches. `done` is set when a layout was kept; `refused` stays true when no
    // layout could be planned, `refusal` then holding the last reason; `rejected` names the last
    // failed check of a planned layout. False on an error.
    const auto match_window = [&](const std::vector<size_t>& window_members, bool& done, bool& refused,
                                  WindowPlan& refusal, const char*& rejected) {
        done = false;
        std::vector<RouteMeasure> measures;
        std::vector<double> targets;
        for (size_t j : window_members) {
            measures.push_back(initial[j]);
            targets.push_back(report.targets[j]);
        }
        const auto try_window = [&](double arm_pitch) {
            refused = true;
            for (const double side : {1.0, -1.0}) {
                WindowPlan window =
                    plan_window(measures, targets, model, context.gap, side, arm_pitch, window_axis);
                if (!window.handled) {
                    refusal = std::move(window);
                    continue;
                }
                refused = false;
                std::vector<std::pair<size_t, const InsertPlan*>> inserts;
                for (size_t k = 0; k < window_members.size(); ++k)
                    inserts.emplace_back(window_members[k], &window.plans[k]);
                bool kept = false;
                const char* reason = nullptr;
                if (!apply_and_commit(inserts, kept, reason)) return false;
                if (kept) {
                    done = true;
                    return true;
                }
                if (reason) rejected = reason;
            }
            return true;
        };
        if (!try_window(0.0)) return false;
        // Trombones one loop pitch apart do not fit: nest them closer.
        if (!done && refused && refusal.notes == window_span_note) {
            for (const double arm_pitch :
                 tight_arm_pitches(model, context.gap, initial[window_members.front()], context.spacing_builder)) {
                if (done) break;
                if (!try_window(arm_pitch)) return false;
            }
        }
        return true;
    };

    // A group already within its tolerance with one bend census throughout needs no bus.
    bool already_matched = true;
    for (size_t j = 0; j < n && already_matched; ++j) {
        already_matched = std::fabs(report.targets[j] - initial[j].value) <= tolerance &&
                          group_match_census(results[members[j]]) == group_match_census(results[members.front()]);
    }

    // Set when no layout of the shared window fits the legs: the reason is kept for a group that
    // ends unmatched, since its members' own inserts then fail for the same want of room.
    std::string window_note;
    size_t window_note_at = 0;
    bool bus_done = false;
    // Set when the window was refused for want of leg span: the group may then be tried again as
    // two nests, the lower members' reaching down and the upper members' reaching up.
    bool split_candidate = false;
    // Set when the window was refused because the members' longest legs run along different axes:
    // it may then be tried again on legs of one axis.
    bool axis_candidate = false;
    size_t notes_before_window = 0;
    std::vector<size_t> split_window_members, split_other_members;
    if (group.bends == PathLengthMatching::Equal && !already_matched) {
        bool access = n > 0;
        for (const RouteMeasure& m : initial) access = access && m.ports.size() >= 4 && m.legs.size() >= 3;
        Fan fan;
        RideBusPlan plan;
        std::vector<CensusEntry> entries = census;
        std::vector<double> access_values(n, 0.0);
        if (!access) {
            notes.push_back("ride_bus: a net has no access region to leave from");
        } else {
            for (size_t j = 0; j < n; ++j) {
                access_values[j] = initial[j].legs.front().value + initial[j].legs.back().value;
                entries[j].value -= access_values[j];
                entries[j].start = initial[j].ports[1].center;
                entries[j].end = initial[j].ports[initial[j].ports.size() - 2].center;
            }
            if (!describe_fan(entries, fan)) {
                notes.push_back("ride_bus: the group is not an ordered fan");
            } else {
                const double floor = *std::max_element(report.targets.begin(), report.targets.end());
                plan = ride_bus_plan(fan, entries, model, access_values, floor, context.gap);
                if (!plan.handled) notes.push_back(plan.notes);
            }
        }
        if (plan.handled) {
            std::vector<OpticalRouterResult> working = results;
            bool rebuilt = true;
            for (size_t j = 0; j < n && rebuilt; ++j) {
                rebuilt = rebuild_arm(results[members[j]], ride_bus_arm(fan, plan, int64_t(j)), router,
                                      working[members[j]]) &&
                          still_joins(results[members[j]], working[members[j]]);
            }
            if (!rebuilt) {
                notes.push_back("ride_bus: an arm cannot be rebuilt");
            } else {
                bool failed_check = false;
                const char* reason = "";
                if (!try_commit(working, all_changed, failed_check, reason)) return report;
                if (failed_check) {
                    notes.push_back(std::string("ride_bus: reverted (") + reason + ")");
                } else {
                    std::fill(report.targets.begin(), report.targets.end(), plan.target);
                    bus_done = true;
                }
            }
        }
    }

    if (!bus_done) {
        if (group.bends == PathLengthMatching::EqualAdded) {
            for (double& target : report.targets) target += least_trombone;
            planned.assign(n, 4);
        } else if (group.bends == PathLengthMatching::Equal) {
            const CensusPlan plan = census_plan(census, model, tolerance);
            if (!plan.handled) {
                report.notes = plan.notes;
                return report;
            }
            std::fill(report.targets.begin(), report.targets.end(), plan.target);
            planned = plan.added_bends;
        }

        std::vector<size_t> short_members;
        for (size_t j = 0; j < n; ++j) {
            const double deficit = report.targets[j] - initial[j].value;
            if (deficit > tolerance) short_members.push_back(j);
            else if (deficit < -tolerance) notes.push_back(group_match_note(j, "longer than its target"));
        }

        // The members short by at least a trombone share a window of nested trombones; the others
        // then get inserts of their own (all of them do when there is no window).
        std::vector<size_t> window_members, other_members;
        for (size_t j : short_members) {
            const bool fits = report.targets[j] - initial[j].value >= least_trombone &&
                              (planned.empty() || planned[j] == 4);
            (fits ? window_members : other_members).push_back(j);
        }
        bool window_done = false;
        notes_before_window = notes.size();
        if (window_members.size() >= 2) {
            split_window_members = window_members;
            split_other_members = other_members;
            bool refused = false;
            WindowPlan refusal;
            const char* rejected = nullptr;
            if (!match_window(window_members, window_done, refused, refusal, rejected)) return report;
            if (!window_done && refused) {
                window_note = refusal.notes;
                if (refusal.notes == window_axis_note) axis_candidate = true;
                if (refusal.notes == window_span_note) {
                    split_candidate = true;
                    char text[160];
                    std::snprintf(text, sizeof(text),
                                  "window: %zu nested trombones need a leg span of %.1f, the legs share %.1f",
                                  window_members.size(), refusal.needed_span, refusal.shared_span);
                    window_note = text;
                }
            } else if (!window_done && rejected) {
                window_note = std::string("window: reverted (") + rejected + ")";
            }
            window_note_at = notes.size();
        }

        if (!place_singles(window_done ? other_members : short_members)) return report;
    }

    // Final values and the bend policy; false on an error.
    const auto evaluate = [&]() {
        report.handled = true;
        report.lengths.assign(n, 0.0);
        report.residuals.assign(n, 0.0);
        report.added_bends.assign(n, 0);
        report.bend_census.assign(n, {});
        for (size_t j = 0; j < n; ++j) {
            RouteMeasure final_measure;
            if (!measure(results[members[j]], final_measure)) return false;
            report.lengths[j] = final_measure.value;
            report.residuals[j] = std::fabs(report.targets[j] - final_measure.value);
            report.added_bends[j] = final_measure.bends - initial[j].bends;
            report.bend_census[j] = group_match_census(results[members[j]]);
            if (!(report.residuals[j] <= tolerance)) report.handled = false;
        }
        if (n >= 2 && report.handled) {
            for (size_t i = 1; i < n; ++i) {
                if (group.bends == PathLengthMatching::EqualAdded && report.added_bends[i] != report.added_bends[0]) {
                    report.handled = false;
                    notes.push_back("bends: the group did not end with the same number added");
                    break;
                }
                if (group.bends == PathLengthMatching::Equal && report.bend_census[i] != report.bend_census[0]) {
                    report.handled = false;
                    notes.push_back("bends: the group did not end with the same cell census");
                    break;
                }
            }
        }
        return true;
    };
    const auto put_back = [&]() {
        for (size_t j = 0; j < n; ++j) {
            results[members[j]] = backups[j];
            polygons[members[j]] = initial_polygons[members[j]];
        }
    };
    if (!evaluate()) return report;

    // A window too wide for the shared legs may still fit as two nests of half the members each,
    // the lower part reaching below the group and the upper part above it. Tried only once the
    // one-nest road has failed, so every group that matched before keeps its result.
    if (!report.handled && split_candidate) {
        std::vector<std::string> first_notes = notes;
        put_back();
        notes.resize(notes_before_window);
        std::string split_note;
        bool split_done = false;
        std::vector<size_t> riders;
        if (!match_split_window(split_window_members, split_other_members, riders, split_done, split_note))
            return report;
        if (split_done) {
            std::vector<size_t> singles;
            for (size_t j : split_other_members)
                if (std::find(riders.begin(), riders.end(), j) == riders.end()) singles.push_back(j);
            if (!place_singles(singles)) return report;
            if (!evaluate()) return report;
        }
        if (!split_done || !report.handled) {
            // As the first road left it: unmatched, with its notes; the routes are put back below.
            put_back();
            report.handled = false;
            notes = std::move(first_notes);
            if (split_done) split_note = "window: two nests left the group unmatched";
            if (!split_note.empty()) window_note += "; " + split_note;
        } else {
            window_note.clear();
        }
    }

    // Lays the window again as the settings stand (its leg axis, commits one member at a time): as
    // one nest or, when that is too wide for the legs, as two, then the other members' own inserts.
    // `matched` is set when the group then ends matched. False on an error.
    const auto lay_window_again = [&](bool& matched) {
        put_back();
        notes.resize(notes_before_window);
        matched = false;
        bool done = false, refused = false;
        WindowPlan refusal;
        const char* rejected = nullptr;
        std::vector<size_t> riders;
        if (!match_window(split_window_members, done, refused, refusal, rejected)) return false;
        if (!done && refused && refusal.notes == window_span_note) {
            std::string split_note;
            if (!match_split_window(split_window_members, split_other_members, riders, done, split_note))
                return false;
        }
        if (!done) return true;
        std::vector<size_t> singles;
        for (size_t j : split_other_members)
            if (std::find(riders.begin(), riders.end(), j) == riders.end()) singles.push_back(j);
        if (!place_singles(singles) || !evaluate()) return false;
        matched = report.handled;
        return true;
    };
    // Each road below is tried only once every road above has failed, so every group that matched
    // before keeps its result; a road that does not match puts the routes and notes back.
    const auto try_road = [&](const auto& road) {
        std::vector<std::string> first_notes = notes;
        bool matched = false;
        if (!road(matched)) return false;
        if (matched) {
            window_note.clear();
        } else {
            put_back();
            report.handled = false;
            notes = std::move(first_notes);
        }
        return true;
    };

    // Members whose longest legs run along different axes share no window; on legs of one axis
    // they may (as one nest or as two), tried for each axis in turn.
    if (!report.handled && axis_candidate) {
        const auto on_one_axis = [&](bool& matched) {
            for (const int32_t axis : {0, 1}) {
                window_axis = axis;
                if (!lay_window_again(matched)) return false;
                if (matched) break;
            }
            window_axis = -1;
            return true;
        };
        if (!try_road(on_one_axis)) return report;
    }

    // A layout of several members that the spacing floor refused may have been refused only for
    // stretches the router laid closer than the gap: committed one member at a time, each insert
    // answers only for what it brings closer.
    if (!report.handled && floor_refused) {
        const auto member_by_member = [&](bool& matched) {
            one_at_a_time = true;
            const bool ok = lay_window_again(matched);
            one_at_a_time = false;
            return ok;
        };
        if (!try_road(member_by_member)) return report;
    }

    // The put-back of a group that missed.
    if (!report.handled) {
        for (size_t j = 0; j < n; ++j) {
            results[members[j]] = backups[j];
            report.lengths[j] = initial[j].value;
            report.residuals[j] = std::fabs(report.targets[j] - initial[j].value);
            report.added_bends[j] = 0;
            report.bend_census[j] = group_match_census(results[members[j]]);
        }
    }
    if (!report.handled && !window_note.empty()) notes.insert(notes.begin() + window_note_at, window_note);
    report.notes = group_match_join(notes);
    return report;
}

}  // namespace velt
