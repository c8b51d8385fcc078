#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "core/config.h"
#include "geometry/polygon.h"
#include "geometry/polygon_boolean.h"

namespace test_polygon_boolean_wide {

using namespace velt;

// Operands reaching 5e18 to 9.2e18 database units run on the 128-bit coordinate road. There, long
// nearly parallel edges that meet within a few units of each other share several grid squares
// around their crossing; split anywhere but at the square holding it, their pieces cross again and
// whole regions go missing from the result. The expected areas are those of the winding-number
// regions the same rings give in shapely, on coordinates scaled by 1e-13.

namespace {

struct GridGuard {
    Config saved = config;
    explicit GridGuard(int64_t grid) { config.grid = grid; }
    ~GridGuard() { config = saved; }
};

Polygon raw(Ring outer, std::vector<Ring> holes = {}) {
    Polygon polygon;
    polygon.vertices = std::move(outer);
    polygon.holes = std::move(holes);
    return polygon;
}

long double ring_area(const Ring& ring) {
    long double twice = 0;
    for (size_t i = 0; i < ring.size(); ++i) {
        const IntVec2& p = ring[i];
        const IntVec2& q = ring[(i + 1) % ring.size()];
        twice += (long double)p[0] * (long double)q[1] - (long double)q[0] * (long double)p[1];
    }
    return std::abs(twice) / 2;
}

long double region_area(const std::vector<Polygon>& polygons) {
    long double area = 0;
    for (const Polygon& polygon : polygons) {
        area += ring_area(polygon.vertices);
        for (const Ring& hole : polygon.holes) area -= ring_area(hole);
    }
    return area;
}

struct WideCase {
    const char* name;
    std::vector<Polygon> operand;
    int operation;
    long double area;
};

std::vector<WideCase> wide_cases() {
    return {
        {"xor_with_empty_set",
         {raw({{-4000040819369181200, -4000000000000000000},
               {8102099357866655700, 157713085526100},
               {930710552600, 27074374335315200},
               {2752500, 8102099355978170800}},
              {{{8102099357864587400, 8102099357864587400},
                {8102099357861245000, 8102099357864587400},
                {4774451407313064500, 1696300},
                {2873800, 8102099357864589400},
                {1696200, 1696200},
                {1696200, 2873800},
                {8102099357864587400, 8102099357864587400},
                {-6917529027633713000, 100},
                {0, 429496729600000},
                {0, 0}}})},
         BooleanXor,
         3.768166586506e+37L},
        {"union_with_empty_set",
         {raw({{0, 0}, {100000, 0}, {25700, 72057598398431500}, {281474993684500, -5187865295736555500}},
              {{{432266403685335300, 76900}, {100000, 100000}},
               {{-100, 100000},
                {200000, 200000},
                {100000, 25900},
                {73157109993439500, 284773577130200},
                {294359895375900, 294359896143900},
                {281476089124730900, 100000},
                {100000, 200000},
                {200000, 200000},
                {200000, 100000},
                {25900, 562951091620413700},
                {200000, 200000},
                {-9187201950428167900, -9187201950435737500},
                {422213572966285800, 50000},
                {150000, 150000},
                {-3252400, -9187201950435737500}}}),
          raw({{-2593789762887885800, -921500}, {-307100, -921500}, {0, 0}})},
         BooleanUnion,
         4.132703448676e+31L},
    };
}

}  // namespace

TEST(PolygonBooleanWide, CrossingsNearEachOtherKeepEveryRegion) {
    GridGuard grid(100);
    for (const WideCase& c : wide_cases()) {
        std::vector<Polygon> result = boolean(c.operand, {}, c.operation);
        EXPECT_NEAR(double(region_area(result) / c.area), 1.0, 1e-9) << c.name;
        // The grouped road and one library call over all operands agree.
        std::vector<Polygon> whole = boolean_whole(c.operand, {}, c.operation);
        ASSERT_EQ(whole.size(), result.size()) << c.name;
        for (size_t i = 0; i < whole.size(); ++i) {
            EXPECT_EQ(whole[i].vertices, result[i].vertices) << c.name;
            EXPECT_EQ(whole[i].holes, result[i].holes) << c.name;
        }
    }
}

}  // namespace test_polygon_boolean_wide
