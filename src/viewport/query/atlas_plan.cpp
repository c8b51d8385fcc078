/*
 * Decides which cells can be stamped as images and measures a cell's dominant layer and coverage.
 * The planner settles cells without placements first, then walks the rest depth first on an
 * explicit stack, so a parent is decided after its children. A rejected child rejects every cell
 * waiting on it. Two shared budgets shrink along the way, so the result depends on cell order.
 * Once all verdicts are in, a last pass in cell order lays out the placement runs.
 */
#include "viewport/query/atlas_plan.h"

#include <algorithm>
#include <map>

namespace velt {

namespace {

enum : uint8_t { atlas_unvisited = 0, atlas_on_stack = 1, atlas_planned = 2, atlas_rejected = 3 };

struct AtlasFrame {
    uint64_t cell;
    uint64_t next;
    // Index of the child whose verdict this frame waits for, or -1 when it waits for none.
    int64_t pending;
};

class AtlasPlanner {
  public:
    explicit AtlasPlanner(const ViewportScene& scene)
        : scene_(scene), state_(scene.cells.size(), atlas_unvisited), plan_() {
        plan_.recipes.resize(scene.cells.size());
    }

    // Can run once per planner, because the plan is moved out and the budgets are used up.
    ViewportAtlasPlan run() {
        const uint64_t cell_count = scene_.cells.size();
        for (uint64_t c = 0; c < cell_count; ++c) {
            const uint64_t count = placements_of(c);
            // Cells without placements cost no budget and are planned even when they are the top
            // cell. The size limit and the top cell rule apply to the others.
            if (count == 0)
                plan(c);
            else if (count > atlas_max_cell_placements || c == scene_.top_cell)
                state_[c] = atlas_rejected;
        }
        for (uint64_t j = 0; j < cell_count; ++j) {
            if (state_[j] != atlas_unvisited) continue;
            visit(j);
            if (!drain()) return std::move(plan_);  // the scene failed: keep the states, no runs
        }
        // What is missing from the budget is exactly the number of placements in planned cells, so
        // the list does not reallocate below.
        plan_.placements.reserve(atlas_placement_budget - placement_budget_);
        for (uint64_t c = 0; c < cell_count; ++c) {
            ViewportAtlasRecipe& recipe = plan_.recipes[c];
            // The offset is set for cells without a run too; their count stays 0.
            recipe.first = plan_.placements.size();
            const ViewportRange range = scene_.cells[c].placement_range;
            if (state_[c] != atlas_planned || range.count == 0) continue;
            recipe.count = range.count;
            for (uint64_t k = 0; k < range.count; ++k) plan_.placements.push_back(range.first + k);
        }
        return std::move(plan_);
    }

  private:
    uint64_t placements_of(uint64_t cell) const { return scene_.cells[cell].placement_range.count; }

    void plan(uint64_t cell) {
        state_[cell] = atlas_planned;
        plan_.recipes[cell].planned = 1;
        plan_.recipes[cell].usable = 1;
    }

    // A rejected cell gets no frame here. Its parent finds out through `pending` on the next turn
    // of the loop.
    void visit(uint64_t cell) {
        const uint64_t count = placements_of(cell);
        if (placement_budget_ < count || step_budget_ < count) {
            state_[cell] = atlas_rejected;
            return;
        }
        state_[cell] = atlas_on_stack;
        stack_.push_back({cell, 0, -1});
    }

    void reject_top() {
        state_[stack_.back().cell] = atlas_rejected;
        stack_.pop_back();
    }

