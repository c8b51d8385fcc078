#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "base/text_format.h"
#include "core/config.h"
#include "core/expression.h"
#include "geometry/path_sampling.h"
#include "geometry/path_section.h"
#include "geometry/path_section_curves.h"
#include "geometry/point_text.h"

namespace test_path_sampling {

using namespace velt;
using Rational = boost::multiprecision::cpp_rational;

namespace {

constexpr double pi = 3.141592653589793;

struct ConfigGuard {
    Config saved = config;
    ConfigGuard(int64_t grid = 100, int64_t tolerance = 500) {
        config.grid = grid;
        config.tolerance = tolerance;
    }
    ~ConfigGuard() { config = saved; }
};

std::shared_ptr<PathInterpolator> constant(int64_t v) { return std::make_shared<ConstantPathInterpolator>(v); }

struct Sampled {
    std::vector<IntVec2> points;
    SectionSamples samples;
    ErrorHandler error;
};

Sampled sample(PathSection& section, double wf, double of, bool first = false, bool last = false, double t0 = 0,
               double t1 = -1) {
    Sampled s;
    section.sample(s.points, first, last, s.samples, s.error, t0, t1 < 0 ? section.size : t1, wf, of);
    return s;
}

IntVec2 on_grid(PathSection& section, double t, double wf, double of = 0) {
    IntVec2 p{};
    RealVec2 g{};
    double w, o;
    ErrorHandler error;
    section.evaluate_on_grid(p, g, w, o, nullptr, error, t, wf, of);
    return p;
}

double line_distance(const RealVec2& m, const IntVec2& p, const IntVec2& q) {
    double qx = double(q[0] - p[0]), qy = double(q[1] - p[1]);
    double c = (m[0] - double(p[0])) * qy - (m[1] - double(p[1])) * qx;
    return std::fabs(c) / std::hypot(qx, qy);
}

// Every chord of a sampled lateral line, with the true curve's points at its middle and third
// parameters (and at a few more) within the tolerance plus the rounding to the grid.
void expect_chords_within_tolerance(const Sampled& s, PathSection& section, double wf,
                                    const std::function<RealVec2(double)>& truth) {
    ASSERT_EQ(s.error.level, 0) << s.error.message;
    std::vector<IntVec2> points = s.points;
    std::vector<double> parameters = s.samples.parameters;
    if (wf != 0) {
        points.push_back(on_grid(section, section.size, wf));
        parameters.push_back(section.size);
    } else if (parameters.size() == points.size() + 1) {
        // The end sample is recorded but not appended (it is skipped when it repeats the last point).
        points.push_back(on_grid(section, parameters.back(), 0));
    }
    ASSERT_EQ(points.size(), parameters.size());
    ASSERT_GE(points.size(), 2u);
    double tau = double(config.tolerance);
    double slack = double(wf != 0 ? config.grid.load() : config.grid / 2);
    for (size_t i = 0; i + 1 < points.size(); ++i) {
        double a = parameters[i], b = parameters[i + 1];
        ASSERT_LT(a, b);
        for (double f : {0.5, 1.0 / 3.0}) {
            RealVec2 m = truth(a + (b - a) * f);
            EXPECT_LE(line_distance(m, points[i], points[i + 1]), tau + slack)
                << "chord " << i << " from " << a << " to " << b;
        }
        // The rest of the chord stays close as well (the chord height peaks near the middle).
        for (double f : {0.25, 0.75}) {
            RealVec2 m = truth(a + (b - a) * f);
            EXPECT_LE(line_distance(m, points[i], points[i + 1]), tau + slack);
        }
    }
}

// Fresnel integrals by composite Simpson quadrature, independent of the library's series.
RealVec2 clothoid(double s) {
    const int n = 4000;
    double h = s / n, cx = 0, sy = 0;
    for (int i = 0; i <= n; ++i) {
        double u = i * h;
        double w = (i == 0 || i == n) ? 1 : (i % 2 ? 4 : 2);
        cx += w * std::cos(pi * u * u / 2);
        sy += w * std::sin(pi * u * u / 2);
    }
    return {cx * h / 3, sy * h / 3};
}

RealVec2 bezier_exact(const std::vector<IntVec2>& controls, double t) {
    Rational r(t), s = 1 - r;
    std::vector<Rational> x, y;
    for (const IntVec2& c : controls) {
        x.emplace_back(c[0]);
        y.emplace_back(c[1]);
    }
    for (size_t n = controls.size() - 1; n > 0; --n)
        for (size_t i = 0; i < n; ++i) {
            x[i] = s * x[i] + r * x[i + 1];
            y[i] = s * y[i] + r * y[i + 1];
        }
    return {static_cast<double>(x[0]), static_cast<double>(y[0])};
}

Expression one_parameter(const std::vector<std::pair<const char*, const char*>>& entries) {
    Expression e({"u"});
    for (auto& [name, text] : entries) e.append_entry(name, text, 0);
    ErrorHandler error;
    e.compile(error);
    return e;
}

}  // namespace

TEST(PathSampling, HelperFunctions) {
    EXPECT_DOUBLE_EQ(squared_line_distance({0, 5}, {0, 0}, {10, 0}), 25);
    EXPECT_DOUBLE_EQ(squared_line_distance({3, -4}, {0, 0}, {0, 10}), 9);
    EXPECT_TRUE(std::isnan(squared_line_distance({1, 1}, {2, 2}, {2, 2})));
    EXPECT_EQ(scaled_direction({3, 4}, 10), (IntVec2{6, 8}));
    EXPECT_EQ(scaled_direction({1e-17, 0}, 10), (IntVec2{0, 0}));
    EXPECT_EQ(scaled_direction({-1, 1}, 707.1067811865476), (IntVec2{-500, 500}));
}

TEST(PathSampling, GridSnapOfEvaluations) {
    ConfigGuard guard;
    struct Case {
        double x;
        double wf;
        int64_t expected;
    };
    std::vector<Case> cases = {
        {149.6, 0.5, 200}, {-149.6, 0.5, -100}, {74, 0, 50}, {75, 0, 100}, {-75, 0, -50}, {-76, 0, -100},
    };
    for (const Case& c : cases) {
        // A horizontal segment of width 0: the lateral point is the spine point itself.
        SegmentPathSection s({{0, 0}, {c.x < 0 ? -1000000 : 1000000, 0}}, -1, false, 0, 100, constant(0),
                             constant(0));
        EXPECT_EQ(on_grid(s, std::fabs(c.x) / 1000000, c.wf)[0], c.expected) << c.x << " wf " << c.wf;
    }
}

TEST(PathSampling, StraightSegments) {
    ConfigGuard guard;
    SegmentPathSection s({{0, 0}, {1000, 0}, {1000, 1000}}, -1, false, 0, 100, constant(200), constant(0));
    Sampled spine = sample(s, 0, 0, true, true);
    EXPECT_EQ(spine.points, (std::vector<IntVec2>{{0, 0}, {1000, 0}}));
    EXPECT_EQ(spine.samples.parameters, (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(spine.samples.lengths, (std::vector<double>{0, 1000, 1000}));
    // Edge lines that meet within the tolerance at the vertex are joined there.
    Sampled near = sample(s, 0.5, 1);
    EXPECT_EQ(near.points, (std::vector<IntVec2>{{0, 100}, {900, 0}}));
    // The inner side of a wider turn is cut where its two lines meet; edges record no end sample.
    SegmentPathSection w({{0, 0}, {10000, 0}, {10000, 10000}}, -1, false, 0, 100, constant(2000), constant(0));
    Sampled left = sample(w, 0.5, 1);
    EXPECT_EQ(left.points, (std::vector<IntVec2>{{0, 1000}, {9000, 1000}}));
    EXPECT_EQ(left.samples.parameters.size(), 2u);
    EXPECT_DOUBLE_EQ(left.samples.parameters[1], 1.1);
    // A range inside one piece.
    Sampled part = sample(s, 0, 0, false, false, 0.25, 0.75);
    EXPECT_EQ(part.points, (std::vector<IntVec2>{{250, 0}}));
    EXPECT_EQ(part.samples.parameters, (std::vector<double>{0.25, 0.75}));
}

TEST(PathSampling, JoinKindsAtRightAngle) {
    ConfigGuard guard;
    // Left turn: the right edge is the outer side.
    std::vector<IntVec2> vertices{{0, 0}, {1000000, 0}, {1000000, 1000000}};
    struct Case {
        double limit;
        bool round;
        std::vector<IntVec2> expected;  // empty: round join checked below
    };
    std::vector<Case> cases = {
        {-1, false, {{0, -100000}, {1100000, -100000}}},
        {2, false, {{0, -100000}, {1100000, -100000}}},
        {0.5, false, {{0, -100000}, {1000000, -100000}, {1100000, 0}}},
        {0.2, false, {{0, -100000}, {940000, -100000}, {1100000, 60000}}},
        {-1, true, {}},
    };
    for (const Case& c : cases) {
        SegmentPathSection s(vertices, c.limit, c.round, 0, 100, constant(200000), constant(0));
        Sampled right = sample(s, -0.5, 1);
        ASSERT_EQ(right.error.level, 0);
        if (!c.expected.empty()) {
            EXPECT_EQ(right.points, c.expected) << c.limit;
            continue;
        }
        ASSERT_GT(right.points.size(), 3u);
        EXPECT_EQ(right.points.front(), (IntVec2{0, -100000}));
        EXPECT_EQ(right.points[1], (IntVec2{1000000, -100000}));
        EXPECT_EQ(right.points.back(), (IntVec2{1100000, 0}));
        for (size_t i = 1; i + 1 < right.points.size(); ++i) {
            double r = std::hypot(double(right.points[i][0] - 1000000), double(right.points[i][1]));
            EXPECT_NEAR(r, 100000, 100);
            EXPECT_GT(right.points[i][0], right.points[i - 1][0]);  // counter-clockwise about the vertex
        }
        // The inner side is never rounded or bevelled.
        EXPECT_EQ(sample(s, 0.5, 1).points, (std::vector<IntVec2>{{0, 100000}, {900000, 100000}}));
    }
}

TEST(PathSampling, ArcChordsWithinTolerance) {
    struct Case {
        int64_t grid, tolerance, radius, width;
        double initial, final, wf;
    };
    std::vector<Case> cases = {
        {100, 500, 1000000, 0, 0, 90, 0},       {100, 500, 1000000, 100000, 0, 90, 0.5},
        {100, 500, 1000000, 100000, 0, 90, -0.5}, {100, 100, 2000000, 0, 30, -200, 0},
        {4, 10, 100000, 0, 0, 180, 0},          {100, 500, 50000, 20000, 0, 300, 0.5},
    };
    for (const Case& c : cases) {
        ConfigGuard guard(c.grid, c.tolerance);
        ArcPathSection arc(RealVec2{0, 0}, RealVec2{double(c.radius), double(c.radius)}, RealVec2{0, 0}, c.initial,
                           c.final, 0, 0, 10000, constant(c.width), constant(0));
        double sign = c.final > c.initial ? 1 : -1;
        double r = c.radius - sign * c.wf * c.width;
        auto truth = [&](double t) {
            double a = ((1 - t) * c.initial + t * c.final) * pi / 180;
            return RealVec2{r * std::cos(a), r * std::sin(a)};
        };
        Sampled s = sample(arc, c.wf, 0);
        SCOPED_TRACE(testing::Message() << "radius " << c.radius << " wf " << c.wf << " tolerance " << c.tolerance);
        expect_chords_within_tolerance(s, arc, c.wf, truth);
    }
}

TEST(PathSampling, EulerChordsWithinTolerance) {
    ConfigGuard guard;
    ErrorHandler error;
    const int64_t R = 1000000;
    EulerPathSection bend(RealVec2{0, 0}, RealVec2{0, 0}, R, -90, 0, 1.0, 0, 10000, constant(0), constant(0), error);
    ASSERT_EQ(error.level, 0);
    // First half: the clothoid itself; second half: its mirror image across x + y = R, the
    // symmetry axis of a 90-degree bend that ends where the circular bend ends.
    double L = bend.total_length, k = bend.scale_factor;
    std::function<RealVec2(double)> truth = [&](double t) -> RealVec2 {
        if (t <= 0.5) {
            RealVec2 q = clothoid(t * L);
            return {k * q[0], k * q[1]};
        }
        RealVec2 p = truth(1 - t);
        return {R - p[1], R - p[0]};
    };
    RealVec2 end = truth(1);
    EXPECT_NEAR(end[0], R, 1e-3);
    EXPECT_NEAR(end[1], R, 1e-3);
    Sampled s = sample(bend, 0, 0);
    expect_chords_within_tolerance(s, bend, 0, truth);
    EXPECT_GT(s.points.size(), 4u);
}

TEST(PathSampling, BezierChordsWithinTolerance) {
    ConfigGuard guard;
    std::vector<std::vector<IntVec2>> curves = {
        {{0, 0}, {3000000, 0}, {0, 3000000}, {3000000, 3000000}},
        {{0, 0}, {1000000, 0}, {1000000, 1000000}},
        {{0, 0}, {500000, 2000000}, {1500000, -2000000}, {2500000, 2000000}, {3000000, 0}},
    };
    for (const auto& controls : curves) {
        BezierPathSection b(controls, 0, 10000, constant(0), constant(0));
        Sampled s = sample(b, 0, 0);
        expect_chords_within_tolerance(s, b, 0, [&](double t) { return bezier_exact(controls, t); });
    }
}

TEST(PathSampling, ParametricChordsWithinTolerance) {
    ConfigGuard guard;
    // A circle of radius 10 user units, in user units.
    ParametricPathSection p(one_parameter({{"x", "10*cos(pi*u)"}, {"y", "10*sin(pi*u)"}, {"dx", "-10*pi*sin(pi*u)"},
                                           {"dy", "10*pi*cos(pi*u)"}}),
                            RealVec2{0, 0}, 0, 1, false, 0, 10000, constant(0), constant(0));
    Sampled s = sample(p, 0, 0);
    expect_chords_within_tolerance(s, p, 0, [](double t) {
        return RealVec2{1000000 * std::cos(pi * t), 1000000 * std::sin(pi * t)};
    });
}

TEST(PathSampling, SmallArcsSample) {
    ConfigGuard guard;
    // A turn of 1 degree at radius 10 user units has an arc segment count of 0, so its minimum
    // evaluation count is 0 as well: that must not bound the step.
    for (double sweep : {1.0, 0.1, -1.0}) {
        ArcPathSection arc(IntVec2{0, 0}, 1000000, 1000000, -90, -90 + sweep, 0, 0, 10000, constant(50000),
                           constant(0));
        EXPECT_EQ(arc.min_evals, 0u);
        for (double wf : {0.0, 0.5, -0.5}) {
            // A wide path may warn that the grid cannot resolve its end directions.
            Sampled s = sample(arc, wf, 1, true, true);
            EXPECT_LT(s.error.level, 2) << s.error.message;
            EXPECT_GE(s.points.size(), 1u);
        }
        ArcPathSection thin(IntVec2{0, 0}, 1000000, 1000000, -90, -90 + sweep, 0, 0, 10000, constant(0), constant(0));
        Sampled s = sample(thin, 0, 0, true, true);
        EXPECT_EQ(s.error.level, 0) << s.error.message;
        EXPECT_EQ(s.points, (std::vector<IntVec2>{{0, 0}}));
        EXPECT_EQ(s.samples.parameters, (std::vector<double>{0, 1}));
    }
}

TEST(PathSampling, MinEvalsBoundsTheStep) {
    ConfigGuard guard;
    // 90 degrees at radius 1000: one chord is within the tolerance, so only min_evals splits it.
    struct Case {
        uint32_t requested;
        std::vector<double> parameters;
    };
    std::vector<Case> cases = {{0, {0, 1}}, {1, {0, 1}}, {2, {0, 1}}, {3, {0, 0.5, 1}}, {5, {0, 0.25, 0.5, 0.75, 1}}};
    for (const Case& c : cases) {
        ArcPathSection arc(IntVec2{0, 0}, 1000, 1000, -90, 0, 0, c.requested, 10000, constant(0), constant(0));
        EXPECT_EQ(arc.min_evals, std::max<uint32_t>(c.requested, 1));
        Sampled s = sample(arc, 0, 0);
        EXPECT_EQ(s.samples.parameters, c.parameters) << c.requested;
    }
}

TEST(PathSampling, MaximalEvaluationsError) {
    ConfigGuard guard;
    BezierPathSection b({{1250000, 300000}, {9000000, 300000}, {1250000, 9000000}}, 0, 0, constant(0), constant(0));
    Sampled s = sample(b, 0, 0);
    EXPECT_EQ(s.error.level, 2);
    EXPECT_EQ(s.error.message,
              "Maximal number of path evaluations performed around (12.5, 3) before reaching desired tolerance.");
    b.max_evals = 3;
    Sampled three = sample(b, 0, 0);
    EXPECT_EQ(three.error.level, 2);
    EXPECT_EQ(three.samples.parameters.size(), 3u);
    EXPECT_EQ(three.points.size(), 3u);  // what was sampled stays
}

TEST(PathSampling, CollapsedFirstChordFollowsStartGradient) {
    ConfigGuard guard;
    // Steps of about 8 database units: the first chord ends on the start's grid point.
    ArcPathSection arc(IntVec2{0, 0}, 1000000, 1000000, -90, 0, 0, 200001, 100000, constant(0), constant(0));
    Sampled s = sample(arc, 0, 0, true, false, 0, 0.002);
    ASSERT_EQ(s.error.level, 0) << s.error.message;
    ASSERT_GE(s.points.size(), 2u);
    EXPECT_EQ(s.points[0], (IntVec2{0, 0}));
    EXPECT_EQ(s.points[1], (IntVec2{707, 0}));
    EXPECT_GT(s.samples.parameters[1], 0);
    // Without the first-section flag nothing is moved.
    Sampled plain = sample(arc, 0, 0, false, false, 0, 0.002);
    EXPECT_NE(plain.points[1], (IntVec2{707, 0}));
}

TEST(PathSampling, StartAndEndDirections) {
    ConfigGuard guard;
    auto direction_error = [](const IntVec2& from, const IntVec2& to, const RealVec2& gradient, double lever) {
        IntVec2 a = scaled_direction({double(to[0] - from[0]), double(to[1] - from[1])}, lever);
        IntVec2 b = scaled_direction(gradient, lever);
        return std::llround(std::hypot(double(a[0] - b[0]), double(a[1] - b[1])));
    };
    for (int64_t width : {int64_t(0), int64_t(100000)}) {
        ArcPathSection arc(IntVec2{0, 0}, 1000000, 1000000, -90, 0, 0, 0, 10000, constant(width), constant(0));
        Sampled plain = sample(arc, 0, 0, false, false);
        Sampled checked = sample(arc, 0, 0, true, true);
        ASSERT_EQ(checked.error.level, 0);
        if (width == 0) {
            // No lever, no correction.
            EXPECT_EQ(checked.points, plain.points);
            continue;
        }
        EXPECT_GT(checked.points.size(), plain.points.size());
        EXPECT_LT(direction_error(checked.points[0], checked.points[1], {1, 0}, double(width)), 100);
        IntVec2 end = on_grid(arc, 1, 0);
        EXPECT_LT(direction_error(checked.points.back(), end, {0, 1}, double(width)), 100);
        EXPECT_EQ(checked.samples.parameters.size(), checked.points.size() + 1);
    }
}

TEST(PathSampling, EndSampleSkippedOnRepeatedPoint) {
    ConfigGuard guard;
    ArcPathSection arc(IntVec2{0, 0}, 1000000, 1000000, -90, 0, 0, 0, 10000, constant(0), constant(0));
    // The whole range lies within one grid point.
    Sampled s = sample(arc, 0, 0, false, false, 0, 1e-6);
    EXPECT_EQ(s.points, (std::vector<IntVec2>{{0, 0}}));
    EXPECT_EQ(s.samples.parameters, (std::vector<double>{0}));
}

TEST(PathSampling, SectionJoins) {
    ConfigGuard guard;
    // Arcs that continue one another meet at once.
    ArcPathSection a(IntVec2{0, 0}, 1000000, 1000000, -90, 0, 0, 0, 10000, constant(100000), constant(0));
    IntVec2 end = on_grid(a, 1, 0);
    ArcPathSection b(end, 1000000, 1000000, 180, 90, 0, 0, 10000, constant(100000), constant(0));
    // The point of the second section where they meet comes back as its evaluation gives it.
    for (double wf : {0.0, 0.5, -0.5}) {
        double p = 1, q = 0;
        IntVec2 met{};
        ErrorHandler error;
        EXPECT_TRUE(section_join_parameters(a, p, b, q, met, error, wf, 1));
        EXPECT_EQ(p, 1);
        EXPECT_EQ(q, 0);
        EXPECT_EQ(met, on_grid(b, 0, wf, 1));
    }
    // Straight sections at a right angle: cut on the inner side, extended on the outer side.
    SegmentPathSection first({{0, 0}, {1000000, 0}}, -1, false, 0, 100, constant(200000), constant(0));
    SegmentPathSection second({{1000000, 0}, {1000000, 1000000}}, -1, false, 0, 100, constant(200000), constant(0));
    struct Case {
        double wf, p, q;
    };
    for (Case c : std::vector<Case>{{0.5, 0.9, 0.1}, {-0.5, 1.1, -0.1}}) {
        double p = 1, q = 0;
        IntVec2 met{};
        ErrorHandler error;
        ASSERT_TRUE(section_join_parameters(first, p, second, q, met, error, c.wf, 1));
        EXPECT_NEAR(p, c.p, 1e-3);
        EXPECT_NEAR(q, c.q, 1e-3);
        EXPECT_EQ(met, on_grid(second, q, c.wf, 1));
    }
    // Parallel sections never meet.
    SegmentPathSection parallel({{1000000, 1000000}, {2000000, 1000000}}, -1, false, 0, 10, constant(0), constant(0));
    SegmentPathSection shortline({{0, 0}, {1000000, 0}}, -1, false, 0, 10, constant(0), constant(0));
    double p = 1, q = 0;
    IntVec2 met{};
    ErrorHandler error;
    EXPECT_FALSE(section_join_parameters(shortline, p, parallel, q, met, error, 0, 0));
    EXPECT_EQ(error.message, "Unable to find intersection between path sections around (10, 0) and (10, 10).");
}

// A walk given its start (as the join search evaluated it) keeps the points it makes on its own;
// a segment's later pieces start from their own joins, not from that point.
TEST(PathSampling, WalkStartsFromTheGivenPoint) {
    ConfigGuard guard;
    ArcPathSection arc(IntVec2{0, 0}, 1000000, 1000000, -90, 0, 0, 0, 10000, constant(100000), constant(20000));
    SegmentPathSection tapered({{0, 0}, {1000000, 0}, {1500000, 700000}, {1500000, 1500000}}, -1, false, 0, 10000,
                               std::make_shared<LinearPathInterpolator>(100000, 300000), constant(0));
    for (PathSection* section : {static_cast<PathSection*>(&arc), static_cast<PathSection*>(&tapered)}) {
        for (double wf : {0.5, -0.5, 0.0}) {
            const double t0 = 0.3;
            Sampled plain = sample(*section, wf, 1, false, false, t0);
            Sampled given;
            given.samples.start_known = true;
            given.samples.start_point = on_grid(*section, t0, wf, 1);
            section->sample(given.points, false, false, given.samples, given.error, t0, section->size, wf, 1);
            EXPECT_EQ(given.points, plain.points);
            EXPECT_EQ(given.samples.parameters, plain.samples.parameters);
            Sampled moved;
            moved.samples.start_known = true;
            const IntVec2 shifted = given.samples.start_point + IntVec2{300, -200};
            moved.samples.start_point = shifted;
            section->sample(moved.points, false, false, moved.samples, moved.error, t0, section->size, wf, 1);
            ASSERT_FALSE(moved.points.empty());
            EXPECT_EQ(moved.points.front(), shifted);
            EXPECT_EQ(std::count(moved.points.begin(), moved.points.end(), shifted), 1);
            EXPECT_EQ(moved.points.back(), plain.points.back());
        }
    }
}

TEST(PathSampling, SectionJoinSearchStopsWhenItCannotMove) {
    ConfigGuard guard;
    // Parallel lines give no Newton step; with the largest evaluation budget the search still
    // ends at once instead of evaluating the same points billions of times.
    SegmentPathSection parallel({{1000000, 1000000}, {2000000, 1000000}}, -1, false, 0, UINT32_MAX, constant(0),
                                constant(0));
    SegmentPathSection shortline({{0, 0}, {1000000, 0}}, -1, false, 0, UINT32_MAX, constant(0), constant(0));
    double p = 1, q = 0;
    IntVec2 met{};
    ErrorHandler error;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(section_join_parameters(shortline, p, parallel, q, met, error, 0, 0));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
    EXPECT_EQ(error.message, "Unable to find intersection between path sections around (10, 0) and (10, 10).");
    EXPECT_EQ(p, 1);
    EXPECT_EQ(q, 0);
}

TEST(PathSampling, SegmentJoinSearchFailure) {
    ConfigGuard guard;
    // Reversing on itself with a taper: the two left edges are parallel and apart.
    SegmentPathSection s({{0, 0}, {1000000, 0}, {0, 0}}, -1, false, 0, 20,
                         std::make_shared<LinearPathInterpolator>(100000, 200000), constant(0));
    Sampled left = sample(s, 0.5, 0);
    EXPECT_EQ(left.error.level, 2);
    EXPECT_EQ(left.error.message,
              "Unable to find intersection between segments around (10, 0.75) and (10, -0.75).");
}

TEST(PathSampling, TaperedSegmentEdgesFollowTheirProfile) {
    ConfigGuard guard;
    SegmentPathSection s({{0, 0}, {2000000, 0}}, -1, false, 0, 10000,
                         std::make_shared<SmoothPathInterpolator>(100000, 500000), constant(0));
    Sampled left = sample(s, 0.5, 0);
    expect_chords_within_tolerance(left, s, 0.5, [](double t) {
        double w = 100000 + 400000 * (3 - 2 * t) * t * t;
        return RealVec2{2000000 * t, w / 2};
    });
}

TEST(PathSampling, ProfileErrorsStopSampling) {
    ConfigGuard guard;
    Expression two({"u", "v"});
    two.append_entry("w", "u", 0);
    two.append_entry("dw", "1", 0);
    auto bad = std::make_shared<ParametricPathInterpolator>(two, 1, 0);
    ArcPathSection arc(IntVec2{0, 0}, 1000000, 1000000, -90, 0, 0, 0, 10000, bad, constant(0));
    Sampled s = sample(arc, 0.5, 0);
    EXPECT_EQ(s.error.message, "Invalid parametric interpolator expression.");
    EXPECT_TRUE(s.points.empty());
    SegmentPathSection seg({{0, 0}, {1000, 0}}, -1, false, 0, 100, bad, constant(0));
    Sampled t = sample(seg, 0.5, 0);
    EXPECT_EQ(t.error.level, 2);
    EXPECT_TRUE(t.points.empty());
}

TEST(PathSampling, GradientWarningsNameThePointsInUserUnits) {
    ConfigGuard guard;
    // A wide, gently curved bend whose chords deviate from the tangents by far more than one
    // grid unit at a lever of one width; a budget below 10 leaves no halvings to fix that.
    ArcPathSection arc(IntVec2{1250000, 300000}, 1000000, 1000000, -90, -81, 0, 0, 9, constant(1000000),
                       constant(0));
    Sampled s = sample(arc, 0, 0, true, true);
    ASSERT_EQ(s.error.level, 1) << s.error.message;
    IntVec2 end = on_grid(arc, 1, 0);
    TextStream end_text;
    end_text << "Unable to guarantee end gradient at " << RealVec2{end[0] / 100000.0, end[1] / 100000.0} << ".";
    EXPECT_EQ(s.error.warnings,
              (std::vector<std::string>{"Unable to guarantee starting gradient at (12.5, 3).", end_text.str()}));
    EXPECT_EQ(s.error.message, "Unable to guarantee starting gradient at (12.5, 3).");
    // With room to halve, the start (heading along the grid) is secured; the end's slanted
    // direction cannot be matched on the grid at this lever.
    arc.max_evals = 10000;
    EXPECT_EQ(sample(arc, 0, 0, true, true).error.warnings, std::vector<std::string>{end_text.str()});
}

// Every point a chord walk keeps on a circular arc is the evaluation's point at its parameter,
// wherever the arc lies and however its constant width is held, also when slices spanning more
// than the double range make the width's derivative NaN.
TEST(PathSampling, ArcPointsAreTheEvaluationsPoints) {
    struct Case {
        int64_t grid;
        double center, radius, initial, final;
        std::shared_ptr<PathInterpolator> width;
    };
    auto sliced = [](double a, double b) {
        ErrorHandler error;
        return make_slice_interpolator(constant(99), a, b, error);
    };
    std::vector<Case> cases = {
        {100, 0, 1000000, 0, 90, constant(99)},
        {7, 123456789012.5, 250000.5, -1500, 2100, sliced(0.25, 0.75)},
        {100, -3.5e13, 1e9, 40, -50, sliced(-1e300, 1e300)},
        {100, 0, 1000000, 0, 90, sliced(-1e308, 1e308)},
    };
    for (const Case& c : cases) {
        ConfigGuard guard(c.grid, 500);
        ArcPathSection arc(RealVec2{0, 0}, RealVec2{c.radius, c.radius}, RealVec2{c.center, -c.center}, c.initial,
                           c.final, 0, 0, 100000, c.width, constant(0));
        for (double wf : {0.5, -0.5}) {
            SCOPED_TRACE(testing::Message() << "centre " << c.center << " wf " << wf);
            Sampled s = sample(arc, wf, 0);
            ASSERT_EQ(s.points.size(), s.samples.parameters.size());
            for (size_t i = 0; i < s.points.size(); ++i)
                EXPECT_EQ(s.points[i], on_grid(arc, s.samples.parameters[i], wf)) << "at " << s.samples.parameters[i];
        }
    }
}

// The chord walk of a lateral line as plain evaluations: every chord's end, middle and third
// point evaluated, the step halved while the middle (or else the third) point lies beyond the
// tolerance. Gives the kept points and their parameters; false when it stops at the section's
// bound on the number of chords.
bool plain_walk(PathSection& section, double wf, double of, double t0, double t1, std::vector<IntVec2>& points,
                std::vector<double>& parameters, double step_bound = 0.0) {
    const double tau2 = double(config.tolerance) * double(config.tolerance);
    const double h_max = step_bound > 0.0             ? step_bound
                         : section.min_evals < 2 ? INFINITY
                                                 : section.size / double(section.min_evals - 1);
    auto side = [&](const IntVec2& m, const IntVec2& p, const IntVec2& q) {
        double d = squared_line_distance(m, p, q);
        return d <= tau2 ? -1 : (d > tau2 ? 1 : 0);
    };
    IntVec2 P0 = on_grid(section, t0, wf, of);
    double t = t0, h = h_max;
    while (t < t1) {
        if (points.size() >= section.max_evals) return false;
        double step = std::min(h, h_max);
        if (t + step > t1) step = t1 - t;
        IntVec2 P1;
        for (;;) {
            P1 = on_grid(section, t + step, wf, of);
            int d = side(on_grid(section, t + step / 2.0, wf, of), P0, P1);
            if (d < 0) d = side(on_grid(section, t + step / 3.0, wf, of), P0, P1);
            if (d <= 0) break;
            step /= 2.0;
        }
        points.push_back(P0);
        parameters.push_back(t);
        t += step;
        h = 2.0 * step;
        P0 = P1;
    }
    return true;
}

// Runs check(i, uniform, grid, tolerance) for 600 random cases, each under a grid of 1, 2, 7, 100
// or 1000 and a tolerance from a third of the grid to 55 grids.
template <class Check>
void random_walk_cases(uint64_t seed, Check check) {
    std::mt19937_64 rng(seed);
    auto uniform = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    const int64_t grids[] = {1, 2, 7, 100, 1000};
    for (int i = 0; i < 600 && !testing::Test::HasFatalFailure(); ++i) {
        const int64_t grid = grids[i % 5];
        ConfigGuard guard(grid, std::max<int64_t>(1, std::llround(double(grid) * std::exp(uniform(-1.0, 4.0)))));
        check(i, uniform, grid, double(config.tolerance.load()));
    }
}

// The section's walk of the line (wf, 1) over [t0, t1] keeps the plain walk's points and
// parameters (a spine's followed by the end's) and stops at the same bound.
void expect_plain_walk(PathSection& section, double wf, double t0, double t1, double step_bound = 0.0) {
    Sampled s = sample(section, wf, 1.0, false, false, t0, t1);
    std::vector<IntVec2> points;
    std::vector<double> parameters;
    const bool whole = plain_walk(section, wf, 1.0, t0, t1, points, parameters, step_bound);
    ASSERT_EQ(s.error.level, whole ? 0 : 2) << s.error.message;
    ASSERT_EQ(s.points, points);
    if (wf == 0.0 && whole && s.samples.parameters.size() == parameters.size() + 1) parameters.push_back(t1);
    ASSERT_EQ(s.samples.parameters, parameters);
}

// Arcs of constant profile settle some chords from their radius and turn alone, without the
// points: the walk must keep exactly the points of the plain walk. Radii spread over the whole
// range where the tolerance test goes either way, with drift, rotation, offsets, several grids and
// tolerances, walks starting or ending beyond the arc's ends, and bounds on the number of chords
// that end walks of settled chords part way; the spine as well as the edges.
TEST(PathSampling, ArcWalksKeepThePlainWalksPoints) {
    random_walk_cases(105, [](int i, auto& uniform, int64_t grid, double tau) {
        const double radius = std::round(tau * std::exp(uniform(0.0, 12.0)));
        const double initial = uniform(-360.0, 360.0);
        const double turn = (i % 2 ? 1.0 : -1.0) * std::exp(uniform(-2.0, 6.5));
        const RealVec2 drift = i % 3 == 0 ? RealVec2{0, 0} : RealVec2{uniform(-1, 1) * radius, uniform(-1, 1) * radius};
        const int64_t width = std::llround(radius * uniform(0.0, 1.5));
        const int64_t offset = i % 4 == 0 ? std::llround(radius * uniform(-0.5, 0.5)) : 0;
        ArcPathSection arc(drift, RealVec2{radius, radius}, RealVec2{uniform(-1e9, 1e9), uniform(-1e9, 1e9)}, initial,
                           initial + turn, i % 7 == 0 ? 30.0 : 0.0, i % 5 == 0 ? 3 : 0,
                           i % 8 == 3 ? uint32_t(2 + i % 45) : 100000, constant(width), constant(offset));
        const double t0 = i % 6 == 0 ? uniform(-0.2, 0.5) : 0.0, t1 = i % 6 == 1 ? uniform(0.5, 1.2) : 1.0;
        for (double wf : {0.5, -0.5, 0.0}) {
            SCOPED_TRACE(testing::Message() << "case " << i << " grid " << grid << " tolerance " << tau << " radius "
                                            << radius << " turn " << turn << " wf " << wf);
            expect_plain_walk(arc, wf, t0, t1);
        }
    });
}

// The edges of a straight piece whose profiles are linear are straight, and long chords pass their
// test without their middle and third points: the walk must keep exactly the points of the plain
// walk, over lengths from a fraction of the tolerance to far beyond it, on several grids.
TEST(PathSampling, LinearTaperWalksKeepThePlainWalksPoints) {
    random_walk_cases(1051, [](int i, auto& uniform, int64_t grid, double tau) {
        const double length = tau * std::exp(uniform(-2.0, 14.0)), angle = uniform(-4.0, 4.0);
        const IntVec2 a{std::llround(uniform(-1e12, 1e12)), std::llround(uniform(-1e12, 1e12))};
        const IntVec2 b = a + IntVec2{std::llround(length * std::cos(angle)), std::llround(length * std::sin(angle))};
        const double w0 = length * std::exp(uniform(-6.0, 1.0));
        const double w1 = i % 3 == 0 ? w0 : length * std::exp(uniform(-6.0, 1.0));
        std::shared_ptr<PathInterpolator> offset = constant(std::llround(w0 * uniform(-0.5, 0.5)));
        if (i % 4 == 0) offset = std::make_shared<LinearPathInterpolator>(0.0, w1 * uniform(-1, 1));
        SegmentPathSection segment({a, b}, -1.0, false, 0, i % 9 == 4 ? uint32_t(1 + i % 4) : 10000,
                                   std::make_shared<LinearPathInterpolator>(w0, w1), offset);
        const double t0 = i % 6 == 0 ? uniform(0.0, 0.5) : 0.0, t1 = i % 6 == 1 ? uniform(0.5, 1.0) : 1.0;
        for (double wf : {0.5, -0.5}) {
            SCOPED_TRACE(testing::Message() << "case " << i << " grid " << grid << " tolerance " << tau << " length "
                                            << length << " wf " << wf);
            // A piece's walk takes steps of at most 1 / (the profiles' least evaluation count), 2.
            expect_plain_walk(segment, wf, t0, t1, 0.5);
        }
    });
}

// The arc points of the chord walk count on the polynomial sine and cosine staying within 1e-13 of
// the exact values over the whole range they are used in, the quadrant boundaries included.
TEST(PathSampling, BoundedSineCosineStaysWithinItsBound) {
    long double worst = 0.0L;
    auto check = [&](double theta) {
        double s = 0.0, c = 0.0;
        bounded_sine_cosine(theta, s, c);
        long double t = theta;
        worst = std::max({worst, std::fabs(s - std::sin(t)), std::fabs(c - std::cos(t))});
    };
    for (int i = 0; i <= 400000; ++i) check(-64.0 + 128.0 * i / 400000.0);
    for (int k = -81; k <= 81; ++k) {
        double quarter = k * (pi / 4.0);
        for (int j = -200; j <= 200; ++j) check(quarter + j * 1e-13);
        check(std::nextafter(quarter, -100.0));
        check(std::nextafter(quarter, 100.0));
    }
    check(64.0);
    check(-64.0);
    EXPECT_LT(worst, 1e-14L);
}

}  // namespace test_path_sampling
