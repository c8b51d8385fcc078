// Set-up of time steppers written in Python: the Python method `TimeStepper.setup`, the core set-up
// operation that models and components also reach, and the polling of long set-ups.
#include <chrono>

#include "hierarchy/component.h"
#include "python/circuit/model_run.h"
#include "python/hierarchy/component_type.h"
#include "python/module/errors.h"
#include "python/timedomain/time_stepper_type.h"

namespace kelvara {

namespace {

// The set-up spinner turns the other way from the one of model runs.
const char setup_spinner_characters[] = "-/|\\";

// Takes `key` out of the keywords (a new reference, or null when absent or on error).
PyObject* setup_take_keyword(PyObject* kwargs, const char* key) {
    // The lookup gives a borrowed reference, so it is made an owned one before the deletion, which
    // may drop the dictionary's last reference. Null without an exception means the key is absent;
    // null with one means the deletion failed. Callers therefore test PyErr_Occurred() before they
    // treat null as "not given".
    PyObject* value = PyDict_GetItemString(kwargs, key);
    if (!value) return nullptr;
    Py_INCREF(value);
    if (PyDict_DelItemString(kwargs, key) < 0) {
        Py_DECREF(value);
        return nullptr;
    }
    return value;
}

}  // namespace

// Blocks until the object returned by setup_state reports an end. Each round reads the status
// afresh: "success" returns true, "running" pauses and goes round again, and every other text
// counts as a failure. On false, PyTimeStepper::setup returns before it records the new set-up
// values.
bool poll_time_stepper_setup(PyObject* run, bool show_progress) {
    auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(1));
    int spinner = 0;
    while (true) {
        std::string message;
        double progress = 0;
        if (!parse_run_status(run, &message, &progress, nullptr)) return false;
        if (message == "success") break;
        if (message == "running") {
            // The pause ends with the pending signal handlers run: an interrupt ends the set-up.
            if (!wait_for_running_run(progress, spinner, show_progress, wait, setup_spinner_characters)) return false;
            // The pause starts at 1 ms and doubles each round (1, 2, 4, 8 ms and so on) until
            // model_poll_interval caps it, so a short set-up is noticed quickly and a long one is
            // not polled needlessly often.
            wait = std::min<std::chrono::nanoseconds>(wait * 2, model_poll_interval);
            continue;
        }
        if (show_progress) print_progress_text("Progress: error\n");
        raise_unfinished_run(message, run, "Time stepper setup resulted in error", "Time stepper");
        return false;
    }
    if (show_progress) print_progress_text("Progress: 100% \n");
    return true;
}

PyObject* time_stepper_setup(PyObject* self, PyObject* args, PyObject* kwargs) {
    KELVARA_TRY
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    // A copy of the keywords: the arguments read here are taken out, the rest go to setup_state.
    PyRef remaining(kwargs ? PyDict_Copy(kwargs) : nullptr);
    if (kwargs && !remaining) return nullptr;
    double carrier_frequency = 0;
    bool show_progress = true;
    double time_step = 0;
    if (remaining) {
        PyRef carrier(setup_take_keyword(remaining.get(), "carrier_frequency"));
        if (PyErr_Occurred()) return nullptr;
        if (carrier) {
            carrier_frequency = PyFloat_AsDouble(carrier.get());
            // A failed conversion also returns -1.0, so only a pending exception tells the two
            // apart; a real -1.0 goes on to the range check.
            if (carrier_frequency == -1.0 && PyErr_Occurred()) return nullptr;
            if (carrier_frequency < 0) {
                PyErr_SetString(PyExc_ValueError, "'carrier_frequency' cannot be negative.");
                return nullptr;
            }
        }
        PyRef progress(setup_take_keyword(remaining.get(), "show_progress"));
        if (PyErr_Occurred()) return nullptr;
        if (progress) {
            const int truth = PyObject_IsTrue(progress.get());
            if (truth < 0) return nullptr;
            show_progress = truth != 0;
        }
        // A second positional argument is the time step; otherwise it must come as a keyword. A
        // failed conversion on either route leaves its exception pending for the common check
        // after this block.
        if (positional >= 2) {
            time_step = PyFloat_AsDouble(PyTuple_GET_ITEM(args, 1));
        } else {
            PyRef step(setup_take_keyword(remaining.get(), "time_step"));
            if (PyErr_Occurred()) return nullptr;
            if (!step) {
                PyErr_SetString(PyExc_RuntimeError, "Missing required argument 'time_step'.");
                return nullptr;
            }
            time_step = PyFloat_AsDouble(step.get());
        }
    } else {
        // Without keywords both arguments have to be positional. An empty call is therefore told
        // about 'time_step' first, before 'component' is looked at.
        if (positional < 2) {
            PyErr_SetString(PyExc_RuntimeError, "Missing required argument 'time_step'.");
            return nullptr;
        }
        time_step = PyFloat_AsDouble(PyTuple_GET_ITEM(args, 1));
    }
    if (PyErr_Occurred()) return nullptr;
    // Written as a negation so that NaN, for which every ordering comparison is false, is refused
    // along with zero and negative steps.
    if (!(time_step > 0)) {
        PyErr_SetString(PyExc_ValueError, "'time_step' must be positive.");
        return nullptr;
    }
    PyRef component;
    if (positional >= 1) {
        component = PyRef::borrow(PyTuple_GET_ITEM(args, 0));
    } else {
        if (remaining) component = PyRef(setup_take_keyword(remaining.get(), "component"));
        if (PyErr_Occurred()) return nullptr;
        if (!component) {
            PyErr_SetString(PyExc_RuntimeError, "Missing required argument 'component'.");
            return nullptr;
        }
    }
    if (!PyObject_TypeCheck(component.get(), &component_type)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component' must be a Component instance.");
        return nullptr;
    }
    if (!check_initialized(component.get())) return nullptr;
    PyTimeStepper* stepper = time_stepper_core(self);
    if (!stepper) return nullptr;
    PyRef held = PyRef::borrow(self);
    // Shares of both cores are held across the call, because the set-up runs Python code that
    // could drop other references to them.
    std::shared_ptr<velt::TimeStepper> core = share_of<velt::TimeStepper>(self);
    std::shared_ptr<velt::Component> component_core = share_of<velt::Component>(component.get());
    velt::ErrorHandler error;
    // For a stepper written in Python this lands in PyTimeStepper::setup below, with a null
    // dictionary when the caller gave no keywords. That method reports failure as false with a
    // Python exception pending, so the generic message is set only when nothing more precise is
    // there.
    const bool done =
        core->setup(component_core.get(), time_step, carrier_frequency, show_progress, remaining.get(), error);
    if (raise_error_handler(error) || !done) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Time stepper setup failed.");
        return nullptr;
    }
    // The next run reads the declared delays again.
    free_stepper_delay_lines(self);
    return held.release();
    KELVARA_CATCH(nullptr)
}

