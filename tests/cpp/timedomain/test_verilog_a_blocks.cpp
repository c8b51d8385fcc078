/*
 * Pins the exact Verilog-A text that the blocks for selection, filtering, delay, noise and
 * interpolation generate. The usual path is to hand a block a VerilogABuilder and an ErrorHandler,
 * then compare three things: the returned expression or signal, the lines gathered in the builder,
 * and the error message. The returned text only refers to names that the builder lines declare and
 * assign, so both halves are checked together. Builders are stateful: a name used once changes the
 * names given out later, so the order of calls inside a test matters. Invalid input is covered as
 * well, including cases where text is still written although an error is recorded.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "core/interpolator.h"
#include "timedomain/verilog_a_blocks.h"

namespace test_verilog_a_blocks {

using namespace velt;
using Lines = std::vector<std::string>;

namespace {

// Renders an expected number with the same routine the blocks use, so the expectations don't
// repeat its digit format. The handler is local, so an error raised here would not show up in the
// handler a test checks.
std::string R(double value) {
    ErrorHandler error;
    return render_number(error, value);
}

// Shared by three refusals below: four spline samples, an unsupported method, and coordinates
// other than the default ones.
const char* const unsupported_method =
    "Verilog-A export supports only linear real_imag interpolators, barycentric ones, or cubic splines through at "
    "most three samples.";

// Builds a one-dimensional scalar interpolator. The lengths of x and y are deliberately not
// compared, because the refusal test needs mismatched and empty inputs to get through to
// interpolate.
Interpolator make_interpolator(const std::vector<double>& x, const std::vector<std::complex<double>>& y,
                               int32_t method = Interpolator::Linear, bool real = true) {
    Interpolator interpolator;
    // One row stands for one input dimension, with the samples along the columns. The refusal test
    // resizes this to two rows to get an input that is no longer one-dimensional.
    interpolator.x.resize(1, static_cast<Eigen::Index>(x.size()));
    for (size_t i = 0; i < x.size(); ++i) interpolator.x(0, static_cast<Eigen::Index>(i)) = x[i];
    interpolator.y.push_back(InterpolatorValue{y, real});
    interpolator.method = method;
    interpolator.scalar_value = true;
    return interpolator;
}

// Wraps body lines in the frame expected around a generated function. Body lines must bring their
// own indentation of eight spaces or more, since nothing is added here. The extra variable u
// belongs only to functions that evaluate a polynomial in a normalised coordinate; linear and
// constant ones go without it.
std::string function_text(const Lines& body, bool polynomial_variable, const std::string& name = "g_re") {
    Lines lines = {"analog function real " + name + ";", "    input value;", "    real value;"};
    if (polynomial_variable) lines.push_back("    real u;");
    lines.push_back("    begin");
    lines.insert(lines.end(), body.begin(), body.end());
    lines.push_back("    end");
    lines.push_back("endfunction");
    return join_texts(lines, "\n");
}

}  // namespace

// select declares a variable, assigns it in an if/else statement and returns the name to read it
// by. The caller has to use the returned name, because a repeated request for "flag" yields
// flag_2.
TEST(VerilogASelect, DeclaresAndAssignsUniqueVariables) {
    VerilogABuilder builder;
    EXPECT_EQ(select(builder, "x > 0", "1", "2", "flag"), "flag");
    EXPECT_EQ(select(builder, "y", "a", "b", "flag"), "flag_2");
    EXPECT_EQ(builder.declarations, (Lines{"real flag", "real flag_2"}));
    EXPECT_EQ(builder.statements[0], "if (x > 0) flag = (1); else flag = (2)");

    // With an index and a size given, the same call declares an array and both assigns and returns
    // the indexed element.
    VerilogABuilder array("channel", "channels");
    EXPECT_EQ(select(array, "c", "a", "b", "carrier_frequency"), "carrier_frequency[channel]");
    EXPECT_EQ(array.statements[0],
              "if (c) carrier_frequency[channel] = (a); else carrier_frequency[channel] = (b)");
    // Only the last declaration is compared, because a builder in array mode already starts out
    // with its genvar declaration.
    EXPECT_EQ(array.declarations.back(), "real carrier_frequency[0:channels-1]");
}

// The coefficient acts as the fraction of the old state kept over one interval. At 0 nothing is
// kept and the input passes straight through; at 1 the state never moves from its zero start, so a
// constant zero is returned. Neither end needs a node, hence no declarations before the 0.5 case.
TEST(VerilogALowPass, CoefficientsAndFilterState) {
    VerilogABuilder builder;
    ErrorHandler error;
    EXPECT_EQ(low_pass(builder, "in + 1", 0.0, 1e-12, "lp", error), "in + 1");
    EXPECT_EQ(low_pass(builder, "in", 1.0, 1e-12, "lp", error), "0.00000000000000000e+00");
    EXPECT_TRUE(builder.declarations.empty());
    EXPECT_EQ(low_pass(builder, "in", 0.5, 1e-12, "lp", error), "V(lp)");
    EXPECT_FALSE(error.failed());
    EXPECT_EQ(builder.declarations, (Lines{"electrical lp", "real lp_initial"}));
    // The rate is -ln(c)/dt, so 0.5 over 1e-12 s gives about 6.93e11 per second, and exp(-rate*dt)
    // is 0.5 again. The integrator starts from zero in a transient run and from the input in other
    // analyses, where the filter is then already settled.
    EXPECT_EQ(builder.statements,
              (Lines{"if (analysis(\"tran\")) lp_initial = (0.00000000000000000e+00); else lp_initial = (in)",
                     "V(lp) <+ idt((" + R(-std::log(0.5) / 1e-12) + ")*((in) - V(lp)), lp_initial)"}));
}

// A coefficient outside zero to one, or a non-finite one, is rejected before anything is written,
// and the returned text is empty.
TEST(VerilogALowPass, InvalidCoefficientsAndIntervals) {
    for (double coefficient : std::vector<double>{1.5, -0.1, std::nan(""), INFINITY}) {
        VerilogABuilder builder;
        ErrorHandler error;
        EXPECT_EQ(low_pass(builder, "in", coefficient, 1e-12, "lp", error), "");
        EXPECT_EQ(error.message, "Low-pass coefficient must be finite and between zero and one.");
        EXPECT_TRUE(builder.declarations.empty() && builder.statements.empty());
    }
    VerilogABuilder builder;
    ErrorHandler error;
    // A zero interval is handled differently: the rate becomes ln(2)/0, which is infinite, and the
    // error comes from rendering that number. By then the node name is returned and both
    // statements are in the builder, so the error handler is the only sign of failure.
    EXPECT_EQ(low_pass(builder, "in", 0.5, 0.0, "lp", error), "V(lp)");
    EXPECT_EQ(error.message, "Cannot emit non-finite numeric value inf.");
    EXPECT_EQ(builder.statements.size(), 2u);
}

// Zero and invalid delays hand the input back unchanged and declare nothing; they differ only in
// the error message.
TEST(VerilogADelay, ZeroInvalidAndRealDelays) {
    const VerilogASignal x{"x", ""};
    for (double delay : std::vector<double>{0.0, -1e-12, std::nan(""), INFINITY}) {
        VerilogABuilder builder;
        ErrorHandler error;
        // A frequency is passed in, yet the imaginary part stays "y": without a usable delay there
        // is no phase turn either.
        VerilogASignal result = delay_signal(builder, {"x", "y"}, delay, "d", std::string("f"), error);
        EXPECT_EQ(result.real, "x");
        EXPECT_EQ(result.imag, "y");
        EXPECT_TRUE(builder.declarations.empty());
        // NaN compares unequal to 0.0, so it lands on the error side of this choice together with
        // the negative and infinite delays.
        EXPECT_EQ(error.message, delay == 0.0 ? "" : "Delay must be finite and non-negative.");
    }
    VerilogABuilder builder;
    ErrorHandler error;
    VerilogASignal result = delay_signal(builder, x, 1e-12, "d", std::nullopt, error);
    // 1e-12 has no exact binary form, and seventeen digits after the point make the difference
    // visible.
    const std::string D = "9.99999999999999980e-13";
    EXPECT_EQ(result.real, "d_re_initialized");
    EXPECT_EQ(result.imag, "");
    EXPECT_EQ(builder.declarations, (Lines{"real d_re", "real d_re_initialized"}));
    // During a transient run, absdelay has no valid history until one delay has elapsed, so 0.0 is
    // reported up to that time and the delayed value afterwards. Other analyses read the delayed
    // value directly.
    EXPECT_EQ(builder.statements,
              (Lines{"d_re = absdelay(x, " + D + ", " + D + ")",
                     "if (analysis(\"tran\") && $abstime < (" + D +
                         ")) d_re_initialized = (0.0); else d_re_initialized = (d_re)"}));
}

// Given a frequency expression, the signal is rotated by 2*pi*delay*f and the rotated parts are
// then delayed. A purely real input thereby gains an imaginary part, so two pairs of variables are
// declared instead of one.
TEST(VerilogADelay, FrequencyTurnsThePhaseFirst) {
    VerilogABuilder builder;
    ErrorHandler error;
    VerilogASignal result = delay_signal(builder, {"x", ""}, 1e-12, "d", std::string("f"), error);
    EXPECT_EQ(result.real, "d_re_initialized");
    EXPECT_EQ(result.imag, "d_im_initialized");
    EXPECT_EQ(builder.declarations,
              (Lines{"real d_re", "real d_re_initialized", "real d_im", "real d_im_initialized"}));
    // The delay times 2*pi is folded into one rendered number; only the frequency stays symbolic.
    // The missing imaginary input shows up as the literal 0.0 in the product below.
    const std::string phase = "(" + R(1e-12 * 6.283185307179586) + ")*(f)";
    EXPECT_EQ(builder.statements[0], "d_re = absdelay(((1.0)*cos(" + phase + "))*(x) - ((1.0)*sin(" + phase +
                                         "))*(0.0), 9.99999999999999980e-13, 9.99999999999999980e-13)");
    EXPECT_FALSE(error.failed());
}

// Noise labels share the pool of names with variables, although they are never declared. After "n"
// and "n_2" as labels, the next request for n therefore gives n_3.
TEST(VerilogAWhiteNoise, LabelsAreReservedNotDeclared) {
    VerilogABuilder builder;
    EXPECT_EQ(white_noise(builder, "p", "n"), "white_noise(p, \"n\")");
    EXPECT_EQ(white_noise(builder, "1e-20", "n"), "white_noise(1e-20, \"n_2\")");
    EXPECT_TRUE(builder.declarations.empty());
    EXPECT_EQ(builder.unique("n"), "n_3");
}

// The two integers are the first and last segment, both inclusive, so N breakpoints use 0 to N-2.
// A leaf holds y[i] + slope*(value - x[i]); for the second of three points the slope is
// (30-10)/(2-1) = 20.
TEST(VerilogALinearLookup, BalancedTreeOverTheBreakpoints) {
    ErrorHandler error;
    Lines two;
    emit_linear_lookup("t", {0, 1}, {1, 3}, 0, 0, "  ", two, error);
    EXPECT_EQ(two, (Lines{"  t = " + R(1) + " + (" + R(2) + ")*(value - " + R(0) + ");"}));

    Lines three;
    emit_linear_lookup("t", {0, 1, 2}, {0, 10, 30}, 0, 1, "", three, error);
    EXPECT_EQ(three, (Lines{"if (value < " + R(1) + ") begin",
                            "    t = " + R(0) + " + (" + R(10) + ")*(value - " + R(0) + ");", "end else begin",
                            "    t = " + R(10) + " + (" + R(20) + ")*(value - " + R(1) + ");", "end"}));

    Lines five;
    // Four segments split at breakpoint 2, then at 1 and 3, so two comparisons reach a segment.
    // The line count is four leaves plus three lines (if, else, end) for each of three branches,
    // which makes 13.
    emit_linear_lookup("t", {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, 0, 3, "", five, error);
    ASSERT_EQ(five.size(), 13u);
    EXPECT_EQ(five[0], "if (value < " + R(2) + ") begin");
    EXPECT_EQ(five[1], "    if (value < " + R(1) + ") begin");
    EXPECT_EQ(five[7], "    if (value < " + R(3) + ") begin");
    EXPECT_FALSE(error.failed());

    // Two equal breakpoints give a slope of 1/0. The handler was still clean just above, so this
    // message comes from this call.
    Lines repeated;
    emit_linear_lookup("t", {0, 0}, {0, 1}, 0, 0, "", repeated, error);
    EXPECT_EQ(error.message, "Cannot emit non-finite numeric value inf.");
}

// Without clamping, the line simply continues beyond the samples. With Constant extrapolation, the
// outermost values 1 and 3 are returned at and beyond the end points, and the formula is used only
// in between.
TEST(VerilogAInterpolator, LinearFunctionsWithAndWithoutClamping) {
    const Interpolator linear = make_interpolator({0, 1}, {1, 3});
    VerilogABuilder builder;
    ErrorHandler error;
    VerilogASignal signal;
    EXPECT_EQ(interpolate(builder, linear, "w", "g", signal, error), InterpolationStatus::Written);
    EXPECT_EQ(signal.real, "g_re(w)");
    EXPECT_EQ(signal.imag, "");
    const std::string line = "g_re = " + R(1) + " + (" + R(2) + ")*(value - " + R(0) + ");";
    EXPECT_EQ(builder.functions, (Lines{function_text({"        " + line}, false)}));

    Interpolator clamped = make_interpolator({0, 1}, {1, 3});
    clamped.extrapolation = Interpolator::Constant;
    VerilogABuilder second;
    EXPECT_EQ(interpolate(second, clamped, "w", "g", signal, error), InterpolationStatus::Written);
    EXPECT_EQ(second.functions,
              (Lines{function_text({"        if (value <= " + R(0) + ")", "            g_re = " + R(1) + ";",
                                    "        else if (value >= " + R(1) + ")", "            g_re = " + R(3) + ";",
                                    "        else begin", "            " + line, "        end"},
                                   false)}));
}

// The polynomial is written in u, which runs from 0 at the first sample to 1 at the last, and is
// nested as c0 + u*(c1 + u*c2). For samples of x^2 on 0 to 2, x = 2u, so the coefficients are 0, 0
// and 4.
TEST(VerilogAInterpolator, PolynomialsThroughAllSamples) {
    VerilogABuilder builder;
    ErrorHandler error;
    VerilogASignal signal;
    const Interpolator parabola = make_interpolator({0, 1, 2}, {0, 1, 4}, Interpolator::Barycentric);
    EXPECT_EQ(interpolate(builder, parabola, "w", "g", signal, error), InterpolationStatus::Written);
    EXPECT_EQ(builder.functions.back(),
              function_text({"        u = (value - " + R(0) + ")/" + R(2) + ";",
                             "        g_re = " + R(0) + " + u*(" + R(0) + " + u*(" + R(4) + "));"},
                            true));

    // A spline through two samples is a straight line: 2 + 4u on 1 to 3, giving 4 at the midpoint.
    // Clamping is applied to value before normalising, so u stays within 0 to 1.
    Interpolator spline = make_interpolator({1, 3}, {2, 6}, Interpolator::CubicSpline);
    spline.extrapolation = Interpolator::Constant;
    EXPECT_EQ(interpolate(builder, spline, "w", "h", signal, error), InterpolationStatus::Written);
    EXPECT_EQ(builder.functions.back(),
              function_text({"        u = (min(max(value, " + R(1) + "), " + R(3) + ") - " + R(1) + ")/" + R(2) + ";",
                             "        h_re = " + R(2) + " + u*(" + R(4) + ");"},
                            true, "h_re"));

    // A single sample has no width to divide by, so the function is a plain constant and u is not
    // declared.
    const Interpolator single = make_interpolator({1}, {5}, Interpolator::Barycentric);
    EXPECT_EQ(interpolate(builder, single, "w", "k", signal, error), InterpolationStatus::Written);
    EXPECT_EQ(builder.functions.back(), function_text({"        k_re = " + R(5) + ";"}, false, "k_re"));
    EXPECT_FALSE(error.failed());
}

// Imaginary parts that are zero throughout are dropped even when the data is marked complex. The
// first call therefore uses up only g_re, which is why the second gets g_re_2 but a plain g_im,
// for three functions in total.
TEST(VerilogAInterpolator, ComplexValuesGiveTwoFunctions) {
    VerilogABuilder builder;
    ErrorHandler error;
    VerilogASignal signal;
    const Interpolator zero_imag = make_interpolator({0, 1}, {{1, 0}, {2, 0}}, Interpolator::Linear, false);
    EXPECT_EQ(interpolate(builder, zero_imag, "w", "g", signal, error), InterpolationStatus::Written);
    EXPECT_EQ(signal.imag, "");
    EXPECT_EQ(builder.functions.size(), 1u);
    const Interpolator complex = make_interpolator({0, 1}, {{1, 0}, {2, 1}}, Interpolator::Linear, false);
    EXPECT_EQ(interpolate(builder, complex, "w", "g", signal, error), InterpolationStatus::Written);
    EXPECT_EQ(signal.real, "g_re_2(w)");
    EXPECT_EQ(signal.imag, "g_im(w)");
    EXPECT_EQ(builder.functions.size(), 3u);
}

// Unsupported marks input that the export does not cover, Failed marks input that is broken.
// Refusals found up front must leave both builder and signal alone.
TEST(VerilogAInterpolator, RefusalsAndFailures) {
    struct Case {
        Interpolator interpolator;
        InterpolationStatus status;
        const char* message;
    };
    std::vector<Case> cases;
    cases.push_back({make_interpolator({0, 1, 2, 3}, {0, 1, 2, 3}, Interpolator::CubicSpline),
                     InterpolationStatus::Unsupported, unsupported_method});
    cases.push_back({make_interpolator({0, 1}, {0, 1}, Interpolator::Pchip), InterpolationStatus::Unsupported,
                     unsupported_method});
    cases.push_back({make_interpolator({0, 1}, {0, 1}), InterpolationStatus::Unsupported, unsupported_method});
    // The interpolator was copied into the vector by the push, so the variation is applied to the
    // stored entry. The two dimension cases below work the same way.
    cases.back().interpolator.coords = Interpolator::MagPhase;
    cases.push_back({make_interpolator({0, 1}, {0, 1}), InterpolationStatus::Unsupported,
                     "Verilog-A export supports only one-dimensional interpolators."});
    cases.back().interpolator.x.resize(2, 2);
    cases.push_back({make_interpolator({0, 1}, {0, 1}), InterpolationStatus::Unsupported,
                     "Verilog-A export supports only one-dimensional interpolators."});
    cases.back().interpolator.scalar_value = false;
    cases.push_back({make_interpolator({0, 1}, {0}), InterpolationStatus::Failed,
                     "Interpolator coordinates and values must have equal non-zero length."});
    cases.push_back({make_interpolator({}, {}), InterpolationStatus::Failed,
                     "Interpolator coordinates and values must have equal non-zero length."});
    cases.push_back({make_interpolator({0, 1, 1}, {0, 1, 2}), InterpolationStatus::Failed,
                     "Interpolator coordinates must be strictly increasing."});
    // This sample passes the checks on shape and order and fails only when its numbers are
    // rendered. The function and signal are written by then, despite the Failed status.
    cases.push_back({make_interpolator({0, 1}, {0, NAN}), InterpolationStatus::Failed,
                     "Cannot emit non-finite numeric value nan."});
    for (const Case& c : cases) {
        VerilogABuilder builder;
        ErrorHandler error;
        // The marker text shows whether interpolate assigned the output at all.
        VerilogASignal signal{"untouched", ""};
        EXPECT_EQ(interpolate(builder, c.interpolator, "w", "g", signal, error), c.status);
        EXPECT_EQ(error.message, c.message);
        // A message beginning with "Cannot" identifies the late rendering failure, the one case
        // where output is expected beside the error.
        const bool written = std::string(c.message).rfind("Cannot", 0) == 0;
        EXPECT_EQ(builder.functions.size(), written ? 1u : 0u) << c.message;
        EXPECT_EQ(signal.real, written ? "g_re(w)" : "untouched");
    }
}

}  // namespace test_verilog_a_blocks
