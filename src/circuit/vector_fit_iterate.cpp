// Vector fitting with relaxed pole identification, reduced element by element through QR
// factorisations, in complex form (arbitrary complex poles) and in real form (real poles and
// conjugate pairs with real coefficients).
#include <Eigen/Dense>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <type_traits>
#include <numbers>

#include "circuit/vector_fitting.h"

namespace velt {

namespace {

using Complex = std::complex<double>;
using Eigen::Index;
using ComplexMatrix = Eigen::MatrixXcd;

using std::numbers::pi;
// Real parts nearer to zero than this are pushed off the imaginary axis.
constexpr double axis_distance = 1e-10;
constexpr double small_sigma = 1e-18;
constexpr double large_sigma = 1e18;

// The role of a pole in a list closed under conjugation: real, first (positive imaginary part)
// or second member of a conjugate pair.
enum class Member { real, leading, trailing };

Member member_of(Complex p) {
    if (p.imag() == 0) return Member::real;
    return p.imag() > 0 ? Member::leading : Member::trailing;
}

// Real-part rule for relocated poles: the stable form reflects every pole into the left
// half-plane; the other form keeps the side but leaves no pole within 1e-10 of the axis.
double relocated_real_part(double re, bool stable) {
    if (stable) return std::fabs(re) < axis_distance ? -axis_distance : -std::fabs(re);
    if (re <= 0 && re > -axis_distance) return -axis_distance;
    if (re > 0 && re < axis_distance) return axis_distance;
    return re;
}

// Everything that differs between the complex form (Real false) and the real form (Real true):
// the coefficient type, how complex rows become rows of the least-squares systems, the basis
// and the relocation.
template <bool Real>
struct Form {
    using Scalar = std::conditional_t<Real, double, Complex>;
    using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;

    // Rows of a least-squares system per frequency: the complex row itself, or its real part and
    // (nf rows further down) its imaginary part.
    static constexpr Index rows_per_frequency = Real ? 2 : 1;

    template <class Target>
    static void put(Target& m, Index nf, Index k, Index column, Complex value) {
        if constexpr (Real) {
            m(k, column) = value.real();
            m(nf + k, column) = value.imag();
        } else {
            m(k, column) = value;
        }
    }

    // Columns 0 … P − 1 of the basis: 1/(s − p) per pole, or per real pole and per conjugate
    // pair 1/(s − p) + 1/(s − p̄) and j/(s − p) − j/(s − p̄).
    static void basis(const ComplexValues& s, const ComplexValues& poles, ComplexMatrix& phi) {
        const Complex one(1, 0), j(0, 1);
        const Index nf = static_cast<Index>(s.size());
        if constexpr (Real) {
            Index c = 0;
            for (Complex p : poles) {
                const Member member = member_of(p);
                if (member == Member::trailing) continue;
                if (member == Member::real) {
                    for (Index k = 0; k < nf; ++k) phi(k, c) = one / (s[k] - p);
                    ++c;
                    continue;
                }
                const Complex q = std::conj(p);
                for (Index k = 0; k < nf; ++k) {
                    phi(k, c) = one / (s[k] - p) + one / (s[k] - q);
                    phi(k, c + 1) = j / (s[k] - p) - j / (s[k] - q);
                }
                c += 2;
            }
        } else {
            for (Index c = 0; c < static_cast<Index>(poles.size()); ++c)
                for (Index k = 0; k < nf; ++k) phi(k, c) = one / (s[k] - poles[c]);
        }
    }

    // Zeros of σ(s) = d + Σ c_j · basis_j(s), the new working poles.
    static void relocate(const Vector& x, ComplexValues& poles, bool stable) {
        const Index P = x.size() - 1;
        // Non-finite coefficients have no zeros to find: the eigenvalue iteration cannot converge
        // on them (and, giving up on a 2 x 2 block, reads outside its matrix). No poles end the
        // iteration as a non-finite fit does.
        if (!x.allFinite()) {
            poles.clear();
            return;
        }
        if constexpr (Real) {
            const double u = -1.0 / x(P);
            Eigen::VectorXd b = Eigen::VectorXd::Zero(P);
            Index c = 0;
            for (Complex p : poles) {
                const Member member = member_of(p);
                if (member == Member::real) b(c++) = u;
                else if (member == Member::leading) {
                    b(c) = 2 * u;
                    c += 2;
                }
            }
            Eigen::MatrixXd m = b * x.head(P).transpose();
            c = 0;
            for (Complex p : poles) {
                const Member member = member_of(p);
                if (member == Member::real) {
                    m(c, c) += p.real();
                    ++c;
                } else if (member == Member::leading) {
                    m(c, c) += p.real();
                    m(c, c + 1) += p.imag();
                    m(c + 1, c) -= p.imag();
                    m(c + 1, c + 1) += p.real();
                    c += 2;
                }
            }
            const Eigen::EigenSolver<Eigen::MatrixXd> solver(m, false);
            poles.clear();
            for (Complex lambda : solver.eigenvalues()) {
                const Complex p(relocated_real_part(lambda.real(), stable), lambda.imag());
                const Member member = member_of(p);
                if (member == Member::trailing) continue;
                poles.push_back(p);
                if (member == Member::leading) poles.push_back(std::conj(p));
            }
        } else {
            const Complex u = Complex(-1, 0) / x(P);
            ComplexMatrix m(P, P);
            for (Index i = 0; i < P; ++i)
                for (Index j = 0; j < P; ++j) m(i, j) = u * x(j);
            for (Index i = 0; i < P; ++i) m(i, i) += poles[i];
            const Eigen::ComplexEigenSolver<ComplexMatrix> solver(m, false);
            for (Index i = 0; i < P; ++i) {
                const Complex lambda = solver.eigenvalues()(i);
                poles[i] = Complex(relocated_real_part(lambda.real(), stable), lambda.imag());
            }
        }
    }

