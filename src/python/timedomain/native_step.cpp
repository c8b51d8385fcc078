// Native step entries: the `_native_step` tuple and its record, the array check shared by every
// step function, the rule that picks a native entry over `step_single`, failure reports and the
// module functions `_native_step_call` and `_native_entry`.
#include "python/timedomain/native_step.h"

#include <cstring>
#include <string>

#include "python/module/errors.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "python/timedomain/time_series_type.h"
#include "timedomain/step_kernels.h"

namespace kelvara {

// Nulls the raw addresses before dropping the references that keep their memory alive, so the
// record never points into a freed array. Every field ends null, so a second call does nothing:
// run_step_loop releases its records explicitly and the destructor then runs over them again.
// Dropping references needs the GIL.
void NativeStep::release() {
    entry = nullptr;
    context = nullptr;
    state = nullptr;
    cstate = nullptr;
    Py_CLEAR(owner);
    context_share.reset();
    Py_CLEAR(state_object);
    Py_CLEAR(cstate_object);
}

// "N" hands the two new integers over to the tuple, while "O" adds a reference to the caller's
// state objects. A null context is written as the integer 0, which parse_native_step reads back as
// null; a null entry written the same way is refused there.
PyObject* native_step_tuple(void* entry, void* context, PyObject* state, PyObject* cstate) {
    return Py_BuildValue("(NNOO)", PyLong_FromVoidPtr(entry), PyLong_FromVoidPtr(context), state ? state : Py_None,
                         cstate ? cstate : Py_None);
}

PyObject* NativeStep::as_tuple() const { return native_step_tuple(entry, context, state_object, cstate_object); }

// Delays and offsets stay, so the ring layout survives and only the history goes. With a delay of
// 2 the ring has 3 slots: from position 0, reads made before each write take slots 1 and 2 (both
// zero), then slot 0, the value written two samples earlier.
void DelayBank::clear() {
    std::fill(storage.begin(), storage.end(), std::complex<double>(0.0, 0.0));
    std::fill(positions.begin(), positions.end(), 0);
}

// Drops the record and the Python objects but leaves delay_lines alone.
void StepperNative::clear_binding() {
    record.reset();
    Py_CLEAR(initial_state);
    Py_CLEAR(initial_cstate);
    Py_CLEAR(body);
}

namespace {

// A state array the entry may write: 1-D, C-contiguous, aligned, writeable, native byte order and
// of the given element type.
bool native_state_array_ok(PyObject* value, int type_number) {
    // Nothing is converted here: the entry updates the state in place, and a converted copy would
    // take those updates instead of the caller's array. The type number says nothing about byte
    // order, hence the separate swap test.
    if (!PyArray_Check(value)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(value);
    return PyArray_NDIM(array) == 1 && PyArray_TYPE(array) == type_number && PyArray_IS_C_CONTIGUOUS(array) &&
           PyArray_ISALIGNED(array) && PyArray_ISWRITEABLE(array) && PyArray_ISNOTSWAPPED(array);
}

}  // namespace

// The state arguments must be real objects, with None for a missing one. All checks come before
// the first assignment, so a refused call leaves the record as it was. The owner and context share
// are not touched; parse_native_step sets them afterwards.
bool build_native_step(void* entry, void* context, PyObject* state, PyObject* cstate, NativeStep& record) {
    if (!entry) {
        PyErr_SetString(PyExc_ValueError, "Native step address cannot be null.");
        return false;
    }
    if (state != Py_None && !native_state_array_ok(state, NPY_FLOAT64)) {
        PyErr_Format(PyExc_TypeError, "Native step '%s' must be None or a contiguous 1-D %s array.", "state", "float64");
        return false;
    }
    if (cstate != Py_None && !native_state_array_ok(cstate, NPY_COMPLEX128)) {
        PyErr_Format(PyExc_TypeError, "Native step '%s' must be None or a contiguous 1-D %s array.", "cstate",
                     "complex128");
        return false;
    }
    record.entry = entry;
    record.context = context;
    // The new reference is taken before the old one is dropped, so binding the same array again
    // cannot free it. None is stored as an object too: a missing state has a null pointer but a
    // non-null state_object.
    Py_XSETREF(record.state_object, Py_NewRef(state));
    Py_XSETREF(record.cstate_object, Py_NewRef(cstate));
    record.state = state == Py_None ? nullptr
                                    : static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(state)));
    record.cstate = cstate == Py_None ? nullptr
                                      : static_cast<std::complex<double>*>(
                                            PyArray_DATA(reinterpret_cast<PyArrayObject*>(cstate)));
    return true;
}

