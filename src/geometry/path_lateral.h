#pragma once
// Evaluation of the lateral lines of a section from its spine values, kept inline for the sampling
// loops, which make several evaluations per outline vertex. Only the path section sources include
// this.
#include <cmath>

#include "geometry/path_section.h"

namespace velt {

namespace lateral {

// The left unit normal of the spine gradient G (G turned a quarter when it vanishes).
inline RealVec2 left_normal(const RealVec2& G) {
    double length = std::sqrt(G[0] * G[0] + G[1] * G[1]);
    RealVec2 unit = length < 1e-16 ? G : RealVec2{G[0] / length, G[1] / length};
    return {-unit[1], unit[0]};
}

// A point on a lateral line of the section and its gradient, from the spine point P, gradient G
// and left normal n at the clamped parameter, the excess e beyond the ends, the profile values and
// the width's derivative.
inline void point(RealVec2& position, RealVec2& gradient, const RealVec2& P, const RealVec2& G, const RealVec2& n,
                  double e, double w, double dw, double o, double size, double wf, double of) {
    double lift = wf * dw / size;
    gradient = {G[0] + n[0] * lift, G[1] + n[1] * lift};
    double distance = of * o + wf * w;
    position = {P[0] + n[0] * distance + gradient[0] * e, P[1] + n[1] * distance + gradient[1] * e};
}

// A profile's value and derivative at u; a constant profile is read without a virtual call.
inline void profile(PathInterpolator& interpolator, double& value, double& derivative, ErrorHandler& error,
                    double u) {
    if (interpolator.kind == PathInterpolator::Constant) {
        value = static_cast<const ConstantPathInterpolator&>(interpolator).value;
        derivative = 0.0;
        return;
    }
    interpolator.evaluate(value, derivative, error, u);
}

// The spine point and gradient of an arc at t: ArcPathSection::position_and_gradient, in line
// where the sampling loops evaluate arcs.
inline void arc_spine(const ArcPathSection& arc, RealVec2& position, RealVec2& gradient, double t) {
    double theta = (1.0 - t) * arc.initial_theta + t * arc.final_theta;
    double delta = arc.final_theta - arc.initial_theta;
    // One sine and cosine serve the point and its derivative.
    double cosine = std::cos(theta), sine = std::sin(theta);
    double x = arc.radius[0] * cosine, y = arc.radius[1] * sine;
    RealVec2 p{x * arc.rotation_cos - y * arc.rotation_sin, x * arc.rotation_sin + y * arc.rotation_cos};
    position = {arc.center[0] + p[0] + t * arc.endpoint_delta[0], arc.center[1] + p[1] + t * arc.endpoint_delta[1]};
    double gx = -arc.radius[0] * delta * sine, gy = arc.radius[1] * delta * cosine;
    gradient = {gx * arc.rotation_cos - gy * arc.rotation_sin, gx * arc.rotation_sin + gy * arc.rotation_cos};
}

}  // namespace lateral

inline bool PathSection::spine_values(RealVec2& P, RealVec2& G, RealVec2& n, double& w, double& dw, double& o,
                                      ErrorHandler& error, double tc) {
    size_t free_slot = SpineMemo::no_slot;
    if (spine_memo != nullptr) {
        if (const SpineMemo::Entry* known = spine_memo->find(0, tc, free_slot)) {
            P = known->position;
            G = known->gradient;
            n = known->normal;
            w = known->width;
            dw = known->width_derivative;
            o = known->offset;
            return !error.failed();
        }
    }
    if (kind == Arc)
        lateral::arc_spine(static_cast<const ArcPathSection&>(*this), P, G, tc);
    else
        position_and_gradient(P, G, error, tc);
    double u = tc / size;
    double d_offset = 0.0;
    lateral::profile(*width, w, dw, error, u);
    lateral::profile(*offset, o, d_offset, error, u);
    if (error.failed()) return false;
    n = lateral::left_normal(G);
    if (spine_memo != nullptr) spine_memo->insert({0, tc, P, G, w, dw, o, n}, free_slot);
    return true;
}

inline bool PathSection::lateral_values(RealVec2& position, RealVec2& gradient, double& width_value,
                                        double& offset_value, ErrorHandler& error, double t, double wf, double of) {
    double tc = t < 0.0 ? 0.0 : (t > size ? size : t);
    double e = t - tc;
    RealVec2 P, G, n;
    double dw;
    if (!spine_values(P, G, n, width_value, dw, offset_value, error, tc)) return false;
    lateral::point(position, gradient, P, G, n, e, width_value, dw, offset_value, size, wf, of);
    return true;
}

}  // namespace velt
