/*
 * Compares the Fresnel integrals and the inverse normal distribution function with fixed values,
 * independent calculations and the rows of an included table. The Fresnel checks go through a
 * small wrapper, and a power series summed in long double gives a second source for them. Their
 * allowed error changes at |x| = 1.6, where the implementation passes from one form to another.
 * The inverse normal is also checked by feeding its result back through erfc.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/special_functions.h"

namespace test_special_functions {

namespace {
#include "special_function_table.inc"
}

using namespace velt;

namespace {

void fresnel(double x, double& s, double& c) {
    double sine, cosine;
    fresnel_integrals(&s, &c, &sine, &cosine, x);
}

// Independent reference: the defining power series summed in long double until it settles.
void fresnel_series(double x, long double& s, long double& c) {
    const long double half_pi = 1.5707963267948966192313216916397514L;
    long double t = half_pi * x * x;
    // For x = 1, t is 1.5708: s starts at 0.5236, n = 1 adds -0.0923 and n = 2 adds 0.0072, which
    // gives 0.4386 on the way to 0.43826.
    long double term_c = x, term_s = x * t;  // n = 0 terms without their 1/(4n+1), 1/(4n+3)
    c = term_c;
    s = term_s / 3;
    for (int n = 1; n < 400; ++n) {
        term_c *= -t * t / ((2 * n - 1) * (2 * n));
        term_s *= -t * t / ((2 * n) * (2 * n + 1));
        c += term_c / (4 * n + 1);
        s += term_s / (4 * n + 3);
        // At |x| = 4, t is about 25 and the terms grow until 2n passes it, so large terms cancel;
        // that is why the sum needs more digits than its result.
        if (std::fabs(term_c) < 1e-30L && std::fabs(term_s) < 1e-30L) break;
    }
}

}  // namespace

TEST(SpecialFunctions, FresnelPublishedValues) {
    struct Case {
        double x, s, c, tolerance;
    };
    const Case cases[] = {
        {0.0, 0.0, 0.0, 0},
        {1.0, 0.43825914739, 0.77989340041, 1e-11},
        {-1.0, -0.43825914739, -0.77989340041, 1e-11},
        {0.5, 0.0647324328602, 0.492344225872, 1e-12},
        {2.0, 0.3434156997, 0.4882534063, 1e-10},
        {100.0, 0.49681690157, 0.49999989868, 1e-11},
    };
    for (const Case& k : cases) {
        double s, c;
        fresnel(k.x, s, c);
        EXPECT_NEAR(s, k.s, k.tolerance) << k.x;
        EXPECT_NEAR(c, k.c, k.tolerance) << k.x;
    }
    double s, c, sine, cosine;
    fresnel_integrals(&s, &c, &sine, &cosine, 0.0);
    EXPECT_EQ(sine, 0.0);
    EXPECT_EQ(cosine, 1.0);
    // The exact integrals at 2 lie within 3e-8 of the asymptotic form.
    fresnel(2.0, s, c);
    // The same call is pinned above to 0.3434156997 within 1e-10, which is 2.1e-8 from the exact
    // value used here.
    EXPECT_NEAR(s, 0.3434156784, 3e-8);
    EXPECT_NEAR(c, 0.4882534061, 3e-8);
}

TEST(SpecialFunctions, FresnelAgainstSeriesReference) {
    for (double x = -4.0; x <= 4.0; x += 0.0137) {
        double s, c;
        fresnel(x, s, c);
        long double rs, rc;
        fresnel_series(x, rs, rc);
        double tolerance = std::fabs(x) <= 1.6 ? 1e-9 : 3e-8;
        EXPECT_NEAR(s, static_cast<double>(rs), tolerance) << x;
        EXPECT_NEAR(c, static_cast<double>(rc), tolerance) << x;
        double ms, mc;
        fresnel(-x, ms, mc);
        EXPECT_EQ(ms, -s) << x;
        EXPECT_EQ(mc, -c) << x;
    }
}

TEST(SpecialFunctions, FresnelRangeBoundary) {
    double below_s, below_c, above_s, above_c;
    fresnel(1.6, below_s, below_c);
    // One step of a double moves x by about 2e-16, so the difference measured here comes from the
    // change of form, not from the slope of the integrals.
    fresnel(std::nextafter(1.6, 2.0), above_s, above_c);
    EXPECT_NEAR(below_s, above_s, 5e-8);
    EXPECT_NEAR(below_c, above_c, 5e-8);
    EXPECT_NE(below_s, above_s);  // the two forms differ slightly at the seam
    double s, c;
    fresnel(std::nan(""), s, c);
    EXPECT_TRUE(std::isnan(s));
    EXPECT_TRUE(std::isnan(c));
}

TEST(SpecialFunctions, InverseNormalExactValues) {
    struct Case {
        double p, z;
    };
    const Case cases[] = {
        {0.5, 0.0},
        {0.975, 1.9599639845400536},
        {0.025, -1.9599639845400538},
        {0.075, -1.4395314709384557},
        {0.925, 1.439531470938456},
        {1e-10, -6.361340902404056},
        {1e-300, -37.0470962993612},
    };
    // Equality is exact, so mirrored inputs need their own rows: 0.025 and 0.975 differ in the
    // last digit of z.
    for (const Case& k : cases) EXPECT_EQ(inverse_normal_cdf(k.p), k.z) << k.p;
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(inverse_normal_cdf(0.0), -inf);
    EXPECT_EQ(inverse_normal_cdf(-0.5), -inf);
    EXPECT_EQ(inverse_normal_cdf(1.0), inf);
    EXPECT_EQ(inverse_normal_cdf(2.0), inf);
    EXPECT_TRUE(std::isnan(inverse_normal_cdf(std::nan(""))));
}

TEST(SpecialFunctions, InverseNormalInvertsTheDistribution) {
    // Phi(z) = erfc(-z / sqrt 2) / 2, accurate in both tails.
    for (double exponent = -300; exponent < -0.31; exponent += 0.37) {
        double p = std::pow(10.0, exponent);
        double z = inverse_normal_cdf(p);
        double back = 0.5 * std::erfc(-z / std::sqrt(2.0));
        // The ratio keeps the check meaningful at p = 1e-300. An error dz in z changes a tail
        // probability by a factor of about |z| dz, so the tolerance grows with |z|, to 3.7e-12 at
        // z = -37.
        EXPECT_NEAR(back / p, 1.0, 1e-13 * std::max(1.0, std::fabs(z))) << p;
        // Below about 5e-17, 1.0 - p rounds to 1 and the result is infinity, which still counts as
        // positive.
        EXPECT_EQ(inverse_normal_cdf(1.0 - p) > 0, p < 0.5) << p;
    }
}

TEST(SpecialFunctions, FresnelAgainstScipy) {
    for (const auto& row : scipy_fresnel_table) {
        double s, c;
        fresnel(row[0], s, c);
        double tolerance = std::fabs(row[0]) <= 1.6 ? 1e-9 : 3e-8;
        EXPECT_NEAR(s, row[1], tolerance) << row[0];
        EXPECT_NEAR(c, row[2], tolerance) << row[0];
    }
}

TEST(SpecialFunctions, InverseNormalAgainstScipy) {
    for (const auto& row : scipy_ndtri_table) {
        double z = inverse_normal_cdf(row[0]);
        EXPECT_NEAR(z, row[1], 1e-14 * std::max(1.0, std::fabs(row[1]))) << row[0];
    }
}

}  // namespace test_special_functions
