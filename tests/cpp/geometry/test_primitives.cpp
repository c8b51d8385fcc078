#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "core/config.h"
#include "geometry/exact.h"
#include "geometry/primitives.h"

namespace test_primitives {

using namespace velt;

namespace {
constexpr double pi = 3.141592653589793;

struct ConfigGuard {
    Config saved = config;
    ~ConfigGuard() { config = saved; }
};
}  // namespace

TEST(GeometryPrimitives, QuarterTurnsAreExact) {
    EXPECT_EQ(transform_point({100, 200}, 10, 20, false, 90, 1), (IntVec2{-190, 120}));
    EXPECT_EQ(transform_point({100, 200}, 10, 20, false, -90, 1), (IntVec2{210, -80}));
    EXPECT_EQ(transform_point({100, 200}, 0, 0, false, 180, 1), (IntVec2{-100, -200}));
    EXPECT_EQ(transform_point({100, 200}, 0, 0, false, 450, 1), (IntVec2{-200, 100}));
    EXPECT_EQ(transform_point({3, 4}, 0, 0, true, 0, 1), (IntVec2{3, -4}));
    EXPECT_EQ(transform_point({3, 4}, 0, 0, true, 0, 2), (IntVec2{6, -8}));
    // Huge coordinates stay exact on the quarter-turn path.
    int64_t big = 4000000000000000001;
    EXPECT_EQ(transform_point({big, 1}, 0, 0, false, 90, 1), (IntVec2{-1, big}));
}

TEST(GeometryPrimitives, GeneralPathRounds) {
    double angle = 90.0000001;
    double theta = angle / 180 * pi;
    double c = std::cos(theta), s = std::sin(theta);
    IntVec2 expected{std::llround((c * 100000.0 + 0) - s * 200000.0),
                     std::llround((s * 100000.0 + 0) + c * 200000.0)};
    EXPECT_EQ(transform_point({100000, 200000}, 0, 0, false, angle, 1), expected);
    // Halves round away from zero.
    EXPECT_EQ(transform_point({1, 3}, 0, 0, false, 0, 0.5), (IntVec2{1, 2}));
    EXPECT_EQ(transform_point({-1, -3}, 0, 0, false, 0, 0.5), (IntVec2{-1, -2}));
    RealVec2 r = transform_real_point({1, 0}, false, 0.5, 0.5, 90, 1);
    EXPECT_DOUBLE_EQ(r[0], 0.5);
    EXPECT_DOUBLE_EQ(r[1], 1.5);
}

TEST(GeometryPrimitives, EqualModulo) {
    EXPECT_TRUE(equal_modulo(0, 360, 360));
    EXPECT_TRUE(equal_modulo(-90, 270, 360));
    EXPECT_FALSE(equal_modulo(1, 2, 360));
}

TEST(GeometryPrimitives, ArcSegmentsAndPoints) {
    ConfigGuard guard;
    config.tolerance = 500;
    EXPECT_EQ(arc_segment_count(2 * pi, 100000), 31u);
    EXPECT_EQ(arc_segment_count(2 * pi, 250), 1u);
    EXPECT_EQ(arc_segment_count(2 * pi, 0), 1u);
    // The same arc asked again after the tolerance changed is counted anew.
    EXPECT_EQ(arc_segment_count(2 * pi, 100000), 31u);
    config.tolerance = 5;
    EXPECT_EQ(arc_segment_count(2 * pi, 100000), 314u);
    EXPECT_EQ(arc_segment_count(pi, 100000), 157u);
    config.tolerance = 500;
    EXPECT_EQ(arc_segment_count(2 * pi, 100000), 31u);
    auto e = ellipse_points(100000, 50000, 0, false);
    ASSERT_EQ(e.size(), 31u);
    EXPECT_EQ(e[0], (IntVec2{100000, 0}));
    EXPECT_EQ(ellipse_points(100000, 50000, 100, false).size(), 100u);
    EXPECT_LT(ellipse_points(100000, 50000, 0, true)[1][1], 0);
    auto arc = circular_arc_points(1000, 0, 1e-6, 0, 0);
    ASSERT_EQ(arc.size(), 2u);
    EXPECT_EQ(arc[0], (IntVec2{1000, 0}));
    EXPECT_DOUBLE_EQ(ellipse_parametric_angle(pi / 2, 2, 1), pi / 2);
    EXPECT_NEAR(ellipse_parametric_angle(pi / 4, 2, 1), std::atan2(2 * std::sin(pi / 4), std::cos(pi / 4)), 1e-15);
    EXPECT_NEAR(ellipse_parametric_angle(pi / 4 + 2 * pi, 2, 1) - ellipse_parametric_angle(pi / 4, 2, 1), 2 * pi, 1e-12);
    auto earc = elliptical_arc_points(0, 2000, 1000, 0, pi / 2);
    EXPECT_EQ(earc.front(), (IntVec2{2000, 0}));
    EXPECT_EQ(earc.back(), (IntVec2{0, 1000}));
}

TEST(GeometryPrimitives, RectangleRecognition) {
    IntBox box;
    EXPECT_TRUE(is_rectangle({{0, 0}, {0, 5}, {3, 5}, {3, 0}}, box));
    EXPECT_EQ(box, (IntBox{{0, 0}, {3, 5}}));
    IntBox other;
    EXPECT_TRUE(is_rectangle({{3, 5}, {0, 5}, {0, 0}, {3, 0}}, other));
    EXPECT_EQ(other, box);
    EXPECT_FALSE(is_rectangle({{0, 0}, {2, 1}, {4, 0}, {2, -1}}, box));
    EXPECT_FALSE(is_rectangle({{0, 0}, {1, 0}, {3, 0}, {3, 5}, {0, 5}}, box));
}

TEST(GeometryPrimitives, CircleRecognition) {
    ConfigGuard guard;
    config.tolerance = 500;
    config.grid = 100;
    auto ring = ellipse_points(100000, 100000, 0, false);
    for (IntVec2& p : ring) p = p + IntVec2{7, -3};
    int64_t radius = 0;
    IntVec2 center{};
    EXPECT_TRUE(point_moments(ring, radius, center));
    EXPECT_EQ(radius, 100000);
    EXPECT_EQ(center, (IntVec2{7, -3}));
    auto moved = ring;
    moved[5][0] += (moved[5][0] - 7) / 100;  // outward by about 1000 along x
    moved[5][1] += (moved[5][1] + 3) / 100;
    EXPECT_FALSE(point_moments(moved, radius, center));
    EXPECT_FALSE(point_moments({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, radius, center));
    config.tolerance = 0;
    EXPECT_FALSE(point_moments(ring, radius, center));
}

TEST(GeometryPrimitives, CirclesWithTheFewestVerticesForTheirRadiusAreRecognized) {
    // The vertex-count screen before the moments must keep every ring the generator makes.
    ConfigGuard guard;
    config.tolerance = 500;
    config.grid = 100;
    for (int64_t r : {5000, 12345, 100000, 999999, 50000000}) {
        for (IntVec2 shift : {IntVec2{0, 0}, IntVec2{-700000, 3100000}}) {
            auto ring = ellipse_points(r, r, 0, false);
            for (IntVec2& p : ring) p = p + shift;
            int64_t radius = 0;
            IntVec2 center{};
            EXPECT_TRUE(point_moments(ring, radius, center)) << r << " with " << ring.size() << " vertices";
            EXPECT_EQ(center, shift) << r;
        }
    }
}

TEST(GeometryPrimitives, ExactCrossProduct) {
    IntVec2 a{INT64_MIN, INT64_MIN}, b{INT64_MAX, INT64_MIN};
    ExactValue z = cross_product_exact(a, b);
    uint128_t expected = (uint128_t(1) << 127) - (uint128_t(1) << 63);
    EXPECT_EQ(z.magnitude, expected);
    EXPECT_FALSE(z.negative);
    EXPECT_EQ(cross_product_exact({1, 0}, {0, 1}).sign(), 1);
    EXPECT_EQ(cross_product_exact({0, 1}, {1, 0}).sign(), -1);
    EXPECT_EQ(cross_product_exact({2, 2}, {1, 1}).sign(), 0);
}

TEST(GeometryPrimitives, ExactPolygonArea) {
    Ring ccw{{0, 0}, {2, 0}, {0, 2}};
    Ring cw{{0, 0}, {0, 2}, {2, 0}};
    Ring half{{0, 0}, {1, 0}, {0, 1}};
    EXPECT_EQ(exact_polygon_area(ccw), (ExactValue{2, false}));
    EXPECT_EQ(exact_polygon_area(cw), (ExactValue{2, true}));
    EXPECT_EQ(exact_polygon_area(half), (ExactValue{0, false}));
    EXPECT_EQ(exact_polygon_area(Ring{{0, 0}, {5, 5}}), (ExactValue{0, false}));
}

// The area summed term by term in sign and magnitude agrees with the sum kept in plain integers
// while the points stay within 2^31 of the first, on rings that stay near, leave that range
// part way (on either side of its edge) or reach the ends of the coordinate range.
TEST(GeometryPrimitives, ExactPolygonAreaAgreesTermByTerm) {
    auto term_by_term = [](const Ring& ring) {
        ExactValue sum;
        for (size_t i = 2; i < ring.size(); ++i)
            sum = exact_add(sum, cross_product_exact(ring[i - 1] - ring[0], ring[i] - ring[0]));
        return ExactValue{sum.magnitude >> 1, sum.negative && (sum.magnitude >> 1) != 0};
    };
    std::mt19937_64 random(11);
    const int64_t edge = int64_t(1) << 31;
    const int64_t spans[] = {1000, edge - 1, edge, edge + 1, int64_t(1) << 40, INT64_MAX};
    for (int64_t far : spans)
        for (int trial = 0; trial < 200; ++trial) {
            Ring ring;
            size_t n = 3 + random() % 40;
            size_t leave = random() % (n + 1);  // from here on the points may lie far away
            for (size_t k = 0; k < n; ++k) {
                int64_t reach = k < leave ? 1000 : far;
                auto coordinate = [&] {
                    int64_t v = static_cast<int64_t>(random() % (uint64_t(reach) + 1));
                    return random() % 2 ? v : -v;
                };
                ring.push_back({coordinate(), coordinate()});
            }
            if (trial % 4 == 0) ring.back() = {far, -far};  // exactly at the span's end
            ASSERT_EQ(exact_polygon_area(ring), term_by_term(ring)) << far << " " << trial;
        }
}

// The orientation found from the floating sum is the exact area's sign: on rings spread over
// every span up to the whole coordinate range (where the exact sum may wrap), and on rings along
// a long line with unit steps across it, whose doubled area is a few units while each cross
// product is near 2^90 (the floating sum cancels and the exact sum must decide), both ways round.
TEST(GeometryPrimitives, AreaSignAgreesWithTheExactArea) {
    std::mt19937_64 random(29);
    auto check = [](Ring ring, const char* what, int trial) {
        for (int pass = 0; pass < 2; ++pass) {
            ASSERT_EQ(polygon_area_sign(ring), exact_polygon_area(ring).sign()) << what << " " << trial;
            std::reverse(ring.begin(), ring.end());
        }
    };
    const int64_t spans[] = {3, 1000, int64_t(1) << 31, int64_t(1) << 52, int64_t(1) << 62, INT64_MAX};
    for (int64_t far : spans)
        for (int trial = 0; trial < 200; ++trial) {
            Ring ring;
            const size_t n = 3 + random() % 60;
            for (size_t k = 0; k < n; ++k) {
                auto coordinate = [&] {
                    int64_t v = static_cast<int64_t>(random() % (uint64_t(far) + 1));
                    return random() % 2 ? v : -v;
                };
                ring.push_back({coordinate(), coordinate()});
            }
            check(ring, "spread", trial);
        }
    // Consecutive Fibonacci pairs (F(n+1), F(n)) and (F(n), F(n-1)) have the cross product
    // (-1)^n: scaled by k, sheared along the first and walked along in steps, they make rings
    // with a doubled area of a few units from products up to 2^100.
    int small_areas = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        const int n = 20 + trial % 50;
        int64_t f0 = 0, f1 = 1;
        for (int k = 0; k < n; ++k) f1 = std::exchange(f0, f1) + f1;  // f0 = F(n), f1 = F(n+1)
        const int64_t f_1 = f1 - f0;
        const int64_t k = static_cast<int64_t>(random() % 4), shear = static_cast<int64_t>(random() % 3) - 1;
        const IntVec2 a{f1, f0}, c{k * f0 + shear * f1, k * f_1 + shear * f0};
        const IntVec2 origin{static_cast<int64_t>(random() % (uint64_t(1) << 50)) - (int64_t(1) << 49),
                             static_cast<int64_t>(random() % (uint64_t(1) << 50)) - (int64_t(1) << 49)};
        Ring ring{origin};
        const int steps = 1 + static_cast<int>(random() % 3);
        for (int j = 1; j <= steps; ++j) ring.push_back(origin + IntVec2{j * a[0], j * a[1]});
        ring.push_back(origin + c);
        std::rotate(ring.begin(), ring.begin() + static_cast<long>(random() % ring.size()), ring.end());
        small_areas += exact_polygon_area(ring).magnitude < 4;
        check(ring, "thin", trial);
    }
    EXPECT_GT(small_areas, 100);
    EXPECT_EQ(polygon_area_sign(Ring{{0, 0}, {1, 0}, {0, 1}}), 0);  // doubled area 1: the area is zero
    EXPECT_EQ(polygon_area_sign(Ring{{0, 0}, {2, 0}, {0, 1}}), 1);
    EXPECT_EQ(polygon_area_sign(Ring{{0, 0}, {5, 5}}), 0);
}

TEST(GeometryPrimitives, PointInPolygon) {
    Ring square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    struct Case {
        IntVec2 p;
        bool inside;
    } cases[] = {{{5, 5}, true}, {{10, 5}, true}, {{0, 0}, true},  {{11, 5}, false},
                 {{5, 10}, true}, {{5, 0}, true}, {{0, 5}, true},  {{-1, 5}, false},
                 {{5, 11}, false}, {{10, 10}, true}};
    for (const Case& c : cases) EXPECT_EQ(point_in_polygon(c.p, square), c.inside) << c.p[0] << "," << c.p[1];
    Ring twice{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}, {10, 0}, {10, 10}, {0, 10}};
    EXPECT_TRUE(point_in_polygon(IntVec2{5, 5}, twice));
    EXPECT_FALSE(point_in_polygon(IntVec2{5, 5}, Ring{}));
    Ring triangle{{0, 0}, {10, 0}, {0, 10}};
    EXPECT_TRUE(point_in_polygon(IntVec2{5, 5}, triangle));   // on the slanted edge
    EXPECT_FALSE(point_in_polygon(IntVec2{6, 5}, triangle));
}

