// The module functions that convert network matrices between the S, Y and Z forms.
#include <string>
#include <vector>

#include "circuit/network_conversions.h"
#include "python/circuit/s_matrix_type.h"
#include "python/circuit/terminal_matrix_type.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/interpreter_lock.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"

namespace kelvara {

namespace {

// Backs six Python functions that convert matrices between the S, Y and Z forms. The four that
// involve S go through two templates, which parse the arguments, build a map from names to
// reference impedances, copy the source matrix and run the core conversion on the copy with the
// interpreter lock released. The two between Y and Z need no reference impedance, so they only
// check the type and delegate the inversion. Python objects are touched only while the lock is
// held, and a null return carries a Python exception. Registrar objects at the end publish the
// functions.
constexpr std::complex<double> default_impedance{50.0, 0.0};

// The terminals of a Y or Z matrix: the names whose impedances a scalar (or absent) `impedances`
// argument fills.
template <class Tag>
std::vector<std::string> names_to_cover(const velt::TerminalMatrix<Tag>* matrix) {
    // A null matrix yields no names, so a scalar or absent impedance then leaves the map empty.
    return matrix ? matrix->terminal_names() : std::vector<std::string>();
}

// A number (float or complex) as an impedance; TypeError `message` in place of Python's otherwise.
bool parse_impedance_number(PyObject* value, const char* message, Py_complex& number) {
    // On failure this returns -1.0 as the real part, which is also a legitimate input, so only the
    // pending exception tells the two apart. No exception may be pending on entry.
    number = PyComplex_AsCComplex(value);
    if (!PyErr_Occurred()) return true;
    // Whatever was raised, even by an object's own `__complex__`, gives way to the one TypeError
    // that names the argument.
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, message);
    return false;
}

// Absent or None: 50 ohms for every name; a dict: its entries (the core reports a missing name);
// anything else: one complex number for every name.
bool parse_impedances(PyObject* impedances, const std::vector<std::string>& names, velt::ImpedanceMap& out) {
    // An omitted argument arrives as a null pointer and an explicit None as the None object; both
    // mean the default. With names "a" and "b" the map becomes a = 50+0i, b = 50+0i.
    if (!impedances || impedances == Py_None) {
        for (const std::string& name : names) out[name] = default_impedance;
        return true;
    }
    // Dict subclasses pass this test, while other mappings fall through to the number path and end
    // in its TypeError. The keys are not compared with `names` here, so a partial dict is not
    // topped up with the default.
    if (PyDict_Check(impedances)) {
        return for_each_named_item(impedances, "'impedances' dict keys must be strings (terminal names).",
                                   [&](std::string&& name, PyObject* value) {
                                       Py_complex number;
                                       // The value is converted before the map is touched, so a
                                       // bad one is never stored. Entries stored earlier stay in
                                       // `out`, which callers abandon on failure.
                                       if (!parse_impedance_number(
                                               value, "'impedances' dict values must be numbers (float or complex).",
                                               number))
                                           return false;
                                       out[name] = {number.real, number.imag};
                                       return true;
                                   });
    }
    // Converted once, before the loop, so an invalid value raises TypeError even when `names` is
    // empty.
    Py_complex value;
    if (!parse_impedance_number(
            impedances, "'impedances' must be a number (float or complex) or a dict mapping terminal names to numbers.",
            value))
        return false;
    // With 75 and the names "p1" and "p2", both entries become 75+0i.
    for (const std::string& name : names) out[name] = {value.real, value.imag};
    return true;
}


// Parses the matrix and impedances arguments of a conversion; false with an exception set.
bool parse_conversion_arguments(PyObject* args, PyObject* kwargs, const char* format, const char* keyword,
                                PyTypeObject* source_type, const char* type_message, PyObject*& matrix,
                                PyObject*& impedances) {
    // The matrix keyword differs between the public functions, so it is a parameter. The array
    // must list one name per format unit and end with a null pointer.
    const char* keywords[] = {keyword, "impedances", nullptr};
    // Both results are borrowed references. An omitted `impedances` is left unwritten, which is
    // why callers start it at null.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &matrix, &impedances))
        return false;
    // Instances of subclasses are accepted. The check has to come before callers pass the object
    // to share_of as a wrapper of this type.
    if (!PyObject_TypeCheck(matrix, source_type)) {
        PyErr_SetString(PyExc_TypeError, type_message);
        return false;
    }
    return true;
}

// A Y or Z matrix to S with reference impedances: parse, read the impedances, convert a private
// copy in the core without the interpreter lock and wrap the new result. An uninitialised
// matrix reaches the core as null.
template <class Tag>
PyObject* convert_terminal_matrix(PyObject* args, PyObject* kwargs, const char* format, const char* keyword,
                                  PyTypeObject* source_type, const char* type_message,
                                  std::shared_ptr<velt::SMatrix> (*convert)(
                                      const std::shared_ptr<velt::TerminalMatrix<Tag>>&, const velt::ImpedanceMap&,
                                      velt::ErrorHandler&)) {
    PyObject* matrix = nullptr;
    PyObject* impedances = nullptr;
    if (!parse_conversion_arguments(args, kwargs, format, keyword, source_type, type_message, matrix, impedances))
        return nullptr;
    KELVARA_TRY
    const auto source = share_of<velt::TerminalMatrix<Tag>>(matrix);
    velt::ImpedanceMap map;
    // Done with the lock held because it inspects Python objects; from here on the conversion
    // needs only the C++ map.
    if (!parse_impedances(impedances, names_to_cover(source.get()), map)) return nullptr;
    // A private copy: another thread may change the matrix in place or re-initialise its wrapper
    // while the conversion runs.
    const auto snapshot = source ? source->copy() : nullptr;
    velt::ErrorHandler error;
    std::shared_ptr<velt::SMatrix> result;
    // The lambda uses only objects local to this call, so it needs no lock. On false an exception
    // is already set and `result` must not be wrapped.
    if (!run_without_lock(error, [&] { result = convert(snapshot, map, error); })) return nullptr;
    return get_s_matrix_object(result);
    KELVARA_CATCH(nullptr)
}

// An S matrix to Y or Z with reference impedances: the dense port-mode order is taken with the
// lock held (it reads the matrix's ports, which Python code may change), the numbers converted
// from a private copy without it.
template <class Result>
PyObject* convert_s_matrix(PyObject* args, PyObject* kwargs, const char* format,
                           std::shared_ptr<Result> (*convert)(const std::shared_ptr<velt::SMatrix>&,
                                                              const velt::ImpedanceMap&, velt::ErrorHandler&),
                           std::shared_ptr<Result> (*convert_ordered)(const velt::SMatrix&,
                                                                      const std::vector<std::string>&,
                                                                      const velt::ImpedanceMap&, velt::ErrorHandler&),
                           PyObject* (*wrap_result)(const std::shared_ptr<Result>&)) {
    PyObject* matrix = nullptr;
    PyObject* impedances = nullptr;
    // The source is an S matrix for both targets, so the keyword, type and message are fixed here,
    // and only the format, the core functions and the wrapper vary.
    if (!parse_conversion_arguments(args, kwargs, format, "s_matrix", &s_matrix_type,
                                    "'s_matrix' must be an SMatrix instance.", matrix, impedances))
        return nullptr;
    KELVARA_TRY
    const std::shared_ptr<velt::SMatrix> source = share_of<velt::SMatrix>(matrix);
    velt::ErrorHandler error;
    std::shared_ptr<Result> result;
    // A null source has no ports to order and nothing to copy, so it goes straight to the overload
    // that takes a shared pointer, which can receive null.
    if (!source) {
        velt::ImpedanceMap map;
        // With no names, a number is validated but fills nothing, while dict entries still reach
        // the map. A malformed argument therefore raises its TypeError before the core sees the
        // null matrix.
        if (!parse_impedances(impedances, {}, map)) return nullptr;
        result = convert(source, map, error);
    } else {
        const std::vector<std::string> order = source->to_dense();
        velt::ImpedanceMap map;
        // The dense order lists port modes, whereas impedances are keyed by port name, so the
        // order is reduced to its distinct ports first.
        if (!parse_impedances(impedances, velt::unique_port_names(order), map)) return nullptr;
        const std::shared_ptr<velt::SMatrix> snapshot = source->copy();
        // The order taken above is passed along, so the core need not read the ports again without
        // the lock. Errors are already raised when this returns false, hence the direct return
        // below.
        if (!run_without_lock(error, [&] { result = convert_ordered(*snapshot, order, map, error); })) return nullptr;
        return wrap_result(result);
    }
    // Only the null-source branch gets here. It called the core directly, so an error recorded in
    // the handler still has to be turned into a Python exception.
    if (raise_error_handler(error)) return nullptr;
    return wrap_result(result);
    KELVARA_CATCH(nullptr)
}

PyObject* z_to_s_matrix_function(PyObject*, PyObject* args, PyObject* kwargs) {
    // In the format, the matrix is required and what follows the bar is optional; the text after
    // the colon is the function name Python puts in its argument errors.
    return convert_terminal_matrix<velt::ZMatrixTag>(args, kwargs, "O|O:z_to_s_matrix", "z_matrix", &z_matrix_type,
                                                     "'z_matrix' must be a ZMatrix instance.", velt::z_to_s_matrix);
}

PyObject* y_to_s_matrix_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return convert_terminal_matrix<velt::YMatrixTag>(args, kwargs, "O|O:y_to_s_matrix", "y_matrix", &y_matrix_type,
                                                     "'y_matrix' must be a YMatrix instance.", velt::y_to_s_matrix);
}

