/*
 * Keeps optical routing occupancy in sparse 64 by 64 cell tiles that are made on first write, so
 * an absent tile reads as free space. Obstacles go in cell by cell, and a cell that turns from
 * free to blocked then raises halo counters in the cells around it. Those counters depend on the
 * two radii in effect, so changing a radius rebuilds them from the blocked cells. Erasing a tile
 * ends the life of pointers and references to it, the ones held in caches included.
 */
#include "routing/optical/optical_router.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velt {

int32_t OpticalRouter::to_cell(int64_t v) const { return grid_cell(v, grid_size); }

const RoutingTile* OpticalRouter::find_tile(const Cell& tile) const {
    // Null stands for a tile that was never made or has been erased. The pointer is borrowed from
    // the map and lasts until that tile is erased.
    auto it = tiles.find(tile_key(tile));
    return it == tiles.end() ? nullptr : it->second.get();
}

const RoutingTile* OpticalRouter::find_tile_cached(const Cell& tile, TileCache& cache) const {
    // A miss is cached as well, as a null `found`, which is why `valid` is a separate flag. A
    // cache must not be kept across the making or erasing of its tile, or it answers with the old
    // state.
    if (!cache.valid || cache.tile != tile) {
        cache.tile = tile;
        cache.found = find_tile(tile);
        cache.valid = true;
    }
    return cache.found;
}

RoutingTile& OpticalRouter::tile_for_writing(const Cell& tile) {
    // The map owns tiles through pointers, so a returned reference stays good while other tiles
    // are added.
    std::unique_ptr<RoutingTile>& slot = tiles[tile_key(tile)];
    if (!slot) slot = std::make_unique<RoutingTile>();
    return *slot;
}

// Drops the tile whatever it holds. Halo counts that its cells raised in neighbouring tiles are
// not touched.
void OpticalRouter::remove_tile(const Cell& tile) { tiles.erase(tile_key(tile)); }

void OpticalRouter::remove_tile_if_empty(const Cell& tile) {
    auto it = tiles.find(tile_key(tile));
    if (it != tiles.end() && it->second->empty()) tiles.erase(it);
}

void OpticalRouter::remove_empty_tiles() {
    // Keys are gathered first because erasing inside the loop would invalidate the iterator it
    // runs on.
    std::vector<uint64_t> empty;
    for (const auto& [key, tile] : tiles)
        if (tile->empty()) empty.push_back(key);
    for (uint64_t key : empty) tiles.erase(key);
}

void OpticalRouter::remove_all_tiles() { tiles.clear(); }

CellBox OpticalRouter::used_cell_bounds() const {
    // Starts inverted so that the first used tile sets both corners. With no used tile it is
    // returned as it is, min above max, which is the empty box.
    CellBox box{{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()},
                {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min()}};
    for (const auto& [key, tile] : tiles) {
        if (tile->used_cells == 0) continue;
        // The cast through uint32_t brings back negative tile coordinates: a low word of
        // 0xFFFFFFFF gives tile y = -1.
        const Cell t{int32_t(uint32_t(key >> 32)), int32_t(uint32_t(key))};
        // Whole tiles are counted, so the bounds can reach past the cells in use: one used cell in
        // tile (-1, 0) gives x from -64 to -1 and y from 0 to 63.
        const Cell lo = tile_cell(t, 0);
        const Cell hi = tile_cell(t, tile_cells - 1);
        box.min = {std::min(box.min[0], lo[0]), std::min(box.min[1], lo[1])};
        box.max = {std::max(box.max[0], hi[0]), std::max(box.max[1], hi[1])};
    }
    return box;
}

// Moves one counter by one step; only the sign of `delta` counts. `halo_entries` is kept equal to
// the number of nonzero counters in both arrays of the tile, so it changes only when a counter
// leaves or reaches zero.
void OpticalRouter::change_halo_count(const Cell& cell, int32_t cls, HaloKind kind, int32_t delta) {
    if (delta == 0 || cls < 0 || cls > 3) return;
    const TilePosition pos = tile_of(cell);
    // Four counters lie side by side for each cell: offset (3, 2) is cell 131, so its class 2
    // counter is at 131 * 4 + 2 = 526.
    const size_t index = size_t(tile_index(pos.offset)) * 4 + size_t(cls);
    if (delta > 0) {
        RoutingTile& tile = tile_for_writing(pos.tile);
        std::unique_ptr<RoutingTile::HaloArray>& array =
            kind == HaloKind::spacing ? tile.spacing_halo : tile.crossing_halo;
        if (!array) array = std::make_unique<RoutingTile::HaloArray>();
        if ((*array)[index]++ == 0) ++tile.halo_entries;
        return;
    }
    // Lowering a count looks the tile up without making it, and a count already at zero stays
    // there.
    auto it = tiles.find(tile_key(pos.tile));
    if (it == tiles.end()) return;
    RoutingTile& tile = *it->second;
    std::unique_ptr<RoutingTile::HaloArray>& array = kind == HaloKind::spacing ? tile.spacing_halo : tile.crossing_halo;
    if (!array || (*array)[index] == 0) return;
    if (--(*array)[index] == 0 && tile.halo_entries > 0) --tile.halo_entries;
    // Has to come last, as `tile` and `array` refer into the tile erased here.
    if (tile.empty()) tiles.erase(it);
}

