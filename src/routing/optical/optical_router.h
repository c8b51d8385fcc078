#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error_handler.h"
#include "core/layer.h"
#include "geometry/polygon.h"
#include "routing/optical/component_stamp.h"
#include "routing/optical/router_result.h"
#include "routing/optical/routing_grid.h"

namespace velt {

class Component;
class Port;
class PortSpec;

// The S bend of a lateral offset (database units, never negative); may return nothing.
using SBendFactory = std::function<std::shared_ptr<Component>(int64_t offset)>;
// The S bend covering a length and a lateral offset for a port specification (direct links).
using LinkFactory = std::function<std::shared_ptr<Component>(int64_t length, int64_t offset,
                                                             const std::shared_ptr<PortSpec>& spec,
                                                             ErrorHandler& error)>;

// Called with the iteration number during a search.
using SearchProgress = std::function<void(int32_t iteration)>;
// Sets of net keys, ascending.
using NetSet = std::set<uint64_t>;

// Halo radii are held at most this many cells: every cell that turns blocked or free changes the
// halo counts of 12 times the radius of neighbours.
constexpr int32_t max_halo_radius = 1024;

// A clearance band reaching further than this many cells across a step is refused: a stamp grown
// that far could not be rasterized anyway.
constexpr int64_t max_clearance_band_cells = int64_t(1) << 14;

// Bits of a raster over a cell box, row by row from the lowest, x fastest: bit i is bit i % 64 of
// word i / 64.
using CellRaster = std::vector<uint64_t>;
inline bool raster_bit(const CellRaster& raster, uint64_t i) { return (raster[i >> 6] >> (i & 63)) & 1; }

// One straight traversal of the crossing stamp.
// The box of the centres of the first port of each name (empty without ports).
IntBox port_centre_box(const std::unordered_map<std::string, std::vector<Port>>& ports);

struct CrossingPassage {
    Cell delta{};
    Cell min_cell{};
    Cell max_cell{};
    std::vector<Cell> cells;
    CellFootprint line;
    Cell centre_offset{};
    uint8_t crossed_class = 0;
    uint8_t crossed_mask = 0;
    std::vector<uint8_t> cell_masks;
    std::vector<bool> on_centre_line;
};

// Per-cell records of one 64 x 64 tile. Tiles that only carry obstacles stay small: the net
// slots, the history and the two halo arrays are allocated the first time something is written
// to them.
struct RoutingTile {
    // The net mask of every cell and the occupants of its five slots (index cell * 5 + slot).
    struct Slots {
        std::array<uint8_t, tile_cells> net_mask{};
        std::array<uint64_t, tile_cells * 5> owner{};
        std::array<int64_t, tile_cells * 5> count{};
        std::array<bool, tile_cells * 5> shared{};
    };
    using HaloArray = std::array<int32_t, tile_cells * 4>;  // index cell * 4 + class

    std::array<uint16_t, tile_cells> obstacle{};
    // Bit x of word y is set while cell (x, y) of the tile is blocked, so that a search can test a
    // row of cells at once; every change of the obstacle counts or net masks calls note_blocked.
    std::array<uint64_t, tile_size> blocked_rows{};
    std::unique_ptr<Slots> slots;
    std::unique_ptr<std::array<uint16_t, tile_cells * 8>> history;  // index cell * 8 + direction / 45
    std::unique_ptr<HaloArray> spacing_halo;
    std::unique_ptr<HaloArray> crossing_halo;
    // Nets of shared slots: slot index -> (net key, occurrences).
    std::unordered_map<uint32_t, std::vector<std::pair<uint64_t, int64_t>>> shared_lists;
    int32_t used_cells = 0;
    int32_t history_entries = 0;
    int32_t halo_entries = 0;