PyObject* s_to_y_matrix_function(PyObject*, PyObject* args, PyObject* kwargs) {
    // The same name is passed twice on purpose: the parameter types select the shared-pointer
    // overload first and the one taking an explicit port order second.
    return convert_s_matrix<velt::YMatrix>(args, kwargs, "O|O:s_to_y_matrix", velt::s_to_y_matrix, velt::s_to_y_matrix,
                                           get_y_matrix_object);
}

PyObject* s_to_z_matrix_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return convert_s_matrix<velt::ZMatrix>(args, kwargs, "O|O:s_to_z_matrix", velt::s_to_z_matrix, velt::s_to_z_matrix,
                                           get_z_matrix_object);
}

// Shared by the Y to Z and Z to Y functions. It passes the borrowed Python object itself to
// `invert`, whose result is returned unchanged, null included.
PyObject* inversion(PyObject* args, PyObject* kwargs, const char* format, const char* keyword,
                    PyTypeObject* source_type, const char* type_message, PyObject* (*invert)(PyObject*)) {
    const char* keywords[] = {keyword, nullptr};
    PyObject* matrix = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &matrix)) return nullptr;
    if (!PyObject_TypeCheck(matrix, source_type)) {
        PyErr_SetString(PyExc_TypeError, type_message);
        return nullptr;
    }
    return invert(matrix);
}

