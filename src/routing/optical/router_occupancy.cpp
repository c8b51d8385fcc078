/*
 * Keeps the per-cell record of which nets occupy the routing grid, and answers queries about it.
 * Each cell has five slots, and a slot holds either one owner with a count or, once two nets meet,
 * a list of nets with their counts. Committing a route turns path steps and port links into cells,
 * which pass through occupy_cell or release_cell to the occurrence counts, the slot mask, the
 * tile's used-cell count and the halo around blocked cells. A separate reservation table counts
 * the occurrences that blocking_nets_test may disregard. Removal recomputes the same cells as the
 * commit did, so it needs the same ports, path and key.
 */
#include <algorithm>
#include <cstdint>
#include <limits>

#include "hierarchy/port.h"
#include "routing/optical/optical_router.h"

namespace velt {

namespace {

// Slot 4 is the general one, used for bends, offset links and explicit reservations; straight runs
// take their slot from direction_class.
bool valid_slot(int32_t slot) { return slot >= 0 && slot <= 4; }

// The five slots of a cell lie side by side, so cell 3, slot 2 is entry 3 * 5 + 2 = 17. The same
// number is the key into shared_lists.
size_t slot_index(int32_t index, int32_t slot) { return size_t(index) * 5 + size_t(slot); }

// Sets index even when the tile is absent, so callers have to test the returned pointer before
// using it. A null cache selects the uncached lookup.
const RoutingTile* tile_of_cell(const OpticalRouter& router, const Cell& cell, int32_t& index, TileCache* cache) {
    const TilePosition pos = tile_of(cell);
    index = tile_index(pos.offset);
    return cache ? router.find_tile_cached(pos.tile, *cache) : router.find_tile(pos.tile);
}

// A missing tile, missing slot storage, an invalid slot or a zero count adds nothing. The set is
// never cleared here, which lets callers gather over several slots.
void collect_slot(const RoutingTile* tile, int32_t index, int32_t slot, NetSet& nets) {
    if (!tile || !tile->slots || !valid_slot(slot)) return;
    const size_t i = slot_index(index, slot);
    if (tile->slots->count[i] == 0) return;
    if (!tile->slots->shared[i]) {
        nets.insert(tile->slots->owner[i]);
        return;
    }
    auto it = tile->shared_lists.find(uint32_t(i));
    if (it == tile->shared_lists.end()) return;
    for (const auto& [key, n] : it->second) nets.insert(key);
}

// Slots in the order nets of a mask are gathered.
constexpr int32_t mask_slot_order[5] = {0, 2, 1, 3, 4};

}  // namespace

// A slot has three states: empty (count 0), single owner (owner and count hold the whole truth)
// and shared (the list holds a count per net, while count holds their sum). The caller must pass a
// valid slot, as nothing is checked here.
void OpticalRouter::add_occurrence(RoutingTile& tile, int32_t index, int32_t slot, uint64_t key) {
    // Slot storage is allocated on the first occupation, which is why readers test the pointer
    // first.
    if (!tile.slots) tile.slots = std::make_unique<RoutingTile::Slots>();
    RoutingTile::Slots& s = *tile.slots;
    const size_t i = slot_index(index, slot);
    if (s.count[i] == 0) {
        s.owner[i] = key;
        s.count[i] = 1;
    } else if (!s.shared[i] && s.owner[i] == key) {
        ++s.count[i];
    } else if (!s.shared[i]) {
        // The second net turns the slot into a shared one, and the first net's count has to move
        // into the list. With owner A at 2, adding B gives the list {A, 2}, {B, 1} and a total of
        // 3.
        tile.shared_lists[uint32_t(i)] = {{s.owner[i], s.count[i]}, {key, 1}};
        s.shared[i] = true;
        ++s.count[i];
    } else {
        auto& list = tile.shared_lists[uint32_t(i)];
        auto entry = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == key; });
        if (entry != list.end())
            ++entry->second;
        else
            list.emplace_back(key, 1);
        ++s.count[i];
    }
    s.net_mask[size_t(index)] |= uint8_t(1u << slot);
    tile.note_blocked(index);
}

