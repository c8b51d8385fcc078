/*
 * Checks layer specs along each route by which they are made or stored: the default colour
 * formula, the text form, JSON, and binary kvx records. Many cases start from one sample spec with
 * non-default fields, so a field lost on the way shows up as an inequality. The JSON helpers open
 * a fresh StoreDocument for each call, while the binary helper takes the class version from its
 * caller because the hand-written bytes carry none. Damaged JSON fields surface as exceptions. A
 * wrong type tag and damaged binary records instead give a null result and a message in the
 * ErrorHandler.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "../hex_text.h"
#include "base/properties.h"
#include "core/copy_context.h"
#include "record_test_support.h"
#include "store/kvx_container.h"
#include "store/store_document.h"
#include "technology/layer_spec.h"

namespace test_layer_spec {

using namespace velt;
using test_support::hex;
using test_support::RecordStream;
using test_support::unhex;

namespace {

// Prints the packed colour from its lowest byte up, so red comes first and the top byte, alpha,
// last. Four pairs of digits, three spaces and the terminator fill the 12 characters exactly; a
// longer format would be cut off by snprintf.
std::string color_hex(uint32_t color) {
    char text[12];
    std::snprintf(text, sizeof text, "%02x %02x %02x %02x", color & 255, (color >> 8) & 255, (color >> 16) & 255,
                  color >> 24);
    return text;
}

// The standard HLS to RGB conversion (hue in turns), in double precision.
double hls_channel(double m1, double m2, double hue) {
    // Brings the hue back into [0, 1). The callers shift it by a third of a turn either way, so a
    // hue of 0 arrives as -1/3 for blue and becomes 2/3 here.
    hue = hue - std::floor(hue);
    if (hue < 1.0 / 6.0) return m1 + (m2 - m1) * hue * 6.0;
    if (hue < 0.5) return m2;
    if (hue < 2.0 / 3.0) return m1 + (m2 - m1) * (2.0 / 3.0 - hue) * 6.0;
    return m1;
}

std::array<double, 3> hls_to_rgb(double h, double l, double s) {
    // Without saturation the hue plays no part, so the grey row can pass a meaningless hue and
    // still get three equal channels.
    if (s == 0.0) return {l, l, l};
    // For layer 0/0 (hue 210 degrees, l = 0.3, s = 0.4) m2 is 0.42 and m1 is 0.18. The channels
    // come out as 0.18, 0.30 and 0.42, which scaled_byte turns into 46, 76 and 107, the bytes 2e
    // 4c 6b of the first example below.
    double m2 = l <= 0.5 ? l * (1.0 + s) : l + s - l * s;
    double m1 = 2.0 * l - m2;
    return {hls_channel(m1, m2, h + 1.0 / 3.0), hls_channel(m1, m2, h), hls_channel(m1, m2, h - 1.0 / 3.0)};
}

// Scales by 256 and truncates, so 0.55 gives 140.8 and then 140. A channel of exactly 1.0 would
// give 256, which is why the upper clamp is needed.
int scaled_byte(double v) {
    double scaled = std::trunc(v * 256.0);
    return scaled < 0 ? 0 : scaled > 255 ? 255 : static_cast<int>(scaled);
}

// Returns a new object on each call, so a test can alter its copy and compare it with an untouched
// one. The minimums are in database units, 100000 to one printed unit: 10000 prints as 0.1 and
// 250000 as 2.5. The property lets the round trips show that properties travel too.
std::shared_ptr<LayerSpec> sample_spec() {
    auto spec = std::make_shared<LayerSpec>();
    spec->layer = {3, 7};
    spec->description = "Metal \"1\"";
    spec->color = {0x12, 0xab, 0x00, 0xff};
    spec->pattern = PatternDoubleBackslash;
    spec->conductive = true;
    spec->min_width = 10000;
    spec->min_spacing = 250000;
    spec->ensure_properties().entries["k"] = {int64_t{4}};
    return spec;
}

nlohmann::json sample_json() {
    ErrorHandler error;
    StoreDocument store(error);
    return LayerSpec::to_json(*sample_spec(), store, error);
}

std::shared_ptr<LayerSpec> read_json(const nlohmann::json& value, ErrorHandler& error) {
    StoreDocument store(error);
    return LayerSpec::from_json(value, store, error);
}

// Reads a record whose first byte is the type tag. The version is placed in the stream's table
// before reading, as the reader's layout depends on it. When left is given it receives the number
// of unread bytes, which tells whether the reader stopped where the layout ends.
std::shared_ptr<LayerSpec> read_record(const std::string& bytes, uint8_t version, ErrorHandler& error,
                                       uint64_t* left = nullptr) {
    RecordStream stream(bytes);
    stream.type_versions[LayerSpecTag] = version;
    auto spec = LayerSpec::read_kvx(stream, error);
    if (left) *left = stream.input.remaining();
    return spec;
}

}  // namespace

TEST(LayerSpec, DefaultColorExamples) {
    struct Case {
        Layer layer;
        // A value of -1 lets the layer number choose the hue; 0 to 8 choose the hue row directly.
        int32_t palette;
        const char* bytes;
    };
    const Case cases[] = {
        {{0, 0}, -1, "2e 4c 6b 18"}, {{1, 0}, -1, "ff 19 19 18"}, {{2, 0}, -1, "e1 dd b8 18"},
        {{3, 0}, -1, "4c 00 99 18"}, {{8, 0}, -1, "cc cc cc 18"}, {{9, 0}, -1, "00 4c 99 18"},
        {{1, 1}, -1, "e1 b8 b8 18"}, {{1, 0}, 0, "19 8c ff 18"},  {{1, 0}, 8, "8c 8c 8c 18"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(color_hex(default_layer_color(c.layer, c.palette)), c.bytes)
            << c.layer.layer << "/" << c.layer.datatype << " palette " << c.palette;
    // Palette indices above 8 wrap; layer + datatype wraps as a signed number (negative remainders).
    EXPECT_EQ(default_layer_color({1, 0}, 9), default_layer_color({1, 0}, 0));
    // Layer 0xFFFFFFFF stands for -1 once the sum is taken as signed. Just the alpha byte is
    // compared here; the grey row below checks the lightness.
    EXPECT_EQ(default_layer_color({0xFFFFFFFFu, 0}, 1) >> 24, 0x18u);
    // The signed remainder -1 % 3 is -1, so the lightness is 0.3 - 0.25 = 0.05, and 0.05 * 256 =
    // 12.8 truncates to 0c. An unsigned remainder would be 0 and give a lightness of 0.3 instead.
    EXPECT_EQ(color_hex(default_layer_color({0xFFFFFFFFu, 0}, 8)), "0c 0c 0c 18");  // d = -1: L = 0.05
}

TEST(LayerSpec, DefaultColorsFollowHlsWithinOneStep) {
    // One hue for each palette row. The -1 in row 8 marks the grey row, which gets a saturation of
    // 0 below.
    const double hue_degrees[9] = {210, 0, 55, 270, 90, 30, 175, 320, -1};
    for (int32_t palette = -1; palette <= 8; ++palette)
        for (uint32_t layer = 0; layer <= 40; ++layer)
            for (uint32_t datatype = 0; datatype <= 5; ++datatype) {
                uint32_t row = (palette >= 0 ? static_cast<uint32_t>(palette) : layer) % 9;
                // The sum stays at 45 or less in these loops, so unsigned remainders agree with
                // signed ones. Layer 3/0 has d = 3, hence l = 0.3 and s = 0.4 + 0.6 = 1.0.
                uint32_t d = layer + datatype;
                double l = 0.3 + 0.25 * (d % 3);
                double s = hue_degrees[row] < 0 ? 0.0 : 0.4 + 0.6 * (d % 2);
                auto rgb = hls_to_rgb(hue_degrees[row] / 360.0, l, s);
                uint32_t color = default_layer_color({layer, datatype}, palette);
                // A difference of one is allowed because truncation can drop to the neighbouring
                // byte when the two calculations round differently just around a whole number.
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(static_cast<int>((color >> (8 * k)) & 255), scaled_byte(rgb[k]), 1)
                        << "layer " << layer << "/" << datatype << " palette " << palette << " channel " << k;
                EXPECT_EQ(color >> 24, 0x18u);
            }
}

TEST(LayerSpec, TextForms) {
    auto spec = sample_spec();
    // The quotes inside the description are printed as they stand, without escaping. The pattern
    // in this literal is two backslashes, the name of the double-backslash pattern.
    EXPECT_EQ(spec->to_string(true),
              "LayerSpec(layer=(3, 7), description=\"Metal \"1\"\", color=\"#12ab00ff\", pattern=\"\\\\\", "
              "conductive=True, device_marker=False, min_width=0.1, min_spacing=2.5)");
    EXPECT_EQ(LayerSpec().to_string(true),
              "LayerSpec(layer=(0, 0), description=\"\", color=\"#00000000\", pattern=\"solid\", conductive=False, "
              "device_marker=False)");
    // Covers the edges of the text form: a negative minimum is left out like a zero one, the
    // smallest positive one prints as 1e-05, and a pattern number past the named ones prints an
    // empty name.
    LayerSpec small;
    small.min_spacing = 1;
    small.min_width = -5;
    small.pattern = 16;
    EXPECT_EQ(small.to_string(true),
              "LayerSpec(layer=(0, 0), description=\"\", color=\"#00000000\", pattern=\"\", conductive=False, "
              "device_marker=False, min_spacing=1e-05)");
    LayerSpec one;
    one.layer = {1, 0};
    EXPECT_EQ(one.to_string(false), "LayerSpec (1, 0)");
    const char* names[] = {"solid", "hollow", "\\", "\\\\", "/", "//", "|", "||",
                           "-",     "=",      "x",  "xx",   "+", "++", ".", ":"};
    // The table must hold at least layer_pattern_count names in the order of the pattern numbers,
    // since the count from the header bounds the loop.
    for (uint32_t i = 0; i < layer_pattern_count; ++i) EXPECT_STREQ(layer_pattern_name(i), names[i]);
}

TEST(LayerSpec, EqualityAndClone) {
    auto a = sample_spec();
    auto b = sample_spec();
    // Dropping the properties from one side shows that equality ignores them.
    b->properties.reset();
    EXPECT_TRUE(*a == *b);
    struct Change {
        const char* name;
        void (*apply)(LayerSpec&);
    };
    // Each entry changes one field of a fresh sample, so a field missing from the comparison is
    // named in the failure. A new field that should count in equality needs an entry here.
    const Change changes[] = {
        {"layer", [](LayerSpec& s) { s.layer.layer = 4; }},
        {"datatype", [](LayerSpec& s) { s.layer.datatype = 0; }},
        {"color", [](LayerSpec& s) { s.color[3] = 0; }},
        {"pattern", [](LayerSpec& s) { s.pattern = 0; }},
        {"description", [](LayerSpec& s) { s.description += ' '; }},
        {"conductive", [](LayerSpec& s) { s.conductive = false; }},
        {"device_marker", [](LayerSpec& s) { s.device_marker = true; }},
        {"min_width", [](LayerSpec& s) { s.min_width = 1; }},
        {"min_spacing", [](LayerSpec& s) { s.min_spacing = 0; }},
    };
    for (const Change& change : changes) {
        auto c = sample_spec();
        change.apply(*c);
        EXPECT_FALSE(*a == *c) << change.name;
    }
    CopyContext context;
    auto copy = LayerSpec::clone(a, context);
    // The context remembers what it has already copied, so a second clone of the same object gives
    // the same copy. That keeps shared references shared within one copy operation.
    EXPECT_EQ(LayerSpec::clone(a, context), copy);
    EXPECT_NE(copy, a);
    EXPECT_TRUE(*copy == *a);
    ASSERT_TRUE(copy->properties);
    EXPECT_NE(copy->properties, a->properties);
    EXPECT_EQ(*copy->properties, *a->properties);
    EXPECT_NE(copy->object_id(), a->object_id());
}

TEST(LayerSpec, JsonRoundTripAndKinds) {
    nlohmann::json value = sample_json();
    EXPECT_EQ(value["type"], 7);
    EXPECT_EQ(value["pattern"], "\\\\");
    // Flags are written as the integers 0 and 1, the same form the reader insists on; JSON true
    // and false are refused in the next test.
    EXPECT_EQ(value["conductive"], 1);
    EXPECT_EQ(value["device_marker"], 0);
    EXPECT_EQ(value["layer"], nlohmann::json::array({3, 7}));
    ErrorHandler error;
    auto back = read_json(value, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *sample_spec());
    ASSERT_TRUE(back->properties);
    EXPECT_EQ(back->properties->entries.count("k"), 1u);

    LayerSpec odd;
    odd.pattern = 40;
    StoreDocument store(error);
    // A pattern number without a name is written as "solid", so unlike the binary form, JSON does
    // not keep the number.
    EXPECT_EQ(LayerSpec::to_json(odd, store, error)["pattern"], "solid");
    EXPECT_TRUE(LayerSpec::to_json(odd, store, error)["properties"].is_null());

    // Optional keys, unknown pattern names and colour bytes.
    value.erase("conductive");
    value.erase("min_width");
    value["pattern"] = "zigzag";
    // Each number is truncated and then reduced modulo 256: 300 becomes 44, 256.7 becomes 256 and
    // then 0, and -1 becomes 255. A boolean counts as 0 or 1 here, though it is refused for
    // minimums.
    value["color"] = {300, 256.7, true, -1};
    back = read_json(value, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_FALSE(back->conductive);
    EXPECT_EQ(back->min_width, 0);
    EXPECT_EQ(back->pattern, uint32_t{PatternSolid});
    EXPECT_EQ(back->color, (std::array<uint8_t, 4>{44, 0, 1, 255}));
    // Truncation goes towards zero, so -2.9 reads as -2 and not -3. A negative minimum is accepted
    // without a warning.
    value["min_spacing"] = -2.9;
    EXPECT_EQ(read_json(value, error)->min_spacing, -2);
    EXPECT_EQ(error.level, 0) << error.message;
}

TEST(LayerSpec, JsonRefusals) {
    struct Case {
        const char* name;
        void (*damage)(nlohmann::json&);
        const char* message;  // part of the exception text
    };
    const Case cases[] = {
        {"flag true", [](nlohmann::json& v) { v["conductive"] = true; }, "Expected integer 0 or 1."},
        {"flag float", [](nlohmann::json& v) { v["device_marker"] = 1.0; }, "Expected integer 0 or 1."},
        {"flag 2", [](nlohmann::json& v) { v["conductive"] = 2; }, "Expected integer 0 or 1."},
        {"minimum boolean", [](nlohmann::json& v) { v["min_width"] = false; }, "boolean"},
        {"minimum too large", [](nlohmann::json& v) { v["min_width"] = 1e300; }, "out of range"},
        {"minimum NaN", [](nlohmann::json& v) { v["min_spacing"] = std::nan(""); }, "out of range"},
        {"layer too large", [](nlohmann::json& v) { v["layer"][0] = 5e9; }, "layer"},
        {"layer negative float", [](nlohmann::json& v) { v["layer"][1] = -1.5; }, "layer"},
        {"colour infinite", [](nlohmann::json& v) { v["color"][2] = INFINITY; }, "color"},
        {"short colour", [](nlohmann::json& v) { v["color"] = {1, 2, 3}; }, "out of range"},
        {"no pattern", [](nlohmann::json& v) { v.erase("pattern"); }, "pattern"},
        {"pattern number", [](nlohmann::json& v) { v["pattern"] = 3; }, "string"},
        {"no properties", [](nlohmann::json& v) { v.erase("properties"); }, "properties"},
        {"no description", [](nlohmann::json& v) { v.erase("description"); }, "description"},
        {"layer not array", [](nlohmann::json& v) { v["layer"] = "1/0"; }, "string"},
    };
    for (const Case& c : cases) {
        // Every case damages its own fresh document, so an earlier change cannot cause a later
        // refusal.
        nlohmann::json value = sample_json();
        c.damage(value);
        ErrorHandler error;
        try {
            read_json(value, error);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
    // Another type tag is reported, not thrown.
    nlohmann::json value = sample_json();
    value["type"] = 10;
    ErrorHandler error;
    EXPECT_FALSE(read_json(value, error));
    EXPECT_EQ(error.message, "Expected type 'LayerSpec', found 'PortSpec'.");
}

TEST(LayerSpec, NativeRecordVersions) {
    ErrorHandler error;
    uint64_t left = 0;
    // Version 0: no flags byte.
    auto v0 = read_record(unhex("07 01 00 02 61 62 10 20 30 40 03"), 0, error, &left);
    ASSERT_TRUE(v0) << error.message;
    EXPECT_EQ(v0->layer, (Layer{1, 0}));
    EXPECT_EQ(v0->description, "ab");
    EXPECT_EQ(v0->color, (std::array<uint8_t, 4>{0x10, 0x20, 0x30, 0x40}));
    EXPECT_EQ(v0->pattern, 3u);
    EXPECT_FALSE(v0->conductive || v0->device_marker);
    EXPECT_EQ(left, 0u);
    // Version 1: flag bits 2 and 3 read no minimums.
    auto v1 = read_record(unhex("07 0F 01 00 00 10 20 30 40 03 0A 0E"), 1, error, &left);
    ASSERT_TRUE(v1) << error.message;
    EXPECT_TRUE(v1->conductive && v1->device_marker);
    EXPECT_EQ(v1->min_width, 0);
    EXPECT_EQ(v1->min_spacing, 0);
    EXPECT_EQ(left, 2u);
    // Version 2: minimums follow when their bits are set; a pattern above 15 is kept.
    const std::string v2_bytes = unhex("07 0D 01 00 00 10 20 30 40 14 0A 0F");
    auto v2 = read_record(v2_bytes, 2, error, &left);
    ASSERT_TRUE(v2) << error.message;
    EXPECT_TRUE(v2->conductive);
    EXPECT_FALSE(v2->device_marker);
    EXPECT_EQ(v2->min_width, 5);
    EXPECT_EQ(v2->min_spacing, -7);
    EXPECT_EQ(v2->pattern, 20u);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(error.level, 0) << error.message;
    // The writer gives back the version-2 bytes, except that a negative minimum is not written.
    RecordStream writer(AbstractKvxStream::Write);
    ByteBuffer out;
    LayerSpec::write_kvx(writer, out, v2, error);
    // Bit 3 goes together with the value it announces, so the flags fall from 0D to 05 and the
    // last byte disappears. A set bit without its value would make a reader consume whatever
    // follows.
    EXPECT_EQ(hex(out), "07 05 01 00 00 10 20 30 40 14 0A");
    EXPECT_EQ(writer.type_versions[LayerSpecTag], 2);
    // A newer class version is refused.
    EXPECT_FALSE(read_record(v2_bytes, 3, error));
    EXPECT_EQ(error.message, "Expected type 'LayerSpec <= 2' , found 'LayerSpec == 3'.");
}

TEST(LayerSpec, DamagedRecordsFailCleanly) {
    const std::string bytes = unhex("07 0D 01 00 02 61 62 10 20 30 40 14 0A 0F");
    // Each proper prefix, starting with the empty one, must give null and an error, so a cut
    // inside any field is covered.
    for (size_t n = 0; n < bytes.size(); ++n) {
        ErrorHandler error;
        EXPECT_FALSE(read_record(bytes.substr(0, n), 2, error)) << n;
        EXPECT_EQ(error.level, ErrorHandler::Error) << n;
    }
    // A description length far beyond the data reserves nothing and fails.
    std::string huge = unhex("07 00 01 00");
    write_varint32(huge, 0xFFFFFFF0u);
    huge += "ab";
    ErrorHandler error;
    EXPECT_FALSE(read_record(huge, 2, error));
    EXPECT_EQ(error.message, "Unexpected end of data in kvx stream: corrupted or invalid file.");
}

TEST(LayerSpec, NativeRoundTripWithProperties) {
    auto spec = sample_spec();
    ErrorHandler error;
    KvxContainer writer(error);
    uint64_t location = writer.write_object(spec, error, true);
    // The container is closed before its bytes are taken, and the location returned by the write
    // is what the reader needs to find the object again.
    writer.close(error);
    KvxContainer reader(writer.bytes(), error);
    auto back = reader.read_object<LayerSpec>(location, error, true, "LayerSpec");
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *spec);
    ASSERT_TRUE(back->properties);
    EXPECT_EQ(*back->properties, *spec->properties);
}

}  // namespace test_layer_spec
