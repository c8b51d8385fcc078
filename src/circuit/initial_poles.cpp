// Starting poles for vector fitting, spread over the band of the sampled frequencies.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "circuit/vector_fitting.h"

namespace velt {

namespace {

using Complex = std::complex<double>;

using std::numbers::pi;

// The band [lo, hi] of the frequencies and the points spaced evenly over it, linearly or
// logarithmically.
struct Band {
    double lo = 0, hi = 0;
    bool logarithmic = false;

    Band(const std::vector<double>& frequencies, bool logarithmic) : logarithmic(logarithmic) {
        if (frequencies.empty()) return;
        if (!logarithmic) {
            lo = *std::min_element(frequencies.begin(), frequencies.end());
            hi = *std::max_element(frequencies.begin(), frequencies.end());
            return;
        }
        bool zero = false, first = true;
        for (double f : frequencies) {
            if (f == 0) {
                zero = true;
                continue;
            }
            const double a = std::fabs(f);
            if (first || a < lo) lo = a;
            if (first || a > hi) hi = a;
            first = false;
        }
        if (zero) lo *= 0.1;
    }

    // Angular frequency 2π·x_i of point i of m (m ≥ 2).
    double omega(size_t m, size_t i) const {
        const double a = static_cast<double>(m - 1 - i), b = static_cast<double>(i), n = static_cast<double>(m - 1);
        double x;
        if (!logarithmic) x = (a * lo + b * hi) / n;
        else if (hi == 0) x = 0;  // every frequency is zero: no band to spread over
        else x = std::exp((a * std::log(lo) + b * std::log(hi)) / n);
        return x * (2 * pi);
    }

    // Angular frequency of the band centre.
    double centre() const { return (lo + hi) * pi; }
};

// A lightly damped complex pole for the angular frequency w: loss·|w| to the left of the axis,
// imaginary part −w.
Complex damped(double w, double loss) { return Complex(-std::fabs(w) * loss, -w); }

void place_real_poles(const Band& band, size_t count, Complex* out) {
    if (count == 1) out[0] = Complex((band.lo + band.hi) * -pi, 0);
    else
        for (size_t i = 0; i < count; ++i) out[i] = Complex(-std::fabs(band.omega(count, i)), 0);
}

}  // namespace

void place_initial_poles(bool real, const std::vector<double>& frequencies, bool logarithmic, size_t real_poles,
                         ComplexValues& poles, double loss_factor) {
    if (poles.empty()) return;
    const Band band(frequencies, logarithmic);
    const size_t P = poles.size(), R = std::min(real_poles, P);
    const double wc = band.centre();
    size_t next = 0;
    if (real) {
        const size_t pairs = (P - R) / 2;
        if (pairs == 1) {
            poles[0] = Complex(-(wc * loss_factor), wc);
            poles[1] = Complex(-(wc * loss_factor), -wc);
        } else {
            for (size_t i = 0; i < pairs; ++i) {
                const Complex p = damped(band.omega(pairs, i), loss_factor);
                poles[2 * i] = p;
                poles[2 * i + 1] = std::conj(p);
            }
        }
        next = 2 * pairs;
    } else {
        const size_t n = P - R;
        if (n == 1) poles[0] = Complex(-(wc * loss_factor), wc);
        else
            for (size_t i = 0; i < n; ++i) poles[i] = damped(band.omega(n, i), loss_factor);
        next = n;
    }
    place_real_poles(band, R, poles.data() + next);
}

}  // namespace velt
