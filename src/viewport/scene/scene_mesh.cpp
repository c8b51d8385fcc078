#include "viewport/scene/scene_mesh.h"

#include <algorithm>
#include <unordered_map>

#include "core/config.h"
#include "core/hash.h"
#include "geometry/polygon_offset.h"
#include "geometry/primitives.h"
#include "geometry/triangulation.h"

namespace velt {

namespace {

constexpr char triangulation_failed[] = "Unable to triangulate viewport polygon.";

struct PointHash {
    size_t operator()(const IntVec2& p) const {
        uint64_t seed = uint64_t(p[0]);
        hash_combine(seed, uint64_t(p[1]));
        return size_t(seed);
    }
};

}  // namespace

void append_triangulation(const Triangulation& triangulation, const IntVec2& offset, ViewportMesh mesh, double scale) {
    const uint64_t base = mesh.mesh_vertices.size();
    for (const IntVec2& v : triangulation.vertices)
        mesh.mesh_vertices.push_back(
            {double(v[0]) * scale + double(offset[0]), double(v[1]) * scale + double(offset[1])});
    for (const auto& t : triangulation.triangles) mesh.triangles.push_back({base + t[0], base + t[1], base + t[2]});
    for (const auto& loop : triangulation.boundaries)
        for (size_t k = 0; k < loop.size(); ++k)
            mesh.edges.push_back({base + loop[k], base + loop[(k + 1) % loop.size()]});
}

void append_ring_as_reals(const Ring& ring, std::vector<RealVec2>& points, std::vector<uint64_t>& ends) {
    for (const IntVec2& p : ring) points.push_back({double(p[0]), double(p[1])});
    ends.push_back(points.size());
}

bool center_and_scale_ring(const Ring& ring, const IntVec2& center, unsigned __int128 scale, bool negative, Ring& out) {
    constexpr unsigned __int128 limit = (unsigned __int128)((uint64_t(1) << 61) - 1);
    out.reserve(ring.size());
    auto scaled = [&](int64_t value, int64_t middle, int64_t& result) {
        const __int128 difference = __int128(value) - middle;
        const unsigned __int128 magnitude =
            difference < 0 ? (unsigned __int128)(-difference) : (unsigned __int128)difference;
        if (magnitude != 0 && scale > limit / magnitude) return false;
        const int64_t product = int64_t(magnitude * scale);
        result = ((difference < 0) != negative) ? -product : product;
        return true;
    };
    for (const IntVec2& p : ring) {
        IntVec2 q;
        if (!scaled(p[0], center[0], q[0]) || !scaled(p[1], center[1], q[1])) return false;
        out.push_back(q);
    }
    return true;
}

std::vector<Ring> split_ring_at_repeated_vertices(Ring ring) {
    std::vector<Ring> stack, output;
    stack.push_back(std::move(ring));
    std::unordered_map<IntVec2, size_t, PointHash> first_seen;
    while (!stack.empty()) {
        Ring w = std::move(stack.back());
        stack.pop_back();
        first_seen.clear();
        bool split = false;
        for (size_t i = 0; i < w.size(); ++i) {
            const auto [entry, fresh] = first_seen.emplace(w[i], i);
            if (fresh) continue;
            const size_t j = entry->second;
            Ring loop(w.begin() + j, w.begin() + i);
            w.erase(w.begin() + j + 1, w.begin() + i + 1);
            if (loop.size() >= 3) stack.push_back(std::move(loop));
            if (w.size() >= 3) stack.push_back(std::move(w));
            split = true;
            break;
        }
        if (!split && w.size() >= 3) output.push_back(std::move(w));
    }
    return output;
}

namespace {

// The triangles of the polygon made of its own vertices (edges forced in, nothing added), with
// the rings' sides as outline edges; false when the rings give no triangle.
bool append_exact_triangulation(const Polygon& polygon, ViewportMesh mesh) {
    RingTriangulation exact;
    if (!triangulate_rings_exactly(polygon.vertices, polygon.holes, exact)) return false;
    std::unordered_map<IntVec2, uint64_t, PointHash> index;
    index.reserve(exact.vertices.size());
    for (uint64_t k = 0; k < exact.vertices.size(); ++k)
        index.emplace(IntVec2{{exact.vertices[k][0], exact.vertices[k][1]}}, k);
    std::vector<std::array<uint64_t, 2>> sides;
    auto ring_sides = [&](const Ring& ring) {
        for (size_t k = 0; k < ring.size(); ++k) {
            const auto a = index.find(ring[k]), b = index.find(ring[(k + 1) % ring.size()]);
            if (a == index.end() || b == index.end()) return false;
            if (a->second != b->second) sides.push_back({a->second, b->second});
        }
        return true;
    };
    if (!ring_sides(polygon.vertices)) return false;
    for (const Ring& hole : polygon.holes)
        if (!ring_sides(hole)) return false;
    const uint64_t base = mesh.mesh_vertices.size();
    for (const CdtPoint& v : exact.vertices) mesh.mesh_vertices.push_back({double(v[0]), double(v[1])});
    for (const auto& t : exact.triangles) mesh.triangles.push_back({base + t[0], base + t[1], base + t[2]});
    for (const auto& e : sides) mesh.edges.push_back({base + e[0], base + e[1]});
    return true;
}

// The conforming triangulations of the outlines this thread met last, each kept relative to its
// outline's first vertex, so that a translated copy of an outline (the same via or rectangle
// placed all over a cell) takes the kept mesh moved instead of being triangulated again.
//
// The moved mesh is the one the triangulation gives the copy itself: within the range kept (every
// coordinate at most 2^40 in magnitude) the triangulation works on the points times 2^12 exactly
// (the round trip through its working scale gives the integers back, and the refinement shift is
// the same), its super-triangle is the points' box moved, its insertion order comes from exact
// differences to the box's corner, every predicate and its filter read only coordinate
// differences, and a split point is an exact midpoint. So each step of the copy's triangulation
// is that of the kept one with every point moved, and the result too, except that a split point
// halfway between two output units may round the other way: meshes with split points are not kept.
class OutlineMeshes {
  public:
    struct Slot {
        uint64_t hash = 0;
        size_t index = 0;
        bool usable = false;
    };

