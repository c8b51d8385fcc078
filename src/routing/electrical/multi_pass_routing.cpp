/*
 * Routes a set of nets over one shared track graph in repeated passes, raising the cost of
 * contested tracks until no two groups conflict or the passes run out. `ElectricalRouter::route`
 * drives a `PassPlan`: it prepares once, then in each pass routes the groups, reports failed
 * searches, measures conflicts and closes the pass; at the end it leaves out what still conflicts,
 * shortens the routes and checks them. The plan keeps routes, joins and groups, while the counts,
 * blockers and current group that steer a search are written on the router, so one router serves
 * one call at a time. Closing a pass needs the conflicts of the routes just laid, and leaving out
 * needs the best routes put back first.
 */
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
#include "routing/electrical/smallest_root_sets.h"

namespace velt {

namespace {

// The points' spans along x, y, x - y and x + y overlap with positive length for both outlines.
bool outlines_overlap(const std::vector<IntVec2>& a, const std::vector<IntVec2>& b) {
    if (a.empty() || b.empty()) return false;
    // These are the normals of outlines whose edges run horizontally, vertically or at 45 degrees.
    // For convex outlines of that kind, one separating direction among the four proves them apart,
    // and four overlaps prove that they meet.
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
        // Touching does not count: the spans [0, 10] and [10, 20] give 10 <= 10, so outlines that
        // merely share an edge are apart.
        if (std::min(ahi, bhi) <= std::max(alo, blo)) return false;
    }
    return true;
}

// Two nets in conflict, whichever of them caused it, with a < b, and the point of the first
// conflict found between them.
struct ConflictPair {
    int64_t a = 0;
    int64_t b = 0;
    int64_t x = 0;
    int64_t y = 0;
};

// The state of routing the nets in passes of growing congestion cost: their order and groups, the
// pads where endpoints of a group touch, the routes of the present pass and of the best one, and
// the conflicts between them. The congestion counts and blockers that the track costs read stay
// on the router.
const char* const electrical_interruption = "Electrical routing was interrupted by its caller.";

// Made for a single call of `route`. It keeps references to the router and the nets, so both must
// outlive it, and `prepare` must run once before the other steps.
class PassPlan {
  public:
    PassPlan(ElectricalRouter& router, const std::vector<ConnectionRequest>& nets, bool join_routes)
        : router_(router), nets_(nets), n_(nets.size()), join_routes_(join_routes), pad_sets_(2 * n_),
          base_conductors_(2 * n_), routes_(n_), joined_(n_), track_lists_(n_), found_(router, nets),
          left_out_(n_, false) {}

    // Orders the nets longest first, groups them, builds the track graph and finds the touching pads.
    void prepare();
    // Routes every group once with the present congestion costs. False on an error that ends the
    // call; searches that fail are noted in failures().
    bool route_groups(ErrorHandler& error);
    // Reports the failed searches: an error unless partial results are allowed, else warnings.
    // False when that ends the call.
    bool report_failures(bool allow_partial, ErrorHandler& error) const;
    // Finds the conflicts of the present routes; false when building their metal failed.
    bool find_conflicts(ErrorHandler& error) { return found_.measure(routes_, error); }
    bool conflict_free() const { return found_.conflicts().empty(); }
    // Keeps the present routes when they leave fewer conflicting pairs than the best so far, and
    // makes the next pass avoid what conflicted: blocked tracks, conflicting groups first, higher
    // base costs. The last pass instead ends in an error unless partial results are allowed, and
    // otherwise takes the best routes back.
    bool close_pass(int32_t pass, int32_t iterations, bool allow_partial, ErrorHandler& error);
    // Leaves out the nets that conflict most until none conflict, and the nets that joined them.
    bool leave_out_conflicting(int32_t iterations, ErrorHandler& error);
    // Shortens the routes and checks them against the obstacles; the routes, or none on an error.
    std::vector<ElectricalRoute> finish(ErrorHandler& error);

  private:
    std::string prefix(size_t net) const { return n_ == 1 ? std::string() : "Net " + std::to_string(net) + ": "; }
    std::vector<ConflictPair> conflict_pairs() const;
    void block_tracks();
    // The tracks of a layer whose outline may overlap the outline with positive length.
    std::vector<size_t> tracks_near_outline(size_t layer, const std::vector<IntVec2>& outline) const;
    void raise_costs(const std::vector<ConflictPair>& pairs);

