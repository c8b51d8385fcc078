/*
 * Builds 3D pieces from nested rings, either as closed polyhedra between two outlines or as
 * extruded polygons. In a tree, the root's children are outer rings, their children are holes, and
 * a hole's children are new outer rings, so recursion moves two levels at a time. Lofting walks
 * the bottom and top trees in step and takes one triangulation from each list per outer ring, so
 * the lists must follow the same depth-first order. A mismatch anywhere discards the whole loft.
 * Extrusion needs one tree and leaves the faces to the Extruded objects.
 */
#include "solid/ring_loft.h"

#include <algorithm>

#include "core/config.h"
#include "geometry/primitives.h"

namespace velt {

namespace {

// Walls are built between loops of equal index, so both sides need the same order. The loop with
// the largest bounding-box side becomes index 0, the outer boundary; on a tie the earlier one
// wins. Holes follow, sorted by mean_key.
void order_boundary_loops(std::vector<std::vector<uint64_t>>& loops,
                          const std::vector<std::array<int64_t, 3>>& vertices) {
    if (loops.size() < 2) return;
    auto ring_of = [&](const std::vector<uint64_t>& loop) {
        Ring ring;
        for (uint64_t i : loop) ring.push_back(IntVec2{{vertices[i][0], vertices[i][1]}});
        return ring;
    };
    size_t best = 0;
    int64_t best_size = -1;
    for (size_t i = 0; i < loops.size(); ++i) {
        const IntBox box = bounds_of_points(ring_of(loops[i]));
        const int64_t size = std::max(box.max[0] - box.min[0], box.max[1] - box.min[1]);
        if (size > best_size) {
            best_size = size;
            best = i;
        }
    }
    std::swap(loops[0], loops[best]);
    // With a single hole there is nothing to sort, so the ring copies made in the comparator are
    // avoided.
    if (loops.size() > 2)
        std::sort(loops.begin() + 1, loops.end(), [&](const auto& a, const auto& b) {
            return mean_key(ring_of(a)) < mean_key(ring_of(b));
        });
}

Ring loop_ring(const std::vector<uint64_t>& loop, const std::vector<std::array<int64_t, 3>>& vertices) {
    Ring ring;
    ring.reserve(loop.size());
    for (uint64_t i : loop) ring.push_back(IntVec2{{vertices[i][0], vertices[i][1]}});
    return ring;
}

// May leave the solid half filled when it returns false, so the caller must drop it then.
bool solid_of(const Triangulation& ta, const Triangulation& tb, int64_t z_bottom, int64_t z_top, int64_t d,
              Polyhedron& solid) {
    if (ta.vertices.empty()) return false;
    // Top vertices are appended after the bottom ones, so a top index is its own index plus na.
    // With na = 8, bottom vertex 3 lies under vertex 11 in the straight case.
    const uint64_t na = ta.vertices.size();
    for (const IntVec2& v : ta.vertices) solid.vertices.push_back({v[0], v[1], z_bottom});
    // With no offset the top repeats the bottom outline, and tb is not used at all.
    if (d == 0) {
        for (const IntVec2& v : ta.vertices) solid.vertices.push_back({v[0], v[1], z_top});
        // The bottom cap, then the top cap: stacked slabs are merged by dropping inner caps.
        for (const auto& t : ta.triangles) solid.triangles.push_back({t[2], t[1], t[0]});
        for (const auto& t : ta.triangles) solid.triangles.push_back({t[0] + na, t[1] + na, t[2] + na});
        for (const auto& loop : ta.boundaries)
            for (size_t k = 0; k < loop.size(); ++k) {
                // Starts with the edge from the last vertex to the first, which closes the loop.
                // For na = 8, prev = 0 and cur = 1 the wall is (9, 8, 0) and (0, 1, 9); they cross
                // the shared diagonal in opposite directions, so the winding is consistent.
                const uint64_t cur = loop[k], prev = loop[k == 0 ? loop.size() - 1 : k - 1];
                solid.triangles.push_back({cur + na, prev + na, prev});
                solid.triangles.push_back({prev, cur, cur + na});
            }
        return true;
    }
    if (ta.boundaries.size() != tb.boundaries.size()) return false;
    for (const IntVec2& v : tb.vertices) solid.vertices.push_back({v[0], v[1], z_top});
    for (const auto& t : ta.triangles) solid.triangles.push_back({t[2], t[1], t[0]});
    for (const auto& t : tb.triangles) solid.triangles.push_back({t[0] + na, t[1] + na, t[2] + na});
    // Copies, because the loops are about to be reordered and the top ones shifted by na to index
    // the combined vertex list.
    std::vector<std::vector<uint64_t>> la = ta.boundaries, lb = tb.boundaries;
    for (auto& loop : lb)
        for (uint64_t& i : loop) i += na;
    order_boundary_loops(la, solid.vertices);
    order_boundary_loops(lb, solid.vertices);
    for (size_t i = 0; i < la.size(); ++i) {
        // A positive d grows the outer ring towards the top and shrinks the holes, so the bottom
        // lies inside for the outer ring and the top lies inside for a hole. A negative d swaps
        // both. Loops not nested this way fail the loft.
        const bool bottom_inside = (i == 0 && d > 0) || (i > 0 && d < 0);
        const Ring ra = loop_ring(la[i], solid.vertices), rb = loop_ring(lb[i], solid.vertices);
        if (bottom_inside ? !all_inside(ra, rb) : !all_inside(rb, ra)) return false;
        const auto wall = side_wall_triangles(la[i], lb[i], solid.vertices, d > 0);
        if (wall.empty()) return false;
        solid.triangles.insert(solid.triangles.end(), wall.begin(), wall.end());
    }
    return true;
}

// Shared by the whole recursion, so the cursors keep advancing across levels. It holds references
// to the caller's arguments and must not outlive them.
struct LoftState {
    const std::vector<Triangulation>& bottom;
    const std::vector<Triangulation>& top;
    size_t bottom_cursor = 0, top_cursor = 0;
    int64_t z_bottom, z_top, d;
    const std::shared_ptr<Medium>& medium;
    std::vector<std::shared_ptr<Polyhedron>> result;
};

// Takes triangulations in depth-first order: an outer ring A with an island B in its hole,
// followed by a sibling C, uses them as A, B, C.
bool loft_ring_level(const RingTree& a, const RingTree& b, LoftState& state) {
    auto ai = a.children.begin();
    auto bi = b.children.begin();
    for (;; ++ai, ++bi) {
        // Succeeds only if both sides run out together; a surplus ring on either side fails.
        if (ai == a.children.end()) return bi == b.children.end();
        if (bi == b.children.end()) return false;
        if (state.bottom_cursor >= state.bottom.size() || state.top_cursor >= state.top.size()) return false;
        const Triangulation& ta = state.bottom[state.bottom_cursor++];
        const Triangulation& tb = state.top[state.top_cursor++];
        auto solid = std::make_shared<Polyhedron>();
        solid->medium = state.medium;
        // A piece that does not close (rings that touch themselves, for one) fails the loft.
        if (!solid_of(ta, tb, state.z_bottom, state.z_top, state.d, *solid) || !solid->is_closed()) return false;
        state.result.push_back(std::move(solid));
        if (ai->children.size() != bi->children.size()) return false;
        auto ha = ai->children.begin();
        // Holes without islands need no visit. If just one of the two has islands, the recursion
        // is entered and fails on the unequal counts.
        for (auto hb = bi->children.begin(); hb != bi->children.end(); ++ha, ++hb)
            if ((!ha->children.empty() || !hb->children.empty()) && !loft_ring_level(*ha, *hb, state)) return false;
    }
}

}  // namespace

std::vector<std::shared_ptr<Polyhedron>> loft_ring_trees(const RingTree& bottom, const RingTree& top,
                                                         const std::vector<Triangulation>& bottom_triangulations,
                                                         const std::vector<Triangulation>& top_triangulations,
                                                         int64_t z_bottom, int64_t z_top, int64_t d,
                                                         const std::shared_ptr<Medium>& medium) {
    // Equal heights would enclose no volume. An empty result also stands for failure, so callers
    // cannot tell the two apart.
    if (z_bottom == z_top) return {};
    LoftState state{bottom_triangulations, top_triangulations, 0, 0, z_bottom, z_top, d, medium, {}};
    // Leftover triangulations mean that the lists and the trees describe different shapes, so the
    // pieces built so far are dropped.
    if (!loft_ring_level(bottom, top, state) || state.bottom_cursor != bottom_triangulations.size() ||
        state.top_cursor != top_triangulations.size())
        return {};
    // A member is not moved implicitly on return, so without std::move the vector would be copied.
    return std::move(state.result);
}

namespace {

// Snaps a ring to the grid, drops repeated points and a last point equal to the first.
Ring snapped_ring(const Ring& ring, int64_t grid) {
    Ring out;
    out.reserve(ring.size());
    for (const IntVec2& p : ring) {
        IntVec2 q{snap_to_step(p[0], grid), snap_to_step(p[1], grid)};
        // Compared after snapping, since distinct points can land on the same grid position.
        if (out.empty() || out.back() != q) out.push_back(q);
    }
    // One removal is enough: neighbours already differ, so the new last point cannot equal the
    // first. The size test keeps a ring that collapsed to one point.
    if (out.size() > 1 && out.back() == out.front()) out.pop_back();
    return out;
}

}  // namespace

void extrude_ring_tree(const RingTree& tree, const std::array<int64_t, 2>& limits,
                       const std::array<int64_t, 2>& dilations, int32_t axis,
                       const std::shared_ptr<Medium>& medium, std::vector<std::shared_ptr<Structure3D>>& out) {
    const int64_t configured_grid = config.grid;
    // A grid that is zero or negative falls back to a step of 1, so snapping does not get a
    // useless step.
    int64_t grid = configured_grid > 0 ? configured_grid : 1;
    for (const RingTree& outer : tree.children) {
        // The hole serves as the root of the next call, so islands inside it become separate
        // solids. They are added to out before the ring that surrounds them.
        for (const RingTree& hole : outer.children) extrude_ring_tree(hole, limits, dilations, axis, medium, out);
        auto face = std::make_shared<Polygon>();
        face->vertices = snapped_ring(outer.points, grid);
        for (const RingTree& hole : outer.children) face->holes.push_back(snapped_ring(hole.points, grid));
        auto extruded = std::make_shared<Extruded>();
        extruded->medium = medium;
        extruded->face = std::move(face);
        extruded->limits = limits;
        extruded->dilations = dilations;
        extruded->axis = axis;
        out.push_back(std::move(extruded));
    }
}

}  // namespace velt
