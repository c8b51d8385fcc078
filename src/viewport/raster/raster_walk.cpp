// The raster request: its checks, its frame and the iterative walk over the cell hierarchy from
// the top cell, culling cells, placements and repetition elements against the cull box, drawing
// visible geometry into the state's planes and sub-pixel instances as single dots.
#include <quadmath.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "core/units.h"
#include "viewport/query/placement_transforms.h"
#include "viewport/raster/raster_packet.h"
#include "viewport/raster/raster_request.h"

namespace velt {

namespace {

using Quad = __float128;

// The largest repetition that is walked in full when raster_lattice_window cannot bound its
// indices.
constexpr uint64_t raster_fallback_elements = 4096;
constexpr uint64_t raster_max_margin = 4096;
// The fewest records of a cell for which its dot frame is set up.
constexpr uint64_t raster_dot_min_records = 8;
// The most grid list nodes of one cell fetched ahead at once (64 KiB).
constexpr uint64_t raster_prefetched_nodes = 4096;
// The double infinity converts to binary128 infinity, and its neighbour towards zero is the
// largest finite binary128 value.
const Quad raster_quad_max = nextafterq(Quad(HUGE_VAL), Quad(0));

// NaN fails both comparisons and so counts as not finite.
bool raster_quad_finite(Quad v) { return v >= -raster_quad_max && v <= raster_quad_max; }
Quad raster_quad_abs(Quad v) { return v < 0 ? -v : v; }

bool raster_request_error(ErrorHandler& error, const char* text) {
    if (error.level < ErrorHandler::Error) error.error(text);
    return false;
}

// The range rule: indices within margin `m` of [u, v], clamped to 0..n-1; false when empty.
bool raster_range_rule(Quad u, Quad v, uint64_t m, uint64_t n, int64_t& first, int64_t& last) {
    // With u = 2.3, v = 5.6, m = 2 and n = 100 this gives 3 - 2 = 1 and 5 + 2 = 7, so indices 1 to
    // 7. Both ends are compared with the range before the casts, so the converted values lie
    // within 0..n-1. An interval with u above v can still give indices when the margin closes the
    // gap; otherwise the last test reports it empty.
    const Quad f = ceilq(u) - Quad(m), l = floorq(v) + Quad(m);
    if (l < 0 || f > Quad(n) - 1) return false;
    first = f < 0 ? 0 : int64_t(f);
    last = l > Quad(n) - 1 ? int64_t(n) - 1 : int64_t(l);
    return first <= last;
}

// Margin ceil(tol) + 2, or false when it exceeds the limit or tol is out of range.
bool raster_margin(Quad tol, uint64_t& m) {
    // A tolerance of 4094 gives the largest margin, 4096; one of 0.3 gives 1 + 2 = 3.
    if (!raster_quad_finite(tol) || tol > 4094) return false;
    const Quad margin = ceilq(tol) + 2;
    if (margin > Quad(raster_max_margin)) return false;
    m = uint64_t(margin);
    return true;
}

}  // namespace

// Finds the columns and rows whose copy of the child box may meet the window. An element moves the
// box by origin + column * column_step + row * row_step, and the ranges come from solving that for
// the displacements that bring box and window together. They are deliberately wide, so
// next_element still tests each element. With `fallback` or `empty` set the ranges mean nothing.
// Both counts must be at least 1; next_placement skips placements without instances.
RasterLatticeWindow raster_lattice_window(const ViewportPlacement& p, const RealBox& window, const RealBox& child_box) {
    RasterLatticeWindow out;
    const Quad scale = Quad(database_units_per_user_unit);
    const Quad columns = Quad(p.columns), rows = Quad(p.rows);
    Quad lo[2], hi[2], eps[2];
    for (int k = 0; k < 2; ++k) {
        const Quad q0 = Quad(window.min[k]) * scale, q1 = Quad(window.max[k]) * scale;
        const Quad b0 = Quad(child_box.min[k]) * scale, b1 = Quad(child_box.max[k]) * scale;
        const Quad o = Quad(p.lattice_origin[k]), cs = Quad(p.column_step[k]), rs = Quad(p.row_step[k]);
        // The slack in database units: half a unit, plus a 2^-47 share of all the magnitudes
        // involved to cover rounding in the double inputs. It grows with the coordinates and with
        // the extent of the lattice.
        eps[k] = (raster_quad_abs(cs) * (columns - 1) + raster_quad_abs(o) + raster_quad_abs(rs) * (rows - 1) +
                  raster_quad_abs(q0) + raster_quad_abs(q1) + raster_quad_abs(b0) + raster_quad_abs(b1) + 1) *
                     ldexpq(1, -47) +
                 Quad(0.5);
        // The displacement interval on this axis. A window of 0..100 and a child box of 0..10 with
        // origin 0 give -10..100, widened to about -10.5..100.5.
        lo[k] = q0 - b1 - o - eps[k];
        hi[k] = q1 - b0 - o + eps[k];
        // The negated comparison also catches NaN.
        if (!raster_quad_finite(lo[k]) || !raster_quad_finite(hi[k]) || !(lo[k] <= hi[k])) {
            out.fallback = true;
            return out;
        }
    }
    const Quad e = std::max(eps[0], eps[1]);
    // One axis of steps `s` and `n` elements: the index range on that axis.
    const auto one_axis = [&](const RealVec2& step, uint64_t n, int64_t& first, int64_t& last) {
        const Quad s[2] = {Quad(step[0]), Quad(step[1])};
        // Two or more elements on a zero step all coincide, so no index range can be derived from
        // the window.
        if (n >= 2 && s[0] == 0 && s[1] == 0) {
            out.fallback = true;
            return;
        }
        Quad lower = 0, upper = Quad(n) - 1;
        for (int k = 0; k < 2; ++k) {
            if (s[k] == 0) {
                // A step without movement on this axis does not limit the index, but then a
                // displacement of zero has to lie in the interval, or no element reaches the
                // window.
                if (!(lo[k] <= 0 && 0 <= hi[k])) {
                    out.empty = true;
                    return;
                }
                continue;
            }
            // A negative step swaps the two quotients, and min and max put them back in order: an
            // interval of -10..100 over a step of -20 gives 0.5 and -5, so -5..0.5. The ranges of
            // both axes are intersected, starting from 0..n-1.
            const Quad a = lo[k] / s[k], b = hi[k] / s[k];
            lower = std::max(lower, std::min(a, b));
            upper = std::min(upper, std::max(a, b));
        }
        // Turns the slack into index units along the larger step component. For the -10.5..100.5
        // interval, 50 columns and a step of (20, 0), the upper index is 5.025 and the tolerance
        // about 0.025, so the margin is 3 and columns 0 to 8 are kept.
        const Quad tol = n == 1 ? Quad(0)
                                : e / std::max(raster_quad_abs(s[0]), raster_quad_abs(s[1])) + Quad(n) * ldexpq(1, -47);
        uint64_t m = 0;
        if (!raster_margin(tol, m) || !raster_quad_finite(lower) || !raster_quad_finite(upper)) {
            out.fallback = true;
            return;
        }
        if (!raster_range_rule(lower, upper, m, n, first, last)) out.empty = true;
    };
    // A single row or column is solved on one axis, since the step of the other direction has no
    // effect and may be zero, which would make the determinant below zero.
    if (p.rows == 1) {
        out.row_first = out.row_last = 0;
        one_axis(p.column_step, p.columns, out.column_first, out.column_last);
        return out;
    }
    if (p.columns == 1) {
        out.column_first = out.column_last = 0;
        one_axis(p.row_step, p.rows, out.row_first, out.row_last);
        return out;
    }
    const Quad a = Quad(p.column_step[0]), b = Quad(p.column_step[1]);
    const Quad c = Quad(p.row_step[0]), d = Quad(p.row_step[1]);
    // The system solved is a * column + c * row = x and b * column + d * row = y. A determinant of
    // zero means parallel steps, for which it has no unique solution.
    const Quad det = a * d - b * c;
    if (!raster_quad_finite(det) || det == 0) {
        out.fallback = true;
        return out;
    }
    const Quad adet = raster_quad_abs(det);
    const Quad big = std::max({raster_quad_abs(a), raster_quad_abs(b), raster_quad_abs(c), raster_quad_abs(d), Quad(1)});
    // Grows as the steps come closer to parallel, which widens the margins until raster_margin
    // refuses them and the fallback takes over. For steps (10, 0) and (0, 10) it is 1; with e =
    // 0.5 the column tolerance is then about 10 * 0.5 / 100 = 0.05 and the margin 3.
    const Quad kk = big * big / adet;
    const Quad tol_column = (raster_quad_abs(c) + raster_quad_abs(d)) * e / adet + columns * kk * ldexpq(1, -46);
    const Quad tol_row = (raster_quad_abs(a) + raster_quad_abs(b)) * e / adet + rows * kk * ldexpq(1, -46);
    uint64_t m_column = 0, m_row = 0;
    if (!raster_margin(tol_column, m_column) || !raster_margin(tol_row, m_row)) {
        out.fallback = true;
        return out;
    }
    Quad column_min = 0, column_max = 0, row_min = 0, row_max = 0;
    bool first_corner = true;
    // The solution is linear in x and y, so its extremes over the displacement box lie at the four
    // corners. Steps (10, 0) and (5, 10) with displacement (20, 20) give column 1 and row 2. For
    // skewed steps the resulting index rectangle also holds elements that miss the window.
    for (Quad x : {lo[0], hi[0]})
        for (Quad y : {lo[1], hi[1]}) {
            const Quad column = (d * x - c * y) / det, row = (a * y - b * x) / det;
            if (first_corner) {
                column_min = column_max = column;
                row_min = row_max = row;
                first_corner = false;
            } else {
                column_min = std::min(column_min, column);
                column_max = std::max(column_max, column);
                row_min = std::min(row_min, row);
                row_max = std::max(row_max, row);
            }
        }
    if (!raster_quad_finite(column_min) || !raster_quad_finite(column_max) || !raster_quad_finite(row_min) ||
        !raster_quad_finite(row_max)) {
        out.fallback = true;
        return out;
    }
    // An empty column range skips the row test, so the row fields are then left unset.
    if (!raster_range_rule(column_min, column_max, m_column, p.columns, out.column_first, out.column_last) ||
        !raster_range_rule(row_min, row_max, m_row, p.rows, out.row_first, out.row_last))
        out.empty = true;
    return out;
}

// Derives the world size of a pixel and the image and cull boxes from a request that
// raster_request_sound has accepted; the divisions and the narrowing to 32 bits rely on its
// ranges. The image is the content plus one pixel on each side. With x0 = 0, x1 = 1000, a viewport
// 500 wide, pixel_x = 100 and content 200 wide, the pitch is 2, the content spans 200..600, and
// the image spans 198..602 and is 202 pixels wide.
bool make_raster_frame(const ViewportRasterRequest& q, ViewportRasterFrame& f, ErrorHandler& error) {
    f.x0 = q.x0;
    f.y0 = q.y0;
    f.x1 = q.x1;
    f.y1 = q.y1;
    const double width = q.x1 - q.x0, height = q.y1 - q.y0;
    f.pitch_x = width / double(q.viewport_width);
    f.pitch_y = height / double(q.viewport_height);
    const double offset_x = f.pitch_x * double(q.viewport_pixel_x), offset_y = f.pitch_y * double(q.viewport_pixel_y);
    const double end_x = f.pitch_x * double(q.content_width + q.viewport_pixel_x);
    const double end_y = f.pitch_y * double(q.content_height + q.viewport_pixel_y);
    const double left = q.x0 + offset_x, right = q.x0 + end_x, bottom = q.y0 + offset_y, top = q.y0 + end_y;
    f.image_left = left - f.pitch_x;
    f.image_right = right + f.pitch_x;
    f.image_bottom = bottom - f.pitch_y;
    f.image_top = top + f.pitch_y;
    // How far, in pixels, the cull box extends past the image, so that geometry just outside it
    // whose stroke may reach in is kept. A DPR of 1 gives 0.6875 pixel, which at a pitch of 2 puts
    // the cull box at 196.625..603.375 for an image of 198..602. A DPR below 0.5 counts as 0.5.
    const double reach = std::max(q.effective_dpr, 0.5) * 0.5 + 0.1875;
    const double reach_x = f.pitch_x * reach, reach_y = f.pitch_y * reach;
    // Two samples per pixel each way, so world distance times this scale counts half pixels.
    f.sample_scale_x = 2.0 / f.pitch_x;
    f.sample_scale_y = 2.0 / f.pitch_y;
    f.dpr = q.effective_dpr;
    f.image_width = uint32_t(q.content_width + 2);
    f.image_height = uint32_t(q.content_height + 2);
    f.content_width = uint32_t(q.content_width);
    f.content_height = uint32_t(q.content_height);
    f.pixel_x = uint32_t(q.viewport_pixel_x);
    f.pixel_y = uint32_t(q.viewport_pixel_y);
    // The intermediate values are tested along with the stored ones, so an overflow is reported at
    // the value where it arises, as is an infinite scale from a vanishing pitch.
    for (double v : {width, height, f.pitch_x, f.pitch_y, offset_x, offset_y, end_x, end_y, left, right, bottom, top,
                     f.image_left, f.image_right, f.image_bottom, f.image_top, f.sample_scale_x, f.sample_scale_y,
                     reach_x, reach_y})
        if (!raster_finite(v)) return raster_request_error(error, "Viewport raster transform exceeds the finite range.");
    // These can fail for finite input too: when the pitch is smaller than the spacing of doubles
    // near the bounds, adding it changes nothing and the edges coincide.
    if (!(f.pitch_x > 0.0) || !(f.pitch_y > 0.0) || !(left < right) || !(bottom < top) ||
        !(f.image_left < f.image_right) || !(f.image_bottom < f.image_top) || !(f.sample_scale_x > 0.0) ||
        !(f.sample_scale_y > 0.0))
        return raster_request_error(error, "Viewport raster transform is not ordered.");
    f.cull_left = f.image_left - reach_x;
    f.cull_right = f.image_right + reach_x;
    f.cull_bottom = f.image_bottom - reach_y;
    f.cull_top = f.image_top + reach_y;
    if (!raster_finite(f.cull_left) || !raster_finite(f.cull_right) || !raster_finite(f.cull_bottom) ||
        !raster_finite(f.cull_top) || !(f.cull_left < f.cull_right) || !(f.cull_bottom < f.cull_top))
        return raster_request_error(error, "Viewport raster stroke transform exceeds the finite range.");
    return true;
}

namespace {

// The walk of one request over the scene; false ends it (a status bit is set, or the scene failed).
class RasterWalk {
  public:
    // Holds references, so the state and its scene must outlive the walk. A `max_depth` of 0 means
    // no limit.
    RasterWalk(ViewportRasterState& state, uint64_t max_depth)
        : state_(state), scene_(state.scene), max_depth_(max_depth) {}

