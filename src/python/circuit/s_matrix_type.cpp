/*
 * Gives Python a mapping-like object over a shared S matrix: frequencies, elements keyed by
 * (input, output) names, and ports. The constructor reads these in a fixed order, because element
 * lengths are checked against the frequencies and element names are completed against the ports.
 * Accessors and subscripts convert the stored data to dicts and arrays. The parsing helpers near
 * the end take their messages and key parser as arguments, so the checks aren't tied to one kind
 * of matrix. Planar and 3D ports live in two maps that Python sees as one dict.
 */
#include "python/circuit/s_matrix_type.h"

#include <cstring>
#include <vector>

#include "hierarchy/port.h"
#include "hierarchy/port_maps.h"
#include "python/hierarchy/port_type.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/member_accessors.h"
#include "python/module/return_arrays.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "python/solid/port3d_types.h"

namespace kelvara {

namespace {

// Callers test the result for null before use, and look the matrix up after their arguments are
// parsed, since that parsing can run Python code.
constexpr auto matrix_of = self_core<velt::SMatrix>;

// Planar ports reach the matrix through the Python type registered as "Port", 3D ports through
// their own types; entries without a port object are name-only.
PyTypeObject* planar_port_type() { return registered_type("Port"); }

PyObject* planar_port_object(const std::shared_ptr<velt::Port>& port) {
    // The type is looked up by name on each call, so this code needs no type object at load time,
    // but it has to cope with the type not being registered.
    PyTypeObject* type = planar_port_type();
    if (!type) {
        PyErr_SetString(PyExc_RuntimeError, "Missing Port type.");
        return nullptr;
    }
    return wrap(port, type);
}

}  // namespace

// Makes sure the port behind an element name is known. The mode is split off first, so "P0@0" and
// "P0@1" lead to one entry, "P0". A port already in either map keeps its object; otherwise a null
// entry records the name alone.
void note_port(const std::string& name, velt::PortMap& ports, velt::Port3DMap& ports3d) {
    std::string port(velt::split_port_mode_name(name).port);
    if (ports.count(port) || ports3d.count(port)) return;
    ports.emplace(std::move(port), nullptr);
}

bool parse_port_table(PyObject* ports, velt::PortMap& planar, velt::Port3DMap& ports3d) {
    // Leaving out `ports` and passing None mean the same: both maps stay as they are, and the
    // names come later from the element keys.
    if (!ports || ports == Py_None) return true;
    if (!PyDict_Check(ports)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'ports' must be a mapping of port names to port instances.");
        return false;
    }
    // May be null when the type isn't registered. Planar ports then match no branch below and are
    // refused with the TypeError.
    PyTypeObject* port_type = planar_port_type();
    return for_each_named_item(ports, "Keys in 'ports' must be strings.", [&](std::string&& name, PyObject* value) {
        // A name without an object goes to the planar map, as in note_port, whatever kind of port
        // it stands for.
        if (value == Py_None) {
            planar.emplace(std::move(name), nullptr);
        } else if (port_type && PyObject_TypeCheck(value, port_type) && check_initialized(value)) {
            planar.emplace(std::move(name), share_of<velt::Port>(value));
        } else if ((PyObject_TypeCheck(value, &gaussian_port_type) || PyObject_TypeCheck(value, &fiber_port_type)) &&
                   check_initialized(value)) {
            ports3d.emplace(std::move(name), share_of<velt::Port3D>(value));
        } else {
            // check_initialized may already have set a more exact error for a port of the right
            // type, and that one is kept.
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_TypeError, "'ports[%s]' must be a port instance or None.", name.c_str());
            return false;
        }
        return true;
    });
}

