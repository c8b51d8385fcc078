/*
 * Turns placements into transforms and boxes in double user units, and works out where the
 * elements of a repetition lie. A placement is split into a linear part shared by its elements and
 * an origin for each element; `compose_transform` joins the two under the parent's transform, and
 * `transform_box` carries a box through the result. Bounds of a repetition come from its listed
 * offsets or from the corner elements of its lattice, while the visible-instance methods visit the
 * elements one by one and keep those that meet the window. Element origins come from the scene's
 * `placement_instance_origin`, and a failure there ends the loop that asked.
 */
#include "viewport/query/placement_transforms.h"

#include <quadmath.h>

#include <algorithm>
#include <cmath>

#include "core/units.h"

namespace velt {

namespace {

constexpr double viewport_pi = 3.141592653589793;
// A quarter of the largest double: sums of such bounds cannot overflow.
constexpr double unbounded_extent = 4.4942328371557893e307;

// Grows the box by both corners of the other, taken as points: an inverted box adds its span.
void include_corners(RealBox& box, const RealBox& other) { box.unite(other.min).unite(other.max); }

}  // namespace

RealBox box_to_user_units(const ViewportBox& box) {
    return RealBox{{{times_user_unit(box.min[0]), times_user_unit(box.min[1])}},
                   {{times_user_unit(box.max[0]), times_user_unit(box.max[1])}}};
}

// The first matrix column is where (1, 0) goes and the second where (0, 1) goes; reflection only
// flips the sign of the second. For 90 degrees and scaling 2, (1, 0) goes to (0, 2) and (0, 1) to
// (-2, 0), or to (2, 0) with reflection, up to the rounding of the cosine.
ViewportTransform placement_linear_transform(const ViewportPlacement& placement) {
    double s, c;
    sincos(placement.rotation * viewport_pi / 180.0, &s, &c);
    const double k = placement.scaling, e = placement.x_reflection ? -k : k;
    return ViewportTransform{c * k, -(s * e), s * k, c * e, 0.0, 0.0};
}

// The position (x, y) goes through a's linear part before a's translation is added: with a
// magnifying by 2 and moving by (10, 0), an element at (3, 4) lands at (16, 8).
ViewportTransform compose_transform(const ViewportTransform& a, const ViewportTransform& b, double x, double y) {
    return ViewportTransform{a.m00 * b.m00 + a.m01 * b.m10, a.m00 * b.m01 + a.m01 * b.m11,
                             a.m10 * b.m00 + a.m11 * b.m10, a.m10 * b.m01 + a.m11 * b.m11,
                             a.m00 * x + a.m01 * y + a.tx,  a.m10 * x + a.m11 * y + a.ty};
}

// All four corners are needed because a rotation can put any of them at an extreme: the unit box
// turned by 45 degrees spans about -0.707 to 0.707 in x and 0 to 1.414 in y.
RealBox transform_box(const RealBox& box, const ViewportTransform& t) {
    RealBox out = RealBox::empty();
    const double xs[2] = {box.min[0], box.max[0]}, ys[2] = {box.min[1], box.max[1]};
    for (double x : xs)
        for (double y : ys) out.unite(RealVec2{t.m00 * x + t.m01 * y + t.tx, t.m10 * x + t.m11 * y + t.ty});
    return out;
}

RealBox inverse_transform_box(const ViewportTransform& t, const RealBox& box) {
    const double det = t.m00 * t.m11 - t.m01 * t.m10;
    // The determinant of a placement's linear part is plus or minus the square of its scaling, so
    // this limit is met at scalings of about 1.5e-8 and below. The huge box then makes a caller
    // cull nothing, where a division by almost zero would give meaningless bounds.
    if (std::fabs(det) <= 2.220446049250313e-16)
        return RealBox{{{-unbounded_extent, -unbounded_extent}}, {{unbounded_extent, unbounded_extent}}};
    RealBox out = RealBox::empty();
    const double xs[2] = {box.min[0], box.max[0]}, ys[2] = {box.min[1], box.max[1]};
    for (double x : xs)
        for (double y : ys)
            out.unite(RealVec2{(t.m11 * (x - t.tx) - t.m01 * (y - t.ty)) / det,
                               (t.m00 * (y - t.ty) - t.m10 * (x - t.tx)) / det});
    return out;
}

bool placement_is_integral_grid(const ViewportPlacement& p) {
    // A cross step, such as a row step that also shifts in x, makes an element's x depend on its
    // row as well, so one index range per axis could not describe what is visible.
    if (p.repetition_kind != 0 || p.column_step[1] != 0.0 || p.row_step[0] != 0.0) return false;
    for (double v : {p.lattice_origin[0], p.lattice_origin[1], p.column_step[0], p.row_step[1]})
        if (v != std::nearbyint(v)) return false;
    return true;
}

// Element i covers [origin + i * step + lo, origin + i * step + hi], and touching the window
// counts as meeting it. For 10 elements with origin 0, step 10, lo 0 and hi 4, the window [12, 35]
// gives first = ceil(0.8) = 1 and last = floor(3.5) = 3.
std::pair<int64_t, int64_t> visible_index_range(uint32_t count, double qmin, double qmax, double origin, double lo,
                                                double hi, double step) {
    const std::pair<int64_t, int64_t> none{0, -1};
    if (count == 0) return none;
    const int64_t last_index = int64_t(count) - 1;
    // With a zero step the elements coincide, so they are visible together or not at all; a single
    // element needs no step. This also keeps zero out of the divisions below.
    if (step == 0.0 || count == 1)
        return (origin + hi >= qmin && origin + lo <= qmax) ? std::pair<int64_t, int64_t>{0, last_index} : none;
    if (step < 0.0) {
        // A negative step is solved from the far end with the step made positive, then the indices
        // are mirrored. For 5 elements with origin 0, step -10, lo 0, hi 4 and window [-35, -12],
        // the call uses origin -40 and finds {1, 2}, which becomes {2, 3}.
        const auto [a, b] = visible_index_range(count, qmin, qmax, origin + double(last_index) * step, lo, hi, -step);
        if (a > b) return none;
        return {last_index - b, last_index - a};
    }
    const double first = std::ceil((qmin - origin - hi) / step), last = std::floor((qmax - origin - lo) / step);
    // The limits are compared as doubles before any cast, since converting a double outside the
    // int64_t range is undefined and a distant window can give such values.
    if (first <= 0.0) {
        if (last < 0.0) return none;
        if (last >= double(count)) return {0, last_index};
        return {0, int64_t(last)};
    }
    if (first >= double(count)) return none;
    if (last < 0.0) return none;
    const int64_t clamped = last >= double(last_index) ? last_index : int64_t(last);
    // A window that falls in the gap between two elements leaves last below first: with step 10,
    // lo 0 and hi 4, the window [5, 9] gives first 1 and last 0.
    if (clamped < int64_t(first)) return none;
    return {int64_t(first), clamped};
}

// Sets the three derived fields only. The `placement` member, which `visible_lattice_range` reads
// together with `child_box`, has to hold the same placement by then. The linear part comes first
// because the child box is built from it.
void PlacementEntry::enter(const ViewportPlacement& p, const RealBox& child_bounds) {
    linear = placement_linear_transform(p);
    child_box = transform_box(child_bounds, linear);
    integral = placement_is_integral_grid(p);
}

LatticeRange visible_lattice_range(const PlacementEntry& entry, const RealBox& window) {
    // Columns are tested in x alone and rows in y alone, so the result holds only for a placement
    // that passes `placement_is_integral_grid`. The window must be in the parent cell's frame, as
    // `child_box` has the placement's linear part but not the parent's transform.
    const ViewportPlacement& p = entry.placement;
    const RealBox& cb = entry.child_box;
    const auto [c0, c1] = visible_index_range(p.columns, window.min[0], window.max[0], to_user(p.lattice_origin[0]),
                                              cb.min[0], cb.max[0], to_user(p.column_step[0]));
    const auto [r0, r1] = visible_index_range(p.rows, window.min[1], window.max[1], to_user(p.lattice_origin[1]),
                                              cb.min[1], cb.max[1], to_user(p.row_step[1]));
    return {c0, c1, r0, r1};
}

uint32_t bin_index(uint32_t count, double v, double lo, double hi) {
    // Needs lo below hi and a count of at least 1. Values outside the interval go to the end bins,
    // and hi itself belongs to the last: with 4 bins over [0, 8], 5 gives 0.625 * 4 = 2.5 and so
    // bin 2, and 8 gives bin 3.
    const double t = (v - lo) / (hi - lo);
    if (t <= 0.0) return 0;
    if (t >= 1.0) return count - 1;
    const double scaled = double(count) * t;
    return std::min<uint32_t>(count - 1, uint32_t(scaled));
}

namespace {

// Half an exact coordinate sum in user units: the binary128 quotient rounded to double. A sum within
// 2^53 is an exact double, and its double quotient is that same double: the quotient by 2 x 100,000
// is exact or lies at least 2^-71 of its size from every point where rounding to double turns, far
// beyond binary128's rounding.
double half_sum_in_user_units(__int128 sum) {
    constexpr __int128 exact = __int128(1) << 53;
    constexpr int64_t divisor = 2 * database_units_per_user_unit;
    if (sum >= -exact && sum <= exact) return double(int64_t(sum)) / double(divisor);
    return double(__float128(sum) / __float128(divisor));
}

}  // namespace

std::pair<double, double> box_center_user_units(const ViewportBox& box) {
    // One operand is widened before the addition, so the sum of two large coordinates cannot
    // overflow. The halving is left to the divisor, so an odd sum keeps its half: 0 and 1 give 1 /
    // 200,000 = 0.000005.
    return {half_sum_in_user_units(__int128(box.min[0]) + box.max[0]),
            half_sum_in_user_units(__int128(box.min[1]) + box.max[1])};
}

std::pair<double, double> cell_center(const ViewportCell& cell) { return box_center_user_units(cell.bounds); }

bool ViewportScene::instance_offset(const ViewportPlacement& placement, uint32_t column, uint32_t row, double& x,
                                    double& y) const {
    IntVec2 origin;
    // On failure x and y are left unset, so callers must stop before reading them.
    if (!placement_instance_origin(placement, column, row, 0, origin)) return false;
    x = to_user(origin[0]);
    y = to_user(origin[1]);
    return true;
}

bool placement_element_origin(const ViewportScene& scene, const ViewportPlacement& placement, uint64_t k,
                              IntVec2& out) {
    if (placement.repetition_kind == 1) return scene.placement_instance_origin(placement, 0, 0, k, out);
    // Needs a nonzero column count and k below columns * rows. With 4 columns, element 6 is column
    // 2 of row 1.
    return scene.placement_instance_origin(placement, uint32_t(k % placement.columns), uint32_t(k / placement.columns),
                                           0, out);
}

namespace {

// Calls `visit` with the user-unit origin of every explicit offset of a placement, in list order,
// until an origin fails.
template <class Visit>
void for_each_offset(const ViewportScene& scene, const ViewportPlacement& p, Visit visit) {
    for (uint64_t k = 0; k < p.offsets_count; ++k) {
        IntVec2 o;
        if (!scene.placement_instance_origin(p, 0, 0, k, o)) return;
        visit(to_user(o[0]), to_user(o[1]));
    }
}

// Calls `visit` with the user-unit origin of every element of the placement (a list in list
// order, a lattice row by row) until an origin fails.
template <class Visit>
void for_each_element(const ViewportScene& scene, const ViewportPlacement& p, Visit visit) {
    if (p.repetition_kind == 1) {
        for_each_offset(scene, p, visit);
        return;
    }
    for (uint32_t r = 0; r < p.rows; ++r)
        for (uint32_t c = 0; c < p.columns; ++c) {
            double x, y;
            if (!scene.instance_offset(p, c, r, x, y)) return;
            visit(x, y);
        }
}

// The bounds of the boxes `placed(x, y)` at the four corner elements of lattice columns
// [column_first, column_last] and rows [row_first, row_last]; false when an origin fails.
template <class Placed>
bool lattice_corners_bounds(const ViewportScene& scene, const ViewportPlacement& p, uint32_t column_first,
                            uint32_t column_last, uint32_t row_first, uint32_t row_last, Placed placed, RealBox& out) {
    // Element positions change linearly with column and row, so the extremes of a range lie at its
    // corners and the cost does not grow with its size.
    out = RealBox::empty();
    for (uint32_t r : {row_first, row_last})
        for (uint32_t c : {column_first, column_last}) {
            double x, y;
            if (!scene.instance_offset(p, c, r, x, y)) return false;
            include_corners(out, placed(x, y));
        }
    return true;
}

// The bounds of the boxes `placed(x, y)` over a whole repetition: at its explicit offsets up to the
// first that fails (a zero box when there is none), or at the four corner elements of its lattice
// (a zero box when it is empty or an origin fails), those passed through `finish_lattice`.
template <class Placed, class Finish>
RealBox repetition_bounds_of(const ViewportScene& scene, const ViewportPlacement& p, Placed placed,
                             Finish finish_lattice) {
    RealBox out = RealBox::empty();
    if (p.repetition_kind == 1) {
        for_each_offset(scene, p, [&](double x, double y) { include_corners(out, placed(x, y)); });
        return out.is_empty() ? RealBox{} : out;
    }
    // Tested first because the counts are unsigned: 0 - 1 would wrap round to the largest index.
    const bool lattice = p.columns > 0 && p.rows > 0;
    if (!lattice || !lattice_corners_bounds(scene, p, 0, p.columns - 1, 0, p.rows - 1, placed, out)) return RealBox{};
    return finish_lattice(out);
}

}  // namespace

// The box is only moved, never turned or scaled, so it must already be under the placement's
// linear part; the result is in the parent cell's frame.
RealBox ViewportScene::repetition_bounds(const ViewportPlacement& p, const RealBox& box) const {
    return repetition_bounds_of(
        *this, p, [&](double x, double y) { return box.moved({x, y}); }, [](const RealBox& out) { return out; });
}

RealBox ViewportScene::placement_world_bounds(const ViewportPlacement& p, const ViewportTransform& parent,
                                              const RealBox& box) const {
    const ViewportTransform linear = placement_linear_transform(p);
    const auto placed = [&](double x, double y) { return transform_box(box, compose_transform(parent, linear, x, y)); };
    return repetition_bounds_of(*this, p, placed, [&](const RealBox& out) {
        // Widens a lattice's box by half a database unit (5e-6 user units) on both axes, carried
        // through the parent's linear part. An identity parent adds 5e-6 on each side, an
        // unrotated one that magnifies by 3 adds 1.5e-5.
        const double pad_x = (std::fabs(parent.m00) + std::fabs(parent.m01)) * 5e-6;
        const double pad_y = (std::fabs(parent.m10) + std::fabs(parent.m11)) * 5e-6;
        return RealBox{{{out.min[0] - pad_x, out.min[1] - pad_y}}, {{out.max[0] + pad_x, out.max[1] + pad_y}}};
    });
}

RealBox ViewportScene::lattice_range_bounds(const ViewportPlacement& p, const ViewportTransform& parent,
                                            uint32_t column_first, uint32_t column_last, uint32_t row_first,
                                            uint32_t row_last, const RealBox& box) const {
    // Here `box` is in the child's own frame and the result is in world units, with no padding;
    // the index limits are inclusive.
    const ViewportTransform linear = placement_linear_transform(p);
    const auto placed = [&](double x, double y) { return transform_box(box, compose_transform(parent, linear, x, y)); };
    RealBox out;
    return lattice_corners_bounds(*this, p, column_first, column_last, row_first, row_last, placed, out) ? out
                                                                                                         : RealBox{};
}

namespace {

bool element_meets_window(const ViewportInstanceWalk& walk, double x, double y) {
    // The test runs in the frame of x and y, before the parent's transform, so `child_bounds` must
    // already include the placement's linear part. Touching edges count as meeting.
    return walk.window.min[0] <= x + walk.child_bounds.max[0] && walk.window.max[0] >= x + walk.child_bounds.min[0] &&
           walk.window.min[1] <= y + walk.child_bounds.max[1] && walk.window.max[1] >= y + walk.child_bounds.min[1];
}

}  // namespace

void ViewportScene::visible_instance_boxes(const ViewportPlacement& p, ViewportInstanceWalk& walk) const {
    // `walk.box` takes the full path to the world while the test uses `walk.child_bounds`, so the
    // two describe the child in different frames. Results are appended to what the list already
    // holds, and a null list collects nothing.
    const ViewportTransform linear = placement_linear_transform(p);
    for_each_element(*this, p, [&](double x, double y) {
        if (element_meets_window(walk, x, y) && walk.boxes)
            walk.boxes->push_back(transform_box(walk.box, compose_transform(walk.parent, linear, x, y)));
    });
}

void ViewportScene::visible_instance_transforms(const ViewportPlacement& p, ViewportInstanceWalk& walk) const {
    const ViewportTransform linear = placement_linear_transform(p);
    for_each_element(*this, p, [&](double x, double y) {
        if (element_meets_window(walk, x, y) && walk.transforms)
            walk.transforms->push_back(compose_transform(walk.parent, linear, x, y));
    });
}

}  // namespace velt
