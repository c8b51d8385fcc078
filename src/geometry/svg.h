#pragma once
#include <array>
#include <string>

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

}  // namespace velt
