#pragma once
// Constrained and conforming Delaunay triangulation of integer point sets.
//
// Coordinates are 64-bit integers, so the two predicates (orientation and in-circle) are
// evaluated exactly with wide integer arithmetic: the triangulation never depends on rounding.
// The triangulator starts from a super-triangle that encloses every point, inserts the points
// with Lawson flips, then either forces constraint edges in (no new vertices) or conforms to them
// by splitting them at their midpoints (new vertices listed after the input points), and finally
// keeps the triangles that lie inside an odd number of rings.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error_handler.h"
#include "geometry/vector.h"

namespace velt {

// A point of the triangulator: x, y in database units.
using CdtPoint = std::array<int64_t, 2>;

// A constraint edge between two vertex indices.
struct CdtEdge {
    uint32_t a = 0;
    uint32_t b = 0;
};

// Largest coordinate magnitude accepted by the triangulator (about 5.8e17).
constexpr int64_t cdt_max_coordinate = int64_t(1) << 59;

// Exact sign of the cross product (b - a) × (c - a): +1 when a, b, c turn counter-clockwise,
// -1 when clockwise, 0 when collinear. Valid for every int64 input.
int orientation(const CdtPoint& a, const CdtPoint& b, const CdtPoint& c);

// Exact in-circle test: +1 when d lies strictly inside the circle through a, b, c (given
// counter-clockwise), -1 when strictly outside, 0 when on it. Valid for every int64 input.
int in_circle(const CdtPoint& a, const CdtPoint& b, const CdtPoint& c, const CdtPoint& d);

// Errors of the triangulator (crossing constraint edges, duplicate points, bad indices).
class TriangulationError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Removes exact duplicates from the points (the first occurrence stays, order is kept) and
// renumbers the edges. Returns the map from old to new point index.
std::vector<uint32_t> remove_duplicate_points(std::vector<CdtPoint>& points,
                                              std::vector<CdtEdge>& edges);

class ConstrainedDelaunay {
  public:
    static constexpr uint32_t none = UINT32_MAX;
    // Midpoints conform_to_edges may add per input point and per constraint edge.
    static constexpr size_t conform_split_budget = 64;

    // Vertices counter-clockwise; neighbours[i] is the triangle across the edge from
    // vertices[i] to vertices[(i + 1) % 3], or `none`.
    struct Triangle {
        std::array<uint32_t, 3> vertices;
        std::array<uint32_t, 3> neighbours;
    };

    // refinement_bits: how many times an edge may be halved exactly while conforming (the
    // points are worked on at 2^bits times their scale; fewer bits are used when the
    // coordinates are too large). Forcing edges in never needs them.
    // keep_fixed_edges: whether fixed_edges() and is_fixed() are filled when the triangulation is
    // finished (callers that need only the triangles skip that work).
    explicit ConstrainedDelaunay(unsigned refinement_bits = 0, bool keep_fixed_edges = true);
    // Gives the working storage back to the thread's spare storage, which the next triangulation
    // on the thread starts from.
    ~ConstrainedDelaunay();
    ConstrainedDelaunay(const ConstrainedDelaunay&) = default;
    ConstrainedDelaunay(ConstrainedDelaunay&&) = default;
    ConstrainedDelaunay& operator=(const ConstrainedDelaunay&) = default;
    ConstrainedDelaunay& operator=(ConstrainedDelaunay&&) = default;

    // Inserts the points (called once, points distinct and within ±cdt_max_coordinate).
    void insert_vertices(const std::vector<CdtPoint>& points);
    // Inserts the edges as constraints without adding points. An edge through a vertex is
    // split there. Throws TriangulationError when constraint edges cross.
    void insert_edges(const std::vector<CdtEdge>& edges);
    // Makes every edge appear as a chain of triangle edges by adding points on it (exact
    // midpoints while the refinement bits and the split budget allow, then forcing the
    // remaining piece in). At most conform_split_budget points per input point and edge are added.
    void conform_to_edges(const std::vector<CdtEdge>& edges);
    // Keeps the triangles inside an odd number of rings (constraint edges given k times count
    // k times) and drops the super-triangle; the triangulation is final afterwards.
    void erase_outer_triangles_and_holes();
    // Keeps every triangle not touching the super-triangle (the convex hull); final afterwards.
    void erase_super_triangle();

    // After an erase: the input points, then the points added while conforming (rounded back
    // to the input scale, halves away from zero).
    const std::vector<CdtPoint>& vertices() const { return out_vertices_; }
    const std::vector<Triangle>& triangles() const { return triangles_; }
    // Number of input edges on each constraint edge piece, keyed by edge_key (final indices);
    // empty when the fixed edges are not kept.
    const std::unordered_map<uint64_t, uint32_t>& fixed_edges() const { return fixed_; }
    size_t input_vertex_count() const { return input_count_; }
    bool is_fixed(uint32_t a, uint32_t b) const { return fixed_.count(edge_key(a, b)) > 0; }

    static uint64_t edge_key(uint32_t a, uint32_t b) {
        return a < b ? (uint64_t(a) << 32) | b : (uint64_t(b) << 32) | a;
    }

  private:
    // Constraint multiplicities by edge_key while the triangulation is built, in open addressing
    // (no allocation per edge).
    class EdgeCounts {
      public:
        static constexpr uint64_t empty = UINT64_MAX, tombstone = UINT64_MAX - 1;  // never edge keys
        uint32_t* find(uint64_t key);
        // The count of `key`, inserted as 0 when missing.
        uint32_t& operator[](uint64_t key);
        void erase(uint64_t key);
        void reserve(size_t count);
        // Empties the table, leaving its storage to the thread's next table.
        void reset();
        size_t size() const { return live_; }
        template <typename F>
        void for_each(F&& f) const {
            for (size_t s = 0; s < keys_.size(); ++s)
                if (keys_[s] < tombstone) f(keys_[s], values_[s]);
        }

