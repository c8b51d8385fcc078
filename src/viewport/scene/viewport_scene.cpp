#include "viewport/scene/viewport_scene.h"

#include <quadmath.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "viewport/cache/sidecar_file.h"
#include "viewport/cache/sidecar_format.h"
#include "viewport/query/placement_transforms.h"
#include "viewport/scene/cell_grid.h"
#include "viewport/scene/direct_field.h"
#include "viewport/scene/element_table.h"

namespace velt {

namespace {

std::atomic<uint64_t> scene_identities{1};
std::atomic<uint64_t> requests_running{0};
std::atomic<uint64_t> requests_started{0};
std::atomic<uint64_t> chunks_claimed{0};

}  // namespace

ViewportRequestScope::ViewportRequestScope() {
    requests_started.fetch_add(1, std::memory_order_relaxed);
    requests_running.fetch_add(1, std::memory_order_relaxed);
}
ViewportRequestScope::~ViewportRequestScope() { requests_running.fetch_sub(1, std::memory_order_relaxed); }
bool ViewportRequestScope::any_running() { return requests_running.load(std::memory_order_relaxed) != 0; }
uint64_t ViewportRequestScope::started() { return requests_started.load(std::memory_order_relaxed); }
void ViewportRequestScope::count_claimed_chunk() { chunks_claimed.fetch_add(1, std::memory_order_relaxed); }
uint64_t ViewportRequestScope::claimed_chunks() { return chunks_claimed.load(std::memory_order_relaxed); }

ViewportScene::ViewportScene() : identity(scene_identities.fetch_add(1, std::memory_order_relaxed)) {}

ViewportScene::~ViewportScene() {
    // The background checks read the scene's tables: they stop before anything of it goes.
    if (validation) validation->early_checks.reset();
    // The mappings may outlive the scene in other hands: their guard must not raise a flag that
    // goes with it.
    if (sidecar) sidecar->link_failure_flag(nullptr);
    if (direct_field && direct_field->mapping) direct_field->mapping->link_failure_flag(nullptr);
}

void ViewportScene::mark_failed() const {
    if (validation) validation->failed.store(1);
}

namespace {

// Whether the SIGBUS guard caught a read of one of the scene's mappings.
bool scene_files_truncated(const ViewportScene& scene) {
    return (scene.sidecar && scene.sidecar->truncated()) ||
           (scene.direct_field && scene.direct_field->mapping && scene.direct_field->mapping->truncated());
}

constexpr const char* scene_truncated_message = "Viewport sidecar file was truncated while in use.";

}  // namespace

bool ViewportScene::check_sidecar(ErrorHandler& error) const {
    if (!validation || validation->failed.load() == 0) return true;
    // A shrink caught while reading fails the scene through the guard: name that cause.
    const char* message =
        scene_files_truncated(*this) ? scene_truncated_message : "Viewport scene sidecar validation failed.";
    if (error.level < ErrorHandler::Error) error.error(message);
    return false;
}

bool ViewportScene::check_files(ErrorHandler& error) const {
    // A read that finds a page of the file gone (a shrink after this check) fails the scene at
    // once, so that walks stop and the request ends with the message above.
    if (validation) {
        if (sidecar) sidecar->link_failure_flag(&validation->failed);
        if (direct_field && direct_field->mapping) direct_field->mapping->link_failure_flag(&validation->failed);
    }
    const bool sidecar_whole = !sidecar || sidecar->intact();
    const bool field_whole = !direct_field || !direct_field->mapping || direct_field->mapping->intact();
    if (viewport_files_checked_hook) viewport_files_checked_hook();
    if (sidecar_whole && field_whole) {
        start_early_checks();
        return true;
    }
    if (error.level < ErrorHandler::Error) error.error(scene_truncated_message);
    mark_failed();
    return false;
}

bool ViewportScene::sidecar_valid() const {
    // What `check_sidecar` answers, without a handler for its message: walks ask after every read.
    return !validation || validation->failed.load() == 0;
}

namespace {

// Element kinds of the logical numbering, and how many entries an implicit rectangle stands for.
enum SceneElementKind : uint32_t {
    SceneCoordinates = 0,
    SceneRingEnds = 1,
    SceneMeshVertices = 2,
    SceneTriangles = 3,
    SceneEdges = 4,
};
constexpr uint64_t scene_implicit_allowance[5] = {4, 1, 4, 2, 4};
// The sidecar section that stores each kind's explicit entries.
constexpr SidecarSectionNumber scene_kind_sections[5] = {SidecarCoordinates, SidecarRingEnds, SidecarMeshVertices,
                                                         SidecarTriangles, SidecarEdges};
// Where each kind's range starts in a mapped geometry record.
constexpr uint64_t scene_kind_range_offsets[5] = {
    sidecar_geometry_layout.offset(SidecarGeometryCoordinateFirst),
    sidecar_geometry_layout.offset(SidecarGeometryRingRange),
    sidecar_geometry_layout.offset(SidecarGeometryMeshVertexRange),
    sidecar_geometry_layout.offset(SidecarGeometryTriangleRange),
    sidecar_geometry_layout.offset(SidecarGeometryEdgeRange),
};
// The source type word and the flag word share the 64-bit word at this offset.
constexpr uint64_t scene_type_flags_offset = sidecar_geometry_layout.offset(SidecarGeometrySourceType);
static_assert(sidecar_geometry_layout.offset(SidecarGeometryFlags) == scene_type_flags_offset + 4);

const ViewportRange& scene_kind_range(const ViewportGeometry& g, uint32_t kind) {
    switch (kind) {
        case SceneCoordinates: return g.coordinate_range;
        case SceneRingEnds: return g.ring_range;
        case SceneMeshVertices: return g.mesh_vertex_range;
        case SceneTriangles: return g.triangle_range;
        default: return g.edge_range;
    }
}

// Decoders of the mapped entries of each table.
bool decode_geometry_entry(const uint8_t* bytes, ViewportGeometry& out) {
    uint32_t flags;
    return decode_geometry_record(bytes, out, flags);
}
bool decode_int_pair(const uint8_t* bytes, IntVec2& out) {
    out = IntVec2{{int64_t(sidecar_load_u64(bytes)), int64_t(sidecar_load_u64(bytes + 8))}};
    return true;
}
bool decode_real_pair(const uint8_t* bytes, RealVec2& out) {
    out = RealVec2{{sidecar_load_f64(bytes), sidecar_load_f64(bytes + 8)}};
    return true;
}
bool decode_word(const uint8_t* bytes, uint64_t& out) {
    out = sidecar_load_u64(bytes);
    return true;
}
bool decode_signed_word(const uint8_t* bytes, int64_t& out) {
    out = int64_t(sidecar_load_u64(bytes));
    return true;
}
template <size_t N>
bool decode_words(const uint8_t* bytes, std::array<uint64_t, N>& out) {
    for (size_t k = 0; k < N; ++k) out[k] = sidecar_load_u64(bytes + 8 * k);
    return true;
}
bool decode_grid_node(const uint8_t* bytes, ViewportGridNode& out) {
    out = ViewportGridNode{sidecar_load_u64(bytes), int64_t(sidecar_load_u64(bytes + 8))};
    return true;
}

// The table of a kind: its vector in memory, else its section of the mapping. For the logical
// kinds the mapped table holds the stored entries (implicit rectangles store none).
template <class T>
ElementTable<T> scene_table(const ViewportScene& scene, const std::vector<T>& items, const uint8_t* mapped,
                            uint64_t mapped_count, uint32_t section, uint32_t table,
                            typename ElementTable<T>::Decode decode) {
    if (!mapped) return ElementTable<T>(scene, items);
    return ElementTable<T>(scene, mapped, mapped_count, section, table, sidecar_entry_size(section, table), decode);
}

// Walks read the entries of a record one after the other, most often right after reading the
// record itself: the owner record last found or read by this thread, per element kind, answers
// them without a search over the records of a mapped scene. One memo per kind holds the owner last
// found for that kind; the record last read is kept once beside them (a walk reads far more records
// than entries) and becomes a kind's memo when an entry of that kind is read from it.
struct OwnerMemo {
    uint64_t scene = 0;
    uint64_t owner = 0;
    uint32_t flags = 0;
    ViewportGeometry record;