bool parse_native_step(PyObject* value, NativeStep& record, bool block) {
    if (!PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "'_native_step' must be a tuple (address, context, state, cstate).");
        return false;
    }
    PyObject *address = nullptr, *context = nullptr, *state = nullptr, *cstate = nullptr;
    // The four objects are borrowed from the tuple, so they are valid only while the caller holds
    // it.
    if (!PyArg_ParseTuple(value, "OOOO:_native_step", &address, &context, &state, &cstate)) return false;
    void* entry = PyLong_AsVoidPtr(address);
    // Null is both the value of address 0 and the error return, and only a pending error tells
    // them apart. Address 0 goes on to build_native_step, which refuses it with its own message; a
    // context of 0 is accepted.
    if (!entry && PyErr_Occurred()) return false;
    void* context_pointer = PyLong_AsVoidPtr(context);
    if (!context_pointer && PyErr_Occurred()) return false;
    PyObject* owner = nullptr;
    std::shared_ptr<void> share;
    // Runs before the record is changed. On success the owner may be a new reference, which this
    // function must either store or drop.
    if (!keep_circuit_kernel_context(entry, context_pointer, owner, share, block)) return false;
    if (!build_native_step(entry, context_pointer, state, cstate, record)) {
        Py_XDECREF(owner);
        return false;
    }
    // For an entry that is not a circuit kernel's, both are null, which also clears whatever an
    // earlier binding left in the record.
    Py_XSETREF(record.owner, owner);
    record.context_share = std::move(share);
    return true;
}

// Meant to run after parsing and before the first call, since parsing checks the form of the state
// arrays but not their length. Entries that are not built-in kernels pass with their array sizes
// unchecked.
bool check_builtin_step(const NativeStep& record, size_t key_count, const void* layout_context) {
    if (!check_circuit_kernel_keys(record.entry, record.context, key_count)) return false;
    const velt::StepKernel* kernel = velt::step_kernel_of_entry(record.entry);
    if (!kernel) return true;
    auto array_size = [](PyObject* array) {
        return array ? size_t(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(array))) : size_t(0);
    };
    velt::StepLayoutInput input;
    input.state = record.state;
    // The pointer decides, not the object: for a missing state the object is None, which must not
    // be read as an array.
    input.state_size = record.state ? array_size(record.state_object) : 0;
    input.cstate_size = record.cstate ? array_size(record.cstate_object) : 0;
    input.key_count = key_count;
    input.context = layout_context;
    // The meaning of check.value follows the fault: a least array length, a least key count or the
    // number of a state slot.
    const velt::StepLayoutCheck check = kernel->layout(input);
    switch (check.fault) {
        case velt::StepLayoutFault::none:
            return true;
        case velt::StepLayoutFault::state_short:
        case velt::StepLayoutFault::cstate_short:
            PyErr_Format(PyExc_ValueError, "Native step '%s' needs a %s array of at least %zu values for its parameters.",
                         kernel->name, check.fault == velt::StepLayoutFault::state_short ? "state" : "cstate",
                         check.value);
            return false;
        case velt::StepLayoutFault::keys_short:
            PyErr_Format(PyExc_ValueError, "Native step '%s' needs at least %zu keys.", kernel->name, check.value);
            return false;
        case velt::StepLayoutFault::invalid_slot:
            PyErr_Format(PyExc_ValueError, "Native step '%s' has an invalid value in state slot %zu.", kernel->name,
                         check.value);
            return false;
        case velt::StepLayoutFault::context_missing:
            if (std::strcmp(kernel->name, "expression") == 0)
                PyErr_SetString(PyExc_ValueError, "Native step 'expression' requires an Expression context.");
            else
                PyErr_SetString(PyExc_ValueError,
                                "Native step 'filter' of the pole-residue kind requires a TimeDomainModel context.");
            return false;
    }
    return true;
}