    [[gnu::noinline]] static OutlineMeshes& of_thread() {
        thread_local OutlineMeshes meshes;
        return meshes;
    }

    // Where the outline's mesh is or would be kept: outlines without holes of at most
    // `max_points` points, each coordinate at most 2^40 in magnitude.
    Slot slot_of(const Polygon& polygon) const {
        Slot slot;
        const Ring& ring = polygon.vertices;
        if (!polygon.holes.empty() || ring.empty() || ring.size() > max_points) return slot;
        uint64_t hash = 0x9E3779B97F4A7C15ull ^ uint64_t(config.grid);
        for (const IntVec2& p : ring) {
            if (p[0] > coordinate_limit || p[0] < -coordinate_limit || p[1] > coordinate_limit ||
                p[1] < -coordinate_limit)
                return slot;
            hash_combine(hash, uint64_t(p[0] - ring[0][0]));
            hash_combine(hash, uint64_t(p[1] - ring[0][1]));
        }
        slot.hash = hash;
        slot.index = size_t(hash ^ (hash >> 29)) & (slots - 1);
        slot.usable = true;
        return slot;
    }

    // Appends the kept mesh moved onto the outline; false when none is kept for it.
    bool append(const Slot& slot, const Ring& ring, ViewportMesh mesh) const {
        if (!slot.usable) return false;
        const Entry& entry = entries_[slot.index];
        if (!entry.used || entry.hash != slot.hash || entry.grid != config.grid || entry.ring.size() != ring.size())
            return false;
        const IntVec2 origin = ring[0];
        for (size_t k = 0; k < ring.size(); ++k)
            if (entry.ring[k][0] != ring[k][0] - origin[0] || entry.ring[k][1] != ring[k][1] - origin[1])
                return false;
        const uint64_t base = mesh.mesh_vertices.size();
        for (const IntVec2& v : entry.vertices)
            mesh.mesh_vertices.push_back({double(v[0] + origin[0]), double(v[1] + origin[1])});
        for (const auto& t : entry.triangles) mesh.triangles.push_back({base + t[0], base + t[1], base + t[2]});
        for (const auto& e : entry.edges) mesh.edges.push_back({base + e[0], base + e[1]});
        return true;
    }

