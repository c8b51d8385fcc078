#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/config.h"
#include "geometry/path.h"
#include "geometry/path_rectilinear.h"
#include "random_cases.h"

namespace test_path_rectilinear {

using namespace velt;

namespace {

struct ConfigGuard {
    Config saved = config;
    ConfigGuard(int64_t grid, int64_t tolerance) {
        config.grid = grid;
        config.tolerance = tolerance;
    }
    ~ConfigGuard() { config = saved; }
};

// The outline of a layout file's path through the general construction.
std::vector<IntVec2> general_outline(const std::vector<IntVec2>& points, int64_t width, const RealVec2& caps,
                                     bool& failed) {
    ErrorHandler error;
    Path path(points[0], width, 0, caps, false, false, false);
    path.segment(std::vector<IntVec2>(points.begin() + 1, points.end()), false, false, 0, 10000, {}, {},
                 Path::layout_join_limit, error);
    std::vector<IntVec2> outline = path.to_polygon(error).vertices;
    failed = error.failed();
    return outline;
}

// Random paths around the cases the direct outline takes: mostly horizontal and vertical steps on
// the grid with widths and extensions on it, and near misses of every condition (repeated and
// collinear points, turns back, closing points, oblique steps, points and widths off the grid,
// fractions that name no whole extension, values at and beyond the limits, widths near the
// tolerance).
struct PathCase {
    std::vector<IntVec2> points;
    int64_t width = 0;
    RealVec2 caps{0.0, 0.0};
};

PathCase random_case(std::mt19937_64& rng, int64_t grid, int64_t tolerance) {
    auto pick = [&](uint64_t n) { return uint64_t(rng() % n); };
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p; };
    PathCase c;
    const int64_t huge = pick(8) == 0 ? (int64_t(1) << (44 + pick(4))) : 0;
    const int64_t scale = huge != 0 ? huge / 8 : grid * int64_t(1 + pick(pick(2) == 0 ? 4 : 200));
    // Half widths on the grid, about half the tolerance (odd ones too), or about where the two
    // sideways points of a right angle come within the tolerance.
    int64_t half = grid * int64_t(pick(6) == 0 ? 0 : 1 + pick(40));
    if (pick(4) == 0) half = tolerance / 2 + int64_t(pick(3)) - 1;
    if (pick(4) == 0) half = (int64_t(double(tolerance) / std::sqrt(2.0)) / grid + int64_t(pick(3)) - 1) * grid;
    if (huge != 0 && chance(0.5)) half = (int64_t(1) << (42 + pick(3))) / grid * grid;
    c.width = 2 * half + (chance(0.05) ? 1 : 0);
    if (chance(0.03)) c.width = grid;
    IntVec2 p{grid * (int64_t(pick(201)) - 100), grid * (int64_t(pick(201)) - 100)};
    if (huge != 0) p = {huge - scale * int64_t(pick(3)), -huge + scale * int64_t(pick(3))};
    c.points.push_back(p);
    const size_t count = 1 + pick(pick(4) == 0 ? 12 : 4);
    IntVec2 direction{1, 0};
    for (size_t k = 0; k < count; ++k) {
        const uint64_t kind = pick(40);
        int64_t length = scale * int64_t(1 + pick(pick(3) == 0 ? 3 : 60));
        if (chance(0.05)) length = grid * int64_t(pick(3));
        if (kind == 0) {
            c.points.push_back(c.points.back());
            continue;
        }
        if (kind == 1) direction = {-direction[0], -direction[1]};
        else if (kind == 2) {
            // the direction stays
        }
        else if (kind < 25) direction = chance(0.5) ? IntVec2{-direction[1], direction[0]} : IntVec2{direction[1], -direction[0]};
        IntVec2 step{direction[0] * length, direction[1] * length};
        if (kind == 3) step[1 - (direction[0] != 0 ? 0 : 1)] += grid;
        if (kind == 4) step[0] += grid == 1 ? 1 : grid / 2;
        c.points.push_back(c.points.back() + step);
    }
    if (chance(0.05)) c.points.push_back(c.points.front());
    switch (pick(6)) {
        case 0:
        case 1: c.caps = {0.0, 0.0}; break;
        case 2: c.caps = {0.5, 0.5}; break;
        default: {
            auto fraction = [&] {
                if (chance(0.1)) return std::uniform_real_distribution<double>(-1.0, 2.0)(rng);
                if (chance(0.1)) return 0.0;
                const int64_t e = grid * (int64_t(pick(60)) - 10) + (chance(0.05) ? 1 : 0);
                return c.width != 0 ? double(e) / double(c.width) : 0.0;
            };
            c.caps = {fraction(), fraction()};
        }
    }
    return c;
}

}  // namespace

