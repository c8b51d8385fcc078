/*
 * Finds the geometry under a point and the path of placements leading to it. The walk goes depth
 * first on an explicit stack, bringing the point into each cell's frame and entering only cells
 * whose bounds contain it. Children are searched before the cell's own geometry, and placements,
 * elements and geometries are tried from last to first; the first hit ends the walk. The path
 * vectors in the result grow and shrink with the stack, so they describe the hit when it is found.
 * A failed read or a cycle aborts the search.
 */
#include "viewport/query/pick.h"

#include <algorithm>
#include <cmath>

#include "core/units.h"
#include "viewport/query/placement_transforms.h"

namespace velt {

// Tells which side of the line from a to b the point is on: 1 left, -1 right, 0 on it. The
// endpoints are put in a fixed order first, so an edge shared by two triangles gives the same
// rounded value in both and their answers are exact opposites. For p = (0, 1), a = (0, 0) and b =
// (1, 0) the result is 1; swapping a and b gives -1.
int pick_orientation(const RealVec2& p, const RealVec2& a, const RealVec2& b) {
    if (b[0] < a[0] || (b[0] == a[0] && b[1] < a[1])) {
        const double k = (p[1] - b[1]) * (a[0] - b[0]) - (p[0] - b[0]) * (a[1] - b[1]);
        return k > 0.0 ? -1 : (k < 0.0 ? 1 : 0);
    }
    const double k = (p[1] - a[1]) * (b[0] - a[0]) - (p[0] - a[0]) * (b[1] - a[1]);
    return k > 0.0 ? 1 : (k < 0.0 ? -1 : 0);
}

namespace {

// One cell occurrence of the walk, with its position in the children loop. The walk keeps these
// on an explicit stack, so a hierarchy of any depth is searched without deep recursion.
struct PickFrame : PlacementEntry {
    uint64_t cell = 0;
    ViewportTransform transform;
    uint64_t depth = 0;
    int64_t node = 0;
    double x = 0.0, y = 0.0;  // the point in the cell's frame
    uint64_t placements_left = 0;  // placements still to try, counted down from the last
    // The placement whose elements are being tried.
    bool in_placement = false;
    uint64_t placement_index = 0;
    // First column and row of the range to try. The walk runs backwards, so these are where it
    // ends.
    int64_t column_first = 0, row_first = 0;
    int64_t column_last = 0;
    int64_t column = -1, row = -1;  // the element tried last (lattices)
    uint64_t offsets_left = 0;      // explicit lists: offsets still to try
};

class PickWalk {
  public:
    PickWalk(const ViewportScene& scene, const ViewportVisibility& visibility, const std::vector<bool>& mask,
             uint64_t max_depth, double x, double y, ViewportPickResult& result)
        : scene_(scene), visibility_(visibility), mask_(mask), max_depth_(max_depth), x_(x), y_(y),
          result_(result), on_path_(scene.cells.size(), 0) {}

    // Whether the walk stopped on a cell that places itself through its descendants.
    bool met_cycle() const { return met_cycle_; }

    // Returns true on a hit. False covers both a miss and an aborted walk.
    bool run() {
        std::vector<PickFrame> stack;
        stack.emplace_back();
        stack.back().cell = scene_.top_cell;
        if (!enter(stack.back())) return false;
        while (!stack.empty()) {
            if (failed_) return false;
            PickFrame& frame = stack.back();
            // Kept outside the stack until it has been entered, so `frame` stays valid during the
            // search for it.
            PickFrame child;
            if (next_child(frame, child)) {
                if (failed_) return false;
                if (enter(child)) {
                    stack.push_back(std::move(child));
                } else {
                    if (failed_) return false;
                    // `next_child` has already pushed the path entries of this child, so a refused
                    // child must take them back.
                    pop_path();
                }
                continue;
            }
            if (failed_) return false;
            // Reached once no placement of the cell is left to try, which gives hits in child
            // cells precedence. A hit returns without popping, leaving the path complete.
            if (own_geometry(frame)) return true;
            if (failed_) return false;
            // Cleared on leaving, so the same cell can be entered again through another branch.
            on_path_[frame.cell] = 0;
            stack.pop_back();
            // The top cell has no path entries, as no placement led to it.
            if (!stack.empty()) pop_path();
        }
        return false;
    }

