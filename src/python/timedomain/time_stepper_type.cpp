// The Python type TimeStepper of time steppers written in Python: the keyword-only initialiser,
// copies, update, text forms, comparison, the declared path delays and the collector support of
// the instance/core pair. Set-up is in time_stepper_setup.cpp, the class registry and the records
// of the core adapter in time_stepper_records.cpp.
#include "python/timedomain/time_stepper_type.h"

#include <nlohmann/json.hpp>

#include "base/kvx_stream.h"
#include "circuit/model_records.h"
#include "python/core/parametric_data.h"
#include "python/module/converters.h"
#include "python/module/core_value_kinds.h"
#include "python/module/deepcopy_memo.h"
#include "python/module/errors.h"
#include "python/module/python_defined.h"
#include "python/module/type_table.h"
#include "python/timedomain/native_step.h"
#include "store/kvx_container.h"

namespace kelvara {

namespace {

// Shared by the stored-keyword lookup and by update, so that both fail with the same text.
const char stepper_missing_parametric_data[] = "Missing parametric data in time stepper.";

// Gives null both when the slot is empty and when it holds parametric data of another kind, so
// callers must check the result before using it.
PyParametricData* stepper_python_data(const PyTimeStepper& stepper) {
    return dynamic_cast<PyParametricData*>(stepper.parametric_data.get());
}

TimeStepperObject* stepper_object(PyObject* self) { return reinterpret_cast<TimeStepperObject*>(self); }

// Passed to init_python_defined as the factory of the core, together with stepper_data_slot, which
// tells it where that core keeps its parametric data.
std::shared_ptr<velt::BaseType> make_py_time_stepper() { return std::make_shared<PyTimeStepper>(); }

// The unchecked cast relies on the core being a PyTimeStepper, which holds for cores made by
// make_py_time_stepper. Do not pair this function with another factory.
std::shared_ptr<velt::ParametricData>& stepper_data_slot(velt::BaseType& core) {
    return static_cast<PyTimeStepper&>(core).parametric_data;
}

int time_stepper_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return init_python_defined(self, args, kwargs, "TimeStepper", make_py_time_stepper, stepper_data_slot);
}

// The collector sees the reference the core holds to this instance only while the instance holds
// the only share of the core: the pair is then a cycle of its own. A core shared elsewhere (a
// model, the configuration, a store) keeps its instance alive.
bool stepper_cycle_is_private(PyObject* self) {
    // All three conditions matter: an instance whose __init__ never reached the base has no core,
    // a second share means an owner outside the pair, and a core that points to another instance,
    // or to none, holds no reference to this one.
    const auto& core = stepper_object(self)->core;
    return core && core.use_count() == 1 && core->python_object == self;
}

// Reports to the collector the Python references reachable from this instance. What it visits must
// match references that are really owned: one visit too many could make a live object look like
// garbage, while one too few only keeps a cycle from being collected. Py_VISIT returns from this
// function as soon as a visit gives a nonzero result.
int time_stepper_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(stepper_object(self)->path_delays);
    if (const StepperNative* native = stepper_object(self)->native) {
        Py_VISIT(native->initial_state);
        Py_VISIT(native->initial_cstate);
        Py_VISIT(native->body);
        // The record reports its own references; a nonzero result has to be passed on by hand
        // here, as Py_VISIT does for the single fields.
        if (const int visited = native->record ? native->record->traverse(visit, arg) : 0) return visited;
    }
    if (stepper_cycle_is_private(self)) {
        // This stands for the reference the core holds to the instance. With it counted, an
        // otherwise unreferenced pair has all its references explained and can be collected.
        Py_VISIT(self);
        // Parametric data held by this core alone belongs to this instance too: a keyword argument
        // that refers back to the instance closes a cycle through it.
        auto* core = dynamic_cast<PyTimeStepper*>(stepper_object(self)->core.get());
        // A use count of 1 means that no other owner shares the data. If it were shared, its
        // references would not belong to this instance alone, and visiting them here could count
        // them more than once.
        PyParametricData* data =
            core && core->parametric_data.use_count() == 1 ? stepper_python_data(*core) : nullptr;
        if (data) {
            Py_VISIT(data->kwargs);
            Py_VISIT(data->random_variables);
            Py_VISIT(data->function_name_object);
        }
    }
    return 0;
}

