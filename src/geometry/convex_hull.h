#pragma once
#include <memory>
#include <vector>

#include "base/error_handler.h"
#include "geometry/polygon.h"
#include "geometry/vector.h"

namespace velt {

// Convex hull of integer points, counter-clockwise, each hull vertex once. Up to three points
// come back as they are; points on one line give the segment between two opposite corners of
// their box. When the hull library fails otherwise the points come back unchanged and a
// warning goes to `error`.
std::vector<IntVec2> convex_hull(const IntVec2* points, size_t count, ErrorHandler& error);
std::vector<IntVec2> convex_hull(const std::vector<IntVec2>& points, ErrorHandler& error);

// What the hull is when the hull library gave `exit_code` instead of a hull: the box diagonal
// for singular input (code 2), else the points themselves with a warning.
std::vector<IntVec2> hull_without_library(const IntVec2* points, size_t count, int exit_code,
                                          ErrorHandler& error);

// Polygon of the convex hull of all exteriors, on the grid, without holes.
Polygon envelope(const std::vector<std::shared_ptr<Polygon>>& polygons, ErrorHandler& error);

}  // namespace velt
