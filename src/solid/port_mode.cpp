/*
 * Implements what the two port modes do: comparing, copying, mirroring, printing and measuring the
 * plane they need. PortMode compares kinds first and only then casts to the concrete class, which
 * is what makes the casts valid. The Gaussian side derives its numbers from a short-lived Beam
 * built for one frequency and permittivity; plane_size samples scalar_field to find where a tilted
 * beam fades. The fiber side treats its structures as shared pointers, so copies that will be
 * changed must first clone them. Lengths stay in database units until the text output converts
 * them.
 */
#include "solid/port_mode.h"

#include <cmath>
#include <numbers>
#include <unordered_set>

#include "base/text_format.h"
#include "core/units.h"
#include "geometry/primitives.h"
#include "solid/port3d.h"

namespace velt {

namespace {

constexpr double speed_of_light = 2.99792458e19;  // database units per second
constexpr double free_space_impedance = 376.73031366685353;
using std::numbers::pi;
constexpr double degrees = pi / 180.0;
constexpr double negligible = 1e-16;

// The tolerance is absolute, not relative. At 1.5 neighbouring doubles are about 2.2e-16 apart, so
// from 1 upwards this amounts to exact equality. A NaN is not close to anything, itself included.
bool close(double a, double b) { return std::fabs(a - b) < negligible; }

// The beam's wave number (per database unit) and Rayleigh range for one frequency.
struct Beam {
    double k;
    double rayleigh_range;

