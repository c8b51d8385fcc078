// Waveguide and resonator step kernels: "analytic_waveguide", "polarization_mode_dispersion" and
// "ring".
#include <algorithm>
#include <cmath>

#include "timedomain/step_kernels.h"

namespace velt {

namespace {

// Size in slots of a table [n, mode, x…, a…, b…].
size_t table_slots(const double* table) { return 2 + 3 * size_t(slot_integer(table[0])); }

// The dispersion ring index of a section: negative for none, else its integer part.
int64_t section_ring(double value) { return value < 0 ? -1 : int64_t(value); }

// Reads the sizes and finds the four lookup tables in the slots. Four arrays of one value per
// section start at s[12]: ring index, committed backward power, and the forward and backward
// powers of the current call. The tables follow back to back, each giving its own length, so they
// can only be located in order.
struct WaveguideLayout {
    size_t modes, sections, taps;
    const double* tables[4];

    explicit WaveguideLayout(const double* s)
        : modes(size_t(slot_integer(s[7]))), sections(size_t(slot_integer(s[6]))), taps(size_t(slot_integer(s[8]))) {
        const double* table = s + 12 + 4 * sections;
        for (const double*& t : tables) {
            t = table;
            table += table_slots(table);
        }
    }
};

// One pass of the waveguide over its sections in the given order on `waves` (K values); returns the
// largest nonlinear term met.
double waveguide_pass(const WaveguideLayout& layout, double* s, StepComplex* c, StepComplex* waves, bool forward,
                      double input_power, bool update) {
    const size_t h = layout.sections, k_modes = layout.modes, m = layout.taps;
    const int64_t position = m > 0 ? slot_integer(s[9]) : 0;
    const StepComplex* taps = c + 2 * h;
    double largest = 0.0;
    for (size_t step = 0; step < h; ++step) {
        const size_t j = forward ? step : h - 1 - step;
        double wave_power = 0.0;
        for (size_t k = 0; k < k_modes; ++k) wave_power += std::norm(waves[k]);
        double forward_power, backward_power;
        if (forward) {
            forward_power = wave_power;
            s[12 + 2 * h + j] = wave_power;
            // The forward pass runs before the backward one, so the backward power in a section is
            // not known yet and the value of the last committed sample stands in. In the last
            // section the wave has just entered, and its input power is exact.
            backward_power = j + 1 == h ? input_power : s[12 + h + j];
        } else {
            backward_power = wave_power;
            s[12 + 3 * h + j] = wave_power;
            // Here the forward power is this sample's own, left by the pass before; calling the
            // passes in the other order would read stale values.
            forward_power = s[12 + 2 * h + j];
        }
        const StepComplex slow = s[10] != 0 ? table_lookup(layout.tables[3], c[j].real()) : c[j];
        const StepComplex nonlinear =
            table_lookup(layout.tables[0], forward_power) + table_lookup(layout.tables[0], backward_power);
        const double beta = s[2] + slow.real() + c[h + j].real() + nonlinear.real();
        const double alpha = s[3] + slow.imag() + c[h + j].imag() + nonlinear.imag();
        const StepComplex factor = s[0] * std::exp(-s[1] * alpha) * unit_phasor(s[1] * beta);
        // Only the backward pass counts, since both of its powers belong to the current sample.
        if (!forward) largest = std::max(largest, std::abs(nonlinear));
        const int64_t q = section_ring(s[12 + j]);
        for (size_t k = 0; k < k_modes; ++k) {
            StepComplex a = waves[k] * factor;
            if (q >= 0) {
                // Each ring index owns one block per direction, split by mode, after the taps:
                // with 2 modes, 3 taps and q = 1, forward mode 1 starts at (2 + 1) * 2 * 3 + 3 =
                // 21. Sections sharing an index would overwrite each other's history.
                StepComplex* ring = c + 2 * h + m + (2 * size_t(q) + (forward ? 1 : 0)) * k_modes * m + k * m;
                StepComplex y = taps[0] * a;
                // The second modulo turns a negative remainder into a valid slot: position 0, i =
                // 1, m = 3 gives -1, then 2. The slot at `position` is not read here, so it can
                // take the new value below.
                for (size_t i = 1; i < m; ++i) y += taps[i] * ring[((position - int64_t(i)) % int64_t(m) + int64_t(m)) % int64_t(m)];
                if (update) ring[position] = a;
                a = y;
            }
            waves[k] = a;
        }
    }
    return largest;
}

}  // namespace

int64_t analytic_waveguide_kernel(const StepComplex* in, StepComplex* out, int64_t, bool update, bool, void*,
                                  double* s, StepComplex* c) {
    const WaveguideLayout layout(s);
    const size_t k_modes = layout.modes, h = layout.sections, m = layout.taps;
    double input_power = 0.0;
    for (size_t k = 0; k < k_modes; ++k) {
        // Inputs are crossed over to the side where they will leave, and the passes then work in
        // place on the outputs. `in` and `out` must not overlap, or the first store would destroy
        // an input.
        out[k] = in[k_modes + k];
        out[k_modes + k] = in[k];
        input_power += std::norm(out[k]);
    }
    waveguide_pass(layout, s, c, out + k_modes, true, input_power, update);
    const double largest = waveguide_pass(layout, s, c, out, false, input_power, update);
    if (!update) return 0;
    for (size_t j = 0; j < h; ++j) {
        const double forward_power = s[12 + 2 * h + j], backward_power = s[12 + 3 * h + j];
        if (s[4] > 0)
            c[j] += s[4] * (table_lookup(layout.tables[1], forward_power) +
                            table_lookup(layout.tables[1], backward_power) - c[j]);
        if (s[5] > 0)
            c[h + j] += s[5] * (table_lookup(layout.tables[2], forward_power) +
                                table_lookup(layout.tables[2], backward_power) - c[h + j]);
        // Makes this sample's backward power the estimate for the next forward pass.
        s[12 + h + j] = s[12 + 3 * h + j];
    }
    // All rings share this one position, so it moves once per sample, after both passes have
    // stored their values.
    if (m > 0) s[9] = double((slot_integer(s[9]) + 1) % int64_t(m));
    // Keeps the largest nonlinear term of the run, scaled by s[1]; nothing in this kernel lowers
    // it.
    s[11] = std::max(s[11], largest * s[1]);
    return 0;
}

int64_t polarization_mode_dispersion_kernel(const StepComplex* in, StepComplex* out, int64_t, bool update, bool,
                                            void*, double* s, StepComplex* c) {
    const int64_t b = slot_integer(s[0]);
    const int64_t r = slot_integer(s[1]);
    const StepComplex* side_a = c + 4 * b;
    const StepComplex* side_b = c + 6 * b;
    StepComplex to_b0 = 0.0, to_b1 = 0.0, to_a0 = 0.0, to_a1 = 0.0;
    for (int64_t i = 0; i < b; ++i) {
        const StepComplex* matrix = c + 4 * i;
        StepComplex a0 = in[0], a1 = in[1], b0 = in[2], b1 = in[3];
        if (i > 0) {
            // Tap i needs the input of i samples ago: with b = 4, r = 1 and i = 3 the slot is 2.
            // Tap 0 takes the current input directly, because slot r still holds the oldest one.
            const int64_t slot = ((r - i) % b + b) % b;
            a0 = side_a[2 * slot];
            a1 = side_a[2 * slot + 1];
            b0 = side_b[2 * slot];
            b1 = side_b[2 * slot + 1];
        }
        to_b0 += matrix[0] * a0 + matrix[1] * a1;
        to_b1 += matrix[2] * a0 + matrix[3] * a1;
        // The way back uses the transposed matrix, which makes the element reciprocal.
        to_a0 += matrix[0] * b0 + matrix[2] * b1;
        to_a1 += matrix[1] * b0 + matrix[3] * b1;
    }
    out[0] = to_a0;
    out[1] = to_a1;
    out[2] = to_b0;
    out[3] = to_b1;
    if (update) {
        // Without taps there is no ring to store into; the position still advances.
        if (b > 0) {
            StepComplex* slot_a = c + 4 * b + 2 * r;
            StepComplex* slot_b = c + 6 * b + 2 * r;
            slot_a[0] = in[0];
            slot_a[1] = in[1];
            slot_b[0] = in[2];
            slot_b[1] = in[3];
        }
        s[1] = b > 0 ? double((r + 1) % b) : double(r + 1);
    }
    return 0;
}

int64_t ring_kernel(const StepComplex* in, StepComplex* out, int64_t, bool update, bool, void*, double* s,
                    StepComplex* c) {
    const bool drop = s[4] != 0, tuning = s[3] != 0;
    const size_t electrical = drop ? 4 : 2;
    const int64_t m = slot_integer(s[5]);
    double v = 0.0;
    // First-order smoothing of the drive; s[2] is the last committed value, and s[1] = 0 removes
    // the memory.
    if (tuning) v = (1 - s[1]) * s[0] * in[electrical].real() + s[1] * s[2];
    double phase = s[8] + s[10] * v + s[12] * v * v;
    const double attenuation = s[9] + s[11] * v + s[13] * v * v;
    double log_amplitude = s[14] + s[15] * v + s[16] * v * v;
    StepComplex* storage = c + 4;
    const size_t values = m > 0 ? 2 * size_t(m) : 0;
    const bool nonlinear = s[17] != 0;
    if (nonlinear) {
        double total = 0.0;
        for (size_t i = 0; i < values; ++i) total += std::norm(storage[i]);
        const double power = total / double(m);
        log_amplitude += (s[23] * s[24] * s[19] * power + s[25] * s[27]) * s[26];
        phase += (s[19] * s[20] * power + s[21] * s[27] + s[22] * s[28]) * s[18];
    }
    // The cap at 1 keeps the fitted amplitude from amplifying the stored light.
    const StepComplex factor = std::min(std::pow(10.0, log_amplitude), 1.0) * std::exp(-attenuation) * unit_phasor(phase);

    // The stored light stays in place and the two coupler positions move instead. Each slot holds
    // a pair, one value for each direction of travel, and meets the same coupler again after m
    // samples.
    StepComplex* input_slot = m > 0 ? storage + 2 * slot_integer(s[6]) : nullptr;
    StepComplex* drop_slot = m > 0 ? storage + 2 * slot_integer(s[7]) : nullptr;
    const StepComplex q = input_slot ? input_slot[0] : 0.0, r = input_slot ? input_slot[1] : 0.0;
    const StepComplex u = drop_slot ? drop_slot[0] : 0.0, w = drop_slot ? drop_slot[1] : 0.0;
    out[1] = c[1] * in[0] + c[0] * q;
    out[0] = c[1] * in[1] + c[0] * r;
    if (drop) {
        out[2] = c[3] * in[3] + c[2] * u;
        out[3] = c[3] * in[2] + c[2] * w;
    }
    if (tuning) out[electrical] = 0.0;
    if (!update) return 0;
    if (tuning) s[2] = v;
    if (m <= 0) return 0;

    input_slot[0] = c[0] * in[0] + c[1] * input_slot[0];
    input_slot[1] = c[0] * in[1] + c[1] * input_slot[1];
    const StepComplex drop_in3 = drop ? in[3] : 0.0, drop_in2 = drop ? in[2] : 0.0;
    // Without a drop port the inputs are zero but c[3] still scales the slot. The input coupler
    // has acted first, which matters if both positions coincide.
    drop_slot[0] = c[2] * drop_in3 + c[3] * drop_slot[0];
    drop_slot[1] = c[2] * drop_in2 + c[3] * drop_slot[1];
    // Each slot gets the factor once per sample, so a round trip applies it m times: m = 10 with
    // an attenuation of 0.01 gives exp(-0.1).
    for (size_t i = 0; i < values; ++i) storage[i] *= factor;
    s[6] = double((slot_integer(s[6]) + 1) % m);
    s[7] = double((slot_integer(s[7]) + 1) % m);

    if (!nonlinear) return 0;
    double total = 0.0;
    for (size_t i = 0; i < values; ++i) total += std::norm(storage[i]);
    // The power is measured again after the exchange, and the slow states s[27] and s[28] derived
    // from it first act on the next sample.
    const double power = total / double(m);
    const double absorbed = s[19] * power;
    const size_t n = size_t(slot_integer(s[38]));
    if (n != 0) {
        const double lifetime = curve_lookup(s + 39, n, s[27], false);
        const double target = s[23] * s[24] * absorbed * absorbed / (2 * s[29]) * lifetime;
        // Exact decay towards a target held constant over the step, so it stays stable even when
        // the step is longer than the lifetime.
        s[27] = (s[27] - target) * std::exp(-s[30] / lifetime) + target;
    }
    if (s[31] != 0) {
        const double target =
            (power * (s[23] * s[24] * absorbed + s[32] * s[33] + s[25] * s[27]) * s[34] + v * v * s[35]) * s[36] / s[37];
        // Uses the s[27] just updated above, so the two blocks must keep this order.
        s[28] = (s[28] - target) * std::exp(-s[30] / s[36]) + target;
    }
    return 0;
}

}  // namespace velt
