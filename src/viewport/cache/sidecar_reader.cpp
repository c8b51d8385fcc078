#include "viewport/cache/sidecar_reader.h"

#include <pthread.h>
#include <sys/mman.h>
#include <quadmath.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/parallel.h"
#include "viewport/cache/sidecar_schema.h"

namespace velt {

namespace {

// Children forked since the process started: threads do not survive a fork, so a child must not
// wait for the background checks its parent started.
std::atomic<uint64_t> early_fork_generation{0};
std::once_flag early_fork_hook;

// Threads of the background checks: the cores beyond the requesting one, at most four in the
// process, however many scenes check at once (each holds a buffer of a whole chunk).
constexpr size_t early_check_threads_max = 4;
std::atomic<size_t> early_threads_running{0};

// Takes one of the process's background threads, false when all are taken.
bool take_early_thread() {
    size_t running = early_threads_running.load(std::memory_order_relaxed);
    while (running < early_check_threads_max)
        if (early_threads_running.compare_exchange_weak(running, running + 1, std::memory_order_relaxed)) return true;
    return false;
}

constexpr double reader_largest_finite = 1.7976931348623157e308;

bool reader_finite(double value) { return std::fabs(value) <= reader_largest_finite; }

// Element kinds of the scene's owner lookups (coordinates 0, ring ends 1, mesh vertices 2,
// triangles 3, edges 4), and the entry sizes of the tables checked entry by entry.
constexpr uint32_t reader_ring_end_kind = 1, reader_triangle_kind = 3, reader_edge_kind = 4;
const uint64_t reader_ring_end_bytes = sidecar_entry_size(SidecarRingEnds, 0);
const uint64_t reader_bucket_bytes = sidecar_entry_size(SidecarGrid, 1);
const uint64_t reader_node_bytes = sidecar_entry_size(SidecarGrid, 2);

// a + b, false on overflow.
bool reader_add(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
bool reader_multiply(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// [first, first + count) holds `index`.
bool reader_range_holds(const ViewportRange& range, uint64_t index) {
    return index >= range.first && index - range.first < range.count;
}

bool read_source_section(const SidecarSection& section, const ViewportSourceIdentity& source,
                         const std::optional<std::string>& top_cell, uint64_t technology_key, std::string& top_name) {
    SidecarSourceRecord stored;
    if (!read_sidecar_record<SidecarSourceSchema>(section, stored)) return false;
    top_name = stored.top_cell;
    return stored.path == source.path && stored.size == source.size && int64_t(stored.modified) == source.modified &&
           stored.top_cell_requested == top_cell.has_value() &&
           stored.requested_top_cell == (top_cell ? *top_cell : std::string()) &&
           stored.technology_key == technology_key;
}

bool read_cells_section(const SidecarSection& section, ViewportScene& scene) {
    return read_sidecar_table<SidecarCellSchema>(section, scene.cells,
                                                 [](const ViewportCell& cell) { return cell.geometry_slot >= -1; });
}

bool read_layers_section(const SidecarSection& section, ViewportScene& scene) {
    return read_sidecar_table<SidecarLayerSchema>(section, scene.layers,
                                                  [](const ViewportLayer& layer) { return layer.pattern <= 15; });
}

bool read_labels_section(const SidecarSection& section, ViewportScene& scene) {
    return read_sidecar_table<SidecarLabelSchema>(section, scene.labels, [](const ViewportLabel& label) {
        return label.anchor <= 10 && label.anchor != 3 && label.anchor != 7;
    });
}

bool read_ports_section(const SidecarSection& section, ViewportScene& scene) {
    return read_sidecar_table<SidecarPortSchema>(
        section, scene.ports, [](const ViewportPort& port) { return port.kind <= ViewportFiberPort; });
}

// Geometry slots from the per-cell tables, with the budget rule of the in-memory scenes.
void assign_sidecar_slots(ViewportScene& scene) {
    uint64_t budget = viewport_slot_budget, slot = 0;
    for (uint64_t c = 0; c < scene.cells.size(); ++c) {
        ViewportCell& cell = scene.cells[c];
        cell.geometry_slot = -1;
        const uint64_t n = cell.geometry_range.count, t = scene.cell_triangle_counts[c],
                       e = scene.cell_edge_counts[c], runs = scene.cell_layer_runs[c];
        if (n < 1 || n > viewport_slot_max_records || runs < 1 || runs > n || t > viewport_slot_max_triangles)
            continue;
        uint64_t edge_bytes = 0, mesh = 0;
        if (!reader_multiply(40, e, edge_bytes) || !reader_add(60 * t, edge_bytes, mesh) ||
            mesh > viewport_slot_max_mesh_bytes)
            continue;
        const uint64_t size = 68 + 16 * runs + mesh;
        if (size > budget) continue;
        cell.geometry_slot = int64_t(slot++);
        budget -= size;
    }
}

// Index of the last cell whose `first(grid)` is not above `index` and whose range holds it;
// cells.size() when none does.
template <class First, class Count>
uint64_t reader_cell_holding(const ViewportScene& scene, uint64_t index, First first, Count count) {
    const std::vector<ViewportCellGrid>& grids = scene.cell_grids;
    auto it = std::upper_bound(grids.begin(), grids.end(), index,
                               [&](uint64_t value, const ViewportCellGrid& grid) { return value < first(grid); });
    if (it == grids.begin()) return grids.size();
    const ViewportCellGrid& grid = *(it - 1);
    if (index - first(grid) >= count(grid)) return grids.size();
    return uint64_t(it - 1 - grids.begin());
}

bool judge_claimed_chunk(const ViewportScene& scene, uint32_t section, ViewportSidecarChunk& chunk, uint8_t early,
                         const uint64_t* digest = nullptr);
uint8_t take_early_verdict(const ViewportSceneValidation& validation, ViewportSidecarChunk& chunk);

// Ends the check of a claimed chunk: valid, or invalid with the scene failed. Tells whether the
// chunk is valid and the scene sound.
bool publish_chunk_check(const ViewportScene& scene, ViewportSidecarChunk& chunk, bool valid) {
    ViewportSceneValidation& validation = *scene.validation;
    if (valid) {
        chunk.state.store(2, std::memory_order_release);
        return validation.failed.load(std::memory_order_acquire) == 0;
    }
    validation.failed.store(1, std::memory_order_release);
    chunk.state.store(3, std::memory_order_release);
    // A damaged cache file would open as a hit again and fail the same way: remove it (and the
    // direct-field file beside it) while the name still holds the file that was mapped, so the
    // next open rebuilds them.
    scene.remove_damaged_cache_files();
    return false;
}

// Claims the chunk at `position` of the section's list, checks it unless another thread did, and
// tells whether it is valid and the scene sound.
bool claim_and_check_chunk(const ViewportScene& scene, uint32_t section, uint64_t position) {
    ViewportSceneValidation& validation = *scene.validation;
    ViewportSidecarChunk& chunk = validation.chunks[validation.section_chunks[section - 1][position]];
    for (;;) {
        if (validation.failed.load(std::memory_order_acquire) != 0) return false;
        uint8_t state = chunk.state.load(std::memory_order_acquire);
        while (state == 1) {
            sched_yield();
            state = chunk.state.load(std::memory_order_acquire);
        }
        if (state == 2) return validation.failed.load(std::memory_order_acquire) == 0;
        if (state == 3) return false;
        uint8_t expected = 0;
        if (chunk.state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) break;
    }
    return publish_chunk_check(scene, chunk, judge_claimed_chunk(scene, section, chunk, take_early_verdict(validation, chunk)));
}

// Walks the cells in order to the one whose range (`first(grid)`, `count(grid)`) holds each of a
// run of ascending indices: the answer of `reader_cell_holding`, found once per chunk and then
// moved forward (the firsts are running totals, so they never go back).
template <class First, class Count>
class ReaderCellCursor {
  public:
    ReaderCellCursor(const ViewportScene& scene, First first, Count count)
        : grids_(scene.cell_grids), first_(first), count_(count) {}

    // The cell holding `index`, cells.size() when none does; indices come in ascending order.
    uint64_t holding(const ViewportScene& scene, uint64_t index) {
        if (cell_ >= grids_.size()) {
            cell_ = reader_cell_holding(scene, index, first_, count_);
        } else {
            while (cell_ + 1 < grids_.size() && first_(grids_[cell_ + 1]) <= index) ++cell_;
        }
        if (cell_ >= grids_.size() || index - first_(grids_[cell_]) >= count_(grids_[cell_])) return grids_.size();
        return cell_;
    }

  private:
    const std::vector<ViewportCellGrid>& grids_;
    First first_;
    Count count_;
    uint64_t cell_ = ~uint64_t(0);
};

// The owner of each of a run of ascending stored entries of one kind: found by the stored-entry
// lookup once, then reused while the entries stay inside the owner's stored range.
class ReaderOwnerCursor {
  public:
    ReaderOwnerCursor(const ViewportScene& scene, uint32_t kind) : scene_(scene), kind_(kind) {}

    // The owner of `stored` (null when the lookup fails), its logical index and how many entries
    // of the owner's range there are from `stored` on.
    const ViewportGeometry* find(uint64_t stored, uint64_t& logical, uint64_t& run) {
        if (!known_ || stored < start_ || stored - start_ >= range_.count) {
            if (!(known_ && step_forward(stored))) {
                if (!scene_.owning_geometry_stored(kind_, stored, owner_, index_, logical,
                                                   known_ ? index_ : ~uint64_t(0)))
                    return nullptr;
                range_ = kind_range(owner_);
                start_ = stored - (logical - range_.first);
                known_ = true;
            }
        }
        logical = range_.first + (stored - start_);
        run = range_.count - (stored - start_);
        return &owner_;
    }

  private:
    ViewportRange kind_range(const ViewportGeometry& g) const {
        return kind_ == reader_ring_end_kind ? g.ring_range : kind_ == reader_triangle_kind ? g.triangle_range : g.edge_range;
    }

    // The owner of `stored` among the few records after the last owner, as the scene's lookup
    // tries them first, but decoded straight from their chunk once that is checked (one check per
    // chunk, not per record). False when none of them holds it: the lookup then searches.
    bool step_forward(uint64_t stored) {
        const uint64_t allowance = kind_ == reader_ring_end_kind ? 1 : kind_ == reader_triangle_kind ? 2 : 4;
        const uint64_t total = kind_ == reader_ring_end_kind    ? scene_.stored_ring_end_count
                               : kind_ == reader_triangle_kind ? scene_.stored_triangle_count
                                                               : scene_.stored_edge_count;
        for (uint64_t r = index_ + 1; r < scene_.mapped_geometry_count && r <= index_ + 16; ++r) {
            if (r < checked_first_ || r >= checked_end_) {
                if (!scene_.validate_chunk(SidecarGeometry, 0, r)) return false;
                const ViewportSceneValidation& state = *scene_.validation;
                const std::vector<uint64_t>& list = state.section_chunks[SidecarGeometry - 1];
                auto it = std::upper_bound(list.begin(), list.end(), r, [&](uint64_t value, uint64_t at) {
                    return value < state.chunks[at].first_entry;
                });
                if (it == list.begin()) return false;
                const ViewportSidecarChunk& chunk = state.chunks[*(it - 1)];
                checked_first_ = chunk.first_entry;
                checked_end_ = chunk.first_entry + chunk.entry_count;
                if (r < checked_first_ || r >= checked_end_) return false;
            }
            // Decoded in place (every field is written): a failure leaves the search to rewrite it.
            ViewportGeometry& g = owner_;
            uint32_t flags = 0;
            if (!decode_geometry_record(scene_.mapped_geometry + r * sidecar_geometry_record_size, g, flags))
                return false;
            const ViewportRange range = kind_range(g);
            const uint64_t shift = uint64_t(flags >> 1) * allowance;
            if (range.first < shift) return false;
            const uint64_t start = range.first - shift, count = g.implicit_rectangle ? 0 : range.count;
            if (start > total || count > total - start || stored < start) return false;
            if (stored - start < count) {
                index_ = r;
                range_ = range;
                start_ = start;
                return true;
            }
        }
        return false;
    }

    const ViewportScene& scene_;
    uint32_t kind_;
    uint64_t checked_first_ = 0, checked_end_ = 0;  // the geometry chunk last found checked
    bool known_ = false;
    uint64_t index_ = 0;
    ViewportGeometry owner_;
    ViewportRange range_;
    uint64_t start_ = 0;
};

bool check_geometry_chunk(const ViewportScene& scene, const ViewportSidecarChunk& chunk) {
    const uint64_t totals[5] = {scene.logical_coordinate_count, scene.logical_ring_end_count,
                                scene.logical_mesh_vertex_count, scene.logical_triangle_count,
                                scene.logical_edge_count};
    std::array<uint64_t, 6> running = chunk.begin;
    for (uint64_t k = 0; k < chunk.entry_count; ++k) {
        const uint64_t index = chunk.first_entry + k;
        ViewportGeometry g;
        uint32_t flags = 0;
        if (!decode_geometry_record(chunk.data + k * sidecar_geometry_record_size, g, flags)) return false;
        if (g.cell >= scene.cells.size() || !reader_range_holds(scene.cells[g.cell].geometry_range, index))
            return false;
        const std::vector<uint64_t>& own_layers = scene.cell_layers[g.cell];
        if (g.layer >= scene.layers.size() || !std::binary_search(own_layers.begin(), own_layers.end(), g.layer))
            return false;
        if (g.bounds.min[0] > g.bounds.max[0] || g.bounds.min[1] > g.bounds.max[1]) return false;
        if (running[0] >= (uint64_t(1) << 31) ||
            uint64_t(flags) != ((g.implicit_rectangle ? 1u : 0u) | (running[0] << 1)))
            return false;
        const ViewportRange* ranges[5] = {&g.coordinate_range, &g.ring_range, &g.mesh_vertex_range,
                                          &g.triangle_range, &g.edge_range};
        for (int r = 0; r < 5; ++r)
            if (ranges[r]->first != running[r + 1] || ranges[r]->first > totals[r] ||
                ranges[r]->count > totals[r] - ranges[r]->first)
                return false;
        if (g.implicit_rectangle) {
            if (g.bounds.min[0] >= g.bounds.max[0] || g.bounds.min[1] >= g.bounds.max[1] || g.ring_range.count != 1 ||
                g.mesh_vertex_range.count != 4 || g.triangle_range.count != 2 || g.edge_range.count != 4 ||
                !valid_rectangle_code(g.rectangle_code))
                return false;
            ++running[0];
        }
        for (int r = 0; r < 5; ++r) running[r + 1] += ranges[r]->count;
    }
    return running == chunk.end;
}

// Whether lattice_origin + column * column_step + row * row_step, in binary128, rounds into the
// signed 64-bit range on both axes.
bool lattice_corner_fits(const ViewportPlacement& p, uint64_t column, uint64_t row) {
    for (int a = 0; a < 2; ++a) {
        const __float128 v = __float128(p.lattice_origin[a]) + __float128(column) * __float128(p.column_step[a]) +
                             __float128(row) * __float128(p.row_step[a]);
        if (isnanq(v) || fabsq(v) > __float128(reader_largest_finite)) return false;
        const __float128 rounded = roundq(v);
        if (rounded < -__float128(9223372036854775808.0) || rounded > __float128(9223372036854775807.0)) return false;
    }
    return true;
}

bool check_placement_chunk(const ViewportScene& scene, const ViewportSidecarChunk& chunk) {
    uint64_t running = chunk.begin[0];
    const uint64_t cell_count = scene.cells.size();
    for (uint64_t k = 0; k < chunk.entry_count; ++k) {
        const uint64_t index = chunk.first_entry + k;
        ViewportPlacement p;
        if (!decode_placement_record(chunk.data + k * sidecar_placement_record_size, p)) return false;
        if (p.parent_cell >= cell_count || !reader_range_holds(scene.cells[p.parent_cell].placement_range, index) ||
            p.child_cell >= cell_count || scene.cell_ranks[p.child_cell] <= scene.cell_ranks[p.parent_cell] ||
            !(p.scaling > 0.0))
            return false;
        // A lattice reads no offsets; scenes leave its first offset at 0 wherever it stands.
        if (p.repetition_kind == 0) {
            if (p.offsets_count != 0 || p.columns < 1 || p.rows < 1) return false;
            const uint64_t last_column = p.columns - 1, last_row = p.rows - 1;
            if (!lattice_corner_fits(p, 0, 0) || !lattice_corner_fits(p, 0, last_row) ||
                !lattice_corner_fits(p, last_column, 0) || !lattice_corner_fits(p, last_column, last_row))
                return false;
        } else {
            const uint64_t total = scene.mapped_repetition_offset_count;
            if (p.offsets_first != running || p.offsets_count != p.columns || p.rows != 1 || p.offsets_first > total ||
                p.offsets_count > total - p.offsets_first)
                return false;
            running += p.offsets_count;
        }
    }
    return running == chunk.end[0];
}

// The first entry of a ring-end or node chunk is compared with the last entry of the chunk before,
// read from the mapping as it stands: checking that chunk first would check the one before it
// too, and so on to the section's start, so that the first touch of a chunk deep in a large file
// would hash everything before it. A damaged earlier chunk still fails when it is touched.
bool check_ring_end_chunk(const ViewportScene& scene, const ViewportSidecarChunk& chunk) {
    ReaderOwnerCursor owners(scene, reader_ring_end_kind);
    for (uint64_t k = 0; k < chunk.entry_count; ++k) {
        const uint64_t stored = chunk.first_entry + k;
        uint64_t logical = 0, run = 0;
        const ViewportGeometry* found = owners.find(stored, logical, run);
        if (!found || !scene.sidecar_valid()) return false;
        const ViewportGeometry& owner = *found;
        if (owner.implicit_rectangle || owner.ring_range.count < 1) return false;
        uint64_t coordinate_end = 0;
        if (!reader_add(owner.coordinate_range.first, owner.coordinate_range.count, coordinate_end)) return false;
        uint64_t previous;
        if (logical == owner.ring_range.first) {
            previous = owner.coordinate_range.first;
        } else {
            if (stored == 0) return false;
            previous = sidecar_load_u64(scene.mapped_ring_ends + (stored - 1) * reader_ring_end_bytes);
        }
        const uint64_t value = sidecar_load_u64(chunk.data + k * reader_ring_end_bytes);
        // A ring of an outline without points (a path of zero width, say) ends where it starts;
        // every other ring holds at least one point.
        const bool empty_outline = owner.coordinate_range.count == 0;
        if (value < previous || (value == previous && !empty_outline) || value > coordinate_end) return false;
        if (logical - owner.ring_range.first == owner.ring_range.count - 1 && value != coordinate_end) return false;
    }
    return true;
}

bool check_mesh_index_chunk(const ViewportScene& scene, const ViewportSidecarChunk& chunk, uint32_t kind,
                            uint64_t corners) {
    const uint64_t entry_size = 8 * corners;
    ReaderOwnerCursor owners(scene, kind);
    // A run of entries of one owner at a time: the owner's tests once, then its entries' indices.
    for (uint64_t k = 0; k < chunk.entry_count;) {
        uint64_t logical = 0, run = 0;
        const ViewportGeometry* owner = owners.find(chunk.first_entry + k, logical, run);
        if (!owner || owner->implicit_rectangle || owner->mesh_vertex_range.count < 1) return false;
        const uint64_t end = k + std::min(run, chunk.entry_count - k);
        const ViewportRange vertices = owner->mesh_vertex_range;
        for (; k < end; ++k)
            for (uint64_t c = 0; c < corners; ++c)
                if (!reader_range_holds(vertices, sidecar_load_u64(chunk.data + k * entry_size + 8 * c))) return false;
    }
    return true;
}

bool check_bucket_chunk(const ViewportScene& scene, const ViewportSidecarChunk& chunk) {
    ReaderCellCursor cells(
        scene, [](const ViewportCellGrid& g) { return g.bucket_first; },
        [](const ViewportCellGrid& g) { return g.bucket_count; });
    for (uint64_t k = 0; k < chunk.entry_count; ++k) {
        const uint64_t cell = cells.holding(scene, chunk.first_entry + k);
        if (cell >= scene.cells.size()) return false;
        const ViewportCellGrid& grid = scene.cell_grids[cell];
        const int64_t head = int64_t(sidecar_load_u64(chunk.data + k * reader_bucket_bytes));
        if (head != -1 && (head < 0 || !reader_range_holds({grid.node_first, grid.node_count}, uint64_t(head))))
            return false;
    }
    return true;
}

bool check_node_chunk(const ViewportScene& scene, const ViewportSidecarChunk& chunk) {
    ReaderCellCursor cells(
        scene, [](const ViewportCellGrid& g) { return g.node_first; },
        [](const ViewportCellGrid& g) { return g.node_count; });
    for (uint64_t k = 0; k < chunk.entry_count; ++k) {
        if (chunk.first_entry + k < scene.mapped_grid_bucket_count) return false;
        const uint64_t node = chunk.first_entry + k - scene.mapped_grid_bucket_count;
        const uint64_t cell = cells.holding(scene, node);
        if (cell >= scene.cells.size()) return false;
        const ViewportCellGrid& grid = scene.cell_grids[cell];
        const ViewportRange& records = scene.cells[cell].geometry_range;
        const uint64_t geometry = sidecar_load_u64(chunk.data + k * reader_node_bytes);
        const int64_t next = int64_t(sidecar_load_u64(chunk.data + k * reader_node_bytes + 8));
        if (!reader_range_holds(records, geometry)) return false;
        if (next != -1 && (next < 0 || uint64_t(next) < grid.node_first || uint64_t(next) >= node)) return false;
        if (node == grid.node_first) {
            if (geometry != records.first) return false;
        } else {
            const uint64_t previous = sidecar_load_u64(scene.mapped_grid_nodes + (node - 1) * reader_node_bytes);
            if (geometry > previous && geometry - previous > 1) return false;
        }
        if (node - grid.node_first == grid.node_count - 1 && geometry != records.first + records.count - 1)
            return false;
    }
    return true;
}

// The checks of a chunk's entries, after its digest.
bool check_chunk_entries(const ViewportScene& scene, uint32_t section, const ViewportSidecarChunk& chunk) {
    switch (section) {
        case SidecarGeometry: return check_geometry_chunk(scene, chunk);
        case SidecarPlacements: return check_placement_chunk(scene, chunk);
        case SidecarRingEnds: return check_ring_end_chunk(scene, chunk);
        case SidecarMeshVertices:
            for (uint64_t k = 0; k < 2 * chunk.entry_count; ++k) {
                const uint64_t bits = sidecar_load_u64(chunk.data + 8 * k);
                double value;
                std::memcpy(&value, &bits, 8);
                if (!reader_finite(value)) return false;
            }
            return true;
        case SidecarTriangles: return check_mesh_index_chunk(scene, chunk, reader_triangle_kind, 3);
        case SidecarEdges: return check_mesh_index_chunk(scene, chunk, reader_edge_kind, 2);
        case SidecarGrid:
            return chunk.table == 1 ? check_bucket_chunk(scene, chunk) : check_node_chunk(scene, chunk);
        default: return true;  // coordinates and repetition offsets: the digest only
    }
}

// A chunk whose bytes gave `digest` is sound when that is its stored digest and its entries hold.
bool chunk_sound(const ViewportScene& scene, uint32_t section, const ViewportSidecarChunk& chunk, uint64_t digest) {
    return digest == chunk.digest && check_chunk_entries(scene, section, chunk);
}

// Whether the entry checks of a chunk read nothing but its own bytes and the scene's tables (no
// accessor, so neither another chunk nor the failure flag): a background check may judge such a
// chunk whole from a copy of its bytes. Ring ends, triangles and edges look their owners up
// through the geometry records; grid nodes read the node before each from the mapping.
bool entries_read_chunk_only(uint32_t section, uint32_t table) {
    return section != SidecarRingEnds && section != SidecarTriangles && section != SidecarEdges &&
           !(section == SidecarGrid && table == 2);
}

// The background verdict of a chunk this thread has claimed. Waits while a background check works
// on it; when none has started, takes the work over (EarlyNone) so that none starts.
uint8_t take_early_verdict(const ViewportSceneValidation& validation, ViewportSidecarChunk& chunk) {
    ViewportRequestScope::count_claimed_chunk();
    for (;;) {
        uint8_t early = chunk.early.load(std::memory_order_acquire);
        if (early == EarlyWorking) {
            // In a child forked while a background thread worked on the chunk, no thread will
            // finish it: this request, which holds the chunk's claim, does the work.
            if (validation.early_checks_forks.load(std::memory_order_acquire) !=
                early_fork_generation.load(std::memory_order_acquire))
                return EarlyNone;
            sched_yield();
            continue;
        }
        if (early != EarlyNone) return early;
        if (chunk.early.compare_exchange_weak(early, EarlyWorking, std::memory_order_acq_rel)) return EarlyNone;
    }
}

// Whether a claimed chunk is sound: what its background check (`early`) left to do is done here,
// the digest from `digest` when the caller computed it.
bool judge_claimed_chunk(const ViewportScene& scene, uint32_t section, ViewportSidecarChunk& chunk, uint8_t early,
                         const uint64_t* digest) {
    if (early == EarlySound || early == EarlyDamaged) return early == EarlySound;
    const bool sound = early == EarlyDigestMatches
                           ? check_chunk_entries(scene, section, chunk)
                           : chunk_sound(scene, section, chunk,
                                         digest ? *digest : viewport_fnv1a(chunk.data, size_t(chunk.byte_length)));
    chunk.early.store(sound ? EarlySound : EarlyDamaged, std::memory_order_release);
    return sound;
}

// The digests of two chunks in one pass, side by side.
void chunk_digest_pair(const ViewportSidecarChunk& a, const ViewportSidecarChunk& b, uint64_t& digest_a,
                       uint64_t& digest_b) {
    std::array<ViewportDigestLane, 2> lanes{{{a.data, size_t(a.byte_length)}, {b.data, size_t(b.byte_length)}}};
    viewport_fnv1a_lanes(lanes.data(), lanes.size());
    digest_a = lanes[0].state;
    digest_b = lanes[1].state;
}

// The entry count of every chunk of `list` from position `from` on but the last, when they all hold
// that many (0 otherwise): the chunk of an entry is then found by a division.
uint64_t uniform_chunk_stride(const ViewportSceneValidation& validation, const std::vector<uint64_t>& list,
                              uint64_t from) {
    const uint64_t stride = validation.chunks[list[from]].entry_count;
    for (uint64_t k = from; k + 1 < list.size(); ++k)
        if (validation.chunks[list[k]].entry_count != stride) return 0;
    return stride;
}



// Background checks of a file-backed scene: a few threads take the chunks no request has touched,
// in an order that puts what requests read first (records and grids before meshes and outlines),
// hash them and, where a section's entry checks read the scene's tables only, check their entries
// too. A verdict stays in the chunk's `early` byte until a request touches the chunk, so the scene
// fails exactly where it failed before. Each thread holds one chunk's bytes at a time.
class EarlyChunkChecks {
  public:
    EarlyChunkChecks(const ViewportScene& scene, std::shared_ptr<const ViewportSidecarMapping> mapping)
        : scene_(scene), validation_(*scene.validation), mapping_(std::move(mapping)) {
        constexpr uint32_t order[] = {SidecarGeometry,  SidecarGrid,     SidecarPlacements,
                                      SidecarMeshVertices, SidecarTriangles, SidecarEdges,
                                      SidecarRingEnds,  SidecarCoordinates, SidecarRepetitionOffsets};
        for (uint32_t section : order)
            for (uint64_t at : validation_.section_chunks[section - 1]) {
                order_.push_back(at);
                longest_ = std::max(longest_, validation_.chunks[at].byte_length);
            }
    }
    EarlyChunkChecks(const EarlyChunkChecks&) = delete;
    EarlyChunkChecks& operator=(const EarlyChunkChecks&) = delete;

    // Starts up to `count` threads (fewer where the process's others or the system leave fewer)
    // and tells whether any started.
    bool start(size_t count) {
        try {
            threads_.reserve(count);
            for (size_t k = 0; k < count && k < order_.size() && take_early_thread(); ++k) {
                try {
                    threads_.emplace_back([this] {
                        run();
                        early_threads_running.fetch_sub(1, std::memory_order_relaxed);
                    });
                } catch (...) {
                    early_threads_running.fetch_sub(1, std::memory_order_relaxed);
                    break;
                }
            }
        } catch (...) {
        }
        return !threads_.empty();
    }

    ~EarlyChunkChecks() {
        stop_.store(true, std::memory_order_release);
        if (validation_.early_checks_forks.load(std::memory_order_acquire) ==
            early_fork_generation.load(std::memory_order_acquire)) {
            for (std::thread& thread : threads_) thread.join();
        } else {
            // A forked child holds handles of threads that only ran in its parent: they are left,
            // neither joined nor destroyed.
            new std::vector<std::thread>(std::move(threads_));
        }
    }

  private:
    // Hashing slice between two looks at the stop request.
    static constexpr uint64_t slice_bytes = 256 * 1024;

    void run() {
        // Room for the longest chunk, taken before any chunk is claimed (nothing below allocates,
        // so no chunk is ever left claimed by a thread that gave up), and mapped apart from the
        // heap, so that its pages go back to the system when the thread ends.
        void* room = ::mmap(nullptr, size_t(longest_), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (room == MAP_FAILED) return;
        uint64_t requests_seen = ViewportRequestScope::started();
        uint64_t claims_seen = ViewportRequestScope::claimed_chunks();
        for (;;) {
            if (stop_.load(std::memory_order_acquire) || validation_.failed.load(std::memory_order_acquire) != 0)
                break;
            // A chunk is taken while requests claim unchecked chunks themselves (they read ahead of
            // the checks), else only after a few milliseconds without requests. The wait is between
            // chunks: a request never waits for a check that waits for it.
            const uint64_t requests = ViewportRequestScope::started();
            const uint64_t claims = ViewportRequestScope::claimed_chunks();
            const bool requests_claim = claims != claims_seen;
            claims_seen = claims;
            if (!requests_claim && (ViewportRequestScope::any_running() || requests != requests_seen)) {
                requests_seen = requests;
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
                continue;
            }
            // Chunks a request holds already are passed over: the chunk taken is one still unchecked.
            uint64_t at = 0;
            do at = next_.fetch_add(1, std::memory_order_relaxed);
            while (at < order_.size() && !check(validation_.chunks[order_[at]], static_cast<uint8_t*>(room)));
            if (at >= order_.size()) break;
        }
        ::munmap(room, size_t(longest_));
    }

    // Checks a chunk no request has touched; tells whether this thread took it.
    bool check(ViewportSidecarChunk& chunk, uint8_t* bytes) {
        if (chunk.state.load(std::memory_order_acquire) != 0) return false;
        uint8_t expected = EarlyNone;
        if (!chunk.early.compare_exchange_strong(expected, EarlyWorking, std::memory_order_acq_rel)) return false;
        // The chunk's bytes are read from the file, not the mapping: as the mapping shows them, but
        // without making its pages resident (or faulting them in beside the requests' reads).
        uint64_t digest = viewport_fnv_basis;
        for (uint64_t offset = 0; offset < chunk.byte_length; offset += slice_bytes) {
            const uint64_t length = std::min(slice_bytes, chunk.byte_length - offset);
            if (stop_.load(std::memory_order_acquire) ||
                !mapping_->read_file_bytes(chunk.data + offset, length, bytes + offset)) {
                // Left to the request that touches the chunk, through the mapping and its guard.
                chunk.early.store(EarlyNone, std::memory_order_release);
                return true;
            }
            digest = viewport_fnv1a(bytes + offset, size_t(length), digest);
        }
        uint8_t verdict = EarlyDamaged;
        if (digest == chunk.digest) {
            verdict = EarlyDigestMatches;
            if (entries_read_chunk_only(chunk.section, chunk.table)) {
                ViewportSidecarChunk copy;
                static_cast<SidecarChunkRecord&>(copy) = chunk;
                copy.data = bytes;
                verdict = check_chunk_entries(scene_, chunk.section, copy) ? EarlySound : EarlyDamaged;
            }
        }
        chunk.early.store(verdict, std::memory_order_release);
        return true;
    }

    const ViewportScene& scene_;
    ViewportSceneValidation& validation_;
    std::shared_ptr<const ViewportSidecarMapping> mapping_;
    std::vector<uint64_t> order_;
    uint64_t longest_ = 0;
    std::atomic<uint64_t> next_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};


}  // namespace

bool ViewportScene::validate_chunk(uint32_t section, uint32_t table, uint64_t index) const {
    if (!validation) return true;
    ViewportSceneValidation& state = *validation;
    if (state.failed.load(std::memory_order_acquire) != 0) return false;
    if (section < 1 || section > sidecar_section_count) return false;
    // Most calls ask again for a chunk checked before: found by a division, one state read.
    if (const uint64_t stride = state.chunk_stride[section - 1]; stride != 0 && table == 0) {
        const std::vector<uint64_t>& list = state.section_chunks[section - 1];
        const uint64_t position = index / stride;
        if (position < list.size()) {
            const ViewportSidecarChunk& chunk = state.chunks[list[position]];
            if (index - chunk.first_entry < chunk.entry_count &&
                chunk.state.load(std::memory_order_acquire) == 2)
                return state.failed.load(std::memory_order_relaxed) == 0;
        }
    }
    // Grid list nodes likewise: the node chunks follow the bucket chunks in the section's list.
    if (const uint64_t stride = state.node_chunk_stride; stride != 0 && section == SidecarGrid && table == 2 &&
                                                         index <= UINT64_MAX - mapped_grid_bucket_count) {
        const std::vector<uint64_t>& list = state.section_chunks[SidecarGrid - 1];
        const uint64_t position = state.node_chunk_base + index / stride;
        if (position < list.size()) {
            const ViewportSidecarChunk& chunk = state.chunks[list[position]];
            const uint64_t shifted = index + mapped_grid_bucket_count;
            if (chunk.table == 2 && shifted >= chunk.first_entry && shifted - chunk.first_entry < chunk.entry_count &&
                chunk.state.load(std::memory_order_acquire) == 2)
                return state.failed.load(std::memory_order_relaxed) == 0;
        }
    }
    if (section == SidecarGrid && table == 2 && !reader_add(index, mapped_grid_bucket_count, index)) {
        state.failed.store(1, std::memory_order_release);
        return false;
    }
    // The chunk this thread last found valid in the section, which walks reading entries in order
    // ask for again and again (a valid chunk stays valid; the failure flag is read above).
    struct ChunkMemo {
        uint64_t scene = 0;
        uint32_t table = 0;
        uint64_t first = 0;
        uint64_t end = 0;
    };
    thread_local std::array<ChunkMemo, sidecar_section_count> memos;
    ChunkMemo& memo = memos[section - 1];
    if (memo.scene == identity && memo.table == table && index >= memo.first && index < memo.end) return true;
    const std::vector<uint64_t>& list = state.section_chunks[section - 1];
    auto it = std::upper_bound(list.begin(), list.end(), index,
                               [&](uint64_t value, uint64_t at) { return value < state.chunks[at].first_entry; });
    if (it == list.begin()) {
        state.failed.store(1, std::memory_order_release);
        return false;
    }
    const uint64_t position = uint64_t(it - list.begin()) - 1;
    const ViewportSidecarChunk& chunk = state.chunks[list[position]];
    if (chunk.table != table || index - chunk.first_entry >= chunk.entry_count) {
        state.failed.store(1, std::memory_order_release);
        return false;
    }
    if (!claim_and_check_chunk(*this, section, position)) return false;
    memo = {identity, table, chunk.first_entry, chunk.first_entry + chunk.entry_count};
    return true;
}

void ViewportScene::validate_chunk_pair(uint32_t section_a, uint64_t index_a, uint32_t section_b,
                                       uint64_t index_b) const {
    if (!validation || validation->failed.load(std::memory_order_acquire) != 0) return;
    ViewportSceneValidation& state = *validation;
    // Claims each unchecked chunk; one that is missing, checked or being checked is left to the
    // reads that follow, which find or fail it as they would without this call.
    std::array<ViewportSidecarChunk*, 2> claimed{};
    std::array<uint32_t, 2> sections{};
    size_t count = 0;
    for (const auto& [section, index] : {std::pair{section_a, index_a}, std::pair{section_b, index_b}}) {
        if (section < 1 || section > sidecar_section_count || section == SidecarGrid) continue;
        const std::vector<uint64_t>& list = state.section_chunks[section - 1];
        auto it = std::upper_bound(list.begin(), list.end(), index,
                                   [&](uint64_t value, uint64_t at) { return value < state.chunks[at].first_entry; });
        if (it == list.begin()) continue;
        ViewportSidecarChunk& chunk = state.chunks[*(it - 1)];
        if (chunk.table != 0 || index - chunk.first_entry >= chunk.entry_count) continue;
        uint8_t expected = 0;
        if (!chunk.state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) continue;
        claimed[count] = &chunk;
        sections[count++] = section;
    }
    if (count == 0) return;
    // Only the chunks no background check has hashed are hashed here, side by side when both.
    std::array<uint8_t, 2> early{};
    std::array<uint64_t, 2> digests{};
    for (size_t k = 0; k < count; ++k) early[k] = take_early_verdict(state, *claimed[k]);
    if (count == 2 && early[0] == EarlyNone && early[1] == EarlyNone) {
        chunk_digest_pair(*claimed[0], *claimed[1], digests[0], digests[1]);
    } else {
        for (size_t k = 0; k < count; ++k)
            if (early[k] == EarlyNone) digests[k] = viewport_fnv1a(claimed[k]->data, size_t(claimed[k]->byte_length));
    }
    // Every claimed chunk reaches a final state, whatever the other one gave.
    for (size_t k = 0; k < count; ++k)
        publish_chunk_check(*this, *claimed[k], judge_claimed_chunk(*this, sections[k], *claimed[k], early[k], &digests[k]));
}

void ViewportScene::start_early_checks() const {
    if (!validation || !sidecar) return;
    ViewportSceneValidation& state = *validation;
    if (state.early_checks_started.load(std::memory_order_acquire) != 0) return;
    // While other scenes' checks hold every thread, a later request of this scene tries again.
    if (early_threads_running.load(std::memory_order_relaxed) >= early_check_threads_max) return;
    uint8_t expected = 0;
    if (!state.early_checks_started.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
    const size_t threads = std::min(usable_cores() - 1, early_check_threads_max);
    if (threads == 0) return;
    // The checks only bring work forward: when they cannot start, the requests do it all.
    try {
        std::call_once(early_fork_hook, [] {
            // A child has none of its parent's threads: none of them is running there.
            ::pthread_atfork(nullptr, nullptr, [] {
                early_threads_running.store(0, std::memory_order_relaxed);
                early_fork_generation.fetch_add(1, std::memory_order_acq_rel);
            });
        });
        state.early_checks_forks.store(early_fork_generation.load(std::memory_order_acquire),
                                       std::memory_order_release);
        auto checks = std::make_shared<EarlyChunkChecks>(*this, sidecar);
        if (checks->start(threads)) {
            state.early_checks = std::move(checks);
            return;
        }
    } catch (...) {
    }
    state.early_checks_started.store(0, std::memory_order_release);
}

bool read_sidecar_index(const SidecarSections& sections, ViewportScene& scene) {
    const SidecarSection& index = sections[SidecarIndex - 1];
    SidecarCursor cursor{index.data, index.size};
    const uint8_t* magic = nullptr;
    uint16_t version = 0, revision = 0;
    uint32_t reserved = 1, header_size = 0, cell_size = 0, chunk_size = 0;
    if (!cursor.read_bytes(4, magic) || std::memcmp(magic, "QXVM", 4) != 0 || !cursor.read_u16(version) ||
        !cursor.read_u16(revision) || !cursor.read_u32(reserved) || !cursor.read_u32(header_size) ||
        !cursor.read_u32(cell_size) || !cursor.read_u32(chunk_size))
        return false;
    if (version != 1 || revision != 1 || reserved != 0 || header_size != sidecar_index_header_size ||
        cell_size != sidecar_cell_record_size || chunk_size != sidecar_chunk_record_size)
        return false;
    SidecarIndexCounts counts;
    SidecarFieldReader fields{cursor};
    SidecarIndexCountsSchema::fields(fields, counts);
    if (!fields.ok) return false;
    const uint64_t chunk_count = counts.chunks, cell_count = counts.cells, list_total = counts.cell_layer_entries;
    const uint64_t buckets = counts.grid_buckets, nodes = counts.grid_nodes, implicit = counts.implicit_rectangles;
    scene.mapped_geometry_count = counts.geometry;
    scene.mapped_placement_count = counts.placements;
    scene.logical_coordinate_count = counts.coordinates;
    scene.stored_coordinate_count = counts.stored_coordinates;
    scene.logical_ring_end_count = counts.ring_ends;
    scene.stored_ring_end_count = counts.stored_ring_ends;
    scene.logical_mesh_vertex_count = counts.mesh_vertices;
    scene.stored_mesh_vertex_count = counts.stored_mesh_vertices;
    scene.logical_triangle_count = counts.triangles;
    scene.stored_triangle_count = counts.stored_triangles;
    scene.logical_edge_count = counts.edges;
    scene.stored_edge_count = counts.stored_edges;
    scene.mapped_repetition_offset_count = counts.repetition_offsets;
    scene.mapped_grid_bucket_count = buckets;
    scene.mapped_grid_node_count = nodes;

    // Counts against each other and against the section's size.
    if (cell_count != scene.cells.size() || implicit >= (uint64_t(1) << 31) || implicit > scene.mapped_geometry_count ||
        implicit > scene.logical_ring_end_count || implicit > scene.logical_coordinate_count / 4 ||
        implicit > scene.logical_mesh_vertex_count / 4 || implicit > scene.logical_triangle_count / 2 ||
        implicit > scene.logical_edge_count / 4)
        return false;
    if (scene.stored_coordinate_count != scene.logical_coordinate_count - 4 * implicit ||
        scene.stored_ring_end_count != scene.logical_ring_end_count - implicit ||
        scene.stored_mesh_vertex_count != scene.logical_mesh_vertex_count - 4 * implicit ||
        scene.stored_triangle_count != scene.logical_triangle_count - 2 * implicit ||
        scene.stored_edge_count != scene.logical_edge_count - 4 * implicit)
        return false;
    uint64_t cell_bytes = 0, list_bytes = 0, chunk_bytes = 0, expected = sidecar_index_header_size;
    if (cell_count >= UINT64_MAX / sidecar_cell_record_size ||
        !reader_multiply(cell_count, sidecar_cell_record_size, cell_bytes) ||
        !reader_multiply(list_total, 8, list_bytes) ||
        !reader_multiply(chunk_count, sidecar_chunk_record_size, chunk_bytes) ||
        !reader_add(expected, cell_bytes, expected) || !reader_add(expected, list_bytes, expected) ||
        !reader_add(expected, chunk_bytes, expected) || expected != index.size)
        return false;

    // Per-cell records.
    scene.cell_grids.clear();
    scene.cell_boxes.clear();
    scene.cell_box_flags.clear();
    scene.cell_triangle_counts.clear();
    scene.cell_edge_counts.clear();
    scene.cell_layer_runs.clear();
    scene.cell_ranks.clear();
    std::vector<ViewportRange> lists;
    lists.reserve(cell_count);
    scene.hierarchy_depth = 0;
    uint64_t list_running = 0, bucket_running = 0, node_running = 0;
    for (uint64_t c = 0; c < cell_count; ++c) {
        SidecarCellIndexRecord record;
        SidecarCellIndexSchema::fields(fields, record);
        if (!fields.ok) return false;
        const ViewportBox& box = record.own_bounds;
        const uint32_t flag = record.has_own_bounds ? 1 : 0;
        const uint64_t rank = record.rank, triangles = record.triangles, edges = record.edges,
                       runs = record.layer_runs;
        const ViewportRange& list = record.layer_list;
        const ViewportCellGrid& grid = record.grid;
        const uint64_t records = scene.cells[c].geometry_range.count;
        if (rank >= cell_count || (flag == 1) != (records != 0)) return false;
        if (flag == 1 && (box.min[0] > box.max[0] || box.min[1] > box.max[1])) return false;
        if (list.first != list_running || list.count > list_total - list_running ||
            (list.count == 0) != (records == 0) || list.count > runs || runs > records)
            return false;
        if (grid.bucket_first != bucket_running || grid.node_first != node_running ||
            grid.bucket_count != uint64_t(grid.columns) * grid.rows || (grid.bucket_count == 0) != (list.count == 0) ||
            grid.bucket_count > buckets - bucket_running || grid.node_count > nodes - node_running)
            return false;
        if (grid.overflow_head != -1 &&
            (grid.overflow_head < 0 || !reader_range_holds({grid.node_first, grid.node_count}, uint64_t(grid.overflow_head))))
            return false;
        scene.cell_grids.push_back(grid);
        scene.cell_boxes.push_back(box);
        scene.cell_box_flags.push_back(uint8_t(flag));
        scene.cell_triangle_counts.push_back(triangles);
        scene.cell_edge_counts.push_back(edges);
        scene.cell_layer_runs.push_back(runs);
        scene.cell_ranks.push_back(rank);
        lists.push_back(list);
        list_running += list.count;
        bucket_running += grid.bucket_count;
        node_running += grid.node_count;
        scene.hierarchy_depth = std::max(scene.hierarchy_depth, rank);
    }
    if (list_running != list_total || bucket_running != buckets || node_running != nodes) return false;

    // Cell layer lists: known layers, each once per cell, ascending as written (chunk checks look
    // records' layers up by binary search, which keeps them linear in the chunk for any list).
    scene.cell_layers.assign(cell_count, {});
    for (uint64_t c = 0; c < cell_count; ++c) {
        scene.cell_layers[c].reserve(lists[c].count);
        for (uint64_t k = 0; k < lists[c].count; ++k) {
            uint64_t layer = 0;
            cursor.read_u64(layer);
            if (layer >= scene.layers.size() || (k > 0 && layer <= scene.cell_layers[c].back())) return false;
            scene.cell_layers[c].push_back(layer);
        }
    }

    // Chunk table.
    auto validation = std::make_shared<ViewportSceneValidation>();
    validation->chunks = std::vector<ViewportSidecarChunk>(chunk_count);
    std::array<uint64_t, sidecar_section_count> byte_running{}, entry_running{};
    std::array<uint64_t, 6> geometry_running{};
    uint64_t offsets_running = 0;
    uint64_t previous_order = 0;
    for (uint64_t k = 0; k < chunk_count; ++k) {
        ViewportSidecarChunk& chunk = validation->chunks[k];
        SidecarChunkSchema::fields(fields, chunk);
        if (!fields.ok) return false;
        const uint32_t section = chunk.section;
        if (section < 1 || section > sidecar_section_count || chunk.entry_count < 1 || chunk.byte_length < 1 ||
            chunk.byte_length > sidecar_chunk_bytes)
            return false;
        const uint64_t entry_size = sidecar_entry_size(section, chunk.table);
        if (entry_size == 0 || (section != SidecarGrid && chunk.table != 0)) return false;
        const uint64_t order = (uint64_t(section) << 32) | chunk.table;
        if (order < previous_order) return false;
        previous_order = order;
        uint64_t length = 0, chunk_end = 0;
        const SidecarSection& bulk = sections[section - 1];
        if (!reader_multiply(chunk.entry_count, entry_size, length) || length != chunk.byte_length ||
            chunk.byte_offset != byte_running[section - 1] || chunk.first_entry != entry_running[section - 1] ||
            !reader_add(chunk.byte_offset, chunk.byte_length, chunk_end) || chunk_end > bulk.size)
            return false;
        if (section == SidecarGrid && chunk.table == 2 &&
            (chunk.byte_offset / 8 < buckets || chunk.first_entry < buckets))
            return false;
        // The bucket heads are exactly the first `buckets` entries: the nodes are read at their
        // fixed place after them, so a longer head table would move them past the section's end.
        if (section == SidecarGrid && chunk.table == 1 &&
            (chunk.entry_count > buckets || chunk.first_entry > buckets - chunk.entry_count))
            return false;
        if (section == SidecarGeometry) {
            for (int v = 0; v < 6; ++v)
                if (chunk.begin[v] != geometry_running[v] || chunk.end[v] < chunk.begin[v]) return false;
            geometry_running = chunk.end;
        } else if (section == SidecarPlacements) {
            if (chunk.begin[0] != offsets_running || chunk.end[0] < chunk.begin[0]) return false;
            for (int v = 1; v < 6; ++v)
                if (chunk.begin[v] != 0 || chunk.end[v] != 0) return false;
            offsets_running = chunk.end[0];
        } else {
            for (int v = 0; v < 6; ++v)
                if (chunk.begin[v] != 0 || chunk.end[v] != 0) return false;
        }
        chunk.data = bulk.data + chunk.byte_offset;
        validation->section_chunks[section - 1].push_back(k);
        byte_running[section - 1] = chunk_end;
        entry_running[section - 1] += chunk.entry_count;
    }
    if (cursor.remaining() != 0) return false;
    const std::array<uint64_t, 6> geometry_totals{implicit,
                                                  scene.logical_coordinate_count,
                                                  scene.logical_ring_end_count,
                                                  scene.logical_mesh_vertex_count,
                                                  scene.logical_triangle_count,
                                                  scene.logical_edge_count};
    if (geometry_running != geometry_totals || offsets_running != scene.mapped_repetition_offset_count) return false;
    uint64_t grid_entries = 0;
    if (!reader_add(buckets, nodes, grid_entries)) return false;
    const std::array<std::pair<uint32_t, uint64_t>, 9> entries{{{SidecarGeometry, scene.mapped_geometry_count},
                                                                {SidecarPlacements, scene.mapped_placement_count},
                                                                {SidecarCoordinates, scene.stored_coordinate_count},
                                                                {SidecarRingEnds, scene.stored_ring_end_count},
                                                                {SidecarMeshVertices, scene.stored_mesh_vertex_count},
                                                                {SidecarTriangles, scene.stored_triangle_count},
                                                                {SidecarEdges, scene.stored_edge_count},
                                                                {SidecarRepetitionOffsets, offsets_running},
                                                                {SidecarGrid, grid_entries}}};
    for (const auto& [section, total] : entries)
        if (byte_running[section - 1] != sections[section - 1].size || entry_running[section - 1] != total)
            return false;
    for (uint32_t section : sidecar_digest_sections)
        if (!validation->section_chunks[section - 1].empty()) return false;
    for (uint32_t section = 1; section <= sidecar_section_count; ++section) {
        const std::vector<uint64_t>& list = validation->section_chunks[section - 1];
        if (list.empty() || section == SidecarGrid) continue;
        validation->chunk_stride[section - 1] = uniform_chunk_stride(*validation, list, 0);
    }
    {
        const std::vector<uint64_t>& list = validation->section_chunks[SidecarGrid - 1];
        uint64_t base = 0;
        while (base < list.size() && validation->chunks[list[base]].table != 2) ++base;
        if (base < list.size()) {
            validation->node_chunk_stride = uniform_chunk_stride(*validation, list, base);
            if (validation->node_chunk_stride != 0) validation->node_chunk_base = base;
        }
    }

    scene.validation = validation;
    scene.mapped_geometry = sections[SidecarGeometry - 1].data;
    scene.mapped_placements = sections[SidecarPlacements - 1].data;
    scene.mapped_coordinates = sections[SidecarCoordinates - 1].data;
    scene.mapped_ring_ends = sections[SidecarRingEnds - 1].data;
    scene.mapped_mesh_vertices = sections[SidecarMeshVertices - 1].data;
    scene.mapped_triangles = sections[SidecarTriangles - 1].data;
    scene.mapped_edges = sections[SidecarEdges - 1].data;
    scene.mapped_repetition_offsets = sections[SidecarRepetitionOffsets - 1].data;
    scene.mapped_grid_bucket_heads = sections[SidecarGrid - 1].data;
    scene.mapped_grid_nodes = sections[SidecarGrid - 1].data + reader_bucket_bytes * buckets;
    return true;
}

std::shared_ptr<ViewportScene> scene_from_sidecar(const std::shared_ptr<ViewportSidecarMapping>& mapping,
                                                  const ViewportSourceIdentity& source,
                                                  const std::optional<std::string>& top_cell,
                                                  uint64_t technology_key) {
    if (!mapping || mapping->data == nullptr) return nullptr;
    SidecarSections sections;
    if (!read_sidecar_sections(mapping->data, mapping->size, sections)) return nullptr;
    std::string top_name;
    if (!read_source_section(sections[SidecarSource - 1], source, top_cell, technology_key, top_name)) return nullptr;
    std::shared_ptr<ViewportScene> scene(new ViewportScene());
    const SidecarSection& header = sections[SidecarSceneHeader - 1];
    if (header.size != 2 * 8) return nullptr;  // top cell, instance count
    scene->top_cell = sidecar_load_u64(header.data);
    scene->instance_count = sidecar_load_u64(header.data + 8);
    if (!read_cells_section(sections[SidecarCells - 1], *scene) ||
        !read_layers_section(sections[SidecarLayers - 1], *scene) ||
        !read_labels_section(sections[SidecarLabels - 1], *scene) ||
        !read_ports_section(sections[SidecarPorts - 1], *scene) || !read_sidecar_index(sections, *scene) ||
        !scene->validate_cells(top_name))
        return nullptr;
    assign_sidecar_slots(*scene);
    return scene;
}

}  // namespace velt
