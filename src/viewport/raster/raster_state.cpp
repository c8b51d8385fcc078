/*
 * Draws geometry records into per-layer bit planes, one for fills and one for strokes, at two
 * samples per image pixel each way. A record passes through place_record(), which culls it, finds
 * its planes and reduces it to one sample if it is under a pixel; what remains goes to
 * draw_record() for fills and outlines. begin_dots() prepares a shortcut for tiny records under a
 * plain translation, which render_record() tries first. The drawing methods return false to stop
 * the request, with a flag raised here or the scene marked failed. Counters and a byte budget,
 * shared by all records, bound the work and memory.
 */
#include "viewport/raster/raster_state.h"

#include <quadmath.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <new>

#include "core/units.h"
#include "viewport/query/placement_transforms.h"

namespace velt {

namespace {

// The spacing of doubles at 1, 2^-52, used below as the relative limit for steps and determinants
// that are too small.
constexpr double raster_epsilon = 2.220446049250313e-16;

RealVec2 apply_transform(const ViewportTransform& t, double x, double y) {
    return {t.m00 * x + t.m01 * y + t.tx, t.m10 * x + t.m11 * y + t.ty};
}

// Exact comparison on purpose: place_record() may measure a record from its integer coordinates
// only when nothing at all moves it.
bool raster_is_identity(const ViewportTransform& t) {
    return t.m00 == 1.0 && t.m01 == 0.0 && t.m10 == 0.0 && t.m11 == 1.0 && t.tx == 0.0 && t.ty == 0.0;
}

// An integer extent in user units divided by a pitch, in binary128, rounded to double once.
double raster_exact_pixels(int64_t low, int64_t high, double pitch) {
    // The difference of two 64-bit integers can need 65 bits, so it is taken in 128 bits;
    // binary128 then holds it without rounding.
    const __float128 extent = __float128(__int128(high) - __int128(low));
    return double(extent / __float128(database_units_per_user_unit) / __float128(pitch));
}

// The reciprocal of a pitch for `raster_half_index`, or 0 (never quick) where its rounding could
// lose the relative accuracy the quick path counts on.
double raster_inverse_pitch(double pitch) { return pitch >= 0x1p-1000 && pitch <= 0x1p1000 ? 1.0 / pitch : 0.0; }

// floor(2 * u) for u = d / pitch as the division rounds it, from a value `d_near` within `error`
// of d times the pitch's reciprocal: their doubled product lies within |u| * 2^-49 + 4 * error /
// pitch of 2u, so when it is further than that from every integer, both lie in the same half
// pixel. The divided path takes the half from u - floor(u), which rounds to 1 for u in
// [-2^-54, 0) and puts such points in the sample after the one floor(2u) names; the 2^-50 kept
// from every integer leaves those to the division too. False when that cannot be told (near a
// half-pixel boundary, far away or not finite): the division decides then.
bool raster_half_index(double d_near, double error, double inverse, int64_t& out) {
    const double t = 2.0 * (d_near * inverse);
    // Written as a negated comparison so that NaN fails too. Below 2^41 the relative part of the
    // tolerance stays under 2^-7, which leaves most of each half pixel to the quick path.
    if (!(std::fabs(t) < 0x1p41)) return false;
    const double whole = std::floor(t), part = t - whole;
    const double tolerance = std::fabs(t) * 0x1p-48 + 4.0 * error * inverse + 0x1p-50;
    // Example: an offset of 3.3 at a pitch of 0.5 gives t = 13.2, clear of both integers, so the
    // half index is 13. An inverse of 0 gives t = 0 with part 0, which fails here and leaves the
    // point to the division.
    if (!(part > tolerance && part < 1.0 - tolerance)) return false;
    out = int64_t(whole);
    return true;
}

// 1 / 200,000 rounded: half a sum of two coordinates in user units, to within two roundings.
constexpr double raster_half_user_unit = 1.0 / (2.0 * double(database_units_per_user_unit));

// raster_half_index of a record of a dot frame: `slack` is at least 4 * error * inverse + 2^-50 for
// every record of the frame, and the |t| term is taken a little larger, so this accepts only what
// raster_half_index accepts for the record, and gives the same index.
bool raster_dot_half_index(double d, double slack, double inverse, int64_t& out) {
    // The same steps as raster_half_index, but the error term is not worked out per record: it is
    // already inside `slack`.
    const double t = 2.0 * (d * inverse);
    if (!(std::fabs(t) < 0x1p41)) return false;
    const double whole = std::floor(t), part = t - whole;
    const double tolerance = std::fabs(t) * (0x1p-48 + 0x1p-68) + slack;
    if (!(part > tolerance && part < 1.0 - tolerance)) return false;
    out = int64_t(whole);
    return true;
}

// Integer coordinates whose products with 1e-5 are exact in doubles and whose sums stay exact too.
constexpr int64_t raster_dot_coordinate_limit = int64_t(1) << 51;

// The smallest integer n (or a larger one) with n * 1e-5 >= low, and the largest (or a smaller one)
// with n * 1e-5 <= high, the products exact in binary128, both within the coordinate limit:
// an integer in [first, last] converts to a user value in [low, high]. A range that lies beyond
// the limit gives an empty span (first > last).
std::pair<int64_t, int64_t> raster_dot_span(double low, double high) {
    using Quad = __float128;
    const Quad unit = Quad(user_units_per_database_unit), limit = Quad(raster_dot_coordinate_limit);
    const std::pair<int64_t, int64_t> empty{1, 0};
    // With a unit of 1e-5, bounds 0.000025 and 0.000045 divide to 2.5 and 4.5 and give the
    // integers 3 and 4.
    Quad first = ceilq(Quad(low) / unit), last = floorq(Quad(high) / unit);
    if (first > limit || last < -limit) return empty;
    // Clamping while still in binary128 keeps the conversions to int64_t at the end in range.
    first = std::max(first, -limit);
    last = std::min(last, limit);
    // The quotients are within a unit of the bounds here: a step or two at most.
    while (first * unit < Quad(low)) first += 1;
    while (last * unit > Quad(high)) last -= 1;
    // The correcting steps can push a bound past the limit, so it is tested once more.
    if (first > limit || last < -limit) return empty;
    return {int64_t(first), int64_t(last)};
}

// The largest integer extent whose record, at coordinates of magnitude at most `magnitude` user
// units moved by `shift`, is at most half of `pitch` wide as the doubles give it (-1 for none).
int64_t raster_dot_extent(double magnitude, double shift, double pitch) {
    // Each end is rounded three times (the product, the shift, the difference) within 2^-53 of
    // values below magnitude + |shift|; 2^-50 of that bounds them all.
    const double reach = (magnitude + std::fabs(shift)) * (1.0 + 0x1p-40);
    // Half a pitch less the most the rounding can add, so that an accepted record is small by the
    // rounded doubles too.
    const double room = 0.5 * pitch * (1.0 - 0x1p-50) - reach * 0x1p-50;
    const double extent = room / (user_units_per_database_unit * (1.0 + 0x1p-50)) * (1.0 - 0x1p-40);
    // The negation also catches NaN, as from an infinite shift.
    if (!(extent >= 0.0)) return -1;
    // Rounds down and caps before the conversion. At a pitch of 0.01 and small coordinates the
    // room is just under 500 units, which gives 499.
    return extent >= 0x1p52 ? int64_t(1) << 52 : int64_t(std::floor(extent));
}

}  // namespace

// The cells 0 to n - 1 whose centres k + 0.5 lie in [a, b]. For n = 10, the range 2.5 to 5.4 gives
// cells 2 to 4; 2.6 to 3.4 holds no centre and gives nothing.
std::optional<std::pair<uint64_t, uint64_t>> pixel_span(uint64_t n, double a, double b) {
    if (!raster_finite(a) || !raster_finite(b) || a > b || n == 0) return std::nullopt;
    const double last = std::floor(b - 0.5);
    if (last < 0.0) return std::nullopt;
    const double first = std::ceil(a - 0.5);
    if (first >= double(n)) return std::nullopt;
    // Compared as doubles before converting, because a double outside the range of uint64_t has no
    // defined conversion.
    const uint64_t f = first <= 0.0 ? 0 : std::min<uint64_t>(uint64_t(first), n - 1);
    const uint64_t l = last >= double(n - 1) ? n - 1 : uint64_t(last);
    if (l < f) return std::nullopt;
    return std::pair<uint64_t, uint64_t>{f, l};
}

// A box of zero width or height passes; NaN, infinity and swapped bounds do not.
bool box_is_finite_ordered(const RealBox& box) {
    return raster_finite(box.min[0]) && raster_finite(box.min[1]) && raster_finite(box.max[0]) &&
           raster_finite(box.max[1]) && box.min[0] <= box.max[0] && box.min[1] <= box.max[1];
}

// Only an exactly zero determinant is refused here. inverse_transform_box_checked() is stricter
// and wants its magnitude above the epsilon.
bool transform_is_invertible(const ViewportTransform& t) {
    for (double v : {t.m00, t.m01, t.m10, t.m11, t.tx, t.ty})
        if (!raster_finite(v)) return false;
    const double det = t.m00 * t.m11 - t.m01 * t.m10;
    return raster_finite(det) && det != 0.0;
}

// Whether a repetition spans a grid in which different columns and rows land in different places.
// Kinds other than 0 and empty repetitions are refused, and the step of a direction with a single
// element is ignored.
bool lattice_is_regular(const ViewportPlacement& p) {
    if (p.repetition_kind != 0 || p.columns < 1 || p.rows < 1) return false;
    if (p.columns == 1 && p.rows == 1) return true;
    const auto step_size = [](const RealVec2& s) { return std::max(std::fabs(s[0]), std::fabs(s[1])); };
    if (p.columns == 1) {
        const double limit = raster_epsilon * std::max(1.0, step_size(p.row_step));
        return step_size(p.row_step) > limit;
    }
    if (p.rows == 1) {
        const double limit = raster_epsilon * std::max(1.0, step_size(p.column_step));
        return step_size(p.column_step) > limit;
    }
    // The limits scale with the longer step but not below 1, so rounding noise in large steps is
    // not taken for a real one.
    const double l = std::max({1.0, step_size(p.row_step), step_size(p.column_step)});
    if (!(step_size(p.row_step) > raster_epsilon * l) || !(step_size(p.column_step) > raster_epsilon * l))
        return false;
    // The cross product vanishes when the two steps are parallel. Row step (0, 5) with column step
    // (3, 0) gives 15 and passes; with column step (0, 10) it gives 0, as elements would fall on
    // the same line.
    const double cross = std::fabs(p.row_step[1] * p.column_step[0] - p.row_step[0] * p.column_step[1]);
    return raster_finite(cross) && cross > raster_epsilon * l * l;
}

// Takes the four corners back through the transform and returns the box around them. Under a
// rotation that box is larger than the exact shape, which can only let too much through when it is
// used for culling.
std::optional<RealBox> inverse_transform_box_checked(const ViewportTransform& t, const RealBox& box) {
    const double det = t.m00 * t.m11 - t.m01 * t.m10;
    if (!(std::fabs(det) > raster_epsilon)) return std::nullopt;
    RealBox out;
    bool first = true;
    for (double x : {box.min[0], box.max[0]})
        for (double y : {box.min[1], box.max[1]}) {
            const double u = (t.m11 * (x - t.tx) - t.m01 * (y - t.ty)) / det;
            const double v = (t.m00 * (y - t.ty) - t.m10 * (x - t.tx)) / det;
            if (!raster_finite(u) || !raster_finite(v)) return std::nullopt;
            // The first corner sets both bounds, so no made-up starting value can stretch the box.
            if (first) {
                out = RealBox{{{u, v}}, {{u, v}}};
                first = false;
            } else {
                out.min[0] = std::min(out.min[0], u);
                out.min[1] = std::min(out.min[1], v);
                out.max[0] = std::max(out.max[0], u);
                out.max[1] = std::max(out.max[1], v);
            }
        }
    return out;
}

ViewportRasterState::ViewportRasterState(const ViewportScene& scene_, const ViewportVisibility& visibility_,
                                         const ViewportRasterFrame& frame_, RasterDisplayMode mode_)
    : scene(scene_), visibility(visibility_), frame(frame_), mode(mode_), mesh(scene_) {
    plane_width = 2 * uint64_t(frame.image_width);
    plane_height = 2 * uint64_t(frame.image_height);
    // Rows are padded to whole 32-bit words: an image 20 pixels wide has 40 samples and 2 words
    // per row.
    words_per_row = (plane_width + 31) / 32;
    words_per_plane = words_per_row * plane_height;
    // Room for the largest number of layers up front: find_layer_planes() hands out pointers into
    // this vector, and a later reallocation would leave them dangling.
    planes.reserve(raster_max_layers);
    inverse_pitch_x = raster_inverse_pitch(frame.pitch_x);
    inverse_pitch_y = raster_inverse_pitch(frame.pitch_y);
}

bool ViewportRasterState::charge(uint64_t bytes) {
    // The first test keeps the subtraction from wrapping. A refusal charges nothing but raises the
    // flag, which refund() does not take back.
    if (bytes_charged > raster_byte_budget || bytes > raster_byte_budget - bytes_charged) {
        flags |= raster_invalid_bit;
        return false;
    }
    bytes_charged += bytes;
    return true;
}

// Stops at zero, so giving back more than was charged cannot wrap the counter.
void ViewportRasterState::refund(uint64_t bytes) { bytes_charged -= std::min(bytes, bytes_charged); }

void ViewportRasterState::set_hidden_layers(std::vector<std::pair<uint32_t, uint32_t>> pairs) {
    // layer_hidden() searches this list by bisection and needs it sorted.
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    hidden_layers = std::move(pairs);
    hides_any_layer = false;
    // Looks at the scene's own layers, so a filter naming only layers the scene lacks leaves this
    // false.
    for (uint64_t k = 0; k < scene.layers.size() && !hides_any_layer; ++k) hides_any_layer = layer_hidden(k);
}

bool ViewportRasterState::layer_hidden(uint64_t layer_index) const {
    // An index past the layers counts as not hidden; callers that must refuse one test it
    // themselves.
    if (hidden_layers.empty() || layer_index >= scene.layers.size()) return false;
    const ViewportLayer& layer = scene.layers[layer_index];
    return std::binary_search(hidden_layers.begin(), hidden_layers.end(),
                              std::pair<uint32_t, uint32_t>{layer.layer, layer.datatype});
}

// Finds the planes of a layer, or adds them on its first use. The slot for this layer number,
// shared by layers with the same remainder, remembers the position plus one, so that 0 stays apart
// from any position.
RasterLayerPlanes* ViewportRasterState::find_layer_planes(uint64_t layer) {
    uint8_t& slot = plane_slots[layer % plane_slots.size()];
    for (uint64_t k = 0; k < planes.size(); ++k)
        if (planes[k].layer == layer) {
            slot = uint8_t(k + 1);
            return &planes[k];
        }
    if (planes.size() >= raster_max_layers || layer >= scene.layers.size()) {
        flags |= raster_invalid_bit;
        return nullptr;
    }
    // Bounds the product 8 * words_per_plane below, which could otherwise wrap and be charged as a
    // small amount.
    if (words_per_plane > raster_byte_budget / 8) {
        flags |= raster_invalid_bit;
        return nullptr;
    }
    // Eight bytes per word position: four for the fill plane and four for the stroke plane. The
    // entry is complete before it is appended, so a failed allocation leaves `planes` as it was.
    const bool added = charged_allocation(8 * words_per_plane, [&] {
        RasterLayerPlanes entry;
        entry.layer = layer;
        entry.fill.assign(words_per_plane, 0);
        entry.stroke.assign(words_per_plane, 0);
        planes.push_back(std::move(entry));
        slot = uint8_t(planes.size());
    });
    return added ? &planes.back() : nullptr;
}

bool ViewportRasterState::mark_sample(RasterLayerPlanes& entry, bool to_fill, bool to_stroke, double x, double y) {
    int64_t half_u, half_v;
    // The error is 0 because the offset is the very value the divided path computes; only the
    // multiplication by the reciprocal differs.
    if (!raster_half_index(x - frame.x0, 0.0, inverse_pitch_x, half_u) ||
        !raster_half_index(y - frame.y0, 0.0, inverse_pitch_y, half_v))
        return mark_sample_divided(entry, to_fill, to_stroke, x, y);
    return mark_half_pixel(entry, to_fill, to_stroke, half_u, half_v);
}

bool ViewportRasterState::mark_half_pixel(RasterLayerPlanes& entry, bool to_fill, bool to_stroke, int64_t half_u,
                                          int64_t half_v) {
    uint64_t column, row;
    // A point outside the image is simply not drawn, which is no failure: the result is true.
    if (!sample_cell(half_u, half_v, column, row)) return true;
    if (to_fill && !mark_bit(entry.fill, column, row)) return false;
    if (to_stroke && !mark_bit(entry.stroke, column, row)) return false;
    return true;
}

bool ViewportRasterState::mark_translated_centre(RasterLayerPlanes& entry, bool to_fill, const ViewportBox& box,
                                                 double tx, double ty) {
    // The centre by the reciprocal of 200,000 instead of the division, carried through the
    // translation and the offset from the window with a bound on how far each step can drift
    // from the exact chain: 2^-49 of the magnitudes it passes through.
    constexpr __int128 exact = __int128(1) << 53;
    // Summed in 128 bits, since two 64-bit coordinates can overflow. Within 2^53 the sum then
    // converts to double without rounding.
    const __int128 sum_x = __int128(box.min[0]) + box.max[0], sum_y = __int128(box.min[1]) + box.max[1];
    if (sum_x >= -exact && sum_x <= exact && sum_y >= -exact && sum_y <= exact) {
        const double cx = double(int64_t(sum_x)) * raster_half_user_unit, cy = double(int64_t(sum_y)) * raster_half_user_unit;
        const double x = cx + tx, y = cy + ty, dx = x - frame.x0, dy = y - frame.y0;
        const double error_x = 0x1p-49 * (std::fabs(cx) + std::fabs(x) + std::fabs(dx));
        const double error_y = 0x1p-49 * (std::fabs(cy) + std::fabs(y) + std::fabs(dy));
        int64_t half_u, half_v;
        if (raster_half_index(dx, error_x, inverse_pitch_x, half_u) &&
            raster_half_index(dy, error_y, inverse_pitch_y, half_v))
            return mark_half_pixel(entry, to_fill, true, half_u, half_v);
    }
    // The exact chain decides when either axis is too close to a half-pixel boundary or the sum is
    // too large.
    const auto [cx, cy] = box_center_user_units(box);
    return mark_sample(entry, to_fill, true, cx + tx, cy + ty);
}

// Prepares what draw_dot() needs for the records of one cell under one transform: a box of safe
// coordinates, a tolerance that holds for all of them and the largest extent that counts as a dot.
// It must be called again whenever the cell, transform or window changes.
void ViewportRasterState::begin_dots(const ViewportBox& cell_bounds, const ViewportTransform& transform,
                                     const RealBox& window) {
    // Starting afresh means an early return below carries nothing over from the placement before.
    dots = RasterDotFrame{};
    const bool translation =
        transform.m00 == 1.0 && transform.m01 == 0.0 && transform.m10 == 0.0 && transform.m11 == 1.0;
    if (!translation || !(std::fabs(transform.tx) <= 0x1p900) || !(std::fabs(transform.ty) <= 0x1p900) ||
        inverse_pitch_x == 0.0 || inverse_pitch_y == 0.0 || !box_is_finite_ordered(window))
        return;
    const auto [x0, x1] = raster_dot_span(window.min[0], window.max[0]);
    const auto [y0, y1] = raster_dot_span(window.min[1], window.max[1]);
    ViewportBox& inside = dots.inside;
    // The part of the cell inside the window, in database units. A record within it needs no
    // separate test against the window.
    inside = ViewportBox{{{std::max(x0, cell_bounds.min[0]), std::max(y0, cell_bounds.min[1])}},
                         {{std::min(x1, cell_bounds.max[0]), std::min(y1, cell_bounds.max[1])}}};
    // Past this test both ends lie within the coordinate limit, so neither std::abs below nor sums
    // and differences of such coordinates can overflow.
    if (inside.min[0] > inside.max[0] || inside.min[1] > inside.max[1]) return;
    dots.tx = transform.tx;
    dots.ty = transform.ty;
    // Bounds of what mark_translated_centre adds up per record: |centre| + |centre moved| + |moved
    // less the window's corner|, for every centre of a box inside `inside`.
    const auto slack = [&](int64_t low, int64_t high, double shift, double origin, double inverse) {
        const double centre = double(std::max(std::abs(low), std::abs(high))) * user_units_per_database_unit *
                              (1.0 + 0x1p-40);
        // With centre c, shift t and origin o, |c| + |c + t| + |c + t - o| is at most 3|c| + 2|t|
        // + |o|. The factors just above 1 cover the rounding of this sum itself.
        const double error = 0x1p-49 * (3.0 * centre + 2.0 * std::fabs(shift) + std::fabs(origin)) * (1.0 + 0x1p-30);
        return (4.0 * error * inverse + 0x1p-50) * (1.0 + 0x1p-30);
    };
    dots.slack_x = slack(inside.min[0], inside.max[0], dots.tx, frame.x0, inverse_pitch_x);
    dots.slack_y = slack(inside.min[1], inside.max[1], dots.ty, frame.y0, inverse_pitch_y);
    const auto magnitude = [](int64_t low, int64_t high) {
        return double(std::max(std::abs(low), std::abs(high))) * user_units_per_database_unit;
    };
    dots.dot_width = raster_dot_extent(magnitude(inside.min[0], inside.max[0]), dots.tx, frame.pitch_x);
    dots.dot_height = raster_dot_extent(magnitude(inside.min[1], inside.max[1]), dots.ty, frame.pitch_y);
    // A slack under 0.25 leaves about the middle half of each half pixel or more to the quick
    // path. An extent of -1 means that no record is surely small enough.
    dots.usable = raster_finite(dots.slack_x) && raster_finite(dots.slack_y) && dots.slack_x < 0.25 &&
                  dots.slack_y < 0.25 && dots.dot_width >= 0 && dots.dot_height >= 0;
}

// Returns 1 when the record is finished, 0 when drawing must stop, and -1 when it is not a dot and
// has to take the full path. -1 is returned before anything is marked.
int ViewportRasterState::draw_dot(uint64_t layer, const ViewportBox& box) {
    // The steps of place_record for this record, in its order: a bad layer is left to it, a hidden
    // one is done; a box inside `inside` meets the window and moves to a finite ordered world box,
    // and one no larger than the dot extents is below half a pixel each way.
    if (layer >= scene.layers.size()) return -1;
    if (!hidden_layers.empty() && layer_hidden(layer)) return 1;
    const ViewportBox& in = dots.inside;
    // The containment tests come first, so the differences at the end are taken only of
    // coordinates known to be small enough.
    if (box.min[0] < in.min[0] || box.max[0] > in.max[0] || box.min[1] < in.min[1] || box.max[1] > in.max[1] ||
        box.min[0] > box.max[0] || box.min[1] > box.max[1] || box.max[0] - box.min[0] > dots.dot_width ||
        box.max[1] - box.min[1] > dots.dot_height)
        return -1;
    RasterLayerPlanes* entry = layer_planes(layer);
    if (!entry) return 0;
    const bool to_fill = mode == RasterFilled;
    // mark_translated_centre's products, with the frame's tolerance.
    const double cx = double(box.min[0] + box.max[0]) * raster_half_user_unit;
    const double cy = double(box.min[1] + box.max[1]) * raster_half_user_unit;
    int64_t half_u, half_v;
    if (raster_dot_half_index((cx + dots.tx) - frame.x0, dots.slack_x, inverse_pitch_x, half_u) &&
        raster_dot_half_index((cy + dots.ty) - frame.y0, dots.slack_y, inverse_pitch_y, half_v))
        return mark_dot(*entry, to_fill, half_u, half_v) ? 1 : 0;
    // Too close to a boundary for the shared tolerance: the per-record bound, and after it the
    // division, settle the sample.
    return mark_translated_centre(*entry, to_fill, box, dots.tx, dots.ty) ? 1 : 0;
}

// The reference path: the quick ones must give the same sample as this division.
bool ViewportRasterState::mark_sample_divided(RasterLayerPlanes& entry, bool to_fill, bool to_stroke, double x, double y) {
    const double u = (x - frame.x0) / frame.pitch_x, v = (y - frame.y0) / frame.pitch_y;
    if (!raster_finite(u) || !raster_finite(v)) {
        flags |= raster_invalid_bit;
        return false;
    }
    const double fu = std::floor(u), fv = std::floor(v);
    // The added 1 makes room for the ring, so pixel `pixel_x` is image column 1. With pixel_x =
    // 100, u = 100.6 gives c = 1 and the second half of that pixel, plane column 3.
    const double c = fu - double(frame.pixel_x) + 1.0, r = fv - double(frame.pixel_y) + 1.0;
    if (c < 0.0 || c >= double(frame.image_width) || r < 0.0 || r >= double(frame.image_height)) return true;
    const uint64_t column = 2 * uint64_t(c) + uint64_t(std::floor(2.0 * (u - fu)));
    const uint64_t row = 2 * uint64_t(r) + uint64_t(std::floor(2.0 * (v - fv)));
    if (to_fill && !mark_bit(entry.fill, column, row)) return false;
    if (to_stroke && !mark_bit(entry.stroke, column, row)) return false;
    return true;
}

// From world to plane coordinates, in which sample k covers k to k + 1 and has its centre at k +
// 0.5.
bool ViewportRasterState::to_plane(double x, double y, double& px, double& py) const {
    px = (x - frame.image_left) * frame.sample_scale_x;
    py = (y - frame.image_bottom) * frame.sample_scale_y;
    return raster_finite(px) && raster_finite(py);
}

bool ViewportRasterState::stroke_segment(RasterLayerPlanes& entry, RealVec2 a_world, RealVec2 b_world) {
    // The half width in samples. At a pixel ratio of 2 it is 2 samples, one image pixel on each
    // side of the line; below 0.5 it no longer shrinks.
    const double r = std::max(0.5, frame.dpr);
    double a = 0.0, b = 0.0, c = 0.0, d = 0.0;
    const bool mapped = to_plane(a_world[0], a_world[1], a, b) && to_plane(b_world[0], b_world[1], c, d);
    const double dx = c - a, dy = d - b;
    if (!mapped || !raster_finite(dx) || !raster_finite(dy)) {
        flags |= raster_invalid_bit;
        return false;
    }
    double t0 = 0.0, t1 = 1.0;
    // Clips t to the slab -r <= p + t * dp <= size + r; false for a non-finite bound.
    const auto clip = [&](double p, double dp, double size, bool& empty) {
        // With p = -10, dp = 20, a size of 8 and r = 1, the bounds are 9 and 19 and t is cut to
        // 0.45 to 0.95, which is -1 to 9 on the plane.
        const double lo = -(p + r), hi = size + r - p;
        if (!raster_finite(lo) || !raster_finite(hi)) return false;
        // A segment parallel to the slab cannot be cut by it: it lies wholly inside or wholly
        // outside, and dividing by dp would fail.
        if (dp == 0.0) {
            if (!(p + r >= 0.0 && hi >= 0.0)) empty = true;
            return true;
        }
        const double q0 = lo / dp, q1 = hi / dp;
        if (!raster_finite(q0) || !raster_finite(q1)) return false;
        // For a falling coordinate the far side is met first, so the two quotients swap roles.
        t0 = std::max(t0, dp > 0.0 ? q0 : q1);
        t1 = std::min(t1, dp > 0.0 ? q1 : q0);
        return true;
    };
    bool empty = false;
    if (!clip(a, dx, double(plane_width), empty) || !clip(b, dy, double(plane_height), empty)) {
        flags |= raster_invalid_bit;
        return false;
    }
    if (empty || t0 > t1) return true;
    // Works on the clipped piece from here on, which keeps the sample loops on the plane however
    // long the segment is.
    const RealVec2 p{a + t0 * dx, b + t0 * dy}, q{a + t1 * dx, b + t1 * dy};
    if (!raster_finite(p[0]) || !raster_finite(p[1]) || !raster_finite(q[0]) || !raster_finite(q[1])) {
        flags |= raster_invalid_bit;
        return false;
    }
    // 0.375 is the largest shift that `offset` below can reach, so the span does not lose samples
    // that the shift brings within r.
    const auto columns = pixel_span(plane_width, std::min(p[0], q[0]) - r - 0.375, std::max(p[0], q[0]) + r + 0.375);
    const auto rows = pixel_span(plane_height, std::min(p[1], q[1]) - r - 0.375, std::max(p[1], q[1]) + r + 0.375);
    if (!columns || !rows) return true;
    const RealVec2 e{q[0] - p[0], q[1] - p[1]};
    const double length2 = e[0] * e[0] + e[1] * e[1];
    if (!raster_finite(length2)) {
        flags |= raster_invalid_bit;
        return false;
    }
    RealVec2 offset{0.0, 0.0};
    const uint32_t pattern = entry.layer < scene.layers.size() ? scene.layers[entry.layer].pattern : 0;
    if (length2 > 0.0 && (mode == RasterFilled || (mode == RasterHatched && pattern != 1))) {
        // Where the layer is also filled, the tested points shift sideways by h. At a pixel ratio
        // of 1, h is 0, or 0.25 for a segment running straight along +x or +y; from a ratio of 2
        // on it is 0.25 and 0.375.
        double h = std::clamp(frame.dpr - 1.0, 0.0, 1.0) / 4.0;
        if ((e[0] > 0.0 && e[1] == 0.0) || (e[1] > 0.0 && e[0] == 0.0)) h = h / 2.0 + 0.25;
        const double length = std::sqrt(length2);
        offset = {-e[1] * h / length, e[0] * h / length};
    }
    for (uint64_t i = rows->first; i <= rows->second; ++i)
        for (uint64_t j = columns->first; j <= columns->second; ++j) {
            // A sample already stroked skips the distance test but still counts as a mark, so
            // heavy overdraw runs into a limit as well.
            if (entry.stroke[i * words_per_row + j / 32] & (uint32_t(1) << (j % 32))) {
                if (!count(marks, raster_max_marks, raster_sample_limit_bit)) return false;
                continue;
            }
            if (!count(stroke_tests, raster_max_stroke_tests, raster_sample_limit_bit)) return false;
            const double sx = double(j) + 0.5 + offset[0], sy = double(i) + 0.5 + offset[1];
            double distance2;
            // A segment of zero length would divide by zero; it is drawn as a round dot about its
            // point.
            if (length2 > 0.0) {
                // Clamping to the ends measures the distance to the nearer end point beyond them,
                // which gives the line round caps.
                const double u = std::clamp(((sx - p[0]) * e[0] + (sy - p[1]) * e[1]) / length2, 0.0, 1.0);
                const double ex = sx - (p[0] + u * e[0]), ey = sy - (p[1] + u * e[1]);
                distance2 = ex * ex + ey * ey;
            } else {
                distance2 = (sx - p[0]) * (sx - p[0]) + (sy - p[1]) * (sy - p[1]);
            }
            if (!raster_finite(distance2)) {
                flags |= raster_invalid_bit;
                return false;
            }
            if (r * r >= distance2 && !mark_bit(entry.stroke, j, i)) return false;
        }
    return true;
}

bool ViewportRasterState::fill_rectangle(RasterLayerPlanes& entry, const RealBox& world, bool& filled) {
    double x0, y0, x1, y1;
    if (!to_plane(world.min[0], world.min[1], x0, y0) || !to_plane(world.max[0], world.max[1], x1, y1)) {
        flags |= raster_invalid_bit;
        return false;
    }
    filled = false;
    // Half-open rule: a sample is covered when its centre lies in [x0, x1). From 2.5 to 5.5 that
    // is columns 2, 3 and 4, and a neighbour starting at 5.5 begins with column 5, so the two do
    // not overlap.
    const double cx0 = std::ceil(x0 - 0.5), cx1 = std::ceil(x1 - 0.5);
    const double cy0 = std::ceil(y0 - 0.5), cy1 = std::ceil(y1 - 0.5);
    // No sample centre covered, or off the plane: `filled` stays false and the caller marks the
    // centre instead.
    if (!(x0 < x1) || !(cx1 > 0.0) || !(cx0 < double(plane_width))) return true;
    if (!(y0 < y1) || !(cy1 > 0.0) || !(cy0 < double(plane_height))) return true;
    const uint64_t first_column = cx0 <= 0.0 ? 0 : uint64_t(cx0);
    const uint64_t end_column = cx1 >= double(plane_width) ? plane_width : uint64_t(cx1);
    const uint64_t first_row = cy0 <= 0.0 ? 0 : uint64_t(cy0);
    const uint64_t end_row = cy1 >= double(plane_height) ? plane_height : uint64_t(cy1);
    if (first_column >= end_column || first_row >= end_row) return true;
    filled = true;
    for (uint64_t i = first_row; i < end_row; ++i)
        for (uint64_t w = first_column / 32; w <= (end_column - 1) / 32; ++w) {
            // Counts one mark per word written, not per sample, so wide rectangles stay cheap
            // against the limit.
            if (!count(marks, raster_max_marks, raster_sample_limit_bit)) return false;
            const uint64_t lo = std::max(first_column, w * 32) - w * 32;
            const uint64_t hi = std::min(end_column, w * 32 + 32) - w * 32;  // exclusive
            // A full word is set apart because shifting a 32-bit value by 32 is undefined. For lo
            // = 4 and hi = 10 the mask is 0x3F << 4 = 0x3F0.
            const uint32_t bits = hi - lo == 32 ? UINT32_MAX : ((uint32_t(1) << (hi - lo)) - 1) << lo;
            entry.fill[i * words_per_row + w] |= bits;
        }
    return true;
}

bool ViewportRasterState::fill_triangle(RasterLayerPlanes& entry, uint64_t triangle,
                                        const ViewportTransform& transform, bool& hit) {
    std::array<uint64_t, 3> corners;
    // No flag is raised here: the cursor has marked the scene failed, and that is what tells the
    // reason.
    if (!mesh.triangle(triangle, corners)) return false;
    double vx[3], vy[3];
    for (int k = 0; k < 3; ++k) {
        RealVec2 local;
        if (!mesh.vertex(corners[k], local)) return false;
        const RealVec2 world = apply_transform(transform, to_user(local[0]), to_user(local[1]));
        if (!to_plane(world[0], world[1], vx[k], vy[k])) {
            flags |= raster_invalid_bit;
            return false;
        }
    }
    const double area = (vx[1] - vx[0]) * (vy[2] - vy[0]) - (vy[1] - vy[0]) * (vx[2] - vx[0]);
    if (!raster_finite(area)) {
        flags |= raster_invalid_bit;
        return false;
    }
    // A degenerate triangle covers nothing and is no error; `hit` keeps its value, so the caller
    // may still mark the centre.
    if (area == 0.0) return true;
    // Brings every triangle to negative area, so that the edge walk below runs counter-clockwise
    // and the inside has positive values on all three edges.
    if (area > 0.0) {
        std::swap(vx[1], vx[2]);
        std::swap(vy[1], vy[2]);
    }
    const auto columns = pixel_span(plane_width, std::min({vx[0], vx[1], vx[2]}), std::max({vx[0], vx[1], vx[2]}));
    const auto rows = pixel_span(plane_height, std::min({vy[0], vy[1], vy[2]}), std::max({vy[0], vy[1], vy[2]}));
    if (!columns || !rows) return true;
    // Directed edges V0 -> V2, V2 -> V1, V1 -> V0.
    const int from[3] = {0, 2, 1}, to[3] = {2, 1, 0};
    for (uint64_t i = rows->first; i <= rows->second; ++i)
        for (uint64_t j = columns->first; j <= columns->second; ++j) {
            // Counts the samples tested, not those covered, since a long thin triangle costs its
            // whole bounding box.
            if (!count(fill_tests, raster_max_fill_tests, raster_sample_limit_bit)) return false;
            const double sx = double(j) + 0.5, sy = double(i) + 0.5;
            bool inside = true;
            for (int k = 0; k < 3; ++k) {
                const double ax = vx[from[k]], ay = vy[from[k]], bx = vx[to[k]], by = vy[to[k]];
                const double value = (sy - ay) * (bx - ax) - (sx - ax) * (by - ay);
                if (!raster_finite(value)) {
                    flags |= raster_invalid_bit;
                    return false;
                }
                // A centre exactly on an edge belongs to the triangle that walks the edge
                // downwards, or towards -x when it is level. Two triangles on either side of a
                // shared edge walk it in opposite directions, so one of them takes the sample.
                const bool tie = (by - ay) < 0.0 || ((by - ay) == 0.0 && (bx - ax) < 0.0);
                if (!(value > 0.0 || (value == 0.0 && tie))) inside = false;
            }
            if (!inside) continue;
            hit = true;
            if (!mark_bit(entry.fill, j, i)) return false;
        }
    return true;
}

// The steps shared by all records before their shape matters. Done means nothing is left to draw
// (hidden, outside the window or marked as one sample), Stop ends the request, and Draw hands on
// `place` with the planes, world box and centre filled in.
ViewportRasterState::RecordStep ViewportRasterState::place_record(uint64_t layer, const ViewportBox& box,
                                                                   const ViewportTransform& transform,
                                                                   const RealBox& window, RasterRecordPlace& place) {
    if (layer >= scene.layers.size()) {
        flags |= raster_invalid_bit;
        return RecordStep::Stop;
    }
    if (layer_hidden(layer)) return RecordStep::Done;
    const RealBox bounds = box_to_user_units(box);
    // The window is in the cell's own coordinates, so the box is compared before it is
    // transformed.
    if (!bounds.meets(window)) return RecordStep::Done;
    // A placement without rotation, reflection or magnification moves each corner by the
    // translation alone: 1 * x + 0 * y + t is x + t exactly (no scene coordinate is -0).
    const bool translation = transform.m00 == 1.0 && transform.m01 == 0.0 && transform.m10 == 0.0 &&
                             transform.m11 == 1.0;
    RealBox& world = place.world;
    if (translation)
        world = RealBox{{{bounds.min[0] + transform.tx, bounds.min[1] + transform.ty}},
                        {{bounds.max[0] + transform.tx, bounds.max[1] + transform.ty}}};
    else
        world = transform_box(bounds, transform);
    if (!box_is_finite_ordered(world)) {
        flags |= raster_invalid_bit;
        return RecordStep::Stop;
    }
    // Looked up only after the culling, so a layer with nothing in view costs no planes.
    place.entry = layer_planes(layer);
    if (!place.entry) return RecordStep::Stop;
    const double width = world.max[0] - world.min[0], height = world.max[1] - world.min[1];
    bool small;
    if (!raster_is_identity(transform) && width <= 0.5 * frame.pitch_x && height <= 0.5 * frame.pitch_y) {
        // At most half a pixel each way (the extents are not negative in an ordered box): both
        // sizes in pixels round to at most 0.5, finite, so the divisions below would decide alike.
        small = true;
    } else {
        double sx, sy;
        if (raster_is_identity(transform)) {
            // Unmoved records are measured from the integers, so the test for being under a pixel
            // does not suffer from rounding two user-unit ends.
            sx = raster_exact_pixels(box.min[0], box.max[0], frame.pitch_x);
            sy = raster_exact_pixels(box.min[1], box.max[1], frame.pitch_y);
        } else {
            sx = width / frame.pitch_x;
            sy = height / frame.pitch_y;
        }
        if (!raster_finite(sx) || !raster_finite(sy) || sx < 0.0 || sy < 0.0) {
            flags |= raster_invalid_bit;
            return RecordStep::Stop;
        }
        // Under one pixel both ways becomes a single sample. A record 0.3 by 1.2 pixels does not
        // qualify and is drawn in full.
        small = sx < 1.0 && sy < 1.0;
    }
    if (small && translation)
        return mark_translated_centre(*place.entry, mode == RasterFilled, box, transform.tx, transform.ty)
                   ? RecordStep::Done
                   : RecordStep::Stop;
    const auto [cx, cy] = box_center_user_units(box);
    // Kept for draw_record(), which marks this point when the fill covers no sample centre.
    place.center = translation ? RealVec2{cx + transform.tx, cy + transform.ty} : apply_transform(transform, cx, cy);
    if (small)
        return mark_sample(*place.entry, mode == RasterFilled, true, place.center[0], place.center[1])
                   ? RecordStep::Done
                   : RecordStep::Stop;
    return RecordStep::Draw;
}

bool ViewportRasterState::render_geometry(uint64_t index, const ViewportGeometry& geometry,
                                          const ViewportTransform& transform, const RealBox& window) {
    RasterRecordPlace place;
    const RecordStep step = place_record(geometry.layer, geometry.bounds, transform, window, place);
    if (step != RecordStep::Draw) return step == RecordStep::Done;
    return draw_record(index, geometry, transform, place);
}

// Reads only the layer and bounds of the record, which is enough to hide, cull or dot it. The dot
// frame must come from begin_dots() for the same transform and window.
bool ViewportRasterState::render_record(uint64_t index, const ViewportTransform& transform, const RealBox& window) {
    uint64_t layer = 0;
    ViewportBox box;
    if (!mesh.record_head(index, layer, box)) return false;
    if (dots.usable) {
        const int dot = draw_dot(layer, box);
        // Only -1 falls through to the full path, since the dot is then still undecided.
        if (dot >= 0) return dot == 1;
    }
    return render_head(index, layer, box, transform, window);
}

bool ViewportRasterState::render_head(uint64_t index, uint64_t layer, const ViewportBox& box,
                                      const ViewportTransform& transform, const RealBox& window) {
    RasterRecordPlace place;
    const RecordStep step = place_record(layer, box, transform, window, place);
    if (step != RecordStep::Draw) return step == RecordStep::Done;
    // The whole record is decoded only now that its shape is needed. The accessor returns no error
    // of its own, so the scene is asked afterwards.
    const ViewportGeometry geometry = scene.geometry(index);
    if (!scene.sidecar_valid()) return false;
    return draw_record(index, geometry, transform, place);
}

bool ViewportRasterState::draw_record(uint64_t index, const ViewportGeometry& geometry,
                                      const ViewportTransform& transform, const RasterRecordPlace& place) {
    RasterLayerPlanes* entry = place.entry;
    const RealBox& world = place.world;
    const RealVec2& center = place.center;
    const RealBox bounds = box_to_user_units(geometry.bounds);
    // Must come before the triangle, edge and vertex reads below, which use the range and shifts
    // set here.
    if (!mesh.begin(index, geometry)) return false;
    const uint32_t pattern = scene.layers[geometry.layer].pattern;
    const bool fills = mode == RasterFilled || (mode == RasterHatched && pattern != 1);
    // Quarter turns and mirrorings keep a rectangle upright, so its world box is its exact shape.
    // At other angles it is filled by its two triangles.
    const bool axis_aligned =
        (transform.m01 == 0.0 && transform.m10 == 0.0) || (transform.m00 == 0.0 && transform.m11 == 0.0);
    if (fills) {
        bool hit = false;
        if (geometry.implicit_rectangle && axis_aligned) {
            if (!fill_rectangle(*entry, world, hit)) return false;
        } else {
            const ViewportRange range = geometry.triangle_range;
            for (uint64_t k = 0; k < range.count; ++k)
                if (!fill_triangle(*entry, range.first + k, transform, hit)) return false;
        }
        // A shape thinner than the sample grid can miss every sample centre; one sample at its
        // centre keeps it visible.
        if (!hit && !mark_sample(*entry, true, false, center[0], center[1])) return false;
    }
    if (geometry.implicit_rectangle) {
        const RealVec2 corners[4] = {apply_transform(transform, bounds.min[0], bounds.min[1]),
                                     apply_transform(transform, bounds.max[0], bounds.min[1]),
                                     apply_transform(transform, bounds.max[0], bounds.max[1]),
                                     apply_transform(transform, bounds.min[0], bounds.max[1])};
        // The modulo closes the outline: the last segment runs from corner 3 back to corner 0.
        for (int k = 0; k < 4; ++k)
            if (!stroke_segment(*entry, corners[k], corners[(k + 1) % 4])) return false;
        return true;
    }
    const ViewportRange edges = geometry.edge_range;
    for (uint64_t k = 0; k < edges.count; ++k) {
        if (!scene.sidecar_valid()) return false;
        std::array<uint64_t, 2> edge;
        RealVec2 a, b;
        if (!mesh.edge(edges.first + k, edge) || !mesh.vertex(edge[0], a) || !mesh.vertex(edge[1], b)) return false;
        if (!stroke_segment(*entry, apply_transform(transform, to_user(a[0]), to_user(a[1])),
                            apply_transform(transform, to_user(b[0]), to_user(b[1]))))
            return false;
    }
    return true;
}

// Draws the records of one grid bucket. A record can be listed in several buckets, so `visited`
// holds one bit per geometry of the cell and must be shared by the buckets of a walk and large
// enough for the whole range.
bool ViewportRasterState::render_bucket_list(const ViewportCell& cell, const ViewportTransform& transform,
                                             const RealBox& window, std::vector<uint64_t>& visited, int64_t head) {
    // The list is read a batch of nodes ahead and the records they name are prefetched, so that the
    // cache misses of a bucket's records overlap instead of following one another. The records are
    // then drawn in list order, exactly as when each is read at its node; no node is read ahead
    // beyond what the geometry visit limit still lets be drawn.
    constexpr size_t batch = 16;
    std::array<uint64_t, batch> items;
    int64_t node_index = head;
    while (node_index != -1) {
        size_t filled = 0;
        bool invalid = false;
        // At least one node is read even at the limit, so that counting its record below raises
        // the limit flag instead of the list ending quietly.
        while (filled < batch && node_index != -1 &&
               (filled == 0 || geometry_visits + filled < raster_max_geometry_visits)) {
            ViewportGridNode node;
            if (!mesh.grid_node(uint64_t(node_index), node)) return false;
            const uint64_t item = node.geometry;
            // An item outside the cell's own range would index past `visited`. Testing the lower
            // end first keeps the subtraction from wrapping.
            if (item < cell.geometry_range.first || item - cell.geometry_range.first >= cell.geometry_range.count) {
                // The records gathered before the bad node are still drawn and counted first, as
                // if the nodes had been read one by one.
                invalid = true;
                break;
            }
            mesh.prefetch_head(item);
            items[filled++] = item;
            node_index = node.next;
        }
        for (size_t k = 0; k < filled; ++k) {
            const uint64_t item = items[k];
            const uint64_t bit = item - cell.geometry_range.first;
            // A record seen before is passed over without using up a visit.
            if (visited[bit / 64] & (uint64_t(1) << (bit % 64))) continue;
            visited[bit / 64] |= uint64_t(1) << (bit % 64);
            if (!count(geometry_visits, raster_max_geometry_visits, raster_geometry_limit_bit)) return false;
            if (!render_record(item, transform, window)) return false;
        }
        if (invalid) {
            flags |= raster_invalid_bit;
            return false;
        }
    }
    return true;
}

// Charges only the part beyond the free allowance: a capacity of 480 with 80 free costs 400.
bool ViewportRasterState::reserve_bytes(std::vector<uint8_t>& bytes, uint64_t capacity, uint64_t free_allowance) {
    const uint64_t charged = capacity > free_allowance ? capacity - free_allowance : 0;
    return charged_allocation(charged, [&] { bytes.reserve(capacity); });
}

// Call it before each push onto the walk stack: after true there is room for one more frame, so
// the push itself cannot allocate outside the budget.
bool ViewportRasterState::reserve_walk_frame() {
    if (walk_stack.size() < walk_stack.capacity()) return true;
    const uint64_t capacity = walk_stack.capacity();
    // Grows by half, but by one frame at least, since half of 0 or 1 is 0: 0, 1, 2, 3, 4, 6, 9.
    // Only the added frames are charged.
    const uint64_t grown = capacity + std::max<uint64_t>(1, capacity / 2);
    const uint64_t cost = (grown - capacity) * sizeof(RasterWalkFrame);
    return charged_allocation(cost, [&] { walk_stack.reserve(grown); });
}

}  // namespace velt
