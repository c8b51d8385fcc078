/*
 * Checks the functions that turn a few dimensions into lists of polygons, rectangles and circles:
 * crosses, tapers, couplers with ports, rulers, vernier scales, and straight or focused gratings.
 * Most cases compare exact integer coordinates, so they pin rounding and list order as well as
 * shape. Gratings take their fill factor from a compiled Expression, which the first two helpers
 * build, and report bad input through an ErrorHandler together with an empty list. The focused
 * gratings take lengths as real numbers, where 1 corresponds to 100000 coordinate units.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/expression.h"
#include "geometry/circle.h"
#include "geometry/grating_generators.h"
#include "geometry/rectangle.h"
#include "geometry/shape_generators.h"
#include "shape_test_support.h"

namespace test_shape_generators {

using namespace velt;
using shape_test::ConfigGuard;

namespace {
// The parameter u is declared although the entry is constant, because a grating rejects an
// expression that does not have exactly one parameter. Compilation has to follow append_entry, so
// that it includes the entry.
Expression constant_fill(double value) {
    Expression e({"u"});
    e.append_entry("ff", "", value);
    ErrorHandler error;
    e.compile(error);
    return e;
}
Expression fill_expression(const char* text) {
    Expression e({"u"});
    e.append_entry("ff", text, 0);
    ErrorHandler error;
    e.compile(error);
    return e;
}
// The static_cast checks nothing at run time, so the kind is tested first. ASSERT macros need a
// void function, which leaves EXPECT here. The reference is valid while the shared_ptr's structure
// lives.
const Rectangle& rect(const std::shared_ptr<Structure>& s) {
    EXPECT_EQ(s->kind, RectangleKind);
    return static_cast<const Rectangle&>(*s);
}
const Circle& circ(const std::shared_ptr<Structure>& s) {
    EXPECT_EQ(s->kind, CircleKind);
    return static_cast<const Circle&>(*s);
}
}  // namespace

TEST(ShapeGenerators, CrossAndTaper) {
    ConfigGuard guard;
    // The first argument is the reach of an arm from the centre and the second its full width, so
    // the corners lie at ±1000 and ±100.
    auto c = cross(1000, 200);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->vertices, (Ring{{-1000, -100}, {-100, -100}, {-100, -1000}, {100, -1000}, {100, -100}, {1000, -100},
                                 {1000, 100}, {100, 100}, {100, 1000}, {-100, 1000}, {-100, 100}, {-1000, 100}}));
    // No cross is made when half the width rounds down to 0 (1 / 2), when it reaches the arm's end
    // (2000 / 2 = 1000), or when the arm has no length.
    EXPECT_FALSE(cross(1000, 1));
    EXPECT_FALSE(cross(1000, 2000));
    EXPECT_FALSE(cross(0, 200));

    auto t = linear_taper(1000, 0, 400);
    ASSERT_TRUE(t);
    // A start width of 0 merges two corners into one, which leaves a triangle; the other end is
    // 400 / 2 = 200 to either side.
    EXPECT_EQ(t->vertices, (Ring{{0, 0}, {1000, -200}, {1000, 200}}));
    EXPECT_FALSE(linear_taper(1000, 0, 0));
    EXPECT_FALSE(linear_taper(-5, 100, 100));
    EXPECT_FALSE(linear_taper(1000, -100, 100));
}

TEST(ShapeGenerators, Mmi) {
    ConfigGuard guard;
    // The pairs hold the left and the right value. A last pair of 0 spreads the ports evenly over
    // the body: 500000 / 2 gives a pitch of 250000 and centres at ±125000.
    StructureList tapered = mmi(1000000, 500000, {2, 2}, {100000, 100000}, {50000, 50000}, {100000, 100000}, {0, 0});
    // The body comes first, then the left ports and then the right ones, each side from bottom to
    // top.
    ASSERT_EQ(tapered.size(), 5u);
    EXPECT_TRUE(rect(tapered[0]) == Rectangle(IntVec2{0, 0}, IntVec2{1000000, 500000}, 0));
    const Polygon& left = static_cast<const Polygon&>(*tapered[1]);
    // The port is 50000 wide at its outer end, -150000 to -100000, and 100000 wide where it meets
    // the body, -175000 to -75000.
    EXPECT_EQ(left.vertices, (Ring{{-600000, -150000}, {-500000, -175000}, {-500000, -75000}, {-600000, -100000}}));
    const Polygon& right_top = static_cast<const Polygon&>(*tapered[4]);
    EXPECT_EQ(right_top.vertices, (Ring{{600000, 150000}, {500000, 175000}, {500000, 75000}, {600000, 100000}}));

    // When both ends of a port have the same width it becomes a Rectangle instead of a Polygon.
    StructureList straight = mmi(1000000, 500000, {2, 2}, {100000, 100000}, {50000, 50000}, {50000, 50000}, {0, 0});
    ASSERT_EQ(straight.size(), 5u);
    EXPECT_TRUE(rect(straight[1]) == Rectangle(IntVec2{-550000, -125000}, IntVec2{100000, 50000}, 0));
    EXPECT_TRUE(rect(straight[4]) == Rectangle(IntVec2{550000, 125000}, IntVec2{100000, 50000}, 0));

    StructureList three = mmi(1000000, 100000, {0, 3}, {100000, 100000}, {5000, 5000}, {5000, 5000}, {0, 0});
    ASSERT_EQ(three.size(), 4u);
    // The pitch is 100000 / 3, and the outer centres are rounded to whole units, so they stay
    // symmetric about 0.
    EXPECT_EQ(rect(three[1]).center[1], -33333);
    EXPECT_EQ(rect(three[2]).center[1], 0);
    EXPECT_EQ(rect(three[3]).center[1], 33333);

    // No body without a positive size; the ports are still made.
    EXPECT_EQ(mmi(0, 100, {1, 1}, {10, 10}, {5, 5}, {5, 5}, {20, 20}).size(), 2u);
}

TEST(ShapeGenerators, Ruler) {
    ConfigGuard guard;
    StructureList markers = ruler(100000, 11, 10, 5, 400000, 300000, 200000, 50000, false);
    ASSERT_EQ(markers.size(), 11u);
    // Indices 0 and 10 are multiples of both 10 and 5 and take the longest mark, so the larger
    // period has priority; index 5 takes the middle length.
    const int64_t lengths[] = {400000, 200000, 200000, 200000, 200000, 300000,
                               200000, 200000, 200000, 200000, 400000};
    for (size_t i = 0; i < 11; ++i) {
        const Rectangle& r = rect(markers[i]);
        EXPECT_EQ(r.size, (IntVec2{50000, lengths[i]}));
        // The centre lies at half the length, so marks of different lengths all stand on y = 0.
        EXPECT_EQ(r.center, (IntVec2{int64_t(i) * 100000, lengths[i] / 2}));
    }
    // Widths are rounded down to an even number: 3 becomes 2, and the 1 below becomes 0, which
    // leaves no marks.
    EXPECT_EQ(rect(ruler(100000, 3, 10, 5, 4, 3, 2, 3, false)[0]).size[0], 2);
    EXPECT_TRUE(ruler(100000, 3, 10, 5, 4, 3, 2, 1, false).empty());
    // Periods of 0 switch off the two longer kinds of mark.
    StructureList minor_only = ruler(100000, 6, 0, 0, 400000, 300000, 200000, 5000, false);
    for (auto& m : minor_only) EXPECT_EQ(rect(m).size[1], 200000);
    StructureList triangles = ruler(100000, 3, 10, 5, 400000, 300000, 200000, 50000, true);
    ASSERT_EQ(triangles.size(), 3u);
    EXPECT_EQ(static_cast<const Polygon&>(*triangles[1]).vertices,
              (Ring{{100000, 0}, {125000, 200000}, {75000, 200000}}));
}

TEST(ShapeGenerators, Vernier) {
    ConfigGuard guard;
    auto [main_scale, secondary] = vernier_scale(100000, 10, 200000, 20000, 0, false);
    ASSERT_EQ(main_scale.size(), 11u);
    ASSERT_EQ(secondary.size(), 11u);
    for (int64_t i = 0; i <= 10; ++i) {
        EXPECT_EQ(rect(main_scale[i]).center, (IntVec2{i * 100000, 100000}));
        // The second scale has a pitch of 100000 * 9 / 10 = 90000 and hangs below the axis. Its
        // mark 10 at 900000 therefore meets mark 9 of the main scale.
        EXPECT_EQ(rect(secondary[i]).center, (IntVec2{i * 90000, -100000}));
    }
    // With a single division the second pitch would be 100000 * 0 / 1 = 0, so neither scale is
    // made.
    auto none = vernier_scale(100000, 1, 200000, 20000, 0, false);
    EXPECT_TRUE(none.first.empty() && none.second.empty());
    auto tri = vernier_scale(100000, 2, 200000, 20000, 1000, true);
    // The gap of 1000 is split between the scales, so the tip sits at y = 500 and the far edge at
    // 200000 + 500.
    EXPECT_EQ(static_cast<const Polygon&>(*tri.first[0]).vertices, (Ring{{0, 500}, {10000, 200500}, {-10000, 200500}}));
}

TEST(Gratings, Straight) {
    ConfigGuard guard;
    ErrorHandler error;
    Expression half = constant_fill(0.5);
    // A tooth fills the end of its period, not the start: the first covers 50000 to 100000 and is
    // centred at 75000.
    StructureList teeth = grating(100000, 3, 50000, half, 0, 0, error);
    ASSERT_EQ(teeth.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(rect(teeth[i]) == Rectangle(IntVec2{75000 + 100000 * i, 0}, IntVec2{50000, 50000}, 0));

    Expression ramp = fill_expression("u");
    teeth = grating(100000, 3, 50000, ramp, 0, 0, error);
    // Over three periods u takes the values 0, 0.5 and 1. The first tooth would have no width and
    // is left out; the last fills its period from 200000 to 300000.
    ASSERT_EQ(teeth.size(), 2u);
    EXPECT_TRUE(rect(teeth[0]) == Rectangle(IntVec2{175000, 0}, IntVec2{50000, 50000}, 0));
    EXPECT_TRUE(rect(teeth[1]) == Rectangle(IntVec2{250000, 0}, IntVec2{100000, 50000}, 0));
    EXPECT_EQ(grating(100000, 0, 50000, half, 1000, 500, error).size(), 1u);
    EXPECT_EQ(grating(100000, 1, 50000, ramp, 0, 0, error).size(), 0u);  // u = 0 only
    EXPECT_TRUE(grating(100000, 3, 0, half, 0, 0, error).empty());
    EXPECT_FALSE(error.failed());

    Expression two({"u", "v"});
    two.compile(error);
    ErrorHandler two_error;
    EXPECT_TRUE(grating(100000, 3, 50000, two, 0, 0, two_error).empty());
    EXPECT_EQ(two_error.message, "Expression 'fill_factor' must have a single parameter.");

    Expression infinite = fill_expression("1 / u");
    ErrorHandler infinite_error;
    // At u = 0 the fill factor is infinite. The later values, 2 and 1, are finite, but one bad
    // value is enough to discard the whole grating.
    EXPECT_TRUE(grating(100000, 3, 50000, infinite, 0, 0, infinite_error).empty());
    EXPECT_EQ(infinite_error.message, "Expression 'fill_factor' must evaluate to a finite number.");

    StructureList apodized = apodized_grating({10, 20}, {6, 6}, 5, 0, 0);
    ASSERT_EQ(apodized.size(), 2u);
    // The lists hold gaps and tooth widths, the gap coming first: 10 + 6 / 2 = 13, then 16 + 20 +
    // 6 / 2 = 39.
    EXPECT_EQ(rect(apodized[0]).center[0], 13);
    EXPECT_EQ(rect(apodized[1]).center[0], 39);
    StructureList holed = apodized_grating({10, 20, 5}, {6, 0, 6}, -5, 0, 0);
    ASSERT_EQ(holed.size(), 2u);
    // The tooth of width 0 is not drawn, but the gap of 20 before it still moves the next tooth.
    // The transverse size of -5 counts by its magnitude.
    EXPECT_EQ(rect(holed[1]).center[0], 10 + 6 + 20 + 5 + 3);
    EXPECT_EQ(rect(holed[1]).size[1], 5);
}

TEST(Gratings, Focused) {
    ConfigGuard guard;
    ErrorHandler error;
    Expression half = constant_fill(0.5);
    StructureList teeth = focused_grating(1.55, 0.5, 0, 10, 2, 30, 0, true, false, half, error);
    // The focal length is 10 / 0.5 = 20 periods and the grating ends at 24; both ends count, which
    // makes five teeth. With a fill of 0.5 the first one spans 10 to 10.25.
    ASSERT_EQ(teeth.size(), 5u) << error.message;
    const Circle& first = circ(teeth[0]);
    EXPECT_EQ(first.inner_radius, (IntVec2{1000000, 1000000}));
    EXPECT_EQ(first.radius, (IntVec2{1025000, 1025000}));
    EXPECT_EQ(first.center, (IntVec2{0, 0}));
    // With the first flag true, 30 is a full opening angle, split evenly about the axis.
    EXPECT_EQ(first.sector, (RealVec2{-15, 15}));

    teeth = focused_grating(1.55, 0.5, 0, 10, 2, 100, 0, false, false, half, error);
    // Here 100 is a width, far more than the radii of 10 to 12 can span, so the half angle is held
    // at 90 degrees.
    for (auto& t : teeth) EXPECT_EQ(circ(t).sector, (RealVec2{-90, 90}));

    teeth = focused_grating(1.55, 0.5, 0, 10, 2, 30, 0.5, true, true, half, error);
    ASSERT_EQ(teeth.size(), 6u);
    ASSERT_EQ(teeth[0]->kind, PolygonKind);
    const Ring& taper = static_cast<const Polygon&>(*teeth[0]).vertices;
    size_t apex = std::find(taper.begin(), taper.end(), IntVec2{0, -25000}) - taper.begin();
    ASSERT_LT(apex, taper.size());
    // The input edge is 0.5 wide, from y = 25000 to -25000 at x = 0. Adding the ring size before
    // the modulo lets the lookup wrap when the corner found is the first vertex.
    EXPECT_EQ(taper[(apex + taper.size() - 1) % taper.size()], (IntVec2{0, 25000}));
    // The arc is the level of tooth index 19.5: radius 9.75.
    for (const IntVec2& p : taper)
        if (p[0] != 0) {
            EXPECT_NEAR(std::hypot(double(p[0]), double(p[1])), 975000, 100);
        }
    // Half a period is 0.25, more than the focal length of 0.2, so the taper would end behind the
    // focal point; it is left out and the list starts with a tooth.
    EXPECT_EQ(focused_grating(1.55, 0.5, 0, 0.2, 2, 30, 0.5, true, true, half, error)[0]->kind, CircleKind);
    EXPECT_FALSE(error.failed());

    struct Check {
        double wavelength, period, focal, length, width, input;
        const char* message;
    };
    // In the first six rows the values after the tested one are still invalid, so the table fixes
    // the order of the checks too. In the last row NaN passes the test for a positive wavelength
    // and is stopped by the index condition.
    const Check checks[] = {
        {0, 0, -1, -1, 0, -1, "'wavelength' must be positive."},
        {1.55, 0, -1, -1, 0, -1, "'period' must be positive."},
        {1.55, 0.5, -1, -1, 0, -1, "'focal_length' must be non-negative."},
        {1.55, 0.5, 10, -1, 0, -1, "'grating_length' must be non-negative."},
        {1.55, 0.5, 10, 2, 0, -1, "'width' and 'angle' must be positive."},
        {1.55, 0.5, 10, 2, 30, -1, "'input_width' must be non-negative."},
        {1.55, 0.5, 1e300, 2, 30, 0, "Grating dimensions must be finite and within the coordinate range."},
        {NAN, 0.5, 10, 2, 30, 0, "Effective index must be larger than the magnitude of 'n_sin'."},
    };
    for (const Check& c : checks) {
        ErrorHandler e;
        EXPECT_TRUE(focused_grating(c.wavelength, c.period, 0, c.focal, c.length, c.width, c.input, false, true, half, e)
                        .empty());
        EXPECT_EQ(e.message, c.message);
    }
    // |n_sin| at or above the grating index: no ellipses to draw.
    ErrorHandler steep;
    // 1.55 / 0.5 = 3.1 alone would exceed 2; the error arises because n_sin is added to it, giving
    // an index of 1.1.
    EXPECT_TRUE(focused_grating(1.55, 0.5, -2, 10, 2, 30, 0, true, false, half, steep).empty());
    EXPECT_EQ(steep.message, "Effective index must be larger than the magnitude of 'n_sin'.");
}

TEST(Gratings, ApodizedFocused) {
    ConfigGuard guard;
    ErrorHandler error;
    StructureList teeth = apodized_focused_grating({1, 1}, {0.5, 0.5}, {3, 3}, 0, 10, 30, 0, true, false, error);
    ASSERT_EQ(teeth.size(), 2u);
    EXPECT_EQ(circ(teeth[0]).inner_radius[0], 1000000);
    EXPECT_EQ(circ(teeth[0]).radius[0], 1050000);
    // The first tooth starts at the focal length itself, 10, and ends at 10.5. The second follows
    // after its gap of 1, at 11.5.
    EXPECT_EQ(circ(teeth[1]).inner_radius[0], 1150000);
    EXPECT_EQ(circ(teeth[1]).radius[0], 1200000);

    ErrorHandler bad;
    // The first index is valid, yet the 0 in second place rejects the whole call.
    EXPECT_TRUE(apodized_focused_grating({1, 1}, {0.5, 0.5}, {2.8, 0}, 0, 10, 30, 0, true, false, bad).empty());
    EXPECT_EQ(bad.message, "'n_eff' must be a positive value.");
    ErrorHandler steep;
    EXPECT_TRUE(apodized_focused_grating({1}, {0.5}, {1.2}, 1.5, 10, 30, 0, true, false, steep).empty());
    EXPECT_EQ(steep.message, "Effective index must be larger than the magnitude of 'n_sin'.");
    // A taper level behind the focal point draws no taper.
    EXPECT_EQ(apodized_focused_grating({20}, {0.5}, {3}, 0, 10, 30, 0.5, true, true, error).size(), 1u);
    // A gap of 1 leaves room in front of the focal length of 10, so a taper joins the tooth; the
    // gap of 20 above did not.
    EXPECT_EQ(apodized_focused_grating({1}, {0.5}, {3}, 0, 10, 30, 0.5, true, true, error).size(), 2u);
    EXPECT_FALSE(error.failed());
}

}  // namespace test_shape_generators
