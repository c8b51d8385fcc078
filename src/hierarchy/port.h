#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"
#include "core/layer.h"
#include "geometry/vector.h"
#include "solid/axis_aligned_properties.h"

namespace velt {

class PortSpec;
class Terminal;
class Path;
struct CopyContext;

// A planar port: where a waveguide or an electrical line enters a component, the direction in
// which power enters (degrees, never reduced to a range) and the cross-section specification.
//
// The centre lies on the grid along the input axis and on the half grid across it; every
// operation that makes or moves a port snaps it under the grid configured at that moment.
class Port : public BaseType {
  public:
    IntVec2 center{};
    double input_direction = 0.0;
    int64_t bend_radius = 0;  // positive: left turn following the input direction
    std::shared_ptr<PortSpec> spec;
    bool extended = false;
    bool inverted = false;  // the specification is used with its profile offsets negated

    Port(const IntVec2& center, double input_direction, std::shared_ptr<PortSpec> spec, bool extended,
         bool inverted, int64_t bend_radius);

    // Sets the centre, snapped for the current direction.
    void set_center(const IntVec2& value);
    // Snaps the centre for the current direction.
    void snap_center();

    // Same place, opposite directions and specifications that fit each other.
    bool is_connected_to(const Port& other) const;
    // Same place, same direction and the same specification, directly or, for ports whose
    // inverted flags differ, through the inversion of the other's.
    bool is_equivalent(const Port& other) const;
    // The port facing the other way (direction + 180, inverted toggled), centre as it is.
    std::shared_ptr<Port> reversed() const;
    // Placement in place; the bend radius keeps its size (negated under reflection). A centre
    // that would leave the coordinate range is reported into `error` and the port left unchanged.
    bool transform(int64_t tx, int64_t ty, bool x_reflection, double rotation, double magnification,
                   ErrorHandler& error);
    // A new port placed as seen through a reference; the bend radius is scaled too. A centre that
    // would leave the coordinate range is reported into `error` and the copy left as this port is.
    Port transformed(int64_t tx, int64_t ty, bool x_reflection, double rotation, double magnification,
                     ErrorHandler& error) const;

    AxisAlignedProperties axis_aligned_properties() const;
    // The terminal of the named path profile: a zero-width line across the port at the profile
    // offset, on the profile's layer; empty when the specification has no such profile.
    std::shared_ptr<Terminal> get_terminal(const std::string& name, ErrorHandler& error) const;
    // The terminals of every named profile; empty for unnamed profiles.
    std::unordered_map<std::string, std::shared_ptr<Terminal>> terminals(ErrorHandler& error) const;
    // One straight path per profile from the centre over `length` along the input direction
    // (negative: outward).
    std::vector<std::pair<Layer, std::shared_ptr<Path>>> extension_paths(int64_t length,
                                                                         ErrorHandler& error) const;

    bool append_content_key(std::string& key, ContentKeyMemo& memo) const override;
    std::string to_string(bool repr) const override;
    // The copy recorded in the context for this port, else a new one (the specification through
    // the context, so shared specifications stay shared) recorded there.
    std::shared_ptr<Port> clone(CopyContext& context) const;

    // SVG fragment at the port; empty when the configuration hides ports of this style.
    std::string to_svg(const std::string& name, bool solid) const;

    // Records.
    KELVARA_RECORD_ENTRY_POINTS(Port);
    // The port of a JSON record whose specification is already resolved (the members other than
    // "type" and "spec").
    static std::shared_ptr<Port> from_json_with_spec(const nlohmann::json& value, std::shared_ptr<PortSpec> spec,
                                                     ErrorHandler& error);
};

}  // namespace velt
