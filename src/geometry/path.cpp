/*
 * Covers what a path does as a finished shape: copies, comparisons, tests of its profiles and
 * joins, measures and moves. Measures are taken on the outline polygon built from the sections.
 * Moves collect their steps in one Placement and hand it to place, which tests that it fits, drops
 * the caches and then changes sections, profiles and end values together. The end position, width
 * and offset are stored beside the sections and must be kept in step with the last one; the start
 * is not stored and is queried with at for u = 0.
 */
#include "geometry/path.h"
#include "core/units.h"

#include <cmath>
#include <numbers>

#include "base/text_format.h"
#include "core/config.h"
#include "geometry/point_text.h"
#include "geometry/primitives.h"

namespace velt {

namespace {

using std::numbers::pi;

RealVec2 user_point(const IntVec2& p) { return {to_user(p[0]), to_user(p[1])}; }

int64_t rounded_end_value(PathInterpolator& profile, ErrorHandler& error) {
    double value = 0.0, derivative = 0.0;
    profile.evaluate(value, derivative, error, 1.0);
    return round_to_int64(value);
}

}  // namespace

Path::Path(const IntVec2& origin, int64_t width, int64_t offset, const RealVec2& caps, bool round_start,
           bool round_end, bool scale_profile_)
    : Structure(PathTag, PathKind),
      end_width(width),
      end_offset(offset),
      cap_extensions{caps[0], caps[1]},
      round_caps{round_start, round_end},
      scale_profile(scale_profile_) {
    int64_t half = config.grid / 2;
    end_position = {snap_to_step(origin[0], half), snap_to_step(origin[1], half)};
}

uint64_t Path::total_size() const {
    uint64_t total = 0;
    for (const auto& section : path_sections) {
        // The sum is clamped before the conversion, because a double of 2^64 or more does not fit
        // uint64_t; a NaN fails both tests and gives 0. The fraction is dropped each time round,
        // so sizes of 1.5 and 1.5 would give 1, then 2, not 3.
        double sum = static_cast<double>(total) + section->size;
        total = sum >= 1.8446744073709552e19 ? UINT64_MAX : (sum > 0.0 ? static_cast<uint64_t>(sum) : 0);
    }
    return total;
}

std::string Path::to_string(bool repr) const {
    IntVec2 origin{};
    RealVec2 gradient{};
    int64_t width = 0, offset = 0;
    ErrorHandler scratch;
    // at is not const, hence the cast, and this signature has no handler to report to, so a
    // failure shows up in the text instead.
    const_cast<Path*>(this)->at(origin, gradient, width, offset, scratch, 0.0);
    if (scratch.failed()) return "Path(invalid)";
    TextStream out;
    if (repr) {
        out << "Path(origin=" << user_point(origin) << ", width=" << to_user(width)
            << ", offset=" << to_user(offset) << ", scale_profile=" << (scale_profile ? "True" : "False")
            << ")";
    } else {
        out << "Path with size " << total_size() << " from " << user_point(origin) << " to "
            << user_point(end_position);
    }
    return out.str();
}

std::shared_ptr<Structure> Path::copy() const {
    auto path = std::make_shared<Path>(end_position, end_width, end_offset,
                                       RealVec2{cap_extensions[0], cap_extensions[1]}, round_caps[0],
                                       round_caps[1], scale_profile);
    // A straight section may end off the half grid; the copy ends where this path ends.
    path->end_position = end_position;
    path->path_sections.reserve(path_sections.size());
    for (const auto& section : path_sections) path->path_sections.push_back(section->clone());
    path->copy_properties_from(*this);
    return path;
}

std::shared_ptr<Path> Path::updated_copy(int64_t width, int64_t offset, bool constant_width,
                                         bool constant_offset, bool relative, ErrorHandler& error) {
    auto path = std::make_shared<Path>(end_position, end_width, end_offset,
                                       RealVec2{cap_extensions[0], cap_extensions[1]}, round_caps[0],
                                       round_caps[1], scale_profile);
    path->end_position = end_position;
    IntVec2 start{};
    RealVec2 gradient{};
    int64_t w0 = 0, o0 = 0;
    at(start, gradient, w0, o0, error, 0.0);
    if (error.failed()) return nullptr;
    int64_t new_width, new_offset;
    double dw, d_offset;
    // width and offset are changes when relative, and new start values otherwise; either way dw
    // and d_offset become the shift for profiles that keep their shape. A path tapering from 500
    // to 900 with an absolute width of 700 gets dw = 700 - 500 = 200 and tapers from 700 to 1100;
    // with constant_width it is 700 throughout.
    if (relative) {
        dw = double(width);
        d_offset = double(offset);
        new_width = wrapping_add(w0, width);
        new_offset = wrapping_add(o0, offset);
    } else {
        new_width = width;
        new_offset = offset;
        dw = double(wrapping_sub(width, w0));
        d_offset = double(wrapping_sub(offset, o0));
    }
    path->path_sections.reserve(path_sections.size());
    for (const auto& section : path_sections) {
        std::unique_ptr<PathSection> clone = section->clone();
        if (constant_width)
            clone->width = std::make_shared<ConstantPathInterpolator>(new_width);
        else
            clone->width->add_offset(true, dw);
        if (constant_offset)
            clone->offset = std::make_shared<ConstantPathInterpolator>(new_offset);
        else
            clone->offset->add_offset(false, d_offset);
        path->path_sections.push_back(std::move(clone));
    }
    // Without sections the end is also the start, so the new start values hold. Otherwise a
    // varying profile ends at another value and has to be evaluated.
    if (path->path_sections.empty()) {
        path->end_width = new_width;
        path->end_offset = new_offset;
    } else {
        PathSection& last = *path->path_sections.back();
        path->end_width = rounded_end_value(*last.width, error);
        path->end_offset = rounded_end_value(*last.offset, error);
    }
    return path;
}

bool Path::equals(const Path& other) const {
    if (this == &other) return true;
    if (end_position != other.end_position || end_width != other.end_width || end_offset != other.end_offset)
        return false;
    if (round_caps[0] != other.round_caps[0] || round_caps[1] != other.round_caps[1]) return false;
    if (scale_profile != other.scale_profile) return false;
    if (path_sections.size() != other.path_sections.size()) return false;
    // Written as a negated test so that a NaN extension compares unequal.
    for (int i = 0; i < 2; ++i)
        if (!(std::fabs(cap_extensions[i] - other.cap_extensions[i]) <= 1e-16)) return false;
    for (size_t i = 0; i < path_sections.size(); ++i)
        if (!section_equal(path_sections[i].get(), other.path_sections[i].get())) return false;
    return true;
}

bool Path::equals_same_kind(const Structure& other) const {
    // The cast is unchecked: the caller must already know that other is a Path.
    return equals(static_cast<const Path&>(other));
}

// Each section must be constant and also match the first one: sections of 500 and 600 are constant
// by themselves but fail together. A path without sections passes.
bool Path::has_constant_width() const {
    double first = 0.0;
    for (size_t i = 0; i < path_sections.size(); ++i) {
        double value = 0.0;
        if (!path_sections[i]->width->is_constant(value)) return false;
        if (i == 0)
            first = value;
        else if (!(std::fabs(value - first) < 1e-16))
            return false;
    }
    return true;
}

// A varying offset counts even where it passes through zero. Only the sections are read, so an
// empty path reports no offset whatever end_offset holds.
bool Path::has_offset() const {
    for (const auto& section : path_sections) {
        double value = 0.0;
        if (!section->offset->is_constant(value) || !(std::fabs(value) < 1e-16)) return true;
    }
    return false;
}

bool Path::has_plain_joins() const {
    for (const auto& section : path_sections) {
        if (section->kind != PathSection::Segment) continue;
        const auto& segment = static_cast<const SegmentPathSection&>(*section);
        // Two vertices make one straight piece without a join, so the join settings matter only
        // from three vertices on. A plain join needs a negative bevel limit.
        if (segment.vertices.size() > 2 && (segment.round_joins || segment.bevel_join_limit >= 0.0)) return false;
    }
    return true;
}

bool Path::has_layout_path_joins() const {
    for (const auto& section : path_sections) {
        if (section->kind != PathSection::Segment) continue;
        const auto& segment = static_cast<const SegmentPathSection&>(*section);
        if (segment.vertices.size() <= 2) continue;
        const bool plain = !segment.round_joins && segment.bevel_join_limit < 0.0;
        // Each segment is judged alone, so plain and layout joins may be mixed: limits of -1 and 1
        // pass together, while 2 fails.
        const bool layout = !segment.round_joins && segment.bevel_join_limit == layout_join_limit;
        if (!plain && !layout) return false;
    }
    return true;
}

// Measures of the outline.

ExactValue Path::area(ErrorHandler& error) {
    Polygon polygon = to_polygon(error);
    return polygon.area(error);
}

int64_t Path::perimeter(ErrorHandler& error) {
    Polygon polygon = to_polygon(error);
    return polygon.perimeter(error);
}

IntBox Path::bounds(ErrorHandler& error) {
    // The box of the cached outline, read in place rather than from a copy.
    const CacheLock lock(cache_mutex);
    // If this fails the outline stays empty and the box is taken over no points; the error is what
    // tells the caller.
    build_outline(error);
    return bounds_of_points(cache().outline.vertices);
}

bool Path::is_empty(ErrorHandler& error) {
    Polygon polygon = to_polygon(error);
    // The area is exact, so a very thin outline is not rounded down to nothing.
    return polygon.vertices.empty() || exact_polygon_area(polygon.vertices).is_zero();
}

std::vector<Interval> Path::cross_section(uint32_t axis, int64_t coordinate, ErrorHandler& error) {
    Polygon polygon = to_polygon(error);
    return polygon.cross_section(axis, coordinate, error);
}

std::string Path::to_svg(const std::string& css_class, bool fragment, ErrorHandler& error) {
    Polygon polygon = to_polygon(error);
    return polygon.to_svg(css_class, fragment, error);
}

// Transformations.

void Path::place(const Placement& placement, bool negate_offsets, double profile_factor, ErrorHandler& error) {
    // The new end values are worked out in locals, so returning on a failed test leaves the path
    // and its caches untouched and still matching each other.
    IntVec2 end{};
    bool fits = placement.place(end_position, end);
    double width = double(end_width) * profile_factor;
    double offset = double(end_offset) * profile_factor;
    if (profile_factor != 1.0) fits = fits && in_coordinate_range(width) && in_coordinate_range(offset);
    for (size_t i = 0; fits && i < path_sections.size(); ++i) fits = path_sections[i]->placement_fits(placement);
    if (!fits) {
        error.error(transform_range_message);
        return;
    }
    clear_caches();
    // A profile shared with the section before has been changed with that section.
    const PathInterpolator* previous_width = nullptr;
    const PathInterpolator* previous_offset = nullptr;
    const bool offsets_change = negate_offsets || profile_factor != 1.0;
    for (auto& section : path_sections) {
        // The offset that all paths share is changed in a copy of this section's own.
        if (offsets_change && section->offset == shared_zero_offset()) section->offset = section->offset->clone();
        // Compared after the common zero offset has been replaced, so these are the profiles about
        // to be changed. When two sections share an offset of 100, a mirror negates it once to
        // -100; a second negation would bring 100 back.
        const bool own_width = section->width.get() != previous_width;
        const bool own_offset = section->offset.get() != previous_offset;
        previous_width = section->width.get();
        previous_offset = section->offset.get();
        if (negate_offsets && own_offset) section->offset->scale(-1.0);
        if (profile_factor != 1.0) {
            if (own_width) section->width->scale(profile_factor);
            if (own_offset) section->offset->scale(profile_factor);
        }
        section->place(placement);
    }
    end_position = end;
    if (profile_factor != 1.0) {
        end_width = round_to_int64(width);
        end_offset = round_to_int64(offset);
    }
    // Must follow the scaling, since offset was computed with the old sign: 100 with a factor of 2
    // is stored as 200 and then becomes -200.
    if (negate_offsets) end_offset = wrapping_sub(0, end_offset);
}

void Path::transform(int64_t tx, int64_t ty, bool x_reflection, double rotation, double magnification,
                     ErrorHandler& error) {
    Placement placement;
    placement.add(tx, ty, x_reflection, rotation, magnification);
    // A reflection swaps the sides of the spine, so offsets change sign. Widths and offsets grow
    // with the magnification only under scale_profile.
    place(placement, x_reflection, scale_profile ? magnification : 1.0, error);
}

void Path::translate(int64_t dx, int64_t dy, ErrorHandler& error) {
    Placement placement;
    placement.add(dx, dy, false, 0.0, 1.0);
    place(placement, false, 1.0, error);
}

void Path::rotate(const IntVec2& center, double angle, ErrorHandler& error) {
    Placement placement;
    if (center[0] != 0 || center[1] != 0) {
        IntVec2 back;
        if (!negated_center(center, back, error)) return;
        placement.add(back[0], back[1], false, 0.0, 1.0);
    }
    placement.add(center[0], center[1], false, angle, 1.0);
    place(placement, false, 1.0, error);
}

void Path::scale(const IntVec2& center, double factor, ErrorHandler& error) {
    IntVec2 back;
    if (!negated_center(center, back, error)) return;
    Placement placement;
    // Steps act in the order they are added: centre to the origin, then scale and shift back. With
    // a centre at 100 and a factor of 2, a point at 150 goes to 50, 100 and finally 200.
    placement.add(back[0], back[1], false, 0.0, 1.0);
    placement.add(center[0], center[1], false, 0.0, factor);
    place(placement, false, scale_profile ? factor : 1.0, error);
}

void Path::mirror(const IntVec2& p1, const IntVec2& p2, ErrorHandler& error) {
    Placement placement;
    if (p1 != p2) {
        IntVec2 back;
        if (!negated_center(p1, back, error)) return;
        placement.add(back[0], back[1], false, 0.0, 1.0);
        if (p1[1] == p2[1]) {
            placement.add(p1[0], p1[1], true, 0.0, 1.0);
        } else {
            // Converted before subtracting, because the difference of two int64_t values can
            // overflow.
            double theta = std::atan2(double(p2[1]) - double(p1[1]), double(p2[0]) - double(p1[0])) * 180.0 / pi;
            // Turns the line onto the x axis, where reflecting y mirrors across it; the next step
            // reflects, turns back and shifts. For a 45 degree line through the origin, (10, 0)
            // ends at (0, 10).
            placement.add(0, 0, false, -theta, 1.0);
            placement.add(p1[0], p1[1], true, theta, 1.0);
        }
    }
    place(placement, true, 1.0, error);
}

}  // namespace velt
