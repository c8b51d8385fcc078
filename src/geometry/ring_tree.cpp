/*
 * Sorts polygons into a tree of nested rings and triangulates them, and builds the wall between
 * two vertex loops. Levels alternate: the root has no points, its children are outer rings, their
 * children are holes, and a hole's children are the outer rings lying inside it. The constructor
 * inserts all polygons first, then sorts, then computes the signature, since the signature follows
 * child order. side_wall_triangles stands apart from the tree and works on vertex indices.
 */
#include "geometry/ring_tree.h"

#include <algorithm>
#include <climits>

#include "core/config.h"
#include "geometry/exact.h"
#include "geometry/primitives.h"
#include "geometry/triangulation.h"

namespace velt {

bool all_inside(const Ring& ring, const Ring& container) {
    for (const IntVec2& p : ring)
        if (!point_in_polygon(p, container)) return false;
    return true;
}

// Sums in 128 bits and truncates the mean toward zero, so a sum of -5 over 3 points gives -1. An
// empty ring sorts before the others.
std::array<int64_t, 2> mean_key(const Ring& ring) {
    if (ring.empty()) return {INT64_MIN, INT64_MIN};
    __int128 sx = 0, sy = 0;
    for (const IntVec2& p : ring) {
        sx += p[0];
        sy += p[1];
    }
    const __int128 n = __int128(ring.size());
    return {int64_t(sx / n), int64_t(sy / n)};
}

namespace {

bool any_inside(const Ring& ring, const Ring& container) {
    for (const IntVec2& p : ring)
        if (point_in_polygon(p, container)) return true;
    return false;
}

}  // namespace

// Checks that all turns go the same way, in either direction. Straight corners are skipped, so
// three or more points on one line also give true.
bool is_convex(const Ring& ring) {
    const size_t n = ring.size();
    if (n <= 2) return false;
    int sign = 0;
    for (size_t i = 0; i < n; ++i) {
        const IntVec2& prev = ring[(i + n - 1) % n];
        const IntVec2& cur = ring[i];
        const IntVec2& next = ring[(i + 1) % n];
        const int s = cross_product_exact(cur - prev, next - cur).sign();
        if (s == 0) continue;
        if (sign == 0)
            sign = s;
        else if (s != sign)
            return false;
    }
    return true;
}

RingTree::RingTree(const std::vector<Polygon>& polygons) {
    for (const Polygon& polygon : polygons) {
        if (exact_polygon_area(polygon.vertices).sign() <= 0) continue;
        RingTree node;
        node.points = polygon.vertices;
        for (const Ring& hole : polygon.holes) {
            if (exact_polygon_area(hole).is_zero()) continue;
            RingTree h;
            h.points = hole;
            node.children.push_front(std::move(h));
        }
        insert(std::move(node));
    }
    sort_children();
    compute_signature();
}

// Walks down while some hole at the current level holds the whole new ring, then adds the node
// there. Rings already at that level that lie in one of the node's holes move into it, so input
// order doesn't matter for nesting: an island inserted before the ring around it still ends up in
// that ring's hole.
void RingTree::insert(RingTree node) {
    RingTree* parent = this;
    bool descended = true;
    while (descended) {
        descended = false;
        for (RingTree& c : parent->children) {
            for (RingTree& h : c.children)
                if (all_inside(node.points, h.points)) {
                    parent = &h;
                    descended = true;
                    break;
                }
            if (descended) break;
        }
    }
    for (auto it = parent->children.begin(); it != parent->children.end();) {
        if (!node.points.empty() && all_inside(it->points, node.points)) {
            auto hole = std::find_if(node.children.begin(), node.children.end(),
                                     [&](const RingTree& h) { return any_inside(it->points, h.points); });
            if (hole != node.children.end()) {
                // Moved out before erase destroys the element; erase already returns the next
                // position, hence the continue.
                RingTree moved = std::move(*it);
                it = parent->children.erase(it);
                hole->insert(std::move(moved));
                continue;
            }
            // Inside the new ring but in none of its holes (overlapping or coincident input):
            // the ring stays where it is, so the tree stays finite and well formed.
        }
        ++it;
    }
    parent->children.push_front(std::move(node));
}

void RingTree::sort_children() {
    children.sort([](const RingTree& a, const RingTree& b) { return mean_key(a.points) < mean_key(b.points); });
    for (RingTree& c : children) c.sort_children();
}

// Lists this ring's code, then those of its children, each pushed one further from zero per level,
// so the size of a value shows its depth and the sign its convexity. A convex ring with one convex
// hole gives the root {0, 2, 3}; a non-convex hole gives {0, 2, -3}.
void RingTree::compute_signature() {
    signature.clear();
    signature.push_back(points.size() <= 2 ? 0 : (is_convex(points) ? 1 : -1));
    for (RingTree& c : children) {
        c.compute_signature();
        for (int32_t v : c.signature) signature.push_back(v > 0 ? v + 1 : (v < 0 ? v - 1 : 0));
    }
}

// Ignores this node's own points and treats its children as outer rings, so it must be called on
// the root or on a hole.
void RingTree::triangulate_into(std::vector<Triangulation>& out) const {
    for (const RingTree& outer : children) {
        Triangulation t;
        t.scale = 0.001 / double(config.grid);
        std::vector<RealVec2> vertices;
        std::vector<std::array<uint32_t, 2>> edges;
        append_ring_edges(outer.points, t.scale, vertices, edges);
        for (const RingTree& hole : outer.children) append_ring_edges(hole.points, t.scale, vertices, edges);
        conforming_triangulation(t, vertices, edges);
        out.push_back(std::move(t));
        for (const RingTree& hole : outer.children) hole.triangulate_into(out);
    }
}

std::shared_ptr<std::vector<Triangulation>> RingTree::triangulate() const {
    auto out = std::make_shared<std::vector<Triangulation>>();
    triangulate_into(*out);
    return out;
}

// Triangulates the band between loops p and q by their x and y alone; mirrored negates y. An empty
// result means that no valid wall was found, including when two points share a position.
std::vector<std::array<uint64_t, 3>> side_wall_triangles(const std::vector<uint64_t>& p,
                                                         const std::vector<uint64_t>& q,
                                                         const std::vector<std::array<int64_t, 3>>& vertices,
                                                         bool mirrored) {
    const uint32_t np = uint32_t(p.size()), nq = uint32_t(q.size());
    if (np < 2 || nq < 2) return {};
    std::vector<CdtPoint> local;
    local.reserve(np + nq);
    for (uint64_t i : p) local.push_back({vertices[i][0], mirrored ? -vertices[i][1] : vertices[i][1]});
    for (uint64_t i : q) local.push_back({vertices[i][0], mirrored ? -vertices[i][1] : vertices[i][1]});
    std::vector<CdtEdge> edges;
    edges.push_back({np - 1, 0});
    for (uint32_t k = 0; k + 1 < np; ++k) edges.push_back({k, k + 1});
    edges.push_back({np + nq - 1, np});
    for (uint32_t k = 0; k + 1 < nq; ++k) edges.push_back({np + k, np + k + 1});
    std::vector<ConstrainedDelaunay::Triangle> triangles;
    try {
        std::vector<CdtPoint> check = local;
        std::vector<CdtEdge> check_edges;
        remove_duplicate_points(check, check_edges);
        if (check.size() != local.size()) return {};
        ConstrainedDelaunay cdt(0, false);
        cdt.insert_vertices(local);
        cdt.insert_edges(edges);
        cdt.erase_outer_triangles_and_holes();
        triangles = cdt.triangles();
    } catch (const std::exception&) {
        return {};
    }
    constexpr uint32_t none = ConstrainedDelaunay::none;
    auto on_p = [&](uint32_t v) { return v < np; };
    std::vector<std::array<uint32_t, 3>> out(triangles.size());
    for (size_t t = 0; t < triangles.size(); ++t)
        out[t] = {triangles[t].vertices[0], triangles[t].vertices[1], triangles[t].vertices[2]};
    std::vector<char> grouped(triangles.size(), 0);
    for (uint32_t t0 = 0; t0 < triangles.size(); ++t0) {
        const auto& v0 = triangles[t0].vertices;
        // A triangle with all corners on one loop doesn't join the two loops. It is grouped with
        // its flat neighbours and the joining triangle next to them, and the group is rebuilt as a
        // fan.
        const bool flat = on_p(v0[0]) == on_p(v0[1]) && on_p(v0[1]) == on_p(v0[2]);
        if (!flat || grouped[t0]) continue;
        const bool loop_p = on_p(v0[0]);
        std::vector<uint32_t> group{t0};
        grouped[t0] = 1;
        bool recorded = false;
        uint32_t e0 = 0, e1 = 0, apex = 0;
        for (size_t head = 0; head < group.size(); ++head) {
            const auto& tr = triangles[group[head]];
            const auto& v = tr.vertices;
            const bool is_flat = on_p(v[0]) == on_p(v[1]) && on_p(v[1]) == on_p(v[2]);
            if (!is_flat) {
                for (int i = 0; i < 3; ++i)
                    if (on_p(v[i]) == loop_p && on_p(v[(i + 1) % 3]) == loop_p) {
                        e0 = v[i];
                        e1 = v[(i + 1) % 3];
                        apex = v[(i + 2) % 3];
                        recorded = true;
                    }
                continue;
            }
            for (int i = 0; i < 3; ++i) {
                const uint32_t n = tr.neighbours[i];
                if (n == none || grouped[n]) continue;
                grouped[n] = 1;
                group.push_back(n);
            }
        }
        if (!recorded) return {};
        uint32_t cur = e0;
        // Each triangle of the group takes one loop edge on the way from e0 to e1, forward on p
        // and backward on q. A flat triangle 2, 3, 4 on p beside a joining triangle on edge 2-4
        // becomes (2, 3, apex) and (3, 4, apex).
        for (uint32_t t : group) {
            uint32_t next;
            if (loop_p)
                next = cur + 1 == np ? 0 : cur + 1;
            else
                next = cur == np ? np + nq - 1 : cur - 1;
            out[t] = {cur, next, apex};
            cur = next;
        }
        // Missing e1 means the group's triangle count doesn't match the edges between e0 and e1,
        // so the whole wall is given up.
        if (cur != e1) return {};
    }
    std::vector<std::array<uint64_t, 3>> result;
    result.reserve(out.size());
    auto back = [&](uint32_t v) { return v < np ? p[v] : q[v - np]; };
    for (const auto& t : out) result.push_back({back(t[0]), back(t[1]), back(t[2])});
    return result;
}

}  // namespace velt
