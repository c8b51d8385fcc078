// The built-in step kernel table and the routines the kernels share: slot rounding, the Gaussian
// generator, table lookups, pattern registers and the waveform pulse shapes.
#include "timedomain/step_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velt {

// Ties each kernel name to its entry point, its layout check and, for some, a block entry, then
// supplies the numeric helpers that work on a kernel's array of doubles. The layout checks are
// declared here by hand and defined in step_kernel_layouts.cpp, so both signatures must change
// together. A layout check has to pass before stepping, because the lookups below take their sizes
// from slots without testing them. The helpers keep nothing between calls: noise counters and
// pattern registers live in the caller's array, so restoring that array replays the same sequence.
StepLayoutCheck differential_layout(const StepLayoutInput& input);
StepLayoutCheck integral_layout(const StepLayoutInput& input);
StepLayoutCheck expression_layout(const StepLayoutInput& input);
StepLayoutCheck cw_laser_layout(const StepLayoutInput& input);
StepLayoutCheck optical_noise_layout(const StepLayoutInput& input);
StepLayoutCheck optical_amplifier_layout(const StepLayoutInput& input);
StepLayoutCheck electrical_amplifier_layout(const StepLayoutInput& input);
StepLayoutCheck phase_mod_layout(const StepLayoutInput& input);
StepLayoutCheck amplitude_mod_layout(const StepLayoutInput& input);
StepLayoutCheck mzm_layout(const StepLayoutInput& input);
StepLayoutCheck terminated_mod_layout(const StepLayoutInput& input);
StepLayoutCheck photodiode_layout(const StepLayoutInput& input);
StepLayoutCheck avalanche_photodiode_layout(const StepLayoutInput& input);
StepLayoutCheck filter_layout(const StepLayoutInput& input);
StepLayoutCheck analytic_waveguide_layout(const StepLayoutInput& input);
StepLayoutCheck polarization_mode_dispersion_layout(const StepLayoutInput& input);
StepLayoutCheck ring_layout(const StepLayoutInput& input);
StepLayoutCheck semiconductor_amplifier_layout(const StepLayoutInput& input);
StepLayoutCheck electro_absorption_mod_layout(const StepLayoutInput& input);
StepLayoutCheck optical_pulse_layout(const StepLayoutInput& input);
StepLayoutCheck waveform_layout(const StepLayoutInput& input);
StepLayoutCheck dm_laser_layout(const StepLayoutInput& input);

