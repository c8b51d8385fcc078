// Block stepping of the circuit kernel: a whole series of samples through the kernel's block entry.
// A feed-forward circuit of fused members runs member after member over a block of samples, each
// member in sample order, so that the per-sample work of the chain is paid once a block; any other
// circuit is stepped sample by sample.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "timedomain/circuit_kernel.h"
#include "timedomain/step_kernels.h"
#include "timedomain/time_domain_model_step.h"

namespace velt {

namespace {

// Samples of one block: the streams of two neighbouring members stay in the first-level cache.
constexpr size_t kernel_block_samples = 128;
// The streams of a large circuit take fewer samples a block, down to this many, and the whole
// of them at most this many values; a circuit that needs more is stepped sample by sample.
constexpr size_t kernel_block_samples_least = 16;
constexpr size_t kernel_block_stream_values = size_t(1) << 18;

// The memory a called member works on: its context, state and cstate, as byte ranges (one byte at
// the pointer when the size is unknown).
struct KernelMemoryRange {
    uintptr_t begin, end;
    size_t member;
};

void add_memory_range(std::vector<KernelMemoryRange>& ranges, const void* data, size_t bytes, size_t member) {
    if (!data) return;
    const auto begin = reinterpret_cast<uintptr_t>(data);
    ranges.push_back({begin, begin + std::max<size_t>(bytes, 1), member});
}

// Whether ranges of two different members share a byte, whatever the element types (a state array
// that another member sees as its cstate, say). One sweep in order of the first byte, keeping the
// range that reaches furthest and the one that reaches furthest among the other members' ranges.
bool members_share_memory(std::vector<KernelMemoryRange>& ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const KernelMemoryRange& a, const KernelMemoryRange& b) { return a.begin < b.begin; });
    const KernelMemoryRange none{0, 0, kernel_none};
    KernelMemoryRange furthest = none, other = none;
    for (const KernelMemoryRange& r : ranges) {
        if (r.begin < (r.member != furthest.member ? furthest : other).end) return true;
        if (r.end > furthest.end) {
            if (r.member != furthest.member) other = furthest;
            furthest = r;
        } else if (r.member != furthest.member && r.end > other.end) {
            other = r;
        }
    }
    return false;
}

// Copies a row of n values; short rows (the common one- and two-port members) without a library
// call per sample.
inline void kernel_copy_row(const KernelComplex* from, KernelComplex* to, size_t n) {
    switch (n) {
        case 1:
            to[0] = from[0];
            return;
        case 2:
            to[0] = from[0];
            to[1] = from[1];
            return;
        default:
            std::copy(from, from + n, to);
    }
}

}  // namespace