// Breaks the cycles that time_stepper_traverse reports. The declared delays and the native binding
// go first, then the core's reference to the instance if the pair is private.
int time_stepper_clear(PyObject* self) {
    Py_CLEAR(stepper_object(self)->path_delays);
    if (StepperNative* native = stepper_object(self)->native) native->clear_binding();
    if (stepper_cycle_is_private(self)) {
        // The collector holds a reference of its own while it clears, so this cannot free self.
        auto& core = stepper_object(self)->core;
        // The pointer is reset before the reference is given up. From then on
        // stepper_cycle_is_private is false for this instance, so a second clear cannot release
        // the same reference twice.
        core->python_object = nullptr;
        Py_DECREF(self);
    }
    return 0;
}

// Untracking comes first so that a collection started during the teardown does not traverse a
// half-destroyed object. The shared pointer lives in memory that Python allocated, so its
// destructor is called explicitly, and the memory itself is freed last.
void time_stepper_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    wrapper_detach(self);
    stepper_object(self)->core.~shared_ptr();
    stepper_object(self)->destroy_fields();
    Py_TYPE(self)->tp_free(self);
}

// A new instance of the stepper's class built from the keyword arguments. The base initialiser
// stores the dictionary it is given, so the copy gets a dictionary of its own.
PyObject* build_stepper_copy(PyObject* self, PyObject* kwargs) {
    PyRef no_arguments(PyTuple_New(0));
    PyRef own_kwargs(PyDict_Copy(kwargs));
    if (!no_arguments || !own_kwargs) return nullptr;
    // Calling the class of self, not the base type, runs the derived __init__ with the stored
    // values as keywords. A derived class therefore has to accept as keywords the same names it
    // passed to the base initialiser, or the copy fails with its TypeError.
    return PyObject_Call(reinterpret_cast<PyObject*>(Py_TYPE(self)), no_arguments.get(), own_kwargs.get());
}

// The stored keyword arguments (borrowed); RuntimeError when there are none.
PyObject* stepper_stored_kwargs(PyObject* self) {
    PyTimeStepper* stepper = time_stepper_core(self);
    if (!stepper) return nullptr;
    PyParametricData* data = stepper_python_data(*stepper);
    if (!data || !data->kwargs) {
        PyErr_SetString(PyExc_RuntimeError, stepper_missing_parametric_data);
        return nullptr;
    }
    return data->kwargs;
}

PyObject* time_stepper_copy(PyObject* self, PyObject*) {
    KELVARA_TRY
    PyObject* kwargs = stepper_stored_kwargs(self);
    // Held because the derived __init__ runs arbitrary code during the copy, which could replace
    // the stored dictionary. The copy is shallow: its dictionary is new, but the values in it are
    // the same objects as in the original.
    if (!kwargs) return nullptr;
    PyRef held = PyRef::borrow(kwargs);
    return build_stepper_copy(self, held.get());
    KELVARA_CATCH(nullptr)
}

PyObject* time_stepper_deepcopy(PyObject* self, PyObject* args, PyObject* kwargs) {
    KELVARA_TRY
    PyRef memo(parse_deepcopy_memo(args, kwargs));
    if (!memo) return nullptr;
    PyObject* stored = stepper_stored_kwargs(self);
    if (!stored) return nullptr;
    // The memo goes through to the nested deep copies, so objects that were already copied in the
    // same operation are reused, not duplicated.
    PyRef copied(call_deepcopy(stored, memo.get()));
    if (!copied) return nullptr;
    return build_stepper_copy(self, copied.get());
    KELVARA_CATCH(nullptr)
}

// Calls the parametric function (normally __init__) with the stored keywords updated by this
// call's; returns the instance itself.
PyObject* time_stepper_update(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyTimeStepper* stepper = time_stepper_core(self);
    if (!stepper) return nullptr;
    KELVARA_TRY
    PyParametricData* data = stepper_python_data(*stepper);
    // The dictionary check is needed because PyDict_Copy below works on dictionaries only.
    if (!data || !data->function_name_object || !data->kwargs || !PyDict_Check(data->kwargs)) {
        PyErr_SetString(PyExc_RuntimeError, stepper_missing_parametric_data);
        return nullptr;
    }
    // The function is found by its stored name on the instance, so it is already bound to self and
    // an override in a derived class is used.
    PyRef function(PyObject_GetAttr(self, data->function_name_object));
    if (!function) return nullptr;
    PyRef merged(PyDict_Copy(data->kwargs));
    // Keywords of this call win over stored ones: with {k: 0.5, n: 2} stored, update(k=0.7) passes
    // {k: 0.7, n: 2}. The merge is done on a copy, so the stored dictionary is unchanged if the
    // call fails before it stores anything new.
    if (!merged || (kwargs && PyDict_Update(merged.get(), kwargs) < 0)) return nullptr;
    // Positional arguments are passed on as given. One that fills a parameter also present in the
    // merged keywords makes Python raise a TypeError for a duplicate value. The function's own
    // return value is dropped.
    PyRef result(PyObject_Call(function.get(), args, merged.get()));
    if (!result) return nullptr;
    return Py_NewRef(self);
    KELVARA_CATCH(nullptr)
}

