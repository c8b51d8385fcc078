/*
 * Implements free-standing ports: construction, planar placement, comparison, projection onto an
 * axis-aligned plane, and text and SVG output. User values pass through the setters, which snap
 * the center and normalise the vector; stored, copied and transformed values bypass them and stay
 * exactly as computed. The geometry methods take the input vector to have unit length and do not
 * rescale it. The mode's kind selects the type tag and the cast used for sizing, and the
 * polarization direction is derived from the axis and tilt found by the plane calculation.
 */
#include "solid/port3d.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/text_format.h"
#include "core/config.h"
#include "core/units.h"
#include "geometry/primitives.h"
#include "geometry/svg.h"

namespace velt {

namespace {

using std::numbers::pi;
// Serves as the shortest length that gets normalised, the tolerance between input vectors, and the
// transverse length from which a port counts as tilted. Neighbouring doubles just below 1 are
// about 1.1e-16 apart, so a component of that size has to agree exactly in a comparison.
constexpr double tiny = 1e-16;

uint8_t tag_of(const PortMode& mode) {
    return mode.kind == PortMode::FiberKind ? FiberPortTag : GaussianPortTag;
}

std::array<double, 3> normalized(const std::array<double, 3>& v) {
    double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // A zero vector would turn into NaN components through 0 times infinity, so it is returned
    // unscaled; the result is then not of unit length.
    if (length < tiny) return v;
    double factor = 1.0 / length;
    return {v[0] * factor, v[1] * factor, v[2] * factor};
}

double dot(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// "(x, y, z)" in the default number format.
std::string vector3_text(double x, double y, double z) {
    std::string text = "(";
    text += format_g(x);
    text += ", ";
    text += format_g(y);
    text += ", ";
    text += format_g(z);
    return text + ")";
}

// The anchor of a port label by the quadrant of the port's direction.
const char* label_anchor(double angle) {
    // Truncation goes toward zero, so negative angles need the shift by 3: 135 gives 1, -45 gives
    // 0 + 3 = 3, and -135 gives -1 + 3 = 2.
    double k = std::fmod(std::trunc(angle / 90.0), 4.0);
    if (angle < 0) k += 3;
    if (k == 1) return "text-anchor=\"end\" dominant-baseline=\"text-after-edge\"";
    if (k == 2) return "text-anchor=\"end\" dominant-baseline=\"text-before-edge\"";
    if (k == 3) return "text-anchor=\"start\" dominant-baseline=\"text-before-edge\"";
    return "text-anchor=\"start\" dominant-baseline=\"text-after-edge\"";
}

}  // namespace

int dominant_axis(const std::array<double, 3>& v) {
    double x = std::fabs(v[0]), y = std::fabs(v[1]), z = std::fabs(v[2]);
    if (x >= y && x >= z) return 0;
    if (y > x && y >= z) return 1;
    return 2;
}

double clamped_acos(double value) { return std::acos(std::clamp(value, -1.0, 1.0)); }

int64_t snap_port3d_coordinate(int64_t value) { return snap_coordinate(value, config.grid / 2); }

Port3D::Port3D(Stored, const std::array<int64_t, 3>& center_, const std::array<double, 3>& input_vector_,
               std::shared_ptr<PortMode> mode_)
    : BaseType(Void), center(center_), input_vector(input_vector_), mode(std::move(mode_)) {
    // Reads the member, since the parameter mode_ has already been moved from. The mode must not
    // be null here.
    type_tag = tag_of(*mode);
}

Port3D::Port3D(const std::array<int64_t, 3>& center_, const std::array<double, 3>& input_vector_,
               std::shared_ptr<PortMode> mode_)
    : Port3D(Stored{}, center_, input_vector_, std::move(mode_)) {
    // The delegated constructor has stored the raw values together with the mode and tag; the
    // setters now replace them with the snapped and normalised ones.
    set_center(center_);
    set_input_vector(input_vector_);
}

Port3D::Port3D(const Port3D& other)
    : BaseType(other), center(other.center), input_vector(other.input_vector), mode(other.mode->copy()) {}

std::shared_ptr<Port3D> Port3D::from_stored(const std::array<int64_t, 3>& center,
                                            const std::array<double, 3>& input_vector,
                                            std::shared_ptr<PortMode> mode) {
    // The constructor is private and std::make_shared could not call it, hence the plain new.
    return std::shared_ptr<Port3D>(new Port3D(Stored{}, center, input_vector, std::move(mode)));
}

void Port3D::set_center(const std::array<int64_t, 3>& value) {
    for (int i = 0; i < 3; ++i) center[i] = snap_port3d_coordinate(value[i]);
}

void Port3D::set_input_vector(const std::array<double, 3>& value) { input_vector = normalized(value); }

std::shared_ptr<Port3D> Port3D::clone(CopyContext& context) const {
    return CopyContext::clone(context.ports_3d, this, [&] {
        auto copy = from_stored(center, input_vector, mode->clone(context));
        // from_stored builds a fresh port from center, vector and mode alone, so the properties
        // have to be carried over separately.
        copy->copy_properties_from(*this);
        return copy;
    });
}

bool Port3D::transform(int64_t tx, int64_t ty, bool x_reflection, double rotation, double magnification,
                       ErrorHandler& error) {
    // The new position goes to a local first, so that a failed range check leaves the center and
    // the vector untouched.
    IntVec2 xy;
    if (!transform_point_checked({center[0], center[1]}, tx, ty, x_reflection, rotation, magnification, xy)) {
        error.error(transform_range_message);
        return false;
    }
    center[0] = xy[0];
    center[1] = xy[1];
    // The direction takes part in reflection and rotation but gets zero translation and
    // magnification 1, which keeps its length. Its z component stays, as the placement acts in the
    // xy plane.
    RealVec2 direction = transform_real_point({input_vector[0], input_vector[1]}, x_reflection, 0.0, 0.0, rotation, 1.0);
    input_vector[0] = direction[0];
    input_vector[1] = direction[1];
    return true;
}

Port3D Port3D::transformed(int64_t tx, int64_t ty, bool x_reflection, double rotation, double magnification,
                           ErrorHandler& error) const {
    Port3D result(*this);
    // The success flag is dropped: on failure the caller receives an unmoved copy and learns of it
    // through the error handler alone.
    result.transform(tx, ty, x_reflection, rotation, magnification, error);
    return result;
}

bool Port3D::matches(const Port3D& other) const {
    if (this == &other) return true;
    std::array<double, 3> d{input_vector[0] - other.input_vector[0], input_vector[1] - other.input_vector[1],
                            input_vector[2] - other.input_vector[2]};
    // Centers must be equal to the unit, and the vectors are compared by the length of their
    // difference, so ports at one place facing opposite ways do not match.
    return center == other.center && std::sqrt(dot(d, d)) < tiny && mode->matches(*other.mode);
}

bool Port3D::operator==(const Port3D& other) const {
    if (this == &other) return true;
    return matches(other) && *mode == *other.mode;
}

std::array<double, 2> Port3D::local_coordinates(const std::array<double, 3>& point) const {
    std::array<double, 3> p{point[0] - double(center[0]), point[1] - double(center[1]), point[2] - double(center[2])};
    // Signed distance along the input vector, negative behind the center. For center 0, vector (0,
    // 0, -1) and point (3, 4, -10) it is 10, and the radial part is sqrt(125 - 100) = 5.
    double axial = dot(p, input_vector);
    // Rounding can push the difference slightly below zero for points on the axis; without the max
    // the root would be NaN.
    double radial = std::sqrt(std::max(dot(p, p) - axial * axial, 0.0));
    return {radial, axial};
}

AxisAlignedProperties Port3D::axis_aligned_properties(const std::vector<double>& frequencies,
                                                      const std::vector<double>& permittivities) const {
    const std::array<double, 3>& v = input_vector;
    AxisAlignedProperties result;
    result.center = {double(center[0]), double(center[1]), double(center[2])};
    int axis = dominant_axis(v);
    result.axis = axis;
    // The transverse axes of the normal axis, in order.
    const int first_axis = axis == 0 ? 1 : 0;
    // Axis 0 gives the pair (1, 2), axis 1 gives (0, 2) and axis 2 gives (0, 1).
    const int second_axis = axis == 2 ? 1 : 2;
    double first = v[first_axis], second = v[second_axis], dominant = v[axis];
    result.direction = dominant > 0 ? '+' : '-';
    if (std::sqrt(first * first + second * second) >= tiny) {
        // Tilt from the axis, at least 0 and below 90 degrees, since the sign is held in
        // direction. For (0, 0.6, -0.8) the axis is 2, direction is '-' and theta is acos(0.8),
        // about 36.87.
        result.theta = clamped_acos(std::fabs(dominant)) * 180.0 / pi;
        // A negative dominant component adds half a turn, which gives the azimuth of the reversed
        // vector. In the same example atan2(0.6, 0) is 90 degrees and phi becomes 270.
        result.phi = (std::atan2(second, first) / pi + (dominant < 0 ? 1.0 : 0.0)) * 180.0;
    }
    // The casts below are unchecked and rely on kind naming the real class. Gaussian sizing takes
    // theta and phi, so it must follow their calculation.
    if (mode->kind == PortMode::GaussianKind) {
        std::array<double, 2> size = static_cast<const GaussianMode&>(*mode).plane_size(
            frequencies, permittivities, result.theta, result.phi);
        result.size[first_axis] = size[0];
        result.size[second_axis] = size[1];
    } else {
        FiberPlane plane = static_cast<const FiberMode&>(*mode).plane_size(v, axis);
        result.size = plane.size;
        result.extent = plane.extent;
    }
    return result;
}

std::array<double, 3> Port3D::transverse_direction() const {
    AxisAlignedProperties plane = axis_aligned_properties({}, {});
    // Without tilt the projection below would have zero length and the division would fail, so a
    // fixed transverse axis is returned. This also catches tilts so small that acos rounds to 0.
    if (plane.theta == 0) return plane.axis == 0 ? std::array<double, 3>{0, 1, 0} : std::array<double, 3>{1, 0, 0};
    std::array<double, 3> e{};
    e[plane.axis] = 1.0;
    // Takes the part of the axis vector along the port away, leaving a perpendicular rest to be
    // scaled to length 1. For (0, 0.6, -0.8) along is -0.8, the rest is (0, 0.48, 0.36) with
    // length 0.6, and the result is (0, 0.8, 0.6).
    double along = dot(e, input_vector);
    std::array<double, 3> result{e[0] - along * input_vector[0], e[1] - along * input_vector[1],
                                 e[2] - along * input_vector[2]};
    double length = std::sqrt(dot(result, result));
    return {result[0] / length, result[1] / length, result[2] / length};
}

std::string Port3D::to_string(bool repr) const {
    std::string text = mode->kind == PortMode::FiberKind ? "FiberPort" : "GaussianPort";
    // The text scales by 1e-5 (not a division by 1e5, which rounds some centers differently).
    std::string where = vector3_text(times_user_unit(center[0]), times_user_unit(center[1]), times_user_unit(center[2]));
    if (!repr) return text + " at " + where;
    return text + "(" + where + ", " + vector3_text(input_vector[0], input_vector[1], input_vector[2]) + ", " +
           mode->repr_fields() + ")";
}

std::string Port3D::to_svg(const std::string& name, bool top_level) const {
    std::string x = format_fixed6(to_user(center[0]));
    double y = to_user(center[1]);
    // The z component plays no part: for (0, 0, -1) atan2(0, 0) gives 0 and the symbol is drawn
    // unturned.
    double angle = std::atan2(input_vector[1], input_vector[0]) * 180.0 / pi;
    std::string svg = "<g transform=\"translate(" + x + " " + format_fixed6(y) + ") rotate(" +
                      format_fixed6(angle) + ")\">";
    // Below the top level a different symbol is referenced and the name is left out.
    if (!top_level) return svg + "<use href=\"#ref-port-symbol\" /></g>";
    svg += "<use href=\"#port-symbol\" /></g>";
    if (name.empty()) return svg;
    // The label is added after the closed group, so the symbol's rotation does not turn the text;
    // the angle merely selects its anchor.
    return svg + svg_name_text(label_anchor(angle), x, format_fixed6(-y), name);
}

}  // namespace velt
