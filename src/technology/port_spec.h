#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"
#include "core/copy_context.h"
#include "core/layer.h"
#include "geometry/vector.h"
#include "technology/path_profile.h"

namespace velt {

// "(width, offset, (layer, datatype))" with lengths in user units.
std::ostream& operator<<(std::ostream& out, const PathProfile& profile);

enum Polarization : uint32_t { PolarizationNone = 0, PolarizationTE = 1, PolarizationTM = 2 };

// The electrical part of a port specification: integration paths in the port's cross-section
// plane (x across the port; empty means automatic) and the impedance (absent means computed).
class ElectricalSpec {
  public:
    Ring voltage_path;
    Ring current_path;
    std::shared_ptr<Interpolator> impedance;

    bool operator==(const ElectricalSpec& other) const;
    bool operator!=(const ElectricalSpec& other) const { return !(*this == other); }
    // "voltage_path=[...], current_path=[...], impedance=..." (points in user units).
    std::string to_string(bool repr) const;
    // New point lists; the impedance cloned through the context.
    static std::shared_ptr<ElectricalSpec> clone(const ElectricalSpec& source, CopyContext& context);
    // Both paths mirrored across the port axis (x negated); the impedance copied anew.
    std::shared_ptr<ElectricalSpec> inverted() const;
};

// The cross-section of a port: its width, out-of-plane limits, modes and the path profiles that
// make up its geometry (database units), with an optional electrical part.
//
// Profiles are kept by key in unsigned byte order. Named profiles use the user's name; unnamed
// (positional) ones the byte 0xFF followed by the decimal index, so an index of 10 sorts right
// after 1. Inserting a key that is present keeps the first entry.
class PortSpec : public BaseType {
  public:
    std::string description;
    int64_t width = 0;
    std::array<int64_t, 2> limits{0, 0};
    int64_t default_radius = 0;
    uint32_t num_modes = 1;
    uint32_t added_solver_modes = 0;
    uint32_t polarization = PolarizationNone;
    double target_neff = 0.0;  // 0: not set
    std::map<std::string, PathProfile> path_profiles;
    std::shared_ptr<ElectricalSpec> electrical_spec;

    // Closed intervals [lo, hi] across the port, per layer, sorted and merged.
    using Interval = std::array<int64_t, 2>;
    using LayerCoverage = std::map<Layer, std::vector<Interval>>;

    PortSpec() : BaseType(PortSpecTag) {}

    // The key of the unnamed profile at `index`.
    static std::string positional_key(uint64_t index);
    // Named when the first key is empty or does not start with 0xFF (an empty map is positional).
    bool named() const;
    bool electrical() const { return electrical_spec != nullptr; }

    // Description, properties and ids take no part; target_neff within 1e-16.
    bool operator==(const PortSpec& other) const;
    bool operator!=(const PortSpec& other) const { return !(*this == other); }
    std::string to_string(bool repr) const override;

    // The copy recorded in the context for `source`, else a new copy recorded there (before
    // its electrical part is copied).
    static std::shared_ptr<PortSpec> clone(const std::shared_ptr<PortSpec>& source, CopyContext& context);

    // Profile operations: the results are new specifications without properties.
    // Whether the profiles are their own mirror image across the port axis.
    bool symmetric() const;
    // The mirror image: offsets and electrical x coordinates negated.
    PortSpec inverted() const;
    // Same modes, polarization and classification, and the same covered extent per layer inside
    // the open window as wide as the wider port.
    bool profile_matches(const PortSpec& other) const;
    LayerCoverage layer_coverage(int64_t window_width) const;
    // This specification with the other's profiles added side by side (shifted by `offset`);
    // positional, this one's profiles first.
    PortSpec combined_with(const PortSpec& other, int64_t offset) const;

    // Records.
    KELVARA_RECORD_ENTRY_POINTS(PortSpec);

  private:
    // A new specification with this one's scalar fields and no profiles, electrical part or
    // properties.
    PortSpec scalar_copy() const;
};

// Narrows the two mode counts of a port as stored (64-bit numbers) into its 32-bit fields: one
// beyond 32 bits is refused, never cut (false after an error, the fields untouched). Port
// specifications and fiber modes store them alike.
bool narrow_stored_mode_counts(uint64_t stored_modes, uint64_t stored_added_modes, uint32_t& num_modes,
                               uint32_t& added_solver_modes, ErrorHandler& error);

// {"width", "offset", "layer"} of one profile.
nlohmann::json path_profile_to_json(const PathProfile& profile);

}  // namespace velt