// The default for steppers without a state to prepare. Returning None tells PyTimeStepper::setup
// that there is nothing to poll.
PyObject* time_stepper_setup_state(PyObject*, PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* time_stepper_repr(PyObject* self) {
    KELVARA_TRY
    PyObject* kwargs = stepper_stored_kwargs(self);
    if (!kwargs) return nullptr;
    PyRef held = PyRef::borrow(kwargs);
    return keyword_repr(self, kwargs, "time stepper");
    KELVARA_CATCH(nullptr)
}

// Gives the bare class name, so an instance of a derived class shows the name of that class;
// unlike the repr it needs no core and also works before the base initialiser has run.
PyObject* time_stepper_str(PyObject* self) {
    return PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__");
}

PyObject* time_stepper_richcompare(PyObject* self, PyObject* other, int op) {
    // Steppers have no order, so only == and != are answered. NotImplemented, unlike an exception,
    // lets Python try the other operand and then fall back to its default behaviour.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &time_stepper_type)) Py_RETURN_NOTIMPLEMENTED;
    if (!time_stepper_core(self)) return nullptr;
    KELVARA_TRY
    auto mine = share_of<velt::TimeStepper>(self);
    auto theirs = share_of<velt::TimeStepper>(other);
    velt::ErrorHandler error;
    const bool equal = mine->equals(theirs, error);
    if (raise_error_handler(error)) return nullptr;
    // One expression serves both operators: for unequal steppers, != compares false with false and
    // gives True, while == compares false with true and gives False.
    return PyBool_FromLong(equal == (op == Py_EQ));
    KELVARA_CATCH(nullptr)
}

// Hands out the stored dictionary itself, not a copy; None stands for "not declared".
PyObject* stepper_path_delays_get(PyObject* self, void*) {
    PyObject* delays = stepper_object(self)->path_delays;
    return Py_NewRef(delays ? delays : Py_None);
}

// None (or deleting) stores None; otherwise a dict of (input key, output key) -> delay >= 0 in
// time steps, stored itself.
int stepper_path_delays_set(PyObject* self, PyObject* value, void*) {
    // Python passes a null value when the attribute is deleted, which is treated here like
    // assigning None.
    if (!value || value == Py_None) {
        Py_CLEAR(stepper_object(self)->path_delays);
        return 0;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError,
                        "'path_delays' must be None or a dict mapping (input key, output key) tuples to delays in "
                        "time steps.");
        return -1;
    }
    PyRef held = PyRef::borrow(value);
    // Checks each item before anything is stored, so a refused dictionary leaves the earlier
    // delays in place. {("P0", "P1"): 3} is accepted, a list as key raises no match for the tuple
    // test only because it cannot be a key at all, and a key of three strings raises TypeError. An
    // empty dictionary passes and is stored as such, which is not the same as None.
    const bool valid = for_each_dict_item(value, [](PyObject* key, PyObject* delay_object) {
        if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(key, 0)) ||
            !PyUnicode_Check(PyTuple_GET_ITEM(key, 1))) {
            PyErr_SetString(PyExc_TypeError, "'path_delays' keys must be (input key, output key) tuples.");
            return false;
        }
        const long long delay = PyLong_AsLongLong(delay_object);
        // -1 is both a possible value and the sign of a failed conversion. With an exception
        // pending, such as for a float or a number too large for long long, that exception is
        // kept; a real -1 goes on to the negative check.
        if (delay == -1 && PyErr_Occurred()) return false;
        if (delay < 0) {
            PyErr_SetString(PyExc_ValueError, "'path_delays' values cannot be negative.");
            return false;
        }
        return true;
    });
    if (!valid) return -1;
    // The reference in held moves into the field. Py_XSETREF puts the new value in place before it
    // releases the old one, so code run by that release does not find a dangling pointer.
    Py_XSETREF(stepper_object(self)->path_delays, held.release());
    return 0;
}

