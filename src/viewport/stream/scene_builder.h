#pragma once
// The layout-event builder of viewport scenes: the sink through which the GDSII and OASIS readers
// stream a layout file into a scene without building components. Geometry is converted at once
// into finished geometry records and staged in anonymous temporary files; the builder keeps only
// each cell's names, chunk list, counts, bounds, labels and placements. After the stream the
// state is finished into a scene (build_scene).
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error_handler.h"
#include "layout/cell_names.h"
#include "layout/exact_arithmetic.h"
#include "layout/layout_events.h"
#include "viewport/scene/viewport_scene.h"

namespace velt {

class Technology;
class ViewportStagingWorkers;
struct ViewportStagingWorkersDeleter {
    void operator()(ViewportStagingWorkers* workers) const;
};

// Bytes a staging file takes before a fresh one is started (a larger record goes alone).
constexpr uint64_t viewport_staging_file_bytes = 67108864;
// Bytes of a staged record after its length word, without arrays.
constexpr uint64_t viewport_staged_header_bytes = 88;
// Point storage a shape leaves to later shapes holds at most this many points: enough for the
// many small shapes of a layout, while one very large shape is not held on to.
constexpr size_t viewport_recycled_points = 64;
// Bytes of the stdio buffer of each staging and scratch stream.
constexpr size_t viewport_staging_buffer_bytes = 65536;

class ViewportSceneBuilder : public layout::detail::EventSink {
  public:
    struct StagingFile {
        FILE* file = nullptr;
        // The stream's own buffer, larger than the default so staging moves in few system calls.
        std::unique_ptr<char[]> buffer;
        uint64_t bytes_written = 0;
        // Offset the stream reads next, or UINT64_MAX while it is written or its position unknown:
        // a chunk starting there is read on without flushing and seeking (which drop the buffer).
        uint64_t read_position = UINT64_MAX;
        uint64_t pending_records = 0;
        uint64_t pending_explicit_records = 0;

        StagingFile() = default;
        StagingFile(const StagingFile&) = delete;
        StagingFile& operator=(const StagingFile&) = delete;
        ~StagingFile();
    };

    struct StagedChunk {
        uint8_t list_selector = 0;
        uint64_t file_index = 0;
        uint64_t offset = 0;
        uint64_t end = 0;
        uint64_t record_count = 0;
        uint64_t explicit_count = 0;
    };

    struct Label {
        uint64_t layer_key = 0;
        ViewportLabel record;
    };

    struct Placement {
        std::string child_name;
        uint64_t child_cell = UINT64_MAX;
        ViewportPlacement record;
        std::vector<IntVec2> offsets;
    };

    struct Cell {
        std::string name;
        std::string unique_name;
        bool synthetic = false;
        std::vector<StagedChunk> staged_chunks;
        uint64_t staged_geometry_count = 0;
        uint64_t staged_implicit_count = 0;
        uint64_t staged_coordinate_count = 0;
        uint64_t staged_mesh_vertex_count = 0;
        uint64_t staged_triangle_count = 0;
        uint64_t staged_edge_count = 0;
        uint64_t layer_run_count = 0;
        uint64_t last_layer_key = 0;
        bool has_last_layer_key = false;
        std::vector<uint64_t> staged_layer_keys;
        ViewportBox staged_bounds{};
        bool has_staged_bounds = false;
        std::vector<Label> labels;
        std::vector<Placement> placements;
    };

    // What committing one converted shape to its cell's staging needs besides the record bytes.
    struct StagedShape {
        uint64_t cell = 0;
        uint8_t list_selector = 0;
        uint64_t layer_key = 0;
        bool implicit = false;
        uint64_t coordinates = 0, vertices = 0, triangles = 0, edges = 0;
        ViewportBox bounds{};
        uint64_t bytes = 0;  // the record with its length word
    };

    // One geometry element in scene database units, as the geometry events hand it on.
    struct Shape {
        uint64_t layer_key = 0;
        uint32_t source_type = ViewportPolygonSource;
        std::vector<IntVec2> points;
        bool has_circle = false;
        IntVec2 circle_center{};
        int64_t circle_radius = 0;
        uint32_t circle_vertex_count = 0;
        uint64_t source_offset = 0;
        // A path whose outline is still to be made from its centre line in `points`.
        bool has_path = false;
        int64_t path_width = 0;
        RealVec2 path_caps{0.0, 0.0};
        bool path_round = false;
        bool path_width_scales = false;
    };

