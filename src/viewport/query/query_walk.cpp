/*
 * Runs the level-of-detail walk of one viewport query depth first, on an explicit stack of cell
 * instances instead of recursion. Each placement of a cell is measured on screen and against the
 * instance budget, then painted, drawn from the atlas, replaced by a box, or opened so that its
 * visible elements are entered one at a time. Entering an element draws the cell's own geometry
 * and may push a frame for its children. Output, counters and the stop flag live in the shared
 * query state, so what was drawn earlier decides how much detail later cells get. The grid lookup
 * and inline mesh steps serve cells whose geometry goes out as plain vertices.
 */
#include <algorithm>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "core/units.h"
#include "viewport/query/placement_transforms.h"
#include "viewport/query/query_state.h"

namespace velt {

namespace {

std::array<double, 4> box_key(const RealBox& box) { return {box.min[0], box.min[1], box.max[0], box.max[1]}; }

// Part of [a0, a1] inside [w0, w1]; 1 for an interval of no width.
__float128 inside_fraction(double a0, double a1, double w0, double w1) {
    // An interval without width counts as wholly inside, so an estimate that multiplies both axes
    // is not pulled to zero by a flat box.
    if (!(a1 > a0)) return 1;
    // The outer max keeps disjoint intervals at 0 instead of a negative length. For [0, 10] in the
    // window [5, 20] the part is 5 and the fraction 0.5.
    const double part = std::max(0.0, std::min(a1, w1) - std::max(a0, w0));
    return __float128(part) / __float128(a1 - a0);
}

// The spacing of doubles at 1.0, 2^-52. lattice_ranges scales it by the squared step size to tell
// parallel steps from rounding noise.
constexpr double step_epsilon = 2.220446049250313e-16;

// Where a frame stands: between its placements, walking a lattice range, or walking the elements
// of an explicit list (or of a lattice whose window could not be cut).
enum class FrameStep { between_placements, lattice_range, element_list };

// How a placement's child is drawn by its size on screen: walked in detail, as atlas proxies or
// blocks (the values are the modes the packet carries), or painted into the density image.
enum class Detail : uint32_t { walked = 0, atlas = 1, atlas_coarse = 2, density = 3 };

// One cell instance of the walk with its position among its placements and, while a placement's
// elements are being walked, that placement's state.
struct QueryFrame : PlacementEntry {
    uint64_t cell = 0;
    int64_t node = 0;
    ViewportTransform transform;
    uint64_t depth = 0;
    RealBox window{};  // the query box in the cell's frame
    RealBox world{};   // the cell's world bounds
    // Position of the next placement within the cell's placement range. It moves on before the
    // placement is examined, so an early return skips that placement and does not repeat it.
    uint64_t next = 0;
    FrameStep step = FrameStep::between_placements;
    uint64_t child = 0;
    // Summary of the current placement's child, with its boxes in the child's own frame.
    CellSummary child_summary;
    // Visible columns c0..c1 and rows r0..r1, both ends included, then the element that
    // next_element returns next.
    uint32_t c0 = 0, c1 = 0, r0 = 0, r1 = 0, column = 0, row = 0;
    uint64_t element = 0;  // explicit list position or lattice element (row by row)
    // Union, in this cell's frame, of the list elements the budget did not allow to be walked. It
    // means something only while aggregate_valid is set, and run draws it as one box when the list
    // ends.
    RealBox aggregate{};
    bool aggregate_valid = false;
};

}  // namespace

// Returns a superset in no useful order: without a grid every record of the cell, with one
// whatever shares a bin with the window. Callers therefore test each box again and sort. A failed
// node read cuts the result short, so callers also have to check that the scene is still valid.
std::vector<uint64_t> ViewportQueryState::window_candidates(uint64_t cell, const RealBox& w) {
    const ViewportScene& s = *scene;
    const ViewportCell& record = s.cells[cell];
    std::vector<uint64_t> out;
    const ViewportCellGrid grid = s.cell_grid(cell);
    if (grid.bucket_count == 0) {
        for (uint64_t k = 0; k < record.geometry_range.count; ++k) out.push_back(record.geometry_range.first + k);
        return out;
    }
    // Geometries met before: one flag per record of the cell (kept between calls, cleared again for
    // the records collected), a set for any index outside them.
    const uint64_t first = record.geometry_range.first, records = record.geometry_range.count;
    std::vector<uint8_t>& seen = candidate_seen;
    // The flags only grow and are shared by all cells, which works because every call leaves them
    // zero.
    if (seen.size() < records) seen.resize(records, 0);
    std::set<uint64_t> seen_outside;
    auto first_meeting = [&](uint64_t geometry) {
        // The subtraction is unsigned, so an index below the cell's first record wraps to a huge
        // value and also goes to the set. With first = 100, geometry 99 becomes 2^64 - 1.
        if (geometry - first < records) return std::exchange(seen[geometry - first], uint8_t(1)) == 0;
        return seen_outside.insert(geometry).second;
    };
    auto collect = [&](int64_t node) {
        // The step limit ends a chain that loops back on itself, since a chain without repeats
        // cannot have more nodes than the grid.
        for (uint64_t steps = 0; node >= 0 && steps <= grid.node_count; ++steps) {
            ViewportGridNode entry;
            if (!cursor.grid_node(uint64_t(node), entry)) return;
            if (first_meeting(entry.geometry)) out.push_back(entry.geometry);
            node = entry.next;
        }
    };
    // The overflow chain belongs to no bin, so it is read whatever the window is.
    collect(grid.overflow_head);
    const RealBox b = box_to_user_units(record.bounds);
    auto span = [](uint32_t count, double lo, double hi, double w0, double w1) -> std::pair<uint32_t, uint32_t> {
        // A single bin or an extent without width leaves nothing to divide, so bin 0 stands for
        // the whole axis.
        if (count < 2 || !(lo < hi)) return {0, 0};
        return {bin_index(count, w0, lo, hi), bin_index(count, w1, lo, hi)};
    };
    const auto [cx0, cx1] = span(grid.columns, b.min[0], b.max[0], w.min[0], w.max[0]);
    const auto [ry0, ry1] = span(grid.rows, b.min[1], b.max[1], w.min[1], w.max[1]);
    for (uint32_t r = ry0; r <= ry1; ++r)
        for (uint32_t c = cx0; c <= cx1; ++c) collect(s.grid_bucket_head(grid.bucket_first + uint64_t(r) * grid.columns + c));
    // Clears only the flags set in this call, which costs as much as the result is long and not as
    // much as the cell is large. Leaving one set would hide that geometry from the next query of
    // any cell.
    for (uint64_t geometry : out)
        if (geometry - first < records) seen[geometry - first] = 0;
    return out;
}

// Checks one record without drawing it. `vertices` and `bytes` are the caller's running totals and
// change only when the record is accepted.
bool ViewportQueryState::collect_inline_candidate(uint64_t index, const RealBox& window, uint64_t& vertices,
                                                  uint64_t& bytes, std::vector<std::pair<uint64_t, uint64_t>>& out) {
    ViewportGeometry g;
    if (!cursor.record(index, g) || g.layer >= layer_mask.size()) return false;
    // A record on a masked layer or outside the window is skipped and reported as success, because
    // it is no reason to refuse the whole cell.
    if (layer_mask[g.layer] || !box_to_user_units(g.bounds).meets(window)) return true;
    // Counted before the budget test, so a record that is then refused still shows in the tally.
    if (instance_tally != UINT64_MAX) ++instance_tally;
    const InlineMeshCost cost = inline_mesh_cost(g);
    const uint64_t v = cost.vertices, b = cost.bytes;
    // Compares the cost with what is left instead of adding first, so a saturated cost cannot wrap
    // around. The min keeps the subtraction at zero or above. With 999990 vertices used, 10 are
    // left and a record of 4 triangles (12 vertices) is refused.
    if (v > viewport_inline_max_vertices - std::min(vertices, viewport_inline_max_vertices) ||
        b > viewport_inline_max_bytes - std::min(bytes, viewport_inline_max_bytes))
        return false;
    vertices += v;
    bytes += b;
    out.emplace_back(g.layer, index);
    return true;
}

bool ViewportQueryState::inline_cell_geometry(uint64_t cell, const ViewportTransform& t, const RealBox& window,
                                              const std::array<double, 4>& key) {
    std::vector<uint64_t> candidates = window_candidates(cell, window);
    // A read failure makes window_candidates return a partial list, so validity is tested before
    // the list is relied on.
    if (!scene->sidecar_valid()) return false;
    // Grid order depends on the bins the window touches. Sorting brings the meshes out in record
    // order whatever the window.
    std::sort(candidates.begin(), candidates.end());
    for (uint64_t index : candidates) {
        ViewportGeometry g;
        if (!cursor.record(index, g)) return false;
        if (mask_bit(layer_mask, g.layer) || !box_to_user_units(g.bounds).meets(window)) continue;
        // Stops at the first mesh that is refused. Those added before it are not taken back here,
        // and enter then adds a box for the cell.
        if (!add_inline_mesh(index, g, t, key)) return false;
    }
    return true;
}

namespace {

// Walks the cell hierarchy for one query: each frame on the stack is a cell instance between its
// placements, in a lattice range or in an element list; what it draws goes into the query state.
struct QueryWalk {
    ViewportQueryState& q;
    const ViewportScene& s;
    const uint64_t cell_count;
    // Ancestors below, current cell on top. A push can move the frames, so a reference to one must
    // not be used after enter.
    std::vector<QueryFrame> stack;

