#pragma once
#include <Eigen/Core>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"
#include "core/copy_context.h"

namespace velt {

// One sampled output: a value per sample; real outputs keep zero imaginary parts.
struct InterpolatorValue {
    std::vector<std::complex<double>> samples;
    bool real = false;

    bool operator==(const InterpolatorValue& other) const {
        return real == other.real && samples == other.samples;
    }
};

// Samples of one or more real or complex functions of D real parameters.
class Interpolator : public BaseType {
  public:
    enum Method : int32_t { Linear = 0, Barycentric, CubicSpline, Pchip, Akima, Makima };
    enum Coords : int32_t { RealImag = 0, MagPhase };
    enum Extrapolation : int32_t { Extrapolate = 0, Constant };

    static constexpr const char* method_names[] = {"linear", "barycentric", "cubicspline",
                                                   "pchip",  "akima",       "makima"};
    static constexpr const char* coords_names[] = {"real_imag", "mag_phase"};
    static constexpr const char* extrapolation_names[] = {"extrapolate", "constant"};

    Eigen::MatrixXd x;  // D rows by N columns: column j is sample j
    std::vector<InterpolatorValue> y;
    std::vector<std::string> parameter_names;
    int32_t method = Linear;
    int32_t coords = RealImag;
    int32_t extrapolation = Extrapolate;
    bool scalar_value = false;

    Interpolator() : BaseType(InterpolatorTag) {}
    Interpolator(const Interpolator& other);
    Interpolator& operator=(const Interpolator&) = delete;

    uint64_t dimensions() const { return static_cast<uint64_t>(x.rows()); }
    uint64_t samples() const { return static_cast<uint64_t>(x.cols()); }

    // The copy recorded in the context for `source`, else a new copy recorded there.
    static std::shared_ptr<Interpolator> clone(const std::shared_ptr<Interpolator>& source, CopyContext& context);

    // Real columns: one per real output, two per complex output.
    uint64_t real_columns() const;
    // N rows of the real columns, row-major; built on first use and kept.
    const std::vector<double>& sample_table();
    // Drops the kept sample table; callers that change `x` or `y` of an interpolator that may
    // have been evaluated call it.
    void clear_sample_table() { table_.clear(); }
    // One row of real columns per query (single-parameter samples in ascending order).
    void evaluate_linear(const double* queries, uint64_t count, double* out);

    std::string to_string(bool repr) const override;

    // Same flags and codes, the same sample matrix (shape and exact values), the same outputs
    // (number, real or complex kind, exact values) and the same parameter names.
    bool operator==(const Interpolator& other) const;

    // Name of a code in a table of names ("" outside it).
    template <size_t N>
    static const char* code_name(const char* const (&names)[N], int32_t code) {
        return code >= 0 && static_cast<size_t>(code) < N ? names[code] : "";
    }

    // Records.
    KELVARA_RECORD_ENTRY_POINTS(Interpolator);

  private:
    std::vector<double> table_;
};

}  // namespace velt
