#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "python/module/common.h"
#include "python/module/containers.h"
#include "circuit/s_matrix.h"

namespace kelvara {

extern PyTypeObject s_matrix_type;

// The wrapper recorded in the matrix, else a new one recorded there (new reference).
PyObject* get_s_matrix_object(const std::shared_ptr<velt::SMatrix>& matrix);

// An element key: a sequence of exactly two str (input, output). False with TypeError "Keys in
// 'elements' must be sequences of 2 strings: input, output." (or the encoding error) otherwise.
bool parse_element_key(PyObject* key, std::string& input, std::string& output);

// The Touchstone methods (touchstone_functions.cpp): the static `load_snp` and `write_snp`.
PyObject* s_matrix_load_snp(PyObject* unused, PyObject* args, PyObject* kwargs);
PyObject* s_matrix_write_snp(PyObject* self, PyObject* args, PyObject* kwargs);

// Shared by the bindings of matrices keyed by name pairs.
// An element key as the tuple (input, output) of two str (new reference).
PyObject* element_key_object(const velt::ElementKey& key);
// A sequence of exactly two str; false with TypeError `message` (or the encoding error) otherwise.
bool parse_name_pair(PyObject* key, const char* message, std::string& first, std::string& second);
// 2.99792458e14 / f per frequency (micrometres), as a new float64 array.
PyObject* wavelengths_array(const std::vector<double>& frequencies);
// `copy` (for KELVARA_ONE_COPY_METHODS, which also makes it `__copy__` and `__deepcopy__`: a deep
// copy shares the ports or terminals too) and `force_symmetric` of a matrix type: `Of` finds the
// matrix (null with a Python error set), `Wrap` wraps its copy.
template <auto Of, auto Wrap>
struct MatrixMethods {
    static PyObject* copy(PyObject* self, PyObject*) {
        auto* matrix = Of(self);
        if (!matrix) return nullptr;
        KELVARA_TRY
        return Wrap(matrix->copy());
        KELVARA_CATCH(nullptr)
    }
    static PyObject* force_symmetric(PyObject* self, PyObject*) {
        auto* matrix = Of(self);
        if (!matrix) return nullptr;
        KELVARA_TRY
        matrix->force_symmetric();
        return Py_NewRef(self);
        KELVARA_CATCH(nullptr)
    }
};

// Reads a dict of name pairs to value arrays from a snapshot of its items (reading values may run
// Python code that changes the dict): TypeError `type_message` for another object; each key read
// by `parse_key`, each value by parse_number_array under the label "<noun>['first', 'second']",
// then handed to `store`, which checks its length and keeps it (false with an error set stops).
bool for_each_element_item(
    PyObject* elements, const char* type_message, const std::string& noun,
    bool (*parse_key)(PyObject* key, std::string& first, std::string& second),
    const std::function<bool(std::string& first, std::string& second, const std::string& label,
                             velt::ElementValues& values)>& store);
// True when an element has one value per frequency; else false with ValueError "<label> has
// length <n>, but 'frequencies' has length <m>: same size expected.".
bool element_length_matches(const std::string& label, size_t length, size_t frequency_count);
// {(name1, name2): to_python(value)} of a map keyed by name pairs, in map order (new reference).
template <class Map, class ToPython>
PyObject* element_key_dict(const Map& map, ToPython to_python) {
    return dict_of(map, element_key_object, to_python);
}
// {(name1, name2): complex128 array copy} in map order.
PyObject* elements_dict(const velt::ElementMap& elements);
// The port table shared by S matrices and pole-residue matrices. `parse_port_table` reads the
// `ports` argument (None or a dict of names to Port, FiberPort, GaussianPort or None);
// `note_port` adds a name-only entry for the port of a port-mode name that neither map holds
// (name-only entries go to the planar map, as every other road puts them);
// `port_table_object` lists planar ports, then 3D ports, each in name order (new reference).
bool parse_port_table(PyObject* ports, velt::PortMap& planar, velt::Port3DMap& ports3d);
void note_port(const std::string& name, velt::PortMap& planar, velt::Port3DMap& ports3d);
PyObject* port_table_object(const velt::PortMap& planar, const velt::Port3DMap& ports3d);

}  // namespace kelvara
