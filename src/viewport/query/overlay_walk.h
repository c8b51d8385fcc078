#pragma once
// The overlay walk of a level-of-detail query: the cell instances whose labels, ports and
// connections lie in the query window, found through per-query memos of overlay bounds.
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "viewport/query/query_state.h"

namespace velt {

class OverlayQueryState {
  public:
    OverlayQueryState(ViewportQueryState& query_state, uint64_t max_instances, uint64_t max_depth);

    const ViewportScene* scene;
    const ViewportVisibility* filter;
    ViewportQueryState* query;
    RealBox query_box{};
    uint64_t max_instances = 0;
    uint64_t max_depth = 0;
    double scale_x = 0.0, scale_y = 0.0;
    double min_cell_pixels = 0.0;
    std::vector<bool> layer_mask;
    std::vector<std::vector<ViewportTransform>> instances;  // per cell
    std::vector<RealBox> own_overlay_bounds;
    std::vector<bool> has_own_overlays;
    std::vector<bool> own_overlay_known;
    std::unordered_map<ViewportMemoKey, std::pair<RealBox, bool>, ViewportMemoKeyHash> bounds_memo;
    uint64_t instance_total = 0;
    bool stopped = false;

    // The overlay box of a cell's subtree (cell frame) and whether it holds one.
    std::pair<RealBox, bool> overlay_bounds(uint64_t cell, int64_t node, uint64_t depth);
    void walk(uint64_t cell, int64_t node, const ViewportTransform& transform, uint64_t depth);
};

// The box of a cell's own labels (on visible layers), ports and connections; false when it has none.
bool local_overlay_bounds(OverlayQueryState& state, uint64_t cell, RealBox& box);

}  // namespace velt
