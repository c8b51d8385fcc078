#pragma once
// The viewport scene: an immutable snapshot of a layout hierarchy made for drawing. Cells,
// geometry records (outline, triangle mesh and outline edges), placements with repetitions,
// labels, ports, connections, layers and a spatial grid per cell. Built once, then only read,
// often from several threads at once; every reader goes through the accessors, which never throw
// and answer a bad index with a fixed failure value.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/checked_math.h"
#include "base/error_handler.h"
#include "geometry/vector.h"

namespace velt {

class Component;
class Technology;
struct ViewportDirectField;
struct DirectFieldLayout;
struct ViewportRasterRequest;
struct ViewportFilters;
struct ViewportPickResult;
struct ViewportLayerCoverage;
class ViewportPacketWriter;

// A run of records: the first index and the number of records.
struct ViewportRange {
    uint64_t first = 0;
    uint64_t count = 0;
};

// A box in database units.
using ViewportBox = IntBox;

// The four coordinates in the order records store them: x0, y0, x1, y1.
inline std::array<int64_t, 4> box_coordinates(const ViewportBox& box) {
    return {box.min[0], box.min[1], box.max[0], box.max[1]};
}
inline ViewportBox box_of_coordinates(const std::array<int64_t, 4>& c) { return {{c[0], c[1]}, {c[2], c[3]}}; }

struct ViewportCell {
    std::string name;
    ViewportBox bounds{};  // with all placements expanded
    bool bounds_valid = false;
    int64_t geometry_slot = -1;
    ViewportRange geometry_range;
    ViewportRange placement_range;
    ViewportRange label_range;
    ViewportRange port_range;
    ViewportRange connection_range;
    uint64_t effective_geometry_count = 0;
    uint64_t effective_instance_count = 0;
};

// Kinds of shape a geometry record came from.
enum ViewportSourceType : uint32_t {
    ViewportRectangleSource = 0,
    ViewportCircleSource = 1,
    ViewportPolygonSource = 2,
    ViewportPathSource = 3,
};

struct ViewportGeometry {
    uint64_t cell = 0;
    uint64_t layer = 0;
    uint32_t source_type = ViewportPolygonSource;
    ViewportBox bounds{};
    ViewportRange coordinate_range;
    ViewportRange ring_range;
    ViewportRange mesh_vertex_range;
    ViewportRange triangle_range;
    ViewportRange edge_range;
    uint64_t reserved = 0;  // byte offset of the source element in a layout file
    uint64_t rectangle_code = 0;
    bool implicit_rectangle = false;
};

struct ViewportPlacement {
    uint64_t parent_cell = 0;
    uint64_t child_cell = 0;
    IntVec2 origin{};
    double rotation = 0.0;  // degrees, counter-clockwise
    double scaling = 1.0;
    bool x_reflection = false;
    uint32_t columns = 1;
    uint32_t rows = 1;
    IntVec2 spacing{};
    uint8_t repetition_kind = 0;  // 0 regular lattice, 1 explicit offset list
    RealVec2 lattice_origin{};
    RealVec2 column_step{};
    RealVec2 row_step{};
    uint64_t offsets_first = 0;
    uint64_t offsets_count = 0;
    uint64_t reserved = 0;
};

struct ViewportLabel {
    uint64_t cell = 0;
    uint64_t layer = 0;
    std::string text;
    IntVec2 origin{};
    double rotation = 0.0;
    double scaling = 1.0;
    uint32_t anchor = 0;
    bool x_reflection = false;
    uint64_t reserved = 0;
};

// Port kinds of a scene.
enum ViewportPortKind : uint32_t { ViewportPlanarPort = 0, ViewportGaussianPort = 1, ViewportFiberPort = 2 };

struct ViewportPort {
    uint64_t cell = 0;
    std::string name;
    uint32_t kind = ViewportPlanarPort;
    std::array<int64_t, 3> center{};
    std::array<double, 3> input_vector{};
    int64_t bend_radius = 0;
    int64_t width = 0;
    bool electrical = false;
    bool extended = false;
    bool inverted = false;
};

struct ViewportConnection {
    uint64_t cell = 0;
    uint64_t definition_id = 0;
    std::array<std::string, 2> endpoint_names;
    std::array<double, 4> centers{};  // x0, y0, x1, y1 in database units
    std::array<double, 4> normals{};
};

struct ViewportLayer {
    uint32_t layer = 0;
    uint32_t datatype = 0;
    std::string name;
    std::string description;
    std::array<uint8_t, 4> color{};  // red, green, blue, alpha
    uint32_t pattern = 0;
};

struct ViewportCellGrid {
    uint32_t columns = 0;
    uint32_t rows = 0;
    uint64_t bucket_first = 0;
    uint64_t bucket_count = 0;
    uint64_t node_first = 0;
    uint64_t node_count = 0;
    int64_t overflow_head = -1;
};

// A node of a grid list: a geometry index and the next node (-1 ends the list).
struct ViewportGridNode {
    uint64_t geometry = 0;
    int64_t next = -1;
};

class ViewportSidecarMapping;

// One 144-byte record of a sidecar's chunk table, as the writer makes it and the reader reads it:
// a chunk of a bulk table, at most 4 MiB of entries, with their digest and the running totals
// before and after them.
struct SidecarChunkRecord {
    uint32_t section = 0;
    uint32_t table = 0;
    uint64_t byte_offset = 0;
    uint64_t byte_length = 0;
    uint64_t first_entry = 0;
    uint64_t entry_count = 0;
    std::array<uint64_t, 6> begin{};
    std::array<uint64_t, 6> end{};
    uint64_t digest = 0;
};

// A chunk of a file-backed scene: its record and where it lies. `state` is 0 unchecked, 1 being
// checked, 2 valid and 3 invalid, and only moves forward.
struct ViewportSidecarChunk : SidecarChunkRecord {
    const uint8_t* data = nullptr;  // the chunk's first byte in the mapping
    std::atomic<uint8_t> state{0};
    // What the background checks worked out before any request touched the chunk (the
    // `ViewportEarlyCheck` values); the request that touches it first takes its verdict from here.
    std::atomic<uint8_t> early{0};
};

// Values of a chunk's `early` byte: nothing worked out yet, being worked out, the digest matches
// (the entries are still to check), or the whole check done and its verdict.
enum ViewportEarlyCheck : uint8_t { EarlyNone = 0, EarlyWorking = 1, EarlyDigestMatches = 2, EarlySound = 3, EarlyDamaged = 4 };

// Lazy validation state of a file-backed scene; its first byte is the scene-wide failure flag.
struct ViewportSceneValidation {
    std::atomic<uint8_t> failed{0};
    // Every chunk in chunk-table order, and per section (number - 1) the positions of its chunks
    // in ascending first entry.
    std::vector<ViewportSidecarChunk> chunks;
    std::array<std::vector<uint64_t>, 16> section_chunks;
    // Per section, the entry count of every chunk but the last when the section has one table and
    // they all hold that many (0 otherwise): the chunk of an entry is then found by a division.
    std::array<uint64_t, 16> chunk_stride{};
    // The same for the grid list nodes (table 2 of the grid section): the entry count of every node
    // chunk but the last when they all hold that many (0 otherwise), and the position of the first
    // node chunk in the section's list.
    uint64_t node_chunk_stride = 0;
    uint64_t node_chunk_base = 0;
    // The background checks that hash chunks ahead of the requests: started once, by the first
    // request that finds one of the process's background threads free, stopped (their threads
    // joined) when the scene goes.
    std::atomic<uint8_t> early_checks_started{0};
    // How many forks had happened when they started: a forked child has none of the threads, and
    // a chunk one of them was working on is worked on again by the request that touches it.
    std::atomic<uint64_t> early_checks_forks{0};
    std::shared_ptr<void> early_checks;
};

// Grid shape of a cell: columns and rows.
struct ViewportGridSize {
    uint32_t columns = 0;
    uint32_t rows = 0;
};

// Buckets of a cell grid at most, and geometry records per bucket aimed at.
constexpr uint64_t viewport_grid_max_buckets = 131072;
constexpr uint64_t viewport_grid_records_per_bucket = 64;

// Shape of the grid of a cell with `count` (> 0) geometry records and bounds `box`, computed in
// binary128: every builder of cell grids (in memory and in the sidecar) uses this one rule.
ViewportGridSize viewport_grid_size(uint64_t count, const ViewportBox& box);
// The first and last bucket column (or row) that the interval [v0, v1] covers on an axis of
// `cells` buckets over [low, high], in binary128.
std::pair<uint32_t, uint32_t> viewport_grid_span(int64_t v0, int64_t v1, int64_t low, int64_t high, uint32_t cells);

// Whether a packed implicit-rectangle code describes one walk around a rectangle, two triangles
// split along a diagonal and four edges on the four sides.
bool valid_rectangle_code(uint64_t code);
// The entries an implicit rectangle derives from its bounds and rectangle code, `local` the entry's
// index in the record's range (below 4 for vertices and edges, 2 for triangles).
RealVec2 implicit_mesh_vertex(const ViewportGeometry& g, uint64_t local);
std::array<uint64_t, 3> implicit_triangle(const ViewportGeometry& g, uint64_t local);
std::array<uint64_t, 2> implicit_edge(const ViewportGeometry& g, uint64_t local);

// Geometry slot budget of the viewer, and the limits of one slotted cell.
constexpr uint64_t viewport_slot_budget = 25165808;
constexpr uint64_t viewport_slot_max_records = 4096;
constexpr uint64_t viewport_slot_max_triangles = 139810;
constexpr uint64_t viewport_slot_max_mesh_bytes = 8388608;

// x' = m00 x + m01 y + tx, y' = m10 x + m11 y + ty (user units).
struct ViewportTransform {
    double m00 = 1.0;
    double m01 = 0.0;
    double m10 = 0.0;
    double m11 = 1.0;
    double tx = 0.0;
    double ty = 0.0;
    bool operator==(const ViewportTransform&) const = default;
};

// Walk context of `visible_instance_boxes` and `visible_instance_transforms` (user units).
struct ViewportInstanceWalk {
    RealBox child_bounds;  // the child's local bounds
    RealBox window;        // the window in the parent frame
    RealBox box;           // the box to transform
    ViewportTransform parent;
    std::vector<RealBox>* boxes = nullptr;
    std::vector<ViewportTransform>* transforms = nullptr;
};

// One spare object handed from a finished request to the next without a lock: `take` empties the
// slot (a new object when it was empty), `give` fills an empty one and frees the object when
// another request filled it first.
template <class T>
class ViewportSpareSlot {
  public:
    ViewportSpareSlot() = default;
    ViewportSpareSlot(const ViewportSpareSlot&) = delete;
    ViewportSpareSlot& operator=(const ViewportSpareSlot&) = delete;
    ~ViewportSpareSlot() { delete slot_.load(std::memory_order_acquire); }

