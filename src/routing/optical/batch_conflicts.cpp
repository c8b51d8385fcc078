// The rip-up rule of the batch router: which routed nets stand in the way of the failed ones,
// the groups they form and the order in which a group is routed again.
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "routing/optical/batch_router.h"

namespace velt {

// Works out, after a routing pass, which routed nets hinder the failed ones and in what order to
// route them again. Corridor scans and the blocking and violating lists of each failed result
// become edges from a failed net to a routed one. Nets linked by edges form components, and each
// is ordered so that failed nets come before the nets in their way. The components are then placed
// into the previous order, and those with corridor edges alone also get graded extensions. The
// pass state is only read.
void add_conflict_edge(std::vector<ConflictEdge>& edges, uint64_t failed_key, uint64_t other_key, uint8_t kind,
                       uint64_t index) {
    // An edge from a net to itself would hold up its own place in order_component, as its
    // in-degree could not reach zero beforehand.
    if (failed_key == other_key) return;
    for (ConflictEdge& edge : edges) {
        if (edge.failed_key != failed_key || edge.other_key != other_key) continue;
        // One edge is kept per pair, so the pair counts once in the in-degree. The lower kind
        // value wins whatever the index: kind 1 with index 0 does not replace kind 0 with index 4.
        if (kind < edge.kind || (kind == edge.kind && index < edge.index)) {
            edge.kind = kind;
            edge.index = index;
        }
        return;
    }
    edges.push_back(ConflictEdge{failed_key, other_key, kind, index});
}

// Both nets need an entry in `ranks`, as at() throws otherwise, while a net without a position
// sorts last. The final comparison by key leaves no ties between different nets, so the sorted
// order is repeatable.
bool reroute_order_less(const std::unordered_set<uint64_t>& failed, const std::unordered_map<uint64_t, uint64_t>& ranks,
                        const std::unordered_map<uint64_t, uint64_t>& positions, uint64_t a, uint64_t b) {
    const bool fa = failed.count(a) != 0, fb = failed.count(b) != 0;
    if (fa != fb) return fa;
    const uint64_t ra = ranks.at(a), rb = ranks.at(b);
    if (ra != rb) return ra < rb;
    auto position = [&](uint64_t key) {
        auto it = positions.find(key);
        return it == positions.end() ? std::numeric_limits<uint64_t>::max() : it->second;
    };
    const uint64_t pa = position(a), pb = position(b);
    if (pa != pb) return pa < pb;
    return a < b;
}

// Scans the cells of the target corridor, widened sideways, and records for each other routed net
// its nearest cell and the number of cells it occupies there.
std::vector<CorridorBlocker> BatchRouter::corridor_blockers(const Net& net, const std::vector<uint8_t>& routed) const {
    std::vector<CorridorBlocker> blockers;
    const CellBox cells = router.to_cell_box(net.target_corridor);
    int64_t x0 = cells.min[0], x1 = cells.max[0], y0 = cells.min[1], y1 = cells.max[1];
    const int64_t g = router.grid_size;
    const int64_t crossing = g * std::max(router.crossing_stamp.width, router.crossing_stamp.height);
    // Half the larger of the crossing size and one grid step, in cells and rounded up: a grid of
    // 10 and a crossing of 50 give (50 + 19) / 20 = 3 cells.
    const int64_t widening = (std::max(crossing, g) + 2 * g - 1) / (2 * g);
    bool exact = false;
    const int32_t d = round_direction(net.target_routing_port.input_direction + 180.0, exact);
    // Widens only across the direction of the corridor, so its length stays as given.
    if (d == 0 || d == 180) {
        y0 -= widening;
        y1 += widening;
    } else {
        x0 -= widening;
        x1 += widening;
    }
    // The distances below are defined for the four axis directions only, so any other direction
    // yields no blockers.
    if (!is_axis_aligned(d)) return blockers;
    const Cell p = router.to_cell_point(net.target_routing_port.center);

    std::unordered_map<uint64_t, size_t> found;
    NetSet in_cell;
    for (int64_t y = y0; y <= y1; ++y) {
        for (int64_t x = x0; x <= x1; ++x) {
            int64_t distance = 0;
            if (d == 0) distance = x - p[0];
            else if (d == 180) distance = p[0] - x;
            else if (d == 90) distance = y - p[1];
            else distance = p[1] - y;
            // Cells behind the target port are left out. With d at 180 and the port at x = 40, a
            // cell at 33 has distance 7 and one at 42 has -2.
            if (distance < 0) continue;
            const int64_t lateral = d == 0 || d == 180 ? std::llabs(y - p[1]) : std::llabs(x - p[0]);
            in_cell.clear();
            router.collect_cell_nets({int32_t(x), int32_t(y)}, in_cell);
            for (uint64_t key : in_cell) {
                if (key == net.key) continue;
                auto at = net_index.find(key);
                // A net beyond the end of `routed` counts as not routed, which also guards the
                // index.
                if (at == net_index.end() || at->second >= routed.size() || !routed[at->second]) continue;
                // Maps a key to its index in `blockers`, not to an address, since the vector may
                // move its elements as it grows.
                auto [entry, added] = found.emplace(key, blockers.size());
                if (added) {
                    blockers.push_back(CorridorBlocker{key, int32_t(distance), int32_t(lateral), 1});
                    continue;
                }
                CorridorBlocker& b = blockers[entry->second];
                ++b.cells;
                // The lateral offset belongs to the nearest cell, so a closer cell replaces both
                // values even when its offset is larger.
                if (distance < b.distance || (distance == b.distance && lateral < b.lateral)) {
                    b.distance = int32_t(distance);
                    b.lateral = int32_t(lateral);
                }
            }
        }
    }
    // The place in this order becomes the edge index and later the rank, so the nearest net comes
    // first. At equal distance and offset the net with more cells leads, and the key settles what
    // remains.
    std::sort(blockers.begin(), blockers.end(), [](const CorridorBlocker& a, const CorridorBlocker& b) {
        if (a.distance != b.distance) return a.distance < b.distance;
        if (a.lateral != b.lateral) return a.lateral < b.lateral;
        if (a.cells != b.cells) return a.cells > b.cells;
        return a.key < b.key;
    });
    return blockers;
}

// Drops unknown, unrouted and repeated keys. Sorting by key makes the edge indices independent of
// the order in which the nets were reported.
std::vector<uint64_t> BatchRouter::routed_subset(const std::vector<uint64_t>& keys,
                                                 const std::vector<uint8_t>& routed) const {
    std::vector<uint64_t> kept;
    std::unordered_set<uint64_t> seen;
    for (uint64_t key : keys) {
        auto it = net_index.find(key);
        if (it == net_index.end() || it->second >= routed.size() || !routed[it->second]) continue;
        if (seen.insert(key).second) kept.push_back(key);
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

// Topological sort in which a net becomes ready once every failed net pointing at it has been
// emitted; reroute_order_less picks among the ready ones. Members must be distinct, because the
// loop runs until `order` is as long as `members`.
std::vector<uint64_t> BatchRouter::order_component(const std::vector<uint64_t>& members,
                                                   const std::vector<ConflictEdge>& edges,
                                                   const std::unordered_set<uint64_t>& failed,
                                                   const std::unordered_map<uint64_t, uint64_t>& positions) const {
    std::unordered_map<uint64_t, uint64_t> in_degree, ranks;
    std::unordered_map<uint64_t, std::vector<uint64_t>> successors;
    for (uint64_t key : members) {
        in_degree[key] = 0;
        ranks[key] = std::numeric_limits<uint64_t>::max();
    }
    for (const ConflictEdge& edge : edges) {
        // Edges that leave the component are ignored, so they cannot hold back a member.
        if (!in_degree.count(edge.failed_key) || !in_degree.count(edge.other_key)) continue;
        successors[edge.failed_key].push_back(edge.other_key);
        ++in_degree[edge.other_key];
        // Only corridor edges give ranks, and each net keeps its lowest. A failed net with
        // blockers at indices 0 and 1 gets rank 0 and the blockers get 1 and 3, which puts each
        // blocker just behind the net it hinders.
        if (edge.kind == uint8_t(ConflictKind::corridor)) {
            uint64_t& rf = ranks[edge.failed_key];
            rf = std::min(rf, 2 * edge.index);
            uint64_t& ro = ranks[edge.other_key];
            ro = std::min(ro, 2 * edge.index + 1);
        }
    }
    std::vector<uint64_t> ready;
    for (uint64_t key : members)
        if (in_degree[key] == 0) ready.push_back(key);
    std::vector<uint64_t> order;
    std::unordered_set<uint64_t> emitted;
    auto less = [&](uint64_t a, uint64_t b) { return reroute_order_less(failed, ranks, positions, a, b); };
    while (order.size() < members.size()) {
        // An empty ready list means a cycle: every member not yet emitted becomes ready.
        if (ready.empty())
            for (uint64_t key : members)
                if (!emitted.count(key)) ready.push_back(key);
        std::sort(ready.begin(), ready.end(), less);
        const uint64_t k = ready.front();
        ready.erase(ready.begin());
        // After a cycle has been broken, a net can be in the ready list twice; the second copy is
        // dropped here.
        if (!emitted.insert(k).second) continue;
        order.push_back(k);
        for (uint64_t s : successors[k]) {
            // An edge is taken off once, when its failed end is emitted, so the unsigned count
            // cannot wrap below zero.
            if (--in_degree[s] == 0 && !emitted.count(s)) ready.push_back(s);
        }
    }
    return order;
}

ConflictAnalysis BatchRouter::analyse_conflicts(const std::vector<uint64_t>& order, const PassState& state) const {
    ConflictAnalysis out;
    for (uint64_t key : order) {
        auto it = net_index.find(key);
        if (it == net_index.end() || it->second >= state.results.size()) continue;
        // Nets that were not attempted in this pass are not counted as failed.
        if (state.attempted[it->second] && !state.results[it->second].success) out.failed.push_back(key);
    }
    for (uint64_t key : out.failed) {
        const size_t p = net_index.at(key);
        const OpticalRouterResult& result = state.results[p];
        const std::vector<CorridorBlocker> corridor = corridor_blockers(nets[p], state.routed);
        const std::vector<uint64_t> blocking = routed_subset(result.blocking_nets, state.routed);
        const std::vector<uint64_t> violating = routed_subset(result.violating_nets, state.routed);
        for (size_t i = 0; i < corridor.size(); ++i)
            add_conflict_edge(out.edges, key, corridor[i].key, uint8_t(ConflictKind::corridor), i);
        for (size_t i = 0; i < blocking.size(); ++i)
            add_conflict_edge(out.edges, key, blocking[i], uint8_t(ConflictKind::blocking), i);
        for (size_t i = 0; i < violating.size(); ++i)
            add_conflict_edge(out.edges, key, violating[i], uint8_t(ConflictKind::violating), i);
    }
    // In this case components, new order, reroute list and extensions stay empty.
    if (out.failed.empty() || out.edges.empty()) return out;

    const std::unordered_set<uint64_t> failed(out.failed.begin(), out.failed.end());
    std::unordered_map<uint64_t, uint64_t> positions;
    for (size_t i = 0; i < order.size(); ++i) positions.emplace(order[i], i);
    std::unordered_map<uint64_t, std::vector<uint64_t>> neighbours;
    for (const ConflictEdge& edge : out.edges) {
        neighbours[edge.failed_key].push_back(edge.other_key);
        neighbours[edge.other_key].push_back(edge.failed_key);
    }

    // Walks the edges in both directions from each net not yet visited. Each edge starts at a
    // failed net taken from `order`, so this loop reaches every component.
    std::unordered_map<uint64_t, size_t> component_of;
    std::unordered_set<uint64_t> visited;
    for (uint64_t start : order) {
        auto adjacent = neighbours.find(start);
        if (adjacent == neighbours.end() || visited.count(start)) continue;
        ConflictComponent component;
        visited.insert(start);
        std::vector<uint64_t> stack;
        uint64_t current = start;
        while (true) {
            component.members.push_back(current);
            for (uint64_t next : neighbours[current])
                if (visited.insert(next).second) stack.push_back(next);
            if (stack.empty()) break;
            current = stack.back();
            stack.pop_back();
        }
        auto position = [&](uint64_t key) {
            auto it = positions.find(key);
            return it == positions.end() ? std::numeric_limits<uint64_t>::max() : uint64_t(it->second);
        };
        std::sort(component.members.begin(), component.members.end(),
                  [&](uint64_t a, uint64_t b) { return position(a) < position(b); });
        // Members are closed under the edges, so one blocking or violating edge between them is
        // enough to clear corridor_only.
        const std::unordered_set<uint64_t> inside(component.members.begin(), component.members.end());
        bool corridor_edge = false, other_edge = false;
        for (const ConflictEdge& edge : out.edges) {
            if (!inside.count(edge.failed_key) || !inside.count(edge.other_key)) continue;
            if (edge.kind == uint8_t(ConflictKind::corridor))
                corridor_edge = true;
            else
                other_edge = true;
        }
        component.corridor_only = corridor_edge && !other_edge;
        component.order = order_component(component.members, out.edges, failed, positions);
        for (uint64_t key : component.members) component_of[key] = out.components.size();
        out.components.push_back(std::move(component));
    }

    // A component goes in whole where its first member stood, and its later members are skipped.
    // With order A, B, C, D and a component ordered D, B, the new order is A, D, B, C and the
    // reroute list is D, B.
    std::vector<uint8_t> placed(out.components.size(), 0);
    for (uint64_t key : order) {
        auto it = component_of.find(key);
        if (it == component_of.end()) {
            out.new_order.push_back(key);
            continue;
        }
        if (placed[it->second]) continue;
        placed[it->second] = 1;
        const std::vector<uint64_t>& block = out.components[it->second].order;
        out.new_order.insert(out.new_order.end(), block.begin(), block.end());
        out.reroute.insert(out.reroute.end(), block.begin(), block.end());
    }

    // Extensions fall by one step per net in routing order: with a step of 40, three nets get 80,
    // 40 and 0, so no two nets of a component share a value.
    const int64_t step = router.grid_size * std::max(router.bend90_stamp.width, router.bend90_stamp.height);
    for (const ConflictComponent& component : out.components) {
        if (!component.corridor_only) continue;
        const size_t m = component.order.size();
        for (size_t i = 0; i < m; ++i)
            out.extensions.emplace_back(component.order[i], step * int64_t(m - 1 - i));
    }
    return out;
}

}  // namespace velt