  private:
    // Once set, `failed_` stays set, so each caller up the stack can see the failure and stop.
    bool valid() {
        if (!scene_.sidecar_valid()) failed_ = true;
        return !failed_;
    }

    void pop_path() {
        result_.placement_path.pop_back();
        result_.repetition_path.pop_back();
    }

    // Checks the occurrence and brings the point into its frame; false when nothing below it can
    // be hit.
    bool enter(PickFrame& frame) {
        if (frame.cell >= scene_.cells.size() || mask_bit(visibility_.hidden_cells, frame.cell)) return false;
        const ViewportCell& cell = scene_.cells[frame.cell];
        if (!cell.bounds_valid) return false;
        const ViewportTransform& t = frame.transform;
        const double det = t.m00 * t.m11 - t.m01 * t.m10;
        // A transform that flattens the cell to a line or point cannot be inverted, so nothing in
        // it can be hit.
        if (std::fabs(det) <= 2.220446049250313e-16) return false;
        const double dx = x_ - t.tx, dy = y_ - t.ty;
        // Applies the inverse of the 2 by 2 matrix. With m00 = m11 = 2, no shear and dx = 10, the
        // determinant is 4 and x = 10 * 2 / 4 = 5.
        frame.x = (dx * t.m11 - dy * t.m01) / det;
        frame.y = (dy * t.m00 - dx * t.m10) / det;
        if (!box_to_user_units(cell.bounds).contains(RealVec2{frame.x, frame.y})) return false;
        // A cell met again below itself would be walked without end.
        if (on_path_[frame.cell] != 0) {
            met_cycle_ = true;
            failed_ = true;
            return false;
        }
        on_path_[frame.cell] = 1;
        // At the depth limit the cell gets no placements to try, but its own geometry is still
        // tested.
        frame.placements_left =
            (max_depth_ == 0 || frame.depth + 1 < max_depth_) ? cell.placement_range.count : 0;
        return true;
    }

    // Starts the placement the frame counts down to; false when it is skipped.
    bool start_placement(PickFrame& frame) {
        // Decremented before use: with 3 left, the placement at offset 2 is tried.
        --frame.placements_left;
        const uint64_t index = scene_.cells[frame.cell].placement_range.first + frame.placements_left;
        const ViewportPlacement p = scene_.placement(index);
        if (!valid()) return false;
        // A child index outside the scene fails the whole walk, unlike the skips below.
        if (p.child_cell >= scene_.cells.size()) {
            failed_ = true;
            return false;
        }
        bool hidden = false;
        frame.child_node = follow_path_node(visibility_, frame.node, index, hidden);
        if (hidden) return false;
        const ViewportCell& child = scene_.cells[p.child_cell];
        if (!child.bounds_valid || placement_instances(p) == 0) return false;
        frame.placement = p;
        frame.placement_index = index;
        frame.enter(p, box_to_user_units(child.bounds));
        // Explicit offset lists are counted down by `next_child` and need no column or row range.
        if (p.repetition_kind == 1) {
            frame.offsets_left = p.offsets_count;
            return true;
        }
        int64_t column_last = int64_t(p.columns) - 1, row_last = int64_t(p.rows) - 1;
        frame.column_first = 0;
        frame.row_first = 0;
        if (frame.integral) {
            // The point itself serves as a box without size, so the range holds just the elements
            // that can cover it.
            LatticeRange range = visible_lattice_range(frame, RealBox{{frame.x, frame.y}, {frame.x, frame.y}});
            // A zero step places every element on the first: only that one is tried.
            if (to_user(p.column_step[0]) == 0.0 && range.c0 <= range.c1) range.c0 = range.c1 = 0;
            if (to_user(p.row_step[1]) == 0.0 && range.r0 <= range.r1) range.r0 = range.r1 = 0;
            if (range.empty()) return false;
            frame.column_first = range.c0;
            frame.row_first = range.r0;
            column_last = range.c1;
            row_last = range.r1;
        }
        // The next element tried is (column_last, row_last).
        frame.column = column_last + 1;
        frame.row = row_last;
        frame.column_last = column_last;
        return true;
    }

    // Steps to the previous element of the frame's lattice range; false when none is left.
    static bool previous_element(PickFrame& frame) {
        if (frame.column > frame.column_first) {
            --frame.column;
            return true;
        }
        if (frame.row <= frame.row_first) return false;
        --frame.row;
        frame.column = frame.column_last;
        return true;
    }

