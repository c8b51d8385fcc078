/*
 * Tests the numeric routines behind the step kernels, then the table that lists the kernels, then
 * the kernels themselves on random parameters. Parameters, seeds and counters live in flat arrays
 * of doubles called slots, so the tests fill slots by index and depend on each routine's slot
 * order. The last test lets a kernel's layout check size the arrays, runs the kernel on guarded
 * copies of exactly those sizes and looks for writes outside them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../random_cases.h"
#include "timedomain/step_kernels.h"

namespace test_step_kernels {

using namespace velt;

// The rows sit where common shortcuts fail. Adding 0.5 and truncating would turn
// 0.49999999999999994 into 1, because the sum rounds up to 1.0, and would disturb odd integers
// above 2^52, where doubles are 1 apart. Values up to 2^53 in magnitude are accepted; the next
// double, 2^53 + 2, is invalid like NaN and infinity.
TEST(StepKernelRoutines, SlotsRoundHalvesAwayFromZero) {
    const struct {
        double value;
        int64_t expected;
    } cases[] = {{2.5, 3},
                 {-2.5, -3},
                 {2.49, 2},
                 {-0.4, 0},
                 {7.0, 7},
                 {std::nan(""), invalid_slot_value},
                 {std::numeric_limits<double>::infinity(), invalid_slot_value},
                 {1e300, invalid_slot_value},
                 {0.49999999999999994, 0},
                 {-0.49999999999999994, 0},
                 {-0.5, -1},
                 {4503599627370495.5, 4503599627370496},
                 {-4503599627370497.0, -4503599627370497},
                 {9007199254740992.0, 9007199254740992},
                 {-9007199254740992.0, -9007199254740992},
                 {9007199254740994.0, invalid_slot_value}};
    for (const auto& row : cases) EXPECT_EQ(slot_integer(row.value), row.expected) << row.value;
}

TEST(StepKernelRoutines, GaussianGeneratorReplaysFromItsSlots) {
    double slots[2];
    // Read as a double this pattern is a NaN, which never equals itself, so the checks below
    // compare the slots through slot_bits.
    set_slot_bits(slots, 0xFFFFFFFFFFFFFFF0ull);  // a seed that no double conversion keeps
    set_slot_bits(slots + 1, 6);
    // The copy must be taken before the first draw, since a draw advances the counter in the
    // second slot by 2: two draws move it from 6 to 10. The seed slot stays as it was, so seed and
    // counter alone determine the sequence.
    double copy[2] = {slots[0], slots[1]};
    const double first = gaussian_sample(slots), second = gaussian_sample(slots);
    EXPECT_EQ(slot_bits(slots + 1), 10u);
    EXPECT_EQ(slot_bits(slots), 0xFFFFFFFFFFFFFFF0ull);
    EXPECT_EQ(gaussian_sample(copy), first);
    EXPECT_EQ(gaussian_sample(copy), second);
    EXPECT_NE(first, second);
}

// A register of 7 bits must pass through 127 different states and return to its start, and one of
// 15 bits through 32767. Over a period the output has one more 1 than 0, so 7 bits give 64 ones.
TEST(StepKernelRoutines, PatternRegistersHaveFullPeriods) {
    for (const int64_t mode : {int64_t(7), int64_t(15)}) {
        const uint64_t period = (uint64_t(1) << mode) - 1;
        uint64_t state = 1;
        std::set<uint64_t> seen;
        uint64_t ones = 0;
        for (uint64_t i = 0; i < period; ++i) {
            ones += uint64_t(prbs_step(state, mode));
            EXPECT_LE(state, period);
            seen.insert(state);
        }
        EXPECT_EQ(state, 1u) << mode;
        EXPECT_EQ(seen.size(), period) << mode;
        EXPECT_EQ(ones, (period + 1) / 2) << mode;
    }
    // A full period of 2^31 - 1 steps would take too long here, so this only checks that the state
    // stays within 31 bits and has moved on after 1000 steps.
    uint64_t state = 0x7FFFFFFFu, start = state;
    for (int i = 0; i < 1000; ++i) prbs_step(state, 31);
    EXPECT_LE(state, 0x7FFFFFFFu);
    EXPECT_NE(state, start);
}

TEST(StepKernelRoutines, TableLookups) {
    // [n, mode, x…, a…, b…]
    const std::vector<double> single = {1, 0, 5.0, 2.0, -1.0};
    // Knots 0, 1, 3 with real parts 0, 2, 6 and imaginary parts 1, 1, 0. At x = 2, halfway between
    // the last two knots, the result is 4 + 0.5i. Mode 0 holds the end values outside the knots,
    // while mode 1 continues the end segments: x = 5 gives 6 + 2 * 2 = 10 and 0 - 2 * 0.5 = -1.
    const std::vector<double> linear = {3, 0, 0.0, 1.0, 3.0, 0.0, 2.0, 6.0, 1.0, 1.0, 0.0};
    std::vector<double> extrapolating = linear;
    extrapolating[1] = 1;
    // In mode 2 the a and b values act as coefficients in rising powers of the position between
    // the first and last x. For x = 2 in the range 1 to 3 the position is 0.5, giving 2.75 + 0.5i;
    // x = 9 is held at position 1, giving 6 + 1i.
    std::vector<double> polynomial = {3, 2, 1.0, 2.0, 3.0, 1.0, 2.0, 3.0, 0.0, 1.0, 0.0};
    const struct {
        const std::vector<double>* table;
        double x;
        std::complex<double> expected;
    } cases[] = {
        {&single, -100, {2, -1}},     {&single, 100, {2, -1}},      {&linear, 0.5, {1, 1}},
        {&linear, 1.0, {2, 1}},       {&linear, 2.0, {4, 0.5}},     {&linear, -4, {0, 1}},
        {&linear, 9, {6, 0}},         {&extrapolating, -1, {-2, 1}}, {&extrapolating, 5, {10, -1}},
        {&polynomial, 2.0, {1 + 2 * 0.5 + 3 * 0.25, 0.5}},          {&polynomial, 9, {6, 1}},
    };
    for (const auto& row : cases) {
        const std::complex<double> value = table_lookup(row.table->data(), row.x);
        EXPECT_NEAR(value.real(), row.expected.real(), 1e-12) << row.x;
        EXPECT_NEAR(value.imag(), row.expected.imag(), 1e-12) << row.x;
    }
    // The result is the lower index of an interval, so it stays within 0 and n - 2 and index + 1
    // is still a valid knot. A knot belongs to the interval it starts, except the last one, which
    // stays in interval 2; NaN lands there too.
    const double grid[] = {0.0, 1.0, 2.0, 3.0};
    EXPECT_EQ(interval_search(grid, 4, -1.0), 0u);
    EXPECT_EQ(interval_search(grid, 4, 1.0), 1u);
    EXPECT_EQ(interval_search(grid, 4, 2.5), 2u);
    EXPECT_EQ(interval_search(grid, 4, 3.0), 2u);
    EXPECT_EQ(interval_search(grid, 4, std::nan("")), 2u);
}

TEST(StepKernelRoutines, WaveformShapes) {
    // The slots persist between calls, so each group of checks sets what its shape reads; slot 10
    // is 0.9 for kinds 2 and 3 and is overwritten before kind 4.
    std::vector<double> s(13, 0.0);
    const auto shape = [&s](double kind, double x) {
        s[5] = kind;
        return waveform_shape(s.data(), x);
    };
    EXPECT_NEAR(shape(0, 0.25), 1.0, 1e-15);
    s[6] = 0.5;  // symmetric triangle, in phase with the sine
    EXPECT_NEAR(shape(1, 0.0), 0.0, 1e-15);
    EXPECT_NEAR(shape(1, 0.25), 1.0, 1e-15);
    EXPECT_NEAR(shape(1, 0.75), -1.0, 1e-15);
    s[6] = 0;
    EXPECT_NEAR(shape(1, 0.25), 0.5, 1e-15);
    s[6] = 1;
    EXPECT_NEAR(shape(1, 0.25), 0.5, 1e-15);
    // The pulse rises from 0 to 0.2 and falls from 0.5 to 0.9, so 0.1 and 0.7 are the midpoints of
    // its edges. Kind 3 must also pass through one half there.
    s[7] = 0.2, s[8] = 0.4, s[9] = 0.5, s[10] = 0.9;
    EXPECT_NEAR(shape(2, 0.1), 0.5, 1e-15);
    EXPECT_NEAR(shape(2, 0.3), 1.0, 1e-15);
    EXPECT_NEAR(shape(2, 0.7), 0.5, 1e-15);
    EXPECT_EQ(shape(2, 0.95), 0.0);
    EXPECT_NEAR(shape(3, 0.1), 0.5, 1e-15);
    EXPECT_NEAR(shape(3, 0.7), 0.5, 1e-15);
    s[10] = 2, s[11] = 1, s[12] = 1;
    EXPECT_NEAR(shape(4, 1.0), 1.0, 1e-15);
    EXPECT_NEAR(shape(4, 2.0), std::exp(-1.0), 1e-15);
}

TEST(StepKernelTable, NamesInOrderAndEntriesFound) {
    // The array is sized by step_kernel_count, so a kernel added to the table without a name here
    // leaves a null entry that fails the comparison.
    const char* names[step_kernel_count] = {
        "differential", "integral", "expression", "cw_laser", "optical_noise", "optical_amplifier",
        "electrical_amplifier", "phase_mod", "amplitude_mod", "mzm", "terminated_mod", "photodiode",
        "avalanche_photodiode", "filter", "analytic_waveguide", "polarization_mode_dispersion", "ring",
        "semiconductor_amplifier", "electro_absorption_mod", "optical_pulse", "waveform", "dm_laser"};
    for (size_t i = 0; i < step_kernel_count; ++i) {
        EXPECT_STREQ(step_kernels()[i].name, names[i]);
        EXPECT_EQ(find_step_kernel(names[i]), &step_kernels()[i]);
        EXPECT_EQ(step_kernel_of_entry(reinterpret_cast<const void*>(step_kernels()[i].entry)), &step_kernels()[i]);
    }
    // Lookup is exact: case matters and trailing spaces are not trimmed.
    EXPECT_EQ(find_step_kernel("Ring"), nullptr);
    EXPECT_EQ(find_step_kernel("ring "), nullptr);
    EXPECT_EQ(step_kernel_of_entry(nullptr), nullptr);
}

namespace {

// A slot value: mostly small integers (counts, indices, modes), some reals, NaN and large values.
double drawn_slot(std::mt19937_64& rng) {
    switch (rng() % 10) {
        case 0:
            return std::nan("");
        case 1:
            return double(int64_t(rng() % 2001) - 1000);
        case 2:
        case 3:
            return std::uniform_real_distribution<double>(-2, 2)(rng);
        default:
            return double(int64_t(rng() % 7) - 1);
    }
}

// An array with guard values on both sides.
template <typename T>
struct Guarded {
    static constexpr size_t guard = 8;
    std::vector<T> values;
    // The payload starts out with the guard value too, and data() points past the front guard even
    // when n is 0.
    explicit Guarded(size_t n) : values(n + 2 * guard, T(-12345.5)) {}
    T* data() { return values.data() + guard; }
    // Detects writes that change a guard value; a stray read, or a write beyond the 8 guard
    // elements, goes unnoticed.
    bool intact() const {
        for (size_t i = 0; i < guard; ++i)
            if (!(values[i] == T(-12345.5)) || !(values[values.size() - 1 - i] == T(-12345.5))) return false;
        return true;
    }
};

// Grows random arrays until the kernel's layout check accepts them; false when it would need
// more than a few thousand values.
bool accepted_layout(const StepKernel& kernel, std::mt19937_64& rng, std::vector<double>& state, size_t& cstate,
                     size_t& keys) {
    // Each round repairs the one fault reported and asks again, because a new slot value can
    // change the sizes required. The meaning of check.value follows the fault: a required size for
    // the short arrays, an index for an invalid slot.
    for (int attempt = 0; attempt < 60; ++attempt) {
        const StepLayoutCheck check = kernel.layout({state.data(), state.size(), cstate, keys, nullptr});
        switch (check.fault) {
            case StepLayoutFault::none:
                return true;
            case StepLayoutFault::state_short:
                if (check.value > 4096) return false;
                while (state.size() < check.value) state.push_back(drawn_slot(rng));
                break;
            case StepLayoutFault::cstate_short:
                if (check.value > 4096) return false;
                cstate = check.value;
                break;
            case StepLayoutFault::keys_short:
                if (check.value > 64) return false;
                keys = check.value;
                break;
            case StepLayoutFault::invalid_slot:
                state[check.value] = double(rng() % 4);
                break;
            case StepLayoutFault::context_missing:
                state[0] = double(rng() % 2);  // a filter kind that needs no context
                break;
        }
    }
    return false;
}

}  // namespace

// Whatever the parameters, arrays that the layout check accepts are all a kernel touches.
TEST(StepKernelLayouts, AcceptedLayoutsKeepKernelsInsideTheirArrays) {
    std::mt19937_64 rng(velt_test::case_seed(6301));
    velt_test::RandomCases take(6301);
    for (size_t k = 0; k < step_kernel_count; ++k) {
        const StepKernel& kernel = step_kernels()[k];
        if (std::string(kernel.name) == "expression") continue;  // its layout comes from its context
        int stepped = 0;
        for (int trial = 0; trial < 300; ++trial) {
            std::vector<double> state(rng() % 48);
            for (double& value : state) value = drawn_slot(rng);
            size_t cstate_size = rng() % 24, keys = rng() % 8;
            // Called once per trial before the layout search, so a rejected layout still uses up
            // its turn.
            const bool taken = take.take();
            if (!accepted_layout(kernel, rng, state, cstate_size, keys) || !taken) continue;
            // The payloads have exactly the accepted sizes, so the first element past an array is
            // already a guard.
            Guarded<double> s(state.size());
            std::copy(state.begin(), state.end(), s.data());
            Guarded<StepComplex> c(cstate_size), in(keys), out(keys);
            for (size_t i = 0; i < cstate_size; ++i) c.data()[i] = {drawn_slot(rng), 0.5};
            for (size_t i = 0; i < keys; ++i) in.data()[i] = {drawn_slot(rng), drawn_slot(rng)};
            // Six steps keep the state from one to the next, with the first flag false at t = 1
            // and 4 and the second true only at t = 5. Empty state arrays are passed as null.
            for (int64_t t = 0; t < 6; ++t)
                kernel.entry(in.data(), out.data(), t, t % 3 != 1, t == 5, nullptr, state.empty() ? nullptr : s.data(),
                             cstate_size == 0 ? nullptr : c.data());
            ASSERT_TRUE(s.intact() && c.intact() && in.intact() && out.intact()) << kernel.name << " trial " << trial;
            ++stepped;
        }
        // A full run must step more than 50 of the 300 trials, or the guard check would say little
        // about that kernel; a sampled run skips trials and cannot promise this.
        if (!velt_test::sampling()) {
            EXPECT_GT(stepped, 50) << kernel.name;
        }
    }
}

}  // namespace test_step_kernels