    bool empty() const { return used_cells == 0 && history_entries == 0 && halo_entries == 0; }
    uint8_t net_mask(int32_t index) const { return slots ? slots->net_mask[size_t(index)] : 0; }
    bool blocked(int32_t index) const { return obstacle[size_t(index)] != 0 || net_mask(index) != 0; }
    void note_blocked(int32_t index) {
        const uint64_t bit = uint64_t(1) << (index & 63);
        uint64_t& row = blocked_rows[size_t(index >> 6)];
        row = blocked(index) ? row | bit : row & ~bit;
    }
};

struct TileKeyHash {
    size_t operator()(uint64_t key) const {
        key ^= key >> 33;
        key *= 0xff51afd7ed558ccdULL;
        key ^= key >> 33;
        return size_t(key);
    }
};

// Readers of neighbouring cells keep the last tile they looked up (an absent one included).
struct TileCache {
    Cell tile{};
    const RoutingTile* found = nullptr;
    bool valid = false;
};

// Cells ordered by x, then y.
struct CellLess {
    bool operator()(const Cell& a, const Cell& b) const { return a[0] != b[0] ? a[0] < b[0] : a[1] < b[1]; }
};

enum class HaloKind : uint8_t { spacing = 0, crossing = 1 };

// The dense state store of the grid search, kept by the router between searches (defined with the
// search).
struct SearchWorkspace;
struct SearchWorkspaceDeleter {
    void operator()(SearchWorkspace* workspace) const;
};

// The grid router of optical routes: its settings, the stamps of its bends and crossing, its
// per-direction tables and its sparse per-cell store.
class OpticalRouter {
  public:
    using TileMap = std::unordered_map<uint64_t, std::unique_ptr<RoutingTile>, TileKeyHash>;

    TileMap tiles;
    int32_t spacing_radius_in_effect = 0;
    int32_t crossing_radius_in_effect = 0;
    // Reservations: cell -> (net key, slot) -> count.
    std::map<Cell, std::map<std::pair<uint64_t, int32_t>, int64_t>, CellLess> reservations;
    int64_t grid_size = 0;
    int64_t max_iterations = 0;
    int64_t margin = 0;
    bool diagonal_allowed = false;
    double history_cost = 0.0;
    double length_cost = 0.0;
    double crossing_halo_cost = 0.0;
    double spacing_halo_cost = 0.0;
    int32_t spacing_halo_radius = 0;
    std::vector<Layer> collision_layers;
    int64_t collision_offset = 0;
    int64_t bend_size = 0;
    bool s_bends_enabled = false;
    SBendFactory s_bend_factory;
    std::array<std::string, 2> bend90_port_names;
    std::array<std::string, 2> bend45_port_names;
    std::array<std::string, 2> s_bend_port_names;
    std::array<std::string, 4> crossing_port_names;  // left, right, bottom, top
    ComponentStamp<2> bend90_stamp;
    ComponentStamp<2> bend45_stamp;
    ComponentStamp<4> crossing_stamp;
    std::array<CellFootprint, 8> step_table;
    std::array<CellFootprint, 8> clearance_table;
    std::array<CrossingPassage, 4> crossing_passages;
    std::unordered_map<uint64_t, ComponentStamp<2>> s_bend_stamps;
    std::unordered_set<uint64_t> failed_s_bend_offsets;
    // Lent to one search at a time: a search that finds none (a search started from inside
    // another's progress callback) makes its own.
    std::unique_ptr<SearchWorkspace, SearchWorkspaceDeleter> search_workspace;

    // Sets the router up; a failure is reported on `error` and the router must not be used.
    OpticalRouter(std::shared_ptr<Component> bend90, std::shared_ptr<Component> bend45,
                  std::shared_ptr<Component> crossing, SBendFactory s_bend_factory, int32_t spacing_halo_radius,
                  int64_t grid_size, int64_t max_iterations, double length_cost, double bend90_cost,
                  double bend45_cost, double crossing_cost, double spacing_halo_cost, double crossing_halo_cost,
                  std::vector<Layer>&& collision_layers, int64_t collision_offset, int64_t margin,
                  bool s_bends_enabled, ErrorHandler& error);
    OpticalRouter(const OpticalRouter&) = delete;
    OpticalRouter& operator=(const OpticalRouter&) = delete;

    // Grid conversions. A coordinate maps to the cell with the nearest centre (halves going up),
    // clamped to the signed 32-bit range.
    int32_t to_cell(int64_t v) const;
    Cell to_cell_point(const IntVec2& p) const { return {to_cell(p[0]), to_cell(p[1])}; }
    CellBox to_cell_box(const IntBox& box) const { return {to_cell_point(box.min), to_cell_point(box.max)}; }
    // Saturates at the 64-bit range.
    int64_t to_dbu(int64_t cells) const { return saturating_signed_mul(cells, grid_size); }
    IntVec2 to_dbu_point(const Cell& c) const { return {to_dbu(c[0]), to_dbu(c[1])}; }