    std::unique_ptr<T> take() {
        std::unique_ptr<T> spare(slot_.exchange(nullptr, std::memory_order_acq_rel));
        return spare ? std::move(spare) : std::make_unique<T>();
    }
    void give(std::unique_ptr<T> spare) {
        T* expected = nullptr;
        if (slot_.compare_exchange_strong(expected, spare.get(), std::memory_order_acq_rel)) spare.release();
    }

  private:
    std::atomic<T*> slot_{nullptr};
};

// The placed vertices of a query's inline meshes (x, y pairs relative to the origin). A full view
// holds megabytes of them: a finished query leaves its storage to the next one on the scene, so
// that it is not fresh memory, faulted in and zeroed, on every call.
struct ViewportVertexBuffers {
    std::vector<float> triangle_vertices;
    std::vector<float> edge_vertices;
};

// Marks a request (query, pick, raster, assets, tree) running in the process for as long as it
// lives. The background checks of file-backed scenes only bring work forward: while requests run,
// or follow one another closely, they wait between chunks, so that they take neither a core nor
// memory bandwidth from them; but they work beside requests that find chunks unchecked.
class ViewportRequestScope {
  public:
    ViewportRequestScope();
    ~ViewportRequestScope();
    ViewportRequestScope(const ViewportRequestScope&) = delete;
    ViewportRequestScope& operator=(const ViewportRequestScope&) = delete;
    // Whether any request of the process is running.
    static bool any_running();
    // How many requests of the process have started.
    static uint64_t started();
    // Counts a chunk that a request claimed to check itself, and how many were claimed so far.
    static void count_claimed_chunk();
    static uint64_t claimed_chunks();
};

class ViewportScene {
  public:
    uint64_t top_cell = 0;
    uint64_t instance_count = 0;
    uint64_t hierarchy_depth = 0;
    bool file_backed = false;
    bool cache_hit = false;
    std::string sidecar_path;
    std::shared_ptr<ViewportSidecarMapping> sidecar;
    std::shared_ptr<ViewportSceneValidation> validation;
    std::string direct_field_path;
    bool direct_field_cache_hit = false;
    std::shared_ptr<ViewportDirectField> direct_field;
    std::vector<ViewportCell> cells;
    std::vector<ViewportLayer> layers;
    std::vector<ViewportGeometry> geometry_records;
    std::vector<ViewportPlacement> placement_records;
    std::vector<IntVec2> repetition_offsets;
    std::vector<ViewportLabel> labels;
    std::vector<ViewportPort> ports;
    std::vector<ViewportConnection> connections;
    std::vector<IntVec2> coordinates;
    std::vector<uint64_t> ring_ends;  // absolute: one past the last coordinate of each ring
    std::vector<RealVec2> mesh_vertices;
    std::vector<std::array<uint64_t, 3>> triangles;
    std::vector<std::array<uint64_t, 2>> edges;
    std::vector<ViewportCellGrid> cell_grids;
    std::vector<int64_t> grid_bucket_heads;
    std::vector<ViewportGridNode> grid_nodes;
    std::vector<std::vector<uint64_t>> cell_layers;
    std::vector<ViewportBox> cell_boxes;
    std::vector<uint8_t> cell_box_flags;
    std::vector<uint64_t> cell_triangle_counts;
    std::vector<uint64_t> cell_edge_counts;
    std::vector<uint64_t> cell_layer_runs;
    std::vector<uint64_t> cell_ranks;

