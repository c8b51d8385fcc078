// Modulator and amplifier step kernels: "phase_mod", "amplitude_mod", "mzm", "terminated_mod",
// "electro_absorption_mod", "optical_amplifier" and "semiconductor_amplifier".
#include <algorithm>
#include <cmath>

#include "timedomain/step_kernels.h"

namespace velt {

namespace {

// Optical delay ring of D pairs in the cstate with its cursor slot: the pair stored D commits
// earlier, and the commit of a new pair.
struct DelayRing {
    // Holds two entries per stored pair, 2 * length in all, so the pair at cursor k sits at
    // pairs[2k] and pairs[2k + 1].
    StepComplex* pairs;
    double* cursor_slot;
    int64_t length;

    // Both `length_slot` and `cursor` are indices into the state, not values; the cursor itself
    // stays in the state, so it survives between calls.
    DelayRing(StepComplex* c, double* s, size_t length_slot, size_t cursor)
        : pairs(c), cursor_slot(s + cursor), length(slot_integer(s[length_slot])) {}
    // Must be tested before `slot` and `commit`: a length of zero means no delay, and the cursor
    // would then be taken modulo zero.
    bool active() const { return length > 0; }
    StepComplex* slot() const { return pairs + 2 * slot_integer(*cursor_slot); }
    // Overwrites the oldest pair, the one `slot` returns, so a kernel has to read its delayed pair
    // before it commits. With length 3 and cursor 2 the pair goes to pairs[4] and pairs[5], and
    // the cursor wraps to 0.
    void commit(StepComplex first, StepComplex second) const {
        StepComplex* target = slot();
        target[0] = first;
        target[1] = second;
        *cursor_slot = double((slot_integer(*cursor_slot) + 1) % length);
    }
};

// One-pole smoothing in which only the new drive is scaled by s[0]; `last` is already scaled. With
// s[0] = 2, s[1] = 0.75 and a drive of 1, a start from 0 gives 0.5, then 0.875, and tends to 2.
double smoothed_drive(const double* s, double drive, double last) { return (1 - s[1]) * s[0] * drive + s[1] * last; }

}  // namespace

int64_t phase_mod_kernel(const StepComplex* in, StepComplex* out, int64_t, bool update, bool, void*, double* s,
                         StepComplex* c) {
    const double v = smoothed_drive(s, in[2].real(), s[11]);
    const double phase = s[2] + v * (s[4] + v * (s[5] + v * s[6]));
    // The cap at 1 keeps a positive exponent from amplifying; the fixed loss exp(-s[3]) is applied
    // outside it.
    const double transmission = std::min(std::pow(10.0, s[7] + v * (s[8] + v * s[9])), 1.0);
    const StepComplex t = transmission * std::exp(-s[3]) * unit_phasor(phase);
    const DelayRing ring(c, s, 10, 12);
    StepComplex a0 = in[0], a1 = in[1];
    if (ring.active()) {
        a0 = ring.slot()[0];
        a1 = ring.slot()[1];
    }
    out[0] = t * a1;
    out[1] = t * a0;
    out[2] = 0.0;
    if (update) {
        s[11] = v;
        // The inputs are stored unmodulated, so the drive at the time of leaving the ring acts on
        // them, not the one at entry.
        if (ring.active()) ring.commit(in[0], in[1]);
    }
    return 0;
}

int64_t amplitude_mod_kernel(const StepComplex* in, StepComplex* out, int64_t, bool update, bool, void*, double* s,
                             StepComplex*) {
    const double v = smoothed_drive(s, in[2].real(), s[12]);
    double a = s[2] + v * (s[3] + v * (s[4] + v * s[5]));
    const double loss = std::pow(10.0, s[6] + v * (s[7] + v * s[8]));
    if (loss < 1) a *= loss;
    // The floor comes before the ceiling, so s[9] wins if the two limits cross.
    a = std::max(a, s[10]);
    a = std::min(a, s[9]);
    // The logarithm needs a positive amplitude, so zero or a negative value passes as a real
    // factor. At a = s[9] the phase is zero; at a = s[9] / e it is s[11].
    const StepComplex t = a > 0 ? a * unit_phasor(-s[11] * std::log(a / s[9])) : StepComplex(a, 0.0);
    out[0] = t * in[1];
    out[1] = t * in[0];
    out[2] = 0.0;
    if (update) s[12] = v;
    return 0;
}

int64_t mzm_kernel(const StepComplex* in, StepComplex* out, int64_t, bool update, bool, void*, double* s,
                   StepComplex*) {
    const bool dual = s[11] != 0;
    const double drive1 = in[2].real(), drive2 = dual ? in[3].real() : drive1;
    const double v1 = smoothed_drive(s, drive1, s[12]), v2 = smoothed_drive(s, drive2, s[13]);
    const double phase1 = s[2] + v1 * (s[3] + v1 * (s[4] + v1 * s[5]));
    const double phase2 = v2 * (s[3] + v2 * (s[4] + v2 * s[5]));
    const double amplitude1 = std::min(std::pow(10.0, s[6] + v1 * (s[7] + v1 * s[8])), 1.0) * s[9];
    const double amplitude2 = std::min(std::pow(10.0, s[6] + v2 * (s[7] + v2 * s[8])), 1.0) * s[10];
    // The arms turn in opposite directions, and only the first carries the bias s[2]. With both
    // amplitudes 0.5 and both phases φ, the sum is cos φ, which vanishes at φ = π/2.
    const StepComplex t = amplitude1 * unit_phasor(phase1) + amplitude2 * unit_phasor(-phase2);
    out[0] = t * in[1];
    out[1] = t * in[0];
    out[2] = 0.0;
    if (dual) out[3] = 0.0;
    if (update) {
        s[12] = v1;
        s[13] = v2;
    }
    return 0;
}

int64_t terminated_mod_kernel(const StepComplex* in, StepComplex* out, int64_t, bool update, bool, void*, double* s,
                              StepComplex* c) {
    const double v = s[0] * in[2].real();
    const double u = v + s[4] * v * v + s[5] * v * v * v;
    const size_t taps = size_t(std::max<int64_t>(slot_integer(s[9]), 1));
    // The taps start at s[10] and the taps - 1 earlier values of `u` follow them, newest first:
    // with 3 taps, the taps fill s[10] to s[12] and the history s[13] and s[14].
    double* history = s + 10 + taps;
    double y = s[10] * u;
    for (size_t i = 1; i < taps; ++i) y += s[10 + i] * history[i - 1];
    const double phase = s[3] * y + s[1];
    const DelayRing ring(c, s, 7, 8);
    StepComplex a0 = in[0], a1 = in[1];
    if (ring.active()) {
        a0 = ring.slot()[0];
        a1 = ring.slot()[1];
    }
    const double amplitude = s[6] * std::exp(-s[2]);
    // Only the path from port 0 to port 1 sees the drive; the opposite one gets the static phase
    // s[1].
    out[0] = amplitude * unit_phasor(s[1]) * a1;
    out[1] = amplitude * unit_phasor(phase) * a0;
    out[2] = 0.0;
    if (update) {
        // A single tap has no history, and taps - 2 would wrap around as an unsigned value.
        if (taps > 1) {
            std::copy_backward(history, history + taps - 2, history + taps - 1);
            history[0] = u;
        }
        if (ring.active()) ring.commit(in[0], in[1]);
    }
    return 0;
}

int64_t electro_absorption_mod_kernel(const StepComplex* in, StepComplex* out, int64_t, bool update, bool, void*,
                                      double* s, StepComplex* c) {
    const double drive = s[5] * in[2].real() + s[2];
    const double d = s[3] > 0 ? drive + s[3] * (s[8] - drive) : drive;
    const size_t n = size_t(slot_integer(s[11]));
    const double f = curve_lookup(s + 12, n, d, false);
    // `f` is an exponent of power, so the field takes half of it: f = ln 2 halves the power.
    const StepComplex t = s[0] * std::exp(-f / 2) * unit_phasor(s[1] * f / 2);
    const StepComplex a = t * in[0], b = t * in[1];
    const DelayRing ring(c, s, 6, 7);
    if (ring.active()) {
        // Unlike in the phase modulators, the ring holds fields already modulated, so the drive at
        // entry counts.
        out[1] = ring.slot()[0];
        out[0] = ring.slot()[1];
    } else {
        out[0] = b;
        out[1] = a;
    }
    // Follows the undelayed inputs, and is negative for positive `f`, s[4] and s[5].
    out[2] = {(std::norm(in[0]) + std::norm(in[1])) * s[4] * (std::exp(-f) - 1) * s[5], 0.0};
    if (update) {
        // The smoothing applies a second time on commit.
        s[8] = s[3] > 0 ? drive + s[3] * (d - drive) : drive;
        if (ring.active()) ring.commit(a, b);
        // Tracks the extremes of the drive over committed samples, before the curve lookup clamps
        // it to the grid.
        s[9] = std::min(s[9], d);
        s[10] = std::max(s[10], d);
    }
    return 0;
}

int64_t optical_amplifier_kernel(const StepComplex* in, StepComplex* out, int64_t, bool update, bool, void*,
                                 double* s, StepComplex* c) {
    // The first noise sample is drawn on the first call; c[0] then holds until a commit, so
    // repeated calls without `update` see the same noise.
    if (s[2] == 0) {
        draw_complex_noise(s[1], s + 3, c[0]);
        s[2] = 1;
    }
    out[0] = 0.0;
    out[1] = s[0] * in[0] + c[0];
    if (update) draw_complex_noise(s[1], s + 3, c[0]);
    return 0;
}

double soa_gain_step(const double* s, double x, double power) {
    const int64_t n = slot_integer(s[3]);
    const double g0 = s[0], q = s[5];
    // Each substep is split symmetrically: half a relaxation towards g0, the saturation, then the
    // other half, so `q` is the decay factor of half a substep.
    if (s[2] > 0 && power > 0) {
        const double f = std::exp(-power * s[4] / s[2]);
        for (int64_t i = 0; i < n; ++i) {
            x = g0 + (x - g0) * q;
            // Closed-form saturation: exp(-x) - 1 shrinks by the factor `f`. For x = ln 2 and f =
            // 0.5 it goes from -0.5 to -0.25, so the power gain exp(x) falls from 2 to 4/3.
            x = -std::log(1 + (std::exp(-x) - 1) * f);
            x = g0 + (x - g0) * q;
        }
    } else {
        // Without saturation the two half relaxations merge into one factor q * q.
        for (int64_t i = 0; i < n; ++i) x = g0 + (x - g0) * q * q;
    }
    return x;
}

int64_t semiconductor_amplifier_kernel(const StepComplex* in, StepComplex* out, int64_t, bool update, bool, void*,
                                       double* s, StepComplex* c) {
    const double power = std::norm(in[0]);
    const double gain = soa_gain_step(s, s[8], power);
    out[0] = 0.0;
    out[1] = in[0] * std::exp(gain / 2) * unit_phasor(-s[1] * gain / 2);
    const bool noise = s[6] > 0;
    if (noise) {
        // Drawn only when noise is on, so a noiseless amplifier leaves its generator slots
        // untouched.
        if (s[9] == 0) {
            draw_complex_noise(1.0, s + 10, c[0]);
            s[9] = 1;
        }
        // The noise scales with the square root of exp(gain) - 1 and vanishes at zero gain.
        out[1] += c[0] * std::sqrt((std::exp(gain) - 1) * s[6]) * s[7];
    }
    if (update) {
        // The gain advances a second time from this sample's value.
        s[8] = soa_gain_step(s, gain, power);
        if (noise) draw_complex_noise(1.0, s + 10, c[0]);
    }
    return 0;
}

}  // namespace velt
