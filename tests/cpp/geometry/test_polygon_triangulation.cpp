/*
 * Triangulation is checked at two levels: triangulate_rings on real coordinates and
 * triangulate_conforming on integer polygons. For the first, square and joined build one flat
 * vertex list, the ends list marks where each ring stops, and run returns the error message, empty
 * on success. Results are judged by orientation and total area rather than by a particular choice
 * of triangles. The integer tests sum areas exactly, so they need no tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/config.h"
#include "geometry/exact.h"
#include "geometry/polygon_triangulation.h"

namespace test_polygon_triangulation {

using velt::IntVec2;
using velt::RealVec2;

namespace {

// Vertices run counter-clockwise for a positive side, starting at the lower left corner.
std::vector<RealVec2> square(double x0, double y0, double side) {
    return {{x0, y0}, {x0 + side, y0}, {x0 + side, y0 + side}, {x0, y0 + side}};
}

// Ring boundaries are lost in the flat list, so the caller supplies them as cumulative counts: two
// squares need ends {4, 8}.
std::vector<RealVec2> joined(std::initializer_list<std::vector<RealVec2>> rings) {
    std::vector<RealVec2> out;
    for (const auto& r : rings) out.insert(out.end(), r.begin(), r.end());
    return out;
}

// Gives twice the signed area of triangle abc, positive when the corners run counter-clockwise;
// callers halve it.
double cross(const RealVec2& a, const RealVec2& b, const RealVec2& c) {
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

std::string run(const std::vector<RealVec2>& v, const std::vector<uint64_t>& ends,
                std::vector<RealVec2>* out = nullptr) {
    // The output starts with a leftover point, so the emptiness check after an error proves that
    // the call cleared it, and the size checks after a success prove that it was replaced.
    std::vector<RealVec2> triangles{{1, 2}};
    velt::ErrorHandler error;
    velt::triangulate_rings(v, ends, triangles, error);
    if (error.level == 2) {
        EXPECT_TRUE(triangles.empty());
    }
    if (out) *out = triangles;
    return error.message;
}

}  // namespace

TEST(TriangulateRings, UnitSquare) {
    std::vector<RealVec2> t;
    EXPECT_EQ(run(square(0, 0, 1), {4}, &t), "");
    // Two triangles of three points each cover a four-cornered ring. With every triangle positive,
    // a total of 1 leaves no room for overlap.
    ASSERT_EQ(t.size(), 6u);
    double area = 0;
    for (size_t i = 0; i < t.size(); i += 3) {
        EXPECT_GT(cross(t[i], t[i + 1], t[i + 2]), 0);
        area += cross(t[i], t[i + 1], t[i + 2]) / 2;
    }
    EXPECT_DOUBLE_EQ(area, 1.0);
}

TEST(TriangulateRings, Failures) {
    const double nan = std::nan("");
    auto sq = square(0, 0, 1);
    auto repeated = sq;
    // The copy of the first vertex goes last, so it is a consecutive duplicate only if the ring is
    // treated as closed.
    repeated.push_back(sq[0]);
    auto with_nan = joined({{{0, 0}, {0, 0}}, sq});
    // This input also has a ring of just two identical points. Expecting the message about finite
    // vertices therefore fixes the order of the checks: finiteness comes before ring size and
    // duplicates.
    with_nan.back()[1] = nan;
    struct Case {
        std::vector<RealVec2> v;
        std::vector<uint64_t> ends;
        std::string message;
    };
    // Several cases pass one check to reach the next. The square of side 1 at (5, 5) has area 1
    // against 4, so it clears the size comparison and fails on containment, while two equal
    // squares already stop at the size comparison.
    const Case cases[] = {
        {repeated, {5}, "Triangulation rings cannot contain consecutive duplicate vertices."},
        {sq, {}, "Ring ends must terminate at the vertex count."},
        {sq, {3}, "Ring ends must terminate at the vertex count."},
        {sq, {0, 4}, "Each triangulation ring must contain at least 3 vertices."},
        {with_nan, {2, 6}, "Triangulation vertices must be finite."},
        {{{0, 0}, {1, 1}, {2, 2}}, {3}, "Triangulation rings must have nonzero area."},
        {joined({sq, square(0, 0, 1)}), {4, 8}, "Hole area must be smaller than the exterior area."},
        {joined({square(0, 0, 2), square(5, 5, 1)}), {4, 8},
         "Hole rings must be disjoint and contained by the exterior ring."},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.v, c.ends), c.message);
    // A smaller hole crossing the exterior's edges.
    const std::string crossing = run(joined({square(0, 0, 4), square(3, 1, 2)}), {4, 8});
    // Searching backwards from position 0 makes this a prefix test, leaving the rest of the
    // message open. The hole has area 4 against 16 but reaches x = 5, beyond the exterior's edge
    // at 4.
    EXPECT_EQ(crossing.rfind("Unable to triangulate polygon: ", 0), 0u) << crossing;
}

TEST(TriangulateRings, AreaChecksAtTheirLimits) {
    // Decisions whose double estimate is too close to call: they must come out as exact sums give.
    const double far = 1e15;
    struct Case {
        std::vector<RealVec2> v;
        std::vector<uint64_t> ends;
        std::string message;
    };
    // Coordinates near 1e15 are still exact in a double, but neighbouring doubles near 1e30 lie
    // about 1.4e14 apart, so an area of 1 vanishes in plain products. In the nested-hole cases the
    // limit is 1e-10 * 9.9e11 = 99. Side 7.03562 gives 2 * s * s = 98.9999 and passes; side
    // 7.03563 gives 99.0002 and fails.
    const Case cases[] = {
        // Collinear far from the origin: the products cancel exactly.
        {{{far, far}, {far + 2, far + 2}, {far + 4, far + 4}}, {3}, "Triangulation rings must have nonzero area."},
        // A sliver of area 1 among products of 1e30.
        {{{far, far}, {far + 2, far + 2}, {far + 4, far + 5}}, {3}, ""},
        // A hole exactly as large as the exterior, far from the origin.
        {joined({square(far, far, 3), square(far, far, 3)}), {4, 8}, "Hole area must be smaller than the exterior area."},
        // A hole inside a hole adds twice its area to the covered region: 2 * 49 stays within 1e-10
        // of the 1e12 - 1e10 region, 2 * 64 does not.
        {joined({square(0, 0, 1e6), square(1e5, 1e5, 1e5), square(1.5e5, 1.5e5, 7)}), {4, 8, 12}, ""},
        {joined({square(0, 0, 1e6), square(1e5, 1e5, 1e5), square(1.5e5, 1.5e5, 8)}), {4, 8, 12},
         "Hole rings must be disjoint and contained by the exterior ring."},
        // The same within a few millionths of the limit (2 s^2 = 1e-10 of the covered area at
        // s = 7.0356246...), where only the extended-precision sums can decide.
        {joined({square(0, 0, 1e6), square(1e5, 1e5, 1e5), square(1.5e5, 1.5e5, 7.03562)}), {4, 8, 12}, ""},
        {joined({square(0, 0, 1e6), square(1e5, 1e5, 1e5), square(1.5e5, 1.5e5, 7.03563)}), {4, 8, 12},
         "Hole rings must be disjoint and contained by the exterior ring."},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.v, c.ends), c.message) << c.v[0][0] << " " << c.v.back()[1];
}

TEST(TriangulateRings, HolesScaleAndOrientation) {
    std::vector<RealVec2> t;
    // A hole touching the exterior at a shared vertex.
    EXPECT_EQ(run(joined({square(0, 0, 4), {{0, 0}, {1, 2}, {2, 1}}}), {4, 7}, &t), "");
    // The hole's cross product is 1 * 1 - 2 * 2 = -3, so it is clockwise with area 1.5.
    double area = 0;
    for (size_t i = 0; i < t.size(); i += 3) area += cross(t[i], t[i + 1], t[i + 2]) / 2;
    EXPECT_NEAR(area, 16 - 1.5, 1e-12);
    // Clockwise exterior, huge coordinates.
    std::vector<RealVec2> big = square(1e150, 1e150, 3e150);
    std::reverse(big.begin(), big.end());
    EXPECT_EQ(run(big, {4}, &t), "");
    ASSERT_EQ(t.size(), 6u);
    // Exact comparison is intended: output points must carry the input coordinates unchanged, even
    // at this magnitude.
    for (const RealVec2& p : t) EXPECT_TRUE(p[0] == 1e150 || p[0] == 4e150);
}

TEST(TriangulateConforming, PolygonWithHole) {
    // The exterior is counter-clockwise and the hole clockwise, matching the signs expected of the
    // boundaries below.
    velt::Polygon polygon({{{0, 0}}, {{10000, 0}}, {{10000, 10000}}, {{0, 10000}}},
                          {{{{3000, 3000}}, {{3000, 7000}}, {{7000, 7000}}, {{7000, 3000}}}});
    velt::Triangulation result;
    velt::triangulate_conforming(result, polygon);
    EXPECT_DOUBLE_EQ(result.scale, 0.001 / double(velt::config.grid));
    ASSERT_EQ(result.boundaries.size(), 2u);
    // Only a lower bound is set, so extra vertices are allowed beyond the eight given, but the
    // exterior's four must come first and in order.
    ASSERT_GE(result.vertices.size(), 8u);
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(result.vertices[k], polygon.vertices[k]);
    int positive = 0, negative = 0;
    // Boundaries hold indices into result.vertices, so each loop is turned back into a ring before
    // its area is taken. Counting signs avoids relying on which loop comes first.
    for (const auto& loop : result.boundaries) {
        velt::Ring ring;
        for (uint64_t i : loop) ring.push_back(result.vertices[i]);
        (velt::exact_polygon_area(ring).sign() > 0 ? positive : negative)++;
    }
    EXPECT_EQ(positive, 1);
    EXPECT_EQ(negative, 1);
    // Triangles counter-clockwise and covering 100e6 - 16e6.
    velt::ExactValue twice{};
    for (const auto& t : result.triangles) {
        const IntVec2 a = result.vertices[t[0]], b = result.vertices[t[1]], c = result.vertices[t[2]];
        const velt::ExactValue v = velt::cross_product_exact(b - a, c - a);
        EXPECT_EQ(v.sign(), 1);
        // Each cross product is twice a triangle's area, so the sum must reach 2 * 84e6 = 168e6.
        // As every term is positive, overlaps would push it above that and gaps would leave it
        // below.
        twice = velt::exact_add(twice, v);
    }
    EXPECT_EQ(twice.to_double(), 2 * (100e6 - 16e6));
}

TEST(TriangulateConforming, ClockwiseAndDegenerate) {
    velt::Polygon clockwise({{{0, 0}}, {{0, 1000}}, {{1000, 1000}}, {{1000, 0}}});
    velt::Triangulation result;
    velt::triangulate_conforming(result, clockwise);
    ASSERT_EQ(result.boundaries.size(), 1u);
    velt::Ring ring;
    for (uint64_t i : result.boundaries[0]) ring.push_back(result.vertices[i]);
    // The input ring was clockwise, so a positive area shows that the boundary was reversed on the
    // way out.
    EXPECT_GT(velt::exact_polygon_area(ring).sign(), 0);
    // The path goes to (1000, 0) and back, enclosing nothing. Since result still holds the
    // previous triangulation, the empty lists show that the call resets its output even when there
    // is nothing to triangulate.
    velt::Polygon line({{{0, 0}}, {{1000, 0}}, {{0, 0}}});
    velt::triangulate_conforming(result, line);
    EXPECT_TRUE(result.vertices.empty());
    EXPECT_TRUE(result.triangles.empty());
    EXPECT_TRUE(result.boundaries.empty());
}

}  // namespace test_polygon_triangulation