    explicit QueryWalk(ViewportQueryState& state) : q(state), s(*state.scene), cell_count(state.scene->cells.size()) {}

    // Instances the budget still allows.
    uint64_t remaining_budget() const {
        // Slot instances and atlas proxies share one budget, while atlas blocks, proxy boxes and
        // inline meshes do not draw on it. With a limit of 1000, 700 slot instances and 200
        // proxies leave 100.
        const uint64_t used = saturating_sum(q.slot_instance_count, q.atlas_proxies.size());
        return used >= q.max_instances ? 0 : q.max_instances - used;
    }
    void tally(uint64_t n) { q.instance_tally = saturating_sum(q.instance_tally, n); }
    static int64_t dominant(const CellSummary& summary) { return summary.dominant_layer; }
    uint32_t slot_of(uint64_t cell) const {
        const int64_t slot = s.cells[cell].geometry_slot;
        return slot < 0 ? 0xFFFFFFFFu : uint32_t(slot);
    }
    // Leaves out the translation, because a lattice step is a difference between two positions and
    // must not be shifted.
    static std::array<double, 2> linear_apply(const ViewportTransform& t, double x, double y) {
        return std::array<double, 2>{t.m00 * x + t.m01 * y, t.m10 * x + t.m11 * y};
    }

    // Visits one instance: culled by its world box and the depth limit, then drawn inline, placed as a
    // slot instance or summarised by a proxy box; true when a frame was pushed for its children.
    bool enter(uint64_t cell, int64_t node, const ViewportTransform& t, uint64_t depth) {
        if (q.stop || !s.sidecar_valid() || cell >= cell_count) return false;
        const CellSummary summary = q.cell_summary(cell, node, depth);
        if (!summary.valid) return false;
        const RealBox world = transform_box(summary.bounds, t);
        if (!world.meets(q.query_box)) return false;
        // A depth limit of 0 means no limit. The top cell is exempt, so it is drawn however small
        // the limit is.
        if (q.max_depth > 0 && depth >= q.max_depth && cell != s.top_cell) return false;
        const ViewportCell& record = s.cells[cell];
        const std::array<double, 4> key = box_key(world);
        if (summary.own_layer >= 0) {
            // The top cell of the direct field without placements of its own is tried as one
            // inline mesh, and only when pixel sizes are known. All its candidates are checked
            // before the first one is drawn.
            const bool flat_field = q.direct_field != nullptr && cell == q.direct_field->top_cell &&
                                    record.placement_range.count == 0 && q.min_cell_pixels > 0.0 &&
                                    q.viewport_width > 0.0 && q.viewport_height > 0.0;
            if (flat_field) {
                const RealBox w = inverse_transform_box(t, q.query_box);
                std::vector<std::pair<uint64_t, uint64_t>> picked;
                // Copies of the state's totals, so the checking pass can add up costs without
                // touching the real counters.
                uint64_t vertices = q.inline_vertex_count, bytes = q.inline_byte_estimate;
                bool refused = false;
                for (uint64_t index : q.window_candidates(cell, w))
                    if (!q.collect_inline_candidate(index, w, vertices, bytes, picked)) {
                        refused = true;
                        break;
                    }
                if (!refused) {
                    // Pairs sort by layer and then by record index, which puts the records of one
                    // layer next to each other, as the run totals below need.
                    std::sort(picked.begin(), picked.end());
                    // Every run of one layer must keep its vertex counts within u32.
                    uint64_t run_t = 0, run_e = 0;
                    for (size_t k = 0; k < picked.size() && !refused; ++k) {
                        // A new layer starts a new run, so both totals restart.
                        if (k > 0 && picked[k].first != picked[k - 1].first) run_t = run_e = 0;
                        ViewportGeometry g;
                        q.cursor.record(picked[k].second, g);
                        run_t = saturating_sum(run_t, saturating_product(g.triangle_range.count, 3));
                        run_e = saturating_sum(run_e, saturating_product(g.edge_range.count, 2));
                        if (run_t >= (uint64_t(1) << 32) || run_e >= (uint64_t(1) << 32)) refused = true;
                    }
                }
                for (size_t k = 0; k < picked.size() && !refused; ++k) {
                    ViewportGeometry g;
                    q.cursor.record(picked[k].second, g);
                    if (!q.add_inline_mesh(picked[k].second, g, t, key)) refused = true;
                }
                // Records that the inline route was refused. No box is added for the cell here.
                if (refused) q.direct_field_used = true;
                // The cell has no placements, so no frame is needed whether or not the mesh was
                // drawn.
                return false;
            }
            if (record.geometry_slot >= 0) {
                tally(1);
                if (saturating_sum(q.slot_instance_count, q.atlas_proxies.size()) >= q.max_instances) {
                    // With the budget used up, an unfiltered subtree collapses into one box and is
                    // not descended into. A filtered one gets a box for its own geometry only and
                    // the walk goes on into its children.
                    if (!summary.filtered) {
                        // The instance itself was tallied above, so only the rest of the subtree
                        // is added: 24 for a subtree of 25.
                        tally(summary.instance_count > 0 ? summary.instance_count - 1 : 0);
                        q.add_proxy_box(uint32_t(cell), dominant(summary), 1, world.min[0], world.min[1], world.max[0],
                                      world.max[1]);
                        return false;
                    }
                    if (summary.own_bounds_valid) {
                        const RealBox own = transform_box(summary.own_bounds, t);
                        q.add_proxy_box(uint32_t(cell), summary.own_layer, 0, own.min[0], own.min[1], own.max[0],
                                      own.max[1]);
                    }
                } else {
                    q.slot_instances[uint64_t(record.geometry_slot)].push_back(t);
                    ++q.slot_instance_count;
                }
            } else if (record.geometry_range.count > 0) {
                const RealBox w = inverse_transform_box(t, q.query_box);
                bool drawn = false;
                // Once the inline output has overflowed, later cells skip the mesh attempt and go
                // straight to a box.
                if (!q.inline_overflow) drawn = q.inline_cell_geometry(cell, t, w, key);
                if (!drawn || q.inline_overflow) {
                    const RealBox box = summary.own_bounds_valid ? transform_box(summary.own_bounds, t) : world;
                    q.add_proxy_box(uint32_t(cell), summary.own_layer, 0, box.min[0], box.min[1], box.max[0],
                                  box.max[1]);
                }
            }
        } else if (q.max_depth > 0 && depth + 1 >= q.max_depth) {
            return false;
        }
        // Children would stand at depth + 1, so at the limit no frame is pushed. With a limit of
        // 1, a cell at depth 0 is drawn without its children.
        if (q.max_depth > 0 && depth + 1 >= q.max_depth) return false;
        QueryFrame frame;
        frame.cell = cell;
        frame.node = node;
        frame.transform = t;
        frame.depth = depth;
        // Kept in the cell's own frame so that lattices and list elements can be cut against it
        // without transforming each one to world coordinates.
        frame.window = inverse_transform_box(t, q.query_box);
        frame.world = world;
        stack.push_back(frame);
        return true;
    }

