#pragma once
// How a planar shape becomes the triangle mesh and outline edges of a viewport geometry record:
// the conforming triangulation of a polygon with a fallback for outlines it rejects, and the
// ring triangulation used for circles.
#include <array>
#include <cstdint>
#include <vector>

#include "base/error_handler.h"
#include "geometry/polygon.h"
#include "geometry/polygon_triangulation.h"
#include "geometry/vector.h"

namespace velt {

// The mesh vectors of a scene that the operations append to (absolute indices).
struct ViewportMesh {
    std::vector<RealVec2>& mesh_vertices;
    std::vector<std::array<uint64_t, 3>>& triangles;
    std::vector<std::array<uint64_t, 2>>& edges;
};

// The conforming triangulation of the polygon; when it gives no triangle, the polygon scaled by
// the squared grid, merged, split at repeated vertices and triangulated piece by piece.
bool triangulate_viewport_polygon(const Polygon& polygon, ViewportMesh mesh, ErrorHandler& error);
// Ring points with their closing edges, then three fresh vertices per triangle of the ring
// triangulation. The error of an outline of at most two points is withdrawn.
bool append_polygon_mesh(const Polygon& polygon, ViewportMesh mesh, ErrorHandler& error);
// Appends a triangulation with every vertex mapped to x * scale + offset.
void append_triangulation(const Triangulation& triangulation, const IntVec2& offset, ViewportMesh mesh, double scale);
// Appends the ring's points as doubles and the new point count as its end.
void append_ring_as_reals(const Ring& ring, std::vector<RealVec2>& points, std::vector<uint64_t>& ends);
// (p - center) * scale for every point, exactly; false when a result exceeds 2^61 - 1 in magnitude.
// The scale is an unsigned 128-bit magnitude with a sign.
bool center_and_scale_ring(const Ring& ring, const IntVec2& center, unsigned __int128 scale, bool negative, Ring& out);
// The ring cut at every repeated point into rings without repeats, each of at least three points.
std::vector<Ring> split_ring_at_repeated_vertices(Ring ring);

}  // namespace velt
