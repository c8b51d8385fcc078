/*
 * Decides whether a pole-residue model has a singular value above one at some frequency, and finds
 * where. Dense residues become one matrix per pole plus the constant matrix, the model is rescaled
 * to the magnitude of its poles, and the sorted eigenvalues of its Hamiltonian cut the frequency
 * axis into intervals that one sample each can judge. Intervals with equal counts merge into
 * bands, which the last functions search for peaks and test frequencies. Crossings and band counts
 * travel as a pair: band j lies between crossings j−1 and j. Poles, pole residues and frequency
 * scaling have to be divided by the same factor before they are used together.
 */
#include <Eigen/LU>
#include <Eigen/SVD>
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

#include <dlfcn.h>

#include "circuit/passivity.h"

namespace velt {

namespace {

using Complex = std::complex<double>;

bool matrix_all_finite(const ComplexMatrix& matrix) { return matrix.allFinite(); }

// LAPACK's eigenvalues of a general complex matrix (Fortran calling convention, with the hidden
// lengths of the two character arguments).
using Zgeev = void (*)(const char* jobvl, const char* jobvr, const int* n, Complex* a, const int* lda, Complex* w,
                       Complex* vl, const int* ldvl, Complex* vr, const int* ldvr, Complex* work, const int* lwork,
                       double* rwork, int* info, size_t jobvl_length, size_t jobvr_length);

// zgeev from the libraries the build found (names separated by '|'), opened on the first
// call: loading the library costs the module's start-up several milliseconds, and only this
// check needs it. Throws std::runtime_error naming the libraries when none of them provides it.
Zgeev lapack_zgeev() {
    // Concurrent first callers wait here until one of them has finished the search. A search that
    // ends without a function still counts as done, so later calls throw with the same stored
    // reasons instead of trying again.
    static std::once_flag once;
    static Zgeev function = nullptr;
    static std::string failure;
    std::call_once(once, [] {
        const std::string list = KELVARA_LAPACK_LIBRARIES;
        size_t start = 0;
        // The bound includes list.size() so that the last name, which has no '|' after it, is
        // still read. For "a|b" the starts are 0 and 2, then 4, which exceeds the size 3 and ends
        // the loop.
        while (start <= list.size() && !function) {
            size_t end = list.find('|', start);
            if (end == std::string::npos) end = list.size();
            const std::string path = list.substr(start, end - start);
            start = end + 1;
            if (path.empty() || path[0] == '-') continue;  // linker flags such as -lm
            void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!library) {
                // dlerror clears its message when read and may return null, hence the single read
                // and the path as a substitute.
                const char* reason = dlerror();
                failure += std::string(failure.empty() ? "" : "; ") + (reason ? reason : path);
                continue;
            }
            // Kept open for the life of the process, like a linked library.
            function = reinterpret_cast<Zgeev>(dlsym(library, "zgeev_"));
        }
    });
    // A library that opened but lacks the symbol adds nothing to the reasons, so the message may
    // consist of the list alone.
    if (!function)
        throw std::runtime_error("Unable to load LAPACK's zgeev from '" + std::string(KELVARA_LAPACK_LIBRARIES) + "'" +
                                 (failure.empty() ? std::string() : ": " + failure));
    return function;
}

// Eigenvalues of a square complex matrix (its content is destroyed); false when LAPACK fails.
bool general_eigenvalues(ComplexMatrix& matrix, std::vector<Complex>& out) {
    // The interface declared above takes its dimensions as int, so a larger matrix is refused
    // before the cast could truncate its size.
    if (matrix.rows() > INT_MAX) return false;
    const int n = static_cast<int>(matrix.rows());
    out.assign(static_cast<size_t>(n), Complex());
    if (n == 0) return true;
    const Zgeev zgeev_ = lapack_zgeev();
    const int one = 1;
    // A work length of −1 makes the first call a pure size query: it leaves the eigenvalues alone
    // and puts the best work length into the real part of `query`.
    int lwork = -1, info = 0;
    Complex query;
    std::vector<double> rwork(2 * static_cast<size_t>(n));
    zgeev_("N", "N", &n, matrix.data(), &n, out.data(), nullptr, &one, nullptr, &one, &query, &lwork, rwork.data(),
           &info, 1, 1);
    if (info != 0) return false;
    lwork = std::max(1, static_cast<int>(query.real()));
    std::vector<Complex> work(static_cast<size_t>(lwork));
    zgeev_("N", "N", &n, matrix.data(), &n, out.data(), nullptr, &one, nullptr, &one, work.data(), &lwork,
           rwork.data(), &info, 1, 1);
    // A positive info means that the iteration did not converge and only some of the eigenvalues
    // are valid, so the whole set is rejected.
    return info == 0;
}

// Inverse by LU with partial pivoting; false when it is not finite (a singular matrix).
bool finite_inverse(const ComplexMatrix& matrix, ComplexMatrix& inverse) {
    // This decomposition does not report singularity; a zero pivot shows up as infinite or NaN
    // entries, which the next test catches. A nearly singular matrix still passes, with very large
    // entries.
    inverse = matrix.partialPivLu().inverse();
    return matrix_all_finite(inverse);
}

}  // namespace

