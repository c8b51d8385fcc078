/*
 * Checks the SVG text that a Technology produces for its layers: hex colours, darkened colours,
 * style rules for shapes and labels, and fill pattern definitions. The helpers build a Technology
 * with one layer, and the tests compare its output mostly with exact strings, so a change in
 * number format, attribute order or spacing fails them. Style rules and pattern definitions meet
 * through ids such as pat-layer_1_0: the rule's fill refers to the id and svg_fill_patterns
 * defines it, so both must spell it alike.
 */
#include <gtest/gtest.h>

#include "technology/technology.h"

namespace test_technology_svg {

using namespace velt;

namespace {

std::shared_ptr<LayerSpec> styled(uint32_t number, uint32_t datatype, std::array<uint8_t, 4> color, uint32_t pattern) {
    auto spec = std::make_shared<LayerSpec>();
    spec->layer = {number, datatype};
    spec->color = color;
    spec->pattern = pattern;
    return spec;
}

// The defaults are part of the expected strings below: layer 1/0 gives the suffix 1_0, the colour
// gives #40a0c0, and alpha 128 gives 128/255 = 0.502. The map key "L" does not show up in the
// output, which is named by layer number and datatype.
Technology one_layer(uint32_t pattern, std::array<uint8_t, 4> color = {64, 160, 192, 128}, uint32_t number = 1,
                     uint32_t datatype = 0) {
    Technology t;
    t.layers["L"] = styled(number, datatype, color, pattern);
    return t;
}

// The search restarts one character after each hit, so overlapping matches count as well: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

const RealBox ten_by_five{{0, 0}, {10, 5}};

}  // namespace

TEST(TechnologySvg, Colors) {
    EXPECT_EQ(color_to_hex({64, 160, 192, 128}), "#40a0c0");
    // Darkening leaves alpha alone and keeps a zero channel at zero. The amount depends on the
    // colour: white drops to 115 per channel, while 64, 160, 192 loses only one or two steps.
    const struct {
        std::array<uint8_t, 4> color, darkened;
    } cases[] = {
        {{255, 255, 255, 7}, {115, 115, 115, 7}},
        {{255, 255, 0, 255}, {115, 115, 0, 255}},
        {{64, 160, 192, 128}, {63, 159, 190, 128}},
        {{100, 50, 20, 9}, {100, 50, 20, 9}},  // dark: unchanged
        {{0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(darken_color(c.color), c.darkened) << color_to_hex(c.color);
}

TEST(TechnologySvg, LayerStyles) {
    EXPECT_EQ(Technology().svg_layer_styles(false), "");
    EXPECT_EQ(one_layer(PatternSolid).svg_layer_styles(false),
              ".layer_1_0{stroke:#40a0c0;fill:#40a0c0;fill-opacity:0.502;}.label_1_0{fill:#40a0c0;}");
    // A patterned fill refers to its pattern by id and does not use alpha/255 as its opacity: the
    // same alpha of 128 gives 0.813 here and 0.502 for a solid fill.
    EXPECT_EQ(one_layer(PatternDoubleSlash).svg_layer_styles(false),
              ".layer_1_0{stroke:#40a0c0;fill:url(#pat-layer_1_0);fill-opacity:0.813;}.label_1_0{fill:#40a0c0;}");
    // A light page darkens the stroke and the label, not the fill.
    EXPECT_EQ(one_layer(PatternSolid).svg_layer_styles(true),
              ".layer_1_0{stroke:#3f9fbe;fill:#40a0c0;fill-opacity:0.502;}.label_1_0{fill:#3f9fbe;}");
    // A hollow layer has no fill, so its rule carries no fill-opacity either, but the label is
    // still filled with the layer colour.
    EXPECT_EQ(one_layer(PatternHollow, {1, 2, 3, 4}, 7, 3).svg_layer_styles(false),
              ".layer_7_3{stroke:#010203;fill:none;}.label_7_3{fill:#010203;}");
    // With alpha 0 the opacity is still written out, as 0.000, for a solid fill and for a
    // patterned one.
    EXPECT_EQ(one_layer(PatternSolid, {1, 2, 3, 0}).svg_layer_styles(false).find("fill-opacity:0.000;") !=
                  std::string::npos,
              true);
    EXPECT_NE(one_layer(PatternDot, {1, 2, 3, 0}).svg_layer_styles(false).find("fill-opacity:0.000;"), std::string::npos);
    // A stored index beyond the named patterns is drawn solid, and names no pattern.
    Technology odd = one_layer(20);
    EXPECT_EQ(odd.svg_layer_styles(false),
              ".layer_1_0{stroke:#40a0c0;fill:#40a0c0;fill-opacity:0.502;}.label_1_0{fill:#40a0c0;}");
    EXPECT_EQ(odd.svg_fill_patterns(ten_by_five, false, 2), "");
    // Two names for one layer give two identical rule sets.
    Technology twice = one_layer(PatternDot);
    // Both names hold the same specification, so the two rule sets are equal and the expected text
    // does not depend on the order in which the names are visited.
    twice.layers["M"] = twice.layers["L"];
    const std::string rules = one_layer(PatternDot).svg_layer_styles(false);
    EXPECT_EQ(twice.svg_layer_styles(false), rules + rules);
    const std::string pattern = one_layer(PatternDot).svg_fill_patterns(ten_by_five, false, 2);
    EXPECT_EQ(twice.svg_fill_patterns(ten_by_five, false, 2), pattern + pattern);
}

TEST(TechnologySvg, FillPatterns) {
    EXPECT_EQ(one_layer(PatternSolid).svg_fill_patterns(ten_by_five, false, 2), "");
    EXPECT_EQ(one_layer(PatternHollow).svg_fill_patterns(ten_by_five, false, 2), "");
    // Bounds 10 x 5 drawn by a component: view box height 6, unit 0.03.
    EXPECT_EQ(one_layer(PatternDoubleSlash).svg_fill_patterns(ten_by_five, false, 2),
              "<pattern id=\"pat-layer_1_0\" patternUnits=\"userSpaceOnUse\" width=\"0.090000\" height=\"0.090000\" "
              "patternTransform=\"translate(0.037059,0.052105)\">"
              "<line x1=\"0\" y1=\"0\" x2=\"0.090000\" y2=\"0.090000\" style=\"stroke:#40a0c0;stroke-width:0.015000\" />"
              "<line x1=\"-0.045000\" y1=\"0.045000\" x2=\"0.045000\" y2=\"0.135000\" "
              "style=\"stroke:#40a0c0;stroke-width:0.015000\" />"
              "<line x1=\"0.045000\" y1=\"-0.045000\" x2=\"0.135000\" y2=\"0.045000\" "
              "style=\"stroke:#40a0c0;stroke-width:0.015000\" />"
              "</pattern>");
    // The same bounds drawn by a reference: unit 0.06; a light page darkens the pattern colour.
    EXPECT_EQ(one_layer(PatternDot).svg_fill_patterns(ten_by_five, true, 1),
              "<pattern id=\"pat-layer_1_0\" patternUnits=\"userSpaceOnUse\" width=\"0.300000\" height=\"0.300000\" "
              "patternTransform=\"translate(0.123529,0.173684)\">"
              "<circle cx=\"0.150000\" cy=\"0.150000\" r=\"0.030000\" "
              "style=\"stroke:none;fill:#3f9fbe;fill-opacity:1.0\" /></pattern>");
    // Equal positions mean that the first line drawn is the one from the top right corner to the
    // bottom left, on a tile of 5 * 0.06 = 0.3.
    EXPECT_EQ(one_layer(PatternBackslash).svg_fill_patterns(ten_by_five, false, 1).find(
                  "<line x1=\"0.300000\" y1=\"0\" x2=\"0\" y2=\"0.300000\""),
              std::string(one_layer(PatternBackslash).svg_fill_patterns(ten_by_five, false, 1)).find("<line"));
    // Offsets wrap as unsigned 32-bit numbers.
    EXPECT_NE(one_layer(PatternSlash, {1, 2, 3, 4}, 0xFFFFFFFFu, 0xFFFFFFFFu)
                  .svg_fill_patterns(ten_by_five, false, 1)
                  .find("patternTransform=\"translate(0.264706,0.173684)\""),
              std::string::npos);
    // Shapes per pattern, and the smaller tile of the doubled ones.
    const struct {
        uint32_t pattern;
        size_t lines, circles;
    } shapes[] = {{2, 3, 0}, {4, 3, 0}, {6, 1, 0}, {8, 1, 0}, {10, 6, 0}, {12, 2, 0}, {14, 0, 1}};
    for (const auto& s : shapes) {
        // Patterns come in pairs that draw the same number of shapes: the even index uses a tile
        // of 5 units, 0.30, and the odd one a tile of 3 units, 0.18.
        for (uint32_t p : {s.pattern, s.pattern + 1}) {
            std::string text = one_layer(p).svg_fill_patterns(ten_by_five, false, 1);
            EXPECT_EQ(count(text, "<line "), s.lines) << p;
            EXPECT_EQ(count(text, "<circle "), s.circles) << p;
            EXPECT_NE(text.find(p % 2 ? "width=\"0.180000\"" : "width=\"0.300000\""), std::string::npos) << p;
        }
    }
}

}  // namespace test_technology_svg
