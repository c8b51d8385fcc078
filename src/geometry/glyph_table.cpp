#include "geometry/glyph_table.h"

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
                for (int32_t r = 1; r < rings; ++r) polygon.holes.push_back(read_ring(reader));
                polygon.clear_caches();
                glyph.push_back(std::move(polygon));
            }
        }
    }
    if (!reader.at_end()) throw std::logic_error("Glyph table data has trailing values.");
    return faces;
}

}  // namespace

const std::array<Typeface, 2>& typefaces() {
    static const std::array<Typeface, 2> faces = build_typefaces();
    return faces;
}

}  // namespace velt
