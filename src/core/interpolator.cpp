/*
 * Turns sampled functions into a flat table of real columns, interpolates linearly in that table,
 * and compares, copies and prints the samples. `evaluate_linear` takes its data from
 * `sample_table`, which builds the table on first use and keeps it in `table_`. The table follows
 * from `y`, `coords` and the shape of `x`, so after a change to these it must be cleared before
 * the next evaluation. Each output must hold as many samples as `x` has columns, since the loops
 * index by that count.
 */
#include "core/interpolator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/text_format.h"

namespace velt {

namespace {
using std::numbers::pi;
constexpr double two_pi = 6.283185307179586;

// Python-style complex number; a zero real part is left out, so 1-0.5i gives "1-0.5j" and 2i gives
// "2j".
void append_complex(std::string& out, std::complex<double> value) {
    double a = value.real(), b = value.imag();
    if (a != 0) {
        out += format_g(a);
        out += b >= 0 ? '+' : '-';
        out += format_g(std::fabs(b));
    } else {
        out += format_g(b);
    }
    out += 'j';
}

void append_value(std::string& out, const InterpolatorValue& value) {
    out += '[';
    for (size_t i = 0; i < value.samples.size(); ++i) {
        if (i) out += ", ";
        if (value.real)
            out += format_g(value.samples[i].real());
        else
            append_complex(out, value.samples[i]);
    }
    out += ']';
}
}  // namespace

// The kept table is copied too, so a copy of an evaluated interpolator need not rebuild it. A new
// field must be added to this list, or copies get its default value.
Interpolator::Interpolator(const Interpolator& other)
    : BaseType(other),
      x(other.x),
      y(other.y),
      parameter_names(other.parameter_names),
      method(other.method),
      coords(other.coords),
      extrapolation(other.extrapolation),
      scalar_value(other.scalar_value),
      table_(other.table_) {}

std::shared_ptr<Interpolator> Interpolator::clone(const std::shared_ptr<Interpolator>& source,
                                                  CopyContext& context) {
    if (!source) return nullptr;
    return CopyContext::clone(context.interpolators, source.get(),
                              [&] { return std::make_shared<Interpolator>(*source); });
}

bool Interpolator::operator==(const Interpolator& other) const {
    if (this == &other) return true;
    if (scalar_value != other.scalar_value || method != other.method || coords != other.coords ||
        extrapolation != other.extrapolation)
        return false;
    // The shapes must agree before the loop, which reads both matrices with the indices of one.
    if (x.rows() != other.x.rows() || x.cols() != other.x.cols()) return false;
    for (Eigen::Index j = 0; j < x.cols(); ++j)
        for (Eigen::Index i = 0; i < x.rows(); ++i)
            if (!(x(i, j) == other.x(i, j))) return false;
    return y == other.y && parameter_names == other.parameter_names;
}

// Each output counts once and each complex one once more: one real and two complex outputs give 5
// columns.
uint64_t Interpolator::real_columns() const {
    uint64_t columns = y.size();
    for (const InterpolatorValue& value : y)
        if (!value.real) ++columns;
    return columns;
}

const std::vector<double>& Interpolator::sample_table() {
    if (!table_.empty() || y.empty()) return table_;
    const uint64_t columns = real_columns();
    const uint64_t n = samples();
    table_.assign(columns * n, 0.0);
    if (n == 0) return table_;
    // Only samples of a single parameter have an order along which the phase can be followed; with
    // more parameters it stays as atan2 gives it.
    const bool unwrap = dimensions() == 1;
    uint64_t column = 0;
    for (const InterpolatorValue& value : y) {
        if (value.real) {
            for (uint64_t j = 0; j < n; ++j) table_[j * columns + column] = value.samples[j].real();
            column += 1;
            continue;
        }
        if (coords == RealImag) {
            for (uint64_t j = 0; j < n; ++j) {
                table_[j * columns + column] = value.samples[j].real();
                table_[j * columns + column + 1] = value.samples[j].imag();
            }
        } else {
            double previous = 0;
            for (uint64_t j = 0; j < n; ++j) {
                const std::complex<double> v = value.samples[j];
                double phase = std::atan2(v.imag(), v.real());
                if (unwrap && j > 0) {
                    // The step from the previous sample is brought within pi of zero, so the phase
                    // runs on without jumps. After 3.0, a raw phase of -3.0 gives d = -6.0, then
                    // 0.283 after adding two pi, and 3.283 is stored. Interpolating between the
                    // raw values would sweep through zero instead.
                    double d = phase - previous;
                    if (d > pi) {
                        while (d > pi) d -= two_pi;
                    } else {
                        while (d < -pi) d += two_pi;
                    }
                    phase = previous + d;
                }
                previous = phase;
                table_[j * columns + column] = std::hypot(v.real(), v.imag());
                table_[j * columns + column + 1] = phase;
            }
        }
        column += 2;
    }
    return table_;
}

// Expects one row in `x` and room for `count` times `real_columns()` doubles in `out`. `method` is
// not consulted. Rows stay in the form of the table, so with MagPhase a complex output yields
// magnitude and phase.
void Interpolator::evaluate_linear(const double* queries, uint64_t count, double* out) {
    const std::vector<double>& table = sample_table();
    const uint64_t columns = real_columns();
    const uint64_t n = samples();
    if (columns == 0) return;
    if (n == 0) {
        std::fill(out, out + count * columns, std::numeric_limits<double>::quiet_NaN());
        return;
    }
    // One sample spans no interval, so it holds for every query, whatever the extrapolation code.
    if (n == 1) {
        for (uint64_t q = 0; q < count; ++q) std::copy(table.begin(), table.begin() + columns, out + q * columns);
        return;
    }
    const double* xs = x.data();  // one coordinate per sample
    const double first = xs[0], last = xs[n - 1];
    for (uint64_t q = 0; q < count; ++q) {
        double u = queries[q];
        if (extrapolation == Constant) {
            if (u < first) u = first;
            if (last < u) u = last;
        }
        // upper_bound finds the first coordinate above u and the interval starts one before it,
        // kept within 0 and n - 2. With coordinates 0, 1, 3, u = 2 gives p = 2, s = 1 and w = 0.5;
        // u = 3 gives p = 3, still s = 1, and w = 1; u = -1 gives s = 0 and w = -1, which extends
        // the first line. At repeated inner coordinates the last of the equal samples counts.
        uint64_t p = static_cast<uint64_t>(std::upper_bound(xs, xs + n, u) - xs);
        uint64_t s = p == 0 ? 0 : std::min(p - 1, n - 2);
        double width = xs[s + 1] - xs[s];
        // Equal coordinates at either end make the end interval empty: beyond it the nearer
        // sample holds, instead of a division by zero.
        double w = width != 0 ? (u - xs[s]) / width : (u < xs[s] ? 0.0 : 1.0);
        const double* low = table.data() + s * columns;
        const double* high = low + columns;
        double* row = out + q * columns;
        for (uint64_t c = 0; c < columns; ++c) row[c] = (high[c] - low[c]) * w + low[c];
    }
}

std::string Interpolator::to_string(bool repr) const {
    const uint64_t n = samples(), d = dimensions();
    std::string out;
    if (!repr) {
        out = "Interpolator for " + std::to_string(y.size()) + (y.size() == 1 ? " value" : " values") +
              " with " + std::to_string(n) + (n == 1 ? " sample" : " samples");
        // The parameter count is named only from two up.
        if (d >= 2) out += " and " + std::to_string(d) + " parameters";
        return out;
    }
    out = "Interpolator(x=[";
    for (uint64_t j = 0; j < n; ++j) {
        if (j) out += ", ";
        // A single parameter prints as a flat list, several as one inner list per sample.
        if (d == 1) {
            out += format_g(x(0, static_cast<Eigen::Index>(j)));
            continue;
        }
        out += '[';
        for (uint64_t k = 0; k < d; ++k) {
            if (k) out += ", ";
            out += format_g(x(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(j)));
        }
        out += ']';
    }
    out += "], y=";
    // A scalar interpolator prints its one output without the outer list.
    if (scalar_value && !y.empty()) {
        append_value(out, y.front());
    } else {
        out += '[';
        for (size_t i = 0; i < y.size(); ++i) {
            if (i) out += ", ";
            append_value(out, y[i]);
        }
        out += ']';
    }
    out += ", method=\"";
    out += code_name(method_names, method);
    out += "\", coords=\"";
    out += code_name(coords_names, coords);
    out += "\", extrapolation=\"";
    out += code_name(extrapolation_names, extrapolation);
    out += "\", parameter_names=(";
    for (size_t i = 0; i < parameter_names.size(); ++i) {
        if (i) out += ", ";
        out += '"' + parameter_names[i] + '"';
    }
    out += "))";
    return out;
}

}  // namespace velt