// Returns false and changes nothing when the key is not in the slot, so a false result tells
// release_cell that no bookkeeping is due.
bool OpticalRouter::remove_occurrence(RoutingTile& tile, int32_t index, int32_t slot, uint64_t key) {
    if (!tile.slots) return false;
    RoutingTile::Slots& s = *tile.slots;
    const size_t i = slot_index(index, slot);
    if (s.count[i] == 0) return false;
    if (!s.shared[i]) {
        if (s.owner[i] != key) return false;
        if (--s.count[i] == 0) {
            s.owner[i] = 0;
            // The mask bit may go only when the slot's last occurrence goes, because net_mask
            // alone decides elsewhere whether nets still hold the cell.
            s.net_mask[size_t(index)] &= uint8_t(~(1u << slot));
            tile.note_blocked(index);
        }
        return true;
    }
    auto found = tile.shared_lists.find(uint32_t(i));
    if (found == tile.shared_lists.end()) return false;
    auto& list = found->second;
    auto entry = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == key; });
    if (entry == list.end()) return false;
    // Total and per-net count drop together to keep the total equal to the list's sum. From {A,
    // 2}, {B, 1} with total 3, removing B erases its entry and leaves total 2 and one net.
    --s.count[i];
    if (entry->second >= 2)
        --entry->second;
    else
        list.erase(entry);
    if (s.count[i] == 0 || list.empty()) {
        tile.shared_lists.erase(found);
        s.shared[i] = false;
        s.owner[i] = 0;
        s.count[i] = 0;
        s.net_mask[size_t(index)] &= uint8_t(~(1u << slot));
        tile.note_blocked(index);
    } else if (list.size() == 1) {
        // With one net left the slot returns to the single-owner form. The values must be copied
        // out before the erase, since list refers into the erased entry. The slot stays occupied,
        // so mask and blocked state need no update.
        s.owner[i] = list[0].first;
        s.count[i] = list[0].second;
        s.shared[i] = false;
        tile.shared_lists.erase(found);
    }
    return true;
}

// Repeated calls for one cell and net stack up, and each needs its own release_cell. An invalid
// slot is ignored.
void OpticalRouter::occupy_cell(const Cell& cell, int32_t slot, uint64_t key) {
    if (!valid_slot(slot)) return;
    const TilePosition pos = tile_of(cell);
    RoutingTile& tile = tile_for_writing(pos.tile);
    const int32_t index = tile_index(pos.offset);
    // Must be read before the occurrence is added: only the change from free to blocked counts the
    // cell and stamps its halo. A second net, or a net on an obstacle, must not stamp it again.
    const bool was_blocked = tile.blocked(index);
    add_occurrence(tile, index, slot, key);
    if (!was_blocked) {
        ++tile.used_cells;
        stamp_halo(cell, 1);
    }
}

// Looks the tile up without creating it, and returns true only if an occurrence was really
// removed.
bool OpticalRouter::release_cell(const Cell& cell, int32_t slot, uint64_t key) {
    if (!valid_slot(slot)) return false;
    const TilePosition pos = tile_of(cell);
    auto it = tiles.find(tile_key(pos.tile));
    if (it == tiles.end()) return false;
    RoutingTile& tile = *it->second;
    const int32_t index = tile_index(pos.offset);
    const bool was_blocked = tile.blocked(index);
    if (!remove_occurrence(tile, index, slot, key)) return false;
    // Other slots, remaining occurrences or an obstacle can keep the cell blocked. The halo is
    // taken away only on the change to free, mirroring the single stamp in occupy_cell.
    if (was_blocked && !tile.blocked(index)) {
        if (tile.used_cells > 0) --tile.used_cells;
        // Removing the halo may drop this tile as well: it is not touched again below.
        stamp_halo(cell, -1);
        remove_tile_if_empty(pos.tile);
    }
    return true;
}

// Counts reservations per cell under the pair of net and slot. Entries are erased at zero and so
// are cells without entries; removing something absent does nothing.
void OpticalRouter::change_reservation(const Cell& cell, uint64_t key, int32_t slot, bool add) {
    if (add) {
        ++reservations[cell][{key, slot}];
        return;
    }
    auto at_cell = reservations.find(cell);
    if (at_cell == reservations.end()) return;
    auto entry = at_cell->second.find({key, slot});
    if (entry == at_cell->second.end()) return;
    if (--entry->second <= 0) at_cell->second.erase(entry);
    if (at_cell->second.empty()) reservations.erase(at_cell);
}

// Books each cell twice, as an occurrence and as a reservation in slot 4, so blocking_nets_test
// finds the two counts equal. The result is the number of cells passed in, with duplicates
// counted.
int64_t OpticalRouter::reserve_cells(const std::vector<Cell>& cells, uint64_t key) {
    for (const Cell& c : cells) {
        occupy_cell(c, 4, key);
        change_reservation(c, key, 4, true);
    }
    return int64_t(cells.size());
}

