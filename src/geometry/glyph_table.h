#pragma once
// The two built-in outline typefaces: 94 glyphs each (character codes 33 to 126), drawn at
// size 1 in design units (database units) with the lower-left anchor at the bottom of the
// descenders. Typeface 0 draws counters through notches (no holes); typeface 1 draws them as
// holes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "geometry/polygon.h"

namespace velt {

// What placing one glyph polygon needs to know of it: the largest x of its exterior ring (0 for an
// empty ring) and the largest coordinate magnitude of all its rings.
struct GlyphMeasure {
    int64_t max_x = 0;
    double extent = 0.0;
};

// The measure of one glyph polygon.
GlyphMeasure measure_glyph(const Polygon& glyph);

struct Typeface {
    std::vector<std::vector<Polygon>> glyphs;  // entry i: the polygons of code 33 + i
    // Entry i: the measures of glyphs[i], one per polygon (left empty, they are worked out when
    // needed).
    std::vector<std::vector<GlyphMeasure>> measures;
    int64_t spacing = 14000;                   // gap after each glyph; 4 × spacing is a space
    int64_t line_height = 110000;
};

// The grid every drawing lies on: the default configured grid.
constexpr int64_t typeface_grid = 100;

// The drawings, generated from data/glyph_drawings.txt (glyph_table_data.cpp).
extern const int32_t glyph_table_data[];
extern const size_t glyph_table_size;

// The built-in typefaces, built on first use (thread-safe) and read only afterwards. Their
// coordinates are snapped to the default grid of 100 whatever grid is configured later.
const std::array<Typeface, 2>& typefaces();

}  // namespace velt
