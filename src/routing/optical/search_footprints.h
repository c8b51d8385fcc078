#pragma once
// The footprints a grid search remembers along its paths, and the test whether the cells of a new
// move meet any of them.
#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "routing/optical/component_stamp.h"
#include "routing/optical/routing_grid.h"

namespace velt {

constexpr uint32_t no_shape = UINT32_MAX;
constexpr uint32_t no_search_record = UINT32_MAX;

inline bool cell_boxes_overlap(const Cell& amin, const Cell& amax, const Cell& bmin, const Cell& bmax) {
    return CellBox{amin, amax}.meets(CellBox{bmin, bmax});
}

// A set of cells as a bit per cell of its box, row by row from the box's minimum corner, each row
// padded to whole words so that a run of cells on a row is tested a word at a time; a set whose
// box is large for its cells keeps them as sorted keys of their offsets instead ((dx << 32) | dy).
struct CellShape {
    int64_t width = 0;
    int64_t height = 0;
    int64_t stride = 0;
    std::vector<uint64_t> bits;
    std::vector<uint64_t> keys;

    // The cells that lie in the box from `lo` to `hi`.
    static CellShape of(const std::vector<Cell>& cells, const Cell& lo, const Cell& hi) {
        CellShape shape;
        shape.width = int64_t(hi[0]) - lo[0] + 1;
        shape.height = int64_t(hi[1]) - lo[1] + 1;
        auto inside = [&](const Cell& c) { return c[0] >= lo[0] && c[1] >= lo[1] && c[0] <= hi[0] && c[1] <= hi[1]; };
        const uint64_t area = uint64_t(shape.width) * uint64_t(shape.height);
        if (area > std::max<uint64_t>(4096, 64 * uint64_t(cells.size()))) {
            for (const Cell& c : cells)
                if (inside(c))
                    shape.keys.push_back((uint64_t(int64_t(c[0]) - lo[0]) << 32) | uint64_t(int64_t(c[1]) - lo[1]));
            std::sort(shape.keys.begin(), shape.keys.end());
            shape.keys.erase(std::unique(shape.keys.begin(), shape.keys.end()), shape.keys.end());
            return shape;
        }
        shape.stride = (shape.width + 63) / 64;
        shape.bits.assign(size_t(shape.stride * shape.height), 0);
        for (const Cell& c : cells) {
            if (!inside(c)) continue;
            const int64_t dx = int64_t(c[0]) - lo[0];
            shape.bits[size_t((int64_t(c[1]) - lo[1]) * shape.stride + (dx >> 6))] |= uint64_t(1) << (dx & 63);
        }
        return shape;
    }

    // Whether the cell at offset (dx, dy) from the box's corner is one of the set's.
    bool has(int64_t dx, int64_t dy) const {
        if (dx < 0 || dy < 0 || dx >= width || dy >= height) return false;
        if (bits.empty()) return std::binary_search(keys.begin(), keys.end(), (uint64_t(dx) << 32) | uint64_t(dy));
        return (bits[size_t(dy * stride + (dx >> 6))] >> (dx & 63)) & 1;
    }

    // Whether any of the cells, offset by `origin`, is one of the set's with its box's corner at
    // `corner`. `rows`, when given, holds the same cells as runs along rows: a run is then tested
    // a word at a time.
    bool meets(const std::vector<Cell>& cells, const std::vector<CellRow>* rows, const Cell& origin,
               const Cell& corner) const {
        const int64_t ox = int64_t(origin[0]) - corner[0], oy = int64_t(origin[1]) - corner[1];
        if (!rows || bits.empty()) {
            for (const Cell& c : cells)
                if (has(ox + c[0], oy + c[1])) return true;
            return false;
        }
        for (const CellRow& r : *rows) {
            const int64_t dy = oy + r.y;
            if (uint64_t(dy) >= uint64_t(height)) continue;
            const int64_t a = std::max<int64_t>(ox + r.x0, 0), b = std::min<int64_t>(ox + r.x1, width - 1);
            if (a > b) continue;
            const uint64_t* row = bits.data() + dy * stride;
            const int64_t wa = a >> 6, wb = b >> 6;
            if (wa == wb) {
                if ((row[wa] >> (a & 63)) << (63 - (b - a))) return true;
                continue;
            }
            if (row[wa] >> (a & 63)) return true;
            for (int64_t w = wa + 1; w < wb; ++w)
                if (row[w]) return true;
            if (row[wb] << (63 - (b & 63))) return true;
        }
        return false;
    }
};

// The distinct remembered footprints of one search. Records name a footprint by its index and
// the box it was laid at, instead of holding its cells: every shape is kept once.
class FootprintShapes {
  public:
    // The index of a footprint's shape, made on first use; `no_shape` for a footprint without
    // cells. The footprint must stay in place while the shapes are in use.
    uint32_t of(const CellFootprint& footprint) {
        if (footprint.cells.empty()) return no_shape;
        Cached& cached = recent[(reinterpret_cast<uintptr_t>(&footprint) >> 4) % recent.size()];
        if (cached.footprint == &footprint) return cached.shape;
        auto [at, made] = index.try_emplace(&footprint, uint32_t(shapes.size()));
        if (made) shapes.push_back(CellShape::of(footprint.cells, footprint.min_cell, footprint.max_cell));
        cached = {&footprint, at->second};
        return at->second;
    }

