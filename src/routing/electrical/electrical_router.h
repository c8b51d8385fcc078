#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/error_handler.h"
#include "geometry/polygon.h"
#include "routing/electrical/routing_mesh.h"
#include "routing/electrical/routing_track.h"

namespace velt {

// A via kind offered to the router: the layers it joins, the layers it puts metal on (bit i =
// routing layer i) and its footprint half sizes.
struct ViaDefinition {
    uint32_t joined_layers = 0;
    uint32_t metal_layers = 0;
    int64_t fx = 0;
    int64_t fy = 0;
};

// An extra horizontal or vertical line value offered to track building through a gap between two
// obstacles that the regular track lattice would miss, usable inside its closed box.
struct ChannelLine {
    uint64_t layer = 0;
    TrackKind kind = TrackKind::horizontal;
    int64_t coordinate = 0;
    int64_t x0 = 0;
    int64_t y0 = 0;
    int64_t x1 = 0;
    int64_t y1 = 0;

    IntBox box() const { return {x0, y0, x1, y1}; }
};

// One two-point connection of a net.
struct ConnectionRequest {
    IntVec2 start{};
    IntVec2 end{};
    uint64_t start_layer = 0;
    uint64_t end_layer = 0;
    // The conductors the net already has, as (routing layer index, polygon).
    std::vector<std::pair<uint64_t, Polygon>> own_metal;
    std::vector<Polygon> end_conductors;
    std::vector<Polygon> start_conductors;
    int64_t via_cost = 0;
};

// A via placed on a route: its centre and the index of its definition.
struct RouteVia {
    int64_t x = 0;
    int64_t y = 0;
    int64_t via = 0;

    bool operator==(const RouteVia& other) const { return x == other.x && y == other.y && via == other.via; }
};

// The route of one net: centre lines, each on one routing layer, and a via between each two
// consecutive polylines. All lists empty means no route.
struct ElectricalRoute {
    std::vector<std::vector<IntVec2>> polylines;
    std::vector<int64_t> layers;
    std::vector<RouteVia> vias;