// Data that is not finite gives NaN for every singular value. NaN fails every comparison, so a
// caller that wants to reject it has to write the test as !(sigma <= 1), as check_passivity does.
Eigen::VectorXd singular_values(const ComplexMatrix& matrix) {
    if (matrix.size() == 0) return Eigen::VectorXd();
    // The decomposition refuses data that is not finite without computing anything.
    if (!matrix_all_finite(matrix))
        return Eigen::VectorXd::Constant(std::min(matrix.rows(), matrix.cols()), std::numeric_limits<double>::quiet_NaN());
    return Eigen::JacobiSVD<ComplexMatrix>(matrix).singularValues();
}

uint64_t count_at_or_above_one(const ComplexMatrix& matrix) {
    const Eigen::VectorXd sigma = singular_values(matrix);
    uint64_t count = 0;
    // A value of exactly one counts as well: 1.2, 1.0 and 0.4 give 2.
    for (Eigen::Index k = 0; k < sigma.size(); ++k)
        if (sigma[k] >= 1.0) ++count;
    return count;
}

ComplexMatrix evaluate_response(const std::vector<Complex>& poles, const ResidueMatrices& matrices, Complex s) {
    // The sum starts from the constant matrix, and matrices[k] belongs to poles[k], so there must
    // be one matrix more than there are poles.
    ComplexMatrix h = matrices.back();
    for (size_t k = 0; k < poles.size(); ++k) {
        // 1 / (s − p) with s − p scaled by its larger component, so that neither overflows.
        const Complex z = s - poles[k];
        // For z = 3 + 4i the scale is 4, scaled is 0.75 + i with norm 1.5625, and the inverse is
        // (0.75 − i) / 6.25 = 0.12 − 0.16i. A point s exactly on a pole divides zero by zero and
        // makes the response NaN.
        const double scale = std::max(std::fabs(z.real()), std::fabs(z.imag()));
        const Complex scaled(z.real() / scale, z.imag() / scale);
        const Complex inverse = std::conj(scaled) / (std::norm(scaled) * scale);
        h += matrices[k] * inverse;
    }
    return h;
}

