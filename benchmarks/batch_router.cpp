// Batch optical routing of 100 and 1000 connections: a fan-out from two rows of devices, four
// ports on the outer side of each, to rows of pads above and below, the device bodies standing
// as obstacles. For each size, from one run: wall time, peak resident memory, success rate, total
// crossings, and the routed length over a lower bound: for 100 nets the sum of each net's route
// length when routed alone on the same grid, for 1000 the Manhattan distances of the routing
// ports. Built with -DKELVARA_BENCHMARKS=ON; run build/benchmark_batch_router [sizes...].
// Output: CSV rows measure,nets,value.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "routing/optical/batch_router.h"
#include "technology/port_spec.h"
#include "technology/technology.h"

using namespace velt;

namespace {

constexpr int64_t grid = 100;  // database units per cell
constexpr int ports_per_device = 4;
constexpr int64_t port_pitch = 1200;
constexpr int64_t device_pitch = 6000;
constexpr int64_t pad_pitch = 1600;
constexpr int64_t row_gap = 4000;   // between the two device rows
constexpr int64_t pad_gap = 12000;  // from a device row to its pad row

std::shared_ptr<Component> new_component(const char* name) {
    return std::make_shared<Component>(name, std::make_shared<Technology>());
}

std::shared_ptr<PortSpec> waveguide() {
    auto spec = std::make_shared<PortSpec>();
    spec->width = grid;
    spec->path_profiles["core"] = {grid, 0, {1, 0}};
    return spec;
}

void add_port(Component& c, const std::string& name, IntVec2 centre, double direction) {
    c.ports[name] = std::make_shared<Port>(centre, direction, waveguide(), false, false, 0);
}

void add_box(Component& c, IntBox box) {
    c.structures[{1, 0}].push_back(std::make_shared<Polygon>(
        Ring{box.min, {box.max[0], box.min[1]}, box.max, {box.min[0], box.max[1]}}));
}

Ring arc(int64_t r) {
    Ring ring;
    const double pi = 3.14159265358979323846;
    const int steps = 64;
    for (int k = 0; k <= steps; ++k) {
        const double a = (-90 + 90.0 * k / steps) * pi / 180;
        ring.push_back({std::llround((r + grid / 2.0) * std::cos(a)), r + std::llround((r + grid / 2.0) * std::sin(a))});
    }
    for (int k = steps; k >= 0; --k) {
        const double a = (-90 + 90.0 * k / steps) * pi / 180;
        ring.push_back({std::llround((r - grid / 2.0) * std::cos(a)), r + std::llround((r - grid / 2.0) * std::sin(a))});
    }
    return ring;
}

std::unique_ptr<OpticalRouter> make_router() {
    auto bend = new_component("bend");
    add_port(*bend, "P0", {0, 0}, 0);
    add_port(*bend, "P1", {500, 500}, 270);
    bend->structures[{1, 0}].push_back(std::make_shared<Polygon>(arc(500)));
    auto crossing = new_component("crossing");
    add_port(*crossing, "W", {-200, 0}, 0);
    add_port(*crossing, "E", {200, 0}, 180);
    add_port(*crossing, "S", {0, -200}, 90);
    add_port(*crossing, "N", {0, 200}, 270);
    add_box(*crossing, {{-200, -50}, {200, 50}});
    add_box(*crossing, {{-50, -200}, {50, 200}});
    ErrorHandler error;
    auto router = std::make_unique<OpticalRouter>(bend, nullptr, crossing, nullptr, 0, grid, 200000, 1.0, 11.0, 0.0,
                                                  30.0, 0.0, 0.0, std::vector<Layer>{}, 100, -1, false, error);
    if (error.failed()) {
        std::fprintf(stderr, "router: %s\n", error.message.c_str());
        std::exit(1);
    }
    return router;
}

struct Layout {
    std::vector<std::shared_ptr<Reference>> devices;
    std::vector<std::shared_ptr<Reference>> pads;
    std::vector<std::pair<ReferencePort, ReferencePort>> nets;
};

// Half the nets leave the upper device row upward to the upper pad row, half the lower row
// downward; the pads spread wider than the devices' ports, so the routes fan out.
Layout fan_out(int nets) {
    Layout layout;
    auto upper = new_component("device_up");
    auto lower = new_component("device_down");
    add_box(*upper, {{0, -1000}, {(ports_per_device + 1) * port_pitch, 0}});
    add_box(*lower, {{0, 0}, {(ports_per_device + 1) * port_pitch, 1000}});
    for (int k = 0; k < ports_per_device; ++k) {
        add_port(*upper, "o" + std::to_string(k), {(k + 1) * port_pitch, 0}, 270);
        add_port(*lower, "o" + std::to_string(k), {(k + 1) * port_pitch, 0}, 90);
    }
    auto pad_up = new_component("pad_up");
    add_port(*pad_up, "p", {0, 0}, 90);
    add_box(*pad_up, {{-200, 0}, {200, 400}});
    auto pad_down = new_component("pad_down");
    add_port(*pad_down, "p", {0, 0}, 270);
    add_box(*pad_down, {{-200, -400}, {200, 0}});

    const int per_row = nets / 2;
    const int devices_per_row = (per_row + ports_per_device - 1) / ports_per_device;
    const int64_t device_span = int64_t(devices_per_row) * device_pitch;
    const int64_t pad_start = (device_span - int64_t(per_row) * pad_pitch) / 2;
    for (int row = 0; row < 2; ++row) {
        const int64_t y = row == 0 ? row_gap / 2 + 1000 : -row_gap / 2 - 1000;
        for (int d = 0; d < devices_per_row; ++d) {
            auto device = std::make_shared<Reference>(row == 0 ? upper : lower);
            device->origin = {int64_t(d) * device_pitch, y};
            layout.devices.push_back(device);
        }
        for (int k = 0; k < per_row; ++k) {
            auto pad = std::make_shared<Reference>(row == 0 ? pad_up : pad_down);
            pad->origin = {pad_start + int64_t(k) * pad_pitch, row == 0 ? y + pad_gap : y - pad_gap};
            layout.pads.push_back(pad);
            const auto& device = layout.devices[size_t(row * devices_per_row + k / ports_per_device)];
            layout.nets.push_back({ReferencePort{device, "o" + std::to_string(k % ports_per_device), 0},
                                   ReferencePort{pad, "p", 0}});
        }
    }
    return layout;
}

void add_obstacles(OpticalRouter& router, const Layout& layout) {
    ErrorHandler error;
    for (const auto& d : layout.devices)
        for (Polygon& p : router.section_polygons(*d, error)) router.add_obstacle(p, error);
}

// Route length in database units: the straight and bend pieces' cell offsets.
int64_t path_length(const OpticalRouterResult& r) {
    int64_t cells = 0;
    for (size_t i = 1; i < r.path.size(); ++i)
        cells += std::llabs(int64_t(r.path[i].x) - r.path[i - 1].x) + std::llabs(int64_t(r.path[i].y) - r.path[i - 1].y);
    return cells * grid;
}

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {100, 1000};
    std::printf("measure,nets,value\n");
    for (int n : sizes) {
        const Layout layout = fan_out(n);
        auto router = make_router();
        add_obstacles(*router, layout);
        BatchRouter batch(*router, -1, 3, 0.5, nullptr, nullptr);
        ErrorHandler error;
        for (const auto& [source, target] : layout.nets) batch.add_net(source, target, error);
        if (error.failed()) {
            std::fprintf(stderr, "nets: %s\n", error.message.c_str());
            return 1;
        }
        const auto start = std::chrono::steady_clock::now();
        batch.prepare(true);
        const BatchRouterResult result = batch.route_all();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        int64_t routed = 0, bound = 0;
        for (const OpticalRouterResult& r : result.routes) {
            if (!r.success) continue;
            routed += path_length(r);
            const BatchRouter::Net& net = batch.nets[batch.net_index.at(r.net_key)];
            if (n <= 100) {
                // The same net alone on the same grid.
                auto alone_router = make_router();
                add_obstacles(*alone_router, layout);
                BatchRouter alone(*alone_router, -1, 0, 0.5, nullptr, nullptr);
                ErrorHandler alone_error;
                alone.add_net(net.source, net.target, alone_error);
                const BatchRouterResult lone = alone.route_all();
                bound += lone.routes[0].success ? path_length(lone.routes[0]) : 0;
            } else {
                const IntVec2 a = net.source_routing_port.center, b = net.target_routing_port.center;
                bound += std::llabs(a[0] - b[0]) + std::llabs(a[1] - b[1]);
            }
        }
        std::printf("seconds,%d,%.3f\n", n, seconds);
        std::printf("peak_memory_kib,%d,%ld\n", n, peak_kib());
        std::printf("success_rate,%d,%.4f\n", n, double(result.successful_nets) / double(n));
        std::printf("total_crossings,%d,%d\n", n, result.total_crossings);
        std::printf("length_ratio_%s,%d,%.4f\n", n <= 100 ? "alone" : "manhattan", n,
                    bound > 0 ? double(routed) / double(bound) : 0.0);
    }
    return 0;
}