    bool empty() const { return polylines.empty() && layers.empty() && vias.empty(); }
};

// Metal per routing layer (one list per routing rule, in rule order).
using LayerMetal = std::vector<std::vector<Polygon>>;

// Two nets of different groups too close: the grown new metal of `first` meets the metal of
// `second` around (x, y).
struct RouteConflict {
    int64_t first = 0;
    int64_t second = 0;
    int64_t x = 0;
    int64_t y = 0;
};

class ElectricalRouter;
struct ConnectionRequest;

// Thrown by `ElectricalRouter::build_tracks`, before the graph takes the memory, when the track
// graph of a call would need more memory than the process may use; what() tells so. The graph
// is left empty.
class TrackGraphTooLarge : public std::bad_alloc {
  public:
    explicit TrackGraphTooLarge(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

// The conflicts between the routes of a set of nets, measured net by net and pair by pair and kept,
// so that changing a few routes measures again only them and their pairs. The conflicts come in
// the order of a walk over the pairs (i, j), i < j: i's new metal against j's metal, then j's
// against i's; each ordered pair gives at most one conflict, on its first overlapping layer.
class RouteConflicts {
  public:
    // The router and the nets must outlive the object.
    RouteConflicts(const ElectricalRouter& router, const std::vector<ConnectionRequest>& nets);

    // Measures every route (nets beyond the routes have no route); false when building the metal
    // failed.
    bool measure(const std::vector<ElectricalRoute>& routes, ErrorHandler& error);
    // Measures again the routes of the changed nets and every pair holding one of them.
    bool measure_again(const std::vector<ElectricalRoute>& routes, const std::vector<size_t>& changed,
                       ErrorHandler& error);

    const std::vector<RouteConflict>& conflicts() const { return conflicts_; }
    // The metal of every net: its route's, then its own metal, per routing layer.
    const std::vector<LayerMetal>& metal() const { return metal_; }

  private:
    bool measure_net(size_t i, const std::vector<ElectricalRoute>& routes, ErrorHandler& error);
    void measure_pair(size_t i, size_t j);
    void collect();

    const ElectricalRouter& router_;
    const std::vector<ConnectionRequest>& nets_;
    size_t layers_ = 0;
    std::vector<LayerMetal> metal_;
    std::vector<std::vector<IntBox>> boxes_;
    std::vector<std::vector<bool>> has_metal_;
    // The new metal of each net (its route's, less the group's own metal under it) grown by the
    // spacing.
    std::vector<LayerMetal> grown_;
    std::vector<std::vector<IntBox>> grown_boxes_;
    // Per net, the conflicts found with its metal's new part first, by the other net.
    std::vector<std::vector<RouteConflict>> found_;
    std::vector<RouteConflict> conflicts_;
};

// One junction of a track as the connection search reads it, in one place: where it lies, the
// other track, the via it takes (-1 for none) and the group whose own metal takes it (-1 for
// none, -2 for more than one group).
struct JunctionRecord {
    IntVec2 point{};
    uint32_t track = 0;
    int32_t owner = -1;
    int64_t via = -1;
};

// A junction as the connection search reads it when it lies on its track's line and no own metal
// takes it: its position along the track (y for vertical tracks, x otherwise), the other track and
// the via (-1 for none). Half the size of a record, so that an expansion reads half the memory.
struct JunctionStep {
    int64_t along = 0;
    uint32_t track = 0;
    int32_t via = -1;
};

// The point of a track's line of kind `kind` and line value `line` at position `along`.
inline IntVec2 line_point(TrackKind kind, int64_t line, int64_t along) {
    // Wrapping arithmetic: a point far outside any track is only compared, never trusted.
    const int64_t rising = int64_t(uint64_t(along) - uint64_t(line)), falling = int64_t(uint64_t(line) - uint64_t(along));
    switch (kind) {
        case TrackKind::horizontal: return {along, line};
        case TrackKind::vertical: return {line, along};
        case TrackKind::rising: return {along, rising};
        case TrackKind::falling: return {along, falling};
    }
    return {along, line};
}

// The junctions of every track in one array, track by track, each track's in the order of its
// junction lists: track t's lie in [begin[t], begin[t + 1]).
struct JunctionStore {
    std::vector<JunctionRecord> records;
    std::vector<size_t> begin;
    // The same junctions as steps, when every one lies on its track's line, has a via index that
    // fits and no owner; else empty.
    std::vector<JunctionStep> steps;
    bool stepped() const { return steps.size() == records.size(); }
    // Whether the owners were taken from owner lists (false: every owner is -1).
    bool owned = false;
    // Per track, the smallest track joined to it through tracks and junctions that no own metal
    // takes, which any search without a bundle mask or turn window may pass; `taken` for a track
    // that own metal takes.
    std::vector<uint32_t> free_component;
    static constexpr uint32_t taken = UINT32_MAX;
};

// What the connection search keeps per track, held between the searches over one track graph so
// that a search reuses the storage of the last one instead of allocating it for every track. A
// copy starts empty.
class ConnectionSearchScratch {
  public:
    struct State;

    ConnectionSearchScratch();
    ~ConnectionSearchScratch();
    ConnectionSearchScratch(const ConnectionSearchScratch&);
    ConnectionSearchScratch& operator=(const ConnectionSearchScratch&);

    // The state, made on first use.
    State& get();

    // Set over a run of searches that changes no junction list, once junction_store is known to
    // hold the lists: the searches then read the store without comparing it with them first.
    bool junctions_current = false;

  private:
    std::unique_ptr<State> state_;
};

// Routes metal nets over a built routing mesh: its via definitions, channel lines, track graph and
// the bookkeeping of the nets' own metal.
class ElectricalRouter {
  public:
    const RoutingMesh& mesh;
    std::vector<ViaDefinition> vias;
    bool diagonal = false;

    // The track graph: per track, the parallel junction lists and the crossing tracks.
    std::vector<RoutingTrack> tracks;
    std::vector<std::vector<int64_t>> junction_tracks;
    std::vector<std::vector<int64_t>> junction_vias;
    std::vector<std::vector<IntVec2>> junction_points;
    std::vector<std::vector<int64_t>> crossing_tracks;
    // The junction lists and their owners laid out flat for the search; built with the tracks
    // and again when own metal is marked (index_junctions after setting the lists by hand; a
    // search over lists that no longer match it lays them out for itself).
    JunctionStore junction_store;
    // The tracks by layer and position; built with the tracks (index_tracks after setting tracks
    // by hand; lookups scan all tracks while it holds another number of tracks).
    TrackIndex track_index;
    // The storage of the connection search, reused from one search to the next.
    mutable ConnectionSearchScratch search_scratch;

    std::vector<int32_t> use_count;
    std::vector<int32_t> base_count;
    std::vector<int32_t> cross_use_count;
    std::vector<int32_t> base_cross_count;
    int32_t pass_factor = 8;
    // One bit per track; empty means no restriction.
    std::vector<bool> bundle_mask;

    std::vector<std::vector<uint32_t>> track_owners;
    std::vector<MetalPiece> metal_pieces;
    std::vector<std::vector<Polygon>> own_metal;
    std::vector<std::vector<IntBox>> own_metal_boxes;
    std::vector<std::vector<int64_t>> own_metal_groups;
    std::vector<std::vector<int32_t>> junction_owners;
    std::vector<std::vector<uint32_t>> track_blockers;
    std::vector<int64_t> net_groups;
    int64_t current_group = -1;

    std::vector<ChannelLine> channel_lines;
    int32_t endpoint_kind = -1;

    // Asked before each net's search and each pass of `route`; true stops the routing with the
    // error "Electrical routing was interrupted by its caller." and no routes.
    std::function<bool()> cancelled;

    bool turn_window = false;
    int64_t turn_axis = 0;
    int64_t turn_low = 0;
    int64_t turn_high = 0;

    // Checks the via definitions and, when they pass, builds the channel lines. The mesh must be
    // built and must outlive the router.
    ElectricalRouter(const RoutingMesh& mesh, std::vector<ViaDefinition> vias, bool diagonal, ErrorHandler& error);

    void build_channel_lines();

    // Tests and costs of tracks.
    bool track_usable(size_t track) const;
    int64_t track_cost(size_t track) const;
    bool box_clear(const IntBox& box, size_t layer) const;
    bool box_clear_exact(const IntBox& box, size_t layer) const;
    bool via_clear(int64_t x, int64_t y, const ViaDefinition& via) const;
    void set_bundle_mask(int32_t a);

    // Lays the tracks in the mesh cells and joins them at crossings, vias and continuations; xs
    // and ys hold the endpoints of all nets. Throws TrackGraphTooLarge, leaving the graph empty,
    // when the graph would need more memory than the process may use.
    void build_tracks(const std::vector<int64_t>& xs, const std::vector<int64_t>& ys);
    // Files the tracks in track_index.
    void index_tracks();
    // Lays out the junction lists and their owners in junction_store.
    void index_junctions();
    // The junction lists and their owners laid out flat.
    JunctionStore laid_out_junctions() const;
    // Whether junction_store holds the current junction lists (their number per track and whether
    // owners are marked).
    bool junctions_indexed() const;
    // The tracks of a layer that may meet the closed box (horizontal and vertical ones only when
    // straight_only), in track order: a superset of those whose box meets it.
    std::vector<size_t> tracks_near(size_t layer, const IntBox& box, bool straight_only) const;

    // Files the nets' own metal by routing layer (before the track graph is built).
    void index_own_metal(const std::vector<ConnectionRequest>& nets);
    // Files the nets' own metal, then lays the tracks through the endpoints of every net.
    void build_tracks_for(const std::vector<ConnectionRequest>& nets);
    // Marks the tracks and junctions that the nets' own metal takes (after the track graph is
    // built).
    void mark_own_metal(const std::vector<ConnectionRequest>& nets);

    // The tracks that a point on a routing layer can enter, in track order.
    std::vector<size_t> endpoint_tracks(int64_t x, int64_t y, size_t layer) const;
    // The nearest obstacle or other group's metal within reach of a point, or an empty text.
    std::string describe_blocker(int64_t x, int64_t y, size_t layer) const;
    // Searches one connection over the track graph; out receives the tracks of the route. An
    // empty route and an error on failure.
    ElectricalRoute search_route(const ConnectionRequest& request, std::vector<int64_t>& out, ErrorHandler& error) const;

    // Whether a straight polyline may replace part of net `net`'s route: clear of obstacles and
    // kept apart from the metal of every net of another group.
    bool straight_run_allowed(const std::vector<IntVec2>& points, size_t layer, size_t net,
                              const std::vector<int64_t>& groups, const std::vector<LayerMetal>& others,
                              ErrorHandler& error) const;
    // The nets of different groups whose new metal comes too close to another's metal; metal
    // receives the metal of every net. False when building the metal failed.
    bool find_conflicts(const std::vector<ConnectionRequest>& nets, const std::vector<ElectricalRoute>& routes,
                        std::vector<LayerMetal>& metal, std::vector<RouteConflict>& conflicts,
                        ErrorHandler& error) const;
    // Replaces detours of the routes by shorter corners while they stay clear; nets marked in
    // fixed keep their routes.
    void shorten_routes(const std::vector<ConnectionRequest>& nets, std::vector<ElectricalRoute>& routes,
                        const std::vector<bool>& fixed, ErrorHandler& error) const;

    // Routes every net in passes of growing congestion cost and keeps the best pass. One route
    // per net, or an empty list on failure.
    std::vector<ElectricalRoute> route(const std::vector<ConnectionRequest>& nets, int32_t iterations,
                                       bool allow_partial, bool join_routes, ErrorHandler& error);
    // Routes the nets as one bundle of parallel members at whole track pitches.
    std::vector<ElectricalRoute> route_bundle(const std::vector<ConnectionRequest>& nets, ErrorHandler& error);

  private:
    void add_junction(size_t a, size_t b, int64_t via, const IntVec2& point);
};

// The group of every net: nets whose own metal meets on one routing layer share the smallest net
// index among them.
std::vector<int64_t> group_nets(const std::vector<ConnectionRequest>& nets);

// The metal of a route per routing layer: its polylines as paths of the rule width and its via
// pads on every metal layer of their via. Empty (no per-layer lists) on an error.
LayerMetal route_metal(const ElectricalRouter& router, const ElectricalRoute& route, ErrorHandler& error);
// The route metal followed by the net's own metal on each layer; empty on an error.
LayerMetal net_metal(const ElectricalRouter& router, const ConnectionRequest& net, const ElectricalRoute& route,
                     ErrorHandler& error);
// Where the route's polylines, grown by their layer's spacing, overlap obstacles (metal laid over
// the group's own metal is not blamed for that metal's neighbourhood). Vias are not checked.
std::vector<Polygon> route_obstacle_hits(const ElectricalRouter& router, const ElectricalRoute& route, int64_t group,
                                         ErrorHandler& error);
// A lower bound of the length still to go from a box: to the nearest goal box when there are
// any, else to the point; octile or Manhattan.
int64_t search_estimate(const IntBox& box, const IntVec2& point, const std::vector<IntBox>& goals, bool octile);

}  // namespace velt
