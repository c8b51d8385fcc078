// Optical source step kernels: "cw_laser", "optical_noise", "optical_pulse" and "dm_laser".
#include <algorithm>
#include <cmath>

#include "timedomain/step_kernels.h"

namespace velt {

// Stores the field for the current sample in c[1] before moving the phase s[8] on, so the steps
// below affect the next sample. Power noise is drawn before phase noise from the one generator at
// s + 11, and a zero scale draws nothing, so reordering or switching a noise changes the whole
// random sequence.
void laser_field_step(double* s, StepComplex* c) {
    double power = s[0];
    if (s[1] > 0) power += s[1] * gaussian_sample(s + 11);
    c[1] = std::sqrt(std::max(power, 0.0)) * unit_phasor(s[8]);
    s[8] += s[2];
    if (s[4] != 0) {
        // The half-sample offset keeps the sweep balanced around zero: with s[5] = 4, g is 0.125,
        // 0.375, 0.625, 0.875, which becomes -0.375, -0.125, 0.125, 0.375 as a sawtooth or -0.25,
        // 0.25, 0.25, -0.25 as a triangle.
        double g = std::fmod((s[9] + 0.5) / s[5], 1.0);
        if (s[6] == 0)
            g -= 0.5;
        else
            g = g < 0.5 ? 2 * g - 0.5 : 1.5 - 2 * g;
        s[8] += s[4] * g;
        s[9] += 1;
    }
    if (s[7] > 0) s[8] += s[7] * gaussian_sample(s + 11);
}

int64_t cw_laser_kernel(const StepComplex* in, StepComplex* out, int64_t, bool update, bool, void*, double* s,
                        StepComplex* c) {
    // The first call prepares its own field, even without an update; after that each committing
    // call leaves the field for the next sample in c[1]. Repeated calls without an update
    // therefore emit the same field.
    if (s[10] == 0) {
        laser_field_step(s, c);
        s[10] = 1;
    }
    out[0] = c[1] + c[0] * in[0];
    if (update) laser_field_step(s, c);
    return 0;
}

int64_t optical_noise_kernel(const StepComplex* in, StepComplex* out, int64_t, bool update, bool, void*, double* s,
                             StepComplex* c) {
    if (s[1] == 0) {
        draw_complex_noise(s[0], s + 2, c[1]);
        s[1] = 1;
    }
    out[0] = c[1] + c[0] * in[0];
    if (update) draw_complex_noise(s[0], s + 2, c[1]);
    return 0;
}

namespace {

// Field of a pool entry (centre, phase) at time x.
StepComplex pulse_field(const double* s, const double* entry, double x) {
    const double v = (x - entry[0]) * s[3];
    const double v2 = v * v;
    // Raising the square keeps the base of the power non-negative, so s[5] need not be an integer;
    // 1 gives a Gaussian envelope and larger values a flatter top.
    return s[4] * std::exp(-std::pow(v2, s[5])) * unit_phasor(entry[1] - (x * s[7] + v2 * s[6]));
}

// The bit of the next pulse: all ones (mode 0 in s[11]) or a PRBS register held in s[19].
int pulse_bit(double* s) { return prbs_slot_bit(s, 11, 19); }

double pulse_amplitude_noise(double* s) {
    // The noise acts on power, hence the root, and a negative draw is clamped to zero because its
    // root would be NaN.
    return s[8] > 0 ? std::sqrt(std::max(1 + s[8] * gaussian_sample(s + 20), 0.0)) : 1.0;
}

double pulse_jitter(double* s) { return s[10] > 0 ? s[10] * gaussian_sample(s + 20) : 0.0; }

// The phase of the next pulse from the phase table, the cursor advancing first.
double pulse_table_phase(double* s) {
    const int64_t length = slot_integer(s[12]);
    const int64_t cursor = (slot_integer(s[17]) + 1) % length;
    s[17] = double(cursor);
    return s[22 + cursor];
}

}  // namespace

int64_t optical_pulse_kernel(const StepComplex* in, StepComplex* out, int64_t time_index, bool update, bool, void*,
                             double* s, StepComplex* c) {
    const int64_t length = slot_integer(s[12]);
    const int64_t pool_size = slot_integer(s[13]);
    // The pool of (centre, phase) pairs follows the phase table, which starts at s[22]; a NaN
    // centre marks an empty entry.
    double* pool = s + 22 + length;
    const double now = double(time_index) * s[0];
    if (s[14] == 0) {
        s[14] = 1;
        c[1] = 0.0;
        if (std::isnan(s[15])) s[15] = now;
        if (now >= s[15]) {
            // Moves the start to the last period boundary not after now: start 0, period 1 and now
            // 2.5 give s[15] = 2, with the next slot at 3 plus jitter.
            s[15] += std::floor((now - s[15]) / s[1]) * s[1];
            s[16] = s[15] + s[1] + pulse_jitter(s);
            if (pulse_bit(s)) {
                pool[0] = s[15] + s[2] / 2;
                pool[1] = pulse_table_phase(s) + (s[9] > 0 ? s[9] * gaussian_sample(s + 20) : 0.0);
                const StepComplex field = pulse_field(s, pool, now);
                c[1] = field * pulse_amplitude_noise(s);
            }
        }
    }
    out[0] = c[0] * in[0] + c[1];
    if (!update) return 0;

    const double next = double(time_index + 1) * s[0];
    // A NaN in s[16] means that no slot has begun. The comparison in the other branch is false for
    // NaN, so nothing is emitted before s[15].
    if (std::isnan(s[16]) && next >= s[15]) {
        s[16] = s[15] + s[1] + pulse_jitter(s);
        if (pulse_bit(s)) {
            pool[0] = s[15] + s[2] / 2;
            pool[1] = pulse_table_phase(s);
        }
    } else if (s[16] <= next) {
        if (pulse_bit(s)) {
            // The pool is reused in turn, so it must be large enough for a pulse to fade before
            // its entry is overwritten. A zero bit takes no entry and leaves the phase cursor
            // where it is.
            const int64_t index = (slot_integer(s[18]) + 1) % pool_size;
            s[18] = double(index);
            pool[2 * index] = s[16] + s[2] / 2;
            pool[2 * index + 1] = pulse_table_phase(s);
        }
        s[16] += s[1] + pulse_jitter(s);
    }
    StepComplex sum = 0.0;
    for (int64_t i = 0; i < pool_size; ++i) {
        double* entry = pool + 2 * i;
        if (std::isnan(entry[0])) continue;
        // The phase noise accumulates in the entry, so each live pulse follows its own random
        // walk.
        if (s[9] > 0) entry[1] += s[9] * gaussian_sample(s + 20);
        sum += pulse_field(s, entry, next);
    }
    c[1] = sum * pulse_amplitude_noise(s);
    return 0;
}

namespace {

struct LaserRates {
    double n, s, phase;
};

// Rate equations of "dm_laser" with the sample's effective pump and parameters.
struct LaserModel {
    const double* s;
    double pump_rate, transparency, gain;