    static void clamp(Scalar& d) {
        const double a = std::abs(d);
        if (a < small_sigma) {
            if constexpr (Real) d = a == 0 ? small_sigma : (d / a) * small_sigma;
            else d = a == 0 ? Complex(small_sigma, 0) : Complex(d.real() / a * small_sigma, d.imag() / a * small_sigma);
        } else if (a > large_sigma) {
            if constexpr (Real) d = (d / a) * large_sigma;
            else d = Complex(d.real() / a * large_sigma, d.imag() / a * large_sigma);
        }
    }
};

// One vector-fitting run over fixed data; the members are the working state of the iteration.
// Whether constants are fitted and poles kept stable are plain flags: they choose a few values,
// not the linear algebra, which is compiled once per form.
template <bool Real>
class Fitter {
    using F = Form<Real>;
    using Scalar = typename F::Scalar;
    using Matrix = typename F::Matrix;
    using Vector = typename F::Vector;

  public:
    Fitter(const std::vector<double>& frequencies, const std::vector<ComplexValues>& columns, ComplexValues initial,
           bool feedthrough, bool stable)
        : nf(static_cast<Index>(frequencies.size())), K(static_cast<Index>(columns.size())),
          P(static_cast<Index>(initial.size())), r(feedthrough ? P + 1 : P), feedthrough(feedthrough),
          stable(stable), poles(std::move(initial)) {
        H.resize(nf, K);
        for (Index v = 0; v < K; ++v)
            for (Index k = 0; k < nf; ++k) H(k, v) = columns[v][k];
        if constexpr (Real) {
            stacked_H.resize(2 * nf, K);
            stacked_H.topRows(nf) = H.real();
            stacked_H.bottomRows(nf) = H.imag();
        }
        double sum = 0;
        for (Index v = 0; v < K; ++v)
            for (Index k = 0; k < nf; ++k) sum += H(k, v).real() * H(k, v).real() + H(k, v).imag() * H(k, v).imag();
        norm = std::sqrt(sum);

        double smallest = DBL_MAX;
        for (double f : frequencies)
            if (f != 0 && std::fabs(f) < smallest) smallest = std::fabs(f);
        h = 1 / smallest;
        s.resize(frequencies.size());
        for (size_t k = 0; k < frequencies.size(); ++k) s[k] = Complex(0, -(frequencies[k] * h));

        const double factor = h / (2 * pi);
        for (Complex& p : poles) {
            p = Complex(p.real() * factor, p.imag() * factor);
            if (std::fabs(p.real()) < axis_distance) p = Complex(-axis_distance, p.imag());
        }
        phi = ComplexMatrix::Ones(nf, P + 1);
        F::basis(s, poles, phi);
    }

    VectorFitResult run(uint64_t max_iterations, uint64_t max_stale_iterations, double tolerance) {
        ComplexValues best_poles = poles;
        double best_rms = DBL_MAX;
        if (P > 0 && tolerance < 2 * tolerance + 1) {
            uint64_t iterations_left = max_iterations, stale_budget = max_stale_iterations;
            Vector x(P + 1);
            Matrix X;
            while (stale_budget > 0 && iterations_left > 0) {
                identify_poles_relaxed(x);
                const Scalar d = x(P);
                F::clamp(x(P));
                if (std::real(x(P)) != std::real(d) || std::imag(x(P)) != std::imag(d)) identify_poles_fixed(x);
                F::relocate(x, poles, stable);
                // Non-finite coefficients can leave the real form's eigenvalues unpaired, and the
                // pole list would no longer match the basis: end as on a non-finite error.
                if (static_cast<Index>(poles.size()) != P) break;
                F::basis(s, poles, phi);
                const double rms = fit_residues(X);
                if (rms < best_rms) {
                    best_rms = rms;
                    best_poles = poles;
                    stale_budget = max_stale_iterations;
                } else {
                    --stale_budget;
                }
                --iterations_left;
                if (!(tolerance < rms)) break;
            }
        }

        poles = std::move(best_poles);
        F::basis(s, poles, phi);
        Matrix X;
        const double rms = feedthrough || P > 0 ? fit_residues(X) : model_free_rms();
        return result(X, rms);
    }

