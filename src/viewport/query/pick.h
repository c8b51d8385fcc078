#pragma once
// Hit testing: the geometry record drawn on top at a world position, found by walking the
// hierarchy in the reverse of the viewer's drawing order.
#include <cstdint>
#include <vector>

#include "geometry/vector.h"
#include "viewport/query/visibility.h"
#include "viewport/scene/viewport_scene.h"

namespace velt {

struct ViewportPickResult {
    uint64_t cell = 0;
    uint64_t geometry = 0;
    uint64_t layer = 0;
    uint64_t depth = 0;
    RealBox aabb{};  // world box of the record, user units
    std::vector<uint64_t> placement_path;
    std::vector<uint64_t> repetition_path;
};

// Orientation of p against the directed segment a -> b (-1, 0 or 1), evaluated from the
// lexicographically smaller end so that the two triangles of a shared edge get opposite signs.
int pick_orientation(const RealVec2& p, const RealVec2& a, const RealVec2& b);

}  // namespace velt
