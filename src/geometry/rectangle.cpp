/*
 * Keeps a rectangle as a centre, two side lengths and a rotation in degrees, and derives outline,
 * bounds and sections on demand. Bounds and cross sections first ask whether the rotation is a
 * whole number of quarter turns: if so they work on the integers directly, swapping the sides for
 * an odd count; otherwise they build the polygon and pass the question to it. Transforming and
 * translating store their results only when all are in range.
 */
#include "geometry/rectangle.h"
#include "core/units.h"

#include <cmath>
#include <numbers>

#include "base/text_format.h"
#include "base/type_tag.h"
#include "geometry/primitives.h"
#include "geometry/svg.h"

namespace velt {

namespace {
using std::numbers::pi;

// Works in 128 bits because two int64 values can lie up to 2^64 - 1 apart; saturate brings the
// result back to int64.
int64_t distance(int64_t a, int64_t b) {
    __int128 d = static_cast<__int128>(b) - static_cast<__int128>(a);
    return saturate(d < 0 ? -d : d);
}
}  // namespace

Rectangle::Rectangle(const IntBox& corners, double rotation_)
    : Structure(RectangleTag, RectangleKind), rotation(rotation_) {
    for (int i = 0; i < 2; ++i) {
        center[i] = half_sum(corners.min[i], corners.max[i]);
        size[i] = distance(corners.min[i], corners.max[i]);
    }
}

// Only the magnitude of each size is kept, so {-10, 4} builds the same rectangle as {10, 4}.
Rectangle::Rectangle(const IntVec2& center_, const IntVec2& size_, double rotation_)
    : Structure(RectangleTag, RectangleKind),
      center(center_),
      size{magnitude_of(size_[0]), magnitude_of(size_[1])},
      rotation(rotation_) {}

bool Rectangle::append_content_key(std::string& key) const {
    append_key_int32(key, kind);
    append_key_int64(key, center[0]);
    append_key_int64(key, center[1]);
    append_key_int64(key, size[0]);
    append_key_int64(key, size[1]);
    append_key_double(key, rotation);
    return true;
}

bool Rectangle::append_content_key(std::string& key, ContentKeyMemo&) const {
    return append_content_key(key);
}

std::string Rectangle::to_string(bool repr) const {
    if (!repr) return "Rectangle at " + user_point_text(center);
    return "Rectangle(center=" + user_point_text(center) + ", size=" + user_point_text(size) +
           ", rotation=" + format_g(rotation) + ")";
}

std::shared_ptr<Structure> Rectangle::copy() const {
    auto result = std::make_shared<Rectangle>(center, size, rotation);
    result->copy_properties_from(*this);
    return result;
}

Polygon Rectangle::to_polygon(ErrorHandler&) {
    IntVec2 u, v;
    int64_t q;
    if (quarter_turn_count(rotation, q)) {
        // u and v are half-extent vectors from the centre. For an odd count the sides trade axes:
        // size {10, 4} at 90 degrees gives u = (-2, 0) and v = (0, 5), without trigonometry.
        if (q % 2 == 0) {
            u = {size[0] / 2, 0};
            v = {0, size[1] / 2};
        } else {
            u = {wrapping_sub(0, size[1] / 2), 0};
            v = {0, size[0] / 2};
        }
    } else {
        double theta = rotation / 180.0 * pi;
        double c = std::cos(theta), s = std::sin(theta);
        double w = double(size[0]) * 0.5, h = double(size[1]) * 0.5;
        u = {round_to_int64(c * w), round_to_int64(s * w)};
        v = {round_to_int64(-(s * h)), round_to_int64(c * h)};
    }
    Ring ring{center + u + v, center - u + v, center - u - v, center + u - v};
    Polygon result(std::move(ring));
    result.normalize();
    result.copy_properties_from(*this);
    return result;
}

ExactValue Rectangle::area(ErrorHandler&) { return exact_product(size[0], size[1]); }

int64_t Rectangle::perimeter(ErrorHandler&) {
    int64_t sum = wrapping_add(size[0], size[1]);
    return wrapping_add(sum, sum);
}

IntBox Rectangle::bounds(ErrorHandler& error) {
    int64_t q;
    if (!quarter_turn_count(rotation, q)) return to_polygon(error).bounds(error);
    int64_t a = q % 2 == 0 ? size[0] : size[1];
    int64_t b = q % 2 == 0 ? size[1] : size[0];
    IntBox box;
    // An odd side puts its extra unit below the centre, so max - min equals the side: 5 around 10
    // spans 7 to 12. The guard keeps the + 1 from overflowing at INT64_MAX.
    box.min = {wrapping_sub(center[0], (a + (a < INT64_MAX ? 1 : 0)) / 2),
               wrapping_sub(center[1], (b + (b < INT64_MAX ? 1 : 0)) / 2)};
    box.max = {wrapping_add(center[0], a / 2), wrapping_add(center[1], b / 2)};
    return box;
}

bool Rectangle::is_empty(ErrorHandler&) { return size[0] == 0 || size[1] == 0; }

void Rectangle::transform(int64_t tx, int64_t ty, bool x_reflection, double phi, double magnification,
                          ErrorHandler& error) {
    IntVec2 moved, scaled;
    double m = std::fabs(magnification);
    // Results go to temporaries first, so a failure leaves the rectangle as it was. The centre
    // takes the signed magnification, the sides its absolute value.
    if (!transform_point_checked(center, tx, ty, x_reflection, phi, magnification, moved) ||
        !scale_length_checked(size[0], m, scaled[0]) || !scale_length_checked(size[1], m, scaled[1])) {
        error.error(transform_range_message);
        return;
    }
    center = moved;
    size = scaled;
    // A negative magnification is a half turn, which maps a rectangle onto itself: only the
    // reflection mirrors the rotation.
    double s = x_reflection ? -1.0 : 1.0;
    // A rotation of 30 reflected and then turned by 90 becomes 60; the sum is not reduced to one
    // turn.
    rotation = s * rotation + phi;
}

void Rectangle::translate(int64_t dx, int64_t dy, ErrorHandler& error) {
    IntVec2 moved;
    if (!transform_point_checked(center, dx, dy, false, 0.0, 1.0, moved)) {
        error.error(transform_range_message);
        return;
    }
    center = moved;
}

double Rectangle::mid(uint32_t axis, ErrorHandler&) { return static_cast<double>(center[axis]); }

void Rectangle::set_mid(uint32_t axis, int64_t value, ErrorHandler&) { center[axis] = value; }

// Cuts the rectangle with the line where `axis` equals `coordinate` and returns the span on the
// other axis. Touching an edge counts: centre (100, 50), size {20, 10}, axis 0, coordinate 110
// gives d = 10, not above along = 10, hence 45 to 55.
std::vector<Interval> Rectangle::cross_section(uint32_t axis, int64_t coordinate, ErrorHandler& error) {
    if (axis >= 2) return {};
    int64_t q;
    if (!quarter_turn_count(rotation, q)) return to_polygon(error).cross_section(axis, coordinate, error);
    uint32_t other = 1 - axis;
    int64_t along = q % 2 == 0 ? size[axis] / 2 : size[other] / 2;
    int64_t across = q % 2 == 0 ? size[other] / 2 : size[axis] / 2;
    __int128 d = static_cast<__int128>(coordinate) - static_cast<__int128>(center[axis]);
    if (d < 0) d = -d;
    if (d > along) return {};
    return {{wrapping_sub(center[other], across), wrapping_add(center[other], across)}};
}

std::string Rectangle::to_svg(const std::string& css_class, bool fragment, ErrorHandler& error) {
    double w = to_user(size[0]), h = to_user(size[1]);
    double cx = to_user(center[0]), cy = to_user(center[1]);
    // The element is written unrotated and left unclosed; svg_rotated_shape receives the rotation
    // and centre separately.
    std::string element = "<rect class=\"" + css_class + "\" x=\"" + format_fixed6(cx - w * 0.5) +
                          "\" y=\"" + format_fixed6(cy - h * 0.5) + "\" width=\"" + format_fixed6(w) +
                          "\" height=\"" + format_fixed6(h);
    // The page's bounds are found only for a page.
    return svg_rotated_shape(std::move(element), cx, cy, rotation, fragment,
                             fragment ? RealBox{} : user_box(bounds(error)));
}

bool Rectangle::operator==(const Rectangle& other) const {
    if (this == &other) return true;
    // A half turn maps a rectangle onto itself, so 10 and 190 degrees compare equal. Sides are
    // compared in order: {10, 4} at 0 and {4, 10} at 90 differ.
    return center == other.center && size == other.size && equal_modulo(rotation, other.rotation, 180.0);
}

bool Rectangle::equals_same_kind(const Structure& other) const {
    // The cast is unchecked, so `other` must already be known to be a Rectangle.
    return *this == static_cast<const Rectangle&>(other);
}

}  // namespace velt