    // Depth-first walk on an explicit stack, one step of the top frame per round: enter culls the
    // cell and draws its geometry, next_placement prepares a placement, and next_element draws a
    // dot or pushes a child. The reference to the top frame is taken anew each round because a
    // push may move the frames and a return to the parent pops one.
    void run() {
        if (!state_.reserve_walk_frame()) return;
        RasterWalkFrame top;
        top.cell = scene_.top_cell;
        // Set in place of the default -1, so that reference paths are followed from the top cell.
        top.path_node = 0;
        state_.walk_stack.push_back(top);
        while (!state_.walk_stack.empty() && state_.flags == 0) {
            RasterWalkFrame& frame = state_.walk_stack.back();
            bool go_on;
            if (!frame.expanded)
                go_on = enter(frame);
            else if (!frame.iterating)
                go_on = next_placement(frame);
            else
                go_on = next_element(frame);
            if (!go_on) return;
        }
    }

  private:
    // Ends the walk with the invalid bit. A plain false without it is used where the bit is
    // already set or the scene's sidecar failed, which raster() checks afterwards.
    bool fail() {
        state_.flags |= raster_invalid_bit;
        return false;
    }

    const RealBox cull_box() const {
        const ViewportRasterFrame& f = state_.frame;
        return RealBox{{{f.cull_left, f.cull_bottom}}, {{f.cull_right, f.cull_top}}};
    }