namespace {

bool parse_elements(PyObject* elements, velt::SMatrix& matrix) {
    return for_each_element_item(
        elements, "Argument 'elements' must be a mapping of port tuples to value arrays.", "elements",
        parse_element_key,
        [&](std::string& input, std::string& output, const std::string& label, velt::ElementValues& values) {
            // Every element must have one value per frequency, so the frequencies have to be
            // filled in before this runs.
            if (!element_length_matches(label, values.size(), matrix.frequencies.size())) return false;
            // The key is built from copies of the names, because both strings are still needed by
            // the two calls below. The values aren't needed again and are moved.
            matrix.elements.emplace(velt::ElementKey(input, output), std::move(values));
            note_port(input, matrix.ports, matrix.ports3d);
            note_port(output, matrix.ports, matrix.ports3d);
            return true;
        });
}

// Everything is read into a fresh matrix that is attached only at the end. If a later __init__
// call on the same object fails, the object keeps the matrix it had.
int s_matrix_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"frequencies", "elements", "ports", nullptr};
    PyObject* frequencies = nullptr;
    PyObject* elements = nullptr;
    PyObject* ports = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:SMatrix", const_cast<char**>(keywords), &frequencies,
                                     &elements, &ports))
        return -1;
    KELVARA_TRY
    auto matrix = std::make_shared<velt::SMatrix>();
    if (!parse_real_sequence(frequencies, "frequencies", true, matrix->frequencies)) return -1;
    // Ports come before elements: note_port adds a null entry for each unknown name, and emplace
    // wouldn't replace that entry with the real port afterwards.
    if (!parse_port_table(ports, matrix->ports, matrix->ports3d)) return -1;
    if (!parse_elements(elements, *matrix)) return -1;
    wrapper_attach(self, matrix);
    return 0;
    KELVARA_CATCH(-1)
}

}  // namespace

PyObject* element_key_object(const velt::ElementKey& key) {
    // The explicit lengths keep names that contain a zero byte whole. Bytes that aren't valid
    // UTF-8 make the call return null with a Python error.
    return Py_BuildValue("(s#s#)", key.first.data(), static_cast<Py_ssize_t>(key.first.size()), key.second.data(),
                         static_cast<Py_ssize_t>(key.second.size()));
}

PyObject* port_table_object(const velt::PortMap& ports, const velt::Port3DMap& ports3d) {
    PyRef result(PyDict_New());
    // Both maps are written into one dict, so a name present in both would show just the 3D port.
    // The parsing code above puts each name in one map. Null pointers come out as None.
    if (!result || !add_entries(result.get(), ports, utf8_to_python, wrap_or_none(planar_port_object)) ||
        !add_entries(result.get(), ports3d, utf8_to_python, wrap_or_none(any_port_to_python)))
        return nullptr;
    return result.release();
}

