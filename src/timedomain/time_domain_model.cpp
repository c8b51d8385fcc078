/*
 * Steps a pole-residue matrix through time: each input drives one state per pole, and each nonzero
 * matrix element adds a residue-weighted sum of those states to an output, through a delay line if
 * it has a delay. Construction lays out keys, paths and state, and setting the time step computes
 * the recursion coefficients, splits the delays and resamples the lines. Both end by rebuilding
 * flat step tables, which the stepping code reads instead of the matrix, so any change to paths or
 * coefficients needs that rebuild. State and delay lines can be exported as maps and restored,
 * with line values listed oldest first.
 */
#include "timedomain/time_domain_model.h"
#include "timedomain/time_domain_model_step.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>

#include "base/text_format.h"
#include "circuit/pole_residue_matrix.h"
#include "core/memory_budget.h"
#include "timedomain/time_series.h"

namespace velt {

namespace {

using Complex = TimeDomainModel::Complex;

constexpr double two_pi = 6.283185307179586;

// Longest delay line the 32-bit step tables address (the line index, the residue offset and the
// key indices are all 32-bit there).
constexpr uint64_t table_limit = uint64_t(std::numeric_limits<int32_t>::max());

// Below this |z| the recursion's B and C come from their series: the closed forms subtract
// nearly equal values there.
constexpr double series_radius = 1.0;

// Delay split of one path: whole steps, fraction and weights for a delay of `delay` seconds.
// Throws std::length_error when the line would not fit the step tables.
void split_delay(TimeDomainModel::Path& path, double delay, double step) {
    path.whole_steps = 0;
    path.fraction = 0.0;
    path.weights = {1.0, 0.0, 0.0, 0.0};
    const double d = delay / step;
    const double r = std::round(d);
    // A delay within a relative 1e-9 of a whole number of steps counts as whole, so rounding in
    // the division does not turn it into an interpolated delay with a longer line.
    if (std::fabs(d - r) <= std::max(r, 1.0) * 1e-9) {
        if (r > 0) {
            // The message is empty because the callers catch this and throw again with the names
            // of the element.
            if (!(r <= double(table_limit))) throw std::length_error("");
            path.whole_steps = static_cast<uint64_t>(r);
        }
        return;
    }
    // A negative delay ends up here or in the branch above without changing anything, so it acts
    // as no delay. A delay of 2.5 steps gives 2 whole steps and a fraction of 0.5.
    if (d > 0) {
        // A fraction after n whole steps needs n + 2 slots.
        if (!(d < double(table_limit - 2))) throw std::length_error("");
        const double whole = std::floor(d);
        path.whole_steps = static_cast<uint64_t>(whole);
        path.fraction = d - whole;
        path.weights = delay_weights(path.whole_steps, path.fraction);
    }
}

// Refuses (std::length_error with their size) delay lines of `paths` x `stride` values, with
// `extra` values more built beside them, that this process cannot hold.
void check_line_memory(uint64_t paths, uint64_t stride, uint64_t extra) {
    uint64_t values = 0, bytes = 0;
    // An overflow in any of the three operations becomes the largest size, so a wrapped and
    // seemingly small number cannot pass the memory check.
    if (__builtin_mul_overflow(paths, stride, &values) || __builtin_add_overflow(values, extra, &values) ||
        __builtin_mul_overflow(values, uint64_t(sizeof(Complex)), &bytes))
        bytes = UINT64_MAX;
    if (!memory_fits(bytes))
        throw std::length_error("The delay lines of the time-domain model would take " + memory_size_text(bytes) +
                                ", more than the " + memory_size_text(usable_memory()) +
                                " of memory this process may use.");
}

std::string delay_too_long_message(const TimeDomainModel::Path& path) {
    return "The delay of element ('" + path.input_name + "', '" + path.output_name +
           "') is too long for the time step.";
}

// The delay of a path's element in seconds (0 when the matrix has none).
double element_delay(const PoleResidueMatrix& matrix, const TimeDomainModel::Path& path) {
    auto found = matrix.delays.find({path.input_name, path.output_name});
    return found == matrix.delays.end() ? 0.0 : found->second;
}

void append_model_values(std::string& out, const std::vector<Complex>& values) {
    out += '[';
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        append_complex_text(out, values[i]);
    }
    out += ']';
}

}  // namespace

