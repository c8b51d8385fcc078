/*
 * Gives Python three matrix types over terminal pairs, which differ only in the tag handed to one
 * Binding template. Construction reads frequencies, terminals and elements in that order into a
 * fresh core matrix, then attaches it to the wrapper. Attributes and subscripts convert the core
 * data to dictionaries and arrays on request. Conversion between the Y and Z types goes through a
 * shared inversion template that works on a copy with the interpreter lock released. The method
 * and attribute tables come from macros, feed the type objects near the end, and registrars then
 * enter those types in the module's type table.
 */
#include "python/circuit/terminal_matrix_type.h"

#include <vector>

#include "circuit/network_conversions.h"
#include "hierarchy/port_maps.h"
#include "hierarchy/terminal.h"
#include "python/circuit/s_matrix_type.h"
#include "python/hierarchy/terminal_type.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/interpreter_lock.h"
#include "python/module/return_arrays.h"
#include "python/module/type_table.h"
#include "python/module/member_accessors.h"
#include "python/module/wrapper.h"

namespace kelvara {

namespace {

// Leads from a tag to its type object, so Binding can name its own type in comparisons and copies.
// The general form has no body, so a new tag needs its own specialisation, placed before Binding
// is first used with it. Handing out an address is fine although the type objects are defined
// further down.
template <class Tag>
PyTypeObject* python_type();
template <>
PyTypeObject* python_type<velt::YMatrixTag>() { return &y_matrix_type; }
template <>
PyTypeObject* python_type<velt::ZMatrixTag>() { return &z_matrix_type; }
template <>
PyTypeObject* python_type<velt::MNAMatrixTag>() { return &mna_matrix_type; }

// The Python face of one terminal matrix class; the three types differ only in the tag.
template <class Tag>
struct Binding {
    using Matrix = velt::TerminalMatrix<Tag>;

    // Fills the terminal map from the optional argument. An omitted argument and None both leave
    // the map empty, and the names then come from the elements alone. False means that a Python
    // error is set.
    static bool parse_terminals(PyObject* terminals, Matrix& matrix) {
        if (!terminals || terminals == Py_None) return true;
        if (!PyDict_Check(terminals)) {
            PyErr_SetString(PyExc_TypeError,
                            "Argument 'terminals' must be a mapping of terminal names to terminal instances.");
            return false;
        }
        return for_each_named_item(
            terminals, "Keys in 'terminals' must be strings.", [&](std::string&& name, PyObject* value) {
                // None is a legal value: it declares a terminal name without a Terminal behind it.
                // Subscripts then accept that name even if no element uses it.
                if (value == Py_None) {
                    matrix.terminals.emplace(std::move(name), nullptr);
                } else if (PyObject_TypeCheck(value, &terminal_type) && check_initialized(value)) {
                    // The matrix takes a share of the Terminal held by the Python object, so both
                    // refer to the same core terminal.
                    matrix.terminals.emplace(std::move(name), share_of<velt::Terminal>(value));
                } else {
                    // Two failures end up here: a value of another type, which has no error yet,
                    // and a Terminal that failed check_initialized, whose own error must not be
                    // overwritten. The name is still intact for the message because neither
                    // emplace above has moved from it.
                    if (!PyErr_Occurred())
                        PyErr_Format(PyExc_TypeError, "'terminals[%s]' must be a Terminal instance or None.",
                                     name.c_str());
                    return false;
                }
                return true;
            });
    }

