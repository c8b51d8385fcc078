/*
 * Checks the path section classes, from straight segments through arcs, Euler bends and Bezier
 * curves to parametric ones, by evaluating points on them and comparing with values worked out by
 * hand or by an independent formula. The path section tests first fix the global configuration,
 * then build sections from shared helpers and sample them through one evaluation wrapper that
 * gathers position, gradient, width, offset, curvature and errors. Other tests cover how
 * transforms, cloning, equality, evaluation counts and text output treat the same stored state.
 * The last test exercises the memo of evaluated spine points by itself, without any section or
 * configuration.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "bezier_reference.h"
#include "core/config.h"
#include "core/expression.h"
#include "geometry/path_section.h"
#include "geometry/path_section_curves.h"

namespace test_path_section {

using namespace velt;

namespace {

constexpr double pi = 3.141592653589793;

// Pins the global grid and tolerance for the length of one test. Declare it before any section:
// locals are destroyed in reverse order, so the old values return only after the sections are
// gone, even when a failed ASSERT leaves the test early.
struct ConfigGuard {
    // The member initializer runs before the constructor body, so this copy holds the
    // configuration as it was before the two assignments below.
    Config saved = config;
    ConfigGuard() {
        config.grid = 100;
        config.tolerance = 500;
    }
    ~ConfigGuard() { config = saved; }
};

std::shared_ptr<PathInterpolator> constant(int64_t v) { return std::make_shared<ConstantPathInterpolator>(v); }

// Everything starts at zero, so a value the evaluation does not write reads as 0. In particular,
// curvature stays 0 unless the caller of eval asks for it.
struct Eval {
    RealVec2 position{}, gradient{};
    double width = 0, offset = 0, curvature = 0;
    ErrorHandler error;
};

// The point lies on the spine when wf and of are both 0. With wf = 0.5 and of = 1 it lies on the
// left edge, half the width from the centre line, which is itself shifted by the offset. A test
// that needs curvature must pass true, since otherwise a null pointer goes to the section in its
// place.
Eval eval(PathSection& section, double t, double wf = 0, double of = 0, bool curvature = false) {
    Eval e;
    section.evaluate(e.position, e.gradient, e.width, e.offset, curvature ? &e.curvature : nullptr, e.error, t, wf,
                     of);
    return e;
}

double length(const RealVec2& v) { return std::hypot(v[0], v[1]); }

// Builds a compiled expression in the single parameter u. Entries are appended in the order given,
// which the repr test relies on. The error handler is local and its result does not reach the
// caller, so the texts passed in have to compile.
Expression one_parameter(const std::vector<std::pair<const char*, const char*>>& entries) {
    Expression e({"u"});
    for (auto& [name, text] : entries) e.append_entry(name, text, 0);
    ErrorHandler error;
    e.compile(error);
    return e;
}

// An L-shaped path of two pieces, each covering one unit of t: 0 to 1 runs right along the x axis
// and 1 to 2 runs up. The width is constant, and with the default of 0 both edges coincide with
// the spine.
std::shared_ptr<SegmentPathSection> corner(int64_t width = 0) {
    return std::make_shared<SegmentPathSection>(std::vector<IntVec2>{{0, 0}, {1000, 0}, {1000, 1000}}, -1, false, 0,
                                                10000, constant(width), constant(0));
}

}  // namespace

TEST(PathSection, SegmentEvaluation) {
    ConfigGuard guard;
    auto s = corner();
    EXPECT_EQ(s->size, 2);
    struct Case {
        double t;
        RealVec2 position, gradient;
    };
    // Inside the path the integer part of t picks the piece and the rest is the position along it,
    // so 1.5 is halfway up the second leg at (1000, 500). The joint t = 1 belongs to the second
    // piece, which shows in its gradient (0, 1000), while the end t = 2 stays on that last piece.
    // Outside the range the first or last leg is extended: 2.5 reaches (1000, 1500) and -0.5
    // reaches (-500, 0).
    std::vector<Case> cases = {
        {1.5, {1000, 500}, {0, 1000}},   {2.5, {1000, 1500}, {0, 1000}}, {-0.5, {-500, 0}, {1000, 0}},
        {0.0, {0, 0}, {1000, 0}},        {2.0, {1000, 1000}, {0, 1000}}, {1.0, {1000, 0}, {0, 1000}},
    };
    for (const Case& c : cases) {
        Eval e = eval(*s, c.t);
        EXPECT_EQ(e.position, c.position) << c.t;
        EXPECT_EQ(e.gradient, c.gradient) << c.t;
    }
    auto wide = corner(200);
    // A quarter of the first leg is x = 250, and the left edge is half of 200 above it, so y =
    // 100. The offset profile is 0 here, so passing of = 1 adds nothing.
    Eval left = eval(*wide, 0.25, 0.5, 1, true);
    EXPECT_EQ(left.position, (RealVec2{250, 100}));
    EXPECT_EQ(left.curvature, 0);
    EXPECT_EQ(left.width, 200);
}

TEST(PathSection, SegmentWithTaperBendsItsEdges) {
    ConfigGuard guard;
    SegmentPathSection s({{0, 0}, {1000, 0}}, -1, false, 0, 100, std::make_shared<LinearPathInterpolator>(0, 200),
                         constant(0));
    // Halfway along, the width has grown to 100, so the left edge lies 50 above the spine.
    Eval left = eval(s, 0.5, 0.5, 0, true);
    EXPECT_EQ(left.position, (RealVec2{500, 50}));
    // The width term enters the gradient: d/dt of (t * 1000, 0.5 * 200 t).
    EXPECT_DOUBLE_EQ(left.gradient[0], 1000);
    EXPECT_DOUBLE_EQ(left.gradient[1], 100);
    EXPECT_NEAR(left.curvature, 0, 1e-9);  // a straight edge
}

TEST(PathSection, ArcEvaluation) {
    ConfigGuard guard;
    ArcPathSection arc({0, 0}, {1000, 1000}, {0, 0}, 0, 90, 0, 0, 1000, constant(0), constant(0));
    // Halfway through the quarter turn is 45 degrees, where both coordinates are 1000 * sqrt(0.5).
    // The gradient is taken per unit of t, not per unit of length: its size is the arc length,
    // 1000 * pi / 2 or about 1570.8, and each component is 0.7071 of that.
    Eval e = eval(arc, 0.5, 0, 0, true);
    EXPECT_NEAR(e.position[0], 707.10678118654755, 1e-9);
    EXPECT_NEAR(e.position[1], 707.10678118654755, 1e-9);
    EXPECT_NEAR(e.gradient[0], -1110.7207345395915, 1e-9);
    EXPECT_NEAR(e.gradient[1], 1110.7207345395915, 1e-9);
    EXPECT_NEAR(e.curvature, 1.0 / 1000, 1e-9);
    // A constant width does not enter the gradient, so an edge reports the spine's curvature.
    ArcPathSection wide({0, 0}, {1000, 1000}, {0, 0}, 0, 90, 0, 0, 1000, constant(200), constant(0));
    EXPECT_NEAR(eval(wide, 0.5, 0.5, 0, true).curvature, 1.0 / 1000, 1e-9);
    // Beyond the end the position carries on along the end gradient.
    Eval beyond = eval(arc, 1.5);
    EXPECT_NEAR(beyond.position[0], -0.5 * 1000 * pi / 2, 1e-9);
    EXPECT_NEAR(beyond.position[1], 1000, 1e-9);
}

// The lateral line of a section: the spine point moved along the left unit normal by
// wf * width + of * offset, the width's slope (per unit of t) tilting the gradient, and
// straight continuation along that gradient beyond either end.
TEST(PathSection, LateralLineEvaluationTable) {
    ConfigGuard guard;
    const double q = 1000 * pi / 2;  // gradient length of a quarter circle of radius 1000
    const double r = std::sqrt(0.5);
    // Each call makes a new profile running from 100 to 300. At t = 0.5 it gives a width of 200
    // with a slope of 200, so an edge at wf = 0.5 adds 100 to the gradient along the normal.
    auto taper = [] { return std::make_shared<LinearPathInterpolator>(100, 300); };
    ArcPathSection ccw({0, 0}, {1000, 1000}, {0, 0}, 0, 90, 0, 0, 1000, taper(), constant(50));
    ArcPathSection cw({0, 0}, {1000, 1000}, {0, 0}, 90, 0, 0, 0, 1000, taper(), constant(50));
    // Two pieces: the width's slope per unit of t is half its slope per unit of u.
    SegmentPathSection seg({{0, 0}, {1000, 0}, {2000, 0}}, -1, false, 0, 1000,
                           std::make_shared<LinearPathInterpolator>(0, 400), constant(30));
    struct Case {
        PathSection* section;
        double t, wf, of;
        RealVec2 position, gradient;
        double width, offset;
    };
    // Traced for ccw at t = 1.5, wf = 0.5, of = 1: the profile is held at its end value 300, so
    // the shift is 150 + 50 = 200 towards the centre and the end point is (0, 800). The width
    // slope still tilts the gradient to (-q, -100), and the extra 0.5 then gives (-0.5 * q, 750).
    std::vector<Case> cases = {
        // Spine of the arc, then the left edge with the centre line offset: the normal points inwards.
        {&ccw, 0.5, 0, 0, {1000 * r, 1000 * r}, {-q * r, q * r}, 200, 50},
        {&ccw, 0.5, 0.5, 1, {1000 * r - 150 * r, 1000 * r - 150 * r}, {-q * r - 100 * r, q * r - 100 * r}, 200, 50},
        // Before the start and past the end: clamped profiles, excess along the tilted gradient.
        {&ccw, -0.5, 0, 0, {1000, -0.5 * q}, {0, q}, 100, 50},
        {&ccw, 1.5, 0.5, 1, {-0.5 * q, 800 - 0.5 * 100}, {-q, -100}, 300, 50},
        // Clockwise: the left normal points outwards.
        {&cw, 0.5, -0.5, 0, {1000 * r - 100 * r, 1000 * r - 100 * r}, {q * r - 100 * r, -q * r - 100 * r}, 200, 50},
        {&seg, 0.5, 0.5, 1, {500, 0.5 * 100 + 30}, {1000, 100}, 100, 30},
        {&seg, 2.5, -0.5, 0, {2500, -200 - 0.5 * 100}, {1000, -100}, 400, 30},
        {&seg, -0.5, 0.5, 0, {-500, -50}, {1000, 100}, 0, 30},
    };
    for (const Case& c : cases) {
        Eval e = eval(*c.section, c.t, c.wf, c.of);
        SCOPED_TRACE(testing::Message() << "kind " << c.section->kind << " t " << c.t << " wf " << c.wf);
        // A failed evaluation would make the comparisons below meaningless, so the test stops at
        // the first case that reports an error.
        ASSERT_EQ(e.error.level, 0);
        EXPECT_NEAR(e.position[0], c.position[0], 1e-9);
        EXPECT_NEAR(e.position[1], c.position[1], 1e-9);
        EXPECT_NEAR(e.gradient[0], c.gradient[0], 1e-9);
        EXPECT_NEAR(e.gradient[1], c.gradient[1], 1e-9);
        EXPECT_DOUBLE_EQ(e.width, c.width);
        EXPECT_DOUBLE_EQ(e.offset, c.offset);
    }
    // Left turns bend positively, right turns negatively; a constant width leaves the gradient
    // of a lateral line that of the spine, so its curvature is the spine's.
    struct Bend {
        PathSection* section;
        double wf, curvature;
    };
    ArcPathSection ccw_wide({0, 0}, {1000, 1000}, {0, 0}, 0, 90, 0, 0, 1000, constant(200), constant(0));
    ArcPathSection cw_wide({0, 0}, {1000, 1000}, {0, 0}, 90, 0, 0, 0, 1000, constant(200), constant(0));
    // Sampling at 0.3 rather than at the middle keeps the symmetry of the arc from hiding a
    // mistake. The edges tested are the left one of the counterclockwise arc and the right one of
    // the clockwise arc, which both lie on the inner side.
    for (const Bend& b : std::vector<Bend>{{&ccw_wide, 0, 1.0 / 1000},
                                           {&cw_wide, 0, -1.0 / 1000},
                                           {&ccw_wide, 0.5, 1.0 / 1000},
                                           {&cw_wide, -0.5, -1.0 / 1000}}) {
        EXPECT_NEAR(eval(*b.section, 0.3, b.wf, 0, true).curvature, b.curvature, 1e-9) << b.wf;
    }
}

TEST(PathSection, ArcConstructorsAndTransform) {
    ConfigGuard guard;
    // This constructor takes the start point and derives the centre from it. At -90 degrees the
    // start lies straight below the centre, so (100, 0) with radius 1000 puts the centre at (100,
    // 1000).
    ArcPathSection from_start({100, 0}, 1000, 1000, -90, 0, 0, 0, 1000, constant(0), constant(0));
    EXPECT_NEAR(from_start.center[0], 100, 1e-9);
    EXPECT_NEAR(from_start.center[1], 1000, 1e-9);
    // End point 3 units off the exact circle.
    ArcPathSection to_end({0, 0}, {1003, 1000}, 1000, 1000, -90, 0, 0, 0, 1000, constant(0), constant(0));
    EXPECT_NEAR(length(to_end.endpoint_delta), 3, 1e-9);
    Eval end = eval(to_end, 1);
    EXPECT_NEAR(end.position[0], 1003, 1e-9);
    EXPECT_NEAR(end.position[1], 1000, 1e-9);
    EXPECT_NEAR(end.gradient[0], 0, 1e-9);  // the tangent is the exact circle's

    ArcPathSection arc({0, 0}, {1000, 1000}, {0, 0}, 0, 90, 0, 0, 1000, constant(0), constant(0));
    // The transform arguments are the x and y shift, the reflection, the rotation in degrees and
    // the magnification. Reflecting about the x axis negates both angles, so the sweep now runs
    // from 0 to -90 and turns clockwise.
    arc.transform(0, 0, true, 0, 1);
    EXPECT_EQ(arc.initial_angle, 0);
    EXPECT_EQ(arc.final_angle, -90);
    Eval reflected = eval(arc, 1);
    EXPECT_NEAR(reflected.position[0], 0, 1e-9);
    EXPECT_NEAR(reflected.position[1], -1000, 1e-9);

    // Magnify, turn and move: the end point follows the same map.
    ArcPathSection moved({0, 0}, {900, 900}, 1000, 1000, -90, 0, 0, 0, 1000, constant(0), constant(0));
    RealVec2 e0 = eval(moved, 1).position;
    moved.transform(10, 20, false, 90, 2);
    Eval e1 = eval(moved, 1);
    EXPECT_NEAR(e1.position[0], -2 * e0[1] + 10, 1e-6);
    EXPECT_NEAR(e1.position[1], 2 * e0[0] + 20, 1e-6);
    EXPECT_NEAR(eval(moved, 0).position[0], 10, 1e-6);
    EXPECT_NEAR(eval(moved, 0).position[1], 20, 1e-6);
}

TEST(PathSection, EllipticalArc) {
    ConfigGuard guard;
    ArcPathSection arc({0, 0}, {2000, 1000}, {0, 0}, 0, 90, 0, 0, 1000, constant(0), constant(0));
    EXPECT_NEAR(eval(arc, 1).position[0], 0, 1e-9);
    EXPECT_NEAR(eval(arc, 1).position[1], 1000, 1e-9);
    // Polar 45 degrees on the ellipse is not parameter 45 degrees.
    ArcPathSection half({0, 0}, {2000, 1000}, {0, 0}, 0, 45, 0, 0, 1000, constant(0), constant(0));
    // The angles given are polar, so at 45 degrees x equals y. Solving the ellipse equation for
    // that gives about 894.4, whereas a parameter angle of 45 degrees would give (1414.2, 707.1).
    // The second check confirms that the point is still on the ellipse.
    RealVec2 p = eval(half, 1).position;
    EXPECT_NEAR(p[0], p[1], 1e-9);
    EXPECT_NEAR(p[0] * p[0] / 4e6 + p[1] * p[1] / 1e6, 1, 1e-12);
}

TEST(PathSection, MinEvalsRule) {
    ConfigGuard guard;
    auto smooth = std::make_shared<SmoothPathInterpolator>(1, 2);
    // The section takes the larger of the requested minimum and the number derived from its shape
    // and profiles. Here 3 is requested but the smooth width asks for 5 per vertex, so 15 wins.
    // For the two-vertex section below, the derived 10 loses to the requested 40.
    SegmentPathSection s({{0, 0}, {10, 0}, {10, 10}}, -1, false, 3, 100, smooth, constant(0));
    EXPECT_EQ(s.min_evals, 15u);  // 5 * 3 vertices
    SegmentPathSection r({{0, 0}, {10, 0}}, -1, false, 40, 100, smooth, constant(0));
    EXPECT_EQ(r.min_evals, 40u);
    EXPECT_EQ(r.clone()->min_evals, 40u);
    BezierPathSection b({{0, 0}, {1, 0}, {2, 0}, {3, 0}}, 0, 100, constant(0), constant(0));
    EXPECT_EQ(b.min_evals, 4u);
    // A parametric section needs 5 evaluations by itself, as its text output with constant
    // profiles shows, and the smooth width multiplies that by 5.
    ParametricPathSection p(one_parameter({{"x", "u"}, {"y", "0"}, {"dx", "1"}, {"dy", "0"}}), {0, 0}, 0, 1, false,
                            0, 100, smooth, constant(0));
    EXPECT_EQ(p.min_evals, 25u);
}

TEST(PathSection, Equality) {
    ConfigGuard guard;
    // The two corners own separate interpolator objects, so they can only be equal if the profiles
    // are compared by content and not by address.
    auto a = corner();
    auto b = corner();
    // Evaluation limits steer how a section is sampled and not what shape it has, so they take no
    // part in equality. The join style does.
    b->min_evals = 99;
    b->max_evals = 3;
    EXPECT_TRUE(section_equal(a.get(), b.get()));
    b->round_joins = true;
    EXPECT_FALSE(section_equal(a.get(), b.get()));
    // Rotations are compared modulo a full turn: 10 and 370 are the same arc, 20 is not.
    ArcPathSection r10({0, 0}, {1000, 1000}, {0, 0}, 0, 90, 10, 0, 1000, constant(0), constant(0));
    ArcPathSection r370({0, 0}, {1000, 1000}, {0, 0}, 0, 90, 370, 0, 1000, constant(0), constant(0));
    ArcPathSection r20({0, 0}, {1000, 1000}, {0, 0}, 0, 90, 20, 0, 1000, constant(0), constant(0));
    EXPECT_TRUE(section_equal(&r10, &r370));
    EXPECT_FALSE(section_equal(&r10, &r20));
    EXPECT_FALSE(section_equal(&r10, a.get()));
    ArcPathSection wider({0, 0}, {1000, 1000}, {0, 0}, 0, 90, 10, 0, 1000, constant(5), constant(0));
    EXPECT_FALSE(section_equal(&r10, &wider));
    auto clone = r10.clone();
    EXPECT_TRUE(section_equal(&r10, clone.get()));
    ErrorHandler error;
    EulerPathSection e1(RealVec2{0, 0}, RealVec2{0, 0}, 1000, -90, 0, 0.5, 0, 100, constant(0), constant(0), error);
    EulerPathSection e2(RealVec2{0, 0}, RealVec2{0, 0}, 1000, -90, 0, 0.6, 0, 100, constant(0), constant(0), error);
    EXPECT_TRUE(section_equal(&e1, e1.clone().get()));
    EXPECT_FALSE(section_equal(&e1, &e2));
    BezierPathSection z({{0, 0}, {5, 5}, {10, 0}}, 0, 100, constant(0), constant(0));
    EXPECT_TRUE(section_equal(&z, z.clone().get()));
    ParametricPathSection p(one_parameter({{"x", "u"}, {"y", "0"}, {"dx", "1"}, {"dy", "0"}}), {0, 0}, 45, 1, false,
                            0, 100, constant(0), constant(0));
    auto q = p.clone();
    EXPECT_TRUE(section_equal(&p, q.get()));
    // The clone has its own state, so transforming it leaves p unchanged. A full turn takes the
    // rotation from 45 to 405, which must still count as equal, while the reflection that follows
    // must not.
    q->transform(0, 0, false, 360, 1);
    EXPECT_TRUE(section_equal(&p, q.get()));
    q->transform(0, 0, true, 0, 1);
    EXPECT_FALSE(section_equal(&p, q.get()));
}

TEST(PathSection, EulerCircularCase) {
    ConfigGuard guard;
    ErrorHandler error;
    // With a fraction of 0 the bend is a plain circle of radius 1000 around (0, 1000). Its middle
    // is at -45 degrees, which gives x = 707.1 and y = 1000 - 707.1 = 292.9.
    EulerPathSection e(RealVec2{0, 0}, RealVec2{0, 0}, 1000, -90, 0, 0, 0, 100, constant(0), constant(0), error);
    EXPECT_EQ(error.level, 0);
    Eval mid = eval(e, 0.5);
    EXPECT_NEAR(mid.position[0], 707.10678118654755, 1e-9);
    EXPECT_NEAR(mid.position[1], 292.89321881345245, 1e-9);
    Eval end = eval(e, 1);
    EXPECT_NEAR(end.position[0], 1000, 1e-9);
    EXPECT_NEAR(end.position[1], 1000, 1e-9);
    EXPECT_NEAR(end.gradient[0], 0, 1e-9);
    EXPECT_GT(end.gradient[1], 0);
    // A circle is traversed at a constant rate, so the gradient keeps the size of the arc length
    // at both ends and in between.
    for (double t : {0.0, 0.2, 0.5, 0.8, 1.0}) EXPECT_NEAR(length(eval(e, t).gradient), pi / 2 * 1000, 1e-9);
}

TEST(PathSection, EulerBendMatchesCircularEnds) {
    ConfigGuard guard;
    struct Case {
        double initial, final;
    };
    // The cases cover a left and a right quarter turn, a half turn and a 45 degree turn that
    // starts off the axes. The right turn has negative curvature, which is why magnitudes are
    // compared below.
    for (Case c : std::vector<Case>{{-90, 0}, {90, 0}, {-90, 90}, {10, 55}}) {
        ErrorHandler error;
        EulerPathSection euler(RealVec2{0, 0}, RealVec2{0, 0}, 1000000, c.initial, c.final, 1.0, 0, 100, constant(0), constant(0),
                               error);
        EulerPathSection circle(RealVec2{0, 0}, RealVec2{0, 0}, 1000000, c.initial, c.final, 0.0, 0, 100, constant(0), constant(0),
                                error);
        ASSERT_EQ(error.level, 0);
        Eval a = eval(euler, 1, 0, 0, true), b = eval(circle, 1);
        EXPECT_NEAR(a.position[0], b.position[0], 1e-6) << c.initial << " " << c.final;
        EXPECT_NEAR(a.position[1], b.position[1], 1e-6) << c.initial << " " << c.final;
        // Only the directions are compared, since the Euler bend has a different length from the
        // circle and so a different gradient size.
        EXPECT_NEAR(std::atan2(a.gradient[1], a.gradient[0]), std::atan2(b.gradient[1], b.gradient[0]), 1e-12);
        // Curvature vanishes at both ends and exceeds the circle's in the middle.
        EXPECT_LT(std::fabs(a.curvature), 1e-3 / 1000000);
        EXPECT_LT(std::fabs(eval(euler, 0, 0, 0, true).curvature), 1e-3 / 1000000);
        EXPECT_GT(std::fabs(eval(euler, 0.5, 0, 0, true).curvature), 1.0 / 1000000);
    }
}

TEST(PathSection, EulerFractionClampAndSetupFailure) {
    ConfigGuard guard;
    struct Case {
        double turn, fraction, stored;
        bool fails;
    };
    // Fractions outside 0 to 1 are clamped first: 1.7 becomes 1 and -0.2 becomes 0, without an
    // error. Whether the bend can be built depends on turn and fraction together: 270 degrees
    // works with 0.5 but not with 1, and 300 degrees fails already with 0.5. After a failure the
    // stored fraction is 0.
    std::vector<Case> cases = {
        {90, 1.7, 1, false}, {90, -0.2, 0, false}, {240, 1, 1, false},
        {270, 0.5, 0.5, false}, {270, 1, 0, true}, {300, 0.5, 0, true},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        EulerPathSection e(RealVec2{0, 0}, RealVec2{0, 0}, 1000, -90, -90 + c.turn, c.fraction, 0, 100, constant(0), constant(0),
                           error);
        EXPECT_EQ(e.euler_fraction, c.stored) << c.turn << " " << c.fraction;
        EXPECT_EQ(error.level, c.fails ? 2 : 0) << c.turn << " " << c.fraction;
        if (c.fails) {
            EXPECT_EQ(error.message,
                      "Arc angle too large for required Euler fraction. Please decrease the 'euler_fraction' value.");
            // Now a circular arc of the effective radius.
            ErrorHandler ignored;
            EulerPathSection circle(RealVec2{0, 0}, RealVec2{0, 0}, 1000, -90, -90 + c.turn, 0, 0, 100, constant(0), constant(0),
                                    ignored);
            EXPECT_NEAR(eval(e, 1).position[0], eval(circle, 1).position[0], 1e-9);
            EXPECT_NEAR(eval(e, 1).position[1], eval(circle, 1).position[1], 1e-9);
        }
    }
}

TEST(PathSection, EulerSetupEndsWithoutTurnOrRadius) {
    ConfigGuard guard;
    // No turn, or a circle without a positive radius: the circular retry fails as well, and
    // the setup still ends, keeping the circular values.
    struct Case {
        int64_t radius;
        double final, fraction;
    };
    // The first two cases start and end at 30 degrees and so have no turn, once with an Euler part
    // and once without. The last two turn by 60 degrees but have a zero or negative radius.
    for (Case c : std::vector<Case>{{1000, 30, 0.5}, {1000, 30, 0}, {0, 90, 0}, {-5, 90, 0}}) {
        int64_t radius = c.radius;
        ErrorHandler error;
        EulerPathSection e(RealVec2{0, 0}, RealVec2{0, 0}, radius, 30, c.final, c.fraction, 0, 100, constant(0),
                           constant(0), error);
        EXPECT_EQ(error.level, 2);
        EXPECT_EQ(e.euler_fraction, 0);
        EXPECT_EQ(e.scale_factor, 1);
        Eval end = eval(e, 1);
        // A finite end point is required only for the positive radius. For the other two cases the
        // condition holds anyway, and they check the stored values and that evaluation returns.
        EXPECT_TRUE(std::isfinite(end.position[0]) || radius <= 0);
    }
}

TEST(PathSection, EulerEndPointConstructorAndTransform) {
    ConfigGuard guard;
    ErrorHandler error;
    // The integer vectors select the constructor that takes an end point. It lies (3, -2) away
    // from the exact (1000000, 1000000), and the bend must still end there to within 1e-6.
    EulerPathSection e(IntVec2{0, 0}, IntVec2{1000003, 999998}, 1000000, -90, 0, 0.5, 0, 100, constant(0), constant(0), error);
    ASSERT_EQ(error.level, 0);
    EXPECT_NEAR(eval(e, 1).position[0], 1000003, 1e-6);
    EXPECT_NEAR(eval(e, 1).position[1], 999998, 1e-6);
    EXPECT_FALSE(e.clockwise);
    auto reflected = e.clone();
    reflected->transform(0, 0, true, 0, 1);
    // The cast is valid because clone returns a section of the same class as the original.
    auto& r = static_cast<EulerPathSection&>(*reflected);
    EXPECT_TRUE(r.clockwise);
    EXPECT_NEAR(eval(r, 1).position[0], 1000003, 1e-6);
    EXPECT_NEAR(eval(r, 1).position[1], -999998, 1e-6);
    // The middle follows the reflection too.
    EXPECT_NEAR(eval(r, 0.5).position[1], -eval(e, 0.5).position[1], 1e-6);
    // A turn and a shift.
    auto turned = e.clone();
    // The quarter turn maps (x, y) to (-y, x) before the shift of (500, -500) is added, so the end
    // moves to (-999998 + 500, 1000003 - 500). The sample at 0.3 shows that inner points follow
    // the same map.
    turned->transform(500, -500, false, 90, 1);
    EXPECT_NEAR(eval(*turned, 1).position[0], -999998 + 500, 1e-6);
    EXPECT_NEAR(eval(*turned, 1).position[1], 1000003 - 500, 1e-6);
    EXPECT_NEAR(eval(*turned, 0.3).position[0], -eval(e, 0.3).position[1] + 500, 1e-6);
    // Magnification.
    auto big = e.clone();
    big->transform(0, 0, false, 0, 2);
    EXPECT_EQ(static_cast<EulerPathSection&>(*big).radius_eff, 2000000);
    EXPECT_NEAR(eval(*big, 0.3).position[0], 2 * eval(e, 0.3).position[0], 1e-6);
}

TEST(PathSection, Bezier) {
    ConfigGuard guard;
    BezierPathSection b({{0, 0}, {1000, 0}, {1000, 1000}}, 0, 100, constant(0), constant(0));
    // The derivative of a degree 2 curve is a line whose control points are twice the differences
    // of neighbouring controls: 2 * (1000, 0) and 2 * (0, 1000). Halfway, their mean gives the
    // gradient (1000, 1000).
    EXPECT_EQ(b.derivative_controls, (std::vector<IntVec2>{{2000, 0}, {0, 2000}}));
    Eval mid = eval(b, 0.5);
    EXPECT_EQ(mid.position, (RealVec2{750, 250}));
    EXPECT_EQ(mid.gradient, (RealVec2{1000, 1000}));
    // Other degrees run through de Casteljau: a degree-4 curve against its Bernstein sum.
    std::vector<IntVec2> c{{0, 0}, {400, 900}, {1200, -300}, {1700, 800}, {2000, 0}};
    BezierPathSection q(c, 0, 100, constant(0), constant(0));
    double t = 0.3, s = 0.7;
    // The degree 4 Bernstein weights use the binomials 1, 4, 6, 4, 1 and add up to 1.
    double w[5] = {s * s * s * s, 4 * t * s * s * s, 6 * t * t * s * s, 4 * t * t * t * s, t * t * t * t};
    RealVec2 expected{0, 0};
    for (int i = 0; i < 5; ++i) expected = {expected[0] + w[i] * c[i][0], expected[1] + w[i] * c[i][1]};
    Eval e = eval(q, t);
    EXPECT_NEAR(e.position[0], expected[0], 1e-9);
    EXPECT_NEAR(e.position[1], expected[1], 1e-9);
    // Gradient against a central difference.
    Eval a = eval(q, t - 1e-6), z = eval(q, t + 1e-6);
    EXPECT_NEAR(e.gradient[0], (z.position[0] - a.position[0]) / 2e-6, 1e-3);
    EXPECT_NEAR(e.gradient[1], (z.position[1] - a.position[1]) / 2e-6, 1e-3);
    BezierPathSection line({{0, 0}, {10, 0}}, 0, 100, constant(0), constant(0));
    EXPECT_EQ(eval(line, 0.5).position, (RealVec2{5, 0}));
    EXPECT_EQ(eval(line, 0.5).gradient, (RealVec2{10, 0}));
    // The derivative controls are stored, so a transform has to turn them too. As directions they
    // take the rotation but no shift.
    b.transform(0, 0, false, 90, 1);
    EXPECT_EQ(b.derivative_controls, (std::vector<IntVec2>{{0, 2000}, {-2000, 0}}));
}

TEST(PathSection, BezierEndsEqualTheFullInterpolation) {
    ConfigGuard guard;
    // Coordinates beyond 2^53, where a rounding interpolation step would show.
    std::vector<IntVec2> c{{-(int64_t(1) << 60) + 3, 7}, {123456789012345, -(int64_t(1) << 58) - 1},
                           {(int64_t(1) << 59) + 5, 99}, {-1, (int64_t(1) << 61) - 9}, {(int64_t(1) << 55) + 1, -3}};
    BezierPathSection q(c, 0, 100, constant(0), constant(0));
    for (double t : {0.0, 1.0}) {
        RealVec2 position{}, gradient{};
        ErrorHandler error;
        // Calls the spine evaluation directly, so no width or offset step touches the result. The
        // comparisons are exact on purpose: a tolerance would hide the last-bit differences this
        // test looks for.
        q.position_and_gradient(position, gradient, error, t);
        EXPECT_EQ(position, plain_interpolation(c, t));
        EXPECT_EQ(gradient, plain_interpolation(q.derivative_controls, t));
    }
}

TEST(PathSection, Parametric) {
    ConfigGuard guard;
    // At u = 0.5 the expression gives x = 1 and y = 0.25. The expected values multiply positions
    // and derivatives by 100000, while the origin (10, 20) is added unscaled and does not enter
    // the gradient.
    ParametricPathSection full(one_parameter({{"x", "2*u"}, {"y", "u^2"}, {"dx", "2"}, {"dy", "2*u"}}), {10, 20}, 0,
                               1, false, 0, 100, constant(0), constant(0));
    EXPECT_TRUE(full.valid);
    Eval e = eval(full, 0.5);
    EXPECT_EQ(e.error.level, 0);
    EXPECT_DOUBLE_EQ(e.position[0], 100000 + 10);
    EXPECT_DOUBLE_EQ(e.position[1], 25000 + 20);
    EXPECT_DOUBLE_EQ(e.gradient[0], 200000);
    EXPECT_DOUBLE_EQ(e.gradient[1], 100000);
    // Four entries: the parameter itself is x.
    ParametricPathSection four(one_parameter({{"y", "0"}, {"dx", "1"}, {"dy", "0"}}), {0, 0}, 0, 1, false, 0, 100,
                               constant(0), constant(0));
    EXPECT_TRUE(four.valid);
    EXPECT_DOUBLE_EQ(eval(four, 0.25).position[0], 25000);
    // With u, x and y there are no derivatives, so the section is marked invalid. The constructor
    // takes no error handler, so the failure is reported only on evaluation.
    ParametricPathSection three(one_parameter({{"x", "u"}, {"y", "0"}}), {0, 0}, 0, 1, false, 0, 100, constant(0),
                                constant(0));
    EXPECT_FALSE(three.valid);
    Eval bad = eval(three, 0.5);
    EXPECT_EQ(bad.error.level, 2);
    EXPECT_EQ(bad.error.message, "Invalid parametric expression.");
    // A quarter turn moves the origin exactly and keeps the scaling.
    ParametricPathSection turned(full.expression, {100, 200}, 0, 1.5, false, 0, 100, constant(0), constant(0));
    turned.transform(7, 9, false, 90, 1);
    // Exact equality requires the quarter turn to map (100, 200) to (-200, 100) without the tiny
    // remainder that a computed cosine of 90 degrees would leave.
    EXPECT_EQ(turned.origin, (RealVec2{-200 + 7, 100 + 9}));
    EXPECT_EQ(turned.scaling, 1.5);
    EXPECT_EQ(turned.rotation, 90);
    Eval te = eval(turned, 0.5);
    EXPECT_NEAR(te.position[0], -1.5 * 25000 - 200 + 7, 1e-6);
    EXPECT_NEAR(te.position[1], 1.5 * 100000 + 100 + 9, 1e-6);
    // Reflection negates the rotation already stored, 90 to -90, and the magnification multiplies
    // the scaling, 1.5 to 3.
    turned.transform(0, 0, true, 0, 2);
    EXPECT_TRUE(turned.x_reflection);
    EXPECT_EQ(turned.scaling, 3);
    EXPECT_EQ(turned.rotation, -90);
}

TEST(PathSection, ReprTexts) {
    ConfigGuard guard;
    auto s = corner(100);
    // The whole text is compared, so adding, dropping or reordering a printed field breaks these
    // expectations. Flags print as 0 or 1, and reals are shortened to six significant digits, as
    // in 707.107 and 1570.8 further down.
    EXPECT_EQ(s->repr(),
              "SegmentPathSection([(0, 0), (1000, 0), (1000, 1000)], -1, 0, size=2, min_evals=3, max_evals=10000, "
              "width=ConstantPathInterpolator(100, min_evals=1), offset=ConstantPathInterpolator(0, min_evals=1))");
    ArcPathSection arc({0.5, 0}, {1000, 1000}, {0, 0}, 0, 90, 0, 0, 1000, constant(0), constant(0));
    EXPECT_EQ(arc.repr(),
              "ArcPathSection((0.5, 0), (1000, 1000), (0, 0), 0, 90, 0, size=1, min_evals=1, max_evals=1000, "
              "width=ConstantPathInterpolator(0, min_evals=1), offset=ConstantPathInterpolator(0, min_evals=1))");
    BezierPathSection b({{0, 0}, {1000, 0}, {1000, 1000}}, 0, 100, constant(0), constant(0));
    EXPECT_EQ(b.repr(),
              "BezierPathSection([(0, 0), (1000, 0), (1000, 1000)], [(2000, 0), (0, 2000)], size=1, min_evals=3, "
              "max_evals=100, width=ConstantPathInterpolator(0, min_evals=1), offset=ConstantPathInterpolator(0, "
              "min_evals=1))");
    ParametricPathSection p(one_parameter({{"x", "u"}, {"y", "0"}, {"dx", "1"}, {"dy", "0"}}), {1, 2}, 30, 1.5, true,
                            0, 100, constant(0), constant(0));
    EXPECT_EQ(p.repr(),
              "ParametricPathSection(x = u\ny = 0\ndx = 1\ndy = 0, (1, 2), 30, 1.5, 1, size=1, min_evals=5, "
              "max_evals=100, width=ConstantPathInterpolator(0, min_evals=1), offset=ConstantPathInterpolator(0, "
              "min_evals=1))");
    ErrorHandler error;
    EulerPathSection circle(RealVec2{0, 0}, RealVec2{0, 0}, 1000, -90, 0, 0, 0, 100, constant(0), constant(0), error);
    EXPECT_EQ(circle.repr(),
              "EulerPathSection((0, 0), (0, 0), (0, 0), (707.107, 292.893), 1, 1000, (1570.8, 0), 0, 0, -45, 0, "
              "size=1, min_evals=5, max_evals=100, width=ConstantPathInterpolator(0, min_evals=1), "
              "offset=ConstantPathInterpolator(0, min_evals=1))");
}

// The memo finds every entry by its exact parameter and piece across many growths of its index,
// and nothing else: a neighbouring parameter, the other zero or another piece is not found.
TEST(SpineMemo, FindsEveryEntryByExactParameterAndPiece) {
    SpineMemo memo;
    EXPECT_EQ(memo.find(0, 0.0), nullptr);
    const size_t count = 5000;
    // Both loops call this with the same k and so get bit-identical parameters, which the exact
    // lookup depends on.
    auto parameter = [](size_t k) { return static_cast<double>(k) / 7.0; };
    for (size_t k = 0; k < count; ++k) {
        double t = parameter(k);
        memo.insert({k % 3, t, {t, -t}, {1.0, 0.0}, double(k), 0.5, -double(k), {0.0, 1.0}});
    }
    for (size_t k = 0; k < count; ++k) {
        double t = parameter(k);
        const SpineMemo::Entry* entry = memo.find(k % 3, t);
        ASSERT_NE(entry, nullptr) << k;
        EXPECT_EQ(entry->width, double(k));
        EXPECT_EQ(entry->offset, -double(k));
        EXPECT_EQ(entry->position[1], -t);
        EXPECT_EQ(memo.find(k % 3 + 1, t), nullptr) << k;
        // Stored parameters are about 1/7 apart, so the next representable number after t cannot
        // belong to another entry.
        EXPECT_EQ(memo.find(k % 3, std::nextafter(t, 1e9)), nullptr) << k;
    }
    EXPECT_NE(memo.find(0, 0.0), nullptr);
    // The two zeros compare equal as numbers, so a lookup using plain equality would find the
    // entry stored for 0.0.
    EXPECT_EQ(memo.find(0, -0.0), nullptr);
    // Cleared, it keeps its storage and finds nothing until entries come again.
    size_t capacity = memo.capacity();
    memo.clear();
    EXPECT_EQ(memo.capacity(), capacity);
    // A step of 97 is not a multiple of 3, so the samples go through all three pieces.
    for (size_t k = 0; k < count; k += 97) EXPECT_EQ(memo.find(k % 3, parameter(k)), nullptr) << k;
    // 0.5 is not a multiple of 1/7, so this entry is new to the memo and cannot be confused with
    // one from before the clear.
    memo.insert({1, 0.5, {1.0, 2.0}, {1.0, 0.0}, 3.0, 0.0, 4.0, {0.0, 1.0}});
    ASSERT_NE(memo.find(1, 0.5), nullptr);
    EXPECT_EQ(memo.find(1, 0.5)->width, 3.0);
    EXPECT_EQ(memo.find(0, 0.5), nullptr);
}

}  // namespace test_path_section