    // How a placement's child is drawn, from its size on screen.
    Detail level_of(const QueryFrame& f, const CellSummary& child) const {
        // Hidden layers or a filter inside the subtree rule out the summarised forms, so the child
        // is walked whatever its size.
        if (q.layers_hidden || child.filtered) return Detail::walked;
        if (q.max_depth > 0 && s.cells[f.child].placement_range.count > 0) return Detail::walked;
        // Measured at offset zero, since only the size counts and every repetition of the
        // placement has the same one.
        const RealBox on_screen = transform_box(child.bounds, compose_transform(f.transform, f.linear, 0.0, 0.0));
        const double w = (on_screen.max[0] - on_screen.min[0]) * q.scale_x;
        const double h = (on_screen.max[1] - on_screen.min[1]) * q.scale_y;
        const double m = q.min_cell_pixels;
        if (m == 0.0 || q.scale_x == 0.0 || q.scale_y == 0.0 || w >= m || h >= m) return Detail::walked;
        // The tests run from large to small, and capping each threshold by the minimum keeps them
        // in order. With a minimum of 8 pixels, 10 x 1 is walked, 2 x 1 uses the atlas, 1 x 0.3
        // the coarse atlas and 0.3 x 0.3 the density image. Density needs both sides to be small,
        // so a long thin cell stays visible.
        if (w >= std::min(m, 1.6) || h >= std::min(m, 1.6)) return Detail::atlas;
        if (w < std::min(m, 0.4) && h < std::min(m, 0.4)) return Detail::density;
        return Detail::atlas_coarse;
    }

