#pragma once
// The direct field of a flat top cell whose own mesh is too large to send inline: a coarse raster
// of its geometry, one plane per layer, each value the number of geometries whose bounding box
// covers that raster cell.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "viewport/scene/viewport_scene.h"

namespace velt {

class ViewportSidecarMapping;

struct ViewportDirectField {
    uint64_t top_cell = 0;
    ViewportBox bounds{};  // x0 < x1, y0 < y1
    uint32_t width = 0;    // columns, 1 to 2,560
    uint32_t height = 0;   // rows, 1 to 2,560
    std::vector<uint32_t> plane_layers;
    // Plane by plane, row by row from y0 up, column by column from x0.
    std::vector<float> cells;
    const float* mapped_cells = nullptr;
    std::shared_ptr<ViewportSidecarMapping> mapping;
};

// Thresholds of the direct field: indices, mesh bytes and raster values.
constexpr uint64_t direct_field_index_threshold = 1000000;
constexpr uint64_t direct_field_byte_threshold = 33554432;
constexpr uint64_t direct_field_max_values = 24000000;
constexpr uint64_t direct_field_min_side = 1024;
constexpr uint64_t direct_field_max_side = 2560;

// What the field of a scene looks like, when it gets one.
struct DirectFieldLayout {
    ViewportBox bounds{};
    std::vector<uint32_t> plane_layers;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The grid of a field over `bounds` for `indices` mesh indices on `planes` planes; false when even
// the smallest grid is too large.
bool direct_field_grid(const ViewportBox& bounds, uint64_t indices, uint64_t planes, uint32_t& width, uint32_t& height);
// The cells [first, end) of an axis of `count` cells over [low, high] that [a, b] covers.
std::pair<uint32_t, uint32_t> cell_span(int64_t a, int64_t b, int64_t low, int64_t high, uint32_t count);

}  // namespace velt
