/*
 * Exposes the core Verilog-A builder to Python as a type whose methods add text to a module under
 * construction. Each method parses its arguments, turns signal objects into core signals, calls
 * the builder or a free block function, and converts the result back to text, a signal or a tuple
 * of signals. The instance shares the builder with the C++ code that created it, so whatever
 * Python adds appears in the same module. It also holds the signal class, so results have the type
 * the exporter works with. Errors recorded by the core become Python exceptions before a result is
 * returned.
 */
#include "python/timedomain/verilog_a_builder_type.h"

#include <cmath>
#include <optional>

#include "core/expression.h"
#include "core/interpolator.h"
#include "python/circuit/pole_residue_matrix_type.h"
#include "python/core/expression_type.h"
#include "python/core/interpolator_type.h"
#include "python/module/converters.h"
#include "python/module/tuples.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "timedomain/verilog_a_blocks.h"

namespace kelvara {

// Reads a signal object through its attributes `real` (str) and `imag` (str, or None for real).
bool read_verilog_signal(PyObject* object, velt::VerilogASignal& signal) {
    PyRef real(PyObject_GetAttrString(object, "real"));
    if (!real || !parse_utf8(real.get(), signal.real)) return false;
    PyRef imag(PyObject_GetAttrString(object, "imag"));
    if (!imag) return false;
    // Clears text left from an earlier use of the same struct, because None must produce an empty
    // imaginary part, the mark of a real signal.
    signal.imag.clear();
    return imag.get() == Py_None || parse_utf8(imag.get(), signal.imag);
}

namespace {

// Python allocates this record as raw memory, so the shared pointer is constructed by hand in
// make_verilog_a_builder_object and destroyed by hand in the dealloc function.
struct VerilogABuilderObject {
    PyObject_HEAD
    std::shared_ptr<velt::VerilogABuilder> builder;
    // Strong reference, taken at creation and dropped in the dealloc function.
    PyObject* signal_class;
};

// Dereferences without a null check, so it relies on the instance having been made with a non-null
// builder.
velt::VerilogABuilder& verilog_builder_of(PyObject* self) {
    return *reinterpret_cast<VerilogABuilderObject*>(self)->builder;
}

// tp_free returns the memory without running C++ destructors, so the shared pointer has to be
// destroyed explicitly or its share of the builder would leak. Freeing the memory comes last,
// since both fields live in it.
void verilog_a_builder_dealloc(PyObject* self) {
    auto* object = reinterpret_cast<VerilogABuilderObject*>(self);
    object->builder.~shared_ptr();
    Py_CLEAR(object->signal_class);
    Py_TYPE(self)->tp_free(self);
}

// Converts item by item through read_verilog_signal, so one malformed signal fails the whole
// sequence.
bool read_verilog_signals(PyObject* sequence, std::vector<velt::VerilogASignal>& signals) {
    return read_sequence_tuple(sequence, "Signals must be a sequence.", signals, read_verilog_signal);
}

// A signal object made by the signal class: one argument for a real signal, two otherwise.
PyObject* make_verilog_signal(PyObject* self, const velt::VerilogASignal& signal) {
    // Uses the class stored in the instance, so signals returned by the blocks can be passed
    // straight back in as arguments of later calls.
    PyObject* signal_class = reinterpret_cast<VerilogABuilderObject*>(self)->signal_class;
    if (signal.imag.empty())
        return PyObject_CallFunction(signal_class, "s#", signal.real.data(), static_cast<Py_ssize_t>(signal.real.size()));
    return PyObject_CallFunction(signal_class, "s#s#", signal.real.data(), static_cast<Py_ssize_t>(signal.real.size()),
                                 signal.imag.data(), static_cast<Py_ssize_t>(signal.imag.size()));
}

// Keeps the order of the vector: output i of a block is item i of the tuple.
PyObject* make_verilog_signal_tuple(PyObject* self, const std::vector<velt::VerilogASignal>& signals) {
    return tuple_of(signals, [&](const velt::VerilogASignal& signal) { return make_verilog_signal(self, signal); });
}

PyObject* verilog_text_result(const std::string& text) { return utf8_to_python(text); }

// ValueError with the handler's message when a block recorded an error.
bool raise_verilog_builder_error(const velt::ErrorHandler& error) {
    // Returns true when an exception has been set, so callers can write it as a guard that returns
    // null. It must run before a block's result is converted, because the result means nothing
    // after a recorded error.
    if (!error.failed()) return false;
    PyErr_SetString(PyExc_ValueError, error.message.c_str());
    return true;
}

// Reads the one str argument of a single-argument method.
bool verilog_single_text(PyObject* arg, const char* format, std::string& text) {
    // METH_O passes the argument bare, not in a tuple, which is why PyArg_Parse is used here. The
    // pointer refers to the caller's object, so the text is copied out with its explicit length.
    const char* data = nullptr;
    Py_ssize_t size = 0;
    if (!PyArg_Parse(arg, format, &data, &size)) return false;
    text.assign(data, static_cast<size_t>(size));
    return true;
}

// A method of one str argument that returns the identifier `Name` gives it (unique, node,
// variable); `format` names the method in a parse error.
template <std::string (velt::VerilogABuilder::*Name)(std::string_view), const char* format>
PyObject* verilog_builder_name_method(PyObject* self, PyObject* arg) {
    KELVARA_TRY
    std::string name;
    if (!verilog_single_text(arg, format, name)) return nullptr;
    // The member function is a template argument, so each instantiation is a plain function with
    // the signature that the method table requires.
    return verilog_text_result((verilog_builder_of(self).*Name)(name));
    KELVARA_CATCH(nullptr)
}

// A method of one str argument that `Add` records in the module (declare, equation, function).
template <void (velt::VerilogABuilder::*Add)(std::string_view), const char* format>
PyObject* verilog_builder_text_method(PyObject* self, PyObject* arg) {
    KELVARA_TRY
    std::string text;
    if (!verilog_single_text(arg, format, text)) return nullptr;
    (verilog_builder_of(self).*Add)(text);
    Py_RETURN_NONE;
    KELVARA_CATCH(nullptr)
}

// A string literal cannot be a template argument, but a named array with static storage can, so
// the formats are declared here. The text after the colon is the method name that Python puts in
// argument errors.
constexpr char unique_format[] = "s#:unique";
constexpr char node_format[] = "s#:node";
constexpr char variable_format[] = "s#:variable";
constexpr char declare_format[] = "s#:declare";
constexpr char equation_format[] = "s#:equation";
constexpr char function_format[] = "s#:function";

// Declare a variable assigned one of two expressions.
PyObject* verilog_a_builder_select(PyObject* self, PyObject* args) {
    // The parsed pointers refer to the str objects inside the argument tuple and stay valid for
    // the length of the call. The "s" format refuses None and text with an embedded null
    // character.
    const char *condition, *when_true, *when_false, *name;
    if (!PyArg_ParseTuple(args, "ssss:select", &condition, &when_true, &when_false, &name)) return nullptr;
    KELVARA_TRY
    return verilog_text_result(velt::select(verilog_builder_of(self), condition, when_true, when_false, name));
    KELVARA_CATCH(nullptr)
}

// Record the frequency range of a fitted model.
PyObject* verilog_a_builder_fit_frequency_range(PyObject* self, PyObject* args) {
    double minimum, maximum;
    if (!PyArg_ParseTuple(args, "dd:fit_frequency_range", &minimum, &maximum)) return nullptr;
    KELVARA_TRY
    verilog_builder_of(self).fit_frequency_range(minimum, maximum);
    Py_RETURN_NONE;
    KELVARA_CATCH(nullptr)
}

// Sum signals.
PyObject* verilog_a_builder_sum_signals(PyObject* self, PyObject* arg) {
    KELVARA_TRY
    std::vector<velt::VerilogASignal> signals;
    // The argument is the sequence itself: Python calls sum_signals([a, b]), not sum_signals(a,
    // b).
    if (!read_verilog_signals(arg, signals)) return nullptr;
    return make_verilog_signal(self, velt::sum_signals(signals));
    KELVARA_CATCH(nullptr)
}

// Scale a signal by a complex constant.
PyObject* verilog_a_builder_multiply_signal(PyObject* self, PyObject* args) {
    // The "D" format takes any number that converts to complex, so 2.0 arrives as real 2.0 and
    // imaginary 0.0.
    Py_complex coefficient;
    PyObject* signal_object;
    if (!PyArg_ParseTuple(args, "DO:multiply_signal", &coefficient, &signal_object)) return nullptr;
    KELVARA_TRY
    velt::VerilogASignal signal;
    if (!read_verilog_signal(signal_object, signal)) return nullptr;
    velt::ErrorHandler error;
    velt::VerilogASignal result =
        velt::multiply_signal(signal, std::complex<double>(coefficient.real, coefficient.imag), error);
    if (raise_verilog_builder_error(error)) return nullptr;
    return make_verilog_signal(self, result);
    KELVARA_CATCH(nullptr)
}

// Multiply two complex signals.
PyObject* verilog_a_builder_multiply_dynamic(PyObject* self, PyObject* args) {
    PyObject *a_object, *b_object;
    if (!PyArg_ParseTuple(args, "OO:multiply_dynamic", &a_object, &b_object)) return nullptr;
    KELVARA_TRY
    velt::VerilogASignal a, b;
    // Both signals are read before the product is formed. The second read is skipped when the
    // first fails, so the first error is the one that is raised.
    if (!read_verilog_signal(a_object, a) || !read_verilog_signal(b_object, b)) return nullptr;
    return make_verilog_signal(self, velt::multiply_dynamic(a, b));
    KELVARA_CATCH(nullptr)
}

// Complex signal from amplitude and phase expressions.
PyObject* verilog_a_builder_polar(PyObject* self, PyObject* args) {
    const char *amplitude, *phase;
    if (!PyArg_ParseTuple(args, "ss:polar", &amplitude, &phase)) return nullptr;
    KELVARA_TRY
    return make_verilog_signal(self, velt::polar(amplitude, phase));
    KELVARA_CATCH(nullptr)
}

// First-order low-pass filter state.
PyObject* verilog_a_builder_low_pass(PyObject* self, PyObject* args) {
    const char *input, *name;
    double coefficient, interval;
    if (!PyArg_ParseTuple(args, "sdds:low_pass", &input, &coefficient, &interval, &name)) return nullptr;
    KELVARA_TRY
    velt::ErrorHandler error;
    // The name comes last in the Python call, after the coefficient and the interval, and the
    // order here has to match the "sdds" format.
    std::string text = velt::low_pass(verilog_builder_of(self), input, coefficient, interval, name, error);
    if (raise_verilog_builder_error(error)) return nullptr;
    return verilog_text_result(text);
    KELVARA_CATCH(nullptr)
}

// Delay a signal.
PyObject* verilog_a_builder_delay_signal(PyObject* self, PyObject* args) {
    PyObject* signal_object;
    double delay;
    const char* name;
    // Stays null both when the argument is omitted and when it is None; the core then gets an
    // empty optional rather than empty text.
    const char* frequency = nullptr;
    if (!PyArg_ParseTuple(args, "Ods|z:delay_signal", &signal_object, &delay, &name, &frequency)) return nullptr;
    KELVARA_TRY
    velt::VerilogASignal signal;
    if (!read_verilog_signal(signal_object, signal)) return nullptr;
    std::optional<std::string> frequency_text;
    if (frequency) frequency_text = frequency;
    velt::ErrorHandler error;
    velt::VerilogASignal result = velt::delay_signal(verilog_builder_of(self), signal, delay, name, frequency_text, error);
    if (raise_verilog_builder_error(error)) return nullptr;
    return make_verilog_signal(self, result);
    KELVARA_CATCH(nullptr)
}

// White noise source expression.
PyObject* verilog_a_builder_white_noise(PyObject* self, PyObject* args) {
    PyObject* power_object;
    const char* name;
    if (!PyArg_ParseTuple(args, "Os:white_noise", &power_object, &name)) return nullptr;
    KELVARA_TRY
    std::string power;
    // A str is taken as a ready Verilog-A expression and passed on unchanged, while a number is
    // first rendered as text. The str test comes first because PyFloat_AsDouble would raise
    // TypeError for a str.
    if (PyUnicode_Check(power_object)) {
        if (!parse_utf8(power_object, power)) return nullptr;
    } else {
        double value = PyFloat_AsDouble(power_object);
        // -1.0 may be a real input, so it counts as a failure only when an error is pending.
        if (value == -1.0 && PyErr_Occurred()) return nullptr;
        velt::ErrorHandler error;
        power = velt::render_number(error, value);
        // A number that the core cannot render raises ValueError here, before a noise source is
        // added to the module.
        if (raise_verilog_builder_error(error)) return nullptr;
    }
    return verilog_text_result(velt::white_noise(verilog_builder_of(self), power, name));
    KELVARA_CATCH(nullptr)
}

// Analog functions evaluating an interpolator.
PyObject* verilog_a_builder_interpolate(PyObject* self, PyObject* args) {
    PyObject* interpolator_object;
    const char *input, *name;
    // The "O!" format refuses anything that is not an Interpolator with a TypeError, which makes
    // the cast to its core below valid.
    if (!PyArg_ParseTuple(args, "O!ss:interpolate", &interpolator_type, &interpolator_object, &input, &name))
        return nullptr;
    KELVARA_TRY
    const velt::Interpolator* interpolator = self_core<velt::Interpolator>(interpolator_object);
    if (!interpolator) return nullptr;
    velt::ErrorHandler error;
    velt::VerilogASignal signal;
    velt::InterpolationStatus status = velt::interpolate(verilog_builder_of(self), *interpolator, input, name, signal, error);
    // Tested before the general error check, which would report a recorded error as ValueError.
    // The separate NotImplementedError lets a Python caller tell an interpolator that cannot be
    // exported from a wrong argument.
    if (status == velt::InterpolationStatus::Unsupported) {
        PyErr_SetString(PyExc_NotImplementedError, error.message.c_str());
        return nullptr;
    }
    if (raise_verilog_builder_error(error)) return nullptr;
    return make_verilog_signal(self, signal);
    KELVARA_CATCH(nullptr)
}

// Keys of the pole-residue block: a sequence of str.
bool read_pole_residue_keys(PyObject* sequence, std::vector<std::string>& keys) {
    return read_sequence_tuple(sequence, "Keys must be a sequence.", keys,
                               [](PyObject* item, std::string& key) { return parse_utf8(item, key); });
}

// Output kinds by truth value: true marks a complex (optical) output.
bool read_output_kinds(PyObject* sequence, std::vector<bool>& kinds) {
    // The lambda takes the proxy type because the elements of a vector of bool are packed and
    // cannot be bound to a plain bool reference.
    return read_sequence_tuple(sequence, "Output kinds must be a sequence.", kinds,
                               [](PyObject* item, std::vector<bool>::reference kind) {
                                   // PyObject_IsTrue gives 1, 0 or -1. For -1, raised by the
                                   // object's own truth test, the kind is stored as false and the
                                   // false return stops the read with the error pending.
                                   const int truth = PyObject_IsTrue(item);
                                   kind = truth > 0;
                                   return truth >= 0;
                               });
}

// State equations of a pole-residue matrix.
PyObject* verilog_a_builder_pole_residue(PyObject* self, PyObject* args) {
    PyObject *signals_object, *keys_object, *matrix_object, *kinds_object;
    const char* name;
    const char* frequency = nullptr;
    if (!PyArg_ParseTuple(args, "OOO!Os|z:pole_residue", &signals_object, &keys_object, &pole_residue_matrix_type,
                          &matrix_object, &kinds_object, &name, &frequency))
        return nullptr;
    // All the Python arguments are converted before the core block runs, so a malformed signal,
    // key or output kind leaves the builder unchanged.
    KELVARA_TRY
    std::vector<velt::VerilogASignal> signals;
    if (!read_verilog_signals(signals_object, signals)) return nullptr;
    std::vector<std::string> keys;
    if (!read_pole_residue_keys(keys_object, keys)) return nullptr;
    std::vector<bool> kinds;
    if (!read_output_kinds(kinds_object, kinds)) return nullptr;
    const velt::PoleResidueMatrix* matrix = self_core<velt::PoleResidueMatrix>(matrix_object);
    if (!matrix) return nullptr;
    std::optional<std::string> frequency_text;
    // Copied into an optional so that the core can tell an omitted frequency from a given
    // expression.
    if (frequency) frequency_text = frequency;
    velt::ErrorHandler error;
    std::vector<velt::VerilogASignal> outputs;
    // The outputs are filled through a reference and the error through the handler, so the handler
    // has to be checked before the outputs are used.
    velt::pole_residue(verilog_builder_of(self), signals, keys, *matrix, kinds, name, frequency_text, outputs, error);
    if (raise_verilog_builder_error(error)) return nullptr;
    return make_verilog_signal_tuple(self, outputs);
    KELVARA_CATCH(nullptr)
}

// Signals of an Expression's TinyExpr expressions.
PyObject* verilog_a_builder_expression(PyObject* self, PyObject* args) {
    PyObject *expression_object, *signals_object;
    const char* prefix;
    if (!PyArg_ParseTuple(args, "O!Os:expression", &expression_type, &expression_object, &signals_object, &prefix))
        return nullptr;
    // An Expression without a core stops here, before the signals are read or the builder is
    // touched.
    KELVARA_TRY
    const velt::Expression* expression = self_core<velt::Expression>(expression_object);
    if (!expression) return nullptr;
    std::vector<velt::VerilogASignal> signals;
    if (!read_verilog_signals(signals_object, signals)) return nullptr;
    velt::ErrorHandler error;
    std::vector<velt::VerilogASignal> outputs;
    velt::expression(verilog_builder_of(self), *expression, signals, prefix, outputs, error);
    if (raise_verilog_builder_error(error)) return nullptr;
    return make_verilog_signal_tuple(self, outputs);
    KELVARA_CATCH(nullptr)
}

// METH_O entries receive their one argument bare and METH_VARARGS entries receive a tuple, so the
// flag must agree with how the function parses its input. The row of nulls ends the table.
PyMethodDef verilog_a_builder_methods[] = {
    {"unique", verilog_builder_name_method<&velt::VerilogABuilder::unique, unique_format>, METH_O,
     "Return a unique, simulator-safe identifier."},
    {"node", verilog_builder_name_method<&velt::VerilogABuilder::node, node_format>, METH_O,
     "Declare a unique electrical node."},
    {"variable", verilog_builder_name_method<&velt::VerilogABuilder::variable, variable_format>, METH_O,
     "Declare a unique real variable."},
    {"declare", verilog_builder_text_method<&velt::VerilogABuilder::declare, declare_format>, METH_O,
     "Add a module declaration."},
    {"equation", verilog_builder_text_method<&velt::VerilogABuilder::equation, equation_format>, METH_O,
     "Add an analog block statement."},
    {"function", verilog_builder_text_method<&velt::VerilogABuilder::function, function_format>, METH_O,
     "Add an analog function."},
    {"select", verilog_a_builder_select, METH_VARARGS, "Declare a variable assigned one of two expressions."},
    {"fit_frequency_range", verilog_a_builder_fit_frequency_range, METH_VARARGS,
     "Record the frequency range of a fitted model."},
    {"sum_signals", verilog_a_builder_sum_signals, METH_O, "Sum signals."},
    {"multiply_signal", verilog_a_builder_multiply_signal, METH_VARARGS, "Scale a signal by a complex constant."},
    {"multiply_dynamic", verilog_a_builder_multiply_dynamic, METH_VARARGS, "Multiply two complex signals."},
    {"polar", verilog_a_builder_polar, METH_VARARGS, "Complex signal from amplitude and phase expressions."},
    {"low_pass", verilog_a_builder_low_pass, METH_VARARGS, "First-order low-pass filter state."},
    {"delay_signal", verilog_a_builder_delay_signal, METH_VARARGS, "Delay a signal."},
    {"white_noise", verilog_a_builder_white_noise, METH_VARARGS, "White noise source expression."},
    {"interpolate", verilog_a_builder_interpolate, METH_VARARGS, "Analog functions evaluating an interpolator."},
    {"pole_residue", verilog_a_builder_pole_residue, METH_VARARGS, "State equations of a pole-residue matrix."},
    {"expression", verilog_a_builder_expression, METH_VARARGS, "Signals of an Expression's TinyExpr expressions."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject verilog_a_builder_type = make_type<VerilogABuilderObject>({
    .name = "extension._VerilogABuilder",
    .doc = "Verilog-A module under construction.",
    .methods = verilog_a_builder_methods,
    .dealloc = verilog_a_builder_dealloc,
});

// Takes over the caller's share of the builder, but only borrows the signal class and adds its own
// reference. Returns null with the Python error pending when the allocation fails.
PyObject* make_verilog_a_builder_object(std::shared_ptr<velt::VerilogABuilder> builder, PyObject* signal_class) {
    PyObject* self = verilog_a_builder_type.tp_alloc(&verilog_a_builder_type, 0);
    if (!self) return nullptr;
    auto* object = reinterpret_cast<VerilogABuilderObject*>(self);
    // tp_alloc returns zeroed memory in which no C++ object exists yet. Placement new starts the
    // shared pointer's lifetime; a plain assignment would act on an object that was never
    // constructed.
    new (&object->builder) std::shared_ptr<velt::VerilogABuilder>(std::move(builder));
    Py_INCREF(signal_class);
    object->signal_class = signal_class;
    return self;
}

namespace {
// A static object, so its constructor enters the type into the registration table while the
// extension is being loaded, before any builder object can be made.
TypeRegistrar register_verilog_a_builder(
    {type_order::VerilogABuilder, "_VerilogABuilder", &verilog_a_builder_type, true, nullptr});
}

}  // namespace kelvara
