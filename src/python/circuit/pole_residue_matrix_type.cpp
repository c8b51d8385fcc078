/*
 * Gives Python a wrapper type around a pole-residue model of an S matrix. Construction parses
 * poles, ports, residues and delays into a fresh core object and attaches it at the end; the
 * getters, the call operator and the methods then work on that object. The parsing order matters,
 * because residue lengths are checked against the poles and a single delay is spread over the
 * residues already stored. Calling an instance evaluates the model and wraps the result as an S
 * matrix, while passivity enforcement changes the model in place, holding its own share and
 * releasing the interpreter lock.
 */
#include "python/circuit/pole_residue_matrix_type.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "hierarchy/port_maps.h"
#include "python/circuit/s_matrix_type.h"
#include "python/module/converters.h"
#include "python/module/interpreter_lock.h"
#include "python/module/member_accessors.h"
#include "python/module/core_value_kinds.h"
#include "python/module/return_arrays.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"

namespace kelvara {

namespace {

// Yields a raw pointer that owns nothing. Callers below take null as a failure already reported
// and return nullptr without setting an exception themselves.
constexpr auto pole_residue_of = self_core<velt::PoleResidueMatrix>;

bool parse_residues(PyObject* residues, velt::PoleResidueMatrix& model) {
    // One residue per pole plus the constant term: 3 poles call for 4 values in each element, and
    // an empty pole list still calls for 1. The poles must therefore be parsed before this runs.
    const size_t expected = model.poles.size() + 1;
    return for_each_element_item(
        residues, "Argument 'residues' must be a mapping of port tuples to value arrays.", "residues",
        parse_element_key,
        [&](std::string& input, std::string& output, const std::string& label, velt::ElementValues& values) {
            if (values.size() != expected) {
                PyErr_Format(PyExc_ValueError, "%s has length %zu, but %zu expected.", label.c_str(), values.size(),
                             expected);
                return false;
            }
            // The key is ordered (input, output), so the reverse pair is a separate element. If
            // two mapping keys parse to the same pair, the later one replaces the earlier.
            model.residues[velt::ElementKey(input, output)] = std::move(values);
            // Both ends of the element are reported to the port maps, which at this point already
            // hold the entries of the 'ports' argument.
            note_port(input, model.ports, model.ports3d);
            note_port(output, model.ports, model.ports3d);
            return true;
        });
}

// Accepts nothing, a dict or one number. It must run after parse_residues, since a single number
// is stored under the residue keys; the keys of a dict are not compared with the residues here.
bool parse_delays(PyObject* delays, velt::PoleResidueMatrix& model) {
    // An omitted argument or None leaves the delay map empty, whereas 0.0 stores an explicit zero
    // for each element.
    if (!delays || delays == Py_None) return true;
    if (PyDict_Check(delays)) return parse_delay_mapping(delays, model.delays);
    const double value = PyFloat_AsDouble(delays);
    // PyFloat_AsDouble signals failure with -1.0, which is also a valid number, so the pending
    // exception decides. A genuine -1.0 goes on to the check below and raises ValueError, not
    // TypeError.
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_SetString(PyExc_TypeError,
                        "Argument 'delays' must be a mapping of port tuples to values, or a single number.");
        return false;
    }
    if (value < 0.0) {
        PyErr_SetString(PyExc_ValueError, "Delays cannot be negative.");
        return false;
    }
    // With residues for two elements, delays=1e-12 produces two map entries of 1e-12 each.
    for (const auto& entry : model.residues) model.delays[entry.first] = value;
    return true;
}

int pole_residue_matrix_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"poles", "residues", "frequency_scaling", "ports", "delays", nullptr};
    PyObject* poles = nullptr;
    PyObject* residues = nullptr;
    // This is 2 pi, which turns a frequency f into an angular one in s = -i h f.
    double frequency_scaling = 6.283185307179586;
    PyObject* ports = nullptr;
    PyObject* delays = nullptr;
    // The "O" arguments are borrowed references, so nothing is released here. Omitted ports and
    // delays stay null, and the parsers below receive them that way.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|dOO:PoleResidueMatrix", const_cast<char**>(keywords), &poles,
                                     &residues, &frequency_scaling, &ports, &delays))
        return -1;
    KELVARA_TRY
    // Built aside: the wrapper keeps its current model unless every step succeeds.
    auto model = std::make_shared<velt::PoleResidueMatrix>();
    model->frequency_scaling = frequency_scaling;
    // The poles come first because their count fixes the length that parse_residues demands.
    if (!parse_number_array(poles, "poles", true, model->poles)) return -1;
    // The port table is read before the residues, which add their own port names to the same two
    // maps.
    if (!parse_port_table(ports, model->ports, model->ports3d)) return -1;
    if (!parse_residues(residues, *model)) return -1;
    if (!parse_delays(delays, *model)) return -1;
    wrapper_attach(self, model);
    return 0;
    // C++ exceptions must not unwind through the interpreter's C frames. An init slot reports
    // failure with -1, where the functions returning objects use nullptr.
    KELVARA_CATCH(-1)
}