namespace {

using SMatrixFrequencies = MemberAccessors<matrix_of, &velt::SMatrix::frequencies>;
using SMatrixElements = MemberAccessors<matrix_of, &velt::SMatrix::elements>;

// The dict is built anew on each access, so adding or removing entries in it leaves the matrix
// unchanged.
PyObject* get_ports(PyObject* self, void*) {
    velt::SMatrix* matrix = matrix_of(self);
    if (!matrix) return nullptr;
    KELVARA_TRY
    return port_table_object(matrix->ports, matrix->ports3d);
    KELVARA_CATCH(nullptr)
}

PyObject* s_matrix_subscript(PyObject* self, PyObject* key) {
    velt::SMatrix* matrix = matrix_of(self);
    if (!matrix) return nullptr;
    KELVARA_TRY
    std::string input, output;
    if (!parse_element_key(key, input, output)) return nullptr;
    // Reading a sequence key runs Python code, which may call __init__ again and replace the
    // matrix: look it up afresh.
    matrix = matrix_of(self);
    if (!matrix) return nullptr;
    // The pair is ordered: ("P0@0", "P1@0") and ("P1@0", "P0@0") are different elements, and
    // neither stands in for the other.
    auto found = matrix->elements.find(velt::ElementKey(input, output));
    if (found != matrix->elements.end()) return complex_vector_to_numpy(found->second);
    // An absent element is an error only if one of its ports is unknown. The mode number isn't
    // checked, so with port "P0" present, "P0@7" counts as known.
    for (const std::string* name : {&input, &output}) {
        std::string port(velt::split_port_mode_name(*name).port);
        if (!matrix->ports.count(port) && !matrix->ports3d.count(port)) {
            PyErr_Format(PyExc_KeyError, "'%s' is not a valid port name.", port.c_str());
            return nullptr;
        }
    }
    // An element that isn't stored between known ports reads as zeros, one per frequency. The
    // array is made for this call, and no element is added to the matrix.
    return complex_vector_to_numpy(velt::ElementValues(matrix->frequencies.size()));
    KELVARA_CATCH(nullptr)
}

// The slots are length, subscript and item assignment. With the outer two null, len() and
// `matrix[key] = value` raise TypeError.
PyMappingMethods s_matrix_mapping = {nullptr, s_matrix_subscript, nullptr};

bool s_matrix_equal(PyObject* a, PyObject* b) {
    const velt::SMatrix* p = core_of<velt::SMatrix>(a);
    const velt::SMatrix* q = core_of<velt::SMatrix>(b);
    // Two Python objects can share one matrix, and then no data needs comparing. This also makes a
    // matrix equal to itself whatever values it holds.
    if (p == q) return true;
    // The tests stop at the first difference, so matrices with different frequencies are told
    // apart before any element or port is looked at.
    return velt::values_identical(p->frequencies, q->frequencies) && velt::elements_identical(p->elements, q->elements) &&
           velt::port_maps_equal(p->ports, q->ports) && velt::port3d_maps_equal(p->ports3d, q->ports3d);
}

PyObject* s_matrix_richcompare(PyObject* self, PyObject* other, int op) {
    return wrapper_richcompare(self, other, op, &s_matrix_type, s_matrix_equal);
}

using SMatrixMethods = MatrixMethods<matrix_of, get_s_matrix_object>;

// Changes the matrix itself, so every Python object sharing it sees the delay. Two calls add up:
// 1e-12 and then 2e-12 give the phase of 3e-12.
PyObject* s_matrix_apply_time_delay(PyObject* self, PyObject* args, PyObject* kwargs) {
    double delay = 0.0;
    if (!parse_one_argument(args, kwargs, "d:apply_time_delay", "delay", delay)) return nullptr;
    velt::SMatrix* matrix = matrix_of(self);
    if (!matrix) return nullptr;
    KELVARA_TRY
    matrix->apply_time_delay(delay);
    // The caller receives a reference of its own, so `self` must gain one before it is returned.
    // Returning the same object allows calls to be chained.
    Py_INCREF(self);
    return self;
    KELVARA_CATCH(nullptr)
}

PyObject* s_matrix_estimate_phase(PyObject* self, PyObject*) {
    velt::SMatrix* matrix = matrix_of(self);
    if (!matrix) return nullptr;
    KELVARA_TRY
    auto estimate = matrix->copy();
    // The estimate is made on a copy and returned as a new object, so unlike apply_time_delay this
    // leaves `self` as it was.
    estimate->estimate_phase();
    return get_s_matrix_object(estimate);
    KELVARA_CATCH(nullptr)
}

PyObject* s_matrix_estimate_delays(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The "p" format code needs an int. It stays 0 when the argument is left out, which gives the
    // documented default of False.
    int lossless = 0;
    if (!parse_one_argument(args, kwargs, "|p:estimate_delays", "lossless", lossless)) return nullptr;
    velt::SMatrix* matrix = matrix_of(self);
    if (!matrix) return nullptr;
    KELVARA_TRY
    velt::DelayMap delays;
    matrix->estimate_delays(lossless != 0, delays);
    // The delays are keyed by the same (input, output) pairs as `elements`, so the two dicts can
    // be read side by side.
    return element_key_dict(delays, PyFloat_FromDouble);
    KELVARA_CATCH(nullptr)
}

// The null after each getter is the setter, so assigning to one of these attributes raises
// AttributeError. The row of nulls ends the table and has to stay last.
PyGetSetDef s_matrix_getset[] = {
    KELVARA_WRAPPER_GETSET,
    {"frequencies", SMatrixFrequencies::get<create_return_array>, nullptr,
     "ndarray: S matrix frequencies (read only).", nullptr},
    {"wavelengths", SMatrixFrequencies::get<wavelengths_array>, nullptr,
     "ndarray: S matrix wavelengths (read only).", nullptr},
    {"elements", SMatrixElements::get<elements_dict>, nullptr,
     "dict[tuple[str, str], ndarray]: S matrix elements (read only).", nullptr},
    {"ports", get_ports, nullptr,
     "dict[str, Port | FiberPort | GaussianPort | None]: S matrix ports (read only).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Python reads this table up to the row of nulls, so new methods go above it. METH_STATIC lets
// `load_snp` be called on the type, without a matrix to start from.
PyMethodDef s_matrix_methods[] = {
    KELVARA_ONE_COPY_METHODS(SMatrixMethods::copy,
                             "copy(self)\n\nCreate a copy of this s_matrix.\n\nReturns:\n    SMatrix: Copy."),
    {"force_symmetric", SMatrixMethods::force_symmetric, METH_NOARGS,
     "force_symmetric(self)\n\nForce this S matrix to be symmetric.\n\n"
     "Reciprocity is ensured by averaging transposed elements where both are present, or by\n"
     "filling in missing elements.\n\nReturns:\n    SMatrix: This object."},
    {"estimate_phase", s_matrix_estimate_phase, METH_NOARGS,
     "estimate_phase(self)\n\nEstimate the phase of this S matrix from its amplitudes.\n\n"
     "Creates a new S matrix object with the same amplitude data, whose phase data is estimated\n"
     "from the amplitude data assuming a minimum-phase-shift (mps) model. The phase at zero\n"
     "frequency is preserved.\n\nReturns:\n    SMatrix: New S matrix with estimated phase."},
    {"estimate_delays", KELVARA_METHOD(s_matrix_estimate_delays), METH_VARARGS | METH_KEYWORDS,
     "estimate_delays(self, lossless=False)\n\nEstimate delays from the phase data of the provided S matrix.\n\n"
     "Args:\n    lossless (bool): If False, estimate the actual delays. Otherwise, estimate the\n"
     "      lossless delays: the phase difference between the provided phase data and that of a\n"
     "      minimum-phase-shift system with the same amplitude data. They are less than the true\n"
     "      delays and may suit pole-residue fitting better.\n\n"
     "Returns:\n    dict[tuple[str, str], float]: Delay of each element in seconds."},
    {"apply_time_delay", KELVARA_METHOD(s_matrix_apply_time_delay), METH_VARARGS | METH_KEYWORDS,
     "apply_time_delay(self, delay)\n\nApply a time delay to the S matrix data. Multiplies the S matrix\n"
     "elements by $e^{2 \\pi i f d}$, with f the frequency and d the delay. The matrix is modified\n"
     "in place.\n\nArgs:\n    delay (float): Time delay in seconds.\n\nReturns:\n    SMatrix: This object."},
    {"load_snp", KELVARA_METHOD(s_matrix_load_snp), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "load_snp(cls, filename, ports=())\n\nLoad an S matrix from a Touchstone (snp) file.\n\n"
     "Args:\n    filename (str | pathlib.Path): Path to the snp file.\n"
     "    ports (Sequence[str | tuple[str, int]]): Sequence of port names to be associated with the\n"
     "      ports in the Touchstone file. Each element may be a tuple of a port name and the number\n"
     "      of supported modes, for multimode ports. Default ports are used when none are provided.\n\n"
     "Returns:\n    SMatrix: Loaded S matrix.\n\n"
     "Note:\n    S matrices use the time convention exp(-i 2 pi f t) (a delay d is the factor\n"
     "    exp(+i 2 pi f d)), so data written with the exp(+j omega t) convention (as by scikit-rf)\n"
     "    must be conjugated before fitting, for example\n"
     "    ``SMatrix(s.frequencies, {k: numpy.conj(v) for k, v in s.elements.items()}, s.ports)``."},
    {"write_snp", KELVARA_METHOD(s_matrix_write_snp), METH_VARARGS | METH_KEYWORDS,
     "write_snp(self, filename)\n\nWrite this S matrix in a Touchstone (snp) file.\n\n"
     "Args:\n    filename (str | pathlib.Path): Path to the output file.\n\n"
     "Note:\n    The order of the ports in the S matrix is sorted by name and mode number, for\n"
     "    example: \"P0@0\", \"P0@1\", \"P1@0\".\n\n"
     "Returns:\n    SMatrix: This object."},
    {nullptr, nullptr, 0, nullptr},
};

const char s_matrix_doc[] =
    "SMatrix(frequencies, elements, ports=None)\n\n"
    "S matrix object.\n\n"
    "Args:\n"
    "    frequencies (Sequence[float]): Frequency values of the computed elements.\n"
    "    elements (dict[tuple[str, str], Sequence[complex]]): Mapping from pairs of port names and\n"
    "      mode numbers, (\"in_port@in_mode\", \"out_port@out_mode\"), to S matrix elements.\n"
    "    ports (dict[str, Port | FiberPort | GaussianPort | None]): Mapping from port names to ports,\n"
    "      or to None.\n\n"
    "Example:\n"
    "    >>> s_matrix = kr.SMatrix(\n"
    "    ...     [kr.C_0 / 1.55],\n"
    "    ...     {(\"P0@0\", \"P0@0\"): [0], (\"P0@0\", \"P1@0\"): [1j]},\n"
    "    ... )";

}  // namespace

// `valid` gathers the shape errors, a wrong length or an item that isn't a string, and all of them
// give the caller's `message`. The loop stops at the first bad item.
bool parse_name_pair(PyObject* key, const char* message, std::string& first, std::string& second) {
    bool valid = is_length_two(key);
    // The references keep the items alive until both are converted, which matters for sequences
    // that create their items on request.
    PyRef items[2];
    for (Py_ssize_t i = 0; valid && i < 2; ++i) {
        items[i] = PyRef(PySequence_GetItem(key, i));
        // Fetching an item can run Python code and raise. That exception is passed on as it is,
        // without being replaced by `message`.
        if (!items[i]) return false;
        valid = PyUnicode_Check(items[i].get());
    }
    if (!valid) {
        PyErr_SetString(PyExc_TypeError, message);
        return false;
    }
    // Conversion starts only when both items are strings. If the second one fails, `first` has
    // already been written, so callers must not use the outputs after false.
    return parse_utf8(items[0].get(), first) && parse_utf8(items[1].get(), second);
}

// The signature matches the `parse_key` parameter of for_each_element_item, which receives this
// function from parse_elements.
bool parse_element_key(PyObject* key, std::string& input, std::string& output) {
    return parse_name_pair(key, "Keys in 'elements' must be sequences of 2 strings: input, output.", input, output);
}

PyObject* wavelengths_array(const std::vector<double>& frequencies) {
    std::vector<double> wavelengths(frequencies.size());
    // The constant is the speed of light in micrometres per second, so hertz give micrometres:
    // 2e14 becomes 1.49896229. The order is kept, so rising frequencies give falling wavelengths,
    // and a frequency of zero gives infinity.
    for (size_t k = 0; k < wavelengths.size(); ++k) wavelengths[k] = 299792458000000.0 / frequencies[k];
    return create_return_array(wavelengths);
}

PyObject* elements_dict(const velt::ElementMap& elements) {
    return element_key_dict(elements, complex_vector_to_numpy);
}

bool for_each_element_item(
    PyObject* elements, const char* type_message, const std::string& noun,
    bool (*parse_key)(PyObject* key, std::string& first, std::string& second),
    const std::function<bool(std::string& first, std::string& second, const std::string& label,
                             velt::ElementValues& values)>& store) {
    // Checked here so that the caller's own wording is used for an object that isn't a dict.
    if (!PyDict_Check(elements)) {
        PyErr_SetString(PyExc_TypeError, type_message);
        return false;
    }
    // The lambda returns false at the first bad key, bad array or refusal by `store`, and that
    // result goes back to the caller. Entries stored before it stay, so callers fill an object
    // they can throw away.
    return for_each_dict_item(elements, [&](PyObject* key, PyObject* value) {
        std::string first, second;
        if (!parse_key(key, first, second)) return false;
        // Appended piece by piece: GCC 12 misreads a chain of `+` on a temporary as an overlapping copy.
        std::string label = noun;
        // The label names the entry in error messages the way a user would write it, for example
        // elements['P0@0', 'P1@0'].
        label.append("['").append(first).append("', '").append(second).append("']");
        velt::ElementValues values;
        // `store` runs only after the array was read in full. It gets the names and values by
        // non-const reference and may move from them, since they are local to this entry.
        return parse_number_array(value, label.c_str(), true, values) && store(first, second, label, values);
    });
}

bool element_length_matches(const std::string& label, size_t length, size_t frequency_count) {
    if (length == frequency_count) return true;
    // For two values against three frequencies the text reads: elements['P0@0', 'P1@0'] has length
    // 2, but 'frequencies' has length 3: same size expected.
    PyErr_Format(PyExc_ValueError, "%s has length %zu, but 'frequencies' has length %zu: same size expected.",
                 label.c_str(), length, frequency_count);
    return false;
}

// Defined after the tables it points to. Code further up, such as s_matrix_richcompare, needs just
// its address.
PyTypeObject s_matrix_type = make_type({
    .name = "kelvara.SMatrix",
    .doc = s_matrix_doc,
    .compare = s_matrix_richcompare,
    .methods = s_matrix_methods,
    .getset = s_matrix_getset,
    .init = s_matrix_init,
    .mapping = &s_matrix_mapping,
});

namespace {
TypeRegistrar register_s_matrix({type_order::SMatrix, "SMatrix", &s_matrix_type, true, nullptr});
}  // namespace

// The Python object shares the matrix and doesn't copy its data. A caller that wants an
// independent one copies first, as s_matrix_estimate_phase does.
PyObject* get_s_matrix_object(const std::shared_ptr<velt::SMatrix>& matrix) { return wrap(matrix, &s_matrix_type); }

}  // namespace kelvara