// Gives the interpolation weights of a fractional delay, newest sample first. The cubic runs
// through delays whole_steps - 1 to whole_steps + 2; at 0.5 its weights are -0.0625, 0.5625,
// 0.5625, -0.0625, which sum to 1. With no whole step the newest point would lie in the future, so
// linear weights over the current and previous samples are used instead.
std::array<double, 4> delay_weights(uint64_t whole_steps, double fraction) {
    if (fraction == 0) return {1.0, 0.0, 0.0, 0.0};
    if (whole_steps == 0) return {1.0 - fraction, fraction, 0.0, 0.0};
    const double t = fraction + 1.0;
    return {-(t - 1) * (t - 2) * (t - 3) / 6, t * (t - 2) * (t - 3) / 2, -t * (t - 1) * (t - 3) / 2,
            t * (t - 1) * (t - 2) / 6};
}

// Coefficients for advancing one pole state by a step while the input runs linearly between
// samples: a scales the old state, b the new input and c the previous input. A pole at 0 gives a =
// 1 and b = c = k / 2, the trapezoidal rule.
void pole_recursion(Complex pole, double step, double scaling, Complex& a, Complex& b, Complex& c) {
    const double k = step * two_pi / scaling;
    const Complex z = pole * k;
    a = std::exp(z);
    if (std::abs(z) < series_radius) {
        // (e^z − 1 − z)/z² = Σ z^n/(n+2)!, ((z − 1)e^z + 1)/z² = Σ (n+1)·z^n/(n+2)!; at |z| < 1
        // the terms fall below 1e-35 by n = 30. Summed from the smallest term up.
        constexpr int terms = 30;
        double factorial_inverse[terms];
        double f = 0.5;  // 1/(n+2)! for n = 0
        for (int n = 0; n < terms; ++n) {
            factorial_inverse[n] = f;
            f /= double(n + 3);
        }
        Complex sb = 0, sc = 0;
        for (int n = terms - 1; n >= 0; --n) {
            // Horner's scheme: each pass multiplies the sum so far by z and adds the next lower
            // term.
            sb = sb * z + factorial_inverse[n];
            sc = sc * z + double(n + 1) * factorial_inverse[n];
        }
        b = k * sb;
        c = k * sc;
    } else {
        const Complex z2 = z * z;
        b = k * (a - 1.0 - z) / z2;
        c = k * ((z - 1.0) * a + 1.0) / z2;
    }
}

// Number of past samples the path must keep: 3 whole steps need 3, 3.5 steps need 5 for the cubic,
// and 0.5 steps need 1 because the current sample is the other point.
uint64_t TimeDomainModel::Path::line_length() const {
    if (fraction == 0) return whole_steps;
    return whole_steps > 0 ? whole_steps + 2 : 1;
}

TimeDomainModel::TimeDomainModel(std::shared_ptr<PoleResidueMatrix> matrix, double step)
    : BaseType(TimeDomainModelTag), pole_residue_matrix(std::move(matrix)) {
    initialize();
    set_time_step(step);
}

TimeDomainModel::TimeDomainModel(std::shared_ptr<PoleResidueMatrix> matrix, double step, const StateMap& states,
                                 const OutputMap& outputs)
    : TimeDomainModel(std::move(matrix), step) {
    // Restoring has to come after the time step is set, since the line lengths depend on it.
    restore(states, outputs);
}

TimeDomainModel::~TimeDomainModel() = default;

