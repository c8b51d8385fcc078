#include <algorithm>
#include <chrono>
#include <cmath>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/text_format.h"
#include "core/units.h"
#include "geometry/point_text.h"
#include "geometry/shape_support.h"
#include "hierarchy/port.h"
#include "routing/optical/optical_router.h"
#include "routing/optical/search_footprints.h"
#include "routing/optical/search_open_list.h"

namespace velt {

// What decides between two ways to a state of equal cost, in this order: crossings, bends of
// any kind, 90-degree bends.
struct StateRank {
    int32_t crossings = 0;
    int32_t bends = 0;
    int32_t bends_90 = 0;
};

namespace {

using SearchClock = std::chrono::steady_clock;

int64_t elapsed_us(SearchClock::time_point from, SearchClock::time_point to) {
    return int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count() / 1000);
}

constexpr uint32_t no_record = no_search_record;

}  // namespace

// The record of one reached state along one path, as its moves' tests read it. A record is never
// rewritten: a better way to a state makes a new record that the state's entry then names, so
// every record keeps the path its moves were tested with, and its ancestors stay those of that
// path. Records are two cache lines, and what the walk over far ancestors reads of them (the
// footprints' first fields) lies in the first. The parent links are a dense array of their own
// (`SearchWorkspace::parents`), the path's cost is the state entry's, and what only the path's
// reconstruction reads is kept apart (`SearchTrail`).
struct alignas(64) SearchNode {
    FootprintChain footprints;
    // The nets the path entered, one of the search's lists (`no_record` for none).
    uint32_t violating = no_record;
    int32_t straight_run = 0;
    // The path's counts: read when the record is expanded and when another way to its state
    // costs exactly as much, so that the state entries stay small.
    StateRank rank{};
};
static_assert(sizeof(SearchNode) == 128);
static_assert(offsetof(SearchNode, footprints) + offsetof(FootprintChain, far) <= 64);

// What the reconstruction of a path reads of a record: its state and the move that reached it.
struct SearchTrail {
    uint64_t key = 0;
    int64_t crossed_net = -1;
    int32_t move_kind = 0;
    int32_t move_crossings = 0;
};

// Records in chunks that never move; the chunks stay for the next search.
template <class Record>
class SearchRecords {
  public:
    size_t size() const { return count; }
    Record& operator[](size_t i) { return chunks[i >> chunk_shift][i & chunk_mask]; }
    const Record& operator[](size_t i) const { return chunks[i >> chunk_shift][i & chunk_mask]; }
    // A record left as an earlier search wrote it: the caller sets every field.
    Record& emplace_back() {
        if ((count >> chunk_shift) == chunks.size()) chunks.push_back(std::make_unique<Record[]>(chunk_mask + 1));
        return (*this)[count++];
    }
    void clear() { count = 0; }

  private:
    static constexpr size_t chunk_shift = 12;
    static constexpr size_t chunk_mask = (size_t(1) << chunk_shift) - 1;
    std::vector<std::unique_ptr<Record[]>> chunks;
    size_t count = 0;
};

namespace {

// The current record of every reached state, with that record's cost beside it so that most
// comparisons and stale pops never visit the record: open addressing with linear probing over
// 64-bit state keys, at most half full.
class StateTable {
  public:
    struct Slot {
        uint64_t key = 0;
        double cost = 0.0;
        uint32_t record = no_record;
    };

    // The slot of the state, or none when it has no record.
    const Slot* find(uint64_t key) const {
        if (slots.empty()) return nullptr;
        for (size_t i = slot(key);; i = (i + 1) & mask) {
            const Slot& s = slots[i];
            if (s.record == no_record) return nullptr;
            if (s.key == key) return &s;
        }
    }

    void assign(uint64_t key, uint32_t record, double cost) {
        if (2 * (count + 1) > slots.size()) rehash(slots.empty() ? 64 : 2 * slots.size());
        size_t i = slot(key);
        while (slots[i].record != no_record && slots[i].key != key) i = (i + 1) & mask;
        if (slots[i].record == no_record) ++count;
        slots[i] = {key, cost, record};
    }

    size_t size() const { return count; }

  private:
    std::vector<Slot> slots;
    size_t mask = 0;
    size_t count = 0;

    size_t slot(uint64_t key) const { return TileKeyHash()(key) & mask; }

    void rehash(size_t capacity) {
        std::vector<Slot> old = std::move(slots);
        slots.assign(capacity, Slot{});
        mask = capacity - 1;
        for (const Slot& s : old) {
            if (s.record == no_record) continue;
            size_t j = slot(s.key);
            while (slots[j].record != no_record) j = (j + 1) & mask;
            slots[j] = s;
        }
    }
};

// A state's current record with that record's cost; `record` is `no_record` for an unreached
// state.
struct StateEntry {
    double cost = 0.0;
    uint32_t record = no_record;
};

}  // namespace

// The states of one search inside its bounds, held in pages of 8 x 8 cells and 8 directions that
// are lent out by a page table over the bounds, direction by direction so that the states of
// neighbouring cells in one direction share cache lines. Pages, page table and buffers stay with
// the router from one search to the next; a generation stamp per page tells the pages of this
// search from older ones, and a page is cleared when a search first takes it.
struct SearchWorkspace {
    struct Slot {
        double cost = 0.0;
        uint32_t record = no_record;
    };
    static constexpr int64_t page_side = 8;
    static constexpr size_t page_slots = size_t(page_side * page_side * 8);
    // Bounds whose page table or tile table would outgrow these sizes keep their states in the
    // hash table and look their tiles up one by one.
    static constexpr int64_t max_pages = int64_t(1) << 22;
    static constexpr int64_t max_tiles = int64_t(1) << 20;

    std::vector<std::unique_ptr<Slot[]>> pages;
    // The page lent to each page of the bounds and the generation that took it, side by side, so
    // that a state's slot is one load away from its page's entry.
    struct PageEntry {
        Slot* slots = nullptr;
        uint32_t stamp = 0;
    };
    std::vector<PageEntry> page_table;
    uint32_t generation = 0;
    size_t pages_used = 0;
    size_t states = 0;
    bool dense = false;
    int64_t origin_x = 0, origin_y = 0, width = 0, height = 0, pages_x = 0;

    // The router's tiles over the bounds, row by row.
    std::vector<const RoutingTile*> tile_table;
    bool tiles_dense = false;
    int64_t tile_x0 = 0, tile_y0 = 0, tiles_x = 0, tiles_y = 0;
    // The blocked cells of those tiles as one bit per cell from the corner of the lowest tile, when
    // the tiles are few enough: a run of cells is then tested with one or two loads from a small
    // array. A word holds 64 cells of a row; the words of eight rows one above the other share a
    // cache line, and lines go along in bands of eight rows, `bits_stride` lines to a band (one
    // spare closes each band).
    static constexpr int64_t max_bit_tiles = int64_t(1) << 14;
    std::vector<uint64_t> blocked_bits;
    std::vector<size_t> bits_set;
    // Each line of the bit array (a word of eight rows) ORed into one word, so that a footprint
    // far from every blocked cell is passed after a load or two instead of a test per row.
    std::vector<uint64_t> blocked_lines;
    bool bits_ready = false;
    int64_t bits_stride = 0, bits_rows = 0;