// Gives the shared parametric accessors the address of the slot, so they can replace the data as
// well as read it. Null comes with the exception set by time_stepper_core.
std::shared_ptr<velt::ParametricData>* time_stepper_parametric_slot(PyObject* owner) {
    PyTimeStepper* stepper = time_stepper_core(owner);
    return stepper ? &stepper->parametric_data : nullptr;
}

// The setup entry is the driver and setup_state the hook it calls: derived classes override the
// hook and keep the driver, which checks the arguments and polls. Entries that take keywords need
// both method flags, as their functions have a third parameter.
PyMethodDef time_stepper_methods[] = {
    {"__copy__", time_stepper_copy, METH_NOARGS, "__copy__(self)\n\nReturn a shallow copy of itself."},
    {"__deepcopy__", KELVARA_METHOD(time_stepper_deepcopy), METH_VARARGS | METH_KEYWORDS,
     "__deepcopy__(self, memo=None)\n\nReturn a deep copy of itself."},
    {"setup_state", KELVARA_METHOD(time_stepper_setup_state), METH_VARARGS | METH_KEYWORDS,
     "setup_state(self, *, component, time_step, carrier_frequency, show_progress, **kwargs)\n\n"
     "Initialize internal state.\n\n"
     "Args:\n"
     "    component (Component): Component representing the time stepper.\n"
     "    time_step (float): The interval between time steps (in seconds).\n"
     "    carrier_frequency (float): The carrier frequency used to construct the time stepper. The\n"
     "      carrier should be omitted from the input signals, as it is handled automatically.\n"
     "    show_progress (bool): If ``True``, setup progress is displayed.\n"
     "    **kwargs: Unused.\n\n"
     "Returns:\n"
     "    None, or an object with a ``status`` dictionary polled until the setup finishes."},
    {"setup", KELVARA_METHOD(time_stepper_setup), METH_VARARGS | METH_KEYWORDS,
     "setup(self, component, time_step, *, carrier_frequency=0, show_progress=True, **kwargs)\n\n"
     "Set up the time stepper for a component.\n\n"
     "Args:\n"
     "    component (Component): Component represented by the time stepper.\n"
     "    time_step (float): The interval between time steps (in seconds).\n"
     "    carrier_frequency (float): The carrier frequency of the signals.\n"
     "    show_progress (bool): If ``True``, setup progress is displayed.\n"
     "    **kwargs: Passed on to :meth:`setup_state`.\n\n"
     "Returns:\n"
     "    TimeStepper: This time stepper."},
    {"update", KELVARA_METHOD(time_stepper_update), METH_VARARGS | METH_KEYWORDS,
     "update(self, *args, **kwargs)\n\n"
     "Update the time stepper's parameters.\n\n"
     "The stored keyword arguments, updated by the given ones, are passed to the parametric function\n"
     "(``__init__``).\n\n"
     "Returns:\n"
     "    TimeStepper: This time stepper."},
    {"step", KELVARA_METHOD(time_stepper_step), METH_VARARGS | METH_KEYWORDS,
     "step(self, inputs=None, steps=0, time_step=0, show_progress=True)\n\n"
     "Run the time stepper over a series of inputs.\n\n"
     KELVARA_STEP_ARGUMENTS_DOC},
    {"bind_native", KELVARA_METHOD(time_stepper_bind_native), METH_VARARGS | METH_KEYWORDS,
     "bind_native(self, step, keys, state=None, cstate=None, context=None)\n\n"
     "Bind a compiled step function in place of ``step_single``.\n\n"
     "Args:\n"
     "    step (str | int | object): Name of a built-in kernel, function address, or an object with an\n"
     "      ``address`` attribute.\n"
     "    keys (Sequence[str]): Keys of the inputs and outputs, in array order.\n"
     "    state (ndarray | None): Contiguous 1-D float64 state array of the step.\n"
     "    cstate (ndarray | None): Contiguous 1-D complex128 state array of the step.\n"
     "    context (Expression | TimeDomainModel | int | None): Context passed to every call."},
    {"step_single", KELVARA_METHOD(time_stepper_step_single), METH_VARARGS | METH_KEYWORDS,
     "step_single(self, inputs, outputs, time_index, update_state, shutdown)\n\n"
     "Take a single time step on the given inputs.\n\n"
     "Args:\n"
     "    inputs (ndarray): Input values at the current time step, in ``keys`` order.\n"
     "    outputs (ndarray): Array to be filled with the outputs.\n"
     "    time_index (int): Time series index for the current input.\n"
     "    update_state (bool): Whether to update the internal state.\n"
     "    shutdown (bool): Whether this is the last call of the run."},
    {"reset", time_stepper_reset, METH_NOARGS,
     "reset(self)\n\nReset the delay lines and the bound native state to their initial values."},
    {"write_verilog_a", KELVARA_METHOD(time_stepper_write_verilog_a), METH_VARARGS | METH_KEYWORDS,
     "write_verilog_a(self, path, *, backend='openvaf', port_convention='travelling_wave', module_name=None, "
     "z0=50.0, field_impedance=None)\n\n"
     "Write the configured time stepper as one Verilog-A module.\n\n"
     "Args:\n"
     "    path (str | pathlib.Path): Output file; its suffix must be '.va'. Missing folders are created.\n"
     "    backend (str): 'openvaf' or 'spectre'.\n"
     "    port_convention (str): 'travelling_wave' (a real and an imaginary terminal per optical mode) or\n"
     "      'gf_45spclo_npe' (packed optical vector ports, per carrier channel when a carrier is set).\n"
     "    module_name (str | None): Module name; defaults to the sanitized file stem.\n"
     "    z0 (float): Reference impedance of travelling-wave ports without their own (in ohm).\n"
     "    field_impedance (float | None): Scaling between field and wave amplitudes of packed optical\n"
     "      ports (in ohm, default 1).\n\n"
     "Returns:\n"
     "    pathlib.Path: The resolved output path."},
    {nullptr, nullptr, 0, nullptr},
};