  private:
    const Index nf, K, P, r;
    const bool feedthrough, stable;
    ComplexValues poles;
    ComplexMatrix H, phi;
    Eigen::MatrixXd stacked_H;  // real parts of H over its imaginary parts (real form)
    ComplexValues s;
    double norm = 0, h = 0;

    // Solves min ‖G·y − g‖ with the columns of G scaled to unit norm; returns the unscaled y.
    static Vector solve_scaled(Matrix& G, const Vector& g) {
        Eigen::VectorXd q(G.cols());
        for (Index j = 0; j < G.cols(); ++j) {
            q(j) = 1 / G.col(j).norm();
            G.col(j) *= q(j);
        }
        Vector y = Eigen::ColPivHouseholderQR<Matrix>(G).solve(g);
        for (Index j = 0; j < G.cols(); ++j) y(j) *= q(j);
        return y;
    }

    // Rows 0 … (rows_per_frequency·nf − 1) of an element's system: its own unknowns (residues and
    // constant) in columns 0 … r − 1, then −H·Φ for the first `sigma_columns` basis columns.
    void element_rows(Matrix& m, Index v, Index sigma_columns) const {
        for (Index k = 0; k < nf; ++k) {
            for (Index c = 0; c < r; ++c) F::put(m, nf, k, c, phi(k, c));
            for (Index j = 0; j < sigma_columns; ++j) F::put(m, nf, k, r + j, -H(k, v) * phi(k, j));
        }
    }

    // The weighting function σ and its constant from the relaxed problem, element by element:
    // each element's QR keeps only the trailing block that couples to σ.
    void identify_poles_relaxed(Vector& x) const {
        const Index rows = F::rows_per_frequency * nf + 1, n = P + 1;
        const double w = norm / static_cast<double>(nf);
        Matrix m(rows, r + n), G(K * n, n);
        Vector b = Vector::Zero(rows), g(K * n);
        b(rows - 1) = norm;
        // The relaxation row, the same for every element: it fixes the scale of σ.
        m.row(rows - 1).setZero();
        for (Index j = 0; j < n; ++j) m(rows - 1, r + j) = w * phi.col(j).real().sum();
        for (Index v = 0; v < K; ++v) {
            element_rows(m, v, n);
            const Eigen::HouseholderQR<Matrix> qr(m);
            G.block(v * n, 0, n, n) = qr.matrixQR().block(r, r, n, n).template triangularView<Eigen::Upper>();
            const Vector qb = qr.householderQ().adjoint() * b;
            g.segment(v * n, n) = qb.segment(r, n);
        }
        x = solve_scaled(G, g);
    }

    // c_0 … c_{P−1} again for the clamped constant d = x_P, without the relaxation.
    void identify_poles_fixed(Vector& x) const {
        const Index rows = F::rows_per_frequency * nf;
        Matrix m(rows, r + P), G(K * P, P);
        Vector b(rows), g(K * P);
        for (Index v = 0; v < K; ++v) {
            element_rows(m, v, P);
            for (Index k = 0; k < nf; ++k) F::put(b, nf, k, 0, x(P) * H(k, v));
            const Eigen::HouseholderQR<Matrix> qr(m);
            G.block(v * P, 0, P, P) = qr.matrixQR().block(r, r, P, P).template triangularView<Eigen::Upper>();
            const Vector qb = qr.householderQ().adjoint() * b;
            g.segment(v * P, P) = qb.segment(r, P);
        }
        x.head(P) = solve_scaled(G, g);
    }

    // Residues (and constants) of all columns for the current basis; returns the RMS error.
    double fit_residues(Matrix& X) const {
        const auto basis = phi.leftCols(r);
        ComplexMatrix fitted;
        if constexpr (Real) {
            Eigen::MatrixXd a(2 * nf, r);
            a.topRows(nf) = basis.real();
            a.bottomRows(nf) = basis.imag();
            X = Eigen::ColPivHouseholderQR<Eigen::MatrixXd>(a).solve(stacked_H);
            fitted = basis * X.template cast<Complex>();
        } else {
            X = Eigen::ColPivHouseholderQR<ComplexMatrix>(basis).solve(H);
            fitted = basis * X;
        }
        return rms_of(H - fitted);
    }