// Works through the Python instances behind the two cores: it calls setup_state with keywords
// only, waits for the returned run if there is one, and then records what was set up. The error
// handler is not used; failures travel as Python exceptions.
bool PyTimeStepper::setup(velt::Component* component, double time_step, double carrier_frequency,
                          bool show_progress, _object* kwargs, velt::ErrorHandler&) {
    PyObject* self = static_cast<PyObject*>(python_object);
    PyObject* component_object = component ? static_cast<PyObject*>(component->python_object) : nullptr;
    if (!component_object) {
        PyErr_SetString(PyExc_RuntimeError, "Undefined component.");
        return false;
    }
    if (!self) {
        PyErr_SetString(PyExc_RuntimeError, "Missing time stepper class.");
        return false;
    }
    PyRef held = PyRef::borrow(self);
    PyRef held_component = PyRef::borrow(component_object);
    PyRef arguments(Py_BuildValue("{sOsdsdsO}", "component", component_object, "time_step", time_step,
                                  "carrier_frequency", carrier_frequency, "show_progress",
                                  show_progress ? Py_True : Py_False));
    if (!arguments) return false;
    if (kwargs) {
        if (!PyDict_Check(kwargs)) {
            PyErr_SetString(PyExc_TypeError, "'kwargs' must be a dictionary.");
            return false;
        }
        // The four set-up values win over keywords of the same names.
        if (PyDict_Merge(arguments.get(), kwargs, 0) < 0) return false;
    }
    // Looked up by name on the instance, so an override in a derived class is found before the
    // default of the base type.
    PyRef setup_state(PyObject_GetAttrString(self, "setup_state"));
    if (!setup_state) return false;
    PyRef no_arguments(PyTuple_New(0));
    if (!no_arguments) return false;
    PyRef run(PyObject_Call(setup_state.get(), no_arguments.get(), arguments.get()));
    if (!run) return false;
    // None means the state is ready as soon as setup_state returns; any other object is polled
    // until it finishes.
    if (run.get() != Py_None && !poll_time_stepper_setup(run.get(), show_progress)) return false;
    PyRef step(PyFloat_FromDouble(time_step));
    PyRef carrier(PyFloat_FromDouble(carrier_frequency));
    // Reached only after a successful set-up. The chain stops at the first attribute that cannot
    // be set and returns false with that exception pending.
    return step && carrier && PyObject_SetAttrString(self, "_verilog_a_component", component_object) == 0 &&
           PyObject_SetAttrString(self, "_verilog_a_time_step", step.get()) == 0 &&
           PyObject_SetAttrString(self, "_verilog_a_carrier_frequency", carrier.get()) == 0;
}

}  // namespace kelvara
