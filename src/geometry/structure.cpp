#include "geometry/structure.h"

#include <cmath>
#include <vector>

#include "core/config.h"
#include "core/copy_context.h"
#include "geometry/polygon.h"
#include "geometry/polygon_boolean.h"
#include "geometry/primitives.h"

namespace velt {

namespace {
// Runs a transformation made of several steps (the placement lists them) so that a result outside
// the coordinate range leaves the structure unchanged. Polygons check every point through the
// steps first, rounding to the grid after each as their transform does; other structures, which
// hold few values, try the steps on a copy. Only when all of them stay within the range do the
// steps run on the structure itself. A single step needs neither, since every transform and
// translate checks its own results before it changes anything.
template <class Steps>
void all_or_nothing(Structure& structure, const Placement& placement, ErrorHandler& error, Steps&& steps) {
    if (placement.count > 1) {
        ErrorHandler trial;
        if (structure.kind == PolygonKind) {
            const auto& polygon = static_cast<const Polygon&>(structure);
            IntVec2 placed;
            auto fits = [&](const Ring& ring) {
                for (const IntVec2& p : ring)
                    if (!placement.place(p, placed, config.grid)) return false;
                return true;
            };
            bool all = fits(polygon.vertices);
            for (size_t i = 0; all && i < polygon.holes.size(); ++i) all = fits(polygon.holes[i]);
            if (!all) trial.error(transform_range_message);
        } else {
            std::shared_ptr<Structure> copy = structure.copy();
            steps(*copy, trial);
        }
        if (trial.failed()) {
            error.error(trial.message);
            return;
        }
    }
    steps(structure, error);
}

// Rotation and magnification about a center: moved to the origin, transformed and moved back.
void about_center(Structure& structure, const IntVec2& center, double angle, double factor, ErrorHandler& error) {
    IntVec2 back;
    if (!negated_center(center, back, error)) return;
    bool at_origin = center[0] == 0 && center[1] == 0;
    Placement placement;
    if (!at_origin) placement.add(back[0], back[1], false, 0.0, 1.0);
    placement.add(center[0], center[1], false, angle, factor);
    all_or_nothing(structure, placement, error, [&](Structure& s, ErrorHandler& e) {
        if (!at_origin) s.transform(back[0], back[1], false, 0.0, 1.0, e);
        if (!e.failed()) s.transform(center[0], center[1], false, angle, factor, e);
    });
}
}  // namespace

bool negated_center(const IntVec2& p, IntVec2& out, ErrorHandler& error) {
    if (p[0] == INT64_MIN || p[1] == INT64_MIN) {
        error.error(transform_range_message);
        return false;
    }
    out = {-p[0], -p[1]};
    return true;
}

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
    if (!negated_center(o, back, error)) return;
    IntVec2 origin{0, 0};
    // The steps below as a placement: a rotation about the origin is one transform.
    double a = 0.0;
    Placement placement;
    placement.add(back[0], back[1], false, 0.0, 1.0);
    if (dx == 0) {
        placement.add(0, 0, false, -90.0, 1.0);
        placement.add(o[0], o[1], true, 90.0, 1.0);
    } else if (dy == 0) {
        placement.add(o[0], o[1], true, 0.0, 1.0);
    } else {
        a = std::atan2(double(dy), double(dx)) / 3.141592653589793 * 180.0;
        placement.add(0, 0, false, -a, 1.0);
        placement.add(o[0], o[1], true, a, 1.0);
    }
    all_or_nothing(*this, placement, error, [&](Structure& s, ErrorHandler& h) {
        s.translate(back[0], back[1], h);
        if (dx == 0) {
            if (!h.failed()) s.rotate(origin, -90.0, h);
            if (!h.failed()) s.transform(o[0], o[1], true, 90.0, 1.0, h);
        } else if (dy == 0) {
            if (!h.failed()) s.transform(o[0], o[1], true, 0.0, 1.0, h);
        } else {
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
    const __int128 wide = static_cast<__int128>(value) - half_sum(box.min[axis], box.max[axis]);
    if (!fits_int64(wide)) {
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
