/*
 * Builds a density field for the top cell of a scene: one plane per used layer, each a grid of
 * floats counting the records whose bounding box reaches a grid cell. The layout step decides from
 * the cell's size whether a field is wanted at all, and gathers its bounds and planes. The grid
 * step then picks a resolution within the side and value limits. Last, each record's box is mapped
 * to a range of grid cells and added to its layer's plane. Cells, geometry and layers must be in
 * place before the field is computed.
 */
#include "viewport/scene/direct_field.h"

#include <quadmath.h>

#include <algorithm>

namespace velt {

namespace {

// Rounds a non-negative binary128 value to the nearest integer, halves up.
uint64_t round_half_up(__float128 value) { return uint64_t(floorq(value + __float128(0.5))); }

}  // namespace

// Sizes the longer side near the square root of the index count, clamped to the side limits, then
// shrinks it until all planes together fit the value limit. The shorter side follows the aspect
// ratio. Returns false, leaving width and height untouched, when there are no planes, an extent is
// not positive or even the smallest grid is too big.
bool direct_field_grid(const ViewportBox& bounds, uint64_t indices, uint64_t planes, uint32_t& width,
                       uint32_t& height) {
    if (planes == 0) return false;
    const __float128 root = ceilq(sqrtq(__float128(indices)));
    const uint64_t target = root <= __float128(direct_field_min_side)   ? direct_field_min_side
                            : root >= __float128(direct_field_max_side) ? direct_field_max_side
                                                                        : uint64_t(root);
    // Widened before subtracting, because the difference of two 64-bit coordinates can overflow 64
    // bits.
    const __int128 dx = __int128(bounds.max[0]) - bounds.min[0], dy = __int128(bounds.max[1]) - bounds.min[1];
    if (dx <= 0 || dy <= 0) return false;
    const bool x_long = dx >= dy;
    const __float128 long_extent = __float128(x_long ? dx : dy), short_extent = __float128(x_long ? dy : dx);
    // For extents 300 by 200 and n = 1000 this gives 667. The floor of 1 keeps a very thin cell
    // from getting a side of zero.
    auto short_side = [&](uint64_t n) {
        return std::max<uint64_t>(1, round_half_up(__float128(n) * short_extent / long_extent));
    };
    auto fits = [&](uint64_t n) {
        const unsigned __int128 values = (unsigned __int128)planes * n * short_side(n);
        return values <= direct_field_max_values;
    };
    if (!fits(1)) return false;
    uint64_t low = 1, high = target;  // fits(low) holds; find the largest n that fits
    // The search works because the value count never falls as n grows. The middle rounds up: with
    // low 4 and high 5 it tries 5, whereas rounding down would retry 4 forever.
    while (low < high) {
        const uint64_t middle = low + (high - low + 1) / 2;
        if (fits(middle))
            low = middle;
        else
            high = middle - 1;
    }
    const uint32_t n = uint32_t(low), m = uint32_t(short_side(low));
    width = x_long ? n : m;
    height = x_long ? m : n;
    return true;
}

// Accepts only a top cell that holds geometry and no placements. On false the layout may already
// be partly filled, so callers must go by the result.
bool ViewportScene::direct_field_layout(DirectFieldLayout& layout) const {
    const ViewportScene& scene = *this;
    if (scene.top_cell >= scene.cells.size()) return false;
    const ViewportCell& top = scene.cells[scene.top_cell];
    if (top.geometry_range.count == 0 || top.placement_range.count != 0) return false;
    uint64_t indices = 0, bytes = 0;
    bool valid = false;
    layout.plane_layers.clear();
    if (!scene.cell_triangle_counts.empty()) {
        if (scene.top_cell >= scene.cell_triangle_counts.size() || scene.top_cell >= scene.cell_edge_counts.size() ||
            scene.top_cell >= scene.cell_boxes.size() || scene.top_cell >= scene.cell_box_flags.size() ||
            scene.top_cell >= scene.cell_layers.size())
            return false;
        const uint64_t t = scene.cell_triangle_counts[scene.top_cell], e = scene.cell_edge_counts[scene.top_cell];
        // Three indices per triangle and two per edge, saturating so that huge counts stay above
        // the thresholds instead of wrapping. With 10 records, 100 triangles and 50 edges this is
        // 400 indices and 400 + 8000 = 8400 bytes.
        indices = saturating_sum(saturating_product(3, t), saturating_product(2, e));
        bytes = saturating_sum(saturating_product(40, top.geometry_range.count), saturating_product(20, indices));
        layout.bounds = scene.cell_boxes[scene.top_cell];
        valid = scene.cell_box_flags[scene.top_cell] != 0;
        for (uint64_t layer : scene.cell_layers[scene.top_cell]) {
            if (layer > UINT32_MAX) return false;
            layout.plane_layers.push_back(uint32_t(layer));
        }
    } else {
        // Without per-cell tables the same totals come from walking the records. Flagging layers
        // first lists each one once, in ascending order.
        std::vector<uint8_t> used(scene.layers.size(), 0);
        for (uint64_t k = 0; k < top.geometry_range.count; ++k) {
            const ViewportGeometry g = scene.geometry(top.geometry_range.first + k);
            const uint64_t own = saturating_sum(saturating_product(3, g.triangle_range.count),
                                                saturating_product(2, g.edge_range.count));
            indices = saturating_sum(indices, own);
            bytes = saturating_sum(bytes, saturating_sum(40, saturating_product(20, own)));
            if (g.layer >= scene.layers.size()) return false;
            used[g.layer] = 1;
            if (!valid) {
                layout.bounds = g.bounds;
                valid = true;
            } else {
                layout.bounds.unite(g.bounds);
            }
        }
        for (uint64_t layer = 0; layer < used.size(); ++layer)
            if (used[layer]) {
                if (layer > UINT32_MAX) return false;
                layout.plane_layers.push_back(uint32_t(layer));
            }
    }
    if (!valid || layout.bounds.min[0] >= layout.bounds.max[0] || layout.bounds.min[1] >= layout.bounds.max[1]) return false;
    if (layout.plane_layers.empty()) return false;
    // Exceeding either threshold is enough to go on; a cell within both gets no field.
    if (indices <= direct_field_index_threshold && bytes <= direct_field_byte_threshold) return false;
    return direct_field_grid(layout.bounds, indices, layout.plane_layers.size(), layout.width, layout.height);
}

// Maps [a, b] to a half-open range of cells, rounding the start down and the end up. Over [0, 10]
// with 4 cells, 2 to 5 gives {0, 2}: 8 / 10 is 0 and 20 / 10 is exactly 2. Neither a nor b may lie
// below low, since the offsets are taken as unsigned.
std::pair<uint32_t, uint32_t> cell_span(int64_t a, int64_t b, int64_t low, int64_t high, uint32_t count) {
    // Exact: offsets within the field need 64 bits unsigned, their products with the cell count
    // at most 76.
    if (count == 0 || low >= high) return {0, 0};
    const unsigned __int128 extent = (unsigned __int128)(__int128(high) - low);
    const unsigned __int128 from = (unsigned __int128)(__int128(a) - low) * count;
    const unsigned __int128 to = (unsigned __int128)(__int128(b) - low) * count;
    uint64_t first = uint64_t(from / extent);
    first = std::min<uint64_t>(first, count - 1);
    uint64_t end = uint64_t(to / extent + (to % extent != 0));
    end = std::min<uint64_t>(end, count);
    if (a < b && end <= first) end = first + 1;
    return {uint32_t(first), uint32_t(std::max(end, first))};
}

void ViewportScene::compute_direct_field() {
    // Cleared before the layout check, so a scene that gets no field does not keep an earlier one.
    direct_field.reset();
    direct_field_path.clear();
    direct_field_cache_hit = false;
    DirectFieldLayout layout;
    if (!direct_field_layout(layout)) return;
    auto field = std::make_shared<ViewportDirectField>();
    field->top_cell = top_cell;
    field->bounds = layout.bounds;
    field->width = layout.width;
    field->height = layout.height;
    field->plane_layers = layout.plane_layers;
    const uint64_t w = layout.width, h = layout.height, plane_size = w * h;
    // Maps a layer to its plane, with -1 for layers that have none; records on those are passed
    // over below.
    std::vector<int64_t> plane_of(layers.size(), -1);
    for (uint64_t p = 0; p < layout.plane_layers.size(); ++p)
        if (layout.plane_layers[p] < plane_of.size()) plane_of[layout.plane_layers[p]] = int64_t(p);
    std::vector<int64_t> difference(plane_size * layout.plane_layers.size(), 0);
    const ViewportRange range = cells[top_cell].geometry_range;
    for (uint64_t k = 0; k < range.count; ++k) {
        const ViewportGeometry g = geometry(range.first + k);
        if (g.layer >= plane_of.size() || plane_of[g.layer] < 0) continue;
        const auto [c0, c1] = cell_span(g.bounds.min[0], g.bounds.max[0], layout.bounds.min[0], layout.bounds.max[0], layout.width);
        const auto [r0, r1] = cell_span(g.bounds.min[1], g.bounds.max[1], layout.bounds.min[1], layout.bounds.max[1], layout.height);
        if (c1 <= c0 || r1 <= r0) continue;
        int64_t* plane = difference.data() + uint64_t(plane_of[g.layer]) * plane_size;
        // Marks only the corners of the box, so the cost per record does not depend on its area.
        // Columns [1, 3) and rows [0, 2) put +1 at row 0 column 1, -1 at row 0 column 3, -1 at row
        // 2 column 1 and +1 at row 2 column 3.
        plane[uint64_t(r0) * w + c0] += 1;
        // A box reaching the last column has nothing to cancel there, and index c1 = w would land
        // in the next row.
        if (c1 < w) plane[uint64_t(r0) * w + c1] -= 1;
        if (r1 < h) plane[uint64_t(r1) * w + c0] -= 1;
        if (c1 < w && r1 < h) plane[uint64_t(r1) * w + c1] += 1;
    }
    field->cells.resize(difference.size());
    for (uint64_t p = 0; p < layout.plane_layers.size(); ++p) {
        int64_t* plane = difference.data() + p * plane_size;
        for (uint64_t r = 0; r < h; ++r)
            for (uint64_t c = 0; c < w; ++c) {
                // Turns the corner marks into counts in place. The left and upper neighbours are
                // already summed, which is why rows and columns must run upward; the diagonal one
                // is in both and is subtracted once. Summing in integers keeps rounding out until
                // the final float.
                int64_t& v = plane[r * w + c];
                if (c > 0) v += plane[r * w + c - 1];
                if (r > 0) v += plane[(r - 1) * w + c];
                if (c > 0 && r > 0) v -= plane[(r - 1) * w + c - 1];
                field->cells[p * plane_size + r * w + c] = float(v);
            }
    }
    direct_field = std::move(field);
}

}  // namespace velt