    // Reads the mapping of terminal pairs to values. It relies on matrix.frequencies being filled
    // already, since the length of every element is checked against it.
    static bool parse_elements(PyObject* elements, Matrix& matrix) {
        return for_each_element_item(
            elements, "Argument 'elements' must be a mapping of terminal tuples to value arrays.",
            std::string(Tag::type_name) + " elements", parse_terminal_pair,
            [&](std::string& first, std::string& second, const std::string& label, velt::ElementValues& values) {
                if (!element_length_matches(label, values.size(), matrix.frequencies.size())) return false;
                // The key copies both names, so this has to come before the two lines that move
                // them away.
                matrix.elements.emplace(velt::ElementKey(first, second), std::move(values));
                // Adds names that the 'terminals' argument did not mention. An emplace leaves an
                // existing entry alone, so a Terminal given for a name survives: with terminals
                // {"A": t} and an element ("A", "B"), "A" keeps t and "B" is added with no
                // Terminal.
                matrix.terminals.emplace(std::move(first), nullptr);
                matrix.terminals.emplace(std::move(second), nullptr);
                return true;
            });
    }

    // The matrix is built apart and installed only once every argument has been read, so a
    // failed call keeps the matrix the object held before.
    static int init(PyObject* self, PyObject* args, PyObject* kwargs) {
        static const char* keywords[] = {"frequencies", "elements", "terminals", nullptr};
        // Two required arguments and one optional one; the text after the colon is the name Python
        // puts in its argument errors. The string is static, so it is put together once per matrix
        // type.
        static const std::string format = std::string("OO|O:") + Tag::type_name;
        PyObject* frequencies = nullptr;
        PyObject* elements = nullptr;
        PyObject* terminals = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords), &frequencies,
                                         &elements, &terminals))
            return -1;
        KELVARA_TRY
        auto matrix = std::make_shared<Matrix>();
        // The order of these three steps matters. Element lengths are checked against the
        // frequencies, and given terminals must be in the map before the elements add their bare
        // names, or the emplace for a given Terminal would find its name taken.
        if (!parse_real_sequence(frequencies, "frequencies", true, matrix->frequencies)) return -1;
        if (!parse_terminals(terminals, *matrix)) return -1;
        if (!parse_elements(elements, *matrix)) return -1;
        // Nothing before this line touches the wrapper, so calling __init__ again with bad
        // arguments leaves the old matrix in use.
        wrapper_attach(self, matrix);
        return 0;
        KELVARA_CATCH(-1)
    }

    using Frequencies = MemberAccessors<self_core<Matrix>, &Matrix::frequencies>;
    using Elements = MemberAccessors<self_core<Matrix>, &Matrix::elements>;

    // Builds a new dictionary for each read, with None for names that have no Terminal, so
    // changing the returned dictionary does not add or remove terminals in the matrix. If an entry
    // fails, the PyRef drops the half-filled dictionary.
    static PyObject* get_terminals(PyObject* self, void*) {
        Matrix* matrix = self_core<Matrix>(self);
        if (!matrix) return nullptr;
        KELVARA_TRY
        PyRef result(PyDict_New());
        if (!result || !add_entries(result.get(), matrix->terminals, utf8_to_python, wrap_or_none(terminal_to_python)))
            return nullptr;
        return result.release();
        KELVARA_CATCH(nullptr)
    }

    // Looks up matrix[terminal1, terminal2], where the order of the names counts. A pair of known
    // names without a stored element reads as zeros, while an unknown name raises KeyError. With
    // three frequencies, terminals A and B and just ("A", "B") stored, ["B", "A"] gives three
    // zeros and ["A", "C"] raises for 'C'.
    static PyObject* subscript(PyObject* self, PyObject* key) {
        if (!check_initialized(self)) return nullptr;
        // A share, not a bare pointer: reading a sequence key may run Python code that calls
        // __init__ again and releases the matrix this object held.
        const std::shared_ptr<Matrix> matrix = share_of<Matrix>(self);
        KELVARA_TRY
        std::string first, second;
        if (!parse_terminal_pair(key, first, second)) return nullptr;
        auto found = matrix->elements.find(velt::ElementKey(first, second));
        if (found != matrix->elements.end()) return complex_vector_to_numpy(found->second);
        // Checked in key order, so when both names are unknown the error reports the first. The
        // stored elements need no such check, because parse_elements enters both names of every
        // pair in the terminal map.
        for (const std::string* name : {&first, &second})
            if (!matrix->terminals.count(*name)) {
                PyErr_Format(PyExc_KeyError, "'%s' is not a valid terminal name.", name->c_str());
                return nullptr;
            }
        // One default value per frequency, which is zero for complex numbers, so an absent element
        // has the same length as a stored one.
        return complex_vector_to_numpy(velt::ElementValues(matrix->frequencies.size()));
        KELVARA_CATCH(nullptr)
    }

    // Compares frequencies, elements and terminals, and stops at the first difference. Two
    // wrappers of one core matrix are equal without looking at the contents.
    static bool equal(PyObject* a, PyObject* b) {
        const Matrix* p = core_of<Matrix>(a);
        const Matrix* q = core_of<Matrix>(b);
        if (p == q) return true;
        return velt::values_identical(p->frequencies, q->frequencies) &&
               velt::elements_identical(p->elements, q->elements) && terminal_maps_equal(p->terminals, q->terminals);
    }

    // Passes the type for this tag along with the comparison, as equal casts both objects to the
    // same Matrix and must not be given a wrapper of another type.
    static PyObject* richcompare(PyObject* self, PyObject* other, int op) {
        return wrapper_richcompare(self, other, op, python_type<Tag>(), equal);
    }

    // MatrixMethods takes this function as a template argument, which is how the shared copy code
    // produces a wrapper of the right type.
    static PyObject* wrap_copy(const std::shared_ptr<Matrix>& copy) { return wrap(copy, python_type<Tag>()); }
    using Methods = MatrixMethods<self_core<Matrix>, wrap_copy>;

    // Just the subscript slot is filled; the empty length and assignment slots make len(matrix)
    // and matrix[key] = value raise TypeError. The table is static because the type object keeps a
    // pointer to it.
    static inline PyMappingMethods mapping = {nullptr, subscript, nullptr};
};

