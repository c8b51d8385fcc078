// The passes of the batch router: the initial pass over all nets, the rounds of rip-up and
// reroute, one pass over a key list and the routing of one net with its crossing swap.
#include <algorithm>
#include <chrono>

#include "routing/optical/batch_router.h"

namespace velt {

namespace {

// The steady clock does not step back when the system time is changed, so the differences taken
// from it stay non-negative.
int64_t clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Integer division drops the remainder: 2,999 ns count as 2 microseconds.
int64_t microseconds_between(int64_t start_ns, int64_t end_ns) { return (end_ns - start_ns) / 1000; }

// The strip in front of a routing port, out to the far side of its device's box, that must be
// free of obstacles for the route to leave (or reach) the port.
IntBox approach_strip(const Port& port, int64_t w, const IntBox& access_box) {
    // round_direction needs this flag, but the switch decides on the rounded direction alone.
    bool exact = false;
    // The strip lies opposite to the port's input direction. With input direction 0, w = 5, the
    // port at (100, 0) and an access box starting at x = 60, d is 180 and the strip runs from (60,
    // -5) to (100, 5). The min and max against the port's own coordinate keep the box from
    // inverting when the access box ends short of the port.
    const int32_t d = round_direction(port.input_direction + 180.0, exact);
    const int64_t x = port.center[0], y = port.center[1];
    switch (d) {
        case 90:
            return {{x - w, y}, {x + w, std::max(access_box.max[1], y)}};
        case 270:
            return {{x - w, std::min(access_box.min[1], y)}, {x + w, y}};
        case 180:
            return {{std::min(access_box.min[0], x), y - w}, {x, y + w}};
        case 0:
            return {{x, y - w}, {std::max(access_box.max[0], x), y + w}};
        default:
            // A direction off the axes gets no strip, just the single point of the port centre.
            return {{x, y}, {x, y}};
    }
}

// Thrown through the search by its progress callback when the run is cancelled.
struct SearchCancelled {};

}  // namespace

// Once the poll has returned true it is not asked again: the flag keeps later searches from
// starting, until route_all clears it for a new run.
bool BatchRouter::cancelled() {
    if (!stopped && cancel_poll && cancel_poll()) stopped = true;
    return stopped;
}

// A cancelled search returns a result with a message but no net key or ports, so route_net and
// swap_crossing fill those in after the call.
OpticalRouterResult BatchRouter::search(const Net& net, int64_t crossing_limit, bool strict,
                                        const SearchProgress& callback, bool* relaxed_would_match) {
    // Cleared first, so that the early return for a cancelled run also leaves a defined value.
    if (relaxed_would_match) *relaxed_would_match = false;
    // Without a poll the caller's callback goes straight to the router, which saves the wrapper
    // and the exception path.
    if (!cancel_poll)
        return router.route_search(net.source_routing_port, net.target_routing_port, net.source_port,
                                   net.target_port, s_bend_factory, crossing_limit, strict, callback,
                                   relaxed_would_match);
    OpticalRouterResult cancelled_result;
    cancelled_result.failure_message = "Routing was cancelled.";
    if (cancelled()) return cancelled_result;
    // The search leaves through its progress callback; the net then fails like any net without a
    // path, and the passes above unwind as after a failure.
    const SearchProgress polled = [this, &callback](int32_t iteration) {
        if (cancelled()) throw SearchCancelled{};
        if (callback) callback(iteration);
    };
    try {
        return router.route_search(net.source_routing_port, net.target_routing_port, net.source_port,
                                   net.target_port, s_bend_factory, crossing_limit, strict, polled,
                                   relaxed_would_match);
    } catch (const SearchCancelled&) {
        return cancelled_result;
    }
}

// Adding and removing must use the same result: the path and the ends are taken off the grid by
// repeating the calls that put them there with add set to false. The callers keep
// PassState::routed in step, so that a route is neither removed twice nor left behind.
void BatchRouter::commit(const OpticalRouterResult& result, bool add) {
    router.commit_result_path(result.path, add, result.net_key);
    router.commit_result_ends(result, add, s_bend_factory);
}

// Runs the whole batch: prepares the port access, clears the approaches, reserves every net's
// access, makes the initial pass, then repeats rip-up and reroute until there is nothing to
// resolve, the rounds run out or the run is cancelled. Committed routes stay on the router; the
// reservations and the temporary history cost do not. The routes come back sorted by net key, not
// in routing order.
BatchRouterResult BatchRouter::route_all() {
    BatchRouterResult out;
    stopped = false;
    const int64_t start = clock_ns();
    const size_t n = nets.size();
    out.total_nets = int32_t(n);

    ErrorHandler preparation_error;
    const int64_t prepare_start = clock_ns();
    const bool ready = prepare_port_access(preparation_error);
    out.prepare_time_us = microseconds_between(prepare_start, clock_ns());
    // On this path no access has been claimed through claim_all_access and the history cost is
    // unchanged, so the early return has neither to undo. Each net gets its own failed result with
    // the shared message.
    if (!ready) {
        for (const Net& net : nets) {
            OpticalRouterResult failed;
            failed.net_key = net.key;
            failed.failure_message = preparation_error.message;
            out.routes.push_back(std::move(failed));
        }
        out.failed_nets = int32_t(n);
        out.route_all_time_us = microseconds_between(start, clock_ns());
        std::sort(out.routes.begin(), out.routes.end(),
                  [](const OpticalRouterResult& a, const OpticalRouterResult& b) { return a.net_key < b.net_key; });
        report_progress(0, int32_t(n), int32_t(n), true);
        return out;
    }

    // The approaches to the routing ports are cleared of obstacles.
    for (const Net& net : nets) {
        // route_net turns such a net down without searching, so no obstacles are removed for it.
        if (!net.preparation_message.empty()) continue;
        router.clear_obstacle_box(router.to_cell_box(
            approach_strip(net.source_routing_port, router.collision_offset, net.source_access_box)));
        router.clear_obstacle_box(router.to_cell_box(
            approach_strip(net.target_routing_port, router.collision_offset, net.target_access_box)));
    }

    // A history cost of zero would give the reroute rounds no memory of contested cells, so it is
    // replaced for this run; a non-zero setting is used as it is. The saved value is put back
    // before returning.
    const double saved_history_cost = router.history_cost;
    if (router.history_cost == 0.0) router.history_cost = reroute_history_cost;

    // These arrays are indexed by position in nets, while the order and reroute lists hold keys;
    // net_index translates between the two.
    PassState state;
    state.results.resize(n);
    state.attempted.assign(n, 0);
    state.routed.assign(n, 0);
    state.access_held.assign(n, 0);
    state.swapped.assign(n, 0);
    reset_access_regions();
    // All corridors are reserved before the first search, so that early nets do not take the space
    // in front of ports whose nets come later.
    claim_all_access(state.access_held);

    std::vector<uint64_t> order;
    order.reserve(n);
    for (const Net& net : nets) order.push_back(net.key);

    const int64_t initial_start = clock_ns();
    // Blocking nets are worth collecting only if a reroute round can follow to use them.
    route_keys(order, state, max_reroute_rounds > 0, 1);
    out.initial_route_time_us = microseconds_between(initial_start, clock_ns());

    // Round 1 is the initial pass, so the reported round runs one ahead of i: with three reroute
    // rounds allowed, i goes from 1 to 3 and the round from 2 to 4.
    int32_t round = 1;
    if (max_reroute_rounds >= 1 && !cancelled()) {
        int32_t i = 0;
        while (true) {
            const int64_t round_start = clock_ns();
            ConflictAnalysis analysis = analyse_conflicts(order, state);
            // Without failed nets there is nothing to repair, and without conflict edges there is
            // no net whose removal could help, so another round would be pointless.
            if (analysis.failed.empty() || analysis.edges.empty()) {
                out.reroute_time_us += microseconds_between(round_start, clock_ns());
                break;
            }
            // Only new_order is moved out; the reroute list and the extensions are still read from
            // the analysis, which lives until the end of this iteration.
            order = std::move(analysis.new_order);
            const std::vector<uint64_t>& reroute = analysis.reroute;

            restage_access(reroute, analysis.extensions, state.access_held);

            for (uint64_t key : reroute) {
                auto it = net_index.find(key);
                // A net that failed before has no route on the grid, and removing one would take
                // away cells it never added.
                if (it == net_index.end() || !state.routed[it->second]) continue;
                commit(state.results[it->second], false);
                state.routed[it->second] = 0;
            }
            ++i;
            ++round;
            // The last permitted round collects no conflicts because no analysis comes after it.
            // With a limit of 3, rounds i = 1 and 2 collect and i = 3 does not.
            route_keys(reroute, state, i < max_reroute_rounds, round);
            out.reroute_time_us += microseconds_between(round_start, clock_ns());
            if (i >= max_reroute_rounds || cancelled()) break;
        }
    }

    for (uint64_t key : order) {
        auto it = net_index.find(key);
        OpticalRouterResult result;
        // A net that a cancelled initial pass did not reach has no result of its own, so it is
        // reported as failed with a message here.
        if (it != net_index.end() && state.attempted[it->second]) {
            result = std::move(state.results[it->second]);
        } else {
            result.net_key = key;
            result.failure_message = "Net was not routed.";
        }
        if (result.success) {
            ++out.successful_nets;
            out.total_crossings += result.num_crossings;
            out.total_cost += result.total_cost;
            out.worst_net_cost = std::max(out.worst_net_cost, result.total_cost);
        } else {
            ++out.failed_nets;
        }
        out.routes.push_back(std::move(result));
    }

    const int64_t cleanup_start = clock_ns();
    // Nets whose search failed took their corridors back in route_net; these are released so that
    // no reservation outlasts the run.
    release_all_access(state.access_held);
    router.history_cost = saved_history_cost;
    const int64_t end = clock_ns();
    out.cleanup_time_us = microseconds_between(cleanup_start, end);
    out.route_all_time_us = microseconds_between(start, end);
    out.cancelled = stopped;

    std::sort(out.routes.begin(), out.routes.end(),
              [](const OpticalRouterResult& a, const OpticalRouterResult& b) { return a.net_key < b.net_key; });
    report_progress(round, out.successful_nets + out.failed_nets, int32_t(n), true);
    return out;
}

// Changes corridor extents between rounds. A release has to see the same cells as the claim before
// it, so the order is fixed: release, reset, extend, claim.
void BatchRouter::restage_access(const std::vector<uint64_t>& reroute,
                                 const std::vector<std::pair<uint64_t, int64_t>>& extensions,
                                 std::vector<uint8_t>& held) {
    release_access(reroute, held);
    // A net outside the reroute list may still hold a corridor that an earlier round lengthened;
    // it is released before the extents are reset and claimed again after, so that the obstacle
    // cells it added are the ones taken away.
    std::vector<uint64_t> reclaim;
    for (size_t p = 0; p < nets.size() && p < held.size(); ++p) {
        const Net& net = nets[p];
        // A corridor that still has its prepared cells is not changed by the reset and can stay
        // claimed.
        if (held[p] && !(net.target_corridor_cells == net.prepared_target_corridor_cells &&
                         net.source_corridor_cells == net.prepared_source_corridor_cells)) {
            release_net_access(net, held[p]);
            reclaim.push_back(net.key);
        }
    }
    reset_access_regions();
    for (const auto& [key, length] : extensions) {
        auto it = net_index.find(key);
        if (it == net_index.end() || length < 1) continue;
        extend_target_corridor(nets[it->second], length);
        // The cell lists are rebuilt from the longer corridor before claim_access below reserves
        // it.
        nets[it->second].update_corridor_cells(router);
    }
    claim_access(reroute, held);
    claim_access(reclaim, held);
}

// Routes the keys one after another, each against the routes committed before it, so the order of
// the keys affects the outcome. A cancellation ends the pass and leaves the entries of the
// remaining nets as they were.
void BatchRouter::route_keys(const std::vector<uint64_t>& keys, PassState& state, bool collect_conflicts,
                             int32_t round) {
    const int32_t total = int32_t(keys.size());
    int32_t counter = 0;
    SearchProgress callback;
    // The counter is captured by reference, so reports from inside a search show the current
    // count. Without a progress receiver the callback stays empty, which search checks before
    // calling it.
    if (progress)
        callback = [this, round, &counter, total](int32_t) { report_progress(round, counter, total, false); };

    for (uint64_t key : keys) {
        if (cancelled()) return;
        auto it = net_index.find(key);
        if (it == net_index.end()) {
            // An unknown key still counts, so that the counter reaches the total.
            report_progress(round, ++counter, total, false);
            continue;
        }
        const size_t p = it->second;
        OpticalRouterResult alternative;
        OpticalRouterResult result =
            route_net(nets[p], state.access_held[p], collect_conflicts, &alternative, callback);
        if (result.success) {
            // A message in the alternative means that the search without crossings was tried and
            // failed, which is when moving a crossed net may pay off. After a successful swap both
            // routes are already committed and stored, so the commit below must be skipped.
            if (!alternative.failure_message.empty() && result.num_crossings > 0 &&
                swap_crossing(p, result, alternative, state, callback)) {
                report_progress(round, ++counter, total, false);
                continue;
            }
            commit(result, true);
            state.routed[p] = 1;
        } else {
            state.routed[p] = 0;
        }
        state.attempted[p] = 1;
        state.results[p] = std::move(result);
        report_progress(round, ++counter, total, false);
    }
}

// Searches for one net without committing the result; that is left to the caller. After a success
// the net's corridor stays released, since the route takes its place, and after a failure it is
// claimed again if it was held on entry.
OpticalRouterResult BatchRouter::route_net(const Net& net, uint8_t& held, bool collect_conflicts,
                                           OpticalRouterResult* alternative, const SearchProgress& callback) {
    OpticalRouterResult result;
    result.net_key = net.key;
    if (alternative) *alternative = OpticalRouterResult{};
    if (!net.preparation_message.empty()) {
        result.failure_message = net.preparation_message;
        result.source_port = net.source_port;
        result.target_port = net.target_port;
        return result;
    }

    const bool was_held = held != 0;
    // The net's own corridor must not block its own search.
    if (was_held) release_net_access(net, held);

    bool relaxed_would_match = false;
    result = search(net, max_crossings, true, callback, &relaxed_would_match);
    // With a crossing limit of 0 the first search was already free of crossings, and a second
    // would only repeat it.
    if (result.success && result.num_crossings > 0 && max_crossings != 0) {
        OpticalRouterResult free_of_crossings = search(net, 0, true, callback);
        if (free_of_crossings.success) {
            // A tie goes to the route without crossings. If that route costs 12 against 10, the
            // crossing route stays and the alternative remains empty, so route_keys does not try a
            // swap.
            if (free_of_crossings.total_cost <= result.total_cost) result = std::move(free_of_crossings);
        } else if (alternative) {
            // The failed result goes to the caller because its blocking nets tell swap_crossing
            // which nets stood in the way.
            free_of_crossings.net_key = net.key;
            free_of_crossings.source_port = net.source_port;
            free_of_crossings.target_port = net.target_port;
            *alternative = std::move(free_of_crossings);
        }
    }
    result.net_key = net.key;
    result.source_port = net.source_port;
    result.target_port = net.target_port;

    if (collect_conflicts && !result.success) {
        if (relaxed_would_match) {
            // A search that goes through other nets only to name them would retrace the strict
            // one and end with its lists, which the result already holds. A cancellation it
            // would have seen first still empties them as its cancelled result would.
            if (cancel_poll && cancelled()) result.violating_nets.clear();
        } else {
            // The relaxed result supplies the nets in the way but never replaces the failed
            // result. Its blocking nets are taken only when the strict search named none.
            OpticalRouterResult relaxed = search(net, max_crossings, false, callback);
            result.violating_nets = std::move(relaxed.violating_nets);
            if (result.blocking_nets.empty()) result.blocking_nets = std::move(relaxed.blocking_nets);
        }
    }

    if (was_held && !result.success && !held && net.preparation_message.empty()) claim_net_access(net, held);
    return result;
}

// Tries to replace a crossing by moving the crossed net: lift it out, route this net without
// crossings, then reroute the other around it. The given result is not on the grid during this, so
// a return of false lets the caller commit it as usual.
bool BatchRouter::swap_crossing(size_t position, const OpticalRouterResult& result,
                                const OpticalRouterResult& alternative, PassState& state,
                                const SearchProgress& callback) {
    const size_t p = position;
    std::vector<uint64_t> candidates;
    for (const RouteSection& section : result.sections) {
        // Key -1 names no net and has to be skipped before the cast, which would turn it into the
        // largest 64-bit key.
        if (section.kind != PathEventKind::crossing || section.key == -1) continue;
        const uint64_t key = uint64_t(section.key);
        if (std::find(alternative.blocking_nets.begin(), alternative.blocking_nets.end(), key) ==
            alternative.blocking_nets.end())
            continue;
        if (std::find(candidates.begin(), candidates.end(), key) != candidates.end()) continue;
        auto it = net_index.find(key);
        if (it == net_index.end() || it->second >= state.routed.size()) continue;
        // A net moved by an accepted swap is not lifted again in the same run, which bounds the
        // number of swaps.
        if (!state.routed[it->second] || state.swapped[it->second]) continue;
        candidates.push_back(key);
    }

    const Net& net = nets[p];
    for (uint64_t key : candidates) {
        const size_t o = net_index.at(key);
        if (o == p || o >= state.results.size() || !state.attempted[o] || !state.results[o].success ||
            !state.routed[o])
            continue;
        const Net& other = nets[o];
        // A copy, because the same route is needed to undo the commit, to compare costs and to
        // restore the net if the swap is rejected.
        const OpticalRouterResult old_route = state.results[o];
        const bool other_was_held = state.access_held[o] != 0;

        // The crossed net is lifted out; its corridor is protected while this net searches.
        commit(old_route, false);
        state.routed[o] = 0;
        if (!state.access_held[o] && other.preparation_message.empty()) claim_net_access(other, state.access_held[o]);

        OpticalRouterResult moved = search(net, 0, true, callback);
        moved.net_key = net.key;
        moved.source_port = net.source_port;
        moved.target_port = net.target_port;
        bool accepted = false;
        if (moved.success) {
            // Committed before the other net searches, so that the other net has to find its way
            // around the new route.
            commit(moved, true);
            state.routed[p] = 1;
            // No alternative is requested and no conflicts are collected, so one swap cannot set
            // off another.
            OpticalRouterResult rerouted = route_net(other, state.access_held[o], false, nullptr, callback);
            // The pair must not cost more than before. With old costs 12 + 20 = 32, new costs 15 +
            // 17 are accepted and 15 + 18 are not.
            if (rerouted.success &&
                moved.total_cost + rerouted.total_cost <= result.total_cost + old_route.total_cost) {
                commit(rerouted, true);
                router.add_result_history(old_route, 1);
                state.swapped[o] = 1;
                state.routed[o] = 1;
                state.attempted[o] = 1;
                state.results[o] = std::move(rerouted);
                state.attempted[p] = 1;
                state.results[p] = std::move(moved);
                accepted = true;
            } else {
                // Taken off again before the old route returns, as the two may want the same
                // cells.
                commit(moved, false);
                state.routed[p] = 0;
            }
        }
        if (accepted) return true;
        // The crossed net gets its old route and its reservation state back.
        if (state.access_held[o]) release_net_access(other, state.access_held[o]);
        commit(old_route, true);
        state.routed[o] = 1;
        // The reservation comes back only if the net held one before the attempt; one claimed just
        // for the search has been released above.
        if (other_was_held && !state.access_held[o] && other.preparation_message.empty())
            claim_net_access(other, state.access_held[o]);
    }
    return false;
}

}  // namespace velt