    // Keeps the outline's triangulation unless it holds a split point (more vertices than the
    // outline has distinct points).
    void store(const Slot& slot, const Ring& ring, const Triangulation& triangulation) {
        if (!slot.usable) return;
        size_t distinct = 0;
        for (size_t k = 0; k < ring.size(); ++k)
            if (std::find(ring.begin(), ring.begin() + k, ring[k]) == ring.begin() + k) ++distinct;
        if (triangulation.vertices.size() != distinct) return;
        Entry& entry = entries_[slot.index];
        entry.used = false;
        const IntVec2 origin = ring[0];
        entry.ring.clear();
        for (const IntVec2& p : ring) entry.ring.push_back({{p[0] - origin[0], p[1] - origin[1]}});
        entry.vertices.clear();
        for (const IntVec2& v : triangulation.vertices) entry.vertices.push_back({{v[0] - origin[0], v[1] - origin[1]}});
        entry.triangles.clear();
        for (const auto& t : triangulation.triangles)
            entry.triangles.push_back({uint32_t(t[0]), uint32_t(t[1]), uint32_t(t[2])});
        entry.edges.clear();
        for (const auto& loop : triangulation.boundaries)
            for (size_t k = 0; k < loop.size(); ++k)
                entry.edges.push_back({uint32_t(loop[k]), uint32_t(loop[(k + 1) % loop.size()])});
        entry.hash = slot.hash;
        entry.grid = config.grid;
        entry.used = true;
    }

  private:
    static constexpr size_t max_points = 32;
    static constexpr size_t slots = 64;  // a power of two; at most ~2 KB each
    static constexpr int64_t coordinate_limit = int64_t(1) << 40;