    bool atlas_usable(uint64_t child) const {
        return q.atlas_plan && child < q.atlas_plan->recipes.size() && q.atlas_plan->recipes[child].usable != 0;
    }

    void add_block(QueryFrame& f, Detail level, uint32_t flag) {
        const ViewportPlacement& p = f.placement;
        double ex = 0.0, ey = 0.0;
        // The block is anchored at its first visible element, not at the lattice origin, so
        // columns and rows count from there.
        s.instance_offset(p, f.c0, f.r0, ex, ey);
        ViewportAtlasBlock block;
        block.cell = uint32_t(f.child);
        block.mode = uint32_t(level);
        block.slot = slot_of(f.child);
        block.flag = flag;
        // Both ends belong to the range: columns 3 to 7 make 5.
        block.columns = f.c1 - f.c0 + 1;
        block.rows = f.r1 - f.r0 + 1;
        block.transform = compose_transform(f.transform, f.linear, ex, ey);
        block.column_step = linear_apply(f.transform, to_user(p.column_step[0]), to_user(p.column_step[1]));
        block.row_step = linear_apply(f.transform, to_user(p.row_step[0]), to_user(p.row_step[1]));
        q.atlas_blocks.push_back(block);
    }

    void range_proxy(QueryFrame& f) {
        const RealBox box =
            s.lattice_range_bounds(f.placement, f.transform, f.c0, f.c1, f.r0, f.r1, f.child_summary.bounds);
        q.add_proxy_box(uint32_t(f.child), dominant(f.child_summary), 1, box.min[0], box.min[1], box.max[0],
                      box.max[1]);
    }