      private:
        std::vector<uint64_t> keys_;
        std::vector<uint32_t> values_;
        size_t live_ = 0;
        size_t occupied_ = 0;  // live entries and tombstones
        void rehash(size_t capacity);
    };

    struct Location {
        uint32_t triangle;
        int kind;  // 0 inside, 1 on edge `index`, 2 on vertex `index`
        int index;
    };

    unsigned refinement_bits_;
    unsigned shift_ = 0;
    bool final_ = false;
    size_t input_count_ = 0;
    std::vector<CdtPoint> points_;  // working coordinates; 0..2 are the super-triangle
    std::vector<Triangle> triangles_;
    std::vector<uint32_t> vertex_triangle_;
    bool keep_fixed_edges_ = true;
    EdgeCounts counts_;                               // while building, working indices
    std::unordered_map<uint64_t, uint32_t> fixed_;  // once final, final indices
    std::vector<uint8_t> fixed_flags_;  // bit i: edge i of the triangle is a constraint
    std::vector<CdtPoint> out_vertices_;
    uint32_t last_triangle_ = 0;
    uint64_t random_state_ = 0x9E3779B97F4A7C15ull;
    // Scratch lists kept across calls so that inserting a point or tracing an edge allocates nothing.
    std::vector<std::pair<uint32_t, int>> legalize_stack_;
    std::vector<uint32_t> around_;
    // A piece of an edge being conformed to, with how many times it was split off.
    struct ConformPiece {
        uint32_t a, b;
        unsigned depth;
    };
    std::vector<ConformPiece> conform_stack_;
    std::vector<std::pair<uint32_t, uint32_t>> conform_crossed_;
    struct Spare;
    // Calls f(member, spare) for each working vector and its slot in the thread's spare storage.
    template <class F>
    void for_each_storage(F&& f);

    uint32_t next_random();
    void check_open() const;
    Location locate(const CdtPoint& p);
    // Inserts the stored point v; returns v, or the vertex already at its position.
    uint32_t insert_point_index(uint32_t v);
    void triangles_around(uint32_t v, std::vector<uint32_t>& out) const;
    void split_triangle(uint32_t t, uint32_t p);
    void split_edge(uint32_t t, int i, uint32_t p);
    void flip(uint32_t t, int i);
    // flip(t, i) with the corner j of the neighbour across edge i that holds that edge's end.
    void flip_across(uint32_t t, int i, int j);
    void legalize(std::vector<std::pair<uint32_t, int>>& stack);
    bool locally_delaunay(uint32_t t, int i) const;
    void set_triangle(uint32_t t, uint32_t a, uint32_t b, uint32_t c, uint32_t na, uint32_t nb,
                      uint32_t nc, unsigned flags);
    void replace_neighbour(uint32_t t, uint32_t old_neighbour, uint32_t new_neighbour);
    bool find_edge(uint32_t u, uint32_t v, uint32_t& t, int& i) const;
    void add_fixed(uint32_t a, uint32_t b, uint32_t count);
    // Walks from a toward b; returns the first vertex on the open segment (or b) and the
    // edges crossed before it. Throws when a crossed edge is a constraint.
    uint32_t trace_segment(uint32_t a, uint32_t b, std::vector<std::pair<uint32_t, uint32_t>>& crossed);
    void force_edge(uint32_t a, uint32_t b, uint32_t count);
    // Conforms to one edge, taking each midpoint it adds from splits_left; a piece met when
    // none is left is forced in.
    void conform_edge(uint32_t a, uint32_t b, uint32_t count, size_t& splits_left);
    void restore_delaunay(std::vector<std::pair<uint32_t, uint32_t>>& edges);
    void finish(const std::vector<char>& keep);
};

// Closed boundary loops of a triangulated region (each with the region on its left, the first
// vertex not repeated), traced over the boundary edges of the triangles. Returns false, with
// the loops emptied, when a loop cannot be completed (the region touches itself at a vertex
// in a way the tracing cannot resolve).
bool trace_boundary_loops(const std::vector<ConstrainedDelaunay::Triangle>& triangles,
                          std::vector<std::vector<uint64_t>>& loops);

// Result of triangulating a set of integer rings.
struct RingTriangulation {
    std::vector<CdtPoint> vertices;
    std::vector<std::array<uint64_t, 3>> triangles;
    std::vector<std::vector<uint64_t>> boundaries;
};

// Triangulates a set of rings by the even-odd rule: the region inside an odd number of rings.
// conforming false: the ring edges are forced in and no vertices are added (boundaries are
// left empty); true: the ring edges are conformed to (added points follow the distinct input
// points) and the boundary loops are traced. Duplicate points are merged. On failure the
// result is empty and `error` holds "Unable to triangulate polygon: " followed by the cause.
bool triangulate_ring_set(const std::vector<std::vector<CdtPoint>>& rings, bool conforming,
                          RingTriangulation& result, ErrorHandler& error);

// The triangles of an outline and its holes made of the rings' own vertices only (edges forced
// in, no point added), so that they tile the region exactly on its integer coordinates. False
// when the rings give no triangle.
bool triangulate_rings_exactly(const std::vector<IntVec2>& outline, const std::vector<std::vector<IntVec2>>& holes,
                               RingTriangulation& result);

}  // namespace velt
