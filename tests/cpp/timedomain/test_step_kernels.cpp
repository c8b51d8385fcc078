#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "timedomain/step_kernels.h"

namespace test_step_kernels {

using namespace velt;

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
                 {1e300, invalid_slot_value}};
    for (const auto& row : cases) EXPECT_EQ(slot_integer(row.value), row.expected) << row.value;
}

TEST(StepKernelRoutines, GaussianGeneratorReplaysFromItsSlots) {
    double slots[2];
    set_slot_bits(slots, 0xFFFFFFFFFFFFFFF0ull);  // a seed that no double conversion keeps
    set_slot_bits(slots + 1, 6);
    double copy[2] = {slots[0], slots[1]};
    const double first = gaussian_sample(slots), second = gaussian_sample(slots);
    EXPECT_EQ(slot_bits(slots + 1), 10u);
    EXPECT_EQ(slot_bits(slots), 0xFFFFFFFFFFFFFFF0ull);
    EXPECT_EQ(gaussian_sample(copy), first);
    EXPECT_EQ(gaussian_sample(copy), second);
    EXPECT_NE(first, second);
}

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
    uint64_t state = 0x7FFFFFFFu, start = state;
    for (int i = 0; i < 1000; ++i) prbs_step(state, 31);
    EXPECT_LE(state, 0x7FFFFFFFu);
    EXPECT_NE(state, start);
}

TEST(StepKernelRoutines, TableLookups) {
    // [n, mode, x…, a…, b…]
    const std::vector<double> single = {1, 0, 5.0, 2.0, -1.0};
    const std::vector<double> linear = {3, 0, 0.0, 1.0, 3.0, 0.0, 2.0, 6.0, 1.0, 1.0, 0.0};
    std::vector<double> extrapolating = linear;
    extrapolating[1] = 1;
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
    const double grid[] = {0.0, 1.0, 2.0, 3.0};
    EXPECT_EQ(interval_search(grid, 4, -1.0), 0u);
    EXPECT_EQ(interval_search(grid, 4, 1.0), 1u);
    EXPECT_EQ(interval_search(grid, 4, 2.5), 2u);
    EXPECT_EQ(interval_search(grid, 4, 3.0), 2u);
    EXPECT_EQ(interval_search(grid, 4, std::nan("")), 2u);
}

TEST(StepKernelRoutines, WaveformShapes) {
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
    EXPECT_EQ(find_step_kernel("Ring"), nullptr);
    EXPECT_EQ(find_step_kernel("ring "), nullptr);
    EXPECT_EQ(step_kernel_of_entry(nullptr), nullptr);
}

}  // namespace test_step_kernels