    Beam(const GaussianMode& mode, double frequency, double permittivity) {
        // The square root of the relative permittivity is the refractive index. Frequency over a
        // speed in database units per second gives k per database unit, so it can be multiplied by
        // stored lengths directly.
        k = 2.0 * pi * frequency * std::sqrt(permittivity) / speed_of_light;
        rayleigh_range = k * mode.waist_radius * mode.waist_radius / 2.0;
    }
};

// Leaves out field_tolerance, which operator== adds. Angles are compared with a period of 360, so
// 350 and -10 degrees describe the same polarization.
bool gaussian_matches(const GaussianMode& a, const GaussianMode& b) {
    return close(a.waist_radius, b.waist_radius) && close(a.waist_position, b.waist_position) &&
           equal_modulo(a.polarization_angle, b.polarization_angle, 360.0);
}

// Entries are compared pairwise in order, so the same structures listed differently do not match.
// The sizes are checked first because the loop indexes both lists with one counter.
bool fiber_matches(const FiberMode& a, const FiberMode& b) {
    if (a.cross_section.size() != b.cross_section.size() || a.size != b.size || a.num_modes != b.num_modes ||
        a.added_solver_modes != b.added_solver_modes || a.polarization != b.polarization ||
        !close(a.target_neff, b.target_neff))
        return false;
    for (size_t i = 0; i < a.cross_section.size(); ++i) {
        const CrossSectionEntry& x = a.cross_section[i];
        const CrossSectionEntry& y = b.cross_section[i];
        if (!structure_equal(*x.structure, *y.structure) || !x.medium->equals(y.medium)) return false;
    }
    return true;
}

// A fiber mode with the scalar fields of `source` and the structures cloned through `context`.
std::shared_ptr<FiberMode> fiber_clone(const FiberMode& source, CopyContext& context) {
    // The copy constructor first shares the structures with the source; the loop then replaces the
    // shared pointers by clones. Media stay shared.
    auto result = std::make_shared<FiberMode>(source);
    for (CrossSectionEntry& entry : result->cross_section) entry.structure = clone_structure(*entry.structure, context);
    return result;
}

}  // namespace

const char* fiber_polarization_name(int32_t polarization) {
    return polarization == FiberMode::PolarizationTE   ? "TE"
           : polarization == FiberMode::PolarizationTM ? "TM"
                                                       : "";
}

bool PortMode::matches(const PortMode& other) const {
    if (kind != other.kind) return false;
    if (kind == GaussianKind)
        return gaussian_matches(static_cast<const GaussianMode&>(*this), static_cast<const GaussianMode&>(other));
    return fiber_matches(static_cast<const FiberMode&>(*this), static_cast<const FiberMode&>(other));
}

bool PortMode::operator==(const PortMode& other) const {
    // This also establishes that both kinds are equal, so the casts of other below are valid. What
    // remains is the one field per kind that matches ignores.
    if (!matches(other)) return false;
    if (kind == GaussianKind)
        return close(static_cast<const GaussianMode&>(*this).field_tolerance,
                     static_cast<const GaussianMode&>(other).field_tolerance);
    return static_cast<const FiberMode&>(*this).extrusion_limits ==
           static_cast<const FiberMode&>(other).extrusion_limits;
}

// Gaussian beam

std::shared_ptr<PortMode> GaussianMode::copy() const { return std::make_shared<GaussianMode>(*this); }

// A beam holds no structures, so there is nothing for the context to track and a plain copy is
// already deep.
std::shared_ptr<PortMode> GaussianMode::clone(CopyContext&) const { return copy(); }

std::shared_ptr<PortMode> GaussianMode::reflected(ErrorHandler&) const {
    auto result = std::make_shared<GaussianMode>(*this);
    result->waist_position = -waist_position;
    result->polarization_angle = -polarization_angle;
    return result;
}

std::string GaussianMode::repr_fields() const {
    return "waist_radius=" + format_g(to_user(waist_radius)) + ", waist_position=" +
           format_g(to_user(waist_position)) + ", polarization_angle=" + format_g(polarization_angle) +
           ", field_tolerance=" + format_g(field_tolerance);
}

// The constants make the beam carry 1 W: its power is E²/(2Z) times pi·w²/2, and with E² =
// 4Z/(pi·w²) the product is exactly 1. H follows as E divided by the impedance Z.
std::array<double, 2> GaussianMode::field_amplitudes(double permittivity) const {
    double impedance = free_space_impedance / std::sqrt(permittivity);
    double e = (2.0 / waist_radius) * std::sqrt(impedance / pi);
    return {e, e / impedance};
}

std::complex<double> GaussianMode::scalar_field(double r, double z, double frequency, double permittivity) const {
    Beam beam(*this, frequency, permittivity);
    double zr = beam.rayleigh_range;
    // Distance from the waist, not from the port center. One Rayleigh range away the ratio is 1,
    // the radius grows by the square root of 2 and the field on the axis drops to about 0.707.
    double d = z - waist_position;
    double ratio = d / zr;
    double w = waist_radius * std::sqrt(1.0 + ratio * ratio);
    // Computed as the inverse of the wavefront radius because the radius itself is infinite at the
    // waist; here d = 0 simply gives 0.
    double inverse_radius = d / (d * d + zr * zr);
    // The last term cancels the Gouy phase at the port center: with r = z = 0, d is
    // -waist_position and the two arctangents add up to zero.
    double phase = beam.k * (z + r * r * inverse_radius / 2.0) - std::atan(ratio) - std::atan(waist_position / zr);
    double amplitude = (waist_radius / w) * std::exp(-r * r / (w * w));
    return {amplitude * std::cos(phase), amplitude * std::sin(phase)};
}

std::array<double, 2> GaussianMode::plane_size(const std::vector<double>& frequencies,
                                               const std::vector<double>& permittivities, double theta,
                                               double phi) const {
    // The factor 2 turns the half extents u and l below into full ones. The absolute values make
    // the sign of the azimuth's sine and cosine irrelevant.
    double c_phi = 2.0 * std::fabs(std::cos(phi * degrees));
    double s_phi = 2.0 * std::fabs(std::sin(phi * degrees));
    double t = std::tan(theta * degrees);
    double cos_theta = 1.0 / std::sqrt(1.0 + t * t);
    double sin_theta = t * cos_theta;
    std::array<double, 2> result{0.0, 0.0};
    // Surplus entries in the longer list are ignored, which also keeps the indexing within both.
    size_t count = std::min(frequencies.size(), permittivities.size());
    for (size_t i = 0; i < count; ++i) {
        double f = frequencies[i], eps = permittivities[i];
        double ratio = waist_position / Beam(*this, f, eps).rayleigh_range;
        double w = waist_radius * std::sqrt(1.0 + ratio * ratio);
        // Solves exp(-l²/w²) = field_tolerance for l in the port plane. A tolerance of 0.01 gives
        // l of about 2.15 w. A real root needs a tolerance above 0 and at most 1.
        double l = w * std::sqrt(-std::log(field_tolerance));
        double u = l;
        // Along the tilt direction a point of the plane also moves along the beam, where the
        // radius changes, so there is no closed form as for l. The search starts at l and grows by
        // 20% a step, so it may overshoot the true edge by up to that much.
        if (t > negligible) {
            double bound = field_tolerance * std::abs(scalar_field(0.0, 0.0, f, eps));
            double rho = l;
            // The tilted footprint falls off towards zero, so the growth ends; a radius that
            // cannot grow (zero) or has left the doubles ends it as well.
            while (rho > 0.0 && std::isfinite(rho) &&
                   bound < std::abs(scalar_field(rho * cos_theta, rho * sin_theta, f, eps)))
                rho *= 1.2;
            u = rho;
        }
        // At azimuth 0 this is (2u, 2l), at 90 degrees (2l, 2u). In between, the sums bound the
        // rotated u by l rectangle.
        result[0] = std::max(result[0], u * c_phi + l * s_phi);
        result[1] = std::max(result[1], l * c_phi + u * s_phi);
    }
    return result;
}

// Fiber cross-section

std::shared_ptr<PortMode> FiberMode::copy() const { return std::make_shared<FiberMode>(*this); }

std::shared_ptr<PortMode> FiberMode::clone(CopyContext& context) const { return fiber_clone(*this, context); }

std::shared_ptr<PortMode> FiberMode::reflected(ErrorHandler& error) const {
    CopyContext context;
    auto result = fiber_clone(*this, context);
    // Entries may point to one and the same structure. Mirroring it a second time would put it
    // back, so the set lets each structure be mirrored once.
    std::unordered_set<const Structure*> mirrored;
    for (CrossSectionEntry& entry : result->cross_section)
        if (mirrored.insert(entry.structure.get()).second) entry.structure->mirror({0, 1}, {0, 0}, error);
    return result;
}

std::string FiberMode::repr_fields() const {
    std::string text = "size=(" + format_g(to_user(size[0])) + ", " + format_g(to_user(size[1])) +
                       "), extrusion_limits=(" + format_g(to_user(extrusion_limits[0])) + ", " +
                       format_g(to_user(extrusion_limits[1])) + "), cross_section=[";
    for (size_t i = 0; i < cross_section.size(); ++i) {
        if (i) text += ", ";
        text += '(';
        text += cross_section[i].structure->to_string(true);
        text += ", ";
        text += cross_section[i].medium->to_string(true);
        text += ')';
    }
    text += "], num_modes=" + std::to_string(num_modes) + ", added_solver_modes=" + std::to_string(added_solver_modes) +
            ", target_neff=" + format_g(target_neff) + ", polarization=\"" + fiber_polarization_name(polarization) +
            "\"";
    return text;
}

// Projects the window's corners along v onto the plane. For v = (0.6, 0, 0.8) and axis 2, the
// corners are (-0.8H, W, 0.6H) and (0.8H, W, -0.6H), ta is 0.75H, and the result is size (1.25H,
// W, 0) with extent 0.75H.
FiberPlane FiberMode::plane_size(const std::array<double, 3>& v, int axis) const {
    if (axis < 0 || axis > 2) return {};
    double theta = clamped_acos(v[2]);
    // This angle makes u horizontal and perpendicular to v; u, w and v then form an orthonormal
    // set. For a vertical v both arguments are zero, and atan2 still returns a defined angle.
    double phi = std::atan2(v[0], -v[1]);
    const std::array<double, 3> u{std::cos(phi), std::sin(phi), 0.0};
    const std::array<double, 3> w{-std::cos(theta) * std::sin(phi), std::cos(theta) * std::cos(phi), std::sin(theta)};
    double width = static_cast<double>(size[0]), height = static_cast<double>(size[1]);
    std::array<double, 3> a{}, b{};
    for (int i = 0; i < 3; ++i) {
        // Full width and height are used instead of halves, so the maxima below are full extents.
        // The other two corners are -a and -b, which the absolute values cover.
        a[i] = width * u[i] + height * w[i];
        b[i] = width * u[i] - height * w[i];
    }
    // Distance to slide along v until the corner meets the plane. It needs a nonzero v[axis]; the
    // dominant component of a unit vector is at least about 0.577.
    double ta = a[axis] / v[axis], tb = b[axis] / v[axis];
    FiberPlane result;
    for (int i = 0; i < 3; ++i)
        if (i != axis) result.size[i] = std::max(std::fabs(a[i] - ta * v[i]), std::fabs(b[i] - tb * v[i]));
    result.extent = round_to_int64(std::max(std::fabs(ta), std::fabs(tb)));
    return result;
}

}  // namespace velt
