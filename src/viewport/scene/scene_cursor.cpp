/*
 * Reads the grid nodes, geometry records and mesh entries of a scene, in place from the mapped
 * sidecar where the chunk holding them has been checked, and through the scene's own accessors
 * otherwise. `begin` settles how the mesh of one record is read (mapped, derived or through the
 * accessors), and `vertices`, `triangles` and `edges` all pass through `run`, which follows that
 * choice until the next `begin` or `clear`. `grid_node`, `record_head` and `record` need no
 * `begin`. They share the remembered chunk ranges, two per section plus two for grid nodes, so
 * neighbouring reads skip the chunk look-up. `refuse` drops all of this state and marks the scene
 * failed.
 */
#include "viewport/scene/scene_cursor.h"

#include <algorithm>
#include <cstring>

#include "viewport/cache/sidecar_format.h"

namespace velt {

namespace {

// Whether logical range `range`, moved down by `shift`, lies inside `stored` entries.
bool cursor_range_stored(const ViewportRange& range, uint64_t shift, uint64_t stored) {
    // Tested before the subtraction, which would wrap on unsigned values; the count is then
    // compared with what is left after `first`, so no sum can overflow either.
    if (range.first < shift) return false;
    const uint64_t first = range.first - shift;
    return first <= stored && range.count <= stored - first;
}

// The table of grid list nodes in the grid section (table 1 holds the bucket heads).
constexpr uint32_t cursor_node_table = 2;
constexpr uint64_t cursor_node_bytes = 16;  // the geometry index and the next node
constexpr uint64_t cursor_layer_offset = sidecar_geometry_layout.offset(SidecarGeometryLayer);
constexpr uint64_t cursor_bounds_offset = sidecar_geometry_layout.offset(SidecarGeometryBounds);
// The flags share an 8-byte word with the source type: `begin` loads the word and takes its upper
// 32 bits.
constexpr uint64_t cursor_flags_offset = sidecar_geometry_layout.offset(SidecarGeometrySourceType);
// Grid nodes asked for ahead of the node read (8 KiB). A cell's lists run down through the nodes of
// nearby records, bucket after bucket, while the regions they cover climb through the cell's
// nodes: the reads follow a front that moves up, which the processor's own prefetching cannot
// see through the lists' links.
constexpr uint64_t cursor_nodes_ahead = 512;
// The part of a record the head reads: up to the end of the bounds.
constexpr uint64_t cursor_head_end = cursor_bounds_offset + 32;

}  // namespace

void SceneCursor::clear() {
    direct = false;
    implicit = false;
    current = ViewportGeometry{};
    triangle_shift = 0;
    entry_shift = 0;
    cached = {};
    next_slot = {};
    node_ranges = {};
    next_node_slot = 0;
    nodes_ahead_first = nodes_ahead_end = 0;
}

// Clears first, so that after a failure no shift or range of the refused geometry stays in use;
// returns false so that callers can return its result directly.
bool SceneCursor::refuse() {
    clear();
    scene.mark_failed();
    return false;
}

bool SceneCursor::remembered(const std::array<CachedRange, 2>& ranges, uint64_t entry) {
    for (const CachedRange& range : ranges)
        if (entry >= range.first && entry < range.end) return true;
    return false;
}

void SceneCursor::remember(std::array<CachedRange, 2>& ranges, uint8_t& slot, CachedRange range) {
    ranges[slot] = range;
    // The slot alternates between 0 and 1, so ranges A, B and C remembered in turn leave C and B.
    slot ^= 1;
}

SceneCursor::CachedRange SceneCursor::chunk_range(uint32_t section, uint32_t table, uint64_t entry) const {
    const ViewportSceneValidation& state = *scene.validation;
    const std::vector<uint64_t>& list = state.section_chunks[section - 1];
    // Finds the first chunk that starts after `entry`; the one before it is the only candidate.
    // With chunks starting at 0, 100 and 250, entry 120 stops at 250 and steps back to 100. This
    // needs the section's list in ascending order of first entry.
    auto it = std::upper_bound(list.begin(), list.end(), entry,
                               [&](uint64_t value, uint64_t at) { return value < state.chunks[at].first_entry; });
    if (it == list.begin()) return {};
    const ViewportSidecarChunk& chunk = state.chunks[*(it - 1)];
    // The subtraction cannot wrap, since the candidate starts at or before `entry`. A chunk of
    // another table, or one that ends before `entry`, gives the empty range.
    if (chunk.table != table || entry - chunk.first_entry >= chunk.entry_count) return {};
    return {chunk.first_entry, chunk.first_entry + chunk.entry_count};
}

bool SceneCursor::ensure_chunk(uint32_t section, uint64_t stored) {
    uint64_t end;
    return checked_until(section, stored, end);
}

bool SceneCursor::checked_until(uint32_t section, uint64_t stored, uint64_t& end) {
    if (section < 1 || section > 16) return refuse();
    // A hit returns without looking at the failure flag; only a miss consults the validation
    // state.
    for (const CachedRange& range : cached[section - 1])
        if (stored >= range.first && stored < range.end) {
            end = range.end;
            return true;
        }
    // Without validation the whole section counts as checked.
    CachedRange found{0, UINT64_MAX};
    if (scene.validation) {
        if (scene.validation->failed.load(std::memory_order_acquire) != 0) return refuse();
        found = chunk_range(section, 0, stored);
        // An empty range means the chunk list does not cover the entry, which is refused just like
        // a chunk that fails its check.
        if (found.first == found.end || !scene.validate_chunk(section, 0, stored)) return refuse();
    }
    remember(cached[section - 1], next_slot[section - 1], found);
    end = found.end;
    return true;
}

bool SceneCursor::checked_entry(uint32_t section, uint32_t table, uint64_t entry, uint64_t numbered_from,
                                     std::array<CachedRange, 2>& ranges, uint8_t& slot) {
    if (remembered(ranges, entry)) return true;
    // `validate_chunk` takes the table's own numbering while `chunk_range` takes the section's, so
    // the offset is added only for the latter, after the overflow test. With 100 bucket heads,
    // node 5 is entry 105 of the section, and a chunk [100, 612) is remembered as nodes [0, 512).
    if (entry > UINT64_MAX - numbered_from || !scene.validate_chunk(section, table, entry)) return false;
    const CachedRange range = chunk_range(section, table, entry + numbered_from);
    if (range.first == range.end || range.first < numbered_from) return false;
    remember(ranges, slot, {range.first - numbered_from, range.end - numbered_from});
    return true;
}

bool SceneCursor::grid_node(uint64_t node, ViewportGridNode& out) {
    // A node of a checked chunk is read in place; anything else goes through the accessor, which
    // fails the scene as it always does.
    if (scene.mapped_grid_nodes && scene.validation && node < scene.mapped_grid_node_count) {
        // A failed check is not an error here: control falls through to `grid_list_node`, which
        // reports it.
        if (checked_entry(SidecarGrid, cursor_node_table, node, scene.mapped_grid_bucket_count, node_ranges,
                          next_node_slot)) {
            const uint8_t* bytes = scene.mapped_grid_nodes + node * cursor_node_bytes;
            out = ViewportGridNode{sidecar_load_u64(bytes), int64_t(sidecar_load_u64(bytes + 8))};
            prefetch_nodes_after(node);
            return scene.sidecar_valid();
        }
    }
    out = scene.grid_list_node(node);
    return scene.sidecar_valid();
}

bool SceneCursor::record_head(uint64_t index, uint64_t& layer, ViewportBox& bounds) {
    if (!scene.mapped_geometry) {
        // An index past the end falls through to `geometry` at the bottom, so a bad index is
        // handled in one place for scenes in memory and mapped ones.
        if (index < scene.geometry_records.size()) {
            const ViewportGeometry& g = scene.geometry_records[index];
            layer = g.layer;
            bounds = g.bounds;
            return scene.sidecar_valid();
        }
    } else if (scene.validation && index < scene.mapped_geometry_count) {
        // A checked chunk decoded every record in it, so the fields read in place are what the
        // full decode gives.
        if (checked_entry(SidecarGeometry, 0, index, 0, cached[SidecarGeometry - 1], next_slot[SidecarGeometry - 1])) {
            const uint8_t* bytes = scene.mapped_geometry + index * sidecar_geometry_record_size;
            layer = sidecar_load_u64(bytes + cursor_layer_offset);
            const uint8_t* box = bytes + cursor_bounds_offset;
            bounds = box_of_coordinates({int64_t(sidecar_load_u64(box)), int64_t(sidecar_load_u64(box + 8)),
                                         int64_t(sidecar_load_u64(box + 16)), int64_t(sidecar_load_u64(box + 24))});
            return scene.sidecar_valid();
        }
    }
    const ViewportGeometry g = scene.geometry(index);
    layer = g.layer;
    bounds = g.bounds;
    return scene.sidecar_valid();
}

bool SceneCursor::record(uint64_t index, ViewportGeometry& out) {
    if (scene.mapped_geometry && scene.validation && index < scene.mapped_geometry_count &&
        checked_entry(SidecarGeometry, 0, index, 0, cached[SidecarGeometry - 1], next_slot[SidecarGeometry - 1])) {
        // The decoder hands back the flags as well; `begin` reads them again for itself, so they
        // are dropped here.
        uint32_t flags;
        if (!decode_geometry_record(scene.mapped_geometry + index * sidecar_geometry_record_size, out, flags))
            return refuse();
        return scene.sidecar_valid();
    }
    out = scene.geometry(index);
    return scene.sidecar_valid();
}

void SceneCursor::prefetch_nodes_after(uint64_t node) {
    constexpr uint64_t line = 64;
    // A read far from the front (another cell) starts a new one.
    if (node > nodes_ahead_end || node + 4 * cursor_nodes_ahead < nodes_ahead_first)
        nodes_ahead_first = nodes_ahead_end = node;
    // Capped at the node count, so each address asked for lies inside the table. Nodes are 16
    // bytes, so one request covers 4 of them: starting at node 1000 asks for 1000 to 1511 in 128
    // steps, and node 1001 then needs just one more.
    const uint64_t want = std::min(node + cursor_nodes_ahead, scene.mapped_grid_node_count);
    for (; nodes_ahead_end < want; nodes_ahead_end += line / cursor_node_bytes)
        __builtin_prefetch(scene.mapped_grid_nodes + nodes_ahead_end * cursor_node_bytes);
}

void SceneCursor::prefetch_head(uint64_t index) const {
    if (!scene.mapped_geometry) {
        // A scene in memory: the layer and the bounds of the record.
        if (index < scene.geometry_records.size()) {
            const ViewportGeometry* record = &scene.geometry_records[index];
            __builtin_prefetch(&record->layer);
            __builtin_prefetch(&record->bounds.max[1]);
        }
        return;
    }
    if (index >= scene.mapped_geometry_count) return;
    const uint8_t* bytes = scene.mapped_geometry + index * sidecar_geometry_record_size;
    __builtin_prefetch(bytes);
    // The last byte of the head is asked for too, because the bounds may end on a later cache line
    // than the one the record starts on.
    __builtin_prefetch(bytes + cursor_head_end - 1);
}

bool SceneCursor::begin(uint64_t index, const ViewportGeometry& geometry) {
    direct = false;
    current = geometry;
    implicit = false;
    // With any of the four tables not mapped, both mode flags stay false and `run` reads through
    // the scene.
    if (!scene.mapped_geometry || !scene.mapped_mesh_vertices || !scene.mapped_triangles || !scene.mapped_edges)
        return true;
    if (geometry.implicit_rectangle) {
        implicit = true;
        return true;
    }
    if (index >= scene.mapped_geometry_count) return refuse();
    // The record's chunk must be checked before its flags are read, because the shifts for the
    // whole mesh come from them.
    if (!ensure_chunk(SidecarGeometry, index)) return false;
    const uint8_t* record = scene.mapped_geometry + index * sidecar_geometry_record_size;
    // Bit 0 marks an implicit record, and the bits above it count the implicit records before this
    // one. Flags of 6 mean 3 such records, so the triangle shift is 6 and the entry shift 12:
    // logical triangle 10 is stored triangle 4.
    const uint32_t flags = uint32_t(sidecar_load_u64(record + cursor_flags_offset) >> 32);
    if ((flags & 1u) != 0) return refuse();
    const uint64_t before = flags >> 1;
    triangle_shift = 2 * before;
    entry_shift = 4 * before;
    // Checked once for the whole geometry, so `run` has only to keep a request inside the logical
    // range to stay inside the stored sections.
    if (!cursor_range_stored(geometry.triangle_range, triangle_shift, scene.stored_triangle_count) ||
        !cursor_range_stored(geometry.edge_range, entry_shift, scene.stored_edge_count) ||
        !cursor_range_stored(geometry.mesh_vertex_range, entry_shift, scene.stored_mesh_vertex_count))
        return refuse();
    direct = true;
    return true;
}

template <class T, class Load, class Derive, class Run, class Single>
bool SceneCursor::run(const ViewportRange& range, uint32_t section, const uint8_t* base, uint64_t size, uint64_t shift,
                      uint64_t derived, uint64_t first, uint64_t count, T* out, Load load, Derive derive,
                      Run scene_run, Single single) {
    if (count == 0) return scene.sidecar_valid();
    if (!direct && !implicit) {
        // As the accessors give them: the scene's run where it can read one, else entry by entry.
        if (!scene_run(first, count, out))
            for (uint64_t k = 0; k < count; ++k) out[k] = single(first + k);
        return scene.sidecar_valid();
    }
    // Written with subtractions so that a huge `first` or `count` cannot wrap. For a range of 4
    // entries from 100, asking for 3 from 102 is refused, as only 2 remain.
    if (first < range.first || first - range.first > range.count || count > range.count - (first - range.first))
        return refuse();
    if (implicit) {
        const uint64_t local = first - range.first;
        if (local > derived || count > derived - local) return refuse();
        for (uint64_t k = 0; k < count; ++k) out[k] = derive(current, local + k);
        return true;
    }
    // One chunk check per chunk the run crosses; begin placed the geometry's stored ranges inside
    // the sections.
    const uint64_t stored = first - shift;
    // For 20 entries from stored 990 with a chunk ending at 1000, the first pass copies 10 and the
    // second checks the next chunk. On a failure, `out` may already hold the entries of earlier
    // chunks.
    for (uint64_t k = 0; k < count;) {
        uint64_t end;
        if (!checked_until(section, stored + k, end)) return false;
        const uint64_t last = end - stored >= count ? count : end - stored;
        for (; k < last; ++k) out[k] = load(base + (stored + k) * size);
    }
    return true;
}

// A vertex is two doubles, 16 bytes, and an implicit rectangle has 4. Vertices share `entry_shift`
// with edges because a rectangle counts 4 of each.
bool SceneCursor::vertices(uint64_t first, uint64_t count, RealVec2* out) {
    return run(
        current.mesh_vertex_range, SidecarMeshVertices, scene.mapped_mesh_vertices, 16, entry_shift, 4, first, count,
        out, [](const uint8_t* b) { return RealVec2{{sidecar_load_f64(b), sidecar_load_f64(b + 8)}}; },
        implicit_mesh_vertex, [&](uint64_t f, uint64_t n, RealVec2* o) { return scene.mesh_vertex_run(f, n, o); },
        [&](uint64_t k) { return scene.mesh_vertex(k); });
}

// A triangle is three 64-bit vertex indices, 24 bytes, and an implicit rectangle has 2.
bool SceneCursor::triangles(uint64_t first, uint64_t count, std::array<uint64_t, 3>* out) {
    return run(
        current.triangle_range, SidecarTriangles, scene.mapped_triangles, 24, triangle_shift, 2, first, count, out,
        [](const uint8_t* b) {
            return std::array<uint64_t, 3>{sidecar_load_u64(b), sidecar_load_u64(b + 8), sidecar_load_u64(b + 16)};
        },
        implicit_triangle,
        [&](uint64_t f, uint64_t n, std::array<uint64_t, 3>* o) { return scene.triangle_run(f, n, o); },
        [&](uint64_t k) { return scene.triangle(k); });
}

bool SceneCursor::edges(uint64_t first, uint64_t count, std::array<uint64_t, 2>* out) {
    return run(
        current.edge_range, SidecarEdges, scene.mapped_edges, 16, entry_shift, 4, first, count, out,
        [](const uint8_t* b) { return std::array<uint64_t, 2>{sidecar_load_u64(b), sidecar_load_u64(b + 8)}; },
        implicit_edge, [&](uint64_t f, uint64_t n, std::array<uint64_t, 2>* o) { return scene.edge_run(f, n, o); },
        [&](uint64_t k) { return scene.edge(k); });
}

// The single reads are runs of one, so they get the same range check and reuse the same remembered
// chunks.
bool SceneCursor::triangle(uint64_t logical, std::array<uint64_t, 3>& out) { return triangles(logical, 1, &out); }

bool SceneCursor::edge(uint64_t logical, std::array<uint64_t, 2>& out) { return edges(logical, 1, &out); }

bool SceneCursor::vertex(uint64_t logical, RealVec2& out) { return vertices(logical, 1, &out); }

}  // namespace velt
