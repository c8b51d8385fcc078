// The step loop: runs a time stepper (or a time-domain model) over an input series, sample by
// sample, through a native block entry, the native per-sample entry or the Python `step_single`,
// with the declared delay lines and progress lines on standard output.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/memory_budget.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/timedomain/native_step.h"
#include "python/timedomain/time_series_type.h"
#include "timedomain/step_kernels.h"

namespace kelvara {

namespace {

using StepComplex = std::complex<double>;
using StepClock = std::chrono::steady_clock;

constexpr int64_t step_block_size = 4096;
constexpr int64_t native_progress_interval = 1024;

const char step_array_warning[] =
    "'step_single' returned an array, but return values are ignored. The 'step_single' method must write results "
    "directly into the provided 'outputs' array (in-place modification) and should not return anything. Use "
    "'np.copyto(outputs, result)' to copy data into the outputs array.";

void step_print(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// Progress lines at most every 0.5 s; the first check prints at once.
struct StepProgress {
    bool enabled;
    uint64_t total;
    StepClock::time_point next = StepClock::now();

    void check(uint64_t done) {
        if (!enabled) return;
        const auto now = StepClock::now();
        if (now < next) return;
        std::printf("Progress: %llu/%llu\r", static_cast<unsigned long long>(done),
                    static_cast<unsigned long long>(total));
        std::fflush(stdout);
        next = now + std::chrono::milliseconds(500);
    }
};

// t0 + t with the wrap-around of 64-bit arithmetic (the entries take a signed 64-bit index).
int64_t step_time_index(int64_t t0, uint64_t t) { return static_cast<int64_t>(static_cast<uint64_t>(t0) + t); }

// t0 + t as a Python integer, exact.
PyObject* step_time_index_object(int64_t t0, uint64_t t) {
    int64_t sum = 0;
    if (t <= uint64_t(std::numeric_limits<int64_t>::max()) && !__builtin_add_overflow(t0, int64_t(t), &sum))
        return PyLong_FromLongLong(sum);
    PyRef start(PyLong_FromLongLong(t0));
    PyRef offset(PyLong_FromUnsignedLongLong(t));
    if (!start || !offset) return nullptr;
    return PyNumber_Add(start.get(), offset.get());
}

// The keys of the stepper: a tuple of str; false with the error pending.
bool read_step_keys(PyObject* stepper, std::vector<std::string>& keys) {
    PyRef value(PyObject_GetAttrString(stepper, "keys"));
    if (!value) return false;
    if (!PyTuple_Check(value.get())) {
        PyErr_SetString(PyExc_TypeError, "'keys' must return a tuple.");
        return false;
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(value.get());
    keys.reserve(size_t(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(value.get(), i);
        if (!PyUnicode_Check(item)) {
            PyErr_SetString(PyExc_TypeError, "Keys must be strings.");
            return false;
        }
        std::string key;
        if (!parse_utf8(item, key)) return false;
        keys.push_back(std::move(key));
    }
    return true;
}

// Reads one delay attribute into `delays`; false with the error pending.
bool read_step_delays(PyObject* stepper, const char* attribute,
                      const std::unordered_map<std::string, size_t>& positions, std::vector<int64_t>& delays) {
    PyRef value(PyObject_GetAttrString(stepper, attribute));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    if (value.get() == Py_None) return true;
    auto refuse = [attribute] {
        PyErr_Format(PyExc_ValueError, "'%s' must map keys to non-negative delays in time steps.", attribute);
        return false;
    };
    if (!PyDict_Check(value.get())) return refuse();
    return for_each_dict_item(value.get(), [&](PyObject* key, PyObject* delay_object) {
        const Py_ssize_t delay = PyNumber_AsSsize_t(delay_object, PyExc_OverflowError);
        if (delay == -1 && PyErr_Occurred()) return false;
        if (!PyUnicode_Check(key) || delay < 0) return refuse();
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        if (!text) return false;
        auto found = positions.find(std::string(text, size_t(size)));
        if (found == positions.end()) return refuse();
        delays[found->second] = delay;
        return true;
    });
}

// Offsets and zero storage of a bank whose delays are set; false (MemoryError with the size) when
// the ring storage would take more memory than the process may use, before any is reserved.
bool size_delay_bank(DelayBank& bank) {
    const size_t n = bank.delays.size();
    uint64_t total = 0;
    bool overflow = false;
    for (size_t k = 0; k < n && !overflow; ++k) {
        const int64_t d = bank.delays[k];
        overflow = d > 0 && __builtin_add_overflow(total, uint64_t(d) + 1, &total);
    }
    uint64_t bytes = 0;
    if (overflow || __builtin_mul_overflow(total, uint64_t(sizeof(StepComplex)), &bytes)) bytes = UINT64_MAX;
    if (!velt::memory_fits(bytes) || total > bank.storage.max_size()) {
        const std::string text = "The delay lines of the time stepper would take " + velt::memory_size_text(bytes) +
                                 ", more than the " + velt::memory_size_text(velt::usable_memory()) +
                                 " of memory this process may use.";
        PyErr_SetString(PyExc_MemoryError, text.c_str());
        return false;
    }
    bank.offsets.assign(n, 0);
    bank.positions.assign(n, 0);
    int64_t offset = 0;
    for (size_t k = 0; k < n; ++k) {
        bank.offsets[k] = offset;
        if (bank.delays[k] > 0) offset += bank.delays[k] + 1;
    }
    bank.storage.assign(size_t(total), StepComplex(0.0, 0.0));
    return true;
}

// A new 1-D complex128 array of n zeros.
PyObject* step_zero_array(size_t n) {
    npy_intp size = npy_intp(n);
    return PyArray_ZEROS(1, &size, NPY_COMPLEX128, 0);
}

}  // namespace

PyObject* run_step_loop(PyObject* stepper, const std::shared_ptr<velt::TimeSeries>& series_share, bool show_progress,
                        std::shared_ptr<StepperDelayLines>* delay_slot) {
    const velt::TimeSeries& series = *series_share;
    const uint64_t samples = series.length();
    const int64_t t0 = series.time_index();
    if (show_progress) step_print("Starting\xe2\x80\xa6\r");

    std::vector<std::string> keys;
    if (!read_step_keys(stepper, keys)) return nullptr;
    const size_t n = keys.size();
    std::unordered_map<std::string, size_t> positions;
    for (size_t k = 0; k < n; ++k) positions[keys[k]] = k;

    // The run keeps its own share of the lines: a `setup` from inside `step_single` frees the
    // stepper's record, not the rings this run is using.
    std::shared_ptr<StepperDelayLines> lines;
    if (delay_slot) {
        if (*delay_slot) {
            lines = *delay_slot;
        } else {
            auto made = std::make_shared<StepperDelayLines>();
            made->inputs.delays.assign(n, 0);
            made->outputs.delays.assign(n, 0);
            if (!read_step_delays(stepper, "input_delay_steps", positions, made->inputs.delays) ||
                !read_step_delays(stepper, "output_delay_steps", positions, made->outputs.delays))
                return nullptr;
            bool any = false;
            for (size_t k = 0; k < n; ++k) any = any || made->inputs.delays[k] || made->outputs.delays[k];
            if (any) {
                if (!size_delay_bank(made->inputs) || !size_delay_bank(made->outputs)) return nullptr;
                made->input_scratch.assign(n, StepComplex(0.0, 0.0));
                made->output_scratch.assign(n, StepComplex(0.0, 0.0));
                *delay_slot = made;
                lines = std::move(made);
            }
        }
        // The stepper's keys may have changed since the lines were made.
        if (lines && (lines->inputs.delays.size() != n || lines->outputs.delays.size() != n)) {
            PyErr_SetString(PyExc_RuntimeError, "The time stepper's keys changed since its delay lines were made.");
            return nullptr;
        }
    }

    // Input row of each key (-1: zero input); series keys not in `keys` are named in a warning.
    std::vector<int64_t> rows(n, -1);
    std::string ignored;
    for (size_t row = 0; row < series.keys().size(); ++row) {
        auto found = positions.find(series.keys()[row]);
        if (found != positions.end()) {
            rows[found->second] = int64_t(row);
        } else {
            if (!ignored.empty()) ignored += ", ";
            ignored += series.keys()[row];
        }
    }
    if (!ignored.empty()) {
        const std::string text = "Input keys not in 'keys' are being ignored: [" + ignored + "]";
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) return nullptr;
    }

    PyRef inputs_object(step_zero_array(n));
    PyRef outputs_object(step_zero_array(n));
    if (!inputs_object || !outputs_object) return nullptr;
    auto* inputs = static_cast<StepComplex*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(inputs_object.get())));
    auto* outputs = static_cast<StepComplex*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(outputs_object.get())));

    // The result's values, sample by sample over its sorted distinct keys (a key given twice keeps
    // the later key's outputs), at least one sample: rows * max(N, 1) values, refused
    // (MemoryError) when the count cannot be held.
    std::vector<std::string> result_keys(keys);
    std::sort(result_keys.begin(), result_keys.end());
    result_keys.erase(std::unique(result_keys.begin(), result_keys.end()), result_keys.end());
    const size_t result_rows = result_keys.size();
    std::vector<size_t> result_row(n);
    for (size_t k = 0; k < n; ++k)
        result_row[k] = size_t(std::lower_bound(result_keys.begin(), result_keys.end(), keys[k]) - result_keys.begin());
    const uint64_t columns = std::max<uint64_t>(samples, 1);
    uint64_t buffer_size = 0;
    velt::SampleBuffer values;
    if (__builtin_mul_overflow(uint64_t(result_rows), columns, &buffer_size) || buffer_size > values.max_size()) {
        PyErr_NoMemory();
        return nullptr;
    }
    // Zero values up to `samples_held` samples: a block form's run adds them a block at a time, just
    // before the kernel writes over them, so that the zeros are still in cache (as one fill ahead of
    // the run they would be written out to memory and read back). A block form that writes every
    // value of its samples has them added unwritten.
    values.reserve(size_t(buffer_size));
    auto hold_samples = [&](uint64_t samples_held) {
        values.resize(size_t(samples_held) * result_rows, StepComplex(0.0, 0.0));
    };
    auto hold_unwritten = [&](uint64_t samples_held) { values.resize(size_t(samples_held) * result_rows); };
    StepProgress progress{show_progress, samples};

    auto fill_inputs = [&](uint64_t t, StepComplex* target) {
        for (size_t k = 0; k < n; ++k) target[k] = rows[k] < 0 ? StepComplex(0.0, 0.0) : series.value(uint64_t(rows[k]), t);
    };
    auto store_outputs = [&](uint64_t t, const StepComplex* source) {
        StepComplex* column = values.data() + t * result_rows;
        for (size_t k = 0; k < n; ++k) column[result_row[k]] = source[k];
    };

    NativeStep block_entry, sample_entry;
    bool block_path = false, native_path = false;
    if (!lines) {
        PyRef value(native_entry_value(stepper, "_native_series"));
        if (!value) return nullptr;
        if (value.get() != Py_None) {
            if (!parse_native_step(value.get(), block_entry, true) || !check_builtin_step(block_entry, n))
                return nullptr;
            if (velt::step_kernel_of_entry(block_entry.entry)) {
                // A built-in kernel's entry steps one sample: called with a block's arguments it
                // would take the count for its time and the block for one sample's keys.
                PyErr_SetString(PyExc_ValueError,
                                "The native step of a built-in kernel cannot be used as a block entry.");
                return nullptr;
            }
            block_path = true;
        }
    }
    if (!block_path) {
        PyRef value(native_entry_value(stepper, "_native_step"));
        if (!value) return nullptr;
        if (value.get() != Py_None) {
            if (!parse_native_step(value.get(), sample_entry) || !check_builtin_step(sample_entry, n)) return nullptr;
            native_path = true;
        }
    }

    if (block_path) {
        const int64_t block = samples == 0 ? 1 : int64_t(std::min<uint64_t>(samples, step_block_size));
        std::vector<StepComplex> input_block(n * size_t(block)), output_block(n * size_t(block));
        int64_t error_offset = 0, code = 0;
        uint64_t start = 0;
        auto entry = reinterpret_cast<velt::NativeBlockFunction>(block_entry.entry);
        hold_samples(columns);
        PyThreadState* thread = PyEval_SaveThread();
        for (; start < samples; start += uint64_t(block)) {
            const uint64_t count = std::min<uint64_t>(uint64_t(block), samples - start);
            progress.check(start);
            for (uint64_t j = 0; j < count; ++j) fill_inputs(start + j, input_block.data() + j * n);
            code = entry(input_block.data(), output_block.data(), int64_t(count), step_time_index(t0, start),
                         start + count == samples, block_entry.context, block_entry.state, block_entry.cstate,
                         &error_offset);
            if (code != 0) break;
            for (uint64_t j = 0; j < count; ++j) store_outputs(start + j, output_block.data() + j * n);
        }
        PyEval_RestoreThread(thread);
        block_entry.release();
        if (code != 0) {
            if (!PyErr_Occurred())
                report_native_failure(stepper, code, step_time_index(t0, start + uint64_t(error_offset)));
            return nullptr;
        }
        if (!call_after_native_run(stepper)) return nullptr;
    } else if (native_path) {
        StepComplex* entry_inputs = lines ? lines->input_scratch.data() : inputs;
        StepComplex* entry_outputs = lines ? lines->output_scratch.data() : outputs;
        // A built-in kernel with a block form steps the samples between two progress checks in one
        // call, with the results of calling its entry sample by sample.
        const velt::StepKernel* builtin = lines ? nullptr : velt::step_kernel_of_entry(sample_entry.entry);
        const velt::StepBlockFunction block_form = builtin ? builtin->block : nullptr;
        // Rows of a block: no more than the run has, so that the blocks never outgrow the result.
        const size_t block_rows = size_t(std::min<uint64_t>(samples, uint64_t(native_progress_interval)));
        // A block form reads the series in place when every port it reads is fed by the series row
        // of the same number (the rows of one sample are as far apart as the series has keys), and
        // writes the result in place when the stepper's keys are its sorted distinct keys.
        bool inputs_in_place = block_form != nullptr, outputs_in_place = result_rows == n;
        for (size_t k = 0; k < n; ++k) {
            const bool read = !builtin || builtin->block_reads == 0 || (k < 64 && (builtin->block_reads >> k) & 1);
            inputs_in_place = inputs_in_place && (!read || rows[k] == int64_t(k));
            outputs_in_place = outputs_in_place && result_row[k] == k;
        }
        const size_t series_keys = size_t(series.key_count());
        const size_t input_stride = inputs_in_place ? series_keys : n;
        // Written in place by a block form that writes every port of every sample, the result's
        // values need no zeros ahead of it.
        const bool writes_every_output = outputs_in_place && builtin && builtin->block_writes >= n;
        std::vector<StepComplex> input_block, output_block;
        if (block_form) {
            // Keys without input stay zero in every row: the block form does not write its inputs.
            if (!inputs_in_place) input_block.resize(n * block_rows);
            // A block form writes the same outputs of every sample: the others keep, in every row and
            // for the whole run, the values they start with, as they do in `outputs` (zero, as the
            // result starts).
            if (!outputs_in_place) {
                output_block.resize(n * block_rows);
                for (size_t j = 0; j < block_rows; ++j) std::copy(outputs, outputs + n, output_block.data() + j * n);
            }
        }
        if (!block_form) hold_samples(columns);
        int64_t code = 0;
        uint64_t t = 0;
        PyThreadState* thread = PyEval_SaveThread();
        while (block_form && t < samples) {
            progress.check(t);
            const uint64_t count = std::min<uint64_t>(uint64_t(block_rows), samples - t);
            if (writes_every_output)
                hold_unwritten(t + count);
            else
                hold_samples(t + count);
            const StepComplex* block_inputs =
                inputs_in_place ? series.data().data() + t * series_keys : input_block.data();
            if (!inputs_in_place) {
                const StepComplex* first = series.data().data() + t * series_keys;
                for (size_t k = 0; k < n; ++k)
                    if (rows[k] >= 0)
                        for (uint64_t j = 0; j < count; ++j)
                            input_block[j * n + k] = first[j * series_keys + size_t(rows[k])];
            }
            StepComplex* block_outputs = outputs_in_place ? values.data() + t * n : output_block.data();
            size_t failed = 0;
            code = block_form(block_inputs, block_outputs, size_t(count), input_stride, n, step_time_index(t0, t),
                              t + count == samples, sample_entry.context, sample_entry.state, sample_entry.cstate,
                              &failed);
            if (code != 0) {
                t += failed;
                break;
            }
            if (!outputs_in_place)
                for (uint64_t j = 0; j < count; ++j) store_outputs(t + j, output_block.data() + j * n);
            std::copy(block_outputs + (count - 1) * n, block_outputs + count * n, outputs);
            t += count;
        }
        for (; !block_form && t < samples; ++t) {
            if (t % native_progress_interval == 0) progress.check(t);
            fill_inputs(t, inputs);
            if (lines)
                for (size_t k = 0; k < n; ++k)
                    entry_inputs[k] = lines->inputs.delays[k] > 0 ? lines->inputs.read(k) : inputs[k];
            code = sample_entry.call(entry_inputs, entry_outputs, step_time_index(t0, t), true, t + 1 == samples);
            if (code != 0) break;
            if (lines)
                for (size_t k = 0; k < n; ++k) {
                    if (lines->outputs.delays[k] > 0) {
                        outputs[k] = lines->outputs.read(k);
                        lines->outputs.write(k, entry_outputs[k]);
                    } else {
                        outputs[k] = entry_outputs[k];
                    }
                    if (lines->inputs.delays[k] > 0) lines->inputs.write(k, inputs[k]);
                }
            store_outputs(t, outputs);
        }
        PyEval_RestoreThread(thread);
        sample_entry.release();
        if (code != 0) {
            if (!PyErr_Occurred()) report_native_failure(stepper, code, step_time_index(t0, t));
            return nullptr;
        }
        if (!call_after_native_run(stepper)) return nullptr;
    } else {
        PyRef method(PyObject_GetAttrString(stepper, "step_single"));
        if (!method) return nullptr;
        hold_samples(columns);
        bool warned = false;
        for (uint64_t t = 0; t < samples; ++t) {
            progress.check(t);
            fill_inputs(t, inputs);
            if (lines)
                for (size_t k = 0; k < n; ++k)
                    if (lines->inputs.delays[k] > 0) {
                        lines->input_scratch[k] = inputs[k];
                        inputs[k] = lines->inputs.read(k);
                    }
            std::fill(outputs, outputs + n, StepComplex(0.0, 0.0));
            PyRef index(step_time_index_object(t0, t));
            if (!index) return nullptr;
            PyRef result(PyObject_CallFunctionObjArgs(method.get(), inputs_object.get(), outputs_object.get(),
                                                      index.get(), Py_True, t + 1 == samples ? Py_True : Py_False,
                                                      nullptr));
            if (!result) return nullptr;
            if (!warned && PyArray_Check(result.get())) {
                warned = true;
                if (PyErr_WarnEx(PyExc_RuntimeWarning, step_array_warning, 1) < 0) return nullptr;
            }
            if (lines)
                for (size_t k = 0; k < n; ++k) {
                    if (lines->outputs.delays[k] > 0) {
                        const StepComplex body = outputs[k];
                        outputs[k] = lines->outputs.read(k);
                        lines->outputs.write(k, body);
                    }
                    if (lines->inputs.delays[k] > 0) lines->inputs.write(k, lines->input_scratch[k]);
                }
            store_outputs(t, outputs);
        }
    }

    hold_samples(columns);  // a run without samples has one column of zeros
    auto result =
        std::make_shared<velt::TimeSeries>(std::move(result_keys), columns, std::move(values), series.time_step(), t0);
    PyObject* object = get_time_series_object(result);
    if (!object) return nullptr;
    if (show_progress) {
        std::printf("Progress: %llu/%llu\n", static_cast<unsigned long long>(samples),
                    static_cast<unsigned long long>(samples));
        std::fflush(stdout);
    }
    return object;
}

}  // namespace kelvara
