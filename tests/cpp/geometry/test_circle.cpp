/*
 * Exercises the circle shape, which also covers ellipses, rings and sectors, from its geometry to
 * its text, SVG, binary and JSON forms. Simple cases are answered by closed formulas, while others
 * draw a polygon first and keep it in polygon_cache, so several tests look at that cache to see
 * which way was taken. Moving or transforming the shape must drop the cached polygon. The geometry
 * tests that draw polygons fix grid and tolerance through ConfigGuard, because the number of
 * chords depends on the tolerance. The record tests write shapes, read them back and feed the
 * readers altered input that must be converted or refused.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/properties.h"
#include "base/varint.h"
#include "geometry/circle.h"
#include "geometry/label.h"
#include "geometry/rectangle.h"
#include "geometry/polygon.h"
#include "geometry/structure_records.h"
#include "store/store_document.h"
#include "shape_test_support.h"

namespace test_circle {

using namespace velt;
using shape_test::ConfigGuard;

namespace {
// A sector of (0, 0) stands for the full turn and an inner radius of (0, 0) for no hole.
Circle circle(int64_t r, IntVec2 center = {0, 0}) { return Circle({r, r}, {0, 0}, center, {0, 0}, 0, 0); }
Circle shape(IntVec2 radius, IntVec2 inner, IntVec2 center, RealVec2 sector, double rotation,
             uint32_t min_evals = 0) {
    return Circle(radius, inner, center, sector, rotation, min_evals);
}
IntBox box(int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return IntBox{{x0, y0}, {x1, y1}}; }
}  // namespace

TEST(Circle, VertexCounts) {
    ConfigGuard guard;
    ErrorHandler error;
    struct Case {
        Circle circle;
        size_t vertices;
    };
    // With tolerance 500 and radius 100000, half a chord's angle is acos(1 - 0.005) = 0.10004, and
    // pi / 0.10004 + 0.5 = 31.9 gives 31 vertices. Radius 1000 gives acos(0.5) = pi / 3 and
    // therefore 3. A min_evals of 64 raises the first count to 64, and radius 0 leaves a single
    // point.
    const Case cases[] = {
        {circle(100000), 31},
        {shape({100000, 100000}, {0, 0}, {0, 0}, {0, 90}, 0), 8 + 1},
        {shape({100000, 100000}, {0, 0}, {0, 0}, {0, 0}, 0, 64), 64},
        {circle(1000), 3},
        {circle(0), 1},
    };
    // The row is taken by value because to_polygon fills the cache of the circle it is called on,
    // which a const row would not allow.
    for (Case c : cases) EXPECT_EQ(c.circle.to_polygon(error).vertices.size(), c.vertices) << c.circle.to_string(true);
}

TEST(Circle, ClosedForms) {
    ConfigGuard guard;
    ErrorHandler error;
    Circle unit = circle(100000);
    EXPECT_TRUE(unit.area(error).magnitude == uint128_t(std::trunc(M_PI * 1e10)));
    // Lengths round to the nearest unit while areas are cut off: 628318.53 becomes 628319, but
    // 31415926535.9 becomes 31415926535.
    EXPECT_EQ(unit.perimeter(error), int64_t(2 * M_PI * 1e5 + 0.5));
    EXPECT_EQ(unit.bounds(error), box(-100000, -100000, 100000, 100000));
    EXPECT_TRUE(unit.polygon_cache.vertices.empty());  // none of these polygonised

    // Both the area, pi * (25 - 9), and the perimeter, 2 * pi * (5 + 3), come to 50.27 here, so
    // the two expected values of 50 are a coincidence of the radii.
    Circle ring = shape({5, 5}, {3, 3}, {0, 0}, {0, 0}, 0);
    EXPECT_TRUE(ring.area(error).magnitude == 50u);
    EXPECT_EQ(ring.perimeter(error), 50);
    Circle ring_sector = shape({5, 5}, {3, 3}, {0, 0}, {0, 90}, 0);
    EXPECT_TRUE(ring_sector.area(error).magnitude == 12u);
    // A quarter of both arcs is 12.57 and the two straight ends add 2 each, so 16.57 rounds to 17.
    EXPECT_EQ(ring_sector.perimeter(error), 17);

    struct Section {
        int64_t coordinate;
        std::vector<Interval> expected;
    };
    // At 0 the line crosses the hole and leaves two intervals. At 4 it passes outside the inner
    // radius 3, with half width sqrt(25 - 16) = 3. At 5 it only touches the circle, which counts
    // as no section.
    const Section sections[] = {{0, {{-5, -3}, {3, 5}}}, {4, {{-3, 3}}}, {5, {}}, {-4, {{-3, 3}}}};
    for (const Section& s : sections) EXPECT_EQ(ring.cross_section(0, s.coordinate, error), s.expected);
    EXPECT_TRUE(ring.cross_section(2, 0, error).empty());
    EXPECT_TRUE(ring.polygon_cache.vertices.empty());

    // A quarter turn just swaps the two radii, so the bounds need no polygon; at 45 degrees they
    // are taken from the drawn polygon instead.
    Circle ellipse = shape({200000, 100000}, {0, 0}, {0, 0}, {0, 0}, 90);
    EXPECT_EQ(ellipse.bounds(error), box(-100000, -200000, 100000, 200000));
    EXPECT_TRUE(ellipse.polygon_cache.vertices.empty());
    ellipse.rotation = 45;
    IntBox slanted = ellipse.bounds(error);
    EXPECT_FALSE(ellipse.polygon_cache.vertices.empty());
    EXPECT_EQ(slanted, ellipse.polygon_cache.bounds());

    // Full ellipses have a closed-form area; elliptical sectors and perimeters come from the polygon.
    EXPECT_TRUE(ellipse.area(error).magnitude == uint128_t(std::trunc(2e10 * M_PI)));
    EXPECT_EQ(ellipse.perimeter(error), ellipse.polygon_cache.perimeter(error));
    ellipse.sector = {0, 60};
    // Assigning a field leaves polygon_cache as it was, still holding the full ellipse, so it must
    // be cleared by hand before the sector is measured.
    ellipse.clear_cache();
    // The area is taken in its own statement because it fills the cache that the next line reads;
    // inside one EXPECT_EQ the order of the two operands would not be fixed.
    ExactValue sector_area = ellipse.area(error);
    EXPECT_EQ(sector_area, ellipse.polygon_cache.area());
    EXPECT_TRUE(circle(0).is_empty(error));
    EXPECT_FALSE(unit.is_empty(error));
}

TEST(Circle, SectorOrderAndCache) {
    ConfigGuard guard;
    ErrorHandler error;
    // The bounds are given in falling order and the constructor sorts them, so later code can rely
    // on sector[0] <= sector[1].
    Circle c = shape({100000, 100000}, {0, 0}, {0, 0}, {90, 0}, 0);
    EXPECT_EQ(c.sector, (RealVec2{0, 90}));
    c.ensure_properties().entries["p"] = {PropertyValue(int64_t(1))};
    Polygon first = c.to_polygon(error);
    ASSERT_TRUE(first.properties);
    EXPECT_FALSE(c.polygon_cache.vertices.empty());
    EXPECT_EQ(c.to_polygon(error).vertices, first.vertices);
    c.translate(1000, 0, error);
    EXPECT_TRUE(c.polygon_cache.vertices.empty());
    // Fills the cache again; without this the check after transform would pass on a cache that
    // translate had already emptied.
    c.to_polygon(error);
    c.transform(0, 0, false, 10, 1, error);
    EXPECT_TRUE(c.polygon_cache.vertices.empty());
    auto copy = std::static_pointer_cast<Circle>(c.copy());
    EXPECT_TRUE(*copy == c);
    // The copy carries its own properties object, so a change to the properties of one shape does
    // not reach the other.
    EXPECT_TRUE(copy->properties && copy->properties != c.properties);
}

TEST(Circle, SectorsBeyondOneTurnDrawAsOneTurn) {
    ConfigGuard guard;
    ErrorHandler error;
    // From 10 to 370 degrees is exactly one turn, the reference for the longer spans below. Those
    // must not be drawn as repeated laps, which would multiply both the vertices and the area.
    Circle turn = shape({100000, 100000}, {0, 0}, {0, 0}, {10, 370}, 0);
    size_t one_turn = turn.to_polygon(error).vertices.size();
    ExactValue turn_area = turn.area(error);
    for (RealVec2 sector : {RealVec2{10, 1e10}, RealVec2{-9.2e13, 63.5}, RealVec2{32.5, 42949.67}}) {
        Circle c = shape({100000, 100000}, {0, 0}, {0, 0}, sector, 0);
        EXPECT_LE(c.to_polygon(error).vertices.size(), one_turn + 1) << sector[0];
        EXPECT_EQ(c.area(error).magnitude, turn_area.magnitude) << sector[0];
        EXPECT_EQ(c.perimeter(error), turn.perimeter(error)) << sector[0];
    }
    // Spans up to one turn are drawn as given.
    Circle half = shape({100000, 100000}, {0, 0}, {0, 0}, {0, 180}, 0);
    // Both areas are whole numbers: 31415926535 / 2 cuts off to 15707963267, the same as pi / 2 *
    // 1e10 cut off.
    EXPECT_EQ(half.area(error).magnitude, turn_area.magnitude / 2);
    EXPECT_FALSE(error.failed());
}

// Huge radii take at most 8192 chords per turn (a boolean over millions of points would take
// gigabytes, an inset of a ring seconds); radii up to about 1.36e7 times the tolerance keep the
// tolerance's count, and an asked-for minimum still counts.
TEST(Circle, ChordsPerTurnAreBounded) {
    ConfigGuard guard;
    ErrorHandler error;
    // Just under the bound: the radius is 6.75e9, alpha is about sqrt(2 / 1.35e7) = 3.849e-4, and
    // pi / alpha gives 8162 vertices, still fewer than 8192.
    const double r_exact = 1.35e7 * double(config.tolerance);
    const auto exact = static_cast<int64_t>(r_exact);
    const double alpha = std::acos(1.0 - double(config.tolerance) / r_exact);
    EXPECT_EQ(circle(exact).to_polygon(error).vertices.size(), size_t(M_PI / alpha + 0.5));
    EXPECT_GT(circle(exact).to_polygon(error).vertices.size(), 8100u);
    for (int64_t r : {int64_t(1e12), int64_t(4e18), int64_t(9.2e18)}) {
        EXPECT_EQ(circle(r).to_polygon(error).vertices.size(), 8192u) << r;
        // A quarter turn gets 8192 / 4 = 2048 chords, hence at most 2049 points on each of the two
        // arcs of the ring.
        const size_t quarter = shape({r, r}, {r / 2, r / 2}, {0, 0}, {0, 90}, 0).to_polygon(error).vertices.size();
        EXPECT_LE(quarter, 2u * (2048u + 1u)) << r;
        EXPECT_EQ(shape({r, r}, {0, 0}, {0, 0}, {0, 0}, 0, 100000).to_polygon(error).vertices.size(), 100000u);
    }
    EXPECT_FALSE(error.failed()) << error.message;
}

// Every edge of a polygonised circle or ellipse stays within the tolerance of the outline: the
// chord's sagitta r - sqrt(r^2 - (c / 2)^2) for circles, the distance of the arc midpoint to the
// chord for ellipses; half a grid more allows for the rounding of the vertices.
TEST(Circle, EdgesWithinTolerance) {
    ConfigGuard guard;
    ErrorHandler error;
    for (int64_t tolerance : {500, 100, 2000}) {
        config.tolerance = tolerance;
        // Each coordinate may be off by half a grid, so a vertex may be off by that times sqrt(2):
        // 500 + 70.7 for the first tolerance. The slack also covers the rounded chord count, since
        // 31 chords at radius 100000 have a sagitta of about 513.
        double limit = double(tolerance) + 0.5 * double(config.grid) * std::sqrt(2.0);
        for (int64_t r : {20000, 100000, 2500000}) {
            Polygon p = circle(r, {300, -700}).to_polygon(error);
            const Ring& ring = p.vertices;
            for (size_t i = 0; i < ring.size(); ++i) {
                const IntVec2& a = ring[i];
                const IntVec2& b = ring[(i + 1) % ring.size()];
                double c = std::hypot(double(b[0] - a[0]), double(b[1] - a[1]));
                double sagitta = double(r) - std::sqrt(double(r) * double(r) - c * c / 4);
                EXPECT_LE(sagitta, limit) << "r " << r << " edge " << i;
            }
        }
        double rx = 300000, ry = 120000, rotation = 25;
        Circle ellipse = shape({300000, 120000}, {0, 0}, {0, 0}, {0, 0}, rotation);
        Polygon p = ellipse.to_polygon(error);
        const Ring& ring = p.vertices;
        size_t n = ring.size();
        double co = std::cos(rotation * M_PI / 180), si = std::sin(rotation * M_PI / 180);
        for (size_t i = 0; i < n; ++i) {
            // Takes vertex i to lie at the parameter 2 * pi * i / n, so the half step is the point
            // of the arc midway between the ends of edge i. Vertices spaced in another way would
            // make this measure the wrong point.
            double t = 2 * M_PI * (double(i) + 0.5) / double(n);
            double x = rx * std::cos(t), y = ry * std::sin(t);
            double px = co * x - si * y, py = si * x + co * y;
            const IntVec2& a = ring[i];
            const IntVec2& b = ring[(i + 1) % n];
            double ex = double(b[0] - a[0]), ey = double(b[1] - a[1]);
            // The cross product of the edge with the vector from a to the arc point, divided by
            // the edge length, is the distance of that point from the line through the edge.
            double distance = std::fabs((px - double(a[0])) * ey - (py - double(a[1])) * ex) / std::hypot(ex, ey);
            EXPECT_LE(distance, limit) << "ellipse edge " << i;
        }
    }
}

TEST(Circle, Transform) {
    ErrorHandler error;
    Circle reflected = shape({10, 10}, {0, 0}, {100, 50}, {0, 90}, 20);
    // The reflection in the x axis comes before the rotation: the center (100, 50) goes to (100,
    // -50) and then, by 90 degrees, to (50, 100). Mirroring negates the sector bounds and swaps
    // them to keep them in rising order, so (0, 90) becomes (-90, 0).
    reflected.transform(0, 0, true, 90, 1, error);
    EXPECT_EQ(reflected.sector, (RealVec2{-90, 0}));
    EXPECT_EQ(reflected.rotation, 90 - 20);
    EXPECT_EQ(reflected.center, (IntVec2{50, 100}));

    // A negative magnification is a half turn: the shape turns by 180 degrees, it is not mirrored.
    Circle turned = shape({10, 20}, {4, 5}, {100, 50}, {0, 90}, 20);
    turned.transform(0, 0, false, 0, -1, error);
    EXPECT_EQ(turned.sector, (RealVec2{0, 90}));
    EXPECT_EQ(turned.rotation, 200);
    EXPECT_EQ(turned.center, (IntVec2{-100, -50}));
    EXPECT_EQ(turned.radius, (IntVec2{10, 20}));
    EXPECT_EQ(turned.inner_radius, (IntVec2{4, 5}));

    Circle both = shape({10, 10}, {0, 0}, {100, 50}, {0, 90}, 20);
    // The reflection gives (100, -50) and the factor -2 gives (-200, 100). The radii grow by the
    // absolute value, and the sign is carried by the added 180 degrees.
    both.transform(0, 0, true, 0, -2, error);
    EXPECT_EQ(both.sector, (RealVec2{-90, 0}));
    EXPECT_EQ(both.rotation, -20 + 180);
    EXPECT_EQ(both.center, (IntVec2{-200, 100}));
    EXPECT_EQ(both.radius, (IntVec2{20, 20}));

    Circle full = shape({10, 20}, {0, 0}, {0, 0}, {0, 0}, 20);
    full.transform(0, 0, false, 0, -1, error);
    EXPECT_EQ(full.rotation, 200);
    // The rotation still reads 200, but a full ellipse repeats every half turn, so it equals the
    // one at 20.
    EXPECT_TRUE(full == shape({10, 20}, {0, 0}, {0, 0}, {0, 0}, 20));
}

TEST(Circle, TransformMatchesPolygon) {
    ConfigGuard guard;
    ErrorHandler error;
    struct Transform {
        int64_t tx, ty;
        bool reflection;
        double rotation, magnification;
        // Set where the vertices should land on the same grid points either way: quarter turns,
        // magnification 1 or -1, and offsets that are multiples of the grid of 100.
        bool exact;
    };
    const Transform transforms[] = {
        {300, -500, false, 90, 1, true},  {0, 0, true, 0, 1, true},       {100, 200, false, 0, -1, true},
        {0, 0, true, 180, -1, true},      {1000, 0, true, -90, 1, true},  {0, 0, false, 270, 1, true},
        {500, 700, false, 33, 1, false},  {0, 0, true, 71, -1.5, false},  {0, 0, false, 0, -0.5, false},
    };
    const Circle shapes[] = {
        shape({100000, 100000}, {0, 0}, {100000, 200000}, {0, 0}, 0),
        shape({300000, 100000}, {0, 0}, {100000, 200000}, {0, 0}, 0),
        shape({300000, 100000}, {100000, 50000}, {-200000, 0}, {0, 0}, 90),
        shape({200000, 200000}, {0, 0}, {0, 0}, {10, 100}, 0),
        shape({300000, 100000}, {100000, 50000}, {50000, -100000}, {-30, 120}, 0),
        shape({300000, 100000}, {0, 0}, {50000, -100000}, {20, 200}, 30),
    };
    for (const Circle& original : shapes) {
        for (const Transform& t : transforms) {
            Circle c(original);
            // A separate copy of the drawn polygon, so transforming it leaves the circle alone.
            // Drawing first also fills the circle's cache, so a transform that failed to drop it
            // would show up as a stale polygon below.
            Polygon before = c.to_polygon(error);
            before.transform(t.tx, t.ty, t.reflection, t.rotation, t.magnification, error);
            c.transform(t.tx, t.ty, t.reflection, t.rotation, t.magnification, error);
            Polygon after = c.to_polygon(error);
            double difference = shape_test::xor_area(before, after);
            int64_t q;
            // The shape's own rotation must be a quarter turn as well, which sends the ellipse at
            // 30 degrees to the looser check for every transform. The count returned in q is not
            // used.
            if (t.exact && quarter_turn_count(original.rotation, q)) {
                EXPECT_EQ(difference, 0) << original.to_string(true) << " / " << t.rotation << " " << t.magnification;
            } else {
                // Up to the rounding of the vertices to the grid (and the chord spacing when the
                // size changes).
                double limit = double(after.perimeter(error)) * 2 * double(config.grid + config.tolerance);
                EXPECT_LE(difference, limit) << original.to_string(true) << " / " << t.rotation;
            }
            // The circle may answer from a formula while the other side is measured on chords.
            // Chords cut off a little area, about 0.7 percent with 31 of them, which the 2 percent
            // allows for.
            EXPECT_NEAR(double(c.area(error).magnitude), std::fabs(before.area(error).to_double()),
                        0.02 * std::fabs(before.area(error).to_double()))
                << original.to_string(true);
        }
    }
}

TEST(Circle, Equality) {
    struct Case {
        Circle a, b;
        bool equal;
    };
    // Rotation does not count where it cannot be seen: full round shapes ignore it, and sectors
    // repeat every 360 degrees, so 10 equals 370. An inner radius of (4, 2) breaks the symmetry of
    // a round outline and makes rotation count again. The minimum number of points, 5 against 9,
    // plays no part in equality.
    const Case cases[] = {
        {shape({10, 10}, {0, 0}, {0, 0}, {0, 0}, 0), shape({10, 10}, {0, 0}, {0, 0}, {0, 0}, 37), true},
        {shape({10, 10}, {4, 4}, {0, 0}, {0, 0}, 0), shape({10, 10}, {4, 4}, {0, 0}, {0, 0}, 37), true},
        // Full ellipses: the same shape only every half turn.
        {shape({20, 10}, {0, 0}, {0, 0}, {0, 0}, 0), shape({20, 10}, {0, 0}, {0, 0}, {0, 0}, 180), true},
        {shape({20, 10}, {0, 0}, {0, 0}, {0, 0}, 0), shape({20, 10}, {0, 0}, {0, 0}, {0, 0}, 90), false},
        {shape({10, 10}, {4, 2}, {0, 0}, {0, 0}, 0), shape({10, 10}, {4, 2}, {0, 0}, {0, 0}, 90), false},
        {shape({10, 10}, {0, 0}, {0, 0}, {0, 90}, 10), shape({10, 10}, {0, 0}, {0, 0}, {0, 90}, 370), true},
        {shape({10, 10}, {0, 0}, {0, 0}, {0, 90}, 10), shape({10, 10}, {0, 0}, {0, 0}, {0, 90}, 100), false},
        {shape({10, 10}, {0, 0}, {0, 0}, {0, 90}, 0), shape({10, 10}, {0, 0}, {0, 0}, {0, 91}, 0), false},
        {shape({10, 10}, {0, 0}, {0, 0}, {0, 0}, 0), shape({10, 10}, {0, 0}, {0, 1}, {0, 0}, 0), false},
        {shape({10, 10}, {0, 0}, {0, 0}, {0, 0}, 0, 5), shape({10, 10}, {0, 0}, {0, 0}, {0, 0}, 0, 9), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.to_string(true) << " vs " << c.b.to_string(true);
        EXPECT_EQ(structure_equal(c.a, c.b), c.equal);
    }
}

TEST(Circle, GeometricEqualityWithPolygon) {
    ConfigGuard guard;
    ErrorHandler error;
    Circle c = circle(100000);
    Polygon p = c.to_polygon(error);
    // Plain equality tells the circle from its own polygon, while geometric equality accepts both
    // because they cover the same region.
    EXPECT_FALSE(structure_equal(c, p));
    EXPECT_TRUE(structure_geometry_equal(c, p, error));
}

TEST(Circle, TextAndSvg) {
    ConfigGuard guard;
    ErrorHandler error;
    Circle unit = circle(100000);
    // Text and SVG are in user units, so a radius of 100000 prints as 1.
    EXPECT_EQ(unit.to_string(true),
              "Circle(radius=(1, 1), inner_radius=(0, 0), center=(0, 0), sector=(0, 0), rotation=0, min_evals=0)");
    EXPECT_EQ(unit.to_string(false), "Circle at (0, 0)");
    EXPECT_EQ(unit.to_svg("", true, error), "<circle class=\"\" cx=\"0.000000\" cy=\"0.000000\" r=\"1.000000\" />");
    // Even a round circle writes its rotation, as a turn about its own center: move the center to
    // the origin, rotate, move back. The negated zero center prints as -0.000000.
    unit.rotation = 30;
    EXPECT_EQ(unit.to_svg("", true, error),
              "<circle class=\"\" cx=\"0.000000\" cy=\"0.000000\" r=\"1.000000\" transform=\"translate(0.000000 "
              "0.000000) rotate(30.000000) translate(-0.000000 -0.000000)\" />");
    Circle ellipse = shape({200000, 100000}, {0, 0}, {100000, 0}, {0, 0}, 0);
    EXPECT_EQ(ellipse.to_svg("a", true, error),
              "<ellipse class=\"a\" cx=\"1.000000\" cy=\"0.000000\" rx=\"2.000000\" ry=\"1.000000\" />");
    Circle ring = shape({200000, 200000}, {100000, 100000}, {0, 0}, {0, 0}, 0);
    // Calling rfind with position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(ring.to_svg("a", true, error).rfind("<path class=\"a\"", 0), 0u);
    Circle sector = shape({200000, 200000}, {0, 0}, {0, 0}, {0, 45}, 0);
    EXPECT_EQ(sector.to_svg("a", true, error), sector.to_polygon(error).to_svg("a", true, error));
    // With false the same call gives a whole document that starts with the XML declaration, not
    // just the element.
    std::string page = ellipse.to_svg("", false, error);
    EXPECT_EQ(page.rfind("<?xml", 0), 0u);
}

TEST(Circle, ContentKey) {
    std::string key;
    Circle c = shape({1, 2}, {3, 4}, {5, 6}, {7, 8}, 9, 10);
    EXPECT_TRUE(c.append_content_key(key));
    // The size fits 4 leading bytes, nine 8-byte numbers (two radii, center and sector with two
    // each, and the rotation) and a 4-byte min_evals, which puts min_evals at 4 + 72 = 76.
    EXPECT_EQ(key.size(), 80u);
    EXPECT_EQ(key[0], 1);
    EXPECT_EQ(key[4], 1);
    EXPECT_EQ(key[76], 10);
}

TEST(CircleRecords, NativeBytes) {
    using shape_test::hex;
    auto unit = std::make_shared<Circle>(circle(100000));
    std::string bytes = shape_test::record_bytes(unit);
    std::string radius;
    // Signed values are stored doubled, with the low bit left for the sign, so 100000 is written
    // as 200000.
    write_varint(radius, 200000);
    // Type 13, a byte of flags for the optional fields, the center and then the radii. The
    // explicit length is needed because the literal holds zero bytes, at which it would otherwise
    // end.
    EXPECT_EQ(hex(bytes), hex(std::string("\x0D\x00\x00\x00", 4) + radius + radius));
    ErrorHandler error;
    auto back = shape_test::read_record<Circle>(bytes, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *unit);

    auto full = std::make_shared<Circle>(shape({5, 6}, {1, 2}, {-1, 3}, {30, 30}, 45, 7));
    bytes = shape_test::record_bytes(full);
    // All four optional fields differ from their defaults, so four flag bits are set. The sector
    // (30, 30) spans nothing but is not (0, 0), so it is stored and comes back unchanged.
    EXPECT_EQ(bytes[1], 0x0F);
    back = shape_test::read_record<Circle>(bytes, error);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sector, (RealVec2{30, 30}));
    EXPECT_EQ(back->inner_radius, (IntVec2{1, 2}));
    EXPECT_EQ(back->rotation, 45);
    EXPECT_EQ(back->min_evals, 7u);

    // A stored sector (90, 0) reads back sorted.
    std::string sorted("\x0D\x02\x00\x00\x02\x02", 6);
    write_double(sorted, 90);
    write_double(sorted, 0);
    back = shape_test::read_record<Circle>(sorted, error);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sector, (RealVec2{0, 90}));
    EXPECT_FALSE(error.failed());

    ErrorHandler short_error;
    // Ten bytes are the six before the sector and half of its first double, so the read runs out
    // inside a number and must return null with the error set.
    EXPECT_FALSE(shape_test::read_record<Circle>(sorted.substr(0, 10), short_error));
    EXPECT_TRUE(short_error.failed());
}

TEST(CircleRecords, ReadersApplyTheConstructorChecks) {
    // Native: inner radius (3, 1) against radius (2, 2).
    std::string inner("\x0D\x01\x00\x00\x04\x04\x06\x02", 8);
    ErrorHandler error;
    EXPECT_FALSE(shape_test::read_record<Circle>(inner, error));
    EXPECT_EQ(error.message, "Inner radius larger or equal to outer radius.");
    // Native: a NaN rotation.
    std::string rotated("\x0D\x04\x00\x00\x04\x04", 6);
    write_double(rotated, std::nan(""));
    ErrorHandler nan_error;
    EXPECT_FALSE(shape_test::read_record<Circle>(rotated, nan_error));
    EXPECT_EQ(nan_error.message, "Angles and magnifications must be finite numbers.");

    ErrorHandler json_error;
    StoreDocument store(json_error);
    nlohmann::json json = Circle::to_json(*std::make_shared<Circle>(circle(5)), store, json_error);
    nlohmann::json equal = json;
    // Equality on one axis is refused too, since a hole of radius 5 in a radius of 5 leaves no
    // ring there.
    equal["inner_radius"] = {5, 1};
    EXPECT_FALSE(Circle::from_json(equal, store, json_error));
    EXPECT_EQ(json_error.message, "Inner radius larger or equal to outer radius.");
    // Null (how the JSON library writes NaN) reads as NaN and is refused like NaN.
    ErrorHandler null_error;
    nlohmann::json null_sector = json;
    null_sector["sector"] = {nullptr, 30.0};
    EXPECT_FALSE(Circle::from_json(null_sector, store, null_error));
    EXPECT_EQ(null_error.message, "Angles and magnifications must be finite numbers.");
}

// Rectangles and labels read with a non-finite angle or magnification are refused as well.
TEST(CircleRecords, OtherPlacementsRefuseNonFiniteAngles) {
    std::string nan_bytes;
    write_double(nan_bytes, std::nan(""));
    ErrorHandler rectangle_error;
    EXPECT_FALSE(shape_test::read_record<Rectangle>(std::string("\x0C\x03\x0A\x02\x02\x01", 6) + nan_bytes,
                                                    rectangle_error));
    // The message matters as well as the null result: a record that ran short would also fail to
    // read, but not with this text.
    EXPECT_EQ(rectangle_error.message, "Angles and magnifications must be finite numbers.");
    std::string infinite;
    write_double(infinite, INFINITY);
    ErrorHandler label_error;
    EXPECT_FALSE(shape_test::read_record<Label>(std::string("\x13\x04\x00", 3) + infinite + std::string(1, '\0'),
                                                label_error));
    EXPECT_EQ(label_error.message, "Angles and magnifications must be finite numbers.");
}

TEST(CircleRecords, Json) {
    ErrorHandler error;
    StoreDocument store(error);
    auto c = std::make_shared<Circle>(shape({5, 6}, {1, 2}, {-1, 3}, {30, 60}, 45, 7));
    nlohmann::json json = Circle::to_json(*c, store, error);
    // The library writes keys in sorted order. Lengths stay whole database units here, unlike in
    // the text form, and the angles keep their decimal point because they are doubles.
    EXPECT_EQ(json.dump(),
              R"({"center":[-1,3],"inner_radius":[1,2],"min_evals":7,"properties":null,"radius":[5,6],)"
              R"("rotation":45.0,"sector":[30.0,60.0],"type":13,"type_version":"0.0"})");
    auto back = Circle::from_json(json, store, error);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == *c);
    EXPECT_EQ(back->min_evals, 7u);

    // Loosely typed numbers are converted rather than refused: 13.5 counts as type 13, 2.7 is cut
    // to 2, true becomes 1, and the sector is sorted as in the constructor.
    nlohmann::json odd = json;
    odd["type"] = 13.5;
    odd["radius"] = {2.7, 5};
    odd["min_evals"] = true;
    odd["sector"] = {90, 0};
    back = Circle::from_json(odd, store, error);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->radius, (IntVec2{2, 5}));
    EXPECT_EQ(back->min_evals, 1u);
    EXPECT_EQ(back->sector, (RealVec2{0, 90}));
    // This is 2^32 + 1, which wraps to 1 in 32 bits.
    odd["min_evals"] = 4294967297.0;
    EXPECT_EQ(Circle::from_json(odd, store, error)->min_evals, 1u);

    ErrorHandler mismatch;
    odd["type"] = 14;
    EXPECT_FALSE(Circle::from_json(odd, store, mismatch));
    EXPECT_EQ(mismatch.message, "Expected type 'Circle', found 'Polygon'.");

    nlohmann::json short_radius = json;
    short_radius["radius"] = {1};
    // Malformed structure takes another way out than bad values: a missing element or key throws
    // from the JSON library, while a wrong type number returns null with a message in the error
    // handler.
    EXPECT_THROW(Circle::from_json(short_radius, store, error), nlohmann::json::out_of_range);
    nlohmann::json missing = json;
    missing.erase("properties");
    EXPECT_THROW(Circle::from_json(missing, store, error), nlohmann::json::out_of_range);
    EXPECT_THROW(Circle::from_json(nlohmann::json::array(), store, error), nlohmann::json::type_error);

    c->ensure_properties().entries["k"] = {PropertyValue(2.5)};
    // Goes through the generic functions, so the concrete shape has to be picked from the stored
    // type number, and the properties must survive the trip.
    auto with_properties = structure_from_json(store, structure_to_json(store, c, error), error);
    ASSERT_TRUE(with_properties && with_properties->properties);
    EXPECT_EQ(with_properties->kind, CircleKind);
}

}  // namespace test_circle