    struct Entry {
        bool used = false;
        uint64_t hash = 0;
        int64_t grid = 0;
        std::vector<IntVec2> ring, vertices;  // relative to the outline's first vertex
        std::vector<std::array<uint32_t, 3>> triangles;
        std::vector<std::array<uint32_t, 2>> edges;
    };
    std::array<Entry, slots> entries_;
};

// The fallback for outlines the conforming triangulation rejects: centred and scaled by the squared
// grid so that the union's new vertices stay exact, merged, split at repeated vertices and
// triangulated piece by piece. False (with what it appended left for the caller to drop) when a
// piece cannot be triangulated.
bool append_merged_triangulation(const Polygon& polygon, ViewportMesh mesh, ErrorHandler& error);

}  // namespace

bool triangulate_viewport_polygon(const Polygon& polygon, ViewportMesh mesh, ErrorHandler& error) {
    OutlineMeshes& recent = OutlineMeshes::of_thread();
    const OutlineMeshes::Slot slot = recent.slot_of(polygon);
    if (recent.append(slot, polygon.vertices, mesh)) return true;
    Triangulation direct;
    triangulate_conforming(direct, polygon);
    if (!direct.triangles.empty()) {
        append_triangulation(direct, IntVec2{}, mesh, 1.0);
        recent.store(slot, polygon.vertices, direct);
        return true;
    }
    const size_t vertices = mesh.mesh_vertices.size(), triangles = mesh.triangles.size(), edges = mesh.edges.size();
    auto drop_appended = [&] {
        mesh.mesh_vertices.resize(vertices);
        mesh.triangles.resize(triangles);
        mesh.edges.resize(edges);
    };
    ErrorHandler merged;
    if (append_merged_triangulation(polygon, mesh, merged) && !merged.failed()) return true;
    drop_appended();
    // Outlines whose spikes the merge and the conforming triangulation cannot take: the exact
    // triangulation of the rings' own vertices.
    if (append_exact_triangulation(polygon, mesh)) return true;
    drop_appended();
    error.error(triangulation_failed);
    return false;
}

namespace {

bool append_merged_triangulation(const Polygon& polygon, ViewportMesh mesh, ErrorHandler& error) {
    const uint64_t grid = uint64_t(std::max<int64_t>(config.grid, 1));
    const unsigned __int128 scale = (unsigned __int128)grid * grid;
    IntVec2 center{};
    {
        bool first = true;
        IntVec2 low{}, high{};
        auto visit = [&](const Ring& ring) {
            for (const IntVec2& p : ring) {
                if (first) {
                    low = high = p;
                    first = false;
                }
                for (int a = 0; a < 2; ++a) {
                    low[a] = std::min(low[a], p[a]);
                    high[a] = std::max(high[a], p[a]);
                }
            }
        };
        visit(polygon.vertices);
        for (const Ring& hole : polygon.holes) visit(hole);
        for (int a = 0; a < 2; ++a) center[a] = int64_t((__int128(low[a]) + high[a]) / 2);
    }
    Ring exterior;
    std::vector<Ring> holes(polygon.holes.size());
    bool fits = center_and_scale_ring(polygon.vertices, center, scale, false, exterior);
    for (size_t k = 0; fits && k < holes.size(); ++k)
        fits = center_and_scale_ring(polygon.holes[k], center, scale, false, holes[k]);
    if (!fits) {
        error.error(triangulation_failed);
        return false;
    }
    const std::vector<Polygon> scaled{Polygon(std::move(exterior), std::move(holes))};
    const std::vector<Polygon> merged = merge_polygons(scaled.begin(), scaled.end(), error);
    if (error.failed()) return false;
    const double inverse = 1.0 / double(scale);
    for (const Polygon& piece : merged) {
        std::vector<Ring> outers = split_ring_at_repeated_vertices(piece.vertices);
        std::vector<std::vector<Ring>> outer_holes(outers.size());
        for (const Ring& hole : piece.holes) {
            for (Ring& part : split_ring_at_repeated_vertices(hole)) {
                size_t owner = outers.size(), owners = 0;
                for (size_t k = 0; k < outers.size(); ++k) {
                    const bool inside = std::all_of(part.begin(), part.end(),
                                                    [&](const IntVec2& p) { return point_in_polygon(p, outers[k]); });
                    if (inside) {
                        owner = k;
                        ++owners;
                    }
                }
                if (owners != 1) {
                    error.error(triangulation_failed);
                    return false;
                }
                outer_holes[owner].push_back(std::move(part));
            }
        }
        for (size_t k = 0; k < outers.size(); ++k) {
            const Polygon part(std::move(outers[k]), std::move(outer_holes[k]));
            Triangulation triangulation;
            triangulate_conforming(triangulation, part);
            if (triangulation.triangles.empty()) {
                error.error(triangulation_failed);
                return false;
            }
            append_triangulation(triangulation, center, mesh, inverse);
        }
    }
    return true;
}

}  // namespace

bool append_polygon_mesh(const Polygon& polygon, ViewportMesh mesh, ErrorHandler& error) {
    std::vector<RealVec2> points;
    std::vector<uint64_t> ends;
    append_ring_as_reals(polygon.vertices, points, ends);
    for (const Ring& hole : polygon.holes) append_ring_as_reals(hole, points, ends);
    const uint64_t base = mesh.mesh_vertices.size();
    mesh.mesh_vertices.insert(mesh.mesh_vertices.end(), points.begin(), points.end());
    uint64_t start = 0;
    for (uint64_t end : ends) {
        for (uint64_t k = start; k < end; ++k) mesh.edges.push_back({base + k, base + (k + 1 < end ? k + 1 : start)});
        start = end;
    }
    std::vector<RealVec2> corners;
    triangulate_rings(points, ends, corners, error);
    if (error.failed()) {
        if (polygon.vertices.size() > 2) return false;
        error.level = ErrorHandler::None;
        error.message.clear();
        return true;
    }
    for (size_t k = 0; k + 2 < corners.size(); k += 3) {
        const uint64_t v = mesh.mesh_vertices.size();
        mesh.mesh_vertices.insert(mesh.mesh_vertices.end(), corners.begin() + k, corners.begin() + k + 3);
        mesh.triangles.push_back({v, v + 1, v + 2});
    }
    return true;
}

}  // namespace velt