    SearchRecords<SearchNode> records;
    SearchRecords<SearchTrail> trails;
    // The record each record was reached from (`no_record` for the source's), in step with
    // `records`: the walk over far ancestors follows these 4-byte links, many to a cache line.
    std::vector<uint32_t> parents;

    // The estimate's distances from the target, by the offsets' magnitudes (x fastest), each kept
    // as the library's hypot gave it once this search asked: estimates stay bit for bit those of
    // the call, at a load instead of a call. A generation stamp per entry tells this search's.
    struct Distance {
        double value = 0.0;
        uint32_t stamp = 0;
    };
    static constexpr int64_t max_distances = int64_t(1) << 20;
    std::vector<Distance> distances;
    int64_t distance_columns = 0, distance_rows = 0;

    void begin(const Cell& lo, const Cell& hi) {
        if (++generation == 0) {
            for (PageEntry& e : page_table) e.stamp = 0;
            for (Distance& e : distances) e.stamp = 0;
            generation = 1;
        }
        pages_used = 0;
        states = 0;
        origin_x = lo[0];
        origin_y = lo[1];
        width = int64_t(hi[0]) - lo[0] + 1;
        height = int64_t(hi[1]) - lo[1] + 1;
        pages_x = (width + page_side - 1) / page_side;
        const int64_t pages_y = (height + page_side - 1) / page_side;
        dense = width > 0 && height > 0 && pages_x <= max_pages / pages_y;
        if (dense && page_table.size() < size_t(pages_x * pages_y)) {
            page_table.resize(size_t(pages_x * pages_y));
        }
        records.clear();
        trails.clear();
        parents.clear();
    }

    // The slot of a state inside the bounds, made when `make` is set; none outside the bounds
    // (and, without `make`, for a state of a page this search has not touched).
    [[gnu::always_inline]] Slot* slot(int64_t x, int64_t y, int32_t direction, bool make) {
        const int64_t lx = x - origin_x, ly = y - origin_y;
        if (!dense || lx < 0 || ly < 0 || lx >= width || ly >= height) return nullptr;
        // Inside the bounds both offsets are non-negative: pages and places in them by shifts.
        static_assert(page_side == 8);
        const size_t p = size_t((uint64_t(ly) >> 3) * uint64_t(pages_x) + (uint64_t(lx) >> 3));
        if (page_table[p].stamp != generation) {
            if (!make) return nullptr;
            take_page(p);
        }
        return &page_table[p].slots[size_t(direction / 45) * size_t(page_side * page_side) +
                                     size_t((uint64_t(ly) & 7) * 8 + (uint64_t(lx) & 7))];
    }

    // Lends page `p` of the bounds to this search, cleared.
    [[gnu::noinline]] void take_page(size_t p) {
        if (pages_used == pages.size()) pages.push_back(std::make_unique<Slot[]>(page_slots));
        Slot* slots = pages[pages_used++].get();
        page_table[p] = {slots, generation};
        std::fill_n(slots, page_slots, Slot{});
    }

    // Sizes the distance table for offsets from `target` to any cell of the bounds; none when
    // that table would be too large.
    void map_distances(const Cell& lo, const Cell& hi, const Cell& target) {
        distance_columns = std::max(int64_t(target[0]) - lo[0], int64_t(hi[0]) - target[0]) + 1;
        distance_rows = std::max(int64_t(target[1]) - lo[1], int64_t(hi[1]) - target[1]) + 1;
        if (distance_columns <= 0 || distance_rows <= 0 || distance_columns > max_distances / distance_rows) {
            distance_columns = distance_rows = 0;
            return;
        }
        const size_t count = size_t(distance_columns * distance_rows);
        if (distances.size() < count) distances.resize(count);
    }

    // std::hypot(dx, dy) of two offset magnitudes, through the table when they fall inside it.
    double distance(int64_t dx, int64_t dy) {
        if (dx >= distance_columns || dy >= distance_rows) return std::hypot(double(dx), double(dy));
        Distance& e = distances[size_t(dy * distance_columns + dx)];
        if (e.stamp != generation) e = {std::hypot(double(dx), double(dy)), generation};
        return e.value;
    }

    bool inside(int64_t x, int64_t y) const {
        const int64_t lx = x - origin_x, ly = y - origin_y;
        return dense && lx >= 0 && ly >= 0 && lx < width && ly < height;
    }

    void map_tiles(const OpticalRouter& router, const Cell& lo, const Cell& hi) {
        tile_x0 = lo[0] >> 6;
        tile_y0 = lo[1] >> 6;
        tiles_x = (int64_t(hi[0]) >> 6) - tile_x0 + 1;
        tiles_y = (int64_t(hi[1]) >> 6) - tile_y0 + 1;
        tiles_dense = tiles_x > 0 && tiles_y > 0 && tiles_x <= max_tiles / tiles_y;
        bits_ready = false;
        if (!tiles_dense) return;
        const size_t count = size_t(tiles_x * tiles_y);
        tile_table.assign(count, nullptr);
        if (router.tiles.size() < count) {
            for (const auto& [key, tile] : router.tiles) {
                const int64_t tx = int32_t(uint32_t(key >> 32)) - tile_x0, ty = int32_t(uint32_t(key)) - tile_y0;
                if (tx >= 0 && ty >= 0 && tx < tiles_x && ty < tiles_y) tile_table[size_t(ty * tiles_x + tx)] = tile.get();
            }
        } else {
            for (int64_t ty = 0; ty < tiles_y; ++ty)
                for (int64_t tx = 0; tx < tiles_x; ++tx)
                    tile_table[size_t(ty * tiles_x + tx)] =
                        router.find_tile({int32_t(tx + tile_x0), int32_t(ty + tile_y0)});
        }
        if (int64_t(count) > max_bit_tiles) return;
        // The array stays zero between searches but for the words listed as set: clearing those
        // costs what the tiles present cost, not what the bounds' area would.
        for (size_t w : bits_set) {
            blocked_bits[w] = 0;
            blocked_lines[w >> 3] = 0;
        }
        bits_set.clear();
        bits_stride = tiles_x + 1;
        bits_rows = tiles_y * int64_t(tile_size);
        if (blocked_bits.size() < size_t(bits_stride * bits_rows)) {
            blocked_bits.resize(size_t(bits_stride * bits_rows), 0);
            blocked_lines.resize(blocked_bits.size() / 8, 0);
        }
        for (int64_t ty = 0; ty < tiles_y; ++ty)
            for (int64_t tx = 0; tx < tiles_x; ++tx)
                if (const RoutingTile* tile = tile_table[size_t(ty * tiles_x + tx)])
                    for (int64_t r = 0; r < int64_t(tile_size); ++r)
                        if (const uint64_t row = tile->blocked_rows[size_t(r)]) {
                            const size_t w = bit_word(ty * int64_t(tile_size) + r, tx);
                            blocked_bits[w] = row;
                            blocked_lines[w >> 3] |= row;
                            bits_set.push_back(w);
                        }
        bits_ready = true;
    }

    size_t bit_word(int64_t row, int64_t column) const {
        return size_t((((row >> 3) * bits_stride + column) << 3) + (row & 7));
    }

    // Whether the cell, which must lie over the bit array, is free.
    bool bit_clear(const Cell& cell) const {
        const int64_t lx = int64_t(cell[0]) - tile_x0 * int64_t(tile_size);
        const int64_t ly = int64_t(cell[1]) - tile_y0 * int64_t(tile_size);
        return ((blocked_bits[bit_word(ly, lx >> 6)] >> (lx & 63)) & 1) == 0;
    }

