#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error_handler.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "routing/optical/optical_router.h"
#include "routing/optical/router_result.h"
#include "routing/optical/routing_grid.h"

namespace velt {

// A port of a placed device: the reference, the port's name and the repetition. Two are equal
// when they hold the same Reference object (not an equal one), name and repetition.
struct ReferencePort {
    std::shared_ptr<Reference> reference;
    std::string port_name;
    uint64_t repetition_index = 0;

    bool operator==(const ReferencePort& other) const {
        return reference == other.reference && repetition_index == other.repetition_index &&
               port_name == other.port_name;
    }
};

struct ReferencePortHash {
    size_t operator()(const ReferencePort& p) const {
        size_t h = std::hash<const void*>()(p.reference.get());
        h ^= std::hash<uint64_t>()(p.repetition_index) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= std::hash<std::string>()(p.port_name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};

// The placed port a reference port names; none, with the reason on `error`, when there is none.
std::optional<Port> resolve_reference_port(const ReferencePort& port, ErrorHandler& error);

// One progress report of a batch run: nets finished in the current pass out of its total.
struct BatchRouterProgress {
    int32_t round = 0;
    int32_t done = 0;
    int32_t total = 0;
    int32_t remaining = 0;
    bool final = false;
};
using BatchProgressSink = std::function<void(const BatchRouterProgress&)>;
// Asked before every search and every few hundred iterations inside one; true stops the run.
using BatchCancelPoll = std::function<bool()>;

// What a batch run returns: one result per net by ascending key, totals and phase times
// (microseconds).
struct BatchRouterResult {
    std::vector<OpticalRouterResult> routes;
    int32_t total_nets = 0;
    int32_t successful_nets = 0;
    int32_t failed_nets = 0;
    int32_t total_crossings = 0;
    double total_cost = 0.0;
    double worst_net_cost = 0.0;
    int64_t route_all_time_us = 0;
    int64_t prepare_time_us = 0;
    int64_t initial_route_time_us = 0;
    int64_t reroute_time_us = 0;
    int64_t cleanup_time_us = 0;
    // The run was stopped by its cancellation poll: the results are those reached so far.
    bool cancelled = false;
};

// A routed net found in front of a failed net's target port.
struct CorridorBlocker {
    uint64_t key = 0;
    int32_t distance = 0;
    int32_t lateral = 0;
    uint64_t cells = 0;
};

// Kinds of conflict edges, by where the other net was found.
enum class ConflictKind : uint8_t { corridor = 0, blocking = 1, violating = 2 };

// The failed net is to be routed before the other one.
struct ConflictEdge {
    uint64_t failed_key = 0;
    uint64_t other_key = 0;
    uint8_t kind = 0;
    uint64_t index = 0;
};

// Nets joined by conflict edges, in current order, and the order in which they are rerouted.
struct ConflictComponent {
    std::vector<uint64_t> members;
    std::vector<uint64_t> order;
    bool corridor_only = false;
};

// Adds an edge, or lowers the (kind, index) of the pair's existing one; no edge from a net to
// itself.
void add_conflict_edge(std::vector<ConflictEdge>& edges, uint64_t failed_key, uint64_t other_key, uint8_t kind,
                       uint64_t index);

// Whether `a` is rerouted before `b`: failed nets first, then by rank, position and key.
bool reroute_order_less(const std::unordered_set<uint64_t>& failed, const std::unordered_map<uint64_t, uint64_t>& ranks,
                        const std::unordered_map<uint64_t, uint64_t>& positions, uint64_t a, uint64_t b);

// The outcome of one round's conflict analysis.
struct ConflictAnalysis {
    std::vector<uint64_t> failed;
    std::vector<ConflictEdge> edges;
    std::vector<ConflictComponent> components;
    std::vector<uint64_t> new_order;
    std::vector<uint64_t> reroute;
    // (net key, length) by which the target corridors of corridor-only components grow.
    std::vector<std::pair<uint64_t, int64_t>> extensions;
};

// Routes many nets over one optical router: an initial pass in the prepared order, then rounds
// that rip up the nets in the way of failed ones and route them again.
class BatchRouter {
  public:
    // One net and what the port access preparation works out for its two ends.
    struct Net {
        uint64_t key = 0;
        ReferencePort source;
        ReferencePort target;
        Port source_port;
        Port target_port;
        Port source_routing_port;
        Port target_routing_port;
        IntBox source_access_box{};
        IntBox target_access_box{};
        IntBox source_corridor{};
        IntBox target_corridor{};
        IntBox prepared_source_corridor{};
        IntBox prepared_target_corridor{};
        CellBox source_corridor_cells{};
        CellBox target_corridor_cells{};
        CellBox prepared_source_corridor_cells{};
        CellBox prepared_target_corridor_cells{};
        std::vector<Cell> source_approach_cells;
        std::vector<Cell> target_approach_cells;
        uint64_t source_corridor_cell_count = 0;
        uint64_t target_corridor_cell_count = 0;
        uint64_t prepared_source_corridor_cell_count = 0;
        uint64_t prepared_target_corridor_cell_count = 0;
        std::string preparation_message;

        Net(uint64_t key, ReferencePort source, ReferencePort target, const Port& source_port,
            const Port& target_port);
        // The cell rectangles and counts of both corridors (the prepared copies stay).
        void update_corridor_cells(const OpticalRouter& router);
    };

    // Per-net state of one route_all call, indexed by the net's position in `nets`.
    struct PassState {
        std::vector<OpticalRouterResult> results;
        std::vector<uint8_t> attempted;
        std::vector<uint8_t> routed;
        std::vector<uint8_t> access_held;
        std::vector<uint8_t> swapped;
    };

    OpticalRouter& router;
    int64_t max_crossings = -1;
    int32_t max_reroute_rounds = 0;
    double reroute_history_cost = 0.0;
    LinkFactory s_bend_factory;
    BatchProgressSink progress;
    BatchCancelPoll cancel_poll;
    std::vector<Net> nets;
    std::unordered_map<uint64_t, size_t> net_index;
    uint64_t next_key = 0;
    bool prepared = false;

    BatchRouter(OpticalRouter& router, int64_t max_crossings, int32_t max_reroute_rounds,
                double reroute_history_cost, LinkFactory s_bend_factory, BatchProgressSink progress);

    // Nets.
    void add_net(const ReferencePort& source, const ReferencePort& target, ErrorHandler& error);
    void rebuild_net_index();
    const Net* find_net(uint64_t key) const;

    // Preparation: routing ports, corridors and approach cells of every net end, then the
    // routing order (added order, or grouped by target device side).
    bool prepare_port_access(ErrorHandler& error);
    void prepare(bool net_reorder);

    // Access reservations.
    void report_progress(int32_t round, int32_t done, int32_t total, bool final) const;
    void set_net_access(const Net& net, uint8_t& held, bool claim);
    void claim_net_access(const Net& net, uint8_t& held) { set_net_access(net, held, true); }
    void release_net_access(const Net& net, uint8_t& held) { set_net_access(net, held, false); }
    void claim_all_access(std::vector<uint8_t>& held);
    void claim_access(const std::vector<uint64_t>& keys, std::vector<uint8_t>& held);
    void release_all_access(std::vector<uint8_t>& held);
    void release_access(const std::vector<uint64_t>& keys, std::vector<uint8_t>& held);
    void reset_access_regions();
    void extend_target_corridor(Net& net, int64_t length);
    // The reservations of a reroute round: the listed nets' released, every corridor back to its
    // prepared extent, the given target corridors lengthened, the listed nets' claimed again.
    void restage_access(const std::vector<uint64_t>& reroute,
                        const std::vector<std::pair<uint64_t, int64_t>>& extensions, std::vector<uint8_t>& held);

    // Routing.
    BatchRouterResult route_all();
    void route_keys(const std::vector<uint64_t>& keys, PassState& state, bool collect_conflicts, int32_t round);
    OpticalRouterResult route_net(const Net& net, uint8_t& held, bool collect_conflicts,
                                  OpticalRouterResult* alternative, const SearchProgress& callback);
    bool swap_crossing(size_t position, const OpticalRouterResult& result, const OpticalRouterResult& alternative,
                       PassState& state, const SearchProgress& callback);

    // Conflict analysis.
    std::vector<CorridorBlocker> corridor_blockers(const Net& net, const std::vector<uint8_t>& routed) const;
    std::vector<uint64_t> routed_subset(const std::vector<uint64_t>& keys, const std::vector<uint8_t>& routed) const;
    std::vector<uint64_t> order_component(const std::vector<uint64_t>& members, const std::vector<ConflictEdge>& edges,
                                          const std::unordered_set<uint64_t>& failed,
                                          const std::unordered_map<uint64_t, uint64_t>& positions) const;
    ConflictAnalysis analyse_conflicts(const std::vector<uint64_t>& order, const PassState& state) const;

    // Whether the run must stop: once the poll has said so, every later question says so too.
    bool cancelled();

  private:
    bool stopped = false;
    // One search of the net; `relaxed_would_match` as in `OpticalRouter::route_search`.
    OpticalRouterResult search(const Net& net, int64_t crossing_limit, bool strict, const SearchProgress& callback,
                               bool* relaxed_would_match = nullptr);
    void commit(const OpticalRouterResult& result, bool add);
};

}  // namespace velt