namespace {

// A row too many fails to compile, but a missing one leaves a zeroed row that both searches below
// would still visit, so step_kernel_count has to change with the rows.
const StepKernel kernel_table[step_kernel_count] = {
    {"differential", differential_kernel, differential_layout, nullptr},
    {"integral", integral_kernel, integral_layout, nullptr},
    {"expression", expression_kernel, expression_layout, nullptr},
    {"cw_laser", cw_laser_kernel, cw_laser_layout, nullptr},
    {"optical_noise", optical_noise_kernel, optical_noise_layout, nullptr},
    {"optical_amplifier", optical_amplifier_kernel, optical_amplifier_layout, nullptr},
    {"electrical_amplifier", electrical_amplifier_kernel, electrical_amplifier_layout, nullptr},
    {"phase_mod", phase_mod_kernel, phase_mod_layout, nullptr},
    {"amplitude_mod", amplitude_mod_kernel, amplitude_mod_layout, nullptr},
    {"mzm", mzm_kernel, mzm_layout, nullptr},
    {"terminated_mod", terminated_mod_kernel, terminated_mod_layout, nullptr},
    // Reads port 0 and writes ports 0 and 1 of every sample, on every path.
    {"photodiode", photodiode_kernel, photodiode_layout, photodiode_block, 1, 2},
    {"avalanche_photodiode", avalanche_photodiode_kernel, avalanche_photodiode_layout, nullptr},
    {"filter", filter_kernel, filter_layout, filter_block},
    {"analytic_waveguide", analytic_waveguide_kernel, analytic_waveguide_layout, nullptr},
    {"polarization_mode_dispersion", polarization_mode_dispersion_kernel, polarization_mode_dispersion_layout, nullptr},
    {"ring", ring_kernel, ring_layout, nullptr},
    {"semiconductor_amplifier", semiconductor_amplifier_kernel, semiconductor_amplifier_layout, nullptr},
    {"electro_absorption_mod", electro_absorption_mod_kernel, electro_absorption_mod_layout, nullptr},
    {"optical_pulse", optical_pulse_kernel, optical_pulse_layout, nullptr},
    {"waveform", waveform_kernel, waveform_layout, nullptr},
    {"dm_laser", dm_laser_kernel, dm_laser_layout, nullptr},
};

constexpr uint64_t golden_gamma = 0x9E3779B97F4A7C15ull;

// The output is computed directly from its position in the sequence, with no running state, so a
// seed and number give the same value in any call order. The unsigned arithmetic wraps modulo 2^64
// by design.
uint64_t splitmix_output(uint64_t seed, uint64_t number) {
    uint64_t z = seed + number * golden_gamma;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

const StepKernel* step_kernels() { return kernel_table; }

const StepKernel* find_step_kernel(std::string_view name) {
    for (const StepKernel& kernel : kernel_table)
        if (name == kernel.name) return &kernel;
    return nullptr;
}

const StepKernel* step_kernel_of_entry(const void* entry) {
    for (const StepKernel& kernel : kernel_table)
        if (reinterpret_cast<const void*>(kernel.entry) == entry) return &kernel;
    return nullptr;
}

// True promises that the entry never returns a failure code; a null or unknown entry gets false.
// The filter's answer depends on slot 0 and holds only while that slot keeps its kind.
bool step_kernel_cannot_fail(NativeStepFunction entry, const double* state) {
    if (!entry || !step_kernel_of_entry(reinterpret_cast<const void*>(entry))) return false;
    if (entry == expression_kernel || entry == dm_laser_kernel) return false;
    if (entry == filter_kernel) {
        // Kinds 0 and 1 compute in place; any other kind steps a time-domain model, which can fail.
        if (!state) return false;
        const int64_t kind = slot_integer(state[0]);
        return kind == 0 || kind == 1;
    }
    // Every other table entry lands here, so a new kernel that can fail needs its own exclusion
    // above.
    return true;
}

// Copies the raw bit pattern, not the numeric value: a 64-bit integer above 2^53 would lose low
// bits if converted to double. Such slots must not be read with slot_integer.
uint64_t slot_bits(const double* slot) {
    uint64_t bits;
    std::memcpy(&bits, slot, sizeof bits);
    return bits;
}

void set_slot_bits(double* slot, uint64_t bits) { std::memcpy(slot, &bits, sizeof bits); }

double gaussian_deviate(uint64_t seed, uint64_t counter) {
    // The top 53 bits scale to [0, 1), so 1 - u1 below lies in (0, 1] and the logarithm stays
    // finite.
    const double u1 = double(splitmix_output(seed, counter + 1) >> 11) * 0x1.0p-53;
    const double u2 = double(splitmix_output(seed, counter + 2) >> 11) * 0x1.0p-53;
    return std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(step_kernel_two_pi * u2);
}

// slots[0] holds the seed and slots[1] the counter, both as raw bits. Each deviate uses two
// outputs, hence the step of 2: counter 0 uses numbers 1 and 2, counter 2 uses 3 and 4.
double gaussian_sample(double* slots) {
    const uint64_t seed = slot_bits(slots), counter = slot_bits(slots + 1);
    set_slot_bits(slots + 1, counter + 2);
    return gaussian_deviate(seed, counter);
}

// Separate statements fix the draw order, real part first; the counter advances by 4 even when the
// amplitude is 0.
void draw_complex_noise(double amplitude, double* generator, StepComplex& target) {
    const double re = amplitude * gaussian_sample(generator);
    const double im = amplitude * gaussian_sample(generator);
    target = {re, im};
}

// Returns i such that i and i + 1 are both valid, which needs n of at least 2 and an ascending
// grid. For {0, 1, 2}, x = 1 gives 1, x = 2 is held at 1 and x = -5 gives 0, so outside points use
// the end intervals.
size_t interval_search(const double* grid, size_t n, double x) {
    const size_t position = size_t(std::upper_bound(grid, grid + n, x) - grid);
    return position == 0 ? 0 : std::min(position - 1, n - 2);
}

StepComplex table_lookup(const double* table, double x) {
    const int64_t n = slot_integer(table[0]);
    const int64_t mode = slot_integer(table[1]);
    const double* grid = table + 2;
    const double* a = grid + n;
    const double* b = a + n;
    if (n == 1) return {a[0], b[0]};
    // Mode bit 0 extrapolates and bit 1 selects the polynomial; an unreadable mode sets neither.
    const bool extrapolate = mode != invalid_slot_value && (mode & 1);
    const bool polynomial = mode != invalid_slot_value && (mode & 2);
    const size_t count = size_t(n);
    if (!extrapolate) x = std::min(std::max(x, grid[0]), grid[count - 1]);
    if (polynomial) {
        const double t = (x - grid[0]) / (grid[count - 1] - grid[0]);
        double re = 0.0, im = 0.0;
        // Horner's scheme with the lowest power first: a = {1, 2, 3} at t = 0.5 runs 3, 3.5, 2.75.
        for (size_t i = count; i-- > 0;) {
            re = re * t + a[i];
            im = im * t + b[i];
        }
        return {re, im};
    }
    const size_t i = interval_search(grid, count, x);
    const double w = (x - grid[i]) / (grid[i + 1] - grid[i]);
    return {a[i] + (a[i + 1] - a[i]) * w, b[i] + (b[i + 1] - b[i]) * w};
}

// The n ordinates follow the n abscissas directly. With x = {0, 2} and y = {10, 20}, at = 3 gives
// 25 extrapolated and 20 clamped.
double curve_lookup(const double* x, size_t n, double at, bool extrapolate) {
    const double* y = x + n;
    if (n == 1) return y[0];
    if (!extrapolate) at = std::min(std::max(at, x[0]), x[n - 1]);
    const size_t i = interval_search(x, n, at);
    return y[i] + (y[i + 1] - y[i]) * (at - x[i]) / (x[i + 1] - x[i]);
}

// Any mode other than 7 or 15 uses the 31-bit register. In mode 7, state 0x40 yields bit 1 and
// state 1. An all-zero register stays zero and yields only zeros.
int prbs_step(uint64_t& state, int64_t mode) {
    int width = 31, tap = 28;
    if (mode == 7) {
        width = 7;
        tap = 6;
    } else if (mode == 15) {
        width = 15;
        tap = 14;
    }
    const uint64_t mask = (uint64_t(1) << width) - 1;
    const uint64_t bit = ((state >> (width - 1)) ^ (state >> (tap - 1))) & 1;
    state = ((state << 1) | bit) & mask;
    return int(bit);
}

int prbs_slot_bit(double* s, size_t mode_slot, size_t register_slot) {
    const int64_t mode = slot_integer(s[mode_slot]);
    if (mode == 0) return 1;
    uint64_t state = uint64_t(slot_integer(s[register_slot]));
    const int bit = prbs_step(state, mode);
    // Stored as a plain number, unlike the generator's slots; at most 31 bits fit a double
    // exactly.
    s[register_slot] = double(state);
    return bit;
}

double waveform_shape(const double* s, double x) {
    const int64_t kind = slot_integer(s[5]);
    if (kind == 0) return std::sin(step_kernel_two_pi * x);
    if (kind == 1) {
        const double duty = s[6];
        // The half-duty shift puts x = 0 at mid-rise: duty 0.5 gives xp = 0.25 and a value of 0.
        double xp = x + duty / 2;
        xp -= std::floor(xp);
        if (duty == 0) return 1 - 2 * xp;
        if (duty == 1) return 2 * xp - 1;
        if (xp < duty) return 2 * xp / duty - 1;
        return 1 - 2 * (xp - duty) / (1 - duty);
    }
    if (kind == 2 || kind == 3) {
        const bool raised = kind == 3;
        if (x < s[7]) {
            // Without a rise time the pulse is already at full level, and the division by s[7] is
            // avoided.
            if (s[7] <= 0) return 1;
            return raised ? 0.5 - 0.5 * std::cos(step_kernel_pi * x / s[7]) : x / s[7];
        }
        if (x < s[9]) return 1;
        if (x < s[10] && s[8] > 0)
            return raised ? 0.5 + 0.5 * std::cos(step_kernel_pi * (x - s[9]) / s[8]) : 1 - (x - s[9]) / s[8];
        return 0;
    }
    // Any remaining kind peaks at 1 at s[10] / 2; fabs keeps pow defined for fractional exponents.
    return std::exp(-std::pow(std::fabs((x - s[10] / 2) * s[11]), 2 * s[12]));
}

}  // namespace velt