    // Set-up steps.
    void build_step_tables();
    void build_crossing_passages();
    // Checks a bend, fills its two port names and turns the reference into the canonical
    // orientation: port 0 entered along +x, the turn counter-clockwise, the corner at the origin.
    bool orient_bend(Reference& reference, std::string* names, bool is_90, ErrorHandler& error) const;
    // Fills the cells, footprints and alignment cost of a stamp whose reference and base cost are
    // set.
    template <size_t N>
    bool create_stamp(ComponentStamp<N>& stamp, const std::string* port_names, PathEventKind kind,
                      ErrorHandler& error) const;
    // Moves a port cell outward onto the nearest cell centre at or beyond the port's exact
    // coordinate and adds the straight length between them to the cost.
    void align_port_cell(Cell& cell, int64_t t, int axis, const Cell& step, double weight, CellBox& box,
                         double& cost) const;

    // Collision geometry.
    std::vector<Polygon> section_polygons(const Reference& reference, ErrorHandler& error) const;
    CellRaster rasterize(const std::vector<Polygon>& polygons, const CellBox& box, ErrorHandler& error) const;
    int64_t section_cells(const Reference& reference, std::vector<Cell>& cells) const;
    int64_t direct_link_cells(const Port& a, const Port& b, const LinkFactory& factory,
                              std::vector<Cell>& cells) const;

    // Bend and S-bend placement.
    std::shared_ptr<Reference> place_bend(int32_t input_direction, int32_t output_direction, const IntVec2& start,
                                          const IntVec2& end) const;
    std::shared_ptr<Reference> place_bend_with(const ComponentStamp<2>& stamp, int32_t input_direction,
                                               int32_t output_direction, IntVec2 start, IntVec2 end,
                                               bool corner) const;
    std::shared_ptr<Reference> place_at_point(const ComponentStamp<2>& stamp, int32_t direction,
                                              const IntVec2& start, const IntVec2& end) const;
    // Distance in user units from the virtual corner of the placed 90-degree bend to its port of
    // that name; 0 when the bend cannot be placed or has no such port.
    double bend_effective_radius(const std::string& port_name) const;
    std::shared_ptr<Component> make_s_bend(int64_t offset) const;
    const ComponentStamp<2>* s_bend_stamp(int64_t offset);
    bool copy_s_bend_stamp(int64_t offset, ComponentStamp<2>& stamp);
    std::shared_ptr<Reference> place_s_bend(int32_t direction, int64_t offset, const IntVec2& start,
                                            const IntVec2& end);
    int64_t bend_extent() const;
    int64_t crossing_extent() const;

    // Tile store.
    static uint64_t tile_key(const Cell& tile) { return cell_key(tile); }
    const RoutingTile* find_tile(const Cell& tile) const;
    const RoutingTile* find_tile_cached(const Cell& tile, TileCache& cache) const;
    RoutingTile& tile_for_writing(const Cell& tile);
    void remove_tile(const Cell& tile);
    void remove_tile_if_empty(const Cell& tile);
    void remove_empty_tiles();
    void remove_all_tiles();
    // The full 64 x 64 squares of the tiles holding blocked cells; inverted when there is none.
    CellBox used_cell_bounds() const;

    // Halos and obstacles.
    void change_halo_count(const Cell& cell, int32_t cls, HaloKind kind, int32_t delta);
    void stamp_halo(const Cell& cell, int32_t delta);
    void set_halo_radii(int32_t spacing_radius, int32_t crossing_radius);
    void add_obstacle(Polygon& polygon, ErrorHandler& error);
    void add_obstacle_raster(const CellBox& box, const CellRaster& raster);
    int64_t add_obstacle_box(const CellBox& box);
    int64_t remove_obstacle_box(const CellBox& box);
    int64_t clear_obstacle_box(const CellBox& box);
    // Calls visit(cell, tile, index) for the cells of the box whose tile exists, absent tiles'
    // rows skipped whole (used by the box edits, in router_occupancy.cpp).
    template <class Visit>
    void for_each_present_cell(const CellBox& box, Visit visit);
    // Whether the cell holds an obstacle, and its net mask.
    std::pair<bool, uint8_t> cell_state(const Cell& cell) const;
    std::pair<bool, uint8_t> cell_state(const Cell& cell, TileCache& cache) const;
    int32_t spacing_halo_count(const Cell& cell, int32_t cls) const;
    int32_t crossing_halo_count(const Cell& cell, int32_t cls) const;
    // The same for the cell at `index` of a tile already looked up (none when absent).
    int32_t spacing_halo_count(const RoutingTile* tile, int32_t index, int32_t cls) const {
        if (spacing_radius_in_effect <= 0 || cls < 0 || cls > 3 || !tile || !tile->spacing_halo) return 0;
        return (*tile->spacing_halo)[size_t(index) * 4 + size_t(cls)];
    }
    int32_t crossing_halo_count(const RoutingTile* tile, int32_t index, int32_t cls) const {
        if (crossing_radius_in_effect <= 0 || cls < 0 || cls > 3 || !tile || !tile->crossing_halo) return 0;
        return (*tile->crossing_halo)[size_t(index) * 4 + size_t(cls)];
    }