    // First step of a frame. A cell that is hidden, too deep, without bounds or outside the window
    // is popped and the walk goes on; `frame` is dead after the pop. Otherwise the cell's own
    // geometry is drawn before its placements are visited.
    bool enter(RasterWalkFrame& frame) {
        if (frame.cell >= scene_.cells.size()) return fail();
        const ViewportCell& cell = scene_.cells[frame.cell];
        if (mask_bit(state_.visibility.hidden_cells, frame.cell) ||
            (max_depth_ != 0 && frame.depth >= max_depth_ && frame.cell != scene_.top_cell) || !cell.bounds_valid) {
            state_.walk_stack.pop_back();
            return true;
        }
        if (!transform_is_invertible(frame.transform)) return fail();
        const ViewportRasterFrame& f = state_.frame;
        const RealBox image{{{f.image_left, f.image_bottom}}, {{f.image_right, f.image_top}}};
        // Both boxes must map back into the cell's frame, or the request fails; the cull box is
        // the one kept for testing the cell's contents.
        const auto image_local = inverse_transform_box_checked(frame.transform, image);
        const auto window = inverse_transform_box_checked(frame.transform, cull_box());
        if (!image_local || !window) return fail();
        frame.window = *window;
        const RealBox bounds = box_to_user_units(cell.bounds);
        if (!bounds.meets(frame.window)) {
            state_.walk_stack.pop_back();
            return true;
        }
        if (!scene_.sidecar_valid()) return false;
        if (cell.geometry_range.count != 0 && !draw_geometry(frame, cell, bounds)) return false;
        const ViewportRange range = cell.placement_range;
        if (range.first > UINT64_MAX - range.count) return fail();
        frame.end = range.first + range.count;
        // At the depth limit the placements are skipped. With a limit of 2 the top cell, at depth
        // 0, follows its placements, while its children, at depth 1, draw their geometry alone.
        frame.cursor = (max_depth_ != 0 && frame.depth + 1 >= max_depth_) ? frame.end : range.first;
        frame.expanded = true;
        return true;
    }

