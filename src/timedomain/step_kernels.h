#pragma once
// The built-in native step kernels: compiled step entries for common circuit elements that a
// time stepper binds by name. Every kernel keeps its parameters and state in the float64 state
// and complex128 cstate arrays of its binding, allocates nothing and never uses the interpreter.
// Slots that hold counts, indices or modes are read rounded to the nearest integer (halves away
// from zero).
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "timedomain/native_step.h"

namespace velt {

using StepComplex = std::complex<double>;

inline constexpr double step_kernel_pi = 3.141592653589793;
inline constexpr double step_kernel_two_pi = 6.283185307179586;

// cos φ + j sin φ.
inline StepComplex unit_phasor(double phase) { return {std::cos(phase), std::sin(phase)}; }

// What a kernel's arrays must hold, judged from its count slots before it is stepped.
enum class StepLayoutFault { none, state_short, cstate_short, keys_short, invalid_slot, context_missing };

struct StepLayoutCheck {
    StepLayoutFault fault = StepLayoutFault::none;
    // The size the array or the key list needs, or the index of the invalid slot.
    size_t value = 0;
};

// The arrays and context of a binding as the layout check sees them. `context` is the kernel's
// context pointer ("expression": an Expression, "filter" of the pole-residue kind: a
// TimeDomainModel), null when none was given.
struct StepLayoutInput {
    const double* state = nullptr;
    size_t state_size = 0;
    size_t cstate_size = 0;
    size_t key_count = 0;
    const void* context = nullptr;
};

using StepLayoutFunction = StepLayoutCheck (*)(const StepLayoutInput& input);

// A kernel's block form: `count` samples at once, sample t's inputs at in + t * in_stride and its
// outputs at out + t * out_stride, each sample committed (update true) and shutdown on the last
// one. It computes exactly what `count` calls of the entry compute and writes the same outputs of
// every sample (the others are left as they are); it returns the entry's failure code, 0 when
// none failed.
// A failure stores the failing sample's position in `failed` (when given).
using StepBlockFunction = int64_t (*)(const StepComplex* in, StepComplex* out, size_t count, size_t in_stride,
                                      size_t out_stride, int64_t time_index, bool shutdown, void* context,
                                      double* state, StepComplex* cstate, size_t* failed);

struct StepKernel {
    const char* name;
    NativeStepFunction entry;
    StepLayoutFunction layout;
    // Null for a kernel stepped by its entry alone.
    StepBlockFunction block;
    // What the block form is known to touch whatever its state holds: the input ports it reads (bit
    // p for port p; 0 when not known: any port), and a count w of ports such that it writes ports 0
    // to w - 1 of every sample (0 when not known).
    uint64_t block_reads = 0;
    size_t block_writes = 0;
};

// The built-in table in its fixed order.
constexpr size_t step_kernel_count = 22;
const StepKernel* step_kernels();
// The kernel of that exact name, or null.
const StepKernel* find_step_kernel(std::string_view name);
// The kernel whose entry is `entry`, or null.
const StepKernel* step_kernel_of_entry(const void* entry);
// Whether `entry` is a built-in kernel that returns no failure code when bound to `state`: every
// kernel but "expression", "dm_laser" and the pole-residue "filter".
bool step_kernel_cannot_fail(NativeStepFunction entry, const double* state);

// ---- Routines the kernels share ----

// A count, index or mode slot rounded to the nearest integer, halves away from zero; a value
// that is not finite or lies beyond ±2^53 reads as `invalid_slot_value`.
constexpr int64_t invalid_slot_value = INT64_MIN;
// Inline, without a call to std::round, as every kernel reads its counts on every sample: below
// 2^52 the truncation and the remainder are exact, from there on every double is an integer.
inline int64_t slot_integer(double value) {
    const double magnitude = std::fabs(value);
    if (!(magnitude < 4503599627370496.0))
        return magnitude <= 9007199254740992.0 ? int64_t(value) : invalid_slot_value;
    const int64_t whole = int64_t(value);
    const double rest = value - double(whole);
    return whole + int64_t(rest >= 0.5) - int64_t(rest <= -0.5);
}

// Integration substeps per sample that "dm_laser" and "semiconductor_amplifier" may be bound with.
constexpr int64_t max_kernel_substeps = int64_t(1) << 20;

// One Box-Muller deviate from the SplitMix64 sequence of the seed in slots[0]; slots[1] counts the
// outputs used and advances by 2. Both slots hold raw 64-bit integers.
double gaussian_sample(double* slots);
// `amplitude` times two deviates of gaussian_sample, the real part drawn first, into `target`.
void draw_complex_noise(double amplitude, double* generator, StepComplex& target);
// The deviate that gaussian_sample draws when its slots hold `seed` and `counter`.
double gaussian_deviate(uint64_t seed, uint64_t counter);
// The raw 64-bit contents of a state slot, and the reverse.
uint64_t slot_bits(const double* slot);
void set_slot_bits(double* slot, uint64_t bits);

// The interval i (0 … n − 2, n ≥ 2) whose upper end is the first grid point greater than x.
size_t interval_search(const double* grid, size_t n, double x);
// A table [n, mode, x_0 … x_(n−1), a_0 …, b_0 …] at x: mode bit 0 extrapolates, bit 1 makes it a
// polynomial in the normalised argument. n = 1 gives its single pair. n must be at least 1.
StepComplex table_lookup(const double* table, double x);
// A single real curve (n grid points x, then n values y) at x, linear; clamped to the grid
// unless `extrapolate`. n = 1 gives its single value.
double curve_lookup(const double* x, size_t n, double at, bool extrapolate);

// Advances a pattern register: mode 7, 15 or any other value (31) is a PRBS of that register
// width; returns the new low bit.
int prbs_step(uint64_t& state, int64_t mode);
// The next bit of a pattern whose mode is in s[mode_slot]: all ones for mode 0, else the PRBS of
// that mode with its register held in s[register_slot].
int prbs_slot_bit(double* s, size_t mode_slot, size_t register_slot);

// The pulse shape of the "waveform" kernel (kind s[5], parameters s[6] … s[12]) at x periods.
double waveform_shape(const double* state, double x);

// The field step of "cw_laser": the emitted field of the next sample and the phase advance.
void laser_field_step(double* state, StepComplex* cstate);
// The integrated gain of "semiconductor_amplifier" after one sample at power P.
double soa_gain_step(const double* state, double gain, double power);
// The noise step of "photodiode": a new (possibly coloured) noise sample in s[21].
void photodiode_noise_step(double* state);

// ---- The kernels (native step entries) ----

#define VELT_STEP_KERNEL(name)                                                                                        \
    int64_t name(const StepComplex* in, StepComplex* out, int64_t time_index, bool update, bool shutdown,           \
                 void* context, double* s, StepComplex* c)
VELT_STEP_KERNEL(differential_kernel);
VELT_STEP_KERNEL(integral_kernel);
VELT_STEP_KERNEL(expression_kernel);
VELT_STEP_KERNEL(cw_laser_kernel);
VELT_STEP_KERNEL(optical_noise_kernel);
VELT_STEP_KERNEL(optical_amplifier_kernel);
VELT_STEP_KERNEL(electrical_amplifier_kernel);
VELT_STEP_KERNEL(phase_mod_kernel);
VELT_STEP_KERNEL(amplitude_mod_kernel);
VELT_STEP_KERNEL(mzm_kernel);
VELT_STEP_KERNEL(terminated_mod_kernel);
VELT_STEP_KERNEL(photodiode_kernel);
VELT_STEP_KERNEL(avalanche_photodiode_kernel);
VELT_STEP_KERNEL(filter_kernel);
VELT_STEP_KERNEL(analytic_waveguide_kernel);
VELT_STEP_KERNEL(polarization_mode_dispersion_kernel);
VELT_STEP_KERNEL(ring_kernel);
VELT_STEP_KERNEL(semiconductor_amplifier_kernel);
VELT_STEP_KERNEL(electro_absorption_mod_kernel);
VELT_STEP_KERNEL(optical_pulse_kernel);
VELT_STEP_KERNEL(waveform_kernel);
VELT_STEP_KERNEL(dm_laser_kernel);
#undef VELT_STEP_KERNEL

int64_t filter_block(const StepComplex* in, StepComplex* out, size_t count, size_t in_stride, size_t out_stride,
                     int64_t time_index, bool shutdown, void* context, double* s, StepComplex* c, size_t* failed);
int64_t photodiode_block(const StepComplex* in, StepComplex* out, size_t count, size_t in_stride, size_t out_stride,
                         int64_t time_index, bool shutdown, void* context, double* s, StepComplex* c,
                         size_t* failed);

}  // namespace velt
