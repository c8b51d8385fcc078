/*
 * Checks the built-in glyph tables and the layout of text into polygons. The first tests read the
 * typeface data directly: totals, grid alignment, orientation and a few fixed outlines. The rest
 * go through text_polygons, mostly by way of the layout helper, which fixes the origin at (0, 0)
 * and supplies an error handler where a test gives none. Expected positions are in the tables'
 * integer units, built from glyph widths, the spacing of 14000 and the line height of 110000.
 */
#include <gtest/gtest.h>

#include "core/config.h"
#include "geometry/glyph_table.h"
#include "geometry/text.h"

namespace test_text {

using velt::IntBox;
using velt::IntVec2;
using velt::Polygon;

namespace {

const char* const unsupported =
    "Text must be ASCII encoded and contain only printable characters in ranges 9-13 and 33-126.";

struct Totals {
    size_t polygons = 0, vertices = 0, with_holes = 0, holes = 0;
};

// Outer and hole vertices go into one sum. A polygon with two holes adds 2 to holes but 1 to
// with_holes.
Totals totals(const velt::Typeface& face) {
    Totals t;
    for (const auto& glyph : face.glyphs)
        for (const Polygon& p : glyph) {
            ++t.polygons;
            t.vertices += p.vertices.size();
            for (const auto& h : p.holes) t.vertices += h.size();
            t.holes += p.holes.size();
            t.with_holes += p.holes.empty() ? 0 : 1;
        }
    return t;
}

std::vector<std::shared_ptr<Polygon>> layout(const std::string& text, int face = 0, double size = 1,
                                             double rotation = 0, bool reflect = false,
                                             velt::ErrorHandler* handler = nullptr) {
    // Takes the warnings when the caller passes no handler; they are dropped with it on return.
    velt::ErrorHandler local;
    return velt::text_polygons(velt::typefaces()[face], text, 0, 0, reflect, rotation, size,
                               handler ? *handler : local);
}

IntVec2 lower_left(Polygon& p) { return p.bounds().min; }

}  // namespace

TEST(GlyphTable, TotalsOfBothTypefaces) {
    const auto& faces = velt::typefaces();
    const Totals t0 = totals(faces[0]), t1 = totals(faces[1]);
    EXPECT_EQ(t0.polygons, 105u);
    EXPECT_EQ(t0.vertices, 1389u);
    EXPECT_EQ(t0.holes, 0u);
    EXPECT_EQ(t1.polygons, 104u);
    EXPECT_EQ(t1.vertices, 1314u);
    EXPECT_EQ(t1.with_holes, 22u);
    EXPECT_EQ(t1.holes, 26u);
    for (const auto& face : faces) {
        // Codes 33 to 126 give 126 - 33 + 1 = 94 entries, which is why a glyph is indexed by its
        // character minus 33.
        EXPECT_EQ(face.glyphs.size(), 94u);
        EXPECT_EQ(face.spacing, 14000);
        EXPECT_EQ(face.line_height, 110000);
    }
}

TEST(GlyphTable, StoredOnTheDefaultGridAndOriented) {
    for (const auto& face : velt::typefaces())
        for (const auto& glyph : face.glyphs)
            for (Polygon p : glyph) {
                // Outer rings must run counter-clockwise (positive area) and holes clockwise.
                EXPECT_GT(p.area().sign(), 0);
                for (const auto& v : p.vertices) {
                    EXPECT_EQ(v[0] % 100, 0);
                    EXPECT_EQ(v[1] % 100, 0);
                }
                for (const auto& h : p.holes) EXPECT_LT(velt::exact_polygon_area(h).sign(), 0);
            }
    // The caret's lowest design line 46250 is stored as 46300.
    Polygon caret = velt::typefaces()[1].glyphs['^' - 33][0];
    EXPECT_EQ(caret.bounds().min[1], 46300);
}

TEST(GlyphTable, FixedDrawings) {
    const auto& faces = velt::typefaces();
    const Polygon& hyphen = faces[0].glyphs['-' - 33][0];
    EXPECT_EQ(hyphen.vertices, (velt::Ring{{{0, 55000}}, {{0, 45000}}, {{50000, 45000}}, {{50000, 55000}}}));
    const Polygon& o1 = faces[1].glyphs['O' - 33][0];
    ASSERT_EQ(o1.holes.size(), 1u);
    EXPECT_EQ(o1.vertices[0], (IntVec2{{32500, 85000}}));
    EXPECT_EQ(o1.holes[0][0], (IntVec2{{35000, 37500}}));
    const Polygon& o0 = faces[0].glyphs['O' - 33][0];
    EXPECT_EQ(o0.vertices.size(), 18u);
    EXPECT_TRUE(o0.holes.empty());
}

TEST(Text, EmptyAndWhitespaceOnly) {
    EXPECT_TRUE(layout("").empty());
    EXPECT_TRUE(layout(" \t\n\r\v\f ").empty());
}

TEST(Text, AdvancesPerGlyph) {
    auto result = layout("Hi!");
    ASSERT_EQ(result.size(), 5u);
    EXPECT_EQ(lower_left(*result[0]), (IntVec2{{0, 20000}}));
    // H is 45000 wide, so i starts at 45000 + 14000 = 59000. Both i and ! consist of two polygons
    // with the same left edge, hence five polygons for three characters.
    EXPECT_EQ(result[1]->bounds().min[0], 59000);
    EXPECT_EQ(result[2]->bounds().min[0], 59000);
    EXPECT_EQ(result[3]->bounds().min[0], 83000);
    EXPECT_EQ(result[4]->bounds().min[0], 83000);
}

TEST(Text, LineBreaks) {
    struct Case {
        std::string text;
        IntVec2 second;
    };
    // The expected point is the lower left corner of the last polygon, whose glyph starts 20000
    // above its line's origin. A lone \r only returns x to 0, \v and \f drop four line heights
    // (440000), and a tab advances 224000.
    const Case cases[] = {
        {"A\nB", {{0, -110000 + 20000}}},
        {"A\r\nB", {{0, -110000 + 20000}}},
        {"AB\rC", {{0, 20000}}},
        {"A\vB", {{0, -440000 + 20000}}},
        {"A\fB", {{0, -440000 + 20000}}},
        {"A\tB", {{45000 + 14000 + 224000, 20000}}},
    };
    for (const Case& c : cases) {
        auto result = layout(c.text);
        ASSERT_GE(result.size(), 2u) << c.text;
        EXPECT_EQ(lower_left(*result.back()), c.second) << c.text;
    }
}

TEST(Text, MagnifiedSpaceAndGlyphAdvance) {
    auto result = layout("A B", 0, 2);
    ASSERT_EQ(result.size(), 2u);
    // Size scales both advances: (45000 + 14000) * 2 = 118000 for the A, plus 112000 for the
    // space.
    EXPECT_EQ(result[1]->bounds().min[0], 230000);
}

TEST(Text, RotationAndReflection) {
    auto rotated = layout("H\nH", 0, 1, 90);
    ASSERT_EQ(rotated.size(), 2u);
    // H spans y 20000..85000 in design units: after a quarter turn x runs from -85000 to -20000.
    EXPECT_EQ(rotated[0]->bounds().min, (IntVec2{{-85000, 0}}));
    EXPECT_EQ(rotated[1]->bounds().min, (IntVec2{{110000 - 85000, 0}}));
    // Reflection negates y, line advance included, so the second line lies above the first.
    auto reflected = layout("H\nH", 0, 1, 0, true);
    EXPECT_EQ(reflected[0]->bounds().min, (IntVec2{{0, -85000}}));
    EXPECT_EQ(reflected[1]->bounds().min, (IntVec2{{0, 110000 - 85000}}));
}

TEST(Text, UnsupportedBytesWarnOnceAndDoNotMove) {
    velt::ErrorHandler error;
    // These are the two UTF-8 bytes of one accented letter; both are out of range, yet they give a
    // single warning.
    auto accented = layout("\xc3\xa9", 0, 1, 0, false, &error);
    EXPECT_TRUE(accented.empty());
    EXPECT_EQ(error.level, 1);
    EXPECT_EQ(error.warnings, std::vector<std::string>{unsupported});
    velt::ErrorHandler error2;
    // The literal is split because "\x01b" would be read as one hex escape. None of the three
    // unsupported bytes advances the pen, so b follows a directly at 54000.
    auto with_byte = layout(std::string("a\x01" "b\x7f\x80"), 0, 1, 0, false, &error2);
    ASSERT_EQ(with_byte.size(), 2u);
    EXPECT_EQ(with_byte[1]->bounds().min[0], 54000);
    EXPECT_EQ(error2.warnings.size(), 1u);
}

TEST(Text, GlyphCopiesSnapToTheConfiguredGrid) {
    const int64_t saved = velt::config.grid;
    velt::config.grid = 3000;
    auto result = layout("iii");
    // Restored before the first assertion: a failing ASSERT returns from the test and would leave
    // the changed grid to later tests.
    velt::config.grid = saved;
    ASSERT_EQ(result.size(), 6u);
    // The copy of i spans x 0..9000 on this grid, so each advance is 23000 (not 24000); the
    // third i starts at 46000, snapped to 45000.
    EXPECT_EQ(result[4]->bounds().min[0], 45000);
}

TEST(Text, TypefacesShareExtents) {
    auto o0 = layout("O", 0), o1 = layout("O", 1);
    ASSERT_EQ(o0.size(), 1u);
    ASSERT_EQ(o1.size(), 1u);
    EXPECT_TRUE(o0[0]->holes.empty());
    EXPECT_EQ(o1[0]->holes.size(), 1u);
    EXPECT_EQ(o0[0]->bounds(), o1[0]->bounds());
    EXPECT_EQ(o0[0]->bounds(), (IntBox{{{0, 20000}}, {{45000, 85000}}}));
}

TEST(Text, StoredGlyphMeasuresPlaceAsMeasuringEachTime) {
    // The built-in typefaces carry each glyph polygon's measures; a typeface without them works
    // them out as it goes and must place every ring the same, on the grid path (integral sizes,
    // size 0, reflection, holes) and off it.
    struct Case {
        const char* text;
        double size, rotation;
        bool reflect;
    };
    const Case cases[] = {{"Text 00001", 10, 0, false}, {"gjq@%&B", 0, 0, false}, {"xyz8", 7, 0, true},
                          {"AB\n~q", -3, 0, true},       {"Rot", 2.5, 0, false},  {"Rot", 5, 90, false},
                          {"Rot", 5, 30, true},          {"ab", 1, 0, false}};
    for (int face = 0; face < 2; ++face) {
        // A copy, so clearing the measures leaves the shared built-in table as it was.
        velt::Typeface unmeasured = velt::typefaces()[face];
        ASSERT_EQ(unmeasured.measures.size(), unmeasured.glyphs.size());
        unmeasured.measures.clear();
        for (const Case& c : cases) {
            velt::ErrorHandler stored_error, measured_error;
            auto stored = velt::text_polygons(velt::typefaces()[face], c.text, 1200, -300, c.reflect, c.rotation,
                                              c.size, stored_error);
            auto measured = velt::text_polygons(unmeasured, c.text, 1200, -300, c.reflect, c.rotation, c.size,
                                                measured_error);
            ASSERT_EQ(stored.size(), measured.size()) << c.text;
            for (size_t i = 0; i < stored.size(); ++i) {
                EXPECT_EQ(stored[i]->vertices, measured[i]->vertices) << c.text << " " << i;
                EXPECT_EQ(stored[i]->holes, measured[i]->holes.rings()) << c.text << " " << i;
            }
        }
    }
}

TEST(Text, ZeroSizeCollapsesEachRingToOnePoint) {
    auto result = layout("B8", 1, 0);
    // Without this check an empty result would pass the loop below.
    ASSERT_FALSE(result.empty());
    for (const auto& p : result) {
        // The 8 collapses onto the origin as well as the B, so the advance between glyphs also
        // shrinks to 0.
        EXPECT_EQ(p->vertices, (velt::Ring{IntVec2{{0, 0}}}));
        for (const auto& hole : p->holes) EXPECT_EQ(hole, (velt::Ring{IntVec2{{0, 0}}}));
    }
}

}  // namespace test_text
