#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "core/config.h"
#include "geometry/polygon.h"
#include "geometry/polygon_boolean.h"
#include "boolean_test_support.h"
#include "geometry/polygon_boolean_roads.h"
#include "random_cases.h"

namespace test_polygon_boolean_roads {

using namespace velt;
using boolean_test::expect_same;
using boolean_test::box;
using boolean_test::GridGuard;
using boolean_test::raw;

// The faster roads of the boolean must give, ring for ring and in order, what one general library
// call over all operands gives.

namespace {

// Either orientation, starting anywhere.
Ring shuffled(Ring ring, std::mt19937_64& rng) {
    if (rng() % 2) std::reverse(ring.begin(), ring.end());
    std::rotate(ring.begin(), ring.begin() + rng() % ring.size(), ring.end());
    return ring;
}

enum class Kind { Rectangles, Frames, Steps, Mixed, Cells };

// Random cells of a `count` by `count` board of cells `size` wide, single or as runs along a row:
// their booleans touch at corners only, enclose islands in holes and leave many holes at once.
std::vector<Polygon> cells(int count, int64_t size, int64_t origin, std::mt19937_64& rng) {
    int density = 20 + int(rng() % 61);
    auto filled = [&]() { return int(rng() % 100) < density; };
    std::vector<Polygon> result;
    for (int y = 0; y < count; ++y)
        for (int x = 0; x < count;) {
            if (!filled()) {
                ++x;
                continue;
            }
            int run = 1;
            if (rng() % 2)
                while (x + run < count && filled()) ++run;
            result.push_back(raw(shuffled(box(origin + x * size, origin + y * size, run * size, size), rng)));
            x += run;
        }
    return result;
}

// Polygons at random places of a small field, so that they overlap, touch, share edges and repeat.
// Cells take `count` as the board's side and `field` as the cell size.
std::vector<Polygon> operand(Kind kind, int count, int64_t field, int64_t origin, std::mt19937_64& rng) {
    if (kind == Kind::Cells) return cells(count, field, origin, rng);
    std::uniform_int_distribution<int64_t> place(0, field), size(1, std::min<int64_t>(field / 3 + 1, 80));
    std::vector<Polygon> result;
    for (int i = 0; i < count; ++i) {
        int64_t x = origin + place(rng), y = origin + place(rng), w = size(rng), h = size(rng);
        switch (kind) {
            case Kind::Rectangles:
                result.push_back(raw(shuffled(box(x, y, w, h), rng)));
                if (rng() % 5 == 0) result.push_back(result.back());  // a duplicate
                break;
            case Kind::Frames: {
                // Four bars around an empty middle: unions of frames hold one or several holes.
                int64_t t = 1 + int64_t(rng() % 2);
                w += 2 * t + 1;
                h += 2 * t + 1;
                result.push_back(raw(box(x, y, w, t)));
                result.push_back(raw(box(x, y + h - t, w, t)));
                result.push_back(raw(box(x, y, t, h)));
                result.push_back(raw(box(x + w - t, y, t, h)));
                break;
            }
            case Kind::Steps: {
                // An L with a vertex in the middle of its left edge, and a two-step staircase.
                int64_t step = 1 + w / 2;
                if (rng() % 2)
                    result.push_back(raw(shuffled(
                        {{x, y}, {x + w, y}, {x + w, y + h}, {x + step, y + h}, {x + step, y + h + 2}, {x, y + h + 2},
                         {x, y + h / 2 + 1}},
                        rng)));
                else
                    result.push_back(raw(shuffled({{x, y},
                                                   {x + w + 2, y},
                                                   {x + w + 2, y + 1},
                                                   {x + w, y + 1},
                                                   {x + w, y + h},
                                                   {x + step, y + h},
                                                   {x + step, y + h + 1},
                                                   {x, y + h + 1}},
                                                  rng)));
                break;
            }
            case Kind::Mixed:
                // Rectangles and now and then a slanted quadrilateral or a folded ring.
                if (rng() % 6 == 0)
                    result.push_back(raw({{x, y}, {x + w, y + w}, {x + w - h, y + w + h}, {x - h, y + h}}));
                else if (rng() % 6 == 0)
                    result.push_back(raw({{x, y}, {x + w, y}, {x + w, y + h}, {x + w, y + 2 * h}, {x + w, y + h}, {x, y + h}}));
                else
                    result.push_back(raw(box(x, y, w, h)));
                break;
            case Kind::Cells:  // made whole above
                break;
        }
    }
    return result;
}

std::vector<const Polygon*> addresses(const std::vector<Polygon>& polygons) {
    std::vector<const Polygon*> result;
    for (const Polygon& p : polygons) result.push_back(&p);
    return result;
}

}  // namespace

TEST(PolygonBooleanRoads, RectilinearRoadGivesTheGeneralRings) {
    struct Case {
        Kind kind;
        int count;
        int64_t field;
        int64_t grid;
        int64_t origin;
        int rounds;
    };
    // Crowded small fields (shared edges, touching corners, duplicates, nesting, holes), larger
    // sparse ones (many groups, threads), a coarse grid, and coordinates far from the origin; cell
    // boards on and off the grid, and one spanning nearly all of the 64-bit road's range.
    const Case cases[] = {
        {Kind::Rectangles, 5, 12, 1, 0, 60},   {Kind::Rectangles, 12, 20, 5, -7, 40},
        {Kind::Rectangles, 400, 3000, 1, 0, 2}, {Kind::Frames, 4, 16, 1, 0, 60},
        {Kind::Frames, 10, 30, 5, 3, 30},      {Kind::Steps, 6, 14, 1, 0, 60},
        {Kind::Steps, 300, 2000, 5, 0, 2},     {Kind::Mixed, 8, 16, 1, 0, 40},
        {Kind::Mixed, 300, 3000, 1, 0, 2},     {Kind::Rectangles, 200, 2000, 1, int64_t(1) << 40, 2},
        {Kind::Cells, 6, 1, 1, 0, 300},        {Kind::Cells, 10, 1, 2, 0, 40},
        {Kind::Cells, 7, 3, 5, 1, 60},         {Kind::Cells, 6, 700'000'000, 1, -2'100'000'000, 60},
    };
    std::mt19937_64 rng(velt_test::case_seed(4049));
    velt_test::RandomCases sample(4049);
    for (const Case& c : cases) {
        GridGuard guard(c.grid);
        for (int round = 0; round < c.rounds; ++round) {
            std::vector<Polygon> a = operand(c.kind, c.count, c.field, c.origin, rng);
            std::vector<Polygon> b = operand(c.kind, c.count, c.field, c.origin, rng);
            if (!sample.take()) continue;
            for (int operation = 0; operation < 4; ++operation) {
                std::string what = "kind " + std::to_string(int(c.kind)) + ", count " + std::to_string(c.count) +
                                   ", round " + std::to_string(round) + ", operation " + std::to_string(operation);
                std::vector<Polygon> expected = boolean_whole(a, b, operation);
                expect_same(boolean(a, b, operation), expected, what);
                bool all_rectilinear = std::all_of(a.begin(), a.end(), boolean_roads::rectilinear) &&
                                       std::all_of(b.begin(), b.end(), boolean_roads::rectilinear);
                if (!all_rectilinear || (c.origin != 0 && c.kind != Kind::Cells)) continue;
                // The road on its own, in one call: it must not fall back on these inputs.
                std::vector<Polygon> direct;
                std::vector<IntVec2> closing;
                ASSERT_TRUE(boolean_roads::rectilinear_boolean(addresses(a), addresses(b), operation, {0, 0}, direct,
                                                               &closing))
                    << what;
                EXPECT_EQ(closing.size(), direct.size()) << what;
                expect_same(direct, expected, what + ", direct");
            }
        }
    }
}

TEST(PolygonBooleanRoads, RectilinearClassIsDecidedFromTheRings) {
    struct Case {
        const char* what;
        Polygon polygon;
        bool rectilinear;
    };
    const Case cases[] = {
        {"rectangle", raw(box(0, 0, 4, 3)), true},
        {"clockwise rectangle", raw({{0, 0}, {0, 3}, {4, 3}, {4, 0}}), true},
        {"vertex on a straight stretch", raw({{0, 0}, {2, 0}, {4, 0}, {4, 3}, {0, 3}}), true},
        {"L shape", raw({{0, 0}, {4, 0}, {4, 1}, {1, 1}, {1, 3}, {0, 3}}), true},
        {"with a hole", raw(box(0, 0, 9, 9), {box(3, 3, 2, 2)}), false},
        {"slanted edge", raw({{0, 0}, {4, 0}, {4, 3}, {1, 3}}), false},
        {"repeated vertex", raw({{0, 0}, {4, 0}, {4, 0}, {4, 3}, {0, 3}}), false},
        {"closing point repeated", raw({{0, 0}, {4, 0}, {4, 3}, {0, 3}, {0, 0}}), false},
        {"spike folding back", raw({{0, 0}, {4, 0}, {4, 3}, {4, 5}, {4, 3}, {0, 3}}), false},
        {"figure eight", raw({{0, 0}, {2, 0}, {2, 2}, {4, 2}, {4, 4}, {2, 4}, {2, 2}, {0, 2}}), false},
        {"edges crossing", raw({{0, 0}, {4, 0}, {4, 4}, {2, 4}, {2, -2}, {0, -2}}), false},
        {"too few vertices", raw({{0, 0}, {4, 0}, {4, 3}}), false},
    };
    for (const Case& c : cases) EXPECT_EQ(boolean_roads::rectilinear(c.polygon), c.rectilinear) << c.what;
}

}  // namespace test_polygon_boolean_roads
