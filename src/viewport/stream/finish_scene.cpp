// Finishing a streamed scene: the top cell, the cells reachable from it, the cycle test, layers,
// cells with their (materialised or counted) geometry, placements and labels, bounds, depth,
// geometry slots and effective counts.
#include <algorithm>
#include <cstdio>

#include "base/byte_stream.h"
#include "base/checked_math.h"
#include "viewport/stream/scene_builder.h"

namespace velt {

namespace {

constexpr char finish_cycle_message[] = "Viewport scene component hierarchy contains a cycle.";
constexpr char finish_read_message[] = "Unable to read viewport geometry staging data.";

// Keeps the first error: a later message is dropped once the handler has failed. The result is
// false in either case.
bool finish_report(ErrorHandler& error, const char* message) {
    if (!error.failed()) error.error(message);
    return false;
}

}  // namespace

// Returns an index into cells, or cells.size() when there is none. A requested name must belong to
// a real cell, not a synthetic one. Otherwise the smallest name among cells that nothing places
// wins: if C places A, and B stands alone, B is chosen over C.
uint64_t ViewportSceneBuilder::select_top_cell() {
    const uint64_t n = cells.size();
    if (requested_top_cell) {
        auto found = cell_index_by_unique_name.find(*requested_top_cell);
        if (found != cell_index_by_unique_name.end() && found->second < n && !cells[found->second].synthetic)
            return found->second;
        finish_report(*error_handler, ("Viewport top cell '" + *requested_top_cell + "' was not found in the layout.").c_str());
        return n;
    }
    // Placements held by synthetic cells count as references too, although those cells cannot be
    // chosen themselves.
    std::vector<uint8_t> referenced(n, 0);
    for (const Cell& cell : cells)
        for (const Placement& placement : cell.placements) {
            const uint64_t child = resolve_child(placement);
            if (child < n) referenced[child] = 1;
        }
    uint64_t best = n, fallback = n;
    for (uint64_t c = 0; c < n; ++c) {
        if (cells[c].synthetic) continue;
        if (fallback == n || cells[c].unique_name < cells[fallback].unique_name) fallback = c;
        if (!referenced[c] && (best == n || cells[c].unique_name < cells[best].unique_name)) best = c;
    }
    // The fallback serves layouts where each real cell is placed somewhere, as when A and B place
    // each other; build_scene then finds the cycle.
    return best != n ? best : fallback;
}

// Returns null on failure. Staging has to be finished before the chunks and counts are used. With
// materialise the staged records are read back into the scene; without it they are only counted.
// The builder is changed on the way: cells outside the selection lose their placements and labels.
std::shared_ptr<ViewportScene> ViewportSceneBuilder::build_scene(bool materialise) {
    ErrorHandler& error = *error_handler;
    if (!finish_staging()) return nullptr;
    const uint64_t n = cells.size();
    if (n == 0) return nullptr;
    const uint64_t top = select_top_cell();
    if (top >= n) return nullptr;

    // Breadth-first reachability from the top cell.
    std::vector<uint64_t> order{top};
    std::unordered_map<uint64_t, uint64_t> selected;
    selected.max_load_factor(1.0f);
    selected.emplace(top, 0);
    for (uint64_t k = 0; k < order.size(); ++k) {
        for (const Placement& placement : cells[order[k]].placements) {
            const uint64_t child = resolve_child(placement);
            if (child >= n) {
                add_warning("cell '" + placement.child_name + "' missing in layout");
                continue;
            }
            // emplace fails for a cell already seen, so a cell placed many times is queued once.
            if (selected.emplace(child, order.size()).second) order.push_back(child);
        }
    }

    // Cycle test over the selected cells: every resolved child of a selected cell is selected.
    if (placement_cycle(&order)) {
        finish_report(error, finish_cycle_message);
        return nullptr;
    }

    auto scene = std::make_shared<ViewportScene>();
    selected_order = order;
    layer_index_map.clear();
    // A layer's index is its position in layer_keys, which also holds keys used only by cells
    // outside the selection.
    for (uint64_t key : layer_keys) {
        layer_index_map.emplace(key, scene->layers.size());
        scene->layers.push_back(make_viewport_layer(key, technology));
    }
    for (uint64_t c = 0; c < n; ++c)
        if (selected.count(c) == 0) {
            // Swapping with an empty vector gives the memory back; clear() would keep the
            // capacity.
            std::vector<Label>().swap(cells[c].labels);
            std::vector<Placement>().swap(cells[c].placements);
        }

    // Sized once, so the reference to each cell stays valid throughout the loop.
    scene->cells.resize(order.size());
    uint64_t streamed_total = 0;
    std::vector<uint8_t> record;
    for (uint64_t index = 0; index < order.size(); ++index) {
        Cell& source = cells[order[index]];
        ViewportCell& cell = scene->cells[index];
        cell.name = source.unique_name;
        cell.geometry_slot = -1;
        if (materialise) {
            const uint64_t first = scene->geometry_records.size();
            for (const StagedChunk& chunk : source.staged_chunks) {
                const auto& list = staging_files[chunk.list_selector & 1];
                if (chunk.file_index >= list.size()) return nullptr;
                StagingFile& file = *list[chunk.file_index];
                if (!file.file) {
                    // A chunk without an open file is acceptable only when it holds nothing.
                    if (chunk.record_count == 0 && chunk.explicit_count == 0) continue;
                    return nullptr;
                }
                if (!seek_staged_chunk(file, chunk)) {
                    finish_report(error, finish_read_message);
                    return nullptr;
                }
                // Marked unknown until the whole chunk has been read, so a return midway leaves no
                // stale position behind.
                file.read_position = UINT64_MAX;
                uint64_t position = chunk.offset;
                for (uint64_t r = 0; r < chunk.record_count; ++r) {
                    uint8_t word[8];
                    if (std::fread(word, 1, 8, file.file) != 8) {
                        finish_report(error, finish_read_message);
                        return nullptr;
                    }
                    // Each record is an 8-byte little-endian length followed by that many bytes.
                    // In a chunk from 100 to 140, a length of 12 at 100 leads to 120, where 12
                    // more fits exactly and 13 is refused. The tests run in an order that keeps
                    // the unsigned subtractions from wrapping.
                    const uint64_t length = load_le64(word);
                    // A length beyond the chunk cannot be a record of it.
                    if (chunk.end < position || chunk.end - position < 8 || length > chunk.end - position - 8)
                        return nullptr;
                    record.resize(length);
                    if (length != 0 && std::fread(record.data(), 1, length, file.file) != length) {
                        finish_report(error, finish_read_message);
                        return nullptr;
                    }
                    position += 8 + length;
                    if (!append_staged_geometry(*this, *scene, index, record)) return nullptr;
                }
                // The records must fill the chunk exactly; leftover bytes mean its count and
                // extent disagree.
                if (position != chunk.end) return nullptr;
                file.read_position = position;
            }
            cell.geometry_range = {first, scene->geometry_records.size() - first};
        } else {
            // Ranges are numbered as if the records were stored: counts 3, 0 and 5 give {0, 3},
            // {3, 0} and {3, 5}.
            cell.geometry_range = {streamed_total, source.staged_geometry_count};
            streamed_total = saturating_sum(streamed_total, source.staged_geometry_count);
        }
        if (source.has_staged_bounds) {
            cell.bounds = source.staged_bounds;
            cell.bounds_valid = true;
        }

        const uint64_t first_placement = scene->placement_records.size();
        for (Placement& placement : source.placements) {
            const uint64_t child = resolve_child(placement);
            auto target = child < n ? selected.find(child) : selected.end();
            // Missing children were already warned about during the search, so they are dropped
            // silently.
            if (target == selected.end()) continue;
            ViewportPlacement p = placement.record;
            // Builder indexes are replaced by scene indexes, which follow the breadth-first order.
            p.parent_cell = index;
            p.child_cell = target->second;
            if (p.repetition_kind == 1) {
                p.offsets_first = scene->repetition_offsets.size();
                p.offsets_count = placement.offsets.size();
                scene->repetition_offsets.insert(scene->repetition_offsets.end(), placement.offsets.begin(),
                                                 placement.offsets.end());
            }
            // Sums the instances of each placement record once, without multiplying down the
            // hierarchy, and saturates instead of wrapping.
            scene->instance_count = saturating_sum(scene->instance_count, placement_instances(p));
            scene->placement_records.push_back(p);
        }
        cell.placement_range = {first_placement, scene->placement_records.size() - first_placement};

        const uint64_t first_label = scene->labels.size();
        for (const Label& label : source.labels) {
            ViewportLabel out = label.record;
            out.cell = index;
            // at() throws for an unknown key; text() registers the key of each label it makes.
            out.layer = layer_index_map.at(label.layer_key);
            const IntVec2 o = out.origin;
            // A label widens the bounds by its origin alone, not by the extent of its text.
            if (!cell.bounds_valid) {
                cell.bounds = ViewportBox::of_point(o);
                cell.bounds_valid = true;
            } else {
                cell.bounds.unite(o);
            }
            scene->labels.push_back(std::move(out));
        }
        cell.label_range = {first_label, scene->labels.size() - first_label};
    }

    // Bounds and depth, children first (iterative: the hierarchy may be far deeper than the stack).
    {
        std::vector<uint8_t> state(scene->cells.size(), 0);
        std::vector<uint64_t> height(scene->cells.size(), 0);
        for (uint64_t c = 0; c < scene->cells.size(); ++c)
            if (!scene->compute_cell_bounds(c, state, height)) {
                finish_report(error, finish_cycle_message);
                return nullptr;
            }
        // Index 0 is the top cell, the first entry of order.
        scene->hierarchy_depth = height[0];
    }

    if (materialise) {
        scene->assign_geometry_slots();
        scene->build_cell_grids();
        scene->build_cell_layers();
    } else {
        uint64_t budget = viewport_slot_budget;
        int64_t slot = 0;
        for (uint64_t index = 0; index < order.size(); ++index) {
            const Cell& source = cells[order[index]];
            const uint64_t g = source.staged_geometry_count, r = source.layer_run_count,
                           t = source.staged_triangle_count, e = source.staged_edge_count;
            // The edge test is 60 * t + 40 * e against the mesh limit, rearranged so that 40 * e
            // cannot overflow. The triangle limit comes first to bound 60 * t.
            if (g < 1 || g > viewport_slot_max_records || r < 1 || r > g || t > viewport_slot_max_triangles ||
                e > (viewport_slot_max_mesh_bytes - 60 * t) / 40)
                continue;
            // With r = 2, t = 10 and e = 20 the cost is 32 + 600 + 800 + 68 = 1500. A cell that
            // exceeds what is left keeps slot -1, but a cheaper one later may still fit, so cells
            // near the top are served first.
            const uint64_t cost = 16 * r + 60 * t + 40 * e + 68;
            if (cost > budget) continue;
            scene->cells[index].geometry_slot = slot++;
            budget -= cost;
        }
    }

    // Starts from zero again, since the bounds pass used its own state; it is shared by the calls
    // below.
    std::vector<uint8_t> state(scene->cells.size(), 0);
    for (uint64_t c = 0; c < scene->cells.size(); ++c)
        count_effective_instances(c, scene->cells, scene->placement_records, state);
    return scene;
}

}  // namespace velt
