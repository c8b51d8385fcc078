/*
 * Evaluates the Fresnel integrals and the normal quantile from fixed coefficient tables, all
 * summed by one Horner template. Each function first picks a range by the size of its argument,
 * then evaluates the polynomials fitted to that range. The Fresnel pair switches from a power
 * series to an asymptotic form, and the quantile chooses among three ratios of polynomials. No
 * state is kept between calls.
 */
#include "core/special_functions.h"

#include <cmath>
#include <limits>

namespace velt {

namespace {

// Horner's rule over coefficients given from the constant term upward.
template <int N>
double polynomial(const double (&coefficients)[N], double x) {
    // Starts at the highest power, so the table's length alone sets the degree. For {1, 2, 3} at x
    // = 2 the sum runs 3, then 3 * 2 + 2 = 8, then 8 * 2 + 1 = 17.
    double sum = coefficients[N - 1];
    for (int i = N - 2; i >= 0; --i) sum = sum * x + coefficients[i];
    return sum;
}

// Power series of C and S in x^4, coefficients rounded to ten significant digits.
constexpr double fresnel_c_series[12] = {
    1.0,            -2.4674011e-1,    2.818550088e-2,   -1.604883136e-3,
    5.407413381e-5, -1.200097256e-6,  1.884349912e-8,   -2.202276925e-10,
    1.989685792e-12, -1.430918973e-14, 8.384729705e-17, -4.079981449e-19,
};
constexpr double fresnel_s_series[12] = {
    5.235987756e-1,  -9.228058536e-2, 7.244784204e-3,  -3.121169424e-4,
    8.444272884e-6,  -1.56471445e-7,  2.108212193e-9,  -2.157430681e-11,
    1.733410209e-13, -1.122324479e-15, 5.980053239e-18, -2.667871363e-20,
};

// Auxiliary functions f and g of the asymptotic range, as polynomials in 1 / x^2.
constexpr double fresnel_f[12] = {
    0.318309844,  0.0000000934626, -0.09676631,  0.000606222, 0.325539361, 0.325206461,
    -7.450551455, 32.20380908,     -78.8035274,  118.5343352, -102.4339798, 39.06207702,
};
// The zero constant term makes g fall off as 1 / x^3, while f falls off as 1 / x.
constexpr double fresnel_g[12] = {
    0.0,          0.101321519,  -0.0000407292, -0.152068115, -0.046292605, 1.622793598,
    -5.199186089, 7.477942354, -0.695291507,  -15.10996796, 22.28401942,  -10.89968491,
};

// Rational approximations of the normal quantile (algorithm AS 241, double precision).
constexpr double central_numerator[8] = {
    3.3871328727963666080e0, 1.3314166789178437745e+2, 1.9715909503065514427e+3,
    1.3731693765509461125e+4, 4.5921953931549871457e+4, 6.7265770927008700853e+4,
    3.3430575583588128105e+4, 2.5090809287301226727e+3,
};
constexpr double central_denominator[8] = {
    1.0, 4.2313330701600911252e+1, 6.8718700749205790830e+2, 5.3941960214247511077e+3,
    2.1213794301586595867e+4, 3.9307895800092710610e+4, 2.8729085735721942674e+4,
    5.2264952788528545610e+3,
};
constexpr double tail_numerator[8] = {
    1.42343711074968357734e0, 4.63033784615654529590e0, 5.76949722146069140550e0,
    3.64784832476320460504e0, 1.27045825245236838258e0, 2.41780725177450611770e-1,
    2.27238449892691845833e-2, 7.74545014278341407640e-4,
};
constexpr double tail_denominator[8] = {
    1.0, 2.05319162663775882187e0, 1.67638483018380384940e0, 6.89767334985100004550e-1,
    1.48103976427480074590e-1, 1.51986665636164571966e-2, 5.47593808499534494600e-4,
    1.05075007164441684324e-9,
};
constexpr double far_numerator[8] = {
    6.65790464350110377720e0, 5.46378491116411436990e0, 1.78482653991729133580e0,
    2.96560571828504891230e-1, 2.65321895265761230930e-2, 1.24266094738807843860e-3,
    2.71155556874348757815e-5, 2.01033439929228813265e-7,
};
constexpr double far_denominator[8] = {
    1.0, 5.99832206555887937690e-1, 1.36929880922735805310e-1, 1.48753612908506148525e-2,
    7.86869131145613259100e-4, 1.84631831751005468180e-5, 1.42151175831644588870e-7,
    2.04426310338993978564e-15,
};

}  // namespace

void fresnel_integrals(double* s, double* c, double* sine, double* cosine, double x) {
    // t is pi x^2 / 2. Its sine and cosine are outputs of their own and also feed the asymptotic
    // form below.
    double t = (x * 1.5707963267948966) * x;
    double sin_t = std::sin(t);
    double cos_t = std::cos(t);
    *sine = sin_t;
    *cosine = cos_t;
    // Zero falls in this range, so the division by x further down never meets it.
    if (std::fabs(x) <= 1.6) {
        double b = ((x * x) * x) * x;
        *c = x * polynomial(fresnel_c_series, b);
        *s = ((x * x) * x) * polynomial(fresnel_s_series, b);
        return;
    }
    double b = 1.0 / x;
    double q = b * b;
    double f = b * polynomial(fresnel_f, q);
    double g = b * polynomial(fresnel_g, q);
    // b gives f and g the sign of x, and copysign does the same for the limit 1/2. Sine and cosine
    // of t are even in x, so both integrals come out odd.
    double h = std::copysign(0.5, x);
    *c = (f * sin_t + h) - cos_t * g;
    *s = (h - f * cos_t) - g * sin_t;
}

double inverse_normal_cdf(double p) {
    if (p <= 0) return -std::numeric_limits<double>::infinity();
    if (p >= 1) return std::numeric_limits<double>::infinity();
    double q = p - 0.5;
    if (std::fabs(q) <= 0.425) {
        const double k = 0.425 * 0.425;
        // r runs from 0.180625 at p = 0.5 down to 0 at the edge of the range. At p = 0.925 the
        // ratio is just 3.3871 / 1, and 0.425 * 3.3871 gives about 1.4395.
        double r = k - q * q;
        return q * polynomial(central_numerator, r) / polynomial(central_denominator, r);
    }
    // Works on the smaller tail, which holds less than 0.075 here, so r starts near 1.6. For p =
    // 0.01, r = sqrt(4.605) = 2.146, and the polynomials see 0.546. The far range begins at r = 5,
    // a tail of about 1.4e-11.
    double r = std::sqrt(-std::log(q <= 0 ? p : 1.0 - p));
    double value;
    if (r <= 5) {
        r -= 1.6;
        value = polynomial(tail_numerator, r) / polynomial(tail_denominator, r);
    } else {
        r -= 5;
        value = polynomial(far_numerator, r) / polynomial(far_denominator, r);
    }
    // The ratios give the distance from zero for either tail, so the lower one gets its sign back
    // here.
    return q < 0 ? -value : value;
}

}  // namespace velt
