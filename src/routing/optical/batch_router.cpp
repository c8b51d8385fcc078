/*
 * Keeps the list of nets for a batch run and the access each net holds on the shared router. Added
 * nets are checked and resolved to placed ports, then get ascending keys, and an index maps each
 * key to the net's current position. Claiming a net blocks its corridors and reserves its approach
 * cells, and releasing undoes both. The caller's `held` flags run parallel to the net list, so
 * reordering the nets makes them and the index stale. Corridor extents may change only while their
 * net is released, because a release uses whatever cells are stored at that moment.
 */
#include "routing/optical/batch_router.h"

#include <algorithm>
#include <utility>

namespace velt {

// The routing ports start out equal to the device ports and stay so until port access preparation
// moves them.
BatchRouter::Net::Net(uint64_t key, ReferencePort source, ReferencePort target, const Port& source_port,
                      const Port& target_port)
    : key(key),
      source(std::move(source)),
      target(std::move(target)),
      source_port(source_port),
      target_port(target_port),
      source_routing_port(source_port),
      target_routing_port(target_port) {}

namespace {

// The cell rectangle of a corridor and its cell count, 0 when the rectangle is empty.
uint64_t corridor_cells_of(const OpticalRouter& router, const IntBox& corridor, CellBox& cells) {
    cells = router.to_cell_box(corridor);
    // Both ends are inclusive, so cells 3 to 7 give a width of 5. The unsigned arithmetic wraps
    // where a signed difference could overflow, and an inverted box such as 5 to 4 gives 0 and so
    // counts as empty.
    const int32_t width = int32_t(uint32_t(cells.max[0]) - uint32_t(cells.min[0]) + 1u);
    const int32_t height = int32_t(uint32_t(cells.max[1]) - uint32_t(cells.min[1]) + 1u);
    return width > 0 && height > 0 ? uint64_t(width) * uint64_t(height) : 0;
}

// Whether a port's input direction is exactly one of the four axis directions.
bool axis_aligned_port(const Port& port) {
    bool exact = false;
    const int32_t d = round_direction(port.input_direction, exact);
    // Both tests are needed, since a direction that merely rounds to an axis must not pass.
    return exact && is_axis_aligned(d);
}

}  // namespace

void BatchRouter::Net::update_corridor_cells(const OpticalRouter& router) {
    source_corridor_cell_count = corridor_cells_of(router, source_corridor, source_corridor_cells);
    target_corridor_cell_count = corridor_cells_of(router, target_corridor, target_corridor_cells);
}

std::optional<Port> resolve_reference_port(const ReferencePort& port, ErrorHandler& error) {
    if (!port.reference) {
        error.error("Reference port must reference a valid device instance.");
        return std::nullopt;
    }
    std::vector<Port> ports = port.reference->get_ports(port.port_name, error);
    if (error.failed()) return std::nullopt;
    // The list is indexed by repetition, so an empty one fails here even for index 0.
    if (port.repetition_index >= ports.size()) {
        error.error("Reference port repetition index is out of range.");
        return std::nullopt;
    }
    return std::move(ports[size_t(port.repetition_index)]);
}

BatchRouter::BatchRouter(OpticalRouter& router, int64_t max_crossings, int32_t max_reroute_rounds,
                         double reroute_history_cost, LinkFactory s_bend_factory, BatchProgressSink progress)
    : router(router),
      max_crossings(max_crossings),
      max_reroute_rounds(max_reroute_rounds),
      reroute_history_cost(reroute_history_cost),
      s_bend_factory(std::move(s_bend_factory)),
      progress(std::move(progress)) {}

void BatchRouter::add_net(const ReferencePort& source, const ReferencePort& target, ErrorHandler& error) {
    static const char* const used_twice = "Reference port may only appear in one routed net.";
    if (source == target) {
        error.error(used_twice);
        return;
    }
    // Every end of every earlier net is compared, so a port serves one net only, whether as source
    // or as target.
    for (const Net& net : nets) {
        if (source == net.source || source == net.target || target == net.source || target == net.target) {
            error.error(used_twice);
            return;
        }
    }
    // Both ends are resolved so that the source's failure is the one the handler keeps.
    std::optional<Port> source_port = resolve_reference_port(source, error);
    std::optional<Port> target_port = resolve_reference_port(target, error);
    if (!source_port || !target_port) return;
    if (!axis_aligned_port(*source_port)) {
        error.error("Optical routing currently requires axis-aligned source port orientations.");
        return;
    }
    if (!axis_aligned_port(*target_port)) {
        error.error("Optical routing currently requires axis-aligned target port orientations.");
        return;
    }
    // The key is taken only after all checks have passed, so a rejected net uses none up.
    // Ascending keys therefore record the order of adding.
    nets.emplace_back(next_key++, source, target, *source_port, *target_port);
    prepared = false;
    // With the index empty, `find_net` returns null for every key until it is rebuilt.
    net_index.clear();
}

// Must run after each reordering of `nets`, because the index stores positions.
void BatchRouter::rebuild_net_index() {
    net_index.clear();
    net_index.reserve(nets.size());
    for (size_t i = 0; i < nets.size(); ++i) net_index.emplace(nets[i].key, i);
}

// The pointer refers into `nets`, so adding or sorting nets invalidates it.
const BatchRouter::Net* BatchRouter::find_net(uint64_t key) const {
    auto it = net_index.find(key);
    return it == net_index.end() ? nullptr : &nets[it->second];
}

void BatchRouter::report_progress(int32_t round, int32_t done, int32_t total, bool final) const {
    if (!progress) return;
    // Widened before subtracting and clamped at zero, so 7 done out of 5 reports 0 remaining.
    const int64_t remaining = std::max<int64_t>(0, int64_t(total) - done);
    progress(BatchRouterProgress{round, done, total, int32_t(remaining), final});
}

// Both corridors of the net are blocked (or opened) first, then both approaches reserved for it
// (or released).
void BatchRouter::set_net_access(const Net& net, uint8_t& held, bool claim) {
    held = claim ? 1 : 0;
    for (const CellBox* corridor : {&net.source_corridor_cells, &net.target_corridor_cells})
        claim ? router.add_obstacle_box(*corridor) : router.remove_obstacle_box(*corridor);
    for (const std::vector<Cell>* approach : {&net.source_approach_cells, &net.target_approach_cells})
        claim ? router.reserve_cells(*approach, net.key) : router.release_reserved_cells(*approach, net.key);
}

void BatchRouter::claim_all_access(std::vector<uint8_t>& held) {
    // Nets with a preparation message claim nothing, and the flag keeps a net from being claimed
    // twice.
    for (size_t i = 0; i < nets.size() && i < held.size(); ++i)
        if (!held[i] && nets[i].preparation_message.empty()) claim_net_access(nets[i], held[i]);
}

void BatchRouter::claim_access(const std::vector<uint64_t>& keys, std::vector<uint8_t>& held) {
    for (uint64_t key : keys) {
        auto it = net_index.find(key);
        // Unknown keys and positions beyond `held` are skipped silently.
        if (it == net_index.end() || it->second >= held.size()) continue;
        const size_t i = it->second;
        if (!held[i] && nets[i].preparation_message.empty()) claim_net_access(nets[i], held[i]);
    }
}

void BatchRouter::release_all_access(std::vector<uint8_t>& held) {
    // The flag alone decides here, so only what was really claimed is given back.
    for (size_t i = 0; i < nets.size() && i < held.size(); ++i)
        if (held[i]) release_net_access(nets[i], held[i]);
}

void BatchRouter::release_access(const std::vector<uint64_t>& keys, std::vector<uint8_t>& held) {
    for (uint64_t key : keys) {
        auto it = net_index.find(key);
        if (it == net_index.end() || it->second >= held.size()) continue;
        if (held[it->second]) release_net_access(nets[it->second], held[it->second]);
    }
}

// Undoes earlier extensions of the corridors and their cells. Approach cells have no prepared copy
// and are left alone.
void BatchRouter::reset_access_regions() {
    for (Net& net : nets) {
        net.source_corridor = net.prepared_source_corridor;
        net.target_corridor = net.prepared_target_corridor;
        net.source_corridor_cells = net.prepared_source_corridor_cells;
        net.target_corridor_cells = net.prepared_target_corridor_cells;
        net.source_corridor_cell_count = net.prepared_source_corridor_cell_count;
        net.target_corridor_cell_count = net.prepared_target_corridor_cell_count;
    }
}

void BatchRouter::extend_target_corridor(Net& net, int64_t length) {
    if (length <= 0) return;
    // Starting from the prepared extent keeps extensions from adding up: 20 and then 30 lengthens
    // the corridor by 30, not 50. Only the box grows here, and the cell rectangle and count follow
    // once `update_corridor_cells` runs.
    net.target_corridor = net.prepared_target_corridor;
    bool exact = false;
    // Turning the input direction round gives the side the corridor leaves the device on. An input
    // direction of 0 gives 180, so the box grows by lowering its minimum x.
    const int32_t d = round_direction(net.target_routing_port.input_direction + 180.0, exact);
    IntBox& box = net.target_corridor;
    if (d == 0)
        box.max[0] = wrapping_add(box.max[0], length);
    else if (d == 90)
        box.max[1] = wrapping_add(box.max[1], length);
    else if (d == 180)
        box.min[0] = wrapping_sub(box.min[0], length);
    else if (d == 270)
        box.min[1] = wrapping_sub(box.min[1], length);
}

}  // namespace velt
