// Appending sections at the end of a path.
#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "base/checked_math.h"
#include "geometry/path.h"
#include "geometry/path_section_curves.h"
#include "geometry/primitives.h"

namespace velt {

namespace {

using std::numbers::pi;

// Grows a path by appending polylines, arcs, Euler curves, Bézier and parametric curves, and S
// bends. The calls share the path's end state: prepare_section drops the caches, fills in missing
// width and offset profiles and records their end values, then the section is built from the
// current end_position, which has to move last. Polylines know their new end from their last
// vertex, and may extend a matching last section instead of adding one; curves read it back from
// the finished section through move_to_last_end. Failures travel through the ErrorHandler, so it
// is tested between steps.
RealVec2 real(const IntVec2& p) { return {double(p[0]), double(p[1])}; }

// Half of an evaluation budget, rounded up (computed wide so the largest budget stays large).
uint32_t half_budget(uint32_t n) { return static_cast<uint32_t>((uint64_t(n) + 1) / 2); }

}  // namespace

// The constant offset profile of `value`: the last section's own offset when it is that very
// constant (bit for bit), shared rather than repeated in every section of a path of one offset;
// for 0, the profile that all paths share.
Path::Profile Path::constant_offset(int64_t value) const {
    if (!path_sections.empty()) {
        const Profile& last = path_sections.back()->offset;
        // The comparison on bits keeps 0.0 and -0.0 apart, and a constant with a different
        // min_evals counts as a different profile.
        if (last && last->kind == PathInterpolator::Constant && last->min_evals == 1 &&
            std::bit_cast<uint64_t>(static_cast<const ConstantPathInterpolator&>(*last).value) ==
                std::bit_cast<uint64_t>(static_cast<double>(value)))
            return last;
    }
    if (value == 0) return shared_zero_offset();
    return std::make_shared<ConstantPathInterpolator>(value);
}

// Reads the profile at u = 1 and rounds the result to an integer. On failure end_value keeps its
// old value.
bool Path::take_end_value(PathInterpolator& profile, int64_t& end_value, ErrorHandler& error) {
    double value = 0.0, derivative = 0.0;
    profile.evaluate(value, derivative, error, 1.0);
    if (error.failed()) return false;
    end_value = round_to_int64(value);
    return true;
}

// Takes both profiles by reference so that on success the caller holds non-null ones, ready to
// clone or move into a section. A null profile continues at the current end value; a given one
// replaces that value, so a width going from 10 to 20 leaves end_width at 20.
void Path::prepare_section(Profile& width, Profile& offset, ErrorHandler& error) {
    clear_caches();
    // A width is copied into its section, so a new constant costs nothing there.
    if (!width)
        width = std::make_shared<ConstantPathInterpolator>(end_width);
    else if (!take_end_value(*width, end_width, error))
        return;
    if (!offset)
        offset = constant_offset(end_offset);
    else
        take_end_value(*offset, end_offset, error);
}

// Does the work of prepare_section when the last segment grows. The section's own profiles are
// read, because the caller's may be null or merely nearly equal to them.
bool Path::prepare_extension(SegmentPathSection& last, ErrorHandler& error) {
    clear_caches();
    return take_end_value(*last.width, end_width, error) && take_end_value(*last.offset, end_offset, error);
}

void Path::add_section(std::unique_ptr<PathSection> section) { path_sections.push_back(std::move(section)); }

void Path::move_to_last_end(ErrorHandler& error) {
    if (path_sections.empty()) return;
    PathSection& last = *path_sections.back();
    IntVec2 position{};
    RealVec2 gradient{};
    double w = 0.0, o = 0.0;
    last.evaluate_on_grid(position, gradient, w, o, nullptr, error, last.size, 0.0, 0.0);
    if (!error.failed()) end_position = position;
}

bool Path::end_direction(RealVec2& direction, ErrorHandler& error) {
    if (path_sections.empty()) {
        direction = {1.0, 0.0};
        return true;
    }
    PathSection& last = *path_sections.back();
    IntVec2 position{};
    double w = 0.0, o = 0.0;
    last.evaluate_on_grid(position, direction, w, o, nullptr, error, last.size, 0.0, 0.0);
    return !error.failed();
}

// Returns the last section if new vertices can join it, otherwise null. Both of its profiles must
// be constant: a varying one is spread over the whole section, so more vertices would shift its
// values along the part already drawn. A null argument asks for no change and matches.
SegmentPathSection* Path::extendable_segment(const Profile& width, const Profile& offset, double bevel_join_limit,
                                             bool round_joins) const {
    if (path_sections.empty()) return nullptr;
    PathSection* last = path_sections.back().get();
    if (last->kind != PathSection::Segment) return nullptr;
    auto* segment = static_cast<SegmentPathSection*>(last);
    if (segment->bevel_join_limit != bevel_join_limit || segment->round_joins != round_joins) return nullptr;
    if (segment->width->kind != PathInterpolator::Constant || segment->offset->kind != PathInterpolator::Constant)
        return nullptr;
    if (width && !interpolator_equal(width.get(), segment->width.get())) return nullptr;
    if (offset && !interpolator_equal(offset, segment->offset)) return nullptr;
    return segment;
}

void Path::segment(std::vector<IntVec2> points, bool relative, bool round_joins, uint32_t min_evals,
                   uint32_t max_evals, Profile width, Profile offset, double bevel_join_limit, ErrorHandler& error) {
    // Relative points are measured from the path's end, not from one another: with the end at (10,
    // 0), points (5, 0) and (5, 5) become (15, 0) and (15, 5).
    if (relative)
        for (IntVec2& p : points) p = p + end_position;
    if (SegmentPathSection* last = extendable_segment(width, offset, bevel_join_limit, round_joins)) {
        if (!prepare_extension(*last, error)) return;
        // Counted before repeated points are removed. The larger of this count and min_evals is
        // added, so a section at 4 that receives 3 points with min_evals 2 goes to 7.
        uint64_t given = points.size();
        last->vertices.insert(last->vertices.end(), points.begin(), points.end());
        remove_repeated_points(last->vertices);
        if (!last->vertices.empty()) end_position = last->vertices.back();
        // The parameter runs one unit per edge, so 4 vertices give 3. Evaluation at the section's
        // end relies on this matching the vertices.
        last->size = last->vertices.size() > 1 ? double(last->vertices.size() - 1) : 0.0;
        last->min_evals = saturating_sum32(last->min_evals, std::max<uint64_t>(given, min_evals));
        last->max_evals = std::max(last->max_evals, max_evals);
        return;
    }
    prepare_section(width, offset, error);
    if (error.failed()) return;
    points.insert(points.begin(), end_position);
    remove_repeated_points(points);
    if (points.size() < 2) return;
    end_position = points.back();
    add_section(std::make_unique<SegmentPathSection>(std::move(points), bevel_join_limit, round_joins, min_evals,
                                                     max_evals, std::move(width), std::move(offset)));
}

void Path::segment_to(int64_t x, int64_t y, bool relative, bool round_joins, uint32_t min_evals,
                      uint32_t max_evals, Profile width, double bevel_join_limit, Profile offset,
                      ErrorHandler& error) {
    IntVec2 point{x, y};
    if (relative) point = point + end_position;
    // Tested before any preparation, so a step of zero length leaves the caches and the end values
    // alone.
    if (point == end_position) return;
    if (SegmentPathSection* last = extendable_segment(width, offset, bevel_join_limit, round_joins)) {
        if (!prepare_extension(*last, error)) return;
        last->vertices.push_back(point);
        last->size += 1.0;
        last->min_evals = saturating_sum32(last->min_evals, min_evals == 0 ? 1u : min_evals);
        last->max_evals = std::max(last->max_evals, max_evals);
    } else {
        prepare_section(width, offset, error);
        if (error.failed()) return;
        add_section(std::make_unique<SegmentPathSection>(std::vector<IntVec2>{end_position, point},
                                                         bevel_join_limit, round_joins, min_evals, max_evals,
                                                         std::move(width), std::move(offset)));
    }
    end_position = point;
}

void Path::arc(int64_t rx, int64_t ry, uint32_t min_evals, uint32_t max_evals, Profile width, Profile offset,
               ErrorHandler& error, double initial_angle, double final_angle, double rotation) {
    prepare_section(width, offset, error);
    if (error.failed()) return;
    add_section(std::make_unique<ArcPathSection>(end_position, rx, ry, initial_angle, final_angle, rotation,
                                                 min_evals, max_evals, std::move(width), std::move(offset)));
    move_to_last_end(error);
}

// Here x and y are absolute. The new end still comes from evaluating the section, not from copying
// x and y, so the next section starts where this one really ends.
void Path::arc_with_endpoint(int64_t x, int64_t y, int64_t rx, int64_t ry, uint32_t min_evals,
                             uint32_t max_evals, Profile width, double initial_angle, double final_angle,
                             double rotation, Profile offset, ErrorHandler& error) {
    prepare_section(width, offset, error);
    if (error.failed()) return;
    add_section(std::make_unique<ArcPathSection>(end_position, IntVec2{x, y}, rx, ry, initial_angle, final_angle,
                                                 rotation, min_evals, max_evals, std::move(width),
                                                 std::move(offset)));
    move_to_last_end(error);
}

void Path::euler_arc(int64_t radius, uint32_t min_evals, uint32_t max_evals, Profile width, Profile offset,
                     ErrorHandler& error, double initial_angle, double final_angle, double euler_fraction) {
    prepare_section(width, offset, error);
    if (error.failed()) return;
    add_curve(std::make_unique<EulerPathSection>(RealVec2{0.0, 0.0}, real(end_position), radius, initial_angle,
                                                 final_angle, euler_fraction, min_evals, max_evals, std::move(width),
                                                 std::move(offset), error),
              error);
}

void Path::euler_arc_with_endpoint(int64_t x, int64_t y, int64_t radius, uint32_t min_evals, uint32_t max_evals,
                                   Profile width, Profile offset, double initial_angle, double final_angle,
                                   double euler_fraction, ErrorHandler& error) {
    prepare_section(width, offset, error);
    if (error.failed()) return;
    add_curve(std::make_unique<EulerPathSection>(end_position, IntVec2{x, y}, radius, initial_angle, final_angle,
                                                 euler_fraction, min_evals, max_evals, std::move(width),
                                                 std::move(offset), error),
              error);
}

// The caller builds the section with the same error handler before this body runs. Testing the
// handler first means that a curve which failed during construction is freed here and does not
// join the path.
void Path::add_curve(std::unique_ptr<PathSection> section, ErrorHandler& error) {
    if (error.failed()) return;
    add_section(std::move(section));
    move_to_last_end(error);
}

// Finds the arc angles that make a curve leave along the path's end direction. With growing angle
// the heading on a circle is the angle plus 90 degrees, with falling angle it is minus 90. For a
// heading of +x, phi is 0: a turn of 90 runs from -90 to 0 and bends left, a turn of -90 runs from
// 90 to 0 and bends right.
bool Path::start_turn(Profile& width, Profile& offset, double angle, double& initial, double& final,
                      ErrorHandler& error) {
    prepare_section(width, offset, error);
    if (error.failed()) return false;
    RealVec2 direction{};
    if (!end_direction(direction, error)) return false;
    const double phi = std::atan2(direction[1], direction[0]) * 180.0 / pi;
    initial = angle >= 0.0 ? phi - 90.0 : phi + 90.0;
    final = initial + angle;
    return true;
}

// start_turn has to come first, since it fills in null profiles and supplies the angles. A
// euler_fraction of zero or less gives a circular arc.
void Path::turn(int64_t radius, uint32_t min_evals, uint32_t max_evals, Profile width, Profile offset,
                ErrorHandler& error, double angle, double euler_fraction) {
    double initial, final;
    if (!start_turn(width, offset, angle, initial, final, error)) return;
    if (euler_fraction > 0.0)
        add_curve(std::make_unique<EulerPathSection>(RealVec2{0.0, 0.0}, real(end_position), radius, initial, final,
                                                     euler_fraction, min_evals, max_evals, std::move(width),
                                                     std::move(offset), error),
                  error);
    else
        add_curve(std::make_unique<ArcPathSection>(end_position, radius, radius, initial, final, 0.0, min_evals,
                                                   max_evals, std::move(width), std::move(offset)),
                  error);
}

void Path::turn_with_endpoint(int64_t x, int64_t y, int64_t radius, uint32_t min_evals, uint32_t max_evals,
                              Profile width, Profile offset, double angle, double euler_fraction,
                              ErrorHandler& error) {
    double initial, final;
    if (!start_turn(width, offset, angle, initial, final, error)) return;
    if (euler_fraction > 0.0)
        add_curve(std::make_unique<EulerPathSection>(end_position, IntVec2{x, y}, radius, initial, final,
                                                     euler_fraction, min_evals, max_evals, std::move(width),
                                                     std::move(offset), error),
                  error);
    else
        add_curve(std::make_unique<ArcPathSection>(end_position, IntVec2{x, y}, radius, radius, initial, final,
                                                   0.0, min_evals, max_evals, std::move(width), std::move(offset)),
                  error);
}

void Path::bezier(std::vector<IntVec2> controls, bool relative, uint32_t min_evals, uint32_t max_evals,
                  Profile width, Profile offset, ErrorHandler& error) {
    prepare_section(width, offset, error);
    if (error.failed()) return;
    // Shifted before the current end is put in front, or that point would be moved as well.
    if (relative)
        for (IntVec2& p : controls) p = p + end_position;
    controls.insert(controls.begin(), end_position);
    add_section(std::make_unique<BezierPathSection>(std::move(controls), min_evals, max_evals, std::move(width),
                                                    std::move(offset)));
    move_to_last_end(error);
}

void Path::parametric(const Expression& expression, bool relative, uint32_t min_evals, uint32_t max_evals,
                      Profile width, Profile offset, ErrorHandler& error) {
    prepare_section(width, offset, error);
    if (error.failed()) return;
    RealVec2 origin = relative ? real(end_position) : RealVec2{0.0, 0.0};
    add_section(std::make_unique<ParametricPathSection>(expression, origin, 0.0, 1.0, false, min_evals, max_evals,
                                                        std::move(width), std::move(offset)));
    move_to_last_end(error);
}

// Builds two equal turns in opposite directions, so the path arrives with the heading it left
// with. A null direction means the heading at the end of the last section.
void Path::s_bend(int64_t x, int64_t y, bool relative, const double* direction, uint32_t min_evals,
                  uint32_t max_evals, Profile width, double euler_fraction, Profile offset, ErrorHandler& error) {
    prepare_section(width, offset, error);
    if (error.failed()) return;
    IntVec2 d = relative ? IntVec2{x, y} : IntVec2{x, y} - end_position;
    if (d[0] == 0 && d[1] == 0) return;

    RealVec2 u{};
    if (direction) {
        u = {direction[0], direction[1]};
    } else if (!end_direction(u, error)) {
        return;
    }
    double n = std::sqrt(u[0] * u[0] + u[1] * u[1]);
    // With unit length the products below are distances along u and to its left. A zero vector
    // stays zero, which makes forward 0 and leads to the error below.
    if (!(n < 1e-16)) u = {u[0] / n, u[1] / n};

    double dx = double(d[0]), dy = double(d[1]);
    double forward = double(round_to_int64(dx * u[0] + dy * u[1]));
    double lateral = double(round_to_int64(dy * u[0] - dx * u[1]));
    if (forward <= 0.0) {
        error.error("Invalid S bend endpoint.");
        return;
    }
    // An arc turns through twice the angle between its starting tangent and its chord, so each
    // half turns by o = 2 theta. For u = (1, 0) and d = (100, 100), forward and lateral are 100,
    // theta is 45 degrees and o is 90.
    double theta = std::atan2(lateral, forward);
    double o = 2.0 * theta * 180.0 / pi;
    double s = std::sin(2.0 * theta);
    // A target straight ahead needs no bend, and the radius below divides by s. The step is passed
    // as relative because d is a displacement.
    if (std::fabs(o) < 1e-16 || std::fabs(s) < 1e-16) {
        segment_to(d[0], d[1], true, false, min_evals, max_evals, width, -1.0, offset, error);
        return;
    }
    // An arc of radius r turning by 2 theta advances r * |sin(2 theta)|, which has to be half of
    // forward: in the example 100 / (2 * 1) = 50.
    int64_t radius = round_to_int64(forward / (2.0 * std::fabs(s)));
    IntVec2 start = end_position;
    // Halving truncates toward zero: for d[0] = 5 the first half advances 2 and the second 3. Both
    // halves use this same point, so they meet.
    IntVec2 middle = start + IntVec2{d[0] / 2, d[1] / 2};
    IntVec2 end = start + d;

    // Cuts the profiles at their middle, so that width and offset carry on from the first section
    // into the second. The separate clones keep the halves from sharing a base object.
    Profile w1 = make_slice_interpolator(width->clone(), 0.0, 0.5, error);
    Profile w2 = make_slice_interpolator(width->clone(), 0.5, 1.0, error);
    Profile o1 = make_slice_interpolator(offset->clone(), 0.0, 0.5, error);
    Profile o2 = make_slice_interpolator(offset->clone(), 0.5, 1.0, error);
    if (error.failed()) return;
    uint32_t half_min = half_budget(min_evals), half_max = half_budget(max_evals);

    double phi = std::atan2(u[1], u[0]) * 180.0 / pi;
    // Same rule as in start_turn. The second half goes back through the angles, shifted by 180, to
    // undo the first turn: in the example -90 to 0, then 180 to 90.
    double a0 = o >= 0.0 ? phi - 90.0 : phi + 90.0;
    double a1 = a0 + o;
    std::unique_ptr<PathSection> first, second;
    if (euler_fraction > 0.0) {
        first = std::make_unique<EulerPathSection>(start, middle, radius, a0, a1, euler_fraction, half_min, half_max,
                                                   std::move(w1), std::move(o1), error);
        second = std::make_unique<EulerPathSection>(middle, end, radius, a1 + 180.0, a0 + 180.0, euler_fraction,
                                                    half_min, half_max, std::move(w2), std::move(o2), error);
        // Tested before either half is added, so a failed construction cannot leave half a bend in
        // the path.
        if (error.failed()) return;
    } else {
        first = std::make_unique<ArcPathSection>(start, middle, radius, radius, a0, a1, 0.0, half_min, half_max,
                                                 std::move(w1), std::move(o1));
        second = std::make_unique<ArcPathSection>(middle, end, radius, radius, a1 + 180.0, a0 + 180.0, 0.0, half_min,
                                                  half_max, std::move(w2), std::move(o2));
    }
    add_section(std::move(first));
    add_section(std::move(second));
    move_to_last_end(error);
}

}  // namespace velt
