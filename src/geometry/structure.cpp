#include "geometry/structure.h"

#include <cmath>
#include <vector>

#include "core/copy_context.h"
#include "geometry/polygon.h"
#include "geometry/polygon_boolean.h"
#include "geometry/primitives.h"

namespace velt {

namespace {
// Runs a transformation made of several steps so that a result outside the coordinate range
// leaves the structure unchanged: the steps run on a copy first, and only when all of them stay
// within the range again on the structure itself. A single step needs no trial, since every
// transform and translate checks its own results before it changes anything.
template <class Steps>
void all_or_nothing(Structure& structure, bool single, ErrorHandler& error, Steps&& steps) {
    if (!single) {
        ErrorHandler trial;
        std::shared_ptr<Structure> copy = structure.copy();
        steps(*copy, trial);
        if (trial.failed()) {
            error.error(trial.message);
            return;
        }
    }
    steps(structure, error);
}

// The negation of a center coordinate, which int64 holds for every value but the lowest.
bool negate(const IntVec2& p, IntVec2& out, ErrorHandler& error) {
    if (p[0] == INT64_MIN || p[1] == INT64_MIN) {
        error.error(transform_range_message);
        return false;
    }
    out = {-p[0], -p[1]};
    return true;
}

// Rotation and magnification about a center: moved to the origin, transformed and moved back.
void about_center(Structure& structure, const IntVec2& center, double angle, double factor, ErrorHandler& error) {
    IntVec2 back;
    if (!negate(center, back, error)) return;
    bool at_origin = center[0] == 0 && center[1] == 0;
    all_or_nothing(structure, at_origin, error, [&](Structure& s, ErrorHandler& e) {
        if (!at_origin) s.transform(back[0], back[1], false, 0.0, 1.0, e);
        if (!e.failed()) s.transform(center[0], center[1], false, angle, factor, e);
    });
}
}  // namespace

void Structure::rotate(const IntVec2& center, double angle, ErrorHandler& error) {
    about_center(*this, center, angle, 1.0, error);
}

void Structure::scale(const IntVec2& center, double factor, ErrorHandler& error) {
    about_center(*this, center, 0.0, factor, error);
}

void Structure::mirror(const IntVec2& e, const IntVec2& o, ErrorHandler& error) {
    int64_t dx = wrapping_sub(e[0], o[0]);
    int64_t dy = wrapping_sub(e[1], o[1]);
    if (dx == 0 && dy == 0) return;
    IntVec2 back;
    if (!negate(o, back, error)) return;
    IntVec2 origin{0, 0};
    all_or_nothing(*this, false, error, [&](Structure& s, ErrorHandler& h) {
        s.translate(back[0], back[1], h);
        if (dx == 0) {
            if (!h.failed()) s.rotate(origin, -90.0, h);
            if (!h.failed()) s.transform(o[0], o[1], true, 90.0, 1.0, h);
        } else if (dy == 0) {
            if (!h.failed()) s.transform(o[0], o[1], true, 0.0, 1.0, h);
        } else {
            double a = std::atan2(double(dy), double(dx)) / 3.141592653589793 * 180.0;
            if (!h.failed()) s.rotate(origin, -a, h);
            if (!h.failed()) s.transform(o[0], o[1], true, a, 1.0, h);
        }
    });
}

double Structure::mid(uint32_t axis, ErrorHandler& error) {
    IntBox box = bounds(error);
    return (static_cast<double>(box.min[axis]) + static_cast<double>(box.max[axis])) / 2.0;
}

void Structure::set_mid(uint32_t axis, int64_t value, ErrorHandler& error) {
    IntBox box = bounds(error);
    if (error.failed()) return;
    auto middle = static_cast<int64_t>((static_cast<__int128>(box.min[axis]) + box.max[axis]) / 2);
    const __int128 wide = static_cast<__int128>(value) - middle;
    if (wide < INT64_MIN || wide > INT64_MAX) {
        error.error(transform_range_message);
        return;
    }
    auto delta = static_cast<int64_t>(wide);
    if (axis == 0)
        translate(delta, 0, error);
    else
        translate(0, delta, error);
}

std::shared_ptr<Structure> clone_structure(const Structure& source, CopyContext& context) {
    return CopyContext::clone(context.structures, &source, [&source] { return source.copy(); });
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