ResidueMatrices residue_matrices(const ResidueList& residues, size_t n_in, size_t n_out, size_t n_poles) {
    ResidueMatrices matrices(n_poles + 1, ComplexMatrix::Zero(static_cast<Eigen::Index>(n_out),
                                                              static_cast<Eigen::Index>(n_in)));
    for (size_t r = 0; r < n_out; ++r)
        for (size_t c = 0; c < n_in; ++c) {
            // Inputs vary fastest: with three inputs, output 1 and input 2 stand at 1·3 + 2 = 5.
            // Values beyond the constant term are ignored.
            const size_t position = r * n_in + c;
            if (position >= residues.size()) continue;
            const auto& values = residues[position];
            for (size_t k = 0; k <= n_poles && k < values.size(); ++k)
                matrices[k](static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = values[k];
        }
    return matrices;
}

void store_residue_matrices(const ResidueMatrices& matrices, size_t n_in, size_t n_out, ResidueList& residues) {
    residues.assign(n_in * n_out, ElementValues(matrices.size()));
    for (size_t r = 0; r < n_out; ++r)
        for (size_t c = 0; c < n_in; ++c)
            for (size_t k = 0; k < matrices.size(); ++k)
                residues[r * n_in + c][k] = matrices[k](static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c));
}

// Since f = −ω / h, descending imaginary parts give ascending frequencies when the scaling is
// positive. NaN would break the strict ordering that std::sort needs, so hamiltonian_eigenvalues
// filters it out before sorting.
bool eigenvalue_order(const Complex& a, const Complex& b) {
    if (a.imag() != b.imag()) return a.imag() > b.imag();
    return a.real() > b.real();
}

bool hamiltonian_eigenvalues(const std::vector<Complex>& poles, const ResidueMatrices& matrices,
                             std::vector<Complex>& eigenvalues) {
    eigenvalues.clear();
    const ComplexMatrix& d = matrices.back();
    const Eigen::Index m = d.rows(), n = d.cols();
    const Eigen::Index poles_count = static_cast<Eigen::Index>(poles.size());
    // Every input has its own copy of every pole: 2 inputs and 3 poles make 6 states and a 12 × 12
    // Hamiltonian.
    const Eigen::Index states = n * poles_count;
    // Not-a-number or infinite data gives eigenvalues that cannot be ordered: no answer.
    for (const Complex& p : poles)
        if (!std::isfinite(p.real()) || !std::isfinite(p.imag())) return false;
    for (const ComplexMatrix& matrix : matrices)
        if (!matrix_all_finite(matrix)) return false;

    ComplexMatrix r_inverse, q_inverse;
    if (!finite_inverse(ComplexMatrix::Identity(n, n) - d.adjoint() * d, r_inverse) ||
        !finite_inverse(ComplexMatrix::Identity(m, m) - d * d.adjoint(), q_inverse))
        return false;

    // A = diag(p_k·I_n), B = [I_n; …; I_n], C = [R_0 … R_{L−1}].
    ComplexMatrix c(m, states);
    for (Eigen::Index k = 0; k < poles_count; ++k) c.middleCols(k * n, n) = matrices[static_cast<size_t>(k)];
    ComplexMatrix b(states, n);
    for (Eigen::Index k = 0; k < poles_count; ++k) b.middleRows(k * n, n).setIdentity();

    // The products are grouped so that each intermediate result has only n or m rows or columns; a
    // states × states matrix appears only as a finished block.
    const ComplexMatrix r_dh = r_inverse * d.adjoint();           // R⁻¹·Dᴴ
    const ComplexMatrix b_r = b * r_inverse;                       // B·R⁻¹
    ComplexMatrix hamiltonian(2 * states, 2 * states);
    hamiltonian.topLeftCorner(states, states) = b * (r_dh * c);
    hamiltonian.topRightCorner(states, states) = b_r * b.adjoint();
    hamiltonian.bottomLeftCorner(states, states) = -(c.adjoint() * (q_inverse * c));
    hamiltonian.bottomRightCorner(states, states) = -((c.adjoint() * d) * (r_inverse * b.adjoint()));
    // A is diagonal, so A and −Aᴴ are added to the diagonals of the two diagonal blocks without
    // ever being formed.
    for (Eigen::Index k = 0; k < poles_count; ++k)
        for (Eigen::Index i = 0; i < n; ++i) {
            const Eigen::Index row = k * n + i;
            hamiltonian(row, row) += poles[static_cast<size_t>(k)];
            hamiltonian(states + row, states + row) -= std::conj(poles[static_cast<size_t>(k)]);
        }
    // Finite inputs can still overflow in the products above.
    if (!matrix_all_finite(hamiltonian)) return false;

    std::vector<Complex> values;
    if (!general_eigenvalues(hamiltonian, values)) return false;
    for (const Complex& value : values)
        if (!std::isfinite(value.real()) || !std::isfinite(value.imag())) return false;
    std::sort(values.begin(), values.end(), eigenvalue_order);
    eigenvalues = std::move(values);
    return true;
}

