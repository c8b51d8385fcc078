#pragma once
// Triangulation of polygon sets on top of the constrained Delaunay triangulator: strict
// triangulation of one polygon given as floating-point rings, and conforming triangulation of
// integer rings with the boundary loops of the triangulated region.

#include <array>
#include <cstdint>
#include <vector>

#include "base/error_handler.h"
#include "geometry/polygon.h"
#include "geometry/vector.h"

namespace velt {

struct Triangulation {
    std::vector<IntVec2> vertices;                    // database units
    std::vector<std::array<uint64_t, 3>> triangles;  // counter-clockwise vertex indices
    std::vector<std::vector<uint64_t>> boundaries;   // closed loops, region on the left
    double scale = 0;                                 // database units to working coordinates
};

// Triangulates one polygon: ring i runs from the previous ring end (0 for the first) up to its own
// end; the first ring is the exterior, the others are holes. Fills `triangles` with three points
// per triangle (counter-clockwise), or leaves it empty and reports the first defect.
void triangulate_rings(const std::vector<RealVec2>& vertices, const std::vector<uint64_t>& ring_ends,
                       std::vector<RealVec2>& triangles, ErrorHandler& error);

// Conforming triangulation of rings given in working coordinates (database units times
// result.scale) by their constraint edges (smaller index first). Duplicate vertices are removed
// and the edges renumbered in place. Leaves the result's lists empty on failure.
void conforming_triangulation(Triangulation& result, std::vector<RealVec2>& vertices,
                              std::vector<std::array<uint32_t, 2>>& edges);

// Conforming triangulation of a polygon's exterior and holes.
void triangulate_conforming(Triangulation& result, const Polygon& polygon);

// Appends the working vertices and the edges of one ring (closing edge first).
void append_ring_edges(const Ring& ring, double scale, std::vector<RealVec2>& vertices,
                       std::vector<std::array<uint32_t, 2>>& edges);

}  // namespace velt
