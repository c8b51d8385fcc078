#pragma once
#include <memory>

#include "python/module/common.h"
#include "python/module/adapters.h"
#include "python/module/wrapper.h"
#include "timedomain/time_stepper.h"

namespace kelvara {

extern PyTypeObject time_stepper_type;

struct StepperNative;

// The instance record of TimeStepper: the wrapper's share of the core (empty until the base
// initialiser runs), the declared signal-path delays (a dictionary, or null) and the native
// binding with the step loop's delay lines (null until first needed).
struct TimeStepperObject : WrapperObject {
    PyObject* path_delays;
    StepperNative* native;
    void construct_fields() {
        path_delays = nullptr;
        native = nullptr;
    }
    void destroy_fields();
};

// The Python instance behind a stepper defined in Python (new reference); RuntimeError "Missing
// time stepper class." when it has none.
PyObject* get_time_stepper_object(const std::shared_ptr<velt::TimeStepper>& stepper);

// The core of an instance whose base initialiser ran; null with RuntimeError otherwise.
PyTimeStepper* time_stepper_core(PyObject* self);

// `TimeStepper.setup(component, time_step, *, carrier_frequency=0, show_progress=True, **kwargs)`.
PyObject* time_stepper_setup(PyObject* self, PyObject* args, PyObject* kwargs);

// Polls the status object that `setup_state` returned until it reports success; false with a
// Python error (the run's error, a malformed status or an interrupt such as KeyboardInterrupt).
bool poll_time_stepper_setup(PyObject* run, bool show_progress);

// The native binding of an instance, made on first use (null with MemoryError).
StepperNative* stepper_native(PyObject* self);
// Frees the step loop's delay lines (after a successful set-up).
void free_stepper_delay_lines(PyObject* self);

// Methods and attributes of the native binding and the step loop (time_stepper_native.cpp).
PyObject* time_stepper_step(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* time_stepper_bind_native(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* time_stepper_step_single(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* time_stepper_reset(PyObject* self, PyObject*);
PyObject* time_stepper_native_step_get(PyObject* self, void*);
int time_stepper_native_step_set(PyObject* self, PyObject* value, void*);
PyObject* time_stepper_native_state_get(PyObject* self, void*);
PyObject* time_stepper_native_body_get(PyObject* self, void*);

// `TimeStepper.write_verilog_a(path, *, backend, port_convention, module_name, z0, field_impedance)`
// (time_stepper_verilog_a.cpp).
PyObject* time_stepper_write_verilog_a(PyObject* self, PyObject* args, PyObject* kwargs);

// `register_time_stepper_class(*time_stepper_classes)`.
PyObject* register_time_stepper_classes(PyObject* module, PyObject* args);

// A new stepper built by the registered class `name` from the stored parametric data (its random
// variables replacing the rebuilt ones); empty with a Python error pending.
std::shared_ptr<velt::TimeStepper> rebuild_time_stepper(const std::string& name,
                                                        const std::shared_ptr<PyParametricData>& data);

}  // namespace kelvara
