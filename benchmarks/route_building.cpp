// Route building of 100 and 1000 routed nets: each net runs along +x, turns left through a 90°
// bend and ends 50 units beside its target port, so the refinement slides every bend in line.
// For each size, from one run: the wall and CPU time of `add_routes` with refinement (crossing
// insertion, refinement, building with straight and S-bend factories; the CPU time is this
// thread's, which is all the build uses here) and the wall time of `find_route_collisions` over
// the built routes and a row of obstacles. With "dump" as the first argument it also prints the
// centre lines and route polygons for the Python peers (route_building.py).
// With "layout" it prints everything the build added to the target (ports, references, segments),
// to compare builds. The section makers keep one section per distinct request, as the Python
// binding does within one routing call.
// Built with -DKELVARA_BENCHMARKS=ON; run build/benchmark_route_building [dump] [layout] [sizes...].
// Output: CSV rows measure,nets,value (and centre,net,... / polygon,net,... rows with dump).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/config.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "routing/optical/route_building.h"
#include "routing/optical/route_measures.h"
#include "technology/port_spec.h"
#include "technology/technology.h"

using namespace velt;

namespace {

constexpr int64_t width = 100;
constexpr int64_t radius = 500;
constexpr int64_t pitch = 4000;   // between the nets' runs
constexpr int64_t step = 50;      // how far each route ends beside its target (on the half grid)
constexpr int64_t clearance = 200;

std::shared_ptr<PortSpec> waveguide() {
    static const std::shared_ptr<PortSpec> spec = [] {
        auto s = std::make_shared<PortSpec>();
        s->width = width;
        s->path_profiles["core"] = {width, 0, {1, 0}};
        return s;
    }();
    return spec;
}

std::shared_ptr<Component> piece(const char* name) {
    return std::make_shared<Component>(name, std::make_shared<Technology>());
}

void add_port(Component& c, const std::string& name, IntVec2 centre, double direction) {
    c.ports[name] = std::make_shared<Port>(centre, direction, waveguide(), false, false, 0);
}

void add_ring(Component& c, Ring ring) { c.structures[{1, 0}].push_back(std::make_shared<Polygon>(std::move(ring))); }

// A left bend: entered at (0, 0) along +x, left at (r, r) along +y.
std::shared_ptr<Component> bend() {
    auto c = piece("bend");
    add_port(*c, "P0", {0, 0}, 0);
    add_port(*c, "P1", {radius, radius}, 270);
    Ring ring;
    const double pi = 3.14159265358979323846;
    const int steps = 64;
    for (int k = 0; k <= steps; ++k) {
        const double a = -pi / 2 + pi / 2 * k / steps;
        ring.push_back({std::llround((radius + width / 2) * std::cos(a)),
                        radius + std::llround((radius + width / 2) * std::sin(a))});
    }
    for (int k = steps; k >= 0; --k) {
        const double a = -pi / 2 + pi / 2 * k / steps;
        ring.push_back({std::llround((radius - width / 2) * std::cos(a)),
                        radius + std::llround((radius - width / 2) * std::sin(a))});
    }
    add_ring(*c, std::move(ring));
    return c;
}

// The sections made so far, one per distinct request and port spec object, as the Python binding
// keeps them for one routing call: (length or end point, offset, kind, spec) to the component.
using SectionKey = std::tuple<int64_t, int64_t, int64_t, int, const PortSpec*>;
using SectionCache = std::map<SectionKey, std::shared_ptr<Component>>;

RouteBuilder builder(const std::shared_ptr<SectionCache>& cache) {
    RouteBuilder b;
    b.straight_factory = [cache](const IntVec2& d, const std::shared_ptr<PortSpec>& spec, ErrorHandler&) {
        std::shared_ptr<Component>& c = (*cache)[{d[0], d[1], 0, 0, spec.get()}];
        if (c) return c;
        const int64_t length = std::llround(std::hypot(double(d[0]), double(d[1])));
        c = piece("straight");
        add_port(*c, "A", {0, 0}, 0);
        add_port(*c, "B", {length, 0}, 180);
        add_ring(*c, {{0, -width / 2}, {length, -width / 2}, {length, width / 2}, {0, width / 2}});
        return c;
    };
    b.s_bend_factory = [cache](int64_t length, int64_t offset, const std::shared_ptr<PortSpec>& spec,
                               ErrorHandler&) {
        std::shared_ptr<Component>& c = (*cache)[{length, offset, 0, 1, spec.get()}];
        if (c) return c;
        c = piece("s_bend");
        add_port(*c, "A", {0, 0}, 0);
        add_port(*c, "B", {length, offset}, 180);
        add_ring(*c, {{0, -width / 2}, {length / 2, -width / 2}, {length, offset - width / 2},
                      {length, offset + width / 2}, {length / 2, width / 2}, {0, width / 2}});
        return c;
    };
    b.collision_offset = clearance;
    b.refine = true;
    return b;
}

std::shared_ptr<Reference> marker(IntVec2 origin, double rotation) {
    auto r = std::make_shared<Reference>(nullptr);
    r->origin = origin;
    r->rotation = rotation;
    return r;
}

void print_port(const char* owner, const std::string& name, const Port& port) {
    std::printf("port,%s,%s %lld %lld %.17g %d %d %d\n", owner, name.c_str(), (long long)port.center[0],
                (long long)port.center[1], port.input_direction, int(port.extended), int(port.inverted),
                int(port.spec == waveguide()));
}

void print_reference(const char* owner, const Reference& r) {
    std::printf("reference,%s,%s %lld %lld %.17g %.17g %d %u %u\n", owner,
                r.component ? r.component->name.c_str() : "-",
                (long long)r.origin[0], (long long)r.origin[1], r.rotation, r.scaling, int(r.x_reflection),
                r.repetition.columns, r.repetition.rows);
}

// Everything the build put into the target: its ports and references, and for each segment its
// name, ports, references and models.
void print_layout(const Component& top) {
    for (const auto& [name, port] : top.ports) print_port("top", name, *port);
    for (const auto& reference : top.references) {
        print_reference("top", *reference);
        const Component& segment = *reference->component;
        const char* owner = segment.name.c_str();
        for (const auto& [name, port] : segment.ports) print_port(owner, name, *port);
        for (const auto& placed : segment.references) print_reference(owner, *placed);
        std::printf("models,%s,%zu %s\n", owner, segment.models.size(), segment.active_optical_model_name.c_str());
    }
}

int64_t microseconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

// The CPU time this thread has used, in microseconds: under load it tells the work from the waiting.
int64_t thread_cpu_microseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1000000 + int64_t(t.tv_nsec) / 1000;
}

}  // namespace

