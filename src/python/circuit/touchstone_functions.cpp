// Touchstone files from Python: the module function `load_snp` and the SMatrix methods
// `load_snp` and `write_snp`.
#include <complex>
#include <cstring>
#include <vector>

#include "circuit/touchstone.h"
#include "python/circuit/s_matrix_type.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/file_paths.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"

namespace kelvara {

namespace {

// Returns the raw data as a pair, S matrix array first and frequencies second, without building an
// SMatrix. The file is read into plain vectors, which are then turned into NumPy arrays.
PyObject* load_snp_function(PyObject*, PyObject* args, PyObject* kwargs) {
    std::string filename;
    if (!parse_fs_path_argument(args, kwargs, "O&:load_snp", "filename", filename)) return nullptr;
    KELVARA_TRY
    velt::ErrorHandler error;
    std::vector<std::complex<double>> values;
    std::vector<double> frequencies;
    uint64_t ports = 0;
    velt::load_snp(filename, values, frequencies, ports, error);
    // Has to come before the vectors and the port count are used, as they mean nothing after a
    // failed load.
    if (raise_error_handler(error)) return nullptr;
    PyRef f(create_return_array(frequencies));
    if (!f) return nullptr;
    npy_intp dims[3] = {static_cast<npy_intp>(frequencies.size()), static_cast<npy_intp>(ports),
                        static_cast<npy_intp>(ports)};
    PyRef s(PyArray_SimpleNew(3, dims, NPY_CDOUBLE));
    if (!s) return nullptr;
    auto* array = reinterpret_cast<PyArrayObject*>(s.get());
    // Guards the copy below, which trusts the two sizes to agree. Three frequencies and two ports
    // need 3 * 2 * 2 = 12 values.
    if (static_cast<uint64_t>(PyArray_SIZE(array)) != values.size()) {
        PyErr_SetString(PyExc_RuntimeError, "Touchstone data do not fill the S matrix array.");
        return nullptr;
    }
    // Copies in storage order, so the values must have the frequency as the slowest index and the
    // column as the fastest: with two ports, element [1, 0, 1] is value 1 * 4 + 0 * 2 + 1 = 5. An
    // empty vector may have a null data pointer, which memcpy must not be given.
    if (!values.empty()) std::memcpy(PyArray_DATA(array), values.data(), values.size() * sizeof(values[0]));
    // The tuple takes its own references, so the two PyRefs can drop theirs on return.
    return PyTuple_Pack(2, s.get(), f.get());
    KELVARA_CATCH(nullptr)
}

FunctionRegistrar register_load_snp(PyMethodDef{
    "load_snp", KELVARA_METHOD(load_snp_function), METH_VARARGS | METH_KEYWORDS,
    "load_snp(filename)\n\n"
    "Load an S matrix from a Touchstone (snp) file.\n\n"
    "Args:\n    filename (str | pathlib.Path): Path to the snp file.\n\n"
    "Returns:\n"
    "    tuple[ndarray, ndarray]: S matrix array with shape (F, N, N) and frequency array with\n"
    "    shape (F,), usable with ``DataModel``.\n\n"
    "Note:\n    S matrices use the time convention exp(-i 2 pi f t) (a delay d is the factor\n"
    "    exp(+i 2 pi f d)), so data written with the exp(+j omega t) convention (as by scikit-rf)\n"
    "    must be conjugated before fitting, for example ``s, f = load_snp(name); s = numpy.conj(s)``.\n\n"
    "See also:\n    ``SMatrix.load_snp`` to load the data directly as an S matrix."});

// One entry of `ports`: a str (one mode) or a sequence (str, int).
bool parse_port_entry(PyObject* item, Py_ssize_t index, velt::SnpPortList& list) {
    // Tested first because a str is itself a sequence, and a two-character name would otherwise be
    // taken apart as a pair.
    if (PyUnicode_Check(item)) {
        std::string name;
        if (!parse_utf8(item, name)) return false;
        list.emplace_back(std::move(name), 1);
        return true;
    }
    bool valid = is_length_two(item);
    PyRef parts[2];
    for (Py_ssize_t i = 0; valid && i < 2; ++i) {
        parts[i] = PyRef(PySequence_GetItem(item, i));
        if (!parts[i]) return false;
    }
    // When the length test failed, the loop did not run and the parts are null; the leading check
    // on valid keeps them from being inspected.
    valid = valid && PyUnicode_Check(parts[0].get()) && PyLong_Check(parts[1].get());
    if (!valid) {
        PyErr_Format(PyExc_TypeError, "'ports[%zd]' is not a string or tuple[string, int].", index);
        return false;
    }
    std::string name;
    if (!parse_utf8(parts[0].get(), name)) return false;
    size_t modes = PyLong_AsSize_t(parts[1].get());
    // The value -1 cast to size_t marks an error but is also a possible result, so the error state
    // decides. A negative count fails here with Python's OverflowError.
    if (modes == static_cast<size_t>(-1) && PyErr_Occurred()) return false;
    list.emplace_back(std::move(name), modes);
    return true;
}

}  // namespace

// Ignores its first parameter and returns a new SMatrix. For example, ports ["in", ("out", 2)]
// becomes the list ("in", 1), ("out", 2).
PyObject* s_matrix_load_snp(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"filename", "ports", nullptr};
    PyObject* filename = nullptr;
    PyObject* ports = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|O:load_snp", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &filename, &ports))
        return nullptr;
    // The converter hands over a new bytes object; owning it from here on releases it on every
    // later return.
    PyRef name(filename);
    KELVARA_TRY
    velt::SnpPortList list;
    // Without the argument the list stays empty, as it does for an empty sequence. None is not a
    // sequence and raises TypeError.
    if (ports) {
        if (!PySequence_Check(ports)) {
            PyErr_SetString(PyExc_TypeError, "'ports' must be a sequence of strings.");
            return nullptr;
        }
        Py_ssize_t count = PySequence_Size(ports);
        if (count < 0) {
            PyErr_Clear();
            PyErr_SetString(PyExc_RuntimeError, "Unable to get lenght of 'ports'.");
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyRef item(PySequence_GetItem(ports, i));
            if (!item) return nullptr;
            if (!parse_port_entry(item.get(), i, list)) return nullptr;
        }
    }
    velt::ErrorHandler error;
    std::shared_ptr<velt::SMatrix> matrix = velt::load_snp_with_ports(fs_bytes_text(name.get()), list, error);
    if (raise_error_handler(error)) return nullptr;
    return get_s_matrix_object(matrix);
    KELVARA_CATCH(nullptr)
}

PyObject* s_matrix_write_snp(PyObject* self, PyObject* args, PyObject* kwargs) {
    std::string filename;
    if (!parse_fs_path_argument(args, kwargs, "O&:write_snp", "filename", filename)) return nullptr;
    // Fetched after the arguments are parsed, since converting a path object may run Python code
    // that calls __init__ again and releases the earlier matrix.
    velt::SMatrix* matrix = self_core<velt::SMatrix>(self);
    if (!matrix) return nullptr;
    KELVARA_TRY
    velt::ErrorHandler error;
    matrix->write_snp(filename, error);
    if (raise_error_handler(error)) return nullptr;
    // Returns the object itself with a new reference, so calls can be chained.
    return Py_NewRef(self);
    KELVARA_CATCH(nullptr)
}

}  // namespace kelvara
