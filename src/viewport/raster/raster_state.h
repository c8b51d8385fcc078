#pragma once
// The state of one viewport raster request: its frame of reference, its work and memory budgets,
// one pair of bit planes (fill and outline) per layer at twice the pixel resolution, and the
// operations that mark samples: a point, a stroked segment, a filled triangle or axis-aligned
// rectangle, a whole geometry record and a spatial-grid list of records. Limits never throw or
// report: they set status bits, which stop the walk and travel in the packet.
#include <array>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "viewport/query/visibility.h"
#include "viewport/scene/scene_cursor.h"
#include "viewport/scene/viewport_scene.h"

namespace velt {

enum RasterDisplayMode : uint32_t { RasterOutline = 0, RasterFilled = 1, RasterHatched = 2 };

// Status bits of a raster request.
constexpr uint32_t raster_geometry_limit_bit = 0x4;
constexpr uint32_t raster_walk_limit_bit = 0x8;
constexpr uint32_t raster_invalid_bit = 0x10;
constexpr uint32_t raster_sample_limit_bit = 0x20;

constexpr uint64_t raster_max_geometry_visits = 5000000;
constexpr uint64_t raster_max_walk_steps = 2000000;
constexpr uint64_t raster_max_fill_tests = 10000000;
constexpr uint64_t raster_max_stroke_tests = 10000000;
constexpr uint64_t raster_max_marks = 64000000;
constexpr uint64_t raster_byte_budget = 134217728;
constexpr uint64_t raster_initial_bytes = 11920;
constexpr uint64_t raster_max_layers = 128;
static_assert(raster_max_layers < 256, "plane slots hold an entry index plus one in a byte");
constexpr uint64_t raster_max_hidden_layers = 1024;

// Built once per request, read-only afterwards. World values in user units.
struct ViewportRasterFrame {
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
    double image_left = 0.0, image_bottom = 0.0, image_right = 0.0, image_top = 0.0;
    double cull_left = 0.0, cull_bottom = 0.0, cull_right = 0.0, cull_top = 0.0;
    double pitch_x = 0.0, pitch_y = 0.0;
    double sample_scale_x = 0.0, sample_scale_y = 0.0;
    double dpr = 1.0;
    uint32_t image_width = 0, image_height = 0;
    uint32_t content_width = 0, content_height = 0;
    uint32_t pixel_x = 0, pixel_y = 0;
};

// The planes of one layer (an index into the scene's layer table).
struct RasterLayerPlanes {
    uint64_t layer = 0;
    std::vector<uint32_t> fill;
    std::vector<uint32_t> stroke;
};

// Layer summary of a subtree: key, value, memo slot and stack entry.
struct RasterSummaryKey {
    uint64_t cell = UINT64_MAX;
    int64_t path_node = -1;
    uint64_t depth_left = 0;
    bool operator==(const RasterSummaryKey&) const = default;
};
struct RasterSummary {
    int64_t top_layer = -1;
    bool partial = false;
};
struct RasterSummarySlot {
    RasterSummaryKey key;
    RasterSummary value;
};
struct RasterSummaryEntry {
    RasterSummaryKey key;
    uint64_t cursor = 0;
    uint64_t end = 0;
    RasterSummary value;
    bool expanded = false;
};

// Where a geometry record lands, from its layer and bounds alone: its layer's planes, its world
// box and the world position of its centre.
struct RasterRecordPlace {
    RasterLayerPlanes* entry = nullptr;
    RealBox world;
    RealVec2 center;
};

// What the records of one cell drawn under a translation alone can skip, worked out once for the
// cell: an ordered record box inside `inside` meets the cull window and converts exactly, and one
// whose extents are at most `dot_width` and `dot_height` is smaller than half a pixel each way,
// so it is one sample at its centre. Its half-pixel position then comes from the centre products
// with a tolerance (`slack_x`, `slack_y`) bounded for every record inside `inside` at once.
struct RasterDotFrame {
    bool usable = false;
    ViewportBox inside{};
    int64_t dot_width = -1, dot_height = -1;
    double tx = 0.0, ty = 0.0;
    double slack_x = 0.0, slack_y = 0.0;
};

// One occurrence of a cell on the walk stack.
struct RasterWalkFrame {
    uint64_t cell = 0;
    int64_t path_node = -1;
    ViewportTransform transform;
    RealBox window;  // the cull box in the cell's frame
    uint64_t depth = 0;
    uint64_t cursor = 0;
    uint64_t end = 0;
    uint64_t placement = 0;  // index of the current placement
    int64_t child_path_node = -1;
    ViewportTransform linear;
    RealBox child_box;  // the child's bounds under the placement's linear transform
    int64_t column_first = 0, column_last = -1, row_first = 0, row_last = -1;
    int64_t column = 0, row = 0;
    uint64_t offset = 0;
    bool expanded = false;
    bool iterating = false;
};

class ViewportRasterState {
  public:
    ViewportRasterState(const ViewportScene& scene, const ViewportVisibility& visibility,
                        const ViewportRasterFrame& frame, RasterDisplayMode mode);

