// Photodetector step kernels: "photodiode" and "avalanche_photodiode".
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "timedomain/step_kernels.h"

namespace velt {

namespace {

// Soft saturation of a current at level `limit` (none when limit ≤ 0) with sharpness p.
double saturated_current(double current, double limit, double sharpness) {
    if (!(limit > 0)) return current;
    return current / std::pow(std::pow(std::fabs(current) / limit, sharpness) + 1, 1 / sharpness);
}

}  // namespace

void photodiode_noise_step(double* s) {
    const int64_t m = slot_integer(s[22]);
    const double white = gaussian_sample(s + 24);
    s[21] = white;
    if (m == 0) return;
    // Coloured noise: the taps weigh a second deviate and the m − 1 earlier ones, newest first.
    const double newest = gaussian_sample(s + 24);
    const double* taps = s + 26;
    double* history = s + 26 + m;
    double sample = white + taps[0] * newest;
    for (int64_t i = 1; i < m; ++i) sample += taps[i] * history[i - 1];
    s[21] = sample;
    if (m >= 2) {
        std::copy_backward(history, history + m - 2, history + m - 1);
        history[0] = newest;
    }
}

// Which of two NaN operands a product or sum keeps is up to the compiler's choice of registers;
// the per-sample entry and the block form must agree bit for bit, so the sums whose operands can
// both be NaN name the NaN they keep (the step's, the deviation's and the difference's, and the
// one-pole filter's new share: what the entry kept before). The tests are branches that a finite
// run never takes.

// The smoothed current f + k (i - f).
inline double smoothed_current(double previous, double current, double factor) {
    const double difference = current - previous;
    const double step = std::isnan(difference) ? difference : difference * factor;
    return std::isnan(step) ? step : previous + step;
}

// The current plus the noise deviate times its deviation.
inline double noisy_current(double current, double deviate, double sigma) {
    const double product = std::isnan(sigma) ? sigma : deviate * sigma;
    return std::isnan(product) ? product : current + product;
}

// The receiver after the photocurrent `o`: the output filter of slot 11 (1: one-pole low-pass,
// 2: biquad in transposed direct form II; `kind` is slot 11 as an integer), the gain and the soft
// limit. The filter's states (slots 17 and 18, passed apart so that a block can keep them in
// registers) advance when `update`.
inline double photodiode_receiver(const double* s, double& z1, double& z2, double o, bool update, int64_t kind) {
    if (kind == 1) {
        // The new sample's share keeps its NaN over the held state's, as the sums above do.
        const double held = s[12] * z1, fresh = (1 - s[12]) * o;
        o = std::isnan(fresh) ? fresh : held + fresh;
        if (update) z1 = o;
    } else if (kind == 2) {
        const double y = s[12] * o + z1;
        if (update) {
            z1 = s[13] * o - s[15] * y + z2;
            z2 = s[14] * o - s[16] * y;
        }
        o = y;
    }
    o *= s[2];
    if (s[3] > 0) o = s[3] * std::tanh(o / s[3]);
    return o;
}

int64_t photodiode_kernel(const StepComplex* in, StepComplex* out, int64_t, bool update, bool, void*, double* s,
                          StepComplex* c) {
    if (s[23] == 0) {
        photodiode_noise_step(s);
        s[23] = 1;
    }
    const double current = saturated_current(s[1] * std::norm(in[0]), s[4], s[5]);
    const double smoothed = s[20] != 0 ? smoothed_current(s[19], current, s[8]) : current;
    const double sigma = std::sqrt((2 * s[10] * (smoothed + s[6]) + s[7]) * 0.5 / s[9]);
    double o = noisy_current(current, s[21], sigma);
    o = photodiode_receiver(s, s[17], s[18], o, update, slot_integer(s[11]));
    out[0] = c[0] * in[0];
    out[1] = {o / s[0], 0.0};
    if (update) {
        s[19] = smoothed;
        s[20] = 1;
        photodiode_noise_step(s);
    }
    return 0;
}

namespace {

// The samples of a white-noise block with output filter `Kind` (0 for none). The deviate in slot
// 21 is a function of the generator's seed and counter, drawn here only for a sample whose output
// it reaches, and for the state after the last sample. Where the noise level is zero and the
// current is not, current + deviate * (±0) is the current itself for a finite deviate: every drawn
// one is, the one standing in slot 21 from before the block need not be. The constant slots are
// read from a local copy and the smoothed current, its flag and the filter states are kept in
// locals, so that the loop holds them in registers (the smoothed current's recurrence is the
// loop's longest chain: a round trip through memory would lengthen it); the caller has made sure
// that the optical factor lies outside slots 0 to 25.
template <int Kind>
void photodiode_white_samples(const StepComplex* in, StepComplex* out, size_t count, size_t in_stride,
                              size_t out_stride, double* state, const StepComplex factor) {
    double s[17];
    std::copy(state, state + 17, s);
    double z1 = state[17], z2 = state[18], smoothed_before = state[19];
    bool valid = state[20] != 0;
    double noise = state[21];
    const uint64_t seed = slot_bits(state + 24);
    uint64_t counter = slot_bits(state + 25), next = 0;
    // With no shot or thermal noise (slots 10 and 7 zero, slot 9 a non-zero number) the noise
    // deviation is exactly zero wherever the smoothed current plus the dark current is finite:
    // the square root is then taken only where that test fails.
    const bool quiet = s[10] == 0 && s[7] == 0 && s[9] != 0 && !std::isnan(s[9]);
    bool drawn = true;
    size_t t = 0;
    if constexpr (Kind == 0) {
        // Quiet, without saturation or output limit, a sample is its current times the gain over
        // the divisor until one would take the noise branch: those samples run in a loop of their
        // own, free of the tests the other cases need. Over a divisor that is a power of two the
        // quotient is the product with its reciprocal, exactly (both round the same value once).
        if (quiet && !(s[4] > 0) && !(s[3] > 0)) {
            int exponent = 0;
            const double reciprocal = 1 / s[0];
            const bool exact_reciprocal = std::fabs(std::frexp(s[0], &exponent)) == 0.5 && std::isfinite(reciprocal) &&
                                          std::fabs(std::frexp(reciprocal, &exponent)) == 0.5;
            auto emit = [&](const StepComplex* x, StepComplex* y, double current) {
                const double o = current * s[2];
                y[0] = factor * x[0];
                y[1] = {exact_reciprocal ? o * reciprocal : o / s[0], 0.0};
            };
            // The first sample smooths from the state as the last block left it (or not at all)
            // and may meet a deviate drawn before; every later one follows a quiet sample.
            if (count > 0) {
                const double current = s[1] * std::norm(in[0]);
                const double smoothed = valid ? smoothed_current(smoothed_before, current, s[8]) : current;
                const bool noise_free = current != 0 && (!drawn || std::isfinite(noise));
                if (noise_free && std::isfinite(smoothed + s[6])) {
                    emit(in, out, current);
                    smoothed_before = smoothed;
                    valid = true;
                    drawn = false;
                    t = 1;
                }
            }
            if (t == 1) {
                // The smoothed current without the guards of `smoothed_current`: from a finite
                // previous value its guards change only results that are not finite, and such a
                // result ends this loop, so that the loop below takes that sample with them.
                for (; t < count; ++t) {
                    const StepComplex* x = in + t * in_stride;
                    const double current = s[1] * std::norm(x[0]);
                    const double smoothed = smoothed_before + (current - smoothed_before) * s[8];
                    if (!(current != 0 && std::isfinite(smoothed + s[6]))) break;
                    emit(x, out + t * out_stride, current);
                    smoothed_before = smoothed;
                }
                next = counter + 2 * (t - 1);
                counter += 2 * t;
            }
        }
    }
    for (; t < count; ++t) {
        const StepComplex* x = in + t * in_stride;
        StepComplex* y = out + t * out_stride;
        const double current = saturated_current(s[1] * std::norm(x[0]), s[4], s[5]);
        const double smoothed = valid ? smoothed_current(smoothed_before, current, s[8]) : current;
        const bool noise_free = current != 0 && (!drawn || std::isfinite(noise));
        double o = current;
        const bool noisy = !(quiet && noise_free && std::isfinite(smoothed + s[6]));
        // Without a filter a quiet run all but never takes the noise branch: laid out of line, the
        // samples run straight through. The filtered loops are left as they are compiled (which NaN
        // their sums keep follows from that code).
        if (Kind == 0 ? __builtin_expect(noisy, 0) : noisy) {
            const double sigma = std::sqrt((2 * s[10] * (smoothed + s[6]) + s[7]) * 0.5 / s[9]);
            if (!(sigma == 0 && noise_free)) {
                if (!drawn) {
                    noise = gaussian_deviate(seed, next);
                    drawn = true;
                }
                o = noisy_current(current, noise, sigma);
            }
        }
        o = photodiode_receiver(s, z1, z2, o, true, Kind);
        y[0] = factor * x[0];
        y[1] = {o / s[0], 0.0};
        smoothed_before = smoothed;
        valid = true;
        next = counter;
        counter += 2;
        drawn = false;
    }
    state[17] = z1;
    state[18] = z2;
    state[19] = smoothed_before;
    state[20] = 1;
    state[21] = gaussian_deviate(seed, next);
    set_slot_bits(state + 25, counter);
}

void photodiode_white_block(const StepComplex* in, StepComplex* out, size_t count, size_t in_stride,
                            size_t out_stride, double* state, const StepComplex factor) {
    switch (slot_integer(state[11])) {
        case 1: return photodiode_white_samples<1>(in, out, count, in_stride, out_stride, state, factor);
        case 2: return photodiode_white_samples<2>(in, out, count, in_stride, out_stride, state, factor);
        default: return photodiode_white_samples<0>(in, out, count, in_stride, out_stride, state, factor);
    }
}

}  // namespace

int64_t photodiode_block(const StepComplex* in, StepComplex* out, size_t count, size_t in_stride, size_t out_stride,
                         int64_t time_index, bool shutdown, void* context, double* s, StepComplex* c, size_t*) {
    if (count == 0) return 0;
    const auto factor = reinterpret_cast<uintptr_t>(c), first = reinterpret_cast<uintptr_t>(s);
    const bool factor_on_state = c && factor < first + 26 * sizeof(double) && first < factor + sizeof(StepComplex);
    if (slot_integer(s[22]) != 0 || factor_on_state) {
        // Coloured noise mixes every deviate into its taps, and a cstate laid over the state
        // reads its slots as they move: sample by sample through the entry.
        for (size_t t = 0; t < count; ++t)
            photodiode_kernel(in + t * in_stride, out + t * out_stride, int64_t(uint64_t(time_index) + t), true,
                              shutdown && t + 1 == count, context, s, c);
        return 0;
    }
    if (s[23] == 0) {
        photodiode_noise_step(s);
        s[23] = 1;
    }
    photodiode_white_block(in, out, count, in_stride, out_stride, s, c[0]);
    return 0;
}

namespace {

double avalanche_noise(double* s, double photocurrent) {
    const double m = s[8];
    const double sigma = std::sqrt(((m * m * s[9] * (photocurrent + s[3]) + s[2]) * 2 * s[12] + s[4]) * 0.5 / s[11]);
    return sigma * gaussian_sample(s + 16);
}

}  // namespace

int64_t avalanche_photodiode_kernel(const StepComplex* in, StepComplex* out, int64_t, bool update, bool, void*,
                                    double* s, StepComplex* c) {
    if (s[15] == 0) {
        s[14] = avalanche_noise(s, 0.0);
        s[15] = 1;
    }
    const double photocurrent = s[7] * std::norm(in[0]);
    const double current = saturated_current((photocurrent + s[3]) * s[8] + s[2], s[5], s[6]);
    // First-order response; the noise enters before it.
    const double y = s[13] + s[10] * (current + s[14] - s[13]);
    out[0] = c[0] * in[0];
    out[1] = {y * s[1] / s[0], 0.0};
    if (update) {
        s[13] = y;
        s[14] = avalanche_noise(s, photocurrent);
    }
    return 0;
}

}  // namespace velt
