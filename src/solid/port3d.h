#pragma once
// Ports not bound to a layer: a point in space, the direction in which light enters the device
// and the mode it carries (a FiberPort for a fiber mode, a GaussianPort for a Gaussian beam).
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"
#include "core/copy_context.h"
#include "solid/axis_aligned_properties.h"
#include "solid/port_mode.h"

namespace velt {

class Port3D : public BaseType {
  public:
    // Database units.
    std::array<int64_t, 3> center{};
    // Unit length unless it was given shorter than 1e-16.
    std::array<double, 3> input_vector{};
    // Never empty; its kind gives the type tag.
    std::shared_ptr<PortMode> mode;

    // A port from values given by a user: the center snapped to half the configured grid, the
    // input vector normalised.
    Port3D(const std::array<int64_t, 3>& center_, const std::array<double, 3>& input_vector_,
           std::shared_ptr<PortMode> mode_);
    // A new port with the other's center, input vector and a copy of its mode (structures and
    // media shared); properties deep-copied, fresh id.
    Port3D(const Port3D& other);

    // A port with the center and input vector exactly as given (stored or copied values, which
    // earlier placements may have moved off the grid).
    static std::shared_ptr<Port3D> from_stored(const std::array<int64_t, 3>& center,
                                               const std::array<double, 3>& input_vector,
                                               std::shared_ptr<PortMode> mode);

    // Setters of user values, snapped and normalised as by the constructor.
    void set_center(const std::array<int64_t, 3>& value);
    void set_input_vector(const std::array<double, 3>& value);

    // The copy recorded in the context's 3D-port map, else a new one recorded there, its mode
    // cloned through the context.
    std::shared_ptr<Port3D> clone(CopyContext& context) const;

    // Placement: the center's x and y move as a point (z kept), the input vector turns and
    // reflects in the plane; no grid snap and no normalisation. A center that would leave the
    // coordinate range is reported as the planar transforms report it, the port left unchanged.
    bool transform(int64_t tx, int64_t ty, bool x_reflection, double rotation, double magnification,
                   ErrorHandler& error);
    Port3D transformed(int64_t tx, int64_t ty, bool x_reflection, double rotation, double magnification,
                       ErrorHandler& error) const;

    // Loose comparison of port connections (mode field tolerance and extrusion limits ignored).
    bool matches(const Port3D& other) const;
    // Strict comparison: centers, input vectors within 1e-16 and equal modes.
    bool operator==(const Port3D& other) const;
    bool operator!=(const Port3D& other) const { return !(*this == other); }

    // (radial, axial) distances of a point (database units) from the port's axis and center.
    std::array<double, 2> local_coordinates(const std::array<double, 3>& point) const;
    // The axis-aligned plane of the port; Gaussian ports size it for the frequencies, each with
    // its relative permittivity (lists of equal length, possibly empty).
    AxisAlignedProperties axis_aligned_properties(const std::vector<double>& frequencies,
                                                  const std::vector<double>& permittivities) const;
    // The unit vector of polarization angle 0.
    std::array<double, 3> transverse_direction() const;

    // "GaussianPort at (x, y, z)" or, as repr, the center, input vector and mode fields.
    std::string to_string(bool repr) const override;
    // The port symbol at the center, turned to the input vector's direction in the plane; the
    // name as a label when drawn at the top level.
    std::string to_svg(const std::string& name, bool top_level) const;

    // Records. The readers keep the stored center and input vector as written.
    KELVARA_RECORD_ENTRY_POINTS(Port3D);

  private:
    struct Stored {};
    Port3D(Stored, const std::array<int64_t, 3>& center_, const std::array<double, 3>& input_vector_,
           std::shared_ptr<PortMode> mode_);
};

// Index of the largest component magnitude of a direction; ties go to x over y and z, and to y
// over z.
int dominant_axis(const std::array<double, 3>& v);
// acos of a value clamped to [-1, 1], so that a unit component a rounding step above 1 gives 0.
double clamped_acos(double value);

// A center coordinate on half the configured grid: ties toward +infinity.
int64_t snap_port3d_coordinate(int64_t value);

// JSON record of a 3D port inside its holder's JSON ("type" 21 or 22).
nlohmann::json port3d_to_json(Store& store, const std::shared_ptr<Port3D>& port, ErrorHandler& error);
std::shared_ptr<Port3D> port3d_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);

}  // namespace velt