void CircuitKernel::plan_blocks() {
    block_members.clear();
    block_fills.clear();
    block_externals.clear();
    block_outputs.clear();
    block_streams.clear();
    block_samples = 0;
    auto give_up = [this] {
        block_members.clear();
        block_fills.clear();
        block_externals.clear();
        block_samples = 0;
    };
    // Sample order within each member and member order within each sample are all that block
    // stepping keeps: anything that carries values between samples outside the members (kept
    // inputs, delay lines, the commit pass) or that goes back against the member order needs the
    // per-sample step.
    if (members.empty() || members.size() != schedule.size() || !plain.empty() || !commit_pass.empty() ||
        !output_reads.empty() || !propagate_copies.empty() || !line_pushes.empty())
        return;
    std::vector<size_t> position(instances.size(), kernel_none);
    for (size_t m = 0; m < members.size(); ++m) {
        const FusedMember& member = members[m];
        const KernelInstance& inst = instances[member.instance];
        if (!member.input_copies.empty() || !member.input_reads.empty() || member.body_inputs != inst.port_inputs ||
            member.body_outputs != inst.port_outputs)
            return;
        position[member.instance] = m;
    }
    // Members that are called must not share a context or state: each one's calls then see only
    // its own earlier calls, whatever runs between them.
    std::vector<KernelMemoryRange> ranges;
    for (size_t m = 0; m < members.size(); ++m) {
        const FusedMember& member = members[m];
        if (member.applied) continue;
        const KernelInstance& inst = instances[member.instance];
        add_memory_range(ranges, member.context, 0, m);
        add_memory_range(ranges, member.state, inst.state_size * sizeof(double), m);
        add_memory_range(ranges, member.cstate, inst.cstate_size * sizeof(KernelComplex), m);
    }
    if (members_share_memory(ranges)) return;
    // Streams: per member n inputs then n outputs for each sample of a block.
    size_t ports = 0;
    for (const FusedMember& member : members) ports += 2 * member.size;
    block_samples = ports == 0 ? kernel_block_samples
                               : std::min(kernel_block_samples, kernel_block_stream_values / ports);
    if (block_samples < kernel_block_samples_least) {
        block_samples = 0;
        return;
    }
    size_t offset = 0;
    std::vector<size_t> input_offset(instances.size(), 0), output_offset(instances.size(), 0);
    for (const FusedMember& member : members) {
        input_offset[member.instance] = offset;
        offset += block_samples * member.size;
        output_offset[member.instance] = offset;
        offset += block_samples * member.size;
    }
    std::vector<std::vector<bool>> written(instances.size());
    for (size_t i = 0; i < instances.size(); ++i) written[i].assign(instances[i].size, false);
    for (const KernelExternal& e : externals) {
        block_externals.push_back({e.key, input_offset[e.instance] + e.port, instances[e.instance].size});
        written[e.instance][e.port] = true;
    }
    for (size_t m = 0; m < schedule.size(); ++m) {
        const ScheduleEntry& entry = schedule[m];
        if (entry.fused_member != m) {
            give_up();
            return;
        }
        const FusedMember& member = members[m];
        KernelBlockMember block;
        block.member = m;
        block.inputs = input_offset[member.instance];
        block.outputs = output_offset[member.instance];
        block.model_series = member.model && member.model->keys.size() == member.size;
        if (!member.applied && !block.model_series)
            if (const StepKernel* kernel = step_kernel_of_entry(reinterpret_cast<const void*>(member.entry)))
                block.block_form = kernel->block;
        for (const KernelConnection& c : units[entry.units[0]].connections) {
            // An input written by this member or a later one is read a sample late: not a block.
            if (position[c.target] <= m) {
                give_up();
                return;
            }
            block.copies.push_back({c.output, input_offset[c.target] + c.port, instances[c.target].size});
            written[c.target][c.port] = true;
        }
        block_members.push_back(std::move(block));
    }
    for (const FusedMember& member : members) {
        const KernelInstance& inst = instances[member.instance];
        for (size_t p = 0; p < inst.size; ++p)
            if (!written[member.instance][p])
                block_fills.push_back({inst.port_inputs + p, input_offset[member.instance] + p, inst.size});
    }
    for (const KernelExternal& e : externals)
        block_outputs.push_back({e.key, output_offset[e.instance] + e.port, instances[e.instance].size});
    for (const KernelMonitor& m : monitors)
        block_outputs.push_back(
            {m.key, (m.outgoing ? output_offset[m.instance] : input_offset[m.instance]) + m.port,
             instances[m.instance].size});
    block_streams.assign(offset, KernelComplex(0.0, 0.0));
}

// A block runs whole once it starts: only members that cannot fail may run ahead of the others.
bool CircuitKernel::blocks_runnable() const {
    if (block_members.empty()) return false;
    // A time-domain model fails only for want of a time step, which cannot change during a run.
    for (const FusedMember& member : members)
        if (!member.applied && !(member.model && member.model->time_step != 0) &&
            !step_kernel_cannot_fail(member.entry, member.state))
            return false;
    return true;
}

