/*
 * Checks the requested hidden cells and hidden reference paths against the scene and stores them
 * as per-cell flags and a tree of paths. Each path is followed from the top cell, one placement
 * index at a time, and child_node lets paths with a common start share their nodes. Nodes are
 * added to the tree already in `visibility`, so it should come in fresh, with node 0 present.
 * After a failure it may be filled in part and is not to be used.
 */
#include "viewport/raster/raster_visibility.h"

namespace velt {

namespace {

constexpr uint64_t raster_max_filters = 1024;
constexpr uint64_t raster_max_path_ids = 65536;

bool raster_visibility_error(ErrorHandler& error, const char* text) {
    // An error already recorded is kept; the new text is then dropped.
    if (error.level < ErrorHandler::Error) error.error(text);
    return false;
}

}  // namespace

int64_t RasterVisibility::child_node(int64_t node, uint64_t placement) const {
    // A node of -1 gives -1 again, so a walk that has left the tree stays outside it.
    if (node < 0 || uint64_t(node) >= path_nodes.size()) return -1;
    const auto& children = path_nodes[size_t(node)].children;
    const auto found = children.find(placement);
    return found == children.end() ? -1 : found->second;
}

bool parse_raster_visibility(const ViewportScene& scene, const std::vector<uint64_t>& hidden_cells,
                             const std::vector<std::vector<uint64_t>>& hidden_references,
                             RasterVisibility& visibility, ErrorHandler& error) {
    if (hidden_cells.size() > raster_max_filters || hidden_references.size() > raster_max_filters)
        return raster_visibility_error(error, "Viewport visibility contains too many filters.");
    visibility.active = !hidden_cells.empty() || !hidden_references.empty();
    const uint64_t cell_count = scene.cells.size();
    visibility.hidden_cells.assign(cell_count, 0);
    for (uint64_t cell : hidden_cells) {
        if (cell >= cell_count) return raster_visibility_error(error, "Viewport visibility contains an invalid cell ID.");
        visibility.hidden_cells[cell] = 1;
    }
    uint64_t total = 0;
    for (const std::vector<uint64_t>& path : hidden_references) {
        if (path.empty()) return raster_visibility_error(error, "Viewport visibility contains an empty reference path.");
        // `total` stays within the limit, so the subtraction cannot wrap. With 65000 IDs taken, a
        // path of 536 still fits and one of 537 is refused.
        if (path.size() > raster_max_filters || path.size() > raster_max_path_ids - total)
            return raster_visibility_error(error, "Viewport visibility contains too many reference path IDs.");
        total += path.size();
        uint64_t cell = scene.top_cell;
        int64_t node = 0;
        for (uint64_t id : path) {
            if (cell >= cell_count)
                return raster_visibility_error(error, "Viewport visibility contains an invalid reference path.");
            const ViewportRange range = scene.cells[cell].placement_range;
            // Comparing the distance from `range.first` avoids a sum that could overflow.
            if (id < range.first || id - range.first >= range.count)
                return raster_visibility_error(error, "Viewport visibility contains an invalid reference path.");
            const ViewportPlacement placement = scene.placement(id);
            if (!scene.sidecar_valid() || placement.child_cell >= cell_count)
                return raster_visibility_error(error, "Viewport visibility contains an invalid reference path.");
            const int64_t next = visibility.child_node(node, id);
            if (next >= 0) {
                node = next;
            } else {
                if (visibility.path_nodes.size() > raster_max_path_ids)
                    return raster_visibility_error(error, "Viewport visibility contains too many reference path IDs.");
                // Adding a node may move the others, so the parent is reached by index again
                // afterwards, not through a reference held across the growth.
                visibility.path_nodes.emplace_back();
                const int64_t added = int64_t(visibility.path_nodes.size() - 1);
                visibility.path_nodes[size_t(node)].children.emplace(id, added);
                node = added;
            }
            cell = placement.child_cell;
        }
        // Marks the end of the path alone: the placements leading to it stay visible, and a
        // repeated path sets the same flag again.
        visibility.path_nodes[size_t(node)].hidden = true;
    }
    return true;
}

}  // namespace velt
