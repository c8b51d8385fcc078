#pragma once
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "geometry/polygon.h"
#include "geometry/structure.h"
#include "geometry/vector.h"

namespace velt {

using StructureList = std::vector<std::shared_ptr<Structure>>;

// A new polygon from the ring, rounded to the configured grid and cleaned of repeated points.
std::shared_ptr<Polygon> make_snapped_polygon(Ring ring);

// Equal-armed cross centred on the origin; none when the arms cannot be drawn.
std::shared_ptr<Polygon> cross(int64_t arm_length, int64_t arm_width);
// Taper along +x from width `start_width` at x = 0 to `end_width` at x = `length`.
std::shared_ptr<Polygon> linear_taper(int64_t length, int64_t start_width, int64_t end_width);

// Per-side values of an MMI: index 0 the left side, 1 the right side.
using SidePair = std::pair<int64_t, int64_t>;
// Body, then the left ports bottom to top, then the right ports bottom to top.
StructureList mmi(int64_t length, int64_t width, SidePair num_ports, SidePair port_length, SidePair port_width,
                  SidePair tapered_width, SidePair port_separation);

StructureList ruler(int64_t unit, int32_t num_markers, int32_t major_marker_steps, int32_t medium_marker_steps,
                    int64_t major_marker_length, int64_t medium_marker_length, int64_t minor_marker_length,
                    int64_t marker_width, bool triangular_marker);

// (main scale, secondary scale).
std::pair<StructureList, StructureList> vernier_scale(int64_t unit, int32_t divider, int64_t marker_length,
                                                      int64_t marker_width, int64_t gap,
                                                      bool triangular_marker);

}  // namespace velt