int64_t OpticalRouter::release_reserved_cells(const std::vector<Cell>& cells, uint64_t key) {
    for (const Cell& c : cells) {
        release_cell(c, 4, key);
        change_reservation(c, key, 4, false);
    }
    return int64_t(cells.size());
}

// Adds or removes the cells of a link between two ports, as occurrences and as reservations. The
// slot is derived from the ports, so removal finds the right one only if both ports are the same
// as when adding.
int64_t OpticalRouter::commit_direct_link(const Port& a, const Port& b, bool add, uint64_t key,
                                          const LinkFactory& factory) {
    std::vector<Cell> cells;
    direct_link_cells(a, b, factory, cells);
    int32_t slot = 4;
    const std::optional<FacingOffset> facing = facing_port_offset(a, b);
    // Only ports that face each other with no sideways offset get a directional slot; other links
    // stay in slot 4.
    if (facing && facing->lateral == 0) slot = direction_class(facing->direction);
    for (const Cell& c : cells) {
        if (add)
            occupy_cell(c, slot, key);
        else
            release_cell(c, slot, key);
        change_reservation(c, key, slot, add);
    }
    return int64_t(cells.size());
}

// Gives a cell only when the ports face each other and both offsets are zero, that is, when there
// is no distance between them to cover.
std::optional<Cell> OpticalRouter::coincident_port_cell(const Port& a, const Port& b) const {
    const std::optional<FacingOffset> facing = facing_port_offset(a, b);
    if (!facing || facing->longitudinal != 0 || facing->lateral != 0) return std::nullopt;
    return to_cell_point(a.center);
}

// Links the real ports to the outer ends of the routed path. It does nothing and returns 0 unless
// there are at least two sections, both outer ones are end sections with a reference, and both
// ports are set.
int64_t OpticalRouter::commit_result_ends(const OpticalRouterResult& result, bool add, const LinkFactory& factory) {
    if (result.sections.size() < 2) return 0;
    const RouteSection& first = result.sections.front();
    const RouteSection& last = result.sections.back();
    if (first.kind != PathEventKind::end || last.kind != PathEventKind::end || !first.reference || !last.reference ||
        !result.source_port || !result.target_port)
        return 0;
    const Port& source = *result.source_port;
    const Port& target = *result.target_port;
    const Port p1(first.reference->origin, first.reference->rotation, source.spec, true, !source.inverted, 0);
    int64_t n = commit_direct_link(source, p1, add, result.net_key, factory);
    // The path's cells leave out its first state, so a source port that is its own routing port
    // would hold no cell at all; its last state is the path's own, so the target end needs nothing.
    if (const std::optional<Cell> cell = coincident_port_cell(source, p1)) {
        // The facing offset is known to exist here, because coincident_port_cell returns a cell
        // only when it does. Unlike the link's cells, this one gets no reservation, so
        // blocking_nets_test will report its net.
        const int32_t slot = direction_class(facing_port_offset(source, p1)->direction);
        if (add)
            occupy_cell(*cell, slot, result.net_key);
        else
            release_cell(*cell, slot, result.net_key);
        ++n;
    }
    // The path's last direction points towards the target, so it is turned by 180 degrees to make
    // a port that looks back along the path.
    const Port p2(last.reference->origin, last.reference->rotation + 180.0, target.spec, true, !target.inverted, 0);
    n += commit_direct_link(p2, target, add, result.net_key, factory);
    return n;
}

// Each start direction has two footprints, the odd index for positive turns. From 0 to 315 the
// turn is 315, which becomes -45, giving index 0 of the 45-degree stamp. Any turn other than 90 or
// -90 also takes that stamp.
const ComponentStamp<2>& OpticalRouter::turn_stamp(int32_t from, int32_t to, size_t& index) const {
    int32_t turn = normalize_direction(int64_t(to) - from);
    if (turn > 180) turn -= 360;
    index = size_t(2 * (from / 45) + (turn > 0 ? 1 : 0));
    return turn == 90 || turn == -90 ? bend90_stamp : bend45_stamp;
}