// Raises or lowers the counters on both sides of a blocked cell, leaving out the cell itself. With
// radius 2, class 0 at (10, 10) touches (10, 8), (10, 9), (10, 11) and (10, 12). A later call with
// -1 cancels an earlier one only if the radii are still the same.
void OpticalRouter::stamp_halo(const Cell& cell, int32_t delta) {
    // Cells across each direction class at distance 1 to R: (dx, dy) per unit of j.
    static constexpr int32_t across[4][2] = {{0, -1}, {-1, 1}, {-1, 0}, {-1, -1}};
    auto stamp = [&](int32_t radius, HaloKind kind, int32_t cls) {
        for (int64_t j = -int64_t(radius); j <= radius; ++j) {
            if (j == 0) continue;
            const int64_t x = int64_t(cell[0]) + j * across[cls][0];
            const int64_t y = int64_t(cell[1]) + j * across[cls][1];
            if (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max() ||
                y < std::numeric_limits<int32_t>::min() || y > std::numeric_limits<int32_t>::max())
                continue;
            change_halo_count({int32_t(x), int32_t(y)}, cls, kind, delta);
        }
    };
    for (int32_t cls = 0; cls < 4; ++cls) stamp(spacing_radius_in_effect, HaloKind::spacing, cls);
    // Crossing halos are kept for horizontal and vertical directions only, classes 0 and 2.
    stamp(crossing_radius_in_effect, HaloKind::crossing, 0);
    stamp(crossing_radius_in_effect, HaloKind::crossing, 2);
}

void OpticalRouter::set_halo_radii(int32_t spacing_radius, int32_t crossing_radius) {
    spacing_radius = std::clamp(spacing_radius, 0, max_halo_radius);
    crossing_radius = std::clamp(crossing_radius, 0, max_halo_radius);
    if (spacing_radius == spacing_radius_in_effect && crossing_radius == crossing_radius_in_effect) {
        remove_empty_tiles();
        return;
    }
    // Blocked cells are listed before any stamping, since stamping can add tiles to the map being
    // walked.
    std::vector<Cell> blocked;
    for (auto& [key, tile] : tiles) {
        if (tile->spacing_halo) tile->spacing_halo->fill(0);
        if (tile->crossing_halo) tile->crossing_halo->fill(0);
        tile->halo_entries = 0;
        const Cell t{int32_t(uint32_t(key >> 32)), int32_t(uint32_t(key))};
        for (int32_t i = 0; i < tile_cells; ++i)
            if (tile->blocked(i)) blocked.push_back(tile_cell(t, i));
    }
    // The new radii must be in place before the stamping below, which reads them from these
    // members.
    spacing_radius_in_effect = spacing_radius;
    crossing_radius_in_effect = crossing_radius;
    for (const Cell& c : blocked) stamp_halo(c, 1);
    // Tiles that held nothing but old halo counts may now be empty.
    remove_empty_tiles();
}

// Returns true only when the cell goes from free to blocked, which tells the caller to stamp its
// halo. On a cell already blocked it just raises the obstacle count.
bool OpticalRouter::add_obstacle_cell(const Cell& cell, WriteCache& cache) {
    const TilePosition pos = tile_of(cell);
    if (!cache.found || cache.tile != pos.tile) {
        cache.found = &tile_for_writing(pos.tile);
        cache.tile = pos.tile;
    }
    RoutingTile& tile = *cache.found;
    const int32_t index = tile_index(pos.offset);
    if (!tile.blocked(index)) {
        tile.obstacle[size_t(index)] = 1;
        tile.note_blocked(index);
        ++tile.used_cells;
        return true;
    }
    // The count stops at 65535 rather than wrapping to 0, which would read as no obstacle.
    if (tile.obstacle[size_t(index)] < std::numeric_limits<uint16_t>::max()) ++tile.obstacle[size_t(index)];
    return false;
}

