#pragma once
// Sampling of section lateral lines into integer polylines within the configured tolerance, and
// the search for the point where the lateral lines of two sections meet.
#include "base/error_handler.h"
#include "geometry/path_section.h"
#include "geometry/vector.h"

namespace velt {

// Squared distance of m from the line through p and q (NaN when p equals q). Inline: the chord
// walk asks it once or twice per evaluation.
inline double squared_line_distance(const IntVec2& m, const IntVec2& p, const IntVec2& q) {
    double mx = double(m[0]) - double(p[0]), my = double(m[1]) - double(p[1]);
    double qx = double(q[0]) - double(p[0]), qy = double(q[1]) - double(p[1]);
    double c = mx * qy - my * qx;
    return c * c / (qy * qy + qx * qx);
}
// v scaled to the given length and rounded; v itself rounded when shorter than 1e-16.
IntVec2 scaled_direction(const RealVec2& v, double length);

// Moves p on section a and q on section b to where their lateral lines (wf, of) meet; false
// with an error when the search fails.
bool section_join_parameters(PathSection& a, double& p, PathSection& b, double& q, ErrorHandler& error,
                             double wf, double of);

}  // namespace velt
