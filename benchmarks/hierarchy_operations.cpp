// Cost of deep copies, mask building and extrusion over shared hierarchies.
// Built with -DKELVARA_BENCHMARKS=ON; run build/benchmark_hierarchy_operations.
//
// - Deep copy of a diamond hierarchy (each level places one shared child twice): one copy per
//   component (21 for 20 levels), time following the components, not the 2^20 paths; measured
//   against a chain of as many components (the linear baseline) and across depths.
// - build_mask of a specification that uses one costly sub-mask ten times: evaluated once,
//   against the sub-mask alone.
// - extrude with eight extrusion specifications on one layer: one hierarchy walk for all of
//   them, against eight calls of one specification each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/copy_context.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "solid/structure3d.h"
#include "technology/extrusion_spec.h"
#include "technology/mask_spec.h"
#include "technology/medium.h"
#include "technology/technology.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double best_seconds(int runs, F&& f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

std::shared_ptr<velt::Rectangle> box(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return std::make_shared<velt::Rectangle>(velt::IntBox{{x0, y0}, {x1, y1}}, 0.0);
}

// A cell with a few structures; `levels` more above it, each placing the one below twice
// (`twice`) or once.
std::shared_ptr<velt::Component> hierarchy(int levels, bool twice, const std::shared_ptr<velt::Technology>& tech) {
    auto cell = std::make_shared<velt::Component>("cell", tech);
    for (int i = 0; i < 4; ++i) cell->structures[{1, 0}].push_back(box(i * 1000, 0, i * 1000 + 500, 500));
    for (int level = 0; level < levels; ++level) {
        auto parent = std::make_shared<velt::Component>("level" + std::to_string(level), tech);
        parent->structures[{2, 0}].push_back(box(0, 0, 100, 100));
        for (int k = 0; k < (twice ? 2 : 1); ++k) {
            auto placed = std::make_shared<velt::Reference>(cell);
            placed->origin = {0, k * 10000};
            parent->references.push_back(placed);
        }
        cell = parent;
    }
    return cell;
}

int deep_copies() {
    auto tech = std::make_shared<velt::Technology>();
    std::printf("deep copy (with the technology), best of 20\n");
    int status = 0;
    double first_per_component = 0, last_per_component = 0;
    for (int levels : {10, 20, 40}) {
        auto diamond = hierarchy(levels, true, tech);
        auto chain = hierarchy(levels, false, tech);
        size_t copies = 0;
        double t_diamond = best_seconds(20, [&] {
            velt::CopyContext context;
            diamond->copy(true, true, context);
            copies = context.components.size();
        });
        double t_chain = best_seconds(20, [&] {
            velt::CopyContext context;
            chain->copy(true, true, context);
        });
        const double per_component = t_diamond / double(copies);
        if (levels == 10) first_per_component = per_component;
        last_per_component = per_component;
        std::printf("  %2d levels: diamond %8.1f us (%zu component copies), chain %8.1f us, ratio %.2f\n", levels,
                    t_diamond * 1e6, copies, t_chain * 1e6, t_diamond / t_chain);
        if (copies != size_t(levels) + 1) {
            std::printf("  expected %d component copies\n", levels + 1);
            status = 1;
        }
    }
    const double growth = last_per_component / first_per_component;
    std::printf("  time per component at 40 / at 10 levels: %.2f (%s)\n", growth, growth < 2 ? "linear" : "TOO STEEP");
    std::printf("  (the comparison with another layout package's cell duplication waits for the Python "
                "Component type)\n");
    return growth < 2 ? status : 1;
}

// A grid of placed cells, each with many rectangles on layer (1, 0).
std::shared_ptr<velt::Component> crowded(const std::shared_ptr<velt::Technology>& tech) {
    auto cell = std::make_shared<velt::Component>("cell", tech);
    for (int i = 0; i < 40; ++i) cell->structures[{1, 0}].push_back(box(i * 300, 0, i * 300 + 200, 2000));
    for (int i = 0; i < 10; ++i) cell->structures[{2 + uint32_t(i), 0}].push_back(box(i * 1000, 0, i * 1000 + 50, 50));
    auto top = std::make_shared<velt::Component>("top", tech);
    auto array = std::make_shared<velt::Reference>(cell);
    array->repetition = {10, 10, {13000, 3000}};
    top->references.push_back(array);
    return top;
}

int mask_memo() {
    auto tech = std::make_shared<velt::Technology>();
    auto top = crowded(tech);
    const velt::MaskSpec sub({velt::MaskSpec(velt::Layer{1, 0})}, {}, velt::MaskUnion, 100, 0, 0);
    std::vector<velt::MaskSpec> uses;
    for (uint32_t i = 0; i < 10; ++i) uses.push_back(velt::MaskSpec({sub}, {velt::MaskSpec(velt::Layer{2 + i, 0})},
                                                                     velt::MaskDifference, 0, 0, 0));
    const velt::MaskSpec spec(std::move(uses), {}, velt::MaskUnion, 0, 0, 0);
    size_t entries = 0;
    double t_sub = best_seconds(5, [&] {
        velt::MaskMemo memo;
        velt::ErrorHandler error;
        top->build_mask(sub, 0, memo, error);
    });
    double t_spec = best_seconds(5, [&] {
        velt::MaskMemo memo;
        velt::ErrorHandler error;
        top->build_mask(spec, 0, memo, error);
        entries = memo.size();
    });
    std::printf("build_mask of a sub-mask used ten times (4000 placed rectangles), best of 5\n");
    std::printf("  sub-mask alone %8.2f ms, whole specification %8.2f ms (ratio %.2f; ten evaluations would be "
                "about 10), %zu memo entries\n",
                t_sub * 1e3, t_spec * 1e3, t_spec / t_sub, entries);
    // The sub-mask (normalised to the dilated layer), ten layers, ten differences and the whole.
    return entries == 22 ? 0 : 1;
}

int extrusion() {
    auto tech = std::make_shared<velt::Technology>();
    auto top = crowded(tech);
    auto medium = std::make_shared<velt::Medium>();
    std::vector<std::shared_ptr<velt::ExtrusionSpec>> specs;
    for (int i = 0; i < 8; ++i) {
        auto spec = std::make_shared<velt::ExtrusionSpec>();
        spec->limits = {i * 1000, i * 1000 + 500};
        spec->mask_spec = std::make_shared<velt::MaskSpec>(velt::Layer{1, 0});
        spec->media.media[0] = medium;
        specs.push_back(spec);
    }
    size_t solids = 0;
    tech->extrusion_specs = specs;
    double t_all = best_seconds(5, [&] {
        std::vector<std::shared_ptr<velt::ExtrusionSpec>> used;
        velt::ErrorHandler error;
        solids = top->extrude(0, 0, 0, false, used, error).size();
    });
    double t_each = best_seconds(5, [&] {
        for (const auto& spec : specs) {
            tech->extrusion_specs = {spec};
            std::vector<std::shared_ptr<velt::ExtrusionSpec>> used;
            velt::ErrorHandler error;
            top->extrude(0, 0, 0, false, used, error);
        }
    });
    tech->extrusion_specs = specs;
    std::printf("extrude with eight specifications on one layer (4000 placed rectangles), best of 5\n");
    std::printf("  one call %8.2f ms (%zu solids), eight calls of one specification %8.2f ms (ratio %.2f)\n",
                t_all * 1e3, solids, t_each * 1e3, t_each / t_all);
    return solids == 8 * 4000 ? 0 : 1;
}

}  // namespace

int main() {
    int status = deep_copies();
    status |= mask_memo();
    status |= extrusion();
    return status;
}