    // The visible column and row ranges of a regular lattice; false when none is visible or the
    // step matrix is degenerate (`degenerate` set).
    bool lattice_ranges(QueryFrame& f, bool& degenerate) const {
        // Reset on each call, because false alone does not tell the caller whether nothing is
        // visible or the steps cannot be inverted.
        degenerate = false;
        const ViewportPlacement& p = f.placement;
        const RealBox& w = f.window;
        const RealBox& cb = f.child_box;
        if (f.integral) {
            const LatticeRange range = visible_lattice_range(f, w);
            if (range.empty()) return false;
            f.c0 = uint32_t(range.c0), f.c1 = uint32_t(range.c1), f.r0 = uint32_t(range.r0), f.r1 = uint32_t(range.r1);
            return true;
        }
        const double ax = to_user(p.column_step[0]), ay = to_user(p.column_step[1]);
        const double bx = to_user(p.row_step[0]), by = to_user(p.row_step[1]);
        // The window shrunk by the child box, relative to the lattice origin.
        const double x0 = w.min[0] - cb.max[0] - to_user(p.lattice_origin[0]);
        const double x1 = w.max[0] - cb.min[0] - to_user(p.lattice_origin[0]);
        const double y0 = w.min[1] - cb.max[1] - to_user(p.lattice_origin[1]);
        const double y1 = w.max[1] - cb.min[1] - to_user(p.lattice_origin[1]);
        auto clamp_range = [](double lo, double hi, uint32_t count, uint32_t& first, uint32_t& last) {
            // The small tolerance keeps an element that only touches the window when division
            // lands just beside a whole index. Clamping to 0 and count - 1 comes before the
            // conversion to unsigned.
            const double a = std::max(0.0, std::ceil(lo - 1e-9)), b = std::min(double(count) - 1.0, std::floor(hi + 1e-9));
            if (!(a <= b)) return false;
            first = uint32_t(a), last = uint32_t(b);
            return true;
        };
        // One axis of k (the index along a step (sx, sy)) from both window intervals.
        auto one_axis = [&](double sx, double sy, uint32_t count, uint32_t& first, uint32_t& last) {
            double lo = -1e300, hi = 1e300;
            for (auto [step, a, b] : {std::tuple{sx, x0, x1}, std::tuple{sy, y0, y1}}) {
                // Without a step on this axis all elements share the same coordinate, so the
                // interval must contain offset 0 or none of them is visible.
                if (step == 0.0) {
                    if (!(a <= 0.0 && 0.0 <= b)) return false;
                    continue;
                }
                // A negative step swaps the two quotients, hence the min and max.
                const double u = a / step, v = b / step;
                lo = std::max(lo, std::min(u, v));
                hi = std::min(hi, std::max(u, v));
            }
            return clamp_range(lo, hi, count, first, last);
        };
        // With a single row or column the other step has no effect and may be zero, which would
        // make the determinant vanish, so only the repeated axis is solved.
        if (p.rows == 1 || p.columns == 1) {
            f.c0 = f.c1 = f.r0 = f.r1 = 0;
            if (p.columns > 1) return one_axis(ax, ay, p.columns, f.c0, f.c1);
            if (p.rows > 1) return one_axis(bx, by, p.rows, f.r0, f.r1);
            return one_axis(0.0, 0.0, 1, f.c0, f.c1);
        }
        const double det = ax * by - ay * bx;
        const double largest = std::max({1.0, std::fabs(ax), std::fabs(ay), std::fabs(bx), std::fabs(by)});
        // The determinant grows with the square of the steps, so the limit does too. Steps that
        // are nearly parallel have no usable inverse, and the caller falls back to testing the
        // elements one by one.
        if (std::fabs(det) <= largest * largest * step_epsilon) {
            degenerate = true;
            return false;
        }
        double cmin = 1e300, cmax = -1e300, rmin = 1e300, rmax = -1e300;
        for (double x : {x0, x1})
            for (double y : {y0, y1}) {
                // Solves c * column step + r * row step = (x, y) for each window corner. With
                // steps (10, 0) and (0, 5), the corner (40, 20) gives c = 4 and r = 4. On a skewed
                // lattice the resulting range also holds elements outside the window, and enter
                // culls those that get walked.
                const double c = (by * x - bx * y) / det, r = (ax * y - ay * x) / det;
                cmin = std::min(cmin, c), cmax = std::max(cmax, c), rmin = std::min(rmin, r), rmax = std::max(rmax, r);
            }
        return clamp_range(cmin, cmax, p.columns, f.c0, f.c1) && clamp_range(rmin, rmax, p.rows, f.r0, f.r1);
    }

