#pragma once
// Text rendered as polygons from a built-in typeface.

#include <memory>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "geometry/glyph_table.h"

namespace velt {

// Lays out the bytes of `text` from the origin (database units): glyphs for codes 33 to 126,
// space, tab (four spaces), line feed, carriage return, vertical tab and form feed (four lines
// down); any other byte is skipped with a warning. The whole text is reflected (x_reflection,
// before rotation), rotated (degrees) and magnified by `size` about the origin; each glyph
// advance is rounded on its own. Returns new polygons, in text order.
std::vector<std::shared_ptr<Polygon>> text_polygons(const Typeface& typeface, const std::string& text,
                                                    int64_t origin_x, int64_t origin_y, bool x_reflection,
                                                    double rotation, double size, ErrorHandler& error);

}  // namespace velt
