#pragma once
#include <ostream>
#include <vector>

#include "geometry/vector.h"

namespace velt {

// "(x, y)" with the stream's current number format (6 significant digits by default).
std::ostream& operator<<(std::ostream& out, const Vector<double, 2>& point);
// "(x, y)" in decimal integers.
std::ostream& operator<<(std::ostream& out, const Vector<int64_t, 2>& point);
// "[(x0, y0), (x1, y1)]", or "[]" for an empty list.
std::ostream& operator<<(std::ostream& out, const std::vector<Vector<int64_t, 2>>& points);

}  // namespace velt
