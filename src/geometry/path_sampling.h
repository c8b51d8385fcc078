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

// Sine and cosine of theta for |theta| <= 64 within 1e-13 of the exact values (what the arc points
// of the chord walk allow for): Cody-Waite reduction to |r| <= pi/4 (k * the head of pi/2 is exact
// for |k| < 2^20) and Taylor polynomials whose first omitted terms stay below 5e-17 there,
// evaluated in pairs of terms (Estrin) to keep the chain of dependent operations short, the sine's
// beside the cosine's.
[[gnu::always_inline]] inline void bounded_sine_cosine(double theta, double& sine, double& cosine) {
    constexpr double two_over_pi = 0.63661977236758134308;
    constexpr double pi_2_head = 1.57079632673412561417e+00;  // the first 33 bits of pi / 2
    constexpr double pi_2_tail = 6.07710050650619224932e-11;  // pi / 2 - pi_2_head
    // The nearest integer k of theta * 2 / pi (either neighbour at a half) by adding and taking away
    // 1.5 * 2^52; the low bits of the sum are those of k.
    constexpr double shifter = 0x1.8p52;
    const double shifted = theta * two_over_pi + shifter;
    const double kd = shifted - shifter;
    const int quadrant = static_cast<int>(std::bit_cast<uint64_t>(shifted) & 3);
    const double r = (theta - kd * pi_2_head) - kd * pi_2_tail;
    // The sine's and the cosine's terms side by side, one operation for both.
    using Pair = double __attribute__((vector_size(16)));
    const double z = r * r;
    const Pair zz = {z, z}, z2 = zz * zz, z4 = z2 * z2;
    const Pair t0 = Pair{-1.0 / 6.0, -0.5} + zz * Pair{1.0 / 120.0, 1.0 / 24.0};
    const Pair t1 = Pair{-1.0 / 5040.0, -1.0 / 720.0} + zz * Pair{1.0 / 362880.0, 1.0 / 40320.0};
    const Pair t2 = Pair{-1.0 / 39916800.0, -1.0 / 3628800.0} + zz * Pair{1.0 / 6227020800.0, 1.0 / 479001600.0};
    const Pair t3 = Pair{-1.0 / 1307674368000.0, -1.0 / 87178291200.0} + zz * Pair{0.0, 1.0 / 20922789888000.0};
    const Pair terms = (t0 + z2 * t1) + z4 * (t2 + z2 * t3);
    const double sine_terms = terms[0], cosine_terms = terms[1];
    const double sr = r + (r * z) * sine_terms;
    const double cr = 1.0 + z * cosine_terms;
    const double s = (quadrant & 1) != 0 ? cr : sr;
    const double c = (quadrant & 1) != 0 ? sr : cr;
    sine = (quadrant & 2) != 0 ? -s : s;
    cosine = ((quadrant + 1) & 2) != 0 ? -c : c;
}

// v scaled to the given length and rounded; v itself rounded when shorter than 1e-16.
IntVec2 scaled_direction(const RealVec2& v, double length);

// Moves p on section a and q on section b to where their lateral lines (wf, of) meet, with b's
// point there on the grid in b_point; false with an error when the search fails.
bool section_join_parameters(PathSection& a, double& p, PathSection& b, double& q, IntVec2& b_point,
                             ErrorHandler& error, double wf, double of);

}  // namespace velt