    // Whether the lines over the box from (x0, y0) to (x1, y1), in cells from the array's corner
    // and inside it, hold no blocked cell in the box's columns.
    bool lines_free(int64_t x0, int64_t y0, int64_t x1, int64_t y1) const {
        const int64_t w0 = x0 >> 6, w1 = x1 >> 6;
        const uint64_t first = ~uint64_t(0) << (x0 & 63), last = ~uint64_t(0) >> (63 - (x1 & 63));
        for (int64_t band = y0 >> 3; band <= (y1 >> 3); ++band) {
            const uint64_t* line = blocked_lines.data() + band * bits_stride;
            if (w0 == w1) {
                if (line[w0] & first & last) return false;
                continue;
            }
            if (line[w0] & first) return false;
            for (int64_t w = w0 + 1; w < w1; ++w)
                if (line[w]) return false;
            if (line[w1] & last) return false;
        }
        return true;
    }

    // Whether no cell of the footprint placed at `origin` is blocked; false also when the
    // footprint's box leaves the bit array (`inside` then tells the caller to look at the tiles).
    // The rows hold exactly the footprint's cells, so its box bounds them all.
    bool bits_free(const CellFootprint& footprint, const Cell& origin, bool& inside) const {
        if (footprint.rows.empty()) return true;
        const int64_t ox = int64_t(origin[0]) - tile_x0 * int64_t(tile_size);
        const int64_t oy = int64_t(origin[1]) - tile_y0 * int64_t(tile_size);
        const int64_t last_x = (bits_stride - 1) * 64;
        if (oy + footprint.min_cell[1] < 0 || oy + footprint.max_cell[1] >= bits_rows ||
            ox + footprint.min_cell[0] < 0 || ox + footprint.max_cell[0] >= last_x) {
            inside = false;
            return false;
        }
        if (lines_free(ox + footprint.min_cell[0], oy + footprint.min_cell[1], ox + footprint.max_cell[0],
                       oy + footprint.max_cell[1]))
            return true;
        const uint64_t* bits = blocked_bits.data();
        for (const CellRow& r : footprint.rows) {
            int64_t lx = ox + r.x0;
            int64_t n = int64_t(r.x1) - r.x0 + 1;
            const uint64_t* row = bits + bit_word(oy + r.y, 0);
            int64_t s = lx & 63;
            // A run within one word: its bits shifted to the bottom, the rest shifted out.
            if (s + n <= 64) {
                if ((row[(lx >> 6) << 3] >> s) << (64 - n)) return false;
                continue;
            }
            for (; n > 0; lx += 64, n -= 64) {
                s = lx & 63;
                uint64_t v = row[(lx >> 6) << 3] >> s;
                if (s != 0) v |= row[((lx >> 6) + 1) << 3] << (64 - s);
                if (n < 64) v &= (uint64_t(1) << n) - 1;
                if (v != 0) return false;
            }
        }
        return true;
    }
};

void SearchWorkspaceDeleter::operator()(SearchWorkspace* workspace) const { delete workspace; }

namespace {

struct CandidateMove {
    Cell next{};
    int32_t next_direction = 0;
    const CellFootprint* footprint = nullptr;
    Cell origin{};
    double cost = 0.0;
    RouteMoveKind kind = RouteMoveKind::straight;
    int32_t crossings = 0;
    int64_t crossed_net = -1;
    NetSet violating;
    uint64_t next_key = 0;
    // The next state's slot in the workspace's pages when its page was taken as the move was
    // tried (none otherwise): pages never move during a search.
    SearchWorkspace::Slot* next_slot = nullptr;
};

// The cells of an end's approach: their box and their shape over it (`any` clear for none).
struct ApproachCells {
    CellBox box{};
    CellShape shape;
    bool any = false;

    void assign(const std::vector<Cell>& cells) {
        const std::array<Cell, 2> bounds = cell_bounds(cells);
        box = {bounds[0], bounds[1]};
        shape = CellShape::of(cells, bounds[0], bounds[1]);
        any = !cells.empty();
    }

    // Whether any of the cells, offset by `origin` (box given; `rows` as for `CellShape::meets`),
    // is one of the approach's.
    bool meets(const std::vector<Cell>& cells, const std::vector<CellRow>* rows, const Cell& origin,
               const Cell& box_min, const Cell& box_max) const {
        return any && cell_boxes_overlap(box_min, box_max, box.min, box.max) &&
               shape.meets(cells, rows, origin, box.min);
    }
};

// Adds the nets of a sorted list to a set.
void merge_into(NetSet& set, const std::vector<uint64_t>& keys) { set.insert(keys.begin(), keys.end()); }

// One call of the search: its settings, sets, nodes and queue.
class GridSearch {
  public:
    GridSearch(OpticalRouter& router, SearchWorkspace& workspace, int64_t max_crossings, bool strict)
        : router(router),
          workspace(workspace),
          records(workspace.records),
          trails(workspace.trails),
          parents(workspace.parents),
          max_crossings(max_crossings), strict(strict) {}

    OpticalRouterResult run(const Port& source_routing_port, const Port& target_routing_port, const Port& source_port,
                            const Port& target_port, const LinkFactory& factory, const SearchProgress& progress);

    // Whether a search with the strict flag clear would have made every decision this one made:
    // true for a strict search none of whose tests met another net's cell outside an obstacle.
    bool relaxed_would_match() const { return strict && !relaxed_differs; }

  private:
    OpticalRouter& router;
    SearchWorkspace& workspace;
    // The distinct footprints the records name, and the lists of violated nets.
    FootprintShapes shapes;
    std::vector<std::vector<uint64_t>> violating_lists;
    SearchRecords<SearchNode>& records;
    SearchRecords<SearchTrail>& trails;
    std::vector<uint32_t>& parents;
    int64_t max_crossings;
    bool strict;
    // Set when a test of this strict search met a cell that a relaxed search would have let pass
    // (or would have judged with other side effects).
    bool relaxed_differs = false;
    bool s_bends_usable = false;
    // Set when no tile over the bounds holds the halo or history counts that the move costs read.
    bool congestion_absent = false;
    RoutingState source{}, target{};
    uint64_t source_key = 0, target_key = 0;
    Cell bounds_min{}, bounds_max{};
    ApproachCells source_approach, target_approach;
    NetSet blocking, endpoint;
    // The current record of a state outside the bounds (the others live in the workspace's
    // pages).
    StateTable outside;
    OpenList queue;
    // The moves of the state being expanded: at most one straight, one crossing, four bends and
    // one S bend, made in place in storage kept from one expansion to the next.
    std::array<CandidateMove, 8> candidates;
    size_t candidate_count = 0;
    TileCache cache;

    static void decode(uint64_t key, int64_t& x, int64_t& y, int32_t& direction) {
        x = int64_t(key >> 34) - (int64_t(1) << 29);
        y = int64_t((key >> 4) & ((uint64_t(1) << 30) - 1)) - (int64_t(1) << 29);
        direction = int32_t(key & 15) * 45;
    }

    static StateEntry entry_of(const SearchWorkspace::Slot& s) { return {s.cost, s.record}; }

    // The entry of a move's next state, read through the slot found when the move was tried.
    StateEntry lookup(const CandidateMove& move) const {
        return move.next_slot ? entry_of(*move.next_slot) : lookup(move.next_key);
    }