uint64_t find_violation_bands(const std::vector<Complex>& poles, const ResidueMatrices& matrices,
                              const std::vector<Complex>& eigenvalues, std::vector<double>& crossings,
                              std::vector<uint64_t>& band_counts, double frequency_scaling) {
    // Far from all poles the response tends to D, so the count of D holds for both unbounded outer
    // intervals.
    const uint64_t c0 = count_at_or_above_one(matrices.back());
    crossings.clear();
    band_counts.assign(1, c0);
    if (eigenvalues.empty()) return c0;
    const size_t size = eigenvalues.size();
    std::vector<uint64_t> counts(size + 1);
    counts[0] = c0;
    counts[size] = c0;
    // The count can change only at an imaginary eigenvalue, so one sample at the midpoint of two
    // neighbours speaks for the whole interval. Eigenvalues off the axis only add extra intervals,
    // which the next loop merges.
    for (size_t i = 0; i + 1 < size; ++i) {
        const double omega = (eigenvalues[i].imag() + eigenvalues[i + 1].imag()) / 2.0;
        counts[i + 1] = count_at_or_above_one(evaluate_response(poles, matrices, Complex(0.0, omega)));
    }
    // For the pole −1 with residue 2 the sorted imaginary parts are 1.732 and −1.732 and the
    // midpoint response is 2, so the counts are 0, 1, 0. The crossings become −1.732 / h and 1.732
    // / h, the band counts {0, 1, 0} and the result 1.
    for (size_t k = 1; k <= size; ++k)
        if (counts[k] != counts[k - 1]) {
            crossings.push_back(-eigenvalues[k - 1].imag() / frequency_scaling);
            band_counts.push_back(counts[k]);
        }
    if (band_counts.size() == 1) return band_counts[0];
    uint64_t total = 0;
    // The last band has the same count as the first, that of D, so leaving it out cannot hide a
    // violation.
    for (size_t j = 0; j + 1 < band_counts.size(); ++j) total += band_counts[j];
    return total;
}

// A largest magnitude of 6e9 has a base-2 logarithm of about 32.48, so the scale is 2^32 and that
// pole ends up with magnitude 1.4.
double passivity_scale(const std::vector<Complex>& poles) {
    double largest = 0.0;
    for (const Complex& p : poles) {
        const double magnitude = std::abs(p);
        if (std::isfinite(magnitude)) largest = std::max(largest, magnitude);
    }
    if (!(largest > 0.0) || !std::isfinite(largest)) return 1.0;
    // A power of two divides without rounding, so conjugate pairs stay exact conjugates. The
    // exponent stays within the normal range: 2^1024 is infinite (magnitudes from 2^1023.5 on
    // round up to it), and dividing by it would turn every pole into zero or NaN.
    return std::exp2(std::clamp(std::round(std::log2(largest)), -1022.0, 1023.0));
}

void normalise_model(std::vector<Complex>& poles, ResidueMatrices& matrices, double scale) {
    for (Complex& p : poles) p /= scale;
    // The constant matrix stays as it is: R / (s − p) keeps its value when R, s and p are all
    // divided by the scale, while D has no frequency in it.
    for (size_t k = 0; k + 1 < matrices.size(); ++k) matrices[k] /= scale;
}