    layout::ExactRational units_scale;  // 0/1 until set_units
    layout::ScaleFactors units_factors = layout::scale_factors(units_scale);
    double units_scale_value = 1.0;
    std::shared_ptr<Technology> technology;
    std::optional<std::string> requested_top_cell;
    ErrorHandler* error_handler = nullptr;
    std::vector<Cell> cells;
    std::set<uint64_t> layer_keys;
    // The key added last, so that a run of elements on one layer does not search the set each time.
    std::optional<uint64_t> last_added_layer_key;
    void add_layer_key(uint64_t key) {
        if (last_added_layer_key == key) return;
        layer_keys.insert(key);
        last_added_layer_key = key;
    }
    std::unordered_map<std::string, uint64_t> cell_index_by_name;
    std::unordered_map<std::string, uint64_t> cell_index_by_unique_name;
    UniqueCellNames cell_names;
    uint64_t synthetic_cell_counter = 0;
    std::array<std::vector<std::unique_ptr<StagingFile>>, 2> staging_files;
    // The scratch scene a shape is converted in before it is staged, and its staged bytes.
    std::unique_ptr<ViewportScene> staging_scene;
    std::vector<uint8_t> staging_record;
    // Point storage for the next shape: the staging workers copy a shape's points and leave its
    // storage here, so a stream of shapes does not allocate its points one by one.
    std::vector<IntVec2> spare_points;
    // Threads converting shapes while the events go on; empty when shapes are converted in turn.
    std::unique_ptr<ViewportStagingWorkers, ViewportStagingWorkersDeleter> staging_workers;
    std::vector<uint64_t> selected_order;
    std::unordered_map<uint64_t, uint64_t> layer_index_map;

    ViewportSceneBuilder(ErrorHandler& error, std::shared_ptr<Technology> technology_,
                         std::optional<std::string> requested_top_cell_);
    ~ViewportSceneBuilder() override;

    // Reader events.
    bool set_units(const layout::ExactRational& scale) override;
    uint64_t begin_cell(const std::string& name) override;
    bool polygon(uint64_t cell, bool is_box, layout::detail::Layer layer, layout::detail::PointList& points,
                 const layout::detail::Repetition& repetition, std::shared_ptr<Properties> properties,
                 uint64_t source_offset) override;
    bool circle(uint64_t cell, layout::detail::Layer layer, int64_t x, int64_t y, uint64_t radius,
                const layout::detail::Repetition& repetition, std::shared_ptr<Properties> properties,
                uint64_t source_offset) override;
    bool path(uint64_t cell, layout::detail::Layer layer, layout::detail::PointList& points, uint64_t width,
              bool width_scales, uint32_t path_type, int64_t begin_extension, int64_t end_extension,
              const layout::detail::Repetition& repetition, std::shared_ptr<Properties> properties,
              uint64_t source_offset) override;
    bool text(uint64_t cell, layout::detail::Layer layer, layout::detail::PointList& points, const std::string& text,
              uint32_t anchor, bool x_reflection, const layout::detail::Repetition& repetition, double rotation,
              double scaling, std::shared_ptr<Properties> properties, uint64_t source_offset) override;
    bool placement(layout::detail::Placement&& placement) override;
    void cell_properties(uint64_t cell, std::shared_ptr<Properties>&& properties) override;
    void resolve_cell_names(const std::unordered_map<std::string, std::string>& names) override;
    bool has_dependency_cycle() const override;

    // Origin, lattice origin and repetition fields of `placement` from file coordinates.
    bool fill_placement(int64_t x, int64_t y, const layout::detail::Repetition& repetition, Placement& placement);
    // Stages the shape into the cell, or into a synthetic cell placed with the repetition.
    bool add_geometry(uint64_t cell, Shape& shape, const layout::detail::Repetition& repetition);
    bool check_circle_bounds(int64_t x, int64_t y, int64_t radius);

    // Converts the shapes of later events on other threads where the process may use more than one
    // core; the records reach the staging files in event order as they would in turn.
    void start_staging_workers();
    // Stages every shape still being converted. False at the first that failed, with the handler
    // as the conversion in turn would have left it (that shape's error, nothing reported after).
    bool finish_staging();

