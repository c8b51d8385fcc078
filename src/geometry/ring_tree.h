#pragma once
// Ring nesting tree of a set of non-overlapping polygons (outer rings, holes, islands) and the
// loft of two such trees into closed triangle meshes with angled or vertical side walls.

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "geometry/polygon.h"
#include "geometry/polygon_triangulation.h"
#include "solid/structure3d.h"

namespace velt {

class RingTree {
  public:
    Ring points;                    // empty in the root
    std::list<RingTree> children;   // root: outer rings; outer ring: holes; hole: islands
    std::vector<int32_t> signature;  // topology of the subtree

    RingTree() = default;
    // The tree of the polygons' rings, ordered, with signatures. Exteriors that are not
    // counter-clockwise leave their polygon out; holes of zero area are left out.
    explicit RingTree(const std::vector<Polygon>& polygons);

    // One conforming triangulation per outer ring (with its holes), in tree order.
    std::shared_ptr<std::vector<Triangulation>> triangulate() const;

    // Appends one Extruded per outer ring (islands inside its holes first), each face snapped to
    // the configured grid.
    void walk(const std::array<int64_t, 2>& limits, const std::array<int64_t, 2>& dilations, int32_t axis,
              const std::shared_ptr<Medium>& medium, std::vector<std::shared_ptr<Structure3D>>& out) const;

    void sort_children();
    void compute_signature();
    void insert(RingTree node);

  private:
    void triangulate_into(std::vector<Triangulation>& out) const;
};

// Convex ring: all nonzero turns of one sign (rings of at most 2 points are not convex).
bool is_convex(const Ring& ring);

// Joins the outer rings of the bottom and top trees pairwise into closed polyhedra of the given
// medium; d is the top outline's offset minus the bottom's. Empty when z_bottom equals z_top or
// the trees do not match.
std::vector<std::shared_ptr<Polyhedron>> loft_ring_trees(const RingTree& bottom, const RingTree& top,
                                                         const std::vector<Triangulation>& bottom_triangulations,
                                                         const std::vector<Triangulation>& top_triangulations,
                                                         int64_t z_bottom, int64_t z_top, int64_t d,
                                                         const std::shared_ptr<Medium>& medium = nullptr);

// Side wall between a bottom loop p and a top loop q (indices into the solid's vertices); empty
// when the region between them cannot be triangulated.
std::vector<std::array<uint64_t, 3>> side_wall_triangles(const std::vector<uint64_t>& p,
                                                         const std::vector<uint64_t>& q,
                                                         const std::vector<std::array<int64_t, 3>>& vertices,
                                                         bool mirrored);

}  // namespace velt
