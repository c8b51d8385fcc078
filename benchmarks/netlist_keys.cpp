// Length and cost of the content keys of the connectivity caches: a 100 x 100 array of one cell
// (the cell is written once, each further placement as a back-reference) and flat layouts of
// 10^4 and 10^5 rectangles (every structure is part of the extraction key).
// Built with -DKELVARA_BENCHMARKS=ON; run build/benchmark_netlist_keys.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "geometry/rectangle.h"
#include "hierarchy/component.h"
#include "hierarchy/connectivity.h"
#include "hierarchy/netlist_cache.h"
#include "hierarchy/reference.h"
#include "hierarchy/terminal.h"
#include "technology/technology.h"

namespace {

using namespace velt;

std::shared_ptr<Rectangle> box(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return std::make_shared<Rectangle>(IntBox{{x0, y0}, {x1, y1}}, 0.0);
}

void report(const char* name, const Component& component) {
    const auto start = std::chrono::steady_clock::now();
    std::string summary;
    connectivity_key(component, summary, false);
    const ConnectivityKey extraction = extraction_key(component, ConnectivityOptions{});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-28s summary key %10zu bytes  extraction key %10zu bytes  both in %.4f s\n", name, summary.size(),
                extraction.key.size(), seconds);
}

}  // namespace

int main() {
    auto technology = std::make_shared<Technology>();
    auto cell = std::make_shared<Component>("cell", technology);
    cell->structures[{1, 0}].push_back(box(0, 0, 500000, 500000));
    cell->terminals["T"] = std::make_shared<Terminal>(Layer{1, 0}, box(100000, 100000, 200000, 200000));
    auto array = std::make_shared<Component>("array", technology);
    for (int i = 0; i < 10000; ++i) {
        auto reference = std::make_shared<Reference>(cell);
        reference->origin = {int64_t(i % 100) * 600000, int64_t(i / 100) * 600000};
        array->references.push_back(reference);
    }
    report("10^4 placements of a cell", *array);
    for (int count : {10000, 100000}) {
        auto flat = std::make_shared<Component>("flat", technology);
        for (int i = 0; i < count; ++i)
            flat->structures[{1, 0}].push_back(box(int64_t(i) * 300000, 0, int64_t(i) * 300000 + 250000, 200000));
        report(count == 10000 ? "10^4 rectangles" : "10^5 rectangles", *flat);
    }
    return 0;
}