    bool draw_geometry(const RasterWalkFrame& frame, const ViewportCell& cell, const RealBox& bounds) {
        const ViewportCellGrid grid = scene_.cell_grid(frame.cell);
        if (!scene_.sidecar_valid()) return false;
        // Setting up the dots costs some binary128 arithmetic: a cell of a few records goes without.
        if (cell.geometry_range.count >= raster_dot_min_records)
            state_.begin_dots(cell.bounds, frame.transform, frame.window);
        const bool go_on = draw_cell_geometry(frame, cell, bounds, grid);
        // Cleared even when drawing stopped, since the dots hold for this cell's transform and
        // window. The next cell may have too few records to set up its own and must not inherit
        // these.
        state_.end_dots();
        return go_on;
    }

    // Without a grid the records are visited in order, each counted as a geometry visit. With a
    // grid, the overflow list and the lists of the bins under the window are walked, sharing one
    // `visited` bit per record.
    bool draw_cell_geometry(const RasterWalkFrame& frame, const ViewportCell& cell, const RealBox& bounds,
                            const ViewportCellGrid& grid) {
        const ViewportRange range = cell.geometry_range;
        if (grid.bucket_count == 0) {
            for (uint64_t k = 0; k < range.count; ++k) {
                if (!state_.count(state_.geometry_visits, raster_max_geometry_visits, raster_geometry_limit_bit))
                    return false;
                if (!state_.render_record(range.first + k, frame.transform, frame.window)) return false;
            }
            return true;
        }
        // One bit per record, rounded up to whole words: 130 records take 3.
        const uint64_t words = range.count / 64 + (range.count % 64 != 0);
        std::vector<uint64_t> visited;
        // The word count is compared with the budget first, so that 8 * words cannot overflow in
        // the charge.
        if (words > raster_byte_budget / 8 ||
            !state_.charged_allocation(8 * words, [&] { visited.assign(words, 0); }))
            return fail();
        const RealBox& w = frame.window;
        // Bin ranges include both ends. A direction with one bin, or with bounds of no extent,
        // keeps 0..0 and so does not divide by a zero extent.
        uint32_t c0 = 0, c1 = 0, r0 = 0, r1 = 0;
        if (grid.columns >= 2 && bounds.min[0] < bounds.max[0]) {
            c0 = bin_index(grid.columns, w.min[0], bounds.min[0], bounds.max[0]);
            c1 = bin_index(grid.columns, w.max[0], bounds.min[0], bounds.max[0]);
        }
        if (grid.rows >= 2 && bounds.min[1] < bounds.max[1]) {
            r0 = bin_index(grid.rows, w.min[1], bounds.min[1], bounds.max[1]);
            r1 = bin_index(grid.rows, w.max[1], bounds.min[1], bounds.max[1]);
        }
        // A window over the whole cell walks every list: its nodes are fetched ahead, not one miss
        // per node.
        if (w.min[0] <= bounds.min[0] && w.min[1] <= bounds.min[1] && w.max[0] >= bounds.max[0] &&
            w.max[1] >= bounds.max[1] && grid.node_count <= raster_prefetched_nodes)
            scene_.prefetch_grid_nodes(grid.node_first, grid.node_count);
        // The overflow list belongs to no bin, so it is walked wherever the window lies.
        bool go_on = state_.render_bucket_list(cell, frame.transform, w, visited, grid.overflow_head);
        for (uint64_t r = r0; go_on && r <= r1; ++r)
            for (uint64_t c = c0; go_on && c <= c1; ++c) {
                // Bucket heads are stored row by row: with 4 columns, row 2 and column 1 give
                // bucket_first + 9.
                const int64_t head = scene_.grid_bucket_head(grid.bucket_first + r * grid.columns + c);
                go_on = scene_.sidecar_valid() && state_.render_bucket_list(cell, frame.transform, w, visited, head);
            }
        // Reached after a stopped walk as well; the words themselves are freed on return.
        state_.refund(8 * words);
        return go_on;
    }