// Builds keys, paths and empty state from the matrix. Names come from a sorted set, so key order
// does not depend on the order of the residues. An element with only zero residues gets no path,
// but its names still become keys.
void TimeDomainModel::initialize() {
    const PoleResidueMatrix& matrix = *pole_residue_matrix;
    const uint64_t poles = matrix.poles.size();
    std::set<std::string> names;
    for (const auto& [key, values] : matrix.residues) {
        names.insert(key.first);
        names.insert(key.second);
    }
    // Key indices and residue offsets are 32-bit in the step tables.
    if (names.size() > table_limit || matrix.residues.size() > table_limit ||
        (poles + 1) > table_limit / std::max<uint64_t>(1, matrix.residues.size()))
        throw std::length_error("The pole-residue matrix is too large for a time-domain model.");

    std::vector<Path> new_paths;
    std::unordered_map<std::string, uint64_t> new_index;
    std::vector<std::string> new_keys(names.begin(), names.end());
    for (uint64_t i = 0; i < new_keys.size(); ++i) new_index[new_keys[i]] = i;
    for (const auto& [key, values] : matrix.residues) {
        if (std::all_of(values.begin(), values.end(), [](const Complex& v) { return v == Complex(0.0, 0.0); }))
            continue;
        Path path;
        path.input_index = new_index[key.first];
        path.output_index = new_index[key.second];
        path.residues.assign(poles + 1, Complex(0.0, 0.0));
        // A short list keeps zeros at its end and a long one is cut; entry `poles` is the direct
        // term, which needs no pole state.
        std::copy_n(values.begin(), std::min<size_t>(values.size(), poles + 1), path.residues.begin());
        path.input_name = key.first;
        path.output_name = key.second;
        // Without a time step the delays cannot be split yet; set_time_step does it later.
        if (time_step > 0) {
            try {
                split_delay(path, element_delay(matrix, path), time_step);
            } catch (const std::length_error&) {
                throw std::length_error(delay_too_long_message(path));
            }
        }
        new_paths.push_back(std::move(path));
    }
    // Groups the paths by input and keeps their order within a group. Line rows, heads and residue
    // offsets all go by this order, so it must be settled before they are built.
    std::stable_sort(new_paths.begin(), new_paths.end(),
                     [](const Path& a, const Path& b) { return a.input_index < b.input_index; });
    // Every path gets a row as long as the longest line, and at least one value, so row i starts
    // at i * stride.
    uint64_t stride = 1;
    for (const Path& path : new_paths) stride = std::max(stride, path.line_length());

    check_line_memory(new_paths.size(), stride, 0);
    // State and lines are allocated before any member changes, so a failure here leaves the model
    // intact. Each key has a block with one state per pole followed by its last input.
    std::vector<Complex> new_state(complex_table_size(new_keys.size(), poles + 1));
    std::vector<Complex> new_lines(complex_table_size(new_paths.size(), stride));
    keys = std::move(new_keys);
    key_index = std::move(new_index);
    state = std::move(new_state);
    active_inputs.assign(keys.size(), 0);
    scratch_state.assign(state.size(), Complex(0.0, 0.0));
    scratch_active.assign(keys.size(), 0);
    paths = std::move(new_paths);
    line_stride = stride;
    line_heads.assign(paths.size(), 0);
    delay_lines = std::move(new_lines);
    build_step_tables();
}

// Finds the longest line a time step would need without building a model, skipping zero elements
// as initialize does. A step that is zero, negative or NaN gives 0.
uint64_t TimeDomainModel::longest_line(const PoleResidueMatrix& matrix, double step) {
    uint64_t longest = 0;
    if (!(step > 0)) return 0;
    for (const auto& [key, values] : matrix.residues) {
        if (std::all_of(values.begin(), values.end(), [](const Complex& v) { return v == Complex(0.0, 0.0); }))
            continue;
        Path path;
        path.input_name = key.first;
        path.output_name = key.second;
        try {
            split_delay(path, element_delay(matrix, path), step);
        } catch (const std::length_error&) {
            throw std::length_error(delay_too_long_message(path));
        }
        longest = std::max(longest, path.line_length());
    }
    return longest;
}

