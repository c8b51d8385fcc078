/*
 * Decodes a flat table of integers into the polygons of two typefaces and measures each polygon.
 * The table is read strictly front to back: per glyph a polygon count, per polygon a ring count,
 * per ring a point count and its x, y pairs. One reader is passed through both faces, so a wrong
 * count shifts all that follows it. The result is built on the first request and shared
 * afterwards.
 */
#include "geometry/glyph_table.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "geometry/primitives.h"

namespace velt {

namespace {

class TableReader {
  public:
    int32_t next() {
        if (position_ >= glyph_table_size) throw std::logic_error("Glyph table data is truncated.");
        return glyph_table_data[position_++];
    }
    bool at_end() const { return position_ == glyph_table_size; }

  private:
    size_t position_ = 0;
};

Ring read_ring(TableReader& reader) {
    const int32_t count = reader.next();
    Ring ring;
    ring.reserve(size_t(count));
    for (int32_t i = 0; i < count; ++i) {
        const int64_t x = reader.next();
        const int64_t y = reader.next();
        ring.push_back(IntVec2{{x, y}});
    }
    // Snapping comes first because it can bring neighbors together: two points 10 units apart may
    // land on the same grid point, and the duplicate is then removed.
    snap_ring(ring, typeface_grid);
    remove_repeated_points(ring);
    return ring;
}

std::array<Typeface, 2> build_typefaces() {
    std::array<Typeface, 2> faces;
    TableReader reader;
    for (Typeface& face : faces) {
        face.glyphs.resize(94);
        for (std::vector<Polygon>& glyph : face.glyphs) {
            const int32_t polygons = reader.next();
            for (int32_t k = 0; k < polygons; ++k) {
                const int32_t rings = reader.next();
                Polygon polygon;
                polygon.vertices = read_ring(reader);
                // The ring count includes the exterior read just above, so a count of 3 leaves two
                // holes.
                for (int32_t r = 1; r < rings; ++r) polygon.holes.push_back(read_ring(reader));
                polygon.clear_caches();
                glyph.push_back(std::move(polygon));
            }
        }
    }
    // Values left over mean that the counts and the data disagree, even though no read ran past
    // the end.
    if (!reader.at_end()) throw std::logic_error("Glyph table data has trailing values.");
    for (Typeface& face : faces) {
        face.measures.resize(face.glyphs.size());
        for (size_t i = 0; i < face.glyphs.size(); ++i)
            for (const Polygon& polygon : face.glyphs[i]) face.measures[i].push_back(measure_glyph(polygon));
    }
    return faces;
}

}  // namespace

GlyphMeasure measure_glyph(const Polygon& glyph) {
    GlyphMeasure measure;
    // Starts at a real vertex rather than 0, so a glyph lying wholly at negative x keeps its
    // negative maximum.
    measure.max_x = glyph.vertices.empty() ? 0 : glyph.vertices.front()[0];
    auto extend = [&](const IntVec2& p) {
        measure.extent = std::max({measure.extent, std::fabs(double(p[0])), std::fabs(double(p[1]))});
    };
    for (const IntVec2& p : glyph.vertices) {
        measure.max_x = std::max(measure.max_x, p[0]);
        extend(p);
    }
    for (const Ring& hole : glyph.holes)
        for (const IntVec2& p : hole) extend(p);
    return measure;
}

const std::array<Typeface, 2>& typefaces() {
    // Initialization of a local static runs once even with several threads; if it throws, the next
    // call tries again.
    static const std::array<Typeface, 2> faces = build_typefaces();
    return faces;
}

}  // namespace velt