    // Starts the frame's next placement: by its level of detail its visible repetitions are painted
    // into the density image, drawn as an atlas block or proxy box, or walked, which leaves the frame
    // in a lattice range or an element list.
    void start_placement(QueryFrame& f) {
        const ViewportRange range = s.cells[f.cell].placement_range;
        const uint64_t index = range.first + f.next;
        ++f.next;
        const ViewportPlacement p = s.placement(index);
        if (!s.sidecar_valid() || p.child_cell >= cell_count) {
            // Jumps past the last placement, so run pops this frame instead of trying the rest.
            f.next = range.count;
            return;
        }
        bool hidden = false;
        f.child_node = follow_path_node(*q.filter, f.node, index, hidden);
        if (hidden) return;
        f.placement = p;
        f.child = p.child_cell;
        f.child_summary = q.cell_summary(f.child, f.child_node, f.depth + 1);
        const CellSummary& child = f.child_summary;
        if (!child.valid) return;
        const uint64_t n = placement_instances(p);
        if (n == 0 || child.instance_count == 0) return;
        const uint64_t total = saturating_product(n, child.instance_count);
        // Has to come before level_of and lattice_ranges, which read the frame's linear part,
        // child box and integral flag. Nothing else here sets them.
        f.enter(p, child.bounds);
        const Detail level = level_of(f, child);
        // An explicit list has no steps to cut by, so it takes the same path as a degenerate
        // lattice.
        bool degenerate = p.repetition_kind == 1;
        if (p.repetition_kind == 0) {
            if (!lattice_ranges(f, degenerate) && !degenerate) return;
        }
        if (!degenerate) {
            draw_lattice_range(f, level);
        } else {
            draw_element_list(f, level, n, total);
        }
    }

    // A lattice cut to its visible range: painted, drawn from the atlas or as a proxy box when
    // small on screen or over the budget, else left for the walk to visit element by element.
    void draw_lattice_range(QueryFrame& f, Detail level) {
        const ViewportPlacement& p = f.placement;
        const CellSummary& child = f.child_summary;
        const uint64_t visible = uint64_t(f.c1 - f.c0 + 1) * (f.r1 - f.r0 + 1);
        const uint64_t visible_total = saturating_product(visible, child.instance_count);
        if (level == Detail::density) {
            tally(visible_total);
            // The density lattice is painted only when columns step purely along x and rows purely
            // along y. A skewed lattice gets a proxy box.
            const bool painted = p.column_step[1] == 0.0 && p.row_step[0] == 0.0 &&
                                 q.paint_density_lattice(f.child, p, f.linear, f.transform, child.bounds, f.c0, f.c1,
                                                       f.r0, f.r1);
            if (!painted) range_proxy(f);
            return;
        }
        // Below 2^53 a double holds every whole number exactly. Blocks have the same cap as proxy
        // boxes, and once it is reached the range is drawn as a box.
        const bool block_ok = q.atlas_plan && visible < (uint64_t(1) << 53) && atlas_usable(f.child) &&
                              q.atlas_blocks.size() < viewport_max_proxy_boxes;
        if (level == Detail::atlas || level == Detail::atlas_coarse) {
            tally(visible_total);
            if (block_ok)
                add_block(f, level, (level == Detail::atlas && s.cells[f.child].geometry_slot >= 0) ? 1u : 0u);
            else
                range_proxy(f);
            return;
        }
        const uint64_t remaining = remaining_budget();
        // A filtered child is walked even over the budget. enter then handles the shortage
        // instance by instance.
        bool walk_range = remaining >= visible_total || child.filtered;
        if (!walk_range && remaining > 0) {
            // The identity transform leaves the bounds in the parent cell's frame, the one
            // f.window is in.
            const RealBox r = s.lattice_range_bounds(p, ViewportTransform{}, f.c0, f.c1, f.r0, f.r1, child.bounds);
            // Scales the count by the share of the range's box inside the window. For 400
            // instances, half inside on each axis, the estimate is 100, which a remaining budget
            // of 100 still allows.
            const __float128 estimate = __float128(visible_total) *
                                        inside_fraction(r.min[0], r.max[0], f.window.min[0], f.window.max[0]) *
                                        inside_fraction(r.min[1], r.max[1], f.window.min[1], f.window.max[1]);
            walk_range = estimate <= __float128(remaining);
        }
        if (walk_range) {
            // Nothing is drawn yet: run sees the new step and fetches the elements through
            // next_element.
            f.step = FrameStep::lattice_range;
            f.row = f.r0;
            f.column = f.c0;
            return;
        }
        tally(visible_total);
        // Over the budget, a coarse atlas block is preferred to a plain box, but only without a
        // depth limit or hidden layers and on an integral grid.
        if (q.min_cell_pixels > 0.0 && !q.layers_hidden && q.max_depth == 0 && placement_is_integral_grid(p) && block_ok) {
            add_block(f, Detail::atlas_coarse, 0);
        } else {
            // The corner elements' bounds in the parent frame, then under the parent's transform.
            const RealBox local =
                s.lattice_range_bounds(p, ViewportTransform{}, f.c0, f.c1, f.r0, f.r1, child.bounds);
            const RealBox box = transform_box(local, f.transform);
            q.add_proxy_box(uint32_t(f.child), dominant(child), 1, box.min[0], box.min[1], box.max[0], box.max[1]);
        }
        return;
    }

