#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "hierarchy/reference.h"
#include "routing/optical/routing_grid.h"

namespace velt {

// The kind of element a stamp or a route section stands for.
enum class PathEventKind : uint8_t { end = 0, bend90 = 1, bend45 = 2, crossing = 3, s_bend = 4 };

// "90° bend", "45° bend", "Crossing", "S bend"; "Route section" for anything else.
const char* path_event_kind_name(PathEventKind kind);

// A run of cells on one row of a footprint: x from x0 to x1 (inclusive) at y.
struct CellRow {
    int32_t y = 0;
    int32_t x0 = 0;
    int32_t x1 = 0;
};

// The grid image of one element for one entry cell: cells relative to the entry cell.
struct CellFootprint {
    Cell exit_offset{};
    Cell min_cell{};
    Cell max_cell{};
    std::vector<Cell> cells;
    // The same cells as runs along rows, made from `row_cells` cells; a footprint whose cells
    // changed since is tested cell by cell.
    std::vector<CellRow> rows;
    size_t row_cells = 0;
};

// A compact set of cells: bounds and the sorted, distinct cell keys.
struct CellSet {
    Cell min_cell{};
    Cell max_cell{};
    std::vector<uint64_t> keys;
};

// Component-wise minimum and maximum of the cells; both (0, 0) for an empty list.
std::array<Cell, 2> cell_bounds(const std::vector<Cell>& cells);
// The straight run of an offset along its sign vector, without the entry cell.
CellFootprint line_footprint(const Cell& offset);
CellSet make_cell_set(const std::vector<Cell>& cells);
// Sets the bounds and the rows of a footprint from its cells.
void index_footprint(CellFootprint& footprint);

// One of the eight transforms of cell offsets with the entry port it goes with.
struct StampTransform {
    int32_t xx = 1, xy = 0, yx = 0, yy = 1;  // (x, y) -> (xx x + xy y, yx x + yy y)
    int32_t entry_port = 0;
    // Computed in 64 bits and clamped to the 32-bit range, so that no far offset overflows.
    Cell apply(const Cell& c) const {
        auto clamp = [](int64_t v) {
            return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
        };
        return {clamp(int64_t(xx) * c[0] + int64_t(xy) * c[1]), clamp(int64_t(yx) * c[0] + int64_t(yy) * c[1])};
    }
};
// The transform of a stamp entered in `direction` and turning counter-clockwise (turn 1) or
// clockwise (turn 0); axis directions enter through port 0, diagonal ones through port 1.
StampTransform stamp_transform(int32_t direction, int32_t turn);

// A component on the routing grid, in its canonical orientation, with its cells ready for every
// travel direction and turn sense. N is the port count.
template <size_t N>
struct ComponentStamp {
    Reference reference{nullptr};
    int32_t width = 0;
    int32_t height = 0;
    Cell origin{};
    std::array<Cell, N> port_cells{};
    std::vector<Cell> core_cells;
    std::vector<Cell> clearance_cells;
    std::array<CellFootprint, 16> core_footprints;
    std::array<CellFootprint, 16> clearance_footprints;
    double cost = 0.0;

    // The footprint entered in `direction` with `turn`: cells relative to the entry port cell.
    CellFootprint footprint(int32_t direction, int32_t turn, bool clearance) const {
        const StampTransform t = stamp_transform(direction, turn);
        const Cell entry = port_cells[size_t(t.entry_port)];
        const Cell exit = port_cells[size_t(1 - t.entry_port)];
        CellFootprint result;
        result.exit_offset = t.apply({exit[0] - entry[0], exit[1] - entry[1]});
        const std::vector<Cell>& source = clearance ? clearance_cells : core_cells;
        result.cells.reserve(source.size());
        for (const Cell& c : source) result.cells.push_back(t.apply({c[0] - entry[0], c[1] - entry[1]}));
        index_footprint(result);
        return result;
    }
};

}  // namespace velt
