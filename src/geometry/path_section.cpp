/*
 * Builds, moves, evaluates, prints and compares path sections: the behaviour common to every kind,
 * plus the polyline and arc kinds. An evaluation clamps the parameter to the section, takes the
 * spine point, its gradient and the width and offset profiles there, and shifts the point
 * sideways; curvature comes from a second round at two nearby parameters. Spine values can be
 * shared between lateral lines through the memo, whose key holds a piece and a parameter but no
 * section, so one memo serves one section with unchanged geometry. Arcs keep angles and a sine and
 * cosine computed from their public fields, and these have to be recomputed after any change
 * before a point is taken.
 */
#include "geometry/path_section.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "base/text_format.h"
#include "geometry/path_lateral.h"
#include "geometry/path_section_curves.h"
#include "geometry/point_text.h"
#include "geometry/primitives.h"

namespace velt {

namespace {

using std::numbers::pi;

double radians(double degrees) { return degrees * pi / 180.0; }

bool nearly_equal(const RealVec2& a, const RealVec2& b) {
    // The qualification is needed: inside this namespace the two-vector overload hides the scalar
    // one, so an unqualified call would find just this function.
    return velt::nearly_equal(a[0], b[0]) && velt::nearly_equal(a[1], b[1]);
}

// A missing profile becomes the constant 0, so the rest of the code can dereference width and
// offset without a null check.
std::shared_ptr<PathInterpolator> present(std::shared_ptr<PathInterpolator> profile) {
    if (profile) return profile;
    return std::make_shared<ConstantPathInterpolator>(0);
}

// Takes the cross product of the gradient with its finite difference over dt, divided by the cubed
// gradient length, which makes the result independent of the parameter's speed. On a circle of
// radius 2 with the angle as parameter, G = (0, 2) and the difference quotient is (-2, 0), giving
// 4 / 8 = 0.5, positive for a left turn. The negated comparison also sends a NaN length to 0.
double curvature_from(const RealVec2& G0, const RealVec2& G1, const RealVec2& G, double dt) {
    double length = norm(G);
    if (!(length > 1e-16)) return 0.0;
    return ((G1[1] - G0[1]) * G[0] - (G1[0] - G0[0]) * G[1]) / (dt * length * length * length);
}

}  // namespace

// Placement

bool points_fit_placement(const std::vector<IntVec2>& points, const Placement& placement) {
    // Needed as an output of the range check, its value is dropped. An empty list fits every
    // placement.
    IntVec2 placed;
    for (const IntVec2& p : points)
        if (!placement.place(p, placed)) return false;
    return true;
}

// Root

PathSection::PathSection(int32_t kind_, double size_, uint32_t max_evals_,
                         std::shared_ptr<PathInterpolator> width_, std::shared_ptr<PathInterpolator> offset_)
    : size(size_),
      width(present(std::move(width_))),
      offset(present(std::move(offset_))),
      kind(kind_),
      max_evals(max_evals_) {}

void PathSection::set_min_evals(uint64_t count, uint32_t requested) {
    uint64_t profile = std::max(width->min_evals, offset->min_evals);
    // Dividing first keeps the 64-bit product from wrapping; a product beyond 32 bits becomes
    // UINT32_MAX. A profile minimum of 3 with count 4 gives 12, so a request of 10 yields 12 and a
    // request of 20 yields 20.
    uint64_t m = (count != 0 && profile > UINT32_MAX / count) ? UINT32_MAX : profile * count;
    if (m > UINT32_MAX) m = UINT32_MAX;
    min_evals = requested > m ? requested : static_cast<uint32_t>(m);
}

bool PathSection::placement_fits(const Placement& placement) {
    for (double t : {0.0, size}) {
        // A handler of its own for each end keeps a failed evaluation from reaching the caller or
        // spoiling the check of the other end.
        ErrorHandler scratch;
        RealVec2 end{}, gradient{}, placed{};
        position_and_gradient(end, gradient, scratch, t);
        if (scratch.failed() || !std::isfinite(end[0]) || !std::isfinite(end[1])) continue;
        if (!placement.place(end, placed)) return false;
    }
    return true;
}

// The steps run in stored order, each on the result of the one before; within a step, transform
// reflects, magnifies, rotates and then translates an arc.
void PathSection::place(const Placement& placement) {
    for (size_t i = 0; i < placement.count; ++i) {
        const Placement::Step& s = placement.steps[i];
        transform(s.tx, s.ty, s.x_reflection, s.rotation, s.magnification);
    }
}

// Ends with the closing parenthesis of the text that each kind's repr opens, so repr must append
// this last.
std::string PathSection::repr_tail() const {
    TextStream out;
    out << ", size=" << size << ", min_evals=" << min_evals << ", max_evals=" << max_evals
        << ", width=" << width->repr() << ", offset=" << offset->repr() << ')';
    return out.str();
}

// Memo

const SpineMemo::Entry* SpineMemo::find(uint64_t piece, double t) const {
    size_t free_slot;
    return find(piece, t, free_slot);
}

void SpineMemo::insert(const Entry& entry) {
    size_t free_slot;
    // An entry already present for the same piece and parameter bits is kept, and the new one is
    // dropped.
    if (find(entry.piece, entry.t, free_slot) == nullptr) insert(entry, free_slot);
}

void SpineMemo::insert_growing(const Entry& entry) {
    // An index past its entry range would be ambiguous: the memo stops growing there and the
    // values are computed again.
    if (entries_.size() >= UINT32_MAX - 1) return;
    // Room for the evaluations of a typical section at once, so that the index is rarely rebuilt.
    if (entries_.empty()) entries_.reserve(128);
    // Pushed before the index is sized, so that the new entry counts and is placed with the
    // others. A push past the reserved room moves the entries, so a pointer obtained from find
    // must not be held across an insertion.
    entries_.push_back(entry);
    // The index starts small: most sections of an outline keep a few entries (their ends, shared by
    // the joins, the caps and both edges), and every new outline clears the index it starts with.
    size_t size = std::bit_ceil(std::max<size_t>(16, 4 * entries_.size()));
    // The slot of an entry depends on the table size through shift_, so each rebuild enters all
    // entries again. The first entry gives 16 slots, which serve 8 entries; the ninth asks for 36,
    // rounded up to 64, with a shift of 58.
    slots_.assign(size, 0);
    shift_ = 64 - std::countr_zero(size);
    for (size_t k = 0; k < entries_.size(); ++k) place(k);
}

void SpineMemo::place(size_t index) {
    // Linear probing with wrap-around; the mask works because the slot count is a power of two.
    // The loop ends because the table is made at least four times as large as the entry list, so a
    // free slot exists.
    size_t i = slot_of(entries_[index].piece, entries_[index].t);
    while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = static_cast<uint32_t>(index + 1);
}

void PathSection::evaluate(RealVec2& position, RealVec2& gradient, double& width_value, double& offset_value,
                           double* curvature, ErrorHandler& error, double t, double wf, double of) {
    // On failure the curvature is left unwritten, so callers have to look at the error before they
    // read it.
    if (!lateral_values(position, gradient, width_value, offset_value, error, t, wf, of)) return;
    if (curvature == nullptr) return;
    // Beyond an end, the curvature is taken from the neighbourhood of that end. The two sample
    // parameters stay within the section, so the difference is one-sided there: with size 1 and t
    // = 0 they are 0 and 1e-6, and the divisor is 1e-6 instead of 2e-6.
    double tc = t < 0.0 ? 0.0 : (t > size ? size : t);
    double h = size * 1e-6;
    double t0 = std::max(tc - h, 0.0);
    double t1 = std::min(tc + h, size);
    RealVec2 p0{}, g0{}, p1{}, g1{};
    double w0, o0, w1, o1;
    // The qualified call bypasses virtual dispatch, and the null curvature stops the recursion
    // after one level.
    PathSection::evaluate(p0, g0, w0, o0, nullptr, error, t0, wf, of);
    PathSection::evaluate(p1, g1, w1, o1, nullptr, error, t1, wf, of);
    if (error.failed()) return;
    *curvature = curvature_from(g0, g1, gradient, t1 - t0);
}

// Segment

SegmentPathSection::SegmentPathSection(std::vector<IntVec2> vertices_, double bevel_join_limit_,
                                       bool round_joins_, uint32_t min_evals_, uint32_t max_evals_,
                                       std::shared_ptr<PathInterpolator> width_,
                                       std::shared_ptr<PathInterpolator> offset_)
    : PathSection(Segment, vertices_.size() > 1 ? static_cast<double>(vertices_.size() - 1) : 0.0, max_evals_,
                  std::move(width_), std::move(offset_)),
      round_joins(round_joins_),
      vertices(std::move(vertices_)),
      bevel_join_limit(bevel_join_limit_) {
    // Reads the member because the parameter has been moved from by now; the base class,
    // initialized earlier, could still use the parameter for the size. The count is that of
    // vertices, not pieces: three vertices and a profile minimum of 4 give at least 12
    // evaluations.
    set_min_evals(vertices.size(), min_evals_);
}

std::unique_ptr<PathSection> SegmentPathSection::clone() const {
    // The profiles are cloned, so the copy can be changed independently, and it starts without a
    // spine memo. Passing min_evals as the request keeps the copy from getting a smaller minimum.
    auto copy = std::make_unique<SegmentPathSection>(vertices, bevel_join_limit, round_joins, min_evals,
                                                     max_evals, width->clone(), offset->clone());
    // The path may have grown the vertex list past the count it was made with.
    copy->size = size;
    return copy;
}

void SegmentPathSection::transform(int64_t tx, int64_t ty, bool x_reflection, double rotation,
                                   double magnification) {
    // Moves just the vertices; the width and offset profiles stay as they are, as they do in the
    // arc's transform.
    vertices = transform_points(vertices, tx, ty, x_reflection, rotation, magnification);
}

bool SegmentPathSection::placement_fits(const Placement& placement) {
    return points_fit_placement(vertices, placement);
}

void SegmentPathSection::locate(double t, size_t& k, double& s) const {
    size_t last = vertices.size() > 1 ? vertices.size() - 2 : 0;
    if (t < 0.0) {
        k = 0;
        s = t;
    } else if (t >= size) {
        k = last;
        s = t - static_cast<double>(k);
    } else if (t >= 0.0) {
        k = std::min(static_cast<size_t>(std::floor(t)), last);
        s = t - static_cast<double>(k);
    } else {  // not a number
        // Converting a NaN to an integer is undefined, so the piece is fixed at 0 and s carries
        // the NaN into the result.
        k = 0;
        s = t;
    }
}

void SegmentPathSection::position_and_gradient(RealVec2& position, RealVec2& gradient, ErrorHandler&,
                                               double t) {
    size_t k;
    double s;
    locate(t, k, s);
    if (vertices.empty()) {
        position = {0.0, 0.0};
        gradient = {0.0, 0.0};
        return;
    }
    const IntVec2& a = vertices[k];
    // With a single vertex both ends are the same point, which gives a zero gradient instead of a
    // read past the list.
    const IntVec2& b = vertices[std::min(k + 1, vertices.size() - 1)];
    RealVec2 p{double(a[0]), double(a[1])};
    gradient = {double(b[0]) - p[0], double(b[1]) - p[1]};
    position = {p[0] + gradient[0] * s, p[1] + gradient[1] * s};
}

bool SegmentPathSection::straight_lines(double wf, double of) const {
    // A profile with a zero factor has no influence, so it may vary. The test looks at the
    // profile's kind, not its values.
    return (wf == 0.0 || width->kind == PathInterpolator::Constant) &&
           (of == 0.0 || offset->kind == PathInterpolator::Constant);
}

void SegmentPathSection::evaluate_piece(RealVec2& position, RealVec2& gradient, double& width_value,
                                        double& offset_value, double* curvature, ErrorHandler& error, size_t k,
                                        double s, double wf, double of) {
    // Splits s into the part on the piece and the excess past its end: s = 1.25 gives sc = 1 and e
    // = 0.25, s = -0.5 gives sc = 0 and e = -0.5. Profiles and memo see just sc; the excess is
    // left to the final lateral step.
    double sc = s < 0.0 ? 0.0 : (s > 1.0 ? 1.0 : s);
    double e = s - sc;
    RealVec2 p{}, G{};
    if (!vertices.empty()) {
        const IntVec2& a = vertices[k];
        const IntVec2& b = vertices[std::min(k + 1, vertices.size() - 1)];
        p = {double(a[0]), double(a[1])};
        G = {double(b[0]) - p[0], double(b[1]) - p[1]};
    }
    RealVec2 P{p[0] + G[0] * sc, p[1] + G[1] * sc};
    double dw = 0.0;
    size_t free_slot = SpineMemo::no_slot;
    // The piece is part of the key because the end of one piece and the start of the next are the
    // same vertex with different gradients and normals.
    const SpineMemo::Entry* known = spine_memo != nullptr ? spine_memo->find(k, sc, free_slot) : nullptr;
    if (known != nullptr) {
        width_value = known->width;
        dw = known->width_derivative;
        offset_value = known->offset;
    } else {
        // The profiles run over the whole section in [0, 1], with an equal share for each piece
        // whatever its length: piece 1 at 0.5 of a section of size 4 reads them at 0.375.
        double u = size > 0.0 ? (static_cast<double>(k) + sc) / size : 0.0;
        double d_offset = 0.0;
        lateral::profile(*width, width_value, dw, error, u);
        lateral::profile(*offset, offset_value, d_offset, error, u);
    }
    // Leaving before the insertion keeps the values of a failed profile evaluation out of the
    // memo.
    if (error.failed()) return;
    RealVec2 n = known != nullptr ? known->normal : lateral::left_normal(G);
    // Entered before wf, of and e come into play, so the entry suits every lateral line. The free
    // slot holds as long as nothing else enters the memo between the lookup and this line.
    if (known == nullptr && spine_memo != nullptr) spine_memo->insert({k, sc, P, G, width_value, dw, offset_value, n}, free_slot);
    lateral::point(position, gradient, P, G, n, e, width_value, dw, offset_value, size, wf, of);
    if (curvature == nullptr) return;
    double mean;
    // The mean is a required output that goes unused. If every profile that counts is constant,
    // the lateral line is straight and its curvature is exactly 0, without two more evaluations.
    bool bends = (wf != 0.0 && !width->is_constant(mean)) || (of != 0.0 && !offset->is_constant(mean));
    if (!bends) {
        *curvature = 0.0;
        return;
    }
    double h = size * 1e-6;
    // Clamped to the piece, so that the difference does not reach across a vertex, where the
    // gradient jumps. The local parameter runs at the same rate as t, so the step needs no
    // conversion.
    double s0 = std::max(sc - h, 0.0);
    double s1 = std::min(sc + h, 1.0);
    RealVec2 p0{}, g0{}, p1{}, g1{};
    double w0, o0, w1, o1;
    evaluate_piece(p0, g0, w0, o0, nullptr, error, k, s0, wf, of);
    evaluate_piece(p1, g1, w1, o1, nullptr, error, k, s1, wf, of);
    if (error.failed()) return;
    *curvature = curvature_from(g0, g1, gradient, s1 - s0);
}

void SegmentPathSection::evaluate(RealVec2& position, RealVec2& gradient, double& width_value,
                                  double& offset_value, double* curvature, ErrorHandler& error, double t,
                                  double wf, double of) {
    size_t k;
    double s;
    locate(t, k, s);
    evaluate_piece(position, gradient, width_value, offset_value, curvature, error, k, s, wf, of);
}

std::string SegmentPathSection::repr() const {
    TextStream out;
    out << "SegmentPathSection(" << vertices << ", " << bevel_join_limit << ", " << (round_joins ? 1 : 0);
    return out.str() + repr_tail();
}

// Arc

ArcPathSection::ArcPathSection(const RealVec2& endpoint_delta_, const RealVec2& radius_, const RealVec2& center_,
                               double initial_angle_, double final_angle_, double rotation_, uint32_t min_evals_,
                               uint32_t max_evals_, std::shared_ptr<PathInterpolator> width_,
                               std::shared_ptr<PathInterpolator> offset_)
    : PathSection(Arc, 1.0, max_evals_, std::move(width_), std::move(offset_)),
      endpoint_delta(endpoint_delta_),
      radius(radius_),
      center(center_),
      initial_angle(initial_angle_),
      final_angle(final_angle_),
      rotation(rotation_) {
    derive();
    // The count follows the sweep and the larger radius; the profile minima multiply it.
    set_min_evals(arc_segment_count(radians(final_angle - initial_angle), std::max(radius[0], radius[1])),
                  min_evals_);
}

// Builds the arc around the origin first, then moves the center so that the initial angle falls on
// start. For radii 10, angles 0 to 90 and start (5, 5), the uncentered point is (10, 0) and the
// center becomes (-5, 5).
ArcPathSection::ArcPathSection(const IntVec2& start, int64_t rx, int64_t ry, double initial_angle_,
                               double final_angle_, double rotation_, uint32_t min_evals_, uint32_t max_evals_,
                               std::shared_ptr<PathInterpolator> width_, std::shared_ptr<PathInterpolator> offset_)
    : ArcPathSection(RealVec2{0.0, 0.0}, RealVec2{double(rx), double(ry)}, RealVec2{0.0, 0.0}, initial_angle_, final_angle_, rotation_,
                     min_evals_, max_evals_, std::move(width_), std::move(offset_)) {
    RealVec2 s = ellipse_point(initial_theta);
    center = {double(start[0]) - s[0], double(start[1]) - s[1]};
}

ArcPathSection::ArcPathSection(const IntVec2& start, const IntVec2& end, int64_t rx, int64_t ry,
                               double initial_angle_, double final_angle_, double rotation_, uint32_t min_evals_,
                               uint32_t max_evals_, std::shared_ptr<PathInterpolator> width_,
                               std::shared_ptr<PathInterpolator> offset_)
    : ArcPathSection(start, rx, ry, initial_angle_, final_angle_, rotation_, min_evals_, max_evals_,
                     std::move(width_), std::move(offset_)) {
    // The end correction is what separates the requested end from the exact ellipse's end.
    // Continuing the example of center (-5, 5) and radii 10, the natural end is (-5, 15), so an
    // end of (-4, 15) leaves a delta of (1, 0).
    RealVec2 natural = ellipse_point(final_theta);
    endpoint_delta = {double(end[0]) - (center[0] + natural[0]), double(end[1]) - (center[1] + natural[1])};
}

void ArcPathSection::derive() {
    // The stored angles are in degrees and include the rotation, while theta is measured in the
    // unrotated ellipse's own frame: an angle of 90 with a rotation of 30 becomes 60 degrees, in
    // radians. This must run after any change to the angles, radii or rotation.
    initial_theta = radians(initial_angle - rotation);
    final_theta = radians(final_angle - rotation);
    // On a circle the direction angle and the parametric angle coincide, so the conversion is
    // needed for unequal radii alone.
    if (radius[0] != radius[1]) {
        initial_theta = ellipse_parametric_angle(initial_theta, radius[0], radius[1]);
        final_theta = ellipse_parametric_angle(final_theta, radius[0], radius[1]);
    }
    double r = radians(rotation);
    rotation_cos = std::cos(r);
    rotation_sin = std::sin(r);
}

RealVec2 ArcPathSection::rotated(double x, double y) const {
    return {x * rotation_cos - y * rotation_sin, x * rotation_sin + y * rotation_cos};
}

RealVec2 ArcPathSection::ellipse_point(double theta) const {
    return rotated(radius[0] * std::cos(theta), radius[1] * std::sin(theta));
}

void ArcPathSection::position_and_gradient(RealVec2& position, RealVec2& gradient, ErrorHandler&, double t) {
    lateral::arc_spine(*this, position, gradient, t);
}

std::unique_ptr<PathSection> ArcPathSection::clone() const {
    // Constructed from the stored fields, so the thetas and the rotation's sine and cosine are
    // derived again. A min_evals raised by an earlier magnification survives as the requested
    // minimum.
    return std::make_unique<ArcPathSection>(endpoint_delta, radius, center, initial_angle, final_angle, rotation,
                                            min_evals, max_evals, width->clone(), offset->clone());
}

void ArcPathSection::transform(int64_t tx, int64_t ty, bool x_reflection, double phi, double magnification) {
    ErrorHandler scratch;
    RealVec2 E{}, G{};
    // The corrected end point is taken before any field changes. It then goes through the same
    // steps as the center, and the end correction is computed from it afresh at the bottom.
    position_and_gradient(E, G, scratch, 1.0);
    // Mirroring in the x axis negates y and every angle, which reverses the sweep: 0 to 90 becomes
    // 0 to -90.
    if (x_reflection) {
        E[1] = -E[1];
        center[1] = -center[1];
        initial_angle = -initial_angle;
        final_angle = -final_angle;
        rotation = -rotation;
    }
    if (magnification != 1.0) {
        E = {E[0] * magnification, E[1] * magnification};
        radius = {radius[0] * magnification, radius[1] * magnification};
        center = {center[0] * magnification, center[1] * magnification};
        uint64_t count = arc_segment_count(radians(final_angle - initial_angle), std::max(radius[0], radius[1]));
        // A larger radius can raise the minimum; a reduction leaves it where it was.
        if (count > min_evals) min_evals = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
    }
    if (phi != 0.0) {
        // Both angles and the rotation grow by the same phi, in degrees, so their differences, and
        // with them the thetas, stay the same up to rounding.
        initial_angle += phi;
        final_angle += phi;
        rotation += phi;
        E = transform_real_point(E, false, 0.0, 0.0, phi, 1.0);
        center = transform_real_point(center, false, 0.0, 0.0, phi, 1.0);
    }
    if (tx != 0 || ty != 0) {
        E = {E[0] + double(tx), E[1] + double(ty)};
        center = {center[0] + double(tx), center[1] + double(ty)};
    }
    // Has to come before ellipse_point, which reads the thetas and the rotation's sine and cosine.
    derive();
    RealVec2 natural = ellipse_point(final_theta);
    endpoint_delta = {E[0] - (center[0] + natural[0]), E[1] - (center[1] + natural[1])};
}

std::string ArcPathSection::repr() const {
    TextStream out;
    out << "ArcPathSection(" << endpoint_delta << ", " << radius << ", " << center << ", " << initial_angle << ", "
        << final_angle << ", " << rotation;
    return out.str() + repr_tail();
}

// Equality

bool point_lists_equal(const std::vector<IntVec2>& a, const std::vector<IntVec2>& b) { return a == b; }

bool section_equal(const PathSection* p, const PathSection* q) {
    // Two null pointers count as equal here; a single null is unequal to any section.
    if (p == q) return true;
    if (p == nullptr || q == nullptr) return false;
    // The kinds must match before the casts below, which rely on kind to name the actual class.
    // The size is compared exactly, unlike most of the real-valued geometry.
    if (p->kind != q->kind || p->size != q->size) return false;
    if (!interpolator_equal(p->width.get(), q->width.get()) || !interpolator_equal(p->offset, q->offset)) return false;
    switch (p->kind) {
        case PathSection::Segment: {
            auto a = static_cast<const SegmentPathSection*>(p);
            auto b = static_cast<const SegmentPathSection*>(q);
            return point_lists_equal(a->vertices, b->vertices) && a->round_joins == b->round_joins &&
                   nearly_equal(a->bevel_join_limit, b->bevel_join_limit);
        }
        case PathSection::Arc: {
            auto a = static_cast<const ArcPathSection*>(p);
            auto b = static_cast<const ArcPathSection*>(q);
            // A full turn in the rotation makes no difference, but one in the initial and final
            // angles does: 0 to 90 and 360 to 450 are different arcs.
            return nearly_equal(a->radius, b->radius) && nearly_equal(a->center, b->center) &&
                   nearly_equal(a->endpoint_delta, b->endpoint_delta) && nearly_equal(a->initial_angle, b->initial_angle) &&
                   nearly_equal(a->final_angle, b->final_angle) && equal_modulo(a->rotation, b->rotation, 360.0);
        }
        case PathSection::Euler: {
            auto a = static_cast<const EulerPathSection*>(p);
            auto b = static_cast<const EulerPathSection*>(q);
            // The bound on radius_eff is absolute. Doubles of 1 or more lie over 2e-16 apart, so
            // at that magnitude it amounts to exact equality.
            return nearly_equal(a->endpoint_delta, b->endpoint_delta) && nearly_equal(a->origin, b->origin) &&
                   std::fabs(double(a->radius_eff) - double(b->radius_eff)) < 1e-16 &&
                   nearly_equal(a->initial_angle, b->initial_angle) && nearly_equal(a->final_angle, b->final_angle) &&
                   nearly_equal(a->euler_fraction, b->euler_fraction);
        }
        case PathSection::Bezier: {
            auto a = static_cast<const BezierPathSection*>(p);
            auto b = static_cast<const BezierPathSection*>(q);
            return point_lists_equal(a->controls, b->controls) &&
                   point_lists_equal(a->derivative_controls, b->derivative_controls);
        }
        case PathSection::Parametric: {
            auto a = static_cast<const ParametricPathSection*>(p);
            auto b = static_cast<const ParametricPathSection*>(q);
            return a->x_reflection == b->x_reflection && expression_equal(a->expression, b->expression) &&
                   nearly_equal(a->origin, b->origin) && nearly_equal(a->scaling, b->scaling) &&
                   equal_modulo(a->rotation, b->rotation, 360.0);
        }
        default:
            // Two distinct sections of a kind not listed above are unequal, so a new kind needs
            // its own case.
            return false;
    }
}

}  // namespace velt
