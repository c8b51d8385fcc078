// One-net searches of the optical router: across empty square grids of 256, 1024 and 4096 cells
// a side (16 cells aside over the whole width) and through a maze of 256 cells, with diagonal moves and S bends off and on; one straight route of
// 1000, 5000 and 20000 cells (the time per cell shows how the ancestor walk scales); and the
// resident memory per recorded search state.
// Prints CSV: measure,value, plus the bend footprints and maze walls that router_search.py needs
// to build the same state graph for networkx. Built with -DKELVARA_BENCHMARKS=ON; run through
// benchmarks/router_search.py.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

using namespace velt;

namespace {

constexpr int64_t grid = 100;  // database units per cell

std::shared_ptr<Component> new_component(const char* name) {
    return std::make_shared<Component>(name, std::make_shared<Technology>());
}

void add_port(Component& c, const char* name, IntVec2 centre, double direction) {
    c.ports[name] = std::make_shared<Port>(centre, direction, std::make_shared<PortSpec>(), false, false, 0);
}

// A quarter or eighth ring around (0, r) from angle -90 to `end` degrees, one cell wide.
Ring arc(int64_t r, double end) {
    Ring ring;
    const double pi = 3.14159265358979323846;
    const int steps = 64;
    for (int k = 0; k <= steps; ++k) {
        const double a = (-90 + (end + 90) * k / steps) * pi / 180;
        ring.push_back({std::llround((r + grid / 2.0) * std::cos(a)), r + std::llround((r + grid / 2.0) * std::sin(a))});
    }
    for (int k = steps; k >= 0; --k) {
        const double a = (-90 + (end + 90) * k / steps) * pi / 180;
        ring.push_back({std::llround((r - grid / 2.0) * std::cos(a)), r + std::llround((r - grid / 2.0) * std::sin(a))});
    }
    return ring;
}

std::shared_ptr<Component> bend90(int64_t r) {
    auto c = new_component("bend");
    add_port(*c, "P0", {0, 0}, 0);
    add_port(*c, "P1", {r, r}, 270);
    c->structures[{1, 0}].push_back(std::make_shared<Polygon>(arc(r, 0)));
    return c;
}

std::shared_ptr<Component> bend45(int64_t r) {
    auto c = new_component("bend45");
    const double s = std::sqrt(0.5);
    add_port(*c, "P0", {0, 0}, 0);
    add_port(*c, "P1", {std::llround(r * s), std::llround(r - r * s)}, 225);
    c->structures[{1, 0}].push_back(std::make_shared<Polygon>(arc(r, -45)));
    return c;
}

std::shared_ptr<Component> s_bend(int64_t offset) {
    auto c = new_component("sbend");
    const int64_t length = 8 * grid, w = grid / 2;
    add_port(*c, "in", {0, 0}, 0);
    add_port(*c, "out", {length, offset}, 180);
    c->structures[{1, 0}].push_back(std::make_shared<Polygon>(
        Ring{{0, -w}, {length / 2, -w}, {length, offset - w}, {length, offset + w}, {length / 2, w}, {0, w}}));
    return c;
}

// Bends of 5 cells, bend cost 11, length cost 1, no collision offset.
std::unique_ptr<OpticalRouter> make_router(bool diagonal, bool s_bends) {
    ErrorHandler error;
    SBendFactory factory;
    if (s_bends) factory = [](int64_t offset) { return s_bend(offset); };
    auto router = std::make_unique<OpticalRouter>(bend90(5 * grid), diagonal ? bend45(5 * grid) : nullptr, nullptr,
                                                  factory, 0, grid, int64_t(1) << 40, 1.0, 11.0, 8.0, 3.0, 0.0, 0.0,
                                                  std::vector<Layer>{}, 0, 0, s_bends, error);
    if (error.failed()) std::fprintf(stderr, "set-up failed: %s\n", error.message.c_str());
    return router;
}

// Walls of the maze: every 16th column, alternately open at the top or bottom 8 rows.
std::vector<CellBox> maze_walls(int32_t n) {
    std::vector<CellBox> walls;
    for (int32_t x = 16, k = 0; x < n - 8; x += 16, ++k)
        walls.push_back(k % 2 == 0 ? CellBox{{x, 0}, {x, n - 9}} : CellBox{{x, 8}, {x, n - 1}});
    return walls;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * 4096;
}

// Routes from cell `from` leaving along +x to `to` arriving along `arrive`; the bounds are the frame
// of the two endpoints (margin 0) unless obstacles reach further.
OpticalRouterResult route(OpticalRouter& router, Cell from, Cell to, double arrive,
                          const SearchProgress& progress = nullptr) {
    const Port source({int64_t(from[0]) * grid, int64_t(from[1]) * grid}, 180.0, nullptr, false, false, 0);
    const Port target({int64_t(to[0]) * grid, int64_t(to[1]) * grid}, arrive, nullptr, false, false, 0);
    return router.route_search(source, target, source, target, nullptr, 0, true, progress);
}

void report(const std::string& name, const OpticalRouterResult& r, double seconds) {
    std::printf("%s_s,%.6f\n", name.c_str(), seconds);
    std::printf("%s_expansions,%d\n", name.c_str(), r.iterations);
    std::printf("%s_cost,%.6f\n", name.c_str(), r.total_cost);
    std::printf("%s_success,%d\n", name.c_str(), r.success ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string part = argc > 1 ? argv[1] : "";
    config.grid = 0;  // exact coordinates

    if (part == "grids") {
        std::vector<int32_t> sizes{256, 1024, 4096};
        if (argc > 2) sizes = {int32_t(std::atoi(argv[2]))};
        for (int32_t n : sizes) {
            for (int mode = 0; mode < 4; ++mode) {
                const bool diagonal = mode & 1, s_bends = mode & 2;
                auto router = make_router(diagonal, s_bends);
                // Two corner cells make the search area the whole square.
                router->add_obstacle_box({{0, 0}, {0, 0}});
                router->add_obstacle_box({{n - 1, n - 1}, {n - 1, n - 1}});
                const auto start = std::chrono::steady_clock::now();
                const OpticalRouterResult r = route(*router, {0, n / 2}, {n - 1, n / 2 + 16}, 0);
                report("empty_" + std::to_string(n) + (diagonal ? "_diagonal" : "") + (s_bends ? "_sbends" : ""), r,
                       seconds_since(start));
                std::fflush(stdout);
            }
        }
        for (int mode = 0; mode < 4; ++mode) {
            const bool diagonal = mode & 1, s_bends = mode & 2;
            auto router = make_router(diagonal, s_bends);
            for (const CellBox& wall : maze_walls(256)) router->add_obstacle_box(wall);
            const auto start = std::chrono::steady_clock::now();
            const OpticalRouterResult r = route(*router, {0, 0}, {255, 0}, 0);
            report(std::string("maze_256") + (diagonal ? "_diagonal" : "") + (s_bends ? "_sbends" : ""), r,
                   seconds_since(start));
        }
        // What the peer needs: the bend's cells per direction and turn, and the maze walls.
        auto router = make_router(false, false);
        for (int32_t d = 0; d < 360; d += 90)
            for (int32_t turn = 0; turn < 2; ++turn) {
                const CellFootprint& f = router->bend90_stamp.clearance_footprints[size_t(2 * (d / 45) + turn)];
                std::printf("footprint_%d_%d,%d %d", d, turn, f.exit_offset[0], f.exit_offset[1]);
                for (const Cell& c : f.cells) std::printf(" %d %d", c[0], c[1]);
                std::printf("\n");
            }
        for (const CellBox& w : maze_walls(256))
            std::printf("wall,%d %d %d %d\n", w.min[0], w.min[1], w.max[0], w.max[1]);
    }

    if (part == "long") {
        for (int32_t n : {1000, 5000, 20000}) {
            auto router = make_router(false, false);
            const auto start = std::chrono::steady_clock::now();
            const OpticalRouterResult r = route(*router, {0, 0}, {n, 0}, 0);
            report("straight_" + std::to_string(n), r, seconds_since(start));
        }
    }

    if (part == "memory") {
        // The search's records are alive while its progress callback runs: the largest resident
        // size seen there, over the states recorded by then.
        auto router = make_router(true, true);
        router->add_obstacle_box({{0, 0}, {0, 0}});
        router->add_obstacle_box({{1023, 1023}, {1023, 1023}});
        const int64_t before = resident_bytes();
        int64_t peak = before;
        const OpticalRouterResult r =
            route(*router, {0, 512}, {1023, 528}, 0, [&](int32_t) { peak = std::max(peak, resident_bytes()); });
        std::printf("memory_states,%lld\n", (long long)r.graph_nodes);
        std::printf("memory_bytes,%lld\n", (long long)(peak - before));
    }
    return 0;
}
