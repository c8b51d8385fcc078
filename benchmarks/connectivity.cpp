// Cost of electrical extraction and of port detection on large flat layouts.
// Built with -DKELVARA_BENCHMARKS=ON; run build/benchmark_connectivity, or
// benchmarks/bench_connectivity.py, which also runs the peer on the same layout.
//
// - extraction: `cells` x `cells` cells of 2000 units, each with a horizontal wire on (1, 0), a
//   via on (2, 0) and a vertical wire on (3, 0), the wires of neighbouring cells touching (every
//   tenth cell leaves a gap), a device marker across the wire of every seventh cell, and a
//   terminal at the left end of every row. Prints the nets found.
// - detection: guides of 600 x 4000 units, four edges each, searched over the whole plane and
//   along four boundary strips of the layout.
//
// Output: CSV rows task,size,seconds,note.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "geometry/rectangle.h"
#include "hierarchy/component.h"
#include "hierarchy/connectivity.h"
#include "hierarchy/port.h"
#include "hierarchy/terminal.h"
#include "technology/layer_spec.h"
#include "technology/port_spec.h"
#include "technology/technology.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace velt;

template <class F>
double best_of(int runs, F&& f) {
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

void add_box(Component& c, Layer layer, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    c.structures[layer].push_back(std::make_shared<Rectangle>(IntBox{{x0, y0}, {x1, y1}}, 0.0));
}

std::shared_ptr<LayerSpec> layer_spec(Layer layer, bool conductive, bool marker) {
    auto spec = std::make_shared<LayerSpec>();
    spec->layer = layer;
    spec->conductive = conductive;
    spec->device_marker = marker;
    return spec;
}

// The layout the peer script draws the same way (benchmarks/bench_connectivity.py).
std::shared_ptr<Component> extraction_layout(int64_t cells, uint64_t& rectangles) {
    auto technology = std::make_shared<Technology>();
    technology->layers["m1"] = layer_spec({1, 0}, true, false);
    technology->layers["via"] = layer_spec({2, 0}, true, false);
    technology->layers["m2"] = layer_spec({3, 0}, true, false);
    technology->layers["device"] = layer_spec({9, 0}, false, true);
    technology->add_connection({1, 0}, {2, 0});
    technology->add_connection({2, 0}, {3, 0});
    auto top = std::make_shared<Component>("top", technology);
    rectangles = 0;
    for (int64_t row = 0; row < cells; ++row) {
        for (int64_t column = 0; column < cells; ++column) {
            const int64_t x = column * 2000, y = row * 2000, k = row * cells + column;
            const int64_t reach = k % 10 == 9 ? 1800 : 2000;
            add_box(*top, {1, 0}, x, y, x + reach, y + 400);
            add_box(*top, {2, 0}, x + 1500, y + 100, x + 1700, y + 300);
            add_box(*top, {3, 0}, x + 1400, y, x + 1800, y + reach);
            rectangles += 3;
            if (k % 7 == 3) {
                add_box(*top, {9, 0}, x + 600, y - 100, x + 800, y + 500);
                ++rectangles;
            }
        }
        top->terminals["T" + std::to_string(row)] = std::make_shared<Terminal>(
            Layer{1, 0}, std::make_shared<Rectangle>(IntBox{{0, row * 2000}, {200, row * 2000 + 400}}, 0.0));
    }
    return top;
}

std::shared_ptr<Component> detection_layout(int64_t guides_per_side) {
    auto top = std::make_shared<Component>("guides", std::make_shared<Technology>());
    for (int64_t row = 0; row < guides_per_side; ++row)
        for (int64_t column = 0; column < guides_per_side; ++column)
            add_box(*top, {1, 0}, column * 6000, row * 2000, column * 6000 + 4000, row * 2000 + 600);
    return top;
}

}  // namespace

int main(int argc, char** argv) {
    const int64_t cells = argc > 1 ? std::atoll(argv[1]) : 183;
    std::printf("task,size,seconds,note\n");

    uint64_t rectangles = 0;
    auto board = extraction_layout(cells, rectangles);
    size_t nets = 0;
    const double extraction = best_of(3, [&] {
        ErrorHandler error;
        nets = extract_electrical_connectivity(board, ConnectivityOptions(), error, false).nets.size();
    });
    std::printf("extraction,%llu,%.6f,%zu nets\n", static_cast<unsigned long long>(rectangles), extraction, nets);

    const int64_t side = 158;  // 158^2 guides of four edges: about 10^5 edges
    auto guides = detection_layout(side);
    auto spec = std::make_shared<PortSpec>();
    spec->width = 2000;
    spec->path_profiles["core"] = PathProfile{600, 0, {1, 0}};
    const int64_t lowest = std::numeric_limits<int64_t>::min(), highest = std::numeric_limits<int64_t>::max();
    const int64_t x_end = (side - 1) * 6000 + 4000, y_end = (side - 1) * 2000 + 600, strip = 5000;
    size_t whole_count = 0, strip_count = 0;
    const double whole = best_of(3, [&] {
        std::vector<Port> ports;
        ErrorHandler error;
        guides->detect_ports({spec}, {{lowest, lowest}, {highest, highest}}, true, ports, error, 10.0);
        whole_count = ports.size();
    });
    const double strips = best_of(3, [&] {
        std::vector<Port> ports;
        ErrorHandler error;
        for (const IntBox& region : {IntBox{{lowest, lowest}, {strip, highest}}, IntBox{{x_end - strip, lowest}, {highest, highest}},
                                     IntBox{{lowest, lowest}, {highest, strip}}, IntBox{{lowest, y_end - strip}, {highest, highest}}})
            guides->detect_ports({spec}, region, true, ports, error, 10.0);
        strip_count = ports.size();
    });
    const unsigned long long edges = static_cast<unsigned long long>(4 * side * side);
    std::printf("detect_whole_plane,%llu,%.6f,%zu ports\n", edges, whole, whole_count);
    std::printf("detect_boundary_strips,%llu,%.6f,%zu ports\n", edges, strips, strip_count);
    return 0;
}
