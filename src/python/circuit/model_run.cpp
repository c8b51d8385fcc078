/*
 * Starts a model's run through its Python object, polls it until it ends and takes the S matrix
 * from it, printing progress on stdout if asked. The path goes from the start call to a status
 * read from the run's `status` dict, then either a timed wait before the next poll, the extraction
 * of the result, or a Python exception describing the failure. A start that returns a finished
 * matrix skips the status dict altogether. The wait gives up the interpreter lock, so what runs
 * during it may not touch Python objects; the rest needs the lock. Failures are reported as a
 * false or null result with a Python exception set.
 */
#include "python/circuit/model_run.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "hierarchy/component.h"
#include "python/circuit/s_matrix_type.h"
#include "python/module/adapters.h"
#include "python/module/converters.h"
#include "python/module/interpreter_lock.h"
#include "python/module/wrapper.h"

namespace kelvara {

const char run_error_prefix[] = "Model run resulted in error";

namespace {

// Sleeps the whole time: a sleep cut short by a signal goes on for what remains.
void sleep_fully(std::chrono::nanoseconds wait) {
    // `nanosleep` wants whole seconds and a remainder below one second: 1.5 s becomes 1 and
    // 500000000. Any failure other than a signal ends the loop.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    timespec request{static_cast<time_t>(seconds.count()), static_cast<long>((wait - seconds).count())};
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

// Carries both values through the single `void*` that `pause_between_polls` hands to its callback.
struct RunningLine {
    double progress;
    char spinner;
};

void print_running(void* context) {
    auto* line = static_cast<RunningLine*>(context);
    print_running_line(line->progress, line->spinner);
}

// str(object) as UTF-8; false (error cleared) when it cannot be had.
bool text_of(PyObject* object, std::string& out) {
    PyRef text(PyObject_Str(object));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (!utf8) {
        PyErr_Clear();
        return false;
    }
    // The UTF-8 buffer belongs to the str object, so it is copied before `text` lets go of it.
    out = utf8;
    return true;
}

}  // namespace

// Output ---------------------------------------------------------------------------------------

void print_progress_text(const char* text) {
    std::fputs(text, stdout);
    // The progress text may end in a carriage return with no newline, which line buffering would
    // hold back, so it is flushed explicitly.
    std::fflush(stdout);
}

// Converting a double outside the range of int is undefined in C++, so NaN and huge values are
// dealt with before the cast. The result is then clamped to 0-100: 42.9 gives 42, -3 gives 0, 1e12
// gives 100 and NaN gives 0.
int progress_percent(double progress) {
    int value = 0;
    if (std::isnan(progress))
        value = 0;
    else if (progress >= 2147483647.0)
        value = 2147483647;
    else if (progress <= -2147483648.0)
        value = -2147483647 - 1;
    else
        value = static_cast<int>(progress);
    return value < 0 ? 0 : value > 100 ? 100 : value;
}

void print_running_line(double progress, char spinner) {
    // The carriage return puts the cursor back at the start of the line, so the next status
    // overwrites this one.
    std::printf("Progress: %d%% %c\r", progress_percent(progress), spinner);
    std::fflush(stdout);
}

// False means a signal handler raised, for instance KeyboardInterrupt, and that exception is
// pending. The callback runs before the sleep, so its output is visible during the wait, and it
// must not use the Python API.
bool pause_between_polls(std::chrono::nanoseconds wait, void (*while_released)(void*), void* context) {
    {
        InterpreterLockRelease released;
        if (while_released) while_released(context);
        sleep_fully(wait);
    }
    // Runs after the block has ended and the lock is held again, as running Python signal handlers
    // requires.
    return PyErr_CheckSignals() == 0;
}

// Starting -------------------------------------------------------------------------------------

PyObject* call_start(const velt::Model& model, velt::Component* component, const std::vector<double>& frequencies,
                     PyObject* kwargs, const char* method) {
    // Borrowed from the component. The argument tuple below takes its own reference, which keeps
    // the object alive during the call.
    PyObject* component_object = component ? static_cast<PyObject*>(component->python_object) : nullptr;
    if (!component_object) {
        PyErr_SetString(PyExc_RuntimeError, "Missing component.");
        return nullptr;
    }
    PyRef array(create_return_array(frequencies));
    if (!array) return nullptr;
    PyRef args(PyTuple_Pack(2, component_object, array.get()));
    if (!args) return nullptr;
    // `PyObject_Call` needs a real dict or null here, so anything else is refused before the call.
    if (kwargs && !PyDict_CheckExact(kwargs)) {
        PyErr_SetString(PyExc_TypeError, "Extra arguments must be passed as a keyword arguments dict.");
        return nullptr;
    }
    if (!model.python_object) {
        PyErr_SetString(PyExc_RuntimeError, "Model has no Python object.");
        return nullptr;
    }
    PyRef start(PyObject_GetAttrString(static_cast<PyObject*>(model.python_object), method));
    if (!start) return nullptr;
    return PyObject_Call(start.get(), args.get(), kwargs);
}

PyObject* call_model_start(const std::shared_ptr<velt::Model>& model, velt::Component* component,
                           const std::vector<double>& frequencies, PyObject* kwargs) {
    // `call_start` takes the model by reference, so a null pointer has to be caught before it is
    // dereferenced.
    if (!model) {
        PyErr_SetString(PyExc_RuntimeError, "Model instance is not initialized.");
        return nullptr;
    }
    return call_start(*model, component, frequencies, kwargs);
}

// Status -----------------------------------------------------------------------------------------

bool parse_run_status(PyObject* run, std::string* message, double* progress, PyObject** tasks, const char* kind,
                      PyTypeObject* finished) {
    // Set before the first return, so a caller can release `*tasks` whatever the outcome.
    if (tasks) *tasks = nullptr;
    // The start call may return the finished result itself. That counts as success at 100 percent,
    // and no `status` attribute is looked up. A null `finished` stands for the SMatrix type.
    if (PyObject_TypeCheck(run, finished ? finished : &s_matrix_type)) {
        if (message) *message = "success";
        if (progress) *progress = 100;
        return true;
    }
    PyRef status(PyObject_GetAttrString(run, "status"));
    if (!status) return false;
    if (!PyDict_Check(status.get())) {
        PyErr_Format(PyExc_TypeError, "%s status must be a dictionary.", kind);
        return false;
    }
    // Held, not borrowed: converting the progress runs Python code, which may change the dict.
    PyRef message_ref = PyRef::borrow(PyDict_GetItemString(status.get(), "message"));
    PyRef progress_ref = PyRef::borrow(PyDict_GetItemString(status.get(), "progress"));
    PyObject* message_value = message_ref.get();
    PyObject* progress_value = progress_ref.get();
    // The dict lends its value, so a reference is added and the caller must release it. This
    // happens before the checks below, so `*tasks` may be set even when the function returns
    // false.
    if (tasks) {
        *tasks = PyDict_GetItemString(status.get(), "tasks");
        Py_XINCREF(*tasks);
    }
    // Both keys are required even when the caller passed null for one of the outputs; only the
    // type checks are skipped then.
    if (!message_value || !progress_value) {
        PyErr_Format(PyExc_RuntimeError, "%s status dictionary must contain keys 'message' and 'progress'.", kind);
        return false;
    }
    if (progress) {
        // The range is not enforced here: 250 is stored as it is, and `progress_percent` limits it
        // when it is printed.
        if (!PyNumber_Check(progress_value)) {
            PyErr_Format(PyExc_TypeError, "%s status 'progress' must be a number in the range 0-100.", kind);
            return false;
        }
        double value = PyFloat_AsDouble(progress_value);
        if (value == -1.0 && PyErr_Occurred()) return false;
        *progress = value;
    }
    if (message) {
        // Only the type is checked at this point. An unknown word passes through and is reported
        // by `raise_unfinished_run`.
        if (!PyUnicode_Check(message_value)) {
            PyErr_Format(PyExc_RuntimeError, "%s status 'message' must be one of 'success', 'error', or 'running'.",
                         kind);
            return false;
        }
        const char* text = PyUnicode_AsUTF8(message_value);
        if (!text) return false;
        *message = text;
    }
    return true;
}

// Sets a RuntimeError in each case. The status entry "error" comes first; without it, the errors
// of the single tasks are gathered, and failing both, the prefix stands alone with a full stop.
// For a task "a" with error "x" the detail is a new line reading "Error from task a: x".
void raise_run_error(const char* prefix, PyObject* run) {
    PyRef status(PyObject_GetAttrString(run, "status"));
    // A run without a readable status is no reason to hide the failure itself, so the lookup error
    // is dropped and the plain message is used.
    PyErr_Clear();
    std::string detail;
    if (status && PyDict_Check(status.get())) {
        PyObject* error = PyDict_GetItemString(status.get(), "error");
        PyObject* tasks = PyDict_GetItemString(status.get(), "tasks");
        if (error) {
            PyRef text(PyObject_Str(error));
            if (text) {
                PyErr_Format(PyExc_RuntimeError, "%s: %U", prefix, text.get());
                return;
            }
            PyErr_Clear();
        } else if (tasks && PyDict_Check(tasks)) {
            // The list is a separate copy that owns its pairs, so the loop stays valid if a
            // `str()` call changes the dict.
            PyRef items(PyDict_Items(tasks));
            for (Py_ssize_t i = 0; items && i < PyList_GET_SIZE(items.get()); ++i) {
                PyObject* pair = PyList_GET_ITEM(items.get(), i);
                PyObject* task = PyTuple_GET_ITEM(pair, 1);
                // Held: the task name's str() runs Python code, which may change the task dict.
                PyRef task_error =
                    PyRef::borrow(PyDict_Check(task) ? PyDict_GetItemString(task, "error") : nullptr);
                std::string name, text;
                // Tasks with no error, or whose name or error cannot be turned into text, are left
                // out. `text_of` clears its own exception, so the loop can go on.
                if (!task_error || !text_of(PyTuple_GET_ITEM(pair, 0), name) || !text_of(task_error.get(), text))
                    continue;
                detail += "\nError from task " + name + ": " + text;
            }
            PyErr_Clear();
        }
    }
    if (detail.empty())
        PyErr_Format(PyExc_RuntimeError, "%s.", prefix);
    else
        PyErr_Format(PyExc_RuntimeError, "%s: %s", prefix, detail.c_str());
}

// For "error", an exception already pending is kept in preference to a new one. Any other word is
// reported as invalid, so "done" ends in "(found 'done')". Callers must therefore deal with valid
// non-error states beforehand.
void raise_unfinished_run(const std::string& message, PyObject* run, const char* prefix, const char* kind) {
    if (message == "error") {
        if (!PyErr_Occurred()) raise_run_error(prefix, run);
        return;
    }
    PyErr_Format(PyExc_RuntimeError, "%s status 'message' must be one of 'success', 'error', or 'running' (found '%s').",
                 kind, message.c_str());
}

// Returns a new reference on both paths, which is why the run is incremented when it is the matrix
// itself.
PyObject* run_result_s_matrix(PyObject* run) {
    if (PyObject_TypeCheck(run, &s_matrix_type)) {
        Py_INCREF(run);
        return run;
    }
    PyRef result(PyObject_GetAttrString(run, "s_matrix"));
    if (!result) return nullptr;
    if (!PyObject_TypeCheck(result.get(), &s_matrix_type)) {
        PyErr_SetString(PyExc_TypeError, "Attribute 's_matrix' from model result is not an SMatrix instance.");
        return nullptr;
    }
    return result.release();
}

// The protocol -----------------------------------------------------------------------------------

bool wait_for_running_run(double progress, int& spinner, bool show_progress, std::chrono::nanoseconds wait,
                          const char* spinner_characters) {
    // Steps through 0 to 3, so `spinner_characters` needs at least four characters. It advances
    // even when nothing is printed.
    spinner = (spinner + 1) % 4;
    // Can live on the stack, because the callback runs inside the call below and the pointer is
    // not used after it.
    RunningLine line{progress, spinner_characters[spinner]};
    if (!pause_between_polls(wait, show_progress ? print_running : nullptr, &line)) {
        // An interrupted wait ends the run as an error does; the handler's exception stands.
        if (show_progress) print_progress_text("Progress: error\n");
        return false;
    }
    return true;
}

std::shared_ptr<velt::SMatrix> model_run_protocol(const PyModel& model, velt::Component* component,
                                                  const std::vector<double>& frequencies, bool show_progress,
                                                  PyObject* kwargs) {
    if (show_progress) print_progress_text("Starting\u2026\r");
    // Holds the run for the whole polling, since `poll_run` gets a bare pointer and both lambdas
    // refer to this holder.
    PyRef run(call_start(model, component, frequencies, kwargs));
    if (!run) return nullptr;
    // The first lambda supplies the matrix of a run that succeeded; the second turns another final
    // message into an exception. A null matrix from the first means the attribute was missing, of
    // the wrong type or not initialized.
    return poll_run(
        run.get(), show_progress, "Model", nullptr,
        [&]() -> std::shared_ptr<velt::SMatrix> {
            PyRef result(run_result_s_matrix(run.get()));
            if (!result || !check_initialized(result.get())) return nullptr;
            return share_of<velt::SMatrix>(result.get());
        },
        [&](const std::string& message) { raise_unfinished_run(message, run.get(), run_error_prefix, "Model"); });
}

}  // namespace kelvara
