// Layer summaries of subtrees for the raster walk: the highest visible layer used anywhere below
// an instance and whether filters cut into it, memoised per (cell, filter position, depth budget)
// in an open-addressing table; every probe counts on the walk-step limit.
#include <algorithm>
#include <new>

#include "viewport/query/placement_transforms.h"
#include "viewport/raster/raster_state.h"

namespace velt {

namespace {

// Every field of the key enters the hash, since one cell can have different summaries under
// different path nodes and depth budgets. The arithmetic wraps modulo 2^64, and a path node of -1
// enters as the largest 64-bit value. The result is not reduced here: summary_probe masks it to
// the table size.
uint64_t summary_slot_hash(const RasterSummaryKey& key) {
    uint64_t h = key.cell * 0x9e3779b185ebca87ull;
    h ^= (h >> 2) + (h << 6) + uint64_t(key.path_node) + 0x9e3779b97f4a7c15ull;
    h ^= (h >> 2) + (h << 6) + key.depth_left + 0x9e3779b97f4a7c15ull;
    return h;
}

RasterSummaryEntry summary_entry(const RasterSummaryKey& key) {
    RasterSummaryEntry entry;
    entry.key = key;
    return entry;
}

// A top layer of -1 is neutral under max, so a subtree without a visible layer leaves the other
// value alone, while `partial` stays set once either side has it. Merging {-1, true} into {3,
// false} gives {3, true}.
void summary_merge(RasterSummary& into, const RasterSummary& value) {
    into.top_layer = std::max(into.top_layer, value.top_layer);
    into.partial = into.partial || value.partial;
}

// Probes `table` from the key's slot to the key or the first empty slot, counting each probe;
// the slot index, or -1 at the step limit.
int64_t summary_probe(ViewportRasterState& state, std::vector<RasterSummarySlot>& table,
                      const RasterSummaryKey& key) {
    // The mask needs a power-of-two size above zero, which insert_layer_summary keeps by starting
    // at 16 slots and doubling. At least half the slots stay empty, so a probe for a missing key
    // meets an empty slot.
    const uint64_t mask = table.size() - 1;
    uint64_t slot = summary_slot_hash(key) & mask;
    for (;;) {
        if (!state.count(state.walk_steps, raster_max_walk_steps, raster_walk_limit_bit)) return -1;
        const RasterSummarySlot& s = table[slot];
        // A default-constructed slot has cell UINT64_MAX, which stands for empty.
        if (s.key.cell == UINT64_MAX || s.key == key) return int64_t(slot);
        slot = (slot + 1) & mask;
    }
}

}  // namespace

int ViewportRasterState::find_layer_summary(const RasterSummaryKey& key, RasterSummary& out) {
    // An empty table is a miss at no step cost; summary_probe could not form its mask from a size
    // of zero.
    if (summary_memo.empty()) return 0;
    if (walk_steps >= raster_max_walk_steps) {
        flags |= raster_walk_limit_bit;
        return -1;
    }
    const int64_t slot = summary_probe(*this, summary_memo, key);
    if (slot < 0) return -1;
    const RasterSummarySlot& s = summary_memo[uint64_t(slot)];
    if (s.key.cell == UINT64_MAX) return 0;
    out = s.value;
    return 1;
}

// Keeps the table at most half full, growing before the insertion when one more entry would pass
// that: 16 slots hold eight entries, and an insertion after the eighth doubles the table to 32. On
// failure the memo in use is left as it was.
bool ViewportRasterState::insert_layer_summary(const RasterSummaryKey& key, const RasterSummary& value) {
    if (summary_count + 1 > summary_memo.size() / 2) {
        const uint64_t capacity = summary_memo.empty() ? 16 : 2 * summary_memo.size();
        const uint64_t cost = capacity * sizeof(RasterSummarySlot);
        std::vector<RasterSummarySlot> table;
        // Old and new table exist side by side while the entries move, so the new one is charged
        // in full before the old one is refunded: going from 16 to 32 slots holds the charge of 48
        // for a while.
        if (!charged_allocation(cost, [&] { table.resize(capacity); })) return false;
        for (const RasterSummarySlot& s : summary_memo) {
            if (s.key.cell == UINT64_MAX) continue;
            // A slot depends on the table size, so each entry is probed afresh in the larger
            // table. These probes cost walk steps too and can hit the limit halfway; the new table
            // is then dropped and its charge returned.
            const int64_t slot = summary_probe(*this, table, s.key);
            if (slot < 0) {
                refund(cost);
                return false;
            }
            table[uint64_t(slot)] = s;
        }
        refund(summary_memo.size() * sizeof(RasterSummarySlot));
        summary_memo = std::move(table);
    }
    const int64_t slot = summary_probe(*this, summary_memo, key);
    if (slot < 0) return false;
    RasterSummarySlot& s = summary_memo[uint64_t(slot)];
    if (s.key.cell == UINT64_MAX) ++summary_count;
    s.key = key;
    s.value = value;
    return true;
}

bool ViewportRasterState::reserve_summary_stack(uint64_t needed) {
    const uint64_t capacity = summary_stack.capacity();
    if (needed <= capacity) return true;
    // Grows by half, and by at least one: capacities run 0, 1, 2, 3, 4, 6, 9. The charge covers
    // the added entries alone, and it stays with the request because clearing the stack keeps its
    // capacity.
    const uint64_t grown = std::max(needed, capacity + (capacity <= 1 ? 1 : capacity / 2));
    const uint64_t cost = (grown - capacity) * sizeof(RasterSummaryEntry);
    return charged_allocation(cost, [&] { summary_stack.reserve(grown); });
}

// Depth-first walk on an explicit stack. An entry is first expanded, which takes in the cell's own
// layers, then steps through its placements, and when the cursor reaches the end its value is
// memoised and merged into the entry below. A `depth_left` of 0 means no depth limit. False means
// a status bit is set or the scene's sidecar failed.
bool ViewportRasterState::layer_summary(uint64_t cell, int64_t path_node, uint64_t depth_left, RasterSummary& out) {
    const RasterSummaryKey start{cell, path_node, depth_left};
    const int found = find_layer_summary(start, out);
    if (found != 0) return found > 0;
    summary_stack.clear();
    if (!reserve_summary_stack(1) || !count(walk_steps, raster_max_walk_steps, raster_walk_limit_bit)) return false;
    summary_stack.push_back(summary_entry(start));
    const uint64_t cell_count = scene.cells.size();
    // Pops the top entry and hands its value to the entry below, or to `out` when it was the last.
    const auto finish_top = [&](const RasterSummary& value) {
        summary_stack.pop_back();
        if (summary_stack.empty()) {
            out = value;
            return true;
        }
        summary_merge(summary_stack.back().value, value);
        return false;
    };
    for (;;) {
        RasterSummaryEntry& entry = summary_stack.back();
        if (!entry.expanded) {
            RasterSummary memo;
            const int known = find_layer_summary(entry.key, memo);
            if (known < 0) return false;
            if (known > 0) {
                if (finish_top(memo)) return true;
                continue;
            }
            if (entry.key.cell >= cell_count) {
                flags |= raster_invalid_bit;
                return false;
            }
            // With filters active, a path node other than -1 makes the summary partial from the
            // start, whether or not something below turns out to be hidden.
            entry.value.partial = visibility.active && entry.key.path_node != -1;
            const bool hidden = mask_bit(visibility.hidden_cells, entry.key.cell);
            if (hidden) {
                // A hidden cell adds no layer and its placements are skipped, but it marks its
                // ancestors partial, so that the walk descends into them instead of drawing one
                // dot.
                entry.value.partial = visibility.active;
            } else if (entry.key.cell < scene.cell_layers.size()) {
                for (uint64_t layer : scene.cell_layers[entry.key.cell]) {
                    if (!count(walk_steps, raster_max_walk_steps, raster_walk_limit_bit)) return false;
                    if (layer >= scene.layers.size()) {
                        flags |= raster_invalid_bit;
                        return false;
                    }
                    if (!layer_hidden(layer)) entry.value.top_layer = std::max(entry.value.top_layer, int64_t(layer));
                }
            }
            const ViewportRange range = scene.cells[entry.key.cell].placement_range;
            if (range.first > UINT64_MAX - range.count) {
                flags |= raster_invalid_bit;
                return false;
            }
            entry.end = range.first + range.count;
            // A budget of 1 ends at this cell's own layers. With a budget of 2 the placements are
            // followed, and their children get 1.
            entry.cursor = (entry.key.depth_left == 1 || hidden) ? entry.end : range.first;
            entry.expanded = true;
            continue;
        }
        if (entry.cursor == entry.end) {
            // Copied because finish_top pops the entry this value lives in.
            const RasterSummary value = entry.value;
            if (!insert_layer_summary(entry.key, value)) return false;
            if (finish_top(value)) return true;
            continue;
        }
        if (!count(walk_steps, raster_max_walk_steps, raster_walk_limit_bit)) return false;
        // The cursor moves on before the child is handled, so the entry resumes at the next
        // placement once the child has been merged.
        const uint64_t p = entry.cursor++;
        const ViewportPlacement placement = scene.placement(p);
        if (!scene.sidecar_valid()) return false;
        if (placement.child_cell >= cell_count) {
            flags |= raster_invalid_bit;
            return false;
        }
        if (placement_instances(placement) == 0 || !scene.cells[placement.child_cell].bounds_valid) continue;
        bool reference_hidden = false;
        const int64_t child_node = follow_path_node(visibility, entry.key.path_node, p, reference_hidden);
        if (reference_hidden) {
            entry.value.partial = true;
            continue;
        }
        // next_placement in the walk makes the same checks. A bad transform or lattice found here
        // fails the summary, and with it the whole request, even if the walk itself would not have
        // reached that placement.
        if (!transform_is_invertible(placement_linear_transform(placement)) ||
            (placement.repetition_kind == 0 && !lattice_is_regular(placement))) {
            flags |= raster_invalid_bit;
            return false;
        }
        // 0 must stay 0, as it stands for no limit; a budget of 3 becomes 2. A limited budget
        // cannot drop to 0 here, because an entry with 1 left has no placements to step through.
        const RasterSummaryKey child{placement.child_cell, child_node,
                                     entry.key.depth_left == 0 ? 0 : entry.key.depth_left - 1};
        RasterSummary memo;
        const int known = find_layer_summary(child, memo);
        if (known < 0) return false;
        if (known > 0) {
            summary_merge(summary_stack.back().value, memo);
            continue;
        }
        // Growing the stack may move its entries, so `entry` must not be used after this point;
        // the loop takes the top entry afresh.
        if (!reserve_summary_stack(summary_stack.size() + 1) ||
            !count(walk_steps, raster_max_walk_steps, raster_walk_limit_bit))
            return false;
        summary_stack.push_back(summary_entry(child));
    }
}

}  // namespace velt