TEST(GeometryPrimitives, GridRoundingTables) {
    struct Row {
        int64_t grid, value, expected;
    } rows[] = {{100, 50, 100},  {100, 49, 0},   {100, -50, 0},  {100, -51, -100}, {100, 150, 200},
                {100, -150, -100}, {100, 0, 0},  {100, -49, 0},  {5, -3, 0},       {5, -4, -5},
                {5, 3, 5},       {5, 2, 0},      {5, -8, -5},    {5, -2, 0},       {5, 7, 5},
                {5, 8, 10}};
    for (const Row& r : rows) EXPECT_EQ(snap_coordinate(r.value, r.grid), r.expected) << r.grid << " " << r.value;
    // Extreme values stay representable.
    EXPECT_EQ(snap_coordinate(INT64_MAX, 100) % 100, 0);
    EXPECT_EQ(snap_coordinate(INT64_MIN, 100) % 100, 0);
}

TEST(GeometryPrimitives, InlineRoundingAgreesWithTheLibrary) {
    // Halves, the doubles next to them, the last fractional doubles below 2^52 and the whole
    // numbers beyond, where the library's rounding is the reference.
    std::vector<double> values{0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994,
                               -0.49999999999999994, 4503599627370495.5, -4503599627370495.5,
                               4503599627370496.0, 9007199254740993.0, 9.2233720368547748e18,
                               -9.2233720368547758e18 + 2048.0};
    for (double half = 0.5; half < 1e17; half = half * 3 + 0.5)
        values.insert(values.end(), {half, -half, std::nextafter(half, 0.0), std::nextafter(half, 1e300),
                                     -std::nextafter(half, 0.0), -std::nextafter(half, 1e300)});
    std::mt19937_64 random(11);
    for (int i = 0; i < 20000; ++i) {
        double magnitude = std::ldexp(double(random() >> 11), int(random() % 62) - 53);
        values.push_back(random() % 2 ? magnitude : -magnitude);
        // Database coordinates of user values with few decimals, as points are read.
        values.push_back(double(int64_t(random() % 2000001) - 1000000) * 0.001 * 100000.0);
    }
    for (double value : values) ASSERT_EQ(nearest_int64(value), std::llround(value)) << value;
    // Beyond the range, and NaN, the saturating form answers without the library.
    EXPECT_EQ(round_to_int64(9.2233720368547758e18), INT64_MAX);
    EXPECT_EQ(round_to_int64(-1e300), INT64_MIN);
    EXPECT_EQ(round_to_int64(std::nan("")), 0);
}

