#pragma once
// Solids built from ring nesting trees: extrusions of their faces and lofts of two trees into
// closed triangle meshes with angled or vertical side walls.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "geometry/polygon_triangulation.h"
#include "geometry/ring_tree.h"
#include "solid/structure3d.h"

namespace velt {

// Appends one Extruded per outer ring of the tree (islands inside its holes first), each face
// snapped to the configured grid.
void extrude_ring_tree(const RingTree& tree, const std::array<int64_t, 2>& limits,
                       const std::array<int64_t, 2>& dilations, int32_t axis,
                       const std::shared_ptr<Medium>& medium, std::vector<std::shared_ptr<Structure3D>>& out);

// Joins the outer rings of the bottom and top trees pairwise into closed polyhedra of the given
// medium; d is the top outline's offset minus the bottom's. Empty when z_bottom equals z_top or
// the trees do not match.
std::vector<std::shared_ptr<Polyhedron>> loft_ring_trees(const RingTree& bottom, const RingTree& top,
                                                         const std::vector<Triangulation>& bottom_triangulations,
                                                         const std::vector<Triangulation>& top_triangulations,
                                                         int64_t z_bottom, int64_t z_top, int64_t d,
                                                         const std::shared_ptr<Medium>& medium = nullptr);

}  // namespace velt
