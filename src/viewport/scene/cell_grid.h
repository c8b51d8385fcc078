#pragma once
// The spatial grid of one cell, built once for every kind of scene: the in-memory builders keep
// its nodes in the scene's vectors, the sidecar writer streams them into a scratch file. Both
// give each record the same buckets, so a scene and its sidecar hold the same lists.
#include <cstdint>
#include <vector>

#include "viewport/scene/viewport_scene.h"

namespace velt {

// The bucket of coordinate `v` on an axis of `count` buckets over [lo, hi], in binary128: 0 at or
// below lo, count - 1 at or beyond hi.
uint32_t grid_bin_index(int64_t v, int64_t lo, int64_t hi, uint32_t count);

// Records spanning more buckets than this go to the cell's overflow list.
constexpr uint64_t viewport_grid_max_record_buckets = 4;

// Fills the grid of one cell record by record. Nodes are numbered across the scene, from the
// cell's first node on; `append(geometry, next)` stores one node and returns false when it
// cannot.
class ViewportCellGridBuilder {
  public:
    // The grid of a cell of `count` records (0 for none) within `bounds`, whose buckets and nodes
    // start at `bucket_first` and `node_first` of the scene's tables.
    ViewportCellGridBuilder(uint64_t count, const ViewportBox& bounds, uint64_t bucket_first, uint64_t node_first)
        : bounds_(bounds) {
        grid_.bucket_first = bucket_first;
        grid_.node_first = node_first;
        if (count == 0) return;
        const ViewportGridSize size = viewport_grid_size(count, bounds);
        grid_.columns = size.columns;
        grid_.rows = size.rows;
        grid_.bucket_count = uint64_t(size.columns) * size.rows;
        heads_.assign(grid_.bucket_count, -1);
    }

    // Files record `geometry` with bounds `box`: one node per bucket it covers, or one node on the
    // overflow list.
    template <class Append>
    bool add(uint64_t geometry, const ViewportBox& box, Append&& append) {
        const auto [c0, c1] = viewport_grid_span(box.min[0], box.max[0], bounds_.min[0], bounds_.max[0], grid_.columns);
        const auto [r0, r1] = viewport_grid_span(box.min[1], box.max[1], bounds_.min[1], bounds_.max[1], grid_.rows);
        if (uint64_t(c1 - c0 + 1) * uint64_t(r1 - r0 + 1) > viewport_grid_max_record_buckets) {
            if (!append(geometry, grid_.overflow_head)) return false;
            grid_.overflow_head = next_node();
            return true;
        }
        for (uint32_t r = r0; r <= r1; ++r)
            for (uint32_t c = c0; c <= c1; ++c) {
                int64_t& head = heads_[uint64_t(r) * grid_.columns + c];
                if (!append(geometry, head)) return false;
                head = next_node();
            }
        return true;
    }

    // The first node of every bucket, row by row (-1 for an empty bucket).
    const std::vector<int64_t>& heads() const { return heads_; }
    // The cell's grid header.
    const ViewportCellGrid& grid() const { return grid_; }

  private:
    int64_t next_node() { return int64_t(grid_.node_first + grid_.node_count++); }

    ViewportBox bounds_;
    ViewportCellGrid grid_;
    std::vector<int64_t> heads_;
};

}  // namespace velt
