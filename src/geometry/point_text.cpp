/*
 * Prints points and point lists as text, the list putting a separator before every point but the
 * first and printing each point through the integer point operator.
 */
#include "geometry/point_text.h"

namespace velt {

std::ostream& operator<<(std::ostream& out, const Vector<double, 2>& point) {
    return out << '(' << point[0] << ", " << point[1] << ')';
}

std::ostream& operator<<(std::ostream& out, const Vector<int64_t, 2>& point) {
    return out << '(' << point[0] << ", " << point[1] << ')';
}

std::ostream& operator<<(std::ostream& out, const std::vector<Vector<int64_t, 2>>& points) {
    out << '[';
    for (size_t i = 0; i < points.size(); ++i) {
        if (i > 0) out << ", ";
        out << points[i];
    }
    return out << ']';
}

}  // namespace velt
