#include "geometry/text.h"

#include "geometry/primitives.h"

namespace velt {

std::vector<std::shared_ptr<Polygon>> text_polygons(const Typeface& typeface, const std::string& text,
                                                    int64_t origin_x, int64_t origin_y, bool x_reflection,
                                                    double rotation, double size, ErrorHandler& error) {
    std::vector<std::shared_ptr<Polygon>> result;
    const IntVec2 origin{{origin_x, origin_y}};
    const IntVec2 space =
        transform_point(IntVec2{{4 * typeface.spacing, 0}}, 0, 0, x_reflection, rotation, size);
    const IntVec2 line = transform_point(IntVec2{{0, typeface.line_height}}, 0, 0, x_reflection, rotation, size);
    IntVec2 pen = origin;
    int64_t lines = 0;
    auto line_start = [&]() {
        return IntVec2{{origin[0] - lines * line[0], origin[1] - lines * line[1]}};
    };
    for (const char byte : text) {
        const unsigned char c = static_cast<unsigned char>(byte);
        if (c >= 33 && c <= 126) {
            int64_t width = 0;
            for (const Polygon& glyph_polygon : typeface.glyphs[c - 33]) {
                std::shared_ptr<Polygon> polygon = std::static_pointer_cast<Polygon>(glyph_polygon.copy());
                const IntBox box = polygon->bounds(error);
                if (box.max[0] > width) width = box.max[0];
                polygon->transform(pen[0], pen[1], x_reflection, rotation, size, error);
                result.push_back(std::move(polygon));
            }
            pen = pen + transform_point(IntVec2{{width + typeface.spacing, 0}}, 0, 0, x_reflection, rotation, size);
        } else if (c == ' ') {
            pen = pen + space;
        } else if (c == '\t') {
            pen = pen + IntVec2{{4 * space[0], 4 * space[1]}};
        } else if (c == '\n') {
            lines += 1;
            pen = line_start();
        } else if (c == '\r') {
            pen = line_start();
        } else if (c == '\v' || c == '\f') {
            lines += 4;
            pen = line_start();
        } else {
            error.warning(
                "Text must be ASCII encoded and contain only printable characters in ranges 9-13 and 33-126.");
        }
    }
    return result;
}

}  // namespace velt
