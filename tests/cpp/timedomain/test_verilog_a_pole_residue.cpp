/*
 * Pins the Verilog-A equations that pole_residue writes for a matrix of poles and residues, along
 * with its validation messages and their order. The helper run passes a matrix from make_matrix to
 * the block and gathers builder, error and outputs in a BlockRun. For each input in use and each
 * pole the block writes a complex state as two idt equations, and an output is the sum of residue
 * times state plus a constant times the input. Residue lists hold one value per pole and then that
 * constant.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

#include "circuit/pole_residue_matrix.h"
#include "timedomain/verilog_a_blocks.h"

namespace test_verilog_a_pole_residue {

using namespace velt;
using Complex = std::complex<double>;
using Lines = std::vector<std::string>;

namespace {

// As the default frequency scaling it makes the factor two_pi/h equal to 1, so most tests see
// their coefficients unchanged.
constexpr double two_pi = 6.283185307179586;

// Independent reference for the number form: the C library's "%.17e".
std::string printf17(double value) {
    // The longest result, such as a negative number with a three-digit exponent, takes 25
    // characters, so 64 cannot truncate.
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%.17e", value);
    return buffer;
}

PoleResidueMatrix make_matrix(std::vector<Complex> poles, ElementMap residues, double h = two_pi) {
    PoleResidueMatrix matrix;
    matrix.poles = std::move(poles);
    matrix.residues = std::move(residues);
    matrix.frequency_scaling = h;
    return matrix;
}

struct BlockRun {
    VerilogABuilder builder;
    ErrorHandler error;
    std::vector<VerilogASignal> outputs;
    bool ok = false;
};

// Inputs, keys and kinds are matched by position. In kinds, true stands for an optical signal and
// false for an electrical one.
void run(BlockRun& r, const PoleResidueMatrix& matrix, std::vector<bool> kinds = {true, true},
         std::vector<VerilogASignal> inputs = {{"ar", "ai"}, {"br", "bi"}},
         std::optional<std::string> frequency = std::nullopt, std::vector<std::string> keys = {"A", "B"}) {
    r.ok = pole_residue(r.builder, inputs, keys, matrix, kinds, "pr", frequency, r.outputs, r.error);
}

bool contains(const Lines& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(VerilogAPoleResidue, OneElementStatesAndOutputs) {
    BlockRun r;
    run(r, make_matrix({-1e9}, {{{"A", "B"}, {1e9, 0.5}}}));
    ASSERT_TRUE(r.ok) << r.error.message;
    // The state is named after the input A and the pole index 0. Nothing depends on input B, so it
    // gets no state.
    EXPECT_EQ(r.builder.declarations, (Lines{"electrical pr_A_0_re", "electrical pr_A_0_im", "real pr_initial_re",
                                             "real pr_initial_im"}));
    const std::string c = printf17(1e-9);
    // A transient run starts from zero. Other analyses start from the steady state -u/p, which for
    // p = -1e9 is 1e-9 times the input.
    EXPECT_EQ(r.builder.statements,
              (Lines{"if (analysis(\"tran\")) pr_initial_re = (0.0); else pr_initial_re = (((" + c + ")*(ar)))",
                     "if (analysis(\"tran\")) pr_initial_im = (0.0); else pr_initial_im = (((" + c + ")*(ai)))",
                     "V(pr_A_0_re) <+ idt((((-1.00000000000000000e+09)*(V(pr_A_0_re)))) + (ar), pr_initial_re)",
                     "V(pr_A_0_im) <+ idt((((-1.00000000000000000e+09)*(V(pr_A_0_im)))) + (ai), pr_initial_im)"}));
    ASSERT_EQ(r.outputs.size(), 2u);
    // The element leads from A to B, so output A has no contribution and is a literal zero, not an
    // empty expression.
    EXPECT_EQ(r.outputs[0].real, "0.0");
    EXPECT_EQ(r.outputs[0].imag, "0.0");
    EXPECT_EQ(r.outputs[1].real,
              "((((1.00000000000000000e+09)*(V(pr_A_0_re)))) + (((5.00000000000000000e-01)*(ar))))");
    EXPECT_EQ(r.outputs[1].imag,
              "((((1.00000000000000000e+09)*(V(pr_A_0_im)))) + (((5.00000000000000000e-01)*(ai))))");
}

TEST(VerilogAPoleResidue, ZeroResiduesDelaysAndSecondPole) {
    BlockRun zero;
    // An element with only zero values is dropped, and no state is declared for it.
    run(zero, make_matrix({-1e9}, {{{"A", "B"}, {0.0, 0.0}}}));
    EXPECT_TRUE(zero.ok);
    EXPECT_TRUE(zero.builder.declarations.empty());
    EXPECT_EQ(zero.outputs[1].real, "0.0");

    PoleResidueMatrix delayed = make_matrix({-1e9}, {{{"A", "B"}, {1e9, 0.5}}, {{"B", "A"}, {1.0, 0.0}}});
    // A delay of 0.0 counts as none: only the element from A to B gets delay variables.
    delayed.delays = {{{"A", "B"}, 1e-12}, {{"B", "A"}, 0.0}};
    BlockRun d;
    run(d, delayed);
    ASSERT_TRUE(d.ok) << d.error.message;
    EXPECT_TRUE(contains(d.builder.declarations, "real pr_A_B_delay_re"));
    EXPECT_FALSE(contains(d.builder.declarations, "pr_B_A_delay"));
    EXPECT_EQ(d.outputs[1].real, "(pr_A_B_delay_re_initialized)");

    BlockRun two;
    // Two poles need three values. The second pole gets state index 1, and its initial variable
    // takes the suffix _2 because the first pole already holds the name.
    run(two, make_matrix({-1e9, -2e9}, {{{"A", "B"}, {1e9, 1e9, 0.0}}}));
    ASSERT_TRUE(two.ok);
    EXPECT_TRUE(contains(two.builder.declarations, "electrical pr_A_1_re"));
    EXPECT_TRUE(contains(two.builder.declarations, "real pr_initial_re_2"));
}

TEST(VerilogAPoleResidue, CoefficientsAreScaledByTwoPiOverH) {
    const Complex pole(-3.7e8, 1.1e9);
    const Complex residue(2.3e8, -4.1e7);
    for (double h : {1.0, two_pi, 1e-3, 7.5}) {
        BlockRun r;
        run(r, make_matrix({pole}, {{{"A", "B"}, {residue, Complex(0.25, 0.0)}}}, h));
        ASSERT_TRUE(r.ok) << r.error.message;
        // For h = 7.5 the factor is about 0.838, and for h = 1e-3 about 6283.
        const double scale = two_pi / h;
        // Multiplied in this form so that the rounding matches; at 17 decimals even a difference
        // in the last bit would show.
        const Complex p = pole * scale;
        const Complex q = residue * scale;
        EXPECT_TRUE(contains(r.builder.statements, "((" + printf17(p.real()) + ")*(V(pr_A_0_re)))")) << h;
        // The real part of p*x contains -Im(p)*Im(x), hence the minus sign.
        EXPECT_TRUE(contains(r.builder.statements, "((" + printf17(-p.imag()) + ")*(V(pr_A_0_im)))")) << h;
        EXPECT_NE(r.outputs[1].real.find("((" + printf17(q.real()) + ")*(V(pr_A_0_re)))"), std::string::npos);
        EXPECT_NE(r.outputs[1].imag.find("((" + printf17(q.imag()) + ")*(V(pr_A_0_re)))"), std::string::npos);
        // The constant term is not scaled.
        EXPECT_NE(r.outputs[1].real.find("((" + printf17(0.25) + ")*(ar))"), std::string::npos);
    }
}

TEST(VerilogAPoleResidue, CarrierShiftedStateEquations) {
    BlockRun r;
    // Both inputs are real, so their missing imaginary part appears as 0.0 in the equations.
    run(r, make_matrix({{-1e9, 2e9}}, {{{"A", "B"}, {1e9, 0.0}}}), {true, true}, {{"ar", ""}, {"br", ""}},
        std::string("F"));
    ASSERT_TRUE(r.ok) << r.error.message;
    const std::string PR = printf17(-1e9);
    // The carrier expression shifts the imaginary part of the pole by two_pi*F. With F = 1e9 it
    // would be 2e9 + 6.283e9 = 8.283e9.
    const std::string PI = "(" + printf17(2e9) + ") + (6.28318530717958623e+00)*(F)";
    // F is known only when the model runs, so -u/p cannot be computed in advance; it is written
    // out as -u*conj(p)/|p|^2 with this denominator.
    const std::string den = "(" + PR + ")*(" + PR + ") + (" + PI + ")*(" + PI + ")";
    EXPECT_EQ(r.builder.statements[0], "if (analysis(\"tran\")) pr_initial_re = (0.0); else pr_initial_re = ((-(" +
                                           PR + ")*(ar) - (" + PI + ")*(0.0))/(" + den + "))");
    EXPECT_EQ(r.builder.statements[2], "V(pr_A_0_re) <+ idt((" + PR + ")*(V(pr_A_0_re)) - (" + PI +
                                           ")*(V(pr_A_0_im)) + (ar), pr_initial_re)");
    EXPECT_EQ(r.builder.statements[3], "V(pr_A_0_im) <+ idt((" + PI + ")*(V(pr_A_0_re)) + (" + PR +
                                           ")*(V(pr_A_0_im)) + (0.0), pr_initial_im)");
}

TEST(VerilogAPoleResidue, ValidationsInOrder) {
    const ElementMap one = {{{"A", "B"}, {1e9, 0.5}}};
    struct Case {
        PoleResidueMatrix matrix;
        std::vector<std::string> keys;
        std::vector<bool> kinds;
        const char* message;
    };
    std::vector<Case> cases;
    cases.push_back({make_matrix({-1e9}, one), {"A", "B"}, {true}, "Pole-residue signal metadata does not match its keys."});
    cases.push_back({make_matrix({-1e9}, one), {"A", "A"}, {true, true}, "Pole-residue keys must be unique."});
    // The pole 0.0 is invalid too, so these cases also prove that the scaling is checked before
    // the poles.
    for (double h : std::vector<double>{0.0, NAN, -1.0, INFINITY})
        cases.push_back({make_matrix({0.0}, one, h), {"A", "B"}, {true, true},
                         "Pole-residue frequency_scaling must be finite and positive."});
    // A zero real part already fails, since the poles must lie strictly in the left half plane.
    for (Complex p : {Complex(0.0, 1e9), Complex(1e3, 0.0), Complex(NAN, 0.0), Complex(-1.0, INFINITY)})
        cases.push_back({make_matrix({p}, one), {"A", "B"}, {true, true},
                         "Pole-residue poles must be finite and strictly stable."});
    cases.push_back({make_matrix({-1e9}, {{{"A", "B"}, {1.0}}}), {"A", "B"}, {true, true},
                     "Pole-residue element ('A', 'B') has the wrong number of residues."});
    cases.push_back({make_matrix({-1e9}, {{{"A", "B"}, {1.0, Complex(0.0, NAN)}}}), {"A", "B"}, {true, true},
                     "Pole-residue element ('A', 'B') contains non-finite values."});
    // Elements without a match are listed in sorted order and reported before values are checked,
    // so the -1.0 for ('A', 'A') does not surface.
    cases.push_back({make_matrix({-1e9}, one), {"A", "B"}, {true, true},
                     "Pole-residue delays have no matching elements: [('A', 'A'), ('B', 'A')]."});
    // Delays are set on the entry just added, because make_matrix does not take them.
    cases.back().matrix.delays = {{{"B", "A"}, 1.0}, {{"A", "A"}, -1.0}, {{"A", "B"}, 1.0}};
    cases.push_back({make_matrix({-1e9}, one), {"A", "B"}, {true, true},
                     "Pole-residue delay for ('A', 'B') must be finite and non-negative."});
    cases.back().matrix.delays = {{{"A", "B"}, -1e-12}};
    // X occurs in both elements but is listed once, and the names are sorted.
    cases.push_back({make_matrix({-1e9}, {{{"Z", "X"}, {1.0, 0.0}}, {{"X", "B"}, {1.0, 0.0}}}), {"A", "B"},
                     {true, true}, "Pole-residue channels are not present in time-stepper keys: ['X', 'Z']."});
    for (const Case& c : cases) {
        VerilogABuilder builder;
        ErrorHandler error;
        // One placeholder output: if a failing call wrote results for the two keys, the size would
        // change.
        std::vector<VerilogASignal> outputs{{"kept", ""}};
        std::vector<VerilogASignal> inputs{{"ar", ""}, {"br", ""}};
        EXPECT_FALSE(pole_residue(builder, inputs, c.keys, c.matrix, c.kinds, "pr", std::nullopt, outputs, error));
        EXPECT_EQ(error.message, c.message);
        // Validation must finish before anything is written, so a failure leaves the builder
        // empty.
        EXPECT_TRUE(builder.declarations.empty() && builder.statements.empty()) << c.message;
        EXPECT_EQ(outputs.size(), 1u);
    }
}

TEST(VerilogAPoleResidue, ElectricalOutputsNeedARealImpulseResponse) {
    struct Case {
        std::vector<Complex> poles;
        std::vector<Complex> values;
        std::vector<VerilogASignal> inputs;
        bool passes;
        const char* message;
    };
    const char* not_real =
        "Pole-residue element ('A', 'B') does not have a real impulse response required by an electrical output.";
    const std::vector<VerilogASignal> real_inputs{{"ar", ""}, {"br", ""}};
    // Complex poles pass only with conjugate partners whose residues are conjugate as well. Small
    // deviations are tolerated: an imaginary part of 1e-10 beside 1.0 passes, while 1e-6 fails, in
    // a residue or in the constant. Likewise a complex input is refused for a residue of 1.0 but
    // accepted for 1e-10.
    const Case cases[] = {
        {{{-1e9, 2e9}, {-1e9, -2e9}}, {{1e9, 3e8}, {1e9, -3e8}, 0.5}, real_inputs, true, ""},
        {{{-1e9, 2e9}, {-1e9, -2e9}}, {{1e9, 3e8}, {0.0, 0.0}, 0.5}, real_inputs, false, not_real},
        {{{-1e9, 2e9}}, {{1e9, 3e8}, 0.5}, real_inputs, false, not_real},
        {{{-1.0, 0.0}}, {{1.0, 1e-6}, 0.0}, real_inputs, false, not_real},
        {{{-1.0, 0.0}}, {{1.0, 1e-10}, 0.0}, real_inputs, true, ""},
        {{{-1.0, 0.0}}, {0.0, {1.0, 1e-6}}, real_inputs, false, not_real},
        {{{-1.0, 0.0}}, {1.0, 0.0}, {{"ar", "ai"}, {"br", ""}}, false,
         "Electrical output 'B' cannot depend on complex input 'A'."},
        {{{-1.0, 0.0}}, {1e-10, 0.0}, {{"ar", "ai"}, {"br", ""}}, true, ""},
    };
    for (const Case& c : cases) {
        BlockRun r;
        // B is the electrical output here.
        run(r, make_matrix(c.poles, {{{"A", "B"}, c.values}}), {true, false}, c.inputs);
        EXPECT_EQ(r.ok, c.passes) << r.error.message;
        EXPECT_EQ(r.error.message, c.message);
        if (c.passes) {
            // An electrical output must stay real, which is marked by an empty imaginary
            // expression and not by "0.0".
            EXPECT_EQ(r.outputs[1].imag, "");
            EXPECT_FALSE(r.builder.statements.empty());
        }
    }
}

}  // namespace test_verilog_a_pole_residue
