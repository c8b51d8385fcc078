#include "geometry/structure.h"

#include <cmath>
#include <vector>

#include "geometry/polygon.h"
#include "geometry/polygon_boolean.h"

namespace velt {

void Structure::rotate(const IntVec2& center, double angle, ErrorHandler& error) {
    if (center[0] != 0 || center[1] != 0)
        transform(wrapping_sub(0, center[0]), wrapping_sub(0, center[1]), false, 0.0, 1.0, error);
    transform(center[0], center[1], false, angle, 1.0, error);
}

void Structure::scale(const IntVec2& center, double factor, ErrorHandler& error) {
    if (center[0] != 0 || center[1] != 0)
        transform(wrapping_sub(0, center[0]), wrapping_sub(0, center[1]), false, 0.0, 1.0, error);
    transform(center[0], center[1], false, 0.0, factor, error);
}

void Structure::mirror(const IntVec2& e, const IntVec2& o, ErrorHandler& error) {
    int64_t dx = wrapping_sub(e[0], o[0]);
    int64_t dy = wrapping_sub(e[1], o[1]);
    if (dx == 0 && dy == 0) return;
    IntVec2 origin{0, 0};
    if (dx == 0) {
        translate(wrapping_sub(0, o[0]), wrapping_sub(0, o[1]), error);
        rotate(origin, -90.0, error);
        transform(o[0], o[1], true, 90.0, 1.0, error);
    } else if (dy == 0) {
        translate(wrapping_sub(0, o[0]), wrapping_sub(0, o[1]), error);
        transform(o[0], o[1], true, 0.0, 1.0, error);
    } else {
        double a = std::atan2(double(dy), double(dx)) / 3.141592653589793 * 180.0;
        translate(wrapping_sub(0, o[0]), wrapping_sub(0, o[1]), error);
        rotate(origin, -a, error);
        transform(o[0], o[1], true, a, 1.0, error);
    }
}

double Structure::mid(uint32_t axis, ErrorHandler& error) {
    IntBox box = bounds(error);
    return (static_cast<double>(box.min[axis]) + static_cast<double>(box.max[axis])) / 2.0;
}

void Structure::set_mid(uint32_t axis, int64_t value, ErrorHandler& error) {
    IntBox box = bounds(error);
    if (error.failed()) return;
    auto middle = static_cast<int64_t>((static_cast<__int128>(box.min[axis]) + box.max[axis]) / 2);
    int64_t delta = wrapping_sub(value, middle);
    if (axis == 0)
        translate(delta, 0, error);
    else
        translate(0, delta, error);
}

bool structure_equal(const Structure& a, const Structure& b) {
    if (&a == &b) return true;
    return a.kind == b.kind && a.equals_same_kind(b);
}

bool structure_geometry_equal(Structure& a, Structure& b, ErrorHandler& error) {
    if (&a == &b) return true;
    bool a_empty = a.is_empty(error);
    bool b_empty = b.is_empty(error);
    if (a_empty != b_empty) return false;
    if (a_empty) return a.bounds(error) == b.bounds(error);
    std::vector<Polygon> first, second;
    first.push_back(a.to_polygon(error));
    second.push_back(b.to_polygon(error));
    return boolean(first, second, BooleanXor).empty();
}

}  // namespace velt
