#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "timedomain/native_step.h"
#include "timedomain/step_kernels.h"

namespace velt {

// The circuit kernel: a circuit of time steppers ("instances") planned once and stepped sample by
// sample, with the zero-delay loops solved inside each sample. Values are complex; matrices are
// real in interleaved coordinates (re0, im0, re1, im1, ...), rows outputs and columns inputs.

using KernelComplex = std::complex<double>;

// The all-bits-set index: "none" in the kernel's tables.
constexpr size_t kernel_none = size_t(-1);

struct KernelConnection {
    size_t output, target, port;
};

struct KernelPath {
    size_t input, output;
    uint64_t delay;
};

// Delay rings of one direction of an instance: a port with delay d > 0 owns d + 1 slots of one
// shared store; a read gives the value pushed d samples earlier.
struct KernelDelayLine {
    std::vector<uint64_t> delays;
    std::vector<size_t> offsets, positions;
    std::vector<KernelComplex> store;

    KernelComplex read(size_t port) const {
        const size_t p = positions[port];
        return store[offsets[port] + (p == delays[port] ? 0 : p + 1)];
    }
    void push(size_t port, KernelComplex value) {
        size_t& p = positions[port];
        store[offsets[port] + p] = value;
        p = (p == delays[port]) ? 0 : p + 1;
    }
    void clear();
    // Lays out the rings for `delays`; false when the total size cannot be represented.
    bool layout(const std::vector<uint64_t>& port_delays);
};

struct KernelInstance {
    // Native step (entry null for an instance stepped through its Python callable).
    NativeStepFunction entry = nullptr;
    void* context = nullptr;
    double* state = nullptr;
    KernelComplex* cstate = nullptr;
    // Values in the state and cstate arrays (0 when unknown), for the block plan's overlap check.
    size_t state_size = 0, cstate_size = 0;

    size_t size = 0;
    KernelComplex* port_inputs = nullptr;
    KernelComplex* port_outputs = nullptr;
    KernelComplex* body_inputs = nullptr;
    KernelComplex* body_outputs = nullptr;
    std::vector<KernelComplex> committed;
    std::vector<std::pair<size_t, KernelComplex>> mode_factors;
    std::vector<KernelConnection> connections;
    // Both empty, or n delays each: the instance then has delay lines.
    std::vector<uint64_t> input_delays, output_delays;
    KernelDelayLine input_line, output_line;
    std::vector<KernelPath> paths;
    bool paths_none = true;
    bool commit_pass = false;
    std::vector<std::vector<size_t>> activation_inputs;
    std::vector<bool> activated;
    std::vector<bool> silent;
    std::vector<double> direct;
    bool stateless = false;
    std::vector<double> body_direct;