int main(int argc, char** argv) {
    bool dump = false, layout = false;
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "dump") == 0) {
            dump = true;
        } else if (std::strcmp(argv[i], "layout") == 0) {
            layout = true;
        } else {
            sizes.push_back(std::atoi(argv[i]));
        }
    }
    if (sizes.empty()) sizes = {100, 1000};
    const SectionPortNames names{"P0", "P1", "P0", "P1", "A", "B", "W", "E", "S", "N"};
    const auto bend_component = bend();
    for (const int n : sizes) {
        std::vector<OpticalRouterResult> results(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            const int64_t y = i * pitch;
            OpticalRouterResult& r = results[size_t(i)];
            r.success = true;
            r.net_key = uint64_t(i);
            r.source_port = Port({0, y}, 180, waveguide(), true, false, 0);
            r.target_port = Port({5000 + radius + step, y + 2500}, 90, waveguide(), true, false, 0);
            auto placed = std::make_shared<Reference>(bend_component);
            placed->origin = {5000, y};
            r.sections = {{marker({1000, y}, 0), PathEventKind::end, 0},
                          {placed, PathEventKind::bend90, 0},
                          {marker({5000 + radius, y + 2000}, 90), PathEventKind::end, 0}};
        }
        const RouteBuilder b = builder(std::make_shared<SectionCache>());
        auto top = std::make_shared<Component>("top", std::make_shared<Technology>());
        ErrorHandler error;
        const int64_t cpu_start = thread_cpu_microseconds();
        auto start = std::chrono::steady_clock::now();
        b.add_routes(*top, results, names, error, true);
        const int64_t build_us = microseconds_since(start);
        const int64_t build_cpu_us = thread_cpu_microseconds() - cpu_start;
        if (error.failed()) {
            std::fprintf(stderr, "%s\n", error.message.c_str());
            return 1;
        }
        int64_t slid = 0;
        for (const OpticalRouterResult& r : results) slid += r.sections[1].reference->origin[0] == 5000 + step;

        // One route per segment component (no crossings here), obstacles in a column beside the bends.
        std::vector<std::vector<Polygon>> routes;
        for (const auto& reference : top->references) routes.push_back(collision_polygons(*reference->component, {}, error));
        std::vector<Polygon> obstacles;
        for (int i = 0; i < n; ++i) {
            const int64_t y = i * pitch + 1000;
            obstacles.push_back(Polygon({{5650, y}, {6000, y}, {6000, y + 400}, {5650, y + 400}}));
        }
        start = std::chrono::steady_clock::now();
        const auto [with_obstacles, between] = find_route_collisions(routes, obstacles, clearance);
        const int64_t collisions_us = microseconds_since(start);

        std::printf("build_refine_us,%d,%lld\n", n, (long long)build_us);
        std::printf("build_refine_cpu_us,%d,%lld\n", n, (long long)build_cpu_us);
        std::printf("refined_routes,%d,%lld\n", n, (long long)slid);
        std::printf("collisions_us,%d,%lld\n", n, (long long)collisions_us);
        std::printf("obstacle_regions,%d,%zu\n", n, with_obstacles.size());
        std::printf("route_regions,%d,%zu\n", n, between.size());
        if (layout) print_layout(*top);
        if (!dump) continue;
        for (int i = 0; i < n; ++i) {
            const OpticalRouterResult& r = results[size_t(i)];
            const IntVec2 corner{r.sections[1].reference->origin[0] + radius, r.source_port->center[1]};
            std::printf("centre,%d,%lld %lld %lld %lld %lld %lld\n", n, (long long)r.source_port->center[0],
                        (long long)r.source_port->center[1], (long long)corner[0], (long long)corner[1],
                        (long long)r.target_port->center[0], (long long)r.target_port->center[1]);
        }
        for (size_t k = 0; k < routes.size(); ++k) {
            for (const Polygon& polygon : routes[k]) {
                std::printf("polygon,%zu,", k);
                for (const IntVec2& p : polygon.vertices) std::printf(" %lld %lld", (long long)p[0], (long long)p[1]);
                std::printf("\n");
            }
        }
        for (const Polygon& polygon : obstacles) {
            std::printf("obstacle,%d,", n);
            for (const IntVec2& p : polygon.vertices) std::printf(" %lld %lld", (long long)p[0], (long long)p[1]);
            std::printf("\n");
        }
    }
    return 0;
}