PyObject* y_to_z_matrix_function(PyObject*, PyObject* args, PyObject* kwargs) {
    // The format has a single unit, so passing `impedances` is a TypeError. Inversion depends on
    // no reference: a one-terminal Y of 0.02 corresponds to a Z of 50.
    return inversion(args, kwargs, "O:y_to_z_matrix", "y_matrix", &y_matrix_type,
                     "'y_matrix' must be a YMatrix instance.", invert_y_matrix);
}

PyObject* z_to_y_matrix_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return inversion(args, kwargs, "O:z_to_y_matrix", "z_matrix", &z_matrix_type,
                     "'z_matrix' must be a ZMatrix instance.", invert_z_matrix);
}

// Adjacent string literals are joined at compile time, so this text can sit inside the four S
// conversion docstrings. Its closing blank line separates it from the "Args:" heading.
#define KELVARA_S_CONVERSION_NOTE                                                                         \
    "The phase correction factor |v_0|/v_0 of the full travelling-wave definition is omitted, which is\n" \
    "exact for lossless reference media.\n\n"
// Must directly follow the matrix entry under "Args:". The 50.0 here is plain text, so it has to
// be changed together with default_impedance.
#define KELVARA_IMPEDANCES_ARG                                                                            \
    "    impedances (complex | dict[str, complex]): Reference impedance used for every terminal, or a\n"  \
    "      dict mapping terminal names to reference impedances. Defaults to 50.0.\n\n"

// Constructing this namespace-scope object performs the registration. The flags must match the
// function's three-parameter signature of self, positional and keyword arguments.
FunctionRegistrar register_y_to_z(PyMethodDef{
    "y_to_z_matrix", KELVARA_METHOD(y_to_z_matrix_function), METH_VARARGS | METH_KEYWORDS,
    "y_to_z_matrix(y_matrix)\n\nConvert a Y-matrix (admittance matrix) to a Z-matrix (impedance matrix).\n\n"
    "Uses the formula: Z = Y^(-1)\n\nArgs:\n    y_matrix (YMatrix): Admittance matrix.\n\n"
    "Returns:\n    ZMatrix: Impedance matrix."});

FunctionRegistrar register_z_to_y(PyMethodDef{
    "z_to_y_matrix", KELVARA_METHOD(z_to_y_matrix_function), METH_VARARGS | METH_KEYWORDS,
    "z_to_y_matrix(z_matrix)\n\nConvert a Z-matrix (impedance matrix) to a Y-matrix (admittance matrix).\n\n"
    "Uses the formula: Y = Z^(-1)\n\nArgs:\n    z_matrix (ZMatrix): Impedance matrix.\n\n"
    "Returns:\n    YMatrix: Admittance matrix."});