    // Bulk data of a file-backed scene, in place in the sidecar mapping; a kind is read from the
    // mapping exactly when its pointer is set (never in a scene built in memory).
    const uint8_t* mapped_geometry = nullptr;
    const uint8_t* mapped_coordinates = nullptr;
    const uint8_t* mapped_ring_ends = nullptr;
    const uint8_t* mapped_mesh_vertices = nullptr;
    const uint8_t* mapped_triangles = nullptr;
    const uint8_t* mapped_edges = nullptr;
    const uint8_t* mapped_grid_bucket_heads = nullptr;
    const uint8_t* mapped_grid_nodes = nullptr;
    const uint8_t* mapped_placements = nullptr;
    const uint8_t* mapped_repetition_offsets = nullptr;
    uint64_t mapped_geometry_count = 0;
    // Entries physically stored; implicit rectangles store none of theirs.
    uint64_t stored_coordinate_count = 0;
    uint64_t stored_ring_end_count = 0;
    uint64_t stored_mesh_vertex_count = 0;
    uint64_t stored_triangle_count = 0;
    uint64_t stored_edge_count = 0;
    // Logical counts of a file-backed scene: stored entries plus those implicit rectangles stand for.
    uint64_t logical_coordinate_count = 0;
    uint64_t logical_ring_end_count = 0;
    uint64_t logical_mesh_vertex_count = 0;
    uint64_t logical_triangle_count = 0;
    uint64_t logical_edge_count = 0;
    uint64_t mapped_grid_bucket_count = 0;
    uint64_t mapped_grid_node_count = 0;
    uint64_t mapped_placement_count = 0;
    uint64_t mapped_repetition_offset_count = 0;