using YBinding = Binding<velt::YMatrixTag>;
using ZBinding = Binding<velt::ZMatrixTag>;
using MNABinding = Binding<velt::MNAMatrixTag>;

// A macro rather than a template, because the doc strings are joined from literals at compile
// time. Frequencies and wavelengths read the same stored member through different converters. The
// null setters make the attributes read only, and the last, all-null entry ends the table for
// Python.
#define KELVARA_TERMINAL_MATRIX_GETSET(B, NOUN)                                                                   \
    {KELVARA_WRAPPER_GETSET,                                                                                      \
     {"frequencies", B::Frequencies::get<create_return_array>, nullptr,                                           \
      "ndarray: " NOUN " frequencies (read only).", nullptr},                                                     \
     {"wavelengths", B::Frequencies::get<wavelengths_array>, nullptr,                                             \
      "ndarray: " NOUN " wavelengths (read only).", nullptr},                                                     \
     {"elements", B::Elements::get<elements_dict>, nullptr,                                                       \
      "dict[tuple[str, str], ndarray]: " NOUN " elements (read only).", nullptr},                                 \
     {"terminals", B::get_terminals, nullptr, "dict[str, Terminal | None]: " NOUN " terminals (read only).",      \
      nullptr},                                                                                                   \
     {nullptr, nullptr, nullptr, nullptr, nullptr}}

// Holds the methods common to the three types and no closing entry, so each table below can add
// its own conversions and must end itself with the null entry.
#define KELVARA_TERMINAL_MATRIX_METHODS(B, NOUN, TYPE)                                                            \
    KELVARA_ONE_COPY_METHODS(B::Methods::copy,                                                                    \
                             "copy(self)\n\nCreate a copy.\n\nReturns:\n    " TYPE ": Copy."),                    \
    {                                                                                                             \
        "force_symmetric", B::Methods::force_symmetric, METH_NOARGS,                                              \
            "force_symmetric(self)\n\nForce this " NOUN " to be symmetric.\n\n"                                   \
            "Reciprocity is ensured by averaging transposed elements where both are present, or by\n"             \
            "filling in missing elements.\n\nReturns:\n    " TYPE ": This object."                                \
    }

