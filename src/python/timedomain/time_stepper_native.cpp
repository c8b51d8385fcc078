// The native binding of TimeStepper (`bind_native`, `_native_step`, `_native_state`,
// `_native_body`, the default `step_single`, `reset`) and `TimeStepper.step`.
#include <cstring>

#include "core/expression.h"
#include "python/core/expression_type.h"
#include "python/module/errors.h"
#include "python/timedomain/native_step.h"
#include "python/timedomain/time_domain_model_type.h"
#include "python/timedomain/time_series_type.h"
#include "python/timedomain/time_stepper_type.h"
#include "timedomain/step_kernels.h"

namespace kelvara {

namespace {

TimeStepperObject* native_stepper_object(PyObject* self) { return reinterpret_cast<TimeStepperObject*>(self); }

// The entry address of `step` (new reference to the native body in `body`, null for none);
// false with the error pending.
bool resolve_step_entry(PyObject* step, void*& entry, PyRef& body) {
    if (PyUnicode_Check(step)) {
        // The whole text is compared: a name with a NUL inside matches no kernel.
        Py_ssize_t length = 0;
        const char* name = PyUnicode_AsUTF8AndSize(step, &length);
        if (!name) return false;
        if (const velt::StepKernel* kernel = velt::find_step_kernel(std::string_view(name, size_t(length)))) {
            entry = reinterpret_cast<void*>(kernel->entry);
            return true;
        }
        PyErr_Format(PyExc_ValueError, "Unknown native step '%U'.", step);
        return false;
    }
    if (PyLong_Check(step)) {
        entry = PyLong_AsVoidPtr(step);
        return !(entry == nullptr && PyErr_Occurred());
    }
    PyRef source = PyRef::borrow(step);
    PyRef function(PyObject_GetAttrString(step, "_pyfunc"));
    if (!function) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
    } else {
        PyRef module(PyImport_ImportModule("kelvara.time_steppers.generated"));
        if (!module) return false;
        PyRef guarded(PyObject_CallMethod(module.get(), "_guarded_body", "O", step));
        if (!guarded) return false;
        if (guarded.get() != Py_None) source = std::move(guarded);
    }
    PyRef address(PyObject_GetAttrString(source.get(), "address"));
    if (!address) return false;
    entry = PyLong_AsVoidPtr(address.get());
    if (entry == nullptr && PyErr_Occurred()) return false;
    body = PyRef::borrow(step);
    return true;
}

// The context pointer of `context`; an Expression or TimeDomainModel becomes the record's owner,
// and its core object is kept in `share`, as does the kernel of a circuit kernel's own entry.
bool resolve_step_context(void* entry, PyObject* context, void*& pointer, PyRef& owner,
                          std::shared_ptr<void>& share) {
    if (context == Py_None) {
        pointer = nullptr;
        return true;
    }
    const bool expression = PyObject_TypeCheck(context, &expression_type);
    if (expression || PyObject_TypeCheck(context, &time_domain_model_type)) {
        if (!check_initialized(context)) return false;
        // The entries cast the context back to the object's own class.
        pointer = expression ? static_cast<void*>(core_of<velt::Expression>(context))
                             : static_cast<void*>(core_of<velt::TimeDomainModel>(context));
        owner = PyRef::borrow(context);
        share = share_of<velt::BaseType>(context);
        return true;
    }
    pointer = PyLong_AsVoidPtr(context);
    if (pointer == nullptr && PyErr_Occurred()) return false;
    PyObject* kernel = nullptr;
    if (!keep_circuit_kernel_context(entry, pointer, kernel, share)) return false;
    owner = PyRef(kernel);
    return true;
}

// The context a built-in kernel's layout check may read: the core object when `context` is an
// instance of the kind the kernel uses ("expression": Expression, "filter": TimeDomainModel),
// else null, so that a wrong object is refused rather than dereferenced.
const void* builtin_layout_context(void* entry, PyObject* context, void* pointer) {
    const velt::StepKernel* kernel = velt::step_kernel_of_entry(entry);
    if (!kernel) return pointer;
    if (std::strcmp(kernel->name, "expression") == 0)
        return PyObject_TypeCheck(context, &expression_type) ? pointer : nullptr;
    if (std::strcmp(kernel->name, "filter") == 0)
        return PyObject_TypeCheck(context, &time_domain_model_type) ? pointer : nullptr;
    return pointer;
}

// "filter" reads its context as a time-domain model as soon as its kind slot names the
// pole-residue kind, which the bound state array may do only after binding; so it takes no
// context but None, a null address or a TimeDomainModel. True for every other kernel.
bool builtin_context_kept(void* entry, PyObject* context, void* pointer) {
    const velt::StepKernel* kernel = velt::step_kernel_of_entry(entry);
    if (!kernel || std::strcmp(kernel->name, "filter") != 0 || !pointer ||
        PyObject_TypeCheck(context, &time_domain_model_type))
        return true;
    PyErr_SetString(PyExc_ValueError, "Native step 'filter' of the pole-residue kind requires a TimeDomainModel context.");
    return false;
}

// A new copy of a state array, or None.
PyObject* initial_state_copy(PyObject* array) {
    if (array == Py_None) return Py_NewRef(Py_None);
    return PyArray_NewCopy(reinterpret_cast<PyArrayObject*>(array), NPY_CORDER);
}

// The stepper's bound native step, or null with NotImplementedError when none is bound.
StepperNative* bound_native_step(PyObject* self) {
    StepperNative* bound = native_stepper_object(self)->native;
    if (!bound || !bound->record) {
        PyErr_SetString(PyExc_NotImplementedError,
                        "Classes derived from TimeStepper must implement a 'step_single' method or bind a native "
                        "step.");
        return nullptr;
    }
    return bound;
}

}  // namespace