// Gives the cells covered between two consecutive states and the slot they belong in. Equal
// directions mean a straight run or an S-bend, different ones a turn. Steps that fit none of these
// leave cells empty and slot at 4.
void OpticalRouter::path_step_cells(const RoutingState& a, const RoutingState& b, std::vector<Cell>& cells,
                                    int32_t& slot) {
    cells.clear();
    slot = 4;
    const int64_t dx = int64_t(b.x) - a.x, dy = int64_t(b.y) - a.y;
    auto place = [&](const CellFootprint& footprint) {
        cells.reserve(footprint.cells.size());
        for (const Cell& c : footprint.cells) cells.push_back({a.x + c[0], a.y + c[1]});
    };
    if (a.direction == b.direction) {
        if (is_forward_step(a.direction, dx, dy)) {
            // Walks one cell at a time along the step and leaves out the start cell. For dx = 3,
            // dy = -3 the signs are 1 and -1 and n is 3, giving offsets (1, -1), (2, -2) and (3,
            // -3).
            const int32_t sx = (dx > 0) - (dx < 0), sy = (dy > 0) - (dy < 0);
            const int64_t n = std::max(std::llabs(dx), std::llabs(dy));
            cells.reserve(size_t(n));
            for (int64_t k = 1; k <= n; ++k) cells.push_back({int32_t(a.x + k * sx), int32_t(a.y + k * sy)});
            slot = direction_class(a.direction);
            return;
        }
        if (!is_axis_aligned(a.direction)) return;
        // The sideways offset in the frame of the start direction selects the stamp by its size
        // and the footprint by its sign. For direction 90 and a positive offset the footprint
        // index is 2 * 2 + 1 = 5.
        const int32_t t = to_direction_frame(a.direction, {int32_t(dx), int32_t(dy)})[1];
        const ComponentStamp<2>* stamp = s_bend_stamp(to_dbu(t));
        if (!stamp) return;
        place(stamp->core_footprints[size_t(2 * (a.direction / 45) + (t > 0 ? 1 : 0))]);
        return;
    }
    size_t index = 0;
    const ComponentStamp<2>& stamp = turn_stamp(a.direction, b.direction, index);
    place(stamp.core_footprints[index]);
}

// Adds or removes the path one step at a time. A cell covered by two steps is counted twice, which
// balances out only if the same path is later removed with the same key. Paths with fewer than two
// states have no cells.
int64_t OpticalRouter::commit_result_path(const std::vector<RoutingState>& path, bool add, uint64_t key) {
    int64_t n = 0;
    std::vector<Cell> cells;
    for (size_t i = 1; i < path.size(); ++i) {
        int32_t slot = 4;
        path_step_cells(path[i - 1], path[i], cells, slot);
        for (const Cell& c : cells) {
            if (add)
                occupy_cell(c, slot, key);
            else
                release_cell(c, slot, key);
        }
        n += int64_t(cells.size());
    }
    return n;
}

// Follows the same step geometry as path_step_cells but raises history counters instead of
// occupying cells. Turns are charged to the direction they end in, straight runs and S-bends to
// the direction they keep.
void OpticalRouter::add_result_history(const OpticalRouterResult& result, uint16_t amount) {
    if (amount == 0) return;
    const std::vector<RoutingState>& path = result.path;
    for (size_t i = 1; i < path.size(); ++i) {
        const RoutingState& a = path[i - 1];
        const RoutingState& b = path[i];
        if (a.direction != b.direction) {
            size_t index = 0;
            const ComponentStamp<2>& stamp = turn_stamp(a.direction, b.direction, index);
            for (const Cell& c : stamp.core_footprints[index].cells)
                add_history({a.x + c[0], a.y + c[1]}, b.direction, amount);
            continue;
        }
        const int64_t dx = int64_t(b.x) - a.x, dy = int64_t(b.y) - a.y;
        if (is_forward_step(a.direction, dx, dy)) {
            const int32_t sx = (dx > 0) - (dx < 0), sy = (dy > 0) - (dy < 0);
            const int64_t n = std::max(std::llabs(dx), std::llabs(dy));
            for (int64_t k = 1; k <= n; ++k)
                add_history({int32_t(a.x + k * sx), int32_t(a.y + k * sy)}, a.direction, amount);
            continue;
        }
        if (!is_axis_aligned(a.direction)) continue;
        const int32_t t = to_direction_frame(a.direction, {int32_t(dx), int32_t(dy)})[1];
        const ComponentStamp<2>* stamp = s_bend_stamp(to_dbu(t));
        if (!stamp) continue;
        for (const Cell& c : stamp->core_footprints[size_t(2 * (a.direction / 45) + (t > 0 ? 1 : 0))].cells)
            add_history({a.x + c[0], a.y + c[1]}, a.direction, amount);
    }
}

