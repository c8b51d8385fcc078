// `TimeStepper.write_verilog_a`: the options, the exported ports and the emitter come from the
// package's exporter module; the core writer lays the module out; the file is replaced whole.
#include <cmath>
#include <limits>

#include "python/module/converters.h"
#include "python/timedomain/time_stepper_type.h"
#include "python/timedomain/verilog_a_builder_type.h"
#include "timedomain/verilog_a_module.h"

namespace kelvara {

namespace {

// The attributes of the exporter module that the export calls.
struct VerilogAExporter {
    // Owned references, so the exporter's objects stay alive for as long as the emit callback may
    // call them. The last one is an exception class, used only for matching and not called.
    PyRef ports, emit, signal, carrier_context, unsupported;
};

// Stops at the first attribute that cannot be found and leaves that Python error pending. The
// struct may then be partly filled, which is harmless because each PyRef releases only what it
// holds.
bool load_verilog_a_exporter(VerilogAExporter& exporter) {
    PyRef module(PyImport_ImportModule("kelvara._verilog_a"));
    if (!module) return false;
    exporter.ports = PyRef(PyObject_GetAttrString(module.get(), "_ports"));
    if (!exporter.ports) return false;
    exporter.emit = PyRef(PyObject_GetAttrString(module.get(), "_emit_time_stepper"));
    if (!exporter.emit) return false;
    exporter.signal = PyRef(PyObject_GetAttrString(module.get(), "_Signal"));
    if (!exporter.signal) return false;
    exporter.carrier_context = PyRef(PyObject_GetAttrString(module.get(), "_CarrierContext"));
    if (!exporter.carrier_context) return false;
    exporter.unsupported = PyRef(PyObject_GetAttrString(module.get(), "_UnsupportedCarrierExport"));
    return static_cast<bool>(exporter.unsupported);
}

// float(value), or NaN when the conversion fails (the option checks then refuse it).
double verilog_a_float_option(PyObject* value) {
    // Follows Python's float(), so an int, a numeric str such as "50" (giving 50.0) or an object
    // with __float__ all convert.
    PyRef number(PyNumber_Float(value));
    if (!number) {
        // The conversion error must not stay pending: the caller reports a refused option only
        // when no Python error is set, and a leftover one would hide the option message.
        PyErr_Clear();
        return std::numeric_limits<double>::quiet_NaN();
    }
    return PyFloat_AS_DOUBLE(number.get());
}

// A str attribute as UTF-8 text.
bool verilog_a_text_attribute(PyObject* object, const char* name, std::string& out) {
    PyRef value(PyObject_GetAttrString(object, name));
    return value && parse_utf8(value.get(), out);
}

// One port description: key, name, classification, mode and impedance, read in that order.
bool read_verilog_a_port(PyObject* item, velt::VerilogAPortInfo& port) {
    std::string classification;
    if (!verilog_a_text_attribute(item, "key", port.key) || !verilog_a_text_attribute(item, "name", port.name) ||
        !verilog_a_text_attribute(item, "classification", classification))
        return false;
    // Only the exact text "optical" selects an optical port; any other classification is accepted
    // and treated as not optical.
    port.optical = classification == "optical";
    PyRef mode(PyObject_GetAttrString(item, "mode"));
    if (!mode) return false;
    port.mode = PyLong_AsLongLong(mode.get());
    // -1 is a legal mode as well as the C API's failure value, so the pending error decides which
    // of the two it is. The impedance below uses the same test with -1.0.
    if (port.mode == -1 && PyErr_Occurred()) return false;
    PyRef impedance(PyObject_GetAttrString(item, "impedance"));
    if (!impedance) return false;
    // None leaves the impedance field as the port description was constructed, so the core can
    // tell "not given" from a number.
    if (impedance.get() != Py_None) {
        const double value = PyFloat_AsDouble(impedance.get());
        if (value == -1.0 && PyErr_Occurred()) return false;
        port.impedance = value;
    }
    return true;
}

bool read_verilog_a_ports(PyObject* result, std::vector<velt::VerilogAPortInfo>& ports) {
    return read_sequence_tuple(result, "Ports must be a sequence.", ports, read_verilog_a_port);
}

PyObject* make_exporter_signal(PyObject* signal_class, const velt::VerilogASignal& signal) {
    // Empty imaginary text marks a real signal, and the class is then called with one argument so
    // that its own default for the imaginary part applies.
    if (signal.imag.empty())
        return PyObject_CallFunction(signal_class, "s#", signal.real.data(), static_cast<Py_ssize_t>(signal.real.size()));
    return PyObject_CallFunction(signal_class, "s#s#", signal.real.data(), static_cast<Py_ssize_t>(signal.real.size()),
                                 signal.imag.data(), static_cast<Py_ssize_t>(signal.imag.size()));
}

// One emit call: the exporter fills the builder through a _VerilogABuilder object and returns one
// output signal per port.
velt::EmitStatus emit_through_exporter(const VerilogAExporter& exporter, PyObject* stepper, double carrier_frequency,
                                       const std::shared_ptr<velt::VerilogABuilder>& builder,
                                       const std::vector<velt::VerilogASignal>& inputs, const std::string* carrier,
                                       std::vector<velt::VerilogASignal>& outputs) {
    // The Python object takes its own share of the builder, so it stays valid even if the exporter
    // keeps it after this call.
    PyRef builder_object(make_verilog_a_builder_object(builder, exporter.signal.get()));
    if (!builder_object) return velt::EmitStatus::failed;
    PyRef input_tuple(PyTuple_New(static_cast<Py_ssize_t>(inputs.size())));
    if (!input_tuple) return velt::EmitStatus::failed;
    for (size_t i = 0; i < inputs.size(); ++i) {
        PyObject* signal = make_exporter_signal(exporter.signal.get(), inputs[i]);
        if (!signal) return velt::EmitStatus::failed;
        // SET_ITEM takes over the new reference. If a later signal fails, releasing the tuple
        // frees the signals already stored and skips the slots that are still null.
        PyTuple_SET_ITEM(input_tuple.get(), static_cast<Py_ssize_t>(i), signal);
    }
    // Without a carrier the exporter receives None. With one, the context class gets the carrier
    // text followed by the same frequency twice, as two separate arguments.
    PyRef context = carrier ? PyRef(PyObject_CallFunction(exporter.carrier_context.get(), "s#dd", carrier->data(),
                                                          static_cast<Py_ssize_t>(carrier->size()),
                                                          carrier_frequency, carrier_frequency))
                            : PyRef::borrow(Py_None);
    if (!context) return velt::EmitStatus::failed;
    PyRef result(PyObject_CallFunction(exporter.emit.get(), "OOOsO", stepper, builder_object.get(), input_tuple.get(),
                                       "dut", context.get()));
    if (!result) {
        // The unsupported-carrier exception becomes a status only when a carrier was passed, and
        // it is cleared so the core can go on without a pending error. In any other case the
        // exception stays set and the call counts as failed.
        if (carrier && PyErr_ExceptionMatches(exporter.unsupported.get())) {
            PyErr_Clear();
            return velt::EmitStatus::unsupported_carrier;
        }
        return velt::EmitStatus::failed;
    }
    return read_sequence_tuple(result.get(), "Emitted signals must be a sequence.", outputs, read_verilog_signal)
               ? velt::EmitStatus::emitted
               : velt::EmitStatus::failed;
}

// The resolved destination (pathlib.Path.resolve) with its stem and suffix.
PyObject* resolve_verilog_a_path(PyObject* path, velt::VerilogAExportOptions& options) {
    // Going through pathlib gives str and path-like arguments the same meaning as in Python. For
    // "out/mod.va" the stem is "mod", the suffix is ".va", and the returned path is absolute.
    PyRef pathlib(PyImport_ImportModule("pathlib"));
    if (!pathlib) return nullptr;
    PyRef path_class(PyObject_GetAttrString(pathlib.get(), "Path"));
    if (!path_class) return nullptr;
    // Called with exactly one argument: a tuple is a wrong path, not a list of parts.
    PyRef made(PyObject_CallOneArg(path_class.get(), path));
    if (!made) return nullptr;
    PyRef resolved(PyObject_CallMethod(made.get(), "resolve", nullptr));
    if (!resolved || !verilog_a_text_attribute(resolved.get(), "stem", options.stem) ||
        !verilog_a_text_attribute(resolved.get(), "suffix", options.suffix))
        return nullptr;
    return resolved.release();
}

}  // namespace

// Checks the options before it loads the exporter, and writes the file only after the whole text
// exists, so a failure in any earlier step leaves the destination untouched. Returns the resolved
// Path as a new reference.
PyObject* time_stepper_write_verilog_a(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"path", "backend", "port_convention", "module_name", "z0", "field_impedance",
                                     nullptr};
    PyObject* path = nullptr;
    const char* backend = "openvaf";
    const char* port_convention = "travelling_wave";
    const char* module_name = nullptr;
    PyObject* z0 = nullptr;
    PyObject* field_impedance = Py_None;
    // Everything after the path is keyword-only. The module name may be None, which counts as
    // omitted, while the backend and port convention must be str.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$sszOO:write_verilog_a", const_cast<char**>(keywords), &path,
                                     &backend, &port_convention, &module_name, &z0, &field_impedance))
        return nullptr;
    KELVARA_TRY
    velt::VerilogAExportOptions options;
    options.backend = backend;
    options.port_convention = port_convention;
    if (module_name) options.module_name = module_name;
    // An omitted z0 keeps the default of the options struct. An explicit None is not the same as
    // omitting it: it fails the conversion and reaches the option check as NaN. For the field
    // impedance, None does mean omitted.
    if (z0) options.z0 = verilog_a_float_option(z0);
    if (field_impedance != Py_None) options.field_impedance = verilog_a_float_option(field_impedance);
    PyRef resolved(resolve_verilog_a_path(path, options));
    if (!resolved) return nullptr;
    velt::ErrorHandler error;
    if (!velt::check_verilog_a_options(options, error)) {
        // A Python error that is already pending takes precedence over the core's message.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, error.message.c_str());
        return nullptr;
    }

    VerilogAExporter exporter;
    if (!load_verilog_a_exporter(exporter)) return nullptr;
    // The prefix "dut" must match the one given to the emit call, since both describe the same
    // stepper.
    PyRef port_result(PyObject_CallFunction(exporter.ports.get(), "Os", self, "dut"));
    if (!port_result) return nullptr;
    std::vector<velt::VerilogAPortInfo> ports;
    if (!read_verilog_a_ports(port_result.get(), ports)) return nullptr;
    PyRef carrier_object(PyObject_GetAttrString(self, "_verilog_a_carrier_frequency"));
    if (!carrier_object) return nullptr;
    const double carrier_frequency = PyFloat_AsDouble(carrier_object.get());
    if (carrier_frequency == -1.0 && PyErr_Occurred()) return nullptr;
    std::string class_name;
    if (!verilog_a_text_attribute(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__", class_name))
        return nullptr;

    // The callback captures local variables by reference, so it must not be used after this
    // function returns.
    velt::VerilogAEmitFunction emit = [&](const std::shared_ptr<velt::VerilogABuilder>& builder,
                                          const std::vector<velt::VerilogASignal>& inputs, const std::string* carrier,
                                          std::vector<velt::VerilogASignal>& outputs) {
        return emit_through_exporter(exporter, self, carrier_frequency, builder, inputs, carrier, outputs);
    };
    const std::string text = velt::emit_verilog_a_module(options, ports, class_name, emit, error, carrier_frequency);
    // Empty text is the failure signal. An exception raised inside the exporter is still pending
    // here and is passed on as it is; a failure found by the core itself becomes a ValueError.
    if (text.empty()) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, error.message.c_str());
        return nullptr;
    }

    // Converts the path to bytes in the file system encoding. The new bytes object is owned by
    // file_name, which must outlive the write because the writer gets a pointer into it.
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(resolved.get(), &encoded)) return nullptr;
    PyRef file_name(encoded);
    if (!velt::write_verilog_a_file(PyBytes_AS_STRING(file_name.get()), text)) {
        PyErr_Format(PyExc_OSError, "Unable to write '%S'.", resolved.get());
        return nullptr;
    }
    return resolved.release();
    KELVARA_CATCH(nullptr)
}

}  // namespace kelvara
