#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "circuit/s_matrix.h"

namespace velt {

struct ErrorHandler;
class PoleResidueMatrix;

using ComplexValues = std::vector<std::complex<double>>;

// Outcome of one vector-fitting run: poles in the normalised units s = −j·h·f (h is
// `frequency_scaling`), one residue sequence per data column (the residues in pole order, then
// the constant term) and the RMS error of the fit; `rms_error` is −1 when the input is refused.
struct VectorFitResult {
    ComplexValues poles;
    std::vector<ComplexValues> residues;
    double frequency_scaling = 0.0;
    double rms_error = 0.0;
};

// Fits the columns of H (column v holds one value per frequency, hertz) with rational functions
// sharing one set of poles, starting from `initial_poles` (units s = −j·2π·f). The poles are
// relocated until the latest RMS error is at most `tolerance`, `max_iterations` relocations ran
// or `max_stale_iterations` relocations in a row did not improve the best error; the result
// holds the best poles and the residues fitted to them.
//   Real: real poles and conjugate pairs with conjugate residues and real constant terms (the
//         initial poles must be closed under conjugation);
//   Feedthrough: each column gets a fitted constant term (0 otherwise);
//   Stable: relocated poles are put into the left half-plane.
// Refused (rms_error −1): more poles than the frequencies allow, a column whose length is not
// the number of frequencies, no columns, or (Real) initial poles not closed under conjugation.
template <bool Real, bool Feedthrough, bool Stable>
VectorFitResult vector_fit_iterate(const std::vector<double>& frequencies, const std::vector<ComplexValues>& H,
                                   const ComplexValues& initial_poles, uint64_t max_iterations,
                                   uint64_t max_stale_iterations, double tolerance);

// Fits every element of `s_matrix` with one set of poles (vector_fit_iterate), after removing
// the delay given for its key (seconds) from its data, and writes the fit into `result`: its
// poles, frequency scaling, residues (one entry per element) and a copy of the whole delay map.
// Returns the RMS error, or −1 after reporting an error (the result is then unchanged).
double vector_fit(bool real, bool feedthrough, bool stable, const SMatrix& s_matrix, const ComplexValues& initial_poles,
                  uint64_t max_iterations, uint64_t max_stale_iterations, const DelayMap& delays,
                  double rms_error_tolerance, PoleResidueMatrix& result, ErrorHandler& error);

// The largest number of poles a fit over `frequency_count` frequencies accepts (0 below 2).
size_t max_fit_poles(bool real, bool feedthrough, size_t frequency_count);

// True when every pole with a non-zero imaginary part has its exact conjugate in the list, each
// partner used once.
bool closed_under_conjugation(const ComplexValues& poles);

// Starting poles for a fit over the band of `frequencies` (hertz), in units s = −j·2π·f. Fills
// `poles`: the complex poles first (lightly damped, `loss_factor` being the ratio of the real to
// the imaginary part; conjugate pairs when `real` is set, where an odd number of complex poles
// leaves the last entry as it was), then `real_poles` real poles. Linear spacing over the signed
// band, or logarithmic over the magnitudes (a zero frequency extends the band a decade down).
void place_initial_poles(bool real, const std::vector<double>& frequencies, bool logarithmic, size_t real_poles,
                         ComplexValues& poles, double loss_factor);

}  // namespace velt