    StateEntry lookup(uint64_t key) const {
        int64_t x = 0, y = 0;
        int32_t direction = 0;
        decode(key, x, y, direction);
        if (workspace.inside(x, y)) {
            const SearchWorkspace::Slot* s = workspace.slot(x, y, direction, false);
            if (!s) return {};
            return entry_of(*s);
        }
        const StateTable::Slot* s = outside.find(key);
        return s ? StateEntry{s->cost, s->record} : StateEntry{};
    }

    void store(uint64_t key, uint32_t record, double cost, SearchWorkspace::Slot* known = nullptr) {
        int64_t x = 0, y = 0;
        int32_t direction = 0;
        decode(key, x, y, direction);
        if (SearchWorkspace::Slot* s = known ? known : workspace.slot(x, y, direction, true)) {
            if (s->record == no_record) ++workspace.states;
            s->cost = cost;
            s->record = record;
            return;
        }
        outside.assign(key, record, cost);
    }

    // Asks for the state's slot ahead of its use and gives it (none outside the bounds or on a
    // page this search has not taken).
    SearchWorkspace::Slot* prefetch(uint64_t key) const {
        int64_t x = 0, y = 0;
        int32_t direction = 0;
        decode(key, x, y, direction);
        return prefetch(x, y, direction);
    }
    SearchWorkspace::Slot* prefetch(int64_t x, int64_t y, int32_t direction) const {
        SearchWorkspace::Slot* s = workspace.slot(x, y, direction, false);
        if (s) __builtin_prefetch(s);
        return s;
    }

    const std::vector<uint64_t>& violating_of(const SearchNode& node) const {
        static const std::vector<uint64_t> none;
        return node.violating == no_record ? none : violating_lists[node.violating];
    }

    void prefetch_record(uint32_t index) const {
        const char* p = reinterpret_cast<const char*>(&records[index]);
        for (size_t line = 0; line < sizeof(SearchNode); line += 64) __builtin_prefetch(p + line);
    }

    size_t reached_states() const { return workspace.states + outside.size(); }

    // The router's tile of a cell (none when absent) and the cell's index in it.
    const RoutingTile* tile_at(const Cell& cell, int32_t& index) {
        const TilePosition pos = tile_of(cell);
        index = tile_index(pos.offset);
        if (workspace.tiles_dense) {
            const int64_t tx = int64_t(pos.tile[0]) - workspace.tile_x0, ty = int64_t(pos.tile[1]) - workspace.tile_y0;
            if (tx >= 0 && ty >= 0 && tx < workspace.tiles_x && ty < workspace.tiles_y)
                return workspace.tile_table[size_t(ty * workspace.tiles_x + tx)];
        }
        return router.find_tile_cached(pos.tile, cache);
    }

    double estimate(const Cell& a) {
        if (s_bends_usable)
            return workspace.distance(std::llabs(int64_t(a[0]) - target.x), std::llabs(int64_t(a[1]) - target.y));
        const double dx = std::fabs(double(a[0]) - double(target.x));
        const double dy = std::fabs(double(a[1]) - double(target.y));
        if (router.diagonal_allowed) return std::max(dx, dy) + 0.41421356237309515 * std::min(dx, dy);
        return dx + dy;
    }

    bool within_bounds(const Cell& cell, const CellFootprint& footprint) const {
        if (footprint.cells.empty()) return true;
        return within_bounds(cell, footprint.min_cell, footprint.max_cell);
    }
    bool within_bounds(const Cell& cell, const Cell& lo, const Cell& hi) const {
        const int64_t x0 = int64_t(cell[0]) + lo[0], y0 = int64_t(cell[1]) + lo[1];
        const int64_t x1 = int64_t(cell[0]) + hi[0], y1 = int64_t(cell[1]) + hi[1];
        return bounds_min[0] <= x0 && x1 <= bounds_max[0] && bounds_min[1] <= y0 && y1 <= bounds_max[1];
    }

    bool pack(const Cell& cell, int32_t direction, uint64_t& key) const {
        return pack_routing_state({cell[0], cell[1], direction}, key);
    }

    // The cells tested by a move from `cell` may not touch the approach of either end nor the
    // pieces already laid on the way to `node`.
    // `rows`, when given, holds the same cells as runs along rows.
    bool forbidden(const std::vector<Cell>& cells, const std::vector<CellRow>* rows, const Cell& lo, const Cell& hi,
                   const Cell& cell, const SearchNode& node, uint64_t expanded_key, uint64_t next_key) const {
        if (cells.empty()) return false;
        const Cell box_min{cell[0] + lo[0], cell[1] + lo[1]};
        const Cell box_max{cell[0] + hi[0], cell[1] + hi[1]};
        if (expanded_key != source_key && source_approach.meets(cells, rows, cell, box_min, box_max)) return true;
        if (next_key != target_key && target_approach.meets(cells, rows, cell, box_min, box_max)) return true;
        // A record's ancestors were all made before it, so the walk over them ends.
        return meets_ancestors(
            shapes, cells, rows, cell, box_min, box_max, node.footprints,
            [this](uint32_t index) -> const FootprintChain& { return records[index].footprints; }, parents.data());
    }

    // The occupancy test of one cell against the mask the move expects there. `free_fails_after`
    // tells that the move fails right after a free cell passes here whatever the strict flag (a
    // crossing's centre, which needs a net to cross): a free cell then does not set the search
    // apart from a relaxed one.
    bool cell_passes(const Cell& cell, uint8_t expected, NetSet& violating, bool free_fails_after = false) {
        int32_t index = 0;
        const RoutingTile* tile = tile_at(cell, index);
        const bool obstacle = tile && tile->obstacle[size_t(index)] != 0;
        const uint8_t mask = tile ? tile->net_mask(index) : 0;
        if (obstacle) {
            router.collect_mask_nets(blocking, cell, mask, cache);
            return false;
        }
        if (mask == expected) return true;
        router.collect_mask_nets(violating, cell, mask, cache);
        if (strict) {
            if (!(free_fails_after && mask == 0)) relaxed_differs = true;
            blocking.insert(violating.begin(), violating.end());
            return false;
        }
        return true;
    }

    const RoutingTile* tile_in(int64_t tx, int64_t ty) {
        const int64_t ix = tx - workspace.tile_x0, iy = ty - workspace.tile_y0;
        if (workspace.tiles_dense && ix >= 0 && iy >= 0 && ix < workspace.tiles_x && iy < workspace.tiles_y)
            return workspace.tile_table[size_t(iy * workspace.tiles_x + ix)];
        return router.find_tile_cached({int32_t(tx), int32_t(ty)}, cache);
    }