void CircuitKernel::step_block(const KernelComplex* inputs, KernelComplex* outputs, size_t count, int64_t time_index,
                               bool shutdown) {
    failure_code = 0;
    KernelComplex* streams = block_streams.data();
    for (const KernelStreamFill& fill : block_fills) {
        const KernelComplex value = *fill.source;
        for (size_t t = 0; t < count; ++t) streams[fill.target + t * fill.stride] = value;
    }
    for (const KernelStreamCopy& e : block_externals)
        for (size_t t = 0; t < count; ++t) streams[e.target + t * e.stride] = inputs[t * num_keys + e.source_port];
    for (const KernelBlockMember& block : block_members) {
        const FusedMember& member = members[block.member];
        const size_t n = member.size;
        const KernelComplex* x = streams + block.inputs;
        KernelComplex* y = streams + block.outputs;
        if (member.applied) {
            for (size_t t = 0; t < count; ++t) {
                KernelComplex* row = y + t * n;
                const KernelComplex* in = x + t * n;
                std::fill(row, row + n, KernelComplex(0.0, 0.0));
                for (const KernelAppliedEntry& e : member.applied_entries) {
                    const KernelComplex v = in[e.input];
                    row[e.output] += KernelComplex(e.a * v.real() + e.b * v.imag(), e.c * v.real() + e.d * v.imag());
                }
            }
        } else if (block.model_series) {
            // The model writes every output of every sample.
            member.model->advance_series(x, y, count);
        } else if (block.block_form) {
            // A block form writes the same outputs of every sample: the others keep the port's
            // value from before the block.
            for (size_t t = 0; t < count; ++t) kernel_copy_row(member.body_outputs, y + t * n, n);
            block.block_form(x, y, count, n, n, time_index, shutdown, member.context, member.state, member.cstate,
                             nullptr);
        } else {
            // An entry may leave an output as it was: each row starts from the one before, the
            // first from the port outputs.
            const KernelComplex* previous = member.body_outputs;
            for (size_t t = 0; t < count; ++t) {
                KernelComplex* row = y + t * n;
                kernel_copy_row(previous, row, n);
                const int64_t index = int64_t(uint64_t(time_index) + t);
                if (member.model)
                    member.model->native_step_inline(x + t * n, row, true);
                else
                    member.entry(x + t * n, row, index, true, shutdown && t + 1 == count, member.context,
                                 member.state, member.cstate);
                previous = row;
            }
        }
        evaluations += count;
        for (const KernelStreamCopy& c : block.copies)
            for (size_t t = 0; t < count; ++t) streams[c.target + t * c.stride] = y[t * n + c.source_port];
    }
    // The port buffers end as the last sample left them.
    const size_t last = count - 1;
    for (const KernelBlockMember& block : block_members) {
        const FusedMember& member = members[block.member];
        const size_t n = member.size;
        std::copy(streams + block.inputs + last * n, streams + block.inputs + last * n + n, member.body_inputs);
        std::copy(streams + block.outputs + last * n, streams + block.outputs + last * n + n, member.body_outputs);
    }
    std::fill(outputs, outputs + count * num_keys, KernelComplex(0.0, 0.0));
    for (const KernelStreamCopy& o : block_outputs)
        for (size_t t = 0; t < count; ++t) outputs[t * num_keys + o.source_port] = streams[o.target + t * o.stride];
}

bool CircuitKernel::step_series(const KernelComplex* inputs, KernelComplex* outputs, int64_t count,
                                int64_t time_index, bool shutdown, int64_t* error_offset) {
    if (count <= 0) return true;
    const size_t samples = size_t(count);
    if (blocks_runnable()) {
        for (size_t start = 0; start < samples; start += block_samples) {
            const size_t block = std::min(block_samples, samples - start);
            step_block(inputs + start * num_keys, outputs + start * num_keys, block,
                       int64_t(uint64_t(time_index) + start), shutdown && start + block == samples);
        }
        return true;
    }
    for (size_t j = 0; j < samples; ++j)
        if (!step(inputs + j * num_keys, outputs + j * num_keys, int64_t(uint64_t(time_index) + j), nullptr, true,
                  shutdown && j + 1 == samples)) {
            if (error_offset) *error_offset = int64_t(j);
            return false;
        }
    return true;
}

int64_t circuit_kernel_native_series(const KernelComplex* inputs, KernelComplex* outputs, int64_t count,
                                     int64_t time_index, bool shutdown, void* context, double*, KernelComplex*,
                                     int64_t* error_offset) {
    auto* kernel = static_cast<CircuitKernel*>(context);
    if (kernel->step_series(inputs, outputs, count, time_index, shutdown, error_offset)) return 0;
    return kernel->failure_code != 0 ? kernel->failure_code : 1;
}

}  // namespace velt
