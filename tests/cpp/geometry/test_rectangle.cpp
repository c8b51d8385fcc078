/*
 * Checks a rectangle kept as a center, a full size and a rotation in degrees. The geometry tests
 * compare its area, perimeter, bounds, cross sections and transforms with numbers worked out by
 * hand, or with the polygon that the same rectangle turns into. The record tests send rectangles
 * through the binary and JSON forms and back, first with the type's own functions and then through
 * the dispatch by kind. Calls report trouble through the ErrorHandler passed to them, while
 * malformed JSON fields throw. Results that involve polygon corners depend on the global grid in
 * config, so those tests begin with a ConfigGuard.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/properties.h"
#include "base/varint.h"
#include "core/copy_context.h"
#include "geometry/primitives.h"
#include "geometry/rectangle.h"
#include "geometry/structure_records.h"
#include "store/kvx_container.h"
#include "store/store_document.h"
#include "shape_test_support.h"

namespace test_rectangle {

using namespace velt;
using shape_test::ConfigGuard;

namespace {
// The two points may be any pair of opposite corners. The first test passes them in both orders
// and expects the same center and the same positive size.
Rectangle from_corners(int64_t x0, int64_t y0, int64_t x1, int64_t y1, double rotation = 0) {
    return Rectangle(IntBox{{x0, y0}, {x1, y1}}, rotation);
}
IntBox box(int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return IntBox{{x0, y0}, {x1, y1}}; }
}  // namespace

TEST(Rectangle, CornersMeasuresAndBounds) {
    ConfigGuard guard;
    ErrorHandler error;
    // The second rectangle has its corners swapped, so the constructor has to order them itself.
    // The center is the midpoint, (0 + 300000) / 2 = 150000 and (0 + 100000) / 2 = 50000.
    for (Rectangle r : {from_corners(0, 0, 300000, 100000), from_corners(300000, 100000, 0, 0)}) {
        EXPECT_EQ(r.center, (IntVec2{150000, 50000}));
        EXPECT_EQ(r.size, (IntVec2{300000, 100000}));
        EXPECT_TRUE(r.area(error).magnitude == 30000000000u);
        EXPECT_FALSE(r.area(error).negative);
        EXPECT_EQ(r.perimeter(error), 800000);
        EXPECT_EQ(r.bounds(error), box(0, 0, 300000, 100000));
    }
    struct Case {
        Rectangle rectangle;
        IntVec2 center;
        IntBox bounds;
    };
    // Odd sides show how halves are split. Corners 0 and 3 give center 3 / 2 = 1, and -3 and 0
    // give -1, not -2, because the division truncates toward zero. The bounds keep the full size
    // with the extra unit below the center: 1 - 2 = -1 up to -1 + 3 = 2, one unit off the corners
    // given. At 90, 270 and -90 degrees the sides swap: x spans 150000 ± 50000 and y spans 50000 ±
    // 150000.
    const Case cases[] = {
        {from_corners(0, 0, 3, 1), {1, 0}, box(-1, -1, 2, 0)},
        {from_corners(-3, 0, 0, 1), {-1, 0}, box(-3, -1, 0, 0)},
        {from_corners(0, 0, 300000, 100000, 90), {150000, 50000}, box(100000, -100000, 200000, 200000)},
        {from_corners(0, 0, 300000, 100000, 270), {150000, 50000}, box(100000, -100000, 200000, 200000)},
        {from_corners(0, 0, 300000, 100000, -90), {150000, 50000}, box(100000, -100000, 200000, 200000)},
        {from_corners(0, 0, 300000, 100000, 180), {150000, 50000}, box(0, 0, 300000, 100000)},
    };
    for (Case c : cases) {
        EXPECT_EQ(c.rectangle.center, c.center);
        EXPECT_EQ(c.rectangle.bounds(error), c.bounds) << c.rectangle.to_string(true);
    }
    EXPECT_FALSE(error.failed());
}

TEST(Rectangle, PolygonOfGeneralAndQuarterTurns) {
    ConfigGuard guard;
    ErrorHandler error;
    Rectangle slanted(IntVec2{0, 0}, IntVec2{200000, 100000}, 45);
    // With half sides 100000 and 50000 at 45 degrees, r1 is 70711 and r2 is 35355. Each corner is
    // a sum or difference of these two rounded products, so the first is (35356, 106066) and snaps
    // to (35400, 106100). The products are rounded before they are added, and the vertices run
    // counter-clockwise from the corner where both half sides are positive.
    int64_t r1 = std::llround(100000 * std::cos(M_PI / 4)), r2 = std::llround(50000 * std::sin(M_PI / 4));
    Ring expected{{r1 - r2, r1 + r2}, {-r1 - r2, r2 - r1}, {r2 - r1, -r1 - r2}, {r1 + r2, r1 - r2}};
    snap_ring(expected, 100);
    Polygon p = slanted.to_polygon(error);
    EXPECT_EQ(p.vertices, expected);
    IntBox b = slanted.bounds(error);
    // The rectangle is centered on the origin, so its snapped corners must stay symmetric. The
    // right edge comes from the fourth vertex, 106066 snapped to 106100.
    EXPECT_EQ(b.min[0], -b.max[0]);
    EXPECT_EQ(b.min[1], -b.max[1]);
    EXPECT_EQ(b.max[0], expected[3][0]);

    Rectangle turned(IntVec2{0, 0}, IntVec2{200000, 100000}, 90);
    Polygon q = turned.to_polygon(error);
    // Built clockwise from (-50000, 100000); normalisation turns it counter-clockwise.
    EXPECT_EQ(q.vertices, (Ring{{-50000, -100000}, {50000, -100000}, {50000, 100000}, {-50000, 100000}}));
    EXPECT_FALSE(q.area().negative);
}

// Quarter turns halve the sides truncating toward zero, so an odd side loses one unit; the
// general path rounds the half sides to the nearest integer instead. With the center at 50 the
// lost unit decides the grid rounding of the corners (grid 100: -50 goes to 0, -51 to -100). The
// closed-form bounds of a quarter turn span the full size, the extra unit below the center.
TEST(Rectangle, OddSidesOfQuarterTurns) {
    ConfigGuard guard;
    ErrorHandler error;
    struct Case {
        double rotation;
        IntBox polygon_bounds;
        IntBox bounds;
    };
    // In the first row the y half side is 401 / 2 = 200, so the polygon corners lie at 50 - 200 =
    // -150 and 250. Halves snap upward, giving -100 and 300. The bounds start at 50 - 201 = -151
    // and are not snapped. At 1e-9 degrees the general path puts the lower corner at -151, which
    // snaps to -200, and here the bounds equal those of the polygon.
    const Case cases[] = {
        {0, {{0, -100}, {200, 300}}, {{-51, -151}, {150, 250}}},
        {180, {{0, -100}, {200, 300}}, {{-51, -151}, {150, 250}}},
        {90, {{-100, 0}, {300, 200}}, {{-151, -51}, {250, 150}}},
        {-90, {{-100, 0}, {300, 200}}, {{-151, -51}, {250, 150}}},
        // Half sides llround(100.5) = 101 and llround(200.5) = 201.
        {1e-9, {{-100, -200}, {200, 300}}, {{-100, -200}, {200, 300}}},
    };
    for (const Case& c : cases) {
        Rectangle r(IntVec2{50, 50}, IntVec2{201, 401}, c.rotation);
        EXPECT_EQ(r.to_polygon(error).bounds(), c.polygon_bounds) << c.rotation;
        EXPECT_EQ(r.bounds(error), c.bounds) << c.rotation;
        // Closed forms keep the full size whatever the rotation.
        EXPECT_TRUE(r.area(error).magnitude == 201u * 401u);
        EXPECT_EQ(r.perimeter(error), 1204);
    }
}

TEST(Rectangle, PolygonCarriesProperties) {
    ConfigGuard guard;
    ErrorHandler error;
    Rectangle r(IntVec2{0, 0}, IntVec2{1000, 1000}, 0);
    r.ensure_properties().entries["a"] = {PropertyValue(int64_t(1))};
    Polygon p = r.to_polygon(error);
    ASSERT_TRUE(p.properties);
    // The polygon must own a copy of the properties. Were the pointer shared, editing the
    // polygon's properties would also change those of the rectangle.
    EXPECT_NE(p.properties.get(), r.properties.get());
    EXPECT_EQ(p.properties->entries.count("a"), 1u);
}

TEST(Rectangle, CrossSections) {
    ConfigGuard guard;
    ErrorHandler error;
    Rectangle flat(IntVec2{0, 0}, IntVec2{200000, 100000}, 0);
    Rectangle standing(IntVec2{0, 0}, IntVec2{200000, 100000}, 90);
    struct Case {
        Rectangle* rectangle;
        uint32_t axis;
        int64_t coordinate;
        std::vector<Interval> expected;
    };
    // Axis 0 cuts at a fixed x and yields an interval of y, and axis 1 does the reverse. A cut
    // exactly on an edge counts: x = 100000 gives the full side, while 100001 gives nothing. An
    // axis beyond the two of the plane gives an empty result. The standing rectangle reaches only
    // to x = 50000 because its sides are swapped.
    const Case cases[] = {
        {&flat, 0, 100000, {{-50000, 50000}}},
        {&flat, 0, 100001, {}},
        {&flat, 1, 0, {{-100000, 100000}}},
        {&flat, 2, 0, {}},
        {&standing, 0, 50000, {{-100000, 100000}}},
        {&standing, 0, 60000, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.rectangle->cross_section(c.axis, c.coordinate, error), c.expected)
            << c.axis << " " << c.coordinate;
    Rectangle slanted(IntVec2{0, 0}, IntVec2{200000, 100000}, 30);
    // At a general angle the section must be the one the polygon gives, grid rounding of the
    // corners included.
    EXPECT_EQ(slanted.cross_section(0, 0, error), slanted.to_polygon(error).cross_section(0, 0, error));
}

TEST(Rectangle, EmptinessAndEquality) {
    ErrorHandler error;
    Rectangle empty(IntVec2{0, 0}, IntVec2{0, 5}, 0);
    EXPECT_TRUE(empty.is_empty(error));
    EXPECT_TRUE(empty.area(error).is_zero());
    // Negative sizes are stored as their magnitudes.
    EXPECT_EQ(Rectangle(IntVec2{0, 0}, IntVec2{-3, 4}, 0).size, (IntVec2{3, 4}));
    struct Case {
        IntVec2 size_a;
        double rotation_a;
        IntVec2 size_b;
        double rotation_b;
        bool equal;
    };
    // Rotations compare modulo 180 degrees, because a half turn maps a rectangle onto itself: 10
    // equals 190 and 370 but not 100. Equality looks at the stored values and not at the region
    // covered, so size (2, 1) at 0 differs from (1, 2) at 90 although both cover the same area.
    const Case cases[] = {
        {{2, 1}, 10, {2, 1}, 190, true},   {{2, 1}, 10, {2, 1}, 100, false},
        {{2, 1}, 10, {2, 1}, 370, true},   {{2, 1}, 0, {1, 2}, 90, false},
        {{2, 1}, 0, {2, 1}, -180, true},
    };
    for (const Case& c : cases) {
        Rectangle a(IntVec2{5, 5}, c.size_a, c.rotation_a), b(IntVec2{5, 5}, c.size_b, c.rotation_b);
        EXPECT_EQ(a == b, c.equal) << c.rotation_a << " " << c.rotation_b;
        EXPECT_EQ(structure_equal(a, b), c.equal);
    }
    Rectangle moved(IntVec2{5, 6}, IntVec2{2, 1}, 0);
    EXPECT_FALSE(moved == Rectangle(IntVec2{5, 5}, IntVec2{2, 1}, 0));
}

TEST(Rectangle, ContentKey) {
    Rectangle r(IntVec2{1, 2}, IntVec2{3, 4}, 0);
    std::string key;
    EXPECT_TRUE(r.append_content_key(key));
    // The key is four zero bytes, then center and size as four 8-byte integers with the lowest
    // byte first, then the 8 bytes of the rotation: 4 + 32 + 8 = 44. The values 1 to 4 fit in the
    // lowest byte, so setting that one is enough.
    std::string expected(4, '\0');
    for (int v : {1, 2, 3, 4}) {
        std::string bytes(8, '\0');
        bytes[0] = char(v);
        expected += bytes;
    }
    expected += std::string(8, '\0');
    EXPECT_EQ(key, expected);
    EXPECT_EQ(key.size(), 44u);
    std::string k10, k370;
    Rectangle(IntVec2{1, 2}, IntVec2{3, 4}, 10).append_content_key(k10);
    Rectangle(IntVec2{1, 2}, IntVec2{3, 4}, 370).append_content_key(k370);
    // The key holds the rotation as stored, without reducing it. Rotations 10 and 370 compare
    // equal with == yet give different keys, so differing keys do not prove that two rectangles
    // are unequal.
    EXPECT_NE(k10, k370);
}

TEST(Rectangle, TransformRotationAndSize) {
    ErrorHandler error;
    struct Case {
        bool reflection;
        double magnification;
        IntVec2 center;
        double rotation;
    };
    // Only the reflection mirrors the rotation; a negative magnification is a half turn.
    const Case cases[] = {
        {true, 1.0, {100, -50}, -30},
        {false, -1.0, {-100, -50}, 30},
        {true, -1.0, {-100, 50}, -30},
        {false, 1.0, {100, 50}, 30},
    };
    for (const Case& c : cases) {
        Rectangle r(IntVec2{100, 50}, IntVec2{40, 20}, 30);
        r.transform(0, 0, c.reflection, 0, c.magnification, error);
        EXPECT_EQ(r.center, c.center);
        EXPECT_EQ(r.rotation, c.rotation);
        EXPECT_EQ(r.size, (IntVec2{40, 20}));
    }
    Rectangle half(IntVec2{0, 0}, IntVec2{3, 5}, 0);
    half.transform(0, 0, false, 0, 0.5, error);
    // Scaled sides round halves away from zero: 1.5 becomes 2 and 2.5 becomes 3.
    EXPECT_EQ(half.size, (IntVec2{2, 3}));
    Rectangle moved(IntVec2{1, 1}, IntVec2{3, 5}, 0);
    moved.translate(10, -20, error);
    EXPECT_EQ(moved.center, (IntVec2{11, -19}));
}

// The shape transformed equals the polygon transformed: exactly for quarter turns, reflections and
// negative magnifications, and up to rounding to the grid for other angles.
TEST(Rectangle, TransformMatchesPolygon) {
    ConfigGuard guard;
    ErrorHandler error;
    struct Transform {
        int64_t tx, ty;
        bool reflection;
        double rotation, magnification;
        bool exact;
    };
    const Transform transforms[] = {
        {300, -500, false, 90, 1, true},   {0, 0, true, 0, 1, true},      {100, 200, false, 0, -1, true},
        {0, 0, true, 180, -1, true},       {1000, 0, true, -90, 1, true}, {0, 0, false, 0, -2, true},
        {500, 700, false, 33, 1, false},   {0, 0, true, 71, -1.5, false},
    };
    const Rectangle shapes[] = {
        Rectangle(IntVec2{1000, 2000}, IntVec2{4000, 1000}, 0),
        Rectangle(IntVec2{1000, 2000}, IntVec2{4000, 1000}, 90),
        Rectangle(IntVec2{-3000, 500}, IntVec2{6000, 2000}, 30),
    };
    for (const Rectangle& shape : shapes) {
        for (const Transform& t : transforms) {
            Rectangle r = shape;
            // The polygon has to be taken before r is transformed, since transform changes the
            // rectangle in place.
            Polygon before = r.to_polygon(error);
            before.transform(t.tx, t.ty, t.reflection, t.rotation, t.magnification, error);
            r.transform(t.tx, t.ty, t.reflection, t.rotation, t.magnification, error);
            Polygon after = r.to_polygon(error);
            double difference = shape_test::xor_area(before, after);
            // An exact match needs the shape's own rotation to be a multiple of 90 as well, so the
            // shape at 30 degrees always takes the other branch. In the exact rows the corners and
            // offsets are multiples of the grid of 100, so snapping moves nothing.
            if (t.exact && shape.rotation == std::round(shape.rotation / 90) * 90) {
                EXPECT_EQ(difference, 0) << shape.to_string(true) << " rotation " << t.rotation;
            } else {
                // One side snaps its corners before and after the transform, the other only after
                // it, so edges may differ slightly. The allowed area is a band two grid steps wide
                // along the whole perimeter.
                double limit = double(after.perimeter(error)) * 2 * double(config.grid);
                EXPECT_LE(difference, limit) << shape.to_string(true) << " rotation " << t.rotation;
            }
        }
    }
}

TEST(Rectangle, TextForms) {
    Rectangle r = from_corners(0, 0, 300000, 100000);
    EXPECT_EQ(r.to_string(true), "Rectangle(center=(1.5, 0.5), size=(3, 1), rotation=0)");
    EXPECT_EQ(r.to_string(false), "Rectangle at (1.5, 0.5)");
}

TEST(Rectangle, Svg) {
    ErrorHandler error;
    Rectangle r(IntVec2{100000, 50000}, IntVec2{200000, 100000}, 0);
    EXPECT_EQ(r.to_svg("x", true, error),
              "<rect class=\"x\" x=\"0.000000\" y=\"0.000000\" width=\"2.000000\" height=\"1.000000\" />");
    // The x, y, width and height still describe the unrotated rectangle. The turn comes from the
    // transform, which applies right to left: move the center to the origin, rotate, move back.
    r.rotation = 30;
    EXPECT_EQ(r.to_svg("x", true, error),
              "<rect class=\"x\" x=\"0.000000\" y=\"0.000000\" width=\"2.000000\" height=\"1.000000\" "
              "transform=\"translate(1.000000 0.500000) rotate(30.000000) translate(-1.000000 -0.500000)\" />");
    Rectangle on_axis(IntVec2{0, 50000}, IntVec2{200000, 100000}, 10);
    // Negating a center coordinate of 0 gives negative zero, which prints with its sign. The
    // expected text fixes that form.
    EXPECT_NE(on_axis.to_svg("", true, error).find("translate(-0.000000 -0.500000)"), std::string::npos);
    std::string page = r.to_svg("", false, error);
    EXPECT_EQ(page.rfind("<?xml", 0), 0u);
    EXPECT_NE(page.find("<rect class=\"\""), std::string::npos);
}

TEST(RectangleRecords, NativeBytes) {
    using shape_test::hex;
    auto r = std::make_shared<Rectangle>(IntVec2{0, 0}, IntVec2{200000, 100000}, 0);
    std::string bytes = shape_test::record_bytes(r);
    std::string body;
    // Signed integers are stored as twice the magnitude, with the lowest bit set for negatives.
    // The side 200000 is therefore written as 400000, and both sides take three bytes each.
    write_varint(body, 400000);
    write_varint(body, 200000);
    EXPECT_EQ(body.size(), 6u);
    EXPECT_EQ(hex(bytes), hex(std::string("\x0C\x00\x00", 3) + body + std::string(1, '\0')));
    ErrorHandler error;
    auto back = shape_test::read_record<Rectangle>(bytes, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *r);

    auto turned = std::make_shared<Rectangle>(IntVec2{-1, 5}, IntVec2{1, 1}, 30);
    bytes = shape_test::record_bytes(turned);
    // The center -1 becomes 2 * 1 + 1 = 03 and 5 becomes 0A. A nonzero rotation is a byte 01
    // followed by the eight bytes of the double, lowest first; a zero rotation is the single byte
    // 00.
    EXPECT_EQ(hex(bytes), "0C 03 0A 02 02 01 00 00 00 00 00 00 3E 40");
    back = shape_test::read_record<Rectangle>(bytes, error);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rotation, 30.0);

    auto negative_zero = std::make_shared<Rectangle>(IntVec2{0, 0}, IntVec2{1, 1}, -0.0);
    bytes = shape_test::record_bytes(negative_zero);
    EXPECT_EQ(hex(bytes), "0C 00 00 02 02 00");
    back = shape_test::read_record<Rectangle>(bytes, error);
    // Negative zero is written as the plain zero byte, so its sign is lost on purpose of the
    // format. Comparing with 0 could not show this, as -0.0 == 0.0, hence the signbit check.
    EXPECT_FALSE(std::signbit(back->rotation));

    // A negative size in a record reads back as its magnitude.
    back = shape_test::read_record<Rectangle>(std::string("\x0C\x00\x00\x0B\x0E\x00", 6), error);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size, (IntVec2{5, 7}));
    EXPECT_FALSE(error.failed());

    // Truncated records and foreign tags fail cleanly.
    ErrorHandler short_error;
    EXPECT_FALSE(shape_test::read_record<Rectangle>(std::string("\x0C\x00", 2), short_error));
    EXPECT_TRUE(short_error.failed());
    ErrorHandler tag_error;
    EXPECT_FALSE(shape_test::read_record<Rectangle>(std::string("\x0D\x00", 2), tag_error));
    EXPECT_TRUE(tag_error.failed());
}

TEST(RectangleRecords, Json) {
    ErrorHandler error;
    StoreDocument store(error);
    nlohmann::json text = nlohmann::json::parse(
        R"({"type": 12, "type_version": "0.0", "center": [0, 0], "size": [200000, 100000], "rotation": 0.0, "properties": null})");
    auto r = Rectangle::from_json(text, store, error);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r == Rectangle(IntVec2{0, 0}, IntVec2{200000, 100000}, 0));
    EXPECT_FALSE(r->properties);
    EXPECT_EQ(Rectangle::to_json(*r, store, error), text);

    r->ensure_properties().entries["k"] = {PropertyValue(int64_t(3))};
    r->rotation = 12.5;
    nlohmann::json written = Rectangle::to_json(*r, store, error);
    auto again = Rectangle::from_json(written, store, error);
    ASSERT_TRUE(again && again->properties);
    EXPECT_EQ(again->rotation, 12.5);
    EXPECT_EQ(Rectangle::to_json(*again, store, error), written);

    nlohmann::json odd = text;
    odd["type"] = 12.5;
    // The type is read as a number and truncated, so 12.5 still passes for 12. Sizes truncate too,
    // 2.7 to 2, but keep their sign here, unlike in the constructor and the binary record.
    EXPECT_TRUE(Rectangle::from_json(odd, store, error));
    odd["size"] = {2.7, -5};
    EXPECT_EQ(Rectangle::from_json(odd, store, error)->size, (IntVec2{2, -5}));

    ErrorHandler mismatch;
    odd["type"] = 13;
    // A wrong type is reported through the handler with a null result, whereas the malformed
    // fields below throw.
    EXPECT_FALSE(Rectangle::from_json(odd, store, mismatch));
    EXPECT_EQ(mismatch.message, "Expected type 'Rectangle', found 'Circle'.");

    struct Broken {
        const char* key;
        nlohmann::json value;
        const char* message_part;
    };
    const Broken broken[] = {
        {"center", {1}, "array index 1 is out of range"},
        {"center", "x", "cannot use at() with string"},
        {"size", {"a", 1}, "type must be number, but is string"},
        {"rotation", "0", "type must be number, but is string"},
        {"center", {1e300, 0}, "out of range"},
    };
    for (const Broken& b : broken) {
        // Each case breaks one key of a fresh copy, so faults do not add up. Only part of the
        // message is matched, and reaching ADD_FAILURE means that nothing was thrown.
        nlohmann::json value = text;
        value[b.key] = b.value;
        try {
            Rectangle::from_json(value, store, error);
            ADD_FAILURE() << b.key;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(b.message_part), std::string::npos) << e.what();
        }
    }
    nlohmann::json missing = text;
    missing.erase("properties");
    // The properties key must be present even when it is null; leaving it out throws.
    EXPECT_THROW(Rectangle::from_json(missing, store, error), nlohmann::json::out_of_range);
}

TEST(RectangleRecords, Dispatch) {
    ErrorHandler error;
    auto r = std::make_shared<Rectangle>(IntVec2{7, 8}, IntVec2{9, 10}, 45);
    StoreDocument store(error);
    nlohmann::json json = structure_to_json(store, r, error);
    auto back = structure_from_json(store, json, error);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, RectangleKind);
    EXPECT_TRUE(structure_equal(*back, *r));

    KvxContainer stream(false, false, error);
    ByteBuffer out;
    structure_write_kvx(stream, out, r, error);
    // Dispatch by kind must produce the same bytes as writing the record through the test helper.
    EXPECT_EQ(out, shape_test::record_bytes(r));
    KvxContainer reader(false, false, error);
    reader.input = ByteReader(out);
    auto read = structure_read_kvx(reader, error);
    ASSERT_TRUE(read);
    EXPECT_TRUE(structure_equal(*read, *r));
    EXPECT_FALSE(error.failed()) << error.message;
}

TEST(Rectangle, CloneThroughCopyContextIsMadeOncePerContext) {
    ConfigGuard guard;
    auto source = std::make_shared<Rectangle>(from_corners(0, 0, 100, 200));
    source->ensure_properties().entries["kind"] = PropertyList{int64_t{7}};
    CopyContext context;
    std::shared_ptr<Structure> first = clone_structure(*source, context);
    std::shared_ptr<Structure> second = clone_structure(*source, context);
    ASSERT_TRUE(first);
    // A context remembers what it has cloned, so a structure reached twice in one copy stays a
    // single shared object. A new context makes a new clone, and as first is still alive the two
    // addresses cannot coincide.
    EXPECT_EQ(first, second);
    EXPECT_NE(first.get(), source.get());
    EXPECT_TRUE(structure_equal(*first, *source));
    ASSERT_TRUE(first->properties);
    EXPECT_NE(first->properties, source->properties);
    EXPECT_TRUE(*first->properties == *source->properties);
    CopyContext other;
    EXPECT_NE(clone_structure(*source, other), first);
}

}  // namespace test_rectangle