    // Whether every cell of the footprint placed at `origin` is free, a row of a tile at a time.
    bool rows_free(const CellFootprint& footprint, const Cell& origin) {
        // Most rows of a footprint lie in the tile of the row before: that tile is kept, so that
        // the tile table is read once per tile rather than once per row.
        int64_t last_tx = 0, last_ty = 0;
        const RoutingTile* last_tile = nullptr;
        bool last_known = false;
        for (const CellRow& r : footprint.rows) {
            const int64_t y = int64_t(origin[1]) + r.y;
            const int64_t xa = int64_t(origin[0]) + r.x0, xb = int64_t(origin[0]) + r.x1;
            if (y < INT32_MIN || y > INT32_MAX || xa < INT32_MIN || xb > INT32_MAX) return false;
            const int64_t ty = y >> 6;
            const size_t row = size_t(y & 63);
            for (int64_t tx = xa >> 6; tx <= (xb >> 6); ++tx) {
                if (!last_known || tx != last_tx || ty != last_ty) {
                    last_tile = tile_in(tx, ty);
                    last_tx = tx;
                    last_ty = ty;
                    last_known = true;
                }
                const RoutingTile* tile = last_tile;
                if (!tile) continue;
                const int64_t lo = std::max(xa, tx * 64) - tx * 64, hi = std::min(xb, tx * 64 + 63) - tx * 64;
                const uint64_t upto = hi == 63 ? ~uint64_t(0) : (uint64_t(1) << (hi + 1)) - 1;
                if (tile->blocked_rows[row] & upto & ~((uint64_t(1) << lo) - 1)) return false;
            }
        }
        return true;
    }

    bool cells_pass(const CellFootprint& footprint, const Cell& origin, NetSet& violating) {
        // Free cells pass without a trace: the full test runs only when some cell is blocked.
        bool clear = true;
        // Set when the whole footprint lies over the bit array: a free cell is then told by its bit.
        bool by_bits = false;
        if (footprint.row_cells == footprint.cells.size()) {
            bool inside = workspace.bits_ready;
            if (inside) clear = workspace.bits_free(footprint, origin, inside);
            if (!inside) clear = rows_free(footprint, origin);
            by_bits = inside;
        } else {
            for (const Cell& c : footprint.cells) {
                int32_t index = 0;
                const RoutingTile* tile = tile_at({origin[0] + c[0], origin[1] + c[1]}, index);
                if (tile && tile->blocked(index)) {
                    clear = false;
                    break;
                }
            }
        }
        if (clear) return true;
        // A free cell passes the full test without a trace too.
        for (const Cell& c : footprint.cells) {
            const Cell p{origin[0] + c[0], origin[1] + c[1]};
            if (by_bits && workspace.bit_clear(p)) continue;
            if (!cell_passes(p, 0, violating)) return false;
        }
        return true;
    }

    // Which congestion terms the move costs add (the crossing halo's on axis moves only).
    bool spacing_counted() const { return router.spacing_halo_cost != 0.0 && router.spacing_halo_radius > 0; }
    bool crossing_counted() const { return router.crossing_halo_cost != 0.0; }
    bool history_counted() const { return router.history_cost != 0.0; }

    // A move's cost: its base cost with the congestion terms of its arrival cell added in turn.
    double move_cost(double base, const Cell& cell, int32_t direction) {
        double cost = base;
        const int32_t cls = direction_class(direction);
        const bool spacing = spacing_counted();
        const bool crossing = crossing_counted() && is_axis_aligned(direction);
        const bool history = history_counted();
        if (!spacing && !crossing && !history) return cost;
        // Without any such count in the tiles over the bounds, a cell inside them reads as one of
        // an absent tile.
        int32_t index = 0;
        const RoutingTile* tile = nullptr;
        if (!congestion_absent || cell[0] < bounds_min[0] || cell[1] < bounds_min[1] || cell[0] > bounds_max[0] ||
            cell[1] > bounds_max[1])
            tile = tile_at(cell, index);
        if (spacing) cost += router.spacing_halo_cost * router.spacing_halo_count(tile, index, cls);
        if (crossing) cost += router.crossing_halo_cost * router.crossing_halo_count(tile, index, cls);
        if (history) cost += router.history_cost * OpticalRouter::history_count(tile, index, direction);
        return cost;
    }

    // A move through a stamp footprint: bounds, key, forbidden cells and free cells.
    bool stamp_move(CandidateMove& move, const CellFootprint& tested, const Cell& cell, int32_t next_direction,
                    const SearchNode& node, uint64_t expanded_key) {
        move.next = {cell[0] + tested.exit_offset[0], cell[1] + tested.exit_offset[1]};
        move.next_direction = next_direction;
        move.origin = cell;
        if (!within_bounds(cell, tested)) return false;
        if (!pack(move.next, next_direction, move.next_key)) return false;
        // The state's entry is read if the move passes: asking for it now hides the wait.
        move.next_slot = prefetch(move.next[0], move.next[1], next_direction);
        const std::vector<CellRow>* rows = tested.row_cells == tested.cells.size() ? &tested.rows : nullptr;
        if (forbidden(tested.cells, rows, tested.min_cell, tested.max_cell, cell, node, expanded_key, move.next_key))
            return false;
        return cells_pass(tested, cell, move.violating);
    }

    // The next candidate's place, cleared of what an earlier move left there; the move counts once
    // it is accepted.
    CandidateMove& fresh_candidate() {
        CandidateMove& move = candidates[candidate_count];
        move.footprint = nullptr;
        move.cost = 0.0;
        move.kind = RouteMoveKind::straight;
        move.crossings = 0;
        move.crossed_net = -1;
        move.violating.clear();
        move.next_key = 0;
        move.next_slot = nullptr;
        return move;
    }

