#pragma once
// A raster request of the viewer: the world window of the whole viewport, its size in pixels, the
// content box to render, the device pixel ratio, the display mode, a depth limit and the filters.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "viewport/raster/raster_state.h"

namespace velt {

struct ViewportRasterRequest {
    uint64_t generation = 0;
    uint64_t content_width = 0, content_height = 0;
    uint64_t viewport_width = 0, viewport_height = 0;
    uint64_t viewport_pixel_x = 0, viewport_pixel_y = 0;
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
    double effective_dpr = 1.0;
    uint32_t display_mode = RasterFilled;
    uint64_t max_depth = 0;  // 0: unlimited
    std::vector<std::pair<uint32_t, uint32_t>> hidden_layers;
    ViewportFilters filters;  // hidden cells and reference paths
};

constexpr uint64_t raster_max_content_size = 512;
constexpr uint64_t raster_max_viewport_size = 16384;
constexpr uint64_t raster_max_depth = 2147483647;

// The frame of a request whose sizes passed their checks; false with the message reported.
bool make_raster_frame(const ViewportRasterRequest& request, ViewportRasterFrame& frame, ErrorHandler& error);

// Columns and rows of a regular lattice whose elements may meet `window` (the parent's cull window)
// with the placed child box `child_box` (user units): computed in binary128 and widened by the
// tolerance. `fallback` is set when the window cannot be computed reliably; `empty` when no
// element can meet it.
struct RasterLatticeWindow {
    int64_t column_first = 0, column_last = -1, row_first = 0, row_last = -1;
    bool empty = false;
    bool fallback = false;
};
RasterLatticeWindow raster_lattice_window(const ViewportPlacement& placement, const RealBox& window,
                                          const RealBox& child_box);

}  // namespace velt
