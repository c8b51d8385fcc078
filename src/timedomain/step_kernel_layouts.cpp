// What each built-in step kernel reads and writes, judged from its count and index slots: the
// sizes its state and cstate arrays and its key list need, checked once before stepping so that
// the kernels themselves run unchecked.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/expression.h"
#include "timedomain/step_kernels.h"
#include "timedomain/time_domain_model.h"

namespace velt {

namespace {

// Walks a layout in reading order and keeps the first fault met.
class LayoutWalk {
  public:
    explicit LayoutWalk(const StepLayoutInput& input) : input_(input) {}

    // The state holds at least n values.
    bool state(size_t n) { return need(n <= input_.state_size, StepLayoutFault::state_short, n); }
    // A count or index slot within [low, high] (high inclusive), read rounded.
    bool count(size_t slot, int64_t low, int64_t high, int64_t& value) {
        if (!state(slot + 1)) return false;
        value = slot_integer(input_.state[slot]);
        return need(value != invalid_slot_value && value >= low && value <= high, StepLayoutFault::invalid_slot, slot);
    }
    bool count(size_t slot, int64_t low, int64_t& value) { return count(slot, low, max_count, value); }
    bool cstate(size_t n) { return need(n <= input_.cstate_size, StepLayoutFault::cstate_short, n); }
    bool keys(size_t n) { return need(n <= input_.key_count, StepLayoutFault::keys_short, n); }
    bool invalid(size_t slot) { return need(false, StepLayoutFault::invalid_slot, slot); }
    bool no_context() { return need(false, StepLayoutFault::context_missing, 0); }
    double at(size_t slot) const { return input_.state[slot]; }
    const void* context() const { return input_.context; }
    StepLayoutCheck result() const { return result_; }

    // Counts beyond this make the array sizes they imply overflow nothing below: 2^40 values.
    static constexpr int64_t max_count = int64_t(1) << 40;

  private:
    bool need(bool condition, StepLayoutFault fault, size_t value) {
        if (result_.fault != StepLayoutFault::none) return false;
        if (!condition) result_ = {fault, value};
        return condition;
    }

