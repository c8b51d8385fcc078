#pragma once
// Visibility filters shared by pick, query and raster: hidden cells (with everything below them),
// hidden references (one placement reached along a path of placements from the top cell) and
// hidden layers. The filters are checked against the scene once per request and turned into bit
// sets and a tree of reference paths that the walks consult in constant time per step.
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error_handler.h"
#include "viewport/scene/viewport_scene.h"

namespace velt {

// Filter lists as the Python type delivers them.
struct ViewportFilters {
    std::vector<uint64_t> hidden_cells;
    std::vector<std::vector<uint64_t>> hidden_references;  // each path starts at a top-cell placement
};

// A node of the reference-path tree: the placements followed from here and whether the placement
// that leads to this node is hidden.
struct ViewportPathNode {
    std::unordered_map<uint64_t, int64_t> children;
    uint8_t hidden = 0;
};

struct ViewportVisibility {
    std::vector<bool> hidden_cells;
    std::vector<bool> cells_above_hidden;
    std::vector<ViewportPathNode> path_nodes = std::vector<ViewportPathNode>(1);  // node 0: the top cell
    bool active = false;
};

// Limits of the filters: hidden cells, reference paths, IDs per path, IDs in all and tree nodes.
constexpr uint64_t viewport_max_hidden_cells = 1024;
constexpr uint64_t viewport_max_hidden_paths = 1024;
constexpr uint64_t viewport_max_path_ids = 1024;
constexpr uint64_t viewport_max_total_path_ids = 65536;
constexpr uint64_t viewport_max_path_nodes = 65536;

// Checks the filters against the scene and fills `visibility` (created with its one root node);
// false with the message in `error`.
bool parse_visibility(const ViewportScene& scene, const ViewportFilters& filters, ViewportVisibility& visibility,
                      ErrorHandler& error);

// The tree node that a placement leads to from `node`: -1 off every hidden path; `hidden` tells
// whether that placement is hidden along this occurrence.
inline int64_t follow_path_node(const ViewportVisibility& visibility, int64_t node, uint64_t placement,
                                bool& hidden) {
    hidden = false;
    if (node < 0 || uint64_t(node) >= visibility.path_nodes.size()) return -1;
    const auto& children = visibility.path_nodes[uint64_t(node)].children;
    const auto found = children.find(placement);
    if (found == children.end()) return -1;
    hidden = visibility.path_nodes[uint64_t(found->second)].hidden != 0;
    return found->second;
}

// Whether bit `index` of a mask is set (an index beyond the mask is clear).
inline bool mask_bit(const std::vector<bool>& mask, uint64_t index) { return index < mask.size() && mask[index]; }

}  // namespace velt
