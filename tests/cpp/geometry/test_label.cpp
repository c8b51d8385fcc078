/*
 * Tests Label from its geometry to its stored forms: transform and mirror, comparison and clone,
 * the text and SVG output, then the native and JSON records. Coordinates are integers that print
 * as 100000 to the unit. The record tests write a label, compare the exact output, read it back
 * and compare with ==. Bad input shows up in two ways, as an ErrorHandler entry with a null result
 * or as an exception.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/properties.h"
#include "base/varint.h"
#include "core/config.h"
#include "core/copy_context.h"
#include "geometry/label.h"
#include "store/store_document.h"
#include "shape_test_support.h"

namespace test_label {

using namespace velt;

namespace {
Label at(int64_t x, int64_t y, double rotation = 0) { return Label("Hi", {x, y}, rotation, 1.0, AnchorNW, false); }
}  // namespace

TEST(Label, Transform) {
    // The labels start at 10 degrees, so the expected rotation shows how angles combine: 10 + 90 =
    // 100 without a reflection, and -10 with one, because reflecting negates the label's angle.
    struct Case {
        IntVec2 origin;
        bool reflection;
        double rotation, magnification;
        IntVec2 expected;
        double expected_rotation, expected_scaling;
    };
    // An x of 100000, doubled by the magnification and turned by 45 degrees: both coordinates come
    // to 141421 after rounding.
    int64_t r = std::llround(200000 * std::cos(M_PI / 4));
    const Case cases[] = {
        {{100000, 0}, false, 90, 1, {0, 100000}, 100, 1},
        {{100000, 0}, false, -90, 1, {0, -100000}, -80, 1},
        {{100000, 0}, false, 45, 2, {r, r}, 55, 2},
        {{100000, 30000}, false, 0, -1, {-100000, -30000}, 10, -1},
        {{100000, 30000}, true, 0, 1, {100000, -30000}, -10, 1},
    };
    for (const Case& c : cases) {
        Label label = at(c.origin[0], c.origin[1], 10);
        label.transform(0, 0, c.reflection, c.rotation, c.magnification);
        EXPECT_EQ(label.origin, c.expected) << c.rotation << " " << c.magnification;
        EXPECT_EQ(label.rotation, c.expected_rotation);
        EXPECT_EQ(label.scaling, c.expected_scaling);
        EXPECT_EQ(label.x_reflection, c.reflection);
    }
    // The translation is added after rounding: 0.5 + 3 rounds like 0.5, then adds 3.
    Label half("", {1, 0}, 0, 1, AnchorNW, false);
    half.transform(3, 0, false, 0, 0.5);
    EXPECT_EQ(half.origin, (IntVec2{4, 0}));
    Label negative("", {-1, 0}, 0, 1, AnchorNW, false);
    // Here the order of rounding matters: -0.5 rounds away from zero to -1, and 3 - 1 = 2, whereas
    // rounding the sum 2.5 would give 3.
    negative.transform(3, 0, false, 0, 0.5);
    EXPECT_EQ(negative.origin, (IntVec2{2, 0}));

    Label twice = at(100000, 30000, 10);
    twice.transform(0, 0, true, 0, 1);
    twice.transform(0, 0, true, 0, 1);
    EXPECT_TRUE(twice == at(100000, 30000, 10));
    EXPECT_FALSE(twice.x_reflection);
}

TEST(Label, Mirror) {
    Label vertical = at(100000, 20000, 30);
    vertical.mirror({0, 100000}, {0, 0});
    EXPECT_EQ(vertical.origin, (IntVec2{-100000, 20000}));
    // Mirroring on a line at angle a turns a rotation r into 2a - r: here 2 * 90 - 30 = 150, and
    // for the horizontal line below 0 - 30 = -30.
    EXPECT_EQ(vertical.rotation, 180 - 30);
    EXPECT_TRUE(vertical.x_reflection);

    Label horizontal = at(70000, 20000, 30);
    horizontal.mirror({100000, 0}, {0, 0});
    EXPECT_EQ(horizontal.origin, (IntVec2{70000, -20000}));
    EXPECT_EQ(horizontal.rotation, -30);
    EXPECT_TRUE(horizontal.x_reflection);

    Label shifted = at(70000, 20000);
    // The axis is the line y = 10000, whichever way its two points run: 2 * 10000 - 20000 = 0.
    shifted.mirror({5, 10000}, {-5, 10000});
    EXPECT_EQ(shifted.origin, (IntVec2{70000, 0}));

    Label same = at(70000, 20000, 30);
    // Two equal points define no axis, so the label stays as it was, reflection flag included.
    same.mirror({5, 5}, {5, 5});
    EXPECT_TRUE(same == at(70000, 20000, 30));
    EXPECT_FALSE(same.x_reflection);
}

TEST(Label, EqualityAndClone) {
    EXPECT_TRUE(at(1, 2, 10) == at(1, 2, 370));
    Label scaled = at(1, 2);
    // Doubles just above 1 are about 2.2e-16 apart, so this is a different value, and == does not
    // forgive even so small a change.
    scaled.scaling = 1.0 + 1e-15;
    EXPECT_FALSE(scaled == at(1, 2));
    Label with_properties = at(1, 2);
    with_properties.ensure_properties().entries["x"] = {PropertyValue(int64_t(1))};
    EXPECT_TRUE(with_properties == at(1, 2));
    Label other_anchor = at(1, 2);
    other_anchor.anchor = AnchorSE;
    EXPECT_FALSE(other_anchor == at(1, 2));
    Label other_text = at(1, 2);
    other_text.text = "Ho";
    EXPECT_FALSE(other_text == at(1, 2));

    CopyContext first, second;
    auto a = with_properties.clone(first);
    // A context remembers what it has cloned: asking again returns the same object, which keeps a
    // shared label shared within one copy. Another context starts afresh.
    EXPECT_EQ(with_properties.clone(first), a);
    auto b = with_properties.clone(second);
    EXPECT_NE(a, b);
    EXPECT_TRUE(*a == with_properties);
    ASSERT_TRUE(a->properties);
    // The clone has its own properties; sharing them would let a change to one label show in the
    // other.
    EXPECT_NE(a->properties, with_properties.properties);
}

TEST(Label, TextForms) {
    Label label("Hi", {100000, 200000}, 0, 1, AnchorNW, false);
    EXPECT_EQ(label.to_string(true),
              "Label(text=\"Hi\", origin=(1, 2), anchor=NW, rotation=0, scaling=1, x_reflection=False)");
    EXPECT_EQ(label.to_string(false), "Label \"Hi\" at (1, 2)");
    // 3 is not the code of a named anchor. The text form leaves the name blank, while to_json
    // writes NW for the same code.
    label.anchor = 3;
    label.x_reflection = true;
    EXPECT_EQ(label.to_string(true),
              "Label(text=\"Hi\", origin=(1, 2), anchor=, rotation=0, scaling=1, x_reflection=True)");
}

TEST(Label, Svg) {
    shape_test::ConfigGuard guard;
    Label label("AB", {100000, 200000}, 0, 1, AnchorNW, false);
    EXPECT_EQ(label.to_svg({1, 0}, true),
              "<g transform=\"translate(1.000000 2.000000)\"><text class=\"label label_1_0\" text-anchor=\"start\" "
              "dominant-baseline=\"text-before-edge\" x=\"0\" y=\"0\">AB</text></g>");
    // The hex escape ends before z, which is no hex digit, so the string holds the control
    // character 1 and then z. The control character is dropped from the SVG, the tab stays, and
    // the five XML special characters are escaped.
    label.text = std::string("'\"&<>\t\x01z");
    label.anchor = AnchorO;
    label.rotation = 30;
    label.x_reflection = true;
    // 4000000000 does not fit a signed 32-bit integer, so the class name needs the number printed
    // as unsigned.
    EXPECT_EQ(label.to_svg({4000000000u, 7}, true),
              "<g transform=\"translate(1.000000 2.000000) rotate(30.000000) scale(1 -1)\"><text class=\"label "
              "label_4000000000_7\" text-anchor=\"middle\" dominant-baseline=\"central\" x=\"0\" y=\"0\">"
              "&apos;&quot;&amp;&lt;&gt;\tz</text></g>");
    struct Case {
        double setting, scaling;
        const char* ending;
    };
    // A positive setting multiplies the label's scaling, 2 * 1.5 = 3. A negative one replaces it
    // by its magnitude, so -0.5 gives 0.5 and the 7 plays no part.
    const Case cases[] = {
        {2, 1.5, " scale(3.000000)\">"}, {2, 0.5, ")\">"}, {-0.5, 7, " scale(0.500000)\">"},
        {0, 3, ")\">"},                  {-1, 3, ")\">"},
    };
    for (const Case& c : cases) {
        config.svg_label_scaling = c.setting;
        Label scaled("A", {0, 0}, 0, c.scaling, AnchorNW, false);
        std::string svg = scaled.to_svg({0, 0}, true);
        std::string head = svg.substr(0, svg.find("<text"));
        EXPECT_EQ(head.substr(head.size() - std::string(c.ending).size()), c.ending) << c.setting;
    }
    std::string page = label.to_svg({0, 0}, false);
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test.
    EXPECT_EQ(page.rfind("<?xml", 0), 0u);
    Label unknown("A", {0, 0}, 0, 1, 7, false);
    EXPECT_NE(unknown.to_svg({0, 0}, true).find("text-anchor=\"\" dominant-baseline=\"\""), std::string::npos);
}

TEST(LabelRecords, NativeBytes) {
    using shape_test::hex;
    auto label = std::make_shared<Label>("Hi", IntVec2{0, 0}, 0, 1, AnchorNW, false);
    std::string bytes = shape_test::record_bytes(label);
    EXPECT_EQ(hex(bytes), "13 00 02 48 69 00");
    ErrorHandler error;
    auto back = shape_test::read_record<Label>(bytes, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *label);

    auto full = std::make_shared<Label>("Hi", IntVec2{100000, 0}, 90, 2, AnchorSE, true);
    bytes = shape_test::record_bytes(full);
    std::string x;
    // The x of 100000 is written as 200000, which needs three groups of seven bits since 2^14 <
    // 200000 < 2^21.
    write_varint(x, 200000);
    EXPECT_EQ(x.size(), 3u);
    EXPECT_EQ(hex(bytes), "13 0F 02 48 69 " + hex(x) +
                              " 00 00 00 00 00 00 80 56 40 00 00 00 00 00 00 00 40 0A");
    back = shape_test::read_record<Label>(bytes, error);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == *full);
    EXPECT_TRUE(back->x_reflection);

    auto raised = std::make_shared<Label>("", IntVec2{0, 5}, 0, 1, AnchorNW, false);
    EXPECT_EQ(hex(shape_test::record_bytes(raised)), "13 01 00 00 0A 00");

    // Any anchor byte is kept.
    back = shape_test::read_record<Label>(std::string("\x13\x00\x00\xC8", 4), error);
    ASSERT_TRUE(back);
    // 0xC8 must come back as 200, so the byte is read as unsigned; as a signed byte it would be
    // -56.
    EXPECT_EQ(back->anchor, 200);
    EXPECT_FALSE(error.failed());

    // A text length beyond the data fails without reserving it.
    ErrorHandler long_error;
    // The length is passed to std::string explicitly, because the zero byte would end a plain
    // literal.
    EXPECT_FALSE(shape_test::read_record<Label>(std::string("\x13\x00\xFF\xFF\xFF\xFF\x0F", 7), long_error));
    EXPECT_TRUE(long_error.failed());
}

TEST(LabelRecords, Json) {
    ErrorHandler error;
    StoreDocument store(error);
    Label label("Hi", {100000, -3}, 12.5, 2, AnchorSE, true);
    nlohmann::json json = Label::to_json(label, store, error);
    // The default nlohmann object sorts its keys, so the dumped text does not depend on the order
    // in which to_json sets them.
    EXPECT_EQ(json.dump(),
              R"({"anchor":"SE","origin":[100000,-3],"properties":null,"rotation":12.5,"scaling":2.0,)"
              R"("text":"Hi","type":19,"type_version":"0.0","x_reflection":1})");
    auto back = Label::from_json(json, store, error);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == label);

    struct AnchorCase {
        nlohmann::json value;
        int32_t code;
    };
    // Only the exact names count. Other strings, numbers and null fall back to NW, even 10, which
    // is the byte the native record holds for SE.
    const AnchorCase anchor_cases[] = {{"SE", AnchorSE}, {"se", AnchorNW}, {"X", AnchorNW}, {10, AnchorNW},
                                       {nullptr, AnchorNW}, {"O", AnchorO}};
    for (const AnchorCase& c : anchor_cases) {
        nlohmann::json value = json;
        value["anchor"] = c.value;
        EXPECT_EQ(Label::from_json(value, store, error)->anchor, c.code) << c.value.dump();
    }
    Label odd = label;
    odd.anchor = 3;
    EXPECT_EQ(Label::to_json(odd, store, error)["anchor"], "NW");

    nlohmann::json flag = json;
    flag["x_reflection"] = 0;
    EXPECT_FALSE(Label::from_json(flag, store, error)->x_reflection);
    // The flag must be the integer 0 or 1: true and 1.0 are refused although they would convert to
    // 1.
    for (nlohmann::json bad : {nlohmann::json(true), nlohmann::json(2), nlohmann::json(1.0), nlohmann::json(-1)}) {
        flag["x_reflection"] = bad;
        try {
            Label::from_json(flag, store, error);
            ADD_FAILURE() << bad.dump();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Expected integer 0 or 1.");
        }
    }
    nlohmann::json text = json;
    text["text"] = 5;
    try {
        Label::from_json(text, store, error);
        ADD_FAILURE();
    } catch (const nlohmann::json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("type must be string, but is number"), std::string::npos);
    }
    nlohmann::json missing = json;
    missing.erase("scaling");
    // A missing key and a wrong JSON type surface as nlohmann exceptions, but a wrong type number,
    // as below, is reported through the ErrorHandler with a null result.
    EXPECT_THROW(Label::from_json(missing, store, error), nlohmann::json::out_of_range);

    ErrorHandler mismatch;
    nlohmann::json wrong = json;
    wrong["type"] = 12;
    EXPECT_FALSE(Label::from_json(wrong, store, mismatch));
    EXPECT_EQ(mismatch.message, "Expected type 'Label', found 'Rectangle'.");
}

}  // namespace test_label