bool check_passivity(const std::vector<Complex>& poles, const ResidueList& residues, size_t n_in, size_t n_out,
                     double frequency_scaling) {
    if (n_in == 0 || n_out == 0) return true;
    ResidueMatrices matrices = residue_matrices(residues, n_in, n_out, poles.size());
    const Eigen::VectorXd sigma = singular_values(matrices.back());
    for (Eigen::Index k = 0; k < sigma.size(); ++k)
        if (!(sigma[k] <= 1.0)) return false;  // above one, or not a number
    // Without poles the response is D everywhere, so a singular value of exactly one passes here.
    // With poles the same D makes I − DᴴD singular, and the check below answers false.
    if (poles.empty()) return true;
    // The same model in any frequency unit gives the same Hamiltonian up to one factor: work in
    // the unit of the poles' magnitude.
    const double scale = passivity_scale(poles);
    std::vector<Complex> normalised = poles;
    normalise_model(normalised, matrices, scale);
    std::vector<Complex> eigenvalues;
    // Without eigenvalues nothing is proven about the axis, and the model counts as not passive.
    if (!hamiltonian_eigenvalues(normalised, matrices, eigenvalues)) return false;
    std::vector<double> crossings;
    std::vector<uint64_t> band_counts;
    return find_violation_bands(normalised, matrices, eigenvalues, crossings, band_counts,
                                frequency_scaling / scale) == 0;
}

double largest_singular_value_at(const std::vector<Complex>& poles, const ResidueMatrices& matrices,
                                 double frequency_scaling, double frequency) {
    const Eigen::VectorXd sigma =
        singular_values(evaluate_response(poles, matrices, Complex(0.0, -(frequency * frequency_scaling))));
    return sigma.size() == 0 ? 0.0 : sigma.maxCoeff();
}

double violation_peaks(const std::vector<Complex>& poles, const ResidueMatrices& matrices,
                       const std::vector<double>& crossings, const std::vector<uint64_t>& band_counts,
                       double frequency_scaling, std::vector<double>& out) {
    out.clear();
    constexpr int samples = 16;
    constexpr int refinements = 30;
    const double golden = (std::sqrt(5.0) - 1.0) / 2.0;
    double peak = 0.0;
    auto sigma_at = [&](double f) { return largest_singular_value_at(poles, matrices, frequency_scaling, f); };
    // Band 0 and the last band reach to infinity and have no finite interval to sample, so only
    // the bands between two crossings are searched.
    for (size_t j = 1; j < crossings.size(); ++j) {
        if (j >= band_counts.size() || band_counts[j] == 0) continue;
        const double low = std::min(crossings[j - 1], crossings[j]);
        const double high = std::max(crossings[j - 1], crossings[j]);
        const double step = (high - low) / (samples + 1);
        const size_t band_start = out.size();
        std::vector<double> grid(samples + 2), values(samples + 2);
        for (int i = 0; i <= samples + 1; ++i) {
            // The last point is set to the upper crossing itself, so that rounding in low + i ·
            // step cannot move it outside the band.
            grid[static_cast<size_t>(i)] = i == samples + 1 ? high : low + i * step;
            values[static_cast<size_t>(i)] = sigma_at(grid[static_cast<size_t>(i)]);
        }
        // Every interior local maximum of the samples, refined by golden-section search between
        // its neighbours.
        for (int i = 1; i <= samples; ++i) {
            const size_t k = static_cast<size_t>(i);
            // Equality lets a flat top through, possibly from several neighbouring samples; the
            // distance test below drops the repeats. A NaN sample never qualifies.
            if (!(values[k] >= values[k - 1] && values[k] >= values[k + 1])) continue;
            double a = grid[k - 1], b = grid[k + 1];
            // The two inner points divide the bracket by the golden ratio, so after each cut one
            // of them is already in place and a round costs one new evaluation. Thirty rounds
            // shrink the bracket to about 5e-7 of its width.
            double c = b - golden * (b - a), d = a + golden * (b - a);
            double fc = sigma_at(c), fd = sigma_at(d);
            for (int r = 0; r < refinements; ++r) {
                if (fc >= fd) {
                    // The maximum lies in [a, d], so the old c serves as the new d. The
                    // assignments must run in this order, because b needs d before it is
                    // overwritten.
                    b = d, d = c, fd = fc;
                    c = b - golden * (b - a), fc = sigma_at(c);
                } else {
                    a = c, c = d, fc = fd;
                    d = a + golden * (b - a), fd = sigma_at(d);
                }
            }
            // Starting from the grid sample means that refinement can never return less than what
            // was already seen.
            double best = grid[k], best_value = values[k];
            if (fc > best_value) best = c, best_value = fc;
            if (fd > best_value) best = d, best_value = fd;
            if (!std::isfinite(best_value)) continue;
            peak = std::max(peak, best_value);
            // A peak at the band's middle, or at one found already, adds nothing new.
            const double near = 1e-3 * (high - low);
            // Maxima are met in ascending order within a band, so comparing with the last one is
            // enough, and band_start prevents a comparison with a peak of an earlier band. The
            // returned maximum was updated before this filter, so it also covers peaks that are
            // not written out.
            if (!(best_value >= 1.0) || std::fabs(best - (crossings[j - 1] + crossings[j]) / 2.0) <= near ||
                (out.size() > band_start && std::fabs(best - out.back()) <= near))
                continue;
            out.push_back(best);
        }
    }
    return peak;
}

