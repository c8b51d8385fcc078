#pragma once
// Components and routers shared by the tests of the optical router.
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "geometry/polygon.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "routing/optical/optical_router.h"
#include "technology/port_spec.h"
#include "technology/technology.h"

namespace routing_test {

// Geometry stays exactly as given while the guard lives: with a configured grid of 0 nothing
// snaps (port centres, boolean results), so the tests see the router's own arithmetic alone.
// Paths need a positive grid: tests that build them leave the configuration alone.
struct FineGrid {
    velt::Config saved = velt::config;
    FineGrid() { velt::config.grid = 0; }
    ~FineGrid() { velt::config = saved; }
};

inline std::shared_ptr<velt::PortSpec> spec(int64_t width = 50) {
    auto s = std::make_shared<velt::PortSpec>();
    s->width = width;
    s->path_profiles["core"] = {width, 0, {1, 0}};
    return s;
}

inline std::shared_ptr<velt::Component> component(const std::string& name = "c") {
    return std::make_shared<velt::Component>(name, std::make_shared<velt::Technology>());
}

inline void add_port(velt::Component& c, const std::string& name, velt::IntVec2 centre, double direction) {
    c.ports[name] = std::make_shared<velt::Port>(centre, direction, spec(), false, false, 0);
}

inline void add_polygon(velt::Component& c, velt::Ring ring, velt::Layer layer = {1, 0}) {
    c.structures[layer].push_back(std::make_shared<velt::Polygon>(std::move(ring)));
}

// The outline of a quarter ring around `centre` from angle a0 to a1 (degrees), radii r0 < r1.
inline velt::Ring arc_ring(velt::IntVec2 centre, double r0, double r1, double a0, double a1, int steps = 32) {
    velt::Ring ring;
    const double pi = 3.14159265358979323846;
    for (int i = 0; i <= steps; ++i) {
        const double a = (a0 + (a1 - a0) * i / steps) * pi / 180;
        ring.push_back({centre[0] + std::llround(r1 * std::cos(a)), centre[1] + std::llround(r1 * std::sin(a))});
    }
    for (int i = steps; i >= 0; --i) {
        const double a = (a0 + (a1 - a0) * i / steps) * pi / 180;
        ring.push_back({centre[0] + std::llround(r0 * std::cos(a)), centre[1] + std::llround(r0 * std::sin(a))});
    }
    return ring;
}

// A 90° bend of radius r turning left: entered at (0, 0) along +x, left at (r, r) along +y.
inline std::shared_ptr<velt::Component> bend90(int64_t r, int64_t width = 40, const std::string& a = "P0",
                                               const std::string& b = "P1") {
    auto c = component("bend");
    add_port(*c, a, {0, 0}, 0);
    add_port(*c, b, {r, r}, 270);
    add_polygon(*c, arc_ring({0, r}, double(r) - width / 2.0, double(r) + width / 2.0, -90, 0));
    return c;
}

// A 45° bend: entered at (0, 0) along +x, left along 45° at its far end.
inline std::shared_ptr<velt::Component> bend45(int64_t r, int64_t width = 40) {
    auto c = component("bend45");
    const double s = std::sqrt(0.5);
    add_port(*c, "P0", {0, 0}, 0);
    add_port(*c, "P1", {std::llround(r * s), std::llround(r - r * s)}, 225);
    add_polygon(*c, arc_ring({0, r}, double(r) - width / 2.0, double(r) + width / 2.0, -90, -45));
    return c;
}

// A crossing with arms of length `arm` around `centre`: a plus of two bars of width `width`.
inline std::shared_ptr<velt::Component> crossing(int64_t arm, velt::IntVec2 centre = {0, 0}, int64_t width = 40) {
    auto c = component("crossing");
    const int64_t x = centre[0], y = centre[1], w = width / 2;
    add_port(*c, "W", {x - arm, y}, 0);
    add_port(*c, "E", {x + arm, y}, 180);
    add_port(*c, "S", {x, y - arm}, 90);
    add_port(*c, "N", {x, y + arm}, 270);
    add_polygon(*c, {{x - arm, y - w}, {x - w, y - w}, {x - w, y - arm}, {x + w, y - arm}, {x + w, y - w},
                     {x + arm, y - w}, {x + arm, y + w}, {x + w, y + w}, {x + w, y + arm}, {x - w, y + arm},
                     {x - w, y + w}, {x - arm, y + w}});
    return c;
}

// An S bend over `length` with lateral `offset`: a band between its two ports.
inline std::shared_ptr<velt::Component> s_bend(int64_t length, int64_t offset, int64_t width = 40) {
    auto c = component("sbend");
    add_port(*c, "in", {0, 0}, 0);
    add_port(*c, "out", {length, offset}, 180);
    const int64_t w = width / 2;
    add_polygon(*c, {{0, -w}, {length / 2, -w}, {length, offset - w}, {length, offset + w}, {length / 2, w}, {0, w}});
    return c;
}

struct RouterSettings {
    std::shared_ptr<velt::Component> bend90;
    std::shared_ptr<velt::Component> bend45;
    std::shared_ptr<velt::Component> crossing;
    velt::SBendFactory s_bend_factory;
    int32_t spacing_halo_radius = 0;
    int64_t grid_size = 100;
    double length_cost = 1.0;
    double bend90_cost = 2.0;
    double bend45_cost = 1.5;
    double crossing_cost = 3.0;
    double spacing_halo_cost = 0.0;
    double crossing_halo_cost = 0.0;
    std::vector<velt::Layer> collision_layers;
    int64_t collision_offset = 0;
};

inline std::unique_ptr<velt::OpticalRouter> make_router(RouterSettings s, velt::ErrorHandler& error) {
    return std::make_unique<velt::OpticalRouter>(
        s.bend90, s.bend45, s.crossing, s.s_bend_factory, s.spacing_halo_radius, s.grid_size, 1000000,
        s.length_cost, s.bend90_cost, s.bend45_cost, s.crossing_cost, s.spacing_halo_cost, s.crossing_halo_cost,
        std::move(s.collision_layers), s.collision_offset, -1, true, error);
}

// A router over a grid of `grid` units with a 90° bend of radius 5 cells, one cell wide, and
// nothing else.
inline std::unique_ptr<velt::OpticalRouter> plain_router(int64_t grid = 100) {
    RouterSettings s;
    s.bend90 = bend90(5 * grid, grid);
    s.grid_size = grid;
    velt::ErrorHandler error;
    return make_router(std::move(s), error);
}

inline velt::Port port_at(velt::IntVec2 centre, double direction, std::shared_ptr<velt::PortSpec> s = spec()) {
    return velt::Port(centre, direction, std::move(s), false, false, 0);
}

}  // namespace routing_test
