// Costs of the electrical routing mesh and its track graph:
// - mesh build time and cell count for 1000 and 10000 obstacles with 100 targets at depths 8
//   and 16 (part "mesh");
// - box clearance queries over 10000 obstacles (part "queries");
// - building the track graph of a mesh with about 10^5 tracks: time and resident memory per track
//   (part "tracks", in a process of its own).
// Prints CSV: measure,value. Built with -DKELVARA_BENCHMARKS=ON; run through
// benchmarks/electrical_mesh.py, which measures the peers and prints ratios.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "routing/electrical/electrical_router.h"
#include "sequence.h"

using namespace velt;

namespace {

constexpr int64_t micron = 100000;

// Rectangles of 2 to 20 µm inside a 2 mm square.
std::vector<Polygon> random_obstacles(int count) {
    Sequence s{20261217};
    std::vector<Polygon> result;
    for (int i = 0; i < count; ++i) {
        const int64_t x = int64_t(s.next(2000)) * micron, y = int64_t(s.next(2000)) * micron;
        const int64_t w = int64_t(2 + s.next(19)) * micron, h = int64_t(2 + s.next(19)) * micron;
        result.push_back(Polygon({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}));
    }
    return result;
}

// Query boxes of 1 µm inside the same square.
std::vector<IntBox> random_queries(int count) {
    Sequence s{7};
    std::vector<IntBox> result;
    for (int i = 0; i < count; ++i) {
        const int64_t x = int64_t(s.next(2000)) * micron, y = int64_t(s.next(2000)) * micron;
        result.push_back({x, y, x + micron, y + micron});
    }
    return result;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

RoutingMesh make_mesh(const std::vector<Polygon>& obstacles, int32_t depth, int64_t width, int targets) {
    ErrorHandler error;
    const std::vector<RoutingRule> rules{{{1, 0}, width, width}};
    RoutingMesh mesh(rules, 0, 0, 2000 * micron, 2000 * micron, depth, error);
    mesh.add_obstacles({1, 0}, obstacles, error);
    Sequence s{99};
    for (int i = 0; i < targets; ++i)
        mesh.add_target(int64_t(s.next(2000)) * micron, int64_t(s.next(2000)) * micron, error);
    mesh.build(error);
    return mesh;
}

int64_t resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string part = argc > 1 ? argv[1] : "mesh";
    if (part == "mesh") {
        for (int count : {1000, 10000})
            for (int32_t depth : {8, 16}) {
                const std::vector<Polygon> obstacles = random_obstacles(count);
                const auto start = std::chrono::steady_clock::now();
                const RoutingMesh mesh = make_mesh(obstacles, depth, micron, 100);
                const double t = seconds_since(start);
                std::printf("mesh_%d_%d_seconds,%.6f\n", count, depth, t);
                std::printf("mesh_%d_%d_cells,%zu\n", count, depth, mesh.cells.size());
            }
    } else if (part == "queries") {
        const RoutingMesh mesh = make_mesh(random_obstacles(10000), 8, micron, 0);
        ErrorHandler error;
        const ElectricalRouter router(mesh, {}, false, error);
        const std::vector<IntBox> queries = random_queries(100000);
        const auto start = std::chrono::steady_clock::now();
        size_t clear = 0;
        for (const IntBox& q : queries) clear += router.box_clear(q, 0);
        std::printf("queries_seconds,%.6f\nqueries_clear,%zu\n", seconds_since(start), clear);
    } else if (part == "tracks") {
        const RoutingMesh mesh = make_mesh(random_obstacles(1000), 8, 2 * micron, 100);
        ErrorHandler error;
        ElectricalRouter router(mesh, {}, false, error);
        const int64_t before = resident_kib();
        const auto start = std::chrono::steady_clock::now();
        router.build_tracks({}, {});
        const double t = seconds_since(start);
        const int64_t after = resident_kib();
        const size_t n = router.tracks.size();
        std::printf("tracks,%zu\ntracks_seconds,%.6f\n", n, t);
        std::printf("tracks_bytes_per_track,%.1f\n", n ? double(after - before) * 1024.0 / double(n) : 0.0);
    }
    return 0;
}