    // Tells scenes apart for the memos of the mapped accessors (never reused within a process).
    const uint64_t identity;
    // The vertex storage the last finished query left (at most one set).
    mutable ViewportSpareSlot<ViewportVertexBuffers> spare_vertex_buffers;

    ViewportScene();
    ViewportScene(const ViewportScene&) = delete;
    ViewportScene& operator=(const ViewportScene&) = delete;
    ~ViewportScene();

    // Failure flag.
    void mark_failed() const;
    bool check_sidecar(ErrorHandler& error) const;
    // A file-backed scene that failed removes its sidecar and direct-field file from the cache
    // while they are still the files it mapped, so that the next open rebuilds them.
    void remove_damaged_cache_files() const;
    bool sidecar_valid() const;
    // Whether the files a file-backed scene maps still hold every mapped byte; a shrunk file marks
    // the scene failed with "Viewport sidecar file was truncated while in use." in `error`. Every
    // request asks this before it reads the mapping.
    bool check_files(ErrorHandler& error) const;

    // Counts.
    uint64_t geometry_count() const { return mapped_geometry ? mapped_geometry_count : geometry_records.size(); }
    uint64_t placement_count() const { return mapped_placements ? mapped_placement_count : placement_records.size(); }
    uint64_t repetition_offset_count() const {
        return mapped_repetition_offsets ? mapped_repetition_offset_count : repetition_offsets.size();
    }
    uint64_t coordinate_count() const { return mapped_coordinates ? logical_coordinate_count : coordinates.size(); }
    uint64_t ring_end_count() const { return mapped_ring_ends ? logical_ring_end_count : ring_ends.size(); }
    uint64_t mesh_vertex_count() const {
        return mapped_mesh_vertices ? logical_mesh_vertex_count : mesh_vertices.size();
    }
    uint64_t triangle_count() const { return mapped_triangles ? logical_triangle_count : triangles.size(); }
    uint64_t edge_count() const { return mapped_edges ? logical_edge_count : edges.size(); }

