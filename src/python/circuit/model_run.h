#pragma once
// The start-and-poll protocol of runs performed by Python code: a `start` returns its result or a
// runner whose `status` dictionary is polled, without the interpreter lock between polls, until
// it reports success or error. Progress lines go to the process's standard output.
#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "python/module/common.h"
#include "base/error_handler.h"
#include "circuit/model.h"
#include "circuit/s_matrix.h"

namespace kelvara {

class PyModel;

// Calls `start(component, frequencies, **kwargs)` of the model's Python object (any model class
// that has one); a new reference, or null with a Python error. `call_model_start` also refuses an
// empty model.
PyObject* call_start(const velt::Model& model, velt::Component* component, const std::vector<double>& frequencies,
                     PyObject* kwargs, const char* method = "start");
PyObject* call_model_start(const std::shared_ptr<velt::Model>& model, velt::Component* component,
                           const std::vector<double>& frequencies, PyObject* kwargs);

// Reads the run's status (a run that is itself an instance of `finished`, SMatrix by default,
// counts as finished). Each output is filled only when asked for; `tasks` receives a new reference
// or null. False with a Python error whose text begins with `kind` ("Model", "LumpedModel").
bool parse_run_status(PyObject* run, std::string* message, double* progress, PyObject** tasks,
                      const char* kind = "Model", PyTypeObject* finished = nullptr);
// Sets RuntimeError: prefix + ": " + the status's "error", else its task errors, else prefix + ".".
void raise_run_error(const char* prefix, PyObject* run);
// Sets the error of a run that ended with `message` other than success: the status's error through
// raise_run_error (unless an error is pending) for "error", else RuntimeError "<Kind> status
// 'message' must be one of 'success', 'error', or 'running' (found '<message>').".
void raise_unfinished_run(const std::string& message, PyObject* run, const char* prefix, const char* kind);
// The run's SMatrix (the run itself, or its `s_matrix` attribute); a new reference, or null.
PyObject* run_result_s_matrix(PyObject* run);

// The poll interval of model runs.
constexpr std::chrono::nanoseconds model_poll_interval = std::chrono::milliseconds(300);

// The spinner of model runs, in the order it turns.
inline constexpr char model_spinner_characters[] = "-\\|/";

// One wait of a run that reported "running": turns the spinner (over `spinner_characters`, four of
// them), shows the running line (when asked) during the pause of `wait` between polls. False when
// the wait was interrupted ("Progress: error" shown, the handler's exception pending).
bool wait_for_running_run(double progress, int& spinner, bool show_progress,
                          std::chrono::nanoseconds wait = model_poll_interval,
                          const char* spinner_characters = model_spinner_characters);

// Progress output, written to the process's standard output and flushed.
void print_progress_text(const char* text);

// Polls a started run (status read by parse_run_status with `kind` and `finished`) until it stops
// running, the spinner and running line shown when asked: on "success" "Progress: 100% " is shown
// and `collect()` gives the result; on any other status "Progress: error" is shown and
// `refuse(message)` sets the error. Empty with a Python error when the status cannot be read, a
// wait is interrupted or the run did not succeed.
template <class Collect, class Refuse>
std::invoke_result_t<Collect> poll_run(PyObject* run, bool show_progress, const char* kind, PyTypeObject* finished,
                                       Collect collect, Refuse refuse) {
    int spinner = 0;
    while (true) {
        std::string message;
        double progress = 0;
        if (!parse_run_status(run, &message, &progress, nullptr, kind, finished)) return {};
        if (message == "running") {
            if (!wait_for_running_run(progress, spinner, show_progress)) return {};
            continue;
        }
        if (message == "success") {
            if (show_progress) print_progress_text("Progress: 100% \n");
            return collect();
        }
        if (show_progress) print_progress_text("Progress: error\n");
        refuse(message);
        return {};
    }
}

// The whole protocol for a model: start, poll, collect. Empty with a Python error on failure.
std::shared_ptr<velt::SMatrix> model_run_protocol(const PyModel& model, velt::Component* component,
                                                  const std::vector<double>& frequencies, bool show_progress,
                                                  PyObject* kwargs);

// "Progress: " + the clamped percentage + "% " + spinner + "\r".
void print_running_line(double progress, char spinner);
// The percentage shown for a reported progress: truncated toward zero (saturating at the 32-bit
// limits, NaN as 0), then clamped to 0…100.
int progress_percent(double progress);

// One pause between polls: releases the interpreter lock, runs `while_released` (which must not
// touch Python objects), sleeps for `wait` (resuming after signals), takes the lock back and runs
// the pending signal handlers. False with the handler's exception (KeyboardInterrupt, for one)
// pending: the caller then ends its run as after an error.
bool pause_between_polls(std::chrono::nanoseconds wait, void (*while_released)(void*) = nullptr,
                         void* context = nullptr);

// The prefix of the errors of failed model runs.
extern const char run_error_prefix[];

}  // namespace kelvara