void TimeStepperObject::destroy_fields() {
    Py_CLEAR(path_delays);
    delete native;
    native = nullptr;
}

StepperNative* stepper_native(PyObject* self) {
    TimeStepperObject* object = native_stepper_object(self);
    if (!object->native) {
        object->native = new (std::nothrow) StepperNative();
        if (!object->native) PyErr_NoMemory();
    }
    return object->native;
}

void free_stepper_delay_lines(PyObject* self) {
    StepperNative* native = native_stepper_object(self)->native;
    if (native) native->delay_lines.reset();
}

PyObject* time_stepper_bind_native(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"step", "keys", "state", "cstate", "context", nullptr};
    PyObject *step = nullptr, *keys = nullptr, *state = Py_None, *cstate = Py_None, *context = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOO:bind_native", const_cast<char**>(keywords), &step, &keys,
                                     &state, &cstate, &context))
        return nullptr;
    KELVARA_TRY
    void* entry = nullptr;
    PyRef body;
    if (!resolve_step_entry(step, entry, body)) return nullptr;
    void* context_pointer = nullptr;
    PyRef owner;
    std::shared_ptr<void> context_share;
    if (!resolve_step_context(entry, context, context_pointer, owner, context_share)) return nullptr;
    auto record = std::make_unique<NativeStep>();
    if (!build_native_step(entry, context_pointer, state, cstate, *record)) return nullptr;
    record->owner = owner.release();
    record->context_share = std::move(context_share);
    PyRef key_tuple(PySequence_Tuple(keys));
    if (!key_tuple) return nullptr;
    if (!check_builtin_step(*record, size_t(PyTuple_GET_SIZE(key_tuple.get())),
                            builtin_layout_context(entry, context, context_pointer)) ||
        !builtin_context_kept(entry, context, context_pointer))
        return nullptr;
    PyRef state_copy(initial_state_copy(state));
    if (!state_copy) return nullptr;
    PyRef cstate_copy(initial_state_copy(cstate));
    if (!cstate_copy) return nullptr;
    StepperNative* native = stepper_native(self);
    if (!native) return nullptr;
    if (PyObject_SetAttrString(self, "keys", key_tuple.get()) < 0) return nullptr;
    // Only now the old binding goes; its references drop after the new one is in place.
    std::unique_ptr<NativeStep> old_record = std::move(native->record);
    PyRef old_state(native->initial_state), old_cstate(native->initial_cstate), old_body(native->body);
    native->record = std::move(record);
    native->initial_state = state == Py_None ? nullptr : state_copy.release();
    native->initial_cstate = cstate == Py_None ? nullptr : cstate_copy.release();
    native->body = body.release();
    old_record.reset();
    Py_RETURN_NONE;
    KELVARA_CATCH(nullptr)
}