// By the formula, a one-port S of 0 with a 50 ohm reference gives Y = 1/50 = 0.02. S = -1, a short
// circuit, makes I + S singular, so no finite Y exists.
FunctionRegistrar register_s_to_y(PyMethodDef{
    "s_to_y_matrix", KELVARA_METHOD(s_to_y_matrix_function), METH_VARARGS | METH_KEYWORDS,
    "s_to_y_matrix(s_matrix, impedances=50.0)\n\n"
    "Convert an S-matrix (scattering matrix) to a Y-matrix (admittance matrix).\n\n"
    "The inverse of y_to_s_matrix, computed directly (not through Z):\n"
    "Y = Zr^-1 F (I - S)(I + S)^-1 F^-1, where F = diag(sqrt(Re(Zr,i))).\n\n" KELVARA_S_CONVERSION_NOTE
    "Args:\n    s_matrix (SMatrix): Scattering matrix with single-mode ports.\n" KELVARA_IMPEDANCES_ARG
    "Returns:\n    YMatrix: Admittance matrix."});

// With Y = 0.02 and Zr = 50 the product Zr Y is 1, so S is 0; with Y = 0, an open circuit, S is 1.
FunctionRegistrar register_y_to_s(PyMethodDef{
    "y_to_s_matrix", KELVARA_METHOD(y_to_s_matrix_function), METH_VARARGS | METH_KEYWORDS,
    "y_to_s_matrix(y_matrix, impedances=50.0)\n\n"
    "Convert a Y-matrix (admittance matrix) to an S-matrix (scattering matrix).\n\n"
    "Direct conversion (not through Z): S = F^-1 (I - Zr Y)(I + Zr Y)^-1 F, where\n"
    "F = diag(sqrt(Re(Zr,i))) and Zr is the (possibly complex) diagonal reference-impedance matrix.\n\n"
    KELVARA_S_CONVERSION_NOTE "Args:\n    y_matrix (YMatrix): Admittance matrix.\n" KELVARA_IMPEDANCES_ARG
    "Returns:\n    SMatrix: Scattering matrix."});

// One port with S = 0.5 and a 50 ohm reference gives Z = 1.5 / 0.5 * 50 = 150. S = 1 makes I - S
// singular, so an open circuit has no finite Z.
FunctionRegistrar register_s_to_z(PyMethodDef{
    "s_to_z_matrix", KELVARA_METHOD(s_to_z_matrix_function), METH_VARARGS | METH_KEYWORDS,
    "s_to_z_matrix(s_matrix, impedances=50.0)\n\n"
    "Convert an S-matrix (scattering matrix) to a Z-matrix (impedance matrix).\n\n"
    "The inverse of z_to_s_matrix: Z = F (I + S)(I - S)^-1 F^-1 Zr, where F = diag(sqrt(Re(Zr,i))).\n\n"
    KELVARA_S_CONVERSION_NOTE
    "Args:\n    s_matrix (SMatrix): Scattering matrix with single-mode ports.\n" KELVARA_IMPEDANCES_ARG
    "Returns:\n    ZMatrix: Impedance matrix."});

// One terminal with Z = 150 and Zr = 50 gives S = 100 / 200 = 0.5, the reverse of the
// s_to_z_matrix case.
FunctionRegistrar register_z_to_s(PyMethodDef{
    "z_to_s_matrix", KELVARA_METHOD(z_to_s_matrix_function), METH_VARARGS | METH_KEYWORDS,
    "z_to_s_matrix(z_matrix, impedances=50.0)\n\n"
    "Convert a Z-matrix (impedance matrix) to an S-matrix (scattering matrix).\n\n"
    "Travelling-wave convention: S = F^-1 (Z - Zr)(Z + Zr)^-1 F, where F = diag(sqrt(Re(Zr,i))) and\n"
    "Zr is the (possibly complex) diagonal reference-impedance matrix. With all reference\n"
    "impedances real this is S = Z0^(-1/2) (Z - Z0)(Z + Z0)^-1 Z0^(1/2).\n\n" KELVARA_S_CONVERSION_NOTE
    "Args:\n    z_matrix (ZMatrix): Impedance matrix.\n" KELVARA_IMPEDANCES_ARG
    "Returns:\n    SMatrix: Scattering matrix."});

}  // namespace

}  // namespace kelvara
