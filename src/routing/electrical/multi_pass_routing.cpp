#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <string>

#include "base/text_format.h"
#include "core/units.h"
#include "geometry/shape_support.h"
#include "geometry/polygon_intersection.h"
#include "geometry/primitives.h"
#include "routing/electrical/electrical_router.h"

namespace velt {

namespace {

// A union-find whose representative is the smallest member.
struct SmallestRootSets {
    std::vector<size_t> parent;

    explicit SmallestRootSets(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), size_t(0)); }
    size_t root(size_t i) {
        while (parent[i] != i) {
            parent[i] = parent[parent[i]];
            i = parent[i];
        }
        return i;
    }
    // Joins the sets; returns the new representative.
    size_t unite(size_t a, size_t b) {
        a = root(a);
        b = root(b);
        if (a == b) return a;
        if (a > b) std::swap(a, b);
        parent[b] = a;
        return a;
    }
};

// The points' spans along x, y, x - y and x + y overlap with positive length for both outlines.
bool outlines_overlap(const std::vector<IntVec2>& a, const std::vector<IntVec2>& b) {
    if (a.empty() || b.empty()) return false;
    for (int measure = 0; measure < 4; ++measure) {
        auto value = [measure](const IntVec2& p) {
            switch (measure) {
                case 0: return p[0];
                case 1: return p[1];
                case 2: return p[0] - p[1];
                default: return p[0] + p[1];
            }
        };
        int64_t alo = INT64_MAX, ahi = INT64_MIN, blo = INT64_MAX, bhi = INT64_MIN;
        for (const IntVec2& p : a) alo = std::min(alo, value(p)), ahi = std::max(ahi, value(p));
        for (const IntVec2& p : b) blo = std::min(blo, value(p)), bhi = std::max(bhi, value(p));
        if (std::min(ahi, bhi) <= std::max(alo, blo)) return false;
    }
    return true;
}

struct ConflictPair {
    int64_t a = 0;
    int64_t b = 0;
    int64_t x = 0;
    int64_t y = 0;
};

}  // namespace