    // Takes one placement per call. Returning true without setting `iterating` skips it, and the
    // next round goes on to the following one; with `iterating` set, next_element takes over until
    // the elements run out.
    bool next_placement(RasterWalkFrame& frame) {
        if (frame.cursor == frame.end) {
            state_.walk_stack.pop_back();
            return true;
        }
        if (!state_.count(state_.walk_steps, raster_max_walk_steps, raster_walk_limit_bit)) return false;
        // Advanced before the checks, so that a skipped placement is not read again.
        const uint64_t index = frame.cursor++;
        const ViewportPlacement placement = scene_.placement(index);
        if (!scene_.sidecar_valid()) return false;
        frame.placement = index;
        if (placement.child_cell >= scene_.cells.size()) return fail();
        bool reference_hidden = false;
        frame.child_path_node = follow_path_node(state_.visibility, frame.path_node, index, reference_hidden);
        if (reference_hidden) return true;
        const ViewportCell& child = scene_.cells[placement.child_cell];
        if (!child.bounds_valid || placement_instances(placement) == 0) return true;
        // The elements of a placement differ by a translation alone, so the linear transform and
        // the child's box under it are worked out once and kept in the frame.
        frame.linear = placement_linear_transform(placement);
        if (!transform_is_invertible(frame.linear)) return fail();
        frame.child_box = transform_box(box_to_user_units(child.bounds), frame.linear);
        if (!box_is_finite_ordered(frame.child_box)) return fail();
        // A repetition given as a list of offsets has no lattice to solve; next_element tests its
        // entries one by one.
        if (placement.repetition_kind == 1) {
            frame.offset = 0;
            frame.iterating = true;
            return true;
        }
        if (!lattice_is_regular(placement)) return fail();
        RasterLatticeWindow range = raster_lattice_window(placement, frame.window, frame.child_box);
        // Without index bounds the whole lattice is walked if it is small enough: 64 by 64
        // elements are still accepted, a larger one fails the request.
        if (range.fallback) {
            if (placement_instances(placement) > raster_fallback_elements) return fail();
            range = RasterLatticeWindow{0, int64_t(placement.columns) - 1, 0, int64_t(placement.rows) - 1};
        }
        if (range.empty) return true;
        frame.column_first = range.column_first;
        frame.column_last = range.column_last;
        frame.row_first = range.row_first;
        frame.row_last = range.row_last;
        frame.column = range.column_first;
        frame.row = range.row_first;
        frame.iterating = true;
        return true;
    }

