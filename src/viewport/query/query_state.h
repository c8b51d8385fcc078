#pragma once
// The working state of one level-of-detail query: the window and viewport, the filters, and the
// output lists the walk appends to (slot instances, proxy boxes, atlas proxies and blocks, the
// inline mesh, the density image), with the operations that append under the query's budgets.
#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "geometry/box.h"
#include "viewport/query/atlas_plan.h"
#include "viewport/query/visibility.h"
#include "viewport/scene/direct_field.h"
#include "viewport/scene/scene_cursor.h"
#include "viewport/scene/viewport_scene.h"

namespace velt {

// Limits of one query: proxy boxes, inline vertices and bytes, density work, density image side.
constexpr uint64_t viewport_max_proxy_boxes = 65536;
constexpr uint64_t viewport_inline_max_vertices = 1000000;
constexpr uint64_t viewport_inline_max_bytes = 33554432;
constexpr uint64_t viewport_density_max_work = 4194304;
constexpr uint32_t viewport_density_max_side = 256;

// What the inline mesh of one geometry record costs: three vertices per triangle and two per
// edge, 20 bytes a vertex and a 40-byte record header, each count stopping at 2^64 - 1.
struct InlineMeshCost {
    uint64_t triangle_vertices = 0, edge_vertices = 0, vertices = 0, bytes = 0;
};
inline InlineMeshCost inline_mesh_cost(const ViewportGeometry& g) {
    InlineMeshCost cost;
    cost.triangle_vertices = saturating_product(g.triangle_range.count, 3);
    cost.edge_vertices = saturating_product(g.edge_range.count, 2);
    cost.vertices = saturating_sum(cost.triangle_vertices, cost.edge_vertices);
    cost.bytes = saturating_sum(saturating_product(cost.vertices, 20), 40);
    return cost;
}

struct ViewportProxyBox {
    uint32_t source = 0;  // cell index, 0xFFFFFFFF for the aggregating box
    uint32_t flag = 0;    // 0: the cell's own geometry; 1: instances with their subtrees
    RealBox box{};        // world box, clipped to the query window
    std::array<uint8_t, 4> color{};
};

struct ViewportInlineRun {
    uint64_t layer = 0;
    uint64_t cell = 0;
    std::array<double, 4> key{};  // world box of the cell instance that emitted the run
    uint32_t triangle_vertices = 0;
    uint32_t edge_vertices = 0;
};

struct ViewportAtlasProxy {
    uint32_t cell = 0;
    uint32_t mode = 0;
    uint32_t slot = 0xFFFFFFFFu;
    uint32_t flag = 0;
    ViewportTransform transform;
};

struct ViewportAtlasBlock {
    uint32_t cell = 0;
    uint32_t mode = 0;
    uint32_t slot = 0xFFFFFFFFu;
    uint32_t flag = 0;
    uint32_t columns = 0;
    uint32_t rows = 0;
    ViewportTransform transform;  // of the first element
    std::array<double, 2> column_step{};
    std::array<double, 2> row_step{};
};

// A cell's subtree as one query sees it (boxes in the cell's own frame, user units).
struct CellSummary {
    RealBox bounds{};
    RealBox own_bounds{};
    uint64_t instance_count = 0;  // saturating
    int64_t dominant_layer = -1;
    int64_t own_layer = -1;
    bool valid = false;
    bool own_bounds_valid = false;
    bool filtered = false;
};

// (cell, reference-path node, depth): the key of the per-query memos.
struct ViewportMemoKey {
    uint64_t cell = 0;
    int64_t node = -1;
    uint64_t depth = 0;
    bool operator==(const ViewportMemoKey&) const = default;
};

struct ViewportMemoKeyHash {
    size_t operator()(const ViewportMemoKey& key) const {
        uint64_t h = key.cell * 0x9E3779B97F4A7C15ull;
        h ^= uint64_t(key.node) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
        h ^= key.depth + 0x94D049BB133111EBull + (h << 6) + (h >> 2);
        return size_t(h);
    }
};

class ViewportQueryState {
  public:
    ViewportQueryState(const ViewportScene& scene, const ViewportVisibility& filter, const RealBox& window,
                       uint64_t max_instances, uint64_t max_depth, double viewport_width, double viewport_height,
                       double min_cell_pixels, const std::vector<bool>& layer_mask, bool layers_hidden);
    // Leaves the vertex storage to the scene's next query.
    ~ViewportQueryState();
    // A moved state keeps the same vertex storage (the references name the vectors it owns).
    ViewportQueryState(ViewportQueryState&&) = default;
    ViewportQueryState& operator=(const ViewportQueryState&) = delete;