    bool has_delays() const { return !input_delays.empty(); }
    bool native() const { return entry != nullptr; }
};

struct KernelUnit {
    size_t instance = 0;
    std::vector<size_t> outputs, inputs;
    std::vector<KernelConnection> connections;
    bool commits = false;
    bool last = false;
};

struct KernelLoopEdge {
    size_t source, source_port, target, target_port;
};

struct KernelJacobianEntry {
    int32_t row, column;
    double value;
};

struct LoopSolverState;

struct ScheduleEntry {
    std::vector<size_t> units;
    bool is_loop = false;
    std::vector<KernelLoopEdge> loop;
    std::vector<size_t> members;
    std::vector<std::vector<size_t>> member_units;
    std::vector<size_t> commit_unit;
    std::vector<std::vector<size_t>> member_inputs, member_outputs;
    bool affine = false;
    std::vector<bool> predictable;
    bool jacobian_valid = false;
    std::vector<KernelJacobianEntry> entries;
    bool use_sparse = false;
    std::shared_ptr<LoopSolverState> solver;
    size_t fused_member = kernel_none;
};

struct KernelLineRead {
    const KernelDelayLine* line;
    size_t port;
    KernelComplex* destination;
};

struct KernelCopy {
    const KernelComplex* source;
    KernelComplex* destination;
};

struct KernelAppliedEntry {
    size_t input, output;
    double a, b, c, d;
};

class TimeDomainModel;

struct FusedMember {
    size_t instance = 0;
    size_t size = 0;
    NativeStepFunction entry = nullptr;
    // The model when the entry is a time-domain model's native entry: it is then stepped in
    // place, with the same result and failure as through its entry.
    TimeDomainModel* model = nullptr;
    void* context = nullptr;
    double* state = nullptr;
    KernelComplex* cstate = nullptr;
    KernelComplex* body_inputs = nullptr;
    KernelComplex* body_outputs = nullptr;
    std::vector<KernelCopy> input_copies;
    std::vector<KernelLineRead> input_reads;
    std::vector<KernelCopy> output_copies;
    bool applied = false;
    std::vector<KernelAppliedEntry> applied_entries;
};

struct KernelOutputRead {
    const KernelDelayLine* line;
    size_t port;
    KernelComplex* destination;
    KernelComplex factor;
    bool has_factor;
};

struct KernelLinePush {
    KernelDelayLine* line;
    size_t port;
    const KernelComplex* source;
};

struct KernelExternal {
    size_t key, instance, port;
};

struct KernelMonitor {
    size_t key, instance, port;
    bool outgoing;
};

// A member of the block plan: its value streams (one row of n values per sample of a block) and
// where its outputs go.
struct KernelStreamCopy {
    size_t source_port;
    // Offset of the target port in the streams and the row length of the target.
    size_t target, stride;
};

struct KernelBlockMember {
    size_t member = 0;
    size_t inputs = 0, outputs = 0;
    // The block form of the member's built-in kernel, null when it is called sample by sample.
    StepBlockFunction block_form = nullptr;
    // Set for a time-domain model with as many keys as ports: it steps the block in one call.
    bool model_series = false;
    std::vector<KernelStreamCopy> copies;
};

// A stream port that nothing writes: each block repeats the port's present value.
struct KernelStreamFill {
    const KernelComplex* source;
    size_t target, stride;
};

struct KernelPathDelay {
    size_t input, output;
    uint64_t delay;
};

class CircuitKernel {
  public:
    std::vector<KernelInstance> instances;
    std::vector<KernelUnit> units;
    std::vector<ScheduleEntry> schedule;
    std::vector<size_t> commit_pass;
    bool fuse = true;
    std::vector<FusedMember> members;
    // Per schedule entry its fused member index (kernel_none for none), side by side: the
    // per-sample step reads these instead of the schedule entries.
    std::vector<size_t> schedule_members;
    std::vector<size_t> plain;
    std::vector<KernelOutputRead> output_reads;
    std::vector<KernelCopy> propagate_copies;
    std::vector<KernelLinePush> line_pushes;
    std::vector<KernelPathDelay> path_delays;
    std::vector<KernelLoopEdge> line_propagate;
    std::vector<KernelExternal> externals;
    std::vector<KernelMonitor> monitors;
    // Block plan (empty when the circuit must be stepped sample by sample): every schedule entry
    // is a fused member, no delay line, commit pass or kept instance, each member's inputs written
    // only by externals and earlier members, and no two called members sharing state.
    std::vector<KernelBlockMember> block_members;
    std::vector<KernelStreamFill> block_fills;
    std::vector<KernelStreamCopy> block_externals;
    std::vector<KernelStreamCopy> block_outputs;
    std::vector<KernelComplex> block_streams;
    size_t block_samples = 0;
    uint64_t num_keys = 0;
    double abs_tolerance = 0.0;
    double rel_tolerance = 0.0;
    int64_t max_iterations = 1;
    bool all_native = true;
    std::vector<size_t> unconverged;
    size_t inconsistent = kernel_none;
    size_t failure_instance = kernel_none;
    int64_t failure_code = 0;
    std::string failure_message;
    uint64_t evaluations = 0;

