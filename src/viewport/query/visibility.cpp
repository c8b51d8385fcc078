/*
 * Checks the hidden cells and hidden reference paths of a request against the scene and turns them
 * into lookup structures. parse_visibility fills one bit per hidden cell and merges the paths into
 * a tree of placement IDs stored in path_nodes. If a cell is hidden, mark_cells_above_hidden then
 * walks the hierarchy and passes the hidden bit up from children to parents. Layer hiding is
 * separate: layer_mask compares layer and datatype pairs with the scene's layers.
 */
#include "viewport/query/visibility.h"

#include <algorithm>

namespace velt {

namespace {

// Keeps an error that is already reported instead of adding a second one, and returns false so
// that callers can return the call itself.
bool visibility_error(ErrorHandler& error, const char* message) {
    if (error.level < ErrorHandler::Error) error.error(message);
    return false;
}

// Sets the bit of every cell that reaches a hidden cell through placements with instances, by
// an explicit depth-first walk (a deep hierarchy must not exhaust the call stack).
bool mark_cells_above_hidden(const ViewportScene& scene, ViewportVisibility& visibility, ErrorHandler& error) {
    // A cell's bit is final once its state is done, because its children finish first. For cells 0
    // > 1 > 2 with 2 hidden, finishing 2 sets the bit of 1, and finishing 1 sets the bit of 0.
    // cells_above_hidden must already have one entry per cell.
    const uint64_t cell_count = scene.cells.size();
    enum : uint8_t { unvisited = 0, in_progress = 1, done = 2 };
    std::vector<uint8_t> state(cell_count, unvisited);
    struct Frame {
        uint64_t cell;
        uint64_t next;
    };
    std::vector<Frame> stack;
    auto enter = [&](uint64_t cell) {
        state[cell] = in_progress;
        // A hidden cell starts with its own bit set, so it counts as above itself.
        visibility.cells_above_hidden[cell] = bool(visibility.hidden_cells[cell]);
        stack.push_back({cell, 0});
    };
    // Starting from every cell also covers those the top cell does not reach.
    for (uint64_t start = 0; start < cell_count; ++start) {
        if (state[start] != unvisited) continue;
        enter(start);
        while (!stack.empty()) {
            Frame& frame = stack.back();
            const ViewportRange range = scene.cells[frame.cell].placement_range;
            if (frame.next >= range.count) {
                // The ID is copied because popping the stack ends the life of frame.
                const uint64_t cell = frame.cell;
                state[cell] = done;
                stack.pop_back();
                if (!stack.empty() && visibility.cells_above_hidden[cell])
                    visibility.cells_above_hidden[stack.back().cell] = true;
                continue;
            }
            const ViewportPlacement placement = scene.placement(range.first + frame.next);
            // Advancing comes before enter, whose push may invalidate frame.
            ++frame.next;
            if (!scene.sidecar_valid() || placement.child_cell >= cell_count)
                return visibility_error(error, "Viewport visibility cannot inspect the scene hierarchy.");
            // Placements without instances carry no bit upwards and cannot form a cycle that is
            // rejected.
            if (placement_instances(placement) == 0) continue;
            const uint64_t child = placement.child_cell;
            if (state[child] == in_progress)
                return visibility_error(error, "Viewport visibility cannot traverse a cyclic hierarchy.");
            // A shared child is not walked again; its final bit is merged into this parent.
            if (state[child] == done) {
                if (visibility.cells_above_hidden[child]) visibility.cells_above_hidden[frame.cell] = true;
                continue;
            }
            enter(child);
        }
    }
    return true;
}

}  // namespace

// Node 0 is the root of the path tree and is used without being created here, so path_nodes must
// already hold it. On false, visibility may be partly filled.
bool parse_visibility(const ViewportScene& scene, const ViewportFilters& filters, ViewportVisibility& visibility,
                      ErrorHandler& error) {
    if (filters.hidden_cells.size() > viewport_max_hidden_cells ||
        filters.hidden_references.size() > viewport_max_hidden_paths)
        return visibility_error(error, "Viewport visibility contains too many filters.");
    visibility.active = !filters.hidden_cells.empty() || !filters.hidden_references.empty();

    const uint64_t cell_count = scene.cells.size();
    visibility.hidden_cells.assign(cell_count, false);
    for (uint64_t cell : filters.hidden_cells) {
        if (cell >= cell_count) return visibility_error(error, "Viewport visibility contains an invalid cell ID.");
        visibility.hidden_cells[cell] = true;
    }

    uint64_t total_ids = 0;
    for (const std::vector<uint64_t>& path : filters.hidden_references) {
        if (path.empty()) return visibility_error(error, "Viewport visibility contains an empty reference path.");
        // total_ids never exceeds the limit, so the subtraction cannot wrap.
        if (path.size() > viewport_max_path_ids || path.size() > viewport_max_total_path_ids - total_ids)
            return visibility_error(error, "Viewport visibility contains too many reference path IDs.");
        total_ids += path.size();
        // Each path starts at the top cell, and each ID must be a placement of the cell the
        // previous ID led to.
        uint64_t cell = scene.top_cell;
        uint64_t node = 0;
        for (uint64_t id : path) {
            if (cell >= cell_count)
                return visibility_error(error, "Viewport visibility contains an invalid reference path.");
            const ViewportRange range = scene.cells[cell].placement_range;
            if (id < range.first || id - range.first >= range.count)
                return visibility_error(error, "Viewport visibility contains an invalid reference path.");
            const ViewportPlacement placement = scene.placement(id);
            if (!scene.sidecar_valid() || placement.child_cell >= cell_count)
                return visibility_error(error, "Viewport visibility contains an invalid reference path.");
            // Paths share the nodes of a common prefix: {4, 9} and {4, 12} add three nodes, not
            // four.
            const auto found = visibility.path_nodes[node].children.find(id);
            if (found != visibility.path_nodes[node].children.end()) {
                node = uint64_t(found->second);
            } else {
                if (visibility.path_nodes.size() > viewport_max_path_nodes)
                    return visibility_error(error, "Viewport visibility contains too many reference path IDs.");
                visibility.path_nodes.emplace_back();
                // Nodes are linked by index because emplace_back may move the vector's elements.
                const uint64_t added = visibility.path_nodes.size() - 1;
                visibility.path_nodes[node].children.emplace(id, int64_t(added));
                node = added;
            }
            cell = placement.child_cell;
        }
        // Only the last node is marked, so a path hides neither its prefixes nor their other
        // branches.
        visibility.path_nodes[node].hidden = 1;
    }

    visibility.cells_above_hidden.assign(cell_count, false);
    // Without hidden cells the bits stay false and the walk is skipped, so a cyclic hierarchy is
    // rejected only when a cell is hidden.
    if (std::find(visibility.hidden_cells.begin(), visibility.hidden_cells.end(), true) !=
        visibility.hidden_cells.end())
        return mark_cells_above_hidden(scene, visibility, error);
    return true;
}

// The mask runs parallel to layers, with true meaning hidden. Both numbers must match: hiding (3,
// 0) leaves (3, 1) visible, and pairs the scene lacks have no effect.
std::vector<bool> ViewportScene::layer_mask(const std::vector<std::pair<uint32_t, uint32_t>>& hidden) const {
    std::vector<bool> mask(layers.size(), false);
    for (uint64_t i = 0; i < layers.size(); ++i)
        for (const auto& [layer, datatype] : hidden)
            if (layers[i].layer == layer && layers[i].datatype == datatype) {
                mask[i] = true;
                break;
            }
    return mask;
}

}  // namespace velt