void TimeDomainModel::set_time_step(double step) {
    if (step == time_step) return;
    const PoleResidueMatrix& matrix = *pole_residue_matrix;
    const uint64_t poles = matrix.poles.size();
    std::vector<Complex> new_coefficients(complex_table_size(3, poles));
    // Clears the coefficients but leaves paths, pole states and lines alone. The next nonzero step
    // then finds no old step to resample from and starts with empty lines, while the pole states
    // remain.
    if (step == 0) {
        time_step = step;
        coefficients = std::move(new_coefficients);
        build_step_tables();
        return;
    }
    const double old_step = time_step;
    const uint64_t old_stride = line_stride;
    // The coefficients are stored as three consecutive blocks, all a, then all b, then all c.
    for (uint64_t j = 0; j < poles; ++j)
        pole_recursion(matrix.poles[j], step, matrix.frequency_scaling, new_coefficients[j],
                       new_coefficients[poles + j], new_coefficients[2 * poles + j]);

    // New splits and resampled lines are built aside, so a failure leaves the model as it was.
    std::vector<Path> new_paths = paths;
    std::vector<std::vector<Complex>> lines(new_paths.size());
    uint64_t stride = 1, resampled = 0;
    for (size_t i = 0; i < new_paths.size(); ++i) {
        Path& path = new_paths[i];
        const uint64_t old_length = path.line_length();
        try {
            split_delay(path, element_delay(matrix, path), step);
        } catch (const std::length_error&) {
            throw std::length_error(delay_too_long_message(path));
        }
        stride = std::max(stride, path.line_length());
        // A resampled line is built beside the new table.
        if (old_step > 0 && old_length > 0) resampled += path.line_length();
    }
    // Everything is sized before anything is reserved.
    check_line_memory(new_paths.size(), stride, resampled);
    for (size_t i = 0; i < new_paths.size(); ++i) {
        const Path& path = new_paths[i];
        const uint64_t old_length = paths[i].line_length();
        const uint64_t length = path.line_length();
        if (old_step > 0 && old_length > 0 && length > 0) {
            std::vector<Complex> old_line(old_length);
            const uint64_t head = line_heads[i];
            for (uint64_t t = 0; t < old_length; ++t)
                old_line[t] = delay_lines[i * old_stride + (head + t) % old_length];
            std::vector<Complex>& line = lines[i];
            line.resize(length);
            for (uint64_t j = 0; j < length; ++j) {
                // Position of the new sample in old steps, counted from the oldest value. Halving
                // the step puts j = 3 at q = 1.5, the mean of old values 1 and 2.
                const double q = double(j) * step / old_step;
                const double floor_q = std::floor(q);
                // From the last old value on, that value is held; this also keeps g + 1 inside the
                // line. An old length of at least 1 is needed for the subtraction.
                if (!(floor_q < double(old_length - 1))) {
                    line[j] = old_line[old_length - 1];
                } else {
                    const uint64_t g = static_cast<uint64_t>(floor_q);
                    const double w = q - floor_q;
                    line[j] = old_line[g] * (1.0 - w) + old_line[g + 1] * w;
                }
            }
        }
    }
    std::vector<Complex> new_lines(complex_table_size(new_paths.size(), stride));
    for (size_t i = 0; i < lines.size(); ++i) std::copy(lines[i].begin(), lines[i].end(), new_lines.begin() + i * stride);

    // The members change only after the new paths, coefficients and lines are complete.
    time_step = step;
    coefficients = std::move(new_coefficients);
    paths = std::move(new_paths);
    line_stride = stride;
    delay_lines = std::move(new_lines);
    line_heads.assign(paths.size(), 0);
    build_step_tables();
}

