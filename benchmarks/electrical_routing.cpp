// Costs and quality of electrical routing over two metal layers joined by one via kind:
// - 10, 50 and 200 random two-point nets with 1, 4 and 16 passes allowed: wall time, time per
//   allowed pass, whether the call came out free of conflicts (1) or had to leave nets out (0),
//   nets left out, and the total routed length over the octile lower bound of the routed nets
//   (part "nets");
// - one pass over 200 nets, beside its goal of under a second (part "pass");
// - one pass over 20 nets, the end of every second one walled in on both layers, so that half
//   the searches cannot succeed: wall time and nets routed (part "walled");
// - a 16-member bundle against the same 16 nets routed as independent nets with 4 passes: wall
//   time of each and their ratio (part "bundle").
// Prints CSV: measure,value. Built with -DKELVARA_BENCHMARKS=ON; run build/benchmark_electrical_routing
// [part].
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "routing/electrical/electrical_router.h"
#include "routing/electrical/route_geometry.h"
#include "sequence.h"

using namespace velt;

namespace {

constexpr int64_t micron = 100000;
constexpr int64_t side = 400 * micron;  // routing area
constexpr int64_t pitch = 2 * micron;   // width + spacing of both layers

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Nets with distinct endpoints on the track pitch, on layer 0 or 1.
std::vector<ConnectionRequest> random_nets(int count) {
    Sequence s{20261217};
    std::vector<ConnectionRequest> nets;
    std::vector<IntVec2> used;
    auto point = [&]() {
        for (;;) {
            const IntVec2 p{int64_t(5 + s.next(190)) * pitch, int64_t(5 + s.next(190)) * pitch};
            if (std::find(used.begin(), used.end(), p) == used.end()) {
                used.push_back(p);
                return p;
            }
        }
    };
    for (int i = 0; i < count; ++i) {
        ConnectionRequest net;
        net.start = point();
        net.end = point();
        net.start_layer = s.next(2);
        net.end_layer = s.next(2);
        net.via_cost = 2 * micron;
        nets.push_back(net);
    }
    return nets;
}

RoutingMesh make_mesh(const std::vector<ConnectionRequest>& nets) {
    ErrorHandler error;
    const std::vector<RoutingRule> rules{{{1, 0}, micron, micron}, {{2, 0}, micron, micron}};
    RoutingMesh mesh(rules, 0, 0, side, side, 4, error);
    for (const ConnectionRequest& n : nets) {
        mesh.add_target(n.start[0], n.start[1], error);
        mesh.add_target(n.end[0], n.end[1], error);
    }
    mesh.build(error);
    return mesh;
}

const std::vector<ViaDefinition> vias{{3u, 3u, micron / 2, micron / 2}};

double octile(const IntVec2& a, const IntVec2& b) {
    const double dx = double(std::llabs(a[0] - b[0])), dy = double(std::llabs(a[1] - b[1]));
    return std::max(dx, dy) + (sqrt2 - 1.0) * std::min(dx, dy);
}

double routed_length(const ElectricalRoute& route) {
    double total = 0.0;
    for (const auto& line : route.polylines) {
        const auto [axis, diagonal] = route_length_parts(line);
        total += double(axis) + sqrt2 * double(diagonal);
    }
    return total;
}

void nets_part() {
    for (int count : {10, 50, 200})
        for (int passes : {1, 4, 16}) {
            const std::vector<ConnectionRequest> nets = random_nets(count);
            const RoutingMesh mesh = make_mesh(nets);
            ErrorHandler error;
            ElectricalRouter router(mesh, vias, false, error);
            const auto start = std::chrono::steady_clock::now();
            const std::vector<ElectricalRoute> routes = router.route(nets, passes, true, false, error);
            const double t = seconds_since(start);
            double length = 0.0, bound = 0.0;
            int left_out = 0;
            for (size_t i = 0; i < routes.size(); ++i) {
                if (routes[i].empty()) {
                    ++left_out;
                    continue;
                }
                length += routed_length(routes[i]);
                bound += octile(nets[i].start, nets[i].end);
            }
            const std::string key = "nets_" + std::to_string(count) + "_passes_" + std::to_string(passes);
            std::printf("%s_seconds,%.6f\n", key.c_str(), t);
            std::printf("%s_seconds_per_pass,%.6f\n", key.c_str(), t / passes);
            std::printf("%s_conflict_free,%d\n", key.c_str(), error.warnings.empty() && !error.failed() ? 1 : 0);
            std::printf("%s_left_out,%d\n", key.c_str(), left_out);
            std::printf("%s_length_over_octile,%.4f\n", key.c_str(), bound > 0 ? length / bound : 0.0);
        }
}

// One pass of the nets over the mesh: its wall time and the number of nets routed.
std::pair<double, size_t> timed_pass(const RoutingMesh& mesh, const std::vector<ConnectionRequest>& nets) {
    ErrorHandler error;
    ElectricalRouter router(mesh, vias, false, error);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<ElectricalRoute> routes = router.route(nets, 1, true, false, error);
    const double t = seconds_since(start);
    size_t routed = 0;
    for (const ElectricalRoute& r : routes) routed += r.empty() ? 0 : 1;
    return {t, routed};
}

void pass_part() {
    const std::vector<ConnectionRequest> nets = random_nets(200);
    const RoutingMesh mesh = make_mesh(nets);
    const auto [t, routed] = timed_pass(mesh, nets);
    std::printf("pass_200_nets_seconds,%.6f\n", t);
    std::printf("pass_200_nets_routed,%zu\n", routed);
    // Goal: one pass under 1 s.
    std::printf("pass_200_nets_goal_seconds,1\n");
    std::printf("pass_200_nets_goal_met,%d\n", t < 1.0 ? 1 : 0);
}

Polygon box_polygon_of(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return Polygon(std::vector<IntVec2>{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
}

void walled_part() {
    const std::vector<ConnectionRequest> nets = random_nets(20);
    ErrorHandler error;
    const std::vector<RoutingRule> rules{{{1, 0}, micron, micron}, {{2, 0}, micron, micron}};
    RoutingMesh mesh(rules, 0, 0, side, side, 4, error);
    std::vector<Polygon> walls;
    for (size_t i = 0; i < nets.size(); ++i) {
        mesh.add_target(nets[i].start[0], nets[i].start[1], error);
        mesh.add_target(nets[i].end[0], nets[i].end[1], error);
        if (i % 2 == 1) {
            const int64_t x = nets[i].end[0], y = nets[i].end[1], r = 6 * micron, t = micron;
            walls.push_back(box_polygon_of(x - r - t, y - r - t, x + r + t, y - r));
            walls.push_back(box_polygon_of(x - r - t, y + r, x + r + t, y + r + t));
            walls.push_back(box_polygon_of(x - r - t, y - r, x - r, y + r));
            walls.push_back(box_polygon_of(x + r, y - r, x + r + t, y + r));
        }
    }
    for (const RoutingRule& rule : rules) mesh.add_obstacles(rule.layer, walls, error);
    mesh.build(error);
    const auto [t, routed] = timed_pass(mesh, nets);
    std::printf("walled_20_nets_seconds,%.6f\nwalled_20_nets_routed,%zu\n", t, routed);
}

void bundle_part() {
    std::vector<ConnectionRequest> members;
    for (int k = 0; k < 16; ++k) {
        ConnectionRequest m;
        m.start = {100 * micron + k * pitch, 20 * micron};
        m.end = {200 * micron + k * pitch, 380 * micron};
        members.push_back(m);
    }
    const RoutingMesh mesh = make_mesh(members);
    ErrorHandler bundle_error, nets_error;
    ElectricalRouter bundle_router(mesh, vias, false, bundle_error), nets_router(mesh, vias, false, nets_error);
    auto start = std::chrono::steady_clock::now();
    const auto bundle = bundle_router.route_bundle(members, bundle_error);
    const double bundle_time = seconds_since(start);
    start = std::chrono::steady_clock::now();
    const auto independent = nets_router.route(members, 4, true, false, nets_error);
    const double nets_time = seconds_since(start);
    std::printf("bundle_16_seconds,%.6f\nbundle_16_routed,%d\n", bundle_time, bundle.empty() ? 0 : 1);
    std::printf("nets_16_seconds,%.6f\n", nets_time);
    std::printf("bundle_over_nets_time,%.4f\n", nets_time > 0 ? bundle_time / nets_time : 0.0);
    (void)independent;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string part = argc > 1 ? argv[1] : "all";
    if (part == "nets" || part == "all") nets_part();
    if (part == "pass" || part == "all") pass_part();
    if (part == "walled" || part == "all") walled_part();
    if (part == "bundle" || part == "all") bundle_part();
    return 0;
}
