/*
 * Places, compares, copies, keys and draws planar ports, and derives terminals, extension paths
 * and axis-aligned 3D data from them. The input direction governs most of it: it selects the
 * snapping rule for the centre, orients the derived geometry and decides whether two ports face
 * each other. The `inverted` flag mirrors the cross-section by negating profile offsets, so
 * reflecting or reversing a port toggles it. The global configuration supplies the grid and the
 * SVG switches at the moment of each call, so results depend on the settings then in force.
 */
#include "hierarchy/port.h"

#include <cmath>
#include <limits>
#include <set>

#include "base/checked_math.h"
#include "base/kvx_stream.h"
#include "base/text_format.h"
#include "core/config.h"
#include "core/copy_context.h"
#include "core/units.h"
#include "geometry/path.h"
#include "geometry/primitives.h"
#include "geometry/rectangle.h"
#include "geometry/shape_support.h"
#include "geometry/svg.h"
#include "hierarchy/record_bytes.h"
#include "hierarchy/terminal.h"
#include "technology/port_spec.h"

namespace velt {

namespace {

// Degrees to radians as direction × π, then / 180 (a different rounding from multiplying by a
// precomputed π / 180, which moves some rounded end points by one unit).
double radians(double degrees) { return degrees * M_PI / 180.0; }

// The cast keeps all 64 bits, so distinct unsigned values stay distinct in the key even above the
// signed range.
void append_key_uint64(std::string& key, uint64_t value) { append_key_int64(key, static_cast<int64_t>(value)); }

// A shared object within a content key: a presence byte, then its ordinal in the memo (the memo
// size when first met) and, the first time only, the length and bytes of its records. False when
// the records could not be written.
template <class T>
bool append_shared_key(std::string& key, ContentKeyMemo& memo, const std::shared_ptr<T>& object) {
    key.push_back(object ? 1 : 0);
    if (!object) return true;
    auto found = memo.find(object.get());
    if (found != memo.end()) {
        append_key_uint64(key, found->second);
        return true;
    }
    const uint64_t ordinal = memo.size();
    // Ordinals follow the order of first meeting: the first object of a walk writes 0 and its
    // records, and a later port sharing it writes just the presence byte and 0. The memo goes by
    // address, so its objects must stay alive during the walk. On a failed write the key already
    // holds a partial entry and must be discarded.
    memo.emplace(object.get(), ordinal);
    append_key_uint64(key, ordinal);
    std::string bytes;
    if (!record_bytes(object, bytes)) return false;
    // The length goes before the bytes so that the end of the records cannot be confused with
    // whatever is appended next.
    append_key_uint64(key, bytes.size());
    key += bytes;
    return true;
}

const char* python_bool(bool value) { return value ? "True" : "False"; }

// Text anchoring of a port's name by the quarter its direction lies in (modulo 360).
const char* name_anchor(double direction) {
    static const char* const anchors[4] = {
        "text-anchor=\"start\" dominant-baseline=\"text-after-edge\"",
        "text-anchor=\"end\" dominant-baseline=\"text-after-edge\"",
        "text-anchor=\"end\" dominant-baseline=\"text-before-edge\"",
        "text-anchor=\"start\" dominant-baseline=\"text-before-edge\"",
    };
    // A direction of 100 gives quarter 1; -30 gives floor -1, which the correction below turns
    // into 3. A direction that is not finite falls back to the first anchor, because converting it
    // to an integer would be undefined.
    double quarter = std::fmod(std::floor(direction / 90.0), 4.0);
    if (!std::isfinite(quarter)) return anchors[0];
    if (quarter < 0) quarter += 4.0;
    return anchors[static_cast<int>(quarter) & 3];
}

}  // namespace

Port::Port(const IntVec2& center_, double input_direction_, std::shared_ptr<PortSpec> spec_, bool extended_,
           bool inverted_, int64_t bend_radius_)
    : BaseType(PortTag),
      center(center_),
      input_direction(input_direction_),
      bend_radius(bend_radius_),
      spec(std::move(spec_)),
      extended(extended_),
      inverted(inverted_) {
    // Snapping reads `input_direction`, so it has to wait until the members are initialised.
    snap_center();
}

void Port::set_center(const IntVec2& value) {
    center = value;
    snap_center();
}

// With a grid of 10, a port at 0 or 180 degrees gets x on multiples of 10 and y on multiples of 5;
// at 90 or 270 the two swap, and at oblique angles both use 5. Assigning `input_direction` or
// `center` directly does not snap, so code that does so must call this afterwards.
void Port::snap_center() {
    const int64_t grid = config.grid;
    const int64_t half = grid / 2;
    if (equal_modulo(input_direction, 0.0, 180.0)) {
        center[0] = snap_coordinate(center[0], grid);
        center[1] = snap_coordinate(center[1], half);
    } else if (equal_modulo(input_direction, 90.0, 180.0)) {
        center[0] = snap_coordinate(center[0], half);
        center[1] = snap_coordinate(center[1], grid);
    } else {
        center[0] = snap_coordinate(center[0], half);
        center[1] = snap_coordinate(center[1], half);
    }
}

bool Port::is_connected_to(const Port& other) const {
    if (&other != this && center != other.center) return false;
    if (!spec || !other.spec) return false;
    if (spec->electrical() != other.spec->electrical()) return false;
    if (!equal_modulo(input_direction - 180.0, other.input_direction, 360.0)) return false;
    // Facing ports see a cross-section from opposite sides. Differing flags already account for
    // that mirroring, and a symmetric profile is unaffected by it, so the specifications are
    // compared directly. Two asymmetric ports with equal flags match only if one profile fits the
    // inversion of the other.
    const bool differ = inverted != other.inverted;
    if ((differ || spec->symmetric()) && spec->profile_matches(*other.spec)) return true;
    if (differ) return false;
    return spec->profile_matches(other.spec->inverted());
}

std::shared_ptr<Port> Port::reversed() const {
    auto result = std::make_shared<Port>(*this);
    // The sum is not reduced, so 270 becomes 450. The half turn keeps the port on the same axis,
    // so the centre needs no new snapping.
    result->input_direction += 180.0;
    result->inverted = !inverted;
    return result;
}

bool Port::transform(int64_t tx, int64_t ty, bool x_reflection, double rotation, double magnification,
                     ErrorHandler& error) {
    IntVec2 placed;
    // The point is checked before any member changes, which is what leaves the port untouched on
    // failure.
    if (!transform_point_checked(center, tx, ty, x_reflection, rotation, magnification, placed)) {
        error.error(transform_range_message);
        return false;
    }
    double direction = input_direction;
    if (x_reflection) {
        bend_radius = saturating_negate(bend_radius);
        inverted = !inverted;
        // Reflection acts before rotation: an input direction of 30 with reflection and a rotation
        // of 90 gives 60. The new direction must be in place before the centre is snapped below.
        direction = -direction;
    }
    input_direction = rotation + direction;
    center = placed;
    snap_center();
    return true;
}

Port Port::transformed(int64_t tx, int64_t ty, bool x_reflection, double rotation, double magnification,
                       ErrorHandler& error) const {
    IntVec2 placed;
    if (!transform_point_checked(center, tx, ty, x_reflection, rotation, magnification, placed)) {
        error.error(transform_range_message);
        return Port(center, input_direction, spec, extended, inverted, bend_radius);
    }
    const double direction = x_reflection ? rotation - input_direction : rotation + input_direction;
    const double radius = x_reflection ? -static_cast<double>(bend_radius) : static_cast<double>(bend_radius);
    // Going through the constructor snaps the new centre for the new direction. A bend radius of
    // 5000 under reflection and magnification 2 becomes -10000. Properties are not carried over,
    // unlike in `clone`.
    return Port(placed, direction, spec, extended, inverted != x_reflection, round_to_int64(radius * magnification));
}

AxisAlignedProperties Port::axis_aligned_properties() const {
    AxisAlignedProperties result;
    const int64_t lo = spec ? spec->limits[0] : 0;
    const int64_t hi = spec ? spec->limits[1] : 0;
    const int64_t width = spec ? spec->width : 0;
    // The record is shared with 3D ports and holds doubles; integer values stay exact up to 2^53.
    result.center = {static_cast<double>(center[0]), static_cast<double>(center[1]),
                     static_cast<double>(saturate((static_cast<__int128>(lo) + hi + 1) / 2))};

    const double angle = radians(input_direction);
    const double c = std::cos(angle), s = std::sin(angle);
    // The small tolerance settles the tie at 45 degrees in favour of the x axis, whatever the
    // rounding of sine and cosine.
    const bool x_axis = std::fabs(c) + 1e-8 >= std::fabs(s);
    const bool plus = (x_axis ? c : s) > 0;
    result.axis = x_axis ? 0 : 1;
    result.direction = plus ? '+' : '-';

    // `k` counts quarter turns to the nearest half-axis and `a` is the deviation from it. A
    // direction of 100 gives the positive y axis, k = 1 and a = 10, so a width of 1000 grows to
    // 1000 / cos(10°), rounded to 1015, along x; theta is 10 and phi 180.
    const int k = x_axis ? (plus ? 0 : 2) : (plus ? 1 : 3);
    double a = input_direction - 90.0 * k;
    if (std::isfinite(a)) {
        // Whole turns first for directions so large that stepping would take long; stepping
        // keeps the exact results of ordinary directions.
        if (std::fabs(a) > 1e6) a = std::fmod(a, 360.0);
        while (a > 180.0) a -= 360.0;
        while (a < -180.0) a += 360.0;
    }
    const int64_t transverse = round_to_int64(static_cast<double>(width) / std::cos(radians(a)));
    const int64_t depth = saturate(static_cast<__int128>(hi) - lo);
    result.size = {static_cast<double>(x_axis ? 0 : transverse), static_cast<double>(x_axis ? transverse : 0),
                   static_cast<double>(magnitude_of(depth))};
    // Theta holds only the size of the deviation; its sign is carried by phi, which switches
    // between 0 and 180.
    result.theta = std::fabs(a);
    if (x_axis)
        result.phi = a >= 0 ? 0.0 : 180.0;
    else
        result.phi = a >= 0 ? 180.0 : 0.0;
    return result;
}

std::shared_ptr<Terminal> Port::get_terminal(const std::string& name, ErrorHandler& error) const {
    if (!spec) return nullptr;
    auto found = spec->path_profiles.find(name);
    if (found == spec->path_profiles.end()) return nullptr;
    const PathProfile& profile = found->second;
    const int64_t offset = inverted ? saturating_negate(profile.offset) : profile.offset;
    // The line is built at the origin along y, across a direction of 0, so rotating it by the
    // input direction lays it across the port.
    auto line = std::make_shared<Rectangle>(IntVec2{0, offset}, IntVec2{0, magnitude_of(profile.width)}, 0.0);
    line->transform(center[0], center[1], false, input_direction, 1.0, error);
    return std::make_shared<Terminal>(profile.layer, std::move(line));
}

std::unordered_map<std::string, std::shared_ptr<Terminal>> Port::terminals(ErrorHandler& error) const {
    std::unordered_map<std::string, std::shared_ptr<Terminal>> result;
    if (!spec || !spec->named()) return result;
    for (const auto& entry : spec->path_profiles) result.emplace(entry.first, get_terminal(entry.first, error));
    return result;
}

std::vector<std::pair<Layer, std::shared_ptr<Path>>> Port::extension_paths(int64_t length,
                                                                           ErrorHandler& error) const {
    std::vector<std::pair<Layer, std::shared_ptr<Path>>> result;
    if (!spec) return result;
    const double angle = radians(input_direction);
    const double reach = static_cast<double>(length);
    const IntVec2 end{saturate(static_cast<__int128>(center[0]) + round_to_int64(reach * std::cos(angle))),
                      saturate(static_cast<__int128>(center[1]) + round_to_int64(reach * std::sin(angle)))};
    // A negative length runs the path backwards, which swaps its left and right sides, so the
    // offset sign flips once more: an inverted port extended outward uses the offsets unchanged.
    const bool negate = !spec->symmetric() && inverted != (length < 0);
    const bool on_quarter = std::fabs(std::round(input_direction / 90.0) * 90.0 - input_direction) < 1e-16;
    for (const auto& entry : spec->path_profiles) {
        const PathProfile& profile = entry.second;
        // Off the axes the path starts one grid unit early, so its slanted start still covers the
        // port's cross-section.
        double start_cap = 0.0;
        if (!on_quarter && profile.width > 0)
            start_cap = static_cast<double>(config.grid) / static_cast<double>(profile.width);
        auto path = std::make_shared<Path>(center, profile.width, negate ? saturating_negate(profile.offset) : profile.offset,
                                           RealVec2{start_cap, 0.0}, false, false, false);
        path->segment_to(end[0], end[1], false, false, 0, 10000, nullptr, -1.0, nullptr, error);
        result.emplace_back(profile.layer, std::move(path));
    }
    return result;
}

// Two ports give equal bytes only if every field written here agrees, so a new field that affects
// connectivity must be added. The port's own properties are left out.
bool Port::append_content_key(std::string& key, ContentKeyMemo& memo) const {
    key.push_back(static_cast<char>(PortTag));
    append_key_int64(key, center[0]);
    append_key_int64(key, center[1]);
    append_key_double(key, input_direction);
    append_key_int64(key, bend_radius);
    key.push_back(extended ? 1 : 0);
    key.push_back(inverted ? 1 : 0);
    return append_shared_key(key, memo, spec);
}

std::string Port::to_string(bool repr) const {
    if (repr) {
        return "Port(center=" + user_point_text(center) + ", input_direction=" + format_g(input_direction) +
               ", spec=" + (spec ? spec->to_string(true) : std::string("None")) +
               ", extended=" + python_bool(extended) + ", inverted=" + python_bool(inverted) +
               ", bend_radius=" + format_g(to_user(bend_radius)) + ")";
    }
    return "Port at " + user_point_text(center) + " at " + format_g(input_direction) + " deg with spec \"" +
           (spec ? spec->description : std::string()) + "\"";
}

std::shared_ptr<Port> Port::clone(CopyContext& context) const {
    return CopyContext::clone(context.ports, this, [&] {
        std::shared_ptr<PortSpec> spec_copy = spec ? PortSpec::clone(spec, context) : nullptr;
        // The constructor snaps again, so the copy's centre can differ from this one if the grid
        // has changed since.
        auto copy = std::make_shared<Port>(center, input_direction, std::move(spec_copy), extended, inverted,
                                           bend_radius);
        copy->copy_properties_from(*this);
        return copy;
    });
}

std::string Port::to_svg(const std::string& name, bool solid) const {
    if (!(solid ? config.svg_ports : config.svg_reference_ports)) return {};
    const std::string x = format_fixed6(to_user(center[0]));
    std::string text = "<g transform=\"translate(" + x + " " + format_fixed6(to_user(center[1])) + ") rotate(" +
                       format_fixed6(input_direction) + ")\">";
    bool show_name;
    if (solid) {
        const double half = to_user(spec ? spec->width : 0) * 0.5;
        text += "<path class=\"port\" d=\"M 0," + format_fixed6(-half) + " V " + format_fixed6(half) +
                "\" /><use href=\"#port-symbol\" />";
        if (bend_radius != 0) {
            // The bend mark sits on the edge of the port towards which it turns: +half for a
            // positive radius, -half for a negative one.
            text += "<g transform=\"translate(0 " + format_fixed6(bend_radius < 0 ? -half : half) +
                    ")\"><use href=\"#port-bend-symbol\" /></g>";
        }
        text += "</g>";
        show_name = config.svg_port_names;
    } else {
        text += "<use href=\"#ref-port-symbol\" /></g>";
        show_name = config.svg_reference_port_names;
    }
    if (name.empty() || !show_name) return text;
    // The name is added after the rotated group is closed, so it stays unrotated and only its
    // anchoring follows the direction.
    return text + svg_name_text(name_anchor(input_direction), x, format_fixed6(-to_user(center[1])), name);
}

}  // namespace velt