// Derives the flat tables used for stepping from the paths and coefficients. The three
// coefficients of a pole are placed side by side here, unlike in the block layout they come from,
// so one pole's update reads neighbouring values.
void TimeDomainModel::build_step_tables() {
    const uint64_t poles = pole_residue_matrix->poles.size();
    pole_count = poles;
    step_coefficients.assign(3 * poles, Complex(0.0, 0.0));
    // Before a time step is set the sizes can differ, and the step coefficients then stay zero.
    if (coefficients.size() == 3 * poles)
        for (uint64_t j = 0; j < poles; ++j) {
            step_coefficients[3 * j] = coefficients[j];
            step_coefficients[3 * j + 1] = coefficients[poles + j];
            step_coefficients[3 * j + 2] = coefficients[2 * poles + j];
        }
    step_paths.assign(paths.size(), StepPath{});
    step_residues.assign(complex_table_size(paths.size(), poles + 1), Complex(0.0, 0.0));
    for (size_t i = 0; i < paths.size(); ++i) {
        const Path& path = paths[i];
        StepPath& record = step_paths[i];
        record.input_index = static_cast<int32_t>(path.input_index);
        record.output_index = static_cast<int32_t>(path.output_index);
        record.line_length = static_cast<uint32_t>(path.line_length());
        record.residue_offset = static_cast<int32_t>(i * (poles + 1));
        // The tap count selects the branch in pass_line: 0 for whole steps only, 2 for linear and
        // 4 for cubic interpolation.
        record.taps = path.fraction == 0 ? 0 : (path.whole_steps > 0 ? 4 : 2);
        record.weights = path.weights;
        std::copy_n(path.residues.begin(), std::min<size_t>(path.residues.size(), poles + 1),
                    step_residues.begin() + record.residue_offset);
    }
    // The shortcut needs a single key, pole and path without a delay line; its state is then just
    // the pole state and the last input.
    one_pole_one_path = keys.size() == 1 && poles == 1 && step_paths.size() == 1 && step_paths[0].line_length == 0 &&
                        state.size() == 2 && active_inputs.size() == 1;
    if (one_pole_one_path) {
        const Complex factors[5] = {step_coefficients[0], step_coefficients[1], step_coefficients[2], step_residues[0],
                                    step_residues[1]};
        for (size_t k = 0; k < 5; ++k) {
            double* packed = low_pass_factors + 4 * k;
            // Each factor is laid out for a packed complex product: 2 + 3i becomes 2, 2, -3, 3.
            // The first pair multiplies the value and the second pair the value with its parts
            // swapped, and the sum is the product.
            packed[0] = packed[1] = factors[k].real();
            packed[2] = -factors[k].imag();
            packed[3] = factors[k].imag();
        }
    }
}

void TimeDomainModel::step_single(const Complex* inputs, Complex* outputs, bool update_state, ErrorHandler& error) {
    // Without a time step the error is reported and the outputs are left untouched.
    if (time_step == 0) {
        error.error(time_step_unset_message);
        return;
    }
    advance(inputs, outputs, update_state);
}

void TimeDomainModel::advance(const Complex* inputs, Complex* outputs, bool update_state) {
    advance_inline(inputs, outputs, update_state);
}

#if defined(__SSE2__)
namespace {

// The committing steps of an active one-pole low-pass from sample `start` on, its pole state x
// and last input v read and left updated, until a sample gives a NaN: returns that sample's index
// (`count` when none does), the sample not stepped. Out of line, so that nothing around it keeps
// the loop's values from staying in registers.
[[gnu::noinline]] size_t low_pass_until_nan(const double* factors, const std::complex<double>* inputs,
                                            std::complex<double>* outputs, size_t start, size_t count,
                                            std::complex<double>& x, std::complex<double>& v) {
    // The state is carried in registers and written back once after the loop, including when a NaN
    // ends it early.
    __m128d xp = packed_load(x), vp = packed_load(v);
    size_t t = start;
    for (; t < count; ++t) {
        const __m128d u = packed_load(inputs[t]);
        __m128d y;
        if (!packed_low_pass_step(factors, u, xp, vp, y)) break;
        packed_store(outputs[t], y);
    }
    packed_store(x, xp);
    packed_store(v, vp);
    return t;
}

}  // namespace

void TimeDomainModel::advance_active_low_pass(const Complex* inputs, Complex* outputs, size_t count, Complex& x,
                                              Complex& v) {
    // The fast loop returns at each NaN, one sample is done by the plain step, and the increment
    // then moves past it. The caller must have an active input already, as the flag is fixed at 1
    // here.
    for (size_t t = 0;; ++t) {
        t = low_pass_until_nan(low_pass_factors, inputs, outputs, t, count, x, v);
        if (t == count) return;
        // A sample with a NaN, through the compiler's product.
        uint8_t active = 1;
        outputs[t] = one_pole_one_path_step(step_coefficients.data(), step_residues.data(), inputs[t], x, v, active);
    }
}
#endif

