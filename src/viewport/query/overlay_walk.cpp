/*
 * Collects, per cell, the transforms of instances whose own labels, ports or connections meet the
 * query window. Two memos do the pruning: one holds each cell's own overlay box, the other the box
 * of its whole subtree by cell, node and depth. The walk runs depth first on an explicit stack,
 * skips subtrees that miss the window and children too small on screen, and steps through
 * repetitions one element at a time. Results, the instance total and the stop flag live in the
 * state and carry over from one walk to the next.
 */
#include "viewport/query/overlay_walk.h"

#include <algorithm>
#include <cmath>

#include "core/units.h"
#include "viewport/query/placement_transforms.h"

namespace velt {

namespace {

struct BoundsFrame {
    ViewportMemoKey key;
    // Overlay box gathered so far in the cell's own frame; meaningless until `valid` is set.
    RealBox box{};
    bool valid = false;
    bool children = false;
    uint64_t next = 0;
    bool waiting = false;
};

// A cell instance of the overlay walk and its position among its placements.
struct OverlayFrame : PlacementEntry {
    uint64_t cell = 0;
    int64_t node = 0;
    ViewportTransform transform;
    uint64_t depth = 0;  // the depth of the cell's children
    // The query box brought into this cell's frame, so placements are tested without transforming
    // each one.
    RealBox window{};
    uint64_t next = 0;
    bool in_placement = false;
    uint64_t child = 0;
    // Inclusive lattice range still to walk, with the element to emit next. The initial last
    // indices of -1 make the range empty.
    int64_t c0 = 0, c1 = -1, r0 = 0, r1 = -1, column = 0, row = 0;
    // Next element to try when the placement is not walked as a lattice.
    uint64_t element = 0;
};

}  // namespace

// Keeps a pointer to the query state and uses its summaries during the walk, so that state must
// outlive this one. The layer mask is copied.
OverlayQueryState::OverlayQueryState(ViewportQueryState& q, uint64_t max_instances_, uint64_t max_depth_)
    : scene(q.scene), filter(q.filter), query(&q), query_box(q.query_box), max_instances(max_instances_),
      max_depth(max_depth_), scale_x(q.scale_x), scale_y(q.scale_y), min_cell_pixels(q.min_cell_pixels),
      layer_mask(q.layer_mask) {
    const uint64_t n = scene->cells.size();
    instances.resize(n);
    own_overlay_bounds.resize(n);
    has_own_overlays.assign(n, false);
    own_overlay_known.assign(n, false);
}

// Computed on first use and cached, including the answer that the cell has no overlays. `cell`
// must be a valid index, as it is not checked here.
bool local_overlay_bounds(OverlayQueryState& state, uint64_t cell, RealBox& box) {
    if (state.own_overlay_known[cell]) {
        box = state.own_overlay_bounds[cell];
        return state.has_own_overlays[cell];
    }
    const ViewportScene& s = *state.scene;
    const ViewportCell& record = s.cells[cell];
    RealBox out{};
    bool valid = false;
    auto point = [&](double x, double y) {
        const double ux = to_user(x), uy = to_user(y);
        if (valid) out.unite(RealVec2{ux, uy});
        else out = RealBox::of_point({ux, uy}), valid = true;
    };
    for (uint64_t k = 0; k < record.label_range.count; ++k) {
        const uint64_t index = record.label_range.first + k;
        // Indices in a range only grow, so everything after the first one past the end would be
        // out of range as well.
        if (index >= s.labels.size()) break;
        const ViewportLabel& label = s.labels[index];
        if (mask_bit(state.layer_mask, label.layer)) continue;
        point(double(label.origin[0]), double(label.origin[1]));
    }
    for (uint64_t k = 0; k < record.port_range.count; ++k) {
        const uint64_t index = record.port_range.first + k;
        if (index >= s.ports.size()) break;
        const ViewportPort& port = s.ports[index];
        const double x = double(port.center[0]), y = double(port.center[1]);
        point(x, y);
        // Two opposite corners are enough for an axis-aligned box. A width of 10 at the origin
        // adds (-5, -5) and (5, 5), whatever the port's direction; a negative width counts by its
        // magnitude.
        if (port.kind == ViewportPlanarPort && port.width != 0) {
            const double h = std::fabs(double(port.width)) / 2.0;
            point(x - h, y - h);
            point(x + h, y + h);
        }
    }
    for (uint64_t k = 0; k < record.connection_range.count; ++k) {
        const uint64_t index = record.connection_range.first + k;
        if (index >= s.connections.size()) break;
        const ViewportConnection& c = s.connections[index];
        point(c.centers[0], c.centers[1]);
        point(c.centers[2], c.centers[3]);
        // Separated ends also add a point each, one sixth of their distance away, against that
        // end's normal. Ends at (0, 0) and (60, 0) give d = 10, so a first normal of (1, 0) adds
        // (-10, 0).
        if (c.centers[0] != c.centers[2] || c.centers[1] != c.centers[3]) {
            const double d = std::hypot(c.centers[2] - c.centers[0], c.centers[3] - c.centers[1]) / 6.0;
            point(c.centers[0] - c.normals[0] * d, c.centers[1] - c.normals[1] * d);
            point(c.centers[2] - c.normals[2] * d, c.centers[3] - c.normals[3] * d);
        }
    }
    state.own_overlay_bounds[cell] = out;
    state.has_own_overlays[cell] = valid;
    state.own_overlay_known[cell] = true;
    box = out;
    return valid;
}

// Works bottom up: a frame starts from the cell's own overlays and grows by each child's box,
// spread over the placement's repetitions. Child results arrive in `returned`, with `child_done`
// telling that one is ready.
std::pair<RealBox, bool> OverlayQueryState::overlay_bounds(uint64_t cell, int64_t node, uint64_t depth) {
    const ViewportScene& s = *scene;
    const uint64_t cell_count = s.cells.size();
    std::vector<BoundsFrame> stack;
    std::pair<RealBox, bool> returned{RealBox{}, false};
    auto enter = [&](const ViewportMemoKey& key) -> bool {
        const auto found = bounds_memo.find(key);
        if (found != bounds_memo.end()) {
            returned = found->second;
            return true;
        }
        // A depth beyond the cell count can only come from a cyclic hierarchy: nothing there.
        if (!s.sidecar_valid() || key.cell >= cell_count || mask_bit(filter->hidden_cells, key.cell) ||
            key.depth > cell_count) {
            returned = bounds_memo[key] = {RealBox{}, false};
            return true;
        }
        BoundsFrame frame;
        frame.key = key;
        frame.valid = local_overlay_bounds(*this, key.cell, frame.box);
        frame.children = !(max_depth > 0 && key.depth + 1 >= max_depth);
        stack.push_back(frame);
        return false;
    };
    if (enter({cell, node, depth})) return returned;
    bool child_done = false;
    while (!stack.empty()) {
        BoundsFrame& frame = stack.back();
        const ViewportRange range = s.cells[frame.key.cell].placement_range;
        if (frame.waiting) {
            frame.waiting = false;
            // A child without overlays has no usable box, so it must not be united.
            if (child_done && returned.second) {
                const ViewportPlacement p = s.placement(range.first + frame.next);
                const RealBox spread =
                    s.repetition_bounds(p, transform_box(returned.first, placement_linear_transform(p)));
                if (frame.valid) frame.box.unite(spread);
                else frame.box = spread, frame.valid = true;
            }
            child_done = false;
            // Advanced only after the fold, which still needs the position to read the placement.
            ++frame.next;
        }
        // A read failure ends the frame with the box gathered so far, and that partial box is
        // memoised.
        if (!frame.children || frame.next >= range.count || !s.sidecar_valid()) {
            returned = bounds_memo[frame.key] = {frame.box, frame.valid};
            stack.pop_back();
            child_done = true;
            continue;
        }
        const uint64_t index = range.first + frame.next;
        const ViewportPlacement p = s.placement(index);
        bool hidden = false;
        const int64_t child_node = follow_path_node(*filter, frame.key.node, index, hidden);
        if (placement_instances(p) == 0 || hidden || p.child_cell >= cell_count) {
            ++frame.next;
            continue;
        }
        // Set before `enter`, since pushing the child may move the frame. The child's key is built
        // before the push for the same reason.
        frame.waiting = true;
        child_done = enter({p.child_cell, child_node, frame.key.depth + 1});
    }
    return returned;
}

void OverlayQueryState::walk(uint64_t top, int64_t top_node, const ViewportTransform& top_transform,
                             uint64_t top_depth) {
    const ViewportScene& s = *scene;
    const uint64_t cell_count = s.cells.size();
    std::vector<OverlayFrame> stack;

    auto enter = [&](uint64_t cell, int64_t node, const ViewportTransform& t, uint64_t depth) {
        if (stopped || !s.sidecar_valid() || cell >= cell_count) return;
        // The subtree box comes first, so one test can discard a cell with everything below it.
        const auto [bounds, valid] = overlay_bounds(cell, node, depth);
        if (!valid || !transform_box(bounds, t).meets(query_box)) return;
        // The top cell is exempt, so its own overlays are considered even at the depth limit.
        if (max_depth > 0 && depth >= max_depth && cell != s.top_cell) return;
        RealBox own;
        if (local_overlay_bounds(*this, cell, own) && transform_box(own, t).meets(query_box)) {
            // Stops on the first instance that would exceed the limit, not on reaching it. With a
            // limit of 3, exactly three matches leave `stopped` false and a fourth sets it.
            if (instance_total >= max_instances) {
                stopped = true;
                return;
            }
            instances[cell].push_back(t);
            ++instance_total;
        }
        if (max_depth > 0 && depth + 1 >= max_depth) return;
        OverlayFrame frame;
        frame.cell = cell;
        frame.node = node;
        frame.transform = t;
        frame.depth = depth + 1;
        frame.window = inverse_transform_box(t, query_box);
        stack.push_back(frame);
    };

    // Sets up the frame's next placement; false when it is skipped.
    auto start = [&](OverlayFrame& f) -> bool {
        const ViewportRange range = s.cells[f.cell].placement_range;
        // The position moves on here, so a placement that is skipped is not tried again.
        const uint64_t index = range.first + f.next++;
        const ViewportPlacement p = s.placement(index);
        if (!s.sidecar_valid() || p.child_cell >= cell_count) {
            // Jumps to the end of the range, which makes the walk drop this cell.
            f.next = range.count;
            return false;
        }
        bool hidden = false;
        f.child_node = follow_path_node(*filter, f.node, index, hidden);
        if (hidden) return false;
        const auto [child_bounds, valid] = overlay_bounds(p.child_cell, f.child_node, f.depth);
        if (!valid || placement_instances(p) == 0) return false;
        f.placement = p;
        f.child = p.child_cell;
        f.enter(p, child_bounds);
        const CellSummary summary = query->cell_summary(f.child, f.child_node, f.depth);
        // Skips a child that would be smaller than `min_cell_pixels` in both directions. With 2
        // pixels and a scale of 4 the threshold is 0.5 units. A filtered child, or one without a
        // layer, is walked regardless of its size.
        if (!summary.filtered && s.cells[f.child].bounds_valid && summary.dominant_layer >= 0 && min_cell_pixels > 0.0 &&
            scale_x > 0.0 && scale_y > 0.0) {
            // Only the size matters here, so the child is transformed without the element's
            // offset.
            const RealBox on_screen = transform_box(summary.bounds, compose_transform(f.transform, f.linear, 0.0, 0.0));
            if (on_screen.max[0] - on_screen.min[0] < min_cell_pixels / scale_x &&
                on_screen.max[1] - on_screen.min[1] < min_cell_pixels / scale_y)
                return false;
        }
        f.element = 0;
        if (f.integral) {
            // The visible columns and rows are computed directly, so the cost does not grow with
            // the elements outside the window.
            const LatticeRange range = visible_lattice_range(f, f.window);
            if (range.empty()) return false;
            f.c0 = range.c0, f.c1 = range.c1, f.r0 = range.r0, f.r1 = range.r1, f.column = range.c0, f.row = range.r0;
            return true;
        }
        // One test against the box of all repetitions. Elements are then checked one by one in
        // `next_element`.
        return s.repetition_bounds(p, f.child_box).meets(f.window);
    };

    // The next element of the frame's placement to walk.
    auto next_element = [&](OverlayFrame& f, ViewportTransform& out) -> bool {
        const ViewportPlacement& p = f.placement;
        if (f.integral) {
            if (f.row > f.r1) return false;
            // Multiplying from the origin keeps rounding errors from building up along the row.
            const double x = to_user(p.lattice_origin[0]) + double(f.column) * to_user(p.column_step[0]);
            const double y = to_user(p.lattice_origin[1]) + double(f.row) * to_user(p.row_step[1]);
            // Columns run fastest: columns 2 to 3 and rows 0 to 1 give (2, 0), (3, 0), (2, 1), (3,
            // 1).
            if (f.column < f.c1) {
                ++f.column;
            } else {
                f.column = f.c0;
                ++f.row;
            }
            out = compose_transform(f.transform, f.linear, x, y);
            return true;
        }
        const uint64_t n = placement_instances(p);
        while (f.element < n) {
            const uint64_t k = f.element++;
            IntVec2 origin;
            // An element without an origin ends the placement, and the walk goes on to the next
            // one.
            if (!placement_element_origin(s, p, k, origin)) return false;
            const double x = to_user(origin[0]), y = to_user(origin[1]);
            if (!f.child_box.moved({x, y}).meets(f.window)) continue;
            out = compose_transform(f.transform, f.linear, x, y);
            return true;
        }
        return false;
    };

    enter(top, top_node, top_transform, top_depth);
    while (!stack.empty()) {
        if (stopped || !s.sidecar_valid()) return;
        OverlayFrame& f = stack.back();
        if (f.in_placement) {
            ViewportTransform t;
            if (next_element(f, t)) {
                // Copied out first, because `enter` may push a frame and invalidate `f`.
                const uint64_t child = f.child, depth = f.depth;
                const int64_t node = f.child_node;
                enter(child, node, t, depth);
                continue;
            }
            f.in_placement = false;
            continue;
        }
        if (f.next >= s.cells[f.cell].placement_range.count) {
            stack.pop_back();
            continue;
        }
        // When false, the next turn of the loop tries the following placement.
        f.in_placement = start(f);
    }
}

}  // namespace velt
