#pragma once
// What a 3D port carries: a Gaussian beam or the guided modes of a fiber cross-section.
#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "base/record_fwd.h"
#include "core/copy_context.h"
#include "geometry/structure.h"
#include "technology/medium.h"

namespace velt {

// The mode of a 3D port. Its kind decides the port's type (FiberPort or GaussianPort).
class PortMode {
  public:
    enum Kind : int32_t { GaussianKind = 0, FiberKind = 1 };

    int32_t kind;

    virtual ~PortMode() = default;

    // A new mode with this one's fields; structures shared (the port's copy constructor).
    virtual std::shared_ptr<PortMode> copy() const = 0;
    // A deep copy within one copy operation: structures copied through the context, media shared.
    virtual std::shared_ptr<PortMode> clone(CopyContext& context) const = 0;
    // The mode seen in a mirror that reflects the port's cross-section about its vertical axis.
    virtual std::shared_ptr<PortMode> reflected(ErrorHandler& error) const = 0;
    // Number of modes the port carries and extra modes its solver computes.
    virtual uint32_t mode_count() const = 0;
    virtual uint32_t added_mode_count() const = 0;
    // "name=value, ..." of the fields, for the port's repr text (lengths in user units).
    virtual std::string repr_fields() const = 0;

    // The loose comparison of port connections: field tolerance and extrusion limits are ignored.
    bool matches(const PortMode& other) const;
    // The strict comparison of port equality.
    bool operator==(const PortMode& other) const;
    bool operator!=(const PortMode& other) const { return !(*this == other); }

    // Native record of a mode, the tail of its port's record. The reader reports a record it
    // cannot use and gives an empty pointer.
    static void write_kvx(KvxStream& stream, ByteBuffer& out, const PortMode& mode, ErrorHandler& error);
    static std::shared_ptr<PortMode> read_kvx(KvxStream& stream, ErrorHandler& error);

  protected:
    explicit PortMode(int32_t kind_) : kind(kind_) {}
    PortMode(const PortMode&) = default;
    PortMode& operator=(const PortMode&) = default;
};

// A Gaussian beam launched along the port's input vector. Lengths are database units.
class GaussianMode : public PortMode {
  public:
    double waist_radius = 0.0;
    // Waist position along the input vector, measured from the port center.
    double waist_position = 0.0;
    // Degrees about the input vector, from the port's transverse direction.
    double polarization_angle = 0.0;
    // Fraction of the peak field that bounds the beam's footprint.
    double field_tolerance = 0.0;

    GaussianMode() : PortMode(GaussianKind) {}
    GaussianMode(double waist_radius_, double waist_position_, double polarization_angle_,
                 double field_tolerance_)
        : PortMode(GaussianKind),
          waist_radius(waist_radius_),
          waist_position(waist_position_),
          polarization_angle(polarization_angle_),
          field_tolerance(field_tolerance_) {}

    std::shared_ptr<PortMode> copy() const override;
    std::shared_ptr<PortMode> clone(CopyContext& context) const override;
    // Waist position and polarization angle negated.
    std::shared_ptr<PortMode> reflected(ErrorHandler& error) const override;
    uint32_t mode_count() const override { return 1; }
    uint32_t added_mode_count() const override { return 0; }
    std::string repr_fields() const override;

    // Peak electric and magnetic amplitudes (E, H) of a beam carrying 1 W in a medium of the
    // given relative permittivity, the waist radius taken in database units.
    std::array<double, 2> field_amplitudes(double permittivity) const;
    // Normalised complex field at radial distance r and axial distance z from the port center
    // (database units); its phase is zero at the center.
    std::complex<double> scalar_field(double r, double z, double frequency, double permittivity) const;
    // Full extents (database units) along the two transverse axes of an axis-aligned plane that
    // holds the beam's footprint when the beam is tilted by theta (degrees) from the plane's
    // normal towards azimuth phi (degrees); the largest over the frequencies, each with its
    // permittivity (lists of equal length). No frequency gives (0, 0).
    std::array<double, 2> plane_size(const std::vector<double>& frequencies,
                                     const std::vector<double>& permittivities, double theta,
                                     double phi) const;
};

// A planar structure of a fiber cross-section and the medium that fills it. Neither is empty.
struct CrossSectionEntry {
    std::shared_ptr<Structure> structure;
    std::shared_ptr<Medium> medium;
};

// The window of a fiber cross-section projected on an axis-aligned plane.
struct FiberPlane {
    std::array<double, 3> size{};  // database units, 0 along the plane's normal
    int64_t extent = 0;            // depth of the tilted window along the normal
};

// Guided modes of a fiber cross-section, solved for by the solver package.
class FiberMode : public PortMode {
  public:
    enum Polarization : int32_t { PolarizationNone = 0, PolarizationTE = 1, PolarizationTM = 2 };

    // Structures in the port's local cross-section plane, in order.
    std::vector<CrossSectionEntry> cross_section;
    // Width (along the horizontal transverse direction) and height of the window.
    std::array<int64_t, 2> size{};
    // Lower and upper distances of the extrusion around the port plane.
    std::array<int64_t, 2> extrusion_limits{};
    double target_neff = 0.0;  // 0: no target
    uint32_t num_modes = 1;
    uint32_t added_solver_modes = 0;
    int32_t polarization = PolarizationNone;

    FiberMode() : PortMode(FiberKind) {}

    std::shared_ptr<PortMode> copy() const override;
    std::shared_ptr<PortMode> clone(CopyContext& context) const override;
    // Structures copied and mirrored about the cross-section's vertical axis; media shared.
    std::shared_ptr<PortMode> reflected(ErrorHandler& error) const override;
    uint32_t mode_count() const override { return num_modes; }
    uint32_t added_mode_count() const override { return added_solver_modes; }
    std::string repr_fields() const override;

    // The window seen on the plane normal to `axis` (0 x, 1 y, 2 z) for the port's unit input
    // vector, `axis` being its dominant axis.
    FiberPlane plane_size(const std::array<double, 3>& input_vector, int axis) const;
};

// "" for none (and any unknown value), "TE", "TM".
const char* fiber_polarization_name(int32_t polarization);

}  // namespace velt