// Each cell has eight counters, one per 45-degree direction, so direction 135 uses counter 3.
// Directions outside 0 to 359 or off that raster are ignored.
void OpticalRouter::add_history(const Cell& cell, int32_t direction, uint16_t amount) {
    if (amount == 0 || direction < 0 || direction >= 360 || direction % 45 != 0) return;
    const TilePosition pos = tile_of(cell);
    RoutingTile& tile = tile_for_writing(pos.tile);
    if (!tile.history) tile.history = std::make_unique<std::array<uint16_t, tile_cells * 8>>();
    uint16_t& counter = (*tile.history)[size_t(tile_index(pos.offset)) * 8 + size_t(direction / 45)];
    // Tracks how many counters in the tile are non-zero. This works because a zero amount has
    // already returned, so the counter is sure to become positive.
    if (counter == 0) ++tile.history_entries;
    // The sum is formed in 32 bits and capped, so 65000 + 1000 stays at 65535 instead of wrapping
    // round to a small value.
    counter = uint16_t(std::min<uint32_t>(uint32_t(counter) + amount, std::numeric_limits<uint16_t>::max()));
}

uint16_t OpticalRouter::history_count(const Cell& cell, int32_t direction) const {
    const TilePosition pos = tile_of(cell);
    return history_count(find_tile(pos.tile), tile_index(pos.offset), direction);
}

// Visits the box row by row, but only cells whose tile exists. The 64-bit loop variables let a box
// reach the largest 32-bit coordinate without overflow.
template <class Visit>
void OpticalRouter::for_each_present_cell(const CellBox& box, Visit visit) {
    for (int64_t y = box.min[1]; y <= box.max[1]; ++y) {
        for (int64_t x = box.min[0]; x <= box.max[0]; ++x) {
            const Cell c{int32_t(x), int32_t(y)};
            const TilePosition pos = tile_of(c);
            auto it = tiles.find(tile_key(pos.tile));
            // x is set to the tile's last column, or to the box edge if that comes first, and the
            // loop's increment then moves on to the next tile.
            if (it == tiles.end()) {
                // Skip the rest of this tile's row.
                x = std::min<int64_t>(box.max[0], int64_t(pos.tile[0]) * tile_size + tile_size - 1);
                continue;
            }
            visit(c, *it->second, tile_index(pos.offset));
        }
    }
}

// Takes one obstacle layer off each cell in the box; cells covered by further layers stay blocked.
// The result is the area of the box, not the number of cells changed: x from 2 to 4 and y from 0
// to 1 gives 6. An inverted box gives 0.
int64_t OpticalRouter::remove_obstacle_box(const CellBox& box) {
    if (box.min[0] > box.max[0] || box.min[1] > box.max[1]) return 0;
    std::vector<Cell> turned;
    for_each_present_cell(box, [&](const Cell& c, RoutingTile& tile, int32_t index) {
        uint16_t& count = tile.obstacle[size_t(index)];
        if (count == 0) return;
        --count;
        tile.note_blocked(index);
        // The cell turns free only when its last obstacle layer is gone and no net holds it.
        if (count == 0 && tile.net_mask(index) == 0) {
            if (tile.used_cells > 0) --tile.used_cells;
            turned.push_back(c);
        }
    });
    // Halos are lifted after the scan because stamp_halo may drop tiles, and the visitor works on
    // references into them.
    for (const Cell& c : turned) stamp_halo(c, -1);
    remove_empty_tiles();
    return (int64_t(box.max[0]) - box.min[0] + 1) * (int64_t(box.max[1]) - box.min[1] + 1);
}

// Differs from remove_obstacle_box in dropping all obstacle layers of a cell at once. Nets in the
// box keep their occurrences, and the result is again the box area.
int64_t OpticalRouter::clear_obstacle_box(const CellBox& box) {
    if (box.min[0] > box.max[0] || box.min[1] > box.max[1]) return 0;
    std::vector<Cell> turned;
    for_each_present_cell(box, [&](const Cell& c, RoutingTile& tile, int32_t index) {
        if (!tile.blocked(index)) return;
        tile.obstacle[size_t(index)] = 0;
        tile.note_blocked(index);
        // The cell was blocked on entry, so without any net left it has just turned free and its
        // halo has to go.
        if (tile.net_mask(index) == 0) {
            if (tile.used_cells > 0) --tile.used_cells;
            turned.push_back(c);
        }
    });
    for (const Cell& c : turned) stamp_halo(c, -1);
    remove_empty_tiles();
    return (int64_t(box.max[0]) - box.min[0] + 1) * (int64_t(box.max[1]) - box.min[1] + 1);
}

