#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "core/config.h"
#include "geometry/polygon.h"
#include "geometry/polygon_boolean.h"
#include "boolean_test_support.h"
#include "random_cases.h"

namespace test_polygon_boolean_groups {

using namespace velt;
using boolean_test::expect_same;
using boolean_test::GridGuard;
using boolean_test::raw;

// The boolean solves groups of operands whose boxes stay apart on their own (on several threads for
// large inputs) and puts the results back in order; every result must equal, ring for ring and in
// order, that of one library call over all operands.

namespace {

enum class Shape { Rectangles, Stars, Holes, Slanted };

// A polygon of the given kind around (cx, cy) of about the given size.
Polygon shape(Shape kind, int64_t cx, int64_t cy, int64_t size, std::mt19937_64& rng) {
    std::uniform_int_distribution<int64_t> extent(size / 4 + 1, size);
    if (kind == Shape::Rectangles) {
        int64_t w = extent(rng), h = extent(rng);
        return raw({{cx, cy}, {cx + w, cy}, {cx + w, cy + h}, {cx, cy + h}});
    }
    if (kind == Shape::Holes) {
        int64_t w = extent(rng) + 8, h = extent(rng) + 8;
        Ring hole{{cx + 3, cy + 3}, {cx + 3, cy + h - 3}, {cx + w - 3, cy + h - 3}, {cx + w - 3, cy + 3}};
        return raw({{cx, cy}, {cx + w, cy}, {cx + w, cy + h}, {cx, cy + h}}, {hole});
    }
    if (kind == Shape::Slanted) {
        int64_t a = extent(rng), b = extent(rng);
        return raw({{cx, cy}, {cx + a, cy + a}, {cx + a - b, cy + a + b}, {cx - b, cy + b}});
    }
    // Stars of uneven radii, in either orientation, sometimes crossing themselves.
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int points = 3 + int(rng() % 8);
    bool reverse = rng() % 2;
    Ring ring;
    for (int i = 0; i < 2 * points; ++i) {
        double angle = (reverse ? -1.0 : 1.0) * M_PI * i / points;
        double radius = double(size) * (i % 2 ? 0.2 + 0.5 * unit(rng) : 0.6 + 0.4 * unit(rng));
        ring.push_back({cx + int64_t(std::llround(radius * std::cos(angle))),
                        cy + int64_t(std::llround(radius * std::sin(angle)))});
    }
    return raw(ring);
}

// Islands of overlapping polygons, some just a few units apart so that boxes at or near the
// separation limit meet, and scattered single polygons.
std::vector<Polygon> operand(Shape kind, int islands, int64_t origin, std::mt19937_64& rng) {
    std::vector<Polygon> result;
    std::uniform_int_distribution<int64_t> place(0, 4000), jitter(0, 60), gap(-2, 4);
    for (int island = 0; island < islands; ++island) {
        int64_t x = origin + place(rng), y = origin + place(rng);
        int count = 1 + int(rng() % 6);
        for (int k = 0; k < count; ++k) result.push_back(shape(kind, x + jitter(rng), y + jitter(rng), 50, rng));
        if (rng() % 3 == 0 && kind == Shape::Rectangles) {
            // A neighbour whose box starts a few units beyond this island's last rectangle.
            int64_t right = result.back().vertices[1][0];
            int64_t bottom = result.back().vertices[0][1];
            result.push_back(raw({{right + gap(rng), bottom},
                                  {right + 40, bottom},
                                  {right + 40, bottom + 30},
                                  {right + gap(rng) + 1, bottom + 30}}));
        }
    }
    return result;
}

}  // namespace

TEST(PolygonBooleanGroups, SameRingsInSameOrderAsOneCall) {
    struct Case {
        Shape kind;
        int islands;
        int64_t grid;
        int64_t origin;
    };
    // Few islands (one call), many (batches, threads), a coarse grid, and coordinates beyond 32 bits.
    const Case cases[] = {
        {Shape::Rectangles, 3, 1, 0},      {Shape::Rectangles, 150, 1, 0}, {Shape::Rectangles, 150, 7, -2000},
        {Shape::Stars, 4, 1, 0},           {Shape::Stars, 60, 1, 0},       {Shape::Stars, 60, 5, 0},
        {Shape::Holes, 100, 1, 0},         {Shape::Slanted, 150, 1, 0},    {Shape::Rectangles, 40, 1, int64_t(1) << 40},
        {Shape::Stars, 20, 3, -(int64_t(1) << 45)},
    };
    std::mt19937_64 rng(velt_test::case_seed(2027));
    velt_test::RandomCases sample(2027);
    for (const Case& c : cases) {
        GridGuard guard(c.grid);
        for (int round = 0; round < 2; ++round) {
            std::vector<Polygon> a = operand(c.kind, c.islands, c.origin, rng);
            std::vector<Polygon> b = operand(c.kind, c.islands, c.origin, rng);
            if (!sample.take()) continue;
            for (int operation = 0; operation < 4; ++operation) {
                std::string what = "kind " + std::to_string(int(c.kind)) + ", islands " + std::to_string(c.islands) +
                                   ", round " + std::to_string(round) + ", operation " + std::to_string(operation);
                expect_same(boolean(a, b, operation), boolean_whole(a, b, operation), what);
            }
        }
    }
}

// Unions of polygons lying inside others, which the boolean leaves out of the library's call when
// they lie deep inside a convex one: densely overlapping pentagons of many sizes, chains of nested
// squares in either orientation, squares just inside, at and beyond the margin from a container's
// edges (straight and slanted), duplicates, containers that may not serve (a star crossing
// itself, a ring winding round twice, a concave ring, a ring with a hole), and a rectangle far
// larger than 2^31 units around a sliver.
TEST(PolygonBooleanGroups, UnionsOfNestedPolygonsAsOneCall) {
    std::mt19937_64 rng(velt_test::case_seed(2029));
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto pentagon = [&](double cx, double cy, double size, bool reverse) {
        const double base[5][2] = {{0, 0}, {1, 0}, {1.3, 0.8}, {0.5, 1.2}, {-0.2, 0.7}};
        Ring ring;
        for (const auto& p : base)
            ring.push_back({int64_t(std::llround(cx + p[0] * size)), int64_t(std::llround(cy + p[1] * size))});
        if (reverse) std::reverse(ring.begin(), ring.end());
        return raw(ring);
    };
    auto square = [](int64_t x, int64_t y, int64_t side, bool reverse = false) {
        Ring ring{{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}};
        if (reverse) std::reverse(ring.begin(), ring.end());
        return raw(ring);
    };
    std::vector<std::vector<Polygon>> operand_sets;
    for (int round = 0; round < 3; ++round) {
        std::vector<Polygon> dense;
        for (int i = 0; i < 300; ++i)
            dense.push_back(pentagon(unit(rng) * 100000, unit(rng) * 100000, 1000 + unit(rng) * 19000, rng() % 2));
        operand_sets.push_back(std::move(dense));
    }
    std::vector<Polygon> nested;
    for (int k = 0; k < 6; ++k) nested.push_back(square(100 * k, 100 * k, 10000 - 200 * k, k % 2 == 1));
    nested.push_back(square(5000, 5000, 100));
    nested.push_back(square(5000, 5000, 100));  // a duplicate: neither covers the other
    // Squares of side 50 whose edges come 6 to 10 units near a container's edges.
    const Polygon slanted = raw({{20000, 0}, {30000, 3000}, {27000, 13000}, {17000, 10000}});
    nested.push_back(slanted);
    nested.push_back(square(30000, 0, 1000));
    for (int64_t gap = 6; gap <= 10; ++gap) {
        nested.push_back(square(30000 + gap, 100 * gap, 50));
        nested.push_back(square(30000 + 1000 - gap - 50, 100 * gap, 50));
        nested.push_back(square(20000 + 600 * gap, 300 * gap - 5 * gap, 50));
    }
    // Containers that may not serve, each with a square well inside.
    const int64_t star = 60000;
    Ring twice;
    for (int i = 0; i < 10; ++i) {
        double angle = 4.0 * M_PI * i / 10.0;
        twice.push_back({star + int64_t(std::llround(5000 * std::cos(angle))), int64_t(std::llround(5000 * std::sin(angle)))});
    }
    nested.push_back(raw(twice));
    nested.push_back(square(star - 300, -300, 600));
    nested.push_back(raw({{80000, 0}, {90000, 0}, {90000, 10000}, {85000, 5000}, {80000, 10000}}));
    nested.push_back(square(81000, 500, 300));
    nested.push_back(raw({{0, 20000}, {10000, 20000}, {10000, 30000}, {0, 30000}},
                         {{{4000, 24000}, {4000, 26000}, {6000, 26000}, {6000, 24000}}}));
    nested.push_back(square(1000, 21000, 500));
    nested.push_back(square(4500, 24500, 500));  // in the hole of the square around it
    operand_sets.push_back(std::move(nested));
    // A rectangle spanning more than 2^31 units with a sliver deep inside it: without the sliver
    // the rectangle alone would take the rectilinear road, which gives another result there.
    operand_sets.push_back({raw({{-1089616659, 783273545}, {1385829095, 783273545}, {1385829095, -1520087997},
                                 {-1089616659, -1520087997}}),
                            raw({{1220400493, -1520087988}, {1220397570, -1520087987}, {1220397796, -1520087986},
                                 {1220401728, -1520087986}, {1220401880, -1520087987}})});
    for (int64_t grid : {1, 5}) {
        GridGuard guard(grid);
        for (size_t k = 0; k < operand_sets.size(); ++k) {
            const std::vector<Polygon>& polygons = operand_sets[k];
            std::vector<Polygon> a(polygons.begin(), polygons.begin() + polygons.size() / 2);
            std::vector<Polygon> b(polygons.begin() + polygons.size() / 2, polygons.end());
            const std::string what = "set " + std::to_string(k) + ", grid " + std::to_string(grid);
            expect_same(boolean(a, b, BooleanUnion), boolean_whole(a, b, BooleanUnion), what);
            expect_same(boolean(polygons, {}, BooleanUnion), boolean_whole(polygons, {}, BooleanUnion), what + ", alone");
        }
    }
}

TEST(PolygonBooleanGroups, EmptyRingsAndOneSidedGroups) {
    boolean_test::GridGuard guard(1);
    // An empty polygon among the operands, and groups holding only one operand's polygons.
    std::vector<Polygon> a{raw({}), raw({{0, 0}, {10, 0}, {10, 10}, {0, 10}}), raw({{100, 0}, {110, 0}, {110, 10}})};
    std::vector<Polygon> b{raw({{5, 5}, {15, 5}, {15, 15}, {5, 15}}), raw({{300, 300}, {310, 300}, {310, 310}})};
    for (int operation = -1; operation < 5; ++operation)
        expect_same(boolean(a, b, operation), boolean_whole(a, b, operation), "operation " + std::to_string(operation));
    EXPECT_EQ(boolean(a, b, BooleanIntersection).size(), 1u);
    EXPECT_EQ(boolean(a, b, BooleanDifference).size(), 2u);
}

}  // namespace test_polygon_boolean_groups