    // Element accessors: the element, or the failure value for an index out of range.
    ViewportGeometry geometry(uint64_t index) const;
    // Asks the processor to fetch mapped geometry record `index` ahead of its read (a walk that
    // knows the next records it reads overlaps their cache misses); nothing for other scenes.
    void prefetch_geometry(uint64_t index) const;
    // The same for the mapped grid list nodes `first` to `first + count - 1`.
    void prefetch_grid_nodes(uint64_t first, uint64_t count) const;
    ViewportPlacement placement(uint64_t index) const;
    IntVec2 coordinate(uint64_t index) const;
    uint64_t ring_end(uint64_t index) const;
    RealVec2 mesh_vertex(uint64_t index) const;
    std::array<uint64_t, 3> triangle(uint64_t index) const;
    std::array<uint64_t, 2> edge(uint64_t index) const;
    // Entries `first` to `first + count - 1` of one kind into `out`, read as one run when they are
    // one record's stored entries (or a run of an in-memory table); false, with nothing marked,
    // when they are not, and the caller reads them one by one instead.
    bool mesh_vertex_run(uint64_t first, uint64_t count, RealVec2* out) const;
    bool triangle_run(uint64_t first, uint64_t count, std::array<uint64_t, 3>* out) const;
    bool edge_run(uint64_t first, uint64_t count, std::array<uint64_t, 2>* out) const;
    IntVec2 repetition_offset(uint64_t index) const;
    ViewportCellGrid cell_grid(uint64_t cell) const;
    int64_t grid_bucket_head(uint64_t bucket) const;
    ViewportGridNode grid_list_node(uint64_t node) const;

    // The geometry record whose range of element kind `kind` (0 coordinates, 1 ring ends, 2 mesh
    // vertices, 3 triangles, 4 edges) holds logical index `index`, with its index in `owner`; the
    // empty record with `owner` = geometry count (and the scene marked failed) when none does.
    ViewportGeometry owning_geometry(uint32_t kind, uint64_t index, uint64_t& owner) const;
    // The owner of stored (not logical) entry `index` of ring ends, triangles or edges of a
    // file-backed scene, with the entry's logical index in `logical`; implicit rectangles own no
    // stored entry. False (and the scene marked failed) when no record owns it.
    // `after`, when a record index, is the owner of an earlier entry: the records following it are
    // tried first.
    bool owning_geometry_stored(uint32_t kind, uint64_t index, ViewportGeometry& geometry, uint64_t& owner,
                                uint64_t& logical, uint64_t after = ~uint64_t(0)) const;
    // Narrows the record range [low, high) of that search to the geometry chunk holding the owner.
    void narrow_to_owning_chunk(uint32_t kind, uint64_t index, uint64_t& low, uint64_t& high) const;