// Runs `count` committing steps. Inputs and outputs are rows with one value per key, so sample t
// starts at t * key_count.
void TimeDomainModel::advance_series(const Complex* inputs, Complex* outputs, size_t count) {
    if (!one_pole_one_path) {
        const size_t key_count = keys.size();
        for (size_t t = 0; t < count; ++t) advance_inline(inputs + t * key_count, outputs + t * key_count, true);
        return;
    }
    // Local copies: the output stores cannot change them, so they stay in registers.
    const Complex abc[3] = {step_coefficients[0], step_coefficients[1], step_coefficients[2]};
    const Complex r[2] = {step_residues[0], step_residues[1]};
    Complex x = state[0], v = state[1];
    uint8_t active = active_inputs[0];
    size_t t = 0;
    // Only the leading samples go through the check for activity; once the step sets the flag, the
    // rest can take the fast loop.
    for (; t < count && !active; ++t) outputs[t] = one_pole_one_path_step(abc, r, inputs[t], x, v, active);
#if defined(__SSE2__)
    if (t < count) advance_active_low_pass(inputs + t, outputs + t, count - t, x, v);
#else
    for (; t < count; ++t) outputs[t] = one_pole_one_path_step(abc, r, inputs[t], x, v, active);
#endif
    // The local copies must be written back, or the next call would continue from the old state.
    state[0] = x;
    state[1] = v;
    active_inputs[0] = active;
}

void TimeDomainModel::advance_general(const Complex* inputs, Complex* outputs, Complex* states, uint8_t* active,
                                      bool update_state) {
    advance_with<any_pole_count>(inputs, outputs, states, active, update_state);
}

// Adds the delayed value of z to y and, on an update, stores z in the line. The path must have a
// line, since the slot index is taken modulo its length.
void TimeDomainModel::pass_line(size_t index, Complex z, Complex& y, bool update_state) {
    const StepPath& path = step_paths[index];
    Complex* ring = delay_lines.data() + index * line_stride;
    const size_t length = path.line_length;
    const size_t head = line_heads[index];
    // Slot 0 is the oldest value, so slot t lies length - t samples back.
    auto slot = [&](size_t t) -> Complex& { return ring[(head + t) % length]; };
    const auto& w = path.weights;
    if (path.taps == 0) {
        y += slot(0);
    } else if (path.taps == 2) {
        y += w[1] * slot(0) + w[0] * z;
    } else {
        // With one whole step the line holds 3 values and the newest point of the cubic is the
        // current sample. With more, slot 3 is that point: for 2 whole steps the length is 4 and
        // slot 3 lies 1 sample back.
        const Complex c = length == 3 ? z : slot(3);
        y += w[1] * slot(2) + w[0] * c + w[2] * slot(1) + w[3] * slot(0);
    }
    if (update_state) {
        // The new value replaces the oldest one, so this has to follow the reads above.
        slot(0) = z;
        line_heads[index] = (head + 1) % length;
    }
}

// Clears what stepping has accumulated; the time step, paths and coefficients stay valid, so no
// table needs rebuilding.
void TimeDomainModel::reset() {
    std::fill(state.begin(), state.end(), Complex(0.0, 0.0));
    std::fill(delay_lines.begin(), delay_lines.end(), Complex(0.0, 0.0));
    std::fill(line_heads.begin(), line_heads.end(), 0);
    std::fill(active_inputs.begin(), active_inputs.end(), 0);
}

void TimeDomainModel::restore(const StateMap& states, const OutputMap& outputs) {
    reset();
    const size_t block = pole_count + 1;
    for (const auto& [key, values] : states) {
        auto found = key_index.find(key);
        // Names that are not in the matrix are ignored, and a short list leaves the remaining
        // states at zero. Every restored key becomes active, even if its values are all zero.
        if (found == key_index.end()) continue;
        std::copy_n(values.begin(), std::min(values.size(), block), state.begin() + found->second * block);
        active_inputs[found->second] = 1;
    }
    for (size_t i = 0; i < paths.size(); ++i) {
        const uint64_t length = paths[i].line_length();
        if (length == 0) continue;
        auto found = outputs.find({paths[i].input_name, paths[i].output_name});
        if (found == outputs.end()) continue;
        const uint64_t count = std::min<uint64_t>(length, found->second.size());
        std::copy_n(found->second.begin(), count, delay_lines.begin() + i * line_stride);
        // The head goes just after the copied values, so they count as the newest: 2 values in a
        // line of 5 put it at 2, and the zeros in slots 2 to 4 are read first. A full line wraps
        // to 0.
        line_heads[i] = count % length;
    }
}

