// The Python type TimeStepper of time steppers written in Python, as far as models use it: the
// keyword-only initialiser, copies, the set-up entry, comparison and the records' writing side.
#include "python/timedomain/time_stepper_type.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/kvx_stream.h"
#include "base/varint.h"
#include "circuit/model_records.h"
#include "hierarchy/component.h"
#include "python/circuit/model_run.h"
#include "python/core/parametric_data.h"
#include "python/module/adapters.h"
#include "python/module/deepcopy_memo.h"
#include "python/module/errors.h"
#include "python/module/python_defined.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "store/kvx_container.h"

namespace kelvara {

namespace {

const char missing_parametric_data[] = "Missing parametric data in time stepper.";
const char setup_spinner[] = "-/|\\";

PyParametricData* python_data(const PyTimeStepper& stepper) {
    return dynamic_cast<PyParametricData*>(stepper.parametric_data.get());
}

PyTimeStepper* stepper_of(PyObject* self) {
    auto* stepper = dynamic_cast<PyTimeStepper*>(core_of<velt::TimeStepper>(self));
    if (!stepper) PyErr_SetString(PyExc_RuntimeError, "TimeStepper instance is not initialized.");
    return stepper;
}

bool stepper_class_name(const PyTimeStepper& stepper, std::string& out) {
    return class_name_of(static_cast<PyObject*>(stepper.python_object), "time stepper", out);
}

std::shared_ptr<velt::BaseType> make_stepper() { return std::make_shared<PyTimeStepper>(); }

std::shared_ptr<velt::ParametricData>& stepper_data_slot(velt::BaseType& core) {
    return static_cast<PyTimeStepper&>(core).parametric_data;
}

int time_stepper_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return init_python_defined(self, args, kwargs, "TimeStepper", make_stepper, stepper_data_slot);
}

void time_stepper_dealloc(PyObject* self) {
    auto& core = reinterpret_cast<WrapperObject*>(self)->core;
    if (core && core->python_object == self) core->python_object = nullptr;
    core.~shared_ptr();
    Py_TYPE(self)->tp_free(self);
}

// A new instance of the stepper's class built from the keyword arguments.
PyObject* build_copy(PyObject* self, PyObject* kwargs) {
    PyRef no_arguments(PyTuple_New(0));
    if (!no_arguments) return nullptr;
    return PyObject_Call(reinterpret_cast<PyObject*>(Py_TYPE(self)), no_arguments.get(), kwargs);
}

PyObject* stored_kwargs(PyObject* self) {
    PyTimeStepper* stepper = stepper_of(self);
    if (!stepper) return nullptr;
    PyParametricData* data = python_data(*stepper);
    if (!data || !data->kwargs) {
        PyErr_SetString(PyExc_RuntimeError, missing_parametric_data);
        return nullptr;
    }
    return data->kwargs;
}

PyObject* time_stepper_copy(PyObject* self, PyObject*) {
    KELVARA_TRY
    PyObject* kwargs = stored_kwargs(self);
    if (!kwargs) return nullptr;
    PyRef held = PyRef::borrow(kwargs);
    return build_copy(self, held.get());
    KELVARA_CATCH(nullptr)
}

PyObject* time_stepper_deepcopy(PyObject* self, PyObject* args, PyObject* kwargs) {
    KELVARA_TRY
    PyRef memo(parse_deepcopy_memo(args, kwargs));
    if (!memo) return nullptr;
    PyObject* stored = stored_kwargs(self);
    if (!stored) return nullptr;
    PyRef copied(call_deepcopy(stored, memo.get()));
    if (!copied) return nullptr;
    return build_copy(self, copied.get());
    KELVARA_CATCH(nullptr)
}

PyObject* time_stepper_setup_state(PyObject*, PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* time_stepper_repr(PyObject* self) {
    KELVARA_TRY
    PyObject* kwargs = stored_kwargs(self);
    return kwargs ? keyword_repr(self, kwargs, "time stepper") : nullptr;
    KELVARA_CATCH(nullptr)
}

PyObject* time_stepper_str(PyObject* self) {
    return PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__");
}

PyObject* time_stepper_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &time_stepper_type)) Py_RETURN_NOTIMPLEMENTED;
    KELVARA_TRY
    auto mine = share_of<velt::TimeStepper>(self);
    auto theirs = share_of<velt::TimeStepper>(other);
    if (!mine) return PyBool_FromLong(op == Py_NE);
    velt::ErrorHandler error;
    bool equal = mine->equals(theirs, error);
    if (raise_error_handler(error)) return nullptr;
    return PyBool_FromLong(equal == (op == Py_EQ));
    KELVARA_CATCH(nullptr)
}