    LaserRates derivative(const LaserRates& y) const {
        const double compressed = gain / (1 + s[5] * y.s);
        const double excess = y.n - transparency;
        // The phase follows the uncompressed gain; compression acts only on the carrier and photon
        // equations above.
        return {pump_rate - excess * compressed * y.s - y.n / s[3],
                (s[4] * compressed * excess - 1 / s[7]) * y.s + s[4] * s[8] * y.n / s[3],
                (s[6] / 2) * (s[4] * gain * excess - 1 / s[7])};
    }
};

LaserRates rates_plus(const LaserRates& y, const LaserRates& k, double h) {
    return {y.n + h * k.n, y.s + h * k.s, y.phase + h * k.phase};
}

void dm_laser_noise(double* s) {
    s[29] = s[21] > 0 ? s[21] * gaussian_sample(s + 33) : 0.0;
    s[30] = s[22] > 0 ? s[22] * gaussian_sample(s + 33) : 0.0;
}

}  // namespace

int64_t dm_laser_kernel(const StepComplex* in, StepComplex* out, int64_t, bool update, bool, void*, double* s,
                        StepComplex* c) {
    const double current = in[1].real() / s[0];
    const bool thermal = s[12] > 0;
    // The temperature of the last committed sample is held through all substeps.
    const double temperature = s[27];
    LaserModel model{s, current, s[10], s[11]};
    if (thermal) {
        if (s[13] > 0) model.transparency = s[10] * std::exp(temperature / s[13]);
        if (s[14] > 0) model.gain = s[11] * std::max(1 - s[14] * temperature, 0.0);
        if (s[15] > 0) model.pump_rate = current * std::exp(-temperature / s[15]);
    }
    model.pump_rate /= s[9];

    // Classical fourth-order Runge-Kutta over the sample from the committed state.
    LaserRates y{s[25], s[24], s[26]};
    const int64_t substeps = slot_integer(s[23]);
    if (substeps > 0) {
        const double h = s[1] / double(substeps);
        for (int64_t i = 0; i < substeps; ++i) {
            const LaserRates k1 = model.derivative(y);
            const LaserRates k2 = model.derivative(rates_plus(y, k1, h / 2));
            const LaserRates k3 = model.derivative(rates_plus(y, k2, h / 2));
            const LaserRates k4 = model.derivative(rates_plus(y, k3, h));
            y.n += h / 6 * (k1.n + 2 * k2.n + 2 * k3.n + k4.n);
            y.s += h / 6 * (k1.s + 2 * k2.s + 2 * k3.s + k4.s);
            y.phase += h / 6 * (k1.phase + 2 * k2.phase + 2 * k3.phase + k4.phase);
        }
    }
    // No slot has been written yet, so a failed sample leaves the committed state as it was.
    if (y.s < 0 || !std::isfinite(y.n) || !std::isfinite(y.phase)) return 2;

    if (s[31] == 0) {
        dm_laser_noise(s);
        s[31] = 1;
    }
    StepComplex field = std::sqrt(std::max(y.s * s[2] * (1 + s[29]), 0.0)) * unit_phasor(-(y.phase + s[30]));
    if (thermal && s[19] != 0) field *= unit_phasor(s[28]);
    out[0] = field + c[0] * in[0];
    out[1] = 0.0;
    if (!update) return 0;

    // Committing the phase noise makes it a random walk, while the intensity noise s[29] affects
    // only the emitted sample.
    s[26] = y.phase + s[30];
    s[24] = y.s;
    s[25] = std::max(y.n, 0.0);
    dm_laser_noise(s);
    if (thermal) {
        double heat = (current > 0 ? current * (s[17] * current + s[16]) : 0.0) - y.s * s[2];
        heat = std::max(heat, 0.0) * s[12];
        // Relaxes towards the steady value in `heat`, keeping the share s[18] of the distance:
        // with s[18] = 0.9, going from 0 towards 10 gives 1.
        s[27] = (s[27] - heat) * s[18] + heat;
        if (s[19] != 0) {
            const double shift = -s[20] * s[19] * s[27];
            // Beyond half a cycle per sample the shift can no longer be told from its alias, so
            // s[32] records that this happened and stays set.
            if (std::fabs(shift) * s[1] > 0.5) s[32] = 1;
            s[28] -= step_kernel_two_pi * shift * s[1];
        }
    }
    return 0;
}

}  // namespace velt