TimeDomainModel::StateMap TimeDomainModel::state_map() const {
    StateMap result;
    const size_t block = pole_count + 1;
    for (size_t k = 0; k < keys.size(); ++k)
        if (active_inputs[k]) result[keys[k]].assign(state.begin() + k * block, state.begin() + (k + 1) * block);
    return result;
}

TimeDomainModel::OutputMap TimeDomainModel::output_map() const {
    OutputMap result;
    for (size_t i = 0; i < paths.size(); ++i) {
        const uint64_t length = paths[i].line_length();
        std::vector<Complex>& values = result[{paths[i].input_name, paths[i].output_name}];
        values.resize(length);
        for (uint64_t t = 0; t < length; ++t)
            values[t] = delay_lines[i * line_stride + (line_heads[i] + t) % length];
    }
    return result;
}

// True when an output depends on the current inputs alone, which needs a time step, no poles and
// no delay on any path.
bool TimeDomainModel::stateless() const {
    if (time_step == 0 || !pole_residue_matrix->poles.empty()) return false;
    return std::all_of(paths.begin(), paths.end(),
                       [](const Path& path) { return path.whole_steps == 0 && path.fraction == 0; });
}

// Returns how strongly each output reacts to the inputs of the same sample, with outputs as rows
// and inputs as columns. The result is empty without a time step or keys.
std::vector<Complex> TimeDomainModel::direct_matrix() const {
    const size_t n = keys.size();
    if (time_step == 0 || n == 0) return {};
    std::vector<Complex> result(complex_table_size(n, n));
    const size_t poles = pole_count;
    for (size_t i = 0; i < paths.size(); ++i) {
        const Path& path = paths[i];
        double gain = 0.0;
        // The current sample counts fully without a delay and by its first weight if the
        // interpolation reaches it, that is, below 2 whole steps: a delay of 1.5 steps gives
        // -0.0625. Longer delays and exactly one step contribute nothing.
        if (path.whole_steps == 0 && path.fraction == 0)
            gain = 1.0;
        else if (path.fraction > 0 && path.whole_steps <= 1)
            gain = path.weights[0];
        else
            continue;
        const Complex* r = step_residues.data() + i * (poles + 1);
        Complex term = r[poles];
        if (coefficients.size() == 3 * poles)
            for (size_t j = 0; j < poles; ++j) term += r[j] * coefficients[poles + j];
        result[path.output_index * n + path.input_index] += gain * term;
    }
    return result;
}

std::string TimeDomainModel::to_string(bool repr) const {
    const PoleResidueMatrix& matrix = *pole_residue_matrix;
    if (!repr)
        return "Time-domain model with " + std::to_string(matrix.poles.size()) + " poles and " +
               std::to_string(matrix.ports.size() + matrix.ports3d.size()) + " ports";
    // The long form lists matrix, state, line contents and time step, the same data the restoring
    // constructor takes.
    std::string out = "TimeDomainModel(pole_residue_matrix=" + matrix.to_string(true) + ", state={";
    bool first = true;
    for (const auto& [key, values] : state_map()) {
        if (!first) out += ", ";
        first = false;
        out += key + ": ";
        append_model_values(out, values);
    }
    out += "}, output={";
    first = true;
    for (const auto& [names, values] : output_map()) {
        if (!first) out += ", ";
        first = false;
        out += "('" + names.first + "', '" + names.second + "'): ";
        append_model_values(out, values);
    }
    out += "}, time_step=" + format_g(time_step) + ")";
    return out;
}

// Adapter with the signature of the step kernels: `context` must point to a TimeDomainModel, and
// success becomes 0 and failure 1. The model keeps its own state, so the slot arrays are ignored.
int64_t time_domain_model_native_step(const std::complex<double>* inputs, std::complex<double>* outputs,
                                      int64_t, bool update_state, bool, void* context, double*,
                                      std::complex<double>*) {
    return static_cast<TimeDomainModel*>(context)->native_step_inline(inputs, outputs, update_state) ? 0 : 1;
}

}  // namespace velt