// The direct outline against the general construction, point for point, over random paths; where
// it declines, the outline it was given stays as it was.
TEST(PathRectilinear, MatchesTheGeneralOutline) {
    std::mt19937_64 rng(velt_test::case_seed(10601));
    velt_test::RandomCases take(10601);
    const int64_t grids[] = {1, 2, 5, 10, 100, 100, 100};
    const int64_t tolerances[] = {0, 1, 500, 500, 20000, (int64_t(1) << 26) - 1, int64_t(1) << 26};
    size_t direct = 0, cases = 0;
    for (int round = 0; round < 60000; ++round) {
        const int64_t grid = grids[rng() % std::size(grids)];
        const int64_t tolerance = tolerances[rng() % std::size(tolerances)];
        PathCase c = random_case(rng, grid, tolerance);
        if (!take.take()) continue;
        ++cases;
        ConfigGuard guard(grid, tolerance);
        // Every other case outlines the points in their own storage, as the layout builder does.
        std::vector<IntVec2> outline{{7, 7}};
        if (round % 2 == 1) outline = c.points;
        const std::vector<IntVec2> given = outline;
        if (!rectilinear_path_outline(round % 2 == 1 ? outline : c.points, c.width, c.caps, outline)) {
            ASSERT_EQ(outline, given);
            continue;
        }
        ++direct;
        bool failed = false;
        const std::vector<IntVec2> expected = general_outline(c.points, c.width, c.caps, failed);
        ASSERT_FALSE(failed);
        ASSERT_EQ(outline, expected) << "grid " << grid << " tolerance " << tolerance << " width " << c.width
                                     << " caps " << c.caps[0] << ", " << c.caps[1] << " points "
                                     << ::testing::PrintToString(c.points);
    }
    // The cases taken are a good share of all.
    EXPECT_GT(direct * 4, cases);
}

TEST(PathRectilinear, SmallCases) {
    ConfigGuard guard(100, 500);
    std::vector<IntVec2> outline;
    // An L of width 200 with flush ends, as a layout file holds many.
    ASSERT_TRUE(rectilinear_path_outline({{0, 0}, {2000, 0}, {2000, 2000}}, 2000, {0.0, 0.0}, outline));
    EXPECT_EQ(outline, (std::vector<IntVec2>{{0, -1000}, {3000, -1000}, {3000, 2000}, {1000, 2000}, {1000, 1000},
                                             {0, 1000}}));
    // Ends extended by half the width; a repeated point changes nothing.
    ASSERT_TRUE(rectilinear_path_outline({{0, 0}, {0, 0}, {2000, 0}}, 2000, {0.5, 0.5}, outline));
    EXPECT_EQ(outline, (std::vector<IntVec2>{{0, -1000}, {2000, -1000}, {3000, -1000}, {3000, 1000}, {2000, 1000},
                                             {0, 1000}, {-1000, 1000}, {-1000, -1000}}));
    // Declined: a turn back, an oblique segment, an odd half width, a single point, round caps
    // expressed as no whole extension.
    for (const auto& points : std::vector<std::vector<IntVec2>>{{{0, 0}, {2000, 0}, {1000, 0}},
                                                                  {{0, 0}, {2000, 1000}},
                                                                  {{0, 0}}})
        EXPECT_FALSE(rectilinear_path_outline(points, 2000, {0.0, 0.0}, outline));
    EXPECT_FALSE(rectilinear_path_outline({{0, 0}, {2000, 0}}, 2100, {0.0, 0.0}, outline));
    EXPECT_FALSE(rectilinear_path_outline({{0, 0}, {2000, 0}}, 2000, {0.3333, 0.0}, outline));
}

}  // namespace test_path_rectilinear
