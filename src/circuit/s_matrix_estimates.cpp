// Phase and delay estimates of S matrices from their sampled data.
#include <algorithm>
#include <climits>
#include <cmath>
#include <numbers>
#include <numeric>

#include "circuit/s_matrix.h"

namespace velt {

namespace {

using std::numbers::pi;
constexpr double half_pi = 1.5707963267948966;
constexpr double inverse_pi = 0.3183098861837907;

// The frequencies of a matrix split at zero: indices of the negative side (nearest to zero
// first) and of the positive side (ascending), with the lowest and highest frequency.
struct Sides {
    // Positions in the unsorted frequency list, which also index an element's values. A frequency
    // of zero or NaN belongs to neither side.
    std::vector<size_t> negative, positive;
    double low = NAN, high = NAN;
};

Sides frequency_sides(const std::vector<double>& frequencies) {
    Sides sides;
    std::vector<size_t> order(frequencies.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // NaN sorts after every number, so the comparison stays a strict weak order.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const double x = frequencies[a], y = frequencies[b];
        if (std::isnan(y)) return !std::isnan(x);
        return x < y;
    });
    if (order.empty()) return sides;
    sides.low = frequencies[order.front()];
    // With a NaN among the frequencies this is NaN, which carries through the span into every
    // delay estimate.
    sides.high = frequencies[order.back()];
    // Walking backwards puts the negative sample nearest to zero first: for -3, -1, 0, 2 the
    // negative side is -1, -3 and the positive side is 2. On both sides the magnitude then grows,
    // and ratios of neighbours are positive, as the logarithms need.
    for (auto i = order.rbegin(); i != order.rend(); ++i)
        if (frequencies[*i] < 0) sides.negative.push_back(*i);
    for (size_t i : order)
        if (frequencies[i] > 0) sides.positive.push_back(i);
    return sides;
}

// Per-call buffers for the samples of one side of one element.
struct SideSamples {
    std::vector<double> x, amplitude, phase, theta;

    // The samples at the side's indices; the element holds one value per frequency.
    void gather(const std::vector<size_t>& side, const std::vector<double>& frequencies,
                const ElementValues& values) {
        // Clearing keeps the capacity, so one pair of buffers serves every element. `theta` is
        // left alone because minimum_phase fills it.
        x.clear();
        amplitude.clear();
        phase.clear();
        for (size_t i : side) {
            x.push_back(frequencies[i]);
            amplitude.push_back(std::abs(values[i]));
            phase.push_back(std::arg(values[i]));
        }
    }
};

// A zero amplitude has no finite logarithm, so the minimum-phase functions test for it before
// taking slopes.
bool has_zero(const std::vector<double>& a) {
    return std::find(a.begin(), a.end(), 0.0) != a.end();
}

// Slope of ln(amplitude) over ln(frequency) per interval, one fewer than the samples. Needs at
// least two samples, or m - 1 wraps. Amplitude falling from 1 to 0.1 while x goes from 1 to 10
// gives -1.
void slopes(const std::vector<double>& x, const std::vector<double>& a, std::vector<double>& s) {
    const size_t m = x.size();
    s.resize(m - 1);
    for (size_t j = 0; j + 1 < m; ++j) s[j] = std::log(a[j + 1] / a[j]) / std::log(x[j + 1] / x[j]);
}

// Computes ln(coth(|u| / 2)) with u = ln(midpoint / reference), which is large near the reference
// and fades away from it. Reference 1 and interval 2 to 4 have midpoint 3, so coth is 2 and the
// weight is about 0.693.
double weight(double reference, double x0, double x1) {
    const double h = std::fabs(std::log((x0 + x1) / (2 * reference))) * 0.5;
    return std::log(std::cosh(h) / std::sinh(h));
}

// Minimum phase at the sample of slope `j` with the sum over every interval k (k ≠ skip).
double phase_at(const std::vector<double>& x, const std::vector<double>& s, size_t j, double reference,
                size_t skip) {
    double sum = 0.0;
    for (size_t k = 0; k < s.size(); ++k) {
        if (k == skip) continue;
        sum += (s[k] - s[j]) * inverse_pi * weight(reference, x[k], x[k + 1]) * std::log(x[k + 1] / x[k]);
    }
    // Bode's gain-phase relation, signed so that falling amplitude gives positive phase: with a
    // slope of -1 everywhere the sum vanishes and the result is π/2.
    return -half_pi * s[j] - sum;
}

// Unwrapped phase change across one side. A wrap count that is not a finite number leaves the
// unwrapped phase NaN instead of converting it.
double unwrapped_change(const std::vector<double>& phase) {
    if (phase.size() < 2) return 0.0;
    double previous = phase[0];
    for (size_t i = 1; i < phase.size(); ++i) {
        // Picks the whole turns that bring this phase closest to the previous unwrapped one. From
        // 3.0 to -3.0 the count is 1, so the sample becomes about 3.283 and the change is 0.283,
        // not -6.
        const double turns = std::floor((previous - phase[i]) / (2 * pi) + 0.5);
        if (!std::isfinite(turns)) {
            previous = NAN;
            continue;
        }
        // The clamp keeps the conversion to an integer defined and the doubling k + k within
        // range.
        const int64_t k = static_cast<int64_t>(std::clamp(turns, double(INT32_MIN), double(INT32_MAX)));
        previous = static_cast<double>(k + k) * pi + phase[i];
    }
    return previous - phase[0];
}

// NaN fails the comparison and passes through, so an undefined estimate stays NaN rather than
// turning into 0.
double floor_at_zero(double value) { return value < 0 ? 0.0 : value; }

enum class Delay { lossy, lossless };

void estimate(const SMatrix& matrix, Delay kind, DelayMap& out) {
    const Sides sides = frequency_sides(matrix.frequencies);
    const double span = (sides.high - sides.low) * (2 * pi);
    SideSamples negative, positive;
    for (const auto& [key, values] : matrix.elements) {
        // The element still gets an entry, and gather is never asked to read past a short
        // sequence.
        if (matrix.frequencies.empty() || values.size() < matrix.frequencies.size()) {
            out[key] = NAN;
            continue;
        }
        negative.gather(sides.negative, matrix.frequencies, values);
        positive.gather(sides.positive, matrix.frequencies, values);
        // The negative side runs outward from zero, so subtracting its change turns it into a
        // change with rising frequency. A total change of π over a span of 1e12 Hz gives 0.5 ps.
        const double tau = (unwrapped_change(positive.phase) - unwrapped_change(negative.phase)) / span;
        if (kind == Delay::lossy) {
            out[key] = floor_at_zero(tau);
            continue;
        }
        // Added here, though the measured change was subtracted: on the negative side the minimum
        // phase applies with reversed sign, as in estimate_phase, and the two reversals cancel.
        const double change = minimum_phase_change(negative.x, negative.amplitude) +
                              minimum_phase_change(positive.x, positive.amplitude);
        const double mu = floor_at_zero(change / span);
        // Takes the delay explained by the amplitude's minimum phase off the measured one: 5 ps
        // less 1 ps leaves 4 ps.
        out[key] = floor_at_zero(tau - mu);
    }
}

}  // namespace