    // Whether the chunk of a file-backed scene that holds entry `index` of table `table` (0, or 1
    // and 2 for the grid's bucket heads and nodes) of section `section` is valid; checks it on first
    // use. Always true for a scene built in memory.
    bool validate_chunk(uint32_t section, uint32_t table, uint64_t index) const;
    // Checks together the unchecked chunks holding stored entry `index_a` of section `section_a` and
    // `index_b` of `section_b` (table 0 only), two digests for about the time of one; the reads that
    // follow find them checked. Failures are recorded as `validate_chunk` records them. Only for
    // sections whose entry checks read neither of the two (mesh vertices and triangles).
    void validate_chunk_pair(uint32_t section_a, uint64_t index_a, uint32_t section_b, uint64_t index_b) const;
    // Starts, once per scene, background threads that hash the bulk chunks no request has touched
    // yet, so that a request's first touch of a chunk mostly finds its digest done. Their findings
    // stay with the chunk until a request touches it: a damaged chunk no request reads never fails
    // the scene. Nothing for a scene built in memory, without its sidecar mapping, or on one core;
    // the threads are shared by every scene of the process.
    void start_early_checks() const;
    // The chunks of mapped record `record`'s first stored triangle and first stored mesh vertex,
    // checked together before its triangles are read; nothing for other scenes and records.
    void validate_triangle_chunks(uint64_t record) const;

    // Whether the cell table is consistent: a valid top cell named `expected_top`, one grid and one
    // layer list per cell, the record ranges of the cells back to back over every record, and
    // labels and ports naming their cell.
    bool validate_cells(const std::string& expected_top) const;

    // The whole array of a kind in memory: a file-backed scene reads it once through the
    // accessors; a scene built in memory returns its vector. Not safe alongside other readers.
    const std::vector<IntVec2>& materialize_coordinates();
    const std::vector<uint64_t>& materialize_ring_ends();
    const std::vector<RealVec2>& materialize_mesh_vertices();
    const std::vector<std::array<uint64_t, 3>>& materialize_triangles();
    const std::vector<std::array<uint64_t, 2>>& materialize_edges();
    const std::vector<ViewportPlacement>& materialize_placements();

    // The integral origin of element (column, row) of a lattice, or of explicit offset `offset`;
    // false (and the scene marked failed) for an element outside the repetition or a position
    // beyond the 64-bit range.
    bool placement_instance_origin(const ViewportPlacement& placement, uint32_t column, uint32_t row, uint64_t offset,
                                   IntVec2& out) const;

    // Bounds of every cell with its placements expanded, merged into `cells[..].bounds`, and the
    // height of each cell below it; `state` (0 unvisited, 1 on the path, 2 done) and `height`
    // hold one entry per cell. False when the walk from `cell` meets a cycle or a failed origin.
    bool compute_cell_bounds(uint64_t cell, std::vector<uint8_t>& state, std::vector<uint64_t>& height);

    // Placement geometry in user units. The origin of lattice element (column, row).
    bool instance_offset(const ViewportPlacement& placement, uint32_t column, uint32_t row, double& x, double& y) const;
    // Bounds in the parent frame of a box over every element of the repetition.
    RealBox repetition_bounds(const ViewportPlacement& placement, const RealBox& box) const;
    // World bounds of a child box over every element of the placement (a lattice padded by half a
    // database unit).
    RealBox placement_world_bounds(const ViewportPlacement& placement, const ViewportTransform& parent,
                                   const RealBox& box) const;
    // World bounds over the four corner elements of a sub-range of a lattice.
    RealBox lattice_range_bounds(const ViewportPlacement& placement, const ViewportTransform& parent,
                                 uint32_t column_first, uint32_t column_last, uint32_t row_first, uint32_t row_last,
                                 const RealBox& box) const;
    // The world boxes (or the composed transforms) of the elements that meet the window.
    void visible_instance_boxes(const ViewportPlacement& placement, ViewportInstanceWalk& walk) const;
    void visible_instance_transforms(const ViewportPlacement& placement, ViewportInstanceWalk& walk) const;

