#pragma once
// The placement hierarchy of a scene as nested records, page by page, optionally with the world
// boxes of every occurrence; and the world boxes of every occurrence of one cell. Both cap their
// output so that a deep or wide hierarchy cannot produce unbounded results.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "viewport/scene/viewport_scene.h"

namespace velt {

// Transforms per occurrence list, nodes per tree call, references per node without a depth limit,
// the depth at which an unlimited tree stops, boxes per tree call and the deepest depth limit.
constexpr uint64_t viewport_tree_max_transforms = 2000;
constexpr uint64_t viewport_tree_max_nodes = 20000;
constexpr uint64_t viewport_tree_max_references = 6000;
constexpr uint64_t viewport_tree_unlimited_depth = 11;
constexpr uint64_t viewport_tree_max_boxes = 200000;
constexpr uint64_t viewport_tree_depth_limit = 12;

// The occurrence transforms of a placement's elements under a parent list (at most 2,000).
struct ViewportTransformList {
    std::vector<ViewportTransform> transforms;
    bool truncated = false;
};

ViewportTransformList compose_placement_list(const ViewportScene& scene, const ViewportPlacement& placement,
                                             const std::vector<ViewportTransform>& parent);
// The world boxes of a cell under the first `limit` transforms of a list (none without bounds).
std::vector<RealBox> cell_boxes_under(const ViewportCell& cell, const std::vector<ViewportTransform>& list,
                                      uint64_t limit = UINT64_MAX);

struct ViewportTreeReference;

// A node of the tree: a cell, or a placeholder for references not listed.
struct ViewportTreeNode {
    uint64_t cell = 0;
    bool placeholder = false;
    uint64_t hidden = 0;  // references a placeholder stands for
    uint64_t offset = 0;  // reference index at which a placeholder's listing would continue
    bool shared = false;
    std::vector<RealBox> bboxes;
    bool bboxes_truncated = false;
    std::vector<ViewportTreeReference> references;
    bool truncated = false;
};

struct ViewportTreeReference {
    ViewportTreeNode child;
    uint64_t placement_id = 0;
    uint64_t reference_index = 0;
    uint32_t columns = 0;
    uint32_t rows = 0;
};

struct ViewportTreeOptions {
    bool by_reference = false;
    std::vector<uint64_t> path;
    uint64_t max_nodes = viewport_tree_max_nodes;  // 1 .. 20,000
    uint64_t offset = 0;
    uint64_t max_depth = 0;  // 0: no limit
};

// The tree from the top cell or the end of `options.path`. False with `argument_error` set for a
// path or offset that does not fit the scene, or with the scene failure in `error`.
bool build_viewport_tree(const ViewportScene& scene, const ViewportTreeOptions& options, ViewportTreeNode& root,
                         std::string& argument_error, ErrorHandler& error);

// The world boxes of every occurrence of `cell` below the top cell (at most 2,000); false with the
// scene failure in `error`.
bool viewport_cell_bboxes(const ViewportScene& scene, uint64_t cell, std::vector<RealBox>& boxes, ErrorHandler& error);

}  // namespace velt