void minimum_phase(const std::vector<double>& x, const std::vector<double>& a, std::vector<double>& out) {
    const size_t m = x.size();
    out.assign(m, 0.0);
    if (m < 2 || has_zero(a)) return;
    std::vector<double> s;
    slopes(x, a, s);
    for (size_t j = 0; j + 1 < m; ++j) out[j] = phase_at(x, s, j, x[j], j);
    // The last sample starts no interval and has no slope of its own, so it repeats its
    // neighbour's phase.
    out[m - 1] = out[m - 2];
}

double minimum_phase_change(const std::vector<double>& x, const std::vector<double>& a) {
    const size_t m = x.size();
    if (m < 2 || has_zero(a)) return 0.0;
    std::vector<double> s;
    slopes(x, a, s);
    // An index no interval has, so nothing is skipped; the interval of slope j itself has slope
    // difference zero.
    const size_t none = s.size();
    const double first = phase_at(x, s, 0, x[0], none);
    // Taken at sample m - 2, the last with a slope, in line with minimum_phase. Two samples
    // therefore give no change.
    const double last = phase_at(x, s, m - 2, x[m - 2], none);
    return last - first;
}

void SMatrix::estimate_delays(bool lossless, DelayMap& out) const {
    if (lossless)
        estimate_delays_lossless(out);
    else
        estimate_delays_lossy(out);
}

void SMatrix::estimate_delays_lossy(DelayMap& out) const { estimate(*this, Delay::lossy, out); }

void SMatrix::estimate_delays_lossless(DelayMap& out) const { estimate(*this, Delay::lossless, out); }

void SMatrix::estimate_phase() {
    const Sides sides = frequency_sides(frequencies);
    SideSamples negative, positive;
    for (auto& [key, values] : elements) {
        if (values.size() < frequencies.size()) continue;
        negative.gather(sides.negative, frequencies, values);
        positive.gather(sides.positive, frequencies, values);
        minimum_phase(negative.x, negative.amplitude, negative.theta);
        minimum_phase(positive.x, positive.amplitude, positive.theta);
        for (size_t k = 0; k < sides.negative.size(); ++k) {
            // At k = 0 the theta terms cancel and the measured phase remains. With phase[0] = 1.0
            // and theta 0.5, 0.8 the second sample gets 0.7 here, but 1.3 on the positive side,
            // where theta is added.
            const double phase = negative.phase[0] + negative.theta[0] - negative.theta[k];
            values[sides.negative[k]] = {negative.amplitude[k] * std::cos(phase), negative.amplitude[k] * std::sin(phase)};
        }
        // A sample at zero frequency is on neither side and keeps its value.
        for (size_t j = 0; j < sides.positive.size(); ++j) {
            const double phase = positive.phase[0] - positive.theta[0] + positive.theta[j];
            values[sides.positive[j]] = {positive.amplitude[j] * std::cos(phase), positive.amplitude[j] * std::sin(phase)};
        }
    }
}

}  // namespace velt
