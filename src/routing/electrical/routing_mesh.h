#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/error_handler.h"
#include "core/layer.h"
#include "geometry/polygon.h"
#include "routing/electrical/routing_track.h"

namespace velt {

// Width and spacing of the metal of one routing layer; a width of 0 names a layer without tracks
// whose obstacles still count in clearance tests.
struct RoutingRule {
    Layer layer;
    int64_t width = 0;
    int64_t spacing = 0;
};

// A leaf cell of the routing mesh: a closed square at its quadtree level.
struct MeshCell {
    int64_t x0 = 0;
    int64_t y0 = 0;
    int64_t x1 = 0;
    int64_t y1 = 0;
    int32_t depth = 0;
    bool target = false;

    IntBox box() const { return {x0, y0, x1, y1}; }
};

constexpr size_t max_routing_layers = 32;
constexpr int32_t max_mesh_depth = 24;

// The quadtree over the square routing area, fine near obstacle edges and targets, with the
// obstacles of every routing layer found by area through a bucket grid. Filled in a fixed order:
// construction, obstacles and targets, one build; read only afterwards.
class RoutingMesh {
  public:
    std::vector<RoutingRule> rules;
    int64_t x0 = 0;
    int64_t y0 = 0;
    int64_t x1 = 0;
    int64_t y1 = 0;
    int32_t depth = 0;
    int64_t mesh_pitch = 0;
    std::vector<std::vector<Polygon>> obstacles;
    std::vector<std::vector<IntBox>> obstacle_boxes;
    std::vector<IntVec2> targets;
    std::vector<MeshCell> cells;
    int32_t bucket_grid_size = 1;
    int64_t bucket_size = 1;
    std::vector<std::vector<int32_t>> buckets;
    bool built = false;

    RoutingMesh(std::vector<RoutingRule> rules, int64_t x0, int64_t y0, int64_t x1, int64_t y1, int32_t depth,
                ErrorHandler& error);

    void add_obstacles(const Layer& layer, const std::vector<Polygon>& polygons, ErrorHandler& error);
    void add_target(int64_t x, int64_t y, ErrorHandler& error);
    void build(ErrorHandler& error);

    IntBox bounds() const { return {x0, y0, x1, y1}; }

    // Calls visit(index) for every obstacle box of the layer listed in a bucket the box covers
    // (rows ascending, columns ascending, each bucket in stored order, so a box may come more
    // than once), or for every obstacle box of the layer in order without buckets. Stops early
    // when visit returns true and then returns true.
    template <class Visit>
    bool visit_boxes(size_t layer, const IntBox& box, Visit&& visit) const {
        if (layer >= obstacle_boxes.size()) return false;
        if (bucket_grid_size < 2 || buckets.empty()) {
            for (size_t j = 0; j < obstacle_boxes[layer].size(); ++j)
                if (visit(j)) return true;
            return false;
        }
        const int64_t c0 = bucket_index(box.min[0], x0), c1 = bucket_index(box.max[0], x0);
        const int64_t r0 = bucket_index(box.min[1], y0), r1 = bucket_index(box.max[1], y0);
        const size_t g = size_t(bucket_grid_size);
        for (int64_t row = r0; row <= r1; ++row)
            for (int64_t column = c0; column <= c1; ++column)
                for (int32_t j : buckets[layer * g * g + size_t(row) * g + size_t(column)])
                    if (visit(size_t(j))) return true;
        return false;
    }

    // Obstacles of the layer whose grown box meets the box strictly, in visiting order.
    std::vector<size_t> obstacles_meeting(size_t layer, const IntBox& box) const;

    // Whether a diagonal track, widened by the extra width, keeps its layer's spacing from the
    // layer's obstacles.
    bool diagonal_clear(const RoutingTrack& track, int64_t extra_width) const;

  private:
    // The clamped bucket row or column of a coordinate, from the bounds' lower-left value.
    int64_t bucket_index(int64_t value, int64_t origin) const;
    void subdivide(const IntBox& cell, int32_t level, const std::vector<std::vector<int32_t>>& candidates,
                   const std::vector<int32_t>& near_targets);
};

}  // namespace velt
