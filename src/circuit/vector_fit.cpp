// Vector fitting of S matrices: the data of every element, free of its delay, is fitted with one
// set of poles and written into a pole-residue matrix.
#include <cmath>
#include <numbers>
#include <string>

#include "base/error_handler.h"
#include "circuit/pole_residue_matrix.h"
#include "circuit/vector_fitting.h"

namespace velt {

namespace {

using std::numbers::pi;

// Turns three runtime flags into one of eight compiled fits. vector_fit picks the variant from a
// table; the variant checks the sizes, copies each element's samples into a column with the phase
// of its delay taken out, and runs vector_fit_iterate on all columns together. Keys and columns
// grow in the same loop, so index v means the same element in both and in the returned residues.
// The result is written only after the last check, so a call that returns −1 leaves it untouched.
template <bool Real, bool Feedthrough, bool Stable>
double vector_fit_variant(const SMatrix& s_matrix, const ComplexValues& initial_poles, uint64_t max_iterations,
                          uint64_t max_stale_iterations, const DelayMap& delays, double rms_error_tolerance,
                          PoleResidueMatrix& result, ErrorHandler& error) {
    const std::vector<double>& frequencies = s_matrix.frequencies;
    const size_t nf = frequencies.size(), P = initial_poles.size(), limit = max_fit_poles(Real, Feedthrough, nf);
    // The limit is 0 below two frequencies, so an empty pole list would pass the second test; the
    // first one refuses it. With 10 frequencies a real fit accepts 8 poles, a complex one with
    // feedthrough min(8, 9 / 2) = 4.
    if (nf < 2 || P > limit) {
        error.error("The number of poles (" + std::to_string(P) + ") must be at most " + std::to_string(limit) +
                    " for " + std::to_string(nf) + " frequencies.");
        return -1;
    }
    std::vector<ComplexValues> columns;
    std::vector<ElementKey> keys;
    columns.reserve(s_matrix.elements.size());
    for (const auto& [key, values] : s_matrix.elements) {
        if (values.size() != nf) {
            error.error("Number of values for S[('" + key.first + "', '" + key.second + "')] (" +
                        std::to_string(values.size()) + ") does not match number of frequencies (" +
                        std::to_string(nf) + ").");
            return -1;
        }
        ComplexValues& column = columns.emplace_back(values);
        const auto delay = delays.find(key);
        if (delay != delays.end()) {
            const double d = delay->second;
            for (size_t k = 0; k < nf; ++k) {
                // Equals −2π·f·d, which cancels a factor exp(+j·2π·f·d) in the data. For d = 1e-12
                // s and f = 2.5e11 Hz the phase is −π/2, so the sample is multiplied by −j.
                const double phase = (-d - d) * pi * frequencies[k];
                column[k] *= std::complex<double>(std::cos(phase), std::sin(phase));
            }
        }
        keys.push_back(key);
    }
    // Without elements there is nothing to fit: the error would be 0 divided by 0.
    if (columns.empty()) {
        error.error("Cannot fit an S matrix without elements.");
        return -1;
    }
    // The iteration refuses such poles too, but only with −1; testing here gives the caller the
    // reason.
    if (Real && !closed_under_conjugation(initial_poles)) {
        error.error("Initial poles of a real fit must come in conjugate pairs: every complex pole needs its "
                    "conjugate.");
        return -1;
    }

    VectorFitResult fit = vector_fit_iterate<Real, Feedthrough, Stable>(
        frequencies, columns, initial_poles, max_iterations, max_stale_iterations, rms_error_tolerance);
    if (fit.rms_error < 0) {
        error.error("Vector fit failed.");
        return -1;
    }
    result.poles = std::move(fit.poles);
    result.frequency_scaling = fit.frequency_scaling;
    result.delays = delays;
    // Entries of an earlier fit must go first, because emplace does not replace the value of an
    // existing key.
    result.residues.clear();
    for (size_t v = 0; v < keys.size(); ++v) result.residues.emplace(keys[v], std::move(fit.residues[v]));
    return fit.rms_error;
}

using Variant = double (*)(const SMatrix&, const ComplexValues&, uint64_t, uint64_t, const DelayMap&, double,
                           PoleResidueMatrix&, ErrorHandler&);

// Indexed by real·4 + feedthrough·2 + stable.
constexpr Variant variants[] = {
    vector_fit_variant<false, false, false>, vector_fit_variant<false, false, true>,
    vector_fit_variant<false, true, false>,  vector_fit_variant<false, true, true>,
    vector_fit_variant<true, false, false>,  vector_fit_variant<true, false, true>,
    vector_fit_variant<true, true, false>,   vector_fit_variant<true, true, true>,
};

}  // namespace

double vector_fit(bool real, bool feedthrough, bool stable, const SMatrix& s_matrix, const ComplexValues& initial_poles,
                  uint64_t max_iterations, uint64_t max_stale_iterations, const DelayMap& delays,
                  double rms_error_tolerance, PoleResidueMatrix& result, ErrorHandler& error) {
    // Must match the order of the table: real and stable without feedthrough gives 4 + 0 + 1 = 5,
    // the <true, false, true> entry.
    const size_t index = (real ? 4 : 0) + (feedthrough ? 2 : 0) + (stable ? 1 : 0);
    return variants[index](s_matrix, initial_poles, max_iterations, max_stale_iterations, delays, rms_error_tolerance,
                           result, error);
}

}  // namespace velt