// The first value tells whether an obstacle covers the cell, the second has one bit per slot held
// by nets. A missing tile reads as free.
std::pair<bool, uint8_t> OpticalRouter::cell_state(const Cell& cell, TileCache& cache) const {
    int32_t index = 0;
    const RoutingTile* tile = tile_of_cell(*this, cell, index, &cache);
    if (!tile) return {false, 0};
    return {tile->obstacle[size_t(index)] != 0, tile->net_mask(index)};
}

// Reads the owner's count for a single-owner slot and searches the list for a shared one. The
// slot's total must not be returned for a shared slot, since it includes other nets.
int64_t OpticalRouter::occurrence_count(const Cell& cell, int32_t slot, uint64_t key) const {
    if (!valid_slot(slot)) return 0;
    int32_t index = 0;
    const RoutingTile* tile = tile_of_cell(*this, cell, index, nullptr);
    if (!tile || !tile->slots) return 0;
    const size_t i = slot_index(index, slot);
    if (tile->slots->count[i] == 0) return 0;
    if (!tile->slots->shared[i]) return tile->slots->owner[i] == key ? tile->slots->count[i] : 0;
    auto it = tile->shared_lists.find(uint32_t(i));
    if (it == tile->shared_lists.end()) return 0;
    for (const auto& [k, n] : it->second)
        if (k == key) return n;
    return 0;
}

int64_t OpticalRouter::reservation_count(const Cell& cell, int32_t slot, uint64_t key) const {
    auto at_cell = reservations.find(cell);
    if (at_cell == reservations.end()) return 0;
    auto entry = at_cell->second.find({key, slot});
    return entry == at_cell->second.end() ? 0 : entry->second;
}

void OpticalRouter::collect_slot_nets(const Cell& cell, int32_t slot, NetSet& nets) const {
    int32_t index = 0;
    const RoutingTile* tile = tile_of_cell(*this, cell, index, nullptr);
    collect_slot(tile, index, slot, nets);
}

void OpticalRouter::collect_slot_nets(const Cell& cell, int32_t slot, NetSet& nets, TileCache& cache) const {
    int32_t index = 0;
    const RoutingTile* tile = tile_of_cell(*this, cell, index, &cache);
    collect_slot(tile, index, slot, nets);
}

// Uses a cache for this one call; callers with many cells can pass their own to the other
// overload.
void OpticalRouter::collect_mask_nets(NetSet& nets, const Cell& cell, uint8_t mask) const {
    TileCache cache;
    collect_mask_nets(nets, cell, mask, cache);
}

// Visits only the slots whose bit is set, in mask_slot_order: a mask with bits 1 and 2 gathers
// slot 2 before slot 1.
void OpticalRouter::collect_mask_nets(NetSet& nets, const Cell& cell, uint8_t mask, TileCache& cache) const {
    if (mask == 0) return;
    int32_t index = 0;
    const RoutingTile* tile = tile_of_cell(*this, cell, index, &cache);
    for (int32_t slot : mask_slot_order)
        if (mask & (1u << slot)) collect_slot(tile, index, slot, nets);
}

void OpticalRouter::collect_cell_nets(const Cell& cell, NetSet& nets) const {
    int32_t index = 0;
    const RoutingTile* tile = tile_of_cell(*this, cell, index, nullptr);
    for (int32_t slot = 0; slot < 5; ++slot) collect_slot(tile, index, slot, nets);
}

// Looks for nets that occupy a cell more often than they have reserved it. These go into endpoint,
// and in strict mode into blocking too. Neither set is cleared, so a strict call also returns
// false if blocking already had entries; a call that is not strict returns true.
bool OpticalRouter::blocking_nets_test(const std::vector<Cell>& cells, bool strict, NetSet& blocking,
                                       NetSet& endpoint) const {
    NetSet nets;
    for (const Cell& c : cells) {
        nets.clear();
        collect_cell_nets(c, nets);
        for (uint64_t key : nets) {
            for (int32_t slot = 0; slot < 5; ++slot) {
                const int64_t n = occurrence_count(c, slot, key);
                // Counts are compared slot by slot: two occurrences with one reservation leave one
                // uncovered, while equal counts pass. One uncovered slot is enough to report the
                // net, hence the break.
                if (n > 0 && reservation_count(c, slot, key) < n) {
                    endpoint.insert(key);
                    if (strict) blocking.insert(key);
                    break;
                }
            }
        }
    }
    return strict ? blocking.empty() : true;
}

}  // namespace velt
