#pragma once
// Solids shared by the tests of the 3D structures and the extrusion.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../technology/record_test_support.h"
#include "solid/structure3d.h"

namespace test_support {

inline std::shared_ptr<ByteMedium> make_medium(std::string bytes = "glass") {
    return std::make_shared<ByteMedium>(std::move(bytes));
}

// Corners (0, 0, 0) and unit points on the three axes, in database units of `unit`.
inline std::shared_ptr<velt::Polyhedron> tetrahedron(int64_t unit = 100000,
                                                     std::shared_ptr<velt::Medium> medium = make_medium()) {
    return std::make_shared<velt::Polyhedron>(
        std::move(medium),
        std::vector<velt::Polyhedron::Vertex>{{0, 0, 0}, {unit, 0, 0}, {0, unit, 0}, {0, 0, unit}},
        std::vector<velt::Polyhedron::Triangle>{{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}});
}

// The cube [0, side]^3; vertex i has x = side * (i & 1), y = side * (i >> 1 & 1), z = side * (i >> 2).
inline std::shared_ptr<velt::Polyhedron> cube(int64_t side, std::shared_ptr<velt::Medium> medium = make_medium()) {
    std::vector<velt::Polyhedron::Vertex> vertices;
    for (int64_t i = 0; i < 8; ++i) vertices.push_back({side * (i & 1), side * (i >> 1 & 1), side * (i >> 2)});
    return std::make_shared<velt::Polyhedron>(
        std::move(medium), std::move(vertices),
        std::vector<velt::Polyhedron::Triangle>{{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
                                                {2, 6, 7}, {2, 7, 3}, {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}});
}

// Six times the enclosed volume by the divergence theorem, exact; positive for outward faces.
inline __int128 volume6(const velt::Polyhedron& solid) {
    __int128 sum = 0;
    for (const auto& t : solid.triangles) {
        const auto &a = solid.vertices[t[0]], &b = solid.vertices[t[1]], &c = solid.vertices[t[2]];
        sum += __int128(a[0]) * (__int128(b[1]) * c[2] - __int128(b[2]) * c[1]) -
               __int128(a[1]) * (__int128(b[0]) * c[2] - __int128(b[2]) * c[0]) +
               __int128(a[2]) * (__int128(b[0]) * c[1] - __int128(b[1]) * c[0]);
    }
    return sum;
}

}  // namespace test_support
