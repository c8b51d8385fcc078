// One-dimensional interpolators written as analog functions: piecewise-linear lookups over the
// breakpoints, or the one polynomial through all samples in a normalised coordinate.
#include <cmath>

#include "core/interpolator.h"
#include "timedomain/verilog_a_blocks.h"

namespace velt {

namespace {

// Power-form coefficients c_0..c_{n−1} of the polynomial through (t_i, v_i), with
// t_i = (x_i − x_0)/(x_{n−1} − x_0): Newton's divided differences, then the Newton form expanded.
std::vector<double> normalised_polynomial(const std::vector<double>& x, const std::vector<double>& v) {
    // Needs at least two samples with distinct coordinates; a single one would make the span zero.
    // For x = {0, 1, 2} and v = {0, 1, 4}, t is {0, 0.5, 1}, the differences are {0, 2, 4} and the
    // expansion gives {0, 0, 4}: 4u² with u = value/2, which is value².
    const size_t n = x.size();
    std::vector<double> t(n), g(v);
    const double span = x[n - 1] - x[0];
    for (size_t i = 0; i < n; ++i) t[i] = (x[i] - x[0]) / span;
    // m runs downwards because g[m - 1] must still hold the difference of the previous order when
    // g[m] is replaced.
    for (size_t j = 0; j + 1 < n; ++j)
        for (size_t m = n - 1; m >= j + 1; --m) g[m] = (g[m] - g[m - 1]) / (t[m] - t[m - 1 - j]);
    // Multiplies out the Newton form from the innermost factor; m runs upwards so that g[m + 1] is
    // still the coefficient from before this factor.
    for (size_t k = n - 1; k-- > 0;)
        for (size_t m = k; m + 1 < n; ++m) g[m] = g[m] - t[k] * g[m + 1];
    return g;
}

}  // namespace

// `lo` and `hi` number segments, not points: segment k lies between x[k] and x[k + 1], so `hi` may
// be at most x.size() - 2. The recursion writes a binary tree of comparisons, and the first and
// last segments extend beyond the breakpoints. The text reads a variable called `value`, which the
// enclosing function must declare.
void emit_linear_lookup(std::string_view target, const std::vector<double>& x, const std::vector<double>& y,
                        size_t lo, size_t hi, const std::string& indentation, std::vector<std::string>& lines,
                        ErrorHandler& error) {
    if (lo == hi) {
        const double slope = (y[lo + 1] - y[lo]) / (x[lo + 1] - x[lo]);
        lines.push_back(indentation + std::string(target) + " = " + render_number(error, y[lo]) + " + (" +
                        render_number(error, slope) + ")*(value - " + render_number(error, x[lo]) + ");");
        return;
    }
    // Rounding up keeps m above lo, so both halves are non-empty and the recursion ends. For
    // segments 0 to 2, m is 1: segment 0 goes left, 1 and 2 go right. A value equal to x[m] takes
    // the upper segment.
    const size_t m = (lo + hi + 1) / 2;
    const std::string inner = indentation + "    ";
    lines.push_back(indentation + "if (value < " + render_number(error, x[m]) + ") begin");
    emit_linear_lookup(target, x, y, lo, m - 1, inner, lines, error);
    lines.push_back(indentation + "end else begin");
    emit_linear_lookup(target, x, y, m, hi, inner, lines, error);
    lines.push_back(indentation + "end");
}

std::string interpolation_function(VerilogABuilder& builder, std::string_view name, std::string_view suffix,
                                   const std::vector<double>& values, const std::vector<double>& x,
                                   std::string_view argument, InterpolationForm form, ErrorHandler& error) {
    const size_t n = x.size();
    // Inside an analog function its own name is the variable that holds the result, so the
    // branches below assign to `f`.
    const std::string f = builder.unique(std::string(name) + "_" + std::string(suffix));
    auto R = [&error](double value) { return render_number(error, value); };
    std::vector<std::string> lines = {"analog function real " + f + ";", "    input value;", "    real value;"};
    if (form.polynomial && n >= 2) lines.push_back("    real u;");
    lines.push_back("    begin");
    // One sample gives a constant in each form. This case must come first, because n - 2 would
    // wrap around and the span would be zero.
    if (n == 1) {
        lines.push_back("        " + f + " = " + R(values[0]) + ";");
    } else if (!form.polynomial && !form.clamped) {
        emit_linear_lookup(f, x, values, 0, n - 2, "        ", lines, error);
    } else if (!form.polynomial) {
        lines.push_back("        if (value <= " + R(x[0]) + ")");
        lines.push_back("            " + f + " = " + R(values[0]) + ";");
        lines.push_back("        else if (value >= " + R(x[n - 1]) + ")");
        lines.push_back("            " + f + " = " + R(values[n - 1]) + ";");
        lines.push_back("        else begin");
        emit_linear_lookup(f, x, values, 0, n - 2, "            ", lines, error);
        lines.push_back("        end");
    } else {
        const std::vector<double> c = normalised_polynomial(x, values);
        const std::string V =
            form.clamped ? "min(max(value, " + R(x[0]) + "), " + R(x[n - 1]) + ")" : std::string("value");
        // Horner's scheme, built from the highest coefficient outwards: three coefficients give c0
        // + u*(c1 + u*(c2)).
        std::string H = R(c[n - 1]);
        for (size_t k = n - 1; k-- > 0;) H = R(c[k]) + " + u*(" + H + ")";
        lines.push_back("        u = (" + V + " - " + R(x[0]) + ")/" + R(x[n - 1] - x[0]) + ";");
        lines.push_back("        " + f + " = " + H + ";");
    }
    lines.push_back("    end");
    lines.push_back("endfunction");
    builder.function(join_texts(lines, "\n"));
    return f + "(" + std::string(argument) + ")";
}

InterpolationStatus interpolate(VerilogABuilder& builder, const Interpolator& interpolator, std::string_view argument,
                                std::string_view name, VerilogASignal& signal, ErrorHandler& error) {
    const uint64_t n = interpolator.samples();
    InterpolationForm form;
    bool supported = true;
    // A cubic spline is accepted only up to three samples, where it is written as the single
    // polynomial through them.
    switch (interpolator.method) {
        case Interpolator::Linear: form.polynomial = false; break;
        case Interpolator::Barycentric: form.polynomial = true; break;
        case Interpolator::CubicSpline:
            supported = n <= 3;
            form.polynomial = true;
            break;
        default: supported = false;
    }
    if (!supported || interpolator.coords != Interpolator::RealImag) {
        error.error(
            "Verilog-A export supports only linear real_imag interpolators, barycentric ones, or cubic splines "
            "through at most three samples.");
        return InterpolationStatus::Unsupported;
    }
    if (interpolator.dimensions() != 1 || !interpolator.scalar_value || interpolator.y.size() != 1) {
        error.error("Verilog-A export supports only one-dimensional interpolators.");
        return InterpolationStatus::Unsupported;
    }
    const InterpolatorValue& value = interpolator.y[0];
    if (n < 1 || n != value.samples.size()) {
        error.error("Interpolator coordinates and values must have equal non-zero length.");
        return InterpolationStatus::Failed;
    }
    // The imaginary parts stay zero when the value is marked real.
    std::vector<double> x(n), a(n), b(n, 0.0);
    bool is_complex = false;
    for (uint64_t i = 0; i < n; ++i) {
        x[i] = interpolator.x(0, static_cast<Eigen::Index>(i));
        a[i] = value.samples[i].real();
        if (!value.real) b[i] = value.samples[i].imag();
        if (b[i] != 0.0) is_complex = true;
        // Written as a negated comparison so that NaN is refused along with equal and falling
        // coordinates. The segment slopes and divided differences divide by these gaps.
        if (i > 0 && !(x[i - 1] < x[i])) {
            error.error("Interpolator coordinates must be strictly increasing.");
            return InterpolationStatus::Failed;
        }
    }
    form.clamped = interpolator.extrapolation == Interpolator::Constant;
    VerilogASignal result;
    result.real = interpolation_function(builder, name, "re", a, x, argument, form, error);
    // Without a non-zero imaginary sample no second function is written and `imag` stays empty.
    if (is_complex) result.imag = interpolation_function(builder, name, "im", b, x, argument, form, error);
    // The early returns leave `signal` untouched, but a number that fails to render is noticed
    // only after this assignment, so check the status before using it.
    signal = std::move(result);
    return error.failed() ? InterpolationStatus::Failed : InterpolationStatus::Written;
}

}  // namespace velt
