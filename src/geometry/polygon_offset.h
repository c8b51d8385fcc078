#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include <polyclipping/clipper.hpp>

#include "base/error_handler.h"
#include "geometry/polygon.h"

namespace velt {

// Grows (positive distance) or shrinks (negative) a polygon set, with mitred or round joins.
// A zero distance gives the union; a negative one merges the input first. Rings of fewer than
// three distinct points grow into boxes (rounded with round joins) around them. Failures of the
// clipping library (coordinates outside its range) are reported to `error`.
std::vector<Polygon> offset(const std::vector<Polygon>& polygons, int64_t distance, bool round_joins,
                            ErrorHandler& error);
std::vector<Polygon> offset_shared(const std::vector<std::shared_ptr<Polygon>>& polygons,
                                   int64_t distance, bool round_joins, ErrorHandler& error);

// Opening followed by closing with radius size / 2 and mitred corners (reversed for a negative
// size): removes parts and gaps narrower than the size.
std::vector<Polygon> heal(const std::vector<Polygon>& polygons, int64_t size, ErrorHandler& error);
std::vector<Polygon> heal(const std::vector<std::shared_ptr<Polygon>>& polygons, int64_t size,
                          ErrorHandler& error);

// Disjoint polygons with holes under the even-odd rule. A failed merge reports an error and
// gives an empty result.
std::vector<Polygon> merge_polygons(std::vector<Polygon>::const_iterator first,
                                    std::vector<Polygon>::const_iterator last, ErrorHandler& error);

// The union `boolean` gives of polygons that are each a strictly convex counter-clockwise ring
// without holes (`is_strictly_convex_ring`, coordinates within 2^61, at most 64 vertices, each more
// than two units from the lines of the edges it is not an end of) with boxes pairwise more than
// two units apart along x or y, made without the boolean library: it would meet no two of them and
// hand each ring back alone, as it is, ending at its greatest point in x then y, snapped to the grid,
// in order of those points. False, `result` untouched, when the polygons are not all such.
bool union_of_apart_convex(const std::vector<const Polygon*>& polygons, std::vector<Polygon>& result);

// Exterior and holes of every polygon, in order, as library paths (points as they are).
ClipperLib::Paths to_clipper_paths(const std::vector<Polygon>& polygons);
void to_clipper_paths(const std::shared_ptr<Polygon>& polygon, ClipperLib::Paths& paths);

// Appends the polygon of an outer node; the polygons of islands inside its holes come first.
void polygons_from_tree(const ClipperLib::PolyNode& node, std::vector<Polygon>& output);

}  // namespace velt
