/*
 * Checks the constrained Delaunay triangulator against exact arithmetic and known areas.
 * Big-integer versions of the orientation and in-circle signs serve as the reference, both for the
 * library's own predicates and for judging its triangles. Randomly built nested rings go through
 * build_input and remove_duplicate_points into ConstrainedDelaunay, or straight into
 * triangulate_ring_set, and the output must cover exactly the even-odd interior. Used directly,
 * the class takes vertices first, then edges by insert_edges or conform_to_edges, then
 * erase_outer_triangles_and_holes. Areas are doubled so that they stay integers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/multiprecision/cpp_int.hpp>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "geometry/triangulation.h"

namespace test_triangulation {

using velt::CdtEdge;
using velt::CdtPoint;
using velt::ConstrainedDelaunay;
using BigInt = boost::multiprecision::cpp_int;
using Rings = std::vector<std::vector<CdtPoint>>;

namespace {

BigInt big(int64_t v) { return BigInt(v); }

// Sign of the cross product (b - a) x (c - a): 1 for a counter-clockwise turn, -1 for a clockwise
// one, 0 for collinear points. The first operand of each difference is made a BigInt before
// subtracting, since the difference of two int64_t values can itself overflow.
int reference_orientation(const CdtPoint& a, const CdtPoint& b, const CdtPoint& c) {
    BigInt d = (big(b[0]) - a[0]) * (big(c[1]) - a[1]) - (big(b[1]) - a[1]) * (big(c[0]) - a[0]);
    return d.sign();
}

// Returns 1 when d lies strictly inside the circle through a, b and c, 0 on it and -1 outside,
// provided a, b, c run counter-clockwise; a clockwise triple flips the sign.
int reference_in_circle(const CdtPoint& a, const CdtPoint& b, const CdtPoint& c, const CdtPoint& d) {
    // Determinant of the lifted 3x3 matrix, written out independently of the library's form.
    BigInt m[3][3];
    const CdtPoint* p[3] = {&a, &b, &c};
    for (int r = 0; r < 3; ++r) {
        // Coordinates are taken relative to d, which reduces the usual 4x4 determinant to 3x3.
        BigInt x = big((*p[r])[0]) - d[0], y = big((*p[r])[1]) - d[1];
        m[r][0] = x;
        m[r][1] = y;
        m[r][2] = x * x + y * y;
    }
    BigInt det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                 m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                 m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    return det.sign();
}

// Shoelace sum, positive for a counter-clockwise ring: the unit square (0,0), (1,0), (1,1), (0,1)
// gives 0 + 1 + 1 + 0 = 2. An empty ring gives 0.
BigInt doubled_area(const std::vector<CdtPoint>& ring) {
    BigInt s = 0;
    for (size_t i = 0; i < ring.size(); ++i) {
        const CdtPoint& p = ring[i];
        const CdtPoint& q = ring[(i + 1) % ring.size()];
        s += big(p[0]) * q[1] - big(q[0]) * p[1];
    }
    return s;
}

// Even-odd count of rings around a point given at three times its scale (rings scaled by 3).
int ring_parity_times3(const Rings& rings, const BigInt& px, const BigInt& py) {
    int parity = 0;
    for (const auto& ring : rings)
        for (size_t i = 0; i < ring.size(); ++i) {
            BigInt ax = big(ring[i][0]) * 3, ay = big(ring[i][1]) * 3;
            BigInt bx = big(ring[(i + 1) % ring.size()][0]) * 3, by = big(ring[(i + 1) % ring.size()][1]) * 3;
            // The half-open comparison counts a vertex lying on the ray's height for just one of
            // two edges that pass through it, and skips horizontal edges, so by - ay is not zero
            // below.
            if ((ay > py) != (by > py)) {
                // x of the crossing compared with px, without division.
                BigInt lhs = (px - ax) * (by - ay);
                BigInt rhs = (bx - ax) * (py - ay);
                // The test is px < ax + (bx - ax) * (py - ay) / (by - ay), multiplied through by
                // by - ay. For a downward edge that factor is negative, so the comparison turns
                // round.
                bool left = by > ay ? lhs < rhs : lhs > rhs;
                if (left) parity ^= 1;
            }
        }
    return parity;
}

// A star-shaped ring about (cx, cy): n vertices at increasing angles, radii in [r0, r1].
std::vector<CdtPoint> star_ring(std::mt19937_64& rng, int64_t cx, int64_t cy, double r0, double r1, int n,
                                bool clockwise, int64_t step = 1) {
    std::uniform_real_distribution<double> jitter(-0.3, 0.3), radius(r0, r1);
    while (true) {
        std::vector<CdtPoint> ring;
        for (int k = 0; k < n; ++k) {
            // Jitter of at most 0.3 of a sector keeps the angles increasing: neighbours are 0.4 to
            // 1.6 sectors apart.
            const double angle = 2 * M_PI * (k + 0.5 + jitter(rng)) / n;
            const double r = radius(rng);
            // Rounding is done on the offset from the centre, so coordinate differences within a
            // ring are multiples of step even where the centre is not. With a step of 4096 an edge
            // can be halved 12 times and still have integer midpoints.
            int64_t x = int64_t(std::llround(r * std::cos(angle) / double(step))) * step;
            int64_t y = int64_t(std::llround(r * std::sin(angle) / double(step))) * step;
            ring.push_back({cx + x, cy + y});
        }
        bool ok = true;
        const CdtPoint c{cx, cy};
        // Each vertex must turn strictly counter-clockwise about the centre to the next. Rounding
        // to a coarse step can merge neighbours, and with 3 vertices a gap can reach 1.6 * 120 =
        // 192 degrees; such a ring is thrown away and drawn again.
        for (int k = 0; k < n && ok; ++k)
            ok = reference_orientation(c, ring[k], ring[(k + 1) % n]) > 0;
        if (!ok) continue;
        // Reversed only after the check above, which expects counter-clockwise order.
        if (clockwise) std::reverse(ring.begin(), ring.end());
        return ring;
    }
}

// A polygon set: exterior, disjoint holes inside it, some holes holding an island.
Rings random_polygon_set(std::mt19937_64& rng, int64_t scale, int64_t step) {
    // Enough vertices that the exterior holds the hole cells and each hole its island.
    std::uniform_int_distribution<int> outer_count(12, 60), count(8, 40), small_count(3, 12), holes(0, 6), coin(0, 1);
    const double R = double(scale);
    Rings rings;
    rings.push_back(star_ring(rng, 0, 0, 0.8 * R, R, outer_count(rng), coin(rng), step));
    // Hole centres on a 3x3 lattice of cells inside radius 0.5 R, one hole per used cell.
    std::vector<int> cells{0, 1, 2, 3, 4, 5, 6, 7, 8};
    // Shuffling the cell numbers and taking the first nh gives distinct cells, so two holes cannot
    // share a centre.
    std::shuffle(cells.begin(), cells.end(), rng);
    const int nh = holes(rng);
    // The radii below keep the rings apart. Hole centres are at least 0.3 R from each other and
    // hole radii at most 0.14 R. The farthest centre is about 0.42 R out, so holes end near 0.56
    // R, well within an exterior whose vertices are at 0.8 R or more.
    const double cell = 0.3 * R;
    for (int h = 0; h < nh; ++h) {
        // Cell 5, for example, has column 5 % 3 - 1 = 1 and row 5 / 3 - 1 = 0, so its centre is
        // (0.3 R, 0).
        const int64_t cx = int64_t((cells[h] % 3 - 1) * cell), cy = int64_t((cells[h] / 3 - 1) * cell);
        rings.push_back(star_ring(rng, cx, cy, 0.08 * R, 0.14 * R, count(rng), coin(rng), step));
        // An island directly follows its hole in the list; expected_doubled_area relies on that
        // order.
        if (coin(rng)) rings.push_back(star_ring(rng, cx, cy, 0.02 * R, 0.05 * R, small_count(rng), coin(rng), step));
    }
    return rings;
}

BigInt expected_doubled_area(const Rings& rings) {
    // The test sets are nested exterior / holes / islands: depth 0, 1, 2 alternate in sign.
    BigInt total = abs(doubled_area(rings[0]));
    for (size_t i = 1; i < rings.size(); ++i) {
        BigInt a = abs(doubled_area(rings[i]));
        // An island is smaller than the hole before it and shares its centre.
        bool island = i >= 2 && a < abs(doubled_area(rings[i - 1])) && rings[i].size() > 0 &&
                      ring_parity_times3({rings[i - 1]}, big(rings[i][0][0]) * 3, big(rings[i][0][1]) * 3) == 1;
        // An exterior of doubled area 100 with a hole of 20 that holds an island of 5 gives 100 -
        // 20 + 5 = 85.
        total += island ? a : BigInt(-a);
    }
    return total;
}

// The area is doubled. An unconstrained interior edge is counted from both of its triangles, so it
// adds 2 to delaunay_edges.
struct Checked {
    BigInt area;
    size_t delaunay_edges = 0;
};

// Structural invariants shared by both modes.
Checked check_triangulation(const Rings& rings, const std::vector<CdtPoint>& vertices,
                            const std::vector<ConstrainedDelaunay::Triangle>& triangles,
                            const std::unordered_map<uint64_t, uint32_t>& fixed) {
    Checked result;
    for (size_t t = 0; t < triangles.size(); ++t) {
        const auto& tr = triangles[t];
        // EXPECT does not stop the test, and the next line indexes vertices with these values.
        for (int i = 0; i < 3; ++i) EXPECT_LT(tr.vertices[i], vertices.size());
        const CdtPoint &a = vertices[tr.vertices[0]], &b = vertices[tr.vertices[1]], &c = vertices[tr.vertices[2]];
        EXPECT_GT(reference_orientation(a, b, c), 0) << "triangle " << t << " not counter-clockwise";
        result.area += (big(b[0]) - a[0]) * (big(c[1]) - a[1]) - (big(b[1]) - a[1]) * (big(c[0]) - a[0]);
        // The centroid lies inside an odd number of rings.
        BigInt cx = big(a[0]) + b[0] + c[0], cy = big(a[1]) + b[1] + c[1];
        // The corner sums are three times the centroid, which avoids division and matches the
        // threefold scale of the parity function.
        EXPECT_EQ(ring_parity_times3(rings, cx, cy), 1) << "triangle " << t << " outside or in a hole";
        for (int i = 0; i < 3; ++i) {
            const uint32_t u = tr.vertices[i], v = tr.vertices[(i + 1) % 3];
            // neighbours[i] is the triangle across the edge from vertices[i] to vertices[i + 1];
            // none marks an edge with no triangle beyond it.
            const uint32_t n = tr.neighbours[i];
            if (n == ConstrainedDelaunay::none) continue;
            EXPECT_LT(n, triangles.size());
            if (n >= triangles.size()) continue;
            const auto& nt = triangles[n];
            int j = -1;
            // Both triangles run counter-clockwise, so the neighbour must hold the shared edge in
            // the opposite direction, v to u.
            for (int k = 0; k < 3; ++k)
                if (nt.vertices[k] == v && nt.vertices[(k + 1) % 3] == u) j = k;
            EXPECT_GE(j, 0) << "neighbour does not share the edge";
            if (j < 0) continue;
            // The link must be mutual: the neighbour's slot for this edge points back to t.
            EXPECT_EQ(nt.neighbours[j], t);
            // Constraint edges are exempt, because they have to stay even where the Delaunay rule
            // would flip them.
            if (fixed.count(ConstrainedDelaunay::edge_key(u, v))) continue;
            // The edge occupies corners j and j + 1 of the neighbour, so j + 2 is the corner
            // opposite it.
            const CdtPoint& q = vertices[nt.vertices[(j + 2) % 3]];
            // Zero is accepted: with four co-circular points either diagonal is Delaunay.
            EXPECT_LE(reference_in_circle(a, b, c, q), 0) << "edge " << u << "-" << v << " not Delaunay";
            ++result.delaunay_edges;
        }
    }
    for (const auto& [key, n] : fixed) {
        EXPECT_GE(n, 1u);
        // The upper 32 bits of an edge key hold a vertex index.
        EXPECT_LT(key >> 32, vertices.size());
    }
    return result;
}

// Edges are stored with the smaller index first, so the two triangles beside an edge yield one
// entry and a lookup must use the same order.
std::set<std::pair<uint32_t, uint32_t>> triangle_edges(const std::vector<ConstrainedDelaunay::Triangle>& triangles) {
    std::set<std::pair<uint32_t, uint32_t>> edges;
    for (const auto& t : triangles)
        for (int i = 0; i < 3; ++i) {
            uint32_t u = t.vertices[i], v = t.vertices[(i + 1) % 3];
            edges.emplace(std::min(u, v), std::max(u, v));
        }
    return edges;
}

// Appends each ring's points and its closed chain of edges, smaller index first. A ring of 4 that
// starts at offset 4 gives 4-5, 5-6, 6-7 and 4-7.
void build_input(const Rings& rings, std::vector<CdtPoint>& points, std::vector<CdtEdge>& edges) {
    for (const auto& ring : rings) {
        const uint32_t o = uint32_t(points.size()), m = uint32_t(ring.size());
        points.insert(points.end(), ring.begin(), ring.end());
        for (uint32_t k = 0; k < m; ++k) {
            uint32_t a = o + k, b = o + (k + 1) % m;
            edges.push_back({std::min(a, b), std::max(a, b)});
        }
    }
}

}  // namespace

TEST(Triangulation, OrientationMatchesReference) {
    std::mt19937_64 rng(1);
    const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    // The extremes of int64_t, where differences and products of coordinates no longer fit 64
    // bits.
    std::vector<int64_t> specials{lo, lo + 1, -1, 0, 1, hi - 1, hi, int64_t(1) << 62, -(int64_t(1) << 62)};
    std::uniform_int_distribution<int64_t> any(lo, hi), small(-1000, 1000);
    std::uniform_int_distribution<size_t> pick(0, specials.size() - 1);
    for (int k = 0; k < 20000; ++k) {
        CdtPoint p[3];
        for (auto& q : p)
            for (auto& c : q) c = k % 3 == 0 ? any(rng) : (k % 3 == 1 ? small(rng) : specials[pick(rng)]);
        ASSERT_EQ(velt::orientation(p[0], p[1], p[2]), reference_orientation(p[0], p[1], p[2]));
    }
    // Exactly collinear points far from the origin.
    const int64_t big_step = int64_t(1) << 40;
    // The two products are both 2000 * 2^80, about 2^91, and must cancel exactly.
    EXPECT_EQ(velt::orientation({-big_step * 1000, 7}, {0, 7 + big_step}, {big_step * 1000, 7 + 2 * big_step}), 0);
}

TEST(Triangulation, InCircleMatchesReference) {
    std::mt19937_64 rng(2);
    const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    std::uniform_int_distribution<int64_t> any(lo, hi), mid(-(int64_t(1) << 45), int64_t(1) << 45), small(-50, 50);
    for (int k = 0; k < 20000; ++k) {
        CdtPoint p[4];
        for (auto& q : p)
            for (auto& c : q) c = k % 3 == 0 ? any(rng) : (k % 3 == 1 ? mid(rng) : small(rng));
        // Swapping two corners turns a clockwise triple counter-clockwise, the order in which a
        // positive sign means inside. A collinear triple stays at 0.
        if (reference_orientation(p[0], p[1], p[2]) <= 0) std::swap(p[0], p[1]);
        ASSERT_EQ(velt::in_circle(p[0], p[1], p[2], p[3]), reference_in_circle(p[0], p[1], p[2], p[3]));
    }
    // Nearly co-circular points at the scales where the floating-point filter cannot decide and
    // the exact sum needs more than 128 bits: a rectangle's corners, the last one nudged.
    for (int shift : {31, 40, 52, 58, 60}) {
        const int64_t s = int64_t(1) << shift;
        for (int64_t nudge_x : {-1, 0, 1})
            for (int64_t nudge_y : {-1, 0, 1}) {
                // With both nudges 0 the four points are exactly co-circular; moving the last one
                // by a single unit decides the sign.
                const CdtPoint p[4] = {{-s + 3, -s / 2}, {s + 3, -s / 2}, {s + 3, s / 2}, {-s + 3 + nudge_x, s / 2 + nudge_y}};
                EXPECT_EQ(velt::in_circle(p[0], p[1], p[2], p[3]), reference_in_circle(p[0], p[1], p[2], p[3]))
                    << shift << " " << nudge_x << " " << nudge_y;
            }
    }
    // Co-circular points: corners of a rectangle, at small and at large scale.
    for (int64_t s : {int64_t(3), int64_t(1) << 35, int64_t(1) << 60}) {
        // For s = 3 the division truncates toward zero, giving -1 and 1, so the corners still form
        // a symmetric rectangle.
        EXPECT_EQ(velt::in_circle({-s, -s / 2}, {s, -s / 2}, {s, s / 2}, {-s, s / 2}), 0);
        EXPECT_EQ(velt::in_circle({-s, -s / 2}, {s, -s / 2}, {s, s / 2}, {0, 0}), 1);
        // The circle's radius is about 1.118 s, so a point 2 s from the centre is outside.
        EXPECT_EQ(velt::in_circle({-s, -s / 2}, {s, -s / 2}, {s, s / 2}, {-2 * s, 0}), -1);
    }
}

TEST(Triangulation, RemoveDuplicatePointsRemapsEdges) {
    std::vector<CdtPoint> points{{0, 0}, {5, 0}, {0, 0}, {5, 5}, {5, 0}};
    std::vector<CdtEdge> edges{{0, 1}, {2, 3}, {3, 4}, {1, 4}};
    const auto map = velt::remove_duplicate_points(points, edges);
    // The first copy of each point is kept, in input order, and the map leads from old to new
    // indices: old point 3 becomes 2 and old point 4 becomes 1.
    EXPECT_EQ(points, (std::vector<CdtPoint>{{0, 0}, {5, 0}, {5, 5}}));
    EXPECT_EQ(map, (std::vector<uint32_t>{0, 1, 0, 2, 1}));
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const auto& e : edges) got.emplace_back(e.a, e.b);
    // Edge 3-4 maps to 2-1 and comes out as 1-2, smaller index first. Edge 1-4 joins two copies of
    // one point and stays in the list as 1-1, so the number of edges does not change.
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {0, 2}, {1, 2}, {1, 1}}));
}

TEST(Triangulation, UnitSquare) {
    ConstrainedDelaunay cdt;
    cdt.insert_vertices({{0, 0}, {1, 0}, {1, 1}, {0, 1}});
    cdt.insert_edges({{0, 1}, {1, 2}, {2, 3}, {0, 3}});
    cdt.erase_outer_triangles_and_holes();
    ASSERT_EQ(cdt.triangles().size(), 2u);
    Rings rings{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}};
    const Checked c = check_triangulation(rings, cdt.vertices(), cdt.triangles(), cdt.fixed_edges());
    // Doubled area of the unit square.
    EXPECT_EQ(c.area, 2);
}

TEST(Triangulation, RandomPolygonSetsConstrained) {
    std::mt19937_64 rng(3);
    for (int round = 0; round < 150; ++round) {
        // The three scales take coordinates from 1000 up to 2^55, where products are far beyond 64
        // bits.
        const int64_t scale = round % 3 == 0 ? 1000 : (round % 3 == 1 ? 100000000 : int64_t(1) << 55);
        Rings rings = random_polygon_set(rng, scale, 1);
        std::vector<CdtPoint> points;
        std::vector<CdtEdge> edges;
        build_input(rings, points, edges);
        std::vector<CdtPoint> distinct = points;
        std::vector<CdtEdge> remapped = edges;
        // Needed before insert_vertices, which throws on repeated points, and it keeps the edge
        // indices in step with the reduced list.
        velt::remove_duplicate_points(distinct, remapped);
        ConstrainedDelaunay cdt;
        cdt.insert_vertices(distinct);
        cdt.insert_edges(remapped);
        cdt.erase_outer_triangles_and_holes();
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(cdt.vertices().size(), distinct.size()) << "no vertices may be added";
        // Order matters as well as content: the edges refer to vertices by index.
        EXPECT_EQ(cdt.vertices(), distinct);
        const Checked c = check_triangulation(rings, cdt.vertices(), cdt.triangles(), cdt.fixed_edges());
        EXPECT_EQ(c.area, expected_doubled_area(rings));
        const auto present = triangle_edges(cdt.triangles());
        for (const auto& e : remapped) {
            // The lookup works because remapped edges keep the smaller index first, as
            // triangle_edges stores them.
            EXPECT_TRUE(present.count({e.a, e.b})) << "constraint edge " << e.a << "-" << e.b << " missing";
            EXPECT_TRUE(cdt.is_fixed(e.a, e.b));
        }
        // Stops at the first failing round instead of repeating its errors for the remaining ones.
        if (HasFailure()) break;
    }
}

TEST(Triangulation, RandomPolygonSetsConforming) {
    std::mt19937_64 rng(4);
    size_t added_total = 0;
    for (int round = 0; round < 60; ++round) {
        // Coordinates on a coarse lattice so that the added midpoints are exact.
        Rings rings = random_polygon_set(rng, int64_t(1) << 24, 1 << 12);
        velt::RingTriangulation result;
        velt::ErrorHandler error;
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(velt::triangulate_ring_set(rings, true, result, error)) << error.message;
        std::vector<CdtPoint> distinct;
        std::vector<CdtEdge> edges;
        build_input(rings, distinct, edges);
        // Rebuilds the reduced input separately, so that the vertices in the result can be told
        // apart as input or added.
        velt::remove_duplicate_points(distinct, edges);
        ASSERT_GE(result.vertices.size(), distinct.size());
        // Input points first, in order; every added point lies on a ring edge.
        EXPECT_TRUE(std::equal(distinct.begin(), distinct.end(), result.vertices.begin()));
        for (size_t k = distinct.size(); k < result.vertices.size(); ++k) {
            const CdtPoint& p = result.vertices[k];
            bool on_edge = false;
            for (const auto& e : edges) {
                const CdtPoint &a = distinct[e.a], &b = distinct[e.b];
                // Collinear with the edge's ends and inside their bounding box means on the
                // segment.
                if (reference_orientation(a, b, p) == 0 && std::min(a[0], b[0]) <= p[0] && p[0] <= std::max(a[0], b[0]) &&
                    std::min(a[1], b[1]) <= p[1] && p[1] <= std::max(a[1], b[1]))
                    on_edge = true;
            }
            EXPECT_TRUE(on_edge) << "added point " << k << " is not on a ring edge";
        }
        added_total += result.vertices.size() - distinct.size();
        // Boundary loops: region on the left, each loop edge a triangle edge, signed loop areas
        // adding up to the covered area.
        std::vector<ConstrainedDelaunay::Triangle> triangles;
        // Triangle edges with their direction. An interior edge appears both ways, once from each
        // side, while a boundary edge appears only with the region on its left.
        std::set<std::pair<uint64_t, uint64_t>> directed;
        BigInt area = 0;
        for (const auto& t : result.triangles) {
            for (int i = 0; i < 3; ++i) directed.emplace(t[i], t[(i + 1) % 3]);
            const CdtPoint &a = result.vertices[t[0]], &b = result.vertices[t[1]], &c = result.vertices[t[2]];
            EXPECT_GT(reference_orientation(a, b, c), 0);
            area += (big(b[0]) - a[0]) * (big(c[1]) - a[1]) - (big(b[1]) - a[1]) * (big(c[0]) - a[0]);
            BigInt cx = big(a[0]) + b[0] + c[0], cy = big(a[1]) + b[1] + c[1];
            EXPECT_EQ(ring_parity_times3(rings, cx, cy), 1);
        }
        EXPECT_EQ(area, expected_doubled_area(rings));
        BigInt loop_area = 0;
        size_t loop_edges = 0;
        for (const auto& loop : result.boundaries) {
            std::vector<CdtPoint> ring;
            for (size_t k = 0; k < loop.size(); ++k) {
                ring.push_back(result.vertices[loop[k]]);
                const uint64_t u = loop[k], v = loop[(k + 1) % loop.size()];
                EXPECT_TRUE(directed.count({u, v})) << "loop edge not a triangle edge";
                EXPECT_FALSE(directed.count({v, u})) << "loop edge is interior";
            }
            loop_edges += loop.size();
            // Loops around holes run clockwise and contribute negative area, so the plain sum
            // equals the covered area.
            loop_area += doubled_area(ring);
        }
        // The rings of these sets do not touch, so each one yields exactly one loop.
        EXPECT_EQ(result.boundaries.size(), rings.size());
        EXPECT_EQ(loop_area, area);
        // Every boundary edge of the triangles lies on one loop.
        size_t boundary_edges = 0;
        // An edge without its reverse has a triangle on one side only. Comparing the count with
        // the loops' total shows whether the loops left any out.
        for (const auto& [u, v] : directed)
            if (!directed.count({v, u})) ++boundary_edges;
        EXPECT_EQ(boundary_edges, loop_edges);
        if (HasFailure()) break;
    }
    // If no round added a point, the on-edge checks above would have tested nothing.
    EXPECT_GT(added_total, 0u) << "thin star polygons should need refinement";
}

TEST(Triangulation, ConformingIsDelaunayAwayFromConstraints) {
    std::mt19937_64 rng(5);
    for (int round = 0; round < 30; ++round) {
        Rings rings = random_polygon_set(rng, int64_t(1) << 22, 1 << 10);
        std::vector<CdtPoint> points;
        std::vector<CdtEdge> edges;
        build_input(rings, points, edges);
        velt::remove_duplicate_points(points, edges);
        // Uses the class directly because check_triangulation needs the neighbour links and fixed
        // edges, which RingTriangulation is not read for here.
        ConstrainedDelaunay cdt(12);
        cdt.insert_vertices(points);
        cdt.conform_to_edges(edges);
        cdt.erase_outer_triangles_and_holes();
        const Checked c = check_triangulation(rings, cdt.vertices(), cdt.triangles(), cdt.fixed_edges());
        EXPECT_EQ(c.area, expected_doubled_area(rings));
        if (HasFailure()) break;
    }
}

TEST(Triangulation, ConformingNeedleTeethStayBounded) {
    // A comb of teeth 1 to 3 lattice steps wide and up to 5e11 units tall: each midpoint added to a
    // flank encroaches on the next flank, so conforming alone would split every edge as far as
    // the refinement allows (and once recursed until the stack overflowed). The added points
    // stay within the budget and the pieces past it are forced in, still covering the comb. The
    // lattice step of 2^20 keeps every added midpoint exact at the input scale.
    std::mt19937_64 rng(11);
    // Heights are drawn in lattice steps, 9536 to 476837 of them, and shifted back up by 20 bits,
    // so that every coordinate is a multiple of 2^20.
    std::uniform_int_distribution<int64_t> height(int64_t(1e10) >> 20, int64_t(5e11) >> 20), steps(1, 3);
    for (int teeth : {8, 40}) {
        std::vector<CdtPoint> comb{{0, 0}};
        int64_t x = 0;
        for (int k = 0; k < teeth; ++k) {
            x += steps(rng) << 20;
            comb.push_back({x, height(rng) << 20});
            x += steps(rng) << 20;
            comb.push_back({x, 0});
        }
        // Closes the comb with a base 16 lattice steps deep, so the teeth are joined below y = 0.
        comb.push_back({x, -(int64_t(1) << 24)});
        comb.push_back({0, -(int64_t(1) << 24)});
        const Rings rings{comb};
        std::vector<CdtPoint> points;
        std::vector<CdtEdge> edges;
        build_input(rings, points, edges);
        velt::remove_duplicate_points(points, edges);
        ConstrainedDelaunay cdt(12);
        cdt.insert_vertices(points);
        cdt.conform_to_edges(edges);
        cdt.erase_outer_triangles_and_holes();
        SCOPED_TRACE("teeth " + std::to_string(teeth));
        // The budget grows with the input: 8 teeth make 2 * 8 + 3 = 19 points and 19 edges, which
        // allows 38 times conform_split_budget added vertices.
        EXPECT_LE(cdt.vertices().size() - points.size(),
                  ConstrainedDelaunay::conform_split_budget * (points.size() + edges.size()));
        const Checked c = check_triangulation(rings, cdt.vertices(), cdt.triangles(), cdt.fixed_edges());
        EXPECT_EQ(c.area, expected_doubled_area(rings));
    }
}

TEST(Triangulation, CollinearPointsAndSharedVertices) {
    // A rectangle with many points along its sides, a hole whose corner touches the exterior at
    // a shared vertex, and a ring that repeats an edge of another (counted twice).
    Rings rings;
    std::vector<CdtPoint> outer;
    // Each of the four loops stops before the corner at which the next one starts, so the 10 + 5 +
    // 10 + 5 = 30 points are distinct.
    for (int64_t x = 0; x < 100; x += 10) outer.push_back({x, 0});
    for (int64_t y = 0; y < 50; y += 10) outer.push_back({100, y});
    for (int64_t x = 100; x > 0; x -= 10) outer.push_back({x, 50});
    for (int64_t y = 50; y > 0; y -= 10) outer.push_back({0, y});
    rings.push_back(outer);
    rings.push_back({{0, 0}, {20, 10}, {10, 20}});         // touches the exterior's corner
    rings.push_back({{60, 10}, {80, 10}, {80, 30}, {60, 30}});  // a hole
    for (bool conforming : {false, true}) {
        velt::RingTriangulation result;
        velt::ErrorHandler error;
        ASSERT_TRUE(velt::triangulate_ring_set(rings, conforming, result, error)) << error.message;
        BigInt area = 0;
        for (const auto& t : result.triangles) {
            const CdtPoint &a = result.vertices[t[0]], &b = result.vertices[t[1]], &c = result.vertices[t[2]];
            ASSERT_GT(reference_orientation(a, b, c), 0);
            area += (big(b[0]) - a[0]) * (big(c[1]) - a[1]) - (big(b[1]) - a[1]) * (big(c[0]) - a[0]);
        }
        // The triangular hole has area (20 * 20 - 10 * 10) / 2 = 150 and the square one 20 * 20 =
        // 400; the whole is doubled like the sum above.
        EXPECT_EQ(area, 2 * (100 * 50 - 150 - 400));
        if (!conforming) {
            // The triangle adds 2 vertices rather than 3 because its corner (0, 0) merges with the
            // exterior's. Conforming may add points, so the count is checked only without it.
            EXPECT_EQ(result.vertices.size(), outer.size() + 2 + 4);
        }
    }
    // The same square given twice is covered twice: even-odd leaves nothing; a square beside it
    // sharing one edge joins it.
    Rings twice{{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}};
    velt::RingTriangulation result;
    velt::ErrorHandler error;
    ASSERT_TRUE(velt::triangulate_ring_set(twice, false, result, error));
    // An empty interior counts as success, not as an error.
    EXPECT_TRUE(result.triangles.empty());
    Rings beside{{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{10, 0}, {20, 0}, {20, 10}, {10, 10}}};
    ASSERT_TRUE(velt::triangulate_ring_set(beside, false, result, error));
    // The squares have 6 distinct points, all on the outline of the joined region, and a simple
    // polygon with 6 boundary vertices splits into 6 - 2 = 4 triangles.
    EXPECT_EQ(result.triangles.size(), 4u);
}

TEST(Triangulation, CrossingConstraintsFail) {
    const std::vector<std::pair<Rings, bool>> cases{
        {{{{0, 0}, {10, 0}, {0, 10}, {10, 10}}}, false},                        // bow tie
        {{{{0, 0}, {100, 0}, {100, 100}, {0, 100}}, {{50, 50}, {150, 50}, {150, 60}}}, false},
        {{{{0, 0}, {100, 0}, {100, 100}, {0, 100}}, {{50, 50}, {150, 50}, {150, 60}}}, true},
    };
    for (const auto& [rings, conforming] : cases) {
        velt::RingTriangulation result;
        velt::ErrorHandler error;
        EXPECT_FALSE(velt::triangulate_ring_set(rings, conforming, result, error));
        EXPECT_EQ(error.level, 2);
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        EXPECT_EQ(error.message.rfind("Unable to triangulate polygon: ", 0), 0u) << error.message;
        // A failed call must leave no partial output in the result.
        EXPECT_TRUE(result.vertices.empty() && result.triangles.empty() && result.boundaries.empty());
    }
}

TEST(Triangulation, BadInputIsReported) {
    ConstrainedDelaunay cdt;
    EXPECT_THROW(cdt.insert_vertices({{0, 0}, {1, 1}, {0, 0}}), velt::TriangulationError);
    ConstrainedDelaunay far;
    // The limit itself is accepted, as ExtremeCoordinates shows; one unit past it is refused.
    EXPECT_THROW(far.insert_vertices({{0, 0}, {velt::cdt_max_coordinate + 1, 0}}), velt::TriangulationError);
    ConstrainedDelaunay bad_index;
    bad_index.insert_vertices({{0, 0}, {1, 0}, {0, 1}});
    // Three vertices have indices 0 to 2, so 3 is the first one out of range.
    EXPECT_THROW(bad_index.insert_edges({{0, 3}}), velt::TriangulationError);
    velt::RingTriangulation result;
    velt::ErrorHandler error;
    // Four entries but only two distinct points: the minimum applies after duplicates are removed.
    // Here the failure arrives through the handler and the return value, not as an exception.
    EXPECT_FALSE(velt::triangulate_ring_set({{{0, 0}, {1, 1}, {0, 0}, {1, 1}}}, false, result, error));
    EXPECT_EQ(error.message, "Unable to triangulate polygon: Triangulation requires at least 3 distinct vertices.");
}

TEST(Triangulation, ExtremeCoordinates) {
    const int64_t m = velt::cdt_max_coordinate;
    Rings rings{{{-m, -m}, {m, -m}, {m, m}, {-m, m}}, {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}};
    velt::RingTriangulation result;
    velt::ErrorHandler error;
    ASSERT_TRUE(velt::triangulate_ring_set(rings, false, result, error)) << error.message;
    BigInt area = 0;
    for (const auto& t : result.triangles) {
        const CdtPoint &a = result.vertices[t[0]], &b = result.vertices[t[1]], &c = result.vertices[t[2]];
        area += (big(b[0]) - a[0]) * (big(c[1]) - a[1]) - (big(b[1]) - a[1]) * (big(c[0]) - a[0]);
    }
    // The exterior has side 2m, so its doubled area is 8m^2, and the 2 by 2 hole takes away 8.
    // Exact arithmetic keeps that tiny hole visible beside the huge square.
    EXPECT_EQ(area, BigInt(8) * big(m) * m - 8);
}

// Triangulating reuses storage a thread kept from earlier triangulations: after small and large
// ones on the same thread (larger than the storage kept), every result equals the one a fresh
// thread makes, in both modes.
TEST(Triangulation, EarlierTriangulationsOnTheThreadChangeNothing) {
    std::mt19937_64 rng(11);
    std::vector<Rings> sets;
    for (int k = 0; k < 12; ++k) sets.push_back(random_polygon_set(rng, int64_t(1) << 24, 1 << 12));
    // A ring of 6000 vertices grows the working storage past what a thread keeps.
    std::vector<CdtPoint> large;
    for (int k = 0; k < 6000; ++k) {
        const double a = 2 * M_PI * k / 6000;
        large.push_back({int64_t(std::llround(std::cos(a) * 1e7)) * 4096, int64_t(std::llround(std::sin(a) * 1e7)) * 4096});
    }
    // The order of the three insertions fixes the final places: this set moves from 5 to 6 when
    // the next one goes in at 3, and the crossing squares then land at 8. The success check below
    // depends on positions 3 and 8.
    sets.insert(sets.begin() + 5, Rings{large});
    // Sets that fail midway, after their points are in: a ring crossing the large one, and two
    // crossing squares (which conforming triangulates). What they leave behind changes nothing.
    const int64_t r = int64_t(1e7) * 4096;
    // A square centred on (r, 0), the large ring's first vertex, so the ring passes through it.
    const std::vector<CdtPoint> across{{r - 4096, -4096}, {r + 4096, -4096}, {r + 4096, 4096}, {r - 4096, 4096}};
    sets.insert(sets.begin() + 3, Rings{large, across});
    sets.insert(sets.begin() + 8, Rings{{{0, 0}, {4, 0}, {4, 4}, {0, 4}}, {{3, 1}, {5, 1}, {5, 3}, {3, 3}}});
    auto triangulate = [](const Rings& rings, bool conforming) {
        velt::RingTriangulation result;
        velt::ErrorHandler error;
        const bool ok = velt::triangulate_ring_set(rings, conforming, result, error);
        return std::make_tuple(ok, result.vertices, result.triangles, result.boundaries, error.message);
    };
    for (const bool conforming : {false, true}) {
        SCOPED_TRACE(conforming ? "conforming" : "constrained");
        std::vector<decltype(triangulate(sets[0], conforming))> fresh, reused;
        // Each set gets a new thread with no earlier storage. Joining at once keeps the calls in
        // order, so the shared vector needs no lock.
        for (const Rings& rings : sets) std::thread([&] { fresh.push_back(triangulate(rings, conforming)); }).join();
        // One thread runs all the sets in turn, so each call follows whatever the previous ones
        // left, failures included.
        std::thread([&] {
            for (const Rings& rings : sets) reused.push_back(triangulate(rings, conforming));
        }).join();
        for (size_t k = 0; k < sets.size(); ++k) {
            // Set 3 must fail in both modes, set 8 only in the constrained one, and the others
            // must succeed.
            EXPECT_EQ(std::get<0>(fresh[k]), k != 3 && (k != 8 || conforming)) << k;
            EXPECT_EQ(reused[k], fresh[k]) << k;
        }
    }
}

TEST(Triangulation, TraceLoopsThroughPinchVertex) {
    // Two triangles that touch at one vertex: two loops, each closed.
    std::vector<ConstrainedDelaunay::Triangle> triangles{
        {{0, 1, 2}, {ConstrainedDelaunay::none, ConstrainedDelaunay::none, ConstrainedDelaunay::none}},
        {{0, 3, 4}, {ConstrainedDelaunay::none, ConstrainedDelaunay::none, ConstrainedDelaunay::none}}};
    std::vector<std::vector<uint64_t>> loops;
    ASSERT_TRUE(velt::trace_boundary_loops(triangles, loops));
    ASSERT_EQ(loops.size(), 2u);
    for (const auto& loop : loops) EXPECT_EQ(loop.size(), 3u);
}

}  // namespace test_triangulation
