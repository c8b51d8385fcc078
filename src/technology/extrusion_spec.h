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

    // Reference kinds: the reference compared with the bottom, the top and the middle (the
    // midpoint truncated toward zero), in this order; 0 when it is none of them.
    enum ReferenceKind : uint8_t { ReferenceExplicit = 0, ReferenceBottom, ReferenceTop, ReferenceMiddle };
    uint8_t reference_kind() const;
    int64_t middle() const { return middle_of(limits); }
    // The midpoint of two limits in 64-bit integers, truncated toward zero.
    static int64_t middle_of(const std::array<int64_t, 2>& limits);

    std::string to_string(bool repr) const override;
    // Properties and ids take no part; angles equal within 1e-16.
    bool operator==(const ExtrusionSpec& other) const;
    bool operator!=(const ExtrusionSpec& other) const { return !(*this == other); }
    // The copy recorded in the context for `source`, else a new copy (sharing the media, with
    // the mask cloned through the context) recorded there.
    static std::shared_ptr<ExtrusionSpec> clone(const std::shared_ptr<ExtrusionSpec>& source, CopyContext& context);
    // Exchanges the media, limits, angle, reference and properties with `other` (not the mask).
    void swap_fields(ExtrusionSpec& other) noexcept;

    // Records: the mask is written once per stream and referred to by location; JSON writes
    // the reference as a coordinate.
    KELVARA_RECORD_ENTRY_POINTS(ExtrusionSpec);
};

}  // namespace velt