// Fixes the value converter, so that the map getter has the one-argument form needed as a template
// argument in the attribute table.
PyObject* delays_dict(const velt::DelayMap& delays) { return element_key_dict(delays, PyFloat_FromDouble); }

using PoleResiduePoles = MemberAccessors<pole_residue_of, &velt::PoleResidueMatrix::poles>;
using PoleResidueResidues = MemberAccessors<pole_residue_of, &velt::PoleResidueMatrix::residues>;
using PoleResidueScaling = MemberAccessors<pole_residue_of, &velt::PoleResidueMatrix::frequency_scaling>;
using PoleResidueDelays = MemberAccessors<pole_residue_of, &velt::PoleResidueMatrix::delays>;

// Written by hand because the Python dict is assembled from two members, ports and ports3d, while
// the accessors above each read one.
PyObject* get_ports(PyObject* self, void*) {
    velt::PoleResidueMatrix* model = pole_residue_of(self);
    if (!model) return nullptr;
    KELVARA_TRY
    return port_table_object(model->ports, model->ports3d);
    KELVARA_CATCH(nullptr)
}

// Frequencies of a call: one float or int, or a non-empty sequence.
bool parse_call_frequencies(PyObject* argument, std::vector<double>& frequencies) {
    // Subclasses count too, so a bool is taken as 1.0 or 0.0. Anything else is treated as a
    // sequence.
    if (PyFloat_Check(argument) || PyLong_Check(argument)) {
        const double value = PyFloat_AsDouble(argument);
        // An int too large for a double fails here, and its OverflowError is passed on unchanged.
        if (value == -1.0 && PyErr_Occurred()) return false;
        // A lone number becomes a vector of one, so evaluate sees a single form of input: 1.5e14
        // gives {1.5e14}.
        frequencies.assign(1, value);
        return true;
    }
    return parse_frequencies(argument, frequencies);
}

PyObject* pole_residue_matrix_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* argument = nullptr;
    if (!parse_one_argument(args, kwargs, "O:__call__", "frequencies", argument)) return nullptr;
    velt::PoleResidueMatrix* model = pole_residue_of(self);
    if (!model) return nullptr;
    KELVARA_TRY
    std::vector<double> frequencies;
    if (!parse_call_frequencies(argument, frequencies)) return nullptr;
    return get_s_matrix_object(model->evaluate(frequencies));
    KELVARA_CATCH(nullptr)
}

PyObject* pole_residue_matrix_get_rms_error(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* argument = nullptr;
    if (!parse_one_argument(args, kwargs, "O:get_rms_error", "s_matrix", argument)) return nullptr;
    velt::PoleResidueMatrix* model = pole_residue_of(self);
    if (!model) return nullptr;
    // The shared pointer keeps the S matrix data alive for the whole comparison, independently of
    // the argument's wrapper.
    std::shared_ptr<velt::SMatrix> data =
        shared_instance<velt::SMatrix>(argument, &s_matrix_type, "Argument 's_matrix' must be an SMatrix instance.");
    if (!data) return nullptr;
    KELVARA_TRY
    return PyFloat_FromDouble(model->get_rms_error(*data));
    KELVARA_CATCH(nullptr)
}