    // Handles one element: culls it, skips it if nothing below is visible, draws it as a dot if it
    // is smaller than a pixel, or pushes a frame for the child. The position in the frame moves on
    // first, so after the child has been popped the walk resumes at the next element.
    bool next_element(RasterWalkFrame& frame) {
        const ViewportPlacement placement = scene_.placement(frame.placement);
        if (!scene_.sidecar_valid()) return false;
        uint32_t column = 0, row = 0;
        uint64_t offset = 0;
        if (placement.repetition_kind == 1) {
            if (frame.offset >= placement.offsets_count) {
                frame.iterating = false;
                return true;
            }
            offset = frame.offset++;
        } else {
            if (frame.row > frame.row_last) {
                frame.iterating = false;
                return true;
            }
            column = uint32_t(frame.column);
            row = uint32_t(frame.row);
            // The column runs fastest: columns 2..3 and rows 0..1 are taken as (2, 0), (3, 0), (2,
            // 1), (3, 1).
            if (++frame.column > frame.column_last) {
                frame.column = frame.column_first;
                ++frame.row;
            }
        }
        // Counted before culling, so elements that miss the window also use up the step limit.
        if (!state_.count(state_.walk_steps, raster_max_walk_steps, raster_walk_limit_bit)) return false;
        IntVec2 origin{};
        if (!scene_.placement_instance_origin(placement, column, row, offset, origin)) return fail();
        const double ox = to_user(origin[0]), oy = to_user(origin[1]);
        if (!scene_.sidecar_valid()) return false;
        const RealBox element{{{frame.child_box.min[0] + ox, frame.child_box.min[1] + oy}},
                              {{frame.child_box.max[0] + ox, frame.child_box.max[1] + oy}}};
        // The exact test after the wide index range, done in the parent cell's frame, where the
        // window was computed.
        if (!box_is_finite_ordered(element) || !element.meets(frame.window)) return true;
        // The levels left, counting the child itself: with a limit of 3, an element of the top
        // cell has 2. A frame at the depth limit has no placements to step through, so with a
        // limit this is at least 1, and 0 keeps its meaning of no limit.
        const uint64_t depth_left = max_depth_ == 0 ? 0 : max_depth_ - (frame.depth + 1);
        RasterSummary summary;
        bool summarised = false;
        // When something is hidden, the summary is needed at any size, to skip subtrees that have
        // no visible layer. Otherwise it is put off until the element proves small enough for a
        // dot.
        if (state_.hides_any_layer || state_.visibility.active) {
            if (!state_.layer_summary(placement.child_cell, frame.child_path_node, depth_left, summary)) return false;
            if (summary.top_layer < 0) return true;
            summarised = true;
        }
        const ViewportTransform transform = compose_transform(frame.transform, frame.linear, ox, oy);
        if (!transform_is_invertible(transform)) return fail();
        const RealBox world = transform_box(box_to_user_units(scene_.cells[placement.child_cell].bounds), transform);
        if (!box_is_finite_ordered(world)) return fail();
        // The size of the child's world box in pixels.
        const double sx = (world.max[0] - world.min[0]) / state_.frame.pitch_x;
        const double sy = (world.max[1] - world.min[1]) / state_.frame.pitch_y;
        if (!raster_finite(sx) || !raster_finite(sy) || sx < 0.0 || sy < 0.0) return fail();
        if (sx < 1.0 && sy < 1.0) {
            if (!summarised) {
                if (!state_.layer_summary(placement.child_cell, frame.child_path_node, depth_left, summary))
                    return false;
                if (summary.top_layer < 0) return true;
            }
            // A partial summary means filters may cut into the subtree, so its full bounds need
            // not match what is visible. Such an element is walked like a large one, however small
            // it is.
            if (!summary.partial) {
                RasterLayerPlanes* entry = state_.layer_planes(uint64_t(summary.top_layer));
                // The dot goes to the highest visible layer, at the centre of the box. Halving
                // before adding keeps the sum of two large coordinates from overflowing.
                return entry && state_.mark_sample(*entry, state_.mode == RasterFilled, true,
                                                   0.5 * world.min[0] + 0.5 * world.max[0],
                                                   0.5 * world.min[1] + 0.5 * world.max[1]);
            }
        }
        const uint64_t cell = placement.child_cell, depth = frame.depth + 1;
        const int64_t path_node = frame.child_path_node;
        // `frame` may move when the stack grows.
        if (!state_.reserve_walk_frame()) return false;
        // Entering a child costs a step of its own, on top of the one counted for the element.
        if (!state_.count(state_.walk_steps, raster_max_walk_steps, raster_walk_limit_bit)) return false;
        RasterWalkFrame child;
        child.cell = cell;
        child.path_node = path_node;
        child.transform = transform;
        child.depth = depth;
        state_.walk_stack.push_back(child);
        return true;
    }