    // Whether any of the cells, offset by `origin`, is a cell of the shape laid with its box at
    // `placed`; `box_min` and `box_max` bound the offset cells, and `rows` (or none) holds the
    // same cells as runs along rows. Only cells inside `placed` can be: a footprint's cells
    // outside its own box are never among its keys.
    bool meets(const std::vector<Cell>& cells, const std::vector<CellRow>* rows, const Cell& origin,
               const Cell& box_min, const Cell& box_max, const CellBox& placed, uint32_t shape) const {
        if (shape == no_shape || !cell_boxes_overlap(box_min, box_max, placed.min, placed.max)) return false;
        return shapes[shape].meets(cells, rows, origin, placed.min);
    }

  private:
    struct Cached {
        const CellFootprint* footprint = nullptr;
        uint32_t shape = no_shape;
    };
    std::vector<CellShape> shapes;
    std::unordered_map<const CellFootprint*, uint32_t> index;
    std::array<Cached, 64> recent{};
};

// One footprint of a record's nearest ancestors, copied into the record: the tests of most moves
// are settled without visiting any ancestor.
struct AncestorFootprint {
    // The footprint's box where it was laid and its shape (`no_shape` for an ancestor without
    // footprint and for a missing one), and the ancestor's record.
    CellBox box{};
    uint32_t shape = no_shape;
    uint32_t record = no_search_record;
};

// What a search record knows of the footprints on its path: its own, the box of all of them,
// the nearest ancestors' and the box of the others. Records are never rewritten, so none of this
// goes stale. What the walk over far ancestors reads comes first (38 bytes).
struct FootprintChain {
    static constexpr size_t near_count = 2;

    // The footprint of the move that reached the record, where it was laid.
    CellBox box{};
    // The box of the footprints of the record and all its ancestors (none when `chain_empty`).
    CellBox chain{};
    uint32_t shape = no_shape;
    bool chain_empty = true;
    bool far_empty = true;
    // The first ancestor after the nearest ones (`no_search_record` when there is none) and the
    // box of the footprints from there up (none when `far_empty`).
    uint32_t far = no_search_record;
    CellBox far_chain{};
    // The footprints of the parent and the next ancestors, nearest first.
    std::array<AncestorFootprint, near_count> near{};

    // Sets everything but the own footprint (`box`, `shape`, set before) for a record made from
    // `parent`, record `parent_index`.
    void follow(const FootprintChain& parent, uint32_t parent_index) {
        chain = box;
        chain_empty = shape == no_shape;
        if (!parent.chain_empty) {
            if (chain_empty) {
                chain = parent.chain;
            } else {
                chain.unite(parent.chain);
            }
            chain_empty = false;
        }
        const AncestorFootprint& leaving = parent.near[near_count - 1];
        far = leaving.record;
        far_chain = parent.far_chain;
        far_empty = parent.far_empty;
        if (leaving.shape != no_shape) {
            if (far_empty) {
                far_chain = leaving.box;
            } else {
                far_chain.unite(leaving.box);
            }
            far_empty = false;
        }
        for (size_t i = near_count - 1; i > 0; --i) near[i] = parent.near[i - 1];
        near[0] = {parent.box, parent.shape, parent_index};
    }
};

// Whether any of the cells, offset by `origin` (bounded by `box_min`, `box_max`; `rows`, or none,
// the same cells as runs along rows), meets the footprint of an ancestor of the record whose chain
// is `own`, from its parent up to the root, the root excluded. `chain_of(i)` gives the chain of record i and `parents[i]` its parent's record
// (`no_search_record` at the root). The nearest ancestors are read from `own` itself; the others
// are walked one by one only while the box of them and all theirs meets the cells. The walk
// follows the dense parent links, so that the next step's address never waits for a record.
// The walk over the far ancestors, apart: most tests end before it, and without its loop their
// path keeps few registers.
template <class Chains>
[[gnu::noinline]] bool meets_far_ancestors(const FootprintShapes& shapes, const std::vector<Cell>& cells,
                                           const std::vector<CellRow>* rows, const Cell& origin, const Cell& box_min,
                                           const Cell& box_max, const FootprintChain& own, const Chains& chain_of,
                                           const uint32_t* parents) {
    for (uint32_t i = own.far; i != no_search_record;) {
        const uint32_t up = parents[i];
        if (up == no_search_record) break;
        const FootprintChain& f = chain_of(i);
        if (f.chain_empty || !cell_boxes_overlap(box_min, box_max, f.chain.min, f.chain.max)) break;
        if (shapes.meets(cells, rows, origin, box_min, box_max, f.box, f.shape)) return true;
        i = up;
    }
    return false;
}

template <class Chains>
bool meets_ancestors(const FootprintShapes& shapes, const std::vector<Cell>& cells, const std::vector<CellRow>* rows,
                     const Cell& origin, const Cell& box_min, const Cell& box_max, const FootprintChain& own,
                     const Chains& chain_of, const uint32_t* parents) {
    for (const AncestorFootprint& a : own.near)
        if (shapes.meets(cells, rows, origin, box_min, box_max, a.box, a.shape)) return true;
    if (own.far_empty || !cell_boxes_overlap(box_min, box_max, own.far_chain.min, own.far_chain.max)) return false;
    return meets_far_ancestors(shapes, cells, rows, origin, box_min, box_max, own, chain_of, parents);
}

}  // namespace velt
