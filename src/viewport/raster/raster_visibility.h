#pragma once
// The hidden cells and hidden reference paths of a raster request, checked against the scene:
// one bit per hidden cell and the tree of reference paths from the top cell, whose nodes map a
// placement index to the node below it and mark the last node of every path hidden.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error_handler.h"
#include "viewport/scene/viewport_scene.h"

namespace velt {

struct RasterPathNode {
    std::unordered_map<uint64_t, int64_t> children;
    bool hidden = false;
};

struct RasterVisibility {
    std::vector<uint8_t> hidden_cells;  // one entry per cell
    std::vector<RasterPathNode> path_nodes{RasterPathNode{}};  // node 0 stands for the top cell
    bool active = false;  // some hidden cell or reference path was given

    bool cell_hidden(uint64_t cell) const { return cell < hidden_cells.size() && hidden_cells[cell] != 0; }
    // The node below `node` along placement `placement`: -1 when none.
    int64_t child_node(int64_t node, uint64_t placement) const;
};

// Checks the filters against the scene and fills `visibility`; false with the message reported.
bool parse_raster_visibility(const ViewportScene& scene, const std::vector<uint64_t>& hidden_cells,
                             const std::vector<std::vector<uint64_t>>& hidden_references,
                             RasterVisibility& visibility, ErrorHandler& error);

}  // namespace velt
