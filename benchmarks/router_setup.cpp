// Set-up costs of the optical router: stamps of 90° bends of 20 x 20 and 100 x 100 cells,
// rasterising 1000 random obstacles, and the resident memory of a router over 10 mm x 10 mm at a
// 1 µm grid with 100 sparse obstacles and with one obstacle covering everything.
// Prints CSV: measure,value, for the part named by the argument (stamps, raster, sparse, large);
// each memory part runs in a process of its own. Built with -DKELVARA_BENCHMARKS=ON; run through
// benchmarks/router_setup.py, which measures the peers and prints ratios.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "routing/optical/optical_router.h"
#include "technology/port_spec.h"
#include "technology/technology.h"
#include "sequence.h"

using namespace velt;

namespace {

// Also serves as the router's grid step below, so one cell is 100000 units wide and the 10 mm side
// comes to 1000000000.
constexpr int64_t micron = 100000;  // database units

// Triangles and rectangles of 5 to 50 µm inside a 2 mm square (1 µm cells).
std::vector<Polygon> random_obstacles(int count) {
    // The seed is fixed, so each run rasterises the same shapes and timings can be compared.
    Sequence s{20261217};
    std::vector<Polygon> result;
    for (int i = 0; i < count; ++i) {
        // The draws happen in the order x, y, w, h, because each declarator is complete before the
        // next starts. Every shape takes four draws, triangles too; changing the order or count
        // changes all later shapes.
        const int64_t x = int64_t(s.next(2000)) * micron, y = int64_t(s.next(2000)) * micron;
        const int64_t w = int64_t(5 + s.next(46)) * micron, h = int64_t(5 + s.next(46)) * micron;
        // Even indices give rectangles and odd ones triangles, 500 of each for a count of 1000.
        // The apex sits a third of the way along the base, so both slanted sides cut through cells
        // at different slopes.
        if (i % 2 == 0)
            result.push_back(Polygon({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}));
        else
            result.push_back(Polygon({{x, y}, {x + w, y}, {x + w / 3, y + h}}));
    }
    return result;
}

// Builds a quarter ring around (0, radius) that leaves the origin along +x and ends at (radius,
// radius) heading up. Both port directions, 0 and 270, point into the bend.
std::shared_ptr<Component> arc_bend(int64_t radius, int64_t width) {
    auto c = std::make_shared<Component>("bend", std::make_shared<Technology>());
    auto spec = std::make_shared<PortSpec>();
    c->ports["P0"] = std::make_shared<Port>(IntVec2{0, 0}, 0.0, spec, false, false, 0);
    c->ports["P1"] = std::make_shared<Port>(IntVec2{radius, radius}, 270.0, spec, false, false, 0);
    Ring ring;
    const int steps = 256;
    const double pi = 3.14159265358979323846;
    for (int k = 0; k <= steps; ++k) {
        // The angle runs from -90 to 0 degrees. With radius 2000000 and width 50000 the outer edge
        // goes from (0, -25000) to (2025000, 2000000).
        const double a = -pi / 2 + pi / 2 * k / steps;
        ring.push_back({std::llround((radius + width / 2.0) * std::cos(a)),
                        radius + std::llround((radius + width / 2.0) * std::sin(a))});
    }
    // The inner edge is walked backwards, from (1975000, 2000000) to (0, 25000) in the same
    // example, so the 514 points form one ring that does not cross itself.
    for (int k = steps; k >= 0; --k) {
        const double a = -pi / 2 + pi / 2 * k / steps;
        ring.push_back({std::llround((radius - width / 2.0) * std::cos(a)),
                        radius + std::llround((radius - width / 2.0) * std::sin(a))});
    }
    c->structures[{1, 0}].push_back(std::make_shared<Polygon>(std::move(ring)));
    return c;
}

std::unique_ptr<OpticalRouter> router_with(std::shared_ptr<Component> bend, int64_t grid) {
    ErrorHandler error;
    auto router = std::make_unique<OpticalRouter>(bend, nullptr, nullptr, nullptr, 0, grid, 1000000, 1.0, 1.0, 1.0,
                                                  1.0, 0.0, 0.0, std::vector<Layer>{}, micron / 2, -1, false, error);
    // Goes to stderr because stdout carries the CSV. The router is returned even after a failed
    // set-up.
    if (error.failed()) std::fprintf(stderr, "set-up failed: %s\n", error.message.c_str());
    return router;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Resident set size in bytes.
int64_t resident_bytes() {
    // Linux reports these fields in pages: total size first, then the resident part. If the file
    // can't be read, both stay 0 and so does the result.
    std::ifstream statm("/proc/self/statm");
    int64_t pages = 0, resident = 0;
    statm >> pages >> resident;
    // Assumes pages of 4096 bytes.
    return resident * 4096;
}

}  // namespace

// Without an argument, or with an unknown one, no part runs, nothing is printed and the exit code
// is still 0.
int main(int argc, char** argv) {
    const std::string part = argc > 1 ? argv[1] : "";
    config.grid = 0;  // exact coordinates: ports and booleans snap nothing
    if (part == "stamps") {
    for (int cells : {20, 100}) {
        // The bend is built once, outside the timed region, so only the router's construction is
        // measured.
        auto bend = arc_bend(int64_t(cells) * micron, micron / 2);
        double best = 1e30;
        for (int round = 0; round < 5; ++round) {
            const auto start = std::chrono::steady_clock::now();
            auto router = router_with(bend, micron);
            // The minimum of five rounds drops those slowed by other work on the machine. The
            // router is destroyed after the clock is read, so its release isn't counted.
            best = std::min(best, seconds_since(start));
        }
        std::printf("stamp_setup_%dx%d_s,%.6f\n", cells, cells, best);
    }
    }

    if (part == "raster") {
        auto router = router_with(arc_bend(5 * micron, micron / 2), micron);
        // Shapes are generated before the clock starts, leaving only the add_obstacle calls in the
        // measured time.
        std::vector<Polygon> obstacles = random_obstacles(1000);
        const auto start = std::chrono::steady_clock::now();
        ErrorHandler error;
        for (Polygon& obstacle : obstacles) router->add_obstacle(obstacle, error);
        std::printf("raster_1000_obstacles_s,%.6f\n", seconds_since(start));
        // Summed after the time is printed, so the walk over the tiles costs the measurement
        // nothing.
        int64_t blocked = 0;
        for (const auto& [key, tile] : router->tiles) blocked += tile->used_cells;
        std::printf("raster_1000_obstacles_cells,%lld\n", (long long)blocked);
    }

    const int64_t side = 10000 * micron;  // 10 mm
    if (part == "sparse") {
        // Taken before the bend and router exist, so the difference includes them as well as the
        // obstacles.
        const int64_t before = resident_bytes();
        auto router = router_with(arc_bend(5 * micron, micron / 2), micron);
        Sequence s{7};
        ErrorHandler error;
        for (int i = 0; i < 100; ++i) {
            // Corners reach at most 9899 µm, so each 50 µm square ends by 9949 µm and stays within
            // the 10 mm side.
            const int64_t x = int64_t(s.next(9900)) * micron, y = int64_t(s.next(9900)) * micron;
            Polygon obstacle({{x, y}, {x + 50 * micron, y}, {x + 50 * micron, y + 50 * micron}, {x, y + 50 * micron}});
            router->add_obstacle(obstacle, error);
        }
        // Must be read while the router is still in scope; its memory would otherwise no longer be
        // counted.
        std::printf("memory_100_sparse_bytes,%lld\n", (long long)(resident_bytes() - before));
    }
    if (part == "large") {
        const int64_t before = resident_bytes();
        auto router = router_with(arc_bend(5 * micron, micron / 2), micron);
        ErrorHandler error;
        Polygon obstacle({{0, 0}, {side, 0}, {side, side}, {0, side}});
        const auto start = std::chrono::steady_clock::now();
        router->add_obstacle(obstacle, error);
        // Read before the error check and the memory reading, so neither adds to the time.
        const double elapsed = seconds_since(start);
        if (error.failed()) std::fprintf(stderr, "large obstacle: %s\n", error.message.c_str());
        std::printf("memory_one_large_bytes,%lld\n", (long long)(resident_bytes() - before));
        std::printf("one_large_obstacle_s,%.6f\n", elapsed);
    }
    return 0;
}