#define KELVARA_TERMINAL_MATRIX_DOC(TYPE, FIRST_LINE, NOUN)                                                       \
    TYPE "(frequencies, elements, terminals=None)\n\n" FIRST_LINE "\n\n"                                          \
         "Args:\n"                                                                                                \
         "    frequencies (Sequence[float]): Frequency values of the elements.\n"                                 \
         "    elements (dict[tuple[str, str], Sequence[complex]]): Mapping from pairs of terminal\n"              \
         "      names to " NOUN " elements, one value per frequency.\n"                                           \
         "    terminals (dict[str, Terminal | None]): Mapping from terminal names to terminals, or to\n"          \
         "      None."

PyGetSetDef y_matrix_getset[] = KELVARA_TERMINAL_MATRIX_GETSET(YBinding, "Y matrix");
PyGetSetDef z_matrix_getset[] = KELVARA_TERMINAL_MATRIX_GETSET(ZBinding, "Z matrix");
PyGetSetDef mna_matrix_getset[] = KELVARA_TERMINAL_MATRIX_GETSET(MNABinding, "MNA matrix");

// Adapts the inversion to the signature of a method without arguments; Python passes null as the
// second parameter.
PyObject* y_matrix_to_z_matrix(PyObject* self, PyObject*) { return invert_y_matrix(self); }
PyObject* z_matrix_to_y_matrix(PyObject* self, PyObject*) { return invert_z_matrix(self); }

