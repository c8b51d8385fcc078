#pragma once
// Passivity of pole-residue models: the check over the whole frequency axis through the
// eigenvalues of a Hamiltonian matrix, and the enforcement that corrects the residues (and on
// request the constant term) by a sequence of small quadratic programs.
//
// Dense residues: n·m sequences of L + 1 values (L poles, n inputs, m outputs); the one of output
// r and input c stands at r·n + c and holds the residues of the poles and the constant term last.
// A model H(s) = D + Σ R_k / (s − p_k) is sampled at frequency f at s = −j·h·f.
#include <Eigen/Dense>
#include <Eigen/SparseCore>
#include <complex>
#include <cstdint>
#include <vector>

#include "circuit/pole_residue_matrix.h"

namespace velt {

using ComplexMatrix = Eigen::MatrixXcd;
// L + 1 matrices of m rows (outputs) and n columns (inputs): the residue matrices of the poles,
// then the constant matrix D.
using ResidueMatrices = std::vector<ComplexMatrix>;
using RealSparse = Eigen::SparseMatrix<double, Eigen::ColMajor, int64_t>;

// Residue matrices of dense residues (missing values count as zero).
ResidueMatrices residue_matrices(const ResidueList& residues, size_t n_in, size_t n_out, size_t n_poles);
// Copies the matrices back into dense residues of n·m sequences of L + 1 values.
void store_residue_matrices(const ResidueMatrices& matrices, size_t n_in, size_t n_out, ResidueList& residues);

// Singular values of a complex matrix (none for an empty one), and how many are at least one.
Eigen::VectorXd singular_values(const ComplexMatrix& matrix);
uint64_t count_at_or_above_one(const ComplexMatrix& matrix);
// H(s) = D + Σ R_k / (s − p_k), each s − p_k scaled by its larger component before dividing.
ComplexMatrix evaluate_response(const std::vector<std::complex<double>>& poles, const ResidueMatrices& matrices,
                                std::complex<double> s);

// Imaginary part descending, then real part descending.
bool eigenvalue_order(const std::complex<double>& a, const std::complex<double>& b);

// True when no singular value of the model exceeds one at any frequency.
bool check_passivity(const std::vector<std::complex<double>>& poles, const ResidueList& residues, size_t n_in,
                     size_t n_out, double frequency_scaling);

// The unit in which the passivity computations work: a power of two near the largest finite pole
// magnitude (1 without such poles). Poles, residues and the frequency scaling divided by it give
// the same model with poles of magnitude about one, whatever unit its frequencies are in.
double passivity_scale(const std::vector<std::complex<double>>& poles);
// Divides the poles and the pole residue matrices (not the constant term) by `scale`.
void normalise_model(std::vector<std::complex<double>>& poles, ResidueMatrices& matrices, double scale);

// The largest singular value of the model at one frequency.
double largest_singular_value_at(const std::vector<std::complex<double>>& poles, const ResidueMatrices& matrices,
                                 double frequency_scaling, double frequency);
// Peaks of the largest singular value inside the inner violation bands: each band is sampled on a
// grid, every local maximum is refined by golden-section search, and those at or above one are
// written to `out`, unless they lie at the band's middle or at a peak found already. Returns the
// highest value found (0 without bands).
double violation_peaks(const std::vector<std::complex<double>>& poles, const ResidueMatrices& matrices,
                       const std::vector<double>& crossings, const std::vector<uint64_t>& band_counts,
                       double frequency_scaling, std::vector<double>& out);
// The largest singular value of the model over all frequencies, as far as the constant term, the
// poles' resonances, the passivity check's sample points and the peaks of the violation bands
// find it (the first two only when the Hamiltonian has no meaningful eigenvalues).
double largest_singular_value(const std::vector<std::complex<double>>& poles, const ResidueList& residues,
                              size_t n_in, size_t n_out, double frequency_scaling);

// The 2·n·L eigenvalues of the model's Hamiltonian, sorted by eigenvalue_order. False (and
// `eigenvalues` empty) when they cannot be computed meaningfully: poles or residues that are not
// finite, or I − DᴴD or I − DDᴴ singular.
bool hamiltonian_eigenvalues(const std::vector<std::complex<double>>& poles, const ResidueMatrices& matrices,
                             std::vector<std::complex<double>>& eigenvalues);

// Counts of singular values at or above one between the sorted eigenvalues; returns the sum of
// the band counts but the last (0 when passive).
uint64_t find_violation_bands(const std::vector<std::complex<double>>& poles, const ResidueMatrices& matrices,
                              const std::vector<std::complex<double>>& eigenvalues, std::vector<double>& crossings,
                              std::vector<uint64_t>& band_counts, double frequency_scaling);

// The middle of every inner band with a violation.
void violation_test_frequencies(const std::vector<double>& crossings, const std::vector<uint64_t>& band_counts,
                                std::vector<double>& out);

// Response changes of the correction variables: 2·W·K rows (real and imaginary parts of every
// entry at every frequency) and one column per variable.
template <bool Real, bool Feedthrough>
void build_perturbation_basis(const std::vector<double>& frequencies, const std::vector<std::complex<double>>& poles,
                              const ResidueMatrices& matrices, double frequency_scaling, RealSparse& out);

// Minimises ½·xᵀ·P·x + qᵀ·x subject to lower ≤ A·x ≤ upper with the configured solver. 0 when a
// usable solution was found (solved, solved inaccurately or stopped at the solver's iteration
// limit, every entry finite), which is then in `x`; otherwise non-zero and `x` unchanged.
int solve_passivity_qp(const RealSparse& p, const std::vector<double>& q, const RealSparse& a,
                       const std::vector<double>& lower, const std::vector<double>& upper, std::vector<double>& x);

// The enforcement loop. Poles are reflected to −|Re p| first (unless n or m is 0). Returns 0 when
// nothing had to change, the accumulated RMS change after success, +∞ when it gives up. All four
// forms are built in the library.
template <bool Real, bool Feedthrough>
double enforce_passivity_of(std::vector<std::complex<double>>& poles, ResidueList& residues, size_t n_in,
                            size_t n_out, const std::vector<double>& frequencies, uint64_t max_iterations,
                            double frequency_scaling, double feedthrough_margin, double frequency_margin);

}  // namespace velt