    CircuitKernel() = default;
    CircuitKernel(const CircuitKernel&) = delete;
    CircuitKernel& operator=(const CircuitKernel&) = delete;
    virtual ~CircuitKernel() = default;

    // Plans the circuit whose tables are filled; false with the reason in `error`.
    bool plan_builder(std::string& error);

    // Outputs that are always zero (externals_silent false) or zero while every external input is.
    std::vector<std::vector<bool>> find_silent_outputs(bool externals_silent) const;

    // One sample; false on failure (the failure record says why, or a Python error is pending).
    bool step(const KernelComplex* inputs, KernelComplex* outputs, int64_t time_index, void* time_index_object,
              bool update_state, bool shutdown);
    void reset();
    // `count` samples, sample-major (inputs[j * num_keys + k]), always committing, with shutdown
    // on the last one; `error_offset` receives the failing sample's position. Results are those of
    // `step` sample by sample; feed-forward circuits of members that cannot fail run each member
    // over a block of samples at a time.
    bool step_series(const KernelComplex* inputs, KernelComplex* outputs, int64_t count, int64_t time_index,
                     bool shutdown, int64_t* error_offset);

    bool call_instance(size_t index, int64_t time_index, void* time_index_object, bool update_state, bool shutdown);
    void propagate(const KernelUnit& unit, bool* converged);
    void fuse_members();
    // Builds the block plan after fusion (clears it when the circuit does not qualify).
    void plan_blocks();
    bool solve_loop(ScheduleEntry& entry, int64_t time_index, void* time_index_object, bool update_state,
                    bool shutdown);
    // Without a time index object and with `planning` set, only direct terms are used.
    bool build_loop_jacobian(ScheduleEntry& entry, int64_t time_index, void* time_index_object, bool planning);
    void set_loop_failure(const ScheduleEntry& entry, const char* suffix);

  protected:
    // Steps the body of an instance without native step (its Python callable); false with the
    // error pending. Outputs were zeroed before.
    virtual bool call_body(size_t index, void* time_index_object, bool update_state, bool shutdown);

  private:
    bool step_loop_free_units(const ScheduleEntry& entry, int64_t time_index, void* time_index_object,
                              bool update_state, bool shutdown);
    // Inline: the per-sample step's loop holds it.
    inline bool run_fused(const FusedMember& member, int64_t time_index, bool update_state, bool shutdown);
    bool loop_members_call(ScheduleEntry& entry, int64_t time_index, void* time_index_object);
    bool loop_residual(ScheduleEntry& entry);
    bool blocks_runnable() const;
    void step_block(const KernelComplex* inputs, KernelComplex* outputs, size_t count, int64_t time_index,
                    bool shutdown);
};

// Factorises I + entries of the loop; true when the matrix is invertible.
bool loop_jacobian_factorization(CircuitKernel& kernel, ScheduleEntry& entry);

// The member instances in decimal, separated by ", ".
std::string loop_member_text(const std::vector<size_t>& members);

// Whether `from` reaches `to` along at least one edge.
bool graph_reaches(const std::vector<std::vector<size_t>>& successors, size_t from, size_t to);

// Strongly connected components in topological order, each in the order its nodes were reached.
std::vector<std::vector<size_t>> strongly_connected_order(const std::vector<std::vector<size_t>>& successors);

// The native step entry of a whole circuit: the context is the kernel.
int64_t circuit_kernel_native_step(const KernelComplex* inputs, KernelComplex* outputs, int64_t time_index,
                                   bool update_state, bool shutdown, void* context, double* state,
                                   KernelComplex* cstate);

// The block entry of a whole circuit (the native block protocol): the context is the kernel.
int64_t circuit_kernel_native_series(const KernelComplex* inputs, KernelComplex* outputs, int64_t count,
                                     int64_t time_index, bool shutdown, void* context, double* state,
                                     KernelComplex* cstate, int64_t* error_offset);

}  // namespace velt