    // Hidden-layer mask: bit i is set when layer i's (layer, datatype) is one of `hidden`.
    std::vector<bool> layer_mask(const std::vector<std::pair<uint32_t, uint32_t>>& hidden) const;
    // The geometry drawn on top at world point (x, y) in user units, below at most `max_depth`
    // levels (0: no limit) and honouring the filters; false for no hit or with an error reported.
    bool pick(uint64_t max_depth, const std::vector<std::pair<uint32_t, uint32_t>>& hidden_layers,
              const ViewportFilters& filters, ErrorHandler& error, ViewportPickResult& result, double x,
              double y) const;

    // Dominant layer (largest summed bounding-box area) and coverage of a cell's own geometry.
    ViewportLayerCoverage cell_layer_coverage(const ViewportCell& cell) const;

    // The layer that stands for a cell: its first own layer not hidden in `mask`, else the first
    // such layer of its children in placement order; -1 for none. Memoised in `memo` (-2 unknown).
    int64_t dominant_layer(uint64_t cell, const std::vector<bool>& mask, std::vector<int64_t>& memo) const;

    // The level-of-detail packet of a window (user units, any corner order) for a viewport of
    // the given pixel size; empty with the message in `error` on failure.
    std::vector<uint8_t> query(double x0, double y0, double x1, double y1, uint64_t generation,
                               uint64_t max_instances, uint64_t max_depth, double viewport_width,
                               double viewport_height, double min_cell_pixels,
                               const std::vector<std::pair<uint32_t, uint32_t>>& hidden_layers,
                               const ViewportFilters& filters, ErrorHandler& error) const;
    // The same packet laid out, to be written into storage the caller provides; null with the
    // message in `error` on failure. The writer reads this scene when it writes and leaves its
    // vertex storage to the scene when destroyed, so it must not outlive the scene.
    std::unique_ptr<ViewportPacketWriter> prepare_query(double x0, double y0, double x1, double y1,
                                                        uint64_t generation, uint64_t max_instances,
                                                        uint64_t max_depth, double viewport_width,
                                                        double viewport_height, double min_cell_pixels,
                                                        const std::vector<std::pair<uint32_t, uint32_t>>& hidden_layers,
                                                        const ViewportFilters& filters, ErrorHandler& error) const;

    // The resident-cell assets packet (kind 1) echoing `generation`; empty after an error, or
    // without a message when an in-memory scene turns out damaged.
    std::vector<uint8_t> assets(uint64_t generation, ErrorHandler& error) const;

  private:
    uint64_t logical_count(uint32_t kind) const;
    ViewportPlacement default_placement() const;
    // Record `index` of section 5 after its chunk is validated, with its raw flag word.
    bool mapped_record(uint64_t index, ViewportGeometry& geometry, uint32_t& flags) const;
    // The range of element kind `kind` of mapped record `index` and its raw flag word, read from
    // the record after its chunk is validated.
    bool mapped_record_range(uint64_t index, uint32_t kind, ViewportRange& range, uint32_t& flags) const;
    // `owning_geometry`, with the owner's raw flag word when the scene is mapped.
    ViewportGeometry owning_geometry_flags(uint32_t kind, uint64_t index, uint64_t& owner, uint32_t& flags) const;
    // The stored bytes of logical entry `index` of a mapped kind; null for an entry an implicit
    // rectangle derives (`local` its index in the owner's range) or on failure (`local` all ones).
    // `owner` names the owning record in this thread's memo (an empty record on failure), good
    // until the thread's next read of a mapped entry.
    const uint8_t* mapped_entry(uint32_t kind, uint64_t index, const ViewportGeometry*& owner,
                                uint64_t& local) const;
    // The stored bytes of `count` logical entries from `index` that one record (`owner`) stores,
    // every chunk they lie in checked; null when they are not one record's stored run or could not
    // be checked as one (longer than a chunk of a uniformly chunked table). Null with `local` the
    // first entry's index in the owner's range when they are all entries an implicit rectangle
    // derives; `local` is all ones otherwise.
    const uint8_t* mapped_run(uint32_t kind, uint64_t index, uint64_t count, const ViewportGeometry*& owner,
                              uint64_t& local) const;
    // Entry `index` of an element kind: from the in-memory `items` when the kind is not mapped,
    // else decoded from its stored bytes, or derived when it is one of the first `derived` entries
    // of an implicit rectangle's range; a value-initialised entry on failure.
    template <class T, class Decode, class Derive>
    T element(const std::vector<T>& items, const uint8_t* mapped, uint32_t kind, uint64_t index, Decode decode,
              uint64_t derived, Derive derive) const;
    // `count` entries from `first` of an element kind into `out`: copied from the in-memory `items`,
    // decoded from one record's stored run (entries of `entry_size` bytes), or derived from the
    // implicit rectangle that owns them. False when they are none of these or fail to decode.
    template <class T, class Decode, class Derive>
    bool element_run(const std::vector<T>& items, const uint8_t* mapped, uint32_t kind, uint64_t entry_size,
                     uint64_t first, uint64_t count, T* out, Decode decode, Derive derive) const;

