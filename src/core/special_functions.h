#pragma once

namespace velt {

// Fresnel integrals S(x) and C(x) (normalised: both tend to 1/2), with sin(pi x^2 / 2) and
// cos(pi x^2 / 2), written in that order. Absolute accuracy about 3e-8 beyond |x| = 1.6.
void fresnel_integrals(double* s, double* c, double* sine, double* cosine, double x);

// The standard normal quantile: z with Phi(z) = p; -inf for p <= 0, +inf for p >= 1.
double inverse_normal_cdf(double p);

}  // namespace velt