    // The stack loop; false when a placement read fails.
    bool drain() {
        while (!stack_.empty()) {
            AtlasFrame& frame = stack_.back();
            const uint64_t d = frame.cell;
            // A frame lower in the stack can be rejected by the cycle check below, and is dropped
            // once it surfaces.
            if (state_[d] == atlas_rejected) {
                stack_.pop_back();
                continue;
            }
            if (frame.pending >= 0) {
                if (state_[uint64_t(frame.pending)] != atlas_planned) {
                    reject_top();
                    continue;
                }
                frame.pending = -1;
            }
            const uint64_t count = placements_of(d);
            if (frame.next == count) {
                // The children were charged after this cell was visited, so the budget must be
                // checked again before it pays for its own placements.
                if (placement_budget_ >= count) {
                    placement_budget_ -= count;
                    plan(d);
                    stack_.pop_back();
                } else {
                    reject_top();
                }
                continue;
            }
            // Gives up early when the remaining placements cannot all be examined. With 10
            // placements and `next` at 4, at least 6 steps must be left. Steps already spent are
            // not refunded.
            if (placement_budget_ < count || step_budget_ < count - frame.next) {
                reject_top();
                continue;
            }
            --step_budget_;
            const ViewportPlacement placement = scene_.placement(scene_.cells[d].placement_range.first + frame.next);
            ++frame.next;
            if (!scene_.sidecar_valid()) return false;
            const uint64_t child = placement.child_cell;
            if (child >= state_.size() || state_[child] == atlas_rejected) {
                reject_top();
                continue;
            }
            // The child is an ancestor or the cell itself, so the hierarchy is cyclic. Both ends
            // are rejected here, and the cells between them fail through their pending child.
            if (state_[child] == atlas_on_stack) {
                state_[child] = atlas_rejected;
                reject_top();
                continue;
            }
            if (state_[child] == atlas_planned) continue;
            // Must be stored before `visit`, whose push may reallocate the stack and leave `frame`
            // dangling.
            frame.pending = int64_t(child);
            visit(child);
        }
        return true;
    }

    const ViewportScene& scene_;
    std::vector<uint8_t> state_;
    std::vector<AtlasFrame> stack_;
    uint64_t placement_budget_ = atlas_placement_budget;
    uint64_t step_budget_ = atlas_step_budget;
    ViewportAtlasPlan plan_;
};

}  // namespace

ViewportAtlasPlan atlas_recipe_plan(const ViewportScene& scene) { return AtlasPlanner(scene).run(); }

ViewportLayerCoverage ViewportScene::cell_layer_coverage(const ViewportCell& cell) const {
    ViewportLayerCoverage out;
    const uint64_t n = cell.geometry_range.count;
    if (n == 0) return out;
    uint64_t considered = n;
    // Only cells without a geometry slot are sampled. The sample is the first geometries of the
    // range.
    if (n > atlas_coverage_sample && cell.geometry_slot < 0) {
        considered = atlas_coverage_sample;
        out.sampled = 1;
    }
    std::map<uint64_t, __float128> weights;
    __float128 total = 0;
    for (uint64_t k = 0; k < considered; ++k) {
        const ViewportGeometry g = geometry(cell.geometry_range.first + k);
        // A failed read or a bad layer index leaves the layer and datatype at none and the
        // coverage at 0.
        if (!sidecar_valid() || g.layer >= layers.size()) return out;
        const __float128 w = __float128(std::max<__int128>(__int128(g.bounds.max[0]) - g.bounds.min[0], 0));
        const __float128 h = __float128(std::max<__int128>(__int128(g.bounds.max[1]) - g.bounds.min[1], 0));
        const __float128 a = w * h;
        // Geometry without area still votes for its layer with weight 1, but adds nothing to the
        // covered total.
        weights[g.layer] += a > 0 ? a : __float128(1);
        total += a;
    }
    // Ties go to the smallest layer index: the map is ordered and only a larger weight replaces.
    uint64_t best = 0;
    __float128 best_weight = -1;
    for (const auto& [layer, weight] : weights)
        if (weight > best_weight) {
            best = layer;
            best_weight = weight;
        }
    out.layer = layers[best].layer;
    out.datatype = layers[best].datatype;
    const __float128 bw = __float128(std::max<__int128>(__int128(cell.bounds.max[0]) - cell.bounds.min[0], 0));
    const __float128 bh = __float128(std::max<__int128>(__int128(cell.bounds.max[1]) - cell.bounds.min[1], 0));
    const __float128 area = bw * bh;
    // Overlaps are counted twice, hence the clamp to 1: two 10 by 10 boxes in a 20 by 20 cell give
    // 200 / 400 = 0.5. A sample says nothing about the total, so sampled cells report 1.
    if (!out.sampled && cell.bounds_valid && area > 0)
        out.coverage = float(double(std::min<__float128>(1, total / area)));
    else
        out.coverage = 1.0f;
    return out;
}

}  // namespace velt
