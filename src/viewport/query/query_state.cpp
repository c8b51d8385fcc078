/*
 * Builds the state of one query over a window of the scene and collects three kinds of output:
 * proxy boxes, inline triangle and edge vertices, and a small RGBA density image. Vertices are
 * stored relative to the window's minimum corner, while boxes are clipped in scene coordinates.
 * The density painters create the image on first use, colour it by a cell's dominant layer and
 * weight it by the cell's fill fraction. Those two values come from walks of the cell hierarchy
 * cached in per-cell memos, so the constructor must size the memos before painting starts.
 * Painting and inlining draw on running budgets kept here and return false when refused.
 */
#include "viewport/query/query_state.h"

#include <algorithm>
#include <cmath>

#include "core/units.h"
#include "viewport/query/placement_transforms.h"

namespace velt {

namespace {

// One step of an 8-bit channel. Opacities are raised to this so that faint coverage on an empty
// pixel still rounds to 1 instead of vanishing.
constexpr double min_opacity = 1.0 / 255.0;

// Orders the corners on both axes, so a window dragged from right to left or top to bottom gives
// the same box.
RealBox normalised(const RealBox& box) {
    return RealBox{{{std::min(box.min[0], box.max[0]), std::min(box.min[1], box.max[1])}},
                   {{std::max(box.min[0], box.max[0]), std::max(box.min[1], box.max[1])}}};
}

// Length shared by [a0, a1] and [b0, b1]; intervals that are apart or only touch give 0.
double overlap(double a0, double a1, double b0, double b1) { return std::max(0.0, std::min(a1, b1) - std::max(a0, b0)); }

}  // namespace

// Sum over k < n of max(0, x - (start + k * step)), in constant time however large n is. For n =
// 4, x = 5, start = 0, step = 2 the terms are 5, 3, 1, 0: m is 2.5, rounded up to 3, and 5 * 3 - 2
// * 3 * 2 / 2 = 9.
__float128 ramp_sum(uint64_t n, __float128 x, __float128 start, __float128 step) {
    // A falling ramp has the same terms as a rising one read from its last start, so only positive
    // steps remain below. The test for n == 0 keeps n - 1 from wrapping.
    if (step < 0) {
        start = start + __float128(n == 0 ? 0 : n - 1) * step;
        step = -step;
    }
    if (step == 0) return __float128(n) * std::max<__float128>(0, x - start);
    __float128 m = (x - start) / step;
    // ceil in binary128: the integer part, plus one for a positive remainder.
    if (m <= 0) return 0;
    // From here m is the number of positive terms, capped at n. The cap also keeps the conversion
    // to uint64_t below in range.
    if (m >= __float128(n)) {
        m = __float128(n);
    } else {
        const __float128 whole = __float128(uint64_t(m));
        m = whole < m ? whole + 1 : whole;
    }
    return (x - start) * m - step * m * (m - 1) / 2;
}

ViewportQueryState::ViewportQueryState(const ViewportScene& scene_, const ViewportVisibility& filter_,
                                       const RealBox& window, uint64_t max_instances_, uint64_t max_depth_,
                                       double viewport_width_, double viewport_height_, double min_cell_pixels_,
                                       const std::vector<bool>& layer_mask_, bool layers_hidden_)
    : scene(&scene_), vertex_buffers(scene_.spare_vertex_buffers.take()), filter(&filter_),
      query_box(normalised(window)), max_instances(max_instances_), max_depth(max_depth_),
      min_cell_pixels(min_cell_pixels_), layers_hidden(layers_hidden_), layer_mask(layer_mask_),
      triangle_vertices(vertex_buffers->triangle_vertices), edge_vertices(vertex_buffers->edge_vertices),
      cursor(scene_), viewport_width(viewport_width_), viewport_height(viewport_height_) {
    // Buffers taken from the spare pool can still hold an earlier query's vertices. clear() drops
    // them but keeps the capacity, which is the gain from reusing them.
    triangle_vertices.clear();
    edge_vertices.clear();
    const double width = query_box.max[0] - query_box.min[0], height = query_box.max[1] - query_box.min[1];
    // A scale of 0 stands for a window or viewport without extent and avoids a division by zero.
    scale_x = (viewport_width > 0.0 && width > 0.0) ? viewport_width / width : 0.0;
    scale_y = (viewport_height > 0.0 && height > 0.0) ? viewport_height / height : 0.0;
    origin_x = query_box.min[0];
    origin_y = query_box.min[1];
    if (min_cell_pixels > 0.0 && !layers_hidden) atlas_plan = std::make_unique<ViewportAtlasPlan>(atlas_recipe_plan(scene_));
    const uint64_t cell_count = scene_.cells.size();
    // -2 marks a layer not yet worked out, since -1 is a real answer meaning no layer. Fill
    // fractions lie in 0 to 1, so any negative value can mark those as unknown.
    dominant_layer_memo.assign(cell_count, -2);
    fill_memo.assign(cell_count, -1.0);
    // Slots are indexed directly by geometry_slot, so the tables need the highest slot plus one:
    // slots 0 and 4 alone give 5 entries. Cells with a negative slot have no entry.
    uint64_t slots = 0;
    for (const ViewportCell& cell : scene_.cells)
        if (cell.geometry_slot >= 0) slots = std::max(slots, uint64_t(cell.geometry_slot) + 1);
    slot_instances.resize(slots);
    slot_centers.assign(slots, {0.0, 0.0});
    for (const ViewportCell& cell : scene_.cells)
        if (cell.geometry_slot >= 0 && cell.bounds_valid) {
            const auto [cx, cy] = cell_center(cell);
            slot_centers[uint64_t(cell.geometry_slot)] = {cx, cy};
        }
    // With an active filter the results must stay exact: add_proxy_box stops the query rather than
    // merging boxes, and the scene's direct field is not used.
    strict = filter_.active;
    if (!filter_.active) direct_field = scene_.direct_field.get();
}

ViewportQueryState::~ViewportQueryState() {
    // Hands the buffers back to the scene's pool, so the scene must outlive this object.
    if (vertex_buffers) scene->spare_vertex_buffers.give(std::move(vertex_buffers));
}

// Clips a box to the window and records it in its layer's colour. Boxes outside the window,
// without area after clipping, or with an unknown layer are dropped silently. Expects x0 <= x1 and
// y0 <= y1.
void ViewportQueryState::add_proxy_box(uint32_t source, int64_t layer, uint8_t flag, double x0, double y0, double x1,
                                       double y1) {
    if (!scene->sidecar_valid() || layer < 0 || uint64_t(layer) >= scene->layers.size()) return;
    x0 = std::max(x0, query_box.min[0]);
    x1 = std::min(x1, query_box.max[0]);
    y0 = std::max(y0, query_box.min[1]);
    y1 = std::min(y1, query_box.max[1]);
    if (x0 >= x1 || y1 <= y0) return;
    const std::array<uint8_t, 4> color = scene->layers[uint64_t(layer)].color;
    const RealBox clipped{{x0, y0}, {x1, y1}};
    if (strict) {
        // Under a filter a merged box would cover places that hold no match, so a full list ends
        // the query instead.
        if (proxy_boxes.size() >= viewport_max_proxy_boxes) {
            stop = true;
            return;
        }
        proxy_boxes.push_back({source, flag, clipped, color});
        return;
    }
    // The last place is kept for one aggregate box. With a limit of N, the first N - 1 boxes are
    // stored singly, the next opens the aggregate, and later ones only widen it. It keeps the
    // colour of the box that opened it, and its source 0xFFFFFFFF names no single source.
    if (proxy_boxes.size() >= viewport_max_proxy_boxes - 1) {
        if (aggregate_proxy >= 0) {
            proxy_boxes[uint64_t(aggregate_proxy)].box.unite(clipped);
        } else {
            proxy_boxes.push_back({0xFFFFFFFFu, 1, clipped, color});
            aggregate_proxy = int64_t(proxy_boxes.size() - 1);
        }
        return;
    }
    proxy_boxes.push_back({source, flag, clipped, color});
}

// Appends one geometry record, transformed, to the inline vertex arrays, or leaves arrays, runs
// and counters as they were and returns false. A refusal for size also sets inline_overflow; a
// failed read does not, so callers can tell the two apart.
bool ViewportQueryState::add_inline_mesh(uint64_t index, const ViewportGeometry& g, const ViewportTransform& t,
                                         const std::array<double, 4>& key) {
    const InlineMeshCost cost = inline_mesh_cost(g);
    const uint64_t triangle_vertices_needed = cost.triangle_vertices, edge_vertices_needed = cost.edge_vertices,
                   vertices = cost.vertices, bytes = cost.bytes;
    // Compares the need with what is left instead of adding to the count, which could wrap. The
    // min() makes the remainder 0 if the count is already past the limit.
    if (vertices > viewport_inline_max_vertices - std::min(inline_vertex_count, viewport_inline_max_vertices) ||
        bytes > viewport_inline_max_bytes - std::min(inline_byte_estimate, viewport_inline_max_bytes)) {
        inline_overflow = true;
        return false;
    }
    // Consecutive records with the same layer, cell and key share one run. Only the last run is
    // looked at, because a run covers a contiguous stretch of both vertex arrays.
    const bool extend = !inline_runs.empty() && inline_runs.back().layer == g.layer &&
                        inline_runs.back().cell == g.cell && inline_runs.back().key == key;
    const uint64_t run_triangles = extend ? inline_runs.back().triangle_vertices : 0;
    const uint64_t run_edges = extend ? inline_runs.back().edge_vertices : 0;
    // Run counts are 32-bit. Testing before anything is appended means the casts at the end cannot
    // truncate.
    if (triangle_vertices_needed > UINT32_MAX - run_triangles || edge_vertices_needed > UINT32_MAX - run_edges) {
        inline_overflow = true;
        return false;
    }
    if (!cursor.begin(index, g)) return false;
    const size_t triangles_before = triangle_vertices.size(), edges_before = edge_vertices.size();
    auto place_at = [&](const RealVec2& v, float* out) {
        const double x = to_user(v[0]), y = to_user(v[1]);
        // The origin is subtracted in double before narrowing. As a float, 20000001 would round to
        // 20000000, but its distance of 1 from an origin at 20000000 survives.
        out[0] = float(t.m00 * x + t.m01 * y + t.tx - origin_x);
        out[1] = float(t.m10 * x + t.m11 * y + t.ty - origin_y);
    };
    // Triangles and edges share their record's mesh vertices: each vertex of the record's range is
    // placed once (a range longer than the corners that use it is read per use instead), and a
    // corner outside the range is placed from a read of its own.
    const uint64_t first = g.mesh_vertex_range.first;
    const uint64_t own = g.mesh_vertex_range.count <= vertices ? g.mesh_vertex_range.count : 0;
    placed_vertices.resize(2 * own);
    read_vertices.resize(own);
    bool read = cursor.vertices(first, own, read_vertices.data());
    for (uint64_t k = 0; read && k < own; ++k) place_at(read_vertices[k], placed_vertices.data() + 2 * k);
    auto put = [&](uint64_t vertex, float* out) {
        // Unsigned subtraction lets one comparison check both ends: a vertex below first wraps to
        // a huge value and fails as well.
        if (vertex - first < own) {
            out[0] = placed_vertices[2 * (vertex - first)];
            out[1] = placed_vertices[2 * (vertex - first) + 1];
            return true;
        }
        RealVec2 v;
        if (!cursor.vertex(vertex, v)) return false;
        place_at(v, out);
        return true;
    };
    // Two floats per vertex. The loop writes six floats per triangle and the edge loop four per
    // edge, so the counts from inline_mesh_cost must cover three and two vertices respectively.
    triangle_vertices.resize(triangles_before + 2 * triangle_vertices_needed);
    float* at = triangle_vertices.data() + triangles_before;
    read_triangles.resize(g.triangle_range.count);
    read = read && cursor.triangles(g.triangle_range.first, g.triangle_range.count, read_triangles.data());
    for (uint64_t k = 0; read && k < g.triangle_range.count; ++k, at += 6)
        for (int j = 0; j < 3 && read; ++j) read = put(read_triangles[k][j], at + 2 * j);
    edge_vertices.resize(edges_before + 2 * edge_vertices_needed);
    at = edge_vertices.data() + edges_before;
    read_edges.resize(g.edge_range.count);
    read = read && cursor.edges(g.edge_range.first, g.edge_range.count, read_edges.data());
    for (uint64_t k = 0; read && k < g.edge_range.count; ++k, at += 4)
        for (int j = 0; j < 2 && read; ++j) read = put(read_edges[k][j], at + 2 * j);
    // The sidecar is checked again after the reads, since data read while it became invalid cannot
    // be used. Shrinking to the earlier sizes keeps the arrays in step with the runs, which have
    // not been touched yet.
    if (!read || !scene->sidecar_valid()) {
        triangle_vertices.resize(triangles_before);
        edge_vertices.resize(edges_before);
        return false;
    }
    if (!extend) inline_runs.push_back({g.layer, g.cell, key, 0, 0});
    inline_runs.back().triangle_vertices += uint32_t(triangle_vertices_needed);
    inline_runs.back().edge_vertices += uint32_t(edge_vertices_needed);
    inline_vertex_count += vertices;
    inline_byte_estimate += bytes;
    return true;
}

// Creates the transparent image on first use and returns true at once afterwards. The negated
// comparisons also reject NaN sizes.
bool ViewportQueryState::ensure_density_image() {
    if (!density_image.empty()) return true;
    if (layers_hidden) return false;
    if (!(query_box.max[0] > query_box.min[0]) || !(query_box.max[1] > query_box.min[1])) return false;
    if (!(viewport_width > 0.0) || !(viewport_height > 0.0)) return false;
    double w = viewport_width, h = viewport_height;
    const double m = std::max(w, h);
    // Both sides shrink by the same factor to keep the aspect ratio: with a limit of M, a viewport
    // of 2M by M gives M by M / 2.
    if (m > double(viewport_density_max_side)) {
        w *= double(viewport_density_max_side) / m;
        h *= double(viewport_density_max_side) / m;
    }
    density_width = uint32_t(std::clamp(std::ceil(w), 1.0, double(viewport_density_max_side)));
    density_height = uint32_t(std::clamp(std::ceil(h), 1.0, double(viewport_density_max_side)));
    density_image.assign(uint64_t(density_width) * density_height * 4, 0);
    return true;
}

// Blends a colour over one pixel, which is stored with its colour already multiplied by alpha. An
// opaque 200 at opacity 0.5 on an empty pixel stores 100 with alpha 128. The image must exist and
// column and row must lie inside it.
void ViewportQueryState::blend_pixel(uint32_t column, uint32_t row, const std::array<uint8_t, 4>& color,
                                     double opacity) {
    double alpha = std::clamp(double(color[3]) * opacity / 255.0, 0.0, 1.0);
    if (alpha == 0.0 || std::isnan(alpha)) return;
    alpha = std::max(alpha, min_opacity);
    uint8_t* pixel = density_image.data() + (uint64_t(column) + uint64_t(row) * density_width) * 4;
    auto channel = [](double v) { return uint8_t(std::clamp<long>(std::lround(v * 255.0), 0, 255)); };
    for (int k = 0; k < 3; ++k)
        pixel[k] = channel(double(color[k]) / 255.0 * alpha + double(pixel[k]) / 255.0 * (1.0 - alpha));
    pixel[3] = channel(double(pixel[3]) / 255.0 * (1.0 - alpha) + alpha);
    density_used = true;
}

// Paints boxes of one cell, weighting a pixel by the area covered. Clipping and costing come first
// and painting second, so a false return means no pixel was changed and the caller can choose
// another way to show the cell.
bool ViewportQueryState::paint_density_boxes(uint64_t cell, const std::vector<RealBox>& boxes) {
    if (!ensure_density_image()) return false;
    const double qx0 = query_box.min[0], qy0 = query_box.min[1];
    const double pw = (query_box.max[0] - qx0) / density_width, ph = (query_box.max[1] - qy0) / density_height;
    struct Span {
        RealBox box;
        uint32_t c0, c1, r0, r1;
    };
    std::vector<Span> spans;
    uint64_t sum = 0;
    for (const RealBox& raw : boxes) {
        const RealBox b{{{std::max(raw.min[0], qx0), std::max(raw.min[1], qy0)}},
                        {{std::min(raw.max[0], query_box.max[0]), std::min(raw.max[1], query_box.max[1])}}};
        if (!(b.min[0] < b.max[0]) || !(b.min[1] < b.max[1])) continue;
        auto first = [](double v, double size, uint32_t count) {
            return uint32_t(std::min(double(count - 1), std::max(0.0, std::floor(v / size))));
        };
        auto last = [](double v, double size, uint32_t count) {
            // The ceil minus one keeps a box that ends exactly on a pixel border out of the next
            // pixel. With pixels of size 2, a box from 1 to 4 covers pixels 0 and 1, not 2.
            return uint32_t(std::min(double(count - 1), std::max(0.0, std::ceil(v / size) - 1.0)));
        };
        Span s{b, first(b.min[0] - qx0, pw, density_width), last(b.max[0] - qx0, pw, density_width),
               first(b.min[1] - qy0, ph, density_height), last(b.max[1] - qy0, ph, density_height)};
        if (s.c1 < s.c0 || s.r1 < s.r0) continue;
        sum += uint64_t(s.c1 - s.c0 + 1) * (s.r1 - s.r0 + 1);
        if (sum > viewport_density_max_work || density_work + sum > viewport_density_max_work) return false;
        spans.push_back(s);
    }
    const int64_t layer = scene->dominant_layer(cell, layer_mask, dominant_layer_memo);
    if (layer < 0 || uint64_t(layer) >= scene->layers.size()) return false;
    const std::array<uint8_t, 4> color = scene->layers[uint64_t(layer)].color;
    const double f = fill_fraction(cell);
    for (const Span& s : spans)
        for (uint32_t r = s.r0; r <= s.r1; ++r)
            for (uint32_t c = s.c0; c <= s.c1; ++c) {
                const double px0 = qx0 + c * pw, py0 = qy0 + r * ph;
                const double ow = overlap(s.box.min[0], s.box.max[0], px0, px0 + pw);
                const double oh = overlap(s.box.min[1], s.box.max[1], py0, py0 + ph);
                if (ow <= 0.0 || oh <= 0.0) continue;
                blend_pixel(c, r, color, std::clamp(ow * oh * f / (pw * ph), min_opacity, 1.0));
            }
    density_work += sum;
    return true;
}

// Paints a whole block of a placement's array at a cost set by the image size, not the instance
// count. On axis-aligned steps the summed overlap with a pixel is the overlap along x times that
// along y, so two one-dimensional tables are enough. Both index ranges are inclusive and must be
// in order.
bool ViewportQueryState::paint_density_lattice(uint64_t cell, const ViewportPlacement& placement,
                                               const ViewportTransform& linear, const ViewportTransform& parent,
                                               const RealBox& child_box, uint32_t column_first, uint32_t column_last,
                                               uint32_t row_first, uint32_t row_last) {
    if (!ensure_density_image()) return false;
    const uint64_t pixels = uint64_t(density_width) * density_height;
    if (density_work + pixels > viewport_density_max_work) return false;
    const int64_t layer = scene->dominant_layer(cell, layer_mask, dominant_layer_memo);
    if (layer < 0 || uint64_t(layer) >= scene->layers.size()) return false;
    const std::array<uint8_t, 4> color = scene->layers[uint64_t(layer)].color;
    double ex, ey;
    if (!scene->instance_offset(placement, column_first, row_first, ex, ey)) return false;
    // The box of the block's first instance; the others are this box shifted by whole steps.
    const RealBox element = transform_box(child_box, compose_transform(parent, linear, ex, ey));
    const double cx = to_user(placement.column_step[0]), cy = to_user(placement.column_step[1]);
    const double rx = to_user(placement.row_step[0]), ry = to_user(placement.row_step[1]);
    const double csx = parent.m00 * cx + parent.m01 * cy, csy = parent.m10 * cx + parent.m11 * cy;
    const double rsx = parent.m00 * rx + parent.m01 * ry, rsy = parent.m10 * rx + parent.m11 * ry;
    // Rounding allowance relative to the largest step component, so a quarter turn with tiny
    // leftover terms still counts as axis-aligned.
    const double t = std::max({1.0, std::fabs(csx), std::fabs(csy), std::fabs(rsx), std::fabs(rsy)}) * 0x1p-48;
    const uint64_t columns = uint64_t(column_last) - column_first + 1, rows = uint64_t(row_last) - row_first + 1;
    double step_x, step_y;
    uint64_t count_x, count_y;
    // Either columns run along x and rows along y, or the parent or the steps swap them. Skewed
    // lattices do not separate into x and y and are refused.
    if (std::fabs(csy) <= t && std::fabs(rsx) <= t) {
        step_x = csx, count_x = columns, step_y = rsy, count_y = rows;
    } else if (std::fabs(csx) <= t && std::fabs(rsy) <= t) {
        step_x = rsx, count_x = rows, step_y = csy, count_y = columns;
    } else {
        return false;
    }
    const double f = fill_fraction(cell);
    const double qx0 = query_box.min[0], qy0 = query_box.min[1];
    const double pw = (query_box.max[0] - qx0) / density_width, ph = (query_box.max[1] - qy0) / density_height;
    const double width = element.max[0] - element.min[0], height = element.max[1] - element.min[1];
    // Overlap of [p0, p1] with the intervals [a + k s, a + k s + e], k < n.
    auto covered = [](double p0, double p1, double a, double e, double s, uint64_t n) {
        // Each ramp difference measures how far the pixel extends past the interval starts, less
        // how far it extends past their ends. For intervals [0, 1] and [2, 3] and a pixel [0, 3]
        // this is 4 - 0 - 2 + 0 = 2. The sums can be huge and nearly equal, hence binary128.
        const __float128 v = ramp_sum(n, p1, a, s) - ramp_sum(n, p0, a, s) - ramp_sum(n, p1, __float128(a) + e, s) +
                             ramp_sum(n, p0, __float128(a) + e, s);
        return double(v);
    };
    std::vector<double> along_x(density_width), along_y(density_height);
    for (uint32_t c = 0; c < density_width; ++c)
        along_x[c] = covered(qx0 + c * pw, qx0 + (c + 1) * pw, element.min[0], width, step_x, count_x);
    for (uint32_t r = 0; r < density_height; ++r)
        along_y[r] = covered(qy0 + r * ph, qy0 + (r + 1) * ph, element.min[1], height, step_y, count_y);
    for (uint32_t r = 0; r < density_height; ++r) {
        if (!(along_y[r] > 0.0)) continue;
        for (uint32_t c = 0; c < density_width; ++c) {
            if (!(along_x[c] > 0.0)) continue;
            // Overlapping instances are counted once each, so the ratio can exceed 1 and is
            // capped.
            blend_pixel(c, r, color, std::clamp(along_x[c] * along_y[r] * f / (pw * ph), min_opacity, 1.0));
        }
    }
    density_work += pixels;
    return true;
}

// Estimates how much of a cell's bounding box is filled: its own layer coverage plus instances
// times child box area times child fraction, over its area. With area 100, coverage 0.1 and five
// instances of a child of area 4 filled to 0.5, that is (10 + 10) / 100 = 0.2. Overlaps are not
// removed, so the result is capped at 1.
double ViewportQueryState::fill_fraction(uint64_t cell) {
    const uint64_t cell_count = scene->cells.size();
    if (cell >= cell_count) return 0.0;
    if (fill_memo[cell] >= 0.0) return fill_memo[cell];
    // Frames of an explicit walk: a deep hierarchy must not exhaust the call stack. A cell's memo
    // reads 0 while it is being computed, so a cycle contributes nothing.
    struct Frame {
        uint64_t cell;
        double area;
        double sum;
        uint64_t next;
    };
    std::vector<Frame> stack;
    auto enter = [&](uint64_t c) {
        fill_memo[c] = 0.0;
        const ViewportCell& record = scene->cells[c];
        if (!record.bounds_valid) return;
        const RealBox b = box_to_user_units(record.bounds);
        const double area = std::max(0.0, b.max[0] - b.min[0]) * std::max(0.0, b.max[1] - b.min[1]);
        // A box without area cannot be divided by, so it counts as full. A cell without valid
        // bounds keeps the 0 set above.
        if (area == 0.0) {
            fill_memo[c] = 1.0;
            return;
        }
        stack.push_back({c, area, area * double(scene->cell_layer_coverage(record).coverage), 0});
    };
    enter(cell);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const ViewportRange range = scene->cells[frame.cell].placement_range;
        // Stops early once the area is reached, since further children cannot raise the capped
        // result.
        if (frame.sum >= frame.area || frame.next >= range.count) {
            fill_memo[frame.cell] = frame.sum >= frame.area ? 1.0 : std::min(1.0, std::max(0.0, frame.sum / frame.area));
            stack.pop_back();
            continue;
        }
        const ViewportPlacement p = scene->placement(range.first + frame.next);
        if (p.child_cell >= cell_count) {
            fill_memo[frame.cell] = 0.0;
            stack.pop_back();
            continue;
        }
        // enter can grow the stack and leave frame dangling, so the loop restarts at once. next is
        // not advanced, and the same placement is read again when the child's memo is ready.
        if (fill_memo[p.child_cell] < 0.0) {
            enter(p.child_cell);
            continue;
        }
        const ViewportCell& child = scene->cells[p.child_cell];
        const RealBox box = transform_box(box_to_user_units(child.bounds), placement_linear_transform(p));
        const double a = std::max(0.0, box.max[0] - box.min[0]) * std::max(0.0, box.max[1] - box.min[1]);
        frame.sum += double(placement_instances(p)) * a * fill_memo[p.child_cell];
        ++frame.next;
    }
    return fill_memo[cell];
}

