#pragma once
// Pieces of the extrusion of polygons into solids with angled sidewalls: the stack of lofted
// slabs that are merged into one mesh per column of rings.
#include <cstdint>
#include <memory>
#include <vector>

#include "geometry/polygon_triangulation.h"
#include "solid/structure3d.h"

namespace velt {

// One lofted piece of a slab and the layout of its mesh: its vertices start with the points of
// the lower triangulation; its triangles start with the lower cap, then the upper cap, then the
// walls.
struct SlabPiece {
    std::shared_ptr<Polyhedron> piece;
    uint64_t lower_points = 0;            // points of the lower triangulation
    uint64_t lower_cap = 0;               // triangles of the lower cap
    uint64_t caps = 0;                    // triangles of both caps
};

// Consecutive accepted slabs, bottom up, one piece per ring set each, and the upper
// triangulations of the last slab taken (the next slab continues the stack only when it starts
// on that very object).
struct SlabStack {
    std::vector<std::vector<SlabPiece>> slabs;
    std::shared_ptr<const std::vector<Triangulation>> last_upper;
};

// Appends the stack's solids to `out` and empties it: one mesh per ring set with the inner caps
// dropped when every merged mesh is closed, else every piece as it is, slab by slab.
void merge_slab_stack(SlabStack& stack, std::vector<std::shared_ptr<Structure3D>>& out);

}  // namespace velt