    // Finds the next child occurrence to walk, pushing its path entries; false when the frame's
    // placements are exhausted (or the walk failed).
    bool next_child(PickFrame& frame, PickFrame& child) {
        for (;;) {
            if (!frame.in_placement) {
                if (frame.placements_left == 0) return false;
                frame.in_placement = start_placement(frame);
                if (failed_) return false;
                continue;
            }
            const ViewportPlacement& p = frame.placement;
            double ex = 0.0, ey = 0.0;
            uint64_t element = 0;
            if (p.repetition_kind == 1) {
                if (frame.offsets_left == 0) {
                    frame.in_placement = false;
                    continue;
                }
                element = --frame.offsets_left;
                IntVec2 origin;
                // An offset that cannot be read ends this placement. The walk goes on with the
                // next one unless the scene itself has failed.
                if (!scene_.placement_instance_origin(p, 0, 0, element, origin)) {
                    frame.in_placement = false;
                    if (!valid()) return false;
                    continue;
                }
                ex = to_user(origin[0]);
                ey = to_user(origin[1]);
            } else {
                if (!previous_element(frame)) {
                    frame.in_placement = false;
                    continue;
                }
                const uint64_t column = uint64_t(frame.column), row = uint64_t(frame.row);
                // Elements are numbered row by row, so column 2 of row 1 in a lattice of 5 columns
                // is element 7.
                element = column + row * p.columns;
                if (frame.integral) {
                    ex = to_user(p.lattice_origin[0]) + double(column) * to_user(p.column_step[0]);
                    ey = to_user(p.lattice_origin[1]) + double(row) * to_user(p.row_step[1]);
                } else if (!scene_.instance_offset(p, uint32_t(column), uint32_t(row), ex, ey)) {
                    frame.in_placement = false;
                    if (!valid()) return false;
                    continue;
                }
            }
            // Integral lattices were already narrowed to elements near the point, so the box test
            // is needed for the others. Edges count as inside.
            if (!frame.integral && !(ex + frame.child_box.min[0] <= frame.x && frame.x <= ex + frame.child_box.max[0] &&
                                     ey + frame.child_box.min[1] <= frame.y && frame.y <= ey + frame.child_box.max[1]))
                continue;
            child = PickFrame();
            child.cell = p.child_cell;
            // Maps the child's frame straight to the top frame, so `enter` can invert it in a
            // single step.
            child.transform = compose_transform(frame.transform, frame.linear, ex, ey);
            child.depth = frame.depth + 1;
            child.node = frame.child_node;
            result_.placement_path.push_back(frame.placement_index);
            result_.repetition_path.push_back(element);
            return true;
        }
    }

