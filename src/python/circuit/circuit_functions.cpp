// Module functions of circuit simulation: joining the S matrices of circuit instances, the
// frequency classification and the bit-sequence registers.
#include <string>
#include <vector>

#include "circuit/s_matrix.h"
#include "circuit/s_matrix_connection.h"
#include "python/module/converters.h"
#include "python/module/interpreter_lock.h"
#include "python/module/return_arrays.h"
#include "python/module/type_table.h"

namespace kelvara {

namespace {

// Reads a non-negative index. The maximum size_t doubles as the error mark, so failure needs a
// pending error too; a negative int ends in OverflowError and a non-int in TypeError.
bool index_of(PyObject* object, uint64_t& out) {
    const size_t value = PyLong_AsSize_t(object);
    if (value == static_cast<size_t>(-1) && PyErr_Occurred()) return false;
    out = value;
    return true;
}

// One half of an s_dict key: (instance index, port-mode name).
bool parse_s_dict_port(PyObject* object, velt::InstancePortKey& out) {
    if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 2) {
        PyErr_SetString(PyExc_TypeError, "'s_dict' key elements must be 2-tuples.");
        return false;
    }
    return index_of(PyTuple_GET_ITEM(object, 0), out.instance) && parse_utf8(PyTuple_GET_ITEM(object, 1), out.name);
}

// Reads a key of the shape ((0, "a"), (1, "b")). The first half becomes `first`, which result_dict
// treats as the input side, and the second half becomes the output side.
bool parse_s_dict_key(PyObject* key, velt::InstanceElementKey& out) {
    if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) {
        PyErr_SetString(PyExc_TypeError, "'s_dict' key must be 2-tuples.");
        return false;
    }
    return parse_s_dict_port(PyTuple_GET_ITEM(key, 0), out.first) &&
           parse_s_dict_port(PyTuple_GET_ITEM(key, 1), out.second);
}

// Numeric 1-D arrays are copied whole; anything else item by item (complex items as they are,
// other items through the float conversion).
bool parse_s_dict_value(PyObject* value, std::vector<std::complex<double>>& out) {
    if (!PySequence_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "'s_dict' value must be a sequence.");
        return false;
    }
    if (is_numeric_vector(value)) return parse_number_array(value, "s_dict", true, out);
    const Py_ssize_t length = PySequence_Size(value);
    // An object can pass the sequence check and still fail to give a length, for instance when its
    // __len__ raises.
    if (length < 0) return false;
    out.reserve(reserve_count(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        PyRef item(PySequence_GetItem(value, i));
        if (!item) return false;
        if (PyComplex_Check(item.get())) {
            out.emplace_back(PyComplex_RealAsDouble(item.get()), PyComplex_ImagAsDouble(item.get()));
        } else {
            const double real = PyFloat_AsDouble(item.get());
            // A real value of -1.0 is legal, so the pending error decides. This needs no older
            // error to be pending on entry, which the caller ensures by setting a key error aside.
            if (real == -1.0 && PyErr_Occurred()) return false;
            out.emplace_back(real, 0.0);
        }
    }
    return true;
}

// One half of a connection: (instance index, port name, number of modes).
bool parse_connection_port(PyObject* object, uint64_t& instance, std::string& port, uint64_t& modes) {
    if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 3) {
        PyErr_SetString(PyExc_TypeError, "'connections' must be tuples of 3-tuples.");
        return false;
    }
    // The mode count is read before the name, so when both are bad the count's error is the one
    // reported.
    return index_of(PyTuple_GET_ITEM(object, 0), instance) && index_of(PyTuple_GET_ITEM(object, 2), modes) &&
           parse_utf8(PyTuple_GET_ITEM(object, 1), port);
}

// Reads connections of the shape ((0, "a", 2), (1, "b", 2)). `out` may hold the earlier items when
// a later one fails, so it is to be used only after true.
bool parse_connections(PyObject* connections, std::vector<velt::PortConnection>& out) {
    return parse_sequence_items(
        connections, "Argument 'connections' must be a sequence.",
        [&](Py_ssize_t count) { out.reserve(reserve_count(count)); },
        [&](PyObject* item) {
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
                PyErr_SetString(PyExc_TypeError, "'connections' items must be 2-tuples.");
                return false;
            }
            velt::PortConnection connection;
            // Both halves give the number of modes; the second one's stands.
            if (!parse_connection_port(PyTuple_GET_ITEM(item, 0), connection.instance_a, connection.port_a,
                                       connection.modes) ||
                !parse_connection_port(PyTuple_GET_ITEM(item, 1), connection.instance_b, connection.port_b,
                                       connection.modes))
                return false;
            out.push_back(std::move(connection));
            return true;
        });
}