// The pointer is borrowed from the array and holds only while the caller keeps it alive. Other
// element types are refused rather than converted, because outputs must land in the array the
// caller passed.
std::complex<double>* check_step_array(PyObject* object, size_t n, const char* name) {
    if (!PyArray_Check(object)) {
        PyErr_Format(PyExc_TypeError, "Argument '%s' must be a numpy array.", name);
        return nullptr;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_NDIM(array) != 1) {
        PyErr_Format(PyExc_ValueError, "Array '%s' must be 1-dimensional.", name);
        return nullptr;
    }
    const Py_ssize_t size = PyArray_SIZE(array);
    if (size < 0 || size_t(size) != n) {
        PyErr_Format(PyExc_ValueError, "Array '%s' size (%zd) must match the number of keys (%zu).", name, size, n);
        return nullptr;
    }
    if (PyArray_TYPE(array) != NPY_COMPLEX128) {
        PyErr_Format(PyExc_TypeError, "Array '%s' must be complex (np.complex128). Use array.astype(complex).", name);
        return nullptr;
    }
    if (!PyArray_IS_C_CONTIGUOUS(array)) {
        PyErr_Format(PyExc_ValueError, "Array '%s' must be contiguous.", name);
        return nullptr;
    }
    return static_cast<std::complex<double>*>(PyArray_DATA(array));
}

// Finds the first class in the method resolution order that defines each name and compares
// positions. A class defining both gives 0 and 0, so the entry is used. A subclass overriding only
// step_single gives 0 for it and 1 for the inherited entry, so the result is None and the Python
// method runs. An attribute set only on the instance is not found by this walk.
PyObject* native_entry_value(PyObject* stepper, const char* attribute) {
    PyObject* mro = Py_TYPE(stepper)->tp_mro;
    const Py_ssize_t count = mro ? PyTuple_GET_SIZE(mro) : 0;
    Py_ssize_t step_position = -1, entry_position = -1;
    PyRef step_name(PyUnicode_FromString("step_single"));
    PyRef entry_name(PyUnicode_FromString(attribute));
    if (!step_name || !entry_name) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (!dict) continue;
        // Only the first hit counts, as in normal attribute lookup.
        if (step_position < 0) {
            const int found = PyDict_Contains(dict, step_name.get());
            if (found < 0) return nullptr;
            if (found) step_position = i;
        }
        if (entry_position < 0) {
            const int found = PyDict_Contains(dict, entry_name.get());
            if (found < 0) return nullptr;
            if (found) entry_position = i;
        }
    }
    // An entry from a base of the class that provides `step_single` does not replace it.
    if (entry_position < 0 || (step_position >= 0 && entry_position > step_position)) Py_RETURN_NONE;
    // Read through the instance, so a property can supply a binding for this object. An
    // AttributeError means there is no entry; other errors reach the caller. The value may itself
    // be None and is not checked here.
    PyObject* value = PyObject_GetAttrString(stepper, attribute);
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return value;
}

// The extra texts are optional: when one cannot be fetched or joined, its error is cleared and the
// message built so far is kept, so the step failure is still what gets raised.
void report_native_failure(PyObject* stepper, long long code, long long time_index) {
    const char* type_name = Py_TYPE(stepper)->tp_name;
    // A Python class shows its own name; a built-in type its dotted name.
    if (Py_TYPE(stepper)->tp_flags & Py_TPFLAGS_HEAPTYPE) {
        // Keeps what follows the last dot, so "pkg.mod.Stepper" becomes "Stepper".
        const char* dot = std::strrchr(type_name, '.');
        if (dot) type_name = dot + 1;
    }
    PyRef message(PyUnicode_FromFormat("%s: native step failed with code %lld at time index %lld.", type_name, code,
                                       time_index));
    // Without a base message, the error from building it stays pending.
    if (!message) return;
    PyRef error_text(PyObject_GetAttrString(stepper, "_native_error"));
    if (!error_text) {
        PyErr_Clear();
    } else if (error_text.get() != Py_None) {
        // An empty text is false and adds nothing, which avoids a trailing space.
        const int truth = PyObject_IsTrue(error_text.get());
        if (truth < 0) {
            PyErr_Clear();
        } else if (truth) {
            PyRef joined(PyUnicode_FromFormat("%U %S", message.get(), error_text.get()));
            if (joined)
                message = std::move(joined);
            else
                PyErr_Clear();
        }
    }
    if (code == -2) {
        PyRef module(PyImport_ImportModule("kelvara.time_steppers.native"));
        // A failed import leaves the note null, so it is handled like a failed call; a note of
        // None adds nothing.
        PyRef note(module ? PyObject_CallMethod(module.get(), "_raised_note", "OL", stepper, code) : nullptr);
        if (!note) {
            PyErr_Clear();
        } else if (note.get() != Py_None) {
            PyRef joined(PyUnicode_FromFormat("%U %S", message.get(), note.get()));
            if (joined)
                message = std::move(joined);
            else
                PyErr_Clear();
        }
    }
    PyErr_SetObject(PyExc_RuntimeError, message.get());
}