    void generate(const RoutingState& state, uint64_t key, const SearchNode& node);
    void expand(const RoutingState& state, uint64_t key, const StateEntry& popped, OpticalRouterResult& result);
    void reconstruct(OpticalRouterResult& result);
    bool endpoint_blocked(const Cell& cell, int32_t direction, int32_t first, int32_t second) const;
};

void GridSearch::generate(const RoutingState& state, uint64_t key, const SearchNode& node) {
    candidate_count = 0;
    const Cell cell{state.x, state.y};
    const int32_t d = state.direction;
    const size_t di = size_t(d / 45);
    const bool axis = is_axis_aligned(d);

    {
        CandidateMove& move = fresh_candidate();
        const CellFootprint& tested = router.clearance_table[di];
        if (stamp_move(move, tested, cell, d, node, key)) {
            move.kind = RouteMoveKind::straight;
            move.footprint = &router.step_table[di];
            move.cost = router.length_cost * (is_diagonal(d) ? 1.4142135623730951 : 1.0);
            ++candidate_count;
        }
    }

    if (max_crossings != 0 && axis && int64_t(node.straight_run) >= int64_t(router.crossing_stamp.port_cells[1][0]) - 1) {
        const CrossingPassage& passage = router.crossing_passages[size_t(d / 90)];
        CandidateMove& move = fresh_candidate();
        move.origin = cell;
        move.next = {cell[0] + passage.delta[0], cell[1] + passage.delta[1]};
        move.next_direction = d;
        bool ok = passage.cells.empty() || within_bounds(cell, passage.min_cell, passage.max_cell);
        const Cell centre{cell[0] + passage.centre_offset[0], cell[1] + passage.centre_offset[1]};
        NetSet crossed;
        if (ok) ok = cell_passes(centre, passage.crossed_mask, move.violating, true);
        if (ok) {
            router.collect_slot_nets(centre, passage.crossed_class, crossed, cache);
            ok = crossed.size() == 1;
        }
        if (ok) ok = pack(move.next, d, move.next_key);
        if (ok) ok = !forbidden(passage.cells, nullptr, passage.min_cell, passage.max_cell, cell, node, key,
                                move.next_key);
        for (size_t i = 0; ok && i < passage.cells.size(); ++i) {
            const Cell c{cell[0] + passage.cells[i][0], cell[1] + passage.cells[i][1]};
            ok = cell_passes(c, passage.cell_masks[i], move.violating);
            if (ok && passage.on_centre_line[i]) router.collect_mask_nets(crossed, c, passage.cell_masks[i], cache);
        }
        if (ok && crossed.size() == 1) {
            move.kind = RouteMoveKind::crossing;
            move.footprint = &passage.line;
            move.cost = router.crossing_stamp.cost;
            move.crossings = 1;
            move.crossed_net = int64_t(*crossed.begin());
            ++candidate_count;
        }
    }

    auto bend = [&](const ComponentStamp<2>& stamp, int32_t turn, RouteMoveKind kind) {
        const size_t index = 2 * di + (turn > 0 ? 1 : 0);
        CandidateMove& move = fresh_candidate();
        // Both are multiples of 45 and d lies in [0, 360).
        if (!stamp_move(move, stamp.clearance_footprints[index], cell, (d + turn + 360) % 360, node, key))
            return;
        move.kind = kind;
        move.footprint = &stamp.core_footprints[index];
        move.cost = stamp.cost;
        ++candidate_count;
    };
    if (axis) {
        bend(router.bend90_stamp, 90, RouteMoveKind::bend90);
        bend(router.bend90_stamp, -90, RouteMoveKind::bend90);
    }
    if (router.diagonal_allowed) {
        bend(router.bend45_stamp, 45, RouteMoveKind::bend45);
        bend(router.bend45_stamp, -45, RouteMoveKind::bend45);
    }

    if (router.s_bends_enabled && router.s_bend_factory && axis && d == target.direction) {
        const Cell to_target{target.x - cell[0], target.y - cell[1]};
        const Cell lt = to_direction_frame(d, to_target);
        const int64_t l = lt[0], t = lt[1];
        const int64_t lateral = router.to_dbu(t);
        if (l > 0 && t != 0 && l <= router.to_cell(saturating_signed_mul(4, router.bend_size)) &&
            __int128(lateral < 0 ? -__int128(lateral) : __int128(lateral)) < 2 * __int128(router.bend_size)) {
            const ComponentStamp<2>* stamp = router.s_bend_stamp(lateral);
            if (stamp) {
                const size_t index = 2 * di + (t > 0 ? 1 : 0);
                const CellFootprint& tested = stamp->clearance_footprints[index];
                const Cell e = tested.exit_offset;
                const Cell le = to_direction_frame(d, e);
                // A far exit leaves a remainder outside the 32-bit range: no S bend reaches there.
                const int64_t rx = int64_t(to_target[0]) - e[0], ry = int64_t(to_target[1]) - e[1];
                const bool fits = rx == int32_t(rx) && ry == int32_t(ry);
                const Cell rest = fits ? to_direction_frame(d, {int32_t(rx), int32_t(ry)}) : Cell{-1, 0};
                if (le[0] > 0 && l >= le[0] && rest[0] >= 0 && std::llabs(rest[1]) < std::llabs(t)) {
                    CandidateMove& move = fresh_candidate();
                    if (stamp_move(move, tested, cell, d, node, key)) {
                        move.kind = RouteMoveKind::s_bend;
                        move.footprint = &stamp->core_footprints[index];
                        move.cost = stamp->cost;
                        ++candidate_count;
                    }
                }
            }
        }
    }
}

void GridSearch::expand(const RoutingState& state, uint64_t key, const StateEntry& popped, OpticalRouterResult& result) {
    // The state's entry holds the cost and counts of its record's path.
    const uint32_t node_index = popped.record;
    const SearchNode& node = records[node_index];
    const int32_t node_bends_90 = node.rank.bends_90;
    const int32_t node_bends_45 = node.rank.bends - node.rank.bends_90;
    generate(state, key, node);
    const double violation_cost = router.crossing_stamp.cost;
    for (size_t c = 0; c < candidate_count; ++c) {
        CandidateMove& move = candidates[c];
        if (!move.footprint) continue;
        const size_t kind = size_t(move.kind);
        ++result.candidate_counts[kind >= 1 && kind <= 5 ? kind : 0];
        const int32_t crossings = node.rank.crossings + move.crossings;
        const int32_t bends_90 = node_bends_90 + (move.kind == RouteMoveKind::bend90 ? 1 : 0);
        const int32_t bends_45 = node_bends_45 + (move.kind == RouteMoveKind::bend45 ? 1 : 0);
        if (max_crossings >= 0 && max_crossings < crossings) {
            ++result.crossing_limit_candidates;
            continue;
        }
        const int32_t straight_run =
            move.kind == RouteMoveKind::straight && move.crossings == 0 ? node.straight_run + 1 : 0;
        // The move's cost is formed whole before it is added to the path's: sums of doubles
        // depend on their order.
        double cost = popped.cost + move_cost(move.cost, move.next, move.next_direction);
        std::vector<uint64_t> violating;
        if (!strict && !move.violating.empty()) {
            const std::vector<uint64_t>& entered = violating_of(node);
            violating = entered;
            for (uint64_t net : move.violating) {
                if (std::binary_search(entered.begin(), entered.end(), net)) {
                    cost += 0.1 * violation_cost;
                } else {
                    cost += 10.0 * violation_cost;
                    violating.insert(std::upper_bound(violating.begin(), violating.end(), net), net);
                }
            }
        }
        const StateEntry found = lookup(move);
        const bool reached = found.record != no_record;
        const StateRank rank{crossings, bends_90 + bends_45, bends_90};
        // The way so far stays unless the move's is better by (cost, crossings, bends, 90-degree
        // bends) in that order; its counts are read only when the costs do not decide.
        if (reached && !(cost < found.cost)) {
            bool better = false;
            if (!(found.cost < cost)) {
                const StateRank& old = records[found.record].rank;
                better = std::make_tuple(rank.crossings, rank.bends, rank.bends_90) <
                         std::make_tuple(old.crossings, old.bends, old.bends_90);
            }
            if (!better) {
                ++result.dominated_candidates;
                continue;
            }
        }
        const CellFootprint& footprint = *move.footprint;
        // Record and list indices are 32-bit: a search that would outgrow them keeps the records
        // it has.
        if (records.size() >= no_record || violating_lists.size() >= no_record) {
            ++result.dominated_candidates;
            continue;
        }
        const uint32_t index = uint32_t(records.size());
        SearchNode& next = records.emplace_back();
        store(move.next_key, index, cost, move.next_slot);
        trails.emplace_back() = {move.next_key, move.crossed_net, int32_t(move.kind), move.crossings};
        parents.push_back(node_index);
        next.footprints.shape = shapes.of(footprint);
        next.footprints.box = {{move.origin[0] + footprint.min_cell[0], move.origin[1] + footprint.min_cell[1]},
                              {move.origin[0] + footprint.max_cell[0], move.origin[1] + footprint.max_cell[1]}};
        next.straight_run = straight_run;
        next.rank = rank;
        // A move that enters no new net shares its parent's list.
        next.violating = node.violating;
        if (!violating.empty()) {
            next.violating = uint32_t(violating_lists.size());
            violating_lists.push_back(std::move(violating));
        }
        next.footprints.follow(node.footprints, node_index);

        ++result.accepted_counts[kind >= 1 && kind <= 5 ? kind : 0];
        queue.push({move.next_key, router.length_cost * estimate(move.next) + cost, cost});
        ++result.queue_pushes;
        result.max_queue_size = std::max(result.max_queue_size, int64_t(queue.size()));
    }
}

bool GridSearch::endpoint_blocked(const Cell& cell, int32_t direction, int32_t first, int32_t second) const {
    const CellFootprint& band = router.clearance_table[size_t(direction / 45)];
    const Cell step = direction_step(direction);
    for (int32_t back : {first, second}) {
        const Cell origin{cell[0] - back * step[0], cell[1] - back * step[1]};
        for (const Cell& c : band.cells)
            if (router.cell_state({origin[0] + c[0], origin[1] + c[1]}).first) return true;
    }
    return false;
}

void GridSearch::reconstruct(OpticalRouterResult& result) {
    // The path is the chain of records from the target's: the records its moves were tested
    // and costed with.
    const StateEntry last = lookup(target_key);
    std::vector<uint32_t> chain;
    for (uint32_t n = last.record; n != no_record; n = parents[n]) chain.push_back(n);
    if (chain.empty() || trails[chain.back()].key != source_key) {
        result.failure_message = "Parent map reconstruction failed.";
        return;
    }
    std::reverse(chain.begin(), chain.end());
    std::vector<uint64_t> keys;
    keys.reserve(chain.size());
    for (uint32_t n : chain) keys.push_back(trails[n].key);
    result.path.reserve(keys.size());
    for (uint64_t k : keys) result.path.push_back(unpack_routing_state(k));

    auto end_section = [&](const RoutingState& s) {
        auto reference = std::make_shared<Reference>(nullptr);
        reference->origin = router.to_dbu_point({s.x, s.y});
        reference->rotation = double(s.direction);
        return RouteSection{std::move(reference), PathEventKind::end, 0};
    };
    result.sections.push_back(end_section(result.path.front()));
    for (size_t i = 1; i < keys.size(); ++i) {
        const SearchTrail& node = trails[chain[i]];
        const RoutingState& a = result.path[i - 1];
        const RoutingState& b = result.path[i];
        const IntVec2 pa = router.to_dbu_point({a.x, a.y});
        const IntVec2 pb = router.to_dbu_point({b.x, b.y});
        const int64_t dx = int64_t(b.x) - a.x, dy = int64_t(b.y) - a.y;
        const RouteMoveKind kind = RouteMoveKind(node.move_kind);
        if (node.move_crossings > 0) {
            auto reference = std::make_shared<Reference>(router.crossing_stamp.reference);
            const IntVec2 mid{int64_t((__int128(pa[0]) + pb[0]) / 2), int64_t((__int128(pa[1]) + pb[1]) / 2)};
            reference->origin = {wrapping_add(reference->origin[0], mid[0]), wrapping_add(reference->origin[1], mid[1])};
            result.sections.push_back({std::move(reference), PathEventKind::crossing, node.crossed_net});
        } else if (kind == RouteMoveKind::straight || kind == RouteMoveKind::long_straight) {
            if (!is_forward_step(a.direction, dx, dy)) {
                result.failure_message = kind == RouteMoveKind::straight
                                             ? "Route reconstruction found an invalid straight move."
                                             : "Route reconstruction found an invalid long-straight move.";
                return;
            }
        } else if (kind == RouteMoveKind::bend90) {
            result.sections.push_back(
                {router.place_bend_with(router.bend90_stamp, a.direction, b.direction, pa, pb, true),
                 PathEventKind::bend90, -1});
        } else if (kind == RouteMoveKind::bend45) {
            result.sections.push_back(
                {router.place_bend_with(router.bend45_stamp, a.direction, b.direction, pa, pb, false),
                 PathEventKind::bend45, -1});
        } else if (kind == RouteMoveKind::crossing) {
            result.failure_message = "Route reconstruction found an invalid crossing move.";
            return;
        } else if (kind == RouteMoveKind::s_bend) {
            const int64_t lateral = router.to_dbu(to_direction_frame(a.direction, {int32_t(dx), int32_t(dy)})[1]);
            std::shared_ptr<Reference> placed = router.place_s_bend(a.direction, lateral, pa, pb);
            if (!placed) {
                result.failure_message = "Unable to create S bend between " + times_user_unit_point_text(pa) + " and " +
                                         times_user_unit_point_text(pb) + " oriented at " +
                                         std::to_string(a.direction) + "°.";
                return;
            }
            result.sections.push_back({std::move(placed), PathEventKind::s_bend, -1});
        }
    }
    result.sections.push_back(end_section(result.path.back()));

    const StateRank& counts = records[last.record].rank;
    result.num_bends_90 = counts.bends_90;
    result.num_bends_45 = counts.bends - counts.bends_90;
    result.num_crossings = counts.crossings;
    result.total_cost = last.cost;
    result.failure_message.clear();
    result.success = true;
    result.blocking_nets.clear();
    NetSet violating = endpoint;
    merge_into(violating, violating_of(records[chain.back()]));
    result.violating_nets.assign(violating.begin(), violating.end());
}

OpticalRouterResult GridSearch::run(const Port& source_routing_port, const Port& target_routing_port,
                                    const Port& source_port, const Port& target_port, const LinkFactory& factory,
                                    const SearchProgress& progress) {
    OpticalRouterResult result;
    const SearchClock::time_point call_start = SearchClock::now();
    const SearchClock::time_point setup_start = SearchClock::now();
    auto finish = [&]() { result.route_time_us = elapsed_us(call_start, SearchClock::now()); };
    auto fail = [&](const char* message) {
        result.failure_message = message;
        result.setup_time_us = elapsed_us(setup_start, SearchClock::now());
        finish();
    };

    if (max_crossings != 0 && router.crossing_stamp.width == 0 && router.crossing_stamp.height == 0)
        max_crossings = 0;

    // The search state of one end, at its cell and heading in `direction` (degrees); false, with
    // the failure made, when that is no routing orientation or a diagonal one not allowed.
    const auto end_state = [&](const Cell& cell, double direction, RoutingState& state, const char* unmatched,
                               const char* diagonal) {
        bool exact = false;
        state = {cell[0], cell[1], round_direction(direction, exact)};
        if (!exact) {
            fail(unmatched);
            return false;
        }
        if (!router.diagonal_allowed && is_diagonal(state.direction)) {
            fail(diagonal);
            return false;
        }
        return true;
    };
    const Cell source_cell = router.to_cell_point(source_routing_port.center);
    if (!end_state(source_cell, source_routing_port.input_direction + 180.0, source,
                   "Source port input direction does not match any accepted routing orientation.",
                   "Source port input direction is diagonal, but diagonal routing is disabled."))
        return result;
    const Cell target_cell = router.to_cell_point(target_routing_port.center);
    if (!end_state(target_cell, target_routing_port.input_direction, target,
                   "Target port input direction does not match any accepted routing orientation.",
                   "Target port input direction is diagonal, but diagonal routing is disabled."))
        return result;

    // Bounds and margin in 64 bits: endpoints far apart would overflow 32-bit sums.
    const CellBox used = router.used_cell_bounds();
    int64_t lo[2], hi[2];
    for (size_t a = 0; a < 2; ++a) {
        const int64_t s = a == 0 ? source.x : source.y;
        const int64_t t = a == 0 ? target.x : target.y;
        lo[a] = std::min<int64_t>({used.min[a], s, t});
        hi[a] = std::max<int64_t>({used.max[a], s, t});
    }
    int64_t margin = 0;
    if (router.margin >= 0) {
        margin = router.to_cell(router.margin);
    } else {
        const int64_t span = std::max(std::llabs(int64_t(target.x) - source.x), std::llabs(int64_t(target.y) - source.y));
        margin = 4 * int64_t(std::max(router.bend90_stamp.width, router.bend90_stamp.height)) + (span >> 1);
    }
    for (size_t a = 0; a < 2; ++a) {
        lo[a] -= margin;
        hi[a] += margin;
    }
    for (int64_t v : {lo[0], lo[1], hi[0], hi[1]}) {
        if (v < routing_cell_min || v > routing_cell_max) {
            fail("Routing search bounds exceed packed routing-state key range.");
            return result;
        }
    }
    bounds_min = {int32_t(lo[0]), int32_t(lo[1])};
    bounds_max = {int32_t(hi[0]), int32_t(hi[1])};
    workspace.begin(bounds_min, bounds_max);
    workspace.map_tiles(router, bounds_min, bounds_max);
    if (workspace.tiles_dense) {
        const bool spacing = spacing_counted(), crossing = crossing_counted(), history = history_counted();
        congestion_absent = std::none_of(workspace.tile_table.begin(), workspace.tile_table.end(),
                                         [&](const RoutingTile* tile) {
                                             return tile && ((spacing && tile->spacing_halo) ||
                                                             (crossing && tile->crossing_halo) ||
                                                             (history && tile->history));
                                         });
    }

    if (!pack_routing_state(source, source_key) || !pack_routing_state(target, target_key)) {
        fail("Routing endpoint exceeds packed routing-state key range.");
        return result;
    }

    // The cells of the direct link between an end's port and its routing point are that end's
    // approach; an approach over another net's cells ends the search before it starts.
    std::vector<Cell> cells;
    const auto approach_open = [&](const Port& from, const Port& to, auto& approach) {
        if (router.direct_link_cells(from, to, factory, cells) <= 0) return true;
        approach.assign(cells);
        const bool open = router.blocking_nets_test(cells, strict, blocking, endpoint);
        if (!endpoint.empty()) relaxed_differs = true;
        if (open) return true;
        result.blocking_nets.assign(blocking.begin(), blocking.end());
        fail("No path found after 0 iterations.");
        return false;
    };
    const Port source_point(router.to_dbu_point(source_cell), double(source.direction), source_port.spec, true,
                            !source_port.inverted, 0);
    if (!approach_open(source_port, source_point, source_approach)) return result;
    const Port target_point(router.to_dbu_point(target_cell), double(target.direction) + 180.0, target_port.spec,
                            true, !target_port.inverted, 0);
    if (!approach_open(target_point, target_port, target_approach)) return result;

    s_bends_usable = router.s_bends_enabled && router.s_bend_factory;
    if (s_bends_usable) workspace.map_distances(bounds_min, bounds_max, {target.x, target.y});

    queue.push({source_key, router.length_cost * estimate(source_cell), 0.0});
    result.queue_pushes = 1;
    result.max_queue_size = 1;
    records.emplace_back() = SearchNode{};
    trails.emplace_back() = {source_key, -1, 0, 0};
    parents.push_back(no_record);
    store(source_key, 0, 0.0);
    result.setup_time_us = elapsed_us(setup_start, SearchClock::now());
    const SearchClock::time_point search_start = SearchClock::now();

    int64_t iteration = 0;
    bool found = false;
    // The slot of the top's state as the last expansion asked for it (none when not known).
    const SearchWorkspace::Slot* front_slot = nullptr;
    uint64_t front_key = 0;
    for (; iteration < router.max_iterations && !queue.empty(); ++iteration) {
        if (progress && (iteration + 1) % 256 == 0) progress(int32_t(std::min<int64_t>(iteration + 1, INT32_MAX)));
        // The top's record is asked for before the heap is reordered, so that its cache miss
        // overlaps that work.
        const StateEntry slot =
            front_slot && front_key == queue.top().key ? entry_of(*front_slot) : lookup(queue.top().key);
        front_slot = nullptr;
        if (slot.record != no_record) prefetch_record(slot.record);
        const QueueEntry entry = queue.pop();
        if (slot.record == no_record || slot.cost < entry.g) {
            ++result.stale_queue_pops;
            continue;
        }
        if (entry.key == target_key) {
            found = true;
            break;
        }
        expand(unpack_routing_state(entry.key), entry.key, slot, result);
        // The entry of the next state to come off the queue is likely wanted soon.
        if (!queue.empty()) {
            front_key = queue.top().key;
            front_slot = prefetch(front_key);
        }
    }

    const int64_t performed = found ? iteration + 1 : iteration;
    result.iterations = int32_t(std::min<int64_t>(performed, INT32_MAX));
    result.graph_nodes = int64_t(reached_states());
    result.search_time_us = elapsed_us(search_start, SearchClock::now());

    if (found) {
        const SearchClock::time_point reconstruct_start = SearchClock::now();
        reconstruct(result);
        if (result.success) {
            result.reconstruct_time_us = elapsed_us(reconstruct_start, SearchClock::now());
            if (router.s_bend_port_names[0].empty()) {
                ComponentStamp<2> discarded;
                router.copy_s_bend_stamp(saturating_signed_mul(2, router.grid_size), discarded);
            }
        }
        finish();
        return result;
    }

    std::string message = "No path found after " + std::to_string(performed) + " iterations.";
    const bool source_blocked = endpoint_blocked(source_cell, source.direction, 1, 0);
    const bool target_blocked = endpoint_blocked(target_cell, target.direction, 1, 2);
    if (source_blocked && target_blocked) {
        message += " The source and target ports near " + times_user_unit_point_text(source_routing_port.center) +
                   " and " + times_user_unit_point_text(target_routing_port.center) +
                   " appear to be inside or too close to an obstacle.";
    } else if (source_blocked || target_blocked) {
        message +=
            std::string(" The ") + (source_blocked ? "source" : "target") + " port near " +
            times_user_unit_point_text(source_blocked ? source_routing_port.center : target_routing_port.center) +
            " appears to be inside or too close to an obstacle.";
    }
    if (source_blocked || target_blocked)
        message += " Check endpoint placement, set 'collision_layers' to only the layers intended to block routing, "
                   "or set 'include_port_references_as_obstacles' to false.";
    result.failure_message = std::move(message);
    result.blocking_nets.assign(blocking.begin(), blocking.end());
    result.violating_nets.assign(endpoint.begin(), endpoint.end());
    finish();
    return result;
}

}  // namespace

OpticalRouterResult OpticalRouter::route_search(const Port& source_routing_port, const Port& target_routing_port,
                                                const Port& source_port, const Port& target_port,
                                                const LinkFactory& factory, int64_t max_crossings, bool strict,
                                                const SearchProgress& progress, bool* relaxed_would_match) {
    // The workspace goes back to the router however the search ends (the progress callback may
    // throw).
    struct Lent {
        OpticalRouter& router;
        std::unique_ptr<SearchWorkspace, SearchWorkspaceDeleter> workspace;
        ~Lent() {
            if (!router.search_workspace) router.search_workspace = std::move(workspace);
        }
    } lent{*this, std::move(search_workspace)};
    if (!lent.workspace) lent.workspace.reset(new SearchWorkspace);
    GridSearch search(*this, *lent.workspace, max_crossings, strict);
    OpticalRouterResult result =
        search.run(source_routing_port, target_routing_port, source_port, target_port, factory, progress);
    if (relaxed_would_match) *relaxed_would_match = search.relaxed_would_match();
    return result;
}

}  // namespace velt