// Instance indices that the group matrix cannot hold and values of another length than the
// frequencies would be read outside their storage: both are refused before any work is done.
bool check_input(const velt::InstanceElementTable& table, const std::vector<velt::PortConnection>& connections,
                 uint64_t num_instances, size_t frequency_count) {
    auto refuse_index = [&](uint64_t index, const char* argument) {
        PyErr_Format(PyExc_ValueError, "Instance index %llu in '%s' is not below 'num_instances' (%llu).",
                     static_cast<unsigned long long>(index), argument,
                     static_cast<unsigned long long>(num_instances));
        return false;
    };
    // Both ends of each element are tested: with num_instances 2, indices 0 and 1 pass and 2 is
    // refused.
    for (const auto& [key, values] : table) {
        for (const velt::InstancePortKey* port : {&key.first, &key.second})
            if (port->instance >= num_instances) return refuse_index(port->instance, "s_dict");
        // `frequency_count` comes from the first non-empty value, so an empty value beside filled
        // ones is refused, while a table of empty values alone passes with a count of 0.
        if (values.size() != frequency_count) {
            PyErr_Format(PyExc_ValueError,
                         "Values in 's_dict' must all have the same length: found %zu and %zu values.",
                         frequency_count, values.size());
            return false;
        }
    }
    for (const velt::PortConnection& connection : connections)
        for (uint64_t index : {connection.instance_a, connection.instance_b})
            if (index >= num_instances) return refuse_index(index, "connections");
    return true;
}

PyObject* result_dict(const velt::InstanceElementTable& table) {
    PyRef result(PyDict_New());
    if (!result) return nullptr;
    for (const auto& [key, values] : table) {
        const auto& [input, output] = key;
        // Two groups at the top level of the format make Py_BuildValue wrap them in an outer
        // tuple. The lengths given with s# keep a name whole even if it contains a zero byte.
        PyRef name(Py_BuildValue("(Ls#)(Ls#)", static_cast<long long>(input.instance), input.name.data(),
                                 static_cast<Py_ssize_t>(input.name.size()), static_cast<long long>(output.instance),
                                 output.name.data(), static_cast<Py_ssize_t>(output.name.size())));
        if (!name) return nullptr;
        PyRef array(complex_vector_to_numpy(values));
        if (!array) return nullptr;
        // PyDict_SetItem takes its own references, so `name` and `array` still release theirs at
        // the end of the round.
        if (PyDict_SetItem(result.get(), name.get(), array.get()) < 0) return nullptr;
    }
    return result.release();
}

// Reads the three arguments in order, checks them against each other, joins the instances in
// `table` itself and returns what that table then holds. A failure before the join returns null
// with nothing computed.
PyObject* connect_s_matrices_function(PyObject*, PyObject* args) {
    if (!expect_arguments(args, 3, "Expected 3 arguments.")) return nullptr;
    PyObject* s_dict = PyTuple_GET_ITEM(args, 0);
    PyObject* connections_argument = PyTuple_GET_ITEM(args, 1);
    PyObject* num_instances_argument = PyTuple_GET_ITEM(args, 2);
    KELVARA_TRY
    if (!PyDict_Check(s_dict)) {
        PyErr_SetString(PyExc_TypeError, "Argument 's_dict' must be a dictionary.");
        return nullptr;
    }
    // A snapshot of the items: reading values may run Python code that changes the dict.
    PyRef items(PyDict_Items(s_dict));
    if (!items) return nullptr;
    // PyDict_Items gives a new list of (key, value) tuples, so the unchecked list and tuple macros
    // below fit, and the list keeps keys and values alive during the loop.
    const Py_ssize_t count = PyList_GET_SIZE(items.get());
    velt::InstanceElementTable table;
    table.reserve(static_cast<size_t>(count));
    size_t frequency_count = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        velt::InstanceElementKey key;
        std::vector<std::complex<double>> values;
        // The value is examined even after a bad key; its own error then replaces the key's.
        PyObject *type = nullptr, *error = nullptr, *traceback = nullptr;
        const bool key_read = parse_s_dict_key(PyTuple_GET_ITEM(item, 0), key);
        // Fetching clears the key's error. Left pending, it would make a legal -1.0 among the
        // values look like a failed conversion.
        if (!key_read) PyErr_Fetch(&type, &error, &traceback);
        const bool value_read = parse_s_dict_value(PyTuple_GET_ITEM(item, 1), values);
        if (!value_read) {
            // PyErr_Fetch handed over these references; they are null when the key was good, hence
            // the X form.
            Py_XDECREF(type);
            Py_XDECREF(error);
            Py_XDECREF(traceback);
            return nullptr;
        }
        if (!key_read) {
            // PyErr_Restore takes the three references back, so nothing is released here.
            PyErr_Restore(type, error, traceback);
            return nullptr;
        }
        // Lengths 0, 3, 3 give a count of 3; check_input then refuses the empty value.
        if (frequency_count == 0) frequency_count = values.size();
        table.try_emplace(std::move(key), std::move(values));
    }
    std::vector<velt::PortConnection> connections;
    if (!parse_connections(connections_argument, connections)) return nullptr;
    const size_t num_instances = PyLong_AsSize_t(num_instances_argument);
    if (num_instances == static_cast<size_t>(-1) && PyErr_Occurred()) {
        // Replaces the conversion's own error, so -1 gives this TypeError and not OverflowError.
        PyErr_SetString(PyExc_TypeError, "Argument 'num_instances' must be a non-negative integer.");
        return nullptr;
    }
    if (!check_input(table, connections, num_instances, frequency_count)) return nullptr;

    // The callback runs without the interpreter lock and so touches only core data; the Python
    // arguments were read into `table`, `connections` and `num_instances` before.
    if (!run_without_lock([&] { velt::connect_instance_elements(table, connections, num_instances, frequency_count); }))
        return nullptr;
    return result_dict(table);
    KELVARA_CATCH(nullptr)
}

