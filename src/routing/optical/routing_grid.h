#pragma once
#include <cstdint>
#include <optional>

#include "geometry/vector.h"

namespace velt {

class Port;

// A grid cell or a cell offset of the optical router: cell (i, j) is centred on (i g, j g) database
// units, g being the router's grid size.
using Cell = Vector<int32_t, 2>;
// A box of cells, both corners inclusive; min above max is empty.
using CellBox = Box<int32_t>;

// Cells the packed routing-state key can hold on either axis: [-2^29, 2^29 - 1].
constexpr int32_t routing_cell_min = -(int32_t(1) << 29);
constexpr int32_t routing_cell_max = (int32_t(1) << 29) - 1;

// A search state: a cell and one of the eight routing directions (degrees).
struct RoutingState {
    int32_t x = 0;
    int32_t y = 0;
    int32_t direction = 0;
    bool operator==(const RoutingState& other) const {
        return x == other.x && y == other.y && direction == other.direction;
    }
};

// The cell of a coordinate on a grid of `grid` units: floor((v + h) / grid) in double precision,
// h = grid / 2 truncated, so the nearest cell centre with halves going up; clamped to the signed
// 32-bit range.
int32_t grid_cell(int64_t v, int64_t grid);

// Routing directions: integer degrees in steps of 45, counter-clockwise from +x.
// The angle brought into [0, 360), or 0 when that is not one of the eight directions.
int32_t normalize_direction(int64_t angle);
// The nearest of the eight directions; `exact` is set when the angle (reduced modulo 360) lies
// within 1e-16 of it.
int32_t round_direction(double angle, bool& exact);
inline bool is_axis_aligned(int32_t direction) {
    return direction == 0 || direction == 90 || direction == 180 || direction == 270;
}
inline bool is_diagonal(int32_t direction) {
    return direction == 45 || direction == 135 || direction == 225 || direction == 315;
}
// Unit cell step of a direction; (0, 0) for anything else.
Cell direction_step(int32_t direction);
// Occupancy slot of a direction: 0 horizontal, 1 rising diagonal, 2 vertical, 3 falling diagonal,
// 4 for anything else.
int32_t direction_class(int32_t direction);
// Whether (dx, dy) is a positive multiple of the direction's unit step.
bool is_forward_step(int32_t direction, int64_t dx, int64_t dy);
// (longitudinal, lateral) of an offset seen from an axis direction, lateral positive to the left;
// (0, 0) for a diagonal direction.
Cell to_direction_frame(int32_t direction, const Cell& offset);

// Where port B lies for a route that leaves port A (database units, lateral positive to the
// left) and A's rounded input direction, for two ports facing each other; none otherwise.
struct FacingOffset {
    int64_t longitudinal = 0;
    int64_t lateral = 0;
    int32_t direction = 0;
};
std::optional<FacingOffset> facing_port_offset(const Port& a, const Port& b);

// Packed key of a state: x + 2^29 in bits 63..34, y + 2^29 in bits 33..4, direction / 45 in the
// low four bits. False, key untouched, when the state does not fit.
bool pack_routing_state(const RoutingState& state, uint64_t& key);
RoutingState unpack_routing_state(uint64_t key);

// Key of a cell in sorted cell sets: x in the high word, y as an unsigned low word.
inline uint64_t cell_key(const Cell& cell) {
    return (uint64_t(uint32_t(cell[0])) << 32) | uint64_t(uint32_t(cell[1]));
}

// Tiles of 64 x 64 cells.
constexpr int32_t tile_size = 64;
constexpr int32_t tile_cells = tile_size * tile_size;
// Tile coordinate and in-tile offset of a cell, per axis (floor division).
struct TilePosition {
    Cell tile;
    Cell offset;
};
inline TilePosition tile_of(const Cell& cell) {
    // Arithmetic right shift is floor division by 64 for negative values too.
    return {{cell[0] >> 6, cell[1] >> 6}, {cell[0] & 63, cell[1] & 63}};
}
inline int32_t tile_index(const Cell& offset) { return offset[0] + tile_size * offset[1]; }
inline Cell tile_cell(const Cell& tile, int32_t index) {
    return {tile[0] * tile_size + index % tile_size, tile[1] * tile_size + index / tile_size};
}

}  // namespace velt