    ElectricalRouter& router_;
    const std::vector<ConnectionRequest>& nets_;
    // Must stay declared ahead of the members whose initialisers are sized from it, since members
    // are initialised in declaration order.
    const size_t n_;
    const bool join_routes_;

    // Group numbers in routing order. `close_pass` reorders them between passes, while the order
    // of the nets inside a group stays as `prepare` set it.
    std::vector<int64_t> group_order_;
    // Indexed by group number, which is the smallest net index of the group; the entries at other
    // indexes stay empty.
    std::vector<std::vector<size_t>> group_members_;
    // Pads of every endpoint (2i the start, 2i + 1 the end of net i) and the sets of endpoints
    // whose pads touch.
    SmallestRootSets pad_sets_;
    // The pads of each set of touching endpoints, stored at the set's root. They stay unchanged
    // over the passes, which work on copies.
    std::vector<std::vector<std::pair<uint64_t, Polygon>>> base_conductors_;
    // With diagonal tracks: the outline of every track and per layer how far an outline reaches
    // beyond its track's box.
    std::vector<std::vector<IntVec2>> track_outlines_;
    std::vector<int64_t> outline_reach_;
    // Per track, the group that has already listed it in the present pass, or -1. It keeps a track
    // used by several nets of one group from being counted twice.
    std::vector<int64_t> stamp_;

    std::vector<ElectricalRoute> routes_, best_routes_;
    // Per net, the nets of its group whose laid routes it relies on for its connection. If one of
    // those is left out, this net has to go too.
    std::vector<std::vector<size_t>> joined_, best_joined_;
    std::vector<ConflictPair> best_pairs_;
    // The tracks of each net's route in the present pass. They are not put back with the best
    // routes, because only the passes themselves read them.
    std::vector<std::vector<int64_t>> track_lists_;
    std::vector<std::string> failures_;
    // The conflicts of the routes and the metal of every net.
    RouteConflicts found_;
    std::vector<bool> left_out_;
};

// Appends to `group_order_` and `track_outlines_` without clearing them, so a second call on the
// same plan would double their contents.
void PassPlan::prepare() {
    std::vector<size_t> order(n_);
    std::iota(order.begin(), order.end(), size_t(0));
    auto reach = [&](size_t i) {
        const ConnectionRequest& net = nets_[i];
        return saturating_add(std::llabs(net.end[0] - net.start[0]), std::llabs(net.end[1] - net.start[1]));
    };
    // The stable sort keeps nets of equal Manhattan length in index order, so the routing order is
    // repeatable.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return reach(a) > reach(b); });

    router_.net_groups = group_nets(nets_);
    group_members_.assign(n_, {});
    // A group takes its place from its longest net. With lengths 5, 9 and 7 and nets 0 and 2 in
    // one group, the net order is 1, 2, 0, the group order is 1, 0, and group 0 holds the nets 2,
    // 0.
    for (size_t i : order) {
        const size_t g = size_t(router_.net_groups[i]);
        if (group_members_[g].empty()) group_order_.push_back(int64_t(g));
        group_members_[g].push_back(i);
    }

    router_.build_tracks_for(nets_);
    router_.mark_own_metal(nets_);
    const std::vector<RoutingTrack>& tracks = router_.tracks;
    const size_t track_count = tracks.size();

    if (router_.diagonal) {
        outline_reach_.assign(router_.mesh.rules.size(), 0);
        for (const RoutingTrack& track : tracks) {
            track_outlines_.push_back(track.outline(router_.mesh.rules[size_t(track.layer)].width / 2));
            const IntBox box = track.box(), bounds = bounds_of_points(track_outlines_.back());
            // Tracks are looked up by their box, but the outline can reach past it. The largest
            // overhang on any side of any track of the layer is kept, and `tracks_near_outline`
            // grows its query by it so that no overlapping track is missed.
            int64_t& r = outline_reach_[size_t(track.layer)];
            r = std::max({r, saturating_sub(box.min[0], bounds.min[0]), saturating_sub(box.min[1], bounds.min[1]),
                          saturating_sub(bounds.max[0], box.max[0]), saturating_sub(bounds.max[1], box.max[1])});
        }
    }

    // Endpoint e belongs to net e / 2, as its start when e is even and its end when odd: endpoint
    // 5 is the end of net 2. A pad is own metal on the endpoint's layer that contains the
    // endpoint.
    if (join_routes_) {
        std::vector<std::vector<const std::pair<uint64_t, Polygon>*>> pads(2 * n_);
        for (size_t e = 0; e < 2 * n_; ++e) {
            const ConnectionRequest& net = nets_[e / 2];
            const IntVec2 point = e % 2 == 0 ? net.start : net.end;
            const uint64_t layer = e % 2 == 0 ? net.start_layer : net.end_layer;
            for (const auto& entry : net.own_metal)
                if (entry.first == layer && point_in_polygon(point, entry.second.vertices)) pads[e].push_back(&entry);
        }
        for (int64_t g : group_order_)
            for (size_t a : group_members_[size_t(g)])
                for (size_t b : group_members_[size_t(g)])
                    for (size_t p = 2 * a; p < 2 * a + 2; ++p)
                        for (size_t q = 2 * b; q < 2 * b + 2; ++q) {
                            // The member loops visit both orders of two nets, and p < q keeps one
                            // of them. The case a == b stays in, so a net whose own start and end
                            // pads touch is found as well. Endpoints already in one set need no
                            // polygon test.
                            if (p >= q || pad_sets_.root(p) == pad_sets_.root(q)) continue;
                            bool touch = false;
                            for (const auto* x : pads[p])
                                for (const auto* y : pads[q])
                                    if (!touch && x->first == y->first && intersects(x->second, y->second)) touch = true;
                            if (touch) pad_sets_.unite(p, q);
                        }
        // Runs after all unions, because a root taken earlier could still change and leave the
        // pads filed under an endpoint that is no longer the root.
        for (size_t e = 0; e < 2 * n_; ++e)
            for (const auto* pad : pads[e]) base_conductors_[pad_sets_.root(e)].push_back(*pad);
    }

    // Base counts start at zero here and then grow from pass to pass, unlike the use counts, which
    // each pass resets. Clearing the blockers lets the first pass run without any.
    router_.base_count.assign(track_count, 0);
    router_.base_cross_count.assign(track_count, 0);
    router_.track_blockers.clear();
    // Group numbers are never negative, so -1 matches no group.
    stamp_.assign(track_count, -1);
}

namespace {

// Over its life the searches of a router take its junction store as current when it was at the
// start (a pass changes no junction list).
class CurrentJunctions {
  public:
    explicit CurrentJunctions(const ElectricalRouter& router) : scratch_(router.search_scratch) {
        // The comparison of the store with the lists is made once here rather than by each search.
        // If they differ, the flag stays false and the searches compare for themselves.
        scratch_.junctions_current = router.junctions_indexed();
    }
    // Lists may change once the pass is over, so the flag must not outlive it, also when the pass
    // returns early.
    ~CurrentJunctions() { scratch_.junctions_current = false; }
    // A copy's destructor would clear the flag while the original still relies on it.
    CurrentJunctions(const CurrentJunctions&) = delete;
    CurrentJunctions& operator=(const CurrentJunctions&) = delete;

