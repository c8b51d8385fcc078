#pragma once
// Meshes, obstacles and grid settings shared by the tests of the electrical router.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "core/config.h"
#include "geometry/polygon.h"
#include "routing/electrical/electrical_router.h"
#include "routing/electrical/routing_mesh.h"

namespace electrical_test {

// Sets the configured grid while the guard lives.
struct GridSetting {
    velt::Config saved = velt::config;
    explicit GridSetting(int64_t grid) { velt::config.grid = grid; }
    ~GridSetting() { velt::config = saved; }
};

// Polygons exactly as given, whatever the configured grid.
inline velt::Polygon exact_polygon(velt::Ring ring) {
    velt::Polygon p;
    p.vertices = std::move(ring);
    return p;
}

inline velt::Polygon rect(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return exact_polygon({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
}

inline velt::RoutingRule rule(uint32_t layer, int64_t width, int64_t spacing) {
    return {velt::Layer{layer, 0}, width, spacing};
}

// A built mesh over the bounds with one obstacle list per rule.
inline velt::RoutingMesh built_mesh(std::vector<velt::RoutingRule> rules, velt::IntBox bounds, int32_t depth,
                                    const std::vector<std::vector<velt::Polygon>>& obstacles,
                                    const std::vector<velt::IntVec2>& targets = {}) {
    velt::ErrorHandler error;
    velt::RoutingMesh mesh(rules, bounds.min[0], bounds.min[1], bounds.max[0], bounds.max[1], depth, error);
    for (size_t i = 0; i < obstacles.size(); ++i) mesh.add_obstacles(rules[i].layer, obstacles[i], error);
    for (const velt::IntVec2& t : targets) mesh.add_target(t[0], t[1], error);
    mesh.build(error);
    return mesh;
}

// The search's free parts of the graph against a walk: tracks that no own metal takes, joined
// through junctions that no own metal takes, share the smallest track among them; taken tracks
// have no part.
inline void expect_free_parts(const velt::ElectricalRouter& router) {
    const size_t n = router.tracks.size();
    auto free = [&](size_t t) { return t >= router.track_owners.size() || router.track_owners[t].empty(); };
    std::vector<uint32_t> expected(n, velt::JunctionStore::taken);
    for (size_t seed = 0; seed < n; ++seed) {
        if (!free(seed) || expected[seed] != velt::JunctionStore::taken) continue;
        std::vector<size_t> pending{seed};
        expected[seed] = uint32_t(seed);
        while (!pending.empty()) {
            const size_t t = pending.back();
            pending.pop_back();
            for (size_t k = 0; k < router.junction_tracks[t].size(); ++k) {
                const size_t u = size_t(router.junction_tracks[t][k]);
                const bool open = router.junction_owners.empty() || router.junction_owners[t][k] == -1;
                if (!open || !free(u) || expected[u] != velt::JunctionStore::taken) continue;
                expected[u] = uint32_t(seed);
                pending.push_back(u);
            }
        }
    }
    EXPECT_EQ(router.junction_store.free_component, expected);
}

}  // namespace electrical_test
