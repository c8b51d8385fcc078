#pragma once
// What the raster and the query walk read of a scene: grid list nodes, geometry records (whole or
// their layer and bounds), and the triangles, edges and mesh vertices of one record, one by one or
// as runs. A file-backed scene's tables are read straight from the mapping, with the chunks they
// touch validated once and remembered, instead of a chunk look-up (and, for the mesh, an owner
// search) per read through the accessors; an implicit rectangle's entries are derived from it.
#include <array>
#include <cstdint>

#include "viewport/scene/viewport_scene.h"

namespace velt {

class SceneCursor {
  public:
    explicit SceneCursor(const ViewportScene& scene_) : scene(scene_) {}

    // Aims the cursor at record `index` (read as `geometry`). False, with the scene marked failed,
    // when a file-backed explicit record cannot be read directly: the record is missing or
    // implicit, or its ranges do not lie inside the stored mesh sections.
    bool begin(uint64_t index, const ViewportGeometry& geometry);
    // Entry `logical` (logical numbering) of the current geometry. False when the read fails; the
    // scene is then marked failed.
    bool triangle(uint64_t logical, std::array<uint64_t, 3>& out);
    bool edge(uint64_t logical, std::array<uint64_t, 2>& out);
    // Refuses a vertex outside the current geometry's mesh vertex range (a mapped scene's).
    bool vertex(uint64_t logical, RealVec2& out);
    // Entries [first, first + count) (logical numbering) of the current geometry into `out`, as the
    // accessors give them. False when the read fails (a range outside the geometry's among them);
    // the scene is then marked failed.
    bool vertices(uint64_t first, uint64_t count, RealVec2* out);
    bool triangles(uint64_t first, uint64_t count, std::array<uint64_t, 3>* out);
    bool edges(uint64_t first, uint64_t count, std::array<uint64_t, 2>* out);
    // Whether stored entry `stored` of section `section` lies in a validated chunk; on a miss the
    // chunk holding it is validated and remembered in the older of the section's two slots.
    bool ensure_chunk(uint32_t section, uint64_t stored);
    // Grid list node `node`, as `ViewportScene::grid_list_node` gives it. False when the scene failed.
    bool grid_node(uint64_t node, ViewportGridNode& out);
    // The layer and bounds of geometry record `index`, as `ViewportScene::geometry` gives them,
    // without decoding the rest of the record. False when the scene failed.
    bool record_head(uint64_t index, uint64_t& layer, ViewportBox& bounds);
    // Geometry record `index` whole, as `ViewportScene::geometry` gives it. False when the scene failed.
    bool record(uint64_t index, ViewportGeometry& out);
    // Starts loading the part of a record that `record_head` reads (mapped or in memory).
    void prefetch_head(uint64_t index) const;
    // Forgets the current geometry and every remembered chunk.
    void clear();

  private:
    struct CachedRange {
        uint64_t first = 0;
        uint64_t end = 0;  // exclusive; empty when equal to `first`
    };

    bool refuse();
    // Like ensure_chunk; `end` is then the end of the checked range that holds `stored`.
    bool checked_until(uint32_t section, uint64_t stored, uint64_t& end);
    // The run reads: in place from a mapped section (`base`, entries of `size` bytes, stored
    // numbering `shift` below the logical one), derived from an implicit rectangle, or through the
    // scene's runs and accessors.
    template <class T, class Load, class Derive, class Run, class Single>
    bool run(const ViewportRange& range, uint32_t section, const uint8_t* base, uint64_t size, uint64_t shift,
             uint64_t derived, uint64_t first, uint64_t count, T* out, Load load, Derive derive, Run scene_run,
             Single single);
    // Whether `entry` lies in one of two remembered ranges; `remember` replaces the older one.
    static bool remembered(const std::array<CachedRange, 2>& ranges, uint64_t entry);
    static void remember(std::array<CachedRange, 2>& ranges, uint8_t& slot, CachedRange range);
    // Whether mapped entry `entry` of table `table` of `section` lies in a checked chunk: one of
    // `ranges`, or the one `ViewportScene::validate_chunk` checks now, which replaces the older of
    // them. The section's chunk list numbers the table's entries from `numbered_from`.
    bool checked_entry(uint32_t section, uint32_t table, uint64_t entry, uint64_t numbered_from,
                       std::array<CachedRange, 2>& ranges, uint8_t& slot);
    // Keeps the mapped grid nodes past `node` on their way into the cache.
    void prefetch_nodes_after(uint64_t node);
    // The checked range of the chunk of `section` (table `table`, entries numbered as the chunk
    // list numbers them) that holds `entry`; empty when the list does not tell.
    CachedRange chunk_range(uint32_t section, uint32_t table, uint64_t entry) const;

    const ViewportScene& scene;
    ViewportGeometry current;
    bool direct = false;         // reading the mapped sections
    bool implicit = false;       // a mapped implicit rectangle: its entries are derived
    uint64_t triangle_shift = 0; // logical minus stored index: 2 per implicit record before
    uint64_t entry_shift = 0;    // the same for mesh vertices and edges: 4 per implicit record
    std::array<std::array<CachedRange, 2>, 16> cached{};
    std::array<uint8_t, 16> next_slot{};
    // Grid list nodes, by node index (the chunk list counts them after the bucket heads).
    std::array<CachedRange, 2> node_ranges{};
    uint8_t next_node_slot = 0;
    // Mapped grid nodes already asked for ahead of the reads: [first, end).
    uint64_t nodes_ahead_first = 0, nodes_ahead_end = 0;
};

}  // namespace velt