PyObject* time_stepper_step_single(PyObject* self, PyObject* args, PyObject* kwargs) {
    StepperNative* bound = bound_native_step(self);
    if (!bound) return nullptr;
    static const char* keywords[] = {"inputs", "outputs", "time_index", "update_state", "shutdown", nullptr};
    PyObject *inputs = nullptr, *outputs = nullptr;
    long long time_index = 0;
    int update_state = 0, shutdown = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOLpp:step_single", const_cast<char**>(keywords), &inputs,
                                     &outputs, &time_index, &update_state, &shutdown))
        return nullptr;
    KELVARA_TRY
    PyRef held = PyRef::borrow(self);
    PyRef keys(PyObject_GetAttrString(self, "keys"));
    if (!keys) return nullptr;
    const Py_ssize_t n = PyObject_Size(keys.get());
    if (n < 0) return nullptr;
    std::complex<double>* input_data = check_step_array(inputs, size_t(n), "inputs");
    if (!input_data) return nullptr;
    std::complex<double>* output_data = check_step_array(outputs, size_t(n), "outputs");
    if (!output_data) return nullptr;
    // Reading `keys` may have run Python code that rebound or cleared the step.
    bound = bound_native_step(self);
    if (!bound) return nullptr;
    // The count slots may have changed since binding.
    if (!check_builtin_step(*bound->record, size_t(n))) return nullptr;
    const int64_t code = bound->record->call(input_data, output_data, time_index, update_state, shutdown);
    if (code != 0) {
        report_native_failure(self, code, time_index);
        return nullptr;
    }
    if (shutdown && !call_after_native_run(self)) return nullptr;
    Py_RETURN_NONE;
    KELVARA_CATCH(nullptr)
}

PyObject* time_stepper_reset(PyObject* self, PyObject*) {
    StepperNative* native = native_stepper_object(self)->native;
    if (!native) Py_RETURN_NONE;
    if (native->delay_lines) {
        native->delay_lines->inputs.clear();
        native->delay_lines->outputs.clear();
    }
    if (native->record) {
        if (native->initial_state && native->record->state_object &&
            PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(native->record->state_object),
                             reinterpret_cast<PyArrayObject*>(native->initial_state)) < 0)
            return nullptr;
        if (native->initial_cstate && native->record->cstate_object &&
            PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(native->record->cstate_object),
                             reinterpret_cast<PyArrayObject*>(native->initial_cstate)) < 0)
            return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* time_stepper_native_step_get(PyObject* self, void*) {
    StepperNative* native = native_stepper_object(self)->native;
    if (!native || !native->record) Py_RETURN_NONE;
    return native->record->as_tuple();
}

int time_stepper_native_step_set(PyObject* self, PyObject* value, void*) {
    if (value != Py_None) {
        PyErr_SetString(PyExc_AttributeError,
                        "'_native_step' can only be cleared by assigning None; use bind_native.");
        return -1;
    }
    StepperNative* native = native_stepper_object(self)->native;
    if (native) native->clear_binding();
    return 0;
}

PyObject* time_stepper_native_state_get(PyObject* self, void*) {
    StepperNative* native = native_stepper_object(self)->native;
    if (!native || !native->record) Py_RETURN_NONE;
    const NativeStep& record = *native->record;
    return Py_BuildValue("(OO)", record.state_object ? record.state_object : Py_None,
                         record.cstate_object ? record.cstate_object : Py_None);
}

PyObject* time_stepper_native_body_get(PyObject* self, void*) {
    StepperNative* native = native_stepper_object(self)->native;
    if (!native || !native->record || !native->body) Py_RETURN_NONE;
    return Py_NewRef(native->body);
}

PyObject* time_stepper_step(PyObject* self, PyObject* args, PyObject* kwargs) {
    StepArguments arguments;
    if (!parse_step_arguments(args, kwargs, arguments)) return nullptr;
    KELVARA_TRY
    std::shared_ptr<velt::TimeSeries> series =
        step_input_series(arguments, "Argument 'inputs' must be a TimeSeries instance.");
    if (!series) return nullptr;
    PyRef held = PyRef::borrow(self);
    StepperNative* native = stepper_native(self);
    if (!native) return nullptr;
    return run_step_loop(self, series, arguments.show_progress, &native->delay_lines);
    KELVARA_CATCH(nullptr)
}

}  // namespace kelvara
