#pragma once
// What the raster reads of a scene: grid list nodes, the layer and bounds of geometry records, and
// the triangles, edges and mesh vertices of one record. A file-backed scene's tables are read
// straight from the mapping, with the chunks they touch validated once and remembered, instead of
// a chunk look-up (and, for the mesh, an owner search) per read through the accessors.
#include <array>
#include <cstdint>

#include "viewport/scene/viewport_scene.h"

namespace velt {

class RasterMeshCursor {
  public:
    explicit RasterMeshCursor(const ViewportScene& scene_) : scene(scene_) {}

    // Aims the cursor at record `index` (read as `geometry`). False, with the scene marked failed,
    // when a file-backed explicit record cannot be read directly: the record is missing or
    // implicit, or its ranges do not lie inside the stored mesh sections.
    bool begin(uint64_t index, const ViewportGeometry& geometry);
    // Entry `logical` (logical numbering) of the current geometry. False when the read fails; the
    // scene is then marked failed.
    bool triangle(uint64_t logical, std::array<uint64_t, 3>& out);
    bool edge(uint64_t logical, std::array<uint64_t, 2>& out);
    // Refuses a vertex outside the current geometry's mesh vertex range.
    bool vertex(uint64_t logical, RealVec2& out);
    // Whether stored entry `stored` of section `section` lies in a validated chunk; on a miss the
    // chunk holding it is validated and remembered in the older of the section's two slots.
    bool ensure_chunk(uint32_t section, uint64_t stored);
    // Grid list node `node`, as `ViewportScene::grid_list_node` gives it. False when the scene failed.
    bool grid_node(uint64_t node, ViewportGridNode& out);
    // The layer and bounds of geometry record `index`, as `ViewportScene::geometry` gives them,
    // without decoding the rest of the record. False when the scene failed.
    bool record_head(uint64_t index, uint64_t& layer, ViewportBox& bounds);
    // Starts loading the part of a file-backed record that `record_head` reads.
    void prefetch_head(uint64_t index) const;
    // Forgets the current geometry and every remembered chunk.
    void clear();

  private:
    struct CachedRange {
        uint64_t first = 0;
        uint64_t end = 0;  // exclusive; empty when equal to `first`
    };

    bool refuse();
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
