#pragma once
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "python/module/common.h"
#include "timedomain/native_step.h"
#include "timedomain/time_series.h"

namespace kelvara {

// The `_native_step` form of a step: (entry address, context address, state object, cstate
// object), None for a missing state. New reference.
PyObject* native_step_tuple(void* entry, void* context, PyObject* state = nullptr, PyObject* cstate = nullptr);

// A parsed native step: the entry, its context and the state arrays it works on. The record holds
// references to the state arrays (and to the owner of the context) until it is released.
struct NativeStep {
    void* entry = nullptr;
    void* context = nullptr;
    PyObject* owner = nullptr;
    // The owner's core object: re-running the owner's `__init__` replaces its core, and the entry
    // still works on the one it was bound to.
    std::shared_ptr<void> context_share;
    PyObject* state_object = nullptr;
    PyObject* cstate_object = nullptr;
    double* state = nullptr;
    std::complex<double>* cstate = nullptr;

    NativeStep() = default;
    NativeStep(const NativeStep&) = delete;
    NativeStep& operator=(const NativeStep&) = delete;
    ~NativeStep() { release(); }
    void release();
    // The tuple (entry address, context address, state object, cstate object), new reference.
    PyObject* as_tuple() const;
    // Visits the Python objects the record holds (the context's owner and the state arrays), for
    // the collector's traversal of whatever holds the record.
    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(owner);
        Py_VISIT(state_object);
        Py_VISIT(cstate_object);
        return 0;
    }
    int64_t call(const std::complex<double>* inputs, std::complex<double>* outputs, int64_t time_index,
                 bool update_state, bool shutdown) const {
        return reinterpret_cast<velt::NativeStepFunction>(entry)(inputs, outputs, time_index, update_state, shutdown,
                                                                 context, state, cstate);
    }
};

// Delay lines in front of or behind a stepper's body, one ring per key with a nonzero delay.
struct DelayBank {
    std::vector<int64_t> delays, offsets, positions;
    std::vector<std::complex<double>> storage;

    // The value written `delay` samples earlier for key k (zero until then).
    std::complex<double> read(size_t k) const {
        const int64_t d = delays[k], p = positions[k];
        return storage[size_t(offsets[k] + (p == d ? 0 : p + 1))];
    }
    void write(size_t k, std::complex<double> value) {
        int64_t& p = positions[k];
        storage[size_t(offsets[k] + p)] = value;
        p = (p == delays[k]) ? 0 : p + 1;
    }
    void clear();
};

struct StepperDelayLines {
    DelayBank inputs, outputs;
    std::vector<std::complex<double>> input_scratch, output_scratch;
};

// The per-instance native binding of a TimeStepper: the record, the initial copies of the state
// arrays (for `reset`), the native body and the delay lines of the step loop.
struct StepperNative {
    std::unique_ptr<NativeStep> record;
    PyObject* initial_state = nullptr;
    PyObject* initial_cstate = nullptr;
    PyObject* body = nullptr;
    // Shared with a running step loop, so that a set-up during the run cannot free its lines.
    std::shared_ptr<StepperDelayLines> delay_lines;

    ~StepperNative() { clear_binding(); }
    void clear_binding();
};

// Parses a `_native_step` tuple into `record` (a `_native_series` tuple when `block`); false with a
// Python error pending.
bool parse_native_step(PyObject* value, NativeStep& record, bool block = false);
// The circuit kernel's own entry works on the kernel record at `context`: for that entry, the
// `_CircuitKernel` whose current record it is goes to `owner` (new reference) and its record to
// `share`, so that the record outlives every binding of it; an address that is no live kernel's
// record is refused (false, ValueError), and so is the kernel's block entry where a per-sample
// entry is read or its per-sample entry where a block entry is read (`block`): called with the
// other's arguments, either would step garbage. True, and nothing kept, for every other entry.
bool keep_circuit_kernel_context(void* entry, void* context, PyObject*& owner, std::shared_ptr<void>& share,
                                 bool block = false);

// Fills `record` from an entry, a context and the two state objects; false with an error pending.
bool build_native_step(void* entry, void* context, PyObject* state, PyObject* cstate, NativeStep& record);

// When the record's entry is a built-in kernel, checks its state arrays, its key count and (for
// the kernels that use one) its context against the layout its count slots name; `layout_context`
// is the context the check may read (null: none of the right kind). True for any other entry;
// false with a ValueError pending.
bool check_builtin_step(const NativeStep& record, size_t key_count, const void* layout_context);
// False with ValueError when `entry` is a circuit kernel's own entry bound with fewer keys than
// the kernel (at `context`) was built with; true for every other entry.
bool check_circuit_kernel_keys(void* entry, const void* context, size_t key_count);
inline bool check_builtin_step(const NativeStep& record, size_t key_count) {
    return check_builtin_step(record, key_count, record.context);
}

// The data of a contiguous 1-D complex128 array of n values; null with the error pending.
std::complex<double>* check_step_array(PyObject* array, size_t n, const char* name);

// The `_native_step` (or `_native_series`) value that replaces `step_single` for the object by the
// method-resolution rule: new reference (None when there is none), null with an error pending.
PyObject* native_entry_value(PyObject* stepper, const char* attribute);

// Raises RuntimeError for a failed native step of `stepper`.
void report_native_failure(PyObject* stepper, long long code, long long time_index);
// Calls the optional `_after_native_run` hook; false with its error pending.
bool call_after_native_run(PyObject* stepper);

// Runs the stepper over the series and returns the outputs as a new TimeSeries (new reference),
// or null with an error pending. `delay_slot` is the stepper's delay-line slot (null: none).
PyObject* run_step_loop(PyObject* stepper, const std::shared_ptr<velt::TimeSeries>& series, bool show_progress,
                        std::shared_ptr<StepperDelayLines>* delay_slot);

// The arguments of `step(inputs=None, steps=0, time_step=0, show_progress=True)`.
struct StepArguments {
    PyObject* inputs = Py_None;  // borrowed
    long long steps = 0;
    double time_step = 0;
    int show_progress = 1;
};
// The documentation of those arguments and of the result, ending the docstrings of `step`.
#define KELVARA_STEP_ARGUMENTS_DOC                                                                    \
    "Args:\n"                                                                                         \
    "    inputs (TimeSeries | None): Input values for each key. When ``None``, ``steps`` samples of\n" \
    "      zero input at ``time_step`` are used.\n"                                                   \
    "    steps (int): Number of time steps without inputs.\n"                                         \
    "    time_step (float): Time step without inputs (in seconds).\n"                                 \
    "    show_progress (bool): If ``True``, progress is printed.\n\n"                                 \
    "Returns:\n"                                                                                      \
    "    TimeSeries: The outputs for every key."
// Parses the arguments of `step` into `out`; false with an error pending.
bool parse_step_arguments(PyObject* args, PyObject* kwargs, StepArguments& out);

// The input series of a run from the arguments of `step`: `inputs` itself when it is a TimeSeries,
// `steps` samples of zero input at `time_step` when it is None; null with an error pending, a
// TypeError with `type_message` for any other object.
std::shared_ptr<velt::TimeSeries> step_input_series(const StepArguments& arguments, const char* type_message);

}  // namespace kelvara
