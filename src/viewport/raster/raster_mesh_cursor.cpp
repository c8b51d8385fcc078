/*
 * Reads single triangles, edges and mesh vertices of one geometry record, for a file-backed scene
 * straight from its mapped tables. begin() aims at a record and works out how far its logical
 * indices lie above the stored ones. triangle(), edge() and vertex() then test the index against
 * that record's range, subtract the shift, have ensure_chunk() check the chunk and decode the
 * bytes, so begin() must come first. Records not read from the mapping go through the scene's
 * accessors instead. A failed check ends in refuse(), which marks the scene failed.
 */
#include "viewport/raster/raster_mesh_cursor.h"

#include <algorithm>
#include <cstring>

#include "viewport/cache/sidecar_format.h"

namespace velt {

namespace {

// Whether logical range `range`, moved down by `shift`, lies inside `stored` entries.
bool mesh_cursor_range_stored(const ViewportRange& range, uint64_t shift, uint64_t stored) {
    // The order of the tests keeps both subtractions from wrapping. With a shift of 12, a range of
    // 4 entries from 20 needs stored entries 8 to 11, so 12 stored entries are just enough.
    if (range.first < shift) return false;
    const uint64_t first = range.first - shift;
    return first <= stored && range.count <= stored - first;
}

// Sections of the sidecar the cursor reads: geometry records and the three mesh tables.
constexpr uint32_t mesh_cursor_geometry_section = 5;
constexpr uint32_t mesh_cursor_vertex_section = 11;
constexpr uint32_t mesh_cursor_triangle_section = 12;
constexpr uint32_t mesh_cursor_edge_section = 13;
constexpr uint64_t mesh_cursor_record_size = 144;

}  // namespace

void RasterMeshCursor::clear() {
    direct = false;
    current = ViewportGeometry{};
    triangle_shift = 0;
    entry_shift = 0;
    cached = {};
    next_slot = {};
}

// Clearing first drops direct mode and the shifts, so no later read can use those of the refused
// record.
bool RasterMeshCursor::refuse() {
    clear();
    scene.mark_failed();
    return false;
}

bool RasterMeshCursor::ensure_chunk(uint32_t section, uint64_t stored) {
    if (section < 1 || section > 16) return refuse();
    for (const CachedRange& range : cached[section - 1])
        if (stored >= range.first && stored < range.end) return true;
    CachedRange found;
    if (!scene.validation) {
        // Nothing to validate: the whole section counts as checked.
        found = {0, UINT64_MAX};
    } else {
        const ViewportSceneValidation& state = *scene.validation;
        if (state.failed.load(std::memory_order_acquire) != 0) return refuse();
        const std::vector<uint64_t>& list = state.section_chunks[section - 1];
        // Needs the list sorted by first entry: the chunk before the first one that starts after
        // `stored` is the sole candidate. With chunks starting at 0, 100 and 200, entry 150 picks
        // the one at 100.
        auto it = std::upper_bound(list.begin(), list.end(), stored,
                                   [&](uint64_t value, uint64_t at) { return value < state.chunks[at].first_entry; });
        if (it == list.begin()) return refuse();
        const ViewportSidecarChunk& chunk = state.chunks[*(it - 1)];
        // The candidate may still end before `stored` or belong to another table of the section.
        if (chunk.table != 0 || stored - chunk.first_entry >= chunk.entry_count) return refuse();
        if (!scene.validate_chunk(section, 0, stored)) return refuse();
        found = {chunk.first_entry, chunk.first_entry + chunk.entry_count};
    }
    uint8_t& slot = next_slot[section - 1];
    cached[section - 1][slot] = found;
    // Flips between 0 and 1, so the next miss overwrites the older range.
    slot ^= 1;
    return true;
}

bool RasterMeshCursor::begin(uint64_t index, const ViewportGeometry& geometry) {
    direct = false;
    current = geometry;
    // Not a failure: `direct` stays false and the reads use the scene's accessors.
    if (!scene.mapped_geometry || !scene.mapped_mesh_vertices || !scene.mapped_triangles || !scene.mapped_edges ||
        geometry.implicit_rectangle)
        return true;
    if (index >= scene.mapped_geometry_count) return refuse();
    if (!ensure_chunk(mesh_cursor_geometry_section, index)) return false;
    const uint8_t* record = scene.mapped_geometry + index * mesh_cursor_record_size;
    // The lowest bit refuses the record; the rest counts the implicit records before it. A value
    // of 6 means 3 of them, hence shifts of 6 triangles and 12 edges or vertices.
    const uint32_t flags = uint32_t(sidecar_load_u64(record + 16) >> 32);
    if ((flags & 1u) != 0) return refuse();
    const uint64_t before = flags >> 1;
    triangle_shift = 2 * before;
    entry_shift = 4 * before;
    if (!mesh_cursor_range_stored(geometry.triangle_range, triangle_shift, scene.stored_triangle_count) ||
        !mesh_cursor_range_stored(geometry.edge_range, entry_shift, scene.stored_edge_count) ||
        !mesh_cursor_range_stored(geometry.mesh_vertex_range, entry_shift, scene.stored_mesh_vertex_count))
        return refuse();
    direct = true;
    return true;
}

bool RasterMeshCursor::triangle(uint64_t logical, std::array<uint64_t, 3>& out) {
    if (!direct) {
        out = scene.triangle(logical);
        return scene.sidecar_valid();
    }
    const ViewportRange& range = current.triangle_range;
    // begin() has checked that the range starts at or above the shift, so an index that passes
    // here cannot wrap in the subtraction below.
    if (logical < range.first || logical - range.first >= range.count) return refuse();
    const uint64_t stored = logical - triangle_shift;
    if (!ensure_chunk(mesh_cursor_triangle_section, stored)) return false;
    const uint8_t* bytes = scene.mapped_triangles + stored * 24;
    out = {sidecar_load_u64(bytes), sidecar_load_u64(bytes + 8), sidecar_load_u64(bytes + 16)};
    return true;
}

bool RasterMeshCursor::edge(uint64_t logical, std::array<uint64_t, 2>& out) {
    if (!direct) {
        out = scene.edge(logical);
        return scene.sidecar_valid();
    }
    const ViewportRange& range = current.edge_range;
    if (logical < range.first || logical - range.first >= range.count) return refuse();
    const uint64_t stored = logical - entry_shift;
    if (!ensure_chunk(mesh_cursor_edge_section, stored)) return false;
    const uint8_t* bytes = scene.mapped_edges + stored * 16;
    out = {sidecar_load_u64(bytes), sidecar_load_u64(bytes + 8)};
    return true;
}

bool RasterMeshCursor::vertex(uint64_t logical, RealVec2& out) {
    if (!direct) {
        out = scene.mesh_vertex(logical);
        return scene.sidecar_valid();
    }
    const ViewportRange& range = current.mesh_vertex_range;
    // The index usually comes out of a triangle or edge entry of the file, so it may name any
    // vertex and is held to the current record's range.
    if (logical < range.first || logical - range.first >= range.count) return refuse();
    const uint64_t stored = logical - entry_shift;
    if (!ensure_chunk(mesh_cursor_vertex_section, stored)) return false;
    const uint8_t* bytes = scene.mapped_mesh_vertices + stored * 16;
    out = RealVec2{{sidecar_load_f64(bytes), sidecar_load_f64(bytes + 8)}};
    return true;
}

}  // namespace velt