    ViewportRasterState& state_;
    const ViewportScene& scene_;
    uint64_t max_depth_;
};

// The request checks before the frame; false with the message reported.
bool raster_request_sound(const ViewportRasterRequest& q, ErrorHandler& error) {
    if (!raster_finite(q.x0) || !raster_finite(q.y0) || !raster_finite(q.x1) || !raster_finite(q.y1) ||
        !(q.x1 > q.x0) || !(q.y1 > q.y0))
        return raster_request_error(error, "Viewport raster bounds must be finite and ordered.");
    // The pixel offsets are compared with the viewport size before the subtractions, which
    // therefore cannot wrap. The content must fit in what is left: a viewport 500 wide with an
    // offset of 400 takes content up to 100 wide.
    if (q.content_width < 1 || q.content_width > raster_max_content_size || q.content_height < 1 ||
        q.content_height > raster_max_content_size || q.viewport_width < 1 ||
        q.viewport_width > raster_max_viewport_size || q.viewport_height < 1 ||
        q.viewport_height > raster_max_viewport_size || q.viewport_pixel_x > q.viewport_width ||
        q.viewport_pixel_y > q.viewport_height || q.viewport_width - q.viewport_pixel_x < q.content_width ||
        q.viewport_height - q.viewport_pixel_y < q.content_height)
        return raster_request_error(error, "Viewport raster dimensions are outside the supported range.");
    if (!raster_finite(q.effective_dpr) || !(q.effective_dpr > 0.0) || !(q.effective_dpr <= 2.0))
        return raster_request_error(error, "Viewport raster DPR must be finite and in (0, 2].");
    // Keeps the later cast to RasterDisplayMode within its three values.
    if (q.display_mode >= 3) return raster_request_error(error, "Viewport raster display mode is invalid.");
    if (q.max_depth > raster_max_depth)
        return raster_request_error(error, "Viewport raster depth exceeds the supported range.");
    if (q.hidden_layers.size() > raster_max_hidden_layers)
        return raster_request_error(error, "Viewport raster hidden layer count exceeds the supported range.");
    return true;
}

}  // namespace

// Runs the checks, builds the frame, walks the scene and packs the planes, in that order, since
// the frame relies on the checked sizes. Errors give an empty vector. Reaching a limit is not an
// error: the packet is still built and carries the status bits.
std::vector<uint8_t> ViewportScene::raster(const ViewportRasterRequest& request, ErrorHandler& error) const {
    const ViewportRequestScope running;
    try {
        if (!check_files(error) || !check_sidecar(error) || !raster_request_sound(request, error)) return {};
        ViewportVisibility visibility;
        if (!parse_visibility(*this, request.filters, visibility, error)) return {};
        ViewportRasterFrame frame;
        if (!make_raster_frame(request, frame, error)) return {};
        ViewportRasterState state(*this, visibility, frame, RasterDisplayMode(request.display_mode));
        state.set_hidden_layers(request.hidden_layers);
        // An allocation that fails during the walk becomes a status bit, so the packet is still
        // built from what was marked so far. The outer handlers cover the steps around the walk
        // and report an error instead.
        try {
            RasterWalk(state, request.max_depth).run();
        } catch (const std::bad_alloc&) {
            state.flags |= raster_invalid_bit;
        } catch (const std::length_error&) {
            state.flags |= raster_invalid_bit;
        }
        // A sidecar failure stops the walk without setting a status bit, so it has to be looked
        // for here, before a packet is built from an incomplete walk.
        if (!check_sidecar(error)) return {};
        return build_raster_packet(state, request.generation, error);
    } catch (const std::bad_alloc&) {
        error.set_error("Unable to allocate viewport raster storage.");
    } catch (const std::length_error&) {
        error.set_error("Viewport raster allocation exceeds the native container limit.");
    }
    return {};
}

}  // namespace velt