TEST(GeometryPrimitives, RepeatedPoints) {
    Ring ring{{0, 0}, {0, 0}, {1000, 0}, {1000, 0}, {0, 0}};
    remove_repeated_points(ring);
    EXPECT_EQ(ring, (Ring{{0, 0}, {1000, 0}}));
    Ring single{{1, 1}};
    remove_repeated_points(single);
    EXPECT_EQ(single.size(), 1u);
    // Rings without a repeat, with the first repeat only late (the points after it move up), with
    // repeats at both ends and with the last point back on the first.
    const IntVec2 a{0, 0}, b{5, 0}, c{5, 5}, d{0, 5};
    const std::pair<Ring, Ring> cases[] = {
        {{}, {}},
        {{a, a, a, a}, {a}},
        {{a, b, c, d}, {a, b, c, d}},
        {{a, b, c, c, d}, {a, b, c, d}},
        {{a, b, c, c, c, d, d}, {a, b, c, d}},
        {{a, b, c, a}, {a, b, c}},
        {{a, a, b, c, a, a}, {a, b, c}},
        {{a, b, b, a, a}, {a, b}},
        {{b, a, b}, {b, a}},
    };
    for (const auto& [input, expected] : cases) {
        Ring ring = input;
        remove_repeated_points(ring);
        EXPECT_EQ(ring, expected) << input.size();
    }
}

