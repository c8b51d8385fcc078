#pragma once
// Triangles, edges and mesh vertices of one geometry record for the raster. A file-backed scene's
// explicit geometry is read straight from the mapped mesh sections, with the chunks it touches
// validated once and remembered, instead of one owner search per read through the accessors.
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
    // Forgets the current geometry and every remembered chunk.
    void clear();

  private:
    struct CachedRange {
        uint64_t first = 0;
        uint64_t end = 0;  // exclusive; empty when equal to `first`
    };

    bool refuse();

    const ViewportScene& scene;
    ViewportGeometry current;
    bool direct = false;         // reading the mapped sections
    uint64_t triangle_shift = 0; // logical minus stored index: 2 per implicit record before
    uint64_t entry_shift = 0;    // the same for mesh vertices and edges: 4 per implicit record
    std::array<std::array<CachedRange, 2>, 16> cached{};
    std::array<uint8_t, 16> next_slot{};
};

}  // namespace velt