// Entries with a null setter are read only: assigning to them from Python raises AttributeError.
PyGetSetDef time_stepper_getset[] = {
    KELVARA_WRAPPER_GETSET,
    KELVARA_PARAMETRIC_GETSET("str: Function used to update the time stepper.",
                              "dict[str, object]: Keyword arguments used to update the time stepper.",
                              "list[RandomVariable]: Random variables associated to the time stepper's parameters."),
    {"path_delays", stepper_path_delays_get, stepper_path_delays_set,
     "dict[tuple[str, str], int] | None: Minimum delay, in time steps, of the signal path from each input key to "
     "each output key (a missing pair has no path; None: every input reaches every output within the sample).",
     nullptr},
    {"_native_step", time_stepper_native_step_get, time_stepper_native_step_set,
     "tuple[int, int, ndarray | None, ndarray | None] | None: Bound native step (address, context, state, cstate).",
     nullptr},
    {"_native_state", time_stepper_native_state_get, nullptr,
     "tuple[ndarray | None, ndarray | None] | None: State arrays of the bound native step (read only).", nullptr},
    {"_native_body", time_stepper_native_body_get, nullptr, "object: Native body of the bound step (read only).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char time_stepper_doc[] =
    "TimeStepper(**kwargs)\n\n"
    "Abstract time stepper class used to time step a component.\n\n"
    "Derived classes pass all their parameters as keyword arguments to the base initialiser, so that\n"
    "they can be copied, updated, compared and stored:\n\n"
    "    class CustomTimeStepper(TimeStepper):\n"
    "        def __init__(self, *, k=0.5):\n"
    "            super().__init__(k=k)\n\n"
    "Derived classes must not redefine ``step``, ``setup``, ``update``, ``parametric_function`` or\n"
    "``parametric_kwargs``.";

// Serialises one stepper into a byte string through the same record writer whichever stepper is
// given, which is what lets equals compare two of them byte by byte. The caller must look at both
// the error handler and the Python error state before it uses the result.
std::string stepper_record_bytes(const std::shared_ptr<velt::TimeStepper>& stepper, velt::ErrorHandler& error) {
    return velt::kvx_bytes_with(
        stepper, false, false,
        [](velt::KvxStream& s, velt::ByteBuffer& b, const std::shared_ptr<velt::TimeStepper>& t,
           velt::ErrorHandler& e) { velt::write_time_stepper(s, b, t, e); },
        error);
}

}  // namespace

// Py_TPFLAGS_BASETYPE is what allows Python classes to derive from this type. The traverse and
// clear slots belong together: a reference reported by one but never broken by the other could
// leave a cycle uncollected.
PyTypeObject time_stepper_type = make_type<TimeStepperObject>({
    .name = "kelvara.TimeStepper",
    .doc = time_stepper_doc,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .compare = time_stepper_richcompare,
    .methods = time_stepper_methods,
    .getset = time_stepper_getset,
    .init = time_stepper_init,
    .dealloc = time_stepper_dealloc,
    .repr = time_stepper_repr,
    .str = time_stepper_str,
    .traverse = time_stepper_traverse,
    .clear = time_stepper_clear,
});

// The common gate for methods that need the core. The cast gives null both for an instance without
// a core, as when a derived __init__ has not called the base one, and for a core of another class;
// either way the exception is set, so callers just return their failure value.
PyTimeStepper* time_stepper_core(PyObject* self) {
    auto* stepper = dynamic_cast<PyTimeStepper*>(core_of<velt::TimeStepper>(self));
    if (!stepper)
        PyErr_SetString(PyExc_RuntimeError,
                        "TimeStepper instance is not initialized: its __init__ must call super().__init__(...).");
    return stepper;
}

// Goes from a core back to its Python instance and returns a new reference, which the caller must
// release. A null stepper and a core without an instance give the same RuntimeError.
PyObject* get_time_stepper_object(const std::shared_ptr<velt::TimeStepper>& stepper) {
    PyObject* object = stepper ? static_cast<PyObject*>(stepper->python_object) : nullptr;
    if (!object) {
        PyErr_SetString(PyExc_RuntimeError, "Missing time stepper class.");
        return nullptr;
    }
    return Py_NewRef(object);
}

// PyTimeStepper ----------------------------------------------------------------------------------

std::string PyTimeStepper::to_string(bool) const { return "Abstract time stepper"; }

// Copies by way of the instance's __copy__ or __deepcopy__, so that overrides in derived classes
// take part. The context's time-stepper table is handed on with the call.
std::shared_ptr<velt::TimeStepper> PyTimeStepper::copy(bool deep, velt::CopyContext& context) const {
    auto extract = [deep](PyObject* result) -> std::shared_ptr<PyTimeStepper> {
        // A result of the wrong type returns null without an exception, unlike an uninitialised
        // stepper, for which the message below is set. This keeps the two failures apart for
        // copy_through_python.
        if (!PyObject_TypeCheck(result, &time_stepper_type)) return nullptr;
        auto copy = std::dynamic_pointer_cast<PyTimeStepper>(share_of<velt::TimeStepper>(result));
        if (!copy)
            PyErr_Format(PyExc_RuntimeError,
                         "TimeStepper instance is not initialized in '%s'. Ensure derived __init__ calls "
                         "super().__init__(...).",
                         deep ? "__deepcopy__" : "__copy__");
        return copy;
    };
    return copy_through_python<PyTimeStepper>(
        *this, deep, context, context.time_steppers, extract,
        "Method '%s' from time-stepper did not return a 'TimeStepper' subclass.", "Missing time stepper class.");
}

// Two steppers are equal when their serialised records match byte for byte. Cores without a Python
// instance, or with one of another type, are unequal without an error. A failure while writing
// also returns false, so callers have to check for errors before they trust that answer.
bool PyTimeStepper::equals(const std::shared_ptr<velt::TimeStepper>& other, velt::ErrorHandler& error) const {
    if (!other || !python_object || !other->python_object) return false;
    if (!PyObject_TypeCheck(static_cast<PyObject*>(python_object), &time_stepper_type) ||
        !PyObject_TypeCheck(static_cast<PyObject*>(other->python_object), &time_stepper_type))
        return false;
    // The stream needs a shared pointer; this stepper is held by whoever asked.
    std::shared_ptr<const velt::TimeStepper> self_share(this, [](const velt::TimeStepper*) {});
    std::string mine = stepper_record_bytes(std::const_pointer_cast<velt::TimeStepper>(self_share), error);
    // Checked before the second record is written, so that the first error is the one reported and
    // no Python code runs with an exception pending.
    if (PyErr_Occurred() || error.failed()) return false;
    std::string theirs = stepper_record_bytes(other, error);
    if (PyErr_Occurred() || error.failed()) return false;
    return mine == theirs;
}

namespace {
// These objects register the type and its parametric slot as a side effect of their construction
// at load time. They stand after time_stepper_type in the same file, so the type is initialised
// before them.
TypeRegistrar register_time_stepper({type_order::TimeStepper, "TimeStepper", &time_stepper_type, true, nullptr});
ParametricOwnerRegistrar register_time_stepper_parametric(
    {parametric_order::TimeStepper, &time_stepper_type, time_stepper_parametric_slot});
}  // namespace

}  // namespace kelvara