PyMethodDef y_matrix_methods[] = {
    KELVARA_TERMINAL_MATRIX_METHODS(YBinding, "Y matrix", "YMatrix"),
    {"to_z_matrix", y_matrix_to_z_matrix, METH_NOARGS,
     "to_z_matrix(self)\n\nConvert this Y matrix to a Z matrix by inversion.\n\nZ = Y^(-1)\n\n"
     "Returns:\n    ZMatrix: Impedance matrix over the same frequencies and terminals."},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef z_matrix_methods[] = {
    KELVARA_TERMINAL_MATRIX_METHODS(ZBinding, "Z matrix", "ZMatrix"),
    {"to_y_matrix", z_matrix_to_y_matrix, METH_NOARGS,
     "to_y_matrix(self)\n\nConvert this Z matrix to a Y matrix by inversion.\n\nY = Z^(-1)\n\n"
     "Returns:\n    YMatrix: Admittance matrix over the same frequencies and terminals."},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef mna_matrix_methods[] = {
    KELVARA_TERMINAL_MATRIX_METHODS(MNABinding, "MNA matrix", "MNAMatrix"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

namespace {

// Inverts a private copy of the matrix without the interpreter lock (another thread may
// re-initialise the wrapper meanwhile), then wraps the result.
template <class To, class From>
PyObject* invert_terminal_matrix(PyObject* source_object,
                                 std::shared_ptr<velt::TerminalMatrix<To>> (*invert)(const velt::TerminalMatrix<From>&,
                                                                                     velt::ErrorHandler&),
                                 PyObject* (*wrap_result)(const std::shared_ptr<velt::TerminalMatrix<To>>&)) {
    // The bare pointer is good enough here, since the copy is made before the lock is released.
    // After that the inversion reads the snapshot alone.
    const velt::TerminalMatrix<From>* matrix = self_core<velt::TerminalMatrix<From>>(source_object);
    if (!matrix) return nullptr;
    KELVARA_TRY
    const auto snapshot = matrix->copy();
    velt::ErrorHandler error;
    std::shared_ptr<velt::TerminalMatrix<To>> result;
    // The result is assigned inside the callback and wrapped after the lock is held again, because
    // making a Python object needs it. On failure no wrapper is made.
    if (!run_without_lock(error, [&] { result = invert(*snapshot, error); })) return nullptr;
    return wrap_result(result);
    KELVARA_CATCH(nullptr)
}

}  // namespace

// The template arguments name the target first and the source second, so <Z, Y> takes a Y matrix
// and returns a Z matrix.
PyObject* invert_y_matrix(PyObject* y_matrix) {
    return invert_terminal_matrix<velt::ZMatrixTag, velt::YMatrixTag>(y_matrix, velt::y_to_z_matrix,
                                                                      get_z_matrix_object);
}

PyObject* invert_z_matrix(PyObject* z_matrix) {
    return invert_terminal_matrix<velt::YMatrixTag, velt::ZMatrixTag>(z_matrix, velt::z_to_y_matrix,
                                                                      get_y_matrix_object);
}

// Constructor keys and subscript keys both pass through here, so they follow the same rules.
bool parse_terminal_pair(PyObject* key, std::string& terminal1, std::string& terminal2) {
    return parse_name_pair(key, "Keys in 'elements' must be sequences of 2 strings: terminal1, terminal2.", terminal1,
                           terminal2);
}

// The lambda receives references, so it compares two present terminals; empty entries have to be
// settled by named_maps_equal beforehand.
bool terminal_maps_equal(const velt::TerminalMap& a, const velt::TerminalMap& b) {
    return velt::named_maps_equal(a, b, [](const velt::Terminal& x, const velt::Terminal& y) { return x == y; });
}

namespace {

// Each terminal matrix type compares, builds and indexes through its Binding.
template <class Of>
PyTypeObject make_terminal_matrix_type(const char* name, const char* doc, PyMethodDef* methods,
                                       PyGetSetDef* getset) {
    // The type object keeps the addresses of the tables and strings, so they must live as long as
    // the type; here they are file-level arrays, a static member and literals.
    return make_type({
        .name = name,
        .doc = doc,
        .compare = Of::richcompare,
        .methods = methods,
        .getset = getset,
        .init = Of::init,
        .mapping = &Of::mapping,
    });
}

}  // namespace

PyTypeObject z_matrix_type = make_terminal_matrix_type<ZBinding>(
    "kelvara.ZMatrix", KELVARA_TERMINAL_MATRIX_DOC("ZMatrix", "Nodal impedance matrix (Z matrix).", "Z matrix"),
    z_matrix_methods, z_matrix_getset);
PyTypeObject y_matrix_type = make_terminal_matrix_type<YBinding>(
    "kelvara.YMatrix", KELVARA_TERMINAL_MATRIX_DOC("YMatrix", "Nodal admittance matrix (Y matrix).", "Y matrix"),
    y_matrix_methods, y_matrix_getset);
PyTypeObject mna_matrix_type = make_terminal_matrix_type<MNABinding>(
    "kelvara.MNAMatrix",
    KELVARA_TERMINAL_MATRIX_DOC("MNAMatrix", "Modified Nodal Analysis (MNA) matrix.", "MNA matrix"),
    mna_matrix_methods, mna_matrix_getset);

namespace {
// These objects do their work in their constructors, when the library is loaded. Within one file
// such objects are built in order of definition, so the type objects above are ready first.
TypeRegistrar register_z_matrix({type_order::ZMatrix, "ZMatrix", &z_matrix_type, true, nullptr});
TypeRegistrar register_y_matrix({type_order::YMatrix, "YMatrix", &y_matrix_type, true, nullptr});
TypeRegistrar register_mna_matrix({type_order::MNAMatrix, "MNAMatrix", &mna_matrix_type, true, nullptr});
}  // namespace

PyObject* get_y_matrix_object(const std::shared_ptr<velt::YMatrix>& matrix) { return wrap(matrix, &y_matrix_type); }
PyObject* get_z_matrix_object(const std::shared_ptr<velt::ZMatrix>& matrix) { return wrap(matrix, &z_matrix_type); }
PyObject* get_mna_matrix_object(const std::shared_ptr<velt::MNAMatrix>& matrix) {
    return wrap(matrix, &mna_matrix_type);
}

}  // namespace kelvara