    // The top cell's builder index, or the number of cells when there is none.
    uint64_t select_top_cell();
    // The finished scene; materialise reads the staged geometry back into memory.
    std::shared_ptr<ViewportScene> build_scene(bool materialise);
    // Before a sidecar write: counts the records each staging file still has to give, closes the
    // files no cell needs and flushes the others. False for a chunk naming no staging file or a
    // flush that fails.
    bool prepare_staging_reads();

  private:
    // A new synthetic cell (geometry or label) and its index.
    uint64_t make_synthetic_cell(bool label);
    // Builder index of a placement's child, or the number of cells when it does not resolve.
    uint64_t resolve_child(const Placement& placement) const;
    // Whether a chain of placements from one of the cells in `roots` (from every cell when null)
    // comes back to a cell on it.
    bool placement_cycle(const std::vector<uint64_t>* roots) const;
    // A file coordinate in scene database units; the common exact case inline, every other (and
    // every report) through the rational path.
    bool convert(int64_t value, int64_t& out, const char* description) {
        return layout::scale_by_nearest(value, units_factors, INT64_MIN, INT64_MAX, out) ||
               convert_exactly(value, out, description);
    }
    bool convert_exactly(int64_t value, int64_t& out, const char* description);
    // `points` in scene database units into `out` (as `convert` each coordinate). `by_nearest`
    // tells whether every coordinate converted by the scale's nearest integer alone (see
    // layout::ScaleFactors): then the whole list is converted by one multiplication per value,
    // the ranges checked once for the shape.
    bool convert_points(const layout::detail::PointList& points, std::vector<IntVec2>& out, const char* description,
                        bool& by_nearest);
    // Whether coordinates converted by the scale's nearest integer alone are multiples of
    // `divisor`, so that snapping to it or checking divisibility by it has nothing to find: one
    // test per shape instead of a division per value.
    bool converts_onto(bool by_nearest, int64_t divisor) const {
        return by_nearest && divisor > 0 && units_factors.nearest % uint64_t(divisor) == 0;
    }
};

// Converts one shape into a complete geometry record of `scene` (outline, mesh, edges and, for an
// axis-aligned rectangle, the implicit rectangle code). The shape's points are taken over.
bool append_staged_shape(ViewportSceneBuilder& builder, ViewportScene& scene, uint64_t cell, uint64_t layer,
                         ViewportSceneBuilder::Shape& shape);
bool append_staged_shape(ErrorHandler& error, ViewportScene& scene, uint64_t cell, uint64_t layer,
                         ViewportSceneBuilder::Shape& shape);
// Replaces a path shape's centre line by its outline; false with the error reported.
bool outline_staged_path(ViewportSceneBuilder::Shape& shape, ErrorHandler& error);
// Converts one shape into its staged record, appended to `bytes` (length word first), and what
// committing it needs; `scratch` is cleared and used for the conversion.
bool encode_staged_shape(ErrorHandler& error, ViewportScene& scratch, uint64_t cell, uint8_t list_selector,
                         ViewportSceneBuilder::Shape& shape, std::vector<uint8_t>& bytes,
                         ViewportSceneBuilder::StagedShape& staged);
// Appends one encoded record to its cell's staging chunks.
bool commit_staged_shape(ViewportSceneBuilder& builder, const ViewportSceneBuilder::StagedShape& staged,
                         const uint8_t* bytes);
// Converts and appends one record to the cell's staging chunks (or hands it to the workers).
bool stage_viewport_geometry(ViewportSceneBuilder& builder, uint64_t cell, ViewportSceneBuilder::Shape& shape,
                             uint8_t list_selector);
// An anonymous staging or scratch stream (removed when closed) buffered by `buffer`, which it
// fills and which must outlive it.
FILE* open_staging_stream(std::unique_ptr<char[]>& buffer);
// Positions `file` at the start of `chunk`, seeking only where it does not read there already.
bool seek_staged_chunk(ViewportSceneBuilder::StagingFile& file, const ViewportSceneBuilder::StagedChunk& chunk);
// Checks one staged record (the bytes after its length word) and appends it to the scene.
bool append_staged_geometry(ViewportSceneBuilder& builder, ViewportScene& scene, uint64_t cell,
                            const std::vector<uint8_t>& record);

}  // namespace velt