    const ViewportScene* scene;
    std::unique_ptr<ViewportVertexBuffers> vertex_buffers;
    std::unique_ptr<ViewportAtlasPlan> atlas_plan;
    const ViewportVisibility* filter;
    RealBox query_box{};
    uint64_t max_instances = 0;
    uint64_t max_depth = 0;
    double scale_x = 0.0, scale_y = 0.0;
    double min_cell_pixels = 0.0;
    bool layers_hidden = false;
    std::vector<bool> layer_mask;
    std::vector<int64_t> dominant_layer_memo;  // -2: not computed
    std::vector<std::vector<ViewportTransform>> slot_instances;
    std::vector<std::array<double, 2>> slot_centers;
    std::vector<ViewportProxyBox> proxy_boxes;
    std::vector<ViewportAtlasProxy> atlas_proxies;
    std::vector<ViewportAtlasBlock> atlas_blocks;
    // x, y pairs relative to the origin, in storage a finished query on the scene left.
    std::vector<float>& triangle_vertices;
    std::vector<float>& edge_vertices;
    std::vector<ViewportInlineRun> inline_runs;
    std::vector<float> placed_vertices;  // scratch of add_inline_mesh: one geometry's vertices, placed
    // Scratch of add_inline_mesh: one geometry's vertices, triangles and edges read as runs.
    std::vector<RealVec2> read_vertices;
    std::vector<std::array<uint64_t, 3>> read_triangles;
    std::vector<std::array<uint64_t, 2>> read_edges;
    // Reads the records, grid nodes and meshes of the walk (in place for a file-backed scene).
    SceneCursor cursor;
    std::vector<uint8_t> candidate_seen;  // scratch of window_candidates: all zero between calls
    std::vector<double> fill_memo;  // -1: not computed
    std::unordered_map<ViewportMemoKey, CellSummary, ViewportMemoKeyHash> summary_memo;
    uint64_t slot_instance_count = 0;
    uint64_t instance_tally = 0;
    uint64_t inline_vertex_count = 0;
    uint64_t inline_byte_estimate = 0;
    double origin_x = 0.0, origin_y = 0.0;
    double viewport_width = 0.0, viewport_height = 0.0;
    std::vector<uint8_t> density_image;
    const ViewportDirectField* direct_field = nullptr;
    uint32_t density_width = 0, density_height = 0;
    uint64_t density_work = 0;
    bool density_used = false;
    bool direct_field_used = false;
    bool inline_overflow = false;
    bool strict = false;
    bool stop = false;
    int64_t aggregate_proxy = -1;

    void add_proxy_box(uint32_t source, int64_t layer, uint8_t flag, double x0, double y0, double x1, double y1);
    // The mesh of geometry record `index` (read as `geometry`), placed by `transform`.
    bool add_inline_mesh(uint64_t index, const ViewportGeometry& geometry, const ViewportTransform& transform,
                         const std::array<double, 4>& key);
    bool ensure_density_image();
    void blend_pixel(uint32_t column, uint32_t row, const std::array<uint8_t, 4>& color, double opacity);
    bool paint_density_boxes(uint64_t cell, const std::vector<RealBox>& boxes);
    bool paint_density_lattice(uint64_t cell, const ViewportPlacement& placement, const ViewportTransform& linear,
                               const ViewportTransform& parent, const RealBox& child_box, uint32_t column_first,
                               uint32_t column_last, uint32_t row_first, uint32_t row_last);
    double fill_fraction(uint64_t cell);
    // Records the (layer, geometry) pair of one flat-cell candidate within the inline budgets;
    // false when refused.
    bool collect_inline_candidate(uint64_t geometry, const RealBox& window, uint64_t& vertices, uint64_t& bytes,
                                  std::vector<std::pair<uint64_t, uint64_t>>& out);
    // The meshes of a cell's geometries that meet `window` on visible layers; false when refused.
    bool inline_cell_geometry(uint64_t cell, const ViewportTransform& transform, const RealBox& window,
                              const std::array<double, 4>& key);
    // The geometries of a cell that can meet `window` (local frame), through its grid, each once.
    std::vector<uint64_t> window_candidates(uint64_t cell, const RealBox& window);
    // The level-of-detail walk from one cell instance.
    void walk(uint64_t cell, int64_t node, const ViewportTransform& transform, uint64_t depth);
    // The summary of a cell's subtree under reference-path node `node` (-1: none) at `depth`.
    CellSummary cell_summary(uint64_t cell, int64_t node, uint64_t depth);
};

// Section 2 of the query packet (slots, their instances, proxy boxes); false with the message in
// `error` when a count does not fit its field.
bool write_query_result(const ViewportQueryState& state, std::vector<uint8_t>& out, ErrorHandler& error);

// Sum over k < n of max(0, x - start - k step), in binary128.
__float128 ramp_sum(uint64_t n, __float128 x, __float128 start, __float128 step);

}  // namespace velt