    double model_free_rms() const { return rms_of(H); }

    double rms_of(const ComplexMatrix& difference) const {
        double e = 0;
        for (Index v = 0; v < difference.cols(); ++v)
            for (Index k = 0; k < nf; ++k) {
                const Complex z = difference(k, v);
                e += z.real() * z.real() + z.imag() * z.imag();
            }
        return std::sqrt(e / static_cast<double>(nf * K));
    }

    VectorFitResult result(const Matrix& X, double rms) const {
        VectorFitResult out;
        out.frequency_scaling = h;
        out.rms_error = rms;
        const bool fitted = X.rows() > 0;
        for (Complex p : poles) {
            const Member member = Real ? member_of(p) : Member::real;
            if (member == Member::trailing) continue;
            out.poles.push_back(p);
            if (member == Member::leading) out.poles.push_back(std::conj(p));
        }
        out.residues.resize(K);
        for (Index v = 0; v < K; ++v) {
            ComplexValues& values = out.residues[v];
            values.reserve(out.poles.size() + 1);
            Index c = 0;
            for (Complex p : poles) {
                const Member member = Real ? member_of(p) : Member::real;
                if (member == Member::trailing) continue;
                const Complex a = fitted ? Complex(X(c, v)) : Complex(0, 0);
                if (member == Member::real) {
                    values.push_back(a);
                    ++c;
                    continue;
                }
                const Complex b(a.real(), fitted ? std::real(X(c + 1, v)) : 0.0);
                values.push_back(b);
                values.push_back(std::conj(b));
                c += 2;
            }
            values.push_back(feedthrough ? Complex(X(P, v)) : Complex(0, 0));
        }
        return out;
    }
};

}  // namespace

size_t max_fit_poles(bool real, bool feedthrough, size_t frequency_count) {
    if (frequency_count < 2) return 0;
    const size_t limit = frequency_count - 2;
    if (real) return limit;
    return std::min(limit, feedthrough ? (frequency_count - 1) / 2 : frequency_count / 2);
}

bool closed_under_conjugation(const ComplexValues& poles) {
    ComplexValues leading, trailing;
    for (Complex p : poles) {
        if (p.imag() > 0) leading.push_back(p);
        else if (p.imag() < 0) trailing.push_back(std::conj(p));
        else if (p.imag() != 0) return false;  // not a number
    }
    if (leading.size() != trailing.size()) return false;
    const auto order = [](Complex a, Complex b) {
        return a.real() < b.real() || (a.real() == b.real() && a.imag() < b.imag());
    };
    std::sort(leading.begin(), leading.end(), order);
    std::sort(trailing.begin(), trailing.end(), order);
    return leading == trailing;
}

template <bool Real, bool Feedthrough, bool Stable>
VectorFitResult vector_fit_iterate(const std::vector<double>& frequencies, const std::vector<ComplexValues>& H,
                                   const ComplexValues& initial_poles, uint64_t max_iterations,
                                   uint64_t max_stale_iterations, double tolerance) {
    VectorFitResult refused;
    refused.rms_error = -1;
    const size_t nf = frequencies.size(), P = initial_poles.size();
    if (P + 1 >= nf || P > max_fit_poles(Real, Feedthrough, nf)) return refused;
    for (const ComplexValues& column : H)
        if (column.size() != nf) return refused;
    // Without data the error normalisation would divide 0 by 0.
    if (H.empty()) return refused;
    if (Real && !closed_under_conjugation(initial_poles)) return refused;
    Fitter<Real> fitter(frequencies, H, initial_poles, Feedthrough, Stable);
    return fitter.run(max_iterations, max_stale_iterations, tolerance);
}

#define VELT_VECTOR_FIT_ITERATE(R, F, S)                                                                    \
    template VectorFitResult vector_fit_iterate<R, F, S>(const std::vector<double>&,                         \
                                                         const std::vector<ComplexValues>&, const ComplexValues&, \
                                                         uint64_t, uint64_t, double);
VELT_VECTOR_FIT_ITERATE(false, false, false)
VELT_VECTOR_FIT_ITERATE(false, false, true)
VELT_VECTOR_FIT_ITERATE(false, true, false)
VELT_VECTOR_FIT_ITERATE(false, true, true)
VELT_VECTOR_FIT_ITERATE(true, false, false)
VELT_VECTOR_FIT_ITERATE(true, false, true)
VELT_VECTOR_FIT_ITERATE(true, true, false)
VELT_VECTOR_FIT_ITERATE(true, true, true)
#undef VELT_VECTOR_FIT_ITERATE

}  // namespace velt