    // History.
    void add_history(const Cell& cell, int32_t direction, uint16_t amount);
    uint16_t history_count(const Cell& cell, int32_t direction) const;
    static uint16_t history_count(const RoutingTile* tile, int32_t index, int32_t direction) {
        if (direction < 0 || direction >= 360 || direction % 45 != 0 || !tile || !tile->history) return 0;
        return (*tile->history)[size_t(index) * 8 + size_t(direction / 45)];
    }

    // Occupancy of nets: slots 0 to 3 are direction classes, slot 4 holds occupations without a
    // direction.
    void occupy_cell(const Cell& cell, int32_t slot, uint64_t key);
    // False when the net did not occur in the slot.
    bool release_cell(const Cell& cell, int32_t slot, uint64_t key);
    int64_t reserve_cells(const std::vector<Cell>& cells, uint64_t key);
    int64_t release_reserved_cells(const std::vector<Cell>& cells, uint64_t key);
    int64_t commit_direct_link(const Port& a, const Port& b, bool add, uint64_t key, const LinkFactory& factory);
    // The cell of a device port that is its own routing port (the two ports face each other at the
    // same point): their direct link has no cells, yet the net's end sits on this one.
    std::optional<Cell> coincident_port_cell(const Port& a, const Port& b) const;
    int64_t commit_result_ends(const OpticalRouterResult& result, bool add, const LinkFactory& factory);
    int64_t commit_result_path(const std::vector<RoutingState>& path, bool add, uint64_t key);
    void add_result_history(const OpticalRouterResult& result, uint16_t amount);
    // The cells a path step from `a` to `b` covers (without a's cell) and their slot.
    void path_step_cells(const RoutingState& a, const RoutingState& b, std::vector<Cell>& cells, int32_t& slot);
    int64_t occurrence_count(const Cell& cell, int32_t slot, uint64_t key) const;
    int64_t reservation_count(const Cell& cell, int32_t slot, uint64_t key) const;
    void collect_slot_nets(const Cell& cell, int32_t slot, NetSet& nets) const;
    void collect_slot_nets(const Cell& cell, int32_t slot, NetSet& nets, TileCache& cache) const;
    void collect_mask_nets(NetSet& nets, const Cell& cell, uint8_t mask) const;
    void collect_mask_nets(NetSet& nets, const Cell& cell, uint8_t mask, TileCache& cache) const;
    void collect_cell_nets(const Cell& cell, NetSet& nets) const;
    // Nets occupying the cells more often than they reserved them join `endpoint`, and in a strict
    // test `blocking` too; a strict test answers whether `blocking` is empty.
    bool blocking_nets_test(const std::vector<Cell>& cells, bool strict, NetSet& blocking, NetSet& endpoint) const;

    // The search for one net's path from the source routing port to the target routing port.
    // `relaxed_would_match`, when given, receives whether the same search with the strict flag
    // clear would retrace this one step for step and end with the same result (a strict search
    // whose tests met other nets' cells only inside obstacles).
    OpticalRouterResult route_search(const Port& source_routing_port, const Port& target_routing_port,
                                     const Port& source_port, const Port& target_port, const LinkFactory& factory,
                                     int64_t max_crossings, bool strict, const SearchProgress& progress,
                                     bool* relaxed_would_match = nullptr);

  private:
    int64_t half_grid = 0;
    bool check_crossing(Reference& reference, ErrorHandler& error);
    // Marks `cell` as an obstacle once more; true when it turned from free to blocked. `cache`
    // keeps the last tile written.
    struct WriteCache {
        Cell tile{};
        RoutingTile* found = nullptr;
    };
    bool add_obstacle_cell(const Cell& cell, WriteCache& cache);
    void change_reservation(const Cell& cell, uint64_t key, int32_t slot, bool add);
    void add_occurrence(RoutingTile& tile, int32_t index, int32_t slot, uint64_t key);
    bool remove_occurrence(RoutingTile& tile, int32_t index, int32_t slot, uint64_t key);
    // The bend stamp of a turn from one direction to another and its footprint index.
    const ComponentStamp<2>& turn_stamp(int32_t from, int32_t to, size_t& index) const;
};

}  // namespace velt