  private:
    ConnectionSearchScratch& scratch_;
};

}  // namespace

bool PassPlan::route_groups(ErrorHandler& error) {
    const CurrentJunctions current(router_);
    const size_t track_count = router_.tracks.size();
    router_.use_count.assign(track_count, 0);
    router_.cross_use_count.assign(track_count, 0);
    failures_.assign(n_, {});
    for (size_t i = 0; i < n_; ++i) {
        routes_[i] = {};
        track_lists_[i].clear();
        joined_[i].clear();
    }

    // Starts afresh in each pass. Lookups go through two levels: `pad_sets_` gives the fixed root
    // of touching pads, and `endpoint_sets` then gives the set that this pass's routes have joined
    // it to.
    SmallestRootSets endpoint_sets(2 * n_);
    std::vector<std::vector<std::pair<uint64_t, Polygon>>> set_conductors(2 * n_);
    std::vector<std::vector<size_t>> set_members(2 * n_);
    for (int64_t group : group_order_) {
        const std::vector<size_t>& members = group_members_[size_t(group)];
        router_.current_group = group;
        std::vector<size_t> group_tracks;
        // A group of one net has nothing to join, so it is searched plainly even when joining is
        // on.
        const bool use_sets = join_routes_ && members.size() >= 2;
        if (use_sets)
            for (size_t a : members)
                for (size_t e = 2 * a; e < 2 * a + 2; ++e) {
                    const size_t r = pad_sets_.root(e);
                    endpoint_sets.parent[r] = r;
                    // A copy, because the routes laid in this pass are added to it and must not
                    // leak into the next one.
                    set_conductors[r] = base_conductors_[r];
                    set_members[r].clear();
                }
        for (size_t a : members) {
            ConnectionRequest request = nets_[a];
            size_t s = 0, e = 0;
            if (use_sets) {
                s = endpoint_sets.root(pad_sets_.root(2 * a));
                e = endpoint_sets.root(pad_sets_.root(2 * a + 1));
                // Both ends already hang together through pads or routes laid earlier in this
                // pass. The net keeps an empty route, which is no failure, and remembers the nets
                // it depends on; that list is empty when the pads alone connect it.
                if (s == e) {
                    joined_[a] = set_members[s];
                    continue;
                }
                // Say nets 4 and 6 share a group and endpoints 9 and 12 have touching pads. Once
                // net 4 is routed, the set of endpoint 12 has member 4, so net 6 may start from
                // that set's metal on its start layer, and `joined_[6]` becomes {4}. A set without
                // laid routes adds no conductors.
                if (!set_members[s].empty()) {
                    for (const auto& [layer, polygon] : set_conductors[s])
                        if (layer == request.start_layer) request.start_conductors.push_back(polygon);
                    joined_[a].insert(joined_[a].end(), set_members[s].begin(), set_members[s].end());
                }
                if (!set_members[e].empty()) {
                    for (const auto& [layer, polygon] : set_conductors[e])
                        if (layer == request.end_layer) request.end_conductors.push_back(polygon);
                    joined_[a].insert(joined_[a].end(), set_members[e].begin(), set_members[e].end());
                }
            }
            if (router_.cancelled && router_.cancelled()) {
                error.error(electrical_interruption);
                return false;
            }
            // A separate handler keeps one failed search from ending the call; `report_failures`
            // decides later what the failure means.
            ErrorHandler search_error;
            routes_[a] = router_.search_route(request, track_lists_[a], search_error);
            // Skipping the rest keeps a failed net out of the counts and the endpoint sets, so no
            // later net takes it for a connection.
            if (search_error.failed()) {
                failures_[a] = search_error.message;
                continue;
            }
            for (int64_t t : track_lists_[a])
                if (stamp_[size_t(t)] != group) {
                    group_tracks.push_back(size_t(t));
                    stamp_[size_t(t)] = group;
                }
            if (use_sets) {
                const LayerMetal laid = route_metal(router_, routes_[a], error);
                if (error.failed()) return false;
                // s and e differ here, so exactly one of them survives as root. The other's lists
                // are added to the survivor's and not read again in this pass, since lookups now
                // lead to r.
                const size_t r = endpoint_sets.unite(s, e), o = r == s ? e : s;
                set_conductors[r].insert(set_conductors[r].end(), set_conductors[o].begin(), set_conductors[o].end());
                set_members[r].insert(set_members[r].end(), set_members[o].begin(), set_members[o].end());
                set_members[r].push_back(a);
                for (size_t layer = 0; layer < laid.size(); ++layer)
                    for (const Polygon& polygon : laid[layer]) set_conductors[r].push_back({layer, polygon});
            }
        }
        // Counted after the whole group is routed, so its nets do not see each other's use as
        // congestion, while the groups that follow do.
        for (size_t t : group_tracks) {
            router_.use_count[t] += 1;
            // Counts once per track of the group, not once per group: if tracks 4 and 9 of a group
            // both cross track 7, track 7 gains 2.
            for (int64_t u : router_.crossing_tracks[t]) router_.cross_use_count[size_t(u)] += 1;
            stamp_[t] = -1;
        }
        router_.current_group = -1;
    }
    return true;
}

// Goes by net index rather than routing order. Without partial results the messages are joined
// into one error, separated by spaces; otherwise each becomes a warning, and a net that fails in
// several passes is warned about in each of them.
bool PassPlan::report_failures(bool allow_partial, ErrorHandler& error) const {
    std::vector<std::string> messages;
    for (size_t i = 0; i < n_; ++i)
        if (!failures_[i].empty()) messages.push_back(prefix(i) + failures_[i]);
    if (messages.empty()) return true;
    if (!allow_partial) {
        std::string text;
        for (const std::string& m : messages) text += (text.empty() ? "" : " ") + m;
        error.error(text);
        return false;
    }
    for (const std::string& m : messages) error.warning(m);
    return true;
}

std::vector<ConflictPair> PassPlan::conflict_pairs() const {
    std::vector<ConflictPair> pairs;
    for (const RouteConflict& c : found_.conflicts()) {
        const int64_t a = std::min(c.first, c.second), b = std::max(c.first, c.second);
        // A pair can appear twice, once for either net's new metal. Conflicts (3, 1) and (1, 3)
        // both become a = 1, b = 3, and the first one's point is kept.
        if (std::any_of(pairs.begin(), pairs.end(), [&](const ConflictPair& p) { return p.a == a && p.b == b; }))
            continue;
        pairs.push_back({a, b, c.x, c.y});
    }
    return pairs;
}

std::vector<size_t> PassPlan::tracks_near_outline(size_t layer, const std::vector<IntVec2>& outline) const {
    if (outline.empty()) return {};
    // Without the reach, the lookup could drop a track whose box lies just outside the outline's
    // bounds though its own outline overlaps.
    const int64_t reach = layer < outline_reach_.size() ? outline_reach_[layer] : 0;
    return router_.tracks_near(layer, bounds_of_points(outline).grown(reach), false);
}

// Tracks that each group's metal blocks for the other groups in the next pass.
void PassPlan::block_tracks() {
    const std::vector<RoutingTrack>& tracks = router_.tracks;
    const std::vector<RoutingRule>& rules = router_.mesh.rules;
    const size_t layers = rules.size();
    const std::vector<LayerMetal>& metal = found_.metal();
    // Blockers are replaced in each pass, not gathered: they describe where the present routes
    // lie, while the lasting memory of past conflicts is in the base counts.
    router_.track_blockers.assign(tracks.size(), {});
    // Several pieces of a group's metal may hit the same track, but the group is listed there
    // once.
    auto block = [&](size_t t, uint32_t g) {
        std::vector<uint32_t>& list = router_.track_blockers[t];
        if (std::find(list.begin(), list.end(), g) == list.end()) list.push_back(g);
    };
    for (size_t i = 0; i < n_; ++i) {
        const uint32_t g = uint32_t(router_.net_groups[i]);
        // Without diagonal tracks, the bounds of each metal polygon grown by the spacing are
        // enough. With them, the bounds of a slanted run would block a whole rectangle, so each
        // segment and via pad gets its own outline instead.
        if (!router_.diagonal) {
            for (size_t layer = 0; layer < layers && layer < metal[i].size(); ++layer) {
                const int64_t s = rules[layer].spacing, half = rules[layer].width / 2;
                for (const Polygon& polygon : metal[i][layer]) {
                    const IntBox box = bounds_of_points(polygon.vertices).grown(s);
                    // Only tracks whose box meets the grown box can have their band meet it.
                    for (size_t t : router_.tracks_near(layer, box, true))
                        if (tracks[t].layer == layer && tracks[t].band_meets_box(half, box)) block(t, g);
                }
            }
            continue;
        }
        std::vector<std::pair<size_t, std::vector<IntVec2>>> outlines;
        const ElectricalRoute& r = routes_[i];
        for (size_t k = 0; k < r.polylines.size() && k < r.layers.size(); ++k) {
            const size_t layer = size_t(r.layers[k]);
            if (layer >= layers) continue;
            // Half the width reaches the edge of the metal and the spacing the nearest place for
            // other metal: width 200 and spacing 150 give 250. The tracks' outlines already
            // include their own half width.
            const int64_t a = rules[layer].spacing + rules[layer].width / 2;
            for (size_t j = 1; j < r.polylines[k].size(); ++j)
                outlines.push_back({layer, segment_outline(r.polylines[k][j - 1], r.polylines[k][j], a)});
        }
        for (const RouteVia& placed : r.vias) {
            if (placed.via < 0 || size_t(placed.via) >= router_.vias.size()) continue;
            const ViaDefinition& via = router_.vias[size_t(placed.via)];
            // The mask has 32 bits, and shifting it by 32 or more would be undefined. A mask of 6
            // puts metal on layers 1 and 2.
            for (size_t layer = 0; layer < layers && layer < 32; ++layer) {
                if (((via.metal_layers >> layer) & 1u) == 0) continue;
                const int64_t s = rules[layer].spacing;
                outlines.push_back({layer, box_outline(box_around(placed.x, placed.y, s + via.fx, s + via.fy))});
            }
        }
        // Own metal blocks through its bounds grown by the spacing, as without diagonal tracks.
        for (const auto& [layer, polygon] : nets_[i].own_metal) {
            if (layer >= layers) continue;
            const IntBox box = bounds_of_points(polygon.vertices).grown(rules[layer].spacing);
            outlines.push_back({layer, box_outline(box)});
        }
        for (const auto& [layer, outline] : outlines)
            for (size_t t : tracks_near_outline(layer, outline))
                if (tracks[t].layer == layer && outlines_overlap(track_outlines_[t], outline)) block(t, g);
    }
}

void PassPlan::raise_costs(const std::vector<ConflictPair>& pairs) {
    std::vector<int32_t>& base_count = router_.base_count;
    std::vector<int32_t>& base_cross_count = router_.base_cross_count;
    for (size_t t = 0; t < router_.tracks.size(); ++t) {
        // The use beyond the first group becomes a lasting charge: a track used by three groups
        // gains 2, and one used by a single group gains nothing.
        if (router_.use_count[t] > 1) base_count[t] += router_.use_count[t] - 1;
        if (router_.cross_use_count[t] > 1) base_cross_count[t] += router_.cross_use_count[t] - 1;
    }
    for (const ConflictPair& p : pairs) {
        const std::vector<int64_t>& la = track_lists_[size_t(p.a)];
        const std::vector<int64_t>& lb = track_lists_[size_t(p.b)];
        bool shared = false;
        for (int64_t t : la)
            if (std::find(lb.begin(), lb.end(), t) != lb.end()) shared = true;
        // The two nets belong to different groups, so a track they share has a use count of at
        // least 2 and was charged above. What remains are nets that came too close on separate
        // tracks; there all their tracks and the tracks crossing those are charged.
        if (shared) continue;
        for (const std::vector<int64_t>* list : {&la, &lb})
            for (int64_t t : *list) {
                base_count[size_t(t)] += 1;
                for (int64_t u : router_.crossing_tracks[size_t(t)]) base_cross_count[size_t(u)] += 1;
            }
    }
}

bool PassPlan::close_pass(int32_t pass, int32_t iterations, bool allow_partial, ErrorHandler& error) {
    const std::vector<ConflictPair> pairs = conflict_pairs();
    // On a tie the earlier pass stays: with 4, 2 and 2 pairs in three passes, the second one is
    // kept.
    if (pass == 0 || pairs.size() < best_pairs_.size()) {
        best_routes_ = routes_;
        best_joined_ = joined_;
        best_pairs_ = pairs;
    }
    // Must come before the best routes are put back, since it reads the present routes and the
    // metal measured from them. The same holds for `raise_costs` and the present track lists.
    block_tracks();

    // Groups in conflict go first next time, in their present order.
    std::vector<bool> marked(n_, false);
    for (const ConflictPair& p : pairs) {
        marked[size_t(router_.net_groups[size_t(p.a)])] = true;
        marked[size_t(router_.net_groups[size_t(p.b)])] = true;
    }
    // Groups that go first find no use counts from others in the pass, which gives those in
    // conflict the wider choice.
    std::stable_partition(group_order_.begin(), group_order_.end(), [&](int64_t g) { return marked[size_t(g)]; });
    raise_costs(pairs);

    if (pass + 1 < iterations) return true;
    if (!allow_partial) {
        std::string text = "Electrical routing could not keep " + std::to_string(best_pairs_.size()) +
                           " pair(s) of nets apart in its best of " + std::to_string(iterations) + " passes:";
        for (size_t k = 0; k < best_pairs_.size(); ++k) {
            const ConflictPair& p = best_pairs_[k];
            text += (k == 0 ? " nets " : "; nets ") + std::to_string(p.a) + " and " + std::to_string(p.b) + " near " +
                    user_point_text({p.x, p.y});
        }
        error.error(text + ".");
        return false;
    }
    // Joins are put back together with the routes, because the dependencies of one pass do not fit
    // the routes of another.
    routes_ = best_routes_;
    joined_ = best_joined_;
    return true;
}

bool PassPlan::leave_out_conflicting(int32_t iterations, ErrorHandler& error) {
    // The routes may be those of an earlier pass: measure them all once, then only what was left out.
    if (!find_conflicts(error)) return false;
    // Each round empties at least one net that still had new metal in conflict. A net without a
    // route has no new metal and cannot come first in a conflict again, so the loop ends after at
    // most one round per net.
    for (;;) {
        const std::vector<RouteConflict>& conflicts = found_.conflicts();
        if (conflicts.empty()) return true;
        std::vector<size_t> counts(n_, 0);
        // Only the first net is counted, because it is its new metal that can be taken away; the
        // second may have been met on its own fixed metal. Conflicts (1, 2), (2, 1) and (1, 4)
        // give net 1 two and net 2 one, so net 1 goes. Equal counts go to the lowest index.
        for (const RouteConflict& c : conflicts) counts[size_t(c.first)] += 1;
        size_t v = 0;
        for (size_t i = 1; i < n_; ++i)
            if (counts[i] > counts[v]) v = i;
        for (const RouteConflict& c : conflicts) {
            if (size_t(c.first) != v) continue;
            error.warning(prefix(v) + "could not be kept apart from net " + std::to_string(c.second) + " near " +
                          user_point_text({c.x, c.y}) + " in the best of " + std::to_string(iterations) +
                          " passes.");
            break;
        }
        routes_[v] = {};
        left_out_[v] = true;
        std::vector<size_t> emptied{v};
        // Repeats until nothing changes, since a net can depend on one with a higher index. With
        // `joined_[0]` = {2}, `joined_[2]` = {5} and net 5 left out, the first sweep drops net 2
        // and the second net 0.
        for (bool changed = true; changed;) {
            changed = false;
            for (size_t k = 0; k < n_; ++k) {
                if (left_out_[k]) continue;
                for (size_t j : joined_[k]) {
                    if (!left_out_[j]) continue;
                    error.warning(prefix(k) + "joined net " + std::to_string(j) + ", which was left out.");
                    routes_[k] = {};
                    left_out_[k] = true;
                    emptied.push_back(k);
                    changed = true;
                    break;
                }
            }
        }
        if (!found_.measure_again(routes_, emptied, error)) return false;
    }
}

std::vector<ElectricalRoute> PassPlan::finish(ErrorHandler& error) {
    // A route that others end on must not move, or shortening could pull the metal away from under
    // their ends. Joins of nets that were left out no longer hold anything in place.
    std::vector<bool> fixed(n_, false);
    for (size_t i = 0; i < n_; ++i)
        if (!left_out_[i])
            for (size_t j : joined_[i]) fixed[j] = true;
    router_.shorten_routes(nets_, routes_, fixed, error);
    if (error.failed()) return {};
    for (size_t i = 0; i < n_; ++i) {
        // Runs after shortening, so that it tests the final lines. One hit gives up the routes of
        // all nets, not just the one affected.
        const std::vector<Polygon> hits = route_obstacle_hits(router_, routes_[i], router_.net_groups[i], error);
        if (error.failed()) return {};
        if (!hits.empty()) {
            error.error(
                "Electrical route collides with an obstacle its plan reported as clear. This is a routing-mesh "
                "defect, not a layout one.");
            return {};
        }
    }
    // The routes are a member, so without the move they would be copied; the plan must not be used
    // afterwards.
    return std::move(routes_);
}

}  // namespace

