#include <Eigen/SVD>
#include <Eigen/SparseCore>
#include <cmath>
#include <limits>

#include "circuit/passivity.h"
#include "core/config.h"
#include "core/quadratic_solver.h"

namespace velt {

namespace {

using Complex = std::complex<double>;
using Triplet = Eigen::Triplet<double, int64_t>;
constexpr double infinity = std::numeric_limits<double>::infinity();

// Where each pole's correction variables start: −1 for a pole served by its conjugate (real
// models), and the number of pole blocks of W variables.
struct PoleBlocks {
    std::vector<int64_t> first;
    int64_t count = 0;
};

template <bool Real>
PoleBlocks pole_blocks(const std::vector<Complex>& poles) {
    PoleBlocks blocks;
    for (const Complex& p : poles) {
        if (Real && p.imag() < 0.0) {
            blocks.first.push_back(-1);
            continue;
        }
        blocks.first.push_back(blocks.count);
        blocks.count += Real && p.imag() == 0.0 ? 1 : 2;
    }
    return blocks;
}

// The first pole with the same real part and the opposite imaginary part, or −1.
int64_t conjugate_partner(const std::vector<Complex>& poles, const Complex& p) {
    for (size_t k = 0; k < poles.size(); ++k)
        if (poles[k].real() == p.real() && poles[k].imag() == -p.imag()) return static_cast<int64_t>(k);
    return -1;
}

// Every complex pole of a real model has its conjugate among the poles.
bool conjugates_paired(const std::vector<Complex>& poles) {
    for (const Complex& p : poles)
        if (p.imag() != 0.0 && conjugate_partner(poles, p) < 0) return false;
    return true;
}

template <bool Real, bool Feedthrough>
int64_t variable_count(const PoleBlocks& blocks, int64_t w) {
    return (blocks.count + (Feedthrough ? (Real ? 1 : 2) : 0)) * w;
}

CompressedColumns compressed(const RealSparse& matrix) {
    CompressedColumns out;
    out.rows = matrix.rows();
    out.columns = matrix.cols();
    out.start.assign(static_cast<size_t>(matrix.cols()) + 1, 0);
    for (int64_t j = 0; j < matrix.cols(); ++j) {
        for (RealSparse::InnerIterator it(matrix, j); it; ++it) {
            out.row.push_back(it.row());
            out.value.push_back(it.value());
        }
        out.start[static_cast<size_t>(j) + 1] = static_cast<int64_t>(out.row.size());
    }
    return out;
}

// Rows of the linearised singular values σ ≥ 1 of `h`: Re(uᴴ·ΔH·v) ≤ 1 − σ − margin, written with
// the coefficients of the real and imaginary parts of entry e at columns offset + e and
// offset + imaginary_offset + e (no imaginary column when imaginary_offset < 0).
void singular_value_rows(const ComplexMatrix& h, int64_t offset, int64_t imaginary_offset, double margin,
                         std::vector<Triplet>& triplets, std::vector<double>& upper, double threshold = 1.0) {
    if (h.size() == 0 || !h.allFinite()) return;
    Eigen::JacobiSVD<ComplexMatrix> svd(h, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::VectorXd& sigma = svd.singularValues();
    const int64_t n = h.cols();
    for (Eigen::Index i = 0; i < sigma.size(); ++i) {
        if (!(sigma[i] >= threshold)) continue;
        const int64_t row = static_cast<int64_t>(upper.size());
        for (Eigen::Index r = 0; r < h.rows(); ++r)
            for (Eigen::Index c = 0; c < n; ++c) {
                const Complex g = std::conj(svd.matrixU()(r, i)) * svd.matrixV()(c, i);
                const int64_t e = r * n + c;
                triplets.emplace_back(row, offset + e, g.real());
                if (imaginary_offset >= 0) triplets.emplace_back(row, offset + imaginary_offset + e, -g.imag());
            }
        upper.push_back(1.0 - sigma[i] - margin);
    }
}

// The constant matrix with every singular value of exactly one lowered to 1 − margin, rebuilt
// from its decomposition.
void lower_unit_singular_values(ComplexMatrix& d, double margin) {
    if (d.size() == 0 || !d.allFinite()) return;
    Eigen::JacobiSVD<ComplexMatrix> svd(d, Eigen::ComputeThinU | Eigen::ComputeThinV);
    Eigen::VectorXd sigma = svd.singularValues();
    for (Eigen::Index i = 0; i < sigma.size(); ++i)
        if (sigma[i] == 1.0) sigma[i] = 1.0 - margin;
    d = svd.matrixU() * sigma.cast<Complex>().asDiagonal() * svd.matrixV().adjoint();
}

}  // namespace

template <bool Real, bool Feedthrough>
void build_perturbation_basis(const std::vector<double>& frequencies, const std::vector<Complex>& poles,
                              const ResidueMatrices& matrices, double frequency_scaling, RealSparse& out) {
    const int64_t w = matrices.back().rows() * matrices.back().cols();
    const PoleBlocks blocks = pole_blocks<Real>(poles);
    const int64_t variables = variable_count<Real, Feedthrough>(blocks, w);
    const int64_t rows = 2 * w * static_cast<int64_t>(frequencies.size());
    std::vector<Triplet> triplets;
    triplets.reserve(static_cast<size_t>(rows) * (2 * poles.size() + 1));
    for (size_t k = 0; k < frequencies.size(); ++k) {
        const Complex s(0.0, -(frequencies[k] * frequency_scaling));
        const int64_t re = static_cast<int64_t>(k) * 2 * w;
        const int64_t im = re + w;
        for (size_t j = 0; j < poles.size(); ++j) {
            const int64_t first = blocks.first[j];
            if (first < 0) continue;
            const Complex a = 1.0 / (s - poles[j]);
            for (int64_t e = 0; e < w; ++e) {
                const int64_t column = first * w + e;
                if (!Real) {
                    triplets.emplace_back(re + e, column, a.real());
                    triplets.emplace_back(im + e, column, a.imag());
                    triplets.emplace_back(re + e, column + w, -a.imag());
                    triplets.emplace_back(im + e, column + w, a.real());
                } else if (poles[j].imag() == 0.0) {
                    triplets.emplace_back(re + e, column, a.real());
                    triplets.emplace_back(im + e, column, a.imag());
                } else {
                    const Complex b = 1.0 / (s - std::conj(poles[j]));
                    triplets.emplace_back(re + e, column, a.real() + b.real());
                    triplets.emplace_back(im + e, column, a.imag() + b.imag());
                    triplets.emplace_back(re + e, column + w, -(a.imag() - b.imag()));
                    triplets.emplace_back(im + e, column + w, a.real() - b.real());
                }
            }
        }
        if (Feedthrough) {
            const int64_t d_column = blocks.count * w;
            for (int64_t e = 0; e < w; ++e) {
                triplets.emplace_back(re + e, d_column + e, 1.0);
                if (!Real) triplets.emplace_back(im + e, d_column + w + e, 1.0);
            }
        }
    }
    out.resize(rows, variables);
    out.setFromTriplets(triplets.begin(), triplets.end());
}

int solve_passivity_qp(const RealSparse& p, const std::vector<double>& q, const RealSparse& a,
                       const std::vector<double>& lower, const std::vector<double>& upper, std::vector<double>& x) {
    QuadraticSolver* solver = config.quadratic_solver.get();
    if (!solver) return 1;
    const RealSparse p_upper = p.triangularView<Eigen::Upper>();
    QuadraticStatus status = QuadraticStatus::Other;
    std::vector<double> solution;
    const int code = solver->solve(compressed(p_upper), q, compressed(a), lower, upper, status, solution);
    if (code != 0) return code;
    // The solver fills the solution of an infeasible or unsolved program with placeholders
    // (finite ones, too): only a solved program, or one stopped at its iteration limit, counts.
    if (status != QuadraticStatus::Solved && status != QuadraticStatus::SolvedInaccurate &&
        status != QuadraticStatus::IterationLimit)
        return 2;
    if (solution.size() != static_cast<size_t>(p.cols())) return 3;
    for (double value : solution)
        if (!std::isfinite(value)) return 3;
    x = std::move(solution);
    return 0;
}

template <bool Real, bool Feedthrough>
double enforce_passivity_of(std::vector<Complex>& poles, ResidueList& residues, size_t n_in, size_t n_out,
                            const std::vector<double>& frequencies, uint64_t max_iterations, double frequency_scaling,
                            double feedthrough_margin, double frequency_margin) {
    if (n_in == 0 || n_out == 0) return 0.0;
    std::vector<Complex> reflected = poles;
    for (Complex& p : reflected) p = Complex(std::copysign(p.real(), -1.0), p.imag());
    // A real model whose complex poles are not all paired has no consistent variable layout.
    if (Real && !conjugates_paired(reflected)) return infinity;
    poles = std::move(reflected);

    // The program is built for the model in the unit of its poles' magnitude: the basis, the
    // objective and the solver's tolerances then have the same meaning whatever unit the model's
    // frequencies are in. Corrections are scaled back when the residues are stored.
    const double scale = passivity_scale(poles);
    std::vector<Complex> work = poles;
    ResidueMatrices matrices = residue_matrices(residues, n_in, n_out, poles.size());
    normalise_model(work, matrices, scale);
    const double h = frequency_scaling / scale;
    const auto store = [&]() {
        ResidueMatrices unscaled = matrices;
        for (size_t k = 0; k + 1 < unscaled.size(); ++k) unscaled[k] *= scale;
        store_residue_matrices(unscaled, n_in, n_out, residues);
    };
    const int64_t n = static_cast<int64_t>(n_in);
    const int64_t w = static_cast<int64_t>(n_in * n_out);
    const PoleBlocks blocks = pole_blocks<Real>(work);
    const int64_t variables = variable_count<Real, Feedthrough>(blocks, w);

    // The objective: the change at the given frequencies (built when the first program needs it,
    // so that a passive model costs one check only). The program also weighs the change where
    // each pole resonates (at its resonance and half a bandwidth to either side), each such
    // frequency like one given frequency: a lightly damped pole outside the given frequencies is
    // otherwise almost free to change, and a tiny change there turns into a large peak that the
    // next iteration cannot undo.
    RealSparse objective, program_objective;
    const auto build_objective = [&]() {
        RealSparse basis;
        build_perturbation_basis<Real, Feedthrough>(frequencies, work, matrices, h, basis);
        objective = RealSparse(basis.transpose()) * basis;
        std::vector<double> resonances;
        for (const Complex& p : work)
            for (double side : {-1.0, 0.0, 1.0}) resonances.push_back((-p.imag() + side * p.real()) / h);
        build_perturbation_basis<Real, Feedthrough>(resonances, work, matrices, h, basis);
        program_objective = objective + RealSparse(basis.transpose()) * basis;
    };
    const std::vector<double> linear(static_cast<size_t>(variables), 0.0);

    if (!Feedthrough) {
        const Eigen::VectorXd sigma = singular_values(matrices.back());
        for (Eigen::Index k = 0; k < sigma.size(); ++k)
            if (work.empty() ? !(sigma[k] <= 1.0) : !(sigma[k] < 1.0)) return infinity;
        if (work.empty()) return 0.0;
    }

    double change = 0.0;
    uint64_t iteration = 0;
    std::vector<Complex> eigenvalues;
    std::vector<double> crossings, tests, peaks;
    std::vector<uint64_t> band_counts;
    std::vector<double> x;
    for (;;) {
        if (Feedthrough) lower_unit_singular_values(matrices.back(), feedthrough_margin);
        // Data whose Hamiltonian has no meaningful eigenvalues cannot be made passive here.
        if (!hamiltonian_eigenvalues(work, matrices, eigenvalues)) return infinity;
        const uint64_t violations =
            find_violation_bands(work, matrices, eigenvalues, crossings, band_counts, h);
        if (violations == 0) {
            store();
            return change;
        }
        if (iteration == max_iterations) {
            store();
            return infinity;
        }
        // The middle of every violation band, and the peaks of the largest singular value inside
        // the bands: a band whose peak lies away from its middle is otherwise pushed down only
        // where it is already lowest, and the iterations stall.
        if (iteration == 0) build_objective();
        violation_test_frequencies(crossings, band_counts, tests);
        violation_peaks(work, matrices, crossings, band_counts, h, peaks);
        tests.insert(tests.end(), peaks.begin(), peaks.end());

        // Frequency rows over the entry changes at the test frequencies, then over the variables.
        // Guard rows at the resonance of every pole keep the singular values there (those of
        // at least one half) from rising above one: the objective weighs only the given
        // frequencies, and a lightly damped pole outside them turns a tiny residue change into a
        // large peak that the next linearisation cannot undo.
        const size_t violation_points = tests.size();
        for (const Complex& p : work) {
            const double resonance = -p.imag() / h;
            bool known = false;  // a violation row there already bounds every singular value σ ≥ 1
            for (size_t k = 0; k < violation_points && !known; ++k)
                known = std::fabs((tests[k] - resonance) * h) <= 1e-9;
            if (!known) tests.push_back(resonance);
        }
        std::vector<Triplet> entry_rows;
        std::vector<double> upper;
        for (size_t k = 0; k < tests.size(); ++k) {
            const ComplexMatrix response = evaluate_response(work, matrices, Complex(0.0, -(tests[k] * h)));
            singular_value_rows(response, static_cast<int64_t>(k) * 2 * w, w, frequency_margin, entry_rows, upper,
                                k < violation_points ? 1.0 : 0.5);
        }
        RealSparse test_basis;
        build_perturbation_basis<Real, Feedthrough>(tests, work, matrices, h, test_basis);
        RealSparse entries(static_cast<int64_t>(upper.size()), 2 * w * static_cast<int64_t>(tests.size()));
        entries.setFromTriplets(entry_rows.begin(), entry_rows.end());
        RealSparse constraints = entries * test_basis;
        if (Feedthrough) {
            std::vector<Triplet> d_rows;
            const int64_t first_row = static_cast<int64_t>(upper.size());
            std::vector<double> d_upper;
            singular_value_rows(matrices.back(), blocks.count * w, Real ? -1 : w, feedthrough_margin, d_rows, d_upper);
            for (Triplet& t : d_rows) t = Triplet(t.row() + first_row, t.col(), t.value());
            std::vector<Triplet> all;
            for (int64_t j = 0; j < constraints.outerSize(); ++j)
                for (RealSparse::InnerIterator it(constraints, j); it; ++it)
                    all.emplace_back(it.row(), it.col(), it.value());
            all.insert(all.end(), d_rows.begin(), d_rows.end());
            upper.insert(upper.end(), d_upper.begin(), d_upper.end());
            constraints.resize(static_cast<int64_t>(upper.size()), variables);
            constraints.setFromTriplets(all.begin(), all.end());
        }
        const std::vector<double> lower(upper.size(), -infinity);
        if (solve_passivity_qp(program_objective, linear, constraints, lower, upper, x) != 0) return infinity;
        // Apply the correction.
        for (size_t j = 0; j < work.size(); ++j) {
            const int64_t first = blocks.first[j];
            if (first < 0) continue;
            ComplexMatrix& residue = matrices[j];
            const bool real_pole = Real && work[j].imag() == 0.0;
            const int64_t partner = Real && !real_pole ? conjugate_partner(work, work[j]) : -1;
            for (int64_t e = 0; e < w; ++e) {
                const double re = x[static_cast<size_t>(first * w + e)];
                const double im = real_pole ? 0.0 : x[static_cast<size_t>((first + 1) * w + e)];
                residue(e / n, e % n) += Complex(re, im);
                if (partner >= 0) matrices[static_cast<size_t>(partner)](e / n, e % n) += Complex(re, -im);
            }
        }
        if (Feedthrough) {
            const int64_t d_first = blocks.count * w;
            for (int64_t e = 0; e < w; ++e) {
                const double re = x[static_cast<size_t>(d_first + e)];
                const double im = Real ? 0.0 : x[static_cast<size_t>(d_first + w + e)];
                matrices.back()(e / n, e % n) += Complex(re, im);
            }
        }

        const Eigen::Map<const Eigen::VectorXd> solution(x.data(), static_cast<Eigen::Index>(x.size()));
        const double energy = solution.dot(objective.selfadjointView<Eigen::Upper>() * solution);
        const double rms = std::sqrt(energy / (2.0 * static_cast<double>(w) * static_cast<double>(frequencies.size())));
        ++iteration;
        change += rms;
    }
}

template void build_perturbation_basis<false, false>(const std::vector<double>&, const std::vector<Complex>&,
                                                     const ResidueMatrices&, double, RealSparse&);
template void build_perturbation_basis<false, true>(const std::vector<double>&, const std::vector<Complex>&,
                                                    const ResidueMatrices&, double, RealSparse&);
template void build_perturbation_basis<true, false>(const std::vector<double>&, const std::vector<Complex>&,
                                                    const ResidueMatrices&, double, RealSparse&);
template void build_perturbation_basis<true, true>(const std::vector<double>&, const std::vector<Complex>&,
                                                   const ResidueMatrices&, double, RealSparse&);

template double enforce_passivity_of<false, false>(std::vector<Complex>&, ResidueList&, size_t, size_t,
                                                   const std::vector<double>&, uint64_t, double, double, double);
template double enforce_passivity_of<false, true>(std::vector<Complex>&, ResidueList&, size_t, size_t,
                                                  const std::vector<double>&, uint64_t, double, double, double);
template double enforce_passivity_of<true, false>(std::vector<Complex>&, ResidueList&, size_t, size_t,
                                                  const std::vector<double>&, uint64_t, double, double, double);
template double enforce_passivity_of<true, true>(std::vector<Complex>&, ResidueList&, size_t, size_t,
                                                 const std::vector<double>&, uint64_t, double, double, double);

bool PoleResidueMatrix::is_passive() const {
    ResidueList list;
    std::vector<std::string> inputs, outputs;
    dense_residues(list, inputs, outputs);
    return check_passivity(poles, list, inputs.size(), outputs.size(), frequency_scaling);
}

double PoleResidueMatrix::enforce_passivity(bool real, bool feedthrough, const std::vector<double>& frequencies,
                                            uint64_t max_iterations, double feedthrough_margin,
                                            double frequency_margin, double* largest_reached) {
    using Driver = double (*)(std::vector<Complex>&, ResidueList&, size_t, size_t, const std::vector<double>&,
                              uint64_t, double, double, double);
    const Driver driver = real ? (feedthrough ? enforce_passivity_of<true, true> : enforce_passivity_of<true, false>)
                               : (feedthrough ? enforce_passivity_of<false, true> : enforce_passivity_of<false, false>);
    // The driver works on copies of the poles and residues: the model changes only once the
    // result is known to be good, so that a failure, an exception (from the solver, say) or
    // another reader while the solver runs never sees a half-corrected model.
    ResidueList list;
    std::vector<std::string> inputs, outputs;
    dense_residues(list, inputs, outputs);
    std::vector<Complex> working_poles = poles;
    double result = driver(working_poles, list, inputs.size(), outputs.size(), frequencies, max_iterations,
                           frequency_scaling, feedthrough_margin, frequency_margin);
    // A corrected model is believed passive only when it passes the check (0 means the driver's
    // own check passed the model as given); a failure leaves the model as it was given, so that
    // a caller never gets a model that is worse than its own.
    if (!std::isfinite(result) ||
        (result > 0.0 && !check_passivity(working_poles, list, inputs.size(), outputs.size(), frequency_scaling))) {
        if (largest_reached)
            *largest_reached =
                largest_singular_value(working_poles, list, inputs.size(), outputs.size(), frequency_scaling);
        return infinity;
    }
    set_dense_residues(list, inputs, outputs);
    poles.swap(working_poles);
    return result;
}

}  // namespace velt
