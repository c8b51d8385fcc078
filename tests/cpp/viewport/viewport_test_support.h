#pragma once
// Scenes assembled record by record for the viewport tests.
#include <cstdint>
#include <vector>

#include "viewport/scene/viewport_scene.h"

namespace viewport_test {

// Appends a cell with `records` geometry records of the given bounds (all on layer 0) and sets
// the cell's bounds to their union (or `bounds` when given).
inline uint64_t add_cell(velt::ViewportScene& scene, const std::vector<velt::ViewportBox>& records,
                         const velt::ViewportBox* bounds = nullptr) {
    const uint64_t index = scene.cells.size();
    velt::ViewportCell cell;
    cell.geometry_range = {scene.geometry_records.size(), records.size()};
    cell.placement_range = {scene.placement_records.size(), 0};
    for (const velt::ViewportBox& box : records) {
        velt::ViewportGeometry g;
        g.cell = index;
        g.bounds = box;
        scene.geometry_records.push_back(g);
        if (!cell.bounds_valid) {
            cell.bounds = box;
            cell.bounds_valid = true;
        } else {
            cell.bounds.unite(box);
        }
    }
    if (bounds) {
        cell.bounds = *bounds;
        cell.bounds_valid = true;
    }
    scene.cells.push_back(cell);
    return index;
}

// A lattice placement of `child` in `parent` (placements must be added in parent order).
inline velt::ViewportPlacement& place(velt::ViewportScene& scene, uint64_t parent, uint64_t child,
                                      velt::IntVec2 origin = {}, uint32_t columns = 1, uint32_t rows = 1,
                                      velt::IntVec2 spacing = {}) {
    velt::ViewportPlacement p;
    p.parent_cell = parent;
    p.child_cell = child;
    p.origin = origin;
    p.columns = columns;
    p.rows = rows;
    p.spacing = spacing;
    p.lattice_origin = {double(origin[0]), double(origin[1])};
    p.column_step = {double(spacing[0]), 0.0};
    p.row_step = {0.0, double(spacing[1])};
    velt::ViewportRange& range = scene.cells[parent].placement_range;
    if (range.count == 0) range.first = scene.placement_records.size();
    ++range.count;
    scene.placement_records.push_back(p);
    return scene.placement_records.back();
}

// A chain of `length` cells, each placing the next once; only the last has geometry.
inline void build_chain(velt::ViewportScene& scene, uint64_t length) {
    scene.cells.reserve(length);
    for (uint64_t k = 0; k + 1 < length; ++k) add_cell(scene, {});
    add_cell(scene, {{0, 0, 10, 10}});
    for (uint64_t k = 0; k + 1 < length; ++k) place(scene, k, k + 1, {1, 0});
}

}  // namespace viewport_test
