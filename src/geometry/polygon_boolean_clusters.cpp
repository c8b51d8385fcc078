#include <algorithm>

#include "geometry/polygon_boolean_roads.h"

namespace velt::boolean_roads {

namespace {

using Wide = __int128;
using WideMagnitude = unsigned __int128;

using boolean_roads::near;

bool near(const IntBox& u, const IntBox& v, int64_t separation) {
    return near(u.min[0], u.max[0], v.min[0], v.max[0], separation) &&
           near(u.min[1], u.max[1], v.min[1], v.max[1], separation);
}

WideMagnitude magnitude(Wide value) { return value < 0 ? WideMagnitude(0) - WideMagnitude(value) : WideMagnitude(value); }

int sign(Wide value) { return (value > 0) - (value < 0); }

// Sign of p * q - r * s for differences of two 64-bit coordinates: each product's magnitude stays
// below 2^128, so the products are compared by sign and unsigned magnitude, exactly.
int product_difference_sign(Wide p, Wide q, Wide r, Wide s) {
    int left = sign(p) * sign(q), right = sign(r) * sign(s);
    if (left != right) return left > right ? 1 : -1;
    if (left == 0) return 0;
    WideMagnitude u = magnitude(p) * magnitude(q), v = magnitude(r) * magnitude(s);
    if (u == v) return 0;
    return (u > v) == (left > 0) ? 1 : -1;
}

// Side of `point` from the line a -> b: positive on the left.
int side(const IntVec2& a, const IntVec2& b, const IntVec2& point) {
    return product_difference_sign(Wide(b[0]) - a[0], Wide(point[1]) - a[1], Wide(b[1]) - a[1], Wide(point[0]) - a[0]);
}

// How many times the ring winds around `point`, which lies on none of its edges.
int winding(const Ring& ring, const IntVec2& point) {
    int count = 0;
    for (size_t i = 0; i < ring.size(); ++i) {
        const IntVec2& a = ring[i];
        const IntVec2& b = ring[i + 1 < ring.size() ? i + 1 : 0];
        if (a[1] <= point[1]) {
            if (b[1] > point[1] && side(a, b, point) > 0) ++count;
        } else if (b[1] <= point[1] && side(a, b, point) < 0) {
            --count;
        }
    }
    return count;
}

bool contains(const IntBox& box, const IntVec2& point) {
    return point[0] >= box.min[0] && point[0] <= box.max[0] && point[1] >= box.min[1] && point[1] <= box.max[1];
}

// Coordinates of magnitude below this keep the products of the segment test within 128 bits.
constexpr int64_t product_limit = int64_t(1) << 61;

bool small(const IntVec2& p) {
    return p[0] > -product_limit && p[0] < product_limit && p[1] > -product_limit && p[1] < product_limit;
}

// Whether p and q lie on the same side of the line through a and b, both further than
// `separation` from it in the larger of the two axis distances: the strip of the line widened by
// a square of that half size separates the segment a b from the segment p q.
bool beyond(const IntVec2& a, const IntVec2& b, const IntVec2& p, const IntVec2& q, int64_t separation) {
    Wide dx = Wide(b[0]) - a[0], dy = Wide(b[1]) - a[1];
    Wide reach = Wide(separation) * ((dx < 0 ? -dx : dx) + (dy < 0 ? -dy : dy));
    Wide side_p = dx * (Wide(p[1]) - a[1]) - dy * (Wide(p[0]) - a[0]);
    Wide side_q = dx * (Wide(q[1]) - a[1]) - dy * (Wide(q[0]) - a[0]);
    return (side_p > reach && side_q > reach) || (side_p < -reach && side_q < -reach);
}

struct Edge {
    IntBox box;
    IntVec2 a, b;
    bool second;
};

// Whether two edges whose boxes come within `separation` of each other do too, in the larger of
// the two axis distances. Both are convex, so they stay further apart exactly where one of the
// edges' own directions separates them (the axes are the boxes' test). Far from the origin the
// products could overflow; there the boxes decide.
bool edges_near(const Edge& u, const Edge& v, int64_t separation) {
    if (!small(u.a) || !small(u.b) || !small(v.a) || !small(v.b)) return true;
    return !beyond(u.a, u.b, v.a, v.b, separation) && !beyond(v.a, v.b, u.a, u.b, separation);
}

// Spends `units` of the work left; false once it is used up.
bool spend(size_t& work, size_t units) {
    if (units > work) {
        work = 0;
        return false;
    }
    work -= units;
    return true;
}

template <class Visit>
void for_each_ring(const Polygon& polygon, Visit visit) {
    if (!polygon.vertices.empty()) visit(polygon.vertices);
    for (const Ring& hole : polygon.holes)
        if (!hole.empty()) visit(hole);
}

// Adds the polygon's edges (closing edges included, a lone point as an edge of no length) whose
// boxes come within `separation` of `other`.
void add_edges(const Polygon& polygon, const IntBox& other, int64_t separation, bool second,
               std::vector<Edge>& edges) {
    for_each_ring(polygon, [&](const Ring& ring) {
        for (size_t i = 0; i < ring.size(); ++i) {
            const IntVec2& a = ring[i];
            const IntVec2& b = ring[i + 1 < ring.size() ? i + 1 : 0];
            IntBox box{{std::min(a[0], b[0]), std::min(a[1], b[1])}, {std::max(a[0], b[0]), std::max(a[1], b[1])}};
            if (near(box, other, separation)) edges.push_back({box, a, b, second});
        }
    });
}

// Whether some ring of `inner` starts at a point around which a ring of `outer` winds. The rings
// of the two cross nowhere, so each ring of `inner` lies wholly inside or outside each ring of
// `outer`; one point of it tells which.
bool ring_inside(const Polygon& inner, const Polygon& outer, const IntBox& outer_box, size_t& work) {
    bool found = false;
    for_each_ring(inner, [&](const Ring& ring) {
        if (found || !contains(outer_box, ring.front())) return;
        for_each_ring(outer, [&](const Ring& around) {
            if (found) return;
            if (!spend(work, around.size()) || winding(around, ring.front()) != 0) found = true;
        });
    });
    return found;
}

}  // namespace

bool may_interact(const Polygon& p, const IntBox& p_box, const Polygon& q, const IntBox& q_box, int64_t separation,
                  size_t& work) {
    if (work == 0) return true;
    if (!spend(work, vertex_count(p) + vertex_count(q))) return true;
    std::vector<Edge> edges;
    add_edges(p, q_box, separation, false, edges);
    add_edges(q, p_box, separation, true, edges);
    // A sweep in x over the edge boxes of both, comparing each with those of the other polygon
    // that still reach it.
    std::sort(edges.begin(), edges.end(), [](const Edge& u, const Edge& v) { return u.box.min[0] < v.box.min[0]; });
    std::vector<const Edge*> active[2];
    for (const Edge& edge : edges) {
        std::vector<const Edge*>& others = active[!edge.second];
        size_t kept = 0;
        if (!spend(work, others.size() + 1)) return true;
        for (const Edge* other : others) {
            if (Wide(edge.box.min[0]) - other->box.max[0] > separation) continue;  // behind the sweep for good
            others[kept++] = other;
            if (near(edge.box.min[1], edge.box.max[1], other->box.min[1], other->box.max[1], separation) &&
                edges_near(edge, *other, separation))
                return true;
        }
        others.resize(kept);
        active[edge.second].push_back(&edge);
    }
    // No edges meet: the two interact only where one lies inside the other.
    return ring_inside(q, p, p_box, work) || ring_inside(p, q, q_box, work);
}

size_t vertex_count(const Polygon& polygon) {
    size_t count = polygon.vertices.size();
    for (const Ring& hole : polygon.holes) count += hole.size();
    return count;
}

}  // namespace velt::boolean_roads