// Returns the first layer in the cell's own list that the mask does not hide, or else the first
// one found below it in placement order; -1 if there is none. Results are cached, so a memo may be
// used with one mask only.
int64_t ViewportScene::dominant_layer(uint64_t cell, const std::vector<bool>& mask, std::vector<int64_t>& memo) const {
    if (!sidecar_valid() || cell >= cells.size() || memo.size() < cells.size()) return -1;
    if (memo[cell] != -2) return memo[cell];
    auto own_layer = [&](uint64_t c) -> int64_t {
        if (c >= cell_layers.size()) return -1;
        for (uint64_t layer : cell_layers[c])
            if (layer < mask.size() && !mask[layer]) return int64_t(layer);
        return -1;
    };
    // An explicit walk in placement order. A cell on the walk's path is marked -3 in the memo and
    // reads as having no layer, so a cyclic hierarchy ends instead of recursing for ever; the mark
    // costs nothing per call, where a per-call flag array would cost the cell count on every miss.
    constexpr int64_t on_path = -3;
    struct Frame {
        uint64_t cell;
        uint64_t next;
    };
    std::vector<Frame> stack;
    int64_t returned = -1;
    // Returns true if the cell was pushed and must be walked, or false if its answer is already in
    // returned.
    auto enter = [&](uint64_t c) -> bool {
        if (memo[c] != -2) {
            returned = memo[c];
            return false;
        }
        const int64_t own = own_layer(c);
        if (own >= 0) {
            memo[c] = own;
            returned = own;
            return false;
        }
        memo[c] = on_path;
        stack.push_back({c, 0});
        return true;
    };
    enter(cell);
    bool have_child_result = false;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (have_child_result) {
            have_child_result = false;
            // A layer found below settles the parent too, and goes on up the path frame by frame.
            // With -1 the parent carries on with its next placement.
            if (returned >= 0) {
                memo[frame.cell] = returned;
                stack.pop_back();
                have_child_result = true;
                continue;
            }
        }
        const ViewportRange range = cells[frame.cell].placement_range;
        if (frame.next >= range.count) {
            memo[frame.cell] = -1;
            returned = -1;
            stack.pop_back();
            have_child_result = true;
            continue;
        }
        const ViewportPlacement p = placement(range.first + frame.next);
        // Advanced before enter is called, because a push can move the frames and invalidate this
        // reference.
        ++frame.next;
        if (!sidecar_valid()) {
            // Nothing on the path is known: leave those cells uncomputed.
            for (const Frame& open : stack) memo[open.cell] = -2;
            return -1;
        }
        if (placement_instances(p) == 0) continue;
        if (p.child_cell >= cells.size() || memo[p.child_cell] == on_path) continue;
        if (!enter(p.child_cell)) {
            if (returned >= 0) {
                memo[frame.cell] = returned;
                stack.pop_back();
                have_child_result = true;
            }
        }
    }
    return memo[cell] == -2 ? -1 : memo[cell];
}

}  // namespace velt
