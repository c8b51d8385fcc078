#pragma once
// Helpers shared by the tests that hold boolean roads against one general library call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "geometry/polygon.h"

namespace boolean_test {

struct GridGuard {
    velt::Config saved = velt::config;
    explicit GridGuard(int64_t grid) { velt::config.grid = grid; }
    ~GridGuard() { velt::config = saved; }
};

inline velt::Ring box(int64_t x, int64_t y, int64_t w, int64_t h) {
    return {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
}

inline velt::Polygon raw(velt::Ring outer, std::vector<velt::Ring> holes = {}) {
    velt::Polygon polygon;
    polygon.vertices = std::move(outer);
    polygon.holes = std::move(holes);
    return polygon;
}

// The same rings, ring for ring and in the same order.
inline void expect_same(const std::vector<velt::Polygon>& got, const std::vector<velt::Polygon>& expected,
                        const std::string& what) {
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].vertices, expected[i].vertices) << what << ", polygon " << i;
        ASSERT_EQ(got[i].holes, expected[i].holes) << what << ", polygon " << i;
    }
}

}  // namespace boolean_test
