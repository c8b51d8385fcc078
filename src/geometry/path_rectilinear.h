#pragma once
// The outline of a constant-width polyline path whose segments are all horizontal or vertical,
// made from its corners directly instead of through sections, joins and chord walks.
#include <cstdint>
#include <vector>

#include "geometry/vector.h"

namespace velt {

// The outline that `Path::to_polygon` gives for a path made with origin points[0], `width`, offset 0,
// square caps extended by caps[0] and caps[1] of the width, and one `segment` through the
// remaining points (absolute, no round joins, bevel join limit `Path::layout_join_limit`, no
// profiles), computed exactly in integers: vertex for vertex the same ring, in the same order,
// from the same first vertex. It is made when every point, the half width and both extensions are
// multiples of the configured grid, the width is positive, the points (after dropping repeats)
// form at least one segment, each segment is horizontal or vertical, no segment turns back on
// the one before, and the values stay far inside the coordinate range; then `outline` receives it
// and the result is true (`outline` may be `points` itself). Otherwise the result is false,
// `outline` is left as it was, and the path needs the general construction.
bool rectilinear_path_outline(const std::vector<IntVec2>& points, int64_t width, const RealVec2& caps,
                              std::vector<IntVec2>& outline);

}  // namespace velt