    // An explicit list or a lattice whose window could not be cut: painted, drawn from the atlas
    // or as a proxy box, else left for the walk to visit element by element.
    void draw_element_list(QueryFrame& f, Detail level, uint64_t n, uint64_t total) {
        const ViewportPlacement& p = f.placement;
        const CellSummary& child = f.child_summary;
        auto whole_placement = [&]() {
            // For an explicit list the bounds of the whole parent cell stand in, which avoids
            // reading every element. A lattice has its own bounds computed.
            const RealBox bounds = p.repetition_kind == 1 ? f.world
                                                          : s.placement_world_bounds(p, f.transform, child.bounds);
            if (!bounds.meets(q.query_box)) return;
            tally(total);
            q.add_proxy_box(uint32_t(f.child), dominant(child), 1, bounds.min[0], bounds.min[1], bounds.max[0],
                          bounds.max[1]);
        };
        if (level == Detail::density) {
            // Only a short list is tested element by element. A longer one becomes a single box at
            // once.
            if (n <= 4096) {
                std::vector<RealBox> boxes;
                ViewportInstanceWalk walk{f.child_box, f.window, child.bounds, f.transform, &boxes, nullptr};
                s.visible_instance_boxes(p, walk);
                if (boxes.empty()) return;
                // Adds the whole placement to the tally, not just the elements found visible.
                tally(total);
                if (!q.paint_density_boxes(f.child, boxes)) {
                    // When painting is refused, one box around the visible elements takes its
                    // place.
                    RealBox all = boxes.front();
                    for (const RealBox& b : boxes) all.unite(b);
                    q.add_proxy_box(uint32_t(f.child), dominant(child), 1, all.min[0], all.min[1], all.max[0],
                                  all.max[1]);
                }
                return;
            }
            whole_placement();
            return;
        }
        if (level == Detail::atlas || level == Detail::atlas_coarse) {
            const uint64_t used = saturating_sum(q.slot_instance_count, q.atlas_proxies.size());
            const uint64_t limit = std::min<uint64_t>(q.max_instances, 4096);
            // used < limit comes first so that limit - used cannot wrap. The test takes all n
            // elements, visible or not: with 4000 of 4096 used, a list of 96 fits and one of 97
            // becomes a box.
            if (q.atlas_plan && atlas_usable(f.child) && used < limit && n <= limit - used) {
                std::vector<ViewportTransform> transforms;
                ViewportInstanceWalk walk{f.child_box, f.window, child.bounds, f.transform, nullptr, &transforms};
                s.visible_instance_transforms(p, walk);
                const uint32_t flag = (level == Detail::atlas && s.cells[f.child].geometry_slot >= 0) ? 1u : 0u;
                for (const ViewportTransform& t : transforms)
                    q.atlas_proxies.push_back({uint32_t(f.child), uint32_t(level), slot_of(f.child), flag, t});
                tally(total);
                return;
            }
            whole_placement();
            return;
        }
        const RealBox spread = s.repetition_bounds(p, f.child_box);
        if (!spread.meets(f.window)) return;
        // A very long list that would break the budget anyway is boxed here instead of being read
        // element by element.
        if (!child.filtered && n > 1000000 && total > remaining_budget()) {
            tally(total);
            const RealBox box = transform_box(spread, f.transform);
            q.add_proxy_box(uint32_t(f.child), dominant(child), 1, box.min[0], box.min[1], box.max[0], box.max[1]);
            return;
        }
        f.step = FrameStep::element_list;
        f.element = 0;
        f.aggregate_valid = false;
    }

