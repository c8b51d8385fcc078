#pragma once
#include <memory>
#include <string>

#include "circuit/s_matrix.h"
#include "python/common.h"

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

}  // namespace kelvara