  public:
    // In-memory builders.
    void build_cell_grids();
    void assign_geometry_slots();
    void build_cell_layers();

    // Metadata counters.
    uint64_t mapped_geometry_bytes() const;
    uint64_t retained_geometry_bytes() const;
    uint64_t mapped_placement_bytes() const;
    uint64_t retained_placement_bytes() const;
    uint64_t direct_field_width() const;
    uint64_t direct_field_height() const;
    uint64_t direct_field_plane_count() const;
    uint64_t mapped_direct_field_bytes() const;
    uint64_t retained_direct_field_bytes() const;

    // Whether the scene gets a direct field, and its extent, planes and grid.
    bool direct_field_layout(DirectFieldLayout& layout) const;
    // Direct field of a flat top cell too large to send inline (dropped and recomputed).
    void compute_direct_field();
    // Direct field of a file-backed scene: mapped from the ".qxvl" file beside the sidecar when it
    // matches, else computed and written there.
    void attach_direct_field(const std::string& sidecar_path, uint64_t sidecar_digest);

    // The viewer packet of a raster request: a coverage image of a window (empty after an error).
    std::vector<uint8_t> raster(const ViewportRasterRequest& request, ErrorHandler& error) const;

    // A scene of the hierarchy below `component`: one cell per distinct component (the given one
    // is cell 0), named by `technology`'s layers where it has them. Empty after an error.
    static std::shared_ptr<ViewportScene> from_component(const std::shared_ptr<Component>& component,
                                                         const std::shared_ptr<Technology>& technology,
                                                         ErrorHandler& error);
};

// Instances of a placement: the offset count of an explicit list, else columns x rows.
inline uint64_t placement_instances(const ViewportPlacement& placement) {
    return placement.repetition_kind == 1 ? placement.offsets_count
                                          : uint64_t(placement.columns) * uint64_t(placement.rows);
}

// The layer record of a layer key (layer number in the low 32 bits, datatype in the high 32):
// the first technology layer of that number and datatype by name, else the default colour and
// a pattern from the difference of the two numbers.
ViewportLayer make_viewport_layer(uint64_t key, const std::shared_ptr<Technology>& technology);
// Raises `bounds_valid` of the cell and its descendants reached through placements with instances.
void propagate_cell_content(uint64_t cell, std::vector<ViewportCell>& cells,
                            const std::vector<ViewportPlacement>& placements, std::vector<uint8_t>& state);
// Fills the effective geometry and instance counts of the cell and its descendants (saturating).
void count_effective_instances(uint64_t cell, std::vector<ViewportCell>& cells,
                               const std::vector<ViewportPlacement>& placements, std::vector<uint8_t>& state);
// The longest chain of placements below the cell.
uint64_t hierarchy_height(uint64_t cell, const std::vector<ViewportCell>& cells,
                          const std::vector<ViewportPlacement>& placements, std::vector<uint64_t>& heights,
                          std::vector<uint8_t>& state);
// (cos, sin) of an angle in degrees, with pi = 3.141592653589793.
std::pair<double, double> direction_cos_sin(double degrees);

}  // namespace velt