std::vector<ElectricalRoute> ElectricalRouter::route(const std::vector<ConnectionRequest>& nets, int32_t iterations,
                                                     bool allow_partial, bool join_routes, ErrorHandler& error) {
    const size_t n = nets.size();
    if (n == 0) return {};
    if (iterations < 1) {
        error.error("Electrical routing needs at least one iteration.");
        return {};
    }
    const size_t layers = mesh.rules.size();
    auto prefix = [n](size_t net) { return n == 1 ? std::string() : "Net " + std::to_string(net) + ": "; };

    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t(0));
    auto reach = [&](size_t i) {
        const ConnectionRequest& net = nets[i];
        return saturating_add(std::llabs(net.end[0] - net.start[0]), std::llabs(net.end[1] - net.start[1]));
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return reach(a) > reach(b); });

    net_groups = group_nets(nets);
    std::vector<int64_t> group_order;
    std::vector<std::vector<size_t>> group_members(n);
    for (size_t i : order) {
        const size_t g = size_t(net_groups[i]);
        if (group_members[g].empty()) group_order.push_back(int64_t(g));
        group_members[g].push_back(i);
    }

    std::vector<int64_t> xs, ys;
    for (const ConnectionRequest& net : nets) {
        xs.push_back(net.start[0]);
        xs.push_back(net.end[0]);
        ys.push_back(net.start[1]);
        ys.push_back(net.end[1]);
    }
    index_own_metal(nets);
    build_tracks(xs, ys);
    mark_own_metal(nets);
    const size_t track_count = tracks.size();

    std::vector<std::vector<IntVec2>> track_outlines;
    if (diagonal)
        for (const RoutingTrack& track : tracks)
            track_outlines.push_back(track.outline(mesh.rules[size_t(track.layer)].width / 2));

    // Pads of every endpoint (2i the start, 2i + 1 the end of net i) and the sets of endpoints
    // whose pads touch.
    SmallestRootSets pad_sets(2 * n);
    std::vector<std::vector<std::pair<uint64_t, Polygon>>> base_conductors(2 * n);
    if (join_routes) {
        std::vector<std::vector<const std::pair<uint64_t, Polygon>*>> pads(2 * n);
        for (size_t e = 0; e < 2 * n; ++e) {
            const ConnectionRequest& net = nets[e / 2];
            const IntVec2 point = e % 2 == 0 ? net.start : net.end;
            const uint64_t layer = e % 2 == 0 ? net.start_layer : net.end_layer;
            for (const auto& entry : net.own_metal)
                if (entry.first == layer && point_in_polygon(point, entry.second.vertices)) pads[e].push_back(&entry);
        }
        for (int64_t g : group_order)
            for (size_t a : group_members[size_t(g)])
                for (size_t b : group_members[size_t(g)])
                    for (size_t p = 2 * a; p < 2 * a + 2; ++p)
                        for (size_t q = 2 * b; q < 2 * b + 2; ++q) {
                            if (p >= q || pad_sets.root(p) == pad_sets.root(q)) continue;
                            bool touch = false;
                            for (const auto* x : pads[p])
                                for (const auto* y : pads[q])
                                    if (!touch && x->first == y->first && intersects(x->second, y->second)) touch = true;
                            if (touch) pad_sets.unite(p, q);
                        }
        for (size_t e = 0; e < 2 * n; ++e)
            for (const auto* pad : pads[e]) base_conductors[pad_sets.root(e)].push_back(*pad);
    }

    base_count.assign(track_count, 0);
    base_cross_count.assign(track_count, 0);
    track_blockers.clear();

    std::vector<ElectricalRoute> routes(n), best_routes;
    std::vector<std::vector<size_t>> joined(n), best_joined;
    std::vector<ConflictPair> best_pairs;
    std::vector<std::vector<int64_t>> track_lists(n);
    std::vector<LayerMetal> metal;
    std::vector<RouteConflict> conflicts;
    std::vector<int64_t> stamp(track_count, -1);
    bool settled = false;

    for (int32_t pass = 0; pass < iterations && !settled; ++pass) {
        pass_factor = pass / 2 >= 6 ? 64 : int32_t(1) << (pass / 2);
        use_count.assign(track_count, 0);
        cross_use_count.assign(track_count, 0);
        std::vector<std::string> failures(n);
        for (size_t i = 0; i < n; ++i) {
            routes[i] = {};
            track_lists[i].clear();
            joined[i].clear();
        }

        SmallestRootSets endpoint_sets(2 * n);
        std::vector<std::vector<std::pair<uint64_t, Polygon>>> set_conductors(2 * n);
        std::vector<std::vector<size_t>> set_members(2 * n);
        for (int64_t group : group_order) {
            const std::vector<size_t>& members = group_members[size_t(group)];
            current_group = group;
            std::vector<size_t> group_tracks;
            const bool use_sets = join_routes && members.size() >= 2;
            if (use_sets)
                for (size_t a : members)
                    for (size_t e = 2 * a; e < 2 * a + 2; ++e) {
                        const size_t r = pad_sets.root(e);
                        endpoint_sets.parent[r] = r;
                        set_conductors[r] = base_conductors[r];
                        set_members[r].clear();
                    }
            for (size_t a : members) {
                ConnectionRequest request = nets[a];
                size_t s = 0, e = 0;
                if (use_sets) {
                    s = endpoint_sets.root(pad_sets.root(2 * a));
                    e = endpoint_sets.root(pad_sets.root(2 * a + 1));
                    if (s == e) {
                        joined[a] = set_members[s];
                        continue;
                    }
                    if (!set_members[s].empty()) {
                        for (const auto& [layer, polygon] : set_conductors[s])
                            if (layer == request.start_layer) request.start_conductors.push_back(polygon);
                        joined[a].insert(joined[a].end(), set_members[s].begin(), set_members[s].end());
                    }
                    if (!set_members[e].empty()) {
                        for (const auto& [layer, polygon] : set_conductors[e])
                            if (layer == request.end_layer) request.end_conductors.push_back(polygon);
                        joined[a].insert(joined[a].end(), set_members[e].begin(), set_members[e].end());
                    }
                }
                ErrorHandler search_error;
                routes[a] = search_route(request, track_lists[a], search_error);
                if (search_error.failed()) {
                    failures[a] = search_error.message;
                    continue;
                }
                for (int64_t t : track_lists[a])
                    if (stamp[size_t(t)] != group) {
                        group_tracks.push_back(size_t(t));
                        stamp[size_t(t)] = group;
                    }
                if (use_sets) {
                    const LayerMetal laid = route_metal(*this, routes[a], error);
                    if (error.failed()) return {};
                    const size_t r = endpoint_sets.unite(s, e), o = r == s ? e : s;
                    set_conductors[r].insert(set_conductors[r].end(), set_conductors[o].begin(), set_conductors[o].end());
                    set_members[r].insert(set_members[r].end(), set_members[o].begin(), set_members[o].end());
                    set_members[r].push_back(a);
                    for (size_t layer = 0; layer < laid.size(); ++layer)
                        for (const Polygon& polygon : laid[layer]) set_conductors[r].push_back({layer, polygon});
                }
            }
            for (size_t t : group_tracks) {
                use_count[t] += 1;
                for (int64_t u : crossing_tracks[t]) cross_use_count[size_t(u)] += 1;
                stamp[t] = -1;
            }
            current_group = -1;
        }

        std::vector<std::string> messages;
        for (size_t i = 0; i < n; ++i)
            if (!failures[i].empty()) messages.push_back(prefix(i) + failures[i]);
        if (!messages.empty()) {
            if (!allow_partial) {
                std::string text;
                for (const std::string& m : messages) text += (text.empty() ? "" : " ") + m;
                error.error(text);
                return {};
            }
            for (const std::string& m : messages) error.warning(m);
        }

        if (!find_conflicts(nets, routes, metal, conflicts, error)) return {};
        if (conflicts.empty()) {
            settled = true;
            break;
        }

        std::vector<ConflictPair> pairs;
        for (const RouteConflict& c : conflicts) {
            const int64_t a = std::min(c.first, c.second), b = std::max(c.first, c.second);
            if (std::any_of(pairs.begin(), pairs.end(), [&](const ConflictPair& p) { return p.a == a && p.b == b; }))
                continue;
            pairs.push_back({a, b, c.x, c.y});
        }
        if (pass == 0 || pairs.size() < best_pairs.size()) {
            best_routes = routes;
            best_joined = joined;
            best_pairs = pairs;
        }

        // Tracks that each group's metal blocks for the other groups in the next pass.
        track_blockers.assign(track_count, {});
        auto block = [&](size_t t, uint32_t g) {
            std::vector<uint32_t>& list = track_blockers[t];
            if (std::find(list.begin(), list.end(), g) == list.end()) list.push_back(g);
        };
        for (size_t i = 0; i < n; ++i) {
            const uint32_t g = uint32_t(net_groups[i]);
            if (!diagonal) {
                for (size_t layer = 0; layer < layers && layer < metal[i].size(); ++layer) {
                    const int64_t s = mesh.rules[layer].spacing, half = mesh.rules[layer].width / 2;
                    for (const Polygon& polygon : metal[i][layer]) {
                        const IntBox b = bounds_of_points(polygon.vertices);
                        const IntBox box = b.grown(s);
                        for (size_t t = 0; t < track_count; ++t)
                            if (tracks[t].layer == layer && tracks[t].band_meets_box(half, box)) block(t, g);
                    }
                }
                continue;
            }
            std::vector<std::pair<size_t, std::vector<IntVec2>>> outlines;
            const ElectricalRoute& r = routes[i];
            for (size_t k = 0; k < r.polylines.size() && k < r.layers.size(); ++k) {
                const size_t layer = size_t(r.layers[k]);
                if (layer >= layers) continue;
                const int64_t a = mesh.rules[layer].spacing + mesh.rules[layer].width / 2;
                for (size_t j = 1; j < r.polylines[k].size(); ++j)
                    outlines.push_back({layer, segment_outline(r.polylines[k][j - 1], r.polylines[k][j], a)});
            }
            for (const RouteVia& placed : r.vias) {
                if (placed.via < 0 || size_t(placed.via) >= vias.size()) continue;
                const ViaDefinition& via = vias[size_t(placed.via)];
                for (size_t layer = 0; layer < layers && layer < 32; ++layer) {
                    if (((via.metal_layers >> layer) & 1u) == 0) continue;
                    const int64_t s = mesh.rules[layer].spacing;
                    const IntBox box = box_around(placed.x, placed.y, s + via.fx, s + via.fy);
                    outlines.push_back({layer, box_outline(box)});
                }
            }
            // Own metal blocks through its bounds grown by the spacing, as without diagonal tracks.
            for (const auto& [layer, polygon] : nets[i].own_metal) {
                if (layer >= layers) continue;
                const IntBox b = bounds_of_points(polygon.vertices);
                const IntBox box = b.grown(mesh.rules[layer].spacing);
                outlines.push_back({layer, box_outline(box)});
            }
            for (const auto& [layer, outline] : outlines)
                for (size_t t = 0; t < track_count; ++t)
                    if (tracks[t].layer == layer && outlines_overlap(track_outlines[t], outline)) block(t, g);
        }

        // Groups in conflict go first next time, in their present order.
        std::vector<bool> marked(n, false);
        for (const ConflictPair& p : pairs) {
            marked[size_t(net_groups[size_t(p.a)])] = true;
            marked[size_t(net_groups[size_t(p.b)])] = true;
        }
        std::stable_partition(group_order.begin(), group_order.end(), [&](int64_t g) { return marked[size_t(g)]; });

        for (size_t t = 0; t < track_count; ++t) {
            if (use_count[t] > 1) base_count[t] += use_count[t] - 1;
            if (cross_use_count[t] > 1) base_cross_count[t] += cross_use_count[t] - 1;
        }
        for (const ConflictPair& p : pairs) {
            const std::vector<int64_t>& la = track_lists[size_t(p.a)];
            const std::vector<int64_t>& lb = track_lists[size_t(p.b)];
            bool shared = false;
            for (int64_t t : la)
                if (std::find(lb.begin(), lb.end(), t) != lb.end()) shared = true;
            if (shared) continue;
            for (const std::vector<int64_t>* list : {&la, &lb})
                for (int64_t t : *list) {
                    base_count[size_t(t)] += 1;
                    for (int64_t u : crossing_tracks[size_t(t)]) base_cross_count[size_t(u)] += 1;
                }
        }

        if (pass + 1 == iterations) {
            if (!allow_partial) {
                std::string text = "Electrical routing could not keep " + std::to_string(best_pairs.size()) +
                                   " pair(s) of nets apart in its best of " + std::to_string(iterations) + " passes:";
                for (size_t k = 0; k < best_pairs.size(); ++k) {
                    const ConflictPair& p = best_pairs[k];
                    text += (k == 0 ? " nets " : "; nets ") + std::to_string(p.a) + " and " + std::to_string(p.b) +
                            " near " + user_point_text({p.x, p.y});
                }
                error.error(text + ".");
                return {};
            }
            routes = best_routes;
            joined = best_joined;
        }
    }

    std::vector<bool> left_out(n, false);
    if (!settled) {
        for (;;) {
            if (!find_conflicts(nets, routes, metal, conflicts, error)) return {};
            if (conflicts.empty()) break;
            std::vector<size_t> counts(n, 0);
            for (const RouteConflict& c : conflicts) counts[size_t(c.first)] += 1;
            size_t v = 0;
            for (size_t i = 1; i < n; ++i)
                if (counts[i] > counts[v]) v = i;
            for (const RouteConflict& c : conflicts) {
                if (size_t(c.first) != v) continue;
                error.warning(prefix(v) + "could not be kept apart from net " + std::to_string(c.second) + " near " +
                              user_point_text({c.x, c.y}) + " in the best of " +
                              std::to_string(iterations) + " passes.");
                break;
            }
            routes[v] = {};
            left_out[v] = true;
            for (bool changed = true; changed;) {
                changed = false;
                for (size_t k = 0; k < n; ++k) {
                    if (left_out[k]) continue;
                    for (size_t j : joined[k]) {
                        if (!left_out[j]) continue;
                        error.warning(prefix(k) + "joined net " + std::to_string(j) + ", which was left out.");
                        routes[k] = {};
                        left_out[k] = true;
                        changed = true;
                        break;
                    }
                }
            }
        }
    }

    std::vector<bool> fixed(n, false);
    for (size_t i = 0; i < n; ++i)
        if (!left_out[i])
            for (size_t j : joined[i]) fixed[j] = true;
    shorten_routes(nets, routes, fixed, error);
    if (error.failed()) return {};
    for (size_t i = 0; i < n; ++i) {
        const std::vector<Polygon> hits = route_obstacle_hits(*this, routes[i], net_groups[i], error);
        if (error.failed()) return {};
        if (!hits.empty()) {
            error.error(
                "Electrical route collides with an obstacle its plan reported as clear. This is a routing-mesh "
                "defect, not a layout one.");
            return {};
        }
    }
    return routes;
}

}  // namespace velt