    const ViewportScene& scene;
    const ViewportVisibility& visibility;
    ViewportRasterFrame frame;
    RasterDisplayMode mode;
    uint64_t work = 0;
    uint64_t geometry_visits = 0;
    uint64_t walk_steps = 0;
    uint64_t fill_tests = 0;
    uint64_t stroke_tests = 0;
    uint64_t marks = 0;
    uint64_t bytes_charged = raster_initial_bytes;
    uint32_t flags = 0;
    std::vector<std::pair<uint32_t, uint32_t>> hidden_layers;  // sorted, unique
    bool hides_any_layer = false;
    std::vector<RasterLayerPlanes> planes;
    uint64_t plane_width = 0, plane_height = 0, words_per_row = 0, words_per_plane = 0;
    std::vector<RasterWalkFrame> walk_stack;
    std::vector<RasterSummarySlot> summary_memo;
    uint64_t summary_count = 0;
    std::vector<RasterSummaryEntry> summary_stack;
    SceneCursor mesh;

    // Counting rule: at the limit, sets `bit` and fails; else increments the counter and `work`.
    bool count(uint64_t& counter, uint64_t limit, uint32_t bit) {
        if (counter >= limit) {
            flags |= bit;
            return false;
        }
        ++counter;
        add_work();
        return true;
    }
    void add_work() { work += work != UINT64_MAX; }
    // Charges `bytes` to the budget; refusal sets 0x10.
    bool charge(uint64_t bytes);
    void refund(uint64_t bytes);
    // Charges `bytes` and runs `allocate`; an allocation refused (no memory, or more than the
    // container can hold) is refunded and sets 0x10. False when charging or allocating failed.
    template <class Allocate>
    bool charged_allocation(uint64_t bytes, Allocate&& allocate) {
        if (!charge(bytes)) return false;
        try {
            allocate();
        } catch (const std::bad_alloc&) {
            return refused_allocation(bytes);
        } catch (const std::length_error&) {
            return refused_allocation(bytes);
        }
        return true;
    }
    // Sets the hidden layer list (sorted, duplicates merged) and `hides_any_layer`.
    void set_hidden_layers(std::vector<std::pair<uint32_t, uint32_t>> pairs);
    bool layer_hidden(uint64_t layer_index) const;

    RasterLayerPlanes* layer_planes(uint64_t layer) {
        // Records come in runs on a few layers: the entry remembered for the layer's slot is tried first.
        const uint8_t slot = plane_slots[layer % plane_slots.size()];
        if (slot != 0 && slot <= planes.size() && planes[slot - 1].layer == layer) return &planes[slot - 1];
        return find_layer_planes(layer);
    }
    bool mark_bit(std::vector<uint32_t>& plane, uint64_t column, uint64_t row) {
        uint32_t& word = plane[row * words_per_row + column / 32];
        const uint32_t bit = uint32_t(1) << (column % 32);
        if (word & bit) return true;
        if (!count(marks, raster_max_marks, raster_sample_limit_bit)) return false;
        word |= bit;
        return true;
    }
    // The plane column and row of the sample whose coordinates over the pitch, doubled and floored,
    // are (half_u, half_v): image pixel floor(u) - pixel_x + 1, sample 2 * pixel + the half of the
    // pixel u lies in. False when the sample lies outside the image.
    bool sample_cell(int64_t half_u, int64_t half_v, uint64_t& column, uint64_t& row) const {
        const int64_t c = (half_u >> 1) - int64_t(frame.pixel_x) + 1, r = (half_v >> 1) - int64_t(frame.pixel_y) + 1;
        if (c < 0 || c >= int64_t(frame.image_width) || r < 0 || r >= int64_t(frame.image_height)) return false;
        column = 2 * uint64_t(c) + uint64_t(half_u & 1);
        row = 2 * uint64_t(r) + uint64_t(half_v & 1);
        return true;
    }
    bool mark_sample(RasterLayerPlanes& entry, bool to_fill, bool to_stroke, double x, double y);
    bool stroke_segment(RasterLayerPlanes& entry, RealVec2 a, RealVec2 b);
    bool render_geometry(uint64_t index, const ViewportGeometry& geometry, const ViewportTransform& transform,
                         const RealBox& window);
    // render_geometry of record `index`, read from the scene; the rest of the record is decoded
    // only when its layer and bounds leave more to draw than one sample.
    bool render_record(uint64_t index, const ViewportTransform& transform, const RealBox& window);
    // Sets up `dots` for the records of a cell with integer bounds `cell_bounds` drawn under
    // `transform` into the cell's cull window `window`; `dots` is unusable unless the transform
    // only translates. `end_dots` clears it.
    void begin_dots(const ViewportBox& cell_bounds, const ViewportTransform& transform, const RealBox& window);
    void end_dots() { dots.usable = false; }
    RasterDotFrame dots;
    bool render_bucket_list(const ViewportCell& cell, const ViewportTransform& transform, const RealBox& window,
                            std::vector<uint64_t>& visited, int64_t head);
    // Reserves `capacity` bytes in `bytes`, charging what lies beyond `free_allowance`.
    bool reserve_bytes(std::vector<uint8_t>& bytes, uint64_t capacity, uint64_t free_allowance);