std::vector<ElectricalRoute> ElectricalRouter::route(const std::vector<ConnectionRequest>& nets, int32_t iterations,
                                                     bool allow_partial, bool join_routes, ErrorHandler& error) {
    if (nets.empty()) return {};
    if (iterations < 1) {
        error.error("Electrical routing needs at least one iteration.");
        return {};
    }
    PassPlan plan(*this, nets, join_routes);
    plan.prepare();
    bool settled = false;
    for (int32_t pass = 0; pass < iterations; ++pass) {
        // Doubles every second pass up to 64: passes 0 and 1 use 1, passes 2 and 3 use 2, passes
        // 10 and 11 use 32, and from pass 12 on it stays at 64.
        pass_factor = pass / 2 >= 6 ? 64 : int32_t(1) << (pass / 2);
        if (!plan.route_groups(error) || !plan.report_failures(allow_partial, error)) return {};
        if (!plan.find_conflicts(error)) return {};
        // The present routes are final here even if an earlier pass is stored as the best, as none
        // can have fewer conflicts than zero.
        if (plan.conflict_free()) {
            settled = true;
            break;
        }
        if (!plan.close_pass(pass, iterations, allow_partial, error)) return {};
    }
    // Reached without settling only when partial results are allowed, since the last `close_pass`
    // otherwise ends the call with an error.
    if (!settled && !plan.leave_out_conflicting(iterations, error)) return {};
    return plan.finish(error);
}

}  // namespace velt
