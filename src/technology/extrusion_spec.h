#pragma once
// How the shapes a mask selects become solids: extruded between two limits along the
// out-of-plane axis, with sidewalls leaning by an angle about a reference plane.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"
#include "technology/medium.h"

namespace velt {

class MaskSpec;
class Polygon;
class Structure3D;
struct CopyContext;

class ExtrusionSpec : public BaseType {
  public:
    Media media;
    std::array<int64_t, 2> limits{};  // bottom, top; database units
    double sidewall_angle = 0;        // degrees from the vertical; positive widens the bottom
    int64_t reference = 0;            // out-of-plane coordinate where the section equals the mask
    std::shared_ptr<MaskSpec> mask_spec;

    ExtrusionSpec() : BaseType(ExtrusionSpecTag) {}

    // Solids spanning the limits from `polygons` (the mask is not applied here): extruded prisms
    // where the walls are vertical or a slab is too thin, lofted closed meshes elsewhere.
    // `extrusion_tolerance` <= 0 uses the configured tolerance; `classification` picks the
    // medium (0 optical, 1 electrical). Defined with the solids (solid library).
    std::vector<std::shared_ptr<Structure3D>> extrude(const std::vector<Polygon>& polygons,
                                                      int64_t extrusion_tolerance,
                                                      unsigned classification,
                                                      ErrorHandler& error) const;
};

}  // namespace velt