    // Layer summary of a subtree (memoised for the request).
    bool layer_summary(uint64_t cell, int64_t path_node, uint64_t depth_left, RasterSummary& out);
    // 1 found, 0 not found, -1 failure.
    int find_layer_summary(const RasterSummaryKey& key, RasterSummary& out);
    bool reserve_summary_stack(uint64_t needed);
    bool insert_layer_summary(const RasterSummaryKey& key, const RasterSummary& value);

    // Grows the walk stack by one frame (charged).
    bool reserve_walk_frame();

  private:
    bool refused_allocation(uint64_t bytes) {
        refund(bytes);
        flags |= raster_invalid_bit;
        return false;
    }
    enum class RecordStep { Stop, Done, Draw };
    // The steps of render_geometry that need only the record's layer and bounds: Done when they
    // finish the record (culled, hidden or one sample), Draw when its mesh is to be drawn.
    RecordStep place_record(uint64_t layer, const ViewportBox& bounds, const ViewportTransform& transform,
                            const RealBox& window, RasterRecordPlace& place);
    bool draw_record(uint64_t index, const ViewportGeometry& geometry, const ViewportTransform& transform,
                     const RasterRecordPlace& place);
    bool fill_rectangle(RasterLayerPlanes& entry, const RealBox& world, bool& filled);
    bool fill_triangle(RasterLayerPlanes& entry, uint64_t triangle, const ViewportTransform& transform, bool& hit);
    bool to_plane(double x, double y, double& px, double& py) const;

    // mark_sample by the divisions themselves.
    bool mark_sample_divided(RasterLayerPlanes& entry, bool to_fill, bool to_stroke, double x, double y);
    // mark_sample of the point whose coordinates over the pitch, doubled and floored, are
    // (half_u, half_v).
    bool mark_half_pixel(RasterLayerPlanes& entry, bool to_fill, bool to_stroke, int64_t half_u, int64_t half_v);
    // mark_sample (always into the stroke plane) at the centre of `box` in user units moved by
    // (tx, ty), as `box_center_user_units` and the sums give it.
    bool mark_translated_centre(RasterLayerPlanes& entry, bool to_fill, const ViewportBox& box, double tx, double ty);

    // The record of layer `layer` and bounds `box` as one sample through `dots`: 1 drawn (or
    // hidden), 0 stop (a status bit is set), -1 when the record needs the whole of place_record.
    int draw_dot(uint64_t layer, const ViewportBox& box);
    // mark_half_pixel into the stroke plane and, when `to_fill`, the fill plane, both bits found
    // at once.
    bool mark_dot(RasterLayerPlanes& entry, bool to_fill, int64_t half_u, int64_t half_v) {
        uint64_t column, row;
        if (!sample_cell(half_u, half_v, column, row)) return true;
        const uint64_t at = row * words_per_row + column / 32;
        const uint32_t bit = uint32_t(1) << (column % 32);
        if (to_fill && (entry.fill[at] & bit) == 0) {
            if (!count(marks, raster_max_marks, raster_sample_limit_bit)) return false;
            entry.fill[at] |= bit;
        }
        if ((entry.stroke[at] & bit) == 0) {
            if (!count(marks, raster_max_marks, raster_sample_limit_bit)) return false;
            entry.stroke[at] |= bit;
        }
        return true;
    }
    // render_record past the reading of the record's layer and bounds.
    bool render_head(uint64_t index, uint64_t layer, const ViewportBox& box, const ViewportTransform& transform,
                     const RealBox& window);

    // layer_planes past the entry of the layer's slot: a search, else a new entry.
    RasterLayerPlanes* find_layer_planes(uint64_t layer);

    // Plane entries by layer index modulo the table size (index + 1; 0 none), so that records that
    // alternate between a few layers find their planes without a search.
    std::array<uint8_t, 32> plane_slots{};
    double inverse_pitch_x = 0.0, inverse_pitch_y = 0.0;
};

// Samples of `n` whose centre lies in [a, b]: (first, last), or none.
std::optional<std::pair<uint64_t, uint64_t>> pixel_span(uint64_t n, double a, double b);
bool box_is_finite_ordered(const RealBox& box);
bool transform_is_invertible(const ViewportTransform& transform);
bool lattice_is_regular(const ViewportPlacement& placement);
// Bounds of the preimage of a world box; none for a near-singular transform or a non-finite corner.
std::optional<RealBox> inverse_transform_box_checked(const ViewportTransform& transform, const RealBox& box);
// A double of magnitude at most the largest finite double (NaN never is).
inline bool raster_finite(double v) { return v >= -1.7976931348623157e308 && v <= 1.7976931348623157e308; }

}  // namespace velt
