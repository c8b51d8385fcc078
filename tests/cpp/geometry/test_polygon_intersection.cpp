#include <gtest/gtest.h>

#include <random>

#include "core/config.h"
#include "geometry/polygon_intersection.h"

namespace test_polygon_intersection {

using namespace velt;

namespace {
struct ExactConfig {
    Config saved = config;
    ExactConfig() { config.grid = 1; }
    ~ExactConfig() { config = saved; }
};

Ring square_at(int64_t cx, int64_t cy, int64_t half) {
    return {{cx - half, cy - half}, {cx + half, cy - half}, {cx + half, cy + half}, {cx - half, cy + half}};
}

Ring reversed(Ring r) {
    std::reverse(r.begin(), r.end());
    return r;
}
}  // namespace

TEST(Intersects, TouchingNestedAndApart) {
    ExactConfig guard;
    Polygon a(square_at(0, 0, 100));
    struct Row {
        Ring other;
        bool expected;
    } rows[] = {
        {square_at(200, 0, 100), true},    // shared edge
        {square_at(200, 200, 100), true},  // shared corner
        {square_at(201, 0, 100), false},   // one unit apart
        {square_at(0, 0, 10), true},       // inside, no boundary contact
        {square_at(0, 0, 1000), true},     // around
    };
    for (const Row& row : rows) {
        Polygon b(row.other);
        EXPECT_EQ(intersects(a, b), row.expected);
        EXPECT_EQ(intersects(b, a), row.expected);
        Polygon c(reversed(row.other));
        EXPECT_EQ(intersects(a, c), row.expected);
    }
}

TEST(Intersects, HolesAndWinding) {
    ExactConfig guard;
    for (bool flip : {false, true}) {
        Ring outer = square_at(0, 0, 1000), hole = reversed(square_at(0, 0, 500));
        if (flip) {
            outer = reversed(outer);
            hole = reversed(hole);
        }
        Polygon ring(outer, {hole});
        Polygon inside(square_at(0, 0, 100));
        Polygon touching(square_at(400, 0, 100));
        EXPECT_FALSE(intersects(ring, inside));
        EXPECT_FALSE(intersects(inside, ring));
        EXPECT_TRUE(intersects(ring, touching));
        EXPECT_TRUE(intersects(touching, ring));
    }
}

TEST(Intersects, ExactNearTwoToTheSixtyTwo) {
    ExactConfig guard;
    const int64_t m = int64_t(1) << 62;
    // The edge from (-m, -m) to (m, m - 1) passes just below (0, 0): rounding its cross
    // products through double would put the point on the edge.
    Polygon below({{-m, -m}, {m, -m}, {m, m - 1}});
    Polygon above({{0, 0}, {-m / 2, 0}, {0, m / 2}});
    EXPECT_FALSE(intersects(below, above));
    EXPECT_FALSE(intersects(above, below));
    Polygon on_edge({{-m, -m}, {m, -m}, {m, m}});
    EXPECT_TRUE(intersects(on_edge, above));
    EXPECT_TRUE(intersects(above, on_edge));
    // Far squares one unit apart and touching.
    Polygon far(square_at(m - 200, -m + 200, 100));
    EXPECT_FALSE(intersects(far, Polygon(square_at(m - 200, -m + 401, 100))));
    EXPECT_TRUE(intersects(far, Polygon(square_at(m - 200, -m + 400, 100))));
}

TEST(Intersects, LongEdgesCrossingAcrossTheWholeRange) {
    ExactConfig guard;
    // Edges spanning the range cross near the origin: placing their crossing point multiplies
    // a 128-bit cross product by a 64-bit difference.
    const int64_t m = 4000000000000000000;
    Polygon diagonal({{-m, -m}, {m, m}, {-m, -m + 1000000}});
    Polygon anti_diagonal({{-m, m}, {m, -m}, {m, -m + 1000000}});
    EXPECT_TRUE(intersects(diagonal, anti_diagonal));
    EXPECT_TRUE(intersects(anti_diagonal, diagonal));
    // The same sliver cut short before the diagonal: its edges still cross the diagonal's lines.
    Polygon upper_left({{-m, m}, {-m / 4, m / 4}, {-m / 4, m / 4 + 1000000}});
    EXPECT_FALSE(intersects(diagonal, upper_left));
    EXPECT_FALSE(intersects(upper_left, diagonal));
    Polygon full_range({{-m, -m}, {m, -m}, {m, m}, {-m, m}});
    EXPECT_TRUE(intersects(full_range, upper_left));
}

TEST(Intersects, ExactSideAgreesWithWideArithmetic) {
    std::mt19937_64 random(7);
    std::uniform_int_distribution<int64_t> coordinate(-(int64_t(1) << 61), int64_t(1) << 61);
    for (int i = 0; i < 2000; ++i) {
        IntVec2 a{coordinate(random), coordinate(random)}, b{coordinate(random), coordinate(random)};
        // Points on the line through a and b, nudged by at most one unit.
        int64_t t = int64_t(random() % 5) - 2;
        IntVec2 p{a[0] + (b[0] - a[0]) / 2, a[1] + (b[1] - a[1]) / 2 + t};
        __int128 cross = __int128(b[0] - a[0]) * (p[1] - a[1]) - __int128(b[1] - a[1]) * (p[0] - a[0]);
        int expected = cross > 0 ? 1 : (cross < 0 ? -1 : 0);
        EXPECT_EQ(exact_side(a, b, p), expected) << i;
    }
    const int64_t big = INT64_MAX, small = INT64_MIN;
    EXPECT_EQ(exact_side({small, small}, {big, big}, {-1, -1}), 0);
    EXPECT_EQ(exact_side({small, small}, {big, big}, {0, 1}), 1);
    EXPECT_EQ(exact_side({small, small}, {big, big - 1}, {0, 0}), 1);
    EXPECT_EQ(exact_side({big, big}, {small, small}, {0, 1}), -1);
}

TEST(Intersects, BeyondTwoToTheSixtyTwoAsNearTheOrigin) {
    ExactConfig guard;
    // Moving both polygons together changes nothing: small random polygons (with holes) give the
    // same answers near the origin as at the edges of the 64-bit range.
    std::mt19937_64 random(11);
    std::uniform_int_distribution<int64_t> coordinate(-60, 60);
    auto random_polygon = [&] {
        int64_t cx = coordinate(random), cy = coordinate(random), half = 5 + int64_t(random() % 40);
        Ring outer;
        for (int i = 0; i < 3 + int(random() % 4); ++i)
            outer.push_back({coordinate(random), coordinate(random)});
        std::vector<Ring> holes;
        if (random() % 3 == 0) {
            outer = square_at(cx, cy, half);
            holes.push_back(reversed(square_at(cx, cy, half / 2)));
        }
        return Polygon(outer, holes);
    };
    auto moved = [](Polygon p, int64_t dx, int64_t dy) {
        for (IntVec2& v : p.vertices) v = {v[0] + dx, v[1] + dy};
        for (Ring& hole : p.holes)
            for (IntVec2& v : hole) v = {v[0] + dx, v[1] + dy};
        return p;
    };
    const int64_t edge = INT64_MAX - 200;
    for (int i = 0; i < 500; ++i) {
        Polygon a = random_polygon(), b = random_polygon();
        bool near = intersects(a, b);
        EXPECT_EQ(intersects(moved(a, edge, 0), moved(b, edge, 0)), near) << i;
        EXPECT_EQ(intersects(moved(b, -edge, -edge), moved(a, -edge, -edge)), near) << i;
    }
    // Edges across the whole range: crossing, and stopping one unit short of the other.
    const int64_t m = INT64_MAX - 1;
    Polygon diagonal({{-m, -m}, {m, m}, {-m, -m + 2}});
    EXPECT_TRUE(intersects(diagonal, Polygon({{-m, m}, {m, -m}, {m, -m + 2}})));
    EXPECT_FALSE(intersects(diagonal, Polygon({{-m, 0}, {-2, 0}, {-2, m}})));
    EXPECT_TRUE(intersects(diagonal, Polygon({{-m, 0}, {-1, 0}, {-1, m}})));
    EXPECT_TRUE(intersects(Polygon({{-m, -m}, {m, -m}, {m, m}, {-m, m}}), Polygon(square_at(0, 0, 1))));
}

}  // namespace test_polygon_intersection