    // The frame's own geometry under the point; true on a hit (the result filled).
    bool own_geometry(const PickFrame& frame) {
        const ViewportCell& cell = scene_.cells[frame.cell];
        if (cell.geometry_range.count == 0) return false;
        std::vector<uint64_t> candidates;
        const ViewportCellGrid grid = scene_.cell_grid(frame.cell);
        if (!valid()) return false;
        if (grid.bucket_count > 0) {
            const RealBox bounds = box_to_user_units(cell.bounds);
            // A single column, or bounds without width, has nothing to divide, so the bin is 0.
            // Rows work the same way.
            const uint32_t column = (grid.columns >= 2 && bounds.min[0] < bounds.max[0])
                                        ? bin_index(grid.columns, frame.x, bounds.min[0], bounds.max[0])
                                        : 0;
            const uint32_t row = (grid.rows >= 2 && bounds.min[1] < bounds.max[1])
                                     ? bin_index(grid.rows, frame.y, bounds.min[1], bounds.max[1])
                                     : 0;
            auto collect = [&](int64_t node) {
                // A list longer than the node store means a corrupt grid; the count bounds the loop.
                for (uint64_t steps = 0; node >= 0 && steps <= grid.node_count; ++steps) {
                    const ViewportGridNode entry = scene_.grid_list_node(uint64_t(node));
                    if (!valid()) return;
                    candidates.push_back(entry.geometry);
                    node = entry.next;
                }
            };
            // The overflow list does not depend on the bin, so it is searched for any point in the
            // cell.
            collect(grid.overflow_head);
            if (failed_) return false;
            // Buckets are stored row by row: with 4 columns, row 2 and column 1 lead to bucket 9
            // of the grid.
            collect(scene_.grid_bucket_head(grid.bucket_first + uint64_t(row) * grid.columns + column));
            if (!valid()) return false;
        } else {
            candidates.reserve(cell.geometry_range.count);
            for (uint64_t k = 0; k < cell.geometry_range.count; ++k)
                candidates.push_back(cell.geometry_range.first + k);
        }
        if (candidates.empty()) return false;
        // The highest index is tested first, so it wins where geometries overlap. Sorting also
        // brings duplicates together, and `unique` then leaves one of each.
        std::sort(candidates.begin(), candidates.end(), std::greater<uint64_t>());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        const RealVec2 point{frame.x, frame.y};
        for (uint64_t index : candidates) {
            const ViewportGeometry g = scene_.geometry(index);
            if (!valid()) return false;
            if (mask_bit(mask_, g.layer)) continue;
            const RealBox bounds = box_to_user_units(g.bounds);
            // The cheap box test comes before any triangle is read.
            if (!bounds.contains(RealVec2{frame.x, frame.y})) continue;
            // A record's triangles and their vertices lie in two sections: a first touch checks both
            // chunks in one pass.
            scene_.validate_triangle_chunks(index);
            for (uint64_t k = 0; k < g.triangle_range.count; ++k) {
                const std::array<uint64_t, 3> tri = scene_.triangle(g.triangle_range.first + k);
                RealVec2 v[3];
                for (int i = 0; i < 3; ++i) {
                    const RealVec2 m = scene_.mesh_vertex(tri[i]);
                    v[i] = RealVec2{to_user(m[0]), to_user(m[1])};
                }
                // Checked before the vertices are used, so data from a failed read cannot produce
                // a hit.
                if (!valid()) return false;
                const int o1 = pick_orientation(point, v[0], v[1]);
                const int o2 = pick_orientation(point, v[1], v[2]);
                const int o3 = pick_orientation(point, v[2], v[0]);
                // The point is outside when it lies left of one edge and right of another. This
                // works for either winding, and a zero, meaning a point on an edge line, does not
                // rule out a hit.
                const bool negative = o1 < 0 || o2 < 0 || o3 < 0, positive = o1 > 0 || o2 > 0 || o3 > 0;
                if (negative && positive) continue;
                result_.cell = frame.cell;
                result_.geometry = index;
                result_.layer = g.layer;
                result_.depth = frame.depth;
                // The box of the whole geometry, not of the triangle that was hit, transformed
                // into the top cell's frame.
                result_.aabb = transform_box(bounds, frame.transform);
                return true;
            }
        }
        return false;
    }

    const ViewportScene& scene_;
    const ViewportVisibility& visibility_;
    const std::vector<bool>& mask_;
    uint64_t max_depth_;
    double x_, y_;
    ViewportPickResult& result_;
    std::vector<uint8_t> on_path_;  // cells of the occurrences on the stack
    bool failed_ = false;
    bool met_cycle_ = false;
};

}  // namespace

bool ViewportScene::pick(uint64_t max_depth, const std::vector<std::pair<uint32_t, uint32_t>>& hidden_layers,
                         const ViewportFilters& filters, ErrorHandler& error, ViewportPickResult& result, double x,
                         double y) const {
    const ViewportRequestScope request;
    if (!check_files(error) || !check_sidecar(error)) return false;
    ViewportVisibility visibility;
    if (!parse_visibility(*this, filters, visibility, error)) return false;
    const std::vector<bool> mask = layer_mask(hidden_layers);
    // The walk fills a local result, because its path vectors change even when nothing is hit. The
    // caller's `result` is written only on success.
    ViewportPickResult found;
    PickWalk walk(*this, visibility, mask, max_depth, x, y, found);
    const bool hit = walk.run();
    if (walk.met_cycle()) {
        // A cycle counts as a failure of the scene, not just of this request. The message is added
        // only if no error has been reported yet.
        mark_failed();
        if (error.level < ErrorHandler::Error) error.error("Viewport pick cannot traverse a cyclic hierarchy.");
        return false;
    }
    // Reads may have failed during the walk, so the sidecar is checked again before a hit is
    // accepted. A plain miss also returns false, with no error raised here.
    if (!check_sidecar(error) || !hit) return false;
    result = std::move(found);
    return true;
}

}  // namespace velt