PyObject* pole_residue_matrix_is_passive(PyObject* self, PyObject*) {
    velt::PoleResidueMatrix* model = pole_residue_of(self);
    if (!model) return nullptr;
    KELVARA_TRY
    return PyBool_FromLong(model->is_passive());
    KELVARA_CATCH(nullptr)
}

PyObject* pole_residue_matrix_enforce_passivity(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"frequencies", "max_iterations", "real", "feedthrough", nullptr};
    PyObject* argument = nullptr;
    long max_iterations = 20;
    // The "p" format stores the truth value of any object into an int, so these cannot be declared
    // bool.
    int real = 0, feedthrough = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|lpp:enforce_passivity", const_cast<char**>(keywords),
                                     &argument, &max_iterations, &real, &feedthrough))
        return nullptr;
    if (!check_initialized(self)) return nullptr;
    KELVARA_TRY
    // A share of the model for the whole call: the solver runs Python code, during which another
    // thread may re-initialise this wrapper and drop its model.
    const std::shared_ptr<velt::PoleResidueMatrix> model = share_of<velt::PoleResidueMatrix>(self);
    // Unlike the call operator, this gives a bare number no special handling: the argument goes
    // straight to the sequence parser.
    std::vector<double> frequencies;
    if (!parse_frequencies(argument, frequencies)) return nullptr;
    // Rejecting zero and negatives also protects the cast to uint64_t below, where -1 would become
    // 18446744073709551615 iterations.
    if (max_iterations <= 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'max_iterations' must be positive.");
        return nullptr;
    }
    // Filled by the solver through the pointer it is given, and read only for the warning text.
    double largest = 0.0;
    double result = 0.0;
    // The enforcement runs without the interpreter lock; the solver takes it for its Python calls.
    if (!run_without_lock([&] {
            // The arguments were all converted to C++ values beforehand, since Python objects must
            // not be touched while the lock is released.
            result = model->enforce_passivity(real != 0, feedthrough != 0, frequencies,
                                              static_cast<uint64_t>(max_iterations), 1e-6, 1e-4, &largest);
        }))
        return nullptr;
    // The solver's package could not be imported, or the solver was interrupted.
    if (PyErr_Occurred()) return nullptr;
    // Only a finite result is a success (it has passed the passivity check already). After a
    // failure the model is as it was given, and the check alone would not do: it ignores
    // stability, so a model with an unstable pole that the enforcement could not correct may
    // pass it.
    const bool passive = std::isfinite(result);
    // A failed enforcement leaves the model as it was; say so rather than answer False silently.
    if (!passive) {
        // The fixed text takes 116 characters and a "%.6g" number at most 13, so the message fits
        // with its terminator.
        char text[160];
        std::snprintf(text, sizeof(text),
                      "Passivity enforcement failed: result is not passive (largest singular value reached: "
                      "%.6g); the model is left unchanged.",
                      largest);
        // A negative result means the warning filters turned the warning into an exception, which
        // must then propagate instead of a False result.
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text, 1) < 0) return nullptr;
    }
    return PyBool_FromLong(passive);
    KELVARA_CATCH(nullptr)
}

using PoleResidueCopies = MatrixMethods<pole_residue_of, get_pole_residue_matrix_object>;

// Exact comparison by value: 0.0 equals -0.0, and a NaN makes the vectors unequal even when a
// model is compared with itself.
bool complex_values_equal(const velt::ElementValues& a, const velt::ElementValues& b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (!(a[k].real() == b[k].real() && a[k].imag() == b[k].imag())) return false;
    return true;
}

}  // namespace

// Exact comparison of everything but the delays.
bool pole_residue_matrix_equal(const velt::PoleResidueMatrix& p, const velt::PoleResidueMatrix& q) {
    if (!(p.frequency_scaling == q.frequency_scaling)) return false;
    // With equal sizes, j needs no end test of its own. The pairwise walk relies on both maps
    // yielding equal keys in the same order.
    if (p.residues.size() != q.residues.size()) return false;
    for (auto i = p.residues.begin(), j = q.residues.begin(); i != p.residues.end(); ++i, ++j)
        if (i->first != j->first || !complex_values_equal(i->second, j->second)) return false;
    // Poles are compared by position, so the same poles listed in another order make the models
    // unequal.
    return complex_values_equal(p.poles, q.poles) && velt::port_maps_equal(p.ports, q.ports) &&
           velt::port3d_maps_equal(p.ports3d, q.ports3d);
}

