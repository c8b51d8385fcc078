#pragma once
#include <array>
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"

namespace velt {

class PoleResidueMatrix;

// A pole-residue matrix in discrete time. Every element of the matrix that is not entirely zero
// becomes a path from an input key to an output key; every key carries one state value per pole
// and its last input. Setting the time step computes the per-pole recursion (exact for inputs
// that vary linearly between samples) and splits each path delay into whole steps and a fraction,
// realised by a ring-buffer line with linear or four-tap cubic interpolation.
class TimeDomainModel : public BaseType {
  public:
    using Complex = std::complex<double>;

    struct Path {
        uint64_t input_index = 0;
        uint64_t output_index = 0;
        // The element's residues and constant term (P + 1 values), the model's own copy: the
        // matrix may be rewritten in place (passivity enforcement) while the model lives.
        std::vector<Complex> residues;
        uint64_t whole_steps = 0;
        double fraction = 0.0;
        std::string input_name, output_name;
        std::array<double, 4> weights{1.0, 0.0, 0.0, 0.0};

        // Ring length: whole steps, plus 2 for a fraction after at least one whole step; 1 for a
        // fraction alone.
        uint64_t line_length() const;
        // Smallest delay in whole steps at which the input reaches the output.
        uint64_t minimum_delay() const { return (fraction > 0 && whole_steps > 0) ? whole_steps - 1 : whole_steps; }
    };

    struct StepPath {
        int32_t input_index = 0;
        int32_t output_index = 0;
        uint32_t line_length = 0;
        int32_t residue_offset = 0;
        int32_t taps = 0;
        std::array<double, 4> weights{};
    };

    using StateMap = std::map<std::string, std::vector<Complex>>;
    using OutputMap = std::map<std::pair<std::string, std::string>, std::vector<Complex>>;

    static constexpr char time_step_unset_message[] = "Time-stepping requires setting 'time_step' non zero.";

    std::shared_ptr<PoleResidueMatrix> pole_residue_matrix;
    double time_step = 0.0;
    std::vector<Complex> coefficients;  // A block, B block, C block (P values each)
    std::vector<std::string> keys;
    std::unordered_map<std::string, uint64_t> key_index;
    std::vector<Complex> state;  // per key: P pole states, then the last input
    std::vector<uint8_t> active_inputs;
    std::vector<Complex> scratch_state;
    std::vector<uint8_t> scratch_active;
    std::vector<Path> paths;
    std::string native_error;
    uint64_t pole_count = 0;
    std::vector<Complex> step_coefficients;  // (A_j, B_j, C_j) per pole
    std::vector<StepPath> step_paths;
    std::vector<Complex> step_residues;  // per path its P residues and constant term
    std::vector<Complex> delay_lines;
    uint64_t line_stride = 1;
    std::vector<uint64_t> line_heads;
    // Set by build_step_tables: one key, one pole and one path without a delay line (a low-pass),
    // which a committing step runs through straight-line code.
    bool one_pole_one_path = false;
    // With `one_pole_one_path`: the factors A, B, C, r and D of its step, each a as (ar, ar, −ai, ai),
    // for stepping on vector registers.
    alignas(16) double low_pass_factors[20] = {};

    // Built from the matrix (shared, not copied), then discretised for `step`. Throws
    // std::length_error when a delay or a table does not fit the step tables, std::bad_alloc when
    // the lines cannot be held.
    TimeDomainModel(std::shared_ptr<PoleResidueMatrix> matrix, double step);
    // As above, then the history restored (the form the record readers use).
    TimeDomainModel(std::shared_ptr<PoleResidueMatrix> matrix, double step, const StateMap& states,
                    const OutputMap& outputs);
    ~TimeDomainModel() override;

    // Rebuilds keys, paths and every table from the matrix; clears all state.
    void initialize();
    // Re-discretises the model (nothing when `step` is the current value) and resamples the delay
    // lines. On failure (std::length_error, std::bad_alloc) the model is left as it was.
    void set_time_step(double step);

