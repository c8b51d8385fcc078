#pragma once
// The atlas plan: which cells the viewer may render once as an image (a recipe of their own
// placements of other recipe cells) and stamp wherever they are placed, under fixed budgets so
// that the atlas stays small; and the dominant layer and coverage of a cell's own geometry.
#include <cstdint>
#include <vector>

#include "viewport/scene/viewport_scene.h"

namespace velt {

struct ViewportAtlasRecipe {
    uint64_t first = 0;  // offset of the cell's run in the plan's placement list
    uint64_t count = 0;  // placement indices in that run
    uint8_t planned = 0;
    uint8_t usable = 0;
};

struct ViewportAtlasPlan {
    std::vector<ViewportAtlasRecipe> recipes;  // one per scene cell
    std::vector<uint64_t> placements;          // scene placement indices of the planned cells
};

// Budgets of the plan: placements of planned cells, child positions examined, and placements of
// one cell at most.
constexpr uint64_t atlas_placement_budget = 65536;
constexpr uint64_t atlas_step_budget = 65536;
constexpr uint64_t atlas_max_cell_placements = 4096;

// The plan of a whole scene; never fails (a scene failure keeps what was decided until then).
ViewportAtlasPlan atlas_recipe_plan(const ViewportScene& scene);

// Dominant layer and coverage of a cell's own geometry.
struct ViewportLayerCoverage {
    uint32_t layer = 0xFFFFFFFFu;     // layer number, 0xFFFFFFFF: none
    uint32_t datatype = 0xFFFFFFFFu;  // datatype, 0xFFFFFFFF: none
    float coverage = 0.0f;
    uint32_t sampled = 0;
};

// Geometries a cell without a geometry slot is judged by at most.
constexpr uint64_t atlas_coverage_sample = 256;

}  // namespace velt