std::shared_ptr<velt::ParametricData>* time_stepper_parametric_slot(PyObject* owner) {
    PyTimeStepper* stepper = stepper_of(owner);
    return stepper ? &stepper->parametric_data : nullptr;
}

PyMethodDef time_stepper_methods[] = {
    {"__copy__", time_stepper_copy, METH_NOARGS, "__copy__(self)\n\nReturn a shallow copy of itself."},
    {"__deepcopy__", KELVARA_METHOD(time_stepper_deepcopy), METH_VARARGS | METH_KEYWORDS,
     "__deepcopy__(self, memo=None)\n\nReturn a deep copy of itself."},
    {"setup_state", KELVARA_METHOD(time_stepper_setup_state), METH_VARARGS | METH_KEYWORDS,
     "setup_state(self, *, component, time_step, carrier_frequency, show_progress, **kwargs)\n\n"
     "Prepare the internal state for a component; the base does nothing."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef time_stepper_getset[] = {
    KELVARA_WRAPPER_GETSET,
    KELVARA_PARAMETRIC_GETSET("str: Function used to update the time stepper.",
                              "dict[str, object]: Keyword arguments used to update the time stepper.",
                              "list[RandomVariable]: Random variables associated to the time stepper's parameters."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

struct SetupLine {
    double progress;
    char spinner;
};

void print_setup_line(void* context) {
    auto* line = static_cast<SetupLine*>(context);
    print_running_line(line->progress, line->spinner);
}

// Polls the run that `setup_state` returned until it ends; false with a Python error.
bool poll_setup(PyObject* run, bool show_progress) {
    auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(1));
    int spinner = 0;
    while (true) {
        std::string message;
        double progress = 0;
        if (!parse_run_status(run, &message, &progress, nullptr)) return false;
        if (message == "success") break;
        if (message == "running") {
            spinner = (spinner + 1) % 4;
            SetupLine line{progress, setup_spinner[spinner]};
            if (!pause_between_polls(wait, show_progress ? print_setup_line : nullptr, &line)) {
                if (show_progress) print_progress_text("Progress: error\n");
                return false;
            }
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

std::string stepper_bytes(const std::shared_ptr<velt::TimeStepper>& stepper, velt::ErrorHandler& error) {
    return velt::kvx_bytes_with(
        stepper, false, false,
        [](velt::KvxStream& s, velt::ByteBuffer& b, const std::shared_ptr<velt::TimeStepper>& t,
           velt::ErrorHandler& e) { velt::write_time_stepper(s, b, t, e); },
        error);
}

}  // namespace

PyTypeObject time_stepper_type = make_type({
    .name = "kelvara.TimeStepper",
    .doc = "TimeStepper(**kwargs)\n\nAbstract time stepper class used to time step a component.",
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .compare = time_stepper_richcompare,
    .methods = time_stepper_methods,
    .getset = time_stepper_getset,
    .init = time_stepper_init,
    .dealloc = time_stepper_dealloc,
    .repr = time_stepper_repr,
    .str = time_stepper_str,
});

PyObject* get_time_stepper_object(const std::shared_ptr<velt::TimeStepper>& stepper) {
    PyObject* object = stepper ? static_cast<PyObject*>(stepper->python_object) : nullptr;
    if (!object) {
        PyErr_SetString(PyExc_RuntimeError, "Missing time stepper class.");
        return nullptr;
    }
    Py_INCREF(object);
    return object;
}

// PyTimeStepper ----------------------------------------------------------------------------------

std::string PyTimeStepper::to_string(bool) const { return "Abstract time stepper"; }

std::shared_ptr<velt::TimeStepper> PyTimeStepper::copy(bool deep, velt::CopyContext& context) const {
    auto extract = [](PyObject* result) -> std::shared_ptr<PyTimeStepper> {
        if (!PyObject_TypeCheck(result, &time_stepper_type)) return nullptr;
        return std::dynamic_pointer_cast<PyTimeStepper>(share_of<velt::TimeStepper>(result));
    };
    return copy_through_python<PyTimeStepper>(
        *this, deep, context, context.time_steppers, extract,
        "Method '%s' from time-stepper did not return a 'TimeStepper' subclass.", "Missing time stepper class.");
}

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
    PyRef arguments(Py_BuildValue("{sOsdsdsO}", "component", component_object, "time_step", time_step,
                                  "carrier_frequency", carrier_frequency, "show_progress",
                                  show_progress ? Py_True : Py_False));
    if (!arguments) return false;
    if (kwargs) {
        if (!PyDict_Check(kwargs)) {
            PyErr_SetString(PyExc_TypeError, "'kwargs' must be a dictionary.");
            return false;
        }
        if (PyDict_Merge(arguments.get(), kwargs, 0) < 0) return false;
    }
    PyRef setup_state(PyObject_GetAttrString(self, "setup_state"));
    if (!setup_state) return false;
    PyRef no_arguments(PyTuple_New(0));
    if (!no_arguments) return false;
    PyRef run(PyObject_Call(setup_state.get(), no_arguments.get(), arguments.get()));
    if (!run) return false;
    if (run.get() != Py_None && !poll_setup(run.get(), show_progress)) return false;
    PyRef step(PyFloat_FromDouble(time_step));
    PyRef carrier(PyFloat_FromDouble(carrier_frequency));
    return step && carrier && PyObject_SetAttrString(self, "_verilog_a_component", component_object) == 0 &&
           PyObject_SetAttrString(self, "_verilog_a_time_step", step.get()) == 0 &&
           PyObject_SetAttrString(self, "_verilog_a_carrier_frequency", carrier.get()) == 0;
}

bool PyTimeStepper::equals(const std::shared_ptr<velt::TimeStepper>& other, velt::ErrorHandler& error) const {
    if (!other || !python_object || !other->python_object) return false;
    if (!PyObject_TypeCheck(static_cast<PyObject*>(python_object), &time_stepper_type) ||
        !PyObject_TypeCheck(static_cast<PyObject*>(other->python_object), &time_stepper_type))
        return false;
    std::shared_ptr<const velt::TimeStepper> self_share(this, [](const velt::TimeStepper*) {});
    std::string mine = stepper_bytes(std::const_pointer_cast<velt::TimeStepper>(self_share), error);
    if (PyErr_Occurred() || error.failed()) return false;
    std::string theirs = stepper_bytes(other, error);
    if (PyErr_Occurred() || error.failed()) return false;
    return mine == theirs;
}

bool PyTimeStepper::write_kvx(velt::ByteBuffer& out, velt::KvxStream& stream, velt::ErrorHandler& error) const {
    std::string name;
    if (!stepper_class_name(*this, name)) return false;
    velt::write_string(out, name);
    velt::write_byte(out, parametric_data ? 1 : 0);
    return !parametric_data || parametric_data->write_kvx(out, stream, error);
}

bool PyTimeStepper::to_json(nlohmann::json& out, velt::Store& store, velt::ErrorHandler& error) const {
    std::string name;
    if (!stepper_class_name(*this, name)) return false;
    nlohmann::json data(nullptr);
    if (parametric_data && !parametric_data->to_json(data, store, error)) return false;
    out = nlohmann::json::object();
    out["name"] = name;
    out["parametric_data"] = std::move(data);
    return true;
}

namespace {
TypeRegistrar register_time_stepper({type_order::TimeStepper, "TimeStepper", &time_stepper_type, true, nullptr});
ParametricOwnerRegistrar register_time_stepper_parametric(
    {parametric_order::TimeStepper, &time_stepper_type, time_stepper_parametric_slot});
}  // namespace

}  // namespace kelvara
