#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "circuit/passivity.h"
#include "circuit/pole_residue_matrix.h"
#include "core/config.h"
#include "core/quadratic_solver.h"

namespace test_passivity {

using namespace velt;
using Complex = std::complex<double>;

namespace {

// The four forms of the enforcement loop.
constexpr auto enforce_complex = enforce_passivity_of<false, false>;
constexpr auto enforce_complex_feedthrough = enforce_passivity_of<false, true>;
constexpr auto enforce_real = enforce_passivity_of<true, false>;
constexpr auto enforce_real_feedthrough = enforce_passivity_of<true, true>;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Answers every program with a scripted status and solution and records what it was given.
class ScriptedSolver : public QuadraticSolver {
  public:
    int code = 0;
    QuadraticStatus status = QuadraticStatus::Solved;
    double fill = 0.0;
    int calls = 0;
    std::vector<int64_t> rows;
    std::vector<double> upper;

    int solve(const CompressedColumns& p, const std::vector<double>&, const CompressedColumns& a,
              const std::vector<double>&, const std::vector<double>& u, QuadraticStatus& out,
              std::vector<double>& x) override {
        ++calls;
        rows.push_back(a.rows);
        upper = u;
        if (code != 0) return code;
        out = status;
        x.assign(static_cast<size_t>(p.columns), fill);
        return 0;
    }
};

// Installs a solver in the configuration record for the life of a test.
struct SolverScope {
    std::shared_ptr<QuadraticSolver> saved = config.quadratic_solver;
    explicit SolverScope(std::shared_ptr<QuadraticSolver> solver) { config.quadratic_solver = std::move(solver); }
    ~SolverScope() { config.quadratic_solver = saved; }
};

// One input, one output, pole −1, residue 2: |H| = 2 / |1 − j·f| exceeds 1 for |f| < √3.
ResidueList active_single() { return {{Complex(2.0, 0.0), Complex(0.0, 0.0)}}; }

}  // namespace

TEST(PassivityCheck, SingleElementCrossingsAreThePureImaginaryEigenvalues) {
    // H(s) = 2 / (s + 1): |H(−j·h·f)| = 1 at h·f = ±√3.
    const std::vector<Complex> poles{Complex(-1.0, 0.0)};
    ResidueMatrices matrices = residue_matrices(active_single(), 1, 1, 1);
    std::vector<Complex> eigenvalues;
    ASSERT_TRUE(hamiltonian_eigenvalues(poles, matrices, eigenvalues));
    ASSERT_EQ(eigenvalues.size(), 2u);
    EXPECT_NEAR(eigenvalues[0].imag(), std::sqrt(3.0), 1e-12);
    EXPECT_NEAR(eigenvalues[1].imag(), -std::sqrt(3.0), 1e-12);
    EXPECT_NEAR(eigenvalues[0].real(), 0.0, 1e-12);
    std::vector<double> crossings;
    std::vector<uint64_t> counts;
    const double h = 2.0;
    EXPECT_EQ(find_violation_bands(poles, matrices, eigenvalues, crossings, counts, h), 1u);
    ASSERT_EQ(crossings.size(), 2u);
    EXPECT_NEAR(crossings[0], -std::sqrt(3.0) / h, 1e-12);
    EXPECT_NEAR(crossings[1], std::sqrt(3.0) / h, 1e-12);
    EXPECT_EQ(counts, (std::vector<uint64_t>{0, 1, 0}));
    std::vector<double> tests;
    violation_test_frequencies(crossings, counts, tests);
    ASSERT_EQ(tests.size(), 1u);
    EXPECT_NEAR(tests[0], 0.0, 1e-12);
    EXPECT_FALSE(check_passivity(poles, active_single(), 1, 1, h));
}

TEST(PassivityCheck, EigenvalueOrderAndUnorderableData) {
    EXPECT_TRUE(eigenvalue_order(Complex(0.0, 2.0), Complex(5.0, 1.0)));
    EXPECT_TRUE(eigenvalue_order(Complex(1.0, 1.0), Complex(0.0, 1.0)));
    EXPECT_FALSE(eigenvalue_order(Complex(0.0, 1.0), Complex(0.0, 1.0)));
    // Not-a-number poles or residues, and a constant term with a singular value of exactly one
    // (I − DᴴD singular), have no eigenvalues to sort: the model is not passive.
    std::vector<Complex> eigenvalues;
    const ResidueList quiet{{Complex(0.1, 0.0), Complex(0.0, 0.0)}};
    EXPECT_TRUE(check_passivity({Complex(-1.0, 0.0)}, quiet, 1, 1, 1.0));
    EXPECT_FALSE(check_passivity({Complex(not_a_number, 0.0)}, quiet, 1, 1, 1.0));
    EXPECT_FALSE(hamiltonian_eigenvalues({Complex(not_a_number, 0.0)}, residue_matrices(quiet, 1, 1, 1), eigenvalues));
    EXPECT_TRUE(eigenvalues.empty());
    const ResidueList bad{{Complex(0.1, inf), Complex(0.0, 0.0)}};
    EXPECT_FALSE(check_passivity({Complex(-1.0, 0.0)}, bad, 1, 1, 1.0));
    const ResidueList unit{{Complex(0.0, 0.0), Complex(1.0, 0.0)}};
    EXPECT_FALSE(hamiltonian_eigenvalues({Complex(-1.0, 0.0)}, residue_matrices(unit, 1, 1, 1), eigenvalues));
    EXPECT_FALSE(check_passivity({Complex(-1.0, 0.0)}, unit, 1, 1, 1.0));
    EXPECT_TRUE(check_passivity({}, {{Complex(1.0, 0.0)}}, 1, 1, 1.0));
    EXPECT_FALSE(check_passivity({}, {{Complex(not_a_number, 0.0)}}, 1, 1, 1.0));
}

TEST(PassivityBasis, ColumnsFollowTheVariableLayout) {
    const double h = 1.0;
    const std::vector<double> f{0.5};
    const Complex s(0.0, -0.5);
    // Complex member, one entry: (Re a, −Im a) and (Im a, Re a).
    const std::vector<Complex> one{Complex(-1.0, 2.0)};
    RealSparse basis;
    build_perturbation_basis<false, false>(f, one, residue_matrices({{}}, 1, 1, 1), h, basis);
    const Complex a = 1.0 / (s - one[0]);
    ASSERT_EQ(basis.rows(), 2);
    ASSERT_EQ(basis.cols(), 2);
    EXPECT_EQ(basis.coeff(0, 0), a.real());
    EXPECT_EQ(basis.coeff(0, 1), -a.imag());
    EXPECT_EQ(basis.coeff(1, 0), a.imag());
    EXPECT_EQ(basis.coeff(1, 1), a.real());
    // Real member with a pair and a real pole: three blocks; the conjugate has no columns.
    const std::vector<Complex> poles{Complex(-1.0, 2.0), Complex(-3.0, 0.0), Complex(-1.0, -2.0)};
    build_perturbation_basis<true, false>(f, poles, residue_matrices({{}}, 1, 1, 3), h, basis);
    ASSERT_EQ(basis.cols(), 3);
    const Complex b = 1.0 / (s - std::conj(poles[0]));
    const Complex c = 1.0 / (s - poles[1]);
    EXPECT_DOUBLE_EQ(basis.coeff(0, 0), a.real() + b.real());
    EXPECT_DOUBLE_EQ(basis.coeff(1, 1), a.real() - b.real());
    EXPECT_DOUBLE_EQ(basis.coeff(0, 1), -(a.imag() - b.imag()));
    EXPECT_EQ(basis.coeff(0, 2), c.real());
    EXPECT_EQ(basis.coeff(1, 2), c.imag());
    // Feedthrough columns: two per entry for complex D, one (real part) for real D.
    build_perturbation_basis<false, true>(f, one, residue_matrices({{}}, 1, 1, 1), h, basis);
    ASSERT_EQ(basis.cols(), 4);
    EXPECT_EQ(basis.coeff(0, 2), 1.0);
    EXPECT_EQ(basis.coeff(1, 3), 1.0);
    build_perturbation_basis<true, true>(f, poles, residue_matrices({{}}, 1, 1, 3), h, basis);
    ASSERT_EQ(basis.cols(), 4);
    EXPECT_EQ(basis.coeff(0, 3), 1.0);
    EXPECT_EQ(basis.coeff(1, 3), 0.0);
    build_perturbation_basis<false, false>({}, one, residue_matrices({{}}, 1, 1, 1), h, basis);
    EXPECT_EQ(basis.rows(), 0);
    EXPECT_EQ(basis.cols(), 2);
}

TEST(PassivityEnforcement, UnusableProgramsFailWithoutStoring) {
    // A solver status other than solved, solved inaccurately or the iteration limit, a solution
    // that is not finite and a solver error all give +∞ and keep the residues of the call's start.
    struct Case {
        int code;
        QuadraticStatus status;
        double fill;
    };
    for (const Case& c : {Case{0, QuadraticStatus::Other, 2143289344.0}, Case{0, QuadraticStatus::Solved, not_a_number},
                          Case{0, QuadraticStatus::IterationLimit, inf}, Case{3, QuadraticStatus::Solved, 0.0}}) {
        auto solver = std::make_shared<ScriptedSolver>();
        solver->code = c.code;
        solver->status = c.status;
        solver->fill = c.fill;
        SolverScope scope(solver);
        std::vector<Complex> poles{Complex(1.0, 0.0)};
        ResidueList residues = active_single();
        EXPECT_EQ(enforce_complex(poles, residues, 1, 1, {0.0, 1.0}, 20, 1.0, 1e-6, 1e-4), inf);
        EXPECT_EQ(solver->calls, 1);
        EXPECT_EQ(residues, active_single());
        EXPECT_EQ(poles[0], Complex(-1.0, 0.0));  // the reflection stays
    }
    // No solver installed is a failed program too.
    SolverScope none(nullptr);
    std::vector<Complex> poles{Complex(-1.0, 0.0)};
    ResidueList residues = active_single();
    EXPECT_EQ(enforce_complex(poles, residues, 1, 1, {0.0}, 20, 1.0, 1e-6, 1e-4), inf);
}

TEST(PassivityEnforcement, IterationLimitStoresAndInaccurateSolutionsApply) {
    auto solver = std::make_shared<ScriptedSolver>();
    solver->status = QuadraticStatus::SolvedInaccurate;
    solver->fill = -0.25;
    SolverScope scope(solver);
    std::vector<Complex> poles{Complex(-1.0, 0.0)};
    ResidueList residues = active_single();
    // Each program lowers the residue by 0.25 (and moves its imaginary part): the limit of two
    // programs leaves it at 1.5 − 0.5j, still active, stored.
    EXPECT_EQ(enforce_complex(poles, residues, 1, 1, {0.0}, 2, 1.0, 1e-6, 1e-4), inf);
    EXPECT_EQ(solver->calls, 2);
    EXPECT_EQ(residues[0][0], Complex(1.5, -0.5));
    // One frequency row per test frequency: 1 − σ − 1e-4 with σ = |H(0)| = 2.
    EXPECT_EQ(solver->rows, (std::vector<int64_t>{1, 1}));
}

TEST(PassivityEnforcement, ConstantTermLimits) {
    auto solver = std::make_shared<ScriptedSolver>();
    SolverScope scope(solver);
    const ResidueList unit{{Complex(0.0, 0.0), Complex(1.0, 0.0)}};
    // Without feedthrough: σ(D) = 1 fails at once with poles, passes without.
    std::vector<Complex> poles{Complex(-1.0, 0.0)};
    ResidueList residues = unit;
    EXPECT_EQ(enforce_complex(poles, residues, 1, 1, {0.0}, 5, 1.0, 1e-6, 1e-4), inf);
    EXPECT_EQ(residues, unit);
    std::vector<Complex> no_poles;
    ResidueList constant{{Complex(1.0, 0.0)}};
    EXPECT_EQ(enforce_real(no_poles, constant, 1, 1, {0.0}, 5, 1.0, 1e-6, 1e-4), 0.0);
    ResidueList above{{Complex(1.5, 0.0)}};
    EXPECT_EQ(enforce_real(no_poles, above, 1, 1, {0.0}, 5, 1.0, 1e-6, 1e-4), inf);
    // With feedthrough: σ(D) = 1 is lowered to 1 − 1e-6 and the model is then passive.
    residues = unit;
    EXPECT_EQ(enforce_complex_feedthrough(poles, residues, 1, 1, {0.0}, 5, 1.0, 1e-6, 1e-4), 0.0);
    EXPECT_NEAR(residues[0][1].real(), 1.0 - 1e-6, 1e-15);
    EXPECT_EQ(solver->calls, 0);
    // Data that is not finite has no Hamiltonian eigenvalues: +∞ in every member.
    const ResidueList broken_d{{Complex(0.5, 0.0), Complex(not_a_number, 0.0)}};
    residues = broken_d;
    EXPECT_EQ(enforce_complex_feedthrough(poles, residues, 1, 1, {0.0}, 5, 1.0, 1e-6, 1e-4), inf);
    const ResidueList broken_residue{{Complex(inf, 0.0), Complex(0.0, 0.0)}};
    residues = broken_residue;
    EXPECT_EQ(enforce_real(poles, residues, 1, 1, {0.0}, 5, 1.0, 1e-6, 1e-4), inf);
    EXPECT_EQ(solver->calls, 0);
    // No inputs or outputs: nothing changes, not even an unstable pole.
    std::vector<Complex> unstable{Complex(2.0, 1.0)};
    ResidueList empty;
    EXPECT_EQ(enforce_real_feedthrough(unstable, empty, 0, 3, {0.0}, 5, 1.0, 1e-6, 1e-4), 0.0);
    EXPECT_EQ(unstable[0], Complex(2.0, 1.0));
}

TEST(PassivityEnforcement, RealModelsNeedEveryConjugate) {
    auto solver = std::make_shared<ScriptedSolver>();
    SolverScope scope(solver);
    // A complex pole without its conjugate: refused, nothing changed (poles included).
    std::vector<Complex> poles{Complex(1.0, 2.0), Complex(-1.0, 0.0)};
    const ResidueList original{{Complex(2.0, 0.0), Complex(0.5, 0.0), Complex(0.0, 0.0)}};
    ResidueList residues = original;
    EXPECT_EQ(enforce_real(poles, residues, 1, 1, {0.0}, 5, 1.0, 1e-6, 1e-4), inf);
    EXPECT_EQ(poles[0], Complex(1.0, 2.0));
    EXPECT_EQ(residues, original);
    EXPECT_EQ(solver->calls, 0);
    // Poles that become a pair once reflected are paired; corrections of the pair are conjugate.
    solver->fill = 0.125;
    solver->status = QuadraticStatus::IterationLimit;
    std::vector<Complex> pair{Complex(1.0, 2.0), Complex(-1.0, -2.0)};
    ResidueList active{{Complex(3.0, 1.0), Complex(3.0, -1.0), Complex(0.0, 0.0)}};
    EXPECT_EQ(enforce_real(pair, active, 1, 1, {0.0}, 1, 1.0, 1e-6, 1e-4), inf);
    EXPECT_EQ(pair[0], Complex(-1.0, 2.0));
    // The program's variables are residues in the unit of the poles' magnitude (2 here).
    EXPECT_EQ(active[0][0], Complex(3.25, 1.25));
    EXPECT_EQ(active[0][1], Complex(3.25, -1.25));
}

TEST(PassivityEnforcement, ProgramsAreTheSameInAnyFrequencyUnit) {
    // One model and its frequencies in three units (powers of two apart, so the values scale
    // exactly): the programs handed to the solver are identical, and so are the corrections.
    struct Program {
        CompressedColumns p, a;
        std::vector<double> upper;
        ResidueList residues;
    };
    class RecordingSolver : public QuadraticSolver {
      public:
        std::vector<Program> programs;
        int solve(const CompressedColumns& p, const std::vector<double>&, const CompressedColumns& a,
                  const std::vector<double>&, const std::vector<double>& u, QuadraticStatus& out,
                  std::vector<double>& x) override {
            programs.push_back({p, a, u, {}});
            out = QuadraticStatus::Solved;
            x.assign(static_cast<size_t>(p.columns), -0.01);
            return 0;
        }
    };
    std::vector<Program> reference;
    for (double unit : {1.0, std::ldexp(1.0, 30), std::ldexp(1.0, -20)}) {
        auto solver = std::make_shared<RecordingSolver>();
        SolverScope scope(solver);
        std::vector<Complex> poles{Complex(-1.0, 5.0) * unit, Complex(-1.0, -5.0) * unit};
        ResidueList residues{{Complex(1.5, 0.0) * unit, Complex(1.5, 0.0) * unit, Complex(0.0, 0.0)}};
        std::vector<double> frequencies;
        for (int k = -10; k <= 10; ++k) frequencies.push_back(k * unit);
        EXPECT_EQ(enforce_real(poles, residues, 1, 1, frequencies, 3, 1.0, 1e-6, 1e-4), inf);
        ASSERT_EQ(solver->programs.size(), 3u);
        solver->programs.back().residues = residues;
        for (auto& value : solver->programs.back().residues[0]) value /= unit;
        solver->programs.back().residues[0].back() *= unit;  // the constant term is not scaled
        if (reference.empty()) {
            reference = solver->programs;
            continue;
        }
        for (size_t k = 0; k < reference.size(); ++k) {
            EXPECT_EQ(solver->programs[k].p.value, reference[k].p.value);
            EXPECT_EQ(solver->programs[k].a.value, reference[k].a.value);
            EXPECT_EQ(solver->programs[k].upper, reference[k].upper);
        }
        EXPECT_EQ(solver->programs.back().residues, reference.back().residues);
    }
}

TEST(PassivityEnforcement, FailureLeavesTheModelAsItWas) {
    auto solver = std::make_shared<ScriptedSolver>();
    SolverScope scope(solver);
    // An unstable pole and one element of a 2 × 2 grid: the iteration limit is reached (the
    // program changes nothing), and the model keeps its poles and its single residue entry.
    PoleResidueMatrix model;
    model.frequency_scaling = 1.0;
    model.poles = {Complex(1.0, 0.0)};
    model.residues[{"a@0", "x@0"}] = {Complex(2.0, 0.0), Complex(0.0, 0.0)};
    model.residues[{"b@0", "y@0"}] = {Complex(0.1, 0.0), Complex(0.0, 0.0)};
    const ElementMap residues = model.residues;
    double largest = 0.0;
    EXPECT_EQ(model.enforce_passivity(false, false, {0.0, 1.0}, 2, 1e-6, 1e-4, &largest), inf);
    EXPECT_EQ(solver->calls, 2);
    EXPECT_EQ(model.poles, (std::vector<Complex>{Complex(1.0, 0.0)}));
    EXPECT_EQ(model.residues, residues);
    // |2 / (s + 1)| peaks at 2 at f = 0 (the reflected pole is the one the corrections were for).
    EXPECT_NEAR(largest, 2.0, 1e-9);
}

TEST(PassivityEnforcement, SolverExceptionLeavesTheModelAsItWas) {
    // A solver that throws (as an interrupted one does through the module): the poles are not
    // left reflected, the residues not half-corrected.
    class ThrowingSolver : public QuadraticSolver {
      public:
        int solve(const CompressedColumns&, const std::vector<double>&, const CompressedColumns&,
                  const std::vector<double>&, const std::vector<double>&, QuadraticStatus&,
                  std::vector<double>&) override {
            throw std::runtime_error("interrupted");
        }
    };
    SolverScope scope(std::make_shared<ThrowingSolver>());
    PoleResidueMatrix model;
    model.frequency_scaling = 1.0;
    model.poles = {Complex(1.0, 0.0)};
    model.residues[{"a@0", "x@0"}] = {Complex(2.0, 0.0), Complex(0.0, 0.0)};
    model.residues[{"b@0", "y@0"}] = {Complex(0.1, 0.0), Complex(0.0, 0.0)};
    const ElementMap residues = model.residues;
    EXPECT_THROW(model.enforce_passivity(false, false, {0.0, 1.0}, 2, 1e-6, 1e-4), std::runtime_error);
    EXPECT_EQ(model.poles, (std::vector<Complex>{Complex(1.0, 0.0)}));
    EXPECT_EQ(model.residues, residues);
}

TEST(PassivityCheck, PolesNearTheLargestDouble) {
    // From a magnitude of 2^1023.5 on, the nearest power of two is 2^1024, which is infinite; the
    // model must still be checked in a finite unit. H(0) = 0.5 + r / p = 1.5: not passive.
    const double p = 1.5e308;
    EXPECT_TRUE(std::isfinite(passivity_scale({Complex(-p, 0.0)})));
    EXPECT_FALSE(check_passivity({Complex(-p, 0.0)}, {{Complex(p, 0.0), Complex(0.5, 0.0)}}, 1, 1, 2 * M_PI));
}

TEST(PassivityCheck, PeaksInsideViolationBands) {
    // A narrow resonance on a wide one: the band's middle is not where the model peaks.
    const std::vector<Complex> poles{Complex(-1.0, 0.0), Complex(-0.01, -0.6), Complex(-0.01, 0.6)};
    const ResidueList residues{{Complex(1.5, 0.0), Complex(0.01, 0.0), Complex(0.01, 0.0), Complex(0.0, 0.0)}};
    const ResidueMatrices matrices = residue_matrices(residues, 1, 1, 3);
    double sweep = 0.0;
    for (int k = -40000; k <= 40000; ++k)
        sweep = std::max(sweep, largest_singular_value_at(poles, matrices, 1.0, k * 1e-4));
    EXPECT_GE(largest_singular_value(poles, residues, 1, 1, 1.0), sweep - 1e-12);
    EXPECT_LE(largest_singular_value(poles, residues, 1, 1, 1.0), sweep + 1e-4);
    // The same at any unit.
    std::vector<Complex> scaled = poles;
    ResidueList scaled_residues = residues;
    for (auto& p : scaled) p *= 1e9;
    for (size_t k = 0; k < 3; ++k) scaled_residues[0][k] *= 1e9;
    EXPECT_NEAR(largest_singular_value(scaled, scaled_residues, 1, 1, 1.0),
                largest_singular_value(poles, residues, 1, 1, 1.0), 1e-9);
}

}  // namespace test_passivity
