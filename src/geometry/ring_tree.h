#pragma once
// Ring nesting tree of a set of non-overlapping polygons (outer rings, holes, islands), and the
// side walls between two loops of points (the solids built from trees: solid/ring_loft.h).

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "geometry/polygon.h"
#include "geometry/polygon_triangulation.h"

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

    void sort_children();
    void compute_signature();
    void insert(RingTree node);

  private:
    void triangulate_into(std::vector<Triangulation>& out) const;
};

// Convex ring: all nonzero turns of one sign (rings of at most 2 points are not convex).
bool is_convex(const Ring& ring);

// True when every point of `ring` lies inside `container`.
bool all_inside(const Ring& ring, const Ring& container);
// The mean of a ring's points, the key that orders loops of equal rank.
std::array<int64_t, 2> mean_key(const Ring& ring);

// Side wall between a bottom loop p and a top loop q (indices into the solid's vertices); empty
// when the region between them cannot be triangulated.
std::vector<std::array<uint64_t, 3>> side_wall_triangles(const std::vector<uint64_t>& p,
                                                         const std::vector<uint64_t>& q,
                                                         const std::vector<std::array<int64_t, 3>>& vertices,
                                                         bool mirrored);

}  // namespace velt