    const StepLayoutInput& input_;
    StepLayoutCheck result_;
};

// Fixed layouts: state values, cstate values and keys.
StepLayoutCheck fixed_layout(const StepLayoutInput& input, size_t state, size_t cstate, size_t keys) {
    LayoutWalk walk(input);
    if (walk.state(state) && walk.cstate(cstate)) walk.keys(keys);
    return walk.result();
}

// Layouts of `state` values whose keys are `keys`, one more when the option at `option_slot` is on.
StepLayoutCheck optional_key_layout(const StepLayoutInput& input, size_t state, size_t option_slot, size_t keys) {
    LayoutWalk walk(input);
    if (walk.state(state)) walk.keys(walk.at(option_slot) != 0 ? keys + 1 : keys);
    return walk.result();
}

// An optical delay ring: length slot D (pairs in the cstate) and its cursor, which must name a
// slot of the ring when it is used. Returns the cstate values the ring needs (0 when none).
bool delay_ring(LayoutWalk& walk, size_t length_slot, size_t cursor_slot, size_t& cstate) {
    int64_t length = 0, cursor = 0;
    if (!walk.count(length_slot, std::numeric_limits<int64_t>::min() + 1, length)) return false;
    cstate = 0;
    if (length <= 0) return true;
    if (!walk.count(cursor_slot, 0, length - 1, cursor)) return false;
    cstate = 2 * size_t(length);
    return true;
}

// A table [n, mode, x…, a…, b…] at `offset`: n ≥ 1; `offset` moves past it.
bool pair_table(LayoutWalk& walk, size_t& offset) {
    int64_t n = 0;
    if (!walk.state(offset + 2) || !walk.count(offset, 1, n)) return false;
    offset += 2 + 3 * size_t(n);
    return walk.state(offset);
}

}  // namespace

StepLayoutCheck differential_layout(const StepLayoutInput& input) { return fixed_layout(input, 4, 0, 2); }

StepLayoutCheck integral_layout(const StepLayoutInput& input) { return optional_key_layout(input, 9, 6, 2); }

StepLayoutCheck expression_layout(const StepLayoutInput& input) {
    LayoutWalk walk(input);
    const auto* expression = static_cast<const Expression*>(input.context);
    if (!expression) {
        walk.no_context();
        return walk.result();
    }
    const size_t parameters = size_t(expression->parameter_count);
    const size_t outputs = expression->entries.size() - std::min(expression->entries.size(), parameters);
    if (walk.state(parameters)) walk.keys(std::max(parameters, outputs));
    return walk.result();
}

StepLayoutCheck cw_laser_layout(const StepLayoutInput& input) { return fixed_layout(input, 13, 2, 1); }
StepLayoutCheck optical_noise_layout(const StepLayoutInput& input) { return fixed_layout(input, 4, 2, 1); }
StepLayoutCheck optical_amplifier_layout(const StepLayoutInput& input) { return fixed_layout(input, 5, 1, 2); }
StepLayoutCheck electrical_amplifier_layout(const StepLayoutInput& input) { return fixed_layout(input, 13, 0, 2); }
StepLayoutCheck amplitude_mod_layout(const StepLayoutInput& input) { return fixed_layout(input, 13, 0, 3); }
StepLayoutCheck avalanche_photodiode_layout(const StepLayoutInput& input) { return fixed_layout(input, 18, 1, 2); }
// A fixed layout whose count of integration substeps per sample (at `slot`; none when at most 0
// or unreadable) is bounded: every call runs them all, so a count past the bound would hold up
// the run for ever.
StepLayoutCheck substep_layout(const StepLayoutInput& input, size_t state, size_t slot, size_t cstate, size_t keys) {
    LayoutWalk walk(input);
    if (walk.state(state) && (slot_integer(walk.at(slot)) <= max_kernel_substeps || walk.invalid(slot)) &&
        walk.cstate(cstate))
        walk.keys(keys);
    return walk.result();
}

StepLayoutCheck semiconductor_amplifier_layout(const StepLayoutInput& input) {
    return substep_layout(input, 12, 3, 1, 2);
}
StepLayoutCheck dm_laser_layout(const StepLayoutInput& input) { return substep_layout(input, 35, 23, 1, 2); }

StepLayoutCheck phase_mod_layout(const StepLayoutInput& input) {
    LayoutWalk walk(input);
    size_t ring = 0;
    if (walk.state(13) && delay_ring(walk, 10, 12, ring) && walk.cstate(ring)) walk.keys(3);
    return walk.result();
}

StepLayoutCheck mzm_layout(const StepLayoutInput& input) { return optional_key_layout(input, 14, 11, 3); }

StepLayoutCheck terminated_mod_layout(const StepLayoutInput& input) {
    LayoutWalk walk(input);
    int64_t taps = 0;
    size_t ring = 0;
    if (!walk.state(11) || !walk.count(9, std::numeric_limits<int64_t>::min() + 1, taps)) return walk.result();
    taps = std::max<int64_t>(taps, 1);
    if (walk.state(10 + 2 * size_t(taps) - 1) && delay_ring(walk, 7, 8, ring) && walk.cstate(ring)) walk.keys(3);
    return walk.result();
}

StepLayoutCheck photodiode_layout(const StepLayoutInput& input) {
    LayoutWalk walk(input);
    int64_t m = 0;
    if (!walk.state(26) || !walk.count(22, 0, m)) return walk.result();
    if (walk.state(26 + size_t(m) + size_t(std::max<int64_t>(m - 1, 0))) && walk.cstate(1)) walk.keys(2);
    return walk.result();
}

StepLayoutCheck filter_layout(const StepLayoutInput& input) {
    LayoutWalk walk(input);
    if (!walk.state(1)) return walk.result();
    const int64_t kind = slot_integer(walk.at(0));
    if (kind == 0) {
        int64_t n = 0;
        if (walk.state(10) && walk.count(5, 1, n) && walk.state(10 + 2 * size_t(n))) walk.keys(3);
        return walk.result();
    }
    if (kind == 1) {
        int64_t nb = 0, na = 0;
        if (walk.state(10) && walk.count(7, 1, nb) && walk.count(8, 0, na) &&
            walk.state(10 + 2 * size_t(nb) - 1 + 2 * size_t(na)))
            walk.keys(2);
        return walk.result();
    }
    // Pole-residue kind: port indices into the keys, output indices into the model's keys.
    const auto* model = static_cast<const TimeDomainModel*>(input.context);
    if (!model) {
        walk.no_context();
        return walk.result();
    }
    const size_t model_keys = model->keys.size();
    int64_t n = 0;
    if (!walk.state(10) || !walk.count(9, 0, n) || !walk.state(10 + 2 * size_t(n))) return walk.result();
    const size_t ports = size_t(n);
    if (!walk.keys(std::max<size_t>(ports, 2))) return walk.result();
    int64_t index = 0;
    for (size_t i = 0; i < ports; ++i)
        if (!walk.count(10 + i, 0, int64_t(input.key_count) - 1, index)) return walk.result();
    for (size_t i = 0; i < ports; ++i)
        if (!walk.count(10 + ports + i, 0, int64_t(model_keys) - 1, index)) return walk.result();
    walk.cstate(ports + model_keys);
    return walk.result();
}

StepLayoutCheck analytic_waveguide_layout(const StepLayoutInput& input) {
    LayoutWalk walk(input);
    int64_t sections = 0, modes = 0, taps = 0, position = 0;
    if (!walk.state(12) || !walk.count(6, 0, sections) || !walk.count(7, 0, modes) || !walk.count(8, 0, taps))
        return walk.result();
    if (taps > 0 && !walk.count(9, 0, taps - 1, position)) return walk.result();
    const size_t h = size_t(sections), m = size_t(taps), k = size_t(modes);
    size_t offset = 12 + 4 * h;
    if (!walk.state(offset)) return walk.result();
    for (int table = 0; table < 4; ++table)
        if (!pair_table(walk, offset)) return walk.result();
    // Each section with a dispersion ring q uses blocks 2q and 2q + 1 of K·m values.
    size_t rings = 0;
    for (size_t j = 0; j < h; ++j) {
        const double value = walk.at(12 + j);
        if (value < 0) continue;
        if (!(value < double(LayoutWalk::max_count)) || m == 0) {
            walk.invalid(12 + j);
            return walk.result();
        }
        rings = std::max(rings, size_t(value) + 1);
    }
    size_t ring_values = 0;
    if (__builtin_mul_overflow(rings, 2 * k * m, &ring_values) || ring_values > size_t(LayoutWalk::max_count)) {
        walk.invalid(8);
        return walk.result();
    }
    if (walk.cstate(2 * h + m + ring_values)) walk.keys(2 * k);
    return walk.result();
}

StepLayoutCheck polarization_mode_dispersion_layout(const StepLayoutInput& input) {
    LayoutWalk walk(input);
    int64_t taps = 0, position = 0;
    if (!walk.state(2) || !walk.count(0, 0, taps)) return walk.result();
    if (taps > 0 && !walk.count(1, 0, taps - 1, position)) return walk.result();
    if (taps == 0 && !walk.count(1, std::numeric_limits<int64_t>::min() + 1, position)) return walk.result();
    if (walk.cstate(8 * size_t(taps))) walk.keys(4);
    return walk.result();
}

StepLayoutCheck ring_layout(const StepLayoutInput& input) {
    LayoutWalk walk(input);
    int64_t m = 0, n = 0, slot = 0;
    if (!walk.state(39) || !walk.count(5, 0, m)) return walk.result();
    if (m > 0 && (!walk.count(6, 0, m - 1, slot) || !walk.count(7, 0, m - 1, slot))) return walk.result();
    if (!walk.count(38, 0, n) || !walk.state(39 + 2 * size_t(n)) || !walk.cstate(4 + 2 * size_t(m)))
        return walk.result();
    const bool drop = walk.at(4) != 0, tuning = walk.at(3) != 0;
    walk.keys(tuning ? (drop ? 5 : 3) : (drop ? 4 : 2));
    return walk.result();
}

StepLayoutCheck electro_absorption_mod_layout(const StepLayoutInput& input) {
    LayoutWalk walk(input);
    int64_t n = 0;
    size_t ring = 0;
    if (walk.state(12) && walk.count(11, 1, n) && walk.state(12 + 2 * size_t(n)) && delay_ring(walk, 6, 7, ring) &&
        walk.cstate(ring))
        walk.keys(3);
    return walk.result();
}

StepLayoutCheck optical_pulse_layout(const StepLayoutInput& input) {
    LayoutWalk walk(input);
    int64_t length = 0, pool = 0, cursor = 0;
    // The cursor and the write index advance before use, so -1 (nothing used yet) is valid.
    if (walk.state(22) && walk.count(12, 1, length) && walk.count(13, 1, pool) &&
        walk.state(22 + size_t(length) + 2 * size_t(pool)) && walk.count(17, -1, cursor) &&
        walk.count(18, -1, cursor) && walk.cstate(2))
        walk.keys(1);
    return walk.result();
}

StepLayoutCheck waveform_layout(const StepLayoutInput& input) {
    LayoutWalk walk(input);
    int64_t m = 0, pool = 0, index = 0;
    if (!walk.state(27) || !walk.count(16, std::numeric_limits<int64_t>::min() + 1, m) || !walk.count(17, 1, pool))
        return walk.result();
    m = std::max<int64_t>(m, 0);
    if (!walk.state(27 + size_t(m) + 2 * size_t(pool)) || !walk.count(22, -1, index)) return walk.result();
    if (m > 0 && !walk.count(23, 0, 2 * m - 1, index)) return walk.result();
    walk.keys(1);
    return walk.result();
}

}  // namespace velt
