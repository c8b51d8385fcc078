#include "geometry/text.h"

#include <algorithm>
#include <cmath>

#include "core/config.h"
#include "geometry/primitives.h"

namespace velt {

namespace {

// Below this magnitude integers and their sums are exact in a double.
constexpr double exact_limit = 4503599627370496.0;  // 2^52

// True when the general placement transform of points within `extent` of the origin gives exactly
// p * magnification + pen: no rotation, an integral magnification, and products and sums that stay
// exact in doubles. Points on the grid then land on it, as the pen does.
bool exact_on_grid(double rotation, double magnification, double extent, const IntVec2& pen, int64_t grid) {
    if (rotation != 0.0 || magnification != std::trunc(magnification)) return false;
    if (!(std::fabs(magnification) < exact_limit && std::fabs(magnification) * extent < exact_limit)) return false;
    for (int axis = 0; axis < 2; ++axis)
        if (!(std::fabs(double(pen[axis])) < exact_limit) || pen[axis] % grid != 0) return false;
    return true;
}

// The largest x of the exterior ring (0 for an empty ring, as its bounds give) and the largest
// coordinate magnitude of every ring, as a double, in one pass over each ring.
void glyph_measures(const Polygon& glyph, int64_t& max_x, double& extent) {
    max_x = glyph.vertices.empty() ? 0 : glyph.vertices.front()[0];
    extent = 0.0;
    for (const IntVec2& p : glyph.vertices) {
        max_x = std::max(max_x, p[0]);
        extent = std::max({extent, std::fabs(double(p[0])), std::fabs(double(p[1]))});
    }
    for (const Ring& hole : glyph.holes)
        for (const IntVec2& p : hole) extent = std::max({extent, std::fabs(double(p[0])), std::fabs(double(p[1]))});
}

// The glyph's rings moved by p -> pen + (m x, m y), with y negated under reflection and the rings
// then reversed: in integers, what the placement transform and Polygon::transform give when
// exact_on_grid holds, without rounding to the grid, on which the points already lie. The glyph's
// rings hold no repeated points, and a map with m != 0 is one to one, so only m == 0 can make
// some.
std::shared_ptr<Polygon> place_on_grid(const Polygon& glyph, const IntVec2& pen, int64_t m, bool x_reflection) {
    const int64_t my = x_reflection ? -m : m;
    auto place = [&](const Ring& source, Ring& ring) {
        ring.resize(source.size());
        IntVec2* out = ring.data();
        for (const IntVec2& p : source) *out++ = IntVec2{{pen[0] + p[0] * m, pen[1] + p[1] * my}};
        if (x_reflection) std::reverse(ring.begin(), ring.end());
        if (m == 0) remove_repeated_points(ring);
    };
    auto polygon = std::make_shared<Polygon>();
    place(glyph.vertices, polygon->vertices);
    if (!glyph.holes.empty()) {
        std::vector<Ring> holes(glyph.holes.size());
        for (size_t i = 0; i < holes.size(); ++i) place(glyph.holes[i], holes[i]);
        polygon->holes = std::move(holes);
    }
    return polygon;
}

}  // namespace

std::vector<std::shared_ptr<Polygon>> text_polygons(const Typeface& typeface, const std::string& text,
                                                    int64_t origin_x, int64_t origin_y, bool x_reflection,
                                                    double rotation, double size, ErrorHandler& error) {
    std::vector<std::shared_ptr<Polygon>> result;
    size_t count = 0;
    for (const char byte : text) {
        const unsigned char c = static_cast<unsigned char>(byte);
        if (c >= 33 && c <= 126) count += typeface.glyphs[c - 33].size();
    }
    result.reserve(count);
    const IntVec2 origin{{origin_x, origin_y}};
    const IntVec2 space =
        transform_point(IntVec2{{4 * typeface.spacing, 0}}, 0, 0, x_reflection, rotation, size);
    const IntVec2 line = transform_point(IntVec2{{0, typeface.line_height}}, 0, 0, x_reflection, rotation, size);
    IntVec2 pen = origin;
    int64_t lines = 0;
    auto line_start = [&]() {
        return IntVec2{{origin[0] - lines * line[0], origin[1] - lines * line[1]}};
    };
    // Glyphs drawn on a multiple of the configured grid are on it already.
    const int64_t grid = config.grid;
    const bool glyphs_on_grid = grid > 0 && typeface_grid % grid == 0;
    for (const char byte : text) {
        const unsigned char c = static_cast<unsigned char>(byte);
        if (c >= 33 && c <= 126) {
            int64_t width = 0;
            for (const Polygon& glyph_polygon : typeface.glyphs[c - 33]) {
                if (!glyphs_on_grid) {
                    std::shared_ptr<Polygon> polygon = std::static_pointer_cast<Polygon>(glyph_polygon.copy());
                    const IntBox box = polygon->bounds(error);
                    if (box.max[0] > width) width = box.max[0];
                    polygon->transform(pen[0], pen[1], x_reflection, rotation, size, error);
                    result.push_back(std::move(polygon));
                    continue;
                }
                int64_t max_x = 0;
                double extent = 0.0;
                glyph_measures(glyph_polygon, max_x, extent);
                if (max_x > width) width = max_x;
                if (exact_on_grid(rotation, size, extent, pen, grid)) {
                    result.push_back(place_on_grid(glyph_polygon, pen, static_cast<int64_t>(size), x_reflection));
                    continue;
                }
                auto polygon = std::make_shared<Polygon>(glyph_polygon);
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