TEST(Primitives, PathSnappingIsSymmetricForOddSteps) {
    // Paths snap to the nearest multiple with ties toward +infinity, whatever the step's parity.
    const struct {
        int64_t step, value, snapped;
    } cases[] = {{100, 150, 200}, {100, -150, -100}, {50, 74, 50}, {50, 75, 100}, {5, -3, -5},
                 {5, -8, -10}, {5, 3, 5}, {5, 2, 0}, {3, -2, -3}, {3, 1, 0}, {5, -2, 0}};
    for (const auto& c : cases) EXPECT_EQ(velt::snap_to_step(c.value, c.step), c.snapped) << c.step << " " << c.value;
}

TEST(Primitives, SnappingAgreesWithTheWideFormulasOverTheWholeRange) {
    // The roundings written in 128-bit arithmetic, which hold for every int64 value and grid.
    auto wide_coordinate = [](int64_t value, int64_t grid) {
        __int128 g = grid, h = grid >> 1, v = value;
        __int128 snapped = v > 0 ? g * ((v + h) / g) : g * ((v - h + 1) / g);
        if (snapped > INT64_MAX) snapped -= g;
        if (snapped < INT64_MIN) snapped += g;
        return static_cast<int64_t>(snapped);
    };
    auto wide_step = [](int64_t value, int64_t step) {
        __int128 twice = 2 * static_cast<__int128>(value) + step, period = 2 * static_cast<__int128>(step);
        __int128 q = twice / period;
        if (twice % period != 0 && twice < 0) --q;
        __int128 snapped = q * step;
        if (snapped > INT64_MAX) snapped -= step;
        if (snapped < INT64_MIN) snapped += step;
        return static_cast<int64_t>(snapped);
    };
    std::mt19937_64 random(7);
    const int64_t edge = int64_t(1) << 61;
    std::vector<int64_t> values{0, 1, -1, INT64_MAX, INT64_MIN, edge, -edge, edge - 1, 1 - edge, edge + 1, -edge - 1};
    std::vector<int64_t> grids{1, 2, 3, 4, 5, 100, 101, 1000, 99999, edge - 1, edge, INT64_MAX};
    // Both sides of the limit below which the quotients are estimated in double arithmetic.
    const int64_t exact = int64_t(1) << 51;
    for (int64_t near : {exact - 2, exact - 1, exact, exact + 1}) {
        values.insert(values.end(), {near, -near, near / 2, -near / 2});
        grids.push_back(near);
    }
    grids.insert(grids.end(), {(exact >> 1) - 1, exact >> 1, (int64_t(1) << 52) + 1});
    for (int i = 0; i < 20000; ++i) {
        int shift = int(random() % 63);
        int64_t magnitude = int64_t(random() >> (1 + shift));
        values.push_back(random() % 2 ? magnitude : -magnitude);
        // Values next to multiples and halfway points of the usual grids.
        values.push_back(int64_t(random() % 2000001) * 50 - 50000000 + int64_t(random() % 3) - 1);
        // Large values next to multiples and halfway points, where the double quotient rounds.
        int64_t large = int64_t(random() >> 14) - (int64_t(1) << 49);
        values.push_back(large / 100 * 100 + int64_t(random() % 101) - 50);
    }
    for (int64_t grid : grids) {
        // The snappers of one step and of one grid estimate the quotient with a reciprocal below 2^51.
        const StepSnapper snap(grid);
        const GridSnapper snap_grid(grid);
        for (int64_t value : values) {
            ASSERT_EQ(snap_coordinate(value, grid), wide_coordinate(value, grid)) << grid << " " << value;
            ASSERT_EQ(snap_to_step(value, grid), wide_step(value, grid)) << grid << " " << value;
            ASSERT_EQ(snap(value), wide_step(value, grid)) << grid << " " << value;
            ASSERT_EQ(snap_grid(value), wide_coordinate(value, grid)) << grid << " " << value;
        }
    }
    // Without a step or a grid, values stay as they are.
    for (int64_t step : {int64_t(0), int64_t(-5), INT64_MIN})
        for (int64_t value : {int64_t(0), int64_t(-7), INT64_MAX, INT64_MIN}) {
            EXPECT_EQ(StepSnapper(step)(value), value);
            EXPECT_EQ(GridSnapper(step)(value), value);
        }
}