    // One step; reports an unset time step on `error` and leaves the outputs untouched.
    void step_single(const Complex* inputs, Complex* outputs, bool update_state, ErrorHandler& error);
    // One step without the time-step check. With update_state false the model is left as it was.
    void advance(const Complex* inputs, Complex* outputs, bool update_state);
    // The same two, inline (timedomain/time_domain_model_step.h): `native_step_inline` is the
    // native entry's step, false with `native_error` set when the time step is 0.
    inline void advance_inline(const Complex* inputs, Complex* outputs, bool update_state);
    inline bool native_step_inline(const Complex* inputs, Complex* outputs, bool update_state);
    // `count` committing steps without the time-step check, sample t reading the K inputs at
    // inputs + t·K and writing the K outputs at outputs + t·K (the two streams apart); the same
    // results as `count` calls of `advance`, with the state of a one-pole low-pass kept in
    // registers between its samples.
    void advance_series(const Complex* inputs, Complex* outputs, size_t count);
    // Zeroes the history: pole states, last inputs, active flags, delay lines and heads.
    void reset();
    // Restores a history (unknown keys and pairs ignored, lists cut or zero-filled).
    void restore(const StateMap& states, const OutputMap& outputs);
    StateMap state_map() const;
    OutputMap output_map() const;
    void build_step_tables();

    // The longest delay line a model of `matrix` has at `step` (0 without lines), without building
    // it; std::length_error as the constructor throws it.
    static uint64_t longest_line(const PoleResidueMatrix& matrix, double step);

    // True once the time step is set, without poles and with no path delay.
    bool stateless() const;
    // The part of each output that depends on the current input: K×K values [output][input],
    // row-major; empty when the time step is 0 or there are no keys.
    std::vector<Complex> direct_matrix() const;

    std::string to_string(bool repr) const override;

    KELVARA_RECORD_ENTRY_POINTS(TimeDomainModel);

  private:
    static constexpr size_t any_pole_count = size_t(-1);
    // `advance` on the given state and active flags, with FixedPoles poles (any_pole_count: as
    // many as the model has).
    template <size_t FixedPoles>
    inline void advance_with(const Complex* inputs, Complex* outputs, Complex* states, uint8_t* active,
                             bool update_state);
    // A committing step of a model with `one_pole_one_path` set.
    inline void advance_one_pole_one_path(const Complex* inputs, Complex* outputs);
    // The committing steps of an active key of a model with `one_pole_one_path` set, on vector
    // registers: x and v are its pole state and last input, read and left updated.
    void advance_active_low_pass(const Complex* inputs, Complex* outputs, size_t count, Complex& x, Complex& v);
    // advance_with<any_pole_count>, out of line.
    void advance_general(const Complex* inputs, Complex* outputs, Complex* states, uint8_t* active,
                         bool update_state);
    // Adds to `y` what the delay line of path `index` gives for the path value `z`; with
    // update_state `z` becomes the line's newest value.
    void pass_line(size_t index, Complex z, Complex& y, bool update_state);
};

// Interpolation weights of a delay of n whole steps and fraction f (w0 weighs the newest value).
std::array<double, 4> delay_weights(uint64_t whole_steps, double fraction);

// The per-pole recursion of one pole p for a step Δ with frequency scaling h: with
// z = p·Δ·2π/h and k = Δ·2π/h, A = e^z, B = k·(e^z − 1 − z)/z², C = k·((z − 1)·e^z + 1)/z², the
// last two through their series where |z| is small (both k/2 at z = 0).
void pole_recursion(std::complex<double> pole, double step, double scaling, std::complex<double>& a,
                    std::complex<double>& b, std::complex<double>& c);

// The model's native step entry: `context` is the model. Returns 1 (with the model's
// `native_error` set) when its time step is 0.
int64_t time_domain_model_native_step(const std::complex<double>* inputs, std::complex<double>* outputs,
                                      int64_t time_index, bool update_state, bool shutdown, void* context,
                                      double* state, std::complex<double>* cstate);

}  // namespace velt