// Cells beyond the packable range can never be searched: obstacle boxes are clipped to it.
static CellBox clip_to_routing_range(CellBox box) {
    // A box wholly outside the range comes out with min above max, which callers must test for.
    box.min = {std::max(box.min[0], routing_cell_min), std::max(box.min[1], routing_cell_min)};
    box.max = {std::min(box.max[0], routing_cell_max), std::min(box.max[1], routing_cell_max)};
    return box;
}

void OpticalRouter::add_obstacle(Polygon& polygon, ErrorHandler& error) {
    if (error.failed()) return;
    const IntBox bounds = polygon.bounds(error);
    if (error.failed()) return;
    const CellBox box = clip_to_routing_range(to_cell_box(bounds));
    if (box.min[0] > box.max[0] || box.min[1] > box.max[1]) return;
    std::vector<Polygon> polygons{polygon};
    const CellRaster raster = rasterize(polygons, box, error);
    if (error.failed()) return;
    add_obstacle_raster(box, raster);
}

void OpticalRouter::add_obstacle_raster(const CellBox& box, const CellRaster& raster) {
    if (box.min[0] > box.max[0] || box.min[1] > box.max[1]) return;
    const uint64_t width = uint64_t(int64_t(box.max[0]) - box.min[0] + 1);
    const uint64_t height = uint64_t(int64_t(box.max[1]) - box.min[1] + 1);
    // The raster holds one bit per cell in 64-bit words, so 10 by 7 cells need 2 words. A shorter
    // raster adds nothing.
    if (raster.size() < (width * height + 63) / 64) return;
    // Cells that turned blocked are remembered only when there are halos to stamp around them.
    const bool halos = spacing_radius_in_effect > 0 || crossing_radius_in_effect > 0;
    std::vector<Cell> turned;
    WriteCache cache;
    for (uint64_t i = 0; i < width * height; ++i) {
        if (!raster_bit(raster, i)) continue;
        // Bits run row by row from the minimum corner: with width 10, bit 23 is the cell 3 to the
        // right and 2 up.
        const Cell c{int32_t(box.min[0] + int64_t(i % width)), int32_t(box.min[1] + int64_t(i / width))};
        if (add_obstacle_cell(c, cache) && halos) turned.push_back(c);
    }
    for (const Cell& c : turned) stamp_halo(c, 1);
}

// Returns the number of cells in the box, whether or not they were blocked before; an empty box
// gives 0.
int64_t OpticalRouter::add_obstacle_box(const CellBox& box) {
    if (box.min[0] > box.max[0] || box.min[1] > box.max[1]) return 0;
    // Cells that turned blocked are remembered only when there are halos to stamp around them.
    const bool halos = spacing_radius_in_effect > 0 || crossing_radius_in_effect > 0;
    std::vector<Cell> turned;
    WriteCache cache;
    // 64-bit counters let the loop end even when the box reaches the highest 32-bit cell.
    for (int64_t y = box.min[1]; y <= box.max[1]; ++y)
        for (int64_t x = box.min[0]; x <= box.max[0]; ++x)
            if (add_obstacle_cell({int32_t(x), int32_t(y)}, cache) && halos) turned.push_back({int32_t(x), int32_t(y)});
    for (const Cell& c : turned) stamp_halo(c, 1);
    return (int64_t(box.max[0]) - box.min[0] + 1) * (int64_t(box.max[1]) - box.min[1] + 1);
}

// Gives whether an obstacle covers the cell, and its net mask, as two separate answers.
std::pair<bool, uint8_t> OpticalRouter::cell_state(const Cell& cell) const {
    const TilePosition pos = tile_of(cell);
    const RoutingTile* tile = find_tile(pos.tile);
    if (!tile) return {false, 0};
    const size_t index = size_t(tile_index(pos.offset));
    return {tile->obstacle[index] != 0, tile->net_mask(int32_t(index))};
}

int32_t OpticalRouter::spacing_halo_count(const Cell& cell, int32_t cls) const {
    const TilePosition pos = tile_of(cell);
    // A cell in an absent tile reaches the overload as a null tile.
    return spacing_halo_count(find_tile(pos.tile), tile_index(pos.offset), cls);
}

int32_t OpticalRouter::crossing_halo_count(const Cell& cell, int32_t cls) const {
    const TilePosition pos = tile_of(cell);
    return crossing_halo_count(find_tile(pos.tile), tile_index(pos.offset), cls);
}

}  // namespace velt