double largest_singular_value(const std::vector<Complex>& poles, const ResidueList& residues, size_t n_in,
                              size_t n_out, double frequency_scaling) {
    if (n_in == 0 || n_out == 0) return 0.0;
    ResidueMatrices matrices = residue_matrices(residues, n_in, n_out, poles.size());
    const Eigen::VectorXd sigma = singular_values(matrices.back());
    // The constant matrix gives the limit at infinite frequency, which no finite sample below
    // would reach.
    double peak = sigma.size() == 0 ? 0.0 : sigma.maxCoeff();
    if (poles.empty() || !std::isfinite(peak)) return peak;
    const double scale = passivity_scale(poles);
    std::vector<Complex> normalised = poles;
    normalise_model(normalised, matrices, scale);
    const double h = frequency_scaling / scale;
    // Where the Hamiltonian has no eigenvalues (a singular value of D of exactly one), the model
    // is sampled at the poles' resonances only.
    for (const Complex& p : normalised)
        peak = std::max(peak, largest_singular_value_at(normalised, matrices, h, -p.imag() / h));
    std::vector<Complex> eigenvalues;
    if (!hamiltonian_eigenvalues(normalised, matrices, eigenvalues)) return peak;
    // The eigenvalue midpoints, where the check looks, and the peaks inside the violation bands.
    for (size_t i = 0; i + 1 < eigenvalues.size(); ++i) {
        const double omega = (eigenvalues[i].imag() + eigenvalues[i + 1].imag()) / 2.0;
        peak = std::max(peak, largest_singular_value_at(normalised, matrices, h, -omega / h));
    }
    std::vector<double> crossings, peaks;
    std::vector<uint64_t> band_counts;
    find_violation_bands(normalised, matrices, eigenvalues, crossings, band_counts, h);
    // Only the returned height matters here; the peak positions are discarded.
    return std::max(peak, violation_peaks(normalised, matrices, crossings, band_counts, h, peaks));
}

void violation_test_frequencies(const std::vector<double>& crossings, const std::vector<uint64_t>& band_counts,
                                std::vector<double>& out) {
    out.clear();
    // Crossings at −1.732 / h and 1.732 / h around a count of 1 give the test frequency 0.
    for (size_t j = 1; j < crossings.size(); ++j)
        if (j < band_counts.size() && band_counts[j] != 0) out.push_back((crossings[j - 1] + crossings[j]) / 2.0);
}

}  // namespace velt