namespace {

// The entries spelled out here have null setters, so assigning to them raises AttributeError.
PyGetSetDef pole_residue_matrix_getset[] = {
    KELVARA_WRAPPER_GETSET,
    {"poles", PoleResiduePoles::get<complex_vector_to_numpy>, nullptr,
     "ndarray: Poles for all elements (read only).", nullptr},
    {"residues", PoleResidueResidues::get<elements_dict>, nullptr,
     "dict[tuple[str, str], ndarray]: Residues for each element (read only).", nullptr},
    {"frequency_scaling", PoleResidueScaling::get<float_object>, nullptr,
     "float: Frequency scaling factor", nullptr},
    {"delays", PoleResidueDelays::get<delays_dict>, nullptr,
     "dict[tuple[str, str], float]: Delays for each element, in seconds (read only).", nullptr},
    {"ports", get_ports, nullptr, "dict[str, Port | FiberPort | GaussianPort | None]: Associated ports (read only).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Each flag must match its function's signature: METH_NOARGS calls with two parameters,
// METH_VARARGS | METH_KEYWORDS with three, and the latter need the cast to PyCFunction.
PyMethodDef pole_residue_matrix_methods[] = {
    {"is_passive", pole_residue_matrix_is_passive, METH_NOARGS,
     "is_passive(self)\n\nCheck whether the pole-residue matrix is passive.\n\n"
     "The test covers all frequencies at once; the delays play no part.\n\n"
     "Returns:\n    bool: True when no singular value of the S matrix exceeds one."},
    {"enforce_passivity", KELVARA_METHOD(pole_residue_matrix_enforce_passivity), METH_VARARGS | METH_KEYWORDS,
     "enforce_passivity(self, frequencies, max_iterations=20, real=False, feedthrough=False)\n\n"
     "Attempt to make the pole-residue matrix passive, while minimizing the\n"
     "perturbation of its response at the given frequencies. The model is changed in place.\n\n"
     "Args:\n"
     "    frequencies (Sequence[float]): Frequencies at which the perturbation is minimized,\n"
     "      usually those of the S matrix data being fit.\n"
     "    max_iterations (int): Maximal number of enforcement iterations.\n"
     "    real (bool): Whether the poles come in conjugate pairs, representing a real-valued,\n"
     "      non-baseband system.\n"
     "    feedthrough (bool): Whether to include a feedthrough (constant) term in the correction.\n\n"
     "Returns:\n    bool: Value representing whether passivity enforcement succeeded. When it fails, the\n"
     "    model is left unchanged and a RuntimeWarning names the largest singular value reached."},
    {"get_rms_error", KELVARA_METHOD(pole_residue_matrix_get_rms_error), METH_VARARGS | METH_KEYWORDS,
     "get_rms_error(self, s_matrix)\n\nCompute the error between this pole-residue matrix and another S matrix.\n\n"
     "Args:\n    s_matrix (SMatrix): S matrix data to compare against; the model is evaluated at its\n"
     "      frequencies.\n\nReturns:\n    float: Root mean square of the difference over all elements and frequencies."},
    KELVARA_ONE_COPY_METHODS(PoleResidueCopies::copy,
                             "copy(self)\n\nCreate a copy of this pole_residue_matrix.\n\nReturns:\n"
                             "    PoleResidueMatrix: Copy."),
    {nullptr, nullptr, 0, nullptr},
};

// A check of the formula at f = 0, where s is 0 and the delay factor is 1: one pole at -2 with
// residues {1, 0.5} gives 1 / (0 + 2) + 0.5 = 1.
const char pole_residue_matrix_doc[] =
    "PoleResidueMatrix(poles, residues, frequency_scaling=6.283185, ports=None, delays=None)\n\n"
    "Pole-residue model of an S matrix.\n\n"
    "Each element v, a pair of port-mode names, is\n\n"
    "    S_v(f) = exp(i 2 pi f d_v) * ( sum over n = 0 .. N-1 of r_vn / (s - p_n) + r_vN ),   with s = -i h f,\n\n"
    "where p_n are the N poles shared by all elements, r_v0 .. r_vN the N + 1 residues of element v\n"
    "(the last one is the constant term), d_v the element's delay in seconds and h the frequency\n"
    "scaling factor. The time convention is exp(-i 2 pi f t), so causal (stable) responses have\n"
    "poles with negative real part.\n\n"
    "Args:\n"
    "    poles (Sequence[complex]): Poles shared by all elements.\n"
    "    residues (dict[tuple[str, str], Sequence[complex]]): Mapping from pairs of port names and\n"
    "      mode numbers, (\"in_port@in_mode\", \"out_port@out_mode\"), to the N + 1 residues of the\n"
    "      element, the constant term last.\n"
    "    frequency_scaling (float): Frequency scaling factor h.\n"
    "    ports (dict[str, Port | FiberPort | GaussianPort | None]): Mapping from port names to ports,\n"
    "      or to None.\n"
    "    delays (dict[tuple[str, str], float] | float | None): Delay of each element in seconds, or\n"
    "      one delay for every element.";

void prepare_pole_residue_matrix_type();

}  // namespace

// A failure midway leaves the earlier items in `out`. Construction can accept that because its
// half-filled model is dropped.
bool parse_delay_mapping(PyObject* dict, velt::DelayMap& out) {
    // Walked over a snapshot: reading a key may run Python code that changes the dict.
    return for_each_dict_item(dict, [&](PyObject* key, PyObject* delay) {
        std::string input, output;
        if (!parse_element_key(key, input, output)) return false;
        // Built while both strings are still intact, as they are moved into the map key below.
        // Names "P0@0" and "P1@0" give delays['P0@0', 'P1@0'].
        const std::string label = "delays['" + input + "', '" + output + "']";
        const double value = PyFloat_AsDouble(delay);
        if (value == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();  // replaced by the item message
            PyErr_Format(PyExc_RuntimeError, "Error parsing item '%s'.", label.c_str());
            return false;
        }
        if (value < 0.0) {
            PyErr_Format(PyExc_ValueError, "Delays cannot be negative (negative value in '%s').", label.c_str());
            return false;
        }
        out[velt::ElementKey(std::move(input), std::move(output))] = value;
        return true;
    });
}

// Comparison goes through pole_residue_matrix_equal, so two models that differ only in their
// delays compare equal in Python.
PyTypeObject pole_residue_matrix_type = make_type({
    .name = "kelvara.PoleResidueMatrix",
    .doc = pole_residue_matrix_doc,
    .compare = wrapper_compare<velt::PoleResidueMatrix, &pole_residue_matrix_type, pole_residue_matrix_equal>,
    .methods = pole_residue_matrix_methods,
    .getset = pole_residue_matrix_getset,
    .init = pole_residue_matrix_init,
});

namespace {
// PyType_Ready derives the `__call__` attribute from this slot, so the slot has to be filled
// before the type is readied.
void prepare_pole_residue_matrix_type() { pole_residue_matrix_type.tp_call = pole_residue_matrix_call; }

// The constructor of this object runs during static initialisation, after the type object above,
// because initialisation within one source file follows the order of definition.
InlineValueTypeRegistrar<velt::PoleResidueMatrix, &pole_residue_matrix_type, "PoleResidueMatrix">
    register_pole_residue_matrix(type_order::PoleResidueMatrix, value_order::PoleResidueMatrix,
                                 velt::PoleResidueMatrixTag, prepare_pole_residue_matrix_type);
}  // namespace

PyObject* get_pole_residue_matrix_object(const std::shared_ptr<velt::PoleResidueMatrix>& matrix) {
    return wrap(matrix, &pole_residue_matrix_type);
}

}  // namespace kelvara
