/*
 * Computes what a cell's subtree amounts to under the current filters: its bounds, instance count
 * and dominant layer. An explicit stack replaces recursion. `enter` either answers at once or
 * pushes a frame, the loop visits the frame's placements in order, and `apply` folds each child's
 * result into its parent. Results pass between frames through `returned` and are kept in
 * `summary_memo`, so a cell reached again with the same node and depth is not walked twice.
 */
#include <algorithm>

#include "viewport/query/placement_transforms.h"
#include "viewport/query/query_state.h"

namespace velt {

namespace {

// One cell of the summary walk: its summary so far and its position in the placement loop.
struct SummaryFrame {
    ViewportMemoKey key;
    CellSummary summary;
    bool children = false;
    uint64_t next = 0;
    bool waiting = false;  // the child of placement `next` is being summarised above this frame
    ViewportMemoKey child_key;
};

}  // namespace

// The memo key includes the path node and depth because path filters and the depth limit can give
// the same cell different summaries.
CellSummary ViewportQueryState::cell_summary(uint64_t cell, int64_t node, uint64_t depth) {
    const ViewportScene& s = *scene;
    const uint64_t cell_count = s.cells.size();
    std::vector<SummaryFrame> stack;
    CellSummary returned;

    // Works out what needs no children; true with `returned` set when the summary is final.
    auto enter = [&](const ViewportMemoKey& key) -> bool {
        const auto found = summary_memo.find(key);
        if (found != summary_memo.end()) {
            returned = found->second;
            return true;
        }
        CellSummary out;
        // A depth beyond the cell count can only come from a cyclic hierarchy: nothing there.
        if (!s.sidecar_valid() || key.cell >= cell_count || mask_bit(filter->hidden_cells, key.cell) ||
            key.depth > cell_count) {
            // Under strict filtering even an absent cell marks its ancestors as filtered.
            out.filtered = strict;
            returned = summary_memo[key] = out;
            return true;
        }
        const ViewportCell& record = s.cells[key.cell];
        const std::vector<uint64_t> no_layers;
        const std::vector<uint64_t>& own_layers = key.cell < s.cell_layers.size() ? s.cell_layers[key.cell] : no_layers;
        const bool strict_path = strict && (key.node != -1 || mask_bit(filter->cells_above_hidden, key.cell));
        if (strict_path) {
            // A strict path takes the cell's stored bounds as they are. Since `filtered` is set,
            // `apply` leaves them alone and children add only counts and a layer.
            out.filtered = true;
            if (record.bounds_valid) {
                out.bounds = box_to_user_units(record.bounds);
                out.valid = true;
            }
        } else if (!layers_hidden && max_depth == 0) {
            // With no hidden layers and no depth limit the stored record already covers the
            // subtree, so no frame is needed.
            out.bounds = box_to_user_units(record.bounds);
            out.valid = record.bounds_valid;
            out.instance_count = record.effective_instance_count;
            out.own_layer = own_layers.empty() ? -1 : int64_t(own_layers.front());
            out.dominant_layer = s.dominant_layer(key.cell, layer_mask, dominant_layer_memo);
            returned = summary_memo[key] = out;
            return true;
        }
        if (strict_path || !(max_depth > 0 && own_layers.empty())) {
            // The first visible layer in the cell's own list becomes its dominant layer, and the
            // cell counts as one instance.
            for (uint64_t layer : own_layers)
                if (layer < layer_mask.size() && !layer_mask[layer]) {
                    out.own_layer = out.dominant_layer = int64_t(layer);
                    out.instance_count = 1;
                    break;
                }
            if (out.own_layer >= 0) {
                RealBox own{};
                bool own_valid = false;
                const bool per_cell_box = key.cell < s.cell_boxes.size() && key.cell < s.cell_box_flags.size() &&
                                          s.cell_box_flags[key.cell] != 0;
                // The stored box can replace the geometry scan only while no layer is hidden.
                // Otherwise each geometry's layer has to be tested.
                if (layers_hidden || !per_cell_box) {
                    for (uint64_t k = 0; k < record.geometry_range.count; ++k) {
                        const ViewportGeometry g = s.geometry(record.geometry_range.first + k);
                        if (g.layer >= layer_mask.size()) break;
                        if (layer_mask[g.layer]) continue;
                        const RealBox box = box_to_user_units(g.bounds);
                        if (own_valid) own.unite(box);
                        else own = box, own_valid = true;
                    }
                } else {
                    own = box_to_user_units(s.cell_boxes[key.cell]);
                    own_valid = true;
                }
                if (own_valid) {
                    out.own_bounds = out.bounds = own;
                    out.own_bounds_valid = out.valid = true;
                }
            }
        }
        SummaryFrame frame;
        frame.key = key;
        frame.summary = out;
        // With a `max_depth` of 2, depth 0 expands its children and depth 1 does not. A
        // `max_depth` of 0 means no limit.
        frame.children = !(max_depth > 0 && key.depth + 1 >= max_depth);
        stack.push_back(frame);
        return false;
    };

    // Folds a child's summary into its parent's.
    auto apply = [&](CellSummary& parent, const CellSummary& child, const ViewportPlacement& p) {
        // Passed up before the validity test, so a filtered child without bounds still marks its
        // parent.
        if (child.filtered) parent.filtered = true;
        if (!child.valid) return;
        // A parent at 1 with a child counting 2 under 12 placement instances becomes 1 + 12 * 2 =
        // 25. Both steps saturate instead of wrapping.
        parent.instance_count =
            saturating_sum(parent.instance_count, saturating_product(placement_instances(p), child.instance_count));
        // The first valid child that has a layer supplies it when the cell has none of its own.
        if (parent.dominant_layer < 0) parent.dominant_layer = child.dominant_layer;
        if (parent.filtered) return;
        // The child is walked once per placement; this box covers all of its repetitions.
        const RealBox spread =
            s.repetition_bounds(p, transform_box(child.bounds, placement_linear_transform(p)));
        if (parent.valid) parent.bounds.unite(spread);
        else parent.bounds = spread, parent.valid = true;
    };

    // Pops the top frame, so references to it are dead afterwards.
    auto finish = [&]() {
        SummaryFrame& frame = stack.back();
        returned = summary_memo[frame.key] = frame.summary;
        stack.pop_back();
    };

    if (enter({cell, node, depth})) return returned;
    bool child_done = false;
    while (!stack.empty()) {
        SummaryFrame& frame = stack.back();
        const ViewportRange range = s.cells[frame.key.cell].placement_range;
        // `returned` has to be folded in before another `enter` overwrites it. The placement is
        // read again because the frame keeps only its position.
        if (frame.waiting) {
            if (!child_done) {
                // The child frame was popped without a result: impossible by construction.
                finish();
                continue;
            }
            child_done = false;
            frame.waiting = false;
            const ViewportPlacement p = s.placement(range.first + frame.next);
            apply(frame.summary, returned, p);
            ++frame.next;
            // After a read failure each frame keeps what it has gathered and hands it up, so the
            // stack unwinds without starting more children.
            if (!s.sidecar_valid()) {
                finish();
                child_done = true;
                continue;
            }
        }
        if (!frame.children || frame.next >= range.count) {
            finish();
            child_done = true;
            continue;
        }
        const uint64_t index = range.first + frame.next;
        const ViewportPlacement p = s.placement(index);
        if (!s.sidecar_valid() || p.child_cell >= cell_count) {
            finish();
            child_done = true;
            continue;
        }
        if (placement_instances(p) == 0) {
            ++frame.next;
            continue;
        }
        bool hidden = false;
        const int64_t child_node = follow_path_node(*filter, frame.key.node, index, hidden);
        if (hidden) {
            // A placement hidden by a path filter contributes nothing, but the parent no longer
            // counts as complete.
            frame.summary.filtered = true;
            ++frame.next;
            continue;
        }
        const ViewportMemoKey child_key{p.child_cell, child_node, frame.key.depth + 1};
        frame.waiting = true;
        frame.child_key = child_key;
        // `frame` may move when the child is pushed: nothing reads it after `enter`.
        if (enter(child_key)) child_done = true;
        else child_done = false;
    }
    return returned;
}

}  // namespace velt