    bool holds(uint64_t identity, uint32_t kind, uint64_t index) const {
        const ViewportRange& range = scene_kind_range(record, kind);
        return scene == identity && index >= range.first && index - range.first < range.count;
    }
};
// Held together, so that a read finds all of them through one look-up of the thread's storage.
struct OwnerMemos {
    std::array<OwnerMemo, 5> kinds;
    OwnerMemo last_read;
};
thread_local OwnerMemos owner_memos;
// The owner a failed look-up names: no record, every range empty.
const ViewportGeometry no_owner{};

// The mapped table of a stored element kind (edges for any kind past them): where its stored
// entries begin, how many are stored and how many entries the kind has.
struct MappedKindTable {
    const uint8_t* base = nullptr;
    uint64_t stored = 0, logical = 0;
};
MappedKindTable mapped_kind_table(const ViewportScene& s, uint32_t kind) {
    switch (kind) {
        case SceneCoordinates: return {s.mapped_coordinates, s.stored_coordinate_count, s.logical_coordinate_count};
        case SceneRingEnds: return {s.mapped_ring_ends, s.stored_ring_end_count, s.logical_ring_end_count};
        case SceneMeshVertices:
            return {s.mapped_mesh_vertices, s.stored_mesh_vertex_count, s.logical_mesh_vertex_count};
        case SceneTriangles: return {s.mapped_triangles, s.stored_triangle_count, s.logical_triangle_count};
        default: return {s.mapped_edges, s.stored_edge_count, s.logical_edge_count};
    }
}

}  // namespace

uint64_t ViewportScene::logical_count(uint32_t kind) const {
    switch (kind) {
        case SceneCoordinates: return coordinate_count();
        case SceneRingEnds: return ring_end_count();
        case SceneMeshVertices: return mesh_vertex_count();
        case SceneTriangles: return triangle_count();
        default: return edge_count();
    }
}

bool ViewportScene::mapped_record(uint64_t index, ViewportGeometry& g, uint32_t& flags) const {
    const ElementTable<ViewportGeometry> table(*this, mapped_geometry, mapped_geometry_count, SidecarGeometry, 0,
                                               sidecar_geometry_record_size, decode_geometry_entry);
    const uint8_t* bytes = table.entry_bytes(index);
    if (bytes == nullptr) return false;
    if (!decode_geometry_record(bytes, g, flags)) {
        mark_failed();
        return false;
    }
    return true;
}

bool ViewportScene::mapped_record_range(uint64_t index, uint32_t kind, ViewportRange& range, uint32_t& flags) const {
    if (!validation) {
        // Nothing has checked the record: decode all of it.
        ViewportGeometry g;
        if (!mapped_record(index, g, flags)) return false;
        range = scene_kind_range(g, kind);
        return true;
    }
    // A valid chunk had every record in it decoded and checked, so the two words of the range
    // (and the flag word) read straight from the record give what a full decode would.
    const ElementTable<ViewportGeometry> table(*this, mapped_geometry, mapped_geometry_count, SidecarGeometry, 0,
                                               sidecar_geometry_record_size, decode_geometry_entry);
    const uint8_t* bytes = table.entry_bytes(index);
    if (bytes == nullptr) return false;
    kind = std::min<uint32_t>(kind, SceneEdges);
    const uint64_t start = scene_kind_range_offsets[kind];
    flags = uint32_t(sidecar_load_u64(bytes + scene_type_flags_offset) >> 32);
    range.first = sidecar_load_u64(bytes + start);
    range.count = kind == SceneCoordinates && (flags & 1u) != 0 ? 4 : sidecar_load_u64(bytes + start + 8);
    return true;
}

ViewportGeometry ViewportScene::geometry(uint64_t index) const {
    if (!mapped_geometry) return ElementTable<ViewportGeometry>(*this, geometry_records).at(index, {});
    // Decoded straight into the memo of the record last read (every field is written), then copied
    // out once.
    OwnerMemo& memo = owner_memos.last_read;
    uint32_t flags;
    if (!mapped_record(index, memo.record, flags)) {
        memo.scene = 0;
        return ViewportGeometry{};
    }
    memo.scene = identity;
    memo.owner = index;
    memo.flags = flags;
    return memo.record;
}

void ViewportScene::prefetch_geometry(uint64_t index) const {
    if (!mapped_geometry || index >= mapped_geometry_count) return;
    const uint8_t* bytes = mapped_geometry + index * sidecar_geometry_record_size;
    for (uint64_t at = 0; at < sidecar_geometry_record_size; at += 64) __builtin_prefetch(bytes + at);
    __builtin_prefetch(bytes + sidecar_geometry_record_size - 1);
}

void ViewportScene::prefetch_grid_nodes(uint64_t first, uint64_t count) const {
    if (!mapped_grid_nodes || first > mapped_grid_node_count || count > mapped_grid_node_count - first) return;
    const uint64_t node_bytes = sidecar_entry_size(SidecarGrid, 2);
    const uint8_t* begin = mapped_grid_nodes + first * node_bytes;
    for (uint64_t at = 0; at < count * node_bytes; at += 64) __builtin_prefetch(begin + at);
}

void ViewportScene::validate_triangle_chunks(uint64_t record) const {
    if (!validation || !mapped_triangles || !mapped_mesh_vertices) return;
    ViewportRange triangles, vertices;
    uint32_t flags = 0;
    if (!mapped_record_range(record, SceneTriangles, triangles, flags) ||
        !mapped_record_range(record, SceneMeshVertices, vertices, flags))
        return;
    const uint64_t implicit = flags >> 1;
    if ((flags & 1u) != 0 || triangles.count == 0 || vertices.count == 0 ||
        triangles.first < implicit * scene_implicit_allowance[SceneTriangles] ||
        vertices.first < implicit * scene_implicit_allowance[SceneMeshVertices])
        return;
    validate_chunk_pair(SidecarTriangles, triangles.first - implicit * scene_implicit_allowance[SceneTriangles],
                        SidecarMeshVertices, vertices.first - implicit * scene_implicit_allowance[SceneMeshVertices]);
}

ViewportPlacement ViewportScene::placement(uint64_t index) const {
    // The failure value is made only on failure: it looks at every cell.
    ViewportPlacement p;
    if (scene_table(*this, placement_records, mapped_placements, mapped_placement_count, SidecarPlacements, 0,
                    decode_placement_record)
            .read(index, p))
        return p;
    return default_placement();
}

ViewportPlacement ViewportScene::default_placement() const {
    // The default placement places the deepest-ranked cell, with nothing repeated.
    ViewportPlacement failure;
    failure.columns = 0;
    failure.rows = 0;
    for (uint64_t c = 0; c < cell_ranks.size(); ++c)
        if (cell_ranks[c] > cell_ranks[failure.child_cell]) failure.child_cell = c;
    return failure;
}

const uint8_t* ViewportScene::mapped_entry(uint32_t kind, uint64_t index, const ViewportGeometry*& owner_record,
                                           uint64_t& local) const {
    // A logical index of a mapped kind: the owning record either derives the entry (implicit
    // rectangle, returned as null with `local` set) or holds it at a stored position. The owner is
    // named in this thread's memo, not copied out.
    local = UINT64_MAX;
    owner_record = &no_owner;
    kind = std::min<uint32_t>(kind, SceneEdges);
    const MappedKindTable table = mapped_kind_table(*this, kind);
    if (index >= (table.base ? table.logical : logical_count(kind))) {
        mark_failed();
        return nullptr;
    }
    OwnerMemos& memos = owner_memos;
    OwnerMemo* memo = &memos.kinds[kind];
    if (!memo->holds(identity, kind, index)) {
        if (memos.last_read.holds(identity, kind, index)) {
            *memo = memos.last_read;
        } else {
            uint64_t owner;
            uint32_t flags = 0;
            ViewportGeometry found = owning_geometry_flags(kind, index, owner, flags);
            if (owner >= geometry_count()) return nullptr;
            memo->scene = identity;
            memo->owner = owner;
            memo->flags = flags;
            memo->record = found;
        }
    }
    owner_record = &memo->record;
    const ViewportRange& range = scene_kind_range(memo->record, kind);
    if (memo->record.implicit_rectangle) {
        local = index - range.first;
        return nullptr;
    }
    const uint64_t shift = uint64_t(memo->flags >> 1) * scene_implicit_allowance[kind];
    if (index < shift) {
        mark_failed();
        return nullptr;
    }
    // The bytes only: each accessor decodes its own kind.
    const ElementTable<uint64_t> stored(*this, table.base, table.stored, scene_kind_sections[kind], 0,
                                        sidecar_entry_size(scene_kind_sections[kind], 0), decode_word);
    return stored.entry_bytes(index - shift);
}

const uint8_t* ViewportScene::mapped_run(uint32_t kind, uint64_t index, uint64_t count, const ViewportGeometry*& g,
                                         uint64_t& local) const {
    local = UINT64_MAX;
    g = &no_owner;
    if (count == 0 || !validation) return nullptr;
    const uint8_t* bytes = mapped_entry(kind, index, g, local);
    const ViewportRange range = scene_kind_range(*g, kind);
    if (index - range.first > range.count || count > range.count - (index - range.first)) {
        local = UINT64_MAX;
        return nullptr;
    }
    if (bytes == nullptr) return nullptr;
    if (count == 1) return bytes;
    // A run no longer than the uniform chunk lies in at most two chunks: the first entry's (checked
    // by the read above) and the last one's.
    const uint32_t section = scene_kind_sections[kind];
    const uint64_t stride = validation->chunk_stride[section - 1];
    if (stride == 0 || count > stride) return nullptr;
    const uint64_t size = sidecar_entry_size(section, 0);
    const uint64_t stored_first = uint64_t(bytes - mapped_kind_table(*this, kind).base) / size;
    if (!validate_chunk(section, 0, stored_first + count - 1)) return nullptr;
    return bytes;
}

RealVec2 implicit_mesh_vertex(const ViewportGeometry& g, uint64_t local) {
    const IntVec2 p = g.bounds.corners()[(g.rectangle_code >> (8 + 2 * local)) & 3];
    return RealVec2{{double(p[0]), double(p[1])}};
}
std::array<uint64_t, 3> implicit_triangle(const ViewportGeometry& g, uint64_t local) {
    const uint64_t m = g.mesh_vertex_range.first, c = g.rectangle_code;
    return {m + ((c >> (16 + 6 * local)) & 3), m + ((c >> (18 + 6 * local)) & 3), m + ((c >> (20 + 6 * local)) & 3)};
}
std::array<uint64_t, 2> implicit_edge(const ViewportGeometry& g, uint64_t local) {
    const uint64_t m = g.mesh_vertex_range.first, c = g.rectangle_code;
    return {m + ((c >> (28 + 4 * local)) & 3), m + ((c >> (30 + 4 * local)) & 3)};
}

template <class T, class Decode, class Derive>
bool ViewportScene::element_run(const std::vector<T>& items, const uint8_t* mapped, uint32_t kind,
                                uint64_t entry_size, uint64_t first, uint64_t count, T* out, Decode decode,
                                Derive derive) const {
    if (mapped == nullptr) {
        if (first > items.size() || count > items.size() - first) return false;
        std::copy(items.begin() + int64_t(first), items.begin() + int64_t(first + count), out);
        return true;
    }
    const ViewportGeometry* owner = &no_owner;
    uint64_t local = UINT64_MAX;
    const uint8_t* run = mapped_run(kind, first, count, owner, local);
    if (run == nullptr) {
        if (local == UINT64_MAX || count == 0) return false;
        for (uint64_t k = 0; k < count; ++k) out[k] = derive(*owner, local + k);
        return true;
    }
    for (uint64_t k = 0; k < count; ++k)
        if (!decode(run + k * entry_size, out[k])) {
            mark_failed();
            return false;
        }
    return true;
}

bool ViewportScene::mesh_vertex_run(uint64_t first, uint64_t count, RealVec2* out) const {
    return element_run(mesh_vertices, mapped_mesh_vertices, SceneMeshVertices, 16, first, count, out,
                       decode_real_pair, implicit_mesh_vertex);
}

bool ViewportScene::triangle_run(uint64_t first, uint64_t count, std::array<uint64_t, 3>* out) const {
    return element_run(triangles, mapped_triangles, SceneTriangles, 24, first, count, out, decode_words<3>,
                       implicit_triangle);
}

bool ViewportScene::edge_run(uint64_t first, uint64_t count, std::array<uint64_t, 2>* out) const {
    return element_run(edges, mapped_edges, SceneEdges, 16, first, count, out, decode_words<2>, implicit_edge);
}

template <class T, class Decode, class Derive>
T ViewportScene::element(const std::vector<T>& items, const uint8_t* mapped, uint32_t kind, uint64_t index,
                         Decode decode, uint64_t derived, Derive derive) const {
    if (!mapped) return ElementTable<T>(*this, items).at(index, {});
    const ViewportGeometry* owner;
    uint64_t local;
    T value{};
    if (const uint8_t* bytes = mapped_entry(kind, index, owner, local)) {
        decode(bytes, value);
        return value;
    }
    if (local < derived) return derive(*owner, local);
    if (local != UINT64_MAX) mark_failed();
    return T{};
}

IntVec2 ViewportScene::coordinate(uint64_t index) const {
    return element(coordinates, mapped_coordinates, SceneCoordinates, index, decode_int_pair, 4,
                   [](const ViewportGeometry& owner, uint64_t local) {
                       return owner.bounds.corners()[(owner.rectangle_code >> (2 * local)) & 3];
                   });
}

uint64_t ViewportScene::ring_end(uint64_t index) const {
    return element(ring_ends, mapped_ring_ends, SceneRingEnds, index, decode_word, 1,
                   [](const ViewportGeometry& owner, uint64_t) { return owner.coordinate_range.first + 4; });
}

RealVec2 ViewportScene::mesh_vertex(uint64_t index) const {
    return element(mesh_vertices, mapped_mesh_vertices, SceneMeshVertices, index, decode_real_pair, 4,
                   implicit_mesh_vertex);
}

std::array<uint64_t, 3> ViewportScene::triangle(uint64_t index) const {
    return element(triangles, mapped_triangles, SceneTriangles, index, decode_words<3>, 2, implicit_triangle);
}

std::array<uint64_t, 2> ViewportScene::edge(uint64_t index) const {
    return element(edges, mapped_edges, SceneEdges, index, decode_words<2>, 4, implicit_edge);
}

IntVec2 ViewportScene::repetition_offset(uint64_t index) const {
    return scene_table(*this, repetition_offsets, mapped_repetition_offsets, mapped_repetition_offset_count,
                       SidecarRepetitionOffsets, 0, decode_int_pair)
        .at(index, {});
}

ViewportCellGrid ViewportScene::cell_grid(uint64_t cell) const {
    return ElementTable<ViewportCellGrid>(*this, cell_grids).at(cell, {});
}

int64_t ViewportScene::grid_bucket_head(uint64_t bucket) const {
    return scene_table(*this, grid_bucket_heads, mapped_grid_bucket_heads, mapped_grid_bucket_count, SidecarGrid, 1,
                       decode_signed_word)
        .at(bucket, -1);
}

ViewportGridNode ViewportScene::grid_list_node(uint64_t node) const {
    return scene_table(*this, grid_nodes, mapped_grid_nodes, mapped_grid_node_count, SidecarGrid, 2,
                       decode_grid_node)
        .at(node, {});
}

ViewportGeometry ViewportScene::owning_geometry(uint32_t kind, uint64_t index, uint64_t& owner) const {
    uint32_t flags = 0;
    return owning_geometry_flags(kind, index, owner, flags);
}

ViewportGeometry ViewportScene::owning_geometry_flags(uint32_t kind, uint64_t index, uint64_t& owner,
                                                      uint32_t& flags) const {
    const uint64_t count = geometry_count(), total = logical_count(kind);
    uint64_t low = 0, high = count;
    while (low < high) {
        const uint64_t middle = low + (high - low) / 2;
        // A mapped probe reads only the range searched by; the owner alone is decoded in full.
        ViewportGeometry probe;
        ViewportRange range;
        if (mapped_geometry) {
            if (!mapped_record_range(middle, kind, range, flags)) break;
        } else {
            probe = geometry(middle);
            if (!sidecar_valid()) break;
            range = scene_kind_range(probe, kind);
        }
        if (range.first > total || range.count > total - range.first) break;
        if (index < range.first) {
            high = middle;
        } else if (index - range.first < range.count) {
            if (mapped_geometry && !mapped_record(middle, probe, flags)) break;
            owner = middle;
            return probe;
        } else {
            low = middle + 1;
        }
    }
    mark_failed();
    owner = count;
    return ViewportGeometry{};
}

// The records of the geometry chunk whose stored entries of `kind` hold `index`, from the running
// counts of the chunk table (the records of a valid chunk tile its begin to end values exactly):
// the search then reads one chunk, not records spread over the whole section. Leaves the range
// as it is when the table does not tell.
void ViewportScene::narrow_to_owning_chunk(uint32_t kind, uint64_t index, uint64_t& low, uint64_t& high) const {
    if (!validation || kind < SceneRingEnds || kind > SceneEdges) return;
    const ViewportSceneValidation& state = *validation;
    const std::vector<uint64_t>& list = state.section_chunks[SidecarGeometry - 1];
    const uint64_t allowance = scene_implicit_allowance[kind];
    auto stored_end = [&](const ViewportSidecarChunk& chunk, uint64_t& value) {
        const uint64_t implicit = chunk.end[0], logical = chunk.end[kind + 1];
        if (implicit > logical / allowance) return false;
        value = logical - implicit * allowance;
        return true;
    };
    // The first chunk whose stored end lies beyond the index (the ends never decrease).
    uint64_t first = 0, last = list.size();
    while (first < last) {
        const uint64_t middle = first + (last - first) / 2;
        uint64_t end = 0;
        if (!stored_end(state.chunks[list[middle]], end)) return;
        if (end <= index) {
            first = middle + 1;
        } else {
            last = middle;
        }
    }
    if (first >= list.size()) return;
    const ViewportSidecarChunk& chunk = state.chunks[list[first]];
    if (chunk.first_entry > high || chunk.entry_count > high - chunk.first_entry) return;
    low = chunk.first_entry;
    high = chunk.first_entry + chunk.entry_count;
}

bool ViewportScene::owning_geometry_stored(uint32_t kind, uint64_t index, ViewportGeometry& geometry_out,
                                           uint64_t& owner, uint64_t& logical, uint64_t after) const {
    const uint64_t stored_total = kind == SceneRingEnds    ? stored_ring_end_count
                                  : kind == SceneTriangles ? stored_triangle_count
                                                           : stored_edge_count;
    enum Probe { Before, Holds, Beyond, Unsound, Failed };
    ViewportRange range;
    uint64_t start = 0;
    auto probe = [&](uint64_t record) {
        uint32_t flags = 0;
        if (!mapped_record_range(record, kind, range, flags)) return Failed;
        const uint64_t allowance = uint64_t(flags >> 1) * scene_implicit_allowance[kind];
        if (range.first < allowance) return Unsound;
        start = range.first - allowance;
        const uint64_t stored_count = (flags & 1u) != 0 ? 0 : range.count;
        if (start > stored_total || stored_count > stored_total - start) return Unsound;
        if (index < start) return Before;
        return index - start < stored_count ? Holds : Beyond;
    };
    auto found = [&](uint64_t record) {
        uint32_t flags = 0;
        if (!mapped_record(record, geometry_out, flags)) return false;
        owner = record;
        logical = range.first + (index - start);
        return true;
    };
    uint64_t low = 0, high = mapped_geometry ? mapped_geometry_count : 0;
    // Entries read in order mostly belong to the record after the last owner, or one shortly after.
    if (after < high) {
        for (uint64_t record = after + 1; record < high && record <= after + 16; ++record) {
            const Probe answer = probe(record);
            if (answer == Failed) return false;
            if (answer == Holds) return found(record);
            if (answer != Beyond) break;
        }
    }
    narrow_to_owning_chunk(kind, index, low, high);
    while (low < high) {
        const uint64_t middle = low + (high - low) / 2;
        const Probe answer = probe(middle);
        if (answer == Failed) return false;
        if (answer == Unsound) break;
        if (answer == Holds) return found(middle);
        if (answer == Before) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    mark_failed();
    return false;
}

bool ViewportScene::validate_cells(const std::string& expected_top) const {
    const uint64_t n = cells.size();
    if (n == 0 || top_cell >= n || cells[top_cell].name != expected_top) return false;
    if (cell_grids.size() != n || cell_layers.size() != n) return false;
    const uint64_t totals[5] = {geometry_count(), placement_count(), labels.size(), ports.size(),
                                connections.size()};
    uint64_t running[5] = {0, 0, 0, 0, 0};
    for (uint64_t c = 0; c < n; ++c) {
        const ViewportCell& cell = cells[c];
        const ViewportRange* ranges[5] = {&cell.geometry_range, &cell.placement_range, &cell.label_range,
                                          &cell.port_range, &cell.connection_range};
        for (int k = 0; k < 5; ++k) {
            if (ranges[k]->first != running[k] || ranges[k]->count > totals[k] - running[k]) return false;
            running[k] += ranges[k]->count;
        }
        for (uint64_t i = 0; i < cell.label_range.count; ++i) {
            const ViewportLabel& label = labels[cell.label_range.first + i];
            if (label.cell != c || label.layer >= layers.size()) return false;
        }
        for (uint64_t i = 0; i < cell.port_range.count; ++i) {
            const ViewportPort& port = ports[cell.port_range.first + i];
            if (port.cell != c || port.kind > ViewportFiberPort) return false;
            for (double v : port.input_vector)
                if (!(std::fabs(v) <= 1.7976931348623157e308)) return false;
        }
    }
    for (int k = 0; k < 5; ++k)
        if (running[k] != totals[k]) return false;
    return true;
}

namespace {

// Fills `items` once with every element of a mapped kind read through `read`.
template <class T, class Read>
const std::vector<T>& scene_materialize(std::vector<T>& items, bool mapped, uint64_t count, Read read) {
    if (!mapped || !items.empty() || count == 0) return items;
    items.reserve(count);
    for (uint64_t i = 0; i < count; ++i) items.push_back(read(i));
    return items;
}

}  // namespace

const std::vector<IntVec2>& ViewportScene::materialize_coordinates() {
    return scene_materialize(coordinates, mapped_coordinates != nullptr, coordinate_count(),
                             [&](uint64_t i) { return coordinate(i); });
}

const std::vector<uint64_t>& ViewportScene::materialize_ring_ends() {
    return scene_materialize(ring_ends, mapped_ring_ends != nullptr, ring_end_count(),
                             [&](uint64_t i) { return ring_end(i); });
}

const std::vector<RealVec2>& ViewportScene::materialize_mesh_vertices() {
    return scene_materialize(mesh_vertices, mapped_mesh_vertices != nullptr, mesh_vertex_count(),
                             [&](uint64_t i) { return mesh_vertex(i); });
}

const std::vector<std::array<uint64_t, 3>>& ViewportScene::materialize_triangles() {
    return scene_materialize(triangles, mapped_triangles != nullptr, triangle_count(),
                             [&](uint64_t i) { return triangle(i); });
}

const std::vector<std::array<uint64_t, 2>>& ViewportScene::materialize_edges() {
    return scene_materialize(edges, mapped_edges != nullptr, edge_count(), [&](uint64_t i) { return edge(i); });
}

const std::vector<ViewportPlacement>& ViewportScene::materialize_placements() {
    return scene_materialize(placement_records, mapped_placements != nullptr, placement_count(),
                             [&](uint64_t i) { return placement(i); });
}

namespace {

// The corner numbers 0 (x0, y0), 1 (x1, y0), 2 (x1, y1), 3 (x0, y1) are adjacent along a side.
bool corners_adjacent(uint64_t a, uint64_t b) { return b == ((a + 1) & 3) || a == ((b + 1) & 3); }

}  // namespace

bool valid_rectangle_code(uint64_t code) {
    if (code >= (uint64_t(1) << 44)) return false;
    uint64_t outline[4], mesh[4];
    for (int k = 0; k < 4; ++k) {
        outline[k] = (code >> (2 * k)) & 3;
        mesh[k] = (code >> (8 + 2 * k)) & 3;
    }
    for (int a = 0; a < 4; ++a)
        for (int b = a + 1; b < 4; ++b)
            if (outline[a] == outline[b] || mesh[a] == mesh[b]) return false;
    for (int k = 0; k < 4; ++k)
        if (!corners_adjacent(outline[k], outline[(k + 1) & 3])) return false;
    // Triangles name mesh vertices; what counts is the corner of each vertex.
    unsigned sets[2] = {0, 0};
    for (int t = 0; t < 2; ++t) {
        for (int j = 0; j < 3; ++j) {
            const uint64_t corner = mesh[(code >> (16 + 6 * t + 2 * j)) & 3];
            if (sets[t] & (1u << corner)) return false;
            sets[t] |= 1u << corner;
        }
    }
    if (sets[0] == sets[1]) return false;
    const unsigned shared = sets[0] & sets[1];
    if (shared != 0b0101 && shared != 0b1010) return false;
    unsigned sides = 0;
    for (int k = 0; k < 4; ++k) {
        const uint64_t a = mesh[(code >> (28 + 4 * k)) & 3], b = mesh[(code >> (30 + 4 * k)) & 3];
        if (!corners_adjacent(a, b)) return false;
        // Side {a, a + 1} is numbered by its lower corner in the walk order (side {3, 0} is 3).
        const uint64_t side = ((a + 1) & 3) == b ? a : b;
        if (sides & (1u << side)) return false;
        sides |= 1u << side;
    }
    return true;
}

bool ViewportScene::placement_instance_origin(const ViewportPlacement& placement, uint32_t column, uint32_t row,
                                              uint64_t offset, IntVec2& out) const {
    if (placement.repetition_kind == 0) {
        if (column >= placement.columns || row >= placement.rows) {
            mark_failed();
            return false;
        }
        const double a = column, b = row;
        const double x = a * placement.column_step[0] + placement.lattice_origin[0] + b * placement.row_step[0];
        const double y = a * placement.column_step[1] + placement.lattice_origin[1] + b * placement.row_step[1];
        constexpr double limit = 9223372036854775808.0;
        if (!(std::fabs(x) <= limit) || !(std::fabs(y) <= limit)) {
            mark_failed();
            return false;
        }
        out = IntVec2{{round_to_int64(x), round_to_int64(y)}};
        return true;
    }
    if (placement.repetition_kind == 1) {
        if (offset >= placement.offsets_count || placement.offsets_first > UINT64_MAX - offset) {
            mark_failed();
            return false;
        }
        const IntVec2 d = repetition_offset(placement.offsets_first + offset);
        if (!sidecar_valid()) return false;
        int64_t x, y;
        if (__builtin_add_overflow(placement.origin[0], d[0], &x) ||
            __builtin_add_overflow(placement.origin[1], d[1], &y)) {
            mark_failed();
            return false;
        }
        out = IntVec2{{x, y}};
        return true;
    }
    mark_failed();
    return false;
}

namespace {

// floor and ceil of doubles into int64, saturating at the range ends.
int64_t floor_to_int64(double v) { return round_to_int64(std::floor(v)); }
int64_t ceil_to_int64(double v) { return round_to_int64(std::ceil(v)); }

// Merges the instance box of one placement into the parent's bounds; false on a failed origin.
bool merge_placement_bounds(const ViewportScene& scene, const ViewportPlacement& p, const ViewportCell& child,
                            ViewportCell& parent) {
    if (!child.bounds_valid || placement_instances(p) == 0) return true;
    const RealBox local{{{double(child.bounds.min[0]), double(child.bounds.min[1])}},
                        {{double(child.bounds.max[0]), double(child.bounds.max[1])}}};
    const RealBox b = transform_box(local, placement_linear_transform(p));
    double lo[2] = {0.0, 0.0}, hi[2] = {0.0, 0.0};
    if (p.repetition_kind == 1) {
        for (uint64_t k = 0; k < p.offsets_count; ++k) {
            IntVec2 o;
            if (!scene.placement_instance_origin(p, 0, 0, k, o)) return false;
            for (int a = 0; a < 2; ++a) {
                if (k == 0 || double(o[a]) < lo[a]) lo[a] = double(o[a]);
                if (k == 0 || double(o[a]) > hi[a]) hi[a] = double(o[a]);
            }
        }
    } else {
        const double columns[2] = {0.0, double(p.columns - 1)}, rows[2] = {0.0, double(p.rows - 1)};
        bool first = true;
        for (double r : rows)
            for (double c : columns) {
                const double o[2] = {
                    double(round_to_int64(p.lattice_origin[0] + c * p.column_step[0] + r * p.row_step[0])),
                    double(round_to_int64(p.lattice_origin[1] + c * p.column_step[1] + r * p.row_step[1]))};
                for (int a = 0; a < 2; ++a) {
                    if (first || o[a] < lo[a]) lo[a] = o[a];
                    if (first || o[a] > hi[a]) hi[a] = o[a];
                }
                first = false;
            }
    }
    const ViewportBox box{{floor_to_int64(lo[0] + b.min[0]), floor_to_int64(lo[1] + b.min[1])},
                          {ceil_to_int64(b.max[0] + hi[0]), ceil_to_int64(b.max[1] + hi[1])}};
    if (parent.bounds_valid) {
        parent.bounds.unite(box);
    } else {
        parent.bounds = box;
        parent.bounds_valid = true;
    }
    return true;
}

}  // namespace

bool ViewportScene::compute_cell_bounds(uint64_t cell, std::vector<uint8_t>& state, std::vector<uint64_t>& height) {
    if (cell >= cells.size()) return false;
    if (state[cell] == 2) return true;
    if (state[cell] == 1) return false;
    // Depth first with an explicit stack: a frame is a cell, its next placement and whether that
    // placement's child has just been visited.
    struct Frame {
        uint64_t cell;
        uint64_t next;
        bool child_done;
    };
    std::vector<Frame> stack{{cell, 0, false}};
    state[cell] = 1;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const ViewportRange range = cells[frame.cell].placement_range;
        if (frame.next == range.count) {
            state[frame.cell] = 2;
            stack.pop_back();
            continue;
        }
        const ViewportPlacement p = placement(range.first + frame.next);
        const uint64_t child = p.child_cell;
        if (child >= cells.size()) return false;
        if (!frame.child_done) {
            if (state[child] == 1) return false;
            if (state[child] == 0) {
                frame.child_done = true;
                state[child] = 1;
                stack.push_back({child, 0, false});
                continue;
            }
        }
        frame.child_done = false;
        ++frame.next;
        height[frame.cell] = std::max(height[frame.cell], height[child] + 1);
        if (!merge_placement_bounds(*this, p, cells[child], cells[frame.cell])) return false;
    }
    return true;
}

ViewportGridSize viewport_grid_size(uint64_t count, const ViewportBox& box) {
    const uint64_t buckets =
        std::clamp<uint64_t>(count / viewport_grid_records_per_bucket + (count % viewport_grid_records_per_bucket != 0),
                             1, viewport_grid_max_buckets);
    const __int128 width_exact = __int128(box.max[0]) - box.min[0], height_exact = __int128(box.max[1]) - box.min[1];
    const __float128 width = width_exact > 1 ? __float128(width_exact) : __float128(1);
    const __float128 height = height_exact > 1 ? __float128(height_exact) : __float128(1);
    const __float128 root = ceilq(sqrtq(__float128(buckets) * width / height));
    // Columns beyond the bucket limit never survive the trimming below.
    uint64_t columns = root >= __float128(viewport_grid_max_buckets) ? viewport_grid_max_buckets * 2 : uint64_t(root);
    columns = std::max<uint64_t>(columns, 1);
    uint64_t rows = std::max<uint64_t>(buckets / columns + (buckets % columns != 0), 1);
    // Trims the larger side one step at a time until the grid fits; each run of steps on one side
    // is taken at once.
    while (columns * rows > viewport_grid_max_buckets) {
        if (columns < rows)
            rows = std::max(viewport_grid_max_buckets / columns, columns);
        else
            columns = std::max(viewport_grid_max_buckets / rows, rows - 1);
        if (columns == 0) columns = 1;
    }
    return {uint32_t(columns), uint32_t(rows)};
}

uint32_t grid_bin_index(int64_t v, int64_t lo, int64_t hi, uint32_t count) {
    if (count == 0) return 0;
    // Integer form where the quotient count * (v - lo) / (hi - lo) is not a whole number: it is
    // then at least 2^-64 away from every integer, while the two binary128 roundings move it by
    // less than 2^-79, so both truncate alike. Whole quotients take the binary128 form.
    if (hi > lo) {
        const __int128 n = __int128(v) - lo, d = __int128(hi) - lo;
        if (n <= 0) return 0;
        if (n >= d) return count - 1;
        const __int128 scaled = __int128(count) * n;
        if (scaled % d != 0) {
            const __int128 q = scaled / d;
            return q >= __int128(count - 1) ? count - 1 : uint32_t(q);
        }
    }
    const __float128 extent = __float128(__int128(hi) - lo);
    const __float128 t = __float128(__int128(v) - lo) / extent;
    if (!(t > 0)) return 0;
    if (t >= 1) return count - 1;
    const __float128 scaled = __float128(count) * t;
    return scaled >= __float128(count - 1) ? count - 1 : uint32_t(scaled);
}

std::pair<uint32_t, uint32_t> viewport_grid_span(int64_t v0, int64_t v1, int64_t low, int64_t high, uint32_t cells) {
    if (cells < 2 || low >= high) return {0, 0};
    return {grid_bin_index(v0, low, high, cells), grid_bin_index(v1, low, high, cells)};
}

void ViewportScene::build_cell_grids() {
    cell_grids.clear();
    grid_bucket_heads.clear();
    grid_nodes.clear();
    cell_grids.reserve(cells.size());
    for (const ViewportCell& cell : cells) {
        const uint64_t n = cell.geometry_range.count;
        ViewportCellGridBuilder grid(n, cell.bounds, grid_bucket_heads.size(), grid_nodes.size());
        for (uint64_t k = 0; k < n; ++k) {
            const uint64_t i = cell.geometry_range.first + k;
            grid.add(i, geometry(i).bounds, [&](uint64_t record, int64_t next) {
                grid_nodes.push_back({record, next});
                return true;
            });
        }
        grid_bucket_heads.insert(grid_bucket_heads.end(), grid.heads().begin(), grid.heads().end());
        cell_grids.push_back(grid.grid());
    }
}

void ViewportScene::assign_geometry_slots() {
    uint64_t budget = viewport_slot_budget, slot = 0;
    for (ViewportCell& cell : cells) {
        cell.geometry_slot = -1;
        const uint64_t n = cell.geometry_range.count;
        if (n < 1 || n > viewport_slot_max_records) continue;
        uint64_t t = 0, e = 0, runs = 0;
        uint64_t last_layer = 0;
        for (uint64_t k = 0; k < n; ++k) {
            const ViewportGeometry g = geometry(cell.geometry_range.first + k);
            t = saturating_sum(t, g.triangle_range.count);
            e = saturating_sum(e, g.edge_range.count);
            if (k == 0 || g.layer != last_layer) ++runs;
            last_layer = g.layer;
        }
        if (t > viewport_slot_max_triangles) continue;
        // Every term is bounded by now except the edges, which saturate before they overflow.
        const uint64_t mesh = saturating_sum(saturating_product(60, t), saturating_product(40, e));
        if (mesh > viewport_slot_max_mesh_bytes) continue;
        const uint64_t size = 68 + 16 * runs + mesh;
        if (size > budget) continue;
        cell.geometry_slot = int64_t(slot++);
        budget -= size;
    }
}

void ViewportScene::build_cell_layers() {
    cell_layers.assign(cells.size(), {});
    for (uint64_t c = 0; c < cells.size(); ++c) {
        std::vector<uint64_t>& list = cell_layers[c];
        const ViewportRange range = cells[c].geometry_range;
        for (uint64_t k = 0; k < range.count; ++k) {
            const uint64_t layer = geometry(range.first + k).layer;
            if (std::find(list.begin(), list.end(), layer) == list.end()) list.push_back(layer);
        }
        // Ascending, as the sidecar index stores the lists: a cell's dominant layer (the first
        // visible entry) must not depend on whether its scene is held in memory or mapped.
        std::sort(list.begin(), list.end());
    }
}

namespace {

template <class T>
uint64_t capacity_bytes(const std::vector<T>& items) {
    return uint64_t(items.capacity()) * sizeof(T);
}

}  // namespace

uint64_t ViewportScene::retained_geometry_bytes() const {
    uint64_t total = capacity_bytes(geometry_records) + capacity_bytes(coordinates) + capacity_bytes(ring_ends) +
                     capacity_bytes(mesh_vertices) + capacity_bytes(triangles) + capacity_bytes(edges) +
                     capacity_bytes(grid_bucket_heads) + capacity_bytes(grid_nodes);
    if (!validation) total += capacity_bytes(cell_grids);
    return total;
}

uint64_t ViewportScene::mapped_geometry_bytes() const {
    if (!mapped_geometry) return 0;
    return sidecar_geometry_record_size * mapped_geometry_count +
           sidecar_entry_size(SidecarCoordinates, 0) * stored_coordinate_count +
           sidecar_entry_size(SidecarRingEnds, 0) * stored_ring_end_count +
           sidecar_entry_size(SidecarMeshVertices, 0) * stored_mesh_vertex_count +
           sidecar_entry_size(SidecarTriangles, 0) * stored_triangle_count +
           sidecar_entry_size(SidecarEdges, 0) * stored_edge_count +
           sidecar_entry_size(SidecarGrid, 1) * mapped_grid_bucket_count +
           sidecar_entry_size(SidecarGrid, 2) * mapped_grid_node_count;
}

uint64_t ViewportScene::mapped_placement_bytes() const {
    if (!mapped_placements) return 0;
    return sidecar_placement_record_size * mapped_placement_count +
           sidecar_entry_size(SidecarRepetitionOffsets, 0) * mapped_repetition_offset_count;
}

uint64_t ViewportScene::retained_placement_bytes() const {
    return capacity_bytes(placement_records) + capacity_bytes(repetition_offsets);
}

uint64_t ViewportScene::direct_field_width() const { return direct_field ? direct_field->width : 0; }
uint64_t ViewportScene::direct_field_height() const { return direct_field ? direct_field->height : 0; }
uint64_t ViewportScene::direct_field_plane_count() const {
    return direct_field ? direct_field->plane_layers.size() : 0;
}
uint64_t ViewportScene::mapped_direct_field_bytes() const {
    if (!direct_field || !direct_field->mapped_cells) return 0;
    return uint64_t(direct_field->width) * direct_field->height * 4 * direct_field->plane_layers.size();
}
uint64_t ViewportScene::retained_direct_field_bytes() const {
    return direct_field ? capacity_bytes(direct_field->cells) : 0;
}

}  // namespace velt
