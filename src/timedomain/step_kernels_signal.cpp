// Signal-processing step kernels: "differential", "integral", "expression",
// "electrical_amplifier", "filter" and "waveform".
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "core/expression.h"
#include "timedomain/step_kernels.h"
#include "timedomain/time_domain_model.h"

namespace velt {

int64_t differential_kernel(const StepComplex* in, StepComplex* out, int64_t, bool update, bool, void*, double* s,
                            StepComplex*) {
    const double x = in[0].real();
    out[0] = 0.0;
    out[1] = {(x - s[2]) * s[0], 0.0};
    if (update) {
        // A lag of two keeps the previous sample in s[3].
        if (s[1] > 1) {
            s[2] = s[3];
            s[3] = x;
        } else {
            s[2] = x;
        }
    }
    return 0;
}

int64_t integral_kernel(const StepComplex* in, StepComplex* out, int64_t, bool update, bool, void*, double* s,
                        StepComplex*) {
    const bool has_reset = s[6] != 0;
    double r = 0.0, y = s[0] * in[0].real() + s[7];
    if (has_reset) {
        r = in[2].real();
        const double delta = r - s[8];
        const int64_t mode = slot_integer(s[5]);
        const bool rising = delta > s[4], falling = -delta > s[4];
        if ((rising && mode != 0) || (falling && mode != 1)) y = s[1];
    }
    y = std::max(y, s[2]);
    y = std::min(y, s[3]);
    out[0] = 0.0;
    out[1] = {y, 0.0};
    if (has_reset) out[2] = 0.0;
    if (update) {
        s[7] = y;
        s[8] = r;
    }
    return 0;
}

int64_t expression_kernel(const StepComplex* in, StepComplex* out, int64_t, bool, bool, void* context, double* s,
                          StepComplex*) {
    auto* expression = static_cast<Expression*>(context);
    const size_t parameters = size_t(expression->parameter_count);
    for (size_t i = 0; i < parameters; ++i) s[i] = in[i].real();
    if (!expression->evaluate(s, parameters)) return 1;
    const size_t entries = expression->entries.size();
    for (size_t k = parameters; k < entries; ++k) out[k - parameters] = {expression->entries[k].value, 0.0};
    return 0;
}

int64_t electrical_amplifier_kernel(const StepComplex* in, StepComplex* out, int64_t, bool update, bool, void*,
                                    double* s, StepComplex*) {
    if (s[10] == 0) {
        s[9] = s[7] * gaussian_sample(s + 11);
        s[10] = 1;
    }
    out[0] = {s[0] * in[0].real(), 0.0};
    const double u = s[2] * s[8] + s[3] * in[0].real();
    const double v = u / std::sqrt(s[4] * u * u + 1);
    double w = v * std::max(1 - s[5] * v * v, 0.0);
    if (s[6] > 0) w = s[6] * std::tanh(w / s[6]);
    out[1] = {s[1] * in[1].real() + s[9] + w, 0.0};
    if (update) {
        s[8] = u;
        s[9] = s[7] * gaussian_sample(s + 11);
    }
    return 0;
}

namespace {

// A count slot as slot_integer reads it, with a short road for a whole number.
inline size_t whole_slot(double value) {
    if (value >= 0 && value <= 9007199254740992.0) {
        const int64_t whole = int64_t(value);
        if (double(whole) == value) return size_t(whole);
    }
    return size_t(slot_integer(value));
}

}  // namespace

int64_t filter_kernel(const StepComplex* in, StepComplex* out, int64_t time_index, bool update, bool shutdown,
                      void* context, double* s, StepComplex* c) {
    // The kind and the tap counts are whole numbers in practice: read them without rounding then.
    const int64_t kind = s[0] == 1 ? 1 : slot_integer(s[0]);
    if (kind == 0) {
        // First-order low-pass whose corner follows the control input through a curve.
        const size_t n = size_t(slot_integer(s[5]));
        const double g = n == 1 ? s[11] : curve_lookup(s + 10, n, s[2] * in[2].real(), s[6] != 0);
        const double h = std::min(std::exp(-step_kernel_two_pi * g * s[3]), 1.0);
        const double y = (1 - h) * in[0].real() + h * s[4];
        out[0] = 0.0;
        out[2] = 0.0;
        out[1] = {s[1] * y, 0.0};
        if (update) s[4] = y;
        return 0;
    }
    if (kind == 1) {
        // Direct form: input history (nb − 1 values) and output history (na values), newest first.
        const size_t nb = whole_slot(s[7]), na = whole_slot(s[8]);
        const double* b = s + 10;
        const double* a = b + nb;
        double* x_history = s + 10 + nb + na;
        double* y_history = x_history + (nb - 1);
        const double x = in[0].real();
        double y = b[0] * x;
        for (size_t i = 0; i + 1 < nb; ++i) y += b[i + 1] * x_history[i];
        for (size_t i = 0; i < na; ++i) y -= a[i] * y_history[i];
        out[0] = 0.0;
        out[1] = {s[1] * y, 0.0};
        if (update) {
            // Short histories: plain shifts, without a library move call per sample.
            if (nb > 1) {
                for (size_t i = nb - 2; i > 0; --i) x_history[i] = x_history[i - 1];
                x_history[0] = x;
            }
            if (na > 0) {
                for (size_t i = na - 1; i > 0; --i) y_history[i] = y_history[i - 1];
                y_history[0] = y;
            }
        }
        return 0;
    }
    // Pole-residue filter: the model steps on its own inputs and outputs kept in the cstate.
    const size_t n = size_t(slot_integer(s[9]));
    for (size_t i = 0; i < n; ++i) c[i] = in[slot_integer(s[10 + i])];
    const int64_t code = time_domain_model_native_step(c, c + n, time_index, update, shutdown, context, nullptr,
                                                       nullptr);
    if (code != 0) return code;
    for (size_t i = 0; i < n; ++i) out[i] = c[n + size_t(slot_integer(s[10 + n + i]))];
    out[1] *= s[1];
    return 0;
}

namespace {

// The direct form of `filter_kernel` over a block, with the coefficients and histories of NB
// numerator and NA denominator taps held in locals between samples: the same operations in the
// same order, so the same values, without the slot reads and the history stores of every call.
template <size_t NB, size_t NA>
void direct_form_block(const StepComplex* in, StepComplex* out, size_t count, size_t in_stride, size_t stride,
                       double* s) {
    constexpr size_t nx = NB - 1, na = NA;
    double* x_slots = s + 10 + NB + NA;
    double* y_slots = x_slots + nx;
    double b[NB], a[na + 1], xh[nx + 1], yh[na + 1];
    for (size_t i = 0; i < NB; ++i) b[i] = s[10 + i];
    for (size_t i = 0; i < na; ++i) a[i] = s[10 + NB + i];
    for (size_t i = 0; i < nx; ++i) xh[i] = x_slots[i];
    for (size_t i = 0; i < na; ++i) yh[i] = y_slots[i];
    const double gain = s[1];
    for (size_t t = 0; t < count; ++t) {
        const double x = in[t * in_stride].real();
        double y = b[0] * x;
        for (size_t i = 0; i < nx; ++i) y += b[i + 1] * xh[i];
        for (size_t i = 0; i < na; ++i) y -= a[i] * yh[i];
        out[t * stride] = 0.0;
        out[t * stride + 1] = {gain * y, 0.0};
        if constexpr (nx > 0) {
            for (size_t i = nx - 1; i > 0; --i) xh[i] = xh[i - 1];
            xh[0] = x;
        }
        if constexpr (na > 0) {
            for (size_t i = na - 1; i > 0; --i) yh[i] = yh[i - 1];
            yh[0] = y;
        }
    }
    for (size_t i = 0; i < nx; ++i) x_slots[i] = xh[i];
    for (size_t i = 0; i < na; ++i) y_slots[i] = yh[i];
}

// Direct forms of 1 to 8 numerator and 0 to 8 denominator taps, at (nb - 1) * 9 + na.
constexpr size_t direct_form_numerators = 8, direct_form_denominators = 9;
using DirectFormBlock = void (*)(const StepComplex*, StepComplex*, size_t, size_t, size_t, double*);

template <size_t... I>
constexpr std::array<DirectFormBlock, sizeof...(I)> direct_form_table(std::index_sequence<I...>) {
    return {&direct_form_block<I / direct_form_denominators + 1, I % direct_form_denominators>...};
}

constexpr auto direct_form_blocks =
    direct_form_table(std::make_index_sequence<direct_form_numerators * direct_form_denominators>());

}  // namespace

int64_t filter_block(const StepComplex* in, StepComplex* out, size_t count, size_t in_stride, size_t out_stride,
                     int64_t time_index, bool shutdown, void* context, double* s, StepComplex* c, size_t* failed) {
    const int64_t kind = s[0] == 1 ? 1 : slot_integer(s[0]);
    if (kind == 1 && count > 0) {
        const size_t nb = whole_slot(s[7]), na = whole_slot(s[8]);
        if (nb >= 1 && nb <= direct_form_numerators && na < direct_form_denominators) {
            direct_form_blocks[(nb - 1) * direct_form_denominators + na](in, out, count, in_stride, out_stride, s);
            return 0;
        }
    }
    for (size_t t = 0; t < count; ++t) {
        const int64_t code = filter_kernel(in + t * in_stride, out + t * out_stride, int64_t(uint64_t(time_index) + t),
                                           true, shutdown && t + 1 == count, context, s, c);
        if (code != 0) {
            if (failed) *failed = t;
            return code;
        }
    }
    return 0;
}

namespace {

// The bit of the next pulse: an explicit pattern walked by the cursor in s[23] (its low bit keeps
// the last bit), else all ones (mode 0) or a PRBS register held in s[23].
int waveform_bit(double* s) {
    const int64_t m = slot_integer(s[16]);
    if (m > 0) {
        const int64_t k = slot_integer(s[23]) / 2;
        const int bit = s[27 + k] != 0 ? 1 : 0;
        s[23] = double(2 * ((k + 1) % m) + bit);
        return bit;
    }
    return prbs_slot_bit(s, 15, 23);
}

// The length of the next bit: the bit period, with jitter when s[14] > 0.
double waveform_period(double* s) { return s[1] + (s[14] > 0 ? s[14] * gaussian_sample(s + 25) : 0.0); }

// Schedules the first bit at or before t: s[19] moves to the last bit boundary not after t.
// True when a pulse starts in entry 0.
bool waveform_schedule(double* s, double t, double* pool) {
    s[19] += std::floor((t - s[19]) / s[1]) * s[1];
    const double period = waveform_period(s);
    s[20] = s[19] + period;
    s[21] = period;
    if (!(s[19] <= t && t < s[4]) || !waveform_bit(s)) return false;
    pool[0] = s[19];
    pool[1] = 0.0;
    return true;
}

double waveform_noise(double* s) { return s[13] > 0 ? s[13] * gaussian_sample(s + 25) : 0.0; }

}  // namespace

int64_t waveform_kernel(const StepComplex*, StepComplex* out, int64_t time_index, bool update, bool, void*, double* s,
                        StepComplex*) {
    const size_t m = size_t(std::max<int64_t>(slot_integer(s[16]), 0));
    const size_t pool_size = size_t(slot_integer(s[17]));
    double* pool = s + 27 + m;
    const double t = double(time_index) * s[0];
    if (s[18] == 0) {
        s[18] = 1;
        if (std::isnan(s[19])) s[19] = t;
        const bool started = t >= s[19] && waveform_schedule(s, t, pool);
        s[24] = s[3] + waveform_noise(s);
        if (started) s[24] += s[2] * waveform_shape(s, 0.0);
    }
    out[0] = {s[24], 0.0};
    if (!update) return 0;

    const double next = double(time_index + 1) * s[0];
    if (std::isnan(s[20]) && next >= s[19]) {
        waveform_schedule(s, next, pool);
    } else if (s[20] <= next) {
        for (size_t i = 0; i < pool_size; ++i) {
            double* entry = pool + 2 * i;
            if (std::isnan(entry[0])) continue;
            entry[1] += (next - entry[0]) / s[21];
            entry[0] = next;
        }
        if (next < s[4] && waveform_bit(s)) {
            const int64_t index = (slot_integer(s[22]) + 1) % int64_t(pool_size);
            s[22] = double(index);
            pool[2 * index] = s[20];
            pool[2 * index + 1] = 0.0;
        }
        const double period = waveform_period(s);
        s[20] += period;
        s[21] = period;
    }
    double sum = 0.0;
    for (size_t i = 0; i < pool_size; ++i) {
        double* entry = pool + 2 * i;
        if (std::isnan(entry[0])) continue;
        const double x = (next - entry[0]) / s[21] + entry[1];
        if (x > s[10]) {
            entry[0] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        sum += waveform_shape(s, x);
    }
    s[24] = s[3] + waveform_noise(s) + s[2] * std::clamp(sum, -1.0, 1.0);
    return 0;
}

}  // namespace velt
