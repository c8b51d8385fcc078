/*
 * Turns lists of grid cells into the forms the router works with: bounds, runs along rows, and
 * sorted key sets. Straight footprints are generated here and indexed at once, while a component's
 * cells are first turned into the travel direction by a stamp transform and then indexed the same
 * way. The functions share no state.
 */
#include "routing/optical/component_stamp.h"

#include <algorithm>
#include <cstdlib>

namespace velt {

const char* path_event_kind_name(PathEventKind kind) {
    switch (kind) {
        case PathEventKind::bend90: return "90° bend";
        case PathEventKind::bend45: return "45° bend";
        case PathEventKind::crossing: return "Crossing";
        case PathEventKind::s_bend: return "S bend";
        default: return "Route section";
    }
}

std::array<Cell, 2> cell_bounds(const std::vector<Cell>& cells) {
    if (cells.empty()) return {Cell{0, 0}, Cell{0, 0}};
    Cell lo = cells[0], hi = cells[0];
    for (const Cell& c : cells) {
        lo = {std::min(lo[0], c[0]), std::min(lo[1], c[1])};
        hi = {std::max(hi[0], c[0]), std::max(hi[1], c[1])};
    }
    return {lo, hi};
}

CellFootprint line_footprint(const Cell& offset) {
    // The sign vector gives one cell per step: (-2, 2) yields (-1, 1) and (-2, 2). The offset must
    // lie on an axis or an exact diagonal, otherwise the last cell differs from exit_offset.
    const int32_t sx = (offset[0] > 0) - (offset[0] < 0);
    const int32_t sy = (offset[1] > 0) - (offset[1] < 0);
    const int64_t n = std::max(std::llabs(offset[0]), std::llabs(offset[1]));
    CellFootprint result;
    result.exit_offset = offset;
    result.cells.reserve(size_t(n));
    for (int64_t k = 1; k <= n; ++k) result.cells.push_back({int32_t(sx * k), int32_t(sy * k)});
    index_footprint(result);
    return result;
}

void index_footprint(CellFootprint& footprint) {
    const std::array<Cell, 2> bounds = cell_bounds(footprint.cells);
    footprint.min_cell = bounds[0];
    footprint.max_cell = bounds[1];
    // A copy is sorted, so the footprint's own cell order is kept.
    std::vector<Cell> sorted = footprint.cells;
    std::sort(sorted.begin(), sorted.end(), [](const Cell& a, const Cell& b) {
        return a[1] != b[1] ? a[1] < b[1] : a[0] < b[0];
    });
    footprint.rows.clear();
    for (const Cell& c : sorted) {
        if (!footprint.rows.empty()) {
            CellRow& last = footprint.rows.back();
            // Joins touching and repeated cells: x = 2, 3, 3, 5 on one row gives the runs 2 to 3
            // and 5 to 5. The sum is formed in 64 bits because x1 may be the largest 32-bit value.
            if (last.y == c[1] && int64_t(c[0]) <= int64_t(last.x1) + 1) {
                last.x1 = std::max(last.x1, c[0]);
                continue;
            }
        }
        footprint.rows.push_back({c[1], c[0], c[0]});
    }
    footprint.row_cells = footprint.cells.size();
}

CellSet make_cell_set(const std::vector<Cell>& cells) {
    CellSet result;
    const std::array<Cell, 2> bounds = cell_bounds(cells);
    result.min_cell = bounds[0];
    result.max_cell = bounds[1];
    result.keys.reserve(cells.size());
    for (const Cell& c : cells) result.keys.push_back(cell_key(c));
    std::sort(result.keys.begin(), result.keys.end());
    // std::unique removes adjacent duplicates only, hence the sort before it.
    result.keys.erase(std::unique(result.keys.begin(), result.keys.end()), result.keys.end());
    return result;
}

StampTransform stamp_transform(int32_t direction, int32_t turn) {
    // Rows: (xx, xy, yx, yy) for turn 1, then for turn 0, and the entry port.
    struct Row {
        int32_t ccw[4];
        int32_t cw[4];
        int32_t entry;
    };
    static constexpr Row rows[8] = {
        {{1, 0, 0, 1}, {1, 0, 0, -1}, 0},     // 0: (x, y) | (x, -y)
        {{0, -1, -1, 0}, {-1, 0, 0, -1}, 1},  // 45: (-y, -x) | (-x, -y)
        {{0, -1, 1, 0}, {0, 1, 1, 0}, 0},     // 90: (-y, x) | (y, x)
        {{1, 0, 0, -1}, {0, 1, -1, 0}, 1},    // 135: (x, -y) | (y, -x)
        {{-1, 0, 0, -1}, {-1, 0, 0, 1}, 0},   // 180: (-x, -y) | (-x, y)
        {{0, 1, 1, 0}, {1, 0, 0, 1}, 1},      // 225: (y, x) | (x, y)
        {{0, 1, -1, 0}, {0, -1, -1, 0}, 0},   // 270: (y, -x) | (-y, -x)
        {{-1, 0, 0, 1}, {0, -1, 1, 0}, 1},    // 315: (-x, y) | (-y, x)
    };
    StampTransform t;
    // An unsupported direction gets the identity transform with entry port 0; the check also keeps
    // the index below within the eight rows.
    if (direction < 0 || direction >= 360 || direction % 45 != 0) return t;
    const Row& row = rows[direction / 45];
    // Any turn other than 1 counts as clockwise.
    const int32_t* m = turn == 1 ? row.ccw : row.cw;
    t.xx = m[0];
    t.xy = m[1];
    t.yx = m[2];
    t.yy = m[3];
    t.entry_port = row.entry;
    return t;
}

}  // namespace velt