bool call_after_native_run(PyObject* stepper) {
    PyRef hook(PyObject_GetAttrString(stepper, "_after_native_run"));
    if (!hook) {
        // Only a missing hook counts as success; another error raised while looking it up is
        // passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    PyRef result(PyObject_CallNoArgs(hook.get()));
    // The hook's return value is ignored; only an exception makes this false.
    return bool(result);
}

// Every argument is optional, and one that is not given keeps the default already in the struct.
// The "p" format writes an int, which is why show_progress is not a bool.
bool parse_step_arguments(PyObject* args, PyObject* kwargs, StepArguments& out) {
    static const char* keywords[] = {"inputs", "steps", "time_step", "show_progress", nullptr};
    return PyArg_ParseTupleAndKeywords(args, kwargs, "|OLdp:step", const_cast<char**>(keywords), &out.inputs,
                                       &out.steps, &out.time_step, &out.show_progress);
}

std::shared_ptr<velt::TimeSeries> step_input_series(const StepArguments& arguments, const char* type_message) {
    PyObject* inputs = arguments.inputs;
    const long long steps = arguments.steps;
    const double time_step = arguments.time_step;
    // With inputs given, steps and time_step are neither used nor checked, so a negative steps
    // passes here.
    if (inputs != Py_None) return shared_instance<velt::TimeSeries>(inputs, &time_series_type, type_message);
    if (steps < 0) {
        PyErr_SetString(PyExc_ValueError, "The number of time steps cannot be negative.");
        return nullptr;
    }
    // Written as a negated comparison so that NaN is refused too. The default of 0 also fails, so
    // calling step with no arguments is an error.
    if (!(time_step > 0)) {
        PyErr_SetString(PyExc_ValueError, "The duration of the time step must be positive.");
        return nullptr;
    }
    // The series has no keys, so run_step_loop finds no input row for any stepper key and feeds
    // zeros, starting at time index 0.
    return std::make_shared<velt::TimeSeries>(std::vector<std::string>{}, uint64_t(steps), time_step, 0);
}

namespace {

PyObject* native_step_call_function(PyObject*, PyObject* args) {
    PyObject *native = nullptr, *inputs = nullptr, *outputs = nullptr;
    Py_ssize_t size = 0;
    long long time_index = 0;
    int update_state = 0, shutdown = 0;
    if (!PyArg_ParseTuple(args, "OnOOLpp:_native_step_call", &native, &size, &inputs, &outputs, &time_index,
                          &update_state, &shutdown))
        return nullptr;
    if (size < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'size' cannot be negative.");
        return nullptr;
    }
    KELVARA_TRY
    NativeStep record;
    // Read as a per-sample entry, so a circuit kernel's block entry is refused here.
    if (!parse_native_step(native, record)) return nullptr;
    std::complex<double>* input_data = check_step_array(inputs, size_t(size), "inputs");
    if (!input_data) return nullptr;
    std::complex<double>* output_data = check_step_array(outputs, size_t(size), "outputs");
    if (!output_data) return nullptr;
    // Must precede the call, which passes the entry bare pointers and no lengths.
    if (!check_builtin_step(record, size_t(size))) return nullptr;
    // Runs with the GIL held, unlike the native paths of run_step_loop, which give it up around
    // their entries.
    const int64_t code = record.call(input_data, output_data, time_index, update_state, shutdown);
    if (code != 0) {
        // An exception the entry raised itself is more precise than the code, so it is kept.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_RuntimeError, "Native step failed with code %lld at time index %lld.",
                         static_cast<long long>(code), time_index);
        return nullptr;
    }
    Py_RETURN_NONE;
    KELVARA_CATCH(nullptr)
}

PyObject* native_entry_function(PyObject*, PyObject* stepper) {
    KELVARA_TRY
    return native_entry_value(stepper, "_native_step");
    KELVARA_CATCH(nullptr)
}

FunctionRegistrar register_native_step_call(
    {"_native_step_call", native_step_call_function, METH_VARARGS,
     "_native_step_call(native, size, inputs, outputs, time_index, update_state, shutdown)\n\n"
     "Call a native step tuple (address, context, state, cstate) once."});
// METH_O passes the stepper itself instead of an argument tuple, so there is nothing to parse.
FunctionRegistrar register_native_entry({"_native_entry", native_entry_function, METH_O,
                                         "_native_entry(time_stepper)\n\n"
                                         "Native step that replaces the time stepper's 'step_single', or None."});

}  // namespace

}  // namespace kelvara