// The transform in place gives exactly the checked transform followed by the grid rounding, and
// declines (leaving the points as they are) only where its bound cannot vouch for the range:
// quarter and general turns, reflections, magnifications, coarse grids, and points near the ends of
// the range.
TEST(Primitives, TransformInPlaceMatchesTheCheckedTransform) {
    std::mt19937_64 random(11);
    std::uniform_int_distribution<int64_t> small(-1000000, 1000000);
    const int64_t far = int64_t(1) << 61;
    const double rotations[] = {0.0, 90.0, -270.0, 180.0, 10.0, 33.3, -1e-9};
    const double magnifications[] = {1.0, 2.0, 0.5, -1.0, 3.7};
    for (int round = 0; round < 200; ++round) {
        std::vector<IntVec2> points;
        for (int i = 0; i < 6; ++i) points.push_back({small(random), small(random)});
        if (round % 10 == 0) points.push_back({far, -far});
        if (round % 25 == 0) points.push_back({INT64_MAX, INT64_MIN});
        const int64_t tx = round % 7 == 0 ? far : small(random), ty = small(random);
        const bool reflect = round % 2 == 1;
        const double rotation = rotations[round % 7], magnification = magnifications[round % 5];
        const int64_t grid = round % 3 == 0 ? 1 : (round % 3 == 1 ? 5 : 0);
        std::vector<IntVec2> checked;
        const bool fits = transform_points_checked(points, tx, ty, reflect, rotation, magnification, checked);
        if (fits && grid > 0)
            for (IntVec2& p : checked) p = {snap_coordinate(p[0], grid), snap_coordinate(p[1], grid)};
        std::vector<IntVec2> moved = points;
        if (transform_points_in_place(moved, tx, ty, reflect, rotation, magnification, grid)) {
            ASSERT_TRUE(fits) << round;
            EXPECT_EQ(moved, checked) << round;
        } else {
            EXPECT_EQ(moved, points) << round;
            // Points well inside the range are always transformed in place.
            EXPECT_TRUE(round % 10 == 0 || round % 25 == 0 || round % 7 == 0) << round;
        }
    }
}

}  // namespace test_primitives
