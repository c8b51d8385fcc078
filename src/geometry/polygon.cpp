#include "geometry/polygon.h"
#include "core/units.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/text_format.h"
#include "core/config.h"
#include "geometry/primitives.h"
#include "geometry/svg.h"

namespace velt {

Polygon::Polygon(Ring exterior, std::vector<Ring> hole_rings)
    : Structure(PolygonTag, PolygonKind), vertices(std::move(exterior)), holes(std::move(hole_rings)) {
    snap_to_grid();
}

Polygon::Polygon(const Polygon& other)
    : Structure(other),
      vertices(other.vertices),
      holes(other.holes),
      cached_area_(other.cached_area_),
      cached_perimeter_(other.cached_perimeter_),
      cached_bounds_(other.cached_bounds_),
      cached_hole_bounds_(other.cached_hole_bounds_) {}

Polygon::Polygon(Polygon&& other) noexcept
    : Structure(std::move(other)),
      vertices(std::move(other.vertices)),
      holes(std::move(other.holes)),
      cached_area_(other.cached_area_),
      cached_perimeter_(other.cached_perimeter_),
      cached_bounds_(other.cached_bounds_),
      cached_hole_bounds_(std::move(other.cached_hole_bounds_)) {
    other.vertices.clear();
    other.holes.clear();
    other.clear_caches();
}

Polygon& Polygon::operator=(const Polygon& other) {
    if (this == &other) return *this;
    BaseType::operator=(other);
    vertices = other.vertices;
    holes = other.holes;
    cached_area_ = other.cached_area_;
    cached_perimeter_ = other.cached_perimeter_;
    cached_bounds_ = other.cached_bounds_;
    cached_hole_bounds_ = other.cached_hole_bounds_;
    return *this;
}

Polygon& Polygon::operator=(Polygon&& other) noexcept {
    if (this == &other) return *this;
    properties = std::move(other.properties);
    vertices = std::move(other.vertices);
    holes = std::move(other.holes);
    cached_area_ = other.cached_area_;
    cached_perimeter_ = other.cached_perimeter_;
    cached_bounds_ = other.cached_bounds_;
    cached_hole_bounds_ = std::move(other.cached_hole_bounds_);
    other.vertices.clear();
    other.holes.clear();
    other.clear_caches();
    return *this;
}

void Polygon::clear_caches() {
    cached_area_ = ExactValue{};
    cached_perimeter_ = 0;
    cached_bounds_ = IntBox{};
    cached_hole_bounds_.clear();
}

void Polygon::snap_to_grid() {
    clear_caches();
    snap_ring(vertices, config.grid);
    remove_repeated_points(vertices);
    for (Ring& hole : holes) {
        snap_ring(hole, config.grid);
        remove_repeated_points(hole);
    }
}

namespace {
void append_bytes(std::string& key, const void* data, size_t size) {
    key.append(static_cast<const char*>(data), size);
}
void append_u64(std::string& key, uint64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    append_bytes(key, bytes, 8);
}
void append_ring(std::string& key, const Ring& ring) {
    append_u64(key, ring.size());
    for (const IntVec2& p : ring) {
        append_u64(key, static_cast<uint64_t>(p[0]));
        append_u64(key, static_cast<uint64_t>(p[1]));
    }
}
}  // namespace

bool Polygon::append_content_key(std::string& key) const {
    uint32_t k = static_cast<uint32_t>(kind);
    char bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((k >> (8 * i)) & 0xFF);
    append_bytes(key, bytes, 4);
    append_ring(key, vertices);
    append_u64(key, holes.size());
    for (const Ring& hole : holes) append_ring(key, hole);
    return true;
}

bool Polygon::append_content_key(std::string& key, ContentKeyMemo&) const {
    return append_content_key(key);
}

std::string point_list_text(const Ring& ring) {
    std::string text = "[";
    for (size_t i = 0; i < ring.size(); ++i) {
        if (i) text += ", ";
        text += '(';
        text += format_g(to_user(ring[i][0]));
        text += ", ";
        text += format_g(to_user(ring[i][1]));
        text += ')';
    }
    text += "]";
    return text;
}

std::string Polygon::to_string(bool repr) const {
    if (!repr)
        return "Polygon with " + std::to_string(vertices.size()) + " vertices and " +
               std::to_string(holes.size()) + " holes";
    std::string text = "Polygon(vertices=" + point_list_text(vertices) + ", holes=[";
    for (size_t i = 0; i < holes.size(); ++i) {
        if (i) text += ", ";
        text += point_list_text(holes[i]);
    }
    text += "])";
    return text;
}

std::shared_ptr<Structure> Polygon::copy() const {
    auto result = std::make_shared<Polygon>();
    result->vertices = vertices;
    result->holes = holes;
    result->snap_to_grid();
    result->copy_properties_from(*this);
    return result;
}

Polygon Polygon::to_polygon(ErrorHandler&) {
    Polygon result;
    result.vertices = vertices;
    result.holes = holes;
    result.snap_to_grid();
    result.copy_properties_from(*this);
    return result;
}

ExactValue Polygon::area(ErrorHandler&) {
    if (cached_area_.negative || cached_area_.magnitude != 0) return cached_area_;
    ExactValue total = exact_polygon_area(vertices);
    for (const Ring& hole : holes) total = exact_add(total, exact_polygon_area(hole));
    cached_area_ = total;
    return total;
}

namespace {
double ring_length(const Ring& ring) {
    double sum = 0;
    if (ring.empty()) return sum;
    IntVec2 previous = ring.back();
    for (const IntVec2& p : ring) {
        double dx = double(p[0]) - double(previous[0]);
        double dy = double(p[1]) - double(previous[1]);
        sum += std::sqrt(dx * dx + dy * dy);
        previous = p;
    }
    return sum;
}
}  // namespace

int64_t Polygon::perimeter(ErrorHandler&) {
    if (cached_perimeter_ != 0) return cached_perimeter_;
    double sum = ring_length(vertices);
    for (const Ring& hole : holes) sum += ring_length(hole);
    double value = sum + 0.5;
    cached_perimeter_ = value >= 9.2233720368547758e18 ? INT64_MAX : static_cast<int64_t>(value);
    return cached_perimeter_;
}

IntBox Polygon::bounds(ErrorHandler&) {
    if (cached_bounds_.min[0] || cached_bounds_.min[1] || cached_bounds_.max[0] || cached_bounds_.max[1])
        return cached_bounds_;
    cached_bounds_ = bounds_of_points(vertices);
    return cached_bounds_;
}

bool Polygon::is_empty(ErrorHandler& error) {
    if (vertices.empty()) return true;
    ExactValue a = area(error);
    return a.magnitude == 0 && !a.negative;
}

void Polygon::transform(int64_t tx, int64_t ty, bool x_reflection, double rotation,
                        double magnification, ErrorHandler& error) {
    // Every ring is transformed aside first, so a result outside the range leaves all unchanged.
    Ring moved;
    std::vector<Ring> moved_holes(holes.size());
    bool in_range = transform_points_checked(vertices, tx, ty, x_reflection, rotation, magnification, moved);
    for (size_t i = 0; in_range && i < holes.size(); ++i)
        in_range = transform_points_checked(holes[i], tx, ty, x_reflection, rotation, magnification, moved_holes[i]);
    if (!in_range) {
        error.error(transform_range_message);
        return;
    }
    vertices = std::move(moved);
    holes = std::move(moved_holes);
    // A negative magnification is a half turn and keeps the orientation; only reflection reverses.
    if (x_reflection) {
        std::reverse(vertices.begin(), vertices.end());
        for (Ring& hole : holes) std::reverse(hole.begin(), hole.end());
    }
    snap_to_grid();
}

void Polygon::translate(int64_t dx, int64_t dy, ErrorHandler& error) {
    // A translation moves every point by the same amount: when the corners of the box around all
    // rings stay in range, so does every point, and the rings move in place.
    IntBox box = bounds_of_points(vertices);
    for (const Ring& hole : holes) {
        if (hole.empty()) continue;
        IntBox hole_box = bounds_of_points(hole);
        for (int axis = 0; axis < 2; ++axis) {
            box.min[axis] = std::min(box.min[axis], hole_box.min[axis]);
            box.max[axis] = std::max(box.max[axis], hole_box.max[axis]);
        }
    }
    IntVec2 moved;
    if (!vertices.empty() && (!transform_point_checked(box.min, dx, dy, false, 0.0, 1.0, moved) ||
                              !transform_point_checked(box.max, dx, dy, false, 0.0, 1.0, moved))) {
        error.error(transform_range_message);
        return;
    }
    IntVec2 d{dx, dy};
    for (IntVec2& p : vertices) p = p + d;
    for (Ring& hole : holes)
        for (IntVec2& p : hole) p = p + d;
    snap_to_grid();
}

namespace {
void append_svg_ring(std::string& out, const Ring& ring) {
    out += "M ";
    for (size_t i = 0; i < ring.size(); ++i) {
        if (i) out += " ";
        out += format_fixed6(to_user(ring[i][0]));
        out += ",";
        out += format_fixed6(to_user(ring[i][1]));
    }
    out += " z";
}
}  // namespace

std::string Polygon::to_svg(const std::string& css_class, bool fragment, ErrorHandler& error) {
    std::string element = "<path class=\"" + css_class + "\" d=\"";
    if (!vertices.empty()) append_svg_ring(element, vertices);
    for (const Ring& hole : holes) {
        if (hole.empty()) continue;
        element += " ";
        append_svg_ring(element, hole);
    }
    element += "\" />";
    if (fragment) return element;
    IntBox box = bounds(error);
    RealBox user{{to_user(box.min[0]), to_user(box.min[1])},
                 {to_user(box.max[0]), to_user(box.max[1])}};
    return svg_document(element, user, "", "", 1.0);
}

bool Polygon::equals_same_kind(const Structure& other) const {
    const auto& polygon = static_cast<const Polygon&>(other);
    return vertices == polygon.vertices && holes == polygon.holes;
}

}  // namespace velt
