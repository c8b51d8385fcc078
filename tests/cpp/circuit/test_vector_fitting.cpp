/*
 * Fits rational functions to sampled responses and checks poles, residues and errors. Reference
 * models are sampled at chosen frequencies, start poles are given or placed, and the fit either
 * relocates them or, with relocation switched off, solves just for the residues. Eight template
 * instances run through one table, after which single cases pin down limits, refused input and
 * start-pole placement. Fitted poles are in scaled units, so a comparison with a model first
 * multiplies by 2π over the returned frequency scaling. The last tests go through the S-matrix
 * entry, which adds messages and delays.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "base/error_handler.h"
#include "circuit/pole_residue_matrix.h"
#include "circuit/vector_fitting.h"

namespace test_vector_fitting {

using namespace velt;
using Complex = std::complex<double>;

namespace {

constexpr double two_pi = 6.283185307179586;

// Neighbouring points have a constant ratio: the exponent k / (count - 1) runs from 0 to 1, so 1e8
// to 1e10 in three points gives 1e8, 1e9, 1e10. At least two points are needed, since a count of 1
// divides zero by zero.
std::vector<double> log_frequencies(double lo, double hi, size_t count) {
    std::vector<double> f(count);
    for (size_t k = 0; k < count; ++k)
        f[k] = lo * std::pow(hi / lo, static_cast<double>(k) / static_cast<double>(count - 1));
    return f;
}

// A rational response in the units s = −j·2π·f: one column per residue set.
struct Rational {
    ComplexValues poles;
    std::vector<ComplexValues> residues;  // per column: one per pole, then the constant

    // Each column is the constant plus the sum of r[n] / (s - p[n]) at every frequency. Reading
    // r.back() as the constant means a residue list must be one longer than the poles, even when
    // the constant is 0.
    std::vector<ComplexValues> sample(const std::vector<double>& frequencies) const {
        std::vector<ComplexValues> columns;
        for (const ComplexValues& r : residues) {
            ComplexValues column;
            for (double f : frequencies) {
                // With this sign a pole that resonates at a positive frequency has a negative
                // imaginary part.
                const Complex s(0, -two_pi * f);
                Complex value = r.back();
                for (size_t n = 0; n < poles.size(); ++n) value += r[n] / (s - poles[n]);
                column.push_back(value);
            }
            columns.push_back(column);
        }
        return columns;
    }
};

// Twelve poles between 1 MHz and 1 GHz: five conjugate pairs and two real poles (closed under
// conjugation), or twelve unpaired complex poles; residues of the same form, three columns.
Rational twelve_poles(bool real, bool constant, bool unstable) {
    Rational model;
    const double resonances[] = {2e6, 7e6, 2.5e7, 9e7, 3e8};
    for (size_t i = 0; i < 5; ++i) {
        const double w = two_pi * resonances[i];
        const Complex p(-w * (0.03 + 0.04 * static_cast<double>(i)), -w);
        model.poles.push_back(p);
        // In the complex form the second member is damped by 0.1 w and sits at 1.3 w, so it is not
        // the conjugate of the first.
        model.poles.push_back(real ? std::conj(p) : Complex(-w * 0.1, w * 1.3));
    }
    model.poles.push_back({-two_pi * 4e6, real ? 0.0 : two_pi * 1e6});
    // The one pole that can lie in the right half-plane: the flag turns its real part from -2π ·
    // 6e8 to +2π · 6e8.
    model.poles.push_back({(unstable ? 1 : -1) * two_pi * 6e8, 0});
    for (size_t v = 0; v < 3; ++v) {
        ComplexValues r;
        for (size_t n = 0; n < model.poles.size(); ++n) {
            const Complex p = model.poles[n];
            // The factor cycles through 0.2, 0.5, 0.8 and 1.1, shifted by one per column, so the
            // columns share poles but not residues. Scaling by |p| keeps the terms comparable at
            // low frequency, where each is about r / p in size.
            const double scale = std::abs(p) * (0.2 + 0.3 * static_cast<double>((n + v) % 4));
            // Depends on the pole order above: the positive member follows its partner, so the
            // last residue stored is the one to conjugate. A real pole needs a real residue for
            // the response to stay conjugate-symmetric.
            if (real && p.imag() > 0) r.push_back(std::conj(r.back()));
            else if (real && p.imag() == 0) r.push_back(scale);
            else r.push_back(scale * Complex(0.5 - 0.1 * static_cast<double>(v), 0.3 + 0.05 * static_cast<double>(n)));
        }
        r.push_back(constant ? Complex(0.25 * static_cast<double>(v + 1), real ? 0.0 : -0.1) : Complex(0, 0));
        model.residues.push_back(r);
    }
    return model;
}

using Fit = VectorFitResult (*)(const std::vector<double>&, const std::vector<ComplexValues>&, const ComplexValues&,
                                uint64_t, uint64_t, double);

}  // namespace

// Outside the unnamed namespace, as the fixture below: both are bases of the classes the test
// macros define.
struct Variant {
    bool real, feedthrough, stable;
    Fit fit;
};

namespace {

// The index is 4 · real + 2 · feedthrough + stable; later tests pick entries 1, 6 and 7 by number,
// so the order must stay.
const Variant variants[] = {
    {false, false, false, vector_fit_iterate<false, false, false>},
    {false, false, true, vector_fit_iterate<false, false, true>},
    {false, true, false, vector_fit_iterate<false, true, false>},
    {false, true, true, vector_fit_iterate<false, true, true>},
    {true, false, false, vector_fit_iterate<true, false, false>},
    {true, false, true, vector_fit_iterate<true, false, true>},
    {true, true, false, vector_fit_iterate<true, true, false>},
    {true, true, true, vector_fit_iterate<true, true, true>},
};

ComplexValues sorted(ComplexValues poles) {
    std::sort(poles.begin(), poles.end(), [](Complex a, Complex b) {
        return a.imag() < b.imag() || (a.imag() == b.imag() && a.real() < b.real());
    });
    return poles;
}

// Fills a vector sized beforehand, with damping 1e-3. The real form uses logarithmic spacing in
// conjugate pairs, plus one real pole if the count is odd; the complex form uses linear spacing
// without partners. Twelve poles thus become six pairs or twelve single poles.
ComplexValues initial_poles_for(const Variant& variant, const std::vector<double>& frequencies, size_t count) {
    ComplexValues poles(count);
    place_initial_poles(variant.real, frequencies, variant.real, variant.real ? count % 2 : 0, poles, 1e-3);
    return poles;
}

}  // namespace

class VectorFitVariants : public ::testing::TestWithParam<Variant> {};

// Data made from twelve known poles is fitted back to round-off, and the poles are found again
// (in their own order: the relocation returns the eigenvalues as the solver orders them).
TEST_P(VectorFitVariants, RecoversKnownPoles) {
    const Variant variant = GetParam();
    const Rational model = twelve_poles(variant.real, variant.feedthrough, false);
    const std::vector<double> f = log_frequencies(1e6, 1e9, 200);
    const VectorFitResult fit = variant.fit(f, model.sample(f), initial_poles_for(variant, f, 12), 100, 5, 0.0);
    ASSERT_LT(fit.rms_error, 1e-10);
    // A refused fit returns -1, which would pass the bound above; -1 + 1 is not greater than 0, so
    // it stops here.
    ASSERT_LT(0.0, fit.rms_error + 1);  // not NaN
    EXPECT_DOUBLE_EQ(fit.frequency_scaling, 1e-6);
    ComplexValues found;
    // Undoes the scaling of the poles by h / 2π: an imaginary part of -2π · 2e6 is held as -2 when
    // h is 1e-6.
    for (Complex p : fit.poles) found.push_back(p * (two_pi / fit.frequency_scaling));
    const ComplexValues expected = sorted(model.poles);
    found = sorted(found);
    ASSERT_EQ(found.size(), expected.size());
    for (size_t n = 0; n < found.size(); ++n) EXPECT_LT(std::abs(found[n] - expected[n]), 1e-6 * std::abs(expected[n]));
    ASSERT_EQ(fit.residues.size(), 3u);
    for (size_t v = 0; v < 3; ++v) {
        ASSERT_EQ(fit.residues[v].size(), 13u);
        EXPECT_NEAR(fit.residues[v].back().real(), model.residues[v].back().real(), 1e-8);
        EXPECT_NEAR(fit.residues[v].back().imag(), model.residues[v].back().imag(), 1e-8);
        if (variant.real) {
            for (size_t n = 0; n < 12; ++n)
                if (fit.poles[n].imag() > 0) {
                    // Exact equality: partners must agree to the last bit, not just to round-off.
                    // The member with the positive imaginary part leads and its partner is at n +
                    // 1.
                    EXPECT_EQ(fit.poles[n + 1], std::conj(fit.poles[n]));
                    EXPECT_EQ(fit.residues[v][n + 1], std::conj(fit.residues[v][n]));
                } else if (fit.poles[n].imag() == 0) {
                    EXPECT_EQ(fit.residues[v][n].imag(), 0.0);
                }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllForms, VectorFitVariants, ::testing::ValuesIn(variants),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                             return std::string(info.param.real ? "Real" : "Complex") +
                                    (info.param.feedthrough ? "Constant" : "NoConstant") +
                                    (info.param.stable ? "Stable" : "Free");
                         });

// The stable forms reflect every relocated pole into the left half-plane; the others keep a pole
// of the data on the right and still fit it.
TEST(VectorFit, UnstablePoleOnlyKeptByTheFreeForms) {
    const Rational model = twelve_poles(true, true, true);
    const std::vector<double> f = log_frequencies(1e6, 1e9, 200);
    const Variant free_form = variants[6], stable_form = variants[7];
    const auto columns = model.sample(f);
    const VectorFitResult kept = free_form.fit(f, columns, initial_poles_for(free_form, f, 12), 100, 5, 0.0);
    EXPECT_LT(kept.rms_error, 1e-10);
    EXPECT_EQ(std::count_if(kept.poles.begin(), kept.poles.end(), [](Complex p) { return p.real() > 0; }), 1);
    const VectorFitResult reflected = stable_form.fit(f, columns, initial_poles_for(stable_form, f, 12), 100, 5, 0.0);
    // The data holds a pole at +2π · 6e8, inside the fitted band. With the right half-plane barred
    // it cannot be matched to round-off, so a larger error is expected.
    EXPECT_GT(reflected.rms_error, 1e-6);
    for (Complex p : reflected.poles) EXPECT_LE(p.real(), -1e-10);
}

// Without a relocation the initial poles come back scaled by h/2π, with real parts at most
// −1e-10 when they were nearer to the axis (but not reflected), and residues fitted to them.
TEST(VectorFit, NoRelocationReturnsTheScaledInitialPoles) {
    const std::vector<double> f = {1e9, 2e9, 3e9, 4e9, 5e9, 6e9};
    const std::vector<ComplexValues> H = {{1, 2, 3, 4, 5, 6}};
    // Multiplied by 1e-9 / 2π these become -1, 2j and 0.1 - 3j. The second lies on the axis and is
    // moved to real part -1e-10; the third stays on the right even in the stable form, because
    // reflection belongs to relocation.
    const ComplexValues initial = {{-two_pi * 1e9, 0}, {0, two_pi * 2e9}, {two_pi * 1e8, -two_pi * 3e9}};
    struct Case {
        uint64_t iterations, stale;
        double tolerance;
    };
    // Three independent ways to prevent a relocation: no iterations, a stale limit of 0, or a
    // negative tolerance. Each has to pass the same checks.
    for (const Case c : {Case{0, 3, 0.0}, Case{10, 0, 0.0}, Case{10, 3, -1.0}}) {
        const VectorFitResult fit = vector_fit_iterate<false, false, true>(f, H, initial, c.iterations, c.stale, c.tolerance);
        EXPECT_DOUBLE_EQ(fit.frequency_scaling, 1e-9);
        ASSERT_EQ(fit.poles.size(), 3u);
        EXPECT_NEAR(fit.poles[0].real(), -1, 1e-15);
        EXPECT_EQ(fit.poles[0].imag(), 0);
        EXPECT_EQ(fit.poles[1].real(), -1e-10);
        EXPECT_NEAR(fit.poles[1].imag(), 2, 1e-15);
        EXPECT_NEAR(fit.poles[2].real(), 0.1, 1e-15);
        EXPECT_NEAR(fit.poles[2].imag(), -3, 1e-15);
        ASSERT_EQ(fit.residues.size(), 1u);
        EXPECT_EQ(fit.residues[0].size(), 4u);
        EXPECT_EQ(fit.residues[0][3], Complex(0, 0));
        EXPECT_GT(fit.rms_error, 0);
    }
}

// A conjugate pair listed trailing member first comes back leading member first, with
// conjugate residues.
TEST(VectorFit, RealFormOrdersPairsLeadingFirst) {
    const std::vector<double> f = log_frequencies(1e8, 1e10, 20);
    const Rational model{{{-1e9, -2e10}, {-1e9, 2e10}}, {{{3e9, 1e9}, {3e9, -1e9}, {0.5, 0}}}};
    // The start poles are exact and no iteration is allowed, so only the residues are solved for.
    const VectorFitResult fit =
        vector_fit_iterate<true, true, true>(f, model.sample(f), {{-1e9, -2e10}, {-1e9, 2e10}}, 0, 3, 0.0);
    ASSERT_EQ(fit.poles.size(), 2u);
    EXPECT_GT(fit.poles[0].imag(), 0);
    EXPECT_EQ(fit.poles[1], std::conj(fit.poles[0]));
    ASSERT_EQ(fit.residues[0].size(), 3u);
    EXPECT_EQ(fit.residues[0][1], std::conj(fit.residues[0][0]));
    // Residues carry the factor h / 2π like the poles, so it is divided out; the constant is not
    // scaled. The leading pole is now the positive one, whose residue in the model is 3e9 - 1e9j,
    // hence the minus sign below.
    EXPECT_NEAR(fit.residues[0][0].real() / fit.frequency_scaling * two_pi, 3e9, 10);
    EXPECT_NEAR(fit.residues[0][0].imag() / fit.frequency_scaling * two_pi, -1e9, 10);
    EXPECT_NEAR(fit.residues[0][2].real(), 0.5, 1e-12);
    EXPECT_LT(fit.rms_error, 1e-12);
}

// Without poles the model is 0 or, with a constant term, the mean of each column (of its real
// parts in the real form, where the imaginary parts still count in the error).
TEST(VectorFit, NoPoles) {
    const std::vector<double> f = {0, 1, 2};
    // Squared moduli are 2, 5 and 10 in the first column and 0, 0 and 9 in the second; a zero
    // model leaves them whole. The error is the root of their mean over all six values, not per
    // column.
    const std::vector<ComplexValues> H = {{{1, 1}, {2, 1}, {3, 1}}, {{0, 0}, {0, 0}, {3, 0}}};
    VectorFitResult fit = vector_fit_iterate<false, false, true>(f, H, {}, 10, 3, 0.0);
    EXPECT_TRUE(fit.poles.empty());
    EXPECT_EQ(fit.residues, (std::vector<ComplexValues>{{0}, {0}}));
    EXPECT_DOUBLE_EQ(fit.rms_error, std::sqrt((2 + 5 + 10 + 9) / 6.0));

    // The means are 2 + j and 1, leaving squared errors 1, 0, 1 and 1, 1, 4: a sum of 8.
    fit = vector_fit_iterate<false, true, false>(f, H, {}, 10, 3, 0.0);
    ASSERT_EQ(fit.residues.size(), 2u);
    EXPECT_NEAR(std::abs(fit.residues[0][0] - Complex(2, 1)), 0, 1e-14);
    EXPECT_NEAR(std::abs(fit.residues[1][0] - Complex(1, 0)), 0, 1e-14);
    EXPECT_NEAR(fit.rms_error, std::sqrt((2 + 1 + 1 + 4) / 6.0), 1e-14);

    // With the real mean 2, the first column keeps its imaginary part of 1 at each point: 2 + 1 +
    // 2 = 5. The second still adds 6.
    fit = vector_fit_iterate<true, true, false>(f, H, {}, 10, 3, 0.0);
    EXPECT_NEAR(std::abs(fit.residues[0][0] - Complex(2, 0)), 0, 1e-14);
    EXPECT_NEAR(fit.rms_error, std::sqrt((5 + 6) / 6.0), 1e-14);
}

// The loop stops on the latest error: a tolerance above any error stops it after one relocation.
TEST(VectorFit, ToleranceEndsTheLoopAfterTheFirstRelocationWithinIt) {
    const Rational model = twelve_poles(false, false, false);
    const std::vector<double> f = log_frequencies(1e6, 1e9, 60);
    const auto columns = model.sample(f);
    const ComplexValues initial = initial_poles_for(variants[1], f, 12);
    const VectorFitResult once = vector_fit_iterate<false, false, true>(f, columns, initial, 1, 3, 0.0);
    const VectorFitResult tolerant = vector_fit_iterate<false, false, true>(f, columns, initial, 100, 3, 1e300);
    EXPECT_EQ(once.poles, tolerant.poles);
    EXPECT_EQ(once.rms_error, tolerant.rms_error);
    const VectorFitResult full = vector_fit_iterate<false, false, true>(f, columns, initial, 100, 3, 0.0);
    EXPECT_LT(full.rms_error, once.rms_error);
}

// All-zero data makes the weighting function's coefficients non-finite; the real form's
// eigenvalues then come unpaired. The fit keeps its pole count and ends with the best poles.
TEST(VectorFit, NonFiniteRelocationKeepsThePoleCount) {
    const std::vector<double> f = log_frequencies(1e9, 2e9, 20);
    const std::vector<ComplexValues> H(2, ComplexValues(20, 0.0));
    const ComplexValues initial = {{-1e7, 1e10}, {-1e7, -1e10}, {-2e7, 2e10}, {-2e7, -2e10}, {-1e10, 0}};
    for (size_t count : {4u, 5u}) {
        // The first four entries are two complete pairs and the fifth is real, so both prefixes
        // are valid input for the real form and cover an even and an odd count.
        const ComplexValues poles(initial.begin(), initial.begin() + count);
        const VectorFitResult fit = vector_fit_iterate<true, false, false>(f, H, poles, 10, 3, 0.0);
        EXPECT_EQ(fit.poles.size(), count);
        ASSERT_EQ(fit.residues.size(), 2u);
        EXPECT_EQ(fit.residues[0].size(), count + 1);
        EXPECT_EQ(fit.rms_error, 0);
    }
}

TEST(VectorFit, RefusedInputs) {
    const std::vector<double> f = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const std::vector<ComplexValues> H(2, ComplexValues(10, 1.0));
    const auto poles = [](size_t n) {
        ComplexValues p;
        for (size_t i = 0; i < n; ++i) p.push_back({-1.0 - static_cast<double>(i), 0});
        return p;
    };
    // 10 frequencies: 5 poles without constant term, 4 with, 8 in the real form.
    EXPECT_GE((vector_fit_iterate<false, false, true>(f, H, poles(5), 0, 3, 0.0).rms_error), 0);
    EXPECT_EQ((vector_fit_iterate<false, false, true>(f, H, poles(6), 0, 3, 0.0).rms_error), -1);
    EXPECT_GE((vector_fit_iterate<false, true, true>(f, H, poles(4), 0, 3, 0.0).rms_error), 0);
    EXPECT_EQ((vector_fit_iterate<false, true, true>(f, H, poles(5), 0, 3, 0.0).rms_error), -1);
    EXPECT_GE((vector_fit_iterate<true, true, true>(f, H, poles(8), 0, 3, 0.0).rms_error), 0);
    EXPECT_EQ((vector_fit_iterate<true, false, true>(f, H, poles(9), 0, 3, 0.0).rms_error), -1);
    EXPECT_EQ((vector_fit_iterate<true, false, true>({1}, {{1.0}}, {}, 0, 3, 0.0).rms_error), -1);
    // A short column, no columns at all, a real form given an unpaired complex pole.
    EXPECT_EQ((vector_fit_iterate<false, false, true>(f, {ComplexValues(10), ComplexValues(9)}, {}, 0, 3, 0.0).rms_error), -1);
    EXPECT_EQ((vector_fit_iterate<false, true, true>(f, {}, {}, 0, 3, 0.0).rms_error), -1);
    EXPECT_EQ((vector_fit_iterate<true, true, true>(f, H, {{-1, 2}, {-1, 2}}, 0, 3, 0.0).rms_error), -1);
    EXPECT_GE((vector_fit_iterate<true, true, true>(f, H, {{-1, 2}, {-1, -2}}, 0, 3, 0.0).rms_error), 0);
}

// In the complex form the listed limits are F / 2 without a constant and (F - 1) / 2 with one,
// rounded down: 10 frequencies give 5 and 4, 3 give 1 and 1. The real form allows 8 for 10 either
// way.
TEST(VectorFit, PoleLimits) {
    struct Case {
        bool real, feedthrough;
        size_t frequencies, limit;
    };
    for (const Case c : {Case{false, false, 10, 5}, Case{false, true, 10, 4}, Case{true, false, 10, 8},
                         Case{true, true, 10, 8}, Case{false, false, 3, 1}, Case{false, true, 3, 1},
                         Case{false, false, 1, 0}, Case{true, true, 0, 0}})
        EXPECT_EQ(max_fit_poles(c.real, c.feedthrough, c.frequencies), c.limit) << c.frequencies;
}

TEST(VectorFit, ConjugationClosure) {
    EXPECT_TRUE(closed_under_conjugation({}));
    EXPECT_TRUE(closed_under_conjugation({{-1, 0}, {-1, -2}, {-3, 0}, {-1, 2}}));
    // Copies are counted: two of a pole need two of its conjugate, so the next list fails because
    // one conjugate has a different real part.
    EXPECT_TRUE(closed_under_conjugation({{-1, 2}, {-1, 2}, {-1, -2}, {-1, -2}}));
    EXPECT_FALSE(closed_under_conjugation({{-1, 2}, {-1, 2}, {-1, -2}, {-2, -2}}));
    EXPECT_FALSE(closed_under_conjugation({{-1, 2}}));
    // NaN is unequal to itself, so no match can be found.
    EXPECT_FALSE(closed_under_conjugation({{-1, NAN}, {-1, NAN}}));
}

namespace {

void expect_poles_near(const ComplexValues& found, const ComplexValues& expected) {
    ASSERT_EQ(found.size(), expected.size());
    for (size_t i = 0; i < found.size(); ++i) {
        // Both parts are measured against the modulus, which gives a usable tolerance where one
        // part is 0 or tiny beside the other.
        EXPECT_NEAR(found[i].real(), expected[i].real(), 1e-4 * std::abs(expected[i])) << i;
        EXPECT_NEAR(found[i].imag(), expected[i].imag(), 1e-4 * std::abs(expected[i])) << i;
    }
}

}  // namespace

TEST(InitialPoles, LinearBandWithoutPartners) {
    ComplexValues poles(3);
    // Three poles at 1, 2 and 3 GHz, although the band is given highest first. The imaginary part
    // is -2π · f and the real part 1e-3 of that, so 1 GHz gives -6.2832e6 and -6.2832e9.
    place_initial_poles(false, {3e9, 1e9}, false, 0, poles, 1e-3);
    expect_poles_near(poles, {{-6.2832e6, -6.2832e9}, {-1.2566e7, -1.2566e10}, {-1.8850e7, -1.8850e10}});
    poles.assign(1, 0);
    place_initial_poles(false, {1e9, 3e9}, false, 0, poles, 1e-3);
    expect_poles_near(poles, {{-1.2566e7, 1.2566e10}});
}

TEST(InitialPoles, LogarithmicPairsAndRealPole) {
    ComplexValues poles(5);
    // Zero cannot start a logarithmic band, so the lower end here becomes 1e8, a hundredth of the
    // highest frequency: the pairs are at 2π · 1e8 and 2π · 1e10. The real pole is at the middle,
    // (1e8 + 1e10) / 2 = 5.05e9, times -2π.
    place_initial_poles(true, {0, 1e9, 1e10}, true, 1, poles, 1e-3);
    expect_poles_near(poles, {{-6.2832e5, -6.2832e8}, {-6.2832e5, 6.2832e8}, {-6.2832e7, -6.2832e10},
                              {-6.2832e7, 6.2832e10}, {-3.1730e10, 0}});
    EXPECT_EQ(poles[4].imag(), 0);
    EXPECT_EQ(poles[0], std::conj(poles[1]));
    // One pair sits at the band centre, positive imaginary part first.
    poles.assign(2, 0);
    // The centre is the arithmetic one, 2 GHz, even with logarithmic spacing.
    place_initial_poles(true, {1e9, 3e9}, true, 0, poles, 1e-3);
    expect_poles_near(poles, {{-1.2566e7, 1.2566e10}, {-1.2566e7, -1.2566e10}});
    // Several real poles spread over the band; an odd remainder leaves the last entry alone.
    poles.assign(4, Complex(7, 7));
    place_initial_poles(true, {1e9, 1e11}, true, 3, poles, 1e-3);
    expect_poles_near(poles, {{-6.2832e9, 0}, {-6.2832e10, 0}, {-6.2832e11, 0}, {7, 7}});
}

TEST(InitialPoles, SignedLinearBand) {
    ComplexValues poles(3);
    // Spread over -3, -1 and 1 GHz. The imaginary part is -2π · f and so changes sign with f,
    // while the real part uses |f| and stays negative.
    place_initial_poles(false, {-3e9, 1e9}, false, 0, poles, 1e-3);
    expect_poles_near(poles, {{-1.8850e7, 1.8850e10}, {-6.2832e6, 6.2832e9}, {-6.2832e6, -6.2832e9}});
    poles.assign(1, 0);
    place_initial_poles(false, {-3e9, 1e9}, false, 0, poles, 1e-3);
    expect_poles_near(poles, {{6.2832e6, -6.2832e9}});
    // Every frequency zero on a logarithmic band: poles at zero rather than not-a-number.
    poles.assign(2, 1);
    place_initial_poles(true, {0, 0}, true, 0, poles, 1e-3);
    for (Complex p : poles) EXPECT_TRUE(std::isfinite(p.real()) && std::isfinite(p.imag()));
}

// The entry: checks and messages, delays removed from the data and copied into the result.

namespace {

SMatrix rational_s_matrix(const std::vector<double>& frequencies, double delay = 0) {
    const Rational model{{{-1e9, -2e10}, {-1e9, 2e10}, {-5e9, 0}}, {{{3e9, 1e9}, {3e9, -1e9}, {2e9, 0}, {0, 0}},
                                                                   {{1e9, 0}, {1e9, 0}, {-1e9, 0}, {0, 0}}}};
    const auto columns = model.sample(frequencies);
    SMatrix s;
    s.frequencies = frequencies;
    s.elements[{"P0@0", "P1@0"}] = columns[0];
    s.elements[{"P1@0", "P0@0"}] = columns[1];
    // Multiplies by e^(j · 2π · f · delay), which turns the phase of one element and leaves its
    // modulus; delay 0 gives a factor of 1.
    for (size_t k = 0; k < frequencies.size(); ++k)
        s.elements[{"P0@0", "P1@0"}][k] *= std::polar(1.0, two_pi * frequencies[k] * delay);
    return s;
}

}  // namespace

TEST(VectorFitEntry, Messages) {
    const std::vector<double> f = log_frequencies(1e8, 1e10, 10);
    struct Case {
        bool real, feedthrough;
        SMatrix s;
        ComplexValues poles;
        const char* message;
    };
    // Used with four poles, under the limit of 5, so the count check passes and the length check
    // is reached.
    SMatrix short_element = rational_s_matrix(f);
    short_element.elements[{"P1@0", "P0@0"}].pop_back();
    SMatrix one_frequency, no_frequencies, no_elements;
    one_frequency.frequencies = {1e9};
    no_elements.frequencies = f;
    const ComplexValues five(5, Complex(-1e9, 0)), four(4, Complex(-1e9, 0)), nine(9, Complex(-1e9, 0));
    const Case cases[] = {
        {false, false, rational_s_matrix(f), ComplexValues(6, Complex(-1e9, 0)),
         "The number of poles (6) must be at most 5 for 10 frequencies."},
        {false, true, rational_s_matrix(f), five, "The number of poles (5) must be at most 4 for 10 frequencies."},
        {true, false, rational_s_matrix(f), nine, "The number of poles (9) must be at most 8 for 10 frequencies."},
        {true, true, one_frequency, {}, "The number of poles (0) must be at most 0 for 1 frequencies."},
        {false, false, no_frequencies, {}, "The number of poles (0) must be at most 0 for 0 frequencies."},
        {false, false, short_element, four,
         "Number of values for S[('P1@0', 'P0@0')] (9) does not match number of frequencies (10)."},
        {false, true, no_elements, {}, "Cannot fit an S matrix without elements."},
        {true, true, rational_s_matrix(f), {{-1e9, 2e10}, {-1e9, -3e10}},
         "Initial poles of a real fit must come in conjugate pairs: every complex pole needs its conjugate."},
    };
    for (const Case& c : cases) {
        PoleResidueMatrix result;
        // Recognisable values are put in first; a failed call must return -1 and leave poles,
        // residues and scaling as they were.
        result.poles = {{1, 2}};
        result.residues[{"a", "b"}] = {3, 4};
        result.frequency_scaling = 5;
        ErrorHandler error;
        EXPECT_EQ(vector_fit(c.real, c.feedthrough, true, c.s, c.poles, 10, 3, {}, 0.0, result, error), -1);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(result.poles, (ComplexValues{{1, 2}}));
        EXPECT_EQ(result.residues.size(), 1u);
        EXPECT_EQ(result.frequency_scaling, 5);
    }
}

// A known delay on an element is removed before fitting: the fit equals that of the delay-free
// data, and the whole delay map (keys without elements too) is copied into the result, whose
// evaluation puts the delay back.
TEST(VectorFitEntry, DelaysAndResult) {
    const std::vector<double> f = log_frequencies(1e8, 1e10, 40);
    const double d = 3e-10;
    // At 1e10 Hz a delay of 3e-10 s is 2π · 3, three full turns of phase; at 1e8 Hz it is 0.03
    // turns.
    const DelayMap delays = {{{"P0@0", "P1@0"}, d}, {{"X@0", "Y@0"}, 1.0}};
    const ComplexValues initial = {{-1e9, 1e10}, {-1e9, -1e10}, {-1e10, 0}};
    PoleResidueMatrix plain, delayed;
    ErrorHandler error;
    const double e0 = vector_fit(true, false, true, rational_s_matrix(f), initial, 50, 3, {}, 0.0, plain, error);
    const double e1 = vector_fit(true, false, true, rational_s_matrix(f, d), initial, 50, 3, delays, 0.0, delayed, error);
    EXPECT_EQ(error.level, ErrorHandler::None);
    EXPECT_LT(e0, 1e-10);
    EXPECT_LT(e1, 1e-10);
    EXPECT_EQ(delayed.delays, delays);
    EXPECT_TRUE(plain.delays.empty());
    EXPECT_DOUBLE_EQ(delayed.frequency_scaling, 1e-8);
    ASSERT_EQ(delayed.poles.size(), 3u);
    // The comparison is made in scaled units; removing the phase leaves round-off, so equality is
    // to 1e-9 and not exact.
    for (size_t n = 0; n < 3; ++n) EXPECT_NEAR(std::abs(delayed.poles[n] - plain.poles[n]), 0, 1e-9);
    ASSERT_EQ(delayed.residues.size(), 2u);
    for (const auto& [key, values] : delayed.residues) {
        ASSERT_EQ(values.size(), 4u);
        EXPECT_EQ(values.back(), Complex(0, 0));
    }
    EXPECT_LT(delayed.get_rms_error(rational_s_matrix(f, d)), 1e-10);
}

}  // namespace test_vector_fitting
