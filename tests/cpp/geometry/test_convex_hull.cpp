/*
 * Checks convex_hull, hull_without_library and envelope against corner lists worked out by hand.
 * Where only the cyclic order of the corners is fixed, the result goes through same_cycle;
 * elsewhere it is compared element by element. The envelope test depends on the global grid and
 * holds a HullConfig while it runs.
 */
#include <gtest/gtest.h>

#include "core/config.h"
#include "geometry/convex_hull.h"

namespace test_convex_hull {

using namespace velt;

namespace {
// The member saved is initialised before the constructor body runs, so it holds the caller's
// config, and the destructor puts it back even when an ASSERT leaves the test early.
struct HullConfig {
    Config saved = config;
    HullConfig() { config.grid = 100; }
    ~HullConfig() { config = saved; }
};

// Same cyclic sequence, any starting point.
bool same_cycle(Ring a, const Ring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a == b) return true;
        std::rotate(a.begin(), a.begin() + 1, a.end());
    }
    // Reached when no rotation matched, or with two empty rings, for which the loop never runs and
    // the answer is true.
    return a.empty();
}
}  // namespace

TEST(ConvexHull, CornersCounterClockwiseOnce) {
    ErrorHandler error;
    Ring hull = convex_hull({{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}, {500, 500}, {500, 0}}, error);
    EXPECT_TRUE(same_cycle(hull, {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}));
    EXPECT_EQ(error.level, 0);
}

TEST(ConvexHull, SmallAndSingularInputs) {
    ErrorHandler error;
    // Inputs of up to three points come back as given, even collinear ones. Ten collinear points
    // shrink to their two ends, and four equal points to two copies.
    struct Row {
        Ring points, hull;
    } rows[] = {
        {{{5, 5}, {0, 0}, {10, 10}}, {{5, 5}, {0, 0}, {10, 10}}},
        {{{3, 4}, {1, 2}}, {{3, 4}, {1, 2}}},
        {{}, {}},
        {{{0, 0}, {100, 100}, {200, 200}, {300, 300}, {400, 400}, {500, 500}, {600, 600}, {700, 700}, {800, 800},
          {900, 900}},
         {{0, 0}, {900, 900}}},
        {{{0, 0}, {100, -100}, {200, -200}, {300, -300}, {400, -400}, {500, -500}, {600, -600}, {700, -700},
          {800, -800}, {900, -900}},
         {{0, 0}, {900, -900}}},
        {{{7, 7}, {7, 7}, {7, 7}, {7, 7}}, {{7, 7}, {7, 7}}},
    };
    for (const Row& row : rows) EXPECT_EQ(convex_hull(row.points, error), row.hull) << row.points.size();
    EXPECT_EQ(error.level, 0);
}

TEST(ConvexHull, FailedRunKeepsThePointsWithAWarning) {
    Ring points{{0, 0}, {10, 0}, {0, 10}, {3, 3}};
    ErrorHandler error;
    EXPECT_EQ(hull_without_library(points.data(), points.size(), 5, error), points);
    EXPECT_EQ(error.level, 1);
    EXPECT_EQ(error.message, "Convex hull computation failed; the points are used as they are.");
    ErrorHandler singular;
    // (10, 10) is not an input point: with code 2 the result is the lower and upper corner of the
    // bounding box.
    EXPECT_EQ(hull_without_library(points.data(), points.size(), 2, singular), (Ring{{0, 0}, {10, 10}}));
    EXPECT_EQ(singular.level, 0);
    Ring same{{4, 4}, {4, 4}, {4, 4}, {4, 4}};
    // Code 5 gave a warning above, but for coinciding points the result is two copies and no
    // warning.
    EXPECT_EQ(hull_without_library(same.data(), same.size(), 5, singular), (Ring{{4, 4}, {4, 4}}));
    EXPECT_EQ(singular.level, 0);
}

TEST(Envelope, ExteriorsOnlyAndOnTheGrid) {
    HullConfig guard;
    ErrorHandler error;
    auto ring = std::make_shared<Polygon>(Ring{{0, 0}, {3000, 0}, {3000, 3000}, {0, 3000}},
                                          std::vector<Ring>{{{1000, 1000}, {1000, 2000}, {2000, 2000}, {2000, 1000}}});
    auto exterior = std::make_shared<Polygon>(ring->vertices);
    EXPECT_EQ(envelope({ring}, error).vertices, envelope({exterior}, error).vertices);

    auto a = std::make_shared<Polygon>(Ring{{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}});
    auto b = std::make_shared<Polygon>(Ring{{10000, 10000}, {11000, 10000}, {11000, 11000}, {10000, 11000}});
    Polygon hexagon = envelope({a, b}, error);
    EXPECT_TRUE(same_cycle(hexagon.vertices,
                           {{0, 0}, {1000, 0}, {11000, 10000}, {11000, 11000}, {10000, 11000}, {0, 1000}}));
    EXPECT_TRUE(hexagon.holes.empty());

    // Off-grid points (a fine grid while building them) land on multiples of 100.
    config.grid = 1;
    auto off = std::make_shared<Polygon>(Ring{{1, 3}, {1049, 12}, {977, 1151}, {-49, 1003}, {500, 500}});
    // The grid in force when envelope runs decides the snapping, so it goes back to 100 only after
    // the polygon has been built.
    config.grid = 100;
    Polygon snapped = envelope({off}, error);
    ASSERT_EQ(snapped.vertices.size(), 4u);
    for (const IntVec2& v : snapped.vertices) {
        // This works for negative coordinates too: -100 % 100 is 0 in C++.
        EXPECT_EQ(v[0] % 100, 0);
        EXPECT_EQ(v[1] % 100, 0);
    }
    EXPECT_TRUE(envelope({}, error).vertices.empty());
    EXPECT_EQ(error.level, 0);
}

}  // namespace test_convex_hull
