#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "routing/optical/component_stamp.h"
#include "routing/optical/routing_grid.h"

namespace velt {

// The kind of move that reached a search state; also the index of the move counters.
enum class RouteMoveKind : int32_t { straight = 0, long_straight = 1, bend90 = 2, bend45 = 3, crossing = 4, s_bend = 5 };
constexpr size_t route_move_kinds = 6;

// One placed non-straight piece of a route, or one of its two ends. The reference is shared by
// every copy of the result holding it.
struct RouteSection {
    std::shared_ptr<Reference> reference;
    PathEventKind kind = PathEventKind::end;
    int64_t key = 0;
};

// The outcome of routing one net: the path, its placed pieces, the nets in the way, its cost and
// the search's counters and timings (microseconds).
struct OpticalRouterResult {
    bool success = false;
    uint64_t net_key = 0;
    std::optional<Port> source_port;
    std::optional<Port> target_port;
    std::vector<RouteSection> sections;
    std::vector<RoutingState> path;
    std::vector<uint64_t> blocking_nets;
    std::vector<uint64_t> violating_nets;
    int32_t iterations = 0;
    int32_t num_crossings = 0;
    int32_t num_bends_90 = 0;
    int32_t num_bends_45 = 0;
    double total_cost = 0.0;
    int64_t route_time_us = 0;
    int64_t setup_time_us = 0;
    int64_t search_time_us = 0;
    int64_t reconstruct_time_us = 0;
    int64_t graph_nodes = 0;
    int64_t queue_pushes = 0;
    int64_t max_queue_size = 0;
    int64_t stale_queue_pops = 0;
    int64_t dominated_candidates = 0;
    int64_t crossing_limit_candidates = 0;
    std::array<int64_t, route_move_kinds> candidate_counts{};
    std::array<int64_t, route_move_kinds> accepted_counts{};
    std::string failure_message;
};

}  // namespace velt
