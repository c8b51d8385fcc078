#pragma once
#include <array>
#include <string>
#include <string_view>

#include "geometry/vector.h"

namespace velt {

// The view box of a picture of `bounds` (user units, y up): x, y, width and height with a margin
// of 5 % of the larger side, y flipped.
std::array<double, 4> svg_view_box(const RealBox& bounds);

// A complete SVG page around a drawing given in user units (y up): a view box with a 5 % margin,
// the fixed style sheet and symbols, the caller's extra styles and definitions, and the drawing
// in a group that flips the y axis.
std::string svg_document(const std::string& content, const RealBox& bounds,
                         const std::string& extra_style, const std::string& extra_definitions,
                         double scale);

// Closes the last attribute of a shape element whose attributes are still open ("...\"" not yet
// written), rotated by `rotation` degrees about (cx, cy) in user units when the rotation is not
// zero, and the element itself; the whole element alone when `fragment` is set, else on a page
// around `bounds`.
std::string svg_rotated_shape(std::string element, double cx, double cy, double rotation, bool fragment,
                              const RealBox& bounds);

// A name written as a label text element: the anchor attributes, then x and y (already in their
// text form, y negated for the flipped drawing), then the name with XML escapes; enclosed in a
// scale group when the magnitude of the configured label scaling differs from 1 (the position is
// not divided by it).
std::string svg_name_text(std::string_view anchor_attributes, const std::string& x, const std::string& y,
                          std::string_view name);

}  // namespace velt
