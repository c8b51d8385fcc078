/*
 * Implements an elliptical shape that may have a hole, be cut to a sector and be rotated about its
 * center. Measures come from closed formulas where the shape is simple enough, and otherwise from
 * a polygon that cached_polygon builds on first need and keeps. Methods that change the geometry
 * therefore clear that cache before they write the fields. Moves and transformations check their
 * results first, so that a failure leaves the shape as it was.
 */
#include "geometry/circle.h"
#include "core/units.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/text_format.h"
#include "base/type_tag.h"
#include "geometry/primitives.h"
#include "geometry/svg.h"

namespace velt {

namespace {
using std::numbers::pi;


uint128_t abs_difference(int64_t a, int64_t b) {
    // The difference of two 64-bit values can need 65 bits, so it is taken in 128.
    __int128 d = static_cast<__int128>(a) - static_cast<__int128>(b);
    return static_cast<uint128_t>(d < 0 ? -d : d);
}
// The span of a sector as drawn and measured: at most one full turn. Spans beyond it would draw
// the same outline over and over, with a point count growing with the span.
double drawn_span(const RealVec2& sector) {
    // Sector ends are kept in ascending order, so only the upper limit needs a test. A sector of
    // (30, 750) spans 720 degrees and is drawn as 360, from 30 to 390.
    double span = sector[1] - sector[0];
    return span > 360.0 ? 360.0 : span;
}
}  // namespace

Circle::Circle(const IntVec2& radius_, const IntVec2& inner_radius_, const IntVec2& center_,
               const RealVec2& sector_, double rotation_, uint32_t min_evals_)
    : Structure(CircleTag, CircleKind),
      radius(radius_),
      inner_radius(inner_radius_),
      center(center_),
      rotation(rotation_),
      min_evals(min_evals_) {
    // Goes through set_sector so that the ends are ordered from the start.
    set_sector(sector_[0], sector_[1]);
}

// Keeps sector[0] <= sector[1], on which the span calculations rely: (90, 0) is stored as (0, 90).
// The polygon cache is not touched here, so a caller changing an existing shape has to clear it,
// as transform does.
void Circle::set_sector(double start, double end) {
    if (end < start) std::swap(start, end);
    sector = {start, end};
}

bool Circle::is_circular() const {
    return radius[0] == radius[1] && inner_radius[0] == inner_radius[1];
}

bool Circle::append_content_key(std::string& key) const {
    append_key_int32(key, kind);
    append_key_int64(key, radius[0]);
    append_key_int64(key, radius[1]);
    append_key_int64(key, inner_radius[0]);
    append_key_int64(key, inner_radius[1]);
    append_key_int64(key, center[0]);
    append_key_int64(key, center[1]);
    append_key_double(key, sector[0]);
    append_key_double(key, sector[1]);
    append_key_double(key, rotation);
    // Written low byte first by shifting, so the key does not depend on the machine's byte order:
    // 64 becomes the bytes 64, 0, 0, 0.
    uint32_t n = min_evals;
    for (int i = 0; i < 4; ++i) key.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return true;
}

// The key is made from the circle's own fields alone, so the memo has no use here.
bool Circle::append_content_key(std::string& key, ContentKeyMemo&) const { return append_content_key(key); }

std::string Circle::to_string(bool repr) const {
    if (!repr) return "Circle at " + user_point_text(center);
    return "Circle(radius=" + user_point_text(radius) + ", inner_radius=" + user_point_text(inner_radius) +
           ", center=" + user_point_text(center) + ", sector=(" + format_g(sector[0]) + ", " +
           format_g(sector[1]) + "), rotation=" + format_g(rotation) +
           ", min_evals=" + std::to_string(min_evals) + ")";
}

std::shared_ptr<Structure> Circle::copy() const {
    auto result = std::make_shared<Circle>(radius, inner_radius, center, sector, rotation, min_evals);
    result->copy_properties_from(*this);
    return result;
}

// Returns a reference to the cache itself, not a copy. The lock covers the test and the building
// but ends on return, so the reference must not be used across a change of the shape.
Polygon& Circle::cached_polygon() {
    const CacheLock lock(cache_mutex);
    // A polygon with vertices marks the cache as filled.
    if (!polygon_cache.vertices.empty()) return polygon_cache;
    Ring exterior;
    std::vector<Ring> holes;
    // The outline is built around the origin and moved to the center at the end. A full shape
    // keeps its hole as a separate ring.
    if (is_full()) {
        exterior = ellipse_points(radius[0], radius[1], min_evals, false);
        if (has_hole()) holes.push_back(ellipse_points(inner_radius[0], inner_radius[1], min_evals, true));
    } else {
        double start = sector[0] / 180.0 * pi;
        double end = (sector[0] + drawn_span(sector)) / 180.0 * pi;
        exterior = elliptical_arc_points(min_evals, double(radius[0]), double(radius[1]), start, end);
        if (has_hole()) {
            // The inner arc runs from end back to start, so that appending it to the outer arc
            // closes one simple band outline instead of crossing it.
            Ring inner = elliptical_arc_points(min_evals, double(inner_radius[0]), double(inner_radius[1]),
                                               end, start);
            exterior.insert(exterior.end(), inner.begin(), inner.end());
        } else {
            // Without a hole the two straight sides meet at the center, which is still the origin
            // at this point.
            exterior.push_back({0, 0});
        }
    }
    if (rotation == 0.0) {
        // Without rotation the transformation is the translation to the center, made in place.
        for (IntVec2& p : exterior) p = center + p;
        for (Ring& hole : holes)
            for (IntVec2& p : hole) p = center + p;
    } else {
        exterior = transform_points(exterior, center[0], center[1], false, rotation, 1.0);
        for (Ring& hole : holes) hole = transform_points(hole, center[0], center[1], false, rotation, 1.0);
    }
    polygon_cache = Polygon(std::move(exterior), std::move(holes));
    return polygon_cache;
}

Polygon Circle::to_polygon(ErrorHandler&) {
    // The cache keeps no properties: the copy takes this circle's only once.
    Polygon result(cached_polygon());
    result.copy_properties_from(*this);
    return result;
}

ExactValue Circle::area(ErrorHandler& error) {
    // The area of the full ring, before any sector share. Radii of 20 and 10 give (400 - 100) * pi
    // = 942.48, which is returned as 942.
    double t = (double(radius[0]) * double(radius[1]) - double(inner_radius[0]) * double(inner_radius[1])) * pi;
    if (is_full()) {
        ExactValue value{truncate_to_u128(std::fabs(t)), false};
        // The sign is held apart from the magnitude. It is negative when the inner product exceeds
        // the outer, and a magnitude truncated to zero is never marked negative.
        value.negative = t < 0 && value.magnitude != 0;
        return value;
    }
    if (is_circular()) {
        // A circular sector takes its share of the turn: 90 degrees gives 0.25 of the ring.
        // Elliptical sectors are measured on the polygon instead.
        double f = drawn_span(sector) / 360.0;
        ExactValue value{truncate_to_u128(std::fabs(t) * std::fabs(f)), false};
        value.negative = value.magnitude != 0 && ((t < 0) != (f < 0));
        return value;
    }
    return cached_polygon().area(error);
}

int64_t Circle::perimeter(ErrorHandler& error) {
    if (!is_circular()) return cached_polygon().perimeter(error);
    // Outer and inner circumference together, 2 pi (R + r). A sector takes its share of both arcs
    // and adds two straight sides of R - r. With R = 100, no hole and 90 degrees, the arcs round
    // from 157.08 to 157, and the sides bring the total to 357.
    double p = double(wrapping_add(radius[0], inner_radius[0])) * 2.0 * pi;
    if (is_full()) return truncate_to_int64(p + 0.5);
    int64_t arcs = truncate_to_int64(drawn_span(sector) * p / 360.0 + 0.5);
    int64_t sides = wrapping_sub(radius[0], inner_radius[0]);
    return wrapping_add(arcs, wrapping_add(sides, sides));
}

IntBox Circle::bounds(ErrorHandler& error) {
    int64_t q;
    // At whole quarter turns the extents are the radii themselves, swapped for an odd count: radii
    // (30, 10) turned by 90 degrees reach 10 in x and 30 in y. The hole never affects the bounds.
    if (is_full() && quarter_turn_count(rotation, q)) {
        IntVec2 semi = q % 2 == 0 ? radius : IntVec2{radius[1], radius[0]};
        IntBox box;
        box.min = center - semi;
        box.max = center + semi;
        return box;
    }
    return cached_polygon().bounds(error);
}

bool Circle::is_empty(ErrorHandler&) { return radius[0] == 0 || radius[1] == 0; }

void Circle::transform(int64_t tx, int64_t ty, bool x_reflection, double phi, double magnification,
                       ErrorHandler& error) {
    IntVec2 moved, outer, inner;
    double m = std::fabs(magnification);
    // All new values go to locals first. If one of them is out of range, the error is reported and
    // neither the fields nor the cache have changed.
    if (!transform_point_checked(center, tx, ty, x_reflection, phi, magnification, moved) ||
        !scale_length_checked(radius[0], m, outer[0]) || !scale_length_checked(radius[1], m, outer[1]) ||
        !scale_length_checked(inner_radius[0], m, inner[0]) || !scale_length_checked(inner_radius[1], m, inner[1])) {
        error.error(transform_range_message);
        return;
    }
    clear_cache();
    center = moved;
    radius = outer;
    inner_radius = inner;
    // Only the reflection mirrors the shape; a negative magnification is a half turn. Full shapes
    // look the same after it, but their polygons (odd vertex counts) do not, so the turn is kept
    // in the rotation for every shape.
    double s = x_reflection ? -1.0 : 1.0;
    // Mirroring negates the angles and so reverses their order, which set_sector restores: (30,
    // 90) becomes (-90, -30). The old rotation is mirrored too before phi is added, so 20 with phi
    // = 90 gives 70.
    set_sector(s * sector[0], s * sector[1]);
    rotation = s * rotation + phi;
    if (magnification < 0) rotation += 180.0;
}

void Circle::translate(int64_t dx, int64_t dy, ErrorHandler& error) {
    IntVec2 moved;
    // Uses the identity transformation with an offset to get the same range check as transform.
    if (!transform_point_checked(center, dx, dy, false, 0.0, 1.0, moved)) {
        error.error(transform_range_message);
        return;
    }
    clear_cache();
    center = moved;
}

// This is the center of the ellipse, which for a sector need not be the middle of its bounds.
double Circle::mid(uint32_t axis, ErrorHandler&) { return static_cast<double>(center[axis]); }

void Circle::set_mid(uint32_t axis, int64_t value, ErrorHandler&) {
    clear_cache();
    center[axis] = value;
}

std::vector<Interval> Circle::cross_section(uint32_t axis, int64_t coordinate, ErrorHandler& error) {
    if (axis >= 2) return {};
    if (!(is_circular() && is_full())) return cached_polygon().cross_section(axis, coordinate, error);
    // Distance from the cutting line to the center. It stays an exact integer for the comparisons
    // with the radii, and a line that only touches the outer circle gives no interval.
    uint128_t d = abs_difference(coordinate, center[axis]);
    int64_t r = radius[0], ri = inner_radius[0];
    if (r <= 0 || d >= static_cast<uint128_t>(r)) return {};
    double dd = double(d);
    int64_t b = center[1 - axis];
    // Half the chord, by Pythagoras. With r = 20, ri = 15 and d = 12, v is 16 and u is 9, so the
    // line crosses the ring from b - 16 to b - 9 and from b + 9 to b + 16.
    int64_t v = round_to_int64(std::sqrt(double(r) * double(r) - dd * dd));
    if (ri > 0 && d < static_cast<uint128_t>(ri)) {
        int64_t u = round_to_int64(std::sqrt(double(ri) * double(ri) - dd * dd));
        return {{wrapping_sub(b, v), wrapping_sub(b, u)}, {wrapping_add(b, u), wrapping_add(b, v)}};
    }
    return {{wrapping_sub(b, v), wrapping_add(b, v)}};
}

std::string Circle::to_svg(const std::string& css_class, bool fragment, ErrorHandler& error) {
    // Only a full shape without a hole can be a single circle or ellipse element; others are drawn
    // as polygons.
    if (has_hole() || !is_full()) return to_polygon(error).to_svg(css_class, fragment, error);
    double cx = to_user(center[0]), cy = to_user(center[1]);
    std::string element;
    if (radius[0] == radius[1]) {
        element = "<circle class=\"" + css_class + "\" cx=\"" + format_fixed6(cx) + "\" cy=\"" +
                  format_fixed6(cy) + "\" r=\"" + format_fixed6(to_user(radius[0]));
    } else {
        element = "<ellipse class=\"" + css_class + "\" cx=\"" + format_fixed6(cx) + "\" cy=\"" +
                  format_fixed6(cy) + "\" rx=\"" + format_fixed6(to_user(radius[0])) + "\" ry=\"" +
                  format_fixed6(to_user(radius[1]));
    }
    // The page's bounds are found only for a page.
    return svg_rotated_shape(std::move(element), cx, cy, rotation, fragment,
                             fragment ? RealBox{} : user_box(bounds(error)));
}

bool Circle::operator==(const Circle& other) const {
    if (this == &other) return true;
    if (center != other.center || radius != other.radius || inner_radius != other.inner_radius) return false;
    // Angles in degrees are usually spaced far wider than 1e-16, so this is close to exact
    // equality. Written as a negated test, it also makes NaN angles unequal.
    if (!(std::fabs(sector[0] - other.sector[0]) < 1e-16 && std::fabs(sector[1] - other.sector[1]) < 1e-16))
        return false;
    if (std::fabs(sector[0] - sector[1]) < 1e-16) {
        // A full circular shape looks the same at every rotation; a full ellipse every half turn.
        return is_circular() || equal_modulo(rotation, other.rotation, 180.0);
    }
    // A sector repeats only after a whole turn, so rotations of 10 and 370 are equal here.
    // min_evals takes no part in the comparison.
    return equal_modulo(rotation, other.rotation, 360.0);
}

bool Circle::equals_same_kind(const Structure& other) const {
    // The cast is unchecked: the caller must already know that the other structure is a Circle.
    return *this == static_cast<const Circle&>(other);
}

}  // namespace velt