FunctionRegistrar register_connect(PyMethodDef{"_connect_s_matrices", connect_s_matrices_function, METH_VARARGS,
                                               "_connect_s_matrices(*args)\n\nInternal use."});

PyObject* frequency_classification_function(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* argument = nullptr;
    if (!parse_one_argument(args, kwargs, "O:frequency_classification", "frequencies", argument)) return nullptr;
    KELVARA_TRY
    std::vector<double> frequencies;
    if (!parse_real_values(argument, "frequencies", true, frequencies)) return nullptr;
    return PyUnicode_FromString(velt::is_electrical(frequencies) ? "electrical" : "optical");
    KELVARA_CATCH(nullptr)
}

// The flags must match the three-parameter signature: without METH_KEYWORDS the function would be
// called with no kwargs argument.
FunctionRegistrar register_classification(PyMethodDef{
    "frequency_classification", KELVARA_METHOD(frequency_classification_function), METH_VARARGS | METH_KEYWORDS,
    "frequency_classification(frequencies)\n\n"
    "Return a classification of the frequencies: \"optical\" or \"electrical\".\n\n"
    "Frequencies lower than 6 THz are considered electrical for simulation purposes.\n\n"
    "Args:\n    frequencies (float | Sequence[float]): Frequency values.\n\n"
    "Returns:\n    str: \"optical\" or \"electrical\"."});

// One step of a linear-feedback shift register of `width` bits with taps at the top bit and at
// bit `tap`: the register shifts towards its top bit and the feedback enters as bit 0.
template <unsigned Width, unsigned Tap>
PyObject* prbs_function(PyObject*, PyObject* args) {
    if (!expect_arguments(args, 1, "Expected 1 positional argument.")) return nullptr;
    // The C conversion refuses negative numbers, and the maximum value needs the pending-error
    // test to tell a legal state from a failure.
    const unsigned long long state = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(args, 0));
    if (state == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    const unsigned long long mask = (1ull << Width) - 1;
    // With Width 7 and Tap 5, bits 6 and 5 are combined: state 64 gives feedback 1 and the next
    // state (128 | 1) & 127 = 1, while state 127 gives feedback 0 and the next state 126. State 0
    // stays 0, so a useful sequence must start from another state. Input bits above the width have
    // no effect.
    const unsigned long long feedback = ((state >> (Width - 1)) ^ (state >> Tap)) & 1u;
    return PyLong_FromUnsignedLongLong(((state << 1) | feedback) & mask);
}

constexpr char prbs_doc[] = "_prbs(*args)\n\nInternal use.";
// The tap is a zero-based bit number, so <7, 5> stands for x^7 + x^6 + 1 and runs through all 127
// non-zero states before repeating.
FunctionRegistrar register_prbs7(PyMethodDef{"_prbs7", prbs_function<7, 5>, METH_VARARGS, prbs_doc});
FunctionRegistrar register_prbs15(PyMethodDef{"_prbs15", prbs_function<15, 13>, METH_VARARGS, prbs_doc});
FunctionRegistrar register_prbs31(PyMethodDef{"_prbs31", prbs_function<31, 27>, METH_VARARGS, prbs_doc});

}  // namespace

}  // namespace kelvara