    // The next element to walk of a frame in a lattice range or an element list; false when none is left.
    bool next_element(QueryFrame& f, ViewportTransform& out) {
        const ViewportPlacement& p = f.placement;
        if (f.step == FrameStep::lattice_range) {
            if (f.row > f.r1) return false;
            double ex = 0.0, ey = 0.0;
            const bool ok = s.instance_offset(p, f.column, f.row, ex, ey);
            // Moves on row by row before the offset is checked. Columns 2 to 3 and rows 0 to 1
            // come out as (2, 0), (3, 0), (2, 1), (3, 1).
            if (f.column < f.c1) {
                ++f.column;
            } else {
                f.column = f.c0;
                ++f.row;
            }
            if (!ok) {
                // An offset that cannot be computed ends the range: the row is put past the end,
                // so the next call returns false too.
                f.row = f.r1 + 1;
                return false;
            }
            out = compose_transform(f.transform, f.linear, ex, ey);
            return true;
        }
        const uint64_t n = placement_instances(p);
        const CellSummary& child = f.child_summary;
        while (f.element < n) {
            // Advanced before the tests, so elements that are skipped or merged are not visited
            // again.
            const uint64_t k = f.element++;
            IntVec2 origin;
            if (!placement_element_origin(s, p, k, origin)) {
                f.element = n;
                return false;
            }
            const double ex = to_user(origin[0]), ey = to_user(origin[1]);
            const RealBox box = f.child_box.moved({ex, ey});
            if (!box.meets(f.window)) continue;
            if (!child.filtered) {
                const uint64_t remaining = remaining_budget();
                bool aggregate = remaining == 0 && child.instance_count > 0;
                // A subtree larger than the remaining budget may still be walked if little of it
                // is in view. With 10 left and 40 instances, a box a quarter inside gives an
                // estimate of 10, which is not above the budget.
                if (!aggregate && remaining < child.instance_count) {
                    const __float128 estimate =
                        __float128(child.instance_count) *
                        inside_fraction(box.min[0], box.max[0], f.window.min[0], f.window.max[0]) *
                        inside_fraction(box.min[1], box.max[1], f.window.min[1], f.window.max[1]);
                    aggregate = estimate > __float128(remaining);
                }
                if (aggregate) {
                    // Merged elements are tallied here because enter will not see them.
                    tally(child.instance_count);
                    if (f.aggregate_valid) f.aggregate.unite(box);
                    else f.aggregate = box, f.aggregate_valid = true;
                    continue;
                }
            }
            out = compose_transform(f.transform, f.linear, ex, ey);
            return true;
        }
        return false;
    }

    // The walk from one cell instance: the frame on top starts its next placement or walks the next
    // element of the placement it is in.
    void run(uint64_t top, int64_t top_node, const ViewportTransform& top_transform, uint64_t top_depth) {
        if (!enter(top, top_node, top_transform, top_depth)) return;
        while (!stack.empty()) {
            // Stopping leaves the remaining frames, and any merged box not yet drawn, without
            // output.
            if (q.stop || !s.sidecar_valid()) return;
            QueryFrame& f = stack.back();
            if (f.step != FrameStep::between_placements) {
                ViewportTransform t;
                if (next_element(f, t)) {
                    // Copied out before the call, because enter may push a frame and move the one
                    // that f refers to.
                    const uint64_t child = f.child, depth = f.depth + 1;
                    const int64_t node = f.child_node;
                    // The result is not needed. A pushed frame is now on top and is finished
                    // first, otherwise the loop asks the same frame for its next element.
                    enter(child, node, t, depth);
                    continue;
                }
                // The list is exhausted, so the elements merged on the way go out as one box. This
                // has to come before the step is reset and another placement overwrites the child.
                if (f.step == FrameStep::element_list && f.aggregate_valid) {
                    const RealBox box = transform_box(f.aggregate, f.transform);
                    q.add_proxy_box(uint32_t(f.child), dominant(f.child_summary), 1, box.min[0], box.min[1], box.max[0],
                                  box.max[1]);
                }
                f.step = FrameStep::between_placements;
                continue;
            }
            // All placements are done. Popping uncovers the parent, which resumes at the element
            // or placement it had reached.
            if (f.next >= s.cells[f.cell].placement_range.count) {
                stack.pop_back();
                continue;
            }
            start_placement(f);
        }

    }
};

}  // namespace

void ViewportQueryState::walk(uint64_t top, int64_t top_node, const ViewportTransform& top_transform,
                              uint64_t top_depth) {
    // The walker and its stack last only for this call. What remains is what was written into this
    // state.
    QueryWalk(*this).run(top, top_node, top_transform, top_depth);
}

}  // namespace velt
